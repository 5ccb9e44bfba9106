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
#include <algorithm>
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
#include "tests/app/PtyDevice.h"
#include "tests/app/TerminalCapture.h"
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

// Whether `line` begins with a time of day and a space: "14:03:22 ".
bool BeginsWithTimeOfDay(const std::string& line) {
    if (line.size() < 10 || line[2] != ':' || line[5] != ':' || line[8] != ' ') {
        return false;
    }
    for (const int at : {0, 1, 3, 4, 6, 7}) {
        if (line[static_cast<std::size_t>(at)] < '0' || line[static_cast<std::size_t>(at)] > '9') {
            return false;
        }
    }
    return true;
}

TEST_F(ConsoleStationTest, ABoardIsFlashedWhenItsPortComesAndAgainOnceItCameBack) {
    const std::string image = File("fw.bin", 4 * 1024 + 17);
    const PtyDevice device;
    const std::string& tty = device.Path();
    const devsim::DeviceSimulator& simulator = device.Simulator();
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
    // A log: a line per event, each with its time of day, and nothing drawn in place.
    for (const std::string& line : Lines(child->Out())) {
        EXPECT_TRUE(BeginsWithTimeOfDay(line)) << line;
    }
    EXPECT_EQ(child->Out().find('\033'), std::string::npos) << child->Out();
}

// The demo device is a board that is plugged in from the start: flashed once, or cut short.
TEST_F(ConsoleStationTest, TheDemoDeviceIsFlashedOnceAndCtrlCEndsWith130) {
    const std::string received = Path("received.bin");
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::size_t size;
        const char* before;  // on standard output before Ctrl-C
        const char* after;   // the closing line
        bool json;
    } cases[] = {
        {"flashed",
         {"--demo-unpaced", "--save-received", received},
         3000,
         "succeeded",
         "1 board(s) flashed, 0 failed",
         false},
        // Paced, 64 KiB take over ten seconds: Ctrl-C comes in the middle of the run.
        {"cut short",
         {"--demo"},
         64 * 1024,
         "flashing",
         "0 board(s) flashed, 0 failed, 1 stopped",
         false},
        {"as JSON",
         {"--demo-unpaced", "--json", "--save-received", received},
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
        fs::remove(received);
        auto child = Start(arguments);
        ASSERT_TRUE(child->WaitForOutput(c.before, 120s)) << child->Out() << child->Err();
        child->Signal(SIGINT);
        EXPECT_EQ(child->Wait(60s), 130) << child->Out() << child->Err();
        // A board told as flashed: the demo device holds the image.
        if (std::find(c.options.begin(), c.options.end(), "--save-received") != c.options.end()) {
            EXPECT_EQ(ContentsOf(received), ContentsOf(image));
        }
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
    const PtyDevice first;
    const PtyDevice second;

    auto child =
        Start({"--station", "--port", "COM7", "--port", "COM8", "--receipts", receipts, image});
    ASSERT_TRUE(child->WaitForOutput("station: waiting for boards", 60s))
        << child->Out() << child->Err();
    fs::create_symlink(first.Path(), dir_ / "links" / "COM7");
    fs::create_symlink(second.Path(), dir_ / "links" / "COM8");
    ASSERT_TRUE(child->WaitForOutput("succeeded", 120s, 2)) << child->Out() << child->Err();
    fs::remove(dir_ / "links" / "COM7");
    ASSERT_TRUE(child->WaitForOutput("COM7 " + first.Path() + " serial -  unplugged", 60s))
        << child->Out() << child->Err();
    fs::create_symlink(first.Path(), dir_ / "links" / "COM7");
    ASSERT_TRUE(child->WaitForOutput("succeeded", 120s, 3)) << child->Out() << child->Err();
    ASSERT_TRUE(child->WaitForOutput("  receipt ", 60s, 3)) << child->Out() << child->Err();
    child->Signal(SIGINT);
    EXPECT_EQ(child->Wait(60s), 130) << child->Out() << child->Err();
    EXPECT_TRUE(first.Holds(ContentsOf(image)));
    EXPECT_TRUE(second.Holds(ContentsOf(image)));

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
        auto child = Start({"--station", "--demo-unpaced", "--json", "--receipts", receipts,
                            "--save-received", Path("received.bin"), image});
        ASSERT_TRUE(child->WaitForOutput("\"outcome\"", 120s)) << child->Out() << child->Err();
        child->Signal(SIGINT);
        EXPECT_EQ(child->Wait(60s), 130) << child->Out() << child->Err();
        EXPECT_EQ(ContentsOf(Path("received.bin")), ContentsOf(image));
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

// The screen's line that begins with `start`, or "" when none does.
std::string LineBeginning(const std::vector<std::string>& screen, const std::string& start) {
    for (const std::string& line : screen) {
        if (line.rfind(start, 0) == 0) {
            return line;
        }
    }
    return "";
}

// On a terminal the station keeps a panel at the foot: a row per port, redrawn in place, and the
// session's counts; the results go above it with their time of day. A failure stays on its row
// until its board is unplugged; the row then waits again. Fitted to narrow and wide terminals.
TEST_F(ConsoleStationTest, ThePanelShowsARowPerPortTheCountsAndKeepsAFailureUntilUnplugged) {
    for (const int columns : {40, 120}) {
        SCOPED_TRACE(columns);
        const std::string image = File("fw.bin", 8 * 1024 + 3);
        const PtyDevice good;
        devsim::Options dropping;
        // Refuses its second block however often it comes: the line stays, the board fails.
        dropping.refuseBlock = 2;
        dropping.refuseSends = 1000;
        const PtyDevice bad(dropping);
        const fs::path com7 = dir_ / "links" / "COM7";
        const fs::path com8 = dir_ / "links" / "COM8";

        Terminal terminal(columns);
        ASSERT_TRUE(terminal.Opened());
        ChildStreams streams;
        streams.terminal = terminal.SlavePath();
        auto child = Start({"--station", "--port", "COM7", "--port", "COM8", image}, streams);
        terminal.StartReading();
        // Waits until the screen shows what `shows` looks for.
        const auto waitForScreen =
            [&](const std::function<bool(const std::vector<std::string>&)>& shows) {
                return terminal.WaitFor(
                           [&](const std::string& text, std::size_t) {
                               return shows(Screen(text, columns)) ? std::size_t{0}
                                                                   : std::string::npos;
                           },
                           0, 90s) != std::string::npos;
            };
        const auto rowOf = [](const std::vector<std::string>& screen, const char* port) {
            return LineBeginning(screen, port);
        };
        ASSERT_TRUE(waitForScreen([&](const auto& screen) {
            return rowOf(screen, "COM7 ").find("waiting") != std::string::npos &&
                   rowOf(screen, "COM8 ").find("waiting") != std::string::npos &&
                   !LineBeginning(screen, "0 passed, 0 failed, yield - %").empty();
        })) << terminal.Finish();

        fs::create_symlink(good.Path(), com7);
        fs::create_symlink(bad.Path(), com8);
        ASSERT_TRUE(waitForScreen([&](const auto& screen) {
            return rowOf(screen, "COM7 ").find("succeeded") != std::string::npos &&
                   rowOf(screen, "COM8 ").find("FAILED") != std::string::npos &&
                   !LineBeginning(screen, "1 passed, 1 failed, yield 50.0 %").empty();
        })) << terminal.Finish();
        EXPECT_TRUE(good.Simulator().ImageComplete());
        EXPECT_EQ(good.Simulator().Image(), Contents(image));
        EXPECT_FALSE(bad.Simulator().ImageComplete());

        // The good board goes: its row waits again; the failed one is still told.
        fs::remove(com7);
        ASSERT_TRUE(waitForScreen([&](const auto& screen) {
            return rowOf(screen, "COM7 ").find("waiting") != std::string::npos &&
                   rowOf(screen, "COM8 ").find("FAILED") != std::string::npos;
        })) << terminal.Finish();
        fs::remove(com8);
        ASSERT_TRUE(waitForScreen([&](const auto& screen) {
            return rowOf(screen, "COM8 ").find("waiting") != std::string::npos;
        })) << terminal.Finish();

        child->Signal(SIGINT);
        EXPECT_EQ(child->Wait(60s), 130) << child->Err();
        const std::string output = terminal.Finish();
        ExpectFitted(output, columns);
        const std::vector<std::string> screen = Screen(output, columns);
        // Above the panel, each result with its time of day.
        EXPECT_TRUE(std::any_of(screen.begin(), screen.end(), [&](const std::string& line) {
            return BeginsWithTimeOfDay(line) && line.find("COM7 ") == 9 &&
                   line.find("succeeded") != std::string::npos;
        })) << output;
        // The panel was drawn again in place, and the bar came on the way.
        EXPECT_NE(output.find("\033[3A"), std::string::npos);
        EXPECT_NE(output.find("%"), std::string::npos);
        std::filesystem::remove_all(dir_ / "links");
        std::filesystem::create_directories(dir_ / "links");
    }
}

// A receipt that could not be written shows on the panel, on the board's row and below the
// counts, and the station ends with 2 once no board is running.
TEST_F(ConsoleStationTest, AReceiptNotWrittenShowsOnThePanel) {
    constexpr int kColumns = 80;
    const std::string image = File("fw.bin", 3000);
    const fs::path receipts = dir_ / "receipts";
    const PtyDevice board;
    Terminal terminal(kColumns);
    ASSERT_TRUE(terminal.Opened());
    ChildStreams streams;
    streams.terminal = terminal.SlavePath();
    auto child =
        Start({"--station", "--port", "COM7", "--receipts", receipts.string(), image}, streams);
    terminal.StartReading();
    ASSERT_NE(terminal.WaitFor(
                  [&](const std::string& text, std::size_t) {
                      return LineBeginning(Screen(text, kColumns), "0 passed").empty()
                                 ? std::string::npos
                                 : std::size_t{0};
                  },
                  0, 60s),
              std::string::npos)
        << terminal.Finish();
    fs::remove_all(receipts);
    fs::create_symlink(board.Path(), dir_ / "links" / "COM7");
    EXPECT_EQ(child->Wait(120s), 2) << child->Err();
    const std::string output = terminal.Finish();
    ExpectFitted(output, kColumns);
    const std::vector<std::string> screen = Screen(output, kColumns);
    EXPECT_NE(LineBeginning(screen, "COM7 ").find("succeeded"), std::string::npos) << output;
    EXPECT_NE(LineBeginning(screen, "COM7 ").find("no receipt"), std::string::npos) << output;
    EXPECT_FALSE(LineBeginning(screen, "1 passed, 0 failed").empty()) << output;
    EXPECT_FALSE(LineBeginning(screen, "RECEIPT NOT WRITTEN").empty()) << output;
    EXPECT_TRUE(board.Simulator().ImageComplete());
    EXPECT_EQ(board.Simulator().Image(), Contents(image));
}

// With --json the boards' objects alone go to standard output and the panel to the terminal on
// standard error; an adapter seen gets a row of its own when no port is named.
TEST_F(ConsoleStationTest, WithJsonTheObjectsGoToStandardOutputAndThePanelToTheTerminal) {
    constexpr int kColumns = 100;
    const std::string image = File("fw.bin", 3000);
    Terminal terminal(kColumns);
    ASSERT_TRUE(terminal.Opened());
    ChildStreams streams;
    streams.error = terminal.OpenSlave();
    ASSERT_GE(streams.error, 0);
    auto child = Start(
        {"--station", "--demo-unpaced", "--json", "--save-received", Path("received.bin"), image},
        streams);
    ::close(streams.error);
    terminal.StartReading();
    ASSERT_NE(terminal.WaitFor(
                  [&](const std::string& text, std::size_t) {
                      const std::vector<std::string> screen = Screen(text, kColumns);
                      return LineBeginning(screen, "1 passed, 0 failed, yield 100.0 %").empty()
                                 ? std::string::npos
                                 : std::size_t{0};
                  },
                  0, 120s),
              std::string::npos)
        << terminal.Finish();
    child->Signal(SIGINT);
    EXPECT_EQ(child->Wait(60s), 130);
    EXPECT_EQ(ContentsOf(Path("received.bin")), ContentsOf(image));
    const std::string output = terminal.Finish();
    ExpectFitted(output, kColumns);
    const std::vector<std::string> screen = Screen(output, kColumns);
    const std::string row = LineBeginning(screen, "COM");
    EXPECT_NE(row.find("succeeded"), std::string::npos) << output;
    EXPECT_EQ(output.find("\"outcome\""), std::string::npos) << output;

    std::string line = child->Out();
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find('\033'), std::string::npos) << line;
    line.erase(line.find_last_not_of('\n') + 1);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one board, one line: " << line;
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    EXPECT_EQ(object["outcome"].toString(), "succeeded") << line;
}

// With --json an image that cannot be used is told on standard error, as the rest is: standard
// output carries the boards' objects alone.
TEST_F(ConsoleStationTest, WithJsonAFileRefusedLeavesStandardOutputToTheBoards) {
    auto child = Start({"--station", "--port", "COM7", "--json", Path("missing.bin")});
    EXPECT_EQ(child->Wait(60s), 2) << child->Out() << child->Err();
    EXPECT_EQ(child->Out(), "");
    EXPECT_NE(child->Err().find("打开文件失败"), std::string::npos) << child->Err();
    EXPECT_NE(child->Err().find("missing.bin"), std::string::npos) << child->Err();
}

// What the demo device received that cannot be saved is a diagnostic under the program's name,
// as for a console run.
TEST_F(ConsoleStationTest, AReceivedImageNotSavedIsADiagnostic) {
    const std::string image = File("fw.bin", 2 * 1024 + 5);
    const std::string unwritable = Path("no-such-folder") + "/received.bin";
    auto child = Start({"--station", "--demo-unpaced", "--save-received", unwritable, image});
    ASSERT_TRUE(child->WaitForOutput("succeeded", 120s)) << child->Out() << child->Err();
    child->Signal(SIGINT);
    EXPECT_EQ(child->Wait(60s), 130) << child->Err();
    EXPECT_NE(child->Err().find("qintara-upgrade: could not write " + unwritable),
              std::string::npos)
        << child->Err();
}

}  // namespace
}  // namespace app_test
