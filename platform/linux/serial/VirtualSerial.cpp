/*
 * Emulates pairs of serial ports joined by a cable, all in memory. Both ends share one
 * VirtualPairState, whose mutex guards their state; what one end sends is queued as chunks at the
 * other, and output lines raised at one end appear as inputs at the other. An end can be opened by
 * name as a SerialDevice or driven directly through its VirtualSerialEnd. A registry finds pairs
 * by the number in the name but holds them weakly, so it does not keep them alive. With pacing on,
 * bytes take the time their baud rate implies.
 */
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "platform/devmap.h"
#include "platform/linux/serial/Drivers.h"
#include "platform/virtual_serial.h"

namespace qplat {

namespace {

// Bytes one end holds before a port writing to it is held back.
constexpr std::size_t kQueueLimit = 64 * 1024;
constexpr const char* kPrefix = "virtual:";

// The bytes of one Deliver call. taken counts those already removed and must not pass what has
// arrived, because Take and ArrivedBytes subtract it unsigned.
struct Chunk {
    std::vector<std::uint8_t> data;
    std::size_t taken = 0;
    SerialClock::time_point start{};    // the first byte arrives at start + byteTime
    SerialClock::duration byteTime{0};  // 0: all bytes arrived at once
};

// With a byte time of 1 ms, a chunk of 10 bytes has 3 of them here at start + 3.5 ms and all 10
// from start + 10 ms on. The check against start keeps a negative time from turning into a huge
// count.
std::size_t Arrived(const Chunk& c, SerialClock::time_point now) {
    if (c.byteTime.count() == 0) {
        return c.data.size();
    }
    if (now < c.start) {
        return 0;
    }
    const auto n = static_cast<std::size_t>((now - c.start) / c.byteTime);
    return std::min(n, c.data.size());
}

// Counts ten bit times for a byte whatever the line format: 9600 baud gives 1041666 ns. Baud 0 is
// treated as 1 to avoid dividing by zero. Even the highest DWORD rate gives more than zero, which
// matters because Write divides by the result and a zero byteTime means no pacing.
SerialClock::duration ByteTime(DWORD baud) {
    return std::chrono::nanoseconds(10'000'000'000LL / std::max<DWORD>(baud, 1));
}

struct EndState {
    std::string device;
    int id = 0;
    std::deque<Chunk> rx;
    // Sum of the bytes in rx not yet taken, including paced ones still on their way. Whatever
    // changes rx must change this with it, as the queue limit is checked against it.
    std::size_t rxBytes = 0;
    // Inputs as this end sees them.
    bool cts = false, dsr = false, ring = false, rlsd = false;
    // Outputs of this end while open as a port.
    bool rts = false, dtr = false, breakOn = false, xoffHeld = false;
    DWORD errors = 0;
    DWORD events = 0;
    LineSettings line;
    bool open = false;
    bool writerBlocked = false;
    bool interrupted = false;
    // Runs with the pair's mutex held, so it must not call back into the pair: the mutex is not
    // recursive.
    std::function<void()> wake;
    SerialClock::time_point lineFreeAt{};  // when this end's transmitter is free again
};

struct Registry {
    std::mutex mutex;
    int nextId = 1;
    // Device id to the pair and the index (0 or 1) of the end within it.
    std::map<int, std::pair<std::weak_ptr<VirtualPairState>, int>> ends;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // outlives every static port object
    return *registry;
}

}  // namespace

struct VirtualPairState {
    std::mutex mutex;
    std::condition_variable changed;
    EndState end[2];
    bool pace = false;
    bool unplugged = false;

    // Takes the registry mutex, so the last reference to a pair must not be dropped while that
    // mutex is held.
    ~VirtualPairState() {
        Registry& r = TheRegistry();
        std::lock_guard lock(r.mutex);
        r.ends.erase(end[0].id);
        r.ends.erase(end[1].id);
    }

    // Reaches both kinds of listener: the callback of an open port, and threads blocked in
    // VirtualSerialEnd. The condition variable is shared by both ends, so a woken thread must
    // check its own condition again.
    void WakeEnd(int i) {
        if (end[i].wake) {
            end[i].wake();
        }
        changed.notify_all();
    }

    // Bytes sent by end `from` arrive at the other end, paced from `start`.
    void Deliver(int from, const std::uint8_t* data, std::size_t n, SerialClock::time_point start,
                 SerialClock::duration byteTime) {
        // Does not enforce kQueueLimit; a caller that wants to be held back checks it beforehand.
        EndState& to = end[1 - from];
        Chunk c;
        c.data.assign(data, data + n);
        c.start = start;
        c.byteTime = byteTime;
        to.rx.push_back(std::move(c));
        to.rxBytes += n;
        WakeEnd(1 - from);
    }

    // Removes up to max arrived bytes in order, across chunks, and returns how many. A null out
    // discards them. The caller holds the mutex.
    std::size_t Take(int i, std::uint8_t* out, std::size_t max, SerialClock::time_point now,
                     std::optional<SerialClock::time_point>* nextDue) {
        EndState& e = end[i];
        std::size_t got = 0;
        while (got < max && !e.rx.empty()) {
            Chunk& c = e.rx.front();
            const std::size_t arrived = Arrived(c, now);
            const std::size_t n = std::min(max - got, arrived - c.taken);
            if (out) {
                std::memcpy(out + got, c.data.data() + c.taken, n);
            }
            c.taken += n;
            got += n;
            e.rxBytes -= n;
            if (c.taken == c.data.size()) {
                e.rx.pop_front();
                continue;
            }
            // Only a chunk that ran out of arrived bytes has a time to wait for; if the caller's
            // buffer filled first, nextDue stays untouched. After 3 bytes taken, the next is due
            // at start + 4 byte times.
            if (c.taken == arrived && nextDue) {
                *nextDue = c.start + c.byteTime * static_cast<long>(c.taken + 1);
            }
            break;
        }
        // Any space gained releases the other end's writer. If something else still holds it, its
        // next Write sets the flag again.
        if (got > 0 && end[1 - i].writerBlocked) {
            end[1 - i].writerBlocked = false;
            WakeEnd(1 - i);
        }
        return got;
    }

    std::size_t ArrivedBytes(int i, SerialClock::time_point now) const {
        std::size_t n = 0;
        for (const Chunk& c : end[i].rx) {
            const std::size_t a = Arrived(c, now);
            n += a - c.taken;
            // Later chunks must wait behind an incomplete one, so counting stops here, just as
            // Take does.
            if (a < c.data.size()) {
                break;
            }
        }
        return n;
    }

    // Lines seen by end `i` change; the change is an event there.
    void SetInput(int i, bool EndState::*line, bool on, DWORD event) {
        EndState& e = end[i];
        // Setting a line to the level it already has raises no event and wakes nobody.
        if (e.*line != on) {
            e.*line = on;
            e.events |= event;
            WakeEnd(i);
        }
    }

    // Wired like a null-modem cable: RTS drives the peer's CTS, and DTR drives both its DSR and
    // its carrier detect. An empty optional leaves that line alone. Ring has no source here; only
    // SetRing drives it.
    void SetOutputs(int i, std::optional<bool> rts, std::optional<bool> dtr) {
        EndState& e = end[i];
        const int peer = 1 - i;
        if (rts) {
            e.rts = *rts;
            SetInput(peer, &EndState::cts, *rts, EV_CTS);
        }
        if (dtr) {
            e.dtr = *dtr;
            SetInput(peer, &EndState::dsr, *dtr, EV_DSR);
            SetInput(peer, &EndState::rlsd, *dtr, EV_RLSD);
        }
    }
};

namespace {

// One end of a pair seen as a SerialDevice. OpenVirtualDevice has already marked the end open;
// Stop gives it back. The shared pointer keeps the pair alive while the device exists.
class VirtualDevice final : public SerialDevice {
  public:
    VirtualDevice(std::shared_ptr<VirtualPairState> pair, int index)
        : pair_(std::move(pair)), i_(index) {}
    ~VirtualDevice() override { Stop(); }

    void Start(std::function<void()> wake) override {
        std::lock_guard lock(pair_->mutex);
        pair_->end[i_].wake = std::move(wake);
    }

    void Stop() override {
        std::lock_guard lock(pair_->mutex);
        EndState& e = pair_->end[i_];
        // Stop runs again from the destructor. By then another device may have opened this end,
        // and a second pass would close it and drop its lines.
        if (stopped_) {
            return;
        }
        stopped_ = true;
        e.wake = nullptr;
        e.open = false;
        e.breakOn = false;
        e.xoffHeld = false;
        e.writerBlocked = false;
        // The peer sees CTS, DSR and carrier fall, as when a port closes. Queued input and line
        // settings stay with the end.
        pair_->SetOutputs(i_, false, false);
        pair_->changed.notify_all();
    }

    DeviceIo Read(std::uint8_t* buffer, std::size_t max, SerialClock::time_point now,
                  std::optional<SerialClock::time_point>* nextDue) override {
        std::lock_guard lock(pair_->mutex);
        if (pair_->unplugged) {
            return {0, ERROR_DEVICE_NOT_CONNECTED};
        }
        return {pair_->Take(i_, buffer, max, now, nextDue), 0};
    }

    DeviceIo Write(const std::uint8_t* buffer, std::size_t count, SerialClock::time_point now,
                   bool continuing, std::optional<SerialClock::time_point>* nextDue) override {
        std::lock_guard lock(pair_->mutex);
        if (pair_->unplugged) {
            return {0, ERROR_DEVICE_NOT_CONNECTED};
        }
        EndState& e = pair_->end[i_];
        EndState& peer = pair_->end[1 - i_];
        // A held writer gets 0 bytes and no error. The flag makes the peer wake it on taking or
        // discarding input, while a CTS change wakes it through SetInput.
        if (e.breakOn || e.xoffHeld || (e.line.rtsCtsFlow && !e.cts) ||
            peer.rxBytes >= kQueueLimit) {
            e.writerBlocked = true;
            return {0, 0};
        }
        const std::size_t room = kQueueLimit - peer.rxBytes;
        std::size_t n = std::min(count, room);
        // Without pacing, everything that fits is handed over at once; a short count means the
        // peer's queue is now full.
        if (!pair_->pace) {
            pair_->Deliver(i_, buffer, n, now, SerialClock::duration::zero());
            return {n, 0};
        }
        // The transmitter sends one byte per byte time; a byte is handed over once its last
        // bit is on the line.
        const auto byteTime = ByteTime(e.line.baud);
        // A continuing write counts time since the line was last free; a new one must not count
        // idle time as sending time. With 1 ms per byte, the line free at 0 and now at 5 ms, a
        // continuing write sends 5 bytes, a new one sends none and starts its clock at 5 ms.
        const auto start = continuing ? e.lineFreeAt : std::max(e.lineFreeAt, now);
        const auto sent = now >= start ? static_cast<std::size_t>((now - start) / byteTime) : 0;
        n = std::min(n, sent);
        // The time was already spent on the sending side, so the chunk arrives at once; pacing it
        // again would count the time twice.
        if (n > 0) {
            pair_->Deliver(i_, buffer, n, now, SerialClock::duration::zero());
        }
        // Advances by whole bytes only, so a part of a byte time carries over to the next
        // continuing call.
        e.lineFreeAt = start + byteTime * static_cast<long>(n);
        if (n < count) {
            // Wake up for a batch of about a millisecond's worth, not for every byte.
            const auto batch = std::max<long>(1, std::chrono::milliseconds(1) / byteTime);
            // At 115200 baud a byte takes 86805 ns, so a batch is 11 bytes; at 9600 it is 1. As n
            // is below count, left can be zero only when the peer's queue is full, and then a
            // reader, not the clock, must wake the writer.
            const auto left = static_cast<long>(std::min(count - n, room - n));
            if (left > 0) {
                *nextDue = e.lineFreeAt + byteTime * std::min(batch, left);
            } else {
                e.writerBlocked = true;
            }
        }
        return {n, 0};
    }

    // Reads and clears under one lock, so a bit set meanwhile is neither lost nor reported twice.
    LineEvents TakeLineEvents() override {
        std::lock_guard lock(pair_->mutex);
        EndState& e = pair_->end[i_];
        LineEvents out{e.errors, e.events};
        e.errors = 0;
        e.events = 0;
        return out;
    }

    DWORD ModemStatus() override {
        std::lock_guard lock(pair_->mutex);
        const EndState& e = pair_->end[i_];
        return (e.cts ? MS_CTS_ON : 0) | (e.dsr ? MS_DSR_ON : 0) | (e.ring ? MS_RING_ON : 0) |
               (e.rlsd ? MS_RLSD_ON : 0);
    }

    // Counts arrived bytes only, whereas rxBytes also includes those still on their way.
    DWORD InQueue() override {
        std::lock_guard lock(pair_->mutex);
        return static_cast<DWORD>(pair_->ArrivedBytes(i_, SerialClock::now()));
    }
    // Accepted bytes go straight into the peer's queue, so nothing waits on this side. PurgeOutput
    // and Drain have nothing to do for the same reason.
    DWORD OutQueue() override { return 0; }

    DWORD GetLine(LineSettings* settings) override {
        std::lock_guard lock(pair_->mutex);
        *settings = pair_->end[i_].line;
        return 0;
    }

    DWORD SetLine(const LineSettings& settings) override {
        std::lock_guard lock(pair_->mutex);
        pair_->end[i_].line = settings;
        // A write held by CTS may go ahead once flow control is off, and a new rate changes when
        // the next bytes are due.
        pair_->WakeEnd(i_);
        return 0;
    }

    DWORD SetModemOutputs(std::optional<bool> rts, std::optional<bool> dtr) override {
        std::lock_guard lock(pair_->mutex);
        pair_->SetOutputs(i_, rts, dtr);
        return 0;
    }

    DWORD SetBreak(bool on) override {
        std::lock_guard lock(pair_->mutex);
        EndState& e = pair_->end[i_];
        // The peer gets one break error when the break begins; repeating the call while it is on
        // adds none. Write sends nothing until it ends.
        if (on && !e.breakOn) {
            pair_->end[1 - i_].errors |= CE_BREAK;
            pair_->WakeEnd(1 - i_);
        }
        e.breakOn = on;
        return 0;
    }

    DWORD SetXoffHold(bool held) override {
        std::lock_guard lock(pair_->mutex);
        pair_->end[i_].xoffHeld = held;
        return 0;
    }

    void PurgeInput() override {
        std::lock_guard lock(pair_->mutex);
        EndState& e = pair_->end[i_];
        // Paced bytes that have not arrived yet are dropped as well. The queue is then empty, so a
        // writer held by the limit can go on.
        e.rx.clear();
        e.rxBytes = 0;
        if (pair_->end[1 - i_].writerBlocked) {
            pair_->end[1 - i_].writerBlocked = false;
            pair_->WakeEnd(1 - i_);
        }
    }
    void PurgeOutput() override {}
    DWORD Drain() override { return 0; }

  private:
    std::shared_ptr<VirtualPairState> pair_;
    int i_;
    bool stopped_ = false;  // guarded by pair_->mutex
};

// Accepts the prefix followed by one to nine digits, so "virtual:12" gives 12. Nine digits reach
// at most 999999999, which fits an int without an overflow check. Zero is refused, as ids start at
// 1.
bool ParseId(const std::string& device, int* id) {
    const std::size_t n = std::strlen(kPrefix);
    if (device.size() <= n || device.compare(0, n, kPrefix) != 0 || device.size() > n + 9) {
        return false;
    }
    int value = 0;
    for (std::size_t k = n; k < device.size(); ++k) {
        if (device[k] < '0' || device[k] > '9') {
            return false;
        }
        value = value * 10 + (device[k] - '0');
    }
    *id = value;
    return value > 0;
}

}  // namespace

// Looks at the prefix only: "virtual:abc" passes here and fails in OpenVirtualDevice with
// ERROR_FILE_NOT_FOUND.
bool IsVirtualDeviceName(const std::string& device) {
    return device.compare(0, std::strlen(kPrefix), kPrefix) == 0;
}

// Finds the pair under the registry lock, then claims the end under the pair's own lock, never
// holding both. An end has one opener at a time. error is written only on failure.
std::unique_ptr<SerialDevice> OpenVirtualDevice(const std::string& device, DWORD* error) {
    int id = 0;
    // Declared outside the registry lock's scope: this may become the last reference, and the
    // pair's destructor locks that mutex itself.
    std::shared_ptr<VirtualPairState> pair;
    int index = 0;
    if (ParseId(device, &id)) {
        Registry& r = TheRegistry();
        std::lock_guard lock(r.mutex);
        auto it = r.ends.find(id);
        if (it != r.ends.end()) {
            // Gives null when the pair is already being destroyed and its destructor has yet to
            // remove the entry.
            pair = it->second.first.lock();
            index = it->second.second;
        }
    }
    if (!pair) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    std::lock_guard lock(pair->mutex);
    if (pair->unplugged) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    EndState& e = pair->end[index];
    if (e.open) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    e.open = true;
    // Errors and events from before the opening are not reported to the new port; bytes already
    // queued remain readable.
    e.errors = e.events = 0;
    // Opening raises DTR and RTS, as a tty open does.
    pair->SetOutputs(index, true, true);
    // Needed even when SetOutputs changed no line and so woke nobody: WaitOtherOpen waits for the
    // open flag.
    pair->changed.notify_all();
    return std::make_unique<VirtualDevice>(pair, index);
}

// ---------------------------------------------------------------------------------------------

VirtualSerialPair CreateVirtualSerialPair(bool paceAtLineRate) {
    auto state = std::make_shared<VirtualPairState>();
    state->pace = paceAtLineRate;
    {
        Registry& r = TheRegistry();
        std::lock_guard lock(r.mutex);
        for (int i = 0; i < 2; ++i) {
            // Numbers only go up, so a name left over from a destroyed pair does not lead to a
            // newer one. The first pair becomes virtual:1 and virtual:2.
            const int id = r.nextId++;
            state->end[i].id = id;
            state->end[i].device = kPrefix + std::to_string(id);
            r.ends[id] = {state, i};
        }
    }
    VirtualSerialPair pair;
    pair.state = state;
    pair.a = std::make_shared<VirtualSerialEnd>(state, 0);
    pair.b = std::make_shared<VirtualSerialEnd>(state, 1);
    return pair;
}

// Affects later writes; chunks already queued keep the byte time they were sent with.
void VirtualSerialPair::SetPacing(bool on) const {
    std::lock_guard lock(state->mutex);
    state->pace = on;
}

// Nothing clears the flag again. Waking both ends lets open ports find ERROR_DEVICE_NOT_CONNECTED
// on their next read or write.
void VirtualSerialPair::Unplug() const {
    std::lock_guard lock(state->mutex);
    state->unplugged = true;
    state->WakeEnd(0);
    state->WakeEnd(1);
}

VirtualSerialEnd::VirtualSerialEnd(std::shared_ptr<VirtualPairState> pair, int index)
    : pair_(std::move(pair)), index_(index) {}

VirtualSerialEnd::~VirtualSerialEnd() {
    UnregisterCom();
}

// Needs no lock: the name is set before the pair is handed out and does not change afterwards.
const std::string& VirtualSerialEnd::Device() const {
    return pair_->end[index_].device;
}

// Gives up any earlier number first, so an end holds at most one. Only a positive result counts as
// registered.
int VirtualSerialEnd::RegisterCom(int number) {
    UnregisterCom();
    comNumber_ = devmap::RegisterVirtual(number, Device());
    return comNumber_;
}

void VirtualSerialEnd::UnregisterCom() {
    if (comNumber_ > 0) {
        devmap::UnregisterVirtual(comNumber_, Device());
        comNumber_ = 0;
    }
}

int VirtualSerialEnd::ComNumber() const {
    return comNumber_;
}

bool VirtualSerialEnd::IsOpen() const {
    std::lock_guard lock(pair_->mutex);
    return pair_->end[index_].open;
}

// Takes all the bytes and returns at once, ignoring the queue limit, CTS and breaks, unlike a
// port's Write. Pacing is put on the chunk instead, so the bytes arrive over time at the receiver.
std::size_t VirtualSerialEnd::Write(const void* data, std::size_t count) {
    if (count == 0) {
        return 0;
    }
    std::lock_guard lock(pair_->mutex);
    EndState& e = pair_->end[index_];
    const auto now = SerialClock::now();
    if (!pair_->pace) {
        pair_->Deliver(index_, static_cast<const std::uint8_t*>(data), count, now,
                       SerialClock::duration::zero());
        return count;
    }
    // Paced at the rate the receiving port is set to.
    const auto byteTime = ByteTime(pair_->end[1 - index_].line.baud);
    // Writes queue up behind each other: with 1 ms per byte, two writes of 10 bytes made together
    // start 10 ms apart.
    const auto start = std::max(e.lineFreeAt, now);
    e.lineFreeAt = start + byteTime * static_cast<long>(count);
    pair_->Deliver(index_, static_cast<const std::uint8_t*>(data), count, start, byteTime);
    return count;
}

// Returns as soon as at least one byte is there. Zero means timeout, interruption or a max of 0. A
// timeout of 0 still takes what has arrived, since the deadline is checked after Take.
std::size_t VirtualSerialEnd::Read(void* buffer, std::size_t max, DWORD timeoutMs) {
    std::unique_lock lock(pair_->mutex);
    const auto deadline = SerialClock::now() + std::chrono::milliseconds(timeoutMs);
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (true) {
        EndState& e = pair_->end[index_];
        // Checked before taking, so reads return nothing until Resume, even with bytes queued.
        if (e.interrupted) {
            return 0;
        }
        const auto now = SerialClock::now();
        std::optional<SerialClock::time_point> due;
        const std::size_t got = pair_->Take(index_, out, max, now, &due);
        if (got > 0 || max == 0 || now >= deadline) {
            return got;
        }
        // Paced bytes arrive by the clock without any notification, so the wait must end when the
        // next one is due.
        pair_->changed.wait_until(lock, due ? std::min(*due, deadline) : deadline);
    }
}

// One deadline covers all the partial reads. With a timeout of 0 the loop ends before its first
// Read, so queued bytes are left in place.
std::size_t VirtualSerialEnd::ReadExact(void* buffer, std::size_t count, DWORD timeoutMs) {
    const auto deadline = SerialClock::now() + std::chrono::milliseconds(timeoutMs);
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t total = 0;
    while (total < count) {
        // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not an early end.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SerialClock::now());
        if (left.count() <= 0) {
            break;
        }
        const std::size_t got = Read(out + total, count - total, static_cast<DWORD>(left.count()));
        if (got == 0) {
            break;
        }
        total += got;
    }
    return total;
}

// The result is cut to the bytes that came, so a size below count tells of a timeout or
// interruption.
std::vector<std::uint8_t> VirtualSerialEnd::ReadExact(std::size_t count, DWORD timeoutMs) {
    std::vector<std::uint8_t> bytes(count);
    bytes.resize(ReadExact(bytes.data(), count, timeoutMs));
    return bytes;
}

std::size_t VirtualSerialEnd::Available() const {
    std::lock_guard lock(pair_->mutex);
    return pair_->ArrivedBytes(index_, SerialClock::now());
}

// Same effect as PurgeInput on an open port, including the release of a held writer.
void VirtualSerialEnd::DiscardInput() {
    std::lock_guard lock(pair_->mutex);
    EndState& e = pair_->end[index_];
    e.rx.clear();
    e.rxBytes = 0;
    if (pair_->end[1 - index_].writerBlocked) {
        pair_->end[1 - index_].writerBlocked = false;
        pair_->WakeEnd(1 - index_);
    }
}

// Stays in force until Resume, so an interruption that comes before the Read still stops it.
void VirtualSerialEnd::Interrupt() {
    std::lock_guard lock(pair_->mutex);
    pair_->end[index_].interrupted = true;
    pair_->changed.notify_all();
}

void VirtualSerialEnd::Resume() {
    std::lock_guard lock(pair_->mutex);
    pair_->end[index_].interrupted = false;
}

// This and the three setters below change what the other end sees without touching this end's
// recorded RTS and DTR. A later SetOutputs for this end overrides CTS, DSR and carrier.
void VirtualSerialEnd::SetCts(bool on) {
    std::lock_guard lock(pair_->mutex);
    pair_->SetInput(1 - index_, &EndState::cts, on, EV_CTS);
}
void VirtualSerialEnd::SetDsr(bool on) {
    std::lock_guard lock(pair_->mutex);
    pair_->SetInput(1 - index_, &EndState::dsr, on, EV_DSR);
}
void VirtualSerialEnd::SetRing(bool on) {
    std::lock_guard lock(pair_->mutex);
    pair_->SetInput(1 - index_, &EndState::ring, on, EV_RING);
}
void VirtualSerialEnd::SetCarrier(bool on) {
    std::lock_guard lock(pair_->mutex);
    pair_->SetInput(1 - index_, &EndState::rlsd, on, EV_RLSD);
}

bool VirtualSerialEnd::OtherRts() const {
    std::lock_guard lock(pair_->mutex);
    return pair_->end[1 - index_].rts;
}
bool VirtualSerialEnd::OtherDtr() const {
    std::lock_guard lock(pair_->mutex);
    return pair_->end[1 - index_].dtr;
}
bool VirtualSerialEnd::OtherBreak() const {
    std::lock_guard lock(pair_->mutex);
    return pair_->end[1 - index_].breakOn;
}
DWORD VirtualSerialEnd::OtherBaud() const {
    std::lock_guard lock(pair_->mutex);
    return pair_->end[1 - index_].line.baud;
}

// Returns true at once if the port is already open. The lock is released on return, so the port
// may close again right after.
bool VirtualSerialEnd::WaitOtherOpen(DWORD timeoutMs) const {
    std::unique_lock lock(pair_->mutex);
    return pair_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return pair_->end[1 - index_].open; });
}

void VirtualSerialEnd::SendBreak() {
    InjectErrors(CE_BREAK);
}

// Bits add up until the other end's TakeLineEvents collects them; opening that end discards them.
void VirtualSerialEnd::InjectErrors(DWORD ceBits) {
    std::lock_guard lock(pair_->mutex);
    pair_->end[1 - index_].errors |= ceBits;
    pair_->WakeEnd(1 - index_);
}

}  // namespace qplat
