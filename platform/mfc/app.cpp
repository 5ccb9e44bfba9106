// The application object: the one CWinApp of the program, its names and its command routing.
// The entry code and the user-interface thread's loop are the layer's.
#include <string>

#include "platform/afxwin.h"

namespace {
CWinApp* g_app = nullptr;
}  // namespace

BEGIN_MESSAGE_MAP(CWinApp, CWinThread)
ON_COMMAND(ID_HELP, OnHelp)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCSTR appName) {
    if (appName != nullptr) {
        m_appName = appName;
        m_pszAppName = m_appName.c_str();
    }
    g_app = this;
}

CWinApp::~CWinApp() {
    if (g_app == this) {
        g_app = nullptr;
    }
}

// No help file comes with the program.
void CWinApp::OnHelp() {}

CWinApp* AfxGetApp() {
    return g_app;
}

CWnd* AfxGetMainWnd() {
    return g_app ? g_app->m_pMainWnd : nullptr;
}

void AfxEnableControlContainer(void*) {}

void AfxSetExecutableName(LPCSTR argv0) {
    // The file name without its directory and extension.
    std::string name = argv0 ? argv0 : "";
    if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    if (auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) {
        name.erase(dot);
    }
    if (g_app != nullptr) {
        g_app->m_exeName = name;
        g_app->m_pszExeName = g_app->m_exeName.c_str();
        if (g_app->m_appName.empty()) {
            g_app->m_appName = name;
        }
        g_app->m_pszAppName = g_app->m_appName.c_str();
    }
}
