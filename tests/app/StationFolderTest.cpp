// Station mode keeps watching its ports folder when it is not there at the start (the runtime
// folder is empty after every boot) and when it is removed and made again: links made there
// later are boards plugged in.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/ChildProcess.h"
#include "tests/app/ConsoleFixture.h"
#include "tests/app/PtyDevice.h"
#include "tools/devsim/DeviceSimulator.h"

namespace app_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class StationFolderTest : public CConsoleFixture {};

TEST_F(StationFolderTest, APortsFolderMadeAfterTheStartOrMadeAgainIsWatched) {
    const std::string image = File("fw.bin", 2 * 1024 + 3);
    const std::string bytes = ContentsOf(image);
    const PtyDevice device;
    const std::string& tty = device.Path();
    const devsim::DeviceSimulator& simulator = device.Simulator();
    // The folder of the runtime folder, which has nothing in it yet.
    const fs::path made = dir_ / "run" / "qintara";
    const fs::path folder = made / "ports";
    ASSERT_FALSE(fs::exists(made));

    // The folders of home and runtime folder themselves: no QINTARA_PORTS_DIR.
    auto child = Start({"--station", "--port", "COM7", image}, {"QINTARA_PORTS_DIR"});
    ASSERT_TRUE(child->Started());
    ASSERT_TRUE(child->WaitForOutput("station: waiting for boards on COM7", 60s))
        << child->Out() << child->Err();
    fs::create_directories(folder);
    fs::create_symlink(tty, folder / "COM7");
    ASSERT_TRUE(child->WaitForOutput("COM7 " + tty + " serial -  succeeded", 120s))
        << child->Out() << child->Err();
    EXPECT_TRUE(simulator.ImageComplete());
    const devsim::Bytes first = simulator.Image();
    EXPECT_EQ(std::string(first.begin(), first.end()), bytes);
    const std::size_t firstRun = simulator.FrameCount();

    // Removed with its links, and made again.
    fs::remove_all(made);
    ASSERT_TRUE(child->WaitForOutput("COM7 " + tty + " serial -  unplugged", 60s))
        << child->Out() << child->Err();
    fs::create_directories(folder);
    fs::create_symlink(tty, folder / "COM7");
    ASSERT_TRUE(child->WaitForOutput("succeeded", 120s, 2)) << child->Out() << child->Err();
    EXPECT_GT(simulator.FrameCount(), firstRun);
    EXPECT_TRUE(simulator.ImageComplete());

    child->Signal(SIGINT);
    EXPECT_EQ(child->Wait(60s), 130) << child->Out() << child->Err();
    EXPECT_NE(child->Out().find("station: ended; 2 board(s) flashed"), std::string::npos)
        << child->Out();
}

}  // namespace
}  // namespace app_test
