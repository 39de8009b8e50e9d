// The conversions run over every pixel of every rendered page, so their inner loops matter as
// much as the drawing: a run check compares whole words, and opaque RGB rows are reordered
// four pixels a time by a byte shuffle where the processor has one.
#include "pdf/engine/PixelRows.h"

#if defined(__x86_64__)
#include <tmmintrin.h>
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
#endif

} // namespace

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
