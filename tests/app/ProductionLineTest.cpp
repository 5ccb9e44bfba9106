// Several devices in one run, as a production line flashes them: simulated devices on ptys with
// faults of their own, the receipt of each, the exit code of the worst, the terminal's line per
// device, Ctrl-C stopping them all, and the port lists that cannot be run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/ChildProcess.h"
#include "tests/app/ConsoleFixture.h"
#include "tests/app/PtyDevice.h"
#include "tests/app/TerminalCapture.h"
#include "tools/devsim/DeviceLink.h"
#include "tools/devsim/DeviceSimulator.h"

namespace app_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each run in folders of this test's own: its ports folder, home, runtime folder and receipts.
class ProductionLineTest : public CConsoleFixture {
  protected:
    static std::string Contents(const std::string& path) { return ContentsOf(path); }

    // On a mocked device tree. The mock's preload library opens and closes files below the
    // thread sanitizer's sight, so a descriptor number it frees and another thread's open takes
    // again looks like a race between the runs. The runs side by side are checked on ptys,
    // without the mock.
    std::unique_ptr<ChildProcess> StartOnDevices(const std::vector<std::string>& devices,
                                                 const std::vector<std::string>& arguments) {
        return CConsoleFixture::StartOnDevices(devices, arguments, {"TSAN_OPTIONS=report_bugs=0"});
    }

    // The receipts in `folder`, by the port each names as given.
    std::map<std::string, QJsonObject> Receipts(const std::string& folder) {
        std::map<std::string, QJsonObject> receipts;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string text = Contents(entry.path().string());
            EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
            const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
            EXPECT_TRUE(document.isObject()) << entry.path() << ":\n" << text;
            const QJsonObject receipt = document.object();
            const std::string given = receipt["port"].toObject()["given"].toString().toStdString();
            EXPECT_EQ(receipts.count(given), 0u) << "two receipts for " << given;
            receipts[given] = receipt;
        }
        return receipts;
    }
};

QJsonArray ParseArray(const std::string& text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    EXPECT_TRUE(document.isArray()) << text;
    return document.array();
}

std::string Sha256(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// The version --version prints: the last word of its first line.
std::string ProgramVersion() {
    ChildProcess child(QINTARA_UPGRADE_EXE, {"--version"});
    child.Wait();
    const std::string out = child.Out();
    const std::string first = out.substr(0, out.find('\n'));
    return first.substr(first.find_last_of(' ') + 1);
}

// Eight devices in one run: two that never answer, one that never takes its third block, one
// that drops off the line after its fourth, and four that work. Each gets a receipt that tells
// its own end; the run ends with the code of the worst (a failed transfer, 5, over no answer,
// 4); the four working devices hold the image byte for byte.
TEST_F(ProductionLineTest, EightDevicesWithMixedFaultsInOneRun) {
    constexpr int kBlocks = 10;
    const std::string image = File("fw.bin", kBlocks * 1024 - 100);
    const std::string bytes = Contents(image);
    struct Expected {
        const char* kind;
        devsim::Options options;
        const char* outcome;
        int exitCode;
        int blocks;
        int acknowledged;
        std::map<int, int> resends;  // per block
        const char* why;             // "" for none
    };
    devsim::Options silent;
    silent.silent = true;
    devsim::Options failing;
    failing.dropBlock = 3;
    failing.dropSends = 6;
    devsim::Options hangsUp;
    hangsUp.hangUpAfterBlock = 4;
    const devsim::Options fine;
    const std::vector<Expected> expected = {
        {"fine", fine, "succeeded", 0, kBlocks, kBlocks, {}, ""},
        {"silent", silent, "no-response", 4, 0, 0, {}, "why: no answer at all"},
        {"fine", fine, "succeeded", 0, kBlocks, kBlocks, {}, ""},
        {"failing block 3",
         failing,
         "transfer-failed",
         5,
         kBlocks,
         2,
         {{3, 5}},
         "why: block 3 was not acknowledged after 6 sends (2 block(s) were)"},
        {"fine", fine, "succeeded", 0, kBlocks, kBlocks, {}, ""},
        {"hung up after block 4",
         hangsUp,
         "transfer-failed",
         5,
         kBlocks,
         4,
         {},
         "why: block 5 did not reach the device: it dropped off the line"},
        {"silent", silent, "no-response", 4, 0, 0, {}, "why: no answer at all"},
        {"fine", fine, "succeeded", 0, kBlocks, kBlocks, {}, ""},
    };
    std::vector<std::unique_ptr<PtyDevice>> devices;
    std::vector<std::string> arguments = {"--json", "--receipts", Path("receipts")};
    for (const Expected& e : expected) {
        devices.push_back(std::make_unique<PtyDevice>(e.options));
        arguments.insert(arguments.end(), {"--port", devices.back()->Path()});
    }
    arguments.push_back(image);
    auto child = Start(arguments);
    // The silent ones are polled 30 times, some 15 s; the others go on meanwhile.
    ASSERT_EQ(child->Wait(180s), 5) << child->Err();

    const QJsonArray array = ParseArray(child->Out());
    ASSERT_EQ(array.size(), static_cast<qsizetype>(expected.size())) << child->Out();
    const std::map<std::string, QJsonObject> receipts = Receipts(Path("receipts"));
    ASSERT_EQ(receipts.size(), expected.size());
    const std::string version = ProgramVersion();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        const std::string path = devices[i]->Path();
        SCOPED_TRACE(std::string(e.kind) + " on " + path);
        // The array keeps the order of the command line, and holds what the receipts hold.
        const QJsonObject object = array[static_cast<qsizetype>(i)].toObject();
        ASSERT_EQ(receipts.count(path), 1u);
        const QJsonObject& receipt = receipts.at(path);
        EXPECT_EQ(object, receipt);

        EXPECT_EQ(receipt["outcome"].toString().toStdString(), e.outcome);
        EXPECT_EQ(receipt["exitCode"].toInt(-1), e.exitCode);
        EXPECT_EQ(receipt["blocks"].toInt(-1), e.blocks);
        EXPECT_EQ(receipt["acknowledged"].toInt(-1), e.acknowledged);
        const QJsonObject perBlock = receipt["resendsPerBlock"].toObject();
        int total = 0;
        for (auto it = perBlock.begin(); it != perBlock.end(); ++it) {
            total += it.value().toInt();
        }
        EXPECT_EQ(receipt["resends"].toInt(-1), total);
        if (std::string(e.kind) != "hung up after block 4") {
            // A line that is gone fails each send of the next block at once; how many sends
            // go out before the run gives up is its own affair.
            std::map<int, int> resends;
            for (auto it = perBlock.begin(); it != perBlock.end(); ++it) {
                resends[it.key().toInt()] = it.value().toInt();
            }
            EXPECT_EQ(resends, e.resends);
        }
        if (*e.why == '\0') {
            EXPECT_TRUE(receipt["why"].isNull()) << receipt["why"].toString().toStdString();
        } else {
            // The field names it: the value has no "why: " before it.
            EXPECT_EQ(receipt["why"].toString().toStdString().rfind(e.why + 5, 0), 0u)
                << receipt["why"].toString().toStdString();
        }

        // Who, when, where, with what.
        const QJsonObject port = receipt["port"].toObject();
        EXPECT_EQ(port["given"].toString().toStdString(), path);
        names.push_back(port["name"].toString().toStdString());
        EXPECT_EQ(names.back().rfind("COM", 0), 0u) << names.back();
        EXPECT_EQ(port["identity"].toObject()["device"].toString().toStdString(), path);
        EXPECT_TRUE(port["identity"].toObject()["serial"].isNull());  // a pty has none
        const QJsonObject file = receipt["file"].toObject();
        EXPECT_EQ(file["path"].toString().toStdString(), image);
        EXPECT_EQ(file["name"].toString(), "fw.bin");
        EXPECT_EQ(file["size"].toInteger(), static_cast<qint64>(bytes.size()));
        EXPECT_EQ(file["sha256"].toString().toStdString(), Sha256(bytes));
        EXPECT_EQ(receipt["station"].toString(), QSysInfo::machineHostName());
        EXPECT_EQ(receipt["program"].toObject()["version"].toString().toStdString(), version);
        EXPECT_FALSE(receipt["program"].toObject()["name"].toString().isEmpty());
        const QDateTime time = QDateTime::fromString(receipt["time"].toString(), Qt::ISODateWithMs);
        EXPECT_TRUE(time.isValid()) << receipt["time"].toString().toStdString();
        EXPECT_EQ(time.timeSpec(), Qt::UTC);
        EXPECT_LE(std::abs(time.secsTo(QDateTime::currentDateTimeUtc())), 600);
        EXPECT_GE(receipt["seconds"].toDouble(-1), 0.0);

        // What the device holds.
        if (e.exitCode == 0) {
            EXPECT_TRUE(devices[i]->Simulator().ImageComplete());
            const devsim::Bytes got = devices[i]->Simulator().Image();
            EXPECT_EQ(std::string(got.begin(), got.end()), bytes);
        } else {
            EXPECT_FALSE(devices[i]->Simulator().ImageComplete());
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "a COM number twice";

    // The table names every device with its outcome; each failure says why, named by its port.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string path = devices[i]->Path();
        bool inTable = false;
        for (const std::string& line : Lines(child->Err())) {
            inTable = inTable || (line.rfind(path + " ", 0) == 0 &&
                                  line.find(expected[i].outcome) != std::string::npos);
        }
        EXPECT_TRUE(inTable) << path << ":\n" << child->Err();
        if (*expected[i].why != '\0') {
            EXPECT_NE(child->Err().find(path + ": " + expected[i].why), std::string::npos)
                << child->Err();
        }
    }
}

// -q, -v and --json=stream as for one port: nothing but errors, every frame named by its port,
// progress events named by their port before the array.
TEST_F(ProductionLineTest, TheOutputOptionsWithSeveralPorts) {
    const std::string image = File("fw.bin", 3 * 1024);
    PtyDevice first{devsim::Options{}};
    PtyDevice second{devsim::Options{}};
    const std::vector<std::string> ports = {"--port", first.Path(), "--port", second.Path()};
    const auto with = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), ports.begin(), ports.end());
        arguments.push_back(image);
        return arguments;
    };
    const std::string bytes = Contents(image);
    {
        SCOPED_TRACE("-q");
        auto child = Start(with({"-q"}));
        EXPECT_EQ(child->Wait(), 0) << child->Err();
        EXPECT_TRUE(first.Holds(bytes));
        EXPECT_TRUE(second.Holds(bytes));
        EXPECT_EQ(child->Out(), "");
        EXPECT_EQ(child->Err(), "");
    }
    {
        SCOPED_TRACE("-v");
        auto child = Start(with({"-v"}));
        EXPECT_EQ(child->Wait(), 0) << child->Err();
        EXPECT_TRUE(first.Holds(bytes));
        EXPECT_TRUE(second.Holds(bytes));
        for (const std::string& path : {first.Path(), second.Path()}) {
            EXPECT_NE(child->Out().find(path + ": "), std::string::npos) << child->Out();
            bool sent = false;
            for (const std::string& line : Lines(child->Out())) {
                sent = sent ||
                       (line.rfind(path + ": ", 0) == 0 && line.find("->") != std::string::npos);
            }
            EXPECT_TRUE(sent) << child->Out();
        }
    }
    {
        SCOPED_TRACE("--json=stream");
        auto child = Start(with({"--json=stream"}));
        EXPECT_EQ(child->Wait(), 0) << child->Err();
        EXPECT_TRUE(first.Holds(bytes));
        EXPECT_TRUE(second.Holds(bytes));
        const std::vector<std::string> lines = Lines(child->Out());
        ASSERT_FALSE(lines.empty());
        std::map<std::string, int> blocks;
        std::size_t events = 0;
        for (const std::string& line : lines) {
            const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
            if (!document.isObject()) {
                break;  // the array, over several lines
            }
            ++events;
            const QJsonObject event = document.object();
            const std::string port = event["port"].toString().toStdString();
            EXPECT_TRUE(port == first.Path() || port == second.Path()) << line;
            if (event["event"].toString() == "block") {
                EXPECT_EQ(event["block"].toInt(), ++blocks[port]) << line;
            }
        }
        EXPECT_EQ(blocks[first.Path()], 3);
        EXPECT_EQ(blocks[second.Path()], 3);
        std::string rest;
        for (std::size_t i = events; i < lines.size(); ++i) {
            rest += lines[i] + "\n";
        }
        const QJsonArray array = ParseArray(rest);
        ASSERT_EQ(array.size(), 2);
        EXPECT_EQ(array[0].toObject()["outcome"].toString(), "succeeded");
        EXPECT_EQ(array[1].toObject()["outcome"].toString(), "succeeded");
    }
}

// An earlier receipt is never replaced, also one that holds the very name the next would take:
// the new one takes the next free number.
TEST_F(ProductionLineTest, AReceiptNeverReplacesAnEarlierOne) {
    const std::string image = File("fw.bin", 3000);
    fs::create_directories(dir_ / "receipts");
    // The demo device is COM1 here; its receipt is named for the second its run began, which is
    // one of these.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::vector<std::string> earlier;
    for (int second = -2; second <= 60; ++second) {
        const std::string stem =
            now.addSecs(second).toString("yyyyMMdd'T'HHmmss'Z'").toStdString() + "-COM1-1.json";
        earlier.push_back(Path("receipts/" + stem));
        std::ofstream(earlier.back()) << "earlier " << second;
    }
    auto child = Start({"--demo-unpaced", "--receipts", Path("receipts"), "--save-received",
                        Path("received.bin"), image});
    ASSERT_EQ(child->Wait(), 0) << child->Err();
    EXPECT_EQ(Contents(Path("received.bin")), Contents(image));
    for (int i = 0; i < static_cast<int>(earlier.size()); ++i) {
        EXPECT_EQ(Contents(earlier[static_cast<std::size_t>(i)]),
                  "earlier " + std::to_string(i - 2));
    }
    std::vector<std::string> added;
    for (const auto& entry : fs::directory_iterator(dir_ / "receipts")) {
        if (std::find(earlier.begin(), earlier.end(), entry.path().string()) == earlier.end()) {
            added.push_back(entry.path().filename().string());
        }
    }
    ASSERT_EQ(added.size(), 1u);
    EXPECT_NE(added.front().find("-COM1-2.json"), std::string::npos) << added.front();
    const QJsonObject receipt =
        QJsonDocument::fromJson(QByteArray::fromStdString(Contents(Path("receipts/" + added[0]))))
            .object();
    EXPECT_EQ(receipt["outcome"].toString(), "succeeded");
    EXPECT_EQ(receipt["acknowledged"].toInt(), 3);
    EXPECT_TRUE(receipt["port"].toObject()["identity"].toObject()["virtual"].toBool());
}

// The line's labels reach the receipts of a run, and --report sums those receipts up, naming a
// file that is none; the run's device holds the image.
TEST_F(ProductionLineTest, TheLinesLabelsAreInTheReceiptsAndTheReportSumsThemUp) {
    const std::string image = File("fw.bin", 3000);
    auto good = Start({"--demo-unpaced", "--receipts", Path("receipts"), "--save-received",
                       Path("received.bin"), "--station-id", "L3-S2", "--operator", "王伟",
                       "--work-order", "WO-1187", "--lot", "7B", image});
    ASSERT_EQ(good->Wait(), 0) << good->Err();
    EXPECT_EQ(Contents(Path("received.bin")), Contents(image));
    auto silent =
        Start({"--demo-unpaced", "--demo-fault", "no-ack", "--receipts", Path("receipts"), image});
    ASSERT_EQ(silent->Wait(), 5) << silent->Err();
    std::ofstream(Path("receipts/cut-short.json")) << "{\"time\": ";

    auto report = Start({"--report", Path("receipts"), "--json"});
    ASSERT_EQ(report->Wait(), 0) << report->Err();
    const QJsonObject sums =
        QJsonDocument::fromJson(QByteArray::fromStdString(report->Out())).object();
    EXPECT_EQ(sums["boards"].toInt(), 2) << report->Out();
    EXPECT_EQ(sums["passed"].toInt(), 1);
    EXPECT_EQ(sums["failed"].toInt(), 1);
    EXPECT_EQ(sums["byOutcome"].toObject(),
              (QJsonObject{{"succeeded", 1}, {"transfer-failed", 1}}));
    EXPECT_EQ(sums["yield"].toDouble(), 50.0);
    EXPECT_NE(report->Err().find("cut-short.json left out: not JSON"), std::string::npos)
        << report->Err();

    auto csv = Start({"--report", Path("receipts"), "--csv"});
    ASSERT_EQ(csv->Wait(), 0) << csv->Err();
    const std::string& rows = csv->Out();
    const std::string host = QSysInfo::machineHostName().toStdString();
    EXPECT_NE(rows.find(",L3-S2," + host + ",王伟,WO-1187,7B,COM1,"), std::string::npos) << rows;
    EXPECT_NE(rows.find("," + host + "," + host + ",,,,COM1,"), std::string::npos) << rows;
}

// On a terminal each device has a line of its own, redrawn in place, none reaching the last
// column, however long the names given; the table at the end fits too.
TEST_F(ProductionLineTest, TheTerminalShowsALinePerDeviceWithinItsWidth) {
    constexpr int kColumns = 80;
    const std::string image = File("fw.bin", 20 * 1024);
    std::vector<std::unique_ptr<PtyDevice>> devices;
    std::vector<std::string> names;
    std::vector<std::string> arguments;
    for (int i = 0; i < 4; ++i) {
        devices.push_back(std::make_unique<PtyDevice>(devsim::Options{}));
        // A stable name as long as the system's by-id links are.
        names.push_back(Path("usb-Example_Corp_Serial_Adapter_With_A_Long_Name_" +
                             std::to_string(i) + "-if00-port0"));
        fs::create_symlink(devices.back()->Path(), names.back());
        arguments.insert(arguments.end(), {"--port", names.back()});
    }
    arguments.push_back(image);
    Terminal terminal(kColumns);
    ASSERT_TRUE(terminal.Opened());
    ChildStreams streams;
    streams.terminal = terminal.SlavePath();
    auto child = Start(arguments, streams);
    terminal.StartReading();
    ASSERT_EQ(child->Wait(), 0) << child->Err();
    const std::string output = terminal.Finish();
    for (const auto& device : devices) {
        EXPECT_TRUE(device->Holds(Contents(image))) << device->Path();
    }

    ExpectFitted(output, kColumns);
    // Each device's line ends with its outcome; its name is cut from the left, keeping its end.
    for (int i = 0; i < 4; ++i) {
        const std::string tail = "Name_" + std::to_string(i) + "-if00-port0";
        bool done = false;
        bool bar = false;
        for (const std::string& line : Lines(output)) {
            for (std::size_t at = line.find(tail); at != std::string::npos;
                 at = line.find(tail, at + 1)) {
                const std::size_t end = line.find_first_of("\r\033", at);
                const std::string drawn =
                    line.substr(at, end == std::string::npos ? end : end - at);
                done = done || drawn.find("升级成功! (upgrade succeeded)") != std::string::npos;
                bar = bar || drawn.find("] 100%") != std::string::npos;
            }
        }
        EXPECT_TRUE(done) << tail << ":\n" << output;
        EXPECT_TRUE(bar) << tail << ":\n" << output;
    }
    // The block was redrawn in place: the cursor went up to it.
    EXPECT_NE(output.find("\033[4A"), std::string::npos);
}

// Ctrl-C stops every device at once, in whatever stage it is, and each receipt says so.
TEST_F(ProductionLineTest, CtrlCStopsEveryDevice) {
    const std::string image = File("fw.bin", 60 * 1024);
    devsim::Options silent;
    silent.silent = true;
    devsim::Options slow;
    slow.paceBaud = 57600;  // at the line's own rate: still taking blocks when the stop comes
    std::vector<std::unique_ptr<PtyDevice>> devices;
    std::vector<std::string> arguments = {"--receipts", Path("receipts")};
    for (const devsim::Options& options : {silent, silent, slow}) {
        devices.push_back(std::make_unique<PtyDevice>(options));
        arguments.insert(arguments.end(), {"--port", devices.back()->Path()});
    }
    arguments.push_back(image);
    auto child = Start(arguments);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(child->WaitForOutput(devices[i]->Path() + ": 等待响应", 60s)) << child->Out();
    }
    ASSERT_TRUE(child->WaitForOutput(devices[2]->Path() + ": progress: 10%", 60s)) << child->Out();
    const auto signalled = std::chrono::steady_clock::now();
    child->Signal(SIGINT);
    EXPECT_EQ(child->Wait(60s), 130) << child->Err();
    EXPECT_FALSE(child->Signalled());
    // Well before the silent ones would have run out of polls, or the slow one out of blocks.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
    const std::map<std::string, QJsonObject> receipts = Receipts(Path("receipts"));
    ASSERT_EQ(receipts.size(), devices.size());
    for (const auto& device : devices) {
        SCOPED_TRACE(device->Path());
        const QJsonObject& receipt = receipts.at(device->Path());
        EXPECT_EQ(receipt["outcome"].toString(), "stopped");
        EXPECT_EQ(receipt["exitCode"].toInt(), 130);
        EXPECT_FALSE(device->Simulator().ImageComplete());
    }
    EXPECT_GE(receipts.at(devices[2]->Path())["acknowledged"].toInt(), 1);
    EXPECT_NE(child->Err().find("the device holds an incomplete image"), std::string::npos)
        << child->Err();
}

// Lists of ports that cannot be run are refused before any device is touched: one device named
// twice, all-usb with no adapter, a receipts folder that cannot be one.
TEST_F(ProductionLineTest, PortListsThatCannotBeRunAreRefused) {
    const std::string image = File("fw.bin", 3000);
    PtyDevice device{devsim::Options{}};
    PtyDevice other{devsim::Options{}};
    fs::create_symlink(device.Path(), Path("stable-name"));
    std::ofstream(Path("a-file")) << "not a folder";
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        const char* err;
    } cases[] = {
        {"a link and its device",
         {"--port", other.Path(), "--port", device.Path(), "--port", Path("stable-name"), image},
         1,
         " are the same port"},
        {"all-usb without an adapter",
         {"--port", "all-usb", image},
         1,
         "--port all-usb: no USB serial adapter is plugged in"},
        {"receipts in a file",
         {"--receipts", Path("a-file"), "--port", device.Path(), "--port", other.Path(), image},
         2,
         "receipts: "},
        {"receipts in a file, one port",
         {"--receipts", Path("a-file"), "--port", device.Path(), image},
         2,
         "receipts: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = Start(c.arguments);
        EXPECT_EQ(child->Wait(), c.exitCode) << child->Err();
        EXPECT_NE(child->Err().find(c.err), std::string::npos) << child->Err();
    }
    EXPECT_EQ(device.Simulator().FrameCount(), 0u);
    EXPECT_EQ(other.Simulator().FrameCount(), 0u);
}

// all-usb takes every USB serial adapter plugged in; each receipt names its adapter by its
// serial number, and so does its file's name. (The mocked adapters' nodes are no serial lines,
// so each run ends at the port.)
TEST_F(ProductionLineTest, AllUsbTakesEveryAdapterWithItsIdentity) {
    auto child = StartOnDevices(
        {"ftdi-adapter.umockdev", "acm-board.umockdev"},
        {"--json", "--receipts", Path("receipts"), "--port", "all-usb", File("fw.bin", 10)});
    if (child == nullptr) {
        GTEST_SKIP() << "umockdev-run is not installed (scripts/install-deps has it)";
    }
    EXPECT_EQ(child->Wait(), 3) << child->Err();
    const QJsonArray array = ParseArray(child->Out());
    ASSERT_EQ(array.size(), 2);
    const char* const serials[] = {"A50285BI", "7553530313035171B0B1"};
    const char* const names[] = {"COM101", "COM201"};
    for (qsizetype i = 0; i < 2; ++i) {
        const QJsonObject port = array[i].toObject()["port"].toObject();
        EXPECT_EQ(port["name"].toString(), names[i]);
        EXPECT_EQ(port["identity"].toObject()["serial"].toString(), serials[i]);
        EXPECT_EQ(array[i].toObject()["outcome"].toString(), "port-not-opened");
    }
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_ / "receipts")) {
        files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0].find("-COM101-A50285BI-1.json"), std::string::npos) << files[0];
    EXPECT_NE(files[1].find("-COM201-7553530313035171B0B1-1.json"), std::string::npos) << files[1];
}

}  // namespace

// An Intel HEX file of `bytes` from address 0, sixteen to a record.
std::string IntelHex(const std::string& bytes) {
    std::string text;
    char field[16];
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        const std::size_t count = std::min<std::size_t>(16, bytes.size() - at);
        unsigned sum = static_cast<unsigned>(count + (at >> 8) + (at & 0xFF));
        std::snprintf(field, sizeof field, ":%02X%04X00", static_cast<unsigned>(count),
                      static_cast<unsigned>(at));
        text += field;
        for (std::size_t k = 0; k < count; ++k) {
            const auto byte = static_cast<unsigned char>(bytes[at + k]);
            sum += byte;
            std::snprintf(field, sizeof field, "%02X", byte);
            text += field;
        }
        std::snprintf(field, sizeof field, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += field;
    }
    return text + ":00000001FF\n";
}

std::string Upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// A pinned image is sent only when it is the one pinned, in each console mode: a match is
// upgraded as ever; any other image ends the run with exit 2 and both digests before a device
// hears a frame. A record file is pinned by the image it describes, the bytes sent.
TEST_F(ProductionLineTest, APinnedImageIsSentOnlyWhenItIsTheOnePinned) {
    const std::string binary = File("fw.bin", 3000);
    const std::string bytes = Contents(binary);
    const std::string hex = Path("fw.hex");
    std::ofstream(hex) << IntelHex(bytes);
    const std::string imageDigest = Sha256(bytes);
    const std::string hexDigest = Sha256(Contents(hex));
    const std::string other = std::string(64, '0');
    enum class Mode { kOne, kSeveral, kStation };
    const struct {
        const char* name;
        Mode mode;
        std::string file;
        std::string pin;
        bool sent;
    } cases[] = {
        {"one port, the image", Mode::kOne, binary, Upper(imageDigest), true},
        {"one port, another", Mode::kOne, binary, other, false},
        {"one port, a record file by its image", Mode::kOne, hex, imageDigest, true},
        {"one port, a record file by its own bytes", Mode::kOne, hex, hexDigest, false},
        {"several ports, the image", Mode::kSeveral, binary, imageDigest, true},
        {"several ports, another", Mode::kSeveral, binary, other, false},
        {"station, the image", Mode::kStation, binary, imageDigest, true},
        {"station, another", Mode::kStation, binary, other, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<PtyDevice>> devices;
        std::vector<std::string> arguments = {"--expect-sha256", c.pin};
        if (c.mode == Mode::kStation) {
            arguments.push_back("--station");
        }
        for (int i = 0; i < (c.mode == Mode::kSeveral ? 2 : 1); ++i) {
            devices.push_back(std::make_unique<PtyDevice>(devsim::Options{}));
            // The station serves a board when its port comes: a COM name in the ports folder.
            arguments.insert(
                arguments.end(),
                {"--port", c.mode == Mode::kStation ? "COM7" : devices.back()->Path()});
        }
        arguments.push_back(c.file);
        const fs::path com = dir_ / "links" / "COM7";
        if (c.mode == Mode::kStation && !c.sent) {
            fs::create_symlink(devices.front()->Path(), com);
        }
        auto child = Start(arguments);
        if (c.mode == Mode::kStation && c.sent) {
            ASSERT_TRUE(child->WaitForOutput("station: waiting for boards on COM7", 60s))
                << child->Out() << child->Err();
            fs::create_symlink(devices.front()->Path(), com);
            ASSERT_TRUE(child->WaitForOutput("succeeded", 60s)) << child->Out() << child->Err();
            child->Signal(SIGINT);
            EXPECT_EQ(child->Wait(60s), 130) << child->Err();
        } else {
            EXPECT_EQ(child->Wait(60s), c.sent ? 0 : 2) << child->Out() << child->Err();
        }
        fs::remove(com);
        for (const auto& device : devices) {
            if (c.sent) {
                EXPECT_TRUE(device->Simulator().ImageComplete());
                EXPECT_EQ(device->Simulator().Image(), devsim::Bytes(bytes.begin(), bytes.end()));
            } else {
                EXPECT_EQ(device->Simulator().FrameCount(), 0u);
            }
        }
        if (!c.sent) {
            EXPECT_NE(child->Out().find("打开文件失败"), std::string::npos) << child->Out();
            EXPECT_NE(child->Err().find(imageDigest), std::string::npos) << child->Err();
            EXPECT_NE(child->Err().find(c.pin), std::string::npos) << child->Err();
            EXPECT_EQ(child->Err().find("--raw"), std::string::npos) << child->Err();
        }
    }
}

// With --json a pin that does not hold is an outcome of its own, with both digests in "why".
TEST_F(ProductionLineTest, AnImageNotPinnedIsAnOutcomeOfItsOwnInJson) {
    const std::string image = File("fw.bin", 3000);
    const std::string other = std::string(64, 'a');
    PtyDevice device{devsim::Options{}};
    auto child = Start({"--json", "--expect-sha256", other, "--port", device.Path(), image});
    ASSERT_EQ(child->Wait(60s), 2) << child->Err();
    const QJsonObject object =
        QJsonDocument::fromJson(QByteArray::fromStdString(child->Out())).object();
    EXPECT_EQ(object["outcome"].toString(), "image-not-expected") << child->Out();
    EXPECT_EQ(object["exitCode"].toInt(), 2);
    const std::string why = object["why"].toString().toStdString();
    EXPECT_NE(why.find(Sha256(Contents(image))), std::string::npos) << why;
    EXPECT_NE(why.find(other), std::string::npos) << why;
    EXPECT_EQ(device.Simulator().FrameCount(), 0u);
}

// The settings of a line from a file: its ports, the folder for the receipts, the pin and the
// labels, the command line's station name over the file's.
TEST_F(ProductionLineTest, AConfigFileGivesTheLinesSettings) {
    const std::string image = File("fw.bin", 3000);
    PtyDevice first{devsim::Options{}};
    PtyDevice second{devsim::Options{}};
    std::ofstream(Path("line.conf"))
        << "# line 3\n"
        << "port = [\"" << first.Path() << "\", \"" << second.Path()
        << "\"]\nbaud = 115200\nlot = 7B\nreceipts = \"" << Path("receipts")
        << "\"\nstation-id = \"L3-S2\"\nexpect-sha256 = \"" << Sha256(Contents(image)) << "\"\n";
    auto child = Start({"--config", Path("line.conf"), "--station-id", "L3-S9", image});
    ASSERT_EQ(child->Wait(60s), 0) << child->Err();
    const std::map<std::string, QJsonObject> receipts = Receipts(Path("receipts"));
    ASSERT_EQ(receipts.size(), 2u);
    for (const PtyDevice* device : {&first, &second}) {
        SCOPED_TRACE(device->Path());
        EXPECT_TRUE(device->Simulator().ImageComplete());
        const QJsonObject& receipt = receipts.at(device->Path());
        EXPECT_EQ(receipt["stationId"].toString(), "L3-S9");
        EXPECT_EQ(receipt["lot"].toString(), "7B");
    }

    PtyDevice third{devsim::Options{}};
    std::ofstream(Path("typo.conf")) << "port = \"" << third.Path() << "\"\nrecipts = here\n";
    auto typo = Start({"--config", Path("typo.conf"), image});
    EXPECT_EQ(typo->Wait(60s), 1);
    EXPECT_NE(typo->Err().find("--config " + Path("typo.conf") + ", line 2: unknown key 'recipts'"),
              std::string::npos)
        << typo->Err();
    EXPECT_EQ(third.Simulator().FrameCount(), 0u);
}

// After a several-device run the receipts' folder is named once; each receipt's path only with
// -v. The header that names the image fits the terminal, its digest whole.
TEST_F(ProductionLineTest, TheReceiptsFolderOnceAndTheHeaderWithinTheWidth) {
    const std::string image = File("fw.bin", 3000);
    const std::string digest = Sha256(Contents(image));
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "-v" : "without -v");
        PtyDevice first{devsim::Options{}};
        PtyDevice second{devsim::Options{}};
        const std::string folder = Path(verbose ? "receipts-v" : "receipts");
        std::vector<std::string> arguments = {"--receipts", folder,        "--port", first.Path(),
                                              "--port",     second.Path(), image};
        if (verbose) {
            arguments.insert(arguments.begin(), "-v");
        }
        auto child = Start(arguments);
        ASSERT_EQ(child->Wait(60s), 0) << child->Err();
        EXPECT_TRUE(first.Holds(Contents(image)));
        EXPECT_TRUE(second.Holds(Contents(image)));
        const std::string& err = child->Err();
        std::size_t paths = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            paths += err.find(entry.path().string()) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(paths, verbose ? 2u : 0u) << err;
        const std::string once = "receipts in " + folder + "\n";
        EXPECT_EQ(err.find(once) != std::string::npos, !verbose) << err;
        EXPECT_EQ(err.find(once), err.rfind(once)) << err;
    }
    for (const int columns : {40, 100}) {
        SCOPED_TRACE(columns);
        PtyDevice first{devsim::Options{}};
        PtyDevice second{devsim::Options{}};
        Terminal terminal(columns);
        ASSERT_TRUE(terminal.Opened());
        ChildStreams streams;
        streams.terminal = terminal.SlavePath();
        auto child = Start({"--port", first.Path(), "--port", second.Path(), image}, streams);
        terminal.StartReading();
        ASSERT_EQ(child->Wait(60s), 0) << child->Err();
        const std::string output = terminal.Finish();
        EXPECT_TRUE(first.Holds(Contents(image)));
        EXPECT_TRUE(second.Holds(Contents(image)));
        std::string hexSeen;
        bool named = false;
        for (const std::string& line : Lines(output)) {
            const std::size_t at = line.find("SHA-256 ");
            const bool header = line.find("2 devices, image ") != std::string::npos;
            const bool digestLine =
                at != std::string::npos || (!hexSeen.empty() && hexSeen.size() < 64);
            if (header) {
                named = true;
                EXPECT_NE(line.find("3000 bytes"), std::string::npos) << line;
            }
            if (digestLine) {
                for (const char c : at != std::string::npos ? line.substr(at + 8) : line) {
                    if (std::isxdigit(static_cast<unsigned char>(c))) {
                        hexSeen += c;
                    }
                }
            }
            if (header || digestLine) {
                EXPECT_LT(DisplayColumns(line), columns) << line;
            }
        }
        EXPECT_TRUE(named) << output;
        EXPECT_EQ(hexSeen.substr(0, 64), digest) << output;
    }
}

}  // namespace app_test
