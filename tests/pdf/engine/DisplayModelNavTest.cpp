// Moving over the canvas, coordinates, the history and text lookups of the display model.
#include "pdf/base/StrUtil.h"
#include "tests/pdf/engine/DisplayModelFixture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

// Ten 100 x 100 pages, one a row: page p lies at y = 8 + (p - 1) x 111.
std::unique_ptr<DisplayModel> Column(Recorder* rec, int pages = 10, SizeI view = {300, 200})
{
    return Make(new FakeEngine(Pages(pages, 100, 100)), DM_CONTINUOUS, view, 100, rec);
}

TEST(DisplayModelNav, RenderingIsAskedForTheVisiblePagesLast)
{
    Recorder rec;
    auto dm = Column(&rec);
    rec.renders.clear();
    dm->GoToPage(5, 0); // shows page 5 and the top of page 6
    EXPECT_EQ((std::vector<int>{5, 6, 4, 7, 6, 5}), rec.renders);

    Recorder facingRec;
    auto facing = Make(new FakeEngine(Pages(10, 100, 100)), DM_CONTINUOUS_FACING, {300, 200}, 100,
                       &facingRec);
    facingRec.renders.clear();
    facing->GoToPage(5, 0); // rows 5-6 and 7-8
    EXPECT_EQ((std::vector<int>{5, 6, 7, 8, 3, 10, 4, 9, 8, 7, 6, 5}), facingRec.renders);

    // Sideways scrolling renders nothing.
    facingRec.renders.clear();
    facing->ScrollXTo(1);
    EXPECT_TRUE(facingRec.renders.empty());
}

TEST(DisplayModelNav, NextAndPreviousPage)
{
    Recorder rec;
    auto dm = Column(&rec, 5, {300, 150});
    EXPECT_TRUE(dm->GoToNextPage(0));
    EXPECT_EQ(111, dm->viewPort.y);
    EXPECT_EQ(2, dm->CurrentPageNo());

    // Page 3 current but cut, page 2 still in view: page 3 is aligned first.
    dm->ScrollYBy(150 - 111, false);
    EXPECT_EQ(3, dm->CurrentPageNo());
    EXPECT_TRUE(dm->GoToNextPage(0));
    EXPECT_EQ(222, dm->viewPort.y);

    EXPECT_TRUE(dm->GoToLastPage());
    EXPECT_FALSE(dm->GoToLastPage());
    int y = dm->viewPort.y;
    EXPECT_FALSE(dm->GoToNextPage(0));
    EXPECT_EQ(y, dm->viewPort.y);

    EXPECT_TRUE(dm->GoToFirstPage());
    EXPECT_FALSE(dm->GoToFirstPage());
    EXPECT_FALSE(dm->GoToPrevPage(0));

    // One tall page at a time: back to the previous page's bottom.
    auto single = Make(new FakeEngine(Pages(5, 100, 300)), DM_SINGLE_PAGE, {300, 200}, 100);
    single->GoToPage(3, 0);
    EXPECT_TRUE(single->GoToPrevPage(-1));
    EXPECT_EQ(2, single->startPage);
    EXPECT_EQ(316 - 200, single->viewPort.y);
}

// The current page and the first and last visible ones as a look at every page gives them.
struct VisibleByScan {
    int current = -1;
    int first = -1;
    int last = -1;
};

VisibleByScan ScanVisible(const DisplayModel& dm)
{
    VisibleByScan scan;
    float best = 0;
    for (int p = 1; p <= dm.PageCount(); p++) {
        const float ratio = dm.GetPageInfo(p)->visibleRatio;
        if (ratio > 0 && scan.first == -1) scan.first = p;
        if (ratio > 0) scan.last = p;
        if (ratio > best) {
            best = ratio;
            scan.current = p;
        }
    }
    return scan;
}

// The model keeps the current page from its last look at the view; every change of the view
// or of the layout must leave it as a look at every page finds it.
TEST(DisplayModelNav, CurrentPageFollowsEveryChangeOfTheView)
{
    std::vector<RectD> boxes = Pages(30, 100, 100);
    boxes[6] = RectD{0, 0, 100, 300};
    boxes[20] = RectD{0, 0, 300, 100};
    auto* engine = new FakeEngine(boxes);
    engine->content.assign(30, RectD{});
    engine->content[8] = RectD{40, 40, 20, 20}; // page 9 fits its content at a high zoom
    Recorder rec;
    auto dm = Make(engine, DM_CONTINUOUS, {300, 250}, 100, &rec);
    struct Step {
        const char* what;
        std::function<void(DisplayModel&)> act;
        int current; // 0: whatever the scan finds
    };
    const Step steps[] = {
        {"scroll down", [](DisplayModel& m) { m.ScrollYBy(260, false); }, 0},
        {"go to page", [](DisplayModel& m) { m.GoToPage(12, 0); }, 12},
        {"next page", [](DisplayModel& m) { m.GoToNextPage(0); }, 13},
        {"previous page to the bottom", [](DisplayModel& m) { m.GoToPrevPage(-1); }, 0},
        {"zoom in", [](DisplayModel& m) { m.ZoomTo(250); }, 0},
        {"zoom out around a point",
         [](DisplayModel& m) {
             const PointI pt{10, 10};
             m.ZoomTo(50, &pt);
         },
         0},
        {"rotate", [](DisplayModel& m) { m.RotateBy(90); }, 0},
        {"wide page", [](DisplayModel& m) { m.GoToPage(21, 0); }, 21},
        {"sideways", [](DisplayModel& m) { m.ScrollXTo(40); }, 0},
        {"rotate back", [](DisplayModel& m) { m.RotateBy(270); }, 0},
        {"facing", [](DisplayModel& m) { m.ChangeDisplayMode(DM_CONTINUOUS_FACING); }, 0},
        {"single page", [](DisplayModel& m) { m.ChangeDisplayMode(DM_SINGLE_PAGE); }, 0},
        {"single page turned", [](DisplayModel& m) { m.GoToPage(17, 0); }, 17},
        {"start page", [](DisplayModel& m) { m.SetStartPage(4); }, 4},
        {"book view", [](DisplayModel& m) { m.ChangeDisplayMode(DM_CONTINUOUS_BOOK_VIEW); }, 0},
        {"smaller view",
         [](DisplayModel& m) {
             m.ChangeViewPortSize({200, 120});
         },
         0},
        {"continuous again", [](DisplayModel& m) { m.ChangeDisplayMode(DM_CONTINUOUS); }, 0},
        {"tall page", [](DisplayModel& m) { m.GoToPage(7, 0); }, 7},
        {"last page", [](DisplayModel& m) { m.GoToLastPage(); }, 0},
        {"first page", [](DisplayModel& m) { m.GoToFirstPage(); }, 1},
        {"fit content", [](DisplayModel& m) { m.ZoomTo(ZOOM_FIT_CONTENT); }, 1},
        {"fit content, page 9", [](DisplayModel& m) { m.GoToPage(9, 0); }, 9},
        {"back", [](DisplayModel& m) { m.Navigate(-1); }, 0},
        {"view moved by hand",
         [](DisplayModel& m) {
             m.viewPort.y = m.GetPageInfo(25)->pos.y;
             m.RecalcVisibleParts();
         },
         25},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        rec.renders.clear();
        step.act(*dm);
        const VisibleByScan scan = ScanVisible(*dm);
        if (dm->IsContinuous()) {
            EXPECT_EQ(scan.current, dm->CurrentPageNo());
        }
        EXPECT_EQ(scan.first, dm->FirstVisiblePageNo());
        int first = 0, last = 0;
        dm->VisiblePageRange(&first, &last);
        EXPECT_EQ(std::max(scan.first, 0), first);
        EXPECT_EQ(std::max(scan.last, 0), last);
        if (step.current != 0) {
            EXPECT_EQ(step.current, dm->CurrentPageNo());
        }
        // The pages asked for last are the visible ones, from the bottom up.
        if (!rec.renders.empty()) {
            EXPECT_EQ(scan.first, rec.renders.back());
        }
    }
    // Going to page 9 fitted its content, not that of the page current before.
    dm->GoToPage(9, 0);
    EXPECT_FLOAT_EQ(std::min(dm->FitZoomForPage(ZOOM_FIT_CONTENT, 9), 8.0f), dm->zoomReal);
}

TEST(DisplayModelNav, FacingGoesToTheFirstPageOfThePair)
{
    Recorder rec;
    auto dm = Make(new FakeEngine(Pages(6, 100, 100)), DM_FACING, {500, 500}, 100, &rec);
    rec.changed.clear();
    dm->GoToPage(4, 0);
    EXPECT_EQ(3, dm->startPage);
    EXPECT_TRUE(dm->PageShown(3));
    EXPECT_TRUE(dm->PageShown(4));
    EXPECT_FALSE(dm->PageShown(5));
    EXPECT_EQ(std::vector<int>{3}, rec.changed);
}

// Whatever was shown before, a turn leaves the pages of the new row shown and visible and no
// other page either, through changes of mode both ways.
TEST(DisplayModelNav, ATurnShowsTheNewRowAndNothingElse)
{
    struct Step {
        DisplayMode mode;
        int page;
        std::vector<int> shown; // empty: every page
    };
    const Step steps[] = {
        {DM_SINGLE_PAGE, 5, {5}},      {DM_SINGLE_PAGE, 9, {9}}, {DM_SINGLE_PAGE, 1, {1}},
        {DM_FACING, 4, {3, 4}},        {DM_FACING, 9, {9}},      {DM_BOOK_VIEW, 1, {1}},
        {DM_BOOK_VIEW, 5, {4, 5}},     {DM_CONTINUOUS, 7, {}},   {DM_SINGLE_PAGE, 2, {2}},
        {DM_CONTINUOUS_FACING, 3, {}}, {DM_FACING, 8, {7, 8}},
    };
    constexpr int kPages = 9;
    auto dm = Make(new FakeEngine(Pages(kPages, 100, 100)), DM_SINGLE_PAGE, {500, 500}, 100);
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "mode " << step.mode << ", page " << step.page);
        dm->ChangeDisplayMode(step.mode);
        dm->GoToPage(step.page, 0);
        for (int p = 1; p <= kPages; p++) {
            const bool listed =
                step.shown.empty() ||
                std::find(step.shown.begin(), step.shown.end(), p) != step.shown.end();
            EXPECT_EQ(listed, dm->PageShown(p)) << "page " << p;
            // In a continuous layout only some of the shown pages are in view.
            if (!step.shown.empty()) {
                EXPECT_EQ(listed, dm->PageVisible(p)) << "page " << p;
            }
        }
    }
}

TEST(DisplayModelNav, ScrollingPastTheEdgeOfAPageTurnsIt)
{
    Recorder rec;
    auto dm = Make(new FakeEngine(Pages(6, 100, 300)), DM_SINGLE_PAGE, {300, 200}, 100, &rec, 5);
    ASSERT_EQ(0, dm->viewPort.y);
    dm->ScrollYBy(-40, true);
    EXPECT_EQ(4, dm->startPage);
    EXPECT_EQ(300 - 200, dm->viewPort.y); // page 4's height less the view's: its bottom
    dm->ScrollYBy(10, false);
    EXPECT_EQ(4, dm->startPage);
    EXPECT_EQ(110, dm->viewPort.y);
    dm->ScrollYBy(1000, false); // clamped to the canvas
    EXPECT_EQ(316 - 200, dm->viewPort.y);
    dm->ScrollYBy(40, true); // already at the bottom: on to page 5
    EXPECT_EQ(5, dm->startPage);
    EXPECT_EQ(0, dm->viewPort.y);
}

TEST(DisplayModelNav, HistoryKeepsFiftyPlaces)
{
    Recorder rec;
    auto dm = Column(&rec, 60);
    for (int p = 2; p <= 52; p++)
        dm->GoToPage(p, 0, true);
    ASSERT_EQ(50u, dm->navHistory.Size());
    EXPECT_EQ(50u, dm->navHistoryIx);
    EXPECT_EQ(2, dm->navHistory.At(0).page); // the 51st point dropped page 1
    EXPECT_EQ(51, dm->navHistory.Last().page);
    dm->RecordNavPoint();
    dm->RecordNavPoint(); // the same place again
    EXPECT_EQ(50u, dm->navHistory.Size());
    EXPECT_EQ(3, dm->navHistory.At(0).page);

    dm->Navigate(-2);
    EXPECT_EQ(51, dm->CurrentPageNo());
    dm->Navigate(1);
    EXPECT_EQ(52, dm->CurrentPageNo());
    dm->Navigate(5); // nothing that far ahead
    EXPECT_EQ(52, dm->CurrentPageNo());

    // A reload into a document of 20 pages keeps only the places that exist there.
    Recorder shortRec;
    auto shorter = Column(&shortRec, 20);
    dm->navHistoryIx = 10; // back in the history, so forward entries exist too
    shorter->CopyNavHistory(*dm);
    for (const ScrollState& s : shorter->navHistory)
        EXPECT_LE(s.page, 20);
    EXPECT_EQ(18u, shorter->navHistory.Size()); // pages 3 to 20
    EXPECT_EQ(10u, shorter->navHistoryIx);
    shorter->Navigate(-1);
    EXPECT_EQ(12, shorter->CurrentPageNo());
    shorter->CopyNavHistory(*shorter);
    EXPECT_EQ(18u, shorter->navHistory.Size());
}

TEST(DisplayModelNav, SearchHitLandsMidView)
{
    Recorder rec;
    auto dm = Column(&rec);
    int page = 5;
    RectI hit{10, 10, 20, 10};
    TextSel sel{1, &page, &hit};
    EXPECT_TRUE(dm->ShowResultRectToScreen(&sel));
    RectI onScreen = dm->CvtToScreen(5, RectD{10, 10, 20, 10});
    EXPECT_GE(onScreen.y, dm->viewPort.dy * 2 / 5);
    EXPECT_LE(onScreen.y + onScreen.dy, dm->viewPort.dy * 3 / 5);
    int y = dm->viewPort.y;
    EXPECT_FALSE(dm->ShowResultRectToScreen(&sel)); // in view: nothing moves
    EXPECT_EQ(y, dm->viewPort.y);
}

TEST(DisplayModelNav, ScreenAndPagePointsWithinAPixel)
{
    for (int rotation : {0, 90, 180, 270})
        for (float zoom : {100.0f, 33.33f, 250.0f}) {
            SCOPED_TRACE(testing::Message() << rotation << " " << zoom);
            auto dm = Make(new FakeEngine({kLetter, kLetter}), DM_CONTINUOUS, {800, 600}, zoom);
            dm->RotateBy(rotation);
            dm->ScrollYBy(37, false);
            for (PointD pt : {PointD{0, 0}, PointD{100.3, 200.7}, PointD{611, 791}}) {
                PointI screen = dm->CvtToScreen(2, pt);
                PointD back = dm->CvtFromScreen(screen, 2);
                EXPECT_LE(std::fabs(back.x - pt.x) * dm->zoomReal, 1.0);
                EXPECT_LE(std::fabs(back.y - pt.y) * dm->zoomReal, 1.0);
            }
            EXPECT_EQ(0, dm->CvtToScreen(3, PointD{1, 1}).x); // no such page
        }
}

TEST(DisplayModelNav, GoingToAPageBeforeTheLayoutDoesNothing)
{
    for (float zoom : {100.0f, ZOOM_FIT_CONTENT}) {
        SCOPED_TRACE(zoom);
        Recorder rec;
        DisplayModel dm(new FakeEngine(Pages(3, 100, 100)), kEngineTypePdf, &rec);
        dm.displayMode = DM_CONTINUOUS;
        dm.zoomVirtual = zoom;
        dm.GoToPage(2, 0, true);
        EXPECT_TRUE(rec.changed.empty());
        EXPECT_EQ(0, rec.repaints);
        EXPECT_EQ(0u, dm.navHistory.Size());
    }
}

TEST(DisplayModelNav, ScrollStateRoundTrip)
{
    Recorder rec;
    auto dm = Make(new FakeEngine(Pages(5, 600, 800)), DM_CONTINUOUS, {400, 300}, 100, &rec);
    dm->GoToPage(3, 0);
    dm->ScrollYBy(250, false);
    dm->ScrollXTo(50);
    ScrollState s = dm->GetScrollState();
    EXPECT_EQ(3, s.page);
    EXPECT_GT(s.x, 0);
    EXPECT_GT(s.y, 200);
    RectI where = dm->viewPort;
    dm->GoToPage(1, 0);
    dm->SetScrollState(s);
    EXPECT_NEAR(where.x, dm->viewPort.x, 1);
    EXPECT_NEAR(where.y, dm->viewPort.y, 1);

    // A page whose corner shows: no coordinates, and applying that shows the page as usual.
    auto small = Column(&rec);
    ScrollState corner = small->GetScrollState();
    EXPECT_EQ(1, corner.page);
    EXPECT_EQ(-1, corner.x);
    EXPECT_EQ(-1, corner.y);
    small->ScrollYBy(50, false);
    small->SetScrollState(corner);
    EXPECT_EQ(0, small->viewPort.y);
}

// A resize or a zoom keeps the page at the top of the view; when only a sliver of it stays
// there, the window is told the page that shows most, as a scroll tells it, and not the sliver's.
TEST(DisplayModelNav, TheWindowIsToldTheCurrentPageAfterTheViewIsRestored)
{
    struct Case {
        const char* what;
        DisplayMode mode;
        std::function<void(DisplayModel&)> act;
    };
    const Case cases[] = {
        {"resize", DM_CONTINUOUS,
         [](DisplayModel& m) {
             m.ChangeViewPortSize({310, 260});
         }},
        {"zoom", DM_CONTINUOUS, [](DisplayModel& m) { m.ZoomTo(110); }},
        {"resize, facing", DM_CONTINUOUS_FACING,
         [](DisplayModel& m) {
             m.ChangeViewPortSize({320, 260});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        auto dm = Make(new FakeEngine(Pages(20, 100, 100)), c.mode, {300, 250}, 100, &rec);
        // The top row shows 10 pixels; the row below it is whole and current.
        dm->ScrollYBy(Pos(*dm, 5).y + Pos(*dm, 5).dy - 10 - dm->viewPort.y, false);
        const int current = dm->CurrentPageNo();
        ASSERT_EQ(c.mode == DM_CONTINUOUS ? 6 : 7, current);
        ASSERT_EQ(5, dm->FirstVisiblePageNo());
        rec.changed.clear();
        c.act(*dm);
        ASSERT_FALSE(rec.changed.empty());
        EXPECT_EQ(dm->CurrentPageNo(), rec.changed.back());
        EXPECT_EQ(current, dm->CurrentPageNo());
    }
}

// Two lines "ab" and "cd" of 10 x 10 boxes, an empty line, then "ef".
class LinesOfText : public PageTextSource {
public:
    const WCHAR* GetData(int pageNo, int* lenOut, RectI** coordsOut) override
    {
        if (pageNo != 1) return nullptr;
        extracted = true;
        if (lenOut != nullptr) *lenOut = static_cast<int>(text.size());
        if (coordsOut != nullptr) *coordsOut = boxes;
        return text.c_str();
    }
    bool HasData(int pageNo) override { return pageNo == 1 && extracted; }
    bool extracted = true;
    std::u16string text = u"ab\ncd\n\nef";
    RectI boxes[9] = {
        {0, 0, 10, 10},  {10, 0, 10, 10}, {}, {0, 20, 10, 10}, {10, 20, 10, 10}, {}, {},
        {0, 60, 10, 10}, {10, 60, 10, 10}};
};

TEST(DisplayModelNav, TextInARegion)
{
    Recorder rec;
    auto dm = Column(&rec);
    EXPECT_EQ(nullptr,
              dm->GetTextInRegion(1, RectD{0, 0, 100, 100})); // the fake engine has no text
    dm->SetTextCache(new LinesOfText);
    struct Case {
        RectD region;
        const char16_t* text;
    } cases[] = {
        {{0, 0, 20, 30}, u"ab\r\ncd\r\n"},
        {{0, 0, 100, 100}, u"ab\r\ncd\r\nef"},
        {{0, 0, 12, 10}, u"a\r\n"},    // 20 % of "b" is not enough
        {{0, 0, 13.1, 10}, u"ab\r\n"}, // rounded out to 14: 40 %
        {{50, 50, 10, 5}, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.region.dx << "x" << c.region.dy);
        WCHAR* text = dm->GetTextInRegion(1, c.region);
        ASSERT_NE(nullptr, text);
        EXPECT_EQ(std::u16string(c.text), std::u16string(text));
        free(text);
    }
    EXPECT_EQ(nullptr, dm->GetTextInRegion(2, RectD{0, 0, 100, 100}));

    PointI overA = dm->CvtToScreen(1, PointD{5, 5});
    PointI between = dm->CvtToScreen(1, PointD{50, 45});
    EXPECT_TRUE(dm->IsOverText(overA));
    EXPECT_FALSE(dm->IsOverText(between));
    EXPECT_FALSE(dm->IsOverText(dm->CvtToScreen(2, PointD{5, 5}))); // no text extracted there

    // A page whose text the render thread has not taken yet: the mouse moving over it leaves it
    // so, a click takes it.
    auto* lines = new LinesOfText;
    lines->extracted = false;
    dm->SetTextCache(lines);
    EXPECT_FALSE(dm->IsOverText(overA));
    EXPECT_FALSE(lines->extracted);
    EXPECT_TRUE(dm->IsOverText(overA, true));
    EXPECT_TRUE(lines->extracted);
    EXPECT_FALSE(dm->IsOverText(between, true));
}

TEST(DisplayModelNav, RenderThreadReadsWhileTheWindowLaysOut)
{
    Recorder rec;
    auto dm = Column(&rec, 40);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        PageInfo info;
        while (!stop) {
            for (int p = 1; p <= 40; p++) {
                dm->NearbyPageVisible(p);
                dm->PageInfoSnapshot(p, &info);
            }
            reads++;
        }
    });
    // On a loaded machine the reader may not run at all during a fixed number of layouts: they
    // go on until it has made two passes, so at least one lay wholly inside them.
    for (int i = 0; i < 200 || reads.load() < 2; i++) {
        dm->ZoomTo(i % 2 == 0 ? 50.0f : 150.0f);
        dm->ScrollYBy(37, false);
        dm->ChangeDisplayMode(i % 3 == 0 ? DM_CONTINUOUS_FACING : DM_CONTINUOUS);
    }
    stop = true;
    reader.join();
    // What the reader is told matches the layout: a page far from the view is not nearby.
    dm->GoToPage(1, 0);
    EXPECT_TRUE(dm->NearbyPageVisible(1));
    EXPECT_FALSE(dm->NearbyPageVisible(30));
}

} // namespace
