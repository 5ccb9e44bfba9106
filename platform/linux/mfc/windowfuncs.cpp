// Window functions of the window system: enabling, showing, texts, children, focus, geometry,
// repainting, and the system metrics.
#include <QApplication>
#include <QScreen>

#include "platform/linux/mfc/internal.h"
#include "platform/linux/mfc/native.h"

using qplat::mfc::Lookup;
using qplat::mfc::NativeWindow;
using qplat::mfc::OnOwner;
using qplat::mfc::RunOnOwner;

// Carries out window calls on the Qt widget behind an HWND. State, geometry and repaint calls hand
// a lambda to OnOwner, which supplies the NativeWindow record and its widget, and return the
// lambda's result. Texts travel as messages through SendMessageA, so the window's own message
// handling answers them, while GetParent and GetDlgCtrlID just read the record.
BOOL EnableWindow(HWND window, BOOL enable) {
    return static_cast<BOOL>(OnOwner(window, [enable](NativeWindow* nw, QWidget* w) -> LRESULT {
        const bool wasDisabled = w->testAttribute(Qt::WA_Disabled);
        w->setEnabled(enable != FALSE);
        if (enable) {
            nw->style &= ~WS_DISABLED;
        } else {
            nw->style |= WS_DISABLED;
        }
        // True only when the state really changes: a disabled widget being enabled compares true
        // with true, while enabling one that is already enabled compares false with true and sends
        // nothing. The message goes out after widget and style are updated, so its handler sees
        // the new state.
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
        // Read before the switch, because the result tells whether the window was visible earlier,
        // not whether the command worked.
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
        // A child control is never iconic here, even inside a minimized dialog.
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
    // Terminated up front, so the caller reads an empty string if the message writes nothing.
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
        // Looks at direct children only, so a control nested in another widget is not found; if
        // two share an id, the first in Qt's child order wins.
        for (QWidget* child : parent->widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            HWND h = qplat::mfc::HwndOf(child);
            NativeWindow* nw = Lookup(h);
            // HwndOf falls back to an ancestor, so a helper widget with no window of its own can
            // yield the dialog itself; the first test drops it.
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
    // Has to be read before the focus moves, or the function would return the new window.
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
                        // There is no break, so the last visible top-level widget with a window
                        // wins.
                        top = w;
                    }
                }
            }
            focus = top ? top->focusWidget() : nullptr;
        }
        // Focus may sit on an inner widget, such as the line edit of a combo box; HwndOf maps it
        // to the window that contains it.
        return reinterpret_cast<LRESULT>(focus ? qplat::mfc::HwndOf(focus) : nullptr);
    }));
}

BOOL GetClientRect(HWND window, LPRECT rect) {
    if (rect == nullptr) {
        return FALSE;
    }
    // Stays all zero when the lambda does not run, so the caller's rectangle is written even on
    // failure.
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
        // A top-level window is measured with its frame; a child has none, so its corner is mapped
        // to screen coordinates instead.
        QRect g =
            w->isWindow() ? w->frameGeometry() : QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
        // RECT's right and bottom lie one past the last pixel, while QRect::right() is the last
        // pixel itself: left 10 and width 100 give 110 here, not 109.
        r = RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
        return TRUE;
    }));
    *rect = r;
    return ok;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL) {
    return static_cast<BOOL>(OnOwner(window, [=](NativeWindow*, QWidget* w) -> LRESULT {
        // For a child, x and y are relative to the parent widget, unlike the screen coordinates
        // GetWindowRect reports.
        w->setGeometry(x, y, width, height);
        return TRUE;
    }));
}

BOOL InvalidateRect(HWND window, LPCRECT rect, BOOL) {
    RECT r = rect ? *rect : RECT{0, 0, 0, 0};
    const bool whole = rect == nullptr;
    return static_cast<BOOL>(OnOwner(window, [=](NativeWindow*, QWidget* w) -> LRESULT {
        if (whole) {
            // update() only schedules a paint, and Qt merges several requests into one;
            // UpdateWindow uses repaint() to paint before it returns.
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

// Icon sizes are fixed, and DrawIcon takes its pixmap size from here. An unknown index gives 0, as
// do the screen sizes when there is no primary screen.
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
