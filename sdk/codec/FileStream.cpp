#include "sdk/codec/FileStream.h"

#include "platform/core/LastError.h"
#include "sdk/codec/CodecResult.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ErrorCode GetStreamSize(FILE* fp, uint64_t* pullSize)
{
    if (fp == nullptr || pullSize == nullptr) return CODEC_E_INVALID_PARAMETER;
    if (fseeko(fp, 0, SEEK_END) != 0) return CODEC_E_FAILED;
    off_t size = ftello(fp);
    if (size < 0 || ferror(fp) != 0) return CODEC_E_FAILED;
    if (fseeko(fp, 0, SEEK_SET) != 0) return CODEC_E_FAILED;
    *pullSize = static_cast<uint64_t>(size);
    return VELM_OK;
}

bool SeekStream(FILE* fp, uint64_t ullOffset)
{
    return ullOffset <= static_cast<uint64_t>(INT64_MAX) &&
           fseeko(fp, static_cast<off_t>(ullOffset), SEEK_SET) == 0;
}

ErrorCode ReadExactly(FILE* fp, void* pvData, size_t cbData)
{
    if (cbData == 0) return VELM_OK;
    size_t cbRead = fread(pvData, 1, cbData, fp);
    if (cbRead != cbData || ferror(fp) != 0) return CODEC_E_READ_FAULT;
    return VELM_OK;
}

ErrorCode WriteAll(FILE* fp, const void* pvData, size_t cbData)
{
    if (cbData == 0) return VELM_OK;
    if (fwrite(pvData, 1, cbData, fp) != cbData) return CODEC_E_WRITE_FAULT;
    return VELM_OK;
}

ErrorCode FlushStream(FILE* fp)
{
    return fflush(fp) == 0 ? VELM_OK : CODEC_E_WRITE_FAULT;
}

COutputRollback::COutputRollback(FILE* fp) : m_fp(fp), m_start(fp != nullptr ? ftello(fp) : -1) {}

COutputRollback::~COutputRollback()
{
    if (m_fp == nullptr || m_start < 0) return;
    // Nothing half-written may stay behind: what is still buffered goes out first, then the
    // file is cut back. A failing flush leaves less to cut, never more.
    fflush(m_fp);
    struct stat st {};
    int fd = fileno(m_fp);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, m_start) == 0)
        fseeko(m_fp, m_start, SEEK_SET);
}

CNewOutputFile::~CNewOutputFile()
{
    Discard();
}

ErrorCode CNewOutputFile::Create(const char* pszPath, mode_t mode)
{
    Discard();
    if (pszPath == nullptr || *pszPath == 0) return E_INVALIDARG;
    int fd = open(pszPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        // O_EXCL reports a dangling symbolic link as existing too; ELOOP is the other form.
        if (errno == EEXIST || errno == ELOOP) return ConvertLastErrorPlain(ERROR_ALREADY_EXISTS);
        return ConvertLastErrorPlain(Win32ErrorFromErrno(errno));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ErrorCode nResult = ConvertLastErrorPlain(Win32ErrorFromErrno(errno));
        close(fd);
        unlink(pszPath);
        return nResult;
    }
    FILE* fp = fdopen(fd, "wb");
    if (fp == nullptr) {
        ErrorCode nResult = ConvertLastErrorPlain(Win32ErrorFromErrno(errno));
        close(fd);
        unlink(pszPath);
        return nResult;
    }
    m_fp.reset(fp);
    m_path = pszPath;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    return VELM_OK;
}

ErrorCode CNewOutputFile::Commit()
{
    if (!m_fp) return CODEC_E_FAILED;
    bool fWritten = fflush(m_fp.get()) == 0 && ferror(m_fp.get()) == 0;
    fWritten = fclose(m_fp.release()) == 0 && fWritten;
    if (!fWritten) {
        RemoveCreatedFile();
        return CODEC_E_WRITE_FAULT;
    }
    m_path.clear();
    return VELM_OK;
}

void CNewOutputFile::Discard()
{
    if (!m_fp) return;
    m_fp.reset();
    RemoveCreatedFile();
}

void CNewOutputFile::RemoveCreatedFile()
{
    // The name is removed only while it still is the file made here.
    struct stat st {};
    if (lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino)
        unlink(m_path.c_str());
    m_path.clear();
}
