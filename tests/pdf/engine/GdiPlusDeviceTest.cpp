// The GDI+ device's own rules: path conversion, dashes, the clamp, the draw stack, GDI+'s
// start and stop, how images are routed, pattern tiles, blending, soft masks and Type 3 text
// as outlines. Pages come from the PDF writer; pixels are read off the memory DC.
#include "pdf/engine/GdiPlusDevice.h"

#include "tests/support/PdfWriter.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace Gdiplus;
using namespace gdiplus_device;

namespace {

// The user pointer must be the vector given when the callback was registered. push_back makes a
// string of the message, so the kept text does not depend on MuPDF's own buffer.
void CollectWarning(void* user, const char* message)
{
    static_cast<std::vector<std::string>*>(user)->push_back(message);
}

// A white memory DC of w x h pixels with a device on it, in a context whose warnings are kept.
class DeviceRun {
public:
    // clip: where the device may draw, the target's pixels when empty.
    DeviceRun(int w, int h, fz_rect clip = fz_empty_rect) : m_target(w, h)
    {
        // A clip may also reach beyond the bitmap, which the layer test uses to ask for a layer
        // far larger than the DC.
        if (fz_is_empty_rect(clip))
            clip = fz_make_rect(0, 0, static_cast<float>(w), static_cast<float>(h));
        ctx.reset(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
        // The context keeps the address of the warnings member, so a DeviceRun has to stay where
        // it was built while the context can still warn.
        fz_set_warning_callback(ctx.get(), CollectWarning, &warnings);
        fz_context* c = ctx.get();
        HDC target = m_target.dc;
        // MuPDF reports errors by longjmp, after which a changed local is reliable only when
        // volatile. If creation throws, made is still null, dev stays null and Close has nothing
        // to do.
        fz_device* volatile made = nullptr;
        FzGuard(c, [&] { made = NewGdiPlusDevice(c, target, clip); });
        dev = made;
    }
    // Runs before the members are destroyed, so the device goes while its context, its DC and the
    // warnings list still exist. After an explicit Close it does nothing more.
    ~DeviceRun() { Close(); }
    // Runs the first page of a PDF at 72 dpi, y downwards as on screen.
    void RunPdf(const std::string& bytes)
    {
        fz_context* c = ctx.get();
        fz_device* d = dev;
        const std::string* data = &bytes;
        ASSERT_TRUE(FzGuard(c, [&] {
            // The memory stream reads the caller's bytes in place, without a copy, so they must
            // outlive it; it is dropped before this method returns.
            fz_stream* stm = fz_open_memory(c, reinterpret_cast<const unsigned char*>(data->data()),
                                            data->size());
            pdf_document* doc = nullptr;
            fz_page* page = nullptr;
            fz_try(c)
            {
                doc = pdf_open_document_with_stream(c, stm);
                page = fz_load_page(c, &doc->super, 0);
                const fz_rect box = fz_bound_page(c, page);
                // Moves the top left corner of the page's bounds to (0, 0) of the DC, wherever the
                // page box starts. On a page 100 points high, a PDF point at (10, 10) from the
                // bottom left lands at (10, 90).
                fz_run_page(c, page, d, fz_translate(-box.x0, -box.y0), nullptr);
            }
            fz_always(c)
            {
                // Runs on success and on failure alike, in the reverse order of opening. Whatever
                // was not reached is still null, which the drop functions accept.
                fz_drop_page(c, page);
                pdf_drop_document(c, doc);
                fz_drop_stream(c, stm);
            }
            // The error has to leave the block again: FzGuard then returns false and the assertion
            // around it fails the test. Swallowed here, a broken page would pass as an empty one.
            fz_catch(c) fz_rethrow(c);
        }));
    }
    // False when closing the device failed: the page is not whole.
    bool Close()
    {
        // Null means already closed or never made, and both count as closed. This is what lets a
        // test call Close and leave the destructor to call it again.
        if (dev == nullptr) return true;
        fz_context* c = ctx.get();
        fz_device* d = dev;
        // Closing can throw, so it is guarded and its outcome kept for the caller. The drop below
        // happens either way, so a failed close does not leak the device.
        const bool closed = FzGuard(c, [&] { fz_close_device(c, d); });
        fz_drop_device(c, d);
        // MuPDF counts repeats of the same warning and reports the count on a flush. Flushing here
        // delivers it while the list is alive and before the test looks for its text.
        fz_flush_warnings(c);
        dev = nullptr;
        return closed;
    }
    // The value reads 0xRRGGBB: a pure red fill gives 0xFF0000 and untouched paper 0xFFFFFF.
    unsigned Pixel(int x, int y) const { return m_target.Pixel(x, y); }
    // Matches any part of any message kept so far, so a test can name the fixed words of a warning
    // that also carries numbers. Warnings raised while closing are there only after Close.
    bool Warned(const std::string& text) const
    {
        return std::any_of(warnings.begin(), warnings.end(),
                           [&](const std::string& w) { return w.find(text) != std::string::npos; });
    }

    FzContextPtr ctx;
    std::vector<std::string> warnings;
    fz_device* dev = nullptr;

private:
    WhiteMemoryDc m_target;
};

// One page of w x h points with this content and these resources.
std::string OnePage(const std::string& content, const std::string& resources = "<<>>", int w = 100,
                    int h = 100, const std::vector<std::string>& extra = {})
{
    PdfWriter pdf = PdfWriter::Pages(1);
    // Object 3 is the page, under the page tree in object 2, and object 4 its content. At 72 dpi
    // one point is one pixel, so w and h usually equal the size of the DC.
    pdf.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w) + " " +
                   std::to_string(h) + "] /Resources " + resources + " /Contents 4 0 R >>");
    pdf.SetStream(4, "<< >>", content);
    // Extra objects are numbered from 5 in list order, so resources name the first as 5 0 R and
    // the second as 6 0 R. Reordering the list breaks those references.
    for (size_t i = 0; i < extra.size(); ++i)
        pdf.Set(5 + static_cast<int>(i), extra[i]);
    return pdf.Build();
}

std::string Stream(const std::string& dict, const std::string& data)
{
    // Length counts the data alone; the newline before endstream is not part of it. The result is
    // a whole object body, fit for the extra list of OnePage.
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
           "\nendstream";
}

// M and L need one x, y pair, C needs two control points and the end point, six numbers in all,
// and Z needs none. MakePath indexes xy without looking at its size, so each step must bring its
// full count.
struct PathStep {
    char op;
    std::vector<float> xy;
};

// The caller owns the path and releases it with fz_drop_path. An op other than the four letters
// adds nothing.
fz_path* MakePath(fz_context* ctx, const std::vector<PathStep>& steps)
{
    fz_path* path = fz_new_path(ctx);
    for (const PathStep& s : steps) {
        switch (s.op) {
        case 'M': fz_moveto(ctx, path, s.xy[0], s.xy[1]); break;
        case 'L': fz_lineto(ctx, path, s.xy[0], s.xy[1]); break;
        case 'C':
            fz_curveto(ctx, path, s.xy[0], s.xy[1], s.xy[2], s.xy[3], s.xy[4], s.xy[5]);
            break;
        case 'Z': fz_closepath(ctx, path); break;
        }
    }
    return path;
}

TEST(GdiPlusDeviceTest, PathsConvertByTheMoveAndCloseRules)
{
    struct Case {
        const char* what;
        std::vector<PathStep> steps;
        std::vector<BYTE> types;
    };
    // In GDI+ point types 0 starts a figure, 1 ends a line, 3 belongs to a Bezier curve, and 0x80
    // added to a point closes its figure. In the last case the mark falls on (5, 5); the current
    // point is then back at (0, 0), so the line to (0, 9) needs a new start there, giving 0, 1.
    const Case cases[] = {
        {"a move closed at once adds nothing", {{'M', {1, 1}}, {'Z', {}}}, {}},
        {"a trailing move adds nothing", {{'M', {1, 1}}, {'L', {2, 2}}, {'M', {5, 5}}}, {0, 1}},
        {"a move followed by a move adds nothing",
         {{'M', {1, 1}}, {'M', {3, 3}}, {'L', {4, 4}}},
         {0, 1}},
        {"a curve is three Bezier points",
         {{'M', {0, 0}}, {'C', {1, 1, 2, 2, 3, 3}}},
         {0, 3, 3, 3}},
        {"a close before a line restarts the subpath",
         {{'M', {0, 0}}, {'L', {5, 0}}, {'L', {5, 5}}, {'Z', {}}, {'L', {0, 9}}},
         {0, 1, 1 | 0x80, 0, 1}},
    };
    FzContextPtr ctx(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fz_path* path = MakePath(ctx.get(), c.steps);
        auto converted = ConvertPath(ctx.get(), path, fz_identity, false, false);
        // The converted path is read after this, so it must hold its own points and not lean on
        // the MuPDF path.
        fz_drop_path(ctx.get(), path);
        EXPECT_EQ(converted->types, c.types);
    }
}

TEST(GdiPlusDeviceTest, PathsAreTransformedLengthenedAndClamped)
{
    FzContextPtr ctx(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
    fz_context* c = ctx.get();
    // A zero-length segment for round caps grows by a hundredth of a device pixel.
    fz_path* dot = MakePath(c, {{'M', {10, 10}}, {'L', {10, 10}}});
    // The scale puts both points at (20, 20). The expected growth is 0.01 and not 0.02, so the
    // lengthening is measured after the transform.
    auto lengthened = ConvertPath(c, dot, fz_scale(2, 2), true, false);
    auto plain = ConvertPath(c, dot, fz_scale(2, 2), false, false);
    fz_drop_path(c, dot);
    ASSERT_EQ(lengthened->points.size(), 2u);
    EXPECT_NEAR(lengthened->points[1].X - lengthened->points[0].X, 0.01f, 1e-4);
    EXPECT_EQ(plain->points[1].X, plain->points[0].X);
    // Far-out points stop at 2^20 device pixels, whatever the scale.
    fz_path* far = MakePath(c, {{'M', {-1e9f, 0}}, {'L', {1e9f, 3e7f}}});
    // Scaled by 4 the ends lie at x = -4e9 and 4e9 and y = 1.2e8, all past 2^20 = 1048576, so each
    // checked coordinate must sit exactly on the limit with its sign kept.
    auto clamped = ConvertPath(c, far, fz_scale(4, 4), false, true);
    fz_drop_path(c, far);
    ASSERT_EQ(clamped->points.size(), 2u);
    EXPECT_FLOAT_EQ(clamped->points[0].X, -kCoordinateLimit);
    EXPECT_FLOAT_EQ(clamped->points[1].X, kCoordinateLimit);
    EXPECT_FLOAT_EQ(clamped->points[1].Y, kCoordinateLimit);
    // The true passed last to ConvertPath selects the even-odd rule, which GDI+ calls alternate
    // filling.
    EXPECT_EQ(clamped->GetFillMode(), FillModeAlternate);
}

TEST(GdiPlusDeviceTest, DashListsBecomePenPatterns)
{
    struct Case {
        const char* what;
        std::vector<float> dashes;
        float width;
        fz_linecap cap;
        std::vector<float> pattern;
        bool invisible;
    };
    // GDI+ measures dashes in pen widths: 3 at width 1.5 is 2, and a lone entry serves as dash and
    // gap. Round caps add a width to the dash and take one from the gap, so 2, 1 becomes 3, 0, and
    // 0, 12 at width 6 goes from 0, 2 to 1, 1. With all entries zero the pattern still holds
    // positive numbers, and the invisible flag alone tells that nothing is to be drawn.
    const Case cases[] = {
        {"one entry is repeated, in line widths", {3}, 1.5f, FZ_LINECAP_BUTT, {2, 2}, false},
        {"round dash caps lend a width from gap to dash",
         {2, 1},
         1,
         FZ_LINECAP_ROUND,
         {3, 0},
         false},
        {"all zero draws nothing", {0, 0}, 1, FZ_LINECAP_BUTT, {0.1f, 0.1f}, true},
        {"a round dot keeps its spacing", {0, 12}, 6, FZ_LINECAP_ROUND, {1, 1}, false},
        {"solid", {}, 1, FZ_LINECAP_BUTT, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Value initialisation zeroes what the cases do not set, such as the dash phase, so the
        // pattern depends on the four fields filled below.
        fz_stroke_state st{};
        st.linewidth = c.width;
        st.dash_cap = c.cap;
        st.dash_len = static_cast<int>(c.dashes.size());
        std::copy(c.dashes.begin(), c.dashes.end(), st.dash_list);
        bool invisible = false;
        EXPECT_EQ(DashPattern(st, 1, &invisible), c.pattern);
        EXPECT_EQ(invisible, c.invisible);
    }
}

TEST(GdiPlusDeviceTest, GdiplusStartsOnceForTwoDevicesAndStopsWithTheLast)
{
    // Counts are compared with the value at the start, so users of GDI+ elsewhere in the process
    // do not upset the test.
    const int before = GdiplusUsers();
    {
        DeviceRun first(10, 10);
        DeviceRun second(10, 10);
        EXPECT_EQ(GdiplusUsers(), before + 2);
        // Close gives up this device's use at once. When the block ends, the destructor finds no
        // device left and must not count it down a second time.
        first.Close();
        EXPECT_EQ(GdiplusUsers(), before + 1);
    }
    EXPECT_EQ(GdiplusUsers(), before);
}

TEST(GdiPlusDeviceTest, TheDrawStackIsKeptAndAnOpenStackIsReported)
{
    // A pop with only the base item changes nothing; an empty clip hides what follows it.
    DeviceRun run(100, 100);
    fz_context* c = run.ctx.get();
    run.dev->pop_clip(c, run.dev); // MuPDF itself refuses the unbalanced call
    fz_path* none = fz_new_path(c);
    // A path without any points has no inside, so as a clip it lets nothing through. The infinite
    // scissor makes sure that the path itself does the hiding.
    fz_clip_path(c, run.dev, none, 0, fz_identity, fz_infinite_rect);
    fz_drop_path(c, none);
    // Three points and a close make a triangle, covering the part where x is greater than y. That
    // is why the test reads (35, 15), and (85, 65) for the second shape.
    fz_path* square = MakePath(c, {{'M', {10, 10}}, {'L', {40, 10}}, {'L', {40, 40}}, {'Z', {}}});
    const float red[3] = {1, 0, 0};
    fz_fill_path(c, run.dev, square, 0, fz_identity, fz_device_rgb(c), red, 1,
                 fz_default_color_params);
    fz_pop_clip(c, run.dev);
    EXPECT_EQ(run.Pixel(35, 15), 0xFFFFFFu);
    // The same fill again, now after the pop: it shows, which proves that the clip hid the first
    // one and that the pop lifted it.
    fz_fill_path(c, run.dev, square, 0, fz_identity, fz_device_rgb(c), red, 1,
                 fz_default_color_params);
    EXPECT_EQ(run.Pixel(35, 15), 0xFF0000u);
    // A group left open: its content never reaches the page, and freeing says so.
    fz_begin_group(c, run.dev, fz_make_rect(0, 0, 100, 100), nullptr, 1, 0, FZ_BLEND_MULTIPLY, 1);
    fz_path* other = MakePath(c, {{'M', {60, 60}}, {'L', {90, 60}}, {'L', {90, 90}}, {'Z', {}}});
    fz_fill_path(c, run.dev, other, 0, fz_identity, fz_device_rgb(c), red, 1,
                 fz_default_color_params);
    fz_drop_path(c, square);
    fz_drop_path(c, other);
    run.Close();
    EXPECT_TRUE(run.Warned("draw stack is not empty"));
    EXPECT_EQ(run.Pixel(85, 65), 0xFFFFFFu);
    EXPECT_EQ(run.Pixel(35, 15), 0xFF0000u);
}

TEST(GdiPlusDeviceTest, ImagesTakeTheRouteTheirScaleCallsFor)
{
    FzContextPtr ctx(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
    fz_context* c = ctx.get();
    // Gives a pixmap of varied samples, the values wrapping at 256. The caller drops it.
    auto pixmap = [&](int w, int h, int alpha) {
        fz_pixmap* p = fz_new_pixmap(c, fz_device_rgb(c), w, h, nullptr, alpha);
        p->flags &= ~FZ_PIXMAP_FLAG_INTERPOLATE; // as a PDF image without /Interpolate
        for (int i = 0; i < p->h * p->stride; ++i)
            p->samples[i] = static_cast<unsigned char>(i * 7);
        return p;
    };
    struct Case {
        const char* what;
        int w, h, alpha;
        fz_matrix m;
        bool dontInterpolate;
        PixmapRoute route;
    };
    // The matrix maps the unit square to the device, so fz_scale(300, 300) is a picture 300 pixels
    // wide, three times the 100 samples. Enlarging 1.5 times is smoothed unless interpolation is
    // turned off. Halving an opaque picture goes to the software reduction, but alpha rules that
    // out. Rotation rules out both special routes and leaves plain nearest or smooth drawing.
    const Case cases[] = {
        {"300 x 300 from 100 x 100", 100, 100, 0, fz_scale(300, 300), false,
         PixmapRoute::NearestEnlarged},
        {"150 x 150 from 100 x 100", 100, 100, 0, fz_scale(150, 150), false, PixmapRoute::Smooth},
        {"150 x 150 without interpolation", 100, 100, 0, fz_scale(150, 150), true,
         PixmapRoute::NearestEnlarged},
        {"1000 x 800 halved", 1000, 800, 0, fz_scale(500, 400), false,
         PixmapRoute::SoftwareReduced},
        {"1000 x 800 with alpha halved", 1000, 800, 1, fz_scale(500, 400), false,
         PixmapRoute::Smooth},
        {"rotated and enlarged", 100, 100, 0, fz_concat(fz_scale(300, 300), fz_rotate(30)), false,
         PixmapRoute::Nearest},
        {"rotated and reduced", 1000, 800, 0, fz_concat(fz_scale(500, 400), fz_rotate(30)), false,
         PixmapRoute::Smooth},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fz_pixmap* p = pixmap(k.w, k.h, k.alpha);
        EXPECT_EQ(ChoosePixmapRoute(p, k.m, k.dontInterpolate), k.route);
        fz_drop_pixmap(c, p);
    }
}

TEST(GdiPlusDeviceTest, AreaAverageReductionKeepsTheMeanOfEachArea)
{
    FzContextPtr ctx(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
    fz_context* c = ctx.get();
    fz_pixmap* src = fz_new_pixmap(c, fz_device_gray(c), 4, 2, nullptr, 0);
    const unsigned char values[8] = {0, 100, 200, 200, 50, 150, 0, 40};
    // Gray without alpha is one byte per pixel, so the rows follow each other without gaps: 0,
    // 100, 200, 200 and then 50, 150, 0, 40.
    std::memcpy(src->samples, values, 8);
    fz_pixmap* half = ScalePixmapAreaAverage(c, src, 2, 1);
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(half->samples[0], 75);  // (0 + 100 + 50 + 150) / 4
    EXPECT_EQ(half->samples[1], 110); // (200 + 200 + 0 + 40) / 4
    // Four columns into three is the uneven case: each result pixel covers 4/3 columns on two
    // rows, an area of 8/3. The first sums 0 + 50 + 250 / 3 = 133.3, and divided by 8/3 that is
    // 50.
    fz_pixmap* third = ScalePixmapAreaAverage(c, src, 3, 1);
    ASSERT_NE(third, nullptr);
    // The first of three covers a whole and a third source column on both rows.
    EXPECT_EQ(third->samples[0], static_cast<int>((0 + 50 + (100 + 150) / 3.0) / (8 / 3.0) + 0.5));
    fz_drop_pixmap(c, half);
    fz_drop_pixmap(c, third);
    fz_drop_pixmap(c, src);
}

TEST(GdiPlusDeviceTest, AOneByOneImageAtHalfAlphaFillsItsPlaceWithHalfItsAlpha)
{
    // Sample alpha 128 at 0.5: alpha 64 over white.
    DeviceRun run(20, 20);
    fz_context* c = run.ctx.get();
    fz_pixmap* p = fz_new_pixmap(c, fz_device_rgb(c), 1, 1, nullptr, 1);
    // MuPDF pixmaps hold colour already multiplied by alpha, so blue 128 with alpha 128 is full
    // blue at half strength.
    p->samples[0] = 0, p->samples[1] = 0, p->samples[2] = 128, p->samples[3] = 128;
    fz_image* image = fz_new_image_from_pixmap(c, p, nullptr);
    fz_fill_image(c, run.dev, image, fz_make_matrix(10, 0, 0, 10, 5, 5), 0.5f,
                  fz_default_color_params);
    fz_drop_image(c, image);
    fz_drop_pixmap(c, p);
    run.Close();
    // White keeps about 191 of every channel and the image adds 64 of blue, so blue stays at 255
    // while red drops to 191. The matrix puts the image on (5, 5) to (15, 15), which holds (10,
    // 10) but not (2, 2).
    const unsigned px = run.Pixel(10, 10);
    EXPECT_NEAR(static_cast<int>(px & 0xFF), 255, 1);
    EXPECT_NEAR(static_cast<int>((px >> 16) & 0xFF), 255 - 64, 1);
    EXPECT_EQ(run.Pixel(2, 2), 0xFFFFFFu);
}

TEST(GdiPlusDeviceTest, BlendFormulasOnEightBitColours)
{
    // b is the backdrop, s the source drawn on it and r the expected result, three channels each.
    struct Case {
        int mode;
        unsigned char b[3], s[3], r[3];
    };
    // Multiply gives 128 * 128 / 255 = 64 and screen 128 + 128 - 64 = 192. Dodge and burn include
    // the ends where their division would be by zero: dodging black with 255 stays black, burning
    // white with 0 stays white. Overlay is hard light with backdrop and source exchanged, so its
    // row repeats the hard light numbers with b and s swapped.
    const Case cases[] = {
        {FZ_BLEND_NORMAL, {10, 20, 30}, {200, 100, 0}, {200, 100, 0}},
        {FZ_BLEND_MULTIPLY, {255, 128, 0}, {128, 128, 255}, {128, 64, 0}},
        {FZ_BLEND_SCREEN, {255, 128, 0}, {128, 128, 0}, {255, 192, 0}},
        {FZ_BLEND_DARKEN, {10, 200, 30}, {100, 100, 100}, {10, 100, 30}},
        {FZ_BLEND_LIGHTEN, {10, 200, 30}, {100, 100, 100}, {100, 200, 100}},
        {FZ_BLEND_DIFFERENCE, {10, 200, 30}, {100, 100, 100}, {90, 100, 70}},
        {FZ_BLEND_EXCLUSION, {255, 0, 128}, {255, 255, 0}, {0, 255, 128}},
        {FZ_BLEND_COLOR_DODGE, {0, 100, 100}, {255, 0, 155}, {0, 100, 255}},
        {FZ_BLEND_COLOR_BURN, {255, 100, 100}, {0, 255, 100}, {255, 100, 0}},
        {FZ_BLEND_HARD_LIGHT, {100, 100, 100}, {0, 255, 127}, {0, 255, 99}},
        {FZ_BLEND_OVERLAY, {0, 255, 127}, {100, 100, 100}, {0, 255, 99}},
        // Grey sources and backdrops: no hue or saturation to take, luminosity moves.
        {FZ_BLEND_LUMINOSITY, {50, 50, 50}, {200, 200, 200}, {200, 200, 200}},
        {FZ_BLEND_COLOR, {200, 200, 200}, {50, 50, 50}, {200, 200, 200}},
        {FZ_BLEND_SATURATION, {60, 60, 60}, {255, 0, 0}, {60, 60, 60}},
        {FZ_BLEND_HUE, {60, 60, 60}, {255, 0, 0}, {60, 60, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        unsigned char out[3];
        // The formulas may round either way, as with 2 * 127 * 100 / 255 = 99.6 in hard light, so
        // each channel may be off by one.
        BlendPixel(c.mode, c.b, c.s, out);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(out[i], c.r[i], 1) << "channel " << i;
    }
}

TEST(GdiPlusDeviceTest, ALuminosityMaskOverBlackShowsOnlyWhereItsContentIsWhite)
{
    DeviceRun run(100, 100);
    fz_context* c = run.ctx.get();
    const float black[3] = {0, 0, 0}, white[3] = {1, 1, 1}, blue[3] = {0, 0, 1};
    fz_path* left =
        MakePath(c, {{'M', {0, 0}}, {'L', {50, 0}}, {'L', {50, 100}}, {'L', {0, 100}}, {'Z', {}}});
    fz_path* all = MakePath(
        c, {{'M', {0, 0}}, {'L', {100, 0}}, {'L', {100, 100}}, {'L', {0, 100}}, {'Z', {}}});
    // With luminosity asked for, the brightness of the mask's content decides what shows. The
    // black backdrop counts as 0, so the right half, where nothing is painted, hides what is drawn
    // through it.
    fz_begin_mask(c, run.dev, fz_make_rect(0, 0, 100, 100), 1, fz_device_rgb(c), black,
                  fz_default_color_params);
    fz_fill_path(c, run.dev, left, 0, fz_identity, fz_device_rgb(c), white, 1,
                 fz_default_color_params);
    // Ends the mask's own content and puts the mask in force as a clip. The blue fill goes through
    // it, and pop_clip must follow to take it off again.
    fz_end_mask(c, run.dev);
    fz_fill_path(c, run.dev, all, 0, fz_identity, fz_device_rgb(c), blue, 1,
                 fz_default_color_params);
    fz_pop_clip(c, run.dev);
    fz_drop_path(c, left);
    fz_drop_path(c, all);
    run.Close();
    EXPECT_EQ(run.Pixel(25, 50), 0x0000FFu);
    EXPECT_EQ(run.Pixel(75, 50), 0xFFFFFFu);
    EXPECT_FALSE(run.Warned("draw stack"));
}

TEST(GdiPlusDeviceTest, BlendingNeedsALayerBelowAndTheFirstPlainGroupIsFlattenedOverWhite)
{
    struct Case {
        const char* what;
        bool outerGroup;
        unsigned expected;
        bool warned;
    };
    // Green multiplied with white stays green; with no layer below, the group is drawn plainly.
    const Case cases[] = {
        {"multiply inside the page's first group", true, 0x00FF00u, false},
        {"multiply straight on the page", false, 0x00FF00u, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        DeviceRun run(40, 40);
        fz_context* c = run.ctx.get();
        const float green[3] = {0, 1, 0};
        fz_path* all = MakePath(
            c, {{'M', {0, 0}}, {'L', {40, 0}}, {'L', {40, 40}}, {'L', {0, 40}}, {'Z', {}}});
        if (k.outerGroup)
            fz_begin_group(c, run.dev, fz_make_rect(0, 0, 40, 40), nullptr, 1, 0, 0, 1);
        // The inner group is not isolated and multiplies with what lies below it, so it needs a
        // layer to read from; the outer group, when there is one, provides it.
        fz_begin_group(c, run.dev, fz_make_rect(0, 0, 40, 40), nullptr, 0, 0, FZ_BLEND_MULTIPLY, 1);
        fz_fill_path(c, run.dev, all, 0, fz_identity, fz_device_rgb(c), green, 1,
                     fz_default_color_params);
        fz_end_group(c, run.dev);
        if (k.outerGroup) fz_end_group(c, run.dev);
        fz_drop_path(c, all);
        run.Close();
        // Both cases end in green, so the colour cannot tell them apart and the warning does. The
        // colour still matters for the nested case: multiplied with black instead of white, green
        // would vanish.
        EXPECT_EQ(run.Pixel(20, 20), k.expected);
        EXPECT_EQ(run.Warned("background stack item required for blending"), k.warned);
        EXPECT_FALSE(run.Warned("draw stack is not empty"));
    }
}

// A group or a soft mask whose layer cannot be made (here one larger than any bitmap, which is
// refused before anything is allocated) fails the page when the device closes: what it held is
// not on the page, and the page must not pass as drawn.
TEST(GdiPlusDeviceTest, ALayerThatCannotBeMadeFailsThePage)
{
    struct Case {
        const char* what;
        bool mask;
        float side; // of the layer, in pixels
        bool whole;
    };
    const Case cases[] = {
        {"a group", false, 40, true},
        {"a soft mask", true, 40, true},
        {"a group larger than any bitmap", false, 30000, false},
        {"a soft mask larger than any bitmap", true, 30000, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The clip is as large as the biggest layer asked for. With the default clip, the 40 x 40
        // target would bound the drawing area in every case.
        DeviceRun run(40, 40, fz_make_rect(0, 0, 30000, 30000));
        fz_context* c = run.ctx.get();
        const fz_rect area = fz_make_rect(0, 0, k.side, k.side);
        const float green[3] = {0, 1, 0};
        fz_path* all = MakePath(
            c, {{'M', {0, 0}}, {'L', {40, 0}}, {'L', {40, 40}}, {'L', {0, 40}}, {'Z', {}}});
        if (k.mask) {
            // An alpha mask, without luminosity or backdrop colour: the opaque green fill makes it
            // let everything through, so the colour used here does not matter.
            fz_begin_mask(c, run.dev, area, 0, nullptr, nullptr, fz_default_color_params);
            fz_fill_path(c, run.dev, all, 0, fz_identity, fz_device_rgb(c), green, 1,
                         fz_default_color_params);
            fz_end_mask(c, run.dev);
        } else {
            fz_begin_group(c, run.dev, area, nullptr, 1, 0, FZ_BLEND_NORMAL, 1);
        }
        fz_fill_path(c, run.dev, all, 0, fz_identity, fz_device_rgb(c), green, 1,
                     fz_default_color_params);
        // A mask is taken off by pop_clip and a group by end_group. The calls stay balanced even
        // when the layer was refused, so the device must still keep an item for it, or the draw
        // stack warning checked below would appear.
        if (k.mask)
            fz_pop_clip(c, run.dev);
        else
            fz_end_group(c, run.dev);
        fz_drop_path(c, all);
        // The drawing calls above return nothing, so a refused layer shows first in the result of
        // Close.
        EXPECT_EQ(k.whole, run.Close());
        EXPECT_FALSE(run.Warned("draw stack"));
        // A page that failed promises nothing about its pixels, so they are read only when it is
        // whole.
        if (k.whole) {
            EXPECT_EQ(run.Pixel(20, 20), 0x00FF00u);
        }
    }
}

TEST(GdiPlusDeviceTest, APatternOfMoreCellsThanPixelsIsSkipped)
{
    // 0.001-point cells over a 40 x 40 point area: 1.6 billion cells, 1600 pixels. Stamping
    // even one cell per pixel of a large clip would take minutes.
    const std::string cell = Stream("/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1 1] "
                                    "/XStep 0.001 /YStep 0.001 /Resources <<>>",
                                    "1 0 0 rg 0 0 1 1 re f");
    DeviceRun run(40, 40);
    run.RunPdf(OnePage("/Pattern cs /P scn 0 0 40 40 re f", "<< /Pattern << /P 5 0 R >> >>", 40, 40,
                       {cell}));
    run.Close();
    // White alone could also mean that the page never ran; the warning shows that the pattern was
    // reached and skipped on purpose.
    EXPECT_TRUE(run.Warned("cells over"));
    EXPECT_FALSE(run.Warned("draw stack"));
    EXPECT_EQ(run.Pixel(20, 20), 0xFFFFFFu);
}

TEST(GdiPlusDeviceTest, Type3TextClipsAndStrokesByItsGlyphOutlines)
{
    // Code 97, the letter a, draws the glyph sq. The font matrix turns its 100 units into 1, so at
    // size 40 it is a square of 40 points.
    const std::string font =
        "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 100 100] /FontMatrix [.01 0 0 .01 0 0] "
        "/CharProcs << /sq 6 0 R >> /Encoding << /Type /Encoding /Differences [97 /sq] >> "
        "/FirstChar 97 /LastChar 97 /Widths [100] /Resources <<>> >>";
    // d1 declares a glyph that gives shape alone, with its colour taken from the text state, so
    // its fill can serve as an outline.
    const std::string glyph = Stream("", "100 0 0 0 100 100 d1 0 0 100 100 re f");
    struct Case {
        const char* what;
        std::string content;
        // Colours expected at the middle of the glyph, on its left edge and well away from it.
        // Text mode 7 adds the glyph to the clip, which takes effect at ET and lasts until Q; mode
        // 1 strokes it.
        unsigned inside, edge, outside;
    };
    // The glyph covers (10, 10)-(50, 50) in page space, (10, 50)-(50, 90) on the DC.
    const Case cases[] = {
        {"clip: only the glyph's square is painted",
         "q BT /T 40 Tf 7 Tr 10 10 Td (a) Tj ET 0 0 1 rg 0 0 100 100 re f Q", 0x0000FFu, 0x0000FFu,
         0xFFFFFFu},
        {"stroke: the outline, not the inside", "BT /T 40 Tf 1 Tr 1 0 0 RG 2 w 10 10 Td (a) Tj ET",
         0xFFFFFFu, 0xFF0000u, 0xFFFFFFu},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        DeviceRun run(100, 100);
        run.RunPdf(OnePage(k.content, "<< /Font << /T 5 0 R >> >>", 100, 100, {font, glyph}));
        run.Close();
        EXPECT_EQ(run.Pixel(30, 70), k.inside);
        // The glyph starts at x = 10. As a clip it includes pixel 10, and a stroke 2 wide centred
        // there covers 9 to 11, so this pixel is painted in both cases.
        EXPECT_EQ(run.Pixel(10, 70), k.edge);
        EXPECT_EQ(run.Pixel(70, 20), k.outside);
        EXPECT_FALSE(run.Warned("draw stack"));
    }
}

// The font files GDI+ reads are this device's alone and go with it.
TEST(GdiPlusDeviceTest, FontProgramsGoToPrivateTemporaryFilesRemovedWithTheDevice)
{
    TempDir dir;
    const char* old = std::getenv("TMPDIR");
    // Copied at once, since the text getenv points to may change with the setenv below.
    const std::string saved = old != nullptr ? old : "";
    // Points temporary files at a directory that belongs to this test, so the exact number of font
    // files can be checked.
    setenv("TMPDIR", dir.Path().c_str(), 1);
    auto fontFiles = [&] {
        std::vector<std::filesystem::path> found;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
            if (e.path().filename().string().rfind("DG+", 0) == 0) found.push_back(e.path());
        return found;
    };
    {
        DeviceRun run(200, 60);
        run.RunPdf(OnePage("BT /F 30 Tf 10 20 Td (Hello) Tj ET", "<< /Font << /F 5 0 R >> >>", 200,
                           60, {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}));
        // Looked up before Close, because the files live as long as the device.
        const auto files = fontFiles();
        ASSERT_EQ(files.size(), 1u);
        struct stat st {};
        ASSERT_EQ(stat(files[0].c_str(), &st), 0);
        // Read and write for the owner and nothing for others: the file holds a font program taken
        // from the document.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_GT(st.st_size, 4);
        // The DC outlives the device, so its pixels can still be read. The baseline, 20 points up
        // on a page of 60, is row 40, and row 30 crosses the letter above it.
        run.Close();
        EXPECT_TRUE(fontFiles().empty());
        // The H's left stem, drawn.
        EXPECT_LT(run.Pixel(13, 30) & 0xFF, 0x80u);
    }
    // A variable that was not set before is removed again, so that later tests do not find it
    // naming a directory that is gone.
    if (old != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

} // namespace
