// What the program's verdict rests on, run as a user runs it against the simulated device on a
// pty: for each way a device can answer a block (another number, a reply cut at a given byte, line
// noise, silence, a refusal), on the last block and on block 256 of a 300-block image, the exit
// status and the receipt are checked against the image the device stored. Exit 0 only when the
// device holds every block, or when the last block met silence or noise.
#include <gtest/gtest.h>
#include <signal.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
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

class VerdictTest : public CConsoleFixture {
  protected:
    // The one receipt in the test's receipts folder, parsed; empty when there is none.
    QJsonObject Receipt() {
        QJsonObject found;
        int count = 0;
        for (const auto& entry : fs::directory_iterator(dir_ / "receipts")) {
            if (entry.path().extension() == ".json") {
                ++count;
                const std::string text = ContentsOf(entry.path().string());
                found =
                    QJsonDocument::fromJson(QByteArray(text.data(), static_cast<int>(text.size())))
                        .object();
            }
        }
        EXPECT_EQ(count, 1) << "one run, one receipt";
        return found;
    }
};

// How a block is answered, and what that must come to.
enum class Where { kLastBlock, kBlock256 };
enum class Verdict {
    kHoldsEveryBlock,  // exit 0, "succeeded": the device has every block
    kUnconfirmed,      // exit 0, "succeeded-unconfirmed": the last block met silence or noise
    kFailed,           // exit 5, "transfer-failed": the device lacks the block
};

struct Answer {
    const char* name;
    Where where;
    void (*fault)(devsim::Options&, int block);
    int sends;  // of the block
    Verdict verdict;
};

void PrintTo(const Answer& a, std::ostream* os) {
    *os << a.name;
}

void PreviousNumber(devsim::Options& o, int b) {
    o.wrongEchoBlock = b;
    o.wrongEchoNumber = b - 1;
}
void PreviousNumberSixTimes(devsim::Options& o, int b) {
    PreviousNumber(o, b);
    o.wrongEchoSends = 6;
}
void CutAt(devsim::Options& o, int b, std::size_t bytes, int sends) {
    o.truncateBlock = b;
    o.truncateLength = bytes;
    o.truncateSends = sends;
}
void Noise(devsim::Options& o, int b) {
    o.garbageBlock = b;
}
void NoiseSixTimes(devsim::Options& o, int b) {
    o.garbageBlock = b;
    o.garbageSends = 6;
}
void Silence(devsim::Options& o, int b) {
    o.dropBlock = b;
    o.dropSends = 1;
}
void Refusals(devsim::Options& o, int b) {
    o.refuseBlock = b;
    o.refuseSends = 6;
}

const Answer kAnswers[] = {
    // The last block of three.
    {"LastPreviousNumberOnce", Where::kLastBlock, PreviousNumber, 2, Verdict::kHoldsEveryBlock},
    {"LastPreviousNumberSixTimes", Where::kLastBlock, PreviousNumberSixTimes, 6, Verdict::kFailed},
    {"LastCutAtTwoBytes", Where::kLastBlock, [](devsim::Options& o, int b) { CutAt(o, b, 2, 6); },
     6, Verdict::kFailed},
    {"LastCutAtFourBytes", Where::kLastBlock, [](devsim::Options& o, int b) { CutAt(o, b, 4, 6); },
     6, Verdict::kFailed},
    {"LastCutAtSixBytes", Where::kLastBlock, [](devsim::Options& o, int b) { CutAt(o, b, 6, 6); },
     6, Verdict::kFailed},
    {"LastCutAtSixBytesOnce", Where::kLastBlock,
     [](devsim::Options& o, int b) { CutAt(o, b, 6, 1); }, 2, Verdict::kHoldsEveryBlock},
    {"LastCutAfterItsDataByte", Where::kLastBlock,
     [](devsim::Options& o, int b) { CutAt(o, b, 7, 1); }, 1, Verdict::kHoldsEveryBlock},
    {"LastRefused", Where::kLastBlock, Refusals, 6, Verdict::kFailed},
    {"LastNoise", Where::kLastBlock, Noise, 1, Verdict::kUnconfirmed},
    {"LastSilence", Where::kLastBlock, Silence, 1, Verdict::kUnconfirmed},
    // Block 256 of 300: it goes out as 0x00, the byte a reply cut short reads as its echo.
    {"Block256PreviousNumberSixTimes", Where::kBlock256, PreviousNumberSixTimes, 6,
     Verdict::kFailed},
    {"Block256CutAtSixBytesOnce", Where::kBlock256,
     [](devsim::Options& o, int b) { CutAt(o, b, 6, 1); }, 2, Verdict::kHoldsEveryBlock},
    {"Block256CutAtSixBytes", Where::kBlock256,
     [](devsim::Options& o, int b) { CutAt(o, b, 6, 6); }, 6, Verdict::kFailed},
    {"Block256CutAfterItsDataByte", Where::kBlock256,
     [](devsim::Options& o, int b) { CutAt(o, b, 7, 1); }, 1, Verdict::kHoldsEveryBlock},
    {"Block256NoiseSixTimes", Where::kBlock256, NoiseSixTimes, 6, Verdict::kFailed},
    {"Block256Silence", Where::kBlock256, Silence, 2, Verdict::kHoldsEveryBlock},
};

class Verdicts : public VerdictTest, public ::testing::WithParamInterface<Answer> {};

TEST_P(Verdicts, FollowWhatTheDeviceStored) {
    const Answer& a = GetParam();
    const std::size_t size = a.where == Where::kLastBlock ? 2 * 1024 + 100 : 300 * 1024;
    const int blocks = static_cast<int>((size + 1023) / 1024);
    const int block = a.where == Where::kLastBlock ? blocks : 256;
    const std::string image = File("fw.bin", size);
    devsim::Options options;
    a.fault(options, block);
    PtyDevice device(options);
    auto child = Start({"--port", device.Path(), "--receipts", Path("receipts"), image});
    const int code = child->Wait(240s);
    const QJsonObject receipt = Receipt();

    const devsim::Bytes stored = device.Simulator().Image();
    const bool holdsEveryBlock = device.Simulator().ImageComplete() &&
                                 std::string(stored.begin(), stored.end()) == ContentsOf(image);
    EXPECT_EQ(device.Simulator().SendsOf(block), a.sends);
    int resends = 0;
    for (int b = 1; b <= blocks; ++b) {
        resends += std::max(device.Simulator().SendsOf(b) - 1, 0);
    }
    EXPECT_EQ(receipt["resends"].toInt(), resends) << "the receipt counts what the device saw";
    EXPECT_EQ(receipt["exitCode"].toInt(), code);
    EXPECT_EQ(receipt["blocks"].toInt(), blocks);
    switch (a.verdict) {
        case Verdict::kHoldsEveryBlock:
            EXPECT_EQ(code, 0) << child->Err();
            EXPECT_TRUE(holdsEveryBlock);
            EXPECT_EQ(receipt["outcome"].toString().toStdString(), "succeeded");
            EXPECT_EQ(receipt["acknowledged"].toInt(), blocks);
            EXPECT_NE(child->Out().find("升级成功!"), std::string::npos) << child->Out();
            break;
        case Verdict::kUnconfirmed:
            EXPECT_EQ(code, 0) << child->Err();
            EXPECT_EQ(device.Simulator().BlocksStored(), static_cast<std::size_t>(blocks - 1));
            EXPECT_EQ(receipt["outcome"].toString().toStdString(), "succeeded-unconfirmed");
            EXPECT_EQ(receipt["acknowledged"].toInt(), blocks - 1);
            EXPECT_NE(child->Err().find("did not confirm the last block"), std::string::npos)
                << child->Err();
            break;
        case Verdict::kFailed:
            EXPECT_EQ(code, 5) << child->Err();
            EXPECT_FALSE(holdsEveryBlock);
            EXPECT_EQ(device.Simulator().BlocksStored(), static_cast<std::size_t>(block - 1));
            EXPECT_EQ(receipt["outcome"].toString().toStdString(), "transfer-failed");
            EXPECT_EQ(receipt["acknowledged"].toInt(), block - 1);
            EXPECT_NE(child->Out().find("升级失败!"), std::string::npos) << child->Out();
            EXPECT_EQ(child->Out().find("升级成功!"), std::string::npos) << child->Out();
            EXPECT_NE(child->Err().find("block " + std::to_string(block) +
                                        " was not acknowledged after 6 sends"),
                      std::string::npos)
                << child->Err();
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Verdicts, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// Why a device that never answered as it should did not: bytes that were no reply (shown, with
// the baud rate to check), or the device gone from the line while it was polled.
TEST_F(VerdictTest, NoAnswerSaysWhatCameInstead) {
    const std::string image = File("fw.bin", 3000);
    const struct {
        const char* name;
        void (*fault)(devsim::Options&);
        std::vector<const char*> why;
        const char* notSaid;
    } cases[] = {
        {"a stray byte before every reply",
         [](devsim::Options& o) { o.strayByte = true; },
         {"why: the device answered with 240 byte(s), of which none was a valid reply (first "
          "bytes 00 55 AA 10 04 46 03 01 00 55 AA 20 04 46 03 01 ...); check the baud rate "
          "(57600)"},
         "no answer at all"},
        {"a flood of 55 AA",
         [](devsim::Options& o) { o.flood = true; },
         {"why: the device answered with 240 byte(s), of which none was a valid reply (first "
          "bytes 55 AA 55 AA",
          "check the baud rate (57600)"},
         "no answer at all"},
        {"the port vanishes while it is polled",
         [](devsim::Options& o) {
             o.queryAnswerFrom = 31;
             o.hangUpAtQuery = 2;
         },
         {"why: the device is gone (unplugged?)"},
         "check the cable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devsim::Options options;
        c.fault(options);
        PtyDevice device(options);
        auto child = Start({"--port", device.Path(), image});
        EXPECT_EQ(child->Wait(240s), 4) << child->Err();
        EXPECT_NE(child->Out().find("下位机无响应!"), std::string::npos) << child->Out();
        for (const char* why : c.why) {
            EXPECT_NE(child->Err().find(why), std::string::npos) << child->Err();
        }
        EXPECT_EQ(child->Err().find(c.notSaid), std::string::npos) << child->Err();
        EXPECT_EQ(device.Simulator().BlocksStored(), 0u);
    }
}

// A stop in the final wait, once every block was acknowledged, says so: the device holds the
// image, it is no incomplete one.
TEST_F(VerdictTest, AStopDuringTheFinalWaitSaysEveryBlockWasAcknowledged) {
    const std::string image = File("fw.bin", 3000);
    PtyDevice device;
    auto child = Start({"--port", device.Path(), "--json=stream", image});
    ASSERT_TRUE(child->WaitForOutput("\"phase\":\"final-wait\"", 120s)) << child->Out();
    child->Signal(SIGINT);
    EXPECT_EQ(child->Wait(60s), 130) << child->Err();
    EXPECT_NE(child->Err().find("every block was acknowledged; stopped during the final wait"),
              std::string::npos)
        << child->Err();
    EXPECT_EQ(child->Err().find("incomplete image"), std::string::npos) << child->Err();
    const devsim::Bytes stored = device.Simulator().Image();
    EXPECT_TRUE(std::string(stored.begin(), stored.end()) == ContentsOf(image));
}

}  // namespace
}  // namespace app_test
