/*
 * Reads wall and CPU clocks as milliseconds in a double, through the Windows process and thread
 * times or the POSIX clocks, and polls a condition against a steady deadline. The CPU readings are
 * running totals, so callers subtract two of them.
 */
#include "tests/support/Timing.h"

#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace testsupport {

namespace {

#ifdef _WIN32
double FileTimesMs(const FILETIME& kernel, const FILETIME& user) {
    // A FILETIME is two 32-bit halves, joined here before adding. Kernel 20,000 and user 30,000
    // ticks make 50,000 / 1e4 = 5 ms.
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e4;  // 100 ns ticks
}
#else
double ClockMs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}
#endif

}  // namespace

double ElapsedMs(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double NowMs() {
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

double ProcessCpuMs() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    return FileTimesMs(kernel, user);
#else
    return ClockMs(CLOCK_PROCESS_CPUTIME_ID);
#endif
}

double ThreadCpuMs() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    return FileTimesMs(kernel, user);
#else
    return ClockMs(CLOCK_THREAD_CPUTIME_ID);
#endif
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the clock, so it runs at least once even with a zero timeout,
    // and success during the last sleep still counts.
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace testsupport
