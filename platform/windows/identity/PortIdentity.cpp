// The ports' identity on Windows, from the COM device map. The USB ids, maker, serial number and
// the processes holding a port are not read yet (SetupAPI): those fields stay empty, so no port
// counts as a USB adapter.
#include "platform/devmap.h"
#include "platform/port_identity.h"

namespace qplat {

namespace {

PortIdentity FromEntry(const devmap::Entry& entry) {
    PortIdentity port;
    port.comName = entry.name;
    port.device = entry.device;
    port.isVirtual = entry.device.rfind("virtual:", 0) == 0;
    return port;
}

}  // namespace

std::vector<PortIdentity> ListPortIdentities() {
    std::vector<PortIdentity> ports;
    for (const devmap::Entry& entry : devmap::List()) {
        ports.push_back(FromEntry(entry));
    }
    return ports;
}

std::optional<PortIdentity> IdentifyPort(const std::string& name) {
    if (const auto entry = devmap::Resolve(name)) {
        return FromEntry(*entry);
    }
    return std::nullopt;
}

}  // namespace qplat
