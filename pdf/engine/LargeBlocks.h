// MuPDF's allocator for the engine's contexts. A large document makes MuPDF allocate and clear
// tables of megabytes (its cross-reference table: 40 bytes an object, and as many again for
// the section that collects a change), and each 4 KiB page of such a block costs a fault when
// it is first written, several times the cost of clearing it. Blocks of kLargeBlock bytes and
// more are therefore mapped on their own, at a 2 MiB boundary and marked for the kernel's huge
// pages: one fault then maps 2 MiB. The block keeps its exact size in pages (the tail beyond
// the last whole 2 MiB gets small pages), so it holds no more memory than before. Everything
// smaller goes to the C library as with MuPDF's default allocator.
#pragma once

#include <cstddef>
#include <mupdf/fitz.h>

inline constexpr size_t kLargeBlock = size_t{2} << 20;

// The three functions MuPDF calls (the user pointer is not used). Safe from any thread; a
// block may be freed or resized through any context that uses them.
extern const fz_alloc_context kLargeBlockAllocator;

// A block of size zero bytes (and room to grow by a few thousand more) for a context with this
// allocator, for a table that is mostly read as zeros: the kernel maps every page of it to its
// shared page of zeros at once, so reading the table costs no faults and no memory, and only the
// pages written to get memory of their own. Null when it cannot be made.
void* NewZeroBlock(size_t size);

// Whether p is a block of the large kind (for tests).
bool IsLargeBlock(const void* p);
