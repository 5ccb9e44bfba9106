/*
 * Feeds request frames straight into a DeviceSimulator, without a line or a thread, and compares
 * its replies, counters and stored image with bytes built independently. Block, RequestFrame and
 * HeaderPayload make the requests, Ack the expected replies, and Open brings a device to the point
 * where block 1 is due. A run goes CMD_START, queries, header, then blocks in order from 1; the
 * tests break that order, cut the frames or switch on a fault through Options. Pauses are
 * simulated by passing arrival times to Feed, so no test sleeps.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "tests/support/PatternBytes.h"
#include "tests/support/RequestFrame.h"
#include "tools/devsim/DeviceSimulator.h"

namespace devsim {
namespace {

// Builds the payload for one block: the low byte of its number, then its slice of the image,
// zero-filled past the end. Numbers start at 1, so block 301 carries 301 - 256 = 45 and starts at
// offset 300 * kBlockSize.
Bytes Block(int number, const Bytes& image) {
    Bytes payload(kBlockPayload, 0);
    payload[0] = static_cast<std::uint8_t>(number & 0xFF);
    const std::size_t offset = static_cast<std::size_t>(number - 1) * kBlockSize;
    for (std::size_t i = 0; i < kBlockSize && offset + i < image.size(); ++i)
        payload[1 + i] = image[offset + i];
    return payload;
}

// A reply with one data byte is eight bytes long: sync pair, sequence nibble and length, two
// command bytes, the data at index 6 and the checksum. The tests index and cut replies by this
// layout.
Bytes Ack(std::uint8_t seq, std::uint16_t replyCommand, std::uint8_t data) {
    return DeviceSimulator::MakeReply(seq, replyCommand, {data});
}

Bytes Pattern(std::size_t size) {
    return testsupport::PatternBytes(size);
}

// Feeds one frame and returns the replies it produced.
std::vector<Bytes> Send(DeviceSimulator& sim, const Bytes& frame) {
    // Keeps the replies and discards the hang-up flag and the log, so tests that check those call
    // Feed themselves.
    return sim.Feed(frame).replies;
}

// Drives the opening of a run: CMD_START, one CMD_QUERY, the header.
void Open(DeviceSimulator& sim, std::uint32_t length) {
    // Uses sequence numbers 0 to 2 and adds three to FrameCount, which tests counting frames have
    // to include. The replies are not checked here.
    Send(sim, RequestFrame(0, kCmdStart));
    Send(sim, RequestFrame(1, kCmdQuery));
    Send(sim, RequestFrame(2, kCmdTransfer, HeaderPayload(length)));
}

TEST(DeviceSimulator, RepliesCarryTheOrvikLayoutAndAChecksum) {
    // The length 04 is one data byte plus 3, and the checksum, 04^46^03^01 = 40, leaves out the
    // sync pair.
    EXPECT_EQ(DeviceSimulator::MakeReply(0, 0x4603, {0x01}),
              (Bytes{0x55, 0xAA, 0x00, 0x04, 0x46, 0x03, 0x01, 0x04 ^ 0x46 ^ 0x03 ^ 0x01}));
    DeviceSimulator sim;
    EXPECT_EQ(Send(sim, RequestFrame(0, kCmdStart)), std::vector<Bytes>{Ack(0, 0x4602, 0x01)});
    // The reply repeats the request's sequence nibble.
    EXPECT_EQ(Send(sim, RequestFrame(5, kCmdQuery)), std::vector<Bytes>{Ack(5, 0x4603, 0x01)});
    EXPECT_EQ(Send(sim, RequestFrame(6, kCmdTransfer, HeaderPayload(10000))),
              std::vector<Bytes>{Ack(6, 0x4604, 0x00)});
    EXPECT_TRUE(sim.HeaderSeen());
    EXPECT_EQ(sim.AnnouncedLength(), 10000u);
    EXPECT_EQ(sim.FrameCount(), 3u);
}

TEST(DeviceSimulator, FindsFramesAcrossChunksAndSkipsNoiseAndBadChecksums) {
    DeviceSimulator sim;
    // The 0x55 is followed by 0x13, not 0xAA, so the search for a frame has to go on past it.
    Bytes stream = {0x00, 0x55, 0x13};  // noise, and a lone sync byte
    Bytes broken = RequestFrame(1, kCmdQuery);
    broken.back() ^= 0xFF;  // wrong checksum: no answer
    const Bytes good = RequestFrame(2, kCmdQuery);
    stream.insert(stream.end(), broken.begin(), broken.end());
    stream.insert(stream.end(), good.begin(), good.end());
    std::vector<Bytes> replies;
    for (const std::uint8_t byte : stream) {  // one byte at a time, as a slow line delivers
        auto out = sim.Feed(&byte, 1);
        replies.insert(replies.end(), out.replies.begin(), out.replies.end());
    }
    // Two requests were whole in length, but one reply comes back. BadFrames below counts the
    // failed checksum and not the noise.
    EXPECT_EQ(replies, std::vector<Bytes>{Ack(2, 0x4603, 0x01)});
    EXPECT_EQ(sim.Frames(), std::vector<Bytes>{good});
    EXPECT_EQ(sim.BadFrames(), 1u);
}

TEST(DeviceSimulator, StoresTheImageBlockByBlockIncludingWrappedBlockNumbers) {
    const Bytes image = Pattern(300 * kBlockSize + 17);  // 301 blocks: numbers wrap after 255
    DeviceSimulator sim;
    Open(sim, static_cast<std::uint32_t>(image.size()));
    // Passes 255, where the number byte wraps: block 256 is sent and echoed as 0, and block 301 as
    // 45.
    for (int b = 1; b <= 301; ++b) {
        auto replies =
            Send(sim, RequestFrame(static_cast<std::uint8_t>(b), kCmdTransfer, Block(b, image)));
        ASSERT_EQ(replies.size(), 1u) << "block " << b;
        EXPECT_EQ(replies[0][6], static_cast<std::uint8_t>(b & 0xFF)) << "block " << b;
    }
    EXPECT_TRUE(sim.ImageComplete());
    // The last block holds 17 image bytes; equality shows that its zero fill was not stored.
    EXPECT_EQ(sim.Image(), image);
    EXPECT_EQ(sim.BlocksStored(), 301u);
}

TEST(DeviceSimulator, ARepeatedBlockIsAnsweredAndAnOutOfOrderOneIsNot) {
    const Bytes image = Pattern(3 * kBlockSize);
    DeviceSimulator sim;
    Open(sim, static_cast<std::uint32_t>(image.size()));
    EXPECT_EQ(Send(sim, RequestFrame(3, kCmdTransfer, Block(1, image))).size(), 1u);
    // The same block again with a new sequence number, as a host sends it after losing the reply:
    // answered, but not stored twice.
    EXPECT_EQ(Send(sim, RequestFrame(4, kCmdTransfer, Block(1, image))).size(),
              1u);  // its ack was lost
    // Block 2 is due, so block 3 gets no answer and is counted; answering it would let the host
    // leave a hole in the image.
    EXPECT_TRUE(Send(sim, RequestFrame(5, kCmdTransfer, Block(3, image))).empty());
    EXPECT_EQ(sim.OutOfOrderBlocks(), 1u);
    EXPECT_EQ(sim.BlocksStored(), 1u);
    EXPECT_EQ(sim.SendsOf(1), 2);
}

TEST(DeviceSimulator, AnswersQueriesOnlyFromTheChosenAttemptOfEachRun) {
    Options options;
    options.queryAnswerFrom = 3;
    DeviceSimulator sim(options);
    // The second run shows that CMD_START resets the count: without that its first query would be
    // attempt 4 and be answered.
    for (int run = 0; run < 2; ++run) {
        Send(sim, RequestFrame(0, kCmdStart));
        EXPECT_TRUE(Send(sim, RequestFrame(1, kCmdQuery)).empty());
        EXPECT_TRUE(Send(sim, RequestFrame(2, kCmdQuery)).empty());
        EXPECT_EQ(Send(sim, RequestFrame(3, kCmdQuery)).size(), 1u);
        EXPECT_EQ(sim.QueryAttempts(), 3);
    }
}

// One row per block fault: what the first sends of block 2 get back, and what the next gets.
struct BlockFault {
    // Names the test instance and is what PrintTo writes, so it has to be unique and a valid test
    // name.
    const char* name;
    void (*apply)(Options&);
    // Has to equal the send count the options set or default to, as the send after these is
    // expected to succeed.
    int faultySends;
    // 8 is the size of a whole reply, so there the fault is in its content.
    std::size_t faultyReplyBytes;  // 0: no reply at all
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would print the struct
// as raw bytes.
void PrintTo(const BlockFault& f, std::ostream* os) {
    *os << f.name;
}

class BlockFaults : public ::testing::TestWithParam<BlockFault> {};

// Block 1 passes untouched, block 2 meets the fault for the row's number of sends and then
// succeeds, and block 3 shows that the device goes on normally afterwards.
TEST_P(BlockFaults, HitOnlyTheirBlockAndSends) {
    Options options;
    GetParam().apply(options);
    const Bytes image = Pattern(3 * kBlockSize);
    DeviceSimulator sim(options);
    Open(sim, static_cast<std::uint32_t>(image.size()));
    EXPECT_EQ(Send(sim, RequestFrame(3, kCmdTransfer, Block(1, image))),
              std::vector<Bytes>{Ack(3, 0x4604, 0x01)});
    for (int send = 1; send <= GetParam().faultySends; ++send) {
        const auto replies = Send(sim, RequestFrame(4, kCmdTransfer, Block(2, image)));
        if (GetParam().faultyReplyBytes == 0) {
            EXPECT_TRUE(replies.empty()) << "send " << send;
            continue;
        }
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].size(), GetParam().faultyReplyBytes);
        // A reply of full size must still differ from the right acknowledgement, or the host would
        // take the block as stored.
        EXPECT_NE(replies[0], Ack(4, 0x4604, 0x02));
    }
    EXPECT_EQ(sim.BlocksStored(), 1u) << "a faulty answer leaves the block unaccepted";
    EXPECT_EQ(Send(sim, RequestFrame(5, kCmdTransfer, Block(2, image))),
              std::vector<Bytes>{Ack(5, 0x4604, 0x02)});
    EXPECT_EQ(Send(sim, RequestFrame(6, kCmdTransfer, Block(3, image))),
              std::vector<Bytes>{Ack(6, 0x4604, 0x03)});
    EXPECT_EQ(sim.Image(), image);
}

INSTANTIATE_TEST_SUITE_P(Table, BlockFaults,
                         ::testing::Values(BlockFault{"drop",
                                                      [](Options& o) {
                                                          o.dropBlock = 2;
                                                          o.dropSends = 5;
                                                      },
                                                      5, 0},
                                           BlockFault{"wrongEcho",
                                                      [](Options& o) {
                                                          o.wrongEchoBlock = 2;
                                                          o.wrongEchoSends = 2;
                                                      },
                                                      2, 8},
                                           BlockFault{"wrongEchoOfTheBlockBefore",
                                                      [](Options& o) {
                                                          o.wrongEchoBlock = 2;
                                                          // Echoes 1 for block 2, which looks like a late
                                                          // answer to the block before. No count is set, so
                                                          // one send is affected.
                                                          o.wrongEchoNumber = 1;
                                                      },
                                                      1, 8},
                                           BlockFault{"refuse",
                                                      [](Options& o) {
                                                          o.refuseBlock = 2;
                                                          o.refuseSends = 2;
                                                      },
                                                      2, 8},
                                           BlockFault{"garbage",
                                                      [](Options& o) { o.garbageBlock = 2; }, 1, 8},
                                           BlockFault{"truncate",
                                                      [](Options& o) {
                                                          o.truncateBlock = 2;
                                                          o.truncateSends = 3;
                                                          // Five bytes stop short of the data byte at index 6,
                                                          // so the block is not taken.
                                                          o.truncateLength = 5;
                                                      },
                                                      3, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceSimulator, SilentIgnoreHeaderRestartAndHangUp) {
    const Bytes image = Pattern(2 * kBlockSize);
    {
        Options options;
        options.silent = true;
        DeviceSimulator sim(options);
        EXPECT_TRUE(Send(sim, RequestFrame(0, kCmdStart)).empty());
        EXPECT_TRUE(Send(sim, RequestFrame(1, kCmdQuery)).empty());
        EXPECT_EQ(sim.FrameCount(), 2u) << "a silent device still hears";
    }
    {
        Options options;
        options.ignoreHeader = true;
        DeviceSimulator sim(options);
        Send(sim, RequestFrame(0, kCmdStart));
        // The answer alone is withheld: the length is kept and block 1 is accepted, as if the
        // reply had been lost on the way.
        EXPECT_TRUE(Send(sim, RequestFrame(1, kCmdTransfer, HeaderPayload(2048))).empty());
        EXPECT_EQ(sim.AnnouncedLength(), 2048u);
        EXPECT_EQ(Send(sim, RequestFrame(2, kCmdTransfer, Block(1, image))).size(), 1u);
    }
    {
        Options options;
        options.restartAfterLastBlock = true;
        DeviceSimulator sim(options);
        Open(sim, 2048);
        EXPECT_EQ(Send(sim, RequestFrame(3, kCmdTransfer, Block(1, image))).size(), 1u);
        // 2,048 bytes are two blocks, so this one is the last. It is stored without an answer, and
        // the device then ignores the query that comes before CMD_START.
        EXPECT_TRUE(Send(sim, RequestFrame(4, kCmdTransfer, Block(2, image))).empty());
        EXPECT_TRUE(Send(sim, RequestFrame(5, kCmdQuery)).empty());
        EXPECT_TRUE(sim.ImageComplete()) << "the last block was taken before the restart";
        EXPECT_EQ(Send(sim, RequestFrame(6, kCmdStart)).size(), 1u) << "back after the restart";
    }
    {
        Options options;
        options.hangUpAfterBlock = 1;
        DeviceSimulator sim(options);
        Open(sim, 2048);
        // Both blocks arrive in one Feed call, so the hang-up has to stop the parsing in the
        // middle of the input.
        Bytes both = RequestFrame(3, kCmdTransfer, Block(1, image));
        const Bytes next = RequestFrame(4, kCmdTransfer, Block(2, image));
        both.insert(both.end(), next.begin(), next.end());
        const Output out = sim.Feed(both);
        EXPECT_EQ(out.replies.size(), 1u) << "the block is answered, then nothing";
        EXPECT_TRUE(out.hangUp);
        EXPECT_EQ(sim.FrameCount(), 4u);
    }
}

// What the faulty answers carry: another number, a refusal, a reply cut at each byte (the block
// taken once its data byte went out), bytes before every reply, a flood of sync bytes.
TEST(DeviceSimulator, FaultyAnswersCarryWhatTheySay) {
    const Bytes image = Pattern(3 * kBlockSize);
    {
        Options options;
        options.wrongEchoBlock = 2;
        options.wrongEchoNumber = 1;
        options.refuseBlock = 3;
        DeviceSimulator sim(options);
        Open(sim, static_cast<std::uint32_t>(image.size()));
        Send(sim, RequestFrame(3, kCmdTransfer, Block(1, image)));
        EXPECT_EQ(Send(sim, RequestFrame(4, kCmdTransfer, Block(2, image))),
                  std::vector<Bytes>{Ack(4, 0x4604, 0x01)});
        // The wrong echo lasts for one send, so this resend stores block 2 and makes block 3 the
        // one due.
        Send(sim, RequestFrame(5, kCmdTransfer, Block(2, image)));
        Bytes refusal = Ack(6, 0x4604, 0x03);
        // A refusal differs from the acknowledgement in its length byte, 01 instead of 04, and so
        // in its checksum: 60^01^46^04^03 = 20. It still has eight bytes.
        refusal[3] = 0x01;
        refusal.back() = 0x60 ^ 0x01 ^ 0x46 ^ 0x04 ^ 0x03;  // its checksum
        EXPECT_EQ(Send(sim, RequestFrame(6, kCmdTransfer, Block(3, image))),
                  std::vector<Bytes>{refusal});
        EXPECT_EQ(sim.BlocksStored(), 2u) << "neither answer takes the block";
    }
    // Tries each cut from nothing to the whole reply of eight bytes. Length 0 still yields one
    // reply, an empty one, unlike a dropped block, which yields none.
    for (std::size_t length = 0; length <= 8; ++length) {
        SCOPED_TRACE("cut after " + std::to_string(length) + " bytes");
        Options options;
        options.truncateBlock = 1;
        options.truncateLength = length;
        DeviceSimulator sim(options);
        Open(sim, static_cast<std::uint32_t>(image.size()));
        const auto replies = Send(sim, RequestFrame(3, kCmdTransfer, Block(1, image)));
        ASSERT_EQ(replies.size(), 1u);
        const Bytes ack = Ack(3, 0x4604, 0x01);
        EXPECT_EQ(replies[0],
                  Bytes(ack.begin(), ack.begin() + static_cast<std::ptrdiff_t>(length)));
        // The data byte at index 6 is out once seven bytes are sent, so cuts of 0 to 6 leave the
        // block untaken and 7 or 8 store it.
        EXPECT_EQ(sim.BlocksStored(), length >= 7 ? 1u : 0u);
    }
    {
        Options options;
        options.strayByte = true;
        DeviceSimulator sim(options);
        Bytes stray = {0x00};
        const Bytes ack = Ack(0, 0x4602, 0x01);
        stray.insert(stray.end(), ack.begin(), ack.end());
        EXPECT_EQ(Send(sim, RequestFrame(0, kCmdStart)), std::vector<Bytes>{stray});
    }
    {
        Options options;
        options.flood = true;
        DeviceSimulator sim(options);
        Bytes flood;
        for (int i = 0; i < 32; ++i)
            flood.insert(flood.end(), {0x55, 0xAA});
        EXPECT_EQ(Send(sim, RequestFrame(0, kCmdStart)), std::vector<Bytes>{flood});
        EXPECT_EQ(Send(sim, RequestFrame(1, kCmdQuery)), std::vector<Bytes>{flood});
    }
    {
        Options options;
        options.hangUpAtQuery = 2;
        DeviceSimulator sim(options);
        Send(sim, RequestFrame(0, kCmdStart));
        EXPECT_EQ(Send(sim, RequestFrame(1, kCmdQuery)).size(), 1u);
        const Output out = sim.Feed(RequestFrame(2, kCmdQuery));
        EXPECT_TRUE(out.replies.empty());
        EXPECT_TRUE(out.hangUp);
    }
}

// keep must not exceed the size of the frame.
Bytes Cut(const Bytes& frame, std::size_t keep) {
    return Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(keep));
}

// A frame cut short (the host stopped in the middle of writing it) and then a whole request: the
// device drops what it held and answers, whether the request comes at once or byte by byte.
TEST(DeviceSimulator, AFrameCutShortGivesWayToAWholeNewRequest) {
    const Bytes image = Pattern(3 * kBlockSize);
    // This frame is 14 bytes long. Cut at 7, it would be filled up to its announced length by a
    // seven-byte CMD_START or CMD_QUERY, and then fail its checksum.
    const Bytes header = RequestFrame(2, kCmdTransfer, HeaderPayload(3 * kBlockSize));
    const Bytes block = RequestFrame(3, kCmdTransfer, Block(1, image));
    // Cuts at points where the parser knows different amounts: no length yet, the length, part of
    // the payload, or nearly the whole frame. After the sync pair alone, the next request's 55 AA
    // would read as sequence 5 and length 0x5AA = 1,450.
    const struct {
        const char* name;
        Bytes cut;
    } cuts[] = {
        {"sync only", Cut(block, 2)},
        {"sync and length", Cut(block, 4)},
        {"a few bytes of a block", Cut(block, 9)},
        {"most of a block", Cut(block, block.size() - 3)},
        {"half a header", Cut(header, 7)},
    };
    const struct {
        const char* name;
        Bytes frame;
        Bytes reply;
    } next[] = {
        {"CMD_START", RequestFrame(4, kCmdStart), Ack(4, 0x4602, 0x01)},
        {"CMD_QUERY", RequestFrame(5, kCmdQuery), Ack(5, 0x4603, 0x01)},
        {"the header", RequestFrame(6, kCmdTransfer, HeaderPayload(3 * kBlockSize)),
         Ack(6, 0x4604, 0x00)},
        {"the block again", RequestFrame(7, kCmdTransfer, Block(1, image)), Ack(7, 0x4604, 0x01)},
    };
    for (const auto& cut : cuts) {
        for (const auto& request : next) {
            for (const bool byteByByte : {false, true}) {
                SCOPED_TRACE(std::string(cut.name) + ", then " + request.name +
                             (byteByByte ? " byte by byte" : " at once"));
                DeviceSimulator sim;
                Open(sim, 3 * kBlockSize);
                EXPECT_TRUE(sim.Feed(cut.cut).replies.empty());
                std::vector<Bytes> replies;
                if (byteByByte) {
                    for (const std::uint8_t byte : request.frame) {
                        auto out = sim.Feed(&byte, 1);
                        replies.insert(replies.end(), out.replies.begin(), out.replies.end());
                    }
                } else {
                    replies = sim.Feed(request.frame).replies;
                }
                EXPECT_EQ(replies, std::vector<Bytes>{request.reply});
                // Dropped as partial, or (when the request happens to fill the announced length)
                // refused for its checksum.
                EXPECT_EQ(sim.DroppedPartials() + sim.BadFrames(), 1u);
                EXPECT_EQ(sim.PendingBytes(), 0u);
                EXPECT_EQ(sim.FrameCount(), 4u) << "the cut frame is no frame";
            }
        }
    }
}

// A block whose image bytes hold a sync pair is still taken whole when it comes in pieces: only a
// whole request of a known kind ends a partial frame.
TEST(DeviceSimulator, SyncBytesInsideABlockDoNotCutIt) {
    Bytes image = Pattern(kBlockSize);
    // A well-formed frame with a correct checksum but an unknown command, so the command alone
    // keeps it from being taken for a new request.
    const Bytes inner = RequestFrame(0, 0x0699);  // no command of this device
    std::copy(inner.begin(), inner.end(), image.begin() + 100);
    image[300] = 0x55;
    image[301] = 0xAA;
    DeviceSimulator sim;
    Open(sim, kBlockSize);
    const Bytes block = RequestFrame(3, kCmdTransfer, Block(1, image));
    std::vector<Bytes> replies;
    // Pieces of 50 bytes leave the block incomplete when the inner frame arrives: image byte 100
    // is frame byte 107, after six header bytes and the block number, so the third piece brings it
    // whole.
    for (std::size_t at = 0; at < block.size(); at += 50) {
        const std::size_t n = std::min<std::size_t>(50, block.size() - at);
        auto out = sim.Feed(block.data() + at, n);
        replies.insert(replies.end(), out.replies.begin(), out.replies.end());
    }
    EXPECT_EQ(replies, std::vector<Bytes>{Ack(3, 0x4604, 0x01)});
    EXPECT_EQ(sim.Image(), image);
    EXPECT_EQ(sim.DroppedPartials(), 0u);
}

// The gap counts from the last byte of the partial frame to the first byte after it, on the
// times of arrival the feeder gives.
TEST(DeviceSimulator, APauseOnTheLineEndsAPartialFrame) {
    using namespace std::chrono_literals;
    const Bytes image = Pattern(2 * kBlockSize);
    const Bytes block = RequestFrame(3, kCmdTransfer, Block(1, image));
    const Bytes query = RequestFrame(4, kCmdQuery);
    const DeviceSimulator::Clock::time_point t0{};
    // A pause equal to the gap already ends the frame, 99 ms against 100 does not, and a gap of 0
    // turns the rule off.
    const struct {
        const char* name;
        std::chrono::milliseconds frameGap;
        std::chrono::milliseconds pause;
        bool dropped;
    } cases[] = {
        {"a pause of the gap", 100ms, 100ms, true},
        {"a longer pause", 100ms, 3s, true},
        {"a pause shorter than the gap", 100ms, 99ms, false},
        {"gap switched off", 0ms, 3s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.frameGap = c.frameGap;
        DeviceSimulator sim(options);
        Open(sim, 2 * kBlockSize);
        // The first 600 bytes over 600 ms: the gap is between bytes, not a limit on the frame.
        for (std::size_t i = 0; i < 600; ++i) {
            // The last of the 600 bytes arrives at 599 ms, from which the pause is counted.
            const auto at = t0 + std::chrono::milliseconds(i);
            EXPECT_TRUE(sim.Feed(&block[i], 1, at, at).replies.empty());
        }
        ASSERT_EQ(sim.PendingBytes(), 600u);
        // After the pause the first byte of a new request: it begins a frame of its own only if
        // the partial one was dropped.
        const auto resumed = t0 + 599ms + c.pause;
        sim.Feed(query.data(), 1, resumed, resumed);
        // If the partial was dropped, the query's first byte stands alone; if kept, it becomes the
        // 601st byte of the block.
        EXPECT_EQ(sim.PendingBytes(), c.dropped ? 1u : 601u);
        EXPECT_EQ(sim.DroppedPartials(), c.dropped ? 1u : 0u);
        if (c.dropped) {
            const auto out = sim.Feed(query.data() + 1, query.size() - 1, resumed, resumed);
            EXPECT_EQ(out.replies, std::vector<Bytes>{Ack(4, 0x4603, 0x01)});
        } else {
            // The rest of the block, as the line brings it: taken whole.
            const auto out =
                sim.Feed(block.data() + 601, block.size() - 601, resumed + 1ms, resumed + 10ms);
            // The 0x55 took the place of frame byte 600, which is image byte 593 with the value
            // 593 * 31 mod 256 = 0xCF, so the length is right but the checksum is not.
            EXPECT_EQ(out.replies.size(), 0u) << "the query byte spoiled the block";
            EXPECT_EQ(sim.BadFrames(), 1u);
        }
    }
}

// A block split in two by a short pause is still one block.
TEST(DeviceSimulator, AShortPauseInsideAFrameKeepsIt) {
    using namespace std::chrono_literals;
    const Bytes image = Pattern(kBlockSize);
    const Bytes block = RequestFrame(3, kCmdTransfer, Block(1, image));
    DeviceSimulator sim;
    Open(sim, kBlockSize);
    const DeviceSimulator::Clock::time_point t0{};
    // Feed takes the arrival times of the first and last byte. The silence runs from 5 ms to 90
    // ms, so 85 ms, which the default gap allows.
    EXPECT_TRUE(sim.Feed(block.data(), 500, t0, t0 + 5ms).replies.empty());
    const auto out = sim.Feed(block.data() + 500, block.size() - 500, t0 + 90ms, t0 + 95ms);
    EXPECT_EQ(out.replies, std::vector<Bytes>{Ack(3, 0x4604, 0x01)});
    EXPECT_EQ(sim.Image(), image);
}

// The device has room for the largest image and no more: a header announcing more is left
// unanswered, nothing is allocated for it, and no block is acknowledged until a header fits.
TEST(DeviceSimulator, AHeaderBeyondTheRoomForAnImageIsRefused) {
    const Bytes image = Pattern(2 * kBlockSize);
    // One byte more than fits, and two values that could wrap or turn negative in 32-bit
    // arithmetic.
    for (const std::uint32_t length : {0xFFFFFFFFu, kMaxImageLength + 1, 0x80000000u}) {
        SCOPED_TRACE(length);
        DeviceSimulator sim;
        Send(sim, RequestFrame(0, kCmdStart));
        const Output out = sim.Feed(RequestFrame(1, kCmdTransfer, HeaderPayload(length)));
        EXPECT_TRUE(out.replies.empty());
        EXPECT_FALSE(out.log.empty()) << "the refusal is said";
        EXPECT_FALSE(sim.HeaderSeen());
        EXPECT_EQ(sim.AnnouncedLength(), 0u);
        EXPECT_TRUE(sim.Image().empty());
        EXPECT_TRUE(Send(sim, RequestFrame(2, kCmdTransfer, Block(1, image))).empty());
        // Sent twice, since the second could be mistaken for a repeat whose answer was lost.
        EXPECT_TRUE(Send(sim, RequestFrame(3, kCmdTransfer, Block(1, image))).empty());
        EXPECT_EQ(sim.BlocksStored(), 0u);
        // A header that fits is taken again.
        EXPECT_EQ(Send(sim, RequestFrame(4, kCmdTransfer, HeaderPayload(2 * kBlockSize))),
                  std::vector<Bytes>{Ack(4, 0x4604, 0x00)});
        EXPECT_EQ(Send(sim, RequestFrame(5, kCmdTransfer, Block(1, image))),
                  std::vector<Bytes>{Ack(5, 0x4604, 0x01)});
    }
}

TEST(DeviceSimulator, TheLargestImageIsTakenWhole) {
    const Bytes image = Pattern(kMaxImageLength);
    DeviceSimulator sim;
    Send(sim, RequestFrame(0, kCmdStart));
    EXPECT_EQ(Send(sim, RequestFrame(1, kCmdTransfer, HeaderPayload(kMaxImageLength))),
              std::vector<Bytes>{Ack(1, 0x4604, 0x00)});
    // The largest image has to be a whole number of blocks; with a remainder the loop would stop
    // one short.
    const int blocks = static_cast<int>(kMaxImageLength / kBlockSize);
    for (int b = 1; b <= blocks; ++b) {
        ASSERT_EQ(Send(sim, RequestFrame(b, kCmdTransfer, Block(b, image))).size(), 1u)
            << "block " << b;
    }
    EXPECT_TRUE(sim.ImageComplete());
    EXPECT_EQ(sim.Image(), image);
}

TEST(DeviceSimulator, AnEmptyImageIsCompleteAtItsHeader) {
    DeviceSimulator sim;
    // No block will come to complete the image, so the header has to.
    Open(sim, 0);
    EXPECT_TRUE(sim.ImageComplete());
    EXPECT_TRUE(sim.Image().empty());
}

TEST(DeviceSimulator, WritesTheStoredImage) {
    const Bytes image = Pattern(1500);
    DeviceSimulator sim;
    // 1,500 bytes are one full block of 1,024 and 476 bytes of a second, whose zero fill must not
    // reach the file.
    Open(sim, 1500);
    Send(sim, RequestFrame(3, kCmdTransfer, Block(1, image)));
    Send(sim, RequestFrame(4, kCmdTransfer, Block(2, image)));
    const std::string path = ::testing::TempDir() + "devsim-image.bin";
    ASSERT_TRUE(sim.WriteImage(path));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // Larger than the image, so surplus bytes in the file would be read and fail the comparison.
    Bytes back(2000);
    back.resize(std::fread(back.data(), 1, back.size(), file));
    std::fclose(file);
    EXPECT_EQ(back, image);
    EXPECT_FALSE(sim.WriteImage("/nonexistent-dir/image.bin"));
}

}  // namespace
}  // namespace devsim
