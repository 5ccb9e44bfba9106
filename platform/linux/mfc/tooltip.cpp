// Tooltip controls: each tool's text becomes its widget's tooltip, which Qt shows on hover.
#include <QWidget>
#include <algorithm>

#include "platform/linux/mfc/internal.h"

// Keeps one text per tool window in m_tools and copies it to the widget's Qt tooltip through Show.
// Create has to come first, because AddTool refuses to work without an owner. While m_active is
// false the stored texts stay but the widgets get empty ones, so Activate can bring them back by
// showing the whole list again.
BOOL CToolTipCtrl::Create(CWnd* parent, DWORD) {
    m_owner = parent;
    return parent != nullptr && parent->m_hWnd != nullptr;
}

void CToolTipCtrl::Show(HWND tool, const std::string& text) const {
    const QString tip = m_active ? qplat::mfc::ToQt(text) : QString();
    // The lambda borrows the local tip, so it has to run before this method returns.
    qplat::mfc::OnOwner(tool, [&tip](qplat::mfc::NativeWindow*, QWidget* widget) -> LRESULT {
        widget->setToolTip(tip);
        return 0;
    });
}

BOOL CToolTipCtrl::AddTool(CWnd* tool, LPCSTR text, LPCRECT, UINT_PTR) {
    if (m_owner == nullptr || tool == nullptr || tool->m_hWnd == nullptr) {
        return FALSE;
    }
    const std::string value = text != nullptr ? text : "";
    // Tools are told apart by window alone: adding the same window twice replaces its text instead
    // of making a second entry.
    auto it = std::find_if(m_tools.begin(), m_tools.end(),
                           [tool](const Tool& t) { return t.window == tool->m_hWnd; });
    if (it == m_tools.end()) {
        m_tools.push_back({tool->m_hWnd, value});
    } else {
        it->text = value;
    }
    Show(tool->m_hWnd, value);
    return TRUE;
}

void CToolTipCtrl::UpdateTipText(LPCSTR text, CWnd* tool, UINT_PTR) {
    if (tool == nullptr) {
        return;
    }
    for (Tool& t : m_tools) {
        if (t.window == tool->m_hWnd) {
            t.text = text != nullptr ? text : "";
            Show(t.window, t.text);
        }
    }
}

void CToolTipCtrl::DelTool(CWnd* tool, UINT_PTR) {
    if (tool == nullptr) {
        return;
    }
    auto it = std::find_if(m_tools.begin(), m_tools.end(),
                           [tool](const Tool& t) { return t.window == tool->m_hWnd; });
    if (it != m_tools.end()) {
        // The widget is cleared first, since erase invalidates the iterator that names the window.
        Show(it->window, std::string());
        m_tools.erase(it);
    }
}

void CToolTipCtrl::GetText(CString& text, CWnd* tool, UINT_PTR) const {
    text.Empty();
    for (const Tool& t : m_tools) {
        if (tool != nullptr && t.window == tool->m_hWnd) {
            text = t.text;
        }
    }
}

void CToolTipCtrl::Activate(BOOL activate) {
    m_active = activate != FALSE;
    for (const Tool& t : m_tools) {
        Show(t.window, t.text);
    }
}

// Nothing to relay: Qt widgets see the mouse themselves.
void CToolTipCtrl::RelayEvent(LPMSG) {}
