// The registry, as far as the system reads it: HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM,
// whose values name the COM ports that exist (value name: the device, data: "COMn"). Our stand-in
// lists the COM device map there; every other key is absent.
#pragma once

#include "platform/wintypes.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_READ = 0x20019;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;

// Opens `subKey` under `key` (names compared without regard to case). ERROR_FILE_NOT_FOUND when it
// does not exist, which for SERIALCOMM means that no COM port exists at all.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
// Value `index` of an open key. Sizes in and out as on Windows: *nameSize in characters (the
// terminating zero counted on input, not on output), *dataSize in bytes (zero included). A name or
// data that does not fit gives ERROR_MORE_DATA; past the last value ERROR_NO_MORE_ITEMS.
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD dataSize);
LSTATUS RegCloseKey(HKEY key);

inline LSTATUS RegOpenKeyEx(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
    return RegOpenKeyExA(key, subKey, options, desired, result);
}
inline LSTATUS RegEnumValue(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved,
                            LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    return RegEnumValueA(key, index, name, nameSize, reserved, type, data, dataSize);
}
