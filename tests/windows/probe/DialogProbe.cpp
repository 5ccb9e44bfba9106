// Reads a running program's dialog from outside, as a test of the real program needs: finds the
// top-level window with the given caption, prints what a person would see of it and of one of
// its combo boxes, and optionally closes it and waits for its process to end.
//
//   qintara-dialog-probe [--desktop NAME] CAPTION CONTROL-ID [--close]
//
// --desktop: the program runs on that desktop (wine's `explorer /desktop=NAME,...`); windows are
// found only on the probe's own desktop, so it joins that one first.
//
// Prints, in UTF-8, one fact a line:
//   caption: <the window's caption>
//   rect: <left> <top> <right> <bottom>        (screen coordinates, the frame included)
//   item: <text>                               (each of the combo box's items, in order)
//   selected: <text>                           (empty when nothing is selected)
//   enabled: 0|1
//   exit: <code>                               (with --close: the program's exit status)
// Exit status: 0 read (and closed); 2 no such window within the wait; 3 no such control;
// 4 the program did not end after being closed; 1 a wrong command line.
//
// The texts go through the wide functions: the caption on the command line and the window's texts
// are Chinese, and the probe's code page is whatever the locale gives.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// Generous: a cold wine session starts its desktop and services before the program's window.
constexpr DWORD kFindDeadlineMs = 120000;
constexpr DWORD kEndDeadlineMs = 60000;
constexpr DWORD kPollMs = 100;

std::string Utf8(const std::wstring& text) {
    if (text.empty()) {
        return "";
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::wstring WindowText(HWND window) {
    const int n = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(n > 0 ? n : 0) + 1, L'\0');
    const int got = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return text;
}

std::wstring ComboItem(HWND combo, int index) {
    const LRESULT n = SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (n == CB_ERR) {
        return L"";
    }
    std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
    const LRESULT got = SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(index),
                                     reinterpret_cast<LPARAM>(text.data()));
    text.resize(got == CB_ERR ? 0 : static_cast<std::size_t>(got));
    return text;
}

void Line(const char* key, const std::string& value) {
    std::printf("%s: %s\n", key, value.c_str());
    std::fflush(stdout);
}

}  // namespace

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    int at = 1;
    const wchar_t* desktopName = nullptr;
    if (argv != nullptr && argc > 2 && std::wcscmp(argv[1], L"--desktop") == 0) {
        desktopName = argv[2];
        at = 3;
    }
    const int left = argc - at;
    if (argv == nullptr || left < 2 || left > 3 ||
        (left == 3 && std::wcscmp(argv[at + 2], L"--close") != 0)) {
        std::fprintf(stderr,
                     "usage: qintara-dialog-probe [--desktop NAME] CAPTION CONTROL-ID [--close]\n");
        return 1;
    }
    const std::wstring caption = argv[at];
    wchar_t* end = nullptr;
    const long controlId = std::wcstol(argv[at + 1], &end, 10);
    if (end == argv[at + 1] || *end != L'\0' || controlId <= 0) {
        std::fprintf(stderr, "qintara-dialog-probe: not a control id\n");
        return 1;
    }
    const bool close = left == 3;
    if (desktopName != nullptr) {
        HDESK desktop = OpenDesktopW(desktopName, 0, FALSE, GENERIC_ALL);
        if (desktop == nullptr || !SetThreadDesktop(desktop)) {
            std::fprintf(stderr, "qintara-dialog-probe: cannot join desktop \"%s\"\n",
                         Utf8(desktopName).c_str());
            return 1;
        }
    }

    HWND window = nullptr;
    const ULONGLONG start = GetTickCount64();
    // The window a person would see: made and shown.
    while ((window = FindWindowW(nullptr, caption.c_str())) == nullptr ||
           !IsWindowVisible(window)) {
        if (GetTickCount64() - start > kFindDeadlineMs) {
            std::fprintf(stderr, "qintara-dialog-probe: no visible window \"%s\"\n",
                         Utf8(caption).c_str());
            return 2;
        }
        Sleep(kPollMs);
    }
    Line("caption", Utf8(WindowText(window)));
    RECT rect{};
    GetWindowRect(window, &rect);
    Line("rect", std::to_string(rect.left) + " " + std::to_string(rect.top) + " " +
                     std::to_string(rect.right) + " " + std::to_string(rect.bottom));

    HWND combo = GetDlgItem(window, static_cast<int>(controlId));
    if (combo == nullptr) {
        std::fprintf(stderr, "qintara-dialog-probe: no control %ld\n", controlId);
        return 3;
    }
    const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (int i = 0; count != CB_ERR && i < count; ++i) {
        Line("item", Utf8(ComboItem(combo, i)));
    }
    const LRESULT selected = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    Line("selected", selected == CB_ERR ? "" : Utf8(ComboItem(combo, static_cast<int>(selected))));
    Line("enabled", IsWindowEnabled(combo) ? "1" : "0");

    if (!close) {
        return 0;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    PostMessageW(window, WM_CLOSE, 0, 0);
    if (process == nullptr) {
        std::fprintf(stderr, "qintara-dialog-probe: cannot wait for process %lu\n",
                     static_cast<unsigned long>(pid));
        return 4;
    }
    const DWORD waited = WaitForSingleObject(process, kEndDeadlineMs);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    if (waited != WAIT_OBJECT_0) {
        std::fprintf(stderr, "qintara-dialog-probe: the program did not end after WM_CLOSE\n");
        return 4;
    }
    Line("exit", std::to_string(code));
    return 0;
}
