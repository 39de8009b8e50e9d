// The state behind a GDI+ image, shared by the bitmap code, the decoders and the drawing code.
#pragma once

#include "platform/ui/GdiPlus.h"

#include <atomic>
#include <cairo.h>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace Gdiplus {

// The number of GdiplusStartup calls not yet shut down.
extern std::atomic<int> g_gdiplusUsers;

inline constexpr REAL kDefaultDpi = 96.0f;
// No bitmap's pixel buffer may exceed this many bytes.
inline constexpr std::uint64_t kMaxPixelBytes = 0x7FFFFFFF;

// Device pixels in one unit at the resolution (UnitDisplay, UnitPixel and UnitWorld: 1).
double PixelsPerUnit(Unit unit, REAL dpi);

// Rows padded to 4 bytes, as GDI+ lays them out. False (and nothing set) when a bitmap of that
// size would exceed kMaxPixelBytes or the format is not one this layer keeps.
bool PixelLayout(INT width, INT height, PixelFormat format, INT* stride, size_t* bytes);
bool IsSupportedFormat(PixelFormat format);

// The codecs of the stream images. The header is read when the image opens; the pixels at
// their first use.
enum class CodecKind { None, Bmp, Gif, Jpeg, Png, Tiff };

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

struct PropertyValue {
    PROPID id;
    WORD type;
    std::vector<BYTE> value;
};

struct ImageData {
    ImageData() = default;
    ~ImageData();
    ImageData(const ImageData&) = delete;
    ImageData& operator=(const ImageData&) = delete;

    INT width = 0;
    INT height = 0;
    PixelFormat format = PixelFormatUndefined;
    INT stride = 0;
    std::unique_ptr<BYTE, FreeDeleter> pixels; // null until allocated (or decoded)
    std::vector<ARGB> palette;
    UINT paletteFlags = 0;
    REAL dpiX = kDefaultDpi;
    REAL dpiY = kDefaultDpi;
    std::vector<PropertyValue> properties;

    // Undecoded stream images: the bytes, their codec and the outcome of the decode.
    std::vector<BYTE> encoded;
    CodecKind codec = CodecKind::None;
    bool decodeTried = false;
    Status decodeStatus = Ok;
    IStream* stream = nullptr;

    // An outstanding LockBits: a converted copy, or null when the caller got the rows themselves.
    bool locked = false;
    bool lockDirect = false;
    Rect lockRect{};
    std::unique_ptr<BYTE, FreeDeleter> lockCopy;

    // The cairo picture of the pixels; remade after the pixels change.
    mutable cairo_surface_t* view = nullptr;
    mutable bool viewStale = true;

    // Sets the size and format and allocates zeroed rows (calloc: pages a decoder never writes
    // cost nothing). Indexed formats get a gray ramp until a palette is set.
    Status Allocate(INT w, INT h, PixelFormat f);
    BYTE* Row(INT y) const { return pixels.get() + static_cast<size_t>(y) * stride; }
    // Decodes a stream image once; Ok when the pixels exist.
    Status EnsurePixels();
    void PixelsChanged() { viewStale = true; }
    // Writes a premultiplied ARGB32 surface of the same size back into the pixels.
    void StoreFromSurface(cairo_surface_t* surface);
};

// Pixel access in any kept format through straight ARGB.
ARGB ReadPixel(const ImageData& d, const BYTE* row, INT x);
void WritePixel(const ImageData& d, BYTE* row, INT x, ARGB argb);
// Converts one row of `count` pixels between two formats (palettes from the image).
void ConvertRow(const ImageData& d, const BYTE* src, PixelFormat srcFormat, BYTE* dst,
                PixelFormat dstFormat, INT count);

// The cairo face of a font program (face `index` of it) for drawing on `surface`: made once per
// program and surface and kept while the surface lives, so a document embeds each font once.
// Null when FreeType cannot read the program as a scalable font.
cairo_font_face_t* SurfaceFontFace(cairo_surface_t* surface, const BYTE* program, size_t size,
                                   INT index);

// Codecs (GdiPlusCodecs.cpp).
CodecKind SniffCodec(const BYTE* data, size_t size);
// Reads the header into width, height, format and resolution; false when it is not readable.
bool ReadCodecHeader(CodecKind kind, const BYTE* data, size_t size, ImageData& d);
// Decodes the pixels (Allocate included); false on bad or truncated data.
bool DecodeCodec(CodecKind kind, const BYTE* data, size_t size, ImageData& d);
// The PNG encoder: 8-bit RGBA, or RGB for formats without alpha.
Status EncodePng(ImageData& d, IStream* stream);

} // namespace Gdiplus
