// A whole 524,288-byte upgrade through a pty to the simulated device, unpaced and paced at
// 115,200 baud: wall time against the protocol's own floor, and the CPU time of this (the
// uploading) process. The device runs in a process of its own.
//
// The floor is what the protocol itself spends: the 50 ms wait before every block, the wire time
// when paced, and the final wait. The simulated device leaves the final wait unanswered, so that
// read ends after the port's 500 ms without a byte (the run allows it 1,000 ms). The run is also
// split into its phases: the opening exchanges, the blocks (each a 50 ms wait and one exchange)
// and the final wait, so that time beyond the floor can be placed.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/beep.h"
#include "protocol/Frames.h"
#include "protocol/PortTarget.h"
#include "protocol/UpgradeGlobals.h"
#include "protocol/UpgradeRun.h"
#include "protocol/UpgradeStop.h"
#include "serial/port/ComPort.h"
#include "tests/support/TempDir.h"
#include "tests/support/Timing.h"

namespace {

constexpr int kComNumber = 9;

class QuietTarget final : public CPortUpgradeTarget {
  public:
    void EnableBrowse(BOOL) override {}
    void EnableUpgrade(BOOL) override {}
    void SetUpgradeCaption(LPCSTR) override {}
    void SetProgress(int) override {}
    void ShowMessage(LPCSTR text) override { message = text; }
    void OnBlockAcknowledged(int, DWORD) override {
        progress.push_back(std::chrono::steady_clock::now());
    }

    std::string message;
    std::vector<std::chrono::steady_clock::time_point> progress;  // one per acknowledged block
};

// The final read of a run on a device that does not answer it: the port's total read time-out
// for its one-byte reads (Setup: 500 ms), which comes before the run's own 1,000 ms.
constexpr double kSilentFinalWaitS = 0.500;

double CpuSeconds() {
    return testsupport::ProcessCpuMs() / 1e3;
}

// Starts the device on a pty linked as COM<kComNumber>; returns its pid, or -1.
pid_t StartDevice(const std::string& devsim, const std::string& portsDir, unsigned paceBaud) {
    int out[2];
    if (pipe(out) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        const std::string com = "COM" + std::to_string(kComNumber);
        const std::string pace = std::to_string(paceBaud);
        if (paceBaud > 0)
            execl(devsim.c_str(), devsim.c_str(), "--quiet", "--link", com.c_str(), "--ports-dir",
                  portsDir.c_str(), "--pace", pace.c_str(), static_cast<char*>(nullptr));
        else
            execl(devsim.c_str(), devsim.c_str(), "--quiet", "--link", com.c_str(), "--ports-dir",
                  portsDir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // The device prints its pty path once the link is in place.
    char line[256] = {};
    std::size_t used = 0;
    while (used < sizeof line - 1) {
        const auto got = read(out[0], line + used, 1);
        if (got <= 0 || line[used] == '\n')
            break;
        ++used;
    }
    close(out[0]);
    if (used == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

bool RunOnce(const std::string& devsim, const std::string& portsDir, unsigned paceBaud) {
    const pid_t device = StartDevice(devsim, portsDir, paceBaud);
    if (device < 0) {
        std::fprintf(stderr, "cannot start %s\n", devsim.c_str());
        return false;
    }
    g_portNumber = kComNumber;
    g_baudRate = paceBaud > 0 ? static_cast<int>(paceBaud) : 115200;
    QuietTarget target;
    CUpgradeStop stop;
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const UINT result = RunUpgrade(target, stop);
    const double wall = testsupport::ElapsedMs(start) / 1e3;
    const double cpu = CpuSeconds() - cpuBefore;
    kill(device, SIGTERM);
    waitpid(device, nullptr, 0);

    const int blocks = static_cast<int>(IMAGE_BUFFER_SIZE / 1024);
    // 50 ms before every block; paced, each block frame (1,032 bytes) and its reply (8) on the
    // wire at 10 bits a byte, plus the opening exchanges (7 + 8 bytes each, and 14 + 8).
    double wire = 0;
    if (paceBaud > 0)
        wire = ((1032.0 + 8) * blocks + 2 * (7 + 8) + (14 + 8)) * 10 / paceBaud;
    const double floor = blocks * 0.050 + wire + kSilentFinalWaitS;
    std::printf(
        "%-16s result %u (%s)  wall %.3f s  floor %.3f s  over floor %+.2f%%  "
        "cpu %.3f s = %.2f%% of wall\n",
        paceBaud > 0 ? "paced 115200" : "unpaced", result, target.message.c_str(), wall, floor,
        100.0 * (wall - floor) / floor, cpu, 100.0 * cpu / wall);
    const auto& marks = target.progress;
    if (marks.size() >= 2) {
        auto seconds = [](auto from, auto to) {
            return std::chrono::duration<double>(to - from).count();
        };
        // Up to block 1's acknowledgement, less its wait and wire time: the opening exchanges.
        const double opening = seconds(start, marks.front()) - 0.050 - wire / blocks;
        const double perBlock =
            seconds(marks.front(), marks.back()) / static_cast<double>(marks.size() - 1);
        const double ending = seconds(marks.back(), start) + wall;
        std::printf(
            "%-16s opening (and block 1's exchange) %.1f ms; per block %.3f ms (%.3f ms over the "
            "50 ms wait%s); after the "
            "last block %.1f ms\n",
            "", opening * 1e3, perBlock * 1e3, perBlock * 1e3 - 50.0 - wire / blocks * 1e3,
            paceBaud > 0 ? " and the wire" : "", ending * 1e3);
    }
    std::fflush(stdout);
    return result == 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string devsim = argc > 1 ? argv[1] : QINTARA_DEVSIM_PATH;
    const testsupport::TempDir ports("qintara-bench");
    if (ports.Path().empty())
        return 1;
    const std::string portsDir = ports.Path();
    setenv("QINTARA_PORTS_DIR", portsDir.c_str(), 1);
    setenv("QINTARA_NO_SYSTEM_PORTS", "1", 1);
    for (std::size_t i = 0; i < IMAGE_BUFFER_SIZE; ++i)
        g_image[i] = static_cast<BYTE>(i * 131 + i / 1024);
    g_imageLength = IMAGE_BUFFER_SIZE;
    qplat::SetBeepPlayer([](DWORD, DWORD) { return true; });  // no sound device needed

    return RunOnce(devsim, portsDir, 0) && RunOnce(devsim, portsDir, 115200) ? 0 : 1;
}
