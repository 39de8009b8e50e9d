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

} // namespace pixelrows
