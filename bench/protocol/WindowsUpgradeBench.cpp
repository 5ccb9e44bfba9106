// The whole run on Windows: a 524,288-byte upgrade through a COM port to a simulated device that
// runs elsewhere (scripts/bench-windows starts it on the build machine's side of wine, on a pty
// mapped as the port), then what the 50 ms pause between blocks lasts with and without the fine
// timer a run asks for. Under wine the second part shows the mechanism, not Windows' timing:
// wine's waits are exact whatever the timer resolution.
//
//   bench_protocol_upgrade.exe COMn [PACE]    PACE: the rate the device paces its line at
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/protocol/WholeRun.h"
#include "platform/fine_timer.h"
#include "platform/windows.h"
#include "tests/support/Timing.h"

namespace {

// The mean and the longest of `count` Sleep(50) calls, in ms.
void TimePauses(const char* label, int count) {
    double total = 0;
    double longest = 0;
    for (int i = 0; i < count; ++i) {
        const auto start = testsupport::Clock::now();
        Sleep(50);
        const double ms = testsupport::ElapsedMs(start);
        total += ms;
        longest = ms > longest ? ms : longest;
    }
    std::printf(
        "%-16s Sleep(50) %d times: mean %.2f ms, longest %.2f ms; a 512-block run's "
        "pauses %.1f s\n",
        label, count, total / count, longest, total / count * 512 / 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strncmp(argv[1], "COM", 3) != 0 || std::atoi(argv[1] + 3) <= 0) {
        std::fprintf(stderr, "usage: %s COMn [PACE]\n", argc > 0 ? argv[0] : "bench");
        return 2;
    }
    const int com = std::atoi(argv[1] + 3);
    const unsigned pace = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0;
    const std::string label = pace > 0 ? "paced " + std::to_string(pace) : "unpaced";

    wholerun::FillImage();
    const bool success = wholerun::MeasureRun(label.c_str(), com, pace);

    if (pace == 0) {  // once is enough: the line plays no part in it
        TimePauses("system tick", 40);
        const qplat::FineTimerScope fine;
        TimePauses("1 ms timer", 40);
    }
    std::fflush(stdout);
    return success ? 0 : 1;
}
