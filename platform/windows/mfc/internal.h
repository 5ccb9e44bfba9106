// Inside the class-library layer over user32: what its parts share.
#pragma once

#include <string>
#include <string_view>

#include "platform/afxwin.h"

namespace qplat::mfc {

// The module whose resources the layer loads: the application's instance, else the executable.
HINSTANCE ModuleInstance();

// Registers the common controls' window classes (the progress bar, tooltips) once, before a
// template or a tooltip that uses them is made into a window.
void InitControls();

// Dialog windows that the layer's dialog procedure serves. Their default behaviour is the dialog
// manager's (DefDlgProc), reached without running the message maps a second time.
void SetDialogServed(HWND dialog, bool served);
bool IsDialogServed(HWND window);
LRESULT DialogDefault(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// UTF-8 (the layer's strings) to UTF-16 (the system's wide functions) and back; text that is not
// valid gets the replacement character, never a cut.
std::wstring Utf16(std::string_view text);
std::string Utf8(std::wstring_view text);

// Centres `window` over `owner` when the owner is shown and not minimised, else over the work
// area of the owner's monitor (the primary one without an owner), and keeps it within that work
// area: the place a person expects a dialog or a box to open, on Windows as on the other
// platforms.
void CentreOver(HWND window, HWND owner);

// Drops the wrappers FromHandle made for windows that no longer exist.
void ForgetDestroyedWindows();

}  // namespace qplat::mfc
