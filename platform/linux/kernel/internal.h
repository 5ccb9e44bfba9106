// Shared state of the kernel stand-in: the single wait lock, the per-thread record, the waiter
// lists, and the blocking primitive every wait is built on. Private to platform/linux/kernel.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/kernel_object.h"
#include "platform/winuser.h"

namespace qplat::detail {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

// One lock guards every signal state, waiter list, message queue, window and thread record.
// The program is small and its threads few; one lock makes waits for several objects and waits
// that also watch a message queue simple and free of lock-order problems. Never destroyed, so
// threads still running at process exit find it intact.
std::mutex& WaitLock();

// A blocked thread: woken by whoever changes something it may be waiting for.
struct Waiter {
    std::condition_variable cv;
    bool notified = false;
};

struct WaitAccess {
    static std::vector<Waiter*>& Waiters(WaitableObject& object) { return object.waiters_; }
};

// Wakes every waiter of the list (wait lock held).
void NotifyAllLocked(std::vector<Waiter*>& waiters);
void NotifyLocked(Waiter& waiter);

struct ThreadState;

// A message sent from one thread to a window of another, waiting for or in its handling.
struct SentMessage {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
    bool done = false;
    std::shared_ptr<ThreadState> sender;
};

struct MessageQueue {
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    bool quitPending = false;
    int quitCode = 0;
    bool newInput = false;  // posted input arrived since the owner last looked at the queue
    std::shared_ptr<const std::function<void()>> wakeHook;
};

// Every thread that uses the platform has one; threads started by _beginthreadex also hand it
// out as their thread object. Fields are guarded by the wait lock unless noted.
struct ThreadState : WaitableObject {
    DWORD id = 0;
    bool ours = false;  // started by _beginthreadex
    Waiter waiter;      // the thread's own blocking point
    std::atomic<bool> terminateRequested{false};
    DWORD terminateCode = 0;
    bool inWait = false;  // blocked in Block()
    bool parked = false;
    bool finished = false;
    DWORD exitCode = STILL_ACTIVE;

    // Start control of our own threads.
    bool started = false;
    DWORD suspendCount = 0;
    int priority = 0;
    std::atomic<pid_t> tid{0};

    MessageQueue queue;
    std::vector<std::shared_ptr<SentMessage>> serving;  // sent messages in handling, innermost last
    // Messages this thread has sent to other threads and waits for, innermost last.
    std::vector<std::pair<std::shared_ptr<ThreadState>, std::shared_ptr<SentMessage>>> outgoing;
    int inSendDepth = 0;  // touched by the owner thread only

    bool IsSignaledLocked() const override { return finished; }
    void OnLastHandleClosed() override;
};

// The calling thread's record, made (and given an id) on first use.
ThreadState& Self();
std::shared_ptr<ThreadState> SelfShared();
// The running thread's record with that id, or null.
std::shared_ptr<ThreadState> FindThreadLocked(DWORD id);

// Blocks the calling thread (wait lock held through `lock`) until it is notified, `deadline`
// passes, or it is terminated; registered meanwhile as a waiter of `objects`. Returns false when
// the deadline has passed. The caller re-examines its condition after every return, beginning
// with CheckTerminatedLocked.
bool Block(Lock& lock, ThreadState& self, std::span<WaitableObject* const> objects,
           const std::optional<Clock::time_point>& deadline);

// If the calling thread has been terminated, freezes it for good (never returns then).
void CheckTerminatedLocked(Lock& lock, ThreadState& self);

// Marks a thread as ended (wait lock held): signals its handle, ends what is pending in its
// queue, destroys its windows. Does nothing the second time.
void FinishThreadLocked(ThreadState& thread, DWORD exitCode);

// Messaging side of a thread's end (defined with the windows).
void ReleaseQueueLocked(ThreadState& thread);

// A deadline `milliseconds` from now; none for INFINITE.
std::optional<Clock::time_point> DeadlineAfter(DWORD milliseconds);

// The core of all handle waits. `queueMask`: 0 for a plain wait; otherwise the calling thread
// also serves sent messages and, if the mask has posted-input bits, returns objects.size() for
// new posted input. Returns an index, WAIT_TIMEOUT or WAIT_FAILED (last error set).
DWORD WaitCore(std::span<const HANDLE> handles, bool waitAll, DWORD milliseconds, bool pumpSent,
               DWORD queueMask);

// Handles one sent message of the calling thread's queue if there is one (lock is released
// while the window procedure runs). Returns whether it handled one.
bool ServeOneSentLocked(Lock& lock, ThreadState& self);

// Values for handles and windows, never repeated.
std::uintptr_t NextHandleValue();

}  // namespace qplat::detail
