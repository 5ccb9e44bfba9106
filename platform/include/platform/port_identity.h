// Below the seam, with no Windows name: which adapter each COM port is. A COM number follows the
// name the system gave the device, which can move when adapters are unplugged and plugged again;
// the identity says what stays: the adapter's USB ids, its maker's and product's names, its
// serial number and the system's stable name for it.
//
// Contract for every platform (Linux: platform/linux/identity, over udev; on Windows over the
// device-installation services): every call may come from any thread and reads the ports as they
// are at the time of the call. A field the platform cannot tell is left empty; a port that is not
// on USB has no USB fields. Nothing here opens a port (opening would move its modem lines).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/open_failure.h"

namespace qplat {

struct PortIdentity {
    std::string comName;  // "COMn"
    std::string device;   // what the port opens: a device path, or "virtual:<id>"
    // The system's stable name for the adapter, one that survives replugging and other adapters
    // coming and going (on Linux its /dev/serial/by-id link); empty when it has none.
    std::string stableName;
    std::string vendorId;   // USB vendor id, four lower-case hex digits; empty when not on USB
    std::string productId;  // USB product id, likewise
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    // Other processes that have the port open now (only those this user may look at).
    std::vector<PortHolder> holders;
    // An in-process port, such as the demo device: no hardware behind it.
    bool isVirtual = false;

    bool IsUsb() const { return !vendorId.empty(); }
};

// The identity of every COM port the device map lists now, in its order.
std::vector<PortIdentity> ListPortIdentities();

// The identity of the port `name` stands for: "COMn", "\\.\COMn" or a device path (links
// resolved); nullopt when the device map lists no such port.
std::optional<PortIdentity> IdentifyPort(const std::string& name);

// The same for each of `names`, in their order: each port looked up once, and who holds them
// seen in one look at the system's processes for all of them.
std::vector<std::optional<PortIdentity>> IdentifyPorts(const std::vector<std::string>& names);

}  // namespace qplat
