// Request and reply frames of the device protocol.
//
// Request: 55 AA | seq(4 bits) len(12 bits) | command (2 bytes) | payload | checksum, big-endian;
// len = payload + 3 (command through checksum); checksum = XOR of everything after the sync bytes.
// Replies come in one of three layouts, chosen by the device-model index of the run.
#pragma once

#include "platform/windows.h"
#include "protocol/UpgradeGlobals.h"

class CComPort;

constexpr int CMD_START = 0x0602;
constexpr int CMD_QUERY = 0x0603;
constexpr int CMD_TRANSFER = 0x0604;
constexpr int REPLY_FLAG = 0x4000;  // set in the command of every reply

constexpr int FRAME_BUFFER_SIZE = 2000;  // a request frame is built in this many bytes
constexpr int FRAME_OVERHEAD = 7;        // sync, sequence/length, command, checksum
constexpr int MAX_FRAME_PAYLOAD = FRAME_BUFFER_SIZE - FRAME_OVERHEAD;
constexpr int REPLY_BUFFER_SIZE = 300;

// Device-model indices of the model selector; any other index reads replies as Orvik does.
constexpr int MODEL_HV310 = 0;
constexpr int MODEL_HV320 = 1;
constexpr int MODEL_ORVIK = 2;

// The image travels in CMD_TRANSFER frames: first a header (block 0: the image length, then the
// block size, big-endian), then each block (its number's low byte, then the image bytes).
constexpr int BLOCK_SIZE = 1024;
constexpr int HEADER_PAYLOAD_SIZE = 7;
constexpr int BLOCK_PAYLOAD_SIZE = BLOCK_SIZE + 1;

// What a request frame holds, read back from its bytes (for a front-end that shows the traffic).
struct RequestFrameView {
    enum class Kind { kShort, kStart, kQuery, kHeader, kBlock, kOther };
    Kind kind = Kind::kShort;  // kShort: fewer bytes than a frame's framing
    int command = 0;
    int sequence = 0;       // the high nibble of byte 2
    int lengthField = 0;    // the 12-bit length field: payload + 3
    int payloadLength = 0;  // the bytes between the command and the checksum
    const BYTE* payload = nullptr;
    DWORD imageLength = 0;  // kHeader: the length it announces ...
    int blockSize = 0;      // ... and the block size
    BYTE blockByte = 0;     // kBlock: the low byte of the block's number
    BYTE checksum = 0;
};
// `frame` is `size` bytes as built by BuildRequestFrame (or fewer).
RequestFrameView ViewRequestFrame(const BYTE* frame, int size);

// Builds a request frame with the given sequence into `frame` (FRAME_BUFFER_SIZE bytes) and
// returns its length, payload + 7. A null payload with a length sends that many zero bytes.
// Returns 0 and leaves `frame` alone when the payload length is negative or does not fit.
int BuildRequestFrame(BYTE sequence, int command, const BYTE* payload, int length, BYTE* frame);

// How many bytes a reply with `dataLength` data bytes takes in the given model's layout.
DWORD ReplyReadCount(int modelIndex, BYTE dataLength);

// Tests a received reply (absent bytes zero) against the model's layout and the expected reply
// command. Refused: -1, destination untouched. Accepted: copies the data bytes and returns the
// layout's result value (Orvik, HV320: byte 3 - 2; HV310: byte 2 - 1).
//
// HV310 and HV320 carry a single command byte. It is matched against the low byte of the
// expected reply command (0x02, 0x03 or 0x04 for 0x4602, 0x4603, 0x4604): that byte tells the
// commands apart, while the high byte is the same 0x46 in every reply.
int ParseReply(int modelIndex, int expectedCommand, const BYTE* reply, BYTE dataLength,
               BYTE* destination);

// How many bytes of a reply in the model's layout come up to and through its `dataLength` data
// bytes: a reply of which fewer arrived was cut short before its data (the data read as zero).
DWORD ReplyDataEnd(int modelIndex, BYTE dataLength);

// What one reply read brought, beyond its result: for a caller that must know whether the data it
// was given arrived, and what came when no reply did.
struct ReplyDetail {
    static constexpr int kKeptBytes = 16;
    DWORD wanted = 0;    // the bytes of a whole reply in the layout
    DWORD received = 0;  // of those, the bytes that arrived
    // What arrived of the sync bytes and the command is that of a reply to the command asked,
    // and at least both sync bytes came: the device's reply, maybe cut short. False for nothing
    // at all and for bytes that are no such reply (line noise, another command's reply).
    bool matched = false;
    // ParseReply took it: its sync bytes and command all arrived and are right (its result may
    // still be a refusal).
    bool accepted = false;
    // Accepted, and its bytes through its data arrived: the data given to the caller is the
    // device's, not zeros standing in for bytes that never came.
    bool dataReceived = false;
    BYTE bytes[kKeptBytes] = {};  // the first bytes that arrived (up to kKeptBytes)
};

// The detail of a reply of which `received` bytes arrived in `reply` (absent bytes zero).
ReplyDetail DescribeReply(int modelIndex, int expectedCommand, const BYTE* reply, BYTE dataLength,
                          DWORD received);

// Why ParseReply refused a reply of which `received` bytes arrived: a short text for a person, or
// nullptr when it takes the reply.
const char* WhyReplyRefused(int modelIndex, int expectedCommand, const BYTE* reply, DWORD received);

// Told of every frame the frame operations below write and every reply they read, so that a
// front-end can show the traffic without building or parsing frames a second time. Called on the
// thread that runs the operation, after the write or read.
class CFrameObserver {
  public:
    virtual ~CFrameObserver() = default;
    // The whole frame as built; `written` of its `size` bytes reached the port.
    virtual void OnFrameSent(const BYTE* frame, int size, int written) = 0;
    // A reply read: what arrived (`detail.received` of its `detail.wanted` bytes, in `reply`)
    // and what it is (DescribeReply); `result` is ParseReply's.
    virtual void OnReplyReceived(int modelIndex, int expectedCommand, const BYTE* reply,
                                 const ReplyDetail& detail, int result) = 0;
};

// The two frame operations on a port; every target's SendFrame and ReceiveReply (the dialog's,
// the console front-end's) are these on its port and model. An observer, when given, is told of
// each frame and reply; without one they do nothing more.
//
// Builds the frame (advancing g_frameSequence), empties the open port and writes the frame in one
// call; returns the bytes of it that reached the port: the frame's length once the write has
// ended whole (a write still going on when CComPort::Write returns is waited for), fewer when it
// was refused, cut short or the device is gone. A payload that does not fit the frame buffer is
// refused: nothing is built, sent or counted, and the result is 0.
int SendFrameOn(CComPort& port, int command, const BYTE* payload, int length,
                CFrameObserver* observer = nullptr);
// The same with a frame counter of the caller's own instead of g_frameSequence, for runs that go
// on side by side.
int SendFrameOn(CComPort& port, BYTE& sequence, int command, const BYTE* payload, int length,
                CFrameObserver* observer = nullptr);

// One timed read of a whole reply, then ParseReply on what arrived. `detail`, when given, receives
// what the read brought (DescribeReply).
int ReceiveReplyOn(CComPort& port, int modelIndex, int expectedCommand, BYTE dataLength,
                   BYTE* destination, UINT timeoutMs, CFrameObserver* observer = nullptr,
                   ReplyDetail* detail = nullptr);
