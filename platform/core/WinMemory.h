// LocalAlloc and LocalFree: the allocator of buffers that platform functions hand out for the
// caller to release (CRYPT_DECODE_ALLOC_FLAG, FormatMessage's allocating form).
#pragma once

#include "platform/core/WinTypes.h"

using HLOCAL = void*;

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Null with ERROR_NOT_ENOUGH_MEMORY on failure.
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Null on success, as on Windows.
HLOCAL LocalFree(HLOCAL hMem);
