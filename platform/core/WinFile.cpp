#include "platform/core/WinFile.h"

#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

// A file handle: its descriptor. Handles are checked against the open ones before use.
struct FileObject {
    int fd;
};

std::mutex g_filesLock;
// Never destroyed: a handle still open when the process ends (a watcher thread that has not yet
// closed its folder, say) is closed by the exit, as on Windows, and stays known until then.
std::unordered_set<FileObject*>& OpenFiles()
{
    static auto* files = new std::unordered_set<FileObject*>;
    return *files;
}

FileObject* FromHandle(HANDLE h)
{
    std::lock_guard<std::mutex> guard(g_filesLock);
    auto* file = static_cast<FileObject*>(h);
    return OpenFiles().count(file) != 0 ? file : nullptr;
}

BOOL Fail(DWORD dwError)
{
    SetLastError(dwError);
    return FALSE;
}

DWORD FileError(int err)
{
    // A symbolic link that O_NOFOLLOW refused, and a folder, are denials, as Windows reports
    // opening a folder as a file.
    if (err == ELOOP || err == EISDIR) return ERROR_ACCESS_DENIED;
    return Win32ErrorFromErrno(err);
}

} // namespace

bool PathToUtf8(LPCWSTR lpPath, std::string& path)
{
    DWORD dwError = lpPath == nullptr ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME;
    int n = lpPath == nullptr || *lpPath == 0
                ? 0
                : WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lpPath, -1, nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0) {
        SetLastError(dwError);
        return false;
    }
    path.assign(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lpPath, -1, path.data(), n, nullptr,
                        nullptr);
    path.pop_back(); // the NUL
    return true;
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD /*dwShareMode*/,
                   SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/)
{
    std::string path;
    if (!PathToUtf8(lpFileName, path)) return INVALID_HANDLE_VALUE;
    bool read = (dwDesiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0;
    bool write = (dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    flags |= read && write ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
    switch (dwCreationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    const mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_TEMPORARY) != 0 ? 0600 : 0644;
    int fd = open(path.c_str(), flags, mode);
    if (fd < 0) {
        SetLastError(FileError(errno));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    bool folderAllowed = (dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0 && !write &&
                         dwCreationDisposition == OPEN_EXISTING;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || (folderAllowed && S_ISDIR(st.st_mode)))) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Descriptors block again once it is known that a regular file is open.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto* file = new FileObject{fd};
    std::lock_guard<std::mutex> guard(g_filesLock);
    OpenFiles().insert(file);
    SetLastError(ERROR_SUCCESS);
    return file;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, OVERLAPPED* /*lpOverlapped*/)
{
    FileObject* file = FromHandle(hFile);
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (lpBuffer == nullptr && nNumberOfBytesToRead > 0) return Fail(ERROR_INVALID_PARAMETER);
    ssize_t r;
    do {
        r = read(file->fd, lpBuffer, nNumberOfBytesToRead);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Fail(ERROR_READ_FAULT);
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = static_cast<DWORD>(r);
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, OVERLAPPED* /*lpOverlapped*/)
{
    FileObject* file = FromHandle(hFile);
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (lpBuffer == nullptr && nNumberOfBytesToWrite > 0) return Fail(ERROR_INVALID_PARAMETER);
    const auto* p = static_cast<const BYTE*>(lpBuffer);
    DWORD done = 0;
    while (done < nNumberOfBytesToWrite) {
        ssize_t w = write(file->fd, p + done, nNumberOfBytesToWrite - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
            return Fail(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
        }
        done += static_cast<DWORD>(w);
    }
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
    return TRUE;
}

int FileDescriptorOfHandle(HANDLE hFile)
{
    FileObject* file = FromHandle(hFile);
    return file != nullptr ? file->fd : -1;
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    FileObject* file = FromHandle(hFile);
    if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (lpFileSize == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    struct stat st {};
    if (fstat(file->fd, &st) != 0) return Fail(Win32ErrorFromErrno(errno));
    lpFileSize->QuadPart = static_cast<LONGLONG>(st.st_size);
    return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh)
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
    if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = static_cast<DWORD>(size.QuadPart >> 32);
    SetLastError(ERROR_SUCCESS); // a low part of 0xFFFFFFFF is told apart by this
    return static_cast<DWORD>(size.QuadPart & 0xFFFFFFFF);
}

namespace {

std::mutex g_closersLock;
// Never destroyed, as the open files: a library's unload may close handles at process exit,
// after the statics of this one were destroyed.
std::vector<HandleCloser>& g_closers = *new std::vector<HandleCloser>;

bool CloseOtherHandle(HANDLE hObject)
{
    std::vector<HandleCloser> closers;
    {
        std::lock_guard<std::mutex> guard(g_closersLock);
        closers = g_closers;
    }
    for (HandleCloser close : closers)
        if (close(hObject)) return true;
    return false;
}

} // namespace

void RegisterHandleCloser(HandleCloser pfnClose)
{
    std::lock_guard<std::mutex> guard(g_closersLock);
    g_closers.push_back(pfnClose);
}

BOOL CloseHandle(HANDLE hObject)
{
    FileObject* file;
    {
        std::lock_guard<std::mutex> guard(g_filesLock);
        file = static_cast<FileObject*>(hObject);
        if (OpenFiles().erase(file) == 0)
            return CloseOtherHandle(hObject) ? TRUE : Fail(ERROR_INVALID_HANDLE);
    }
    int r = close(file->fd);
    delete file;
    return r == 0 ? TRUE : Fail(ERROR_WRITE_FAULT);
}

BOOL DeleteFileW(LPCWSTR lpFileName)
{
    std::string path;
    if (!PathToUtf8(lpFileName, path)) return FALSE;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    return unlink(path.c_str()) == 0 ? TRUE : Fail(Win32ErrorFromErrno(errno));
}

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer)
{
    const char* pszDir = std::getenv("TMPDIR");
    std::string dir = pszDir != nullptr && *pszDir != '\0' ? pszDir : "/tmp";
    if (dir.back() != '/') dir += '/';
    int cch = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, dir.c_str(), -1, nullptr, 0);
    if (cch <= 0) return 0; // the conversion's last error stands
    if (nBufferLength < static_cast<DWORD>(cch) || lpBuffer == nullptr)
        return static_cast<DWORD>(cch);
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, dir.c_str(), -1, lpBuffer, cch);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(cch - 1);
}

namespace {

DWORD AttributesOf(const std::string& path, const struct stat& st)
{
    DWORD attributes = 0;
    if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if ((st.st_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 1 && name[0] == '.' && name != "..") attributes |= FILE_ATTRIBUTE_HIDDEN;
    return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
}

bool StatHandle(HANDLE hFile, struct stat& st)
{
    FileObject* file = FromHandle(hFile);
    if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (fstat(file->fd, &st) != 0) return Fail(Win32ErrorFromErrno(errno));
    return true;
}

} // namespace

BOOL GetFileInformationByHandle(HANDLE hFile, BY_HANDLE_FILE_INFORMATION* lpFileInformation)
{
    if (lpFileInformation == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    struct stat st {};
    if (!StatHandle(hFile, st)) return FALSE;
    BY_HANDLE_FILE_INFORMATION info{};
    info.dwFileAttributes = AttributesOf("", st);
    info.ftCreationTime = TimespecToFileTime(st.st_ctim);
    info.ftLastAccessTime = TimespecToFileTime(st.st_atim);
    info.ftLastWriteTime = TimespecToFileTime(st.st_mtim);
    // A device number has more bits than a serial number; both halves count.
    auto dev = static_cast<ULONGLONG>(st.st_dev);
    info.dwVolumeSerialNumber = static_cast<DWORD>(dev ^ (dev >> 32));
    auto size = static_cast<ULONGLONG>(st.st_size);
    info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info.nFileSizeLow = static_cast<DWORD>(size);
    info.nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    auto ino = static_cast<ULONGLONG>(st.st_ino);
    info.nFileIndexHigh = static_cast<DWORD>(ino >> 32);
    info.nFileIndexLow = static_cast<DWORD>(ino);
    *lpFileInformation = info;
    return TRUE;
}

BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                 LPFILETIME lpLastWriteTime)
{
    struct stat st {};
    if (!StatHandle(hFile, st)) return FALSE;
    if (lpCreationTime != nullptr) *lpCreationTime = TimespecToFileTime(st.st_ctim);
    if (lpLastAccessTime != nullptr) *lpLastAccessTime = TimespecToFileTime(st.st_atim);
    if (lpLastWriteTime != nullptr) *lpLastWriteTime = TimespecToFileTime(st.st_mtim);
    return TRUE;
}

BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                          LPVOID lpFileInformation)
{
    if (fInfoLevelId != GetFileExInfoStandard || lpFileInformation == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    std::string path;
    if (!PathToUtf8(lpFileName, path)) return FALSE;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return Fail(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    data.dwFileAttributes = AttributesOf(path, st);
    data.ftCreationTime = TimespecToFileTime(st.st_ctim);
    data.ftLastAccessTime = TimespecToFileTime(st.st_atim);
    data.ftLastWriteTime = TimespecToFileTime(st.st_mtim);
    auto size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size);
    *static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation) = data;
    return TRUE;
}

DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer)
{
    std::string path;
    if (!PathToUtf8(lpszShortPath, path)) return 0;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        SetLastError(errno == ENOTDIR || errno == ENOENT ? ERROR_FILE_NOT_FOUND
                                                         : Win32ErrorFromErrno(errno));
        return 0;
    }
    size_t n = std::char_traits<char16_t>::length(lpszShortPath);
    if (lpszLongPath == nullptr || cchBuffer < n + 1) return static_cast<DWORD>(n + 1);
    if (lpszLongPath != lpszShortPath)
        std::char_traits<char16_t>::move(lpszLongPath, lpszShortPath, n + 1);
    return static_cast<DWORD>(n);
}
