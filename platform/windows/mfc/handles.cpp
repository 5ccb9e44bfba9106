// The layer's part of CWnd and CMenu over user32: which wrapper object a handle is bound to, a
// window's own behaviour, and its destruction.
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/windows/mfc/internal.h"

namespace {

std::mutex g_mutex;
// Objects bound by Attach (dialogs, DDX_Control), and the wrappers FromHandle made for the rest.
std::unordered_map<HWND, CWnd*> g_permanent;
std::unordered_map<HWND, std::unique_ptr<CWnd>> g_temporary;
std::unordered_set<HWND> g_servedDialogs;
std::unordered_map<HMENU, std::unique_ptr<CMenu>> g_menus;

}  // namespace

struct CWndAccess {
    static std::unique_ptr<CWnd> MakeTemporary(HWND h) {
        auto w = std::make_unique<CWnd>();
        w->m_hWnd = h;
        w->m_temporary = true;
        return w;
    }
};

namespace qplat::mfc {

void SetDialogServed(HWND dialog, bool served) {
    std::lock_guard lock(g_mutex);
    if (served) {
        g_servedDialogs.insert(dialog);
    } else {
        g_servedDialogs.erase(dialog);
    }
}

bool IsDialogServed(HWND window) {
    std::lock_guard lock(g_mutex);
    return g_servedDialogs.count(window) != 0;
}

void ForgetDestroyedWindows() {
    std::vector<std::unique_ptr<CWnd>> gone;
    {
        std::lock_guard lock(g_mutex);
        for (auto it = g_temporary.begin(); it != g_temporary.end();) {
            if (!::IsWindow(it->first)) {
                gone.push_back(std::move(it->second));
                it = g_temporary.erase(it);
            } else {
                ++it;
            }
        }
    }
}

}  // namespace qplat::mfc

CWnd* CWnd::FromHandlePermanent(HWND window) {
    std::lock_guard lock(g_mutex);
    auto it = g_permanent.find(window);
    return it != g_permanent.end() ? it->second : nullptr;
}

CWnd* CWnd::FromHandle(HWND window) {
    if (window == nullptr || !::IsWindow(window)) {
        return nullptr;
    }
    std::lock_guard lock(g_mutex);
    if (auto it = g_permanent.find(window); it != g_permanent.end()) {
        return it->second;
    }
    // A handle value the system has reused names its new window: the wrapper holds only the
    // handle, so it serves the new window as well.
    auto& temp = g_temporary[window];
    if (!temp) {
        temp = CWndAccess::MakeTemporary(window);
    }
    return temp.get();
}

BOOL CWnd::Attach(HWND window) {
    if (window == nullptr || m_hWnd != nullptr || !::IsWindow(window)) {
        return FALSE;
    }
    std::lock_guard lock(g_mutex);
    auto [it, inserted] = g_permanent.emplace(window, this);
    if (!inserted && it->second != this) {
        return FALSE;
    }
    m_hWnd = window;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND h = m_hWnd;
    {
        std::lock_guard lock(g_mutex);
        if (auto it = g_permanent.find(h); it != g_permanent.end() && it->second == this) {
            g_permanent.erase(it);
        }
    }
    m_hWnd = nullptr;
    return h;
}

BOOL CWnd::DestroyWindow() {
    if (m_hWnd == nullptr) {
        return FALSE;
    }
    return ::DestroyWindow(m_hWnd);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_hWnd == nullptr) {
        return 0;
    }
    if (qplat::mfc::IsDialogServed(m_hWnd)) {
        return qplat::mfc::DialogDefault(m_hWnd, message, wParam, lParam);
    }
    // A control bound by DDX_Control keeps its class's procedure: that is its own behaviour.
    auto proc = reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(m_hWnd, GWLP_WNDPROC));
    if (proc == nullptr) {
        return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
    }
    return ::CallWindowProcW(proc, m_hWnd, message, wParam, lParam);
}

void CEdit::SetSel(int start, int end, BOOL noScroll) {
    SendMessage(EM_SETSEL, static_cast<WPARAM>(start), end);
    if (!noScroll) {
        SendMessage(EM_SCROLLCARET, 0, 0);
    }
}

CMenu* CMenu::FromHandle(HMENU menu) {
    if (menu == nullptr || !::IsMenu(menu)) {
        return nullptr;
    }
    std::lock_guard lock(g_mutex);
    auto& wrapper = g_menus[menu];
    if (!wrapper) {
        wrapper = std::make_unique<CMenu>(menu);
    }
    return wrapper.get();
}
