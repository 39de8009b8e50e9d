#include "pdf/engine/DisplayModel.h"

#include "pdf/base/AppPrefs.h"
#include "tests/pdf/engine/FakeEngine.h"

#include <gtest/gtest.h>

namespace {

constexpr RectD kLetter{0, 0, 612, 792};

TEST(DisplayModel, OwnsItsEngineAndTakesThePaddingsOfTheSettings)
{
    auto* engine = new FakeEngine({kLetter, kLetter});
    DisplayModel dm(engine, kEngineTypePdf, nullptr);
    EXPECT_EQ(engine, dm.engine);
    EXPECT_EQ(0, dm.Rotation());
    EXPECT_EQ(8, dm.windowMargin.top);
    EXPECT_EQ(8, dm.windowMargin.right);
    EXPECT_EQ(8, dm.windowMargin.bottom);
    EXPECT_EQ(8, dm.windowMargin.left);
    EXPECT_EQ(11, dm.pageSpacing.dx);
    EXPECT_EQ(11, dm.pageSpacing.dy);
}

TEST(DisplayModel, NormalizeRotation)
{
    struct Case {
        int in, out;
    } cases[] = {{0, 0}, {90, 90}, {-90, 270}, {360, 0}, {450, 90}, {-450, 270}, {37, 0}, {-45, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, NormalizeRotation(c.in));
    }
}

TEST(DisplayModel, InverseRotateRectMapsTheDisplayedPageBackToPageSpace)
{
    DisplayModel dm(new FakeEngine({kLetter}), kEngineTypePdf, nullptr);
    struct Case {
        int rotation;
        fz_rect expected;
    } cases[] = {
        {0, {10, 20, 40, 60}},
        {90, {20, 752, 60, 782}},
        {180, {572, 732, 602, 772}},
        {270, {552, 10, 592, 40}},
    };
    const RectD shown{10, 20, 30, 40};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotation);
        dm.rotation = c.rotation;
        fz_rect out{};
        EXPECT_EQ(&out, dm.InverseRotateRect(&out, shown, 1));
        EXPECT_FLOAT_EQ(c.expected.x0, out.x0);
        EXPECT_FLOAT_EQ(c.expected.y0, out.y0);
        EXPECT_FLOAT_EQ(c.expected.x1, out.x1);
        EXPECT_FLOAT_EQ(c.expected.y1, out.y1);
        RectD back = dm.RotateRect(RectD::FromXY(out.x0, out.y0, out.x1, out.y1), 1);
        EXPECT_DOUBLE_EQ(shown.x, back.x);
        EXPECT_DOUBLE_EQ(shown.y, back.y);
        EXPECT_DOUBLE_EQ(shown.dx, back.dx);
        EXPECT_DOUBLE_EQ(shown.dy, back.dy);
    }
}

} // namespace
