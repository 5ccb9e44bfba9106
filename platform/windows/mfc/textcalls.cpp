// The shared part's text calls over the wide functions: the layer's UTF-8 converted to UTF-16 at
// the boundary, and back, so that the texts show right whatever the ANSI code page (Windows
// before 10 version 1903 has no UTF-8 one). Lengths given back are the UTF-8 texts' byte counts:
// callers size their buffers by them.
#include <algorithm>
#include <cstring>

#include "platform/mfc/text_calls.h"
#include "platform/windows/mfc/internal.h"

namespace qplat::mfc {
namespace {

std::wstring WideText(HWND window) {
    const int n = ::GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(n > 0 ? n : 0) + 1, L'\0');
    const int got = ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return text;
}

// The item `index` of a combo box (CB_) or a list box (LB_), wide; nothing when there is none.
bool WideItem(HWND window, bool combo, WPARAM index, std::wstring* text) {
    const LRESULT n = ::SendMessageW(window, combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN, index, 0);
    if (n < 0) {
        return false;
    }
    std::wstring item(static_cast<std::size_t>(n) + 1, L'\0');
    const LRESULT got = ::SendMessageW(window, combo ? CB_GETLBTEXT : LB_GETTEXT, index,
                                       reinterpret_cast<LPARAM>(item.data()));
    if (got < 0) {
        return false;
    }
    item.resize(static_cast<std::size_t>(got));
    *text = std::move(item);
    return true;
}

// `text` into a caller's buffer of `size` bytes, cut at a character's start if it must be, and
// ended with a zero: the bytes written without it.
LRESULT CopyOut(const std::string& text, LPSTR buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    std::size_t n = std::min(text.size(), size - 1);
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
        --n;
    }
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<LRESULT>(n);
}

bool TakesText(UINT message) {
    switch (message) {
        case WM_SETTEXT:
        case CB_ADDSTRING:
        case CB_INSERTSTRING:
        case CB_FINDSTRING:
        case CB_FINDSTRINGEXACT:
        case CB_SELECTSTRING:
        case LB_ADDSTRING:
        case LB_INSERTSTRING:
        case LB_FINDSTRING:
        case LB_FINDSTRINGEXACT:
        case LB_SELECTSTRING:
            return true;
        default:
            return false;
    }
}

}  // namespace

void SetWindowTextUtf8(HWND window, LPCSTR text) {
    ::SetWindowTextW(window, Utf16(text != nullptr ? text : "").c_str());
}

std::string WindowTextUtf8(HWND window) {
    return Utf8(WideText(window));
}

LRESULT SendMessageUtf8(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (TakesText(message) && lParam != 0) {
        const std::wstring text = Utf16(reinterpret_cast<LPCSTR>(lParam));
        return ::SendMessageW(window, message, wParam, reinterpret_cast<LPARAM>(text.c_str()));
    }
    switch (message) {
        case WM_GETTEXT:
            return CopyOut(WindowTextUtf8(window), reinterpret_cast<LPSTR>(lParam), wParam);
        case WM_GETTEXTLENGTH:
            return static_cast<LRESULT>(WindowTextUtf8(window).size());
        case CB_GETLBTEXT:
        case LB_GETTEXT:
        case CB_GETLBTEXTLEN:
        case LB_GETTEXTLEN: {
            const bool combo = message == CB_GETLBTEXT || message == CB_GETLBTEXTLEN;
            std::wstring item;
            if (!WideItem(window, combo, wParam, &item)) {
                return combo ? CB_ERR : LB_ERR;
            }
            const std::string text = Utf8(item);
            if (message == CB_GETLBTEXTLEN || message == LB_GETTEXTLEN) {
                return static_cast<LRESULT>(text.size());
            }
            // The caller's buffer holds the length the *LEN message gave, and the zero.
            auto* buffer = reinterpret_cast<LPSTR>(lParam);
            if (buffer == nullptr) {
                return combo ? CB_ERR : LB_ERR;
            }
            std::memcpy(buffer, text.c_str(), text.size() + 1);
            return static_cast<LRESULT>(text.size());
        }
        default:
            return ::SendMessageW(window, message, wParam, lParam);
    }
}

BOOL AppendMenuUtf8(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text) {
    // Only a string item's last argument is text; a bitmap or owner-drawn one's is not.
    if ((flags & (MF_BITMAP | MF_OWNERDRAW | MF_SEPARATOR)) != 0 || text == nullptr) {
        return ::AppendMenuW(menu, flags, id, reinterpret_cast<LPCWSTR>(text));
    }
    return ::AppendMenuW(menu, flags, id, Utf16(text).c_str());
}

int MenuStringUtf8(HMENU menu, UINT item, UINT flags, std::string* text) {
    const int n = ::GetMenuStringW(menu, item, nullptr, 0, flags);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0) + 1, L'\0');
    const int got = ::GetMenuStringW(menu, item, wide.data(), static_cast<int>(wide.size()), flags);
    wide.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    *text = Utf8(wide);
    return static_cast<int>(text->size());
}

}  // namespace qplat::mfc
