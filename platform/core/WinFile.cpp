#include "platform/core/WinFile.h"

#include "platform/core/FileCloseHook.h"
#include "platform/core/FileStreams.h"
#include "platform/core/HandleTable.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A file handle: its descriptor. Handles are checked against the open ones before use.
struct FileObject {
    int fd;
};

std::mutex g_filesLock;
// Never destroyed: a handle still open when the process ends (a watcher thread that has not yet
// closed its folder, say) is closed by the exit, as on Windows, and stays known until then.
HandleTable<FileObject*>& OpenFiles()
{
    static auto* files = new HandleTable<FileObject*>(HandleKind::File);
    return *files;
}

FileObject* FromHandle(HANDLE h)
{
    std::lock_guard<std::mutex> guard(g_filesLock);
    FileObject** file = OpenFiles().Find(h);
    return file != nullptr ? *file : nullptr;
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

HANDLE AddFile(int fd)
{
    auto file = std::make_unique<FileObject>(FileObject{fd});
    std::lock_guard<std::mutex> guard(g_filesLock);
    HANDLE h = OpenFiles().Add(file.get());
    if (h == nullptr) {
        close(fd);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return INVALID_HANDLE_VALUE;
    }
    file.release();
    SetLastError(ERROR_SUCCESS);
    return h;
}

// A stream opened for reading: a copy of its bytes in an anonymous file.
HANDLE OpenStreamForReading(const std::string& file, const std::string& attribute)
{
    std::string value;
    DWORD dwError = ReadFileStream(file, attribute, value);
    if (dwError != ERROR_SUCCESS) {
        SetLastError(dwError);
        return INVALID_HANDLE_VALUE;
    }
    int fd = memfd_create("stream", MFD_CLOEXEC);
    if (fd < 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    if (!WriteWholeToDescriptor(fd, value.data(), value.size())) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    lseek(fd, 0, SEEK_SET);
    return AddFile(fd);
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
    if ((dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0) flags |= O_SYNC;
    switch (dwCreationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    std::string streamFile;
    std::string attribute;
    if (!write && dwCreationDisposition == OPEN_EXISTING &&
        SplitStreamPath(path, streamFile, attribute))
        return OpenStreamForReading(streamFile, attribute);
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
    return AddFile(fd);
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
    size_t done = 0;
    const bool written = WriteWholeToDescriptor(file->fd, lpBuffer, nNumberOfBytesToWrite, &done);
    const int err = errno;
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = static_cast<DWORD>(done);
    if (written) return TRUE;
    return Fail(err == ENOSPC  ? ERROR_DISK_FULL
                : err == EFBIG ? ERROR_FILE_TOO_LARGE
                               : ERROR_WRITE_FAULT);
}

FileSizeSignalHeld::FileSizeSignalHeld()
{
    sigset_t xfsz;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &xfsz, &m_old);
}

FileSizeSignalHeld::~FileSizeSignalHeld()
{
    if (sigismember(&m_old, SIGXFSZ) == 0) {
        sigset_t xfsz;
        sigemptyset(&xfsz);
        sigaddset(&xfsz, SIGXFSZ);
        // Taken here, not delivered once the mask is back.
        const timespec now{0, 0};
        while (sigtimedwait(&xfsz, nullptr, &now) == SIGXFSZ) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

bool WriteWholeToDescriptor(int fd, const void* pv, size_t n, size_t* pcbDone)
{
    const auto* p = static_cast<const BYTE*>(pv);
    size_t done = 0;
    bool written = true;
    int err = 0;
    {
        FileSizeSignalHeld held;
        while (done < n) {
            const ssize_t w = write(fd, p + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                written = false;
                err = w == 0 ? EIO : errno;
                break;
            }
            done += static_cast<size_t>(w);
        }
    }
    if (pcbDone != nullptr) *pcbDone = done;
    errno = err;
    return written;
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
// Made on first use: modules register their hooks while the layer's statics are being made.
std::vector<FileCloseHook>& FileCloseHooks()
{
    static auto* hooks = new std::vector<FileCloseHook>;
    return *hooks;
}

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

void RegisterFileCloseHook(FileCloseHook pfnHook)
{
    std::lock_guard<std::mutex> guard(g_closersLock);
    FileCloseHooks().push_back(pfnHook);
}

BOOL CloseHandle(HANDLE hObject)
{
    FileObject* file = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_filesLock);
        if (!OpenFiles().Remove(hObject, &file))
            return CloseOtherHandle(hObject) ? TRUE : Fail(ERROR_INVALID_HANDLE);
    }
    // The handle names nothing any more; what was kept for it ends before its descriptor does.
    std::vector<FileCloseHook> hooks;
    {
        std::lock_guard<std::mutex> guard(g_closersLock);
        hooks = FileCloseHooks();
    }
    for (FileCloseHook hook : hooks)
        hook(hObject);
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

// Attributes, times and size, as the by-path and search calls report them.
template <typename Data>
void DescribeFile(Data& data, const std::string& path, const struct stat& st)
{
    data.dwFileAttributes = AttributesOf(path, st);
    data.ftCreationTime = TimespecToFileTime(st.st_ctim);
    data.ftLastAccessTime = TimespecToFileTime(st.st_atim);
    data.ftLastWriteTime = TimespecToFileTime(st.st_mtim);
    auto size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size);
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
    DescribeFile(data, path, st);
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

namespace {

// The next unique number to try: process-wide, so that one process's names follow each other;
// its start is random, so that processes seldom meet on the same names.
std::mutex g_uniqueLock;
UINT NextUniqueNumber()
{
    static UINT next = [] {
        UINT seed = 0;
        if (getentropy(&seed, sizeof seed) != 0) seed = static_cast<UINT>(getpid());
        return seed;
    }();
    std::lock_guard<std::mutex> guard(g_uniqueLock);
    next = (next & 0xFFFF) == 0 ? next + 1 : next; // 0 asks for a new file; it names none
    return (next++) & 0xFFFF;
}

bool IsFolder(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique,
                      LPWSTR lpTempFileName)
{
    std::string folder;
    if (lpTempFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (!PathToUtf8(lpPathName, folder)) return 0;
    if (!IsFolder(folder)) return Fail(ERROR_DIRECTORY);
    std::u16string base(lpPathName);
    if (base.back() != u'/') base += u'/';
    if (lpPrefixString != nullptr)
        base.append(lpPrefixString, std::char_traits<char16_t>::length(lpPrefixString) < 3
                                        ? std::char_traits<char16_t>::length(lpPrefixString)
                                        : 3);
    auto nameFor = [&base](UINT n) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%X", n & 0xFFFF);
        std::u16string name = base;
        for (const char* p = hex; *p != 0; ++p)
            name += static_cast<char16_t>(*p);
        return name + u".TMP";
    };
    auto store = [lpTempFileName](const std::u16string& name) {
        if (name.size() >= MAX_PATH) return false;
        std::char_traits<char16_t>::copy(lpTempFileName, name.c_str(), name.size() + 1);
        return true;
    };
    if (uUnique != 0) {
        if (!store(nameFor(uUnique))) return Fail(ERROR_BUFFER_OVERFLOW);
        SetLastError(ERROR_SUCCESS);
        return uUnique & 0xFFFF;
    }
    // Every number once at most: a name that exists in any form (a file, a folder, a symbolic
    // link, dangling or not) is passed over, never opened.
    for (UINT tries = 0; tries < 0xFFFF; ++tries) {
        const UINT n = NextUniqueNumber();
        std::u16string name = nameFor(n);
        if (name.size() >= MAX_PATH) return Fail(ERROR_BUFFER_OVERFLOW);
        std::string native;
        if (!PathToUtf8(name.c_str(), native)) return 0;
        int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return Fail(FileError(errno));
        close(fd);
        store(name);
        SetLastError(ERROR_SUCCESS);
        return n;
    }
    return Fail(ERROR_FILE_EXISTS);
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/)
{
    std::string path;
    if (!PathToUtf8(lpPathName, path)) return FALSE;
    if (mkdir(path.c_str(), 0700) == 0) return TRUE;
    switch (errno) {
    case EEXIST: return Fail(ERROR_ALREADY_EXISTS);
    case ENOENT:
    case ENOTDIR: return Fail(ERROR_PATH_NOT_FOUND);
    default: return Fail(Win32ErrorFromErrno(errno));
    }
}

namespace {

// A search: the matching entries, read when it began, handed out one by one.
struct FindObject {
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
};

std::mutex g_findsLock;
// Under g_findsLock.
HandleTable<std::unique_ptr<FindObject>>& OpenFinds()
{
    static auto* finds = new HandleTable<std::unique_ptr<FindObject>>(HandleKind::Search);
    return *finds;
}

char16_t FoldCase(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

// "*" any run, "?" one character, letters without regard to case; "*.*" also matches names
// without a dot, as the system's searches have always done.
bool MatchesPattern(std::u16string_view name, std::u16string_view pattern)
{
    if (pattern == u"*.*") return true;
    size_t n = 0;
    size_t p = 0;
    size_t starP = std::u16string_view::npos;
    size_t starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() &&
            (pattern[p] == u'?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (starP != std::u16string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

} // namespace

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData)
{
    std::string path;
    if (lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!PathToUtf8(lpFileName, path)) return INVALID_HANDLE_VALUE;
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::u16string pattern =
        Utf8ToUtf16String(path.substr(slash == std::string::npos ? 0 : slash + 1));
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                         : Win32ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_unique<FindObject>();
    while (const dirent* entry = readdir(dir)) {
        std::u16string name = Utf8ToUtf16String(entry->d_name);
        if (name.size() >= MAX_PATH || !MatchesPattern(name, pattern)) continue;
        struct stat st {};
        // A link is described by what it leads to; one that leads nowhere as a file.
        if (fstatat(dirfd(dir), entry->d_name, &st, 0) != 0 &&
            fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        WIN32_FIND_DATAW data{};
        DescribeFile(data, entry->d_name, st);
        std::char_traits<char16_t>::copy(data.cFileName, name.c_str(), name.size() + 1);
        find->entries.push_back(data);
    }
    closedir(dir);
    if (find->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *lpFindFileData = find->entries[0];
    find->next = 1;
    std::lock_guard<std::mutex> guard(g_findsLock);
    HANDLE h = OpenFinds().Add(std::move(find));
    if (h == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData)
{
    std::lock_guard<std::mutex> guard(g_findsLock);
    std::unique_ptr<FindObject>* found = OpenFinds().Find(hFindFile);
    if (found == nullptr) return Fail(ERROR_INVALID_HANDLE);
    FindObject* find = found->get();
    if (lpFindFileData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES);
    *lpFindFileData = find->entries[find->next++];
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile)
{
    std::lock_guard<std::mutex> guard(g_findsLock);
    return OpenFinds().Remove(hFindFile) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}
