// The imaging factory, its JPEG XR decoder and frame, and the converter to 32bpp BGRA.
#include "platform/com/ComObject.h"
#include "platform/wic/JxrCodec.h"
#include "platform/wic/Wincodec.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace {

using zelvane::com::ComObject;
using zelvane::com::ComObjectRoot;
using zelvane::com::ComPtr;
using zelvane::com::Entry;
using zelvane::com::InterfaceEntry;
using zelvane::wic::JxrImage;
using zelvane::wic::JxrLayout;

// Turns a stream holding a JPEG XR picture into pixels a caller can copy out, through WIC
// interfaces. The factory reads the whole stream, has JxrImage::Open decode it, and gives the
// image to a decoder, whose frames share it. A converter then wraps a frame, or another
// IWICBitmapSource of a listed format, and produces BGRA rows on request. Images must be attached
// before a decoder or frame is used, and a converter needs a successful Initialize before it
// yields anything. CopyPixels of both frame and converter checks the caller's rectangle and buffer
// with CheckRect.
constexpr size_t kBgraBytes = 4;
constexpr unsigned char kJxrSignature[3] = {'I', 'I', 0xBC};

// Bytes of a tightly packed image, or 0 when it would pass the bound.
size_t ImageBytes(UINT width, UINT height, size_t bytesPerPixel)
{
    // The converter's CopyPixels relies on the 0: it is how an image over the bound is refused
    // before any row is read.
    return static_cast<size_t>(
        zelvane::wic::JxrImageBytes(width, height, static_cast<uint32_t>(bytesPerPixel)));
}

// The rectangle CopyPixels is asked for (null: the whole image), checked against the image and
// the caller's buffer: S_OK with the rectangle in rc, or E_INVALIDARG.
HRESULT CheckRect(UINT width, UINT height, size_t bytesPerPixel, const WICRect* prc, UINT cbStride,
                  UINT cbBufferSize, const BYTE* pbBuffer, WICRect& rc)
{
    if (pbBuffer == nullptr) return E_INVALIDARG;
    const WICRect whole{0, 0, static_cast<INT>(width), static_cast<INT>(height)};
    rc = prc != nullptr ? *prc : whole;
    // Each offset is checked against the image before it is subtracted, so the unsigned difference
    // cannot wrap, and no sum of offset and length is formed that could overflow. With width 100,
    // X = 90 and Width = 20, the test is 20 > 10 and the rectangle is refused.
    if (rc.X < 0 || rc.Y < 0 || rc.Width < 0 || rc.Height < 0 || static_cast<UINT>(rc.X) > width ||
        static_cast<UINT>(rc.Width) > width - rc.X || static_cast<UINT>(rc.Y) > height ||
        static_cast<UINT>(rc.Height) > height - rc.Y)
        return E_INVALIDARG;
    // An empty rectangle succeeds before stride and buffer size are looked at, so callers must
    // test rc for zero width or height themselves before copying.
    if (rc.Width == 0 || rc.Height == 0) return S_OK;
    const size_t rowBytes = static_cast<size_t>(rc.Width) * bytesPerPixel;
    if (cbStride < rowBytes) return E_INVALIDARG;
    // The last row needs only its pixels, not a full stride. For 3 by 2 pixels of 4 bytes and a
    // stride of 16, 16 * 1 + 12 = 28 bytes are enough. The height is at least 1 here, so the
    // subtraction stays in range.
    const size_t needed = static_cast<size_t>(cbStride) * (rc.Height - 1) + rowBytes;
    if (cbBufferSize < needed) return E_INVALIDARG;
    return S_OK;
}

// Copies a rectangle of a packed image into the caller's buffer, as CopyPixels does.
HRESULT CopyRect(std::span<const BYTE> image, UINT width, UINT height, size_t bytesPerPixel,
                 const WICRect* prc, UINT cbStride, UINT cbBufferSize, BYTE* pbBuffer)
{
    WICRect rc{};
    const HRESULT hr =
        CheckRect(width, height, bytesPerPixel, prc, cbStride, cbBufferSize, pbBuffer, rc);
    if (FAILED(hr) || rc.Width == 0 || rc.Height == 0) return hr;
    const size_t rowBytes = static_cast<size_t>(rc.Width) * bytesPerPixel;
    const size_t srcStride = static_cast<size_t>(width) * bytesPerPixel;
    // The source advances by the packed image's row and the destination by the caller's stride, so
    // padding in the caller's buffer is left untouched. In an image 10 pixels wide at 3 bytes
    // each, a rectangle at X = 2, Y = 1 starts at byte 30 + 6 = 36. The image must hold all its
    // width * height pixels, since only the rectangle is checked.
    for (INT y = 0; y < rc.Height; ++y)
        std::memcpy(pbBuffer + static_cast<size_t>(cbStride) * y,
                    image.data() + srcStride * (rc.Y + y) + rc.X * bytesPerPixel, rowBytes);
    return S_OK;
}

struct LayoutFormat {
    JxrLayout layout;
    const WICPixelFormatGUID* format;
};

// Read in both directions, so each layout and each format may appear once. A row added here also
// makes CanConvert accept the format, so JxrPixelToBgra and JxrBytesPerPixel must handle its
// layout too.
constexpr LayoutFormat kLayoutFormats[] = {
    {JxrLayout::Bgr24, &GUID_WICPixelFormat24bppBGR},
    {JxrLayout::Rgb24, &GUID_WICPixelFormat24bppRGB},
    {JxrLayout::Bgr32, &GUID_WICPixelFormat32bppBGR},
    {JxrLayout::Bgra32, &GUID_WICPixelFormat32bppBGRA},
    {JxrLayout::Pbgra32, &GUID_WICPixelFormat32bppPBGRA},
    {JxrLayout::Rgba32, &GUID_WICPixelFormat32bppRGBA},
    {JxrLayout::Gray8, &GUID_WICPixelFormat8bppGray},
};

// A layout without a row yields the "don't care" format, which LayoutOfFormat turns back into
// Unsupported, so a converter refuses such a frame.
const WICPixelFormatGUID& FormatOfLayout(JxrLayout layout)
{
    for (const LayoutFormat& f : kLayoutFormats)
        if (f.layout == layout) return *f.format;
    return GUID_WICPixelFormatDontCare;
}

JxrLayout LayoutOfFormat(const WICPixelFormatGUID& format)
{
    for (const LayoutFormat& f : kLayoutFormats)
        if (*f.format == format) return f.layout;
    return JxrLayout::Unsupported;
}

// Frame 0 of a JPEG XR image: decoded at the first CopyPixels and kept.
class CJxrFrame : public ComObjectRoot, public IWICBitmapFrameDecode {
public:
    static constexpr bool kAggregatable = false;
    static const InterfaceEntry* Interfaces()
    {
        // IWICBitmapSource is a base of IWICBitmapFrameDecode, so one object answers for both
        // identifiers; this is what lets a frame serve as a converter's source.
        static const InterfaceEntry table[] = {
            Entry<CJxrFrame, IWICBitmapFrameDecode>(IID_IWICBitmapFrameDecode),
            Entry<CJxrFrame, IWICBitmapFrameDecode, IWICBitmapSource>(IID_IWICBitmapSource),
            {}};
        return table;
    }
    // Must come before any other call: the methods below use m_image without testing it. GetFrame
    // attaches before it hands the frame out.
    void Attach(std::shared_ptr<JxrImage> image) { m_image = std::move(image); }

    HRESULT GetSize(UINT* puiWidth, UINT* puiHeight) override
    {
        if (puiWidth == nullptr || puiHeight == nullptr) return E_INVALIDARG;
        *puiWidth = m_image->Width();
        *puiHeight = m_image->Height();
        return S_OK;
    }
    HRESULT GetPixelFormat(WICPixelFormatGUID* pPixelFormat) override
    {
        if (pPixelFormat == nullptr) return E_INVALIDARG;
        *pPixelFormat = FormatOfLayout(m_image->Layout());
        return S_OK;
    }
    HRESULT GetResolution(double* pDpiX, double* pDpiY) override
    {
        if (pDpiX == nullptr || pDpiY == nullptr) return E_INVALIDARG;
        *pDpiX = m_image->DpiX();
        *pDpiY = m_image->DpiY();
        return S_OK;
    }
    HRESULT CopyPalette(IWICPalette* /*pIPalette*/) override { return WINCODEC_ERR_WRONGSTATE; }
    HRESULT CopyPixels(const WICRect* prc, UINT cbStride, UINT cbBufferSize,
                       BYTE* pbBuffer) override
    {
        const size_t bpp = zelvane::wic::JxrBytesPerPixel(m_image->Layout());
        if (bpp == 0) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        // An image can be open without pixels, when the decoding program reported only its header.
        // Size, format and resolution still answer then, and the failure shows here.
        if (m_image->Pixels().empty()) return WINCODEC_ERR_BADIMAGE;
        // The pixels were already decoded when the image was opened, so this is only a checked
        // copy and may be repeated for different rectangles.
        return CopyRect(m_image->Pixels(), m_image->Width(), m_image->Height(), bpp, prc, cbStride,
                        cbBufferSize, pbBuffer);
    }

private:
    std::shared_ptr<JxrImage> m_image;
};

// Each GetFrame call makes a new frame object over the same shared image, so the pixels exist once
// and a frame stays usable after its decoder is released.
class CJxrDecoder : public ComObjectRoot, public IWICBitmapDecoder {
public:
    static constexpr bool kAggregatable = false;
    static const InterfaceEntry* Interfaces()
    {
        static const InterfaceEntry table[] = {
            Entry<CJxrDecoder, IWICBitmapDecoder>(IID_IWICBitmapDecoder), {}};
        return table;
    }
    void Attach(std::shared_ptr<JxrImage> image) { m_image = std::move(image); }

    HRESULT GetFrameCount(UINT* pCount) override
    {
        if (pCount == nullptr) return E_INVALIDARG;
        *pCount = 1;
        return S_OK;
    }
    HRESULT GetFrame(UINT index, IWICBitmapFrameDecode** ppIBitmapFrame) override
    {
        if (ppIBitmapFrame == nullptr) return E_INVALIDARG;
        *ppIBitmapFrame = nullptr;
        if (index != 0) return WINCODEC_ERR_FRAMEMISSING;
        ComObject<CJxrFrame>* frame = nullptr;
        HRESULT hr = ComObject<CJxrFrame>::Create(&frame);
        if (FAILED(hr)) return hr;
        frame->Attach(m_image);
        *ppIBitmapFrame = frame;
        return S_OK;
    }

private:
    std::shared_ptr<JxrImage> m_image;
};

// Keeps only a source and its layout. Conversion happens inside each CopyPixels call and is done
// anew every time, with nothing cached.
class CFormatConverter : public ComObjectRoot, public IWICFormatConverter {
public:
    static constexpr bool kAggregatable = false;
    static const InterfaceEntry* Interfaces()
    {
        static const InterfaceEntry table[] = {
            Entry<CFormatConverter, IWICFormatConverter>(IID_IWICFormatConverter),
            Entry<CFormatConverter, IWICFormatConverter, IWICBitmapSource>(IID_IWICBitmapSource),
            {}};
        return table;
    }

    HRESULT Initialize(IWICBitmapSource* pISource, REFWICPixelFormatGUID dstFormat,
                       WICBitmapDitherType /*dither*/, IWICPalette* /*pIPalette*/,
                       double /*alphaThresholdPercent*/,
                       WICBitmapPaletteType /*paletteTranslate*/) override
    {
        if (pISource == nullptr) return E_INVALIDARG;
        // A converter is bound to one source for life. m_source is set only after every check has
        // passed, so a failed Initialize can be tried again.
        if (m_source) return WINCODEC_ERR_WRONGSTATE;
        WICPixelFormatGUID srcFormat{};
        HRESULT hr = pISource->GetPixelFormat(&srcFormat);
        if (FAILED(hr)) return hr;
        BOOL can = FALSE;
        // The result code needs no test, as CanConvert fails only for a null pointer; the answer
        // is in can.
        CanConvert(srcFormat, dstFormat, &can);
        if (!can) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        // The converter holds its own reference, so the caller may release the source after this
        // call.
        pISource->AddRef();
        m_source = ComPtr<IWICBitmapSource>(pISource);
        // Remembered because CopyPixels does not ask for the format again; the source must keep
        // delivering the layout it reported here.
        m_layout = LayoutOfFormat(srcFormat);
        return S_OK;
    }
    // An unsupported pair is an answer of FALSE with S_OK, not an error. BGRA to BGRA is accepted
    // and copies the pixels unchanged.
    HRESULT CanConvert(REFWICPixelFormatGUID srcPixelFormat, REFWICPixelFormatGUID dstPixelFormat,
                       BOOL* pfCanConvert) override
    {
        if (pfCanConvert == nullptr) return E_INVALIDARG;
        *pfCanConvert = dstPixelFormat == GUID_WICPixelFormat32bppBGRA &&
                        LayoutOfFormat(srcPixelFormat) != JxrLayout::Unsupported;
        return S_OK;
    }
    HRESULT GetSize(UINT* puiWidth, UINT* puiHeight) override
    {
        if (!m_source) return WINCODEC_ERR_NOTINITIALIZED;
        return m_source->GetSize(puiWidth, puiHeight);
    }
    HRESULT GetPixelFormat(WICPixelFormatGUID* pPixelFormat) override
    {
        if (pPixelFormat == nullptr) return E_INVALIDARG;
        if (!m_source) return WINCODEC_ERR_NOTINITIALIZED;
        *pPixelFormat = GUID_WICPixelFormat32bppBGRA;
        return S_OK;
    }
    HRESULT GetResolution(double* pDpiX, double* pDpiY) override
    {
        if (!m_source) return WINCODEC_ERR_NOTINITIALIZED;
        return m_source->GetResolution(pDpiX, pDpiY);
    }
    HRESULT CopyPalette(IWICPalette* /*pIPalette*/) override { return WINCODEC_ERR_WRONGSTATE; }
    HRESULT CopyPixels(const WICRect* prc, UINT cbStride, UINT cbBufferSize,
                       BYTE* pbBuffer) override
    {
        if (!m_source) return WINCODEC_ERR_NOTINITIALIZED;
        UINT width = 0, height = 0;
        HRESULT hr = m_source->GetSize(&width, &height);
        if (FAILED(hr)) return hr;
        const size_t srcBpp = zelvane::wic::JxrBytesPerPixel(m_layout);
        // Both sizes are tested because the output can be larger than the source: 1000 by 1000
        // pixels take 3,000,000 bytes as 24bpp but 4,000,000 as BGRA, so a picture within the
        // bound may pass it once converted.
        if (ImageBytes(width, height, srcBpp) == 0 || ImageBytes(width, height, kBgraBytes) == 0)
            return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
        WICRect rc{};
        // The caller's stride and size are measured at 4 bytes per pixel, whatever the source
        // uses.
        hr = CheckRect(width, height, kBgraBytes, prc, cbStride, cbBufferSize, pbBuffer, rc);
        if (FAILED(hr) || rc.Width == 0 || rc.Height == 0) return hr;
        // A row at a time, straight from the source into the caller's buffer: the picture is
        // never held a second time.
        const size_t rowBytes = static_cast<size_t>(rc.Width) * srcBpp;
        std::vector<BYTE> row(rowBytes);
        for (INT y = 0; y < rc.Height; ++y) {
            // For a rectangle {10, 20, 50, 4} the source is asked for {10, 20, 50, 1} up to {10,
            // 23, 50, 1}, each 150 bytes when it is 24bpp.
            const WICRect line{rc.X, rc.Y + y, rc.Width, 1};
            hr = m_source->CopyPixels(&line, static_cast<UINT>(rowBytes),
                                      static_cast<UINT>(rowBytes), row.data());
            // A failure part way leaves the rows already converted in the caller's buffer.
            if (FAILED(hr)) return hr;
            BYTE* out = pbBuffer + static_cast<size_t>(cbStride) * y;
            // Source and output step at different widths: from 24bpp, pixel 1 is read at byte 3
            // and written at byte 4. Premultiplied colour is divided by its alpha on the way, so a
            // 64 under alpha 128 becomes (64 * 255 + 64) / 128 = 128.
            for (INT x = 0; x < rc.Width; ++x)
                zelvane::wic::JxrPixelToBgra(m_layout, row.data() + x * srcBpp,
                                             out + x * kBgraBytes);
        }
        return S_OK;
    }

private:
    ComPtr<IWICBitmapSource> m_source;
    JxrLayout m_layout = JxrLayout::Unsupported;
};

// The whole stream, from its start; false when it is empty, unreadable or too large.
bool ReadWholeStream(IStream* stream, std::vector<unsigned char>& out)
{
    ULONGLONG size = 0;
    // The reported size is bounded before it is used for the allocation.
    if (FAILED(stream->GetSize(&size)) || size == 0 || size > zelvane::wic::kJxrMaxImageBytes)
        return false;
    // The caller may have left the stream anywhere. Its position is not restored afterwards.
    if (FAILED(stream->Seek(0, STREAM_SEEK_SET, nullptr))) return false;
    std::vector<unsigned char> data(static_cast<size_t>(size));
    size_t got = 0;
    // A stream may deliver less than asked, so reads add up: 10 bytes can arrive as 6 and then 4.
    // A read of nothing ends the loop, which would otherwise spin on a stream shorter than it
    // reported.
    while (got < data.size()) {
        ULONG read = 0;
        const HRESULT hr =
            stream->Read(data.data() + got, static_cast<ULONG>(data.size() - got), &read);
        if (FAILED(hr) || read == 0) break;
        got += read;
    }
    if (got != data.size()) return false;
    // The caller's vector changes only after a complete read.
    out = std::move(data);
    return true;
}

class CImagingFactory : public ComObjectRoot, public IWICImagingFactory {
public:
    static constexpr bool kAggregatable = false;
    static const InterfaceEntry* Interfaces()
    {
        static const InterfaceEntry table[] = {
            Entry<CImagingFactory, IWICImagingFactory>(IID_IWICImagingFactory), {}};
        return table;
    }

    HRESULT CreateDecoderFromStream(IStream* pIStream, const GUID* /*pguidVendor*/,
                                    WICDecodeOptions /*metadataOptions*/,
                                    IWICBitmapDecoder** ppIDecoder) override
    {
        if (pIStream == nullptr || ppIDecoder == nullptr) return E_INVALIDARG;
        *ppIDecoder = nullptr;
        std::vector<unsigned char> data;
        if (!ReadWholeStream(pIStream, data)) return WINCODEC_ERR_STREAMREAD;
        // The length is tested first so that the comparison stays inside the data. Other formats
        // are turned away here, before a decoding program is involved.
        if (data.size() < sizeof kJxrSignature ||
            std::memcmp(data.data(), kJxrSignature, sizeof kJxrSignature) != 0)
            return WINCODEC_ERR_COMPONENTNOTFOUND;
        // Blocks until the decoding program has answered, failed or run out of time. Null covers
        // all its failures, including a program that could not be started, and each is reported as
        // a bad header.
        std::shared_ptr<JxrImage> image = JxrImage::Open(std::move(data));
        if (!image) return WINCODEC_ERR_BADHEADER;
        ComObject<CJxrDecoder>* decoder = nullptr;
        HRESULT hr = ComObject<CJxrDecoder>::Create(&decoder);
        if (FAILED(hr)) return hr;
        decoder->Attach(std::move(image));
        *ppIDecoder = decoder;
        return S_OK;
    }
    HRESULT CreateFormatConverter(IWICFormatConverter** ppIFormatConverter) override
    {
        if (ppIFormatConverter == nullptr) return E_INVALIDARG;
        *ppIFormatConverter = nullptr;
        // Handed out unbound: until Initialize succeeds, its size, format, resolution and pixel
        // calls answer WINCODEC_ERR_NOTINITIALIZED.
        ComObject<CFormatConverter>* converter = nullptr;
        HRESULT hr = ComObject<CFormatConverter>::Create(&converter);
        if (FAILED(hr)) return hr;
        *ppIFormatConverter = converter;
        return S_OK;
    }
};

HRESULT GetImagingFactoryClassObject(REFIID riid, LPVOID* ppv)
{
    static constexpr zelvane::com::ClassEntry kClass =
        zelvane::com::Class<CImagingFactory>(CLSID_WICImagingFactory);
    return kClass.getClassObject(riid, ppv);
}

// Registration happens as a side effect of initialising this constant during static
// initialisation, so the class identifier leads to the function above without an explicit setup
// call.
const BOOL g_bImagingFactoryRegistered =
    CoRegisterBuiltinClass(CLSID_WICImagingFactory, GetImagingFactoryClassObject);

} // namespace
