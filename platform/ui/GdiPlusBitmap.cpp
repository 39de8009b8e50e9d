// GDI+ images and bitmaps: pixels kept in their own format, locked, converted, cloned, given a
// cairo picture to draw, and saved as PNG.
#include "platform/ui/GdiPlusInternal.h"
#include "platform/ui/WinGdi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Gdiplus {

namespace {

// These are the formats that IsSupportedFormat lets through. Adding one also needs a case in both
// ReadAs and WriteAs; without it pixels would read as 0 and writes would do nothing.
constexpr PixelFormat kSupportedFormats[] = {
    PixelFormat1bppIndexed, PixelFormat4bppIndexed, PixelFormat8bppIndexed,
    PixelFormat16bppRGB555, PixelFormat16bppRGB565, PixelFormat16bppARGB1555,
    PixelFormat24bppRGB,    PixelFormat32bppRGB,    PixelFormat32bppARGB,
    PixelFormat32bppPARGB,  PixelFormat32bppCMYK,
};

// Repeats the top bits in the freed low bits, so the full 5-bit range reaches the full 8-bit
// range: 31 gives 248 | 7 = 255, 16 gives 128 | 4 = 132, and 0 stays 0.
BYTE Expand5(UINT v)
{
    return static_cast<BYTE>((v << 3) | (v >> 2));
}
// The 6-bit counterpart for the green channel of RGB565: 63 gives 252 | 3 = 255 and 32 gives 128 |
// 2 = 130.
BYTE Expand6(UINT v)
{
    return static_cast<BYTE>((v << 2) | (v >> 4));
}
// Adding 127 before the division rounds to the nearest value, so c = 200 at a = 128 gives 25727 /
// 255 = 100. An alpha of 0 gives 0, and an alpha of 255 returns c unchanged.
BYTE Premultiply(UINT c, UINT a)
{
    return static_cast<BYTE>((c * a + 127) / 255);
}
// Undoes Premultiply up to rounding: 100 at a = 128 gives 25564 / 128 = 199, where 200 went in.
// Alpha 0 holds no colour and must not reach the division. The clamp catches pixels whose channel
// exceeds their alpha: 200 at a = 100 would give 510.
BYTE Unpremultiply(UINT c, UINT a)
{
    return a == 0 ? 0 : static_cast<BYTE>(std::min<UINT>(255, (c * 255 + a / 2) / a));
}

// SetPalette accepts fewer entries than the format can index, so an index past the end reads as
// opaque black instead of running off the vector.
ARGB PaletteColor(const ImageData& d, UINT index)
{
    return index < d.palette.size() ? d.palette[index] : 0xFF000000;
}

// The palette entry closest to the colour (squared distance over the four channels).
UINT NearestIndex(const ImageData& d, ARGB c)
{
    // An empty palette leaves this at 0, so the result is then index 0 and not an error.
    UINT best = 0;
    long bestDistance = -1;
    for (size_t i = 0; i < d.palette.size(); ++i) {
        long distance = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            long delta = static_cast<long>((c >> shift) & 0xFF) -
                         static_cast<long>((d.palette[i] >> shift) & 0xFF);
            distance += delta * delta;
        }
        // The negative start value makes the first entry win at once. The strict comparison keeps
        // the lowest index when two entries are equally close, so duplicate colours resolve to the
        // first of them.
        if (bestDistance < 0 || distance < bestDistance) {
            bestDistance = distance;
            best = static_cast<UINT>(i);
        }
    }
    return best;
}

// Returns the pixel as straight (not premultiplied) ARGB whatever the storage format, which makes
// it the common middle step of the conversions here. The format is passed separately from d
// because a locked copy may differ from the bitmap's own format; d then supplies just the palette.
// Neither x nor the row length is checked.
ARGB ReadAs(const ImageData& d, PixelFormat format, const BYTE* row, INT x)
{
    const size_t ux = static_cast<size_t>(x);
    switch (format) {
    // The leftmost pixel sits in the highest bit: x = 10 is byte 1, shifted right by 5.
    case PixelFormat1bppIndexed: return PaletteColor(d, (row[ux / 8] >> (7 - ux % 8)) & 1);
    case PixelFormat4bppIndexed:
        // Two pixels share a byte, the even one in the high half.
        return PaletteColor(d, (row[ux / 2] >> (ux % 2 == 0 ? 4 : 0)) & 0xF);
    case PixelFormat8bppIndexed: return PaletteColor(d, row[ux]);
    case PixelFormat16bppRGB555:
    case PixelFormat16bppARGB1555: {
        // The value is put together from single bytes, low byte first, so the row needs no 16-bit
        // alignment.
        UINT v = row[ux * 2] | (static_cast<UINT>(row[ux * 2 + 1]) << 8);
        // Alpha is 0 just for ARGB1555 with the top bit clear. RGB555 ignores that bit and reads
        // as opaque.
        BYTE a = format == PixelFormat16bppARGB1555 && (v & 0x8000) == 0 ? 0 : 255;
        return Color::MakeARGB(a, Expand5((v >> 10) & 31), Expand5((v >> 5) & 31), Expand5(v & 31));
    }
    case PixelFormat16bppRGB565: {
        UINT v = row[ux * 2] | (static_cast<UINT>(row[ux * 2 + 1]) << 8);
        return Color::MakeARGB(255, Expand5((v >> 11) & 31), Expand6((v >> 5) & 63),
                               Expand5(v & 31));
    }
    case PixelFormat24bppRGB:
        return Color::MakeARGB(255, row[ux * 3 + 2], row[ux * 3 + 1], row[ux * 3]);
    case PixelFormat32bppRGB:
        return Color::MakeARGB(255, row[ux * 4 + 2], row[ux * 4 + 1], row[ux * 4]);
    case PixelFormat32bppARGB:
        return Color::MakeARGB(row[ux * 4 + 3], row[ux * 4 + 2], row[ux * 4 + 1], row[ux * 4]);
    case PixelFormat32bppPARGB: {
        UINT a = row[ux * 4 + 3];
        return Color::MakeARGB(static_cast<BYTE>(a), Unpremultiply(row[ux * 4 + 2], a),
                               Unpremultiply(row[ux * 4 + 1], a), Unpremultiply(row[ux * 4], a));
    }
    case PixelFormat32bppCMYK: {
        const BYTE* p = row + ux * 4;
        // The fourth byte is the black ink, so k is the light it leaves. Each ink byte is inverted
        // and scaled by it: inks 0, 127, 191 with black 55 give k = 200 and the colour 200, 100,
        // 50.
        UINT k = 255u - p[3];
        return Color::MakeARGB(255, static_cast<BYTE>((255u - p[0]) * k / 255),
                               static_cast<BYTE>((255u - p[1]) * k / 255),
                               static_cast<BYTE>((255u - p[2]) * k / 255));
    }
    default: return 0;
    }
}

// The inverse of ReadAs: takes straight ARGB and stores it at pixel x. Formats without alpha drop
// it without blending, so a half-transparent red becomes full red. For the indexed formats the
// palette of d is searched for each pixel, which makes those writes much slower than the others.
void WriteAs(const ImageData& d, PixelFormat format, BYTE* row, INT x, ARGB c)
{
    const size_t ux = static_cast<size_t>(x);
    UINT a = c >> 24, r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
    switch (format) {
    case PixelFormat1bppIndexed: {
        BYTE bit = static_cast<BYTE>(0x80 >> (ux % 8));
        // Eight pixels share the byte, so just this pixel's bit is set or cleared and its
        // neighbours stay.
        row[ux / 8] =
            static_cast<BYTE>(NearestIndex(d, c) != 0 ? row[ux / 8] | bit : row[ux / 8] & ~bit);
        break;
    }
    case PixelFormat4bppIndexed: {
        BYTE index = static_cast<BYTE>(NearestIndex(d, c) & 0xF);
        // Replaces one half of the byte and keeps the half that belongs to the neighbouring pixel.
        row[ux / 2] = ux % 2 == 0 ? static_cast<BYTE>((row[ux / 2] & 0x0F) | (index << 4))
                                  : static_cast<BYTE>((row[ux / 2] & 0xF0) | index);
        break;
    }
    case PixelFormat8bppIndexed: row[ux] = static_cast<BYTE>(NearestIndex(d, c)); break;
    case PixelFormat16bppRGB555:
    case PixelFormat16bppARGB1555: {
        // The low bits are cut off, not rounded: 200 is stored as 25, which Expand5 later turns
        // into 206.
        UINT v = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
        // One bit of alpha is available, so 128 and above become opaque and 127 and below fully
        // transparent.
        if (format == PixelFormat16bppARGB1555 && a >= 128) v |= 0x8000;
        row[ux * 2] = static_cast<BYTE>(v);
        row[ux * 2 + 1] = static_cast<BYTE>(v >> 8);
        break;
    }
    case PixelFormat16bppRGB565: {
        UINT v = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
        row[ux * 2] = static_cast<BYTE>(v);
        row[ux * 2 + 1] = static_cast<BYTE>(v >> 8);
        break;
    }
    case PixelFormat24bppRGB:
        row[ux * 3] = static_cast<BYTE>(b);
        row[ux * 3 + 1] = static_cast<BYTE>(g);
        row[ux * 3 + 2] = static_cast<BYTE>(r);
        break;
    case PixelFormat32bppRGB:
    case PixelFormat32bppARGB:
        row[ux * 4] = static_cast<BYTE>(b);
        row[ux * 4 + 1] = static_cast<BYTE>(g);
        row[ux * 4 + 2] = static_cast<BYTE>(r);
        row[ux * 4 + 3] = format == PixelFormat32bppRGB ? 0xFF : static_cast<BYTE>(a);
        break;
    case PixelFormat32bppPARGB:
        row[ux * 4] = Premultiply(b, a);
        row[ux * 4 + 1] = Premultiply(g, a);
        row[ux * 4 + 2] = Premultiply(r, a);
        row[ux * 4 + 3] = static_cast<BYTE>(a);
        break;
    case PixelFormat32bppCMYK: {
        // Black takes the part that the brightest channel lacks, and the inks are scaled to the
        // rest. For 200, 100, 50 that is k = 55 and rest = 200, giving inks 0, 127 and 191.
        UINT k = 255 - std::max({r, g, b});
        UINT rest = 255 - k;
        BYTE* p = row + ux * 4;
        // Pure black gives rest = 0; the test keeps it from dividing by zero, and black ink alone
        // carries the pixel.
        p[0] = rest == 0 ? 0 : static_cast<BYTE>((rest - r) * 255 / rest);
        p[1] = rest == 0 ? 0 : static_cast<BYTE>((rest - g) * 255 / rest);
        p[2] = rest == 0 ? 0 : static_cast<BYTE>((rest - b) * 255 / rest);
        p[3] = static_cast<BYTE>(k);
        break;
    }
    default: break;
    }
}

// Spreads opaque grays evenly from black to white: 2 entries give 0 and 255, 16 entries step by
// 17, and 256 entries equal their index. The count test avoids dividing by zero for a single
// entry.
std::vector<ARGB> GrayRamp(UINT count)
{
    std::vector<ARGB> ramp(count);
    for (UINT i = 0; i < count; ++i) {
        auto v = static_cast<BYTE>(count > 1 ? i * 255 / (count - 1) : 0);
        ramp[i] = Color::MakeARGB(255, v, v, v);
    }
    return ramp;
}

// The bytes from the start of a row to pixel x; -1 when x does not start on a byte.
long ByteOffset(PixelFormat format, INT x)
{
    UINT bits = GetPixelFormatSize(format) * static_cast<UINT>(x);
    // At 4 bits per pixel, x = 4 is byte 2, while x = 3 is bit 12, inside a byte, and gives -1.
    // Callers take -1 as the sign that the pixels have to be moved one by one.
    return bits % 8 == 0 ? static_cast<long>(bits / 8) : -1;
}

// The DIB description of 32-bit rows, top row first.
BITMAPINFO TopDown32(LONG width, LONG height)
{
    // The zero fill matters: the remaining header fields, such as the image size and colour
    // counts, may stay 0 for uncompressed 32-bit rows.
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    return bi;
}

} // namespace

bool IsSupportedFormat(PixelFormat format)
{
    return std::find(std::begin(kSupportedFormats), std::end(kSupportedFormats), format) !=
           std::end(kSupportedFormats);
}

// Works out the stride and the buffer size, and is the gate that Allocate and LockBits use before
// asking for memory. On failure the two outputs are left untouched.
bool PixelLayout(INT width, INT height, PixelFormat format, INT* stride, size_t* bytes)
{
    if (width <= 0 || height <= 0 || !IsSupportedFormat(format)) return false;
    // Rows are rounded up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32
    // = 4 words, so 16 bytes. The arithmetic runs in 64 bits because a large width times the bits
    // per pixel would not fit an INT.
    std::uint64_t rowBytes =
        (static_cast<std::uint64_t>(width) * GetPixelFormatSize(format) + 31) / 32 * 4;
    std::uint64_t total = rowBytes * static_cast<std::uint64_t>(height);
    if (rowBytes > kMaxPixelBytes || total > kMaxPixelBytes) return false;
    *stride = static_cast<INT>(rowBytes);
    *bytes = static_cast<size_t>(total);
    return true;
}

// The row has to be in the format of d itself, as d.Row returns it; for rows in another format use
// ReadAs. The caller checks x.
ARGB ReadPixel(const ImageData& d, const BYTE* row, INT x)
{
    return ReadAs(d, d.format, row, x);
}

void WritePixel(const ImageData& d, BYTE* row, INT x, ARGB argb)
{
    WriteAs(d, d.format, row, x, argb);
}

// Converts through straight ARGB one pixel at a time. Both sides share the palette of d, and the
// two rows must not overlap, since the quick path uses memcpy.
void ConvertRow(const ImageData& d, const BYTE* src, PixelFormat srcFormat, BYTE* dst,
                PixelFormat dstFormat, INT count)
{
    // A row in the format it is wanted in (a rendered picture into its drawing surface) is
    // copied as it is.
    const UINT bits = GetPixelFormatSize(srcFormat);
    // Formats below 8 bits are left to the loop, because bits / 8 would be 0 for them and nothing
    // would be copied.
    if (srcFormat == dstFormat && bits >= 8 && count > 0) {
        std::memcpy(dst, src, static_cast<size_t>(count) * (bits / 8));
        return;
    }
    for (INT x = 0; x < count; ++x)
        WriteAs(d, dstFormat, dst, x, ReadAs(d, srcFormat, src, x));
}

// The view is made by Image::GetNativeSurface and the stream reference is taken in the Image
// constructor; both end here, so nobody else may destroy or release them.
ImageData::~ImageData()
{
    if (view != nullptr) cairo_surface_destroy(view);
    if (stream != nullptr) stream->Release();
}

// Gives the image a zeroed buffer. The fields change only once the memory is there, so a failure
// leaves the earlier state as it was. Zero reads as transparent black in ARGB and as opaque black
// in RGB, and in the indexed formats it is entry 0 of the ramp, also black.
Status ImageData::Allocate(INT w, INT h, PixelFormat f)
{
    INT rowBytes = 0;
    size_t total = 0;
    if (!PixelLayout(w, h, f, &rowBytes, &total)) return InvalidParameter;
    auto* p = static_cast<BYTE*>(std::calloc(total, 1));
    if (p == nullptr) return OutOfMemory;
    pixels.reset(p);
    width = w;
    height = h;
    format = f;
    stride = rowBytes;
    if (IsIndexedPixelFormat(f)) {
        // One entry for each index the format can hold: 2, 16 or 256.
        palette = GrayRamp(1u << GetPixelFormatSize(f));
        paletteFlags = PaletteFlagsGrayScale;
    } else {
        palette.clear();
        paletteFlags = 0;
    }
    PixelsChanged();
    return Ok;
}

// Decodes an image loaded from a stream the first time its pixels are needed. Code that touches
// the pixel rows has to call this first, as the constructor reads just the header. The attempt is
// made once; a failure is kept in decodeStatus and returned again on later calls.
Status ImageData::EnsurePixels()
{
    if (pixels) return Ok;
    // There are no pixels and nothing to decode them from, as after a failed load or a failed
    // Allocate.
    if (codec == CodecKind::None) return decodeStatus != Ok ? decodeStatus : InvalidParameter;
    if (!decodeTried) {
        decodeTried = true;
        // The header's size and format stand; a decoder that disagrees fails the image.
        const INT w = width, h = height;
        const PixelFormat f = format;
        // The decoder writes into this same object while it reads from encoded, so encoded has to
        // stay in place until it returns.
        bool decoded = DecodeCodec(codec, encoded.data(), encoded.size(), *this);
        if (!decoded || width != w || height != h || format != f) {
            pixels.reset();
            // Puts the header's values back, so that the size and format callers have already seen
            // do not change because of a failed decode.
            width = w;
            height = h;
            format = f;
            decodeStatus = decoded ? InvalidParameter : GenericError;
        } else {
            decodeStatus = Ok;
            // Swapping with an empty vector really gives the memory back; clear() would keep the
            // capacity. The compressed bytes are not needed once the pixels exist.
            std::vector<BYTE>().swap(encoded);
        }
    }
    return pixels ? Ok : decodeStatus;
}

// Copies a drawn surface back into the bitmap's own format. The surface must hold premultiplied
// 32-bit pixels and be at least as large as the image, since the loop follows the image's size and
// not the surface's.
void ImageData::StoreFromSurface(cairo_surface_t* surface)
{
    if (!pixels) return;
    // Cairo may still hold drawing back; the flush makes it reach the memory read below.
    cairo_surface_flush(surface);
    const BYTE* src = cairo_image_surface_get_data(surface);
    const INT srcStride = cairo_image_surface_get_stride(surface);
    for (INT y = 0; y < height; ++y)
        ConvertRow(*this, src + static_cast<size_t>(y) * srcStride, PixelFormat32bppPARGB, Row(y),
                   format, width);
    PixelsChanged();
}

// ---------------------------------------------------------------------------------------------

Image::Image(IStream* stream, BOOL /*useEmbeddedColorManagement*/)
    : m_data(std::make_unique<ImageData>()), m_lastStatus(Ok)
{
    if (g_gdiplusUsers == 0) {
        m_lastStatus = GdiplusNotInitialized;
        return;
    }
    if (stream == nullptr) {
        m_lastStatus = InvalidParameter;
        return;
    }
    // The reference is held for the life of the image, even when loading fails below, and
    // ~ImageData gives it back.
    stream->AddRef();
    m_data->stream = stream;
    ULONGLONG size = 0;
    // The size is checked before the buffer is made, so that a huge stream is refused instead of
    // being read into memory.
    if (FAILED(stream->GetSize(&size)) || FAILED(stream->Seek(0, STREAM_SEEK_SET, nullptr)) ||
        size > kMaxPixelBytes) {
        m_lastStatus = InvalidParameter;
        return;
    }
    std::vector<BYTE> bytes(static_cast<size_t>(size));
    ULONG got = 0;
    if (size > 0) stream->Read(bytes.data(), static_cast<ULONG>(size), &got);
    // A stream may deliver less than its stated size; just the bytes that arrived are looked at.
    bytes.resize(got);
    CodecKind kind = SniffCodec(bytes.data(), bytes.size());
    if (kind == CodecKind::None || !ReadCodecHeader(kind, bytes.data(), bytes.size(), *m_data)) {
        // A header that was read in part may have left values behind, so they are reset and the
        // failed image reports an empty size.
        m_data->width = m_data->height = 0;
        m_data->format = PixelFormatUndefined;
        m_lastStatus = UnknownImageFormat;
        return;
    }
    // Codec and bytes are stored only after the header has been accepted; EnsurePixels later works
    // from the two together.
    m_data->codec = kind;
    m_data->encoded = std::move(bytes);
}

// A refused size or format, or a lack of memory, shows in GetLastStatus; the object exists all the
// same, without pixels.
Image::Image(INT width, INT height, PixelFormat format)
    : m_data(std::make_unique<ImageData>()), m_lastStatus(Ok)
{
    m_lastStatus = m_data->Allocate(width, height, format);
}

Image::~Image() = default;

// Returns an object even when the stream cannot be read as an image, so a non-null result is not
// yet a success: check GetLastStatus.
Image* Image::FromStream(IStream* stream, BOOL useEmbeddedColorManagement)
{
    return new (std::nothrow) Image(stream, useEmbeddedColorManagement);
}

UINT Image::GetWidth()
{
    return static_cast<UINT>(m_data->width);
}

UINT Image::GetHeight()
{
    return static_cast<UINT>(m_data->height);
}

// Reading the status clears it, so a second call returns Ok. Keep the value if it is needed twice.
Status Image::GetLastStatus()
{
    Status s = m_lastStatus;
    m_lastStatus = Ok;
    return s;
}

PixelFormat Image::GetPixelFormat()
{
    return m_data->format;
}

REAL Image::GetHorizontalResolution()
{
    return m_data->dpiX;
}

REAL Image::GetVerticalResolution()
{
    return m_data->dpiY;
}

// ColorPalette already contains room for one entry, hence the - 1: 256 colours need the structure
// plus 255 more entries. Taking at least 1 keeps the unsigned subtraction from wrapping for an
// empty palette.
INT Image::GetPaletteSize()
{
    return static_cast<INT>(sizeof(ColorPalette) +
                            sizeof(ARGB) * (std::max<size_t>(m_data->palette.size(), 1) - 1));
}

Status Image::GetPalette(ColorPalette* palette, INT size)
{
    if (palette == nullptr || size < GetPaletteSize()) return m_lastStatus = InvalidParameter;
    palette->Flags = m_data->paletteFlags;
    palette->Count = static_cast<UINT>(m_data->palette.size());
    if (!m_data->palette.empty())
        std::memcpy(palette->Entries, m_data->palette.data(),
                    m_data->palette.size() * sizeof(ARGB));
    return m_lastStatus = Ok;
}

// The count is not compared with the pixel format. Indexes past a short palette read as opaque
// black through PaletteColor.
Status Image::SetPalette(const ColorPalette* palette)
{
    if (palette == nullptr || palette->Count > 256) return m_lastStatus = InvalidParameter;
    m_data->palette.assign(palette->Entries, palette->Entries + palette->Count);
    m_data->paletteFlags = palette->Flags;
    // No pixel byte has changed, but the colours the indexes stand for have.
    m_data->PixelsChanged();
    return m_lastStatus = Ok;
}

UINT Image::GetPropertyCount()
{
    return static_cast<UINT>(m_data->properties.size());
}

UINT Image::GetPropertyItemSize(PROPID propId)
{
    // The size covers the record and its value together, because GetPropertyItem puts both into
    // one block. A missing tag gives 0 and sets the status; a found one leaves the status alone.
    for (const PropertyValue& p : m_data->properties)
        if (p.id == propId) return static_cast<UINT>(sizeof(PropertyItem) + p.value.size());
    m_lastStatus = GenericError;
    return 0;
}

Status Image::GetPropertyItem(PROPID propId, UINT size, PropertyItem* buffer)
{
    for (const PropertyValue& p : m_data->properties) {
        if (p.id != propId) continue;
        if (buffer == nullptr || size < sizeof(PropertyItem) + p.value.size())
            return m_lastStatus = InvalidParameter;
        buffer->id = p.id;
        buffer->type = p.type;
        buffer->length = static_cast<ULONG>(p.value.size());
        // The value lies directly behind the record in the caller's buffer, so the pointer is good
        // only as long as that buffer, and a byte copy of it elsewhere still points back here.
        buffer->value = buffer + 1;
        if (!p.value.empty()) std::memcpy(buffer + 1, p.value.data(), p.value.size());
        return m_lastStatus = Ok;
    }
    return m_lastStatus = GenericError; // the tag is not there
}

// The value is copied, so the caller keeps its own buffer. An existing tag is replaced where it
// stands, which keeps one value per id and the order of the list.
Status Image::SetPropertyItem(const PropertyItem* item)
{
    if (item == nullptr || (item->length > 0 && item->value == nullptr))
        return m_lastStatus = InvalidParameter;
    const auto* v = static_cast<const BYTE*>(item->value);
    PropertyValue value{item->id, item->type, std::vector<BYTE>(v, v + item->length)};
    for (PropertyValue& p : m_data->properties) {
        if (p.id == item->id) {
            p = std::move(value);
            return m_lastStatus = Ok;
        }
    }
    m_data->properties.push_back(std::move(value));
    return m_lastStatus = Ok;
}

// Asks the encoder list for its one entry and accepts just that class id, so PNG is the format
// written. The arguments are checked before the pixels are decoded, and the encoder parameters are
// ignored.
Status Image::Save(IStream* stream, const CLSID* clsidEncoder, const EncoderParameters* /*params*/)
{
    UINT count = 0, size = 0;
    GdipGetImageEncodersSize(&count, &size);
    std::vector<BYTE> buffer(size);
    auto* codecs = reinterpret_cast<ImageCodecInfo*>(buffer.data());
    if (stream == nullptr || clsidEncoder == nullptr ||
        GdipGetImageEncoders(count, size, codecs) != Ok ||
        std::memcmp(&codecs[0].Clsid, clsidEncoder, sizeof(CLSID)) != 0)
        return m_lastStatus = InvalidParameter;
    Status s = m_data->EnsurePixels();
    if (s != Ok) return m_lastStatus = s;
    return m_lastStatus = EncodePng(*m_data, stream);
}

// Returns a premultiplied 32-bit copy of the pixels for cairo, made on first use and refilled when
// stale. It belongs to the ImageData and must not be destroyed by the caller. Null means that the
// pixels could not be decoded or the surface could not be made.
void* Image::GetNativeSurface() const
{
    ImageData& d = *m_data;
    if (d.EnsurePixels() != Ok) return nullptr;
    if (d.view != nullptr && !d.viewStale) return d.view;
    if (d.view == nullptr) {
        d.view = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, d.width, d.height);
        // Cairo reports failure through an error surface, not a null pointer, so the status has to
        // be asked, and that surface is still handed to destroy.
        if (cairo_surface_status(d.view) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(d.view);
            d.view = nullptr;
            return nullptr;
        }
    }
    // Writing to the memory directly needs a flush before and mark_dirty after; otherwise cairo
    // may go on using what it remembers of the old contents.
    cairo_surface_flush(d.view);
    BYTE* dst = cairo_image_surface_get_data(d.view);
    const INT dstStride = cairo_image_surface_get_stride(d.view);
    for (INT y = 0; y < d.height; ++y)
        ConvertRow(d, d.Row(y), d.format, dst + static_cast<size_t>(y) * dstStride,
                   PixelFormat32bppPARGB, d.width);
    cairo_surface_mark_dirty(d.view);
    d.viewStale = false;
    return d.view;
}

// Gives direct access to the view, not to the bitmap's own rows. After writing through the
// pointer, call NativePixelsChanged so that cairo notices.
bool Image::GetNativePixels(NativePixels* pixels) const
{
    auto* surface = static_cast<cairo_surface_t*>(GetNativeSurface());
    if (surface == nullptr || pixels == nullptr) return false;
    cairo_surface_flush(surface);
    pixels->data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface));
    // Cairo counts the stride in bytes, while this one counts 32-bit pixels: 400 bytes become 100.
    pixels->stride = cairo_image_surface_get_stride(surface) / 4;
    pixels->width = cairo_image_surface_get_width(surface);
    pixels->height = cairo_image_surface_get_height(surface);
    return pixels->data != nullptr;
}

void Image::NativePixelsChanged() const
{
    if (m_data->view != nullptr) cairo_surface_mark_dirty(m_data->view);
}

// Attaches encoded data, such as the original file, to the cairo view under its MIME type. The
// result is returned directly and m_lastStatus is not touched.
Status Image::SetNativeSourceData(const char* mimeType, const BYTE* data, UINT length)
{
    if (mimeType == nullptr || (data == nullptr && length != 0)) return InvalidParameter;
    auto* surface = static_cast<cairo_surface_t*>(GetNativeSurface());
    if (surface == nullptr) return OutOfMemory;
    // The surface keeps the bytes until a change of its pixels or its end.
    auto* copy = static_cast<unsigned char*>(std::malloc(length > 0 ? length : 1));
    if (copy == nullptr) return OutOfMemory;
    if (length > 0) std::memcpy(copy, data, length);
    if (cairo_surface_set_mime_data(surface, mimeType, copy, length, std::free, copy) !=
        CAIRO_STATUS_SUCCESS) {
        // Cairo takes over the copy, with std::free to end it, only on success; here it is still
        // ours.
        std::free(copy);
        return OutOfMemory;
    }
    return Ok;
}

// ---------------------------------------------------------------------------------------------

Bitmap::Bitmap(IStream* stream, BOOL useEmbeddedColorManagement)
    : Image(stream, useEmbeddedColorManagement)
{
}

Bitmap::Bitmap(INT width, INT height, PixelFormat format) : Image(width, height, format) {}

Bitmap::Bitmap(INT width, INT height, Graphics* target)
    : Image(width, height, PixelFormat32bppPARGB)
{
    // Just the resolution is taken from the target. The status test matters because SetResolution
    // sets m_lastStatus and would hide a failed allocation.
    if (target != nullptr && m_lastStatus == Ok)
        SetResolution(target->GetDpiX(), target->GetDpiY());
}

Bitmap* Bitmap::FromStream(IStream* stream, BOOL useEmbeddedColorManagement)
{
    return new (std::nothrow) Bitmap(stream, useEmbeddedColorManagement);
}

// Copies the handle's pixels into a new bitmap owned by the caller; the handle itself stays the
// caller's. Failures give null, not a status.
Bitmap* Bitmap::FromHBITMAP(HBITMAP hbm, HGDIOBJ /*hpal*/)
{
    BITMAP info{};
    if (hbm == nullptr || GetObjectW(hbm, sizeof(info), &info) == 0) return nullptr;
    // With this format ReadAs ignores the fourth byte, so it does not matter what GetDIBits leaves
    // there. Rows of 32-bit pixels have no padding either, so the DIB rows fit the bitmap's stride
    // exactly.
    auto* bitmap = new (std::nothrow) Bitmap(info.bmWidth, info.bmHeight, PixelFormat32bppRGB);
    if (bitmap == nullptr) return nullptr;
    ImageData& d = bitmap->Data();
    BITMAPINFO bi = TopDown32(info.bmWidth, info.bmHeight);
    HDC screen = CreateCompatibleDC(nullptr);
    const int lines = screen != nullptr && bitmap->GetLastStatus() == Ok
                          ? GetDIBits(screen, hbm, 0, static_cast<UINT>(info.bmHeight),
                                      d.pixels.get(), &bi, DIB_RGB_COLORS)
                          : 0;
    if (screen != nullptr) DeleteDC(screen);
    // A partial copy counts as a failure; this also covers a missing DC and a failed allocation,
    // where lines is 0.
    if (lines != info.bmHeight) {
        delete bitmap;
        return nullptr;
    }
    d.PixelsChanged();
    return bitmap;
}

// Hands out a rectangle of pixels in one of three ways: a pointer into the bitmap itself, a
// converted copy held in lockCopy, or a buffer of the caller's. One lock can be open at a time,
// and it has to be closed by UnlockBits with the same BitmapData.
Status Bitmap::LockBits(const Rect* rect, UINT flags, PixelFormat format, BitmapData* lockedData)
{
    ImageData& d = *m_data;
    if (lockedData == nullptr || (flags & (ImageLockModeRead | ImageLockModeWrite)) == 0)
        return m_lastStatus = InvalidParameter;
    Status s = d.EnsurePixels();
    if (s != Ok) return m_lastStatus = s;
    if (d.locked) return m_lastStatus = WrongState;
    Rect r = rect != nullptr ? *rect : Rect{0, 0, d.width, d.height};
    // Compared by subtraction because X + Width could overflow. In a bitmap 100 wide, X = 95 with
    // Width = 10 fails as 95 > 90.
    if (r.X < 0 || r.Y < 0 || r.Width <= 0 || r.Height <= 0 || r.X > d.width - r.Width ||
        r.Y > d.height - r.Height || !IsSupportedFormat(format))
        return m_lastStatus = InvalidParameter;
    // A converted copy cannot be made into an indexed format other than the bitmap's own.
    if (IsIndexedPixelFormat(format) && format != d.format) return m_lastStatus = InvalidParameter;
    const long offset = ByteOffset(d.format, r.X);
    const bool userBuffer = (flags & ImageLockModeUserInputBuf) != 0;
    if (userBuffer && lockedData->Scan0 == nullptr) return m_lastStatus = InvalidParameter;

    lockedData->Width = static_cast<UINT>(r.Width);
    lockedData->Height = static_cast<UINT>(r.Height);
    lockedData->PixelFormat = format;
    // UnlockBits reads the flags back from here to decide whether to store the pixels, so the
    // caller must leave this field alone.
    lockedData->Reserved = flags;
    // The direct way needs the same format and a left edge on a whole byte. The stride is then
    // that of the full bitmap, and writes take effect at once.
    if (format == d.format && offset >= 0 && !userBuffer) {
        lockedData->Stride = d.stride;
        lockedData->Scan0 = d.Row(r.Y) + offset;
        d.lockCopy.reset();
    } else {
        INT copyStride = 0;
        size_t copyBytes = 0;
        if (!PixelLayout(r.Width, r.Height, format, &copyStride, &copyBytes))
            return m_lastStatus = InvalidParameter;
        BYTE* target = nullptr;
        if (userBuffer) {
            // The caller's stride is used as given. The offset below is computed with a sign, so a
            // negative stride with Scan0 at the top row works too.
            copyStride = lockedData->Stride;
            target = static_cast<BYTE*>(lockedData->Scan0);
        } else {
            // Without the read flag the copy stays zero, yet UnlockBits stores the whole
            // rectangle. A write-only lock therefore has to fill each pixel, or the untouched ones
            // turn to zero.
            d.lockCopy.reset(static_cast<BYTE*>(std::calloc(copyBytes, 1)));
            if (!d.lockCopy) return m_lastStatus = OutOfMemory;
            target = d.lockCopy.get();
        }
        if ((flags & ImageLockModeRead) != 0) {
            for (INT y = 0; y < r.Height; ++y) {
                BYTE* dst = target + static_cast<ptrdiff_t>(y) * copyStride;
                const BYTE* src = d.Row(r.Y + y);
                for (INT x = 0; x < r.Width; ++x)
                    WriteAs(d, format, dst, x, ReadAs(d, d.format, src, r.X + x));
            }
        }
        lockedData->Stride = copyStride;
        lockedData->Scan0 = target;
    }
    d.lockRect = r;
    // Remembered so that UnlockBits knows whether there is anything to copy back.
    d.lockDirect = d.lockCopy == nullptr && !userBuffer;
    d.locked = true;
    return m_lastStatus = Ok;
}

// Ends the lock and, if it was opened for writing, converts the copy back. The rectangle comes
// from lockRect, while the address, stride and format come from lockedData. Going through a format
// without alpha makes the stored pixels opaque.
Status Bitmap::UnlockBits(BitmapData* lockedData)
{
    ImageData& d = *m_data;
    if (lockedData == nullptr || !d.locked) return m_lastStatus = WrongState;
    const Rect& r = d.lockRect;
    const auto* src = static_cast<const BYTE*>(lockedData->Scan0);
    if ((lockedData->Reserved & ImageLockModeWrite) != 0) {
        if (!d.lockDirect) {
            for (INT y = 0; y < r.Height; ++y) {
                const BYTE* row = src + static_cast<ptrdiff_t>(y) * lockedData->Stride;
                BYTE* dst = d.Row(r.Y + y);
                for (INT x = 0; x < r.Width; ++x)
                    WriteAs(d, d.format, dst, r.X + x, ReadAs(d, lockedData->PixelFormat, row, x));
            }
        }
        // Needed for direct locks as well: the caller wrote straight into the rows and nothing
        // else reports the change.
        d.PixelsChanged();
    }
    // Freed only after the loop above, as Scan0 may point into it. From here on the caller's
    // pointer must not be used.
    d.lockCopy.reset();
    d.locked = false;
    return m_lastStatus = Ok;
}

// Gives straight ARGB whatever the storage format. It is refused during a lock, when the bitmap's
// rows may not yet hold what the caller has written to the copy.
Status Bitmap::GetPixel(INT x, INT y, Color* color)
{
    ImageData& d = *m_data;
    if (color == nullptr) return m_lastStatus = InvalidParameter;
    Status s = d.EnsurePixels();
    if (s != Ok) return m_lastStatus = s;
    if (x < 0 || y < 0 || x >= d.width || y >= d.height) return m_lastStatus = InvalidParameter;
    if (d.locked) return m_lastStatus = WrongState;
    color->SetValue(ReadPixel(d, d.Row(y), x));
    return m_lastStatus = Ok;
}

Status Bitmap::SetPixel(INT x, INT y, const Color& color)
{
    ImageData& d = *m_data;
    Status s = d.EnsurePixels();
    if (s != Ok) return m_lastStatus = s;
    // Indexed bitmaps are refused here, so a colour is not silently replaced by the nearest
    // palette entry.
    if (x < 0 || y < 0 || x >= d.width || y >= d.height || IsIndexedPixelFormat(d.format))
        return m_lastStatus = InvalidParameter;
    if (d.locked) return m_lastStatus = WrongState;
    WritePixel(d, d.Row(y), x, color.GetValue());
    d.PixelsChanged();
    return m_lastStatus = Ok;
}

Status Bitmap::SetResolution(REAL xdpi, REAL ydpi)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(xdpi > 0) || !(ydpi > 0)) return m_lastStatus = InvalidParameter;
    m_data->dpiX = xdpi;
    m_data->dpiY = ydpi;
    return m_lastStatus = Ok;
}

Bitmap* Bitmap::Clone(const Rect& rect, PixelFormat format)
{
    return Clone(rect.X, rect.Y, rect.Width, rect.Height, format);
}

// The caller owns the result. Null means failure, with the reason left in this bitmap's status and
// not in the clone's.
Bitmap* Bitmap::Clone(INT x, INT y, INT width, INT height, PixelFormat format)
{
    GpBitmap* out = nullptr;
    m_lastStatus = GdipCloneBitmapAreaI(x, y, width, height, format, this, &out);
    return out;
}

// Blends the image over the background into a new opaque 32-bit DIB section, which the caller has
// to delete. The background's own alpha is not used.
Status Bitmap::GetHBITMAP(const Color& background, HBITMAP* hbmReturn)
{
    ImageData& d = *m_data;
    if (hbmReturn == nullptr) return m_lastStatus = InvalidParameter;
    *hbmReturn = nullptr;
    Status s = d.EnsurePixels();
    if (s != Ok) return m_lastStatus = s;
    BITMAPINFO bi = TopDown32(d.width, d.height);
    void* bits = nullptr;
    HBITMAP hbm = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (hbm == nullptr || bits == nullptr) return m_lastStatus = OutOfMemory;
    const ARGB bg = background.GetValue();
    for (INT y = 0; y < d.height; ++y) {
        // Rows of 32-bit pixels are already whole words, so width * 4 is the stride of the
        // section.
        auto* dst = static_cast<BYTE*>(bits) + static_cast<size_t>(y) * d.width * 4;
        for (INT x = 0; x < d.width; ++x) {
            ARGB c = ReadPixel(d, d.Row(y), x);
            UINT a = c >> 24;
            for (int shift = 0; shift < 24; shift += 8) {
                UINT fg = (c >> shift) & 0xFF, back = (bg >> shift) & 0xFF;
                // Shift 0, 8 and 16 are blue, green and red, which go to bytes 0, 1 and 2. Alpha 0
                // gives exactly the background and 255 exactly the image; 255 over 0 at alpha 128
                // gives 32767 / 255 = 128.
                dst[x * 4 + shift / 8] = static_cast<BYTE>((fg * a + back * (255 - a) + 127) / 255);
            }
            dst[x * 4 + 3] = 0xFF;
        }
    }
    *hbmReturn = hbm;
    return m_lastStatus = Ok;
}

// ---------------------------------------------------------------------------------------------

Status GdipBitmapGetPixel(GpBitmap* bitmap, INT x, INT y, ARGB* color)
{
    if (bitmap == nullptr || color == nullptr) return InvalidParameter;
    Color c;
    Status s = bitmap->GetPixel(x, y, &c);
    // The caller's colour is written only on success and otherwise keeps its old value.
    if (s == Ok) *color = c.GetValue();
    return s;
}

// Copies a rectangle into a new bitmap with its own buffer, and takes the resolution and
// properties along. The source is decoded if needed and must not be locked. On failure past the
// null checks, *dstBitmap is null.
Status GdipCloneBitmapAreaI(INT x, INT y, INT width, INT height, PixelFormat format,
                            GpBitmap* srcBitmap, GpBitmap** dstBitmap)
{
    if (srcBitmap == nullptr || dstBitmap == nullptr) return InvalidParameter;
    *dstBitmap = nullptr;
    ImageData& s = srcBitmap->Data();
    Status st = s.EnsurePixels();
    if (st != Ok) return st;
    if (s.locked) return WrongState;
    if (x < 0 || y < 0 || width <= 0 || height <= 0 || x > s.width - width ||
        y > s.height - height || !IsSupportedFormat(format))
        return InvalidParameter;
    // Same rule as in LockBits: an indexed target is possible only in the source's own format.
    if (IsIndexedPixelFormat(format) && format != s.format) return InvalidParameter;
    auto* out = new (std::nothrow) Bitmap(width, height, format);
    if (out == nullptr) return OutOfMemory;
    if ((st = out->GetLastStatus()) != Ok) {
        delete out;
        return st;
    }
    ImageData& d = out->Data();
    // Replaces the gray ramp that Allocate made. Copied indexes keep their colours only with the
    // palette they came from.
    d.palette = s.palette;
    d.paletteFlags = s.paletteFlags;
    d.dpiX = s.dpiX;
    d.dpiY = s.dpiY;
    d.properties = s.properties;
    const long offset = ByteOffset(s.format, x);
    for (INT row = 0; row < height; ++row) {
        const BYTE* src = s.Row(y + row);
        BYTE* dst = d.Row(row);
        if (format == s.format && offset >= 0) {
            // The byte count is rounded up for formats below 8 bits: 10 pixels of 1 bit take (10 +
            // 7) / 8 = 2 bytes. Extra bits in the last byte fall into the row's padding.
            std::memcpy(dst, src + offset,
                        (static_cast<size_t>(width) * GetPixelFormatSize(format) + 7) / 8);
        } else if (format == s.format) {
            // Sub-byte indexed pixels off a byte boundary: the indexes themselves move.
            for (INT col = 0; col < width; ++col) {
                const size_t sx = static_cast<size_t>(x + col);
                const size_t dx = static_cast<size_t>(col);
                if (format == PixelFormat1bppIndexed) {
                    // Setting bits is enough, since Allocate cleared the new rows; the same holds
                    // for the OR in the 4-bit case below.
                    if ((src[sx / 8] >> (7 - sx % 8)) & 1)
                        dst[dx / 8] = static_cast<BYTE>(dst[dx / 8] | (0x80 >> (dx % 8)));
                } else {
                    UINT index = (src[sx / 2] >> (sx % 2 == 0 ? 4 : 0)) & 0xF;
                    dst[dx / 2] = static_cast<BYTE>(dst[dx / 2] | (index << (dx % 2 == 0 ? 4 : 0)));
                }
            }
        } else {
            // The target is never indexed here, so the palette matters only on the reading side.
            for (INT col = 0; col < width; ++col)
                WriteAs(d, format, dst, col, ReadAs(s, s.format, src, x + col));
        }
    }
    d.PixelsChanged();
    *dstBitmap = out;
    return Ok;
}

namespace {

// {557CF406-1A04-11D3-9A73-0000F81EF32E} and the PNG format {B96B3CAF-0728-11D3-9D7B-...}.
constexpr CLSID kPngEncoderClsid = {
    0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr GUID kImageFormatPng = {
    0xB96B3CAF, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr DWORD kCodecEncoder = 0x1, kCodecSupportBitmap = 0x4, kCodecBuiltin = 0x10000;
const char16_t kPngCodecName[] = u"Built-in PNG Codec";
const char16_t kPngDescription[] = u"PNG";
const char16_t kPngExtension[] = u"*.PNG";
const char16_t kPngMime[] = u"image/png";
const BYTE kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
const BYTE kPngMask[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// N counts the closing zero too, so the text "PNG" takes 8 bytes.
template <size_t N> constexpr size_t TextBytes(const char16_t (&)[N])
{
    return N * sizeof(char16_t);
}

// The size of the block that GdipGetImageEncoders fills: the record, four texts, and the signature
// twice, once for the pattern and once for the mask of equal length. A text added there has to be
// added here, or the copies would run past the caller's buffer.
constexpr size_t kPngEncoderBytes = sizeof(ImageCodecInfo) + TextBytes(kPngCodecName) +
                                    TextBytes(kPngDescription) + TextBytes(kPngExtension) +
                                    TextBytes(kPngMime) + 2 * sizeof(kPngSignature);

} // namespace

Status GdipGetImageEncodersSize(UINT* numEncoders, UINT* size)
{
    if (numEncoders == nullptr || size == nullptr) return InvalidParameter;
    *numEncoders = 1;
    *size = static_cast<UINT>(kPngEncoderBytes);
    return Ok;
}

// Fills a block of the size given by GdipGetImageEncodersSize. The pointers in the record lead
// into that same block, so it must not be moved or freed while they are in use.
Status GdipGetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders)
{
    if (encoders == nullptr || numEncoders != 1 || size < kPngEncoderBytes) return GenericError;
    // The texts follow the records in the caller's buffer, as the caller frees one block.
    BYTE* tail = reinterpret_cast<BYTE*>(encoders + 1);
    // Copies one piece to the end of what is already there and returns where it landed. The 16-bit
    // texts go first and the single bytes last, so the texts stay aligned.
    auto put = [&tail](const void* src, size_t n) {
        std::memcpy(tail, src, n);
        const BYTE* at = tail;
        tail += n;
        return at;
    };
    ImageCodecInfo& info = encoders[0];
    info = ImageCodecInfo{};
    info.Clsid = kPngEncoderClsid;
    info.FormatID = kImageFormatPng;
    info.CodecName = reinterpret_cast<const WCHAR*>(put(kPngCodecName, sizeof(kPngCodecName)));
    info.FormatDescription =
        reinterpret_cast<const WCHAR*>(put(kPngDescription, sizeof(kPngDescription)));
    info.FilenameExtension =
        reinterpret_cast<const WCHAR*>(put(kPngExtension, sizeof(kPngExtension)));
    info.MimeType = reinterpret_cast<const WCHAR*>(put(kPngMime, sizeof(kPngMime)));
    info.Flags = kCodecEncoder | kCodecSupportBitmap | kCodecBuiltin;
    info.Version = 1;
    info.SigCount = 1;
    info.SigSize = sizeof(kPngSignature);
    info.SigPattern = put(kPngSignature, sizeof(kPngSignature));
    info.SigMask = put(kPngMask, sizeof(kPngMask));
    return Ok;
}

} // namespace Gdiplus
