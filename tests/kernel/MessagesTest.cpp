// Windows, posted and sent messages, waits that serve messages, and the foreign-loop hook.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tests/kernel/KernelTestSupport.h"
#include "tests/support/PlatformDifference.h"

using namespace kerneltest;

namespace {

// Pumps the calling thread's queue until a thread message `until` arrives.
void PumpUntil(UINT until) {
    MSG msg;
    // GetMessageA also runs the handlers of messages sent by other threads while it waits. It
    // returns 0 for WM_QUIT and -1 on an error, and both end the loop.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        // The null window tells a thread message from a window's message with the same number. The
        // awaited message is removed and not dispatched.
        if (msg.hwnd == nullptr && msg.message == until) {
            return;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// Serves the messages other threads have sent to this one; posted ones stay queued.
void ServeSent() {
    MSG msg;
    // PeekMessageA serves pending sends before it looks at the posted messages; that side effect
    // is all that is wanted, so its result and msg are ignored.
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

TEST(Windows, LifecycleLongPtrsAndText) {
    std::vector<UINT> seen;
    Handler handler{[&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        seen.push_back(message);
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }};
    HWND hwnd = MakeWindow(&handler, "caption");
    ASSERT_NE(hwnd, nullptr);
    EXPECT_TRUE(IsWindow(hwnd));
    DWORD process = 0;
    EXPECT_EQ(GetWindowThreadProcessId(hwnd, &process), GetCurrentThreadId());
    EXPECT_NE(process, 0u);
    // TestWindowProc stored this pointer on WM_CREATE. Messages that come before that one find no
    // handler and go to DefWindowProcA, so they are missing from seen.
    EXPECT_EQ(GetWindowLongPtrA(hwnd, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&handler));
    EXPECT_EQ(GetWindowLongPtrA(hwnd, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&TestWindowProc));
    // 0 can also be a valid stored value, so the error code is what tells that the index was
    // refused.
    EXPECT_EQ(GetWindowLongPtrA(hwnd, 12345), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);

    char text[32] = {};
    EXPECT_EQ(SendMessageA(hwnd, WM_GETTEXTLENGTH, 0, 0), 7);
    // The size of 4 includes the terminating null, so three characters of "caption" are copied and
    // 3 is returned.
    EXPECT_EQ(SendMessageA(hwnd, WM_GETTEXT, 4, reinterpret_cast<LPARAM>(text)), 3);
    EXPECT_STREQ(text, "cap");
    SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("new text"));
    EXPECT_EQ(SendMessageA(hwnd, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text)), 8);
    EXPECT_STREQ(text, "new text");

    // Left unserved on purpose: the window is destroyed with this message still in the queue.
    EXPECT_TRUE(PostMessageA(hwnd, WM_USER, 0, 0));
    EXPECT_TRUE(DestroyWindow(hwnd));
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(PostMessageA(hwnd, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(SendMessageA(hwnd, WM_USER, 0, 0), 0);
    EXPECT_FALSE(DestroyWindow(hwnd));
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));  // the posted one went with it
    // The system sends more (non-client, sizing, activation): these come, in this order.
    std::vector<UINT> named;
    for (UINT message : seen) {
        if (message == WM_CREATE || message == WM_GETTEXTLENGTH || message == WM_GETTEXT ||
            message == WM_SETTEXT || message == WM_DESTROY) {
            named.push_back(message);
        }
    }
    // WM_GETTEXT comes twice, for the short read before WM_SETTEXT and the full read after it.
    EXPECT_EQ(named, (std::vector<UINT>{WM_CREATE, WM_GETTEXTLENGTH, WM_GETTEXT, WM_SETTEXT,
                                        WM_GETTEXT, WM_DESTROY}));
}

TEST(Windows, CreationFailuresAndOwnership) {
    EXPECT_EQ(
        CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    // Saved at once, since the calls that follow may overwrite the last error before it is
    // compared at the end.
    const DWORD noClass = GetLastError();
    // A result of -1 from WM_CREATE makes CreateWindowExA drop the window and return null.
    Handler refuse{[](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        return message == WM_CREATE ? -1 : DefWindowProcA(hwnd, message, wParam, lParam);
    }};
    EXPECT_EQ(MakeWindow(&refuse), nullptr);

    // Without an onMessage, TestWindowProc passes everything to DefWindowProcA.
    Handler plain;
    HWND hwnd = MakeWindow(&plain);
    // Only the thread that created a window may destroy it, so the call from another thread fails
    // and the window lives on.
    HANDLE other = StartThread([&] { return static_cast<unsigned>(DestroyWindow(hwnd)); });
    EXPECT_EQ(JoinThread(other), static_cast<unsigned>(FALSE));
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_TRUE(DestroyWindow(hwnd));
    WINE_DEVIATION("an unknown class is told by ERROR_CLASS_DOES_NOT_EXIST (1411)");
    EXPECT_EQ(noClass, static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

TEST(Messages, CrossThreadSendRunsOnTheOwnerAndReturnsItsResult) {
    const DWORD mainId = GetCurrentThreadId();
    // Plain variables are enough for what the handler records: it runs on the window's own thread,
    // whichever thread sends.
    DWORD handledOn = 0;
    BOOL inSend = FALSE;
    Handler handler{[&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (message == WM_USER) {
            handledOn = GetCurrentThreadId();
            inSend = InSendMessage();
            return static_cast<LRESULT>(wParam * 2);
        }
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }};
    HWND hwnd = MakeWindow(&handler);
    EXPECT_EQ(SendMessageA(hwnd, WM_USER, 4, 0), 8);
    EXPECT_FALSE(inSend);  // same thread: a direct call

    HANDLE worker = StartThread([&] {
        const LRESULT result = SendMessageA(hwnd, WM_USER, 21, 0);
        // Sent after the reply has come back, so PumpUntil cannot stop before the send has been
        // handled.
        PostThreadMessageA(mainId, WM_APP, 0, 0);
        return static_cast<unsigned>(result);
    });
    // Pumping must come before the join: JoinThread's plain wait serves no messages, and the
    // worker would stay blocked in its send. The reply is 21 * 2 = 42.
    PumpUntil(WM_APP);
    EXPECT_EQ(JoinThread(worker), 42u);
    EXPECT_EQ(handledOn, mainId);
    EXPECT_TRUE(inSend);
    EXPECT_FALSE(InSendMessage());
    DestroyWindow(hwnd);
}

TEST(Messages, TwoThreadsSendingToEachOtherDoNotDeadlock) {
    constexpr int kRounds = 50;
    HWND windows[2] = {};
    Event ready[2];
    Event go;
    std::atomic<int> handled[2] = {0, 0};
    auto body = [&](int self) {
        // The handler lives on this thread's stack, so the window is destroyed before body
        // returns. self is captured by value to pick this thread's own counter.
        Handler handler{[&, self](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
            if (message == WM_USER) {
                ++handled[self];
                return static_cast<LRESULT>(wParam + 1);
            }
            return DefWindowProcA(hwnd, message, wParam, lParam);
        }};
        windows[self] = MakeWindow(&handler);
        SetEvent(ready[self]);
        // Each thread reads the other's entry in windows, so neither may send until both windows
        // have been created.
        WaitForSingleObject(go, 30000);
        unsigned good = 0;
        for (int i = 0; i < kRounds; ++i) {
            // A thread waiting for its reply in SendMessageA still serves sends from others, which
            // keeps the two from blocking each other. The far handler answers wParam + 1, so round
            // 0 must give 1 and round 49 must give 50.
            good += SendMessageA(windows[1 - self], WM_USER, static_cast<WPARAM>(i), 0) == i + 1;
        }
        // Keep serving until the other side is done with its sends too.
        while (handled[self] < kRounds) {
            // The short timeout makes the loop look at the count again even when the wait serves
            // the sends itself and does not return for them.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_SENDMESSAGE);
            ServeSent();
        }
        // Not before all 50 sends from the other side are handled, or its remaining ones would
        // find no window and return 0.
        DestroyWindow(windows[self]);
        return good;
    };
    HANDLE a = StartThread([&] { return body(0); });
    HANDLE b = StartThread([&] { return body(1); });
    HANDLE readyBoth[] = {ready[0], ready[1]};
    ASSERT_EQ(WaitForMultipleObjects(2, readyBoth, TRUE, 30000), WAIT_OBJECT_0);
    SetEvent(go);
    EXPECT_EQ(JoinThread(a), static_cast<unsigned>(kRounds));
    EXPECT_EQ(JoinThread(b), static_cast<unsigned>(kRounds));
}

// The Stop case: the UI thread waits for the worker to end while the worker keeps sending to it.
// Windows returns from the wait for each sent message and leaves it to PeekMessage; the stand-in
// serves sent messages inside the wait and waits on, so the same loop ends with no such return.
TEST(Messages, MsgWaitLetsTheSenderThroughWhileWaitingForIt) {
    int progress = 0;
    Handler handler{[&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (message == WM_USER) {
            progress = static_cast<int>(wParam);
            return 1;
        }
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }};
    HWND hwnd = MakeWindow(&handler);
    HANDLE worker = StartThread([&] {
        unsigned acknowledged = 0;
        for (WPARAM i = 1; i <= 20; ++i) {
            // The handler returns 1 for each message, so 20 handled sends add up to 20.
            acknowledged += static_cast<unsigned>(SendMessageA(hwnd, WM_USER, i, 0));
        }
        return acknowledged;
    });
    DWORD result = WAIT_FAILED;
    int returnsForSends = 0;
    // The bound keeps a wait that returns over and over from looping without end.
    for (int guard = 0; guard < 1000; ++guard) {
        result = MsgWaitForMultipleObjects(1, &worker, FALSE, 30000, QS_SENDMESSAGE);
        // With one handle in the list, WAIT_OBJECT_0 means the worker has ended and WAIT_OBJECT_0
        // + 1 means a message has come. A timeout or failure also leaves the loop and is caught by
        // the check on result.
        if (result != WAIT_OBJECT_0 + 1) {
            break;
        }
        ++returnsForSends;
        ServeSent();
    }
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(progress, 20);
    EXPECT_EQ(JoinThread(worker), 20u);
    DestroyWindow(hwnd);
#ifndef _WIN32
    EXPECT_EQ(returnsForSends, 0) << "the stand-in serves sent messages inside the wait";
#endif
}

// A sent message ends the wait and is left for the thread to serve: the sender waits meanwhile.
TEST(Messages, MsgWaitReturnsForASentMessageWithoutServingIt) {
    STAND_IN_DIFFERS("MsgWaitForMultipleObjects serves sent messages itself and waits on");
    std::atomic<int> handled{0};
    Handler handler{[&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (message == WM_USER) {
            ++handled;
            return 3;
        }
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }};
    HWND hwnd = MakeWindow(&handler);
    Event never;
    HANDLE sender =
        StartThread([&] { return static_cast<unsigned>(SendMessageA(hwnd, WM_USER, 0, 0)); });
    // Nobody sets the event, so only the sent message can end this wait.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &never.handle, FALSE, 30000, QS_SENDMESSAGE),
              WAIT_OBJECT_0 + 1);
    EXPECT_EQ(handled, 0);
    // A zero timeout just looks: the sender is still blocked, as its message has had no reply.
    EXPECT_EQ(WaitForSingleObject(sender, 0), WAIT_TIMEOUT);
    ServeSent();
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(JoinThread(sender), 3u);
    DestroyWindow(hwnd);
}

TEST(Messages, MsgWaitReturnsForNewPostedInputOnly) {
    Handler handler;
    HWND hwnd = MakeWindow(&handler);
    Event never;
    HANDLE poster =
        StartThread([&] { return static_cast<unsigned>(PostMessageA(hwnd, WM_USER, 0, 0)); });
    // QS_ALLINPUT covers posted messages, so the post ends the wait with the index after the
    // single handle.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &never.handle, FALSE, 30000, QS_ALLINPUT),
              WAIT_OBJECT_0 + 1);
    EXPECT_EQ(JoinThread(poster), static_cast<unsigned>(TRUE));
    // Seen but left in the queue: not new any more.
    MSG msg;
    // Looking at the queue marks its messages as seen, even with PM_NOREMOVE. The next wait counts
    // only input that has arrived since.
    EXPECT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &never.handle, FALSE, 50, QS_ALLINPUT), WAIT_TIMEOUT);
    // Without posted bits in the mask, posted input does not end the wait.
    PostMessageA(hwnd, WM_USER, 1, 0);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &never.handle, FALSE, 50, QS_SENDMESSAGE), WAIT_TIMEOUT);
    // Neither wait removed anything, so both posts are still here in the order they were made, 0
    // and then 1.
    EXPECT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 0u);
    EXPECT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 1u);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(hwnd);
}

TEST(Messages, QuitComesAfterThePostedMessages) {
    PostThreadMessageA(GetCurrentThreadId(), WM_USER, 1, 0);
    // This sets a mark on the queue and adds no entry to it. WM_QUIT is made up only when no
    // posted message is left, so the message posted next still comes first.
    PostQuitMessage(3);
    // With a null window the message goes to the calling thread's own queue, as with
    // PostThreadMessageA.
    PostMessageA(nullptr, WM_USER, 2, 0);
    MSG msg;
    ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.wParam, 1u);
    ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.wParam, 2u);
    // GetMessageA returns FALSE for WM_QUIT but still fills in msg, with the exit code in wParam.
    EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    // Taking WM_QUIT clears the mark, so it is not delivered a second time.
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST(Messages, FiltersTakeOnlyWhatTheyName) {
    Handler handler;
    HWND hwnd = MakeWindow(&handler);
    PostMessageA(hwnd, WM_USER + 5, 0, 0);
    PostThreadMessageA(GetCurrentThreadId(), WM_USER + 1, 0, 0);
    PostMessageA(hwnd, WM_USER + 1, 0, 0);
    MSG msg;
    // A window of -1 selects thread messages only, so the window's WM_USER + 5 is passed over
    // although it was posted first.
    ASSERT_TRUE(
        PeekMessageA(&msg, reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)), 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, nullptr);
    // Window and range must both match, and both ends of the range count. WM_USER + 5 lies outside
    // it and stays queued for the unfiltered call below.
    ASSERT_EQ(GetMessageA(&msg, hwnd, WM_USER, WM_USER + 2), TRUE);
    EXPECT_EQ(msg.message, WM_USER + 1);
    EXPECT_EQ(msg.hwnd, hwnd);
    ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_USER + 5);
    Handler other;
    HWND foreignWindow = nullptr;
    HANDLE thread = StartThread([&] {
        foreignWindow = MakeWindow(&other);
        return 0u;
    });
    JoinThread(thread);  // its window went with it
    // A handle that names no window makes GetMessageA return -1, not FALSE, so a loop has to test
    // for a result above 0.
    EXPECT_EQ(GetMessageA(&msg, foreignWindow, 0, 0), -1);
    EXPECT_FALSE(PostThreadMessageA(0x7FFFFFF0u, WM_USER, 0, 0));
    // Saved before DestroyWindow, which may change the last error.
    const DWORD noThread = GetLastError();
    DestroyWindow(hwnd);
    WINE_DEVIATION("a thread id that names no thread is told by ERROR_INVALID_PARAMETER (87)");
    EXPECT_EQ(noThread, static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

}  // namespace
