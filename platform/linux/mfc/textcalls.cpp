// The shared part's text calls over the stand-in's own functions, whose texts are UTF-8 already.
#include <vector>

#include "platform/mfc/text_calls.h"

namespace qplat::mfc {

// Passes text calls straight to the A functions, since no conversion is needed here, and wraps the
// two that read text so that callers get a std::string instead of sizing a buffer.
void SetWindowTextUtf8(HWND window, LPCSTR text) {
    ::SetWindowTextA(window, text);
}

std::string WindowTextUtf8(HWND window) {
    const int length = ::GetWindowTextLengthA(window);
    // The extra byte holds the terminator: a length of 4 gives 5 bytes, and a zero or negative
    // length still leaves one zeroed byte, read as empty text.
    std::vector<char> buffer(static_cast<std::size_t>(length > 0 ? length : 0) + 1, '\0');
    ::GetWindowTextA(window, buffer.data(), static_cast<int>(buffer.size()));
    return buffer.data();
}

LRESULT SendMessageUtf8(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return ::SendMessageA(window, message, wParam, lParam);
}

BOOL AppendMenuUtf8(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text) {
    return ::AppendMenuA(menu, flags, id, text);
}

int MenuStringUtf8(HMENU menu, UINT item, UINT flags, std::string* text) {
    int n = ::GetMenuStringA(menu, item, nullptr, 0, flags);
    std::vector<char> buffer(static_cast<std::size_t>(n > 0 ? n : 0) + 1, '\0');
    n = ::GetMenuStringA(menu, item, buffer.data(), static_cast<int>(buffer.size()), flags);
    *text = buffer.data();
    return n;
}

}  // namespace qplat::mfc
