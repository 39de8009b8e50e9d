// The viewer's lowest helpers: the one way the process stops when it cannot go on, and heap
// allocation through an optional allocator.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstddef>

// Writes one trace line with the reason, then aborts. Growth that cannot be satisfied and calls
// of operations an allocator does not provide end here, so no caller ever sees short storage.
[[noreturn]] void StopProcess(const char* pszReason);

// A memory source handed to containers. An operation a concrete allocator does not provide
// stops the process.
class Allocator {
public:
    Allocator() = default;
    virtual ~Allocator();
    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    virtual void* Alloc(size_t cb);
    virtual void* Realloc(void* pMem, size_t cb);
    virtual void Free(void* pMem);

    // A copy of s through the allocator (the C run-time heap without one); null for a null s or
    // no memory.
    static WCHAR* StrDup(Allocator* pAllocator, const WCHAR* s);
};

// Through the allocator when there is one, else the C run-time heap.
void* AllocWith(Allocator* pAllocator, size_t cb);
void* ReallocWith(Allocator* pAllocator, void* pMem, size_t cb);
void FreeWith(Allocator* pAllocator, void* pMem);

// Many small zero-filled pieces, released together when the pool goes. Pieces never move and
// are never freed one by one.
class PoolAllocator : public Allocator {
public:
    struct Block {
        Block* next;
        size_t dataSize;
        size_t freeSpace;
        BYTE* Data() { return reinterpret_cast<BYTE*>(this + 1); }
    };

    static constexpr size_t kDefaultMinBlockSize = 4096;
    static constexpr size_t kDefaultRounding = 8;

    PoolAllocator() = default;
    ~PoolAllocator() override;

    void* Alloc(size_t cb) override;
    // Realloc is not provided: the base stops the process.
    void Free(void*) override {}
    void FreeAll();

    // Walks pieces of one size in allocation order: StartIteration, then GetNext until null.
    void StartIteration();
    void* GetNext(size_t cbPiece);

    size_t minBlockSize = kDefaultMinBlockSize;
    size_t allocRounding = kDefaultRounding; // set before the first request
    Block* currBlock = nullptr;
    Block* firstBlock = nullptr;
    Block* iterBlock = nullptr;
    ptrdiff_t iterOffset = -1;

private:
    void SkipEmptyBlocks();
};
