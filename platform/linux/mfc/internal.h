// Inside the class-library layer: the state behind each kernel window, and the Qt side of it.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/afxwin.h"
#include "platform/ui_hooks.h"

class QPainter;

namespace qplat::mfc {

// Private messages of the layer (in the range the system keeps for itself).
constexpr UINT WM_QP_INVOKE = 0x0390;  // lParam: const std::function<LRESULT()>*

enum class Kind { Host, Dialog, Button, GroupBox, ComboBox, Edit, Static, Progress };

struct MenuItem {
    UINT flags;
    UINT_PTR id;
    std::string text;
};

struct MenuObject {
    std::vector<MenuItem> items;
    std::unique_ptr<CMenu> wrapper;
};

struct NativeWindow;
// A window class's own behaviour, acting on a window of the class.
using ClassProcedure = LRESULT (*)(NativeWindow* native, UINT message, WPARAM wParam,
                                   LPARAM lParam);

struct NativeWindow {
    HWND hwnd = nullptr;
    Kind kind = Kind::Host;
    ClassProcedure classProc = nullptr;  // set when the window is created
    int id = 0;
    DWORD style = 0;
    DWORD exStyle = 0;
    HWND parent = nullptr;
    QPointer<QWidget> widget;
    CWnd* cwnd = nullptr;             // the attached wrapper, if any
    std::unique_ptr<CWnd> temporary;  // the wrapper FromHandle made
    MenuObject* systemMenu = nullptr;
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
    HICON staticIcon = nullptr;
    int rangeLow = 0;
    int rangeHigh = 100;
    int position = 0;
    QPainter* painter = nullptr;  // during a paint event of the widget
};

// Kernel windows of the layer, looked up by handle (any thread; the window itself is used on its
// owner's thread only).
NativeWindow* Lookup(HWND window);

// Creates the kernel window for `native` (filled in except for hwnd) on the calling thread.
HWND CreateNative(std::unique_ptr<NativeWindow> native, const char* className, const char* text);
// Destroys a top-level window, its children and its widgets.
void DestroyNative(HWND window);

// The behaviour of the window's class, acting on its widget.
LRESULT ClassProc(NativeWindow* native, UINT message, WPARAM wParam, LPARAM lParam);

// Runs fn on the thread that owns `window`, waiting for it.
LRESULT RunOnOwner(HWND window, const std::function<LRESULT()>& fn);

// Runs fn(native, widget) on the window's owner thread; fails with ERROR_INVALID_WINDOW_HANDLE
// for a handle that names no window of the layer, and gives 0 once its widget has gone.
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

// The widget of a window, or null.
QWidget* WidgetOf(HWND window);
// The main window's widget, for boxes modal to it.
QWidget* MainWidget();

// Qt strings from and to the system's code page.
QString ToQt(const char* text);
QString ToQt(const std::string& text);
std::string FromQt(const QString& text);

// Pops up the window's system menu at `globalPos` and sends the chosen command.
void TrackSystemMenu(NativeWindow* native, QPoint globalPos);

// Menus and icons.
MenuObject* MenuFromHandle(HMENU menu);
HMENU HandleFromMenu(MenuObject* menu);
MenuObject* DefaultSystemMenu(DWORD style);
QIcon IconToQt(HICON icon);
QPixmap IconPixmap(HICON icon, int size);
HICON LoadResourceIcon(int id);

// Dialog templates.
HWND CreateDialogWindow(const DialogTemplate& tmpl, HWND owner, CWnd* dialog,
                        std::vector<HWND>* controls);
QFont DialogFont(const char* typeface, int pointSize, int weight, bool italic);
DialogBaseUnits BaseUnits(const QFont& font);

// Message boxes and file dialogs on the user-interface thread.
int ShowMessageBox(const MessageBoxRequest& request);

}  // namespace qplat::mfc
