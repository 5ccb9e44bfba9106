// The clocks tests read, on each platform's own calls: they advance with work, in milliseconds,
// and a condition wait returns as soon as its condition holds and gives up at its deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/Timing.h"

namespace {

using testsupport::Clock;

// Work the optimiser cannot drop.
void Spin() {
    static volatile unsigned sink = 0;
    for (int i = 0; i < 100000; ++i) {
        sink = sink + static_cast<unsigned>(i);
    }
}

TEST(Timing, CpuClocksAdvanceWithWorkAndCountMilliseconds) {
    const double processBefore = testsupport::ProcessCpuMs();
    const double threadBefore = testsupport::ThreadCpuMs();
    const auto wallStart = Clock::now();
    // Clocks that tick coarsely still move past 30 ms of spinning; the deadline only guards a
    // clock that never moves.
    const bool advanced = testsupport::WaitUntil(
        [&] {
            Spin();
            return testsupport::ThreadCpuMs() - threadBefore >= 30 &&
                   testsupport::ProcessCpuMs() - processBefore >= 30;
        },
        20000);
    const double wall = testsupport::ElapsedMs(wallStart);
    ASSERT_TRUE(advanced) << "thread " << testsupport::ThreadCpuMs() - threadBefore
                          << " ms, process " << testsupport::ProcessCpuMs() - processBefore
                          << " ms of CPU after " << wall << " ms";
    // One thread cannot spend more CPU than the wall time it had: a unit wrong by a factor
    // (ticks, microseconds) shows here. The slack is for a clock's coarse ticks.
    EXPECT_LE(testsupport::ThreadCpuMs() - threadBefore, testsupport::ElapsedMs(wallStart) + 100);
}

TEST(Timing, WallClocksAgree) {
    const double before = testsupport::NowMs();
    const auto start = Clock::now();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::ElapsedMs(start) >= 5; }));
    EXPECT_GE(testsupport::NowMs() - before, 5.0);
}

TEST(Timing, WaitUntilReturnsWhenTheConditionHoldsAndGivesUpAtItsDeadline) {
    int calls = 0;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ++calls > 0; }));
    EXPECT_EQ(calls, 1);

    std::atomic<bool> set{false};
    std::thread setter([&] { set = true; });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return set.load(); }));
    setter.join();

    const auto start = Clock::now();
    EXPECT_FALSE(testsupport::WaitUntil([] { return false; }, 20));
    EXPECT_GE(testsupport::ElapsedMs(start), 20.0);
}

}  // namespace
