// Why a port could not be opened, for front-ends that can say more than "failed": no such
// device, permission denied, or held by another process (with its pid and name where /proc tells).
//
// Below the seam, with no Windows name: each platform implements it beside its serial services
// (Linux: platform/linux/serial). A platform that can tell less leaves the fields it cannot fill
// at their defaults; `kind` and `message` are always filled in.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace qplat {

enum class OpenFailureKind {
    kNone,              // nothing stands in the way of opening it now
    kNoSuchPort,        // no COMn of that number, no such device, or not a serial device
    kPermissionDenied,  // the device exists but this user may not open it
    kInUse,             // another handle, in this process or another, holds it
    kOther,
};

struct OpenFailure {
    OpenFailureKind kind = OpenFailureKind::kNone;
    DWORD error = 0;         // the Win32 error CreateFileA gives for it
    int errnoValue = 0;      // the system's reason, where there is one
    std::string device;      // what the name stands for; empty when it names no port
    int holderPid = 0;       // kInUse: the holding process, 0 when unknown
    std::string holderName;  // its command name
    std::string message;     // one line for a person
};

// Describes the last failed CreateFileA of `name` on this thread when there was one; otherwise
// looks without opening the device (opening would move DTR and RTS).
OpenFailure DescribeOpenFailure(const std::string& name);

}  // namespace qplat
