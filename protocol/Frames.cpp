/*
 * Builds request frames, judges replies in one of three layouts, and runs both over a serial port.
 * SendFrameOn passes a request through BuildRequestFrame, advances the frame counter, empties the
 * port and writes. ReceiveReplyOn does one timed read into a zeroed buffer and hands it to
 * ParseReply, then to DescribeReply when someone wants the detail. ReplyMatches is the one
 * acceptance test behind parsing, describing and explaining a refusal, so these cannot disagree.
 * The state shared between calls is g_frameSequence, used by the SendFrameOn overload that takes
 * no counter.
 */
#include "protocol/Frames.h"

#include <algorithm>
#include <cstring>

#include "serial/port/ComPort.h"

int BuildRequestFrame(BYTE sequence, int command, const BYTE* payload, int length, BYTE* frame) {
    // The buffer is fixed: a payload beyond it would be written past its end.
    if (length < 0 || length > MAX_FRAME_PAYLOAD)
        return 0;
    // Zeroing comes first because a null payload skips the copy below, and its bytes must then go
    // out as zeros.
    std::memset(frame, 0, FRAME_BUFFER_SIZE);
    frame[0] = 0x55;
    frame[1] = 0xAA;
    // A block payload of 1025 gives 1028, or 0x404; with sequence 5, byte 2 becomes 0x54 and byte
    // 3 0x04. The largest payload, 1993, gives 1996, so the length stays within 12 bits and never
    // spills into the sequence nibble.
    const int lengthField = length + 3;
    frame[2] = static_cast<BYTE>((sequence & 0x0F) * 16 + lengthField / 256);
    frame[3] = static_cast<BYTE>(lengthField % 256);
    frame[4] = static_cast<BYTE>((command >> 8) & 0xFF);
    frame[5] = static_cast<BYTE>(command & 0xFF);
    if (payload != nullptr && length > 0)
        std::memcpy(frame + 6, payload, length);
    // CMD_QUERY with sequence 1 and no payload has 10 03 06 03 here, which XOR to 16; the whole
    // frame is 55 AA 10 03 06 03 16.
    BYTE checksum = frame[2] ^ frame[3] ^ frame[4] ^ frame[5];
    for (int i = 0; i < length; ++i)
        checksum ^= frame[6 + i];
    frame[6 + length] = checksum;
    return length + FRAME_OVERHEAD;
}

RequestFrameView ViewRequestFrame(const BYTE* frame, int size) {
    RequestFrameView view;
    // A short frame leaves the view at its defaults, with a null payload, so check the kind before
    // reading the payload.
    if (size < FRAME_OVERHEAD)
        return view;
    view.command = frame[4] * 256 + frame[5];
    view.sequence = frame[2] >> 4;
    view.lengthField = (frame[2] & 0x0F) * 256 + frame[3];
    // Taken from the size, not from the length field; the view carries both, and the checksum as
    // found, without comparing them.
    view.payloadLength = size - FRAME_OVERHEAD;
    view.payload = frame + 6;
    view.checksum = frame[size - 1];
    if (view.command == CMD_START) {
        view.kind = RequestFrameView::Kind::kStart;
    } else if (view.command == CMD_QUERY) {
        // Header and block share one command, so only the payload length (7 or 1025) tells them
        // apart. The first byte cannot: block 256 also has low byte 0.
        view.kind = RequestFrameView::Kind::kQuery;
    } else if (view.command == CMD_TRANSFER && view.payloadLength == HEADER_PAYLOAD_SIZE) {
        view.kind = RequestFrameView::Kind::kHeader;
        // The casts keep a first byte of 0x80 or more from being shifted into the sign bit of an
        // int. Bytes 00 01 02 00 give 66048.
        view.imageLength = static_cast<DWORD>(view.payload[1]) << 24 |
                           static_cast<DWORD>(view.payload[2]) << 16 |
                           static_cast<DWORD>(view.payload[3]) << 8 | view.payload[4];
        view.blockSize = view.payload[5] * 256 + view.payload[6];
    } else if (view.command == CMD_TRANSFER && view.payloadLength == BLOCK_PAYLOAD_SIZE) {
        view.kind = RequestFrameView::Kind::kBlock;
        view.blockByte = view.payload[0];
    } else {
        view.kind = RequestFrameView::Kind::kOther;
    }
    return view;
}

// With dataLength at most 255 the count is at most 262, which fits REPLY_BUFFER_SIZE. Orvik and
// HV320 have one byte after the data, HV310 is read three bytes past it.
DWORD ReplyReadCount(int modelIndex, BYTE dataLength) {
    return modelIndex == MODEL_HV320 ? dataLength + 6u : dataLength + 7u;
}

// The constants are the data offsets ParseReply uses; change both together.
DWORD ReplyDataEnd(int modelIndex, BYTE dataLength) {
    switch (modelIndex) {
        case MODEL_HV310:
            return 4u + dataLength;
        case MODEL_HV320:
            return 5u + dataLength;
        default:  // Orvik
            return 6u + dataLength;
    }
}

namespace {

// Whether the reply is one to `expectedCommand` in the model's layout: its sync bytes and its
// command.
bool ReplyMatches(int modelIndex, int expectedCommand, const BYTE* reply) {
    // Reads up to byte 5 whatever arrived, so the caller's buffer must hold at least six bytes,
    // with the absent ones zero. For 0x4602, Orvik needs 46 02 at bytes 4 and 5, HV320 02 at byte
    // 4, HV310 02 at byte 3.
    if (reply[0] != 0x55 || reply[1] != 0xAA)
        return false;
    const BYTE high = static_cast<BYTE>((expectedCommand >> 8) & 0xFF);
    const BYTE low = static_cast<BYTE>(expectedCommand & 0xFF);
    switch (modelIndex) {
        case MODEL_HV310:
            return reply[3] == low;
        case MODEL_HV320:
            return reply[4] == low;
        default:  // Orvik
            return reply[4] == high && reply[5] == low;
    }
}

}  // namespace

int ParseReply(int modelIndex, int expectedCommand, const BYTE* reply, BYTE dataLength,
               BYTE* destination) {
    if (!ReplyMatches(modelIndex, expectedCommand, reply))
        return -1;
    int dataOffset = 0;
    int result = 0;
    switch (modelIndex) {
        case MODEL_HV310:
            dataOffset = 4;
            result = reply[2] - 1;
            break;
        case MODEL_HV320:
            dataOffset = 5;
            result = reply[3] - 2;
            break;
        default:  // Orvik
            dataOffset = 6;
            result = reply[3] - 2;
            break;
    }
    // With no data expected, the destination is not touched and may be null. Data bytes that never
    // arrived are copied as zeros.
    if (dataLength != 0)
        std::memcpy(destination, reply + dataOffset, dataLength);
    return result;
}

ReplyDetail DescribeReply(int modelIndex, int expectedCommand, const BYTE* reply, BYTE dataLength,
                          DWORD received) {
    ReplyDetail detail;
    detail.wanted = ReplyReadCount(modelIndex, dataLength);
    detail.received = std::min(received, detail.wanted);
    std::memcpy(detail.bytes, reply,
                std::min<DWORD>(detail.received, static_cast<DWORD>(ReplyDetail::kKeptBytes)));
    // The sync bytes and the command, as far as they arrived: the rest of a reply cut short is
    // not held against it.
    const BYTE high = static_cast<BYTE>((expectedCommand >> 8) & 0xFF);
    const BYTE low = static_cast<BYTE>(expectedCommand & 0xFF);
    struct Tested {
        DWORD offset;
        BYTE value;
    };
    // The HV models carry one command byte, so they replace the third entry and a count of 3 drops
    // the fourth.
    Tested tested[4] = {{0, 0x55}, {1, 0xAA}, {4, high}, {5, low}};  // Orvik
    int count = 4;
    if (modelIndex == MODEL_HV310) {
        tested[2] = {3, low};
        count = 3;
    } else if (modelIndex == MODEL_HV320) {
        tested[2] = {4, low};
        count = 3;
    }
    detail.accepted = ReplyMatches(modelIndex, expectedCommand, reply);
    // An Orvik reply with 4 data bytes ends its data at byte 10 of 11: with 10 received the data
    // counts as arrived, with 8 it is accepted but its data is not.
    detail.dataReceived =
        detail.accepted && detail.received >= ReplyDataEnd(modelIndex, dataLength);
    detail.matched = detail.received >= 2;
    // Bytes that never came are skipped here, unlike in ReplyMatches. An Orvik reply cut after its
    // fifth byte can thus be matched while not accepted.
    for (int i = 0; i < count && detail.matched; ++i) {
        if (tested[i].offset < detail.received && reply[tested[i].offset] != tested[i].value)
            detail.matched = false;
    }
    return detail;
}

const char* WhyReplyRefused(int modelIndex, int expectedCommand, const BYTE* reply,
                            DWORD received) {
    if (ReplyMatches(modelIndex, expectedCommand, reply))
        return nullptr;
    // Must precede the sync test, since an empty reply is all zeros and would be reported as
    // lacking 55 AA.
    if (received == 0)
        return "no reply within the time-out";
    if (reply[0] != 0x55 || reply[1] != 0xAA)
        return "no 55 AA at its start";
    return "not the reply to this command";
}

int SendFrameOn(CComPort& port, int command, const BYTE* payload, int length,
                CFrameObserver* observer) {
    return SendFrameOn(port, g_frameSequence, command, payload, length, observer);
}

int SendFrameOn(CComPort& port, BYTE& sequence, int command, const BYTE* payload, int length,
                CFrameObserver* observer) {
    BYTE frame[FRAME_BUFFER_SIZE];
    const int size = BuildRequestFrame(sequence, command, payload, length, frame);
    if (size == 0)
        return 0;
    // The counter runs from 1 to 16 and is masked when used: after 15 it holds 16, which goes out
    // as 0, and the next is 1.
    sequence = static_cast<BYTE>((sequence & 0x0F) + 1);
    // Whatever is pending is stale now: an unread late reply, or an earlier write still going.
    if (port.m_hPort != INVALID_HANDLE_VALUE)
        PurgeComm(port.m_hPort, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    DWORD written = port.Write(frame, static_cast<DWORD>(size));
    // A write still going on is seen through, so the count says what reached the driver: the
    // run trusts an unanswered last block only when the whole frame went out. (A port that
    // queues its writes leaves them to its own thread and reports 0.)
    if (written < static_cast<DWORD>(size) && !(port.m_options & PORT_TX_BUFFER))
        written += port.FinishWrite();
    if (observer != nullptr)
        observer->OnFrameSent(frame, size, static_cast<int>(written));
    return static_cast<int>(written);
}

int ReceiveReplyOn(CComPort& port, int modelIndex, int expectedCommand, BYTE dataLength,
                   BYTE* destination, UINT timeoutMs, CFrameObserver* observer,
                   ReplyDetail* detail) {
    // Zeroed because the parser looks at fixed offsets even when the read times out early or
    // brings nothing.
    BYTE reply[REPLY_BUFFER_SIZE] = {};
    const DWORD wanted = ReplyReadCount(modelIndex, dataLength);
    const DWORD received = std::min(port.Read(reply, wanted, timeoutMs), wanted);
    const int result = ParseReply(modelIndex, expectedCommand, reply, dataLength, destination);
    if (observer == nullptr && detail == nullptr)
        return result;
    const ReplyDetail described =
        DescribeReply(modelIndex, expectedCommand, reply, dataLength, received);
    if (observer != nullptr)
        observer->OnReplyReceived(modelIndex, expectedCommand, reply, described, result);
    if (detail != nullptr)
        *detail = described;
    return result;
}
