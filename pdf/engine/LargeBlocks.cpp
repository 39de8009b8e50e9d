#include "pdf/engine/LargeBlocks.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// Room for the large blocks alive at one time; beyond it a block comes from the C library.
constexpr size_t kMostBlocks = 512;

// The large blocks, each at a 2 MiB boundary, with the length of its mapping (0: a free entry).
// Nothing to destroy or free: a module that holds the engine may be unloaded, and a context may
// free its blocks while the process ends.
struct LargeBlock {
    void* at;
    size_t length;
};
std::mutex gBlocksLock;
LargeBlock gBlocks[kMostBlocks];

size_t PageRounded(size_t size)
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

bool OnHugeBoundary(const void* p)
{
    return (reinterpret_cast<uintptr_t>(p) & (kHugePage - 1)) == 0;
}

// The length of the large block at p; 0 for any other pointer.
size_t LargeBlockLength(const void* p)
{
    if (p == nullptr || !OnHugeBoundary(p)) return 0;
    std::lock_guard<std::mutex> hold(gBlocksLock);
    for (const LargeBlock& block : gBlocks)
        if (block.at == p) return block.length;
    return 0;
}

// Room a zero block has beyond its size: a table that grows by a few entries stays where it is.
constexpr size_t kZeroBlockRoom = 64 * 1024;

// A new large block, or null when the mapping cannot be made (the caller falls back to the C
// library).
void* MapLarge(size_t size, bool zeroPages = false)
{
    const size_t length = PageRounded(size);
    if (length < size || length > SIZE_MAX - kHugePage) return nullptr;
    // Room to find a 2 MiB boundary; what lies before and after it is handed back.
    auto* mapped = static_cast<unsigned char*>(mmap(
        nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (mapped == MAP_FAILED) return nullptr;
    const uintptr_t at = (reinterpret_cast<uintptr_t>(mapped) + kHugePage - 1) & ~(kHugePage - 1);
    auto* block = reinterpret_cast<unsigned char*>(at);
    if (block > mapped) munmap(mapped, static_cast<size_t>(block - mapped));
    const size_t after = static_cast<size_t>((mapped + length + kHugePage) - (block + length));
    if (after > 0) munmap(block + length, after);
    // Hints: without huge pages the block is an ordinary mapping, and without the zero pages
    // mapped ahead each page is mapped to it when first read.
    if (zeroPages) {
        madvise(block, length, MADV_NOHUGEPAGE);
        madvise(block, length, MADV_POPULATE_READ);
    } else {
        madvise(block, length, MADV_HUGEPAGE);
    }
    {
        std::lock_guard<std::mutex> hold(gBlocksLock);
        for (LargeBlock& entry : gBlocks) {
            if (entry.at != nullptr) continue;
            entry = {block, length};
            return block;
        }
    }
    munmap(block, length);
    return nullptr;
}

// Unmaps p when it is a large block; false for any other pointer.
bool UnmapLarge(void* p)
{
    if (p == nullptr || !OnHugeBoundary(p)) return false;
    size_t length = 0;
    {
        std::lock_guard<std::mutex> hold(gBlocksLock);
        for (LargeBlock& entry : gBlocks) {
            if (entry.at != p) continue;
            length = entry.length;
            entry = {nullptr, 0};
            break;
        }
    }
    if (length == 0) return false;
    munmap(p, length);
    return true;
}

void* AllocateBlock(void*, size_t size)
{
    if (size >= kLargeBlock) {
        if (void* block = MapLarge(size)) return block;
    }
    return std::malloc(size);
}

void FreeBlock(void*, void* p)
{
    if (!UnmapLarge(p)) std::free(p);
}

// A large block keeps its mapping while the new size fits in it, and moves to a new block
// otherwise; a block of the C library stays one.
void* ResizeBlock(void* user, void* p, size_t size)
{
    const size_t length = LargeBlockLength(p);
    if (length == 0) return std::realloc(p, size);
    if (size <= length) return p;
    void* moved = AllocateBlock(user, size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, p, length);
    FreeBlock(user, p);
    return moved;
}

} // namespace

const fz_alloc_context kLargeBlockAllocator{nullptr, AllocateBlock, ResizeBlock, FreeBlock};

void* NewZeroBlock(size_t size)
{
    // A huge page would be cleared whole at the first write into it.
    return size <= SIZE_MAX - kZeroBlockRoom ? MapLarge(size + kZeroBlockRoom, true) : nullptr;
}

bool IsLargeBlock(const void* p)
{
    return LargeBlockLength(p) != 0;
}
