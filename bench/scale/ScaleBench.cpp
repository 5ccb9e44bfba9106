// Many whole upgrades side by side in one process: 1, 8, 32 and 64 simulated devices, each run on
// its own worker thread and its own port target (own port, own frame counter) over one shared
// image, as a station flashing a hub full of boards would.
//
// Two transports:
// - virtual: in-process null-modem pairs, the simulators served in this process (DeviceRunner +
//   VirtualLink); the pair paced at the port's line rate, or not paced at all.
// - pty: pseudo-terminals, the simulators (PtyLink + DeviceRunner, pacing at the line rate or
//   not) served by a child process, so that the host's CPU, memory and threads are its own; the
//   host opens each pty by its path through the COM device map's alias. The same served in this
//   process (pty-in) shows what sharing the process with them costs.
//
// Every row runs in a fresh process of its own (this executable with --row), so that no row
// inherits the heap, threads or COM numbers of another. A row reports:
// - wall: from the moment every worker is released to the last one's end, against the row of
//   one device on the same transport and image;
// - CPU per device: the host's CPU time (the workers and the serial services' threads; the
//   simulators' threads and the sampler left out) / wall / devices, as a share of one core;
// - memory per device: the peak resident set during the run beyond the one before it (the
//   shared image already in it) / devices; in-process, less what the simulators stored;
// - threads and descriptors per device: their peak count during the run beyond the one before.
//
// Usage: bench_scale                   the whole table (a few minutes)
//        bench_scale --quick           64 KiB rows only, without the 512 KiB ones
//        bench_scale --row TRANSPORT PACED DEVICES BYTES    one row (TRANSPORT: virtual, pty,
//                                                           pty-in: the ptys served in-process)
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/beep.h"
#include "platform/devmap.h"
#include "platform/virtual_serial.h"
#include "protocol/PortTarget.h"
#include "protocol/UpgradeGlobals.h"
#include "protocol/UpgradeRun.h"
#include "protocol/UpgradeStop.h"
#include "tools/devsim/DeviceLink.h"
#include "tools/devsim/DeviceSimulator.h"
#include "tools/devsim/VirtualLink.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBaud = 115200;
constexpr std::size_t kSmallImage = 64 * 1024;

// --- The image -----------------------------------------------------------------------------

// Firmware-like bytes: no pattern a transfer could get right by accident. The pty server builds
// the same bytes to check what its devices received.
std::vector<BYTE> MakeImage(std::size_t length) {
    std::vector<BYTE> image(IMAGE_BUFFER_SIZE, 0xFF);
    std::uint32_t x = 0x9E3779B9u;
    for (std::size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = static_cast<BYTE>(x);
    }
    return image;
}

// --- What /proc tells of this process --------------------------------------------------------

std::vector<int> ThreadIds() {
    std::vector<int> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ids.push_back(std::atoi(entry->d_name));
        closedir(dir);
    }
    return ids;
}

int CountEntries(const char* path) {
    int count = 0;
    if (DIR* dir = opendir(path)) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

// A "Name:   123 kB" line of /proc/self/status, in KiB.
long StatusKiB(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(name);
    while (std::getline(status, line))
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
            return std::atol(line.c_str() + length + 1);
    return 0;
}

// Lets VmHWM start again from the present VmRSS.
bool ResetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// The time a thread of this process has spent on a CPU (schedstat: nanoseconds).
double TaskCpuSeconds(int tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long ns = 0;
    stat >> ns;
    return static_cast<double>(ns) / 1e9;
}

double ClockSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Samples the thread count, the descriptor count and the resident set while a row runs. It waits
// on a condition between samples, so it ends at once when told to.
class Sampler {
  public:
    Sampler() : thread_([this] { Run(); }) {}
    ~Sampler() { Stop(); }

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    int PeakThreads() const { return peakThreads_; }
    int PeakFds() const { return peakFds_; }
    long PeakRssKiB() const { return peakRss_; }
    double CpuSeconds() const { return cpu_; }

  private:
    void Run() {
        std::unique_lock lock(mutex_);
        do {
            peakThreads_ = std::max(peakThreads_, CountEntries("/proc/self/task"));
            peakFds_ = std::max(peakFds_, CountEntries("/proc/self/fd"));
            peakRss_ = std::max(peakRss_, StatusKiB("VmRSS"));
            cpu_ = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
        } while (!wake_.wait_for(lock, std::chrono::milliseconds(25), [&] { return stopping_; }));
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    // Read only after Stop() has joined the thread.
    int peakThreads_ = 0;
    int peakFds_ = 0;
    long peakRss_ = 0;
    double cpu_ = 0;
    std::thread thread_;
};

// --- Child processes -----------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
};

std::string SelfPath() {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Starts this executable again with `args`, its standard input and output piped to us.
Child SpawnSelf(const std::vector<std::string>& args) {
    Child child;
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0)
        return child;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return child;
    }
    const std::string self = SelfPath();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    if (posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    child.in = toChild[1];
    child.out = fromChild[0];
    return child;
}

// One line (without its end) from `fd`; nullopt at the end of the input.
std::optional<std::string> ReadLine(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n')
            return line;
        line += c;
    }
}

int WaitChild(Child& child) {
    if (child.in >= 0)
        close(child.in);
    if (child.out >= 0)
        close(child.out);
    child.in = child.out = -1;
    int status = 0;
    if (child.pid > 0 && waitpid(child.pid, &status, 0) == child.pid && WIFEXITED(status))
        return WEXITSTATUS(status);
    return -1;
}

// --- The devices ---------------------------------------------------------------------------

// N simulated devices, each listed as a COM port for the host to open.
class DeviceSet {
  public:
    virtual ~DeviceSet() = default;
    virtual std::vector<int> ComNumbers() const = 0;
    // Called just before the runs start and just after they end.
    virtual void MarkStart() {}
    virtual void MarkEnd() {}
    // CPU seconds the simulators spent between the marks.
    virtual double SimulatorCpuSeconds() = 0;
    // Bytes the simulators stored during the runs in this process (0 in another).
    virtual double SimulatorDataKiB() = 0;
    virtual int SimulatorThreads() const = 0;
    // Devices that hold exactly `image` after the runs; ends the devices.
    virtual int Matching(const std::vector<BYTE>& image, std::size_t length) = 0;
};

bool Holds(const devsim::DeviceSimulator& simulator, const std::vector<BYTE>& image,
           std::size_t length) {
    const devsim::Bytes got = simulator.Image();
    return simulator.ImageComplete() && got.size() == length &&
           std::equal(got.begin(), got.end(), image.begin());
}

// The simulators served in this process: on virtual pairs (the pair paced or not), or on ptys
// (the simulator pacing), each pty listed under the device map's alias of its path.
class InProcessDevices final : public DeviceSet {
  public:
    InProcessDevices(int count, bool pty, bool paced) {
        devsim::Options options;
        if (pty && paced)
            options.paceBaud = kBaud;
        const std::vector<int> before = ThreadIds();
        for (int i = 0; i < count; ++i) {
            auto device = std::make_unique<Device>(options);
            std::unique_ptr<devsim::DeviceLink> link;
            if (pty) {
                std::unique_ptr<devsim::PtyLink> ptyLink;
                try {
                    ptyLink = std::make_unique<devsim::PtyLink>();
                } catch (const std::system_error& e) {
                    std::fprintf(stderr, "device %d: %s\n", i + 1, e.what());
                    break;  // too few devices: the row is refused
                }
                char resolved[4096];
                device->alias = realpath(ptyLink->SlavePath().c_str(), resolved) != nullptr
                                    ? resolved
                                    : ptyLink->SlavePath();
                device->com = qplat::devmap::NumberForDevice(device->alias, true);
                link = std::move(ptyLink);
            } else {
                device->pair = qplat::CreateVirtualSerialPair(paced);
                device->com = device->pair.a->RegisterCom(0);
                link = std::make_unique<devsim::VirtualLink>(device->pair);
            }
            device->runner =
                std::make_unique<devsim::DeviceRunner>(device->simulator, std::move(link));
            devices_.push_back(std::move(device));
        }
        for (int tid : ThreadIds())
            if (std::find(before.begin(), before.end(), tid) == before.end())
                runnerThreads_.push_back(tid);
    }

    std::vector<int> ComNumbers() const override {
        std::vector<int> numbers;
        for (const auto& device : devices_)
            numbers.push_back(device->com);
        return numbers;
    }
    void MarkStart() override { cpuStart_ = RunnersCpu(); }
    void MarkEnd() override { cpuEnd_ = RunnersCpu(); }
    double SimulatorCpuSeconds() override { return cpuEnd_ - cpuStart_; }
    double SimulatorDataKiB() override {
        double bytes = 0;
        for (const auto& device : devices_) {
            // The frame log and the received image; a heap block's bookkeeping beside each frame.
            for (const devsim::Bytes& frame : device->simulator.Frames())
                bytes += static_cast<double>(frame.size()) + 16;
            bytes += static_cast<double>(device->simulator.AnnouncedLength());
        }
        return bytes / 1024;
    }
    int SimulatorThreads() const override { return static_cast<int>(runnerThreads_.size()); }
    int Matching(const std::vector<BYTE>& image, std::size_t length) override {
        int matching = 0;
        for (auto& device : devices_) {
            device->runner.reset();
            matching += Holds(device->simulator, image, length) ? 1 : 0;
            if (!device->alias.empty())
                qplat::devmap::UnregisterVirtual(device->com, device->alias);
        }
        devices_.clear();
        return matching;
    }

  private:
    struct Device {
        explicit Device(const devsim::Options& options) : simulator(options) {}
        devsim::DeviceSimulator simulator;
        qplat::VirtualSerialPair pair;
        std::string alias;  // the pty's path, listed as COM<com>
        int com = 0;
        std::unique_ptr<devsim::DeviceRunner> runner;
    };

    double RunnersCpu() const {
        double seconds = 0;
        for (int tid : runnerThreads_)
            seconds += TaskCpuSeconds(tid);
        return seconds;
    }

    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<int> runnerThreads_;
    double cpuStart_ = 0;
    double cpuEnd_ = 0;
};

// The simulators in a child process (--serve-ptys): it prints each pty's path, counts its CPU
// time from the first byte of its input on, serves until its input ends, then prints
// "done MATCHING CPU_SECONDS THREADS".
class PtyDevices final : public DeviceSet {
  public:
    PtyDevices(int count, bool paced, std::size_t length) {
        child_ = SpawnSelf(
            {"--serve-ptys", std::to_string(count), paced ? "1" : "0", std::to_string(length)});
        if (child_.pid < 0)
            return;
        for (int i = 0; i < count; ++i) {
            const std::optional<std::string> path = ReadLine(child_.out);
            if (!path || path->empty())
                break;
            char resolved[4096];
            const std::string device =
                realpath(path->c_str(), resolved) != nullptr ? resolved : *path;
            const int com = qplat::devmap::NumberForDevice(*path, true);
            aliases_.push_back({com, device});
        }
    }
    ~PtyDevices() override { Finish(); }

    std::vector<int> ComNumbers() const override {
        std::vector<int> numbers;
        for (const auto& alias : aliases_)
            numbers.push_back(alias.first);
        return numbers;
    }
    double SimulatorCpuSeconds() override { return cpu_; }
    double SimulatorDataKiB() override { return 0; }
    int SimulatorThreads() const override { return threads_; }
    int Matching(const std::vector<BYTE>&, std::size_t) override {
        Finish();
        return matching_;
    }
    void MarkStart() override { [[maybe_unused]] const ssize_t put = write(child_.in, "s", 1); }
    void MarkEnd() override { Finish(); }

  private:
    void Finish() {
        if (child_.pid < 0)
            return;
        for (const auto& [com, device] : aliases_)
            qplat::devmap::UnregisterVirtual(com, device);
        close(child_.in);
        child_.in = -1;
        if (const std::optional<std::string> line = ReadLine(child_.out))
            std::sscanf(line->c_str(), "done %d %lf %d", &matching_, &cpu_, &threads_);
        WaitChild(child_);
        child_.pid = -1;
    }

    Child child_;
    std::vector<std::pair<int, std::string>> aliases_;
    int matching_ = 0;
    double cpu_ = 0;
    int threads_ = 0;
};

// The child's side: `count` devices on ptys.
int ServePtys(int count, bool paced, std::size_t length) {
    devsim::Options options;
    if (paced)
        options.paceBaud = kBaud;
    struct Device {
        explicit Device(const devsim::Options& options) : simulator(options) {}
        devsim::DeviceSimulator simulator;
        std::unique_ptr<devsim::DeviceRunner> runner;
    };
    std::vector<std::unique_ptr<Device>> devices;
    for (int i = 0; i < count; ++i) {
        auto device = std::make_unique<Device>(options);
        std::unique_ptr<devsim::PtyLink> link;
        try {
            link = std::make_unique<devsim::PtyLink>();
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "device %d: %s\n", i + 1, e.what());
            std::printf("\n");  // an empty path: the host has too few devices
            break;
        }
        std::printf("%s\n", link->SlavePath().c_str());
        device->runner = std::make_unique<devsim::DeviceRunner>(device->simulator, std::move(link));
        devices.push_back(std::move(device));
    }
    std::fflush(stdout);
    const int threads = CountEntries("/proc/self/task") - 1;
    char discard[64];
    std::optional<double> cpuStart;
    while (read(STDIN_FILENO, discard, sizeof discard) > 0)
        if (!cpuStart)
            cpuStart = ClockSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double cpu = ClockSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart.value_or(0);
    const std::vector<BYTE> image = MakeImage(length);
    int matching = 0;
    for (auto& device : devices) {
        device->runner.reset();
        matching += Holds(device->simulator, image, length) ? 1 : 0;
    }
    std::printf("done %d %.6f %d\n", matching, cpu, threads);
    return 0;
}

// Only this row's devices are listed: a ports folder of its own, and no system ports.
std::optional<std::string> OwnPortsFolder() {
    char dirTemplate[] = "/tmp/qintara-scale-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr)
        return std::nullopt;
    setenv("QINTARA_PORTS_DIR", dirTemplate, 1);
    setenv("QINTARA_NO_SYSTEM_PORTS", "1", 1);
    return std::string(dirTemplate);
}

// --- One row -------------------------------------------------------------------------------

class ScaleTarget final : public CPortUpgradeTarget {
  public:
    ScaleTarget(int com, const std::vector<BYTE>& image, DWORD length)
        : m_com(com), m_image(image.data()), m_length(length) {}
    ~ScaleTarget() override { m_port.Close(500); }

    void EnableBrowse(BOOL) override {}
    void EnableUpgrade(BOOL) override {}
    void SetUpgradeCaption(LPCSTR) override {}
    void SetProgress(int) override {}
    void ShowMessage(LPCSTR) override {}
    void OnOutcome(const UpgradeReport& report) override { m_report = report; }
    // The port is open and configured once the device is first awaited.
    void OnPhase(UpgradePhase phase, DWORD, int) override {
        if (phase == UpgradePhase::kWaiting)
            m_openSeconds = std::chrono::duration<double>(Clock::now() - m_start).count();
    }
    int PortNumber() override { return m_com; }
    int BaudRate() override { return kBaud; }
    DWORD ImageLength() override { return m_length; }
    const BYTE* Image() override { return m_image; }

    const UpgradeReport& Report() const { return m_report; }
    void MarkStart() { m_start = Clock::now(); }
    double OpenSeconds() const { return m_openSeconds; }

  private:
    const int m_com;
    const BYTE* const m_image;
    const DWORD m_length;
    UpgradeReport m_report;
    Clock::time_point m_start{};
    double m_openSeconds = 0;
};

struct RowResult {
    int devices = 0;
    double wall = 0;          // s, all runs
    double fastest = 0;       // s, one run
    double slowest = 0;       // s, one run
    double slowestOpen = 0;   // s, from a run's start until its port is open
    double hostCpu = 0;       // s
    double simulatorCpu = 0;  // s
    double rssDeltaKiB = 0;   // peak during the runs beyond the resident set before them
    double simulatorDataKiB = 0;
    int threadsDelta = 0;
    int simulatorThreads = 0;
    int fdsDelta = 0;
    int succeeded = 0;
    int matching = 0;
    double resends = 0;
};

constexpr char kRowFormat[] = "row %d %lf %lf %lf %lf %lf %lf %lf %lf %d %d %d %d %d %lf";

RowResult RunRow(const std::string& transport, bool paced, int count, std::size_t length) {
    const std::vector<BYTE> image = MakeImage(length);
    std::unique_ptr<DeviceSet> devices;
    const bool childServes = transport == "pty";
    if (childServes)
        devices = std::make_unique<PtyDevices>(count, paced, length);
    else
        devices = std::make_unique<InProcessDevices>(count, transport == "pty-in", paced);
    const std::vector<int> coms = devices->ComNumbers();
    RowResult row;
    if (static_cast<int>(coms.size()) != count ||
        std::find(coms.begin(), coms.end(), 0) != coms.end()) {
        std::fprintf(stderr, "could not list %d devices as COM ports\n", count);
        return row;  // devices 0: no row
    }
    row.devices = count;

    // Counted before the sampler starts, so that neither count catches its reading of the other.
    const int threadsBefore = CountEntries("/proc/self/task") + 1;  // and the sampler
    const int fdsBefore = CountEntries("/proc/self/fd");
    Sampler sampler;
    ResetPeakRss();
    const long rssBefore = StatusKiB("VmRSS");
    devices->MarkStart();
    const double cpuBefore = ClockSeconds(CLOCK_PROCESS_CPUTIME_ID);

    std::vector<std::unique_ptr<ScaleTarget>> targets;
    std::vector<std::unique_ptr<CUpgradeStop>> stops;
    for (int com : coms) {
        targets.push_back(std::make_unique<ScaleTarget>(com, image, static_cast<DWORD>(length)));
        stops.push_back(std::make_unique<CUpgradeStop>());
    }
    std::vector<double> seconds(coms.size(), 0);
    std::vector<UINT> results(coms.size(), 0);
    std::latch ready(count + 1);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < coms.size(); ++i)
        workers.emplace_back([&, i] {
            ready.arrive_and_wait();
            const auto start = Clock::now();
            targets[i]->MarkStart();
            results[i] = RunUpgrade(*targets[i], *stops[i]);
            seconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
        });
    const auto start = Clock::now();
    ready.arrive_and_wait();
    for (std::thread& worker : workers)
        worker.join();
    row.wall = std::chrono::duration<double>(Clock::now() - start).count();

    const double cpuAfter = ClockSeconds(CLOCK_PROCESS_CPUTIME_ID);
    devices->MarkEnd();
    sampler.Stop();
    const long peak = std::max(sampler.PeakRssKiB(), StatusKiB("VmHWM"));
    row.rssDeltaKiB = static_cast<double>(peak - rssBefore);
    row.threadsDelta = sampler.PeakThreads() - threadsBefore;
    row.fdsDelta = sampler.PeakFds() - fdsBefore;
    row.simulatorCpu = devices->SimulatorCpuSeconds();
    // The sampler's time is the measurement's; in-process simulators' is the devices'.
    row.hostCpu =
        cpuAfter - cpuBefore - sampler.CpuSeconds() - (childServes ? 0.0 : row.simulatorCpu);
    row.simulatorDataKiB = devices->SimulatorDataKiB();
    row.fastest = *std::min_element(seconds.begin(), seconds.end());
    row.slowest = *std::max_element(seconds.begin(), seconds.end());
    for (std::size_t i = 0; i < coms.size(); ++i) {
        row.succeeded += results[i] == 1 ? 1 : 0;
        row.resends += targets[i]->Report().resends;
        row.slowestOpen = std::max(row.slowestOpen, targets[i]->OpenSeconds());
    }
    targets.clear();
    row.matching = devices->Matching(image, length);
    row.simulatorThreads = devices->SimulatorThreads();
    return row;
}

// --- The table -----------------------------------------------------------------------------

struct Plan {
    const char* transport;
    bool paced;
    std::size_t length;
    std::vector<int> counts;
};

std::optional<RowResult> RowInChild(const Plan& plan, int count) {
    Child child = SpawnSelf({"--row", plan.transport, plan.paced ? "1" : "0", std::to_string(count),
                             std::to_string(plan.length)});
    if (child.pid < 0)
        return std::nullopt;
    close(child.in);
    child.in = -1;
    std::optional<RowResult> result;
    while (const std::optional<std::string> line = ReadLine(child.out)) {
        RowResult row;
        if (std::sscanf(line->c_str(), kRowFormat, &row.devices, &row.wall, &row.fastest,
                        &row.slowest, &row.slowestOpen, &row.hostCpu, &row.simulatorCpu,
                        &row.rssDeltaKiB, &row.simulatorDataKiB, &row.threadsDelta,
                        &row.simulatorThreads, &row.fdsDelta, &row.succeeded, &row.matching,
                        &row.resends) == 15)
            result = row;
    }
    if (WaitChild(child) != 0)
        return std::nullopt;
    return result;
}

void PrintHeader() {
    std::printf("%-8s %-6s %6s %3s | %8s %7s %7s %6s | %9s %9s | %9s %9s | %7s %6s %6s | %5s %5s\n",
                "line", "paced", "image", "N", "wall s", "x one", "slowest", "open", "host cpu",
                "sim cpu", "host mem", "(sim mem)", "threads", "(sim)", "fds", "ok", "same");
    std::printf("%-8s %-6s %6s %3s | %8s %7s %7s %6s | %9s %9s | %9s %9s | %7s %6s %6s | %5s %5s\n",
                "", "", "KiB", "", "", "", "run s", "ms", "%core/dev", "%core/dev", "KiB/dev",
                "KiB/dev", "/dev", "/dev", "/dev", "", "");
}

void PrintLegend() {
    std::printf(
        "\nwall: first release to last end; x one: against N=1 on the same line and image;"
        " slowest: the longest\n"
        "single run; open: the longest time to an open, configured port. cpu: CPU time / wall /"
        " N (host: the\n"
        "workers and the ports' service threads; sim: the simulators' threads, or the serving"
        " child's process).\n"
        "host mem: peak VmRSS during the runs beyond the one before them, less (sim mem), what"
        " in-process\n"
        "simulators stored (frame log and image). threads, fds: peak beyond the count before"
        " the runs.\n"
        "ok: runs that succeeded; same: devices holding the image byte for byte.\n");
}

void PrintRow(const Plan& plan, const RowResult& row, double oneDeviceWall) {
    const double n = row.devices;
    const double simulatorMem = row.simulatorDataKiB / n;
    std::printf(
        "%-8s %-6s %6zu %3d | %8.3f %7.4f %7.3f %6.1f | %9.3f %9.3f | %9.1f %9.1f | %7.2f %6.2f "
        "%6.2f | %5d %5d\n",
        plan.transport, plan.paced ? "115200" : "no", plan.length / 1024, row.devices, row.wall,
        oneDeviceWall > 0 ? row.wall / oneDeviceWall : 0.0, row.slowest, row.slowestOpen * 1e3,
        100.0 * row.hostCpu / row.wall / n, 100.0 * row.simulatorCpu / row.wall / n,
        (row.rssDeltaKiB - row.simulatorDataKiB) / n, simulatorMem, row.threadsDelta / n,
        row.simulatorThreads / n, row.fdsDelta / n, row.succeeded, row.matching);
    std::fflush(stdout);
}

bool RunPlans(const std::vector<Plan>& plans) {
    PrintHeader();
    bool ok = true;
    for (const Plan& plan : plans) {
        double oneDeviceWall = 0;
        for (int count : plan.counts) {
            const std::optional<RowResult> row = RowInChild(plan, count);
            if (!row) {
                std::printf("%-8s %-6s %6zu %3d | the row failed\n", plan.transport,
                            plan.paced ? "115200" : "no", plan.length / 1024, count);
                ok = false;
                continue;
            }
            if (count == 1)
                oneDeviceWall = row->wall;
            PrintRow(plan, *row, oneDeviceWall);
            ok = ok && row->succeeded == count && row->matching == count;
        }
    }
    PrintLegend();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    qplat::SetBeepPlayer([](DWORD, DWORD) { return true; });  // no sound device needed

    if (args.size() == 4 && args[0] == "--serve-ptys")
        return ServePtys(std::atoi(args[1].c_str()), args[2] == "1",
                         std::strtoul(args[3].c_str(), nullptr, 10));
    if (args.size() == 5 && args[0] == "--row") {
        const std::optional<std::string> ports = OwnPortsFolder();
        if (!ports)
            return 1;
        const int count = std::atoi(args[3].c_str());
        const std::size_t length = std::strtoul(args[4].c_str(), nullptr, 10);
        if ((args[1] != "virtual" && args[1] != "pty" && args[1] != "pty-in") || count < 1 ||
            length > IMAGE_BUFFER_SIZE)
            return 1;
        const RowResult row = RunRow(args[1], args[2] == "1", count, length);
        std::printf(kRowFormat, row.devices, row.wall, row.fastest, row.slowest, row.slowestOpen,
                    row.hostCpu, row.simulatorCpu, row.rssDeltaKiB, row.simulatorDataKiB,
                    row.threadsDelta, row.simulatorThreads, row.fdsDelta, row.succeeded,
                    row.matching, row.resends);
        std::printf("\n");
        std::filesystem::remove_all(*ports);
        return row.devices == count ? 0 : 1;
    }
    const bool quick = args.size() == 1 && args[0] == "--quick";
    if (!args.empty() && !quick) {
        std::fprintf(stderr,
                     "usage: bench_scale [--quick]\n"
                     "       bench_scale --row virtual|pty|pty-in PACED(0|1) DEVICES BYTES\n");
        return 1;
    }

    std::vector<Plan> plans = {
        {"virtual", false, kSmallImage, {1, 8, 32, 64}},
        {"virtual", true, kSmallImage, {1, 8, 32, 64}},
        {"pty", false, kSmallImage, {1, 8, 32, 64}},
        {"pty", true, kSmallImage, {1, 8, 32, 64}},
        {"pty-in", true, kSmallImage, {1, 64}},
    };
    if (!quick)
        plans.push_back({"pty", true, IMAGE_BUFFER_SIZE, {1, 64}});
    return RunPlans(plans) ? 0 : 1;
}
