// Threads: start, suspension, exit codes, _endthreadex, ids and priorities.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/kernel/KernelTestSupport.h"
#include "tests/support/PlatformDifference.h"

using namespace kerneltest;

namespace {

TEST(Threads, ExitCodeComesThroughWaitAndGetExitCodeThread) {
    Event go;
    unsigned id = 0;
    HANDLE thread = StartThread(
        [&] {
            WaitForSingleObject(go, 30000);
            return 77u;
        },
        0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(GetThreadId(thread), id);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    // The handle stays usable after the thread has ended, until it is closed.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 77u);
    EXPECT_EQ(GetThreadId(thread), id);
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_FALSE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Threads, ClosingTheHandleDoesNotStopTheThread) {
    Event go;
    Event done;
    HANDLE thread = StartThread([&] {
        WaitForSingleObject(go, 30000);
        SetEvent(done);
        return 0u;
    });
    CloseHandle(thread);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(done, 30000), WAIT_OBJECT_0);
}

TEST(Threads, CreateSuspendedRunsOnlyAfterResume) {
    std::atomic<bool> ran{false};
    Event running;
    HANDLE thread = StartThread(
        [&] {
            ran = true;
            SetEvent(running);
            return 5u;
        },
        CREATE_SUSPENDED);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(SuspendThread(thread), 1u);  // not started yet: the count goes up
    EXPECT_EQ(ResumeThread(thread), 2u);
    EXPECT_EQ(WaitForSingleObject(running, 100), WAIT_TIMEOUT);
    EXPECT_FALSE(ran);
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(WaitForSingleObject(running, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(ResumeThread(thread), 0u);  // running: nothing to resume
    EXPECT_EQ(JoinThread(thread), 5u);
}

// A running thread is held where it is until resumed, then goes on.
TEST(Threads, SuspendingARunningThreadHoldsItUntilResumed) {
    STAND_IN_DIFFERS(
        "a running POSIX thread cannot be suspended: SuspendThread fails with "
        "ERROR_NOT_SUPPORTED");
    std::atomic<bool> spin{true};
    std::atomic<long> progress{0};
    Event running;
    HANDLE thread = StartThread([&] {
        SetEvent(running);
        while (spin.load()) {
            ++progress;
        }
        return 6u;
    });
    ASSERT_EQ(WaitForSingleObject(running, 30000), WAIT_OBJECT_0);
    ASSERT_EQ(SuspendThread(thread), 0u);
    // The suspension may take effect a little after the call: the count is read after a while.
    Event never;
    EXPECT_EQ(WaitForSingleObject(never, 100), WAIT_TIMEOUT);
    const long held = progress;
    EXPECT_EQ(WaitForSingleObject(never, 100), WAIT_TIMEOUT);
    EXPECT_EQ(progress, held);
    EXPECT_EQ(ResumeThread(thread), 1u);
    spin = false;
    EXPECT_EQ(JoinThread(thread), 6u);
}

// _endthreadex ends the thread with its code; nothing after it runs, and nothing is unwound.
TEST(Threads, EndThreadExEndsTheThreadWithItsCode) {
    std::atomic<int> destroyed{0};
    std::atomic<bool> after{false};
    HANDLE thread = StartThread([&] {
        Marker outer{&destroyed};
        EndDeepInside(&destroyed);
        after = true;
        return 1u;
    });
    EXPECT_EQ(JoinThread(thread), 31u);
    EXPECT_FALSE(after);
    STAND_IN_DIFFERS("_endthreadex ends a POSIX thread by unwinding its stack: destructors run");
    EXPECT_EQ(destroyed, 0) << "the thread's end runs no destructors";
}

TEST(Threads, IdsAreSmallUniqueAndNonZero) {
    const DWORD mainId = GetCurrentThreadId();
    EXPECT_NE(mainId, 0u);
    EXPECT_EQ(GetCurrentThreadId(), mainId);
    std::set<DWORD> ids{mainId};
    std::vector<std::pair<HANDLE, unsigned>> threads;
    for (int i = 0; i < 8; ++i) {
        unsigned id = 0;
        HANDLE thread =
            StartThread([] { return static_cast<unsigned>(GetCurrentThreadId()); }, 0, &id);
        threads.emplace_back(thread, id);
    }
    // The handles are kept open meanwhile: an id may be given again once no handle names its
    // thread.
    for (auto [thread, id] : threads) {
        DWORD code = 0;
        EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, id);
        EXPECT_TRUE(ids.insert(id).second);
    }
    // A thread not started by the platform gets an id of its own too.
    DWORD foreign = 0;
    std::thread other([&] { foreign = GetCurrentThreadId(); });
    other.join();
    EXPECT_NE(foreign, 0u);
    EXPECT_TRUE(ids.insert(foreign).second);
    for (auto [thread, id] : threads) {
        CloseHandle(thread);
    }
}

TEST(Threads, PriorityIsRecordedWithoutFailingOnPermissions) {
    Event go;
    HANDLE thread = StartThread([&] {
        WaitForSingleObject(go, 30000);
        return 0u;
    });
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
    for (int priority : {THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_TIME_CRITICAL,
                         THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL}) {
        EXPECT_TRUE(SetThreadPriority(thread, priority)) << priority;
        EXPECT_EQ(GetThreadPriority(thread), priority);
    }
    EXPECT_FALSE(SetThreadPriority(thread, 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
    SetEvent(go);
    JoinThread(thread);

    // Set before the start, applied when it runs.
    HANDLE suspended = StartThread([] { return 3u; }, CREATE_SUSPENDED);
    EXPECT_TRUE(SetThreadPriority(suspended, THREAD_PRIORITY_ABOVE_NORMAL));
    ResumeThread(suspended);
    EXPECT_EQ(JoinThread(suspended), 3u);
}

TEST(Threads, BadStartIsRefused) {
    unsigned id = 99;
    EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, &id), 0u);
    EXPECT_EQ(id, 99u);
    // A small requested stack is raised to what the system needs.
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 1, [](void*) -> unsigned { return 8; }, nullptr, 0, nullptr));
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(JoinThread(thread), 8u);
}

}  // namespace

// Present in the leak-checking builds only. The child below ends on purpose while its threads
// still hold what they were started with; that is not a leak of the code under test.
#ifdef _WIN32
constexpr void (*__lsan_disable)() = nullptr;
constexpr void (*__lsan_enable)() = nullptr;
#else
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));
#endif

namespace {

// The process ends while threads of the platform still wait, run or are frozen.
TEST(ThreadsDeathTest, ProcessExitDoesNotWaitForThreads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (__lsan_disable != nullptr) {
                __lsan_disable();
            }
            HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            StartThread([never] { return WaitForSingleObject(never, INFINITE); });
            HANDLE frozen = StartThread([never] { return WaitForSingleObject(never, INFINITE); });
            StartThread([started] {
                SetEvent(started);
                for (;;) {
                    Sleep(1);
                }
                return 0u;
            });
            if (__lsan_enable != nullptr) {
                __lsan_enable();
            }
            WaitForSingleObject(started, 30000);
            TerminateThread(frozen, 0);
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
}

}  // namespace
