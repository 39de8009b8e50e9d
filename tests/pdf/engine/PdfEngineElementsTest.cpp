// Elements of a page: links from annotations and from addresses in the text, attached files,
// comments and signature fields, in listing order and under a point.
#include "pdf/engine/PendingSeals.h"
#include "tests/pdf/engine/EngineCorpus.h"
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/pdf/engine/SealFixtures.h"
#include "tests/pdf/engine/TextFixtures.h"

#include <gtest/gtest.h>

namespace {

const char* const kTypeNames[] = {"link", "image", "comment", "signature", "preview"};

std::string Describe(PageElement* el)
{
    if (el == nullptr) return "none";
    WCHAR* value = el->GetValue();
    std::string out = std::string(kTypeNames[static_cast<int>(el->GetType())]) + ":" +
                      (value != nullptr ? U8(value) : "");
    free(value);
    return out;
}

class PdfEngineElements : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.Path() + "/elements.pdf";
        ASSERT_TRUE(ElementsFixture().Write(path));
        engine = Open(path);
        ASSERT_TRUE(engine);
        ASSERT_TRUE(engine->LoadPage(1));
    }
    TempDir dir;
    std::string path;
    std::unique_ptr<PdfEngineImpl> engine;
};

TEST_F(PdfEngineElements, ListingOrder)
{
    std::unique_ptr<Vec<PageElement*>> elements(engine->GetElements(1));
    ASSERT_TRUE(elements);
    std::vector<std::string> got;
    for (size_t i = 0; i < elements->Size(); ++i) {
        std::unique_ptr<PageElement> el(elements->At(i));
        got.push_back(Describe(el.get()));
    }
    // Links last to first (annotations in file order, the addresses found in the text, then
    // the attached file), comments last to first, then the signature field. The covered
    // address and the FreeText annotation are not there.
    std::vector<std::string> expected = {
        "link:http://annot.one/",
        "link:http://annot.two/",
        "link:http://annot.three/",
        "link:http://annot.four/",
        "link:http://annot.five/",
        "link:http://text.example/docs",
        "link:http://partly.example/abc",
        "link:data.txt",
        "comment:first note",
        "comment:no file note",
        "signature:",
    };
    EXPECT_EQ(expected, got);
}

TEST_F(PdfEngineElements, AttachedFileLinkOpensItsFile)
{
    std::unique_ptr<PageElement> el(engine->GetElementAtPos(1, PointD{360, 792 - 310}));
    ASSERT_TRUE(el);
    ASSERT_NE(nullptr, el->AsDestination());
    EXPECT_EQ(DestKind::OpenEmbeddedFile, el->AsDestination()->GetDestType());
    RectD r = el->GetRect();
    EXPECT_EQ(350, r.x);
    EXPECT_EQ(792 - 320, r.y);
    EXPECT_EQ(20, r.dx);
    EXPECT_EQ(20, r.dy);
}

TEST_F(PdfEngineElements, HitTestOrder)
{
    struct Case {
        PointD pt;
        std::string found;
    } cases[] = {
        {{100, 792 - 310}, "link:http://annot.one/"},
        {{72, 792 - 300}, "link:http://annot.one/"},   // on the corner: edges are inside
        {{160, 792 - 130}, "signature:"},              // a link lies over the field
        {{315, 792 - 310}, "link:http://annot.four/"}, // and over this comment
        {{301, 792 - 310}, "comment:first note"},
        {{410, 792 - 310}, "comment:no file note"},
        {{475, 792 - 310}, "none"}, // FreeText
        {{530, 792 - 310}, "none"}, // empty comment
        {{150, 792 - 703}, "link:http://text.example/docs"},
        {{200, 792 - 603}, "link:http://annot.three/"},
        {{10, 10}, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.found);
        std::unique_ptr<PageElement> el(engine->GetElementAtPos(1, c.pt));
        EXPECT_EQ(c.found, Describe(el.get()));
    }
    std::unique_ptr<PageElement> link(engine->GetElementAtPos(1, PointD{100.5, 480.25}));
    ASSERT_TRUE(link);
    EXPECT_EQ(100.5, static_cast<PdfLink*>(link.get())->click.x);
}

TEST_F(PdfEngineElements, PendingSealsAreHitFirst)
{
    fz_image* image = MakeSealImage(engine.get(), 20, 20, 72, [](int, int) { return 0xFF0000u; });
    ASSERT_NE(nullptr, image);
    SealList seals(engine.get());
    SigPos* overField = seals.Add(image, 1, 160, 792 - 130); // the field under a link
    SigPos* overLink = seals.Add(image, 1, 100, 792 - 310);  // 90..110 x 472..492
    SigPos* below = seals.Add(image, 1, 105, 792 - 310);     // 95..115: list order decides
    seals.Add(nullptr, 1, 315, 792 - 310);                   // no image: no seal
    seals.Add(image, 2, 301, 792 - 310);                     // another page
    engine->SetPendingSignature(&seals.list);
    struct Case {
        PointD pt;
        SigPos* seal;
        std::string found;
    } cases[] = {
        {{160, 792 - 130}, overField, "preview:"},
        {{100, 792 - 310}, overLink, "preview:"},
        {{90, 792 - 320}, overLink, "preview:"}, // the corner: edges are inside
        {{112, 792 - 310}, below, "preview:"},
        {{315, 792 - 310}, nullptr, "link:http://annot.four/"},
        {{301, 792 - 310}, nullptr, "comment:first note"},
        {{120, 792 - 310}, nullptr, "link:http://annot.one/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pt.x) + "," + std::to_string(c.pt.y));
        std::unique_ptr<PageElement> el(engine->GetElementAtPos(1, c.pt));
        EXPECT_EQ(c.found, Describe(el.get()));
        if (c.seal != nullptr && el) {
            EXPECT_EQ(c.seal, static_cast<PdfPreviewSig*>(el.get())->Record());
        }
    }

    // Dragging the element moves the record: the point now finds the seal below, and the seal
    // covers the comment it was moved onto.
    std::unique_ptr<PageElement> dragged(engine->GetElementAtPos(1, PointD{100, 792 - 310}));
    ASSERT_TRUE(dragged);
    dragged->MoveBy(210, 0);
    EXPECT_EQ(310, overLink->x);
    std::unique_ptr<PageElement> now(engine->GetElementAtPos(1, PointD{100, 792 - 310}));
    ASSERT_TRUE(now);
    EXPECT_EQ(below, static_cast<PdfPreviewSig*>(now.get())->Record());
    std::unique_ptr<PageElement> moved(engine->GetElementAtPos(1, PointD{305, 792 - 310}));
    ASSERT_TRUE(moved);
    EXPECT_EQ(overLink, static_cast<PdfPreviewSig*>(moved.get())->Record());

    engine->SetPendingSignature(nullptr);
    DropImage(engine.get(), image);
}

TEST_F(PdfEngineElements, PagesNotLoadedHaveNoElements)
{
    std::string two = dir.Path() + "/two.pdf";
    ASSERT_TRUE(TextPages({{TextLines({"a"})}, {TextLines({"www.example.com"})}}).Write(two));
    auto other = Open(two);
    ASSERT_TRUE(other);
    EXPECT_EQ(nullptr, other->GetElements(2));
    EXPECT_EQ(nullptr, other->GetElementAtPos(2, PointD{80, 90}));
    ASSERT_TRUE(other->LoadPage(2));
    std::unique_ptr<Vec<PageElement*>> elements(other->GetElements(2));
    ASSERT_TRUE(elements);
    ASSERT_EQ(1u, elements->Size());
    std::unique_ptr<PageElement> el(elements->At(0));
    EXPECT_EQ("link:http://www.example.com", Describe(el.get()));
}

TEST_F(PdfEngineElements, SignatureScanPageListsAndHitsItsFields)
{
    std::string two = dir.Path() + "/scanned.pdf";
    PdfWriter w = TextPages({{TextLines({"a"})}, {TextLines({"b"}), "/Annots [20 0 R]"}});
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [20 0 R] >> >>");
    w.Set(20, Annot("Widget", "72 100 200 150", "/FT /Sig /T (Sig2) /P 4 0 R"));
    ASSERT_TRUE(w.Write(two));
    auto other = Open(two);
    ASSERT_TRUE(other);
    // The scan read the field without loading its page. Once the page is loaded, it lists the
    // field once.
    EXPECT_EQ(nullptr, other->GetPdfPage(2, true, false));
    EXPECT_EQ(nullptr, other->GetPdfPage(1, true, false));
    EXPECT_EQ(1u, other->GetBlankSignatures()->Size());
    ASSERT_TRUE(other->LoadPage(2));
    std::unique_ptr<Vec<PageElement*>> elements(other->GetElements(2));
    ASSERT_TRUE(elements);
    ASSERT_EQ(1u, elements->Size());
    std::unique_ptr<PageElement> field(elements->At(0));
    EXPECT_EQ(PageElementType::Signature, field->GetType());
    std::unique_ptr<PageElement> hit(other->GetElementAtPos(2, PointD{100, 792 - 120}));
    EXPECT_EQ("signature:", Describe(hit.get()));
    std::unique_ptr<PageElement> miss(other->GetElementAtPos(2, PointD{300, 300}));
    EXPECT_EQ("none", Describe(miss.get()));
}

} // namespace
