// Request frames built and replies parsed, without a line: what runs on every platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "protocol/Frames.h"
#include "protocol/UpgradeGlobals.h"
#include "serial/port/ComPort.h"
#include "tests/protocol/ReplyCases.h"

namespace upgrade_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The buffer is allocated at full size, so the builder has room for the largest frame it accepts,
// and is then cut to the returned size. The 0xEE filler makes a byte the builder skipped inside
// the frame show up as a mismatch.
Bytes Build(BYTE sequence, int command, const BYTE* payload, int length) {
    Bytes frame(FRAME_BUFFER_SIZE, 0xEE);
    const int size = BuildRequestFrame(sequence, command, payload, length, frame.data());
    // A refusal (size 0) gives an empty vector. The clamp keeps a negative size from turning into
    // a huge std::size_t.
    frame.resize(static_cast<std::size_t>(std::max(size, 0)));
    return frame;
}

TEST(FrameBuilding, SequenceLengthCommandPayloadAndChecksum) {
    // The length counts what follows its own byte: 0x06, the command and the checksum make 3, so
    // an empty payload gives a 7-byte frame. The checksum is the XOR of everything after the two
    // sync bytes: 0x00 ^ 0x03 ^ 0x06 ^ 0x02 = 0x07.
    EXPECT_EQ(Build(0, CMD_START, nullptr, 0), (Bytes{0x55, 0xAA, 0x00, 0x03, 0x06, 0x02, 0x07}));
    EXPECT_EQ(Build(1, CMD_QUERY, nullptr, 0), (Bytes{0x55, 0xAA, 0x10, 0x03, 0x06, 0x03, 0x16}));
    const BYTE header[] = {0x00, 0x00, 0x00, 0x27, 0x10, 0x04, 0x00};  // 10,000 bytes
    EXPECT_EQ(Build(2, CMD_TRANSFER, header, sizeof header),
              (Bytes{0x55, 0xAA, 0x20, 0x0A, 0x06, 0x04, 0x00, 0x00, 0x00, 0x27, 0x10, 0x04, 0x00,
                     0x1B}));
    // Only the sequence's low nibble is carried; the length's high nibble shares its byte.
    const Bytes block(1025, 0x00);
    // 1025 payload bytes plus 3 give length 1028 = 0x404. Its high nibble 4 joins the sequence
    // nibble F as 0xF4, and 0x04 follows. With the 4 leading bytes the frame is 1032 long, and the
    // zero payload leaves the checksum to the four header bytes alone.
    const Bytes frame = Build(0x1F, CMD_TRANSFER, block.data(), 1025);
    ASSERT_EQ(frame.size(), 1032u);
    EXPECT_EQ(frame[2], 0xF4);
    EXPECT_EQ(frame[3], 0x04);
    EXPECT_EQ(frame.back(), 0xF4 ^ 0x04 ^ 0x06 ^ 0x04);
    // A null payload with a length is that many zero bytes.
    EXPECT_EQ(Build(0x1F, CMD_TRANSFER, nullptr, 1025), frame);
}

TEST(FrameBuilding, APayloadThatDoesNotFitBuildsNothing) {
    const Bytes largest(MAX_FRAME_PAYLOAD, 0x5A);
    EXPECT_EQ(Build(0, CMD_TRANSFER, largest.data(), MAX_FRAME_PAYLOAD).size(),
              static_cast<std::size_t>(FRAME_BUFFER_SIZE));
    // The 8 spare bytes let a write past FRAME_BUFFER_SIZE land inside the array, where the 0xEE
    // check finds it.
    BYTE frame[FRAME_BUFFER_SIZE + 8];
    std::fill(std::begin(frame), std::end(frame), 0xEE);
    // `largest` holds exactly MAX_FRAME_PAYLOAD bytes, so the longer length has to be refused
    // before the payload is read.
    for (int length : {MAX_FRAME_PAYLOAD + 1, -1}) {
        EXPECT_EQ(BuildRequestFrame(0, CMD_TRANSFER, largest.data(), length, frame), 0) << length;
    }
    EXPECT_TRUE(std::all_of(std::begin(frame), std::end(frame), [](BYTE b) { return b == 0xEE; }))
        << "a refused frame leaves the buffer alone";
}

class ParsedReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ParsedReplies, AreTestedInTheModelsLayout) {
    const ReplyCase& c = GetParam();
    // ParseReply gets no received count, so bytes missing from a short case are seen as zeros.
    BYTE reply[REPLY_BUFFER_SIZE] = {};
    std::copy(c.bytes.begin(), c.bytes.end(), reply);
    BYTE data[2] = {0xEE, 0xEE};
    EXPECT_EQ(ParseReply(c.model, c.expected, reply, 1, data), c.result);
    // A negative `data` in the table marks a reply that is not taken; the output byte must then
    // keep its 0xEE.
    EXPECT_EQ(data[0], c.data < 0 ? 0xEE : c.data);
    EXPECT_EQ(data[1], 0xEE) << "only the asked-for data bytes are copied";
    const char* why =
        WhyReplyRefused(c.model, c.expected, reply, static_cast<DWORD>(c.bytes.size()));
    EXPECT_EQ(why == nullptr, c.data >= 0) << (why != nullptr ? why : "taken");
}

// The case name becomes part of the test name, so names in kReplies must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ParsedReplies, ::testing::ValuesIn(kReplies),
                         [](const auto& info) { return std::string(info.param.name); });

// What a read brought, beyond the result: a reply to a block of which only six bytes came is
// taken by ParseReply (its data byte read as 0x00) but its data did not arrive; bytes that are
// no reply to the command do not match; a reply cut before its command still matches as far as
// it came.
TEST(ReplyDetails, TellWhatArrivedAndWhetherItIsTheReplyAsked) {
    // The three flags are separate stages. Matching needs both sync bytes and no contradiction in
    // what came; acceptance also needs the command to have arrived; dataReceived needs the data
    // byte itself. For MODEL_ORVIK that byte is the seventh, so six bytes are accepted without
    // data and seven suffice even with no checksum.
    const struct {
        const char* name;
        int model;
        std::vector<std::uint8_t> bytes;
        bool matched;
        bool accepted;
        bool dataReceived;
    } cases[] = {
        {"whole", MODEL_ORVIK, {0x55, 0xAA, 0x30, 0x04, 0x46, 0x04, 0x00, 0x36}, true, true, true},
        {"no checksum", MODEL_ORVIK, {0x55, 0xAA, 0x30, 0x04, 0x46, 0x04, 0x00}, true, true, true},
        {"six bytes", MODEL_ORVIK, {0x55, 0xAA, 0x30, 0x04, 0x46, 0x04}, true, true, false},
        {"five bytes", MODEL_ORVIK, {0x55, 0xAA, 0x30, 0x04, 0x46}, true, false, false},
        {"sync only", MODEL_ORVIK, {0x55, 0xAA}, true, false, false},
        {"one sync byte", MODEL_ORVIK, {0x55}, false, false, false},
        {"nothing", MODEL_ORVIK, {}, false, false, false},
        {"a stray byte first",
         MODEL_ORVIK,
         {0x00, 0x55, 0xAA, 0x30, 0x04, 0x46, 0x04, 0x00},
         false,
         false,
         false},
        {"a flood of sync bytes",
         MODEL_ORVIK,
         {0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA},
         false,
         false,
         false},
        {"another command's reply",
         MODEL_ORVIK,
         {0x55, 0xAA, 0x30, 0x04, 0x46, 0x03, 0x01, 0x00},
         false,
         false,
         false},
        {"a refusal",
         MODEL_ORVIK,
         {0x55, 0xAA, 0x30, 0x01, 0x46, 0x04, 0x05, 0x00},
         true,
         true,
         true},
        {"HV320 without its data", MODEL_HV320, {0x55, 0xAA, 0x00, 0x04, 0x04}, true, true, false},
        {"HV320 with its data",
         MODEL_HV320,
         {0x55, 0xAA, 0x00, 0x04, 0x04, 0x07},
         true,
         true,
         true},
        {"HV310 without its data", MODEL_HV310, {0x55, 0xAA, 0x02, 0x04}, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BYTE reply[REPLY_BUFFER_SIZE] = {};
        std::copy(c.bytes.begin(), c.bytes.end(), reply);
        // Unlike ParseReply, this call is told how many bytes came, so it can tell a received 0x00
        // from zero fill.
        const ReplyDetail d =
            DescribeReply(c.model, 0x4604, reply, 1, static_cast<DWORD>(c.bytes.size()));
        EXPECT_EQ(d.wanted, ReplyReadCount(c.model, 1));
        EXPECT_EQ(d.received, c.bytes.size());
        EXPECT_EQ(d.matched, c.matched);
        EXPECT_EQ(d.accepted, c.accepted);
        EXPECT_EQ(d.dataReceived, c.dataReceived);
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), d.bytes));
        // No accepted case carries 0xEE as its data, so a changed byte means that ParseReply took
        // the reply, even where the copied 0x00 is only fill.
        BYTE data = 0xEE;
        ParseReply(c.model, 0x4604, reply, 1, &data);
        EXPECT_EQ(data != 0xEE, c.accepted) << "ParseReply takes what the detail calls accepted";
    }
}

TEST(FramesClosedPort, WriteNothingButAdvanceTheSequence) {
    // The sequence is a global shared with other tests, so it is reset before the exact value is
    // checked.
    g_frameSequence = 0;
    CComPort port;
    port.m_options = PORT_OVERLAPPED;
    EXPECT_EQ(SendFrameOn(port, CMD_START, nullptr, 0), 0);
    EXPECT_EQ(g_frameSequence, 1);
    BYTE data = 0xEE;
    // Failure is -1 here, and the caller's data byte stays as it was.
    EXPECT_EQ(ReceiveReplyOn(port, MODEL_ORVIK, 0x4602, 1, &data, 1000), -1);
    EXPECT_EQ(data, 0xEE);
}

TEST(ReplyLayouts, ReadTheirOwnByteCounts) {
    // The count is the data length plus a fixed part for the model: 7 for MODEL_ORVIK and
    // MODEL_HV310, 6 for MODEL_HV320. With 255 data bytes, model 5 gives 255 + 7 = 262.
    EXPECT_EQ(ReplyReadCount(MODEL_ORVIK, 1), 8u);
    EXPECT_EQ(ReplyReadCount(MODEL_HV320, 1), 7u);
    EXPECT_EQ(ReplyReadCount(MODEL_HV310, 1), 8u);
    EXPECT_EQ(ReplyReadCount(5, 255), 262u);
    // Data length 0: nothing copied, the result still counts.
    const BYTE reply[REPLY_BUFFER_SIZE] = {0x55, 0xAA, 0x00, 0x03, 0x46, 0x02};
    // With a data length of 0 the null output pointer is allowed.
    EXPECT_EQ(ParseReply(MODEL_ORVIK, 0x4602, reply, 0, nullptr), 1);
}

}  // namespace
}  // namespace upgrade_test
