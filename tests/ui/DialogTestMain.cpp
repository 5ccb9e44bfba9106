// The dialog tests run on the Qt off-screen platform with a device map that lists only the ports
// the tests register.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "platform/afxwin.h"
#include "platform/ui_hooks.h"
#include "res/UpgradeRes.h"
#include "tests/support/HermeticEnvironment.h"

CWinApp g_testApp;

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // No serial device of the machine and no link but the tests' own; Qt reads HOME and
    // XDG_RUNTIME_DIR when it starts, so this comes first.
    testenv::InstallHermeticEnvironment();

    qplat::RegisterResources(&UpgradeResources());
    QApplication app(argc, argv);
    AfxSetExecutableName(argv[0]);
    qplat::InitUiThread();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    qplat::ShutdownUiThread();
    return result;
}
