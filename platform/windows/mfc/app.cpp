// The application's entry code and message loop over user32, the module's strings and icon, and
// the class library's message boxes (with or without a detail).
#include <mutex>
#include <string>
#include <vector>

#include "platform/message_detail.h"
#include "platform/windows/mfc/internal.h"

namespace qplat::mfc {

HINSTANCE ModuleInstance() {
    CWinApp* app = AfxGetApp();
    return app != nullptr && app->m_hInstance != nullptr ? app->m_hInstance
                                                         : ::GetModuleHandleW(nullptr);
}

void InitControls() {
    static std::once_flag once;
    std::call_once(once, [] {
        INITCOMMONCONTROLSEX controls{};
        controls.dwSize = sizeof controls;
        // The bar classes bring the tooltip's.
        controls.dwICC = ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_BAR_CLASSES;
        ::InitCommonControlsEx(&controls);
    });
}

}  // namespace qplat::mfc

namespace {

// The executable's path in UTF-8, however long (GetModuleFileNameW cuts it to the buffer
// silently).
std::string ModulePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return "";
        }
        if (n < buffer.size()) {
            return qplat::mfc::Utf8(std::wstring_view(buffer.data(), n));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string AppCaption() {
    CWinApp* app = AfxGetApp();
    if (app != nullptr && app->m_pszAppName != nullptr && *app->m_pszAppName) {
        return app->m_pszAppName;
    }
    std::string name = ModulePath();
    if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    if (auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) {
        name.erase(dot);
    }
    return name;
}

}  // namespace

BOOL CString::LoadString(UINT id) {
    // The table holds UTF-16: read it in place and convert to the layer's UTF-8.
    const wchar_t* text = nullptr;
    const int length =
        ::LoadStringW(qplat::mfc::ModuleInstance(), id, reinterpret_cast<LPWSTR>(&text), 0);
    Empty();
    if (length <= 0 || text == nullptr) {
        return FALSE;
    }
    *this = CString(qplat::mfc::Utf8(std::wstring_view(text, static_cast<std::size_t>(length))));
    return TRUE;
}

HICON CWinApp::LoadIcon(UINT id) const {
    return ::LoadIconW(m_hInstance != nullptr ? m_hInstance : ::GetModuleHandleW(nullptr),
                       MAKEINTRESOURCEW(id));
}

int CWinApp::Run() {
    MSG message{};
    int code = 0;
    for (;;) {
        const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            code = static_cast<int>(message.wParam);
            break;
        }
        if (got == -1) {
            code = -1;
            break;
        }
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    ExitInstance();
    return code;
}

int AfxWinMain(int argc, char** argv) {
    // The module's own name, as the system knows it, names the application; the command line's
    // first word may lack the extension or the folder.
    const std::string path = ModulePath();
    AfxSetExecutableName(!path.empty() ? path.c_str() : (argc > 0 ? argv[0] : ""));
    qplat::mfc::InitControls();
    int code = 0;
    if (CWinApp* app = AfxGetApp()) {
        app->m_hInstance = ::GetModuleHandleW(nullptr);
        if (!app->InitInstance()) {
            if (app->m_pMainWnd != nullptr && app->m_pMainWnd->m_hWnd != nullptr) {
                app->m_pMainWnd->DestroyWindow();
            }
            code = app->ExitInstance();
        } else {
            code = app->Run();
        }
    }
    return code;
}

namespace {

// Places the box that MessageBoxW makes on this thread: the first top-level window to finish
// WM_INITDIALOG (where the system sizes and places the box; before it is shown) is moved, once.
struct BoxPlacement {
    HWND owner = nullptr;
    bool placed = false;
    HHOOK hook = nullptr;
    BoxPlacement* outer = nullptr;
};
thread_local BoxPlacement* t_boxPlacement = nullptr;

LRESULT CALLBACK PlaceBox(int code, WPARAM wParam, LPARAM lParam) {
    BoxPlacement* placement = t_boxPlacement;
    const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
    if (code == HC_ACTION && placement != nullptr && !placement->placed &&
        call->message == WM_INITDIALOG && !(::GetWindowLongW(call->hwnd, GWL_STYLE) & WS_CHILD)) {
        placement->placed = true;
        qplat::mfc::CentreOver(call->hwnd, placement->owner);
    }
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

}  // namespace

int qplat::MessageBoxWithDetail(HWND owner, LPCSTR text, LPCSTR detail, LPCSTR caption, UINT type) {
    // The system's box has one text: the reason goes below the fixed text, after an empty line.
    std::string shown = text != nullptr ? text : "";
    if (detail != nullptr && *detail != '\0') {
        shown += "\n\n";
        shown += detail;
    }
    // Without an owner the box holds the whole program (every window of this thread), as the
    // other platforms' does; with one, the owner.
    if (owner == nullptr) {
        type |= MB_TASKMODAL;
    }
    BoxPlacement placement;
    placement.owner = owner;
    placement.outer = t_boxPlacement;
    placement.hook =
        ::SetWindowsHookExW(WH_CALLWNDPROCRET, &PlaceBox, nullptr, ::GetCurrentThreadId());
    t_boxPlacement = &placement;
    // No caption at all is the system's own ("Error"), an empty one stays empty.
    const std::wstring title = qplat::mfc::Utf16(caption != nullptr ? caption : "");
    const int answer = ::MessageBoxW(owner, qplat::mfc::Utf16(shown).c_str(),
                                     caption != nullptr ? title.c_str() : nullptr, type);
    t_boxPlacement = placement.outer;
    if (placement.hook != nullptr) {
        ::UnhookWindowsHookEx(placement.hook);
    }
    return answer;
}

int qplat::AfxMessageBoxWithDetail(LPCSTR text, LPCSTR detail, UINT type) {
    // Owned by the main window while it exists; user32 shows the box on the calling thread and
    // keeps the owner disabled until it is dismissed, also for a caller on another thread.
    CWnd* main = AfxGetMainWnd();
    HWND owner = main != nullptr && ::IsWindow(main->m_hWnd) ? main->m_hWnd : nullptr;
    return MessageBoxWithDetail(owner, text, detail, AppCaption().c_str(), type);
}

int AfxMessageBox(LPCSTR text, UINT type, UINT) {
    return qplat::AfxMessageBoxWithDetail(text, nullptr, type);
}

int AfxMessageBox(UINT promptId, UINT type, UINT helpId) {
    CString text;
    text.LoadString(promptId);
    return AfxMessageBox(text, type, helpId);
}
