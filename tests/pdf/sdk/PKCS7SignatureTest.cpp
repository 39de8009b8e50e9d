// Signed data of the PDF control checked by the openssl command: RSA signatures made by
// "openssl pkeyutl" verify with "openssl cms -verify", SM2 signatures made by OpenSSL's SM2 come
// back out through OpenSSL's DER reader and verify with "openssl pkeyutl -rawin", and the
// time-stamp token attribute is what "openssl cms -print" shows.
#include "pdf/sdk/PKCS7Signature.h"

#include "pdf/sdk/TimeStamp.h"
#include "sdk/codec/DataSigning.h"
#include "sdk/codec/NodeExHelpers.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "tests/pdf/sdk/PdfSdkTestSupport.h"
#include "tests/support/DerElements.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

using namespace pdfsdk_test;

namespace {

constexpr char kRSASignedData[] = "1.2.840.113549.1.7.2";
constexpr char kRSAData[] = "1.2.840.113549.1.7.1";
// The SM2 rows use these types in place of the PKCS #7 ones, for the outer and the inner content
// info alike.
constexpr char kSM2SignedData[] = "1.2.156.10197.6.1.4.2.2";
constexpr char kSM2Data[] = "1.2.156.10197.6.1.4.2.1";
constexpr char kSM3[] = "1.2.156.10197.1.401";
constexpr char kSM2Signature[] = "1.2.156.10197.1.301.1";

// A digest under the name the openssl command takes, with the two OIDs the encoder is given for
// the same choice.
struct RSADigest {
    const char* pszName;
    const char* pszDigestOID;
    const char* pszSignatureOID;
};
// The sha1 row names plain rsaEncryption as its signature algorithm, while the others name the
// combined digest-with-RSA OIDs. Both forms have to pass "openssl cms -verify".
constexpr RSADigest kRSADigests[] = {
    {"sha1", "1.3.14.3.2.26", "1.2.840.113549.1.1.1"},
    {"sha256", "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11"},
    {"sha384", "2.16.840.1.101.3.4.2.2", "1.2.840.113549.1.1.12"},
    {"sha512", "2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13"},
};

struct Encoded {
    // Holds until Encode stores the encoder's answer; it differs from both numeric errors the
    // tests expect, 87 and -1.
    ErrorCode nResult = -2;
    Bytes der;
};

// The arguments of one encoder call, preset to a detached RSA signature with SHA-256, so that a
// test sets only what it varies. pCert and pSignature have no usable default, because Encode
// dereferences them.
struct EncodeArgs {
    const Bytes* pCert = nullptr;
    const BYTE* pbyContent = nullptr;
    int nContent = 0;
    BYTE bAttached = 0;
    const char* pszContentType = kRSASignedData;
    const char* pszInnerType = kRSAData;
    const char* pszDigest = "2.16.840.1.101.3.4.2.1";
    const char* pszSignatureAlg = "1.2.840.113549.1.1.11";
    const Bytes* pSignature = nullptr;
    int nSignatureType = SIGN_TYPE_RSA_PKCS1;
    // After a successful encoding the node belongs to the encoder and the test must not delete it;
    // after a failure it is still the test's to delete.
    NodeEx* pAttributes = nullptr;
    // When false, the encoder gets a null pointer for the buffer but still a valid one for the
    // length.
    bool fWantOutput = true;
};

Encoded Encode(const EncodeArgs& a)
{
    Encoded e;
    BYTE* pbyDER = nullptr;
    int nDER = 0;
    e.nResult = Encode_PKCS7Signature(
        a.pCert->data(), static_cast<int>(a.pCert->size()), a.pbyContent, a.nContent, nullptr,
        a.bAttached, a.pszContentType, a.pszInnerType, a.pszDigest, nullptr, a.pszSignatureAlg,
        a.pSignature->data(), static_cast<int>(a.pSignature->size()), a.nSignatureType,
        a.pAttributes, a.fWantOutput ? &pbyDER : nullptr, &nDER);
    // Takes the buffer before it is copied, so it is released on every way out of the function.
    Owned<BYTE> der(pbyDER);
    if (pbyDER != nullptr) e.der.assign(pbyDER, pbyDER + nDER);
    return e;
}

NodeEx* TokenAttributes(const Bytes& token)
{
    NodeEx* pNode = nullptr;
    // EXPECT and not ASSERT, because gtest's ASSERT macros work only in functions that return
    // void. The node returned is the caller's until an encoder takes it over.
    EXPECT_EQ(VELM_OK, ConstructNode_UnsignedAttributes_SingleItem(
                           TIMESTAMP_TOKEN_ATTRIBUTE_OID, token.data(),
                           static_cast<int>(token.size()), &pNode));
    return pNode;
}

// The SignerInfo's elements, through OpenSSL's reader.
std::vector<Tlv> SignerInfoElements(const Bytes& der)
{
    // Walks from ContentInfo through its [0] wrapper into SignedData. Every level must have the
    // exact number of elements, and any other shape gives an empty vector, which fails the size
    // checks in the tests.
    auto top = Children(der.data(), static_cast<long>(der.size()));
    if (top.size() != 1) return {};
    auto contentInfo = Children(top[0]);
    if (contentInfo.size() != 2) return {};
    auto explicitContent = Children(contentInfo[1]);
    if (explicitContent.size() != 1) return {};
    auto signedData = Children(explicitContent[0]);
    // The five are version, digest algorithms, inner content info, certificates and signer infos.
    // A signed data without certificates, or with revocation lists as well, would not pass.
    if (signedData.size() != 5) return {};
    auto signerInfos = Children(signedData[4]);
    if (signerInfos.size() != 1) return {};
    // Version, issuer with serial number, digest algorithm, signature algorithm and, at index 4,
    // the signature. Unsigned attributes, when present, come last.
    return Children(signerInfos[0]);
}

// The lines "openssl cms -print" gives for the value of the time-stamp token attribute.
std::string PrintedTokenAttribute(const std::string& printed)
{
    size_t at = printed.find("id-smime-aa-timeStampToken");
    if (at == std::string::npos) return "";
    at = printed.find("SEQUENCE:\n", at);
    if (at == std::string::npos) return "";
    // "SEQUENCE:\n" is 10 characters long, so the text starts on the line after it.
    at += 10;
    size_t end = printed.find("\n\n", at);
    // The value ends at the first blank line. The added 1 keeps the line feed of the last line,
    // which the asn1parse listing has too.
    return printed.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

// The text without blanks, which the two listings indent differently.
std::string Squeeze(const std::string& text)
{
    std::string out;
    // Only blanks go. Line feeds stay, so the two listings still have to agree line by line.
    for (char c : text)
        if (c != ' ') out += c;
    return out;
}

class PKCS7SignatureTest : public ::testing::Test {
protected:
    // One time-stamp authority serves all tests of the suite, while each test gets a fresh
    // directory in m_dir.
    static void SetUpTestSuite() { s_pTSA = new TestTSA(); }
    static void TearDownTestSuite()
    {
        delete s_pTSA;
        s_pTSA = nullptr;
    }

    // A real token from the test authority for the signature value.
    Bytes TokenFor(const Bytes& signature)
    {
        Bytes hash(20);
        // The request carries the SHA-1 of the signature value, not of the document: 20 octets,
        // matching the SHA-1 OID passed with them below.
        SHA1(signature.data(), signature.size(), hash.data());
        BYTE* pbyRequest = nullptr;
        int nRequest = 0;
        EXPECT_EQ(VELM_OK, Encode_TimeStampReq(1, "1.3.14.3.2.26", hash.data(), 20, nullptr,
                                               nullptr, TRUE, nullptr, &pbyRequest, &nRequest));
        Owned<BYTE> request(pbyRequest);
        Bytes response = s_pTSA->Reply(Bytes(pbyRequest, pbyRequest + nRequest));
        BYTE* pbyToken = nullptr;
        int nToken = 0;
        EXPECT_EQ(VELM_OK, Decode_TimeStampResp(response.data(), static_cast<int>(response.size()),
                                                &pbyToken, &nToken));
        Owned<BYTE> token(pbyToken);
        // Without a token the result is empty, which the calling test catches before it builds an
        // attribute from it.
        return pbyToken != nullptr ? Bytes(pbyToken, pbyToken + nToken) : Bytes{};
    }

    // The RSA signature over the content's digest, made by "openssl pkeyutl".
    Bytes SignRSA(const std::string& digest, const std::string& contentFile)
    {
        std::string hash = m_dir.Path() + "/hash.bin", sig = m_dir.Path() + "/sig.bin";
        // The digest is made first and then signed as a ready hash. The digest option makes
        // pkeyutl wrap it with the algorithm's identifier, as PKCS #1 signatures need, and the
        // second command does not run if the first fails.
        if (RunOpenSSL("dgst -" + digest + " -binary -out " + hash + " " + contentFile) != 0 ||
            RunOpenSSL("pkeyutl -sign -inkey " + FixturePath("rsa-key.pem") + " -in " + hash +
                       " -pkeyopt digest:" + digest + " -out " + sig) != 0)
            return {};
        // The file names are the same on each call, so the signature is read back at once, before
        // the next digest overwrites it.
        return ReadFileBytes(sig);
    }

    static TestTSA* s_pTSA;
    TempDir m_dir;
};
TestTSA* PKCS7SignatureTest::s_pTSA = nullptr;

} // namespace

TEST_F(PKCS7SignatureTest, RSASignaturesVerifyWithOpenSSLCms)
{
    ASSERT_TRUE(s_pTSA->Ready());
    const Bytes cert = Fixture("rsa-cert.der");
    const std::string doc = m_dir.Path() + "/doc.bin";
    const Bytes content = Pattern(3000, 11);
    WriteFileBytes(doc, content);
    for (const RSADigest& d : kRSADigests) {
        const Bytes signature = SignRSA(d.pszName, doc);
        // 256 octets are the length of a signature by a 2048-bit key; an empty result from a
        // failed openssl command stops the test here too.
        ASSERT_EQ(256u, signature.size());
        const Bytes token = TokenFor(signature);
        ASSERT_FALSE(token.empty());
        // Four digests, detached or attached, with or without a token: 16 encodings. The signature
        // and the token are made once for each digest, since neither depends on how they are
        // packed.
        for (BYTE bAttached : {0, 1}) {
            for (bool fToken : {false, true}) {
                SCOPED_TRACE(std::string(d.pszName) + (bAttached ? " attached" : " detached") +
                             (fToken ? " with token" : ""));
                EncodeArgs a;
                a.pCert = &cert;
                a.pbyContent = content.data();
                a.nContent = static_cast<int>(content.size());
                a.bAttached = bAttached;
                a.pszDigest = d.pszDigestOID;
                a.pszSignatureAlg = d.pszSignatureOID;
                a.pSignature = &signature;
                // A new node for each pass, because a successful Encode has taken over the one
                // before.
                a.pAttributes = fToken ? TokenAttributes(token) : nullptr;
                Encoded e = Encode(a);
                ASSERT_EQ(VELM_OK, e.nResult);
                std::string p7 = m_dir.Path() + "/sig.p7";
                WriteFileBytes(p7, e.der);
                // -noverify leaves out only the check of the signer's certificate chain; the
                // signature is still verified. -binary keeps openssl from converting line ends,
                // and a detached signature needs the document named separately.
                EXPECT_EQ(0, RunOpenSSL("cms -verify -inform DER -binary -noverify -in " + p7 +
                                        (bAttached ? "" : " -content " + doc) + " -out " +
                                        m_dir.Path() + "/out.bin"));
                // For the attached form this shows that the content inside the signature is the
                // document; for the detached form openssl copies out the file it was given.
                EXPECT_EQ(Hex(content), Hex(ReadFileBytes(m_dir.Path() + "/out.bin")));
                EXPECT_EQ(fToken ? 6u : 5u, SignerInfoElements(e.der).size());
                if (!fToken) continue;
                // The token is the attribute's only value, byte for byte.
                auto info = SignerInfoElements(e.der);
                // The unsigned attributes are the last of the six elements, and their children are
                // the single attributes.
                auto attributes = Children(info.back());
                ASSERT_EQ(1u, attributes.size());
                auto attribute = Children(attributes[0]);
                ASSERT_EQ(2u, attribute.size());
                // Element 0 is the attribute's type and element 1 the SET of its values. Comparing
                // the SET's content without its header proves that nothing stands beside the
                // token.
                EXPECT_EQ(Hex(token), Hex(attribute[1].content, attribute[1].length));
                // openssl prints the attribute's SEQUENCE as asn1parse lists the token.
                std::string tokenFile = m_dir.Path() + "/token.der";
                WriteFileBytes(tokenFile, token);
                std::string listing =
                    OpenSSLOutput(m_dir, "asn1parse -inform DER -in " + tokenFile);
                std::string printed =
                    OpenSSLOutput(m_dir, "cms -cmsout -print -inform DER -in " + p7);
                EXPECT_EQ(Squeeze(listing), Squeeze(PrintedTokenAttribute(printed)));
                // Two empty texts would also compare equal, so the listing has to be of a real
                // token's size.
                EXPECT_GT(listing.size(), 1000u);
            }
        }
    }
}

TEST_F(PKCS7SignatureTest, SM2SignatureTypesAsOpenSSLReadsThem)
{
    const Bytes cert = Fixture("sm2-cert.der");
    EvpPkeyPtr key = LoadPrivateKey("sm2-key.pem");
    ASSERT_TRUE(key);
    const Bytes content = Pattern(777, 4);
    const std::string doc = m_dir.Path() + "/doc.bin";
    WriteFileBytes(doc, content);
    // An SM2 digest covers the signer's id and public key ahead of the content, so it takes the
    // certificate as well and is not a plain SM3 of the document.
    const Bytes e = SM2DigestOf(cert, content);
    ASSERT_EQ(32u, e.size());
    SM2Signer signer{key.get()};
    BYTE* pbyRaw = nullptr;
    int nRaw = 0;
    // Sign is static and gets the signer as its first argument. The buffer it hands out is
    // released through rawOwner, and raw keeps a copy of r followed by s, 64 octets.
    ASSERT_EQ(0, SM2Signer::Sign(&signer, e.data(), 32, &pbyRaw, &nRaw));
    Owned<BYTE> rawOwner(pbyRaw);
    const Bytes raw(pbyRaw, pbyRaw + nRaw);
    // Any DER stands for a token here.
    const Bytes token = FromHex("06032a0304"
                                "0402abcd");

    // A signature type and the number of SignerInfo elements it leads to without attributes.
    // SIGN_TYPE_SM2_RS has one more, because r and s are written as two separate elements.
    struct Row {
        int nType;
        size_t nElements;
    };
    for (Row row : {Row{SIGN_TYPE_RSA_PKCS1, 5}, Row{SIGN_TYPE_SM2_RS, 6}, Row{SIGN_TYPE_SM2_Q1, 5},
                    Row{SIGN_TYPE_SM2_OCTET_Q1, 5}}) {
        for (bool fToken : {false, true}) {
            SCOPED_TRACE(std::to_string(row.nType) + (fToken ? " with attribute" : ""));
            EncodeArgs a;
            a.pCert = &cert;
            a.pbyContent = content.data();
            a.nContent = static_cast<int>(content.size());
            a.bAttached = 1;
            a.pszContentType = kSM2SignedData;
            a.pszInnerType = kSM2Data;
            a.pszDigest = kSM3;
            a.pszSignatureAlg = kSM2Signature;
            a.pSignature = &raw;
            a.nSignatureType = row.nType;
            // DerSequence wraps the bytes in one SEQUENCE, so the attribute gets a single value.
            a.pAttributes = fToken ? TokenAttributes(DerSequence(token)) : nullptr;
            Encoded enc = Encode(a);
            ASSERT_EQ(VELM_OK, enc.nResult);
            std::string p7 = m_dir.Path() + "/sm2.p7";
            WriteFileBytes(p7, enc.der);
            ASSERT_EQ(0, RunOpenSSL("asn1parse -inform DER -in " + p7));
            auto info = SignerInfoElements(enc.der);
            ASSERT_EQ(row.nElements + (fToken ? 1 : 0), info.size());

            // r and s as OpenSSL's reader finds them in each layout.
            Tlv r, s;
            if (row.nType == SIGN_TYPE_RSA_PKCS1) {
                // r || s as the OCTET STRING's 64 octets.
                ASSERT_EQ(V_ASN1_OCTET_STRING, info[4].tag);
                ASSERT_EQ(64, info[4].length);
                // Both start as the whole string and are then narrowed: r is octets 0 to 31, s is
                // octets 32 to 63. They are given the INTEGER tag only so that the common check
                // below fits this layout too.
                r = s = info[4];
                r.length = s.length = 32;
                s.content += 32;
                r.tag = s.tag = V_ASN1_INTEGER;
            } else if (row.nType == SIGN_TYPE_SM2_RS) {
                r = info[4];
                s = info[5];
            } else {
                // Both remaining types hold a SEQUENCE of r and s; SIGN_TYPE_SM2_OCTET_Q1 puts it
                // inside an OCTET STRING, which is opened first.
                Tlv sequence = info[4];
                if (row.nType == SIGN_TYPE_SM2_OCTET_Q1) {
                    ASSERT_EQ(V_ASN1_OCTET_STRING, info[4].tag);
                    sequence = Children(info[4])[0];
                }
                ASSERT_EQ(V_ASN1_SEQUENCE, sequence.tag);
                auto halves = Children(sequence);
                ASSERT_EQ(2u, halves.size());
                r = halves[0];
                s = halves[1];
            }
            ASSERT_EQ(V_ASN1_INTEGER, r.tag);
            ASSERT_EQ(V_ASN1_INTEGER, s.tag);
            // Whatever the layout, the two numbers are brought into the one DER form that pkeyutl
            // reads. The layouts deliver them differently, as fixed 32-octet halves or as INTEGER
            // contents with a possible leading zero.
            auto der = CanonicalSm2Signature(r.content, static_cast<size_t>(r.length), s.content,
                                             static_cast<size_t>(s.length));
            std::string sigFile = m_dir.Path() + "/sm2.sig";
            WriteFileBytes(sigFile, Bytes(der.begin(), der.end()));
            // With -rawin openssl hashes the document itself and mixes in the id given as distid,
            // which must be the one used when the digest was signed. A success therefore confirms
            // the digest as well as r and s.
            EXPECT_EQ(0, RunOpenSSL("pkeyutl -verify -rawin -digest sm3 -certin -inkey " +
                                    FixturePath("sm2-cert.pem") + " -in " + doc + " -sigfile " +
                                    sigFile + " -pkeyopt distid:1234567812345678"));
        }
    }
}

TEST_F(PKCS7SignatureTest, SignatureTypeEdgeCases)
{
    const Bytes cert = Fixture("sm2-cert.der");
    Bytes raw = Pattern(64, 9);
    raw[0] = 0x80; // r with its top bit set: 33 content octets
    // s beginning with a zero: written as minimal DER, as strict verifiers want it, 31 octets.
    raw[32] = 0x00;
    raw[33] = 0x01;
    EncodeArgs a;
    a.pCert = &cert;
    a.pszContentType = kSM2SignedData;
    a.pszInnerType = kSM2Data;
    a.pszDigest = kSM3;
    a.pszSignatureAlg = kSM2Signature;
    a.pSignature = &raw;
    a.nSignatureType = SIGN_TYPE_SM2_RS;
    Encoded e = Encode(a);
    ASSERT_EQ(VELM_OK, e.nResult);
    auto info = SignerInfoElements(e.der);
    ASSERT_EQ(6u, info.size());
    EXPECT_EQ(33, info[4].length);
    // The zero in front keeps the INTEGER positive; without it, a first octet of 0x80 would make r
    // a negative number in DER.
    EXPECT_EQ(0x00, info[4].content[0]);
    // s is 00 01 and 30 more octets. The leading zero is dropped, since the 01 after it has its
    // top bit clear and needs none.
    EXPECT_EQ(31, info[5].length);
    // Detached: the inner content info holds its type only, whatever the content pointer says.
    auto signedData = Children(
        Children(Children(Children(e.der.data(), static_cast<long>(e.der.size()))[0])[1])[0]);
    // Element 2 of the signed data is the inner content info; an attached signature would have the
    // content as a second child.
    EXPECT_EQ(1u, Children(signedData[2]).size());

    struct Row {
        const char* pszName;
        int nType;
        size_t cbSignature;
        BYTE bAttached;
        bool fContent;
        ErrorCode nExpected;
    };
    // The three SM2 types take exactly 64 octets, so 63 and 65 are refused, while an RSA signature
    // may have any of the lengths tried, even 1. An attached signature needs a content pointer,
    // but the content may be empty.
    const Row rows[] = {
        {"SM2 of 63 octets", SIGN_TYPE_SM2_OCTET_Q1, 63, 0, false, 87},
        {"SM2 of 65 octets", SIGN_TYPE_SM2_Q1, 65, 0, false, 87},
        {"SM2 r and s of 65 octets", SIGN_TYPE_SM2_RS, 65, 0, false, 87},
        {"unknown type", 3, 64, 0, false, 87},
        {"RSA of 63 octets", SIGN_TYPE_RSA_PKCS1, 63, 0, false, VELM_OK},
        {"RSA of 1 octet", SIGN_TYPE_RSA_PKCS1, 1, 0, false, VELM_OK},
        {"attached without content", SIGN_TYPE_RSA_PKCS1, 64, 1, false, -1},
        {"attached with empty content", SIGN_TYPE_RSA_PKCS1, 64, 1, true, VELM_OK},
    };
    // Gives the empty content a valid address, so only the pointer and not the length, which stays
    // 0, tells the last two rows apart.
    const BYTE byEmpty = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        Bytes signature = Pattern(row.cbSignature, 2);
        // Each row starts from the SM2 certificate and OIDs set above, also for the RSA type:
        // these rows test only lengths, types and content.
        EncodeArgs b = a;
        b.pSignature = &signature;
        b.nSignatureType = row.nType;
        b.bAttached = row.bAttached;
        b.pbyContent = row.fContent ? &byEmpty : nullptr;
        EXPECT_EQ(row.nExpected, Encode(b).nResult);
    }
    // Without an out pointer the tree is built and thrown away.
    EncodeArgs c = a;
    c.fWantOutput = false;
    // The node goes into the tree and is freed with it, so the test does not delete it even though
    // no output comes back.
    c.pAttributes = TokenAttributes(DerSequence(Pattern(10)));
    Encoded discarded = Encode(c);
    EXPECT_EQ(VELM_OK, discarded.nResult);
    EXPECT_TRUE(discarded.der.empty());
}

// Every way the encoder can fail leaves the attribute node with the caller, whole: the sanitizer
// reports a node freed twice or lost, and the node still encodes afterwards.
TEST_F(PKCS7SignatureTest, AttributeNodeStaysTheCallersOnFailure)
{
    const Bytes cert = Fixture("rsa-cert.der");
    // 100 octets of a pattern are no DER certificate, so the encoder fails on them.
    const Bytes notACert = Pattern(100);
    const Bytes rsa = Pattern(256);
    const Bytes sm2Short = Pattern(63);
    struct Row {
        const char* pszName;
        const Bytes* pCert;
        const Bytes* pSignature;
        int nType;
        const char* pszDigest;
        const char* pszContentType;
        BYTE bAttached;
    };
    // Each row breaks a different argument, so that the encoder gives up at different stages, with
    // more or less of its tree already built.
    const Row rows[] = {
        {"no certificate", &notACert, &rsa, SIGN_TYPE_RSA_PKCS1, "2.16.840.1.101.3.4.2.1",
         kRSASignedData, 0},
        {"unknown signature type", &cert, &rsa, 7, "2.16.840.1.101.3.4.2.1", kRSASignedData, 0},
        {"short SM2 signature", &cert, &sm2Short, SIGN_TYPE_SM2_Q1, kSM3, kSM2SignedData, 0},
        {"bad digest OID", &cert, &rsa, SIGN_TYPE_RSA_PKCS1, "not an oid", kRSASignedData, 0},
        {"bad content type", &cert, &rsa, SIGN_TYPE_RSA_PKCS1, "2.16.840.1.101.3.4.2.1", "x.y", 0},
        {"attached without content", &cert, &rsa, SIGN_TYPE_RSA_PKCS1, "2.16.840.1.101.3.4.2.1",
         kRSASignedData, 1},
    };
    const Bytes token = DerSequence(Pattern(64, 3));
    // Content beyond what the memory writer produces makes the last step fail.
    const Bytes huge(MAX_ASN1_DATA_MEMORY_SIZE + 1);
    {
        SCOPED_TRACE("encoding too large");
        NodeEx* pAttributes = TokenAttributes(token);
        EncodeArgs a;
        a.pCert = &cert;
        a.pSignature = &rsa;
        a.pbyContent = huge.data();
        a.nContent = static_cast<int>(huge.size());
        a.bAttached = 1;
        a.pAttributes = pAttributes;
        // Everything up to the writing succeeds here, so at the moment of failure the attribute
        // node is already part of the finished tree and has to be taken out again.
        EXPECT_EQ(VELM_E_DATA_LENGTH_EXCEEDED, Encode(a).nResult);
        // A parent left in place would mean the node still hangs in the encoder's tree. If that
        // tree was freed with it, the delete below would free it a second time.
        EXPECT_EQ(nullptr, pAttributes->pParent);
        delete pAttributes;
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        NodeEx* pAttributes = TokenAttributes(token);
        ASSERT_NE(nullptr, pAttributes);
        EncodeArgs a;
        a.pCert = row.pCert;
        a.pSignature = row.pSignature;
        a.nSignatureType = row.nType;
        a.pszDigest = row.pszDigest;
        a.pszContentType = row.pszContentType;
        a.bAttached = row.bAttached;
        a.pAttributes = pAttributes;
        // The reason for the failure differs from row to row and is not what is tested; only the
        // state of the node afterwards matters.
        EXPECT_NE(VELM_OK, Encode(a).nResult);
        EXPECT_EQ(nullptr, pAttributes->pParent);
        BYTE* pbyDER = nullptr;
        int nDER = 0;
        // Encoding the node on its own reads through all its children, so a part freed by the
        // failed call would show up here.
        ASSERT_EQ(VELM_OK, EncodeTreeToArray(pAttributes, &pbyDER, &nDER));
        Owned<BYTE> der(pbyDER);
        // 0xA1 is the constructed context tag [1], under which SignerInfo holds its unsigned
        // attributes.
        EXPECT_EQ(0xA1, pbyDER[0]);
        delete pAttributes;
    }
}

TEST_F(PKCS7SignatureTest, UnsignedAttributesFromAList)
{
    // Slot 1 is left null on purpose: the list may have gaps, and they add nothing to the result,
    // which has two attributes for three slots.
    NodeEx* apAttributes[3] = {};
    const Bytes token = DerSequence(Pattern(5));
    // The type given here is no OID, yet the node is built, and the check at the end finds the
    // time-stamp token OID in this attribute as in the other.
    ASSERT_EQ(VELM_OK, ConstructNode_Attribute("ignored", token.data(),
                                               static_cast<int>(token.size()), &apAttributes[0]));
    ASSERT_EQ(VELM_OK, ConstructNode_Attribute(TIMESTAMP_TOKEN_ATTRIBUTE_OID, token.data(),
                                               static_cast<int>(token.size()), &apAttributes[2]));
    NodeEx* pNode = nullptr;
    ASSERT_EQ(VELM_OK, ConstructNode_UnsignedAttributes(apAttributes, 3, &pNode));
    std::unique_ptr<NodeEx> node(pNode);
    // The nodes have moved into the new one and their slots are cleared, so nothing is left in the
    // list for the caller to free. The unique_ptr above now owns them all.
    for (NodeEx* p : apAttributes)
        EXPECT_EQ(nullptr, p);
    BYTE* pbyDER = nullptr;
    int nDER = 0;
    ASSERT_EQ(VELM_OK, EncodeTreeToArray(pNode, &pbyDER, &nDER));
    Owned<BYTE> der(pbyDER);
    // [1] { Attribute { id-aa-timeStampToken, SET { token } } } twice.
    auto top = Children(pbyDER, nDER);
    ASSERT_EQ(1u, top.size());
    EXPECT_EQ(1, top[0].tag);
    EXPECT_EQ(V_ASN1_CONTEXT_SPECIFIC, top[0].cls);
    auto attributes = Children(top[0]);
    ASSERT_EQ(2u, attributes.size());
    for (const Tlv& attribute : attributes) {
        auto parts = Children(attribute);
        ASSERT_EQ(2u, parts.size());
        // start and total take in the element's own header, so the hex begins with 06 for an OID
        // and 0b for its 11 octets. The value below is compared by content alone, without the
        // SET's header.
        EXPECT_EQ("060b2a864886f70d010910020e", Hex(parts[0].start, parts[0].total));
        EXPECT_EQ(Hex(token), Hex(parts[1].content, parts[1].length));
    }
}
