// The termios driver: real adapters (/dev/ttyUSB*, ttyACM*, ttyS*, ...) and ptys.
#include <fcntl.h>
#include <linux/serial.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/linux/serial/Drivers.h"
#include "platform/linux/serial/TermiosLine.h"

namespace qplat {

namespace {

// Never returns 0, so callers must first sort out the errno values that are harmless to them, such
// as EAGAIN and EINTR in Read() and Write(). EIO, for one, gives ERROR_DEVICE_NOT_CONNECTED, and a
// code outside the list, such as EBADF, gives ERROR_GEN_FAILURE.
DWORD GoneError(int e) {
    switch (e) {
        case EIO:
        case ENXIO:
        case ENODEV:
        case EPIPE:
        case ESHUTDOWN:
            return ERROR_DEVICE_NOT_CONNECTED;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// The ways a driver says it does not have a request. Modem outputs, break, XOFF hold and drain
// count this as success, so a pty without those features still works as a port; GetLine() reports
// it as ERROR_INVALID_FUNCTION.
bool Unsupported(int e) {
    return e == ENOTTY || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP;
}

// Signal used only to interrupt a TIOCMIWAIT of our own helper thread when the port closes.
int InterruptSignal() {
    // The static initializer installs the handler once per process, at the first call, even when
    // several ports start together.
    static const int sig = [] {
        const int s = SIGRTMIN + 3;
        struct sigaction sa {};
        // An empty handler rather than SIG_IGN: an ignored signal would not interrupt the ioctl,
        // and the default action of a real-time signal ends the process.
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the ioctl must return EINTR
        ::sigaction(s, &sa, nullptr);
        return s;
    }();
    return sig;
}

// Owns the descriptor from construction until Stop(), which sets fd_ to -1. A helper thread runs
// only where modem lines exist; it and Read() set checkLines_, and TakeLineEvents() clears it and
// works out what changed against the last snapshots.
class TermiosDevice final : public SerialDevice {
  public:
    // `found` is the line as it was before the open made it raw; `wasExclusive` whether it was
    // exclusive already. Both are put back on close, so the device is left as it was.
    TermiosDevice(int fd, const termios_line::Saved& found, bool wasExclusive)
        : fd_(fd), found_(found), wasExclusive_(wasExclusive) {
        int bits = 0;
        hasModem_ = ::ioctl(fd_, TIOCMGET, &bits) == 0;
        // The driver's counters are running totals, so this first reading is the baseline; without
        // it, errors from before the open would be reported as new.
        serial_icounter_struct c{};
        hasCounts_ = ::ioctl(fd_, TIOCGICOUNT, &c) == 0;
        if (hasCounts_) {
            counts_ = c;
        }
        // Needs hasModem_ already set, because ReadModem() returns 0 without it.
        lastModem_ = ReadModem();
        serial_struct ss{};
        // lowLatencySet_ becomes true only if the flag was off and was switched on here, so Stop()
        // leaves a flag that was already set alone.
        if (::ioctl(fd_, TIOCGSERIAL, &ss) == 0 && !(ss.flags & ASYNC_LOW_LATENCY)) {
            ss.flags |= ASYNC_LOW_LATENCY;
            lowLatencySet_ = ::ioctl(fd_, TIOCSSERIAL, &ss) == 0;
        }
    }
    ~TermiosDevice() override { Stop(); }

    int PollFd() const override { return fd_; }

    void Start(std::function<void()> wake) override {
        wake_ = std::move(wake);
        if (hasModem_) {
            // Installs the handler before the thread exists, so the signal sent by Stop() cannot
            // meet the default action.
            InterruptSignal();
            watcher_ = std::thread([this] { WatchModemLines(); });
        }
    }

    // Safe to repeat: the destructor calls it again and returns at once on fd_ == -1. The helper
    // thread is joined before the descriptor is closed, since it still uses fd_ and the number
    // could be reused by another open.
    void Stop() override {
        if (fd_ < 0) {
            return;
        }
        if (watcher_.joinable()) {
            // Set before the first signal, so that a thread woken with EINTR sees it and leaves
            // its loop.
            stopWatcher_ = true;
            std::unique_lock lock(watcherMutex_);
            // One signal is not enough: it can arrive after the thread has tested stopWatcher_ but
            // before it blocks in the ioctl, and would then be used up without effect. It is sent
            // again about every 20 ms until the thread reports that it is done.
            while (!watcherDone_) {
                ::pthread_kill(watcher_.native_handle(), InterruptSignal());
                // The wait releases watcherMutex_, which the helper thread needs to set
                // watcherDone_.
                watcherDone_cv_.wait_for(lock, std::chrono::milliseconds(20));
            }
            lock.unlock();
            watcher_.join();
        }
        if (lowLatencySet_) {
            // Reads the settings afresh and clears just the one flag, so other changes made while
            // the port was open survive.
            serial_struct ss{};
            if (::ioctl(fd_, TIOCGSERIAL, &ss) == 0) {
                ss.flags &= ~ASYNC_LOW_LATENCY;
                ::ioctl(fd_, TIOCSSERIAL, &ss);
            }
        }
        // Settings first, while the line is still ours; then exclusivity and the lock. A device
        // that is gone refuses these, which changes nothing: the descriptor is closed all the same.
        termios_line::Restore(fd_, found_);
        if (!wasExclusive_) {
            ::ioctl(fd_, TIOCNXCL);
        }
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }

    DeviceIo Read(std::uint8_t* buffer, std::size_t max, SerialClock::time_point,
                  std::optional<SerialClock::time_point>*) override {
        // A read of zero bytes would return 0 and be taken for a hang-up below.
        if (max == 0) {
            return {};
        }
        const ssize_t n = ::read(fd_, buffer, max);
        if (n > 0) {
            checkLines_ = true;  // line errors arrive along with data
            return {static_cast<std::size_t>(n), 0};
        }
        if (n == 0) {
            // VMIN is 1: a read of nothing on a non-blocking tty means it was hung up.
            return {0, ERROR_DEVICE_NOT_CONNECTED};
        }
        // Nothing to read now is no error. *nextDue stays untouched, since readiness of PollFd()
        // tells when to try again.
        if (errno == EAGAIN || errno == EINTR) {
            return {};
        }
        return {0, GoneError(errno)};
    }

    DeviceIo Write(const std::uint8_t* buffer, std::size_t count, SerialClock::time_point, bool,
                   std::optional<SerialClock::time_point>*) override {
        // May take fewer bytes than offered: with 100 offered and room for 60 the result is 60
        // bytes and error 0, and the caller keeps the other 40.
        const ssize_t n = ::write(fd_, buffer, count);
        if (n >= 0) {
            return {static_cast<std::size_t>(n), 0};
        }
        if (errno == EAGAIN || errno == EINTR) {
            return {};
        }
        return {0, GoneError(errno)};
    }

    LineEvents TakeLineEvents() override {
        LineEvents out;
        // The flag is cleared before the counters are read. A change that comes in meanwhile sets
        // it again and is picked up by the next call; clearing it afterwards could lose that
        // change.
        if (!checkLines_.exchange(false)) {
            return out;
        }
        if (hasCounts_) {
            serial_icounter_struct c{};
            if (::ioctl(fd_, TIOCGICOUNT, &c) == 0) {
                // Compared for inequality, so a counter that wraps round still shows as changed.
                // Several errors between two calls merge into one bit: frame going from 3 to 5
                // gives a single CE_FRAME.
                if (c.frame != counts_.frame)
                    out.errors |= CE_FRAME;
                if (c.overrun != counts_.overrun)
                    out.errors |= CE_OVERRUN;
                if (c.parity != counts_.parity)
                    out.errors |= CE_RXPARITY;
                if (c.brk != counts_.brk)
                    out.errors |= CE_BREAK;
                if (c.buf_overrun != counts_.buf_overrun)
                    out.errors |= CE_RXOVER;
                // The counters also catch a pulse that is over before this call: CTS going on and
                // off again moves the count, while the level comparison below sees no difference.
                if (c.cts != counts_.cts)
                    out.events |= EV_CTS;
                if (c.dsr != counts_.dsr)
                    out.events |= EV_DSR;
                if (c.dcd != counts_.dcd)
                    out.events |= EV_RLSD;
                if (c.rng != counts_.rng)
                    out.events |= EV_RING;
                counts_ = c;
            }
        }
        if (hasModem_) {
            const DWORD now = ReadModem();
            // Covers drivers that offer no counters. Where both exist, a change found twice merely
            // sets the same bit again.
            const DWORD changed = now ^ lastModem_;
            if (changed & MS_CTS_ON)
                out.events |= EV_CTS;
            if (changed & MS_DSR_ON)
                out.events |= EV_DSR;
            if (changed & MS_RLSD_ON)
                out.events |= EV_RLSD;
            if (changed & MS_RING_ON)
                out.events |= EV_RING;
            lastModem_ = now;
        }
        return out;
    }

    DWORD ModemStatus() override { return ReadModem(); }

    DWORD InQueue() override {
        int n = 0;
        return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<DWORD>(n) : 0;
    }
    DWORD OutQueue() override {
        int n = 0;
        return ::ioctl(fd_, TIOCOUTQ, &n) == 0 && n > 0 ? static_cast<DWORD>(n) : 0;
    }

    DWORD GetLine(LineSettings* settings) override {
        const int e = termios_line::Get(fd_, settings);
        return e == 0 ? 0 : (Unsupported(e) ? ERROR_INVALID_FUNCTION : GoneError(e));
    }
    DWORD SetLine(const LineSettings& settings) override {
        const int e = termios_line::Set(fd_, settings);
        // EINVAL means the settings were refused, not that the device is gone, so it is singled
        // out before GoneError() would turn it into ERROR_GEN_FAILURE.
        return e == 0 ? 0 : (e == EINVAL ? ERROR_INVALID_PARAMETER : GoneError(e));
    }

    DWORD SetModemOutputs(std::optional<bool> rts, std::optional<bool> dtr) override {
        // Bits are collected into one mask to set and one to clear, and an empty optional leaves
        // its line as it is. With rts true and dtr false, on holds TIOCM_RTS and off holds
        // TIOCM_DTR.
        int on = 0;
        int off = 0;
        if (rts)
            (*rts ? on : off) |= TIOCM_RTS;
        if (dtr)
            (*dtr ? on : off) |= TIOCM_DTR;
        for (auto [request, bits] : {std::pair{TIOCMBIS, on}, std::pair{TIOCMBIC, off}}) {
            if (bits && ::ioctl(fd_, request, &bits) != 0 && !Unsupported(errno)) {
                return GoneError(errno);
            }
        }
        return 0;
    }

    DWORD SetBreak(bool on) override {
        if (::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) != 0 && !Unsupported(errno)) {
            return GoneError(errno);
        }
        return 0;
    }

    DWORD SetXoffHold(bool held) override {
        // TCOOFF and TCOON stop and restart our own output; TCIOFF and TCION would instead send
        // XOFF and XON characters to the other end.
        if (::tcflow(fd_, held ? TCOOFF : TCOON) != 0 && !Unsupported(errno)) {
            return GoneError(errno);
        }
        return 0;
    }

    void PurgeInput() override { ::tcflush(fd_, TCIFLUSH); }
    void PurgeOutput() override { ::tcflush(fd_, TCOFLUSH); }

    DWORD Drain() override {
        // A signal only interrupts the wait, so it starts over.
        while (::tcdrain(fd_) != 0) {
            if (errno != EINTR) {
                return Unsupported(errno) ? 0 : GoneError(errno);
            }
        }
        return 0;
    }
    // Emptying the output queue leaves tcdrain() on the other thread with nothing to wait for.
    void AbortDrain() override { ::tcflush(fd_, TCOFLUSH); }

  private:
    DWORD ReadModem() {
        if (!hasModem_) {
            return 0;  // ptys have no modem lines
        }
        int bits = 0;
        if (::ioctl(fd_, TIOCMGET, &bits) != 0) {
            return 0;
        }
        // MS_RLSD_ON is the Win32 name for carrier detect, TIOCM_CD here.
        return ((bits & TIOCM_CTS) ? MS_CTS_ON : 0) | ((bits & TIOCM_DSR) ? MS_DSR_ON : 0) |
               ((bits & TIOCM_RNG) ? MS_RING_ON : 0) | ((bits & TIOCM_CD) ? MS_RLSD_ON : 0);
    }

    // TIOCMIWAIT blocks until a modem line changes; it costs nothing while the lines are quiet.
    void WatchModemLines() {
        // A new thread inherits its creator's signal mask. If the signal were blocked there, it
        // would never interrupt the ioctl and Stop() would wait forever.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, InterruptSignal());
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        while (!stopWatcher_) {
            const int r = ::ioctl(fd_, TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RNG);
            if (stopWatcher_) {
                break;
            }
            if (r != 0 && errno == EINTR) {
                continue;
            }
            // Set before the wake-up, so the pass it causes finds the flag in TakeLineEvents().
            checkLines_ = true;
            if (wake_) {
                wake_();
            }
            if (r != 0) {
                break;  // unsupported after all, or the device is gone: the engine finds out
            }
        }
        // Reached on every way out of the loop, including an early one after a failed ioctl;
        // Stop() relies on it to end its signalling.
        std::lock_guard lock(watcherMutex_);
        watcherDone_ = true;
        watcherDone_cv_.notify_all();
    }

    int fd_;
    const termios_line::Saved found_;
    const bool wasExclusive_;
    bool hasModem_ = false;
    bool hasCounts_ = false;
    bool lowLatencySet_ = false;
    serial_icounter_struct counts_{};
    DWORD lastModem_ = 0;
    // Atomic because the helper thread sets it while engine calls read it. It starts true so that
    // the first TakeLineEvents() compares against the constructor's baseline.
    std::atomic<bool> checkLines_{true};
    std::function<void()> wake_;
    std::thread watcher_;
    std::atomic<bool> stopWatcher_{false};
    std::mutex watcherMutex_;
    std::condition_variable watcherDone_cv_;
    bool watcherDone_ = false;
};

// The controlling terminal from /proc/self/stat (its seventh field, tty_nr); 0 when none.
dev_t ControllingTerminal() {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');  // the command name may hold spaces and parentheses
    if (end == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(end + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    unsigned long ttyNr = 0;
    if (!(fields >> state >> ppid >> pgrp >> session >> ttyNr) || ttyNr == 0) {
        return 0;
    }
    // tty_nr holds the major number in bits 8 to 19 and splits the minor: its low 8 bits at the
    // bottom, the rest from bit 20 up. 0x8800 gives major 136, minor 0; 0x10882c gives major 136
    // and minor 0x100 | 0x2c = 300.
    const unsigned major = (ttyNr >> 8) & 0xfff;
    const unsigned minor = (ttyNr & 0xff) | ((ttyNr >> 12) & 0xfff00);
    return makedev(major, minor);
}

// The user's own terminal is no device: frames written to it would land on the screen and the
// terminal would be left raw. /dev/tty (5, 0) stands for whichever terminal the process has.
bool IsOwnTerminal(dev_t rdev) {
    if (rdev == makedev(5, 0)) {
        return true;
    }
    // Device numbers are compared, not paths, so a symbolic link to the terminal is recognised
    // too. A standard descriptor that is closed or redirected to a file simply does not match.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev && ::isatty(fd)) {
            return true;
        }
    }
    const dev_t controlling = ControllingTerminal();
    return controlling != 0 && controlling == rdev;
}

// For failures while opening, where ENODEV and ENXIO mean that there is no such device;
// GoneError() reads the same codes as a device lost in use.
DWORD OpenError(int e) {
    switch (e) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EBUSY:
        case EWOULDBLOCK:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace

std::unique_ptr<SerialDevice> OpenTermiosDevice(const std::string& path, DeviceOpenError* failure) {
    *failure = {};
    // The errno value is passed as an argument, so it is captured before close() can overwrite it.
    auto fail = [&](int fd, int e, DWORD win) {
        if (fd >= 0) {
            ::close(fd);
        }
        failure->errnoValue = e;
        failure->error = win;
        return nullptr;
    };
    // Looked at before it is opened: opening a terminal or a FIFO is not without effects.
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0) {
        return fail(-1, errno, OpenError(errno));
    }
    if (!S_ISCHR(node.st_mode)) {
        return fail(-1, ENOTTY, ERROR_FILE_NOT_FOUND);
    }
    if (IsOwnTerminal(node.st_rdev)) {
        failure->ownTerminal = true;
        return fail(-1, 0, ERROR_ACCESS_DENIED);
    }
    // O_NOCTTY keeps the device from becoming our controlling terminal, O_NONBLOCK keeps the open
    // from waiting for carrier and lets Read() and Write() return EAGAIN, and O_CLOEXEC keeps
    // programs we execute from inheriting the descriptor and with it the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fail(-1, errno, OpenError(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !::isatty(fd)) {
        return fail(fd, ENOTTY, ERROR_FILE_NOT_FOUND);
    }
    // The path may have come to name another device between stat() and open(), so the terminal
    // check is repeated on what was really opened.
    if (st.st_rdev != node.st_rdev && IsOwnTerminal(st.st_rdev)) {
        failure->ownTerminal = true;
        return fail(fd, 0, ERROR_ACCESS_DENIED);
    }
    // Exclusive, also against other processes: TIOCEXCL does not stop root, the lock does.
    // A lock held elsewhere stays EWOULDBLOCK: busy from the open itself means the mark.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return fail(fd, errno, ERROR_ACCESS_DENIED);
    }
    // Saved before anything on the line is changed, as this is the state Stop() puts back.
    termios_line::Saved found;
    if (const int e = termios_line::Save(fd, &found)) {
        return fail(fd, e, OpenError(e));
    }
    int exclusive = 0;
    // Where the query fails, the port counts as not exclusive before, so the mark is cleared on
    // close.
    const bool wasExclusive = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    ::ioctl(fd, TIOCEXCL);
    if (const int e = termios_line::MakeRaw(fd)) {
        // No TermiosDevice exists yet to undo the changes, so this path restores the line and the
        // mark itself before closing.
        termios_line::Restore(fd, found);
        if (!wasExclusive) {
            ::ioctl(fd, TIOCNXCL);
        }
        return fail(fd, e, OpenError(e));
    }
    // From here the object owns the descriptor, and its Stop() closes it.
    return std::make_unique<TermiosDevice>(fd, found, wasExclusive);
}

}  // namespace qplat
