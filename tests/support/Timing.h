// Clocks for tests and benchmarks: wall time since a moment, the CPU time of the whole process
// and of the calling thread, and a wait on a condition with a generous deadline.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

using Clock = std::chrono::steady_clock;

// Milliseconds of wall time since `since`; NowMs is the steady clock itself, for differences.
double ElapsedMs(Clock::time_point since);
double NowMs();

// CPU time in milliseconds: of all the process's threads, and of the calling thread alone.
double ProcessCpuMs();
double ThreadCpuMs();

// Checks `condition` every couple of milliseconds until it holds (true) or `timeoutMs` has
// passed (false). Tests give it a bound far beyond what the condition should need.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

}  // namespace testsupport
