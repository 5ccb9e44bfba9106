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
#include <thread>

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

bool WriteText(std::FILE* stream, const char* text, std::size_t size) {
    const int fd = stream != nullptr ? _fileno(stream) : -1;
    if (fd < 0) {
        return false;
    }
    // The runtime's descriptor, as stdio writes it (a text-mode stream's newlines included).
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
