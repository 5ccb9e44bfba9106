// Kernel services: handles, events, critical sections, threads, waits, time, last error.
// Stand-in for the Windows kernel over POSIX; on Windows <windows.h> and <process.h> provide these.
#pragma once

#include "platform/wintypes.h"

// Handles
BOOL CloseHandle(HANDLE handle);

// Events
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits on events and threads.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Critical sections (re-entrant for the owning thread).
struct CRITICAL_SECTION {
    void* impl;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);

// Threads (the runtime library's _beginthreadex / _endthreadex, and the kernel's thread calls).
using _beginthreadex_proc_type = unsigned (*)(void*);
std::uintptr_t _beginthreadex(void* security, unsigned stackSize, _beginthreadex_proc_type start,
                              void* argument, unsigned initFlags, unsigned* threadId);
[[noreturn]] void _endthreadex(unsigned exitCode);
DWORD ResumeThread(HANDLE thread);
DWORD SuspendThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
DWORD GetCurrentThreadId();
DWORD GetThreadId(HANDLE thread);

// Time
DWORD GetTickCount();
void Sleep(DWORD milliseconds);

// Last error, per thread.
DWORD GetLastError();
void SetLastError(DWORD error);
