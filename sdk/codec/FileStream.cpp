#include "sdk/codec/FileStream.h"

#include "platform/core/LastError.h"
#include "sdk/codec/CodecResult.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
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

namespace {

struct FreeDeleter {
    void operator()(char* p) const { free(p); }
};

// A system error of the file functions as an error code.
ErrorCode ErrnoCode(int err)
{
    return ConvertLastErrorPlain(Win32ErrorFromErrno(err));
}

// Opens a folder that has no links in its path element by element, none of them followed: if
// a folder on the way is swapped for a link after the path was resolved and checked, this fails
// instead of going where the link leads. -1 with errno on failure.
int OpenFolderWithoutLinks(const std::string& folder)
{
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t start = 1; fd >= 0 && start < folder.size();) {
        size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        const std::string element = folder.substr(start, end - start);
        start = end + 1;
        if (element.empty()) continue;
        const int next = openat(fd, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        close(fd);
        errno = err;
        fd = next;
    }
    return fd;
}

// The folder and the last element of a path; "." for a path without a folder.
void SplitPath(const std::string& path, std::string& folder, std::string& name)
{
    const size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

ErrorCode OpenResolvedForReading(const char* pszPath, PFN_LOCATION_CHECK pfnCheck, FilePtr& fp)
{
    fp.reset();
    if (pszPath == nullptr || *pszPath == 0) return E_INVALIDARG;
    const std::unique_ptr<char, FreeDeleter> real(realpath(pszPath, nullptr));
    if (!real) return ErrnoCode(errno);
    if (pfnCheck != nullptr) {
        if (const ErrorCode nResult = pfnCheck(real.get()); nResult != VELM_OK) return nResult;
    }
    std::string folder, name;
    SplitPath(real.get(), folder, name);
    // The root itself is no file to read.
    if (name.empty()) return ErrnoCode(EISDIR);
    const int dirfd = OpenFolderWithoutLinks(folder);
    if (dirfd < 0) return ErrnoCode(errno);
    const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    close(dirfd);
    if (fd < 0) return ErrnoCode(err);
    fp.reset(fdopen(fd, "rb"));
    if (!fp) {
        const ErrorCode nResult = ErrnoCode(errno);
        close(fd);
        return nResult;
    }
    return VELM_OK;
}

CNewOutputFile::~CNewOutputFile()
{
    Discard();
}

namespace {

// A hidden name beside the one asked for, for a staged file: ".name.XXXXXX".
std::string StagingName(const std::string& name)
{
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device random;
    std::string staged = "." + name + ".";
    for (int i = 0; i < 8; ++i)
        staged += kDigits[random() % (sizeof(kDigits) - 1)];
    return staged;
}

// Gives a file the name, which must be free: never replaces what bears it.
bool RenameNoReplace(int dirfd, const std::string& from, const std::string& to)
{
    if (renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without that flag: a second link, refused when the name exists.
    if (linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) != 0) return false;
    unlinkat(dirfd, from.c_str(), 0);
    return true;
}

} // namespace

ErrorCode CNewOutputFile::Create(const char* pszPath, mode_t mode, PFN_LOCATION_CHECK pfnCheck,
                                 bool fStaged)
{
    Discard();
    if (pszPath == nullptr || *pszPath == 0) return E_INVALIDARG;
    std::string folder, name;
    SplitPath(pszPath, folder, name);
    // A path ending in a separator names a folder; "." and ".." always exist.
    if (name.empty()) return ConvertLastErrorPlain(ERROR_INVALID_NAME);
    if (name == "." || name == "..") return ConvertLastErrorPlain(ERROR_ALREADY_EXISTS);

    const std::unique_ptr<char, FreeDeleter> real(realpath(folder.c_str(), nullptr));
    if (!real) return ErrnoCode(errno);
    const std::string resolved = real.get();
    if (pfnCheck != nullptr) {
        const std::string place = (resolved == "/" ? "" : resolved) + "/" + name;
        if (const ErrorCode nResult = pfnCheck(place.c_str()); nResult != VELM_OK) return nResult;
    }
    const int dirfd = OpenFolderWithoutLinks(resolved);
    if (dirfd < 0) return ErrnoCode(errno);
    std::string finalName;
    if (fStaged) {
        // The name asked for must be free now already, as for a file made under it.
        struct stat existing {};
        const int err =
            fstatat(dirfd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 ? EEXIST : errno;
        if (err != ENOENT) {
            close(dirfd);
            return err == EEXIST ? ConvertLastErrorPlain(ERROR_ALREADY_EXISTS) : ErrnoCode(err);
        }
        finalName = name;
        name = StagingName(finalName);
    }
    const int fd =
        openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        const int err = errno;
        close(dirfd);
        // O_EXCL reports a dangling symbolic link as existing too; ELOOP is the other form.
        if (err == EEXIST || err == ELOOP) return ConvertLastErrorPlain(ERROR_ALREADY_EXISTS);
        return ErrnoCode(err);
    }
    struct stat st {};
    FILE* fp = fstat(fd, &st) == 0 ? fdopen(fd, "wb") : nullptr;
    if (fp == nullptr) {
        const ErrorCode nResult = ErrnoCode(errno);
        close(fd);
        unlinkat(dirfd, name.c_str(), 0);
        close(dirfd);
        return nResult;
    }
    m_fp.reset(fp);
    m_dirfd = dirfd;
    m_name = name;
    m_finalName = finalName;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    return VELM_OK;
}

ErrorCode CNewOutputFile::Commit()
{
    if (!m_fp) return CODEC_E_FAILED;
    bool fWritten = fflush(m_fp.get()) == 0 && ferror(m_fp.get()) == 0;
    fWritten = fclose(m_fp.release()) == 0 && fWritten;
    if (fWritten && !m_finalName.empty()) fWritten = RenameNoReplace(m_dirfd, m_name, m_finalName);
    if (!fWritten) {
        RemoveCreatedFile();
        return CODEC_E_WRITE_FAULT;
    }
    close(m_dirfd);
    m_dirfd = -1;
    m_name.clear();
    m_finalName.clear();
    return VELM_OK;
}

void CNewOutputFile::Discard()
{
    if (!m_fp) return;
    m_fp.reset();
    RemoveCreatedFile();
}

ErrorCode CNewOutputFile::Finish(ErrorCode nResult, ErrorCode nWriteFailed)
{
    if (nResult != VELM_OK) {
        Discard();
        return nResult;
    }
    return Commit() == VELM_OK ? VELM_OK : nWriteFailed;
}

void CNewOutputFile::RemoveCreatedFile()
{
    // The name is removed only while it still is the file made here, in the folder it was made
    // in (even if that folder has been moved or a link put in its path since).
    struct stat st {};
    if (fstatat(m_dirfd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == m_dev &&
        st.st_ino == m_ino)
        unlinkat(m_dirfd, m_name.c_str(), 0);
    close(m_dirfd);
    m_dirfd = -1;
    m_name.clear();
    m_finalName.clear();
}
