// The display model over an engine of chosen page boxes, with a window that records what it is
// told. At 72 dpi on a 72 dpi file, zoom 100 is one pixel per point.
#include "pdf/engine/DisplayModel.h"

#include "pdf/base/AppPrefs.h"
#include "pdf/base/StrUtil.h"
#include "pdf/engine/SigPos.h"
#include "tests/pdf/base/TestPaths.h"
#include "tests/pdf/engine/DisplayModelFixture.h"
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(DisplayModel, OwnsItsEngineAndTakesThePaddingsOfTheSettings)
{
    // The model takes over this raw pointer and frees it when it is destroyed, so the test has no
    // delete of its own. The pointer kept here is good for comparing only while the model lives.
    auto* engine = new FakeEngine({kLetter, kLetter});
    // Declared outside the block so that it outlives the model: the destructor still reports to
    // it, and the checks after the block read what it recorded.
    Recorder rec;
    {
        DisplayModel dm(engine, kEngineTypePdf, &rec);
        EXPECT_EQ(engine, dm.engine);
        EXPECT_EQ(0, dm.Rotation());
        EXPECT_EQ(8, dm.windowMargin.top);
        EXPECT_EQ(8, dm.windowMargin.right);
        EXPECT_EQ(8, dm.windowMargin.bottom);
        EXPECT_EQ(8, dm.windowMargin.left);
        EXPECT_EQ(11, dm.pageSpacing.dx);
        EXPECT_EQ(11, dm.pageSpacing.dy);
        EXPECT_EQ(nullptr, rec.released);
    }
    // The render cache lets go of the model before anything of it is freed.
    EXPECT_NE(nullptr, rec.released);
    EXPECT_TRUE(rec.dontRenderWhenReleased);
}

// Tasks posted for one load tell its model from the next load's by number: the next model may
// be made at the very address of the one deleted before it.
TEST(DisplayModel, AModelAtAGoneModelsAddressHasAnotherNumber)
{
    // Raw storage with placement new makes both models land on the same address for certain, where
    // two heap allocations would do so only by chance.
    alignas(DisplayModel) unsigned char room[sizeof(DisplayModel)];
    auto* first = new (room) DisplayModel(new FakeEngine({kLetter}), kEngineTypePdf, nullptr);
    // Copied out before the destructor runs, since a member of a destroyed object may not be read.
    const unsigned long long firstNumber = first->loadNumber;
    first->~DisplayModel();
    auto* second = new (room) DisplayModel(new FakeEngine({kLetter}), kEngineTypePdf, nullptr);
    EXPECT_EQ(static_cast<void*>(first), static_cast<void*>(second));
    EXPECT_NE(firstNumber, second->loadNumber);
    // Placement new has no matching delete, so the destructor is called by hand; without it the
    // engine given to the model would leak.
    second->~DisplayModel();
}

TEST(DisplayModel, MarginsAndGapOnTheCanvas)
{
    // The canvas is 338 pixels high (8 + 300 + 22 + 8) and the window 200, so nothing is centred
    // vertically and page 1 starts exactly at the top margin.
    auto dm = Make(new FakeEngine(Pages(3, 100, 100)), DM_CONTINUOUS, {300, 200}, 100);
    EXPECT_EQ(8, Pos(*dm, 1).y);
    EXPECT_EQ(11, Pos(*dm, 2).y - (Pos(*dm, 1).y + Pos(*dm, 1).dy));
    EXPECT_EQ(11, Pos(*dm, 3).y - (Pos(*dm, 2).y + Pos(*dm, 2).dy));
    EXPECT_EQ(8 + 3 * 100 + 2 * 11 + 8, dm->canvasSize.dy);

    auto* comics = new FakeEngine(Pages(1, 100, 100));
    // The engine's answer decides which settings are used: an image document takes its paddings
    // from ComicBookUI. Both the flag and the settings have to be in place before the constructor
    // runs, because the paddings are checked without any layout.
    comics->imageDocument = true;
    gGlobalPrefs->ComicBookUI.WindowMargin = PrefsMargin{1, 2, 3, 4};
    gGlobalPrefs->ComicBookUI.PageSpacing = PrefsSize{5, 6};
    DisplayModel images(comics, kEngineTypePdf, nullptr);
    // The expected margins are the settings plus 6 at top and bottom and plus 4 at the sides: 1 +
    // 6 = 7, 2 + 4 = 6, 3 + 6 = 9, 4 + 4 = 8. The spacing is the setting plus 7 both ways: 5 gives
    // 12 and 6 gives 13.
    EXPECT_EQ(7, images.windowMargin.top);
    EXPECT_EQ(6, images.windowMargin.right);
    EXPECT_EQ(9, images.windowMargin.bottom);
    EXPECT_EQ(8, images.windowMargin.left);
    EXPECT_EQ(12, images.pageSpacing.dx);
    EXPECT_EQ(13, images.pageSpacing.dy);
    // The settings are global and outlive this test, so the special values must not stay. The
    // checks above are EXPECT and not ASSERT, which lets this run even after one fails.
    gGlobalPrefs->ComicBookUI.WindowMargin = PrefsMargin{};
    gGlobalPrefs->ComicBookUI.PageSpacing = PrefsSize{};
}

TEST(DisplayModel, NormalizeRotation)
{
    struct Case {
        // Whole turns drop out and negative angles are brought into 0 to 270: 450 - 360 = 90 and
        // -450 + 720 = 270. An angle that is no multiple of 90 becomes 0 and is not rounded to the
        // nearest quarter.
        int in, out;
    } cases[] = {{0, 0}, {90, 90}, {-90, 270}, {360, 0}, {450, 90}, {-450, 270}, {37, 0}, {-45, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, NormalizeRotation(c.in));
    }
}

TEST(DisplayModel, RoundGrowsToWholePixelsAndClampsWhatNoIntHolds)
{
    // The edges are rounded, not the size: left and top go down, right and bottom go up, and the
    // size is their difference. For x = -3.2 and width 1 the edges -3.2 and -2.2 become -4 and -2,
    // so the width is 2. Clamping each edge to 30 bits keeps the widest difference at 2147483647,
    // which an int just holds. An edge that is not a number counts as 0.
    struct Case {
        RectD in;
        RectI out;
    } cases[] = {
        {{0.5, 0.5, 9.0, 9.0}, {0, 0, 10, 10}},
        {{0, 0, 9.9999999, 10}, {0, 0, 10, 10}},
        {{-3.2, 4, 1, 1}, {-4, 4, 2, 1}},
        // Far beyond an int (a coordinate from a file): clamped before the conversion, and
        // the size still fits.
        {{-1e300, 1e12, 2e300, 1}, {-1073741824, 1073741823, 2147483647, 0}},
        {{std::nan(""), 0, 1, std::nan("")}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.x << " " << c.in.y << " " << c.in.dx);
        const RectI r = c.in.Round();
        EXPECT_EQ(c.out.x, r.x);
        EXPECT_EQ(c.out.y, r.y);
        EXPECT_EQ(c.out.dx, r.dx);
        EXPECT_EQ(c.out.dy, r.dy);
    }
}

TEST(DisplayModel, InverseRotateRectMapsTheDisplayedPageBackToPageSpace)
{
    DisplayModel dm(new FakeEngine({kLetter}), kEngineTypePdf, nullptr);
    // The page is 612 by 792 and the shown box spans x 10 to 40 and y 20 to 60. At 90 degrees the
    // shown y becomes the page's x, and the shown x is measured back from the height: 792 - 40 =
    // 752 to 792 - 10 = 782. At 180 both are measured back: 612 - 40 = 572 and 792 - 60 = 732. At
    // 270 the x is 612 - 60 = 552.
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
        // Setting the field directly is enough, as both mappings work from the rotation and the
        // page box and need no layout.
        dm.rotation = c.rotation;
        fz_rect out{};
        EXPECT_EQ(&out, dm.InverseRotateRect(&out, shown, 1));
        EXPECT_FLOAT_EQ(c.expected.x0, out.x0);
        EXPECT_FLOAT_EQ(c.expected.y0, out.y0);
        EXPECT_FLOAT_EQ(c.expected.x1, out.x1);
        EXPECT_FLOAT_EQ(c.expected.y1, out.y1);
        // RotateRect has to undo InverseRotateRect at each angle. Changing the formula of one
        // without the other fails here even if the expected table is adapted.
        RectD back = dm.RotateRect(RectD::FromXY(out.x0, out.y0, out.x1, out.y1), 1);
        EXPECT_DOUBLE_EQ(shown.x, back.x);
        EXPECT_DOUBLE_EQ(shown.y, back.y);
        EXPECT_DOUBLE_EQ(shown.dx, back.dx);
        EXPECT_DOUBLE_EQ(shown.dy, back.dy);
    }
}

TEST(DisplayModel, RowsWithAndWithoutACover)
{
    // Five pages in two columns make the rows 1-2, 3-4 and 5; with a cover they are 1, 2-3 and
    // 4-5. The last row is cut at the page count, so page 5 without a cover ends its row at 5 and
    // not at 6.
    struct Case {
        int page, columns;
        bool cover;
        int first, last;
    } cases[] = {
        {1, 1, false, 1, 1}, {4, 1, false, 4, 4}, {1, 2, false, 1, 2}, {2, 2, false, 1, 2},
        {3, 2, false, 3, 4}, {5, 2, false, 5, 5}, {1, 2, true, 1, 1},  {2, 2, true, 2, 3},
        {3, 2, true, 2, 3},  {4, 2, true, 4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.page << " " << c.columns << " " << c.cover);
        EXPECT_EQ(c.first, FirstPageOfRow(c.page, c.columns, c.cover));
        EXPECT_EQ(c.last, LastPageOfRow(c.page, c.columns, c.cover, 5));
    }
}

TEST(DisplayModel, OnePageDocumentKeepsItsColumn)
{
    // 227 = 8 + 100 + 11 + 100 + 8: the empty column is as wide as the full one.
    struct Case {
        DisplayMode mode;
        int x;
    } cases[] = {
        {DM_FACING, 8}, // left column, flush right
        {DM_CONTINUOUS_FACING, 8},
        {DM_CONTINUOUS_BOOK_VIEW, 119}, // right column
        {DM_BOOK_VIEW, 8 + 111 / 2},    // the cover centred across both
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The window is 200 wide and the canvas 227, so the canvas keeps its own width and no
        // centring is added to x. The height of 1000 leaves ample room for the page of 200.
        auto dm = Make(new FakeEngine(Pages(1, 100, 200)), c.mode, {200, 1000}, 100);
        EXPECT_EQ(227, dm->canvasSize.dx);
        EXPECT_EQ(c.x, Pos(*dm, 1).x);
    }
}

TEST(DisplayModel, BookViewStartsWithTheCoverAlone)
{
    Recorder rec;
    // The window is large enough for a whole row at zoom 100, so x comes from centring alone. The
    // cover's canvas is 8 + 0 + 11 + 100 + 8 = 127 wide, because here the empty first column has
    // no width. That gives 436 + 8 + 5 = 449.
    auto dm = Make(new FakeEngine(Pages(5, 100, 100)), DM_BOOK_VIEW, {1000, 1000}, 100, &rec);
    EXPECT_TRUE(dm->PageShown(1));
    EXPECT_FALSE(dm->PageShown(2));
    // Centred over the two columns (the first one empty) of a canvas 127 wide, itself centred.
    EXPECT_EQ((1000 - 127) / 2 + 8 + 11 / 2, Pos(*dm, 1).x);
    // Laying out the document has already reported a page; clearing the list leaves only what
    // GoToPage causes.
    rec.changed.clear();
    dm->GoToPage(2, 0);
    EXPECT_FALSE(dm->PageShown(1));
    EXPECT_TRUE(dm->PageShown(2));
    EXPECT_TRUE(dm->PageShown(3));
    EXPECT_FALSE(dm->PageShown(4));
    EXPECT_LT(Pos(*dm, 2).x, Pos(*dm, 3).x);
    // One report for the whole row, naming its first page, although pages 2 and 3 both came into
    // view.
    EXPECT_EQ(std::vector<int>{2}, rec.changed);
}

TEST(DisplayModel, RightToLeftPutsTheFirstPageOnTheRight)
{
    auto* engine = new FakeEngine(Pages(2, 100, 100));
    // The bit 16 of the layout stands for right to left; it swaps the columns and leaves the
    // choice of display mode alone.
    engine->layout = 16;
    auto dm = Make(engine, DM_FACING, {1000, 1000}, 100);
    EXPECT_TRUE(dm->displayR2L);
    EXPECT_GT(Pos(*dm, 1).x, Pos(*dm, 2).x);
    // Page 2 is now in the left column, so page 1 starts one page width and one gap further right.
    EXPECT_EQ(Pos(*dm, 2).x + 100 + 11, Pos(*dm, 1).x);
}

TEST(DisplayModel, AutomaticModeFollowsTheDocument)
{
    // The layout is a set of bits: 1 asks for facing pages, 2 for the book view, and 32 turns
    // continuous scrolling off, so 33 is plain facing. The 16 added to 34 does not change the
    // mode. With 1 and 2 both set there is no answer, and the mode stays automatic.
    struct Case {
        int layout;
        DisplayMode mode;
    } cases[] = {{0, DM_CONTINUOUS},   {1, DM_CONTINUOUS_FACING}, {2, DM_CONTINUOUS_BOOK_VIEW},
                 {32, DM_SINGLE_PAGE}, {33, DM_FACING},           {34 | 16, DM_BOOK_VIEW},
                 {3, DM_AUTOMATIC}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        auto* engine = new FakeEngine(Pages(2, 100, 100));
        engine->layout = c.layout;
        DisplayModel dm(engine, kEngineTypePdf, nullptr);
        dm.SetInitialViewSettings(DM_AUTOMATIC, 1, {500, 500}, kDpi);
        EXPECT_EQ(c.mode, dm.displayMode);
        // The mode that was asked for is kept beside the resolved one, so the request for an
        // automatic choice is not lost.
        EXPECT_EQ(DM_AUTOMATIC, dm.presDisplayMode);
    }
}

TEST(DisplayModel, EmptyBoxesTakeThePaperOfTheLocale)
{
    ScopedSetting locpath("LOCPATH", TestLocales().c_str());
    // LC_ALL outranks LC_MEASUREMENT in the locale lookup, so a value inherited from the
    // environment would decide every case below. LANG is only the fallback behind both.
    ScopedSetting all("LC_ALL", nullptr);
    ScopedSetting lang("LANG", nullptr);
    struct Case {
        const char* locale;
        double dx, dy;
    } cases[] = {
        {"de_DE.UTF-8", 595.27559055, 841.88976378}, // A4: 21 x 29.7 cm
        {"C", 595.27559055, 841.88976378},
        {"en_US.UTF-8", 612, 792}, // US Letter
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        ScopedSetting measure("LC_MEASUREMENT", c.locale);
        auto dm = Make(new FakeEngine({RectD{}, kLetter}), DM_CONTINUOUS, {800, 600}, 100);
        // Sizes are in points: 21 cm / 2.54 x 72 = 595.28.
        EXPECT_NEAR(c.dx, dm->GetPageInfo(1)->page.dx, 1e-6);
        EXPECT_NEAR(c.dy, dm->GetPageInfo(1)->page.dy, 1e-6);
        // At zoom 100 a page is rounded to whole pixels by adding 0.499 and cutting: 595.28 gives
        // 595 and 841.89 gives 842.
        EXPECT_EQ(static_cast<int>(c.dx + 0.499), Pos(*dm, 1).dx);
        // A page with a box of its own keeps it whatever the locale says.
        EXPECT_EQ(612, dm->GetPageInfo(2)->page.dx);
    }
}

TEST(DisplayModel, FitContentIsCappedAndDoesNotCreep)
{
    // The model owns the engine, but the pointer is kept so that the content box can be changed
    // while the model is alive.
    auto* engine = new FakeEngine(Pages(1, 600, 800));
    engine->content = {RectD{100, 100, 10, 10}};
    auto dm = Make(engine, DM_CONTINUOUS, {1000, 1000}, ZOOM_FIT_CONTENT);
    // A box of 10 points would need a zoom of over 90 to fill a window of 1000, so the limit of 8
    // decides.
    EXPECT_FLOAT_EQ(8.0f, dm->zoomReal);

    // A box that fits at 5.0 in the view port less both bars (983 - 16 = 967): a zoom within
    // 5 % below it stays, one further below moves.
    engine->content = {RectD{100, 100, 193.4, 193.4}};
    // The model remembers the content box per page. Emptying it makes the next fit ask the engine
    // again; otherwise the old box of 10 by 10 would still count.
    dm->GetPageInfo(1)->contentBox = RectD{};
    // The lower limit is 5.0 x 0.95 = 4.75, so 4.76 is left alone and 4.7 moves up to 5.0. There
    // is no such slack above: 5.5 would cut content off and goes down to 5.0.
    struct Case {
        float before, after;
    } cases[] = {{4.9f, 4.9f}, {4.76f, 4.76f}, {4.7f, 5.0f}, {5.5f, 5.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        dm->zoomReal = c.before;
        dm->ApplyVirtualZoom(ZOOM_FIT_CONTENT);
        EXPECT_NEAR(c.after, dm->zoomReal, 1e-4);
    }
}

TEST(DisplayModel, FitZoomsFillTheViewPort)
{
    // At this zoom each page is about 391 pixels high, and two of them do not fit in 616. The
    // vertical bar therefore appears and its width has to come off before the zoom is computed.
    auto dm = Make(new FakeEngine(Pages(2, 400, 200)), DM_CONTINUOUS, {816, 616}, ZOOM_FIT_WIDTH);
    // 816 - 17 (vertical bar) - 16 = 783 over 400.
    EXPECT_FLOAT_EQ(783.0f / 400, dm->zoomReal);
    // The width would allow 800 / 400 = 2 and the height 600 / 200 = 3; the smaller one wins, or
    // the page would stick out at the side.
    auto page = Make(new FakeEngine(Pages(1, 400, 200)), DM_SINGLE_PAGE, {816, 616}, ZOOM_FIT_PAGE);
    EXPECT_FLOAT_EQ(std::min(800.0f / 400, 600.0f / 200), page->zoomReal);
    auto facing = Make(new FakeEngine(Pages(2, 400, 200)), DM_FACING, {827, 616}, ZOOM_FIT_WIDTH);
    EXPECT_FLOAT_EQ(1.0f, facing->zoomReal); // 827 - 16 = 2 x 400 + 11
    // Here the two margins of 8 use up the whole window. The zoom becomes 0 and not negative.
    auto tiny = Make(new FakeEngine(Pages(1, 400, 200)), DM_SINGLE_PAGE, {16, 16}, ZOOM_FIT_PAGE);
    EXPECT_EQ(0.0f, tiny->FitZoomForPage(ZOOM_FIT_PAGE, 1));
}

// Pages side by side fill the width with their gap and margins, at any zoom: the gap is whole
// pixels, not page units, and each page is a whole number of pixels wide, so no horizontal scroll
// bar comes with fitting.
TEST(DisplayModel, PagesSideBySideFitWithNoScrollBar)
{
    for (DisplayMode mode :
         {DM_FACING, DM_BOOK_VIEW, DM_CONTINUOUS_FACING, DM_CONTINUOUS_BOOK_VIEW})
        for (float zoom : {ZOOM_FIT_WIDTH, ZOOM_FIT_PAGE})
            for (int width : {700, 701, 993, 1280}) {
                SCOPED_TRACE(testing::Message() << mode << " " << zoom << " " << width);
                auto dm = Make(new FakeEngine(Pages(16, 612, 792)), mode, {width, 700}, zoom);
                EXPECT_LE(dm->canvasSize.dx, dm->viewPort.dx);
                // A horizontal bar would take its height from the view port, so the full 700 shows
                // that there is none.
                EXPECT_EQ(700, dm->viewPort.dy) << "a horizontal scroll bar";
                if (zoom == ZOOM_FIT_WIDTH) {
                    // Two equal columns of whole pixels can leave one over: facing pages in 700
                    // have 700 - 16 - 11 = 673 to share, which is odd.
                    EXPECT_GE(dm->canvasSize.dx, dm->viewPort.dx - 1) << "the width is not filled";
                }
            }
}

TEST(DisplayModel, ZoomStepsOfferFitWidthOnTheWay)
{
    // Starts from fresh settings, because the first half relies on an increment of 0, which
    // selects the built-in zoom levels.
    CreateGlobalPrefs();
    ASSERT_EQ(0.0f, gGlobalPrefs->ZoomIncrement);
    // A tall page: fit page far below, fit width (599 - 16) / 500 = 116.6 %.
    auto dm = Make(new FakeEngine(Pages(1, 500, 2000)), DM_SINGLE_PAGE, {616, 500}, 100);
    // The argument is a target that gives the direction. Going up from 100, fit width at 116.6
    // comes before the next level, 125, so it is offered first; further down the same stop is
    // found again on the way from 125.
    EXPECT_EQ(ZOOM_FIT_WIDTH, dm->NextZoomStep(6400));
    dm->ZoomTo(ZOOM_FIT_WIDTH);
    EXPECT_NEAR(116.6f, dm->zoomReal * 100, 0.01);
    EXPECT_EQ(125.0f, dm->NextZoomStep(6400));
    EXPECT_EQ(100.0f, dm->NextZoomStep(10));
    dm->ZoomTo(125);
    EXPECT_EQ(ZOOM_FIT_WIDTH, dm->NextZoomStep(10));
    // Already at the target, so the zoom stays where it is.
    EXPECT_EQ(125.0f, dm->NextZoomStep(125));
    EXPECT_EQ(150.0f, dm->NextZoomStep(130)); // a level, not the target

    // With an increment set, steps are a factor of 1.1 and stop at the target: 125 x 1.1 = 137.5,
    // but 130 when that is the target. Fit width is no longer offered, since going down from 125
    // gives 113.6 and passes over 116.6.
    gGlobalPrefs->ZoomIncrement = 10;
    EXPECT_NEAR(137.5f, dm->NextZoomStep(6400), 1e-3);
    EXPECT_NEAR(125.0f / 1.1f, dm->NextZoomStep(10), 1e-3);
    EXPECT_NEAR(130.0f, dm->NextZoomStep(130), 1e-3);
    // Back to 0 for later tests, which share these settings.
    gGlobalPrefs->ZoomIncrement = 0;
}

TEST(DisplayModel, ValidZoomsAndTheirWords)
{
    // Real zooms run from 10 to 6400 with 0.01 of slack at both ends. Of the negative values only
    // -1, -2 and -3 are valid, the three fit modes.
    struct Case {
        float zoom;
        bool valid;
    } cases[] = {
        {9.99f, true}, {9.98f, false}, {6400.01f, true}, {6400.02f, false},     {-1, true},
        {-3, true},    {-4, false},    {0, false},       {INVALID_ZOOM, false}, {100, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zoom);
        EXPECT_EQ(c.valid, IsValidZoom(c.zoom));
    }
    auto dm = Make(new FakeEngine(Pages(1, 100, 100)), DM_CONTINUOUS, {500, 500}, 100);
    // An invalid zoom is ignored, and the earlier 100 stays in force.
    dm->ZoomTo(5);
    EXPECT_EQ(100.0f, dm->zoomVirtual);

    // Words match in any case. A number outside the valid range, such as 5, is treated like junk
    // and gives the fallback passed in, here -99.
    struct Word {
        const char* text;
        float zoom;
    } words[] = {{"fit page", -1}, {"FIT WIDTH", -2}, {"fit content", -3}, {"125", 125},
                 {"5", -99},       {"junk", -99},     {"12.5", 12.5f}};
    for (const Word& w : words) {
        SCOPED_TRACE(w.text);
        EXPECT_EQ(w.zoom, ZoomFromString(w.text, INVALID_ZOOM));
    }
    // Starts as null because the same variable is passed to each call and its text replaced; the
    // last text is left for the caller to free.
    char* text = nullptr;
    ZoomToString(&text, ZOOM_FIT_WIDTH, nullptr);
    EXPECT_STREQ("fit width", text);
    ZoomToString(&text, 33.33f, nullptr);
    EXPECT_STREQ("33.33", text);
    // An invalid zoom is written all the same, and logged with the document it came from.
    DisplayState* ds = NewDisplayState(u"/docs/report.pdf");
    ZoomToString(&text, 5, ds);
    EXPECT_STREQ("5", text);
    // The log comes as a copy that the caller frees. The ASSERT is needed because strstr may not
    // be given a null pointer.
    char* log = DebugLogCopy();
    ASSERT_NE(nullptr, log);
    EXPECT_NE(nullptr, std::strstr(log, "Invalid ds->zoom: 5"));
    EXPECT_NE(nullptr, std::strstr(log, "File type: .pdf"));
    free(log);
    free(text);
    DeleteDisplayState(ds);
}

TEST(DisplayModel, RotateByKeepsQuarterTurnsOnly)
{
    struct Case {
        int by, rotation;
    } cases[] = {{37, 0}, {360, 0}, {45, 0}, {-90, 270}, {90, 90}, {450, 90}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.by);
        // A new model for each case, since turns add up and would carry over into the next one.
        auto dm = Make(new FakeEngine(Pages(2, 100, 300)), DM_CONTINUOUS, {500, 500}, 100);
        dm->RotateBy(c.by);
        EXPECT_EQ(c.rotation, dm->Rotation());
        // A quarter turn swaps the sides of the 100 by 300 page, so its shown width becomes 300.
        EXPECT_EQ(c.rotation % 180 == 0 ? 100 : 300, Pos(*dm, 1).dx);
    }
}

TEST(DisplayModel, SmallCanvasIsCentred)
{
    auto dm = Make(new FakeEngine(Pages(1, 100, 100)), DM_CONTINUOUS, {1000, 1000}, 100);
    // Canvas 116 x 116: spare 884 each way.
    EXPECT_EQ(442 + 8, Pos(*dm, 1).x);
    EXPECT_EQ(8 + 8 + 442, Pos(*dm, 1).y);
    // The canvas is grown to the window, so there is nothing to scroll and the view port stays at
    // 0.
    EXPECT_EQ(1000, dm->canvasSize.dx);
    EXPECT_EQ(1000, dm->canvasSize.dy);
    EXPECT_EQ(0, dm->viewPort.x);
}

TEST(DisplayModel, ScrollBarsShrinkTheViewPort)
{
    // A bar takes 17 pixels from the direction across it: the vertical one from the width, the
    // horizontal one from the height. With a page 100 wide the canvas is 116, which still fits
    // beside a vertical bar, so one bar does not bring the other.
    struct Case {
        double dx, dy;
        int viewDx, viewDy;
    } cases[] = {
        {2000, 2000, 500 - 17, 400 - 17}, // both
        {100, 2000, 500 - 17, 400},       // vertical only
        {2000, 100, 500, 400 - 17},       // horizontal only
        {100, 100, 500, 400},             // none
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << "x" << c.dy);
        auto dm = Make(new FakeEngine(Pages(1, c.dx, c.dy)), DM_CONTINUOUS, {500, 400}, 100);
        EXPECT_EQ(c.viewDx, dm->viewPort.dx);
        EXPECT_EQ(c.viewDy, dm->viewPort.dy);
    }
}

TEST(DisplayModel, PresentationModeRoundTrip)
{
    auto dm = Make(new FakeEngine(Pages(3, 100, 100)), DM_CONTINUOUS_FACING, {800, 600}, 150);
    dm->SetPresentationMode(true);
    EXPECT_EQ(DM_SINGLE_PAGE, dm->displayMode);
    EXPECT_EQ(ZOOM_FIT_PAGE, dm->zoomVirtual);
    EXPECT_EQ(0, dm->windowMargin.top);
    EXPECT_EQ(0, dm->windowMargin.left);
    // Only the window margins go in presentation mode; the gap between pages stays.
    EXPECT_EQ(11, dm->pageSpacing.dy);
    DisplayState* ds = NewDisplayState(nullptr);
    // The state taken during a presentation holds the mode and zoom from before it, not single
    // page and fit page, so a document closed now opens again in its normal view.
    dm->GetDisplayState(ds);
    EXPECT_EQ(std::u16string(u"continuous facing"), ds->DisplayMode);
    EXPECT_STREQ("150", ds->Zoom);
    EXPECT_EQ(0, ds->ScrollPos.X);
    DeleteDisplayState(ds);
    dm->SetPresentationMode(false);
    EXPECT_EQ(DM_CONTINUOUS_FACING, dm->displayMode);
    EXPECT_EQ(150.0f, dm->zoomVirtual);
    EXPECT_EQ(8, dm->windowMargin.top);

    // Entered before any zoom was set: leaving keeps the zoom in force.
    DisplayModel fresh(new FakeEngine(Pages(3, 100, 100)), kEngineTypePdf, nullptr);
    // No layout follows, so there is no zoom yet that presentation mode could put aside.
    fresh.SetInitialViewSettings(DM_CONTINUOUS, 1, {800, 600}, kDpi);
    fresh.SetPresentationMode(true);
    EXPECT_EQ(INVALID_ZOOM, fresh.presZoomVirtual);
    fresh.SetPresentationMode(false);
    EXPECT_EQ(ZOOM_FIT_PAGE, fresh.zoomVirtual);
    EXPECT_EQ(DM_CONTINUOUS, fresh.displayMode);
}

TEST(DisplayModel, DisplayStateOfTheDocument)
{
    Recorder rec;
    auto dm = Make(new FakeEngine(Pages(5, 600, 800)), DM_CONTINUOUS, {800, 600}, 100, &rec);
    dm->GoToPage(3, 0);
    // Page 3 is 800 pixels high, so after 100 pixels it is still the current page.
    dm->ScrollYBy(100, false);
    dm->RotateBy(0);
    // Differs from the engine's path in case only; the spelling already in the state is kept. The
    // other state below names a different file and has its path replaced.
    DisplayState* ds = NewDisplayState(u"/TMP/FAKE.PDF");
    dm->GetDisplayState(ds);
    EXPECT_EQ(std::u16string(u"/TMP/FAKE.PDF"), ds->FilePath); // the same file ignoring case
    EXPECT_EQ(std::u16string(u"continuous"), ds->DisplayMode);
    EXPECT_STREQ("100", ds->Zoom);
    EXPECT_EQ(3, ds->PageNo);
    EXPECT_EQ(0, ds->Rotation);
    EXPECT_FALSE(ds->UseDefaultState);
    DeleteDisplayState(ds);
    ds = NewDisplayState(u"/elsewhere.pdf");
    dm->GetDisplayState(ds);
    EXPECT_EQ(std::u16string(u"/tmp/fake.pdf"), ds->FilePath);
    DeleteDisplayState(ds);
}

TEST(DisplayModel, HandsOutThePdfDocumentAndItsPages)
{
    TempDir dir;
    std::string path = dir.Path() + "/three.pdf";
    ASSERT_TRUE(PdfWriter::Pages(3).Write(path));
    std::unique_ptr<PdfEngineImpl> engine = Open(path);
    ASSERT_NE(nullptr, engine);
    pdf_document* doc = engine->GetDocument();
    // Ownership passes to the model with release(), and the document pointer taken before stays
    // good because the model keeps the engine alive.
    DisplayModel dm(engine.release(), kEngineTypePdf, nullptr);
    dm.SetInitialViewSettings(DM_CONTINUOUS, 1, {800, 600}, kDpi);
    dm.Relayout(ZOOM_FIT_WIDTH, 0);
    EXPECT_EQ(doc, dm.GetPdfDocument());
    EXPECT_NE(nullptr, dm.GetPdfPage(3, true));
    EXPECT_EQ(nullptr, dm.GetPdfPage(4, true));
    EXPECT_EQ(612, dm.GetPageInfo(1)->page.dx);

    DisplayModel fake(new FakeEngine(Pages(1, 100, 100)), kEngineTypePdf, nullptr);
    // An engine that is not the PDF one has no such document, and both calls answer null instead
    // of casting blindly.
    EXPECT_EQ(nullptr, fake.GetPdfDocument());
    EXPECT_EQ(nullptr, fake.GetPdfPage(1, false));
}

std::string SettingsText(const std::string& path)
{
    // A failed save gives a marker text instead of stopping the test. Two failed saves would
    // compare equal, which is why the caller also looks for the file path in the text.
    if (!SavePrefsToFile(U16(path).c_str())) return "<not saved>";
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(DisplayModel, PendingSealsGoWithTheDisplayStateButNotIntoTheSettings)
{
    TempDir dir;
    std::string path = dir.Path() + "/three.pdf";
    ASSERT_TRUE(PdfWriter::Pages(3).Write(path));
    // Holds a pointer to a local object, and the models are given the address of the list itself.
    // Both locals are declared before the models, so they are destroyed after them.
    Vec<SigPos*> seals;
    SigPos pos{.pageNo = 2, .x = 100, .y = 100};
    seals.Append(&pos);
    std::unique_ptr<PdfEngineImpl> engine = Open(path);
    ASSERT_NE(nullptr, engine);
    DisplayModel dm(engine.release(), kEngineTypePdf, nullptr);
    dm.SetInitialViewSettings(DM_CONTINUOUS, 1, {800, 600}, kDpi);
    dm.SetPendingSignature(&seals);
    // The same list is handed through, not a copy, so the addresses must match all the way to the
    // state and the second model.
    EXPECT_EQ(&seals, dm.engine->GetPendingSignature());
    DisplayState* ds = NewDisplayState(nullptr);
    dm.GetDisplayState(ds);
    EXPECT_EQ(&seals, ds->pendingSignatures);

    // The document opened again with this state gets the same seals.
    std::unique_ptr<PdfEngineImpl> again = Open(path);
    ASSERT_NE(nullptr, again);
    DisplayModel reloaded(again.release(), kEngineTypePdf, nullptr);
    reloaded.SetInitialViewSettings(DM_CONTINUOUS, 1, {800, 600}, kDpi);
    reloaded.SetPendingSignature(ds->pendingSignatures);
    EXPECT_EQ(&seals, reloaded.engine->GetPendingSignature());
    ASSERT_EQ(1u, reloaded.engine->GetPendingSignature()->Size());
    EXPECT_EQ(2, reloaded.engine->GetPendingSignature()->At(0)->pageNo);

    // The settings text is the same with and without them.
    gGlobalPrefs->FileStates->Append(ds);
    const std::string with = SettingsText(dir.Path() + "/with.txt");
    ds->pendingSignatures = nullptr;
    const std::string without = SettingsText(dir.Path() + "/without.txt");
    // Taken out again before it is deleted, or the global list would keep a pointer to freed
    // memory.
    gGlobalPrefs->FileStates->RemoveAt(gGlobalPrefs->FileStates->Size() - 1);
    DeleteDisplayState(ds);
    EXPECT_NE(std::string::npos, with.find("FilePath = " + path));
    EXPECT_EQ(without, with);
    // Null detaches the list from the engine.
    dm.SetPendingSignature(nullptr);
    EXPECT_EQ(nullptr, dm.engine->GetPendingSignature());
    reloaded.SetPendingSignature(nullptr);
}

} // namespace
