// Window-system services above the kernel's window objects: styles, the standard controls and their
// messages, system commands, menus, icons, painting, system metrics and message boxes.
// On Windows <windows.h> has these; here the class-library layer (platform/linux/mfc, over Qt)
// provides them. Every call that acts on a window is carried out by the thread that owns the
// window.
#pragma once

#include "platform/wintypes.h"
#include "platform/winuser.h"

// Each handle points to its own struct that is never defined, so the compiler rejects an HDC
// passed where an HMENU is expected. HCURSOR and HMODULE are plain aliases of HICON and HINSTANCE
// and get no such check.
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HDC__;
using HDC = HDC__*;
struct HMENU__;
using HMENU = HMENU__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HFONT__;
using HFONT = HFONT__*;

// The right and bottom edges lie just outside the rectangle, so the width is right - left: left 10
// and right 110 give 100 pixels.
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;
using LPCRECT = const RECT*;

struct SIZE {
    LONG cx;
    LONG cy;
};

// BeginPaint fills this and EndPaint needs the same one back, so keep it unchanged for the whole
// paint.
struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
};
using LPPAINTSTRUCT = PAINTSTRUCT*;

constexpr WORD LOWORD(DWORD_PTR value) {
    return static_cast<WORD>(value & 0xFFFF);
}
// Takes bits 16 to 31 and drops the upper half of a 64-bit value: 0x00030102 gives 3. The result
// is unsigned, so a packed coordinate of -5 comes out as 65531 until it is cast to SHORT.
constexpr WORD HIWORD(DWORD_PTR value) {
    return static_cast<WORD>((value >> 16) & 0xFFFF);
}
// Both words are widened to DWORD before the shift; a plain WORD would be promoted to int, and a
// high word from 0x8000 up would run into its sign bit. Low 0x0102 and high 3 give 0x00030102.
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) {
    return static_cast<WPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
// Passing through DWORD fills the upper half of a 64-bit LPARAM with zeros: two words of 0xFFFF
// give 0xFFFFFFFF, which is not equal to -1.
constexpr LPARAM MAKELPARAM(WORD low, WORD high) {
    return static_cast<LPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
// The result carries a 16-bit number in a pointer and must not be read as a string. Higher bits
// are cut off, so 0x10005 becomes 5.
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
// True when nothing is set above the low 16 bits. A null pointer passes too, as number 0, so test
// for null first where that matters.
#define IS_INTRESOURCE(p) ((reinterpret_cast<ULONG_PTR>(p) >> 16) == 0)

// Window styles.
constexpr DWORD WS_OVERLAPPED = 0x00000000u;
// This is the top bit, so the signed LONG style in CREATESTRUCTA turns negative with it; convert
// to DWORD before comparing.
constexpr DWORD WS_POPUP = 0x80000000u;
constexpr DWORD WS_CHILD = 0x40000000u;
constexpr DWORD WS_MINIMIZE = 0x20000000u;
constexpr DWORD WS_VISIBLE = 0x10000000u;
constexpr DWORD WS_DISABLED = 0x08000000u;
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000u;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000u;
constexpr DWORD WS_MAXIMIZE = 0x01000000u;
// Equal to WS_BORDER | WS_DLGFRAME. A window with only a border has one of the two bits, so test
// (style & WS_CAPTION) == WS_CAPTION.
constexpr DWORD WS_CAPTION = 0x00C00000u;
constexpr DWORD WS_BORDER = 0x00800000u;
constexpr DWORD WS_DLGFRAME = 0x00400000u;
constexpr DWORD WS_VSCROLL = 0x00200000u;
constexpr DWORD WS_HSCROLL = 0x00100000u;
constexpr DWORD WS_SYSMENU = 0x00080000u;
constexpr DWORD WS_THICKFRAME = 0x00040000u;
// WS_GROUP and WS_TABSTOP have the same bits as WS_MINIMIZEBOX and WS_MAXIMIZEBOX below. Controls
// read them the first way, framed windows the second, so check the kind of window before testing
// them.
constexpr DWORD WS_GROUP = 0x00020000u;
constexpr DWORD WS_TABSTOP = 0x00010000u;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000u;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000u;

constexpr DWORD WS_EX_DLGMODALFRAME = 0x00000001u;
constexpr DWORD WS_EX_ACCEPTFILES = 0x00000010u;
constexpr DWORD WS_EX_CLIENTEDGE = 0x00000200u;
constexpr DWORD WS_EX_STATICEDGE = 0x00020000u;
constexpr DWORD WS_EX_APPWINDOW = 0x00040000u;

// Dialog styles.
constexpr DWORD DS_SETFONT = 0x40u;
constexpr DWORD DS_MODALFRAME = 0x80u;
constexpr DWORD DS_CENTER = 0x0800u;

// Button styles.
constexpr DWORD BS_PUSHBUTTON = 0x0u;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1u;
constexpr DWORD BS_GROUPBOX = 0x7u;
// The low four bits hold one number, not flags: BS_GROUPBOX (7) also contains the bit of
// BS_DEFPUSHBUTTON (1). Mask first, then compare for equality.
constexpr DWORD BS_TYPEMASK = 0xFu;

// Combo-box styles.
constexpr DWORD CBS_SIMPLE = 0x1u;
constexpr DWORD CBS_DROPDOWN = 0x2u;
// Has the bits of both CBS_SIMPLE and CBS_DROPDOWN, so testing for either one alone also matches a
// drop-down list.
constexpr DWORD CBS_DROPDOWNLIST = 0x3u;
constexpr DWORD CBS_SORT = 0x100u;

// Edit styles.
constexpr DWORD ES_LEFT = 0x0u;
constexpr DWORD ES_MULTILINE = 0x4u;
constexpr DWORD ES_AUTOVSCROLL = 0x40u;
constexpr DWORD ES_AUTOHSCROLL = 0x80u;
constexpr DWORD ES_READONLY = 0x800u;
constexpr DWORD ES_WANTRETURN = 0x1000u;

// Static styles.
constexpr DWORD SS_LEFT = 0x0u;
constexpr DWORD SS_CENTER = 0x1u;
constexpr DWORD SS_RIGHT = 0x2u;
constexpr DWORD SS_ICON = 0x3u;
constexpr DWORD SS_LEFTNOWORDWRAP = 0xCu;
// Covers the type number only. SS_ICON (3) equals SS_CENTER | SS_RIGHT, so compare the masked
// value; SS_NOPREFIX lies outside the mask and is a true flag.
constexpr DWORD SS_TYPEMASK = 0x1Fu;
constexpr DWORD SS_NOPREFIX = 0x80u;

// Messages of windows and controls.
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_SETFONT = 0x0030;
constexpr UINT WM_GETFONT = 0x0031;
constexpr UINT WM_GETICON = 0x007F;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_HELP = 0x0053;
constexpr UINT WM_CONTEXTMENU = 0x007B;
constexpr UINT WM_NEXTDLGCTL = 0x0028;

constexpr UINT BM_CLICK = 0x00F5;
// Travels in the high word of WM_COMMAND's wParam; being 0, it leaves wParam equal to the bare
// control id.
constexpr UINT BN_CLICKED = 0;

constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_DELETESTRING = 0x0144;
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETCURSEL = 0x0147;
constexpr UINT CB_GETLBTEXT = 0x0148;
constexpr UINT CB_GETLBTEXTLEN = 0x0149;
constexpr UINT CB_INSERTSTRING = 0x014A;
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr UINT CB_FINDSTRING = 0x014C;
constexpr UINT CB_SETCURSEL = 0x014E;
constexpr UINT CB_SHOWDROPDOWN = 0x014F;
constexpr UINT CB_GETDROPPEDSTATE = 0x0157;
constexpr UINT CB_FINDSTRINGEXACT = 0x0158;
constexpr LRESULT CB_OKAY = 0;
// Index 0 is a valid answer, so compare results with CB_ERR instead of testing for zero.
constexpr LRESULT CB_ERR = -1;
constexpr LRESULT CB_ERRSPACE = -2;
constexpr UINT CBN_SELCHANGE = 1;
constexpr UINT CBN_DROPDOWN = 7;
constexpr UINT CBN_CLOSEUP = 8;

// Numbers from WM_USER up belong to the window class, so these mean progress-bar requests only
// when sent to a progress bar.
constexpr UINT PBM_SETRANGE = WM_USER + 1;
constexpr UINT PBM_SETPOS = WM_USER + 2;
constexpr UINT PBM_DELTAPOS = WM_USER + 3;
constexpr UINT PBM_SETRANGE32 = WM_USER + 6;
constexpr UINT PBM_GETRANGE = WM_USER + 7;
constexpr UINT PBM_GETPOS = WM_USER + 8;

constexpr UINT STM_SETICON = 0x0170;
constexpr UINT STM_GETICON = 0x0171;

// System commands (WM_SYSCOMMAND wParam; the low four bits are the system's own).
constexpr UINT SC_SIZE = 0xF000;
// Compare after masking with 0xFFF0: a wParam of 0xF012 then gives 0xF010, which is SC_MOVE.
constexpr UINT SC_MOVE = 0xF010;
constexpr UINT SC_MINIMIZE = 0xF020;
constexpr UINT SC_MAXIMIZE = 0xF030;
constexpr UINT SC_CLOSE = 0xF060;
constexpr UINT SC_KEYMENU = 0xF100;
constexpr UINT SC_RESTORE = 0xF120;

// Dialog results and message boxes.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDCLOSE = 8;
constexpr int IDHELP = 9;
// Shared by controls that are never looked up, so GetDlgItem cannot single one out by it.
constexpr int IDC_STATIC = -1;

constexpr UINT MB_OK = 0x0u;
constexpr UINT MB_OKCANCEL = 0x1u;
constexpr UINT MB_ABORTRETRYIGNORE = 0x2u;
constexpr UINT MB_YESNOCANCEL = 0x3u;
constexpr UINT MB_YESNO = 0x4u;
constexpr UINT MB_RETRYCANCEL = 0x5u;
// A type joins one value from each group: MB_YESNO | MB_ICONQUESTION is 0x24, which this mask and
// MB_ICONMASK split into 0x4 and 0x20.
constexpr UINT MB_TYPEMASK = 0xFu;
constexpr UINT MB_ICONHAND = 0x10u;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONQUESTION = 0x20u;
constexpr UINT MB_ICONEXCLAMATION = 0x30u;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONASTERISK = 0x40u;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_ICONMASK = 0xF0u;
constexpr UINT MB_APPLMODAL = 0x0u;
constexpr UINT MB_SYSTEMMODAL = 0x1000u;
constexpr UINT MB_TASKMODAL = 0x2000u;

// Window icons.
constexpr WPARAM ICON_SMALL = 0;
constexpr WPARAM ICON_BIG = 1;

// System metrics.
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CXICON = 11;
constexpr int SM_CYICON = 12;
constexpr int SM_CXSMICON = 49;
constexpr int SM_CYSMICON = 50;

// Menus.
constexpr UINT MF_STRING = 0x0u;
// Zero, so it cannot be tested with &; an item is enabled when neither MF_GRAYED nor MF_DISABLED
// is set.
constexpr UINT MF_ENABLED = 0x0u;
constexpr UINT MF_BYCOMMAND = 0x0u;
constexpr UINT MF_GRAYED = 0x1u;
constexpr UINT MF_DISABLED = 0x2u;
// Makes the item argument a zero-based index; without it the argument is a command id.
constexpr UINT MF_BYPOSITION = 0x400u;
constexpr UINT MF_SEPARATOR = 0x800u;

// ShowWindow.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);
BOOL IsIconic(HWND window);
BOOL SetWindowTextA(HWND window, LPCSTR text);
// The size includes the terminating zero, while GetWindowTextLengthA leaves it out: a length of 5
// needs a buffer of 6.
int GetWindowTextA(HWND window, LPSTR buffer, int size);
int GetWindowTextLengthA(HWND window);
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND window);
HWND GetParent(HWND window);
HWND SetFocus(HWND window);
HWND GetFocus();
BOOL GetClientRect(HWND window, LPRECT rect);
BOOL GetWindowRect(HWND window, LPRECT rect);
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
BOOL InvalidateRect(HWND window, LPCRECT rect, BOOL erase);
BOOL UpdateWindow(HWND window);
int GetSystemMetrics(int index);

HDC BeginPaint(HWND window, LPPAINTSTRUCT paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);
BOOL DrawIcon(HDC dc, int x, int y, HICON icon);

HMENU GetSystemMenu(HWND window, BOOL revert);
HMENU CreatePopupMenu();
BOOL DestroyMenu(HMENU menu);
BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text);
int GetMenuItemCount(HMENU menu);
UINT GetMenuItemID(HMENU menu, int position);
int GetMenuStringA(HMENU menu, UINT item, LPSTR buffer, int size, UINT flags);
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
