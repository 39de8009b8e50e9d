/*
 * Checks the engine built on Node: its length and TLV writers against known octets, and its memory
 * decoder against tables of good and malformed input, nesting limits and fixtures. Decode wraps
 * the raw root in an owner, and Shape turns a tree into text for comparison. There is no tree
 * encoder under test here, so Reencode rebuilds the octets from the parsed nodes with the engine's
 * length writer. The last test sets the decoder against the NodeEx engine on the same input.
 */
#include "sdk/codec/ASN1Engine.h"

#include "sdk/codec/ASN1EngineEx.h"
#include "tests/sdk/codec/Asn1TestSupport.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace asn1test;

// Copies the octets and frees the array, so it may be called once per result.
Bytes TakeBytes(BYTE* p, DWORD n)
{
    std::unique_ptr<BYTE[]> owner(p);
    return Bytes(p, p + n);
}

TEST(CalculateASNValueLength, GivesTheMinimalLengthOctets)
{
    for (const auto& c : kLengthEncodings) {
        if (c.length == 0 || c.length > 0xFFFFFFFF) continue; // 32-bit, non-zero lengths only
        SCOPED_TRACE(c.length);
        BYTE* p = nullptr;
        DWORD n = 0;
        ASSERT_EQ(VELM_OK, CalculateASNValueLength(static_cast<DWORD>(c.length), &p, &n));
        EXPECT_EQ(c.octets, ToHex(TakeBytes(p, n)));
    }
    BYTE* p = nullptr;
    DWORD n = 0;
    // Zero is refused here, although EncodeASN1Length gives 00 for it. Callers have to write that
    // octet themselves, as Reencode does.
    EXPECT_EQ(E_FAIL, CalculateASNValueLength(0, &p, &n));
    EXPECT_EQ(nullptr, p);
}

TEST(ASN1Encode, WrapsOneValueInOneTLV)
{
    const Bytes value = Hex("ab");
    // The accepted tags. 0x7730 shows that the low octet alone is written: the result starts with
    // 30.
    for (DWORD tag :
         {0x02u, 0x04u, 0x06u, 0x0Cu, 0x13u, 0x16u, 0x1Eu, 0x30u, 0x31u, 0x80u, 0xA0u, 0x7730u}) {
        SCOPED_TRACE(tag);
        BYTE* p = nullptr;
        DWORD n = 0;
        ASSERT_EQ(VELM_OK, ASN1Encode(tag, value.data(), 1, &p, &n));
        EXPECT_EQ(Cat({{static_cast<BYTE>(tag)}, Hex("01 ab")}), TakeBytes(p, n));
    }

    Bytes big(200, 0x5A);
    BYTE* p = nullptr;
    DWORD n = 0;
    ASSERT_EQ(VELM_OK, ASN1Encode(0x30, big.data(), 200, &p, &n));
    // 200 is c8 and does not fit the short form, which ends at 127, so 81 comes before it.
    EXPECT_EQ(Cat({Hex("30 81 c8"), big}), TakeBytes(p, n));
}

TEST(ASN1Encode, RefusesOtherTagsAndEmptyValues)
{
    const Bytes value = Hex("00");
    // The tag list is closed: context tags 80 and a0 pass in the test above, their neighbours 81
    // and a3 do not.
    for (DWORD tag : {0x05u, 0x01u, 0x03u, 0x17u, 0x81u, 0xA3u, 0x24u}) {
        SCOPED_TRACE(tag);
        BYTE* p = nullptr;
        DWORD n = 0;
        EXPECT_EQ(E_FAIL, ASN1Encode(tag, value.data(), 1, &p, &n));
        EXPECT_EQ(nullptr, p);
    }
    BYTE* p = nullptr;
    DWORD n = 0;
    // 04 is an accepted tag, so this failure comes from the length of 0.
    EXPECT_EQ(E_FAIL, ASN1Encode(0x04, value.data(), 0, &p, &n));
    EXPECT_EQ(nullptr, p);
}

// As in the other engine's tests, root may be set although code reports a failure.
struct Decoded {
    ErrorCode code;
    std::unique_ptr<Node> root;
};

// Callers that pass a temporary look at node fields alone. Reencode reads through pbySourceBuffer,
// so its caller keeps the octets alive as long as the tree.
Decoded Decode(const Bytes& der)
{
    Node* p = nullptr;
    ErrorCode code = DecodeASN1Memory(&p, der.data(), static_cast<DWORD>(der.size()));
    return {code, std::unique_ptr<Node>(p)};
}

TEST(DecodeASN1Memory, ParsesDerAndLimitedBer)
{
    // In the last row the NULL's own length octet is followed by zeros. A plain search for two
    // zero octets would stop one too early; stepping over the child 05 00 first gives the inner
    // value 2 + 2 = 4 octets and the outer one 6 + 2 = 8.
    const struct {
        const char* der;
        const char* shape;
    } cases[] = {
        {"30 03 02 01 05", "30@2+3[02@4+1]"},
        // Indefinite: the end-of-contents octets are counted into the value.
        {"30 80 02 01 05 00 00", "30@2+5[02@4+1]"},
        {"30 03 02 01 05 ff ff", "30@2+3[02@4+1]"},
        {"04 80 41 42 00 00", "04@2+4"},
        {"30 81 03 02 01 05", "30@3+3[02@5+1]"},
        {"30 84 00 00 00 03 02 01 05", "30@6+3[02@8+1]"},
        {"a0 05 30 03 01 01 ff", "a0@2+5[30@4+3[01@6+1]]"},
        {"30 80 30 80 05 00 00 00 00 00", "30@2+8[30@4+4[05@6+0]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.der);
        Decoded d = Decode(Hex(c.der));
        ASSERT_EQ(VELM_OK, d.code);
        EXPECT_EQ(c.shape, Shape(d.root.get()));
    }
    Decoded d = Decode(Hex("30 80 02 01 05 00 00"));
    EXPECT_EQ(7, d.root->nTotalSize);
    EXPECT_EQ(0, d.root->wInfiniteLength);
    EXPECT_EQ(d.root.get(), d.root->vetNodes[0]->pParent);
}

TEST(DecodeASN1Memory, TracesEveryNodeAndTheStepThatFailed)
{
    // Must exist before the decode so that its traces are captured.
    TraceCapture capture(0xF);
    // The root promises 4 octets: a whole INTEGER and a lone tag 02. Two nodes are traced, then
    // the read of the missing length octet fails.
    EXPECT_EQ(-1, Decode(Hex("30 04 02 01 05 02")).code);
    const std::string text = capture.Text();
    EXPECT_NE(std::string::npos, text.find("PrintNode: node = tag 0x30, length 4, offset 2"));
    EXPECT_NE(std::string::npos, text.find("PrintNode: node = tag 0x02, length 1, offset 4"));
    EXPECT_NE(std::string::npos, text.find("(GetASN1ValueLength -- Read length octet)"));
}

TEST(DecodeASN1Memory, RefusesMalformedInput)
{
    // The code tells how far the decoder came. A fault in the outer header gives ASN1_E_OUTER_TLV
    // and no root; anything later gives -1 with a partial tree. An outer length beyond the buffer
    // counts as later here, whereas the NodeEx engine hands back no root for it.
    const struct {
        const char* der;
        ErrorCode code;
        bool rootHandedBack;
    } cases[] = {
        {"30 00", ASN1_E_OUTER_TLV, false},                         // shorter than three octets
        {"30 85 00 00 00 00 03 02 01 05", ASN1_E_OUTER_TLV, false}, // five length octets
        {"30 84 00 00 00", ASN1_E_OUTER_TLV, false},                // length octets cut off
        {"30 05 02 01 05", -1, true},                               // claims more than the buffer
        {"30 84 ff ff ff ff 00", -1, true},       // a definite length of 0xFFFFFFFF
        {"30 06 02 85 00 00 00 00 01", -1, true}, // five length octets inside
        {"30 03 02 02 05", -1, true},             // child runs past the end
        {"30 05 30 04 02 01 05", -1, true},       // grandchild runs past the buffer
        {"30 07 30 03 02 01 05 02 01", -1, true}, // truncated second child
        {"30 04 30 03 02 01 05", -1, true},       // child ends beyond its parent
        {"30 01 02 00", -1, true},                // length octet outside the parent
        {"30 80 02 01 05", -1, true},             // no end-of-contents
        {"30 80 02 01 05 00", -1, true},          // half an end-of-contents
        {"04 80 41 42 00 41", -1, true},          // indefinite primitive, no zero pair
        {"30 02 04 80 00 00", -1, true},          // indefinite child beyond its parent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.der);
        Decoded d = Decode(Hex(c.der));
        EXPECT_EQ(c.code, d.code);
        EXPECT_EQ(c.rootHandedBack, d.root != nullptr);
    }
    Node* p = nullptr;
    EXPECT_EQ(ASN1_E_OUTER_TLV, DecodeASN1Memory(&p, nullptr, 0));
    // The buffer holds a whole TLV, but the size passed is 2, and the size decides.
    EXPECT_EQ(ASN1_E_OUTER_TLV, DecodeASN1Memory(&p, Hex("30 01 05").data(), 2));
}

TEST(DecodeASN1Memory, Parses255LevelsAndRefuses256)
{
    Decoded ok = Decode(Nested(255));
    EXPECT_EQ(VELM_OK, ok.code);
    Decoded deep = Decode(Nested(256));
    EXPECT_EQ(-1, deep.code);
    // The tree built up to the limit is handed back and has to be freed.
    ASSERT_NE(nullptr, deep.root);

    // Wide and shallow: 300 nodes in ten levels.
    Bytes leaves;
    // 290 leaves, one SET and nine SEQUENCEs make 300 nodes, more than the 255 levels allowed, so
    // the limit must follow depth and not the number of nodes.
    for (int i = 0; i < 290; ++i)
        leaves.insert(leaves.end(), {0x02, 0x01, static_cast<BYTE>(i)});
    Bytes der = Tlv(0x31, leaves);
    for (int i = 0; i < 9; ++i)
        der = Tlv(0x30, der);
    EXPECT_EQ(VELM_OK, Decode(der).code);
}

// The encoding of a parsed tree, rebuilt with the engine's own length octets.
Bytes Reencode(const Node* p)
{
    Bytes value;
    if (p->vetNodes.empty()) {
        value.assign(p->pbySourceBuffer + p->ullValueOffset,
                     p->pbySourceBuffer + p->ullValueOffset + p->nValueLength);
    } else {
        // The length comes from the rebuilt children, not from nValueLength, so a wrongly split
        // child shows up in the octets. An indefinite parent would lose its end-of-contents pair,
        // which is no child.
        for (const auto& child : p->vetNodes) {
            Bytes c = Reencode(child.get());
            value.insert(value.end(), c.begin(), c.end());
        }
    }
    Bytes out{p->byTag};
    // The engine's length writer refuses 0.
    if (value.empty()) {
        out.push_back(0);
    } else {
        BYTE* pLength = nullptr;
        DWORD nLength = 0;
        EXPECT_EQ(VELM_OK,
                  CalculateASNValueLength(static_cast<DWORD>(value.size()), &pLength, &nLength));
        Bytes length = TakeBytes(pLength, nLength);
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

TEST(DecodeASN1Memory, RoundTripsWhatOpensslWrites)
{
    for (const char* name : {"rsa-cert.der", "sm2-cert.der", "rsa-req.der", "sm2-req.der",
                             "rsa-signed.der", "rsa-env.der", "sm2-env.der", "sm2-cipher.der"}) {
        SCOPED_TRACE(name);
        Bytes der = Asn1Fixture(name);
        ASSERT_FALSE(der.empty());
        Decoded d = Decode(der);
        ASSERT_EQ(VELM_OK, d.code);
        // The root must span the whole fixture; octets left over at the end would otherwise go
        // unnoticed.
        EXPECT_EQ(static_cast<int>(der.size()), d.root->nTotalSize);
        EXPECT_EQ(der, Reencode(d.root.get()));
    }
}

// Both engines see the same tree in everything openssl writes, BER included.
TEST(DecodeASN1Memory, AgreesWithTheOtherEngine)
{
    for (const char* name : {"rsa-cert.der", "sm2-req.der", "rsa-signed.der", "rsa-signed-ber.der",
                             "rsa-env-ber.der", "sm2-env.der"}) {
        SCOPED_TRACE(name);
        Bytes der = Asn1Fixture(name);
        Decoded d = Decode(der);
        ASSERT_EQ(VELM_OK, d.code);
        NodeEx* pEx = nullptr;
        ASSERT_EQ(VELM_OK, DecodeASN1MemoryEx(der.data(), static_cast<DWORD>(der.size()), &pEx));
        std::unique_ptr<NodeEx> ex(pEx);
        // Shape compares tags, offsets and lengths but not values. That is enough here, as both
        // trees come from the same octets.
        EXPECT_EQ(Shape(ex.get()), Shape(d.root.get()));
    }
}

} // namespace
