// The e-book layout engine: HTML laid out with a renderer of fixed metrics (every character
// half the font size wide, lines 1.25 times the font size apart) so that positions are exact;
// the format formatters over books made by ebook_fixtures.py; page drawing with the GDI
// renderer into a bitmap.
#include "pdf/base/HtmlPullParser.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/mui/Mui.h"
#include "pdf/ebook/DocRef.h"
#include "pdf/ebook/EbookDoc.h"
#include "pdf/ebook/EbookFormatter.h"
#include "pdf/ebook/EbookUtil.h"
#include "pdf/ebook/MobiDoc.h"
#include "pdf/ebook/PictureCache.h"
#include "tests/pdf/ebook/EbookFixtures.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Gdiplus::RectF;

// Every character (code point) is half the font size wide; lines are 1.25 font sizes apart. A
// surrogate pair gets its width with its second half, so a count of units that fits can end
// between the halves.
class FixedRender : public mui::ITextRender {
public:
    void SetFont(mui::CachedFont* font) override { size = font != nullptr ? font->sizePt : 0; }
    void SetTextColor(Gdiplus::ARGB) override {}
    void SetTextBgColor(Gdiplus::ARGB) override {}
    float GetCurrFontLineSpacing() override { return size * 1.25f; }
    RectF Measure(const WCHAR* s, size_t len) override
    {
        size_t n = 0;
        for (size_t i = 0; i < len; ++i)
            if (s[i] < 0xD800 || s[i] > 0xDBFF) ++n;
        return RectF{0, 0, static_cast<float>(n) * size / 2, size * 1.25f};
    }
    RectF Measure(const char* s, size_t len) override
    {
        size_t n = 0;
        for (size_t i = 0; i < len; ++i)
            if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
        return RectF{0, 0, static_cast<float>(n) * size / 2, size * 1.25f};
    }
    void Lock() override {}
    void Unlock() override {}
    void Draw(const WCHAR*, size_t, const RectF&, bool) override
    {
        ++draws;
        if (abortAfter > 0 && draws >= abortAfter && abortFlag != nullptr) abortFlag->store(true);
    }
    void Draw(const char*, size_t, const RectF&, bool) override { ++draws; }

    float size = 12.5f;
    int draws = 0;
    int abortAfter = 0;
    std::atomic<bool>* abortFlag = nullptr;
};

// Only a PNG's signature and header: enough for the size, no pixels.
std::string PngHeader(uint32_t width, uint32_t height)
{
    std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (uint32_t v : {width, height})
        for (int i = 3; i >= 0; --i)
            s += static_cast<char>(v >> (8 * i));
    s += std::string("\x08\x02\x00\x00\x00\x00\x00\x00\x00", 9);
    return s;
}

// The base formatter with images by name and page breaks, as a format formatter would add.
class TestFormatter : public HtmlFormatter {
public:
    TestFormatter(const FormatterArgs& args, const std::map<std::string, std::string>* images)
        : HtmlFormatter(args), m_images(images)
    {
    }

protected:
    void HandleImageTag(HtmlToken* t) override
    {
        if (t->IsEndTag()) return;
        AttrInfo* src = t->GetAttrByName("src");
        if (src != nullptr && m_images != nullptr) {
            auto it = m_images->find(std::string(src->val, src->valLen));
            if (it != m_images->end() && AddImage(it->second.data(), it->second.size())) return;
        }
        AttrInfo* alt = t->GetAttrByName("alt");
        if (alt != nullptr) FormatText(alt->val, alt->valLen);
    }
    void HandlePageBreakTag(HtmlToken*) override { BreakPage(); }

private:
    const std::map<std::string, std::string>* m_images;
};

using Pages = std::vector<std::unique_ptr<LayoutPage>>;

// The toolkit is started once per test, as the viewer does for its formatting thread.
class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Gdiplus::GdiplusStartupInput input;
        ASSERT_EQ(Gdiplus::Ok, Gdiplus::GdiplusStartup(&gdiplus, &input, nullptr));
        mui::Initialize();
    }
    void TearDown() override
    {
        if (ref != nullptr) ref->Free();
        mui::Destroy();
        Gdiplus::GdiplusShutdown(gdiplus);
    }

    FormatterArgs Args(const std::string& html, float dx, float dy)
    {
        texts.push_back(html);
        FormatterArgs args;
        args.pageDx = dx;
        args.pageDy = dy;
        args.htmlStr = texts.back().data();
        args.htmlStrLen = texts.back().size();
        args.textAllocator = &pool;
        args.textRender = &fixed;
        return args;
    }
    Pages Run(HtmlFormatter& f, bool skipEmpty = true)
    {
        Pages pages;
        for (LayoutPage* p = f.NextPage(skipEmpty); p != nullptr; p = f.NextPage(skipEmpty)) {
            pages.emplace_back(p);
            if (pages.size() > 100000) break;
        }
        return pages;
    }
    Pages Layout(const std::string& html, float dx, float dy, bool skipEmpty = true)
    {
        TestFormatter f(Args(html, dx, dy), &images);
        return Run(f, skipEmpty);
    }
    Pages LayoutDoc(const std::string& fixture, float dx, float dy)
    {
        if (ref != nullptr) ref->Free();
        ref = std::make_unique<DocRef>();
        ref->LoadFromFile(Fixture(fixture).c_str());
        if (ref->doc == nullptr) return {};
        std::unique_ptr<FormatterArgs> args =
            MakeFormatterArgs(*ref, static_cast<int>(dx), static_cast<int>(dy), &pool);
        args->textRender = &fixed;
        std::unique_ptr<HtmlFormatter> f(NewFormatterForDoc(*ref, *args));
        if (f == nullptr) return {};
        return Run(*f);
    }

    std::vector<std::string> texts{};
    std::map<std::string, std::string> images;
    PoolAllocator pool;
    FixedRender fixed;
    std::unique_ptr<DocRef> ref;
    ULONG_PTR gdiplus = 0;
};

std::string Num(float v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The instructions of the kinds named in `kinds`, one token each, pages joined by " | ":
// S "text"@x,y; R rtl text; _ elastic space; > fixed space >dx; - rule -@x,y,dx; F font
// F<size>/<style>; I image I@x,y,dxxdy; L link L(target)@x,y,dx,dy; / link end; # anchor
// #name@y.
std::string Dump(const Pages& pages, const std::string& kinds)
{
    std::string out;
    for (size_t n = 0; n < pages.size(); ++n) {
        if (n > 0) out += " | ";
        bool first = true;
        for (const LayoutInstruction& i : pages[n]->instructions) {
            char letter = "S_>-FIL/#R"[static_cast<int>(i.type)];
            if (kinds.find(letter) == std::string::npos) continue;
            if (!first) out += ' ';
            first = false;
            const RectF& b = i.bbox;
            std::string text = i.str != nullptr ? std::string(i.str, i.len) : "";
            switch (i.type) {
            case InstrType::String:
            case InstrType::RtlString:
                out += (i.type == InstrType::RtlString ? "R" : "") + text + "@" + Num(b.X) + "," +
                       Num(b.Y);
                break;
            case InstrType::ElasticSpace: out += "_"; break;
            case InstrType::FixedSpace: out += ">" + Num(b.Width); break;
            case InstrType::Line:
                out += "-@" + Num(b.X) + "," + Num(b.Y) + "," + Num(b.Width);
                break;
            case InstrType::SetFont:
                out += "F" + Num(i.font->sizePt) + "/" + std::to_string(i.font->style);
                break;
            case InstrType::Image:
                out += "I@" + Num(b.X) + "," + Num(b.Y) + "," + Num(b.Width) + "x" + Num(b.Height);
                break;
            case InstrType::LinkStart:
                out += "L(" + text + ")@" + Num(b.X) + "," + Num(b.Y) + "," + Num(b.Width) + "," +
                       Num(b.Height);
                break;
            case InstrType::LinkEnd: out += "/"; break;
            case InstrType::Anchor: out += "#" + text + "@" + Num(b.Y); break;
            }
        }
    }
    return out;
}

// The texts of all string instructions joined, without white space.
std::string JoinedText(const Pages& pages)
{
    std::string out;
    for (const auto& p : pages)
        for (const LayoutInstruction& i : p->instructions)
            if (i.type == InstrType::String || i.type == InstrType::RtlString)
                for (size_t k = 0; k < i.len; ++k)
                    if (!str::IsWs(i.str[k])) out += i.str[k];
    return out;
}

// ---- the HTML formatter

TEST_F(LayoutTest, EdgeCases)
{
    images["small"] = PngHeader(20, 10);
    images["tall"] = PngHeader(50, 60);
    images["low"] = PngHeader(50, 40);
    struct Row {
        const char* name;
        std::string html;
        float dx, dy;
        const char* kinds;
        std::string expected;
    } rows[] = {
        // The last line of a justified paragraph is left-aligned; the blank that ends a
        // justified line is not widened, and its last word ends at the page's edge.
        {"justify", "<p>aa bb cc dd ee ff gg hh</p>", 90, 100, "S",
         "aa@0,0 bb@18.125,0 cc@36.25,0 dd@54.375,0 ee@77.5,0 ff@0,15.625 gg@17.5,15.625 "
         "hh@35,15.625"},
        {"image alone is centred", "<p>x</p><img src=small>", 100, 100, "SI",
         "x@0,0 I@40,15.625,20x10"},
        {"image beside text is not", "x<img src=small>", 100, 100, "SI", "x@0,0 I@6.25,0,20x10"},
        {"rule-only page dropped", "a<pagebreak/><hr/><pagebreak/>b", 100, 100, "S-",
         "a@0,0 | b@0,0"},
        {"rtl then ltr", "<p dir=\"rtl\">ab cd</p><p>ef</p>", 100, 100, "SR",
         "Rab@87.5,0 Rcd@70,0 ef@0,15.625"},
        {"dir on inline ignored", "<p><b dir=rtl>ab</b></p>", 100, 100, "SR", "ab@0,0"},
        {"long word cut", "abcdefghij", 25, 100, "S", "abcd@0,0 efgh@0,15.625 ij@0,31.25"},
        // After four lines (y 62.5) the height left is 37.5: 0.75 x 60 does not fit, the
        // image goes to the next page; 0.75 x 40 does, it is scaled into the rest.
        {"tall image to next page", "<p>a</p><p>b</p><p>c</p><p>d</p><img src=tall>", 100, 100, "I",
         " | I@25,0,50x60"},
        {"low image scaled", "<p>a</p><p>b</p><p>c</p><p>d</p><img src=low>", 100, 100, "I",
         "I@26.5625,62.5,46.875x37.5"},
        {"pre", "<pre>a\n\nb\r\n c</pre>", 100, 100, "S", "a@0,0 b@0,31.25  c@0,46.875"},
        {"font sizes",
         "<font size=+2>a</font><font size=9>b</font><font size=-9>c</font>"
         "<font size=x face=',x'>d</font>",
         400, 100, "F", "F12.5/0 F18/0 F12.5/0 F25.92/0 F12.5/0 F8.68056/0 F12.5/0"},
        {"stray end tag", "<p>a</b>b<b>c</p>d", 100, 100, "SF",
         "F12.5/0 a@0,0 b@6.25,0 F12.5/1 c@12.5,0 F12.5/0 d@0,15.625"},
        {"headers", "<h1>a</h1><h6>b</h6>", 100, 100, "F", "F12.5/0 F18.3013/1 F12.5/0 F11.3636/1"},
        {"dd and dt close each other", "<dl><dt>a<dd>b<dt>c</dl>d", 100, 100, "S",
         "a@0,0 b@15,15.625 c@0,31.25 d@0,46.875"},
        {"li closes li", "<ul><li>a<li>b</ul>c", 100, 100, "S", "a@15,0 b@15,15.625 c@0,31.25"},
        {"p closed by a block", "<p align=right>a<blockquote>b</blockquote>c", 100, 100, "S",
         "a@93.75,0 b@15,15.625 c@0,31.25"},
        {"p not closed by div", "<p align=right>a<div>b</div>c</p>", 100, 100, "S",
         "a@93.75,0 b@93.75,15.625 c@93.75,31.25"},
        {"tr closes td and tr", "<table><tr><td>a<td>b<tr><td>c</table>d", 100, 100, "S",
         "a@15,0 b@26.25,0 c@15,15.625 d@0,31.25"},
        // Cells with nothing between them keep their words apart.
        {"cells separated", "<table><tr><td>ab</td><th>cd</th><td><b>e</b></td></tr></table>", 100,
         100, "S_", "ab@15,0 _ cd@32.5,0 _ e@50,0"},
        {"body closes all", "<p align=right><b>a<body>b", 100, 100, "SF",
         "F12.5/0 F12.5/1 a@93.75,0 F12.5/0 b@0,15.625"},
        {"link boxes", "<a href=\"t\">aa bb</a> cc", 100, 100, "SL/",
         "L(t)@0,0,30,15.625 aa@0,0 bb@17.5,0 / cc@35,0"},
        {"link over lines", "<a href=t>aaaa bbbb</a>", 25, 100, "SL/",
         "L(t)@0,0,25,15.625 aaaa@0,0 / L(t)@0,15.625,25,15.625 bbbb@0,15.625 /"},
        {"underline not in links", "<a href=t><u>a</u></a><u>b</u>", 100, 100, "F",
         "F12.5/0 F12.5/4 F12.5/0"},
        {"anchors", "<p id=\"x\">a</p><a name=\"y\">b</a><span name=\"z\">c</span>", 100, 100, "#",
         "#x@0 #y@15.625"},
        {"text-indent units",
         "<style>.a{text-indent:2em} .b{text-indent:0.25in} p.c{text-indent:10pt} "
         "*.d{text-indent:7px} .e{text-indent:3} .f{text-indent:-2px}</style>"
         "<p class=a>x</p><p class=b>x</p><p class=c>x</p><div class=d>x</div>"
         "<p class=e>x</p><p class=f>x</p>",
         100, 200, ">", ">25 >18 >10 >7"},
        {"text-align by tag", "<style>p{text-align:right}</style><p>x</p>", 100, 100, "S",
         "x@93.75,0"},
        {"text-align by class", "<style>.c{text-align:center}</style><p class=c>x</p>", 100, 100,
         "S", "x@46.875,0"},
        {"text-align by tag.class",
         "<style>p.c{text-align:right} div.c{text-align:center}</style><p class=c>x</p>", 100, 100,
         "S", "x@93.75,0"},
        {"text-align by style attribute", "<p style=\"text-align: right\">x</p>", 100, 100, "S",
         "x@93.75,0"},
        {"selectors with combinators ignored",
         "<style>div p, p > b, #i, p:first {text-align:right}</style><p>x</p>", 100, 100, "S",
         "x@0,0"},
        {"style text not laid out", "<head><title>T</title><style>p{}</style></head>x", 100, 100,
         "S", "x@0,0"},
        {"style of another type is text", "<style type=\"text/x\">p{}</style>x", 100, 100, "S",
         "x@0,0"},
        {"entities", "a&amp;b &#x1F600;", 100, 100, "S", "a&b@0,0 \xF0\x9F\x98\x80@23.75,0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, Dump(Layout(row.html, row.dx, row.dy), row.kinds));
    }
}

TEST_F(LayoutTest, EmptyPagesAreKeptUntilTheEndWhenAsked)
{
    const std::string html = "a<pagebreak/><hr/><pagebreak/>b";
    EXPECT_EQ("a@0,0 | -@0,0,100 | b@0,0", Dump(Layout(html, 100, 100, false), "S-"));
    // Each page records where in the HTML its first element is.
    Pages pages = Layout(html, 100, 100, false);
    ASSERT_EQ(3u, pages.size());
    EXPECT_EQ(0, pages[0]->reparseIdx);
    EXPECT_EQ(static_cast<int>(html.find("<pagebreak/><hr/>")), pages[1]->reparseIdx);
    // Starting at a page's index lays out the same pages from there on.
    FormatterArgs args = Args(html, 100, 100);
    args.reparseIdx = pages[2]->reparseIdx;
    TestFormatter f(args, &images);
    EXPECT_EQ("b@0,0", Dump(Run(f), "S"));
    // Every page begins with the font in effect.
    for (const auto& p : pages)
        EXPECT_EQ(InstrType::SetFont, p->instructions.front().type);
}

// A run that does not fit even one character per line still moves on one character at a time;
// characters outside the BMP are never split or over-counted.
TEST_F(LayoutTest, NarrowAndLowPagesEnd)
{
    const std::string text = "Wide \xF0\x9F\x98\x80\xF0\x9F\x98\x81 \xE6\xBC\xA2\xE5\xAD\x97"
                             "\xE6\xBC\xA2\xE5\xAD\x97 word\xF0\x9F\x98\x80x <b>bold</b> end";
    const std::string joined = "Wide\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xE6\xBC\xA2\xE5\xAD\x97"
                               "\xE6\xBC\xA2\xE5\xAD\x97word\xF0\x9F\x98\x80xboldend";
    struct Size {
        float dx, dy;
    } sizes[] = {{1, 450}, {636, 10}, {0, 0}, {1, 1}, {19, 19}, {12.5f, 100}};
    for (const Size& s : sizes) {
        SCOPED_TRACE(Num(s.dx) + "x" + Num(s.dy));
        auto start = std::chrono::steady_clock::now();
        Pages pages = Layout(text, s.dx, s.dy);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(joined, JoinedText(pages));
        EXPECT_LE(pages.size(), 40u);
        for (const auto& p : pages)
            for (const LayoutInstruction& i : p->instructions)
                if (i.type == InstrType::String) {
                    EXPECT_TRUE(str::IsValidUtf8(i.str, i.len)) << std::string(i.str, i.len);
                }
    }
    // Two characters of 6.25 on a page 12.5 wide: a pair is one character.
    Pages pages = Layout("\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82", 12.5f, 100);
    EXPECT_EQ("\xF0\x9F\x98\x80\xF0\x9F\x98\x81@0,0 \xF0\x9F\x98\x82@0,15.625", Dump(pages, "S"));
    // A run longer than the 511 characters measured at once.
    std::string longWord;
    for (int i = 0; i < 700; ++i)
        longWord += i % 2 == 0 ? "\xF0\x9F\x98\x80" : "\xC3\xA9";
    pages = Layout(longWord, 100, 10000);
    EXPECT_EQ(longWord, JoinedText(pages));
    for (const auto& p : pages)
        for (const LayoutInstruction& i : p->instructions)
            if (i.type == InstrType::String) {
                EXPECT_LE(i.bbox.X + i.bbox.Width, 100.f);
            }
}

TEST_F(LayoutTest, HostileInputEnds)
{
    images["huge"] = PngHeader(0x7FFFFFFF, 0x7FFFFFFF);
    images["wide"] = PngHeader(0x7FFFFFFF, 1);
    images["zero"] = PngHeader(0, 10);
    std::string nested;
    for (int i = 0; i < 20000; ++i)
        nested += i % 3 == 0 ? "<div>" : i % 3 == 1 ? "<b>" : "<p style='text-align:right'>";
    nested += "deep";
    for (int i = 0; i < 20000; ++i)
        nested += "</i></div>";
    std::string faces;
    for (int i = 0; i < 2000; ++i)
        faces += "<font face=\"Face" + std::to_string(i) + "\">f</font>";
    std::string rules = "<style>";
    std::string classed;
    for (int i = 0; i < 20000; ++i) {
        rules += ".c" + std::to_string(i) + ", p.c" + std::to_string(i) + " {text-align:right}\n";
        if (i % 10 == 0) classed += "<p class=c" + std::to_string(i) + ">r</p>";
    }
    rules += "</style>" + classed;
    std::string inlineNest = "<i><div>";
    for (int i = 0; i < 5000; ++i)
        inlineNest += "<b>";
    for (int i = 0; i < 5000; ++i)
        inlineNest += "</i>";
    inlineNest += "x";
    struct Row {
        const char* name;
        std::string html;
        std::string text;
    } rows[] = {
        {"nested", nested, "deep"},
        {"inline end tags over a block", inlineNest, "x"},
        {"many font faces", faces, std::string(2000, 'f')},
        {"many style rules", rules, std::string(2000, 'r')},
        {"huge images", "a<img src=huge><img src=wide alt=w><img src=zero alt=z>b", "azb"},
        // "</b <<>" is an end tag, ">y" text; the open quote makes the rest an error.
        {"malformed", "<p <b>x</b <<>>y<a href='unterminated>z</p", "x>y"},
        {"unterminated comment", "a<!-- b", "a"},
        {"stray ends", "</p></b></a></div></ul></pre></style>q", "q"},
        {"style without end", "<style>p{text-align:right}", ""},
        {"links never closed", "<a href=a>x<a href=b>y", "xy"},
        {"empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (float size : {0.f, 100.f}) {
            auto start = std::chrono::steady_clock::now();
            Pages pages = Layout(row.html, size, size);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
            EXPECT_EQ(row.text, JoinedText(pages));
            for (const auto& p : pages)
                for (const LayoutInstruction& i : p->instructions)
                    if (i.type == InstrType::Image) {
                        EXPECT_LE(i.bbox.X + i.bbox.Width, std::max(size, 0.f) + 0.001f);
                        EXPECT_LE(i.bbox.Y + i.bbox.Height, std::max(size, 0.f) + 0.001f);
                    }
        }
    }
    // Font elements make a few fonts at most, whatever faces they name.
    std::set<mui::CachedFont*> fonts;
    for (const auto& p : Layout(faces, 100, 100))
        for (const LayoutInstruction& i : p->instructions)
            if (i.type == InstrType::SetFont) fonts.insert(i.font);
    EXPECT_LE(fonts.size(), HtmlFormatterLimits::kMaxFontFaces + 1);
}
// ---- the format formatters

TEST_F(LayoutTest, EpubMarkersStylesHiddenAndImages)
{
    Pages pages = LayoutDoc("layout.epub", 636, 450);
    ASSERT_EQ(2u, pages.size());
    // The first marker starts no page; the second does, anchored at the top of the new page.
    EXPECT_EQ("#OEBPS/text/p1.xhtml@0 | #OEBPS/text/p2.xhtml@0", Dump(pages, "#"));
    // The linked style sheet (its name percent-encoded, resolved against the page) right-aligns
    // "r" on the first page only; the alternate one is not read. The hidden element hides its
    // content up to its own end tag, the hidden void element nothing. The SVG image and the
    // img with an encoded name are found (400 x 100); the missing one shows its alt text.
    EXPECT_EQ("right@604.75,0 after@0,15.625 hidden@0,31.25 I@0,46.875,400x100 alt@400,46.875 "
              "text@611,46.875 I@118,146.875,400x100 | not@0,0 right@23.75,0 end@0,15.625",
              Dump(pages, "SI"));
}

TEST_F(LayoutTest, MobiCoverImagesLinksAndSizes)
{
    Pages pages = LayoutDoc("layout.mobi", 636, 450);
    // The cover alone first; recindex 0 and past the list give the alt texts, 2 the second
    // image; links by filepos, else href; width gives the indent, height the top padding;
    // mbp:pagebreak a page; hr an empty line and a rule.
    EXPECT_EQ("I@303,0,30x300 | intro@0,0 zero@0,15.625 I@25,15.625,40x30 past@65,15.625 "
              "L(0000000123)@90,15.625,25,15.625 link@90,15.625 / _ L(#x)@120,15.625,31.25,15.625 "
              "other@120,15.625 / >25 indented@25,45.625 padded@0,71.25 | next@0,0 "
              "-@0,31.25,636 end@0,46.875",
              Dump(pages, "SIL/_>-"));
}

TEST_F(LayoutTest, Fb2CoverTitlesAndElements)
{
    // A cover lower than half the page is followed by a rule; a taller one stands alone on the
    // first page.
    Pages small = LayoutDoc("cover-small.fb2", 636, 450);
    ASSERT_EQ(2u, small.size());
    EXPECT_EQ("I@293,0,50x50 -@0,50,636 | ", Dump(small, "I-"));
    Pages tall = LayoutDoc("cover-tall.fb2", 636, 450);
    ASSERT_EQ(3u, tall.size());
    EXPECT_EQ("I@293,0,50x300 |  | ", Dump(tall, "I-"));
    // Titles are numbered in document order for the table of contents; the body's title is h1
    // and its subtitle h2, a section's title h2 and its subtitle h3, a nested section's title
    // h3; emphasis is italic, strong bold; an epigraph is indented like a quotation.
    EXPECT_EQ("#ToC!Entry!1@0 #s1@69.4616 #ToC!Entry!2@77.7803 #ToC!Entry!3@195.365 "
              "#ToC!Entry!4@245.777 | #n1@0",
              Dump(tall, "#").substr(Dump(tall, "#").find('|') + 2));
}

// ---- the books of the readers' tests

// The book's text outside tags and ignored elements, entities resolved, without white space.
std::string BookText(const char* html, size_t len, bool ignoreHead)
{
    HtmlPullParser parser(html, len);
    std::string out;
    int ignored = 0;
    for (HtmlToken* t = parser.Next(); t != nullptr && !t->IsError(); t = parser.Next()) {
        bool ignoring = t->tag == Tag_Head || t->tag == Tag_Style || t->tag == Tag_Script ||
                        t->tag == Tag_Title;
        if (ignoring && ignoreHead && t->IsStartTag()) ++ignored;
        if (ignoring && ignoreHead && t->IsEndTag()) --ignored;
        if (t->IsText() && ignored == 0) {
            HeapPtr<char> text(ResolveHtmlEntities(t->s, t->sLen));
            for (const char* c = text.get(); *c != 0; ++c)
                if (!str::IsWs(*c)) out += *c;
        }
    }
    return out;
}

TEST_F(LayoutTest, ReadersBooksKeepEveryWordInOrder)
{
    for (const char* name : {"book.epub", "book.fb2", "book.mobi", "three.epub", "big-palmdoc.mobi",
                             "layout.mobi", "cover-small.fb2"}) {
        SCOPED_TRACE(name);
        // The real renderer too, but not over the megabyte of the big book (slow when checked).
        std::vector<mui::ITextRender*> renders = {&fixed};
        if (std::string(name) != "big-palmdoc.mobi") renders.push_back(nullptr);
        for (mui::ITextRender* render : renders) {
            DocRef doc;
            doc.LoadFromFile(Fixture(name).c_str());
            ASSERT_NE(nullptr, doc.doc);
            std::unique_ptr<FormatterArgs> args = MakeFormatterArgs(doc, 636, 450, &pool);
            args->textRender = render;
            std::unique_ptr<HtmlFormatter> f(NewFormatterForDoc(doc, *args));
            ASSERT_NE(nullptr, f);
            Pages pages = Run(*f);
            std::string expected =
                BookText(args->htmlStr, args->htmlStrLen, doc.kind != DocRef::Kind_Fb2);
            std::string got = JoinedText(pages);
            if (std::string(name) == "layout.mobi") {
                // Alt texts are laid out where their images are missing.
                expected = "intro" + std::string("zero") + "past" + expected.substr(5);
            }
            EXPECT_EQ(expected, got);
            // No box passes the page's width but a single character wider than it; the
            // visible elements of a line share its y.
            for (const auto& p : pages) {
                std::vector<RectF> boxes;
                for (const LayoutInstruction& i : p->instructions) {
                    if (!IsVisibleInstr(i.type)) continue;
                    EXPECT_GE(i.bbox.X, -0.001f);
                    if (i.len > 4 || i.type != InstrType::String) {
                        EXPECT_LE(i.bbox.X + i.bbox.Width, 636.001f)
                            << std::string(i.str != nullptr ? i.str : "", i.len);
                    }
                    boxes.push_back(i.bbox);
                }
                // Lines by their y: each ends before the next one starts.
                std::map<float, float> bottoms;
                for (const RectF& r : boxes)
                    bottoms[r.Y] = std::max(bottoms[r.Y], r.Y + r.Height);
                for (auto it = bottoms.begin();
                     it != bottoms.end() && std::next(it) != bottoms.end(); ++it)
                    EXPECT_LE(it->second, std::next(it)->first + 0.001f) << it->first;
            }
            doc.Free();
        }
    }
}

// A formatter restored from a checkpoint taken between two pages gives the very pages that the
// one it was taken from gave next, to the book's end: styles, links, lists, right-to-left and
// preformatted text, style sheets, hidden elements and title numbers carried over, with pages
// cut inside a long text as well as between paragraphs.
TEST_F(LayoutTest, CheckpointsGoOnWithTheSamePages)
{
    std::string html = "<style>p.c{text-align:center} p.i{text-indent:2em}</style>";
    for (int i = 0; i < 40; i++) {
        html += "<p class=" + std::string(i % 2 ? "c" : "i") + ">Par " + std::to_string(i) +
                " <b>bold <i>both <a href='#x" + std::to_string(i) + "'>link &amp; more words " +
                "that run</a></i></b> on and on</p>";
        if (i % 7 == 0) html += "<pre>one\n\n  two three</pre><ul><li>item<li>item two</ul>";
        if (i % 9 == 0) html += "<p dir=rtl>right to left words here</p><hr>";
    }
    html += "<p>" + std::string(3000, 'w') + " " + std::string(2000, 'v') + "</p>end";
    const FormatterArgs htmlArgs = Args(html, 150, 90);

    struct Book {
        const char* name; // a fixture, or null for the HTML above
        float dx, dy;
    } books[] = {
        {nullptr, 150, 90},       {"chapters.epub", 160, 90}, {"pages.fb2", 300, 200},
        {"pages.mobi", 300, 200}, {"zh.epub", 90, 50},        {"ja.epub", 90, 50},
    };
    for (const Book& b : books) {
        SCOPED_TRACE(b.name != nullptr ? b.name : "html");
        DocRef doc;
        struct Freed {
            DocRef& doc;
            ~Freed() { doc.Free(); }
        } freed{doc};
        std::unique_ptr<FormatterArgs> args;
        if (b.name != nullptr) {
            doc.LoadFromFile(Fixture(b.name).c_str());
            ASSERT_NE(nullptr, doc.doc);
            args = MakeFormatterArgs(doc, static_cast<int>(b.dx), static_cast<int>(b.dy), &pool);
            args->textRender = &fixed;
        } else {
            args = std::make_unique<FormatterArgs>(htmlArgs);
        }
        auto make = [&]() -> std::unique_ptr<HtmlFormatter> {
            if (b.name != nullptr)
                return std::unique_ptr<HtmlFormatter>(NewFormatterForDoc(doc, *args));
            return std::make_unique<TestFormatter>(*args, &images);
        };
        // The whole book, with a checkpoint wherever one can be taken before a page.
        std::unique_ptr<HtmlFormatter> f = make();
        ASSERT_NE(nullptr, f);
        Pages pages;
        std::vector<std::pair<size_t, std::shared_ptr<FormatterCheckpoint>>> checkpoints;
        for (;;) {
            if (f->CanCheckpoint()) checkpoints.emplace_back(pages.size(), f->Checkpoint());
            LayoutPage* p = f->NextPage();
            if (p == nullptr) break;
            pages.emplace_back(p);
        }
        ASSERT_GT(pages.size(), 8u) << "pages";
        ASSERT_GT(checkpoints.size(), 4u) << "checkpoints";
        const std::string all = "S_>-FIL/#R";
        size_t tried = 0;
        for (size_t k = 1; k < checkpoints.size();
             k += std::max<size_t>(1, checkpoints.size() / 6)) {
            const auto& [at, cp] = checkpoints[k];
            SCOPED_TRACE(at);
            ASSERT_NE(nullptr, cp);
            std::unique_ptr<HtmlFormatter> again = make();
            ASSERT_TRUE(again->Restore(*cp));
            Pages rest = Run(*again);
            Pages expected;
            for (size_t i = at; i < pages.size(); ++i)
                expected.emplace_back(std::make_unique<LayoutPage>(*pages[i]));
            ASSERT_EQ(expected.size(), rest.size());
            EXPECT_EQ(Dump(expected, all), Dump(rest, all));
            for (size_t i = 0; i < rest.size(); ++i)
                EXPECT_EQ(expected[i]->reparseIdx, rest[i]->reparseIdx) << i;
            ++tried;
        }
        EXPECT_GE(tried, 4u);
        // A checkpoint of another kind of formatter is refused.
        if (b.name != nullptr && doc.kind != DocRef::Kind_Mobi) {
            TestFormatter other(htmlArgs, &images);
            EXPECT_FALSE(make()->Restore(*other.Checkpoint()));
        }
    }
}

// The peak resident memory since the last reset, in bytes (0 where unknown).
size_t PeakRss()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// Books small on disk with one text of hundreds of megabytes between two tags: 201 MB of words
// from a MOBI of two kilobytes, one Chinese paragraph of 100 MB. Their first pages come as soon
// as a short book's do, in a few megabytes, however much text follows.
TEST_F(LayoutTest, HugeTextGivesItsFirstPagesAtOnce)
{
    for (const char* name : {"layoutbomb.mobi", "zh-paragraph.epub"}) {
        SCOPED_TRACE(name);
        DocRef doc;
        doc.LoadFromFile(Fixture(name).c_str());
        struct Freed {
            DocRef& doc;
            ~Freed() { doc.Free(); }
        } freed{doc};
        ASSERT_NE(nullptr, doc.doc);
        std::unique_ptr<FormatterArgs> args = MakeFormatterArgs(doc, 636, 450, &pool);
        ASSERT_GT(args->htmlStrLen, 100'000'000u);
        args->textRender = &fixed;
        std::ofstream("/proc/self/clear_refs") << "5";
        const size_t before = PeakRss();
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<HtmlFormatter> f(NewFormatterForDoc(doc, *args));
        ASSERT_NE(nullptr, f);
        Pages pages;
        for (int k = 0; k < 20; k++) {
            pages.emplace_back(f->NextPage());
            ASSERT_NE(nullptr, pages.back());
            // Full pages: the text goes on past each.
            EXPECT_GT(pages.back()->instructions.size(), 100u);
        }
        // Well under a second in an optimised build; laying out the whole text first took
        // minutes and gigabytes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        // The counters lag a little: the peak may read a few pages below the start.
        const size_t peak = PeakRss();
        EXPECT_LT(peak > before ? peak - before : 0, size_t{48} << 20);
        EXPECT_LT(pages.back()->reparseIdx, 1 << 20);
    }
}

// Chinese and Japanese lines end between characters, never before closing punctuation, and
// justification spreads a line's spare width between its characters, not only at its few
// blanks: no gap on a justified line is wider than twice the font size. Latin words stay whole.
// The books: two written here, and a Chinese text made into an EPUB by pandoc and that into a
// MOBI by calibre's converter.
TEST_F(LayoutTest, ChineseAndJapaneseLinesBreakBetweenCharacters)
{
    const std::vector<std::string> closing = {"\xe3\x80\x82", "\xef\xbc\x8c", "\xe3\x80\x81",
                                              "\xe3\x80\x8d", "\xef\xbc\x89", "\xe2\x80\x9d"};
    const std::vector<std::string> opening = {"\xe3\x80\x8c", "\xef\xbc\x88", "\xe2\x80\x9c"};
    for (const std::string& name :
         {std::string("zh.epub"), std::string("ja.epub"), (DataDir() / "zh-pandoc.epub").string(),
          (DataDir() / "zh-calibre.mobi").string()}) {
        SCOPED_TRACE(name);
        Pages pages = LayoutDoc(name, 300, 2000);
        ASSERT_FALSE(pages.empty());
        size_t lines = 0;
        int latinWhole = 0;
        for (const auto& p : pages) {
            std::map<float, std::vector<const LayoutInstruction*>> byLine;
            for (const LayoutInstruction& i : p->instructions)
                if (i.type == InstrType::String) byLine[i.bbox.Y].push_back(&i);
            for (const auto& [y, line] : byLine) {
                ++lines;
                std::string first(line.front()->str, line.front()->len);
                for (const std::string& c : closing)
                    EXPECT_NE(0u, first.rfind(c, 0)) << "a line starts with " << c;
                std::string last(line.back()->str, line.back()->len);
                for (const std::string& o : opening)
                    EXPECT_FALSE(last.size() >= o.size() &&
                                 last.compare(last.size() - o.size(), o.size(), o) == 0)
                        << "a line ends with " << o;
                for (const LayoutInstruction* i : line) {
                    std::string text(i->str, i->len);
                    if (text.find("Debian") != std::string::npos) latinWhole |= 1;
                    if (text.find("GNU/Linux") != std::string::npos) latinWhole |= 2;
                }
                // A justified line reaches the page's right edge: its gaps are the spread.
                const LayoutInstruction* end = line.back();
                if (end->bbox.X + end->bbox.Width < 299) continue;
                for (size_t k = 1; k < line.size(); ++k) {
                    float gap = line[k]->bbox.X - (line[k - 1]->bbox.X + line[k - 1]->bbox.Width);
                    EXPECT_LE(gap, 2 * fixed.size) << "at y " << y;
                }
            }
        }
        EXPECT_GT(lines, 10u);
        EXPECT_EQ(3, latinWhole) << "a Latin word was cut";
    }
}

// Where emphasis, bold or a link meets the punctuation, the rules still hold: the text before
// the tag is what decides whether a line may end there. Over 70 widths no line begins with a
// closing mark or ends with an opening one, no character is lost, and ruby's readings are not
// laid out as body text.
TEST_F(LayoutTest, CjkBreaksHoldAcrossInlineTags)
{
    const std::vector<std::string> closing = {"」", "。", "、", "）", "…", "，", "："};
    const std::vector<std::string> opening = {"「", "（"};
    for (const char* name : {"zh-inline.epub", "ja-inline.epub", "zh-inline.fb2"}) {
        SCOPED_TRACE(name);
        const bool ja = std::string(name) == "ja-inline.epub";
        std::string expected;
        for (float dx = 40; dx < 460; dx += 6) {
            SCOPED_TRACE(dx);
            Pages pages = LayoutDoc(name, dx, 2000);
            ASSERT_FALSE(pages.empty());
            const std::string got = JoinedText(pages);
            if (expected.empty()) expected = got;
            EXPECT_EQ(expected, got);
            for (const auto& p : pages) {
                std::map<float, std::vector<const LayoutInstruction*>> byLine;
                for (const LayoutInstruction& i : p->instructions)
                    if (i.type == InstrType::String) byLine[i.bbox.Y].push_back(&i);
                for (const auto& [y, line] : byLine) {
                    const std::string first(line.front()->str, line.front()->len);
                    const std::string last(line.back()->str, line.back()->len);
                    for (const std::string& c : closing)
                        EXPECT_NE(0u, first.rfind(c, 0)) << "a line starts with " << first;
                    for (const std::string& o : opening)
                        EXPECT_FALSE(last.size() >= o.size() &&
                                     last.compare(last.size() - o.size(), o.size(), o) == 0)
                            << "a line ends with " << last;
                    // Every element of a line lies inside the page.
                    EXPECT_LE(line.back()->bbox.X + line.back()->bbox.Width, dx + 0.01f);
                }
            }
        }
        EXPECT_NE(std::string::npos, expected.find(ja ? "無常" : "「再见」、"));
        if (ja) {
            EXPECT_EQ(std::string::npos, expected.find("むじょう"));
            EXPECT_EQ(std::string::npos, expected.find("そうじゅ"));
            EXPECT_EQ(std::string::npos, expected.find("双樹("));
            EXPECT_NE(std::string::npos, expected.find("無常の響き"));
        }
    }
}

TEST_F(LayoutTest, FormattersByKind)
{
    DocRef none;
    std::unique_ptr<FormatterArgs> args = MakeFormatterArgs(none, 100, 100, &pool);
    EXPECT_EQ(100.f, args->pageDx);
    EXPECT_EQ(12.5f, args->fontSize);
    EXPECT_EQ(u"Georgia", args->fontName);
    EXPECT_EQ(mui::TextRenderMethod::Gdi, args->textRenderMethod);
    EXPECT_EQ(nullptr, NewFormatterForDoc(none, *args));
    // An HTML text in memory is laid out by the MOBI formatter without a document.
    DocRef text;
    text.kind = DocRef::Kind_HtmlText;
    auto* doc = new HtmlTextDoc{str::Dup("<p>in memory</p><img recindex=1 alt=alt>"), 0};
    doc->len = std::strlen(doc->html);
    text.doc = doc;
    args = MakeFormatterArgs(text, 100, 100, &pool);
    args->textRender = &fixed;
    std::unique_ptr<HtmlFormatter> f(NewFormatterForDoc(text, *args));
    ASSERT_NE(nullptr, f);
    EXPECT_EQ("in@0,0 memory@17.5,0 alt@0,15.625", Dump(Run(*f), "S"));
    text.Free();
}

// ---- drawing

Gdiplus::Color Pixel(Gdiplus::Bitmap& bmp, int x, int y)
{
    Gdiplus::Color c;
    bmp.GetPixel(x, y, &c);
    return c;
}

bool Near(Gdiplus::Color c, Gdiplus::ARGB want, int tolerance = 24)
{
    Gdiplus::Color w(want);
    return std::abs(c.GetR() - w.GetR()) <= tolerance &&
           std::abs(c.GetG() - w.GetG()) <= tolerance && std::abs(c.GetB() - w.GetB()) <= tolerance;
}

TEST_F(LayoutTest, DrawLayoutPagePixels)
{
    // The cover of a test book: 50 x 50 pixels of one green.
    std::unique_ptr<Fb2Doc> book(Fb2Doc::CreateFromFile(Fixture("cover-small.fb2").c_str()));
    ASSERT_NE(nullptr, book);
    ImageData* cover = book->GetImageData("#cover.png");
    ASSERT_NE(nullptr, cover);
    const std::string green(cover->data, cover->len);
    const char text[] = "Hello";
    std::vector<LayoutInstruction> instrs(5);
    instrs[0].type = InstrType::SetFont;
    instrs[0].font = mui::GetCachedFont(u"Georgia", 12.5f, 0);
    instrs[1].type = InstrType::String;
    instrs[1].str = text;
    instrs[1].len = 5;
    instrs[1].bbox = RectF{10, 60, 40, 15};
    instrs[2].type = InstrType::Line;
    instrs[2].bbox = RectF{10, 20, 80, 15};
    instrs[3].type = InstrType::Image;
    instrs[3].str = green.data();
    instrs[3].len = green.size();
    instrs[3].bbox = RectF{100, 10, 40, 30};
    instrs[4].type = InstrType::LinkStart;
    instrs[4].bbox = RectF{10, 80, 50, 10};
    const Gdiplus::ARGB blue = 0xFF0000C0;

    for (bool boxes : {false, true}) {
        SCOPED_TRACE(boxes);
        Gdiplus::Bitmap bmp(160, 100, Gdiplus::PixelFormat32bppARGB);
        {
            Gdiplus::Graphics g(&bmp);
            g.Clear(Gdiplus::Color(0xFFFFFFFF));
            std::unique_ptr<mui::ITextRender> r(
                mui::CreateTextRender(mui::TextRenderMethod::Gdi, &g));
            r->SetTextBgColor(0xFFFFFFFF);
            DrawLayoutPage(&g, r.get(), instrs, 0, 0, boxes, blue);
        }
        // The rule: 2 pixels about floor(20 + 7.5 + 0.5) = 28, in its colour.
        EXPECT_TRUE(Near(Pixel(bmp, 50, 27), 0xFF5F4B32) || Near(Pixel(bmp, 50, 28), 0xFF5F4B32));
        EXPECT_TRUE(Near(Pixel(bmp, 50, 24), 0xFFFFFFFF));
        // The image fills its box.
        EXPECT_TRUE(Near(Pixel(bmp, 120, 25), 0xFF00A000));
        EXPECT_TRUE(Near(Pixel(bmp, 101, 11), 0xFF00A000));
        EXPECT_TRUE(Near(Pixel(bmp, 138, 38), 0xFF00A000));
        EXPECT_TRUE(Near(Pixel(bmp, 97, 25), 0xFFFFFFFF));
        EXPECT_TRUE(Near(Pixel(bmp, 143, 25), 0xFFFFFFFF));
        // The link's underline at floor(80 + 10 + 0.5) = 90, in the text colour.
        EXPECT_TRUE(Near(Pixel(bmp, 30, 90), blue) || Near(Pixel(bmp, 30, 89), blue));
        // Some text in the text colour inside the string's box.
        bool ink = false;
        for (int x = 10; x < 50 && !ink; ++x)
            for (int y = 60; y < 75 && !ink; ++y)
                ink = Near(Pixel(bmp, x, y), blue, 60);
        EXPECT_TRUE(ink);
        // Red boxes only when asked: the right edge of the string's box.
        bool red =
            Near(Pixel(bmp, 50, 70), 0xFFFF0000, 60) || Near(Pixel(bmp, 49, 70), 0xFFFF0000, 60);
        EXPECT_EQ(boxes, red);
    }

    // A set abort flag stops the pass: one string drawn, and nothing of the second pass.
    std::vector<LayoutInstruction> three(3, instrs[1]);
    three.push_back(instrs[2]);
    std::atomic<bool> abort{false};
    fixed.abortFlag = &abort;
    fixed.abortAfter = 1;
    Gdiplus::Bitmap bmp(160, 100, Gdiplus::PixelFormat32bppARGB);
    {
        Gdiplus::Graphics g(&bmp);
        g.Clear(Gdiplus::Color(0xFFFFFFFF));
        DrawLayoutPage(&g, &fixed, three, 0, 0, false, blue, &abort);
    }
    EXPECT_EQ(1, fixed.draws);
    EXPECT_TRUE(Near(Pixel(bmp, 50, 28), 0xFFFFFFFF));
    EXPECT_TRUE(Near(Pixel(bmp, 50, 27), 0xFFFFFFFF));
    abort = false;
    fixed.abortAfter = 0;
    fixed.draws = 0;
    {
        Gdiplus::Graphics g(&bmp);
        DrawLayoutPage(&g, &fixed, three, 0, 0, false, blue, &abort);
    }
    EXPECT_EQ(3, fixed.draws);
    EXPECT_TRUE(Near(Pixel(bmp, 50, 27), 0xFF5F4B32) || Near(Pixel(bmp, 50, 28), 0xFF5F4B32));
}

// A page's picture is decoded once at its box's size and kept. On the thread whose paints must
// not wait it is decoded on another thread: meanwhile the box gets the picture at the size it had
// before (or nothing), and the callback tells when it is ready.
std::atomic<int> g_picturesReady{0};

TEST_F(LayoutTest, PicturesDecodeOnceAtTheirSizeAndAheadOfTheWindow)
{
    std::unique_ptr<Fb2Doc> book(Fb2Doc::CreateFromFile(Fixture("cover-small.fb2").c_str()));
    ASSERT_NE(nullptr, book);
    ImageData* cover = book->GetImageData("#cover.png");
    ASSERT_NE(nullptr, cover);
    ebook::ForgetPagePictures();

    const ebook::PagePicture first = ebook::GetPagePicture(cover->data, cover->len, {40, 30});
    ASSERT_TRUE(first.bitmap);
    EXPECT_FALSE(first.pending);
    EXPECT_EQ(first.bitmap->GetWidth(), 40u);
    EXPECT_EQ(first.bitmap->GetHeight(), 30u);
    EXPECT_EQ(ebook::GetPagePicture(cover->data, cover->len, {40, 30}).bitmap, first.bitmap);
    // Other bytes at the same place are another picture.
    std::string changed(cover->data, cover->len);
    const ebook::PagePicture same = ebook::GetPagePicture(changed.data(), changed.size(), {40, 30});
    ASSERT_TRUE(same.bitmap);
    changed[changed.size() / 2] ^= 0x55;
    EXPECT_NE(ebook::GetPagePicture(changed.data(), changed.size(), {40, 30}).bitmap, same.bitmap);

    ebook::SetPictureReadyCallback([] { ++g_picturesReady; });
    const ebook::PagePicture asked = ebook::GetPagePicture(cover->data, cover->len, {80, 60});
    EXPECT_TRUE(asked.pending);
    EXPECT_EQ(asked.bitmap, first.bitmap); // the earlier size, stretched meanwhile
    const auto start = std::chrono::steady_clock::now();
    while (g_picturesReady == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_picturesReady.load(), 1);
    const ebook::PagePicture ready = ebook::GetPagePicture(cover->data, cover->len, {80, 60});
    EXPECT_FALSE(ready.pending);
    ASSERT_TRUE(ready.bitmap);
    EXPECT_EQ(ready.bitmap->GetWidth(), 80u);
    Gdiplus::Color px;
    ASSERT_EQ(ready.bitmap->GetPixel(40, 30, &px), Gdiplus::Ok);
    EXPECT_TRUE(Near(px, 0xFF00A000));
    // Bytes that are no picture: nothing, and not asked again.
    const std::string junk(64, 'x');
    EXPECT_TRUE(ebook::GetPagePicture(junk.data(), junk.size(), {10, 10}).pending);
    while (g_picturesReady < 2 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const ebook::PagePicture none = ebook::GetPagePicture(junk.data(), junk.size(), {10, 10});
    EXPECT_FALSE(none.bitmap);
    EXPECT_FALSE(none.pending);
    ebook::SetPictureReadyCallback(nullptr);
    ebook::ForgetPagePictures();
}

} // namespace
