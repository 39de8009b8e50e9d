// Opening a 300-page document (ZELVANE_BENCH_PAGES) of text, vector art and images and
// rendering every page at zoom 1 through the engine (RenderBitmap: display list, draw device,
// bitmap for the screen), against what MuPDF does for the same pages on its own: a display list
// of each page run through a draw device into a pixmap at 72 dpi.
#include "bench/common/RatioReporter.h"
#include "pdf/base/StrUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/RenderedBitmap.h"
#include "platform/core/StringConv.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr int kDefaultPages = 300;
constexpr int kImageSide = 200;

struct Setup {
    TempDir dir;
    std::string pdf;
    int pages = kDefaultPages;
    bool ok = false;
};

Setup& Shared()
{
    static Setup s;
    return s;
}

// A page of text lines, a few filled and stroked curves and one image, shifted a little per
// page so no two pages are alike.
std::string PageContent(int page)
{
    std::string s = "BT /F1 10 Tf 12 TL 50 780 Td\n";
    for (int line = 0; line < 40; ++line)
        s += "(Page " + std::to_string(page) + " line " + std::to_string(line) +
             ": the quick brown fox jumps over the lazy dog, 0123456789.) '\n";
    s += "ET\n";
    for (int i = 0; i < 12; ++i) {
        const int x = 60 + (i * 37 + page) % 400, y = 120 + (i * 53) % 200;
        s += "0." + std::to_string(i % 10) + " 0.3 0.6 rg " + std::to_string(x) + " " +
             std::to_string(y) + " m " + std::to_string(x + 80) + " " + std::to_string(y + 90) +
             " " + std::to_string(x + 120) + " " + std::to_string(y - 40) + " " +
             std::to_string(x + 30) + " " + std::to_string(y + 10) + " c h f\n";
        s += "2 w 0 0 0.5 RG " + std::to_string(x) + " " + std::to_string(y) + " m " +
             std::to_string(x + 150) + " " + std::to_string(y + 60) + " l S\n";
    }
    s += "q 150 0 0 150 " + std::to_string(380 + page % 20) + " 40 cm /Im0 Do Q\n";
    return s;
}

bool Prepare()
{
    Setup& s = Shared();
    if (const char* v = std::getenv("ZELVANE_BENCH_PAGES")) s.pages = std::atoi(v);
    if (s.pages < 1) return false;
    s.pdf = s.dir.Path() + "/pages.pdf";
    PdfWriter w;
    const int font = 3, image = 4, firstPage = 5;
    std::string kids;
    for (int i = 0; i < s.pages; ++i)
        kids += std::to_string(firstPage + 2 * i) + " 0 R ";
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(s.pages) + " >>");
    w.Set(font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::string pixels;
    for (int y = 0; y < kImageSide; ++y)
        for (int x = 0; x < kImageSide; ++x) {
            pixels += static_cast<char>(x * 255 / kImageSide);
            pixels += static_cast<char>(y * 255 / kImageSide);
            pixels += static_cast<char>((x ^ y) & 0xFF);
        }
    w.SetStream(image,
                "<< /Type /XObject /Subtype /Image /Width " + std::to_string(kImageSide) +
                    " /Height " + std::to_string(kImageSide) +
                    " /ColorSpace /DeviceRGB /BitsPerComponent 8 >>",
                pixels);
    for (int i = 0; i < s.pages; ++i) {
        const int page = firstPage + 2 * i;
        w.Set(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font "
                    "<< /F1 " +
                        std::to_string(font) + " 0 R >> /XObject << /Im0 " + std::to_string(image) +
                        " 0 R >> >> /Contents " + std::to_string(page + 1) + " 0 R >>");
        w.SetStream(page + 1, "<< >>", PageContent(i + 1));
    }
    s.ok = w.Write(s.pdf);
    return s.ok;
}

void RenderOurs(benchmark::State& state)
{
    Setup& s = Shared();
    if (!s.ok) {
        state.SkipWithError("no fixture");
        return;
    }
    for (auto _ : state) {
        WCHAR* wpath = str::ToWide(s.pdf.c_str(), CP_UTF8);
        std::unique_ptr<PdfEngine> engine(PdfEngine::CreateFromFile(wpath));
        free(wpath);
        if (!engine) {
            state.SkipWithError("cannot open");
            return;
        }
        for (int page = 1; page <= engine->PageCount(); ++page) {
            std::unique_ptr<RenderedBitmap> bmp(engine->RenderBitmap(page, 1.0f, 0));
            if (!bmp) {
                state.SkipWithError("cannot render");
                return;
            }
            benchmark::DoNotOptimize(bmp.get());
        }
    }
}

// MuPDF's own loop, as its draw tool runs it.
void RenderMuPdf(benchmark::State& state)
{
    Setup& s = Shared();
    if (!s.ok) {
        state.SkipWithError("no fixture");
        return;
    }
    FzContextPtr owner(fz_new_context(nullptr, nullptr, kFitzStoreLimit));
    fz_context* ctx = owner.get();
    fz_register_document_handlers(ctx);
    const char* path = s.pdf.c_str();
    for (auto _ : state) {
        const bool ok = FzGuard(ctx, [&] {
            fz_document* doc = fz_open_document(ctx, path);
            fz_try(ctx)
            {
                const int count = fz_count_pages(ctx, doc);
                // Live across the page's own fz_try: kept in memory, not in a register.
                for (volatile int i = 0; i < count;) {
                    fz_page* page = fz_load_page(ctx, doc, i);
                    fz_display_list* list = nullptr;
                    fz_device* dev = nullptr;
                    fz_pixmap* pix = nullptr;
                    fz_var(list);
                    fz_var(dev);
                    fz_var(pix);
                    fz_try(ctx)
                    {
                        const fz_rect bounds = fz_bound_page(ctx, page);
                        list = fz_new_display_list(ctx, bounds);
                        dev = fz_new_list_device(ctx, list);
                        fz_run_page(ctx, page, dev, fz_identity, nullptr);
                        fz_close_device(ctx, dev);
                        fz_drop_device(ctx, dev);
                        dev = nullptr;
                        pix = fz_new_pixmap_with_bbox(ctx, fz_device_rgb(ctx),
                                                      fz_round_rect(bounds), nullptr, 0);
                        fz_clear_pixmap_with_value(ctx, pix, 255);
                        dev = fz_new_draw_device(ctx, fz_identity, pix);
                        fz_run_display_list(ctx, list, dev, fz_identity, bounds, nullptr);
                        fz_close_device(ctx, dev);
                        benchmark::DoNotOptimize(fz_pixmap_samples(ctx, pix));
                    }
                    fz_always(ctx)
                    {
                        fz_drop_device(ctx, dev);
                        fz_drop_pixmap(ctx, pix);
                        fz_drop_display_list(ctx, list);
                        fz_drop_page(ctx, page);
                    }
                    fz_catch(ctx) fz_rethrow(ctx);
                    i = i + 1;
                }
            }
            fz_always(ctx) fz_drop_document(ctx, doc);
            fz_catch(ctx) fz_rethrow(ctx);
        });
        if (!ok) {
            state.SkipWithError("MuPDF failed");
            return;
        }
    }
}

BENCHMARK(RenderOurs)->Name("render-pages/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RenderMuPdf)->Name("render-pages/mupdf")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!Prepare()) std::fprintf(stderr, "bench_pdf_render: cannot make the fixture\n");
    RatioReporter reporter("mupdf");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
