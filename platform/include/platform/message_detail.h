// Below the seam, with no Windows name: a message box that gives, besides its fixed text, the
// reason for it. The text is shown exactly as given, where the box always shows it; the detail,
// when not empty, as a second, smaller paragraph below it. A platform whose message box has no
// place for a detail (the Windows MessageBox) puts it on lines of its own below the text, after
// an empty one. With an empty detail each call is exactly its counterpart without one.
//
// Each platform implements it in its class-library layer (Linux: platform/linux/mfc).
#pragma once

#include "platform/winuser.h"

namespace qplat {

// MessageBoxA with a detail: owner, caption, type and result as there.
int MessageBoxWithDetail(HWND owner, LPCSTR text, LPCSTR detail, LPCSTR caption, UINT type);

// AfxMessageBox with a detail: owned by the main window, captioned with the program's name.
int AfxMessageBoxWithDetail(LPCSTR text, LPCSTR detail, UINT type);

}  // namespace qplat
