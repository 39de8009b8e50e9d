// A page through the GDI+ device onto a white memory DC, and the result as a PNG file.
#include "pdf/engine/GdiPlusDevice.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PdfEngineRender.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// GDI bitmaps are limited to this many pixels on a side.
constexpr int kMaxBitmapSide = 32767;

} // namespace

// Members are made in stages, and bits is set last, so Ok() holds only once the DIB exists, is
// selected and is white. After an early return the destructor still releases whatever was made.
WhiteMemoryDc::WhiteMemoryDc(int w, int h) : width(w), height(h)
{
    dc = CreateCompatibleDC(nullptr);
    BITMAPINFO bi = TopDownDib(w, h, 32);
    void* p = nullptr;
    m_bitmap = dc != nullptr ? CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &p, nullptr, 0) : nullptr;
    if (m_bitmap == nullptr || p == nullptr) return;
    m_previous = SelectObject(dc, m_bitmap);
    RECT all{0, 0, w, h};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    bits = static_cast<unsigned char*>(p);
}

WhiteMemoryDc::~WhiteMemoryDc()
{
    // GDI does not delete a bitmap while it is selected into a DC, so the earlier one goes back
    // first.
    if (dc != nullptr && m_previous != nullptr) SelectObject(dc, m_previous);
    if (m_bitmap != nullptr) DeleteObject(m_bitmap);
    if (dc != nullptr) DeleteDC(dc);
}

unsigned WhiteMemoryDc::Pixel(int x, int y) const
{
    // Rows have no padding at 32 bits a pixel: at width 100, pixel (3, 2) starts at byte (200 + 3)
    // * 4 = 812.
    const unsigned char* p = bits + (static_cast<size_t>(y) * width + x) * 4;
    return (static_cast<unsigned>(p[2]) << 16) | (static_cast<unsigned>(p[1]) << 8) | p[0];
}

bool RenderPageThroughGdiPlus(PdfEngineImpl* engine, int pageNo, float zoom, int rotation,
                              RgbPixels* out)
{
    // Written as a negation so that a NaN zoom is refused too.
    if (engine == nullptr || out == nullptr || !(zoom > 0)) return false;
    pdf_page* page = engine->GetPdfPage(pageNo, false, false);
    if (page == nullptr) return false;
    std::lock_guard<LibraryLock> lock(engine->Lock());
    fz_context* ctx = engine->Ctx();
    const fz_matrix ctm = fz_pre_scale(fz_rotate(static_cast<float>(rotation)), zoom, zoom);
    fz_irect box{};
    fz_irect* pbox = &box;
    if (!FzGuard(ctx, [&] {
            *pbox = fz_round_rect(fz_transform_rect(fz_bound_page(ctx, &page->super), ctm));
        }))
        return false;
    const int w = box.x1 - box.x0, h = box.y1 - box.y0;
    if (w <= 0 || h <= 0 || w > kMaxBitmapSide || h > kMaxBitmapSide) return false;
    WhiteMemoryDc target(w, h);
    if (!target.Ok()) return false;
    // Moves the rounded box to the DIB's origin: a 612 x 792 page turned by 90 degrees spans x
    // from -792 to 0, so it is shifted right by 792.
    const fz_matrix run =
        fz_concat(ctm, fz_translate(static_cast<float>(-box.x0), static_cast<float>(-box.y0)));
    // Volatile, so the pointer set inside the guard is still readable after a MuPDF error jumps
    // out of it.
    fz_device* volatile dev = nullptr;
    HDC dc = target.dc;
    const bool ok = FzGuard(
        ctx,
        [&] {
            dev = NewGdiPlusDevice(
                ctx, dc, fz_make_rect(0, 0, static_cast<float>(w), static_cast<float>(h)));
            fz_run_page(ctx, &page->super, dev, run, nullptr);
            fz_close_device(ctx, dev);
        },
        "the page could not be drawn through GDI+");
    fz_device* made = dev;
    // Dropped on failure as well, and before target goes away, since the device draws on its DC. A
    // null device is accepted.
    FzGuard(ctx, [&] { fz_drop_device(ctx, made); });
    if (!ok) return false;
    // GDI may batch its calls; they must be finished before the DIB's memory is read directly.
    GdiFlush();
    out->width = w;
    out->height = h;
    out->rgb.resize(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        const unsigned char* s = target.bits + static_cast<size_t>(y) * w * 4;
        unsigned char* d = out->rgb.data() + static_cast<size_t>(y) * w * 3;
        for (int x = 0; x < w; ++x) {
            // The DIB holds blue, green, red and an unused byte; the output wants red first.
            d[x * 3] = s[x * 4 + 2];
            d[x * 3 + 1] = s[x * 4 + 1];
            d[x * 3 + 2] = s[x * 4];
        }
    }
    return true;
}

bool SaveRgbPng(const RgbPixels& pixels, const char* path)
{
    if (path == nullptr || pixels.width <= 0 || pixels.height <= 0) return false;
    FzContextPtr ctx(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
    if (!ctx) return false;
    fz_context* c = ctx.get();
    // mkstemp fills in the X's and creates the file. Being in the same directory, it can be
    // renamed without crossing file systems.
    std::string temp = std::string(path) + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return false;
    close(fd);
    const char* tempPath = temp.c_str();
    auto* samples = const_cast<unsigned char*>(pixels.rgb.data());
    const RgbPixels* p = &pixels;
    bool ok = FzGuard(c, [&] {
        // The pixmap borrows the samples without copying them, so rgb must hold width * height * 3
        // bytes and outlive it.
        fz_pixmap* pix = fz_new_pixmap_with_data(c, fz_device_rgb(c), p->width, p->height, nullptr,
                                                 0, p->width * 3, samples);
        fz_try(c) fz_save_pixmap_as_png(c, pix, tempPath);
        fz_always(c) fz_drop_pixmap(c, pix);
        fz_catch(c) fz_rethrow(c);
    });
    ok = ok && std::rename(tempPath, path) == 0;
    if (!ok) std::remove(tempPath);
    return ok;
}
