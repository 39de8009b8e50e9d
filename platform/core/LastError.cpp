/*
 * Keeps one error value for each thread and turns errno values into Win32 codes. Setting and
 * reading touch only the calling thread's copy. The errno mapping neither reads nor changes it, so
 * a caller that wants the mapped code seen by GetLastError has to store it itself.
 */
#include "platform/core/LastError.h"

#include "platform/core/WinError.h"

#include <cerrno>

namespace {
thread_local DWORD t_dwLastError = ERROR_SUCCESS;
}

DWORD GetLastError()
{
    return t_dwLastError;
}

void SetLastError(DWORD dwErrCode)
{
    t_dwLastError = dwErrCode;
}

DWORD Win32ErrorFromErrno(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_INVALID_NAME;
    case EISDIR: return ERROR_DIRECTORY;
    case EIO: return ERROR_READ_FAULT;
    case EFBIG: return ERROR_ARITHMETIC_OVERFLOW;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    // An errno without a case, such as EBUSY, ends here and tells the caller only that something
    // failed.
    default: return ERROR_INVALID_FUNCTION;
    }
}
