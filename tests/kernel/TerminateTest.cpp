// TerminateThread: a terminated thread never runs the program's code again.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "tests/kernel/KernelTestSupport.h"
#include "tests/support/PlatformDifference.h"

using namespace kerneltest;

namespace {

TEST(TerminateThread, ThreadBlockedInAWaitIsParkedAtOnce) {
    static std::atomic<bool> after{false};
    after = false;
    Event release;
    Event waiting;
    auto* shared = new Shared;
    HANDLE thread = StartThread([&release, &waiting, shared] {
        SetEvent(waiting);
        WaitForSingleObject(release, INFINITE);
        shared->counter = 1;
        after = true;
        return 0u;
    });
    ASSERT_EQ(WaitForSingleObject(waiting, 30000), WAIT_OBJECT_0);
    // It may not have blocked yet; either way it must not get past the wait.
    ASSERT_TRUE(TerminateThread(thread, 66));
    delete shared;
    // Termination may complete after the call has returned (it does on Windows).
    EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 66u);
    SetEvent(release);
    // The event works: another waiter gets through it.
    HANDLE checker = StartThread([&release] { return WaitForSingleObject(release, 30000); });
    EXPECT_EQ(JoinThread(checker), WAIT_OBJECT_0);
    ObservationWindow();
    EXPECT_FALSE(after);
    // Terminating again, or a thread that has ended, keeps the first code.
    const BOOL again = TerminateThread(thread, 1);
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    WINE_DEVIATION("terminating an ended thread again gives it the new exit code");
    EXPECT_TRUE(again);
    EXPECT_EQ(code, 66u);
}

// Every kind of blocking platform call is a place where a terminated thread freezes at once.
TEST(TerminateThread, EveryBlockingCallIsAParkingPlace) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);  // held by this thread throughout
    Event never;
    struct Case {
        const char* name;
        std::function<void()> block;
    };
    const Case cases[] = {
        {"WaitForSingleObject", [&] { WaitForSingleObject(never, INFINITE); }},
        {"WaitForMultipleObjects",
         [&] {
             HANDLE handles[] = {never, never};
             WaitForMultipleObjects(2, handles, FALSE, INFINITE);
         }},
        {"Sleep", [] { Sleep(INFINITE); }},
        {"EnterCriticalSection", [&] { EnterCriticalSection(&section); }},
        {"GetMessageA",
         [] {
             MSG msg;
             GetMessageA(&msg, nullptr, 0, 0);
         }},
        {"MsgWaitForMultipleObjects",
         [&] { MsgWaitForMultipleObjects(1, &never.handle, FALSE, INFINITE, QS_ALLINPUT); }},
    };
    for (const Case& c : cases) {
        static std::atomic<bool> after{false};
        after = false;
        Event aboutToBlock;
        HANDLE thread = StartThread([&] {
            SetEvent(aboutToBlock);
            c.block();
            after = true;
            return 0u;
        });
        ASSERT_EQ(WaitForSingleObject(aboutToBlock, 30000), WAIT_OBJECT_0) << c.name;
        EXPECT_TRUE(TerminateThread(thread, 55)) << c.name;
        EXPECT_EQ(JoinThread(thread), 55u) << c.name;
        ObservationWindow();
        EXPECT_FALSE(after) << c.name;
    }
    // Nothing of the frozen threads is left in this thread's queue, and the section is still
    // this thread's.
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
#ifndef _WIN32
    // The stand-in's own promise: a frozen waiter holds nothing, so the section is free once
    // left. Windows leaves a section that a thread was terminated waiting for in no defined
    // state (its count of waiters keeps the dead one), so nothing is said of it there.
    HANDLE other =
        StartThread([&] { return static_cast<unsigned>(TryEnterCriticalSection(&section)); });
    EXPECT_EQ(JoinThread(other), static_cast<unsigned>(TRUE));  // and the thread did not leave it
    EXPECT_FALSE(TryEnterCriticalSection(&section));  // held by the ended thread, as on Windows
#endif
}

// Apart from the other blocking calls: wine runs the window manager inside the process, and a
// thread terminated on its way into SendMessageA can leave it locked, so that the next window
// call of the process hangs (seen in about one run in a hundred under load).
TEST(TerminateThread, ASenderWaitingForItsReplyIsParked) {
    WINE_DEVIATION(
        "a thread terminated inside SendMessageA can leave wine's in-process window lock held: "
        "the process's next window call hangs");
    Handler handler;
    HWND mainWindow = MakeWindow(&handler);
    static std::atomic<bool> after{false};
    after = false;
    Event aboutToBlock;
    HANDLE thread = StartThread([&] {
        SetEvent(aboutToBlock);
        SendMessageA(mainWindow, WM_USER, 0, 0);
        after = true;
        return 0u;
    });
    ASSERT_EQ(WaitForSingleObject(aboutToBlock, 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(TerminateThread(thread, 55));
    EXPECT_EQ(JoinThread(thread), 55u);
    ObservationWindow();
    EXPECT_FALSE(after);
    // Nothing of the frozen sender is left in this thread's queue, and its windows still work.
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_TRUE(DestroyWindow(mainWindow));
}

// A running thread, with and without platform calls on its way. Windows stops either at once.
// The stand-in cannot kill a POSIX thread: it freezes one at its next platform call, and one that
// makes none is not terminated (the call fails with ERROR_BUSY after 1 s; the thread goes on).
TEST(TerminateThread, ARunningThreadRunsNoFurther) {
    struct Case {
        const char* name;
        bool callsThePlatform;
    };
    const Case cases[] = {
        {"a thread that calls the platform as it runs", true},
        {"a thread that makes no platform call", false},
    };
    for (const Case& c : cases) {
        static std::atomic<bool> spin{true};
        static std::atomic<long> progress{0};
        spin = true;
        progress = 0;
        // Freed right after a successful termination, so that AddressSanitizer reports a touch.
        auto* shared = new Shared;
        Event running;
        HANDLE thread = StartThread([&running, shared, calls = c.callsThePlatform] {
            SetEvent(running);
            while (spin.load()) {
                ++progress;
                if (calls) {
                    ++shared->counter;
                    Sleep(0);
                }
            }
            return 9u;
        });
        ASSERT_EQ(WaitForSingleObject(running, 30000), WAIT_OBJECT_0) << c.name;
        SetLastError(0);
        const BOOL terminated = TerminateThread(thread, 4);
#ifndef _WIN32
        if (!c.callsThePlatform) {
            // The stand-in differs here, by design: the thread is not terminated.
            EXPECT_FALSE(terminated) << c.name;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY)) << c.name;
            DWORD code = 0;
            GetExitCodeThread(thread, &code);
            EXPECT_EQ(code, STILL_ACTIVE) << c.name;
            spin = false;
            EXPECT_EQ(JoinThread(thread), 9u) << c.name;
            delete shared;
            continue;
        }
#endif
        ASSERT_TRUE(terminated) << c.name;
        delete shared;
        EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0) << c.name;
        const long stopped = progress;
        ObservationWindow();
        EXPECT_EQ(progress, stopped) << c.name;
        EXPECT_EQ(JoinThread(thread), 4u) << c.name;
        spin = false;
    }
}

TEST(TerminateThread, SuspendedThreadNeverRuns) {
    std::atomic<bool> ran{false};
    // A plain start routine: the argument stays the caller's, since the thread never runs.
    auto start = [](void* flag) -> unsigned {
        static_cast<std::atomic<bool>*>(flag)->store(true);
        return 1;
    };
    HANDLE thread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, start, &ran, CREATE_SUSPENDED, nullptr));
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(TerminateThread(thread, 12));
    EXPECT_EQ(ResumeThread(thread), 1u);  // the count is kept; resuming runs nothing
    ObservationWindow();
    EXPECT_FALSE(ran);
    EXPECT_EQ(JoinThread(thread), 12u);
}

TEST(TerminateThread, ThreadMayTerminateItself) {
    static std::atomic<bool> after{false};
    after = false;
    Event handleReady;
    HANDLE self = nullptr;
    HANDLE thread = StartThread([&] {
        WaitForSingleObject(handleReady, 30000);
        TerminateThread(self, 21);
        after = true;
        return 0u;
    });
    self = thread;
    SetEvent(handleReady);
    EXPECT_EQ(JoinThread(thread), 21u);
    ObservationWindow();
    EXPECT_FALSE(after);
}

TEST(TerminateThread, BadHandleFails) {
    Event event;
    EXPECT_FALSE(TerminateThread(event, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(TerminateThread(nullptr, 0));
}

}  // namespace
