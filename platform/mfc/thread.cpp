// Worker threads of the class library, over the runtime's _beginthreadex.
#include <cstdint>

#include "platform/afxwin.h"

CWinThread::CWinThread() = default;

CWinThread::~CWinThread() {
    if (m_hThread != nullptr) {
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
}

DWORD CWinThread::ResumeThread() {
    return ::ResumeThread(m_hThread);
}
DWORD CWinThread::SuspendThread() {
    return ::SuspendThread(m_hThread);
}
BOOL CWinThread::SetThreadPriority(int priority) {
    return ::SetThreadPriority(m_hThread, priority);
}
int CWinThread::GetThreadPriority() {
    return ::GetThreadPriority(m_hThread);
}
BOOL CWinThread::InitInstance() {
    return FALSE;
}
int CWinThread::ExitInstance() {
    return 0;
}
int CWinThread::Run() {
    return ExitInstance();
}

unsigned CWinThread::ThreadEntry(void* self) {
    auto* thread = static_cast<CWinThread*>(self);
    const UINT result = thread->m_pfnThreadProc(thread->m_pThreadParams);
    if (thread->m_bAutoDelete) {
        delete thread;
    }
    return result;
}

CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int priority, UINT stackSize,
                           DWORD createFlags, LPSECURITY_ATTRIBUTES security) {
    if (proc == nullptr) {
        return nullptr;
    }
    auto* thread = new CWinThread;
    thread->m_pfnThreadProc = proc;
    thread->m_pThreadParams = param;
    unsigned id = 0;
    // Always created suspended, so that the object is complete before the thread can end (and,
    // with m_bAutoDelete, delete it).
    const std::uintptr_t handle = _beginthreadex(security, stackSize, &CWinThread::ThreadEntry,
                                                 thread, CREATE_SUSPENDED, &id);
    if (handle == 0) {
        delete thread;
        return nullptr;
    }
    thread->m_hThread = reinterpret_cast<HANDLE>(handle);
    thread->m_nThreadID = id;
    if (priority != THREAD_PRIORITY_NORMAL) {
        ::SetThreadPriority(thread->m_hThread, priority);
    }
    if (!(createFlags & CREATE_SUSPENDED)) {
        ::ResumeThread(thread->m_hThread);
    }
    return thread;
}
