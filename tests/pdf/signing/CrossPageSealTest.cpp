// Cross-page seals: which pages carry strips, how wide each is and in what order (planned with
// chosen split numbers), and where the strips land on the pages of an open document.
#include "pdf/signing/CrossPageSeal.h"

#include "pdf/signing/SealImage.h"
#include "pdf/signing/SignPdf.h"
#include "platform/core/WinError.h"
#include "tests/pdf/signing/SignFixtures.h"
#include "tests/pdf/signing/SigningWindow.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace sign_test {
namespace {

using namespace pdfsign;

constexpr double kWs = 200; // the seal in points
constexpr double kHs = 100;

// Gives the planner the same number on each draw, so the split a test expects can be worked out by
// hand.
SplitRandom Fixed(uint32_t value)
{
    return [value] { return value; };
}

// Runs the planner on the 200 x 100 seal and checks its result code. The strips come back even
// when an error is expected, so that a caller can check that none were planned. EXPECT is used
// because gtest's ASSERT macros need a function returning void.
std::vector<CrossPageStrip> Plan(CrossPageLayout layout, int first, int last, float fFirst,
                                 float fLast, bool duplex, uint32_t random = 0,
                                 ErrorCode expected = VELM_OK)
{
    std::vector<CrossPageStrip> strips;
    EXPECT_EQ(expected, PlanCrossPageSeal(layout, first, last, kWs, kHs, fFirst, fLast, duplex,
                                          Fixed(random), &strips));
    return strips;
}

void ExpectStrips(const std::vector<CrossPageStrip>& strips,
                  const std::vector<CrossPageStrip>& expected)
{
    // The sizes must match before the loop indexes both lists. A failure here leaves only this
    // helper; the calling test goes on.
    ASSERT_EQ(expected.size(), strips.size());
    for (size_t i = 0; i < strips.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].pageNo, strips[i].pageNo);
        EXPECT_EQ(expected[i].edge, strips[i].edge);
        // The shares are floats, so 0.1f of 200 is not exactly 20 and the sizes need a tolerance.
        EXPECT_NEAR(expected[i].width, strips[i].width, 1e-4);
        EXPECT_NEAR(expected[i].height, strips[i].height, 1e-4);
    }
}

// The first and last shares are taken off the seal and the other pages divide the rest equally; a
// share of 0 puts that page among the equal ones. With 0.1 first over pages 1-5, page 1 gets 20
// points and the others (200 - 20) / 4 = 45. On left edges the order is reversed, so the first
// share goes to page 5. An empty strip is still listed, which keeps one entry per page.
TEST(CrossPagePlan, EdgeLayoutsShareTheSealOverThePages)
{
    using L = CrossPageLayout;
    const SealEdge R = SealEdge::Right, Le = SealEdge::Left;
    struct Case {
        const char* what;
        L layout;
        int first, last;
        float fFirst, fLast;
        bool duplex;
        std::vector<CrossPageStrip> strips;
    } cases[] = {
        {"right 1-5, 0.1 first",
         L::Right,
         1,
         5,
         0.1f,
         0,
         false,
         {{1, R, 20, kHs}, {2, R, 45, kHs}, {3, R, 45, kHs}, {4, R, 45, kHs}, {5, R, 45, kHs}}},
        {"left 1-5, 0.1 first: the last page shows the start",
         L::Left,
         1,
         5,
         0.1f,
         0,
         false,
         {{1, Le, 45, kHs},
          {2, Le, 45, kHs},
          {3, Le, 45, kHs},
          {4, Le, 45, kHs},
          {5, Le, 20, kHs}}},
        {"shares summing to 1 leave the middle empty",
         L::Right,
         1,
         4,
         0.4f,
         0.6f,
         false,
         {{1, R, 80, kHs}, {2, R, 0, kHs}, {3, R, 0, kHs}, {4, R, 120, kHs}}},
        {"one page takes the whole seal", L::Right, 3, 3, 0.3f, 0.2f, false, {{3, R, kWs, kHs}}},
        {"two pages take half each",
         L::Left,
         3,
         4,
         0.3f,
         0.5f,
         false,
         {{3, Le, 100, kHs}, {4, Le, 100, kHs}}},
        {"double-sided 2-7: odd pages",
         L::Right,
         2,
         7,
         0,
         0,
         true,
         {{3, R, kWs / 3, kHs}, {5, R, kWs / 3, kHs}, {7, R, kWs / 3, kHs}}},
        {"double-sided 2-3: page 3 whole", L::Right, 2, 3, 0, 0, true, {{3, R, kWs, kHs}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectStrips(Plan(c.layout, c.first, c.last, c.fFirst, c.fLast, c.duplex), c.strips);
    }
    // Shares of 0.5 and 0.6 add up to more than the whole seal: the plan is refused and the list
    // stays empty.
    EXPECT_TRUE(Plan(L::Right, 1, 5, 0.5f, 0.6f, false, 0, E_INVALIDARG).empty());
    EXPECT_TRUE(Plan(L::Left, 1, 5, 0.5f, 0.6f, false, 0, E_INVALIDARG).empty());
}

TEST(CrossPagePlan, PairsSplitTheSealAcrossFacingEdges)
{
    using L = CrossPageLayout;
    const SealEdge R = SealEdge::Right, Le = SealEdge::Left;
    // Bounds 0.25 and 0.5: 25 hundredths to draw from; 30 gives 0.30, 10 gives 0.35.
    ExpectStrips(Plan(L::LeftRight, 1, 3, 0.25f, 0.5f, false, 30),
                 {{1, R, 60, kHs}, {2, Le, 140, kHs}, {2, R, 60, kHs}, {3, Le, 140, kHs}});
    // Top and bottom strips cut the height and keep the full width: 0.35 of 100 is 35, which
    // leaves 65 for the next page.
    ExpectStrips(Plan(L::TopBottom, 1, 2, 0.25f, 0.5f, false, 10),
                 {{1, SealEdge::Bottom, kWs, 35}, {2, SealEdge::Top, kWs, 65}});
    // The distance is taken in single precision: 0.3 to 0.5 leaves 19 hundredths.
    ExpectStrips(Plan(L::LeftRight, 1, 2, 0.3f, 0.5f, false, 19),
                 {{1, R, 60, kHs}, {2, Le, 140, kHs}});
    // A single page has no neighbour to share with, so it takes the whole seal on the edge where a
    // pair would start: right here, bottom below.
    ExpectStrips(Plan(L::LeftRight, 4, 4, 0.3f, 0.5f, false), {{4, R, kWs, kHs}});
    ExpectStrips(Plan(L::TopBottom, 4, 4, 0.3f, 0.5f, false), {{4, SealEdge::Bottom, kWs, kHs}});
    // Double-sided keeps pages 3, 5 and 7, and the pairs are formed from those: 3 with 5, then 5
    // with 7.
    ExpectStrips(Plan(L::LeftRight, 2, 7, 0.5f, 0.5f, true, 7),
                 {{3, R, 100, kHs}, {5, Le, 100, kHs}, {5, R, 100, kHs}, {7, Le, 100, kHs}});
}

// The upper bound itself is not reached: 0.2 to 0.8 holds 60 hundredths, so 59 gives 0.79 and 60
// wraps round to 0.20. Bounds given the wrong way round are swapped, so 0.6 and 0.3 with a draw of
// 1 give 0.31.
TEST(CrossPagePlan, TheSplitStaysWithinItsBounds)
{
    int calls = 0;
    // Counts its calls, to show below that nothing is drawn when the bounds hold no whole
    // hundredth; the lower bound is then the answer.
    SplitRandom counting = [&calls] {
        ++calls;
        return 0u;
    };
    struct Case {
        const char* what;
        double lo, hi;
        uint32_t random;
        double split;
    } cases[] = {
        {"defaults: lowest", 0.2, 0.8, 60, 0.20},        {"defaults: highest", 0.2, 0.8, 59, 0.79},
        {"bounds swapped", 0.6, 0.3, 1, 0.31},           {"equal bounds", 0.45, 0.45, 7, 0.45},
        {"closer than a hundredth", 0.5, 0.505, 7, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(c.split, DrawSplit(c.lo, c.hi, Fixed(c.random)), 1e-9);
    }
    EXPECT_NEAR(0.5, DrawSplit(0.5, 0.505, counting), 1e-9);
    EXPECT_EQ(0, calls);
    // Out-of-range shares fall back to the defaults 0.2 and 0.8: hundredths 20 to 79.
    for (uint32_t r : {0u, 59u, 60u, 123457u}) {
        // 0.1 and 0.9 are both outside the accepted range. With the defaults, 123457 % 60 = 37
        // gives a split of 0.57.
        std::vector<CrossPageStrip> s =
            Plan(CrossPageLayout::LeftRight, 1, 2, 0.1f, 0.9f, false, r);
        ASSERT_EQ(2u, s.size());
        // Dividing the first strip's width by the seal's turns it back into the split.
        EXPECT_GE(s[0].width / kWs, 0.2 - 1e-9);
        EXPECT_LE(s[0].width / kWs, 0.79 + 1e-9);
    }
}

// On an edge of 842 points, 0 means the middle, a value between 0 and 1 is a fraction of the edge
// (0.25 gives 210.5) and from 1 up it is a distance in points. The far end, 842, still counts as
// inside; anything beyond it or below 0 is refused.
TEST(CrossPagePlan, OffsetsAlongTheEdge)
{
    struct Case {
        float offset;
        bool inside;
        double resolved;
    } cases[] = {{0, true, 421},   {0.5f, true, 421},  {0.25f, true, 210.5}, {1, true, 1},
                 {842, true, 842}, {842.5f, false, 0}, {-3, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        double v = 0;
        EXPECT_EQ(c.inside, ResolveEdgeOffset(c.offset, 842, &v));
        // A refused offset has no position to compare; the 0 in those rows is only a filler.
        if (c.inside) {
            EXPECT_DOUBLE_EQ(c.resolved, v);
        }
    }
}

// A 200 x 100 point seal (pixels at 72 per inch).
fz_image* MakeSealImage(const SigningWindow& window, const std::string& dir)
{
    std::string path = dir + "/seal-200.png";
    // At 72 pixels per inch one pixel is one point, so the expected rectangles can be worked out
    // straight from the pixel size.
    EXPECT_EQ(
        0, Shell("convert -size 200x100 xc:red -units PixelsPerInch -density 72 " + Quote(path)));
    std::ifstream in(path, std::ios::binary);
    std::vector<BYTE> png{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    fz_image* image = nullptr;
    // The caller releases the image with FreeImage, through the same window.
    EXPECT_EQ(VELM_OK, LoadImage(window.Win(), png.data(), static_cast<UINT>(png.size()), &image));
    return image;
}

// The pages are 595 x 842 points with y growing downwards. A first share of 0.3 makes one strip 60
// points wide and the other four 35. The right strip therefore spans x 535 to 595 and, centred on
// 421, y 371 to 471. For top and bottom, a draw of 0 keeps the split at 0.3: 30 points at the foot
// of page 1 and 70 at the head of page 2.
TEST(CrossPageSeal, StripsLandOnTheEdgesOfTheDisplayedPages)
{
    TempDir dir;
    struct Case {
        const char* what;
        int viewRotation;
        CrossPageLayout layout;
        int strip;      // which strip to look at
        fz_rect onPage; // where it lies in page space
        int rotation;
    } cases[] = {
        {"right edge", 0, CrossPageLayout::Right, 0, {535, 371, 595, 471}, 0},
        {"left edge", 0, CrossPageLayout::Left, 4, {0, 371, 60, 471}, 0},
        // Turned clockwise, the page's top edge is the displayed right edge, as long as the
        // page is wide: the strip is centred on 595 / 2.
        {"turned view", 90, CrossPageLayout::Right, 1, {247.5f, 0, 347.5f, 35}, 270},
        {"top and bottom", 0, CrossPageLayout::TopBottom, 1, {197.5f, 0, 397.5f, 70}, 0},
        {"bottom", 0, CrossPageLayout::TopBottom, 0, {197.5f, 812, 397.5f, 842}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SigningWindow window(MakePages(dir.Path(), 5), c.viewRotation);
        ASSERT_TRUE(window.Loaded());
        fz_image* image = MakeSealImage(window, dir.Path());
        ASSERT_NE(nullptr, image);
        SigPosList list;
        ASSERT_EQ(VELM_OK, CalculateCrossPageSealPos(window.Win(), &list, c.layout, image, 1, 5,
                                                     0.3f, 0, 0, false, Fixed(0)));
        // The index has to exist before At is called with it.
        ASSERT_GT(list.Size(), static_cast<size_t>(c.strip));
        SigPos* pos = list.At(static_cast<size_t>(c.strip));
        EXPECT_EQ(c.rotation, pos->rotation);
        EXPECT_NE(nullptr, pos->page);
        EXPECT_NEAR(c.onPage.x0, pos->x0, 0.01);
        EXPECT_NEAR(c.onPage.y0, pos->y0, 0.01);
        EXPECT_NEAR(c.onPage.x1, pos->x1, 0.01);
        EXPECT_NEAR(c.onPage.y1, pos->y1, 0.01);
        FreeImage(window.Win(), image);
    }
}

// Strips are added one by one and the first failure ends the run without taking back what is
// already in the list. The calls share one list, so each expected size builds on the call before.
TEST(CrossPageSeal, AFailingStripStopsTheLayoutAndKeepsTheOnesBefore)
{
    TempDir dir;
    SigningWindow window(MakePages(dir.Path(), 5));
    ASSERT_TRUE(window.Loaded());
    fz_image* image = MakeSealImage(window, dir.Path());
    ASSERT_NE(nullptr, image);
    SigPosList list;
    // An offset of 900 lies beyond the 842-point edge, so the very first strip fails and nothing
    // is added.
    EXPECT_EQ(E_INVALIDARG,
              CalculateCrossPageSealPos_Right(window.Win(), &list, image, 1, 5, 0, 0, 900, false));
    EXPECT_EQ(0u, list.Size());
    EXPECT_EQ(E_INVALIDARG,
              CalculateCrossPageSealPos_Right(window.Win(), &list, image, 4, 6, 0, 0, 0, false));
    EXPECT_EQ(2u, list.Size()); // pages 4 and 5; page 6 does not exist
    // The page is 595 points wide: an offset of 600 is refused and adds nothing, while 595,
    // exactly at the end, is accepted and brings the list to three.
    EXPECT_EQ(E_INVALIDARG, AddOnePieceOnTop(window.Win(), &list, 1, 600, 10, 10));
    EXPECT_EQ(VELM_OK, AddOnePieceOnBottom(window.Win(), &list, 1, 595, 10, 10));
    EXPECT_EQ(3u, list.Size());
    FreeImage(window.Win(), image);
}

} // namespace
} // namespace sign_test
