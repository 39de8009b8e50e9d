/*
 * Takes storage from an Allocator or, when that pointer is null, from the C run-time heap, so a
 * piece must be released through the same source it came from. The base Allocator's operations end
 * in StopProcess, which traces the reason, writes it to stderr and aborts. PoolAllocator cuts its
 * pieces from a chain of zero-filled blocks that go back to the heap together in FreeAll;
 * StartIteration and GetNext walk the used bytes in the order they were handed out.
 */
#include "pdf/base/BaseUtil.h"

#include "pdf/base/StrUtil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

void StopProcess(const char* pszReason)
{
    if (pszReason == nullptr) pszReason = "fatal error";
    TraceLogF("StopProcess: %s", pszReason);
    // The trace may be off; whoever collects the crash still sees why.
    std::fprintf(stderr, "StopProcess: %s\n", pszReason);
    std::abort();
}

Allocator::~Allocator() = default;

void* Allocator::Alloc(size_t)
{
    StopProcess("Allocator::Alloc not provided");
}

void* Allocator::Realloc(void*, size_t)
{
    StopProcess("Allocator::Realloc not provided");
}

void Allocator::Free(void*)
{
    StopProcess("Allocator::Free not provided");
}

void* AllocWith(Allocator* pAllocator, size_t cb)
{
    return pAllocator != nullptr ? pAllocator->Alloc(cb) : std::malloc(cb);
}

WCHAR* Allocator::StrDup(Allocator* pAllocator, const WCHAR* s)
{
    if (s == nullptr) return nullptr;
    size_t cb = (str::Len(s) + 1) * sizeof(WCHAR);
    void* copy = AllocWith(pAllocator, cb);
    if (copy != nullptr) std::memcpy(copy, s, cb);
    return static_cast<WCHAR*>(copy);
}

void* ReallocWith(Allocator* pAllocator, void* pMem, size_t cb)
{
    return pAllocator != nullptr ? pAllocator->Realloc(pMem, cb) : std::realloc(pMem, cb);
}

void FreeWith(Allocator* pAllocator, void* pMem)
{
    if (pAllocator != nullptr)
        pAllocator->Free(pMem);
    else
        std::free(pMem);
}

PoolAllocator::~PoolAllocator()
{
    FreeAll();
}

void PoolAllocator::FreeAll()
{
    for (Block* b = firstBlock; b != nullptr;) {
        Block* next = b->next;
        std::free(b);
        b = next;
    }
    currBlock = nullptr;
    firstBlock = nullptr;
    iterBlock = nullptr;
    iterOffset = -1;
    // A caller's own allocRounding is lost here and has to be set again before the next Alloc;
    // minBlockSize is kept.
    allocRounding = kDefaultRounding;
}

void* PoolAllocator::Alloc(size_t cb)
{
    size_t rounding = allocRounding == 0 ? 1 : allocRounding;
    if (cb > std::numeric_limits<size_t>::max() - rounding) StopProcess("pool request too large");
    // Rounds up to a multiple of rounding: with 8, a request of 13 bytes gives 20 / 8 * 8 = 16.
    // The check above keeps the sum from wrapping.
    size_t rounded = (cb + rounding - 1) / rounding * rounding;
    // Only the newest block is tried. Space left over in earlier blocks stays unused, which keeps
    // the pieces in allocation order along the chain.
    if (currBlock == nullptr || currBlock->freeSpace < rounded) {
        size_t dataSize = rounded > minBlockSize ? rounded : minBlockSize;
        if (dataSize > std::numeric_limits<size_t>::max() - sizeof(Block))
            StopProcess("pool block too large");
        auto* block = static_cast<Block*>(std::calloc(1, sizeof(Block) + dataSize));
        if (block == nullptr) StopProcess("pool block allocation failed");
        block->dataSize = dataSize;
        block->freeSpace = dataSize;
        if (currBlock != nullptr)
            currBlock->next = block;
        else
            firstBlock = block;
        currBlock = block;
    }
    BYTE* piece = currBlock->Data() + (currBlock->dataSize - currBlock->freeSpace);
    currBlock->freeSpace -= rounded;
    return piece;
}

void PoolAllocator::SkipEmptyBlocks()
{
    while (iterBlock != nullptr && iterBlock->freeSpace == iterBlock->dataSize)
        iterBlock = iterBlock->next;
    iterOffset = iterBlock != nullptr ? 0 : -1;
}

void PoolAllocator::StartIteration()
{
    iterBlock = firstBlock;
    SkipEmptyBlocks();
}

void* PoolAllocator::GetNext(size_t cbPiece)
{
    if (iterBlock == nullptr || iterOffset < 0 || cbPiece == 0) return nullptr;
    void* piece = iterBlock->Data() + iterOffset;
    // The step must be the rounded size: pieces requested as 12 bytes with a rounding of 8 lie 16
    // apart, so cbPiece has to be 16.
    iterOffset += static_cast<ptrdiff_t>(cbPiece);
    if (static_cast<size_t>(iterOffset) >= iterBlock->dataSize - iterBlock->freeSpace) {
        iterBlock = iterBlock->next;
        SkipEmptyBlocks();
    }
    return piece;
}
