// What the command line and the environment ask for, as the program does it: options that are
// refused rather than ignored, QINTARA_PORT=all-usb as --port all-usb, and ports named through
// a COM link to another COM link or a relative path, each against a simulated device whose
// stored image shows whether the run touched it.
#include <gtest/gtest.h>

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

class ConsoleLineTest : public CConsoleFixture {};

TEST_F(ConsoleLineTest, EachLineDoesWhatItSays) {
    const std::string image = File("fw.bin", 3 * 1024 + 7);
    const std::string bytes = ContentsOf(image);
    const std::string links = Path("links");
    // A relative path to a link to the device, as typed in another folder.
    const std::string relative = fs::relative(dir_ / "COM801", fs::current_path()).string();
    const struct {
        const char* name;
        std::vector<std::string> arguments;  // "@dev" stands for the device's pty
        std::vector<std::string> environment;
        int exitCode;
        std::vector<std::string> err;  // each on standard error
        bool flashed;                  // the device holds the image afterwards; else untouched
    } cases[] = {
        {"--save-received without --demo",
         {"--save-received", Path("out.bin"), "--port", "COM4", image},
         {},
         1,
         {"--save-received goes with --demo"},
         false},
        {"--receipts followed by an option",
         {"--receipts", "-p", "COM4", image},
         {},
         1,
         {"--receipts needs a folder"},
         false},
        {"QINTARA_PORT=all-usb is --port all-usb",
         {image},
         {"QINTARA_PORT=all-usb"},
         1,
         {"all-usb: no USB serial adapter is plugged in"},
         false},
        {"a COM link to a COM link", {"--port", "COM5", image}, {}, 0, {}, true},
        {"a relative path", {"--port", relative, image}, {}, 0, {}, true},
        {"the device and a COM link to its link",
         {"--port", "COM4", "--port", "COM5", image},
         {},
         1,
         {"COM4 and COM5 are the same port (COM4)"},
         false},
        {"a relative path and the device's COM name",
         {"--port", relative, "--port", "COM4", image},
         {},
         1,
         {" and COM4 are the same port (COM4)"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PtyDevice device;
        const std::string& tty = device.Path();
        const devsim::DeviceSimulator& simulator = device.Simulator();
        // COM4 is the device, COM5 a link to COM4 (relative, as made in the folder itself), and
        // COM801 outside the folder a link to COM4.
        fs::create_symlink(tty, dir_ / "links" / "COM4");
        fs::create_symlink("COM4", dir_ / "links" / "COM5");
        fs::create_symlink(dir_ / "links" / "COM4", dir_ / "COM801");

        auto child = Start(c.arguments, c.environment);
        EXPECT_EQ(child->Wait(120s), c.exitCode) << child->Out() << child->Err();
        for (const std::string& text : c.err) {
            EXPECT_NE(child->Err().find(text), std::string::npos) << text << "\n" << child->Err();
        }
        if (c.flashed) {
            EXPECT_NE(child->Out().find("升级成功!"), std::string::npos) << child->Out();
            EXPECT_TRUE(simulator.ImageComplete());
            const devsim::Bytes stored = simulator.Image();
            EXPECT_EQ(std::string(stored.begin(), stored.end()), bytes);
        } else {
            EXPECT_EQ(simulator.FrameCount(), 0u);
        }
        // No folder named after an option was made.
        EXPECT_FALSE(fs::exists("-p"));
        EXPECT_FALSE(fs::exists(Path("out.bin")));
        for (const fs::path& made :
             {dir_ / "links" / "COM4", dir_ / "links" / "COM5", dir_ / "COM801"}) {
            fs::remove(made);
        }
    }
}

}  // namespace
}  // namespace app_test
