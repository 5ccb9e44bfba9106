// Window objects and message queues at kernel level: a window is owned by the thread that created
// it and has a window procedure; messages are posted to or sent through the owner's queue.
// The class-library layer builds its visible windows on top of these objects.
#pragma once

#include "platform/wintypes.h"

struct HWND__;
using HWND = HWND__*;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    void* hInstance;
    void* hIcon;
    void* hCursor;
    void* hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

// Messages used across the system.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_ICONERASEBKGND = 0x0027;
constexpr UINT WM_QUERYDRAGICON = 0x0037;
constexpr UINT WM_SETICON = 0x0080;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_DROPFILES = 0x0233;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// PeekMessage flags.
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

// MsgWaitForMultipleObjects wake mask (sent messages are always served while waiting).
constexpr DWORD QS_SENDMESSAGE = 0x0040;
constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_ALLINPUT = 0x04FF;

constexpr int GWLP_WNDPROC = -4;
constexpr int GWLP_USERDATA = -21;

constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_INVALID_INDEX = 1413;
constexpr DWORD ERROR_WINDOW_OF_OTHER_THREAD = 1408;

// What WM_CREATE carries in its lParam.
struct CREATESTRUCTA {
    LPVOID lpCreateParams;
    void* hInstance;
    void* hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
};
using LPCREATESTRUCTA = CREATESTRUCTA*;

// Window objects.
// - RegisterClassA: class names are compared without regard to case; a name registered twice
//   fails with ERROR_CLASS_ALREADY_EXISTS.
// - CreateWindowExA: the window belongs to the calling thread. Its procedure gets WM_CREATE
//   (lParam: CREATESTRUCTA) before the call returns; -1 from it destroys the window again and the
//   call returns null. Style, position and size are stored and otherwise not used; the name is
//   the window text (WM_SETTEXT / WM_GETTEXT through DefWindowProcA).
// - DestroyWindow: only on the owner thread (else ERROR_ACCESS_DENIED). The window gets
//   WM_DESTROY, then its child windows are destroyed; afterwards IsWindow is false, messages
//   still queued for it are dropped, senders waiting on it are released with 0, and every later
//   message to it fails. When a thread ends (or is terminated), its windows are destroyed
//   without WM_DESTROY.

ATOM RegisterClassA(const WNDCLASSA* windowClass);
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, void* menu, void* instance, LPVOID param);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);
LONG_PTR GetWindowLongPtrA(HWND window, int index);
LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
LRESULT CallWindowProcA(WNDPROC proc, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Messages. Every thread has one queue, made when it first uses the platform. Posted messages are
// kept in order (FIFO); messages sent from other threads are kept in order too and are always
// handled before posted ones. WM_QUIT (PostQuitMessage) comes after the posted messages.
// - PostMessageA: to the owner's queue; FALSE (ERROR_INVALID_WINDOW_HANDLE) for a window that does
//   not exist. A null window posts to the calling thread, like PostThreadMessageA.
// - SendMessageA: on the owner thread the procedure is called directly. From another thread the
//   message is queued and the caller waits until the owner has handled it and returns its result;
//   while it waits, it handles the messages other threads send to it, so two threads may send to
//   each other. If the window is destroyed or its thread ends before the message is handled, the
//   caller is released with 0.
// - GetMessageA serves sent messages while it waits; 0 on WM_QUIT, -1 on a bad window filter.
//   PeekMessageA serves sent messages first, then looks at the posted ones, without waiting.
//   A window filter of (HWND)-1 takes thread messages only; a range of 0..0 takes all messages.
// - DispatchMessageA calls the window's procedure (nothing for thread messages).
// - InSendMessage: TRUE while the calling thread handles a message sent by another thread.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
LRESULT DispatchMessageA(const MSG* msg);
BOOL TranslateMessage(const MSG* msg);
BOOL InSendMessage();

// Waits for handles while the calling thread keeps serving messages sent to it by other threads;
// returns WAIT_OBJECT_0 + count when a posted message arrives (if the mask asks for it: any bit
// of QS_ALLINPUT other than QS_SENDMESSAGE). As on Windows, posted input counts only if it
// arrived after the thread last looked at its queue (GetMessageA, PeekMessageA, an earlier
// return of this call, DispatchPendingMessages); a wait for all returns WAIT_OBJECT_0 when all
// handles are signalled and WAIT_OBJECT_0 + count when posted input arrives before.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, DWORD wakeMask);
