// Shell drag-and-drop: files dropped on a window that accepts them arrive as WM_DROPFILES with a
// drop handle, read with DragQueryFile and released with DragFinish.
#pragma once

#include "platform/winctrl.h"
#include "platform/wintypes.h"

struct HDROP__;
using HDROP = HDROP__*;

// index 0xFFFFFFFF: the number of dropped items. buffer null: the length of item `index` in bytes
// without the terminating zero. Otherwise copies at most size - 1 bytes and a zero and returns the
// bytes copied. Paths are in the system's multi-byte code page (UTF-8 here).
UINT DragQueryFileA(HDROP drop, UINT index, LPSTR buffer, UINT size);
BOOL DragQueryPoint(HDROP drop, POINT* point);
void DragFinish(HDROP drop);
void DragAcceptFiles(HWND window, BOOL accept);

inline UINT DragQueryFile(HDROP drop, UINT index, LPSTR buffer, UINT size) {
    return DragQueryFileA(drop, index, buffer, size);
}
