// The console seam on Windows: the console API for the terminal, SetConsoleCtrlHandler for
// Ctrl-C and the console's end.
#include "platform/console.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows.h"

namespace qplat {

namespace {

// The runtime's signal numbers where it has them; the console's close is a hang-up, which the
// runtime has no name for.
constexpr int kHangUp = 1;

HANDLE HandleOf(std::FILE* stream) {
    if (stream == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    const int fd = _fileno(stream);
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

UINT g_outputCodePage = 0;

void RestoreOutputCodePage() {
    if (g_outputCodePage != 0) {
        SetConsoleOutputCP(g_outputCodePage);
    }
}

// The consoles' modes as the program found them, given back at its end: the console is the
// shell's too.
struct ConsoleMode {
    HANDLE handle;
    DWORD mode;
};
std::vector<ConsoleMode>& ConsoleModes() {
    static std::vector<ConsoleMode>* modes = new std::vector<ConsoleMode>;
    return *modes;
}
void RestoreConsoleModes() {
    for (const ConsoleMode& saved : ConsoleModes()) {
        SetConsoleMode(saved.handle, saved.mode);
    }
}

// Whether a console that took ENABLE_VIRTUAL_TERMINAL_PROCESSING carries the sequences out: one
// that shows them instead (wine's, which takes the flag) would show each erasure as "[K". A
// sequence without effect (save and restore the cursor) is written: shown, it moved the cursor,
// and is wiped off again.
bool CarriesOutSequences(HANDLE console) {
    CONSOLE_SCREEN_BUFFER_INFO before{};
    if (!GetConsoleScreenBufferInfo(console, &before)) {
        return false;
    }
    static const wchar_t kProbe[] = L"\0337\0338";
    DWORD written = 0;
    if (!WriteConsoleW(console, kProbe, 4, &written, nullptr)) {
        return false;
    }
    CONSOLE_SCREEN_BUFFER_INFO after{};
    if (!GetConsoleScreenBufferInfo(console, &after)) {
        return false;
    }
    if (after.dwCursorPosition.X == before.dwCursorPosition.X &&
        after.dwCursorPosition.Y == before.dwCursorPosition.Y) {
        return true;
    }
    const DWORD shown = static_cast<DWORD>((after.dwCursorPosition.Y - before.dwCursorPosition.Y) *
                                               before.dwSize.X +
                                           after.dwCursorPosition.X - before.dwCursorPosition.X);
    DWORD blanked = 0;
    FillConsoleOutputCharacterW(console, L' ', shown, before.dwCursorPosition, &blanked);
    FillConsoleOutputAttribute(console, before.wAttributes, shown, before.dwCursorPosition,
                               &blanked);
    SetConsoleCursorPosition(console, before.dwCursorPosition);
    return false;
}

struct InterruptState {
    std::mutex mutex;  // held while the handler runs, so that a replaced one has finished
    std::function<void(int)> handler;
    int count = 0;
    // Set whenever no handler is installed: the console's end waits for the run to let go.
    HANDLE released = CreateEventA(nullptr, TRUE, TRUE, nullptr);
};

InterruptState& State() {
    static InterruptState* state = new InterruptState;  // used until the process ends
    return *state;
}

// Windows calls this on a thread of its own for each event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    int signal = SIGINT;
    bool ending = false;  // the process is ended by the system once this returns
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            break;
        case CTRL_CLOSE_EVENT:
            signal = kHangUp;
            ending = true;
            break;
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            signal = SIGTERM;
            ending = true;
            break;
        default:
            return FALSE;
    }
    InterruptState& state = State();
    {
        std::lock_guard lock(state.mutex);
        if (!state.handler || ++state.count > 1) {
            ExitProcess(static_cast<UINT>(128 + signal));
        }
        state.handler(signal);
    }
    if (ending) {
        // The system gives a closing console about 5 s before it ends the process: let the
        // run stop and close its port first.
        WaitForSingleObject(state.released, 4500);
        ExitProcess(static_cast<UINT>(128 + signal));
    }
    return TRUE;
}

}  // namespace

bool IsTerminal(std::FILE* stream) {
    // A console, not the NUL device that _isatty also reports.
    DWORD mode = 0;
    return GetConsoleMode(HandleOf(stream), &mode) != FALSE;
}

int TerminalColumns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(HandleOf(stream), &info) &&
        info.srWindow.Right >= info.srWindow.Left) {
        return info.srWindow.Right - info.srWindow.Left + 1;
    }
    return 80;
}

bool TakeUserLocale() {
    // The console is written in UTF-16 whatever its code page; redirected output stays UTF-8.
    return true;
}

int CharacterColumns(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
        return 0;
    }
    // Combining marks and the zero-width characters add nothing.
    if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
        (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x200B && c <= 0x200F) ||
        (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
        (c >= 0xFE20 && c <= 0xFE2F)) {
        return 0;
    }
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
                      (c >= 0x3041 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                      (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
                      (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) ||
                      (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) ||
                      (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

namespace {

// Columns a character takes on a console: two for the wide (East Asian) ones, as the console
// draws them.
int ColumnsOf(wchar_t c) {
    if (c < 0x1100) {
        return 1;
    }
    const bool wide = c <= 0x115F || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                      (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
                      (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6);
    // The second half of a surrogate pair adds nothing to its first.
    return wide ? 2 : (c >= 0xDC00 && c <= 0xDFFF) ? 0 : 1;
}

bool WriteWide(HANDLE console, const wchar_t* text, std::size_t size) {
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 8192));
        if (!WriteConsoleW(console, text, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        text += written;
        size -= written;
    }
    return true;
}

// The line the cursor is on, as written, for a console that takes no sequences: the column the
// cursor is at and the columns the line has been written to, so that an erasure knows how far
// to blank. Every standard stream on a console shares its screen; one writer at a time.
struct PlainLine {
    std::mutex lock;
    int column = 0;
    int extent = 0;
};
PlainLine& Plain() {
    static PlainLine* line = new PlainLine;  // used until the process ends
    return *line;
}

// Carries out the live line's sequences with the console's own means: ESC [ K blanks the rest of
// the line as far as it was written and steps back over the blanks, ESC [ n A and ESC [ n B move
// the cursor up and down; other sequences are left out.
bool WritePlain(HANDLE console, const std::wstring& text) {
    PlainLine& line = Plain();
    std::lock_guard lock(line.lock);
    std::wstring out;
    const auto flush = [&] {
        const bool written = WriteWide(console, out.data(), out.size());
        out.clear();
        return written;
    };
    for (std::size_t at = 0; at < text.size();) {
        const wchar_t c = text[at];
        if (c == L'\033') {
            std::size_t end = at + 1;
            int count = 0;
            if (end < text.size() && text[end] == L'[') {
                ++end;
                while (end < text.size() && text[end] >= L'0' && text[end] <= L'9') {
                    count = std::min(count * 10 + (text[end] - L'0'), 10000);
                    ++end;
                }
            }
            const wchar_t final = end < text.size() ? text[end] : L'\0';
            if (final == L'K') {
                const int blanks = line.extent - line.column;
                if (blanks > 0) {
                    out.append(static_cast<std::size_t>(blanks), L' ');
                    out.append(static_cast<std::size_t>(blanks), L'\b');
                }
                line.extent = line.column;
            } else if (final == L'A' || final == L'B') {
                if (!flush()) {
                    return false;
                }
                CONSOLE_SCREEN_BUFFER_INFO info{};
                if (GetConsoleScreenBufferInfo(console, &info)) {
                    const int rows = std::max(count, 1) * (final == L'A' ? -1 : 1);
                    COORD to = info.dwCursorPosition;
                    to.Y = static_cast<SHORT>(std::clamp(to.Y + rows, 0, info.dwSize.Y - 1));
                    SetConsoleCursorPosition(console, to);
                    // What that line holds is not known here: blank it all on an erasure.
                    line.extent = std::max(info.srWindow.Right - info.srWindow.Left, 0);
                }
            }
            at = end < text.size() ? end + 1 : end;
            continue;
        }
        if (c == L'\r') {
            line.column = 0;
        } else if (c == L'\n') {
            line.column = 0;
            line.extent = 0;
        } else if (c == L'\b') {
            line.column = std::max(line.column - 1, 0);
        } else {
            line.column += ColumnsOf(c);
            line.extent = std::max(line.extent, line.column);
        }
        out += c;
        ++at;
    }
    return flush();
}

}  // namespace

bool WriteText(std::FILE* stream, const char* text, std::size_t size) {
    const int fd = stream != nullptr ? _fileno(stream) : -1;
    if (fd < 0) {
        return false;
    }
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        // A console takes characters, not bytes in a code page: the bytes as such would be read
        // in the console's code page (and wine's runtime encodes them twice).
        std::wstring wide;
        if (size > 0) {
            const int length =
                MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0);
            wide.resize(static_cast<std::size_t>(std::max(length, 0)));
            MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(size), wide.data(), length);
        }
        if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
            return WriteWide(handle, wide.data(), wide.size());
        }
        return WritePlain(handle, wide);
    }
    // A file or a pipe: the bytes, through the runtime's descriptor as stdio writes them (a
    // text-mode stream's newlines included).
    while (size > 0) {
        const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 20));
        const int written = _write(fd, text, chunk);
        if (written <= 0) {
            return false;
        }
        text += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void PrepareStandardStreams() {
    // Ports are handles, not descriptors, so none can take a standard stream's place; a stream
    // with nothing behind it (a program started without a console) writes to NUL instead of
    // failing every write. A write to a closed pipe fails with an error: Windows has no signal
    // for it.
    if (_fileno(stdin) < 0 || _get_osfhandle(_fileno(stdin)) == -1) {
        std::freopen("NUL", "r", stdin);
    }
    if (_fileno(stdout) < 0 || _get_osfhandle(_fileno(stdout)) == -1) {
        std::freopen("NUL", "w", stdout);
    }
    if (_fileno(stderr) < 0 || _get_osfhandle(_fileno(stderr)) == -1) {
        std::freopen("NUL", "w", stderr);
    }
    // The program's texts are UTF-8 (its code page, from the manifest); the console shows them
    // so while it runs and gets its own code page back after.
    const UINT current = GetConsoleOutputCP();
    if (current != 0 && current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        g_outputCodePage = current;
        std::atexit(RestoreOutputCodePage);
    }
    // The live line is redrawn with the sequences a terminal takes, where the console takes
    // them too (Windows 10 on); elsewhere WriteText carries them out itself.
    for (std::FILE* stream : {stdout, stderr}) {
        const HANDLE handle = HandleOf(stream);
        DWORD mode = 0;
        if (GetConsoleMode(handle, &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
            SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
            if (CarriesOutSequences(handle)) {
                ConsoleModes().push_back({handle, mode});
            } else {
                SetConsoleMode(handle, mode);
            }
        }
    }
    if (!ConsoleModes().empty()) {
        std::atexit(RestoreConsoleModes);
    }
}

void SetInterruptHandler(std::function<void(int signal)> handler) {
    static std::once_flag installed;
    InterruptState& state = State();
    {
        std::lock_guard lock(state.mutex);
        const bool set = static_cast<bool>(handler);
        state.handler = std::move(handler);
        if (set) {
            ResetEvent(state.released);
        } else {
            SetEvent(state.released);
        }
    }
    std::call_once(installed, [] { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); });
}

// A console tells of a new size only to a program that reads its input events, which would take
// them from the user's typing: the width is looked at a few times a second instead, on a thread
// started with the first handler.
void SetTerminalResizeHandler(std::function<void()> handler) {
    struct Watch {
        std::mutex calling;  // held while the handler runs, and while it is replaced
        std::function<void()> handler;
        std::once_flag started;
    };
    static Watch& watch = *new Watch;  // the thread outlives every static's destructor
    {
        std::lock_guard lock(watch.calling);
        watch.handler = std::move(handler);
        if (!watch.handler) {
            return;
        }
    }
    // A poll, because the console tells of a new size only in its input buffer
    // (WINDOW_BUFFER_SIZE_EVENT, with ENABLE_WINDOW_INPUT), and waiting there is not sound: the
    // input handle stays signalled while any key the user typed ahead is in the buffer, so a
    // wait on it would spin; a size event behind such keys can be taken only by reading the keys
    // too, which takes the type-ahead away from the shell that reads it once the program ends
    // (and from every other process on the console); and the input mode is shared with them.
    // Classic consoles also send no event when only the window, not the buffer, changes width.
    std::call_once(watch.started, [] {
        std::thread([] {
            int columns = TerminalColumns(stdout);
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const int now = TerminalColumns(stdout);
                if (now == columns) {
                    continue;
                }
                columns = now;
                std::lock_guard lock(watch.calling);
                if (watch.handler) {
                    watch.handler();
                }
            }
        }).detach();
    });
}

}  // namespace qplat
