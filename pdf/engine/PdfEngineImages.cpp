#include "pdf/engine/PdfEngineImages.h"

#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PdfEngineRender.h"
#include "pdf/engine/RenderedBitmap.h"

#include <algorithm>
#include <mutex>

namespace {

// A 32-bit bitmap takes this much a pixel, however few components the image has.
constexpr int kBitmapPixelBytes = 4;

RectD ToRectD(fz_rect r)
{
    return RectD::FromXY(r.x0, r.y0, r.x1, r.y1);
}

bool Contains(fz_rect r, float x, float y)
{
    return r.x0 <= x && x <= r.x1 && r.y0 <= y && y <= r.y1;
}

// Bytes a pixel the image's own decoding makes (an indexed image comes out in its base colour
// space) or the bitmap needs, whichever is more.
int PixelBytes(fz_context* ctx, fz_image* image)
{
    int n = image->n;
    fz_colorspace* cs = image->colorspace;
    if (cs != nullptr && fz_colorspace_is_indexed(ctx, cs))
        n = fz_colorspace_n(ctx, cs->u.indexed.base) + (image->n - 1);
    return std::max(n, kBitmapPixelBytes);
}

} // namespace

size_t DecodedImageBytes(int w, int h, int n)
{
    if (w <= 0 || h <= 0 || n <= 0) return 0;
    // Two ints multiply within 64 bits; the third factor is checked by division.
    const auto pixels = static_cast<unsigned long long>(w) * static_cast<unsigned long long>(h);
    if (pixels > kMaxDecodedImageBytes / static_cast<unsigned long long>(n)) return 0;
    return static_cast<size_t>(pixels * static_cast<unsigned long long>(n));
}

RenderedBitmap* PdfImage::GetImage()
{
    pdf_page* page = engine->GetPdfPage(pageNo, false, true);
    return page != nullptr ? engine->GetPageImage(rect, index, page) : nullptr;
}

void PdfEngineImpl::AppendImages(int pageNo, Vec<PageElement*>* elements)
{
    const fz_rect* rects = PageImageRects(pageNo);
    for (int i = 0; rects != nullptr && !fz_is_empty_rect(rects[i]); ++i)
        elements->Append(new PdfImage(this, pageNo, ToRectD(rects[i]), i));
}

PageElement* PdfEngineImpl::ImageAtPos(int pageNo, float x, float y)
{
    const fz_rect* rects = PageImageRects(pageNo);
    for (int i = 0; rects != nullptr && !fz_is_empty_rect(rects[i]); ++i)
        if (Contains(rects[i], x, y)) return new PdfImage(this, pageNo, ToRectD(rects[i]), i);
    return nullptr;
}

RenderedBitmap* PdfEngineImpl::GetPageImage(RectD rect, int index, pdf_page* page)
{
    if (page == nullptr || index < 0) return nullptr;
    // The placements point into the page's list: holding it keeps their images alive.
    PageDrawList* held = AcquireDrawList(page, false);
    if (held == nullptr) return nullptr;
    DrawListStats stats;
    fz_device* dev = nullptr;
    {
        std::lock_guard<LibraryLock> lock(libraryLock);
        fz_context* ctx = Ctx();
        DrawListStats* pStats = &stats;
        FzGuard(ctx, [&] { dev = NewDrawListInspector(ctx, pStats); });
    }
    RenderedBitmap* bitmap = nullptr;
    if (dev != nullptr &&
        RunPageOnDevice(page, dev, fz_identity, RenderUsage::View, nullptr, true, nullptr) &&
        static_cast<size_t>(index) < stats.images.size()) {
        const RectD found = ToRectD(stats.images[static_cast<size_t>(index)].rect);
        fz_image* image = stats.images[static_cast<size_t>(index)].image;
        if (found.x == rect.x && found.y == rect.y && found.dx == rect.dx && found.dy == rect.dy) {
            std::lock_guard<LibraryLock> lock(libraryLock);
            fz_context* ctx = Ctx();
            fz_pixmap* decoded = nullptr;
            fz_pixmap* rgb = nullptr;
            // A forged /Width and /Height must not make the decoder allocate beyond the limit.
            if (DecodedImageBytes(image->w, image->h, PixelBytes(ctx, image)) != 0) {
                FzGuard(ctx, [&] {
                    decoded = fz_get_unscaled_pixmap_from_image(ctx, image);
                    if (fz_pixmap_colorspace(ctx, decoded) != fz_device_rgb(ctx))
                        rgb = fz_convert_pixmap(ctx, decoded, fz_device_rgb(ctx), nullptr, nullptr,
                                                fz_default_color_params, 0);
                });
                if (decoded != nullptr &&
                    (rgb != nullptr || fz_pixmap_colorspace(ctx, decoded) == fz_device_rgb(ctx)))
                    bitmap = PixmapToRenderedBitmap(ctx, rgb != nullptr ? rgb : decoded);
                fz_drop_pixmap(ctx, rgb);
                fz_drop_pixmap(ctx, decoded);
            }
        }
    }
    ReleaseDrawList(held);
    return bitmap;
}
