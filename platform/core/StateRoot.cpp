/*
 * Finds the state folder, turns names into file names for it, and provides the file operations its
 * writers share. Results come back as Win32 codes, mostly translated from errno, and the thread's
 * last error is left alone. Neither WriteFileAtomically nor FileLock creates folders, so
 * CreateDirectoryTree has to come first. A writer then takes the lock, may clear stale
 * temporaries, and replaces the file.
 */
#include "platform/core/StateRoot.h"

#include "platform/core/Descriptor.h"
#include "platform/core/LastError.h"
#include "platform/core/WideString.h"
#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Call it straight after the failure, before another call can change errno.
DWORD LastErrno()
{
    return Win32ErrorFromErrno(errno);
}

// With its prefix a name has at most 201 bytes, which leaves room under the usual 255-byte limit
// for what WriteFileAtomically adds to it.
constexpr size_t kMaxEscaped = 200;

// Takes code points from 0x80 up; ASCII is dealt with before the call. U+00E9 becomes C3 A9: the
// lead byte holds the top bits and the shared last line adds the low six.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (cp & 0x3F));
}

} // namespace

std::string GetHomeFolder()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != 0) return home;
    struct passwd pw {};
    struct passwd* result = nullptr;
    // Holds the strings that pw points to, so pw_dir has to be copied into the result before this
    // goes.
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        pw.pw_dir != nullptr) {
        return pw.pw_dir;
    }
    return "/";
}

std::string EscapeStateName(char prefix, const std::u16string& name)
{
    static const char kHex[] = "0123456789abcdef";
    std::u16string folded(name);
    for (char16_t& c : folded)
        c = ToLowerW(c);
    std::string out(1, prefix);
    for (size_t i = 0; i < folded.size(); ++i) {
        char32_t c = folded[i];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' ||
            c == ' ') {
            out += static_cast<char>(c);
        } else if (c < 0x80) {
            // "%" is escaped too, as "%25", so an escape cannot be confused with the same
            // characters in a name.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < folded.size() && folded[i + 1] >= 0xDC00 &&
                   folded[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra step of i skips the low half.
            AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (folded[i + 1] - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A lone surrogate has no valid UTF-8 form. The "u", not being a hex digit, keeps this
            // apart from the two-digit escapes.
            out += "%u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += kHex[(c >> shift) & 0xF];
        } else {
            AppendUtf8(out, c);
        }
    }
    if (out.size() <= kMaxEscaped + 1) return out;
    // Hashing the folded name keeps spellings that differ only in case on one file. A "#" in a
    // short name is escaped as "%23", so the two forms cannot collide.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(folded.data()), folded.size() * sizeof(char16_t),
           digest);
    std::string hashed(1, prefix);
    hashed += '#';
    for (unsigned char b : digest) {
        hashed += kHex[b >> 4];
        hashed += kHex[b & 0xF];
    }
    return hashed;
}

std::string GetZelvaneHome()
{
    const char* home = std::getenv("ZELVANE_HOME");
    if (home != nullptr && *home != 0) return home;
    const char* data = std::getenv("XDG_DATA_HOME");
    // The base directory specification says to ignore a relative XDG_DATA_HOME.
    if (data != nullptr && data[0] == '/') return std::string(data) + "/zelvane";
    return GetHomeFolder() + "/.local/share/zelvane";
}

DWORD CreateDirectoryTree(const std::string& path, mode_t mode)
{
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    struct stat st {};
    // stat follows links, so a symbolic link to a folder counts as the folder.
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_DIRECTORY;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        DWORD dwError = CreateDirectoryTree(path.substr(0, slash), mode);
        if (dwError != ERROR_SUCCESS) return dwError;
    }
    // Another process may create the folder after the stat above, hence EEXIST is no failure.
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return LastErrno();
    return ERROR_SUCCESS;
}

DWORD WriteFileAtomically(const std::string& path, const void* pvData, size_t cbData, mode_t mode)
{
    static std::atomic<unsigned> s_counter{0};
    // A hidden name beside the target, so that folder listings never take it for an entry.
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = folder + "/." + base + ".tmp-" + std::to_string(getpid()) + "-" +
                       std::to_string(s_counter.fetch_add(1));
    // The pid and counter keep concurrent writers apart, and O_EXCL refuses a name that already
    // exists instead of writing into it.
    Descriptor fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.Get() < 0) return LastErrno();
    DWORD dwError = ERROR_SUCCESS;
    if (!WriteWholeToDescriptor(fd.Get(), pvData, cbData)) {
        dwError = errno == ENOSPC  ? ERROR_DISK_FULL
                  : errno == EFBIG ? ERROR_FILE_TOO_LARGE
                                   : ERROR_WRITE_FAULT;
    } else if (fsync(fd.Get()) != 0) {
        dwError = ERROR_WRITE_FAULT;
    }
    // close can be the first to report a failed write, so its result counts unless an earlier
    // error is kept.
    if (close(fd.Release()) != 0 && dwError == ERROR_SUCCESS) dwError = ERROR_WRITE_FAULT;
    if (dwError == ERROR_SUCCESS && rename(temp.c_str(), path.c_str()) != 0) dwError = LastErrno();
    if (dwError != ERROR_SUCCESS) unlink(temp.c_str());
    return dwError;
}

void RemoveStaleTemporaries(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    constexpr char kMark[] = ".tmp-";
    while (const dirent* entry = readdir(dir)) {
        // ".<target>.tmp-<pid>-<counter>", as WriteFileAtomically names them.
        const std::string name = entry->d_name;
        // Searches from the end because the target's own name may contain the mark.
        const size_t mark = name.rfind(kMark);
        if (name[0] != '.' || mark == std::string::npos) continue;
        const char* pidText = name.c_str() + mark + sizeof kMark - 1;
        char* end = nullptr;
        errno = 0;
        const long pid = std::strtol(pidText, &end, 10);
        // Zero and negative numbers are refused because kill would take them for process groups.
        if (errno != 0 || end == pidText || *end != '-' || pid <= 0) continue;
        const char* counter = end + 1;
        if (*counter == '\0' || std::strspn(counter, "0123456789") != std::strlen(counter))
            continue;
        // Signal 0 only tests for existence. EPERM means that the process lives under another
        // user, so only ESRCH counts as gone; a reused pid merely postpones the removal.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

DWORD ReadSmallFile(const std::string& path, std::vector<BYTE>& data, size_t cbMax)
{
    Descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // With O_NOFOLLOW, ELOOP is what a symbolic link as the last component gives; it is reported
    // like any other non-regular file.
    if (fd.Get() < 0) return errno == ELOOP ? ERROR_BADDB : LastErrno();
    struct stat st {};
    // Checks the open descriptor, not the path, so the file tested is the one read.
    if (fstat(fd.Get(), &st) != 0) return LastErrno();
    if (!S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) > cbMax) {
        return ERROR_BADDB;
    }
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
        ssize_t r = read(fd.Get(), data.data() + got, data.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return ERROR_READ_FAULT;
        if (r == 0) break; // the file shrank: it was replaced, never written in place
        got += static_cast<size_t>(r);
    }
    data.resize(got);
    return ERROR_SUCCESS;
}

FileLock::FileLock(const std::string& path) : m_dwError(ERROR_SUCCESS)
{
    // flock belongs to the open file, and each FileLock opens its own, so threads exclude each
    // other too. A thread that locks the same path twice waits for itself.
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        m_dwError = LastErrno();
        return;
    }
    while (flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            // Read before close, which may change errno.
            m_dwError = LastErrno();
            close(m_fd);
            m_fd = -1;
            return;
        }
    }
}

// The lock file stays: if it were deleted, a waiter on the old file and a newcomer on a new one
// could both hold the lock.
FileLock::~FileLock()
{
    if (m_fd >= 0) close(m_fd); // closing the descriptor drops the lock
}
