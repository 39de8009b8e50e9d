// Replacing a file as one step: the transaction functions are looked up at run time, and a
// file is written the plain way when they are missing.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstddef>

struct SECURITY_ATTRIBUTES;

class FileTransaction {
public:
    // Once per process; true when all five functions were found.
    static bool LoadApi();
    static bool IsAvailable();
    // A file opened for writing inside the transaction; without one, or when the volume cannot
    // take part, a plain one. INVALID_HANDLE_VALUE on failure.
    static HANDLE CreateFile(HANDLE hTransaction, const WCHAR* path);
    // The whole of data becomes the file's content, inside a committed transaction when
    // transactions are available: then a failure leaves the previous file as it was.
    static bool WriteAll(const WCHAR* path, const void* data, size_t n);
};
