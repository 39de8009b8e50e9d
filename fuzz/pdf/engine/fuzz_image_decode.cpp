// Decoding images from arbitrary bytes: every decoder, whole and at a drawn size, and the pixels
// of what opens.
#include "fuzz/pdf/engine/FuzzGdiPlus.h"
#include "pdf/engine/FzImgReader.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {
// Headers may ask for up to 2 GB of pixels, which the decoders accept; the run decodes only
// what a fuzzing process can hold many times over.
constexpr uint64_t kMaxFuzzPixels = 4u << 20;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartGdiPlusForFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const SizeI header = GetImageSizeFromData(bytes, size);
    const uint64_t pixels = static_cast<uint64_t>(header.dx < 0 ? -int64_t(header.dx) : header.dx) *
                            static_cast<uint64_t>(header.dy < 0 ? -int64_t(header.dy) : header.dy);
    if (pixels > kMaxFuzzPixels) {
        // Past the budget only a smaller decode is tried, as a page asks for it; it must stay
        // within the budget or give nothing.
        if (size >= 2) {
            const SizeI box{1 + data[size - 2] % 64, 1 + data[size - 1] % 64};
            std::unique_ptr<Gdiplus::Bitmap> drawn(BitmapFromImageDataAtSize(bytes, size, box));
        }
        return 0;
    }
    // At a size of the picture's drawn box (from its last two bytes), as a book's page asks:
    // decoded smaller by JPEG and JPEG XR, whole and scaled otherwise.
    if (size >= 2) {
        const SizeI box{1 + data[size - 2] % 64, 1 + data[size - 1] % 64};
        std::unique_ptr<Gdiplus::Bitmap> drawn(BitmapFromImageDataAtSize(bytes, size, box));
        if (drawn && (drawn->GetWidth() != static_cast<UINT>(box.dx) ||
                      drawn->GetHeight() != static_cast<UINT>(box.dy)))
            __builtin_trap(); // not the size asked for
    }
    std::unique_ptr<Gdiplus::Bitmap> bitmap(BitmapFromImageData(bytes, size));
    if (!bitmap) return 0;
    // A GIF's bitmap is its logical screen, which may be far larger than the frame the size
    // reader reports; pixels are decoded at first use, so the bitmap's own size gates that too.
    if (uint64_t(bitmap->GetWidth()) * bitmap->GetHeight() > kMaxFuzzPixels) return 0;
    Gdiplus::Color pixel;
    bitmap->GetPixel(0, 0, &pixel);
    Gdiplus::BitmapData locked{};
    if (bitmap->LockBits(nullptr, Gdiplus::ImageLockModeRead, Gdiplus::PixelFormat32bppPARGB,
                         &locked) == Gdiplus::Ok)
        bitmap->UnlockBits(&locked);
    return 0;
}
