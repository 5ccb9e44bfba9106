/*
 * Runs the simulated device behind a real pseudo-terminal and talks to it as a host would, then
 * checks the command line and the COM links that name its port. In the runner tests a
 * DeviceSimulator decides the answers, a PtyLink carries the bytes and a DeviceRunner joins the
 * two, while HostEnd writes requests to the slave and reads replies under a deadline. The slave's
 * path has to be taken from the link before the link is moved into the runner. The simulator is
 * declared before the runner, which refers to it, and so outlives it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "tests/support/RequestFrame.h"
#include "tools/devsim/CommandLine.h"
#include "tools/devsim/DeviceLink.h"
#include "tools/devsim/PortsDir.h"

namespace devsim {
namespace {

using namespace std::chrono_literals;

// The host's end of the pty, in raw mode.
class HostEnd {
  public:
    // Opens blocking, so a write waits for room instead of coming back short. Without raw mode the
    // line discipline could echo replies and translate or hold back bytes. A failed open leaves
    // fd_ at -1, which ok() reports.
    explicit HostEnd(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (fd_ >= 0 && ::tcgetattr(fd_, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~HostEnd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void Write(const Bytes& bytes) {
        // ASSERT_EQ leaves just this function on failure, not the calling test, which goes on to
        // its own checks.
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads until `count` bytes came, the line fails, or `timeout` passed; -1 marks a failed read.
    Bytes Read(std::size_t count, std::chrono::milliseconds timeout, bool* failed = nullptr) {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd pfd{fd_, POLLIN, 0};
            // A timeout ends the read without touching *failed. A hang-up also wakes poll, and the
            // read after it then returns 0 or an error, so silence and a lost line can be told
            // apart.
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                break;
            std::uint8_t buffer[256];
            const auto n = ::read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) {
                if (failed != nullptr)
                    *failed = true;
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

  private:
    int fd_ = -1;
};

// CMD_START with sequence 0: length 3 covers the two command bytes and the checksum, and the
// checksum is 00^03^06^02 = 07.
const Bytes kStart = {0x55, 0xAA, 0x00, 0x03, 0x06, 0x02, 0x07};
// CMD_QUERY with sequence 1, which goes in the high nibble: 10^03^06^03 = 16.
const Bytes kQuery = {0x55, 0xAA, 0x10, 0x03, 0x06, 0x03, 0x16};

TEST(DeviceRunner, AnswersOverAPty) {
    DeviceSimulator sim;
    auto link = std::make_unique<PtyLink>();
    const std::string path = link->SlavePath();
    DeviceRunner runner(sim, std::move(link));
    HostEnd host(path);
    ASSERT_TRUE(host.ok());
    host.Write(kStart);
    EXPECT_EQ(host.Read(8, 10s), DeviceSimulator::MakeReply(0, 0x4602, {0x01}));
    host.Write(kQuery);
    EXPECT_EQ(host.Read(8, 10s), DeviceSimulator::MakeReply(1, 0x4603, {0x01}));
    EXPECT_EQ(sim.Frames(), (std::vector<Bytes>{kStart, kQuery}));
}

TEST(DeviceRunner, ServesAgainAfterTheHostClosedAndReopened) {
    DeviceSimulator sim;
    auto link = std::make_unique<PtyLink>();
    const std::string path = link->SlavePath();
    DeviceRunner runner(sim, std::move(link));
    for (int round = 0; round < 2; ++round) {
        // The host closes at the end of each round, so the second round opens a slave that had no
        // user in between.
        HostEnd host(path);
        host.Write(kStart);
        EXPECT_EQ(host.Read(8, 10s).size(), 8u) << "round " << round;
    }
}

TEST(DeviceRunner, HangsUpAfterTheChosenBlock) {
    Options options;
    options.hangUpAfterBlock = 0;  // right after answering the header
    DeviceSimulator sim(options);
    auto link = std::make_unique<PtyLink>();
    const std::string path = link->SlavePath();
    DeviceRunner runner(sim, std::move(link));
    HostEnd host(path);
    host.Write(kStart);
    host.Read(8, 10s);
    // The header with sequence 2: 0A is 7 payload bytes plus 3, and 00 00 27 10 announces 10,000
    // bytes.
    host.Write(
        {0x55, 0xAA, 0x20, 0x0A, 0x06, 0x04, 0x00, 0x00, 0x00, 0x27, 0x10, 0x04, 0x00, 0x1B});
    EXPECT_EQ(host.Read(8, 10s).size(), 8u);
    // Waiting for the runner to hang up first makes the read below meet a dead line, not a race
    // with the closing.
    EXPECT_TRUE(runner.WaitForHangUp(10s));
    bool failed = false;
    host.Read(1, 10s, &failed);
    EXPECT_TRUE(failed) << "the host sees the line gone, not a silent line";
}

TEST(DeviceRunner, PacingAndDelayHoldTheReplyBack) {
    Options options;
    options.paceBaud = 300;  // 7 bytes in and 8 out: 500 ms on the wire
    options.replyDelay = 200ms;
    DeviceSimulator sim(options);
    auto link = std::make_unique<PtyLink>();
    const std::string path = link->SlavePath();
    DeviceRunner runner(sim, std::move(link));
    HostEnd host(path);
    const auto start = std::chrono::steady_clock::now();
    host.Write(kStart);
    EXPECT_EQ(host.Read(8, 20s).size(), 8u);
    // 500 ms of pacing plus the 200 ms delay make 700 ms; the bound leaves 10 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 690ms);  // a lower bound only
}

TEST(DeviceRunner, StopsPromptlyWhileIdleOrDelaying) {
    Options options;
    options.replyDelay = std::chrono::hours(1);
    DeviceSimulator sim(options);
    auto link = std::make_unique<PtyLink>();
    HostEnd host(link->SlavePath());
    DeviceRunner runner(sim, std::move(link));
    host.Write(kStart);
    // The frame has been received, so Stop() comes while the reply is being held back.
    ASSERT_TRUE(sim.WaitForFrames(1, 10s));
    runner.Stop();  // must not wait out the hour
    SUCCEED();
}

// Over a real line: a frame cut short gives way to the next request, and a frame that the line
// brings in pieces at its own rate (no pause between them) is not taken for a cut one.
TEST(DeviceRunner, ResynchronisesAfterACutFrameButKeepsAPacedOne) {
    Options options;
    options.paceBaud = 9600;
    DeviceSimulator sim(options);
    auto link = std::make_unique<PtyLink>();
    const std::string path = link->SlavePath();
    DeviceRunner runner(sim, std::move(link));
    HostEnd host(path);
    // Announces 00 00 04 00 = 1,024 bytes, so a single block completes the image.
    const Bytes header = RequestFrame(2, kCmdTransfer, {0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00});
    Bytes payload(kBlockPayload, 0x5A);
    payload[0] = 1;
    const Bytes block = RequestFrame(3, kCmdTransfer, payload);

    host.Write(kStart);
    EXPECT_EQ(host.Read(8, 20s).size(), 8u);
    host.Write(header);
    EXPECT_EQ(host.Read(8, 20s), DeviceSimulator::MakeReply(2, 0x4604, {0x00}));
    // These 20 bytes promise a full block, so the device holds them until the query shows that the
    // rest is not coming.
    host.Write(Bytes(block.begin(), block.begin() + 20));  // cut short
    host.Write(kQuery);
    EXPECT_EQ(host.Read(8, 20s), DeviceSimulator::MakeReply(1, 0x4603, {0x01}));
    // The block in two writes: the second arrives while the first is still on the wire.
    host.Write(Bytes(block.begin(), block.begin() + 500));
    // At ten bits a byte, 9600 baud carries 960 bytes a second, so the first 500 take about 520
    // ms.
    host.Write(Bytes(block.begin() + 500, block.end()));
    EXPECT_EQ(host.Read(8, 20s), DeviceSimulator::MakeReply(3, 0x4604, {0x01}));
    EXPECT_EQ(sim.BlocksStored(), 1u);
    // One partial comes from the cut frame; a second would mean the paced block was dropped as
    // well.
    EXPECT_EQ(sim.DroppedPartials(), 1u);
}

TEST(CommandLine, ParsesEveryFault) {
    CommandLine cli;
    std::string error;
    ASSERT_TRUE(ParseCommandLine({"--link",
                                  "COM7",
                                  "--ports-dir",
                                  "/tmp/p",
                                  "--save",
                                  "out.bin",
                                  "--silent",
                                  "--query-from",
                                  "30",
                                  "--ignore-header",
                                  "--drop-block",
                                  "3:5",
                                  "--wrong-echo",
                                  "4",
                                  "--garbage",
                                  "5:2",
                                  "--truncate",
                                  "6:1:6",
                                  "--delay",
                                  "250",
                                  "--restart-after-last",
                                  "--hang-up-after",
                                  "9",
                                  "--pace",
                                  "115200"},
                                 cli, error))
        << error;
    const Options& o = cli.options;
    EXPECT_EQ(cli.linkNumber, 7);
    EXPECT_EQ(cli.portsDir, "/tmp/p");
    EXPECT_EQ(cli.savePath, "out.bin");
    EXPECT_TRUE(o.silent);
    EXPECT_EQ(o.queryAnswerFrom, 30);
    EXPECT_TRUE(o.ignoreHeader);
    EXPECT_EQ(o.dropBlock, 3);
    EXPECT_EQ(o.dropSends, 5);
    EXPECT_EQ(o.wrongEchoBlock, 4);
    // No count follows the 4, so one send is affected.
    EXPECT_EQ(o.wrongEchoSends, 1);
    EXPECT_EQ(o.garbageBlock, 5);
    EXPECT_EQ(o.garbageSends, 2);
    EXPECT_EQ(o.truncateBlock, 6);
    EXPECT_EQ(o.truncateSends, 1);
    EXPECT_EQ(o.truncateLength, 6u);
    EXPECT_EQ(o.replyDelay, 250ms);
    EXPECT_TRUE(o.restartAfterLastBlock);
    EXPECT_EQ(o.hangUpAfterBlock, 9);
    EXPECT_EQ(o.paceBaud, 115200u);
    // The room for an image, which refuses larger headers, is part of what the device does.
    EXPECT_NE(std::string(kUsage).find("524288"), std::string::npos);
    // The help fits a terminal of 80 columns (it is ASCII: a byte a column).
    const std::string usage = kUsage;
    for (std::size_t start = 0, end = 0; start < usage.size(); start = end + 1) {
        end = usage.find('\n', start);
        EXPECT_LE(usage.substr(start, end - start).size(), 80u) << usage.substr(start, end - start);
        // When the last line has no newline, end is npos, and end + 1 would wrap to 0 and start
        // the scan again.
        if (end == std::string::npos) {
            break;
        }
    }
}

TEST(CommandLine, RefusesBadInputWithAReason) {
    // Out-of-range ports, a path in place of a name, malformed or surplus fields, a missing value,
    // a negative rate and an unknown option.
    const std::vector<std::vector<std::string>> cases = {
        {"--link", "COM0"},        {"--link", "COM1025"},
        {"--link", "../COM3"},     {"--drop-block", "x"},
        {"--drop-block", "1:2:3"}, {"--delay"},
        {"--pace", "-5"},          {"--bogus"},
        {"--query-from", "3x"}};
    for (const auto& args : cases) {
        CommandLine cli;
        std::string error;
        EXPECT_FALSE(ParseCommandLine(args, cli, error)) << args[0];
        EXPECT_FALSE(error.empty());
    }
}

TEST(PortsDir, LinksAPtyAsComNAndCleansUp) {
    namespace fs = std::filesystem;
    // The process id keeps concurrent runs apart; the removal clears what an earlier run with the
    // same id left.
    const std::string dir = ::testing::TempDir() + "devsim-ports-" + std::to_string(::getpid());
    fs::remove_all(dir);
    std::string error;
    ASSERT_TRUE(CreatePortLink(dir, 7, "/dev/pts/1234567", error)) << error;
    EXPECT_EQ(fs::read_symlink(dir + "/COM7"), "/dev/pts/1234567");
    // A dangling link from an earlier run is replaced; a live file is kept.
    ASSERT_TRUE(CreatePortLink(dir, 7, "/dev/null", error)) << error;
    EXPECT_FALSE(CreatePortLink(dir, 7, "/dev/zero", error));
    EXPECT_EQ(fs::read_symlink(dir + "/COM7"), "/dev/null");
    RemovePortLink(dir, 7, "/dev/zero");  // not ours: stays
    EXPECT_TRUE(fs::is_symlink(dir + "/COM7"));
    RemovePortLink(dir, 7, "/dev/null");
    // symlink_status looks at the link itself; plain exists would follow it and report on its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/COM7")));
    EXPECT_FALSE(CreatePortLink(dir, 0, "/dev/null", error));
    EXPECT_EQ(ParseComNumber("COM12"), 12);
    EXPECT_EQ(ParseComNumber("12"), 12);
    // 0 is the refusal value, given here for the leading zero.
    EXPECT_EQ(ParseComNumber("COM012"), 0);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace devsim
