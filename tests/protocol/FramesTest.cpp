// Request frames on the wire and replies in the three layouts, through the real port code.
#include <algorithm>
#include <cstring>

#include "tests/protocol/ReplyCases.h"
#include "tests/protocol/UpgradeFixture.h"

namespace upgrade_test {
namespace {

// A port opened on the near end of a virtual pair whose far end the test drives itself.
class PortOnPair : public ::testing::Test {
  protected:
    void SetUp() override {
        g_frameSequence = 0;  // as at program start
        pair = qplat::CreateVirtualSerialPair(false);
        port.m_options = PORT_OVERLAPPED;
        std::snprintf(port.m_portName, sizeof port.m_portName, "%s", pair.a->Device().c_str());
        ASSERT_TRUE(port.Open());
        ASSERT_TRUE(port.Setup());
    }
    void TearDown() override { port.Close(500); }

    qplat::VirtualSerialPair pair;
    CComPort port;
};

using FramesOnTheWire = PortOnPair;

TEST_F(FramesOnTheWire, CarrySequenceLengthCommandAndChecksum) {
    EXPECT_EQ(SendFrameOn(port, CMD_START, nullptr, 0), 7);
    EXPECT_EQ(pair.b->ReadExact(7, 5000), (Bytes{0x55, 0xAA, 0x00, 0x03, 0x06, 0x02, 0x07}));
    SendFrameOn(port, CMD_QUERY, nullptr, 0);
    EXPECT_EQ(pair.b->ReadExact(7, 5000), (Bytes{0x55, 0xAA, 0x10, 0x03, 0x06, 0x03, 0x16}));
    const BYTE header[] = {0x00, 0x00, 0x00, 0x27, 0x10, 0x04, 0x00};  // 10,000 bytes
    EXPECT_EQ(SendFrameOn(port, CMD_TRANSFER, header, sizeof header), 14);
    EXPECT_EQ(pair.b->ReadExact(14, 5000), (Bytes{0x55, 0xAA, 0x20, 0x0A, 0x06, 0x04, 0x00, 0x00,
                                                  0x00, 0x27, 0x10, 0x04, 0x00, 0x1B}));

    // Frames 4 to 16 run the nibble up to 15; the 17th wraps to 0. A data block's length field
    // is 1,028 (0x404).
    const Bytes block = Pattern(1025);
    for (int frame = 4; frame <= 17; ++frame) {
        SendFrameOn(port, CMD_TRANSFER, block.data(), static_cast<int>(block.size()));
        const Bytes wire = pair.b->ReadExact(1032, 5000);
        ASSERT_EQ(wire.size(), 1032u) << "frame " << frame;
        EXPECT_EQ(wire, RequestFrame((frame - 1) & 0x0F, CMD_TRANSFER, block)) << "frame " << frame;
        EXPECT_EQ(wire[2], ((frame - 1) & 0x0F) * 16 + 4);
        EXPECT_EQ(wire[3], 0x04);
    }
    EXPECT_EQ(g_frameSequence, 1) << "after the 17th frame (nibble 0) the counter is 1";
}

// A frame read back: what the trace shows of it comes from the frame's own layout.
TEST(RequestFrameView, TellsWhatEachFrameCarries) {
    const BYTE header[] = {0x55, 0xAA, 0x20, 0x0A, 0x06, 0x04, 0x00,
                           0x00, 0x00, 0x27, 0x10, 0x04, 0x00, 0x1B};
    RequestFrameView view = ViewRequestFrame(header, sizeof header);
    EXPECT_EQ(view.kind, RequestFrameView::Kind::kHeader);
    EXPECT_EQ(view.sequence, 2);
    EXPECT_EQ(view.lengthField, 10);
    EXPECT_EQ(view.imageLength, 10000u);
    EXPECT_EQ(view.blockSize, BLOCK_SIZE);
    EXPECT_EQ(view.checksum, 0x1B);

    BYTE payload[BLOCK_PAYLOAD_SIZE] = {};
    payload[0] = 0x00;  // block 256
    payload[BLOCK_SIZE] = 0xEE;
    BYTE frame[FRAME_BUFFER_SIZE];
    const int size = BuildRequestFrame(5, CMD_TRANSFER, payload, sizeof payload, frame);
    view = ViewRequestFrame(frame, size);
    EXPECT_EQ(view.kind, RequestFrameView::Kind::kBlock);
    EXPECT_EQ(view.sequence, 5);
    EXPECT_EQ(view.lengthField, BLOCK_PAYLOAD_SIZE + 3);
    EXPECT_EQ(view.blockByte, 0x00);
    EXPECT_EQ(view.payload[view.payloadLength - 1], 0xEE);

    const BYTE start[] = {0x55, 0xAA, 0x00, 0x03, 0x06, 0x02, 0x07};
    EXPECT_EQ(ViewRequestFrame(start, sizeof start).kind, RequestFrameView::Kind::kStart);
    EXPECT_EQ(ViewRequestFrame(start, 6).kind, RequestFrameView::Kind::kShort);
    const int odd = BuildRequestFrame(0, CMD_TRANSFER, payload, 3, frame);
    EXPECT_EQ(ViewRequestFrame(frame, odd).kind, RequestFrameView::Kind::kOther);
}

TEST_F(FramesOnTheWire, ALateReplyIsDiscardedBeforeTheNextFrame) {
    pair.b->Write(Bytes{0x55, 0xAA, 0x00, 0x04, 0x46, 0x03, 0x01, 0x00});
    SendFrameOn(port, CMD_QUERY, nullptr, 0);  // empties the port first
    BYTE data = 0xEE;
    EXPECT_EQ(ReceiveReplyOn(port, MODEL_ORVIK, 0x4603, 1, &data, 600), -1);
    EXPECT_EQ(data, 0xEE);
}

// What reached the line, not what the write call said at first: a frame still going out when
// the write returns counts once it has gone whole; a device that is gone takes nothing.
TEST_F(FramesOnTheWire, CountWhatReachedTheLine) {
    pair.SetPacing(true);
    ASSERT_TRUE(GetCommState(port.m_hPort, &port.m_dcb));
    port.m_dcb.BaudRate = CBR_115200;
    ASSERT_TRUE(SetCommState(port.m_hPort, &port.m_dcb));
    const Bytes block = Pattern(1025);
    // About 90 ms on the line at 115200 baud: the write is still going on when Write returns.
    EXPECT_EQ(SendFrameOn(port, CMD_TRANSFER, block.data(), 1025), 1032);
    EXPECT_EQ(pair.b->ReadExact(1032, 5000).size(), 1032u);

    pair.Unplug();
    EXPECT_LT(SendFrameOn(port, CMD_TRANSFER, block.data(), 1025), 1032);
}

TEST_F(FramesOnTheWire, APayloadBeyondTheFrameBufferIsRefused) {
    const Bytes largest = Pattern(MAX_FRAME_PAYLOAD);
    EXPECT_EQ(SendFrameOn(port, CMD_TRANSFER, largest.data(), MAX_FRAME_PAYLOAD), 2000);
    EXPECT_EQ(pair.b->ReadExact(2000, 5000), RequestFrame(0, CMD_TRANSFER, largest));
    const Bytes tooLarge = Pattern(MAX_FRAME_PAYLOAD + 1);
    EXPECT_EQ(SendFrameOn(port, CMD_TRANSFER, tooLarge.data(), MAX_FRAME_PAYLOAD + 1), 0);
    EXPECT_EQ(SendFrameOn(port, CMD_TRANSFER, tooLarge.data(), -1), 0);
    EXPECT_EQ(g_frameSequence, 1) << "a refused frame is not built, so it takes no number";
    std::uint8_t stray = 0;
    EXPECT_EQ(pair.b->Read(&stray, 1, 200), 0u) << "nothing of it reached the line";
}

class Replies : public PortOnPair, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, AreTestedInTheModelsLayout) {
    const ReplyCase& c = GetParam();
    if (!c.bytes.empty())
        pair.b->Write(c.bytes);
    BYTE data[2] = {0xEE, 0xEE};
    EXPECT_EQ(ReceiveReplyOn(port, c.model, c.expected, 1, data, 3000), c.result);
    EXPECT_EQ(data[0], c.data < 0 ? 0xEE : c.data);
    EXPECT_EQ(data[1], 0xEE) << "only the asked-for data bytes are copied";
    // Taken exactly when data was copied, whatever the result (-1 is one a device can give).
    BYTE reply[REPLY_BUFFER_SIZE] = {};
    std::copy(c.bytes.begin(), c.bytes.end(), reply);
    const char* why =
        WhyReplyRefused(c.model, c.expected, reply, static_cast<DWORD>(c.bytes.size()));
    EXPECT_EQ(why == nullptr, c.data >= 0) << (why != nullptr ? why : "taken");
}

INSTANTIATE_TEST_SUITE_P(Table, Replies, ::testing::ValuesIn(kReplies),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply read through the port tells how much of it came: six bytes of a reply to block 256
// pass ParseReply with the data byte read as 0x00, the block's own number on the wire, yet the
// data byte never arrived.
TEST_F(FramesOnTheWire, AReplyCutBeforeItsDataByteSaysSo) {
    const struct {
        const char* name;
        Bytes bytes;
        int result;
        bool dataReceived;
    } cases[] = {
        {"six bytes", {0x55, 0xAA, 0x30, 0x04, 0x46, 0x04}, 2, false},
        {"seven bytes", {0x55, 0xAA, 0x30, 0x04, 0x46, 0x04, 0x00}, 2, true},
        {"whole", {0x55, 0xAA, 0x30, 0x04, 0x46, 0x04, 0x00, 0x36}, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pair.b->Write(c.bytes);
        BYTE data = 0xEE;
        ReplyDetail detail;
        // A short time-out: the missing bytes are waited for until it runs out.
        EXPECT_EQ(ReceiveReplyOn(port, MODEL_ORVIK, 0x4604, 1, &data, 300, nullptr, &detail),
                  c.result);
        EXPECT_EQ(data, 0x00);
        EXPECT_EQ(detail.received, c.bytes.size());
        EXPECT_EQ(detail.wanted, 8u);
        EXPECT_TRUE(detail.matched);
        EXPECT_EQ(detail.dataReceived, c.dataReceived);
    }
}

// What an observer of the frame operations is told: the frame's bytes as they went out, and the
// reply's bytes as they came with ParseReply's result.
TEST_F(FramesOnTheWire, AnObserverSeesEachFrameAndReplyAsOnTheWire) {
    struct Seen final : CFrameObserver {
        void OnFrameSent(const BYTE* frame, int size, int written) override {
            frames.emplace_back(frame, frame + size);
            this->written.push_back(written);
        }
        void OnReplyReceived(int modelIndex, int expectedCommand, const BYTE* reply,
                             const ReplyDetail& detail, int result) override {
            replies.emplace_back(reply, reply + detail.received);
            details.push_back(
                {modelIndex, expectedCommand, static_cast<int>(detail.wanted), result});
        }
        std::vector<Bytes> frames;
        std::vector<int> written;
        std::vector<Bytes> replies;
        std::vector<std::vector<int>> details;
    } seen;

    const Bytes block = Pattern(1025);
    EXPECT_EQ(SendFrameOn(port, CMD_TRANSFER, block.data(), 1025, &seen), 1032);
    const Bytes wire = pair.b->ReadExact(1032, 5000);
    ASSERT_EQ(seen.frames.size(), 1u);
    EXPECT_EQ(seen.frames[0], wire);
    EXPECT_EQ(seen.written[0], 1032);

    const Bytes answer = {0x55, 0xAA, 0x00, 0x04, 0x46, 0x04, 0x01, 0x00};
    pair.b->Write(answer);
    BYTE data = 0;
    EXPECT_EQ(ReceiveReplyOn(port, MODEL_ORVIK, 0x4604, 1, &data, 3000, &seen), 2);
    // Nothing comes: the time-out is told too, with no bytes.
    EXPECT_EQ(ReceiveReplyOn(port, MODEL_ORVIK, 0x4603, 1, &data, 100, &seen), -1);
    ASSERT_EQ(seen.replies.size(), 2u);
    EXPECT_EQ(seen.replies[0], answer);
    EXPECT_EQ(seen.details[0], (std::vector<int>{MODEL_ORVIK, 0x4604, 8, 2}));
    EXPECT_TRUE(seen.replies[1].empty());
    EXPECT_EQ(seen.details[1], (std::vector<int>{MODEL_ORVIK, 0x4603, 8, -1}));

    // A refused payload builds no frame: nothing to tell.
    EXPECT_EQ(SendFrameOn(port, CMD_TRANSFER, block.data(), -1, &seen), 0);
    EXPECT_EQ(seen.frames.size(), 1u);
}

}  // namespace
}  // namespace upgrade_test
