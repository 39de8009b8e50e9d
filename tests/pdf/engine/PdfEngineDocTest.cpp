// Links and their destinations, document properties and fonts, signature fields.
#include "pdf/base/StrUtil.h"
#include "tests/pdf/engine/EngineFixtures.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>

namespace {

struct LinkCase {
    const char* name;
    std::string action; // the annotation's /Dest or /A entry
    DestKind kind;
    int pageNo;
    std::u16string value; // u"<null>" for none
    RectD destRect;
    std::u16string destName;
};

constexpr double U = kDestUnset;

TEST(PdfEngineDoc, LinkDestinationsAndActions)
{
    TempDir dir;
    std::string path = dir.Path() + "/links.pdf";
    std::vector<LinkCase> cases = {
        {"XYZ with only a top",
         "/Dest [4 0 R /XYZ null 700 null]",
         DestKind::GoToPosition,
         2,
         u"<null>",
         {U, 92, 0, 0},
         u"<null>"},
        {"XYZ",
         "/Dest [4 0 R /XYZ 30 700 2]",
         DestKind::GoToPosition,
         2,
         u"<null>",
         {30, 92, 0, 0},
         u"<null>"},
        {"FitR with one corner",
         "/A << /S /GoTo /D [4 0 R /FitR 100 100 100 100] >>",
         DestKind::GoToPosition,
         2,
         u"<null>",
         {100, 692, 0.1, 0.1},
         u"<null>"},
        {"FitR",
         "/A << /S /GoTo /D [3 0 R /FitR 100 92 300 692] >>",
         DestKind::GoToPosition,
         1,
         u"<null>",
         {100, 100, 200, 600},
         u"<null>"},
        {"Fit",
         "/A << /S /GoTo /D [3 0 R /Fit] >>",
         DestKind::GoToPosition,
         1,
         u"<null>",
         {U, U, U, U},
         u"<null>"},
        {"FitH",
         "/Dest [3 0 R /FitH 692]",
         DestKind::GoToPosition,
         1,
         u"<null>",
         {U, 100, U, U},
         u"<null>"},
        {"FitBH",
         "/Dest [3 0 R /FitBH 692]",
         DestKind::GoToPosition,
         1,
         u"<null>",
         {U, 100, U, U},
         u"<null>"},
        {"FitV",
         "/Dest [3 0 R /FitV 50]",
         DestKind::GoToPosition,
         1,
         u"<null>",
         {U, U, U, U},
         u"<null>"},
        {"FitB",
         "/Dest [4 0 R /FitB]",
         DestKind::GoToPosition,
         2,
         u"<null>",
         {U, U, U, U},
         u"<null>"},
        {"FitBV",
         "/Dest [4 0 R /FitBV 10]",
         DestKind::GoToPosition,
         2,
         u"<null>",
         {U, U, U, U},
         u"<null>"},
        {"named destination",
         "/Dest (target)",
         DestKind::GoToPosition,
         2,
         u"<null>",
         {U, U, U, U},
         u"<null>"},
        {"page that is no page",
         "/Dest [99 0 R /Fit]",
         DestKind::GoToPosition,
         0,
         u"<null>",
         {U, U, U, U},
         u"<null>"},
        {"relative URI",
         "/A << /S /URI /URI (chapter2.html) >>",
         DestKind::OpenUrl,
         0,
         u"http://base/doc/chapter2.html",
         {U, U, U, U},
         u"<null>"},
        {"absolute path URI",
         "/A << /S /URI /URI (/abs/path) >>",
         DestKind::OpenUrl,
         0,
         u"http://base/doc//abs/path",
         {U, U, U, U},
         u"<null>"},
        {"mail URI",
         "/A << /S /URI /URI (mailto:x) >>",
         DestKind::OpenUrl,
         0,
         u"mailto:x",
         {U, U, U, U},
         u"<null>"},
        {"launch embedded PDF",
         "/A << /S /Launch /F << /Type /Filespec /F (report.PDF) /EF << /F 30 0 R >> >> >>",
         DestKind::OpenEmbeddedFile,
         0,
         u"@:30:0",
         {U, U, U, U},
         u"<null>"},
        {"launch embedded other",
         "/A << /S /Launch /F << /Type /Filespec /F (data.xlsx) /EF << /F 30 0 R >> >> >>",
         DestKind::OpenEmbeddedFile,
         0,
         u"data.xlsx",
         {U, U, U, U},
         u"<null>"},
        {"launch URL",
         "/A << /S /Launch /F << /FS /URL /F (http://u/) >> >>",
         DestKind::OpenUrl,
         0,
         u"http://u/",
         {U, U, U, U},
         u"<null>"},
        {"launch file",
         "/A << /S /Launch /F (run.exe) /NewWindow true >>",
         DestKind::OpenFile,
         0,
         u"run.exe",
         {U, U, U, U},
         u"<null>"},
        {"remote named",
         "/A << /S /GoToR /F (other.pdf) /D (chap) >>",
         DestKind::OpenFile,
         0,
         u"other.pdf",
         {U, U, U, U},
         u"chap"},
        {"remote page",
         "/A << /S /GoToR /F (other.pdf) /D [2 /Fit] >>",
         DestKind::OpenFile,
         3,
         u"other.pdf",
         {U, U, U, U},
         u"<null>"},
        // The last int as a remote page index has no page number after it.
        {"remote page beyond an int",
         "/A << /S /GoToR /F (other.pdf) /D [2147483647 /Fit] >>",
         DestKind::OpenFile,
         0,
         u"other.pdf",
         {U, U, U, U},
         u"<null>"},
        {"named NextPage",
         "/A << /S /Named /N /NextPage >>",
         DestKind::NextPage,
         0,
         u"<null>",
         {U, U, U, U},
         u"<null>"},
        {"named ZoomTo",
         "/A << /S /Named /N /ZoomTo >>",
         DestKind::ZoomTo,
         0,
         u"<null>",
         {U, U, U, U},
         u"<null>"},
        {"unknown named action",
         "/A << /S /Named /N /nextpage >>",
         DestKind::None,
         0,
         u"<null>",
         {U, U, U, U},
         u"<null>"},
    };
    PdfWriter w = PdfWriter::Pages(2, "/URI << /Base (http://base/doc/) >> /Dests 29 0 R");
    std::string annots;
    int num = 40;
    for (const LinkCase& c : cases) {
        w.Set(num, "<< /Type /Annot /Subtype /Link /Rect [10 10 20 20] " + c.action + " >>");
        annots += std::to_string(num++) + " 0 R ";
    }
    // An action of a kind links do not carry is no link.
    w.Set(num, "<< /Type /Annot /Subtype /Link /Rect [0 0 5 5] /A << /S /JavaScript >> >>");
    annots += std::to_string(num++) + " 0 R ";
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [" + annots + "] >>");
    w.Set(29, "<< /target [4 0 R /Fit] >>");
    w.SetStream(30, "<< /Type /EmbeddedFile >>", PdfWriter::Pages(1).Build());
    ASSERT_TRUE(w.Write(path));

    auto engine = Open(path);
    ASSERT_TRUE(engine);
    EXPECT_EQ(nullptr, engine->GetElements(1)) << "the page is not loaded yet";
    ASSERT_TRUE(engine->LoadPage(1));
    std::unique_ptr<Vec<PageElement*>> elements(engine->GetElements(1));
    ASSERT_TRUE(elements);
    ASSERT_EQ(cases.size(), elements->Size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const LinkCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // The link list runs last annotation first (the top one is hit first), and the
        // listing reverses it.
        std::unique_ptr<PageElement> el(elements->At(i));
        EXPECT_EQ(PageElementType::Link, el->GetType());
        EXPECT_EQ(1, el->GetPageNo());
        RectD r = el->GetRect();
        EXPECT_EQ(10, r.x);
        EXPECT_EQ(772, r.y);
        PageDestination* dest = el->AsDestination();
        ASSERT_NE(nullptr, dest);
        EXPECT_EQ(c.kind, dest->GetDestType());
        EXPECT_EQ(c.pageNo, dest->GetDestPageNo());
        std::u16string value = c.value;
        if (value.rfind(u"@", 0) == 0) value = U16(path) + value.substr(1);
        EXPECT_EQ(value, Take(dest->GetDestValue()));
        EXPECT_EQ(value, Take(el->GetValue()));
        EXPECT_EQ(c.destName, Take(dest->GetDestName()));
        RectD d = dest->GetDestRect();
        EXPECT_NEAR(c.destRect.x, d.x, 1e-3);
        EXPECT_NEAR(c.destRect.y, d.y, 1e-3);
        EXPECT_NEAR(c.destRect.dx, d.dx, 1e-3);
        EXPECT_NEAR(c.destRect.dy, d.dy, 1e-3);
    }
}

TEST(PdfEngineDoc, ImageMapLinksAddTheClickPoint)
{
    TempDir dir;
    std::string path = dir.Path() + "/map.pdf";
    PdfWriter w = PdfWriter::Pages(1);
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [<< /Subtype /Link "
             "/Rect [100 500 200 592] /A << /S /URI /URI (http://m/map) /IsMap true >> >>] >>");
    ASSERT_TRUE(w.Write(path));
    auto engine = Open(path);
    ASSERT_TRUE(engine && engine->LoadPage(1));
    std::unique_ptr<Vec<PageElement*>> elements(engine->GetElements(1));
    ASSERT_TRUE(elements && elements->Size() == 1);
    std::unique_ptr<PageElement> el(elements->At(0));
    PdfLink* link = static_cast<PdfLink*>(el.get());
    EXPECT_EQ(100, link->rect.x);
    EXPECT_EQ(200, link->rect.y);
    link->click = PointD{110.6, 205.2};
    EXPECT_EQ(u"http://m/map?11,5", Take(link->GetValue()));
    link->click = PointD{90, 205.2};
    EXPECT_EQ(u"http://m/map?0,0", Take(link->GetValue()));
    // Offsets past what an int holds (a file's rectangle can be that wide) stop at its limit.
    link->rect = RectD{-4e9, 0, 8e9, 10};
    link->click = PointD{1e9, 5};
    EXPECT_EQ(u"http://m/map?2147483647,5", Take(link->GetValue()));
}

std::unique_ptr<PdfEngineImpl> OpenWritten(TempDir& dir, const PdfWriter& w,
                                           const std::string& trailer = "")
{
    std::string path = dir.Path() + "/doc.pdf";
    EXPECT_TRUE(w.Write(path, 1, trailer));
    return Open(path);
}

TEST(PdfEngineDoc, Properties)
{
    TempDir dir;
    PdfWriter w = PdfWriter::Pages(
        1, "/PageLayout /TwoPageRight /ViewerPreferences << /Direction /R2L >> /MarkInfo << "
           "/Marked true >> /OutputIntents [<< /S /GTS_PDFX >> << /S /GTS_PDFA1 >> << /S /Other "
           ">>]");
    w.Set(9, "<< /Title (Line\\nFeed\\fForm) /Author 10 0 R /Subject 11 0 R /Producer "
             "<FEFF00E9006C00E8007600650073> /CreationDate (D:20240102030405+01'00') "
             "/Creator <00430061006600E9> /Copyright <41004200> >>");
    w.Set(10, "(Indirect Author)");
    w.Set(11, "42");
    auto engine = OpenWritten(dir, w, "/Info 9 0 R");
    ASSERT_TRUE(engine);
    EXPECT_EQ(u"Line\nFeed Form", Take(engine->GetProperty(DocProperty::Title)));
    EXPECT_EQ(u"Indirect Author", Take(engine->GetProperty(DocProperty::Author)));
    EXPECT_EQ(u"", Take(engine->GetProperty(DocProperty::Subject)));
    // UTF-16BE that lost its byte-order mark; bytes with a zero only in a low half are not.
    EXPECT_EQ(u"Caf\u00e9", Take(engine->GetProperty(DocProperty::CreatorApp)));
    EXPECT_EQ(u"A", Take(engine->GetProperty(DocProperty::Copyright)));
    EXPECT_EQ(u"\u00e9l\u00e8ves", Take(engine->GetProperty(DocProperty::PdfProducer)));
    EXPECT_EQ(u"D:20240102030405+01'00'", Take(engine->GetProperty(DocProperty::CreationDate)));
    EXPECT_EQ(u"1.7", Take(engine->GetProperty(DocProperty::PdfVersion)));
    EXPECT_EQ(u"tagged,PDFX,PDFA1", Take(engine->GetProperty(DocProperty::PdfFileStructure)));
    EXPECT_EQ(u"<null>", Take(engine->GetProperty(static_cast<DocProperty>(11))));
    EXPECT_EQ(0x12, engine->PreferredLayout());
    // The catalogue's /Version wins over the header when it is later.
    EXPECT_EQ(u"2.0", Take(OpenWritten(dir, PdfWriter::Pages(1, "/Version /2.0"))
                               ->GetProperty(DocProperty::PdfVersion)));
    EXPECT_EQ(u"1.7", Take(OpenWritten(dir, PdfWriter::Pages(1, "/Version /1.4"))
                               ->GetProperty(DocProperty::PdfVersion)));

    struct Layout {
        std::string catalog;
        int layout;
    } layouts[] = {{"/PageLayout /SinglePage /ViewerPreferences << /Direction /L2R >>", 0},
                   {"/PageLayout /TwoColumnLeft", 1},
                   {"/PageLayout /TwoColumnRight", 2},
                   {"/ViewerPreferences << /Direction /R2L >>", 0x10}};
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.catalog);
        auto e = OpenWritten(dir, PdfWriter::Pages(1, l.catalog));
        ASSERT_TRUE(e);
        EXPECT_EQ(l.layout, e->PreferredLayout());
        EXPECT_EQ(u"<null>", Take(e->GetProperty(DocProperty::PdfFileStructure)));
        EXPECT_EQ(u"<null>", Take(e->GetProperty(DocProperty::FontList)));
    }
}

TEST(PdfEngineDoc, VersionsOfEncryptedAndLinearizedFiles)
{
    TempDir dir;
    std::string plain = dir.Path() + "/plain.pdf";
    ASSERT_TRUE(PdfWriter::Pages(2).Write(plain));
    struct Case {
        std::string options;
        std::u16string version;
        std::u16string structure;
    } cases[] = {
        {"--encrypt '' o 256 --", u"1.7 Adobe Extension Level 8", u"<null>"},
        {"--allow-weak-crypto --encrypt '' o 256 --force-R5 --", u"1.7 Adobe Extension Level 3",
         u"<null>"},
        {"--encrypt '' o 128 --use-aes=y --", u"1.7", u"<null>"},
        {"--linearize", u"1.7", u"linearized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string out = dir.Path() + "/out.pdf";
        int status = 0;
        RunTool("qpdf " + c.options + " " + Quote(plain) + " " + Quote(out) + " 2>&1", &status);
        ASSERT_EQ(0, status);
        auto engine = Open(out);
        ASSERT_TRUE(engine);
        EXPECT_EQ(c.version, Take(engine->GetProperty(DocProperty::PdfVersion)));
        EXPECT_EQ(c.structure, Take(engine->GetProperty(DocProperty::PdfFileStructure)));
        EXPECT_FALSE(engine->IsPasswordProtected());
    }
    // A linearized file saved again incrementally is linearized no more: its /L is stale.
    std::string lin = dir.Path() + "/lin.pdf";
    RunTool("qpdf --linearize " + Quote(plain) + " " + Quote(lin));
    std::string bytes;
    {
        std::ifstream f(lin, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), {});
    }
    size_t sx = bytes.rfind("startxref");
    long prev = std::atol(bytes.c_str() + sx + 10);
    size_t rootAt = bytes.find("/Root ");
    int root = std::atoi(bytes.c_str() + rootAt + 6);
    size_t sizeAt = bytes.find("/Size ");
    int size = std::atoi(bytes.c_str() + sizeAt + 6);
    std::string update = std::to_string(size) + " 0 obj\n<< /Title (Updated) >>\nendobj\n";
    size_t objAt = bytes.size();
    bytes += update;
    size_t xrefAt = bytes.size();
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", objAt);
    bytes += "xref\n" + std::to_string(size) + " 1\n" + entry + "trailer\n<< /Size " +
             std::to_string(size + 1) + " /Root " + std::to_string(root) + " 0 R /Info " +
             std::to_string(size) + " 0 R /Prev " + std::to_string(prev) + " >>\nstartxref\n" +
             std::to_string(xrefAt) + "\n%%EOF\n";
    std::ofstream(lin, std::ios::binary) << bytes;
    auto updated = Open(lin);
    ASSERT_TRUE(updated);
    EXPECT_EQ(u"Updated", Take(updated->GetProperty(DocProperty::Title)));
    EXPECT_FALSE(updated->IsLinearized());
    EXPECT_EQ(u"<null>", Take(updated->GetProperty(DocProperty::PdfFileStructure)));
}

TEST(PdfEngineDoc, FontList)
{
    TempDir dir;
    PdfWriter w = PdfWriter::Pages(2);
    std::string resources = "/Resources << /Font << /F1 5 0 R /F2 6 0 R /F4 12 0 R >> /XObject "
                            "<< /X1 7 0 R >> >>";
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + resources + " >>");
    w.Set(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + resources + " >>");
    w.Set(5, "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Calibri /Encoding "
             "/WinAnsiEncoding /FontDescriptor << /FontFile2 9 0 R >> >>");
    w.Set(6, "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Calibri /Encoding "
             "/WinAnsiEncoding /FontDescriptor << >> >>");
    w.SetStream(7,
                "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << "
                "/Self 7 0 R >> /Font << /F3 8 0 R /F5 13 0 R >> >> >>",
                "");
    w.Set(8, "<< /Type /Font /BaseFont /Plain >>");
    w.SetStream(9, "<< >>", "not really a font");
    w.Set(12, "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H "
              "/DescendantFonts [<< /Subtype /CIDFontType2 /BaseFont /Kai >>] >>");
    // The same description as font 8, another object.
    w.Set(13, "<< /Type /Font /BaseFont /Plain >>");
    auto engine = OpenWritten(dir, w);
    ASSERT_TRUE(engine);
    EXPECT_EQ(u"ABCDEF+Calibri (TrueType; Ansi)\nCalibri (TrueType; Ansi; embedded)\nKai "
              u"(TrueType (CID); Identity-H)\nPlain",
              Take(engine->GetProperty(DocProperty::FontList)));
}

// Every page of a tree three levels deep, each found at its own index: pages with a font of their
// own, and pages that inherit the resources of their node.
TEST(PdfEngineDoc, FontListOverAPageTreeOfSeveralLevels)
{
    TempDir dir;
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, ""); // the root, written last
    std::string nodes;
    int pageCount = 0;
    std::vector<std::u16string> expected;
    for (int i = 0; i < 5; ++i) {
        int node = w.Add("");
        nodes += std::to_string(node) + " 0 R ";
        std::string leaves;
        for (int j = 0; j < 3; ++j) {
            int leaf = w.Add("");
            leaves += std::to_string(leaf) + " 0 R ";
            std::string pages;
            std::string inherited = "Inherited" + std::to_string(i * 3 + j);
            for (int k = 0; k < 4; ++k) {
                int n = ++pageCount;
                std::string own = "Face" + std::to_string(n);
                int font = w.Add("<< /Type /Font /Subtype /Type1 /BaseFont /" + own + " >>");
                int page = w.Add(
                    "<< /Type /Page /Parent " + std::to_string(leaf) + " 0 R /MediaBox [0 0 " +
                    std::to_string(100 + n) + " 200] " +
                    (j == 1 ? ""
                            : "/Resources << /Font << /F " + std::to_string(font) + " 0 R >> >>") +
                    " >>");
                pages += std::to_string(page) + " 0 R ";
                if (j != 1) expected.push_back(u"" + U16(own) + u" (Type1)");
            }
            if (j == 1) expected.push_back(u"" + U16(inherited) + u" (Type1)");
            w.Set(leaf, "<< /Type /Pages /Parent " + std::to_string(node) + " 0 R /Kids [" + pages +
                            "] /Count 4 /Resources << /Font << /F << /Type /Font "
                            "/Subtype /Type1 /BaseFont /" +
                            inherited + " >> >> >> >>");
        }
        w.Set(node, "<< /Type /Pages /Parent 2 0 R /Kids [" + leaves + "] /Count 12 >>");
    }
    w.Set(2, "<< /Type /Pages /Kids [" + nodes + "] /Count 60 >>");
    auto engine = OpenWritten(dir, w);
    ASSERT_TRUE(engine);
    ASSERT_EQ(60, engine->PageCount());
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return str::CompareNatural(a.c_str(), b.c_str()) < 0;
    });
    std::u16string list;
    for (const std::u16string& entry : expected)
        list += (list.empty() ? u"" : u"\n") + entry;
    EXPECT_EQ(list, Take(engine->GetProperty(DocProperty::FontList)));
    // The page loaded for each number is the page at that place in the tree.
    fz_context* ctx = engine->Ctx();
    for (int pageNo = 1; pageNo <= 60; ++pageNo) {
        pdf_page* page = engine->GetPdfPage(pageNo, true, false);
        ASSERT_NE(nullptr, page) << pageNo;
        pdf_obj* box = pdf_dict_get(ctx, page->obj, PDF_NAME(MediaBox));
        EXPECT_EQ(100 + pageNo, pdf_to_int(ctx, pdf_array_get(ctx, box, 2))) << pageNo;
    }
}

// A tree whose nodes count fewer pages than they hold: MuPDF, counting by /Count, would find the
// third page at the second place and no third page at all. Each page is the one the engine's walk
// found, as the boxes it reports say, and holds the reference from its parent's Kids.
TEST(PdfEngineDoc, EachPageIsTheOneTheWalkFound)
{
    TempDir dir;
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 >>");
    w.Set(3, "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 1 >>");
    w.Set(4, "<< /Type /Pages /Parent 2 0 R /Kids [7 0 R] /Count 2 >>");
    for (int n = 5; n <= 7; ++n)
        w.Set(n, "<< /Type /Page /Parent " + std::string(n == 7 ? "4" : "3") +
                     " 0 R /MediaBox [0 0 " + std::to_string(96 + n) + " 200] >>");
    auto engine = OpenWritten(dir, w);
    ASSERT_TRUE(engine);
    ASSERT_EQ(3, engine->PageCount());
    fz_context* ctx = engine->Ctx();
    for (int pageNo = 1; pageNo <= 3; ++pageNo) {
        EXPECT_DOUBLE_EQ(100 + pageNo, engine->PageMediabox(pageNo).dx) << pageNo;
        pdf_page* page = engine->GetPdfPage(pageNo, false, true);
        ASSERT_NE(nullptr, page) << pageNo;
        EXPECT_TRUE(pdf_is_indirect(ctx, page->obj)) << pageNo;
        EXPECT_EQ(4 + pageNo, pdf_to_num(ctx, page->obj)) << pageNo;
        // The page's object is held by the document alone, as after any load by MuPDF.
        EXPECT_EQ(1, pdf_obj_refs(ctx, pdf_resolve_indirect(ctx, page->obj))) << pageNo;
    }
}

// A hundred thousand pages in the Kids of the root, the last with a font of its own: MuPDF, which
// finds each page by counting along the Kids, would take time in the square of the page count to
// load them all.
TEST(PdfEngineDoc, FontListOverAHundredThousandPagesInOneKidsArray)
{
    constexpr int kPages = 100000;
    TempDir dir;
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(3, "<< /Font << /F << /Type /Font /Subtype /Type1 /BaseFont /Shared >> >> >>");
    w.Set(4, "<< /Font << /F << /Type /Font /Subtype /Type1 /BaseFont /Last >> >> >>");
    std::string kids;
    for (int i = 0; i < kPages; ++i) {
        int page = w.Add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources " +
                         std::string(i + 1 == kPages ? "4" : "3") + " 0 R >>");
        kids += std::to_string(page) + " 0 R ";
    }
    w.Set(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>");
    auto engine = OpenWritten(dir, w);
    ASSERT_TRUE(engine);
    ASSERT_EQ(kPages, engine->PageCount());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(u"Last (Type1)\nShared (Type1)", Take(engine->GetProperty(DocProperty::FontList)));
    // Seconds under the sanitizers on a busy machine; the square took hours.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(5));
}

// Links on one page of a tree whose root holds every page, each leading near the end: MuPDF finds
// the number of the page a link names by climbing from it to the root and counting the kids
// before it on the way, for every link, which takes time in the links times the pages; and a
// page without /Parent (every other target here) it finds at the root's first place. The tree is
// walked once instead, and each link looked up.
TEST(PdfEngineDoc, LinksIntoATreeWhoseRootHoldsEveryPage)
{
    constexpr int kPages = 100000;
    constexpr int kLinks = 4000;
    TempDir dir;
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, ""); // the root, written once its kids are known
    std::vector<int> pageObjects;
    std::string kids;
    for (int i = 0; i < kPages; ++i) {
        const bool orphan = i >= kPages - kLinks && i % 2 == 0;
        pageObjects.push_back(w.Add(std::string("<< /Type /Page ") +
                                    (orphan ? "" : "/Parent 2 0 R ") +
                                    "/MediaBox [0 0 600 600] >>"));
        kids += std::to_string(pageObjects.back()) + " 0 R ";
    }
    w.Set(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>");
    // Link i sits in a square of its own and leads to page kPages - i.
    std::string annots;
    for (int i = 0; i < kLinks; ++i) {
        const int x = 10 * (i % 50), y = 7 * (i / 50);
        annots +=
            std::to_string(w.Add("<< /Type /Annot /Subtype /Link /Rect [" + std::to_string(x) +
                                 " " + std::to_string(y) + " " + std::to_string(x + 5) + " " +
                                 std::to_string(y + 5) + "] /Dest [" +
                                 std::to_string(pageObjects[kPages - 1 - i]) + " 0 R /Fit] >>")) +
            " 0 R ";
    }
    w.Set(pageObjects[0],
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 600] /Annots [" + annots + "] >>");
    auto engine = OpenWritten(dir, w);
    ASSERT_TRUE(engine);
    ASSERT_EQ(kPages, engine->PageCount());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(engine->LoadPage(1));
    // Pointing at the last two links (page coordinates run down from the top) before the list
    // is read: one to a page with a parent, one to an orphan.
    for (int i : {kLinks - 1, kLinks - 2}) {
        const PointD at{10.0 * (i % 50) + 2, 600 - 7.0 * (i / 50) - 2};
        std::unique_ptr<PageElement> pointed(engine->GetElementAtPos(1, at));
        ASSERT_TRUE(pointed) << i;
        ASSERT_EQ(PageElementType::Link, pointed->GetType()) << i;
        EXPECT_EQ(kPages - i, pointed->AsDestination()->GetDestPageNo()) << i;
    }
    std::unique_ptr<Vec<PageElement*>> elements(engine->GetElements(1));
    ASSERT_TRUE(elements);
    ASSERT_EQ(static_cast<size_t>(kLinks), elements->Size());
    std::vector<int> targets;
    for (PageElement* el : *elements) {
        std::unique_ptr<PageElement> owned(el);
        targets.push_back(el->AsDestination()->GetDestPageNo());
    }
    std::sort(targets.begin(), targets.end());
    for (int i = 0; i < kLinks; ++i)
        ASSERT_EQ(kPages - kLinks + 1 + i, targets[static_cast<size_t>(i)]) << i;
    // Seconds under the sanitizers on a busy machine; climbing for each link took a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(PdfEngineDoc, SignatureFields)
{
    TempDir dir;
    PdfWriter w =
        PdfWriter::Pages(3, "/AcroForm << /Fields [20 0 R 21 0 R 22 0 R 23 0 R 24 0 R] >>");
    auto field = [](const std::string& name, const std::string& rect, const std::string& value,
                    int page) {
        return "<< /Type /Annot /Subtype /Widget /FT /Sig /T (" + name + ") /Rect [" + rect +
               "] /P " + std::to_string(page) + " 0 R " + value + " >>";
    };
    w.Set(20, field("blank", "10 10 110 60", "", 3));
    w.Set(21, field("later", "10 10 110 60", "/V << /Type /Sig /ByteRange [0 100 200 50] >>", 4));
    w.Set(22, field("first", "0 0 0 0", "/V << /Type /Sig /ByteRange [0 10 20 100] >>", 4));
    w.Set(23, field("three", "10 10 110 60", "/V << /Type /Sig /ByteRange [0 10 20] >>", 5));
    w.Set(24, field("last", "10 10 110 60", "/V << /Type /Sig /ByteRange [0 1 2 1000] >>", 5));
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [20 0 R] >>");
    w.Set(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [21 0 R 22 0 R] >>");
    w.Set(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [23 0 R 24 0 R] >>");
    auto engine = OpenWritten(dir, w);
    ASSERT_TRUE(engine);
    Vec<PdfSignature*>* blank = engine->GetBlankSignatures();
    Vec<PdfSignature*>* signedSigs = engine->GetSignedSignatures();
    ASSERT_EQ(2u, blank->Size());
    EXPECT_EQ(1, blank->At(0)->pageNo);
    EXPECT_EQ(3, blank->At(1)->pageNo);
    EXPECT_EQ(0u, blank->At(1)->GetRevisionSize()) << "three-element byte range";
    ASSERT_EQ(3u, signedSigs->Size());
    unsigned int sizes[] = {120, 250, 1002};
    int pagesOf[] = {2, 2, 3};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        PdfSignature* sig = signedSigs->At(i);
        EXPECT_EQ(sizes[i], sig->GetRevisionSize());
        EXPECT_EQ(pagesOf[i], sig->pageNo);
        EXPECT_EQ(i > 0 ? signedSigs->At(i - 1) : nullptr, sig->previous);
        EXPECT_EQ(i < 2 ? signedSigs->At(i + 1) : nullptr, sig->next);
    }
    EXPECT_EQ(signedSigs->At(2), signedSigs->At(0)->last);
    EXPECT_EQ(DestKind::None, signedSigs->At(0)->GetDestType()) << "no area";
    PdfSignature* blankField = blank->At(0);
    EXPECT_EQ(DestKind::GoToPosition, blankField->GetDestType());
    RectD r = blankField->GetDestRect();
    EXPECT_EQ(10, r.x);
    EXPECT_EQ(732, r.y);
    EXPECT_EQ(100, r.dx);
    EXPECT_EQ(50, r.dy);

    ASSERT_TRUE(engine->LoadPage(2));
    std::unique_ptr<Vec<PageElement*>> elements(engine->GetElements(2));
    ASSERT_TRUE(elements);
    ASSERT_EQ(2u, elements->Size());
    for (PageElement* el : *elements) {
        EXPECT_EQ(PageElementType::Signature, el->GetType());
        delete el;
    }
}

// Signature fields are found in the pages' /Annots without loading a page, widgets whose field
// type comes from a parent field too, and each field's rectangle is the one MuPDF bounds the
// loaded annotation with, on turned pages and for widgets that do not turn with the page. A
// field that the form's tree does not list (as some signers leave it) is found all the same.
TEST(PdfEngineDoc, SignatureFieldsAreFoundWithoutLoadingPages)
{
    TempDir dir;
    PdfWriter w = PdfWriter::Pages(3, "/AcroForm << /Fields [20 0 R 21 0 R 24 0 R 25 0 R] >>");
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [26 0 R 20 0 R] >>");
    w.Set(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    w.Set(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotate 90 "
             "/Annots [23 0 R 22 0 R 25 0 R] >>");
    // A field of its own, and a parent whose widgets (one that does not turn with the page) take
    // its type; a kid that names the tree's root again; a text field; a link.
    w.Set(20, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (merged) /Rect [10 10 110 60] "
              "/P 3 0 R >>");
    w.Set(21, "<< /FT /Sig /T (parent) /Kids [22 0 R 23 0 R 21 0 R 20 0 R] >>");
    w.Set(22, "<< /Type /Annot /Subtype /Widget /Parent 21 0 R /Rect [100 200 220 260] "
              "/P 5 0 R >>");
    w.Set(23, "<< /Type /Annot /Subtype /Widget /Parent 21 0 R /Rect [300 400 350 450] /F 20 "
              "/P 5 0 R >>");
    w.Set(24, "<< /FT /Tx /T (text) /Kids [] >>");
    w.Set(25, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (text2) /Rect [0 0 9 9] /P 5 0 R >>");
    w.Set(26, "<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] >>");
    auto engine = OpenWritten(dir, w);
    ASSERT_TRUE(engine);
    for (int pageNo = 1; pageNo <= 3; ++pageNo)
        EXPECT_EQ(nullptr, engine->GetPdfPage(pageNo, true, false)) << pageNo;
    Vec<PdfSignature*>* blank = engine->GetBlankSignatures();
    ASSERT_EQ(3u, blank->Size());
    // Page order, then the order of the page's /Annots.
    const int pageOf[] = {1, 3, 3};
    const int numOf[] = {20, 23, 22};
    fz_context* ctx = engine->Ctx();
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        PdfSignature* sig = blank->At(i);
        EXPECT_EQ(pageOf[i], sig->pageNo);
        EXPECT_EQ(numOf[i], pdf_to_num(ctx, sig->widget));
        pdf_page* page = engine->GetPdfPage(sig->pageNo, false, false);
        ASSERT_NE(nullptr, page);
        std::lock_guard<LibraryLock> lock(engine->Lock());
        pdf_annot* annot = pdf_first_widget(ctx, page);
        while (annot != nullptr && pdf_to_num(ctx, pdf_annot_obj(ctx, annot)) != numOf[i])
            annot = pdf_next_widget(ctx, annot);
        ASSERT_NE(nullptr, annot);
        fz_rect r = pdf_bound_annot(ctx, annot);
        EXPECT_NEAR(r.x0, sig->rect.x, 0.01);
        EXPECT_NEAR(r.y0, sig->rect.y, 0.01);
        EXPECT_NEAR(r.x1 - r.x0, sig->rect.dx, 0.01);
        EXPECT_NEAR(r.y1 - r.y0, sig->rect.dy, 0.01);
    }
    // Loading a page later adds no field twice.
    ASSERT_TRUE(engine->LoadPage(3));
    std::unique_ptr<Vec<PageElement*>> elements(engine->GetElements(3));
    int signatures = 0;
    for (size_t i = 0; elements && i < elements->Size(); ++i) {
        signatures += elements->At(i)->GetType() == PageElementType::Signature;
        delete elements->At(i);
    }
    EXPECT_EQ(2, signatures);

    // Without a form, and with a form that does not list the field.
    for (const char* catalog : {"", "/AcroForm << /Fields [] /SigFlags 3 >>"}) {
        SCOPED_TRACE(catalog);
        PdfWriter v = PdfWriter::Pages(2, catalog);
        v.Set(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [20 0 R] >>");
        v.Set(20, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (s) /Rect [10 10 110 60] >>");
        auto other = OpenWritten(dir, v);
        ASSERT_TRUE(other);
        ASSERT_EQ(1u, other->GetBlankSignatures()->Size());
        EXPECT_EQ(2, other->GetBlankSignatures()->At(0)->pageNo);
        EXPECT_EQ(nullptr, other->GetPdfPage(2, true, false));
    }
}

// Objects of the document held parsed in memory, under the engine's lock.
int CachedObjects(PdfEngineImpl& engine)
{
    std::lock_guard<LibraryLock> lock(engine.Lock());
    fz_context* ctx = engine.Ctx();
    pdf_document* doc = engine.GetDocument();
    int cached = 0;
    const bool ok = FzGuard(ctx, [&] {
        for (int i = 1, n = pdf_xref_len(ctx, doc); i < n; ++i)
            cached += pdf_get_xref_entry_no_null(ctx, doc, i)->obj != nullptr;
    });
    return ok ? cached : -1;
}

// Each page has a link to the next, page 3 a signed field, and an outline entry leads to each
// page: far more objects than a viewer showing one page needs kept parsed.
TEST(PdfEngineDoc, ObjectsReadForTheLayoutAreGivenBackAndWhatPointsIntoThemStays)
{
    constexpr int kPages = 80;
    constexpr int kLink = 200, kOutline = 400, kField = 600;
    PdfWriter w = PdfWriter::Pages(kPages, "/Outlines " + std::to_string(kOutline) + " 0 R");
    auto page = [](int i) { return std::to_string(3 + i) + " 0 R"; };
    for (int i = 0; i < kPages; ++i) {
        const std::string field = i == 2 ? " " + std::to_string(kField) + " 0 R" : "";
        w.Set(3 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 " + std::to_string(700 + i) +
                         "] /Annots [" + std::to_string(kLink + i) + " 0 R" + field + "] >>");
        w.Set(kLink + i, "<< /Type /Annot /Subtype /Link /Rect [10 10 60 60] /Dest [" +
                             page((i + 1) % kPages) + " /Fit] >>");
        w.Set(kOutline + 1 + i,
              "<< /Title (Part " + std::to_string(i + 1) + ") /Parent " + std::to_string(kOutline) +
                  " 0 R /Dest [" + page(i) + " /Fit]" +
                  (i + 1 < kPages ? " /Next " + std::to_string(kOutline + 2 + i) + " 0 R" : "") +
                  " >>");
    }
    w.Set(kOutline, "<< /Type /Outlines /First " + std::to_string(kOutline + 1) + " 0 R /Last " +
                        std::to_string(kOutline + kPages) + " 0 R /Count " +
                        std::to_string(kPages) + " >>");
    w.Set(kField, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (s) /Rect [10 100 110 150] /P " +
                      page(2) + " /V << /Type /Sig /ByteRange [0 10 20 100] >> >>");

    TempDir dir;
    const std::string plain = dir.Path() + "/plain.pdf";
    const std::string packed = dir.Path() + "/packed.pdf";
    ASSERT_TRUE(w.Write(plain));
    // The page objects stored in object streams beside the links and outline entries, as
    // most writers store them.
    int status = -1;
    RunTool("qpdf --object-streams=generate " + Quote(plain) + " " + Quote(packed), &status);
    ASSERT_EQ(0, status);

    for (const std::string& path : {plain, packed}) {
        SCOPED_TRACE(path);
        auto engine = Open(path);
        ASSERT_TRUE(engine);
        // What a viewer reads as it opens a document: the signature fields, every page's size
        // and the outline.
        Vec<PdfSignature*>* signedSigs = engine->GetSignedSignatures();
        ASSERT_EQ(1u, signedSigs->Size());
        PdfSignature* sig = signedSigs->At(0);
        for (int p = 1; p <= kPages; ++p)
            EXPECT_EQ(700 + p - 1, engine->PageMediabox(p).dy) << p;
        EXPECT_GT(CachedObjects(*engine), kPages) << "before the outline";
        ASSERT_TRUE(engine->HasTocTree());
        std::unique_ptr<DocTocItem> root(engine->GetTocTree());
        int entries = 0;
        for (DocTocItem* item = root.get(); item != nullptr; item = item->next, ++entries)
            EXPECT_EQ(entries + 1, item->pageNo) << entries;
        EXPECT_EQ(kPages, entries);
        EXPECT_LT(CachedObjects(*engine), 8);

        // What the engine handed out before still reads the document.
        EXPECT_EQ(120u, sig->GetRevisionSize());
        EXPECT_EQ(3, sig->pageNo);
        EXPECT_EQ(DestKind::GoToPosition, sig->GetDestType());
        for (int p : {1, kPages}) {
            SCOPED_TRACE(p);
            ASSERT_TRUE(engine->LoadPage(p));
            std::unique_ptr<Vec<PageElement*>> elements(engine->GetElements(p));
            ASSERT_TRUE(elements);
            int links = 0;
            for (PageElement* el : *elements) {
                if (PageDestination* dest = el->AsDestination();
                    dest != nullptr && el->GetType() == PageElementType::Link) {
                    EXPECT_EQ(p % kPages + 1, dest->GetDestPageNo());
                    ++links;
                }
                delete el;
            }
            EXPECT_EQ(1, links);
        }
    }
}

// A search reads the text of every page, each one loaded for that alone, as it goes: once it
// gives back what it read, nothing of the pages it passed stays parsed, neither their own
// resources nor the form they share, and their texts read again the same.
TEST(PdfEngineDoc, WhatASearchReadIsGivenBack)
{
    constexpr int kPages = 70, kResources = 200, kContents = 300, kFont = 400, kForm = 401;
    PdfWriter w = PdfWriter::Pages(kPages);
    w.Set(kFont, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    w.SetStream(kForm,
                "<< /Type /XObject /Subtype /Form /BBox [0 0 9 9] /Resources << /Font << /F1 " +
                    std::to_string(kFont) + " 0 R >> >> >>",
                "BT /F1 9 Tf 0 0 Td (shared) Tj ET");
    for (int i = 0; i < kPages; ++i) {
        const std::string n = std::to_string(i);
        w.Set(3 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources " +
                         std::to_string(kResources + i) + " 0 R /Contents " +
                         std::to_string(kContents + i) + " 0 R >>");
        w.Set(kResources + i, "<< /Font << /F1 " + std::to_string(kFont) +
                                  " 0 R >> /XObject << /X " + std::to_string(kForm) + " 0 R >> >>");
        w.SetStream(kContents + i, "<< >>", "BT /F1 12 Tf 72 700 Td (page" + n + ") Tj ET /X Do");
    }
    TempDir dir;
    auto engine = OpenWritten(dir, w);
    ASSERT_TRUE(engine);
    auto text = [&](int pageNo) {
        std::unique_ptr<char16_t[], decltype(&free)> t(
            engine->ExtractPageText(pageNo, u"\n", nullptr, RenderUsage::View), &free);
        return t ? std::u16string(t.get()) : std::u16string(u"(none)");
    };
    std::vector<std::u16string> read;
    for (int p = 1; p <= kPages; ++p)
        read.push_back(text(p));
    EXPECT_EQ(u"page0\nshared\n", read[0]);
    engine->GiveBackObjectsRead();
    {
        std::lock_guard<LibraryLock> lock(engine->Lock());
        fz_context* ctx = engine->Ctx();
        pdf_document* doc = engine->GetDocument();
        for (int num = kResources; num < kResources + kPages; ++num)
            EXPECT_EQ(nullptr, pdf_get_xref_entry_no_null(ctx, doc, num)->obj) << num;
        EXPECT_EQ(nullptr, pdf_get_xref_entry_no_null(ctx, doc, kForm)->obj);
    }
    for (int p = 1; p <= kPages; p += kPages - 1)
        EXPECT_EQ(read[static_cast<size_t>(p - 1)], text(p)) << p;
}

} // namespace
