// No record, no flash: a receipts folder that cannot take a file is found out before any device
// is touched, for one port, several and a station; and a station whose receipt could not be
// written starts no further board, lets the run in progress finish and ends with 2.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/ChildProcess.h"
#include "tests/app/ConsoleFixture.h"
#include "tests/app/PtyDevice.h"
#include "tools/devsim/DeviceLink.h"
#include "tools/devsim/DeviceSimulator.h"

namespace app_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kUnshare[] = "/usr/bin/unshare";

// How the receipts folder is spoiled.
enum class Spoil {
    kNone,      // a path given as it is (/proc, /sys)
    kFull,      // a small tmpfs, filled to the last block
    kReadOnly,  // a tmpfs mounted read-only (as root), else a folder of mode 0555
};

class ReceiptFolderTest : public CConsoleFixture {
  protected:
    // Why a tmpfs cannot be mounted for the program here; "" when it can (as root, in a mount
    // namespace of its own).
    std::string CannotMount() {
        if (::geteuid() != 0) {
            return "not root";
        }
        if (::access(kUnshare, X_OK) != 0) {
            return std::string(kUnshare) + " is not installed";
        }
        fs::create_directories(dir_ / "probe");
        ChildProcess probe(
            kUnshare,
            {"-m", "--propagation", "private", "/bin/sh", "-c",
             "mount -t tmpfs -o size=16k tmpfs \"$1\"", "sh", (dir_ / "probe").string()},
            Environment());
        const int code = probe.Wait(60s);
        return code == 0 ? "" : "no tmpfs can be mounted here: " + probe.Err();
    }

    // The program with `arguments`, its receipts folder `folder` spoiled as `spoil` says; null
    // when that cannot be done here (`*skipped` says why).
    std::unique_ptr<ChildProcess> StartSpoiled(Spoil spoil, const fs::path& folder,
                                               const std::vector<std::string>& arguments,
                                               std::string* skipped) {
        if (spoil == Spoil::kNone) {
            return Start(arguments);
        }
        fs::create_directories(folder);
        const std::string cannot = CannotMount();
        if (!cannot.empty()) {
            if (spoil == Spoil::kReadOnly && ::geteuid() != 0) {
                fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
                return Start(arguments);
            }
            *skipped = cannot;
            return nullptr;
        }
        // The mount is the program's alone: its own mount namespace, gone with it.
        const std::string script =
            spoil == Spoil::kFull
                ? "mount -t tmpfs -o size=16k tmpfs \"$0\" && "
                  "{ head -c 1048576 /dev/zero > \"$0/fill\" 2>/dev/null; exec \"$@\"; }"
                : "mount -t tmpfs -o ro,size=16k tmpfs \"$0\" && exec \"$@\"";
        std::vector<std::string> line = {
            "-m", "--propagation", "private",       "/bin/sh",
            "-c", script,          folder.string(), QINTARA_UPGRADE_EXE};
        line.insert(line.end(), arguments.begin(), arguments.end());
        auto child = std::make_unique<ChildProcess>(kUnshare, line, Environment());
        EXPECT_TRUE(child->Started());
        return child;
    }
};

TEST_F(ReceiptFolderTest, AFolderThatCannotTakeAFileEndsTheRunBeforeAnyDeviceIsTouched) {
    const std::string image = File("fw.bin", 3000);
    const struct {
        const char* name;
        Spoil spoil;
        std::string folder;
    } folders[] = {
        {"/proc", Spoil::kNone, "/proc"},
        {"/sys", Spoil::kNone, "/sys"},
        {"a full file system", Spoil::kFull, Path("full")},
        {"a read-only folder", Spoil::kReadOnly, Path("read-only")},
    };
    const struct {
        const char* name;
        int boards;
        bool station;
    } runs[] = {{"one port", 1, false}, {"two ports", 2, false}, {"a station", 1, true}};
    for (const auto& folder : folders) {
        for (const auto& run : runs) {
            SCOPED_TRACE(std::string(folder.name) + ", " + run.name);
            std::vector<std::unique_ptr<PtyDevice>> boards;
            std::vector<std::string> arguments = {"--receipts", folder.folder};
            if (run.station) {
                arguments.push_back("--station");
            }
            for (int i = 0; i < run.boards; ++i) {
                boards.push_back(std::make_unique<PtyDevice>());
                const std::string com = "COM" + std::to_string(7 + i);
                // The station's boards are there from its start.
                fs::create_symlink(boards.back()->Path(), dir_ / "links" / com);
                arguments.insert(arguments.end(), {"--port", com});
            }
            arguments.push_back(image);
            std::string skipped;
            auto child = StartSpoiled(folder.spoil, folder.folder, arguments, &skipped);
            if (child == nullptr) {
                std::printf("note: %s left out: %s\n", folder.name, skipped.c_str());
            } else {
                EXPECT_EQ(child->Wait(60s), 2) << child->Out() << child->Err();
                EXPECT_NE(child->Err().find("receipts: " + folder.folder), std::string::npos)
                    << child->Err();
                EXPECT_NE(child->Err().find("nothing was upgraded"), std::string::npos)
                    << child->Err();
                for (const auto& board : boards) {
                    EXPECT_EQ(board->Simulator().FrameCount(), 0u);
                }
            }
            for (int i = 0; i < run.boards; ++i) {
                fs::remove(dir_ / "links" / ("COM" + std::to_string(7 + i)));
            }
        }
        if (folder.spoil == Spoil::kReadOnly && fs::exists(folder.folder)) {
            fs::permissions(folder.folder, fs::perms::owner_all);
        }
    }
}

// A receipt that cannot be written (its folder gone while the station runs) stops the station
// from starting further boards: the board in progress is flashed to its end, one plugged in
// afterwards is not touched, the terminal says so, and the station ends with 2 by itself.
TEST_F(ReceiptFolderTest, AStationWhoseReceiptFailsStartsNoFurtherBoard) {
    const std::string image = File("fw.bin", 8 * 1024);
    const fs::path receipts = dir_ / "receipts";
    devsim::Options slow;
    // Some 3 s for the image: still running when the other board's receipt fails.
    slow.replyDelay = 300ms;
    PtyDevice inProgress(slow);
    PtyDevice failing;
    PtyDevice later;
    auto child = Start({"--station", "--port", "COM7", "--port", "COM8", "--port", "COM9",
                        "--receipts", receipts.string(), image});
    ASSERT_TRUE(child->WaitForOutput("station: waiting for boards", 60s))
        << child->Out() << child->Err();
    fs::create_symlink(inProgress.Path(), dir_ / "links" / "COM7");
    ASSERT_TRUE(child->WaitForOutput("COM7 " + inProgress.Path() + " serial -  flashing", 60s))
        << child->Out() << child->Err();
    fs::remove_all(receipts);
    fs::create_symlink(failing.Path(), dir_ / "links" / "COM8");
    ASSERT_TRUE(child->WaitForOutput("COM8 " + failing.Path() + " serial -  succeeded", 60s))
        << child->Out() << child->Err();
    fs::create_symlink(later.Path(), dir_ / "links" / "COM9");

    EXPECT_EQ(child->Wait(120s), 2) << child->Out() << child->Err();
    EXPECT_NE(child->Err().find("COM8 " + failing.Path() +
                                " serial -: error: the receipt was not written"),
              std::string::npos)
        << child->Err();
    EXPECT_NE(child->Err().find("station: no further boards are started"), std::string::npos)
        << child->Err();
    EXPECT_NE(child->Out().find("COM7 " + inProgress.Path() + " serial -  succeeded"),
              std::string::npos)
        << child->Out();
    EXPECT_TRUE(inProgress.Simulator().ImageComplete());
    EXPECT_TRUE(failing.Simulator().ImageComplete());
    EXPECT_EQ(later.Simulator().FrameCount(), 0u);
    EXPECT_EQ(child->Out().find("COM9 " + later.Path()), std::string::npos) << child->Out();
}

}  // namespace
}  // namespace app_test
