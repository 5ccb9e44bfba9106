/*
 * Acts as the device end of the serial protocol: it takes the bytes a host sends, in chunks of any
 * size, and returns the replies, log lines and events they cause. Feed appends to pending_, Parse
 * cuts out frames with a correct checksum, HandleFrame passes each to Answer and then applies the
 * line faults, and transfers go on to HandleTransfer, which assembles the image in run_. A start
 * command replaces run_, while the recorded frames and the error counters carry on across runs.
 * mutex_ guards what the query methods read from other threads; pending_ and the arrival times are
 * outside it, so only one thread at a time may feed.
 */
#include "tools/devsim/DeviceSimulator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace devsim {

namespace {

constexpr std::uint8_t kSync0 = 0x55;
constexpr std::uint8_t kSync1 = 0xAA;
// Two bytes each for sync, sequence/length and command, plus one for the checksum: a frame without
// data is 7 bytes long.
constexpr std::size_t kFramingBytes = 7;  // sync, sequence/length, command, checksum

// Replies that carry no reply at all: no sync bytes, nothing a host could accept.
const Bytes kGarbage = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0xFF, 0x13, 0x37};

// A frame's checksum: the XOR of its bytes from the sequence/length byte at `first` up to
// `end`, where the checksum itself goes.
std::uint8_t FrameChecksum(const Bytes& bytes, std::size_t first, std::size_t end) {
    std::uint8_t checksum = 0;
    for (std::size_t i = first; i < end; ++i)
        checksum ^= bytes[i];
    return checksum;
}

// Whether a whole request as this device knows them (a known command with the payload it takes,
// and a correct checksum) begins at `pos`. Strict, so that image bytes inside a block that is
// still arriving are not taken for a new request.
bool WholeRequestAt(const Bytes& bytes, std::size_t pos) {
    // `pos` must not lie beyond the end, or the unsigned subtraction wraps. The size tests come
    // first so that the later reads stay inside the buffer.
    if (bytes.size() - pos < kFramingBytes || bytes[pos] != kSync0 || bytes[pos + 1] != kSync1)
        return false;
    // Twelve bits: the low nibble of the third byte and the whole fourth. They count the command,
    // the payload and the checksum, so 3 means an empty payload and the frame takes lengthField +
    // 4 bytes in all.
    const std::size_t lengthField =
        (static_cast<std::size_t>(bytes[pos + 2] & 0x0F) << 8) | bytes[pos + 3];
    if (lengthField < 3 || bytes.size() - pos < lengthField + 4)
        return false;
    const std::size_t payload = lengthField - 3;
    const std::uint16_t command =
        static_cast<std::uint16_t>((bytes[pos + 4] << 8) | bytes[pos + 5]);
    const bool known =
        ((command == kCmdStart || command == kCmdQuery) && payload == 0) ||
        (command == kCmdTransfer && (payload == kHeaderPayload || payload == kBlockPayload));
    if (!known)
        return false;
    return FrameChecksum(bytes, pos + 2, pos + lengthField + 3) == bytes[pos + lengthField + 3];
}

}  // namespace

DeviceSimulator::DeviceSimulator(Options options) : options_(options) {}

// Builds a frame in the layout that Parse reads. With sequence 5 and one data byte the length
// field is 4, the two bytes after the sync are 0x50 0x04, and the frame is 8 bytes long. The
// length has 12 bits, so `data` may hold at most 4092 bytes.
Bytes DeviceSimulator::MakeReply(std::uint8_t sequence, std::uint16_t command, const Bytes& data) {
    const std::size_t lengthField = data.size() + 3;
    Bytes reply;
    reply.reserve(data.size() + kFramingBytes);
    reply.push_back(kSync0);
    reply.push_back(kSync1);
    reply.push_back(
        static_cast<std::uint8_t>(((sequence & 0x0F) << 4) | ((lengthField >> 8) & 0x0F)));
    reply.push_back(static_cast<std::uint8_t>(lengthField & 0xFF));
    reply.push_back(static_cast<std::uint8_t>(command >> 8));
    reply.push_back(static_cast<std::uint8_t>(command & 0xFF));
    reply.insert(reply.end(), data.begin(), data.end());
    reply.push_back(FrameChecksum(reply, 2, reply.size()));
    return reply;
}

Output DeviceSimulator::Feed(const std::uint8_t* data, std::size_t size, Clock::time_point first,
                             Clock::time_point last) {
    Output out;
    // The gap runs from the last byte of the previous chunk to the first of this one, and is
    // judged before the new bytes are appended, so only the old remainder is dropped. A frameGap
    // of zero turns this off.
    if (!pending_.empty() && lastByteTimed_ && options_.frameGap.count() > 0 &&
        first - lastByteAt_ >= options_.frameGap) {
        DropPartial("a pause on the line", out);
    }
    lastByteAt_ = last;
    lastByteTimed_ = true;
    pending_.insert(pending_.end(), data, data + size);
    return Parse(std::move(out));
}

Output DeviceSimulator::Feed(const std::uint8_t* data, std::size_t size) {
    // Without arrival times there is no gap to measure, so the next timed Feed must not compare
    // against an older lastByteAt_.
    lastByteTimed_ = false;
    pending_.insert(pending_.end(), data, data + size);
    return Parse(Output{});
}

// Takes mutex_ itself for the counter, so the caller must not hold it.
void DeviceSimulator::DropPartial(const char* why, Output& out) {
    out.log.push_back("dropped " + std::to_string(pending_.size()) + " bytes of a partial frame (" +
                      why + ")");
    pending_.clear();
    std::lock_guard lock(mutex_);
    ++droppedPartials_;
}

Output DeviceSimulator::Parse(Output out) {
    std::size_t pos = 0;
    // Four bytes are needed to read the length. Up to three left over stay in pending_ for the
    // next Feed, since they may begin a frame.
    while (pending_.size() - pos >= 4) {
        if (pending_[pos] != kSync0 || pending_[pos + 1] != kSync1) {
            ++pos;  // line noise or the tail of a broken frame: hunt for the next sync
            continue;
        }
        const std::size_t lengthField =
            (static_cast<std::size_t>(pending_[pos + 2] & 0x0F) << 8) | pending_[pos + 3];
        if (lengthField < 3) {
            std::lock_guard lock(mutex_);
            ++badFrames_;
            // Skips only the sync pair, because the length cannot be trusted to say where the next
            // frame begins.
            pos += 2;
            continue;
        }
        const std::size_t total = lengthField + 4;
        if (pending_.size() - pos < total) {
            // A host that cut this frame short (a Stop, a restart) begins anew with a whole
            // request; waiting for the rest would swallow it and everything after it.
            std::size_t next = pos + 2;
            while (next < pending_.size() && !WholeRequestAt(pending_, next))
                ++next;
            // No new request in sight, so the frame is merely incomplete: `pos` stays at its sync
            // and the erase below keeps it for the next Feed.
            if (next >= pending_.size())
                break;
            out.log.push_back("dropped " + std::to_string(next - pos) +
                              " bytes of a partial frame (a new frame began)");
            {
                std::lock_guard lock(mutex_);
                ++droppedPartials_;
            }
            pos = next;
            continue;
        }
        if (FrameChecksum(pending_, pos + 2, pos + total - 1) != pending_[pos + total - 1]) {
            std::lock_guard lock(mutex_);
            ++badFrames_;
            // Steps over the sync pair and not over `total` bytes: if the length was damaged, a
            // good frame may begin inside the supposed one.
            pos += 2;
            continue;
        }
        Bytes frame(pending_.begin() + static_cast<std::ptrdiff_t>(pos),
                    pending_.begin() + static_cast<std::ptrdiff_t>(pos + total));
        pos += total;
        HandleFrame(frame, out);
        if (out.hangUp) {
            pos = pending_.size();  // nothing after a hang-up is heard
            break;
        }
    }
    // Everything before `pos` is dealt with; what remains is an unfinished frame or a tail too
    // short to judge.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
    pendingSize_ = pending_.size();
    return out;
}

void DeviceSimulator::HandleFrame(const Bytes& frame, Output& out) {
    // One Feed can hold several frames, so only the replies added by this one are altered; a
    // second pass over earlier ones would add another stray byte.
    const std::size_t before = out.replies.size();
    Answer(frame, out);
    // Line faults on the way back: the replies as sent, with what the line adds or puts instead.
    for (std::size_t i = before; i < out.replies.size(); ++i) {
        Bytes& reply = out.replies[i];
        // Flooding wins over the stray byte and replaces each reply with 64 bytes of bare sync
        // pairs. A request that got no reply causes no flood.
        if (options_.flood) {
            reply.clear();
            for (int k = 0; k < 32; ++k) {
                reply.push_back(kSync0);
                reply.push_back(kSync1);
            }
        } else if (options_.strayByte) {
            reply.insert(reply.begin(), 0x00);
        }
    }
}

void DeviceSimulator::Answer(const Bytes& frame, Output& out) {
    const std::uint8_t seq = frame[2] >> 4;
    const std::uint16_t command = static_cast<std::uint16_t>((frame[4] << 8) | frame[5]);
    const Bytes payload(frame.begin() + 6, frame.end() - 1);

    // Held to the end, through HandleTransfer as well, so that other threads see run_ and the
    // counters only between whole frames.
    std::unique_lock lock(mutex_);
    // Recorded before the command is looked at, so frames with unknown commands and those ignored
    // after a restart count too.
    frames_.push_back(frame);
    frameArrived_.notify_all();

    if (command == kCmdStart) {
        run_ = RunState{};  // a new run, or the device back from a restart
        out.log.push_back("start");
        if (!options_.silent)
            out.replies.push_back(MakeReply(seq, kCmdStart | kReplyFlag, {0x01}));
        return;
    }
    // Only a start command, handled above, brings a restarted device back; until then it hears
    // frames but answers none.
    if (run_.restarted)
        return;
    if (command == kCmdQuery) {
        ++run_.queryAttempts;
        // Checked before `silent`, so a silent device still hangs up. This query gets no reply.
        if (run_.queryAttempts == options_.hangUpAtQuery) {
            out.hangUp = true;
            out.log.push_back("hanging up at query " + std::to_string(run_.queryAttempts));
            return;
        }
        // With queryAnswerFrom at 3, queries 1 and 2 of a run go unanswered and the third gets a
        // reply.
        if (!options_.silent && run_.queryAttempts >= options_.queryAnswerFrom)
            out.replies.push_back(MakeReply(seq, kCmdQuery | kReplyFlag, {0x01}));
        return;
    }
    if (command == kCmdTransfer)
        HandleTransfer(seq, payload, out);
}

// Rounds up: kBlockSize + 1 bytes make two blocks, and an empty image makes none. The caller holds
// mutex_.
int DeviceSimulator::BlockCount() const {
    return static_cast<int>((run_.length + kBlockSize - 1) / kBlockSize);
}

// Grows the table on demand. `block` must not be negative, and the reference is valid only until
// the next call that resizes.
int& DeviceSimulator::SendsRef(int block) {
    if (run_.sends.size() <= static_cast<std::size_t>(block))
        run_.sends.resize(block + 1, 0);
    return run_.sends[block];
}

// Runs with mutex_ held by Answer. The order matters: identify the block, count the send, take in
// a header, try the faults, and only then store and acknowledge.
void DeviceSimulator::HandleTransfer(std::uint8_t seq, const Bytes& payload, Output& out) {
    const std::uint16_t replyCommand = kCmdTransfer | kReplyFlag;
    int block = -1;
    if (payload.size() == kHeaderPayload && payload[0] == 0x00) {
        block = 0;
    } else if (payload.size() == kBlockPayload) {
        // The wire carries the low eight bits only: map them to the block expected next, or to
        // the one before it when the host repeats a block whose answer it missed.
        if (payload[0] == (run_.nextBlock & 0xFF)) {
            // With nextBlock at 257, a wire number of 1 means block 257 and 0 means a repeat of
            // 256. The test below for nextBlock > 1 keeps block 1 from having block 0, the header,
            // as its predecessor.
            block = run_.nextBlock;
        } else if (run_.nextBlock > 1 && payload[0] == ((run_.nextBlock - 1) & 0xFF)) {
            block = run_.nextBlock - 1;
        }
    }
    if (block < 0) {
        ++outOfOrder_;
        return;
    }
    // Counted before any fault or refusal, since the fault limits compare with it: dropSends of 2
    // ignores the first two sends and lets the third through.
    const int sends = ++SendsRef(block);
    const Bytes ack = MakeReply(seq, replyCommand, {static_cast<std::uint8_t>(block & 0xFF)});

    if (block == 0) {
        // Most significant byte first: 00 00 12 34 announces 4660 bytes.
        const std::uint32_t announced = (static_cast<std::uint32_t>(payload[1]) << 24) |
                                        (static_cast<std::uint32_t>(payload[2]) << 16) |
                                        (static_cast<std::uint32_t>(payload[3]) << 8) | payload[4];
        if (announced > kMaxImageLength) {
            // No room: nothing is allocated, and neither the header nor a block is acknowledged
            // until a header that fits.
            run_.headerSeen = false;
            run_.length = 0;
            run_.image = Bytes();
            run_.stored.clear();
            run_.storedCount = 0;
            run_.nextBlock = 1;
            run_.refused = true;
            out.log.push_back("header refused: " + std::to_string(announced) +
                              " bytes announced, room for " + std::to_string(kMaxImageLength));
            return;
        }
        run_.refused = false;
        run_.headerSeen = true;
        run_.length = announced;
        run_.image.assign(run_.length, 0);
        // Block numbers start at 1 and index this directly, hence the extra entry. BlockCount
        // reads run_.length, which must be set first. A repeated header comes through here too and
        // discards the blocks stored so far.
        run_.stored.assign(static_cast<std::size_t>(BlockCount()) + 1, false);
        run_.storedCount = 0;
        run_.nextBlock = 1;
        out.log.push_back("header: " + std::to_string(run_.length) + " bytes, " +
                          std::to_string(BlockCount()) + " blocks");
    } else if (run_.refused) {
        return;
    } else {
        // Kept whole, without the block number and before the faults are tried, so it shows what
        // arrived even if the block is then not accepted, and includes bytes past the image's end.
        run_.lastBlockPayload.assign(payload.begin() + 1, payload.end());
    }
    if (options_.silent)
        return;

    // Faulty answers leave the block unaccepted, so the host's repeat is taken as the block itself.
    if (block == options_.dropBlock && sends <= options_.dropSends)
        return;
    if (block == options_.wrongEchoBlock && sends <= options_.wrongEchoSends) {
        // A negative wrongEchoNumber means the following block's number; for block 255 that is
        // 256, sent as 0.
        const int echoed = options_.wrongEchoNumber >= 0 ? options_.wrongEchoNumber : block + 1;
        out.replies.push_back(
            MakeReply(seq, replyCommand, {static_cast<std::uint8_t>(echoed & 0xFF)}));
        return;
    }
    if (block == options_.refuseBlock && sends <= options_.refuseSends) {
        Bytes refusal = MakeReply(seq, replyCommand, {static_cast<std::uint8_t>(block & 0xFF)});
        refusal[3] = 0x01;  // the result byte: 1 - 2 = -1
        // The checksum covers the byte just changed, so it is computed again over all but its own
        // place.
        refusal.back() = FrameChecksum(refusal, 2, refusal.size() - 1);
        out.replies.push_back(refusal);
        return;
    }
    if (block == options_.garbageBlock && sends <= options_.garbageSends) {
        out.replies.push_back(kGarbage);
        return;
    }
    const std::size_t kDataByteEnd = 7;  // sync, sequence/length, command, the data byte
    Bytes cut;
    const bool truncated = block == options_.truncateBlock && sends <= options_.truncateSends;
    if (truncated) {
        cut.assign(ack.begin(), ack.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min(options_.truncateLength, ack.size())));
        // The acknowledgement is 8 bytes long. Cut below 7 it lacks the echoed number, and the
        // block counts as unaccepted; cut to 7 it lacks only the checksum, so the block is stored
        // below and the cut reply goes out.
        if (cut.size() < kDataByteEnd) {
            out.replies.push_back(cut);
            return;
        }
    }

    if (block > 0) {
        // A block that comes before any header passes both branches: it is acknowledged and moves
        // nextBlock on, but is neither stored nor counted as out of order.
        if (block > BlockCount() && run_.headerSeen) {
            ++outOfOrder_;  // beyond the announced image: acknowledged, but there is nowhere to
                            // store
        } else if (run_.headerSeen) {
            const std::size_t offset = static_cast<std::size_t>(block - 1) * kBlockSize;
            // The last block may be partly used: for an image of kBlockSize + 10 bytes, block 2
            // copies 10. As `block` is at most BlockCount here, the offset is below the length and
            // the subtraction cannot wrap.
            const std::size_t count = std::min<std::size_t>(kBlockSize, run_.length - offset);
            std::copy_n(payload.begin() + 1, count,
                        run_.image.begin() + static_cast<std::ptrdiff_t>(offset));
            // A repeated block overwrites its bytes but is counted once, so imageCompleted is
            // reported once per header.
            if (!run_.stored[block]) {
                run_.stored[block] = true;
                ++run_.storedCount;
                if (run_.storedCount == static_cast<std::size_t>(BlockCount())) {
                    out.imageCompleted = true;
                    out.log.push_back("image complete: " + std::to_string(run_.length) + " bytes");
                }
            }
        }
        // A repeat of the previous block leaves the expected number alone.
        if (block == run_.nextBlock)
            ++run_.nextBlock;
        if (options_.restartAfterLastBlock && block == BlockCount()) {
            run_.restarted = true;  // restarts before it can answer the last block
            out.log.push_back("restarting after the last block");
            return;
        }
    }
    // The header has taken effect by now; only its acknowledgement is withheld.
    if (block == 0 && options_.ignoreHeader)
        return;
    out.replies.push_back(truncated ? cut : ack);
    // Reached only when a reply was added, and DeviceRunner sends the replies before it hangs up,
    // so the host can still get this one.
    if (block == options_.hangUpAfterBlock) {
        out.hangUp = true;
        out.log.push_back("hanging up after block " + std::to_string(block));
    }
}

// Returns a copy made under the lock, so the caller can go through it while more frames arrive.
std::vector<Bytes> DeviceSimulator::Frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::size_t DeviceSimulator::FrameCount() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

// Frames that have already arrived count, so there is no wait if enough are there. False means the
// timeout passed first.
bool DeviceSimulator::WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return frameArrived_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

std::size_t DeviceSimulator::BadFrames() const {
    std::lock_guard lock(mutex_);
    return badFrames_;
}

std::size_t DeviceSimulator::DroppedPartials() const {
    std::lock_guard lock(mutex_);
    return droppedPartials_;
}

// Reads the count that Parse leaves when it finishes, because pending_ itself is not guarded by
// mutex_.
std::size_t DeviceSimulator::PendingBytes() const {
    return pendingSize_.load();
}

std::size_t DeviceSimulator::OutOfOrderBlocks() const {
    std::lock_guard lock(mutex_);
    return outOfOrder_;
}

bool DeviceSimulator::HeaderSeen() const {
    std::lock_guard lock(mutex_);
    return run_.headerSeen;
}

std::uint32_t DeviceSimulator::AnnouncedLength() const {
    std::lock_guard lock(mutex_);
    return run_.length;
}

std::size_t DeviceSimulator::BlocksStored() const {
    std::lock_guard lock(mutex_);
    return run_.storedCount;
}

// After a header announcing zero bytes this holds at once, as no block is awaited.
bool DeviceSimulator::ImageComplete() const {
    std::lock_guard lock(mutex_);
    return run_.headerSeen && run_.storedCount == static_cast<std::size_t>(BlockCount());
}

Bytes DeviceSimulator::Image() const {
    std::lock_guard lock(mutex_);
    return run_.image;
}

Bytes DeviceSimulator::LastBlockPayload() const {
    std::lock_guard lock(mutex_);
    return run_.lastBlockPayload;
}

int DeviceSimulator::QueryAttempts() const {
    std::lock_guard lock(mutex_);
    return run_.queryAttempts;
}

int DeviceSimulator::SendsOf(int block) const {
    std::lock_guard lock(mutex_);
    // The table reaches only to the highest block heard in this run; anything beyond it was never
    // sent.
    if (block < 0 || static_cast<std::size_t>(block) >= run_.sends.size())
        return 0;
    return run_.sends[block];
}

bool DeviceSimulator::WriteImage(const std::string& path) const {
    // Works on a copy, so the lock is not held during the file output.
    const Bytes image = Image();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(image.data(), 1, image.size(), file) == image.size();
    // fclose may overwrite errno, so the value from a failed write is put back for the caller.
    // Closing flushes buffered data, so its failure counts as a failed write too.
    const int saved = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written)
        errno = saved;
    return written && closed;
}

}  // namespace devsim
