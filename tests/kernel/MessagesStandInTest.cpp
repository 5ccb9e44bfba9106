// Sent and posted messages watched through the stand-in's queue wake hook, and its pump for a
// foreign loop.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/message_pump.h"
#include "tests/kernel/KernelTestSupport.h"

using namespace kerneltest;

namespace {

// A thread that owns a window, sets a wake hook, and waits without serving its queue until told.
struct Owner {
    HWND hwnd = nullptr;
    // Atomic because the owner's thread counts in its window procedure while the test's thread
    // reads the total.
    std::atomic<int> handledUser{0};
    // The events order the two threads: created tells the test that hwnd is filled in, queued is
    // set by the wake hook when a message arrives, and proceed holds the owner back once it has
    // destroyed its window.
    Event created;
    Event queued;
    Event proceed;
    // The lambda captures this, so an Owner must stay at one address until its thread has been
    // joined.
    Handler handler{[this](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (message == WM_USER) {
            ++handledUser;
            return 5;
        }
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }};
};

TEST(Messages, OrderIsFifoAndSentComesBeforePosted) {
    std::vector<std::pair<UINT, WPARAM>> order;
    Handler handler{[&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (message >= WM_USER) {
            order.emplace_back(message, wParam);
            return 0;
        }
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }};
    HWND hwnd = MakeWindow(&handler);
    Event sentQueued;
    for (WPARAM i = 0; i < 3; ++i) {
        PostMessageA(hwnd, WM_USER, i, 0);
    }
    qplat::SetQueueWakeHook([&] { SetEvent(sentQueued); });
    // Left set, the event would let the wait below pass before the worker had sent anything.
    ResetEvent(sentQueued);  // installing found messages waiting and woke at once
    HANDLE worker = StartThread([&] {
        // Blocks the worker until this thread serves the send, so posts 3 to 199 are queued only
        // after it has been handled.
        SendMessageA(hwnd, WM_USER + 1, 100, 0);
        for (WPARAM i = 3; i < 200; ++i) {
            PostMessageA(hwnd, WM_USER, i, 0);
        }
        return 0u;
    });
    // Now the three posts and the later send are all waiting, so the loop below shows which kind
    // is taken first.
    ASSERT_EQ(WaitForSingleObject(sentQueued, 30000), WAIT_OBJECT_0);  // does not serve it
    MSG msg;
    // Counts handled messages, not returned ones: GetMessageA runs the procedure for the sent
    // message itself and returns only posted ones. One send and 200 posts make 201.
    while (order.size() < 201) {
        ASSERT_GT(GetMessageA(&msg, nullptr, 0, 0), 0);
        DispatchMessageA(&msg);
    }
    qplat::SetQueueWakeHook(nullptr);
    JoinThread(worker);
    ASSERT_EQ(order.size(), 201u);
    EXPECT_EQ(order[0], std::make_pair(WM_USER + 1, WPARAM{100}));
    // The send holds order[0], so the post with wParam i stands at i + 1.
    for (WPARAM i = 0; i < 200; ++i) {
        EXPECT_EQ(order[i + 1], std::make_pair(WM_USER, i));
    }
    DestroyWindow(hwnd);
}

TEST(Messages, DestroyedWindowReleasesAPendingSender) {
    Owner owner;
    HANDLE ownerThread = StartThread([&] {
        owner.hwnd = MakeWindow(&owner.handler);
        // Set before created is signalled, so the hook is in place when the test sends.
        qplat::SetQueueWakeHook([&] { SetEvent(owner.queued); });
        SetEvent(owner.created);
        WaitForSingleObject(owner.queued, 30000);  // a plain wait serves nothing
        DestroyWindow(owner.hwnd);
        // Keeps the thread alive, so that the sender is released by DestroyWindow and not by the
        // end of the thread.
        WaitForSingleObject(owner.proceed, 30000);
        MSG msg;
        // Would serve a send that had outlived the window; handledUser staying 0 shows that there
        // was none.
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
        return 0u;
    });
    ASSERT_EQ(WaitForSingleObject(owner.created, 30000), WAIT_OBJECT_0);
    SetLastError(0);
    // The handler would have answered 5, so 0 means the send was given up unhandled.
    EXPECT_EQ(SendMessageA(owner.hwnd, WM_USER, 0, 0), 0);
    EXPECT_FALSE(IsWindow(owner.hwnd));
    SetEvent(owner.proceed);
    JoinThread(ownerThread);
    EXPECT_EQ(owner.handledUser, 0);
}

TEST(Messages, EndedOwnerThreadReleasesAPendingSender) {
    Owner owner;
    HANDLE ownerThread = StartThread([&] {
        owner.hwnd = MakeWindow(&owner.handler);
        qplat::SetQueueWakeHook([&] { SetEvent(owner.queued); });
        SetEvent(owner.created);
        WaitForSingleObject(owner.queued, 30000);
        return 0u;  // ends with the send still queued
    });
    ASSERT_EQ(WaitForSingleObject(owner.created, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(SendMessageA(owner.hwnd, WM_USER, 0, 0), 0);
    // Joined first, so that the checks below see the window's state after its thread has ended.
    JoinThread(ownerThread);
    EXPECT_FALSE(IsWindow(owner.hwnd));
    EXPECT_FALSE(PostMessageA(owner.hwnd, WM_USER, 0, 0));
    EXPECT_EQ(owner.handledUser, 0);
}

TEST(MessagePump, DispatchPendingTakesASnapshotAndReportsQuit) {
    int handled = 0;
    Handler handler{[&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (message == WM_USER) {
            ++handled;
            // With this repost the queue never runs empty, so a pump that drained it would not
            // return. Each call must take only what was waiting when it began.
            PostMessageA(hwnd, WM_USER, 0, 0);  // posts itself again
            return 0;
        }
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }};
    HWND hwnd = MakeWindow(&handler);
    PostMessageA(hwnd, WM_USER, 0, 0);
    EXPECT_FALSE(qplat::DispatchPendingMessages());
    EXPECT_EQ(handled, 1);
    EXPECT_FALSE(qplat::DispatchPendingMessages());
    EXPECT_EQ(handled, 2);
    // One reposted WM_USER is still waiting here. The next call handles it, which makes three, and
    // then reports the quit with its code.
    PostQuitMessage(9);
    int code = 0;
    EXPECT_TRUE(qplat::DispatchPendingMessages(&code));
    EXPECT_EQ(code, 9);
    EXPECT_EQ(handled, 3);
    // The quit is reported once; this call no longer sees it.
    EXPECT_FALSE(qplat::DispatchPendingMessages());
    // The handler's last repost is still queued and goes with the window, which leaves the queue
    // empty for the check below.
    DestroyWindow(hwnd);
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
}

// A foreign loop: the wake hook (called on the sending thread) tells the owner to pump.
TEST(MessagePump, WakeHookDrivesSendsAndPostsFromOtherThreads) {
    Event wake(false);
    std::atomic<DWORD> hookThread{0};
    qplat::SetQueueWakeHook([&] {
        hookThread = GetCurrentThreadId();
        SetEvent(wake);
    });
    int posted = 0;
    Handler handler{[&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (message == WM_USER) {
            return 11;
        }
        if (message == WM_USER + 1) {
            ++posted;
            return 0;
        }
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }};
    HWND hwnd = MakeWindow(&handler);
    unsigned workerId = 0;
    HANDLE worker = StartThread(
        [&] {
            PostMessageA(hwnd, WM_USER + 1, 0, 0);
            return static_cast<unsigned>(SendMessageA(hwnd, WM_USER, 0, 0));
        },
        0, &workerId);
    // The worker comes first because the lowest signalled index is reported: once it has ended,
    // the loop stops even if wake is set too.
    HANDLE both[] = {worker, wake};
    for (;;) {
        const DWORD result = WaitForMultipleObjects(2, both, FALSE, 30000);
        ASSERT_TRUE(result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1) << result;
        if (result == WAIT_OBJECT_0) {
            break;
        }
        EXPECT_EQ(hookThread, workerId);
        // Serves the worker's send, without which the worker could not end and the wait above
        // would time out.
        qplat::DispatchPendingMessages();
    }
    // The hook refers to locals of this test, so it is removed before they go.
    qplat::SetQueueWakeHook(nullptr);
    EXPECT_EQ(JoinThread(worker), 11u);
    // Takes the post in case the loop ended with it still queued, since sent messages are served
    // ahead of posted ones.
    qplat::DispatchPendingMessages();
    EXPECT_EQ(posted, 1);
    DestroyWindow(hwnd);
}

}  // namespace
