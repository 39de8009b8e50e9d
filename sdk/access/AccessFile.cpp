/*
 * Opens a file for sequential reading, notes its size once at opening, and closes its handle.
 * Failures come back as error codes rather than exceptions, so Open must succeed before
 * ReadExactly is called.
 */
#include "sdk/access/AccessFile.h"

#include "sdk/access/AccessTrace.h"

namespace {

// A read that ends before the size the file had when it was opened: the file shrank.
constexpr ErrorCode kFileShrank = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);

} // namespace

BOOL CFileHandle::Close()
{
    if (h == INVALID_HANDLE_VALUE) return TRUE;
    HANDLE hClosing = h;
    // Cleared before CloseHandle runs, so the destructor's Close after an explicit one finds
    // nothing left to close, even when that close failed.
    h = INVALID_HANDLE_VALUE;
    return CloseHandle(hClosing);
}

ErrorCode SourceFile::Open(LPCWSTR lpwszFileName)
{
    m_file.h = CreateFileW(lpwszFileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_file.h == INVALID_HANDLE_VALUE) return LastErrorCode();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(m_file.h, &size)) return LastErrorCode();
    m_ullSize = static_cast<ULONGLONG>(size.QuadPart);
    return VELM_OK;
}

ErrorCode SourceFile::ReadExactly(BYTE* pb, DWORD cb)
{
    while (cb > 0) {
        DWORD cbRead = 0;
        if (!ReadFile(m_file.h, pb, cb, &cbRead, nullptr)) return LastErrorCode();
        if (cbRead == 0) return kFileShrank;
        pb += cbRead;
        cb -= cbRead;
    }
    return VELM_OK;
}
