/*
 * Feeds short HTML texts to HtmlParser and checks the tree, the error report and the parser's
 * state between uses. Parse takes a writable buffer, so the tests hand it a copy that stays alive
 * while the tree is read. A good parse returns the root element, whose down and next links Dump
 * turns into one string for comparison; a failed one returns null and leaves its reason in the
 * parser.
 */
#include "pdf/base/HtmlParser.h"

#include "pdf/base/StrUtil.h"
#include "tests/pdf/base/HeapText.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// An element carries a name of its own only in some cases, such as opf:package; otherwise its tag
// number stands for it.
std::string ElementName(const HtmlElement* e)
{
    if (e->name != nullptr) return e->name;
    return std::to_string(e->tag);
}

// The tree as nested names: tag(children) with attributes as [name=value].
std::string Dump(const HtmlElement* e)
{
    std::string out;
    // Siblings are walked in a loop and children by recursion, so the depth of calls follows the
    // nesting alone.
    for (; e != nullptr; e = e->next) {
        out += ElementName(e);
        for (const HtmlAttribute* a = e->firstAttr; a != nullptr; a = a->next)
            out += std::string("[") + a->name + "=" + a->val + "]";
        if (e->down != nullptr) out += "(" + Dump(e->down) + ")";
        if (e->next != nullptr) out += " ";
    }
    return out;
}

TEST(HtmlParserTest, Trees)
{
    // Attributes are listed last one first, so x='1' y='2' dumps as [y=2][x=1]. Values appear as
    // written, with &amp; undecoded, and an attribute without a value gets its own name as value.
    struct Row {
        std::string html;
        std::string tree;
    };
    // Tags: a 0, b 5, br 10, div 15, li 35, ol 41, p 42, ul 65.
    const Row rows[] = {
        {"<ul><li>a<li>b</ul>", "65(35 35)"},
        {"<p><br>x<b>y</b></p>", "42(10 5)"},
        {"<a x='1' y='2'/>", "0[y=2][x=1]"},
        {"<a></a><b/>", "0"}, // b is made but not reachable from the root
        {"<a><b></a></b><p>", "0(5)"},
        {"<div><ul><li><ol><li>x</ol><li>y</ul></div>", "15(65(35(41(35)) 35))"},
        {"<opf:package><opf:item id=x href='a&amp;b'/></opf:package>",
         "opf:package(opf:item[href=a&amp;b][id=x])"},
        {"<html><body><p>a</html>", "29(9(42))"},
        {"<input disabled checked>", "33[checked=checked][disabled=disabled]"},
        {"</b><p>", "42"}, // a stray end tag is ignored
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.html);
        std::string text = row.html;
        HtmlParser parser;
        HtmlElement* root = parser.Parse(text.data(), 65001);
        ASSERT_NE(nullptr, root);
        EXPECT_EQ(row.tree, Dump(root));
        EXPECT_EQ(HtmlParser::NoError, parser.error);
    }
}

TEST(HtmlParserTest, Errors)
{
    struct Row {
        std::string html;
        int error;
        // Offset of the character just after the '<' of the tag at fault: in "<p>x</br/>" that '<'
        // is at 4, so 5.
        size_t context;
    };
    const Row rows[] = {
        {"<a href='x", HtmlParser::Unterminated, 1},
        {"<p>x</br/>", HtmlParser::BadEndTag, 5},
        {"<p><!-- x", HtmlParser::Unterminated, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.html);
        std::string text = row.html;
        HtmlParser parser;
        EXPECT_EQ(nullptr, parser.Parse(text.data(), 65001));
        EXPECT_EQ(row.error, parser.error);
        EXPECT_EQ(row.context, static_cast<size_t>(parser.errorContext - text.data()));
    }
}

TEST(HtmlParserTest, NamesAndAttributes)
{
    std::string text = "<p TITLE='a&amp;b' lang=en><opf:item/><dc:Title>x</dc:Title></p>";
    HtmlParser parser;
    HtmlElement* p = parser.Parse(text.data(), 1252);
    ASSERT_NE(nullptr, p);
    // Names compare without regard to case but as a whole: "P" matches p, while "pre" does not.
    EXPECT_TRUE(p->NameIs("P"));
    EXPECT_FALSE(p->NameIs("pre"));
    // GetAttribute decodes the entity that the tree keeps raw, and returns a new heap string that
    // Take frees. A missing attribute gives null, with nothing to free.
    EXPECT_EQ(u"a&b", Take(p->GetAttribute("title")));
    EXPECT_EQ(u"en", Take(p->GetAttribute("LANG")));
    EXPECT_EQ(nullptr, p->GetAttribute("id"));
    HtmlElement* item = p->down;
    ASSERT_NE(nullptr, item);
    // The local name is what follows the prefix, so "ITEM" matches opf:item; for an element
    // without a prefix, like p, it is the whole name.
    EXPECT_TRUE(item->LocalNameIs("ITEM"));
    EXPECT_TRUE(item->NameIs("opf:item"));
    EXPECT_FALSE(item->LocalNameIs("opf:itemx"));
    ASSERT_NE(nullptr, item->next);
    EXPECT_TRUE(item->next->LocalNameIs("title"));
    EXPECT_TRUE(p->LocalNameIs("p"));
    EXPECT_EQ(3u, parser.elementsCount);
    EXPECT_EQ(2u, parser.attributesCount);
}

// Under the address sanitizer: nothing of the first tree is reachable or read after a reset.
TEST(HtmlParserTest, ReuseAfterReset)
{
    HtmlParser parser;
    char* first = str::Dup("<div><p a=1>x</p></div>");
    ASSERT_NE(nullptr, parser.Parse(first, 65001));
    // Hands the heap copy over to the parser, so that Reset frees it.
    parser.freeHtml = true;
    parser.Reset();
    EXPECT_EQ(nullptr, parser.html);
    EXPECT_EQ(nullptr, parser.rootElement);
    EXPECT_EQ(0u, parser.elementsCount);
    EXPECT_EQ(PoolAllocator::kDefaultRounding, parser.allocator.allocRounding);

    std::string second = "<ul><li>a</ul>";
    HtmlElement* root = parser.Parse(second.data(), 65001);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ("65(35)", Dump(root));
    // A parse over a set text resets first and frees the owned one.
    parser.freeHtml = true;
    // Never parsed: it only stands for an owned text left over from earlier use.
    parser.html = str::Dup("<x>");
    std::string third = "<b>";
    EXPECT_EQ("5", Dump(parser.Parse(third.data(), 65001)));
    // The parser now points into a std::string. A flag left set would make a later reset free
    // memory the string owns.
    EXPECT_FALSE(parser.freeHtml);
}

// Every br becomes another child of body. Finding the end of that list from its head each time
// would take about 20 billion steps for 200000 elements, so a parser that did so would show up as
// a test that hardly ends.
TEST(HtmlParserTest, WideDocumentsStayLinear)
{
    std::string text = "<body>";
    for (int i = 0; i < 200000; ++i)
        text += "<br>";
    text += "</body>";
    HtmlParser parser;
    HtmlElement* body = parser.Parse(text.data(), 65001);
    ASSERT_NE(nullptr, body);
    size_t n = 0;
    for (HtmlElement* e = body->down; e != nullptr; e = e->next)
        ++n;
    EXPECT_EQ(200000u, n);
}

} // namespace
