// zelvane-jxrdecode: decodes JPEG XR images for the imaging component. The codec aborts on bad
// input in many places and has had memory-safety faults, so it never runs inside a process that
// holds documents. Requests come in on standard input, a socket of records (JxrReply.h), and
// each is answered there, until the input ends or none came for a while (exit status 0). A file
// the codec does not accept, or a request out of form, ends the program with status 1 and no
// reply. The imaging component has already set this process's limits and closed everything else.
//
// Only the C library and the codec: the program starts often enough for the start to count.
#include "platform/wic/JxrReply.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <poll.h>
#include <span>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Last: the codec's headers define min and max as macros.
#include <JXRGlue.h>
#undef min
#undef max

namespace {

using zelvane::wic::JxrLayout;
using zelvane::wic::JxrReplyHeader;
using zelvane::wic::JxrReplyStatus;
using zelvane::wic::JxrRequest;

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
bool PrepareDirectory(std::span<unsigned char> data)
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

// A mapping undone with its scope.
struct Mapping {
    void* p = MAP_FAILED;
    size_t size = 0;
    Mapping(int fd, size_t bytes, int protection, int flags) : size(bytes)
    {
        if (bytes > 0) p = mmap(nullptr, bytes, protection, flags, fd, 0);
    }
    ~Mapping()
    {
        if (p != MAP_FAILED) munmap(p, size);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    bool Ok() const { return p != MAP_FAILED; }
};

// The header and, when the codestream decodes, the pixels in the pixel file (each side divided
// by 2^shrink, rounded up); false when the bytes are not a JPEG XR image the codec accepts.
bool Decode(std::span<unsigned char> data, int pixelFile, uint32_t shrink, JxrReplyHeader& header)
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
    if (shrink > 0) {
        // The codec's own reduced decode: it skips the detail a smaller picture cannot show.
        const I32 scale = I32{1} << shrink;
        width = (width - 1) / scale + 1;
        height = (height - 1) / scale + 1;
        for (CWMImageInfo* info : {&c.decoder->WMP.wmiI, &c.decoder->WMP.wmiI_Alpha}) {
            info->cThumbnailWidth = static_cast<size_t>(width);
            info->cThumbnailHeight = static_cast<size_t>(height);
        }
    }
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
    struct stat st {};
    if (bytes == 0 || stride > std::numeric_limits<U32>::max() || fstat(pixelFile, &st) != 0 ||
        st.st_size < 0 || static_cast<uint64_t>(st.st_size) < bytes)
        return true;
    // Mapped for this picture only: the file goes to the component with the reply, and no
    // mapping left here may write to it after.
    const Mapping pixels(pixelFile, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED);
    if (!pixels.Ok()) return true;
    const PKRect rect{0, 0, width, height};
    if (Failed(c.decoder->Copy(c.decoder, &rect, static_cast<U8*>(pixels.p),
                               static_cast<U32>(stride))))
        return true;
    header.status = JxrReplyStatus::Pixels;
    return true;
}

// One request: its record and its two descriptors. 1 with a request, 0 at the end of the input
// or after waiting idle too long, -1 for anything out of form.
int ReceiveRequest(int socket, int idleSeconds, int (&files)[2], uint32_t& shrink)
{
    pollfd ready{socket, POLLIN, 0};
    int polled;
    while ((polled = poll(&ready, 1, idleSeconds * 1000)) < 0 && errno == EINTR) {
    }
    if (polled == 0) return 0;
    JxrRequest request{};
    zelvane::wic::JxrMessage<2> received(&request, sizeof request);
    msghdr& message = received.header;
    ssize_t n;
    while ((n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n == 0) return 0;
    const cmsghdr* c = CMSG_FIRSTHDR(&message);
    if (n != sizeof request || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
        c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
        c->cmsg_len != CMSG_LEN(sizeof files) ||
        std::memcmp(request.magic, zelvane::wic::kJxrRequestMagic, sizeof request.magic) != 0 ||
        request.shrink > zelvane::wic::kJxrMaxShrink)
        return -1;
    std::memcpy(files, CMSG_DATA(c), sizeof files);
    shrink = request.shrink;
    return 1;
}

// The reply to one request; false when the file is refused or the reply cannot be sent.
bool Answer(int socket, int encodedFile, int pixelFile, uint32_t shrink)
{
    struct stat st {};
    if (fstat(encodedFile, &st) != 0 || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > zelvane::wic::kJxrMaxImageBytes)
        return false;
    // A private copy as the pages are touched: the directory is changed in place.
    const Mapping encoded(encodedFile, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE);
    JxrReplyHeader header{};
    if (!encoded.Ok() ||
        !Decode({static_cast<unsigned char*>(encoded.p), encoded.size}, pixelFile, shrink, header))
        return false;
    return send(socket, &header, sizeof header, MSG_NOSIGNAL) == sizeof header;
}

} // namespace

int main(int argc, char** argv)
{
    // The idle time in seconds, the only argument: 30 when absent or out of range.
    long idle = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (idle <= 0 || idle > 3600) idle = 30;
    for (;;) {
        int files[2] = {-1, -1};
        uint32_t shrink = 0;
        const int got = ReceiveRequest(STDIN_FILENO, static_cast<int>(idle), files, shrink);
        if (got <= 0) return got == 0 ? 0 : 1;
        const bool answered = Answer(STDIN_FILENO, files[0], files[1], shrink);
        close(files[0]);
        close(files[1]);
        if (!answered) return 1;
    }
}
