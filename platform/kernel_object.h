// Below the seam: the handle table that CloseHandle and the waits work on. Other stand-ins (the
// serial services, the class-library layer) register their own kinds of kernel object here, so
// that one CloseHandle releases every kind of handle. Not part of the Windows API.
#pragma once

#include <memory>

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
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);

// The object a handle names, or null (last error ERROR_INVALID_HANDLE) when the handle is unknown.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

}  // namespace qplat
