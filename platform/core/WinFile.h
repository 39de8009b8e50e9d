// Files by handle: CreateFileW and friends over POSIX descriptors. Paths are UTF-16 and name
// POSIX paths. Nothing is ever written through a symbolic link: every creating disposition
// opens with O_NOFOLLOW, and CREATE_NEW creates with O_CREAT|O_EXCL, so the check that a file
// does not exist and its creation are one step. Only regular files open; a folder or a device
// gives ERROR_ACCESS_DENIED.
#pragma once

#include "platform/core/WinTime.h"
#include "platform/core/WinTypes.h"

#include <csignal>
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
// Every write reaches the disk before WriteFile returns (O_SYNC).
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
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
// ERROR_FILE_EXISTS for CREATE_NEW, ERROR_ACCESS_DENIED, ...). A named stream ("FILE:NAME",
// platform/core/FileStreams.h) opens for reading with OPEN_EXISTING, as a copy of its bytes.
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
// Writes all n bytes to a descriptor; false with errno on failure, *pcbDone (when given) the
// bytes that were written. Past the process's file size limit the write fails with EFBIG: the
// signal the kernel raises there, whose default action ends the process, is held back.
bool WriteWholeToDescriptor(int fd, const void* pv, size_t n, size_t* pcbDone = nullptr);
// While one lives, this thread's writes past the file size limit fail with EFBIG (for writes a
// library makes on the layer's behalf): the signal is held back, and one raised meanwhile is
// taken before it goes.
class FileSizeSignalHeld {
public:
    FileSizeSignalHeld();
    ~FileSizeSignalHeld();
    FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
    FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

private:
    sigset_t m_old;
};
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
// "<folder>/<up to 3 characters of the prefix><unique number in hex>.TMP" into a buffer of
// MAX_PATH. uUnique 0: a new empty file is made under the first free number (created with
// O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600, so no existing name, link or not, is ever reused or
// followed), and its number returned. Another uUnique only forms the name. 0 on failure with
// ERROR_DIRECTORY (no such folder), ERROR_BUFFER_OVERFLOW (name too long), ERROR_FILE_EXISTS
// (every number taken), or the creation's error.
UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique,
                      LPWSTR lpTempFileName);

// A new folder, mode 0700. ERROR_ALREADY_EXISTS when the name is taken, ERROR_PATH_NOT_FOUND
// when its parent is missing.
BOOL CreateDirectoryW(LPCWSTR lpPathName, SECURITY_ATTRIBUTES* lpSecurityAttributes);

// Searches of one folder: the last element of lpFileName is a pattern ("*" any run, "?" one
// character, letters in any case), the rest the folder ("/" separates). The entries, "." and
// ".." among them, are those present when the search began; a symbolic link is described by
// what it leads to. FindFirstFileW: ERROR_FILE_NOT_FOUND when nothing matches,
// ERROR_PATH_NOT_FOUND without the folder. FindNextFileW: ERROR_NO_MORE_FILES at the end.
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

// The UTF-8 form of a UTF-16 path; false with ERROR_INVALID_NAME for an empty one or one with
// an unpaired surrogate, ERROR_PATH_NOT_FOUND for a null one.
bool PathToUtf8(LPCWSTR lpPath, std::string& path);
