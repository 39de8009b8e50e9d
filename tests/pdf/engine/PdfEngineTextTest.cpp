// Page text: the words against pdftotext, white-space folding and character rectangles against
// mutool's own text output, and the addresses found in text.
#include "pdf/engine/PdfEngineText.h"

#include "tests/pdf/engine/EngineCorpus.h"
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/pdf/engine/TextFixtures.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace {

// Checks the text an engine extracts from generated PDF pages, and the link detection that works
// on text with character rectangles. The page tests write a document into a temporary directory,
// open it and compare the result with pdftotext, mutool or literal strings. The link tests need no
// PDF: Grid makes up the rectangles that DetectTextLinks reads beside the text. Text and
// rectangles are parallel arrays throughout, so index i means the same character in both.
struct PageText {
    std::u16string text;
    std::vector<RectI> coords;
};

PageText Extract(PdfEngineImpl& engine, int pageNo, const WCHAR* sep = u"\n")
{
    RectI* coords = nullptr;
    WCHAR* text = engine.ExtractPageText(pageNo, sep, &coords);
    PageText out;
    if (text == nullptr) return out;
    out.text = text;
    // The rectangle buffer carries no length of its own; the count is that of the text, one
    // rectangle per UTF-16 unit.
    out.coords.assign(coords, coords + out.text.size());
    // Both buffers belong to the caller and are released with free, so the copies above have to be
    // made first.
    std::free(text);
    std::free(coords);
    return out;
}

TEST(PdfEngineText, WordsEqualPdftotext)
{
    TempDir dir;
    std::string path = dir.Path() + "/words.pdf";
    const std::vector<TextPage> pages = WordPages();
    ASSERT_TRUE(TextPages(pages).Write(path));
    auto engine = Open(path);
    ASSERT_TRUE(engine);
    for (int pageNo = 1; pageNo <= static_cast<int>(pages.size()); ++pageNo) {
        SCOPED_TRACE(pageNo);
        int status = -1;
        // Giving the same number to -f and -l limits pdftotext to this one page; its page numbers
        // start at 1, like the engine's.
        std::string expected = RunTool("pdftotext -q -f " + std::to_string(pageNo) + " -l " +
                                           std::to_string(pageNo) + " " + Quote(path) + " -",
                                       &status);
        ASSERT_EQ(0, status);
        // Both texts go through Words, so words are compared and not the separators, which differ
        // between the two programs.
        EXPECT_EQ(Words(expected), Words(U8(Extract(*engine, pageNo).text)));
    }
}

// Codes 0x01..0x1F show as themselves through the font's map: "\t" a tab, "\x01" a control.
TEST(PdfEngineText, WhiteSpaceAndControlCharacters)
{
    // A run of blanks becomes one space, blanks at either end of a line go, and a line of blanks
    // alone stays as an empty line. The z after \x01 matters: a hex escape takes every hex digit
    // that follows, so a letter such as b would become part of the code.
    struct Case {
        std::vector<std::string> lines;
        std::u16string text;
    } cases[] = {
        {{"a\tb"}, u"a b\r\n"},
        {{"a \tb"}, u"a b\r\n"},
        {{"a\x01z"}, u"a?z\r\n"},
        {{"\t lead"}, u"lead\r\n"},
        {{"trail \t", "next"}, u"trail\r\nnext\r\n"},
        {{"one", " \t", "two"}, u"one\r\n\r\ntwo\r\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.text));
        std::string path = dir.Path() + "/ws.pdf";
        ASSERT_TRUE(TextPages({{TextLines(c.lines)}}).Write(path));
        auto engine = Open(path);
        ASSERT_TRUE(engine);
        PageText page = Extract(*engine, 1, u"\r\n");
        EXPECT_EQ(c.text, page.text);
        for (size_t i = 0; i < page.text.size(); ++i) {
            bool sep = page.text[i] == u'\r' || page.text[i] == u'\n';
            // Checked both ways: the two characters of a separator each have an empty rectangle,
            // and a folded space or a "?" has a real one.
            EXPECT_EQ(sep, page.coords[i].IsEmpty()) << "character " << i;
        }
    }
}

// Each character's rectangle is its glyph quad's bounds rounded outwards, as mutool reports them.
TEST(PdfEngineText, CharacterRectanglesFollowGlyphQuads)
{
    TempDir dir;
    std::string path = dir.Path() + "/boxes.pdf";
    const std::vector<TextPage> pages = GlyphBoxPages();
    ASSERT_TRUE(TextPages(pages).Write(path));
    auto engine = Open(path);
    ASSERT_TRUE(engine);
    // The raw string needs its own delimiter because the pattern contains a bracket followed by a
    // quote, which would end a plain one.
    const std::regex quad(R"re(quad="([-0-9.e ]+)")re");
    for (int pageNo = 1; pageNo <= 2; ++pageNo) {
        SCOPED_TRACE(pageNo);
        std::string stext = RunTool("mutool draw -q -F stext -o - " + Quote(path) + " " +
                                    std::to_string(pageNo) + " 2>/dev/null");
        std::vector<RectI> expected;
        for (std::sregex_iterator it(stext.begin(), stext.end(), quad), end; it != end; ++it) {
            std::istringstream in((*it)[1].str());
            // Four corners as x, y pairs: even indexes are x, odd ones y. Taking the least and
            // greatest of each gives the bounds whatever way the glyph is turned.
            double v[8];
            for (double& x : v)
                in >> x;
            double x0 = std::min({v[0], v[2], v[4], v[6]}), x1 = std::max({v[0], v[2], v[4], v[6]});
            double y0 = std::min({v[1], v[3], v[5], v[7]}), y1 = std::max({v[1], v[3], v[5], v[7]});
            expected.push_back(RectD::FromXY(x0, y0, x1, y1).Round());
        }
        PageText page = Extract(*engine, pageNo);
        std::vector<RectI> got;
        // The line separators are left out, since they have no quad in mutool's output.
        for (size_t i = 0; i < page.text.size(); ++i)
            if (page.text[i] != u'\n') got.push_back(page.coords[i]);
        ASSERT_EQ(expected.size(), got.size());
        // Two empty lists would also be equal, so a page without any glyphs must not pass.
        ASSERT_GE(got.size(), 2u);
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(expected[i].x, got[i].x);
            EXPECT_EQ(expected[i].y, got[i].y);
            EXPECT_EQ(expected[i].dx, got[i].dx);
            EXPECT_EQ(expected[i].dy, got[i].dy);
        }
    }
}

// The quick rounding of glyph boxes gives what the general one gives, at the edges of both.
TEST(PdfEngineText, GlyphBoxRoundsAsRectangles)
{
    const float nan = std::nanf("");
    // Each row is x0, y0, x1, y1. As floats, 9.9999999f and 10.0000001f are both exactly 10, so
    // that box has no width. 1e30f is beyond any int, and NaN compares false with everything.
    const float cases[][4] = {
        {10, 20, 30, 40},
        {10.5f, 20.25f, 30.75f, 40.5f},
        {-10.5f, -20.5f, -1.5f, -0.5f},
        {-0.0f, 0.0f, 0.0f, -0.0f},
        {9.9999999f, 1e-7f, 10.0000001f, 2},
        {30, 40, 10, 20}, // corners given the other way round
        {-3e8f, -1, 3e8f, 1},
        {2.68e8f, 0, 2.69e8f, 1},
        {-1e30f, 5, 1e30f, 6},
        {nan, 1, 2, 3},
        {1, 2, nan, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c[0]) + " " + std::to_string(c[1]) + " " +
                     std::to_string(c[2]) + " " + std::to_string(c[3]));
        const fz_quad q = fz_quad_from_rect(fz_rect{c[0], c[1], c[2], c[3]});
        // The general way: bounds of the four corners first, then RectD's rounding. The bounds put
        // swapped corners in order, so 30, 40, 10, 20 becomes 10, 20, 30, 40.
        const fz_rect r = fz_rect_from_quad(q);
        const RectI expected = RectD::FromXY(r.x0, r.y0, r.x1, r.y1).Round();
        const RectI got = GlyphBox(q);
        EXPECT_EQ(expected.x, got.x);
        EXPECT_EQ(expected.y, got.y);
        EXPECT_EQ(expected.dx, got.dx);
        EXPECT_EQ(expected.dy, got.dy);
    }
}

TEST(PdfEngineText, NoTextForPagesOutsideTheDocument)
{
    TempDir dir;
    std::string path = dir.Path() + "/one.pdf";
    ASSERT_TRUE(TextPages({{TextLines({"x"})}}).Write(path));
    auto engine = Open(path);
    ASSERT_TRUE(engine);
    // Asks the engine directly, because Extract turns a null result into an empty text.
    for (int pageNo : {0, 2, -1})
        EXPECT_EQ(nullptr, engine->ExtractPageText(pageNo, u"\n"));
}

// Lays text out on a grid: 8 x 12 cells, 14 points a line; line breaks get empty rectangles.
std::vector<RectI> Grid(const std::u16string& text, int height = 12)
{
    std::vector<RectI> coords;
    int col = 0, line = 0;
    for (char16_t c : text) {
        if (c == u'\n') {
            // A line break takes up an index too; without this entry every later rectangle would
            // belong to the wrong character.
            coords.push_back(RectI{});
            col = 0;
            ++line;
            continue;
        }
        coords.push_back(RectI{col * 8, line * 14, 8, height});
        ++col;
    }
    return coords;
}

TEST(PdfEngineText, DetectTextLinks)
{
    using U = std::vector<std::u16string>;
    struct Case {
        std::u16string text;
        U urls;
    } cases[] = {
        {u"see http://a.com/x. next", {u"http://a.com/x"}},
        {u"(www.example.com) and", {u"http://www.example.com"}},
        {u"go (https://a.org/b) now", {u"https://a.org/b"}},
        {u"www.a b", {}},
        {u"www.ab.c", {u"http://www.ab.c"}},
        {u"xhttp://no.com a/www.no.com", {}},
        {u"\u00e9www.no.com \u00b7www.yes.com", {u"http://www.yes.com"}},
        {u"mail me@host now", {}},
        {u"mail me@host.org. now", {u"mailto:me@host.org"}},
        {u"mailto:x@y.z!", {u"mailto:x@y.z"}},
        {u"say \"http://q.com/a\"b\" x", {u"http://q.com/a"}},
        {u"go http://a.com/path/\nmore/x.html end",
         {u"http://a.com/path/more/x.html", u"http://a.com/path/more/x.html"}},
        {u"http://a.com/\nhttp://b.com", {u"http://a.com/", u"http://b.com"}},
        {u"http://a.com/path\nmore", {u"http://a.com/path"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.text));
        std::vector<RectI> coords = Grid(c.text);
        TextLinkList list = DetectTextLinks(c.text.c_str(), coords.data());
        EXPECT_EQ(c.urls, list.urls);
        // Addresses and rectangles pair up by index, which is why an address over two lines is
        // listed twice.
        EXPECT_EQ(list.urls.size(), list.rects.size());
    }
}

TEST(PdfEngineText, UrlOverTwoLinesHasARectanglePerLine)
{
    struct Case {
        const char16_t* name;
        int nextHeight;
        size_t rects;
    } cases[] = {{u"same size", 12, 2}, {u"larger next line", 16, 1}, {u"smaller", 9, 1}};
    const std::u16string text = u"go http://a.com/path/\nmore/x end";
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.name));
        std::vector<RectI> coords = Grid(text);
        // Starts behind the line break, whose rectangle stays empty, and changes the height of the
        // second line only.
        for (size_t i = text.find(u'\n') + 1; i < coords.size(); ++i)
            coords[i].dy = c.nextHeight;
        TextLinkList list = DetectTextLinks(text.c_str(), coords.data());
        ASSERT_EQ(c.rects, list.rects.size());
        // The address fills columns 3 to 20 of the first line: 3 * 8 = 24 and 21 * 8 = 168.
        EXPECT_EQ(24, list.rects[0].x0);
        EXPECT_EQ(168, list.rects[0].x1);
        if (c.rects == 2) {
            // "more/x" is six cells wide, 6 * 8 = 48, and the second line reaches from 14 to 14 +
            // 12 = 26.
            EXPECT_EQ(0, list.rects[1].x0);
            EXPECT_EQ(14, list.rects[1].y0);
            EXPECT_EQ(48, list.rects[1].x1);
            EXPECT_EQ(26, list.rects[1].y1);
        }
    }
}

} // namespace
