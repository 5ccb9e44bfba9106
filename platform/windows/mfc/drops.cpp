// Dropped files' paths in UTF-8, as the layer's strings are (see platform/shellapi.h).
#include <algorithm>
#include <cstring>

#include "platform/shellapi.h"
#include "platform/windows/mfc/internal.h"

UINT QintaraDragQueryFileUtf8(HDROP drop, UINT index, LPSTR buffer, UINT size) {
    // The count of items, when asked for it, is the system's.
    if (index == 0xFFFFFFFF) {
        return ::DragQueryFileW(drop, index, nullptr, 0);
    }
    const UINT n = ::DragQueryFileW(drop, index, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n) + 1, L'\0');
    const UINT got = ::DragQueryFileW(drop, index, wide.data(), n + 1);
    wide.resize(got);
    const std::string path = qplat::mfc::Utf8(wide);
    if (buffer == nullptr || size == 0) {
        return static_cast<UINT>(path.size());
    }
    // As the narrow function: cut to the buffer (at a character's start), ended with a zero.
    std::size_t copied = std::min<std::size_t>(path.size(), size - 1);
    while (copied > 0 && copied < path.size() &&
           (static_cast<unsigned char>(path[copied]) & 0xC0) == 0x80) {
        --copied;
    }
    std::memcpy(buffer, path.data(), copied);
    buffer[copied] = '\0';
    return static_cast<UINT>(copied);
}
