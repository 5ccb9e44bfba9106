// Port identity over udev: the tty device's USB parent gives the ids and names (its sysfs
// attributes, unmangled; udev's ID_* properties where there is no such parent to read), udev's
// links the stable /dev/serial/by-id name. The holders come from the serial services' /proc scan.
#include <dirent.h>
#include <libudev.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/devmap.h"
#include "platform/port_identity.h"

namespace qplat {

namespace {

constexpr char kById[] = "/dev/serial/by-id/";

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevDeleter>;

std::string Canonical(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

std::string Text(const char* value) {
    return value != nullptr ? std::string(value) : std::string();
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// udev's *_ENC properties escape unsafe bytes as \xNN.
std::string DecodeEscapes(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Surrounding blanks, which some adapters' strings carry, are dropped.
std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The udev device whose node is `node` (a canonical path); null when udev knows none.
UdevDevicePtr DeviceForNode(udev* u, const std::string& node) {
    UdevDevicePtr device;
    const std::string dev = "/dev/";
    if (node.compare(0, dev.size(), dev) == 0 && node.find('/', dev.size()) == std::string::npos) {
        device.reset(udev_device_new_from_subsystem_sysname(u, "tty", node.c_str() + dev.size()));
    }
    struct stat st {};
    if (!device && ::stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
        device.reset(udev_device_new_from_devnum(u, 'c', st.st_rdev));
    }
    // Only the device behind this very node: a node of the same name elsewhere is another one.
    if (device && Text(udev_device_get_devnode(device.get())) != node) {
        device.reset();
    }
    return device;
}

// The by-id link that leads to `node`, read from the folder where udev has not said.
std::string ByIdLinkTo(const std::string& node) {
    DIR* dir = ::opendir(kById);
    if (dir == nullptr) {
        return {};
    }
    std::string found;
    while (dirent* d = ::readdir(dir)) {
        if (d->d_name[0] == '.') {
            continue;
        }
        const std::string link = kById + std::string(d->d_name);
        if (Canonical(link) == node && (found.empty() || link < found)) {
            found = link;
        }
    }
    ::closedir(dir);
    return found;
}

void FillFromUdev(udev* u, const std::string& node, PortIdentity* id) {
    UdevDevicePtr device = DeviceForNode(u, node);
    if (device) {
        for (udev_list_entry* e = udev_device_get_devlinks_list_entry(device.get()); e != nullptr;
             e = udev_list_entry_get_next(e)) {
            const std::string link = Text(udev_list_entry_get_name(e));
            if (link.compare(0, std::strlen(kById), kById) == 0 &&
                (id->stableName.empty() || link < id->stableName)) {
                id->stableName = link;
            }
        }
        // Not a reference of its own: it lives as long as `device`.
        udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device");
        if (usb != nullptr) {
            id->vendorId = Lower(Text(udev_device_get_sysattr_value(usb, "idVendor")));
            id->productId = Lower(Text(udev_device_get_sysattr_value(usb, "idProduct")));
            id->manufacturer = Trimmed(Text(udev_device_get_sysattr_value(usb, "manufacturer")));
            id->product = Trimmed(Text(udev_device_get_sysattr_value(usb, "product")));
            id->serialNumber = Trimmed(Text(udev_device_get_sysattr_value(usb, "serial")));
        }
        auto property = [&device](const char* name) {
            return Text(udev_device_get_property_value(device.get(), name));
        };
        if (id->vendorId.empty() && property("ID_BUS") == "usb") {
            id->vendorId = Lower(property("ID_VENDOR_ID"));
            id->productId = Lower(property("ID_MODEL_ID"));
        }
        if (id->IsUsb()) {
            if (id->manufacturer.empty()) {
                id->manufacturer = Trimmed(DecodeEscapes(property("ID_VENDOR_ENC")));
            }
            if (id->product.empty()) {
                id->product = Trimmed(DecodeEscapes(property("ID_MODEL_ENC")));
            }
            if (id->serialNumber.empty()) {
                id->serialNumber = property("ID_SERIAL_SHORT");
            }
        }
    }
    if (id->stableName.empty()) {
        id->stableName = ByIdLinkTo(node);
    }
}

// Without the holders: those come from one scan for all ports (WithHolders).
PortIdentity Identify(udev* u, const devmap::Entry& entry) {
    PortIdentity id;
    id.comName = entry.name;
    id.device = entry.device;
    if (entry.device.rfind("virtual:", 0) == 0) {
        id.isVirtual = true;
        return id;
    }
    if (u != nullptr) {
        FillFromUdev(u, Canonical(entry.device), &id);
    }
    return id;
}

// Fills in who holds each port, from a single pass over the system's processes.
void WithHolders(std::vector<PortIdentity*> ports) {
    std::vector<std::string> devices;
    for (const PortIdentity* port : ports) {
        devices.push_back(port->device);
    }
    std::vector<std::vector<PortHolder>> holders = OtherHoldersOfEach(devices);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        ports[i]->holders = std::move(holders[i]);
    }
}

// A COM name is looked up in `listing`, the map read once for all the names of one call (each
// Resolve would read it all again: every link, and udev's devices); any other name as Resolve
// and NumberForDevice take it.
std::optional<devmap::Entry> EntryFor(const std::string& name,
                                      std::optional<std::vector<devmap::Entry>>* listing) {
    if (const int number = devmap::ParseComName(name); number > 0) {
        if (!*listing) {
            *listing = devmap::List();
        }
        for (const devmap::Entry& listed : **listing) {
            if (listed.number == number) {
                return listed;
            }
        }
        return std::nullopt;
    }
    std::optional<devmap::Entry> entry = devmap::Resolve(name);
    if (!entry && !name.empty() && name[0] == '/') {
        entry = devmap::Find(devmap::NumberForDevice(name, false));
    }
    return entry;
}

}  // namespace

std::vector<PortIdentity> ListPortIdentities() {
    const UdevPtr u(udev_new());
    std::vector<PortIdentity> list;
    for (const devmap::Entry& entry : devmap::List()) {
        list.push_back(Identify(u.get(), entry));
    }
    std::vector<PortIdentity*> real;
    for (PortIdentity& port : list) {
        if (!port.isVirtual) {
            real.push_back(&port);
        }
    }
    WithHolders(real);
    return list;
}

std::optional<PortIdentity> IdentifyPort(const std::string& name) {
    return IdentifyPorts({name}).front();
}

std::vector<std::optional<PortIdentity>> IdentifyPorts(const std::vector<std::string>& names) {
    std::vector<std::optional<PortIdentity>> ports(names.size());
    UdevPtr u;
    std::optional<std::vector<devmap::Entry>> listing;
    std::vector<PortIdentity*> real;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::optional<devmap::Entry> entry = EntryFor(names[i], &listing);
        if (!entry) {
            continue;
        }
        if (!u) {
            u.reset(udev_new());
        }
        ports[i] = Identify(u.get(), *entry);
        if (!ports[i]->isVirtual) {
            real.push_back(&*ports[i]);
        }
    }
    if (!real.empty()) {
        WithHolders(real);
    }
    return ports;
}

}  // namespace qplat
