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

// Ties one thread's kernel message queue to Qt's event loop. AfxWinMain creates the QApplication,
// then InitUiThread records the thread and installs a hook that turns queue wake-ups into queued
// Pump::Run calls. Other threads pass work over with RunOnUiThread, which goes through the host
// window. ShutdownUiThread takes hook and window away while the QApplication still exists.
std::atomic<DWORD> g_uiThreadId{0};
std::atomic<HWND> g_host{nullptr};

// Receives the wake-ups of the kernel queue on the user-interface thread. Lives for the whole
// process: wake-ups already under way may still arrive after ShutdownUiThread.
class Pump : public QObject {
  public:
    // True while a Run is queued, so ten wake-ups in a row post only one call.
    std::atomic<bool> pending{false};
    void Wake() {
        if (!pending.exchange(true)) {
            // May be called from any thread; the queued connection runs the call in the thread the
            // pump belongs to.
            QMetaObject::invokeMethod(
                this, [this] { Run(); }, Qt::QueuedConnection);
        }
    }
    void Run() {
        // Cleared before dispatching: a message that arrives meanwhile queues another Run.
        // Clearing it afterwards could lose that wake-up.
        pending.store(false);
        int code = 0;
        if (qplat::DispatchPendingMessages(&code)) {
            // Ends the exec in CWinApp::Run, which returns this code.
            QCoreApplication::exit(code);
        }
    }
};
Pump* g_pump = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace qplat {

// Needs an existing QApplication. A repeated call on the same thread does nothing while the host
// window exists.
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
    // Static, so that initialising again after a shutdown does not install it twice. If loading
    // fails, Qt's own texts stay untranslated.
    static QTranslator* translator = nullptr;
    if (translator == nullptr) {
        translator = new QTranslator(qApp);
        if (translator->load(QStringLiteral("qt_zh_CN"),
                             QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            QCoreApplication::installTranslator(translator);
        }
    }
    SetBeepFallback([] {
        // A beep may be asked for on another thread, while QApplication belongs to this one.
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
    // The exchange hides the window from RunOnUiThread before it is destroyed, and makes a second
    // shutdown find nothing to destroy.
    if (HWND host = g_host.exchange(nullptr)) {
        DestroyWindow(host);
    }
    g_uiThreadId.store(0);
}

DWORD UiThreadId() {
    return g_uiThreadId.load();
}

// Without a host window, before start-up or after shutdown, the function runs directly on the
// calling thread.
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
    // The explicit length keeps embedded zero bytes.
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

HICON CWinApp::LoadIcon(UINT id) const {
    return qplat::mfc::LoadResourceIcon(static_cast<int>(id));
}

int CWinApp::Run() {
    int code = QApplication::exec();
    // Its result is dropped; the exit code is the event loop's.
    ExitInstance();
    return code;
}

int AfxWinMain(int argc, char** argv) {
    // QApplication keeps a reference to the count, which must therefore outlive it.
    static int s_argc = argc;
    QApplication qtApp(s_argc, argv);
    AfxSetExecutableName(argc > 0 ? argv[0] : "");
    qplat::InitUiThread();
    int code = 0;
    if (CWinApp* app = AfxGetApp()) {
        app->m_hInstance = nullptr;
        // When start-up is refused no event loop runs, so ExitInstance is called here and supplies
        // the exit code; otherwise Run calls it.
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
