// What the JPEG XR decoding program writes back to the imaging component: a fixed header, then,
// when the header says so, the pixels of the whole image in its own layout, rows packed tight.
// Both ends are built from the same tree for the same machine, so the header is in the machine's
// own byte order.
#pragma once

#include <cstdint>

namespace zelvane::wic {

// The decoded layouts the component hands out, as numbers on the wire; everything else the codec
// can hold is Unsupported.
enum class JxrLayout : uint32_t {
    Unsupported,
    Bgr24,
    Rgb24,
    Bgr32,
    Bgra32,
    Pbgra32,
    Rgba32,
    Gray8
};

enum class JxrReplyStatus : uint32_t {
    Pixels = 0,   // the pixels follow the header
    NoPixels = 1, // the header read well, but the layout is not one handed out or the
                  // codestream failed: no pixels follow
};

struct JxrReplyHeader {
    char magic[4];
    JxrReplyStatus status;
    uint32_t width, height;
    JxrLayout layout;
    uint32_t reserved;
    double dpiX, dpiY;
};
static_assert(sizeof(JxrReplyHeader) == 40);

inline constexpr char kJxrReplyMagic[4] = {'Z', 'J', 'X', '1'};

// No image, encoded or decoded, is held in more bytes than a signed 32-bit size can count.
inline constexpr uint64_t kJxrMaxImageBytes = 0x7FFFFFFF;

inline constexpr uint32_t JxrBytesPerPixel(JxrLayout layout)
{
    switch (layout) {
    case JxrLayout::Bgr24:
    case JxrLayout::Rgb24: return 3;
    case JxrLayout::Bgr32:
    case JxrLayout::Bgra32:
    case JxrLayout::Pbgra32:
    case JxrLayout::Rgba32: return 4;
    case JxrLayout::Gray8: return 1;
    case JxrLayout::Unsupported: break;
    }
    return 0;
}

// Bytes of a tightly packed image, or 0 when there is none or it would pass the bound.
inline constexpr uint64_t JxrImageBytes(uint32_t width, uint32_t height, uint32_t bytesPerPixel)
{
    if (width == 0 || height == 0 || bytesPerPixel == 0) return 0;
    const uint64_t row = uint64_t{width} * bytesPerPixel;
    return row > kJxrMaxImageBytes / height ? 0 : row * height;
}

} // namespace zelvane::wic
