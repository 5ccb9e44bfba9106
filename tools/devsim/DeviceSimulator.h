// The device side of the upgrade protocol as a byte-fed state machine: it parses request frames,
// answers them in the Orvik reply layout, stores the image it receives and records every frame.
// Faults are chosen through Options so that tests can drive the host's retry and failure paths.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace devsim {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kCmdStart = 0x0602;
constexpr std::uint16_t kCmdQuery = 0x0603;
constexpr std::uint16_t kCmdTransfer = 0x0604;
constexpr std::uint16_t kReplyFlag = 0x4000;
constexpr std::size_t kBlockSize = 1024;
constexpr std::size_t kHeaderPayload = 7;
constexpr std::size_t kBlockPayload = kBlockSize + 1;
// The device's room for an image: a header announcing more is refused (left unanswered).
constexpr std::uint32_t kMaxImageLength = 524288;

// A block number of -1 switches a block fault off; 0 names the header, 1 ... N the data blocks
// (counted from the run's start, not the 8-bit number on the wire).
struct Options {
    bool silent = false;        // never answer anything
    int queryAnswerFrom = 1;    // answer CMD_QUERY only from this attempt of the run on
    bool ignoreHeader = false;  // leave the header unanswered (its length is still taken)
    int dropBlock = -1;         // leave this block unanswered ...
    int dropSends = 0;          // ... for its first n sends
    int wrongEchoBlock = -1;    // echo another block number for this block ...
    int wrongEchoSends = 1;     // ... for its first n sends ...
    int wrongEchoNumber = -1;   // ... this number (its low 8 bits); -1: the block's number + 1
    int refuseBlock = -1;       // answer this block with a refusal (result byte 1, result -1) ...
    int refuseSends = 1;        // ... for its first n sends
    int garbageBlock = -1;      // answer this block with bytes that are no reply ...
    int garbageSends = 1;       // ... for its first n sends
    // Answer this block with only the first truncateLength bytes of its acknowledgement, for its
    // first n sends. A reply cut before its data byte (7th byte) leaves the block untaken; one
    // whose data byte went out was sent by a device that took the block.
    int truncateBlock = -1;
    int truncateSends = 1;
    std::size_t truncateLength = 4;
    bool strayByte = false;  // put one 0x00 byte before every reply
    bool flood = false;      // answer every request with 64 bytes of 55 AA instead of its reply
    int hangUpAtQuery = -1;  // drop the line, unanswered, when this CMD_QUERY of the run comes
    std::chrono::milliseconds replyDelay{0};  // wait this long before each reply
    bool restartAfterLastBlock =
        false;                  // store the last block, then answer nothing until CMD_START
    int hangUpAfterBlock = -1;  // drop the line once this block has been answered
    unsigned paceBaud = 0;      // deliver and send bytes at this line rate (10 bits a byte); 0: off
    // A partial frame is dropped when the line has been quiet this long after its last byte (a
    // host that gave up on a frame starts afresh); 0: never.
    std::chrono::milliseconds frameGap{100};
};

// What the device sends back for the bytes fed to it.
struct Output {
    std::vector<Bytes> replies;
    bool hangUp = false;           // the line is to be dropped after the replies
    bool imageCompleted = false;   // the last missing block of the announced image was stored
    std::vector<std::string> log;  // what happened, one line each, for a console to show
};

class DeviceSimulator {
  public:
    using Clock = std::chrono::steady_clock;

    explicit DeviceSimulator(Options options = {});

    const Options& options() const { return options_; }

    // Feeds bytes as they arrive from the line, the first of them at `first` and the last at
    // `last`. A partial frame is kept for the next call unless the line was quiet for the frame
    // gap before `first`, or a whole valid request begins after its start: the host has given up
    // on it, so the device resynchronises.
    Output Feed(const std::uint8_t* data, std::size_t size, Clock::time_point first,
                Clock::time_point last);
    // Without times of arrival no pause is seen between these bytes and the earlier ones.
    Output Feed(const std::uint8_t* data, std::size_t size);
    Output Feed(const Bytes& bytes) { return Feed(bytes.data(), bytes.size()); }

    // Observations; safe to call from any thread while another one feeds.
    std::vector<Bytes> Frames() const;  // every well-formed request frame, in order
    std::size_t FrameCount() const;
    // Waits (without polling) until at least `count` frames have been received.
    bool WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const;
    std::size_t BadFrames() const;         // frames with a wrong checksum or length
    std::size_t DroppedPartials() const;   // partial frames given up for a pause or a new frame
    std::size_t PendingBytes() const;      // bytes held for a frame not yet whole
    std::size_t OutOfOrderBlocks() const;  // data blocks that were neither next nor a repeat
    bool HeaderSeen() const;
    std::uint32_t AnnouncedLength() const;
    std::size_t BlocksStored() const;  // distinct blocks stored in this run
    bool ImageComplete() const;        // header seen and every block stored
    Bytes Image() const;               // the announced length of bytes received
    Bytes LastBlockPayload() const;    // the 1,024 image bytes of the last block frame
    int QueryAttempts() const;         // CMD_QUERY frames since the last CMD_START
    int SendsOf(int block) const;      // frames received for a block in this run

    // Writes the stored image; false (with errno set) when the file cannot be written.
    bool WriteImage(const std::string& path) const;

    // Builds a reply frame in the Orvik layout: 55 AA, sequence nibble and length, command,
    // data, XOR checksum over everything after the sync bytes.
    static Bytes MakeReply(std::uint8_t sequence, std::uint16_t command, const Bytes& data);

  private:
    struct RunState {
        bool headerSeen = false;
        std::uint32_t length = 0;
        Bytes image;
        std::vector<bool> stored;
        std::size_t storedCount = 0;
        int nextBlock = 1;
        int queryAttempts = 0;
        bool restarted = false;
        bool refused = false;    // the header announced more than there is room for
        std::vector<int> sends;  // index: block number
        Bytes lastBlockPayload;
    };

    Output Parse(Output out);
    void DropPartial(const char* why, Output& out);
    void HandleFrame(const Bytes& frame, Output& out);
    void Answer(const Bytes& frame, Output& out);
    void HandleTransfer(std::uint8_t seq, const Bytes& payload, Output& out);
    int BlockCount() const;
    int& SendsRef(int block);

    const Options options_;
    Bytes pending_;  // bytes not yet forming a whole frame; only the feeding thread touches them
    Clock::time_point lastByteAt_{};  // when the last byte of pending_ arrived, if known
    bool lastByteTimed_ = false;
    std::atomic<std::size_t> pendingSize_{0};

    mutable std::mutex mutex_;
    mutable std::condition_variable frameArrived_;
    std::vector<Bytes> frames_;
    std::size_t badFrames_ = 0;
    std::size_t droppedPartials_ = 0;
    std::size_t outOfOrder_ = 0;
    RunState run_;
};

}  // namespace devsim
