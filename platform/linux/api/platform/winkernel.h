// Kernel services: handles, events, critical sections, threads, waits, time, last error.
// Stand-in for the Windows kernel over POSIX; on Windows <windows.h> and <process.h> provide these.
#pragma once

#include "platform/wintypes.h"

constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;

// Handles. CloseHandle releases every kind of kernel handle (events, threads, ports, ...); it
// fails with ERROR_INVALID_HANDLE on a null, invalid, unknown or already closed handle.
BOOL CloseHandle(HANDLE handle);

// Events. A named event is shared: creating one whose name already exists returns a new handle to
// the existing event (its flags are left as they are) with last error ERROR_ALREADY_EXISTS.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits on events, threads and other waitable objects: WAIT_OBJECT_0 (+ index), WAIT_TIMEOUT, or
// WAIT_FAILED with the last error (ERROR_INVALID_HANDLE for a handle that names nothing waitable,
// ERROR_INVALID_PARAMETER for a bad count or the same object twice in a wait for all). A wait for
// all takes the signals of all objects at once or of none. Waiting costs no CPU time.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Critical sections (re-entrant for the owning thread; each Enter needs its Leave).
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
//
// _beginthreadex returns the thread's handle as an integer (0 on failure, with the last error
// set) and stores the thread's id. The thread object lives while any handle names it or the
// thread runs; its handle is signalled when the thread ends. The threads are detached: the
// process may end while they still run.
//
// _endthreadex ends the calling thread with the given exit code. It unwinds the thread's stack by
// a private exception that the thread's start-up code catches, so destructors run; a catch (...)
// on the way that does not rethrow swallows it, and a noexcept function on the way ends the
// process. On a thread not started by _beginthreadex it ends the thread with pthread_exit.
//
// SuspendThread only works on a thread created with CREATE_SUSPENDED that has not started yet (it
// raises the suspend count); on a running thread it fails with ERROR_NOT_SUPPORTED, because a
// thread cannot be stopped safely at an arbitrary point. ResumeThread lowers the count and starts
// the thread when it reaches 0; both return the previous count, or (DWORD)-1 on failure.
//
// SetThreadPriority records the priority (GetThreadPriority returns it) and tries to apply it as
// the thread's nice value; a change the system does not allow is left out without failing.
using _beginthreadex_proc_type = unsigned (*)(void*);
std::uintptr_t _beginthreadex(void* security, unsigned stackSize, _beginthreadex_proc_type start,
                              void* argument, unsigned initFlags, unsigned* threadId);
[[noreturn]] void _endthreadex(unsigned exitCode);
DWORD ResumeThread(HANDLE thread);
DWORD SuspendThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

// TerminateThread. A POSIX thread cannot be killed safely, so termination freezes the thread
// instead of killing it:
// - The thread is marked terminated, its handle is signalled with `exitCode` (waiters are
//   released), its windows are destroyed (without WM_DESTROY) and messages sent to it or by it
//   that are still pending are ended with result 0.
// - The thread never returns into the program's code again: it is frozen ("parked") for good at
//   its next entry into any platform call (waits, Sleep, critical sections, message calls and
//   every stand-in that calls qplat::ThreadCheckpoint).
// - If the thread is blocked in a platform wait, it is parked at once and TerminateThread
//   succeeds at once. If it is running the program's own code, TerminateThread waits up to one
//   second for it to reach a platform call; if it does not, the request is withdrawn and
//   TerminateThread fails with ERROR_BUSY, since the thread may still touch memory.
// - A thread that has not started yet (CREATE_SUSPENDED) never runs. Terminating the calling
//   thread parks it at once. A thread that has already ended keeps its exit code (TRUE).
// As on Windows, what the frozen thread holds (its stack, its critical sections) stays held.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
DWORD GetCurrentThreadId();
DWORD GetThreadId(HANDLE thread);

// Time. GetTickCount: milliseconds of the monotonic clock, wrapping at 2^32. Sleep(0) yields the
// processor; longer sleeps cost no CPU time.
DWORD GetTickCount();
void Sleep(DWORD milliseconds);

// Last error, per thread.
DWORD GetLastError();
void SetLastError(DWORD error);
