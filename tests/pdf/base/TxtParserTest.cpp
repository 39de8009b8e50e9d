/*
 * Feeds small texts to the parser and compares the tree it builds with an expected one. Most
 * inputs take one path: a struct owns the text, hands it to the parser and builds the tree, and a
 * recursive dump turns that tree into a single string. Nodes point at characters instead of
 * holding strings, so text, pool and parser must outlive the nodes a test reads. The other tests
 * look at single nodes, a long list, input that is not UTF-8, and the character cursor.
 */
#include "pdf/base/TxtParser.h"

#include "pdf/base/StrUtil.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string Key(const TextTreeNode* n)
{
    return n->keyStart != nullptr ? std::string(n->keyStart, n->keyEnd) : "<none>";
}
std::string Val(const TextTreeNode* n)
{
    return n->valStart != nullptr ? std::string(n->valStart, n->valEnd) : "<none>";
}

// One line per node: depth, kind (S struct, A array, V value), key and value.
std::string Dump(const TextTreeNode* node, int depth = 0)
{
    std::string out;
    // A node without a child list ends the recursion.
    if (node->children == nullptr) return out;
    for (size_t i = 0; i < node->children->Size(); ++i) {
        const TextTreeNode* c = node->children->At(i);
        // Indexed by the number of the node type, so the letters must keep the order of the enum.
        const char kinds[] = "SAV";
        out += std::to_string(depth) + kinds[static_cast<int>(c->type)] + " " + Key(c);
        if (c->type == TextNodeType::Value) out += "=" + Val(c);
        out += "|";
        out += Dump(c, depth + 1);
    }
    return out;
}

struct Parsed {
    // Members are set up in this order: the pool has to exist before the parser takes its address.
    std::string text;
    PoolAllocator pool;
    TxtParser parser{&pool};
    explicit Parsed(std::string t) : text(std::move(t))
    {
        parser.SetText(text.data(), text.size());
        parser.BuildTree();
    }
};

TEST(TxtParserTest, Trees)
{
    struct Row {
        std::string text;
        std::string tree;
        bool failed;
    };
    // In these rows a colon or equals sign splits off a key only when a blank follows: "a = b" has
    // the key a, while "a=b" and "k:v" stay whole as values without a key. Likewise "[" opens a
    // block only at the end of a line, so "x [ y" is a plain value.
    const Row rows[] = {
        {"Style [\r\n    name: a\r\n]\r\n", "0S Style|1V name=a|", false},
        {"children [\n  x self 1 top\n]\n", "0S children|1V <none>=x self 1 top|", false},
        {"a = b\na=b\n", "0V a=b|0V <none>=a=b|", false},
        {"v: 50$%\nv: $[x$]\nw: $$\n", "0V v=50$%|0V v=[x]|0V w=$|", false},
        {"v: a$nb$rc\n", "0V v=a\nb\rc|", false},
        {"v: end$", "0V v=end$|", false}, // an escape as the last character stays
        {"; note\n# note\n  ; note\nx: 1\n", "0V x=1|", false},
        {"\xEF\xBB\xBFname: a\n", "0V name=a|", false},
        {"a [\n]\n]\nb: 1\n", "0S a|", true}, // one "]" too many stops the parse
        {"a [\nb: 1\n", "0S a|1V b=1|", true},
        {"x [ y\n", "0V <none>=x [ y|", false},
        {"[\n1\n2\n]\n", "0A <none>|1V <none>=1|1V <none>=2|", false},
        {"name: [\nk = [\n]\n]\n", "0S name|1S k|", false},
        {"k:v\nk:   v  \n", "0V <none>=k:v|0V k=v  |", false},
        {"\r\n\r\na: 1\r\n\r\n\r\nb: 2", "0V a=1|0V b=2|", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "row " << &row - rows << ": " << row.text);
        Parsed p(row.text);
        EXPECT_EQ(row.failed, p.parser.failed);
        EXPECT_EQ(row.tree, Dump(p.parser.Root()));
    }
}

TEST(TxtParserTest, ValuesAndKeysAreTerminatedInPlace)
{
    Parsed p("Button [\n  name: ok\n]\n");
    const TextTreeNode* button = p.parser.Root()->children->At(0);
    EXPECT_STREQ("Button", button->keyStart);
    EXPECT_STREQ("ok", button->children->At(0)->valStart);
    EXPECT_TRUE(mui::IsNameEqual(button, "BUTTON"));
    EXPECT_FALSE(mui::IsNameEqual(button, "Butto"));
    // The child does have the key "name", but it is a value node, and IsNameEqual does not match
    // it; HasKey does.
    EXPECT_FALSE(mui::IsNameEqual(button->children->At(0), "name"));
    EXPECT_TRUE(button->children->At(0)->HasKey("NAME"));
}

TEST(TxtParserTest, ManyChildrenGrowInsideThePool)
{
    std::string text = "list [\n";
    // The last value is read back below to show that entries survive the growth of the child list.
    for (int i = 0; i < 1000; ++i)
        text += "v: " + std::to_string(i) + "\n";
    text += "]\n";
    Parsed p(text);
    ASSERT_FALSE(p.parser.failed);
    const TextTreeNode* list = p.parser.Root()->children->At(0);
    ASSERT_EQ(1000u, list->children->Size());
    EXPECT_EQ("999", Val(list->children->At(999)));
}

TEST(TxtParserTest, NotUtf8IsConvertedIntoACopy)
{
    std::string text = "v: caf\xe9\n"; // Windows-1252
    PoolAllocator pool;
    TxtParser parser(&pool);
    parser.SetText(text.data(), text.size());
    parser.BuildTree();
    // The caller's bytes stay as they were, line end included, because the terminators go into the
    // copy.
    EXPECT_EQ("v: caf\xe9\n", text);
    // Through the ANSI code page of the environment: whatever it maps to, the copy is UTF-8.
    ASSERT_NE(nullptr, parser.ownedText);
    std::string val = Val(parser.Root()->children->At(0));
    EXPECT_EQ(0u, val.rfind("caf", 0));
    EXPECT_TRUE(str::IsValidUtf8(val.data(), val.size()));
}

TEST(TxtParserTest, SliceOperations)
{
    std::string text = "ab";
    TxtParser parser;
    parser.SetText(text.data(), text.size());
    EXPECT_EQ('a', parser.CurrentChar());
    // Skip stops at the end and returns how far it really moved: 2 of the 5 asked for, then 0.
    EXPECT_EQ(2u, parser.Skip(5));
    EXPECT_EQ(0, parser.CurrentChar());
    EXPECT_EQ(0u, parser.Skip(1));
}

} // namespace
