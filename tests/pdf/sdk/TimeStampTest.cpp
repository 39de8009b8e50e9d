// RFC 3161 requests against "openssl ts -query", responses and tokens of a real authority
// ("openssl ts -reply" with the test configuration), and crafted responses and tokens.
#include "pdf/sdk/TimeStamp.h"

#include "pdf/sdk/PKCS7Verify.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"
#include "tests/pdf/sdk/PdfSdkTestSupport.h"
#include "tests/sdk/codec/DerBuilder.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>

using namespace pdfsdk_test;

namespace {

// The rows drive both the comparison with openssl and the round trip through the authority, so a
// name, its OID and its hash length must describe the same digest; "openssl ts -query" refuses a
// hash of another length.
struct DigestRow {
    const char* pszOpenSSLName;
    const char* pszOID;
    size_t cbHash;
};

// Each row must also be a digest the test authority accepts, because AuthorityAnswersOurRequests
// asserts a granted token for it; SHA-224 is tried separately as the refused one.
constexpr DigestRow kDigests[] = {
    {"md5", "1.2.840.113549.2.5", 16},        {"sha1", "1.3.14.3.2.26", 20},
    {"sha256", "2.16.840.1.101.3.4.2.1", 32}, {"sha384", "2.16.840.1.101.3.4.2.2", 48},
    {"sha512", "2.16.840.1.101.3.4.2.3", 64}, {"sm3", "1.2.156.10197.1.401", 32},
};

// Builds a version 1 request that asks for the signer's certificate, which is why the openssl
// queries compared with it use -cert. A null pullNonce leaves the nonce out, while a pointer to 0
// still encodes one. On failure the result is empty, so a comparison of bytes fails instead of
// reading a missing buffer.
Bytes EncodeRequest(const char* pszOID, const Bytes& hash, const ULONGLONG* pullNonce = nullptr)
{
    BYTE* pbyRequest = nullptr;
    int nRequest = 0;
    if (Encode_TimeStampReq(1, pszOID, hash.data(), static_cast<int>(hash.size()), nullptr,
                            pullNonce, TRUE, nullptr, &pbyRequest, &nRequest) != VELM_OK)
        return {};
    Owned<BYTE> request(pbyRequest);
    return Bytes(pbyRequest, pbyRequest + nRequest);
}

// Carries the result code together with a copy of the output. When no buffer comes back, out stays
// empty, which the crafted cases rely on to show that a refused input yields nothing.
struct Decoded {
    ErrorCode nResult = -2;
    Bytes out;
};

Decoded DecodeResponse(const Bytes& response)
{
    Decoded d;
    BYTE* pbyToken = nullptr;
    int nToken = 0;
    d.nResult = Decode_TimeStampResp(response.data(), static_cast<int>(response.size()), &pbyToken,
                                     &nToken);
    Owned<BYTE> token(pbyToken);
    // The copy depends on the pointer and not on the result code, so output handed back by a
    // failing call would show up in the test.
    if (pbyToken != nullptr) d.out.assign(pbyToken, pbyToken + nToken);
    return d;
}

Decoded DecodeToken(const Bytes& token)
{
    Decoded d;
    BYTE* pbyInfo = nullptr;
    int nInfo = 0;
    d.nResult =
        Decode_TimeStampToken(token.data(), static_cast<int>(token.size()), &pbyInfo, &nInfo);
    Owned<BYTE> info(pbyInfo);
    if (pbyInfo != nullptr) d.out.assign(pbyInfo, pbyInfo + nInfo);
    return d;
}

// One authority serves the whole suite because it has to be built with openssl, while m_dir is a
// member and so is fresh for each test.
class TimeStampTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_pTSA = new TestTSA(); }
    static void TearDownTestSuite()
    {
        delete s_pTSA;
        s_pTSA = nullptr;
    }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use s_pTSA
    // without checking it again.
    void SetUp() override { ASSERT_TRUE(s_pTSA->Ready()) << "openssl could not make the TSA"; }
    static TestTSA* s_pTSA;
    TempDir m_dir;
};
TestTSA* TimeStampTest::s_pTSA = nullptr;

} // namespace

TEST_F(TimeStampTest, RequestsEqualOpenSSLQueries)
{
    for (const DigestRow& row : kDigests) {
        SCOPED_TRACE(row.pszOpenSSLName);
        // The hash length doubles as the seed, so the SHA-256 and SM3 rows both ask for
        // Pattern(32, 32) and their requests differ through the OID.
        Bytes hash = Pattern(row.cbHash, static_cast<unsigned>(row.cbHash));
        std::string file = m_dir.Path() + "/" + row.pszOpenSSLName + ".tsq";
        // -no_nonce is needed for equality, since openssl would otherwise add a random nonce that
        // EncodeRequest is not given here.
        ASSERT_EQ(0, RunOpenSSL("ts -query -digest " + Hex(hash) + " -" + row.pszOpenSSLName +
                                " -no_nonce -cert -out " + file));
        EXPECT_EQ(Hex(ReadFileBytes(file)), Hex(EncodeRequest(row.pszOID, hash)));
    }
}

TEST_F(TimeStampTest, NonceTakesItsPlaceAsOpenSSLWritesIt)
{
    // openssl draws a random 64-bit nonce; ours must come out the same bytes around it.
    for (int i = 0; i < 8; ++i) {
        // Several rounds make it likely to meet nonces both with and without the top bit set;
        // those with it need an extra leading zero octet in the INTEGER.
        SCOPED_TRACE(i);
        Bytes hash = Pattern(32, 90 + i);
        std::string file = m_dir.Path() + "/nonce.tsq";
        ASSERT_EQ(0, RunOpenSSL("ts -query -digest " + Hex(hash) + " -sha256 -cert -out " + file));
        Bytes query = ReadFileBytes(file);
        // d2i functions advance the pointer they are given, so a separate p is passed and query
        // stays usable for the comparison below.
        const unsigned char* p = query.data();
        TS_REQ* pRequest = d2i_TS_REQ(nullptr, &p, static_cast<long>(query.size()));
        ASSERT_NE(nullptr, pRequest);
        const ASN1_INTEGER* pNonce = TS_REQ_get_nonce(pRequest);
        uint64_t ullNonce = 0;
        // The nonce belongs to pRequest, so its value is taken out before TS_REQ_free. The call
        // fails for a negative INTEGER or one beyond 64 bits, which makes the result worth
        // asserting.
        ASSERT_EQ(1, ASN1_INTEGER_get_uint64(&ullNonce, pNonce));
        TS_REQ_free(pRequest);
        ULONGLONG nonce = ullNonce;
        EXPECT_EQ(Hex(query), Hex(EncodeRequest("2.16.840.1.101.3.4.2.1", hash, &nonce)));
    }
    // The smallest nonces, where sign and length octets matter.
    for (ULONGLONG nonce : {0x0ULL, 0x7FULL, 0x80ULL, 0xFFFFFFFFFFFFFFFFULL}) {
        // A DER INTEGER is signed and minimal: 0 becomes 02 01 00 and 0x7F becomes 02 01 7F, but
        // 0x80 needs 02 02 00 80, and the all-ones value takes nine content octets, a zero and
        // eight FF.
        SCOPED_TRACE(nonce);
        Bytes request = EncodeRequest("2.16.840.1.101.3.4.2.1", Pattern(32), &nonce);
        const unsigned char* p = request.data();
        TS_REQ* pRequest = d2i_TS_REQ(nullptr, &p, static_cast<long>(request.size()));
        ASSERT_NE(nullptr, pRequest);
        // Starting at 1 keeps a read that stores nothing from passing as the zero nonce.
        uint64_t ullNonce = 1;
        EXPECT_EQ(1, ASN1_INTEGER_get_uint64(&ullNonce, TS_REQ_get_nonce(pRequest)));
        EXPECT_EQ(nonce, ullNonce);
        EXPECT_EQ(1, TS_REQ_get_cert_req(pRequest));
        TS_REQ_free(pRequest);
    }
}

// Follows a request through the whole chain: the authority's reply, the token inside it, then the
// TSTInfo inside the token. The steps whose output the next one needs are asserted, not merely
// expected.
TEST_F(TimeStampTest, AuthorityAnswersOurRequests)
{
    for (const DigestRow& row : kDigests) {
        for (bool fNonce : {false, true}) {
            SCOPED_TRACE(std::string(row.pszOpenSSLName) + (fNonce ? " with nonce" : ""));
            Bytes hash = Pattern(row.cbHash, 7);
            ULONGLONG nonce = 0x1122334455667788ULL;
            Bytes request = EncodeRequest(row.pszOID, hash, fNonce ? &nonce : nullptr);
            Bytes response = s_pTSA->Reply(request);
            ASSERT_FALSE(response.empty());
            Decoded token = DecodeResponse(response);
            ASSERT_EQ(VELM_OK, token.nResult);
            EXPECT_TRUE(s_pTSA->VerifyToken(token.out, request));

            Decoded info = DecodeToken(token.out);
            ASSERT_EQ(VELM_OK, info.nResult);
            const unsigned char* p = info.out.data();
            TS_TST_INFO* pInfo = d2i_TS_TST_INFO(nullptr, &p, static_cast<long>(info.out.size()));
            ASSERT_NE(nullptr, pInfo);
            ASN1_OCTET_STRING* pImprint =
                TS_MSG_IMPRINT_get_msg(TS_TST_INFO_get_msg_imprint(pInfo));
            // The imprint must be the very hash that was sent, which ties the token to this
            // request and not just to some valid request.
            EXPECT_EQ(Hex(hash), Hex(ASN1_STRING_get0_data(pImprint),
                                     static_cast<size_t>(ASN1_STRING_length(pImprint))));
            // RFC 3161 has the authority repeat a nonce when the request carries one, so its
            // presence in TSTInfo must follow fNonce.
            EXPECT_EQ(fNonce, TS_TST_INFO_get_nonce(pInfo) != nullptr);
            // pImprint points into pInfo, so the structure can be freed only after the imprint has
            // been compared.
            TS_TST_INFO_free(pInfo);
        }
    }
}

// Checks that a time-stamp token is also an ordinary PKCS#7 signature: the general parser must
// find the same TSTInfo as Decode_TimeStampToken, and both verifiers must accept it and notice a
// single changed bit.
TEST_F(TimeStampTest, TokenComesApartAndVerifies)
{
    Bytes hash = Pattern(20, 3);
    Bytes request = EncodeRequest("1.3.14.3.2.26", hash);
    Decoded token = DecodeResponse(s_pTSA->Reply(request));
    ASSERT_EQ(VELM_OK, token.nResult);
    Decoded info = DecodeToken(token.out);
    ASSERT_EQ(VELM_OK, info.nResult);

    BYTE *pbyCert = nullptr, *pbySignature = nullptr, *pbyContent = nullptr,
         *pbySignedAttrs = nullptr, *pbyUnsignedAttrs = nullptr;
    char *pszDigest = nullptr, *pszEncryption = nullptr;
    int nCert = 0, nSignature = 0, nContent = 0, nDigest = 0, nEncryption = 0, nSignedAttrs = 0,
        nUnsignedAttrs = 0;
    ASSERT_EQ(VELM_OK, ParsePKCS7Signature(token.out.data(), static_cast<int>(token.out.size()),
                                           &pbyCert, &nCert, &pbySignature, &nSignature,
                                           &pbyContent, &nContent, &pszDigest, &nDigest,
                                           &pszEncryption, &nEncryption, &pbySignedAttrs,
                                           &nSignedAttrs, &pbyUnsignedAttrs, &nUnsignedAttrs));
    // The parser hands back seven separate buffers. The owners keep them alive to the end of the
    // test, because the verify lambda below goes on using the raw pointers.
    Owned<BYTE> cert(pbyCert), signature(pbySignature), content(pbyContent),
        signedAttrs(pbySignedAttrs), unsignedAttrs(pbyUnsignedAttrs);
    Owned<char> digest(pszDigest), encryption(pszEncryption);
    EXPECT_EQ(Hex(info.out), Hex(pbyContent, static_cast<size_t>(nContent)));
    // This is the signer's digest, SHA-256, and is independent of the SHA-1 imprint in the request
    // above.
    EXPECT_STREQ("2.16.840.1.101.3.4.2.1", pszDigest);
    EXPECT_STREQ("1.2.840.113549.1.1.1", pszEncryption);
    ASSERT_NE(nullptr, pbySignedAttrs);
    // The attributes come back with the implicit [0] tag they have inside SignerInfo. CMS computes
    // the signature over the same content under the SET tag 0x31, so the tag matters to whoever
    // hashes them.
    EXPECT_EQ(0xA0, pbySignedAttrs[0]);
    EXPECT_EQ(nullptr, pbyUnsignedAttrs);
    // 256 octets is the length of a signature by a 2048-bit RSA key.
    EXPECT_EQ(256, nSignature);

    // Only the signature varies between calls; its length is fixed at nSignature, so pbySig must
    // point to at least that many octets.
    auto verify = [&](const BYTE* pbySig) {
        return VerifySignature_PKCS7WithSignedAttributes(
            pbyCert, nCert, pbySig, nSignature, pbyContent, nContent, pszDigest, nDigest,
            pszEncryption, nEncryption, pbySignedAttrs, nSignedAttrs);
    };
    EXPECT_EQ(VELM_OK, verify(pbySignature));
    // A token that does not parse gives -2, apart from the -1 expected below for a bad signature,
    // so damage to the structure cannot pass for a failed verification.
    auto openSSLVerify = [](const Bytes& der) {
        const unsigned char* p = der.data();
        PKCS7* pPKCS7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
        if (pPKCS7 == nullptr) return ErrorCode(-2);
        ErrorCode nResult = VerifyPKCS7SignerInfos(pPKCS7, nullptr);
        PKCS7_free(pPKCS7);
        return nResult;
    };
    EXPECT_EQ(VELM_OK, openSSLVerify(token.out));

    // One flipped signature octet, in the parsed value and in the token itself.
    Bytes flipped(pbySignature, pbySignature + nSignature);
    flipped[nSignature / 2] ^= 0x01;
    EXPECT_EQ(NTE_BAD_SIGNATURE, verify(flipped.data()));
    Bytes badToken = token.out;
    // The parser gives a copy of the signature and not its offset, so the place in the token is
    // found by its octets. The iterator must be checked before it is written through.
    auto at =
        std::search(badToken.begin(), badToken.end(), pbySignature, pbySignature + nSignature);
    ASSERT_NE(badToken.end(), at);
    // Changing one bit in the middle, octet 128 of 256, leaves the DER lengths alone, so the token
    // still parses and only the signature check can fail.
    at[nSignature / 2] ^= 0x01;
    EXPECT_EQ(-1, openSSLVerify(badToken));
    EXPECT_FALSE(s_pTSA->VerifyToken(badToken, request));
}

TEST_F(TimeStampTest, RealRejectionIsRefused)
{
    // The test authority does not accept SHA-224 and answers with status 2 (rejection).
    Bytes request = EncodeRequest("2.16.840.1.101.3.4.2.4", Pattern(28));
    Bytes response = s_pTSA->Reply(request);
    // A refused request still gets a reply. Without this check an empty reply would be decoded in
    // place of a real rejection.
    ASSERT_FALSE(response.empty());
    EXPECT_EQ(VELM_E_TIMESTAMP_REQUEST_FAILED, DecodeResponse(response).nResult);
}

// Decoding looks at structure alone: the rebuilt tokens have empty certificate and signer sets,
// yet the well-formed one is expected to decode.
TEST_F(TimeStampTest, CraftedResponsesAndTokens)
{
    using asn1test::Cat;
    using asn1test::Tlv;
    // A real token to wrap, and its parts to rebuild with changes.
    Decoded real = DecodeResponse(s_pTSA->Reply(EncodeRequest("1.3.14.3.2.26", Pattern(20))));
    ASSERT_EQ(VELM_OK, real.nResult);
    const Bytes& token = real.out;
    // The value is given as raw content octets, so cases can use encodings a normal encoder would
    // not write: status({0, 5}) gives 30 04 02 02 00 05.
    auto status = [](const Bytes& value) { return Tlv(0x30, Tlv(0x02, value)); };
    auto response = [&](const Bytes& statusInfo, const Bytes& rest) {
        return Tlv(0x30, Cat({statusInfo, rest}));
    };
    const Bytes tstInfo = DecodeToken(token).out;
    // These are the content octets of the OID alone; encap adds the tag and length, which lets a
    // case append an octet to them.
    const Bytes tstType = FromHex("2a864886f70d0109100104");
    auto tokenWith = [&](const Bytes& encapsulated) {
        // ContentInfo { signedData, [0] SignedData { version, algs, encap, certs, signers } }
        Bytes signedData = Tlv(
            0x30, Cat({Tlv(0x02, {3}), Tlv(0x31, {}), encapsulated, Tlv(0xA0, {}), Tlv(0x31, {})}));
        return Tlv(0x30, Cat({Tlv(0x06, kOidRSASignedData), Tlv(0xA0, signedData)}));
    };
    // The content arrives with its own tag, so a case can put a constructed string or two strings
    // inside the [0].
    auto encap = [&](const Bytes& type, const Bytes& content) {
        return Tlv(0x30, Cat({Tlv(0x06, type), Tlv(0xA0, content)}));
    };

    struct ResponseCase {
        const char* pszName;
        Bytes response;
        ErrorCode nExpected;
    };
    // Two failures are kept apart: a readable status other than 0 or 1 means the request failed,
    // while a broken structure is a decoding error. The status counts as a whole number, so
    // judging {0, 5} by its first octet or {1, 0} by its last would wrongly take it as granted.
    const ResponseCase responses[] = {
        {"granted", response(status({0}), token), VELM_OK},
        {"grantedWithMods", response(status({1}), token), VELM_OK},
        {"rejection with a token", response(status({2}), token), VELM_E_TIMESTAMP_REQUEST_FAILED},
        {"waiting", response(status({3}), token), VELM_E_TIMESTAMP_REQUEST_FAILED},
        {"00 05 is five, not zero", response(status({0, 5}), token),
         VELM_E_TIMESTAMP_REQUEST_FAILED},
        {"00 00 is zero", response(status({0, 0}), token), VELM_OK},
        {"01 00 is 256", response(status({1, 0}), token), VELM_E_TIMESTAMP_REQUEST_FAILED},
        {"negative", response(status({0xFF}), token), VELM_E_TIMESTAMP_REQUEST_FAILED},
        {"empty INTEGER", response(status({}), token), VELM_E_ASN1_DECODE_FAILED},
        {"no token", Tlv(0x30, status({0})), VELM_E_ASN1_DECODE_FAILED},
        {"three elements", response(status({0}), Cat({token, Tlv(0x05, {})})),
         VELM_E_ASN1_DECODE_FAILED},
        {"token not a SEQUENCE", response(status({0}), Tlv(0x31, {})), VELM_E_ASN1_DECODE_FAILED},
        {"status not an INTEGER", response(Tlv(0x30, Tlv(0x0A, {0})), token),
         VELM_E_ASN1_DECODE_FAILED},
        {"empty status info", response(Tlv(0x30, {}), token), VELM_E_ASN1_DECODE_FAILED},
    };
    for (const ResponseCase& c : responses) {
        SCOPED_TRACE(c.pszName);
        Decoded d = DecodeResponse(c.response);
        EXPECT_EQ(c.nExpected, d.nResult);
        // A granted response must give the token back octet for octet, and a refused one must
        // leave no output.
        EXPECT_EQ(c.nExpected == VELM_OK ? Hex(token) : "", Hex(d.out));
    }

    struct TokenCase {
        const char* pszName;
        Bytes token;
        ErrorCode nExpected;
    };
    // Apart from the first, each row departs from the valid token in one place. 0x24 is the
    // constructed form of OCTET STRING, which DER does not allow, and the lengthened OID catches a
    // comparison that stops after the expected octets.
    const TokenCase tokens[] = {
        {"TSTInfo", tokenWith(encap(tstType, Tlv(0x04, tstInfo))), VELM_OK},
        {"constructed eContent", tokenWith(encap(tstType, Tlv(0x24, Tlv(0x04, tstInfo)))),
         VELM_E_ASN1_DECODE_FAILED},
        {"other eContentType", tokenWith(encap(kOidRSAData, Tlv(0x04, tstInfo))),
         VELM_E_ASN1_DECODE_FAILED},
        {"eContentType that only begins with id-ct-TSTInfo",
         tokenWith(encap(Cat({tstType, {0x01}}), Tlv(0x04, tstInfo))), VELM_E_ASN1_DECODE_FAILED},
        {"no eContent", tokenWith(Tlv(0x30, Tlv(0x06, tstType))), VELM_E_ASN1_DECODE_FAILED},
        {"two contents", tokenWith(encap(tstType, Cat({Tlv(0x04, {1}), Tlv(0x04, {2})}))),
         VELM_E_ASN1_DECODE_FAILED},
        {"three elements",
         Tlv(0x30, Cat({Tlv(0x06, kOidRSASignedData), Tlv(0xA0, {}), Tlv(0x05, {})})),
         VELM_E_ASN1_DECODE_FAILED},
        {"short SignedData",
         Tlv(0x30, Cat({Tlv(0x06, kOidRSASignedData), Tlv(0xA0, Tlv(0x30, Tlv(0x02, {3})))})),
         VELM_E_ASN1_DECODE_FAILED},
    };
    for (const TokenCase& c : tokens) {
        SCOPED_TRACE(c.pszName);
        Decoded d = DecodeToken(c.token);
        EXPECT_EQ(c.nExpected, d.nResult);
        // The output is the TSTInfo itself, without the OCTET STRING header around it.
        EXPECT_EQ(c.nExpected == VELM_OK ? Hex(tstInfo) : "", Hex(d.out));
    }
    // Without out pointers only the outer shape counts.
    const Bytes otherType = tokenWith(encap(kOidRSAData, Tlv(0x04, tstInfo)));
    // The same kind of token fails in the table above, where output is requested, because its
    // eContentType is wrong; with null pointers it is accepted.
    EXPECT_EQ(VELM_OK, Decode_TimeStampToken(otherType.data(), static_cast<int>(otherType.size()),
                                             nullptr, nullptr));
}

// Spells out the expected request by hand: version 1, then the imprint as algorithm and hash, then
// certReq as FF, the DER form of TRUE. The optional policy and nonce are simply absent, with no
// placeholder between.
TEST_F(TimeStampTest, Sm3RequestShape)
{
    Bytes hash = Pattern(32, 5);
    Bytes expected = asn1test::Tlv(
        0x30, asn1test::Cat({asn1test::Tlv(0x02, {1}),
                             asn1test::Tlv(0x30, asn1test::Cat({AlgorithmIdentifier(kOidSM3),
                                                                asn1test::Tlv(0x04, hash)})),
                             asn1test::Tlv(0x01, {0xFF})}));
    EXPECT_EQ(Hex(expected), Hex(EncodeRequest("1.2.156.10197.1.401", hash)));
}
