// Global memory, memory streams, and GDI+ images: PNG through cairo, GIF through libgif
// (the first frame, with its transparency), drawn with cairo onto device contexts.
#include "platform/ui/GdiPlus.h"

#include "platform/core/LastError.h"
#include "platform/ui/UiInternal.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gif_lib.h>
#include <new>

using namespace ui_internal;

// ---------------------------------------------------------------------------------------------
// Global memory: a block with its size in front; the handle is the address of the data.

namespace {

struct BlockHeader {
    SIZE_T size;
    SIZE_T magic;
};
constexpr SIZE_T kBlockMagic = 0x474C4F42; // "GLOB"

BlockHeader* HeaderOf(HGLOBAL h)
{
    if (h == nullptr) return nullptr;
    auto* hdr = reinterpret_cast<BlockHeader*>(const_cast<BYTE*>(static_cast<const BYTE*>(h)) -
                                               sizeof(BlockHeader));
    return hdr->magic == kBlockMagic ? hdr : nullptr;
}

} // namespace

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes)
{
    if (dwBytes > (SIZE_T(1) << 40)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* p = (uFlags & GMEM_ZEROINIT) ? std::calloc(1, sizeof(BlockHeader) + dwBytes)
                                       : std::malloc(sizeof(BlockHeader) + dwBytes);
    if (p == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* hdr = static_cast<BlockHeader*>(p);
    hdr->size = dwBytes;
    hdr->magic = kBlockMagic;
    return hdr + 1;
}

LPVOID GlobalLock(HGLOBAL hMem)
{
    if (HeaderOf(hMem) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return const_cast<void*>(hMem);
}

BOOL GlobalUnlock(HGLOBAL /*hMem*/)
{
    return FALSE; // no lock count is kept
}

SIZE_T GlobalSize(HGLOBAL hMem)
{
    BlockHeader* hdr = HeaderOf(hMem);
    return hdr != nullptr ? hdr->size : 0;
}

HGLOBAL GlobalFree(HGLOBAL hMem)
{
    if (hMem == nullptr) return nullptr;
    BlockHeader* hdr = HeaderOf(hMem);
    if (hdr == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    hdr->magic = 0;
    std::free(hdr);
    return nullptr;
}

namespace {

class HGlobalStream final : public IStream {
public:
    HGlobalStream(HGLOBAL block, bool owns) : m_block(block), m_owns(owns) {}
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        SIZE_T size = GlobalSize(m_block);
        SIZE_T n = m_pos < size ? std::min<SIZE_T>(cb, size - m_pos) : 0;
        if (n > 0) std::memcpy(pv, static_cast<const BYTE*>(m_block) + m_pos, n);
        m_pos += n;
        if (pcbRead != nullptr) *pcbRead = static_cast<ULONG>(n);
        return n == cb ? S_OK : S_FALSE;
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        SIZE_T size = GlobalSize(m_block);
        if (m_pos + cb > size) {
            HGLOBAL grown = GlobalAlloc(GMEM_FIXED, std::max<SIZE_T>(m_pos + cb, size * 2));
            if (grown == nullptr) return E_OUTOFMEMORY;
            std::memcpy(const_cast<void*>(grown), m_block, size);
            if (m_owns) GlobalFree(m_block);
            m_block = grown;
            m_owns = true;
        }
        std::memcpy(static_cast<BYTE*>(const_cast<void*>(m_block)) + m_pos, pv, cb);
        m_pos += cb;
        if (pcbWritten != nullptr) *pcbWritten = cb;
        return S_OK;
    }
    HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPos) override
    {
        long long base = origin == STREAM_SEEK_SET   ? 0
                         : origin == STREAM_SEEK_CUR ? static_cast<long long>(m_pos)
                         : origin == STREAM_SEEK_END ? static_cast<long long>(GlobalSize(m_block))
                                                     : -1;
        if (base < 0 || base + move < 0) return STG_E_INVALIDFUNCTION;
        m_pos = static_cast<SIZE_T>(base + move);
        if (newPos != nullptr) *newPos = m_pos;
        return S_OK;
    }
    HRESULT GetSize(ULONGLONG* pcbSize) override
    {
        if (pcbSize == nullptr) return E_POINTER;
        *pcbSize = GlobalSize(m_block);
        return S_OK;
    }

private:
    ~HGlobalStream() override
    {
        if (m_owns) GlobalFree(m_block);
    }
    HGLOBAL m_block;
    bool m_owns;
    SIZE_T m_pos = 0;
    std::atomic<ULONG> m_refs{1};
};

} // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, IStream** ppstm)
{
    if (ppstm == nullptr) return E_INVALIDARG;
    *ppstm = nullptr;
    bool owns = fDeleteOnRelease != FALSE;
    if (hGlobal == nullptr) {
        hGlobal = GlobalAlloc(GMEM_FIXED, 0);
        if (hGlobal == nullptr) return E_OUTOFMEMORY;
        owns = true;
    } else if (HeaderOf(hGlobal) == nullptr) {
        return E_INVALIDARG;
    }
    auto* s = new (std::nothrow) HGlobalStream(hGlobal, owns);
    if (s == nullptr) return E_OUTOFMEMORY;
    *ppstm = s;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// GDI+

namespace Gdiplus {

struct ImageData {
    cairo_surface_t* surface = nullptr;
    IStream* stream = nullptr;
    ~ImageData()
    {
        if (surface != nullptr) cairo_surface_destroy(surface);
        if (stream != nullptr) stream->Release();
    }
};

namespace {

std::atomic<int> g_started{0};
std::atomic<ULONG_PTR> g_nextToken{1};

// Larger images than this are refused before any pixel memory is taken.
constexpr long long kMaxPixels = 64LL * 1024 * 1024;
constexpr int kMaxSide = 32767;

struct Reader {
    const BYTE* data;
    size_t size;
    size_t pos;
};

cairo_status_t ReadPng(void* closure, unsigned char* out, unsigned int length)
{
    auto* r = static_cast<Reader*>(closure);
    if (r->size - r->pos < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, r->data + r->pos, length);
    r->pos += length;
    return CAIRO_STATUS_SUCCESS;
}

int ReadGif(GifFileType* gif, GifByteType* out, int length)
{
    auto* r = static_cast<Reader*>(gif->UserData);
    size_t n = std::min(static_cast<size_t>(std::max(length, 0)), r->size - r->pos);
    std::memcpy(out, r->data + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

cairo_surface_t* DecodePng(const BYTE* data, size_t size)
{
    Reader r{data, size, 0};
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(ReadPng, &r);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    return s;
}

cairo_surface_t* DecodeGif(const BYTE* data, size_t size)
{
    Reader r{data, size, 0};
    int err = 0;
    GifFileType* gif = DGifOpen(&r, ReadGif, &err);
    if (gif == nullptr) return nullptr;
    struct Closer {
        GifFileType* g;
        ~Closer()
        {
            int e;
            DGifCloseFile(g, &e);
        }
    } closer{gif};
    int w = gif->SWidth, h = gif->SHeight;
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide ||
        static_cast<long long>(w) * h > kMaxPixels)
        return nullptr;
    if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) return nullptr;
    const SavedImage& frame = gif->SavedImages[0];
    const ColorMapObject* map =
        frame.ImageDesc.ColorMap != nullptr ? frame.ImageDesc.ColorMap : gif->SColorMap;
    if (map == nullptr || frame.RasterBits == nullptr) return nullptr;
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, 0, &gcb);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    cairo_surface_flush(s);
    unsigned char* px = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    std::memset(px, 0, static_cast<size_t>(stride) * static_cast<size_t>(h));
    int fl = frame.ImageDesc.Left, ft = frame.ImageDesc.Top, fw = frame.ImageDesc.Width,
        fh = frame.ImageDesc.Height;
    for (int y = 0; y < fh; ++y) {
        int cy = ft + y;
        if (cy < 0 || cy >= h) continue;
        auto* row = reinterpret_cast<std::uint32_t*>(px + static_cast<size_t>(cy) *
                                                              static_cast<size_t>(stride));
        for (int x = 0; x < fw; ++x) {
            int cx = fl + x;
            if (cx < 0 || cx >= w) continue;
            int index = frame.RasterBits[static_cast<size_t>(y) * static_cast<size_t>(fw) +
                                         static_cast<size_t>(x)];
            if (index == gcb.TransparentColor || index >= map->ColorCount) continue;
            const GifColorType& c = map->Colors[index];
            row[cx] = 0xFF000000u | (static_cast<std::uint32_t>(c.Red) << 16) |
                      (static_cast<std::uint32_t>(c.Green) << 8) | c.Blue;
        }
    }
    cairo_surface_mark_dirty(s);
    return s;
}

} // namespace

Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input,
                      GdiplusStartupOutput* /*output*/)
{
    if (token == nullptr || input == nullptr) return InvalidParameter;
    if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
    ++g_started;
    *token = g_nextToken++;
    return Ok;
}

void GdiplusShutdown(ULONG_PTR token)
{
    if (token != 0 && g_started > 0) --g_started;
}

Image::Image(IStream* stream, BOOL /*useEmbeddedColorManagement*/)
    : m_data(std::make_unique<ImageData>()), m_lastStatus(Ok)
{
    if (g_started == 0) {
        m_lastStatus = GdiplusNotInitialized;
        return;
    }
    if (stream == nullptr) {
        m_lastStatus = InvalidParameter;
        return;
    }
    stream->AddRef();
    m_data->stream = stream;
    ULONGLONG size = 0;
    if (FAILED(stream->GetSize(&size)) || FAILED(stream->Seek(0, STREAM_SEEK_SET, nullptr)) ||
        size > (1ULL << 30)) {
        m_lastStatus = InvalidParameter;
        return;
    }
    std::vector<BYTE> bytes(static_cast<size_t>(size));
    ULONG got = 0;
    if (size > 0) stream->Read(bytes.data(), static_cast<ULONG>(size), &got);
    bytes.resize(got);
    static const BYTE png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), png, 8) == 0) {
        m_data->surface = DecodePng(bytes.data(), bytes.size());
    } else if (bytes.size() >= 6 && (std::memcmp(bytes.data(), "GIF87a", 6) == 0 ||
                                     std::memcmp(bytes.data(), "GIF89a", 6) == 0)) {
        m_data->surface = DecodeGif(bytes.data(), bytes.size());
    }
    if (m_data->surface == nullptr) m_lastStatus = UnknownImageFormat;
}

Image::Image(INT width, INT height) : m_data(std::make_unique<ImageData>()), m_lastStatus(Ok)
{
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        m_lastStatus = InvalidParameter;
        return;
    }
    m_data->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(m_data->surface) != CAIRO_STATUS_SUCCESS) m_lastStatus = OutOfMemory;
}

Image::~Image() = default;

Image* Image::FromStream(IStream* stream, BOOL useEmbeddedColorManagement)
{
    return new (std::nothrow) Image(stream, useEmbeddedColorManagement);
}

UINT Image::GetWidth()
{
    return m_data->surface != nullptr
               ? static_cast<UINT>(cairo_image_surface_get_width(m_data->surface))
               : 0;
}

UINT Image::GetHeight()
{
    return m_data->surface != nullptr
               ? static_cast<UINT>(cairo_image_surface_get_height(m_data->surface))
               : 0;
}

Status Image::GetLastStatus()
{
    Status s = m_lastStatus;
    if (m_data->surface != nullptr) m_lastStatus = Ok;
    return s;
}

void* Image::GetNativeSurface() const
{
    return m_data->surface;
}

Bitmap::Bitmap(IStream* stream, BOOL useEmbeddedColorManagement)
    : Image(stream, useEmbeddedColorManagement)
{
}

Bitmap::Bitmap(INT width, INT height, PixelFormat /*format*/) : Image(width, height) {}

Bitmap* Bitmap::FromStream(IStream* stream, BOOL useEmbeddedColorManagement)
{
    return new (std::nothrow) Bitmap(stream, useEmbeddedColorManagement);
}

Graphics::Graphics(HDC hdc) : m_cr(nullptr), m_mode(InterpolationModeDefault), m_lastStatus(Ok)
{
    cairo_t* cr = ContextOfDC(hdc);
    if (cr == nullptr) {
        m_lastStatus = InvalidParameter;
        return;
    }
    m_cr = cairo_reference(cr);
}

Graphics::Graphics(Image* image) : m_cr(nullptr), m_mode(InterpolationModeDefault), m_lastStatus(Ok)
{
    auto* s = image != nullptr ? static_cast<cairo_surface_t*>(image->GetNativeSurface()) : nullptr;
    if (s == nullptr) {
        m_lastStatus = InvalidParameter;
        return;
    }
    m_cr = cairo_create(s);
}

Graphics::~Graphics()
{
    if (m_cr != nullptr) cairo_destroy(static_cast<cairo_t*>(m_cr));
}

Graphics* Graphics::FromHDC(HDC hdc)
{
    return new (std::nothrow) Graphics(hdc);
}

Status Graphics::SetInterpolationMode(InterpolationMode mode)
{
    m_mode = mode;
    return Ok;
}

Status Graphics::GetLastStatus()
{
    Status s = m_lastStatus;
    m_lastStatus = Ok;
    return s;
}

Status Graphics::DrawImage(Image* image, INT x, INT y)
{
    if (image == nullptr) return m_lastStatus = InvalidParameter;
    return DrawImage(image, x, y, static_cast<INT>(image->GetWidth()),
                     static_cast<INT>(image->GetHeight()));
}

Status Graphics::DrawImage(Image* image, INT x, INT y, INT width, INT height)
{
    if (image == nullptr) return m_lastStatus = InvalidParameter;
    return DrawImage(image, Rect{x, y, width, height}, 0, 0, static_cast<INT>(image->GetWidth()),
                     static_cast<INT>(image->GetHeight()), UnitPixel);
}

Status Graphics::DrawImage(Image* image, const Rect& destRect, INT srcx, INT srcy, INT srcwidth,
                           INT srcheight, Unit srcUnit, const void* /*imageAttributes*/,
                           void* /*callback*/, void* /*callbackData*/)
{
    if (m_cr == nullptr || image == nullptr || srcUnit != UnitPixel)
        return m_lastStatus = InvalidParameter;
    auto* s = static_cast<cairo_surface_t*>(image->GetNativeSurface());
    if (s == nullptr) return m_lastStatus = image->GetLastStatus();
    if (destRect.Width <= 0 || destRect.Height <= 0 || srcwidth <= 0 || srcheight <= 0)
        return m_lastStatus = Ok;
    auto* cr = static_cast<cairo_t*>(m_cr);
    cairo_surface_flush(s);
    cairo_save(cr);
    cairo_rectangle(cr, destRect.X, destRect.Y, destRect.Width, destRect.Height);
    cairo_clip(cr);
    cairo_translate(cr, destRect.X, destRect.Y);
    cairo_scale(cr, static_cast<double>(destRect.Width) / srcwidth,
                static_cast<double>(destRect.Height) / srcheight);
    cairo_set_source_surface(cr, s, -srcx, -srcy);
    cairo_pattern_t* p = cairo_get_source(cr);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(p, m_mode == InterpolationModeNearestNeighbor ? CAIRO_FILTER_NEAREST
                                : (m_mode == InterpolationModeHighQuality ||
                                   m_mode == InterpolationModeHighQualityBicubic ||
                                   m_mode == InterpolationModeHighQualityBilinear)
                                    ? CAIRO_FILTER_BEST
                                    : CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
    return m_lastStatus = Ok;
}

} // namespace Gdiplus
