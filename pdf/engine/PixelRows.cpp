// The conversions run over every pixel of every rendered page, so their inner loops matter as
// much as the drawing: a run is measured 32 bytes a compare (8 without AVX2), and opaque RGB rows
// are reordered four pixels a time by a byte shuffle where the processor has one.
#include "pdf/engine/PixelRows.h"

#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pixelrows {

namespace {

constexpr int kRgb = 3;
constexpr int kBgrxBytes = 4;

// width pixels one by one; the last one, with no byte after it in an RGB row, by its bytes.
void ToBgrxScalar(const unsigned char* in, int n, int width, unsigned char* out)
{
    const int wordLoads = n > kRgb ? width : width - 1;
    int x = 0;
    for (; x < wordLoads; ++x, in += n, out += kBgrxBytes) {
        const std::uint32_t c = BgrxAtWord(in);
        std::memcpy(out, &c, sizeof c);
    }
    if (x < width) {
        const std::uint32_t c = BgrxAt(in);
        std::memcpy(out, &c, sizeof c);
    }
}

#if defined(__x86_64__)
// Four RGB pixels a step; each 16-byte load reads four bytes past its pixels, so the last
// pixels of the row (at least six) go one by one.
__attribute__((target("ssse3"))) int RgbToBgrxShuffled(const unsigned char* in, int width,
                                                       unsigned char* out)
{
    constexpr int kStep = 4;
    constexpr int kTail = 6;
    const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    int x = 0;
    for (; x + kTail <= width; x += kStep, in += kStep * kRgb, out += kStep * kBgrxBytes) {
        const __m128i rgb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(rgb, order));
    }
    return x;
}

bool HasShuffle()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

// How many bytes from the start equal the ones 3 before them, 32 a compare: up to the first that
// differs, or to where fewer than 32 are left.
__attribute__((target("avx2"))) int RepeatedBytesWide(const unsigned char* in, int bytes)
{
    constexpr int kVector = 32;
    int i = 0;
    for (; i + kVector <= bytes; i += kVector) {
        const __m256i now = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - kRgb));
        const auto same =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(now, before)));
        if (same != ~std::uint32_t{0}) return i + std::countr_one(same);
    }
    return i;
}

bool HasWideCompare()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Blocks of eight pixels from the right end of the row, each loaded (32 bytes, the last four
// unused) before its words are stored: a block's words start at 4x, past every byte of the
// pixels left of it (below 3x), and its pixels (3x to 3x + 24) lie below every word stored
// before it (from 4x + 32). The pixels left of the last block (fewer than eight) are left to the
// caller; returns how many.
__attribute__((target("avx2"))) int BgrToBgrxInPlaceWide(unsigned char* row, int width)
{
    constexpr int kStep = 8;
    const __m256i order = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0,
                                           1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    int x = width - kStep;
    // The last block's loads end 4 bytes past its pixels: inside a row of width words.
    for (; x >= 0; x -= kStep) {
        const unsigned char* in = row + static_cast<size_t>(x) * kRgb;
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
        const __m256i bgr = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + static_cast<size_t>(x) * kBgrxBytes),
                            _mm256_or_si256(_mm256_shuffle_epi8(bgr, order), opaque));
    }
    return x + kStep;
}
#endif

// The same from byte `from` on, 8 bytes a compare, to the end.
int RepeatedBytes(const unsigned char* in, int from, int bytes)
{
    int i = from;
    for (; i + static_cast<int>(sizeof(std::uint64_t)) <= bytes;
         i += static_cast<int>(sizeof(std::uint64_t))) {
        std::uint64_t now, before;
        std::memcpy(&now, in + i, sizeof now);
        std::memcpy(&before, in + i - kRgb, sizeof before);
        // Little-endian: the lowest set bit belongs to the first byte that differs.
        if (now != before) return i + std::countr_zero(now ^ before) / 8;
    }
    while (i < bytes && in[i] == in[i - kRgb])
        ++i;
    return i;
}

} // namespace

int RepeatsOfPrevious3(const unsigned char* in, int count)
{
    const int bytes = count * kRgb;
    int same = 0;
#if defined(__x86_64__)
    // Up to the first byte that differs, or to the last few; the rest goes 8 bytes a compare.
    if (HasWideCompare()) same = RepeatedBytesWide(in, bytes);
#endif
    return RepeatedBytes(in, same, bytes) / kRgb;
}

void ToBgrx(const unsigned char* in, int n, int width, unsigned char* out)
{
    int done = 0;
#if defined(__x86_64__)
    if (n == kRgb && HasShuffle()) done = RgbToBgrxShuffled(in, width, out);
#endif
    ToBgrxScalar(in + static_cast<size_t>(done) * static_cast<size_t>(n), n, width - done,
                 out + static_cast<size_t>(done) * kBgrxBytes);
}

void BgrToBgrxInPlace(unsigned char* row, int width)
{
#if defined(__x86_64__)
    // Rows of fewer than eight pixels go by words.
    if (width >= 8 && HasWideCompare()) width = BgrToBgrxInPlaceWide(row, width);
#endif
    // From the right: pixel i's word goes to 4i, past every byte of the pixels still to move
    // (they end by 3i), and its load, one byte past the pixel, reads nothing moved yet (the
    // words moved start at 4i + 4 > 3i + 3).
    for (int i = width - 1; i > 0; --i) {
        std::uint32_t word;
        std::memcpy(&word, row + static_cast<size_t>(i) * kRgb, sizeof word);
        word |= 0xFF000000u;
        std::memcpy(row + static_cast<size_t>(i) * kBgrxBytes, &word, sizeof word);
    }
    if (width > 0) row[kRgb] = 0xFF;
}

} // namespace pixelrows
