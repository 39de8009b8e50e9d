/*
 * Implements a hash table with chained buckets and, on top of it, a map from wide strings to ints.
 * The map keeps the table header, the entries and the key copies in its own pool, while bucket
 * arrays come from the C heap and are freed separately. Lookup and insertion share one search and
 * differ only in whether an allocator is passed. After an insertion the map fills in the key
 * before the table may grow, because growing hashes every stored key again.
 */
#include "pdf/base/Dict.h"

#include "pdf/base/StrHash.h"
#include "pdf/base/StrUtil.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace dict {

namespace {

constexpr size_t kPoolMinBlockSize = 4096;
// Entries and the header hold pointers: pieces keep pointer alignment (4 on 32-bit builds).
constexpr size_t kPoolRounding = alignof(HashTableEntry);

// The smallest power of two, doubling from 1, that is at least n; the largest size_t when the
// doubling overflows.
size_t RoundUpToPowerOfTwo(size_t n)
{
    size_t size = 1;
    while (size < n) {
        if (size > std::numeric_limits<size_t>::max() / 2)
            return std::numeric_limits<size_t>::max();
        size *= 2;
    }
    return size;
}

// calloc zeroes the array, so each bucket starts as an empty chain. The array must be released
// with std::free, not with the pool.
HashTableEntry** AllocBuckets(size_t n)
{
    auto** buckets = static_cast<HashTableEntry**>(std::calloc(n, sizeof(HashTableEntry*)));
    if (buckets == nullptr) StopProcess("dict: out of memory for buckets");
    return buckets;
}

template <typename C> bool KeysEqual(const void* k1, const void* k2)
{
    // Covers two null keys as well as the same pointer; past the next line both keys can be read.
    if (k1 == k2) return true;
    if (k1 == nullptr || k2 == nullptr) return false;
    const auto* a = static_cast<const C*>(k1);
    const auto* b = static_cast<const C*>(k2);
    // The terminator takes part in the comparison: "ab" and "abc" differ at index 2, so the loop
    // never runs past the end of the shorter key.
    for (; *a == *b; ++a, ++b)
        if (*a == 0) return true;
    return false;
}

} // namespace

HasherComparator::~HasherComparator() = default;

UINT StrKeyHasherComparator::Hash(const void* key)
{
    const auto* s = static_cast<const char*>(key);
    return MurmurHash2(s, str::Len(s));
}

bool StrKeyHasherComparator::Equal(const void* k1, const void* k2)
{
    return KeysEqual<char>(k1, k2);
}

UINT WStrKeyHasherComparator::Hash(const void* key)
{
    const auto* s = static_cast<const WCHAR*>(key);
    // The hash takes a length in bytes, so the count of code units is scaled; the terminator is
    // left out.
    return MurmurHash2(s, str::Len(s) * sizeof(WCHAR));
}

bool WStrKeyHasherComparator::Equal(const void* k1, const void* k2)
{
    return KeysEqual<WCHAR>(k1, k2);
}

WStrKeyHasherComparator g_wstrKeyHasherComparator;

HashTable::HashTable(size_t /*requestedSize*/, HasherComparator* hc) : hasherComparator(hc)
{
    nEntries = RoundUpToPowerOfTwo(kInitialBuckets);
    entries = AllocBuckets(nEntries);
}

HashTable::~HashTable()
{
    std::free(entries);
}

HashTableEntry* HashTable::FindOrInsert(const void* key, Allocator* allocator, bool* inserted)
{
    *inserted = false;
    size_t pos = static_cast<size_t>(hasherComparator->Hash(key)) % nEntries;
    for (HashTableEntry* e = entries[pos]; e != nullptr; e = e->next)
        if (hasherComparator->Equal(key, e->key)) return e;
    if (allocator == nullptr) return nullptr;
    HashTableEntry* e = freeList;
    if (e != nullptr) {
        freeList = e->next;
    } else {
        e = static_cast<HashTableEntry*>(allocator->Alloc(sizeof(HashTableEntry)));
        if (e == nullptr) StopProcess("dict: out of memory for an entry");
    }
    // Zeroing also wipes the next link, so it has to come before the entry is put at the head of
    // its chain.
    std::memset(static_cast<void*>(e), 0, sizeof(*e));
    e->next = entries[pos];
    entries[pos] = e;
    ++nUsed;
    // Counts insertions into a bucket already in use; Grow does not recompute it.
    if (e->next != nullptr) ++nCollisions;
    *inserted = true;
    return e;
}

void HashTable::Grow()
{
    // One more than a power of two rounds up to the next: 16384 buckets become 32768.
    size_t newSize = RoundUpToPowerOfTwo(nEntries + 1);
    HashTableEntry** newEntries = AllocBuckets(newSize);
    for (size_t i = 0; i < nEntries; ++i) {
        for (HashTableEntry* e = entries[i]; e != nullptr;) {
            // Saved first, because relinking the entry overwrites its next pointer. Entries are
            // moved, not copied, so pointers to them stay valid.
            HashTableEntry* next = e->next;
            size_t pos = static_cast<size_t>(hasherComparator->Hash(e->key)) % newSize;
            e->next = newEntries[pos];
            newEntries[pos] = e;
            e = next;
        }
    }
    std::free(entries);
    ++nResizes;
    entries = newEntries;
    nEntries = newSize;
}

WStrIntMap::WStrIntMap(size_t requestedSize)
{
    pool.minBlockSize = kPoolMinBlockSize;
    pool.allocRounding = kPoolRounding;
    void* mem = pool.Alloc(sizeof(HashTable));
    h = new (mem) HashTable(requestedSize, &g_wstrKeyHasherComparator);
}

WStrIntMap::~WStrIntMap()
{
    // The header lives in the pool: only its bucket array needs releasing before the pool goes.
    h->~HashTable();
}

bool WStrIntMap::Insert(const WCHAR* key, int val, int* existingValOut)
{
    bool inserted;
    HashTableEntry* e = h->FindOrInsert(key, &pool, &inserted);
    if (!inserted) {
        if (existingValOut != nullptr) *existingValOut = e->val;
        return false;
    }
    // A null key stays null so that it keeps matching only null.
    void* copy = nullptr;
    if (key != nullptr) {
        size_t cb = (str::Len(key) + 1) * sizeof(WCHAR);
        copy = pool.Alloc(cb);
        std::memcpy(copy, key, cb);
    }
    e->key = copy;
    e->val = val;
    // Grows at one and a half entries per bucket: with 16384 buckets, at the 24576th entry. The
    // new entry's key must be set by now, since Grow hashes it.
    if (h->nUsed >= (h->nEntries * 3) >> 1) h->Grow();
    return true;
}

bool WStrIntMap::Get(const WCHAR* key, int* valOut)
{
    bool inserted;
    HashTableEntry* e = h->FindOrInsert(key, nullptr, &inserted);
    if (e == nullptr) return false;
    if (valOut != nullptr) *valOut = e->val;
    return true;
}

} // namespace dict
