/*
 * Maps "file:name" paths onto Linux extended attributes, so a stream is a small side value of its
 * file. A path is first split into a file and an attribute name, which then go to the read or
 * write call. Both calls open the file, check the type of the opened descriptor with fstat and
 * reach the attribute through that same descriptor, so the file checked is the file used. Failures
 * are returned as Win32 codes.
 */
#include "platform/core/FileStreams.h"

#include "platform/core/Descriptor.h"
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// ERANGE comes from a read whose value outgrows the buffer, E2BIG from a write above the system's
// limit; both count as oversized.
DWORD StreamError(int err)
{
    switch (err) {
    case ENODATA: return ERROR_FILE_NOT_FOUND;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ERANGE:
    case E2BIG: return ERROR_BADDB;
    case ELOOP: return ERROR_ACCESS_DENIED; // a symbolic link, refused by O_NOFOLLOW
    default: return Win32ErrorFromErrno(err);
    }
}

bool IsRegularFile(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

bool SplitStreamPath(const std::string& path, std::string& file, std::string& attribute)
{
    size_t nameStart = path.find_last_of('/');
    nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
    struct stat st {};
    if (nameStart >= path.size() || lstat(path.c_str(), &st) == 0) return false;
    // The rightmost colon goes first: for /d/a:b:c this tests /d/a:b (attribute user.c), then /d/a
    // (attribute user.b:c).
    for (size_t colon = path.rfind(':'); colon != std::string::npos && colon > nameStart;
         colon = path.rfind(':', colon - 1)) {
        if (colon + 1 == path.size()) continue; // an empty stream name
        std::string candidate = path.substr(0, colon);
        if (!IsRegularFile(candidate)) continue;
        file = std::move(candidate);
        attribute = "user." + path.substr(colon + 1);
        return true;
    }
    return false;
}

DWORD ReadFileStream(const std::string& file, const std::string& attribute, std::string& value)
{
    // Read through a symbolic link: a link to a marked file reads the file's marks.
    Descriptor fd(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) return StreamError(errno);
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) return StreamError(errno);
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    // One read into a full-size buffer needs no size query first, after which the value could
    // still change.
    value.resize(FILE_STREAM_MAX_BYTES);
    ssize_t n = fgetxattr(fd.Get(), attribute.c_str(), value.data(), value.size());
    if (n < 0) {
        value.clear();
        return StreamError(errno);
    }
    value.resize(static_cast<size_t>(n));
    return ERROR_SUCCESS;
}

DWORD WriteFileStream(const std::string& file, const std::string& attribute,
                      const std::string& value)
{
    if (value.size() > FILE_STREAM_MAX_BYTES) return ERROR_BADDB;
    Descriptor fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) return StreamError(errno);
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) return StreamError(errno);
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (fsetxattr(fd.Get(), attribute.c_str(), value.data(), value.size(), 0) != 0)
        return StreamError(errno);
    return ERROR_SUCCESS;
}
