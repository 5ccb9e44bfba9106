// Window functions of the window system, icons, menus, paint contexts, drops and system metrics.
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/linux/mfc/internal.h"
#include "platform/linux/mfc/native.h"

using qplat::mfc::Lookup;
using qplat::mfc::NativeWindow;
using qplat::mfc::RunOnOwner;

namespace {

template <class Fn>
LRESULT OnOwner(HWND window, Fn fn) {
    if (Lookup(window) == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return RunOnOwner(window, [window, &fn]() -> LRESULT {
        NativeWindow* nw = Lookup(window);
        if (nw == nullptr || nw->widget == nullptr) {
            return 0;
        }
        return fn(nw, nw->widget.data());
    });
}

}  // namespace

BOOL EnableWindow(HWND window, BOOL enable) {
    return static_cast<BOOL>(OnOwner(window, [enable](NativeWindow* nw, QWidget* w) -> LRESULT {
        const bool wasDisabled = w->testAttribute(Qt::WA_Disabled);
        w->setEnabled(enable != FALSE);
        if (enable) {
            nw->style &= ~WS_DISABLED;
        } else {
            nw->style |= WS_DISABLED;
        }
        if (wasDisabled == (enable != FALSE)) {
            SendMessageA(nw->hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
        }
        return wasDisabled ? TRUE : FALSE;
    }));
}

BOOL IsWindowEnabled(HWND window) {
    return static_cast<BOOL>(OnOwner(window, [](NativeWindow*, QWidget* w) -> LRESULT {
        return w->testAttribute(Qt::WA_Disabled) ? FALSE : TRUE;
    }));
}

BOOL ShowWindow(HWND window, int command) {
    return static_cast<BOOL>(OnOwner(window, [command](NativeWindow*, QWidget* w) -> LRESULT {
        const bool wasVisible = w->isVisible();
        switch (command) {
            case SW_HIDE:
                w->hide();
                break;
            case SW_MINIMIZE:
                w->showMinimized();
                break;
            case SW_RESTORE:
            case SW_SHOWNORMAL:
                w->showNormal();
                break;
            default:
                w->show();
                break;
        }
        return wasVisible ? TRUE : FALSE;
    }));
}

BOOL IsWindowVisible(HWND window) {
    return static_cast<BOOL>(OnOwner(window, [](NativeWindow*, QWidget* w) -> LRESULT {
        return w->isVisible() ? TRUE : FALSE;
    }));
}

BOOL IsIconic(HWND window) {
    return static_cast<BOOL>(OnOwner(window, [](NativeWindow*, QWidget* w) -> LRESULT {
        return w->isWindow() && w->isMinimized() ? TRUE : FALSE;
    }));
}

BOOL SetWindowTextA(HWND window, LPCSTR text) {
    return static_cast<BOOL>(
        SendMessageA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")));
}

int GetWindowTextA(HWND window, LPSTR buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        return 0;
    }
    buffer[0] = '\0';
    return static_cast<int>(SendMessageA(window, WM_GETTEXT, static_cast<WPARAM>(size),
                                         reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthA(HWND window) {
    return static_cast<int>(SendMessageA(window, WM_GETTEXTLENGTH, 0, 0));
}

HWND GetDlgItem(HWND dialog, int id) {
    if (dialog == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<HWND>(RunOnOwner(dialog, [dialog, id]() -> LRESULT {
        NativeWindow* parent = Lookup(dialog);
        if (parent == nullptr || parent->widget == nullptr) {
            return 0;
        }
        for (QWidget* child : parent->widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            HWND h = qplat::mfc::HwndOf(child);
            NativeWindow* nw = Lookup(h);
            if (h != dialog && nw != nullptr && nw->parent == dialog && nw->id == id) {
                return reinterpret_cast<LRESULT>(h);
            }
        }
        return 0;
    }));
}

int GetDlgCtrlID(HWND window) {
    NativeWindow* nw = Lookup(window);
    return nw ? nw->id : 0;
}

HWND GetParent(HWND window) {
    NativeWindow* nw = Lookup(window);
    return nw ? nw->parent : nullptr;
}

HWND SetFocus(HWND window) {
    HWND previous = GetFocus();
    OnOwner(window, [](NativeWindow*, QWidget* w) -> LRESULT {
        w->setFocus(Qt::OtherFocusReason);
        return 0;
    });
    return previous;
}

HWND GetFocus() {
    return reinterpret_cast<HWND>(qplat::RunOnUiThread([]() -> LRESULT {
        QWidget* focus = QApplication::focusWidget();
        if (focus == nullptr) {
            // Without an active window (as under an off-screen platform) the window that would
            // be active still knows its focus child.
            QWidget* top = QApplication::activeModalWidget();
            if (top == nullptr) {
                for (QWidget* w : QApplication::topLevelWidgets()) {
                    if (w->isVisible() && qplat::mfc::HwndOf(w) != nullptr) {
                        top = w;
                    }
                }
            }
            focus = top ? top->focusWidget() : nullptr;
        }
        return reinterpret_cast<LRESULT>(focus ? qplat::mfc::HwndOf(focus) : nullptr);
    }));
}

BOOL GetClientRect(HWND window, LPRECT rect) {
    if (rect == nullptr) {
        return FALSE;
    }
    RECT r{0, 0, 0, 0};
    BOOL ok = static_cast<BOOL>(OnOwner(window, [&r](NativeWindow*, QWidget* w) -> LRESULT {
        r = RECT{0, 0, w->width(), w->height()};
        return TRUE;
    }));
    *rect = r;
    return ok;
}

BOOL GetWindowRect(HWND window, LPRECT rect) {
    if (rect == nullptr) {
        return FALSE;
    }
    RECT r{0, 0, 0, 0};
    BOOL ok = static_cast<BOOL>(OnOwner(window, [&r](NativeWindow*, QWidget* w) -> LRESULT {
        QRect g =
            w->isWindow() ? w->frameGeometry() : QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
        r = RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
        return TRUE;
    }));
    *rect = r;
    return ok;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL) {
    return static_cast<BOOL>(OnOwner(window, [=](NativeWindow*, QWidget* w) -> LRESULT {
        w->setGeometry(x, y, width, height);
        return TRUE;
    }));
}

BOOL InvalidateRect(HWND window, LPCRECT rect, BOOL) {
    RECT r = rect ? *rect : RECT{0, 0, 0, 0};
    const bool whole = rect == nullptr;
    return static_cast<BOOL>(OnOwner(window, [=](NativeWindow*, QWidget* w) -> LRESULT {
        if (whole) {
            w->update();
        } else {
            w->update(QRect(r.left, r.top, r.right - r.left, r.bottom - r.top));
        }
        return TRUE;
    }));
}

BOOL UpdateWindow(HWND window) {
    return static_cast<BOOL>(OnOwner(window, [](NativeWindow*, QWidget* w) -> LRESULT {
        w->repaint();
        return TRUE;
    }));
}

int GetSystemMetrics(int index) {
    switch (index) {
        case SM_CXICON:
        case SM_CYICON:
            return 32;
        case SM_CXSMICON:
        case SM_CYSMICON:
            return 16;
        case SM_CXSCREEN:
        case SM_CYSCREEN: {
            QScreen* screen = QGuiApplication::primaryScreen();
            if (screen == nullptr) {
                return 0;
            }
            return index == SM_CXSCREEN ? screen->geometry().width() : screen->geometry().height();
        }
        default:
            return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Paint contexts.

namespace {
struct DcObject {
    QPainter* painter;
};
}  // namespace

QPainter* qplat::mfc::PainterOf(HDC dc) {
    return dc ? reinterpret_cast<DcObject*>(dc)->painter : nullptr;
}

HDC BeginPaint(HWND window, LPPAINTSTRUCT paint) {
    NativeWindow* nw = Lookup(window);
    auto* dc = new DcObject{nw ? nw->painter : nullptr};
    if (paint != nullptr) {
        *paint = PAINTSTRUCT{};
        paint->hdc = reinterpret_cast<HDC>(dc);
        GetClientRect(window, &paint->rcPaint);
    }
    return reinterpret_cast<HDC>(dc);
}

BOOL EndPaint(HWND, const PAINTSTRUCT* paint) {
    if (paint != nullptr) {
        delete reinterpret_cast<DcObject*>(paint->hdc);
    }
    return TRUE;
}

BOOL DrawIcon(HDC dc, int x, int y, HICON icon) {
    QPainter* painter = qplat::mfc::PainterOf(dc);
    if (icon == nullptr) {
        return FALSE;
    }
    if (painter != nullptr) {
        int size = GetSystemMetrics(SM_CXICON);
        painter->drawPixmap(x, y, qplat::mfc::IconPixmap(icon, size));
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Icons: an icon handle names the images of one icon group, shared for the program's life.

namespace {
struct IconObject {
    std::vector<QImage> images;  // 32 bits per pixel, one per size
};
std::mutex g_iconMutex;
}  // namespace

HICON qplat::mfc::LoadResourceIcon(int id) {
    // Shared icons live as long as the program.
    static auto& loaded = *new std::map<int, IconObject*>();
    std::lock_guard lock(g_iconMutex);
    if (auto it = loaded.find(id); it != loaded.end()) {
        return reinterpret_cast<HICON>(it->second);
    }
    const IconGroup* group = FindIconGroup(id);
    if (group == nullptr) {
        return nullptr;
    }
    auto* icon = new IconObject;
    for (const IconImage& image : group->images) {
        if (image.bitsPerPixel != 32) {
            continue;
        }
        QImage img(image.size, image.size, QImage::Format_ARGB32);
        std::memcpy(img.bits(), image.pixels(), sizeof(std::uint32_t) * image.size * image.size);
        icon->images.push_back(img);
    }
    loaded[id] = icon;
    return reinterpret_cast<HICON>(icon);
}

QPixmap qplat::mfc::IconPixmap(HICON icon, int size) {
    if (icon == nullptr) {
        return {};
    }
    const auto& images = reinterpret_cast<IconObject*>(icon)->images;
    const QImage* best = nullptr;
    for (const QImage& img : images) {
        if (img.width() == size) {
            best = &img;
        }
    }
    for (const QImage& img : images) {
        if (best == nullptr || (best->width() < size && img.width() > best->width())) {
            best = &img;
        }
    }
    if (best == nullptr) {
        return {};
    }
    QImage img = best->width() == size
                     ? *best
                     : best->scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return QPixmap::fromImage(img);
}

QIcon qplat::mfc::IconToQt(HICON icon) {
    QIcon out;
    if (icon == nullptr) {
        return out;
    }
    for (const QImage& img : reinterpret_cast<IconObject*>(icon)->images) {
        out.addPixmap(QPixmap::fromImage(img));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Menus.

namespace {
std::mutex g_menuMutex;
std::set<qplat::mfc::MenuObject*>& Menus() {
    static auto* menus = new std::set<qplat::mfc::MenuObject*>();
    return *menus;
}
}  // namespace

qplat::mfc::MenuObject* qplat::mfc::MenuFromHandle(HMENU menu) {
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
        Menus().erase(m);
    }
    delete m;
    return TRUE;
}

qplat::mfc::MenuObject* qplat::mfc::DefaultSystemMenu(DWORD style) {
    auto* m = MenuFromHandle(CreatePopupMenu());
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
    n = std::min(n, size - 1);
    std::memcpy(buffer, it->text.data(), static_cast<std::size_t>(n));
    buffer[n] = '\0';
    return n;
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
    std::lock_guard lock(g_menuMutex);
    auto* m = reinterpret_cast<qplat::mfc::MenuObject*>(menu);
    auto* it = Menus().count(m) ? FindItem(m, item, flags) : nullptr;
    return it ? (it->flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR)) : static_cast<UINT>(-1);
}

HMENU GetSystemMenu(HWND window, BOOL revert) {
    return reinterpret_cast<HMENU>(OnOwner(window, [revert](NativeWindow* nw, QWidget*) -> LRESULT {
        if (!(nw->style & WS_SYSMENU)) {
            return 0;
        }
        if (revert) {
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
    HWND hwnd = nw->hwnd;
    QAction* chosen = menu.exec(globalPos);
    if (chosen != nullptr && IsWindow(hwnd)) {
        SendMessageA(
            hwnd, WM_SYSCOMMAND, static_cast<WPARAM>(chosen->data().toULongLong()),
            MAKELPARAM(static_cast<WORD>(globalPos.x()), static_cast<WORD>(globalPos.y())));
    }
}

// ---------------------------------------------------------------------------------------------
// Drops.

namespace {
struct DropObject {
    std::vector<std::string> paths;
    POINT point;
};
std::mutex g_dropMutex;
std::set<DropObject*>& Drops() {
    static auto* drops = new std::set<DropObject*>();
    return *drops;
}
DropObject* FindDrop(HDROP drop) {
    auto* d = reinterpret_cast<DropObject*>(drop);
    return Drops().count(d) ? d : nullptr;
}
}  // namespace

HDROP qplat::mfc::NewDrop(std::vector<std::string> paths, POINT point) {
    auto* d = new DropObject{std::move(paths), point};
    std::lock_guard lock(g_dropMutex);
    Drops().insert(d);
    return reinterpret_cast<HDROP>(d);
}

UINT DragQueryFileA(HDROP drop, UINT index, LPSTR buffer, UINT size) {
    std::lock_guard lock(g_dropMutex);
    DropObject* d = FindDrop(drop);
    if (d == nullptr) {
        return 0;
    }
    if (index == 0xFFFFFFFFu) {
        return static_cast<UINT>(d->paths.size());
    }
    if (index >= d->paths.size()) {
        return 0;
    }
    const std::string& path = d->paths[index];
    if (buffer == nullptr) {
        return static_cast<UINT>(path.size());
    }
    if (size == 0) {
        return 0;
    }
    std::size_t n = std::min<std::size_t>(path.size(), size - 1);
    std::memcpy(buffer, path.data(), n);
    buffer[n] = '\0';
    return static_cast<UINT>(n);
}

BOOL DragQueryPoint(HDROP drop, POINT* point) {
    std::lock_guard lock(g_dropMutex);
    DropObject* d = FindDrop(drop);
    if (d == nullptr || point == nullptr) {
        return FALSE;
    }
    *point = d->point;
    return TRUE;
}

void DragFinish(HDROP drop) {
    DropObject* d = nullptr;
    {
        std::lock_guard lock(g_dropMutex);
        d = FindDrop(drop);
        if (d != nullptr) {
            Drops().erase(d);
        }
    }
    delete d;
}

void DragAcceptFiles(HWND window, BOOL accept) {
    OnOwner(window, [accept](NativeWindow* nw, QWidget* w) -> LRESULT {
        if (accept) {
            nw->exStyle |= WS_EX_ACCEPTFILES;
        } else {
            nw->exStyle &= ~WS_EX_ACCEPTFILES;
        }
        w->setAcceptDrops(accept != FALSE);
        return 0;
    });
}
