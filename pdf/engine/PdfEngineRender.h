// What drawing a page needs beside the engine: recorded display lists and what was learnt
// while recording them, the cancel handle of a MuPDF run, the view matrix and the conversion of
// a rendered pixmap into a bitmap.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "pdf/engine/Fitz.h"
#include "platform/ui/WinGdi.h"

#include <atomic>
#include <vector>

// A page's display list, held by the engine's cache and by each caller that acquired it.
struct PageDrawList {
    pdf_page* page = nullptr; // not owned
    fz_display_list* list = nullptr;
    size_t memoryEstimate = 0;
    bool usesType3Fonts = false;
    size_t pathLength = 0;
    size_t clipPathLength = 0;
    int refs = 0;
};

struct ImagePlacement {
    fz_image* image = nullptr; // not owned
    fz_rect rect = fz_unit_rect;
};

// What the inspection of a new list counts.
struct DrawListStats {
    std::vector<ImagePlacement> images; // top-most first once the inspector is dropped
    bool usesType3Fonts = false;
    size_t memoryEstimate = 0;
    size_t pathLength = 0;
    size_t clipPathLength = 0;
};

// A device that counts into stats (which must outlive it) and passes every call on to target
// (not owned; closed by its owner), or only counts when target is null. Raises MuPDF errors.
fz_device* NewDrawListInspector(fz_context* ctx, DrawListStats* stats, fz_device* target = nullptr);

class FitzAbortCookie : public AbortCookie {
public:
    FitzAbortCookie() : cookie{} {}
    void Abort() override { reinterpret_cast<std::atomic<int>*>(&cookie.abort)->store(1); }
    bool Aborted() const
    {
        return reinterpret_cast<const std::atomic<int>*>(&cookie.abort)->load() != 0;
    }

    fz_cookie cookie;
};

// The DIB description of rows of bitCount bits, top row first, no colour table.
BITMAPINFO TopDownDib(int width, int height, WORD bitCount);

// Page units to device pixels for a box (0, 0, x1, y1): scaled by zoom, turned by rotation
// degrees and moved so that the turned box starts at the origin.
fz_matrix MakeViewMatrix(fz_rect box, float zoom, int rotation);

// The pixmap (device RGB, 3 or 4 components) as a bitmap for the screen: 8 bits a pixel with a
// colour table when it has fewer than 256 colours, otherwise 32. Null on failure. When the
// pixmap's samples are the bits of a 24-bit DIB section (samplesBitmap), a picture of many
// colours takes that section over instead of copying it (*samplesBitmap is then null).
RenderedBitmap* PixmapToRenderedBitmap(fz_context* ctx, fz_pixmap* pixmap,
                                       HBITMAP* samplesBitmap = nullptr);
