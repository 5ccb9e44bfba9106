// Reads a running program's dialog from outside, as a test of the real program needs: finds the
// top-level window with the given caption, prints what a person would see of it and of one of
// its combo boxes, and optionally waits for one of the program's message boxes, answers it, reads
// a progress bar and a text control, and closes the dialog and waits for its process to end.
//
//   qintara-dialog-probe [--desktop NAME] CAPTION CONTROL-ID [OPTION...]
//
//   --texts           print the text of each of the dialog's controls
//   --click ID        press the button ID (as its click notifies the dialog)
//   --wait-box TEXT   wait for a message box of the dialog's program and print it; the probe
//                     fails (5) if its text is not TEXT, or if the program ends first (6)
//   --answer-box      press the OK button of the program's message box and wait for it to go
//   --progress ID     print the position and range of the progress bar ID
//   --text ID         print the text of the control ID
//   --close           close the dialog with WM_CLOSE and wait for the program to end
// The steps run in that order, whatever the order given.
//
// --desktop: the program runs on that desktop (wine's `explorer /desktop=NAME,...`); windows are
// found only on the probe's own desktop, so it joins that one first.
//
// Prints, in UTF-8, one fact a line:
//   caption: <the window's caption>
//   rect: <left> <top> <right> <bottom>        (screen coordinates, the frame included)
//   work: <left> <top> <right> <bottom>        (the work area of the window's monitor)
//   item: <text>                               (each of the combo box's items, in order)
//   selected: <text>                           (empty when nothing is selected)
//   enabled: 0|1
//   control: <id> <text>                       (with --texts: each control, in order)
//   box-caption: <caption>                     (with --wait-box: the message box's)
//   box-text: <text>                           (its text; a line of its own for each of its lines)
//   box-rect: <left> <top> <right> <bottom>
//   answered: <caption>                        (with --answer-box: the box is gone)
//   progress: <position> <low> <high>          (with --progress)
//   text: <text>                               (with --text)
//   exit: <code>                               (with --close: the program's exit status)
// Exit status: 0 read (and done); 2 no such window within the wait; 3 no such control;
// 4 the program did not end after being closed; 5 a message box with another text, or none within
// the wait, or one that did not go when answered; 6 the program ended while a box was awaited;
// 1 a wrong command line.
//
// The texts go through the wide functions: the caption on the command line and the window's texts
// are Chinese, and the probe's code page is whatever the locale gives.
#include <windows.h>
// After <windows.h>, which it builds on.
#include <commctrl.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Generous: a cold wine server starts its desktop and services before the program's window.
constexpr DWORD kFindDeadlineMs = 120000;
constexpr DWORD kEndDeadlineMs = 60000;
// An upgrade of a whole image at the slowest rate the dialog offers ends well within this.
constexpr DWORD kBoxDeadlineMs = 300000;
constexpr DWORD kPollMs = 100;
// The message box's text control, as user32 makes it.
constexpr int kBoxTextId = 0xFFFF;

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

// A control's own text, asked of the control: for another process's edit control
// GetWindowText gives only the window's caption as the system keeps it, not what it shows.
std::wstring ControlText(HWND control) {
    const LRESULT n = SendMessageW(control, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<std::size_t>(n > 0 ? n : 0) + 1, L'\0');
    const LRESULT got = SendMessageW(control, WM_GETTEXT, static_cast<WPARAM>(text.size()),
                                     reinterpret_cast<LPARAM>(text.data()));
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

std::string RectText(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    std::string text = std::to_string(rect.left);
    for (const LONG edge : {rect.top, rect.right, rect.bottom}) {
        text += ' ';
        text += std::to_string(edge);
    }
    return text;
}

bool ClassIs(HWND window, const wchar_t* name) {
    wchar_t got[64] = {};
    return GetClassNameW(window, got, 64) > 0 && std::wcscmp(got, name) == 0;
}

struct BoxSearch {
    DWORD pid = 0;
    HWND dialog = nullptr;
    HWND box = nullptr;
};

BOOL CALLBACK FindBox(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<BoxSearch*>(data);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    // A message box is a dialog of the system's class, shown by the program, other than its own
    // main dialog.
    if (pid == search->pid && window != search->dialog && IsWindowVisible(window) &&
        ClassIs(window, L"#32770") && GetDlgItem(window, IDOK) != nullptr) {
        search->box = window;
        return FALSE;
    }
    return TRUE;
}

HWND ProgramBox(HWND dialog, DWORD pid) {
    BoxSearch search{pid, dialog, nullptr};
    EnumWindows(FindBox, reinterpret_cast<LPARAM>(&search));
    return search.box;
}

BOOL CALLBACK FindStaticText(HWND child, LPARAM data) {
    auto* text = reinterpret_cast<std::wstring*>(data);
    if (ClassIs(child, L"Static") && GetWindowTextLengthW(child) > 0) {
        *text = WindowText(child);
        return FALSE;
    }
    return TRUE;
}

std::wstring BoxText(HWND box) {
    if (HWND item = GetDlgItem(box, kBoxTextId)) {
        return WindowText(item);
    }
    std::wstring text;
    EnumChildWindows(box, FindStaticText, reinterpret_cast<LPARAM>(&text));
    return text;
}

// The box's text, a line for each of its lines (an empty line stays one).
void BoxLines(const std::string& text) {
    std::size_t from = 0;
    while (true) {
        std::size_t to = text.find('\n', from);
        std::string line = text.substr(from, to == std::string::npos ? to : to - from);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        Line("box-text", line);
        if (to == std::string::npos) {
            return;
        }
        from = to + 1;
    }
}

bool ControlId(const wchar_t* text, int* id) {
    wchar_t* end = nullptr;
    const long value = std::wcstol(text, &end, 10);
    if (end == text || *end != L'\0' || value <= 0 || value > 0xFFFF) {
        return false;
    }
    *id = static_cast<int>(value);
    return true;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: qintara-dialog-probe [--desktop NAME] CAPTION CONTROL-ID [--texts]"
                 " [--click ID] [--wait-box TEXT]"
                 " [--answer-box] [--progress ID] [--text ID] [--close]\n");
    return 1;
}

}  // namespace

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) {
        return Usage();
    }
    const wchar_t* desktopName = nullptr;
    std::vector<const wchar_t*> positional;
    const wchar_t* boxText = nullptr;
    bool answerBox = false;
    int progressId = 0;
    int textId = 0;
    bool close = false;
    bool texts = false;
    int clickId = 0;
    for (int at = 1; at < argc; ++at) {
        const std::wstring word = argv[at];
        const bool hasValue = at + 1 < argc;
        if (word == L"--desktop" && hasValue) {
            desktopName = argv[++at];
        } else if (word == L"--wait-box" && hasValue) {
            boxText = argv[++at];
        } else if (word == L"--answer-box") {
            answerBox = true;
        } else if (word == L"--progress" && hasValue) {
            if (!ControlId(argv[++at], &progressId)) {
                return Usage();
            }
        } else if (word == L"--text" && hasValue) {
            if (!ControlId(argv[++at], &textId)) {
                return Usage();
            }
        } else if (word == L"--texts") {
            texts = true;
        } else if (word == L"--click" && hasValue) {
            if (!ControlId(argv[++at], &clickId)) {
                return Usage();
            }
        } else if (word == L"--close") {
            close = true;
        } else if (word.rfind(L"--", 0) != 0 && positional.size() < 2) {
            positional.push_back(argv[at]);
        } else {
            return Usage();
        }
    }
    int controlId = 0;
    if (positional.size() != 2 || !ControlId(positional[1], &controlId)) {
        return Usage();
    }
    const std::wstring caption = positional[0];
    const ULONGLONG start = GetTickCount64();
    if (desktopName != nullptr) {
        // The program's desktop comes with its first window: it may not be there yet.
        HDESK desktop = nullptr;
        while ((desktop = OpenDesktopW(desktopName, 0, FALSE, GENERIC_ALL)) == nullptr &&
               GetTickCount64() - start < kFindDeadlineMs) {
            Sleep(kPollMs);
        }
        if (desktop == nullptr || !SetThreadDesktop(desktop)) {
            std::fprintf(stderr, "qintara-dialog-probe: cannot join desktop \"%s\"\n",
                         Utf8(desktopName).c_str());
            return 1;
        }
    }

    HWND window = nullptr;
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
    Line("rect", RectText(window));
    {
        MONITORINFO info{};
        info.cbSize = sizeof info;
        GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &info);
        Line("work", std::to_string(info.rcWork.left) + " " + std::to_string(info.rcWork.top) +
                         " " + std::to_string(info.rcWork.right) + " " +
                         std::to_string(info.rcWork.bottom));
    }

    HWND combo = GetDlgItem(window, static_cast<int>(controlId));
    if (combo == nullptr) {
        std::fprintf(stderr, "qintara-dialog-probe: no control %d\n", controlId);
        return 3;
    }
    const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (int i = 0; count != CB_ERR && i < count; ++i) {
        Line("item", Utf8(ComboItem(combo, i)));
    }
    const LRESULT selected = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    Line("selected", selected == CB_ERR ? "" : Utf8(ComboItem(combo, static_cast<int>(selected))));
    Line("enabled", IsWindowEnabled(combo) ? "1" : "0");

    if (texts) {
        // In the order the system keeps them (the template's); a line of text stays one line.
        for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
             child = GetWindow(child, GW_HWNDNEXT)) {
            std::string text = Utf8(ControlText(child));
            for (char& c : text) {
                if (c == '\r' || c == '\n') {
                    c = ' ';
                }
            }
            Line("control", std::to_string(GetDlgCtrlID(child)) + " " + text);
        }
    }
    if (clickId != 0) {
        HWND button = GetDlgItem(window, clickId);
        if (button == nullptr) {
            std::fprintf(stderr, "qintara-dialog-probe: no control %d\n", clickId);
            return 3;
        }
        PostMessageW(window, WM_COMMAND, MAKEWPARAM(clickId, BN_CLICKED),
                     reinterpret_cast<LPARAM>(button));
    }

    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr && (boxText != nullptr || close)) {
        std::fprintf(stderr, "qintara-dialog-probe: cannot wait for process %lu\n",
                     static_cast<unsigned long>(pid));
        return close ? 4 : 6;
    }

    if (boxText != nullptr) {
        HWND box = nullptr;
        const ULONGLONG since = GetTickCount64();
        while ((box = ProgramBox(window, pid)) == nullptr) {
            // The program's end ends the wait at once: no box can come any more.
            if (WaitForSingleObject(process, kPollMs) == WAIT_OBJECT_0) {
                std::fprintf(stderr, "qintara-dialog-probe: the program ended without a box\n");
                return 6;
            }
            if (GetTickCount64() - since > kBoxDeadlineMs) {
                std::fprintf(stderr, "qintara-dialog-probe: no message box within %lu s\n",
                             static_cast<unsigned long>(kBoxDeadlineMs / 1000));
                return 5;
            }
        }
        // Its text is set before it is shown; the caption and the text as a person reads them.
        const std::wstring text = BoxText(box);
        Line("box-caption", Utf8(WindowText(box)));
        BoxLines(Utf8(text));
        Line("box-rect", RectText(box));
        if (text != boxText) {
            std::fprintf(stderr, "qintara-dialog-probe: the box says \"%s\", not \"%s\"\n",
                         Utf8(text).c_str(), Utf8(boxText).c_str());
            return 5;
        }
    }

    if (answerBox) {
        HWND box = ProgramBox(window, pid);
        if (box == nullptr) {
            std::fprintf(stderr, "qintara-dialog-probe: no message box to answer\n");
            return 5;
        }
        const std::wstring boxCaption = WindowText(box);
        // As a click on its OK button tells the box: the notice, from that button.
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
        const ULONGLONG since = GetTickCount64();
        while (IsWindow(box) && IsWindowVisible(box)) {
            if (GetTickCount64() - since > kEndDeadlineMs) {
                std::fprintf(stderr, "qintara-dialog-probe: the box stayed after its OK\n");
                return 5;
            }
            Sleep(kPollMs);
        }
        Line("answered", Utf8(boxCaption));
    }

    if (progressId != 0) {
        HWND bar = GetDlgItem(window, progressId);
        if (bar == nullptr) {
            std::fprintf(stderr, "qintara-dialog-probe: no control %d\n", progressId);
            return 3;
        }
        // The limits as the return values: a PBRANGE would be filled in the program's memory, not
        // the probe's (no system marshals a control's structures between processes).
        const LRESULT low = SendMessageW(bar, PBM_GETRANGE, TRUE, 0);
        const LRESULT high = SendMessageW(bar, PBM_GETRANGE, FALSE, 0);
        const LRESULT position = SendMessageW(bar, PBM_GETPOS, 0, 0);
        Line("progress",
             std::to_string(position) + " " + std::to_string(low) + " " + std::to_string(high));
    }

    if (textId != 0) {
        HWND control = GetDlgItem(window, textId);
        if (control == nullptr) {
            std::fprintf(stderr, "qintara-dialog-probe: no control %d\n", textId);
            return 3;
        }
        Line("text", Utf8(ControlText(control)));
    }

    if (!close) {
        if (process != nullptr) {
            CloseHandle(process);
        }
        return 0;
    }
    PostMessageW(window, WM_CLOSE, 0, 0);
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
