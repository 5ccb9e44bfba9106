// Whole upgrade runs against the simulated device: the bytes on the wire, the control changes and
// the messages, in order.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "protocol/PortTarget.h"
#include "tests/protocol/UpgradeFixture.h"

namespace upgrade_test {
namespace {

using namespace std::chrono_literals;

// Whether a run starts with the frame numbers as at program start or goes on from the last run.
enum class Sequence { FromProgramStart, GoesOn };

struct UpgradeCase {
    explicit UpgradeCase(devsim::Options options = {},
                         Sequence sequence = Sequence::FromProgramStart)
        : device(options) {
        if (sequence == Sequence::FromProgramStart)
            g_frameSequence = 0;  // whatever runs earlier in this process left
        g_portNumber = device.comNumber;
        g_baudRate = 57600;
    }
    UINT Run() { return RunUpgrade(target, stop); }

    SimulatedDevice device;
    RecordingTarget target;
    CUpgradeStop stop;
};

// The frames of a run that the device answers at once: start, one poll, the header, the blocks.
std::vector<Bytes> ExpectedFrames(const Bytes& buffer, std::uint32_t length) {
    std::vector<Bytes> frames = {RequestFrame(0, CMD_START), RequestFrame(1, CMD_QUERY),
                                 RequestFrame(2, CMD_TRANSFER, HeaderPayload(length))};
    const std::uint32_t blocks = (length + 1023) / 1024;
    for (std::uint32_t b = 1; b <= blocks; ++b) {
        Bytes payload(1025);
        payload[0] = static_cast<std::uint8_t>(b & 0xFF);  // the block number, then its bytes
        std::copy_n(buffer.begin() + (b - 1) * 1024, 1024, payload.begin() + 1);
        frames.push_back(
            RequestFrame(static_cast<int>((frames.size()) & 0x0F), CMD_TRANSFER, payload));
    }
    return frames;
}

class WholeRun : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(WholeRun, StoresTheImageByteForByte) {
    const std::uint32_t length = GetParam();
    // What a longer earlier file left in the buffer rides along in the last block's tail.
    const Bytes earlier = Pattern(IMAGE_BUFFER_SIZE, 99);
    LoadImage(earlier);
    const Bytes image = Pattern(length, 5);
    LoadImage(image);
    UpgradeCase run;
    EXPECT_EQ(run.Run(), 1u);

    EXPECT_EQ(run.device.simulator.Image(), image);
    EXPECT_TRUE(run.device.simulator.ImageComplete());
    const Bytes buffer(g_image, g_image + IMAGE_BUFFER_SIZE);
    const auto frames = run.device.simulator.Frames();
    const auto expected = ExpectedFrames(buffer, length);
    ASSERT_EQ(frames.size(), expected.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
        ASSERT_EQ(frames[i], expected[i]) << "frame " << i;

    const int blocks = static_cast<int>((length + 1023) / 1024);
    std::vector<int> progress;
    for (int k = 1; k <= blocks; ++k)
        progress.push_back(100 * (k + 1) / blocks);
    EXPECT_EQ(run.target.ProgressSteps(), progress);
    auto events = OpeningEvents();
    if (blocks > 0)
        events.push_back("progress " + std::to_string(progress.back()));
    EXPECT_EQ(run.target.Folded(), Concat(events, SuccessEnd()));
    EXPECT_EQ(run.target.port.m_hPort, INVALID_HANDLE_VALUE);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WholeRun, ::testing::Values(0u, 1u, 1023u, 1024u, 1025u, 524288u));

TEST(UpgradeRun, FullImageWrapsBlockNumbersAndReachesFullAfterTheLastButOne) {
    const Bytes image = Pattern(IMAGE_BUFFER_SIZE, 3);
    LoadImage(image);
    UpgradeCase run;
    ASSERT_EQ(run.Run(), 1u);
    const auto frames = run.device.simulator.Frames();
    ASSERT_EQ(frames.size(), 3u + 512u);
    EXPECT_EQ(frames[2], RequestFrame(2, CMD_TRANSFER, {0x00, 0x00, 0x08, 0x00, 0x00, 0x04, 0x00}));
    EXPECT_EQ(frames[2 + 256][6], 0x00) << "block 256 goes out as 0x00 and is echoed so";
    EXPECT_EQ(frames[2 + 257][6], 0x01);
    const auto steps = run.target.ProgressSteps();
    ASSERT_EQ(steps.size(), 512u);
    EXPECT_EQ(steps[509], 99);
    EXPECT_EQ(steps[510], 100) << "after block 511";
    EXPECT_EQ(steps[511], 100);  // 100 + 100 / 512
}

TEST(UpgradeRun, OpenFailureForPortZeroAndAMissingPort) {
    for (const int number : {0, 1025, 999}) {
        UpgradeCase run;
        g_portNumber = number;  // 999: no such port is listed
        EXPECT_EQ(run.Run(), 0u);
        EXPECT_EQ(run.target.Events(), std::vector<std::string>{"box 打开串口失败!"}) << number;
        EXPECT_EQ(run.device.simulator.FrameCount(), 0u);
        EXPECT_EQ(run.target.port.m_hPort, INVALID_HANDLE_VALUE);
    }
}

TEST(UpgradeRun, NoResponseAfterThirtyPolls) {
    devsim::Options options;
    options.silent = true;
    LoadImage(Pattern(10));
    UpgradeCase run(options);
    EXPECT_EQ(run.Run(), 0u);
    std::vector<Bytes> expected = {RequestFrame(0, CMD_START)};
    for (int i = 1; i <= 30; ++i)
        expected.push_back(RequestFrame(i & 0x0F, CMD_QUERY));
    EXPECT_EQ(run.device.simulator.Frames(), expected);
    EXPECT_EQ(run.target.Events(), (std::vector<std::string>{
                                       "browse off", "upgrade off", "caption 等待响应", "browse on",
                                       "upgrade on", "caption 升级(&S)", "box 下位机无响应!"}));
}

TEST(UpgradeRun, AnAnswerAtTheThirtiethPollGoesOn) {
    devsim::Options options;
    options.queryAnswerFrom = 30;
    const Bytes image = Pattern(100);
    LoadImage(image);
    UpgradeCase run(options);
    EXPECT_EQ(run.Run(), 1u);
    EXPECT_EQ(run.device.simulator.QueryAttempts(), 30);
    EXPECT_EQ(run.device.simulator.Image(), image);
}

TEST(UpgradeRun, AMissingHeaderAnswerIsReadThirtyTimesThenTheBlocksGoOut) {
    devsim::Options options;
    options.ignoreHeader = true;
    const Bytes image = Pattern(2000);
    LoadImage(image);
    UpgradeCase run(options);
    EXPECT_EQ(run.Run(), 1u);
    EXPECT_EQ(run.device.simulator.Image(), image);
    EXPECT_EQ(run.device.simulator.FrameCount(), 5u) << "no frame between the header reads";
}

TEST(UpgradeRun, ABlockAcknowledgedAtItsSixthSendAndAWrongEcho) {
    devsim::Options options;
    options.dropBlock = 2;
    options.dropSends = 5;
    options.wrongEchoBlock = 3;
    options.wrongEchoSends = 5;
    const Bytes image = Pattern(4 * 1024);
    LoadImage(image);
    UpgradeCase run(options);
    EXPECT_EQ(run.Run(), 1u);
    EXPECT_EQ(run.device.simulator.SendsOf(1), 1);
    EXPECT_EQ(run.device.simulator.SendsOf(2), 6);
    EXPECT_EQ(run.device.simulator.SendsOf(3), 6) << "each block has six sends of its own";
    EXPECT_EQ(run.device.simulator.SendsOf(4), 1);
    EXPECT_EQ(run.device.simulator.Image(), image);
    // Resent blocks take fresh sequence numbers.
    const auto frames = run.device.simulator.Frames();
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i][2] >> 4, i & 0x0F);
    EXPECT_EQ(run.target.ProgressSteps(), (std::vector<int>{50, 75, 100, 125}));
}

TEST(UpgradeRun, SixUnacknowledgedSendsFailTheTransfer) {
    devsim::Options options;
    options.garbageBlock = 2;
    options.garbageSends = 3;
    options.truncateBlock = 2;
    options.truncateSends = 6;
    LoadImage(Pattern(3 * 1024));
    UpgradeCase run(options);
    EXPECT_EQ(run.Run(), 0u);
    EXPECT_EQ(run.device.simulator.SendsOf(2), 6);
    EXPECT_EQ(run.device.simulator.SendsOf(3), 0);
    // The box comes with the port closed and before the controls are restored.
    EXPECT_EQ(run.target.Events(),
              Concat(OpeningEvents(), {"progress 66", "box 升级失败!", "browse on", "upgrade on",
                                       "caption 升级(&S)", "progress 0"}));
}

TEST(UpgradeRun, TheLastBlockUnansweredIsSentOnceAndEndsInSuccess) {
    devsim::Options options;
    options.restartAfterLastBlock = true;
    const Bytes image = Pattern(2 * 1024 + 5);
    LoadImage(image);
    UpgradeCase run(options);
    EXPECT_EQ(run.Run(), 1u);
    EXPECT_EQ(run.device.simulator.SendsOf(3), 1);
    EXPECT_EQ(run.device.simulator.Image(), image);
    EXPECT_EQ(run.target.Folded(), Concat(Concat(OpeningEvents(), {"progress 100"}), SuccessEnd()));
    EXPECT_EQ(run.target.ProgressSteps(), (std::vector<int>{66, 100, 100}));
}

// The last block's write may still be going on when the write call returns (a slow line): it
// counts as sent whole once it has gone out.
TEST(UpgradeRun, TheLastBlockUnansweredOnASlowLineStillEndsInSuccess) {
    devsim::Options options;
    options.restartAfterLastBlock = true;
    const Bytes image = Pattern(2 * 1024 + 5);
    LoadImage(image);
    UpgradeCase run(options);
    run.device.pair.SetPacing(true);
    EXPECT_EQ(run.Run(), 1u);
    EXPECT_EQ(run.device.simulator.Image(), image);
    EXPECT_EQ(run.target.Folded(), Concat(Concat(OpeningEvents(), {"progress 100"}), SuccessEnd()));
}

// What answers a block decides its fate: only a reply whose data byte arrived and holds the
// block's number acknowledges it. On the last block, silence and bytes that are no reply at all
// end the run as an unconfirmed success (the device may restart as it takes it); a reply that
// does not acknowledge it (another number, a refusal, a reply cut before its data byte) sends it
// again, at most six times in all. Each row checks what the device stored against the outcome.
struct BlockAnswer {
    const char* name;
    void (*fault)(devsim::Options&, int block);
    UpgradeOutcome outcome;
    int sends;  // of the faulty block
};

void PrintTo(const BlockAnswer& c, std::ostream* os) {
    *os << c.name;
}

const BlockAnswer kLastBlockAnswers[] = {
    {"the previous number once",
     [](devsim::Options& o, int b) {
         o.wrongEchoBlock = b;
         o.wrongEchoNumber = b - 1;
     },
     UpgradeOutcome::kSucceeded, 2},
    {"the previous number six times",
     [](devsim::Options& o, int b) {
         o.wrongEchoBlock = b;
         o.wrongEchoSends = 6;
         o.wrongEchoNumber = b - 1;
     },
     UpgradeOutcome::kTransferFailed, 6},
    {"a refusal six times",
     [](devsim::Options& o, int b) {
         o.refuseBlock = b;
         o.refuseSends = 6;
     },
     UpgradeOutcome::kTransferFailed, 6},
    {"cut after six bytes once",
     [](devsim::Options& o, int b) {
         o.truncateBlock = b;
         o.truncateLength = 6;
     },
     UpgradeOutcome::kSucceeded, 2},
    {"cut after six bytes six times",
     [](devsim::Options& o, int b) {
         o.truncateBlock = b;
         o.truncateSends = 6;
         o.truncateLength = 6;
     },
     UpgradeOutcome::kTransferFailed, 6},
    {"cut after two bytes six times",
     [](devsim::Options& o, int b) {
         o.truncateBlock = b;
         o.truncateSends = 6;
         o.truncateLength = 2;
     },
     UpgradeOutcome::kTransferFailed, 6},
    {"cut after its data byte",
     [](devsim::Options& o, int b) {
         o.truncateBlock = b;
         o.truncateLength = 7;
     },
     UpgradeOutcome::kSucceeded, 1},
    {"line noise", [](devsim::Options& o, int b) { o.garbageBlock = b; },
     UpgradeOutcome::kSucceededUnconfirmed, 1},
    {"silence", [](devsim::Options& o, int b) { o.dropBlock = b, o.dropSends = 1; },
     UpgradeOutcome::kSucceededUnconfirmed, 1},
    {"the previous number, then a restart",
     [](devsim::Options& o, int b) {
         o.wrongEchoBlock = b;
         o.wrongEchoNumber = b - 1;
         o.restartAfterLastBlock = true;
     },
     UpgradeOutcome::kSucceededUnconfirmed, 2},
};

class TheLastBlock : public ::testing::TestWithParam<BlockAnswer> {};

TEST_P(TheLastBlock, IsTakenOnlyWhenItsOwnReplyCameOrNothingThatIsAReply) {
    const BlockAnswer& c = GetParam();
    devsim::Options options;
    c.fault(options, 3);
    const Bytes image = Pattern(2 * 1024 + 5);
    LoadImage(image);
    UpgradeCase run(options);
    const UINT result = run.Run();
    EXPECT_EQ(run.target.report.outcome, c.outcome);
    EXPECT_EQ(run.device.simulator.SendsOf(3), c.sends);
    const auto events = run.target.Events();
    const bool succeeded = c.outcome != UpgradeOutcome::kTransferFailed;
    EXPECT_EQ(result, succeeded ? 1u : 0u);
    EXPECT_EQ(events.back(), succeeded ? "box 升级成功!" : "progress 0");
    if (c.outcome == UpgradeOutcome::kSucceeded) {
        EXPECT_TRUE(run.device.simulator.ImageComplete());
        EXPECT_EQ(run.device.simulator.Image(), image);
        EXPECT_EQ(run.target.report.acknowledged, 3);
    } else if (c.outcome == UpgradeOutcome::kTransferFailed) {
        EXPECT_FALSE(run.device.simulator.ImageComplete());
        EXPECT_EQ(run.target.report.failedBlock, 3);
        EXPECT_EQ(run.target.report.failedSends, 6);
        EXPECT_FALSE(run.target.report.lineDropped);
    } else {
        EXPECT_EQ(run.target.report.acknowledged, 2);
        EXPECT_EQ(run.target.ProgressSteps().back(), 100);
    }
    EXPECT_EQ(run.target.report.resends, c.sends - 1);
}

INSTANTIATE_TEST_SUITE_P(Table, TheLastBlock, ::testing::ValuesIn(kLastBlockAnswers),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// Block 256 goes out as 0x00: a reply cut short reads its missing data byte as that same 0x00,
// which must not pass for the echo.
TEST(UpgradeRun, AReplyCutBeforeItsDataByteNeverAcknowledgesBlock256) {
    devsim::Options options;
    options.truncateBlock = 256;
    options.truncateLength = 6;
    const Bytes image = Pattern(257 * 1024);
    LoadImage(image);
    UpgradeCase run(options);
    EXPECT_EQ(run.Run(), 1u);
    EXPECT_EQ(run.device.simulator.SendsOf(256), 2);
    EXPECT_EQ(run.device.simulator.Image(), image);
    EXPECT_EQ(run.target.report.outcome, UpgradeOutcome::kSucceeded);
    EXPECT_EQ(run.target.report.resends, 1);
}

TEST(UpgradeRun, AOneBlockImageUnansweredSetsExactlyOneHundred) {
    devsim::Options options;
    options.restartAfterLastBlock = true;
    LoadImage(Pattern(1));
    UpgradeCase run(options);
    EXPECT_EQ(run.Run(), 1u);
    EXPECT_EQ(run.target.ProgressSteps(), std::vector<int>{100});
}

TEST(UpgradeRun, AHangUpMidTransferFailsWithoutHanging) {
    devsim::Options options;
    options.hangUpAfterBlock = 3;
    LoadImage(Pattern(10 * 1024));
    UpgradeCase run(options);
    EXPECT_EQ(run.Run(), 0u);
    const auto events = run.target.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 5], "box 升级失败!");
    EXPECT_EQ(events.back(), "progress 0");
    EXPECT_EQ(run.device.simulator.BlocksStored(), 3u);
}

// A device that drops off the line before the last block was taken does not hold the image:
// that is a failed transfer, never the unconfirmed-last-block success.
TEST(UpgradeRun, ALineThatDropsBeforeTheLastBlockFails) {
    struct Case {
        const char* name;
        std::size_t size;
        int hangUpAfter;  // 0: right after the header
    };
    const Case cases[] = {
        {"after the last but one of three", 3 * 1024, 2},
        {"after the header of a one-block image", 700, 0},
        {"after the header of three blocks", 3 * 1024, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devsim::Options options;
        options.hangUpAfterBlock = c.hangUpAfter;
        LoadImage(Pattern(c.size));
        UpgradeCase run(options);
        EXPECT_EQ(run.Run(), 0u);
        const auto events = run.target.Events();
        EXPECT_NE(std::find(events.begin(), events.end(), "box 升级失败!"), events.end());
        EXPECT_EQ(std::find(events.begin(), events.end(), "box 升级成功!"), events.end());
        EXPECT_EQ(events.back(), "progress 0");
        EXPECT_EQ(run.device.simulator.BlocksStored(), static_cast<std::size_t>(c.hangUpAfter));
    }
}

TEST(UpgradeRun, AnOpenPortIsUsedAsItIs) {
    const Bytes image = Pattern(1500);
    LoadImage(image);
    UpgradeCase run;
    std::snprintf(run.target.port.m_portName, sizeof run.target.port.m_portName, "\\\\.\\COM%d",
                  run.device.comNumber);
    ASSERT_TRUE(run.target.port.Open());
    ASSERT_TRUE(run.target.port.Setup());
    g_portNumber = 0;  // not read when the port is open
    EXPECT_EQ(run.Run(), 1u);
    EXPECT_EQ(run.device.simulator.Image(), image);
}

TEST(UpgradeRun, TheSequenceGoesOnAcrossRuns) {
    LoadImage(Pattern(0));
    {
        UpgradeCase run;
        ASSERT_EQ(run.Run(), 1u);
    }
    UpgradeCase second({}, Sequence::GoesOn);
    ASSERT_EQ(second.Run(), 1u);
    EXPECT_EQ(second.device.simulator.Frames().front(), RequestFrame(3, CMD_START));
}

// Runs side by side, each on a target that names its own port, baud rate and image and counts
// its own frames: every device gets its own image whole, numbered from the start, and the
// program's globals are neither read nor changed.
TEST(UpgradeRun, RunsSideBySideKeepToWhatTheirTargetsGive) {
    class OwnTarget final : public CPortUpgradeTarget {
      public:
        OwnTarget(int port, Bytes image) : m_number(port), m_image(IMAGE_BUFFER_SIZE) {
            std::copy(image.begin(), image.end(), m_image.begin());
            m_length = static_cast<DWORD>(image.size());
        }
        void EnableBrowse(BOOL) override {}
        void EnableUpgrade(BOOL) override {}
        void SetUpgradeCaption(LPCSTR) override {}
        void SetProgress(int) override {}
        void ShowMessage(LPCSTR) override {}
        int PortNumber() override { return m_number; }
        int BaudRate() override { return 115200; }
        DWORD ImageLength() override { return m_length; }
        const BYTE* Image() override { return m_image.data(); }

      private:
        const int m_number;
        std::vector<BYTE> m_image;
        DWORD m_length = 0;
    };
    constexpr int kRuns = 4;
    g_portNumber = 0;  // a run that read the globals would fail to open
    g_imageLength = 0;
    const BYTE sequenceBefore = g_frameSequence;
    std::vector<std::unique_ptr<SimulatedDevice>> devices;
    std::vector<std::unique_ptr<OwnTarget>> targets;
    std::vector<Bytes> images;
    for (int i = 0; i < kRuns; ++i) {
        devices.push_back(std::make_unique<SimulatedDevice>());
        images.push_back(Pattern(3000 + 1500 * static_cast<std::size_t>(i), i));
        targets.push_back(std::make_unique<OwnTarget>(devices.back()->comNumber, images.back()));
    }
    std::vector<CUpgradeStop> stops(kRuns);
    std::vector<UINT> results(kRuns, 0);
    std::vector<std::thread> workers;
    for (int i = 0; i < kRuns; ++i)
        workers.emplace_back([&, i] { results[i] = RunUpgrade(*targets[i], stops[i]); });
    for (std::thread& worker : workers)
        worker.join();
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i], 1u);
        EXPECT_EQ(devices[i]->simulator.Image(), images[i]);
        EXPECT_EQ(devices[i]->simulator.Frames().front(), RequestFrame(0, CMD_START));
    }
    EXPECT_EQ(g_frameSequence, sequenceBefore);
}

// What a front-end learns beyond the controls: the stages, each acknowledged block with the bytes
// taken so far, each resend with its number, and one report at the end.
TEST(UpgradeRun, TellsItsProgressInTypedEvents) {
    devsim::Options options;
    options.dropBlock = 2;
    options.dropSends = 2;
    options.queryAnswerFrom = 3;
    LoadImage(Pattern(2500));
    UpgradeCase run(options);
    ASSERT_EQ(run.Run(), 1u);
    EXPECT_EQ(
        run.target.progress,
        (std::vector<std::string>{"phase opening", "phase waiting", "poll 1/30", "poll 2/30",
                                  "poll 3/30", "phase transfer 2500 3", "ack 1 1024", "resend 2 #2",
                                  "resend 2 #3", "ack 2 2048", "ack 3 2500", "phase final wait"}));
    EXPECT_EQ(run.target.outcomes, 1);
    EXPECT_EQ(run.target.report.outcome, UpgradeOutcome::kSucceeded);
    EXPECT_EQ(run.target.report.acknowledged, 3);
    EXPECT_EQ(run.target.report.blockSends, 5);
    EXPECT_EQ(run.target.report.resends, 2);
}

// What the target had been told when the run's last box came: the outcomes so far and the last
// one's report, for a front-end that shows the reason in that box.
struct ToldAtBox {
    int outcomes = -1;
    UpgradeReport report;
};

void WatchTheBox(RecordingTarget& target, ToldAtBox* told) {
    target.onEvent = [&target, told](const std::string& event) {
        if (event.rfind("box ", 0) == 0) {
            std::lock_guard lock(target.mutex);
            told->outcomes = target.outcomes;
            told->report = target.report;
        }
    };
}

// Every end gives exactly one report, and the report says which end it was; where the end shows
// a box, the report comes before it, complete.
TEST(UpgradeRun, EveryEndIsReportedWithItsOutcome) {
    struct Case {
        const char* name;
        devsim::Options options;
        std::size_t size;
        bool noPort;
        UpgradeOutcome outcome;
        int acknowledged;
        int failedBlock;
        int failedSends;
        bool lineDropped;
    };
    devsim::Options silent;
    silent.silent = true;
    devsim::Options refusesBlock2;
    refusesBlock2.dropBlock = 2;
    refusesBlock2.dropSends = 6;
    devsim::Options restarts;
    restarts.restartAfterLastBlock = true;
    devsim::Options dropsOff;
    dropsOff.hangUpAfterBlock = 0;
    const Case cases[] = {
        {"succeeded", {}, 3000, false, UpgradeOutcome::kSucceeded, 3, 0, 0, false},
        {"empty image", {}, 0, false, UpgradeOutcome::kSucceeded, 0, 0, 0, false},
        {"last unconfirmed", restarts, 3000, false, UpgradeOutcome::kSucceededUnconfirmed, 2, 0, 0,
         false},
        {"block refused", refusesBlock2, 3000, false, UpgradeOutcome::kTransferFailed, 1, 2, 6,
         false},
        {"device gone", dropsOff, 3000, false, UpgradeOutcome::kTransferFailed, 0, 1, 6, true},
        {"no port", {}, 10, true, UpgradeOutcome::kPortNotOpened, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadImage(Pattern(c.size));
        UpgradeCase run(c.options);
        if (c.noPort)
            g_portNumber = 0;
        ToldAtBox told;
        WatchTheBox(run.target, &told);
        const UINT result = run.Run();
        const bool succeeded = c.outcome == UpgradeOutcome::kSucceeded ||
                               c.outcome == UpgradeOutcome::kSucceededUnconfirmed;
        EXPECT_EQ(result, succeeded ? 1u : 0u);
        EXPECT_EQ(run.target.outcomes, 1);
        EXPECT_EQ(run.target.report.outcome, c.outcome);
        EXPECT_EQ(run.target.report.acknowledged, c.acknowledged);
        EXPECT_EQ(run.target.report.failedBlock, c.failedBlock);
        EXPECT_EQ(run.target.report.failedSends, c.failedSends);
        EXPECT_EQ(run.target.report.lineDropped, c.lineDropped);
        EXPECT_EQ(told.outcomes, 1) << "the report comes before the box";
        EXPECT_EQ(told.report.outcome, c.outcome);
        EXPECT_EQ(told.report.acknowledged, c.acknowledged);
        EXPECT_EQ(told.report.failedBlock, c.failedBlock);
        EXPECT_EQ(told.report.failedSends, c.failedSends);
        EXPECT_EQ(told.report.lineDropped, c.lineDropped);
    }
    // Silence takes 30 polls: one case of its own rather than a slow row.
    LoadImage(Pattern(10));
    UpgradeCase quiet(silent);
    ToldAtBox told;
    WatchTheBox(quiet.target, &told);
    EXPECT_EQ(quiet.Run(), 0u);
    EXPECT_EQ(quiet.target.report.outcome, UpgradeOutcome::kNoResponse);
    EXPECT_EQ(told.outcomes, 1);
    EXPECT_EQ(told.report.outcome, UpgradeOutcome::kNoResponse);
    EXPECT_EQ(quiet.target.ProgressWithoutPolls(),
              (std::vector<std::string>{"phase opening", "phase waiting"}));
}

// Stop from another thread at a chosen moment; the run must end at once and touch nothing more.
TEST(UpgradeStop, WhileWaitingForTheDevice) {
    devsim::Options options;
    options.silent = true;
    LoadImage(Pattern(10));
    UpgradeCase run(options);
    std::thread stopper([&] {
        ASSERT_TRUE(run.device.simulator.WaitForFrames(3, 60s));  // start and two polls
        EndUpgradeRun(run.stop, run.target.port, nullptr);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run.Run(), 0u);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "far from 30 polls";
    EXPECT_EQ(run.target.Events(),
              (std::vector<std::string>{"browse off", "upgrade off", "caption 等待响应"}));
    const std::size_t frames = run.device.simulator.FrameCount();
    EXPECT_LE(frames, 4u);
    EXPECT_NE(run.target.port.m_hPort, INVALID_HANDLE_VALUE) << "left for Stop to close";
}

TEST(UpgradeStop, MidTransferSendsNoFurtherBlock) {
    LoadImage(Pattern(100 * 1024));
    UpgradeCase run;
    run.target.onEvent = [&](const std::string& event) {
        if (event == "progress 5")
            run.stop.Request();  // after block 4, as Stop would
    };
    EXPECT_EQ(run.Run(), 0u);
    EXPECT_EQ(run.target.Events().back(), "progress 5");
    EXPECT_EQ(run.device.simulator.FrameCount(), 3u + 4u);
    EXPECT_EQ(run.target.outcomes, 1);
    EXPECT_EQ(run.target.report.outcome, UpgradeOutcome::kStopped);
    EXPECT_EQ(run.target.report.acknowledged, 4);
}

// A stop while the failure box is shown: the report told before the box stands, alone, and the
// controls the run would have put back are left to Stop.
TEST(UpgradeStop, AfterTheFailureBoxKeepsTheReportTold) {
    devsim::Options options;
    options.dropBlock = 2;
    options.dropSends = 6;
    LoadImage(Pattern(3000));
    UpgradeCase run(options);
    run.target.onEvent = [&](const std::string& event) {
        if (event == "box 升级失败!")
            run.stop.Request();
    };
    EXPECT_EQ(run.Run(), 0u);
    EXPECT_EQ(run.target.Events().back(), "box 升级失败!");
    EXPECT_EQ(run.target.outcomes, 1);
    EXPECT_EQ(run.target.report.outcome, UpgradeOutcome::kTransferFailed);
    EXPECT_EQ(run.target.report.failedBlock, 2);
}

// A stop while the run waits for its final reply, after every block was acknowledged: the
// report says where it ended, so that its explanation can say what the device has.
TEST(UpgradeStop, DuringTheFinalWaitIsReportedAsSuch) {
    const Bytes image = Pattern(3000);
    LoadImage(image);
    UpgradeCase run;
    run.target.onProgress = [&](const std::string& text) {
        if (text == "phase final wait")
            run.stop.Request();
    };
    EXPECT_EQ(run.Run(), 0u);
    EXPECT_EQ(run.target.report.outcome, UpgradeOutcome::kStopped);
    EXPECT_EQ(run.target.report.phase, UpgradePhase::kFinalWait);
    EXPECT_EQ(run.target.report.acknowledged, 3);
    EXPECT_EQ(run.target.report.blocks, 3);
    EXPECT_EQ(run.device.simulator.Image(), image);
}

// A stop that cuts a block's reply wait short leaves the block unacknowledged but not resent:
// the report counts no resend that the target was not told of.
TEST(UpgradeStop, InABlocksReplyWaitCountsNoResend) {
    devsim::Options options;
    options.dropBlock = 2;
    options.dropSends = 6;
    LoadImage(Pattern(3 * 1024));
    UpgradeCase run(options);
    std::thread stopper([&] {
        // Start, poll, header, block 1 and block 2, whose answer never comes.
        EXPECT_TRUE(run.device.simulator.WaitForFrames(5, 60s));
        EndUpgradeRun(run.stop, run.target.port, nullptr);
    });
    EXPECT_EQ(run.Run(), 0u);
    stopper.join();
    EXPECT_EQ(run.target.report.outcome, UpgradeOutcome::kStopped);
    const auto progress = run.target.ProgressWithoutPolls();
    const auto told = std::count_if(progress.begin(), progress.end(), [](const std::string& p) {
        return p.rfind("resend ", 0) == 0;
    });
    EXPECT_EQ(run.target.report.resends, static_cast<int>(told));
    EXPECT_EQ(run.target.report.blockSends, 2);
}

// What came back to the polls, for the explanation of a device that never answered as it
// should: the bytes and the first of them, or that the port vanished.
TEST(UpgradeRun, ThePollsKeepWhatCameBack) {
    {
        SCOPED_TRACE("a stray byte before every reply");
        devsim::Options options;
        options.strayByte = true;
        LoadImage(Pattern(10));
        UpgradeCase run(options);
        EXPECT_EQ(run.Run(), 0u);
        const UpgradeReport& r = run.target.report;
        EXPECT_EQ(r.outcome, UpgradeOutcome::kNoResponse);
        EXPECT_EQ(r.pollBytes, 30 * 8) << "every read takes a whole reply's count";
        EXPECT_EQ(r.pollReplies, 0);
        ASSERT_EQ(r.pollBytesKept, UpgradeReport::kPollBytesKept);
        // The first poll is the second frame: sequence 1.
        const Bytes first(r.pollFirstBytes, r.pollFirstBytes + 8);
        EXPECT_EQ(first, (Bytes{0x00, 0x55, 0xAA, 0x10, 0x04, 0x46, 0x03, 0x01}));
        EXPECT_FALSE(r.lineDropped);
    }
    {
        SCOPED_TRACE("a flood of 55 AA");
        devsim::Options options;
        options.flood = true;
        LoadImage(Pattern(10));
        UpgradeCase run(options);
        EXPECT_EQ(run.Run(), 0u);
        EXPECT_EQ(run.target.report.pollBytes, 30 * 8);
        EXPECT_EQ(run.target.report.pollReplies, 0);
        EXPECT_EQ(run.target.report.pollFirstBytes[2], 0x55);
    }
    {
        SCOPED_TRACE("the port vanishes at the third poll");
        devsim::Options options;
        options.hangUpAtQuery = 3;
        options.queryAnswerFrom = 31;  // never ready
        LoadImage(Pattern(10));
        UpgradeCase run(options);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run.Run(), 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "no poll waits its time out";
        EXPECT_EQ(run.target.report.outcome, UpgradeOutcome::kNoResponse);
        EXPECT_TRUE(run.target.report.lineDropped);
        EXPECT_EQ(run.device.simulator.QueryAttempts(), 3) << "no poll after the port vanished";
        EXPECT_EQ(run.target.Events().back(), "box 下位机无响应!");
    }
}

TEST(UpgradeStop, CutsAReplyWaitShort) {
    devsim::Options options;
    options.replyDelay = 2500ms;  // every answer comes late, but within the block's 3 s
    LoadImage(Pattern(3 * 1024));
    UpgradeCase run(options);
    CUpgradeStop& stop = run.stop;
    std::thread worker([&] { run.Run(); });
    // Not an ASSERT: returning would leave the worker unjoined and end the whole executable.
    EXPECT_TRUE(run.device.simulator.WaitForFrames(1, 60s));
    const auto asked = std::chrono::steady_clock::now();
    EndUpgradeRun(stop, run.target.port, nullptr);
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2000ms) << "the wait did not run out";
    EXPECT_EQ(run.device.simulator.FrameCount(), 1u);
}

}  // namespace
}  // namespace upgrade_test
