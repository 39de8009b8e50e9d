// GDI drawing on memory device contexts, text with CJK fallback, and GDI+ images from memory.
#include "platform/ui/Automation.h"
#include "platform/ui/GdiPlus.h"
#include "platform/ui/UiInternal.h"

#include <algorithm>
#include <atomic>
#include <cairo.h>
#include <chrono>
#include <cstring>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

class GdiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dc = CreateCompatibleDC(nullptr);
        m_bmp = CreateCompatibleBitmap(nullptr, 200, 100);
        m_old = SelectObject(m_dc, m_bmp);
        RECT all{0, 0, 200, 100};
        FillRect(m_dc, &all, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    }
    void TearDown() override
    {
        SelectObject(m_dc, m_old);
        EXPECT_TRUE(DeleteObject(m_bmp));
        EXPECT_TRUE(DeleteDC(m_dc));
    }
    int InkIn(const RECT& r)
    {
        int n = 0;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x)
                if (GetPixel(m_dc, x, y) != RGB(255, 255, 255)) ++n;
        return n;
    }
    HDC m_dc = nullptr;
    HBITMAP m_bmp = nullptr;
    HGDIOBJ m_old = nullptr;
};

TEST_F(GdiTest, FillsBlitsAndGradientsLandOnExactPixels)
{
    HBRUSH red = CreateSolidBrush(RGB(200, 10, 20));
    RECT r{10, 10, 20, 20};
    FillRect(m_dc, &r, red);
    EXPECT_EQ(GetPixel(m_dc, 10, 10), RGB(200, 10, 20));
    EXPECT_EQ(GetPixel(m_dc, 19, 19), RGB(200, 10, 20));
    EXPECT_EQ(GetPixel(m_dc, 20, 20), RGB(255, 255, 255));
    EXPECT_EQ(GetPixel(m_dc, 9, 9), RGB(255, 255, 255));
    DeleteObject(red);

    // GradientFill: the first row has the top colour, the last the bottom colour.
    TRIVERTEX v[2] = {{30, 0, 221 << 8, 236 << 8, 253 << 8, 0},
                      {60, 40, 194 << 8, 220 << 8, 253 << 8, 0}};
    GRADIENT_RECT g{0, 1};
    ASSERT_TRUE(GradientFill(m_dc, v, 2, &g, 1, GRADIENT_FILL_RECT_V));
    EXPECT_EQ(GetPixel(m_dc, 30, 0), RGB(221, 236, 253));
    EXPECT_EQ(GetPixel(m_dc, 59, 39), RGB(194, 220, 253));
    EXPECT_EQ(GetPixel(m_dc, 60, 0), RGB(255, 255, 255));
    GRADIENT_RECT bad{0, 5};
    EXPECT_FALSE(GradientFill(m_dc, v, 2, &bad, 1, GRADIENT_FILL_RECT_V));

    // BitBlt copies a memory bitmap into place.
    HDC src = CreateCompatibleDC(m_dc);
    HBITMAP sb = CreateCompatibleBitmap(m_dc, 5, 5);
    HGDIOBJ old = SelectObject(src, sb);
    RECT all{0, 0, 5, 5};
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    FillRect(src, &all, blue);
    ASSERT_TRUE(BitBlt(m_dc, 100, 50, 5, 5, src, 0, 0, SRCCOPY));
    EXPECT_EQ(GetPixel(m_dc, 100, 50), RGB(0, 0, 255));
    EXPECT_EQ(GetPixel(m_dc, 104, 54), RGB(0, 0, 255));
    EXPECT_EQ(GetPixel(m_dc, 105, 55), RGB(255, 255, 255));
    EXPECT_FALSE(DeleteObject(sb)); // still selected
    SelectObject(src, old);
    DeleteObject(sb);
    DeleteObject(blue);
    DeleteDC(src);
}

// Solid fills under the DC's origins and clips land on exactly the pixels GDI names: the fill
// in logical units moved by the viewport and world origins, cut by the clip region (device
// units), the clip rectangle (logical units) and the bitmap's edges.
TEST_F(GdiTest, SolidFillsFollowOriginsAndClips)
{
    struct Case {
        const char* name;
        POINT viewport;
        POINT world;
        const RECT* region;
        const RECT* intersect;
        RECT fill;
        bool frame;
    };
    const RECT region{30, 20, 150, 80};
    const RECT intersect{-5, 10, 60, 70};
    const Case cases[] = {
        {"plain", {0, 0}, {0, 0}, nullptr, nullptr, {10, 10, 50, 40}, false},
        {"past the edges", {0, 0}, {0, 0}, nullptr, nullptr, {-20, -10, 250, 30}, false},
        {"viewport origin", {25, 7}, {0, 0}, nullptr, nullptr, {10, 10, 50, 40}, false},
        {"world origin", {0, 0}, {-4, 12}, nullptr, nullptr, {10, 10, 50, 40}, false},
        {"both origins, region", {25, 7}, {-4, 12}, &region, nullptr, {0, 0, 200, 100}, false},
        {"region and rectangle", {10, 0}, {0, 0}, &region, &intersect, {0, 0, 200, 100}, false},
        {"frame, clipped", {3, 3}, {0, 0}, &region, nullptr, {20, 10, 120, 60}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveDC(m_dc);
        RECT all{0, 0, 200, 100};
        FillRect(m_dc, &all, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        SetViewportOrgEx(m_dc, c.viewport.x, c.viewport.y, nullptr);
        if (c.world.x != 0 || c.world.y != 0) {
            SetGraphicsMode(m_dc, GM_ADVANCED);
            XFORM move{1, 0, 0, 1, static_cast<float>(c.world.x), static_cast<float>(c.world.y)};
            ASSERT_TRUE(SetWorldTransform(m_dc, &move));
        }
        if (c.region != nullptr) {
            HRGN rgn =
                CreateRectRgn(c.region->left, c.region->top, c.region->right, c.region->bottom);
            SelectClipRgn(m_dc, rgn);
            DeleteObject(rgn);
        }
        if (c.intersect != nullptr)
            IntersectClipRect(m_dc, c.intersect->left, c.intersect->top, c.intersect->right,
                              c.intersect->bottom);
        HBRUSH brush = CreateSolidBrush(RGB(12, 200, 99));
        if (c.frame)
            FrameRect(m_dc, &c.fill, brush);
        else
            FillRect(m_dc, &c.fill, brush);
        DeleteObject(brush);
        RestoreDC(m_dc, -1);

        const int dx = c.viewport.x + c.world.x, dy = c.viewport.y + c.world.y;
        RECT clip = all;
        if (c.region != nullptr) IntersectRect(&clip, &clip, c.region);
        if (c.intersect != nullptr) {
            RECT r = *c.intersect;
            OffsetRect(&r, dx, dy);
            IntersectRect(&clip, &clip, &r);
        }
        RECT fill = c.fill;
        OffsetRect(&fill, dx, dy);
        RECT inner = fill;
        InflateRect(&inner, -1, -1);
        int wrong = 0;
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 200; ++x) {
                const POINT pt{x, y};
                bool inked = PtInRect(&fill, pt) && PtInRect(&clip, pt);
                if (c.frame && PtInRect(&inner, pt)) inked = false;
                const COLORREF want = inked ? RGB(12, 200, 99) : RGB(255, 255, 255);
                if (GetPixel(m_dc, x, y) != want && ++wrong <= 3)
                    ADD_FAILURE() << "pixel " << x << "," << y;
            }
        EXPECT_EQ(0, wrong);
    }
}

TEST_F(GdiTest, ExtTextOutAndRegionClips)
{
    HFONT font =
        CreateFontW(-16, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"Arial");
    HGDIOBJ old = SelectObject(m_dc, font);
    SetBkColor(m_dc, RGB(0, 0, 255));
    SetBkMode(m_dc, TRANSPARENT);
    // The opaque rectangle takes the background colour even with a transparent mode.
    RECT box{100, 50, 150, 90};
    ASSERT_TRUE(ExtTextOutW(m_dc, 110, 60, ETO_OPAQUE, &box, u"Ab", 2, nullptr));
    EXPECT_EQ(GetPixel(m_dc, 101, 51), RGB(0, 0, 255));
    EXPECT_EQ(GetPixel(m_dc, 150, 90), RGB(255, 255, 255));
    const int inkBefore = InkIn(RECT{0, 0, 100, 50});
    EXPECT_EQ(inkBefore, 0);
    ASSERT_TRUE(ExtTextOutW(m_dc, 5, 5, ETO_RTLREADING, nullptr, u"Text", 4, nullptr));
    EXPECT_GT(InkIn(RECT{0, 0, 100, 50}), 20);
    const INT spacing[] = {5, 5};
    EXPECT_FALSE(ExtTextOutW(m_dc, 5, 5, 0, nullptr, u"Ab", 2, spacing));

    // Only the region's part of a fill lands; no region, everything again.
    HRGN rgn = CreateRectRgn(10, 60, 20, 70);
    EXPECT_EQ(SelectClipRgn(m_dc, rgn), SIMPLEREGION);
    DeleteObject(rgn);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    RECT wide{0, 55, 40, 80};
    FillRect(m_dc, &wide, red);
    EXPECT_EQ(GetPixel(m_dc, 15, 65), RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(m_dc, 25, 65), RGB(255, 255, 255));
    EXPECT_EQ(SelectClipRgn(m_dc, nullptr), SIMPLEREGION);
    FillRect(m_dc, &wide, red);
    EXPECT_EQ(GetPixel(m_dc, 25, 65), RGB(255, 0, 0));
    DeleteObject(red);
    SelectObject(m_dc, old);
    DeleteObject(font);
}

TEST_F(GdiTest, RoundRectFramesWithThePenAndLeavesTheCornersOpen)
{
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(125, 182, 206));
    HGDIOBJ op = SelectObject(m_dc, pen);
    HGDIOBJ ob = SelectObject(m_dc, GetStockObject(NULL_BRUSH));
    RoundRect(m_dc, 0, 0, 80, 40, 6, 6);
    EXPECT_EQ(GetPixel(m_dc, 40, 0), RGB(125, 182, 206));
    EXPECT_EQ(GetPixel(m_dc, 40, 39), RGB(125, 182, 206));
    EXPECT_EQ(GetPixel(m_dc, 0, 0), RGB(255, 255, 255));   // rounded off
    EXPECT_EQ(GetPixel(m_dc, 40, 20), RGB(255, 255, 255)); // hollow
    SelectObject(m_dc, op);
    SelectObject(m_dc, ob);
    DeleteObject(pen);
}

TEST_F(GdiTest, TextIsMeasuredAndDrawnInLatinAndChinese)
{
    HFONT font =
        CreateFontW(-16, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"Arial");
    HGDIOBJ old = SelectObject(m_dc, font);
    struct Row {
        const char16_t* text;
    };
    for (const char16_t* text : {u"Select a Certificate", u"选择证书", u"有效期: 2024/01/01"}) {
        SCOPED_TRACE(static_cast<int>(std::u16string(text).size()));
        RECT calc{0, 0, 0, 0};
        int h = DrawTextW(m_dc, text, -1, &calc, DT_CALCRECT);
        EXPECT_GT(calc.right, 8 * static_cast<int>(std::u16string(text).size()) / 2);
        EXPECT_EQ(h, calc.bottom);
        RECT all{0, 0, 200, 100};
        FillRect(m_dc, &all, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        SetBkMode(m_dc, TRANSPARENT);
        DrawTextW(m_dc, text, -1, &calc, 0);
        EXPECT_GT(InkIn(calc), 20) << "glyphs were drawn";
    }
    // A character width given to the font narrows the text.
    RECT normal{0, 0, 0, 0}, narrow{0, 0, 0, 0};
    DrawTextW(m_dc, u"Certificate", -1, &normal, DT_CALCRECT);
    HFONT thin =
        CreateFontW(-16, 4, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"Arial");
    SelectObject(m_dc, thin);
    DrawTextW(m_dc, u"Certificate", -1, &narrow, DT_CALCRECT);
    EXPECT_LT(narrow.right, normal.right);
    TEXTMETRICW tm;
    GetTextMetricsW(m_dc, &tm);
    EXPECT_EQ(tm.tmAveCharWidth, 4);
    // Word breaking wraps into more lines within a width.
    RECT wrap{0, 0, 60, 0};
    int lines =
        DrawTextW(m_dc, u"one two three four", -1, &wrap, DT_CALCRECT | DT_WORDBREAK) / tm.tmHeight;
    EXPECT_GT(lines, 1);
    SelectObject(m_dc, old);
    DeleteObject(font);
    DeleteObject(thin);
}

// A change of DPI rescales the stock fonts while other threads draw text in them and a further
// thread makes fonts enough to empty the cache of faces again and again: every thread keeps the
// face it draws with until it is done with it, and the stock fonts end at the last DPI's size.
TEST(StockFontTest, RescaledWhileOtherThreadsDrawInThem)
{
    std::atomic<bool> stop{false};
    auto drawing = [&] {
        HDC dc = CreateCompatibleDC(nullptr);
        HBITMAP bmp = CreateCompatibleBitmap(nullptr, 64, 32);
        HGDIOBJ old = SelectObject(dc, bmp);
        WCHAR face[64];
        SIZE size{};
        LOGFONTW lf{};
        while (!stop.load()) {
            for (const int stock : {SYSTEM_FONT, DEFAULT_GUI_FONT}) {
                SelectObject(dc, GetStockObject(stock));
                TextOutW(dc, 0, 0, u"Ab", 2);
                GetTextExtentPoint32W(dc, u"Ab", 2, &size);
                GetTextFaceW(dc, 64, face);
                GetObjectW(GetStockObject(stock), sizeof lf, &lf);
            }
        }
        SelectObject(dc, old);
        DeleteObject(bmp);
        DeleteDC(dc);
    };
    auto churning = [&] {
        HDC dc = CreateCompatibleDC(nullptr);
        SIZE size{};
        for (int h = 1; !stop.load(); h = h % 150 + 1) {
            HFONT f = CreateFontW(-h, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0,
                                  u"DejaVu Sans");
            HGDIOBJ old = SelectObject(dc, f);
            GetTextExtentPoint32W(dc, u"Ab", 2, &size);
            SelectObject(dc, old);
            DeleteObject(f);
        }
        DeleteDC(dc);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back(drawing);
    threads.emplace_back(churning);
    const UINT dpis[] = {96, 144};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    int round = 0;
    for (; std::chrono::steady_clock::now() < until; ++round) {
        SetVirtualMonitor(0, 0, dpis[round % 2]);
        ui_internal::RescaleStockFonts();
    }
    stop = true;
    for (std::thread& t : threads)
        t.join();
    const UINT last = dpis[(round - 1) % 2];
    for (const int stock : {SYSTEM_FONT, DEFAULT_GUI_FONT}) {
        LOGFONTW lf{};
        ASSERT_EQ(static_cast<int>(sizeof lf), GetObjectW(GetStockObject(stock), sizeof lf, &lf));
        EXPECT_EQ(-MulDiv(stock == SYSTEM_FONT ? 13 : 11, static_cast<int>(last), 96), lf.lfHeight)
            << stock;
    }
    SetVirtualMonitor(0, 0, 96);
    ui_internal::RescaleStockFonts();
}

// A text too long for its box is cut where the box ends, however long it is: the pixels of a
// cut text are those of a shorter text cut at the same place, and the time does not grow with
// the length (a title of 40,000 characters, a path of 400,000).
TEST_F(GdiTest, EllipsisCutsLongTextsAtTheBoxInTimeOfTheBox)
{
    HFONT font =
        CreateFontW(-14, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"Arial");
    HGDIOBJ old = SelectObject(m_dc, font);
    SetBkMode(m_dc, TRANSPARENT);
    const std::u16string dirs = u"/home/reader/books/";
    struct Row {
        const char* name;
        std::u16string text; // drawn into the box
        std::u16string same; // a shorter text that must come out identical
        UINT format;
    };
    const Row rows[] = {
        {"title, end", std::u16string(40000, u'w'), std::u16string(300, u'w'), DT_END_ELLIPSIS},
        {"title with words, end",
         [] {
             std::u16string t;
             while (t.size() < 40000)
                 t += u"A long title ";
             return t;
         }(),
         u"A long title A long title A long title A long title A long title", DT_END_ELLIPSIS},
        {"CJK title, end", std::u16string(40000, u'书'), std::u16string(100, u'书'),
         DT_END_ELLIPSIS},
        {"path, middle", dirs + std::u16string(400000, u'd') + u"/report.pdf",
         dirs + std::u16string(200, u'd') + u"/report.pdf", DT_PATH_ELLIPSIS},
        {"file name alone, path", std::u16string(400000, u'n') + u".pdf",
         std::u16string(200, u'n') + u".pdf", DT_PATH_ELLIPSIS},
        {"fits, end", u"Report", u"Report", DT_END_ELLIPSIS},
        {"fits, path", u"/a/b.pdf", u"/a/b.pdf", DT_PATH_ELLIPSIS},
    };
    double seconds = 0; // of the last DrawTextW
    auto draw = [&](const std::u16string& text, UINT format) {
        RECT all{0, 0, 200, 100};
        FillRect(m_dc, &all, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        RECT box{4, 4, 184, 24};
        const auto start = std::chrono::steady_clock::now();
        DrawTextW(m_dc, text.c_str(), static_cast<int>(text.size()), &box,
                  format | DT_SINGLELINE | DT_NOPREFIX);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<COLORREF> pixels;
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 200; ++x)
                pixels.push_back(GetPixel(m_dc, x, y));
        return pixels;
    };
    draw(u"warm", 0); // the font is looked up on its first use
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<COLORREF> cut = draw(row.text, row.format);
        EXPECT_LT(seconds, 0.2);
        EXPECT_GT(InkIn(RECT{4, 4, 184, 24}), 20);
        EXPECT_EQ(0, InkIn(RECT{184, 0, 200, 30})) << "nothing past the box";
        EXPECT_TRUE(cut == draw(row.same, row.format)) << "cut where the shorter text is";
    }
    // A text that fits is drawn as it is, with or without the flag.
    EXPECT_TRUE(draw(u"Report", DT_END_ELLIPSIS) == draw(u"Report", 0));
    SelectObject(m_dc, old);
    DeleteObject(font);
}

std::vector<BYTE> MakePng(int w, int h, COLORREF c)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::vector<BYTE> out;
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int length) {
            auto* v = static_cast<std::vector<BYTE>*>(closure);
            v->insert(v->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(s);
    return out;
}

// A 4 x 2 GIF written by the GIF library itself: left half red, right half transparent.
std::vector<BYTE> MakeGif()
{
    std::vector<BYTE> out;
    int err = 0;
    GifFileType* gif = EGifOpen(
        &out,
        [](GifFileType* g, const GifByteType* data, int len) {
            auto* v = static_cast<std::vector<BYTE>*>(g->UserData);
            v->insert(v->end(), data, data + len);
            return len;
        },
        &err);
    GifColorType colors[2] = {{255, 0, 0}, {0, 0, 255}};
    ColorMapObject* map = GifMakeMapObject(2, colors);
    EGifPutScreenDesc(gif, 4, 2, 1, 0, map);
    GraphicsControlBlock gcb{0, false, 0, 1};
    GifByteType ext[4];
    size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    EGifPutImageDesc(gif, 0, 0, 4, 2, false, nullptr);
    GifPixelType row[4] = {0, 0, 1, 1};
    EGifPutLine(gif, row, 4);
    EGifPutLine(gif, row, 4);
    EGifCloseFile(gif, &err);
    GifFreeMapObject(map);
    return out;
}

Gdiplus::Image* Load(const std::vector<BYTE>& bytes)
{
    HGLOBAL block = GlobalAlloc(GMEM_FIXED, bytes.size());
    if (!bytes.empty()) std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    IStream* stream = nullptr;
    EXPECT_EQ(CreateStreamOnHGlobal(block, TRUE, &stream), S_OK);
    auto* image = new Gdiplus::Image(stream);
    stream->Release(); // the image keeps its own reference
    return image;
}

TEST_F(GdiTest, ImagesDecodeFromMemoryAndDrawScaled)
{
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartupInput in;
    ASSERT_EQ(Gdiplus::GdiplusStartup(&token, &in, nullptr), Gdiplus::Ok);

    Gdiplus::Image* png = Load(MakePng(10, 5, RGB(0, 128, 0)));
    ASSERT_EQ(png->GetLastStatus(), Gdiplus::Ok);
    EXPECT_EQ(png->GetWidth(), 10u);
    EXPECT_EQ(png->GetHeight(), 5u);
    {
        Gdiplus::Graphics g(m_dc);
        EXPECT_EQ(g.DrawImage(png, 20, 20, 40, 20), Gdiplus::Ok);
    }
    EXPECT_EQ(GetPixel(m_dc, 30, 30), RGB(0, 128, 0));
    EXPECT_EQ(GetPixel(m_dc, 60, 30), RGB(255, 255, 255));
    delete png;

    Gdiplus::Image* gif = Load(MakeGif());
    ASSERT_EQ(gif->GetLastStatus(), Gdiplus::Ok);
    EXPECT_EQ(gif->GetWidth(), 4u);
    {
        Gdiplus::Graphics g(m_dc);
        g.SetInterpolationMode(Gdiplus::InterpolationModeNearestNeighbor);
        g.DrawImage(gif, Gdiplus::Rect{100, 0, 40, 20}, 0, 0, 4, 2, Gdiplus::UnitPixel);
    }
    EXPECT_EQ(GetPixel(m_dc, 105, 10), RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(m_dc, 135, 10), RGB(255, 255, 255)); // transparent index
    delete gif;

    // Not an image, nothing at all: an object whose status says so. A cut-off image opens from
    // its header and fails when its pixels are needed.
    std::vector<BYTE> cut = MakePng(10, 5, RGB(1, 2, 3));
    cut.resize(cut.size() / 2);
    std::vector<BYTE> cutGif = MakeGif();
    cutGif.resize(20);
    for (const std::vector<BYTE>& bad :
         {std::vector<BYTE>{'h', 'e', 'l', 'l', 'o'}, cut, cutGif, std::vector<BYTE>{}}) {
        SCOPED_TRACE(bad.size());
        Gdiplus::Image* img = Load(bad);
        if (img->GetLastStatus() != Gdiplus::Ok) {
            EXPECT_EQ(img->GetWidth(), 0u);
        }
        Gdiplus::Graphics g(m_dc);
        EXPECT_NE(g.DrawImage(img, 0, 0, 10, 10), Gdiplus::Ok);
        delete img;
    }
    Gdiplus::GdiplusShutdown(token);
    Gdiplus::Image* late = Load(MakePng(2, 2, 0));
    EXPECT_EQ(late->GetLastStatus(), Gdiplus::GdiplusNotInitialized);
    delete late;
}

} // namespace

namespace {

TEST_F(GdiTest, DibBitsInBothRowOrders)
{
    SetPixel(m_dc, 0, 0, RGB(10, 20, 30));    // top-left
    SetPixel(m_dc, 199, 99, RGB(40, 50, 60)); // bottom-right
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    ASSERT_EQ(100, GetDIBits(m_dc, m_bmp, 0, 0, nullptr, &info, DIB_RGB_COLORS));
    EXPECT_EQ(200, info.bmiHeader.biWidth);
    EXPECT_EQ(32, info.bmiHeader.biBitCount);

    std::vector<BYTE> bits(200 * 100 * 4);
    ASSERT_EQ(100, GetDIBits(m_dc, m_bmp, 0, 100, bits.data(), &info, DIB_RGB_COLORS));
    // Bottom-up: the first row in memory is the bottom one; blue, green, red, zero.
    const BYTE* bottomRight = &bits[199 * 4];
    EXPECT_EQ(60, bottomRight[0]);
    EXPECT_EQ(50, bottomRight[1]);
    EXPECT_EQ(40, bottomRight[2]);
    EXPECT_EQ(0, bottomRight[3]);
    const BYTE* topLeft = &bits[static_cast<size_t>(99) * 200 * 4];
    EXPECT_EQ(30, topLeft[0]);

    info.bmiHeader.biHeight = -100; // top-down
    ASSERT_EQ(100, GetDIBits(m_dc, m_bmp, 0, 100, bits.data(), &info, DIB_RGB_COLORS));
    EXPECT_EQ(30, bits[0]);
    bits[0] = 1;
    bits[1] = 2;
    bits[2] = 3;
    ASSERT_EQ(100, SetDIBits(m_dc, m_bmp, 0, 100, bits.data(), &info, DIB_RGB_COLORS));
    EXPECT_EQ(RGB(3, 2, 1), GetPixel(m_dc, 0, 0));
    EXPECT_EQ(RGB(40, 50, 60), GetPixel(m_dc, 199, 99));

    info.bmiHeader.biWidth = 10; // not the bitmap's size
    EXPECT_EQ(0, GetDIBits(m_dc, m_bmp, 0, 100, bits.data(), &info, DIB_RGB_COLORS));
    info.bmiHeader.biWidth = 200;
    info.bmiHeader.biBitCount = 24;
    EXPECT_EQ(0, SetDIBits(m_dc, m_bmp, 0, 100, bits.data(), &info, DIB_RGB_COLORS));
}

TEST_F(GdiTest, WorldTranslationInTheAdvancedMode)
{
    XFORM move{1, 0, 0, 1, -50, -20};
    EXPECT_FALSE(SetWorldTransform(m_dc, &move)); // the compatible mode has none
    EXPECT_EQ(GM_COMPATIBLE, SetGraphicsMode(m_dc, GM_ADVANCED));
    ASSERT_TRUE(SetWorldTransform(m_dc, &move));
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    RECT r{50, 20, 60, 30}; // lands at the surface's (0, 0)
    FillRect(m_dc, &r, blue);
    DeleteObject(blue);
    EXPECT_EQ(RGB(0, 0, 255), GetPixel(m_dc, 50, 20));
    XFORM identity{1, 0, 0, 1, 0, 0};
    XFORM scale{2, 0, 0, 2, 0, 0};
    EXPECT_FALSE(SetWorldTransform(m_dc, &scale));
    EXPECT_EQ(0, SetGraphicsMode(m_dc, GM_COMPATIBLE)); // not while a transform is set
    ASSERT_TRUE(SetWorldTransform(m_dc, &identity));
    EXPECT_EQ(RGB(0, 0, 255), GetPixel(m_dc, 0, 0));
    EXPECT_EQ(RGB(255, 255, 255), GetPixel(m_dc, 50, 20));
    EXPECT_EQ(GM_ADVANCED, SetGraphicsMode(m_dc, GM_COMPATIBLE));
}

} // namespace

namespace {

// A DIB header with room for a full colour table.
struct DibInfo {
    BITMAPINFOHEADER header{};
    RGBQUAD colors[256]{};
    BITMAPINFO* Info() { return reinterpret_cast<BITMAPINFO*>(this); }
};

DibInfo PaletteDib(int w, int h, int colors)
{
    DibInfo dib;
    dib.header = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER),   w, h, 1, 8, BI_RGB, 0, 0, 0,
                                  static_cast<DWORD>(colors), 0};
    for (int i = 0; i < colors; ++i)
        dib.colors[i] =
            RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(2 * i), static_cast<BYTE>(255 - i), 0};
    return dib;
}

TEST(DibBitmapTest, PaletteBitmapKeepsItsIndicesUntilDrawn)
{
    // 5 x 3 pixels, rows 8 bytes apart, bottom-up: the first row in memory is the bottom one.
    const int w = 5, h = 3;
    DibInfo dib = PaletteDib(w, h, 4);
    std::vector<BYTE> rows(8 * h, 0xEE);
    for (int line = 0; line < h; ++line)
        for (int x = 0; x < w; ++x)
            rows[static_cast<size_t>(line) * 8 + x] = static_cast<BYTE>((line + x) % 4);
    HBITMAP bmp =
        CreateDIBitmap(nullptr, &dib.header, CBM_INIT, rows.data(), dib.Info(), DIB_RGB_COLORS);
    ASSERT_NE(bmp, nullptr);
    BITMAP bm{};
    ASSERT_EQ(static_cast<int>(sizeof bm), GetObjectW(bmp, sizeof bm, &bm));
    EXPECT_EQ(8, bm.bmBitsPixel);
    EXPECT_EQ(w, bm.bmWidth);
    EXPECT_EQ(8, bm.bmWidthBytes);

    HDC dc = CreateCompatibleDC(nullptr);
    DibInfo back;
    back.header.biSize = sizeof back.header;
    ASSERT_EQ(h, GetDIBits(dc, bmp, 0, 0, nullptr, back.Info(), DIB_RGB_COLORS));
    EXPECT_EQ(8, back.header.biBitCount);
    EXPECT_EQ(4u, back.header.biClrUsed);
    EXPECT_EQ(24u, back.header.biSizeImage);
    // Indices and table as they went in, the padding zeroed.
    std::vector<BYTE> indices(rows.size(), 0x55);
    ASSERT_EQ(h, GetDIBits(dc, bmp, 0, h, indices.data(), back.Info(), DIB_RGB_COLORS));
    for (int line = 0; line < h; ++line) {
        SCOPED_TRACE(line);
        EXPECT_EQ(0, std::memcmp(&indices[static_cast<size_t>(line) * 8],
                                 &rows[static_cast<size_t>(line) * 8], w));
        EXPECT_EQ(0, indices[static_cast<size_t>(line) * 8 + 7]);
    }
    EXPECT_EQ(0, std::memcmp(back.colors, dib.colors, 4 * sizeof(RGBQUAD)));

    // Colours, top-down, from the indices.
    BITMAPINFO colorInfo{};
    colorInfo.bmiHeader =
        BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    std::vector<BYTE> bgrx(static_cast<size_t>(w) * h * 4);
    ASSERT_EQ(h, GetDIBits(dc, bmp, 0, h, bgrx.data(), &colorInfo, DIB_RGB_COLORS));
    auto expected = [&](int x, int y) {
        const RGBQUAD& q = dib.colors[(h - 1 - y + x) % 4];
        return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue);
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const BYTE* p = &bgrx[(static_cast<size_t>(y) * w + x) * 4];
            EXPECT_EQ(expected(x, y), RGB(p[2], p[1], p[0])) << x << "," << y;
            EXPECT_EQ(0, p[3]);
        }

    // Selected into a DC it blits its colours from its indices, and is expanded once something
    // reads or draws on it there.
    HGDIOBJ old = SelectObject(dc, bmp);
    ASSERT_NE(old, nullptr);
    HDC target = CreateCompatibleDC(nullptr);
    HBITMAP targetBmp = CreateCompatibleBitmap(nullptr, w, h);
    HGDIOBJ targetOld = SelectObject(target, targetBmp);
    ASSERT_TRUE(BitBlt(target, 0, 0, w, h, dc, 0, 0, SRCCOPY));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            EXPECT_EQ(expected(x, y), GetPixel(target, x, y)) << x << "," << y;
    ASSERT_EQ(static_cast<int>(sizeof bm), GetObjectW(bmp, sizeof bm, &bm));
    EXPECT_EQ(8, bm.bmBitsPixel);
    EXPECT_EQ(expected(1, 2), GetPixel(dc, 1, 2));
    ASSERT_EQ(static_cast<int>(sizeof bm), GetObjectW(bmp, sizeof bm, &bm));
    EXPECT_EQ(32, bm.bmBitsPixel);
    SelectObject(target, targetOld);
    SelectObject(dc, old);
    EXPECT_TRUE(DeleteObject(targetBmp));
    EXPECT_TRUE(DeleteObject(bmp));
    EXPECT_TRUE(DeleteDC(target));
    EXPECT_TRUE(DeleteDC(dc));
}

// 24-bit rows (blue, green, red; each row padded to whole words) in both row orders, at widths
// on either side of the four- and eight-pixel steps the expansion takes, the padding full of
// junk. The bitmap reads the same before anything draws from it and after (selected into a DC,
// the rows made into its 32-bit surface).
// The bitmap's pixels read back as top-down 32-bit rows are colour(x, y), the fourth byte zero.
template <typename Colour> void ExpectTopDownRows(HDC dc, HBITMAP bmp, int w, int h, Colour colour)
{
    BITMAPINFO back{};
    back.bmiHeader =
        BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    std::vector<BYTE> bgrx(static_cast<size_t>(w) * h * 4, 0x77);
    ASSERT_EQ(h, GetDIBits(dc, bmp, 0, h, bgrx.data(), &back, DIB_RGB_COLORS));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const BYTE* p = &bgrx[(static_cast<size_t>(y) * w + x) * 4];
            EXPECT_EQ(colour(x, y), RGB(p[2], p[1], p[0])) << x << "," << y;
            EXPECT_EQ(0, p[3]);
        }
}

// The bitmap selected into a DC shows colour(x, y) at every pixel.
template <typename Colour> void ExpectPixelsInDc(HDC dc, HBITMAP bmp, int w, int h, Colour colour)
{
    HGDIOBJ old = SelectObject(dc, bmp);
    ASSERT_NE(old, nullptr);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            EXPECT_EQ(colour(x, y), GetPixel(dc, x, y)) << x << "," << y;
    SelectObject(dc, old);
}

TEST(DibBitmapTest, TwentyFourBitRowsInBothOrders)
{
    const int h = 3;
    for (int w = 1; w <= 21; ++w)
        for (const bool bottomUp : {true, false}) {
            SCOPED_TRACE(std::to_string(w) + (bottomUp ? " bottom-up" : " top-down"));
            const size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~size_t{3};
            std::vector<BYTE> rows(stride * h, 0xA5);
            auto colour = [](int x, int y) { return RGB(x * 19 + y, 255 - x * 7, y * 80 + 1); };
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    BYTE* p = &rows[static_cast<size_t>(bottomUp ? h - 1 - y : y) * stride + x * 3];
                    p[0] = GetBValue(colour(x, y));
                    p[1] = GetGValue(colour(x, y));
                    p[2] = GetRValue(colour(x, y));
                }
            BITMAPINFO info{};
            info.bmiHeader = BITMAPINFOHEADER{
                sizeof(BITMAPINFOHEADER), w, bottomUp ? h : -h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
            HBITMAP bmp = CreateDIBitmap(nullptr, &info.bmiHeader, CBM_INIT, rows.data(), &info,
                                         DIB_RGB_COLORS);
            ASSERT_NE(bmp, nullptr);
            BITMAP described{};
            ASSERT_EQ(static_cast<int>(sizeof described),
                      GetObjectW(bmp, sizeof described, &described));
            EXPECT_EQ(w, described.bmWidth);
            EXPECT_EQ(h, described.bmHeight);
            EXPECT_EQ(32, described.bmBitsPixel);
            HDC dc = CreateCompatibleDC(nullptr);
            for (const bool drawnFrom : {false, true}) {
                SCOPED_TRACE(drawnFrom ? "after drawing from it" : "as made");
                if (drawnFrom) ExpectPixelsInDc(dc, bmp, w, h, colour);
                ExpectTopDownRows(dc, bmp, w, h, colour);
            }
            EXPECT_TRUE(DeleteObject(bmp));
            EXPECT_TRUE(DeleteDC(dc));
        }
}

// A new section made from info, whose bits GetObjectW describes as they were handed out (bit
// count and row stride) and which come zeroed.
void MakeZeroedSection(const BITMAPINFO* info, WORD bitCount, size_t stride, HBITMAP* bmp,
                       BYTE** rows)
{
    void* bits = nullptr;
    *bmp = CreateDIBSection(nullptr, info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(*bmp, nullptr);
    ASSERT_NE(bits, nullptr);
    BITMAP described{};
    ASSERT_EQ(static_cast<int>(sizeof described), GetObjectW(*bmp, sizeof described, &described));
    EXPECT_EQ(bitCount, described.bmBitsPixel);
    EXPECT_EQ(static_cast<LONG>(stride), described.bmWidthBytes);
    EXPECT_EQ(bits, described.bmBits);
    *rows = static_cast<BYTE*>(bits);
    const size_t size = stride * static_cast<size_t>(-info->bmiHeader.biHeight);
    EXPECT_TRUE(std::all_of(*rows, *rows + size, [](BYTE b) { return b == 0; }));
}

// A 24-bit section's bits are the bitmap until it is first selected: written in place, they
// read back and draw as they were written, and from then on it is a 32-bit bitmap.
TEST(DibBitmapTest, TwentyFourBitSectionIsItsBitsUntilSelected)
{
    const int h = 3;
    auto colour = [](int x, int y) { return RGB(x * 23 + y, 255 - x * 5, y * 70 + 3); };
    for (int w = 1; w <= 21; ++w) {
        SCOPED_TRACE(w);
        const size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~size_t{3};
        BITMAPINFO info{};
        info.bmiHeader =
            BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, -h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
        HBITMAP bmp = nullptr;
        BYTE* rows = nullptr;
        ASSERT_NO_FATAL_FAILURE(MakeZeroedSection(&info, 24, stride, &bmp, &rows));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                BYTE* p = rows + static_cast<size_t>(y) * stride + x * 3;
                p[0] = GetBValue(colour(x, y));
                p[1] = GetGValue(colour(x, y));
                p[2] = GetRValue(colour(x, y));
            }
        HDC dc = CreateCompatibleDC(nullptr);
        ExpectTopDownRows(dc, bmp, w, h, colour);
        ExpectPixelsInDc(dc, bmp, w, h, colour);
        BITMAP described{};
        ASSERT_EQ(static_cast<int>(sizeof described),
                  GetObjectW(bmp, sizeof described, &described));
        EXPECT_EQ(32, described.bmBitsPixel);
        EXPECT_NE(rows, described.bmBits);
        EXPECT_TRUE(DeleteObject(bmp));
        EXPECT_TRUE(DeleteDC(dc));
    }
    // Page-sized rows are kept for the next bitmap once one is deleted: a new section's bits are
    // zero all the same.
    BITMAPINFO page{};
    page.bmiHeader =
        BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 612, -792, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    const size_t pageBytes = size_t{612} * 3 * 792;
    for (int round = 0; round < 2; ++round) {
        void* bits = nullptr;
        HBITMAP bmp = CreateDIBSection(nullptr, &page, DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_NE(bmp, nullptr);
        auto* rows = static_cast<BYTE*>(bits);
        EXPECT_TRUE(std::all_of(rows, rows + pageBytes, [](BYTE b) { return b == 0; })) << round;
        std::fill(rows, rows + pageBytes, BYTE{0xA5});
        EXPECT_TRUE(DeleteObject(bmp));
    }
    // The layer's filled sections: every pixel's bytes are the fill and the rows' padding zero,
    // whatever the kept rows held before; rows with padding and rows without.
    BITMAPINFO padded = page;
    padded.bmiHeader.biWidth = 613;
    for (const BITMAPINFO* info : {&padded, &page})
        for (const BYTE fill : {BYTE{0xFF}, BYTE{0}, BYTE{0x7F}}) {
            SCOPED_TRACE(std::to_string(info->bmiHeader.biWidth) + " wide, fill " +
                         std::to_string(fill));
            const size_t rowBytes = static_cast<size_t>(info->bmiHeader.biWidth) * 3;
            const size_t stride = (rowBytes + 3) & ~size_t{3};
            void* bits = nullptr;
            HBITMAP bmp = CreateFilledDIBSection(info, fill, &bits);
            ASSERT_NE(bmp, nullptr);
            auto* rows = static_cast<BYTE*>(bits);
            for (size_t y = 0; y < 792; ++y) {
                const BYTE* row = rows + y * stride;
                ASSERT_TRUE(std::all_of(row, row + rowBytes, [&](BYTE b) { return b == fill; }))
                    << y;
                ASSERT_TRUE(std::all_of(row + rowBytes, row + stride, [](BYTE b) {
                    return b == 0;
                })) << y;
            }
            std::fill(rows, rows + stride * 792, BYTE{0xA5});
            EXPECT_TRUE(DeleteObject(bmp));
        }
    // Unfilled sections, 24-bit and 8-bit, on rows just given back full of 0xA5: only the rows'
    // padding is cleared, and an 8-bit one takes its colour table from the header.
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colors[2];
    } unfilled{};
    unfilled.header = padded.bmiHeader;
    unfilled.colors[0] = RGBQUAD{1, 2, 3, 0};
    for (const WORD depth : {WORD{24}, WORD{8}}) {
        SCOPED_TRACE(depth);
        unfilled.header.biBitCount = depth;
        unfilled.header.biClrUsed = 1;
        const size_t rowBytes = size_t{613} * (depth / 8), stride = (rowBytes + 3) & ~size_t{3};
        void* bits = nullptr;
        HBITMAP bmp = CreateUnfilledDIBSection(reinterpret_cast<BITMAPINFO*>(&unfilled), &bits);
        ASSERT_NE(bmp, nullptr);
        auto* rows = static_cast<BYTE*>(bits);
        for (size_t y = 0; y < 792; ++y)
            ASSERT_TRUE(std::all_of(rows + y * stride + rowBytes, rows + (y + 1) * stride,
                                    [](BYTE b) { return b == 0; }))
                << y;
        if (depth == 8) {
            struct {
                BITMAPINFOHEADER header;
                RGBQUAD colors[256];
            } back{};
            back.header = unfilled.header;
            back.header.biClrUsed = 0;
            std::vector<BYTE> indices(stride * 792);
            HDC dc = CreateCompatibleDC(nullptr);
            EXPECT_EQ(792, GetDIBits(dc, bmp, 0, 792, indices.data(),
                                     reinterpret_cast<BITMAPINFO*>(&back), DIB_RGB_COLORS));
            DeleteDC(dc);
            EXPECT_EQ(1u, back.header.biClrUsed);
            EXPECT_EQ(0, std::memcmp(&back.colors[0], &unfilled.colors[0], sizeof(RGBQUAD)));
        }
        std::fill(rows, rows + stride * 792, BYTE{0xA5});
        EXPECT_TRUE(DeleteObject(bmp));
    }
    // Only top-down rows are offered, and filled sections are 24-bit ones.
    void* none = nullptr;
    EXPECT_EQ(nullptr, CreateUnfilledDIBSection(nullptr, &none));
    padded.bmiHeader.biBitCount = 32;
    EXPECT_EQ(nullptr, CreateFilledDIBSection(&padded, 0xFF, &none));
    EXPECT_EQ(nullptr, CreateUnfilledDIBSection(&padded, &none));
    page.bmiHeader.biHeight = 792;
    EXPECT_EQ(nullptr, CreateDIBSection(nullptr, &page, DIB_RGB_COLORS, &none, nullptr, 0));
    EXPECT_EQ(nullptr, CreateFilledDIBSection(&page, 0xFF, &none));
    EXPECT_EQ(nullptr, CreateUnfilledDIBSection(&page, &none));
    // A height too tall to be negated is refused, not turned around.
    padded.bmiHeader.biBitCount = 24;
    for (BITMAPINFO* info : {&page, &padded}) {
        info->bmiHeader.biHeight = INT32_MIN;
        EXPECT_EQ(nullptr, CreateDIBSection(nullptr, info, DIB_RGB_COLORS, &none, nullptr, 0));
        EXPECT_EQ(nullptr, CreateFilledDIBSection(info, 0xFF, &none));
    }
}

// An 8-bit section is its indices until selected; its colour table can follow them (the layer's
// SetDIBSectionColorTable), and then reads back as if the section had been made with it.
TEST(DibBitmapTest, EightBitSectionTakesItsColourTableAfterItsIndices)
{
    const int h = 3;
    const RGBQUAD table[3] = {{10, 20, 30, 0}, {255, 0, 0, 0}, {0, 128, 255, 0}};
    auto index = [](int x, int y) { return (x + 2 * y) % 3; };
    auto colour = [&](int x, int y) {
        const RGBQUAD& q = table[index(x, y)];
        return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue);
    };
    for (int w = 1; w <= 9; ++w) {
        SCOPED_TRACE(w);
        const size_t stride = (static_cast<size_t>(w) + 3) & ~size_t{3};
        struct {
            BITMAPINFOHEADER header;
            RGBQUAD colors[256];
        } dib{};
        dib.header = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, -h, 1, 8, BI_RGB, 0, 0, 0, 0, 1};
        dib.colors[0] = table[1];
        HBITMAP bmp = nullptr;
        BYTE* rows = nullptr;
        ASSERT_NO_FATAL_FAILURE(
            MakeZeroedSection(reinterpret_cast<BITMAPINFO*>(&dib), 8, stride, &bmp, &rows));
        HDC dc = CreateCompatibleDC(nullptr);
        // Made with one colour: every index 0 shows it.
        ExpectTopDownRows(dc, bmp, w, h, [](int, int) { return RGB(0, 0, 255); });
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                rows[static_cast<size_t>(y) * stride + x] = static_cast<BYTE>(index(x, y));
        EXPECT_EQ(3u, SetDIBSectionColorTable(bmp, 3, table));
        std::vector<BYTE> back(stride * h, 0x77);
        dib.header.biClrUsed = 0;
        ASSERT_EQ(h, GetDIBits(dc, bmp, 0, h, back.data(), reinterpret_cast<BITMAPINFO*>(&dib),
                               DIB_RGB_COLORS));
        EXPECT_EQ(3u, dib.header.biClrUsed);
        EXPECT_EQ(0, std::memcmp(rows, back.data(), back.size()));
        EXPECT_EQ(0, std::memcmp(table, dib.colors, sizeof table));
        ExpectTopDownRows(dc, bmp, w, h, colour);
        ExpectPixelsInDc(dc, bmp, w, h, colour);
        // Selected once, it is a 32-bit bitmap: no colour table to set.
        EXPECT_EQ(0u, SetDIBSectionColorTable(bmp, 3, table));
        ExpectTopDownRows(dc, bmp, w, h, colour);
        EXPECT_TRUE(DeleteObject(bmp));
        EXPECT_TRUE(DeleteDC(dc));
    }
    // Only 8-bit sections take a table, of at most 256 entries; a header asking for more is
    // refused.
    BITMAPINFO info{};
    info.bmiHeader =
        BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 4, -2, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP section24 = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(section24, nullptr);
    EXPECT_EQ(0u, SetDIBSectionColorTable(section24, 1, table));
    EXPECT_TRUE(DeleteObject(section24));
    info.bmiHeader.biBitCount = 8;
    info.bmiHeader.biClrUsed = 1; // the one entry info holds
    HBITMAP section8 = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(section8, nullptr);
    std::vector<RGBQUAD> many(257);
    EXPECT_EQ(0u, SetDIBSectionColorTable(section8, 257, many.data()));
    EXPECT_EQ(256u, SetDIBSectionColorTable(section8, 256, many.data()));
    EXPECT_TRUE(DeleteObject(section8));
    info.bmiHeader.biClrUsed = 257;
    EXPECT_EQ(nullptr, CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
}

// A copy from a bitmap still in its packed rows (8-bit with a colour table, or 24-bit) lands on
// the same pixels as one from the same bitmap made into a surface: under a clip, a viewport
// origin, from inside the bitmap, partly off the target, and scaled or past the bitmap's edge
// (drawn the other way).
TEST(DibBitmapTest, CopiesFromPackedRowsEqualCopiesFromTheirSurface)
{
    const int w = 37, h = 23, canvasW = 60, canvasH = 40;
    auto colour = [](int x, int y) { return RGB(x * 7, 255 - y * 9, (x * y) % 251); };
    struct Case {
        const char* name;
        int x, y, cx, cy, xSrc, ySrc, cxSrc, cySrc; // the copy
        int viewportX, viewportY;                   // of the target
        RECT clip;                                  // intersected with the target's; empty: none
    };
    const Case cases[] = {
        {"whole", 3, 4, w, h, 0, 0, w, h, 0, 0, {}},
        {"part of it", 10, 2, 12, 9, 20, 11, 12, 9, 0, 0, {}},
        {"clipped", 0, 0, w, h, 0, 0, w, h, 0, 0, {5, 6, 19, 17}},
        {"viewport origin", 0, 0, w, h, 0, 0, w, h, 7, -3, {2, 2, 30, 30}},
        {"off the target", 40, 30, w, h, 0, 0, w, h, 0, 0, {}},
        {"past its edge", 0, 0, w, h, 8, 5, w, h, 0, 0, {}},
        {"scaled", 1, 1, 2 * w / 3, 2 * h / 3, 0, 0, w, h, 0, 0, {}},
    };
    const RGBQUAD gray{0x80, 0x80, 0x80, 0};
    for (const WORD depth : {WORD{8}, WORD{24}}) {
        // A bitmap of depth bits with the colours above: the 8-bit one with a table of them.
        struct {
            BITMAPINFOHEADER header;
            RGBQUAD colors[256];
        } dib{};
        dib.header = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, -h, 1, depth, BI_RGB, 0, 0, 0,
                                      depth == 8 ? 256u : 0u,   0};
        const auto make = [&] {
            void* bits = nullptr;
            HBITMAP bmp = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&dib),
                                           DIB_RGB_COLORS, &bits, nullptr, 0);
            if (bmp == nullptr) return bmp;
            const size_t stride = (static_cast<size_t>(w) * (depth / 8) + 3) & ~size_t{3};
            std::vector<RGBQUAD> table;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const COLORREF c = colour(x, y);
                    BYTE* p = static_cast<BYTE*>(bits) + static_cast<size_t>(y) * stride +
                              static_cast<size_t>(x) * (depth / 8);
                    if (depth == 24) {
                        p[0] = GetBValue(c), p[1] = GetGValue(c), p[2] = GetRValue(c);
                        continue;
                    }
                    // 256 colours at most: the first pixels each a colour of their own, the
                    // rest runs of nine pixels of one colour (a page's runs, cut by the copy's
                    // eight-pixel steps at every place).
                    if (table.size() < 255) {
                        table.push_back(RGBQUAD{GetBValue(c), GetGValue(c), GetRValue(c), 0});
                        *p = static_cast<BYTE>(table.size() - 1);
                        continue;
                    }
                    *p = static_cast<BYTE>((x / 9 * 37 + y * 11) % 256);
                }
            if (depth == 8) {
                table.resize(255);
                table.push_back(gray);
                SetDIBSectionColorTable(bmp, 256, table.data());
            }
            return bmp;
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(depth) + " bits, " + c.name);
            std::vector<COLORREF> results[2];
            for (int bound = 0; bound < 2; ++bound) {
                HBITMAP bmp = make();
                ASSERT_NE(bmp, nullptr);
                HDC src = CreateCompatibleDC(nullptr);
                HGDIOBJ srcOld = SelectObject(src, bmp);
                // Reading a pixel through the DC makes the bitmap a surface.
                if (bound == 1) GetPixel(src, 0, 0);
                HDC dst = CreateCompatibleDC(nullptr);
                HBITMAP canvas = CreateCompatibleBitmap(nullptr, canvasW, canvasH);
                HGDIOBJ dstOld = SelectObject(dst, canvas);
                const RECT all{0, 0, canvasW, canvasH};
                FillRect(dst, &all, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
                SetViewportOrgEx(dst, c.viewportX, c.viewportY, nullptr);
                if (c.clip.right > c.clip.left)
                    IntersectClipRect(dst, c.clip.left, c.clip.top, c.clip.right, c.clip.bottom);
                EXPECT_TRUE(StretchBlt(dst, c.x, c.y, c.cx, c.cy, src, c.xSrc, c.ySrc, c.cxSrc,
                                       c.cySrc, SRCCOPY));
                SetViewportOrgEx(dst, 0, 0, nullptr);
                SelectClipRgn(dst, nullptr);
                for (int y = 0; y < canvasH; ++y)
                    for (int x = 0; x < canvasW; ++x)
                        results[bound].push_back(GetPixel(dst, x, y));
                BITMAP bm{};
                ASSERT_EQ(static_cast<int>(sizeof bm), GetObjectW(bmp, sizeof bm, &bm));
                // Only a plain copy leaves the rows as they are.
                if (bound == 0 && c.cx == c.cxSrc && std::string(c.name) != "past its edge") {
                    EXPECT_EQ(depth, bm.bmBitsPixel);
                }
                SelectObject(dst, dstOld);
                SelectObject(src, srcOld);
                EXPECT_TRUE(DeleteObject(canvas));
                EXPECT_TRUE(DeleteObject(bmp));
                EXPECT_TRUE(DeleteDC(dst));
                EXPECT_TRUE(DeleteDC(src));
            }
            ASSERT_EQ(results[0].size(), results[1].size());
            int differing = 0;
            for (size_t i = 0; i < results[0].size(); ++i)
                differing += results[0][i] != results[1][i];
            EXPECT_EQ(0, differing);
            // Something was copied: the copy is not all white.
            EXPECT_NE(std::count(results[1].begin(), results[1].end(), RGB(255, 255, 255)),
                      static_cast<long>(results[1].size()));
        }
    }
}

TEST(DibBitmapTest, ThirtyTwoBitTopDownAndRefusedHeaders)
{
    const int w = 3, h = 2;
    BITMAPINFO info{};
    info.bmiHeader =
        BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    std::vector<BYTE> bits(static_cast<size_t>(w) * h * 4, 0);
    bits[0] = 10;                                         // top-left blue
    bits[(static_cast<size_t>(1) * w + 2) * 4 + 2] = 200; // bottom-right red
    HBITMAP bmp =
        CreateDIBitmap(nullptr, &info.bmiHeader, CBM_INIT, bits.data(), &info, DIB_RGB_COLORS);
    ASSERT_NE(bmp, nullptr);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, bmp);
    EXPECT_EQ(RGB(0, 0, 10), GetPixel(dc, 0, 0));
    EXPECT_EQ(RGB(200, 0, 0), GetPixel(dc, 2, 1));
    SelectObject(dc, old);
    EXPECT_TRUE(DeleteObject(bmp));

    struct Case {
        const char* name;
        LONG width;
        LONG height;
        WORD bitCount;
        DWORD colors;
        DWORD compression;
    };
    const Case refused[] = {
        {"no width", 0, 2, 32, 0, BI_RGB},
        {"no height", 3, 0, 32, 0, BI_RGB},
        {"wider than GDI allows", 40000, 2, 32, 0, BI_RGB},
        {"16 bits", 3, 2, 16, 0, BI_RGB},
        {"more than 256 colours", 3, 2, 8, 257, BI_RGB},
        {"compressed", 3, 2, 8, 2, 1},
    };
    std::vector<BYTE> any(4096, 0);
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        DibInfo dib = PaletteDib(c.width, c.height, 0);
        dib.header.biBitCount = c.bitCount;
        dib.header.biClrUsed = c.colors;
        dib.header.biCompression = c.compression;
        EXPECT_EQ(nullptr, CreateDIBitmap(nullptr, &dib.header, CBM_INIT, any.data(), dib.Info(),
                                          DIB_RGB_COLORS));
    }
    // Without CBM_INIT: a black bitmap of the size, the bits unread.
    DibInfo plain = PaletteDib(4, 4, 2);
    HBITMAP blank = CreateDIBitmap(nullptr, &plain.header, 0, nullptr, nullptr, DIB_RGB_COLORS);
    ASSERT_NE(blank, nullptr);
    old = SelectObject(dc, blank);
    EXPECT_EQ(RGB(0, 0, 0), GetPixel(dc, 3, 3));
    SelectObject(dc, old);
    EXPECT_TRUE(DeleteObject(blank));
    EXPECT_TRUE(DeleteDC(dc));
}

} // namespace
