// The ports' identity on Windows: the ports of the COM device map, each with the device node
// whose "PortName" names it (the Ports and Modem classes of the device-installation services).
// The node's hardware id gives the USB ids; the serial number is the last part of the USB
// device's instance id, that of the node itself or of the first USB device above it (a driver's
// own bus such as FTDI's, or one interface of a composite device, sits below it), where the
// device has one of its own. The maker is the driver's (SPDRP_MFG), the product the friendly
// name without its " (COMn)", the stable name the node's instance id, which stays the same when
// the adapter is replugged (where it has no serial number, while it is plugged into the same
// socket). Which processes hold a port is not looked up here: that field stays empty.
#include <map>
#include <vector>

#include "platform/devmap.h"
#include "platform/port_identity.h"
#include "platform/windows.h"
#include "platform/windows/identity/DeviceIds.h"
// After <windows.h>, which they build on.
#include <cfgmgr32.h>
#include <setupapi.h>

namespace qplat {

namespace {

// GUID_DEVCLASS_PORTS and GUID_DEVCLASS_MODEM (devguid.h), here so that no GUID library is
// needed.
constexpr GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID kModemClass = {
    0x4d36e96d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// A composite device's interface over a hub over a hub ... is never this deep.
constexpr int kMaxAncestors = 16;

struct Node {
    std::string instanceId;
    std::string vendorId;
    std::string productId;
    std::string serialNumber;
    std::string manufacturer;
    std::string product;
};

// A text property; the first string of a list (the hardware ids); "" when it has none.
std::string Property(HDEVINFO devices, SP_DEVINFO_DATA* device, DWORD property) {
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyA(devices, device, property, nullptr, nullptr, 0, &size);
    if (size == 0) {
        return "";
    }
    std::vector<char> buffer(size + 2, '\0');
    if (!SetupDiGetDeviceRegistryPropertyA(devices, device, property, nullptr,
                                           reinterpret_cast<BYTE*>(buffer.data()), size, nullptr)) {
        return "";
    }
    return std::string(buffer.data());
}

std::string InstanceId(DEVINST node) {
    char id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDA(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) {
        return "";
    }
    return id;
}

bool IsUsbDevice(const std::string& instanceId) {
    const std::optional<deviceids::UsbIds> ids = deviceids::ParseUsbIds(instanceId);
    return instanceId.size() > 4 &&
           (instanceId.compare(0, 4, "USB\\") == 0 || instanceId.compare(0, 4, "usb\\") == 0) &&
           ids && !ids->isInterface;
}

// The USB fields of the port's node: its own ids, or failing them those of the USB device above.
void ReadUsb(DEVINST nodeHandle, const std::string& hardwareId, Node* node) {
    std::optional<deviceids::UsbIds> ids = deviceids::ParseUsbIds(hardwareId);
    if (!ids) {
        ids = deviceids::ParseUsbIds(node->instanceId);
    }
    std::string usbDevice = IsUsbDevice(node->instanceId) ? node->instanceId : "";
    DEVINST at = nodeHandle;
    for (int depth = 0; usbDevice.empty() && depth < kMaxAncestors; ++depth) {
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, at, 0) != CR_SUCCESS) {
            break;
        }
        at = parent;
        const std::string id = InstanceId(at);
        if (IsUsbDevice(id)) {
            usbDevice = id;
        }
    }
    if (!ids && !usbDevice.empty()) {
        ids = deviceids::ParseUsbIds(usbDevice);
    }
    if (!ids) {
        return;  // not on USB
    }
    node->vendorId = ids->vendorId;
    node->productId = ids->productId;
    node->serialNumber = deviceids::InstanceSerial(usbDevice);
}

// The present device nodes of serial ports, by COM number.
std::map<int, Node> PortNodes() {
    std::map<int, Node> nodes;
    for (const GUID& deviceClass : {kPortsClass, kModemClass}) {
        const HDEVINFO devices =
            SetupDiGetClassDevsA(&deviceClass, nullptr, nullptr, DIGCF_PRESENT);
        if (devices == INVALID_HANDLE_VALUE) {
            continue;
        }
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        for (DWORD i = 0; SetupDiEnumDeviceInfo(devices, i, &device); ++i) {
            const HKEY key =
                SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
            if (key == INVALID_HANDLE_VALUE) {
                continue;
            }
            char port[64] = {};
            DWORD size = sizeof port - 1;
            DWORD type = 0;
            const bool hasPort =
                RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(port),
                                 &size) == ERROR_SUCCESS &&
                type == REG_SZ;
            RegCloseKey(key);
            const int number = hasPort ? devmap::ParseComName(port) : 0;
            if (number == 0 || nodes.count(number) != 0) {
                continue;
            }
            Node node;
            node.instanceId = InstanceId(device.DevInst);
            node.manufacturer = Property(devices, &device, SPDRP_MFG);
            std::string comName = "COM";
            comName += std::to_string(number);
            node.product =
                deviceids::WithoutComName(Property(devices, &device, SPDRP_FRIENDLYNAME), comName);
            if (node.product.empty()) {
                node.product = Property(devices, &device, SPDRP_DEVICEDESC);
            }
            ReadUsb(device.DevInst, Property(devices, &device, SPDRP_HARDWAREID), &node);
            nodes.emplace(number, std::move(node));
        }
        SetupDiDestroyDeviceInfoList(devices);
    }
    return nodes;
}

PortIdentity FromEntry(const devmap::Entry& entry, const std::map<int, Node>& nodes) {
    PortIdentity port;
    port.comName = entry.name;
    port.device = entry.device;
    if (const auto found = nodes.find(entry.number); found != nodes.end()) {
        const Node& node = found->second;
        port.stableName = node.instanceId;
        port.vendorId = node.vendorId;
        port.productId = node.productId;
        port.serialNumber = node.serialNumber;
        port.manufacturer = node.manufacturer;
        port.product = node.product;
    }
    return port;
}

}  // namespace

std::vector<PortIdentity> ListPortIdentities() {
    const std::vector<devmap::Entry> entries = devmap::List();
    const std::map<int, Node> nodes = entries.empty() ? std::map<int, Node>() : PortNodes();
    std::vector<PortIdentity> ports;
    for (const devmap::Entry& entry : entries) {
        ports.push_back(FromEntry(entry, nodes));
    }
    return ports;
}

std::optional<PortIdentity> IdentifyPort(const std::string& name) {
    if (const auto entry = devmap::Resolve(name)) {
        return FromEntry(*entry, PortNodes());
    }
    return std::nullopt;
}

std::vector<std::optional<PortIdentity>> IdentifyPorts(const std::vector<std::string>& names) {
    std::vector<std::optional<PortIdentity>> ports(names.size());
    std::optional<std::map<int, Node>> nodes;  // the device tree read once, when a port is known
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (const auto entry = devmap::Resolve(names[i])) {
            if (!nodes) {
                nodes = PortNodes();
            }
            ports[i] = FromEntry(*entry, *nodes);
        }
    }
    return ports;
}

}  // namespace qplat
