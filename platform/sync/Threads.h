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
