/*
 * Serves both families of blocks from the C heap; only LocalAlloc checks flags and sets the last
 * error.
 */
#include "platform/core/LocalMemory.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"

#include <cstdlib>

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    if ((uFlags & ~LPTR) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A zero-byte request still gives a distinct block, as on Windows.
    SIZE_T cb = uBytes == 0 ? 1 : uBytes;
    HLOCAL hMem = (uFlags & LMEM_ZEROINIT) != 0 ? std::calloc(1, cb) : std::malloc(cb);
    if (hMem == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return hMem;
}

HLOCAL LocalFree(HLOCAL hMem)
{
    std::free(hMem);
    return nullptr;
}

LPVOID CoTaskMemAlloc(SIZE_T cb)
{
    // At least one byte, since malloc(0) may return null and a caller would take that for failure.
    return std::malloc(cb > 0 ? cb : 1);
}

void CoTaskMemFree(LPVOID pv)
{
    std::free(pv);
}
