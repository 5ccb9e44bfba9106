// A file name as the system's wide functions take it. The program's names are UTF-8 (the layer's
// strings, and the command line where the manifest's UTF-8 code page is in force); before Windows
// 10 1903 the command line comes in the ANSI code page instead, so a name that is no valid UTF-8
// is read in that. The A functions would read every name in the ANSI code page, where most
// UTF-8 names do not exist.
#pragma once

#include <string>

#include "platform/windows.h"

namespace qplat {

inline std::wstring WideName(const char* name) {
    const int size = static_cast<int>(std::char_traits<char>::length(name));
    if (size == 0) {
        return {};
    }
    UINT codePage = CP_UTF8;
    int length = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, name, size, nullptr, 0);
    if (length == 0) {
        codePage = CP_ACP;
        length = MultiByteToWideChar(codePage, 0, name, size, nullptr, 0);
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(codePage, codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0, name, size,
                        wide.data(), length);
    return wide;
}

}  // namespace qplat
