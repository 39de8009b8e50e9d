// The C streams of the file functions: exact reads, complete writes, 64-bit sizes, taking back
// what a failed operation wrote, and the output files the toolkit creates itself.
#pragma once

#include "sdk/codec/ErrorCode.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/types.h>

struct FileCloser {
    void operator()(FILE* fp) const
    {
        if (fp != nullptr) fclose(fp);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The size of an open file in bytes; the stream is left at offset 0. 87 for a null argument,
// -1 when the stream cannot be positioned.
ErrorCode GetStreamSize(FILE* fp, uint64_t* pullSize);

// Moves the stream to an absolute offset; false for an offset beyond what it can reach.
bool SeekStream(FILE* fp, uint64_t ullOffset);

// Reads exactly cbData bytes. A short read, end of file included, or a stream error gives 30:
// a read that yields nothing ends the caller's loop instead of repeating.
ErrorCode ReadExactly(FILE* fp, void* pvData, size_t cbData);

// Writes all cbData bytes; 29 when the stream takes fewer.
ErrorCode WriteAll(FILE* fp, const void* pvData, size_t cbData);

// Flushes what the stream buffers; 29 when the data cannot be written.
ErrorCode FlushStream(FILE* fp);

// Takes back what an operation wrote to a stream when it fails: unless Keep() was called, the
// file is cut back to the length it had when the guard was made. Streams that cannot be cut
// (pipes) are left as they are.
class COutputRollback {
public:
    explicit COutputRollback(FILE* fp);
    ~COutputRollback();
    COutputRollback(const COutputRollback&) = delete;
    COutputRollback& operator=(const COutputRollback&) = delete;
    void Keep() { m_fp = nullptr; }

private:
    FILE* m_fp;
    off_t m_start;
};

// Puts a stream back where it was when the guard was made, on every return. A stream whose
// position cannot be told (Known() false) is left as it is.
class CStreamPositionGuard {
public:
    explicit CStreamPositionGuard(FILE* fp) : m_fp(fp), m_pos(ftello(fp)) {}
    ~CStreamPositionGuard()
    {
        if (m_pos >= 0) fseeko(m_fp, m_pos, SEEK_SET);
    }
    CStreamPositionGuard(const CStreamPositionGuard&) = delete;
    CStreamPositionGuard& operator=(const CStreamPositionGuard&) = delete;
    bool Known() const { return m_pos >= 0; }

private:
    FILE* m_fp;
    off_t m_pos;
};

// Decides whether a file may be read or made at a place: gets its path with every link
// resolved. VELM_OK, or the code that refuses it.
using PFN_LOCATION_CHECK = ErrorCode (*)(const char* pszResolvedPath);

// Opens an existing file for binary reading where its path leads once every link is resolved:
// the place is checked first (pfnCheck may be null), then the folders on the way are opened
// without following links and the file without following one, so that what is read is what was
// checked even if a link is put in the path meanwhile. The check's code when it refuses; other
// failures as the converted system error (0x80070002 for a missing file).
ErrorCode OpenResolvedForReading(const char* pszPath, PFN_LOCATION_CHECK pfnCheck, FilePtr& fp);

// An output file the toolkit creates: made new (never through an existing file or a symbolic
// link) in the folder its path leads to once that folder's links are resolved and the place is
// checked, and removed again unless the operation that writes it succeeds and commits it. Only a
// file this object created is ever removed, and only while its name still leads to it.
class CNewOutputFile {
public:
    CNewOutputFile() = default;
    ~CNewOutputFile();
    CNewOutputFile(const CNewOutputFile&) = delete;
    CNewOutputFile& operator=(const CNewOutputFile&) = delete;

    // 0x800700B7 when the name exists (a symbolic link included); the check's code when it
    // refuses the place; other failures as the converted system error. A staged file is written
    // under a hidden name of its own beside the name asked for and gets that name only when it is
    // committed, so that nothing half-written ever bears it (not even after the process died).
    ErrorCode Create(const char* pszPath, mode_t mode = 0666, PFN_LOCATION_CHECK pfnCheck = nullptr,
                     bool fStaged = false);
    FILE* Stream() const { return m_fp.get(); }
    // Flushes and closes the file (and gives a staged file its name, which must still be free);
    // when that fails the file is removed and 29 returned.
    ErrorCode Commit();
    // Closes and removes the file.
    void Discard();
    // Ends an operation that wrote the file: commits it when nResult is VELM_OK (nWriteFailed
    // when the commit fails), else discards it and hands nResult back.
    ErrorCode Finish(ErrorCode nResult, ErrorCode nWriteFailed);

private:
    void RemoveCreatedFile();

    FilePtr m_fp;
    int m_dirfd = -1; // the folder the file was created in, held so removal finds that folder
    std::string m_name;
    std::string m_finalName; // a staged file's name once committed; empty otherwise
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};
