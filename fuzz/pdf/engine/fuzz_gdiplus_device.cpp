// The GDI+ page device over arbitrary bytes: each of the first pages of a document that opens
// is drawn through it whole and in part, without a crash, a hang or a sanitizer report, into a
// bitmap of the page's size.
#include "fuzz/pdf/engine/FuzzGdiPlus.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/RenderedBitmap.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

constexpr int kPagesDrawn = 4;
// Small, so a run stays quick; the second zoom is past the one where the viewer moves to GDI+.
constexpr float kZooms[] = {0.5f, 41.0f};
constexpr double kLargestSide = 400; // pixels of the part drawn at the larger zoom

void Check(bool condition)
{
    if (!condition) std::abort();
}

void Draw(PdfEngineImpl* engine, int pageNo, float zoom)
{
    RectD box = engine->PageMediabox(pageNo);
    if (zoom > 1) {
        // A corner of the page, as the viewer's tiles are.
        const double side = kLargestSide * 72.0 / (zoom * 96.0);
        box.dx = std::min(box.dx, side);
        box.dy = std::min(box.dy, side);
    }
    std::unique_ptr<RenderedBitmap> bmp(engine->RenderBitmapWith(
        PdfEngineImpl::Rasterizer::GdiPlus, pageNo, zoom, 0, &box, RenderUsage::View, nullptr));
    if (bmp) Check(bmp->Size().dx > 0 && bmp->Size().dy > 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 18)) return 0;
    StartGdiPlusForFuzzing();
    std::unique_ptr<PdfEngineImpl> engine(
        static_cast<PdfEngineImpl*>(PdfEngine::CreateFromBuffer(data, size, nullptr)));
    if (!engine) return 0;
    const int pages = std::min(engine->PageCount(), kPagesDrawn);
    for (int pageNo = 1; pageNo <= pages; ++pageNo)
        for (float zoom : kZooms)
            Draw(engine.get(), pageNo, zoom);
    return 0;
}
