// Why a port could not be opened, for front-ends that can say more than "failed": no such
// device, the device gone, not a serial device, the user's own terminal, permission denied (and
// who may open it), or held by another process (with its pid and name where /proc tells).
//
// Below the seam, with no Windows name: each platform implements it beside its serial services
// (Linux: platform/linux/serial). A platform that can tell less leaves the fields it cannot fill
// at their defaults; `kind` and `message` are always filled in.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace qplat {

enum class OpenFailureKind {
    kNone,              // nothing stands in the way of opening it now
    kNoSuchPort,        // no COMn of that number, or no such device
    kGone,              // a device node with no device behind it (unplugged?)
    kNotSerial,         // there is something, but not a serial device
    kOwnTerminal,       // the terminal this program runs in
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
    // kPermissionDenied: who may open the device, from its node. `group` is the group that may
    // read and write it, empty when no group other than root's may; `owner` is its owner's name.
    std::string group;
    std::string owner;
    std::string message;  // one line for a person

    // kInUse with no holder: the open was refused as busy, yet no program holds the device: it
    // is marked for exclusive use (a tty's exclusive flag) by one that ended without clearing it.
    bool leftExclusive = false;
    bool onPty = false;   // ... and it is a pty, which keeps the mark while its other end lives;
    int ptyMakerPid = 0;  // ... that end is held by this process (0 when unknown)
    std::string ptyMakerName;
};

// The failure of the last open of `name` in this process (on whichever thread it was made) when
// that open failed, also after a temporary COM alias for a device path is gone; otherwise what can
// be seen without opening the device (opening would move DTR and RTS), which on Windows is only
// whether the port exists. Never opens the device. `shownAs`, when given, is how the message names
// the port (e.g. the device path the user gave) instead of `name`.
//
// Linux's CreateFileA records each failure itself, with what it saw of the device at the time;
// on Windows the system keeps no such record, so the caller of CreateFileA notes it.
OpenFailure DescribeOpenFailure(const std::string& name, const std::string& shownAs = {});

// Notes how the open of `name` just ended: `error` is GetLastError() right after a failed
// CreateFileA, ERROR_SUCCESS after one that worked (which forgets an earlier failure). Nothing
// to do where CreateFileA records its failures itself (Linux).
void NoteOpenResult(const std::string& name, DWORD error);

// What a failed open of `device` with this Win32 error and errno means, as CreateFileA records it
// (the holder and the device's owner and group are looked up now).
OpenFailure DescribeOpenError(const std::string& device, DWORD error, int errnoValue);

// A process that has a device open.
struct PortHolder {
    int pid = 0;
    std::string name;  // its command name
};

// Other processes that have the device behind `name` (a COM name or a device path) open now,
// with or without a lock; empty for virtual ports and when none is seen. Only processes whose
// descriptors this user may look at can be seen.
std::vector<PortHolder> OtherHoldersOf(const std::string& name);

// The same for each of `names`, in their order, from one look at the system's processes (on
// Linux one pass over every process's descriptors, however many names): for a whole run of
// devices at once.
std::vector<std::vector<PortHolder>> OtherHoldersOfEach(const std::vector<std::string>& names);

// The programs of this platform known to open newly plugged serial adapters by themselves and to
// take a device's replies, as a phrase for an explanation ("ModemManager and brltty"); empty
// where none are known.
std::string UsualPortProbers();

}  // namespace qplat
