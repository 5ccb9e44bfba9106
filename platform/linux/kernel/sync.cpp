// Waits, events, critical sections, time and the last error.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "platform/linux/kernel/internal.h"
#include "platform/winkernel.h"

namespace qplat {
namespace detail {

// Blocking here rests on one process-wide mutex and one condition variable per thread. A wait
// takes the lock, tests its objects and, if none is ready, calls Block, which lists the thread on
// each object and sleeps. Whoever changes an object does so under the same lock and wakes the
// listed threads, which then test again for themselves. Events, critical sections and Sleep share
// this path, so a thread being terminated is caught wherever it blocks. The last error stands
// apart, one value per thread.
std::mutex& WaitLock() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// The caller holds the wait lock. The flag records the wake-up, so that the predicate in Block can
// tell it from a spurious one.
void NotifyLocked(Waiter& waiter) {
    waiter.notified = true;
    waiter.cv.notify_one();
}

// The list is left as it is: each woken thread removes its own entry at the end of Block. All are
// woken, so after a section is left the first to retake the lock gets it and the others block
// again.
void NotifyAllLocked(std::vector<Waiter*>& waiters) {
    for (Waiter* waiter : waiters) {
        NotifyLocked(*waiter);
    }
}

// Called and left with the lock held, which the condition variable releases while the thread
// sleeps. False means the deadline passed without a wake-up; true does not mean that an object is
// signaled, so callers loop and test. With no objects, only a direct notification, a termination
// request or the deadline ends the wait.
bool Block(Lock& lock, ThreadState& self, std::span<WaitableObject* const> objects,
           const std::optional<Clock::time_point>& deadline) {
    for (WaitableObject* object : objects) {
        WaitAccess::Waiters(*object).push_back(&self.waiter);
    }
    // The lock is held from here until the thread sleeps, so no notification can fall between
    // clearing the flag and waiting.
    self.waiter.notified = false;
    // TerminateThread reads this under the lock: a thread in a wait can be finished at once,
    // because it will check for termination before it returns to its caller.
    self.inWait = true;
    auto woken = [&self] {
        return self.waiter.notified || self.terminateRequested.load(std::memory_order_relaxed);
    };
    bool result = true;
    if (deadline) {
        result = self.waiter.cv.wait_until(lock, *deadline, woken);
    } else {
        self.waiter.cv.wait(lock, woken);
    }
    self.inWait = false;
    // Takes out one entry for each one added, so an object given twice in a wait for any is also
    // removed twice. An entry left behind would point at a waiter that is no longer waiting.
    for (WaitableObject* object : objects) {
        auto& waiters = WaitAccess::Waiters(*object);
        auto it = std::find(waiters.begin(), waiters.end(), &self.waiter);
        if (it != waiters.end()) {
            waiters.erase(it);
        }
    }
    return result;
}

// An absolute time keeps repeated wake-ups from stretching the wait. INFINITE gives no deadline; 0
// gives one already reached, so WaitCore tests the objects once and then times out.
std::optional<Clock::time_point> DeadlineAfter(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        return std::nullopt;
    }
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

// Returns WAIT_OBJECT_0 plus the index of the object taken, or plus the number of handles when new
// queue input ended the wait: with three handles, WAIT_OBJECT_0 + 3 means input. An empty list is
// accepted only if sent messages are served.
DWORD WaitCore(std::span<const HANDLE> handles, bool waitAll, DWORD milliseconds, bool pumpSent,
               DWORD queueMask) {
    ThreadCheckpoint();
    if (handles.size() > MAXIMUM_WAIT_OBJECTS || (handles.empty() && !pumpSent) ||
        (handles.data() == nullptr && !handles.empty())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // These references keep the objects alive during the wait, even if another thread closes a
    // handle; Block works on bare pointers.
    std::vector<std::shared_ptr<WaitableObject>> owned;
    owned.reserve(handles.size());
    for (HANDLE handle : handles) {
        auto object = LookupHandleAs<WaitableObject>(handle);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        owned.push_back(std::move(object));
    }
    std::vector<WaitableObject*> objects;
    objects.reserve(owned.size());
    for (const auto& object : owned) {
        objects.push_back(object.get());
    }
    // A copy is sorted to bring equal pointers together, leaving the index order intact. Objects
    // are compared, not handles, so two handles to one named event are refused as well.
    if (waitAll) {
        std::vector<WaitableObject*> sorted = objects;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
    }
    // Sent messages are served inside the loop and do not end the wait, so their bit is left out:
    // a mask of QS_SENDMESSAGE alone makes this false.
    const bool wantsPosted = (queueMask & (QS_ALLINPUT & ~QS_SENDMESSAGE)) != 0;
    const auto deadline = DeadlineAfter(milliseconds);
    ThreadState& self = Self();
    Lock lock(WaitLock());
    for (;;) {
        CheckTerminatedLocked(lock, self);
        // Starting over after each sent message checks for termination again and empties the sent
        // messages before any object is tested.
        if (pumpSent && ServeOneSentLocked(lock, self)) {
            continue;
        }
        // Nothing is acquired until all objects are signaled under one hold of the lock, so a wait
        // that times out has consumed none of them.
        if (waitAll) {
            if (!objects.empty() && std::all_of(objects.begin(), objects.end(), [](auto* object) {
                    return object->IsSignaledLocked();
                })) {
                for (WaitableObject* object : objects) {
                    object->AcquireLocked();
                }
                return WAIT_OBJECT_0;
            }
        } else {
            // The lowest signaled index wins, and only that object is acquired; the others keep
            // their state for a later wait.
            for (std::size_t i = 0; i < objects.size(); ++i) {
                if (objects[i]->IsSignaledLocked()) {
                    objects[i]->AcquireLocked();
                    return WAIT_OBJECT_0 + static_cast<DWORD>(i);
                }
            }
        }
        // Objects come before input. Clearing the flag keeps the next wait from returning for
        // input already reported.
        if (wantsPosted && self.queue.newInput) {
            self.queue.newInput = false;
            return WAIT_OBJECT_0 + static_cast<DWORD>(objects.size());
        }
        if (deadline && Clock::now() >= *deadline) {
            return WAIT_TIMEOUT;
        }
        Block(lock, self, objects, deadline);
    }
}

namespace {

// A manual-reset event stays signaled until Reset. Otherwise the wait that acquires it turns it
// off, so one Set lets a single waiting thread through.
class EventObject : public WaitableObject {
  public:
    explicit EventObject(bool manualReset, bool signaled)
        : manualReset_(manualReset), signaled_(signaled) {}
    bool IsSignaledLocked() const override { return signaled_; }
    void AcquireLocked() override {
        if (!manualReset_) {
            signaled_ = false;
        }
    }
    void Set() {
        ChangeState([this] { signaled_ = true; });
    }
    // Wakes nobody, since turning an event off cannot complete a wait.
    void Reset() {
        std::lock_guard lock(WaitLock());
        signaled_ = false;
    }

  private:
    const bool manualReset_;
    bool signaled_;  // guarded by the wait lock
};

// Named events, by name; guarded by the wait lock.
std::unordered_map<std::string, std::weak_ptr<EventObject>>& NamedEvents() {
    static auto* events = new std::unordered_map<std::string, std::weak_ptr<EventObject>>;
    return *events;
}

// A critical section is a waitable object of its own, not in the handle table: threads that
// wait to enter block in the common wait machinery and can therefore be terminated there.
class CriticalSectionObject : public WaitableObject {
  public:
    bool IsSignaledLocked() const override { return owner == 0; }
    // Zero means free, which works because NewThreadId skips zero.
    DWORD owner = 0;  // guarded by the wait lock
    // Nested entries by the owner.
    unsigned long count = 0;
};

CriticalSectionObject* SectionOf(LPCRITICAL_SECTION section) {
    return section ? static_cast<CriticalSectionObject*>(section->impl) : nullptr;
}

}  // namespace
}  // namespace detail

// The flag is first read without the lock, to keep the usual case cheap. If it is set, the thread
// parks for good, unless the request was withdrawn before the lock was taken.
void ThreadCheckpoint() {
    detail::ThreadState& self = detail::Self();
    if (self.terminateRequested.load(std::memory_order_acquire)) {
        detail::Lock lock(detail::WaitLock());
        detail::CheckTerminatedLocked(lock, self);
    }
}

}  // namespace qplat

using namespace qplat::detail;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    qplat::ThreadCheckpoint();
    if (name == nullptr || *name == '\0') {
        return qplat::RegisterHandle(
            std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
    }
    std::shared_ptr<EventObject> event;
    bool existed = false;
    {
        std::lock_guard lock(WaitLock());
        auto& named = NamedEvents();
        std::weak_ptr<EventObject>& slot = named[name];
        // A new name and one whose event is gone both give null here. For a live event the two
        // state arguments are ignored.
        event = slot.lock();
        existed = event != nullptr;
        if (!event) {
            event = std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE);
            slot = event;
        }
        // Forget names whose events are gone.
        for (auto it = named.begin(); it != named.end();) {
            it = it->second.expired() ? named.erase(it) : std::next(it);
        }
    }
    HANDLE handle = qplat::RegisterHandle(event);
    // Set last, and also on plain success, so that an older ERROR_ALREADY_EXISTS cannot mislead
    // the caller.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL SetEvent(HANDLE event) {
    qplat::ThreadCheckpoint();
    auto object = qplat::LookupHandleAs<EventObject>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    qplat::ThreadCheckpoint();
    auto object = qplat::LookupHandleAs<EventObject>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Reset();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitCore(std::span<const HANDLE>(&handle, 1), false, milliseconds, false, 0);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || handles == nullptr) {
        qplat::ThreadCheckpoint();
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return WaitCore(std::span<const HANDLE>(handles, count), waitAll != FALSE, milliseconds, false,
                    0);
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    if (section) {
        section->impl = new CriticalSectionObject;
    }
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    if (section) {
        delete SectionOf(section);
        section->impl = nullptr;
    }
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    CriticalSectionObject* cs = SectionOf(section);
    ThreadState& self = Self();
    qplat::ThreadCheckpoint();
    if (!cs) {
        return;
    }
    qplat::WaitableObject* const objects[] = {cs};
    Lock lock(WaitLock());
    for (;;) {
        CheckTerminatedLocked(lock, self);
        // The owner may enter again without blocking; each entry needs its own leave.
        if (cs->owner == 0 || cs->owner == self.id) {
            cs->owner = self.id;
            ++cs->count;
            return;
        }
        Block(lock, self, objects, std::nullopt);
    }
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    CriticalSectionObject* cs = SectionOf(section);
    ThreadState& self = Self();
    qplat::ThreadCheckpoint();
    if (!cs) {
        return FALSE;
    }
    std::lock_guard lock(WaitLock());
    if (cs->owner == 0 || cs->owner == self.id) {
        cs->owner = self.id;
        ++cs->count;
        return TRUE;
    }
    return FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    CriticalSectionObject* cs = SectionOf(section);
    ThreadState& self = Self();
    qplat::ThreadCheckpoint();
    if (!cs) {
        return;
    }
    std::lock_guard lock(WaitLock());
    // Leaving a section one does not own is a fault of the caller; ignoring it keeps the real
    // owner's hold intact.
    if (cs->owner != self.id || cs->count == 0) {
        return;
    }
    // After two entries the first leave takes the count from 2 to 1 and keeps the section; the
    // second frees it and wakes the waiters.
    if (--cs->count == 0) {
        cs->owner = 0;
        NotifyAllLocked(WaitAccess::Waiters(*cs));
    }
}

// With 12 s and 345678901 ns the result is 12345. The cast keeps the low 32 bits, so the count
// wraps to 0 after about 49.7 days; unsigned differences stay right across one wrap.
DWORD GetTickCount() {
    qplat::ThreadCheckpoint();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);
}

void Sleep(DWORD milliseconds) {
    ThreadState& self = Self();
    qplat::ThreadCheckpoint();
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    const auto deadline = DeadlineAfter(milliseconds);
    Lock lock(WaitLock());
    // Early wake-ups go back to sleep until the deadline; with INFINITE only termination ends the
    // loop.
    for (;;) {
        CheckTerminatedLocked(lock, self);
        if (deadline && Clock::now() >= *deadline) {
            return;
        }
        Block(lock, self, {}, deadline);
    }
}

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() {
    return t_lastError;
}

void SetLastError(DWORD error) {
    t_lastError = error;
}
