// Seals for the tests: MuPDF images of chosen colours in an engine's context, and a list of placed
// seals that frees what is left of it.
#pragma once

#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PendingSeals.h"
#include "pdf/engine/SigPos.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

// colour(x, y) gives 0xRRGGBB for a pixel of the image.
template <typename Colour>
fz_image* MakeSealImage(PdfEngineImpl* engine, int w, int h, int dpi, Colour colour)
{
    std::lock_guard<LibraryLock> lock(engine->Lock());
    fz_context* ctx = engine->Ctx();
    fz_pixmap* pix = nullptr;
    fz_pixmap** pPix = &pix;
    if (!FzGuard(ctx, [&] { *pPix = fz_new_pixmap(ctx, fz_device_rgb(ctx), w, h, nullptr, 0); }))
        return nullptr;
    unsigned char* s = fz_pixmap_samples(ctx, pix);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t rgb = colour(x, y);
            *s++ = static_cast<unsigned char>(rgb >> 16);
            *s++ = static_cast<unsigned char>(rgb >> 8);
            *s++ = static_cast<unsigned char>(rgb);
        }
    fz_set_pixmap_resolution(ctx, pix, dpi, dpi);
    fz_image* image = nullptr;
    fz_image** pImage = &image;
    FzGuard(ctx, [&] { *pImage = fz_new_image_from_pixmap(ctx, pix, nullptr); });
    fz_drop_pixmap(ctx, pix);
    return image;
}

inline int ImageRefs(const fz_image* image)
{
    return image->key_storable.storable.refs;
}

using SealList = OwnedSealList;

// Drops a reference the test holds.
inline void DropImage(PdfEngineImpl* engine, fz_image* image)
{
    std::lock_guard<LibraryLock> lock(engine->Lock());
    fz_drop_image(engine->Ctx(), image);
}
