#include "app/UpgradeApp.h"

#include "ui/UpgradeDlg.h"

BEGIN_MESSAGE_MAP(CUpgradeApp, CWinApp)
ON_COMMAND(ID_HELP, CWinApp::OnHelp)
END_MESSAGE_MAP()

CUpgradeApp::CUpgradeApp() : CWinApp(nullptr) {}

CUpgradeApp theApp;

BOOL CUpgradeApp::InitInstance() {
    AfxEnableControlContainer();
    Enable3dControls();

    CUpgradeDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    // The dialog has ended and goes with this scope; no message loop follows.
    return FALSE;
}
