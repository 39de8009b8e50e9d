/*
 * Checks the NodeEx engine from both ends: trees parsed from memory or a file, and trees built by
 * hand and then encoded to an array or a file. Small helpers take ownership of the raw pointers
 * the engine hands out, so the tests can compare return codes, node fields and octets. Parsed
 * trees are compared through Shape and go through Rebuild before they are encoded, since they
 * record no content lengths. Built trees grow from the leaves up, because AddChild adds a child's
 * lengths to its parent at the moment of the call.
 */
#include "sdk/codec/ASN1EngineEx.h"

#include "sdk/codec/Misc.h"
#include "tests/sdk/codec/Asn1TestSupport.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace asn1test;

using NodePtr = std::unique_ptr<NodeEx>;

// The code and the root are independent: a failed decode can still hand back a partial tree, and
// root then frees it.
struct Parsed {
    ErrorCode code;
    NodePtr root;
};

Parsed FromMemory(const Bytes& der)
{
    NodeEx* p = nullptr;
    ErrorCode code = DecodeASN1MemoryEx(der.data(), static_cast<DWORD>(der.size()), &p);
    return {code, NodePtr(p)};
}

Parsed FromFile(FILE* fp)
{
    NodeEx* p = nullptr;
    ErrorCode code = DecodeASN1FileEx(fp, &p);
    return {code, NodePtr(p)};
}

// The leaf gets both its lengths from CreateLeafNodeEx; tests that fill a NodeEx by hand must set
// nValueLength and nEncodedContentLength themselves.
NodePtr Leaf(BYTE tag, const Bytes& value)
{
    NodeEx* p = nullptr;
    EXPECT_EQ(VELM_OK, CreateLeafNodeEx(&p, tag, value.data(), static_cast<DWORD>(value.size())));
    return NodePtr(p);
}

// The children must be complete when they arrive here. AddChild adds their lengths to the parent
// as they are at that moment, so a later change to a child leaves its parent's totals stale. A
// successful AddChild takes over the released pointer.
NodePtr Constructed(BYTE tag, std::vector<NodePtr> children)
{
    NodePtr p(new NodeEx);
    p->byTag = tag;
    for (auto& child : children)
        EXPECT_EQ(VELM_OK, AddChild(p.get(), child.release()));
    return p;
}

// levels nodes inside each other, the innermost a NULL.
NodePtr BuiltNested(int levels)
{
    // The NULL counts as the first level, so the loop adds levels - 1 wrappers: BuiltNested(3)
    // encodes as 30 04 30 02 05 00.
    NodePtr p = Leaf(0x05, {});
    for (int i = 1; i < levels; ++i) {
        std::vector<NodePtr> children;
        children.push_back(std::move(p));
        p = Constructed(0x30, std::move(children));
    }
    return p;
}

// On failure out keeps its earlier content and the engine must have left data null. The depth
// pointer goes through unchanged, so a caller can preset the counter or pass null to have none.
ErrorCode ToMemory(const NodeEx* p, Bytes* out, int* depth = nullptr)
{
    BYTE* data = nullptr;
    DWORD size = 0;
    ErrorCode code = EncodeASN1ToMemory(p, &data, &size, depth);
    // Takes the array before the checks, so it is freed on either outcome.
    std::unique_ptr<BYTE[]> owner(data);
    if (code == VELM_OK)
        out->assign(data, data + size);
    else
        EXPECT_EQ(nullptr, data);
    return code;
}

// Unlike ToMemory, this fills out even when the encoder fails. The depth counter must be back at 0
// on both outcomes.
ErrorCode ToFile(const NodeEx* p, Bytes* out)
{
    TempFile file;
    DWORD size = 0;
    int depth = 0;
    ErrorCode code = EncodeASN1ToFile(p, file.Get(), &size, &depth);
    EXPECT_EQ(0, depth);
    *out = file.Content();
    // Also holds after a failure: the reported size has to match the octets that did reach the
    // file.
    EXPECT_EQ(out->size(), size);
    return code;
}

// Both writers give exactly the expected octets.
void ExpectEncodesTo(const NodeEx* p, const Bytes& expected)
{
    Bytes memory, file;
    // A failed ASSERT in a helper returns from the helper alone; the calling test carries on.
    ASSERT_EQ(VELM_OK, ToMemory(p, &memory));
    EXPECT_TRUE(memory == expected) << ToHex(Bytes(memory.begin(), memory.begin() + 16));
    ASSERT_EQ(VELM_OK, ToFile(p, &file));
    EXPECT_TRUE(file == expected);
}

// A built copy of a parsed tree: leaves own copies of their values.
NodePtr Rebuild(const NodeEx* p)
{
    // A node without children becomes a leaf whatever its tag, so an empty SEQUENCE is rebuilt as
    // a leaf with tag 30 and no value, which encodes to the same 30 00.
    if (p->vetNodes.empty()) {
        Bytes value(p->nValueLength);
        EXPECT_EQ(VELM_OK, ReadNodeSourceEx(p, p->ullValueOffset, p->nValueLength, value.data()));
        return Leaf(p->byTag, value);
    }
    std::vector<NodePtr> children;
    for (const auto& child : p->vetNodes)
        children.push_back(Rebuild(child.get()));
    // Parent lengths are computed afresh by AddChild and written in minimal definite form. The
    // result therefore equals the source only if the source used that form too; an indefinite
    // length would not come back.
    return Constructed(p->byTag, std::move(children));
}

TEST(EncodeASN1Length, GivesTheMinimalLengthOctets)
{
    for (const auto& c : kLengthEncodings) {
        SCOPED_TRACE(c.octets);
        // With a pointer the function allocates the octets and returns their number; with null it
        // returns the number alone. Both calls must agree, as the second form serves to measure.
        BYTE* p = nullptr;
        int n = EncodeASN1Length(&p, c.length);
        std::unique_ptr<BYTE[]> owner(p);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.octets, ToHex(p, n));
        EXPECT_EQ(n, EncodeASN1Length(nullptr, c.length));
    }
}

TEST(ASN1EncodeEx, AllowsEmptyValues)
{
    BYTE* p = nullptr;
    DWORD n = 0;
    // This overload takes the output pointers first. The one in ASN1Engine.h takes the tag first
    // and refuses empty values, so the order of the arguments decides which engine is under test.
    ASSERT_EQ(VELM_OK, ASN1Encode(&p, &n, 0x05, nullptr, 0));
    std::unique_ptr<BYTE[]> owner(p);
    EXPECT_EQ("05 00", ToHex(p, n));
}

// Every row is parsed from memory and from a file, with the same result.
TEST(DecodeASN1Ex, ParsesDerAndLimitedBerFromMemoryAndFile)
{
    // A shape reads tag@value offset+value length[children]. For indefinite lengths the
    // end-of-contents pair counts into the value: in the last row the inner 24 has its value at
    // offset 4 and 3 + 3 + 2 = 8 octets, and the outer 30 has 2 + 8 + 2 = 12.
    const struct {
        const char* der;
        const char* shape;
    } cases[] = {
        {"30 03 02 01 05", "30@2+3[02@4+1]"},
        {"30 03 02 01 05 00 ff", "30@2+3[02@4+1]"},
        {"30 80 02 01 05 00 00", "30@2+5[02@4+1]"},
        // Leading end-of-contents octets are a child; the search goes on after them.
        {"30 80 00 00 00 00", "30@2+4[00@4+0]"},
        {"04 80 41 42 00 00", "04@2+4"},
        {"04 80 00 00", "04@2+2"},
        // Primitive universal and [0]-[15] tags are leaves whatever their value looks like.
        {"04 03 02 01 05", "04@2+3"},
        {"02 03 30 01 05", "02@2+3"},
        {"80 03 02 01 05", "80@2+3"},
        {"8f 03 02 01 05", "8f@2+3"},
        // Every other tag is parsed for children, whatever its constructed bit says.
        {"24 03 04 01 05", "24@2+3[04@4+1]"},
        {"31 03 02 01 05", "31@2+3[02@4+1]"},
        {"a0 03 02 01 05", "a0@2+3[02@4+1]"},
        {"41 03 02 01 05", "41@2+3[02@4+1]"},
        {"90 03 02 01 05", "90@2+3[02@4+1]"},
        {"9f 03 02 01 05", "9f@2+3[02@4+1]"}, // high tag number form is not followed
        {"30 00 00", "30@2+0"},
        {"30 82 00 03 02 01 05", "30@4+3[02@6+1]"},
        {"30 80 24 80 04 01 61 04 01 62 00 00 00 00", "30@2+12[24@4+8[04@6+1,04@9+1]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.der);
        Bytes der = Hex(c.der);
        Parsed m = FromMemory(der);
        ASSERT_EQ(VELM_OK, m.code);
        EXPECT_EQ(c.shape, Shape(m.root.get()));
        EXPECT_EQ(nullptr, m.root->pParent);
        TempFile file(der);
        Parsed f = FromFile(file.Get());
        ASSERT_EQ(VELM_OK, f.code);
        EXPECT_EQ(c.shape, Shape(f.root.get()));
        // The tree keeps the caller's FILE pointer, which TempFile still closes. The file is
        // declared before the tree so that it outlives it.
        EXPECT_EQ(file.Get(), f.root->fpSourceFile);
    }
    Parsed m = FromMemory(Hex("30 80 02 01 05 00 00"));
    // Two header octets plus a value of 5, which includes the end-of-contents pair.
    // wInfiniteLength reads 0 after a successful parse although the length octet was 80.
    EXPECT_EQ(7, m.root->nTotalSize);
    EXPECT_EQ(0, m.root->wInfiniteLength);
    EXPECT_EQ(3, m.root->vetNodes[0]->nTotalSize);
    EXPECT_EQ(m.root.get(), m.root->vetNodes[0]->pParent);
}

TEST(DecodeASN1Ex, RefusesMalformedInputFromMemoryAndFile)
{
    // A root comes back once the outer header is read and its claim fits the source; a fault found
    // later, among the children or in the search for the end, leaves a partial tree for the caller
    // to free. In 30 04 30 03 02 01 05 the source does hold all 7 octets, but the child needs 2 +
    // 3 = 5 and its parent has 4, so the parent's end is a bound of its own.
    const struct {
        const char* der;
        bool rootHandedBack;
    } cases[] = {
        {"30 85 00 00 00 00 03 02 01 05", false}, // five length octets
        {"30 84 ff ff ff ff 00", false},          // a definite length of 0xFFFFFFFF
        {"30 84 00 00 00", false},                // length octets cut off
        {"30 05 02 01 05", false},                // claims more than the source holds
        {"30 06 02 85 00 00 00 00 01", true},     // five length octets inside
        {"30 03 02 02 05", true},                 // child runs past the end
        {"30 04 30 03 02 01 05", true},           // child ends beyond its parent
        {"30 07 30 03 02 01 05 02 01", true},     // truncated second child
        {"30 01 02 00", true},                    // length octet outside the parent
        {"30 80 02 01 05", true},                 // no end-of-contents
        {"30 80 02 01 05 00", true},              // half an end-of-contents
        {"04 80 41 42 00 41", true},              // indefinite primitive, no zero pair
        {"30 02 04 80 00 00", true},              // indefinite child beyond its parent
        {"30 80 30 80 02 01 05 00 00", true},     // outer end-of-contents missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.der);
        Bytes der = Hex(c.der);
        Parsed m = FromMemory(der);
        EXPECT_EQ(-1, m.code);
        EXPECT_EQ(c.rootHandedBack, m.root != nullptr);
        TempFile file(der);
        Parsed f = FromFile(file.Get());
        EXPECT_EQ(-1, f.code);
        EXPECT_EQ(c.rootHandedBack, f.root != nullptr);
    }
    // Fewer than three octets are refused outright. That covers 30 00, a complete empty SEQUENCE,
    // while the same two octets with one more behind them parse in the test above.
    for (const char* shortInput : {"", "30", "30 00"}) {
        SCOPED_TRACE(shortInput);
        EXPECT_EQ(-1, FromMemory(Hex(shortInput)).code);
    }
    TempFile empty;
    EXPECT_EQ(-1, FromFile(empty.Get()).code);
}

TEST(DecodeASN1Ex, Parses127LevelsAndRefuses128)
{
    // The limit counts nodes from the root down, the innermost included. Both sources must stop at
    // the same level.
    for (int levels : {127, 128}) {
        SCOPED_TRACE(levels);
        const ErrorCode expected = levels == 127 ? VELM_OK : -1;
        Bytes der = Nested(levels);
        EXPECT_EQ(expected, FromMemory(der).code);
        TempFile file(der);
        EXPECT_EQ(expected, FromFile(file.Get()).code);
    }
}

// A file larger than the reader's window, with headers on both sides of its edges.
TEST(DecodeASN1Ex, ReadsFilesAcrossTheirWindow)
{
    Bytes leaves;
    // 3000 leaves of 4 octets make 12000 octets of closely spaced headers, so that some fall near
    // a window edge.
    for (int i = 0; i < 3000; ++i)
        leaves.insert(leaves.end(), {0x04, 0x02, static_cast<BYTE>(i), static_cast<BYTE>(i >> 8)});
    // The filler has no zero octet, so the search for the end of this indefinite value must run
    // through all 10000 octets before it meets the pair.
    Bytes big(10000, 0x41);
    big.insert(big.end(), {0, 0});
    Bytes der = Tlv(0x30, Cat({leaves, Hex("04 80"), big, Tlv(0x30, Hex("05 00"))}));
    Parsed m = FromMemory(der);
    ASSERT_EQ(VELM_OK, m.code);
    ASSERT_EQ(3002u, m.root->vetNodes.size());
    // Child 3000 follows the small leaves 0 to 2999; its length is 10000 plus the end-of-contents
    // pair. The last SEQUENCE makes 3002 children and shows that parsing resumes at the right
    // place.
    EXPECT_EQ(10002u, m.root->vetNodes[3000]->nValueLength);
    TempFile file(der);
    Parsed f = FromFile(file.Get());
    ASSERT_EQ(VELM_OK, f.code);
    EXPECT_EQ(Shape(m.root.get()), Shape(f.root.get()));
}

TEST(EncodeASN1ToMemory, WritesExactlyTheLimitAndRefusesOneOctetMore)
{
    // SEQUENCE { OCTET STRING of n octets }: 1 + 5 + (1 + 5 + n) octets.
    const DWORD n = MAX_ASN1_DATA_MEMORY_SIZE - 12;
    // One buffer of n + 1 octets serves both rounds: it moves into the leaf and is taken back at
    // the end of the loop body.
    std::unique_ptr<BYTE[]> value(new BYTE[n + 1]);
    std::memset(value.get(), 0x5A, n + 1);
    // Marks the last octet of the first round's value, so the check on data[size - 1] proves that
    // the copy reached the end.
    value[n - 1] = 0xEE;

    for (DWORD length : {n, n + 1}) {
        SCOPED_TRACE(length);
        NodePtr leaf(new NodeEx);
        leaf->byTag = 0x04;
        leaf->pValue = std::move(value);
        leaf->nValueLength = leaf->nEncodedContentLength = length;
        std::vector<NodePtr> children;
        children.push_back(std::move(leaf));
        // AddChild accepts both lengths, so the refusal in the second round comes from the
        // encoder.
        NodePtr root = Constructed(0x30, std::move(children));

        BYTE* data = nullptr;
        DWORD size = 0;
        int depth = 0;
        ErrorCode code = EncodeASN1ToMemory(root.get(), &data, &size, &depth);
        std::unique_ptr<BYTE[]> owner(data);
        EXPECT_EQ(0, depth);
        if (length == n) {
            ASSERT_EQ(VELM_OK, code);
            ASSERT_EQ(MAX_ASN1_DATA_MEMORY_SIZE, size);
            // The outer length 031ffffa is the inner one, 031ffff4, plus the 6 octets of the inner
            // header. Adding the outer header's 6 gives 03200000, exactly the limit.
            EXPECT_EQ("30 84 03 1f ff fa 04 84 03 1f ff f4 5a", ToHex(data, 13));
            EXPECT_EQ(0xEE, data[size - 1]);
        } else {
            EXPECT_EQ(VELM_E_DATA_LENGTH_EXCEEDED, code);
            EXPECT_EQ(nullptr, data);
        }
        // Without this the second round would move an empty pointer into its leaf.
        value = std::move(root->vetNodes[0]->pValue);
    }
}

TEST(EncodeASN1ToMemory, Writes128LevelsAndRefuses129)
{
    Bytes out;
    int depth = 0;
    ASSERT_EQ(VELM_OK, ToMemory(BuiltNested(128).get(), &out, &depth));
    EXPECT_EQ(0, depth);
    // The two trees differ in their innermost node, 05 00 against 30 00, which has the same size,
    // so the totals must match.
    ASSERT_EQ(Nested(128).size(), out.size());
    EXPECT_EQ("05 00", ToHex(&out[out.size() - 2], 2));
    EXPECT_EQ(-1, FromMemory(out).code); // the reader stops one level earlier

    depth = 0;
    EXPECT_EQ(VELM_E_RECURSION_TOO_DEEP, ToMemory(BuiltNested(129).get(), &out, &depth));
    EXPECT_EQ(0, depth);
    Bytes file;
    EXPECT_EQ(VELM_E_RECURSION_TOO_DEEP, ToFile(BuiltNested(129).get(), &file));

    // The counter starts where the caller left it; without one, nesting is not limited.
    depth = 100;
    // 100 + 29 = 129, one past the limit of 128. After the refusal the counter is back at the
    // caller's 100, not at 0.
    EXPECT_EQ(VELM_E_RECURSION_TOO_DEEP, ToMemory(BuiltNested(29).get(), &out, &depth));
    EXPECT_EQ(100, depth);
    EXPECT_EQ(VELM_OK, ToMemory(BuiltNested(300).get(), &out, nullptr));
}

// Lengths recorded in the tree are what the array is sized from: a tree that disagrees with
// itself must fail without writing outside the array (AddressSanitizer watches).
TEST(EncodeASN1ToMemory, RefusesTreesWhoseLengthsDisagree)
{
    {
        NodePtr leaf = Leaf(0x04, Bytes(40, 0x11));
        // The leaf still owns 40 octets but claims 8, so the root records 2 + 8 = 10. Raising the
        // claim to 40 afterwards makes the leaf larger than the array sized for it, while reading
        // its value stays within bounds.
        leaf->nValueLength = leaf->nEncodedContentLength = 8;
        std::vector<NodePtr> children;
        children.push_back(std::move(leaf));
        NodePtr root = Constructed(0x30, std::move(children));
        root->vetNodes[0]->nEncodedContentLength = 40; // grown after it was added
        Bytes out;
        EXPECT_EQ(-1, ToMemory(root.get(), &out));
    }
    {
        std::vector<NodePtr> children;
        children.push_back(Leaf(0x02, Hex("05")));
        NodePtr root = Constructed(0x30, std::move(children));
        // The child fills 3 octets and the root now promises 7. An array that is not filled up
        // must count as a failure as well.
        root->nEncodedContentLength += 4; // promises more than the tree holds
        Bytes out;
        EXPECT_EQ(-1, ToMemory(root.get(), &out));
    }
    {
        Bytes der = Asn1Fixture("rsa-cert.der");
        Parsed parsed = FromMemory(der);
        ASSERT_EQ(VELM_OK, parsed.code);
        Bytes out;
        EXPECT_EQ(-1, ToMemory(parsed.root.get(), &out)); // parsed trees record no content
    }
    {
        // ToMemory passes in a null pointer; here it is non-null on entry and the encoder answers
        // -1. The value points to no array, so it must not be given to an owner.
        BYTE* data = reinterpret_cast<BYTE*>(1);
        DWORD size = 0;
        NodePtr leaf = Leaf(0x05, {});
        EXPECT_EQ(-1, EncodeASN1ToMemory(leaf.get(), &data, &size, nullptr));
        EXPECT_EQ(-1, EncodeASN1ToMemory(nullptr, &data, &size, nullptr));
    }
}

// The envelope of a file ends with a leaf whose value is appended afterwards.
TEST(EncodeASN1, WritesOnlyTheHeaderOfAHeaderOnlyLeaf)
{
    // nValueLength alone is set. nEncodedContentLength stays 0, which tells the encoder to write
    // the length octets for 300 but no value.
    NodePtr tail(new NodeEx);
    tail->byTag = 0x80;
    tail->nValueLength = 300;
    std::vector<NodePtr> children;
    children.push_back(Leaf(0x02, Hex("05")));
    children.push_back(std::move(tail));
    NodePtr root = Constructed(0x30, std::move(children));
    // 3 for the INTEGER, 4 for the header 80 82 01 2c and 300 for the value give 307, or 0133 in
    // the root's length octets. The second sum leaves out the 300 octets that the encoder does not
    // write itself.
    EXPECT_EQ(3u + 4 + 300, root->nValueLength);
    EXPECT_EQ(3u + 4, root->nEncodedContentLength);

    ExpectEncodesTo(root.get(), Hex("30 82 01 33 02 01 05 80 82 01 2c"));
}

TEST(EncodeASN1ToFile, CopiesFileValuesInBlocks)
{
    // Two full blocks and a short third one, so the copy loop has to handle a last read smaller
    // than its block.
    Bytes content(2 * ASN1_FILE_COPY_BLOCK_SIZE + 5);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<BYTE>(i * 7 + i / 251);
    TempFile source(content);

    NodePtr leaf(new NodeEx);
    leaf->byTag = 0x04;
    // The leaf has no value of its own, just a file and the default offset. Both encoders read the
    // same file one after the other, so the second must not depend on where the first left the
    // position.
    leaf->fpSourceFile = source.Get();
    leaf->nValueLength = leaf->nEncodedContentLength = static_cast<DWORD>(content.size());
    std::vector<NodePtr> children;
    children.push_back(Leaf(0x06, Hex("2a 03")));
    children.push_back(std::move(leaf));
    NodePtr root = Constructed(0x30, std::move(children));

    ExpectEncodesTo(root.get(), Tlv(0x30, Cat({Hex("06 02 2a 03"), Tlv(0x04, content)})));
}

// A source file shorter than its node says: the copy must end with a failure, not spin.
TEST(EncodeASN1ToFile, FailsWhenTheSourceFileIsShort)
{
    TempFile source(Hex("01 02 03 04 05"));
    NodePtr leaf(new NodeEx);
    leaf->byTag = 0x04;
    leaf->fpSourceFile = source.Get();
    // Claims 10 octets where the file has 5.
    leaf->nValueLength = leaf->nEncodedContentLength = 10;
    Bytes out;
    EXPECT_EQ(-1, ToFile(leaf.get(), &out));
    EXPECT_EQ(-1, ToMemory(leaf.get(), &out));
}

TEST(DuplicateNodeEx, GivesEachTreeItsOwnValues)
{
    std::vector<NodePtr> children;
    children.push_back(Leaf(0x02, Hex("01")));
    children.push_back(Leaf(0x04, Hex("aa bb cc")));
    NodePtr original = Constructed(0x30, std::move(children));
    Bytes before;
    ASSERT_EQ(VELM_OK, ToMemory(original.get(), &before));

    NodeEx* pCopy = nullptr;
    // A last argument of 1 copies the whole subtree; 0 copies the node alone.
    ASSERT_EQ(VELM_OK, DuplicateNodeEx(original.get(), &pCopy, 1));
    NodePtr copy(pCopy);
    EXPECT_NE(original->vetNodes[1]->pValue.get(), copy->vetNodes[1]->pValue.get());
    original.reset(); // the copy must not depend on it
    Bytes after;
    ASSERT_EQ(VELM_OK, ToMemory(copy.get(), &after));
    EXPECT_EQ(before, after);
    EXPECT_EQ(copy.get(), copy->vetNodes[0]->pParent);
    EXPECT_EQ(nullptr, copy->pParent);

    NodeEx* pShallow = nullptr;
    ASSERT_EQ(VELM_OK, DuplicateNodeEx(copy.get(), &pShallow, 0));
    NodePtr shallow(pShallow);
    EXPECT_TRUE(shallow->vetNodes.empty());
    // The shallow copy keeps the length of children it no longer has, so its lengths do not
    // describe its own content.
    EXPECT_EQ(copy->nValueLength, shallow->nValueLength);
    EXPECT_EQ(-1, DuplicateNodeEx(nullptr, &pShallow, 1));
}

TEST(DuplicateNodeEx, CopiesParsedNodesThatOutliveTheirTree)
{
    Bytes der = Hex("30 0a 02 01 05 30 05 04 03 61 62 63");
    Parsed parsed = FromMemory(der);
    ASSERT_EQ(VELM_OK, parsed.code);
    NodeEx* pCopy = nullptr;
    // The copy keeps its offsets into the original source instead of starting from 0: the inner
    // SEQUENCE has its value at 7 and the OCTET STRING at 9.
    ASSERT_EQ(VELM_OK, DuplicateNodeEx(parsed.root->vetNodes[1].get(), &pCopy, 1));
    NodePtr copy(pCopy);
    // Removes the tree but not der, which stays alive for the reads below.
    parsed.root.reset();
    EXPECT_EQ("30@7+5[04@9+3]", Shape(copy.get()));
    Bytes value(3);
    ASSERT_EQ(VELM_OK, ReadNodeSourceEx(copy->vetNodes[0].get(), copy->vetNodes[0]->ullValueOffset,
                                        3, value.data()));
    EXPECT_EQ("61 62 63", ToHex(value));
    // The source has 12 octets and 10 + 3 = 13, so the range is checked against the source, not
    // against the node.
    EXPECT_EQ(-1, ReadNodeSourceEx(copy.get(), 10, 3, value.data())); // beyond the source
}

TEST(AddChild, GrowsTheParentByTheChildsWholeTLV)
{
    NodePtr parent(new NodeEx);
    parent->byTag = 0x30;
    NodePtr child = Leaf(0x04, Bytes(200, 0));
    // A null child is accepted and changes nothing. With a null parent the call fails and the
    // child stays with the caller, which is why it can be released into the next call.
    EXPECT_EQ(VELM_OK, AddChild(parent.get(), nullptr));
    EXPECT_EQ(-1, AddChild(nullptr, child.get()));
    ASSERT_EQ(VELM_OK, AddChild(parent.get(), child.release()));
    // 200 octets need the header 04 81 c8, hence 3 + 200.
    EXPECT_EQ(203u, parent->nValueLength);
    EXPECT_EQ(203u, parent->nEncodedContentLength);

    NodePtr huge(new NodeEx);
    huge->byTag = 0x04;
    huge->nValueLength = 0x7FFFFFF0; // header-only, as a file's content would be
    // With its 6 header octets the child still fits below 0x7FFFFFFF; the 203 octets already in
    // the parent push the sum past it. A refused child is not taken over, so huge keeps and frees
    // it.
    EXPECT_EQ(VELM_E_DATA_LENGTH_EXCEEDED, AddChild(parent.get(), huge.get()));
    EXPECT_EQ(1u, parent->vetNodes.size());
}

TEST(GetFileSize_Ex, MeasuresAndRewinds)
{
    for (const Bytes& content : {Bytes{}, Hex("61 62 63")}) {
        SCOPED_TRACE(content.size());
        TempFile file(content);
        // Moves the position away from the start so that the rewind can be seen.
        std::fseek(file.Get(), 0, SEEK_END);
        DWORD size = 99;
        ASSERT_EQ(VELM_OK, GetFileSize_Ex(file.Get(), &size));
        EXPECT_EQ(content.size(), size);
        EXPECT_EQ(0, std::ftell(file.Get()));
    }
    DWORD size = 0;
    EXPECT_EQ(87, GetFileSize_Ex(nullptr, &size));
}

// Decode, rebuild as a built tree, encode: the same octets, in memory and to a file.
TEST(ASN1EngineEx, RoundTripsWhatOpensslWrites)
{
    for (const char* name :
         {"rsa-cert.der", "sm2-cert.der", "rsa-req.der", "sm2-req.der", "rsa-signed.der",
          "rsa-env.der", "rsa-env-two.der", "sm2-env.der", "sm2-cipher.der"}) {
        SCOPED_TRACE(name);
        Bytes der = Asn1Fixture(name);
        // A fixture that cannot be opened reads as empty, so this separates a wrong source
        // directory from a decoding fault.
        ASSERT_FALSE(der.empty());
        Parsed parsed = FromMemory(der);
        ASSERT_EQ(VELM_OK, parsed.code);
        EXPECT_EQ(static_cast<int>(der.size()), parsed.root->nTotalSize);
        ExpectEncodesTo(Rebuild(parsed.root.get()).get(), der);
    }
}

TEST(ASN1EngineEx, ReadsTheSameTreeFromMemoryAndFile)
{
    // Includes BER files, which the round trip leaves out: comparing shapes does not need the
    // lengths to be written back.
    for (const char* name : {"rsa-cert.der", "rsa-signed.der", "rsa-signed-ber.der",
                             "rsa-env-ber.der", "sm2-env.der"}) {
        SCOPED_TRACE(name);
        Bytes der = Asn1Fixture(name);
        Parsed m = FromMemory(der);
        ASSERT_EQ(VELM_OK, m.code);
        TempFile file(der);
        Parsed f = FromFile(file.Get());
        ASSERT_EQ(VELM_OK, f.code);
        EXPECT_EQ(Shape(m.root.get()), Shape(f.root.get()));
    }
}

} // namespace
