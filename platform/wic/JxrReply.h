// How the imaging component and its JPEG XR decoding program talk, over a socket of records that
// is the program's standard input. One program serves picture after picture until its input ends
// or it has waited idle for the seconds its one argument gives: for each, the component sends a
// request record with two descriptors, the encoded file (read whole, from its start) and the pixel
// file, a memory file of fixed size the program writes the decoded rows into from its start; the
// program answers with one reply record. The pixels never pass through the socket. The encoded file
// serves all of a program's pictures (emptied after each); the pixel file is new for each picture
// and goes to the picture once the reply came, so the pixels are written once and never copied. A
// program that refuses a file ends without a reply. Both ends are built from the same tree for the
// same machine, so the records are in the machine's own byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

namespace zelvane::wic {

// The decoded layouts the component hands out, as numbers on the wire; everything else the codec
// can hold is Unsupported.
enum class JxrLayout : uint32_t {
    Unsupported,
    Bgr24,
    Rgb24,
    Bgr32,
    Bgra32,
    Pbgra32,
    Rgba32,
    Gray8
};

enum class JxrReplyStatus : uint32_t {
    Pixels = 0,   // the pixels stand in the pixel file
    NoPixels = 1, // the header read well, but the layout is not one handed out or the
                  // codestream failed: the pixel file holds nothing
};

struct JxrRequest {
    char magic[4];
    // The picture decoded smaller by the codec itself: each side divided by 2 to this power
    // (rounded up), at most kJxrMaxShrink; 0 for the whole picture.
    uint32_t shrink;
};
static_assert(sizeof(JxrRequest) == 8);

inline constexpr char kJxrRequestMagic[4] = {'Z', 'J', 'Q', '1'};
inline constexpr uint32_t kJxrMaxShrink = 4;

// The reply: the pixels, when its status says so, are the whole image (at the size asked for:
// width and height are those of the pixels) in its own layout, rows packed tight, at the start of
// the pixel file.
struct JxrReplyHeader {
    char magic[4];
    JxrReplyStatus status;
    uint32_t width, height;
    JxrLayout layout;
    uint32_t reserved;
    double dpiX, dpiY;
};
static_assert(sizeof(JxrReplyHeader) == 40);

inline constexpr char kJxrReplyMagic[4] = {'Z', 'J', 'X', '1'};

// No image, encoded or decoded, is held in more bytes than a signed 32-bit size can count.
inline constexpr uint64_t kJxrMaxImageBytes = 0x7FFFFFFF;

// One record with room for descriptors, as sendmsg and recvmsg take it.
template <size_t Files> struct JxrMessage {
    iovec io;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * Files)] = {};
    msghdr header{};
    JxrMessage(void* data, size_t size) : io{data, size}
    {
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    JxrMessage(const JxrMessage&) = delete; // the header points into the object
    JxrMessage& operator=(const JxrMessage&) = delete;
};

inline constexpr uint32_t JxrBytesPerPixel(JxrLayout layout)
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

// Bytes of a tightly packed image, or 0 when there is none or it would pass the bound.
inline constexpr uint64_t JxrImageBytes(uint32_t width, uint32_t height, uint32_t bytesPerPixel)
{
    if (width == 0 || height == 0 || bytesPerPixel == 0) return 0;
    const uint64_t row = uint64_t{width} * bytesPerPixel;
    return row > kJxrMaxImageBytes / height ? 0 : row * height;
}

} // namespace zelvane::wic
