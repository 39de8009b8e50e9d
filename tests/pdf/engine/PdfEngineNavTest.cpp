// Navigation data: page labels, the outline with attachments, links and named destinations,
// document properties and signature fields.
#include "pdf/base/StrUtil.h"
#include "tests/pdf/engine/EngineCorpus.h"
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/support/MutoolOutput.h"

#include <gtest/gtest.h>

namespace {

// Builds small PDFs in a temporary directory, opens them in the engine and checks what it reports
// about labels, outline items, links and named destinations. Objects are set under hand-chosen
// numbers, so a reference such as an /Annots or /Dest entry must match the number its target was
// written with. Page numbers given to and returned by the engine start at 1. Where possible a
// second source confirms the result: mutool's outline, a second engine in another state, or the
// xref entries that show which objects were read.
std::vector<std::u16string> Labels(const std::string& nums, int pages, TempDir& dir)
{
    PdfWriter w = PdfWriter::Pages(pages, "/PageLabels << /Nums [" + nums + "] >>");
    std::string path = dir.Path() + "/labels.pdf";
    w.Write(path);
    auto engine = Open(path);
    std::vector<std::u16string> out;
    if (!engine) return out;
    if (!engine->HasPageLabels()) return out;
    for (int i = 1; i <= pages; ++i)
        out.push_back(Take(engine->GetPageLabel(i)));
    return out;
}

TEST(PdfEngineNav, PageLabels)
{
    TempDir dir;
    using L = std::vector<std::u16string>;
    // A range runs from its page index to the next one: keys 0 and 4 over six pages give i to iv,
    // then 1 and 2. Labels that merely repeat the page numbers count as none. A repeated label
    // gets the first suffix not in use, so 1, 1, 1.1 becomes 1, 1.2, 1.1. Letters double after the
    // 26th (27 is AA, 52 is zz), a start of 0 counts as 1, and ranges outside the pages change
    // nothing.
    struct Case {
        std::string nums;
        int pages;
        L labels; // empty: no labels
    } cases[] = {
        {"0 << /S /r >> 4 << /S /D /St 1 >>", 6, {u"i", u"ii", u"iii", u"iv", u"1", u"2"}},
        {"0 << /S /D >>", 3, {}},
        {"0 << /P (A-) >>", 3, {u"A-", u"A-.1", u"A-.2"}},
        {"0 << /S /A >> 1 << /S /A /St 26 >> 2 << /S /A /St 27 >> 3 << /S /a /St 52 >>",
         4,
         {u"A", u"Z", u"AA", u"zz"}},
        {"0 << /S /D >> 1 << /S /D /St 1 >> 2 << /P (1.1) >>", 3, {u"1", u"1.2", u"1.1"}},
        {"0 << /S /D /St 0 >> 9 << /S /R >>", 2, {u"1", u"2"}},
        {"-5 << /S /R >> 0 << /S /R /St 4 >>", 2, {u"IV", u"V"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nums);
        EXPECT_EQ(c.labels, Labels(c.nums, c.pages, dir));
    }
}

TEST(PdfEngineNav, ManyEqualLabelsAreMadeUniqueQuickly)
{
    WStrList labels;
    // Trying suffixes from .1 afresh for each label would take about five billion attempts at this
    // count.
    constexpr int kCount = 100000;
    for (int i = 0; i < kCount; ++i)
        labels.Append(str::Dup(u"x"));
    MakeLabelsUnique(labels);
    EXPECT_EQ(u"x", std::u16string(labels[0]));
    EXPECT_EQ(u"x.1", std::u16string(labels[1]));
    EXPECT_EQ(u"x.99999", std::u16string(labels[kCount - 1]));
}

struct TocRow {
    int depth;
    std::u16string title;
    int id;
    // Starts at 1; 0 for attachments and for entries that lead to no page.
    int pageNo;
    bool open;
};

// Lists the tree in reading order: an item, then its children, then its next sibling. An explicit
// stack replaces recursion because one test passes a chain of 100000 items. The items are only
// read, and a null root gives no rows.
std::vector<TocRow> Flatten(DocTocItem* root)
{
    std::vector<TocRow> rows;
    std::vector<std::pair<DocTocItem*, int>> stack;
    if (root != nullptr) stack.push_back({root, 0});
    while (!stack.empty()) {
        auto [item, depth] = stack.back();
        stack.pop_back();
        rows.push_back({depth, item->title, item->id, item->pageNo, item->open});
        // Pushed before the child so that the child is popped first; the other way round, "Two"
        // would be listed ahead of "Kid".
        if (item->next != nullptr) stack.push_back({item->next, depth});
        if (item->child != nullptr) stack.push_back({item->child, depth + 1});
    }
    return rows;
}

TEST(PdfEngineNav, OutlineWithAttachments)
{
    TempDir dir;
    std::string path = dir.Path() + "/outline.pdf";
    ASSERT_TRUE(OutlineFixture(true).Write(path));
    auto engine = Open(path);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->HasTocTree());
    std::unique_ptr<DocTocItem> root(engine->GetTocTree());
    std::vector<TocRow> rows = Flatten(root.get());
    std::vector<TocRow> expected = {
        {0, u"a.txt", 1, 0, false},     {0, u"b.pdf", 2, 0, false},    {0, u"One Two", 3, 1, true},
        {1, u"Kid\nline", 4, 2, false}, {2, u"\u00c9t~", 5, 0, false}, {0, u"Two", 6, 0, false},
        {0, u"Three", 7, 2, false},
    };
    ASSERT_EQ(expected.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].depth, rows[i].depth);
        EXPECT_EQ(expected[i].title, rows[i].title);
        EXPECT_EQ(expected[i].id, rows[i].id);
        EXPECT_EQ(expected[i].pageNo, rows[i].pageNo);
        EXPECT_EQ(expected[i].open, rows[i].open);
    }
    // The attachments open as files; a PDF among them as a path into this one.
    PageDestination* text = root->GetLink();
    EXPECT_EQ(DestKind::OpenEmbeddedFile, text->GetDestType());
    EXPECT_EQ(u"a.txt", Take(text->GetDestValue()));
    PageDestination* pdf = root->next->GetLink();
    EXPECT_EQ(U16(path) + u":23:0", Take(pdf->GetDestValue()));
    // The value goes to Open unchanged, so Open must understand the suffix after the path. A count
    // of one page, where the outer file has at least two, shows that the embedded document was
    // opened.
    std::unique_ptr<PdfEngineImpl> inner = Open(U8(Take(pdf->GetDestValue())));
    ASSERT_TRUE(inner);
    EXPECT_EQ(1, inner->PageCount());
    struct Saver : LinkSaverUI {
        bool SaveBytes(const unsigned char* data, size_t cb) override
        {
            // Copied by length, so the bytes outlast the call and may contain zeros.
            bytes.assign(reinterpret_cast<const char*>(data), cb);
            return true;
        }
        std::string bytes;
    } saver;
    EXPECT_TRUE(text->SaveEmbeddedFile(&saver));
    EXPECT_EQ("hello", saver.bytes);

    // mutool reads the same outline (without the attachments), when it has no cycle.
    ASSERT_TRUE(OutlineFixture(false).Write(path));
    std::string shown = RunTool("mutool show " + Quote(path) + " outline 2>/dev/null");
    std::vector<MutoolOutlineRow> theirs = ParseMutoolOutline(shown);
    // The rows read from the first file, less the two attachments at the front: seven become five.
    std::vector<TocRow> ours(rows.begin() + 2, rows.end());
    ASSERT_EQ(ours.size(), theirs.size()) << shown;
    for (size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ours[i].depth, theirs[i].depth);
        EXPECT_EQ(ours[i].title, U16(theirs[i].title));
        EXPECT_EQ(ours[i].pageNo, theirs[i].pageNo);
    }
}

TEST(PdfEngineNav, DeepAndLongOutlinesNeedNoStack)
{
    // Recursion would need a call frame per item, whether it follows siblings or children, so both
    // shapes are tried.
    constexpr int kCount = 100000;
    for (bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "nested" : "siblings");
        PdfWriter w = PdfWriter::Pages(1, "/Outlines 10 0 R");
        w.Set(10, "<< /First 11 0 R >>");
        // Item i is object 11 + i and links to object 12 + i, the next item; the last has no link,
        // which ends the chain.
        for (int i = 0; i < kCount; ++i) {
            std::string link = i + 1 < kCount ? std::string(nested ? "/First " : "/Next ") +
                                                    std::to_string(12 + i) + " 0 R"
                                              : "";
            w.Set(11 + i, "<< /Title (t) /Dest [3 0 R /Fit] " + link + " >>");
        }
        TempDir dir;
        std::string path = dir.Path() + "/deep.pdf";
        ASSERT_TRUE(w.Write(path));
        auto engine = Open(path);
        ASSERT_TRUE(engine);
        std::unique_ptr<DocTocItem> root(engine->GetTocTree());
        ASSERT_TRUE(root);
        int count = 0;
        int lastId = 0;
        for (const TocRow& row : Flatten(root.get())) {
            ++count;
            lastId = row.id;
        }
        EXPECT_EQ(kCount, count);
        EXPECT_EQ(kCount, lastId);
    }
}

TEST(PdfEngineNav, NamedDestinations)
{
    // One name sits in the catalogue's /Dests dictionary and another in the name tree, so a lookup
    // has to cover both. Object 99 is never set, which makes /elsewhere a known name with no page
    // behind it.
    PdfWriter w = PdfWriter::Pages(
        2, "/Dests << /named [4 0 R /XYZ 50 700 0] /elsewhere [99 0 R /Fit] >> /Names << /Dests "
           "<< /Names [(intree) [3 0 R /Fit]] >> >>");
    TempDir dir;
    std::string path = dir.Path() + "/dests.pdf";
    ASSERT_TRUE(w.Write(path));
    auto engine = Open(path);
    ASSERT_TRUE(engine);
    std::unique_ptr<PageDestination> named(engine->GetNamedDest(u"named"));
    ASSERT_TRUE(named);
    EXPECT_EQ(2, named->GetDestPageNo());
    RectD r = named->GetDestRect();
    EXPECT_DOUBLE_EQ(50, r.x);
    // PDF measures up from the bottom, the engine down from the top: 700 on a page 792 high
    // becomes 92.
    EXPECT_DOUBLE_EQ(92, r.y);
    EXPECT_EQ(0, r.dx);
    std::unique_ptr<PageDestination> tree(engine->GetNamedDest(u"intree"));
    ASSERT_TRUE(tree);
    EXPECT_EQ(1, tree->GetDestPageNo());
    // /Fit shows the whole page and names no position, unlike /XYZ above.
    EXPECT_EQ(kDestUnset, tree->GetDestRect().x);
    EXPECT_EQ(nullptr, engine->GetNamedDest(u"unknown"));
    EXPECT_EQ(nullptr, engine->GetNamedDest(u"elsewhere"));
}

} // namespace

namespace {

// Links name their pages by object, by name through the catalogue's /Dests, in a tree of four
// nodes whose pages' object numbers run against the page order. The pages they lead to are the
// same whether a page is found by climbing the tree from it (before the tree is walked) or in the
// engine's table of pages by object (once it is).
TEST(PdfEngineNav, LinksFindTheirPagesBeforeAndAfterTheTreeIsWalked)
{
    constexpr int kPages = 24, kPerNode = 6;
    // Page 0 is object 60 and page 23 object 37, clear of the tree nodes at 3 to 6 and the
    // annotations from 100.
    auto pageObj = [](int page) { return 60 - page; };
    // 7 shares no factor with 24, so each page is the target of exactly one link: page 0 leads to
    // 3, page 1 to 10, page 3 to 0. No page leads to itself, so a link resolved to its own page
    // would be noticed.
    auto target = [](int page) { return (page * 7 + 3) % kPages; };
    PdfWriter w;
    std::string nodes, dests;
    for (int node = 0; node < kPages / kPerNode; ++node) {
        std::string kids;
        for (int k = 0; k < kPerNode; ++k) {
            const int page = node * kPerNode + k;
            kids += std::to_string(pageObj(page)) + " 0 R ";
            const std::string dest =
                page % 2 == 0 ? "[" + std::to_string(pageObj(target(page))) + " 0 R /XYZ 0 700 0]"
                              : "/p" + std::to_string(target(page));
            w.Set(100 + page,
                  "<< /Type /Annot /Subtype /Link /Rect [10 10 50 50] /Dest " + dest + " >>");
            w.Set(pageObj(page), "<< /Type /Page /Parent " + std::to_string(3 + node) +
                                     " 0 R /MediaBox [0 0 612 792] /Annots [" +
                                     std::to_string(100 + page) + " 0 R] >>");
            dests +=
                "/p" + std::to_string(page) + " [" + std::to_string(pageObj(page)) + " 0 R /Fit] ";
        }
        w.Set(3 + node, "<< /Type /Pages /Parent 2 0 R /Kids [" + kids + "] /Count " +
                            std::to_string(kPerNode) + " >>");
        nodes += std::to_string(3 + node) + " 0 R ";
    }
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R /Dests << " + dests + ">> >>");
    w.Set(2, "<< /Type /Pages /Kids [" + nodes + "] /Count " + std::to_string(kPages) + " >>");
    TempDir dir;
    const std::string path = dir.Path() + "/links.pdf";
    ASSERT_TRUE(w.Write(path));
    for (const bool walked : {false, true}) {
        SCOPED_TRACE(walked);
        // Opened anew for each pass, so nothing loaded in the first can answer for the second.
        auto engine = Open(path);
        ASSERT_TRUE(engine);
        if (walked) {
            ASSERT_TRUE(engine->CheckPageRefs(true));
        }
        for (int page = 0; page < kPages; ++page) {
            SCOPED_TRACE(page);
            ASSERT_TRUE(engine->LoadPage(page + 1));
            std::unique_ptr<Vec<PageElement*>> elements(engine->GetElements(page + 1));
            ASSERT_TRUE(elements);
            int links = 0;
            for (size_t i = 0; i < elements->Size(); ++i) {
                // The list holds raw pointers that the caller must delete, so each is taken over
                // before the type check can skip it.
                std::unique_ptr<PageElement> el(elements->At(i));
                if (el->GetType() != PageElementType::Link) continue;
                ++links;
                ASSERT_NE(nullptr, el->AsDestination());
                EXPECT_EQ(target(page) + 1, el->AsDestination()->GetDestPageNo());
            }
            EXPECT_EQ(1, links);
        }
    }
}

// Loading and drawing a page reads where its links are, not where they lead (on a contents page,
// hundreds of destinations): a link's destination is read once the link is pointed at or the
// page's elements are listed, and leads where it always did.
TEST(PdfEngineNav, LinkDestinationsAreReadWhenTheLinksAreAskedFor)
{
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R /Names << /Dests 9 0 R >> >>");
    w.Set(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>");
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [6 0 R 7 0 R] >>");
    for (int page : {4, 5})
        w.Set(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    // By a name in the name tree, and by an array of its own.
    w.Set(6, "<< /Type /Annot /Subtype /Link /Rect [10 10 50 50] /A << /S /GoTo /D (third) >> >>");
    w.Set(7, "<< /Type /Annot /Subtype /Link /Rect [100 10 150 50] /Dest 8 0 R >>");
    // An object of its own rather than an array inside the annotation, so that its xref entry can
    // show whether the destination was read.
    w.Set(8, "[4 0 R /Fit]");
    w.Set(9, "<< /Names [(third) 10 0 R] >>");
    w.Set(10, "[5 0 R /XYZ 0 700 0]");
    TempDir dir;
    const std::string path = dir.Path() + "/dests.pdf";
    ASSERT_TRUE(w.Write(path));
    auto engine = Open(path);
    ASSERT_TRUE(engine);
    // Tells whether an object has been parsed by looking at its xref entry, without loading it.
    // The context is the engine's own, hence the lock.
    const auto read = [&](int num) {
        std::lock_guard<LibraryLock> lock(engine->Lock());
        return pdf_get_xref_entry_no_null(engine->Ctx(), engine->GetDocument(), num)->obj !=
               nullptr;
    };
    ASSERT_TRUE(engine->LoadPage(1));
    std::unique_ptr<RenderedBitmap> bmp(engine->RenderBitmap(1, 1.0f, 0));
    ASSERT_TRUE(bmp);
    EXPECT_FALSE(read(8));
    EXPECT_FALSE(read(10));

    // The link spans 10 to 50 from the bottom, so its middle at 30 lies 762 from the top.
    std::unique_ptr<PageElement> named(engine->GetElementAtPos(1, PointD{30, 792 - 30}));
    ASSERT_TRUE(named && named->AsDestination());
    EXPECT_EQ(3, named->AsDestination()->GetDestPageNo());
    EXPECT_TRUE(read(10));
    EXPECT_FALSE(read(8)) << "only the link pointed at";

    std::unique_ptr<Vec<PageElement*>> elements(engine->GetElements(1));
    ASSERT_TRUE(elements);
    std::vector<int> pages;
    for (size_t i = 0; i < elements->Size(); ++i) {
        std::unique_ptr<PageElement> el(elements->At(i));
        if (el->GetType() == PageElementType::Link && el->AsDestination() != nullptr)
            pages.push_back(el->AsDestination()->GetDestPageNo());
    }
    // Annotation 6 leads through (third) to page object 5, the third page, and annotation 7 to
    // object 4, the second.
    EXPECT_EQ((std::vector<int>{3, 2}), pages); // in the file's order
}

} // namespace
