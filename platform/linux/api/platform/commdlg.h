// The common dialogs' flags and record, as far as the class library's file dialog uses them.
#pragma once

#include "platform/wintypes.h"

constexpr DWORD OFN_READONLY = 0x00000001u;
constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002u;
constexpr DWORD OFN_HIDEREADONLY = 0x00000004u;
constexpr DWORD OFN_NOCHANGEDIR = 0x00000008u;
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800u;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000u;

struct OPENFILENAMEA {
    DWORD Flags;
    DWORD nFilterIndex;  // 1-based index of the filter chosen first
    LPCSTR lpstrTitle;
    LPCSTR lpstrInitialDir;
};
