// Kernel windows of the class-library layer and the Qt widgets that show them: each window class
// has its own window procedure, which hands a message to the attached wrapper (its message map) or
// to the class's own behaviour.
#include "platform/linux/mfc/native.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QShortcut>
#include <QWindow>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/linux/mfc/internal.h"
#include "platform/ui_hooks.h"

namespace qplat::mfc {
namespace {

// Ties each kernel window to a Qt widget through a NativeWindow record, held in one table keyed by
// handle and guarded by a mutex. CreateNative hands the record to the kernel, and WindowProcedure
// puts it in the table at WM_CREATE. Later messages go to the attached wrapper's WindowProc, or
// without a wrapper to ClassProc and the class's own procedure, which reads or changes the widget.
// In the other direction, Qt events in the Plat widgets find their handle with HwndOf and are sent
// on as Win32 messages. The record lives until ForgetWindow, which runs after WM_DESTROY or from
// DestroyNative.
std::mutex g_windowsMutex;
std::unordered_map<HWND, std::unique_ptr<NativeWindow>>& Windows() {
    static auto* windows = new std::unordered_map<HWND, std::unique_ptr<NativeWindow>>();
    return *windows;
}

LRESULT CopyText(const std::string& text, WPARAM size, LPARAM buffer) {
    auto* out = reinterpret_cast<char*>(buffer);
    if (out == nullptr || size == 0) {
        return 0;
    }
    // `size` counts the terminator but the result does not: "hello" with size 4 writes "hel" and a
    // zero byte, and returns 3.
    std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return static_cast<LRESULT>(n);
}

// Windows keeps line breaks of a multi-line edit as CR LF.
std::string ToCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The input must have bare line feeds, as Qt's text does; a CR LF already present would
        // gain a second CR. "a\nb" grows from 3 bytes to 4.
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

QString FromCrLf(const QString& text) {
    QString out = text;
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return out;
}

// A static control shows "&x" as an underlined x unless SS_NOPREFIX is set; "&&" is one "&".
QString StripPrefix(const QString& text) {
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        // The character after the mark is copied without being looked at, which is how "&&" leaves
        // one "&". A lone "&" at the very end has nothing to mark and stays. "A&&B &C" becomes
        // "A&B C".
        if (text[i] == u'&' && i + 1 < text.size()) {
            ++i;
        }
        out += text[i];
    }
    return out;
}

LRESULT DialogProc(NativeWindow* nw, UINT message, WPARAM wParam, LPARAM) {
    QWidget* w = nw->widget;
    switch (message) {
        case WM_SYSCOMMAND:
            // The low four bits of a WM_SYSCOMMAND wParam are not part of the command, so they are
            // masked off before the comparison.
            switch (wParam & 0xFFF0) {
                case SC_CLOSE:
                    SendMessageA(nw->hwnd, WM_CLOSE, 0, 0);
                    break;
                case SC_MINIMIZE:
                    if (w) {
                        w->showMinimized();
                    }
                    break;
                case SC_RESTORE:
                    if (w) {
                        w->showNormal();
                    }
                    break;
                case SC_MAXIMIZE:
                    if (w && (nw->style & WS_MAXIMIZEBOX)) {
                        w->showMaximized();
                    }
                    break;
                case SC_MOVE:
                    if (w && w->windowHandle()) {
                        w->windowHandle()->startSystemMove();
                    }
                    break;
                case SC_KEYMENU:
                    if (w) {
                        TrackSystemMenu(nw, w->mapToGlobal(QPoint(0, 0)));
                    }
                    break;
                default:
                    break;
            }
            return 0;
        case WM_CLOSE: {
            // As the dialog manager does: the close box is the Cancel command.
            HWND cancel = GetDlgItem(nw->hwnd, IDCANCEL);
            // With a disabled Cancel button the dialog refuses to close and beeps. With no Cancel
            // button at all the command is still sent, with a null control. Nothing is destroyed
            // here; whoever handles IDCANCEL decides whether the dialog ends.
            if (cancel != nullptr && !IsWindowEnabled(cancel)) {
                QApplication::beep();
                return 0;
            }
            SendMessageA(nw->hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                         reinterpret_cast<LPARAM>(cancel));
            return 0;
        }
        case WM_ICONERASEBKGND: {
            auto* painter = PainterOf(reinterpret_cast<HDC>(wParam));
            if (painter && w) {
                painter->fillRect(w->rect(), w->palette().window());
            }
            return 1;
        }
        case WM_DROPFILES:
            // Reached when no handler kept the message for itself. dropEvent does not free the
            // handle after sending it, so it is released here.
            DragFinish(reinterpret_cast<HDROP>(wParam));
            return 0;
        case WM_QUERYDRAGICON:
            return reinterpret_cast<LRESULT>(nw->bigIcon);
        default:
            return 0;
    }
}

int ComboInsertIndex(QComboBox* combo, const QString& text) {
    int i = 0;
    while (i < combo->count() &&
           QString::compare(combo->itemText(i), text, Qt::CaseInsensitive) <= 0) {
        ++i;
    }
    return i;
}

LRESULT ComboBoxProc(NativeWindow* nw, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* combo = static_cast<QComboBox*>(nw->widget.data());
    const int count = combo->count();
    // Going through the signed INT_PTR keeps a wParam of -1 as -1, which several messages below
    // treat as "none" or "at the end".
    const int index = static_cast<int>(static_cast<INT_PTR>(wParam));
    switch (message) {
        case CB_ADDSTRING: {
            QString text = ToQt(reinterpret_cast<const char*>(lParam));
            // CBS_SORT matters only for this message; CB_INSERTSTRING puts the item where it is
            // told, even in a sorted box.
            int at = (nw->style & CBS_SORT) ? ComboInsertIndex(combo, text) : count;
            combo->insertItem(at, text);
            return at;
        }
        case CB_INSERTSTRING: {
            if (index > count) {
                return CB_ERR;
            }
            int at = index < 0 ? count : index;
            combo->insertItem(at, ToQt(reinterpret_cast<const char*>(lParam)));
            return at;
        }
        case CB_DELETESTRING:
            if (index < 0 || index >= count) {
                return CB_ERR;
            }
            combo->removeItem(index);
            return combo->count();
        case CB_RESETCONTENT:
            combo->clear();
            return CB_OKAY;
        case CB_GETCOUNT:
            return count;
        case CB_GETCURSEL:
            return combo->currentIndex() < 0 ? CB_ERR : combo->currentIndex();
        case CB_SETCURSEL:
            // An index out of range, -1 included, clears the selection and still returns CB_ERR,
            // so that result does not mean the box was left as it was.
            if (index < 0 || index >= count) {
                combo->setCurrentIndex(-1);
                return CB_ERR;
            }
            combo->setCurrentIndex(index);
            return index;
        case CB_GETLBTEXT:
            if (index < 0 || index >= count) {
                return CB_ERR;
            }
            // The message carries no buffer size, so the largest one is passed and the whole text
            // is copied. The sender must provide room for CB_GETLBTEXTLEN bytes and the
            // terminator.
            return CopyText(FromQt(combo->itemText(index)), static_cast<WPARAM>(-1), lParam);
        case CB_GETLBTEXTLEN:
            if (index < 0 || index >= count) {
                return CB_ERR;
            }
            return static_cast<LRESULT>(FromQt(combo->itemText(index)).size());
        case CB_FINDSTRINGEXACT: {
            QString text = ToQt(reinterpret_cast<const char*>(lParam));
            for (int k = 1; k <= count; ++k) {
                // The search starts after `index`, wraps round and tries `index` last: with 4
                // items and index 2 the order is 3, 0, 1, 2. A negative index starts at item 0. An
                // empty list skips the loop, so there is no division by zero.
                int i = ((index < 0 ? -1 : index) + k) % count;
                if (QString::compare(combo->itemText(i), text, Qt::CaseInsensitive) == 0) {
                    return i;
                }
            }
            return CB_ERR;
        }
        case CB_SHOWDROPDOWN:
            if (wParam) {
                combo->showPopup();
            } else {
                combo->hidePopup();
            }
            return TRUE;
        case CB_GETDROPPEDSTATE:
            return static_cast<PlatCombo*>(combo)->dropped ? TRUE : FALSE;
        case WM_GETTEXT:
            return CopyText(FromQt(combo->currentText()), wParam, lParam);
        case WM_GETTEXTLENGTH:
            return static_cast<LRESULT>(FromQt(combo->currentText()).size());
        case WM_SETTEXT:
            return CB_ERR;  // a drop-down list has no edit field
        default:
            return 0;
    }
}

LRESULT ProgressProc(NativeWindow* nw, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* bar = static_cast<QProgressBar*>(nw->widget.data());
    auto clampToRange = [nw](long long v) {
        return static_cast<int>(std::clamp<long long>(v, nw->rangeLow, nw->rangeHigh));
    };
    auto show = [nw, bar] {
        bar->setRange(nw->rangeLow, std::max(nw->rangeLow, nw->rangeHigh));
        bar->setValue(nw->position);
    };
    switch (message) {
        case PBM_SETPOS: {
            int previous = nw->position;
            nw->position = clampToRange(static_cast<int>(static_cast<INT_PTR>(wParam)));
            show();
            return previous;
        }
        case PBM_DELTAPOS: {
            int previous = nw->position;
            nw->position =
                clampToRange(static_cast<long long>(previous) + static_cast<INT_PTR>(wParam));
            show();
            return previous;
        }
        case PBM_GETPOS:
            return nw->position;
        case PBM_SETRANGE:
        case PBM_SETRANGE32: {
            // Read before the range is overwritten. Each limit is cut to 16 bits in the result, so
            // an upper limit of 70000 comes back as 4464; PBM_GETRANGE returns the limits whole.
            LRESULT previous =
                MAKELPARAM(static_cast<WORD>(nw->rangeLow), static_cast<WORD>(nw->rangeHigh));
            if (message == PBM_SETRANGE) {
                // The two halves of lParam are unsigned, 0 to 65535; negative or larger limits
                // need PBM_SETRANGE32.
                nw->rangeLow = LOWORD(static_cast<DWORD_PTR>(lParam));
                nw->rangeHigh = HIWORD(static_cast<DWORD_PTR>(lParam));
            } else {
                nw->rangeLow = static_cast<int>(static_cast<INT_PTR>(wParam));
                nw->rangeHigh = static_cast<int>(lParam);
            }
            // The old position may lie outside the new range: 80 becomes 50 when the range shrinks
            // to 0 to 50.
            nw->position = clampToRange(nw->position);
            show();
            return previous;
        }
        case PBM_GETRANGE:
            return wParam ? nw->rangeLow : nw->rangeHigh;
        default:
            return 0;
    }
}

// The window procedures of the classes, one per class. Each acts on the widget of a window of its
// class; ClassProc has checked that the widget is there and handled the icons.

LRESULT HostProc(NativeWindow* nw, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(nw->hwnd, message, wParam, lParam);
}

LRESULT DialogClassProc(NativeWindow* nw, UINT message, WPARAM wParam, LPARAM lParam) {
    QWidget* w = nw->widget;
    switch (message) {
        case WM_SETTEXT:
            w->setWindowTitle(ToQt(reinterpret_cast<const char*>(lParam)));
            return TRUE;
        case WM_GETTEXT:
            return CopyText(FromQt(w->windowTitle()), wParam, lParam);
        case WM_GETTEXTLENGTH:
            return static_cast<LRESULT>(FromQt(w->windowTitle()).size());
        default:
            return DialogProc(nw, message, wParam, lParam);
    }
}

// Push buttons and group boxes: both of the class "BUTTON".
LRESULT ButtonProc(NativeWindow* nw, UINT message, WPARAM wParam, LPARAM lParam) {
    QWidget* w = nw->widget;
    auto* button = qobject_cast<QAbstractButton*>(w);
    auto* group = qobject_cast<QGroupBox*>(w);
    // Without a button the group is used unchecked, so a window of this class must have a widget
    // of one of these two kinds.
    auto text = [&] { return button ? button->text() : group->title(); };
    switch (message) {
        case WM_SETTEXT: {
            QString t = ToQt(reinterpret_cast<const char*>(lParam));
            if (button) {
                button->setText(t);
            } else {
                group->setTitle(t);
            }
            return TRUE;
        }
        case WM_GETTEXT:
            return CopyText(FromQt(text()), wParam, lParam);
        case WM_GETTEXTLENGTH:
            return static_cast<LRESULT>(FromQt(text()).size());
        case BM_CLICK:
            if (button && button->isEnabled()) {
                // click() emits Qt's clicked signal, which PlatButton turns into BN_CLICKED, so
                // the parent gets the same notice as for a mouse click.
                button->click();
            }
            return 0;
        default:
            return 0;
    }
}

LRESULT EditProc(NativeWindow* nw, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* plain = qobject_cast<QPlainTextEdit*>(nw->widget.data());
    switch (message) {
        case WM_SETTEXT:
            plain->setPlainText(FromCrLf(ToQt(reinterpret_cast<const char*>(lParam))));
            return TRUE;
        case WM_GETTEXT:
            return CopyText(ToCrLf(FromQt(plain->toPlainText())), wParam, lParam);
        case WM_GETTEXTLENGTH:
            // Counted after the conversion, so that the length agrees with what WM_GETTEXT copies:
            // "a\nb" reports 4.
            return static_cast<LRESULT>(ToCrLf(FromQt(plain->toPlainText())).size());
        default:
            return 0;
    }
}

LRESULT StaticProc(NativeWindow* nw, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* label = static_cast<QLabel*>(nw->widget.data());
    switch (message) {
        case WM_SETTEXT: {
            QString t = FromCrLf(ToQt(reinterpret_cast<const char*>(lParam)));
            // The label shows the text without its marks, and they cannot be put back from that.
            // The full text is kept in this property, and WM_GETTEXT answers from it: "&Name" is
            // shown as "Name" but read back as "&Name".
            label->setProperty("qplat_text", t);
            label->setText((nw->style & SS_NOPREFIX) ? t : StripPrefix(t));
            return TRUE;
        }
        case WM_GETTEXT:
        case WM_GETTEXTLENGTH: {
            std::string t = ToCrLf(FromQt(label->property("qplat_text").toString()));
            return message == WM_GETTEXT ? CopyText(t, wParam, lParam)
                                         : static_cast<LRESULT>(t.size());
        }
        case STM_SETICON: {
            // The old handle goes back to the sender; this procedure does not destroy it.
            HICON previous = nw->staticIcon;
            nw->staticIcon = reinterpret_cast<HICON>(wParam);
            int size = GetSystemMetrics(SM_CXICON);
            label->setPixmap(IconPixmap(nw->staticIcon, size));
            label->resize(size, size);
            return reinterpret_cast<LRESULT>(previous);
        }
        case STM_GETICON:
            return reinterpret_cast<LRESULT>(nw->staticIcon);
        default:
            return 0;
    }
}

}  // namespace

// The pointer stays owned by the table and the lock is released on return, so it is good only
// until ForgetWindow runs for this handle. After anything that may destroy the window, look it up
// again. An unknown handle gives null.
NativeWindow* Lookup(HWND window) {
    std::lock_guard lock(g_windowsMutex);
    auto it = Windows().find(window);
    return it == Windows().end() ? nullptr : it->second.get();
}

namespace {

void ForgetWindow(HWND window) {
    std::unique_ptr<NativeWindow> gone;
    {
        std::lock_guard lock(g_windowsMutex);
        auto it = Windows().find(window);
        if (it == Windows().end()) {
            return;
        }
        // The record is moved out under the lock and freed when the function returns, after the
        // lock is gone. A second call for the same handle finds nothing and returns, which
        // DestroyNative depends on.
        gone = std::move(it->second);
        Windows().erase(it);
    }
    // The wrapper may since have been attached to another window, so its handle is cleared only if
    // it still names this one.
    if (gone->cwnd != nullptr && gone->cwnd->m_hWnd == window) {
        gone->cwnd->m_hWnd = nullptr;
    }
    if (gone->temporary) {
        gone->temporary->m_hWnd = nullptr;
    }
    if (gone->widget) {
        // An invalid QVariant removes the property, so HwndOf no longer finds the dead handle on a
        // widget that outlives its window.
        gone->widget->setProperty("qplat_hwnd", QVariant());
    }
}

// The kernel's entry for the windows of the class whose behaviour is `classProc`.
template <ClassProcedure classProc>
LRESULT WindowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The first message that can reach the record: CreateNative passed it as the creation
    // parameter, and the table owns it from here. WM_CREATE itself goes to neither the wrapper nor
    // the class procedure.
    if (message == WM_CREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
        auto* nw = static_cast<NativeWindow*>(cs->lpCreateParams);
        nw->hwnd = hwnd;
        nw->classProc = classProc;
        {
            std::lock_guard lock(g_windowsMutex);
            Windows()[hwnd].reset(nw);
        }
        if (nw->widget) {
            nw->widget->setProperty("qplat_hwnd",
                                    QVariant::fromValue(reinterpret_cast<quintptr>(hwnd)));
        }
        return 0;
    }
    NativeWindow* nw = Lookup(hwnd);
    // Messages sent before WM_CREATE or after ForgetWindow have no record and get the default
    // treatment.
    if (nw == nullptr) {
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }
    if (message == WM_QP_INVOKE) {
        // lParam is the address of a function object on the sender's side; it stays valid because
        // SendMessageA in RunOnOwner waits for the result. Handled before the wrapper, which
        // therefore does not see it.
        return (*reinterpret_cast<const std::function<LRESULT()>*>(lParam))();
    }
    LRESULT result = nw->cwnd != nullptr ? nw->cwnd->WindowProc(message, wParam, lParam)
                                         : ClassProc(nw, message, wParam, lParam);
    // Done after the handlers, which still need the record and the wrapper's handle while they
    // deal with WM_DESTROY. `nw` is dangling after this call.
    if (message == WM_DESTROY) {
        ForgetWindow(hwnd);
    }
    return result;
}

void RegisterClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct WindowClass {
            const char* name;
            WNDPROC procedure;
        };
        // A class name given to CreateNative must be in this list or be registered elsewhere. A
        // new class needs a row here: the template makes a separate kernel entry for each class
        // procedure, and that entry sets nw->classProc at WM_CREATE.
        for (const WindowClass& cls : {
                 WindowClass{"QPlatHost", &WindowProcedure<HostProc>},
                 WindowClass{"#32770", &WindowProcedure<DialogClassProc>},
                 WindowClass{"BUTTON", &WindowProcedure<ButtonProc>},
                 WindowClass{"COMBOBOX", &WindowProcedure<ComboBoxProc>},
                 WindowClass{"EDIT", &WindowProcedure<EditProc>},
                 WindowClass{"STATIC", &WindowProcedure<StaticProc>},
                 WindowClass{"msctls_progress32", &WindowProcedure<ProgressProc>},
             }) {
            WNDCLASSA wc{};
            wc.lpfnWndProc = cls.procedure;
            wc.lpszClassName = cls.name;
            RegisterClassA(&wc);
        }
    });
}

}  // namespace

HWND CreateNative(std::unique_ptr<NativeWindow> native, const char* className, const char* text) {
    RegisterClasses();
    NativeWindow* nw = native.release();  // owned by the table from WM_CREATE on
    HWND hwnd = CreateWindowExA(nw->exStyle, className, text, nw->style, 0, 0, 0, 0, nw->parent,
                                reinterpret_cast<void*>(static_cast<INT_PTR>(nw->id)), nullptr, nw);
    if (hwnd == nullptr) {
        bool registered = false;
        {
            std::lock_guard lock(g_windowsMutex);
            // A null handle does not tell whether WM_CREATE ran. If it did, the table may own the
            // record and will free it; deleting it here too would free it twice. The table is
            // therefore searched by pointer, as no handle is known.
            for (auto& [h, p] : Windows()) {
                registered = registered || p.get() == nw;
            }
        }
        if (!registered) {
            delete nw;
        }
    }
    return hwnd;
}

void DestroyNative(HWND window) {
    NativeWindow* nw = Lookup(window);
    if (nw == nullptr) {
        return;
    }
    // DestroyWindow frees the record, so the widget is remembered apart from it. A QPointer turns
    // null if a handler deletes the widget meanwhile, and the delete at the end then does nothing.
    QPointer<QWidget> widget = nw->widget;
    std::vector<HWND> family{window};
    // Collects all descendants level by level, as the vector grows while it is walked; hence the
    // index, since push_back can invalidate iterators. This must come before DestroyWindow,
    // because the parent links go with the records.
    for (std::size_t i = 0; i < family.size(); ++i) {
        std::lock_guard lock(g_windowsMutex);
        for (auto& [h, p] : Windows()) {
            if (p->parent == family[i]) {
                family.push_back(h);
            }
        }
    }
    DestroyWindow(window);
    for (HWND h : family) {
        ForgetWindow(h);  // windows the kernel destroyed without WM_DESTROY
    }
    // Comes last, when no table entry of the family is left. Qt deletes the child widgets along
    // with their parent.
    delete widget.data();
}

LRESULT RunOnOwner(HWND window, const std::function<LRESULT()>& fn) {
    // On the owner's own thread, or with no window, the function runs directly. Otherwise the call
    // blocks until the owning thread has processed the message, so a caller must not hold a lock
    // that `fn` or that thread needs.
    if (window == nullptr || GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
        return fn();
    }
    return SendMessageA(window, WM_QP_INVOKE, 0, reinterpret_cast<LPARAM>(&fn));
}

QWidget* WidgetOf(HWND window) {
    NativeWindow* nw = Lookup(window);
    return nw ? nw->widget.data() : nullptr;
}

HWND HwndOf(const QWidget* widget) {
    // Climbs to the nearest ancestor with a handle, so an inner widget such as an edit's viewport
    // yields the edit. The property is tested before isWindow(), so a dialog finds its own handle,
    // but the climb does not go on into the dialog's owner.
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        QVariant v = w->property("qplat_hwnd");
        if (v.isValid()) {
            return reinterpret_cast<HWND>(v.value<quintptr>());
        }
        if (w->isWindow()) {
            break;
        }
    }
    return nullptr;
}

void NotifyParent(HWND control, UINT code) {
    NativeWindow* nw = Lookup(control);
    if (nw == nullptr || nw->parent == nullptr) {
        return;
    }
    // The id goes in the low word and the code in the high word: control 1001 with CBN_SELCHANGE,
    // which is 1, gives 65537 - 1 + 1001 = 66537. The call returns after the parent has handled
    // it.
    SendMessageA(nw->parent, WM_COMMAND,
                 MAKEWPARAM(static_cast<WORD>(nw->id), static_cast<WORD>(code)),
                 reinterpret_cast<LPARAM>(control));
}

LRESULT ClassProc(NativeWindow* nw, UINT message, WPARAM wParam, LPARAM lParam) {
    QWidget* w = nw->widget;
    if (w == nullptr || nw->classProc == nullptr) {
        return DefWindowProcA(nw->hwnd, message, wParam, lParam);
    }
    // Icons of a top-level window, whatever its class.
    switch (message) {
        case WM_SETICON: {
            // Any wParam other than ICON_BIG selects the small icon. As a reference, `slot` lets
            // one path read the old handle for the result and store the new one.
            HICON& slot = wParam == ICON_BIG ? nw->bigIcon : nw->smallIcon;
            HICON previous = slot;
            slot = reinterpret_cast<HICON>(lParam);
            QIcon icon;
            // The window icon is rebuilt from both handles, so setting one size does not lose the
            // other.
            for (HICON h : {nw->bigIcon, nw->smallIcon}) {
                for (const QSize& size : IconToQt(h).availableSizes()) {
                    icon.addPixmap(IconToQt(h).pixmap(size));
                }
            }
            w->setWindowIcon(icon);
            return reinterpret_cast<LRESULT>(previous);
        }
        case WM_GETICON:
            return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? nw->bigIcon : nw->smallIcon);
        default:
            break;
    }
    return nw->classProc(nw, message, wParam, lParam);
}

// ---------------------------------------------------------------------------------------------
// Widgets.

void PlatDialog::keyPressEvent(QKeyEvent* event) {
    HWND self = HwndOf(this);
    switch (event->key()) {
        case Qt::Key_Escape:
            SendMessageA(self, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(self, IDCANCEL)));
            event->accept();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            // A focused push button is pressed; otherwise the default button's command, IDOK
            // when there is none.
            if (auto* button = dynamic_cast<PlatButton*>(focusWidget())) {
                if (button->isEnabled()) {
                    button->click();
                }
                event->accept();
                return;
            }
            int id = IDOK;
            for (auto* button : findChildren<QPushButton*>()) {
                NativeWindow* nw = Lookup(HwndOf(button));
                // The default button is known by its window style, not by Qt, whose automatic
                // default PlatButton switches off. The first match wins and its id replaces IDOK.
                if (nw && (nw->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
                    id = nw->id;
                    break;
                }
            }
            HWND control = GetDlgItem(self, id);
            if (control != nullptr && !IsWindowEnabled(control)) {
                QApplication::beep();
            } else {
                SendMessageA(self, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                             reinterpret_cast<LPARAM>(control));
            }
            event->accept();
            return;
        }
        default:
            QWidget::keyPressEvent(event);  // not QDialog's: the dialog's commands decide
    }
}

void PlatDialog::closeEvent(QCloseEvent* event) {
    // Qt must not hide the dialog by itself. The request goes round as SC_CLOSE, which DialogProc
    // turns into WM_CLOSE and then into the Cancel command, so the title bar's close box and the
    // system menu's Close take the same way.
    event->ignore();
    SendMessageA(HwndOf(this), WM_SYSCOMMAND, SC_CLOSE, 0);
}

void PlatDialog::paintEvent(QPaintEvent* event) {
    NativeWindow* nw = Lookup(HwndOf(this));
    if (nw == nullptr) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    // Lent to the record for the length of this one message, so that painting handlers can draw on
    // it. The painter is a local object, so the pointer has to be cleared before it goes out of
    // scope.
    nw->painter = &painter;
    SendMessageA(nw->hwnd, WM_PAINT, 0, 0);
    nw->painter = nullptr;
}

namespace {
std::vector<std::string> LocalPaths(const QMimeData* mime) {
    std::vector<std::string> paths;
    if (mime == nullptr || !mime->hasUrls()) {
        return paths;
    }
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) {
            QString path = url.toLocalFile();
            // Trailing slashes are cut, so a dropped folder "/home/docs/" is passed on as
            // "/home/docs". The length test keeps the root "/" from becoming empty.
            while (path.size() > 1 && path.endsWith(u'/')) {
                path.chop(1);
            }
            paths.push_back(FromQt(path));
        }
    }
    return paths;
}
}  // namespace

void PlatDialog::dragEnterEvent(QDragEnterEvent* event) {
    // One local file among the dragged items is enough to accept. Otherwise the event keeps the
    // state Qt gave it.
    if (!LocalPaths(event->mimeData()).empty()) {
        event->acceptProposedAction();
    }
}

void PlatDialog::dragMoveEvent(QDragMoveEvent* event) {
    if (!LocalPaths(event->mimeData()).empty()) {
        event->acceptProposedAction();
    }
}

void PlatDialog::dropEvent(QDropEvent* event) {
    std::vector<std::string> paths = LocalPaths(event->mimeData());
    if (paths.empty()) {
        return;
    }
    event->acceptProposedAction();
    QPoint at = event->position().toPoint();
    // From here the drop handle belongs to whoever handles WM_DROPFILES, with DialogProc releasing
    // it as the fallback. The point is relative to the dialog, not to the screen.
    HDROP drop = NewDrop(std::move(paths), POINT{at.x(), at.y()});
    SendMessageA(HwndOf(this), WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
}

void PlatDialog::contextMenuEvent(QContextMenuEvent* event) {
    QWidget* child = childAt(event->pos());
    // A right click on a group box, a label or bare background counts as one on the dialog and
    // opens the system menu. Over other children the event is declined.
    if (child != nullptr && qobject_cast<QGroupBox*>(child) == nullptr &&
        qobject_cast<QLabel*>(child) == nullptr) {
        event->ignore();
        return;
    }
    if (NativeWindow* nw = Lookup(HwndOf(this))) {
        TrackSystemMenu(nw, event->globalPos());
    }
}

PlatDialog::PlatDialog(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
    auto* keyMenu = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), this);
    keyMenu->setContext(Qt::WindowShortcut);
    // Alt+Space takes the message route, so a wrapper can handle SC_KEYMENU first; otherwise
    // DialogProc opens the menu at the dialog's top left corner.
    connect(keyMenu, &QShortcut::activated, this,
            [this] { SendMessageA(HwndOf(this), WM_SYSCOMMAND, SC_KEYMENU, ' '); });
}

void PlatGroupBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QFontMetrics fm(font());
    const int half = fm.height() / 2;
    // The top edge runs through the middle of the title. Two pixels are held back because drawRect
    // covers one more than the width and the light copy is shifted by one: at width 100 the dark
    // lines span 0 to 98 and the light ones 1 to 99.
    const QRect frame(0, half, width() - 2, height() - half - 2);
    p.setPen(palette().color(QPalette::Mid));
    p.drawRect(frame);
    p.setPen(palette().color(QPalette::Light));
    p.drawRect(frame.translated(1, 1));
    const QString text = title();
    if (!text.isEmpty()) {
        QString shown = text;
        // Used only to measure the text, since drawText gets the original and handles the marks
        // itself. An "&" followed by another is kept, so "A&&B" is measured as "A&B" and "&File"
        // as "File".
        shown.remove(QRegularExpression(QStringLiteral("&(?!&)")));
        const QRect area(fm.averageCharWidth() + 2, 0, fm.horizontalAdvance(shown) + 4,
                         fm.height());
        // Clears the frame line behind the title, so it must come after the rectangles and before
        // the text.
        p.fillRect(area, palette().window());
        p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                 QPalette::WindowText));
        p.drawText(area, Qt::AlignCenter | Qt::TextShowMnemonic, text);
    }
}

PlatButton::PlatButton(QWidget* parent) : QPushButton(parent) {
    // Keeps Qt from picking a default button of its own; PlatDialog::keyPressEvent chooses one by
    // window style.
    setAutoDefault(false);
    connect(this, &QPushButton::clicked, this, [this] { NotifyParent(HwndOf(this), BN_CLICKED); });
}

PlatCombo::PlatCombo(QWidget* parent) : QComboBox(parent) {
    // Qt emits activated only for a choice made by the user, so CB_SETCURSEL changes the selection
    // without sending CBN_SELCHANGE.
    connect(this, &QComboBox::activated, this,
            [this](int) { NotifyParent(HwndOf(this), CBN_SELCHANGE); });
}

void PlatCombo::showPopup() {
    // The owner hears of the opening first and may refill the list.
    NotifyParent(HwndOf(this), CBN_DROPDOWN);
    // Set after the notice, so a handler of CBN_DROPDOWN that asks CB_GETDROPPEDSTATE is still
    // told FALSE.
    dropped = true;
    QComboBox::showPopup();
}

void PlatCombo::hidePopup() {
    QComboBox::hidePopup();
    // hidePopup can be called with no list open; the flag limits CBN_CLOSEUP to one for each
    // opening. It is cleared first, so the handler already sees the list as closed.
    if (dropped) {
        dropped = false;
        NotifyParent(HwndOf(this), CBN_CLOSEUP);
    }
}

PlatEdit::PlatEdit(QWidget* parent, DWORD style) : QPlainTextEdit(parent), m_style(style) {
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setVerticalScrollBarPolicy((style & WS_VSCROLL) ? Qt::ScrollBarAsNeeded
                                                    : Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Files dropped here belong to the dialog (when it accepts them), not to the edit's text.
    setAcceptDrops(false);
    // The viewport is a widget of its own with its own drop setting, so switching off the edit
    // alone would not be enough.
    viewport()->setAcceptDrops(false);
    if (style & ES_READONLY) {
        setReadOnly(true);
    }
}

void PlatEdit::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && !(m_style & ES_WANTRETURN)) {
        if (event->modifiers() & Qt::ControlModifier) {
            insertPlainText(QStringLiteral("\n"));
            return;
        }
        event->ignore();  // Enter is the dialog's: its default command
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        // An ignored key event passes to the parent widget, so Escape reaches
        // PlatDialog::keyPressEvent and becomes the Cancel command.
        event->ignore();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

}  // namespace qplat::mfc
