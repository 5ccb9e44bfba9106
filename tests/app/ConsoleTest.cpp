// The program run from the console as a user runs it: exit codes, the messages on standard
// output and the explanations on standard error, the demo device, and Ctrl-C.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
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

// Files for the runs, in a folder of this test's own; the program sees no serial port of the
// machine and no link folder but an empty one.
class ConsoleTest : public CConsoleFixture {
  protected:
    static std::string Contents(const std::string& path) { return ContentsOf(path); }
};

#define SKIP_WITHOUT_UMOCKDEV()                                                        \
    if (UmockdevRun().empty()) {                                                       \
        GTEST_SKIP() << "umockdev-run is not installed (scripts/install-deps has it)"; \
    }

struct Outcome {
    const char* name;
    std::vector<std::string> arguments;  // "@big" etc. stand for the files made below
    int exitCode;
    const char* out;  // expected on standard output ("" for nothing in particular)
    const char* err;  // expected on standard error
};

TEST_F(ConsoleTest, EachOutcomeHasItsExitCodeAndItsMessage) {
    const std::string image = File("fw.bin", 3000);
    const std::string empty = File("empty.bin", 0);
    const std::string tooLarge = File("large.bin", 524289);
    const std::string largest = File("largest.bin", 524288);
    fs::create_directories(dir_ / "folder.bin");
    const std::string folder = Path("folder.bin");
    const std::string missing = Path("missing.bin");

    const Outcome outcomes[] = {
        {"upgraded", {"--demo-unpaced", image}, 0, "升级成功!", "identical to"},
        {"empty image",
         {"--demo-unpaced", empty},
         0,
         "升级成功!",
         "0 of 0 block(s) of a 0-byte image"},
        {"missing file", {"--demo-unpaced", missing}, 2, "打开文件失败", "not a readable"},
        {"a folder", {"--demo-unpaced", folder}, 2, "打开文件失败", "not a readable"},
        {"too large", {"--demo-unpaced", tooLarge}, 2, "文件太大!", "larger than 524288"},
        // The largest file is taken: the run gets as far as the port.
        {"largest, no such port", {"--port", "COM77", largest}, 3, "打开串口失败!", "why:"},
        {"not a port name", {"--port", "printer", image}, 3, "打开串口失败!", "no such port"},
        {"no such device", {"--port", Path("no-tty"), image}, 3, "打开串口失败!", "why:"},
        {"no block acknowledged",
         {"--demo-fault", "no-ack", "--demo-unpaced", image},
         5,
         "升级失败!",
         "not acknowledged after 6 sends"},
        {"last block unanswered",
         {"--demo-unpaced", "--demo-fault", "no-last-ack", image},
         0,
         "升级成功!",
         "did not confirm the last block"},
    };
    for (const Outcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.name);
        auto child = Start(outcome.arguments);
        EXPECT_EQ(child->Wait(), outcome.exitCode);
        EXPECT_NE(child->Out().find(outcome.out), std::string::npos) << child->Out();
        EXPECT_NE(child->Err().find(outcome.err), std::string::npos) << child->Err();
        if (outcome.exitCode != 0) {
            EXPECT_EQ(child->Out().find("升级成功!"), std::string::npos);
        }
    }
}

TEST_F(ConsoleTest, ASuccessWithItsLastBlockConfirmedCarriesNoNote) {
    const std::string image = File("fw.bin", 2048);
    auto child = Start({"--demo-unpaced", image});
    EXPECT_EQ(child->Wait(), 0);
    EXPECT_EQ(child->Err().find("note:"), std::string::npos) << child->Err();
}

TEST_F(ConsoleTest, TheDeviceReceivesTheFileByteForByte) {
    const std::string image = File("fw.bin", 5 * 1024 + 17);
    const std::string received = Path("received.bin");
    auto child = Start({"--demo-unpaced", "--save-received", received, image});
    ASSERT_EQ(child->Wait(), 0) << child->Err();
    // A line per tenth of the way on a pipe, the last at 100%.
    EXPECT_NE(child->Out().find("开始升级 (sending 5137 bytes in 6 blocks)"), std::string::npos)
        << child->Out();
    EXPECT_NE(child->Out().find("progress: 100% (5137/5137 bytes"), std::string::npos)
        << child->Out();
    std::ifstream a(image, std::ios::binary);
    std::ifstream b(received, std::ios::binary);
    const std::string sent((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
    const std::string got((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

TEST_F(ConsoleTest, ASilentDeviceIsReportedAfterThePolls) {
    const std::string image = File("fw.bin", 1000);
    auto child = Start({"--demo-unpaced", "--demo-fault", "silent", image});
    EXPECT_EQ(child->Wait(180s), 4);
    EXPECT_NE(child->Out().find("等待响应"), std::string::npos);
    EXPECT_NE(child->Out().find("下位机无响应!"), std::string::npos) << child->Out();
    EXPECT_EQ(child->Out().find("开始升级"), std::string::npos);
    EXPECT_NE(child->Err().find("no answer at all"), std::string::npos) << child->Err();
}

TEST_F(ConsoleTest, BadCommandLinesSayWhyInTwoLines) {
    const std::string image = File("fw.bin", 10);
    const struct {
        std::vector<std::string> arguments;
        const char* why;
    } cases[] = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--port", "COM3"}, "no firmware file given"},
        {{"--port"}, "--port needs a port"},
        {{"--demo", "--baud", "fast", image}, "--baud needs a rate"},
        {{"--demo", "--baud", "0", image}, "--baud needs a rate"},
        {{"--demo", image, image}, "only one firmware file"},
        {{"--demo-fault", "sometimes", image}, "--demo-fault needs one of"},
        {{"--demo", "--save-received"}, "--save-received needs a file name"},
        {{"--port", "COM1", "-p", "COM1", image}, "--port COM1 given twice"},
        {{"-q", "--verbose", "--demo", image}, "--quiet and --verbose cannot be given together"},
        {{"--demo=on", image}, "--demo takes no value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto child = Start(c.arguments);
        EXPECT_EQ(child->Wait(), 1);
        // The reason under the program's name, then where to read more: not the whole help.
        EXPECT_EQ(child->Err().rfind(std::string("qintara-upgrade: ") + c.why, 0), 0u)
            << child->Err();
        const std::string last = "\nTry 'qintara-upgrade --help'.\n";
        ASSERT_GE(child->Err().size(), last.size());
        EXPECT_EQ(child->Err().substr(child->Err().size() - last.size()), last) << child->Err();
        EXPECT_EQ(std::count(child->Err().begin(), child->Err().end(), '\n'), 2) << child->Err();
        EXPECT_TRUE(child->Out().empty()) << child->Out();
    }
}

// Without a display the dialog cannot open: the program says what to use instead rather than
// letting Qt abort, and starts no demo device.
TEST_F(ConsoleTest, NoDisplayForTheDialogIsABadCommandLine) {
    const std::string image = File("fw.bin", 10);
    const std::vector<std::string> noDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        const char* why;
    } cases[] = {
        {"no arguments", {}, noDisplay, "no display to show the dialog on"},
        {"the demo device alone", {"--demo"}, noDisplay, "no display to show the dialog on"},
        {"empty display variables",
         {},
         {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM"},
         "no display to show the dialog on"},
        {"a platform that needs a display",
         {},
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=wayland;xcb"},
         "no display to show the dialog on"},
        {"the dialog pressing Start",
         {"--gui", "--demo", image},
         noDisplay,
         "--gui needs a display"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = Start(c.arguments, c.environment);
        EXPECT_EQ(child->Wait(60s), 1) << child->Err();
        EXPECT_NE(child->Err().find(c.why), std::string::npos) << child->Err();
        if (c.arguments.empty() || c.arguments.front() != "--gui") {
            EXPECT_NE(child->Err().find("--port PORT FILE"), std::string::npos) << child->Err();
            EXPECT_NE(child->Err().find("--demo FILE"), std::string::npos) << child->Err();
        }
        EXPECT_EQ(child->Err().find("demo device on"), std::string::npos) << child->Err();
        EXPECT_TRUE(child->Out().empty()) << child->Out();
    }
    // The console needs no display.
    auto child = Start({"--demo-unpaced", image}, noDisplay);
    EXPECT_EQ(child->Wait(), 0) << child->Err();
    EXPECT_NE(child->Out().find("升级成功!"), std::string::npos) << child->Out();
}

TEST_F(ConsoleTest, HelpVersionAndThePortList) {
    {
        auto child = Start({"--help"});
        EXPECT_EQ(child->Wait(), 0);
        for (const char* text :
             {"usage: qintara-upgrade", "--port PORT", "--demo-fault KIND", "no-last-ack",
              "'\\\\.\\COMn'", "-q, --quiet", "-v, --verbose", "130 stopped with Ctrl-C"}) {
            EXPECT_NE(child->Out().find(text), std::string::npos) << text;
        }
    }
    for (const char* version : {"--version", "-version", "-V"}) {
        auto child = Start({version});
        EXPECT_EQ(child->Wait(), 0);
        EXPECT_EQ(child->Out(), "qintara-upgrade 1.5.0.1\nQintara升级\n");
    }
    {
        auto child = Start({"--list-ports"});
        EXPECT_EQ(child->Wait(), 0);
        EXPECT_EQ(child->Out(), "");  // the machine's ports are hidden from this test
    }
    {
        // The demo device is listed like any port.
        auto child = Start({"--demo", "--list-ports"});
        EXPECT_EQ(child->Wait(), 0);
        EXPECT_EQ(child->Out().rfind("COM1 ", 0), 0u) << child->Out();
        EXPECT_NE(child->Out().find("virtual:"), std::string::npos) << child->Out();
        EXPECT_NE(child->Err().find("demo device on COM1"), std::string::npos) << child->Err();
    }
}

constexpr char kFtdi[] = "ftdi-adapter.umockdev";
constexpr char kAcm[] = "acm-board.umockdev";
constexpr char kFtdiById[] = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";

// The list names each adapter by what stays when the COM number moves: its USB ids, maker,
// product, serial number and by-id link, after the "COMn  device" that scripts read.
TEST_F(ConsoleTest, ThePortListShowsEachAdaptersIdentity) {
    SKIP_WITHOUT_UMOCKDEV();
    {
        auto child = StartOnDevices({kFtdi, kAcm}, {"--list-ports"});
        ASSERT_EQ(child->Wait(), 0) << child->Err();
        EXPECT_EQ(child->Out(),
                  std::string("COM101   /dev/ttyUSB0  0403:6001  FTDI FT232R USB UART  serial "
                              "A50285BI  ") +
                      kFtdiById +
                      "\n"
                      "COM201   /dev/ttyACM0  2341:0043  Arduino (www.arduino.cc) 0043  serial "
                      "7553530313035171B0B1  "
                      "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_7553530313035171B0B1-"
                      "if00\n");
    }
    {
        auto child = StartOnDevices({kFtdi, kAcm}, {"--list-ports", "--json", "--demo"});
        ASSERT_EQ(child->Wait(), 0) << child->Err();
        QJsonParseError error{};
        const QJsonDocument document =
            QJsonDocument::fromJson(QByteArray::fromStdString(child->Out()), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << child->Out();
        ASSERT_TRUE(document.isArray());
        const QJsonArray ports = document.array();
        ASSERT_EQ(ports.size(), 3) << child->Out();
        const QJsonObject demo = ports[0].toObject();
        EXPECT_EQ(demo["port"].toString(), "COM1");
        EXPECT_TRUE(demo["virtual"].toBool());
        EXPECT_TRUE(demo["vid"].isNull());
        const QJsonObject ftdi = ports[1].toObject();
        EXPECT_EQ(ftdi["port"].toString(), "COM101");
        EXPECT_EQ(ftdi["device"].toString(), "/dev/ttyUSB0");
        EXPECT_EQ(ftdi["by_id"].toString(), kFtdiById);
        EXPECT_EQ(ftdi["vid"].toString(), "0403");
        EXPECT_EQ(ftdi["pid"].toString(), "6001");
        EXPECT_EQ(ftdi["manufacturer"].toString(), "FTDI");
        EXPECT_EQ(ftdi["product"].toString(), "FT232R USB UART");
        EXPECT_EQ(ftdi["serial"].toString(), "A50285BI");
        EXPECT_TRUE(ftdi["holders"].toArray().isEmpty());
        EXPECT_FALSE(ftdi["virtual"].toBool(true));
        const QJsonObject acm = ports[2].toObject();
        EXPECT_EQ(acm["port"].toString(), "COM201");
        EXPECT_EQ(acm["manufacturer"].toString(), "Arduino (www.arduino.cc)");
        EXPECT_EQ(acm["serial"].toString(), "7553530313035171B0B1");
    }
    {
        // Nothing of the machine's shows without a mocked tree either.
        auto child = Start({"--list-ports", "--json"});
        ASSERT_EQ(child->Wait(), 0) << child->Err();
        EXPECT_EQ(child->Out(), "[]\n");
    }
    {
        // A run's --json object names the adapter it used as the list does (the mocked node
        // cannot be opened, so the run ends there).
        auto child =
            StartOnDevices({kFtdi}, {"--json", "--port", "usb:A50285BI", File("fw.bin", 10)});
        EXPECT_EQ(child->Wait(), 3) << child->Err();
        QJsonParseError error{};
        const QJsonDocument document =
            QJsonDocument::fromJson(QByteArray::fromStdString(child->Out()), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << child->Out();
        const QJsonObject port = document.object()["port"].toObject();
        EXPECT_EQ(port["name"].toString(), "COM101");
        const QJsonObject identity = port["identity"].toObject();
        EXPECT_EQ(identity["serial"].toString(), "A50285BI");
        EXPECT_EQ(identity["by_id"].toString(), kFtdiById);
        EXPECT_EQ(identity["vid"].toString(), "0403");
    }
}

// Without --port: the demo device when asked for, else QINTARA_PORT, else the one USB adapter
// plugged in; auto asks for that adapter, usb:SERIAL for one by its serial number. The adapters'
// nodes are no serial lines, so a run that picked one ends in "打开串口失败!" (exit 3) and its
// explanation names the port it tried.
TEST_F(ConsoleTest, ThePortIsChosenWhenNotGiven) {
    SKIP_WITHOUT_UMOCKDEV();
    const std::string image = File("fw.bin", 10);
    const struct {
        const char* name;
        std::vector<std::string> devices;  // empty: no mocked tree
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        int exitCode;
        std::vector<std::string> err;  // each on standard error
    } cases[] = {
        {"no adapter",
         {},
         {image},
         {},
         1,
         {"no port given, and no USB serial adapter is plugged in", "--port COMn", "--demo"}},
        {"the only adapter",
         {kFtdi},
         {image},
         {},
         3,
         {"port: COM101 (/dev/ttyUSB0, FTDI FT232R USB UART, USB 0403:6001, serial A50285BI), "
          "the only USB serial adapter plugged in",
          "why: \\\\.\\COM101 (/dev/ttyUSB0) is not a serial device"}},
        {"two adapters",
         {kFtdi, kAcm},
         {image},
         {},
         1,
         {"no port given, and 2 USB serial adapters are plugged in", "\n  COM101   /dev/ttyUSB0",
          "\n  COM201   /dev/ttyACM0"}},
        {"auto with two adapters",
         {kFtdi, kAcm},
         {"--port", "auto", image},
         {},
         1,
         {"--port auto: 2 USB serial adapters are plugged in"}},
        {"auto with one",
         {kAcm},
         {"-p", "auto", image},
         {},
         3,
         {"port: COM201 (/dev/ttyACM0", "why: \\\\.\\COM201 (/dev/ttyACM0)"}},
        {"by serial number",
         {kFtdi, kAcm},
         {"--port=usb:7553530313035171B0B1", image},
         {},
         3,
         {"port: usb:7553530313035171B0B1 is COM201", "why: \\\\.\\COM201 (/dev/ttyACM0)"}},
        {"a serial number no adapter has",
         {kFtdi},
         {"--port", "usb:NOPE", image},
         {},
         3,
         {"port: no USB serial adapter with serial number NOPE is plugged in",
          "\n  COM101   /dev/ttyUSB0", "why: usb:NOPE: no such port"}},
        {"by the by-id link",
         {kFtdi, kAcm},
         {"--port", kFtdiById, image},
         {},
         3,
         {std::string("why: ") + kFtdiById + " (/dev/ttyUSB0) is not a serial device"}},
        {"from the environment",
         {kFtdi, kAcm},
         {image},
         {"QINTARA_PORT=usb:A50285BI"},
         3,
         {"port: QINTARA_PORT=usb:A50285BI is COM101", "why: \\\\.\\COM101 (/dev/ttyUSB0)"}},
        {"a COM name from the environment",
         {},
         {image},
         {"QINTARA_PORT=COM7"},
         3,
         {"why: \\\\.\\COM7: no such port"}},
        {"--port wins over the environment",
         {kFtdi, kAcm},
         {"--port", "usb:A50285BI", image},
         {"QINTARA_PORT=COM7"},
         3,
         {"is COM101", "why: \\\\.\\COM101 (/dev/ttyUSB0)"}},
        {"an empty QINTARA_PORT is none",
         {kFtdi},
         {image},
         {"QINTARA_PORT="},
         3,
         {"the only USB serial adapter plugged in"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = c.devices.empty() ? Start(c.arguments, c.environment)
                                       : StartOnDevices(c.devices, c.arguments, c.environment);
        EXPECT_EQ(child->Wait(), c.exitCode) << child->Err();
        for (const std::string& text : c.err) {
            EXPECT_NE(child->Err().find(text), std::string::npos) << text << "\n" << child->Err();
        }
        EXPECT_EQ(child->Err().find("usage:"), std::string::npos) << child->Err();
        if (c.exitCode == 1) {
            EXPECT_EQ(child->Out(), "");
        } else {
            EXPECT_NE(child->Out().find("打开串口失败!"), std::string::npos) << child->Out();
        }
    }
    // The demo device needs no port, whatever the environment says. (Not on the mocked tree:
    // its preload library aborts the sound library's look at /dev/snd for the success beep.)
    auto child = Start({"--demo-unpaced", image}, {"QINTARA_PORT=COM7"});
    EXPECT_EQ(child->Wait(), 0) << child->Err();
    EXPECT_NE(child->Out().find("升级成功!"), std::string::npos) << child->Out();
}

// Ctrl-C ends a run at once, in the transfer or while it waits for the device.
TEST_F(ConsoleTest, CtrlCStopsTheRunPromptly) {
    const std::string image = File("fw.bin", 200 * 1024);  // 200 blocks: 10 s at the least
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        const char* marker;
    } cases[] = {
        {"mid-transfer", {"--demo-unpaced", image}, "progress: 10%"},
        {"waiting", {"--demo-unpaced", "--demo-fault", "silent", image}, "等待响应"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = Start(c.arguments);
        ASSERT_TRUE(child->WaitForOutput(c.marker, 120s)) << child->Out() << child->Err();
        const auto asked = std::chrono::steady_clock::now();
        child->Signal(SIGINT);
        EXPECT_EQ(child->Wait(60s), 130);
        // Well within a reply time-out, and far from the rest of the run.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
        EXPECT_NE(child->Err().find("stopped: the upgrade was ended"), std::string::npos)
            << child->Err();
        EXPECT_EQ(child->Out().find("升级成功!"), std::string::npos) << child->Out();
        EXPECT_EQ(child->Out().find("下位机无响应!"), std::string::npos) << child->Out();
        EXPECT_EQ(child->Out().find("升级失败!"), std::string::npos) << child->Out();
        EXPECT_EQ(child->Err().find("identical to"), std::string::npos) << child->Err();
    }
}

// A device on a pty that drops off the line (its master closed, as when an adapter is pulled):
// a run that could not deliver the last block is a failure, whatever else the device did.
TEST_F(ConsoleTest, ADeviceThatDropsOffBeforeTheLastBlockIsAFailure) {
    const struct {
        const char* name;
        std::size_t size;
        int hangUpAfter;  // 0: right after the header
        bool restarts;    // takes the last block, then says nothing
        int exitCode;
        const char* out;
        const char* err;
    } cases[] = {
        {"after the last but one", 3 * 1024, 2, false, 5, "升级失败!", "dropped off the line"},
        {"one block, after the header", 100, 0, false, 5, "升级失败!", "dropped off the line"},
        {"the last block taken, then silence", 3 * 1024, -1, true, 0, "升级成功!",
         "did not confirm the last block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = File("fw.bin", c.size);
        devsim::Options options;
        options.hangUpAfterBlock = c.hangUpAfter;
        options.restartAfterLastBlock = c.restarts;
        devsim::DeviceSimulator simulator(options);
        auto link = std::make_unique<devsim::PtyLink>();
        const std::string tty = link->SlavePath();
        devsim::DeviceRunner runner(simulator, std::move(link));
        auto child = Start({"--port", tty, image});
        EXPECT_EQ(child->Wait(120s), c.exitCode) << child->Out() << child->Err();
        EXPECT_NE(child->Out().find(c.out), std::string::npos) << child->Out();
        EXPECT_NE(child->Err().find(c.err), std::string::npos) << child->Err();
        const std::size_t blocks = (c.size + 1023) / 1024;
        if (c.exitCode != 0) {
            EXPECT_EQ(child->Out().find("升级成功!"), std::string::npos) << child->Out();
            EXPECT_LT(simulator.BlocksStored(), blocks);
        } else {
            EXPECT_EQ(simulator.BlocksStored(), blocks);
        }
    }
}

// Files that are no regular file are refused at once: a FIFO without a writer must not hold the
// run before any message, where one Ctrl-C would not end it.
TEST_F(ConsoleTest, AnImageThatIsNoRegularFileIsRefusedAtOnce) {
    const std::string fifo = Path("fifo.bin");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir_ / "folder.bin");
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"a FIFO", fifo},
        {"a folder", Path("folder.bin")},
        {"a device", "/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = Start({"--demo-unpaced", c.path});
        EXPECT_EQ(child->Wait(60s), 2);
        EXPECT_NE(child->Out().find("打开文件失败"), std::string::npos) << child->Out();
        EXPECT_NE(child->Err().find("not a readable regular file"), std::string::npos)
            << child->Err();
    }
}

// A reader that goes away (as `| head -1` does) takes the status lines with it, never the run.
TEST_F(ConsoleTest, AnOutputReaderThatGoesAwayDoesNotEndTheRun) {
    const std::string image = File("fw.bin", 6 * 1024 + 5);  // paced: the run outlasts the reader
    const struct {
        const char* name;
        bool readFirstLine;  // else the reader is gone before the program starts
    } cases[] = {{"gone from the start", false}, {"gone after the first line", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string received = Path("received.bin");
        fs::remove(received);
        int pipeEnds[2];
        ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
        if (!c.readFirstLine) {
            ::close(pipeEnds[0]);
        }
        ChildStreams streams;
        streams.output = pipeEnds[1];
        auto child = Start({"--demo", "--save-received", received, image}, {}, streams);
        ::close(pipeEnds[1]);
        if (c.readFirstLine) {
            std::string seen;
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (seen.find('\n') == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                pollfd ready = {pipeEnds[0], POLLIN, 0};
                if (::poll(&ready, 1, 1000) == 1) {
                    char buffer[256];
                    const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
                    if (got <= 0) {
                        break;
                    }
                    seen.append(buffer, static_cast<std::size_t>(got));
                }
            }
            EXPECT_NE(seen.find("等待响应"), std::string::npos) << seen;
            ::close(pipeEnds[0]);
        }
        EXPECT_EQ(child->Wait(), 0) << child->Err();
        EXPECT_FALSE(child->Signalled());
        EXPECT_NE(child->Err().find("identical to"), std::string::npos) << child->Err();
        EXPECT_TRUE(Contents(received) == Contents(image));
    }
}

// The simulated device on a pty of this process, for runs of the program against a real tty:
// every byte that reaches the device is kept, and the device can be held after its first answer
// so that the program waits for it with the port open.
class PtyDevice {
  public:
    explicit PtyDevice(devsim::Options options = {}, bool holdAfterFirstAnswer = false)
        : simulator_(options), hold_(holdAfterFirstAnswer) {
        auto link = std::make_unique<RecordingLink>(std::make_unique<devsim::PtyLink>());
        path_ = link->pty->SlavePath();
        recording_ = link.get();
        runner_ = std::make_unique<devsim::DeviceRunner>(
            simulator_, std::move(link), [this](const devsim::Output&) { HoldOnce(); });
    }
    ~PtyDevice() {
        Release();
        runner_.reset();
    }

    const std::string& Path() const { return path_; }
    devsim::DeviceSimulator& Simulator() { return simulator_; }

    // Every byte that came from the line, in order.
    devsim::Bytes Received() {
        std::lock_guard lock(recording_->mutex);
        return recording_->received;
    }
    // The bytes of the well-formed frames, in order: equal to Received() when nothing else came.
    devsim::Bytes FrameBytes() const {
        devsim::Bytes all;
        for (const devsim::Bytes& frame : simulator_.Frames()) {
            all.insert(all.end(), frame.begin(), frame.end());
        }
        return all;
    }

    bool WaitUntilHeld(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return held_; });
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

  private:
    struct RecordingLink final : devsim::DeviceLink {
        explicit RecordingLink(std::unique_ptr<devsim::PtyLink> link) : pty(std::move(link)) {}
        long Read(std::uint8_t* buffer, std::size_t size) override {
            const long got = pty->Read(buffer, size);
            if (got > 0) {
                std::lock_guard lock(mutex);
                received.insert(received.end(), buffer, buffer + got);
            }
            return got;
        }
        bool Write(const std::uint8_t* data, std::size_t size) override {
            return pty->Write(data, size);
        }
        void Interrupt() override { pty->Interrupt(); }
        void HangUp() override { pty->HangUp(); }

        std::unique_ptr<devsim::PtyLink> pty;
        std::mutex mutex;
        devsim::Bytes received;
    };

    // On the serving thread, after the first bytes were answered.
    void HoldOnce() {
        std::unique_lock lock(mutex_);
        if (!hold_ || held_) {
            return;
        }
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }

    devsim::DeviceSimulator simulator_;
    const bool hold_;
    std::string path_;
    RecordingLink* recording_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::unique_ptr<devsim::DeviceRunner> runner_;
};

std::string DescriptorTarget(pid_t pid, int fd) {
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// With a standard stream closed, the port must not take its place: what is written there would
// go to the device between the frames.
TEST_F(ConsoleTest, AClosedStandardStreamNeverBecomesThePort) {
    const std::string image = File("fw.bin", 3 * 1024 + 100);
    for (const int closed : {STDOUT_FILENO, STDIN_FILENO, STDERR_FILENO}) {
        SCOPED_TRACE("closed: fd " + std::to_string(closed));
        PtyDevice device({}, true);
        ChildStreams streams;
        streams.closed = {closed};
        auto child = Start({"--port", device.Path(), image}, {}, streams);
        // Held by the device, the program waits with its port open.
        ASSERT_TRUE(device.WaitUntilHeld(60s));
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
            EXPECT_NE(DescriptorTarget(child->Pid(), fd), device.Path()) << "fd " << fd;
        }
        EXPECT_EQ(DescriptorTarget(child->Pid(), closed), "/dev/null");
        device.Release();
        EXPECT_EQ(child->Wait(), 0) << child->Out() << child->Err();
        EXPECT_TRUE(device.Simulator().ImageComplete());
        const devsim::Bytes got = device.Simulator().Image();
        EXPECT_TRUE(std::string(got.begin(), got.end()) == Contents(image));
        // Nothing but frames reached the device.
        EXPECT_EQ(device.Simulator().BadFrames(), 0u);
        EXPECT_TRUE(device.Received() == device.FrameBytes())
            << device.Received().size() << " bytes received, " << device.FrameBytes().size()
            << " in frames";
    }
}

// SIGINT, SIGTERM and SIGHUP act as Stop, each with its conventional status; the port is left
// free for the next run; and a stop before any block went out says that nothing was sent.
TEST_F(ConsoleTest, SignalsStopTheRunWithTheirOwnStatus) {
    const std::string image = File("fw.bin", 40 * 1024);
    const std::string next = File("next.bin", 1500);
    const struct {
        const char* name;
        int signal;
        int status;
    } signals[] = {{"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}, {"SIGHUP", SIGHUP, 129}};
    for (const auto& s : signals) {
        for (const bool waiting : {false, true}) {
            SCOPED_TRACE(std::string(s.name) +
                         (waiting ? ", waiting for the device" : ", mid-transfer"));
            devsim::Options options;
            options.paceBaud = 115200;  // about 0.1 s a block
            PtyDevice device(options, waiting);
            auto child = Start({"--port", device.Path(), image});
            if (waiting) {
                ASSERT_TRUE(device.WaitUntilHeld(60s));
            } else {
                // Start, query, header and two blocks.
                ASSERT_TRUE(device.Simulator().WaitForFrames(5, 60s));
            }
            child->Signal(s.signal);
            EXPECT_EQ(child->Wait(60s), s.status) << child->Err();
            EXPECT_FALSE(child->Signalled());
            EXPECT_NE(child->Err().find("stopped: the upgrade was ended"), std::string::npos)
                << child->Err();
            if (waiting) {
                EXPECT_NE(child->Err().find("nothing was sent"), std::string::npos) << child->Err();
                EXPECT_EQ(child->Err().find("incomplete image"), std::string::npos) << child->Err();
            } else {
                EXPECT_NE(child->Err().find("incomplete image"), std::string::npos) << child->Err();
            }
            for (const char* outcome : {"升级成功!", "下位机无响应!", "升级失败!"}) {
                EXPECT_EQ(child->Out().find(outcome), std::string::npos) << child->Out();
            }
            // The port was let go: the next run has it and the device takes the next image.
            device.Release();
            auto again = Start({"--port", device.Path(), next});
            EXPECT_EQ(again->Wait(), 0) << again->Out() << again->Err();
            const devsim::Bytes got = device.Simulator().Image();
            EXPECT_TRUE(std::string(got.begin(), got.end()) == Contents(next));
        }
    }
}

}  // namespace
}  // namespace app_test
