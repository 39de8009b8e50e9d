// The decoders behind Image::FromStream (BMP read here; GIF, JPEG, PNG and TIFF through their
// libraries) and the PNG encoder. Every reader bounds its reads by the data it was given.
#include "platform/ui/GdiPlusInternal.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace Gdiplus {

namespace {

// Pixels per metre times this gives dots per inch, so 2835 becomes about 72; EncodePng divides by
// it to go the other way.
constexpr double kInchesPerMetre = 0.0254;
constexpr double kCentimetresPerInch = 2.54;

// Built from single bytes, so neither the host's byte order nor the pointer's alignment matters.
// No length is passed: the caller must have checked that the bytes are there, here and in Le32.
UINT Le16(const BYTE* p)
{
    return p[0] | (static_cast<UINT>(p[1]) << 8);
}
DWORD Le32(const BYTE* p)
{
    return p[0] | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}

// ---------------------------------------------------------------------------------------------
// BMP

constexpr size_t kBmpFileHeader = 14;
constexpr DWORD kBmpCoreHeader = 12;
constexpr DWORD kBmpInfoHeader = 40;
constexpr DWORD kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3, kBiAlphaBitfields = 6;

// ParseBmp fills this for both the header-only path and the full decode. After a successful parse
// the height is positive, and compression reads kBiRgb even for bit-field files whose masks match
// a layout the bitmap already has.
struct BmpInfo {
    INT width = 0;
    INT height = 0;
    bool topDown = false;
    UINT bits = 0;
    DWORD compression = kBiRgb;
    DWORD masks[4] = {0, 0, 0, 0}; // red, green, blue, alpha
    size_t pixelOffset = 0;
    // Built in two steps: first the size of masks that trail a 40-byte header, then the headers
    // themselves are added.
    size_t paletteOffset = 0;
    UINT paletteEntries = 0;
    UINT paletteEntryBytes = 4;
    PixelFormat format = PixelFormatUndefined;
    REAL dpiX = kDefaultDpi;
    REAL dpiY = kDefaultDpi;
};

// The alpha mask must be zero too, so a file that declares alpha never matches a plain RGB layout.
bool MasksAre(const BmpInfo& b, DWORD r, DWORD g, DWORD bl)
{
    return b.masks[0] == r && b.masks[1] == g && b.masks[2] == bl && b.masks[3] == 0;
}

// Works on a local copy and stores it only on success, so after a failure the caller's BmpInfo
// still holds what it held before.
bool ParseBmp(const BYTE* data, size_t size, BmpInfo* out)
{
    BmpInfo b;
    // The extra four bytes cover the header size field read just below.
    if (size < kBmpFileHeader + 4 || data[0] != 'B' || data[1] != 'M') return false;
    b.pixelOffset = Le32(data + 10);
    const DWORD headerSize = Le32(data + kBmpFileHeader);
    // The size is at least 18 here, so the subtraction cannot wrap. Past this test a 12-byte
    // header, or one of 40 bytes or more, lies wholly in the data and its fields need no further
    // checks.
    if (headerSize > size - kBmpFileHeader) return false;
    const BYTE* h = data + kBmpFileHeader;
    if (headerSize == kBmpCoreHeader) {
        b.width = static_cast<INT>(Le16(h + 4));
        b.height = static_cast<INT>(Le16(h + 6));
        b.bits = Le16(h + 10);
        // The short header goes with three-byte palette entries and has no compression, resolution
        // or colour count, so those keep their defaults.
        b.paletteEntryBytes = 3;
    } else if (headerSize >= kBmpInfoHeader) {
        b.width = static_cast<INT>(Le32(h + 4));
        b.height = static_cast<INT>(Le32(h + 8));
        b.bits = Le16(h + 14);
        b.compression = Le32(h + 16);
        const auto xppm = static_cast<INT>(Le32(h + 24)), yppm = static_cast<INT>(Le32(h + 28));
        // Both resolutions must be positive, otherwise the pair stays at the default dpi.
        if (xppm > 0 && yppm > 0) {
            b.dpiX = static_cast<REAL>(xppm * kInchesPerMetre);
            b.dpiY = static_cast<REAL>(yppm * kInchesPerMetre);
        }
        b.paletteEntries = Le32(h + 32);
        if (b.compression == kBiBitfields || b.compression == kBiAlphaBitfields) {
            // The masks follow a 40-byte header, or sit inside a longer one.
            const UINT count = b.compression == kBiAlphaBitfields || headerSize >= 56 ? 4 : 3;
            // Offset 54 serves both layouts: right behind a 40-byte header, or at the same place
            // inside a longer one.
            const size_t at = kBmpFileHeader + kBmpInfoHeader;
            if (size < at + 4 * count) return false;
            for (UINT i = 0; i < count; ++i)
                b.masks[i] = Le32(data + at + 4 * i);
            // Masks behind a 40-byte header are not counted in headerSize, so they push the
            // palette 12 or 16 bytes further on.
            if (headerSize == kBmpInfoHeader) b.paletteOffset = 4 * count;
        }
    } else {
        return false;
    }
    b.paletteOffset += kBmpFileHeader + headerSize;
    if (b.height < 0) {
        // This value has no positive counterpart, so negating it would overflow.
        if (b.height == INT32_MIN) return false;
        b.topDown = true;
        b.height = -b.height;
    }
    if (b.width <= 0 || b.height <= 0) return false;
    switch (b.bits) {
    case 1:
    case 4:
    case 8:
        // Each run-length scheme is tied to its own depth, because DecodeBmpRle picks its byte or
        // nibble handling from the depth alone.
        if (!(b.compression == kBiRgb || (b.compression == kBiRle8 && b.bits == 8) ||
              (b.compression == kBiRle4 && b.bits == 4)))
            return false;
        // DecodeBmpRle counts lines from the bottom and has no top-down path.
        if (b.compression != kBiRgb && b.topDown) return false;
        b.format = b.bits == 1   ? PixelFormat1bppIndexed
                   : b.bits == 4 ? PixelFormat4bppIndexed
                                 : PixelFormat8bppIndexed;
        // Zero stands for a full palette, and a larger count is cut to one, so that DecodeBmp
        // never writes beyond its table. At 4 bits both 0 and 300 become 16.
        if (b.paletteEntries == 0 || b.paletteEntries > (1u << b.bits))
            b.paletteEntries = 1u << b.bits;
        break;
    case 16:
        // Resetting compression to kBiRgb sends these files down the row copy in DecodeBmp instead
        // of the slower pixel-by-pixel extraction.
        if (b.compression == kBiRgb || MasksAre(b, 0x7C00, 0x03E0, 0x001F)) {
            b.format = PixelFormat16bppRGB555;
            b.compression = kBiRgb;
        } else if (MasksAre(b, 0xF800, 0x07E0, 0x001F)) {
            b.format = PixelFormat16bppRGB565;
            b.compression = kBiRgb;
        } else if (b.compression == kBiBitfields || b.compression == kBiAlphaBitfields) {
            // Other mask sets have no matching 16-bit format here, so their pixels are widened to
            // 32 bits. The source depth stays in bits, which DecodeBmp uses for reading.
            b.format = b.masks[3] != 0 ? PixelFormat32bppARGB : PixelFormat32bppRGB;
        } else {
            return false;
        }
        break;
    case 24:
        if (b.compression != kBiRgb) return false;
        b.format = PixelFormat24bppRGB;
        break;
    case 32:
        // These masks describe blue, green, red byte order in memory, which is already the
        // bitmap's own, so the rows can be copied.
        if (b.compression == kBiRgb || MasksAre(b, 0xFF0000, 0xFF00, 0xFF)) {
            b.format = PixelFormat32bppRGB;
            b.compression = kBiRgb;
        } else if (b.compression == kBiBitfields || b.compression == kBiAlphaBitfields) {
            b.format = b.masks[3] != 0 ? PixelFormat32bppARGB : PixelFormat32bppRGB;
        } else {
            return false;
        }
        break;
    default: return false;
    }
    if (b.compression == kBiBitfields || b.compression == kBiAlphaBitfields) {
        // A 16-bit pixel is read with Le16 and has no bits above 0xFFFF for such a mask to select.
        for (DWORD m : b.masks)
            if (b.bits == 16 && m > 0xFFFF) return false;
        // FieldValue returns 255 for a zero mask. That is right for a missing alpha channel but
        // would turn a missing colour into full intensity, so only alpha may be absent.
        if (b.masks[0] == 0 || b.masks[1] == 0 || b.masks[2] == 0) return false;
    }
    INT stride = 0;
    size_t bytes = 0;
    // Stride and byte count are thrown away: the call is made only to refuse dimensions that
    // PixelLayout cannot lay out.
    if (!PixelLayout(b.width, b.height, b.format, &stride, &bytes)) return false;
    *out = b;
    return true;
}

// One channel of a bit-field pixel scaled to 8 bits.
BYTE FieldValue(DWORD pixel, DWORD mask)
{
    // A missing mask reads as full, which makes pixels without an alpha field opaque.
    if (mask == 0) return 255;
    int shift = 0;
    // Ends because the mask is not zero at this point.
    while (((mask >> shift) & 1) == 0)
        ++shift;
    const DWORD top = mask >> shift;
    const DWORD v = (pixel & mask) >> shift;
    // Adding half of top rounds to the nearest value. With mask 0x7C00 top is 31, and a field of
    // 16 gives (4080 + 15) / 31 = 132.
    return static_cast<BYTE>((v * 255 + top / 2) / top);
}

// Needs pixelOffset to be no larger than size, which DecodeBmp checks first. Each read is then
// tested against size - pos before pos moves, so that difference never wraps. Pixels skipped by
// the stream are not written here.
bool DecodeBmpRle(const BYTE* data, size_t size, const BmpInfo& b, ImageData& d)
{
    size_t pos = b.pixelOffset;
    INT x = 0, line = 0; // line counts from the bottom
    auto put = [&](UINT index) {
        // A run that passes the right edge still advances x but writes nothing, and it does not
        // wrap on to the next line.
        if (x < d.width && line < d.height) {
            BYTE* row = d.Row(d.height - 1 - line);
            if (b.bits == 8) {
                row[x] = static_cast<BYTE>(index);
            } else {
                const size_t ux = static_cast<size_t>(x);
                // Two pixels share a byte, the even one in the high nibble, so the neighbour's
                // half has to be kept.
                row[ux / 2] = ux % 2 == 0 ? static_cast<BYTE>((row[ux / 2] & 0x0F) | (index << 4))
                                          : static_cast<BYTE>((row[ux / 2] & 0xF0) | index);
            }
        }
        ++x;
    };
    // Ends once the last line is finished, so a stream without an end marker is accepted if it
    // covers all lines. Running out of data earlier is a failure.
    while (line < d.height) {
        if (size - pos < 2) return false;
        const UINT count = data[pos], code = data[pos + 1];
        pos += 2;
        if (count > 0) {
            // At 4 bits the code byte holds two indices that alternate: count 5 with code 0x3A
            // gives 3, A, 3, A, 3.
            for (UINT i = 0; i < count; ++i)
                put(b.bits == 8 ? code : (i % 2 == 0 ? code >> 4 : code & 0xF));
        } else if (code == 0) {
            x = 0;
            ++line;
        } else if (code == 1) {
            // An early end marker counts as success, even with lines still to come.
            return true;
        } else if (code == 2) {
            if (size - pos < 2) return false;
            // Both steps are unsigned bytes, so the position only moves right and up and the row
            // computed in put stays within the bitmap.
            x += data[pos];
            line += data[pos + 1];
            pos += 2;
        } else {
            // Literal pixels: at 4 bits, 5 pixels take 3 bytes, and the stream pads them to 4 so
            // that the next code starts on an even count.
            const size_t bytes = b.bits == 8 ? code : (code + 1) / 2;
            const size_t padded = (bytes + 1) & ~size_t(1);
            if (size - pos < padded) return false;
            for (UINT i = 0; i < code; ++i) {
                const BYTE v = data[pos + (b.bits == 8 ? i : i / 2)];
                put(b.bits == 8 ? v : (i % 2 == 0 ? v >> 4 : v & 0xF));
            }
            pos += padded;
        }
    }
    return true;
}

// The bitmap is allocated before the palette and pixel ranges are checked, so a false return can
// leave d allocated and only partly filled.
bool DecodeBmp(const BYTE* data, size_t size, ImageData& d)
{
    BmpInfo b;
    if (!ParseBmp(data, size, &b) || d.Allocate(b.width, b.height, b.format) != Ok) return false;
    d.dpiX = b.dpiX;
    d.dpiY = b.dpiY;
    if (IsIndexedPixelFormat(b.format)) {
        // The offset is tested first so that the subtraction cannot wrap, and dividing the
        // remaining bytes avoids a product that could overflow.
        if (b.paletteOffset > size ||
            (size - b.paletteOffset) / b.paletteEntryBytes < b.paletteEntries)
            return false;
        // The table has the full size for the depth, with opaque black as filler, so a pixel index
        // beyond the stored entries still finds a colour.
        d.palette.assign(1u << GetPixelFormatSize(b.format), 0xFF000000);
        for (UINT i = 0; i < b.paletteEntries; ++i) {
            const BYTE* e = data + b.paletteOffset + static_cast<size_t>(i) * b.paletteEntryBytes;
            // Entries are stored as blue, green, red. A fourth byte, where there is one, is
            // ignored.
            d.palette[i] = Color::MakeARGB(255, e[2], e[1], e[0]);
        }
        d.paletteFlags = 0;
    }
    // Both DecodeBmpRle and the row count check below subtract this offset from size and depend on
    // this test.
    if (b.pixelOffset > size) return false;
    if (b.compression == kBiRle8 || b.compression == kBiRle4) return DecodeBmpRle(data, size, b, d);

    // File rows are padded to four bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
    // words, so 12 bytes.
    const size_t srcStride = (static_cast<size_t>(b.width) * b.bits + 31) / 32 * 4;
    if ((size - b.pixelOffset) / srcStride < static_cast<size_t>(b.height)) return false;
    for (INT y = 0; y < b.height; ++y) {
        const BYTE* src = data + b.pixelOffset + static_cast<size_t>(y) * srcStride;
        // Files normally store the bottom row first, while the bitmap's rows run from the top.
        BYTE* dst = d.Row(b.topDown ? y : b.height - 1 - y);
        if (b.compression == kBiRgb) {
            // Taking the smaller stride keeps the copy inside both the source row and the
            // destination row.
            std::memcpy(dst, src, std::min<size_t>(srcStride, static_cast<size_t>(d.stride)));
            continue;
        }
        for (INT x = 0; x < b.width; ++x) {
            const DWORD v = b.bits == 16 ? Le16(src + 2 * static_cast<size_t>(x))
                                         : Le32(src + 4 * static_cast<size_t>(x));
            WritePixel(d, dst, x,
                       Color::MakeARGB(FieldValue(v, b.masks[3]), FieldValue(v, b.masks[0]),
                                       FieldValue(v, b.masks[1]), FieldValue(v, b.masks[2])));
        }
    }
    if (b.format == PixelFormat32bppRGB) {
        // The fourth byte of a BI_RGB pixel is unused: this layer reads it as opaque.
        for (INT y = 0; y < b.height; ++y)
            for (INT x = 0; x < b.width; ++x)
                d.Row(y)[static_cast<size_t>(x) * 4 + 3] = 0xFF;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// GIF

struct ByteSource {
    const BYTE* data;
    size_t size;
    // Must never exceed size: the readers compute size - pos without a sign, and a larger pos
    // would wrap to a huge count.
    size_t pos;
};

// Returns fewer bytes than asked at the end of the data, which giflib takes as a read failure. A
// negative length is treated as zero.
int ReadGif(GifFileType* gif, GifByteType* out, int length)
{
    auto* r = static_cast<ByteSource*>(gif->UserData);
    const size_t n = std::min(static_cast<size_t>(std::max(length, 0)), r->size - r->pos);
    if (n > 0) std::memcpy(out, r->data + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

struct GifCloser {
    void operator()(GifFileType* g) const
    {
        int error = 0;
        // Closing also frees the saved frames and colour maps, so DecodeGif has to copy what it
        // needs while its GifPtr is alive. The error code is dropped.
        DGifCloseFile(g, &error);
    }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

// giflib keeps the source pointer for later reads, so the source must outlive the handle. Callers
// declare it first, which makes it go last.
GifPtr OpenGif(ByteSource* source)
{
    int error = 0;
    return GifPtr(DGifOpen(source, ReadGif, &error));
}

bool ReadGifHeader(const BYTE* data, size_t size, ImageData& d)
{
    ByteSource source{data, size, 0};
    GifPtr gif = OpenGif(&source);
    if (!gif) return false;
    // This is the size of the logical screen, the canvas DecodeGif allocates, and not that of the
    // first frame.
    d.width = gif->SWidth;
    d.height = gif->SHeight;
    d.format = PixelFormat8bppIndexed;
    return true;
}

// Draws only the first frame, placed on a canvas of the logical screen's size.
bool DecodeGif(const BYTE* data, size_t size, ImageData& d)
{
    ByteSource source{data, size, 0};
    GifPtr gif = OpenGif(&source);
    if (!gif || d.Allocate(gif->SWidth, gif->SHeight, PixelFormat8bppIndexed) != Ok) return false;
    // This reads the whole file, so damage in a later frame also fails the decode, although only
    // the first frame is used.
    if (DGifSlurp(gif.get()) != GIF_OK || gif->ImageCount < 1) return false;
    const SavedImage& frame = gif->SavedImages[0];
    const ColorMapObject* map =
        frame.ImageDesc.ColorMap != nullptr ? frame.ImageDesc.ColorMap : gif->SColorMap;
    if (map == nullptr || frame.RasterBits == nullptr) return false;
    GraphicsControlBlock gcb{};
    // Set beforehand because the result of the next call is ignored: a frame without a graphics
    // control block then counts as having no transparent colour.
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif.get(), 0, &gcb);
    // With 256 entries, whatever index a raster byte holds has a colour, even when the file's map
    // is shorter.
    d.palette.assign(256, 0xFF000000);
    for (int i = 0; i < map->ColorCount && i < 256; ++i)
        d.palette[static_cast<size_t>(i)] =
            Color::MakeARGB(255, map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue);
    d.paletteFlags = 0;
    BYTE fill = static_cast<BYTE>(gif->SBackGroundColor);
    if (gcb.TransparentColor >= 0 && gcb.TransparentColor < 256) {
        // Clears only the alpha, leaving the colour bits of the entry in place.
        d.palette[static_cast<size_t>(gcb.TransparentColor)] &= 0x00FFFFFF;
        d.paletteFlags = PaletteFlagsHasAlpha;
        // The canvas around a smaller frame then shows through instead of taking the background
        // colour.
        fill = static_cast<BYTE>(gcb.TransparentColor);
    }
    for (INT y = 0; y < d.height; ++y)
        std::memset(d.Row(y), fill, static_cast<size_t>(d.width));
    // The frame may reach beyond the canvas, so each pixel is clipped. With Left 90 and Width 20
    // on a canvas 100 wide, columns 90 to 99 are drawn and the rest skipped.
    const int fl = frame.ImageDesc.Left, ft = frame.ImageDesc.Top, fw = frame.ImageDesc.Width,
              fh = frame.ImageDesc.Height;
    for (int y = 0; y < fh; ++y) {
        const int cy = ft + y;
        if (cy < 0 || cy >= d.height) continue;
        BYTE* row = d.Row(cy);
        for (int x = 0; x < fw; ++x) {
            const int cx = fl + x;
            if (cx < 0 || cx >= d.width) continue;
            row[cx] = frame.RasterBits[static_cast<size_t>(y) * static_cast<size_t>(fw) +
                                       static_cast<size_t>(x)];
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// JPEG

// A decoder whose errors jump back to the call that set `escape`.
struct JpegDecoder {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    std::jmp_buf escape{};
    JpegDecoder()
    {
        // jpeg_std_error fills in the whole handler table, so the two replacements must come after
        // it.
        info.err = jpeg_std_error(&errors);
        errors.error_exit = [](j_common_ptr c) {
            std::longjmp(reinterpret_cast<JpegDecoder*>(c->client_data)->escape, 1);
        };
        errors.output_message = [](j_common_ptr) {};
        // Lets error_exit find its way back to this object. jpeg_create_decompress clears the
        // structure but keeps err and client_data, so both are set before it.
        info.client_data = this;
        jpeg_create_decompress(&info);
    }
    ~JpegDecoder() { jpeg_destroy_decompress(&info); }
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;
};

// The work memory a hostile progressive file may ask for is bounded.
constexpr long kJpegMaxWorkMemory = 512L << 20;

// The caller must have called setjmp on j.escape in a frame that is still active, because a
// libjpeg error in here jumps there instead of returning.
bool JpegHeader(JpegDecoder& j, const BYTE* data, size_t size, ImageData& d)
{
    j.info.mem->max_memory_to_use = kJpegMaxWorkMemory;
    jpeg_mem_src(&j.info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&j.info, TRUE) != JPEG_HEADER_OK) return false;
    d.width = static_cast<INT>(j.info.image_width);
    d.height = static_cast<INT>(j.info.image_height);
    // libjpeg does not convert the four-ink spaces to RGB, so they are kept as CMYK. For the
    // others it is asked for blue, green, red, the byte order of the 24-bit format.
    const bool cmyk = j.info.jpeg_color_space == JCS_CMYK || j.info.jpeg_color_space == JCS_YCCK;
    d.format = cmyk ? PixelFormat32bppCMYK : PixelFormat24bppRGB;
    j.info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
    // Unit 0 means the two numbers give only a pixel aspect ratio, so the default dpi stays.
    if (j.info.X_density > 0 && j.info.Y_density > 0 && j.info.density_unit != 0) {
        // Unit 2 counts dots per centimetre: 118 becomes 118 * 2.54, about 300 dpi.
        const double scale = j.info.density_unit == 2 ? kCentimetresPerInch : 1.0;
        d.dpiX = static_cast<REAL>(j.info.X_density * scale);
        d.dpiY = static_cast<REAL>(j.info.Y_density * scale);
    }
    return true;
}

bool ReadJpegHeader(const BYTE* data, size_t size, ImageData& d)
{
    JpegDecoder j;
    // The decoder is built before this point, so the return after a jump still runs its destructor
    // and frees libjpeg's memory.
    if (setjmp(j.escape) != 0) return false;
    return JpegHeader(j, data, size, d);
}

bool DecodeJpeg(const BYTE* data, size_t size, ImageData& d)
{
    JpegDecoder j;
    if (setjmp(j.escape) != 0) return false;
    if (!JpegHeader(j, data, size, d) || d.Allocate(d.width, d.height, d.format) != Ok)
        return false;
    jpeg_start_decompress(&j.info);
    // The rows were allocated from the header's size, so decoded lines of another size must not be
    // written into them.
    if (static_cast<INT>(j.info.output_width) != d.width ||
        static_cast<INT>(j.info.output_height) != d.height)
        return false;
    while (j.info.output_scanline < j.info.output_height) {
        // Each line is decoded straight into the bitmap, and jpeg_read_scanlines advances
        // output_scanline, which ends the loop.
        JSAMPROW row = d.Row(static_cast<INT>(j.info.output_scanline));
        jpeg_read_scanlines(&j.info, &row, 1);
    }
    // Adobe's CMYK files store the inks inverted.
    if (d.format == PixelFormat32bppCMYK && j.info.saw_Adobe_marker) {
        for (INT y = 0; y < d.height; ++y) {
            BYTE* row = d.Row(y);
            for (size_t i = 0; i < static_cast<size_t>(d.width) * 4; ++i)
                row[i] = static_cast<BYTE>(255 - row[i]);
        }
    }
    jpeg_finish_decompress(&j.info);
    return true;
}

// ---------------------------------------------------------------------------------------------
// PNG

struct PngDecoder {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // libpng is given this member's address, so the object must stay where it is; that is why
    // copying is deleted.
    ByteSource source;
    PngDecoder(const BYTE* data, size_t size) : source{data, size, 0}
    {
        png = png_create_read_struct(
            PNG_LIBPNG_VER_STRING, nullptr,
            [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
            [](png_structp, png_const_charp) {});
        // If either allocation fails info stays null, so callers need to test only info before
        // they use png.
        if (png != nullptr) info = png_create_info_struct(png);
        if (info != nullptr)
            png_set_read_fn(png, &source, [](png_structp p, png_bytep out, size_t n) {
                auto* s = static_cast<ByteSource*>(png_get_io_ptr(p));
                // libpng's read callback cannot report a short count, so missing bytes have to be
                // raised as an error, which jumps to the caller's setjmp.
                if (s->size - s->pos < n) png_error(p, "truncated");
                std::memcpy(out, s->data + s->pos, n);
                s->pos += n;
            });
    }
    ~PngDecoder() { png_destroy_read_struct(&png, &info, nullptr); }
    PngDecoder(const PngDecoder&) = delete;
    PngDecoder& operator=(const PngDecoder&) = delete;
};

// Whether every chunk before the image data lies whole within the bytes. libpng takes a chunk's
// declared length at its word (past its own limit it only warns) and allocates that much before
// reading it, so a file of a few dozen bytes could have it ask for gigabytes; such a chunk fails
// the decode anyway once its bytes run out. What this does not look at libpng checks itself.
bool ChunksBeforeImageDataFit(const ByteSource& s)
{
    constexpr size_t kSignature = 8, kHeader = 8, kCrc = 4;
    // Running out of bytes before a full chunk header ends the loop with true, leaving that case
    // to libpng.
    for (size_t pos = kSignature; pos <= s.size && s.size - pos >= kHeader;) {
        const BYTE* chunk = s.data + pos;
        if (std::memcmp(chunk + 4, "IDAT", 4) == 0 || std::memcmp(chunk + 4, "IEND", 4) == 0)
            return true;
        const size_t length =
            size_t{chunk[0]} << 24 | size_t{chunk[1]} << 16 | size_t{chunk[2]} << 8 | chunk[3];
        // Tested in steps so that nothing wraps. With 16 bytes left after the header, a length of
        // 5 leaves 11 and fits, while 13 leaves 3, too few for the 4-byte checksum.
        if (length > s.size - pos - kHeader || s.size - pos - kHeader - length < kCrc) return false;
        pos += kHeader + length + kCrc;
    }
    return true;
}

// The caller must have set png_jmpbuf first: failures here, including the chunk check, leave by a
// jump and not by a return value.
void PngHeader(PngDecoder& p, ImageData& d)
{
    if (!ChunksBeforeImageDataFit(p.source)) png_error(p.png, "truncated");
    png_read_info(p.png, p.info);
    d.width = static_cast<INT>(png_get_image_width(p.png, p.info));
    d.height = static_cast<INT>(png_get_image_height(p.png, p.info));
    const int type = png_get_color_type(p.png, p.info);
    // A tRNS chunk counts as alpha because png_set_expand in DecodePng turns it into a real alpha
    // channel. The two must agree or the row size check there fails.
    const bool alpha =
        (type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(p.png, p.info, PNG_INFO_tRNS) != 0;
    d.format = alpha ? PixelFormat32bppARGB : PixelFormat24bppRGB;
    png_uint_32 xppm = 0, yppm = 0;
    int unit = 0;
    if (png_get_pHYs(p.png, p.info, &xppm, &yppm, &unit) != 0 && unit == PNG_RESOLUTION_METER &&
        xppm > 0 && yppm > 0) {
        d.dpiX = static_cast<REAL>(xppm * kInchesPerMetre);
        d.dpiY = static_cast<REAL>(yppm * kInchesPerMetre);
    }
}

bool ReadPngHeader(const BYTE* data, size_t size, ImageData& d)
{
    PngDecoder p(data, size);
    if (p.info == nullptr) return false;
    if (setjmp(png_jmpbuf(p.png)) != 0) return false;
    PngHeader(p, d);
    return true;
}

bool DecodePng(const BYTE* data, size_t size, ImageData& d)
{
    PngDecoder p(data, size);
    if (p.info == nullptr) return false;
    // Declared before setjmp, so an error jump does not pass over its construction and the vector
    // is freed on the failing return.
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(p.png)) != 0) return false;
    PngHeader(p, d);
    if (d.Allocate(d.width, d.height, d.format) != Ok) return false;
    // These requests bring palette, grey, 16-bit and low-depth images to 8-bit blue, green, red
    // with optional alpha. They must precede png_read_update_info, which works out the resulting
    // row size.
    png_set_expand(p.png);
    png_set_scale_16(p.png);
    png_set_gray_to_rgb(p.png);
    png_set_bgr(p.png);
    png_set_interlace_handling(p.png);
    png_read_update_info(p.png, p.info);
    const png_size_t rowBytes = png_get_rowbytes(p.png, p.info);
    // libpng writes rowBytes into each row without knowing the bitmap's size, so a mismatch would
    // overrun it. A 5 pixel wide ARGB image must give exactly 20.
    if (rowBytes != static_cast<size_t>(d.width) * GetPixelFormatSize(d.format) / 8)
        png_error(p.png, "unexpected row layout");
    // png_read_image needs all row pointers at once, because an interlaced file fills the same
    // rows over several passes.
    rows.resize(static_cast<size_t>(d.height));
    for (INT y = 0; y < d.height; ++y)
        rows[static_cast<size_t>(y)] = d.Row(y);
    png_read_image(p.png, rows.data());
    return true;
}

// ---------------------------------------------------------------------------------------------
// TIFF

tmsize_t TiffRead(thandle_t h, void* out, tmsize_t n)
{
    auto* s = static_cast<ByteSource*>(h);
    // A negative count becomes zero, and a read near the end returns only what is left.
    const size_t count = std::min(static_cast<size_t>(std::max<tmsize_t>(n, 0)), s->size - s->pos);
    if (count > 0) std::memcpy(out, s->data + s->pos, count);
    s->pos += count;
    return static_cast<tmsize_t>(count);
}
tmsize_t TiffWrite(thandle_t, void*, tmsize_t)
{
    return 0;
}
toff_t TiffSeek(thandle_t h, toff_t offset, int whence)
{
    auto* s = static_cast<ByteSource*>(h);
    const toff_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->size : 0;
    const toff_t target = base + offset;
    // toff_t is unsigned, so a sum smaller than its base has wrapped around and is refused.
    if (target < base && offset != 0) return static_cast<toff_t>(-1);
    // The stored position is held at the end although the requested target is reported, so a read
    // after a seek past the end returns zero bytes.
    s->pos = static_cast<size_t>(std::min<toff_t>(target, s->size));
    return target;
}
// The bytes belong to the caller of the decoder, so there is nothing to release here or in
// TiffUnmap.
int TiffClose(thandle_t)
{
    return 0;
}
toff_t TiffSize(thandle_t h)
{
    return static_cast<ByteSource*>(h)->size;
}
// The bytes are in memory already, so libtiff maps them and reads strips and tiles where they
// lie: through the read procedure alone, tiled files never decoded.
int TiffMap(thandle_t h, void** base, toff_t* size)
{
    auto* s = static_cast<ByteSource*>(h);
    *base = const_cast<BYTE*>(s->data);
    *size = s->size;
    return 1;
}
void TiffUnmap(thandle_t, void*, toff_t) {}
int TiffQuiet(TIFF*, void*, const char*, const char*, va_list)
{
    return 1; // handled: libtiff prints nothing
}

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;
// Bounds a single allocation made by libtiff to 256 MiB. The bitmap comes from ImageData::Allocate
// and is not covered by it.
constexpr tmsize_t kTiffMaxSingleAlloc = 256 << 20;

// The handlers are set through options and so apply to this handle only, leaving libtiff's global
// ones alone. The source must outlive the returned handle, which is null if opening fails.
TiffPtr OpenTiff(ByteSource* source)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, TiffQuiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, TiffQuiet, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kTiffMaxSingleAlloc);
    TiffPtr tif(TIFFClientOpenExt("memory", "r", source, TiffRead, TiffWrite, TiffSeek, TiffClose,
                                  TiffSize, TiffMap, TiffUnmap, options));
    // The options are needed only during the open call and can go whether or not it succeeded.
    TIFFOpenOptionsFree(options);
    return tif;
}

bool TiffHeader(TIFF* tif, ImageData& d)
{
    uint32_t w = 0, h = 0;
    // The size is unsigned in the file but signed in ImageData, so values above INT32_MAX are
    // refused before the casts.
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) != 1 ||
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) != 1 || w == 0 || h == 0 || w > INT32_MAX ||
        h > INT32_MAX)
        return false;
    d.width = static_cast<INT>(w);
    d.height = static_cast<INT>(h);
    // Fixed whatever the file's own samples are, because DecodeTiff has libtiff convert to four
    // 8-bit channels.
    d.format = PixelFormat32bppARGB;
    float xres = 0, yres = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) == 1 &&
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) == 1 && xres > 0 && yres > 0 &&
        unit != RESUNIT_NONE) {
        const float scale =
            unit == RESUNIT_CENTIMETER ? static_cast<float>(kCentimetresPerInch) : 1.0f;
        d.dpiX = xres * scale;
        d.dpiY = yres * scale;
    }
    return true;
}

bool ReadTiffHeader(const BYTE* data, size_t size, ImageData& d)
{
    ByteSource source{data, size, 0};
    TiffPtr tif = OpenTiff(&source);
    return tif && TiffHeader(tif.get(), d);
}

bool DecodeTiff(const BYTE* data, size_t size, ImageData& d)
{
    ByteSource source{data, size, 0};
    TiffPtr tif = OpenTiff(&source);
    if (!tif || !TiffHeader(tif.get(), d) || d.Allocate(d.width, d.height, d.format) != Ok)
        return false;
    // TIFFRGBAImageOK writes its reason into a buffer that must hold 1024 characters; the text is
    // not used.
    char message[1024];
    if (TIFFRGBAImageOK(tif.get(), message) != 1) return false;
    // The raster's rows are exactly this bitmap's rows (4 bytes a pixel, no padding).
    auto* raster = reinterpret_cast<uint32_t*>(d.pixels.get());
    // The orientation is named because libtiff's plain call puts the bottom row first. The final 0
    // asks it to carry on after a read error instead of stopping.
    if (TIFFReadRGBAImageOriented(tif.get(), static_cast<uint32_t>(d.width),
                                  static_cast<uint32_t>(d.height), raster, ORIENTATION_TOPLEFT,
                                  0) != 1)
        return false;
    // libtiff gives R, G, B, A bytes with the colour premultiplied by the alpha.
    for (INT y = 0; y < d.height; ++y) {
        BYTE* row = d.Row(y);
        for (INT x = 0; x < d.width; ++x) {
            BYTE* p = row + static_cast<size_t>(x) * 4;
            const UINT a = p[3];
            // Copied out first because red and blue trade places: p[0] is overwritten before red
            // is stored in p[2].
            const BYTE r = p[0], g = p[1], b = p[2];
            auto straight = [a](UINT c) {
                // Undoes the premultiplication with rounding: alpha 128 and colour 64 give (16320
                // + 64) / 128 = 128. The cap handles a colour larger than its alpha, and zero
                // alpha is split off to avoid dividing by zero.
                return a == 0 ? BYTE{0}
                              : static_cast<BYTE>(std::min<UINT>(255, (c * 255 + a / 2) / a));
            };
            p[0] = straight(b);
            p[1] = straight(g);
            p[2] = straight(r);
        }
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------

CodecKind SniffCodec(const BYTE* data, size_t size)
{
    static const BYTE png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Comes first because the tests below read through the pointer; each of them checks the size
    // before it does.
    if (data == nullptr) return CodecKind::None;
    if (size >= 8 && std::memcmp(data, png, 8) == 0) return CodecKind::Png;
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return CodecKind::Jpeg;
    if (size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0))
        return CodecKind::Gif;
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') return CodecKind::Bmp;
    // The two byte orders of the TIFF mark. The lengths are given explicitly because both strings
    // contain a zero byte.
    if (size >= 4 && (std::memcmp(data, "MM\0*", 4) == 0 || std::memcmp(data, "II*\0", 4) == 0))
        return CodecKind::Tiff;
    return CodecKind::None;
}

// Fills in size, format and resolution without allocating pixels. The fields of d may have changed
// even when the result is false.
bool ReadCodecHeader(CodecKind kind, const BYTE* data, size_t size, ImageData& d)
{
    bool ok = false;
    switch (kind) {
    case CodecKind::Bmp: {
        BmpInfo b;
        // When the parse fails b keeps its defaults, so the copies below store a zero size and an
        // undefined format.
        ok = ParseBmp(data, size, &b);
        d.width = b.width;
        d.height = b.height;
        d.format = b.format;
        d.dpiX = b.dpiX;
        d.dpiY = b.dpiY;
        break;
    }
    case CodecKind::Gif: ok = ReadGifHeader(data, size, d); break;
    case CodecKind::Jpeg: ok = ReadJpegHeader(data, size, d); break;
    case CodecKind::Png: ok = ReadPngHeader(data, size, d); break;
    case CodecKind::Tiff: ok = ReadTiffHeader(data, size, d); break;
    case CodecKind::None: break;
    }
    INT stride = 0;
    size_t bytes = 0;
    // A header whose pixels could never be held opens as unknown, as its size is refused.
    return ok && PixelLayout(d.width, d.height, d.format, &stride, &bytes);
}

// Each decoder parses the header again, so ReadCodecHeader need not have run. After a false return
// d may hold a partly filled bitmap and should not be used.
bool DecodeCodec(CodecKind kind, const BYTE* data, size_t size, ImageData& d)
{
    switch (kind) {
    case CodecKind::Bmp: return DecodeBmp(data, size, d);
    case CodecKind::Gif: return DecodeGif(data, size, d);
    case CodecKind::Jpeg: return DecodeJpeg(data, size, d);
    case CodecKind::Png: return DecodePng(data, size, d);
    case CodecKind::Tiff: return DecodeTiff(data, size, d);
    case CodecKind::None: break;
    }
    return false;
}

// Writes 8-bit RGB, or RGBA when the format or the palette carries alpha. Bytes go to the stream
// as they are produced, so a failure can leave a partial file there.
Status EncodePng(ImageData& d, IStream* stream)
{
    // Releases libpng's structures on each return path, including the one reached by a jump, since
    // w is built before the setjmp.
    struct Writer {
        png_structp png = nullptr;
        png_infop info = nullptr;
        ~Writer() { png_destroy_write_struct(&png, &info); }
    } w;
    w.png = png_create_write_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
        [](png_structp, png_const_charp) {});
    if (w.png == nullptr || (w.info = png_create_info_struct(w.png)) == nullptr) return OutOfMemory;
    // Live across the setjmp below: kept in memory rather than in registers a longjmp restores.
    const volatile bool alpha =
        IsAlphaPixelFormat(d.format) || (d.paletteFlags & PaletteFlagsHasAlpha);
    const volatile PixelFormat rowFormat = alpha ? PixelFormat32bppARGB : PixelFormat24bppRGB;
    // Allocated before the setjmp so that the error return frees it. It is tightly packed: 5 ARGB
    // pixels take 20 bytes.
    std::vector<BYTE> row(static_cast<size_t>(d.width) * GetPixelFormatSize(rowFormat) / 8);
    if (setjmp(png_jmpbuf(w.png)) != 0) return Win32Error;
    png_set_write_fn(
        w.png, stream,
        [](png_structp p, png_bytep bytes, size_t n) {
            auto* s = static_cast<IStream*>(png_get_io_ptr(p));
            ULONG written = 0;
            // Write takes a 32-bit count, so a larger block is refused rather than cut. A short
            // write counts as a failure even if the call reports success.
            if (n > 0xFFFFFFFFu || FAILED(s->Write(bytes, static_cast<ULONG>(n), &written)) ||
                written != n)
                png_error(p, "write failed");
        },
        nullptr);
    png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(d.width),
                 static_cast<png_uint_32>(d.height), 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Adding 0.5 rounds to the nearest whole number: 96 dpi is 3779.5 pixels per metre, stored as
    // 3780 and read back as about 96.01.
    png_set_pHYs(w.png, w.info, static_cast<png_uint_32>(d.dpiX / kInchesPerMetre + 0.5),
                 static_cast<png_uint_32>(d.dpiY / kInchesPerMetre + 0.5), PNG_RESOLUTION_METER);
    png_write_info(w.png, w.info);
    // The converted rows hold blue first while the file needs red first, so libpng swaps them as
    // it writes.
    png_set_bgr(w.png);
    for (INT y = 0; y < d.height; ++y) {
        // One buffer serves all rows, since png_write_row has finished with it when it returns.
        ConvertRow(d, d.Row(y), d.format, row.data(), rowFormat, d.width);
        png_write_row(w.png, row.data());
    }
    // Flushes the remaining image data and writes the closing chunk, without which the file would
    // be incomplete.
    png_write_end(w.png, w.info);
    return Ok;
}

} // namespace Gdiplus
