// Below the seam: the handle table that CloseHandle and the waits work on. Other stand-ins (the
// serial services, the class-library layer) register their own kinds of kernel object here, so
// that one CloseHandle releases every kind of handle. Not part of the Windows API.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/winkernel.h"
#include "platform/wintypes.h"

namespace qplat {

class KernelObject {
  public:
    virtual ~KernelObject() = default;
    // Called once, when the last handle naming the object is closed. Operations still running on
    // other threads keep the object alive through their own shared_ptr.
    virtual void OnLastHandleClosed() {}
};

// Adds an object to the table and returns a fresh handle (never null, never the invalid value).
// Handle values are never handed out twice in the life of the process, so a stale handle names
// nothing rather than a newer object. An object may be registered more than once; it is told of
// its last handle when the last of its handles is closed.
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);

// The object a handle names, or null (last error ERROR_INVALID_HANDLE) when the handle is unknown.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

// The object a handle names if it is of kind T; else null with last error ERROR_INVALID_HANDLE.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    auto object = std::dynamic_pointer_cast<T>(LookupHandle(handle));
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return object;
}

namespace detail {
struct Waiter;
struct WaitAccess;
}  // namespace detail

// A kernel object that WaitForSingleObject, WaitForMultipleObjects and MsgWaitForMultipleObjects
// can wait on (events and threads are of this kind). The signal state lives in the derived class
// and is read and changed only under the platform's single wait lock: read it in
// IsSignaledLocked, change it inside ChangeState, which then wakes the waiting threads.
class WaitableObject : public KernelObject {
  public:
    // With the wait lock held: whether a wait on this object would be satisfied now.
    virtual bool IsSignaledLocked() const = 0;
    // With the wait lock held, when a wait is satisfied by this object: take the signal (an
    // auto-reset event resets itself here). Must not block or call back into the platform.
    virtual void AcquireLocked() {}

  protected:
    // Runs `change` under the wait lock and wakes every thread that waits on this object. The
    // change must not block or call back into the platform.
    void ChangeState(const std::function<void()>& change);

  private:
    friend struct detail::WaitAccess;
    std::vector<detail::Waiter*> waiters_;  // guarded by the wait lock
};

// To be called at the entry of every platform call that may be made by a thread of the program.
// If the calling thread has been terminated by TerminateThread it never returns from here: the
// thread is frozen for good (see TerminateThread in winkernel.h). Costs one atomic load otherwise.
void ThreadCheckpoint();

}  // namespace qplat
