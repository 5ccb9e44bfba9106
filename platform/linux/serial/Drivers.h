// Below the seam: how CreateFileA obtains a driver for a device name.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/serial/SerialDevice.h"

namespace qplat {

// "virtual:<id>" of a live virtual pair end. Errors: ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED.
std::unique_ptr<SerialDevice> OpenVirtualDevice(const std::string& device, DWORD* error);
bool IsVirtualDeviceName(const std::string& device);

// Why a device could not be opened: the Win32 error, the errno behind it (0 when none), and
// whether it was refused for being this process's own terminal.
struct DeviceOpenError {
    DWORD error = 0;
    int errnoValue = 0;
    bool ownTerminal = false;
};

// A tty device path. Errors: ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE.
// The terminal this process runs in (its controlling terminal, /dev/tty, or a tty on its standard
// input, output or error) is refused with ERROR_ACCESS_DENIED and ownTerminal set.
std::unique_ptr<SerialDevice> OpenTermiosDevice(const std::string& path, DeviceOpenError* failure);

}  // namespace qplat
