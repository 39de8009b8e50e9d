/*
 * Hashes blocks of bytes and wide strings, and keeps a list of owned strings that is searched
 * without regard to case. The string hash first folds its text to one byte per character, so
 * strings that differ only in the case of ASCII letters hash alike. The list works out each
 * string's hash once, when it is added, and a search compares hashes before it looks at any text.
 */
#include "pdf/base/StrHash.h"

#include "pdf/base/StrUtil.h"
#include "pdf/base/Vec.h"

namespace {

constexpr UINT kMurmurMultiplier = 0x5bd1e995;
constexpr int kMurmurShift = 24;
constexpr UINT kMurmurSeed = 0x1505;
constexpr WCHAR kLastAscii = 127;
constexpr char kNonAsciiByte = static_cast<char>(128);

} // namespace

UINT MurmurHash2(const void* key, size_t len)
{
    const auto* data = static_cast<const BYTE*>(key);
    // The length enters the seed modulo 2^32, as a 32-bit length would.
    UINT h = kMurmurSeed ^ static_cast<UINT>(len);
    while (len >= 4) {
        // The word is put together byte by byte, lowest first, so the result depends neither on
        // the machine's byte order nor on the alignment of key.
        UINT k = static_cast<UINT>(data[0]) | static_cast<UINT>(data[1]) << 8 |
                 static_cast<UINT>(data[2]) << 16 | static_cast<UINT>(data[3]) << 24;
        k *= kMurmurMultiplier;
        k ^= k >> kMurmurShift;
        k *= kMurmurMultiplier;
        h *= kMurmurMultiplier;
        h ^= k;
        data += 4;
        len -= 4;
    }
    switch (len) {
    case 3: h ^= static_cast<UINT>(data[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<UINT>(data[1]) << 8; [[fallthrough]];
    case 1:
        h ^= data[0];
        h *= kMurmurMultiplier;
        break;
    default: break;
    }
    h ^= h >> 13;
    h *= kMurmurMultiplier;
    h ^= h >> 15;
    return h;
}

UINT GetStringHashI(const WCHAR* s)
{
    Vec<char> bytes;
    for (; s != nullptr && *s != 0; ++s) {
        WCHAR c = *s;
        // Different characters above 127 collide here on purpose; FindI tells them apart by
        // comparing the text.
        if (c > kLastAscii)
            bytes.Append(kNonAsciiByte);
        else
            bytes.Append(static_cast<char>(c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c));
    }
    return MurmurHash2(bytes.LendData(), bytes.Size());
}

WStrHashList::WStrHashList(Allocator* strAllocator, Allocator* arrayAllocator)
    : m_strAllocator(strAllocator), m_items(0, arrayAllocator)
{
}

WStrHashList::~WStrHashList()
{
    for (size_t i = 0; i < m_items.Size(); ++i)
        FreeWith(m_strAllocator, m_items.At(i).str);
}

void WStrHashList::Append(WCHAR* s)
{
    m_items.Append(Item{s, GetStringHashI(s)});
}

int WStrHashList::FindI(const WCHAR* s) const
{
    UINT hash = GetStringHashI(s);
    for (size_t i = 0; i < m_items.Size(); ++i) {
        const Item& item = m_items.At(i);
        if (item.hash != hash) continue;
        // The pointer test lets a null search find a null entry.
        if (item.str == s || (item.str != nullptr && s != nullptr && str::EqI(item.str, s)))
            return static_cast<int>(i);
    }
    return -1;
}
