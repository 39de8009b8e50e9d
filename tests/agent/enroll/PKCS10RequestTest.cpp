// The PKCS#10 composer's bytes, piece by piece, and the helpers around it.
#include "agent/enroll/PKCS10Request.h"

#include "platform/crypt/encode/CryptEncode.h"
#include "platform/registry/Registry.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <string>
#include <vector>

using namespace enroll;

namespace {

// Takes ints so that byte literals such as 0x86 and computed lengths can stand in one braced list
// without a cast on each. Each value is cut to its low 8 bits, so a length above 255 would be
// stored wrong without notice.
ByteBuffer Bytes(std::initializer_list<int> values)
{
    ByteBuffer out;
    for (int v : values)
        out.push_back(static_cast<BYTE>(v));
    return out;
}

// Writes two digits for each byte, high half first, so 0x4E becomes "4E". The tests compare these
// strings instead of the buffers because a mismatch then prints as readable DER.
std::string Hex(const ByteBuffer& bytes)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (BYTE b : bytes) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

// The RDN for C=CN, written out because its value is a PrintableString (0x13), which utf8Rdn below
// cannot make. The lengths nest: 5 bytes of OID and 4 of value give 0x09, and the SEQUENCE header
// on top gives 0x0B.
const ByteBuffer kCountryCN =
    Bytes({0x31, 0x0B, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x06, 0x13, 0x02, 0x43, 0x4E});

// Each identifier ends in an explicit NULL (05 00), the SM2 one included. It counts in the outer
// length: an OID of 11 bytes gives 0x0D, and the SM2 OID of 10 bytes gives 0x0C.
TEST(PKCS10Compose, AlgorithmIdentifiers)
{
    struct Row {
        const char* oid;
        ByteBuffer expected;
    };
    const Row rows[] = {
        {szOID_SHA1_RSA_SIGNATURE, Bytes({0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                          0x0D, 0x01, 0x01, 0x05, 0x05, 0x00})},
        {szOID_MD5_RSA_SIGNATURE, Bytes({0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                         0x01, 0x01, 0x04, 0x05, 0x00})},
        {szOID_SM2_SM3_SIG, Bytes({0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83,
                                   0x75, 0x05, 0x00})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.oid);
        ByteBuffer der;
        ASSERT_EQ(VELM_OK, ComposeSignAlgorithm(row.oid, der));
        EXPECT_EQ(Hex(row.expected), Hex(der));
    }
}

// The two calls differ in what follows the key OID: RSA has NULL parameters, SM2 has the curve
// OID. In both, the key bytes go unchanged into a BIT STRING behind a zero byte for the unused
// bits.
TEST(PKCS10Compose, SubjectPublicKeyInfoOfBothAlgorithms)
{
    // A tiny RSAPublicKey, a SEQUENCE of the integers 5 and 3, is enough because only the wrapping
    // is checked. Its 8 bytes make a BIT STRING of length 9, and 15 bytes of algorithm plus 11 of
    // BIT STRING give the outer 0x1A.
    const ByteBuffer rsaKey = Bytes({0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03});
    ByteBuffer der;
    ASSERT_EQ(VELM_OK, ComposeSignPublicKeyData(szOID_RSA_RSA, nullptr, rsaKey.data(),
                                                static_cast<DWORD>(rsaKey.size()), false, der));
    ByteBuffer expected = Bytes({0x30, 0x1A, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x09, 0x00});
    expected.insert(expected.end(), rsaKey.begin(), rsaKey.end());
    EXPECT_EQ(Hex(expected), Hex(der));

    // An uncompressed point: the marker 0x04, then X and Y filled with a constant that is easy to
    // tell from the DER around it.
    ByteBuffer point(SM2_POINT_SIZE, 0x11);
    point[0] = 0x04;
    // der still holds the RSA result at this call, so the exact size checked below also shows that
    // the composer replaces the old content and does not append to it.
    ASSERT_EQ(VELM_OK, ComposeSignPublicKeyData(szOID_ECC_PUBLIC_KEY, szOID_SM2_CURVE, point.data(),
                                                SM2_POINT_SIZE, true, der));
    // The curve OID takes the place of the NULL: 9 bytes of key OID and 10 bytes of curve OID make
    // 0x13.
    const ByteBuffer sm2Algorithm =
        Bytes({0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
               0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D});
    // The outer header, 21 bytes of algorithm, the four bytes 03 42 00 04 and 64 bytes of
    // coordinates, 91 in all. This must be an ASSERT, since the slices below would run past the
    // end of a shorter buffer.
    ASSERT_EQ(2 + sm2Algorithm.size() + 4 + 64, der.size());
    EXPECT_EQ(Hex(Bytes({0x30, 0x59})), Hex(ByteBuffer(der.begin(), der.begin() + 2)));
    EXPECT_EQ(Hex(sm2Algorithm), Hex(ByteBuffer(der.begin() + 2, der.begin() + 23)));
    // 0x42 is 66: the unused-bits byte and the 65 bytes of the point, whose 0x04 marker is the
    // last byte compared here.
    EXPECT_EQ(Hex(Bytes({0x03, 0x42, 0x00, 0x04})),
              Hex(ByteBuffer(der.begin() + 23, der.begin() + 27)));
}

TEST(PKCS10Compose, SubjectsFromDNTexts)
{
    struct Row {
        const char16_t* dn;
        EnrollEdition edition;
        ByteBuffer expected;
    };
    // Builds the expected RDN from the inside out, as each length must be known before its header
    // is written. "Alice" gives 12 attribute bytes, so the SEQUENCE is 30 0C and the SET 31 0E.
    // The OID length is fixed at 3, so oidTail must hold exactly one byte, and the one-byte
    // lengths hold only for content under 128 bytes.
    auto utf8Rdn = [](std::initializer_list<int> oidTail, const std::string& value) {
        // SET { SEQUENCE { OID 2.5.4.x, UTF8String } }
        ByteBuffer attr = Bytes({0x06, 0x03, 0x55, 0x04});
        for (int b : oidTail)
            attr.push_back(static_cast<BYTE>(b));
        attr.push_back(0x0C);
        attr.push_back(static_cast<BYTE>(value.size()));
        attr.insert(attr.end(), value.begin(), value.end());
        ByteBuffer seq = Bytes({0x30, static_cast<int>(attr.size())});
        seq.insert(seq.end(), attr.begin(), attr.end());
        ByteBuffer set = Bytes({0x31, static_cast<int>(seq.size())});
        set.insert(set.end(), seq.begin(), seq.end());
        return set;
    };
    // Joins the RDNs in the order given and wraps them in the outer SEQUENCE. The first row has 13
    // + 14 + 16 = 43 content bytes, so its header is 30 2B. The total must stay under 128 for the
    // one-byte length.
    auto name = [](std::initializer_list<ByteBuffer> rdns) {
        ByteBuffer content;
        for (const ByteBuffer& rdn : rdns)
            content.insert(content.end(), rdn.begin(), rdn.end());
        ByteBuffer out = Bytes({0x30, static_cast<int>(content.size())});
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    const ByteBuffer cnAlice = utf8Rdn({0x03}, "Alice");
    const ByteBuffer oOrg = utf8Rdn({0x0A}, "Org");
    // Attribute names match without regard to case or spaces, and ST and S both mean 2.5.4.8. The
    // edition decides the string type of SERIALNUMBER: Host writes a PrintableString (0x13),
    // PlugIn a UTF8String (0x0C). An empty text is a valid, empty name.
    const Row rows[] = {
        // The last pair of the text is the first RDN.
        {u"CN=Alice,O=Org,C=CN", EnrollEdition::Host, name({kCountryCN, oOrg, cnAlice})},
        {u"", EnrollEdition::Host, Bytes({0x30, 0x00})},
        // Spaces around the comma: the value keeps its trailing one, the name loses its leading.
        {u"CN=Alice , O=Org", EnrollEdition::Host, name({oOrg, utf8Rdn({0x03}, "Alice ")})},
        {u"street=Main St", EnrollEdition::Host, name({utf8Rdn({0x09}, "Main St")})},
        {u" S t R e E t =Main St", EnrollEdition::Host, name({utf8Rdn({0x09}, "Main St")})},
        {u"STREET=Main St", EnrollEdition::PlugIn, name({utf8Rdn({0x09}, "Main St")})},
        {u"ST=Zhejiang,S=Hangzhou", EnrollEdition::Host,
         name({utf8Rdn({0x08}, "Hangzhou"), utf8Rdn({0x08}, "Zhejiang")})},
        {u"SERIALNUMBER=123", EnrollEdition::Host,
         Bytes({0x30, 0x0E, 0x31, 0x0C, 0x30, 0x0A, 0x06, 0x03, 0x55, 0x04, 0x05, 0x13, 0x03, 0x31,
                0x32, 0x33})},
        {u"SERIALNUMBER=123", EnrollEdition::PlugIn, name({utf8Rdn({0x05}, "123")})},
        {u"CN=\u5F20\u4E09", EnrollEdition::Host,
         name({utf8Rdn({0x03}, "\xE5\xBC\xA0\xE4\xB8\x89")})},
    };
    for (const Row& row : rows) {
        // Cuts each UTF-16 unit down to one char. That garbles the Chinese row, but the string
        // only labels a failure.
        SCOPED_TRACE(std::string(row.dn, row.dn + std::char_traits<char16_t>::length(row.dn)));
        ByteBuffer der;
        ASSERT_EQ(VELM_OK, ComposeSubject(row.edition, row.dn, der));
        EXPECT_EQ(Hex(row.expected), Hex(der));
    }
}

TEST(PKCS10Compose, SubjectsThatCannotBeWritten)
{
    struct Row {
        const char16_t* dn;
        EnrollEdition edition;
        ErrorCode expected;
    };
    // The rows fall into three groups: pairs that are empty or do not have exactly one equals
    // sign, an attribute name without an OID, and characters outside the string type of the
    // attribute. The asterisk, underscore and at sign are not in PrintableString, and the accented
    // letter is not in the 7-bit IA5 set. C stays a PrintableString in PlugIn too, unlike
    // SERIALNUMBER.
    const Row rows[] = {
        {u"CN=Alice,", EnrollEdition::Host, NTE_BAD_DATA},
        {u"CN=Alice,,O=Org", EnrollEdition::Host, NTE_BAD_DATA},
        {u"CN", EnrollEdition::Host, NTE_BAD_DATA},
        {u"CN=a=b", EnrollEdition::Host, NTE_BAD_DATA},
        {u"XX=1", EnrollEdition::Host, CRYPT_E_OID_FORMAT},
        {u"C=C*", EnrollEdition::Host, CRYPT_E_INVALID_PRINTABLE_STRING},
        {u"C=\u4E2D\u56FD", EnrollEdition::PlugIn, CRYPT_E_INVALID_PRINTABLE_STRING},
        {u"SERIALNUMBER=12_3", EnrollEdition::Host, CRYPT_E_INVALID_PRINTABLE_STRING},
        {u"jurisdictionOfIncorporationCountryName=C@", EnrollEdition::Host,
         CRYPT_E_INVALID_PRINTABLE_STRING},
        {u"E=b\u00E9@example.com", EnrollEdition::Host, CRYPT_E_INVALID_IA5_STRING},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.dn, row.dn + std::char_traits<char16_t>::length(row.dn)));
        // A marker byte that no composed name starts with, so a cleared or partly written buffer
        // shows up after the failure.
        ByteBuffer der = Bytes({0x55});
        EXPECT_EQ(row.expected, ComposeSubject(row.edition, row.dn, der));
        EXPECT_EQ(Bytes({0x55}), der); // nothing written on failure
    }
    // What the plug-in writes as UTF8String passes there.
    ByteBuffer der;
    EXPECT_EQ(VELM_OK, ComposeSubject(EnrollEdition::PlugIn, u"SERIALNUMBER=12_3", der));
}

// Tests the helpers alone, where their edge cases can be seen without any DER around them.
TEST(PKCS10Compose, DNTextsSplitAndNameTheirAttributes)
{
    // An empty text gives no pieces, but a separator at the end gives an empty last piece. This
    // fits the subject tests, where an empty text is accepted and "CN=Alice," is refused.
    EXPECT_EQ((std::vector<std::u16string>{}), SplidWstr(u"", u','));
    EXPECT_EQ((std::vector<std::u16string>{u"a", u"", u"b", u""}), SplidWstr(u"a,,b,", u','));
    EXPECT_EQ((std::vector<std::u16string>{u"abc"}), SplidWstr(u"abc", u','));
    // Every occurrence is removed, inside the word as well as at both ends.
    EXPECT_EQ(u"STREET", ReplaceWchar(u" S T REET ", u' '));
    struct Row {
        const char16_t* name;
        const char* oid;
    };
    // The whole name has to match, without regard to case: CNX is not taken for CN. An unknown
    // name gives an empty string and no error, so callers have to check for it.
    const Row rows[] = {
        {u"cn", "2.5.4.3"},
        {u"SerialNumber", "2.5.4.5"},
        {u"E", "1.2.840.113549.1.9.1"},
        {u"EMAIL", "1.2.840.113549.1.9.1"},
        {u"businesscategory", "2.5.4.15"},
        {u"postalcode", "2.5.4.17"},
        {u"JURISDICTIONOFINCORPORATIONSTATEORPROVINCENAME", "1.3.6.1.4.1.311.60.2.1.2"},
        {u"CNX", ""},
        {u"C N", ""}, // only the parser takes spaces out
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.oid, GetObjectID(row.name));
}

// Traces the nested lengths of both attributes. The password SEQUENCE holds 11 bytes of OID and 8
// of PrintableString, 0x13. The key SEQUENCE holds 11 and an OCTET STRING of 11, 0x16, in which
// the integer 1 stands before the key bytes. With their headers they take 21 + 24 = 45 bytes, the
// 0x2D after the [0] tag.
TEST(PKCS10Compose, DoubleCertificateAttributes)
{
    const ByteBuffer key = Bytes({0xAA, 0xBB});
    ByteBuffer der;
    ASSERT_EQ(VELM_OK, ComposeAttributes(key.data(), 2, "730518", der));
    const ByteBuffer expected = Bytes({
        0xA0, 0x2D,                                                                   // [0]
        0x30, 0x13, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x07, // password
        0x13, 0x06, '7',  '3',  '0',  '5',  '1',  '8',                                //
        0x30, 0x16, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x3F, // key
        0x04, 0x09, 0x30, 0x07, 0x02, 0x01, 0x01, 0x04, 0x02, 0xAA, 0xBB,
    });
    EXPECT_EQ(Hex(expected), Hex(der));
    // The password goes in as a PrintableString, which has no exclamation mark, so it is refused
    // and not written as another type.
    EXPECT_EQ(CRYPT_E_INVALID_PRINTABLE_STRING, ComposeAttributes(key.data(), 2, "73051!", der));
}

// A raw SM2 signature of which r starts with the given byte, signed by OpenSSL over "message".
struct RealSignature {
    ByteBuffer raw; // r || s, big-endian
    // Owned by the struct and freed with it; a null key is fine there. A copy would free the same
    // key twice, so pass the struct by reference.
    EVP_PKEY* key = nullptr;
    ~RealSignature() { EVP_PKEY_free(key); }
};

// Makes one key and signs the same message again and again. SM2 takes a fresh random number for
// each signature, so r changes every time until the predicate likes it. Returns false when OpenSSL
// fails or the attempts run out; the key then still belongs to sig.
bool SignUntil(RealSignature& sig, bool (*wanted)(const BYTE* r))
{
    sig.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (sig.key == nullptr) return false;
    const unsigned char message[] = "message";
    // The rarest wish, a zero byte followed by 0x01 to 0x7F, comes about once in 516 signatures.
    // 5000 attempts miss it roughly once in 16,000 runs.
    for (int attempt = 0; attempt < 5000; ++attempt) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t cb = 0;
        unsigned char der[80];
        // The first EVP_DigestSign has no buffer and only reports the largest size, which is
        // checked against der before the second call writes there. The second call sets cb to the
        // true length, which the parser below needs.
        bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sm3(), nullptr, sig.key) == 1 &&
                  EVP_DigestSign(ctx, nullptr, &cb, message, 7) == 1 && cb <= sizeof der &&
                  EVP_DigestSign(ctx, der, &cb, message, 7) == 1;
        // Freed before the result is looked at, so the early return does not leak it.
        EVP_MD_CTX_free(ctx);
        if (!ok) return false;
        const unsigned char* p = der;
        // The parser moves the pointer it is given, hence the separate p.
        ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(cb));
        if (parsed == nullptr) return false;
        sig.raw.assign(64, 0);
        // Pads on the left to 32 bytes. A shorter r would otherwise move out of its place, and the
        // leading zero byte that one of the predicates looks for would never appear.
        BN_bn2binpad(ECDSA_SIG_get0_r(parsed), sig.raw.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed), sig.raw.data() + 32, 32);
        ECDSA_SIG_free(parsed);
        if (wanted(sig.raw.data())) return true;
    }
    return false;
}

// Verifies over the same 7 bytes that SignUntil signs; the two messages must stay equal. OpenSSL
// parses the DER here as well, so a false result can mean a bad encoding as well as a bad
// signature.
bool OpenSSLVerifies(EVP_PKEY* key, const ByteBuffer& derSignature)
{
    const unsigned char message[] = "message";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sm3(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, derSignature.data(), derSignature.size(), message, 7) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

TEST(PKCS10Compose, SM2SignaturesAreDERIntegersThatVerifiersAccept)
{
    struct Row {
        const char* what;
        bool (*wanted)(const BYTE* r);
        BYTE rLengthByte; // the INTEGER r's length
    };
    // DER integers are signed and minimal. A top bit set needs a zero byte in front, 33 bytes. A
    // leading zero is dropped, 31 bytes, but only if the next byte is below 0x80, which is why
    // that predicate looks at r[1] too. Otherwise the 32 bytes stay as they are.
    const Row rows[] = {
        {"r with its top bit set", [](const BYTE* r) { return r[0] >= 0x80; }, 0x21},
        {"r with a leading zero byte",
         [](const BYTE* r) { return r[0] == 0 && r[1] != 0 && r[1] < 0x80; }, 0x1F},
        {"r in between", [](const BYTE* r) { return r[0] > 0 && r[0] < 0x80; }, 0x20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RealSignature sig;
        ASSERT_TRUE(SignUntil(sig, row.wanted));
        ByteBuffer bits;
        ASSERT_EQ(VELM_OK, ComposeSignature(64, sig.raw.data(), true, bits));
        // Guards the fixed indexes below. Two integers of at most 33 bytes keep each length in one
        // byte, so the SEQUENCE starts at offset 3, after the tag, the length and the unused-bits
        // byte.
        ASSERT_GE(bits.size(), 8u);
        EXPECT_EQ(0x03, bits[0]);
        EXPECT_EQ(0x00, bits[2]); // no unused bits
        const ByteBuffer sequence(bits.begin() + 3, bits.end());
        EXPECT_EQ(0x30, sequence[0]);
        EXPECT_EQ(0x02, sequence[2]);
        EXPECT_EQ(row.rLengthByte, sequence[3]);
        EXPECT_TRUE(OpenSSLVerifies(sig.key, sequence));
        if (row.rLengthByte == 0x1F) {
            // Keeping the zero byte would make a non-minimal INTEGER, which OpenSSL refuses.
            ByteBuffer padded = sequence;
            // Both lengths grow by one along with the inserted byte, so the framing stays right
            // and the extra zero is the only thing left to refuse.
            padded[1] = static_cast<BYTE>(padded[1] + 1);
            padded[3] = 0x20;
            padded.insert(padded.begin() + 4, 0x00);
            EXPECT_FALSE(OpenSSLVerifies(sig.key, padded));
        }
    }
    ByteBuffer bits;
    // One byte short of r and s at 32 bytes each, so it cannot be split into two integers.
    const ByteBuffer shortRaw(63, 1);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
              ComposeSignature(63, shortRaw.data(), true, bits));
    // RSA signatures go in as they are.
    const ByteBuffer rsa = Bytes({0x00, 0x01, 0x02});
    // The leading zero byte survives, unlike in the SM2 case, because the value is not turned into
    // an INTEGER. The length 0x04 is the unused-bits byte plus the three signature bytes.
    ASSERT_EQ(VELM_OK, ComposeSignature(3, rsa.data(), false, bits));
    EXPECT_EQ(Hex(Bytes({0x03, 0x04, 0x00, 0x00, 0x01, 0x02})), Hex(bits));
}

// Lines are joined by CRLF, with none after the last: 64 characters stay one line and 128 become
// two, without an empty line behind them.
TEST(PKCS10Request, Base64LinesOf64)
{
    struct Row {
        size_t chars;
        std::vector<size_t> lines;
    };
    const Row rows[] = {
        {200, {64, 64, 64, 8}},
        {64, {64}},
        {128, {64, 64}},
        {1, {1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.chars);
        std::string text;
        for (size_t i = 0; i < row.chars; ++i) {
            text += static_cast<char>('A' + i % 26);
            // Input lines of 76 do not fit the output lines of 64. For 200 characters the breaks
            // come after 76 and 152, and would spoil the expected lengths if they were counted or
            // kept.
            if (i % 76 == 75) text += "\r\n"; // breaks already there are dropped
        }
        std::string out;
        ASSERT_EQ(VELM_OK, TransformBase64EncodedDatatoHoldCRLFPer64Chars(
                               text.data(), static_cast<DWORD>(text.size()), out));
        std::vector<size_t> lines;
        size_t start = 0;
        // Measures the text between breaks; what follows the last break is added after the loop,
        // so a text without breaks still counts as one line.
        for (size_t pos; (pos = out.find("\r\n", start)) != std::string::npos; start = pos + 2)
            lines.push_back(pos - start);
        lines.push_back(out.size() - start);
        EXPECT_EQ(row.lines, lines);
        // Searching from the last character on finds a newline only if the text ends in one.
        EXPECT_EQ(std::string::npos, out.find('\n', out.size() - 1));
    }
}

TEST(PKCS10Request, SM2PublicKeysInBothLayouts)
{
    // A provider's blob: header, bit length, X and Y fields with the coordinates little-endian
    // in their first 32 bytes and something else in the other 32.
    ByteBuffer blob(SM2_PUBLICKEYBLOB_SIZE, 0);
    blob[0] = PUBLICKEYBLOB;
    blob[8] = 0x00;
    blob[9] = 0x01; // 256
    for (int i = 0; i < 32; ++i) {
        // Rising values make the byte order visible: the most significant byte of X is 32 and has
        // to come first in the point. The fillers 0xEE and 0xDD would show up if the wrong half of
        // a field were read.
        blob[12 + i] = static_cast<BYTE>(i + 1);         // X, least significant first
        blob[12 + 32 + i] = 0xEE;                        // rest of the X field
        blob[12 + 64 + i] = static_cast<BYTE>(0x41 + i); // Y
        blob[12 + 96 + i] = 0xDD;
    }
    ByteBuffer point;
    ASSERT_EQ(VELM_OK, SM2PublicKeyBlobToPoint(blob.data(), SM2_PUBLICKEYBLOB_SIZE, point));
    ASSERT_EQ(SM2_POINT_SIZE, point.size());
    EXPECT_EQ(0x04, point[0]);
    // point[1] to point[32] are X and point[33] to point[64] are Y, each turned to big-endian: X
    // runs from 32 down to 1, Y from 0x60 down to 0x41.
    EXPECT_EQ(32, point[1]);
    EXPECT_EQ(1, point[32]);
    EXPECT_EQ(0x41 + 31, point[33]);
    EXPECT_EQ(0x41, point[64]);

    // In and out: the size of the blob going in, the size of the converted key coming out. The
    // conversion works in place, so it runs on a copy.
    DWORD cb = SM2_PUBLICKEYBLOB_SIZE;
    ByteBuffer converted = blob;
    ASSERT_EQ(VELM_OK, ConvertSM2TmpPublicKeyStructtoCANeeded(converted.data(), &cb));
    EXPECT_EQ(SM2_CA_PUBLIC_KEY_BLOB_SIZE, cb);
    // The header shrinks from 12 bytes to 8 and now ends with the bit length, 256 in
    // little-endian. The X field therefore starts at 8 and the Y field at 72.
    EXPECT_EQ(Hex(Bytes({0x00, 0xB4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00})),
              Hex(ByteBuffer(converted.begin(), converted.begin() + 8)));
    EXPECT_EQ(32, converted[8]);
    EXPECT_EQ(1, converted[8 + 31]);
    EXPECT_EQ(0xEE, converted[8 + 32]); // the rest of the field stays
    EXPECT_EQ(0x41 + 31, converted[8 + 64]);
    EXPECT_EQ(0xDD, converted[8 + 127]);
    // Moving the fields forward by four bytes leaves four at the end of the buffer, and these must
    // be zeroed.
    EXPECT_EQ(ByteBuffer(4, 0), ByteBuffer(converted.begin() + 136, converted.end()));

    EXPECT_EQ(E_INVALIDARG, ConvertSM2TmpPublicKeyStructtoCANeeded(nullptr, &cb));
    cb = 100;
    EXPECT_EQ(E_INVALIDARG, ConvertSM2TmpPublicKeyStructtoCANeeded(converted.data(), &cb));
}

TEST(PKCS10Request, ChallengePasswordComesFromTheMachineSetting)
{
    // Declared before the setting, so it is destroyed after it and the directory outlives the
    // setting that names it.
    TempDir home;
    ScopedSetting setting("ZELVANE_HOME", home.Path().c_str());
    // No value has been written yet, so the built-in default comes back.
    EXPECT_EQ("730518", GetChallengePassword());
    HKEY hKey = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zelvane\\CertEnrollment", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
    const char16_t value[] = u"481920";
    // The size is in bytes and includes the terminator: 7 units of 2 bytes, 14.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(hKey, u"ChallengePassword", 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(value), sizeof value));
    // The new value shows at once, so the password is read on each call and not kept from the
    // first one.
    EXPECT_EQ("481920", GetChallengePassword());
    const char16_t empty[] = u"";
    // The value exists but holds only its terminator. It counts as not set, and the default
    // returns in place of an empty password.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(hKey, u"ChallengePassword", 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(empty), sizeof empty));
    EXPECT_EQ("730518", GetChallengePassword());
    RegCloseKey(hKey);
}

} // namespace
