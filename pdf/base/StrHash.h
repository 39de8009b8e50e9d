// The string hash of the viewer's hash tables and page lists.
#pragma once

#include "pdf/base/Vec.h"
#include "platform/core/WinTypes.h"

#include <cstddef>

// 32-bit MurmurHash2 (seed 0x1505); tail bytes are taken as unsigned.
UINT MurmurHash2(const void* key, size_t len);

// Case-insensitive hash of a wide string: ASCII letters lower-cased, every character above
// 127 counted as the same byte 128. A null string hashes like the empty one.
UINT GetStringHashI(const WCHAR* s);

// Owned wide strings with their case-insensitive hashes, looked up ignoring case: the CHM
// engine's page URLs, archive entry names, the seen paths of the editor detection.
class WStrHashList {
public:
    struct Item {
        WCHAR* str;
        UINT hash;
    };

    // The strings are freed through strAllocator and the item array lives in arrayAllocator;
    // none means the C run-time heap.
    explicit WStrHashList(Allocator* strAllocator = nullptr, Allocator* arrayAllocator = nullptr);
    ~WStrHashList();
    WStrHashList(const WStrHashList&) = delete;
    WStrHashList& operator=(const WStrHashList&) = delete;

    // Takes ownership of s (allocated as the string allocator frees).
    void Append(WCHAR* s);
    // The index of the first entry with the same hash that is s itself or equal to it ignoring
    // case; -1 when there is none.
    int FindI(const WCHAR* s) const;
    size_t Count() const { return m_items.Size(); }
    const WCHAR* At(size_t i) const { return m_items.At(i).str; }

private:
    Allocator* m_strAllocator;
    Vec<Item> m_items;
};
