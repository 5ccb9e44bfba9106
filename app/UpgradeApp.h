// The application object: shows the main dialog and ends when it closes.
#pragma once

#include <string>

#include "platform/afxwin.h"

class CUpgradeApp : public CWinApp {
  public:
    CUpgradeApp();

    BOOL InitInstance() override;

    // Front-end options from the command line: a file to choose and upgrade as soon as the dialog
    // is shown, on this port ("COMn") when given.
    std::string m_startFile;
    std::string m_startPort;
    std::string m_demoPort;  // the demo device's "COMn", "" without one
    // --expect-sha256: the only image Start sends (lower-case hex); "" for any.
    std::string m_expectSha256;

  protected:
    DECLARE_MESSAGE_MAP()
};

extern CUpgradeApp theApp;
