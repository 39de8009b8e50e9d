/*
 * Runs style sheet text through a pull parser and compares what comes out with expected text or
 * numbers. For a sheet, NextRule steps to a rule, ReadSelector is called until it returns null,
 * and then NextProperty likewise; a style attribute has no rule, so NextProperty is called
 * straight away. Selectors and values arrive as a pointer with a length, which Slice turns into
 * strings. The property lookup and the skipping of blocks, blanks and comments are also tested on
 * their own.
 */
#include "pdf/base/CssParser.h"

#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// The length decides where the text ends, not a terminator. Null becomes "<null>" so that it can't
// pass for an empty slice.
std::string Slice(const char* s, size_t len)
{
    return s != nullptr ? std::string(s, len) : "<null>";
}

// Rules as "selectors{properties}": selector text/tag/class, property type=value.
std::string Dump(const std::string& css)
{
    CssPullParser parser(css.data(), css.size());
    std::string out;
    while (parser.NextRule()) {
        for (const CssSelector* sel = parser.ReadSelector(); sel != nullptr;
             sel = parser.ReadSelector()) {
            // In the rows below the tag number is -1 where the selector names no tag, as in "*" or
            // ".note", and 67 for forms such as "div p", "#x" or "a:hover".
            out += Slice(sel->s, sel->sLen) + "/" + std::to_string(sel->tag);
            if (sel->clazz != nullptr) out += "." + Slice(sel->clazz, sel->clazzLen);
            out += ",";
        }
        out += "{";
        for (const CssProp* p = parser.NextProperty(); p != nullptr; p = parser.NextProperty())
            out += std::to_string(p->type) + "=" + Slice(p->s, p->sLen) + ";";
        out += "}";
    }
    return out;
}

TEST(CssParserTest, Rules)
{
    struct Row {
        std::string css;
        std::string rules;
    };
    // The property numbers are positions in the name list of the Properties test, and 28, one past
    // its end, stands for a name not in it. A value runs up to the ";" or "}", so "center }" keeps
    // its blank, and Dump adds the ";" after it. "stray" has no colon and yields nothing, nor does
    // the quote that is never closed. The block of "@media print" is passed over whole: its rule
    // comes out empty and the div after it is read normally.
    const Row rows[] = {
        {"p { text-align: center }", "p/42,{22=center ;}"},
        {"h1, .note, p.intro, div p, #x, *", ""}, // no "{": no rule
        {"h1, .note, p.intro, div p, #x, * {}",
         "h1/21,.note/-1.note,p.intro/42.intro,div p/67,#x/67,*/-1,{}"},
        {"*.x, p.a.b, a:hover, [x] {}", "*.x/-1.x,p.a.b/67.b,a:hover/67,[x]/67,{}"},
        {"@import url(x.css);\np { color: red }", "p/42,{0=red ;}"},
        {"@media print { p { color: red } }\ndiv { display: none }",
         "@media print/67,{}div/15,{1=none ;}"},
        {"<!-- p { color: red } -->", "p/42,{0=red ;}"},
        {"p { content: 'a;b}' ; color: red }", "p/42,{28='a;b}' ;0=red ;}"},
        {"p { color : red }", "p/42,{28=red ;}"}, // white space before ":" is part of the name
        {"p { stray; margin-top:1em }", "p/42,{12=1em ;}"},
        {"/* c */ p /* d */ , li{COLOR:blue;;}", "p/42,li/35,{0=blue;}"},
        {"p { x: 'open }", "p/42,{}"},
        {"p { font: a\\;b; }", "p/42,{2=a\\;b;}"},
        {"p { x: {a; b}; y: 1 }", "p/42,{28={a; b};28=1 ;}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.css);
        EXPECT_EQ(row.rules, Dump(row.css));
    }
}

TEST(CssParserTest, StyleAttribute)
{
    std::string css = "color: red; font-size: 12px";
    CssPullParser parser(css.data(), css.size());
    const CssProp* p = parser.NextProperty();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(Css_Color, p->type);
    EXPECT_EQ("red", Slice(p->s, p->sLen));
    p = parser.NextProperty();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(Css_Font_Size, p->type);
    // The last value needs no ";": the end of the text closes it.
    EXPECT_EQ("12px", Slice(p->s, p->sLen));
    EXPECT_EQ(nullptr, parser.NextProperty());
    EXPECT_FALSE(parser.NextRule());
}

TEST(CssParserTest, Properties)
{
    // The order matters: each name's index must equal the number LookupCssProperty returns. A name
    // added in the middle shifts the ones after it, and with them the numbers written out in the
    // Rules table.
    const char* const names[] = {"color",
                                 "display",
                                 "font",
                                 "font-family",
                                 "font-size",
                                 "font-style",
                                 "font-weight",
                                 "list-style",
                                 "margin",
                                 "margin-bottom",
                                 "margin-left",
                                 "margin-right",
                                 "margin-top",
                                 "max-width",
                                 "opacity",
                                 "padding",
                                 "padding-bottom",
                                 "padding-left",
                                 "padding-right",
                                 "padding-top",
                                 "page-break-after",
                                 "page-break-before",
                                 "text-align",
                                 "text-decoration",
                                 "text-indent",
                                 "text-underline",
                                 "white-space",
                                 "word-wrap"};
    ASSERT_EQ(28u, std::size(names));
    for (size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i]);
        std::string upper = names[i];
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Names match in either case, with the length passed separately. The cast to unsigned char
        // above is needed because toupper is undefined for negative values.
        EXPECT_EQ(static_cast<int>(i), LookupCssProperty(names[i], std::strlen(names[i])));
        EXPECT_EQ(static_cast<int>(i), LookupCssProperty(upper.data(), upper.size()));
    }
    EXPECT_EQ(Css_Unknown, LookupCssProperty("colour", 6));
    EXPECT_EQ(Css_Unknown, LookupCssProperty("", 0));
}

// A style sheet of a million "{" walks its blocks without a frame per level.
TEST(CssParserTest, DeepNestingEndsNormally)
{
    std::string css = "p " + std::string(1000000, '{');
    // The first brace opens the rule and the other 999,999 nest inside it without closing, so the
    // rule is reported with no properties.
    EXPECT_EQ("p/42,{}", Dump(css));
    // Steps over "p " to the first brace, where SkipBraces has to start.
    const char* s = css.data() + 2;
    EXPECT_FALSE(SkipBraces(s, css.data() + css.size()));
    std::string closed = std::string(1000000, '{') + std::string(1000000, '}') + "x";
    s = closed.data();
    EXPECT_TRUE(SkipBraces(s, closed.data() + closed.size()));
    // SkipBraces moves s itself and leaves it just past the brace that matches the first one.
    EXPECT_EQ('x', *s);
}

TEST(CssParserTest, SkipHelpers)
{
    struct Row {
        std::string text;
        bool ok;
        size_t stop;
    };
    // The stop is the offset just after the matching brace. In "{a{b}c}d" the depth is 2 from
    // offset 2, back to 1 at offset 4 and 0 at offset 6, so the stop is 7. Braces that are quoted,
    // escaped or inside a comment don't count, and an unclosed quote swallows the closing brace,
    // so that row fails.
    const Row rows[] = {
        {"{a}b", true, 3},         {"{a{b}c}d", true, 7}, {"{'}'}x", true, 5},
        {"{\"\\\"}\"}x", true, 7}, {"{\\}}x", true, 4},   {"{/* } */}x", true, 9},
        {"{'x}", false, 0},        {"{{}", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const char* s = row.text.data();
        EXPECT_EQ(row.ok, SkipBraces(s, row.text.data() + row.text.size()));
        // On failure the position isn't compared, so the 0 in those rows is no promise about s.
        if (row.ok) {
            EXPECT_EQ(row.stop, static_cast<size_t>(s - row.text.data()));
        }
    }
    std::string blank = "  /* a */ /* b";
    const char* s = blank.data();
    // A comment that is never closed reaches to the end of the text and still counts as skipped.
    // The result is false only when there was nothing to skip, as with "x" below.
    EXPECT_TRUE(SkipBlanksAndComments(s, blank.data() + blank.size()));
    EXPECT_EQ(blank.data() + blank.size(), s);
    std::string none = "x";
    s = none.data();
    EXPECT_FALSE(SkipBlanksAndComments(s, none.data() + 1));
}

} // namespace
