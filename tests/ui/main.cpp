// The dialog tests run on the Qt off-screen platform with a device map that lists only the ports
// the tests register.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/afxwin.h"
#include "platform/ui_hooks.h"
#include "res/UpgradeRes.h"

CWinApp g_testApp;

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // No serial device of the machine, and no link folder but an empty one of our own.
    setenv("QINTARA_NO_SYSTEM_PORTS", "1", 1);
    std::string links = (std::filesystem::temp_directory_path() /
                         ("qintara-ui-tests-" + std::to_string(::getpid())))
                            .string();
    std::filesystem::create_directories(links);
    setenv("QINTARA_PORTS_DIR", links.c_str(), 1);

    qplat::RegisterResources(&UpgradeResources());
    QApplication app(argc, argv);
    AfxSetExecutableName(argv[0]);
    qplat::InitUiThread();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    qplat::ShutdownUiThread();
    std::filesystem::remove_all(links);
    return result;
}
