#include "pdf/engine/CheckedFile.h"

#include "pdf/base/FileBeside.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kReadBlock = 64 * 1024;
const char kChangedOnDisk[] = "The file changed on disk since the document was opened.";

} // namespace

CheckedFile::~CheckedFile()
{
    if (m_fd >= 0 && m_copy == nullptr) close(m_fd);
}

int CheckedFile::OpenPath(const char* path)
{
    if (m_fd >= 0 && m_copy == nullptr) close(m_fd);
    m_copy.reset();
    m_fd = -1;
    m_onStamp = false;
    m_error.clear();
    m_path = path != nullptr ? path : "";
    if (path == nullptr || *path == 0) {
        m_error = "cannot open output file ''";
        return -1;
    }
    // Replaced elsewhere, the file is only read, and may be reached through a link.
    int fd = open(path, (m_target.empty() ? O_RDWR | O_NOFOLLOW : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        m_error = errno == EACCES ? std::string("fopen() failed with EACCES")
                                  : "cannot open output file '" + std::string(path) + "'";
    return fd;
}

bool CheckedFile::Take(int fd, bool same)
{
    if (!same) {
        close(fd);
        m_error = kChangedOnDisk;
        return false;
    }
    fstat(fd, &m_opened);
    m_replaced = m_opened;
    if (!m_target.empty() && lstat(m_target.c_str(), &m_replaced) != 0) {
        m_error = "cannot open output file '" + m_target + "'";
        close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

std::unique_ptr<FileBeside> CheckedFile::NewCopy() const
{
    return std::make_unique<FileBeside>(m_target.empty() ? m_path : m_target, m_replaced);
}

bool CheckedFile::Replace()
{
    if (m_fd < 0 || m_copy != nullptr) return m_copy != nullptr;
    auto copy = NewCopy();
    copy->CopyFrom(m_fd);
    return Replaced(std::move(copy));
}

bool CheckedFile::Replace(fz_context* ctx, fz_stream* bytes, int64_t size,
                          const BlockWatcher* watcher)
{
    if (m_fd < 0 || m_copy != nullptr) return m_copy != nullptr;
    auto copy = NewCopy();
    int64_t offset = 0;
    int64_t unsent = 0; // where the bytes not yet sent to the disk start
    // A block the digest leaves in the cache for the write that follows it.
    constexpr size_t kBlock = 256 * 1024;
    // The disk writes the copy while the rest of it is digested.
    constexpr int64_t kSendEvery = 4 * 1024 * 1024;
    const bool read =
        copy->Error() == 0 && FzGuard(ctx, [&] {
            fz_seek(ctx, bytes, 0, SEEK_SET);
            for (size_t n; copy->Error() == 0 && (n = fz_available(ctx, bytes, kBlock)) > 0;) {
                n = std::min(n, kBlock);
                if (watcher != nullptr) watcher->seen(watcher->opaque, offset, bytes->rp, n);
                copy->Write(bytes->rp, n);
                bytes->rp += n;
                offset += static_cast<int64_t>(n);
                if (offset - unsent >= kSendEvery) {
                    copy->StartWriteback(unsent, offset - unsent);
                    unsent = offset;
                }
            }
        });
    if (copy->Error() == 0 && (!read || offset != size)) {
        m_error = kChangedOnDisk;
        return false;
    }
    copy->StartWriteback(unsent);
    return Replaced(std::move(copy));
}

bool CheckedFile::Replaced(std::unique_ptr<FileBeside> copy)
{
    if (copy->Error() != 0) {
        m_error = "cannot copy the file beside it: " + std::string(std::strerror(copy->Error()));
        return false;
    }
    close(m_fd);
    m_fd = copy->Fd();
    m_copy = std::move(copy);
    return true;
}

bool CheckedFile::Commit()
{
    if (m_fd < 0) return false;
    if (m_copy == nullptr && !m_target.empty()) {
        m_error = "nothing to put in place of '" + m_target + "'";
        return false;
    }
    if (m_copy == nullptr) return fsync(m_fd) == 0;
    const int error = m_copy->Commit(&m_replaced);
    m_copy.reset();
    m_fd = -1;
    if (error == 0) return true;
    m_error = error == ESTALE ? std::string(kChangedOnDisk)
                              : "cannot replace the file: " + std::string(std::strerror(error));
    return false;
}

bool CheckedFile::Open(const char* path, int64_t expectedSize,
                       const unsigned char expectedMd5[kMd5Size])
{
    int fd = OpenPath(path);
    if (fd < 0) return false;
    struct stat st {};
    unsigned char md5[kMd5Size];
    return Take(fd, fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                        static_cast<int64_t>(st.st_size) == expectedSize &&
                        DescriptorFingerprint(fd, md5) &&
                        std::memcmp(md5, expectedMd5, kMd5Size) == 0);
}

struct timespec FileClockNow()
{
    struct timespec now {};
    // Files are stamped with the coarse clock (or finer): its reading is never later than theirs.
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

namespace {

bool Before(const int64_t t[2], const struct timespec& moment)
{
    return t[0] < moment.tv_sec || (t[0] == moment.tv_sec && t[1] < moment.tv_nsec);
}

FileStamp StampOf(const struct stat& st)
{
    FileStamp stamp;
    stamp.valid = S_ISREG(st.st_mode);
    stamp.device = static_cast<uint64_t>(st.st_dev);
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<int64_t>(st.st_size);
    stamp.modified[0] = st.st_mtim.tv_sec;
    stamp.modified[1] = st.st_mtim.tv_nsec;
    stamp.changed[0] = st.st_ctim.tv_sec;
    stamp.changed[1] = st.st_ctim.tv_nsec;
    return stamp;
}

bool SameStamp(const FileStamp& a, const FileStamp& b)
{
    return a.valid && b.valid && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           std::memcmp(a.modified, b.modified, sizeof a.modified) == 0 &&
           std::memcmp(a.changed, b.changed, sizeof a.changed) == 0;
}

} // namespace

FileStamp StampFile(int fd, const struct timespec& readStart)
{
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return {};
    FileStamp stamp = StampOf(st);
    stamp.settled = Before(stamp.changed, readStart) && Before(stamp.modified, readStart);
    return stamp;
}

bool CheckedFile::Open(const char* path, fz_context* ctx, fz_stream* expected,
                       const BlockWatcher* watcher, const FileStamp* stamp)
{
    int fd = OpenPath(path);
    if (fd < 0) return false;
    struct stat st {};
    if (expected == nullptr || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Take(fd, false);
    // The very file, untouched since a read that began after its last change: its bytes are
    // those read. Only the digests need them, and they are in memory for the caller to show.
    if (stamp != nullptr && stamp->settled && SameStamp(*stamp, StampOf(st))) {
        m_onStamp = true;
        return Take(fd, true);
    }
    // Signing reads the whole file once more after this: tell the kernel to read ahead.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // A document read where it lies, from this very file, holds the file's bytes by definition.
    if (ReadsSameFile(expected, fd)) return Take(fd, true);
    auto* ours = static_cast<unsigned char*>(std::malloc(kSequentialBlock));
    bool same = ours != nullptr && FzGuard(ctx, [&] { fz_seek(ctx, expected, 0, SEEK_SET); });
    // The document's bytes are compared where its stream holds them, without a copy.
    auto compare = [&](const unsigned char* data, size_t size) {
        for (size_t done = 0; done < size;) {
            size_t n = 0;
            if (!FzGuard(ctx, [&] { n = fz_available(ctx, expected, size - done); }) || n == 0)
                return false;
            n = std::min(n, size - done);
            if (std::memcmp(expected->rp, data + done, n) != 0) return false;
            expected->rp += n;
            done += n;
        }
        return true;
    };
    for (off_t offset = 0; same;) {
        ssize_t got = 0;
        do {
            got = pread(fd, ours, kSequentialBlock, offset);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            // Both at their end together.
            size_t left = 1;
            same = got == 0 && FzGuard(ctx, [&] { left = fz_available(ctx, expected, 1); }) &&
                   left == 0;
            break;
        }
        same = compare(ours, static_cast<size_t>(got));
        if (same && watcher != nullptr)
            watcher->seen(watcher->opaque, offset, ours, static_cast<size_t>(got));
        offset += got;
    }
    std::free(ours);
    return Take(fd, same);
}

int64_t CheckedFile::Size() const
{
    struct stat st {};
    if (m_fd < 0 || fstat(m_fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool CheckedFile::ReadAt(int64_t offset, void* data, size_t len, size_t* got) const
{
    *got = 0;
    if (m_fd < 0 || offset < 0) return false;
    auto* p = static_cast<unsigned char*>(data);
    while (*got < len) {
        ssize_t n = pread(m_fd, p + *got, len - *got, static_cast<off_t>(offset) + *got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        *got += static_cast<size_t>(n);
    }
    return true;
}

bool CheckedFile::WriteAt(int64_t offset, const void* data, size_t len)
{
    if (m_fd < 0 || offset < 0) return false;
    const auto* p = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(m_fd, p + done, len - done, static_cast<off_t>(offset) + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CheckedFile::Truncate(int64_t length)
{
    return m_fd >= 0 && length >= 0 && ftruncate(m_fd, static_cast<off_t>(length)) == 0;
}

bool DescriptorFingerprint(int fd, unsigned char md5[kMd5Size])
{
    fz_md5 state;
    fz_md5_init(&state);
    unsigned char block[kReadBlock];
    for (off_t offset = 0;;) {
        ssize_t n = pread(fd, block, sizeof block, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        fz_md5_update(&state, block, static_cast<size_t>(n));
        offset += n;
    }
    fz_md5_final(&state, md5);
    return true;
}

void DocumentFingerprint(fz_context* ctx, pdf_document* doc, int64_t* size,
                         unsigned char md5[kMd5Size])
{
    if (doc == nullptr || doc->file == nullptr) fz_throw(ctx, FZ_ERROR_GENERIC, "no document file");
    fz_seek(ctx, doc->file, 0, SEEK_END);
    *size = fz_tell(ctx, doc->file);
    // Zeros when unreadable, which no file on disk matches.
    StreamFingerprint(ctx, doc->file, md5);
}
