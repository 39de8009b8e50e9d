// GDI+ drawing: paths from points and types, widened paths as fills and clips, the state stack,
// pens and the image draws, checked pixel by pixel on bitmaps.
#include "platform/ui/GdiPlus.h"
#include "tests/support/GdiPlusFixture.h"

#include <gtest/gtest.h>
#include <memory>

using namespace Gdiplus;

namespace {

using GdiPlusGraphicsTest = GdiPlusFixture;

constexpr ARGB kWhite = 0xFFFFFFFF;
constexpr ARGB kBlue = 0xFF0000FF;

ARGB PixelAt(Bitmap& b, INT x, INT y)
{
    Color c;
    EXPECT_EQ(b.GetPixel(x, y, &c), Ok);
    return c.GetValue();
}

TEST_F(GdiPlusGraphicsTest, PathTypesAndFillModes)
{
    // Two squares drawn the same way round, the inner one closed by its flag; then a Bezier.
    const PointF points[] = {{2, 2},   {38, 2},  {38, 38}, {2, 38},  {12, 12}, {28, 12},
                             {28, 28}, {12, 28}, {40, 0},  {45, 10}, {50, 10}, {55, 0}};
    const BYTE types[] = {PathPointTypeStart,  PathPointTypeLine,
                          PathPointTypeLine,   PathPointTypeLine | PathPointTypeCloseSubpath,
                          PathPointTypeStart,  PathPointTypeLine,
                          PathPointTypeLine,   PathPointTypeLine | PathPointTypeCloseSubpath,
                          PathPointTypeStart,  PathPointTypeBezier,
                          PathPointTypeBezier, PathPointTypeBezier};
    GraphicsPath path(points, types, 12);
    EXPECT_EQ(path.GetPointCount(), 12);
    GraphicsPath joined;
    joined.AddPath(&path, FALSE);
    joined.AddPath(&path, TRUE); // the open curve goes on with a line to the next start
    EXPECT_EQ(joined.GetPointCount(), 24);
    BYTE got[24];
    ASSERT_EQ(joined.GetPathTypes(got, 24), Ok);
    EXPECT_EQ(got[12], PathPointTypeLine);
    EXPECT_EQ(got[0], PathPointTypeStart);

    struct Case {
        FillMode mode;
        ARGB centre;
    } cases[] = {{FillModeAlternate, kWhite}, {FillModeWinding, kBlue}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Bitmap bitmap(60, 40, PixelFormat32bppARGB);
        {
            Graphics g(&bitmap);
            g.Clear(Color(kWhite));
            SolidBrush blue{Color(kBlue)};
            path.SetFillMode(c.mode);
            ASSERT_EQ(g.FillPath(&blue, &path), Ok);
        }
        EXPECT_EQ(PixelAt(bitmap, 5, 5), kBlue);
        EXPECT_EQ(PixelAt(bitmap, 20, 20), c.centre);
        EXPECT_EQ(PixelAt(bitmap, 1, 39), kWhite);
        EXPECT_EQ(PixelAt(bitmap, 47, 4), kBlue); // inside the curve's hull
    }
}

TEST_F(GdiPlusGraphicsTest, WidenedPathFillsAndClipsAsTheStroke)
{
    GraphicsPath line;
    line.AddLine(4, 20, 56, 20);
    Pen pen(Color(0xFF000000), 8);
    Matrix shift(1, 0, 0, 1, 0, 5);
    ASSERT_EQ(line.Widen(&pen, &shift), Ok);
    EXPECT_TRUE(line.IsWidened());
    RectF bounds;
    ASSERT_EQ(line.GetBounds(&bounds), Ok);
    EXPECT_NEAR(bounds.Y, 21, 0.01);
    EXPECT_NEAR(bounds.Height, 8, 0.01);

    Bitmap filled(60, 40, PixelFormat32bppARGB);
    Bitmap clipped(60, 40, PixelFormat32bppARGB);
    SolidBrush blue{Color(kBlue)};
    {
        Graphics g(&filled);
        g.Clear(Color(kWhite));
        ASSERT_EQ(g.FillPath(&blue, &line), Ok);
    }
    {
        Graphics g(&clipped);
        g.Clear(Color(kWhite));
        ASSERT_EQ(g.SetClip(&line), Ok);
        RectF clip;
        ASSERT_EQ(g.GetClipBounds(&clip), Ok);
        EXPECT_NEAR(clip.Y, 21, 0.01);
        ASSERT_EQ(g.FillRectangle(&blue, 0, 0, 60, 40), Ok);
    }
    for (Bitmap* b : {&filled, &clipped}) {
        EXPECT_EQ(PixelAt(*b, 30, 25), kBlue);
        EXPECT_EQ(PixelAt(*b, 30, 22), kBlue);
        EXPECT_EQ(PixelAt(*b, 30, 15), kWhite);
        EXPECT_EQ(PixelAt(*b, 30, 35), kWhite);
        EXPECT_EQ(PixelAt(*b, 1, 25), kWhite); // flat caps end at the line's ends
    }

    Region region(&line);
    EXPECT_TRUE(region.IsVisible(30, 25));
    EXPECT_FALSE(region.IsVisible(30, 10));
    region.Union(RectF{0, 0, 5, 5});
    EXPECT_TRUE(region.IsVisible(2, 2));
    region.Intersect(RectF{0, 0, 60, 23});
    EXPECT_FALSE(region.IsVisible(30, 25));
    EXPECT_TRUE(region.IsVisible(30, 22));
}

TEST_F(GdiPlusGraphicsTest, StateStackUnitsAndZeroWidthPens)
{
    Bitmap bitmap(40, 40, PixelFormat32bppARGB);
    SolidBrush blue{Color(kBlue)};
    {
        Graphics g(&bitmap);
        g.Clear(Color(kWhite));
        EXPECT_EQ(g.GetDpiY(), 96.0f);
        GraphicsState saved = g.Save();
        g.SetPageUnit(UnitInch);
        g.SetPageScale(0.1f); // one unit is 9.6 pixels
        g.SetClip(RectF{0, 0, 1, 1});
        g.FillRectangle(&blue, 0, 0, 4, 4);
        g.Restore(saved);
        EXPECT_EQ(g.GetPageUnit(), UnitDisplay);
        Region clip;
        g.GetClip(&clip);
        EXPECT_TRUE(clip.IsInfinite(&g));
        // A zero-width pen stays one device pixel wide under a large scale.
        g.ScaleTransform(10, 10);
        Pen hairline(Color(0xFFFF0000), 0);
        g.DrawLine(&hairline, 0, 3, 4, 3);
    }
    EXPECT_EQ(PixelAt(bitmap, 9, 9), kBlue);
    EXPECT_EQ(PixelAt(bitmap, 10, 5), kWhite);
    EXPECT_EQ(PixelAt(bitmap, 20, 30), 0xFFFF0000u);
    EXPECT_EQ(PixelAt(bitmap, 20, 29), kWhite);
    EXPECT_EQ(PixelAt(bitmap, 20, 31), kWhite);
}

TEST_F(GdiPlusGraphicsTest, RoundDashCapsLieInsideTheDash)
{
    // Width 4, dashes of 1.5 widths caps included and gaps of 1.5: 6 pixels on, 6 off.
    Bitmap bitmap(48, 20, PixelFormat32bppARGB);
    {
        Graphics g(&bitmap);
        g.Clear(Color(kWhite));
        Pen pen(Color(kBlue), 4);
        pen.SetLineCap(LineCapRound, LineCapRound, DashCapRound);
        const REAL pattern[] = {1.5f, 1.5f};
        ASSERT_EQ(pen.SetDashPattern(pattern, 2), Ok);
        g.DrawLine(&pen, 2, 10, 46, 10);
    }
    EXPECT_EQ(PixelAt(bitmap, 3, 10), kBlue);
    EXPECT_EQ(PixelAt(bitmap, 10, 10), kWhite);
    EXPECT_EQ(PixelAt(bitmap, 16, 10), kBlue);
    // A capped dash may leave no gap of its own; a flat one may not.
    const REAL touching[] = {3, 0};
    Pen capped(Color(kBlue), 1), flat(Color(kBlue), 1);
    capped.SetLineCap(LineCapFlat, LineCapFlat, DashCapRound);
    EXPECT_EQ(capped.SetDashPattern(touching, 2), Ok);
    EXPECT_EQ(flat.SetDashPattern(touching, 2), InvalidParameter);
}

TEST_F(GdiPlusGraphicsTest, ImagesDrawToThreePointsRotatedWithAlpha)
{
    Bitmap source(2, 2, PixelFormat32bppARGB);
    source.SetPixel(0, 0, Color(0xFFFF0000));
    source.SetPixel(1, 0, Color(0xFF00FF00));
    source.SetPixel(0, 1, Color(0xFF0000FF));
    source.SetPixel(1, 1, Color(0xFF000000));
    Bitmap target(40, 40, PixelFormat24bppRGB);
    {
        Graphics g(&target);
        g.Clear(Color(kWhite));
        g.SetInterpolationMode(InterpolationModeNearestNeighbor);
        // Turned a quarter clockwise: the source's top edge runs down the right side.
        const PointF points[3] = {{20, 0}, {20, 20}, {0, 0}};
        ASSERT_EQ(GdipDrawImagePointsRect(&g, &source, points, 3, 0, 0, 2, 2, UnitPixel, nullptr,
                                          nullptr, nullptr),
                  Ok);
        ImageAttributes half;
        ColorMatrix m{};
        for (int i = 0; i < 5; ++i)
            m.m[i][i] = 1;
        m.m[3][3] = 0.5f;
        half.SetColorMatrix(&m);
        ASSERT_EQ(GdipDrawImageRectRectI(&g, &source, 20, 20, 20, 20, 0, 0, 1, 1, UnitPixel, &half,
                                         nullptr, nullptr),
                  Ok);
    }
    EXPECT_EQ(PixelAt(target, 15, 5), 0xFFFF0000u); // red: top left of the source
    EXPECT_EQ(PixelAt(target, 15, 15), 0xFF00FF00u);
    EXPECT_EQ(PixelAt(target, 5, 5), 0xFF0000FFu);
    EXPECT_EQ(PixelAt(target, 5, 15), 0xFF000000u);
    Color c;
    ASSERT_EQ(target.GetPixel(30, 30, &c), Ok);
    EXPECT_EQ(c.GetR(), 255);
    EXPECT_NEAR(c.GetG(), 128, 1);
    EXPECT_NEAR(c.GetB(), 128, 1);
}

// A source rectangle that reaches past the image: clamped (the default), the part outside the
// image draws nothing, on any side and with any filter; tiled, the image repeats there.
TEST_F(GdiPlusGraphicsTest, SourceRectanglesPastTheImage)
{
    constexpr ARGB kRed = 0xFFFF0000, kGreen = 0xFF00FF00;
    Bitmap source(2, 2, PixelFormat32bppARGB);
    for (INT x = 0; x < 2; ++x) {
        source.SetPixel(x, 0, Color(kRed));
        source.SetPixel(x, 1, Color(kGreen));
    }
    ImageAttributes tile;
    tile.SetWrapMode(WrapModeTile);
    const struct {
        InterpolationMode mode;
        const ImageAttributes* attributes;
        INT srcx, srcy, srcwidth, srcheight;
        ARGB top, middle, bottom; // rows 2, 18 and 25 of 40, in column 10
        ARGB left;                // column 2, row 18
    } cases[] = {
        // Rows 0 to 20 are the image, 20 to 40 lie below it.
        {InterpolationModeNearestNeighbor, nullptr, 0, 0, 2, 4, kRed, kGreen, kWhite, kGreen},
        {InterpolationModeHighQualityBicubic, nullptr, 0, 0, 2, 4, kRed, kGreen, kWhite, kGreen},
        // The image in rows 10 to 30 and columns 10 to 20: nothing above and to the left.
        {InterpolationModeNearestNeighbor, nullptr, -2, -1, 4, 4, kWhite, kRed, kGreen, kWhite},
        {InterpolationModeNearestNeighbor, &tile, 0, 0, 2, 4, kRed, kGreen, kRed, kGreen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.srcx << "," << c.srcy);
        Bitmap target(20, 40, PixelFormat32bppARGB);
        {
            Graphics g(&target);
            g.Clear(Color(kWhite));
            g.SetInterpolationMode(c.mode);
            ASSERT_EQ(g.DrawImage(&source, Rect(0, 0, 20, 40), c.srcx, c.srcy, c.srcwidth,
                                  c.srcheight, UnitPixel, c.attributes),
                      Ok);
        }
        EXPECT_EQ(PixelAt(target, 10, 2), c.top);
        EXPECT_EQ(PixelAt(target, 10, 18), c.middle);
        EXPECT_EQ(PixelAt(target, 10, 25), c.bottom);
        EXPECT_EQ(PixelAt(target, 2, 18), c.left);
    }
}

// A drawing that covers nothing (an image squeezed onto a line, a world transform of scale 0)
// draws nothing and leaves the graphics drawing what comes after it.
TEST_F(GdiPlusGraphicsTest, DrawingsThatCoverNothingLeaveTheRestDrawn)
{
    Bitmap source(2, 2, PixelFormat32bppARGB);
    const SolidBrush blue{Color(kBlue)};
    Bitmap target(20, 20, PixelFormat32bppARGB);
    {
        Graphics g(&target);
        g.Clear(Color(kWhite));
        const PointF line[3] = {{5, 5}, {15, 5}, {15, 5}};
        EXPECT_EQ(g.DrawImage(&source, line, 3, 0, 0, 2, 2, UnitPixel, nullptr), Ok);
        g.ScaleTransform(0, 0);
        g.FillRectangle(&blue, 0.0f, 0.0f, 20.0f, 20.0f);
        g.ResetTransform();
        EXPECT_EQ(g.FillRectangle(&blue, 0.0f, 0.0f, 10.0f, 10.0f), Ok);
    }
    EXPECT_EQ(PixelAt(target, 5, 5), kBlue);
    EXPECT_EQ(PixelAt(target, 15, 15), kWhite);
}

// Groups are a vector target's: on a bitmap none is begun, ended or masked, and what is drawn
// goes straight to the pixels.
TEST_F(GdiPlusGraphicsTest, GroupsAreForVectorTargetsOnly)
{
    Bitmap target(4, 4, PixelFormat32bppARGB);
    Bitmap mask(2, 2, PixelFormat32bppARGB);
    const SolidBrush blue{Color(kBlue)};
    {
        Graphics g(&target);
        EXPECT_EQ(g.BeginGroup(), NotImplemented);
        EXPECT_EQ(g.GetLastStatus(), NotImplemented);
        EXPECT_EQ(g.EndGroupAsMask(TRUE), WrongState);
        EXPECT_EQ(g.EndGroup(1.0f, GroupBlendMultiply, FALSE), WrongState);
        const PointF corners[3] = {{0, 0}, {2, 0}, {0, 2}};
        EXPECT_EQ(g.SetGroupMask(&mask, corners, 3), NotImplemented);
        EXPECT_EQ(g.EndGroup(1.0f, GroupBlendNormal, TRUE), WrongState);
        EXPECT_EQ(g.FillRectangle(&blue, 0.0f, 0.0f, 4.0f, 4.0f), Ok);
    }
    EXPECT_EQ(PixelAt(target, 1, 1), kBlue);
}

} // namespace

namespace {

TEST_F(GdiPlusGraphicsTest, LinearGradientsTileAlongTheirAxis)
{
    Bitmap b(40, 40, PixelFormat32bppARGB);
    {
        Graphics g(&b);
        LinearGradientBrush horizontal(RectF{0, 0, 20, 40}, Color(0xFF000000), Color(0xFFFFFFFF),
                                       LinearGradientModeHorizontal);
        EXPECT_EQ(horizontal.GetWrapMode(), WrapModeTile);
        g.FillRectangle(&horizontal, 0.f, 0.f, 40.f, 20.f);
        LinearGradientBrush vertical(RectF{0, 20, 40, 20}, Color(0xFFFF0000), Color(0xFF0000FF),
                                     LinearGradientModeVertical);
        g.FillRectangle(&vertical, 0.f, 20.f, 40.f, 20.f);
    }
    // Dark at the start of the rectangle, light at its end, and again from the start past it.
    EXPECT_LT(PixelAt(b, 1, 5) & 0xFF, 0x20u);
    EXPECT_GT(PixelAt(b, 18, 5) & 0xFF, 0xD0u);
    EXPECT_LT(PixelAt(b, 21, 5) & 0xFF, 0x30u);
    // The same along every row of a horizontal gradient; red on top, blue below, vertically.
    EXPECT_EQ(PixelAt(b, 10, 1), PixelAt(b, 10, 18));
    EXPECT_GT((PixelAt(b, 20, 21) >> 16) & 0xFF, 0xD0u);
    EXPECT_GT(PixelAt(b, 20, 38) & 0xFF, 0xD0u);
}

TEST_F(GdiPlusGraphicsTest, DeviceContextOfAGraphicsKeepsItsClip)
{
    Bitmap b(40, 20, PixelFormat32bppARGB);
    {
        Graphics g(&b);
        g.Clear(Color(0xFFFFFFFF));
        g.SetClip(RectF{10, 0, 20, 20});
        Region clip;
        g.GetClip(&clip);
        HRGN rgn = clip.GetHRGN(&g);
        ASSERT_NE(rgn, nullptr);
        HDC hdc = g.GetHDC();
        ASSERT_NE(hdc, nullptr);
        EXPECT_EQ(SelectClipRgn(hdc, rgn), SIMPLEREGION);
        DeleteObject(rgn);
        HBRUSH black = CreateSolidBrush(RGB(0, 0, 0));
        RECT all{0, 0, 40, 20};
        FillRect(hdc, &all, black);
        DeleteObject(black);
        g.ReleaseHDC(hdc);
        Region infinite;
        EXPECT_EQ(infinite.GetHRGN(&g), nullptr);
    }
    EXPECT_EQ(PixelAt(b, 5, 10), 0xFFFFFFFFu);
    EXPECT_EQ(PixelAt(b, 15, 10), 0xFF000000u);
    EXPECT_EQ(PixelAt(b, 35, 10), 0xFFFFFFFFu);

    Graphics target(&b);
    Bitmap compatible(8, 8, &target);
    EXPECT_EQ(compatible.GetPixelFormat(), PixelFormat32bppPARGB);
    EXPECT_EQ(compatible.GetWidth(), 8u);
}

} // namespace
