// The About box, opened from the main dialog's system menu.
#pragma once

#include "platform/afxwin.h"
#include "res/resource.h"

class CAboutDlg : public CDialog {
  public:
    CAboutDlg();

    enum { IDD = IDD_ABOUTBOX };

  protected:
    DECLARE_MESSAGE_MAP()
};
