// TerminateThread: a terminated thread never runs the program's code again.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "platform/kernel_object.h"
#include "platform/message_pump.h"
#include "tests/kernel/KernelTestSupport.h"

using namespace kerneltest;

namespace {

// Memory the target writes to; freed by the test right after a successful termination, so that
// AddressSanitizer reports any later touch.
struct Shared {
    long counter = 0;
};

// Gives a frozen thread every chance to (wrongly) run on: waits out a short window on an event
// that nobody sets.
void ObservationWindow() {
    Event never;
    WaitForSingleObject(never, 100);
}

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
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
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
    EXPECT_TRUE(TerminateThread(thread, 1));
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 66u);
    CloseHandle(thread);
}

// Every kind of blocking platform call is a place where a terminated thread freezes at once.
TEST(TerminateThread, EveryBlockingCallIsAParkingPlace) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);  // held by this thread throughout
    Event never;
    Handler handler;
    HWND mainWindow = MakeWindow(&handler);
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
        {"SendMessageA", [&] { SendMessageA(mainWindow, WM_USER, 0, 0); }},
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
    // The frozen threads hold nothing: the section is still this thread's alone, and nothing of
    // theirs is left in this thread's queue.
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    HANDLE other =
        StartThread([&] { return static_cast<unsigned>(TryEnterCriticalSection(&section)); });
    EXPECT_EQ(JoinThread(other), static_cast<unsigned>(TRUE));  // and the thread did not leave it
    EXPECT_FALSE(TryEnterCriticalSection(&section));  // held by the ended thread, as on Windows
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(mainWindow);
}

TEST(TerminateThread, RunningThreadIsParkedAtItsNextPlatformCall) {
    static std::atomic<long> progress{0};
    progress = 0;
    auto* shared = new Shared;
    Event running;
    HANDLE thread = StartThread([shared, &running] {
        SetEvent(running);
        for (;;) {
            ++shared->counter;
            ++progress;
            qplat::ThreadCheckpoint();
        }
        return 0u;
    });
    ASSERT_EQ(WaitForSingleObject(running, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(TerminateThread(thread, 4));
    delete shared;
    const long stopped = progress;
    ObservationWindow();
    EXPECT_EQ(progress, stopped);
    EXPECT_EQ(JoinThread(thread), 4u);
}

TEST(TerminateThread, ThreadThatNeverReachesAPlatformCallIsNotTerminated) {
    std::atomic<bool> spin{true};
    Event running;
    HANDLE thread = StartThread([&] {
        SetEvent(running);
        while (spin.load()) {
        }
        Sleep(1);  // a platform call after the failed termination: the thread goes on
        return 9u;
    });
    ASSERT_EQ(WaitForSingleObject(running, 30000), WAIT_OBJECT_0);
    SetLastError(0);
    EXPECT_FALSE(TerminateThread(thread, 4));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, STILL_ACTIVE);
    spin = false;
    EXPECT_EQ(JoinThread(thread), 9u);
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

// The Stop case: a worker blocked in SendMessageA to the UI thread is terminated by the UI thread;
// its message is never handled.
TEST(TerminateThread, TerminatedSenderMessageIsNeverHandled) {
    std::atomic<int> handled{0};
    Handler handler{[&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (message == WM_USER) {
            ++handled;
            return 1;
        }
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }};
    HWND hwnd = MakeWindow(&handler);
    Event queued;
    qplat::SetQueueWakeHook([&] { SetEvent(queued); });
    static std::atomic<bool> after{false};
    after = false;
    HANDLE worker = StartThread([&] {
        SendMessageA(hwnd, WM_USER, 0, 0);
        after = true;
        return 0u;
    });
    ASSERT_EQ(WaitForSingleObject(queued, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(TerminateThread(worker, 0));
    qplat::SetQueueWakeHook(nullptr);
    qplat::DispatchPendingMessages();
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageA(&msg);
    }
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(JoinThread(worker), 0u);
    ObservationWindow();
    EXPECT_FALSE(after);
    DestroyWindow(hwnd);
}

TEST(TerminateThread, TerminatedOwnerReleasesSendersAndLosesItsWindows) {
    Handler handler;
    HWND hwnd = nullptr;
    Event created;
    Event queued;
    HANDLE owner = StartThread([&] {
        hwnd = MakeWindow(&handler);
        qplat::SetQueueWakeHook([&] { SetEvent(queued); });
        SetEvent(created);
        Event never;
        WaitForSingleObject(never, INFINITE);
        return 0u;
    });
    ASSERT_EQ(WaitForSingleObject(created, 30000), WAIT_OBJECT_0);
    HANDLE sender =
        StartThread([&] { return static_cast<unsigned>(SendMessageA(hwnd, WM_USER, 0, 0) + 100); });
    ASSERT_EQ(WaitForSingleObject(queued, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(TerminateThread(owner, 2));
    EXPECT_EQ(JoinThread(sender), 100u);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(JoinThread(owner), 2u);
}

TEST(TerminateThread, BadHandleFails) {
    Event event;
    EXPECT_FALSE(TerminateThread(event, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(TerminateThread(nullptr, 0));
}

}  // namespace
