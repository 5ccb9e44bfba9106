// Handles, events, waits, critical sections, time.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/kernel/KernelTestSupport.h"
#include "tests/support/HermeticEnvironment.h"
#include "tests/support/PlatformDifference.h"

using namespace kerneltest;
using std::chrono::steady_clock;

namespace {

// Exercises the Win32 calls for handles, events, waits, critical sections, tick counts and the
// last-error code, each test building its own objects. Work on other threads goes through
// StartThread, and JoinThread hands back what the lambda returned, so a worker reports its outcome
// as an exit code that the main thread checks. A wait of 0 ms is used as a poll of an object's
// state, and on an auto-reset event that poll also takes the signal. Waits of 30000 ms should
// succeed long before that; the bound just turns a hang into a failure.
TEST(Handles, CloseFailsOnHandlesThatNameNothing) {
    const HANDLE bad[] = {nullptr, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x12345))};
    for (HANDLE handle : bad) {
        // Cleared each time, so an error left by the previous call cannot pass for this one's.
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(handle)) << handle;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << handle;
    }
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(bad[1], 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // INVALID_HANDLE_VALUE is also the pseudo handle of the current process: closing it does
    // nothing and succeeds.
    STAND_IN_DIFFERS("INVALID_HANDLE_VALUE names nothing: closing it fails");
    EXPECT_TRUE(CloseHandle(INVALID_HANDLE_VALUE));
}

TEST(Events, ManualResetStaysSignalledAndReleasesAllWaiters) {
    Event event(true);
    constexpr int kWaiters = 4;
    std::vector<HANDLE> threads;
    for (int i = 0; i < kWaiters; ++i) {
        // WAIT_OBJECT_0 is 0, so adding 10 makes a satisfied wait end with 10, which an exit code
        // of plain 0 could not imitate.
        threads.push_back(StartThread([&] { return WaitForSingleObject(event, 30000) + 10; }));
    }
    // Some threads may not be waiting yet. That does no harm, as the event stays set and late
    // comers pass straight through.
    EXPECT_TRUE(SetEvent(event));
    for (HANDLE thread : threads) {
        EXPECT_EQ(JoinThread(thread), WAIT_OBJECT_0 + 10);
    }
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // The second poll shows that the first did not take the signal.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(Events, AutoResetReleasesOneWaiterPerSignal) {
    Event event(false);
    // Tells the main thread that a worker got through, so the checks need no sleep.
    Event done(false);
    std::atomic<int> released{0};
    std::vector<HANDLE> threads;
    for (int i = 0; i < 2; ++i) {
        threads.push_back(StartThread([&] {
            if (WaitForSingleObject(event, 30000) != WAIT_OBJECT_0) {
                return 1u;
            }
            // Counted before `done` is set, so the main thread sees the count once its wait
            // returns.
            ++released;
            SetEvent(done);
            return 0u;
        }));
    }
    SetEvent(event);
    ASSERT_EQ(WaitForSingleObject(done, 30000), WAIT_OBJECT_0);
    // The first release took the signal: the event is clear and exactly one thread ended.
    HANDLE both[] = {threads[0], threads[1]};
    // With FALSE the result is the index of the thread that ended, 0 or 1, so 1 - ended below is
    // the one that must still be blocked. The handle of an ended thread stays signalled, and
    // joining it later still works.
    const DWORD ended = WaitForMultipleObjects(2, both, FALSE, 30000);
    ASSERT_LT(ended, 2u);
    EXPECT_EQ(WaitForSingleObject(threads[1 - ended], 0), WAIT_TIMEOUT);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    // The second signal frees the remaining thread, and both can then be joined.
    SetEvent(event);
    for (HANDLE thread : threads) {
        EXPECT_EQ(JoinThread(thread), 0u);
    }
    EXPECT_EQ(released, 2);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

    // Created already set: the first poll takes that signal and the second finds nothing.
    Event initiallySet(false, true);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_TIMEOUT);
}

TEST(Waits, TimeOutsAreHonoured) {
    Event event;
    // The lower bound allows 5 percent for clock rounding, so 250 ms must last at least 237.5; the
    // upper one leaves two seconds for a busy machine.
    for (DWORD timeout : {0u, 100u, 250u}) {
        const auto start = steady_clock::now();
        EXPECT_EQ(WaitForSingleObject(event, timeout), WAIT_TIMEOUT);
        const double elapsed = ElapsedMs(start);
        EXPECT_GE(elapsed, timeout * 0.95) << timeout;
        EXPECT_LT(elapsed, timeout + 2000.0) << timeout;
    }
    // Naming one event twice is accepted when waiting for any of the list; waiting for all of such
    // a list is another matter, tested with the bad arguments.
    HANDLE two[] = {event, event};
    const auto start = steady_clock::now();
    EXPECT_EQ(WaitForMultipleObjects(2, two, FALSE, 100), WAIT_TIMEOUT);
    EXPECT_GE(ElapsedMs(start), 95.0);
    const auto sleepStart = steady_clock::now();
    Sleep(100);
    EXPECT_GE(ElapsedMs(sleepStart), 95.0);
    EXPECT_LT(ElapsedMs(sleepStart), 2100.0);
}

TEST(Waits, AnyReturnsTheFirstSignalledAndAllTakesAllOrNothing) {
    Event manual(true);
    Event autoA(false);
    Event autoB(false);
    // Position decides the result, so the manual event stands between the two auto-reset ones.
    HANDLE any[] = {autoA, manual, autoB};
    SetEvent(autoB);
    SetEvent(manual);
    // Both `manual` at 1 and `autoB` at 2 are set. The lower index wins and `autoB` keeps its
    // signal, which the next wait proves by returning 2.
    EXPECT_EQ(WaitForMultipleObjects(3, any, FALSE, 0), WAIT_OBJECT_0 + 1);
    ResetEvent(manual);
    EXPECT_EQ(WaitForMultipleObjects(3, any, FALSE, 0), WAIT_OBJECT_0 + 2);
    // That wait took the signal of `autoB`, and `manual` was reset, so nothing is left.
    EXPECT_EQ(WaitForMultipleObjects(3, any, FALSE, 0), WAIT_TIMEOUT);

    HANDLE all[] = {autoA, autoB};
    SetEvent(autoA);
    EXPECT_EQ(WaitForMultipleObjects(2, all, TRUE, 50), WAIT_TIMEOUT);
    // The partial signal was not taken.
    EXPECT_EQ(WaitForSingleObject(autoA, 0), WAIT_OBJECT_0);

    // Set again because the check just above took the signal.
    SetEvent(autoA);
    // Whether `autoB` is set before or during the wait makes no difference: the wait ends when
    // both are set and then takes both.
    HANDLE setter = StartThread([&] {
        SetEvent(autoB);
        return 0u;
    });
    EXPECT_EQ(WaitForMultipleObjects(2, all, TRUE, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoA, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(autoB, 0), WAIT_TIMEOUT);
    JoinThread(setter);
}

TEST(Waits, BadArgumentsFail) {
    Event event;
    HANDLE duplicate[] = {event, event};
    // A count of 0 is refused even though the array itself is good.
    EXPECT_EQ(WaitForMultipleObjects(0, duplicate, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // One handle over the limit, all of them valid, so the count is the only thing to refuse.
    std::vector<HANDLE> tooMany(MAXIMUM_WAIT_OBJECTS + 1, event.handle);
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(tooMany.size()), tooMany.data(), FALSE, 0),
              WAIT_FAILED);
    // A good handle in front does not save the list: one bad entry fails the whole wait.
    HANDLE withBad[] = {event, nullptr};
    EXPECT_EQ(WaitForMultipleObjects(2, withBad, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Waiting for all of a list that names one object twice.
    WINE_DEVIATION("a wait for all with one handle twice is not refused: it times out");
    EXPECT_EQ(WaitForMultipleObjects(2, duplicate, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Waits, NamedEventsAreShared) {
    // Names are the session's: one of this process's own, beside other runs of the tests.
    const std::string name =
        "qintara.test.named." + std::to_string(std::hash<std::string>{}(testenv::Current().home));
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Asks for auto-reset, but the name exists already, so the call opens the existing event and
    // ignores the flags. The caller gets a different handle to the same object, and just the last
    // error tells the two outcomes apart, so it is read at once.
    HANDLE second = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_NE(first, second);
    SetEvent(second);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);  // keeps the first flags: manual
    CloseHandle(first);
    CloseHandle(second);
    // With both handles closed the old event is gone. The same name now makes a new one, unset,
    // although the old one was still signalled.
    HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
    CloseHandle(fresh);
}

// Waiting costs no CPU time: a few waits of 300 ms, of every kind, on threads side by side.
TEST(Waits, NoCpuIsBurntWhileWaiting) {
    Event never;
    Event go;
    // Taken before any thread starts, so the cost of starting and joining them counts too.
    const double cpuBefore = ProcessCpuMs();
    const auto start = steady_clock::now();
    std::vector<HANDLE> threads;
    threads.push_back(StartThread([&] { return WaitForSingleObject(never, 300); }));
    // Neither event is ever set, so this wait for all runs its full time.
    threads.push_back(StartThread([&] {
        HANDLE handles[] = {never, go};
        return WaitForMultipleObjects(2, handles, TRUE, 300);
    }));
    threads.push_back(StartThread(
        [&] { return MsgWaitForMultipleObjects(1, &never.handle, FALSE, 300, QS_ALLINPUT); }));
    // Sleep has no result of its own; returning WAIT_TIMEOUT lets one check serve every thread.
    threads.push_back(StartThread([&] {
        Sleep(300);
        return WAIT_TIMEOUT;
    }));
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    // Entered before the last thread starts, so that thread blocks until the main thread's own 300
    // ms wait is over.
    EnterCriticalSection(&section);
    threads.push_back(StartThread([&] {
        EnterCriticalSection(&section);
        LeaveCriticalSection(&section);
        return WAIT_TIMEOUT;
    }));
    EXPECT_EQ(WaitForSingleObject(never, 300), WAIT_TIMEOUT);
    LeaveCriticalSection(&section);
    for (HANDLE thread : threads) {
        EXPECT_EQ(JoinThread(thread), WAIT_TIMEOUT);
    }
    // Deleted after the joins, when no thread can still be inside it or waiting for it.
    DeleteCriticalSection(&section);
    const double cpu = ProcessCpuMs() - cpuBefore;
    EXPECT_GE(ElapsedMs(start), 295.0);
    // One waiter spinning for 300 ms would use about ten times this by itself. The six are five
    // started threads and the main one.
    EXPECT_LT(cpu, 30.0) << "CPU ms spent while six threads waited 300 ms";
}

TEST(CriticalSections, ReentrantForTheOwnerExclusiveForOthers) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    // Trying succeeds for the owner and counts as an entry, so after the next line the section is
    // held three times.
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    EnterCriticalSection(&section);

    Event entered;
    std::atomic<bool> inside{false};
    HANDLE other = StartThread([&] {
        // Trying must fail while the main thread holds the section; getting in here ends the
        // thread with 1.
        if (TryEnterCriticalSection(&section)) {
            return 1u;
        }
        EnterCriticalSection(&section);
        inside = true;
        SetEvent(entered);
        LeaveCriticalSection(&section);
        return 0u;
    });
    // Two of three entries are given back, which leaves one.
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    // Still held once: the other thread cannot get in.
    EXPECT_EQ(WaitForSingleObject(entered, 100), WAIT_TIMEOUT);
    EXPECT_FALSE(inside);
    // The third leave frees the section and lets the blocked thread in.
    LeaveCriticalSection(&section);
    EXPECT_EQ(WaitForSingleObject(entered, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(JoinThread(other), 0u);
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
}

TEST(CriticalSections, SerialiseManyThreads) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    long counter = 0;  // plain on purpose: the section must make it safe
    std::vector<HANDLE> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(StartThread([&] {
            // Without exclusion two threads could read the same value and one increment would be
            // lost, leaving the total under 4 * 2000 = 8000.
            for (int i = 0; i < 2000; ++i) {
                EnterCriticalSection(&section);
                ++counter;
                LeaveCriticalSection(&section);
            }
            return 0u;
        }));
    }
    for (HANDLE thread : threads) {
        // Joined before `counter` is read and before the section is deleted.
        JoinThread(thread);
    }
    EXPECT_EQ(counter, 8000);
    DeleteCriticalSection(&section);
}

TEST(Time, TickCountIsMonotonicMilliseconds) {
    DWORD previous = GetTickCount();
    const auto start = steady_clock::now();
    const DWORD first = previous;
    for (int i = 0; i < 20; ++i) {
        Sleep(5);
        const DWORD now = GetTickCount();
        // Distances from the first tick are compared, not the ticks, because the 32-bit count
        // wraps: from 0xFFFFFFFE to 3 is 5 in unsigned arithmetic, though 3 is the smaller number.
        EXPECT_LE(static_cast<DWORD>(previous - first), static_cast<DWORD>(now - first));
        previous = now;
    }
    const double elapsed = ElapsedMs(start);
    const double ticks = static_cast<DWORD>(previous - first);
    // Twenty sleeps of 5 ms make at least 100 ms, less a small allowance for the tick's
    // coarseness.
    EXPECT_GE(ticks, 95.0);
    EXPECT_NEAR(ticks, elapsed, 20.0);
}

TEST(LastError, IsPerThread) {
    SetLastError(1234);
    HANDLE thread = StartThread([] {
        // Read before anything is set, so a new thread must start with 0 and not with its
        // creator's 1234.
        const DWORD initial = GetLastError();
        SetLastError(42);
        return initial;
    });
    EXPECT_EQ(JoinThread(thread), ERROR_SUCCESS);
    // The thread's 42 must not show here, and the join in between must leave the code alone.
    EXPECT_EQ(GetLastError(), 1234u);
}

}  // namespace
