// Inside the class-library layer over user32: what its parts share.
#pragma once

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

// Drops the wrappers FromHandle made for windows that no longer exist.
void ForgetDestroyedWindows();

}  // namespace qplat::mfc
