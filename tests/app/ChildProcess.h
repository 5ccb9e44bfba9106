// Runs the program as a child process with its standard output and error captured, and waits on
// what it writes or on its end with a deadline, without polling.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace app_test {

// ASAN_OPTIONS for a child: those this process was given, `option` added to them rather than
// put in their place (a child's entry replaces the variable).
inline std::string AsanOptionsWith(const std::string& option) {
    const char* given = std::getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS=" + (given != nullptr && *given != '\0' ? std::string(given) + ":" : "") +
           option;
}

// How the child's standard streams are laid out. By default its input is /dev/null and its
// output and error are captured.
struct ChildStreams {
    std::vector<int> closed;  // of 0, 1 and 2: left closed in the child
    int output = -1;          // when not -1, the child's standard output instead of a capture
    int error = -1;           // when not -1, the child's standard error instead of a capture
    // When not empty: a terminal that is the child's standard output and, in a session of the
    // child's own, its controlling terminal (so that the kernel tells the child of its size
    // changes).
    std::string terminal;
};

class ChildProcess {
  public:
    using Clock = std::chrono::steady_clock;

    // Starts `program` with `arguments` in our environment changed by `environment`: "NAME=value"
    // sets a variable, "NAME" unsets it.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment = {},
                 const ChildStreams& streams = {}) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        const auto closed = [&](int fd) {
            return std::find(streams.closed.begin(), streams.closed.end(), fd) !=
                   streams.closed.end();
        };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (closed(STDOUT_FILENO)) {
            posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        } else if (!streams.terminal.empty()) {
            // Opened by the child itself, below.
        } else {
            posix_spawn_file_actions_adddup2(
                &actions, streams.output != -1 ? streams.output : out[1], STDOUT_FILENO);
        }
        if (closed(STDERR_FILENO)) {
            posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
        } else {
            posix_spawn_file_actions_adddup2(&actions, streams.error != -1 ? streams.error : err[1],
                                             STDERR_FILENO);
        }
        if (closed(STDIN_FILENO)) {
            posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        // The child starts with the signals as a shell leaves them, whatever this process
        // blocks or ignores (an ignored SIGPIPE would be inherited).
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&defaults, signal);
        }
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> argStore{program};
        argStore.insert(argStore.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : argStore) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // An entry replaces the variable of the same name (the first of two is the one read);
        // "NAME" alone removes it.
        auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        std::vector<std::string> envStore;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string name = nameOf(*e);
            bool replaced = false;
            for (const std::string& entry : environment) {
                replaced = replaced || nameOf(entry) == name;
            }
            if (!replaced) {
                envStore.emplace_back(*e);
            }
        }
        for (const std::string& entry : environment) {
            if (entry.find('=') != std::string::npos) {
                envStore.push_back(entry);
            }
        }
        std::vector<char*> envp;
        for (std::string& e : envStore) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        if (!streams.terminal.empty()) {
            pid_ = SpawnOnTerminal(program, streams.terminal, err[1], argv.data(), envp.data());
        } else if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(),
                               envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0) {
            // Readable once the child has ended, so that its end can be awaited with a deadline.
            pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        }
        ::close(out[1]);
        ::close(err[1]);
        if (closed(STDOUT_FILENO) || streams.output != -1 || !streams.terminal.empty()) {
            ::close(out[0]);  // nothing of the child's to read there
        } else {
            outFd_ = out[0];
        }
        if (closed(STDERR_FILENO) || streams.error != -1) {
            ::close(err[0]);
        } else {
            errFd_ = err[0];
        }
    }

    ~ChildProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        for (int fd : {outFd_, errFd_, pidFd_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    const std::string& Out() const { return out_; }
    const std::string& Err() const { return err_; }

    // Reads output until `marker` appears on standard output (`times` times), the child closes
    // it, or `timeout` runs out. True when the marker appeared as often.
    bool WaitForOutput(const std::string& marker, std::chrono::milliseconds timeout,
                       std::size_t times = 1) {
        const auto deadline = Clock::now() + timeout;
        const auto seen = [&] {
            std::size_t count = 0;
            for (auto at = out_.find(marker); at != std::string::npos;
                 at = out_.find(marker, at + marker.size())) {
                ++count;
            }
            return count >= times;
        };
        while (!seen()) {
            if (!ReadSome(deadline)) {
                return seen();
            }
        }
        return true;
    }

    // Reads everything until the child closes its output, then collects its exit. The exit
    // status (128 + n for signal n), or -1 when it did not end within `timeout` (it is killed).
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
        const auto deadline = Clock::now() + timeout;
        while (ReadSome(deadline)) {
        }
        if (outFd_ >= 0 || errFd_ >= 0) {
            return -1;  // still writing at the deadline
        }
        // The output is closed; the child may still be on its way out.
        if (pidFd_ >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd end = {pidFd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&end, 1, static_cast<int>(left.count())) <= 0) {
                return -1;
            }
        }
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) {
            return -1;
        }
        exited_ = true;
        signalled_ = WIFSIGNALED(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // After Wait: whether the child was ended by a signal rather than exiting by itself.
    bool Signalled() const { return signalled_; }

    void Signal(int signal) const {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, signal);
        }
    }

  private:
    // A session of its own whose controlling terminal is `terminal`, its standard output; its
    // input /dev/null, its error `error`. posix_spawn cannot take a controlling terminal, so
    // this forks; the child makes only calls that are safe between fork and exec.
    static pid_t SpawnOnTerminal(const std::string& program, const std::string& terminal, int error,
                                 char* const* argv, char* const* envp) {
        const pid_t pid = ::fork();
        if (pid != 0) {
            return pid;
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGWINCH}) {
            ::signal(signal, SIG_DFL);
        }
        const int input = ::open("/dev/null", O_RDONLY);
        const int output = ::open(terminal.c_str(), O_WRONLY | O_NOCTTY);
        if (::setsid() < 0 || input < 0 || output < 0 || ::ioctl(output, TIOCSCTTY, 0) != 0 ||
            ::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
            ::dup2(error, STDERR_FILENO) < 0) {
            ::_exit(127);
        }
        ::execve(program.c_str(), argv, envp);
        ::_exit(127);
    }

    // One wait for output; false once both streams are closed or the deadline has passed.
    bool ReadSome(Clock::time_point deadline) {
        if (outFd_ < 0 && errFd_ < 0) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready <= 0) {
            return ready == 0 ? false : true;
        }
        Drain(fds[0], &outFd_, &out_);
        Drain(fds[1], &errFd_, &err_);
        return true;
    }

    static void Drain(const pollfd& fd, int* own, std::string* text) {
        if (*own < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            return;
        }
        char buffer[4096];
        const ssize_t got = ::read(*own, buffer, sizeof buffer);
        if (got > 0) {
            text->append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(*own);
            *own = -1;
        }
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    bool signalled_ = false;
    int outFd_ = -1;
    int errFd_ = -1;
    int pidFd_ = -1;
    std::string out_;
    std::string err_;
};

}  // namespace app_test
