// What the imaging component takes from the JPEG XR decoding program, taken as arbitrary bytes (a
// program the codec has taken over may write anything): the reply record and what stands in the
// pixel file. A picture comes out only with its pixels all written, copied out of the file.
// Input: a byte of choices (bit 0: the program keeps a writable mapping of the pixel file and
// writes on after its reply), the record's length, the record, then the pixel file's contents.
#include "platform/wic/JxrCodec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace zelvane::wic;
    if (size < 2) return 0;
    const bool keepWritable = (data[0] & 1) != 0;
    const size_t recordSize = std::min<size_t>(data[1] % 64, size - 2);
    const uint8_t* record = data + 2;
    const uint8_t* pixels = record + recordSize;
    const size_t pixelBytes = size - 2 - recordSize;
    const int fd = CreateJxrPixelFile();
    if (fd < 0) std::abort();
    if (pixelBytes > 0 && pwrite(fd, pixels, pixelBytes, 0) != static_cast<ssize_t>(pixelBytes))
        std::abort();
    void* writable = MAP_FAILED;
    if (keepWritable) writable = mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    auto image = JxrImage::FromReply(record, recordSize, fd);
    if (writable != MAP_FAILED) {
        static_cast<unsigned char*>(writable)[0] ^= 0xFF;
        munmap(writable, 1);
    }
    close(fd);
    if (!image) return 0;
    if (writable != MAP_FAILED && !image->Pixels().empty() && pixelBytes > 0 &&
        image->Pixels()[0] != pixels[0])
        std::abort(); // the image changed with the program's file
    const uint64_t bytes =
        JxrImageBytes(image->Width(), image->Height(), JxrBytesPerPixel(image->Layout()));
    if (!image->Pixels().empty() && image->Pixels().size() != bytes) std::abort();
    unsigned sum = 0;
    for (unsigned char b : image->Pixels())
        sum += b;
    return static_cast<int>(sum & 0); // every pixel read, for the sanitizers
}
