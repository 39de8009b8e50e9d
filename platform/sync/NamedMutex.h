// Mutexes as synchapi offers them, named ones shared between processes. A named mutex is one
// object per name in each process; between processes it is a pair of flock'ed files under
// $ZELVANE_HOME/locks/: one held shared by every process that has the name open (so a name
// exists while some process holds it), one held exclusively by the process whose thread owns
// the mutex. A process that dies lets go of both. Names are case-sensitive, as the system's are.
//
// A mutex is waited on alone, with WaitForSingleObject (platform/sync/Threads.h); it belongs to
// the thread whose wait took it, which may take it again and must release it as often.
// Handles close with CloseHandle; the object lives while a handle of this process names it.
#pragma once

#include "platform/core/WinFile.h"
#include "platform/core/WinTypes.h"

inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD ERROR_NOT_OWNER = 288;

// A new handle to the named mutex, made when no process has it (the calling thread then owns
// it when bInitialOwner is set); an existing one gives ERROR_ALREADY_EXISTS as the last error
// and bInitialOwner is ignored. A null name makes a mutex of this process only. Null on failure.
HANDLE CreateMutexW(SECURITY_ATTRIBUTES* lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
// A new handle to a mutex some process has; null with ERROR_FILE_NOT_FOUND when none has it.
HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// FALSE with ERROR_NOT_OWNER unless the calling thread owns the mutex.
BOOL ReleaseMutex(HANDLE hMutex);

// Used by WaitForSingleObject: true when the handle is a mutex, with the wait's result.
bool WaitForMutexHandle(HANDLE hMutex, DWORD dwMilliseconds, DWORD& dwResult);
