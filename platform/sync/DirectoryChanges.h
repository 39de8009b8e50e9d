// Folder change notification with completion routines (ReadDirectoryChangesW over inotify),
// and whether a path lies on a network file system.
#pragma once

#include "platform/core/WinFile.h"
#include "platform/core/WinTypes.h"

struct OVERLAPPED {
    ULONG_PTR Internal;     // the completion's status
    ULONG_PTR InternalHigh; // the bytes it transferred
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;
using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD dwErrorCode, DWORD dwNumberOfBytesTransfered,
                                                 LPOVERLAPPED lpOverlapped);

inline constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

inline constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x00000001;
inline constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x00000010;

inline constexpr DWORD FILE_ACTION_ADDED = 1;
inline constexpr DWORD FILE_ACTION_REMOVED = 2;
inline constexpr DWORD FILE_ACTION_MODIFIED = 3;
inline constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;

struct FILE_NOTIFY_INFORMATION {
    DWORD NextEntryOffset;
    DWORD Action;
    DWORD FileNameLength; // bytes, without a terminator
    WCHAR FileName[1];
};

// Asynchronous only: one read at a time per folder handle (opened with
// FILE_FLAG_BACKUP_SEMANTICS), not recursive, finished by lpCompletionRoutine as a call queued
// to the issuing thread, which runs it in an alertable wait. FILE_NOTIFY_CHANGE_LAST_WRITE
// reports writes, attribute changes, closes after writing and files renamed into the folder (a
// save by rename) as FILE_ACTION_MODIFIED; FILE_NOTIFY_CHANGE_FILE_NAME reports additions,
// removals and renames. Changes between reads are kept for the next one; when they do not fit
// the caller's buffer (or the system dropped some) the read completes with 0 bytes.
BOOL ReadDirectoryChangesW(HANDLE hDirectory, LPVOID lpBuffer, DWORD nBufferLength,
                           BOOL bWatchSubtree, DWORD dwNotifyFilter, LPDWORD lpBytesReturned,
                           LPOVERLAPPED lpOverlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
// Ends the folder's watch; a pending read completes with ERROR_OPERATION_ABORTED.
BOOL CancelIo(HANDLE hFile);

// A UNC name, or a path on NFS, SMB/CIFS, FUSE or 9p.
BOOL PathIsNetworkPathW(LPCWSTR pszPath);
// For tests: a hook answering 1 (network) or 0 (local) first, -1 to let the file system decide;
// null removes it.
using NetworkPathHook = int (*)(LPCWSTR pszPath);
void SetNetworkPathHook(NetworkPathHook pfnHook);
