// Text selection and text search: over page texts laid out here (known boxes, a text source that
// counts its reads) and over a page made here against the character quads mutool reports.
#include "pdf/base/ProgressUpdateUI.h"
#include "pdf/engine/PageTextCache.h"
#include "pdf/engine/TextSearch.h"
#include "tests/pdf/engine/CountingEngine.h"
#include "tests/pdf/engine/EngineCorpus.h"
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/pdf/engine/FakeEngine.h"
#include "tests/pdf/engine/TextFixtures.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

namespace {

constexpr int kGlyphW = 10;
constexpr int kGlyphH = 12;
constexpr int kLeft = 50;
constexpr int kTop = 100;
constexpr int kLineStep = 20;

// Page texts laid out in a monospaced grid: character c of line l at (kLeft + 10 c, kTop + 20 l);
// the "\n" between lines has no place.
class GridText : public PageTextSource {
public:
    explicit GridText(std::vector<std::u16string> pages) : texts(std::move(pages))
    {
        for (const std::u16string& t : texts) {
            std::vector<RectI> b;
            int col = 0, line = 0;
            for (char16_t c : t) {
                if (c == u'\n') {
                    b.push_back(RectI{});
                    col = 0;
                    line++;
                    continue;
                }
                b.push_back(
                    RectI{kLeft + kGlyphW * col, kTop + kLineStep * line, kGlyphW, kGlyphH});
                col++;
            }
            boxes.push_back(b);
        }
        reads.assign(texts.size() + 1, 0);
    }
    const WCHAR* GetData(int pageNo, int* lenOut, RectI** coordsOut) override
    {
        if (pageNo < 1 || pageNo > static_cast<int>(texts.size())) {
            if (lenOut != nullptr) *lenOut = 0;
            if (coordsOut != nullptr) *coordsOut = nullptr;
            return nullptr;
        }
        reads[pageNo]++;
        auto& t = texts[pageNo - 1];
        if (lenOut != nullptr) *lenOut = static_cast<int>(t.size());
        if (coordsOut != nullptr) *coordsOut = boxes[pageNo - 1].data();
        return t.c_str();
    }
    bool HasData(int /*pageNo*/) override { return true; }

    std::vector<std::u16string> texts;
    std::vector<std::vector<RectI>> boxes;
    std::vector<int> reads; // by page number
};

struct Fixture {
    explicit Fixture(std::vector<std::u16string> pages, RectD box = RectD{0, 0, 612, 792})
        : text(pages), engine(std::vector<RectD>(pages.size(), box))
    {
    }
    GridText text;
    FakeEngine engine;
};

double CentreX(int col)
{
    return kLeft + kGlyphW * col + kGlyphW / 2.0;
}
double CentreY(int line)
{
    return kTop + kLineStep * line + kGlyphH / 2.0;
}

std::string Rects(const TextSel& r)
{
    std::ostringstream out;
    for (int i = 0; i < r.len; i++)
        out << r.pages[i] << ":" << r.rects[i].x << "," << r.rects[i].y << "," << r.rects[i].dx
            << "," << r.rects[i].dy << " ";
    return out.str();
}

std::u16string Take16(WCHAR* s)
{
    std::u16string out = s != nullptr ? s : u"";
    std::free(s);
    return out;
}

TEST(TextSelection, ClosestGlyphAndOverGlyph)
{
    Fixture f({u"abc def\nxyz"});
    TextSelection sel(&f.engine, &f.text);
    for (int col = 0; col < 7; col++) {
        SCOPED_TRACE(col);
        EXPECT_EQ(col, sel.FindClosestGlyph(1, CentreX(col) - 1, CentreY(0)));
        EXPECT_EQ(col + 1, sel.FindClosestGlyph(1, CentreX(col) + 2, CentreY(0)));
        EXPECT_TRUE(sel.IsOverGlyph(1, CentreX(col) + 2, CentreY(0)));
    }
    // Right of the middle of the last character: the text length; over it only inside its box.
    EXPECT_EQ(11, sel.FindClosestGlyph(1, CentreX(2) + 3, CentreY(1)));
    EXPECT_TRUE(sel.IsOverGlyph(1, CentreX(2) + 3, CentreY(1)));
    EXPECT_EQ(11, sel.FindClosestGlyph(1, CentreX(2) + 15, CentreY(1)));
    EXPECT_FALSE(sel.IsOverGlyph(1, CentreX(2) + 15, CentreY(1)));
    // Between lines: the nearest glyph, but not over it.
    EXPECT_EQ(8, sel.FindClosestGlyph(1, CentreX(0) - 1, CentreY(0) + 11));
    EXPECT_FALSE(sel.IsOverGlyph(1, CentreX(0), kTop + 15));
    // No text, no page, NaN.
    Fixture empty({u""});
    TextSelection none(&empty.engine, &empty.text);
    EXPECT_EQ(0, none.FindClosestGlyph(1, 60, 100));
    EXPECT_FALSE(none.IsOverGlyph(1, 60, 100));
    EXPECT_EQ(0, sel.FindClosestGlyph(2, 60, 100));
    EXPECT_FALSE(sel.IsOverGlyph(1, std::nan(""), 1e300));
}

TEST(TextSelection, RangesRectanglesAndText)
{
    // Page 1 runs past the right edge of its 100-point box on its second line.
    Fixture f({u"first line\nsecond line here", u"page two", u"three is the last page"},
              RectD{0, 0, 150, 792});
    TextSelection sel(&f.engine, &f.text);

    struct Case {
        int fromPage, fromGlyph, toPage, toGlyph;
        const char* rects;
        const char16_t* text;
    } cases[] = {
        // "line" of line 1 to "sec" of line 2: the second line ends where glyph 14 starts.
        {1, 6, 1, 14, "1:110,100,40,12 1:50,120,30,12 ", u"line\r\nsec"},
        // -1: to the end of the page text; line 2 clipped to the page box (x up to 150).
        {1, 11, 1, -1, "1:50,120,100,12 ", u"second line here"},
        // Page 3 glyph 10 to page 1 glyph 5: page 1 from glyph 5, all of page 2, page 3 to 10.
        {3, 10, 1, 5, "1:100,100,50,12 1:50,120,100,12 2:50,100,80,12 3:50,100,100,12 ",
         u" line\r\nsecond line here\r\npage two\r\nthree is t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rects);
        sel.StartAt(c.fromPage, c.fromGlyph);
        sel.SelectUpTo(c.toPage, c.toGlyph);
        EXPECT_EQ(c.rects, Rects(sel.result));
        EXPECT_EQ(std::u16string(c.text), Take16(sel.ExtractText(u"\r\n")));
        // Dragged the other way: the same rectangles.
        int endGlyph = sel.endGlyph;
        sel.StartAt(c.toPage, endGlyph);
        sel.SelectUpTo(c.fromPage, c.fromGlyph);
        EXPECT_EQ(c.rects, Rects(sel.result));
        int a, b, d, e;
        sel.GetGlyphRange(&a, &b, &d, &e);
        EXPECT_LE(a, d);
        TextSelection copy(&f.engine, &f.text);
        copy.CopyFrom(sel);
        EXPECT_EQ(c.rects, Rects(copy.result));
    }

    // A page whose box the line misses entirely adds nothing.
    Fixture off({u"abc"}, RectD{0, 0, 40, 40});
    TextSelection outside(&off.engine, &off.text);
    outside.StartAt(1, 0);
    outside.SelectUpTo(1, -1);
    EXPECT_EQ(0, outside.result.len);
    // Nothing happens before a start.
    TextSelection unstarted(&f.engine, &f.text);
    unstarted.SelectUpTo(1, 3);
    EXPECT_EQ(0, unstarted.result.len);
}

TEST(TextSelection, WordUnderStopsAtNonLetters)
{
    Fixture f({u"well-known words,x\nnext"});
    TextSelection sel(&f.engine, &f.text);
    struct Case {
        int col, line;
        const char16_t* word;
    } cases[] = {
        {1, 0, u"well"}, {7, 0, u"known"}, {13, 0, u"words"}, {17, 0, u"x"}, {2, 1, u"next"},
    };
    for (const Case& c : cases) {
        sel.SelectWordUnder(1, CentreX(c.col) - 1, CentreY(c.line));
        EXPECT_EQ(std::u16string(c.word), Take16(sel.ExtractText(u"\n")));
    }
}

// The engine's character boxes of a page made here, at the centres of mutool's quads.
TEST(TextSelection, ClosestGlyphAtMutoolQuadCentres)
{
    TempDir dir;
    std::string path = dir.Path() + "/select.pdf";
    ASSERT_TRUE(TextPages({{TextLines({"Select me", "and here"}, 72, 700, 14)}}).Write(path));
    auto engine = Open(path);
    ASSERT_TRUE(engine);
    PageTextCache cache(engine.get());
    TextSelection sel(engine.get(), &cache);
    std::string stext = RunTool("mutool draw -q -F stext -o - " + Quote(path) + " 1 2>/dev/null");
    const std::regex quad(R"re(<char quad="([-0-9.e ]+)"[^>]*c="(.)")re");
    int len = 0;
    const WCHAR* text = cache.GetData(1, &len);
    int glyph = 0, checked = 0;
    for (std::sregex_iterator it(stext.begin(), stext.end(), quad), end; it != end; ++it) {
        std::istringstream in((*it)[1].str());
        double v[8];
        for (double& x : v)
            in >> x;
        char c = (*it)[2].str()[0];
        if (c == ' ') continue;
        while (glyph < len && text[glyph] != static_cast<WCHAR>(c))
            glyph++;
        ASSERT_LT(glyph, len) << c;
        double cx = (v[0] + v[2]) / 2, cy = (v[1] + v[5]) / 2;
        EXPECT_EQ(glyph, sel.FindClosestGlyph(1, cx - 0.6, cy)) << c;
        EXPECT_EQ(glyph + 1, sel.FindClosestGlyph(1, (cx + v[2]) / 2 + 0.5, cy)) << c;
        glyph++;
        checked++;
    }
    EXPECT_EQ(15, checked);
}

// ---- search ----

class Tracker : public ProgressUpdateUI {
public:
    void UpdateProgress(int current, int total) override
    {
        seen.push_back(current);
        this->total = total;
    }
    bool WasCanceled() override
    {
        return cancelAfter >= 0 && static_cast<int>(seen.size()) >= cancelAfter;
    }
    std::vector<int> seen;
    int total = 0;
    int cancelAfter = -1;
};

struct Hit {
    int page;
    int glyph;
    int len;
};

std::vector<Hit> FindAll(TextSearch& search, const WCHAR* text)
{
    std::vector<Hit> hits;
    for (TextSearch* s = search.FindFirst(1, text); s != nullptr; s = search.FindNext())
        hits.push_back({s->startPage, s->startGlyph, s->endGlyph - s->startGlyph});
    return hits;
}

std::string Str(const std::vector<Hit>& hits)
{
    std::ostringstream out;
    for (const Hit& h : hits)
        out << h.page << "@" << h.glyph << "+" << h.len << " ";
    return out.str();
}

TEST(TextSearch, MatchingRules)
{
    struct Case {
        const char16_t* page;
        const char16_t* find;
        bool caseSensitive;
        const char* hits;
    } cases[] = {
        // Word start, word end, both.
        {u"cat concatenate bobcat cats", u" cat", false, "1@0+3 1@23+3 "},
        {u"cat concatenate bobcat cats", u"cat ", false, "1@0+3 1@19+3 "},
        {u"cat concatenate bobcat cats", u" cat ", false, "1@0+3 "},
        // Two leading blanks: one is dropped, the other is searched, without the word rule.
        {u"a cat,bobcat", u"  cat", false, "1@1+4 "},
        // Umlauts with and without case.
        {u"Größe und GRÖSSE und GRÖßE", u"GRÖßE", false, "1@0+5 1@21+5 "},
        {u"Größe und GRÖSSE und GRÖßE", u"GRÖßE", true, "1@21+5 "},
        // Straight against curly quotes and dashes.
        {u"it\u2019s well\u2013known \u201Cq\u201D", u"it's", false, "1@0+4 "},
        {u"it\u2019s well\u2013known \u201Cq\u201D", u"well-known", false, "1@5+10 "},
        {u"it\u2019s well\u2013known \u201Cq\u201D", u"\"q\"", false, "1@16+3 "},
        // A blank after punctuation is optional on either side; blanks match line ends.
        {u"hello, world hello,world", u"hello,world", false, "1@0+12 1@13+11 "},
        {u"hello, world hello,world", u"hello, world", false, "1@0+12 1@13+11 "},
        {u"one\ntwo one  two", u"one two", false, "1@0+7 1@8+8 "},
        // Two question marks must be adjacent; after one a blank is optional.
        {u"?? ? ? what? x", u"??", false, "1@0+2 "},
        {u"?? ? ? what? x", u"? x", false, "1@11+3 "},
        {u"?? ? ? what? x", u"?x", false, "1@11+3 "},
        // Nothing to find.
        {u"abc", u"", false, ""},
        {u"abc", u" ", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(U8(c.page)) + " / " + U8(c.find));
        Fixture f({c.page});
        TextSearch search(&f.engine, &f.text);
        search.SetSensitive(c.caseSensitive);
        EXPECT_EQ(c.hits, Str(FindAll(search, c.find)));
    }
}

TEST(TextSearch, DirectionPagesAndProgress)
{
    Fixture f({u"x cat", u"no match here", u"cat and cat", u"none", u"cat"});
    TextSearch search(&f.engine, &f.text);
    // Forwards over the document, each match its own selection with its rectangles.
    ASSERT_EQ("1@2+3 3@0+3 3@8+3 5@0+3 ", Str(FindAll(search, u"cat")));
    // Exhausted: past the last page.
    ASSERT_EQ(6, search.CurrentPage());

    // Backwards from the last page; a turn after a hit does not report it again.
    search.SetDirection(false);
    ASSERT_NE(nullptr, search.FindFirst(5, u"cat"));
    ASSERT_NE(nullptr, search.FindNext());
    EXPECT_EQ(3, search.startPage);
    EXPECT_EQ(8, search.startGlyph);
    EXPECT_EQ(1, search.result.len);
    search.SetDirection(true);
    ASSERT_NE(nullptr, search.FindNext());
    EXPECT_EQ(5, search.startPage);
    search.SetDirection(false);
    ASSERT_NE(nullptr, search.FindNext());
    EXPECT_EQ(3, search.startPage);
    EXPECT_EQ(8, search.startGlyph);
    search.SetDirection(true);

    // Pages without a match are not read again by the next pass with the same text, wherever
    // it starts; a new text reads them again.
    std::vector<int> before = f.text.reads;
    Tracker tracker;
    ASSERT_NE(nullptr, search.FindFirst(2, u"cat", &tracker));
    EXPECT_EQ(3, search.startPage);
    EXPECT_EQ(before[2], f.text.reads[2]);
    EXPECT_EQ((std::vector<int>{2, 3}), tracker.seen);
    EXPECT_EQ(5, tracker.total);
    ASSERT_NE(nullptr, search.FindFirst(1, u"none"));
    EXPECT_EQ(4, search.startPage);
    EXPECT_GT(f.text.reads[2], before[2]);

    // Canceling ends the search as "not found".
    Tracker cancel;
    cancel.cancelAfter = 2;
    EXPECT_EQ(nullptr, search.FindFirst(1, u"absent", &cancel));
    EXPECT_EQ((std::vector<int>{1, 2}), cancel.seen);

    // Continuing from a user's selection: the next occurrence of its text.
    TextSelection sel(&f.engine, &f.text);
    sel.StartAt(3, 0);
    sel.SelectUpTo(3, 3);
    search.SetLastResult(&sel);
    ASSERT_NE(nullptr, search.FindNext());
    EXPECT_EQ(3, search.startPage);
    EXPECT_EQ(8, search.startGlyph);
    search.Clear();
    EXPECT_EQ(nullptr, search.FindNext());
}

// Pages the search only passes through stay out of the shared page-text cache, which the
// window and the reader keep: only a page with a match is in it afterwards, and a page already
// there is not extracted again.
TEST(TextSearch, PassedPagesStayOutOfTheSharedCache)
{
    CountingEngine engine(std::vector<RectD>(30, RectD{0, 0, 612, 792}));
    PageTextCache cache(&engine);
    TextSearch search(&engine, &cache);
    ASSERT_NE(nullptr, search.FindFirst(1, u"A7"));
    EXPECT_EQ(7, search.startPage);
    ASSERT_NE(nullptr, search.FindNext());
    EXPECT_EQ(17, search.startPage);
    EXPECT_EQ(1, search.result.len);
    for (int p = 1; p <= 30; p++) {
        SCOPED_TRACE(p);
        EXPECT_EQ(p == 7 || p == 17, cache.HasData(p));
    }
    // Backwards from page 17 to 7: the pages between are known to hold no match, and 7 comes
    // from the cache.
    const int before = engine.extractions.load();
    search.SetDirection(false);
    ASSERT_NE(nullptr, search.FindNext());
    EXPECT_EQ(7, search.startPage);
    EXPECT_EQ(before, engine.extractions.load());
    EXPECT_EQ(nullptr, search.FindNext());
    // A new text reads the passed pages again, still outside the cache.
    ASSERT_NE(nullptr, search.FindFirst(30, u"A3"));
    EXPECT_EQ(23, search.startPage);
    // Seven pages passed, and the page with the match read once more with its boxes.
    EXPECT_EQ(before + 9, engine.extractions.load());
    EXPECT_TRUE(cache.HasData(23));
    EXPECT_FALSE(cache.HasData(24));
}

// Every word of the engine corpus without punctuation (up to 40 a document), searched as a whole
// word without case the control's way (the first match, then the next until none), is found as
// often as grep -o -i -w finds it in the engine's page text, and as often as grep finds it in
// pdftotext's text wherever the two texts hold the word equally often as a blank-separated token
// (pdftotext also reads annotation appearances and splits turned lines differently).
TEST(TextSearch, WholeWordCountsEqualGrepOnTheCorpus)
{
    TempDir dir;
    std::vector<CorpusDocument> docs;
    ASSERT_TRUE(WriteEngineCorpus(dir.Path(), &docs));
    auto tokens = [](const std::string& text, const std::string& word) {
        int n = 0;
        for (const std::string& w : Words(text))
            n += strcasecmp(w.c_str(), word.c_str()) == 0;
        return n;
    };
    int compared = 0, withPdftotext = 0;
    for (const CorpusDocument& doc : docs) {
        auto engine = Open(doc.path);
        if (!engine) continue;
        SCOPED_TRACE(doc.name);
        const std::string own = dir.Path() + "/own.txt";
        std::string ownText;
        for (int p = 1; p <= engine->PageCount(); p++)
            ownText += U8(Take(engine->ExtractPageText(p, u"\n"))) + "\n";
        {
            std::ofstream out(own, std::ios::binary);
            out << ownText;
        }
        const std::string ref = dir.Path() + "/ref.txt";
        RunTool("pdftotext -q " + Quote(doc.path) + " " + Quote(ref) + " 2>/dev/null");
        std::string refText = RunTool("cat " + Quote(ref) + " 2>/dev/null");
        std::set<std::string> words;
        for (const std::string& w : Words(refText + " " + ownText)) {
            bool plain = std::all_of(w.begin(), w.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c));
            });
            if (plain && words.size() < 40) words.insert(w);
        }
        // One grep for all the words of a file: what it prints, counted by word.
        auto grep = [&](const std::string& file) {
            std::string alternatives;
            for (const std::string& w : words)
                alternatives += (alternatives.empty() ? "" : "|") + w;
            std::map<std::string, int> counts;
            for (std::string match :
                 Words(RunTool("grep -o -i -w -E " + Quote(alternatives) + " " + Quote(file)))) {
                std::transform(match.begin(), match.end(), match.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                counts[match]++;
            }
            return counts;
        };
        std::map<std::string, int> inOwn = grep(own), inRef = grep(ref);
        PageTextCache cache(engine.get());
        TextSearch search(engine.get(), &cache);
        for (const std::string& w : words) {
            int found = 0;
            std::u16string pattern = u" " + U16(w) + u" ";
            for (TextSearch* s = search.FindFirst(1, pattern.c_str()); s != nullptr;
                 s = search.FindNext())
                found++;
            std::string lower = w;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            EXPECT_EQ(inOwn[lower], found) << w;
            compared++;
            if (tokens(ownText, w) == tokens(refText, w)) {
                EXPECT_EQ(inRef[lower], found) << w << " (pdftotext)";
                withPdftotext++;
            }
        }
    }
    EXPECT_GT(compared, 200);
    EXPECT_GT(withPdftotext, 50);
}

} // namespace
