// Below the seam: the module's resources (dialog templates, strings, icons, version block,
// manifest) as tables the class-library layer reads. On Windows the resource compiler links them
// into the executable; here the program registers its tables once, before the application starts.
#pragma once

#include <cstdint>
#include <span>

#include "platform/wintypes.h"

namespace qplat {

// One control of a dialog template. Texts are UTF-8 (the system's multi-byte code page here).
struct DialogItemTemplate {
    const char* windowClass;  // "BUTTON", "COMBOBOX", "EDIT", "STATIC", "msctls_progress32"
    const char* text;         // caption; for an SS_ICON static the icon's resource id as "#128"
    int id;
    DWORD style;  // WS_CHILD and WS_VISIBLE included
    DWORD exStyle;
    short x, y, cx, cy;  // dialog units
};

// Dialog initialisation data: a message sent to a control by CDialog::OnInitDialog.
struct DialogInitEntry {
    int controlId;
    UINT message;  // CB_ADDSTRING
    const char* text;
};

struct DialogTemplate {
    int id;
    bool extended;  // DIALOGEX
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy;
    const char* caption;
    int pointSize;
    int weight;
    bool italic;
    int charset;
    const char* typeface;
    std::span<const DialogItemTemplate> items;
    std::span<const DialogInitEntry> initData;
};

struct StringResource {
    UINT id;
    const char* text;
};

// One image of an icon group: size in pixels, colour depth, and the artwork as 0xAARRGGBB pixels
// (row-major, top row first). 4- and 8-bit images are given already reduced to their palettes.
struct IconImage {
    int size;
    int bitsPerPixel;
    const std::uint32_t* (*pixels)();  // drawn on first use, then kept
};

struct IconGroup {
    int id;
    std::span<const IconImage> images;
};

struct VersionString {
    const char* key;
    const char* value;
};

struct VersionInfo {
    WORD fileVersion[4];
    WORD productVersion[4];
    DWORD fileOs;
    DWORD fileType;
    const char* stringBlock;  // "080404b0"
    std::span<const VersionString> strings;
    WORD translationLanguage;
    WORD translationCodePage;
};

struct ResourceModule {
    WORD language;  // LANGID of every resource
    std::span<const DialogTemplate> dialogs;
    std::span<const StringResource> strings;
    std::span<const IconGroup> icons;
    const VersionInfo* version;
    int manifestId;
    const char* manifest;
};

// Makes `module` the resources of the running program. Call before anything loads a resource.
void RegisterResources(const ResourceModule* module);
const ResourceModule* Resources();

const DialogTemplate* FindDialogTemplate(int id);
const IconGroup* FindIconGroup(int id);
const char* FindString(UINT id);  // null when the table has no such string

}  // namespace qplat
