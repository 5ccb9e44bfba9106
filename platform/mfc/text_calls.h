// Inside the class-library layer: the window system's calls that carry text, in the layer's
// UTF-8. The shared part makes them through these; each platform's layer implements them (Linux:
// the stand-in's own functions, whose texts are UTF-8; Windows: the wide functions, converting at
// the boundary, so that no text depends on the process's ANSI code page).
#pragma once

#include <string>

#include "platform/windows.h"

namespace qplat::mfc {

void SetWindowTextUtf8(HWND window, LPCSTR text);
std::string WindowTextUtf8(HWND window);

// SendMessage with the text of the messages that carry one (WM_SETTEXT, WM_GETTEXT and its
// length, the combo and list boxes' strings) in UTF-8, lengths in bytes; any other message as it
// is.
LRESULT SendMessageUtf8(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

BOOL AppendMenuUtf8(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text);
// The item's text; its length in bytes, 0 when there is none (as GetMenuString).
int MenuStringUtf8(HMENU menu, UINT item, UINT flags, std::string* text);

}  // namespace qplat::mfc
