// Tooltip controls over comctl32's: each tool is a control named by its window handle, which the
// tooltip subclasses to see the pointer (no relaying needed); the control keeps the texts.
#include <cwchar>
#include <string>
#include <vector>

#include "platform/windows/mfc/internal.h"

namespace {

// Wide enough for the port's description; a width at all makes the control break lines at '\n'.
constexpr int kMaxTipWidth = 480;

// `text` is the caller's, wide, and must outlive the message the record goes with.
TOOLINFOW ToolInfo(HWND owner, HWND tool, const std::wstring& text) {
    TOOLINFOW info{};
    info.cbSize = sizeof info;
    info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    info.hwnd = owner;
    info.uId = reinterpret_cast<UINT_PTR>(tool);
    // The control copies the text; it never writes through this pointer for these messages.
    info.lpszText = const_cast<LPWSTR>(text.c_str());
    return info;
}

}  // namespace

BOOL CToolTipCtrl::Create(CWnd* parent, DWORD style) {
    if (parent == nullptr || !::IsWindow(parent->m_hWnd) || ::IsWindow(m_hWnd)) {
        return FALSE;
    }
    qplat::mfc::InitControls();
    HWND tip = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                 WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX | style, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, parent->m_hWnd,
                                 nullptr, qplat::mfc::ModuleInstance(), nullptr);
    if (tip == nullptr) {
        return FALSE;
    }
    // Owned by the parent, the control goes with it; this object only names it.
    m_hWnd = tip;
    m_owner = parent->m_hWnd;
    ::SendMessageW(tip, TTM_SETMAXTIPWIDTH, 0, kMaxTipWidth);
    return TRUE;
}

BOOL CToolTipCtrl::AddTool(CWnd* tool, LPCSTR text, LPCRECT, UINT_PTR) {
    if (!::IsWindow(m_hWnd) || tool == nullptr || !::IsWindow(tool->m_hWnd)) {
        return FALSE;
    }
    const std::wstring wide = qplat::mfc::Utf16(text != nullptr ? text : "");
    TOOLINFOW info = ToolInfo(m_owner, tool->m_hWnd, wide);
    // A tool added again takes the new text instead of being listed twice.
    ::SendMessageW(m_hWnd, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&info));
    return ::SendMessageW(m_hWnd, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info)) != FALSE;
}

void CToolTipCtrl::UpdateTipText(LPCSTR text, CWnd* tool, UINT_PTR) {
    if (!::IsWindow(m_hWnd) || tool == nullptr) {
        return;
    }
    const std::wstring wide = qplat::mfc::Utf16(text != nullptr ? text : "");
    TOOLINFOW info = ToolInfo(m_owner, tool->m_hWnd, wide);
    ::SendMessageW(m_hWnd, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&info));
}

void CToolTipCtrl::DelTool(CWnd* tool, UINT_PTR) {
    if (!::IsWindow(m_hWnd) || tool == nullptr) {
        return;
    }
    const std::wstring none;
    TOOLINFOW info = ToolInfo(m_owner, tool->m_hWnd, none);
    ::SendMessageW(m_hWnd, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&info));
}

void CToolTipCtrl::GetText(CString& text, CWnd* tool, UINT_PTR) const {
    text.Empty();
    if (!::IsWindow(m_hWnd) || tool == nullptr) {
        return;
    }
    // Read wide (the narrow message gives at most 80 bytes under wine whatever the buffer). The
    // control says nothing of the text's length, and some versions fill up to their own limit
    // (1024 characters) whatever size they are told: a buffer at least that large, left with
    // room to spare, held all of it.
    std::vector<wchar_t> buffer(1024);
    for (;;) {
        buffer.assign(buffer.size(), L'\0');
        TOOLINFOW info{};
        info.cbSize = sizeof info;
        info.uFlags = TTF_IDISHWND;
        info.hwnd = m_owner;
        info.uId = reinterpret_cast<UINT_PTR>(tool->m_hWnd);
        info.lpszText = buffer.data();
        ::SendMessageW(m_hWnd, TTM_GETTEXTW, buffer.size(), reinterpret_cast<LPARAM>(&info));
        const std::size_t length = wcsnlen(buffer.data(), buffer.size());
        if (length + 2 < buffer.size() || buffer.size() >= (1u << 20)) {
            text = CString(qplat::mfc::Utf8(std::wstring_view(buffer.data(), length)));
            return;
        }
        buffer.resize(buffer.size() * 4);
    }
}

void CToolTipCtrl::Activate(BOOL activate) {
    if (::IsWindow(m_hWnd)) {
        ::SendMessageW(m_hWnd, TTM_ACTIVATE, activate, 0);
    }
}

void CToolTipCtrl::RelayEvent(LPMSG msg) {
    if (msg != nullptr && ::IsWindow(m_hWnd)) {
        ::SendMessageW(m_hWnd, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(msg));
    }
}
