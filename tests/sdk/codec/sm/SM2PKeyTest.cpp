// SM2 with OpenSSL 3 keys, against OpenSSL's own SM2 (default provider, identity
// "1234567812345678") in both directions.
#include "sdk/codec/sm/SM2PKey.h"

#include "sdk/codec/sm/SM2.h"
#include "sdk/codec/sm/SM2Curve.h"
#include "sdk/codec/sm/SM3.h"
#include "sdk/codec/sm/SMObjects.h"
#include "tests/sdk/codec/sm/SMTestSupport.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

namespace {

// The identity is hashed into Z ahead of the message, so both sides must use the same 16
// characters. The OpenSSL helpers set it explicitly, while SM2_DigestWithDefaultZ takes none as an
// argument.
constexpr char kDistId[] = "1234567812345678";

EvpPkeyPtr NewSM2Key()
{
    return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}

// X fills the first 32 bytes and Y the last 32, each at its full width, so callers can pass the
// two halves by offset.
Bytes PublicXY(EVP_PKEY* pkey)
{
    Bytes xy(64);
    EXPECT_EQ(1, GetSM2PublicKeyBytes(pkey, xy.data(), xy.data() + 32));
    return xy;
}

// Computes the value that SM2 really signs: SM3 over Z and the message, where Z depends on the
// public key. pkey_ec_sign and pkey_ec_verify take this digest, whereas OpenSSLSign and
// OpenSSLVerify take the message and hash it themselves.
Bytes DigestE(EVP_PKEY* pkey, const Bytes& msg)
{
    Bytes xy = PublicXY(pkey), e(32);
    EXPECT_EQ(1,
              SM2_DigestWithDefaultZ(xy.data(), xy.data() + 32, msg.data(), msg.size(), e.data()));
    return e;
}

Bytes OpenSSLSign(EVP_PKEY* pkey, const Bytes& msg)
{
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // The largest signature is 72 bytes: two INTEGERs of 33 bytes with two bytes of header each,
    // and two bytes for the SEQUENCE. The call replaces n with the true length.
    Bytes sig(80);
    size_t n = sig.size();
    // The identity has to be set between the init call and the data, because Z is hashed first.
    // pctx belongs to md and must not be freed separately.
    if (EVP_DigestSignInit_ex(md.get(), &pctx, "SM3", nullptr, "provider=default", pkey, nullptr) !=
            1 ||
        EVP_PKEY_CTX_set1_id(pctx, kDistId, 16) != 1 ||
        EVP_DigestSign(md.get(), sig.data(), &n, msg.data(), msg.size()) != 1)
        ADD_FAILURE() << "OpenSSL's SM2 signature failed";
    sig.resize(n);
    return sig;
}

// Returns false for a signature that does not match as well as for a failed setup, so tests use it
// only where success is expected.
bool OpenSSLVerify(EVP_PKEY* pkey, const Bytes& sig, const Bytes& msg)
{
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    return EVP_DigestVerifyInit_ex(md.get(), &pctx, "SM3", nullptr, "provider=default", pkey,
                                   nullptr) == 1 &&
           EVP_PKEY_CTX_set1_id(pctx, kDistId, 16) == 1 &&
           EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

bool OpenSSLCrypt(EVP_PKEY* pkey, bool encrypt, const Bytes& in, Bytes& out)
{
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, "provider=default"));
    if (!ctx ||
        (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1)
        return false;
    size_t n = 0;
    auto op = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    // The first call asks only for a size, which may be an upper bound. The second stores the true
    // length in n, and out is then cut to it.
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

// Passes on the raw result of the code under test, so tests can tell -1 from 0. If the size query
// fails, out keeps its earlier content; if the second call fails, it is emptied.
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

// A key of the toolkit's making on one of the SM2 curves (explicit parameters for the test
// curve, as a certificate or file with explicit parameters would give it).
EvpPkeyPtr ExplicitKey(int nid, const Bytes& d)
{
    // Without coordinates SM2_NewKey works out the public point from d.
    return EvpPkeyPtr(SM2_NewKey(nid, d.data(), nullptr, nullptr));
}

TEST(SM2Interop, OpenSSLVerifiesOurSignaturesAndWeVerifyItsOwn)
{
    for (int round = 0; round < 8; ++round) {
        EvpPkeyPtr key = NewSM2Key();
        ASSERT_TRUE(key);
        EXPECT_EQ(SMNID_CHINA_SM2_256, GetSM2CurveOfKey(key.get()));
        // Round 0 signs an empty message and round 7 one of 259 bytes, so the digest covers both
        // short and multi-block input.
        const Bytes msg = RandomBytes(static_cast<size_t>(round) * 37);
        const Bytes e = DigestE(key.get(), msg);

        const Bytes ours = OurSign(key.get(), e);
        EXPECT_TRUE(OpenSSLVerify(key.get(), ours, msg));

        const Bytes theirs = OpenSSLSign(key.get(), msg);
        EXPECT_EQ(1, pkey_ec_verify(key.get(), theirs.data(), theirs.size(), e.data(), e.size()));
        Bytes otherE = e;
        otherE[3] ^= 0x10;
        // A signature that does not match gives -1 here, not 0; callers that test only for 0 would
        // take it for a success.
        EXPECT_EQ(-1, pkey_ec_verify(key.get(), theirs.data(), theirs.size(), otherE.data(), 32));
    }
    // Expected failures can leave entries in OpenSSL's error queue for this thread. They are
    // cleared so that a later test that checks for an empty queue is not misled.
    ERR_clear_error();
}

TEST(SM2Interop, OpenSSLDecryptsOurCiphertextsAndWeDecryptItsOwn)
{
    EvpPkeyPtr key = NewSM2Key();
    ASSERT_TRUE(key);
    // The lengths reach the different DER length forms: with 1 byte the whole structure stays
    // below 128, with 100 it needs 0x81 and one byte, and with 1000 it needs 0x82 and two.
    for (size_t len : {1u, 16u, 32u, 100u, 1000u}) {
        SCOPED_TRACE(len);
        const Bytes msg = RandomBytes(len);
        Bytes c, p;
        ASSERT_EQ(1, OurCrypt(key.get(), true, msg, c));
        ASSERT_TRUE(OpenSSLCrypt(key.get(), false, c, p));
        EXPECT_EQ(msg, p);

        // From here on c holds OpenSSL's ciphertext, so the conversions below start from an
        // encoding that the toolkit did not write.
        ASSERT_TRUE(OpenSSLCrypt(key.get(), true, msg, c));
        ASSERT_EQ(1, OurCrypt(key.get(), false, c, p));
        EXPECT_EQ(msg, p);

        // Raw and DER forms round-trip.
        size_t cbRaw = 0;
        ASSERT_EQ(1, SM2CipherDERToRaw(c.data(), c.size(), nullptr, &cbRaw));
        Bytes raw(cbRaw);
        ASSERT_EQ(1, SM2CipherDERToRaw(c.data(), c.size(), raw.data(), &cbRaw));
        // The raw form is one leading byte, X, Y, the encrypted text and the 32-byte hash, so the
        // overhead is 1 + 32 + 32 + 32 = 97 bytes.
        EXPECT_EQ(len + SM2_CIPHER_OVERHEAD, cbRaw);
        size_t cbDer = 0;
        ASSERT_EQ(1, SM2CipherRawToDER(raw.data(), raw.size(), nullptr, &cbDer));
        EXPECT_GE(cbDer, c.size());
        Bytes der(cbDer);
        ASSERT_EQ(1, SM2CipherRawToDER(raw.data(), raw.size(), der.data(), &cbDer));
        der.resize(cbDer);
        // Ours keeps the coordinates' leading zeros, OpenSSL's drops them: both give one raw form.
        Bytes back(cbRaw);
        ASSERT_EQ(1, SM2CipherDERToRaw(der.data(), der.size(), back.data(), &cbRaw));
        EXPECT_EQ(raw, back);
    }
}

TEST(SM2PKey, TestCurveKeysRunOnTheTestCurve)
{
    const auto vectors = LoadVectors("sm2.vec");
    const VectorRecord& v = vectors.front(); // the test-curve signature example
    // The test depends on the order of records in the vector file; this stops it at once if
    // another record comes first.
    ASSERT_EQ("921", v.Text("Curve"));
    EvpPkeyPtr key = ExplicitKey(SMNID_CHINA_SM2_TEST_256, v.Hex("D"));
    ASSERT_TRUE(key);
    EXPECT_EQ(SMNID_CHINA_SM2_TEST_256, GetSM2CurveOfKey(key.get()));

    // The standard's signature verifies through the key route.
    ECDSASigPtr sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes over both numbers, so they are freed with sig and need no owner of
    // their own.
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
    // d2i_ECDSA_SIG moves the pointer it is given, hence the separate variable.
    const unsigned char* p = ours.data();
    ECDSASigPtr decoded(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(ours.size())));
    ASSERT_TRUE(decoded);
    BNPtr x(BN_bin2bn(v.Hex("X").data(), 32, nullptr)),
        y(BN_bin2bn(v.Hex("Y").data(), 32, nullptr)), eb(BN_bin2bn(e.data(), 32, nullptr));
    // The same signature, key and digest are checked under both curve ids. Only the first may
    // pass, which proves that the signing route took its curve from the key and did not fall back
    // to the recommended one.
    EXPECT_EQ(1, _SM2_verify(decoded.get(), x.get(), y.get(), eb.get(), SMNID_CHINA_SM2_TEST_256));
    EXPECT_EQ(0, _SM2_verify(decoded.get(), x.get(), y.get(), eb.get(), SMNID_CHINA_SM2_256));

    const Bytes msg = RandomBytes(40);
    Bytes c, plain;
    ASSERT_EQ(1, OurCrypt(key.get(), true, msg, c));
    ASSERT_EQ(1, OurCrypt(key.get(), false, c, plain));
    EXPECT_EQ(msg, plain);
    ERR_clear_error();
}

TEST(SM2PKey, NewKeysFromKeyMaterial)
{
    Bytes d = RandomBytes(32);
    // Clearing the top bit keeps d below 2^255 and so below the order of the curve. An
    // unrestricted random value could, very rarely, be refused as a private key.
    d[0] &= 0x7F;
    Bytes x(32), y(32);
    ASSERT_EQ(1, SM2_ComputePublicKey(SMNID_CHINA_SM2_256, d.data(), x.data(), y.data()));
    EvpPkeyPtr key(SM2_NewKey(SMNID_CHINA_SM2_256, d.data(), x.data(), y.data()));
    ASSERT_TRUE(key);
    EXPECT_EQ(SMNID_CHINA_SM2_256, GetSM2CurveOfKey(key.get()));
    const Bytes e = RandomBytes(32);
    const Bytes sig = OurSign(key.get(), e);
    // A public key alone verifies; OpenSSL's own SM2 takes the key as one of its own.
    EvpPkeyPtr pub(SM2_NewKey(SMNID_CHINA_SM2_256, nullptr, x.data(), y.data()));
    ASSERT_TRUE(pub);
    // The verifying key was built from the coordinates alone, so nothing here can depend on the
    // private part.
    EXPECT_EQ(1, pkey_ec_verify(pub.get(), sig.data(), sig.size(), e.data(), 32));
    const Bytes msg = RandomBytes(50);
    EXPECT_TRUE(OpenSSLVerify(pub.get(), OpenSSLSign(key.get(), msg), msg));

    // A public point that is not [d]G, or not on the curve, and keys that are no keys.
    Bytes y2 = y;
    // For a given x the curve has just two points, y and p - y. Changing the lowest bit of y gives
    // neither, so this point is refused with d and without it.
    y2[31] ^= 1;
    EXPECT_EQ(nullptr, SM2_NewKey(SMNID_CHINA_SM2_256, d.data(), x.data(), y2.data()));
    EXPECT_EQ(nullptr, SM2_NewKey(SMNID_CHINA_SM2_256, nullptr, x.data(), y2.data()));
    // Zero is not a valid private key, since d has to lie between 1 and the order minus 1.
    EXPECT_EQ(nullptr, SM2_NewKey(SMNID_CHINA_SM2_256, Bytes(32, 0).data(), nullptr, nullptr));
    EXPECT_EQ(nullptr, SM2_NewKey(415, d.data(), nullptr, nullptr));
    // With neither a private key nor a point there is nothing to build a key from.
    EXPECT_EQ(nullptr, SM2_NewKey(SMNID_CHINA_SM2_256, nullptr, nullptr, nullptr));
    ERR_clear_error();
}

// Declared early because the next test needs both helpers, which are defined further down beside
// the SM2Cipher tests.
Bytes TLV(unsigned char tag, const Bytes& content);
Bytes Cat(std::initializer_list<Bytes> parts);

TEST(SM2PKey, PrivateKeysWithAnIntegerKey)
{
    Bytes d = RandomBytes(32);
    d[0] = 0x00; // a leading zero: the INTEGER is shorter than 32 bytes
    // With this bit set the 31 remaining bytes would read as a negative number, so the INTEGER
    // needs a zero byte in front. priv adds it and so ends up with 32 content bytes.
    d[1] |= 0x80;
    Bytes x(32), y(32);
    ASSERT_EQ(1, SM2_ComputePublicKey(SMNID_CHINA_SM2_256, d.data(), x.data(), y.data()));
    const Bytes version = TLV(0x02, {0x01});
    const Bytes priv = TLV(0x02, Cat({Bytes{0x00}, Bytes(d.begin() + 1, d.end())}));
    const Bytes sm2Oid = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
    const Bytes testOid = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x86, 0x78};
    const Bytes p256Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    // In the BIT STRING the first 0x00 is the count of unused bits and 0x04 marks an uncompressed
    // point, with X and Y following.
    const Bytes uncompressed = TLV(0xA1, TLV(0x03, Cat({Bytes{0x00, 0x04}, x, y})));
    // A compressed point keeps X and only the parity of Y: the lead byte is 0x02 for an even Y and
    // 0x03 for an odd one. The reader has to recover Y, which the comparison with PublicXY below
    // confirms.
    const Bytes compressed =
        TLV(0xA1, TLV(0x03, Cat({Bytes{0x00, static_cast<unsigned char>(0x02 | (y[31] & 1))}, x})));
    // One changed bit gives a point that does not belong to d, so a reader that merely copied the
    // point without comparing it with the key would be caught.
    Bytes wrongY = y;
    wrongY[31] ^= 1;
    const Bytes mismatched = TLV(0xA1, TLV(0x03, Cat({Bytes{0x00, 0x04}, x, wrongY})));
    // The test curve's parameters written out.
    unsigned char* params = nullptr;
    // Given a null pointer, i2d_ECPKParameters allocates the buffer itself; it is copied and then
    // released with OPENSSL_free.
    const int cbParams = i2d_ECPKParameters(GetSM2Curve(SMNID_CHINA_SM2_TEST_256)->group, &params);
    ASSERT_GT(cbParams, 0);
    const Bytes explicitTest(params, params + cbParams);
    OPENSSL_free(params);

    // Most rows share the version and priv and change one element, so a refusal points at that
    // element. A curve has to come from the parameters: a point without them is not enough. This
    // INTEGER form is accepted on both curves, while an OCTET STRING key with the test curve's OID
    // is refused.
    struct Case {
        const char* name;
        Bytes der;
        int curve; // 0: must be refused
    } cases[] = {
        {"named curve and point", TLV(0x30, Cat({version, priv, TLV(0xA0, sm2Oid), uncompressed})),
         SMNID_CHINA_SM2_256},
        {"named curve, no point", TLV(0x30, Cat({version, priv, TLV(0xA0, sm2Oid)})),
         SMNID_CHINA_SM2_256},
        {"compressed point", TLV(0x30, Cat({version, priv, TLV(0xA0, sm2Oid), compressed})),
         SMNID_CHINA_SM2_256},
        {"test curve by OID", TLV(0x30, Cat({version, priv, TLV(0xA0, testOid)})),
         SMNID_CHINA_SM2_TEST_256},
        {"test curve explicitly", TLV(0x30, Cat({version, priv, TLV(0xA0, explicitTest)})),
         SMNID_CHINA_SM2_TEST_256},
        {"no parameters", TLV(0x30, Cat({version, priv, uncompressed})), 0},
        {"another curve", TLV(0x30, Cat({version, priv, TLV(0xA0, p256Oid)})), 0},
        {"point of another key", TLV(0x30, Cat({version, priv, TLV(0xA0, sm2Oid), mismatched})), 0},
        {"negative key", TLV(0x30, Cat({version, TLV(0x02, {0xFF}), TLV(0xA0, sm2Oid)})), 0},
        {"zero key", TLV(0x30, Cat({version, TLV(0x02, {0x00}), TLV(0xA0, sm2Oid)})), 0},
        {"33-byte key",
         TLV(0x30, Cat({version, TLV(0x02, Cat({Bytes{0x01}, d})), TLV(0xA0, sm2Oid)})), 0},
        {"key as OCTET STRING", TLV(0x30, Cat({version, TLV(0x04, d), TLV(0xA0, testOid)})), 0},
        {"truncated", Bytes{0x30, 0x05, 0x02, 0x01}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, because the check for an empty queue further down must judge this
        // row alone.
        ERR_clear_error();
        const unsigned char* p = c.der.data();
        // Each input goes through both entry points, which must agree on what they accept.
        // d2i_SM2PrivateKey also follows the d2i convention of moving the pointer.
        EvpPkeyPtr key(d2i_SM2PrivateKey(nullptr, &p, static_cast<long>(c.der.size())));
        EvpPkeyPtr viaDecode(DecodeSM2PrivateKey(c.der.data(), c.der.size()));
        if (c.curve == 0) {
            EXPECT_FALSE(key);
            EXPECT_FALSE(viaDecode);
            // After a refusal the pointer must still stand at the start, so a caller can try
            // another format on the same bytes; after a success it stands just past the key.
            EXPECT_EQ(c.der.data(), p);
            continue;
        }
        ASSERT_TRUE(key);
        ASSERT_TRUE(viaDecode);
        EXPECT_EQ(c.der.data() + c.der.size(), p);
        // A successful read leaves no errors behind, whatever attempts were made on the way to it.
        EXPECT_EQ(0u, ERR_peek_error());
        EXPECT_EQ(c.curve, GetSM2CurveOfKey(key.get()));
        BNPtr got(GetSM2PrivateKey(key.get()));
        // d starts with a zero byte that the number itself does not keep, so it is padded back to
        // 32 bytes before the comparison.
        Bytes gotD(32);
        BN_bn2binpad(got.get(), gotD.data(), 32);
        EXPECT_EQ(d, gotD);
        // x and y were computed on the recommended curve; on the test curve the same d has another
        // point.
        if (c.curve == SMNID_CHINA_SM2_256) {
            EXPECT_EQ(Cat({x, y}), PublicXY(key.get()));
        }
    }
    // OpenSSL's own form (RFC 5915) comes first and needs no help.
    ERR_clear_error();
    EvpPkeyPtr theirs = NewSM2Key();
    unsigned char* der = nullptr;
    const int n = i2d_PrivateKey(theirs.get(), &der);
    ASSERT_GT(n, 0);
    // The key was written by i2d_PrivateKey, so this covers the other encoding that
    // DecodeSM2PrivateKey accepts, and that too must leave the queue empty.
    EvpPkeyPtr back(DecodeSM2PrivateKey(der, static_cast<size_t>(n)));
    OPENSSL_free(der);
    ASSERT_TRUE(back);
    EXPECT_EQ(PublicXY(theirs.get()), PublicXY(back.get()));
    EXPECT_EQ(0u, ERR_peek_error());
    ERR_clear_error();
}

// DER integers drop leading zero bytes: an r or an x1 below 2^247 is shorter than 32 bytes.
TEST(SM2PKey, ShortIntegersInDER)
{
    Bytes d = RandomBytes(32);
    d[0] &= 0x7F;
    EvpPkeyPtr key(SM2_NewKey(SMNID_CHINA_SM2_256, d.data(), nullptr, nullptr));
    ASSERT_TRUE(key);
    const Bytes xy = PublicXY(key.get());
    // A k whose [k]G has an x below 2^247.
    Bytes k(32, 0), x(32), y(32);
    // Counts k upwards in its last two bytes, so that i = 300 gives 0x01 and 0x2C. About one point
    // in 512 has nine leading zero bits in x, so the search ends long before the two bytes run
    // out, and it finds the same k on each run.
    for (unsigned i = 1;; ++i) {
        k[30] = static_cast<unsigned char>(i >> 8);
        k[31] = static_cast<unsigned char>(i);
        ASSERT_EQ(1, SM2_ComputePublicKey(SMNID_CHINA_SM2_256, k.data(), x.data(), y.data()));
        if (x[0] == 0 && x[1] < 0x80) break; // no sign byte either
    }
    // A random source that is not random: each call hands out the same k, which makes the point
    // [k]G and therefore x1 predictable. The caller's buffer must hold 32 bytes.
    struct Once {
        Bytes k;
        static int Get(void* pv, unsigned char* pb)
        {
            std::memcpy(pb, static_cast<Once*>(pv)->k.data(), 32);
            return 1;
        }
    } once{k};
    // Holds only pointers, so once must stay alive for as long as the source is used.
    SM2RandomSource source{&Once::Get, &once};

    // Encryption with that k: XCoordinate is still a 32-byte INTEGER, its zero byte kept.
    const Bytes msg = RandomBytes(10); // short enough for one-byte lengths throughout
    Bytes raw(msg.size() + SM2_CIPHER_OVERHEAD);
    BNPtr px(BN_bin2bn(xy.data(), 32, nullptr)), py(BN_bin2bn(xy.data() + 32, 32, nullptr));
    ASSERT_EQ(1, SM2_EncryptWithSource(SMNID_CHINA_SM2_256, msg.data(), msg.size(), px.get(),
                                       py.get(), &source, raw.data()));
    size_t cb = 0;
    ASSERT_EQ(1, SM2CipherRawToDER(raw.data(), raw.size(), nullptr, &cb));
    Bytes der(cb);
    ASSERT_EQ(1, SM2CipherRawToDER(raw.data(), raw.size(), der.data(), &cb));
    der.resize(cb);
    // The offsets hold because the content is at most 34 + 35 + 34 + 12 = 115 bytes, which needs a
    // single length byte. The INTEGER therefore has its tag at 2, its length at 3 and its content
    // at 4 to 35.
    ASSERT_EQ(0x02, der[2]);
    EXPECT_EQ(32, der[3]); // the first INTEGER's length
    EXPECT_EQ(0x00, der[4]);
    EXPECT_EQ(Bytes(x.begin(), x.end()), Bytes(der.begin() + 4, der.begin() + 36));
    Bytes plain;
    ASSERT_EQ(1, OurCrypt(key.get(), false, der, plain));
    EXPECT_EQ(msg, plain);
    // OpenSSL has to accept the kept zero bytes too, or messages with such a point would fail only
    // now and then, and only at the receiver.
    ASSERT_TRUE(OpenSSLCrypt(key.get(), false, der, plain));
    EXPECT_EQ(msg, plain);

    // A signature with that k and e = r - x1 (mod n) for a chosen r below 2^248.
    const SM2Curve* curve = GetSM2Curve(SMNID_CHINA_SM2_256);
    BNPtr r(BN_new()), e(BN_new()), x1(BN_bin2bn(x.data(), 32, nullptr));
    BNCtxPtr ctx(BN_CTX_new());
    Bytes rBytes = RandomBytes(32);
    rBytes[0] = 0;
    // Without this the 31 remaining bytes might need a sign byte. With it r takes at most 31
    // content bytes, so the length check below holds.
    rBytes[1] &= 0x7F;
    BN_bin2bn(rBytes.data(), 32, r.get());
    // SM2 computes r as e + x1 modulo the order n. With k known, so is x1, and a wanted r can be
    // turned into the digest that leads to it.
    ASSERT_EQ(1, BN_mod_sub(e.get(), r.get(), x1.get(), curve->n, ctx.get()));
    BNPtr dn(BN_bin2bn(d.data(), 32, nullptr));
    ECDSASigPtr sig(SM2_SignWithSource(e.get(), dn.get(), SMNID_CHINA_SM2_256, &source));
    ASSERT_TRUE(sig);
    // Confirms that the signature took k from the source and arrived at exactly the chosen r,
    // before its encoding is examined.
    EXPECT_EQ(0, BN_cmp(r.get(), ECDSA_SIG_get0_r(sig.get())));
    unsigned char* p = nullptr;
    const int n = i2d_ECDSA_SIG(sig.get(), &p);
    const Bytes derSig(p, p + n);
    OPENSSL_free(p);
    ASSERT_EQ(0x02, derSig[2]);
    EXPECT_LT(derSig[3], 32);
    Bytes eBytes(32);
    BN_bn2binpad(e.get(), eBytes.data(), 32);
    EXPECT_EQ(1, pkey_ec_verify(key.get(), derSig.data(), derSig.size(), eBytes.data(), 32));
}

TEST(SM2PKey, OtherKeysAreNotRoutedToSM2)
{
    EvpPkeyPtr p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // EVP_PKEY_Q_keygen reads the RSA size from its variable arguments as a size_t, so a plain int
    // literal would have the wrong type.
    EvpPkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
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
    // OpenSSL's generic verify call serves as an independent judge: it shows that the signature is
    // ordinary ECDSA and not SM2.
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, p256.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_verify_init(ctx.get()));
    EXPECT_EQ(1, EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), 32));
    EXPECT_EQ(1, pkey_ec_verify(p256.get(), sig.data(), sig.size(), digest.data(), 32));

    // ...and cannot encrypt or decrypt with SM2; keys that are not EC do nothing.
    Bytes out;
    EXPECT_EQ(-1, OurCrypt(p256.get(), true, digest, out));
    EXPECT_EQ(-1, OurCrypt(p256.get(), false, digest, out));
    EXPECT_EQ(-1, OurCrypt(rsa.get(), true, digest, out));
    // The refusal comes at the size query already, so a caller never gets a length for a key that
    // cannot sign.
    EXPECT_EQ(-1, pkey_ec_sign(rsa.get(), nullptr, &n, digest.data(), 32));
    ERR_clear_error();
}

TEST(SM2PKey, OutputBufferSizes)
{
    EvpPkeyPtr key = NewSM2Key();
    const Bytes e = RandomBytes(32);
    // One byte less than the maximum of 72. The call judges by this number and refuses before it
    // knows whether the signature would fit; the buffer itself has the full 72 bytes.
    size_t n = 71;
    Bytes sig(72);
    EXPECT_EQ(0, pkey_ec_sign(key.get(), sig.data(), &n, e.data(), 32));
    Bytes c;
    ASSERT_EQ(1, OurCrypt(key.get(), true, e, c));
    // The plaintext is the 32 bytes of e, so this buffer is one byte short. The answer is 0, as
    // for the signature, while bad input gives -1.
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
    // Lengths below 128 take one byte. Longer content gets 0x82 and two bytes even where one would
    // do, so 200 bytes are written as 82 00 C8. Content must stay below 65536 bytes.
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

TEST(SM2Cipher, ReadsBothIntegerFormsAndRejectsMalformedDER)
{
    EvpPkeyPtr key = NewSM2Key();
    // 20 bytes keep the content at 35 + 35 + 34 + 22 = 126 at most. From 22 bytes on it could
    // reach 128, the length would take two bytes, and the fixed offsets below would no longer fit.
    const Bytes msg = RandomBytes(20);
    Bytes good;
    ASSERT_EQ(1, OurCrypt(key.get(), true, msg, good));
    // Take the good ciphertext apart to rebuild variants: every length is one byte here.
    size_t cbRaw = 0;
    ASSERT_EQ(1, SM2CipherDERToRaw(good.data(), good.size(), nullptr, &cbRaw));
    Bytes raw(cbRaw);
    ASSERT_EQ(1, SM2CipherDERToRaw(good.data(), good.size(), raw.data(), &cbRaw));
    // Copies one whole element, that is the tag, the length byte and as many bytes as that length
    // says. It works only for lengths below 128.
    auto element = [&good](size_t at) {
        return Bytes(good.begin() + at, good.begin() + at + 2 + good[at + 1]);
    };
    const Bytes x = element(2), y = element(2 + x.size());
    // The raw form has the encrypted text before the hash, from offset 65 up to the last 32 bytes,
    // whereas the DER form puts the hash first.
    const Bytes c2(raw.begin() + 65, raw.end() - 32), c3(raw.end() - 32, raw.end());
    // Putting the parts together again must give the same bytes. This proves the slicing before
    // any variant is built, so a later refusal is due to the change and not to a wrong cut.
    ASSERT_EQ(good, TLV(0x30, Cat({x, y, TLV(0x04, c3), TLV(0x04, c2)})));

    // The same point with the coordinates' leading zero bytes dropped, and with one to spare.
    Bytes xMinimal(raw.begin() + 1, raw.begin() + 33);
    // Forces X to begin with 00 00 01. Dropping the two zeros gives an INTEGER of 30 bytes, and
    // one more zero in front gives 33; both stand for the same number.
    xMinimal[0] = 0x00;
    xMinimal[1] = 0x00;
    xMinimal[2] = 0x01; // a positive INTEGER once the zeros are dropped
    Bytes rawZeros = raw;
    std::copy(xMinimal.begin(), xMinimal.end(), rawZeros.begin() + 1);
    const Bytes withoutZeros =
        TLV(0x30, Cat({TLV(0x02, Bytes(xMinimal.begin() + 2, xMinimal.end())), y, TLV(0x04, c3),
                       TLV(0x04, c2)}));
    const Bytes spareZero =
        TLV(0x30, Cat({TLV(0x02, Cat({Bytes{0x00}, xMinimal})), y, TLV(0x04, c3), TLV(0x04, c2)}));
    // Only the conversion is tried here. The altered X can't be expected to lie on the curve, so
    // decryption would say nothing about the encoding.
    for (const Bytes* der : {&withoutZeros, &spareZero}) {
        size_t n = rawZeros.size();
        Bytes back(n);
        ASSERT_EQ(1, SM2CipherDERToRaw(der->data(), der->size(), back.data(), &n));
        EXPECT_EQ(rawZeros, back);
    }

    // Cut down to the three bytes 02 01 80, the shortest INTEGER that is negative.
    Bytes negative = x;
    negative[2] = 0x80; // the two's complement sign bit
    negative.erase(negative.begin() + 3, negative.end());
    negative[1] = 1;
    // The leading 0x01 makes the number larger than 32 bytes can hold. The accepted variant above
    // also has 33 bytes, but its first one is zero.
    Bytes longX = TLV(0x02, Cat({Bytes{0x01}, Bytes(raw.begin() + 1, raw.begin() + 33)}));
    Bytes longForm = TLV(0x30, Cat({x, y, TLV(0x04, c3), TLV(0x04, c2)}));
    longForm.insert(longForm.begin() + 1, 0x81); // 0x81 nn for a length below 128
    // Each row breaks one rule of the structure. A 34-byte X is refused although its two extra
    // bytes are zeros, so the limit is one spare zero. With C2 before C3 the hash position holds
    // 20 bytes instead of 32, which is what gives the swap away.
    struct Case {
        const char* name;
        Bytes der;
    } cases[] = {
        {"X of 34 bytes",
         TLV(0x30,
             Cat({TLV(0x02, Cat({Bytes{0x00, 0x00}, Bytes(raw.begin() + 1, raw.begin() + 33)})), y,
                  TLV(0x04, c3), TLV(0x04, c2)}))},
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
        // The conversion reports malformed input with 0 at the size query, and decryption turns
        // the same input into -1.
        EXPECT_EQ(0, SM2CipherDERToRaw(c.der.data(), c.der.size(), nullptr, &n));
        Bytes out;
        EXPECT_EQ(-1, OurCrypt(key.get(), false, c.der, out));
    }
    // The unchanged ciphertext still decrypts after all the refusals, so the key was not the
    // reason for them.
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
    // The field counts from zero, so 2 means version 3.
    X509_set_version(x, 2);
    // Encoded as 02 02 12 34, the byte sequence that WeVerifyOpenSSLsSignatures searches for; the
    // two must be changed together.
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("SM2 test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // X509_sign_ctx takes the digest and identity from the prepared context. X509_sign would leave
    // no place to set the identity.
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
    // The certificate takes over the identity object, so only the certificate has to be freed, and
    // that is left to the caller.
    X509_set0_distinguishing_id(read, id);
    return read;
}

TEST(SM2Certificates, WeVerifyOpenSSLsSignatures)
{
    EvpPkeyPtr key = NewSM2Key(), other = NewSM2Key();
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
    // The serial number stands near the start of a certificate, ahead of the names, the public key
    // and the signature, so the first match is the right one even if random bytes repeat the
    // pattern later.
    auto at = std::search(changed.begin(), changed.end(), serial.begin(), serial.end());
    ASSERT_NE(changed.end(), at);
    // Turns the serial from 0x1234 into 0x1235. No length changes, so the certificate still parses
    // and only its signature can fail.
    at[3] ^= 0x01;
    const unsigned char* p = changed.data();
    X509* tampered = d2i_X509(nullptr, &p, static_cast<long>(changed.size()));
    ASSERT_NE(nullptr, tampered);
    ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kDistId), 16);
    // The identity is not part of the DER, so it was lost in the copy. Without it OpenSSL's check
    // could fail for that reason and not because of the changed byte.
    X509_set0_distinguishing_id(tampered, id);
    EXPECT_EQ(0, SM2_VerifyCertificate(tampered, key.get()));
    EXPECT_NE(1, X509_verify(tampered, key.get()));
    X509_free(tampered);

    // Keys that are not SM2 keys and certificates signed otherwise are not for this check.
    EvpPkeyPtr p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // The results differ on purpose: 0 means that the check ran and the signature is wrong, -1
    // that the key or the algorithm is not one for this check.
    EXPECT_EQ(-1, SM2_VerifyCertificate(cert, p256.get()));
    // Deliberately bare, with just a key and an ECDSA signature: the algorithm alone must lead to
    // the refusal.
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
    // The digest without Z. The same value is signed under both curves below, so the curve alone
    // decides whether it is accepted.
    SM3_Digest(data.data(), data.size(), plain.data());

    Bytes d = RandomBytes(32);
    d[0] &= 0x7F;
    EvpPkeyPtr test = ExplicitKey(SMNID_CHINA_SM2_TEST_256, d);
    ASSERT_TRUE(test);
    Bytes sig = OurSign(test.get(), plain);
    EXPECT_EQ(1,
              SM2_VerifySignedData(test.get(), data.data(), data.size(), sig.data(), sig.size()));

    EvpPkeyPtr recommended = NewSM2Key();
    // This signature is correct for the digest it was given. It fails because the verifier puts Z
    // in front of the data for this curve; signing the DigestE value instead succeeds.
    sig = OurSign(recommended.get(), plain);
    EXPECT_EQ(0, SM2_VerifySignedData(recommended.get(), data.data(), data.size(), sig.data(),
                                      sig.size()));
    sig = OurSign(recommended.get(), DigestE(recommended.get(), data));
    EXPECT_EQ(1, SM2_VerifySignedData(recommended.get(), data.data(), data.size(), sig.data(),
                                      sig.size()));
    ERR_clear_error();
}

} // namespace

namespace {

// Hands the finished digest to OpenSSL, so neither a message nor an identity is involved. This
// tests the arithmetic alone, unlike OpenSSLVerify, which also depends on Z.
bool OpenSSLVerifiesDigest(EVP_PKEY* pkey, const Bytes& sig, const Bytes& e)
{
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, "provider=default"));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), e.data(), e.size()) == 1;
}

// The counterpart for signing. A failure is recorded in the test and the buffer is still returned,
// so the verification that follows will fail too.
Bytes OpenSSLSignsDigest(EVP_PKEY* pkey, const Bytes& e)
{
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, "provider=default"));
    Bytes sig(80);
    size_t n = sig.size();
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), sig.data(), &n, e.data(), e.size()) != 1)
        ADD_FAILURE() << "OpenSSL's SM2 signature failed";
    sig.resize(n);
    return sig;
}

// Random keys and digests through the route the codecs take, checked by OpenSSL's SM2 both
// ways, in each arithmetic form.
TEST(SM2Interop, RandomSignaturesAgreeWithOpenSSLInEachArithmeticForm)
{
    for (bool bMulx : {false, true}) {
        // Selects the arithmetic for as long as the object lives. If the requested form is not
        // active, the round is skipped, because its results would say nothing about that form.
        ArithmeticForm form(bMulx);
        if (!form.bActive) continue;
        SCOPED_TRACE(bMulx ? "processor extensions" : "portable");
        for (int round = 0; round < 24; ++round) {
            SCOPED_TRACE(round);
            EvpPkeyPtr key = NewSM2Key();
            ASSERT_TRUE(key);
            const Bytes e = RandomBytes(32);
            EXPECT_TRUE(OpenSSLVerifiesDigest(key.get(), OurSign(key.get(), e), e));
            const Bytes theirs = OpenSSLSignsDigest(key.get(), e);
            EXPECT_EQ(1, pkey_ec_verify(key.get(), theirs.data(), theirs.size(), e.data(), 32));
            Bytes otherE = e;
            // Moves the changed bit to another byte in each round, so over 24 rounds the bytes 0
            // to 23 are each shown to count.
            otherE[round % 32] ^= 0x01;
            EXPECT_EQ(-1,
                      pkey_ec_verify(key.get(), theirs.data(), theirs.size(), otherE.data(), 32));
        }
    }
    ERR_clear_error();
}

// One r or s in about 128 signatures is shorter than 32 bytes: its INTEGER must be minimal.
TEST(SM2PKey, ShortSignatureIntegersAreMinimalDER)
{
    EvpPkeyPtr key = NewSM2Key();
    const Bytes e = RandomBytes(32);
    int shortOnes = 0;
    // Signatures differ because each takes a fresh k. In 4000 attempts about 31 short ones are
    // expected, so finding two is nearly certain, and the loop stops as soon as it has them.
    for (int i = 0; i < 4000 && shortOnes < 2; ++i) {
        const Bytes sig = OurSign(key.get(), e);
        const unsigned char* p = sig.data();
        ECDSASigPtr parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
        ASSERT_TRUE(parsed);
        // OpenSSL parses the signature and writes it out again in its minimal form. Equal bytes
        // mean that ours was minimal already.
        unsigned char* der = nullptr;
        const int n = i2d_ECDSA_SIG(parsed.get(), &der);
        const Bytes canonical(der, der + n);
        OPENSSL_free(der);
        ASSERT_EQ(canonical, sig);
        // BN_num_bytes leaves out leading zeros, so fewer than 32 means that the top byte is zero.
        if (BN_num_bytes(ECDSA_SIG_get0_r(parsed.get())) < 32 ||
            BN_num_bytes(ECDSA_SIG_get0_s(parsed.get())) < 32) {
            ++shortOnes;
            EXPECT_TRUE(OpenSSLVerifiesDigest(key.get(), sig, e));
        }
    }
    EXPECT_EQ(2, shortOnes);
}

TEST(SM2PKey, SignatureDERIsReadInEitherIntegerForm)
{
    EvpPkeyPtr key = NewSM2Key();
    const Bytes e = RandomBytes(32);
    const Bytes good = OurSign(key.get(), e);
    ASSERT_EQ(1, pkey_ec_verify(key.get(), good.data(), good.size(), e.data(), 32));
    const unsigned char* p = good.data();
    ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(good.size())));
    ASSERT_TRUE(sig);
    // Gives the minimal content of a DER INTEGER, with a zero in front if the top bit is set. The
    // r and s of a valid signature are never zero, so there is a first byte to look at.
    auto integer = [](const BIGNUM* bn) {
        Bytes v(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, v.data());
        if (v[0] & 0x80) v.insert(v.begin(), 0);
        return v;
    };
    const Bytes r = integer(ECDSA_SIG_get0_r(sig.get())), s = integer(ECDSA_SIG_get0_s(sig.get()));
    Bytes rPadded = r, rNegative = r, rLong = r;
    rPadded.insert(rPadded.begin(), 0);
    // Leading zero bytes kept or added are the same number: peers write both forms.
    const Bytes r33 = Cat({Bytes(33 - r.size(), 0), r});
    for (const Bytes& padded : {r33, Bytes(r33.begin() + 1, r33.end())}) {
        if ((padded[0] & 0x80) != 0) continue; // 32 bytes with the top bit set: negative
        const Bytes der = TLV(0x30, Cat({TLV(0x02, padded), TLV(0x02, s)}));
        EXPECT_EQ(1, pkey_ec_verify(key.get(), der.data(), der.size(), e.data(), 32));
    }
    // A zero sign byte is removed first, because setting the top bit behind it would still leave a
    // positive number.
    rNegative.erase(rNegative.begin(), rNegative.begin() + (r[0] == 0 ? 1 : 0));
    rNegative[0] |= 0x80;
    // The bytes 01 00 in front make a number of more than 256 bits, so the row fails for its size
    // and not for spare zeros.
    rLong.insert(rLong.begin(), {0x01, 0x00});
    // Built like a valid signature with the minimal r and s, then given the length form 81 nn. A
    // length of at most 70 fits in one byte, so DER does not allow that form.
    Bytes longForm = TLV(0x30, Cat({TLV(0x02, r), TLV(0x02, s)}));
    longForm.insert(longForm.begin() + 1, 0x81);
    // The 34-byte row holds the right r behind too many zeros, so even a correct value is refused
    // beyond 33 bytes. The other rows change tags, counts or lengths around the same numbers.
    const struct {
        const char* what;
        Bytes der;
    } bad[] = {
        {"integer of 34 bytes",
         TLV(0x30, Cat({TLV(0x02, Cat({Bytes(34 - r.size(), 0), r})), TLV(0x02, s)}))},
        {"negative integer", TLV(0x30, Cat({TLV(0x02, rNegative), TLV(0x02, s)}))},
        {"integer longer than 32 bytes", TLV(0x30, Cat({TLV(0x02, rLong), TLV(0x02, s)}))},
        {"long-form length", longForm},
        {"empty integer", TLV(0x30, Cat({TLV(0x02, {}), TLV(0x02, s)}))},
        {"one integer", TLV(0x30, TLV(0x02, r))},
        {"three integers", TLV(0x30, Cat({TLV(0x02, r), TLV(0x02, s), TLV(0x02, s)}))},
        {"octet strings", TLV(0x30, Cat({TLV(0x04, r), TLV(0x04, s)}))},
        {"a set", TLV(0x31, Cat({TLV(0x02, r), TLV(0x02, s)}))},
        {"outer length too long", Cat({Bytes{0x30, static_cast<unsigned char>(good[1] + 1)},
                                       Bytes(good.begin() + 2, good.end())})},
        {"cut short", Bytes(good.begin(), good.end() - 1)},
        {"nothing", Bytes{}},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.what);
        // Malformed DER gives the same -1 as a signature that does not match, so callers can't
        // tell the two apart by the result.
        EXPECT_EQ(-1, pkey_ec_verify(key.get(), row.der.data(), row.der.size(), e.data(), 32));
    }
    ERR_clear_error();
}

// What is read from a key once stays with that key: a copy reads its own, a public key has no
// private part to sign with.
TEST(SM2PKey, KeyFactsBelongToTheirKey)
{
    EvpPkeyPtr key = NewSM2Key();
    const Bytes e = RandomBytes(32);
    const Bytes sig = OurSign(key.get(), e);
    // Duplicated after the key has signed, so anything already read from it could be shared or
    // lost in the copy. Both directions are checked: the copy verifies the key's signature, and
    // the key verifies the copy's.
    EvpPkeyPtr copy(EVP_PKEY_dup(key.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(1, pkey_ec_verify(copy.get(), sig.data(), sig.size(), e.data(), 32));
    const Bytes copySig = OurSign(copy.get(), e);
    EXPECT_EQ(1, pkey_ec_verify(key.get(), copySig.data(), copySig.size(), e.data(), 32));

    const Bytes xy = PublicXY(key.get());
    EvpPkeyPtr pub(SM2_NewKey(SMNID_CHINA_SM2_256, nullptr, xy.data(), xy.data() + 32));
    ASSERT_TRUE(pub);
    EXPECT_EQ(1, pkey_ec_verify(pub.get(), sig.data(), sig.size(), e.data(), 32));
    Bytes out(80);
    size_t n = out.size();
    // The buffer is large enough, so only the absent private part can cause the refusal. That the
    // same point was used for signing through another key object must not help.
    EXPECT_EQ(-1, pkey_ec_sign(pub.get(), out.data(), &n, e.data(), 32));
    // Another key's facts are not this one's.
    EvpPkeyPtr other = NewSM2Key();
    EXPECT_EQ(-1, pkey_ec_verify(other.get(), sig.data(), sig.size(), e.data(), 32));
    ERR_clear_error();
}

} // namespace

namespace {

TEST(SM2PKey, ControlAcceptsTheSHAFamilyAndSM3AsSigningDigests)
{
    // Membership goes by family and not by strength: SHA-1 is accepted while SHA3-256 is not. A
    // null digest is refused like an unknown one.
    const struct {
        const EVP_MD* md;
        int expected;
    } cases[] = {
        {EVP_sha1(), 1},     {EVP_sha224(), 1}, {EVP_sha256(), 1}, {EVP_sha384(), 1},
        {EVP_sha512(), 1},   {EVP_sm3(), 1},    {EVP_md5(), 0},    {EVP_md5_sha1(), 0},
        {EVP_sha3_256(), 0}, {nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.md != nullptr ? EVP_MD_get0_name(c.md) : "none");
        ERR_clear_error();
        // The control takes its argument as a non-const pointer, so the cast is needed to pass
        // OpenSSL's constant digest objects.
        EXPECT_EQ(c.expected, pkey_ec_ctrl(EVP_PKEY_CTRL_MD, 0, const_cast<EVP_MD*>(c.md)));
        if (c.expected == 0) {
            // A refusal must also name its reason in the error queue. The queue is cleared for
            // each row, so an entry from an earlier one can't satisfy this.
            EXPECT_EQ(EC_R_INVALID_DIGEST_TYPE, ERR_GET_REASON(ERR_peek_last_error()));
        }
    }
    // Other requests are not the key method's to answer here.
    EXPECT_EQ(-2, pkey_ec_ctrl(EVP_PKEY_CTRL_PEER_KEY, 0, nullptr));
    ERR_clear_error();
}

} // namespace
