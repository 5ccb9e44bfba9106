// The application object, the entry code, and the user-interface thread: Qt's event loop pumps
// the thread's kernel message queue, so that windows get the messages other threads send them.
#include <QApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QStyleFactory>
#include <QTranslator>
#include <atomic>
#include <mutex>

#include "platform/beep.h"
#include "platform/linux/mfc/internal.h"
#include "platform/message_pump.h"
#include "platform/ui_hooks.h"

namespace {

CWinApp* g_app = nullptr;
std::atomic<DWORD> g_uiThreadId{0};
std::atomic<HWND> g_host{nullptr};

// Receives the wake-ups of the kernel queue on the user-interface thread. Lives for the whole
// process: wake-ups already under way may still arrive after ShutdownUiThread.
class Pump : public QObject {
  public:
    std::atomic<bool> pending{false};
    void Wake() {
        if (!pending.exchange(true)) {
            QMetaObject::invokeMethod(
                this, [this] { Run(); }, Qt::QueuedConnection);
        }
    }
    void Run() {
        pending.store(false);
        int code = 0;
        if (qplat::DispatchPendingMessages(&code)) {
            QCoreApplication::exit(code);
        }
    }
};
Pump* g_pump = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace qplat {

void InitUiThread() {
    if (g_uiThreadId.load() == GetCurrentThreadId() && g_host.load() != nullptr) {
        return;
    }
    g_uiThreadId.store(GetCurrentThreadId());
    if (g_pump == nullptr) {
        g_pump = new Pump;
    }
    Pump* pump = g_pump;
    SetQueueWakeHook([pump] { pump->Wake(); });
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setFont(mfc::DialogFont("宋体", 9, 400, false));
    static QTranslator* translator = nullptr;
    if (translator == nullptr) {
        translator = new QTranslator(qApp);
        if (translator->load(QStringLiteral("qt_zh_CN"),
                             QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            QCoreApplication::installTranslator(translator);
        }
    }
    SetBeepFallback([] {
        RunOnUiThread([]() -> LRESULT {
            QApplication::beep();
            return 0;
        });
    });
    auto host = std::make_unique<mfc::NativeWindow>();
    host->kind = mfc::Kind::Host;
    g_host.store(mfc::CreateNative(std::move(host), "QPlatHost", ""));
    pump->Wake();  // messages that came before the hook
}

void ShutdownUiThread() {
    SetBeepFallback({});
    SetQueueWakeHook({});
    if (HWND host = g_host.exchange(nullptr)) {
        DestroyWindow(host);
    }
    g_uiThreadId.store(0);
}

DWORD UiThreadId() {
    return g_uiThreadId.load();
}

LRESULT RunOnUiThread(const std::function<LRESULT()>& fn) {
    HWND host = g_host.load();
    if (host == nullptr || g_uiThreadId.load() == GetCurrentThreadId()) {
        return fn();
    }
    return mfc::RunOnOwner(host, fn);
}

}  // namespace qplat

namespace qplat::mfc {

QString ToQt(const char* text) {
    return QString::fromUtf8(text ? text : "");
}
QString ToQt(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
std::string FromQt(const QString& text) {
    return text.toUtf8().toStdString();
}

QWidget* MainWidget() {
    CWnd* main = AfxGetMainWnd();
    return main ? WidgetOf(main->m_hWnd) : nullptr;
}

}  // namespace qplat::mfc

// ---------------------------------------------------------------------------------------------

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

HICON CWinApp::LoadIcon(UINT id) const {
    return qplat::mfc::LoadResourceIcon(static_cast<int>(id));
}

int CWinApp::Run() {
    int code = QApplication::exec();
    ExitInstance();
    return code;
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

int AfxWinMain(int argc, char** argv) {
    static int s_argc = argc;
    QApplication qtApp(s_argc, argv);
    AfxSetExecutableName(argc > 0 ? argv[0] : "");
    qplat::InitUiThread();
    int code = 0;
    if (CWinApp* app = AfxGetApp()) {
        app->m_hInstance = nullptr;
        if (!app->InitInstance()) {
            if (app->m_pMainWnd != nullptr) {
                app->m_pMainWnd->DestroyWindow();
            }
            code = app->ExitInstance();
        } else {
            code = app->Run();
        }
    }
    qplat::ShutdownUiThread();
    return code;
}
