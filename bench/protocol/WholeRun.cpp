#include "bench/protocol/WholeRun.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/PortTarget.h"
#include "protocol/UpgradeGlobals.h"
#include "protocol/UpgradeRun.h"
#include "protocol/UpgradeStop.h"
#include "tests/support/Timing.h"

namespace wholerun {

namespace {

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

}  // namespace

void FillImage() {
    for (std::size_t i = 0; i < IMAGE_BUFFER_SIZE; ++i) {
        g_image[i] = static_cast<BYTE>(i * 131 + i / 1024);
    }
    g_imageLength = IMAGE_BUFFER_SIZE;
}

bool MeasureRun(const char* label, int comNumber, unsigned paceBaud) {
    g_portNumber = comNumber;
    g_baudRate = paceBaud > 0 ? static_cast<int>(paceBaud) : 115200;
    QuietTarget target;
    CUpgradeStop stop;
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const UINT result = RunUpgrade(target, stop);
    const double wall = testsupport::ElapsedMs(start) / 1e3;
    const double cpu = CpuSeconds() - cpuBefore;

    const int blocks = static_cast<int>(IMAGE_BUFFER_SIZE / 1024);
    // 50 ms before every block; paced, each block frame (1,032 bytes) and its reply (8) on the
    // wire at 10 bits a byte, plus the opening exchanges (7 + 8 bytes each, and 14 + 8).
    double wire = 0;
    if (paceBaud > 0) {
        wire = ((1032.0 + 8) * blocks + 2 * (7 + 8) + (14 + 8)) * 10 / paceBaud;
    }
    const double floor = blocks * 0.050 + wire + kSilentFinalWaitS;
    std::printf(
        "%-16s result %u (%s)  wall %.3f s  floor %.3f s  over floor %+.2f%%  "
        "cpu %.3f s = %.2f%% of wall\n",
        label, result, target.message.c_str(), wall, floor, 100.0 * (wall - floor) / floor, cpu,
        100.0 * cpu / wall);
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
            "50 ms wait%s); after the last block %.1f ms\n",
            "", opening * 1e3, perBlock * 1e3, perBlock * 1e3 - 50.0 - wire / blocks * 1e3,
            paceBaud > 0 ? " and the wire" : "", ending * 1e3);
    }
    std::fflush(stdout);
    return result == 1;
}

}  // namespace wholerun
