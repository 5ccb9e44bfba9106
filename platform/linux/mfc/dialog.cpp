// Dialogs: windows built from a template (laid out in dialog units of the template's font), the
// dialog's default commands, and the modal loop.
#include <QApplication>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScreen>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/linux/mfc/internal.h"
#include "platform/linux/mfc/native.h"

using qplat::DialogItemTemplate;
using qplat::DialogTemplate;
using qplat::mfc::Kind;
using qplat::mfc::Lookup;
using qplat::mfc::NativeWindow;

namespace qplat::mfc {

// Null or empty typefaces fall back to the Song face. The pixel size adds 36, half of 72, before
// dividing, so it rounds to the nearest pixel: 10 points give 996 / 72 = 13, and 11 points give
// 1092 / 72 = 15.
QFont DialogFont(const char* typeface, int pointSize, int weight, bool italic) {
    // Font substitutions are process-wide in Qt, so the installed families are searched once, on
    // the first call from whichever thread comes first.
    static std::once_flag once;
    std::call_once(once, [] {
        // The Song face of the original: SimSun when installed, else a Song/Ming face of the same
        // design family rather than the sans face the font configuration would pick.
        const QStringList families = QFontDatabase::families();
        // The face may be listed under its English or its Chinese name; either one means no
        // substitute is needed.
        if (!families.contains(QStringLiteral("SimSun")) &&
            !families.contains(QStringLiteral("宋体"))) {
            QStringList song;
            for (const char* candidate : {"AR PL UMing CN", "AR PL SungtiL GB", "AR PL UMing TW",
                                          "Noto Serif CJK SC", "WenQuanYi Zen Hei"}) {
                if (families.contains(QString::fromUtf8(candidate))) {
                    song << QString::fromUtf8(candidate);
                }
            }
            // The candidates stand in order of preference. Both names get the list, since a
            // template may use either.
            QFont::insertSubstitutions(QStringLiteral("宋体"), song);
            QFont::insertSubstitutions(QStringLiteral("SimSun"), song);
        }
    });
    QFont font(ToQt(typeface && *typeface ? typeface : "宋体"));
    // Points at the window system's 96 pixels per inch, rounded as the platform does.
    font.setPixelSize((pointSize * 96 + 36) / 72);
    // Weights collapse to two: 600 and above is bold, anything lower is normal.
    font.setWeight(weight >= 600 ? QFont::Bold : QFont::Normal);
    font.setItalic(italic);
    font.setStyleStrategy(QFont::PreferMatch);
    return font;
}

// The horizontal unit is the average width of the 52 letters, rounded to nearest. Dividing by 26
// gives twice the average, and adding 1 before halving rounds it: a width of 338 gives 13, then 14
// / 2 = 7.
DialogBaseUnits BaseUnits(const QFont& font) {
    QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return DialogBaseUnits{(width / 26 + 1) / 2, metrics.height()};
}

}  // namespace qplat::mfc

// Goes through the same two steps as CreateDialogWindow, so a caller measuring with these units
// agrees with the dialog as built.
qplat::DialogBaseUnits qplat::DialogBaseUnitsFor(const char* typeface, int pointSize, int weight,
                                                 bool italic) {
    return mfc::BaseUnits(mfc::DialogFont(typeface, pointSize, weight, italic));
}

namespace {

// Rounds halves away from zero, in both directions: 7 * 6 / 4 gives 11 and -7 * 6 / 4 gives -11.
// The product is 64 bits wide so that it can't overflow before the division. The divisor must be
// positive.
int MulDiv(int a, int b, int c) {
    long long p = static_cast<long long>(a) * b;
    return static_cast<int>(p >= 0 ? (p + c / 2) / c : (p - c / 2) / c);
}

// A horizontal dialog unit is a quarter of the base width and a vertical one an eighth of the base
// height. With a base of 6 by 12, x(50) is 75 pixels and y(14) is 21.
struct Units {
    qplat::DialogBaseUnits base;
    int x(int v) const { return MulDiv(v, base.x, 4); }
    int y(int v) const { return MulDiv(v, base.y, 8); }
};

// Upper-cases the name so that MakeControl matches classes whatever their case. A null name
// becomes empty and matches none of them.
std::string ClassName(const char* name) {
    std::string s = name ? name : "";
    for (char& c : s) {
        // toupper is undefined for negative values, which a plain char may hold, hence the cast to
        // unsigned first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

// Creates the widget for one template item as a child of `parent` and reports its kind. An unknown
// class gives null and leaves *kind as it was, so the caller must test the result before using the
// kind.
QWidget* MakeControl(const DialogItemTemplate& item, QWidget* parent, const Units& units,
                     Kind* kind) {
    const std::string cls = ClassName(item.windowClass);
    const QString text = qplat::mfc::ToQt(item.text);
    QWidget* w = nullptr;
    if (cls == "BUTTON") {
        // The button type is a number in the low style bits, not a flag, so it is masked out and
        // compared whole.
        if ((item.style & BS_TYPEMASK) == BS_GROUPBOX) {
            auto* group = new qplat::mfc::PlatGroupBox(text, parent);
            *kind = Kind::GroupBox;
            w = group;
        } else {
            auto* button = new qplat::mfc::PlatButton(parent);
            button->setText(text);
            *kind = Kind::Button;
            w = button;
        }
    } else if (cls == "COMBOBOX") {
        auto* combo = new qplat::mfc::PlatCombo(parent);
        combo->setEditable(false);
        *kind = Kind::ComboBox;
        w = combo;
    } else if (cls == "EDIT") {
        auto* edit = new qplat::mfc::PlatEdit(parent, item.style);
        edit->setFrameShape((item.style & WS_BORDER) || (item.exStyle & WS_EX_CLIENTEDGE)
                                ? QFrame::StyledPanel
                                : QFrame::NoFrame);
        edit->setPlainText(text);
        *kind = Kind::Edit;
        w = edit;
    } else if (cls == "STATIC") {
        auto* label = new QLabel(parent);
        label->setTextFormat(Qt::PlainText);
        const DWORD type = item.style & SS_TYPEMASK;
        // An icon control's text names a resource, so it is not put on the label;
        // CreateDialogWindow loads the icon and sends it with STM_SETICON.
        if (type == SS_ICON) {
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        } else {
            QString t = text;
            t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            // Keeps the text with its ampersands, which the label's own text loses below.
            label->setProperty("qplat_text", t);
            if (!(item.style & SS_NOPREFIX)) {
                // Drops each ampersand not followed by another: "&Name" becomes "Name", and "A&&B"
                // keeps the first of the pair and becomes "A&B".
                t.remove(QRegularExpression(QStringLiteral("&(?!&)")));
            }
            label->setText(t);
            label->setWordWrap(type != SS_LEFTNOWORDWRAP);
            Qt::Alignment h = type == SS_RIGHT    ? Qt::AlignRight
                              : type == SS_CENTER ? Qt::AlignHCenter
                                                  : Qt::AlignLeft;
            label->setAlignment(h | Qt::AlignTop);
        }
        *kind = Kind::Static;
        w = label;
    } else if (cls == "MSCTLS_PROGRESS32") {
        auto* bar = new QProgressBar(parent);
        // The same range as the defaults of rangeLow and rangeHigh in NativeWindow; the two have
        // to agree from the start.
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setTextVisible(false);
        *kind = Kind::Progress;
        w = bar;
    } else {
        return nullptr;
    }
    int height = units.y(item.cy);
    if (*kind == Kind::ComboBox) {
        // The template's height includes the dropped list; the closed box is one line high.
        auto* combo = static_cast<QComboBox*>(w);
        // The full height is kept to work out the rows of the list. With 90 pixels in the
        // template, a closed box of 24 and a font 12 high, a row takes 14 and (90 - 24) / 14 shows
        // 4 rows. At least one row is shown, however small the template's height.
        const int listHeight = height;
        height = std::min(height, combo->sizeHint().height());
        const int itemHeight = std::max(1, QFontMetrics(parent->font()).height() + 2);
        combo->setMaxVisibleItems(std::max(1, (listHeight - height) / itemHeight));
    }
    w->setGeometry(units.x(item.x), units.y(item.y), units.x(item.cx), height);
    const bool tabStop = (item.style & WS_TABSTOP) != 0;
    // NoFocus also keeps these kinds out of the tab order that CreateDialogWindow builds. The
    // other controls can take focus by a click even without WS_TABSTOP.
    if (*kind == Kind::Static || *kind == Kind::GroupBox || *kind == Kind::Progress) {
        w->setFocusPolicy(Qt::NoFocus);
    } else {
        w->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
    }
    w->setEnabled(!(item.style & WS_DISABLED));
    // Set explicitly either way: showing a parent in Qt also shows the children that were not
    // hidden on purpose, so a control without WS_VISIBLE must be hidden here.
    w->setVisible((item.style & WS_VISIBLE) != 0);
    return w;
}

// Centres a dialog over its owner, or over the screen's work area when it has none (or the owner
// is hidden or minimised), and keeps it within that screen. By the windows' own rectangles: their
// frames are the window manager's, unknown before the dialog is shown.
void CentreOver(QWidget* dialog, QWidget* owner) {
    const bool overOwner = owner != nullptr && owner->isVisible() && !owner->isMinimized();
    QScreen* screen = overOwner && owner->screen() != nullptr ? owner->screen()
                                                              : QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    const QRect area = screen->availableGeometry();
    const QRect over = overOwner ? owner->geometry() : area;
    const QSize size = dialog->size();
    // The upper bound is raised to the area's left edge when the dialog is wider than the area,
    // because std::clamp needs its bounds in order; such a dialog starts at the left edge. For an
    // owner at 1700, 200 wide, a 400-wide dialog would start at 1600, but a screen of 1920 limits
    // it to 1520. The vertical position works the same way.
    const int x = std::clamp(over.left() + (over.width() - size.width()) / 2, area.left(),
                             std::max(area.left(), area.left() + area.width() - size.width()));
    const int y = std::clamp(over.top() + (over.height() - size.height()) / 2, area.top(),
                             std::max(area.top(), area.top() + area.height() - size.height()));
    dialog->setGeometry(x, y, size.width(), size.height());
}

}  // namespace

namespace qplat::mfc {

// Builds the dialog window of `tmpl` and its controls, attached to `dialog`, owned by `owner`.
HWND CreateDialogWindow(const DialogTemplate& tmpl, HWND owner, CWnd* dialog,
                        std::vector<HWND>* controls) {
    QWidget* ownerWidget = WidgetOf(owner);
    // CustomizeWindowHint turns off Qt's default title bar and buttons, so the dialog asks only
    // for those its style bits name.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
    if (tmpl.style & WS_CAPTION) {
        flags |= Qt::WindowTitleHint;
    }
    if (tmpl.style & WS_SYSMENU) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    }
    if (tmpl.style & WS_MINIMIZEBOX) {
        flags |= Qt::WindowMinimizeButtonHint;
    }
    if (tmpl.style & WS_MAXIMIZEBOX) {
        flags |= Qt::WindowMaximizeButtonHint;
    }
    if (ownerWidget == nullptr || (tmpl.exStyle & WS_EX_APPWINDOW)) {
        // Only the window type is swapped; the hints gathered above lie outside the type mask and
        // survive.
        flags = (flags & ~Qt::WindowType_Mask) | Qt::Window;
    }
    auto* w = new PlatDialog(ownerWidget, flags);
    // Closing must not delete the widget, since its handle still refers to it; DestroyNative ends
    // both.
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    const QFont font = DialogFont(tmpl.typeface, tmpl.pointSize, tmpl.weight, tmpl.italic);
    // Set before any control is made: the children inherit it, and MakeControl measures combo box
    // rows with the parent's font.
    w->setFont(font);
    // Measured from the very font the dialog shows, so that the layout keeps pace with the text.
    const Units units{BaseUnits(font)};
    w->setWindowTitle(ToQt(tmpl.caption));
    w->setFixedSize(units.x(tmpl.cx), units.y(tmpl.cy));
    w->setAcceptDrops((tmpl.exStyle & WS_EX_ACCEPTFILES) != 0);
    // The template's position is relative to the owner's client area, else to the screen.
    QPoint origin = ownerWidget
                        ? ownerWidget->mapToGlobal(QPoint(0, 0))
                        : (QGuiApplication::primaryScreen()
                               ? QGuiApplication::primaryScreen()->availableGeometry().topLeft()
                               : QPoint(0, 0));
    w->move(origin + QPoint(units.x(tmpl.x), units.y(tmpl.y)));

    auto native = std::make_unique<NativeWindow>();
    native->kind = Kind::Dialog;
    native->style = tmpl.style;
    native->exStyle = tmpl.exStyle;
    native->parent = nullptr;
    native->widget = w;
    native->cwnd = dialog;
    HWND hwnd = CreateNative(std::move(native), "#32770", tmpl.caption);
    if (hwnd == nullptr) {
        // Without a handle nothing would destroy the widget later, so it is deleted here.
        delete w;
        return nullptr;
    }
    if (dialog != nullptr) {
        // Bound before the controls exist, so that code reached through messages during the build
        // already finds the window in `dialog`.
        dialog->m_hWnd = hwnd;
    }

    QWidget* previousTab = nullptr;
    std::vector<QWidget*> groups;
    for (const DialogItemTemplate& item : tmpl.items) {
        Kind kind = Kind::Static;
        QWidget* c = MakeControl(item, w, units, &kind);
        // A control of an unknown class is left out, and the rest of the dialog is still built.
        if (c == nullptr) {
            continue;
        }
        auto child = std::make_unique<NativeWindow>();
        child->kind = kind;
        child->id = item.id;
        child->style = item.style;
        child->exStyle = item.exStyle;
        child->parent = hwnd;
        child->widget = c;
        HWND ch = CreateNative(std::move(child), item.windowClass, item.text);
        if (ch == nullptr) {
            delete c;
            continue;
        }
        // Handles are added in template order, which DoModal relies on to find the first tab stop.
        if (controls) {
            controls->push_back(ch);
        }
        if (kind == Kind::Static && (item.style & SS_TYPEMASK) == SS_ICON) {
            const char* name = item.text ? item.text : "";
            // Both "#101" and "101" give 101; text that is no number gives 0.
            int iconId = name[0] == '#' ? std::atoi(name + 1) : std::atoi(name);
            SendMessageA(ch, STM_SETICON, reinterpret_cast<WPARAM>(LoadResourceIcon(iconId)), 0);
        }
        if (kind == Kind::GroupBox) {
            groups.push_back(c);
        }
        // Chains each focusable control after the one before it, so the focus order follows the
        // template.
        if (c->focusPolicy() != Qt::NoFocus) {
            if (previousTab) {
                QWidget::setTabOrder(previousTab, c);
            }
            previousTab = c;
        }
    }
    // A group box only frames its neighbours: keep it below them.
    for (QWidget* g : groups) {
        // Done after the loop because lower() moves a widget only beneath the siblings that exist
        // already. Mouse events pass through the frame.
        g->lower();
        g->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    return hwnd;
}

}  // namespace qplat::mfc

// ---------------------------------------------------------------------------------------------
// CDialog.

BOOL CDialog::OnInitDialog() {
    // The template's initialisation data, then the members into the controls.
    if (const DialogTemplate* tmpl = qplat::FindDialogTemplate(static_cast<int>(m_nIDTemplate))) {
        // These entries go first so that a list has its items before UpdateData sets a control
        // from a member.
        for (const qplat::DialogInitEntry& e : tmpl->initData) {
            SendMessageA(::GetDlgItem(m_hWnd, e.controlId), e.message, 0,
                         reinterpret_cast<LPARAM>(e.text));
        }
    }
    UpdateData(FALSE);
    // TRUE lets DoModal put the focus on the first tab stop; an override that sets the focus
    // itself returns FALSE.
    return TRUE;
}

// Records the result, hides the window and stops the loop, on the owner's thread whatever thread
// calls. It does not destroy the window: DoModal does that after its loop returns.
void CDialog::EndDialog(int result) {
    qplat::mfc::RunOnOwner(m_hWnd, [this, result]() -> LRESULT {
        m_result = result;
        // There may be no loop yet, as when OnInitDialog ends the dialog; DoModal tests this flag
        // before it shows the window and again before it runs the loop.
        m_ending = true;
        if (QWidget* w = qplat::mfc::WidgetOf(m_hWnd)) {
            w->hide();
        }
        if (m_loop != nullptr) {
            static_cast<QEventLoop*>(m_loop)->quit();
        }
        return 0;
    });
}

// Builds the window, sends WM_INITDIALOG, places and shows it, then runs a nested event loop until
// EndDialog. Returns the value given to EndDialog, or -1 when there is no template, no
// QApplication or no window.
INT_PTR CDialog::DoModal() {
    const DialogTemplate* tmpl = qplat::FindDialogTemplate(static_cast<int>(m_nIDTemplate));
    if (tmpl == nullptr || QApplication::instance() == nullptr) {
        return -1;
    }
    HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    if (owner == nullptr) {
        CWnd* main = AfxGetMainWnd();
        // A dialog can itself be the main window, and must not become its own owner.
        if (main != nullptr && main != this) {
            owner = main->m_hWnd;
        }
    }
    // Reset before WM_INITDIALOG, whose handler may already call EndDialog, and so that the same
    // object can run again.
    m_ending = false;
    m_result = -1;
    std::vector<HWND> controls;
    HWND hwnd = qplat::mfc::CreateDialogWindow(*tmpl, owner, this, &controls);
    if (hwnd == nullptr) {
        return -1;
    }
    // Handlers run below may destroy the widget; the QPointer then turns null, which is why it is
    // tested again after them.
    QPointer<QWidget> widget = qplat::mfc::WidgetOf(hwnd);
    if (owner != nullptr) {
        // Blocks the owner's window, not the whole program. Qt needs the modality set before the
        // window is shown.
        widget->setWindowModality(Qt::WindowModal);
    }
    HWND firstTab = nullptr;
    for (HWND c : controls) {
        NativeWindow* nw = Lookup(c);
        // The first control in template order that is a tab stop and not disabled; it stays null
        // when there is none.
        if (nw && (nw->style & WS_TABSTOP) && !(nw->style & WS_DISABLED)) {
            firstTab = c;
            break;
        }
    }
    // Noted before initialisation to tell afterwards whether the handler moved the dialog. Just
    // the top left corner is compared, so a change of size alone still allows centring.
    const QRect placed = widget->geometry();
    const LRESULT setFocus =
        SendMessageA(hwnd, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTab), 0);
    // As the platform does: a template that leaves the place to the system (0,0, or DS_CENTER)
    // gets the dialog centred, unless it moved itself while it initialised.
    if (widget && widget->geometry().topLeft() == placed.topLeft() &&
        ((tmpl->x == 0 && tmpl->y == 0) || (tmpl->style & DS_CENTER))) {
        CentreOver(widget, qplat::mfc::WidgetOf(owner));
    }
    // A dialog ended during its initialisation is never shown and goes straight to the clean-up.
    if (!m_ending && widget) {
        widget->show();
        // After show(), because a hidden widget cannot take the focus.
        if (setFocus && firstTab) {
            ::SetFocus(firstTab);
        }
        widget->activateWindow();
        QEventLoop loop;
        m_loop = &loop;
        // Showing and focusing can run handlers that call EndDialog. Quitting a loop that has not
        // started has no effect, so without this test exec() would wait on a dialog already over.
        if (!m_ending) {
            loop.exec(QEventLoop::DialogExec);
        }
        // The loop lives on this stack frame; a later EndDialog must not reach it.
        m_loop = nullptr;
    }
    if (widget) {
        widget->hide();
    }
    qplat::mfc::DestroyNative(hwnd);
    // Cleared so that a further DoModal starts without the old handle.
    m_hWnd = nullptr;
    return m_result;
}

// Converts the rectangle in place from dialog units to pixels. The units come from the template,
// not the window, so this also works before DoModal. A null rectangle or an unknown template
// changes nothing.
void CDialog::MapDialogRect(LPRECT rect) const {
    const DialogTemplate* tmpl = qplat::FindDialogTemplate(static_cast<int>(m_nIDTemplate));
    if (rect == nullptr || tmpl == nullptr) {
        return;
    }
    const Units units{
        qplat::DialogBaseUnitsFor(tmpl->typeface, tmpl->pointSize, tmpl->weight, tmpl->italic)};
    *rect =
        RECT{units.x(rect->left), units.y(rect->top), units.x(rect->right), units.y(rect->bottom)};
}

// Steps from the dialog's focused widget to the next in Qt's focus chain, the one
// CreateDialogWindow ordered; without a focused widget nothing happens.
void CDialog::NextDlgCtrl() const {
    qplat::mfc::RunOnOwner(m_hWnd, [this]() -> LRESULT {
        if (QWidget* w = qplat::mfc::WidgetOf(m_hWnd); w && w->focusWidget()) {
            w->focusWidget()->nextInFocusChain()->setFocus(Qt::TabFocusReason);
        }
        return 0;
    });
}

void CDialog::GotoDlgCtrl(CWnd* control) {
    if (control != nullptr) {
        ::SetFocus(control->m_hWnd);
    }
}
