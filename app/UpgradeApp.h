// The application object: shows the main dialog and ends when it closes.
#pragma once

#include "platform/afxwin.h"

class CUpgradeApp : public CWinApp {
  public:
    CUpgradeApp();

    BOOL InitInstance() override;

  protected:
    DECLARE_MESSAGE_MAP()
};

extern CUpgradeApp theApp;
