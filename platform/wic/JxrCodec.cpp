#include "platform/wic/JxrCodec.h"

#include "platform/loader/LazyImports.h"

#include <cstdint>
#include <cstring>
#include <limits>

// Last: the codec's headers define min and max as macros.
#include <JXRGlue.h>
#undef min
#undef max

namespace zelvane::wic {

namespace {

constexpr U8 kImageAndAlpha = 2;

// The codec's formats by the names of its GUIDs: the GUIDs are data of a library the layer loads
// with the first image, looked up then.
struct LayoutOf {
    const char* guid;
    JxrLayout layout;
};

const LayoutOf kLayouts[] = {
    {"GUID_PKPixelFormat24bppBGR", JxrLayout::Bgr24},
    {"GUID_PKPixelFormat24bppRGB", JxrLayout::Rgb24},
    {"GUID_PKPixelFormat32bppBGR", JxrLayout::Bgr32},
    {"GUID_PKPixelFormat32bppBGRA", JxrLayout::Bgra32},
    {"GUID_PKPixelFormat32bppPBGRA", JxrLayout::Pbgra32},
    {"GUID_PKPixelFormat32bppRGBA", JxrLayout::Rgba32},
    {"GUID_PKPixelFormat8bppGray", JxrLayout::Gray8},
};

bool Inside(U32 offset, U32 count, size_t size)
{
    return count > 0 && offset <= size && count <= size - offset;
}

// The codec asserts (and so aborts the process) on descriptive tags (page number, names, dates)
// whose type is not the one it expects, and decoding needs none of them: every first-directory
// entry outside the image's own tag range is renamed to a tag the codec skips. Of the image's
// own tags it asserts on a transformation past the eight it knows: such a file is refused.
bool PrepareDirectory(std::vector<unsigned char>& data)
{
    constexpr size_t kHeader = 8, kEntry = 12;
    constexpr uint16_t kImageTagsFirst = 0xBC00, kImageTagsLast = 0xBCFF, kSkipped = 0xFFFE;
    constexpr uint16_t kTransformation = 0xBC02;
    constexpr uint32_t kTransformations = 8;
    if (data.size() < kHeader || data[0] != 'I' || data[1] != 'I') return true;
    auto u16 = [&](size_t at) { return uint16_t(data[at] | data[at + 1] << 8); };
    auto u32 = [&](size_t at) { return uint32_t(u16(at) | uint32_t(u16(at + 2)) << 16); };
    const size_t ifd = u32(4);
    if (ifd > data.size() || data.size() - ifd < 2) return true;
    const size_t count = u16(ifd);
    for (size_t i = 0, at = ifd + 2; i < count && data.size() - at >= kEntry; ++i, at += kEntry) {
        const uint16_t tag = u16(at);
        constexpr uint16_t kShort = 3;
        const uint32_t value = u16(at + 2) == kShort ? u16(at + 8) : u32(at + 8);
        if (tag == kTransformation && value >= kTransformations) return false;
        if (tag < kImageTagsFirst || tag > kImageTagsLast) {
            data[at] = kSkipped & 0xFF;
            data[at + 1] = kSkipped >> 8;
        }
    }
    return true;
}

JxrLayout LayoutFromGuid(const PKPixelFormatGUID& guid)
{
    for (const LayoutOf& l : kLayouts) {
        const void* known = LazyImportAddress(LazyLibrary::JpegXrGlue, l.guid);
        if (known != nullptr && std::memcmp(known, &guid, sizeof guid) == 0) return l.layout;
    }
    return JxrLayout::Unsupported;
}

} // namespace

struct JxrImage::Codec {
    WMPStream* stream = nullptr;
    PKImageDecode* decoder = nullptr;
    ~Codec()
    {
        // The decoder does not own a stream it was given.
        if (decoder != nullptr) decoder->Release(&decoder);
        if (stream != nullptr) stream->Close(&stream);
    }
};

size_t JxrBytesPerPixel(JxrLayout layout)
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

JxrImage::~JxrImage() = default;

std::unique_ptr<JxrImage> JxrImage::Open(std::vector<unsigned char> data)
{
    if (data.empty()) return nullptr;
    std::unique_ptr<JxrImage> image(new JxrImage);
    image->m_data = std::move(data);
    if (!PrepareDirectory(image->m_data)) return nullptr;
    image->m_codec = std::make_unique<Codec>();
    Codec& c = *image->m_codec;
    if (Failed(CreateWS_Memory(&c.stream, image->m_data.data(), image->m_data.size())) ||
        Failed(PKImageDecode_Create_WMP(&c.decoder)) ||
        Failed(c.decoder->Initialize(c.decoder, c.stream)))
        return nullptr;
    // The codec decodes a cut codestream without complaint, filling in what is missing: the
    // container's byte count of the image must lie inside the data. The encoder writes the
    // alpha plane's count as the file's size, so only that plane's start can be checked.
    const WmpDEMisc& misc = c.decoder->WMP.wmiDEMisc;
    const size_t size = image->m_data.size();
    if (!Inside(misc.uImageOffset, misc.uImageByteCount, size) ||
        (c.decoder->WMP.bHasAlpha && misc.uAlphaOffset >= size))
        return nullptr;
    // The codec leaves a separate alpha plane undecoded unless asked for image and alpha both.
    if (c.decoder->WMP.bHasAlpha) c.decoder->WMP.wmiSCP.uAlphaMode = kImageAndAlpha;
    U32 frames = 0;
    if (Failed(c.decoder->GetFrameCount(c.decoder, &frames)) || frames == 0 ||
        Failed(c.decoder->SelectFrame(c.decoder, 0)))
        return nullptr;
    I32 width = 0, height = 0;
    Float dpiX = 0, dpiY = 0;
    PKPixelFormatGUID guid{};
    if (Failed(c.decoder->GetSize(c.decoder, &width, &height)) ||
        Failed(c.decoder->GetResolution(c.decoder, &dpiX, &dpiY)) ||
        Failed(c.decoder->GetPixelFormat(c.decoder, &guid)) || width <= 0 || height <= 0)
        return nullptr;
    image->m_width = static_cast<unsigned>(width);
    image->m_height = static_cast<unsigned>(height);
    image->m_dpiX = dpiX;
    image->m_dpiY = dpiY;
    image->m_layout = LayoutFromGuid(guid);
    return image;
}

bool JxrImage::CopyAll(unsigned char* out, size_t stride)
{
    if (stride > std::numeric_limits<U32>::max()) return false;
    const PKRect rect{0, 0, static_cast<I32>(m_width), static_cast<I32>(m_height)};
    PKImageDecode* decoder = m_codec->decoder;
    if (!Failed(decoder->Copy(decoder, &rect, out, static_cast<U32>(stride)))) return true;
    // The codec ends its stream decoder only once the last row is out: after a failure the
    // decoder and its buffers are ours to end, or they stay allocated for good.
    if (decoder->WMP.ctxSC != nullptr) {
        ImageStrDecTerm(decoder->WMP.ctxSC);
        decoder->WMP.ctxSC = nullptr;
    }
    return false;
}

} // namespace zelvane::wic
