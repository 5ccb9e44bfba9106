// Below the seam: start-up of the class-library layer on a thread that runs Qt, and the hooks
// through which tests (or another front-end) see and answer message boxes and file dialogs
// instead of showing them. Not part of the Windows API.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows.h"

namespace qplat {

// Makes the calling thread (which has created the QApplication) the user-interface thread: its
// kernel message queue is then pumped by Qt's event loop, nested loops included. AfxWinMain calls
// it; a test calls it after creating its QApplication. Safe to call again.
void InitUiThread();
// Undoes InitUiThread before the QApplication goes away.
void ShutdownUiThread();
DWORD UiThreadId();

// Runs `fn` on the user-interface thread and returns its result; the caller waits. On that thread
// itself it simply calls `fn`.
LRESULT RunOnUiThread(const std::function<LRESULT()>& fn);

struct MessageBoxRequest {
    std::string text;
    std::string detail;  // the reason given below the text; empty for none
    std::string caption;
    UINT type = MB_OK;
    HWND owner = nullptr;      // null: no owner window
    DWORD callerThreadId = 0;  // the thread that asked for the box, waiting for the answer
};
// While set, every message box goes to the hook instead of the screen; it runs on the
// user-interface thread and returns the button pressed (IDOK, IDCANCEL, ...). Empty: real boxes.
void SetMessageBoxHook(std::function<int(const MessageBoxRequest&)> hook);

struct FileDialogRequest {
    bool open = true;
    std::vector<std::string> nameFilters;  // Qt name filters, as TranslateFileFilter gives them
    int selectedFilter = 0;                // 0-based
    std::string defaultExt;
    std::string fileName;
    // The folder it opens in: the one the program names, else that of the file last chosen in a
    // file dialog of this process; empty: the working folder.
    std::string directory;
    DWORD flags = 0;
    HWND owner = nullptr;
};
// While set, file dialogs go to the hook: it returns the chosen path, or nothing for Cancel.
void SetFileDialogHook(std::function<std::optional<std::string>(const FileDialogRequest&)> hook);

// The dialog-unit base of the font a dialog template names (x: average character width,
// y: character height, both in pixels), as the Qt layer lays templates out with it.
struct DialogBaseUnits {
    int x;
    int y;
};
DialogBaseUnits DialogBaseUnitsFor(const char* typeface, int pointSize, int weight, bool italic);

}  // namespace qplat
