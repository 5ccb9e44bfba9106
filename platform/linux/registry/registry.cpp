// The registry stand-in: HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM lists the COM device
// map, one value per port (name: the device, data: "COMn" as a string). As on Windows the key
// exists only while at least one serial port exists. Every other key is absent.
#include <strings.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/devmap.h"
#include "platform/linux/registry/testing.h"
#include "platform/winreg.h"

namespace {

// Serves one registry key from a snapshot. RegOpenKeyExA copies the test values or the device map
// into a KeyObject and registers its address as the handle, RegEnumValueA reads that copy by
// index, and RegCloseKey unregisters and frees it. Ports that come or go meanwhile therefore do
// not shift the indexes of an open key. g_mutex guards both the set of open keys and the test
// values.
struct KeyObject {
    // What the key held when it was opened.
    std::vector<std::pair<std::string, std::string>> values;
};

std::mutex g_mutex;
std::optional<qplat::registry::Values> g_testValues;
std::set<KeyObject*>& Keys() {
    // Allocated once and not destroyed, so the set outlives static destruction at exit.
    static auto* keys = new std::set<KeyObject*>();
    return *keys;
}

// Checks membership before anything dereferences the pointer, so a closed or foreign handle gives
// null. The caller must hold g_mutex.
KeyObject* Find(HKEY key) {
    auto* k = reinterpret_cast<KeyObject*>(key);
    return Keys().count(k) ? k : nullptr;
}

bool SameKey(const char* a, const char* b) {
    std::string x = a ? a : "";
    while (!x.empty() && x.back() == '\\') {
        x.pop_back();
    }
    return ::strcasecmp(x.c_str(), b) == 0;
}

}  // namespace

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM, PHKEY result) {
    if (result == nullptr) {
        return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    }
    *result = nullptr;
    if (key != HKEY_LOCAL_MACHINE || !SameKey(subKey, "HARDWARE\\DEVICEMAP\\SERIALCOMM")) {
        return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    }
    std::optional<qplat::registry::Values> testValues;
    {
        // Held just for the copy: the mutex is not recursive and is locked again below, and the
        // device map is listed without it.
        std::lock_guard lock(g_mutex);
        testValues = g_testValues;
    }
    auto* k = new KeyObject;
    if (testValues) {
        k->values = *testValues;
    } else {
        for (const auto& e : qplat::devmap::List()) {
            k->values.emplace_back(e.valueName, e.name);
        }
        // Only an empty device map makes the key absent; an empty test list still opens a key
        // without values.
        if (k->values.empty()) {
            delete k;
            return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
        }
    }
    std::lock_guard lock(g_mutex);
    Keys().insert(k);
    *result = reinterpret_cast<HKEY>(k);
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD, LPDWORD type,
                      LPBYTE data, LPDWORD dataSize) {
    std::lock_guard lock(g_mutex);
    KeyObject* k = Find(key);
    if (k == nullptr) {
        return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    }
    if (name == nullptr || nameSize == nullptr || (data != nullptr && dataSize == nullptr)) {
        return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    }
    if (index >= k->values.size()) {
        return static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
    }
    const auto& [valueName, valueData] = k->values[index];
    if (valueName.size() + 1 > *nameSize) {
        return static_cast<LSTATUS>(ERROR_MORE_DATA);
    }
    // For "COM3" this is 5. The name's size is reported without its zero, so the two counts
    // differ.
    const DWORD needed = static_cast<DWORD>(valueData.size() + 1);  // a string keeps its zero
    if (data != nullptr && needed > *dataSize) {
        *dataSize = needed;
        return static_cast<LSTATUS>(ERROR_MORE_DATA);
    }
    std::memcpy(name, valueName.c_str(), valueName.size() + 1);
    *nameSize = static_cast<DWORD>(valueName.size());
    if (type != nullptr) {
        *type = REG_SZ;
    }
    if (data != nullptr) {
        std::memcpy(data, valueData.c_str(), needed);
    }
    if (dataSize != nullptr) {
        *dataSize = needed;
    }
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

LSTATUS RegCloseKey(HKEY key) {
    KeyObject* k = nullptr;
    {
        std::lock_guard lock(g_mutex);
        k = Find(key);
        if (k == nullptr) {
            return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
        }
        // Once erased under the lock, no other call can find the object, so it can be deleted
        // after the lock is released.
        Keys().erase(k);
    }
    delete k;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

// Affects later opens only; keys already open keep their snapshot.
void qplat::registry::SetSerialCommForTesting(std::optional<Values> values) {
    std::lock_guard lock(g_mutex);
    g_testValues = std::move(values);
}
