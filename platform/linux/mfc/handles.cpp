// The layer's part of CWnd and CMenu: which wrapper object a handle is bound to, a window's own
// behaviour (its class procedure, acting on the widget) and its destruction.
#include "platform/linux/mfc/internal.h"

using qplat::mfc::Lookup;
using qplat::mfc::NativeWindow;

// Fills in a wrapper without going through Attach, so the window's `cwnd` stays null and the
// wrapper doesn't count as permanent.
struct CWndAccess {
    static void MakeTemporary(CWnd* w, HWND h) {
        w->m_hWnd = h;
        w->m_temporary = true;
    }
};

CWnd* CWnd::FromHandlePermanent(HWND window) {
    NativeWindow* nw = Lookup(window);
    return nw ? nw->cwnd : nullptr;
}

// Prefers the attached wrapper, else makes a temporary one and reuses it on later calls. The
// window's record owns the temporary, so callers must neither delete it nor keep it beyond the
// window.
CWnd* CWnd::FromHandle(HWND window) {
    NativeWindow* nw = Lookup(window);
    if (nw == nullptr) {
        return nullptr;
    }
    if (nw->cwnd != nullptr) {
        return nw->cwnd;
    }
    if (!nw->temporary) {
        auto temp = std::make_unique<CWnd>();
        CWndAccess::MakeTemporary(temp.get(), window);
        nw->temporary = std::move(temp);
    }
    return nw->temporary.get();
}

// One wrapper to one window: fails if this object already has a window or the window has another
// wrapper.
BOOL CWnd::Attach(HWND window) {
    NativeWindow* nw = Lookup(window);
    if (nw == nullptr || m_hWnd != nullptr) {
        return FALSE;
    }
    if (nw->cwnd != nullptr && nw->cwnd != this) {
        return FALSE;
    }
    nw->cwnd = this;
    m_hWnd = window;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND h = m_hWnd;
    // Clears the link only if it points here, so detaching a temporary wrapper leaves the attached
    // one alone.
    if (NativeWindow* nw = Lookup(h); nw != nullptr && nw->cwnd == this) {
        nw->cwnd = nullptr;
    }
    m_hWnd = nullptr;
    return h;
}

BOOL CWnd::DestroyWindow() {
    if (m_hWnd == nullptr) {
        return FALSE;
    }
    // Copied because m_hWnd may change while the window is being destroyed.
    HWND h = m_hWnd;
    qplat::mfc::RunOnOwner(h, [h]() -> LRESULT {
        qplat::mfc::DestroyNative(h);
        return 0;
    });
    return TRUE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    NativeWindow* nw = Lookup(m_hWnd);
    if (nw == nullptr) {
        return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
    }
    return qplat::mfc::ClassProc(nw, message, wParam, lParam);
}

void CEdit::SetSel(int, int, BOOL) {}

CMenu* CMenu::FromHandle(HMENU menu) {
    auto* m = qplat::mfc::MenuFromHandle(menu);
    if (m == nullptr) {
        return nullptr;
    }
    // Made on first use and kept with the menu, so repeated calls return the same object.
    if (!m->wrapper) {
        m->wrapper = std::make_unique<CMenu>(menu);
    }
    return m->wrapper.get();
}
