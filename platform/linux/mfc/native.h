// Inside the class-library layer: the Qt widgets behind the window classes.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <string>
#include <vector>

#include "platform/linux/mfc/internal.h"

namespace qplat::mfc {

// The window a widget (or its nearest ancestor within the same top-level) shows.
HWND HwndOf(const QWidget* widget);
// WM_COMMAND with `code` from a control to its parent.
void NotifyParent(HWND control, UINT code);
// The painter a device context draws with; null outside a paint.
QPainter* PainterOf(HDC dc);
// A drop handle for WM_DROPFILES; DragFinish releases it.
HDROP NewDrop(std::vector<std::string> paths, POINT point);

// The dialog window: the dialog manager's keys (Enter, Escape), the close box as SC_CLOSE, the
// system menu (Alt+Space, right click on the background), painting through WM_PAINT, and file
// drops as WM_DROPFILES.
class PlatDialog : public QDialog {
  public:
    PlatDialog(QWidget* parent, Qt::WindowFlags flags);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
};

// A group box as the platform draws it: an etched frame whose top line runs through the middle
// of the title.
class PlatGroupBox : public QGroupBox {
  public:
    PlatGroupBox(const QString& title, QWidget* parent) : QGroupBox(title, parent) {}

  protected:
    void paintEvent(QPaintEvent* event) override;
};

class PlatButton : public QPushButton {
  public:
    explicit PlatButton(QWidget* parent);
};

class PlatCombo : public QComboBox {
  public:
    explicit PlatCombo(QWidget* parent);
    void showPopup() override;
    void hidePopup() override;
    bool dropped = false;
};

class PlatEdit : public QPlainTextEdit {
  public:
    PlatEdit(QWidget* parent, DWORD style);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    DWORD m_style;
};

}  // namespace qplat::mfc
