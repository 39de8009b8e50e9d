// Rows of a rendered pixmap (components R, G, B first, then anything) read the way a bitmap
// for the screen stores them: colour-table words and B, G, R, 0 pixels.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace pixelrows {

// Words are read and written as the little-endian colour-table and pixel layouts.
static_assert(std::endian::native == std::endian::little);

// A pixel's colour as a colour-table entry read as a little-endian word: blue, green, red and
// a zero byte.
inline std::uint32_t BgrxAt(const unsigned char* in)
{
    return static_cast<std::uint32_t>(in[2]) | (static_cast<std::uint32_t>(in[1]) << 8) |
           (static_cast<std::uint32_t>(in[0]) << 16);
}

// The same from one unaligned load, which also reads the byte after the pixel: that byte must
// lie inside the row. The byte swap turns R, G, B, x into x, B, G, R and the shift drops x.
inline std::uint32_t BgrxAtWord(const unsigned char* in)
{
    std::uint32_t word;
    std::memcpy(&word, in, sizeof word);
    return __builtin_bswap32(word) >> 8;
}

// How many of the count pixels at in (3 bytes each) repeat the pixel just before in, counted up
// to the first that does not: every byte of a repeat equals the one 3 bytes before it. Reads
// nothing outside the pixel before in and the count pixels.
int RepeatsOfPrevious3(const unsigned char* in, int count);

// Pixels a look before a run is measured takes at once (BlockRepeatsPrevious3).
constexpr int kRepeatBlock = 8;

// Whether the kRepeatBlock pixels at in (3 bytes each) all repeat the pixel before in: a cheap
// look before a run is measured. Reads the pixel before in and those 8 pixels only.
inline bool BlockRepeatsPrevious3(const unsigned char* in)
{
    std::uint64_t now[3], before[3];
    static_assert(sizeof now == kRepeatBlock * 3);
    std::memcpy(now, in, sizeof now);
    std::memcpy(before, in - 3, sizeof before);
    return ((now[0] ^ before[0]) | (now[1] ^ before[1]) | (now[2] ^ before[2])) == 0;
}

// width pixels of n components (n >= 3) as B, G, R, 0 words at out.
void ToBgrx(const unsigned char* in, int n, int width, unsigned char* out);

} // namespace pixelrows
