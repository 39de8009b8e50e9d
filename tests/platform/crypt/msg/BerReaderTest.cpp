// BER identifier and length octets, the push reader against the in-memory reader, and object
// identifiers (X.690 examples and OIDs of RFC 5652 / RFC 3370).
#include "platform/crypt/msg/BerReader.h"

#include "platform/core/WinError.h"
#include "platform/crypt/msg/CmsEncoding.h"
#include "tests/platform/crypt/msg/CmsTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

namespace {

// Checks the BER layer on short hex strings: single headers, the event stream of the push reader,
// whole elements in memory, and object identifiers. FromHex turns each string into bytes, giving
// an empty result for text it cannot convert. ReadEvents feeds CBerStreamReader in pieces of a
// chosen size and joins neighbouring data events, so that event lists from different splits can be
// compared. Most failure rows expect one exact code, because callers have to tell missing input
// from malformed input.
Bytes FromHex(const std::string& hex)
{
    long len = 0;
    unsigned char* p = OPENSSL_hexstr2buf(hex.c_str(), &len);
    Bytes b(p, p + (p != nullptr ? len : 0));
    OPENSSL_free(p);
    return b;
}

TEST(BerHeader, ParsesIdentifierAndLength)
{
    // In "BF87680100" the tag octets 87 68 give 7 * 128 + 104 = 1000, and the length octet 01
    // follows, so the header has four octets. In the row with eight length octets, leading zeros
    // are accepted and the value is 0x100.
    struct Row {
        const char* hex;
        BYTE bIdentifier;
        DWORD dwTag;
        bool fConstructed, fIndefinite;
        ULONGLONG cbContent;
        DWORD cbHeader;
    } rows[] = {
        {"3000", 0x30, 16, true, false, 0, 2},
        {"047F", 0x04, 4, false, false, 127, 2},
        {"048180", 0x04, 4, false, false, 128, 3},
        {"04810A", 0x04, 4, false, false, 10, 3}, // BER allows the long form for short lengths
        {"3080", 0x30, 16, true, true, 0, 2},
        {"A0830100000000", 0xA0, 0, true, false, 0x10000, 5},
        {"5F1F00", 0x5F, 31, false, false, 0, 3},      // high tag number form
        {"BF87680100", 0xBF, 1000, true, false, 1, 4}, // two tag-number octets
        {"0488000000000000010000", 0x04, 4, false, false, 0x100, 10},
        {"0000", 0x00, 0, false, false, 0, 2}, // end of contents
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hex);
        const Bytes b = FromHex(row.hex);
        BerHeader h;
        // Only the header has to be present: "047F" is accepted although none of its 127 content
        // bytes are there.
        ASSERT_EQ(ParseBerHeader(b.data(), b.size(), &h), S_OK);
        EXPECT_EQ(h.bIdentifier, row.bIdentifier);
        EXPECT_EQ(h.dwTagNumber, row.dwTag);
        EXPECT_EQ(h.fConstructed, row.fConstructed);
        EXPECT_EQ(h.fIndefinite, row.fIndefinite);
        EXPECT_EQ(h.cbContent, row.cbContent);
        EXPECT_EQ(h.cbHeader, row.cbHeader);
        // Every shorter prefix asks for more.
        for (size_t n = 0; n < row.cbHeader; ++n)
            EXPECT_EQ(ParseBerHeader(b.data(), n, &h), S_FALSE) << n;
    }
}

TEST(BerHeader, RejectsMalformedHeaders)
{
    // The high tag form is for numbers from 31 up, so 1E (30) is refused in it, and a leading 0x80
    // would add only zero bits. Five tag octets carry 35 bits, more than a DWORD holds. An end of
    // contents marker is exactly two zero octets, so tag 0 with any other length octet is corrupt.
    struct Row {
        const char* hex;
        HRESULT hr;
    } rows[] = {
        {"0480", CRYPT_E_ASN1_CORRUPT},                 // primitive with indefinite length
        {"30FF", CRYPT_E_ASN1_CORRUPT},                 // reserved length octet
        {"3089010000000000000000", CRYPT_E_ASN1_LARGE}, // nine length octets
        {"04884000000000000001", CRYPT_E_ASN1_LARGE},   // beyond 2^62
        {"1F8001", CRYPT_E_ASN1_BADTAG},                // tag number padded with 0x80
        {"1F1E00", CRYPT_E_ASN1_BADTAG},                // low number in the high form
        {"1F8181818101", CRYPT_E_ASN1_LARGE},           // tag number of five octets
        {"0001", CRYPT_E_ASN1_CORRUPT},                 // tag 0 that is not end of contents
        {"0080", CRYPT_E_ASN1_CORRUPT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hex);
        const Bytes b = FromHex(row.hex);
        BerHeader h;
        EXPECT_EQ(ParseBerHeader(b.data(), b.size(), &h), row.hr);
    }
}

// An event with its own copy of the raw bytes, so that it can be kept and compared after the
// reader has moved on.
struct Flat {
    BerEventKind kind;
    DWORD dwDepth;
    BYTE bIdentifier;
    Bytes raw;
    bool operator==(const Flat&) const = default;
};

// All events of the input given in pieces of cbPiece bytes, data events joined.
HRESULT ReadEvents(const Bytes& in, size_t cbPiece, std::vector<Flat>* pEvents)
{
    CBerStreamReader reader;
    // The second condition gives empty input one pass through the loop, which the break at the end
    // then leaves. For other input cbPiece must be at least 1, or done would never advance.
    for (size_t done = 0; done < in.size() || done == 0;) {
        const BYTE* pb = in.data() + done;
        size_t cb = std::min(cbPiece, in.size() - done);
        done += cb;
        // One piece can hold several events. Next moves pb and cb forward, and a call without an
        // event means the piece is used up and the next one is needed.
        for (;;) {
            BerEvent ev;
            bool fEvent = false;
            const HRESULT hr = reader.Next(pb, cb, &ev, &fEvent);
            if (FAILED(hr)) return hr;
            if (!fEvent) break;
            Flat f{ev.kind, ev.dwDepth, ev.header.bIdentifier,
                   Bytes(ev.pbRaw, ev.pbRaw + ev.cbRaw)};
            // How often content is reported depends on where the pieces are cut, so adjoining data
            // events are merged. Data of different elements stays apart, because End and Begin
            // events lie between.
            if (f.kind == BerEventKind::Data && !pEvents->empty() &&
                pEvents->back().kind == BerEventKind::Data) {
                pEvents->back().raw.insert(pEvents->back().raw.end(), f.raw.begin(), f.raw.end());
            } else {
                pEvents->push_back(std::move(f));
            }
        }
        if (in.empty()) break;
    }
    // Input that stops inside an element raises no error in Next, as more could follow; only here
    // is it known to be the end.
    return reader.IsComplete() ? S_OK : CRYPT_E_ASN1_EOD;
}

TEST(BerStreamReader, GivesTheSameEventsForAnySplit)
{
    // SEQUENCE (indefinite) { [0] constructed (definite) { OCTET STRING "ab", OCTET STRING
    // (constructed, indefinite) { OCTET STRING "c" } }, NULL }
    const Bytes in = FromHex("3080A00B04026162248004016300000500"
                             "0000");
    std::vector<Flat> whole;
    ASSERT_EQ(ReadEvents(in, in.size(), &whole), S_OK);
    // An element's Begin and End have the same depth, and children are one deeper. The End of an
    // indefinite element carries its 0000 marker, that of a definite one carries nothing. The
    // empty NULL gives no data event.
    const std::vector<Flat> expected = {
        {BerEventKind::Begin, 0, 0x30, FromHex("3080")},
        {BerEventKind::Begin, 1, 0xA0, FromHex("A00B")},
        {BerEventKind::Begin, 2, 0x04, FromHex("0402")},
        {BerEventKind::Data, 2, 0x04, FromHex("6162")},
        {BerEventKind::End, 2, 0x04, {}},
        {BerEventKind::Begin, 2, 0x24, FromHex("2480")},
        {BerEventKind::Begin, 3, 0x04, FromHex("0401")},
        {BerEventKind::Data, 3, 0x04, FromHex("63")},
        {BerEventKind::End, 3, 0x04, {}},
        {BerEventKind::End, 2, 0x24, FromHex("0000")},
        {BerEventKind::End, 1, 0xA0, {}},
        {BerEventKind::Begin, 1, 0x05, FromHex("0500")},
        {BerEventKind::End, 1, 0x05, {}},
        {BerEventKind::End, 0, 0x30, FromHex("0000")},
    };
    EXPECT_EQ(whole, expected);
    // Piece sizes from 1 to 18 for the 19 bytes; size 1 cuts through each header and each end
    // marker.
    for (size_t piece = 1; piece < in.size(); ++piece) {
        SCOPED_TRACE(piece);
        std::vector<Flat> split;
        ASSERT_EQ(ReadEvents(in, piece, &split), S_OK);
        EXPECT_EQ(split, expected);
    }
    // The in-memory reader finds the same extent.
    const BYTE* pb = in.data();
    size_t cb = in.size();
    BerTlv tlv;
    ASSERT_EQ(ReadBerTlv(pb, cb, BER_SEQUENCE, &tlv), S_OK);
    EXPECT_EQ(cb, 0u);
    // The content leaves out the two header octets and the two end octets: 19 - 4 = 15.
    EXPECT_EQ(tlv.cbContent, in.size() - 4);
}

TEST(BerStreamReader, RejectsStructureErrors)
{
    // In the first row the child needs 2 + 4 bytes but the parent holds 3. In the second the
    // parent holds one byte, while a header takes at least two.
    struct Row {
        const char* name;
        Bytes in;
        HRESULT hr;
    } rows[] = {
        {"child longer than parent", FromHex("30030404616263"), CRYPT_E_ASN1_CORRUPT},
        {"header crossing the parent's end",
         FromHex("3001"
                 "0400"),
         CRYPT_E_ASN1_CORRUPT},
        {"end of contents in a definite element", FromHex("30020000"), CRYPT_E_ASN1_CORRUPT},
        {"end of contents at the top", FromHex("0000"), CRYPT_E_ASN1_CORRUPT},
        {"bytes after the element", FromHex("300000"), CRYPT_E_ASN1_CORRUPT},
        {"nesting beyond the bound",
         [] {
             Bytes b;
             // The condition <= opens one level more than BER_MAX_DEPTH. None of the levels is
             // closed, so without the bound the result would be CRYPT_E_ASN1_EOD.
             for (DWORD i = 0; i <= BER_MAX_DEPTH; ++i) {
                 b.push_back(0x30);
                 b.push_back(0x80);
             }
             return b;
         }(),
         CRYPT_E_ASN1_LARGE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Byte by byte and all at once: the error must not depend on the split.
        for (size_t piece : {size_t{1}, row.in.size()}) {
            std::vector<Flat> events;
            EXPECT_EQ(ReadEvents(row.in, piece, &events), row.hr);
        }
    }
}

TEST(BerTlv, ReadsIndefiniteElementsAndRejectsTruncation)
{
    const Bytes in = FromHex("2480040161248004016200000000");
    const BYTE* pb = in.data();
    size_t cb = in.size();
    BerTlv tlv;
    ASSERT_EQ(ReadBerTlv(pb, cb, &tlv), S_OK);
    Bytes octets;
    // Joins the segments across nesting levels: "a" lies directly in the outer string, "b" in an
    // inner constructed one, and the result is "ab".
    ASSERT_EQ(ReadBerOctets(tlv, &octets), S_OK);
    EXPECT_EQ(octets, FromHex("6162"));
    for (size_t n = 0; n < in.size(); ++n) {
        SCOPED_TRACE(n);
        // Both are set anew in each round because ReadBerTlv moves them. A prefix is an error
        // here, not a request for more as in ParseBerHeader, since the buffer is all there is.
        pb = in.data();
        cb = n;
        EXPECT_EQ(ReadBerTlv(pb, cb, &tlv), CRYPT_E_ASN1_EOD);
    }
}

TEST(ObjectIdentifier, EncodesAndDecodes)
{
    // The hex holds content octets only, without tag and length. The first two arcs share one
    // value: 1.2 gives 40 + 2 = 0x2A, and 2.999 gives 80 + 999 = 1079 = 8 * 128 + 55, written as
    // 88 37.
    struct Row {
        const char* oid;
        const char* hex;
    } rows[] = {
        {"1.2.840.113549.1.7.3", "2A864886F70D010703"}, // envelopedData
        {"1.2.840.113549.3.7", "2A864886F70D0307"},     // des-ede3-cbc
        {"1.2.840.113549.3.4", "2A864886F70D0304"},     // rc4
        {"2.16.840.1.101.3.4.1.42", "60864801650304012A"},
        {"2.999.3", "883703"}, // X.690 8.19.5 example
        {"0.0", "00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.oid);
        Bytes der;
        ASSERT_EQ(OidToDer(row.oid, &der), S_OK);
        EXPECT_EQ(der, FromHex(row.hex));
        std::string text;
        ASSERT_EQ(OidFromBer(der.data(), der.size(), &text), S_OK);
        EXPECT_EQ(text, row.oid);
    }
    // The first arc may be at most 2, and below 2 the second must stay under 40: 1.40 would give
    // 80, the same value as 2.0.
    for (const char* bad : {"", "1", "3.1", "1.40", "1.2.", "1..2", "01.2", "1.2x"}) {
        SCOPED_TRACE(bad);
        Bytes der;
        EXPECT_EQ(OidToDer(bad, &der), CRYPT_E_OID_FORMAT);
    }
    // "2A86" ends while the continuation bit still announces another octet, and "2A8001" pads an
    // arc with a leading 0x80. Only failure is required here, not a particular code.
    for (const char* bad : {"", "2A86", "2A8001", "80"}) {
        SCOPED_TRACE(bad);
        const Bytes der = FromHex(bad);
        std::string text;
        EXPECT_FALSE(SUCCEEDED(OidFromBer(der.data(), der.size(), &text)));
    }
}

} // namespace
