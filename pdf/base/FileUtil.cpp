/*
 * Takes wide-character paths apart and rebuilds them, reads and writes whole files, looks for
 * marks left by downloads, and splits command lines. The folder, extension and filter functions
 * all start from the same file-name split, and reading goes through a scoped handle that closes
 * itself on return. The trust check combines a URL's scheme with marks read from named streams of
 * the file. Strings handed out are released with free(), and failure shows as null, false, 0 or
 * -1, so callers must test results before use.
 */
#include "pdf/base/FileUtil.h"

#include "pdf/base/StrUtil.h"
#include "platform/core/LocalMemory.h"
#include "platform/core/Profile.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"
#include "platform/loader/LibLoader.h"
#include "platform/shell/Shell.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Lets unique_ptr own memory from malloc, calloc and the string functions, which must go back
// through free() and not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using HeapPtr = std::unique_ptr<T, FreeDeleter>;

// A file opened for reading with read sharing, closed with the scope.
class ReadHandle {
public:
    // A null path becomes an invalid handle without any open, so callers test Ok() once for both a
    // missing path and a failed open.
    explicit ReadHandle(const WCHAR* path, DWORD flags = FILE_ATTRIBUTE_NORMAL)
        : m_h(path != nullptr ? CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, flags, nullptr)
                              : INVALID_HANDLE_VALUE)
    {
    }
    ~ReadHandle() { CloseHandleAt(&m_h); }
    // A copy would close the same handle twice, so copying is ruled out.
    ReadHandle(const ReadHandle&) = delete;
    ReadHandle& operator=(const ReadHandle&) = delete;
    bool Ok() const { return m_h != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return m_h; }

private:
    HANDLE m_h;
};

// Reads exactly n bytes (in pieces a DWORD can count).
bool ReadExactly(HANDLE h, char* buf, size_t n)
{
    // A short read is no error: the loop carries on where it stopped. Zero bytes read means the
    // file ended before n bytes came, and that fails the call. With n = 0 nothing is read and the
    // result is true.
    while (n > 0) {
        // size_t can hold more than a DWORD, so a request is capped at 0x40000000 bytes;
        // 0x50000000 bytes take one full request and one of 0x10000000 when both are filled.
        DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        DWORD read = 0;
        if (!ReadFile(h, buf, chunk, &read, nullptr) || read == 0) return false;
        buf += read;
        n -= read;
    }
    return true;
}

// Splits the setting at its colons, falling back to the two default roots when it is unset or
// empty. Empty pieces are skipped, so "/a::/b" gives two roots.
std::vector<std::u16string> MediaRoots()
{
    const char* setting = std::getenv(kMediaRootsSetting);
    std::string roots = setting != nullptr && *setting != 0 ? setting : "/media:/run/media";
    std::vector<std::u16string> out;
    size_t start = 0;
    // The test is <= so that the piece after the last colon is handled too; its end is
    // roots.size(), which moves start one past the size and ends the loop.
    while (start <= roots.size()) {
        size_t end = roots.find(':', start);
        if (end == std::string::npos) end = roots.size();
        std::string root = roots.substr(start, end - start);
        // The caller expects a separator right after the root's text, so "/media/" must become
        // "/media". A lone "/" is kept.
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        if (!root.empty()) {
            WCHAR* wide = str::ToWide(root.c_str(), CP_UTF8);
            if (wide != nullptr) out.emplace_back(wide);
            std::free(wide);
        }
        start = end + 1;
    }
    return out;
}

// The volume names mounted in a folder, in name order.
std::vector<std::u16string> MountedVolumes(const std::u16string& folder)
{
    std::vector<std::u16string> names;
    HeapPtr<char> native(str::ToUtf8(folder.c_str()));
    if (native == nullptr) return names;
    DIR* dir = opendir(native.get());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        HeapPtr<WCHAR> name(str::ToWide(entry->d_name, CP_UTF8));
        if (name != nullptr) names.emplace_back(name.get());
    }
    closedir(dir);
    // readdir promises no order; sorting makes the volume chosen by the caller the same on each
    // run.
    std::sort(names.begin(), names.end());
    return names;
}

// Matches one pattern, which ends at the string's end or at ";", so a pointer into a list such as
// "*.pdf;*.xps" works without copying. Letters compare ignoring case. It recurses once per
// character matched, so depth grows with the name's length.
bool MatchWildcardAt(const WCHAR* name, const WCHAR* pattern)
{
    if (*pattern == 0 || *pattern == u';') return *name == 0;
    if (*pattern == u'*') {
        // The star tries each non-empty tail of the name. For "*.pdf" and "a.PDF", the tail
        // "a.PDF" fails and ".PDF" matches. When no tail fits, the star may still swallow the
        // whole rest, but only if it ends the pattern.
        for (const WCHAR* n = name; *n != 0; ++n)
            if (MatchWildcardAt(n, pattern + 1)) return true;
        return pattern[1] == 0 || pattern[1] == u';';
    }
    // Both "?" and a literal need a character, so a name that has run out fails here before
    // anything is compared.
    if (*name == 0) return false;
    if (*pattern != u'?' && str::ToLower(*pattern) != str::ToLower(*name)) return false;
    return MatchWildcardAt(name + 1, pattern + 1);
}

} // namespace

// Returns a pointer into the caller's string, not a copy. A path ending in a separator gives an
// empty name, and null gives null.
const WCHAR* PathFileNamePart(const WCHAR* path)
{
    if (path == nullptr) return nullptr;
    const WCHAR* name = path;
    for (const WCHAR* p = path; *p != 0; ++p)
        if (path::IsSep(*p)) name = p + 1;
    return name;
}

const WCHAR* PathExtensionPart(const WCHAR* path)
{
    const WCHAR* name = PathFileNamePart(path);
    if (name == nullptr) return nullptr;
    const WCHAR* dot = nullptr;
    const WCHAR* p = name;
    // A dot that opens the name does not count, so ".profile" has no extension and the result
    // points at its terminator. The last dot wins: "a.tar.gz" gives ".gz".
    for (; *p != 0; ++p)
        if (*p == u'.' && p > name) dot = p;
    return dot != nullptr ? dot : p;
}

namespace path {

bool IsSep(WCHAR c)
{
    return c == u'/' || c == u'\\';
}

// Cuts the file name and the separator before it: "/home/u/a.pdf" has its name at index 8 and
// yields the first 7 characters, "/home/u". A bare name yields ".".
WCHAR* GetDir(const WCHAR* path)
{
    if (path == nullptr) return nullptr;
    const WCHAR* name = PathFileNamePart(path);
    if (name == path) return str::Dup(u".");
    size_t rootLen = static_cast<size_t>(name - path);
    // Roots keep their separator, because without it "/" would be empty and "C:\" would mean the
    // drive's current folder. A path with nothing but two separators before its name, such as
    // "//server", comes back whole.
    if (rootLen == 1) return str::DupN(path, 1);
    if (rootLen == 2 && IsSep(path[0]) && IsSep(path[1])) return str::Dup(path);
    if (rootLen == 3 && path[1] == u':' && IsSep(path[2])) return str::DupN(path, 3);
    return str::DupN(path, rootLen - 1);
}

WCHAR* Join(const WCHAR* dir, const WCHAR* name)
{
    if (dir == nullptr || name == nullptr) return nullptr;
    size_t dirLen = str::Len(dir);
    // Drops one leading separator of the name, so joining "/docs/" and "/a.pdf" gives
    // "/docs/a.pdf" without a doubled slash.
    if (IsSep(*name)) ++name;
    bool needSep = dirLen == 0 || !IsSep(dir[dirLen - 1]);
    return str::Format(u"%s%s%s", dir, needSep ? u"/" : u"", name);
}

// Makes the path absolute, then expands short names. Each step asks for the needed size first and
// calls again with a buffer. When a step fails, the best form reached so far is returned: the
// input, or the full path without long names.
WCHAR* Normalize(const WCHAR* path)
{
    if (path == nullptr) return nullptr;
    DWORD cch = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (cch == 0) return str::Dup(path);
    HeapPtr<WCHAR> full(static_cast<WCHAR*>(std::calloc(cch + 1, sizeof(WCHAR))));
    if (full == nullptr) return nullptr;
    DWORD n = GetFullPathNameW(path, cch + 1, full.get(), nullptr);
    // On success the count leaves out the terminator and is below cch; a larger value means the
    // path outgrew the buffer between the two calls.
    if (n == 0 || n > cch) return str::Dup(path);
    DWORD cchLong = GetLongPathNameW(full.get(), nullptr, 0);
    if (cchLong == 0) return full.release();
    auto* longPath = static_cast<WCHAR*>(std::calloc(cchLong + 1, sizeof(WCHAR)));
    if (longPath == nullptr) return full.release();
    DWORD m = GetLongPathNameW(full.get(), longPath, cchLong + 1);
    if (m == 0 || m > cchLong) {
        std::free(longPath);
        return full.release();
    }
    return longPath;
}

bool IsSameFile(const WCHAR* a, const WCHAR* b)
{
    if (a == nullptr || b == nullptr) return false;
    // The file each name leads to, links followed: two names of one document (a link to it, a
    // way through "..") are the same file. Nothing is opened, so nothing is written through.
    auto identity = [](const WCHAR* p, struct stat& st) {
        std::string native;
        return PathToUtf8(p, native) && stat(native.c_str(), &st) == 0;
    };
    struct stat sa {
    }, sb{};
    // Device and inode together identify a file. Only when either path cannot be looked up, for
    // instance because it does not exist yet, are the normalised names compared, ignoring case.
    if (identity(a, sa) && identity(b, sb)) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    HeapPtr<WCHAR> na(Normalize(a));
    HeapPtr<WCHAR> nb(Normalize(b));
    return na != nullptr && nb != nullptr && str::EqI(na.get(), nb.get());
}

bool MatchWildcard(const WCHAR* name, const WCHAR* pattern)
{
    if (name == nullptr || pattern == nullptr) return false;
    return MatchWildcardAt(name, pattern);
}

// Tests only the file-name part against each pattern of a ";" list, and one match is enough.
bool MatchFilter(const WCHAR* path, const WCHAR* patterns)
{
    const WCHAR* name = PathFileNamePart(path);
    if (name == nullptr || patterns == nullptr) return false;
    for (const WCHAR* p = patterns;;) {
        if (MatchWildcard(name, p)) return true;
        // Moves to the ";" that ends the failed pattern; the end of the string means there are no
        // patterns left.
        while (*p != 0 && *p != u';')
            ++p;
        if (*p == 0) return false;
        ++p;
    }
}

WCHAR* GetTempFilePath(const WCHAR* prefix)
{
    constexpr DWORD kTempPathBuf = 246;
    WCHAR dir[kTempPathBuf] = {0};
    DWORD n = GetTempPathW(kTempPathBuf, dir);
    // When the buffer is too small, GetTempPathW returns the size it needs, so a count at or above
    // the buffer size means dir holds no usable path.
    if (n == 0 || n >= kTempPathBuf) return nullptr;
    if (prefix == nullptr) return Normalize(dir);
    WCHAR file[MAX_PATH] = {0};
    // With 0 as the unique number, the call picks a free name and creates the file, so the caller
    // has a file to delete when done.
    if (GetTempFileNameW(dir, prefix, 0, file) == 0) return nullptr;
    return Normalize(file);
}

// Keeps the part of the path below the volume and tries it on the other volumes of the same user
// folder. "/media/u/S1/docs/a.pdf" splits into mounts "/media/u", volume "S1" and rest
// "/docs/a.pdf", so a volume S2 is tried as "/media/u/S2/docs/a.pdf". *path must come from malloc,
// since it is freed on success.
bool FindOnOtherRemovableDrive(WCHAR** path)
{
    if (path == nullptr || *path == nullptr || file::Exists(*path)) return false;
    std::u16string text(*path);
    // The separator check after the root stops "/media" from matching "/mediafiles/...".
    for (const std::u16string& root : MediaRoots()) {
        // <root>/<user>/<volume>/<rest>
        if (text.size() <= root.size() || text.compare(0, root.size(), root) != 0 ||
            !IsSep(text[root.size()]))
            continue;
        size_t userEnd = text.find_first_of(u"/\\", root.size() + 1);
        // An empty user or volume element, as in "/media//x", rules this root out.
        if (userEnd == std::u16string::npos || userEnd == root.size() + 1) continue;
        size_t volumeEnd = text.find_first_of(u"/\\", userEnd + 1);
        if (volumeEnd == std::u16string::npos || volumeEnd == userEnd + 1) continue;
        std::u16string mounts = text.substr(0, userEnd);
        std::u16string volume = text.substr(userEnd + 1, volumeEnd - userEnd - 1);
        std::u16string rest = text.substr(volumeEnd);
        for (const std::u16string& other : MountedVolumes(mounts)) {
            if (other == volume) continue;
            std::u16string candidate = mounts + u"/" + other + rest;
            if (!file::Exists(candidate.c_str())) continue;
            // The copy is made before the old string is freed, so running out of memory leaves
            // *path as it was.
            WCHAR* found = str::Dup(candidate.c_str());
            if (found == nullptr) return false;
            std::free(*path);
            *path = found;
            return true;
        }
    }
    return false;
}

} // namespace path

WCHAR* GetExePath()
{
    WCHAR buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    // A count of MAX_PATH means the name was cut off, and a cut path would name some other file,
    // so it is refused.
    if (n == 0 || n >= MAX_PATH) return nullptr;
    return path::Normalize(buf);
}

WCHAR* GetLocalAppDataLowPath()
{
    using GetKnownFolderPathFn = HRESULT (*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
    using GetSpecialFolderPathFn = BOOL (*)(HWND, LPWSTR, int, BOOL);
    // The shell library by name: it is not one of those that could be planted beside a host.
    HMODULE shell = LoadLibraryW(u"shell32.dll");
    if (shell == nullptr) return nullptr;
    auto getKnown =
        reinterpret_cast<GetKnownFolderPathFn>(GetProcAddress(shell, "SHGetKnownFolderPath"));
    // Looked up at run time; the older function is used only when this one is not exported. A
    // failure of the newer call gives null and does not fall through to the older one.
    if (getKnown != nullptr) {
        TraceLogF(u"GetKnownFolderPath(FOLDERID_LocalAppDataLow)");
        PWSTR found = nullptr;
        if (getKnown(FOLDERID_LocalAppDataLow, KF_FLAG_CREATE, nullptr, &found) != S_OK)
            return nullptr;
        TraceLogF(u"FOLDERID_LocalAppDataLow:[%ws]", found);
        // The shell's string belongs to the COM allocator, while callers use free(), so it is
        // copied and the original released here.
        WCHAR* copy = str::Dup(found);
        CoTaskMemFree(found);
        return copy;
    }
    auto getSpecial =
        reinterpret_cast<GetSpecialFolderPathFn>(GetProcAddress(shell, "SHGetSpecialFolderPathW"));
    if (getSpecial == nullptr) return nullptr;
    constexpr int kCsidlAppData = 0x001A;
    TraceLogF(u"SHGetSpecialFolderPathW(CSIDL_APPDATA)");
    WCHAR buf[MAX_PATH] = {0};
    if (!getSpecial(nullptr, buf, kCsidlAppData, TRUE)) return nullptr;
    TraceLogF(u"CSIDL_LOCAL_APPDATA:[%ws]", buf);
    return str::Dup(buf);
}

bool IsEpubFileName(const WCHAR* path)
{
    return str::EndsWithI(path, u".epub");
}

bool IsFb2FileName(const WCHAR* path)
{
    // Compares the end of the whole path, not PathExtensionPart, which would see only ".zip" in
    // "book.fb2.zip".
    return str::EndsWithI(path, u".fb2") || str::EndsWithI(path, u".fb2z") ||
           str::EndsWithI(path, u".zfb2") || str::EndsWithI(path, u".fb2.zip");
}

bool IsMobiFileName(const WCHAR* path)
{
    return str::EndsWithI(path, u".mobi") || str::EndsWithI(path, u".prc");
}

bool IsKf8FileName(const WCHAR* path)
{
    return str::EndsWithI(path, u".azw3");
}

namespace file {

// A folder counts as not existing, so callers can take true to mean that a file is there.
bool Exists(const WCHAR* path)
{
    if (path == nullptr) return false;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return false;
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

LONGLONG GetSize(const WCHAR* path)
{
    ReadHandle h(path);
    LARGE_INTEGER size{};
    if (!h.Ok() || !GetFileSizeEx(h.Get(), &size)) return -1;
    return size.QuadPart;
}

// Reads the first n bytes and fails when the file is shorter, in which case buf may already be
// partly filled.
bool ReadN(const WCHAR* path, char* buf, size_t n)
{
    ReadHandle h(path);
    if (!h.Ok() || (buf == nullptr && n > 0)) return false;
    return ReadExactly(h.Get(), buf, n);
}

char* ReadAll(const WCHAR* path, size_t* sizeOut)
{
    ReadHandle h(path);
    LARGE_INTEGER size{};
    if (!h.Ok() || !GetFileSizeEx(h.Get(), &size) || size.QuadPart < 0) return nullptr;
    auto n = static_cast<ULONGLONG>(size.QuadPart);
    // Keeps n + 2 from wrapping round, and rejects files larger than the address space where
    // size_t is 32 bits.
    if (n > std::numeric_limits<size_t>::max() - 2) return nullptr;
    HeapPtr<char> buf(static_cast<char*>(std::malloc(static_cast<size_t>(n) + 2)));
    if (buf == nullptr || !ReadExactly(h.Get(), buf.get(), static_cast<size_t>(n))) return nullptr;
    // Two zero bytes end the data both as a char string and as 16-bit text. They are not counted
    // in *sizeOut, which is set only on success; an empty file gives a non-null buffer.
    buf.get()[n] = 0;
    buf.get()[n + 1] = 0;
    if (sizeOut != nullptr) *sizeOut = static_cast<size_t>(n);
    return buf.release();
}

bool WriteAll(const WCHAR* path, const void* data, size_t n)
{
    // WriteFile takes its count as a DWORD and is called once, hence the upper limit on n. Null
    // data is accepted only for an empty file.
    if (path == nullptr || (data == nullptr && n > 0) || n > 0xFFFFFFFF) return false;
    // CREATE_ALWAYS empties an existing file on opening, so when the write fails the previous
    // content is already gone.
    HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(h, data, static_cast<DWORD>(n), &written, nullptr);
    CloseHandleAt(&h);
    return ok && written == n;
}

ULONGLONG GetModificationTime(const WCHAR* path)
{
    ReadHandle h(path);
    FILETIME ft{};
    if (!h.Ok() || !GetFileTime(h.Get(), nullptr, nullptr, &ft)) return 0;
    return FileTimeToTicks(ft);
}

int GetZoneId(const WCHAR* path)
{
    if (path == nullptr) return -1;
    HeapPtr<WCHAR> stream(str::Format(u"%s:Zone.Identifier", path));
    // The default -1 comes back as an unsigned value, and the cast turns it into -1 again; being
    // below every real zone, it reads as unmarked.
    return static_cast<int>(GetPrivateProfileIntW(u"ZoneTransfer", u"ZoneId", -1, stream.get()));
}

bool MarkAsFromInternet(const WCHAR* path)
{
    if (path == nullptr) return false;
    HeapPtr<WCHAR> stream(str::Format(u"%s:Zone.Identifier", path));
    return WritePrivateProfileStringW(u"ZoneTransfer", u"ZoneId", u"3", stream.get()) != FALSE;
}

} // namespace file

namespace {

constexpr int kUrlZoneInternet = 3;

// A URL whose scheme (more than one character, so no drive letter) is not "file".
bool IsRemoteUrl(const WCHAR* url)
{
    if (url == nullptr) return false;
    WCHAR* scheme = nullptr;
    bool remote = str::Parse(url, u"%S:", &scheme) != nullptr && str::Len(scheme) > 1 &&
                  !str::EqI(scheme, u"file");
    std::free(scheme);
    return remote;
}

// The file carries a zone of the Internet or worse, or the address it was downloaded from,
// which browsers here record in place of a zone.
bool IsMarkedUntrusted(const WCHAR* path)
{
    // The zone decides first; the origin stream is read only when the zone is absent or below 3.
    if (file::GetZoneId(path) >= kUrlZoneInternet) return true;
    HeapPtr<WCHAR> stream(str::Format(u"%s:xdg.origin.url", path));
    size_t n = 0;
    HeapPtr<char> origin(file::ReadAll(stream.get(), &n));
    if (origin == nullptr) return false;
    // ReadAll's closing zeros let the stream's bytes be used as a string directly.
    HeapPtr<WCHAR> url(str::ToWide(origin.get(), CP_UTF8));
    return IsRemoteUrl(url.get());
}

} // namespace

namespace file {

bool IsFromUntrustedZone(const WCHAR* path, const WCHAR* url)
{
    if (IsRemoteUrl(url)) return true;
    if (path == nullptr) return false;
    if (IsMarkedUntrusted(path)) return true;
    // A stream's own path: the marks of the file it belongs to count.
    HeapPtr<WCHAR> rest(str::Dup(path));
    // Cuts the path at its last colon and tests what is left, until no colon remains.
    // "/d/a.pdf:x:y" is tested whole, then as "/d/a.pdf:x", then as "/d/a.pdf". Every round
    // shortens the string, so the loop ends.
    for (;;) {
        size_t len = str::Len(rest.get());
        if (len < 3) return false;
        WCHAR* colon = nullptr;
        // Starts at index 2 to pass over a drive letter's colon; the length check above keeps that
        // index inside the string.
        for (WCHAR* p = rest.get() + 2; *p != 0; ++p)
            if (*p == u':') colon = p;
        if (colon == nullptr) return false;
        *colon = 0;
        if (IsMarkedUntrusted(rest.get())) return true;
    }
}

} // namespace file

bool CollectPathsFromDirectory(const WCHAR* pattern, WStrList& paths, bool dirsWanted)
{
    if (pattern == nullptr) return false;
    // The last element of the pattern holds the wildcards, so the folder before it is the prefix
    // for every name found.
    HeapPtr<WCHAR> dir(path::GetDir(pattern));
    WIN32_FIND_DATAW fd{};
    HANDLE find = FindFirstFileW(pattern, &fd);
    if (find == INVALID_HANDLE_VALUE) return false;
    size_t dirLen = str::Len(dir.get());
    bool needSep = dirLen == 0 || !path::IsSep(dir.get()[dirLen - 1]);
    do {
        bool isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // In a do-while loop, continue goes to the condition, so skipped entries still advance the
        // search.
        if (dirsWanted != isDir) continue;
        if (isDir && (str::Eq(fd.cFileName, u".") || str::Eq(fd.cFileName, u".."))) continue;
        const WCHAR* name = path::IsSep(fd.cFileName[0]) ? fd.cFileName + 1 : fd.cFileName;
        paths.Append(str::Format(u"%s%s%s", dir.get(), needSep ? u"/" : u"", name));
    } while (FindNextFileW(find, &fd));
    FindClose(find);
    return !paths.IsEmpty();
}

// Storing INVALID_HANDLE_VALUE after closing makes a second call on the same variable do nothing.
void CloseHandleAt(HANDLE* h)
{
    if (h == nullptr || *h == nullptr || *h == INVALID_HANDLE_VALUE) return;
    CloseHandle(*h);
    *h = INVALID_HANDLE_VALUE;
}

void SplitCommandLine(const WCHAR* text, WStrList& list, int maxCount)
{
    if (text == nullptr) return;
    constexpr size_t kArgHint = 130;
    const WCHAR* p = text;
    bool limited = maxCount > 0;
    // Stops one argument short of the limit so the rest can go in as the last one. With maxCount
    // 2, the text a "b c" d gives a and then "b c" d, quotes included; with 1 the loop does not
    // run at all.
    for (int read = 0; !limited || read < maxCount - 1; ++read) {
        while (str::IsWs(*p))
            ++p;
        if (*p == 0) return;
        Vec<WCHAR> arg(kArgHint);
        bool quoted = false;
        // Blanks end an argument only outside quotes. An unclosed quote runs to the end of the
        // text, and a pair of quotes with nothing between them gives an empty argument.
        while (*p != 0 && (quoted || !str::IsWs(*p))) {
            if (*p == u'"') {
                quoted = !quoted;
                ++p;
                continue;
            }
            if (*p == u'\\') {
                const WCHAR* end = p;
                while (*end == u'\\')
                    ++end;
                size_t run = static_cast<size_t>(end - p);
                // Backslashes not followed by a quote are ordinary characters, so C:\docs\a.pdf
                // passes unchanged.
                if (*end != u'"') {
                    arg.Append(p, run);
                    p = end;
                    continue;
                }
                // 2n backslashes: n of them, and the quote toggles; 2n + 1: n and a literal quote.
                for (size_t i = 0; i < run / 2; ++i)
                    arg.Append(u'\\');
                // Leaves p on the quote. After an even run the next turn of the loop toggles
                // quoting there; after an odd run the quote is added as text and stepped over.
                // Three backslashes and a quote give one backslash and a literal quote.
                p = end;
                if (run % 2 == 1) {
                    arg.Append(u'"');
                    ++p;
                }
                continue;
            }
            arg.Append(*p++);
        }
        list.Append(arg.TakeData());
    }
    while (str::IsWs(*p))
        ++p;
    if (*p != 0) list.Append(str::Dup(p));
}
