/*
 * Exercises PKCS#7 signed data that carries SM content types in place of the standard ones. Fixed
 * DER samples check decoding, detaching and byte-exact encoding without any keys. The last test
 * then builds and signs messages with OpenSSL's own SM2 and with the system's provider, encodes
 * them, and has both sides verify the result. The small helpers at the top do the encoding and
 * decoding and check the pointer movement as they go, so the tests themselves compare only
 * results.
 */
#include "sdk/codec/sm/SMPKCS7.h"

#include "sdk/codec/sm/SMProvider.h"
#include "tests/sdk/codec/sm/SMTestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <string>

namespace {

using PKCS7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;
using SignerInfoPtr = OpenSslPtr<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>;

// Without the environment variable the path is relative to the working directory, so the tests
// must then run from the source root.
std::string FormatsFixture(const char* name)
{
    const char* root = std::getenv("ZELVANE_SOURCE_DIR");
    return std::string(root != nullptr ? root : ".") + "/tests/data/codec/formats/" + name;
}

// The final 1 asks for dotted numbers even when the object has a registered name, so comparisons
// do not depend on which names are known.
std::string ObjectText(const ASN1_OBJECT* o)
{
    char text[128] = {};
    OBJ_obj2txt(text, sizeof(text), o, 1);
    return text;
}

// Follows OpenSSL's two-pass encoding: a null output only measures, then the second call writes
// and moves the pointer past the last byte. Returns an empty buffer when the structure cannot be
// encoded.
Bytes Encode(const PKCS7* p7)
{
    const int n = SMPKCS7_Encode(p7, nullptr);
    if (n <= 0) return {};
    Bytes der(static_cast<size_t>(n));
    unsigned char* p = der.data();
    EXPECT_EQ(n, SMPKCS7_Encode(p7, &p));
    EXPECT_EQ(der.data() + n, p);
    return der;
}

// Returns null for input that does not parse. On success the pointer must have reached the end of
// the input, so trailing bytes left unread count as a failure.
PKCS7Ptr Decode(const Bytes& der)
{
    const unsigned char* p = der.data();
    PKCS7Ptr p7(SMPKCS7_Decode(&p, static_cast<long>(der.size())));
    if (p7) {
        EXPECT_EQ(der.data() + der.size(), p);
    }
    return p7;
}

// SM signed data around "abc" (or detached) with one digest algorithm, SM3, and no signers:
// ContentInfo { 1.2.156.10197.6.1.4.2.2, [0] SignedData { 1, { sm3 }, { 1.2.156.10197.6.1.4.2.1
// [, [0] "abc"] }, {} } }.
const char kAttached[] = "303a060a2a811ccf550601040202a02c302a020101310e300c06082a811ccf550183"
                         "1105003013060a2a811ccf550601040201a00504036162633100";
// Seven bytes shorter than the attached form, which also holds the [0] wrapper (2 bytes), the
// octet string header (2) and "abc" (3). Each enclosing length drops by 7 as well, the outermost
// from 3a to 33.
const char kDetached[] = "3033060a2a811ccf550601040202a0253023020101310e300c06082a811ccf550183"
                         "110500300c060a2a811ccf5506010402013100";

TEST(SMPKCS7, SignerInfoDigestEncryptionFollowsTheDigest)
{
    const struct {
        int digestNid;
        const char* expected; // null: refused
    } cases[] = {
        {NID_sm3, "1.2.156.10197.1.301.1"},
        {NID_sha256, "1.2.840.10045.4.3.2"}, // ecdsa-with-SHA256, from the stock table
        {NID_sha1, "1.2.840.10045.4.1"},
        {NID_md5, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(OBJ_nid2sn(c.digestNid));
        SignerInfoPtr si(PKCS7_SIGNER_INFO_new());
        ASSERT_TRUE(si);
        ASSERT_EQ(1,
                  X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(c.digestNid), V_ASN1_NULL, nullptr));
        if (c.expected == nullptr) {
            EXPECT_EQ(0, SMPKCS7_SetSignerDigestEncryption(si.get()));
            continue;
        }
        ASSERT_EQ(1, SMPKCS7_SetSignerDigestEncryption(si.get()));
        const ASN1_OBJECT* o = nullptr;
        // Starts at a value that is not V_ASN1_UNDEF (-1), so the check below passes only if
        // X509_ALGOR_get0 really set it.
        int ptype = -2;
        X509_ALGOR_get0(&o, &ptype, nullptr, si->digest_enc_alg);
        EXPECT_EQ(c.expected, ObjectText(o));
        EXPECT_EQ(V_ASN1_UNDEF, ptype); // parameters absent
    }
    // The refused digest may leave entries in the thread's error queue, which later tests should
    // not inherit.
    ERR_clear_error();
}

TEST(SMPKCS7, SMSignedDataReadsAsSignedDataAndWritesBackUnderItsType)
{
    for (const char* hex : {kAttached, kDetached}) {
        // Comparing addresses is enough, as the loop runs over the two arrays themselves.
        const bool detached = hex == kDetached;
        SCOPED_TRACE(detached ? "detached" : "attached");
        const Bytes der = FromHex(hex);
        PKCS7Ptr p7 = Decode(der);
        ASSERT_TRUE(p7);
        EXPECT_EQ(1, SMPKCS7_TypeIsSigned(p7.get()));
        ASSERT_EQ(1, SMPKCS7_IsSMSignedData(p7.get()));
        EXPECT_EQ(1, SMPKCS7_TypeIsData(p7->d.sign->contents));
        EXPECT_EQ(detached ? 1 : 0,
                  SMPKCS7_ctrl(p7.get(), PKCS7_OP_GET_DETACHED_SIGNATURE, 0, nullptr));
        // The content-octet helper gives none for signed data, the octets for SM data.
        EXPECT_EQ(nullptr, SMPKCS7_GetOctetString(p7.get()));
        // Yields the address of the slot that holds the octet string, not the string, so a
        // detached structure gives null here rather than a pointer to an empty slot.
        ASN1_OCTET_STRING** stream = SMPKCS7_GetStreamOctetString(p7.get());
        if (detached) {
            EXPECT_EQ(nullptr, stream);
        } else {
            ASSERT_NE(nullptr, stream);
            EXPECT_EQ("616263", ToHex(ASN1_STRING_get0_data(*stream), 3));
            EXPECT_EQ(*stream, SMPKCS7_GetOctetString(p7->d.sign->contents));
        }
        // The encoding must match byte for byte, so the outer type has to come out as the SM OID
        // although the structure was handled as ordinary signed data in between.
        EXPECT_EQ(ToHex(der), ToHex(Encode(p7.get())));
    }
    // Detaching an attached one drops the content; it is written as the detached form.
    PKCS7Ptr p7 = Decode(FromHex(kAttached));
    ASSERT_TRUE(p7);
    EXPECT_EQ(1, SMPKCS7_ctrl(p7.get(), PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr));
    EXPECT_EQ(1, SMPKCS7_ctrl(p7.get(), PKCS7_OP_GET_DETACHED_SIGNATURE, 0, nullptr));
    EXPECT_EQ(ToHex(FromHex(kDetached)), ToHex(Encode(p7.get())));
    // Other types are left to OpenSSL as they are.
    const Bytes full = FromHex(kAttached);
    // The outer header still announces 58 bytes, but only 55 follow it, so decoding must fail.
    const Bytes truncated(full.begin(), full.end() - 3);
    EXPECT_FALSE(Decode(truncated));
    ERR_clear_error();
}

// Where a PKCS#7 structure finds its algorithms: OpenSSL's default library context, or one that
// holds OpenSSL's default provider beside the system's own, which the query then demands.
struct Side {
    const char* name;
    // Null stands for OpenSSL's default library context. The pointer is borrowed: the context must
    // outlive the certificate and key loaded from it.
    OSSL_LIB_CTX* libctx;
    const char* propq;
    X509Ptr cert;
    EvpPkeyPtr key;

    bool Load()
    {
        BioPtr certBio(BIO_new_file(FormatsFixture("sm2-cert.pem").c_str(), "r")),
            keyBio(BIO_new_file(FormatsFixture("sm2-key.pem").c_str(), "r"));
        // The object is created in libctx first and then parsed into through x, because
        // PEM_read_bio_X509 has no context parameter and a fresh certificate would belong to the
        // default one.
        X509* x = X509_new_ex(libctx, nullptr);
        cert.reset(x);
        // Keys and certificates are read by the default provider's decoders.
        key.reset(
            PEM_read_bio_PrivateKey_ex(keyBio.get(), nullptr, nullptr, nullptr, libctx, nullptr));
        return certBio && keyBio && x != nullptr &&
               PEM_read_bio_X509(certBio.get(), &x, nullptr, nullptr) != nullptr && key;
    }
};

using LibCtxPtr = OpenSslPtr<OSSL_LIB_CTX, OSSL_LIB_CTX_free>;
// OSSL_PROVIDER_unload returns an int; this gives it the void signature the other deleters have.
void UnloadProvider(OSSL_PROVIDER* p)
{
    OSSL_PROVIDER_unload(p);
}
using ProviderPtr = OpenSslPtr<OSSL_PROVIDER, UnloadProvider>;

// SM signed data made and read with OpenSSL's PKCS7 code through these functions, signed by the
// one side and verified by both.
TEST(SMPKCS7, SignsAndVerifiesSMSignedDataThroughOpenSSLsPKCS7Code)
{
    // Declared first so that it is destroyed last, after the providers, certificates and keys that
    // live in it.
    LibCtxPtr ours(OSSL_LIB_CTX_new());
    ASSERT_TRUE(ours);
    ASSERT_EQ(1, OSSL_PROVIDER_add_builtin(ours.get(), ZELVANE_SM_PROVIDER_NAME,
                                           ZelvaneSM_ModuleProviderInit));
    // Loading a provider explicitly turns off the context's automatic fallback to the default one,
    // so that one has to be loaded by name too.
    ProviderPtr defaultProvider(OSSL_PROVIDER_load(ours.get(), "default"));
    ProviderPtr smProvider(OSSL_PROVIDER_load(ours.get(), ZELVANE_SM_PROVIDER_NAME));
    ASSERT_TRUE(defaultProvider && smProvider);
    {
        // The query leaves the system's SM2 as the only signature there is.
        EVP_SIGNATURE* sm2 = EVP_SIGNATURE_fetch(ours.get(), "SM2", ZELVANE_SM_PROPQUERY);
        ASSERT_NE(nullptr, sm2);
        EXPECT_STREQ(ZELVANE_SM_PROVIDER_NAME,
                     OSSL_PROVIDER_get0_name(EVP_SIGNATURE_get0_provider(sm2)));
        EVP_SIGNATURE_free(sm2);
    }
    Side sides[] = {{"OpenSSL's SM2", nullptr, nullptr, nullptr, nullptr},
                    {"the system's SM2", ours.get(), ZELVANE_SM_PROPQUERY, nullptr, nullptr}};
    for (Side& s : sides)
        ASSERT_TRUE(s.Load()) << s.name << ": cannot read " << FormatsFixture("sm2-cert.pem")
                              << " or sm2-key.pem (ZELVANE_SOURCE_DIR names the source tree)";

    // Two signers, two forms and two verifiers make eight combinations, all over the same three
    // bytes of content.
    for (const Side& signer : sides)
        for (bool detached : {false, true}) {
            SCOPED_TRACE(std::string(signer.name) + (detached ? ", detached" : ", attached"));
            // The structure remembers the context and query, and later digest and signature steps
            // use them to find their algorithms.
            PKCS7Ptr p7(PKCS7_new_ex(signer.libctx, signer.propq));
            ASSERT_TRUE(p7);
            ASSERT_EQ(1, PKCS7_set_type(p7.get(), NID_pkcs7_signed));
            // Has to follow PKCS7_set_type, which allocates the signed-data part that this content
            // goes into.
            ASSERT_EQ(1, SMPKCS7_SetContentSMData(p7.get()));
            ASSERT_NE(nullptr, SMPKCS7_AddSignature(p7.get(), signer.cert.get(), signer.key.get(),
                                                    EVP_sm3()));
            ASSERT_EQ(1, PKCS7_add_certificate(p7.get(), signer.cert.get()));
            if (detached) SMPKCS7_ctrl(p7.get(), PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr);

            // Bytes written to this chain pass through the digest of the signer added above.
            // SMPKCS7_dataFinal takes that digest to sign, so the whole content must be written
            // before it is called.
            BioPtr chain(SMPKCS7_dataInit(p7.get(), nullptr));
            ASSERT_TRUE(chain);
            ASSERT_EQ(3, BIO_write(chain.get(), "abc", 3));
            ASSERT_EQ(1, SMPKCS7_dataFinal(p7.get(), chain.get()));
            const Bytes der = Encode(p7.get());
            ASSERT_FALSE(der.empty());

            for (const Side& verifier : sides) {
                SCOPED_TRACE(std::string("verified with ") + verifier.name);
                const unsigned char* p = der.data();
                // Decoding starts again from the bytes alone, so nothing from the signer's context
                // carries over to the verifier.
                PKCS7Ptr back(SMPKCS7_DecodeEx(&p, static_cast<long>(der.size()), verifier.libctx,
                                               verifier.propq));
                ASSERT_TRUE(back);
                EXPECT_EQ(1, SMPKCS7_IsSMSignedData(back.get()));
                EXPECT_EQ(detached ? 1 : 0,
                          SMPKCS7_ctrl(back.get(), PKCS7_OP_GET_DETACHED_SIGNATURE, 0, nullptr));
                PKCS7_SIGNER_INFO* backSigner =
                    sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(back.get()), 0);
                ASSERT_NE(nullptr, backSigner);
                EXPECT_EQ("1.2.156.10197.1.301.1",
                          ObjectText(backSigner->digest_enc_alg->algorithm));
                // A detached message has no content of its own, so the caller supplies it; for an
                // attached one null makes the decoder read the octets inside the structure.
                BioPtr content(detached ? BIO_new_mem_buf("abc", 3) : nullptr);
                BioPtr data(PKCS7_dataDecode(back.get(), nullptr, content.get(), nullptr));
                // Asserted before the release below, so that content still owns its BIO if
                // decoding fails.
                ASSERT_TRUE(data);
                content.release(); // now part of the chain
                char buf[16] = {};
                // Reading is what feeds the digest, so it must come before PKCS7_signatureVerify,
                // which takes the digest from this same chain. The buffer is larger than the
                // content, so extra bytes would show up in the count.
                EXPECT_EQ(3, BIO_read(data.get(), buf, sizeof(buf)));
                EXPECT_EQ(std::string("abc"), std::string(buf, 3));
                EXPECT_EQ(1, PKCS7_signatureVerify(data.get(), back.get(), backSigner,
                                                   verifier.cert.get()));
            }
        }
    ERR_clear_error();
}

} // namespace
