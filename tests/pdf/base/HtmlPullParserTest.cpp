/*
 * Checks an HTML pull parser and the lookups around it: tag and alignment numbers, entity code
 * points, decoding of entities to UTF-8 and UTF-16, and slice comparison. The helpers Tokens and
 * Attrs flatten what the parser hands out into one string, so a table row can pair an input with
 * its whole expected output. The tag numbers in the token rows are positions in the name list of
 * the tag test, so the two must change together. The entity test takes most of its expected values
 * from a python3 process; the others carry theirs in the source.
 */
#include "pdf/base/HtmlPullParser.h"

#include "tests/pdf/base/HeapText.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

// One line per token: kind, error, text, and for tags the tag number.
std::string Tokens(const std::string& html)
{
    // The parser gets a pointer and a length, and its tokens point back into that same text, so
    // html has to outlive the loop.
    HtmlPullParser parser(html.data(), html.size());
    std::string out;
    // Indexed by the numeric value of the token type, so the letters must stand in the order of
    // the HtmlTokenType enumerators.
    const char kinds[] = "SEMTX"; // start, end, empty element, text, error
    for (HtmlToken* t = parser.Next(); t != nullptr; t = parser.Next()) {
        out += kinds[static_cast<int>(t->type)];
        // An error token ends the listing: its number and its offset from the start of the input
        // are written in place of text. For "x<" that is error 1 at offset 2, just past the "<".
        if (t->IsError()) {
            out += std::to_string(t->error) + "@" + std::to_string(t->s - html.data()) + "|";
            break;
        }
        // Token text is a slice of the input with no terminator of its own, so it is copied by
        // length.
        out += "'" + std::string(t->s, t->sLen) + "'";
        if (t->IsTag()) out += std::to_string(t->tag);
        out += "|";
    }
    return out;
}

TEST(HtmlPullParserTest, Tokens)
{
    struct Row {
        std::string html;
        std::string tokens;
    };
    // The number after a tag is its HtmlTag value, such as 42 for "p"; the unknown "custom-tag"
    // gets 67, one past the last known tag. White space between two tags stays a text token, but
    // white space that runs to the end of the input yields nothing. A "<" followed by a blank or
    // by ">" is plain text, while "</>" vanishes. A ">" inside quotes does not end a tag, so the
    // unclosed quote in "<a title='x>y>" makes the whole tag an error.
    const Row rows[] = {
        {"a < b", "T'a '|T'< b'|"},
        {"<3", "X1@1|"}, // a digit opens a tag, which never ends
        {"<br/>", "M'br'10|"},
        {"</br/>", "X2@1|"},
        {"<p", "X1@1|"},
        {"x<", "T'x'|X1@2|"},
        {"<!-- a -- b -->text", "T'text'|"},
        {"<!--x", "X1@1|"},
        {"<p>x</p>\r\n", "S'p'42|T'x'|E'p'42|"},
        {"<p>\r\n</p>", "S'p'42|T'\r\n'|E'p'42|"},
        {"<?xml version='1.0'?><!DOCTYPE html><DIV>", "S'DIV'15|"},
        {"<![CDATA[a>b]]>", "T'b]]>'|"}, // a CDATA section ends at its first ">"
        {"<a title='x>y' href=z>", "S'a title='x>y' href=z'0|"},
        {"<a title='x>y>", "X1@1|"},
        {"<></>x", "T'<>'|T'x'|"},
        {"</>x", "T'x'|"},
        {"<mbp:pagebreak/>", "M'mbp:pagebreak'37|"},
        {"<custom-tag a=1>", "S'custom-tag a=1'67|"},
        {"< p>", "T'< p>'|"},
        {"  ", ""},
    };
    for (const Row& row : rows) {
        // Adds the input to a failure message, since all rows share one expectation line.
        SCOPED_TRACE(row.html);
        EXPECT_EQ(row.tokens, Tokens(row.html));
    }
}

std::string Attrs(const std::string& tag)
{
    HtmlPullParser parser(tag.data(), tag.size());
    // The token is used without a null check, so each row has to begin with a complete tag.
    HtmlToken* t = parser.Next();
    std::string out;
    // Each call moves on by one attribute and null means there are no more. Name and value are
    // copied out before the next call.
    for (AttrInfo* a = t->ReadNextAttr(); a != nullptr; a = t->ReadNextAttr())
        out += std::string(a->name, a->nameLen) + "=" + std::string(a->val, a->valLen) + "|";
    return out;
}

TEST(HtmlPullParserTest, Attributes)
{
    struct Row {
        std::string tag;
        std::string attrs;
    };
    // An attribute without a value gets its own name as the value, while "y=" gives an empty one.
    // Blanks around "=" are skipped. A quoted string where a name should stand ends the reading,
    // and the slash of "<img src=a.png/>" belongs to the tag, not to the value.
    const Row rows[] = {
        {"<a title='x>y' href=z>", "title=x>y|href=z|"},
        {"<input disabled>", "disabled=disabled|"},
        {"<input disabled checked >", "disabled=disabled|checked=checked|"},
        {"<a x = \"1 2\" y=>", "x=1 2|y=|"},
        {"<a \"x\">", ""},
        {"<img src=a.png/>", "src=a.png|"},
        {"<a xlink:href=#n>", "xlink:href=#n|"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tag);
        EXPECT_EQ(row.attrs, Attrs(row.tag));
    }
    // The tokenizer balances quotes; a token filled over other text may not.
    std::string broken = "a x='1' y='2";
    HtmlToken filled;
    // The range is the inside of a tag, without the angle brackets, and its end comes from the
    // length of the string.
    filled.FillTag(HtmlTokenType::StartTag, broken.data(), broken.data() + broken.size());
    ASSERT_NE(nullptr, filled.ReadNextAttr());
    // After x='1' the value of y opens a quote that never closes. The reader has to give up at the
    // end of the range and report no attribute, not hand out a value cut short.
    EXPECT_EQ(nullptr, filled.ReadNextAttr());

    std::string tag = "<image XLink:HREF='a' Href='b' class=c>";
    HtmlPullParser parser(tag.data(), tag.size());
    HtmlToken* t = parser.Next();
    // Tag names compare without regard to case but over their full length, so the prefix "imag" is
    // no match.
    EXPECT_TRUE(t->NameIs("IMAGE"));
    EXPECT_FALSE(t->NameIs("imag"));
    // The lookup by full name passes over "XLink:HREF" and finds "Href", hence "b".
    AttrInfo* a = t->GetAttrByName("href");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ("b", std::string(a->val, a->valLen));
    // The lookup by local name ignores the prefix before the colon, so here the first attribute
    // matches and gives "a". It also shows that a lookup starts again from the first attribute, as
    // the one before had already gone past it.
    a = t->GetAttrByLocalName("href");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ("a", std::string(a->val, a->valLen));
    EXPECT_EQ(nullptr, t->GetAttrByName("id"));
    // The failed search for "id" ran through the whole tag, yet "class" is still found afterwards.
    EXPECT_NE(nullptr, t->GetAttrByName("CLASS"));
}

TEST(HtmlLookupTest, Tags)
{
    // A name's position here is its expected HtmlTag value: "a" is 0, "br" is 10 and "video" is
    // 66. Inserting a name shifts the numbers of those behind it, and so the token rows above.
    const char* const names[] = {"a",          "abbr",
                                 "acronym",    "area",
                                 "audio",      "b",
                                 "base",       "basefont",
                                 "blockquote", "body",
                                 "br",         "center",
                                 "code",       "col",
                                 "dd",         "div",
                                 "dl",         "dt",
                                 "em",         "font",
                                 "frame",      "h1",
                                 "h2",         "h3",
                                 "h4",         "h5",
                                 "h6",         "head",
                                 "hr",         "html",
                                 "i",          "image",
                                 "img",        "input",
                                 "lh",         "li",
                                 "link",       "mbp:pagebreak",
                                 "meta",       "nav",
                                 "object",     "ol",
                                 "p",          "pagebreak",
                                 "param",      "pre",
                                 "s",          "script",
                                 "section",    "small",
                                 "span",       "strike",
                                 "strong",     "style",
                                 "sub",        "subtitle",
                                 "sup",        "svg",
                                 "table",      "td",
                                 "th",         "title",
                                 "tr",         "tt",
                                 "u",          "ul",
                                 "video"};
    // Guards the loop below: a name lost or added here would otherwise shift the numbers and fail
    // row after row.
    ASSERT_EQ(67u, std::size(names));
    for (size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(static_cast<int>(i), FindHtmlTag(names[i], std::strlen(names[i])));
        std::string upper = names[i];
        // The cast to unsigned char is needed because toupper is undefined for negative char
        // values.
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(static_cast<int>(i), FindHtmlTag(upper.data(), upper.size()));
        // The way back from number to name gives the lower-case spelling, whichever case was
        // looked up.
        EXPECT_STREQ(names[i], HtmlTagName(static_cast<HtmlTag>(i)));
    }
    // The two values that stand for no single tag give an empty string, not null, so the result
    // can be used as text directly.
    EXPECT_STREQ("", HtmlTagName(Tag_NotFound));
    EXPECT_STREQ("", HtmlTagName(Tag_Any));
    EXPECT_EQ(15, FindHtmlTag("DIV", 3));
    EXPECT_EQ(37, FindHtmlTag("mbp:pagebreak", 13));
    // One letter too many or too few must not match: neither "divx" nor "di" is taken for "div".
    EXPECT_EQ(Tag_NotFound, FindHtmlTag("divx", 4));
    EXPECT_EQ(Tag_NotFound, FindHtmlTag("di", 2));
    EXPECT_EQ(Tag_NotFound, FindHtmlTag("", 0));
    // Four times "blockquote" makes 40 letters, far longer than the longest known name of 13, so
    // the length alone has to be coped with.
    EXPECT_EQ(Tag_NotFound, FindHtmlTag("blockquoteblockquoteblockquoteblockquote", 40));
    EXPECT_EQ(Tag_P, FindHtmlTag("pre", 1)); // the length bounds the name

    const std::set<int> voids = {Tag_Area,         Tag_Base, Tag_Basefont,  Tag_Br,    Tag_Col,
                                 Tag_Frame,        Tag_Hr,   Tag_Img,       Tag_Input, Tag_Link,
                                 Tag_MbpPagebreak, Tag_Meta, Tag_Pagebreak, Tag_Param};
    const std::set<int> inlines = {Tag_A,     Tag_Abbr, Tag_Acronym, Tag_Audio,  Tag_B,
                                   Tag_Code,  Tag_Em,   Tag_Font,    Tag_I,      Tag_S,
                                   Tag_Small, Tag_Span, Tag_Strike,  Tag_Strong, Tag_Sub,
                                   Tag_Sup,   Tag_Tt,   Tag_U,       Tag_Video};
    // A set drops duplicates, so a tag listed twice, or two enumerators with the same value, would
    // show up here as a smaller count.
    ASSERT_EQ(14u, voids.size());
    ASSERT_EQ(19u, inlines.size());
    // Walks the whole range, Tag_NotFound included, so the two predicates must be false for tags
    // outside the sets as well as true for those inside. An unknown tag is neither self-closing
    // nor inline.
    for (int tag = Tag_A; tag <= Tag_NotFound; ++tag) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(voids.count(tag) == 1, IsTagSelfClosing(static_cast<HtmlTag>(tag)));
        EXPECT_EQ(inlines.count(tag) == 1, IsInlineTag(static_cast<HtmlTag>(tag)));
    }
}

TEST(HtmlLookupTest, Alignments)
{
    struct Row {
        const char* text;
        int align;
    };
    // The value 4 means no known alignment. It covers an unknown word, a mere prefix such as "lef"
    // and the empty string alike, while case does not matter.
    const Row rows[] = {{"center", 0}, {"JUSTIFY", 1}, {"Left", 2}, {"right", 3},
                        {"middle", 4}, {"lef", 4},     {"", 4}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.align, FindAlignAttr(row.text, std::strlen(row.text)));
    }
}

// The 143 names added to the HTML 4.01 set.
const char* const kLaterNames[] = {"Abreve",
                                   "abreve",
                                   "Amacr",
                                   "amacr",
                                   "Aogon",
                                   "aogon",
                                   "apos",
                                   "backepsilon",
                                   "Breve",
                                   "Cacute",
                                   "cacute",
                                   "Ccaron",
                                   "ccaron",
                                   "Ccirc",
                                   "ccirc",
                                   "Cdot",
                                   "cdot",
                                   "Cedilla",
                                   "Dcaron",
                                   "dcaron",
                                   "DiacriticalDot",
                                   "DiacriticalDoubleAcute",
                                   "DiacriticalTilde",
                                   "digamma",
                                   "DoubleDot",
                                   "DownBreve",
                                   "Dstrok",
                                   "dstrok",
                                   "Ecaron",
                                   "ecaron",
                                   "Edot",
                                   "edot",
                                   "Emacr",
                                   "emacr",
                                   "ENG",
                                   "eng",
                                   "Eogon",
                                   "eogon",
                                   "gacute",
                                   "Gammad",
                                   "Gbreve",
                                   "gbreve",
                                   "Gcedil",
                                   "Gcirc",
                                   "gcirc",
                                   "Gdot",
                                   "gdot",
                                   "Hacek",
                                   "Hcirc",
                                   "hcirc",
                                   "Hstrok",
                                   "hstrok",
                                   "Idot",
                                   "IJlig",
                                   "ijlig",
                                   "Imacr",
                                   "imacr",
                                   "imped",
                                   "Iogon",
                                   "iogon",
                                   "Itilde",
                                   "itilde",
                                   "Jcirc",
                                   "jcirc",
                                   "Kcedil",
                                   "kcedil",
                                   "kgreen",
                                   "Lacute",
                                   "lacute",
                                   "Lcaron",
                                   "lcaron",
                                   "Lcedil",
                                   "lcedil",
                                   "Lmidot",
                                   "lmidot",
                                   "Lstrok",
                                   "lstrok",
                                   "Nacute",
                                   "nacute",
                                   "napos",
                                   "Ncaron",
                                   "ncaron",
                                   "Ncedil",
                                   "ncedil",
                                   "Odblac",
                                   "odblac",
                                   "ogon",
                                   "Omacr",
                                   "omacr",
                                   "OverBar",
                                   "PlusMinus",
                                   "Racute",
                                   "racute",
                                   "Rcaron",
                                   "rcaron",
                                   "Rcedil",
                                   "rcedil",
                                   "ring",
                                   "Sacute",
                                   "sacute",
                                   "Scedil",
                                   "scedil",
                                   "Scirc",
                                   "scirc",
                                   "straightepsilon",
                                   "straightphi",
                                   "Tcaron",
                                   "tcaron",
                                   "Tcedil",
                                   "tcedil",
                                   "Tstrok",
                                   "tstrok",
                                   "Ubreve",
                                   "ubreve",
                                   "Udblac",
                                   "udblac",
                                   "Umacr",
                                   "umacr",
                                   "UnderBar",
                                   "Uogon",
                                   "uogon",
                                   "Upsi",
                                   "Uring",
                                   "uring",
                                   "Utilde",
                                   "utilde",
                                   "varepsilon",
                                   "varkappa",
                                   "varphi",
                                   "varpi",
                                   "varrho",
                                   "varsigma",
                                   "vartheta",
                                   "Wcirc",
                                   "wcirc",
                                   "Ycirc",
                                   "ycirc",
                                   "Zacute",
                                   "zacute",
                                   "Zcaron",
                                   "zcaron",
                                   "Zdot",
                                   "zdot"};

// "name code-point" lines from Python's html.entities: name2codepoint (HTML 4.01), and the
// later names' single-character references from html5.
std::map<std::string, int> PythonEntities()
{
    std::string names;
    // The names become the script's arguments. They hold letters alone, so they need no shell
    // quoting, and a blank after each keeps them apart.
    for (const char* n : kLaterNames)
        names += std::string(n) + " ";
    // The Python code sits in single quotes for the shell, so it uses double quotes itself. The
    // line breaks are needed because a Python for statement cannot follow another statement on the
    // same line. Keys of html5 carry the closing semicolon, and a reference of more than one
    // character would be printed as -1.
    std::string out = Capture(
        "python3 -c 'import html.entities as h, sys\n"
        "for n, c in h.name2codepoint.items(): print(n, c)\n"
        "for n in sys.argv[1:]: v = h.html5[n + \";\"]; print(n, ord(v) if len(v) == 1 else -1)' " +
        names);
    std::map<std::string, int> table;
    std::istringstream in(out);
    std::string name;
    int cp;
    // Reads pairs until the output ends or stops fitting the pattern; a name that came twice would
    // keep its last value.
    while (in >> name >> cp)
        table[name] = cp;
    return table;
}

TEST(HtmlLookupTest, EntitiesMatchPython)
{
    std::map<std::string, int> expected = PythonEntities();
    // 252 names of HTML 4.01 plus the 143 later ones. A failed script or an overlap between the
    // two groups would make the map smaller, and the loop below would then check too little.
    ASSERT_EQ(395u, expected.size()) << "python3 with html.entities is needed";
    // Where this table keeps the older or the base-letter reading on purpose.
    expected["OverBar"] = 0xAF;
    // These keys are already in the map, so the assignments replace Python's values and add no
    // entries.
    expected["UnderBar"] = 0x332;
    expected["varepsilon"] = 0x3B5;
    expected["varphi"] = 0x3C6;
    for (const auto& [name, cp] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(cp, FindHtmlEntity(name.data(), name.size()));
    }
    // The HTML 4.01 code point; HTML 5 moved this name to 0x27E8.
    EXPECT_EQ(0x2329, FindHtmlEntity("lang", 4));
    // Unlike tag names, entity names are case-sensitive: "AMP" is unknown though "amp" is not. A
    // name that is not found gives -1.
    EXPECT_EQ(-1, FindHtmlEntity("AMP", 3));
    EXPECT_EQ(-1, FindHtmlEntity("am", 2));
    EXPECT_EQ(-1, FindHtmlEntity("", 0));
}

TEST(HtmlLookupTest, ResolveToUtf8)
{
    struct Row {
        std::string in;
        std::string out;
    };
    // The semicolon may be missing after a number or a name, so "&#65&#x42;" gives "AB" and a
    // final "&amp" gives "&". The full run of letters counts as the name, which leaves "&ampx;"
    // untouched, and the hexadecimal marker must be a small x. Whatever cannot be resolved is
    // copied as it stands. Results take one to four bytes here: 0x20AC becomes e2 82 ac and
    // 0x1F600 becomes f0 9f 98 80.
    const Row rows[] = {
        {"AT&amp;T", "AT&T"},
        {"&#65&#x42;", "AB"},
        {"&bogus;", "&bogus;"},
        {"&#X41;", "&#X41;"},
        {"&amp", "&"},
        {"&ampx;", "&ampx;"},
        {"a & b", "a & b"},
        {"&", "&"},
        {"&#", "&#"},
        {"&eacute;t&eacute;", "\xc3\xa9t\xc3\xa9"},
        {"&euro;&#x1F600;", "\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"&DoubleDot;", "\xc2\xa8"},
        {"&lt;&lt", "<<"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(row.out, Take(ResolveHtmlEntities(row.in.data(), row.in.size())));
        // The range form without an allocator returns either the input pointer itself or a new
        // heap block.
        char* r = ResolveHtmlEntities(row.in.data(), row.in.data() + row.in.size(), nullptr);
        // UTF-8 text never outgrows its reference in these rows: "&euro;" shrinks from six bytes
        // to three.
        EXPECT_LE(std::strlen(r), row.in.size());
        // Freed only when it is a new block, since the row's string still owns the input.
        if (r != row.in.data()) std::free(r);
    }
    const char plain[] = "no entities";
    // Compares pointers, not text: without an entity the input comes back as it is and nothing is
    // allocated. The size is reduced by one to leave out the terminator.
    EXPECT_EQ(plain, ResolveHtmlEntities(plain, plain + sizeof(plain) - 1, nullptr));
    PoolAllocator pool;
    const char text[] = "x&gt;y";
    // With an allocator the result lives in the pool, so it is not freed here and must not be used
    // after the pool is gone.
    char* fromPool = ResolveHtmlEntities(text, text + sizeof(text) - 1, &pool);
    EXPECT_STREQ("x>y", fromPool);
    // Shows that the pool really supplied the memory, as it has a block now.
    EXPECT_NE(nullptr, pool.firstBlock);
}

TEST(HtmlLookupTest, DecodeToWide)
{
    struct Row {
        std::string in;
        std::u16string out;
    };
    // The rules differ from the UTF-8 resolver. A number needs its semicolon, so "&#65" stays,
    // whereas a name does not, as the final "&eacute" shows. Zero and 128512, which is 0x1F600 and
    // too large for one UTF-16 unit, both become "?".
    const Row rows[] = {
        {"&#65", u"&#65"},
        {"&#65;&#x42;", u"AB"},
        {"&#128512;", u"?"},
        {"&#0;", u"?"},
        {"&DoubleDot;", u"&DoubleDot;"}, // nine letters: left for the UTF-8 resolver
        {"&eacute;t&eacute", u"\u00e9t\u00e9"},
        {"&bogus;", u"&bogus;"},
        {"&amp\xc3\xa9;", u"&amp\u00e9;"}, // a non-ASCII letter makes the name unknown
        {"caf\xc3\xa9 &lt;", u"caf\u00e9 <"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        // 65001 is the UTF-8 code page. The input is passed without a length, so its terminator
        // marks the end.
        EXPECT_EQ(row.out, Take(DecodeHtmlEntitiesToWide(row.in.c_str(), 65001)));
    }
    // The same letter as a single byte: e9 is U+00E9 in code page 1252, so the code page argument
    // decides how bytes outside ASCII are read.
    EXPECT_EQ(u"caf\u00e9", Take(DecodeHtmlEntitiesToWide("caf\xe9", 1252)));
    EXPECT_EQ(u"", Take(DecodeHtmlEntitiesToWide("", 65001)));
}

TEST(HtmlLookupTest, EqualsSliceI)
{
    // The length limits the first string, so the "x" behind the slice does not count.
    EXPECT_TRUE(str::EqualsSliceI("HREFx", 4, "href"));
    // The second string has to end where the slice ends; a common beginning is not enough in
    // either direction.
    EXPECT_FALSE(str::EqualsSliceI("HREF", 4, "hre"));
    EXPECT_FALSE(str::EqualsSliceI("HRE", 3, "href"));
    EXPECT_TRUE(str::EqualsSliceI("", 0, ""));
}

} // namespace
