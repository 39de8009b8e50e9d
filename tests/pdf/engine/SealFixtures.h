// Seals for the tests: MuPDF images of chosen colours in an engine's context, and the control's
// list of placed seals, which frees what is left of it.
#pragma once

#include "pdf/engine/PdfEngine.h"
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

class SealList {
public:
    explicit SealList(PdfEngineImpl* engine) : engine(engine) {}
    ~SealList()
    {
        std::lock_guard<LibraryLock> lock(engine->Lock());
        for (size_t i = 0; i < list.Size(); ++i) {
            fz_drop_image(engine->Ctx(), list.At(i)->image);
            free(list.At(i)->identifier);
            free(list.At(i));
        }
    }
    SealList(const SealList&) = delete;
    SealList& operator=(const SealList&) = delete;

    // A new record holding its own reference to image (which may be null).
    SigPos* Add(fz_image* image, int pageNo, float x, float y, int rotation = 0, int flags = 0)
    {
        auto* pos = static_cast<SigPos*>(calloc(1, sizeof(SigPos)));
        if (pos == nullptr) return nullptr;
        if (image != nullptr) {
            std::lock_guard<LibraryLock> lock(engine->Lock());
            pos->image = fz_keep_image(engine->Ctx(), image);
        }
        pos->pageNo = pageNo;
        pos->x = x;
        pos->y = y;
        pos->rotation = rotation;
        pos->flags = flags;
        list.Append(pos);
        return pos;
    }

    PdfEngineImpl* engine;
    Vec<SigPos*> list;
};

// Drops a reference the test holds.
inline void DropImage(PdfEngineImpl* engine, fz_image* image)
{
    std::lock_guard<LibraryLock> lock(engine->Lock());
    fz_drop_image(engine->Ctx(), image);
}
