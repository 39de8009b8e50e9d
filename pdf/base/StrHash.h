// The string hash of the viewer's hash tables and page lists.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstddef>

// 32-bit MurmurHash2 (seed 0x1505); tail bytes are taken as unsigned.
UINT MurmurHash2(const void* key, size_t len);

// Case-insensitive hash of a wide string: ASCII letters lower-cased, every character above
// 127 counted as the same byte 128. A null string hashes like the empty one.
UINT GetStringHashI(const WCHAR* s);
