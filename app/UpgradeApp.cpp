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
    dlg.m_startPort = m_startPort.c_str();
    dlg.m_demoPort = m_demoPort.c_str();
    dlg.m_expectSha256 = m_expectSha256;
    if (!m_startFile.empty()) {
        dlg.m_filePath = m_startFile.c_str();
        dlg.m_startWhenShown = TRUE;
    }
    m_pMainWnd = &dlg;
    dlg.DoModal();
    // The dialog has ended and goes with this scope; no message loop follows.
    return FALSE;
}
