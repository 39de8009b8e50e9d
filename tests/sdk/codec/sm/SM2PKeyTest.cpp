// SM2 with OpenSSL 3 keys, against OpenSSL's own SM2 (default provider, identity
// "1234567812345678") in both directions.
#include "sdk/codec/sm/SM2PKey.h"

#include "sdk/codec/sm/SM2.h"
#include "sdk/codec/sm/SM2Curve.h"
#include "sdk/codec/sm/SM3.h"
#include "sdk/codec/sm/SMObjects.h"
#include "tests/sdk/codec/sm/SMTestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

namespace {

constexpr char kDistId[] = "1234567812345678";

PKey NewSM2Key()
{
    return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}

Bytes PublicXY(EVP_PKEY* pkey)
{
    Bytes xy(64);
    EXPECT_EQ(1, GetSM2PublicKeyBytes(pkey, xy.data(), xy.data() + 32));
    return xy;
}

Bytes DigestE(EVP_PKEY* pkey, const Bytes& msg)
{
    Bytes xy = PublicXY(pkey), e(32);
    EXPECT_EQ(1,
              SM2_DigestWithDefaultZ(xy.data(), xy.data() + 32, msg.data(), msg.size(), e.data()));
    return e;
}

Bytes OpenSSLSign(EVP_PKEY* pkey, const Bytes& msg)
{
    MDCtx md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    Bytes sig(80);
    size_t n = sig.size();
    if (EVP_DigestSignInit_ex(md.get(), &pctx, "SM3", nullptr, "provider=default", pkey, nullptr) !=
            1 ||
        EVP_PKEY_CTX_set1_id(pctx, kDistId, 16) != 1 ||
        EVP_DigestSign(md.get(), sig.data(), &n, msg.data(), msg.size()) != 1)
        ADD_FAILURE() << "OpenSSL's SM2 signature failed";
    sig.resize(n);
    return sig;
}

bool OpenSSLVerify(EVP_PKEY* pkey, const Bytes& sig, const Bytes& msg)
{
    MDCtx md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    return EVP_DigestVerifyInit_ex(md.get(), &pctx, "SM3", nullptr, "provider=default", pkey,
                                   nullptr) == 1 &&
           EVP_PKEY_CTX_set1_id(pctx, kDistId, 16) == 1 &&
           EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

bool OpenSSLCrypt(EVP_PKEY* pkey, bool encrypt, const Bytes& in, Bytes& out)
{
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, "provider=default"));
    if (!ctx ||
        (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1)
        return false;
    size_t n = 0;
    auto op = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    if (op(ctx.get(), nullptr, &n, in.data(), in.size()) != 1) return false;
    out.resize(n);
    if (op(ctx.get(), out.data(), &n, in.data(), in.size()) != 1) return false;
    out.resize(n);
    return true;
}

Bytes OurSign(EVP_PKEY* pkey, const Bytes& e)
{
    size_t n = 0;
    EXPECT_EQ(1, pkey_ec_sign(pkey, nullptr, &n, e.data(), e.size()));
    Bytes sig(n);
    EXPECT_EQ(1, pkey_ec_sign(pkey, sig.data(), &n, e.data(), e.size()));
    sig.resize(n);
    return sig;
}

int OurCrypt(EVP_PKEY* pkey, bool encrypt, const Bytes& in, Bytes& out)
{
    auto op = encrypt ? pkey_sm2_encrypt : pkey_sm2_decrypt;
    size_t n = 0;
    int rc = op(pkey, nullptr, &n, in.data(), in.size());
    if (rc != 1) return rc;
    out.resize(n);
    rc = op(pkey, out.data(), &n, in.data(), in.size());
    out.resize(rc == 1 ? n : 0);
    return rc;
}

// A key on one of the SM2 curves given by explicit parameters, as a certificate or file with
// explicit parameters would give it.
PKey ExplicitKey(int nid, const Bytes& d)
{
    const SM2Curve* curve = GetSM2Curve(nid);
    Bytes x(32), y(32);
    if (SM2_ComputePublicKey(nid, d.data(), x.data(), y.data()) != 1) return nullptr;
    Bytes g{0x04}, pub{0x04};
    g.insert(g.end(), curve->xG, curve->xG + 32);
    g.insert(g.end(), curve->yG, curve->yG + 32);
    pub.insert(pub.end(), x.begin(), x.end());
    pub.insert(pub.end(), y.begin(), y.end());
    BNPtr a(BN_bin2bn(curve->a, 32, nullptr)), b(BN_bin2bn(curve->b, 32, nullptr)), h(BN_new()),
        priv(BN_bin2bn(d.data(), 32, nullptr));
    BN_one(h.get());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_EC_FIELD_TYPE, SN_X9_62_prime_field, 0);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_P, curve->p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_A, a.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_B, b.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_ORDER, curve->n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_COFACTOR, h.get());
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_EC_GENERATOR, g.data(), g.size());
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    // OpenSSL's EC key management refuses the SM2 curve; its SM2 one takes it.
    PKeyCtx ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, nid == SMNID_CHINA_SM2_256 ? "SM2" : "EC", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params) != 1)
        pkey = nullptr;
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return PKey(pkey);
}

TEST(SM2Interop, OpenSSLVerifiesOurSignaturesAndWeVerifyItsOwn)
{
    for (int round = 0; round < 8; ++round) {
        PKey key = NewSM2Key();
        ASSERT_TRUE(key);
        EXPECT_EQ(SMNID_CHINA_SM2_256, GetSM2CurveOfKey(key.get()));
        const Bytes msg = RandomBytes(static_cast<size_t>(round) * 37);
        const Bytes e = DigestE(key.get(), msg);

        const Bytes ours = OurSign(key.get(), e);
        EXPECT_TRUE(OpenSSLVerify(key.get(), ours, msg));

        const Bytes theirs = OpenSSLSign(key.get(), msg);
        EXPECT_EQ(1, pkey_ec_verify(key.get(), theirs.data(), theirs.size(), e.data(), e.size()));
        Bytes otherE = e;
        otherE[3] ^= 0x10;
        EXPECT_EQ(-1, pkey_ec_verify(key.get(), theirs.data(), theirs.size(), otherE.data(), 32));
    }
    ERR_clear_error();
}

TEST(SM2Interop, OpenSSLDecryptsOurCiphertextsAndWeDecryptItsOwn)
{
    PKey key = NewSM2Key();
    ASSERT_TRUE(key);
    for (size_t len : {1u, 16u, 32u, 100u, 1000u}) {
        SCOPED_TRACE(len);
        const Bytes msg = RandomBytes(len);
        Bytes c, p;
        ASSERT_EQ(1, OurCrypt(key.get(), true, msg, c));
        ASSERT_TRUE(OpenSSLCrypt(key.get(), false, c, p));
        EXPECT_EQ(msg, p);

        ASSERT_TRUE(OpenSSLCrypt(key.get(), true, msg, c));
        ASSERT_EQ(1, OurCrypt(key.get(), false, c, p));
        EXPECT_EQ(msg, p);

        // Raw and DER forms round-trip.
        size_t cbRaw = 0;
        ASSERT_EQ(1, SM2CipherDERToRaw(c.data(), c.size(), nullptr, &cbRaw));
        Bytes raw(cbRaw);
        ASSERT_EQ(1, SM2CipherDERToRaw(c.data(), c.size(), raw.data(), &cbRaw));
        EXPECT_EQ(len + SM2_CIPHER_OVERHEAD, cbRaw);
        size_t cbDer = 0;
        ASSERT_EQ(1, SM2CipherRawToDER(raw.data(), raw.size(), nullptr, &cbDer));
        EXPECT_GE(cbDer, c.size());
        Bytes der(cbDer);
        ASSERT_EQ(1, SM2CipherRawToDER(raw.data(), raw.size(), der.data(), &cbDer));
        der.resize(cbDer);
        EXPECT_EQ(c, der);
    }
}

TEST(SM2PKey, TestCurveKeysRunOnTheTestCurve)
{
    const auto vectors = LoadVectors("sm2.vec");
    const VectorRecord& v = vectors.front(); // the test-curve signature example
    ASSERT_EQ("921", v.Text("Curve"));
    PKey key = ExplicitKey(SMNID_CHINA_SM2_TEST_256, v.Hex("D"));
    ASSERT_TRUE(key);
    EXPECT_EQ(SMNID_CHINA_SM2_TEST_256, GetSM2CurveOfKey(key.get()));

    // The standard's signature verifies through the key route.
    ECDSASigPtr sig(ECDSA_SIG_new());
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(v.Hex("R").data(), 32, nullptr),
                   BN_bin2bn(v.Hex("S").data(), 32, nullptr));
    unsigned char* der = nullptr;
    int cb = i2d_ECDSA_SIG(sig.get(), &der);
    const Bytes derSig(der, der + cb);
    OPENSSL_free(der);
    const Bytes e = v.Hex("E");
    EXPECT_EQ(1, pkey_ec_verify(key.get(), derSig.data(), derSig.size(), e.data(), e.size()));

    // A fresh signature is one on the test curve, not on the recommended one.
    const Bytes ours = OurSign(key.get(), e);
    const unsigned char* p = ours.data();
    ECDSASigPtr decoded(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(ours.size())));
    ASSERT_TRUE(decoded);
    BNPtr x(BN_bin2bn(v.Hex("X").data(), 32, nullptr)),
        y(BN_bin2bn(v.Hex("Y").data(), 32, nullptr)), eb(BN_bin2bn(e.data(), 32, nullptr));
    EXPECT_EQ(1, _SM2_verify(decoded.get(), x.get(), y.get(), eb.get(), SMNID_CHINA_SM2_TEST_256));
    EXPECT_EQ(0, _SM2_verify(decoded.get(), x.get(), y.get(), eb.get(), SMNID_CHINA_SM2_256));

    const Bytes msg = RandomBytes(40);
    Bytes c, plain;
    ASSERT_EQ(1, OurCrypt(key.get(), true, msg, c));
    ASSERT_EQ(1, OurCrypt(key.get(), false, c, plain));
    EXPECT_EQ(msg, plain);
    ERR_clear_error();
}

TEST(SM2PKey, ExplicitRecommendedCurveParametersAreTheSM2Curve)
{
    Bytes d = RandomBytes(32);
    d[0] &= 0x7F;
    PKey key = ExplicitKey(SMNID_CHINA_SM2_256, d);
    ASSERT_TRUE(key);
    EXPECT_EQ(SMNID_CHINA_SM2_256, GetSM2CurveOfKey(key.get()));
    PKey sm2 = NewSM2Key();
    const Bytes e = RandomBytes(32);
    const Bytes sig = OurSign(key.get(), e);
    EXPECT_EQ(1, pkey_ec_verify(key.get(), sig.data(), sig.size(), e.data(), 32));
}

TEST(SM2PKey, OtherKeysAreNotRoutedToSM2)
{
    PKey p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    PKey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    ASSERT_TRUE(p256);
    ASSERT_TRUE(rsa);
    EXPECT_EQ(0, GetSM2CurveOfKey(p256.get()));
    EXPECT_EQ(0, GetSM2CurveOfKey(rsa.get()));
    EXPECT_EQ(0, GetSM2CurveOfKey(nullptr));

    // EC keys on other curves sign and verify with ECDSA.
    const Bytes digest = RandomBytes(32);
    size_t n = 0;
    ASSERT_EQ(1, pkey_ec_sign(p256.get(), nullptr, &n, digest.data(), 32));
    Bytes sig(n);
    ASSERT_EQ(1, pkey_ec_sign(p256.get(), sig.data(), &n, digest.data(), 32));
    sig.resize(n);
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, p256.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_verify_init(ctx.get()));
    EXPECT_EQ(1, EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), 32));
    EXPECT_EQ(1, pkey_ec_verify(p256.get(), sig.data(), sig.size(), digest.data(), 32));

    // ...and cannot encrypt or decrypt with SM2; keys that are not EC do nothing.
    Bytes out;
    EXPECT_EQ(-1, OurCrypt(p256.get(), true, digest, out));
    EXPECT_EQ(-1, OurCrypt(p256.get(), false, digest, out));
    EXPECT_EQ(-1, OurCrypt(rsa.get(), true, digest, out));
    EXPECT_EQ(-1, pkey_ec_sign(rsa.get(), nullptr, &n, digest.data(), 32));
    ERR_clear_error();
}

TEST(SM2PKey, OutputBufferSizes)
{
    PKey key = NewSM2Key();
    const Bytes e = RandomBytes(32);
    size_t n = 71;
    Bytes sig(72);
    EXPECT_EQ(0, pkey_ec_sign(key.get(), sig.data(), &n, e.data(), 32));
    Bytes c;
    ASSERT_EQ(1, OurCrypt(key.get(), true, e, c));
    Bytes p(31);
    n = p.size();
    EXPECT_EQ(0, pkey_sm2_decrypt(key.get(), p.data(), &n, c.data(), c.size()));
    // A signature over fewer than 32 bytes of e, and trailing garbage, are refused.
    const Bytes good = OurSign(key.get(), e);
    EXPECT_EQ(-1, pkey_ec_verify(key.get(), good.data(), good.size(), e.data(), 31));
    Bytes trailing = good;
    trailing.push_back(0);
    EXPECT_EQ(-1, pkey_ec_verify(key.get(), trailing.data(), trailing.size(), e.data(), 32));
    ERR_clear_error();
}

// DER helpers for hostile SM2Cipher inputs.
Bytes TLV(unsigned char tag, const Bytes& content)
{
    Bytes out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(content.size() >> 8));
        out.push_back(static_cast<unsigned char>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(SM2Cipher, RejectsWhatIsNotCanonicalDER)
{
    PKey key = NewSM2Key();
    const Bytes msg = RandomBytes(20);
    Bytes good;
    ASSERT_EQ(1, OurCrypt(key.get(), true, msg, good));
    // Take the good ciphertext apart to rebuild variants.
    size_t cbRaw = 0;
    ASSERT_EQ(1, SM2CipherDERToRaw(good.data(), good.size(), nullptr, &cbRaw));
    Bytes raw(cbRaw);
    ASSERT_EQ(1, SM2CipherDERToRaw(good.data(), good.size(), raw.data(), &cbRaw));
    auto integer = [](const unsigned char* p) {
        Bytes v(p, p + 32);
        while (v.size() > 1 && v[0] == 0 && v[1] < 0x80)
            v.erase(v.begin());
        if (v[0] >= 0x80) v.insert(v.begin(), 0);
        return TLV(0x02, v);
    };
    const Bytes x = integer(raw.data() + 1), y = integer(raw.data() + 33);
    const Bytes c2(raw.begin() + 65, raw.end() - 32), c3(raw.end() - 32, raw.end());
    ASSERT_EQ(good, TLV(0x30, Cat({x, y, TLV(0x04, c3), TLV(0x04, c2)})));

    Bytes negative = x;
    negative[2] = 0x80; // the two's complement sign bit
    negative.erase(negative.begin() + 3, negative.end());
    negative[1] = 1;
    Bytes longX = TLV(0x02, Cat({Bytes{0x01}, Bytes(raw.begin() + 1, raw.begin() + 33)}));
    Bytes longForm = TLV(0x30, Cat({x, y, TLV(0x04, c3), TLV(0x04, c2)}));
    longForm.insert(longForm.begin() + 1, 0x81); // 0x81 nn for a length below 128
    struct Case {
        const char* name;
        Bytes der;
    } cases[] = {
        {"negative X", TLV(0x30, Cat({negative, y, TLV(0x04, c3), TLV(0x04, c2)}))},
        {"X of 33 bytes", TLV(0x30, Cat({longX, y, TLV(0x04, c3), TLV(0x04, c2)}))},
        {"HASH of 31 bytes",
         TLV(0x30, Cat({x, y, TLV(0x04, Bytes(c3.begin(), c3.end() - 1)), TLV(0x04, c2)}))},
        {"empty CipherText", TLV(0x30, Cat({x, y, TLV(0x04, c3), TLV(0x04, {})}))},
        {"C2 before C3", TLV(0x30, Cat({x, y, TLV(0x04, c2), TLV(0x04, c3)}))},
        {"long-form length", longForm},
        {"trailing byte", Cat({good, Bytes{0x00}})},
        {"indefinite length",
         Cat({Bytes{0x30, 0x80}, x, y, TLV(0x04, c3), TLV(0x04, c2), Bytes{0x00, 0x00}})},
        {"truncated", Bytes(good.begin(), good.end() - 1)},
        {"empty", Bytes{}},
        {"missing field", TLV(0x30, Cat({x, y, TLV(0x04, c3)}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t n = 0;
        EXPECT_EQ(0, SM2CipherDERToRaw(c.der.data(), c.der.size(), nullptr, &n));
        Bytes out;
        EXPECT_EQ(-1, OurCrypt(key.get(), false, c.der, out));
    }
    Bytes out;
    ASSERT_EQ(1, OurCrypt(key.get(), false, good, out));
    EXPECT_EQ(msg, out);
    ERR_clear_error();
}

// A self-signed certificate made and signed by OpenSSL's own SM2 (SM3, default identity), read
// back from its DER as any certificate would be.
X509* OpenSSLSelfSigned(EVP_PKEY* key)
{
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("SM2 test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    MDCtx md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestSignInit_ex(md.get(), &pctx, "SM3", nullptr, "provider=default", key, nullptr) !=
            1 ||
        EVP_PKEY_CTX_set1_id(pctx, kDistId, 16) != 1 || X509_sign_ctx(x, md.get()) <= 0) {
        X509_free(x);
        return nullptr;
    }
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    X509_free(x);
    const unsigned char* p = der;
    X509* read = d2i_X509(nullptr, &p, n);
    OPENSSL_free(der);
    // OpenSSL's own check needs the identity told; ours uses the default one by itself.
    ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kDistId), 16);
    X509_set0_distinguishing_id(read, id);
    return read;
}

TEST(SM2Certificates, WeVerifyOpenSSLsSignatures)
{
    PKey key = NewSM2Key(), other = NewSM2Key();
    X509* cert = OpenSSLSelfSigned(key.get());
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(1, X509_verify(cert, key.get()));
    EXPECT_EQ(1, SM2_VerifyCertificate(cert, key.get()));
    EXPECT_EQ(0, SM2_VerifyCertificate(cert, other.get()));

    // One changed byte inside the signed part (the serial number).
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    Bytes changed(der, der + n);
    OPENSSL_free(der);
    const Bytes serial = {0x02, 0x02, 0x12, 0x34};
    auto at = std::search(changed.begin(), changed.end(), serial.begin(), serial.end());
    ASSERT_NE(changed.end(), at);
    at[3] ^= 0x01;
    const unsigned char* p = changed.data();
    X509* tampered = d2i_X509(nullptr, &p, static_cast<long>(changed.size()));
    ASSERT_NE(nullptr, tampered);
    ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kDistId), 16);
    X509_set0_distinguishing_id(tampered, id);
    EXPECT_EQ(0, SM2_VerifyCertificate(tampered, key.get()));
    EXPECT_NE(1, X509_verify(tampered, key.get()));
    X509_free(tampered);

    // Keys that are not SM2 keys and certificates signed otherwise are not for this check.
    PKey p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    EXPECT_EQ(-1, SM2_VerifyCertificate(cert, p256.get()));
    X509* ecdsa = X509_new();
    X509_set_pubkey(ecdsa, p256.get());
    X509_sign(ecdsa, p256.get(), EVP_sha256());
    EXPECT_EQ(-1, SM2_VerifyCertificate(ecdsa, key.get()));
    X509_free(ecdsa);
    X509_free(cert);
    ERR_clear_error();
}

// Only keys on the recommended curve bind the signer's identity: on the test curve the signed
// digest is SM3 of the data alone.
TEST(SM2Certificates, TheZPrefixBelongsToTheRecommendedCurve)
{
    const Bytes data = RandomBytes(300);
    Bytes plain(32);
    SM3_Digest(data.data(), data.size(), plain.data());

    Bytes d = RandomBytes(32);
    d[0] &= 0x7F;
    PKey test = ExplicitKey(SMNID_CHINA_SM2_TEST_256, d);
    ASSERT_TRUE(test);
    Bytes sig = OurSign(test.get(), plain);
    EXPECT_EQ(1,
              SM2_VerifySignedData(test.get(), data.data(), data.size(), sig.data(), sig.size()));

    PKey recommended = NewSM2Key();
    sig = OurSign(recommended.get(), plain);
    EXPECT_EQ(0, SM2_VerifySignedData(recommended.get(), data.data(), data.size(), sig.data(),
                                      sig.size()));
    sig = OurSign(recommended.get(), DigestE(recommended.get(), data));
    EXPECT_EQ(1, SM2_VerifySignedData(recommended.get(), data.data(), data.size(), sig.data(),
                                      sig.size()));
    ERR_clear_error();
}

} // namespace
