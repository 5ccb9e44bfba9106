// Message boxes: shown by the user-interface thread for a caller on any thread, which waits.
#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/linux/mfc/internal.h"
#include "platform/message_detail.h"
#include "platform/ui_hooks.h"

namespace {

std::mutex g_hookMutex;
std::function<int(const qplat::MessageBoxRequest&)> g_hook;

std::string AppCaption() {
    CWinApp* app = AfxGetApp();
    if (app != nullptr && app->m_pszAppName != nullptr && *app->m_pszAppName) {
        return app->m_pszAppName;
    }
    if (QCoreApplication::instance() != nullptr) {
        return qplat::mfc::FromQt(
            QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    }
    return "";
}

struct ButtonChoice {
    int id;
    const char* text;
    QMessageBox::ButtonRole role;
};

std::vector<ButtonChoice> ButtonsFor(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            return {{IDOK, "确定", QMessageBox::AcceptRole},
                    {IDCANCEL, "取消", QMessageBox::RejectRole}};
        case MB_ABORTRETRYIGNORE:
            return {{IDABORT, "中止(&A)", QMessageBox::RejectRole},
                    {IDRETRY, "重试(&R)", QMessageBox::AcceptRole},
                    {IDIGNORE, "忽略(&I)", QMessageBox::AcceptRole}};
        case MB_YESNOCANCEL:
            return {{IDYES, "是(&Y)", QMessageBox::YesRole},
                    {IDNO, "否(&N)", QMessageBox::NoRole},
                    {IDCANCEL, "取消", QMessageBox::RejectRole}};
        case MB_YESNO:
            return {{IDYES, "是(&Y)", QMessageBox::YesRole}, {IDNO, "否(&N)", QMessageBox::NoRole}};
        case MB_RETRYCANCEL:
            return {{IDRETRY, "重试(&R)", QMessageBox::AcceptRole},
                    {IDCANCEL, "取消", QMessageBox::RejectRole}};
        default:
            return {{IDOK, "确定", QMessageBox::AcceptRole}};
    }
}

QMessageBox::Icon IconFor(UINT type) {
    switch (type & MB_ICONMASK) {
        case MB_ICONHAND:
            return QMessageBox::Critical;
        case MB_ICONQUESTION:
            return QMessageBox::Question;
        case MB_ICONEXCLAMATION:
            return QMessageBox::Warning;
        case MB_ICONASTERISK:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

// The width the box's caption needs in the title bar that the window manager draws beside its
// icon and buttons, in a face Qt cannot ask about: taken as a bold of the box's font, a quarter
// larger, as title bars commonly are.
int CaptionWidth(const QMessageBox& box) {
    if (box.windowTitle().isEmpty()) {
        return 0;
    }
    QFont titleFont = box.font();
    titleFont.setBold(true);
    if (titleFont.pixelSize() > 0) {
        titleFont.setPixelSize(titleFont.pixelSize() * 5 / 4);
    } else {
        titleFont.setPointSizeF(titleFont.pointSizeF() * 5 / 4);
    }
    const QFontMetrics metrics(titleFont);
    // The icon and up to three buttons (close, minimise, maximise), each about a line and a half
    // square, and a line's margin on either side.
    return metrics.horizontalAdvance(box.windowTitle()) + 8 * metrics.height();
}

// A reason of a sentence or two reads best in lines of some forty-five characters, not wrapped
// to the width of a short fixed text.
int DetailWidth(const QMessageBox& box) {
    const QString detail = box.informativeText();
    if (detail.isEmpty()) {
        return 0;
    }
    const QFontMetrics metrics(box.font());
    return std::min(metrics.horizontalAdvance(detail), 45 * metrics.averageCharWidth());
}

// The box sizes itself by its text alone: a short text left room in the title bar for only a
// few letters of the caption, and wrapped the reason below it into a narrow column. A strut
// across the layout keeps the box as wide as those need, within the screen.
void WidenForCaptionAndDetail(QMessageBox& box, QWidget* owner) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr) {
        return;
    }
    const QMargins margins = grid->contentsMargins();
    int width = std::max(CaptionWidth(box) - margins.left() - margins.right(), DetailWidth(box));
    if (width <= 0) {
        return;
    }
    const QScreen* screen = owner != nullptr && owner->screen() != nullptr
                                ? owner->screen()
                                : QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        width = std::min(width, screen->availableGeometry().width() * 9 / 10);
    }
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, std::max(1, grid->columnCount()));
}

}  // namespace

void qplat::SetMessageBoxHook(std::function<int(const MessageBoxRequest&)> hook) {
    std::lock_guard lock(g_hookMutex);
    g_hook = std::move(hook);
}

int qplat::mfc::ShowMessageBox(const MessageBoxRequest& request) {
    std::function<int(const MessageBoxRequest&)> hook;
    {
        std::lock_guard lock(g_hookMutex);
        hook = g_hook;
    }
    if (hook) {
        return hook(request);
    }
    if (QApplication::instance() == nullptr) {
        std::fprintf(stderr, "%s: %s\n", request.caption.c_str(), request.text.c_str());
        if (!request.detail.empty()) {
            std::fprintf(stderr, "%s\n", request.detail.c_str());
        }
        return ButtonsFor(request.type).front().id;
    }
    QWidget* owner = request.owner ? WidgetOf(request.owner) : nullptr;
    QMessageBox box(IconFor(request.type), ToQt(request.caption), ToQt(request.text),
                    QMessageBox::NoButton, owner);
    box.setTextFormat(Qt::PlainText);
    // A reason of a line or two, always in sight below the fixed text: the informative text, not
    // the detailed text, which hides behind a button and suits long logs.
    if (!request.detail.empty()) {
        const QString detail = ToQt(request.detail);
        box.setInformativeText(detail);
        // Shown as it stands: a reason may name a program whose name looks like markup.
        for (QLabel* label : box.findChildren<QLabel*>()) {
            if (label->text() == detail) {
                label->setTextFormat(Qt::PlainText);
            }
        }
    }
    const std::vector<ButtonChoice> choices = ButtonsFor(request.type);
    std::vector<std::pair<QAbstractButton*, int>> buttons;
    QAbstractButton* escape = nullptr;
    for (const ButtonChoice& choice : choices) {
        QPushButton* b = box.addButton(ToQt(choice.text), choice.role);
        buttons.emplace_back(b, choice.id);
        if (choice.id == IDCANCEL || choices.size() == 1) {
            escape = b;
        }
    }
    box.setDefaultButton(static_cast<QPushButton*>(buttons.front().first));
    if (escape) {
        box.setEscapeButton(escape);
    }
    box.setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
    WidenForCaptionAndDetail(box, owner);
    box.exec();
    for (auto& [b, id] : buttons) {
        if (box.clickedButton() == b) {
            return id;
        }
    }
    return escape ? IDCANCEL : choices.front().id;
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    return qplat::MessageBoxWithDetail(owner, text, nullptr, caption, type);
}

int qplat::MessageBoxWithDetail(HWND owner, LPCSTR text, LPCSTR detail, LPCSTR caption, UINT type) {
    qplat::MessageBoxRequest request;
    request.text = text ? text : "";
    request.detail = detail ? detail : "";
    request.caption = caption ? caption : "错误";
    request.type = type;
    request.owner = owner;
    request.callerThreadId = GetCurrentThreadId();
    return static_cast<int>(qplat::RunOnUiThread(
        [&request]() -> LRESULT { return qplat::mfc::ShowMessageBox(request); }));
}

int AfxMessageBox(LPCSTR text, UINT type, UINT) {
    return qplat::AfxMessageBoxWithDetail(text, nullptr, type);
}

int qplat::AfxMessageBoxWithDetail(LPCSTR text, LPCSTR detail, UINT type) {
    CWnd* main = AfxGetMainWnd();
    HWND owner = main ? main->m_hWnd : nullptr;
    return MessageBoxWithDetail(owner, text, detail, AppCaption().c_str(), type);
}

int AfxMessageBox(UINT promptId, UINT type, UINT helpId) {
    CString text;
    text.LoadString(promptId);
    return AfxMessageBox(text, type, helpId);
}
