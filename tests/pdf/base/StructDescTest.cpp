/*
 * Turns small texts into parser trees, reads them into C structs through descriptor tables and
 * compares the resulting members. A Tree keeps its text and parser together, First() gives the
 * first block under the root, and Read() passes that node with a StructDesc to DeserializeStruct.
 * The record comes back in a pointer whose deleter hands the same StructDesc to FreeStruct. Two
 * kinds of bad input are told apart: some leave a field at zero or null, others make the whole
 * record null.
 */
#include "pdf/base/StructDesc.h"

#include "tests/pdf/base/EveryFieldType.h"
#include "tests/pdf/base/HeapText.h"

#include <cstddef>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// A compact row fills the members in descriptor order: "prev 1 0.5 center" gives controlName
// "prev", sla 1, snla 0.5 and align "center".
struct Child {
    char* controlName;
    float sla;
    float snla;
    char* align;
};

struct Layout {
    char* name;
    Vec<void*>* children;
};

const FieldDesc kChildFields[] = {
    {offsetof(Child, controlName), DescUtf8String, nullptr},
    {offsetof(Child, sla), DescFloat, nullptr},
    {offsetof(Child, snla), DescFloat, nullptr},
    {offsetof(Child, align), DescUtf8String, nullptr},
};
// Names pair with kChildFields by position, each ended by a NUL, so the key control_name may
// differ from the member controlName. The count 4 must match both the names and the table.
const StructDesc kChildDesc = {sizeof(Child), 4, "control_name\0sla\0snla\0align\0", kChildFields};

const FieldDesc kLayoutFields[] = {
    {offsetof(Layout, name), DescUtf8String, nullptr},
    {offsetof(Layout, children), DescArray | DescCompact, &kChildDesc},
};
const StructDesc kLayoutDesc = {sizeof(Layout), 2, "name\0children\0", kLayoutFields};

struct Tree {
    // Declared before parser, so it is initialised first and destroyed last.
    std::string text;
    TxtParser parser;
    explicit Tree(std::string t) : text(std::move(t))
    {
        // Takes the member, not the parameter t, which has already been moved from.
        parser.SetText(text.data(), text.size());
        parser.BuildTree();
    }
    // The text must hold at least one top-level entry, as At(0) is called without a look at the
    // size.
    const TextTreeNode* First() const { return parser.Root()->children->At(0); }
};

// The descriptor travels with the pointer because a void* does not say which members own memory.
// unique_ptr skips the deleter for null, so a failed read needs no special case.
struct RecordDeleter {
    const StructDesc* def;
    void operator()(void* p) const { FreeStruct(p, def); }
};
template <typename T> using RecordPtr = std::unique_ptr<T, RecordDeleter>;
// T must be the struct def describes: the cast from void* checks nothing.
template <typename T> RecordPtr<T> Read(const TextTreeNode* node, const StructDesc* def)
{
    return RecordPtr<T>(static_cast<T*>(DeserializeStruct(node, def)), RecordDeleter{def});
}

TEST(StructDescTest, LayoutWithCompactChildren)
{
    // Four entries make two records. In the "last" row tabs and repeated spaces separate parts
    // alike, and the fifth part, "extra", is dropped.
    Tree t("HorizontalLayout [\n"
           "  name: top\n"
           "  children [\n"
           "    prev 1 0.5 center\n"
           "    next 0 1\n" // three parts: left out
           "    last\t2  3 right extra\n"
           "    [\n      control_name: block\n      sla: 4\n    ]\n"
           "  ]\n"
           "]\n");
    auto layout = Read<Layout>(t.First(), &kLayoutDesc);
    ASSERT_NE(nullptr, layout);
    EXPECT_STREQ("top", layout->name);
    ASSERT_NE(nullptr, layout->children);
    // The array block child is neither a struct block nor a value: no record.
    ASSERT_EQ(2u, layout->children->Size());
    auto* first = static_cast<Child*>(layout->children->At(0));
    EXPECT_STREQ("prev", first->controlName);
    EXPECT_FLOAT_EQ(1.0f, first->sla);
    EXPECT_FLOAT_EQ(0.5f, first->snla);
    EXPECT_STREQ("center", first->align);
    auto* second = static_cast<Child*>(layout->children->At(1));
    EXPECT_STREQ("last", second->controlName);
    EXPECT_STREQ("right", second->align);
}

TEST(StructDescTest, MissingNameAndNestedFind)
{
    Tree t("Layout [\n  Group [\n    NAME: deep\n  ]\n  children [\n  ]\n]\n");
    auto layout = Read<Layout>(t.First(), &kLayoutDesc);
    ASSERT_NE(nullptr, layout);
    EXPECT_STREQ("deep", layout->name); // found through a nested block, case ignored
    // An empty block gives an array of size 0, while a missing key leaves the pointer null, as
    // bare shows.
    EXPECT_EQ(0u, layout->children->Size());

    Tree none("Layout [\n  other: 1\n]\n");
    auto bare = Read<Layout>(none.First(), &kLayoutDesc);
    ASSERT_NE(nullptr, bare);
    EXPECT_EQ(nullptr, bare->name);
    EXPECT_EQ(nullptr, bare->children);

    // Here children is a plain value where a block is needed, which fails the whole record and not
    // just the field.
    Tree notBlock("Layout [\n  children: a b c d\n]\n");
    EXPECT_EQ(nullptr, Read<Layout>(notBlock.First(), &kLayoutDesc));
    EXPECT_EQ(nullptr, DeserializeStruct(nullptr, &kLayoutDesc));
}

TEST(StructDescTest, ScalarFields)
{
    // Several numbers sit at the limits of their types, and "True " checks that case and a
    // trailing space do not matter.
    Tree t("All [\n b: True \n i16: -5\n u16: 65535\n i32: -2147483648\n u32: 4294967295\n"
           " u64: 18446744073709551615\n f: 2.5\n color: #80ff0010\n s: text\n ws: caf\xc3\xa9\n"
           " inner [\n  n: 7\n ]\n compact: 9\n skipped: 3\n]\n");
    auto all = Read<All>(t.First(), &kAllDesc);
    ASSERT_NE(nullptr, all);
    EXPECT_TRUE(all->b);
    EXPECT_EQ(-5, all->i16);
    EXPECT_EQ(65535, all->u16);
    EXPECT_EQ(INT32_MIN, all->i32);
    EXPECT_EQ(4294967295u, all->u32);
    EXPECT_EQ(18446744073709551615ull, all->u64);
    EXPECT_FLOAT_EQ(2.5f, all->f);
    EXPECT_EQ(0x8010'00ffu, all->color); // alpha 80, blue 10, green 00, red ff
    EXPECT_STREQ("text", all->s);
    EXPECT_EQ(u"caf\u00e9", W(all->ws));
    ASSERT_NE(nullptr, all->inner);
    EXPECT_EQ(7, all->inner->n);
    ASSERT_NE(nullptr, all->compact);
    EXPECT_EQ(9, all->compact->n);
    EXPECT_EQ(0, all->skipped);
}

TEST(StructDescTest, FieldTexts)
{
    struct Row {
        std::string line;
        bool built;
        bool b;
        int16_t i16;
        uint16_t u16;
        uint32_t color;
    };
    // A bad boolean fails the record, whereas a bad number or colour leaves 0. "#ff8000" has no
    // alpha part, so red ff lands in the low byte, green 80 above it, and the top byte stays 0.
    const Row rows[] = {
        {"b: 1", true, true, 0, 0, 0},
        {"b: FALSE", true, false, 0, 0, 0},
        {"b: -0", true, false, 0, 0, 0},
        {"b: 2", false, false, 0, 0, 0},
        {"b: yes", false, false, 0, 0, 0},
        {"i16: 70000", true, false, 0, 0, 0},
        {"i16: 65535", true, false, -1, 0, 0}, // at most 0xFFFF, truncated
        {"i16: 12x", true, false, 0, 0, 0},
        {"i16: 99999999999999999999999", true, false, 0, 0, 0}, // overflow gives 0
        {"u16: 65536", true, false, 0, 0, 0},
        {"u16: -1", true, false, 0, 0, 0},
        {"u16: 42   ", true, false, 0, 42, 0},
        {"color: #ff8000", true, false, 0, 0, 0x000080ff},
        {"color: red", true, false, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        Tree t("All [\n" + row.line + "\n]\n");
        auto all = Read<All>(t.First(), &kAllDesc);
        ASSERT_EQ(row.built, all != nullptr);
        if (!all) continue;
        EXPECT_EQ(row.b, all->b);
        EXPECT_EQ(row.i16, all->i16);
        EXPECT_EQ(row.u16, all->u16);
        EXPECT_EQ(row.color, all->color);
    }
}

TEST(StructDescTest, UnknownTypeFailsOnlyWhenPresent)
{
    struct Bad {
        int x;
    };
    // The type is looked at once the key is found: "y: 1" still gives a record, "x: 1" gives null.
    const FieldDesc fields[] = {{0, 12, nullptr}};
    const StructDesc desc = {sizeof(Bad), 1, "x\0", fields};
    Tree absent("Bad [\n  y: 1\n]\n");
    auto ok = Read<Bad>(absent.First(), &desc);
    EXPECT_NE(nullptr, ok);
    Tree present("Bad [\n  x: 1\n]\n");
    EXPECT_EQ(nullptr, Read<Bad>(present.First(), &desc));
}

} // namespace
