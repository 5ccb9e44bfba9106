/*
 * Takes device ids and friendly names apart as plain text, with no system calls and no shared
 * state. An id is upper-cased, split into parts and its tagged parts are checked before their
 * values are kept. The serial reading builds on that: it takes an instance id's last part only
 * once the middle part has parsed as a whole USB device.
 */
#include "platform/windows/identity/DeviceIds.h"

#include <cctype>
#include <vector>

namespace qplat::deviceids {

namespace {

std::string Upper(std::string text) {
    for (char& c : text) {
        // Where char is signed, a byte above 127 would reach toupper as a negative value, which is
        // undefined; the cast prevents that.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Empty parts are kept, so n separators give n + 1 parts: "USB\A\" split at the backslash yields
// "USB", "A" and "". InstanceSerial's count of parts relies on this.
std::vector<std::string> Split(const std::string& text, const char* separators) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find_first_of(separators, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) {
            return parts;
        }
        from = at + 1;
    }
}

bool IsHex4(const std::string& text) {
    if (text.size() != 4) {
        return false;
    }
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<UsbIds> ParseUsbIds(const std::string& id) {
    UsbIds ids;
    for (const std::string& part : Split(Upper(id), "\\&+")) {
        const std::string tag = part.substr(0, 4);
        const std::string value = part.size() > 4 ? part.substr(4) : std::string();
        if (tag == "VID_" || tag == "PID_") {
            std::string& field = tag == "VID_" ? ids.vendorId : ids.productId;
            // A field already filled means the tag came twice: the whole id is refused rather than
            // one value chosen.
            if (!IsHex4(value) || !field.empty()) {
                return std::nullopt;
            }
            field = Lower(value);
        } else if (part.size() == 5 && part.compare(0, 3, "MI_") == 0 &&
                   std::isxdigit(static_cast<unsigned char>(part[3])) &&
                   std::isxdigit(static_cast<unsigned char>(part[4]))) {
            ids.isInterface = true;
        }
    }
    if (ids.vendorId.empty() || ids.productId.empty()) {
        return std::nullopt;
    }
    return ids;
}

std::string InstanceSerial(const std::string& instanceId) {
    const std::vector<std::string> parts = Split(instanceId, "\\");
    if (parts.size() != 3 || Upper(parts[0]) != "USB") {
        return "";
    }
    const std::optional<UsbIds> ids = ParseUsbIds(parts[1]);
    if (!ids || ids->isInterface) {
        return "";
    }
    const std::string& serial = parts[2];
    if (serial.empty() || serial.find('&') != std::string::npos) {
        return "";
    }
    return serial;
}

std::string WithoutComName(const std::string& friendlyName, const std::string& comName) {
    std::string suffix = " (";
    suffix += comName;
    suffix += ")";
    // Strictly longer, so a name that is nothing but the suffix stays whole. "USB Serial Port
    // (COM3)" has 22 characters and the suffix 7, so the first 15 remain.
    if (!comName.empty() && friendlyName.size() > suffix.size() &&
        Upper(friendlyName.substr(friendlyName.size() - suffix.size())) == Upper(suffix)) {
        return friendlyName.substr(0, friendlyName.size() - suffix.size());
    }
    return friendlyName;
}

}  // namespace qplat::deviceids
