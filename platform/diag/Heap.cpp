// Private heaps: first-fit blocks in anonymous mappings. A heap takes its own spin lock, never the
// C heap's, so a reporter can allocate while the crashed thread holds malloc's lock.
#include "platform/diag/Diag.h"
#include "platform/diag/DiagInternal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace {

// Serves allocations from a list of mapped chunks, each a header followed by blocks laid end to
// end, so a block's size is also the step to the next one. The handle is the address of the heap's
// record, which sits in the first chunk and is checked by its magic on entry. Allocating, resizing
// and freeing work on the list under the heap's lock. Freeing only marks a block for reuse;
// mappings go back to the system when the heap is destroyed.
constexpr size_t kAlign = 16;
constexpr uint64_t kHeapMagic = 0x5a48454150000001ULL;

struct Chunk {
    Chunk* next;
    size_t size; // of the whole mapping
    size_t used; // bytes handed out from its start, headers included
    // Brings the header to 32 bytes, a multiple of kAlign.
    size_t pad;
};
struct Block {
    size_t size; // usable bytes after the header
    size_t free;
};
struct Heap {
    uint64_t magic;
    std::atomic_flag lock;
    Chunk* chunks;
    size_t nextChunkSize;
    size_t maximum; // 0: grows without limit
    size_t mapped;
};
// Mappings start on a page boundary, so headers in multiples of 16 keep every returned pointer
// 16-byte aligned.
static_assert(sizeof(Chunk) % kAlign == 0 && sizeof(Block) % kAlign == 0);

size_t RoundUp(size_t n, size_t to)
{
    return (n + to - 1) / to * to;
}

// Not recursive: a thread that takes it twice spins for ever, so helpers such as AllocLocked and
// Owns expect the caller to hold it.
class HeapLock {
public:
    explicit HeapLock(Heap* heap) : m_heap(heap)
    {
        while (m_heap->lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~HeapLock() { m_heap->lock.clear(std::memory_order_release); }
    HeapLock(const HeapLock&) = delete;
    HeapLock& operator=(const HeapLock&) = delete;

private:
    Heap* m_heap;
};

Heap* ToHeap(HANDLE h)
{
    auto* heap = static_cast<Heap*>(h);
    return heap != nullptr && heap->magic == kHeapMagic ? heap : nullptr;
}

Chunk* MapChunk(size_t size)
{
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* chunk = static_cast<Chunk*>(p);
    chunk->next = nullptr;
    chunk->size = size;
    chunk->used = sizeof(Chunk);
    return chunk;
}

Block* BlockOf(void* p)
{
    return reinterpret_cast<Block*>(static_cast<char*>(p) - sizeof(Block));
}

void* AllocLocked(Heap* heap, size_t n)
{
    size_t need = RoundUp(n == 0 ? 1 : n, kAlign);
    // Rounding a size near the top of size_t wraps to a small number, which this catches.
    if (need < n) return nullptr;
    // A freed block that is large enough.
    for (Chunk* c = heap->chunks; c != nullptr; c = c->next) {
        for (size_t off = sizeof(Chunk); off < c->used;) {
            auto* b = reinterpret_cast<Block*>(reinterpret_cast<char*>(c) + off);
            // The block is handed out whole, never split, so its size stays valid as the step to
            // the next block.
            if (b->free != 0 && b->size >= need) {
                b->free = 0;
                return b + 1;
            }
            off += sizeof(Block) + b->size;
        }
    }
    // Room at the end of a chunk, else a new chunk.
    Chunk* c = heap->chunks;
    // used never exceeds size, so the subtraction cannot wrap.
    while (c != nullptr && c->size - c->used < sizeof(Block) + need)
        c = c->next;
    if (c == nullptr) {
        size_t size = heap->nextChunkSize;
        // With nextChunkSize at 131072, a request for 200000 bytes needs 200048 with both headers,
        // so the chunk becomes 262144 and the next one starts at 524288.
        while (size < sizeof(Chunk) + sizeof(Block) + need)
            size *= 2;
        // The limit counts whole mappings, not bytes handed out.
        if (heap->maximum != 0 && heap->mapped + size > heap->maximum) return nullptr;
        c = MapChunk(size);
        if (c == nullptr) return nullptr;
        heap->mapped += size;
        heap->nextChunkSize = size * 2;
        c->next = heap->chunks;
        heap->chunks = c;
    }
    auto* b = reinterpret_cast<Block*>(reinterpret_cast<char*>(c) + c->used);
    b->size = need;
    b->free = 0;
    c->used += sizeof(Block) + need;
    return b + 1;
}

bool Owns(Heap* heap, void* p)
{
    for (Chunk* c = heap->chunks; c != nullptr; c = c->next) {
        char* start = reinterpret_cast<char*>(c);
        if (static_cast<char*>(p) > start && static_cast<char*>(p) < start + c->used) return true;
    }
    return false;
}

} // namespace

HANDLE HeapCreate(DWORD /*flOptions*/, SIZE_T dwInitialSize, SIZE_T dwMaximumSize)
{
    size_t page = 4096;
    size_t first = RoundUp(std::max<size_t>(dwInitialSize, 64 * 1024), page);
    // A maximum of 10000 gives a first chunk of 12288 bytes, three pages, instead of 65536.
    if (dwMaximumSize != 0) first = std::min(first, RoundUp(dwMaximumSize, page));
    Chunk* chunk = MapChunk(first);
    if (chunk == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The heap's own record sits in its first block, which is never free.
    auto* block = reinterpret_cast<Block*>(reinterpret_cast<char*>(chunk) + sizeof(Chunk));
    block->size = RoundUp(sizeof(Heap), kAlign);
    block->free = 0;
    chunk->used += sizeof(Block) + block->size;
    auto* heap = new (block + 1) Heap{};
    heap->magic = kHeapMagic;
    heap->lock.clear();
    heap->chunks = chunk;
    heap->nextChunkSize = first * 2;
    heap->maximum = dwMaximumSize;
    heap->mapped = first;
    return heap;
}

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes)
{
    Heap* heap = ToHeap(hHeap);
    if (heap == nullptr) return nullptr;
    void* p;
    {
        HeapLock guard(heap);
        p = AllocLocked(heap, dwBytes);
    }
    // Reused blocks keep their old contents. Clearing needs no lock, as the block is already
    // marked taken; it covers the rounded size, 32 bytes for a request of 20.
    if (p != nullptr && (dwFlags & HEAP_ZERO_MEMORY) != 0) std::memset(p, 0, BlockOf(p)->size);
    return p;
}

LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes)
{
    Heap* heap = ToHeap(hHeap);
    if (heap == nullptr || lpMem == nullptr) return nullptr;
    HeapLock guard(heap);
    if (!Owns(heap, lpMem)) return nullptr;
    Block* old = BlockOf(lpMem);
    // Shrinking, or growing within the rounded size, keeps the block and its address.
    if (old->size >= dwBytes) return lpMem;
    void* p = AllocLocked(heap, dwBytes);
    if (p == nullptr) return nullptr;
    std::memcpy(p, lpMem, old->size);
    if ((dwFlags & HEAP_ZERO_MEMORY) != 0)
        std::memset(static_cast<char*>(p) + old->size, 0, BlockOf(p)->size - old->size);
    // Freed only after the copy, so the new block cannot overlap the old one, and a failed
    // allocation leaves the old one intact.
    old->free = 1;
    return p;
}

BOOL HeapFree(HANDLE hHeap, DWORD /*dwFlags*/, LPVOID lpMem)
{
    Heap* heap = ToHeap(hHeap);
    if (heap == nullptr) return FALSE;
    if (lpMem == nullptr) return TRUE;
    HeapLock guard(heap);
    if (!Owns(heap, lpMem)) return FALSE;
    BlockOf(lpMem)->free = 1;
    return TRUE;
}

// Takes no lock, since the lock lies in the memory being unmapped: the caller must have ended all
// other use of the heap.
BOOL HeapDestroy(HANDLE hHeap)
{
    Heap* heap = ToHeap(hHeap);
    if (heap == nullptr) return FALSE;
    heap->magic = 0;
    // The record lives in the first chunk mapped, the last of the list: read the list first.
    Chunk* c = heap->chunks;
    while (c != nullptr) {
        Chunk* next = c->next;
        munmap(c, c->size);
        c = next;
    }
    return TRUE;
}
