#include "tools/devsim/DeviceLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace devsim {

namespace {

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

constexpr int kHangUpLingerMs = 1000;

void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

PtyLink::PtyLink() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        ThrowErrno("posix_openpt");
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        const int saved = errno;
        CloseFd(master_);
        errno = saved;
        ThrowErrno("unlockpt");
    }
    char name[128] = {};
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        const int saved = errno;
        CloseFd(master_);
        errno = saved;
        ThrowErrno("ptsname_r");
    }
    slavePath_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        const int saved = errno;
        CloseFd(master_);
        errno = saved;
        ThrowErrno("open pty slave");
    }
    // Raw from the start: an echoing line discipline would send the host's frames back to it.
    termios tio{};
    if (::tcgetattr(slave_, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        const int saved = errno;
        CloseFd(slave_);
        CloseFd(master_);
        errno = saved;
        ThrowErrno("eventfd");
    }
}

PtyLink::~PtyLink() {
    CloseFd(slave_);
    CloseFd(master_);
    CloseFd(wake_);
}

long PtyLink::Read(std::uint8_t* buffer, std::size_t size) {
    if (master_ < 0)
        return -1;
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto drained = ::read(wake_, &count, sizeof count);
            return 0;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const auto got = ::read(master_, buffer, size);
            if (got > 0)
                return static_cast<long>(got);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            return -1;
        }
    }
}

bool PtyLink::Write(const std::uint8_t* data, std::size_t size) {
    while (size > 0 && master_ >= 0) {
        const auto put = ::write(master_, data, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return size == 0;
}

void PtyLink::Interrupt() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto put = ::write(wake_, &one, sizeof one);
}

void PtyLink::HangUp() {
    // Closing the master discards what the host has not read yet, and a real line delivers the
    // last reply before it drops. So linger until the host speaks again (it has read the reply by
    // then) or a second has passed, then close.
    if (master_ >= 0) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
        while (::poll(fds, 2, kHangUpLingerMs) < 0 && errno == EINTR) {
        }
    }
    // With both ends gone the host's next read or write on the slave fails: the device vanished.
    CloseFd(slave_);
    CloseFd(master_);
}

DeviceRunner::DeviceRunner(DeviceSimulator& simulator, std::unique_ptr<DeviceLink> link,
                           Observer observer)
    : simulator_(simulator), link_(std::move(link)), observer_(std::move(observer)) {
    const unsigned baud = simulator_.options().paceBaud;
    if (baud > 0)
        byteTime_ = std::chrono::nanoseconds(10'000'000'000LL / baud);
    thread_ = std::thread([this] { Serve(); });
}

DeviceRunner::~DeviceRunner() {
    Stop();
}

void DeviceRunner::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    link_->Interrupt();
    if (thread_.joinable())
        thread_.join();
}

bool DeviceRunner::WaitForHangUp(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, timeout, [&] { return hungUp_.load() || stopping_; }) &&
           hungUp_.load();
}

bool DeviceRunner::SleepUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_until(lock, until, [&] { return stopping_; });
}

void DeviceRunner::SendPaced(const Bytes& reply) {
    if (byteTime_.count() == 0) {
        link_->Write(reply.data(), reply.size());
        return;
    }
    auto at = std::max(std::chrono::steady_clock::now(), txFree_);
    for (const std::uint8_t byte : reply) {
        at += byteTime_;
        if (!SleepUntil(at))
            return;
        link_->Write(&byte, 1);
    }
    txFree_ = at;
}

void DeviceRunner::Serve() {
    std::uint8_t buffer[4096];
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        const long got = link_->Read(buffer, sizeof buffer);
        if (got < 0)
            return;  // the host side is gone for good
        if (got == 0)
            continue;
        // When the chunk's first and last bytes reached the device: the simulator resynchronises
        // after a pause on the line.
        auto first = std::chrono::steady_clock::now();
        auto last = first;
        if (byteTime_.count() > 0) {
            // The last byte of this chunk reaches the device only after its time on the wire.
            first = std::max(first, rxFree_) + byteTime_;
            rxFree_ = first + byteTime_ * static_cast<long>(got - 1);
            last = rxFree_;
            if (!SleepUntil(rxFree_))
                return;
        }
        const Output out = simulator_.Feed(buffer, static_cast<std::size_t>(got), first, last);
        for (const Bytes& reply : out.replies) {
            const auto delay = simulator_.options().replyDelay;
            if (delay.count() > 0 && !SleepUntil(std::chrono::steady_clock::now() + delay))
                return;
            SendPaced(reply);
        }
        if (out.hangUp)
            link_->HangUp();
        if (observer_)
            observer_(out);
        if (out.hangUp) {
            {
                std::lock_guard lock(mutex_);
                hungUp_ = true;
            }
            wake_.notify_all();
            return;
        }
    }
}

}  // namespace devsim
