// The stand-in's key pairs, private-key operations and cipher engine, with OpenSSL as the peer
// that checks every signature, makes every ciphertext and computes every expected block.
#include "tests/platform/ukey/UKeyTestSupport.h"

#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// One deleter serves the OpenSSL types used here: overload resolution on the pointer type picks
// the matching free function. A type without an overload fails to compile when its Ptr is
// destroyed.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <typename T> using Ptr = std::unique_ptr<T, Free>;

// Builds a key from the pushed parameters. The builder stays the caller's. A failed step leaves
// the returned pointer null, which callers catch with ASSERT_TRUE; EXPECT is used here because
// gtest's fatal assertions need a function returning void.
Ptr<EVP_PKEY> FromData(const char* type, OSSL_PARAM_BLD* bld, int selection)
{
    Ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()), 1);
    return Ptr<EVP_PKEY>(key);
}

Ptr<EVP_PKEY> RsaPublic(const Bytes& n, const Bytes& e)
{
    Ptr<BIGNUM> bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    Ptr<BIGNUM> be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    // The builder keeps only a pointer to a pushed BIGNUM until OSSL_PARAM_BLD_to_param runs, so
    // bn and be must outlive the FromData call.
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get());
    return FromData("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

Ptr<EVP_PKEY> Sm2Public(const Bytes& x, const Bytes& y)
{
    // An uncompressed point is the byte 04, then x, then y: 65 bytes when both coordinates are
    // passed at their full 32. The vector must stay alive until FromData has converted the
    // builder, which holds it by reference.
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                     point.size());
    return FromData("SM2", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

// Gives one integer of a key as big-endian bytes, zero-padded on the left to width. The exponent
// 65537 at width 4 becomes 00 01 00 01. A number too large for width makes BN_bn2binpad return -1,
// and the expectation fails.
Bytes Number(const EVP_PKEY* key, const char* name, size_t width)
{
    BIGNUM* raw = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &raw), 1) << name;
    // With a null pointer passed in, OpenSSL allocates the BIGNUM and the caller has to free it.
    Ptr<BIGNUM> value(raw);
    Bytes out(width);
    EXPECT_EQ(BN_bn2binpad(value.get(), out.data(), static_cast<int>(width)),
              static_cast<int>(width));
    return out;
}

// A fixed sequence, not random: 11, 48, 85 and so on modulo 256, so failures repeat exactly.
// Shorter results are prefixes of longer ones.
Bytes Random(size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<BYTE>(i * 37 + 11);
    return out;
}

// An SM2 signature r || s as the DER OpenSSL verifies.
Bytes SignatureDer(const Bytes& rs)
{
    Ptr<ECDSA_SIG> sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership of both numbers, which is why neither is put in a Ptr; that
    // would free them twice. The input must hold 64 bytes, so the caller asserts the size first.
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(rs.data(), 32, nullptr),
                   BN_bin2bn(rs.data() + 32, 32, nullptr));
    // The DER length varies, since an INTEGER drops leading zeros and gains one when its top bit
    // is set. The first call, without a buffer, only measures.
    int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    Bytes der(static_cast<size_t>(len));
    // i2d_ECDSA_SIG moves the pointer it is given past what it wrote, so it gets a copy of the
    // buffer's address.
    BYTE* p = der.data();
    i2d_ECDSA_SIG(sig.get(), &p);
    return der;
}

// OpenSSL's SM2 ciphertext (DER: x, y, C3, C2) in the key's order 04 || x || y || C2 || C3.
Bytes DeviceCiphertext(const Bytes& der)
{
    size_t at = 0;
    // Reads a tag and a length and leaves at on the first content byte. A length byte above 7F
    // says how many length bytes follow: 81 CC gives n = 1 and len = 204. The 100-byte plaintext
    // in the test needs this form for the outer sequence. The input must be complete DER.
    auto element = [&](BYTE& tag) {
        tag = der[at++];
        size_t len = der[at++];
        if (len & 0x80) {
            size_t n = len & 0x7F;
            len = 0;
            while (n-- > 0)
                len = (len << 8) | der[at++];
        }
        return len;
    };
    BYTE tag;
    // Only the header is consumed and its length ignored, so at now stands on the first member, x.
    element(tag); // SEQUENCE
    Bytes parts[4];
    for (Bytes& part : parts) {
        size_t len = element(tag);
        part.assign(der.begin() + static_cast<long>(at), der.begin() + static_cast<long>(at + len));
        at += len;
    }
    Bytes out{0x04};
    // Brings x and y to exactly 32 bytes. A coordinate with its top bit set arrives as 33 bytes
    // and loses the leading zero; one of 31 bytes gets a zero in front. The stripping has to come
    // first, or 32 - v.size() would wrap around.
    for (int i = 0; i < 2; ++i) {
        Bytes& v = parts[i];
        while (v.size() > 32 && v[0] == 0)
            v.erase(v.begin());
        out.insert(out.end(), 32 - v.size(), 0);
        out.insert(out.end(), v.begin(), v.end());
    }
    // Members 3 and 2 swap places here, so the last byte of the result belongs to C3. The
    // decryption test relies on that when it damages device.back().
    out.insert(out.end(), parts[3].begin(), parts[3].end());
    out.insert(out.end(), parts[2].begin(), parts[2].end());
    return out;
}

Bytes Sm4(bool cbc, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt = true)
{
    Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(),
                                cbc ? iv.data() : nullptr, encrypt ? 1 : 0),
              1);
    // Without padding the output is as long as the input, which must be whole 16-byte blocks. The
    // update call then delivers all of it; with padding on, decryption would hold back the last
    // block for a final call.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(in.size());
    int len = 0;
    EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size()));
    return out;
}

class UKeyKeysTest : public UKeyTest {
protected:
    void SetUp() override
    {
        UKeyTest::SetUp();
        AddKey("SN-KEYS");
        h = Open("SN-KEYS");
        // A fatal failure here makes gtest skip the test body, so the tests can count on h being
        // logged in as the user.
        ASSERT_EQ(Login(h, UK_PIN_USER, kUserPin), UK_OK);
    }

    // The private-key operation of a mode on a key: its code, and its output in out.
    ULONG Operate(ULONG alg, BYTE privateType, BYTE number, const BYTE mode[2], const Bytes& in,
                  Bytes& out)
    {
        // The reference holds a pointer to this array, so it has to live until the operation is
        // finished below.
        const BYTE id[2] = {privateType, number};
        UK_ASYM_KEY_REF ref{static_cast<BYTE>(alg), {mode[0], mode[1]}, id, 0};
        UK_HANDLE op = nullptr;
        // When the start is refused there is no operation to finish, and out keeps what the caller
        // had in it.
        if (ULONG rv = f->AsymKeyInit(h, &ref, &op)) return rv;
        // The filler makes stray writes visible. Only success trims out to the reported length;
        // after a failure the caller still sees all 2048 bytes and can compare them.
        out.assign(2048, 0xEE);
        ULONG len = static_cast<ULONG>(out.size());
        // Only SM2 decryption goes through PrikeyDec. Raw RSA decryption is run by PrikeySign,
        // like the signing modes, with the mode in the reference telling them apart.
        ULONG rv =
            std::memcmp(mode, UK_MODE_SM2_DECRYPT, 2) == 0
                ? f->PrikeyDec(op, in.data(), static_cast<ULONG>(in.size()), out.data(), &len)
                : f->PrikeySign(op, 0, 0, in.data(), static_cast<ULONG>(in.size()), out.data(),
                                &len);
        // A failed operation must still be finished, and finishing it must succeed.
        EXPECT_EQ(f->AsymKeyFinal(op), UK_OK);
        if (rv == UK_OK) out.resize(len);
        return rv;
    }

    // Sends a raw command and keeps the response without its first two and last two bytes: 20
    // bytes leave 16 of data, and 4 leave none.
    ULONG Apdu(const Bytes& command, Bytes& data)
    {
        BYTE response[1024];
        ULONG len = sizeof response;
        ULONG rv =
            f->SendAPDUCmd(h, command.data(), static_cast<ULONG>(command.size()), response, &len);
        data.clear();
        if (len >= 4) data.assign(response + 2, response + len - 2);
        return rv;
    }

    // One chunk through the engine.
    Bytes Chunk(const Bytes& in)
    {
        // A chunk takes two commands: the third byte is 01 to hand over the input and 02 to fetch
        // the result, with the same length in both. A key must have been loaded before, with 00 in
        // that place.
        Bytes send{0xB0, 0x9B, 0x01, 0x00, static_cast<BYTE>(in.size())}, data;
        send.insert(send.end(), in.begin(), in.end());
        EXPECT_EQ(Apdu(send, data), UK_OK);
        EXPECT_EQ(Apdu({0xB0, 0x9B, 0x02, 0x00, static_cast<BYTE>(in.size())}, data), UK_OK);
        return data;
    }

    // The logged-in session on SN-KEYS, opened afresh by SetUp for each test.
    UK_HANDLE h = nullptr;
};

TEST_F(UKeyKeysTest, Sm2PairSignsAndDecryptsForOpenSSL)
{
    // The halves of a pair share a number, here 3, and differ in the type byte.
    const BYTE pub[2] = {UK_KEY_SM2_PUBLIC, 3}, priv[2] = {UK_KEY_SM2_PRIVATE, 3};
    ASSERT_EQ(f->GenerateKeyPair(h, UK_ALG_SM2, 256, 0, 0, pub, priv), UK_OK);
    Bytes x(32), y(32);
    UK_SM2_PUBLIC_KEY exported{256, x.data(), y.data()};
    // Under either id: the public half.
    ASSERT_EQ(f->ExportPublicKey(h, UK_ALG_SM2, priv, &exported), UK_OK);
    Bytes x2(32), y2(32);
    UK_SM2_PUBLIC_KEY again{256, x2.data(), y2.data()};
    ASSERT_EQ(f->ExportPublicKey(h, UK_ALG_SM2, pub, &again), UK_OK);
    EXPECT_EQ(x, x2);
    EXPECT_EQ(y, y2);
    Ptr<EVP_PKEY> key = Sm2Public(x, y);
    ASSERT_TRUE(key);

    // These 32 bytes are signed as they stand, in the place of a digest. EVP_PKEY_verify likewise
    // takes them without hashing, so both sides work on the same value.
    const Bytes e = Random(32);
    Bytes rs;
    ASSERT_EQ(Operate(UK_ALG_SM2, UK_KEY_SM2_PRIVATE, 3, UK_MODE_SIGN, e, rs), UK_OK);
    ASSERT_EQ(rs.size(), 64u);
    Bytes der = SignatureDer(rs);
    Ptr<EVP_PKEY_CTX> verify(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(verify.get()), 1);
    EXPECT_EQ(EVP_PKEY_verify(verify.get(), der.data(), der.size(), e.data(), e.size()), 1);
    // One flipped bit must break the check, which shows that the success above depends on the
    // data. OpenSSL may report failure as 0 or a negative number, hence the comparison with 1.
    Bytes other = e;
    other[0] ^= 1;
    EXPECT_NE(EVP_PKEY_verify(verify.get(), der.data(), der.size(), other.data(), other.size()), 1);
    Bytes out;
    EXPECT_EQ(Operate(UK_ALG_SM2, UK_KEY_SM2_PRIVATE, 3, UK_MODE_SIGN, Random(31), out),
              UK_ERR_WRONG_LENGTH);

    // Decryption of what OpenSSL encrypted; a changed C3 gives nothing.
    const Bytes plain = Random(100);
    Ptr<EVP_PKEY_CTX> enc(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(enc.get()), 1);
    size_t cb = 0;
    // Without an output buffer this call gives an upper bound. The real call then sets cb to the
    // actual size, and the buffer is cut to it.
    ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), nullptr, &cb, plain.data(), plain.size()), 1);
    Bytes cipherDer(cb);
    ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), cipherDer.data(), &cb, plain.data(), plain.size()), 1);
    cipherDer.resize(cb);
    Bytes device = DeviceCiphertext(cipherDer);
    // The extra 97 bytes are 1 for the leading 04, 64 for x and y, and 32 for C3.
    ASSERT_EQ(device.size(), plain.size() + 97);
    ASSERT_EQ(Operate(UK_ALG_SM2, UK_KEY_SM2_PRIVATE, 3, UK_MODE_SM2_DECRYPT, device, out), UK_OK);
    EXPECT_EQ(out, plain);
    device.back() ^= 0x55;
    EXPECT_EQ(Operate(UK_ALG_SM2, UK_KEY_SM2_PRIVATE, 3, UK_MODE_SM2_DECRYPT, device, out),
              UK_ERR_BAD_DATA);
    EXPECT_EQ(out, Bytes(2048, 0xEE)) << "nothing written";
}

TEST_F(UKeyKeysTest, RsaPairSignsWithinItsLimitAndRunsRaw)
{
    const BYTE pub[2] = {UK_KEY_RSA_PUBLIC, 5}, priv[2] = {UK_KEY_RSA_PRIVATE, 5};
    const BYTE wrongPub[2] = {UK_KEY_RSA_PUBLIC, 6};
    EXPECT_EQ(f->GenerateKeyPair(h, UK_ALG_RSA, 1536, 0, 0, pub, priv), UK_ERR_BAD_DATA);
    // The public id has number 6 and the private one 5; a pair must share its number.
    EXPECT_EQ(f->GenerateKeyPair(h, UK_ALG_RSA, 1024, 0, 0, wrongPub, priv), UK_ERR_BAD_ARGUMENT);
    ASSERT_EQ(f->GenerateKeyPair(h, UK_ALG_RSA, 1024, 0, 0, pub, priv), UK_OK);
    Bytes n(128), e(4);
    UK_RSA_PUBLIC_KEY exported{1024, n.data(), e.data()};
    ASSERT_EQ(f->ExportPublicKey(h, UK_ALG_RSA, pub, &exported), UK_OK);
    // The exponent 65537 in a four-byte field.
    EXPECT_EQ(e, (Bytes{0, 1, 0, 1}));
    UK_RSA_PUBLIC_KEY wrongBits{2048, n.data(), e.data()};
    EXPECT_EQ(f->ExportPublicKey(h, UK_ALG_RSA, pub, &wrongBits), UK_ERR_BAD_DATA);
    Ptr<EVP_PKEY> key = RsaPublic(n, e);
    ASSERT_TRUE(key);

    struct Case {
        // PKCS#1 v1.5 padding takes at least 11 bytes, so a 128-byte modulus leaves room for 117.
        // The table tries both sides of that limit and the empty input.
        size_t len;
        ULONG rv;
    } cases[] = {{0, UK_OK}, {35, UK_OK}, {117, UK_OK}, {118, UK_ERR_WRONG_LENGTH}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        const Bytes data = Random(c.len);
        Bytes sig;
        ASSERT_EQ(Operate(UK_ALG_RSA, UK_KEY_RSA_PRIVATE, 5, UK_MODE_SIGN, data, sig), c.rv);
        if (c.rv != UK_OK) continue;
        ASSERT_EQ(sig.size(), 128u);
        Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        // Recovering instead of verifying returns the bytes inside the padding. Their equality
        // with data shows that the key signs its input unchanged, with no hash or digest prefix
        // added.
        ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
        Bytes recovered(128);
        size_t cb = recovered.size();
        ASSERT_EQ(EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &cb, sig.data(), sig.size()),
                  1);
        recovered.resize(cb);
        EXPECT_EQ(recovered, data);
    }

    // The raw private operation inverts OpenSSL's raw public one.
    Bytes m = Random(128);
    // Raw RSA needs a number below n. A full 1024-bit modulus starts with a byte of at least 80,
    // so a leading 01 keeps m under it.
    m[0] = 0x01;
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
    Bytes c(128);
    size_t cb = c.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), c.data(), &cb, m.data(), m.size()), 1);
    Bytes out;
    ASSERT_EQ(Operate(UK_ALG_RSA, UK_KEY_RSA_PRIVATE, 5, UK_MODE_RSA_DECRYPT, c, out), UK_OK);
    EXPECT_EQ(out, m);
    // The modulus itself is the smallest value out of range.
    EXPECT_EQ(Operate(UK_ALG_RSA, UK_KEY_RSA_PRIVATE, 5, UK_MODE_RSA_DECRYPT, n, out),
              UK_ERR_BAD_DATA)
        << "not below n";
    EXPECT_EQ(Operate(UK_ALG_RSA, UK_KEY_RSA_PRIVATE, 9, UK_MODE_SIGN, m, out), UK_ERR_NOT_FOUND);
}

TEST_F(UKeyKeysTest, ImportedKeysAreCheckedAndServeAsTheirPair)
{
    // RSA from OpenSSL, as fixed-width fields.
    Ptr<EVP_PKEY> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    ASSERT_TRUE(rsa);
    Bytes n = Number(rsa.get(), OSSL_PKEY_PARAM_RSA_N, 128),
          e = Number(rsa.get(), OSSL_PKEY_PARAM_RSA_E, 4),
          d = Number(rsa.get(), OSSL_PKEY_PARAM_RSA_D, 128),
          p = Number(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, 64),
          q = Number(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, 64),
          dp = Number(rsa.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, 64),
          dq = Number(rsa.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, 64),
          qi = Number(rsa.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 64);
    const BYTE priv[2] = {UK_KEY_RSA_PRIVATE, 2}, pub[2] = {UK_KEY_RSA_PUBLIC, 2};
    // Only one bit of d changes and the other fields still fit together, so the refusal shows that
    // d is checked against them.
    Bytes badD = d;
    badD[100] ^= 0x01;
    UK_RSA_PRIVATE_KEY bad{1024,     n.data(),  e.data(),  badD.data(), p.data(),
                           q.data(), dp.data(), dq.data(), qi.data()};
    EXPECT_EQ(f->ImportPrivateKey(h, UK_ALG_RSA, priv, &bad), UK_ERR_BAD_DATA);
    UK_RSA_PRIVATE_KEY good{1024,     n.data(),  e.data(),  d.data(), p.data(),
                            q.data(), dp.data(), dq.data(), qi.data()};
    EXPECT_EQ(f->ImportPrivateKey(h, UK_ALG_RSA, pub, &good), UK_ERR_BAD_ARGUMENT);
    ASSERT_EQ(f->ImportPrivateKey(h, UK_ALG_RSA, priv, &good), UK_OK);
    const Bytes data = Random(20);
    Bytes sig;
    ASSERT_EQ(Operate(UK_ALG_RSA, UK_KEY_RSA_PRIVATE, 2, UK_MODE_SIGN, data, sig), UK_OK);
    // OpenSSL's own key does the recovery here, so the imported key must act as its exact
    // counterpart. PKCS#1 v1.5 is the default padding for RSA and needs no setting.
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(rsa.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
    Bytes recovered(128);
    size_t cb = recovered.size();
    ASSERT_EQ(EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &cb, sig.data(), sig.size()), 1);
    recovered.resize(cb);
    EXPECT_EQ(recovered, data);

    // SM2: d, then the public half under the private id; another public key is refused.
    Ptr<EVP_PKEY> sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ASSERT_TRUE(sm2);
    Bytes sd = Number(sm2.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32),
          x = Number(sm2.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32),
          y = Number(sm2.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    const BYTE sPriv[2] = {UK_KEY_SM2_PRIVATE, 4};
    // Zero is not a valid SM2 private key.
    Bytes zero(32, 0);
    UK_SM2_PRIVATE_KEY none{256, zero.data()};
    EXPECT_EQ(f->ImportPrivateKey(h, UK_ALG_SM2, sPriv, &none), UK_ERR_BAD_DATA);
    UK_SM2_PRIVATE_KEY sKey{256, sd.data()};
    ASSERT_EQ(f->ImportPrivateKey(h, UK_ALG_SM2, sPriv, &sKey), UK_OK);
    UK_SM2_PUBLIC_KEY sPub{256, x.data(), y.data()};
    EXPECT_EQ(f->ImportPublicKey(h, UK_ALG_SM2, sPriv, &sPub), UK_OK);
    Ptr<EVP_PKEY> other(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    Bytes ox = Number(other.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32),
          oy = Number(other.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    UK_SM2_PUBLIC_KEY oPub{256, ox.data(), oy.data()};
    EXPECT_EQ(f->ImportPublicKey(h, UK_ALG_SM2, sPriv, &oPub), UK_ERR_BAD_DATA);
    // For a given x at most two values of y lie on the curve, so changing the lowest bit leaves
    // it. Number 7 holds no key yet, so the refusal comes from the point and not from a mismatch
    // with a stored private key.
    Bytes offCurve = oy;
    offCurve[31] ^= 1;
    UK_SM2_PUBLIC_KEY bent{256, ox.data(), offCurve.data()};
    const BYTE freePub[2] = {UK_KEY_SM2_PUBLIC, 7};
    EXPECT_EQ(f->ImportPublicKey(h, UK_ALG_SM2, freePub, &bent), UK_ERR_BAD_DATA);
    // Exporting after the refused imports shows that they left the stored pair as it was.
    Bytes ex(32), ey(32);
    UK_SM2_PUBLIC_KEY exported{256, ex.data(), ey.data()};
    ASSERT_EQ(f->ExportPublicKey(h, UK_ALG_SM2, sPriv, &exported), UK_OK);
    EXPECT_EQ(ex, x);
    EXPECT_EQ(ey, y);

    // Without the user's login nothing changes or runs.
    UK_HANDLE other_h = Open("SN-KEYS");
    EXPECT_EQ(f->ImportPrivateKey(other_h, UK_ALG_SM2, sPriv, &sKey), UK_ERR_LOGIN_REQUIRED);
    const BYTE gp[2] = {UK_KEY_SM2_PUBLIC, 8}, gq[2] = {UK_KEY_SM2_PRIVATE, 8};
    EXPECT_EQ(f->GenerateKeyPair(other_h, UK_ALG_SM2, 256, 0, 0, gp, gq), UK_ERR_LOGIN_REQUIRED);
    UK_ASYM_KEY_REF ref{UK_ALG_SM2, {0x04, 0x02}, sPriv, 0};
    UK_HANDLE op = nullptr;
    EXPECT_EQ(f->AsymKeyInit(other_h, &ref, &op), UK_ERR_LOGIN_REQUIRED);
    f->CloseToken(other_h);
}

TEST_F(UKeyKeysTest, CipherEngineMatchesOpenSsl)
{
    const Bytes key = Random(16), iv = Bytes(16, 0x5A), data = Random(128 + 48);
    Bytes out;
    // SM1 and SSF33 are not on this key.
    for (BYTE p2 : {BYTE{0x00}, BYTE{0x10}, BYTE{0x04}, BYTE{0x94}}) {
        Bytes load{0xB0, 0x9B, 0x00, p2, 0x10};
        load.insert(load.end(), key.begin(), key.end());
        EXPECT_EQ(Apdu(load, out), UK_SW_BASE | 0x6A81) << int{p2};
    }
    // The refused loads above must leave the engine without a key, so even a well-formed chunk is
    // turned down.
    EXPECT_EQ(
        Apdu({0xB0, 0x9B, 0x01, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
             out),
        UK_SW_BASE | 0x6985)
        << "nothing loaded";

    for (bool cbc : {false, true}) {
        for (bool decrypt : {false, true}) {
            SCOPED_TRACE(testing::Message() << "cbc " << cbc << " decrypt " << decrypt);
            // The parameter is 01 for SM4, with 10 added for CBC and 80 for decryption: ECB
            // encryption is 01 and CBC decryption 91.
            BYTE p2 = static_cast<BYTE>((cbc ? 0x11 : 0x01) | (decrypt ? 0x80 : 0));
            // CBC sends the IV right after the key, which doubles the data from 16 to 32 bytes.
            Bytes load{0xB0, 0x9B, 0x00, p2, static_cast<BYTE>(cbc ? 0x20 : 0x10)};
            load.insert(load.end(), key.begin(), key.end());
            if (cbc) load.insert(load.end(), iv.begin(), iv.end());
            ASSERT_EQ(Apdu(load, out), UK_OK);
            // 128 then 48: CBC runs on across chunks.
            Bytes result = Chunk(Bytes(data.begin(), data.begin() + 128));
            Bytes tail = Chunk(Bytes(data.begin() + 128, data.end()));
            result.insert(result.end(), tail.begin(), tail.end());
            // The reference handles all 176 bytes in one call. An engine that went back to the IV
            // for the second chunk would differ from the ninth block on.
            EXPECT_EQ(result, Sm4(cbc, key, iv, data, !decrypt));
        }
    }
    // The fetch must ask for what the chunk gave; a chunk is 16 to 128 bytes in sixteens.
    Bytes send{0xB0, 0x9B, 0x01, 0x00, 0x10};
    send.insert(send.end(), data.begin(), data.begin() + 16);
    ASSERT_EQ(Apdu(send, out), UK_OK);
    // A fetch with the wrong length is refused but does not use up the result, so the correct
    // fetch after it still succeeds.
    EXPECT_EQ(Apdu({0xB0, 0x9B, 0x02, 0x00, 0x20}, out), UK_SW_BASE | 0x6700);
    EXPECT_EQ(Apdu({0xB0, 0x9B, 0x02, 0x00, 0x10}, out), UK_OK);
    EXPECT_EQ(Apdu({0xB0, 0x9B, 0x02, 0x00, 0x10}, out), UK_SW_BASE | 0x6985) << "fetched once";
    Bytes odd{0xB0, 0x9B, 0x01, 0x00, 0x11};
    odd.insert(odd.end(), data.begin(), data.begin() + 17);
    EXPECT_EQ(Apdu(odd, out), UK_SW_BASE | 0x6700);
    EXPECT_EQ(Apdu({0xB0, 0x9B, 0x01, 0x00, 0x00}, out), UK_SW_BASE | 0x6700);
}

} // namespace
