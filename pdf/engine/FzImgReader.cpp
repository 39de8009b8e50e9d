// Image format detection, header sizes and decoding into GDI+ bitmaps. Every header read is
// bounded by the data: a field out of range ends the search with what was found so far.
#include "pdf/engine/FzImgReader.h"

#include "pdf/engine/Fitz.h"
#include "platform/com/ComObject.h"
#include "platform/loader/LazyImports.h"
#include "platform/wic/JxrCodec.h"
#include "platform/wic/Wincodec.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <png.h>
#include <vector>
#include <webp/decode.h>

// From the viewer's Windows helpers (whose header has its own geometry types).
IStream* CreateStreamFromData(const void* data, size_t n);

using namespace Gdiplus;

namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr unsigned char kJp2Signature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                             0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
// Twelve bytes is what the longest test at a fixed place needs: the JP2 signature fills bytes 0 to
// 11, and the WebP tag sits at bytes 8 to 11. Shorter data is called unknown without being read.
constexpr size_t kMinFormatBytes = 12;
// 2^31 - 1, so that a length or buffer size tested against it keeps its value when cast to UINT.
constexpr size_t kMaxDecodeBytes = 0x7FFFFFFF;

// The size a picture's header gives, without decoding; 0 x 0 when unknown.
SizeI HeaderSize(const char* data, size_t len);

// The height in a BMP header may be negative, so the magnitudes are multiplied. Widening comes
// before abs because the magnitude of INT_MIN does not fit an int; two factors of at most 2^31
// give at most 2^62, which uint64_t holds.
uint64_t PixelCount(SizeI size)
{
    return static_cast<uint64_t>(std::abs(static_cast<int64_t>(size.dx))) *
           static_cast<uint64_t>(std::abs(static_cast<int64_t>(size.dy)));
}

const unsigned char* Bytes(const char* data)
{
    return reinterpret_cast<const unsigned char*>(data);
}

// The prefix length is passed in because some signatures contain zero bytes, where strlen would
// stop early. The length test comes first, so short data is not read past its end.
bool StartsWith(const char* data, size_t len, const void* prefix, size_t n)
{
    return len >= n && std::memcmp(data, prefix, n) == 0;
}

unsigned Le16(const unsigned char* p)
{
    return p[0] | (static_cast<unsigned>(p[1]) << 8);
}
unsigned Be16(const unsigned char* p)
{
    return (static_cast<unsigned>(p[0]) << 8) | p[1];
}
uint32_t Le32(const unsigned char* p)
{
    return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by 24
// would run into the sign bit.
uint32_t Be32(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// A copy of the whole bitmap in its own format, as the decoders hand out.
Bitmap* CloneWhole(Bitmap* bmp)
{
    // bmp stays with its owner, which here is the caller's unique_ptr; the copy belongs to whoever
    // receives it. Null when GDI+ refuses.
    GpBitmap* copy = nullptr;
    if (GdipCloneBitmapAreaI(0, 0, static_cast<INT>(bmp->GetWidth()),
                             static_cast<INT>(bmp->GetHeight()), bmp->GetPixelFormat(), bmp,
                             &copy) != Ok)
        return nullptr;
    return copy;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// ByteReader

DWORD ByteReader::ReadDWord()
{
    // The bytes left are not tested here, so the caller must know that at least four remain before
    // m_curr and m_left move on.
    DWORD v = m_isBigEndian ? Be32(m_curr) : Le32(m_curr);
    m_curr += 4;
    m_left -= 4;
    return v;
}

// Walks the format string, where an optional decimal count precedes b, w or d for 1, 2 or 4 bytes,
// and writes the values in the machine's byte order. The reader's own position does not move.
// "3d2w6d" takes 12 + 4 + 24 = 40 bytes. On failure, out may already hold the values read before
// the bad one.
bool ByteReader::Unpack(void* out, size_t outSize, const char* format, size_t offset) const
{
    auto* dst = static_cast<unsigned char*>(out);
    size_t written = 0;
    size_t repeat = 0;
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f >= '0' && *f <= '9') {
            // Every item takes at least one byte, so a count above outSize must fail anyway.
            // Capping it at outSize + 1 keeps that failure and stops a long run of digits from
            // overflowing. A count of zero is treated as no count and reads one item.
            repeat = std::min<size_t>(repeat * 10 + static_cast<size_t>(*f - '0'), outSize + 1);
            continue;
        }
        size_t width = *f == 'b' ? 1 : *f == 'w' ? 2 : *f == 'd' ? 4 : 0;
        if (width == 0) return false;
        for (size_t i = 0, n = repeat == 0 ? 1 : repeat; i < n; ++i) {
            // Source and output hold the same packed layout, so written serves as the position in
            // both. The tests subtract instead of adding to offset, and offset is compared with
            // m_left first, so a huge offset cannot wrap round to a passing value.
            if (outSize - written < width || offset > m_left || m_left - offset < written + width)
                return false;
            const unsigned char* src = m_curr + offset + written;
            uint32_t v = width == 1   ? src[0]
                         : width == 2 ? (m_isBigEndian ? Be16(src) : Le16(src))
                                      : (m_isBigEndian ? Be32(src) : Le32(src));
            if (width == 1) {
                dst[written] = static_cast<unsigned char>(v);
            } else if (width == 2) {
                const auto w = static_cast<uint16_t>(v);
                // Copied bytewise because the place in the output need not be aligned for a 16-bit
                // store.
                std::memcpy(dst + written, &w, 2);
            } else {
                std::memcpy(dst + written, &v, 4);
            }
            written += width;
        }
        repeat = 0;
    }
    // A format that fills less than the whole output counts as a failure, so a caller that sees
    // true has no field left unset.
    return written == outSize;
}

// ---------------------------------------------------------------------------------------------
// TGA

namespace tga {

namespace {

constexpr size_t kHeaderSize = 18;
// The footer is two 4-byte offsets followed by the 18-byte signature, whose terminating zero is
// part of the file and is compared as well.
constexpr size_t kFooterSize = 26;
constexpr size_t kExtensionSize = 495;
constexpr char kFooterSignature[18] = "TRUEVISION-XFILE.";
enum AlphaType { AlphaNone = 0, AlphaStraight = 3, AlphaPremultiplied = 4 };
enum ImageType {
    TypeColormap = 1,
    TypeTrueColor = 2,
    TypeGray = 3,
    TypeRleColormap = 9,
    TypeRleTrueColor = 10,
    TypeRleGray = 11,
};

bool HasFooter(const char* data, size_t len)
{
    return len >= kFooterSize && std::memcmp(data + len - sizeof(kFooterSignature),
                                             kFooterSignature, sizeof(kFooterSignature)) == 0;
}

// Maps the 18-byte header h to a GDI+ format, with 0 for each combination that is not decoded;
// IsTgaData relies on that 0 as its validity test. Gray becomes 24-bit RGB because PixelReader
// writes the gray value three times.
PixelFormat TgaPixelFormat(const unsigned char* h, int alphaType)
{
    const unsigned type = h[2], depth = h[16], alphaBits = h[17] & 0x0F;
    unsigned bits = 0;
    switch (type) {
    case TypeColormap:
    case TypeRleColormap:
        if (h[1] != 1 || (depth != 8 && depth != 16)) return 0;
        // The output follows the width of the colour map's entries, not that of the indices: 8-bit
        // indices into 24-bit entries give a 24-bit bitmap.
        bits = h[7];
        break;
    case TypeTrueColor:
    case TypeRleTrueColor: bits = depth; break;
    case TypeGray:
    case TypeRleGray: return depth == 8 && alphaBits == 0 ? PixelFormat24bppRGB : 0;
    default: return 0;
    }
    switch (bits) {
    case 15: return alphaBits == 0 ? PixelFormat16bppRGB555 : 0;
    case 16:
        if (alphaBits == 0 || alphaType == AlphaNone) return PixelFormat16bppRGB555;
        return alphaBits == 1 ? PixelFormat16bppARGB1555 : 0;
    case 24: return alphaBits == 0 ? PixelFormat24bppRGB : 0;
    case 32:
        // Without alpha bits, or when the extension area declares alpha meaningless, the fourth
        // byte is treated as padding. Otherwise the alpha type picks between straight and
        // premultiplied, and alpha of a width other than 8 bits is refused.
        if (alphaBits == 0 || alphaType == AlphaNone) return PixelFormat32bppRGB;
        if (alphaBits == 8 && alphaType == AlphaStraight) return PixelFormat32bppARGB;
        if (alphaBits == 8 && alphaType == AlphaPremultiplied) return PixelFormat32bppPARGB;
        return 0;
    default: return 0;
    }
}

// The TGA 2.0 extension area, or null.
const unsigned char* FooterExtension(const char* data, size_t len)
{
    // 44 bytes is the least that holds both the 18-byte header and the 26-byte footer.
    if (len <= 43 || !HasFooter(data, len)) return nullptr;
    const size_t offset = Le32(Bytes(data) + len - kFooterSize);
    // An offset below 18 would point into the header, so 0, meaning no extension area, is turned
    // away here too. The area and the footer behind it need 495 + 26 = 521 bytes from the offset
    // on, which lets callers use fixed offsets up to 494 without further tests.
    if (offset <= 17 || offset > len || len - offset < kExtensionSize + kFooterSize) return nullptr;
    const unsigned char* ext = Bytes(data) + offset;
    return Le16(ext) >= kExtensionSize ? ext : nullptr;
}

// Hands out one pixel per Read in file order. The packet state lives across calls, so a run-length
// packet may continue from one row into the next. On running out of data it sets failed and writes
// nothing; DecodeTga then throws the bitmap away.
struct PixelReader {
    const unsigned char* data;
    size_t len;
    size_t pos;
    bool rle;
    size_t srcBytes;
    unsigned type; // 1, 2 or 3
    const unsigned char* colormap;
    unsigned firstIndex;
    unsigned mapLength;
    size_t entryBytes;
    unsigned count = 0;
    bool run = false;
    bool failed = false;

    void Read(unsigned char* dst, size_t dstBytes)
    {
        if (rle && count == 0) {
            if (pos >= len) {
                failed = true;
                return;
            }
            const unsigned h = data[pos++];
            // The low seven bits hold the pixel count less one and the top bit marks a repeat:
            // 0x83 means one stored pixel used four times, 0x03 means four stored pixels.
            count = (h & 0x7F) + 1;
            run = h >= 0x80;
        }
        // pos starts no further than len and moves on only after a test like this one, so the
        // subtraction cannot wrap.
        if (len - pos < srcBytes) {
            failed = true;
            return;
        }
        const unsigned char* src = data + pos;
        if (type == TypeColormap) {
            // Indices count from firstIndex, and the signed type lets a smaller one come out
            // negative. An index outside the map leaves the destination pixel as it was and
            // reading goes on.
            const long index = static_cast<long>(src[0] + (srcBytes == 2 ? 256u * src[1] : 0u)) -
                               static_cast<long>(firstIndex);
            if (index >= 0 && index < static_cast<long>(mapLength))
                std::memcpy(dst, colormap + static_cast<size_t>(index) * entryBytes,
                            std::min(entryBytes, dstBytes));
        } else if (type == TypeGray) {
            dst[0] = dst[1] = dst[2] = src[0];
        } else {
            std::memcpy(dst, src, std::min(srcBytes, dstBytes));
        }
        if (rle) {
            --count;
            // In a repeat packet pos stays on the stored pixel until the last copy has been made,
            // then steps past it; in a raw packet it steps after every pixel.
            if (!run || count == 0) pos += srcBytes;
        } else {
            pos += srcBytes;
        }
    }
};

void SetAsciiProperty(Bitmap* bmp, PROPID id, const char* text)
{
    // The length counts the terminating zero, as an ASCII property requires.
    PropertyItem item{id, static_cast<ULONG>(std::strlen(text) + 1), PropertyTagTypeASCII,
                      const_cast<char*>(text)};
    bmp->SetPropertyItem(&item);
}

// A 41-byte text field: used when it holds something besides zeros and spaces and ends in 0.
bool TextField(const unsigned char* field, char out[41])
{
    bool any = false;
    for (int i = 0; i < 40; ++i)
        any = any || (field[i] != 0 && field[i] != ' ');
    if (!any || field[40] != 0) return false;
    std::memcpy(out, field, 41);
    return true;
}

void CopyTgaMetadata(Bitmap* bmp, const char* data, size_t len)
{
    // A non-null area has at least 495 bytes, which covers each fixed offset used below.
    const unsigned char* ext = FooterExtension(data, len);
    if (ext == nullptr) return;
    char text[64];
    if (TextField(ext + 2, text)) SetAsciiProperty(bmp, PropertyTagArtist, text);
    const unsigned char* date = ext + 367;
    // Twelve zero bytes mean that no date was stored, so no property is set.
    if (std::any_of(date, date + 12, [](unsigned char b) { return b != 0; })) {
        char stamp[64];
        // The file keeps month, day and year in that order and the text puts the year first: 1, 2,
        // 2010 starts as "2010-01-02". The text is 19 characters when each field fits its width; a
        // five-digit year makes 20 and the date is dropped.
        const int n = std::snprintf(stamp, sizeof(stamp), "%04u-%02u-%02u %02u:%02u:%02u",
                                    Le16(date + 4), Le16(date), Le16(date + 2), Le16(date + 6),
                                    Le16(date + 8), Le16(date + 10));
        if (n == 19) SetAsciiProperty(bmp, PropertyTagDateTime, stamp);
    }
    if (TextField(ext + 426, text)) {
        // The version is stored times one hundred with an optional letter: 213 and 'b' append "
        // 2.13b" to the program's name. Zero means that no version was given.
        const unsigned version = Le16(ext + 467);
        const char letter = static_cast<char>(ext[469]);
        if (version != 0) {
            char suffix[16];
            if (letter == ' ' || letter == '\0')
                std::snprintf(suffix, sizeof(suffix), " %u.%u", version / 100, version % 100);
            else
                std::snprintf(suffix, sizeof(suffix), " %u.%u%c", version / 100, version % 100,
                              letter);
            suffix[8] = '\0'; // " 655.35a" is the longest a version gives
            // The name has at most 40 characters and the suffix at most 8, so both fit in the 64
            // bytes with the terminating zero.
            std::strncat(text, suffix, sizeof(text) - std::strlen(text) - 1);
        }
        SetAsciiProperty(bmp, PropertyTagSoftwareUsed, text);
    }
}

} // namespace

bool IsTgaData(const char* data, size_t len)
{
    if (data == nullptr) return false;
    if (len >= 44 && HasFooter(data, len)) return true;
    if (len < kHeaderSize) return false;
    const unsigned char* h = Bytes(data);
    // TGA has no signature at its start, so without a footer the header must be plausible: a
    // colour map flag of 0 or 1, the top two descriptor bits clear and a pixel format that can be
    // decoded. AlphaStraight is passed so that 32-bit pictures with 8 alpha bits are accepted.
    return (h[1] == 0 || h[1] == 1) && (h[17] & 0xC0) == 0 && TgaPixelFormat(h, AlphaStraight) != 0;
}

// Works from the header to the pixel format, places the reader behind the ID field and colour map,
// tests that the data can fill the picture, and only then allocates and fills the bitmap. The
// result belongs to the caller; null on any failure, including data that ends early.
Bitmap* DecodeTga(const char* data, size_t len)
{
    if (data == nullptr || len <= 17) return nullptr;
    const unsigned char* h = Bytes(data);
    const unsigned char* ext = FooterExtension(data, len);
    // Without an extension area the header's alpha bits are believed and taken as straight alpha.
    // With one, its last byte decides, and a value other than 3 or 4 turns alpha off.
    int alphaType = AlphaStraight;
    if (ext != nullptr)
        alphaType = ext[494] == AlphaStraight || ext[494] == AlphaPremultiplied
                        ? static_cast<int>(ext[494])
                        : static_cast<int>(AlphaNone);
    const PixelFormat format = TgaPixelFormat(h, alphaType);
    if (format == 0) return nullptr;
    const INT width = static_cast<INT>(Le16(h + 12)), height = static_cast<INT>(Le16(h + 14));
    if (width == 0 || height == 0) return nullptr;

    PixelReader r{};
    r.data = h;
    r.len = len;
    // h[0] is the length of the free ID field that sits between the header and the colour map.
    r.pos = kHeaderSize + h[0];
    // The run-length types are the plain ones plus 8, so type 10 gives rle with the base type 2.
    r.rle = h[2] > 7;
    r.type = h[2] & 7;
    r.srcBytes = (h[16] + 7u) / 8;
    if (r.type == TypeColormap) {
        r.firstIndex = Le16(h + 3);
        r.mapLength = Le16(h + 5);
        // TgaPixelFormat has already limited the entry width to 15, 16, 24 or 32 bits, so
        // entryBytes is 2 to 4 and can be divided by. 15 bits round up to 2 bytes.
        r.entryBytes = (h[7] + 7u) / 8;
        // The colour map must lie inside the data.
        if (r.pos > len || (len - r.pos) / r.entryBytes < r.mapLength) return nullptr;
        r.colormap = h + r.pos;
        r.pos += r.mapLength * r.entryBytes;
    }
    if (r.pos > len) return nullptr;
    // Refuse sizes the data cannot fill before taking memory for them: raw pixels take their
    // bytes each, a run-length byte gives at most 128 pixels.
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    const uint64_t left = len - r.pos;
    // A run-length picture of 1000 x 1000 needs at least 7813 bytes, since 7812 * 128 = 999936
    // falls short of a million. The raw case divides the bytes left, so no product can overflow.
    if (r.rle ? left * 128 < pixels : left / r.srcBytes < pixels) return nullptr;

    auto bmp = std::make_unique<Bitmap>(width, height, format);
    BitmapData bd{};
    if (bmp->GetLastStatus() != Ok || bmp->LockBits(nullptr, ImageLockModeWrite, format, &bd) != Ok)
        return nullptr;
    const size_t dstBytes = GetPixelFormatSize(format) / 8;
    // Without the 0x20 bit the file's first row is the bottom one, so y = 0 lands in row height -
    // 1. The 0x10 bit mirrors the columns in the same way.
    const bool topDown = (h[17] & 0x20) != 0, rightToLeft = (h[17] & 0x10) != 0;
    for (INT y = 0; y < height && !r.failed; ++y) {
        auto* row = static_cast<unsigned char*>(bd.Scan0) +
                    static_cast<ptrdiff_t>(topDown ? y : height - 1 - y) * bd.Stride;
        for (INT x = 0; x < width; ++x) {
            const INT col = rightToLeft ? width - 1 - x : x;
            r.Read(row + static_cast<size_t>(col) * dstBytes, dstBytes);
        }
    }
    // Unlocked before the failure test, so that both ways out release an unlocked bitmap.
    bmp->UnlockBits(&bd);
    if (r.failed) return nullptr;
    CopyTgaMetadata(bmp.get(), data, len);
    return CloneWhole(bmp.get());
}

} // namespace tga

// ---------------------------------------------------------------------------------------------
// WebP

namespace webp {

namespace {

// The WebP decoder, loaded with the first WebP image: most documents and books have none.
// Null members when the library is missing.
struct Decoder {
    decltype(&WebPGetFeaturesInternal) getFeatures; // behind the header's WebPGetFeatures
    decltype(&WebPDecodeBGRAInto) decodeBgraInto;
    decltype(&WebPGetInfo) getInfo;
    bool loaded;
};

const Decoder& Library()
{
    // The static is initialised by the first call and, by the language's rules, once even when
    // several threads arrive together. A failed search is remembered too and not repeated.
    static const Decoder decoder = [] {
        Decoder d{};
        bool found = true;
        FindLazyImport(LazyLibrary::Webp, &d.getFeatures, "WebPGetFeaturesInternal", &found);
        FindLazyImport(LazyLibrary::Webp, &d.decodeBgraInto, "WebPDecodeBGRAInto", &found);
        FindLazyImport(LazyLibrary::Webp, &d.getInfo, "WebPGetInfo", &found);
        d.loaded = found;
        return d;
    }();
    return decoder;
}

} // namespace

// The image's size from its header, as WebPGetInfo reads it; false when unknown.
bool Size(const uint8_t* data, size_t len, int* width, int* height)
{
    const Decoder& decoder = Library();
    // The pointers may be null when loading failed, so loaded must be tested before any of them is
    // called.
    return decoder.loaded && decoder.getInfo(data, len, width, height) != 0;
}

Bitmap* DecodeWebp(const char* data, size_t len)
{
    const Decoder& decoder = Library();
    if (data == nullptr || !decoder.loaded) return nullptr;
    WebPBitstreamFeatures features{};
    // The version constant tells the library which struct layout this code was built with; it
    // refuses a layout it does not match, and that ends here as null.
    if (decoder.getFeatures(Bytes(data), len, &features, WEBP_DECODER_ABI_VERSION) != VP8_STATUS_OK)
        return nullptr;
    // PixelFormat32bppARGB lies in memory as B, G, R, A, which is the decoder's output order, so
    // it can write straight into the locked bits without a conversion pass.
    auto bmp = std::make_unique<Bitmap>(features.width, features.height, PixelFormat32bppARGB);
    BitmapData bd{};
    if (bmp->GetLastStatus() != Ok ||
        bmp->LockBits(nullptr, ImageLockModeWrite, PixelFormat32bppARGB, &bd) != Ok)
        return nullptr;
    // The decoder gets the full buffer size along with the stride and fails rather than writing
    // past it.
    const size_t size = static_cast<size_t>(bd.Stride) * bd.Height;
    const bool ok = decoder.decodeBgraInto(Bytes(data), len, static_cast<uint8_t*>(bd.Scan0), size,
                                           bd.Stride) != nullptr;
    bmp->UnlockBits(&bd);
    return ok ? CloneWhole(bmp.get()) : nullptr;
}

} // namespace webp

// ---------------------------------------------------------------------------------------------
// JPEG XR, through the imaging component

namespace {

// Builds the imaging chain of decoder, first frame and converter, and lets the converter write
// 32-bit BGRA into a locked bitmap. The stream stays the caller's to release.
Bitmap* DecodeJpegXr(IStream* stream)
{
    using zelvane::com::ComPtr;
    // Each call has its own COM initialisation; a thread already in the other model still
    // reaches the built-in factory.
    const HRESULT init = CoInitialize(nullptr);
    // Only a successful CoInitialize may be balanced, and S_FALSE counts as success. This guard is
    // declared before the interface pointers because locals are destroyed in reverse order: the
    // interfaces must be released before COM is shut down.
    struct Uninit {
        bool needed;
        ~Uninit()
        {
            if (needed) CoUninitialize();
        }
    } uninit{SUCCEEDED(init)};
    ComPtr<IWICImagingFactory> factory;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    ComPtr<IWICFormatConverter> converter;
    UINT width = 0, height = 0;
    double dpiX = 0, dpiY = 0;
    // The chain stops at the first failure, so each step can rely on the pointers filled by the
    // ones before it.
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_ALL,
                                IID_IWICImagingFactory, factory.PutVoid())) ||
        FAILED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand,
                                                decoder.Put())) ||
        FAILED(decoder->GetFrame(0, frame.Put())) ||
        FAILED(factory->CreateFormatConverter(converter.Put())) ||
        FAILED(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA,
                                     WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeCustom)) ||
        FAILED(converter->GetSize(&width, &height)) ||
        FAILED(converter->GetResolution(&dpiX, &dpiY)))
        return nullptr;
    // The Bitmap constructor takes INT, so a larger UINT would turn negative in the cast.
    if (width == 0 || height == 0 || width > static_cast<UINT>(INT_MAX) ||
        height > static_cast<UINT>(INT_MAX))
        return nullptr;
    auto bmp = std::make_unique<Bitmap>(static_cast<INT>(width), static_cast<INT>(height),
                                        PixelFormat32bppARGB);
    BitmapData bd{};
    if (bmp->GetLastStatus() != Ok ||
        bmp->LockBits(nullptr, ImageLockModeWrite, PixelFormat32bppARGB, &bd) != Ok)
        return nullptr;
    const size_t size = static_cast<size_t>(bd.Stride) * bd.Height;
    // The stride is tested before it is cast, since a negative one would become a huge UINT, and
    // the size limit keeps the third argument within 32 bits.
    const bool ok =
        bd.Stride > 0 && size <= kMaxDecodeBytes &&
        SUCCEEDED(converter->CopyPixels(nullptr, static_cast<UINT>(bd.Stride),
                                        static_cast<UINT>(size), static_cast<BYTE*>(bd.Scan0)));
    bmp->UnlockBits(&bd);
    if (!ok) return nullptr;
    if (dpiX > 0 && dpiY > 0) bmp->SetResolution(static_cast<REAL>(dpiX), static_cast<REAL>(dpiY));
    return CloneWhole(bmp.get());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// MuPDF

namespace {

using FzImage = FzOwner<fz_image, fz_drop_image>;
using FzColorspace = FzOwner<fz_colorspace, fz_drop_colorspace>;

// The picture with each side divided by 2^l2factor (rounded up; at most 8 in all), which the
// decoder does as it decodes, at a fraction of the cost.
Bitmap* DecodeJpegWithPdfLibrary(fz_context* ctx, const char* data, size_t len, int l2factor = 0)
{
    // Runs in two guarded stages: the first opens the image to learn its size, resolution and
    // colour space, the second decodes the samples into a bitmap made to fit. The owners are
    // declared outside both, so what they hold is released on return, also after a MuPDF error.
    FzBuffer buffer;
    FzImage image;
    int w = 0, h = 0, xres = 0, yres = 0;
    fz_colorspace* cs = nullptr;
    bool ok = FzGuard(ctx, [&] {
        buffer.Reset(ctx, fz_new_buffer_from_copied_data(ctx, Bytes(data), len));
        image.Reset(ctx, fz_new_image_from_buffer(ctx, buffer.Get()));
        w = image.Get()->w;
        h = image.Get()->h;
        xres = image.Get()->xres;
        yres = image.Get()->yres;
        cs = image.Get()->colorspace;
    });
    if (!ok || cs == nullptr || w <= 0 || h <= 0) return nullptr;
    // Rounds up, as the reduced decode does: a width of 1001 with l2factor 3 gives 1000 / 8 + 1 =
    // 126. Both sides are known to be positive here.
    w = (w - 1) / (1 << l2factor) + 1;
    h = (h - 1) / (1 << l2factor) + 1;
    FzColorspace colorspace(ctx, fz_keep_colorspace(ctx, cs));
    const int n = fz_colorspace_n(ctx, cs);
    PixelFormat format = 0;
    // Gray and RGB both go into 32-bit pixels with alpha set to 255, four components go into a
    // CMYK bitmap, and any other count is refused.
    if (n == 3 || n == 1) format = PixelFormat32bppARGB;
    if (n == 4) format = PixelFormat32bppCMYK;
    if (format == 0) return nullptr;
    auto bmp = std::make_unique<Bitmap>(w, h, format);
    if (bmp->GetLastStatus() != Ok) return nullptr;
    if (xres > 0 && yres > 0) bmp->SetResolution(static_cast<REAL>(xres), static_cast<REAL>(yres));
    BitmapData bd{};
    if (bmp->LockBits(nullptr, ImageLockModeWrite, format, &bd) != Ok) return nullptr;
    FzStream memory, dct;
    // A row at a time: a cut file keeps the decoder making rows to the end, so per-pixel reads
    // would make a tiny file cost seconds.
    std::vector<unsigned char> samples(static_cast<size_t>(w) * static_cast<size_t>(n));
    unsigned char* rowSamples = samples.data();
    ok = FzGuard(ctx, [&] {
        memory.Reset(ctx, fz_open_memory(ctx, Bytes(data), len));
        // The reduction must be the same l2factor that w and h were divided by, since the row
        // length read below is computed from them.
        dct.Reset(ctx, fz_open_dctd(ctx, memory.Get(), -1, l2factor, nullptr));
        const size_t rowBytes = static_cast<size_t>(w) * static_cast<size_t>(n);
        for (int y = 0; y < h; ++y) {
            // A short row is raised as an error, so a picture that is only partly filled is not
            // returned.
            if (fz_read(ctx, dct.Get(), rowSamples, rowBytes) != rowBytes)
                fz_throw(ctx, FZ_ERROR_GENERIC, "insufficient data for image");
            auto* row =
                static_cast<unsigned char*>(bd.Scan0) + static_cast<ptrdiff_t>(y) * bd.Stride;
            const unsigned char* sample = rowSamples;
            for (int x = 0; x < w; ++x, sample += n) {
                unsigned char* px = row + static_cast<size_t>(x) * 4;
                if (n == 3) {
                    // The decoder gives R, G, B while the bitmap wants B, G, R, A, so the outer
                    // two change places.
                    px[0] = sample[2], px[1] = sample[1], px[2] = sample[0], px[3] = 255;
                } else if (n == 1) {
                    px[0] = px[1] = px[2] = sample[0], px[3] = 255;
                } else {
                    // CMYK keeps its channel order, but each value is inverted: a sample of 0 is
                    // stored as 255.
                    for (int i = 0; i < 4; ++i)
                        px[i] = static_cast<unsigned char>(255 - sample[i]);
                }
            }
        }
    });
    bmp->UnlockBits(&bd);
    return ok ? CloneWhole(bmp.get()) : nullptr;
}

Bitmap* DecodeJpxWithPdfLibrary(fz_context* ctx, const char* data, size_t len)
{
    FzPixmap decoded, bgr;
    bool ok = FzGuard(ctx, [&] {
        // The null colour space makes MuPDF use the one the picture names. The conversion to BGR
        // then gives one channel order for all of them, and its last argument keeps the alpha
        // channel.
        decoded.Reset(ctx, fz_load_jpx(ctx, Bytes(data), len, nullptr));
        bgr.Reset(ctx, fz_convert_pixmap(ctx, decoded.Get(), fz_device_bgr(ctx), nullptr, nullptr,
                                         fz_default_color_params, 1));
    });
    if (!ok) return nullptr;
    fz_pixmap* pix = bgr.Get();
    // n counts alpha along with the colours, so BGR without alpha has 3 and with alpha has 4.
    const int w = pix->w, h = pix->h, n = pix->n;
    if (w <= 0 || h <= 0 || (n != 3 && n != 4)) return nullptr;
    auto bmp = std::make_unique<Bitmap>(w, h, PixelFormat32bppARGB);
    BitmapData bd{};
    if (bmp->GetLastStatus() != Ok ||
        bmp->LockBits(nullptr, ImageLockModeWrite, PixelFormat32bppARGB, &bd) != Ok)
        return nullptr;
    if (pix->xres > 0 && pix->yres > 0)
        bmp->SetResolution(static_cast<REAL>(pix->xres), static_cast<REAL>(pix->yres));
    for (int y = 0; y < h; ++y) {
        const unsigned char* src = pix->samples + static_cast<ptrdiff_t>(y) * pix->stride;
        auto* dst = static_cast<unsigned char*>(bd.Scan0) + static_cast<ptrdiff_t>(y) * bd.Stride;
        for (int x = 0; x < w; ++x, src += n, dst += 4) {
            // Division by alpha undoes the premultiplication, with a / 2 added to round to
            // nearest: a colour of 64 at alpha 128 gives (16320 + 64) / 128 = 128. Alpha 0 is
            // handled apart because it cannot divide, and the cap at 255 catches colours larger
            // than their alpha.
            const unsigned a = n == 4 ? src[3] : 255;
            // MuPDF keeps colour premultiplied; the bitmap holds it straight.
            for (int i = 0; i < 3; ++i)
                dst[i] =
                    a == 0
                        ? 0
                        : static_cast<unsigned char>(std::min(255u, (src[i] * 255u + a / 2) / a));
            dst[3] = static_cast<unsigned char>(a);
        }
    }
    bmp->UnlockBits(&bd);
    return CloneWhole(bmp.get());
}

} // namespace

namespace {

FzContextPtr QuietContext()
{
    // Every call gets a context of its own, with empty callbacks so that damaged pictures print
    // nothing. It has no locks, so it must not be shared between threads. An empty pointer comes
    // back when MuPDF cannot make one, and callers have to test for that.
    FzContextPtr ctx(fz_new_context(nullptr, nullptr, FZ_STORE_UNLIMITED));
    if (!ctx) return ctx;
    fz_set_warning_callback(
        ctx.get(), [](void*, const char*) {}, nullptr);
    fz_set_error_callback(
        ctx.get(), [](void*, const char*) {}, nullptr);
    return ctx;
}

} // namespace

// Takes only JPEG and JP2, told apart by their first bytes; anything else gives null.
// BitmapFromImageData uses it as the decoder for JP2 and as the fallback for JPEG.
Bitmap* DecodeWithPdfLibrary(const char* data, size_t len)
{
    if (data == nullptr || len < kMinFormatBytes || len > kMaxDecodeBytes) return nullptr;
    FzContextPtr ctx = QuietContext();
    if (!ctx) return nullptr;
    if (StartsWith(data, len, "\xFF\xD8", 2)) return DecodeJpegWithPdfLibrary(ctx.get(), data, len);
    if (StartsWith(data, len, kJp2Signature, sizeof(kJp2Signature)))
        return DecodeJpxWithPdfLibrary(ctx.get(), data, len);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------

ImageDataFormat GfxFormatFromData(const char* data, size_t len)
{
    // The order of the tests decides when several would match: data that starts with "BM" is a BMP
    // even if it ends in a TGA footer. TIFF and JPEG XR both start with "II" and differ in the
    // third byte.
    if (data == nullptr || len < kMinFormatBytes) return Img_Unknown;
    if (StartsWith(data, len, kPngSignature, sizeof(kPngSignature))) return Img_PNG;
    if (StartsWith(data, len, "\xFF\xD8", 2)) return Img_JPEG;
    if (StartsWith(data, len, "GIF87a", 6) || StartsWith(data, len, "GIF89a", 6)) return Img_GIF;
    if (StartsWith(data, len, "BM", 2)) return Img_BMP;
    if (StartsWith(data, len, "MM\x00\x2A", 4) || StartsWith(data, len, "II\x2A\x00", 4))
        return Img_TIFF;
    if (tga::IsTgaData(data, len)) return Img_TGA;
    if (StartsWith(data, len, "II\xBC\x01", 4) || StartsWith(data, len, "II\xBC\x00", 4))
        return Img_JXR;
    // RIFF is a container for other kinds of data too, so the type at byte 8 must also match.
    if (len > 12 && StartsWith(data, len, "RIFF", 4) && std::memcmp(data + 8, "WEBP", 4) == 0)
        return Img_WebP;
    if (StartsWith(data, len, kJp2Signature, sizeof(kJp2Signature))) return Img_JP2;
    return Img_Unknown;
}

const WCHAR* GetImageFileExt(const char* data, size_t len)
{
    // Indexed directly by the format value, so the entries must stay in the order of
    // ImageDataFormat, and a new format needs an entry here. The strings are static and the caller
    // frees nothing.
    static const char16_t* const kExts[] = {nullptr, u".bmp", u".gif", u".jpg",  u".jxr",
                                            u".png", u".tga", u".tif", u".webp", u".jp2"};
    return reinterpret_cast<const WCHAR*>(kExts[GfxFormatFromData(data, len)]);
}

// Tests the size in the header before anything is decoded, then hands the data to the decoder for
// its format; whatever is left, unknown data included, goes to GDI+. A header without a readable
// size counts as 0 pixels and passes the test. The caller owns the result.
Bitmap* BitmapFromImageData(const char* data, size_t len)
{
    // Decoded whole, a picture past the budget would take gigabytes and seconds:
    // BitmapFromImageDataAtSize decodes such a picture smaller where its format allows.
    if (PixelCount(HeaderSize(data, len)) > kMaxPicturePixels) return nullptr;
    const ImageDataFormat format = GfxFormatFromData(data, len);
    if (format == Img_TGA) return tga::DecodeTga(data, len);
    if (format == Img_WebP) return webp::DecodeWebp(data, len);
    if (format == Img_JP2) return DecodeWithPdfLibrary(data, len);
    IStream* stream = CreateStreamFromData(data, len);
    if (stream == nullptr) return nullptr;
    if (format == Img_JXR) {
        Bitmap* bmp = DecodeJpegXr(stream);
        stream->Release();
        return bmp;
    }
    Bitmap* bmp = Bitmap::FromStream(stream);
    stream->Release();
    // FromStream can return an object that only carries an error status, so being non-null is not
    // enough.
    if (bmp != nullptr && bmp->GetLastStatus() != Ok) {
        delete bmp;
        bmp = nullptr;
    }
    // GDI+ may put off decoding until pixels are asked for, so a JPEG it cannot handle can still
    // look fine here. Reading one pixel forces the decode, and on failure MuPDF gets the same
    // bytes.
    if (format == Img_JPEG) {
        ARGB pixel = 0;
        if (bmp == nullptr || bmp->GetWidth() == 0 || bmp->GetHeight() == 0 ||
            GdipBitmapGetPixel(bmp, 0, 0, &pixel) != Ok) {
            delete bmp;
            return DecodeWithPdfLibrary(data, len);
        }
    }
    return bmp;
}

namespace {

// The search rules of each format's header; a field outside the data ends the search.
SizeI GifSize(const unsigned char* d, size_t len)
{
    SizeI size;
    // The 6-byte signature and the 7-byte screen descriptor take 13 bytes; the blocks start behind
    // them, after the global colour table if there is one.
    if (len < 13) return size;
    size_t pos = 13;
    // The low three bits give the table's size as 3 * 2^(bits + 1) bytes, from 6 up to 768.
    if ((d[10] & 0x80) != 0) pos += 3u * (1u << ((d[10] & 7) + 1));
    // A descriptor's height is the 16 bits at +7: nine bytes must be there.
    while (pos < len && len - pos >= 9) {
        const unsigned char* b = d + pos;
        // The size reported is that of the first image descriptor, not the logical screen's, and
        // the walk ends there.
        if (b[0] == 0x2C) {
            size.dx = static_cast<int>(Le16(b + 5));
            size.dy = static_cast<int>(Le16(b + 7));
            break;
        }
        if (b[0] != 0x21) break;
        size_t skipFrom = 0;
        // A graphic control extension has a fixed length of 8 bytes, so it can be stepped over
        // without looking for its end.
        if (b[1] == 0xF9) {
            pos += 8;
            continue;
        }
        if (b[1] == 0xFE)
            skipFrom = 2;
        else if (b[1] == 0x01)
            skipFrom = 15;
        else if (b[1] == 0xFF)
            skipFrom = 14;
        else
            break;
        // skipFrom is where the extension's data blocks begin, behind its fixed part. From there
        // the walk resumes after the first zero byte. This test keeps the length given to memchr
        // from wrapping, and a missing zero ends the search.
        if (len - pos <= skipFrom) break;
        const void* zero = std::memchr(b + skipFrom, 0, len - pos - skipFrom);
        if (zero == nullptr) break;
        pos = static_cast<size_t>(static_cast<const unsigned char*>(zero) - d) + 1;
    }
    return size;
}

SizeI JpegSize(const unsigned char* d, size_t len)
{
    SizeI size;
    if (len <= 11) return size;
    // Steps from segment to segment, starting behind the two-byte start marker. The walk does not
    // stop at a frame header, so a later one replaces the size. The loop condition keeps m + 8,
    // the last byte read, inside the data.
    for (size_t pos = 2; pos + 9 < len;) {
        const unsigned char* m = d + pos;
        if (m[0] != 0xFF) break;
        const unsigned type = m[1];
        // The gaps in the ranges matter: 0xC4 defines Huffman tables and is no frame header,
        // though it lies among them.
        if ((type >= 0xC0 && type <= 0xC3) || (type >= 0xC9 && type <= 0xCB)) {
            size.dx = static_cast<int>(Be16(m + 7));
            size.dy = static_cast<int>(Be16(m + 5));
        }
        // A segment's length counts its own two bytes but not the marker's: a stored 16 moves on
        // by 18. The step is at least 2, so the loop ends.
        pos += 2 + Be16(m + 2);
    }
    return size;
}

SizeI Jp2Size(const unsigned char* d, size_t len)
{
    SizeI size;
    if (len < 32) return size;
    // Leaving 32 bytes behind pos keeps all reads up to box + 23 in range; the length test above
    // stops the subtraction from wrapping.
    for (size_t pos = 0; pos < len - 32;) {
        const unsigned char* box = d + pos;
        if (std::memcmp(box + 4, "jp2h", 4) == 0) {
            // The header box must have the image header as its first child: 8 bytes of outer
            // header, then the child's length, its type at 12, the height at 16 and the width at
            // 20.
            if (std::memcmp(box + 12, "ihdr", 4) == 0) {
                size.dy = static_cast<int>(Be32(box + 16));
                size.dx = static_cast<int>(Be32(box + 20));
            }
            break;
        }
        const uint32_t boxLen = Be32(box);
        // A length of 0 means the box runs to the end of the file and would keep the loop in
        // place. The second test catches a position that wraps where size_t has 32 bits.
        if (boxLen == 0 || pos + boxLen < pos) break;
        pos += boxLen;
    }
    return size;
}

SizeI TiffSize(const unsigned char* d, size_t len)
{
    SizeI size;
    if (len < 10) return size;
    const bool be = d[0] == 'M';
    // JPEG XR uses the TIFF directory layout with tags of its own for width and height, so one
    // walk serves both formats.
    const bool jxr = d[2] == 0xBC;
    const unsigned widthTag = jxr ? 0xBC80 : 256, heightTag = jxr ? 0xBC81 : 257;
    auto u16 = [be](const unsigned char* p) { return be ? Be16(p) : Le16(p); };
    auto u32 = [be](const unsigned char* p) { return be ? Be32(p) : Le32(p); };
    const uint32_t dir = u32(d + 4);
    if (dir > len || len - dir < 2) return size;
    const unsigned count = u16(d + dir);
    size_t pos = dir + 2;
    // pos is at most len when the loop starts and moves by 12 only when 12 bytes were there, so
    // len - pos cannot wrap, whatever count claims.
    for (unsigned i = 0; i < count && len - pos >= 12; ++i, pos += 12) {
        const unsigned char* e = d + pos;
        const unsigned tag = u16(e), type = u16(e + 2);
        // With a count of 1 the value sits in the entry itself; larger counts may store an offset
        // there, so they are passed over.
        if (u32(e + 4) != 1) continue;
        uint32_t value = 0;
        // Values are left-aligned in their 4-byte field, so the type decides how much to read. A
        // big-endian 16-bit 600 is stored as 02 58 00 00, and read as 32 bits it would give
        // 39321600.
        if (type == 4)
            value = u32(e + 8);
        else if (type == 3)
            value = u16(e + 8);
        else if (type == 1)
            value = e[8];
        else
            continue;
        if (tag == widthTag) size.dx = static_cast<int>(value);
        if (tag == heightTag) size.dy = static_cast<int>(value);
    }
    return size;
}

SizeI HeaderSize(const char* data, size_t len)
{
    SizeI size;
    const unsigned char* d = Bytes(data);
    switch (GfxFormatFromData(data, len)) {
    case Img_BMP:
        // 14 bytes of file header and 40 of info header. The struct's fields follow the format
        // string one by one, and the size assertion makes sure that no padding shifts them. Width
        // and height are signed and passed on as stored.
        if (len >= 54) {
            struct {
                uint32_t size;
                int32_t width;
                int32_t height;
                uint16_t planes, bits;
                uint32_t rest[6];
            } info{};
            static_assert(sizeof(info) == 40);
            if (ByteReader(data, len).Unpack(&info, sizeof(info), "3d2w6d", 14)) {
                size.dx = info.width;
                size.dy = info.height;
            }
        }
        break;
    case Img_GIF: size = GifSize(d, len); break;
    case Img_JPEG: size = JpegSize(d, len); break;
    case Img_PNG:
        if (len > 23 && std::memcmp(d + 12, "IHDR", 4) == 0) {
            size.dx = static_cast<int>(Be32(d + 16));
            size.dy = static_cast<int>(Be32(d + 20));
        }
        break;
    case Img_TGA:
        if (len >= 16) {
            size.dx = static_cast<int>(Le16(d + 12));
            size.dy = static_cast<int>(Le16(d + 14));
        }
        break;
    case Img_WebP:
        // A plain lossy file has its 14-bit width and height at a fixed place, with scaling bits
        // above them that the mask removes. Reading them here avoids loading the WebP library; the
        // other variants go through it.
        if (len > 29 && std::memcmp(d + 12, "VP8 ", 4) == 0) {
            size.dx = static_cast<int>(Le16(d + 26) & 0x3FFF);
            size.dy = static_cast<int>(Le16(d + 28) & 0x3FFF);
        } else {
            webp::Size(d, len, &size.dx, &size.dy);
        }
        break;
    case Img_JP2: size = Jp2Size(d, len); break;
    case Img_TIFF:
    case Img_JXR: size = TiffSize(d, len); break;
    case Img_Unknown: break;
    }
    return size;
}

} // namespace

SizeI GetImageSizeFromData(const char* data, size_t len)
{
    SizeI size = HeaderSize(data, len);
    // Falls back to decoding the whole picture just for its size, so it can be slow for data whose
    // header gives nothing. It stays 0 x 0 when that fails as well.
    if (size.dx == 0 && size.dy == 0) {
        std::unique_ptr<Bitmap> bmp(BitmapFromImageData(data, len));
        if (bmp) {
            size.dx = static_cast<int>(bmp->GetWidth());
            size.dy = static_cast<int>(bmp->GetHeight());
        }
    }
    return size;
}

namespace {

// The picture in the codec's own reduced decode, each side divided by 2^shrink.
Bitmap* DecodeJpegXrReduced(const char* data, size_t len, unsigned shrink)
{
    using zelvane::wic::JxrImage;
    std::unique_ptr<JxrImage> image =
        JxrImage::Open(std::vector<unsigned char>(Bytes(data), Bytes(data) + len), shrink);
    // A failed open and a layout without a known pixel size both come out as 0, so one test covers
    // them.
    const size_t bpp = image ? zelvane::wic::JxrBytesPerPixel(image->Layout()) : 0;
    if (bpp == 0 || image->Pixels().empty() || image->Width() > INT_MAX ||
        image->Height() > INT_MAX)
        return nullptr;
    const INT w = static_cast<INT>(image->Width()), h = static_cast<INT>(image->Height());
    auto bmp = std::make_unique<Bitmap>(w, h, PixelFormat32bppARGB);
    BitmapData bd{};
    if (bmp->GetLastStatus() != Ok ||
        bmp->LockBits(nullptr, ImageLockModeWrite, PixelFormat32bppARGB, &bd) != Ok)
        return nullptr;
    // src runs on from one row to the next: the codec's pixels are read as tightly packed, while
    // the bitmap's rows are found through its stride.
    const unsigned char* src = image->Pixels().data();
    for (INT y = 0; y < h; ++y) {
        auto* row = static_cast<unsigned char*>(bd.Scan0) + static_cast<ptrdiff_t>(y) * bd.Stride;
        for (INT x = 0; x < w; ++x, src += bpp)
            zelvane::wic::JxrPixelToBgra(image->Layout(), src, row + static_cast<size_t>(x) * 4);
    }
    bmp->UnlockBits(&bd);
    return bmp.release();
}

// A PNG read a row at a time and made 2^shrink times smaller on each side as it is read: it
// holds one row of the picture besides the result, whatever the picture's size. Interlaced
// pictures come in passes over the whole picture and are not read this way.
Bitmap* DecodePngReduced(const char* data, size_t len, unsigned shrink)
{
    struct Source {
        const unsigned char* p;
        size_t left;
    } source{Bytes(data), len};
    // libpng requires that the error handler does not return, so it jumps to the point set below.
    // Warnings are dropped.
    png_structp png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
        [](png_structp, png_const_charp) {});
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // Frees both libpng structures on every way out, including the return after an error jump. It
    // holds the addresses of the pointers because libpng sets them to null.
    struct Release {
        png_structp* png;
        png_infop* info;
        ~Release() { png_destroy_read_struct(png, info, nullptr); }
    } release{&png, &info};
    if (png == nullptr || info == nullptr) return nullptr;
    // Everything the reading changes lives behind a pointer set before the jump point, so that
    // it is still what it was when an error jumps back.
    struct State {
        std::unique_ptr<Bitmap> bmp;
        std::vector<png_byte> row;
        BitmapData bd{};
        // Tells the destructor whether the bits are still locked when an error cuts the reading
        // short. The destructor's body runs before the members are destroyed, so bmp still exists
        // at that point.
        bool locked = false;
        ~State()
        {
            if (locked) bmp->UnlockBits(&bd);
        }
    };
    const auto st = std::make_unique<State>();
    // Every libpng error from here on comes back to this line with a non-zero value. The return
    // then runs the destructors of st and release, which clean up whatever had been made.
    if (setjmp(png_jmpbuf(png)) != 0) return nullptr;
    png_set_read_fn(png, &source, [](png_structp p, png_bytep out, size_t n) {
        auto* s = static_cast<Source*>(png_get_io_ptr(p));
        // libpng expects exactly n bytes, so a shortfall has to be raised as an error and cannot
        // be reported by a return value.
        if (s->left < n) png_error(p, "truncated");
        std::memcpy(out, s->p, n);
        s->p += n;
        s->left -= n;
    });
    png_read_info(png, info);
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) return nullptr;
    // Together these turn each PNG colour type into 8-bit B, G, R, A: palettes and low bit depths
    // are expanded, 16-bit samples scaled down, gray spread over three channels and missing alpha
    // filled with 255. They must be set before png_read_update_info, which makes the row size
    // follow them.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    // The averaging below steps four bytes per pixel, so the row size is confirmed before anything
    // is allocated for it.
    if (w == 0 || h == 0 || png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4)
        return nullptr;
    const png_uint_32 step = 1u << shrink;
    // Rounds up so that a remainder still gets a pixel: 1001 columns with a step of 4 give 1000 /
    // 4 + 1 = 251.
    const INT outW = static_cast<INT>((w - 1) / step + 1),
              outH = static_cast<INT>((h - 1) / step + 1);
    st->bmp = std::make_unique<Bitmap>(outW, outH, PixelFormat32bppARGB);
    if (st->bmp->GetLastStatus() != Ok ||
        st->bmp->LockBits(nullptr, ImageLockModeWrite, PixelFormat32bppARGB, &st->bd) != Ok)
        return nullptr;
    st->locked = true;
    st->row.resize(static_cast<size_t>(w) * 4);
    for (png_uint_32 y = 0; y < h; ++y) {
        png_read_row(png, st->row.data(), nullptr);
        // Of each band of rows, the first is averaged across and stands for the band: every
        // row must be read, but averaging them all would cost as much again for little.
        if (y % step != 0) continue;
        auto* out = static_cast<unsigned char*>(st->bd.Scan0) +
                    static_cast<ptrdiff_t>(y >> shrink) * st->bd.Stride;
        const png_byte* in = st->row.data();
        for (INT ox = 0; ox < outW; ++ox, out += 4) {
            // The last output pixel may cover fewer columns: with 1001 columns and a step of 4,
            // pixel 250 has 1001 - 1000 = 1. Dividing by cols instead of step keeps that edge from
            // turning darker.
            const png_uint_32 cols = std::min(step, w - static_cast<png_uint_32>(ox) * step);
            uint32_t sum[4] = {};
            for (png_uint_32 k = 0; k < cols; ++k, in += 4)
                sum[0] += in[0], sum[1] += in[1], sum[2] += in[2], sum[3] += in[3];
            for (int c = 0; c < 4; ++c)
                out[c] = static_cast<unsigned char>(sum[c] / cols);
        }
    }
    st->bmp->UnlockBits(&st->bd);
    // Must be cleared before the bitmap is released: the destructor would otherwise unlock through
    // a pointer that is null by then.
    st->locked = false;
    return st->bmp.release();
}

} // namespace

// Decodes at the smallest size a format's own reduction allows without going below the request,
// then scales to exactly the size asked, whatever the proportions. The result is a 32-bit ARGB
// bitmap that belongs to the caller; null on failure or for a size beyond the budget.
Bitmap* BitmapFromImageDataAtSize(const char* data, size_t len, SizeI size)
{
    if (data == nullptr || size.dx <= 0 || size.dy <= 0 || PixelCount(size) > kMaxPicturePixels)
        return nullptr;
    const SizeI header = HeaderSize(data, len);
    const int64_t w = std::abs(static_cast<int64_t>(header.dx));
    const int64_t h = std::abs(static_cast<int64_t>(header.dy));
    // The largest power of two that leaves the picture at least as large as asked.
    unsigned shrink = 0;
    // For 6000 x 4000 asked at 800 x 600 the halves 3000 x 2000 and 1500 x 1000 are still large
    // enough but 750 x 500 is not, so shrink ends at 2 unless the limit is lower. An unknown size
    // of 0 x 0 leaves it at 0.
    while (shrink < zelvane::wic::kJxrMaxShrink && (w >> (shrink + 1)) >= size.dx &&
           (h >> (shrink + 1)) >= size.dy)
        ++shrink;
    // Even made smaller, a picture past the budget is not decoded.
    const int64_t step = int64_t{1} << shrink;
    if (static_cast<uint64_t>((w + step - 1) / step) *
            static_cast<uint64_t>((h + step - 1) / step) >
        kMaxPicturePixels)
        return nullptr;
    std::unique_ptr<Bitmap> decoded;
    // A reduced decode is tried only when it gains something. A PNG takes that path only past the
    // budget, since it uses a single row of each band; within the budget it is decoded whole and
    // scaled below.
    const ImageDataFormat format = GfxFormatFromData(data, len);
    if (shrink > 0 && format == Img_JXR) {
        decoded.reset(DecodeJpegXrReduced(data, len, shrink));
    } else if (shrink > 0 && format == Img_PNG && PixelCount(header) > kMaxPicturePixels) {
        decoded.reset(DecodePngReduced(data, len, shrink));
    } else if (shrink > 0 && format == Img_JPEG && len <= kMaxDecodeBytes) {
        // The JPEG decoder reduces by 8 at most.
        if (FzContextPtr ctx = QuietContext())
            decoded.reset(DecodeJpegWithPdfLibrary(ctx.get(), data, len,
                                                   static_cast<int>(std::min(shrink, 3u))));
    }
    // Covers both a format without a reduced decode and a reduced decode that failed.
    // BitmapFromImageData applies the budget to the full size itself, so an oversized picture
    // still ends as null here.
    if (!decoded) decoded.reset(BitmapFromImageData(data, len));
    if (!decoded || decoded->GetWidth() == 0 || decoded->GetHeight() == 0) return nullptr;
    auto scaled = std::make_unique<Bitmap>(size.dx, size.dy, PixelFormat32bppARGB);
    if (scaled->GetLastStatus() != Ok) return nullptr;
    Graphics g(scaled.get());
    g.SetInterpolationMode(InterpolationModeHighQualityBilinear);
    // The source rectangle is given in pixels, so a resolution set on the decoded bitmap has no
    // influence on the scaling.
    if (g.DrawImage(decoded.get(), Rect{0, 0, size.dx, size.dy}, 0, 0,
                    static_cast<INT>(decoded->GetWidth()), static_cast<INT>(decoded->GetHeight()),
                    UnitPixel) != Ok)
        return nullptr;
    return scaled.release();
}

CLSID GetPngEncoderClsid()
{
    CLSID none{};
    UINT count = 0, size = 0;
    if (GdipGetImageEncodersSize(&count, &size) != Ok || size == 0) return none;
    // The size GDI+ reports is in bytes and includes the strings that the entries point to, which
    // lie behind the array. That is why the buffer is made of bytes instead of count entries, and
    // why it must outlive the loop.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]);
    if (!buffer) return none;
    auto* codecs = reinterpret_cast<ImageCodecInfo*>(buffer.get());
    if (GdipGetImageEncoders(count, size, codecs) != Ok) return none;
    for (UINT i = 0; i < count; ++i) {
        const auto* mime = reinterpret_cast<const char16_t*>(codecs[i].MimeType);
        if (mime != nullptr && std::u16string_view(mime) == u"image/png") return codecs[i].Clsid;
    }
    // An all-zero CLSID tells the caller that no PNG encoder was found.
    return none;
}
