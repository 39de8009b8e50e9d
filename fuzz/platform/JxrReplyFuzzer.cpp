// What the imaging component reads back from the JPEG XR decoding program, taken as arbitrary
// bytes (a program the codec has taken over may write anything): a picture comes out only with
// pixels of exactly the size its header gives, read in pieces as a socket gives them.
#include "platform/wic/JxrCodec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace zelvane::wic;
    size_t at = 0;
    // Pieces of a length the input's own bytes choose, as a socket splits a stream.
    const size_t piece = size > 0 ? 1 + data[0] % 61 : 1;
    auto image = JxrImage::ReadReply([&](unsigned char* out, size_t count) {
        const size_t n = std::min({count, size - at, piece * 1000});
        std::memcpy(out, data + at, n);
        at += n;
        return n;
    });
    if (!image) return 0;
    if (at != size) std::abort(); // a picture from a reply not read to its end
    const uint64_t bytes =
        JxrImageBytes(image->Width(), image->Height(), JxrBytesPerPixel(image->Layout()));
    if (!image->Pixels().empty() && image->Pixels().size() != bytes) std::abort();
    unsigned sum = 0;
    for (unsigned char b : image->Pixels())
        sum += b;
    return static_cast<int>(sum & 0); // every pixel read, for the sanitizers
}
