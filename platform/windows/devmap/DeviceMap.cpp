// The COM device map on Windows: the ports the serial drivers list under
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM (the names Device Manager shows for them come
// with their identity, platform/windows/identity). There are no in-process virtual ports here and
// no folders of links.
#include <algorithm>
#include <cctype>
#include <map>

#include "platform/devmap.h"
#include "platform/windows.h"

namespace qplat::devmap {

namespace {

constexpr int kMaxCom = 1024;

// The digits of a COM number from `from` to the end: no sign, no leading zero, at most `max`.
int ParseIndex(const std::string& s, std::size_t from, int max) {
    if (from >= s.size() || s.size() - from > 4 || s[from] == '0') {
        return 0;
    }
    int n = 0;
    for (std::size_t i = from; i < s.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
            return 0;
        }
        n = n * 10 + (s[i] - '0');
    }
    return n <= max ? n : 0;
}

std::string DevicePath(int number) {
    return "\\\\.\\COM" + std::to_string(number);
}

}  // namespace

std::vector<std::string> LinkFolders() {
    return {};
}

int NumberNamedByLink(int) {
    return 0;  // no link folders
}

int ParseComName(const std::string& name) {
    std::string s = name;
    if (s.size() >= 4 && s.compare(0, 4, "\\\\.\\") == 0) {
        s = s.substr(4);
    }
    if (s.size() < 4) {
        return 0;
    }
    for (int i = 0; i < 3; ++i) {
        s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    }
    if (s.compare(0, 3, "COM") != 0) {
        return 0;
    }
    return ParseIndex(s, 3, kMaxCom);
}

std::vector<Entry> List() {
    std::map<int, Entry> out;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return {};
    }
    for (DWORD i = 0;; ++i) {
        char valueName[256] = {};
        DWORD nameSize = sizeof valueName;
        char data[64] = {};
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        const LONG result = RegEnumValueA(key, i, valueName, &nameSize, nullptr, &type,
                                          reinterpret_cast<BYTE*>(data), &dataSize);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (result != ERROR_SUCCESS || type != REG_SZ) {
            continue;  // a value too long for a COM name, or not a string: not a port
        }
        const int number = ParseComName(data);
        if (number != 0 && out.count(number) == 0) {
            out[number] =
                Entry{number, "COM" + std::to_string(number), valueName, DevicePath(number)};
        }
    }
    RegCloseKey(key);
    std::vector<Entry> entries;
    for (auto& [number, entry] : out) {
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<Entry> Find(int number) {
    for (Entry& entry : List()) {
        if (entry.number == number) {
            return entry;
        }
    }
    return std::nullopt;
}

std::optional<Entry> Resolve(const std::string& name) {
    const int number = ParseComName(name);
    return number != 0 ? Find(number) : std::nullopt;
}

// No virtual ports without a driver: nothing can be listed by this process.
int RegisterVirtual(int, const std::string&) {
    return 0;
}

void UnregisterVirtual(int, const std::string&) {}

// Windows names its ports only "COMn": a path is no port.
int NumberForDevice(const std::string&, bool) {
    return 0;
}

}  // namespace qplat::devmap
