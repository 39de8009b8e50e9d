// Threads and events as processthreadsapi and synchapi offer them. Handles close with
// CloseHandle (platform/core/WinFile.h); a wait keeps the objects it waits on alive, so closing
// a handle during a wait does not pull the object from under it.
#pragma once

#include "platform/core/WinFile.h"
#include "platform/core/WinTypes.h"

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr DWORD STILL_ACTIVE = 259;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpThreadParameter);

// The kernel's id of the calling thread (what ps -L and /proc/<pid>/task show).
DWORD GetCurrentThreadId();

// Unnamed events only: a name fails with ERROR_INVALID_PARAMETER.
HANDLE CreateEventW(SECURITY_ATTRIBUTES* lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// The thread runs at once (creation flags must be 0); its handle is signalled when it returns.
HANDLE CreateThread(SECURITY_ATTRIBUTES* lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);

// WAIT_OBJECT_0 (+ index), WAIT_TIMEOUT, or WAIT_FAILED with the last error (a closed or unknown
// handle: ERROR_INVALID_HANDLE). Waiting for any object answers the lowest signalled index;
// an auto-reset event is reset by the wait it satisfies.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds);

// Alertable waits: calls queued to the waiting thread (QueueUserAPC, I/O completion routines)
// run inside the wait, which then answers WAIT_IO_COMPLETION. A wait for no object is a sleep.
inline constexpr DWORD WAIT_IO_COMPLETION = 0x000000C0;
DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                               DWORD dwMilliseconds, BOOL bAlertable);
// 0 after the time, WAIT_IO_COMPLETION when queued calls ran.
DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);

// A handle that names the calling thread wherever a thread handle is taken; never closed.
HANDLE GetCurrentThread();
inline const HANDLE kCurrentThreadPseudoHandle =
    reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

using PAPCFUNC = void (*)(ULONG_PTR Parameter);
// Queues a call to a running thread, made at its next alertable wait; 0 with
// ERROR_INVALID_HANDLE for a handle that is no running thread.
DWORD QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData);

// Recursive locks: the owning thread may enter again and leaves as often as it entered.
struct CRITICAL_SECTION {
    void* DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore; // the lock itself, made by InitializeCriticalSection
    ULONG_PTR SpinCount;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
