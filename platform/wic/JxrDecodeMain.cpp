// zelvane-jxrdecode: decodes one JPEG XR image for the imaging component, which starts it per
// image. The codec aborts on bad input in many places and has had memory-safety faults, so it
// never runs inside a process that holds documents: the file's bytes come in on standard input
// until its end, and a header (JxrReply.h) and the pixels go out on standard output. The
// imaging component has already set this process's limits and closed everything else. Exit
// status 0 with a reply; anything else, with nothing or part of one written, is a failure.
#include "platform/wic/JxrReply.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <unistd.h>
#include <vector>

// Last: the codec's headers define min and max as macros.
#include <JXRGlue.h>
#undef min
#undef max

namespace {

using zelvane::wic::JxrLayout;
using zelvane::wic::JxrReplyHeader;
using zelvane::wic::JxrReplyStatus;

constexpr U8 kImageAndAlpha = 2;

struct LayoutOf {
    const PKPixelFormatGUID* guid;
    JxrLayout layout;
};

const LayoutOf kLayouts[] = {
    {&GUID_PKPixelFormat24bppBGR, JxrLayout::Bgr24},
    {&GUID_PKPixelFormat24bppRGB, JxrLayout::Rgb24},
    {&GUID_PKPixelFormat32bppBGR, JxrLayout::Bgr32},
    {&GUID_PKPixelFormat32bppBGRA, JxrLayout::Bgra32},
    {&GUID_PKPixelFormat32bppPBGRA, JxrLayout::Pbgra32},
    {&GUID_PKPixelFormat32bppRGBA, JxrLayout::Rgba32},
    {&GUID_PKPixelFormat8bppGray, JxrLayout::Gray8},
};

JxrLayout LayoutFromGuid(const PKPixelFormatGUID& guid)
{
    for (const LayoutOf& l : kLayouts)
        if (std::memcmp(l.guid, &guid, sizeof guid) == 0) return l.layout;
    return JxrLayout::Unsupported;
}

bool Inside(U32 offset, U32 count, size_t size)
{
    return count > 0 && offset <= size && count <= size - offset;
}

// The codec asserts on descriptive tags (page number, names, dates) whose type is not the one
// it expects, and decoding needs none of them: every first-directory entry outside the image's
// own tag range is renamed to a tag the codec skips. Of the image's own tags it asserts on a
// transformation past the eight it knows: such a file is refused. An abort here costs only this
// process, but a refusal is cheaper and keeps the file's other pictures decoding.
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

bool ReadAll(int fd, std::vector<unsigned char>& out)
{
    unsigned char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) return false;
        if (out.size() + static_cast<size_t>(n) > zelvane::wic::kJxrMaxImageBytes) return false;
        out.insert(out.end(), buffer, buffer + n);
    }
}

bool WriteAll(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The header and, when the codestream decodes, the pixels; false when the bytes are not a
// JPEG XR image the codec accepts.
bool Decode(std::vector<unsigned char>& data, JxrReplyHeader& header,
            std::vector<unsigned char>& pixels)
{
    if (data.empty() || !PrepareDirectory(data)) return false;
    struct Codec {
        WMPStream* stream = nullptr;
        PKImageDecode* decoder = nullptr;
        ~Codec()
        {
            // The decoder does not own a stream it was given.
            if (decoder != nullptr) decoder->Release(&decoder);
            if (stream != nullptr) stream->Close(&stream);
        }
    } c;
    if (Failed(CreateWS_Memory(&c.stream, data.data(), data.size())) ||
        Failed(PKImageDecode_Create_WMP(&c.decoder)) ||
        Failed(c.decoder->Initialize(c.decoder, c.stream)))
        return false;
    // The codec decodes a cut codestream without complaint, filling in what is missing: the
    // container's byte count of the image must lie inside the data. The encoder writes the
    // alpha plane's count as the file's size, so only that plane's start can be checked.
    const WmpDEMisc& misc = c.decoder->WMP.wmiDEMisc;
    if (!Inside(misc.uImageOffset, misc.uImageByteCount, data.size()) ||
        (c.decoder->WMP.bHasAlpha && misc.uAlphaOffset >= data.size()))
        return false;
    // The codec leaves a separate alpha plane undecoded unless asked for image and alpha both.
    if (c.decoder->WMP.bHasAlpha) c.decoder->WMP.wmiSCP.uAlphaMode = kImageAndAlpha;
    U32 frames = 0;
    if (Failed(c.decoder->GetFrameCount(c.decoder, &frames)) || frames == 0 ||
        Failed(c.decoder->SelectFrame(c.decoder, 0)))
        return false;
    I32 width = 0, height = 0;
    Float dpiX = 0, dpiY = 0;
    PKPixelFormatGUID guid{};
    if (Failed(c.decoder->GetSize(c.decoder, &width, &height)) ||
        Failed(c.decoder->GetResolution(c.decoder, &dpiX, &dpiY)) ||
        Failed(c.decoder->GetPixelFormat(c.decoder, &guid)) || width <= 0 || height <= 0)
        return false;
    std::memcpy(header.magic, zelvane::wic::kJxrReplyMagic, sizeof header.magic);
    header.status = JxrReplyStatus::NoPixels;
    header.width = static_cast<uint32_t>(width);
    header.height = static_cast<uint32_t>(height);
    header.layout = LayoutFromGuid(guid);
    header.reserved = 0;
    header.dpiX = dpiX;
    header.dpiY = dpiY;
    const uint32_t bpp = zelvane::wic::JxrBytesPerPixel(header.layout);
    const uint64_t bytes = zelvane::wic::JxrImageBytes(header.width, header.height, bpp);
    const uint64_t stride = uint64_t{header.width} * bpp;
    if (bytes == 0 || stride > std::numeric_limits<U32>::max()) return true;
    pixels.resize(bytes);
    const PKRect rect{0, 0, width, height};
    if (Failed(c.decoder->Copy(c.decoder, &rect, pixels.data(), static_cast<U32>(stride)))) {
        pixels.clear();
        return true;
    }
    header.status = JxrReplyStatus::Pixels;
    return true;
}

} // namespace

int main()
{
    std::vector<unsigned char> data, pixels;
    JxrReplyHeader header{};
    if (!ReadAll(STDIN_FILENO, data) || !Decode(data, header, pixels)) return 1;
    if (!WriteAll(STDOUT_FILENO, &header, sizeof header) ||
        !WriteAll(STDOUT_FILENO, pixels.data(), pixels.size()))
        return 1;
    return 0;
}
