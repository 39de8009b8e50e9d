// The render cache over real documents: what it paints equals what mutool draw makes of the
// same pages, at a fitted zoom and, cut into tiles, at the highest zoom.
#include "pdf/engine/RenderCache.h"
#include "platform/ui/Automation.h"
#include "tests/pdf/engine/EngineCorpus.h"
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/pdf/engine/GdiPlusCorpus.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

// As the engine's own comparison with mutool draw: a quarter level on average, nothing far.
constexpr double kCacheRoundingMeanError = 0.25;

// Pages of shapes, a curve and text in the standard font.
PdfWriter Document(int pages, int size)
{
    const int font = 99, firstContent = 100;
    const std::string s = std::to_string(size);
    std::vector<std::string> bodies;
    for (int i = 0; i < pages; ++i)
        bodies.push_back("/MediaBox [0 0 " + s + " " + s + "] /Resources << /Font << /F1 " +
                         std::to_string(font) + " 0 R >> >> /Contents " +
                         std::to_string(firstContent + i) + " 0 R");
    PdfWriter w = PagesOf(bodies);
    w.Set(font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int i = 0; i < pages; ++i) {
        const double u = size / 10.0;
        std::string content =
            "0.9 0.2 0.1 rg " + std::to_string(u) + " " + std::to_string(u) + " " +
            std::to_string(4 * u) + " " + std::to_string(3 * u) + " re f 0.1 0.3 0.8 RG " +
            std::to_string(u / 4) + " w " + std::to_string(u) + " " + std::to_string(9 * u) +
            " m " + std::to_string(5 * u) + " " + std::to_string(2 * u) + " " +
            std::to_string(8 * u) + " " + std::to_string(9 * u) + " " + std::to_string(9 * u) +
            " " + std::to_string(5 * u) + " c S BT /F1 " + std::to_string(1.5 * u) + " Tf " +
            std::to_string(u) + " " + std::to_string(6 * u) + " Td (Page " + std::to_string(i + 1) +
            " Ag) Tj ET";
        w.SetStream(firstContent + i, "<< >>", content);
    }
    return w;
}

RgbPixels CanvasPart(const WhiteMemoryDc& dc, int x, int y, int w, int h)
{
    RgbPixels out;
    out.width = w;
    out.height = h;
    for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col) {
            const unsigned c = dc.Pixel(x + col, y + row);
            out.rgb.push_back(static_cast<unsigned char>(c >> 16));
            out.rgb.push_back(static_cast<unsigned char>(c >> 8));
            out.rgb.push_back(static_cast<unsigned char>(c));
        }
    return out;
}

// Waits until cond holds, false after half a minute (renders under the sanitizers are slow).
template <typename Cond> bool Within(Cond cond)
{
    for (int i = 0; i < 3000; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

class RenderCacheDoc : public testing::Test {
protected:
    ~RenderCacheDoc() override
    {
        // The cache goes before the model it may still point at.
        cache.reset();
        dm.reset();
        SetVirtualMonitor(1920, 1080, 0);
    }
    void Load(const PdfWriter& w, SizeI view, float zoom)
    {
        pdf = dir.Path() + "/doc.pdf";
        ASSERT_TRUE(w.Write(pdf));
        std::unique_ptr<PdfEngineImpl> engine = Open(pdf);
        ASSERT_TRUE(engine);
        dm = std::make_unique<DisplayModel>(engine.release(), kEngineTypePdf, nullptr);
        dm->SetInitialViewSettings(DM_CONTINUOUS, 1, view, 72);
        dm->Relayout(zoom, 0);
        dm->GoToPage(1, 0);
    }
    // mutool draw of one page at the model's zoom.
    RgbPixels Theirs(int pageNo, float zoom)
    {
        const std::string png = dir.Path() + "/m" + std::to_string(pageNo) + ".png";
        int status = -1;
        RunTool("mutool draw -q -r " + std::to_string(72 * zoom) + " -o " + Quote(png) + " " +
                    Quote(pdf) + " " + std::to_string(pageNo) + " 2>&1",
                &status);
        RgbPixels out;
        EXPECT_EQ(0, status);
        EXPECT_TRUE(LoadPng(png, &out));
        return out;
    }

    TempDir dir;
    std::string pdf;
    std::unique_ptr<DisplayModel> dm;
    std::unique_ptr<RenderCache> cache;
};

TEST_F(RenderCacheDoc, APaintAtFitWidthEqualsMutoolDrawOfTheSameArea)
{
    const SizeI view{500, 700};
    Load(Document(2, 300), view, ZOOM_FIT_WIDTH);
    cache = std::make_unique<RenderCache>();
    ASSERT_TRUE(dm->PageVisible(1));
    ASSERT_TRUE(dm->PageVisible(2));
    WhiteMemoryDc canvas(view.dx, view.dy);
    ASSERT_TRUE(canvas.Ok());
    const RectI bounds{0, 0, view.dx, view.dy};
    // Both pages asked for by a first paint, then painted once rendered.
    ASSERT_TRUE(Within([&] {
        DWORD worst = 0;
        for (int p = 1; p <= 2; p++) {
            PageInfo info;
            dm->PageInfoSnapshot(p, &info);
            worst = std::max(worst, cache->Paint(canvas.dc, bounds, dm.get(), p, info, nullptr));
        }
        return worst == 0;
    }));
    // Pages on screen get their text once the thread has nothing left to render, without anyone
    // asking for it.
    EXPECT_TRUE(Within([&] { return dm->TextCache()->HasData(1) && dm->TextCache()->HasData(2); }));
    for (int p = 1; p <= 2; p++) {
        SCOPED_TRACE(p);
        const float zoom = dm->GetZoomReal(p);
        const RectI onScreen = dm->GetPageInfo(p)->pageOnScreen;
        const RectI shown = Intersect(onScreen, bounds);
        const RgbPixels theirs = Theirs(p, zoom);
        const int w = std::min(shown.dx, theirs.width - (shown.x - onScreen.x));
        const int h = std::min(shown.dy, theirs.height - (shown.y - onScreen.y));
        ASSERT_GT(w, 0);
        ASSERT_GT(h, 0);
        const PixelDifference d =
            Compare(CanvasPart(canvas, shown.x, shown.y, w, h),
                    Crop(theirs, shown.x - onScreen.x, shown.y - onScreen.y, w, h));
        EXPECT_LE(d.meanError, kCacheRoundingMeanError);
        EXPECT_EQ(d.farFraction, 0);
    }
}

TEST_F(RenderCacheDoc, TilesAtTheHighestZoomAreWithinTheDeviceToleranceOfMutoolDraw)
{
    // The tile size follows the screen.
    SetVirtualMonitor(800, 600, 0);
    const SizeI view{800, 600};
    Load(Document(2, 40), view, 6400.0f);
    cache = std::make_unique<RenderCache>();
    ASSERT_EQ(cache->MaxTileSize().dx, 800);
    ASSERT_EQ(cache->MaxTileSize().dy, 600);
    ASSERT_EQ(cache->TileResolutionFor(dm.get(), 1), 2);
    const float zoom = dm->GetZoomReal(1);
    ASSERT_FLOAT_EQ(zoom, 64.0f);

    const RgbPixels theirs = Theirs(1, zoom); // -r 4608
    int compared = 0;
    for (uint16_t row = 0; row < 4; row++) {
        for (uint16_t col = 0; col < 4; col++) {
            const PageTile tile{2, row, col};
            SCOPED_TRACE(testing::Message() << row << "," << col);
            cache->QueueTile(dm.get(), 1, tile, false);
            BitmapCacheEntry* e = nullptr;
            // A tile away from the view is not rendered: nothing to compare there.
            if (!Within([&] {
                    e = cache->Find(dm.get(), 1, 0, zoom, &tile);
                    return e != nullptr ||
                           cache->PendingAge(dm.get(), 1, tile) == RenderCache::kNotPending;
                }))
                FAIL() << "no render";
            if (e == nullptr) continue;
            ASSERT_NE(e->bitmap, nullptr);
            RgbPixels ours;
            ASSERT_TRUE(RenderedBitmapPixels(*e->bitmap, &ours));
            cache->DropCacheEntry(e);
            const RectI r = TileDeviceRect(dm->engine, 1, 0, zoom, tile);
            const int w = std::min(ours.width, theirs.width - r.x);
            const int h = std::min(ours.height, theirs.height - r.y);
            ASSERT_GT(w, 0);
            ASSERT_GT(h, 0);
            const PixelDifference d = Compare(Crop(ours, 0, 0, w, h), Crop(theirs, r.x, r.y, w, h));
            EXPECT_LE(d.meanError, kMaxMeanError);
            EXPECT_LE(d.farFraction, kMaxFarFraction);
            compared++;
        }
    }
    // The view shows at least the page's top-left tile.
    EXPECT_GE(compared, 1);
}

} // namespace

namespace {

// A page whose drawing does not look at the abort flag for seconds: MuPDF's draw device stamps
// a pattern of cells about a pixel wide, some thirty million of them, in one go. Closing the
// document neither waits for it nor frees the engine under it: the render is left to end on its
// own, with the engine it holds (the sanitizers see the engine used after a free or never freed
// otherwise).
TEST_F(RenderCacheDoc, ClosingDoesNotWaitForARenderThatDoesNotStop)
{
    PdfWriter w = PagesOf({"/MediaBox [0 0 5500 5500] /Contents 7 0 R /Resources << /Pattern << "
                           "/P 8 0 R >> >>"});
    w.SetStream(7, "<< >>", "/Pattern cs /P scn 0 0 5500 5500 re f");
    w.SetStream(8,
                "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1.01 1.01] "
                "/XStep 1.01 /YStep 1.01 /Resources << >> >>",
                "1 0 0 rg 0 0 .5 1 re f");
    Load(w, SizeI{5600, 5600}, 100);
    cache = std::make_unique<RenderCache>(SizeI{5600, 5600});
    const PageTile whole{0, 0, 0};
    const float zoom = dm->GetZoomReal(1);
    ASSERT_EQ(5500, TileDeviceRect(dm->engine, 1, 0, zoom, whole).dx);
    ASSERT_TRUE(cache->Render(dm.get(), 1, 0, zoom, &whole));
    // Under way once the thread has taken the request and the engine its abort handle.
    ASSERT_TRUE(Within([&] { return cache->RequestCount() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    cache->CancelRendering(dm.get());
    dm.reset();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("closed in %.2f s\n", seconds);
    EXPECT_LT(seconds, std::chrono::duration<double>(RenderCache::kCancelLimit).count() + 2.0);
    EXPECT_EQ(0, cache->CacheCount()) << "an abandoned render stores nothing";
}

} // namespace
