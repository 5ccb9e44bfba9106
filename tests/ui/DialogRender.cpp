// Renders the main dialog and the About box to PNG files, as they show on the screen:
//   ui_render <dialog.png> <about.png>
#include <QApplication>
#include <QTimer>

#include "platform/afxwin.h"
#include "platform/linux/registry/testing.h"
#include "platform/ui_hooks.h"
#include "res/UpgradeRes.h"
#include "tests/ui/DialogTestSupport.h"

// Registers the resources and a fixed port map, then works in a body that RunModal runs inside the
// dialog's modal loop. The main dialog is grabbed first, the About box later from a timer. Both
// saves feed `ok`, which picks exit code 0 or 1.
CWinApp g_renderApp;

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    qplat::RegisterResources(&UpgradeResources());
    qplat::registry::SetSerialCommForTesting(
        qplat::registry::Values{{"/dev/ttyUSB0", "COM3"}, {"/dev/ttyS0", "COM1"}});
    QApplication app(argc, argv);
    AfxSetExecutableName(argv[0]);
    qplat::InitUiThread();
    const QString dialogFile = QString::fromLocal8Bit(argv[1]);
    const QString aboutFile = QString::fromLocal8Bit(argv[2]);
    bool ok = true;
    TestDlg dlg;
    RunModal(dlg, [&] {
        QWidget* main = Widget(dlg.m_hWnd);
        QCoreApplication::processEvents();
        // The save stands left of `&&`, so it runs even after an earlier failure.
        ok = main->grab().save(dialogFile) && ok;
        // Set before the command is sent, so that it can fire while the About box is open, grab it
        // and close it.
        QTimer::singleShot(100, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->isVisible() && w != main &&
                    w->windowTitle().startsWith(QStringLiteral("关于"))) {
                    ok = w->grab().save(aboutFile) && ok;
                    w->close();
                }
            }
        });
        dlg.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
        if (qEnvironmentVariableIsSet("QINTARA_RENDER_HOLD")) {
            // The condition never holds, so this waits out the given milliseconds; a value that is
            // no number counts as 0.
            WaitUntil([] { return false; }, qEnvironmentVariableIntValue("QINTARA_RENDER_HOLD"));
        }
    });
    qplat::ShutdownUiThread();
    return ok ? 0 : 1;
}
