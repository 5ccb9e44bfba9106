// On Windows these declarations are the system's own, but for one: the program's texts are UTF-8
// whatever the ANSI code page, so its DragQueryFile is the class-library layer's, which gives a
// dropped path in UTF-8 (over DragQueryFileW; lengths in bytes, as the narrow function counts).
#pragma once

#include "platform/windows.h"

#undef DragQueryFile
UINT QintaraDragQueryFileUtf8(HDROP drop, UINT index, LPSTR buffer, UINT size);
#define DragQueryFile QintaraDragQueryFileUtf8
