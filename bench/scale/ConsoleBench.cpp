// The console's several-device path as an operator runs it: the program itself against 1, 8, 32
// and 64 simulators (qintara-devsim, each a process of its own on a pty, pacing at the line rate,
// linked as COM1 ... COMn in a ports folder of the benchmark's own), at 115,200 baud. One device
// is one --port (the single-device path), more are as many --port options.
//
// A row reports the program's wall time against the row of one device with the same image, its
// CPU (user + system, from wait4) per device as a share of one core, its peak resident set per
// device, and the received images checked byte for byte. --station N starts a station with N
// links present and reports when its first board starts (its "flashing" line). --readlinks N runs
// the N-device row under strace -f and reports the program's readlink calls.
//
// Usage: bench_console                     rows for 64 KiB and 512 KiB, and the station
//        bench_console --quick             64 KiB rows only, and the station
//        bench_console --row N BYTES       one row (and the one-device row it is measured against)
//        bench_console --station N         the station's first board only
//        bench_console --readlinks N BYTES the readlink calls of one row (under strace)
// $BENCH_UPGRADE_EXE names another build of the program to measure instead of this one's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBaud = 115200;

// The program measured: this build's, or another (an earlier build, to compare) named by
// $BENCH_UPGRADE_EXE.
std::string UpgradeExe() {
    const char* other = std::getenv("BENCH_UPGRADE_EXE");
    return other != nullptr && *other != '\0' ? other : QINTARA_UPGRADE_EXE;
}

// Firmware-like bytes, no pattern a transfer could get right by accident.
std::string MakeImage(std::size_t length) {
    std::string image(length, '\0');
    std::uint32_t x = 0x9E3779B9u;
    for (char& c : image) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return image;
}

std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder of the benchmark's own: ports folder, home and runtime folder, and the image.
struct Sandbox {
    testsupport::TempDir folder;
    fs::path dir;
    explicit Sandbox(const std::string& tag)
        : folder("qintara-bench-console-" + tag), dir(folder.Path()) {
        if (dir.empty()) {
            throw std::runtime_error("no folder of its own under the temporary folder");
        }
        fs::create_directories(dir / "links");
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all);
    }
    std::vector<std::string> Environment() const {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("QINTARA_", 0) != 0 && entry.rfind("HOME=", 0) != 0 &&
                entry.rfind("XDG_RUNTIME_DIR=", 0) != 0) {
                env.push_back(entry);
            }
        }
        env.push_back("QINTARA_NO_SYSTEM_PORTS=1");
        env.push_back("QINTARA_PORTS_DIR=" + (dir / "links").string());
        env.push_back("HOME=" + (dir / "home").string());
        env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
        return env;
    }
};

// Starts `args` with `env`, its standard output and error to `out` (a descriptor); -1 on failure.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// N simulators linked as COM1 ... COMn, each saving what it receives.
struct Simulators {
    std::vector<pid_t> pids;
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Simulators(const Sandbox& box, int count) {
        for (int i = 1; i <= count; ++i) {
            pids.push_back(
                Spawn({QINTARA_DEVSIM_EXE, "--link", "COM" + std::to_string(i), "--ports-dir",
                       (box.dir / "links").string(), "--quiet", "--pace", std::to_string(kBaud),
                       "--save", (box.dir / ("received-" + std::to_string(i))).string()},
                      box.Environment(), devnull));
        }
        // Each is ready once its link is there.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        for (int i = 1; i <= count; ++i) {
            while (!fs::is_symlink(box.dir / "links" / ("COM" + std::to_string(i))) &&
                   Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    ~Simulators() {
        for (pid_t pid : pids) {
            ::kill(pid, SIGTERM);
        }
        for (pid_t pid : pids) {
            ::waitpid(pid, nullptr, 0);
        }
        ::close(devnull);
    }
};

struct RowResult {
    double wall = 0;
    double cpu = 0;  // seconds, user + system
    long maxRssKiB = 0;
    int exitCode = -1;
    int verified = 0;
};

std::vector<std::string> UpgradeArgs(int devices, const fs::path& image) {
    std::vector<std::string> args{UpgradeExe(), "--baud", std::to_string(kBaud)};
    for (int i = 1; i <= devices; ++i) {
        args.push_back("--port");
        args.push_back("COM" + std::to_string(i));
    }
    args.push_back(image.string());
    return args;
}

RowResult RunRow(int devices, std::size_t bytes, const std::vector<std::string>& prefix = {}) {
    Sandbox box(std::to_string(devices) + "-" + std::to_string(bytes));
    const std::string image = MakeImage(bytes);
    std::ofstream(box.dir / "image.bin", std::ios::binary) << image;
    Simulators sims(box, devices);
    std::vector<std::string> args = prefix;
    for (const std::string& a : UpgradeArgs(devices, box.dir / "image.bin")) {
        args.push_back(a);
    }
    const int log = ::open((box.dir / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    RowResult row;
    const auto started = Clock::now();
    const pid_t pid = Spawn(args, box.Environment(), log);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    row.wall = std::chrono::duration<double>(Clock::now() - started).count();
    ::close(log);
    row.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
              usage.ru_stime.tv_usec / 1e6;
    row.maxRssKiB = usage.ru_maxrss;
    row.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The simulators save once the image is complete: give the last a moment to write.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (int i = 1; i <= devices; ++i) {
        const fs::path saved = box.dir / ("received-" + std::to_string(i));
        while (Contents(saved) != image && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        row.verified += Contents(saved) == image ? 1 : 0;
    }
    if (row.exitCode != 0) {
        std::fprintf(stderr, "exit %d; the program said:\n%s\n", row.exitCode,
                     Contents(box.dir / "log").c_str());
    }
    return row;
}

void PrintRow(int devices, std::size_t bytes, const RowResult& row, const RowResult& one) {
    const double ratio = row.wall / one.wall;
    std::printf("%-8s %3d  %8.3f  %7.4f  %10.3f  %9.0f  %9.0f  %d/%d%s\n",
                bytes >= 512 * 1024 ? "512 KiB" : "64 KiB", devices, row.wall, ratio,
                100.0 * row.cpu / row.wall / devices, static_cast<double>(row.maxRssKiB) / devices,
                devices > 1 ? static_cast<double>(row.maxRssKiB - one.maxRssKiB) / (devices - 1)
                            : static_cast<double>(row.maxRssKiB),
                row.verified, devices, row.exitCode == 0 ? "" : "  FAILED");
    std::fflush(stdout);
}

void Header() {
    std::printf("image     N    wall s    x one  %%core/dev  KiB/dev  KiB/more  stored\n");
}

void Rows(std::size_t bytes, const std::vector<int>& counts) {
    const RowResult one = RunRow(1, bytes);
    PrintRow(1, bytes, one, one);
    for (int n : counts) {
        if (n != 1) {
            PrintRow(n, bytes, RunRow(n, bytes), one);
        }
    }
}

// From the station's start to its first "flashing" line, with `devices` links present.
void Station(int devices) {
    Sandbox box("station");
    std::ofstream(box.dir / "image.bin", std::ios::binary) << MakeImage(64 * 1024);
    Simulators sims(box, devices);
    std::vector<std::string> args{UpgradeExe(), "--station", "--baud", std::to_string(kBaud)};
    for (int i = 1; i <= devices; ++i) {
        args.push_back("--port");
        args.push_back("COM" + std::to_string(i));
    }
    args.push_back((box.dir / "image.bin").string());
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        return;
    }
    const auto started = Clock::now();
    const pid_t pid = Spawn(args, box.Environment(), pipe[1]);
    ::close(pipe[1]);
    std::string seen;
    char buffer[4096];
    double first = -1;
    while (first < 0) {
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        seen.append(buffer, static_cast<std::size_t>(n));
        if (seen.find("flashing") != std::string::npos) {
            first = std::chrono::duration<double>(Clock::now() - started).count();
        }
    }
    ::kill(pid, SIGINT);
    while (::read(pipe[0], buffer, sizeof buffer) > 0) {
    }
    ::close(pipe[0]);
    ::waitpid(pid, nullptr, 0);
    if (first < 0) {
        std::printf("station, %d links: no board started; it said:\n%s\n", devices, seen.c_str());
    } else {
        std::printf("station, %d links: first board started after %.1f ms\n", devices,
                    first * 1000);
    }
    std::fflush(stdout);
}

// The program's readlink calls in one row, traced by strace: all of them, and those on the
// descriptors of /proc (the scan for other processes holding a port).
void Readlinks(int devices, std::size_t bytes) {
    const fs::path out =
        fs::temp_directory_path() / ("qintara-bench-console-strace-" + std::to_string(::getpid()));
    const RowResult row = RunRow(
        devices, bytes,
        {"/usr/bin/strace", "-f", "-qq", "-e", "trace=readlink,readlinkat", "-o", out.string()});
    long all = 0;
    long proc = 0;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.find("readlink") == std::string::npos) {
            continue;
        }
        ++all;
        proc += line.find("\"/proc/") != std::string::npos && line.find("/fd/") != std::string::npos
                    ? 1
                    : 0;
    }
    std::printf(
        "%d devices, %zu bytes: exit %d, %d/%d stored; readlink calls %ld, on /proc/*/fd %ld\n",
        devices, bytes, row.exitCode, row.verified, devices, all, proc);
    fs::remove(out);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "--row") {
        Header();
        Rows(std::stoul(args[2]), {std::stoi(args[1])});
        return 0;
    }
    if (args.size() == 2 && args[0] == "--station") {
        Station(std::stoi(args[1]));
        return 0;
    }
    if (args.size() == 3 && args[0] == "--readlinks") {
        Readlinks(std::stoi(args[1]), std::stoul(args[2]));
        return 0;
    }
    const bool quick = args.size() == 1 && args[0] == "--quick";
    if (!args.empty() && !quick) {
        std::fprintf(stderr,
                     "usage: bench_console [--quick | --row N BYTES | --station N | "
                     "--readlinks N BYTES]\n");
        return 1;
    }
    Header();
    Rows(64 * 1024, {1, 8, 32, 64});
    if (!quick) {
        Rows(512 * 1024, {1, 8, 32, 64});
    }
    Station(64);
    return 0;
}
