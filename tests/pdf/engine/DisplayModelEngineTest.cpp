// The display model over the real engine: its own text cache and the elements under the mouse.
#include "tests/pdf/engine/DisplayModelFixture.h"
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/pdf/engine/TextFixtures.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace {

// Page 1 of a Letter document: a line of text and a link over a blank area.
class DisplayModelOverPdf : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.Path() + "/model.pdf";
        PdfWriter w =
            TextPages({{TextLines({"Hello model"}, 72, 700), "/Annots [20 0 R 21 0 R]"}, {"", ""}});
        w.Set(20, "<< /Type /Annot /Subtype /Link /Rect [300 300 400 340] /A << /S /URI /URI "
                  "(http://link.example/) >> >>");
        w.Set(21, "<< /Type /Annot /Subtype /Link /Rect [300 40 400 80] /A << /S /URI /URI "
                  "(http://bottom.example/) >> >>");
        ASSERT_TRUE(w.Write(path));
    }
    std::unique_ptr<DisplayModel> Model(float zoom, int rotation)
    {
        std::unique_ptr<PdfEngineImpl> engine = Open(path);
        if (!engine || !engine->LoadPage(1)) return nullptr;
        auto dm = std::make_unique<DisplayModel>(engine.release(), kEngineTypePdf, nullptr);
        dm->SetInitialViewSettings(DM_CONTINUOUS, 1, SizeI{1200, 1000}, kDpi);
        dm->Relayout(zoom, rotation);
        dm->GoToPage(1, 0);
        return dm;
    }
    TempDir dir;
    std::string path;
};

TEST_F(DisplayModelOverPdf, AnswersTextInARegionWithItsOwnCache)
{
    auto dm = Model(100, 0);
    ASSERT_TRUE(dm);
    ASSERT_NE(nullptr, dm->TextCache());
    std::u16string text = Take(dm->GetTextInRegion(1, RectD{0, 0, 612, 792}));
    EXPECT_NE(std::u16string::npos, text.find(u"Hello model")) << U8(text);
    EXPECT_EQ(u"", Take(dm->GetTextInRegion(1, RectD{300, 300, 50, 50})));
}

TEST_F(DisplayModelOverPdf, FindsTheLinkUnderAScreenPoint)
{
    // The link's middle in page space (y grows downwards): (350, 792 - 320).
    const PointD middle{350, 472};
    struct Case {
        float zoom;
        int rotation;
    } cases[] = {{100, 0}, {50, 90}, {75, 270}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.zoom << " " << c.rotation);
        auto dm = Model(c.zoom, c.rotation);
        ASSERT_TRUE(dm);
        PointI screen = dm->CvtToScreen(1, middle);
        std::unique_ptr<PageElement> el(dm->GetElementAtPos(screen));
        ASSERT_TRUE(el);
        EXPECT_EQ(PageElementType::Link, el->GetType());
        EXPECT_EQ("http://link.example/", U8(Take(el->GetValue())));

        std::unique_ptr<PageElement> blank(dm->GetElementAtPos(dm->CvtToScreen(1, PointD{30, 30})));
        EXPECT_FALSE(blank) << "no element there";
        EXPECT_FALSE(std::unique_ptr<PageElement>(dm->GetElementAtPos(PointI{2, 2})))
            << "in the margin, off every page";
    }
    // The bottom link is on the page but below a view that shows only the page's top.
    const PointD bottom{350, 732};
    auto whole = Model(100, 0);
    ASSERT_TRUE(whole);
    std::unique_ptr<PageElement> seen(whole->GetElementAtPos(whole->CvtToScreen(1, bottom)));
    ASSERT_TRUE(seen);
    EXPECT_EQ("http://bottom.example/", U8(Take(seen->GetValue())));
    auto zoomed = Model(200, 0);
    ASSERT_TRUE(zoomed);
    PointI below = zoomed->CvtToScreen(1, bottom);
    ASSERT_GT(below.y, zoomed->viewPort.dy);
    EXPECT_FALSE(std::unique_ptr<PageElement>(zoomed->GetElementAtPos(below)));
}

} // namespace

// A long document's pages other than the first and the start page are laid out like the first
// until they are measured, off the window thread; then each takes its own size, the signature
// fields and the outline are found on the way, and the page in view stays in view.
TEST(DisplayModelOverPdfPages, OtherPagesTakeTheirSizesOnceMeasured)
{
    TempDir dir;
    const std::string path = dir.Path() + "/sizes.pdf";
    const int sizes[5][2] = {{612, 792}, {300, 500}, {612, 792}, {400, 600}, {200, 200}};
    // Long enough to be measured after opening; the pages after the fifth are Letter.
    PdfWriter w = PdfWriter::Pages(kPagesMeasuredAtOnce + 5);
    for (int i = 0; i < 5; ++i)
        w.Set(3 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(sizes[i][0]) +
                         " " + std::to_string(sizes[i][1]) + "] >>");
    ASSERT_TRUE(w.Write(path));
    std::unique_ptr<PdfEngineImpl> opened = Open(path);
    ASSERT_TRUE(opened);
    PdfEngineImpl* engine = opened.get();
    auto dm = std::make_unique<DisplayModel>(opened.release(), kEngineTypePdf, nullptr);
    dm->SetInitialViewSettings(DM_CONTINUOUS, 4, SizeI{1200, 1000}, kDpi);
    dm->Relayout(100, 0);
    dm->GoToPage(4, 0);
    ASSERT_TRUE(dm->PageSizesAssumed());
    auto box = [&](int pageNo) { return dm->GetPageInfo(pageNo)->page; };
    // The first and the start page are measured; the others look like the first.
    EXPECT_EQ(612, box(2).dx);
    EXPECT_EQ(792, box(5).dy);
    EXPECT_EQ(400, box(4).dx);
    EXPECT_EQ(4, dm->CurrentPageNo());

    std::promise<void> measured;
    bool sawFields = false;
    dm->MeasurePages(
        [&](const std::atomic<bool>& stop) {
            engine->FindSignatureFields(stop);
            sawFields = engine->SignatureFieldsFound();
        },
        [&] { measured.set_value(); });
    ASSERT_EQ(std::future_status::ready, measured.get_future().wait_for(std::chrono::seconds(30)));
    EXPECT_TRUE(sawFields);
    EXPECT_TRUE(dm->ApplyMeasuredPageSizes());
    EXPECT_FALSE(dm->PageSizesAssumed());
    for (int p = 1; p <= 5; ++p) {
        EXPECT_EQ(sizes[p - 1][0], box(p).dx) << p;
        EXPECT_EQ(sizes[p - 1][1], box(p).dy) << p;
    }
    // Laid out anew: page 3 lies one gap below page 2's own height.
    const float zoom = dm->GetZoomReal();
    EXPECT_NEAR(500 * zoom + 11, Pos(*dm, 3).y - Pos(*dm, 2).y, 1.0);
    EXPECT_EQ(4, dm->CurrentPageNo());
    // Nothing more to apply.
    EXPECT_FALSE(dm->ApplyMeasuredPageSizes());
}

// A model that goes while its pages are measured waits for the thread and stops it early.
TEST(DisplayModelOverPdfPages, GoesWhileMeasuring)
{
    TempDir dir;
    const std::string path = dir.Path() + "/many.pdf";
    ASSERT_TRUE(PdfWriter::Pages(300).Write(path));
    std::unique_ptr<PdfEngineImpl> opened = Open(path);
    ASSERT_TRUE(opened);
    auto dm = std::make_unique<DisplayModel>(opened.release(), kEngineTypePdf, nullptr);
    dm->SetInitialViewSettings(DM_CONTINUOUS, 1, SizeI{1200, 1000}, kDpi);
    std::atomic<bool> done{false};
    dm->MeasurePages(nullptr, [&] { done = true; });
    dm.reset();
    // Either finished before, or told nothing: never after the model went.
    const bool afterwards = done.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(afterwards, done.load());
}
