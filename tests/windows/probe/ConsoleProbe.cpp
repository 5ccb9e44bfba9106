// Runs a console program as a person runs it in a console window, and reads back what the window
// shows: the probe makes a console of its own, starts the program on it, waits for its end and
// prints the console's rows. Or, for the same program's time with its output in a file, runs it
// with its standard output and error redirected. No class-library layer, no test framework.
//
//   qintara-console-probe --console ROWS-FILE PROGRAM [ARGUMENT...]
//   qintara-console-probe --redirected OUTPUT-FILE PROGRAM [ARGUMENT...]
//
// --console writes the console's rows to ROWS-FILE in UTF-8, one a line, their trailing blanks
// cut, from the top down to the cursor's row; --redirected writes the program's output there.
// Prints, one fact a line:
//   exit: <the program's exit status>
//   seconds: <from its start to its end>
//   columns: <the console's width>                 (with --console)
// Exit status: 0 the program ran (whatever its own status); 2 it could not be started; 3 no
// console could be made; 1 a wrong command line.
#include <windows.h>
// After <windows.h>.
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::string Utf8(const std::wstring& text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                        nullptr, nullptr);
    return out;
}

// The command line for CreateProcessW: each argument quoted as the runtime reads it back.
std::wstring CommandLine(int argc, wchar_t** argv, int from) {
    std::wstring line;
    for (int i = from; i < argc; ++i) {
        if (!line.empty()) {
            line += L' ';
        }
        line += L'"';
        std::size_t slashes = 0;
        for (const wchar_t* c = argv[i]; *c != L'\0'; ++c) {
            if (*c == L'\\') {
                ++slashes;
                continue;
            }
            line.append(*c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
            slashes = 0;
            line += *c;
        }
        line.append(slashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: qintara-console-probe --console|--redirected FILE PROGRAM...\n");
        return 1;
    }
    const bool console = std::wcscmp(argv[1], L"--console") == 0;
    if (!console && std::wcscmp(argv[1], L"--redirected") != 0) {
        std::fprintf(stderr, "qintara-console-probe: --console or --redirected\n");
        return 1;
    }
    // The facts go to the probe's own standard output, whatever console it gets.
    const HANDLE facts = GetStdHandle(STD_OUTPUT_HANDLE);
    const auto say = [&](const std::string& line) {
        DWORD written = 0;
        WriteFile(facts, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    };

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE output = INVALID_HANDLE_VALUE;
    HANDLE screen = INVALID_HANDLE_VALUE;
    if (console) {
        FreeConsole();
        if (!AllocConsole()) {
            say("no console: " + std::to_string(GetLastError()) + "\n");
            return 3;
        }
        screen =
            CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        // A buffer tall enough that no row of the run scrolls away.
        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(screen, &info);
        SetConsoleScreenBufferSize(screen, COORD{info.dwSize.X, 1000});
    } else {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        output = CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        const HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inherit, OPEN_EXISTING, 0, nullptr);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input;
        startup.hStdOutput = output;
        startup.hStdError = output;
    }

    std::wstring line = CommandLine(argc, argv, 3);
    PROCESS_INFORMATION process{};
    LARGE_INTEGER frequency{};
    LARGE_INTEGER started{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&started);
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, console ? FALSE : TRUE, 0, nullptr,
                        nullptr, &startup, &process)) {
        say("cannot start: " + std::to_string(GetLastError()) + "\n");
        return 2;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    LARGE_INTEGER ended{};
    QueryPerformanceCounter(&ended);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f",
                  static_cast<double>(ended.QuadPart - started.QuadPart) /
                      static_cast<double>(frequency.QuadPart));
    say("exit: " + std::to_string(code) + "\n");
    say(std::string("seconds: ") + seconds + "\n");

    if (console) {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(screen, &info);
        say("columns: " + std::to_string(info.srWindow.Right - info.srWindow.Left + 1) + "\n");
        std::string rows;
        for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
            std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
            DWORD read = 0;
            ReadConsoleOutputCharacterW(screen, row.data(), info.dwSize.X, COORD{0, y}, &read);
            row.resize(read);
            row.erase(row.find_last_not_of(L' ') + 1);
            rows += Utf8(row) + "\n";
        }
        const HANDLE file = CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        WriteFile(file, rows.data(), static_cast<DWORD>(rows.size()), &written, nullptr);
        CloseHandle(file);
    } else {
        CloseHandle(output);
    }
    return 0;
}
