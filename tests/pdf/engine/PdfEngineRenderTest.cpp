// Drawing pages: boxes and view space, bitmaps set against mutool draw of the same MuPDF, the
// display-list cache and the choice between MuPDF's rasteriser and the GDI+ device.
#include "pdf/engine/PdfEngineRender.h"

#include "pdf/engine/RenderedBitmap.h"
#include "tests/pdf/engine/EngineCorpus.h"
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/pdf/engine/GdiPlusCorpus.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>

namespace {

bool BitmapPixels(const RenderedBitmap& bmp, RgbPixels* out)
{
    return RenderedBitmapPixels(bmp, out);
}

int BitsPerPixel(const RenderedBitmap& bmp)
{
    BITMAP bm{};
    return GetObjectW(bmp.GetBitmap(), sizeof bm, &bm) == sizeof bm ? bm.bmBitsPixel : 0;
}

// "" when the two pictures are equal or differ only as MuPDF's own output does between runs
// of one page at another origin: an image resampled over a pixel grid placed elsewhere, or an
// edge cut at a tile's border, moves a few pixels by some levels (a mean under a quarter level,
// nothing far off). Otherwise where they first differ.
constexpr double kRoundingMeanError = 0.25;

std::string FirstDifference(const RgbPixels& a, const RgbPixels& b)
{
    if (a.width != b.width || a.height != b.height)
        return "size " + std::to_string(a.width) + "x" + std::to_string(a.height) + " vs " +
               std::to_string(b.width) + "x" + std::to_string(b.height);
    const PixelDifference d = Compare(a, b);
    if (d.meanError <= kRoundingMeanError && d.farFraction == 0) return "";
    for (size_t i = 0; i < a.rgb.size(); ++i)
        if (a.rgb[i] != b.rgb[i]) {
            const size_t px = i / 3;
            return "pixel " + std::to_string(px % a.width) + "," + std::to_string(px / a.width) +
                   ": " + std::to_string(a.rgb[i]) + " vs " + std::to_string(b.rgb[i]) +
                   ", mean error " + std::to_string(d.meanError);
        }
    return "";
}

class PdfEngineRender : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return m_dir.Path() + "/" + name; }
    std::string Write(const std::string& name, const PdfWriter& w)
    {
        std::string path = Path(name);
        EXPECT_TRUE(w.Write(path));
        return path;
    }
    TempDir m_dir;
};

TEST_F(PdfEngineRender, PageBoxes)
{
    const std::vector<BoxPage> cases = BoxPages();
    std::vector<std::string> bodies;
    for (const BoxPage& c : cases)
        bodies.push_back(c.page);
    auto engine = Open(Write("boxes.pdf", PagesOf(bodies)));
    ASSERT_TRUE(engine);
    for (int pass = 0; pass < 2; ++pass) // the second from the cache
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            const RectD box = engine->PageMediabox(static_cast<int>(i) + 1);
            EXPECT_EQ(0, box.x);
            EXPECT_EQ(0, box.y);
            EXPECT_DOUBLE_EQ(cases[i].dx, box.dx);
            EXPECT_DOUBLE_EQ(cases[i].dy, box.dy);
        }
    EXPECT_TRUE(engine->PageMediabox(0).IsEmpty());
    EXPECT_TRUE(engine->PageMediabox(static_cast<int>(cases.size()) + 1).IsEmpty());
}

TEST_F(PdfEngineRender, TransformAndItsInverse)
{
    auto engine = Open(Write("t.pdf", PagesOf({"/MediaBox [0 0 200 100]"})));
    ASSERT_TRUE(engine);
    struct Case {
        float zoom;
        int rotation;
        RectD expected; // of (10, 20, 30, 40)
    };
    const Case cases[] = {
        {1, 0, {10, 20, 30, 40}},    {2, 0, {20, 40, 60, 80}},      {2, 90, {80, 20, 80, 60}},
        {1, 180, {160, 40, 30, 40}}, {0.5f, 270, {10, 80, 20, 15}}, {1, -90, {20, 160, 40, 30}},
    };
    const RectD rect{10, 20, 30, 40};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.zoom) + " " + std::to_string(c.rotation));
        const RectD view = engine->Transform(rect, 1, c.zoom, c.rotation);
        EXPECT_NEAR(c.expected.x, view.x, 1e-3);
        EXPECT_NEAR(c.expected.y, view.y, 1e-3);
        EXPECT_NEAR(c.expected.dx, view.dx, 1e-3);
        EXPECT_NEAR(c.expected.dy, view.dy, 1e-3);
        const RectD back = engine->Transform(view, 1, c.zoom, c.rotation, true);
        EXPECT_NEAR(rect.x, back.x, 1e-3);
        EXPECT_NEAR(rect.y, back.y, 1e-3);
        EXPECT_NEAR(rect.dx, back.dx, 1e-3);
        EXPECT_NEAR(rect.dy, back.dy, 1e-3);
        const PointD corner = engine->TransformPoint(PointD{10, 20}, 1, c.zoom, c.rotation);
        const PointD undone = engine->TransformPoint(corner, 1, c.zoom, c.rotation, true);
        EXPECT_NEAR(10, undone.x, 1e-3);
        EXPECT_NEAR(20, undone.y, 1e-3);
    }
}

// Every page of the device corpus through RenderBitmap and through mutool draw: the MuPDF path
// gives the same pixels as MuPDF's own tool, at each zoom and rotation. One engine draws every
// view here, and MuPDF resamples an image it already holds decoded for a larger view rather
// than decode it again at the smaller scale as mutool does: the "images" page at zoom 0.5
// moves a few hundred pixels by up to 20 levels. The corpus comparison gives each view a fresh
// engine and asks for identity.
TEST_F(PdfEngineRender, BitmapsEqualMutoolDraw)
{
    const std::string pdf = Path("corpus.pdf");
    std::vector<std::string> names;
    ASSERT_TRUE(WriteCorpus(pdf, &names));
    auto engine = Open(pdf);
    ASSERT_TRUE(engine);
    struct Case {
        float zoom;
        int rotation;
    };
    for (const Case c : {Case{1, 0}, Case{0.5f, 90}, Case{2, 180}, Case{1.5f, 270}}) {
        const std::string prefix = Path("m-" + std::to_string(c.rotation) + "-");
        int status = -1;
        RunTool("mutool draw -q -r " + std::to_string(72 * c.zoom) + " -R " +
                    std::to_string(c.rotation) + " -o " + Quote(prefix + "%d.png") + " " +
                    Quote(pdf) + " 2>&1",
                &status);
        ASSERT_EQ(0, status);
        for (int page = 1; page <= engine->PageCount(); ++page) {
            SCOPED_TRACE(names[page - 1] + " zoom " + std::to_string(c.zoom) + " rotation " +
                         std::to_string(c.rotation));
            RgbPixels theirs, ours;
            ASSERT_TRUE(LoadPng(prefix + std::to_string(page) + ".png", &theirs));
            std::unique_ptr<RenderedBitmap> bmp(engine->RenderBitmap(page, c.zoom, c.rotation));
            ASSERT_TRUE(bmp);
            ASSERT_TRUE(BitmapPixels(*bmp, &ours));
            EXPECT_EQ("", FirstDifference(ours, theirs));
        }
    }
}

// The pixels a tool writes out are the bitmap's the viewer shows, to the byte, whichever device
// draws the page (GDI+ at high zoom), whole or in part; one set of rows serves every page and
// keeps its memory for a page no larger than one before.
TEST_F(PdfEngineRender, PixelsForOutputEqualTheBitmapsOnKeptRows)
{
    const std::string pdf = Path("corpus.pdf");
    std::vector<std::string> names;
    ASSERT_TRUE(WriteCorpus(pdf, &names));
    auto engine = Open(pdf);
    ASSERT_TRUE(engine);
    const RectD part{50, 40, 100, 60}, small{50, 40, 10, 8};
    struct Case {
        float zoom;
        int rotation;
        const RectD* rect;
    };
    using R = PdfEngineImpl::Rasterizer;
    RgbPixels ours;
    for (const Case c : {Case{2, 0, nullptr}, Case{1, 0, nullptr}, Case{0.5f, 90, nullptr},
                         Case{1.5f, 270, &part}, Case{41, 180, &small}}) {
        for (int page = 1; page <= engine->PageCount(); ++page) {
            SCOPED_TRACE(names[page - 1] + " zoom " + std::to_string(c.zoom) + " rotation " +
                         std::to_string(c.rotation));
            std::unique_ptr<RenderedBitmap> bmp(
                engine->RenderBitmap(page, c.zoom, c.rotation, c.rect));
            ASSERT_TRUE(bmp);
            RgbPixels theirs;
            ASSERT_TRUE(BitmapPixels(*bmp, &theirs));
            const unsigned char* before = ours.rgb.data();
            const size_t kept = ours.rgb.capacity();
            ASSERT_TRUE(engine->RenderPixelsWith(R::Auto, page, c.zoom, c.rotation, c.rect,
                                                 RenderUsage::View, &ours));
            EXPECT_EQ(theirs.width, ours.width);
            EXPECT_EQ(theirs.height, ours.height);
            EXPECT_TRUE(theirs.rgb == ours.rgb);
            if (ours.rgb.size() <= kept) {
                EXPECT_EQ(before, ours.rgb.data());
            }
        }
    }
}

// Form fields without appearances, one of them with a widget on the first and the last page:
// MuPDF makes their appearances as each page loads. The engine keeps every page open and loads
// each without the others in view, which must draw what mutool draws page by page, and leave
// the document's list of open pages whole, also after a page loaded only for its text.
TEST_F(PdfEngineRender, FormPagesEqualMutoolDrawAndStayOpen)
{
    constexpr int kPages = 6;
    PdfWriter w = PdfWriter::Pages(kPages);
    const int font = w.Add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const int shared = w.Next();
    std::string fields = std::to_string(shared) + " 0 R ";
    w.Set(shared, "<< /FT /Tx /T (shared) /V (on two pages) /Kids [" + std::to_string(shared + 1) +
                      " 0 R " + std::to_string(shared + 2) + " 0 R] >>");
    std::map<int, std::string> annots;
    for (int page : {1, kPages}) {
        const int widget = w.Add("<< /Type /Annot /Subtype /Widget /Parent " +
                                 std::to_string(shared) + " 0 R /Rect [72 72 300 96] /F 4 >>");
        annots[page] += std::to_string(widget) + " 0 R ";
    }
    for (int page = 1; page <= kPages; ++page)
        for (int i = 0; i < 3; ++i) {
            const int y = 600 - 60 * i;
            const int widget =
                w.Add("<< /Type /Annot /Subtype /Widget /FT /Tx /T (f" + std::to_string(page) +
                      "_" + std::to_string(i) + ") /V (value " + std::to_string(page) + "." +
                      std::to_string(i) + ") /Rect [72 " + std::to_string(y) + " 300 " +
                      std::to_string(y + 24) + "] /F 4 /DA (/Helv 12 Tf 0 g) >>");
            annots[page] += std::to_string(widget) + " 0 R ";
            fields += std::to_string(widget) + " 0 R ";
        }
    for (int page = 1; page <= kPages; ++page)
        w.Set(2 + page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [" +
                            annots[page] + "] >>");
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [" + fields +
                 "] /DA (/Helv 12 Tf 0 g) /DR << /Font << /Helv " + std::to_string(font) +
                 " 0 R >> >> >> >>");
    const std::string pdf = Write("forms.pdf", w);
    int status = -1;
    RunTool("mutool draw -q -r 72 -o " + Quote(Path("m-%d.png")) + " " + Quote(pdf) + " 2>&1",
            &status);
    ASSERT_EQ(0, status);
    auto engine = Open(pdf);
    ASSERT_TRUE(engine);
    // The last page's text first, from a page loaded and dropped again.
    std::free(engine->ExtractPageText(kPages, u"\n"));
    for (int page = 1; page <= kPages; ++page) {
        SCOPED_TRACE(page);
        RgbPixels theirs, ours;
        ASSERT_TRUE(LoadPng(Path("m-" + std::to_string(page) + ".png"), &theirs));
        std::unique_ptr<RenderedBitmap> bmp(engine->RenderBitmap(page, 1, 0));
        ASSERT_TRUE(bmp);
        ASSERT_TRUE(BitmapPixels(*bmp, &ours));
        EXPECT_EQ("", FirstDifference(ours, theirs));
        if (page == 2) std::free(engine->ExtractPageText(kPages, u"\n"));
    }
    int open = 0;
    for (fz_page** link = &engine->GetDocument()->super.open; *link != nullptr;
         link = &(*link)->next) {
        ASSERT_EQ(link, (*link)->prev);
        ++open;
    }
    EXPECT_EQ(kPages, open);
}

TEST_F(PdfEngineRender, RectangleRenderIsTheCropOfThePage)
{
    const std::string pdf = Path("corpus.pdf");
    std::vector<std::string> names;
    ASSERT_TRUE(WriteCorpus(pdf, &names));
    auto engine = Open(pdf);
    ASSERT_TRUE(engine);
    const float zoom = 2;
    const RectD part{50, 40, 100, 60}; // 100 x 120 pixels from (100, 80) at zoom 2
    for (int page = 1; page <= engine->PageCount(); ++page) {
        SCOPED_TRACE(names[page - 1]);
        std::unique_ptr<RenderedBitmap> whole(engine->RenderBitmap(page, zoom, 0));
        std::unique_ptr<RenderedBitmap> tile(engine->RenderBitmap(page, zoom, 0, &part));
        ASSERT_TRUE(whole && tile);
        RgbPixels all, piece;
        ASSERT_TRUE(BitmapPixels(*whole, &all));
        ASSERT_TRUE(BitmapPixels(*tile, &piece));
        EXPECT_EQ("", FirstDifference(piece, Crop(all, 100, 80, 200, 120)));
    }
}

// A pixmap as the draw device leaves it: RGB (or BGR, as pages are drawn), without alpha
// unless asked for.
class Pixmap {
public:
    Pixmap(fz_context* ctx, int w, int h, int alpha = 0, bool bgr = false)
        : ctx(ctx), pix(fz_new_pixmap(ctx, bgr ? fz_device_bgr(ctx) : fz_device_rgb(ctx), w, h,
                                      nullptr, alpha))
    {
    }
    ~Pixmap() { fz_drop_pixmap(ctx, pix); }
    Pixmap(const Pixmap&) = delete;
    Pixmap& operator=(const Pixmap&) = delete;
    unsigned char* At(int x, int y)
    {
        return fz_pixmap_samples(ctx, pix) + static_cast<size_t>(y) * fz_pixmap_stride(ctx, pix) +
               static_cast<size_t>(x) * static_cast<size_t>(fz_pixmap_components(ctx, pix));
    }
    fz_context* ctx;
    fz_pixmap* pix;
};

// Pages of one size drawn one after the other, each painted whole onto a canvas and then let go,
// as the viewer pages through a document: a page's rows are kept and taken again for the next
// page. Every page must be what mutool draws, and the canvas the page widened pixel for pixel,
// whichever page came before: many colours over the whole width (ink touching both edges), a
// small mark (a page of few colours), a white page, a thin column.
TEST_F(PdfEngineRender, PagesDrawnOnTheRowsOfThePageBeforeEqualMutoolDraw)
{
    // 300 x 400 points: page-sized rows, which are kept for the next page.
    const std::string box = "/MediaBox [0 0 300 400] ";
    PdfWriter w = PagesOf({box + "/Contents 10 0 R /Resources << /Shading << /S1 11 0 R >> >>",
                           box + "/Contents 12 0 R", box, box + "/Contents 13 0 R"});
    w.SetStream(10, "<< >>",
                "q 0 200 300 200 re W n /S1 sh Q 0 0 1 RG 2 w 0 0 m 300 100 l S "
                "1 0 0 rg 0 395 1 5 re f 299 395 1 5 re f");
    w.Set(11, "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 300 0] /Function << "
              "/FunctionType 2 /Domain [0 1] /C0 [1 0.2 0] /C1 [0 0.4 1] /N 1 >> >>");
    w.SetStream(12, "<< >>", "0 0 0 rg 140 190 20 20 re f");
    w.SetStream(13, "<< >>", "0.2 0.5 0.1 rg 149 0 2 400 re f");
    const std::string pdf = Write("pages.pdf", w);
    const std::string prefix = Path("p-");
    int status = -1;
    RunTool("mutool draw -q -r 72 -o " + Quote(prefix + "%d.png") + " " + Quote(pdf) + " 2>&1",
            &status);
    ASSERT_EQ(0, status);
    auto engine = Open(pdf);
    ASSERT_TRUE(engine);
    const int cw = 320, ch = 420;
    HDC canvas = CreateCompatibleDC(nullptr);
    HBITMAP canvasBits = CreateCompatibleBitmap(nullptr, cw, ch);
    HGDIOBJ canvasOld = SelectObject(canvas, canvasBits);
    for (const int page : {1, 2, 3, 1, 3, 4, 2, 1, 4, 1}) {
        SCOPED_TRACE(page);
        RgbPixels theirs, ours, painted;
        ASSERT_TRUE(LoadPng(prefix + std::to_string(page) + ".png", &theirs));
        std::unique_ptr<RenderedBitmap> bmp(engine->RenderBitmap(page, 1, 0));
        ASSERT_TRUE(bmp);
        ASSERT_TRUE(BitmapPixels(*bmp, &ours));
        EXPECT_EQ("", FirstDifference(ours, theirs));
        const RECT all{0, 0, cw, ch};
        FillRect(canvas, &all, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
        HDC dc = CreateCompatibleDC(canvas);
        HGDIOBJ old = SelectObject(dc, bmp->GetBitmap());
        EXPECT_TRUE(BitBlt(canvas, 10, 10, bmp->Size().dx, bmp->Size().dy, dc, 0, 0, SRCCOPY));
        SelectObject(dc, old);
        DeleteDC(dc);
        BITMAPINFO info{};
        info.bmiHeader =
            BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), cw, -ch, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        std::vector<BYTE> bgrx(static_cast<size_t>(cw) * ch * 4);
        ASSERT_EQ(ch, GetDIBits(canvas, canvasBits, 0, ch, bgrx.data(), &info, DIB_RGB_COLORS));
        size_t differing = 0;
        for (int y = 0; y < ours.height; ++y)
            for (int x = 0; x < ours.width; ++x) {
                const BYTE* c = &bgrx[(static_cast<size_t>(y + 10) * cw + x + 10) * 4];
                const unsigned char* p = &ours.rgb[(static_cast<size_t>(y) * ours.width + x) * 3];
                differing += c[2] != p[0] || c[1] != p[1] || c[0] != p[2];
            }
        EXPECT_EQ(0u, differing);
    }
    SelectObject(canvas, canvasOld);
    DeleteObject(canvasBits);
    DeleteDC(canvas);
}

TEST(PixmapToRenderedBitmapTest, FewerThan256ColoursMakeAnEightBitBitmap)
{
    FzContextPtr ctx(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
    ASSERT_TRUE(ctx);
    for (int colors : {1, 255, 256, 300}) {
        SCOPED_TRACE(colors);
        // 17 pixels a row (a stride that needs padding), colour i at pixel i, then repeated.
        const int w = 17, h = (colors + w - 1) / w + 2;
        Pixmap pixmap(ctx.get(), w, h);
        for (int i = 0; i < w * h; ++i) {
            const int c = i % colors;
            unsigned char* p = pixmap.At(i % w, i / w);
            p[0] = static_cast<unsigned char>(c);
            p[1] = static_cast<unsigned char>(c >> 8);
            p[2] = static_cast<unsigned char>(255 - c % 256);
        }
        std::unique_ptr<RenderedBitmap> bmp(PixmapToRenderedBitmap(ctx.get(), pixmap.pix));
        ASSERT_TRUE(bmp);
        EXPECT_EQ(colors < 256 ? 8 : 32, BitsPerPixel(*bmp));
        EXPECT_EQ(w, bmp->Size().dx);
        EXPECT_EQ(h, bmp->Size().dy);
        RgbPixels back;
        ASSERT_TRUE(BitmapPixels(*bmp, &back));
        for (int i = 0; i < w * h; ++i) {
            const unsigned char* p = pixmap.At(i % w, i / w);
            ASSERT_EQ(0, std::memcmp(p, &back.rgb[static_cast<size_t>(i) * 3], 3)) << i;
        }
        if (colors >= 256) continue;
        // The table in the order colours first appear.
        struct {
            BITMAPINFOHEADER header;
            RGBQUAD colors[256];
        } dib{};
        dib.header = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, -h, 1, 8, BI_RGB, 0, 0, 0, 0, 0};
        std::vector<BYTE> indices(static_cast<size_t>((w + 3) & ~3) * h);
        HDC dc = CreateCompatibleDC(nullptr);
        EXPECT_EQ(h, GetDIBits(dc, bmp->GetBitmap(), 0, static_cast<UINT>(h), indices.data(),
                               reinterpret_cast<BITMAPINFO*>(&dib), DIB_RGB_COLORS));
        DeleteDC(dc);
        EXPECT_EQ(static_cast<DWORD>(colors), dib.header.biClrUsed);
        for (int i = 0; i < colors; ++i) {
            ASSERT_EQ(i, indices[static_cast<size_t>(i / w) * ((w + 3) & ~3) + i % w]);
            EXPECT_EQ(255 - i, dib.colors[i].rgbBlue);
            EXPECT_EQ(i, dib.colors[i].rgbRed);
        }
    }
}

// Runs of one colour broken at every offset a block of pixels can have, on rows whose ends
// fall inside a block, with and without alpha, in RGB and in the BGR pages are drawn in (rows
// here one byte short of a DIB's), and a new colour at every pixel; 8 bits while the colours
// fit, else 32.
TEST(PixmapToRenderedBitmapTest, RunsOfOneColourKeepEveryPixel)
{
    FzContextPtr ctx(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
    ASSERT_TRUE(ctx);
    struct Case {
        int alpha;
        int colors; // how many colours the breaks cycle through
        bool everyPixel;
        bool bgr = false;
    };
    for (const Case& c :
         {Case{0, 3, false}, Case{1, 3, false}, Case{0, 400, false}, Case{1, 400, false},
          Case{0, 400, true}, Case{0, 3, false, true}, Case{0, 400, false, true}}) {
        SCOPED_TRACE(testing::Message()
                     << "alpha " << c.alpha << ", colours " << c.colors
                     << (c.everyPixel ? ", every pixel" : "") << (c.bgr ? ", BGR" : ""));
        const int w = 53, h = 200;
        Pixmap pixmap(ctx.get(), w, h, c.alpha, c.bgr);
        int breaks = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                unsigned char* p = pixmap.At(x, y);
                // White, broken once a row at a column that moves by one each row, and the
                // whole last column set apart too.
                const bool broken = c.everyPixel || x == (y * 7) % w || x == w - 1;
                const int k = broken ? 1 + breaks++ % c.colors : 0;
                p[0] = static_cast<unsigned char>(255 - k);
                p[1] = static_cast<unsigned char>(255 - (k >> 8));
                p[2] = static_cast<unsigned char>(k);
                if (c.alpha != 0) p[3] = 255;
            }
        std::unique_ptr<RenderedBitmap> bmp(PixmapToRenderedBitmap(ctx.get(), pixmap.pix));
        ASSERT_TRUE(bmp);
        EXPECT_EQ(c.colors < 255 ? 8 : 32, BitsPerPixel(*bmp));
        RgbPixels back;
        ASSERT_TRUE(BitmapPixels(*bmp, &back));
        for (int i = 0; i < w * h; ++i) {
            const unsigned char* p = pixmap.At(i % w, i / w);
            const unsigned char rgb[3] = {p[c.bgr ? 2 : 0], p[1], p[c.bgr ? 0 : 2]};
            ASSERT_EQ(0, std::memcmp(rgb, &back.rgb[static_cast<size_t>(i) * 3], 3)) << i;
        }
    }
}

// Pages whose images are large by their dictionaries alone: the list records and inspects them
// without decoding, so the data can be a single byte.
PdfWriter BigImagePages(int count, int imageWidth, int imageHeight)
{
    std::vector<std::string> bodies;
    for (int i = 0; i < count; ++i)
        bodies.push_back("/MediaBox [0 0 100 100] /Resources << /XObject << /Im " +
                         std::to_string(3 + count + 2 * i) + " 0 R >> >> /Contents " +
                         std::to_string(4 + count + 2 * i) + " 0 R");
    PdfWriter w = PagesOf(bodies);
    for (int i = 0; i < count; ++i) {
        w.SetStream(3 + count + 2 * i,
                    "<< /Type /XObject /Subtype /Image /Width " + std::to_string(imageWidth) +
                        " /Height " + std::to_string(imageHeight) +
                        " /ColorSpace /DeviceRGB /BitsPerComponent 8 >>",
                    "x");
        w.SetStream(4 + count + 2 * i, "<< >>", "q 50 0 0 50 10 20 cm /Im Do Q");
    }
    return w;
}

TEST_F(PdfEngineRender, DrawListCacheKeepsEightListsWithinItsBudget)
{
    // Small pages: only the count limits the cache.
    auto engine = Open(Write("small.pdf", BigImagePages(10, 20, 20)));
    ASSERT_TRUE(engine);
    std::vector<pdf_page*> pages;
    for (int i = 1; i <= 10; ++i)
        pages.push_back(engine->GetPdfPage(i, false, true));
    PageDrawList* held = engine->AcquireDrawList(pages[0], false);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(pages[0], held->page);
    EXPECT_EQ(20u * 20u * 4u + 240u, held->memoryEstimate);
    for (int i = 1; i < 10; ++i)
        engine->ReleaseDrawList(engine->AcquireDrawList(pages[i], false));
    EXPECT_LE(engine->CachedDrawListCount(), 8u);
    // The least recently used went first: page 1's list is out of the cache but still held.
    EXPECT_EQ(nullptr, engine->AcquireDrawList(pages[0], true));
    PageDrawList* recent = engine->AcquireDrawList(pages[9], true);
    EXPECT_NE(nullptr, recent);
    engine->ReleaseDrawList(recent);
    {
        std::lock_guard<LibraryLock> lock(engine->Lock());
        fz_context* ctx = engine->Ctx();
        fz_rect bounds = fz_empty_rect;
        fz_display_list* list = held->list;
        fz_rect* pBounds = &bounds;
        ASSERT_TRUE(FzGuard(ctx, [&] {
            fz_device* dev = fz_new_bbox_device(ctx, pBounds);
            fz_run_display_list(ctx, list, dev, fz_identity, fz_infinite_rect, nullptr);
            fz_close_device(ctx, dev);
            fz_drop_device(ctx, dev);
        }));
        // The image's placement, in page space (y down).
        EXPECT_NEAR(10, bounds.x0, 0.01);
        EXPECT_NEAR(30, bounds.y0, 0.01);
    }
    engine->ReleaseDrawList(held);
    // The first list of a page with an image gave the page its image rectangles.
    const fz_rect* rects = engine->PageImageRects(1);
    ASSERT_NE(nullptr, rects);
    EXPECT_NEAR(60, rects[0].x1, 0.01);
    EXPECT_TRUE(fz_is_empty_rect(rects[1]));

    // Images estimated at 32 MB each: beyond the two most recent lists, the budget decides.
    auto big = Open(Write("big.pdf", BigImagePages(4, 4000, 2000)));
    ASSERT_TRUE(big);
    for (int i = 1; i <= 4; ++i)
        big->ReleaseDrawList(big->AcquireDrawList(big->GetPdfPage(i, false, true), false));
    EXPECT_EQ(3u, big->CachedDrawListCount()); // the new one and the two before it
    EXPECT_EQ(nullptr, big->AcquireDrawList(big->GetPdfPage(1, false, true), true));
}

// A page is an image page when one image covers at least 90 % of it; that is known only once
// the page was loaded and inspected.
TEST_F(PdfEngineRender, ImagePagesAreTheOnesMostlyCoveredByOneImage)
{
    struct Case {
        const char* name;
        std::string content;
        bool hasText; // CheckPageContent
    } cases[] = {
        {"95 % one image", "q 95 0 0 100 0 0 cm /Im Do Q", false},
        {"exactly 90 %", "q 90 0 0 100 10 0 cm /Im Do Q", false},
        {"85 % one image", "q 85 0 0 100 0 0 cm /Im Do Q", true},
        {"two halves", "q 50 0 0 100 0 0 cm /Im Do Q q 50 0 0 100 50 0 cm /Im Do Q", true},
        {"hanging off the page", "q 100 0 0 100 50 0 cm /Im Do Q", true},
        {"no image", "0 0 100 100 re f", true},
    };
    const int count = static_cast<int>(std::size(cases));
    const int image = 3 + count;
    std::vector<std::string> bodies;
    for (int i = 0; i < count; ++i)
        bodies.push_back("/MediaBox [0 0 100 100] /Resources << /XObject << /Im " +
                         std::to_string(image) + " 0 R >> >> /Contents " +
                         std::to_string(image + 1 + i) + " 0 R");
    PdfWriter w = PagesOf(bodies);
    w.SetStream(image,
                "<< /Type /XObject /Subtype /Image /Width 20 /Height 20 /ColorSpace /DeviceGray "
                "/BitsPerComponent 8 >>",
                "x");
    for (int i = 0; i < count; ++i)
        w.SetStream(image + 1 + i, "<< >>", cases[i].content);
    auto engine = Open(Write("images.pdf", w));
    ASSERT_TRUE(engine);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].name);
        const int page = i + 1;
        // Not inspected yet: assumed to have more than a picture.
        EXPECT_TRUE(engine->CheckPageContent(page));
        engine->ReleaseDrawList(
            engine->AcquireDrawList(engine->GetPdfPage(page, false, true), false));
        EXPECT_EQ(cases[i].hasText, engine->CheckPageContent(page));
    }
    EXPECT_TRUE(engine->CheckPageContent(0));
    EXPECT_TRUE(engine->CheckPageContent(count + 1));
}

// A content stream of n unit squares in one path, then the operator that uses the path.
std::string Squares(int n, const std::string& use)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "0 0 1 1 re ";
    return s + use + "\n";
}

TEST_F(PdfEngineRender, DeviceChoice)
{
    // Each square adds one command and four coordinates to the path length.
    const std::string type3 =
        "/Resources << /Font << /T3 << /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] "
        "/FontMatrix [0.001 0 0 0.001 0 0] /CharProcs << /a 10 0 R >> /Encoding << /Type "
        "/Encoding /Differences [97 /a] >> /FirstChar 97 /LastChar 97 /Widths [1000] >> >> >>";
    PdfWriter w =
        PagesOf({"/MediaBox [0 0 10 10] /Contents 7 0 R", "/MediaBox [0 0 100 100] /Contents 8 0 R",
                 "/MediaBox [0 0 100 100] /Contents 9 0 R",
                 "/MediaBox [0 0 100 100] /Contents 11 0 R " + type3});
    w.SetStream(7, "<< >>", "0 0 5 5 re f");
    w.SetStream(8, "<< >>", Squares(10001, "W n") + "0 0 5 5 re f");
    w.SetStream(9, "<< >>", Squares(20001, "f"));
    w.SetStream(10, "<< >>", "1000 0 0 0 1000 1000 d1 0 0 1000 1000 re f");
    w.SetStream(11, "<< >>", Squares(20001, "f") + "BT /T3 12 Tf 10 10 Td (a) Tj ET");
    auto engine = Open(Write("devices.pdf", w));
    ASSERT_TRUE(engine);
    const fz_rect whole = fz_make_rect(0, 0, 100, 100), part = fz_make_rect(0, 0, 50, 100);
    struct Case {
        const char* name;
        int page;
        float zoom;
        fz_rect area;
        bool gdiplus;
    };
    const Case cases[] = {
        {"zoom 40", 1, 40.0f, whole, false},
        {"zoom 40.01", 1, 40.01f, whole, true},
        {"50005 clip items at zoom 41", 2, 41, whole, false},
        {"100005 path items, whole page", 3, 1, whole, false},
        {"100005 path items, part of the page", 3, 1, part, true},
        {"Type 3 text after the paths", 4, 1, part, false},
        {"Type 3 text at zoom 41", 4, 41, part, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pdf_page* page = engine->GetPdfPage(c.page, false, true);
        PageDrawList* list = engine->AcquireDrawList(page, false);
        ASSERT_NE(nullptr, list);
        EXPECT_EQ(c.gdiplus, engine->PreferGdiPlusDevice(page, c.zoom, c.area, list));
    }
    pdf_page* clipped = engine->GetPdfPage(2, false, true);
    PageDrawList* list = engine->AcquireDrawList(clipped, true);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(10001u * 5u, list->clipPathLength);
    EXPECT_EQ(5u, list->pathLength);
    engine->ReleaseDrawList(list);

    // Both paths give a page of the expected size: 10 points at zoom 40.01 is 401 pixels.
    for (float zoom : {40.0f, 40.01f}) {
        SCOPED_TRACE(zoom);
        std::unique_ptr<RenderedBitmap> bmp(engine->RenderBitmap(1, zoom, 0));
        ASSERT_TRUE(bmp);
        EXPECT_EQ(zoom > 40 ? 401 : 400, bmp->Size().dx);
        RgbPixels pixels;
        ASSERT_TRUE(BitmapPixels(*bmp, &pixels));
        // The square covers the bottom-left quarter: black there, white above it.
        const size_t inside = (static_cast<size_t>(pixels.height - 10) * pixels.width + 10) * 3;
        const size_t above = (static_cast<size_t>(10) * pixels.width + 10) * 3;
        EXPECT_EQ(0, pixels.rgb[inside]);
        EXPECT_EQ(255, pixels.rgb[above]);
    }
}

// A tiling whose step is a ten-thousandth of a point has some 10^13 tiles on a page. Both
// rasterisers refuse the impossible part (MuPDF's draw device would stamp every tile without
// looking at the abort flag) and draw the rest of the page within seconds; a tiling of as many
// tiles as pixels is still drawn.
TEST_F(PdfEngineRender, ATilingOfMoreTilesThanPixelsEndsWithinSeconds)
{
    PdfWriter w = PagesOf({"/MediaBox [0 0 200 200] /Contents 7 0 R /Resources << /Pattern << "
                           "/Tiny 8 0 R /Pixel 9 0 R >> >>"});
    w.SetStream(7, "<< >>",
                "/Pattern cs /Tiny scn 0 0 200 100 re f /Pixel scn 0 100 200 100 re f "
                "0 0 1 rg 150 20 30 30 re f");
    w.SetStream(8,
                "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 .0001 .0001] "
                "/XStep .0001 /YStep .0001 /Resources << >> >>",
                "1 0 0 rg 0 0 .00005 .00005 re f");
    w.SetStream(9,
                "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 2 2] /XStep 2 "
                "/YStep 2 /Resources << >> >>",
                "0 .5 0 rg 0 0 1 2 re f");
    auto engine = Open(Write("tiles.pdf", w));
    ASSERT_TRUE(engine);
    using R = PdfEngineImpl::Rasterizer;
    for (R r : {R::MuPdf, R::GdiPlus}) {
        SCOPED_TRACE(r == R::MuPdf ? "MuPDF" : "GDI+");
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<RenderedBitmap> bmp(
            engine->RenderBitmapWith(r, 1, 1, 0, nullptr, RenderUsage::View, nullptr));
        const auto seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(bmp);
        EXPECT_LT(seconds.count(), 20.0);
        RgbPixels pixels;
        ASSERT_TRUE(BitmapPixels(*bmp, &pixels));
        auto at = [&](int x, int y) {
            const size_t i = (static_cast<size_t>(y) * pixels.width + x) * 3;
            return std::vector<int>{pixels.rgb[i], pixels.rgb[i + 1], pixels.rgb[i + 2]};
        };
        // The square after the patterns, and the pattern of one tile per pixel (green stripes).
        EXPECT_EQ((std::vector<int>{0, 0, 255}), at(160, 170));
        const std::vector<int> stripe = at(10, 10);
        EXPECT_LT(stripe[0], 16);
        EXPECT_NEAR(128, stripe[1], 8) << "the drawable pattern";
    }
}

// RenderPage draws through GDI+; on the device corpus it stays within the device's own
// tolerance of the MuPDF path.
TEST_F(PdfEngineRender, GdiPlusPathWithinToleranceOfMuPdfPath)
{
    const std::string pdf = Path("corpus.pdf");
    std::vector<std::string> names;
    ASSERT_TRUE(WriteCorpus(pdf, &names));
    auto engine = Open(pdf);
    ASSERT_TRUE(engine);
    for (int page = 1; page <= engine->PageCount(); ++page) {
        SCOPED_TRACE(names[page - 1]);
        std::unique_ptr<RenderedBitmap> bmp(engine->RenderBitmap(page, 1, 0));
        ASSERT_TRUE(bmp);
        RgbPixels mupdf;
        ASSERT_TRUE(BitmapPixels(*bmp, &mupdf));
        WhiteMemoryDc target(mupdf.width + 20, mupdf.height + 20);
        ASSERT_TRUE(target.Ok());
        // Drawn at an offset, as the canvas draws a page inside its window.
        ASSERT_TRUE(
            engine->RenderPage(target.dc, RectI{20, 20, mupdf.width, mupdf.height}, page, 1, 0));
        RgbPixels gdiplus;
        gdiplus.width = mupdf.width;
        gdiplus.height = mupdf.height;
        for (int y = 0; y < mupdf.height; ++y)
            for (int x = 0; x < mupdf.width; ++x) {
                const unsigned c = target.Pixel(x + 20, y + 20);
                gdiplus.rgb.push_back(static_cast<unsigned char>(c >> 16));
                gdiplus.rgb.push_back(static_cast<unsigned char>(c >> 8));
                gdiplus.rgb.push_back(static_cast<unsigned char>(c));
            }
        const PixelDifference d = Compare(gdiplus, mupdf);
        EXPECT_LE(d.meanError, kMaxMeanError);
        EXPECT_LE(d.farFraction, kMaxFarFraction);
    }
}

} // namespace
