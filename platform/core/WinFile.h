// Files by handle: CreateFileW and friends over POSIX descriptors. Paths are UTF-16 and name
// POSIX paths. Nothing is ever written through a symbolic link: every creating disposition
// opens with O_NOFOLLOW, and CREATE_NEW creates with O_CREAT|O_EXCL, so the check that a file
// does not exist and its creation are one step. Only regular files open; a folder or a device
// gives ERROR_ACCESS_DENIED.
#pragma once

#include "platform/core/WinTime.h"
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

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
// A file that holds one run's data: a new one is created readable by its owner only (0600).
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
// Opens a folder too (for its identity and times), when asked for no more than reading.
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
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
// The POSIX descriptor behind a file handle (still owned by the handle); -1 for anything else.
int FileDescriptorOfHandle(HANDLE hFile);
// Other kinds of handle (events, threads) close through a closer their module registers; it
// answers false for a handle that is not its own.
using HandleCloser = bool (*)(HANDLE hObject);
void RegisterHandleCloser(HandleCloser pfnClose);

// What identifies an open file: the volume (the device) and the 64-bit index (the inode).
struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
BOOL GetFileInformationByHandle(HANDLE hFile, BY_HANDLE_FILE_INFORMATION* lpFileInformation);
// The creation time is the time of the last status change, which is what POSIX keeps.
BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                 LPFILETIME lpLastWriteTime);

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };
struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};
// By path, following symbolic links: FILE_ATTRIBUTE_DIRECTORY for a folder, READONLY when the
// owner may not write, HIDDEN for a name beginning with "."; NORMAL when none applies.
BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                          LPVOID lpFileInformation);
// The path itself when it exists (this system has no short names to expand); else 0 with
// ERROR_FILE_NOT_FOUND. Lengths as GetFullPathNameW counts them.
DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer);
BOOL DeleteFileW(LPCWSTR lpFileName);

// The user's folder for temporary files: $TMPDIR when set and not empty, else /tmp, always
// ending in "/". Returns its length without the NUL; when nBufferLength is too small, the
// length needed with the NUL and nothing written; 0 with the last error on failure.
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);

// The UTF-8 form of a UTF-16 path; false with ERROR_INVALID_NAME for an empty one or one with
// an unpaired surrogate, ERROR_PATH_NOT_FOUND for a null one.
bool PathToUtf8(LPCWSTR lpPath, std::string& path);
