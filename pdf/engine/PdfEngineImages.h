// An image placed on a page, as the element the viewer copies a picture from.
#pragma once

#include "pdf/base/EngineTypes.h"

#include <cstddef>

class PdfEngineImpl;

class PdfImage : public PageElement {
public:
    PdfImage(PdfEngineImpl* engine, int pageNo, RectD rect, int index)
        : engine(engine), pageNo(pageNo), rect(rect), index(index)
    {
    }
    PageElementType GetType() const override { return PageElementType::Image; }
    int GetPageNo() const override { return pageNo; }
    RectD GetRect() override { return rect; }
    WCHAR* GetValue() const override { return nullptr; }
    // Loads the page when it is not loaded; null when it does not load or the image is gone.
    RenderedBitmap* GetImage() override;

    PdfEngineImpl* engine; // not owned
    int pageNo;
    RectD rect;
    int index; // among the page's image placements, top-most first
};

// The most bytes an image may take once decoded: its size and the bitmap's stay within what a
// signed 32-bit size can hold, whatever its dictionary claims.
inline constexpr size_t kMaxDecodedImageBytes = 0x7FFFFFFF;

// Bytes of an image w x h decoded at n bytes a pixel, or 0 when that exceeds the limit above.
size_t DecodedImageBytes(int w, int h, int n);
