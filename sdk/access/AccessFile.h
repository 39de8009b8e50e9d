// The files the access modules read and write by handle.
#pragma once

#include "platform/core/WinFile.h"
#include "sdk/codec/ErrorCode.h"

// A file handle, closed when it goes out of scope.
class CFileHandle {
public:
    CFileHandle() = default;
    ~CFileHandle() { Close(); }
    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;
    HANDLE h = INVALID_HANDLE_VALUE;
    // FALSE with the last error when the close fails (data that never reached the disk).
    BOOL Close();
};

// A file named by the caller, opened as CreateFileW(GENERIC_READ, FILE_SHARE_READ,
// OPEN_EXISTING) opens it, with its size at that moment.
class SourceFile {
public:
    ErrorCode Open(LPCWSTR lpwszFileName);
    HANDLE Handle() const { return m_file.h; }
    ULONGLONG Size() const { return m_ullSize; }
    // Reads exactly cb bytes (the caller stays within the size). A read that returns nothing
    // without an error is the end of a file that shrank, and waiting for more would never end.
    ErrorCode ReadExactly(BYTE* pb, DWORD cb);

private:
    CFileHandle m_file;
    ULONGLONG m_ullSize = 0;
};
