// Whether what the console's output goes to can hold up the device: the program uploads a
// 256 KiB image with -v to the simulated device on a pty, its standard output in turn a terminal
// (a pty of this benchmark's own, read all along), a pipe nobody reads for the first 10 s, and
// /dev/null. Measured on the device's side: the gap between an acknowledgement and the next
// block's first byte, which the protocol puts at 50 ms. The pipe is cut to 4 KiB so that the
// trace (about 190 bytes a block) fills it within the first second rather than after
// 64 KiB.
//
// bench_output_stall [PROGRAM]: PROGRAM defaults to the qintara-upgrade of this build.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"
#include "tools/devsim/DeviceLink.h"
#include "tools/devsim/DeviceSimulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kImageBytes = 256 * 1024;
constexpr auto kUnread = 10s;

// The device's line, noting when each reply went out and when the next bytes came in.
class TimedLink final : public devsim::DeviceLink {
  public:
    TimedLink() : pty_(std::make_unique<devsim::PtyLink>()) {}
    const std::string& SlavePath() const { return pty_->SlavePath(); }

    long Read(std::uint8_t* buffer, std::size_t size) override {
        const long got = pty_->Read(buffer, size);
        if (got > 0) {
            std::lock_guard lock(mutex_);
            if (replied_) {
                gaps_.push_back({lastReply_, Clock::now() - lastReply_});
                replied_ = false;
            }
        }
        return got;
    }
    bool Write(const std::uint8_t* data, std::size_t size) override {
        const bool written = pty_->Write(data, size);
        std::lock_guard lock(mutex_);
        lastReply_ = Clock::now();
        replied_ = true;
        return written;
    }
    void Interrupt() override { pty_->Interrupt(); }
    void HangUp() override { pty_->HangUp(); }

    struct Gap {
        Clock::time_point reply;
        Clock::duration length;
    };
    std::vector<Gap> Gaps() {
        std::lock_guard lock(mutex_);
        return gaps_;
    }

  private:
    std::unique_ptr<devsim::PtyLink> pty_;
    std::mutex mutex_;
    bool replied_ = false;
    Clock::time_point lastReply_;
    std::vector<Gap> gaps_;
};

enum class Sink { kTerminal, kUnreadPipe, kNull };

const char* NameOf(Sink sink) {
    switch (sink) {
        case Sink::kTerminal:
            return "terminal (pty)";
        case Sink::kUnreadPipe:
            return "pipe unread 10 s";
        case Sink::kNull:
            return "/dev/null";
    }
    return "?";
}

double Ms(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

void Row(const char* label, std::vector<double> gaps) {
    if (gaps.empty()) {
        std::printf("  %-28s no blocks\n", label);
        return;
    }
    std::sort(gaps.begin(), gaps.end());
    const auto at = [&](double share) {
        return gaps[std::min(gaps.size() - 1, static_cast<std::size_t>(share * gaps.size()))];
    };
    double sum = 0;
    for (double gap : gaps) {
        sum += gap;
    }
    std::printf("  %-28s %4zu gaps  mean %7.2f  median %7.2f  p99 %7.2f  max %8.2f ms\n", label,
                gaps.size(), sum / gaps.size(), at(0.5), at(0.99), gaps.back());
}

// Reads `fd` until it ends, on a thread of its own; from `from` on when given.
std::thread Reader(int fd, Clock::time_point from = {}) {
    return std::thread([fd, from] {
        std::this_thread::sleep_until(from);
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
    });
}

bool Measure(const std::string& program, const std::string& image, const std::string& dir,
             Sink sink) {
    devsim::DeviceSimulator simulator;
    auto link = std::make_unique<TimedLink>();
    TimedLink* timed = link.get();
    const std::string tty = link->SlavePath();
    devsim::DeviceRunner runner(simulator, std::move(link));

    int childOut = -1;
    int ourEnd = -1;
    if (sink == Sink::kTerminal) {
        ourEnd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ourEnd < 0 || ::grantpt(ourEnd) != 0 || ::unlockpt(ourEnd) != 0) {
            return false;
        }
        childOut = ::open(::ptsname(ourEnd), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } else if (sink == Sink::kUnreadPipe) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
        ourEnd = ends[0];
        childOut = ends[1];
    } else {
        childOut = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    if (childOut < 0) {
        return false;
    }

    const Clock::time_point started = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(childOut, STDOUT_FILENO);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::setenv("QINTARA_NO_SYSTEM_PORTS", "1", 1);
        ::unsetenv("QINTARA_PORT");
        ::setenv("QINTARA_PORTS_DIR", (dir + "/links").c_str(), 1);
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        ::execl(program.c_str(), program.c_str(), "-v", "--port", tty.c_str(), image.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(childOut);
    std::thread reader;
    if (ourEnd >= 0) {
        reader =
            Reader(ourEnd, sink == Sink::kUnreadPipe ? started + kUnread : Clock::time_point{});
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (reader.joinable()) {
        reader.join();
    }
    runner.Stop();

    // The first two gaps follow the wake-up's and the poll's replies, which no pause follows.
    std::vector<TimedLink::Gap> gaps = timed->Gaps();
    gaps.erase(gaps.begin(), gaps.begin() + std::min<std::size_t>(2, gaps.size()));
    std::vector<double> all;
    std::vector<double> unread;
    for (const TimedLink::Gap& gap : gaps) {
        all.push_back(Ms(gap.length));
        if (gap.reply < started + kUnread) {
            unread.push_back(Ms(gap.length));
        }
    }
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && simulator.ImageComplete();
    std::printf("%s: exit %d, %s, %.2f s\n", NameOf(sink),
                WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                simulator.ImageComplete() ? "image complete" : "IMAGE INCOMPLETE", seconds);
    Row("every block", all);
    if (sink == Sink::kUnreadPipe) {
        Row("while the pipe was unread", unread);
    }
    std::fflush(stdout);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 1 ? argv[1] : QINTARA_UPGRADE_EXE;
    ::signal(SIGPIPE, SIG_IGN);
    const testsupport::TempDir dir("qintara-bench-stall");
    if (dir.Path().empty()) {
        return 1;
    }
    for (const char* sub : {"/links", "/run"}) {
        ::mkdir((dir.Path() + sub).c_str(), 0700);
    }
    const std::string image = dir.Path() + "/fw.bin";
    {
        std::ofstream out(image, std::ios::binary);
        for (std::size_t i = 0; i < kImageBytes; ++i) {
            out.put(static_cast<char>((i * 7 + i / 1024) & 0xFF));
        }
    }
    std::printf("%s -v, %zu bytes; gap = acknowledgement to the next block's first byte\n",
                program.c_str(), kImageBytes);
    bool ok = true;
    for (Sink sink : {Sink::kTerminal, Sink::kUnreadPipe, Sink::kNull}) {
        ok = Measure(program, image, dir.Path(), sink) && ok;
    }
    return ok ? 0 : 1;
}
