// Menus, and the window's system menu.
#include <QMenu>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/linux/mfc/internal.h"

using qplat::mfc::NativeWindow;
using qplat::mfc::OnOwner;

namespace {
// Keeps a set of live menus and answers the Win32 menu calls from it; the handle given out is the
// MenuObject's own address. A handle is looked up in the set before it is dereferenced, so one
// that was destroyed or never issued gets the call's failure value. One mutex guards the set and,
// for the calls that take a handle, the item lists. A window's system menu is such a menu, built
// from the window's style on first use and kept in nw->systemMenu; TrackSystemMenu shows a copy of
// its items as a QMenu and sends the choice back as WM_SYSCOMMAND.
std::mutex g_menuMutex;
std::set<qplat::mfc::MenuObject*>& Menus() {
    static auto* menus = new std::set<qplat::mfc::MenuObject*>();
    return *menus;
}
}  // namespace

qplat::mfc::MenuObject* qplat::mfc::MenuFromHandle(HMENU menu) {
    // The mutex is not recursive, so a caller must not hold it already. Functions that need the
    // lookup and the items under one lock search Menus() themselves.
    std::lock_guard lock(g_menuMutex);
    auto* m = reinterpret_cast<MenuObject*>(menu);
    return Menus().count(m) ? m : nullptr;
}

HMENU qplat::mfc::HandleFromMenu(MenuObject* menu) {
    return reinterpret_cast<HMENU>(menu);
}

HMENU CreatePopupMenu() {
    auto* m = new qplat::mfc::MenuObject;
    std::lock_guard lock(g_menuMutex);
    Menus().insert(m);
    return reinterpret_cast<HMENU>(m);
}

BOOL DestroyMenu(HMENU menu) {
    auto* m = qplat::mfc::MenuFromHandle(menu);
    if (m == nullptr) {
        return FALSE;
    }
    {
        std::lock_guard lock(g_menuMutex);
        // Erased before the delete, so from here on a lookup of this handle fails and does not
        // reach freed memory.
        Menus().erase(m);
    }
    delete m;
    return TRUE;
}

qplat::mfc::MenuObject* qplat::mfc::DefaultSystemMenu(DWORD style) {
    auto* m = MenuFromHandle(CreatePopupMenu());
    // Any one of the three styles brings in all four size entries; those whose own style is
    // missing are greyed. With WS_THICKFRAME alone, Size is enabled while Minimize and Maximize
    // are shown grey.
    const bool boxes = (style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME)) != 0;
    if (boxes) {
        m->items.push_back({MF_STRING | MF_GRAYED, SC_RESTORE, "还原(&R)"});
    }
    m->items.push_back({MF_STRING, SC_MOVE, "移动(&M)"});
    if (boxes) {
        m->items.push_back(
            {MF_STRING | ((style & WS_THICKFRAME) ? 0u : MF_GRAYED), SC_SIZE, "大小(&S)"});
        m->items.push_back(
            {MF_STRING | ((style & WS_MINIMIZEBOX) ? 0u : MF_GRAYED), SC_MINIMIZE, "最小化(&N)"});
        m->items.push_back(
            {MF_STRING | ((style & WS_MAXIMIZEBOX) ? 0u : MF_GRAYED), SC_MAXIMIZE, "最大化(&X)"});
    }
    m->items.push_back({MF_SEPARATOR, 0, ""});
    m->items.push_back({MF_STRING, SC_CLOSE, "关闭(&C)\tAlt+F4"});
    return m;
}

BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text) {
    auto* m = qplat::mfc::MenuFromHandle(menu);
    if (m == nullptr) {
        return FALSE;
    }
    std::lock_guard lock(g_menuMutex);
    // A separator is stored with id 0 whatever the caller passed, and a null text becomes an empty
    // string.
    m->items.push_back({flags, (flags & MF_SEPARATOR) ? 0 : id, text ? text : ""});
    return TRUE;
}

int GetMenuItemCount(HMENU menu) {
    auto* m = qplat::mfc::MenuFromHandle(menu);
    if (m == nullptr) {
        return -1;
    }
    std::lock_guard lock(g_menuMutex);
    return static_cast<int>(m->items.size());
}

namespace {
// The result points into m->items, so the caller must hold g_menuMutex until it has finished with
// it: an append may move the items. By command, separators are skipped, so a search for id 0
// cannot stop at one.
const qplat::mfc::MenuItem* FindItem(qplat::mfc::MenuObject* m, UINT item, UINT flags) {
    if (m == nullptr) {
        return nullptr;
    }
    if (flags & MF_BYPOSITION) {
        return item < m->items.size() ? &m->items[item] : nullptr;
    }
    for (const auto& it : m->items) {
        if (!(it.flags & MF_SEPARATOR) && it.id == item) {
            return &it;
        }
    }
    return nullptr;
}
}  // namespace

UINT GetMenuItemID(HMENU menu, int position) {
    std::lock_guard lock(g_menuMutex);
    auto* m = reinterpret_cast<qplat::mfc::MenuObject*>(menu);
    // A negative position turns into a huge unsigned one, -1 into 4294967295, and fails the bounds
    // check in FindItem.
    auto* it = Menus().count(m) ? FindItem(m, static_cast<UINT>(position), MF_BYPOSITION) : nullptr;
    if (it == nullptr) {
        return static_cast<UINT>(-1);
    }
    return (it->flags & MF_SEPARATOR) ? 0 : static_cast<UINT>(it->id);
}

int GetMenuStringA(HMENU menu, UINT item, LPSTR buffer, int size, UINT flags) {
    std::lock_guard lock(g_menuMutex);
    auto* m = reinterpret_cast<qplat::mfc::MenuObject*>(menu);
    auto* it = Menus().count(m) ? FindItem(m, item, flags) : nullptr;
    if (it == nullptr) {
        return 0;
    }
    int n = static_cast<int>(it->text.size());
    if (buffer == nullptr || size <= 0) {
        return n;
    }
    // One byte is kept for the terminator: a text of 10 bytes with size 5 copies 4, ends at
    // buffer[4] and returns 4.
    n = std::min(n, size - 1);
    std::memcpy(buffer, it->text.data(), static_cast<std::size_t>(n));
    buffer[n] = '\0';
    return n;
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
    std::lock_guard lock(g_menuMutex);
    auto* m = reinterpret_cast<qplat::mfc::MenuObject*>(menu);
    auto* it = Menus().count(m) ? FindItem(m, item, flags) : nullptr;
    // An enabled item gives 0, so a missing one has to be told apart by all bits set.
    return it ? (it->flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR)) : static_cast<UINT>(-1);
}

HMENU GetSystemMenu(HWND window, BOOL revert) {
    return reinterpret_cast<HMENU>(OnOwner(window, [revert](NativeWindow* nw, QWidget*) -> LRESULT {
        if (!(nw->style & WS_SYSMENU)) {
            return 0;
        }
        if (revert) {
            // Reverting only drops the window's own copy and returns null; the next call without
            // revert builds a default menu again.
            if (nw->systemMenu) {
                DestroyMenu(qplat::mfc::HandleFromMenu(nw->systemMenu));
                nw->systemMenu = nullptr;
            }
            return 0;
        }
        if (nw->systemMenu == nullptr) {
            nw->systemMenu = qplat::mfc::DefaultSystemMenu(nw->style);
        }
        return reinterpret_cast<LRESULT>(qplat::mfc::HandleFromMenu(nw->systemMenu));
    }));
}

void qplat::mfc::TrackSystemMenu(NativeWindow* nw, QPoint globalPos) {
    QWidget* w = nw->widget;
    if (w == nullptr || !(nw->style & WS_SYSMENU)) {
        return;
    }
    if (nw->systemMenu == nullptr) {
        nw->systemMenu = DefaultSystemMenu(nw->style);
    }
    std::vector<MenuItem> items;
    {
        std::lock_guard lock(g_menuMutex);
        // Copied so that the lock is free while the menu is open: exec runs an event loop, and a
        // handler run there may call the menu functions, which take the same mutex.
        items = nw->systemMenu->items;
    }
    const bool minimized = w->isMinimized();
    QMenu menu(w);
    for (const MenuItem& item : items) {
        if (item.flags & MF_SEPARATOR) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(ToQt(item.text));
        bool enabled = !(item.flags & (MF_GRAYED | MF_DISABLED));
        // Restore and Move follow the window's state alone and override the stored grey flag,
        // while Minimize needs both the flag and a window that is not minimized. The default menu
        // stores Restore as greyed, yet it is enabled here once the window is minimized.
        if (item.id == SC_RESTORE) {
            enabled = minimized;
        } else if (item.id == SC_MINIMIZE && enabled) {
            enabled = !minimized;
        } else if (item.id == SC_MOVE) {
            enabled = !minimized;
        }
        action->setEnabled(enabled);
        action->setData(QVariant::fromValue(static_cast<qulonglong>(item.id)));
        if (item.id == SC_CLOSE) {
            QFont f = action->font();
            f.setBold(true);
            action->setFont(f);
        }
    }
    // Taken before exec, since the window may be destroyed and nw freed while the menu is open.
    // After exec only the handle is used, and IsWindow tests it first.
    HWND hwnd = nw->hwnd;
    QAction* chosen = menu.exec(globalPos);
    if (chosen != nullptr && IsWindow(hwnd)) {
        SendMessageA(
            hwnd, WM_SYSCOMMAND, static_cast<WPARAM>(chosen->data().toULongLong()),
            MAKELPARAM(static_cast<WORD>(globalPos.x()), static_cast<WORD>(globalPos.y())));
    }
}
