// Shared by the dialog tests: a dialog with its handlers reachable, running a test body inside
// the dialog's modal loop, and waiting on a condition while Qt's loop runs.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <functional>

#include "platform/afxwin.h"
#include "platform/linux/mfc/internal.h"
#include "ui/UpgradeDlg.h"

// Running inside the modal loop: shown, and EndDialog not yet called.
inline bool Running(const CWnd& dialog) {
    QWidget* w = qplat::mfc::WidgetOf(dialog.m_hWnd);
    return w != nullptr && w->isVisible();
}

// The main dialog, made the application's main window as start-up does.
class TestDlg : public CUpgradeDlg {
  public:
    TestDlg() { AfxGetApp()->m_pMainWnd = this; }
    using CUpgradeDlg::OnBrowse;
    using CUpgradeDlg::OnDropdownPort;
    using CUpgradeDlg::OnQueryDragIcon;
    using CUpgradeDlg::OnSelchangeBaudRate;
    using CUpgradeDlg::OnSelchangePort;
    using CUpgradeDlg::OnSysCommand;
    HICON Icon() const { return m_hIcon; }
};

// Runs `body` once the dialog's modal loop runs; ends the dialog with IDCANCEL afterwards unless
// the body ended it. Returns DoModal's result.
inline INT_PTR RunModal(CDialog& dialog, const std::function<void()>& body) {
    QTimer::singleShot(0, [&dialog, body] {
        body();
        if (Running(dialog)) {
            dialog.EndDialog(IDCANCEL);
        }
    });
    return dialog.DoModal();
}

// Lets Qt's loop run until `done` holds or a generous deadline passes; true when it held.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

inline std::string WindowText(HWND window) {
    CString text;
    CWnd::FromHandle(window)->GetWindowText(text);
    return text.str();
}

inline QWidget* Widget(HWND window) {
    return qplat::mfc::WidgetOf(window);
}
