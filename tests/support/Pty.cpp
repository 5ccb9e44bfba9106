/*
 * Plays the far end of a serial line through a pseudo-terminal, and inspects terminal lines by
 * path or descriptor. The constructor opens the master and learns the slave's path; the reads and
 * writes then work on the non-blocking master, using poll to wait for data or room. They share
 * master_, which is -1 once closed. The free functions keep no state between calls.
 */
#include "tests/support/Pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

namespace testsupport {

// The slave must be granted and unlocked before it can be opened. If a step fails, path_ stays
// empty, which is what Ok() tests, and the destructor closes a master that was opened.
Pty::Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
        if (const char* name = ::ptsname(master_); name != nullptr) {
            path_ = name;
        }
    }
}

Pty::~Pty() {
    CloseMaster();
}

void Pty::MakeRaw() {
    testsupport::MakeRaw(master_);
}

bool Pty::Write(const void* data, std::size_t count) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(master_, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // A full buffer makes the non-blocking write fail, so wait for room. The 10 s bound starts
        // anew at each wait.
        pollfd p{master_, POLLOUT, 0};
        if (::poll(&p, 1, 10000) <= 0) {
            return false;
        }
    }
    return true;
}

std::vector<std::uint8_t> Pty::ReadExact(std::size_t count, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto bound = std::chrono::milliseconds(timeoutMs);
    // The deadline bounds silence, not the whole read: it moves on with each batch of bytes
    // received.
    auto deadline = Clock::now() + bound;
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[4096];
    while (out.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) {
            continue;
        }
        if ((p.revents & POLLIN) == 0) {
            // No slave open (not yet, or not any more): the master reports a hang-up at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // Asks for no more than is missing, so later bytes stay queued for the next call.
        const ssize_t n = ::read(master_, chunk, std::min(sizeof chunk, count - out.size()));
        if (n > 0) {
            out.insert(out.end(), chunk, chunk + n);
            deadline = Clock::now() + bound;
        }
    }
    return out;
}

std::string Pty::ReadString(std::size_t count, int timeoutMs) {
    const std::vector<std::uint8_t> bytes = ReadExact(count, timeoutMs);
    return std::string(bytes.begin(), bytes.end());
}

std::size_t Pty::Available() const {
    int n = 0;
    return ::ioctl(master_, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

void Pty::CloseMaster() {
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

void MakeRaw(int fd) {
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    // A blocking read returns as soon as one byte is there, with no timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &t);
}

LineView ViewLine(const std::string& path) {
    LineView view;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A refused open, as for a line held exclusively elsewhere, leaves opened false and exclusive
    // at -1.
    if (fd < 0) {
        return view;
    }
    view.opened =
        ::tcgetattr(fd, &view.settings) == 0 && ::ioctl(fd, TIOCGEXCL, &view.exclusive) == 0;
    ::close(fd);
    return view;
}

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && ::cfgetospeed(&a) == ::cfgetospeed(&b) &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

dev_t UnusedCharDevice() {
    std::ifstream in("/proc/devices");
    std::set<int> used;
    std::string line;
    bool chars = false;
    while (std::getline(in, line)) {
        if (line.rfind("Character", 0) == 0) {
            chars = true;
        } else if (line.rfind("Block", 0) == 0) {
            chars = false;
        } else if (chars && !line.empty()) {
            // atoi skips the padding and stops at the name: "  4 tty" gives 4.
            used.insert(std::atoi(line.c_str()));
        }
    }
    for (int major = 240; major >= 234; --major) {
        if (!used.count(major)) {
            return makedev(major, 0);
        }
    }
    return 0;
}

}  // namespace testsupport
