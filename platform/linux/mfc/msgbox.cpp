// Message boxes: shown by the user-interface thread for a caller on any thread, which waits.
#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <cstdio>
#include <mutex>

#include "platform/linux/mfc/internal.h"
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
        return ButtonsFor(request.type).front().id;
    }
    QWidget* owner = request.owner ? WidgetOf(request.owner) : nullptr;
    QMessageBox box(IconFor(request.type), ToQt(request.caption), ToQt(request.text),
                    QMessageBox::NoButton, owner);
    box.setTextFormat(Qt::PlainText);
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
    box.exec();
    for (auto& [b, id] : buttons) {
        if (box.clickedButton() == b) {
            return id;
        }
    }
    return escape ? IDCANCEL : choices.front().id;
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    qplat::MessageBoxRequest request;
    request.text = text ? text : "";
    request.caption = caption ? caption : "错误";
    request.type = type;
    request.owner = owner;
    request.callerThreadId = GetCurrentThreadId();
    return static_cast<int>(qplat::RunOnUiThread(
        [&request]() -> LRESULT { return qplat::mfc::ShowMessageBox(request); }));
}

int AfxMessageBox(LPCSTR text, UINT type, UINT) {
    CWnd* main = AfxGetMainWnd();
    HWND owner = main ? main->m_hWnd : nullptr;
    return MessageBoxA(owner, text, AppCaption().c_str(), type);
}

int AfxMessageBox(UINT promptId, UINT type, UINT helpId) {
    CString text;
    text.LoadString(promptId);
    return AfxMessageBox(text, type, helpId);
}
