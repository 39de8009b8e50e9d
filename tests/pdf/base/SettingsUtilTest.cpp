/*
 * Runs settings text through its whole path: KvTreeParser turns it into a tree of KvTreeNode
 * items, DeserializeSettings fills a GlobalPrefs record from that tree, and SerializeSettings
 * writes the record back as text. The parser tests compare trees in the one-line form that Dump
 * produces. The value and record tests use PrefsText, which loads defaults first and the text
 * second, then offers the written result whole or as a single line. Reading is lenient throughout:
 * malformed lines and values are dropped or replaced, and the rest of the text still counts.
 */
#include "pdf/base/SettingsUtil.h"

#include "pdf/base/AppPrefs.h"
#include "pdf/base/StrUtil.h"
#include "tests/pdf/base/HeapText.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// The tree as one line: items joined by ",", values "key=value", children "key{...}".
std::string Dump(const KvTreeNode* node)
{
    std::string s;
    // The null test comes first, so a parser without a root dumps as an empty text. A nameless
    // block has an empty key and appears as a bare pair of braces.
    for (size_t i = 0; node != nullptr && i < node->items.Size(); ++i) {
        const KvTreeItem& item = node->items[i];
        if (i > 0) s += ",";
        s += item.key;
        s += item.isChild ? "{" + Dump(item.child) + "}" : "=" + std::string(item.value);
    }
    return s;
}

std::string ParseDump(const std::string& text)
{
    // The tree is dumped while its parser is still alive, and the returned string is a copy that
    // holds no pointer into either.
    KvTreeParser parser(text.data(), text.size());
    return Dump(parser.GetRoot());
}

// A line is split at its first "=" or ":", or at a blank if it has neither, and both sides are
// trimmed; "Two words = x = y" gives the key "Two words" and the value "x = y". The signs "#" and
// ";" start a comment at the beginning of a line or after an opening bracket, but inside a value
// they are kept, or addresses with a fragment would be cut.
TEST(KvTreeParserTest, Grammar)
{
    struct Row {
        const char* text;
        const char* tree;
    };
    // A nameless block takes the key of the block before it, or of a bare key above it, even
    // across blank and comment lines. After "A=" the value is already complete, so the block stays
    // nameless. A "[Sec]" line closes whatever blocks are open, as does the end of the text. Lines
    // that fit no form, such as "x [ y" or a stray "]", are dropped without disturbing their
    // neighbours.
    const Row rows[] = {
        {"A=1", "A=1"},
        {"A:1", "A=1"},
        {"A 1", "A=1"},
        {"A", "A="},
        {"  A  =  1  \t", "A=1"},
        {"Two words = x = y", "Two words=x = y"},
        {"A=1\r\nB=2\r\n", "A=1,B=2"},
        {"A = [x] : y", "A=[x] : y"},
        {"# comment\n; another\nA=1 # kept", "A=1 # kept"},
        {"A=http://h/#x;y", "A=http://h/#x;y"},
        {"Key [\n\tB = 1\n]\nC=2", "Key{B=1},C=2"},
        {"Key [ # note\nB=1\n]", "Key{B=1}"},
        {"Key [\n]\n[\nB=1\n]\n", "Key{},Key{B=1}"},
        {"Key [\nB=1\n] [\nB=2\n]", "Key{B=1},Key{B=2}"},
        {"Key\n[\nB=1\n]", "Key{B=1}"},
        {"Key\n\n# c\n[\nB=1\n]", "Key{B=1}"},
        {"A=\n[\nB=1\n]", "A=,{B=1}"},
        {"Arr [\n\t[\n\t\tN=1\n\t]\n\t[\n\t\tN=2\n\t]\n]", "Arr{{N=1},{N=2}}"},
        {"[Sec]\nA=1\n[ Two ]\nB=2", "Sec{A=1},Two{B=2}"},
        {"Blk [\nA=1\nIn [\nX=1\n[Sec]\nB=2", "Blk{A=1,In{X=1}},Sec{B=2}"},
        {"Blk [\nA=1", "Blk{A=1}"},
        {"x [ y\nA=1\nz ] w\n", "A=1"},
        {"]\nA=1\n]", "A=1"},
        {"[broken\nA=1", "A=1"},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.tree, ParseDump(row.text));
    }
}

TEST(KvTreeParserTest, MarksAndCodePages)
{
    // The literal is split because a hexadecimal escape takes as many digits as follow, and the
    // "A" would become part of the last byte.
    EXPECT_EQ("A=1", ParseDump("\xEF\xBB\xBF"
                               "A=1"));
    // UTF-16LE with its mark: "A=é\r\nB=2".
    const char utf16[] = "\xFF\xFE"
                         "A\0=\0\xE9\0\r\0\n\0B\0=\0"
                         "2\0";
    // The length is given because the text contains zero bytes: 2 for the mark and 16 for eight
    // units. The literal's own terminator is left out.
    EXPECT_EQ("A=\xC3\xA9,B=2", ParseDump(std::string(utf16, sizeof utf16 - 1)));
    // Without a mark the text is taken as UTF-8, the code page of this system.
    EXPECT_EQ("A=\xC3\xA9", ParseDump("A=\xC3\xA9"));
    KvTreeParser none(nullptr);
    EXPECT_EQ(nullptr, none.GetRoot());
}

int Depth(const KvTreeNode* node)
{
    // Only the first item of each node is followed, which suffices for texts that put the nested
    // block first.
    int depth = 0;
    while (node != nullptr && node->items.Size() > 0 && node->items[0].isChild) {
        node = node->items[0].child;
        ++depth;
    }
    return depth;
}

TEST(KvTreeParserTest, NestingIsBounded)
{
    // The limit itself, one more, and a depth at which one stack frame per level could exhaust the
    // stack.
    for (int levels : {KvTreeParser::kMaxDepth, KvTreeParser::kMaxDepth + 1, 200000}) {
        SCOPED_TRACE(levels);
        std::string text;
        for (int i = 0; i < levels; ++i)
            text += "K [\n";
        text += "V=1\n";
        // Each round closes one level and at once opens and closes a nameless block beside it. A
        // parser that skips blocks beyond the limit must still count these brackets, or it would
        // leave the wrong level.
        for (int i = 0; i < levels; ++i)
            text += "] [\nW=2\n]\n";
        text += "After=2\n";
        KvTreeParser parser(text.data(), text.size());
        KvTreeNode* root = parser.GetRoot();
        ASSERT_NE(nullptr, root);
        EXPECT_EQ(std::min(levels, KvTreeParser::kMaxDepth), Depth(root));
        // The key after the blocks is found at the root only if opening and closing brackets
        // balanced, skipped levels included.
        EXPECT_STREQ("2", root->FindValue("after"));
    }
    // A section header closes a block being skipped too.
    std::string deep;
    // These blocks are never closed, so without the section header ending them "Sec" would be lost
    // inside.
    for (int i = 0; i < 150; ++i)
        deep += "K [\n";
    deep += "[Sec]\nA=1\n";
    KvTreeParser parser(deep.data(), deep.size());
    KvTreeNode* sec = parser.GetRoot()->FindChild("sec");
    ASSERT_NE(nullptr, sec);
    EXPECT_STREQ("1", sec->FindValue("A"));
}

TEST(KvTreeNodeTest, FindEnumeratesOneKeyIgnoringCase)
{
    std::string text = "a=1\nB [\n]\nA=2\nb=3\nA [\n]\n";
    KvTreeParser parser(text.data(), text.size());
    KvTreeNode* root = parser.GetRoot();
    // next is where the search starts and is left one past the item found. The items are a=1, B,
    // A=2, b=3 and A as a block, so the value searches stop at 0 and 2, and the block at index 4
    // is no value. The child search from 0 passes over both values and leaves 5.
    size_t next = 0;
    EXPECT_STREQ("1", root->FindValue("A", &next));
    EXPECT_STREQ("2", root->FindValue("A", &next));
    EXPECT_EQ(nullptr, root->FindValue("A", &next));
    EXPECT_STREQ("3", root->FindValue("b"));
    next = 0;
    EXPECT_NE(nullptr, root->FindChild("a", &next));
    EXPECT_EQ(5u, next);
}

TEST(SettingsValueTest, ParseInt)
{
    struct Row {
        const char* text;
        int value;
    };
    // Digits are read up to the first other character, and a leading blank already ends the
    // number. A value outside the int range gives 0 and is not clamped: 2147483647 is kept,
    // 2147483648 is not.
    const Row rows[] = {
        {"12", 12},
        {"12ab", 12},
        {"-7", -7},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {" 5", 0},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"2147483648", 0},
        {"-2147483649", 0},
        {"99999999999999999999", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.value, ParseInt(row.text));
    }
    EXPECT_EQ(0, ParseInt(nullptr));
}

TEST(SettingsValueTest, Escapes)
{
    struct Row {
        const char* plain;
        const char* written;
    };
    // "$" is the escape sign and is doubled to stand for itself. A leading blank is escaped
    // because reading trims values, and text that ends in white space gets a closing "$" to
    // protect it: "a " is written as "a $".
    const Row rows[] = {
        {" a$b\n", "$ a$$b$n$"}, {"a ", "a $"},      {"$", "$$"},        {"\tx", "$\tx"},
        {"x\r", "x$r$"},         {"plain", "plain"}, {"a#b;c", "a#b;c"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.written);
        Vec<char> out;
        if (NeedsEscaping(row.plain))
            EscapeSettingText(out, row.plain);
        else
            out.Append(row.plain, static_cast<size_t>(-1));
        EXPECT_STREQ(row.written, out.LendData());
        // Texts written without escaping go through the same reader, so whatever NeedsEscaping
        // lets pass must come back unchanged.
        EXPECT_EQ(row.plain, Take(UnescapeSettingText(row.written)));
    }
    EXPECT_FALSE(NeedsEscaping(""));
    // Texts no writer produces.
    EXPECT_EQ("$x", Take(UnescapeSettingText("$x")));
    // A single "$" at the end is the closing mark and vanishes, while an unknown pair such as "$x"
    // is kept as it stands.
    EXPECT_EQ("a", Take(UnescapeSettingText("a$")));
    EXPECT_EQ(" a", Take(UnescapeSettingText("$ a")));
}

// One preferences record read from a text and written again.
class PrefsText {
public:
    // The defaults, then what the text holds.
    explicit PrefsText(const std::string& text)
    {
        KvTreeParser parser(text.data(), text.size());
        // The first call, without a node, creates the record with its defaults. The second fills
        // the same record with defaults turned off, so keys missing from the text keep what the
        // first call set.
        prefs = static_cast<GlobalPrefs*>(
            DeserializeSettings(&gGlobalPrefsInfo, nullptr, nullptr, true));
        DeserializeSettings(&gGlobalPrefsInfo, parser.GetRoot(), prefs, false);
    }
    ~PrefsText() { DeletePrefs(prefs); }
    // The destructor deletes the record, so a copy would delete it a second time.
    PrefsText(const PrefsText&) = delete;
    PrefsText& operator=(const PrefsText&) = delete;

    std::string Write(const std::string& previous = std::string()) const
    {
        size_t len = 0;
        char* text =
            SerializeSettings(&gGlobalPrefsInfo, prefs,
                              previous.empty() ? nullptr : previous.data(), previous.size(), &len);
        // The text is copied by its reported length before the C buffer is released.
        std::string s(text, len);
        std::free(text);
        return s;
    }
    // The value line of a key at the top level of the written text.
    std::string Line(const std::string& key) const
    {
        std::string s = Write();
        // The newline before the key keeps longer keys with the same ending, and indented keys
        // inside blocks, from matching.
        size_t at = s.find("\n" + key + " = ");
        if (at == std::string::npos) return "<none>";
        size_t end = s.find("\r\n", at + 1);
        return s.substr(at + 1, end - at - 1);
    }

    GlobalPrefs* prefs;
};

TEST(SettingsValueTest, StringsRoundTrip)
{
    const char* values[] = {" a$b\n", "trailing ", "$", "plain", "\xE4\xB8\xAD\xE6\x96\x87", ""};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        PrefsText original("");
        original.prefs->UiLanguage = str::Dup(value);
        original.prefs->VersionToSkip = str::ToWide(value, CP_UTF8);
        // A null string would be written as no line at all, so the empty value is stored as an
        // empty string to make the round trip.
        if (original.prefs->VersionToSkip == nullptr) original.prefs->VersionToSkip = str::Dup(u"");
        PrefsText copy(original.Write());
        EXPECT_STREQ(value, copy.prefs->UiLanguage);
        EXPECT_EQ(U(value), W(copy.prefs->VersionToSkip));
    }
    // A null string has no line; read without defaults, a missing key keeps the field.
    PrefsText none("");
    EXPECT_EQ("<none>", none.Line("UiLanguage"));
    none.prefs->UiLanguage = str::Dup("cn");
    DeserializeSettings(&gGlobalPrefsInfo, nullptr, none.prefs, false);
    EXPECT_STREQ("cn", none.prefs->UiLanguage);
}

TEST(SettingsValueTest, Colors)
{
    struct Row {
        const char* text;
        uint32_t value; // alpha << 24 | blue << 16 | green << 8 | red
        const char* written;
    };
    // The text has the order alpha, red, green, blue, while the number holds red in its lowest
    // byte: "#80fff200" becomes 0x8000F2FF. Six digits leave alpha at 0, and an alpha of 0 is
    // written as six digits again, in lower case.
    const Row rows[] = {
        {"#80fff200", 0x8000F2FF, "#80fff200"}, {"#fff200", 0x0000F2FF, "#fff200"},
        {"#80ff0000", 0x800000FF, "#80ff0000"}, {"#FFF200", 0x0000F2FF, "#fff200"},
        {"red", 0x00FFFFFF, "#ffffff"}, // unreadable: the field keeps its default
        {"#12", 0x00FFFFFF, "#ffffff"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        PrefsText p(std::string("FixedPageUI [\nBackgroundColor = ") + row.text + "\n]");
        EXPECT_EQ(row.value, p.prefs->FixedPageUI.BackgroundColor);
        std::string text = p.Write();
        EXPECT_NE(std::string::npos,
                  text.find(std::string("\tBackgroundColor = ") + row.written + "\r\n"));
    }
}

TEST(SettingsValueTest, Bools)
{
    struct Row {
        const char* text;
        bool value;
    };
    // The word "true" counts in either case if a word ends there, so "True x" passes and "trueish"
    // does not. A number counts when it is not zero.
    const Row rows[] = {
        {"true", true}, {"TRUE", true},   {"True x", true}, {"1", true},        {"2", true},
        {"yes", false}, {"false", false}, {"0", false},     {"trueish", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        PrefsText p(std::string("EscToExit = ") + row.text);
        EXPECT_EQ(row.value, p.prefs->EscToExit);
        EXPECT_EQ(std::string("EscToExit = ") + (row.value ? "true" : "false"),
                  p.Line("EscToExit"));
    }
}

TEST(SettingsValueTest, NumbersAndCompactRecords)
{
    PrefsText p("CustomScreenDPI = 12ab\nZoomIncrement = 1.5x\nWindowPos = 1 -2\n"
                "ZoomLevels = 50 abc 100\n");
    EXPECT_EQ(12, p.prefs->CustomScreenDPI);
    EXPECT_FLOAT_EQ(1.5f, p.prefs->ZoomIncrement);
    // Numbers missing from a compact record are written as 0, and an unreadable array element
    // becomes 0 but keeps its place, so the elements after it do not shift.
    EXPECT_EQ("WindowPos = 1 -2 0 0", p.Line("WindowPos"));
    EXPECT_EQ("ZoomLevels = 50 0 100", p.Line("ZoomLevels"));
    // An emptied array with a default text keeps its key, without values, so that reading it
    // does not bring the default back.
    p.prefs->ZoomLevels->Clear();
    std::string text = p.Write();
    EXPECT_NE(std::string::npos, text.find("\r\nZoomLevels = \r\n"));
    PrefsText again(text);
    EXPECT_EQ(0u, again.prefs->ZoomLevels->Size());
}

TEST(SettingsRecordTest, ArraysInBothForms)
{
    const char* texts[] = {
        "FileStates [\n\t[\n\t\tFilePath = a.pdf\n\t]\n\t[\n\t\tFilePath = b.pdf\n\t]\n]\n",
        "FileStates [\nFilePath = a.pdf\n]\nFileStates [\nFilePath = b.pdf\n]\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        PrefsText p(text);
        ASSERT_EQ(2u, p.prefs->FileStates->Size());
        auto* second = static_cast<DisplayState*>(p.prefs->FileStates->At(1));
        EXPECT_EQ(u"b.pdf", W(second->FilePath));
        EXPECT_EQ(1, second->PageNo); // elements take their defaults
        EXPECT_EQ(u"automatic", W(second->DisplayMode));
        // The input is also passed as the previous text. Its FileStates blocks belong to a known
        // key and must not be carried over as unknown ones, which is why the key may occur only
        // once in the result.
        std::string written = p.Write(text);
        EXPECT_NE(std::string::npos,
                  written.find("FileStates [\r\n\t[\r\n\t\tFilePath = a.pdf\r\n"));
        EXPECT_NE(std::string::npos, written.find("\t]\r\n\t[\r\n\t\tFilePath = b.pdf\r\n"));
        EXPECT_EQ(written.find("FileStates ["), written.rfind("FileStates ["));
    }
}

TEST(SettingsRecordTest, UnknownKeysKeptAtTheirLevel)
{
    const std::string previous = "Unknown = top\n"
                                 "FixedPageUI [\n\tExtra = inner\n\tTextColor = #010203\n]\n"
                                 "FileStates [\n\t[\n\t\tFilePath = a.pdf\n\t\tStray = 1\n\t]\n]\n"
                                 "Later [\n\tX = 1\n]\n";
    // The record holds only defaults, so an old value that appears in the output can have come
    // only from the previous text.
    PrefsText p("");
    std::string written = p.Write(previous);
    // Depth 1: after the known fields of its block.
    EXPECT_NE(std::string::npos, written.find("\tPageSpacing = 4 4\r\n\tExtra = inner\r\n]"));
    // Depth 0: after every known key, in their old order.
    EXPECT_NE(std::string::npos,
              written.find("OpenCountWeek = 0\r\nUnknown = top\r\nLater [\r\n\tX = 1\r\n]\r\n"));
    // The record's own value wins over the previous text's.
    EXPECT_NE(std::string::npos, written.find("\tTextColor = #000000\r\n"));
    EXPECT_EQ(std::string::npos, written.find("#010203"));
    // Array elements are written from the record only.
    EXPECT_EQ(std::string::npos, written.find("Stray"));
    EXPECT_EQ(std::string::npos, written.find("a.pdf"));
}

} // namespace
