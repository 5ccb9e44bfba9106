// Below the seam: how CreateFileA obtains a driver for a device name.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/serial/SerialDevice.h"

namespace qplat {

// "virtual:<id>" of a live virtual pair end. Errors: ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED.
std::unique_ptr<SerialDevice> OpenVirtualDevice(const std::string& device, DWORD* error);
bool IsVirtualDeviceName(const std::string& device);

// A tty device path. Errors: ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE.
// *errnoOut is the errno behind the failure (0 when none).
std::unique_ptr<SerialDevice> OpenTermiosDevice(const std::string& path, DWORD* error,
                                                int* errnoOut);

}  // namespace qplat
