// Thread records, _beginthreadex and friends, and termination by freezing.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <unordered_map>

#include "platform/linux/kernel/internal.h"
#include "platform/winkernel.h"

namespace qplat::detail {
namespace {

// Running threads by id; guarded by the wait lock, never destroyed.
std::unordered_map<DWORD, std::shared_ptr<ThreadState>>& Registry() {
    static auto* registry = new std::unordered_map<DWORD, std::shared_ptr<ThreadState>>;
    return *registry;
}

DWORD NewThreadId() {
    static std::atomic<DWORD> next{1};
    DWORD id = next.fetch_add(1, std::memory_order_relaxed);
    while (id == 0) {  // after 2^32 threads
        id = next.fetch_add(1, std::memory_order_relaxed);
    }
    return id;
}

// Ends the calling thread's record. Its wake hook, which may hold the foreign loop's objects, is
// released after the lock: nothing of the program's runs under the platform's lock.
void EndThread(ThreadState& self, DWORD exitCode) {
    std::shared_ptr<const std::function<void()>> hook;
    Lock lock(WaitLock());
    // A termination that was waiting for this thread to reach a platform call gets its code.
    FinishThreadLocked(self, self.terminateRequested.load() ? self.terminateCode : exitCode);
    hook = std::move(self.queue.wakeHook);
    lock.unlock();
}

// The calling thread's record. When a thread not started by us ends, its record is finished here.
struct SelfHolder {
    std::shared_ptr<ThreadState> state;
    ~SelfHolder() {
        if (state) {
            EndThread(*state, 0);
        }
    }
};
thread_local SelfHolder t_self;

// Thrown by _endthreadex and caught by the thread's start-up code. Deliberately not derived from
// std::exception, so that handlers for ordinary errors let it pass.
struct ThreadExit {
    unsigned code;
};

struct StartInfo {
    std::shared_ptr<ThreadState> state;
    _beginthreadex_proc_type start;
    void* argument;
};

[[noreturn]] void ParkForever() {
    static auto* mutex = new std::mutex;
    static auto* cv = new std::condition_variable;
    std::unique_lock lock(*mutex);
    for (;;) {
        cv->wait(lock);
    }
}

int NiceFor(int priority) {
    switch (priority) {
        case THREAD_PRIORITY_IDLE:
            return 19;
        case THREAD_PRIORITY_LOWEST:
            return 10;
        case THREAD_PRIORITY_BELOW_NORMAL:
            return 5;
        case THREAD_PRIORITY_ABOVE_NORMAL:
            return -5;
        case THREAD_PRIORITY_HIGHEST:
            return -10;
        case THREAD_PRIORITY_TIME_CRITICAL:
            return -20;
        default:
            return 0;
    }
}

bool IsValidPriority(int priority) {
    switch (priority) {
        case THREAD_PRIORITY_IDLE:
        case THREAD_PRIORITY_LOWEST:
        case THREAD_PRIORITY_BELOW_NORMAL:
        case THREAD_PRIORITY_NORMAL:
        case THREAD_PRIORITY_ABOVE_NORMAL:
        case THREAD_PRIORITY_HIGHEST:
        case THREAD_PRIORITY_TIME_CRITICAL:
            return true;
        default:
            return false;
    }
}

// Best effort: an unprivileged process may only make a thread nicer; a refused change is dropped.
void ApplyPriority(pid_t tid, int priority) {
    if (tid != 0) {
        const int saved = errno;
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceFor(priority));
        errno = saved;
    }
}

void* ThreadTrampoline(void* raw) noexcept {
    std::unique_ptr<StartInfo> info(static_cast<StartInfo*>(raw));
    std::shared_ptr<ThreadState> state = info->state;
    t_self.state = state;
    state->tid.store(gettid());
    int priority = 0;
    {
        Lock lock(WaitLock());
        while (state->suspendCount > 0 && !state->finished) {
            Block(lock, *state, {}, std::nullopt);
        }
        if (state->finished) {
            // Terminated, or all its handles closed, before it started: it never runs.
            return nullptr;
        }
        state->started = true;
        priority = state->priority;
    }
    if (priority != THREAD_PRIORITY_NORMAL) {
        ApplyPriority(state->tid.load(), priority);
    }
    unsigned code = 0;
    try {
        code = info->start(info->argument);
    } catch (const ThreadExit& exit) {
        code = exit.code;
    }
    EndThread(*state, code);
    return nullptr;
}

std::shared_ptr<ThreadState> ThreadOf(HANDLE handle) {
    auto state = LookupHandleAs<ThreadState>(handle);
    if (!state) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return state;
}

}  // namespace

ThreadState& Self() {
    return *SelfShared();
}

std::shared_ptr<ThreadState> SelfShared() {
    if (!t_self.state) {
        auto state = std::make_shared<ThreadState>();
        state->id = NewThreadId();
        state->started = true;
        state->tid.store(gettid());
        std::lock_guard lock(WaitLock());
        Registry()[state->id] = state;
        t_self.state = std::move(state);
    }
    return t_self.state;
}

std::shared_ptr<ThreadState> FindThreadLocked(DWORD id) {
    auto it = Registry().find(id);
    return it == Registry().end() ? nullptr : it->second;
}

void CheckTerminatedLocked(Lock& lock, ThreadState& self) {
    if (!self.terminateRequested.load(std::memory_order_relaxed)) {
        return;
    }
    self.parked = true;
    FinishThreadLocked(self, self.terminateCode);
    lock.unlock();
    ParkForever();
}

void FinishThreadLocked(ThreadState& thread, DWORD exitCode) {
    if (thread.finished) {
        return;
    }
    thread.finished = true;
    thread.exitCode = exitCode;
    auto it = Registry().find(thread.id);
    if (it != Registry().end() && it->second.get() == &thread) {
        Registry().erase(it);
    }
    ReleaseQueueLocked(thread);
    NotifyAllLocked(WaitAccess::Waiters(thread));
}

void ThreadState::OnLastHandleClosed() {
    // A suspended thread that nobody can resume any more is let go without running.
    std::lock_guard lock(WaitLock());
    if (ours && !started && !finished && suspendCount > 0) {
        FinishThreadLocked(*this, 0);
        NotifyLocked(waiter);
    }
}

}  // namespace qplat::detail

using namespace qplat::detail;

std::uintptr_t _beginthreadex(void*, unsigned stackSize, _beginthreadex_proc_type start,
                              void* argument, unsigned initFlags, unsigned* threadId) {
    qplat::ThreadCheckpoint();
    if (start == nullptr) {
        errno = EINVAL;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto state = std::make_shared<ThreadState>();
    state->ours = true;
    state->id = NewThreadId();
    state->suspendCount = (initFlags & CREATE_SUSPENDED) ? 1 : 0;
    {
        std::lock_guard lock(WaitLock());
        Registry()[state->id] = state;
    }
    HANDLE handle = qplat::RegisterHandle(state);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        const long page = sysconf(_SC_PAGESIZE);
        std::size_t size = std::max<std::size_t>(stackSize, PTHREAD_STACK_MIN);
        size = (size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) *
               static_cast<std::size_t>(page);
        pthread_attr_setstacksize(&attributes, size);
    }
    auto* info = new StartInfo{state, start, argument};
    pthread_t thread;
    const int rc = pthread_create(&thread, &attributes, ThreadTrampoline, info);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        delete info;
        {
            std::lock_guard lock(WaitLock());
            FinishThreadLocked(*state, 0);
        }
        CloseHandle(handle);
        errno = rc;
        SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (threadId) {
        *threadId = state->id;
    }
    return reinterpret_cast<std::uintptr_t>(handle);
}

void _endthreadex(unsigned exitCode) {
    ThreadState& self = Self();
    qplat::ThreadCheckpoint();
    if (self.ours) {
        throw ThreadExit{exitCode};
    }
    EndThread(self, exitCode);
    pthread_exit(nullptr);
}

DWORD ResumeThread(HANDLE thread) {
    qplat::ThreadCheckpoint();
    auto state = ThreadOf(thread);
    if (!state) {
        return static_cast<DWORD>(-1);
    }
    std::lock_guard lock(WaitLock());
    const DWORD previous = state->suspendCount;
    if (previous > 0 && --state->suspendCount == 0) {
        NotifyLocked(state->waiter);
    }
    return previous;
}

DWORD SuspendThread(HANDLE thread) {
    qplat::ThreadCheckpoint();
    auto state = ThreadOf(thread);
    if (!state) {
        return static_cast<DWORD>(-1);
    }
    std::lock_guard lock(WaitLock());
    if (!state->ours || state->started || state->finished) {
        // A running thread cannot be stopped safely at an arbitrary point.
        SetLastError(ERROR_NOT_SUPPORTED);
        return static_cast<DWORD>(-1);
    }
    return state->suspendCount++;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    qplat::ThreadCheckpoint();
    auto state = ThreadOf(thread);
    if (!state) {
        return FALSE;
    }
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(WaitLock());
    *exitCode = state->finished ? state->exitCode : STILL_ACTIVE;
    return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    qplat::ThreadCheckpoint();
    auto state = ThreadOf(thread);
    if (!state) {
        return FALSE;
    }
    if (!IsValidPriority(priority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Under the lock: a thread that has not finished has not exited, so its id is still its own.
    std::lock_guard lock(WaitLock());
    state->priority = priority;
    if (state->started && !state->finished) {
        ApplyPriority(state->tid.load(), priority);
    }
    return TRUE;
}

int GetThreadPriority(HANDLE thread) {
    qplat::ThreadCheckpoint();
    auto state = ThreadOf(thread);
    if (!state) {
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    std::lock_guard lock(WaitLock());
    return state->priority;
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
    ThreadState& self = Self();
    qplat::ThreadCheckpoint();
    auto target = ThreadOf(thread);
    if (!target) {
        return FALSE;
    }
    Lock lock(WaitLock());
    if (target->finished) {
        return TRUE;
    }
    if (target.get() == &self) {
        self.terminateCode = exitCode;
        self.terminateRequested.store(true);
        CheckTerminatedLocked(lock, self);  // does not return
    }
    if (!target->started) {
        FinishThreadLocked(*target, exitCode);
        NotifyLocked(target->waiter);
        return TRUE;
    }
    if (!target->terminateRequested.load()) {
        target->terminateCode = exitCode;
        target->terminateRequested.store(true, std::memory_order_release);
    }
    if (target->inWait) {
        // Blocked in a platform wait: it parks as soon as it wakes, before it returns anything.
        FinishThreadLocked(*target, target->terminateCode);
        NotifyLocked(target->waiter);
        return TRUE;
    }
    // Running the program's own code: wait for it to reach a platform call.
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    qplat::WaitableObject* const objects[] = {target.get()};
    while (!target->finished) {
        CheckTerminatedLocked(lock, self);
        if (Clock::now() >= deadline) {
            target->terminateRequested.store(false);
            SetLastError(ERROR_BUSY);
            return FALSE;
        }
        Block(lock, self, objects, deadline);
    }
    return TRUE;
}

DWORD GetCurrentThreadId() {
    qplat::ThreadCheckpoint();
    return Self().id;
}

DWORD GetThreadId(HANDLE thread) {
    qplat::ThreadCheckpoint();
    auto state = ThreadOf(thread);
    return state ? state->id : 0;
}
