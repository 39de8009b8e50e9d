// The file of an open document, opened once for changing it in place. The engine may have read
// the file into memory, so whatever has the path now may be another file: it is opened without
// following links, and taken only when its size and MD5 are those of the bytes the document was
// opened from. Every later write, patch and cut goes through this one descriptor.
#pragma once

#include "pdf/base/FileBeside.h"
#include "pdf/engine/DescriptorStream.h"
#include "pdf/engine/Fitz.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <time.h>

inline constexpr size_t kMd5Size = 16;

// What the file system tells of a file read whole into memory: the file (device, inode), its
// size and its last data and status changes, taken after the read. Any later change to the file
// moves its status change time to at least the moment it happens; a status change time before
// the read began (`settled`) can therefore tell a later change from none, while one within the
// clock's step of the read cannot.
struct FileStamp {
    bool valid = false;
    bool settled = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified[2] = {};
    int64_t changed[2] = {};
};

// The moment a read of a file begins, in the clock the file system stamps changes with.
struct timespec FileClockNow();
// The stamp of the descriptor's file read whole since readStart; invalid on failure.
FileStamp StampFile(int fd, const struct timespec& readStart);

class CheckedFile {
public:
    CheckedFile();
    ~CheckedFile();
    CheckedFile(const CheckedFile&) = delete;
    CheckedFile& operator=(const CheckedFile&) = delete;

    // False with Error() set when the path cannot be opened for reading and writing ("fopen()
    // failed with EACCES" for lack of access) or holds other bytes than expected; nothing is
    // changed then.
    bool Open(const char* path, int64_t expectedSize, const unsigned char expectedMd5[kMd5Size]);
    // The same, compared byte for byte with the stream's bytes (read from its start): cheaper
    // than two digests when the bytes are at hand, and nothing to read when the stream reads
    // this very file. The watcher, if any, sees each compared block of the file as it passes.
    // Raises no MuPDF error.
    // When the document was read whole from the file that stamp describes, and the path still
    // names that file unchanged since (same file, size and change times, settled before the
    // read), it is taken without reading it (TakenOnStamp) and the watcher sees nothing: the
    // copy is then best made from the document's bytes (Replace with the stream).
    bool Open(const char* path, fz_context* ctx, fz_stream* expected,
              const BlockWatcher* watcher = nullptr, const FileStamp* stamp = nullptr);
    const std::string& Error() const { return m_error; }
    bool TakenOnStamp() const { return m_onStamp; }
    // Before Open: the replacement goes over target, a file of the caller's that exists, instead
    // of over the opened file, which is then opened for reading only and never changed. The
    // replacement takes target's mode and owner, and Commit puts it there only while the path
    // still names the file target named now.
    void ReplaceInto(std::string target) { m_target = std::move(target); }

    // Replacement, never a cut in place: the opened file's bytes are copied into a new file
    // beside it (its mode and owner), and from here on every read, write, patch and cut goes to
    // that copy, while the file itself stays as it is. False with Error() set when the copy
    // cannot be made (nothing is left beside the file then).
    bool Replace();
    // The same, the copy made in one pass of the process's own over the file that shows each
    // block to the watcher just before it is written: the bytes are read once for both, where
    // the kernel's copy and a digest of it read them twice.
    bool Replace(const BlockWatcher* watcher);
    // The same, the copy written from the stream's bytes (from its start), which must be the
    // file's: those of a document taken on its stamp, held in memory. Each block is shown to the
    // watcher just before it is written, so one pass over the bytes feeds both. False unless the
    // stream held exactly size bytes. Raises no MuPDF error.
    bool Replace(fz_context* ctx, fz_stream* bytes, int64_t size, const BlockWatcher* watcher);
    // The same made along a reader's pass: the copy is begun empty, and the stream returned (null
    // with Error() set on failure) reads the bytes' stream, each block that extends the copy
    // shown to the watcher and appended to it as it passes. FinishReplace then copies what the
    // reader did not reach; only after it has succeeded does the copy hold the file, and may it
    // be committed (after a failure the copy is gone, and the file taken back). Both raise no MuPDF
    // error; bytes outlives the replacement, and the stream is dropped before this.
    fz_stream* ReplaceAlong(fz_context* ctx, fz_stream* bytes, int64_t size,
                            const BlockWatcher* watcher);
    bool FinishReplace(fz_context* ctx);
    struct Along;
    // Puts the copy in the file's place: synced, then renamed over the path, only while the path
    // still names the file that was opened (else Error() is the changed-on-disk text and the
    // file stays). Without Replace(), only syncs. A copy not committed is removed with this.
    bool Commit();
    bool Replacing() const { return m_copy != nullptr; }

    int Fd() const { return m_fd; }
    // -1 on failure.
    int64_t Size() const;
    bool ReadAt(int64_t offset, void* data, size_t len, size_t* got) const;
    bool WriteAt(int64_t offset, const void* data, size_t len);
    bool Truncate(int64_t length);

private:
    // The descriptor of path for reading and writing, or -1 with the error set.
    int OpenPath(const char* path);
    bool Take(int fd, bool same);

    bool Replaced(std::unique_ptr<FileBeside> copy);
    // Back to the opened file from a copy begun along a read: the copy goes.
    void AbandonCopy();
    // The copy beside the file it is to replace, with that file's mode and owner.
    std::unique_ptr<FileBeside> NewCopy() const;

    int m_fd = -1;
    bool m_onStamp = false;
    std::string m_error;
    std::string m_path;
    struct stat m_opened {};
    std::string m_target;               // what the replacement goes over instead of m_path, if set
    struct stat m_replaced {};          // the file the replacement goes over, as it was opened
    std::unique_ptr<FileBeside> m_copy; // owns m_fd while replacing
    std::unique_ptr<Along> m_along;     // a replacement made along a read, till it is finished
};

// Size and MD5 of the bytes the document was opened from. Raises MuPDF errors.
void DocumentFingerprint(fz_context* ctx, pdf_document* doc, int64_t* size,
                         unsigned char md5[kMd5Size]);

// MD5 of a descriptor's whole content, read with pread; false on a read error.
bool DescriptorFingerprint(int fd, unsigned char md5[kMd5Size]);
