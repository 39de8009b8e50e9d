#include "pdf/base/FileBeside.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr mode_t kModeBits = 07777;

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string FolderOf(const std::string& file)
{
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

// The writer's process id in a name "<prefix><pid>-<attempt>", or 0 for any other name.
long WriterOf(const char* name, const std::string& prefix)
{
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return 0;
    const char* digits = name + prefix.size();
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '-' || pid <= 0) return 0;
    const char* attempt = end + 1;
    std::strtol(attempt, &end, 10);
    return end != attempt && *end == 0 ? pid : 0;
}

// When the process with that number started, in seconds since the epoch (rounded down, so never
// later than it was); 0 when that cannot be read.
double ProcessStart(long pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return 0;
    char line[1024];
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // The command's name may hold blanks and parentheses: the fields start after the last ')'.
    const char* p = read ? std::strrchr(line, ')') : nullptr;
    if (p == nullptr) return 0;
    unsigned long long ticks = 0;
    // The start time is the 20th field after the name.
    for (int field = 0; field < 20 && p != nullptr; field++)
        p = std::strchr(p + 1, ' ');
    if (p == nullptr || std::sscanf(p + 1, "%llu", &ticks) != 1) return 0;
    FILE* stat = std::fopen("/proc/stat", "re");
    if (stat == nullptr) return 0;
    unsigned long long boot = 0;
    while (std::fgets(line, sizeof line, stat) != nullptr)
        if (std::sscanf(line, "btime %llu", &boot) == 1) break;
    std::fclose(stat);
    const long hz = sysconf(_SC_CLK_TCK);
    return boot != 0 && hz > 0 ? static_cast<double>(boot) + static_cast<double>(ticks) / hz : 0;
}

// Whether the writer a file is named for is gone: no process has the number, or the process that
// has it started after the file last changed, so it was given the number again.
bool WriterIsGone(long pid, const struct stat& file)
{
    if (kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
    const double start = ProcessStart(pid);
    const double changed =
        static_cast<double>(file.st_mtim.tv_sec) + static_cast<double>(file.st_mtim.tv_nsec) / 1e9;
    return start > 0 && start > changed + 1;
}

// New files that a writer killed before it could rename or remove them left beside the target.
void RemoveAbandonedCopies(const std::string& target)
{
    const size_t slash = target.rfind('/');
    const std::string prefix =
        (slash == std::string::npos ? target : target.substr(slash + 1)) + ".part";
    RemoveAbandonedFiles(FolderOf(target),
                         [&prefix](const char* name) { return WriterOf(name, prefix); });
}

} // namespace

void RemoveAbandonedFiles(const std::string& folder,
                          const std::function<long(const char* name)>& writerOf)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    const int fd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const long pid = writerOf(entry->d_name);
        if (pid == 0 || pid == getpid()) continue;
        const int file = openat(fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file < 0) continue;
        struct stat st {};
        // A writer at work holds its file locked, so one of another process namespace under
        // the same number is left alone.
        if (fstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            WriterIsGone(pid, st) && flock(file, LOCK_EX | LOCK_NB) == 0)
            unlinkat(fd, entry->d_name, 0);
        close(file);
    }
    closedir(dir);
}

FileBeside::FileBeside(std::string target, mode_t newFileMode) : m_target(std::move(target))
{
    struct stat old {};
    if (stat(m_target.c_str(), &old) == 0)
        Create(old.st_mode & kModeBits, true, nullptr);
    else
        Create(newFileMode & kModeBits, false, nullptr);
}

FileBeside::FileBeside(std::string target, const struct stat& like) : m_target(std::move(target))
{
    Create(like.st_mode & kModeBits, true, &like);
}

void FileBeside::Create(mode_t mode, bool exact, const struct stat* owner)
{
    RemoveAbandonedCopies(m_target);
    // A name nobody holds: one left by a killed writer, or another process's, is never reused.
    for (int i = 0; i < 100 && m_fd < 0; i++) {
        m_path = NameFor(m_target, i);
        m_fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (m_fd < 0 && errno != EEXIST) break;
    }
    if (m_fd < 0) {
        m_error = errno != 0 ? errno : EEXIST;
        m_path.clear();
        return;
    }
    // Held until the file is renamed or removed: the mark of a writer at work.
    (void)flock(m_fd, LOCK_EX | LOCK_NB);
    // The owner first: a change of owner may clear the set-id bits the mode then restores. Only
    // root may give a file away; anyone else makes files of their own already.
    if (owner != nullptr && (owner->st_uid != geteuid() || owner->st_gid != getegid()))
        (void)!fchown(m_fd, owner->st_uid, owner->st_gid);
    // The process's mask narrowed the mode given to open.
    if (exact && fchmod(m_fd, mode) != 0) m_error = errno;
}

std::string FileBeside::NameFor(const std::string& target, int attempt)
{
    return target + ".part" + std::to_string(getpid()) + "-" + std::to_string(attempt);
}

FileBeside::~FileBeside()
{
    if (m_fd >= 0) close(m_fd);
    if (!m_path.empty()) unlink(m_path.c_str());
}

bool FileBeside::Write(const void* data, size_t len)
{
    const auto* p = static_cast<const unsigned char*>(data);
    while (m_error == 0 && len > 0) {
        ssize_t n = write(m_fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_error = n < 0 ? errno : ENOSPC;
            break;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return m_error == 0;
}

bool FileBeside::CopyFrom(int fd)
{
    if (m_error != 0) return false;
    if (!Copy(fd)) return false;
    // The copy has to reach the disk before it may take the target's place.
    StartWriteback();
    return true;
}

void FileBeside::StartWriteback(int64_t offset, int64_t length)
{
    if (m_fd >= 0) (void)sync_file_range(m_fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

void FileBeside::Reserve(int64_t bytes)
{
    if (m_fd >= 0 && bytes > 0) (void)fallocate(m_fd, FALLOC_FL_KEEP_SIZE, 0, bytes);
}

bool FileBeside::Copy(int fd)
{
    m_error = CopyFileContent(fd, m_fd);
    return m_error == 0;
}

int CopyFileContent(int from, int to)
{
    loff_t in = 0;
    for (;;) {
        ssize_t n = copy_file_range(from, &in, to, nullptr, 1 << 30, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return 0;
        if (n > 0) continue;
        // Across file systems or where the kernel cannot: the rest through our own buffer.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return errno;
        break;
    }
    char block[64 * 1024];
    // A pipe or a terminal is read as it comes.
    bool sequential = false;
    for (;;) {
        ssize_t n =
            sequential ? read(from, block, sizeof block) : pread(from, block, sizeof block, in);
        if (n < 0 && errno == ESPIPE && !sequential && in == 0) {
            sequential = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        in += n;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, block + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return w < 0 ? errno : ENOSPC;
            done += w;
        }
    }
}

int FileBeside::Commit(const struct stat* expected)
{
    if (m_error == 0 && m_fd < 0) m_error = EBADF;
    if (m_error == 0 && fsync(m_fd) != 0) m_error = errno;
    if (m_fd >= 0 && close(m_fd) != 0 && m_error == 0) m_error = errno;
    m_fd = -1;
    if (m_error == 0 && expected != nullptr) {
        struct stat now {};
        if (lstat(m_target.c_str(), &now) != 0 || !SameFile(now, *expected)) m_error = ESTALE;
    }
    if (m_error == 0 && rename(m_path.c_str(), m_target.c_str()) != 0) m_error = errno;
    if (m_error != 0) return m_error;
    m_path.clear();
    SyncFolderOf(m_target.c_str());
    return 0;
}

int MoveFileWhole(const std::string& from, const std::string& to)
{
    if (rename(from.c_str(), to.c_str()) == 0) return 0;
    if (errno != EXDEV) return errno;
    const int fd = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    int error = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EXDEV;
    // The source must be removable once copied: asked before anything is written.
    if (error == 0 && access(FolderOf(from).c_str(), W_OK | X_OK) != 0) error = errno;
    struct stat existing {};
    const bool replaces = lstat(to.c_str(), &existing) == 0;
    if (error == 0) {
        FileBeside copy(to, st);
        copy.CopyFrom(fd);
        error = copy.Commit();
    }
    close(fd);
    if (error != 0) return error;
    if (unlink(from.c_str()) != 0) {
        error = errno;
        if (!replaces) unlink(to.c_str());
        return error;
    }
    SyncFolderOf(from.c_str());
    return 0;
}

void SyncFolderOf(const char* file)
{
    int dir = open(FolderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    fsync(dir);
    close(dir);
}
