// Runs the program as a child process with its standard output and error captured, and waits on
// what it writes or on its end with a deadline, without polling.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace app_test {

class ChildProcess {
  public:
    using Clock = std::chrono::steady_clock;

    // Starts `program` with `arguments` and our environment, in which `environment` entries
    // ("NAME=value") are set.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment = {}) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

        std::vector<std::string> argStore{program};
        argStore.insert(argStore.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : argStore) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // An entry replaces an inherited one of the same name: the first of two would win.
        std::vector<std::string> envStore;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('=') + 1);  // "NAME="
            bool replaced = false;
            for (const std::string& own : environment) {
                replaced = replaced || (!name.empty() && own.compare(0, name.size(), name) == 0);
            }
            if (!replaced) {
                envStore.push_back(entry);
            }
        }
        envStore.insert(envStore.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (std::string& e : envStore) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0) {
            // Readable once the child has ended, so that its end can be awaited with a deadline.
            pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        }
        ::close(out[1]);
        ::close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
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

    // Reads output until `marker` appears on standard output, the child closes it, or `timeout`
    // runs out. True when the marker appeared.
    bool WaitForOutput(const std::string& marker, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (out_.find(marker) == std::string::npos) {
            if (!ReadSome(deadline)) {
                return out_.find(marker) != std::string::npos;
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
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void Signal(int signal) const {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, signal);
        }
    }

  private:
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
    int outFd_ = -1;
    int errFd_ = -1;
    int pidFd_ = -1;
    std::string out_;
    std::string err_;
};

}  // namespace app_test
