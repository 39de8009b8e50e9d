// The container of a compiled HTML help archive (CHM), checked whole before chmlib opens it.
// chmlib trusts what the container says: its directory chunks, their index entries and the
// parameters of the LZX section. A damaged value there divides by zero, dereferences a null
// decoder, reads past a chunk or follows an index entry back to its own chunk for ever. So
// every structure chmlib reads on its way to an object is read here first, under the same
// rules it applies plus the ones it assumes.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstdint>

namespace chm {

// The limits of what the check accepts.
constexpr uint32_t kMaxDirectoryBlock = 1u << 16;
constexpr uint64_t kMaxDirectorySize = 64u << 20;
// chmlib keeps an entry's name in a buffer of this many bytes.
constexpr uint64_t kMaxPathLen = 512;
// The LZX frame: the span each entry of the reset table covers.
constexpr uint64_t kLzxFrameSize = 0x8000;

// The archive's numbers are little-endian.
inline uint32_t ReadLe32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t ReadLe64(const unsigned char* p)
{
    return static_cast<uint64_t>(ReadLe32(p)) | (static_cast<uint64_t>(ReadLe32(p + 4)) << 32);
}

// True when chmlib can open the file at path and read any of its objects without leaving the
// file's bytes, dividing by zero or looping: the headers, every directory chunk reachable from
// the index root and from the first listing chunk, and the compressed section's control data
// and reset table.
bool ContainerIsSound(const WCHAR* path);

} // namespace chm
