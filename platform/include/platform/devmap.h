// Below the seam: the COM device map, the one place that knows which COM ports exist and which
// Linux device (or in-process virtual port) each "COMn" names. The registry stand-in lists it under
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM; CreateFileA resolves "\\.\COMn" through it.
//
// Contract for every platform (Linux: platform/linux/devmap; on Windows over the registry's
// SERIALCOMM key): every call may come from any thread, reads the ports as they are at the time
// of the call, and reports a missing port as nullopt or 0, never as an error of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qplat::devmap {

struct Entry {
    int number = 0;         // n of "COMn", 1 ... 1024
    std::string name;       // "COMn": the registry value's data
    std::string valueName;  // the registry value's name: the device path, e.g. "/dev/ttyUSB0"
    std::string device;     // what CreateFileA opens: a device path, or "virtual:<id>"
};

// Every COM port that exists now, sorted by number; read afresh on every call.
std::vector<Entry> List();

// The entry for "COMn", "\\.\COMn" (any case) or n; nullopt when no such port exists.
std::optional<Entry> Find(int number);
std::optional<Entry> Resolve(const std::string& name);

// n of "COMn" or "\\.\COMn" (any case, n 1 ... 1024, no leading zeros); 0 for anything else.
int ParseComName(const std::string& name);

// In-process virtual ports: lists `device` ("virtual:<id>") as COM<number>. Number 0 picks the
// lowest free number. Returns the number, or 0 when it is taken or out of 1 ... 1024.
int RegisterVirtual(int number, const std::string& device);
void UnregisterVirtual(int number, const std::string& device);

// The COM number under which the device at `path` is listed (links resolved on both sides); when
// none lists it and `addAlias` is set, the lowest free number, registered for this process as
// RegisterVirtual does (UnregisterVirtual ends it). 0 when it has none.
int NumberForDevice(const std::string& path, bool addAlias);

// The number under which the device that a COM<n> link names is listed, when that link is not
// listed itself: a link to another COM link, or a second link to one device (the map lists each
// device once). 0 when no such link names a listed device.
int NumberNamedByLink(int number);

// The folders whose COM<n> symlinks add or override ports, lowest priority first.
std::vector<std::string> LinkFolders();

}  // namespace qplat::devmap
