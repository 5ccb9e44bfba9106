/*
 * Renders port identities for people and for scripts. PortLine and PortDescription share
 * AdapterName and pass their finished text through SafeForTerminal, while PortJson hands the
 * fields over without that step. ListPorts picks one form for the whole list and writes it to
 * standard output.
 */
#include "app/console/PortList.h"

#include <cstdio>

#include "app/console/TerminalText.h"

namespace {

// "FTDI FT232R USB UART": the maker, then the product unless it already names the maker.
std::string AdapterName(const qplat::PortIdentity& port) {
    if (port.product.empty()) {
        return port.manufacturer;
    }
    // With maker "FTDI", a product "FTDI Cable" stands alone, while "FT232R USB UART" becomes
    // "FTDI FT232R USB UART".
    if (port.manufacturer.empty() || port.product.rfind(port.manufacturer, 0) == 0) {
        return port.product;
    }
    return port.manufacturer + " " + port.product;
}

std::string Holders(const qplat::PortIdentity& port) {
    std::string list;
    for (const qplat::PortHolder& user : port.holders) {
        // The std::string in the middle is what makes this a string concatenation: two plain
        // literals cannot be added.
        list += (list.empty() ? "" : ", ") + std::string("process ") + std::to_string(user.pid) +
                " (" + user.name + ")";
    }
    return list;
}

}  // namespace

std::string PortLine(const qplat::PortIdentity& port) {
    char head[64];
    // Pads the name to eight columns plus a space, so "COM101" is followed by three spaces. A
    // longer name shifts the device along, and the buffer holds at most 63 characters.
    std::snprintf(head, sizeof head, "%-8s ", port.comName.c_str());
    std::string line = head + port.device;
    // Puts the two-space separator in front of a value only when there is one, so missing fields
    // leave no gap.
    auto field = [&line](const std::string& text) {
        if (!text.empty()) {
            line += "  " + text;
        }
    };
    if (port.isVirtual) {
        field("demo device (simulated, in this program)");
    }
    if (port.IsUsb()) {
        field(port.vendorId + ":" + port.productId);
        field(AdapterName(port));
        field(port.serialNumber.empty() ? "" : "serial " + port.serialNumber);
    }
    field(port.stableName);
    const std::string holders = Holders(port);
    field(holders.empty() ? "" : "in use by " + holders);
    // Names, link targets and USB strings are the adapter's or another program's to choose.
    return SafeForTerminal(line);
}

std::string PortDescription(const qplat::PortIdentity& port) {
    if (port.isVirtual) {
        return "the demo device";
    }
    // Unlike in PortLine, the maker, product and serial number are shown here whether or not the
    // port is USB.
    std::string text = AdapterName(port);
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (port.IsUsb()) {
        add("USB " + port.vendorId + ":" + port.productId);
    }
    if (!port.serialNumber.empty()) {
        add("serial " + port.serialNumber);
    }
    return SafeForTerminal(text);
}

// "pid" has two meanings here: the USB product id on the port itself, and the process id inside
// each holder.
Json PortJson(const qplat::PortIdentity& port) {
    Json holders = Json::array();
    for (const qplat::PortHolder& user : port.holders) {
        holders.push_back(Json{{"pid", user.pid}, {"name", user.name}});
    }
    return Json{
        {"port", port.comName},
        {"device", port.device},
        {"by_id", StringOrNull(port.stableName)},
        {"vid", StringOrNull(port.vendorId)},
        {"pid", StringOrNull(port.productId)},
        {"manufacturer", StringOrNull(port.manufacturer)},
        {"product", StringOrNull(port.product)},
        {"serial", StringOrNull(port.serialNumber)},
        {"holders", holders},
        {"virtual", port.isVirtual},
    };
}

int ListPorts(const std::vector<qplat::PortIdentity>& ports, bool json) {
    if (json) {
        // With no ports this still prints an empty array, whereas the line form prints nothing.
        Json list = Json::array();
        for (const qplat::PortIdentity& port : ports) {
            list.push_back(PortJson(port));
        }
        std::fputs(IndentedJson(list).c_str(), stdout);
    } else {
        for (const qplat::PortIdentity& port : ports) {
            std::printf("%s\n", PortLine(port).c_str());
        }
    }
    std::fflush(stdout);
    return 0;
}
