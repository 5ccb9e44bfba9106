// Window objects, message queues, sent messages and the hook for a foreign event loop.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/linux/kernel/internal.h"
#include "platform/message_pump.h"
#include "platform/winkernel.h"
#include "platform/winuser.h"

namespace qplat::detail {
namespace {

using Hook = std::shared_ptr<const std::function<void()>>;

// The table and whoever has looked a window up share ownership, so a Window found under the lock
// stays valid after its entry is erased. The fields are guarded by the wait lock; className is not
// changed once the window is in the table, so CreateWindowExA can hand out its c_str() after
// unlocking.
struct Window {
    HWND hwnd = nullptr;
    std::shared_ptr<ThreadState> owner;
    WNDPROC proc = nullptr;
    LONG_PTR userData = 0;
    std::string className;
    std::string text;
    DWORD style = 0;
    DWORD exStyle = 0;
    int x = 0, y = 0, width = 0, height = 0;
    HWND parent = nullptr;
    // Set by DestroyWindow before it sends WM_DESTROY and not cleared again; a nested call for the
    // same window sees it and returns at once.
    bool destroying = false;
};

// The table key is the lower-case name, while `name` keeps the spelling given at registration,
// which windows copy as their className.
struct WindowClass {
    WNDCLASSA definition{};
    std::string name;
    ATOM atom = 0;
};

// Guarded by the wait lock, never destroyed.
struct Windowing {
    std::unordered_map<std::uintptr_t, std::shared_ptr<Window>> windows;
    std::unordered_map<std::string, WindowClass> classes;  // by lower-case name
    // Atoms count up from 0xC000 (then 0xC001, ...). They must stay below 0x10000, because
    // CreateWindowExA tells an atom from a string pointer by that bound.
    ATOM nextAtom = 0xC000;
};

Windowing& State() {
    static auto* state = new Windowing;
    return *state;
}

std::string Lower(LPCSTR text) {
    std::string result(text);
    for (char& c : result) {
        // tolower is undefined for negative values, so a char with its high bit set must pass
        // through unsigned char first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

// Needs the wait lock. Returns null for an unknown or null handle and leaves the last error alone,
// so each caller sets the one that fits.
std::shared_ptr<Window> FindWindowLocked(HWND hwnd) {
    auto& windows = State().windows;
    auto it = windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
    return it == windows.end() ? nullptr : it->second;
}

// Ends a sent message and wakes its sender, which blocks in SendMessageA. The first completion
// wins: a message already ended by ReleaseQueueLocked keeps its result when the handling thread
// comes to complete it later.
void CompleteLocked(SentMessage& message, LRESULT result) {
    if (!message.done) {
        message.done = true;
        message.result = result;
        NotifyLocked(message.sender->waiter);
    }
}

// Drops a window from the table; what is queued for it is dropped and its senders released.
void RemoveWindowLocked(const Window& window) {
    // The caller must hold its own shared_ptr to the window: this erases the table's reference,
    // and `window` is still read below.
    State().windows.erase(reinterpret_cast<std::uintptr_t>(window.hwnd));
    MessageQueue& queue = window.owner->queue;
    std::erase_if(queue.posted, [&](const MSG& msg) { return msg.hwnd == window.hwnd; });
    // Senders wait without a deadline, so a message may not simply vanish from the queue; it is
    // completed with result 0 first.
    std::erase_if(queue.sent, [&](const std::shared_ptr<SentMessage>& message) {
        if (message->hwnd != window.hwnd) {
            return false;
        }
        CompleteLocked(*message, 0);
        return true;
    });
}

// Queues the message and wakes the thread, but returns the wake hook instead of calling it: the
// caller still holds the wait lock, and the hook must run without it. The shared copy keeps the
// function alive even if the owner replaces its hook in between.
Hook PostLocked(ThreadState& thread, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG msg{};
    msg.hwnd = hwnd;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds of the monotonic clock, computed in 64 bits and then cut to 32: 12 s and
    // 345,678,901 ns give 12345. The value wraps after about 49.7 days, so compare times by
    // unsigned difference.
    msg.time = static_cast<DWORD>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                  static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
    thread.queue.posted.push_back(msg);
    thread.queue.newInput = true;
    NotifyLocked(thread.waiter);
    return thread.queue.wakeHook;
}

// Call it only after releasing the wait lock. A thread without a hook has a null pointer here,
// which is ignored.
void CallHook(const Hook& hook) {
    if (hook && *hook) {
        (*hook)();
    }
}

// A filter of -1 passes only thread messages (null window), and null passes messages for any
// window. The range is inclusive, and 0 to 0 means no range at all rather than message 0 alone.
bool Matches(const MSG& msg, HWND filter, UINT filterMin, UINT filterMax) {
    if (filter == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) {
        if (msg.hwnd != nullptr) {
            return false;
        }
    } else if (filter != nullptr && msg.hwnd != filter) {
        return false;
    }
    return (filterMin == 0 && filterMax == 0) ||
           (msg.message >= filterMin && msg.message <= filterMax);
}

// Takes (or, with remove false, copies) the first posted message that passes the filter;
// WM_QUIT comes when no other message passes.
bool TakePostedLocked(ThreadState& self, MSG* out, HWND filter, UINT filterMin, UINT filterMax,
                      bool remove) {
    MessageQueue& queue = self.queue;
    // Cleared even if nothing passes the filter or the message is only copied: the owner has now
    // looked at the queue, and only a later post counts as new input.
    queue.newInput = false;
    auto it = std::find_if(queue.posted.begin(), queue.posted.end(), [&](const MSG& msg) {
        return Matches(msg, filter, filterMin, filterMax);
    });
    if (it != queue.posted.end()) {
        *out = *it;
        if (remove) {
            queue.posted.erase(it);
        }
        return true;
    }
    // PostQuitMessage sets a flag instead of queueing a message, so WM_QUIT is built here. The
    // message range applies to it but the window filter does not, so a loop that filters on one
    // window still sees the quit.
    const bool quitPasses =
        (filterMin == 0 && filterMax == 0) || (WM_QUIT >= filterMin && WM_QUIT <= filterMax);
    if (queue.quitPending && quitPasses) {
        *out = MSG{};
        out->message = WM_QUIT;
        out->wParam = static_cast<WPARAM>(queue.quitCode);
        if (remove) {
            queue.quitPending = false;
        }
        return true;
    }
    return false;
}

// A window filter of GetMessageA / PeekMessageA: null, -1, or a window of the calling thread.
bool FilterIsValidLocked(HWND filter, const ThreadState& self) {
    if (filter == nullptr || filter == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) {
        return true;
    }
    auto window = FindWindowLocked(filter);
    return window && window->owner.get() == &self;
}

}  // namespace

// Entered and left with the wait lock held, but the lock is free while the procedure runs, so
// callers must re-examine whatever they knew about the queue. It takes one message per call;
// callers loop to drain the queue.
bool ServeOneSentLocked(Lock& lock, ThreadState& self) {
    if (self.queue.sent.empty()) {
        return false;
    }
    std::shared_ptr<SentMessage> message = std::move(self.queue.sent.front());
    self.queue.sent.pop_front();
    // While in handling, the message is in no queue. This entry lets ReleaseQueueLocked find it
    // and free the sender if the thread ends in the middle of the procedure.
    self.serving.push_back(message);
    auto window = FindWindowLocked(message->hwnd);
    // The procedure is read now, not when the message was sent, so a replacement made by
    // SetWindowLongPtrA meanwhile takes effect. If the window is gone, the sender gets 0.
    WNDPROC proc = window && window->owner.get() == &self ? window->proc : nullptr;
    lock.unlock();
    // A depth rather than a flag, because the procedure may itself wait in SendMessageA and serve
    // another message there. Only the owner thread touches it, so it needs no lock.
    ++self.inSendDepth;
    const LRESULT result =
        proc ? proc(message->hwnd, message->message, message->wParam, message->lParam) : 0;
    --self.inSendDepth;
    lock.lock();
    // Erased by identity, which does nothing if ReleaseQueueLocked has already emptied the list.
    std::erase(self.serving, message);
    CompleteLocked(*message, result);
    return true;
}

// Called with the wait lock held. It must release everyone who waits for this thread, since
// senders block without a deadline; both queued and half-handled messages therefore end with
// result 0.
void ReleaseQueueLocked(ThreadState& thread) {
    MessageQueue& queue = thread.queue;
    for (auto& message : queue.sent) {
        CompleteLocked(*message, 0);
    }
    queue.sent.clear();
    for (auto& message : thread.serving) {
        CompleteLocked(*message, 0);
    }
    thread.serving.clear();
    queue.posted.clear();
    queue.quitPending = false;
    queue.newInput = false;
    // Its windows go with it. No WM_DESTROY: the thread runs no more code of the program.
    std::erase_if(State().windows,
                  [&](const auto& entry) { return entry.second->owner.get() == &thread; });
    // What it sent and still waits for is withdrawn, unless already in hand.
    for (auto& [target, message] : thread.outgoing) {
        // If the target has not begun the message, removing it keeps the procedure from running
        // for a sender that has ended.
        std::erase(target->queue.sent, message);
        // Set directly, as there is no sender left to wake. A target already handling the message
        // finds it done, and CompleteLocked then leaves it alone.
        message->done = true;
    }
    thread.outgoing.clear();
}

}  // namespace qplat::detail

using namespace qplat::detail;

namespace qplat {

void SetQueueWakeHook(std::function<void()> hook) {
    ThreadState& self = Self();
    Hook previous;
    // An empty function is stored as null, which is how a hook is removed.
    Hook current = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    bool pending = false;
    {
        std::lock_guard lock(WaitLock());
        // Moved out so that the old hook, if this was its last reference, is destroyed on return
        // and not under the wait lock, where destructors of its captured objects could run into
        // that lock.
        previous = std::move(self.queue.wakeHook);
        self.queue.wakeHook = current;
        // Tested in the same locked section that installs the hook: a message queued earlier is
        // seen here, and one queued later already finds the new hook. Splitting the two would
        // leave a gap in which a wake-up is lost.
        pending = !self.queue.sent.empty() || !self.queue.posted.empty() || self.queue.quitPending;
    }
    if (pending) {
        CallHook(current);
    }
}

bool DispatchPendingMessages(int* quitCode) {
    ThreadState& self = Self();
    ThreadCheckpoint();
    Lock lock(WaitLock());
    while (ServeOneSentLocked(lock, self)) {
    }
    self.queue.newInput = false;
    // The count taken here bounds the loop. With 3 messages queued and a first handler that posts
    // a fourth, 3 are dispatched and the fourth stays for the next call.
    std::size_t count = self.queue.posted.size();
    // The queue may run out before the count does, since a handler can take messages in a nested
    // loop or destroy a window and drop its messages.
    while (count-- > 0 && !self.queue.posted.empty()) {
        CheckTerminatedLocked(lock, self);
        MSG msg = self.queue.posted.front();
        // Removed before it is dispatched, so a nested message loop in the handler does not meet
        // the same message again.
        self.queue.posted.pop_front();
        // DispatchMessageA takes the wait lock itself, and the mutex is not recursive; holding it
        // here would deadlock.
        lock.unlock();
        DispatchMessageA(&msg);
        lock.lock();
        while (ServeOneSentLocked(lock, self)) {
        }
    }
    if (!self.queue.quitPending) {
        return false;
    }
    // The flag is consumed even when the caller passes no quitCode, so the quit is reported once.
    self.queue.quitPending = false;
    if (quitCode) {
        *quitCode = self.queue.quitCode;
    }
    return true;
}

}  // namespace qplat

ATOM RegisterClassA(const WNDCLASSA* windowClass) {
    qplat::ThreadCheckpoint();
    if (windowClass == nullptr || windowClass->lpszClassName == nullptr ||
        *windowClass->lpszClassName == '\0' || windowClass->lpfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard lock(WaitLock());
    auto& state = State();
    const std::string key = Lower(windowClass->lpszClassName);
    // Keys are lower case, so "MainWnd" and "MAINWND" name the same class and the second
    // registration fails.
    if (state.classes.contains(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // operator[] creates the entry, so it comes after the checks; a refused registration leaves
    // nothing in the table.
    WindowClass& entry = state.classes[key];
    entry.definition = *windowClass;
    entry.name = windowClass->lpszClassName;
    entry.definition.lpszClassName = nullptr;  // the caller's string need not outlive the call
    entry.definition.lpszMenuName = nullptr;
    entry.atom = state.nextAtom++;
    return entry.atom;
}

// Works in two stages: the window is entered in the table under the wait lock, then WM_CREATE is
// sent with the lock released, so the procedure can already use the handle and call other window
// functions.
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, void* menu, void* instance, LPVOID param) {
    auto self = SelfShared();
    qplat::ThreadCheckpoint();
    if (className == nullptr) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    auto window = std::make_shared<Window>();
    {
        std::lock_guard lock(WaitLock());
        auto& state = State();
        const WindowClass* found = nullptr;
        const auto value = reinterpret_cast<std::uintptr_t>(className);
        // Must be tested before Lower, which would read a small atom value as a string address.
        // Classes are keyed by name, so an atom needs a scan.
        if (value < 0x10000) {  // an atom
            for (const auto& [key, entry] : state.classes) {
                if (entry.atom == value) {
                    found = &entry;
                }
            }
        } else {
            auto it = state.classes.find(Lower(className));
            found = it == state.classes.end() ? nullptr : &it->second;
        }
        if (found == nullptr) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        if (parent != nullptr && !FindWindowLocked(parent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        window->hwnd = reinterpret_cast<HWND>(NextHandleValue());
        window->owner = self;
        // Each window has its own copy, so replacing the procedure of one window affects neither
        // its class nor other windows.
        window->proc = found->definition.lpfnWndProc;
        window->className = found->name;
        window->text = windowName ? windowName : "";
        window->style = style;
        window->exStyle = exStyle;
        window->x = x;
        window->y = y;
        window->width = width;
        window->height = height;
        window->parent = parent;
        // SendMessageA finds the window through this table, so the entry must exist before
        // WM_CREATE is sent.
        state.windows.emplace(reinterpret_cast<std::uintptr_t>(window->hwnd), window);
    }
    // Filled by position in the structure's own order: height comes before width and y before x,
    // the reverse of this function's parameters.
    CREATESTRUCTA create{param,
                         instance,
                         menu,
                         parent,
                         height,
                         width,
                         y,
                         x,
                         static_cast<LONG>(style),
                         windowName,
                         window->className.c_str(),
                         exStyle};
    HWND hwnd = window->hwnd;
    // The calling thread owns the window, so this is a direct call and `create` on the stack
    // outlives it. A result of -1 refuses the creation.
    if (SendMessageA(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(hwnd);
        // Set after DestroyWindow, because the WM_DESTROY handler it runs may change the last
        // error.
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return hwnd;
}

// Only the owning thread may destroy a window. The order is WM_DESTROY to the window, then its
// children, then removal from the table, so the handle and the children still exist while the
// handler runs.
BOOL DestroyWindow(HWND hwnd) {
    ThreadState& self = Self();
    qplat::ThreadCheckpoint();
    WNDPROC proc = nullptr;
    {
        std::lock_guard lock(WaitLock());
        auto window = FindWindowLocked(hwnd);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (window->owner.get() != &self) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (window->destroying) {
            return TRUE;  // already on its way (DestroyWindow from its own WM_DESTROY)
        }
        // Set under the lock before the procedure is called; otherwise a handler that calls
        // DestroyWindow on its own window would recurse without end.
        window->destroying = true;
        proc = window->proc;
    }
    CallWindowProcA(proc, hwnd, WM_DESTROY, 0, 0);
    std::vector<HWND> children;
    {
        // Collected after WM_DESTROY, so children the handler destroyed or created are accounted
        // for. The handles are copied out because the recursive calls take the lock and erase from
        // this map. Children owned by other threads are left out, as this thread may not destroy
        // them.
        std::lock_guard lock(WaitLock());
        for (const auto& [value, window] : State().windows) {
            if (window->parent == hwnd && window->owner.get() == &self) {
                children.push_back(window->hwnd);
            }
        }
    }
    for (HWND child : children) {
        DestroyWindow(child);
    }
    std::lock_guard lock(WaitLock());
    if (auto window = FindWindowLocked(hwnd)) {
        RemoveWindowLocked(*window);
    }
    return TRUE;
}

BOOL IsWindow(HWND hwnd) {
    qplat::ThreadCheckpoint();
    std::lock_guard lock(WaitLock());
    return FindWindowLocked(hwnd) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
    qplat::ThreadCheckpoint();
    std::lock_guard lock(WaitLock());
    auto window = FindWindowLocked(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (processId) {
        *processId = static_cast<DWORD>(getpid());
    }
    return window->owner->id;
}

// A stored value of 0 looks like a failure, and success leaves the last error untouched; a caller
// that must tell them apart clears the last error first.
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) {
    qplat::ThreadCheckpoint();
    std::lock_guard lock(WaitLock());
    auto window = FindWindowLocked(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (index) {
        case GWLP_WNDPROC:
            return reinterpret_cast<LONG_PTR>(window->proc);
        case GWLP_USERDATA:
            return window->userData;
        default:
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
    }
}

LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
    qplat::ThreadCheckpoint();
    std::lock_guard lock(WaitLock());
    auto window = FindWindowLocked(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR previous = 0;
    switch (index) {
        case GWLP_WNDPROC:
            // Together with the check in RegisterClassA this keeps every window's procedure
            // non-null, which SendMessageA and DispatchMessageA rely on when they call it
            // untested.
            if (value == 0) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return 0;
            }
            // The old procedure is returned so that the new one can pass messages on to it through
            // CallWindowProcA. A call already running continues in the old one.
            previous = reinterpret_cast<LONG_PTR>(window->proc);
            window->proc = reinterpret_cast<WNDPROC>(value);
            break;
        case GWLP_USERDATA:
            previous = window->userData;
            window->userData = value;
            break;
        default:
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
    }
    // A previous value of 0 is only a failure when the last error says so.
    SetLastError(ERROR_SUCCESS);
    return previous;
}

// Runs the procedure on the calling thread, without the wait lock and without checking that the
// window exists or who owns it.
LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    qplat::ThreadCheckpoint();
    return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    qplat::ThreadCheckpoint();
    switch (message) {
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_SETTEXT: {
            std::lock_guard lock(WaitLock());
            auto window = FindWindowLocked(hwnd);
            if (!window) {
                return FALSE;
            }
            const char* text = reinterpret_cast<const char*>(lParam);
            // The text is copied, so the sender's buffer need only last for the call. A null
            // pointer clears the text.
            window->text = text ? text : "";
            return TRUE;
        }
        case WM_GETTEXT: {
            std::lock_guard lock(WaitLock());
            auto window = FindWindowLocked(hwnd);
            char* buffer = reinterpret_cast<char*>(lParam);
            if (!window || buffer == nullptr || wParam == 0) {
                return 0;
            }
            // wParam is the buffer size including the terminator: "Hello" with wParam 4 copies
            // "Hel", adds the null and returns 3. The test above excludes 0, for which wParam - 1
            // would wrap to a huge length.
            const std::size_t length = std::min<std::size_t>(window->text.size(), wParam - 1);
            std::memcpy(buffer, window->text.data(), length);
            buffer[length] = '\0';
            return static_cast<LRESULT>(length);
        }
        case WM_GETTEXTLENGTH: {
            std::lock_guard lock(WaitLock());
            auto window = FindWindowLocked(hwnd);
            return window ? static_cast<LRESULT>(window->text.size()) : 0;
        }
        // WM_CREATE also ends here, and since 0 is not -1, a procedure that passes it on lets the
        // creation succeed.
        default:
            return 0;
    }
}

BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (hwnd == nullptr) {
        // Without a window the message goes to the caller's own queue as a thread message.
        return PostThreadMessageA(GetCurrentThreadId(), message, wParam, lParam);
    }
    qplat::ThreadCheckpoint();
    Hook hook;
    {
        std::lock_guard lock(WaitLock());
        auto window = FindWindowLocked(hwnd);
        if (!window || window->owner->finished) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        hook = PostLocked(*window->owner, hwnd, message, wParam, lParam);
    }
    // Called after the lock is released, using the copy taken under it; the hook may then take
    // locks of the foreign loop.
    CallHook(hook);
    return TRUE;
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    Self();  // so that a thread may post to itself before anything else
    qplat::ThreadCheckpoint();
    Hook hook;
    {
        std::lock_guard lock(WaitLock());
        auto thread = FindThreadLocked(threadId);
        if (!thread || thread->finished) {
            SetLastError(ERROR_INVALID_THREAD_ID);
            return FALSE;
        }
        // Thread messages carry a null window, and DispatchMessageA returns 0 for them without
        // calling anything. A receiver has to act on them in its own message loop.
        hook = PostLocked(*thread, nullptr, message, wParam, lParam);
    }
    CallHook(hook);
    return TRUE;
}

void PostQuitMessage(int exitCode) {
    ThreadState& self = Self();
    qplat::ThreadCheckpoint();
    Hook hook;
    {
        std::lock_guard lock(WaitLock());
        // A second call before the quit is taken only replaces the exit code; one WM_QUIT results.
        // No waiter is notified, because the queue belongs to the thread running this code.
        self.queue.quitPending = true;
        self.queue.quitCode = exitCode;
        self.queue.newInput = true;
        hook = self.queue.wakeHook;
    }
    CallHook(hook);
}

// A window of the calling thread gets a direct procedure call. For another thread's window the
// message is queued there, the owner is woken, and the caller blocks until CompleteLocked marks it
// done: after handling, when the window is removed, or when its thread ends.
LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto selfShared = SelfShared();
    ThreadState& self = *selfShared;
    qplat::ThreadCheckpoint();
    Lock lock(WaitLock());
    auto window = FindWindowLocked(hwnd);
    if (!window || window->owner->finished) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (window->owner.get() == &self) {
        WNDPROC proc = window->proc;
        // The procedure may call functions that take the wait lock, so it runs unlocked. This path
        // leaves inSendDepth alone, so InSendMessage does not count such a call.
        lock.unlock();
        return proc(hwnd, message, wParam, lParam);
    }
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = hwnd;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = lParam;
    sent->sender = selfShared;
    std::shared_ptr<ThreadState> owner = window->owner;
    // Only the owner's record is needed from here on; keeping the reference would hold a destroyed
    // window in memory for the whole wait.
    window.reset();
    owner->queue.sent.push_back(sent);
    NotifyLocked(owner->waiter);
    // Recorded so that ReleaseQueueLocked can withdraw the message if this thread ends while it
    // waits.
    self.outgoing.emplace_back(owner, sent);
    Hook hook = owner->queue.wakeHook;
    lock.unlock();
    CallHook(hook);
    lock.lock();
    for (;;) {
        CheckTerminatedLocked(lock, self);
        if (sent->done) {
            break;
        }
        // Serving incoming messages while waiting prevents a deadlock: if A sends to B and B's
        // handler sends back to A, B can finish only once A has handled that message.
        if (ServeOneSentLocked(lock, self)) {
            continue;
        }
        // Returning from Block does not mean the message is done, since any post to this thread
        // also wakes it; the loop tests `done` again.
        Block(lock, self, {}, std::nullopt);
    }
    std::erase_if(self.outgoing, [&](const auto& entry) { return entry.second == sent; });
    return sent->result;
}

BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    ThreadState& self = Self();
    qplat::ThreadCheckpoint();
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        // -1 is not zero, so a loop that tests only for a nonzero result treats this error as a
        // message.
        return -1;
    }
    Lock lock(WaitLock());
    for (;;) {
        CheckTerminatedLocked(lock, self);
        if (ServeOneSentLocked(lock, self)) {
            continue;
        }
        // Checked on each pass, because a sent message just served, or one handled after a
        // wake-up, may have destroyed the filter window.
        if (!FilterIsValidLocked(hwnd, self)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
        if (TakePostedLocked(self, msg, hwnd, filterMin, filterMax, true)) {
            return msg->message == WM_QUIT ? FALSE : TRUE;
        }
        Block(lock, self, {}, std::nullopt);
    }
}

BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    ThreadState& self = Self();
    qplat::ThreadCheckpoint();
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Lock lock(WaitLock());
    // Sent messages are served even when no posted message passes the filter, so a thread that
    // only polls still answers its senders.
    while (ServeOneSentLocked(lock, self)) {
    }
    CheckTerminatedLocked(lock, self);
    if (!FilterIsValidLocked(hwnd, self)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Without PM_REMOVE the message, or the pending quit, stays for the next call. WM_QUIT returns
    // TRUE here, unlike in GetMessageA, so callers must look at msg->message.
    return TakePostedLocked(self, msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0)
               ? TRUE
               : FALSE;
}

LRESULT DispatchMessageA(const MSG* msg) {
    ThreadState& self = Self();
    qplat::ThreadCheckpoint();
    if (msg == nullptr || msg->hwnd == nullptr) {
        return 0;
    }
    WNDPROC proc = nullptr;
    {
        std::lock_guard lock(WaitLock());
        auto window = FindWindowLocked(msg->hwnd);
        // The window may have been destroyed after the message was taken from the queue.
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (window->owner.get() != &self) {
            SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
            return 0;
        }
        proc = window->proc;
    }
    return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// Adds no character messages to the queue and returns FALSE.
BOOL TranslateMessage(const MSG*) {
    qplat::ThreadCheckpoint();
    return FALSE;
}

BOOL InSendMessage() {
    qplat::ThreadCheckpoint();
    // Counts only messages served for other threads. The field belongs to the calling thread, so
    // it is read without the lock.
    return Self().inSendDepth > 0 ? TRUE : FALSE;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, DWORD wakeMask) {
    // A null array is accepted with a count of 0, which waits on the message queue alone.
    if (count > 0 && handles == nullptr) {
        qplat::ThreadCheckpoint();
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // WaitCore takes a mask of 0 as a plain wait that ignores the queue, so 0 is replaced by
    // QS_SENDMESSAGE, which keeps sent messages served without ending the wait for posted ones.
    return WaitCore(std::span<const HANDLE>(handles, count), waitAll != FALSE, milliseconds, true,
                    wakeMask == 0 ? QS_SENDMESSAGE : wakeMask);
}
