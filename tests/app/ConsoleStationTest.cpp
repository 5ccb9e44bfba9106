// Station mode run as an operator runs it: the program waits, a board's port comes (a COM link
// to a simulated device made in the ports folder, or the demo device) and is flashed, goes and
// comes back and is flashed again; Ctrl-C ends it with 130.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/ChildProcess.h"
#include "tests/app/ConsoleFixture.h"
#include "tools/devsim/DeviceLink.h"
#include "tools/devsim/DeviceSimulator.h"

namespace app_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ConsoleStationTest : public CConsoleFixture {
  protected:
    static std::vector<std::uint8_t> Contents(const std::string& path) {
        const std::string text = ContentsOf(path);
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }
};

TEST_F(ConsoleStationTest, ABoardIsFlashedWhenItsPortComesAndAgainOnceItCameBack) {
    const std::string image = File("fw.bin", 4 * 1024 + 17);
    devsim::DeviceSimulator simulator;
    auto link = std::make_unique<devsim::PtyLink>();
    const std::string tty = link->SlavePath();
    devsim::DeviceRunner runner(simulator, std::move(link));
    const fs::path com = dir_ / "links" / "COM7";

    auto child = Start({"--station", "--port", "COM7", image});
    ASSERT_TRUE(child->WaitForOutput("station: waiting for boards on COM7", 60s))
        << child->Out() << child->Err();
    fs::create_symlink(tty, com);
    ASSERT_TRUE(child->WaitForOutput("COM7 " + tty + " serial -  succeeded", 120s))
        << child->Out() << child->Err();
    EXPECT_TRUE(simulator.ImageComplete());
    EXPECT_EQ(simulator.Image(), Contents(image));
    const std::size_t firstRun = simulator.FrameCount();

    fs::remove(com);
    ASSERT_TRUE(child->WaitForOutput("COM7 " + tty + " serial -  unplugged", 60s))
        << child->Out() << child->Err();
    fs::create_symlink(tty, com);
    ASSERT_TRUE(child->WaitForOutput("succeeded", 120s, 2)) << child->Out() << child->Err();
    EXPECT_GT(simulator.FrameCount(), firstRun);
    EXPECT_TRUE(simulator.ImageComplete());

    child->Signal(SIGINT);
    EXPECT_EQ(child->Wait(60s), 130) << child->Out() << child->Err();
    EXPECT_NE(child->Out().find("station: ended; 2 board(s) flashed, 0 failed, 0 stopped"),
              std::string::npos)
        << child->Out();
}

// The demo device is a board that is plugged in from the start: flashed once, or cut short.
TEST_F(ConsoleStationTest, TheDemoDeviceIsFlashedOnceAndCtrlCEndsWith130) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::size_t size;
        const char* before;  // on standard output before Ctrl-C
        const char* after;   // the closing line
        bool json;
    } cases[] = {
        {"flashed", {"--demo-unpaced"}, 3000, "succeeded", "1 board(s) flashed, 0 failed", false},
        // Paced, 64 KiB take over ten seconds: Ctrl-C comes in the middle of the run.
        {"cut short",
         {"--demo"},
         64 * 1024,
         "flashing",
         "0 board(s) flashed, 0 failed, 1 stopped",
         false},
        {"as JSON",
         {"--demo-unpaced", "--json"},
         3000,
         "\"outcome\":\"succeeded\"",
         "1 board(s) flashed",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = File("fw.bin", c.size);
        std::vector<std::string> arguments{"--station"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(image);
        auto child = Start(arguments);
        ASSERT_TRUE(child->WaitForOutput(c.before, 120s)) << child->Out() << child->Err();
        child->Signal(SIGINT);
        EXPECT_EQ(child->Wait(60s), 130) << child->Out() << child->Err();
        if (c.json) {
            // Standard output holds the boards' objects alone, one a line.
            std::istringstream lines(child->Out());
            std::string line;
            int objects = 0;
            while (std::getline(lines, line)) {
                const QJsonObject object =
                    QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
                ASSERT_FALSE(object.isEmpty()) << line;
                EXPECT_EQ(object["outcome"].toString(), "succeeded");
                EXPECT_EQ(object["exitCode"].toInt(), 0);
                EXPECT_EQ(object["port"].toObject()["identity"].toObject()["virtual"].toBool(),
                          true);
                EXPECT_EQ(object["file"].toObject()["size"].toInt(), 3000);
                EXPECT_EQ(object["file"].toObject()["sha256"].toString().size(), 64);
                ++objects;
            }
            EXPECT_EQ(objects, 1) << "one board, flashed once";
            EXPECT_NE(child->Err().find(c.after), std::string::npos) << child->Err();
        } else {
            EXPECT_NE(child->Out().find(c.after), std::string::npos) << child->Out();
        }
    }
}

// A receipt per board and run, as for --port runs: a replugged board gets a second one, and none
// is written over an earlier file, also one holding the very name the next would take.
TEST_F(ConsoleStationTest, EachBoardAndRunGetsAReceiptOfItsOwn) {
    const std::string image = File("fw.bin", 3 * 1024 + 5);
    const fs::path receipts = dir_ / "receipts";
    fs::create_directories(receipts);
    // A receipt is named for the second its run began, which is one of these.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::map<fs::path, std::string> earlier;
    for (int second = -2; second <= 120; ++second) {
        const fs::path path =
            receipts /
            (now.addSecs(second).toString("yyyyMMdd'T'HHmmss'Z'").toStdString() + "-COM7-1.json");
        earlier[path] = "earlier " + std::to_string(second);
        std::ofstream(path) << earlier[path];
    }
    struct PtyBoard {
        devsim::DeviceSimulator simulator;
        std::string tty;
        std::unique_ptr<devsim::DeviceRunner> runner;
        PtyBoard() {
            auto link = std::make_unique<devsim::PtyLink>();
            tty = link->SlavePath();
            runner = std::make_unique<devsim::DeviceRunner>(simulator, std::move(link));
        }
    };
    PtyBoard first;
    PtyBoard second;

    auto child =
        Start({"--station", "--port", "COM7", "--port", "COM8", "--receipts", receipts, image});
    ASSERT_TRUE(child->WaitForOutput("station: waiting for boards", 60s))
        << child->Out() << child->Err();
    fs::create_symlink(first.tty, dir_ / "links" / "COM7");
    fs::create_symlink(second.tty, dir_ / "links" / "COM8");
    ASSERT_TRUE(child->WaitForOutput("succeeded", 120s, 2)) << child->Out() << child->Err();
    fs::remove(dir_ / "links" / "COM7");
    ASSERT_TRUE(child->WaitForOutput("COM7 " + first.tty + " serial -  unplugged", 60s))
        << child->Out() << child->Err();
    fs::create_symlink(first.tty, dir_ / "links" / "COM7");
    ASSERT_TRUE(child->WaitForOutput("succeeded", 120s, 3)) << child->Out() << child->Err();
    ASSERT_TRUE(child->WaitForOutput("  receipt ", 60s, 3)) << child->Out() << child->Err();
    child->Signal(SIGINT);
    EXPECT_EQ(child->Wait(60s), 130) << child->Out() << child->Err();

    for (const auto& [path, text] : earlier) {
        std::ifstream in(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text) << path;
    }
    std::map<std::string, int> perPort;
    for (const auto& entry : fs::directory_iterator(receipts)) {
        if (earlier.count(entry.path()) != 0) {
            continue;
        }
        std::ifstream in(entry.path());
        const QJsonObject receipt =
            QJsonDocument::fromJson(
                QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {})))
                .object();
        SCOPED_TRACE(entry.path().string());
        ASSERT_FALSE(receipt.isEmpty());
        const QJsonObject port = receipt["port"].toObject();
        ++perPort[port["name"].toString().toStdString()];
        EXPECT_EQ(receipt["outcome"].toString(), "succeeded");
        EXPECT_EQ(receipt["exitCode"].toInt(), 0);
        EXPECT_EQ(receipt["blocks"].toInt(), 4);
        EXPECT_EQ(receipt["acknowledged"].toInt(), 4);
        EXPECT_EQ(receipt["file"].toObject()["size"].toInt(), 3 * 1024 + 5);
        EXPECT_EQ(receipt["file"].toObject()["sha256"].toString().size(), 64);
        EXPECT_EQ(receipt["station"].toString(), QSysInfo::machineHostName());
    }
    EXPECT_EQ(perPort, (std::map<std::string, int>{{"COM7", 2}, {"COM8", 1}}));
}

// With --json a board's line is the object its receipt holds; a folder that cannot hold
// receipts ends the station with 2 before any board is touched.
TEST_F(ConsoleStationTest, TheJsonLineIsTheReceiptAndAnUnusableFolderEndsAtOnce) {
    const std::string image = File("fw.bin", 3000);
    const fs::path receipts = dir_ / "receipts";
    {
        auto child =
            Start({"--station", "--demo-unpaced", "--json", "--receipts", receipts, image});
        ASSERT_TRUE(child->WaitForOutput("\"outcome\"", 120s)) << child->Out() << child->Err();
        child->Signal(SIGINT);
        EXPECT_EQ(child->Wait(60s), 130) << child->Out() << child->Err();
        std::vector<fs::path> written;
        for (const auto& entry : fs::directory_iterator(receipts)) {
            written.push_back(entry.path());
        }
        ASSERT_EQ(written.size(), 1u);
        std::ifstream in(written.front());
        const QJsonObject receipt =
            QJsonDocument::fromJson(
                QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {})))
                .object();
        std::string line = child->Out();
        line.erase(line.find_last_not_of('\n') + 1);
        EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object(), receipt)
            << line;
        EXPECT_EQ(receipt["outcome"].toString(), "succeeded");
    }

    const std::string notAFolder = File("a-file", 1);
    auto child = Start({"--station", "--demo-unpaced", "--receipts", notAFolder, image});
    EXPECT_EQ(child->Wait(60s), 2) << child->Out() << child->Err();
    EXPECT_NE(child->Err().find("receipts: "), std::string::npos) << child->Err();
    EXPECT_EQ(child->Out().find("flashing"), std::string::npos) << child->Out();
}

}  // namespace
}  // namespace app_test
