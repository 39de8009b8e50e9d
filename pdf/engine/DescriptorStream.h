// A MuPDF stream over a file descriptor, read with pread in blocks. A stream made for a reader
// that steps back and forth over bytes nobody changes meanwhile (as the incremental save's own
// check of the file does) keeps the block in hand across seeks that land inside it, so it costs
// one read per block; otherwise every seek reads afresh, as a file stream does, and sees what the
// file holds now. A watcher may see every block as it comes from the file, which lets a digest
// ride along with a pass that reads the bytes anyway.
#pragma once

#include "pdf/engine/Fitz.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t kRandomAccessBlock = 4096;
inline constexpr size_t kSequentialBlock = 1024 * 1024;

// Told of each block read from the file: size bytes that start at offset pos.
struct BlockWatcher {
    void (*seen)(void* opaque, int64_t pos, const unsigned char* data, size_t size);
    void* opaque;
};

// The stream closes fd when dropped only if it owns it. watcher may be null; otherwise it must
// outlive the stream. Raises MuPDF errors.
fz_stream* OpenDescriptorStream(fz_context* ctx, int fd, bool ownsFd, size_t block,
                                bool seeksKeepBlock, const BlockWatcher* watcher = nullptr);

// True when stm is a descriptor stream over the very file fd refers to (same device and inode):
// then both read the same bytes, whatever the path names now.
bool ReadsSameFile(fz_stream* stm, int fd);
