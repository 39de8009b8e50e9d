// Images held in memory: their format, file extension and size from the header, and a GDI+
// bitmap of their pixels (TGA read here, WebP through libwebp, JPEG 2000 and JPEG files GDI+
// cannot decode through MuPDF, the rest through GDI+).
#pragma once

#include "pdf/base/EngineTypes.h"
#include "platform/ui/GdiPlus.h"

#include <cstddef>
#include <cstdint>

enum ImageDataFormat {
    Img_Unknown = 0,
    Img_BMP = 1,
    Img_GIF = 2,
    Img_JPEG = 3,
    Img_JXR = 4,
    Img_PNG = 5,
    Img_TGA = 6,
    Img_TIFF = 7,
    Img_WebP = 8,
    Img_JP2 = 9,
};

ImageDataFormat GfxFormatFromData(const char* data, size_t len);
// ".bmp" ... ".jp2"; null for an unknown format.
const WCHAR* GetImageFileExt(const char* data, size_t len);
// The most pixels a picture is decoded to: 32 Mi pixels, 128 MiB as 32-bit pixels.
inline constexpr uint64_t kMaxPicturePixels = uint64_t{32} << 20;
// A new bitmap the caller deletes, or null; null too for a picture whose header gives more than
// kMaxPicturePixels.
Gdiplus::Bitmap* BitmapFromImageData(const char* data, size_t len);
// A new bitmap of the picture scaled to exactly `size` (32 bpp ARGB), or null. A JPEG or JPEG XR
// picture much larger than that is decoded smaller by its decoder, by a power of two that keeps
// it at least as large as `size`, so a picture past kMaxPicturePixels still shows; another
// format is decoded whole, within the same bound.
Gdiplus::Bitmap* BitmapFromImageDataAtSize(const char* data, size_t len, SizeI size);
// 0 x 0 when unknown. A top-down BMP reports a negative height.
SizeI GetImageSizeFromData(const char* data, size_t len);
// The PNG encoder's class identifier; all zero when there is none.
CLSID GetPngEncoderClsid();

namespace tga {
bool IsTgaData(const char* data, size_t len);
Gdiplus::Bitmap* DecodeTga(const char* data, size_t len);
} // namespace tga
namespace webp {
Gdiplus::Bitmap* DecodeWebp(const char* data, size_t len);
} // namespace webp
Gdiplus::Bitmap* DecodeWithPdfLibrary(const char* data, size_t len);

// Little- or big-endian values out of a byte buffer.
class ByteReader {
public:
    ByteReader(const char* data, size_t len, bool isBigEndian = false)
        : m_isBigEndian(isBigEndian), m_curr(reinterpret_cast<const unsigned char*>(data)),
          m_left(len)
    {
    }
    // The caller checks that 4 bytes remain.
    DWORD ReadDWord();
    size_t Left() const { return m_left; }
    // Reads the format ('b' byte, 'w' 16 bits, 'd' 32 bits, a decimal count repeating the next
    // letter) from `offset` into `out`, each value in its own width. True when the whole format
    // was read and exactly filled the output.
    bool Unpack(void* out, size_t outSize, const char* format, size_t offset = 0) const;

private:
    bool m_isBigEndian;
    const unsigned char* m_curr;
    size_t m_left;
};
