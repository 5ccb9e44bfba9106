/*
 * Serves Win32-style serial calls (reads, writes, event waits, time-outs) over a SerialDevice, for
 * blocking and overlapped callers alike. A call takes mutex_ and either completes at once or
 * queues an Op, while a service thread sleeps in ppoll() on an eventfd, a timerfd and the device.
 * Caller and service thread run the same ProcessReads and ProcessWrites under the lock, so
 * whichever comes first moves the bytes and finishes the operation. Received bytes pass through
 * rx_, and Finish publishes a result and notifies changed_, on which blocked callers wait. Open
 * builds a working handle; OnLastHandleClosed must end the thread before the descriptors are
 * closed.
 */
#include "platform/linux/serial/CommHandle.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/winkernel.h"

namespace qplat {

namespace {

// The read time-out rules treat this all-ones value as a marker, not as a number of milliseconds.
constexpr DWORD kMaxDword = std::numeric_limits<DWORD>::max();
// The value an OVERLAPPED record's Internal field holds while its operation runs.
constexpr ULONG_PTR kPending = 0x103;
// Upper bound on the read-ahead that Setup grants: a request for 16 MiB gets 1 MiB.
constexpr std::size_t kMaxInQueue = 1u << 20;
// Most bytes asked of the device in one read; PullInput reads again as long as the reads come back
// full.
constexpr std::size_t kPullChunk = 4096;
// Total time-outs are capped here (about 139 years) so that a large multiplier times a large
// count cannot overflow the clock's nanoseconds and so end the operation at once.
constexpr std::uint64_t kLongestTimeoutMs = std::uint64_t{1} << 42;

using Ms = std::chrono::milliseconds;

}  // namespace

// One queued read, write or event wait. It is shared, so that a blocked caller in Submit can still
// read done and status after another thread has taken the operation off its queue.
struct CommHandle::Op {
    enum class Kind { kRead, kWrite, kWait } kind = Kind::kRead;
    // The caller's record, null if none was given. Finish writes to it, so it must stay valid
    // until then.
    OVERLAPPED* overlapped = nullptr;
    // The caller's buffer, filled directly as bytes arrive, so it has to outlive the operation.
    std::uint8_t* destination = nullptr;  // read
    std::vector<std::uint8_t> source;     // write: our own copy of the caller's bytes
    LPDWORD maskOut = nullptr;            // wait
    // Bytes asked for; count - done is what remains to be moved. A wait leaves both at 0.
    DWORD count = 0;
    DWORD done = 0;
    // 0 for success, otherwise the error code; it means something only once finished is set.
    DWORD status = 0;
    // Set when the operation first reaches the front of its queue. Time-outs run from that moment,
    // not from the call that queued it.
    bool started = false;
    bool finished = false;
    // Read rules, fixed when the operation starts.
    bool returnAtOnce = false;
    // End with the first bytes to arrive, however few, or at the deadline.
    bool returnOnFirstByte = false;
    // Longest gap in milliseconds allowed after the latest bytes; 0 means no such limit.
    DWORD interval = 0;
    // Empty when no total time-out applies.
    std::optional<SerialClock::time_point> deadline;
    // When bytes were last copied to the caller; not to be used while done is 0.
    SerialClock::time_point lastByte{};
};

// Fills dcb_ with the state reported until SetState replaces it. Nothing is sent to the device
// here, and GetState later overlays the line settings that the device itself reports.
CommHandle::CommHandle(std::unique_ptr<SerialDevice> device, bool overlapped)
    : device_(std::move(device)), overlapped_(overlapped) {
    dcb_.DCBlength = sizeof(DCB);
    dcb_.fBinary = 1;
    dcb_.fDtrControl = DTR_CONTROL_ENABLE;
    dcb_.fRtsControl = RTS_CONTROL_ENABLE;
    dcb_.fTXContinueOnXoff = 1;
    dcb_.XonLim = 2048;
    dcb_.XoffLim = 512;
    dcb_.XonChar = 0x11;
    dcb_.XoffChar = 0x13;
    rtsOn_ = dtrOn_ = true;
}

// Closes the handle if nobody has done so yet; a second close returns at once. The descriptors go
// last because the service thread polls them until it is joined.
CommHandle::~CommHandle() {
    OnLastHandleClosed();
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
    if (timerFd_ >= 0) {
        ::close(timerFd_);
    }
}

// Takes over the device and starts the service thread. The descriptors are made first because both
// the device's callback and the loop use them. The thread holds a plain pointer: a shared one
// would keep the handle alive for as long as its own thread ran.
HANDLE CommHandle::Open(std::unique_ptr<SerialDevice> device, bool overlapped) {
    auto port = std::make_shared<CommHandle>(std::move(device), overlapped);
    port->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // steady_clock is CLOCK_MONOTONIC, so deadlines go to the timer as they are.
    port->timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (port->wakeFd_ < 0 || port->timerFd_ < 0) {
        // No thread exists yet, so the handle is marked closed to make the destructor skip the
        // shutdown, and the device is stopped here instead.
        port->closed_ = true;
        port->device_->Stop();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    CommHandle* raw = port.get();
    // Wake takes no lock, so the callback does not depend on who holds mutex_ when the device
    // calls it.
    port->device_->Start([raw] { raw->Wake(); });
    port->thread_ = std::thread([raw] { raw->ServiceLoop(); });
    return RegisterHandle(std::move(port));
}

// Shuts down in a fixed order: refuse new calls, end what is queued, wait for running drains, join
// the thread, stop the device. The device comes last because both the loop and Flush use it.
void CommHandle::OnLastHandleClosed() {
    {
        Lock lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        AbortAll(reads_, ERROR_OPERATION_ABORTED);
        AbortAll(writes_, ERROR_OPERATION_ABORTED);
        if (wait_) {
            *wait_->maskOut = 0;
            Finish(wait_, ERROR_OPERATION_ABORTED);
            wait_.reset();
        }
        // Set before the wake-up, so that the loop finds it as soon as ppoll() returns.
        stopping_ = true;
        Wake();
        // Flush calls Drain() with the lock released, so one may be running now. It is aborted,
        // and the wait below holds until each such caller has left, so that the device is not
        // stopped beneath it.
        if (draining_ > 0) {
            device_->AbortDrain();
        }
        changed_.wait(lock, [this] { return draining_ == 0; });
    }
    // The lock has been released by now; the loop needs it after ppoll() to see stopping_. A
    // thread cannot join itself, hence the second test.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
    device_->Stop();
}

// Makes the service thread's ppoll() return. Several wakes before it runs add up in the eventfd
// counter and cost one pass. A write refused because the counter is full leaves it readable, so
// the result does not matter. Needs no lock.
void CommHandle::Wake() {
    if (wakeFd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
}

// Asks for a service pass no later than t; used for operation time-outs and for the times the
// device asks to be called again.
void CommHandle::NoteDeadline(SerialClock::time_point t) {
    ArmTimer(t);
}

// Example: with the timer set for 100 ms, a request for 150 ms is dropped, and the pass at 100 ms
// notes 150 ms again; a request for 50 ms replaces the setting.
void CommHandle::ArmTimer(SerialClock::time_point t) {
    // Every pass notes the time-outs of what is still queued again, so a timer set earlier than
    // needed costs one spare pass; one set later would make a time-out late, so it only ever
    // moves forward here. The pass after it went off clears armed_.
    if (armed_ && *armed_ <= t) {
        return;
    }
    // Split into whole seconds and the rest: 2,500,000,000 ns becomes 2 s and 500,000,000 ns.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    itimerspec when{};
    // An all-zero it_value would disarm the timer, so a time at or before the clock's zero becomes
    // 1 ns, which is past and goes off at once.
    when.it_value.tv_sec = static_cast<time_t>(std::max<std::int64_t>(ns, 1) / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(std::max<std::int64_t>(ns, 1) % 1000000000);
    if (::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &when, nullptr) == 0) {
        armed_ = t;
    } else {
        Wake();  // cannot happen with a valid descriptor; the loop then re-arms on its pass
    }
}

// Wakes the service thread only if its present ppoll() would miss the new operation. A read needs
// no wake while input is watched, but the first write after an idle spell does, since POLLOUT was
// not asked for. Time-outs need none either: ArmTimer changes the timerfd that is already being
// polled.
void CommHandle::WakeFor(const Op& op) {
    // The service thread, when not in ppoll(), makes a full pass (under this lock) before it
    // waits again, and sees the new operation then.
    if (!inPoll_) {
        return;
    }
    // During a break a write cannot go out anyway, so it causes no wake; Break wakes the thread
    // when the break ends.
    if (goneError_ || device_->PollFd() < 0 || (op.kind == Op::Kind::kRead && !pollingIn_) ||
        (op.kind == Op::Kind::kWrite && !pollingOut_ && !breakOn_)) {
        Wake();
    }
}

// ---------------------------------------------------------------------------------------------
// Service loop

void CommHandle::ServiceLoop() {
    // Each pass does the work that is due under the lock, then chooses what to watch and sleeps.
    // The lock is released only around ppoll() and the two counter reads, so callers see the loop
    // either asleep or not at all.
    Lock lock(mutex_);
    while (!stopping_) {
        const auto now = SerialClock::now();
        if (armed_ && *armed_ <= now) {
            armed_.reset();  // gone off: a one-shot timer is spent; this pass sets it anew
        }
        ServiceLocked(now);

        pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {timerFd_, POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 2;
        const int fd = goneError_ ? -1 : device_->PollFd();
        pollingIn_ = pollingOut_ = false;
        if (fd >= 0) {
            short events = 0;
            // Input is watched only while rx_ has room. Otherwise unread bytes in the device would
            // make ppoll() return again and again with nowhere to put them. POLLOUT is left out
            // for the same reason when there is nothing to send.
            if (rx_.size() - rxHead_ < rxCapacity_) {
                events |= POLLIN;
                pollingIn_ = true;
            }
            if (!writes_.empty() && !breakOn_) {
                events |= POLLOUT;
                pollingOut_ = true;
            }
            // Even with no events asked for, poll reports a hang-up or error, so the device stays
            // in the set.
            fds[2] = {fd, events, 0};
            count = 3;
        }
        // Set together with the pollingIn_ and pollingOut_ flags before the lock goes, so that
        // WakeFor, Submit and ClearError know exactly what this sleep covers.
        inPoll_ = true;
        lock.unlock();
        const int ready = ::ppoll(fds, count, nullptr, nullptr);
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            // Reading sets the counter back to 0; left unread, it would make each later ppoll()
            // return at once.
            std::uint64_t value;
            [[maybe_unused]] ssize_t n = ::read(wakeFd_, &value, sizeof value);
        }
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t expirations;
            [[maybe_unused]] ssize_t n = ::read(timerFd_, &expirations, sizeof expirations);
        }
        lock.lock();
        inPoll_ = false;
        // Bytes may have come during the sleep, so ClearError's finding of an empty device no
        // longer counts.
        inputSeenEmpty_ = false;
        // The hang-up is only noted here. The next pass first reads what the device still holds,
        // then marks it gone.
        if (ready > 0 && count == 3 && (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL))) {
            hangupSeen_ = true;
        }
    }
}

// One full pass, with mutex_ held. Input comes before the reads, so that bytes already there are
// counted before a time-out is judged.
void CommHandle::ServiceLocked(SerialClock::time_point now) {
    if (!goneError_) {
        // After a hang-up the capacity limit is lifted: nothing is read from the device once it is
        // marked gone, so bytes left behind now would be lost.
        PullInput(now, hangupSeen_);
        if (hangupSeen_ && !goneError_) {
            // Hung up with nothing more to read: the device is gone, whatever read() said.
            MarkGone(ERROR_DEVICE_NOT_CONNECTED);
        }
    }
    TakeLineEvents();
    // If rx_ was full, the device may hold more, so reads and refills take turns. With a capacity
    // of 4096, a read of 10000 takes 4096, 4096 and then 1808 bytes, if the device has them ready.
    // The limit of four rounds lets output have its turn.
    for (int pass = 0; pass < 4; ++pass) {
        const bool wasFull = rx_.size() - rxHead_ >= rxCapacity_;
        ProcessReads(now);
        if (!wasFull || goneError_ || rx_.size() - rxHead_ >= rxCapacity_) {
            break;
        }
        PullInput(now, false);
    }
    PushOutput(now);
}

// Appends device bytes to rx_ until it is full, a read comes back short or the device fails. The
// unread bytes run from rxHead_ to the end of rx_; those before rxHead_ are already consumed.
void CommHandle::PullInput(SerialClock::time_point now, bool unlimited) {
    while (!goneError_) {
        const std::size_t have = rx_.size() - rxHead_;
        if (!unlimited && have >= rxCapacity_) {
            return;
        }
        // Consumed bytes are dropped only when nothing is left to move, or when 64 KiB of them
        // have gathered, so that the remainder is not shifted after every small read.
        if (rxHead_ > 0 && (rxHead_ == rx_.size() || rxHead_ >= 65536)) {
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(rxHead_));
            rxHead_ = 0;
        }
        // With 4000 unread bytes and a capacity of 4096 this asks for 96. The test above keeps the
        // subtraction from going below 1.
        const std::size_t room = unlimited ? kPullChunk : std::min(kPullChunk, rxCapacity_ - have);
        const std::size_t old = rx_.size();
        rx_.resize(old + room);
        std::optional<SerialClock::time_point> due;
        const DeviceIo io = device_->Read(rx_.data() + old, room, now, &due);
        std::size_t got = io.bytes;
        // Null stripping closes the gaps in place: 41 00 42 00 43 becomes 41 42 43 and got drops
        // from 5 to 3. If nothing is left, no event is raised.
        if (got > 0 && dcb_.fNull) {
            auto* begin = rx_.data() + old;
            got = static_cast<std::size_t>(std::remove(begin, begin + got, 0) - begin);
        }
        rx_.resize(old + got);
        if (due) {
            NoteDeadline(*due);
        }
        if (got > 0) {
            DWORD events = EV_RXCHAR;
            // Only the bytes just added are searched, so an event character is not reported twice.
            if ((mask_ & EV_RXFLAG) && std::memchr(rx_.data() + old, dcb_.EvtChar, got)) {
                events |= EV_RXFLAG;
            }
            Raise(events);
        }
        // Bytes that came with the error are already in rx_, and reads can still take them.
        if (io.error) {
            MarkGone(io.error);
            return;
        }
        // A short read means the device has no more for now. The raw count is compared, because
        // stripped nulls would make a full read look short.
        if (io.bytes < room) {
            return;
        }
    }
}

// Gathers line errors into errors_, where they stay until ClearError, and turns them into events
// for a waiting caller.
void CommHandle::TakeLineEvents() {
    if (goneError_) {
        return;
    }
    const LineEvents e = device_->TakeLineEvents();
    DWORD events = e.events;
    if (e.errors) {
        errors_ |= e.errors;
        if (e.errors & (CE_FRAME | CE_OVERRUN | CE_RXPARITY | CE_RXOVER)) {
            events |= EV_ERR;
        }
        if (e.errors & CE_BREAK) {
            events |= EV_BREAK;
        }
        // Besides ending what is queued, errors_ makes Read and Write refuse new work in this mode
        // until ClearError resets it.
        if (dcb_.fAbortOnError) {
            AbortAll(reads_, ERROR_OPERATION_ABORTED);
            AbortAll(writes_, ERROR_OPERATION_ABORTED);
        }
    }
    Raise(events);
}

// Keeps only the events in mask_ and hands all those gathered to the waiting operation, if there
// is one. Otherwise they stay in history_ for the next WaitEvent. With a mask of 0x81, events 0x03
// leave 0x01.
void CommHandle::Raise(DWORD events) {
    history_ |= events & mask_;
    if (wait_ && history_) {
        *wait_->maskOut = history_;
        history_ = 0;
        Finish(wait_, 0);
        wait_.reset();
    }
}

// The first error is kept and later ones are ignored. Writes and the wait end now, but queued
// reads do not: ProcessReads first gives them what rx_ still holds. The notification lets Flush
// stop waiting.
void CommHandle::MarkGone(DWORD error) {
    if (goneError_) {
        return;
    }
    goneError_ = error;
    AbortAll(writes_, error);
    if (wait_) {
        *wait_->maskOut = 0;
        Finish(wait_, error);
        wait_.reset();
    }
    changed_.notify_all();
}

// Serves reads strictly in order from rx_ and stops at the first that cannot finish, so a later
// read cannot take its bytes. A read ended by a time-out succeeds with the bytes it has, possibly
// none.
void CommHandle::ProcessReads(SerialClock::time_point now) {
    while (!reads_.empty()) {
        const OpPtr op = reads_.front();
        if (!op->started) {
            op->started = true;
            const COMMTIMEOUTS& t = timeouts_;
            if (t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 &&
                t.ReadTotalTimeoutConstant == 0) {
                // Interval at the maximum and both totals 0: take what is there, even nothing, and
                // never wait.
                op->returnAtOnce = true;
            } else if (t.ReadIntervalTimeout == kMaxDword &&
                       t.ReadTotalTimeoutMultiplier == kMaxDword &&
                       t.ReadTotalTimeoutConstant > 0) {
                op->returnOnFirstByte = true;
                op->deadline = now + Ms(t.ReadTotalTimeoutConstant);
            } else {
                // Outside the two special cases above, an interval at the maximum means no
                // interval limit.
                if (t.ReadIntervalTimeout != kMaxDword) {
                    op->interval = t.ReadIntervalTimeout;
                }
                // Multiplier 2, count 100 and constant 50 give 250 ms. In 64 bits the product of
                // two DWORDs plus a third still fits. A total of 0 means no deadline.
                const std::uint64_t total =
                    std::uint64_t{t.ReadTotalTimeoutMultiplier} * op->count +
                    t.ReadTotalTimeoutConstant;
                if (total > 0) {
                    op->deadline = now + Ms(std::min(total, kLongestTimeoutMs));
                }
            }
        }
        const std::size_t available = rx_.size() - rxHead_;
        const std::size_t take = std::min<std::size_t>(available, op->count - op->done);
        if (take > 0) {
            std::memcpy(op->destination + op->done, rx_.data() + rxHead_, take);
            rxHead_ += take;
            op->done += static_cast<DWORD>(take);
            op->lastByte = now;
            if (op->overlapped) {
                op->overlapped->InternalHigh = op->done;  // progress, for a non-waiting query
            }
            if (rxHead_ == rx_.size()) {
                rx_.clear();
                rxHead_ = 0;
            }
        }
        bool finish = false;
        DWORD status = 0;
        // The order matters. A read that has all its bytes succeeds even if the device is gone,
        // and a lost device outranks a time-out, so a partly filled read then fails but still
        // reports its count.
        if (op->done == op->count || op->returnAtOnce || (op->returnOnFirstByte && op->done > 0)) {
            finish = true;
        } else if (goneError_) {
            finish = true;
            status = goneError_;
        } else if (op->deadline && now >= *op->deadline) {
            finish = true;
        } else if (op->interval && op->done > 0 && now >= op->lastByte + Ms(op->interval)) {
            // The gap is measured only after the first byte: with an interval of 20 ms and bytes
            // last copied at 100 ms, the read ends at 120 ms.
            finish = true;
        }
        if (!finish) {
            // Both limits are noted; ArmTimer keeps the earlier one.
            if (op->deadline) {
                NoteDeadline(*op->deadline);
            }
            if (op->interval && op->done > 0) {
                NoteDeadline(op->lastByte + Ms(op->interval));
            }
            return;
        }
        reads_.pop_front();
        Finish(op, status);
    }
}

void CommHandle::PushOutput(SerialClock::time_point now) {
    ProcessWrites(now);
}

// Sends queued writes in order and stops at the first that is neither complete nor timed out. That
// write stays in the queue, which makes ServiceLoop watch for POLLOUT.
void CommHandle::ProcessWrites(SerialClock::time_point now) {
    while (!writes_.empty()) {
        const OpPtr op = writes_.front();
        if (!op->started) {
            op->started = true;
            const std::uint64_t total =
                std::uint64_t{timeouts_.WriteTotalTimeoutMultiplier} * op->count +
                timeouts_.WriteTotalTimeoutConstant;
            if (total > 0) {
                op->deadline = now + Ms(std::min(total, kLongestTimeoutMs));
            }
        }
        if (goneError_) {
            writes_.pop_front();
            Finish(op, goneError_);
            continue;
        }
        // During a break nothing is handed to the device, yet the write's deadline keeps running.
        if (op->done < op->count && !breakOn_) {
            std::optional<SerialClock::time_point> due;
            const DeviceIo io = device_->Write(op->source.data() + op->done, op->count - op->done,
                                               now, txContinuing_, &due);
            // The device may take fewer bytes than offered; the next attempt goes on from here.
            op->done += static_cast<DWORD>(io.bytes);
            if (io.bytes > 0) {
                wroteSinceEmpty_ = true;
                changed_.notify_all();
            }
            if (due) {
                NoteDeadline(*due);
            }
            if (io.error) {
                // MarkGone has aborted the whole write queue, this operation included, so it must
                // not be popped or finished again; the loop then finds the queue empty.
                MarkGone(io.error);
                continue;
            }
        }
        if (op->done == op->count) {
            writes_.pop_front();
            Finish(op, 0);
            // Told to the device with each write: false for the first attempt after the queue was
            // empty or aborted, true for those that follow.
            txContinuing_ = true;
            continue;
        }
        txContinuing_ = true;
        if (op->deadline && now >= *op->deadline) {
            // A write time-out ends the write with the bytes sent so far.
            writes_.pop_front();
            Finish(op, 0);
            continue;
        }
        if (op->deadline) {
            NoteDeadline(*op->deadline);
        }
        return;
    }
    txContinuing_ = false;
    // Without this flag, each pass with an empty queue would raise EV_TXEMPTY, and not just the
    // one that ends a run of output.
    if (wroteSinceEmpty_) {
        wroteSinceEmpty_ = false;
        Raise(EV_TXEMPTY);
    }
    changed_.notify_all();
}

// Ends a queued operation of any kind; the lock must be held. Count and status go into the record
// before the event is signalled, so a thread woken by it finds both.
void CommHandle::Finish(const OpPtr& op, DWORD status) {
    op->finished = true;
    op->status = status;
    if (OVERLAPPED* ov = op->overlapped) {
        ov->InternalHigh = op->done;
        ov->Internal = status;
        if (ov->hEvent) {
            // Signalled under the lock, so that a later operation's reset on the same record
            // cannot be overtaken by this signal.
            SetEvent(ov->hEvent);
        }
    }
    changed_.notify_all();
}

// Ends each operation in the queue with the given status; bytes already moved stay in its count.
void CommHandle::AbortAll(std::deque<OpPtr>& ops, DWORD status) {
    while (!ops.empty()) {
        const OpPtr op = ops.front();
        ops.pop_front();
        Finish(op, status);
    }
    // Only writes have this state. Clearing it makes the next write a fresh start and keeps
    // aborted output from raising EV_TXEMPTY.
    if (&ops == &writes_) {
        txContinuing_ = false;
        wroteSinceEmpty_ = false;
    }
}

// Ends the wait as a success that reports the given events, unlike Cancel, which ends it with an
// error.
void CommHandle::AbortWait(DWORD mask) {
    if (wait_) {
        *wait_->maskOut = mask;
        Finish(wait_, 0);
        wait_.reset();
    }
}

// Call with the lock held; error is written only when the result is false. Read does its own tests
// instead, because received bytes may still be fetched after the device is gone.
bool CommHandle::Usable(DWORD* error) const {
    if (closed_) {
        *error = ERROR_INVALID_HANDLE;
        return false;
    }
    if (goneError_) {
        *error = goneError_;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Operations

namespace {

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Fills in the record for a request that needed no Op, so that its caller sees the same outcome as
// after Finish.
void CompleteAtOnce(LPOVERLAPPED ov, DWORD done, DWORD status) {
    if (ov) {
        ov->InternalHigh = done;
        ov->Internal = status;
        if (ov->hEvent) {
            SetEvent(ov->hEvent);
        }
    }
}

}  // namespace

// Queues the operation and tries to complete it on the calling thread. What remains is left to the
// service thread: the call returns ERROR_IO_PENDING if both handle and request are overlapped, and
// otherwise blocks.
BOOL CommHandle::Submit(Lock& lock, const OpPtr& op, LPDWORD done) {
    const bool async = overlapped_ && op->overlapped;
    if (op->overlapped) {
        // Marked before queueing, because the operation may finish below and Finish must have the
        // last word on this field.
        op->overlapped->Internal = kPending;
        op->overlapped->InternalHigh = 0;
    }
    const auto now = SerialClock::now();
    switch (op->kind) {
        case Op::Kind::kRead:
            reads_.push_back(op);
            // Bytes the device holds are taken at once, so that the read can complete here.
            // When the device was just seen empty and the port thread watches it, a read here
            // would almost always find nothing; bytes that came meanwhile wake that thread.
            if (reads_.size() == 1 && rx_.size() - rxHead_ < op->count &&
                !(inputSeenEmpty_ && inPoll_ && pollingIn_)) {
                PullInput(now, false);
            }
            inputSeenEmpty_ = false;
            ProcessReads(now);
            break;
        case Op::Kind::kWrite:
            writes_.push_back(op);
            ProcessWrites(now);
            break;
        case Op::Kind::kWait:
            // WaitEvent has checked, under this same lock, that no wait is queued and no event is
            // stored, so there is nothing to test here.
            wait_ = op;
            break;
    }
    if (!op->finished) {
        // Reset only now: an operation that completed above has signalled the event, and a
        // reset before it would be undone at once. Nothing can finish this one before the lock
        // is released.
        if (op->overlapped && op->overlapped->hEvent) {
            ResetEvent(op->overlapped->hEvent);
        }
        WakeFor(*op);
        if (async) {
            return Fail(ERROR_IO_PENDING);
        }
        // Waiting releases the lock, so the service thread or another call can finish the
        // operation.
        changed_.wait(lock, [&] { return op->finished; });
    }
    // The count is passed on before the status is judged, so an aborted transfer still tells how
    // far it got.
    if (done) {
        *done = op->done;
    }
    return op->status == 0 ? TRUE : Fail(op->status);
}

BOOL CommHandle::Read(void* buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped) {
    Lock lock(mutex_);
    if (done) {
        *done = 0;
    }
    if (closed_) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (!buffer && count > 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // After the device is lost, bytes already received can still be read; the error shows only
    // when they run out.
    if (goneError_ && rx_.size() == rxHead_) {
        return Fail(goneError_);
    }
    if (dcb_.fAbortOnError && errors_) {
        return Fail(ERROR_OPERATION_ABORTED);
    }
    // An empty read completes here, without waiting behind the reads already queued.
    if (count == 0) {
        CompleteAtOnce(overlapped, 0, 0);
        return TRUE;
    }
    if (reads_.empty() && rx_.size() - rxHead_ >= count) {
        // All there, nothing queued before it: no time-out can apply, so no operation record.
        std::memcpy(buffer, rx_.data() + rxHead_, count);
        rxHead_ += count;
        if (rxHead_ == rx_.size()) {
            rx_.clear();
            rxHead_ = 0;
        }
        CompleteAtOnce(overlapped, count, 0);
        if (done) {
            *done = count;
        }
        return TRUE;
    }
    auto op = std::make_shared<Op>();
    op->kind = Op::Kind::kRead;
    op->overlapped = overlapped;
    op->destination = static_cast<std::uint8_t*>(buffer);
    op->count = count;
    return Submit(lock, op, done);
}

// The bytes are copied before queueing, so the caller may reuse its buffer as soon as the call
// returns, even with ERROR_IO_PENDING.
BOOL CommHandle::Write(const void* buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped) {
    Lock lock(mutex_);
    if (done) {
        *done = 0;
    }
    DWORD error = 0;
    if (!Usable(&error)) {
        return Fail(error);
    }
    if (!buffer && count > 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (dcb_.fAbortOnError && errors_) {
        return Fail(ERROR_OPERATION_ABORTED);
    }
    if (count == 0) {
        CompleteAtOnce(overlapped, 0, 0);
        return TRUE;
    }
    auto op = std::make_shared<Op>();
    op->kind = Op::Kind::kWrite;
    op->overlapped = overlapped;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    op->source.assign(bytes, bytes + count);
    op->count = count;
    return Submit(lock, op, done);
}

BOOL CommHandle::WaitEvent(LPDWORD mask, LPOVERLAPPED overlapped) {
    Lock lock(mutex_);
    DWORD error = 0;
    if (!Usable(&error)) {
        return Fail(error);
    }
    // One wait at a time, and only with some event selected, since with an empty mask no event
    // could end it.
    if (!mask || wait_ || mask_ == 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *mask = 0;
    // Events gathered since the last wait are delivered at once and cleared, so each is reported
    // one time.
    if (history_) {
        *mask = history_;
        history_ = 0;
        CompleteAtOnce(overlapped, 0, 0);
        return TRUE;
    }
    auto op = std::make_shared<Op>();
    op->kind = Op::Kind::kWait;
    op->overlapped = overlapped;
    // Written when the wait ends, so the caller's variable must live until then.
    op->maskOut = mask;
    return Submit(lock, op, nullptr);
}

// Finds the operation by the address of its record, and so works for reads, writes and waits
// alike.
BOOL CommHandle::OverlappedResult(LPOVERLAPPED overlapped, LPDWORD done, BOOL wait) {
    if (!overlapped) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Lock lock(mutex_);
    // The cheap test comes first: Finish replaces the pending mark, so a finished record needs no
    // search of the queues.
    auto queued = [&] {
        if (overlapped->Internal != kPending) {
            return false;
        }
        for (const auto* ops : {&reads_, &writes_}) {
            for (const auto& op : *ops) {
                if (op->overlapped == overlapped) {
                    return true;
                }
            }
        }
        return wait_ && wait_->overlapped == overlapped;
    };
    if (queued()) {
        if (!wait) {
            // For an unfinished read this is its progress so far, which ProcessReads keeps up to
            // date.
            if (done) {
                *done = static_cast<DWORD>(overlapped->InternalHigh);
            }
            return Fail(ERROR_IO_INCOMPLETE);
        }
        changed_.wait(lock, [&] { return !queued(); });
    }
    if (done) {
        *done = static_cast<DWORD>(overlapped->InternalHigh);
    }
    const auto status = static_cast<DWORD>(overlapped->Internal);
    return status == 0 || overlapped->Internal == kPending ? TRUE : Fail(status);
}

// Ends all queued operations, whichever thread started them. The wake makes the service thread
// choose its poll events anew, now that no write is left.
BOOL CommHandle::Cancel() {
    Lock lock(mutex_);
    if (closed_) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    AbortAll(reads_, ERROR_OPERATION_ABORTED);
    AbortAll(writes_, ERROR_OPERATION_ABORTED);
    if (wait_) {
        *wait_->maskOut = 0;
        Finish(wait_, ERROR_OPERATION_ABORTED);
        wait_.reset();
    }
    Wake();
    return TRUE;
}

// Works in two stages: wait until the queued writes have gone to the device, then let the device
// drain. draining_ covers both, so that a close waits for this thread to leave.
BOOL CommHandle::Flush() {
    Lock lock(mutex_);
    DWORD error = 0;
    if (!Usable(&error)) {
        return Fail(error);
    }
    ++draining_;
    changed_.wait(lock, [this] { return writes_.empty() || closed_ || goneError_; });
    DWORD result = closed_ ? ERROR_OPERATION_ABORTED : goneError_;
    if (!result) {
        // Draining can take long, so the lock is released to let the service thread and other
        // callers go on.
        lock.unlock();
        result = device_->Drain();
        lock.lock();
    }
    --draining_;
    changed_.notify_all();
    return result == 0 ? TRUE : Fail(result);
}

BOOL CommHandle::Setup(DWORD inQueue, DWORD outQueue) {
    Lock lock(mutex_);
    DWORD error = 0;
    if (!Usable(&error)) {
        return Fail(error);
    }
    inQueueSize_ = inQueue;
    outQueueSize_ = outQueue;
    // A request for 0 gives 4096 and one for 10000 gives 10000. Shrinking drops no bytes;
    // PullInput merely stops until enough have been read. After growth the wake below lets the
    // thread watch for input again.
    rxCapacity_ = std::clamp<std::size_t>(inQueue, 4096, kMaxInQueue);
    Wake();
    return TRUE;
}

BOOL CommHandle::GetState(LPDCB dcb) {
    if (!dcb) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Lock lock(mutex_);
    DWORD error = 0;
    if (!Usable(&error)) {
        return Fail(error);
    }
    LineSettings line;
    if (DWORD e = device_->GetLine(&line)) {
        return Fail(e);
    }
    // Starts from the stored block, so fields the device does not report come back as last set,
    // and overlays what it does report.
    DCB d = dcb_;
    d.DCBlength = sizeof(DCB);
    d.fBinary = 1;
    d.BaudRate = line.baud;
    d.ByteSize = line.dataBits;
    d.Parity = line.parity;
    d.StopBits = line.stopBits;
    d.fParity = line.parityCheck ? 1 : 0;
    d.fOutxCtsFlow = line.rtsCtsFlow ? 1 : 0;
    if (line.rtsCtsFlow) {
        d.fRtsControl = RTS_CONTROL_HANDSHAKE;
    } else if (d.fRtsControl == RTS_CONTROL_HANDSHAKE) {
        // The stored block says handshake but the device does not, so the plain RTS state is
        // reported instead.
        d.fRtsControl = rtsOn_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    }
    d.fOutX = line.xonXoffOut ? 1 : 0;
    d.fInX = line.xonXoffIn ? 1 : 0;
    d.XonChar = line.xonChar;
    d.XoffChar = line.xoffChar;
    *dcb = d;
    return TRUE;
}

// Checks the values first, then applies them to the device, and stores them only when both device
// calls succeed, so dcb_ does not take on refused settings.
BOOL CommHandle::SetState(const DCB& dcb) {
    // One and a half stop bits go only with 5 data bits, and two only with more: 8 data bits with
    // ONE5STOPBITS is refused.
    const bool stopOk = dcb.StopBits == ONESTOPBIT ||
                        (dcb.StopBits == ONE5STOPBITS && dcb.ByteSize == 5) ||
                        (dcb.StopBits == TWOSTOPBITS && dcb.ByteSize != 5);
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
        !stopOk || ((dcb.fOutX || dcb.fInX) && dcb.XonChar == dcb.XoffChar)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Lock lock(mutex_);
    DWORD error = 0;
    if (!Usable(&error)) {
        return Fail(error);
    }
    LineSettings line;
    line.baud = dcb.BaudRate;
    line.dataBits = dcb.ByteSize;
    line.parity = dcb.Parity;
    line.stopBits = dcb.StopBits;
    line.parityCheck = dcb.fParity != 0 && dcb.Parity != NOPARITY;
    // The device has one switch for both directions, so either field turns it on.
    line.rtsCtsFlow = dcb.fOutxCtsFlow != 0 || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
    line.xonXoffOut = dcb.fOutX != 0;
    line.xonXoffIn = dcb.fInX != 0;
    line.xonChar = dcb.XonChar;
    line.xoffChar = dcb.XoffChar;
    if (DWORD e = device_->SetLine(line)) {
        return Fail(e);
    }
    // Any control mode other than disable, handshake included, raises the line.
    const bool dtr = dcb.fDtrControl != DTR_CONTROL_DISABLE;
    const bool rts = dcb.fRtsControl != RTS_CONTROL_DISABLE;
    if (DWORD e = device_->SetModemOutputs(rts, dtr)) {
        return Fail(e);
    }
    dtrOn_ = dtr;
    rtsOn_ = rts;
    dcb_ = dcb;
    dcb_.DCBlength = sizeof(DCB);
    Wake();
    return TRUE;
}

BOOL CommHandle::GetTimeouts(LPCOMMTIMEOUTS timeouts) {
    if (!timeouts) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Lock lock(mutex_);
    if (closed_) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    *timeouts = timeouts_;
    return TRUE;
}

// Operations already started keep the limits they began with; those still waiting in a queue take
// the new ones.
BOOL CommHandle::SetTimeouts(const COMMTIMEOUTS& timeouts) {
    if (timeouts.ReadIntervalTimeout == kMaxDword &&
        timeouts.ReadTotalTimeoutMultiplier == kMaxDword &&
        timeouts.ReadTotalTimeoutConstant == kMaxDword) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Lock lock(mutex_);
    if (closed_) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    timeouts_ = timeouts;
    return TRUE;
}

// The abort flags end queued operations, the clear flags drop bytes held in buffers. It also works
// once the device is gone, leaving out the device's own part.
BOOL CommHandle::Purge(DWORD flags) {
    if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Lock lock(mutex_);
    if (closed_) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (flags & PURGE_TXABORT) {
        AbortAll(writes_, ERROR_OPERATION_ABORTED);
        changed_.notify_all();
    }
    if (flags & PURGE_RXABORT) {
        AbortAll(reads_, ERROR_OPERATION_ABORTED);
    }
    if (!goneError_ && (flags & PURGE_TXCLEAR)) {
        device_->PurgeOutput();
    }
    // Both places are emptied, as bytes left in the device would turn up in the next read.
    if (flags & PURGE_RXCLEAR) {
        rx_.clear();
        rxHead_ = 0;
        if (!goneError_) {
            device_->PurgeInput();
        }
    }
    Wake();
    return TRUE;
}

// Reports the gathered line errors and resets them, which also lets Read and Write work again
// under fAbortOnError. After the device is lost it succeeds as long as unread bytes remain.
BOOL CommHandle::ClearError(LPDWORD errors, LPCOMSTAT status) {
    Lock lock(mutex_);
    if (closed_) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (!goneError_) {
        // While the port thread watches the device for input it takes arriving bytes (and the
        // line errors that come with them) itself, and the count below includes what the device
        // still holds; a read here would only cost the caller a system call. Null stripping
        // changes the count, so then the bytes are taken here.
        if (!inPoll_ || !pollingIn_ || dcb_.fNull) {
            PullInput(SerialClock::now(), false);
        }
        TakeLineEvents();
    }
    if (goneError_ && rx_.size() == rxHead_) {
        return Fail(goneError_);
    }
    if (errors) {
        *errors = errors_;
    }
    errors_ = 0;
    if (status) {
        *status = COMSTAT{};
        // Bytes the device has not yet taken: a write of 100 with 60 sent counts as 40. What the
        // device itself still holds is added below.
        std::size_t out = 0;
        for (const auto& op : writes_) {
            out += op->count - op->done;
        }
        const DWORD modem = goneError_ ? 0 : device_->ModemStatus();
        const DWORD held = goneError_ ? 0 : device_->InQueue();
        // Nothing in the device while the port thread waits for input: a read that follows
        // at once leaves the device to that thread rather than trying it again itself.
        inputSeenEmpty_ = held == 0 && inPoll_ && pollingIn_;
        status->cbInQue = static_cast<DWORD>(rx_.size() - rxHead_) + held;
        status->cbOutQue = static_cast<DWORD>(out) + (goneError_ ? 0 : device_->OutQueue());
        // Reported only while bytes wait in our own queue, CTS flow control is on and the CTS line
        // is off.
        status->fCtsHold = (dcb_.fOutxCtsFlow && out > 0 && !(modem & MS_CTS_ON)) ? 1 : 0;
        status->fXoffHold = xoffHeld_ ? 1 : 0;
    }
    return TRUE;
}

BOOL CommHandle::SetMask(DWORD mask) {
    Lock lock(mutex_);
    DWORD error = 0;
    if (!Usable(&error)) {
        return Fail(error);
    }
    // A wait in progress ends successfully with no events. Events gathered under the old mask are
    // dropped too, so they are not reported under the new one.
    AbortWait(0);
    history_ = 0;
    mask_ = mask;
    return TRUE;
}

BOOL CommHandle::GetMask(LPDWORD mask) {
    if (!mask) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Lock lock(mutex_);
    if (closed_) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    *mask = mask_;
    return TRUE;
}

BOOL CommHandle::ModemStatus(LPDWORD status) {
    if (!status) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Lock lock(mutex_);
    DWORD error = 0;
    if (!Usable(&error)) {
        return Fail(error);
    }
    *status = device_->ModemStatus();
    return TRUE;
}

BOOL CommHandle::Break(bool on) {
    Lock lock(mutex_);
    DWORD error = 0;
    if (!Usable(&error)) {
        return Fail(error);
    }
    if (DWORD e = device_->SetBreak(on)) {
        return Fail(e);
    }
    // Changed only after the device has agreed. ProcessWrites holds back output while it is set,
    // and the wake lets queued writes go on once it is cleared.
    breakOn_ = on;
    Wake();
    return TRUE;
}

BOOL CommHandle::Escape(DWORD function) {
    // Break takes mutex_ itself, so these two are handled before the lock below is taken.
    switch (function) {
        case SETBREAK:
            return Break(true);
        case CLRBREAK:
            return Break(false);
        default:
            break;
    }
    Lock lock(mutex_);
    DWORD error = 0;
    if (!Usable(&error)) {
        return Fail(error);
    }
    DWORD e = 0;
    switch (function) {
        case SETRTS:
        case CLRRTS:
            // Only the line in question is given a value. The remembered state changes only on
            // success, because GetState may report it.
            e = device_->SetModemOutputs(function == SETRTS, std::nullopt);
            if (!e) {
                rtsOn_ = function == SETRTS;
            }
            break;
        case SETDTR:
        case CLRDTR:
            e = device_->SetModemOutputs(std::nullopt, function == SETDTR);
            if (!e) {
                dtrOn_ = function == SETDTR;
            }
            break;
        case SETXOFF:
        case SETXON:
            e = device_->SetXoffHold(function == SETXOFF);
            if (!e) {
                xoffHeld_ = function == SETXOFF;
            }
            break;
        default:
            e = ERROR_INVALID_PARAMETER;
            break;
    }
    Wake();
    return e == 0 ? TRUE : Fail(e);
}

}  // namespace qplat
