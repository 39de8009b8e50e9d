// Files by handle: CreateFileW and friends over POSIX descriptors. Paths are UTF-16 and name
// POSIX paths. Nothing is ever written through a symbolic link: every creating disposition
// opens with O_NOFOLLOW, and CREATE_NEW creates with O_CREAT|O_EXCL, so the check that a file
// does not exist and its creation are one step. Only regular files open; a folder or a device
// gives ERROR_ACCESS_DENIED.
#pragma once

#include "platform/core/WinTypes.h"

#include <string>

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
// A file that holds one run's data: a new one is created readable by its owner only (0600).
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;

// INVALID_HANDLE_VALUE with the last error on failure (ERROR_FILE_NOT_FOUND,
// ERROR_FILE_EXISTS for CREATE_NEW, ERROR_ACCESS_DENIED, ...).
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, OVERLAPPED* lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped);
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
BOOL CloseHandle(HANDLE hObject);
BOOL DeleteFileW(LPCWSTR lpFileName);

// The user's folder for temporary files: $TMPDIR when set and not empty, else /tmp, always
// ending in "/". Returns its length without the NUL; when nBufferLength is too small, the
// length needed with the NUL and nothing written; 0 with the last error on failure.
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);

// The UTF-8 form of a UTF-16 path; false with ERROR_INVALID_NAME for an empty one or one with
// an unpaired surrogate, ERROR_PATH_NOT_FOUND for a null one.
bool PathToUtf8(LPCWSTR lpPath, std::string& path);
