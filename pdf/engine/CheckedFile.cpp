#include "pdf/engine/CheckedFile.h"

#include "pdf/base/FileBeside.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kReadBlock = 64 * 1024;
// A block the digest leaves in the cache for the write that follows it.
constexpr size_t kAlongBlock = 256 * 1024;
// The disk writes the copy while the rest of it is digested.
constexpr int64_t kSendEvery = 4 * 1024 * 1024;
const char kChangedOnDisk[] = "The file changed on disk since the document was opened.";

} // namespace

// The copy of a stream's bytes made as they are read: each block that extends what the copy
// holds is shown to the watcher and appended to the copy while it is in the cache.
struct CheckedFile::Along {
    fz_stream* bytes; // borrowed
    int64_t size;
    const BlockWatcher* watcher;
    FileBeside* copy;
    int64_t written = 0;
    int64_t unsent = 0;                   // where the bytes not yet sent to the disk start
    bool overlong = false;                // the stream held more than size bytes
    const unsigned char* block = nullptr; // the block the stream over it holds, from its start
    bool finished = false;
    int original = -1; // the opened file's descriptor, till the copy is finished
};

CheckedFile::CheckedFile() = default;

CheckedFile::~CheckedFile()
{
    if (m_fd >= 0 && m_copy == nullptr) close(m_fd);
    if (m_along != nullptr && m_along->original >= 0) close(m_along->original);
}

int CheckedFile::OpenPath(const char* path)
{
    if (m_fd >= 0 && m_copy == nullptr) close(m_fd);
    if (m_along != nullptr && m_along->original >= 0) close(m_along->original);
    m_along.reset();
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
    // A link in the file's place is refused as the files of the layer refuse one: no access.
    if (fd < 0)
        m_error = errno == EACCES || errno == ELOOP
                      ? std::string("fopen() failed with EACCES")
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

namespace {

// The bytes at pos (up to a block) where the stream holds them; 0 at its end.
size_t BytesAt(fz_context* ctx, fz_stream* bytes, int64_t pos, const unsigned char** data)
{
    fz_seek(ctx, bytes, pos, SEEK_SET);
    size_t n = std::min(fz_available(ctx, bytes, kAlongBlock), kAlongBlock);
    *data = bytes->rp;
    bytes->rp += n;
    return n;
}

// Copies (and shows) what of the n bytes at pos extends the copy. False on a write error.
bool CopyAlong(CheckedFile::Along* along, int64_t pos, const unsigned char* data, size_t n)
{
    if (pos > along->written || pos + static_cast<int64_t>(n) <= along->written) return true;
    const size_t skip = static_cast<size_t>(along->written - pos);
    int64_t take = std::min<int64_t>(static_cast<int64_t>(n - skip), along->size - along->written);
    if (take < static_cast<int64_t>(n - skip)) along->overlong = true;
    if (take <= 0) return true;
    if (along->watcher != nullptr)
        along->watcher->seen(along->watcher->opaque, along->written, data + skip,
                             static_cast<size_t>(take));
    if (!along->copy->Write(data + skip, static_cast<size_t>(take))) return false;
    along->written += take;
    if (along->written - along->unsent >= kSendEvery) {
        along->copy->StartWriteback(along->unsent, along->written - along->unsent);
        along->unsent = along->written;
    }
    return true;
}

int NextAlong(fz_context* ctx, fz_stream* stm, size_t)
{
    auto* along = static_cast<CheckedFile::Along*>(stm->state);
    const unsigned char* data = nullptr;
    const size_t n = BytesAt(ctx, along->bytes, stm->pos, &data);
    if (!CopyAlong(along, stm->pos, data, n))
        fz_throw(ctx, FZ_ERROR_GENERIC, "cannot write the signed file: %s",
                 std::strerror(along->copy->Error()));
    along->block = data;
    stm->rp = const_cast<unsigned char*>(data);
    stm->wp = stm->rp + n;
    stm->pos += static_cast<int64_t>(n);
    if (n == 0) return EOF;
    return *stm->rp++;
}

// Seeks within the block at hand keep it: a reader that steps back and forth over it costs
// nothing more.
void SeekAlong(fz_context* ctx, fz_stream* stm, int64_t offset, int whence)
{
    auto* along = static_cast<CheckedFile::Along*>(stm->state);
    if (whence == SEEK_CUR) offset += stm->pos - (stm->wp - stm->rp);
    if (whence == SEEK_END) offset += along->size;
    if (offset < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek before the file's start");
    const int64_t blockStart = stm->pos - (stm->wp - along->block);
    if (along->block != nullptr && offset >= blockStart && offset < stm->pos) {
        stm->rp = const_cast<unsigned char*>(along->block) + (offset - blockStart);
        return;
    }
    stm->pos = offset;
    stm->rp = stm->wp = nullptr;
    along->block = nullptr;
}

void DropAlong(fz_context*, void*)
{
    // The state is the checked file's.
}

// Shows the watcher the n bytes the copy holds at pos, read where the cache holds them, or
// through a buffer when they cannot be mapped. False when they cannot be read back.
bool ShowCopied(int fd, int64_t pos, size_t n, const BlockWatcher* watcher, unsigned char* block)
{
    const auto page = static_cast<int64_t>(sysconf(_SC_PAGESIZE));
    const int64_t from = pos - pos % page;
    const size_t length = static_cast<size_t>(pos - from) + n;
    void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, from);
    if (map != MAP_FAILED) {
        watcher->seen(watcher->opaque, pos, static_cast<const unsigned char*>(map) + (pos - from),
                      n);
        munmap(map, length);
        return true;
    }
    for (size_t done = 0; done < n;) {
        const ssize_t got =
            pread(fd, block, std::min(n - done, kAlongBlock), pos + static_cast<int64_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        watcher->seen(watcher->opaque, pos + static_cast<int64_t>(done), block,
                      static_cast<size_t>(got));
        done += static_cast<size_t>(got);
    }
    return true;
}

// Copies the file by the kernel, a few megabytes at a time, and shows each part to the watcher
// from the copy itself: what is digested is what the copy holds, and no byte passes through a
// buffer of ours. Stops at the end of the file, or where the kernel cannot copy (the caller
// copies the rest itself); false when a copied part cannot be read back.
bool CopyInKernel(int from, CheckedFile::Along* along, unsigned char* block)
{
    const int to = along->copy->Fd();
    for (;;) {
        loff_t in = along->written;
        const ssize_t n = copy_file_range(from, &in, to, nullptr, kSendEvery, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        if (!ShowCopied(to, along->written, static_cast<size_t>(n), along->watcher, block))
            return false;
        along->written += n;
        if (along->written - along->unsent >= kSendEvery) {
            along->copy->StartWriteback(along->unsent, along->written - along->unsent);
            along->unsent = along->written;
        }
    }
}

} // namespace

bool CheckedFile::Replace(const BlockWatcher* watcher)
{
    if (watcher == nullptr || m_fd < 0 || m_copy != nullptr) return Replace();
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kAlongBlock]);
    if (block == nullptr) return Replace();
    auto copy = NewCopy();
    if (copy->Error() != 0) return Replaced(std::move(copy));
    struct stat st {};
    const bool regular = fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) copy->Reserve(static_cast<int64_t>(st.st_size));
    // Every byte the file holds, whatever its size said.
    Along along{nullptr, INT64_MAX, watcher, copy.get()};
    int readError = 0;
    if (regular && !CopyInKernel(m_fd, &along, block.get())) readError = errno != 0 ? errno : EIO;
    while (readError == 0) {
        const ssize_t n = pread(m_fd, block.get(), kAlongBlock, along.written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readError = errno;
        if (n <= 0 || !CopyAlong(&along, along.written, block.get(), static_cast<size_t>(n))) break;
    }
    if (readError != 0) {
        m_error = "cannot copy the file beside it: " + std::string(std::strerror(readError));
        return false;
    }
    copy->StartWriteback(along.unsent);
    return Replaced(std::move(copy));
}

fz_stream* CheckedFile::ReplaceAlong(fz_context* ctx, fz_stream* bytes, int64_t size,
                                     const BlockWatcher* watcher)
{
    if (m_fd < 0 || m_copy != nullptr) return nullptr;
    auto copy = NewCopy();
    if (copy->Error() != 0) {
        m_error = "cannot copy the file beside it: " + std::string(std::strerror(copy->Error()));
        return nullptr;
    }
    copy->Reserve(size);
    // Reads, writes and cuts go to the copy from here on; the file stays open till the copy is
    // finished, to be taken back if it is not.
    m_along = std::make_unique<Along>(Along{bytes, size, watcher, copy.get()});
    m_along->original = m_fd;
    m_fd = copy->Fd();
    m_copy = std::move(copy);
    fz_stream* stm = nullptr;
    if (!FzGuard(ctx, [&] {
            stm = fz_new_stream(ctx, m_along.get(), NextAlong, DropAlong);
            stm->seek = SeekAlong;
        })) {
        AbandonCopy();
        m_error = "out of memory";
        return nullptr;
    }
    return stm;
}

bool CheckedFile::FinishReplace(fz_context* ctx)
{
    if (m_along == nullptr) return m_copy != nullptr;
    Along* along = m_along.get();
    if (along->finished) return true;
    bool copied = FzGuard(ctx, [&] {
        const unsigned char* data = nullptr;
        for (size_t n; along->written < along->size &&
                       (n = BytesAt(ctx, along->bytes, along->written, &data)) > 0;)
            if (!CopyAlong(along, along->written, data, n)) return;
        // Nothing may follow the bytes that were opened.
        along->overlong = along->overlong || BytesAt(ctx, along->bytes, along->size, &data) > 0;
    });
    const int error = along->copy->Error();
    if (error != 0 || !copied || along->written != along->size || along->overlong) {
        AbandonCopy();
        m_error = error != 0
                      ? "cannot copy the file beside it: " + std::string(std::strerror(error))
                      : std::string(kChangedOnDisk);
        return false;
    }
    along->copy->StartWriteback(along->unsent);
    along->finished = true;
    close(along->original);
    along->original = -1;
    return true;
}

void CheckedFile::AbandonCopy()
{
    m_copy.reset();
    m_fd = m_along->original;
    m_along.reset();
}

bool CheckedFile::Replace(fz_context* ctx, fz_stream* bytes, int64_t size,
                          const BlockWatcher* watcher)
{
    if (m_fd < 0 || m_copy != nullptr) return m_copy != nullptr;
    fz_stream* along = ReplaceAlong(ctx, bytes, size, watcher);
    if (along == nullptr) return false;
    FzGuard(ctx, [&] { fz_drop_stream(ctx, along); });
    return FinishReplace(ctx);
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
    if (m_along != nullptr && !m_along->finished) {
        AbandonCopy();
        m_error = "the copy of the file is not complete";
        return false;
    }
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
