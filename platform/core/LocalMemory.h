// Local heap blocks: what Windows functions hand out for the caller to release with LocalFree
// (FormatMessageW's allocated text, CryptoAPI's decode buffers).
#pragma once

#include "platform/core/WinTypes.h"

using HLOCAL = void*;

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// A fixed block (the handle is the pointer); null with ERROR_NOT_ENOUGH_MEMORY on failure,
// with ERROR_INVALID_PARAMETER for flags other than these.
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Null on success (also for a null block).
HLOCAL LocalFree(HLOCAL hMem);

// Blocks that shell and COM functions hand out for the caller to release with CoTaskMemFree
// (SHGetKnownFolderPath's path).
LPVOID CoTaskMemAlloc(SIZE_T cb);
void CoTaskMemFree(LPVOID pv);
