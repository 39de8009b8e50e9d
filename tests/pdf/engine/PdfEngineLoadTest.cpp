// Opening documents: files and bytes, objects inside other files, passwords, page trees.
#include "pdf/engine/RenderedBitmap.h"
#include "tests/pdf/engine/EngineFixtures.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

class PdfEngineLoad : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return m_dir.Path() + "/" + name; }
    std::string Write(const std::string& name, const PdfWriter& w)
    {
        std::string path = Path(name);
        EXPECT_TRUE(w.Write(path));
        return path;
    }
    // qpdf over a plain three-page file with the given options.
    std::string Qpdf(const std::string& name, const std::string& options)
    {
        std::string plain = Write(name + ".plain.pdf", PdfWriter::Pages(3));
        std::string out = Path(name);
        int status = 0;
        RunTool("qpdf " + options + " " + Quote(plain) + " " + Quote(out) + " 2>&1", &status);
        EXPECT_EQ(0, status) << options;
        return out;
    }
    TempDir m_dir;
};

TEST_F(PdfEngineLoad, OpensFromPathAndBytes)
{
    std::string path = Write("a.pdf", PdfWriter::Pages(3));
    auto engine = Open(path);
    ASSERT_TRUE(engine);
    EXPECT_EQ(3, engine->PageCount());
    EXPECT_EQ(u"" + U16(path), engine->FileName());
    EXPECT_FALSE(engine->IsPasswordProtected());
    EXPECT_EQ(72.0f, engine->GetFileDPI());
    RectD box = engine->PageMediabox(2);
    EXPECT_EQ(612, box.dx);
    EXPECT_EQ(792, box.dy);

    std::string bytes = PdfWriter::Pages(2).Build();
    std::unique_ptr<BaseEngine> fromBytes(PdfEngine::CreateFromBuffer(
        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(fromBytes);
    EXPECT_EQ(2, fromBytes->PageCount());
    EXPECT_EQ(nullptr, fromBytes->FileName());
    std::unique_ptr<BaseEngine> clone(fromBytes->Clone());
    ASSERT_TRUE(clone);
    EXPECT_EQ(2, clone->PageCount());

    EXPECT_FALSE(Open(Path("missing.pdf")));
    std::ofstream(Path("junk.pdf")) << "not a pdf at all";
    EXPECT_FALSE(Open(Path("junk.pdf")));
}

TEST_F(PdfEngineLoad, PageNumbersOutsideTheDocumentGiveNoPage)
{
    auto engine = Open(Write("a.pdf", PdfWriter::Pages(2)));
    ASSERT_TRUE(engine);
    for (int pageNo : {-1, 0, 3, 1000000}) {
        SCOPED_TRACE(pageNo);
        EXPECT_EQ(nullptr, engine->GetPdfPage(pageNo, false, true));
        EXPECT_EQ(nullptr, engine->GetPdfPage(pageNo, true, false));
        EXPECT_TRUE(engine->PageMediabox(pageNo).IsEmpty());
        EXPECT_FALSE(engine->LoadPage(pageNo));
    }
    EXPECT_EQ(nullptr, engine->GetPdfPage(2, true, false)); // not loaded yet, and not loaded
    EXPECT_TRUE(engine->LoadPage(2));
    EXPECT_NE(nullptr, engine->GetPdfPage(2, true, false));
}

TEST_F(PdfEngineLoad, PageTrees)
{
    struct Case {
        const char* name;
        const char* pages;              // object 2
        std::vector<std::string> extra; // objects 3...
        int count;                      // 0: the load fails
        std::vector<bool> found;        // pages whose object the walk reached
    };
    const std::string page = "<< /Type /Page /MediaBox [0 0 100 200] >>";
    std::vector<Case> cases = {
        {"kids containing their own node",
         "<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 2 >>",
         {page},
         2,
         {true, false}},
        {"an empty node is skipped",
         "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 2 >>",
         {page, "<< /Type /Pages /Kids [6 0 R] /Count 0 >>", page, page},
         2,
         {true, true}},
        {"an untyped page with a media box",
         "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
         {page, "<< /MediaBox [0 0 100 200] >>"},
         2,
         {true, true}},
        {"surplus pages",
         "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 2 >>",
         {page, page, page},
         2,
         {true, true}},
        {"a count no file of this size can hold",
         "<< /Type /Pages /Kids [3 0 R] /Count 100000 >>",
         {page},
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfWriter w;
        w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
        w.Set(2, c.pages);
        for (const std::string& body : c.extra)
            w.Add(body);
        auto engine = Open(Write("tree.pdf", w));
        if (c.count == 0) {
            EXPECT_FALSE(engine);
            continue;
        }
        ASSERT_TRUE(engine);
        ASSERT_EQ(c.count, engine->PageCount());
        for (size_t i = 0; i < c.found.size(); ++i)
            EXPECT_EQ(c.found[i], !engine->PageMediabox(static_cast<int>(i) + 1).IsEmpty()) << i;
        EXPECT_EQ(std::vector<bool>(c.found.size(), true) == c.found, engine->CheckPageRefs(true));
    }
}

// A page asked for alone is found by descending the tree by its counts, reading only the nodes
// on the way: a cycle, a node without kids, an object that is neither page nor node, or a node on
// the way whose count is not what its kids hold send the question to the walk of the whole tree.
// Whichever page is asked for first, each page loads from the object it loads from after a walk
// (the walk's, or where the walk finds none, MuPDF's lookup by the kids' counts), with the box
// the walk gives it; only where a count off the way lies is it the page that MuPDF's lookup
// gives instead, as the descent trusts the counts of the nodes it passes.
TEST_F(PdfEngineLoad, DamagedPageTreesGiveThePagesTheWalkGives)
{
    // Objects 3 to 5 are pages 100, 101 and 102 points wide.
    auto page = [](int width) {
        return "<< /Type /Page /MediaBox [0 0 " + std::to_string(width) + " 200] >>";
    };
    struct Case {
        const char* name;
        const char* pages;              // object 2
        std::vector<std::string> nodes; // objects 6...
    };
    const std::vector<Case> cases = {
        {"a sound tree",
         "<< /Type /Pages /Kids [6 0 R 5 0 R] /Count 3 >>",
         {"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>"}},
        {"a count one level down too small",
         "<< /Type /Pages /Kids [6 0 R 5 0 R] /Count 3 >>",
         {"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 1 >>"}},
        {"a count one level down too large",
         "<< /Type /Pages /Kids [6 0 R 5 0 R] /Count 3 >>",
         {"<< /Type /Pages /Kids [3 0 R] /Count 2 >>"}},
        {"a count two levels down too small",
         "<< /Type /Pages /Kids [6 0 R 5 0 R] /Count 3 >>",
         {"<< /Type /Pages /Kids [7 0 R] /Count 2 >>",
          "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 1 >>"}},
        {"a root count larger than the pages",
         "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 >>",
         {}},
        {"a node without kids",
         "<< /Type /Pages /Kids [6 0 R 3 0 R 4 0 R] /Count 3 >>",
         {"<< /Type /Pages /Count 1 >>"}},
        {"kids that are no array",
         "<< /Type /Pages /Kids [6 0 R 3 0 R 4 0 R] /Count 3 >>",
         {"<< /Type /Pages /Kids 5 /Count 1 >>"}},
        {"a node holding itself",
         "<< /Type /Pages /Kids [3 0 R 6 0 R 5 0 R] /Count 3 >>",
         {"<< /Type /Pages /Kids [6 0 R] /Count 1 >>"}},
        {"two nodes holding each other",
         "<< /Type /Pages /Kids [6 0 R 5 0 R] /Count 3 >>",
         {"<< /Type /Pages /Kids [3 0 R 7 0 R] /Count 2 >>",
          "<< /Type /Pages /Kids [6 0 R] /Count 1 >>"}},
        {"an object that is neither",
         "<< /Type /Pages /Kids [3 0 R 6 0 R 5 0 R] /Count 3 >>",
         {"<< /Type /Font >>"}},
        {"real counts",
         "<< /Type /Pages /Kids [6 0 R 5 0 R] /Count 3.2 >>",
         {"<< /Kids [3 0 R 4 0 R] /Count 1.6 >>"}},
    };
    auto loadedFrom = [](PdfEngineImpl* engine, int pageNo) {
        pdf_page* page = engine->GetPdfPage(pageNo, false, false);
        return page != nullptr ? pdf_to_num(engine->Ctx(), page->obj) : 0;
    };
    // MuPDF's lookup, in a function of its own: its setjmp would otherwise share this frame
    // with locals that -O2 keeps in registers.
    auto lookedUp = [](PdfEngineImpl* engine, int pageNo, int* object) {
        std::lock_guard<LibraryLock> lock(engine->Lock());
        fz_context* ctx = engine->Ctx();
        fz_try(ctx)
        {
            *object = pdf_to_num(ctx, pdf_lookup_page_obj(ctx, engine->GetDocument(), pageNo - 1));
        }
        fz_catch(ctx) {}
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfWriter w;
        w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
        w.Set(2, c.pages);
        for (int i = 0; i < 3; ++i)
            w.Set(3 + i, page(100 + i));
        for (size_t i = 0; i < c.nodes.size(); ++i)
            w.Set(6 + static_cast<int>(i), c.nodes[i]);
        const std::string path = Write("tree.pdf", w);
        // The answers after the tree was read whole.
        auto walked = Open(path);
        ASSERT_TRUE(walked);
        ASSERT_EQ(3, walked->PageCount());
        walked->CheckPageRefs(true);
        double width[4] = {};
        int object[4] = {};
        int counted[4] = {}; // MuPDF's lookup
        for (int pageNo = 1; pageNo <= 3; ++pageNo) {
            width[pageNo] = walked->PageMediabox(pageNo).dx;
            object[pageNo] = loadedFrom(walked.get(), pageNo);
            lookedUp(walked.get(), pageNo, &counted[pageNo]);
        }
        for (int first = 1; first <= 3; ++first) {
            SCOPED_TRACE(first);
            auto alone = Open(path);
            ASSERT_TRUE(alone);
            for (int i = 0; i < 3; ++i) {
                const int pageNo = (first - 1 + i) % 3 + 1;
                const double box = alone->PageMediabox(pageNo).dx;
                const int from = loadedFrom(alone.get(), pageNo);
                if (from == object[pageNo] && width[pageNo] != 0) {
                    EXPECT_EQ(width[pageNo], box) << pageNo;
                } else if (from != object[pageNo]) {
                    EXPECT_EQ(counted[pageNo], from) << pageNo;
                    EXPECT_EQ(from - 3 + 100, box) << pageNo;
                }
            }
        }
    }
}

// Loading a page, whether it loads or fails after finding its object, leaves every page's object
// held as it was: the document frees them with itself. Page 2 is its own parent: placing its
// annotations climbs the parents for inherited boxes and meets the cycle. The other pages' links
// name pages by number, as some writers put them: page 1 the next page, page 3 its own, page 4
// the first through a named destination, with links enough that the engine walks the whole page
// tree before loading it.
TEST_F(PdfEngineLoad, LoadingAPageKeepsNoReferenceToItsObject)
{
    PdfWriter w = PdfWriter::Pages(4, "/Dests << /first [0 /Fit] >>");
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [10 0 R] >>");
    w.Set(4, "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 200 200] /Annots [11 0 R] >>");
    w.Set(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [12 0 R] >>");
    std::string many;
    for (int i = 0; i < 40; ++i)
        many += "13 0 R ";
    w.Set(6, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [" + many + "] >>");
    w.Set(10, "<< /Type /Annot /Subtype /Link /Rect [10 10 20 20] /Dest [1 /XYZ 0 100 0] >>");
    w.Set(11, "<< /Type /Annot /Subtype /Link /Rect [10 10 20 20] /A << /S /URI /URI "
              "(http://a.example/) >> >>");
    w.Set(12, "<< /Type /Annot /Subtype /Link /Rect [10 10 20 20] /Dest [2 /XYZ 0 100 0] >>");
    w.Set(13, "<< /Type /Annot /Subtype /Link /Rect [10 10 20 20] /A << /S /GoTo /D /first >> >>");
    auto engine = Open(Write("pages.pdf", w));
    ASSERT_TRUE(engine);
    ASSERT_EQ(4, engine->PageCount());
    fz_context* ctx = engine->Ctx();
    pdf_document* doc = engine->GetDocument();
    auto refs = [&] {
        std::lock_guard<LibraryLock> lock(engine->Lock());
        std::vector<int> held;
        for (int num = 3; num <= 6; ++num)
            held.push_back(pdf_obj_refs(ctx, pdf_get_xref_entry_no_null(ctx, doc, num)->obj));
        return held;
    };
    for (int pageNo = 1; pageNo <= 4; ++pageNo)
        engine->PageMediabox(pageNo); // reads the page's object
    struct Case {
        int pageNo;
        bool loads;
        int destPageNo; // of the first link, as the engine reads it
    };
    for (const Case& c :
         {Case{1, true, 2}, Case{2, false, 0}, Case{3, true, 3}, Case{4, true, 1}}) {
        SCOPED_TRACE(c.pageNo);
        const std::vector<int> before = refs();
        // A page that failed is asked for again next time.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(c.loads, engine->GetPdfPage(c.pageNo, false, false) != nullptr);
        EXPECT_EQ(before, refs());
        if (!c.loads) continue;
        engine->GetPdfPage(c.pageNo, false, true);
        std::unique_ptr<Vec<PageElement*>> elements(engine->GetElements(c.pageNo));
        ASSERT_TRUE(elements);
        std::vector<std::unique_ptr<PageElement>> links;
        for (PageElement* el : *elements)
            links.emplace_back(el);
        ASSERT_FALSE(links.empty());
        for (const auto& link : links) {
            ASSERT_TRUE(link->AsDestination());
            EXPECT_EQ(c.destPageNo, link->AsDestination()->GetDestPageNo());
        }
        EXPECT_EQ(before, refs());
    }
}

// Opening a long document and loading one page reads the tree's nodes on the way to that page,
// not the other pages, nor the outline or the signature fields until they are asked for.
TEST_F(PdfEngineLoad, OnePageReadsNoOtherPage)
{
    // 64 pages under 8 nodes of 8; an outline entry leading to the last page.
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R /Outlines 90 0 R >>");
    std::string groups;
    for (int g = 0; g < 8; ++g) {
        std::string kids;
        for (int p = 0; p < 8; ++p)
            kids += std::to_string(100 + 8 * g + p) + " 0 R ";
        w.Set(10 + g, "<< /Type /Pages /Parent 2 0 R /Kids [" + kids + "] /Count 8 >>");
        groups += std::to_string(10 + g) + " 0 R ";
        for (int p = 0; p < 8; ++p)
            w.Set(100 + 8 * g + p, "<< /Type /Page /Parent " + std::to_string(10 + g) +
                                       " 0 R /MediaBox [0 0 612 792] >>");
    }
    w.Set(2, "<< /Type /Pages /Kids [" + groups + "] /Count 64 >>");
    w.Set(90, "<< /First 91 0 R /Last 91 0 R /Count 1 >>");
    w.Set(91, "<< /Title (End) /Parent 90 0 R /Dest [163 0 R /Fit] >>");
    auto engine = Open(Write("long.pdf", w));
    ASSERT_TRUE(engine);
    pdf_document* doc = engine->GetDocument();
    fz_context* ctx = engine->Ctx();
    auto read = [&](int num) {
        std::lock_guard<LibraryLock> lock(engine->Lock());
        return pdf_get_xref_entry_no_null(ctx, doc, num)->obj != nullptr;
    };
    ASSERT_NE(nullptr, engine->GetPdfPage(1, false, false));
    EXPECT_TRUE(read(100));
    EXPECT_TRUE(read(107)); // a kid of a node on the way
    for (int num : {108, 120, 163}) {
        EXPECT_FALSE(read(num)) << num;
    }
    // The outline finds its page, the last one, when it is asked for.
    ASSERT_TRUE(engine->HasTocTree());
    std::unique_ptr<DocTocItem> toc(engine->GetTocTree());
    ASSERT_TRUE(toc);
    EXPECT_EQ(64, toc->pageNo);
    EXPECT_FALSE(read(120));
    // The signature fields are looked for on every page.
    EXPECT_TRUE(engine->GetBlankSignatures()->IsEmpty());
    EXPECT_TRUE(read(120));
    EXPECT_TRUE(engine->CheckPageRefs(true));
}

// The outline read on another thread: a pass stopped on the way leaves nothing half read, and
// the outline is read in whole when it is next asked for; while it is not read, whether there
// is one comes from the catalogue alone.
TEST_F(PdfEngineLoad, OutlineReadOnAnotherThreadStopsAndIsReadAgain)
{
    constexpr int kPages = 100;
    PdfWriter w = PdfWriter::Pages(kPages, "/Outlines 200 0 R");
    w.Set(200, "<< /First 201 0 R >>");
    w.Set(201, "<< /Title (One) /Dest [3 0 R /Fit] /Next 202 0 R >>");
    w.Set(202, "<< /Title (Last) /Dest [" + std::to_string(2 + kPages) + " 0 R /Fit] >>");
    auto engine = Open(Write("outline.pdf", w));
    ASSERT_TRUE(engine);
    EXPECT_FALSE(engine->OutlineFound());
    EXPECT_TRUE(engine->MayHaveTocTree());
    EXPECT_FALSE(engine->OutlineFound());

    std::atomic<bool> stop{true};
    std::thread([&] { engine->FindOutline(stop); }).join();
    EXPECT_FALSE(engine->OutlineFound());

    stop = false;
    std::thread([&] { engine->FindOutline(stop); }).join();
    EXPECT_TRUE(engine->OutlineFound());
    std::unique_ptr<DocTocItem> toc(engine->GetTocTree());
    ASSERT_TRUE(toc);
    EXPECT_EQ(1, toc->pageNo);
    ASSERT_NE(nullptr, toc->next);
    EXPECT_EQ(kPages, toc->next->pageNo);
    EXPECT_EQ(nullptr, toc->next->next);

    auto bare = Open(Write("bare.pdf", PdfWriter::Pages(kPages)));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->MayHaveTocTree());
    EXPECT_FALSE(bare->HasTocTree());
}

// Two pages; the first one's resources lead through `depth` levels, each level holding the next
// as its only form ("XObject"), tiling pattern ("Pattern") or Type 3 font ("Font"), or through
// forms from its annotation's appearance, itself the first form ("Annot"). With `width` 2 each
// level has two forms that both hold both forms of the next level (2^depth ways down); with
// `cycle` the last level holds the first one again.
PdfWriter FormChain(int depth, const std::string& holder, int width = 1, bool cycle = false)
{
    PdfWriter w = PdfWriter::Pages(2);
    const int first = 5;
    auto num = [&](int level, int k) { return first + level * width + k; };
    auto next = [&](int level) {
        std::string kind = holder == "Pattern" ? "/Pattern"
                           : holder == "Font"  ? "/Font"
                                               : "/XObject";
        if (level == depth && !cycle) return std::string();
        std::string refs;
        for (int k = 0; k < width; ++k)
            refs +=
                " /N" + std::to_string(k) + " " + std::to_string(num(level % depth, k)) + " 0 R";
        return kind + " <<" + refs + " >>";
    };
    for (int level = 0; level < depth; ++level) {
        std::string res = "/Resources << " + next(level + 1) + " >>";
        for (int k = 0; k < width; ++k) {
            if (holder == "Pattern")
                w.SetStream(num(level, k),
                            "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1 1] /XStep 1 "
                            "/YStep 1 " +
                                res + " >>",
                            "");
            else if (holder == "Font")
                w.Set(num(level, k), "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1 1] "
                                     "/FontMatrix [1 0 0 1 0 0] /CharProcs << >> " +
                                         res + " >>");
            else
                w.SetStream(num(level, k),
                            "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] " + res + " >>", "");
        }
    }
    std::string entry = holder == "Annot" ? "/Annots [<< /Type /Annot /Subtype /Square /Rect [0 0 "
                                            "9 9] /AP << /N 5 0 R >> >>]"
                                          : "/Resources << " + next(0) + " >>";
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + entry + " >>");
    return w;
}

TEST_F(PdfEngineLoad, PagesWhoseFormsNestTooDeepAreNotLoaded)
{
    struct Case {
        const char* holder;
        int depth;
        int width;
        bool cycle;
        bool loads;
    } cases[] = {
        {"XObject", 256, 1, false, true},
        {"XObject", 257, 1, false, false},
        {"Pattern", 256, 1, false, true},
        {"Pattern", 257, 1, false, false},
        {"Font", 256, 1, false, true},
        {"Font", 257, 1, false, false},
        {"Annot", 256, 1, false, true},
        {"Annot", 257, 1, false, false},
        // Far more than MuPDF's own recursion over the forms survives.
        {"XObject", 100000, 1, false, false},
        // A loop is not followed around, whatever its length.
        {"XObject", 2, 1, true, true},
        {"XObject", 300, 1, true, false},
        // Each form is measured once, not once for each of the 2^depth ways to it.
        {"XObject", 200, 2, false, true},
        {"XObject", 300, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.holder) + " depth " + std::to_string(c.depth) + " width " +
                     std::to_string(c.width) + (c.cycle ? " cycle" : ""));
        auto engine = Open(Write("chain.pdf", FormChain(c.depth, c.holder, c.width, c.cycle)));
        ASSERT_TRUE(engine);
        EXPECT_EQ(c.loads, engine->LoadPage(1));
        RectI* coords = nullptr;
        char16_t* text = engine->ExtractPageText(1, u"\n", &coords);
        EXPECT_EQ(c.loads, text != nullptr);
        free(text);
        free(coords);
        std::unique_ptr<RenderedBitmap> bmp(engine->RenderBitmap(1, 0.1f, 0));
        EXPECT_EQ(c.loads, bmp != nullptr);
        free(engine->GetProperty(DocProperty::FontList));
        EXPECT_TRUE(engine->LoadPage(2));
    }
}

// Pages share forms, and what one page's check measured serves the next: a chain one page
// reaches at its limit is one level too deep for a page that reaches it through an appearance
// that holds it, whichever page is loaded first.
TEST_F(PdfEngineLoad, FormNestingMeasuredOnOnePageHoldsForTheNext)
{
    PdfWriter w = FormChain(256, "XObject");
    const int holder = 1000;
    w.SetStream(holder,
                "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject "
                "<< /N0 5 0 R >> >> >>",
                "");
    w.Set(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [<< /Type /Annot "
             "/Subtype /Square /Rect [0 0 9 9] /AP << /N " +
                 std::to_string(holder) + " 0 R >> >>] >>");
    const std::string path = Write("shared.pdf", w);
    for (bool firstPageFirst : {true, false}) {
        SCOPED_TRACE(firstPageFirst ? "page 1 first" : "page 2 first");
        auto engine = Open(path);
        ASSERT_TRUE(engine);
        if (firstPageFirst) {
            EXPECT_TRUE(engine->LoadPage(1));
            EXPECT_FALSE(engine->LoadPage(2));
        } else {
            EXPECT_FALSE(engine->LoadPage(2));
            EXPECT_TRUE(engine->LoadPage(1));
        }
    }
}

TEST_F(PdfEngineLoad, EmbeddedDocumentPaths)
{
    std::string inner = PdfWriter::Pages(4).Build();
    std::string innermost = PdfWriter::Pages(5).Build();
    PdfWriter middle = PdfWriter::Pages(1);
    middle.SetStream(9, "<< >>", innermost);
    std::string middleBytes = middle.Build();
    PdfWriter outer = PdfWriter::Pages(2);
    outer.SetStream(7, "<< >>", inner);
    outer.Set(8, "<< /Not /AStream >>");
    outer.SetStream(10, "<< >>", middleBytes);
    std::string path = Write("outer.pdf", outer);
    struct Case {
        std::string suffix;
        int pages; // 0: fails
    } cases[] = {{"", 2},     {":7:0", 4}, {":10:0", 1}, {":10:0:9:0", 5},
                 {":8:0", 0}, {":0:0", 0}, {":99:0", 0}, {":10:0:99:0", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        EXPECT_EQ(!c.suffix.empty() || true,
                  PdfEngine::IsSupportedFile(U16(path + c.suffix).c_str()));
        auto engine = Open(path + c.suffix);
        EXPECT_EQ(c.pages, engine ? engine->PageCount() : 0);
        if (engine) {
            std::unique_ptr<BaseEngine> clone(engine->Clone());
            ASSERT_TRUE(clone);
            EXPECT_EQ(c.pages, clone->PageCount());
        }
    }
}

// Files up to 10 MiB - 1 are read whole; from 10 MiB they are read as needed. Changing the file
// under an open engine tells which: only the engine that reads the file sees the change.
TEST_F(PdfEngineLoad, SmallFilesAreReadWhole)
{
    for (long long size : {10485759LL, 10485760LL}) {
        SCOPED_TRACE(size);
        std::string pad(1000, 'x');
        PdfWriter w = PdfWriter::Pages(1);
        std::string bytes;
        for (int round = 0; round < 3; ++round) {
            w.SetStream(4, "<< >>", pad);
            bytes = w.Build();
            pad.resize(
                pad.size() + static_cast<size_t>(size - static_cast<long long>(bytes.size())), 'x');
        }
        ASSERT_EQ(size, static_cast<long long>(bytes.size()));
        std::string path = Path("big.pdf");
        std::ofstream(path, std::ios::binary) << bytes;
        auto engine = Open(path);
        ASSERT_TRUE(engine);
        size_t at = bytes.find("xxxx");
        {
            std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(static_cast<std::streamoff>(at));
            f << "YYYY";
        }
        size_t len = 0;
        unsigned char* data = engine->GetFileData(&len);
        ASSERT_NE(nullptr, data);
        ASSERT_EQ(bytes.size(), len);
        bool sawChange = std::memcmp(data + at, "YYYY", 4) == 0;
        free(data);
        EXPECT_EQ(size >= 10485760, sawChange);
    }
}

TEST_F(PdfEngineLoad, Passwords)
{
    struct Case {
        const char* name;
        std::string options;
        std::vector<std::u16string> answers;
        bool opens;
        int asked;
    };
    const std::u16string composed = u"\u00e9t\u00e9";
    const std::u16string decomposed = u"e\u0301te\u0301";
    std::vector<Case> cases = {
        {"R2, empty user password is not asked for",
         "--allow-weak-crypto --encrypt '' owner 40 --",
         {},
         true,
         0},
        {"R3, wrong then right",
         "--allow-weak-crypto --encrypt user owner 128 --use-aes=n --",
         {u"wrong", u"user"},
         true,
         2},
        {"R4, the owner password opens too",
         "--encrypt user owner 128 --use-aes=y --",
         {u"owner"},
         true,
         1},
        {"R6, cancelled", "--encrypt user owner 256 --", {u"nope"}, false, 1},
        {"R6, typed decomposed, stored composed",
         "--encrypt " + Quote(U8(composed)) + " owner 256 --",
         {decomposed},
         true,
         1},
        {"R4, stored as UTF-8 bytes",
         "--password-mode=bytes --encrypt " + Quote(U8(composed)) + " owner 128 --use-aes=y --",
         {composed},
         true,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Qpdf("enc.pdf", c.options);
        ListPasswordUI ui(c.answers);
        auto engine = Open(path, &ui);
        EXPECT_EQ(c.opens, static_cast<bool>(engine));
        EXPECT_EQ(c.asked, ui.asked);
        if (!engine) continue;
        EXPECT_EQ(3, engine->PageCount());
        EXPECT_EQ(c.asked > 0, engine->IsPasswordProtected());
        EXPECT_EQ(nullptr, engine->GetDecryptionKeyText()) << "not asked to remember";
        std::unique_ptr<BaseEngine> clone(engine->Clone());
        ASSERT_TRUE(clone) << "a clone opens without asking";
        EXPECT_EQ(3, clone->PageCount());
        EXPECT_EQ(nullptr, clone->GetDecryptionKeyText());
    }
    // Without a prompt an encrypted file does not open.
    EXPECT_FALSE(Open(Qpdf("enc.pdf", "--encrypt user owner 256 --")));
}

TEST_F(PdfEngineLoad, RememberedKeyReopens)
{
    std::string path = Qpdf("enc.pdf", "--encrypt user owner 256 --");
    ListPasswordUI ui({u"user"});
    ui.saveKey = true;
    auto engine = Open(path, &ui);
    ASSERT_TRUE(engine);
    std::string key = Take(engine->GetDecryptionKeyText());
    ASSERT_EQ(96u, key.size());
    EXPECT_EQ(RunTool("md5sum " + Quote(path)).substr(0, 32), key.substr(0, 32));

    unsigned char raw[32];
    for (size_t i = 0; i < 32; ++i)
        raw[i] = static_cast<unsigned char>(std::stoi(key.substr(32 + 2 * i, 2), nullptr, 16));
    PasswordCloner cloner(raw);
    auto reopened = Open(path, &cloner);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(3, reopened->PageCount());
    EXPECT_EQ(key, Take(reopened->GetDecryptionKeyText()));
    std::unique_ptr<BaseEngine> clone(engine->Clone());
    ASSERT_TRUE(clone);
    EXPECT_EQ(key, Take(clone->GetDecryptionKeyText()));
}

TEST_F(PdfEngineLoad, QpdfStructures)
{
    for (const char* options : {"--linearize", "--object-streams=generate", "--qdf"}) {
        SCOPED_TRACE(options);
        auto engine = Open(Qpdf("s.pdf", options));
        ASSERT_TRUE(engine);
        EXPECT_EQ(3, engine->PageCount());
        EXPECT_EQ(std::string(options) == "--linearize", engine->IsLinearized());
    }
}

// Bytes compressed as a Flate stream holds them (zlib's wrapping).
std::string Deflated(const std::string& data)
{
    FzContextPtr ctx(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
    std::string out(fz_deflate_bound(ctx.get(), data.size()), '\0');
    size_t n = out.size();
    fz_deflate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
               reinterpret_cast<const unsigned char*>(data.data()), data.size(), FZ_DEFLATE_BEST);
    out.resize(n);
    return out;
}

// A one-page document whose objects a cross-reference stream finds, one of them in an object
// stream; the stream's entries are w bytes wide, and `shape` makes the stream's bytes of them
// (compressed, damaged) that are written with the extra dictionary keys.
std::string XrefStreamDocument(const int (&w)[3],
                               const std::function<std::string(const std::string&)>& shape,
                               const std::string& keys)
{
    std::string file = "%PDF-1.5\n";
    std::vector<int64_t> offsets(8, 0);
    auto object = [&](int num, const std::string& body) {
        offsets[static_cast<size_t>(num)] = static_cast<int64_t>(file.size());
        file += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
    };
    object(1, "<< /Type /Catalog /Pages 2 0 R /Extra 5 0 R >>");
    object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>");
    const std::string held = "5 0 << /Held true >>";
    object(4, "<< /Type /ObjStm /N 1 /First 4 /Length " + std::to_string(held.size()) +
                  " >>\nstream\n" + held + "\nendstream");
    // 6 is free, 7 the table itself.
    offsets[7] = static_cast<int64_t>(file.size());
    auto field = [](std::string& out, int64_t v, int width) {
        for (int i = width - 1; i >= 0; --i)
            out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    std::string entries;
    for (int num = 0; num < 8; ++num) {
        const int type = num == 0 || num == 6 ? 0 : num == 5 ? 2 : 1;
        field(entries, type, w[0]);
        field(entries, type == 2 ? 4 : type == 1 ? offsets[static_cast<size_t>(num)] : 0, w[1]);
        field(entries, num == 0 ? 255 : 0, w[2]);
    }
    const std::string stream = shape(entries);
    file += "7 0 obj\n<< /Type /XRef /Size 8 /Root 1 0 R /W [" + std::to_string(w[0]) + " " +
            std::to_string(w[1]) + " " + std::to_string(w[2]) + "] " + keys + " /Length " +
            std::to_string(stream.size()) + " >>\nstream\n" + stream +
            "\nendstream\nendobj\nstartxref\n" + std::to_string(offsets[7]) + "\n%%EOF\n";
    return file;
}

// Cross-reference streams of any shape, whole or damaged, give the table and pages that mutool
// gives for the same file.
TEST_F(PdfEngineLoad, CrossReferenceStreamsReadAsMutoolReadsThem)
{
    const auto same = [](const std::string& e) { return Deflated(e); };
    const auto checksum = [](const std::string& e) {
        std::string s = Deflated(e);
        s.back() = static_cast<char>(s.back() ^ 1);
        return s;
    };
    const auto longer = [](const std::string& e) { return Deflated(e + "\x01\x02\x03"); };
    const auto cut = [](const std::string& e) {
        std::string s = Deflated(e);
        return s.substr(0, s.size() / 2);
    };
    const auto raw = [](const std::string& e) { return e; };
    // Rows of 7 bytes, each after a tag byte saying it holds its difference from the row above.
    const auto pngUp = [](const std::string& e) {
        std::string rows, above(7, '\0');
        for (size_t at = 0; at < e.size(); at += 7) {
            rows += '\x02';
            for (size_t i = 0; i < 7; ++i)
                rows += static_cast<char>(e[at + i] - above[i]);
            above = e.substr(at, 7);
        }
        return Deflated(rows);
    };
    struct Case {
        const char* name;
        int w[3];
        std::function<std::string(const std::string&)> shape;
        std::string keys;
    } cases[] = {
        {"plain", {1, 4, 2}, same, "/Filter /FlateDecode"},
        {"narrow, indexed", {1, 2, 1}, same, "/Index [0 8] /Filter [/FlateDecode]"},
        {"two subsections", {1, 3, 1}, same, "/Index [0 5 5 3] /Filter /FlateDecode"},
        {"wrong checksum", {1, 4, 2}, checksum, "/Filter /FlateDecode"},
        {"truncated", {1, 4, 2}, cut, "/Filter /FlateDecode"},
        {"too many bytes", {1, 4, 2}, longer, "/Filter /FlateDecode"},
        {"too few entries", {1, 4, 2}, same, "/Index [0 6] /Filter /FlateDecode"},
        {"not compressed", {1, 4, 2}, raw, ""},
        {"no parameters", {1, 4, 2}, same, "/Filter /FlateDecode /DecodeParms << >>"},
        {"no predictor", {1, 4, 2}, same, "/Filter /FlateDecode /DecodeParms << /Predictor 1 >>"},
        {"other parameter", {1, 4, 2}, same, "/Filter /FlateDecode /DecodeParms << /Early 1 >>"},
        {"predicted rows",
         {1, 4, 2},
         pngUp,
         "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 7 >>"},
        {"predicted rows, as an array",
         {1, 4, 2},
         pngUp,
         "/Filter [/FlateDecode] /DP [<< /Predictor 12 /Columns 7 >>]"},
        {"predicted rows of another width",
         {1, 4, 2},
         pngUp,
         "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 5 >>"},
        {"predicted, cut",
         {1, 4, 2},
         [&](const std::string& e) {
             const std::string s = pngUp(e);
             return s.substr(0, s.size() / 2);
         },
         "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 7 >>"},
        {"predicted, indirect columns",
         {1, 4, 2},
         pngUp,
         "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 6 0 R >>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = XrefStreamDocument(c.w, c.shape, c.keys);
        const std::string path = Path("xs.pdf");
        std::ofstream(path, std::ios::binary) << bytes;
        int status = 0;
        const std::string expected =
            RunTool("mutool show " + Quote(path) + " xref 2>/dev/null", &status);
        auto engine = Open(path);
        if (status != 0) {
            EXPECT_FALSE(engine);
            continue;
        }
        ASSERT_TRUE(engine);
        EXPECT_EQ(1, engine->PageCount());
        std::string table;
        std::lock_guard<LibraryLock> lock(engine->Lock());
        fz_context* ctx = engine->Ctx();
        pdf_document* doc = engine->GetDocument();
        ASSERT_TRUE(FzGuard(ctx, [&] {
            const int n = pdf_xref_len(ctx, doc);
            table = "xref\n0 " + std::to_string(n) + "\n";
            for (int i = 0; i < n; ++i) {
                pdf_xref_entry* e = pdf_get_xref_entry_no_null(ctx, doc, i);
                char line[64];
                std::snprintf(line, sizeof line, "%05d: %010d %05d %c \n", i,
                              static_cast<int>(e->ofs), e->gen, e->type ? e->type : '-');
                table += line;
            }
        }));
        EXPECT_EQ(expected, table);
    }
}

TEST_F(PdfEngineLoad, SupportedFiles)
{
    struct Case {
        const char16_t* path;
        bool supported;
    } cases[] = {{u"doc.PDF", true},       {u"x.bin:5:0", true}, {u"x.bin:5", false},
                 {u"a.pdf:7:0:3:0", true}, {u"x.bin:", false},   {u"x.txt", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.path));
        EXPECT_EQ(c.supported, PdfEngine::IsSupportedFile(c.path, false));
    }
    for (size_t offset : {size_t(0), size_t(600), size_t(1019), size_t(1020)}) {
        SCOPED_TRACE(offset);
        std::string path = Path("sniff.bin");
        std::ofstream(path, std::ios::binary) << std::string(offset, 'm') << "%PDF-1.4\n";
        EXPECT_EQ(offset <= 1019, PdfEngine::IsSupportedFile(U16(path).c_str(), true));
    }
    int type = -1;
    std::ofstream(Path("scan.pdf")) << "%PDF-1.4 broken";
    EXPECT_EQ(nullptr, CreateEngine(U16(Path("scan.pdf")).c_str(), nullptr, &type));
    EXPECT_EQ(0, type);
    std::string real = Write("real.bin", PdfWriter::Pages(1));
    std::unique_ptr<BaseEngine> sniffed(CreateEngine(U16(real).c_str(), nullptr, &type));
    EXPECT_TRUE(sniffed);
    EXPECT_EQ(1, type);
}

} // namespace

namespace {

// Each thread works through its own clone of the engine's context; the library lock keeps the
// document's use in one file.
TEST(PdfEngineThreads, OneEngineFromSeveralThreads)
{
    TempDir dir;
    std::string path = dir.Path() + "/threads.pdf";
    ASSERT_TRUE(PdfWriter::Pages(40, "/Dests << /d [5 0 R /Fit] >>").Write(path));
    auto engine = Open(path);
    ASSERT_TRUE(engine);
    std::atomic<int> failures{0};
    auto work = [&] {
        for (int round = 0; round < 3; ++round)
            for (int pageNo = 1; pageNo <= engine->PageCount(); ++pageNo) {
                if (!engine->LoadPage(pageNo)) ++failures;
                std::unique_ptr<PageDestination> dest(engine->GetNamedDest(u"d"));
                if (!dest || dest->GetDestPageNo() != 3) ++failures;
                delete engine->GetElements(pageNo);
            }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(work);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
}

} // namespace
