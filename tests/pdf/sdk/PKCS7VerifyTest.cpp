// Signed data written by "openssl cms -sign" and SM2 signed attributes made with
// "openssl asn1parse -genconf" and "openssl pkeyutl", taken apart and verified; digests against
// "openssl dgst".
#include "pdf/sdk/PKCS7Verify.h"

#include "pdf/sdk/PKCS7Signature.h"
#include "sdk/codec/DataSigning.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "sdk/codec/sm/SMObjects.h"
#include "tests/pdf/sdk/PdfSdkTestSupport.h"
#include "tests/sdk/codec/Asn1TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

using namespace pdfsdk_test;

namespace {

// Everything ParsePKCS7Signature hands out.
struct Parsed {
    // Parse replaces this with the parser's result. A Parsed filled in by hand, as in the SM2
    // attribute test, keeps -2, and neither verify helper looks at it.
    ErrorCode nResult = -2;
    Bytes cert, signature, content, signedAttrs, unsignedAttrs;
    std::string digestOID, signatureOID;
    // These tell a null pointer from a block of length zero, which both leave the vector empty.
    // VerifyWithAttributes passes a null certificate when fCert is false, and VerifyParsed chooses
    // its check by fSignedAttrs.
    bool fCert = false, fContent = false, fSignedAttrs = false;
};

Parsed Parse(const Bytes& der)
{
    Parsed p;
    BYTE *pbyCert = nullptr, *pbySignature = nullptr, *pbyContent = nullptr,
         *pbySignedAttrs = nullptr, *pbyUnsignedAttrs = nullptr;
    char *pszDigest = nullptr, *pszEncryption = nullptr;
    int nCert = 0, nSignature = 0, nContent = 0, nDigest = 0, nEncryption = 0, nSignedAttrs = 0,
        nUnsignedAttrs = 0;
    p.nResult = ParsePKCS7Signature(der.data(), static_cast<int>(der.size()), &pbyCert, &nCert,
                                    &pbySignature, &nSignature, &pbyContent, &nContent, &pszDigest,
                                    &nDigest, &pszEncryption, &nEncryption, &pbySignedAttrs,
                                    &nSignedAttrs, &pbyUnsignedAttrs, &nUnsignedAttrs);
    // The buffers get their owners before the result is tested, so the early return below also
    // covers whatever a failed call may have handed out.
    Owned<BYTE> cert(pbyCert), signature(pbySignature), content(pbyContent),
        signedAttrs(pbySignedAttrs), unsignedAttrs(pbyUnsignedAttrs);
    Owned<char> digest(pszDigest), encryption(pszEncryption);
    if (p.nResult != VELM_OK) return p;
    p.fCert = pbyCert != nullptr;
    p.fContent = pbyContent != nullptr;
    p.fSignedAttrs = pbySignedAttrs != nullptr;
    if (pbyCert) p.cert.assign(pbyCert, pbyCert + nCert);
    if (pbySignature) p.signature.assign(pbySignature, pbySignature + nSignature);
    if (pbyContent) p.content.assign(pbyContent, pbyContent + nContent);
    if (pbySignedAttrs) p.signedAttrs.assign(pbySignedAttrs, pbySignedAttrs + nSignedAttrs);
    if (pbyUnsignedAttrs)
        p.unsignedAttrs.assign(pbyUnsignedAttrs, pbyUnsignedAttrs + nUnsignedAttrs);
    // The text is cut by the returned length and not at a terminator. The tests compare with plain
    // OID strings, so a length that counted the closing zero would make them unequal.
    if (pszDigest) p.digestOID.assign(pszDigest, static_cast<size_t>(nDigest));
    if (pszEncryption) p.signatureOID.assign(pszEncryption, static_cast<size_t>(nEncryption));
    return p;
}

ErrorCode VerifyWithAttributes(const Parsed& p, const Bytes& content)
{
    return VerifySignature_PKCS7WithSignedAttributes(
        p.fCert ? p.cert.data() : nullptr, static_cast<int>(p.cert.size()), p.signature.data(),
        static_cast<int>(p.signature.size()), content.data(), static_cast<int>(content.size()),
        p.digestOID.c_str(), static_cast<int>(p.digestOID.size()), p.signatureOID.c_str(),
        static_cast<int>(p.signatureOID.size()), p.signedAttrs.data(),
        static_cast<int>(p.signedAttrs.size()));
}

// The SignerInfo check for either layout: over signed attributes, or straight over the content.
ErrorCode VerifyParsed(const Parsed& p, const Bytes& content)
{
    if (p.fSignedAttrs) return VerifyWithAttributes(p, content);
    // Without attributes the signature covers the content itself, so the verifier needs the digest
    // algorithm as a number. OBJ_txt2nid turns the dotted OID into it and gives NID_undef for one
    // OpenSSL does not know.
    return RSA_VerifyDataSignature_DERPKCS1_ByDERCert(
        content.data(), static_cast<int>(content.size()), p.fCert ? p.cert.data() : nullptr,
        static_cast<int>(p.cert.size()), OBJ_txt2nid(p.digestOID.c_str()), p.signature.data(),
        static_cast<int>(p.signature.size()));
}

// OpenSSL's decoder, then every SignerInfo.
ErrorCode VerifyWithOpenSSL(const Bytes& der, const Bytes* pDetachedContent)
{
    const unsigned char* p = der.data();
    PKCS7* pPKCS7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    // -2 keeps a structure that does not decode apart from the -1 the tests expect when a decoded
    // one is refused.
    if (pPKCS7 == nullptr) return -2;
    // A null BIO stands for content carried inside the signature. The memory BIO reads the
    // caller's vector in place, so it must be freed before that vector goes, as happens below.
    BIO* pContent =
        pDetachedContent != nullptr
            ? BIO_new_mem_buf(pDetachedContent->data(), static_cast<int>(pDetachedContent->size()))
            : nullptr;
    ErrorCode nResult = VerifyPKCS7SignerInfos(pPKCS7, pContent);
    BIO_free(pContent);
    PKCS7_free(pPKCS7);
    return nResult;
}

class PKCS7VerifyTest : public ::testing::Test {
protected:
    // "openssl cms -sign" over the content with the RSA fixture key and the given options.
    Bytes CmsSign(const std::string& options)
    {
        std::string out = m_dir.Path() + "/cms.p7";
        // -binary stops openssl from rewriting line ends, so the signed octets are those of
        // content.txt. The content is left out of the output unless the options hold -nodetach.
        if (RunOpenSSL("cms -sign -binary -md sha256 -signer " + FixturePath("rsa-cert.pem") +
                       " -inkey " + FixturePath("rsa-key.pem") + " -in " +
                       FixturePath("content.txt") + " -outform DER -out " + out + " " + options) !=
            0)
            return {};
        return ReadFileBytes(out);
    }
    // Two certificates of the same key as the signer's: one with the signer's serial number
    // under another issuer (it sorts first), one with another serial number.
    std::string OtherCertificates()
    {
        std::string path = m_dir.Path() + "/others.pem";
        std::ofstream(path) << ReadText(FixturePath("rsa-same-serial.pem"))
                            << ReadText(FixturePath("rsa-serial-1.pem"));
        return path;
    }
    TempDir m_dir;
};

} // namespace

TEST_F(PKCS7VerifyTest, OpenSSLCmsOutputsComeApartAndVerify)
{
    // Two routes check the same output: the parser's separate parts go to VerifyParsed, and the
    // whole DER goes through OpenSSL's decoder to VerifyPKCS7SignerInfos. Both must accept the
    // untouched data and refuse the altered copies they are given.
    const Bytes content = Fixture("content.txt");
    const std::string others = " -certfile " + OtherCertificates();
    struct Row {
        const char* pszName;
        std::string options;
        bool fAttached, fSignedAttrs;
    };
    const Row rows[] = {
        {"signed attributes", "-nodetach", true, true},
        {"no attributes", "-nodetach -noattr", true, false},
        {"detached with attributes", "", false, true},
        {"detached, no attributes", "-noattr", false, false},
        {"several certificates, signer not first", "-nodetach" + others, true, true},
        {"several certificates, no attributes", "-nodetach -noattr" + others, true, false},
    };
    const Bytes signer = Fixture("rsa-cert.der");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        Bytes der = CmsSign(row.options);
        ASSERT_FALSE(der.empty());
        Parsed p = Parse(der);
        ASSERT_EQ(VELM_OK, p.nResult);
        // In the rows with -certfile the certificates share one key, so a signature check would
        // pass with the wrong one too. Comparing the octets shows that the signer's was picked.
        EXPECT_EQ(Hex(signer), Hex(p.cert));
        EXPECT_EQ(row.fAttached, p.fContent);
        if (row.fAttached) {
            EXPECT_EQ(Hex(content), Hex(p.content));
        }
        EXPECT_EQ("2.16.840.1.101.3.4.2.1", p.digestOID);
        EXPECT_EQ("1.2.840.113549.1.1.1", p.signatureOID);
        EXPECT_EQ(row.fSignedAttrs, p.fSignedAttrs);
        if (row.fSignedAttrs) {
            // 0xA0 is the implicit [0] tag the attributes have inside SignerInfo. The signature is
            // made over the same octets with the SET tag 0x31, so the verifier has to exchange the
            // first octet before it hashes.
            EXPECT_EQ(0xA0, p.signedAttrs[0]);
        }
        EXPECT_TRUE(p.unsignedAttrs.empty());
        EXPECT_EQ(256u, p.signature.size());

        EXPECT_EQ(VELM_OK, VerifyParsed(p, content));
        EXPECT_EQ(VELM_OK, VerifyWithOpenSSL(der, row.fAttached ? nullptr : &content));
        // The content rules of the OpenSSL verifier.
        EXPECT_EQ(-1, VerifyWithOpenSSL(der, row.fAttached ? &content : nullptr));

        Parsed flipped = p;
        flipped.signature[17] ^= 0x40;
        EXPECT_EQ(NTE_BAD_SIGNATURE, VerifyParsed(flipped, content));
        Bytes otherContent = content;
        otherContent[0] ^= 0x01;
        // With attributes, the content is compared by its hash with messageDigest, so a changed
        // octet is bad data before the signature counts. Without them the content is the signed
        // data, and the same change shows as a bad signature.
        EXPECT_EQ(row.fSignedAttrs ? NTE_BAD_DATA : NTE_BAD_SIGNATURE,
                  VerifyParsed(p, otherContent));
        if (!row.fAttached) {
            EXPECT_EQ(-1, VerifyWithOpenSSL(der, &otherContent));
        }
        Bytes badDer = der;
        // Looks for the signature's octets in the DER so that the flip hits its value. Tags and
        // lengths stay whole, so the structure still decodes and the result is -1 and not -2.
        auto at = std::search(badDer.begin(), badDer.end(), p.signature.begin(), p.signature.end());
        ASSERT_NE(badDer.end(), at);
        at[100] ^= 0x01;
        EXPECT_EQ(-1, VerifyWithOpenSSL(badDer, row.fAttached ? nullptr : &content));
    }
}

TEST_F(PKCS7VerifyTest, NoCertificateMatchesTheSigner)
{
    // The signer's own certificate left out; one of the two has the signer's serial number under
    // another issuer, and must not be taken for the signer's.
    Bytes der = CmsSign("-nodetach -nocerts -certfile " + OtherCertificates());
    ASSERT_FALSE(der.empty());
    Parsed p = Parse(der);
    // A missing signer certificate is no parsing error: it shows as a null certificate pointer,
    // and refusing is left to the verifiers.
    ASSERT_EQ(VELM_OK, p.nResult);
    EXPECT_FALSE(p.fCert);
    EXPECT_NE(VELM_OK, VerifyParsed(p, p.content));
    EXPECT_EQ(-1, VerifyWithOpenSSL(der, nullptr));
    // With no attributes, the RSA verifier has nothing to check against either.
    Parsed q = Parse(CmsSign("-nodetach -noattr -nocerts -certfile " + OtherCertificates()));
    ASSERT_EQ(VELM_OK, q.nResult);
    EXPECT_FALSE(q.fCert);
    EXPECT_NE(VELM_OK, VerifyParsed(q, q.content));
}

TEST_F(PKCS7VerifyTest, SignedAttributeEdgeCases)
{
    Bytes der = CmsSign("-nodetach");
    Parsed p = Parse(der);
    ASSERT_EQ(VELM_OK, p.nResult);
    const Bytes content = p.content;

    // messageDigest with a padded value: hash length plus 3.
    BYTE* pbyValue = nullptr;
    int nValue = 0;
    ASSERT_EQ(VELM_OK, ParseSignedUnsignedAttributes(
                           p.signedAttrs.data(), static_cast<int>(p.signedAttrs.size()),
                           MESSAGE_DIGEST_ATTRIBUTE_OID, &pbyValue, &nValue));
    Owned<BYTE> value(pbyValue);
    // The value comes back with its header: 04, the length 20 hexadecimal, and 32 octets of
    // SHA-256 make 34.
    ASSERT_EQ(34, nValue);
    EXPECT_EQ(0x04, pbyValue[0]);

    // messageDigest values one octet longer than hash plus header: padded, and long-form.
    using asn1test::Cat;
    using asn1test::Tlv;
    Bytes hash(32);
    SHA256(content.data(), content.size(), hash.data());
    // The OID 1.2.840.113549.1.9.4 without tag and length. The first octet 2a is 42 = 1 * 40 + 2,
    // and 86 48 is 6 * 128 + 72 = 840.
    const Bytes messageDigestType = FromHex("2a864886f70d010904");
    // Both values come to 35 octets where the exact form has 34: a two-octet header with 33 octets
    // of content, or the three-octet header 04 81 20 with the 32 of the hash. Comparing the first
    // 32 content octets alone would let the padded one pass.
    for (const Bytes& value : {Tlv(0x04, Cat({hash, {0x00}})), Cat({{0x04, 0x81, 0x20}, hash})}) {
        SCOPED_TRACE(Hex(value).substr(0, 6));
        Parsed q = p;
        // New attributes also break the signature, yet NTE_BAD_DATA is expected, so the digest
        // must be compared before the signature is checked.
        q.signedAttrs =
            Tlv(0xA0, DerSequence(Cat({Tlv(0x06, messageDigestType), Tlv(0x31, value)})));
        EXPECT_EQ(NTE_BAD_DATA, VerifyWithAttributes(q, content));
    }
    // The exact form passes this check and fails only on the signature.
    Parsed exact = p;
    exact.signedAttrs =
        Tlv(0xA0, DerSequence(Cat({Tlv(0x06, messageDigestType), Tlv(0x31, Tlv(0x04, hash))})));
    EXPECT_EQ(NTE_BAD_SIGNATURE, VerifyWithAttributes(exact, content));

    Parsed r = p;
    r.signedAttrs[0] = 0x31;
    EXPECT_EQ(VELM_E_INVALID_PKCS7_FORMAT, VerifyWithAttributes(r, content));

    Parsed s = p;
    s.digestOID = "1.2.3.4";
    EXPECT_EQ(NTE_BAD_ALGID, VerifyWithAttributes(s, content));
}

TEST_F(PKCS7VerifyTest, AttributeLookup)
{
    using namespace asn1test;
    using asn1test::Tlv;
    const Bytes type = FromHex("2a864886f70d010904");
    // One attribute of type messageDigest with one value. A lookup returns the value with its
    // header, hence 04020102: tag 04, length 02, then 01 and 02.
    const Bytes good = DerSequence(Cat({Tlv(0x06, type), Tlv(0x31, Tlv(0x04, {1, 2}))}));
    const Bytes other =
        DerSequence(Cat({Tlv(0x06, FromHex("2a864886f70d010903")), Tlv(0x31, Tlv(0x06, {1}))}));
    struct Row {
        const char* pszName;
        Bytes block;
        ErrorCode nExpected;
        const char* pszValue;
    };
    // The outer tag may be A0 or A1. A broken entry ahead of the match ends the search with an
    // error instead of being skipped. "longer type" appends an octet to the OID, which a
    // comparison over the wanted length alone would wrongly match.
    const Row rows[] = {
        {"first", Tlv(0xA0, Cat({good, other})), VELM_OK, "04020102"},
        {"after another", Tlv(0xA1, Cat({other, good})), VELM_OK, "04020102"},
        {"malformed before the match", Tlv(0xA0, Cat({other, Tlv(0x30, Tlv(0x06, type)), good})),
         VELM_E_ASN1_DECODE_FAILED, ""},
        {"type not an OID", Tlv(0xA0, DerSequence(Cat({Tlv(0x04, type), Tlv(0x31, {})}))),
         VELM_E_ASN1_DECODE_FAILED, ""},
        {"no values", Tlv(0xA0, DerSequence(Cat({Tlv(0x06, type), Tlv(0x31, {})}))),
         VELM_E_ASN1_DECODE_FAILED, ""},
        {"longer type",
         Tlv(0xA0, DerSequence(Cat({Tlv(0x06, Cat({type, {1}})), Tlv(0x31, Tlv(0x04, {1}))}))),
         VELM_E_ASN1_DECODE_FAILED, ""},
        {"not found", Tlv(0xA0, other), VELM_E_ASN1_DECODE_FAILED, ""},
        {"empty block", Tlv(0xA0, {}), VELM_E_ASN1_DECODE_FAILED, ""},
        {"not DER", FromHex("a0ff"), VELM_E_ASN1_DECODE_FAILED, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        BYTE* pbyValue = nullptr;
        int nValue = 0;
        EXPECT_EQ(row.nExpected, ParseSignedUnsignedAttributes(
                                     row.block.data(), static_cast<int>(row.block.size()),
                                     MESSAGE_DIGEST_ATTRIBUTE_OID, &pbyValue, &nValue));
        Owned<BYTE> value(pbyValue);
        // A null pointer becomes an empty string, so the failing rows also require that no value
        // is handed out.
        EXPECT_EQ(row.pszValue, pbyValue ? Hex(pbyValue, static_cast<size_t>(nValue)) : "");
    }
}

TEST_F(PKCS7VerifyTest, SM2SignedAttributesFromOpenSSL)
{
    const Bytes content = Pattern(500, 8);
    const std::string doc = m_dir.Path() + "/doc.bin";
    WriteFileBytes(doc, content);
    std::string digest = m_dir.Path() + "/doc.sm3";
    ASSERT_EQ(0, RunOpenSSL("dgst -sm3 -binary -out " + digest + " " + doc));
    std::string conf = m_dir.Path() + "/attrs.cnf";
    // Builds SET { SEQUENCE { contentType, SET { OID } }, SEQUENCE { messageDigest, SET { OCTET
    // STRING } } }. The digest is the plain SM3 of the document; unlike the digest that SM2 signs,
    // it has no Z value in front.
    std::ofstream(conf) << "asn1=SET:attrs\n[attrs]\nct=SEQUENCE:ct\nmd=SEQUENCE:md\n"
                           "[ct]\ntype=OID:contentType\nvalues=SET:ctv\n"
                           "[ctv]\nv=OID:1.2.156.10197.6.1.4.2.1\n"
                           "[md]\ntype=OID:messageDigest\nvalues=SET:mdv\n"
                           "[mdv]\nv=FORMAT:HEX,OCTETSTRING:"
                        << Hex(ReadFileBytes(digest)) << "\n";
    std::string attrs = m_dir.Path() + "/attrs.der", sig = m_dir.Path() + "/attrs.sig";
    ASSERT_EQ(0, RunOpenSSL("asn1parse -genconf " + conf + " -out " + attrs + " -noout"));
    // With -rawin pkeyutl hashes the file itself, here SM3 over Z and the attributes. distid goes
    // into Z, so an identifier other than the verifier's would give another digest and the check
    // would fail.
    ASSERT_EQ(0,
              RunOpenSSL("pkeyutl -sign -rawin -digest sm3 -inkey " + FixturePath("sm2-key.pem") +
                         " -in " + attrs + " -out " + sig + " -pkeyopt distid:1234567812345678"));
    Parsed p;
    p.fCert = true;
    p.cert = Fixture("sm2-cert.der");
    p.signature = ReadFileBytes(sig);
    p.signedAttrs = ReadFileBytes(attrs);
    ASSERT_EQ(0x31, p.signedAttrs[0]);
    // openssl signed the SET form, so the tag may change only after signing. From here on the
    // block looks as the parser would deliver it.
    p.signedAttrs[0] = 0xA0;
    p.digestOID = "1.2.156.10197.1.401";
    p.signatureOID = "1.2.156.10197.1.301.1";
    EXPECT_EQ(VELM_OK, VerifyWithAttributes(p, content));

    // The same signature as 64 octets r || s.
    const unsigned char* q = p.signature.data();
    ECDSA_SIG* pSig = d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(p.signature.size()));
    ASSERT_NE(nullptr, pSig);
    Bytes raw(64);
    // The padded form keeps leading zeros, so r fills octets 0 to 31 and s 32 to 63. Without
    // padding, an r of 31 octets would be written one place too early.
    BN_bn2binpad(ECDSA_SIG_get0_r(pSig), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(pSig), raw.data() + 32, 32);
    ECDSA_SIG_free(pSig);
    Parsed rawForm = p;
    rawForm.signature = raw;
    EXPECT_EQ(VELM_OK, VerifyWithAttributes(rawForm, content));

    Parsed flipped = rawForm;
    // Octet 40 lies in s. The length is still 64, so the signature is read as r || s and fails in
    // the SM2 check itself, with -1.
    flipped.signature[40] ^= 0x01;
    EXPECT_EQ(-1, VerifyWithAttributes(flipped, content));
    Parsed shortSig = p;
    // 65 octets are too many for r || s and cut off a DER SEQUENCE before its end, so the form is
    // refused with NTE_BAD_SIGNATURE and not with the -1 of a failed check.
    shortSig.signature.resize(65);
    EXPECT_EQ(NTE_BAD_SIGNATURE, VerifyWithAttributes(shortSig, content));
}

TEST_F(PKCS7VerifyTest, DigestsByNID)
{
    const Bytes data = Pattern(1000, 6);
    const std::string file = m_dir.Path() + "/data.bin";
    WriteFileBytes(file, data);
    struct Row {
        int nNID;
        const char* pszOpenSSL;
    };
    // SM3 appears under two names, SMNID_SM3 and OpenSSL's NID_sm3; both must give the same
    // digest.
    for (Row row : {Row{NID_md5, "md5"}, Row{NID_sha1, "sha1"}, Row{NID_sha256, "sha256"},
                    Row{NID_sha384, "sha384"}, Row{NID_sha512, "sha512"}, Row{SMNID_SM3, "sm3"},
                    Row{NID_sm3, "sm3"}}) {
        SCOPED_TRACE(row.nNID);
        BYTE* pbyHash = nullptr;
        int nHash = 0;
        ASSERT_EQ(VELM_OK, CalculateDataHash(data.data(), static_cast<int>(data.size()), row.nNID,
                                             &pbyHash, &nHash));
        Owned<BYTE> hash(pbyHash);
        std::string out = m_dir.Path() + "/digest.bin";
        ASSERT_EQ(0, RunOpenSSL(std::string("dgst -") + row.pszOpenSSL + " -binary -out " + out +
                                " " + file));
        EXPECT_EQ(Hex(ReadFileBytes(out)), Hex(pbyHash, static_cast<size_t>(nHash)));
    }
    BYTE* pbyHash = nullptr;
    int nHash = 0;
    EXPECT_EQ(NTE_BAD_ALGID,
              CalculateDataHash(data.data(), 10, NID_rsaEncryption, &pbyHash, &nHash));
    EXPECT_EQ(nullptr, pbyHash);
}

// What the control's encoder writes for SM2 comes back as r || s under the SM2 type and as the
// DER SEQUENCE under the RSA type; the SM2 verifier takes either.
TEST_F(PKCS7VerifyTest, SM2SignaturesOfTheEncoder)
{
    const Bytes cert = Fixture("sm2-cert.der");
    EvpPkeyPtr key = LoadPrivateKey("sm2-key.pem");
    ASSERT_TRUE(key);
    const Bytes content = Pattern(200, 3);
    // The signer gets a finished digest, so Z from the certificate's key has to be in it already.
    // The verifier below is given the content and the certificate instead.
    const Bytes e = SM2DigestOf(cert, content);
    ASSERT_EQ(32u, e.size());
    SM2Signer signer{key.get(), true};
    BYTE* pbyRaw = nullptr;
    int nRaw = 0;
    ASSERT_EQ(0, SM2Signer::Sign(&signer, e.data(), 32, &pbyRaw, &nRaw));
    Owned<BYTE> raw(pbyRaw);
    for (const char* pszType : {"1.2.156.10197.6.1.4.2.2", "1.2.840.113549.1.7.2"}) {
        SCOPED_TRACE(pszType);
        BYTE* pbyDER = nullptr;
        int nDER = 0;
        ASSERT_EQ(VELM_OK,
                  Encode_PKCS7Signature(cert.data(), static_cast<int>(cert.size()), content.data(),
                                        static_cast<int>(content.size()), nullptr, 1, pszType,
                                        "1.2.156.10197.6.1.4.2.1", "1.2.156.10197.1.401", nullptr,
                                        "1.2.156.10197.1.301.1", pbyRaw, 64, SIGN_TYPE_SM2_OCTET_Q1,
                                        nullptr, &pbyDER, &nDER));
        Owned<BYTE> der(pbyDER);
        Parsed p = Parse(Bytes(pbyDER, pbyDER + nDER));
        ASSERT_EQ(VELM_OK, p.nResult);
        const bool fSM2Type = std::strcmp(pszType, "1.2.156.10197.6.1.4.2.2") == 0;
        if (fSM2Type) {
            EXPECT_EQ(Hex(pbyRaw, 64), Hex(p.signature));
        } else {
            EXPECT_EQ(0x30, p.signature[0]);
            // Two 32-octet integers take 2 + 34 + 34 = 70 octets, or up to 72 with sign octets.
            // DER drops leading zero octets of r and s, so the bound leaves room for four of them.
            EXPECT_LE(66u, p.signature.size());
        }
        EXPECT_EQ(Hex(cert), Hex(p.cert));
        EXPECT_EQ(VELM_OK, VerifySignature_DERPKCS1_ByCert(
                               content.data(), static_cast<int>(content.size()), p.cert.data(),
                               static_cast<int>(p.cert.size()), p.signature.data(),
                               static_cast<int>(p.signature.size())));
        Bytes other = content;
        other[5] ^= 1;
        EXPECT_EQ(-1, VerifySignature_DERPKCS1_ByCert(
                          other.data(), static_cast<int>(other.size()), p.cert.data(),
                          static_cast<int>(p.cert.size()), p.signature.data(),
                          static_cast<int>(p.signature.size())));
    }
}
