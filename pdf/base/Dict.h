// A chained hash table keyed by strings, and the wide-string-to-int map built on it. The table
// owns neither keys nor values; the map copies its keys into its own pool.
#pragma once

#include "pdf/base/BaseUtil.h"
#include "platform/core/WinTypes.h"

#include <cstddef>

namespace dict {

// Hashing and equality of keys; a table keeps one for its lifetime.
class HasherComparator {
public:
    HasherComparator() = default;
    HasherComparator(const HasherComparator&) = delete;
    HasherComparator& operator=(const HasherComparator&) = delete;
    virtual UINT Hash(const void* key) = 0;
    virtual bool Equal(const void* k1, const void* k2) = 0;
    virtual ~HasherComparator();
};

// Zero-terminated narrow keys, compared byte by byte (case matters).
class StrKeyHasherComparator : public HasherComparator {
public:
    UINT Hash(const void* key) override;
    bool Equal(const void* k1, const void* k2) override;
};

// Zero-terminated wide keys, compared code unit by code unit (case matters).
class WStrKeyHasherComparator : public HasherComparator {
public:
    UINT Hash(const void* key) override;
    bool Equal(const void* k1, const void* k2) override;
};

// The one wide-key policy every wide table shares.
extern WStrKeyHasherComparator g_wstrKeyHasherComparator;

struct HashTableEntry {
    const void* key;
    int val;
    HashTableEntry* next;
};

class HashTable {
public:
    static constexpr size_t kInitialBuckets = 0x4000;

    // The requested size is only a hint; every table starts with kInitialBuckets buckets.
    HashTable(size_t requestedSize, HasherComparator* hc);
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;
    // Frees the bucket array; entries belong to the allocator that made them.
    ~HashTable();

    // Finds the entry of an equal key; else, given an allocator, links a fresh zeroed entry
    // (key and value for the caller to fill) and sets *inserted. Without one: null.
    HashTableEntry* FindOrInsert(const void* key, Allocator* allocator, bool* inserted);
    // Doubles the bucket count and rehashes.
    void Grow();

    HashTableEntry** entries = nullptr;
    HashTableEntry* freeList = nullptr;
    size_t nEntries = 0; // buckets, a power of two
    size_t nUsed = 0;
    size_t nResizes = 0;
    size_t nCollisions = 0;
    HasherComparator* hasherComparator;
};

class WStrIntMap {
public:
    explicit WStrIntMap(size_t requestedSize = 0);
    WStrIntMap(const WStrIntMap&) = delete;
    WStrIntMap& operator=(const WStrIntMap&) = delete;
    ~WStrIntMap();

    // A new key is copied and stored with val (true). An existing key keeps its value, which
    // goes to *existingValOut when given (false).
    bool Insert(const WCHAR* key, int val, int* existingValOut);
    // The value of a key, without inserting anything.
    bool Get(const WCHAR* key, int* valOut);

    PoolAllocator pool;
    HashTable* h;
};

} // namespace dict
