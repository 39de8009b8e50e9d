// The display model over the real engine: its own text cache and the elements under the mouse.
#include "tests/pdf/engine/DisplayModelFixture.h"
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/pdf/engine/TextFixtures.h"

#include <gtest/gtest.h>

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
