// Reading the device-installation services' ids of a serial port's device nodes, apart from the
// services so that the reading can be tested on its own:
//   hardware ids   "USB\VID_0403&PID_6001&REV_0600", "FTDIBUS\COMPORT&VID_0403&PID_6001",
//                  "USB\VID_2341&PID_8036&REV_0100&MI_00" (one interface of a composite device)
//   instance ids   "USB\VID_10C4&PID_EA60\0001" (the last part the device's own serial number),
//                  "USB\VID_1A86&PID_7523\5&2B1C3F&0&2" (a device without one: the system made
//                  the last part up from where it is plugged in), "FTDIBUS\VID_0403+PID_6001+
//                  A50285BIA\0000" (a driver's own bus)
#pragma once

#include <optional>
#include <string>

namespace qplat::deviceids {

struct UsbIds {
    std::string vendorId;      // four lower-case hex digits
    std::string productId;     // likewise
    bool isInterface = false;  // MI_xx: one function of a composite device, not the device
};

// The USB ids an id names (VID_xxxx and PID_xxxx among its parts, split at '\', '&' and '+');
// nullopt when it names none, or names them malformed.
std::optional<UsbIds> ParseUsbIds(const std::string& id);

// The serial number in a USB device's instance id ("USB\VID_xxxx&PID_xxxx\SERIAL"): "" for an
// interface's id, for one the system generated (its last part has '&'), and for anything else.
std::string InstanceSerial(const std::string& instanceId);

// A friendly name without the " (COMn)" the system appends for `comName`: "USB Serial Port".
std::string WithoutComName(const std::string& friendlyName, const std::string& comName);

}  // namespace qplat::deviceids
