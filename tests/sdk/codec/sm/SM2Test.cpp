/*
 * Checks SM2 signing, encryption, key derivation, key exchange and curve arithmetic against
 * recorded examples, against OpenSSL and by round trips. Small helpers turn byte strings into
 * BIGNUMs and back, so the same value can be fed to the number-based and the byte-based entry
 * points. Signing and encryption normally draw a random k; the tests that compare exact results
 * pass in a source with queued values instead, which also shows how many values were drawn.
 * Examples come from sm2.vec, filtered by operation and kept in file order, because some tests
 * rely on the first or last one. Tests that provoke failures mostly end by clearing OpenSSL's
 * error queue.
 */
#include "sdk/codec/sm/SM2.h"

#include "sdk/codec/sm/SM2Curve.h"
#include "sdk/codec/sm/SM3.h"
#include "sdk/codec/sm/SMObjects.h"
#include "tests/sdk/codec/sm/SMTestSupport.h"

#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <thread>

namespace {

// Hands out the queued k values in order, then fails.
struct FixedK {
    // Get copies 32 bytes from the front entry without looking at its size, so each queued value
    // must hold at least that many.
    std::deque<Bytes> values;
    // Static so that it can serve as a plain function pointer; pv carries the FixedK that Source()
    // put in the struct.
    static int Get(void* pv, unsigned char* pbK)
    {
        auto self = static_cast<FixedK*>(pv);
        // Running dry is reported as a failure, so a signature that draws more often than the test
        // expects comes back null.
        if (self->values.empty()) return 0;
        std::memcpy(pbK, self->values.front().data(), 32);
        self->values.pop_front();
        return 1;
    }
    // The source holds a bare pointer to this object, so the FixedK must outlive it and must not
    // be moved while in use.
    SM2RandomSource Source() { return {&FixedK::Get, this}; }
};

// Reads the bytes as a big-endian number, so {0x01, 0x00} becomes 256. Calls such as BN(x).get()
// are fine as arguments, because the temporary lives until the full statement ends.
BNPtr BN(const Bytes& b)
{
    return BNPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

BNPtr BNHex(const char* hex)
{
    // Must start as null: BN_hex2bn then allocates the number itself, and BNPtr takes over
    // ownership.
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, hex);
    return BNPtr(bn);
}

// Writes the number at a fixed width with leading zeros, so 1 becomes 31 zero bytes and 0x01 and
// can be compared with a recorded field. EXPECT is used because gtest's ASSERT macros need a
// function that returns void.
Bytes Bytes32(const BIGNUM* bn)
{
    Bytes b(32);
    EXPECT_EQ(1, _SM2_GetBNBytes(bn, b.data()));
    return b;
}

// Computes the Z value of a user id and public key. The curve's parameters are stored as 32-byte
// arrays, so they are turned into numbers first.
Bytes Z(const SM2Curve& curve, const Bytes& id, const Bytes& x, const Bytes& y)
{
    BNPtr a = BN(Bytes(curve.a, curve.a + 32)), b = BN(Bytes(curve.b, curve.b + 32)),
          gx = BN(Bytes(curve.xG, curve.xG + 32)), gy = BN(Bytes(curve.yG, curve.yG + 32));
    Bytes z(32);
    EXPECT_EQ(1, _SM2_CalculateZValue(id.data(), id.size(), a.get(), b.get(), gx.get(), gy.get(),
                                      BN(x).get(), BN(y).get(), z.data()));
    return z;
}

// Computes e, the number that is actually signed: SM3 over Z followed by the message. The order
// matters, as hashing the message first would give another digest.
Bytes DigestE(const Bytes& z, const Bytes& msg)
{
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, z.data(), z.size());
    SM3_Update(&ctx, msg.data(), msg.size());
    Bytes e(32);
    SM3_Final(e.data(), &ctx);
    return e;
}

// Keeps the order of the file. Callers that take front() or back() of the result need at least one
// record for the operation.
std::vector<VectorRecord> Vectors(const char* op)
{
    std::vector<VectorRecord> out;
    for (auto& v : LoadVectors("sm2.vec"))
        if (v.Text("Operation") == op) out.push_back(v);
    return out;
}

TEST(SM2Curves, RecommendedCurveIsOpenSSLs)
{
    const SM2Curve* ours = GetSM2Curve(SMNID_CHINA_SM2_256);
    ASSERT_NE(nullptr, ours);
    EC_GROUP* theirs = EC_GROUP_new_by_curve_name(NID_sm2);
    ASSERT_NE(nullptr, theirs);
    // EC_GROUP_cmp returns 0 for equal groups, so this compares the curve parameters and not just
    // the name.
    EXPECT_EQ(0, EC_GROUP_cmp(ours->group, theirs, nullptr));
    EC_GROUP_free(theirs);
    // Both numberings name the same curves; nothing else is a curve.
    EXPECT_EQ(ours, GetSM2Curve(SMNID_OLD_CHINA_SM2_256));
    // Compares pointers: the old and the new number must lead to the same curve object.
    EXPECT_EQ(GetSM2Curve(SMNID_CHINA_SM2_TEST_256), GetSM2Curve(SMNID_OLD_CHINA_SM2_TEST_256));
    // OpenSSL's own number for this curve is refused as well, although the group behind it was
    // just shown to be equal.
    for (int nid : {0, 415, NID_sm2, 922, 929, 895})
        EXPECT_EQ(nullptr, GetSM2Curve(nid)) << nid;
}

TEST(SM2, SignatureExamples)
{
    for (const auto& v : Vectors("sign")) {
        SCOPED_TRACE(v.source);
        const int nid = std::stoi(v.Text("Curve"));
        const SM2Curve* curve = GetSM2Curve(nid);
        ASSERT_NE(nullptr, curve);
        Bytes x(32), y(32);
        // The example is followed step by step: public key, Z, e, then r and s. Each later step
        // uses the value computed here, not the recorded one, so the first failing check shows
        // where the chain breaks.
        ASSERT_EQ(1, SM2_ComputePublicKey(nid, v.Hex("D").data(), x.data(), y.data()));
        EXPECT_EQ(v.Hex("X"), x);
        EXPECT_EQ(v.Hex("Y"), y);
        const Bytes z = Z(*curve, v.Data("Id"), x, y);
        EXPECT_EQ(v.Hex("Z"), z);
        const Bytes e = DigestE(z, v.Data("Message"));
        EXPECT_EQ(v.Hex("E"), e);

        // With a single k queued, a second draw would fail, so a signature here also proves that
        // the first k was accepted.
        FixedK k{{v.Hex("K")}};
        SM2RandomSource source = k.Source();
        ECDSASigPtr sig(SM2_SignWithSource(BN(e).get(), BN(v.Hex("D")).get(), nid, &source));
        ASSERT_TRUE(sig);
        EXPECT_EQ(v.Hex("R"), Bytes32(ECDSA_SIG_get0_r(sig.get())));
        EXPECT_EQ(v.Hex("S"), Bytes32(ECDSA_SIG_get0_s(sig.get())));
        EXPECT_EQ(1, _SM2_verify(sig.get(), BN(x).get(), BN(y).get(), BN(e).get(), nid));

        Bytes tampered = e;
        // Flips the lowest bit of e. Verification adds e to a point's x coordinate and compares
        // the sum with r, so a change of one must break the match.
        tampered[31] ^= 1;
        EXPECT_EQ(0, _SM2_verify(sig.get(), BN(x).get(), BN(y).get(), BN(tampered).get(), nid));
        // Verified on the other curve it is not a signature.
        const int other =
            nid == SMNID_CHINA_SM2_256 ? SMNID_CHINA_SM2_TEST_256 : SMNID_CHINA_SM2_256;
        EXPECT_EQ(0, _SM2_verify(sig.get(), BN(x).get(), BN(y).get(), BN(e).get(), other));
        // OpenSSL collects errors in a queue per thread; entries from the failures expected above
        // should not reach later code.
        ERR_clear_error();
    }
}

TEST(SM2, EncryptionExamples)
{
    for (const auto& v : Vectors("encrypt")) {
        SCOPED_TRACE(v.source);
        const int nid = std::stoi(v.Text("Curve"));
        const Bytes msg = v.Data("Message");
        FixedK k{{v.Hex("K")}};
        SM2RandomSource source = k.Source();
        // The ciphertext is longer than the message by a fixed amount: a marker byte, the 64 bytes
        // of point C1 and the 32-byte hash C3, which makes 97.
        Bytes c(msg.size() + SM2_CIPHER_OVERHEAD);
        ASSERT_EQ(1, SM2_EncryptWithSource(nid, msg.data(), msg.size(), BN(v.Hex("X")).get(),
                                           BN(v.Hex("Y")).get(), &source, c.data()));
        // Compared as hex so that a mismatch prints readable text.
        EXPECT_EQ(ToHex(v.Hex("Ciphertext")), ToHex(c));
        Bytes plain(msg.size());
        ASSERT_EQ(1, _SM2_decrypt(nid, c.data(), c.size(), BN(v.Hex("D")).get(), plain.data()));
        EXPECT_EQ(msg, plain);
    }
}

TEST(SM2, RandomKIsRedrawnOutsideTheRange)
{
    const auto v = Vectors("sign").back();
    const Bytes e = DigestE(v.Hex("Z"), v.Data("Message"));
    const SM2Curve* curve = GetSM2Curve(SMNID_CHINA_SM2_256);
    // 0 and n are no values of k: the source is asked again and the example's k is used.
    FixedK k{{Bytes(32, 0), Bytes32(curve->n), Bytes(32, 0xFF), v.Hex("K")}};
    // The third queued value, 32 bytes of 0xFF, is larger than n and must be refused too, not
    // reduced modulo n.
    SM2RandomSource source = k.Source();
    ECDSASigPtr sig(
        SM2_SignWithSource(BN(e).get(), BN(v.Hex("D")).get(), SMNID_CHINA_SM2_256, &source));
    ASSERT_TRUE(sig);
    EXPECT_EQ(v.Hex("R"), Bytes32(ECDSA_SIG_get0_r(sig.get())));
    // An empty queue shows that all four values were drawn, so the three bad ones were each seen
    // and passed over.
    EXPECT_TRUE(k.values.empty());
    // A source that gives up fails the signature.
    FixedK empty;
    // Nothing is queued, so the very first draw fails and there is no k to fall back on.
    SM2RandomSource none = empty.Source();
    EXPECT_EQ(nullptr,
              SM2_SignWithSource(BN(e).get(), BN(v.Hex("D")).get(), SMNID_CHINA_SM2_256, &none));
    ERR_clear_error();
}

TEST(SM2, RoundTripsWithFreshKeys)
{
    for (int nid : {SMNID_CHINA_SM2_256, SMNID_CHINA_SM2_TEST_256}) {
        SCOPED_TRACE(nid);
        const SM2Curve* curve = GetSM2Curve(nid);
        BNPtr d(BN_new());
        // BN_rand_range starts at 0, which is no private key; adding one afterwards moves the
        // range up so that it starts at 1.
        ASSERT_TRUE(BN_rand_range(d.get(), curve->n));
        BN_add_word(d.get(), 1);
        const Bytes db = Bytes32(d.get());
        Bytes x(32), y(32);
        ASSERT_EQ(1, SM2_ComputePublicKey(nid, db.data(), x.data(), y.data()));
        // The lengths lie around multiples of 32, the size of one SM3 block of the key stream: 31
        // ends inside a block, 32 fills it, 33 needs one byte of the next, and 1000 takes 31 full
        // blocks and 8 bytes.
        for (size_t len : {1u, 16u, 31u, 32u, 33u, 64u, 1000u}) {
            SCOPED_TRACE(len);
            const Bytes msg = RandomBytes(len);
            Bytes c(len + SM2_CIPHER_OVERHEAD), p(len);
            ASSERT_EQ(1, _SM2_encrypt(nid, msg.data(), len, BN(x).get(), BN(y).get(), c.data()));
            // 0x04 marks an uncompressed point, with x and y both following.
            EXPECT_EQ(0x04, c[0]);
            ASSERT_EQ(1, _SM2_decrypt(nid, c.data(), c.size(), d.get(), p.data()));
            EXPECT_EQ(msg, p);
            // Random bytes can stand in for a digest because the signing call takes e as it is and
            // does no hashing.
            const Bytes e = RandomBytes(32);
            ECDSASigPtr sig(_SM2_sign(BN(e).get(), d.get(), nid));
            ASSERT_TRUE(sig);
            EXPECT_EQ(1, _SM2_verify(sig.get(), BN(x).get(), BN(y).get(), BN(e).get(), nid));
        }
    }
}

TEST(SM2, ByteEntriesOnTheRecommendedCurve)
{
    const Bytes d = RandomBytes(32), e = RandomBytes(32);
    Bytes x(32), y(32), r(32), s(32);
    // A random d of n or more is no private key, so the test is skipped. This is rare, about one
    // draw in 2^32, since n begins with FFFFFFFE.
    if (BN_cmp(BN(d).get(), GetSM2Curve(SMNID_CHINA_SM2_256)->n) >= 0) GTEST_SKIP();
    ASSERT_EQ(1, SM2_ComputePublicKey(SMNID_CHINA_SM2_256, d.data(), x.data(), y.data()));
    // This entry takes neither a curve nor a k source: the curve is implied and k is drawn inside,
    // so the result can only be checked by verifying it.
    ASSERT_EQ(1, _SM2_sign_ex(e.data(), d.data(), r.data(), s.data()));
    EXPECT_EQ(1, _SM2_verify_ex(r.data(), s.data(), x.data(), y.data(), e.data()));
    Bytes e2 = e;
    // Flips the top bit, the opposite end from the change in the signature examples, so the check
    // covers the whole width of e.
    e2[0] ^= 0x80;
    EXPECT_EQ(0, _SM2_verify_ex(r.data(), s.data(), x.data(), y.data(), e2.data()));
    ERR_clear_error();
}

// The byte entry keeps the last key it prepared: keys taken in turn, keys one bit apart, an
// invalid key between valid ones and another thread must each sign with their own key.
TEST(SM2, ByteEntrySignsWithTheKeyItIsGivenEachTime)
{
    // The two keys differ only in the last bit, 0x5A against 0x5B in the last byte, so a
    // comparison that stops early would take one for the other.
    Bytes a(32, 0x5A), b = a, invalid(32);
    b[31] ^= 0x01;
    const SM2Curve* curve = GetSM2Curve(SMNID_CHINA_SM2_256);
    BNPtr nMinus1(BN_dup(curve->n));
    // n - 1 is below n but still no private key: signing needs the inverse of 1 + d, and here 1 +
    // d is n, which is 0 modulo n.
    BN_sub_word(nMinus1.get(), 1);
    BN_bn2binpad(nMinus1.get(), invalid.data(), 32);
    struct PublicKey {
        Bytes x = Bytes(32), y = Bytes(32);
    } pa, pb;
    ASSERT_EQ(1, SM2_ComputePublicKey(SMNID_CHINA_SM2_256, a.data(), pa.x.data(), pa.y.data()));
    ASSERT_EQ(1, SM2_ComputePublicKey(SMNID_CHINA_SM2_256, b.data(), pb.x.data(), pb.y.data()));
    const Bytes e = RandomBytes(32);
    // k is fresh for each signature, so r and s cannot be compared with fixed values. Verifying
    // with the public key of d instead exposes a signature made with a key left over from an
    // earlier call.
    auto signsWith = [&](const Bytes& d, const PublicKey& p) {
        Bytes r(32), s(32);
        return _SM2_sign_ex(e.data(), d.data(), r.data(), s.data()) == 1 &&
               _SM2_verify_ex(r.data(), s.data(), p.x.data(), p.y.data(), e.data()) == 1;
    };
    auto rejects = [&](const Bytes& d) {
        Bytes r(32), s(32);
        return _SM2_sign_ex(e.data(), d.data(), r.data(), s.data()) == 0;
    };
    // The order of these calls is the test: a is prepared, used again, replaced by b and brought
    // back. The invalid key then must fail, and a must still sign correctly after it.
    EXPECT_TRUE(signsWith(a, pa));
    EXPECT_TRUE(signsWith(a, pa));
    EXPECT_TRUE(signsWith(b, pb));
    EXPECT_TRUE(signsWith(a, pa));
    EXPECT_TRUE(rejects(invalid));
    EXPECT_TRUE(signsWith(a, pa));
    bool otherThread = false;
    // The lambda writes to otherThread by reference, so join() has to come before the value is
    // read. In the thread the invalid key again sits between two uses of a good one.
    std::thread([&] {
        otherThread = signsWith(b, pb) && rejects(invalid) && signsWith(b, pb);
    }).join();
    EXPECT_TRUE(otherThread);
    // Back on the first thread, a must still be the key in use although another thread has signed
    // with b since.
    EXPECT_TRUE(signsWith(a, pa));
    ERR_clear_error();
}

TEST(SM2, DecryptionFailuresLeaveNoPlaintext)
{
    // Any encryption example will do as long as its message has at least 6 bytes, because one case
    // changes byte 70 and C2 starts at byte 65.
    const auto v = Vectors("encrypt").front();
    const int nid = std::stoi(v.Text("Curve"));
    const Bytes good = v.Hex("Ciphertext");
    const BNPtr d = BN(v.Hex("D"));
    // One way of spoiling a good ciphertext. Its layout is the marker at byte 0, C1 in bytes 1 to
    // 64, then C2, and C3 in the last 32 bytes.
    struct Case {
        const char* name;
        size_t offset; // byte flipped; SIZE_MAX for none
        size_t length; // 0 for the whole ciphertext
        unsigned char first;
    } cases[] = {
        {"C3 changed", good.size() - 1, 0, 0x04}, {"C2 changed", 70, 0, 0x04},
        {"C1 off the curve", 5, 0, 0x04},         {"compressed marker", SIZE_MAX, 0, 0x02},
        {"97 bytes", SIZE_MAX, 97, 0x04},         {"1 byte", SIZE_MAX, 1, 0x04},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        // Set before the flip and the cut; 0x04 leaves the good marker as it was, and only the
        // compressed case changes it.
        bad[0] = c.first;
        if (c.offset != SIZE_MAX) bad[c.offset] ^= 0x01;
        if (c.length != 0) bad.resize(c.length);
        // The filler tells untouched bytes from written ones, so any value other than 0xAA or 0
        // must be left-over plaintext.
        Bytes out(good.size(), 0xAA);
        // The length of the plaintext, the ciphertext less 97 bytes. The comparison guards the
        // unsigned subtraction, which would wrap for the 1-byte case; there and at exactly 97
        // bytes n is 0 and no output is checked.
        const size_t n = bad.size() > 97 ? bad.size() - 97 : 0;
        EXPECT_EQ(0, _SM2_decrypt(nid, bad.data(), bad.size(), d.get(), out.data()));
        // Nothing decrypted stays behind: the output is either untouched or wiped.
        for (size_t i = 0; i < n; ++i)
            EXPECT_TRUE(out[i] == 0 || out[i] == 0xAA) << i;
        ERR_clear_error();
    }
    // The wrong key fails the C3 check.
    BNPtr other(BN_dup(d.get()));
    // C1 is still a valid point, so decryption runs with a wrong shared point and produces wrong
    // bytes. Only the hash can reveal this, and those bytes must not remain in the output.
    BN_add_word(other.get(), 1);
    Bytes out(good.size() - 97);
    EXPECT_EQ(0, _SM2_decrypt(nid, good.data(), good.size(), other.get(), out.data()));
    EXPECT_EQ(Bytes(out.size(), 0), out);
    ERR_clear_error();
}

TEST(SM2, RejectsInvalidKeysAndSignatures)
{
    const SM2Curve* curve = GetSM2Curve(SMNID_CHINA_SM2_256);
    // Zero, one, n - 1 and n are the edges of the ranges tested below, for private keys as well as
    // for r and s.
    BNPtr n(BN_dup(curve->n)), nMinus1(BN_dup(curve->n)), zero(BN_new()), one(BN_new());
    BN_sub_word(nMinus1.get(), 1);
    BN_zero(zero.get());
    BN_one(one.get());
    const BNPtr e = BN(RandomBytes(32));
    // d = 0, d = n - 1 and d >= n are no private keys.
    for (const BIGNUM* d : {zero.get(), nMinus1.get(), n.get()}) {
        EXPECT_EQ(nullptr, _SM2_sign(e.get(), d, SMNID_CHINA_SM2_256));
        Bytes db(32), x(32), y(32);
        // The public key call takes bytes, so the same number is written out at 32 bytes; n itself
        // still fits.
        BN_bn2binpad(d, db.data(), 32);
        EXPECT_EQ(0, SM2_ComputePublicKey(SMNID_CHINA_SM2_256, db.data(), x.data(), y.data()));
    }
    // The key is valid in these two calls, so the refusal comes from the unknown curve number and
    // from the missing e.
    EXPECT_EQ(nullptr, _SM2_sign(e.get(), one.get(), 415));
    EXPECT_EQ(nullptr, _SM2_sign(nullptr, one.get(), SMNID_CHINA_SM2_256));

    // r and s must lie in [1, n - 1].
    const auto v = Vectors("sign").back();
    // Key and digest come from a real example, so in each case below r or s is the only thing
    // wrong.
    const BNPtr x = BN(v.Hex("X")), y = BN(v.Hex("Y")), eV = BN(v.Hex("E"));
    // The pointers are borrowed from the BNPtr objects above and are not freed through this
    // struct.
    struct Case {
        const char* name;
        const BIGNUM* r;
        const BIGNUM* s;
    } cases[] = {
        {"r = 0", zero.get(), one.get()},        {"s = 0", one.get(), zero.get()},
        {"r = n", n.get(), one.get()},           {"s = n", one.get(), n.get()},
        {"r + s = n", one.get(), nMinus1.get()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ECDSASigPtr sig(ECDSA_SIG_new());
        // ECDSA_SIG_set0 takes ownership of both numbers. Duplicates are passed because the
        // originals belong to their BNPtr objects and are shared between cases; otherwise they
        // would be freed twice. In the last case r and s are each in range, but 1 + (n - 1) = n
        // makes their sum 0 modulo n, which would drop the public key from the calculation.
        ECDSA_SIG_set0(sig.get(), BN_dup(c.r), BN_dup(c.s));
        EXPECT_EQ(0, _SM2_verify(sig.get(), x.get(), y.get(), eV.get(), SMNID_CHINA_SM2_256));
    }
    // A public key off the curve.
    ECDSASigPtr sig(ECDSA_SIG_new());
    // release() gives the numbers up to the signature, which frees them from here on.
    ECDSA_SIG_set0(sig.get(), BN(v.Hex("R")).release(), BN(v.Hex("S")).release());
    BNPtr yBad(BN_dup(y.get()));
    // For a given x only y and p - y lie on the curve, so moving y by one leaves it.
    BN_add_word(yBad.get(), 1);
    EXPECT_EQ(0, _SM2_verify(sig.get(), x.get(), yBad.get(), eV.get(), SMNID_CHINA_SM2_256));
    // The counterpart to the line before: the same signature passes with the right y, so the
    // refusal was due to the key alone.
    EXPECT_EQ(1, _SM2_verify(sig.get(), x.get(), y.get(), eV.get(), SMNID_CHINA_SM2_256));
    EXPECT_EQ(0, _SM2_point_is_on_curve(x.get(), yBad.get(), SMNID_CHINA_SM2_256));
    EXPECT_EQ(1, _SM2_point_is_on_curve(x.get(), y.get(), SMNID_CHINA_SM2_256));
    // y + p is the same residue but no field element.
    BNPtr yPlusP(BN_dup(y.get()));
    BN_add(yPlusP.get(), yPlusP.get(), curve->p);
    EXPECT_EQ(0, _SM2_point_is_on_curve(x.get(), yPlusP.get(), SMNID_CHINA_SM2_256));
    // Room for a one-byte message. The buffer is both input and output, which does not matter
    // because both calls have to refuse.
    Bytes c(1 + SM2_CIPHER_OVERHEAD);
    EXPECT_EQ(0, _SM2_encrypt(SMNID_CHINA_SM2_256, c.data(), 1, x.get(), yBad.get(), c.data()));
    // The key is good here; it is the empty message that is refused.
    EXPECT_EQ(0, _SM2_encrypt(SMNID_CHINA_SM2_256, c.data(), 0, x.get(), y.get(), c.data()));
    ERR_clear_error();
}

TEST(SM2, NumberConversions)
{
    // The filler makes sure the leading zeros are really written and not simply found in a fresh
    // buffer.
    Bytes out(32, 0xEE);
    EXPECT_EQ(1, _SM2_GetBNBytes(BNHex("1").get(), out.data()));
    EXPECT_EQ(Bytes(31, 0), Bytes(out.begin(), out.end() - 1));
    EXPECT_EQ(1, out[31]);
    EXPECT_EQ(1, _SM2_GetBNBytes(BNHex("0").get(), out.data()));
    EXPECT_EQ(Bytes(32, 0), out);
    out.assign(32, 0xEE);
    // 33 bytes do not fit in 32: the call fails, and the buffer must be zeroed, not left with the
    // filler or part of the number.
    EXPECT_EQ(0, _SM2_GetBNBytes(BN(Bytes(33, 0x01)).get(), out.data()));
    EXPECT_EQ(Bytes(32, 0), out);

    const Bytes forty = RandomBytes(40);
    BNPtr bn(BN_new());
    // Of an input longer than 32 bytes only the first 32 are used; the last 8 of these 40 are
    // ignored.
    ASSERT_EQ(1, _SM2_Bytes2BN(forty.data(), forty.size(), bn.get()));
    EXPECT_EQ(0, BN_cmp(bn.get(), BN(Bytes(forty.begin(), forty.begin() + 32)).get()));
}

TEST(SM2, KeyDerivation)
{
    const Bytes z = RandomBytes(64);
    // Builds one block of the expected key stream separately: SM3 over z and a four-byte
    // big-endian counter. For ct = 1 the bytes added are 00 00 00 01.
    auto block = [&](uint32_t ct) {
        Bytes in = z;
        for (int i = 3; i >= 0; --i)
            in.push_back(static_cast<unsigned char>(ct >> (8 * i)));
        Bytes out(32);
        SM3_Digest(in.data(), in.size(), out.data());
        return out;
    };
    // The counter starts at 1, not 0. Two blocks give 64 bytes, enough for the longest request
    // below.
    Bytes expected = block(1);
    Bytes second = block(2);
    expected.insert(expected.end(), second.begin(), second.end());
    // 264 bits is 33 bytes, one full block and the first byte of the second. 128 and 8 bits must
    // be plain prefixes of the first block.
    for (size_t bits : {256u, 264u, 128u, 8u, 512u}) {
        SCOPED_TRACE(bits);
        Bytes out(bits / 8);
        ASSERT_EQ(1, _SM2_KDF(z.data(), z.size(), bits, out.data()));
        EXPECT_EQ(Bytes(expected.begin(), expected.begin() + static_cast<long>(bits / 8)), out);
    }
    unsigned char one;
    // A request for no bits is refused, not answered with an empty key.
    EXPECT_EQ(0, _SM2_KDF(z.data(), z.size(), 0, &one));
    // An empty range counts as all zero, and with length 0 the null pointer is accepted.
    EXPECT_EQ(1, _SM2_is_all_zero(nullptr, 0));
    EXPECT_EQ(1, _SM2_is_all_zero(Bytes(5, 0).data(), 5));
    EXPECT_EQ(0, _SM2_is_all_zero(Bytes{0, 0, 1}.data(), 3));
}

TEST(SM2, DefaultZValue)
{
    const auto v = Vectors("sign").back(); // the recommended-curve example uses the default id
    Bytes z(32);
    ASSERT_EQ(1, _SM2_CalculateDefaultZValue(v.Hex("X").data(), v.Hex("Y").data(), z.data()));
    EXPECT_EQ(v.Hex("Z"), z);
    // The general calculation with the default id written out must give the same Z as the
    // shortcut.
    EXPECT_EQ(Z(*GetSM2Curve(SMNID_CHINA_SM2_256),
                Bytes(SM2_DEFAULT_USER_ID, SM2_DEFAULT_USER_ID + SM2_DEFAULT_USER_ID_LENGTH),
                v.Hex("X"), v.Hex("Y")),
              z);
    Bytes e(32);
    const Bytes msg = v.Data("Message");
    // Runs the whole chain in one call, Z from the public key and then e from Z and the message.
    ASSERT_EQ(1, SM2_DigestWithDefaultZ(v.Hex("X").data(), v.Hex("Y").data(), msg.data(),
                                        msg.size(), e.data()));
    EXPECT_EQ(v.Hex("E"), e);
}

// A private key d with its public point, each part 32 bytes.
struct KeyPair {
    Bytes d, x, y;
    // The view only points into this object, so the pair must stay alive and unchanged while the
    // view is used.
    SM2KeyPairBytes View() const { return {d.data(), x.data(), y.data()}; }
    // Gives x followed by y, 64 bytes with no marker byte in front, the form the key exchange
    // takes for the peer's points.
    Bytes Point() const
    {
        Bytes p = x;
        p.insert(p.end(), y.begin(), y.end());
        return p;
    }
};

// Draws until the public key call accepts the number, which leaves out 0 and values from n - 1 up.
// Errors of refused draws are cleared, so the caller starts with none of them.
KeyPair NewKey()
{
    for (;;) {
        KeyPair k{RandomBytes(32), Bytes(32), Bytes(32)};
        if (SM2_ComputePublicKey(SMNID_CHINA_SM2_256, k.d.data(), k.x.data(), k.y.data()) == 1)
            return k;
        ERR_clear_error();
    }
}

TEST(SM2KeyExchange, BothSidesDeriveTheSameKey)
{
    const KeyPair a = NewKey(), b = NewKey(), ra = NewKey(), rb = NewKey();
    // 128 bits is half an SM3 block, 384 is one and a half, and 136 is 17 bytes, a length that is
    // no multiple of 16.
    for (size_t bits : {128u, 384u, 136u}) {
        SCOPED_TRACE(bits);
        Bytes ka(bits / 8), kb(bits / 8);
        const SM2KeyPairBytes aEph = ra.View(), aStatic = a.View(), bEph = rb.View(),
                              bStatic = b.View();
        // The peer's points come first, ephemeral then static, followed by one's own pairs in the
        // same order. The last argument is the role, 1 for the initiator and 0 for the responder.
        ASSERT_EQ(1, SM2KE_compute_key(ka.data(), bits, rb.Point().data(), b.Point().data(), &aEph,
                                       &aStatic, 1));
        ASSERT_EQ(1, SM2KE_compute_key(kb.data(), bits, ra.Point().data(), a.Point().data(), &bEph,
                                       &bStatic, 0));
        EXPECT_EQ(ka, kb);
        // Both sides claiming the same role disagree.
        ASSERT_EQ(1, SM2KE_compute_key(kb.data(), bits, ra.Point().data(), a.Point().data(), &bEph,
                                       &bStatic, 1));
        EXPECT_NE(ka, kb);
    }
    // A different peer, or a peer point off the curve.
    const KeyPair c = NewKey();
    Bytes ka(16), kc(16);
    const SM2KeyPairBytes aEph = ra.View(), aStatic = a.View();
    ASSERT_EQ(1, SM2KE_compute_key(ka.data(), 128, rb.Point().data(), b.Point().data(), &aEph,
                                   &aStatic, 1));
    // Only the peer's static point is exchanged for another valid one. The call cannot notice
    // this, so it succeeds with a different key.
    ASSERT_EQ(1, SM2KE_compute_key(kc.data(), 128, rb.Point().data(), c.Point().data(), &aEph,
                                   &aStatic, 1));
    EXPECT_NE(ka, kc);
    Bytes offCurve = rb.Point();
    // Byte 63 is the last byte of y, so x stays the same and the point leaves the curve.
    offCurve[63] ^= 1;
    EXPECT_EQ(0, SM2KE_compute_key(ka.data(), 128, offCurve.data(), b.Point().data(), &aEph,
                                   &aStatic, 1));
    EXPECT_EQ(0, SM2KE_compute_key(ka.data(), 0, rb.Point().data(), b.Point().data(), &aEph,
                                   &aStatic, 1));
    ERR_clear_error();
}

} // namespace

namespace {

// The recommended curve runs on the toolkit's own field arithmetic: it must agree with
// OpenSSL's generic arithmetic on the same curve, scalars at the edges included.
void CheckFastArithmeticAgainstOpenSSL()
{
    const SM2Curve* curve = GetSM2Curve(SMNID_CHINA_SM2_256);
    // The comparison means something only if the curve really uses the toolkit's own arithmetic.
    // In a helper function ASSERT ends just this function, so the calling test carries on after a
    // failure.
    ASSERT_TRUE(curve->bFast);
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    ASSERT_NE(nullptr, group);
    BNCtxPtr ctx(BN_CTX_new());
    // Computes s times G plus t times p with OpenSSL and returns x and y as 64 bytes. A null s
    // leaves out the G part, and null p and t leave out the other. The result must not be the
    // point at infinity, which has no affine coordinates.
    auto theirs = [&](const BIGNUM* s, const EC_POINT* p, const BIGNUM* t) {
        ECPointPtr r(EC_POINT_new(group));
        BNPtr x(BN_new()), y(BN_new());
        EXPECT_EQ(1, EC_POINT_mul(group, r.get(), s, p, t, ctx.get()));
        EXPECT_EQ(1, EC_POINT_get_affine_coordinates(group, r.get(), x.get(), y.get(), ctx.get()));
        Bytes xy(64);
        BN_bn2binpad(x.get(), xy.data(), 32);
        BN_bn2binpad(y.get(), xy.data() + 32, 32);
        return xy;
    };
    std::vector<BNPtr> scalars;
    // Small values around 4-bit and 8-bit boundaries, numbers with long runs of zeros, the top bit
    // alone, and n - 1 and n - 2 as the largest scalars.
    for (const char* hex : {"1", "2", "F", "10", "11", "FF", "100",
                            "1000000000000000000000000000000000000000000000000000000000000000",
                            "F000000000000000000000000000000000000000000000000000000000000001",
                            "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122",
                            "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54121",
                            "8000000000000000000000000000000000000000000000000000000000000000"})
        scalars.push_back(BNHex(hex));
    for (int i = 0; i < 20; ++i) {
        BNPtr k(BN_new());
        BN_rand_range(k.get(), curve->n);
        // Zero is left out because it gives the point at infinity, which theirs cannot turn into
        // coordinates.
        if (!BN_is_zero(k.get())) scalars.push_back(std::move(k));
    }
    // A second point to multiply: a random multiple of G.
    BNPtr pk(BN_new());
    BN_rand_range(pk.get(), curve->n);
    ECPointPtr p(EC_POINT_new(group));
    ASSERT_EQ(1, EC_POINT_mul(group, p.get(), pk.get(), nullptr, nullptr, ctx.get()));
    BNPtr px(BN_new()), py(BN_new());
    EC_POINT_get_affine_coordinates(group, p.get(), px.get(), py.get(), ctx.get());
    // The toolkit's functions take the point as bytes, so p is kept in both forms.
    Bytes pxy(64);
    BN_bn2binpad(px.get(), pxy.data(), 32);
    BN_bn2binpad(py.get(), pxy.data() + 32, 32);
    ASSERT_TRUE(SM2IsOnCurve(*curve, pxy.data(), pxy.data() + 32, ctx.get()));

    for (size_t i = 0; i < scalars.size(); ++i) {
        const BIGNUM* k = scalars[i].get();
        SCOPED_TRACE(i);
        Bytes xy(64);
        ASSERT_TRUE(SM2MulBase(*curve, k, xy.data(), xy.data() + 32, ctx.get()));
        EXPECT_EQ(theirs(k, nullptr, nullptr), xy);
        ASSERT_TRUE(SM2MulPoint(*curve, k, pxy.data(), pxy.data() + 32, xy.data(), xy.data() + 32,
                                ctx.get()));
        EXPECT_EQ(theirs(nullptr, p.get(), k), xy);
        // Pairs each scalar with the one five places on, wrapping at the end. With 32 scalars,
        // number 30 is paired with number 35 modulo 32, which is 3.
        const BIGNUM* t = scalars[(i + 5) % scalars.size()].get();
        ASSERT_TRUE(SM2MulBaseAddPoint(*curve, k, t, pxy.data(), pxy.data() + 32, xy.data(),
                                       xy.data() + 32, ctx.get()));
        EXPECT_EQ(theirs(k, p.get(), t), xy);
    }
    // sG + tG with s = t doubles; s = n - t gives the point at infinity.
    Bytes g(64);
    std::memcpy(g.data(), curve->xG, 32);
    std::memcpy(g.data() + 32, curve->yG, 32);
    BNPtr two = BNHex("2"), nMinus1(BN_dup(curve->n)), one = BNHex("1");
    BN_sub_word(nMinus1.get(), 1);
    Bytes xy(64);
    // Both parts are G itself. The usual addition formula breaks down for two equal points, so the
    // code has to switch to doubling to reach 2G.
    ASSERT_TRUE(SM2MulBaseAddPoint(*curve, one.get(), one.get(), g.data(), g.data() + 32, xy.data(),
                                   xy.data() + 32, ctx.get()));
    EXPECT_EQ(theirs(two.get(), nullptr, nullptr), xy);
    // 1 + (n - 1) = n, and n times G is the point at infinity. It has no coordinates to return, so
    // the call must report failure.
    EXPECT_FALSE(SM2MulBaseAddPoint(*curve, one.get(), nMinus1.get(), g.data(), g.data() + 32,
                                    xy.data(), xy.data() + 32, ctx.get()));
    // Off the curve, and coordinates of p or more.
    Bytes bad = pxy;
    bad[63] ^= 1;
    EXPECT_FALSE(SM2IsOnCurve(*curve, bad.data(), bad.data() + 32, ctx.get()));
    // All ones is larger than p. The y is a good one, so the refusal is due to the range of x.
    Bytes big(32, 0xFF);
    EXPECT_FALSE(SM2IsOnCurve(*curve, big.data(), pxy.data() + 32, ctx.get()));
    EC_GROUP_free(group);
}

TEST(SM2Curves, FastArithmeticEqualsOpenSSLsInEachForm)
{
    // The same checks run for both forms of the field arithmetic. A form that does not become
    // active is skipped, not counted as a failure.
    for (bool bMulx : {false, true}) {
        ArithmeticForm form(bMulx);
        if (!form.bActive) continue;
        SCOPED_TRACE(bMulx ? "processor extensions" : "portable");
        CheckFastArithmeticAgainstOpenSSL();
        // The standard's worked examples too.
        for (const auto& v : Vectors("sign")) {
            // Only the recommended curve is of interest here, and the verifying call below takes
            // no curve number.
            if (std::stoi(v.Text("Curve")) != SMNID_CHINA_SM2_256) continue;
            SCOPED_TRACE(v.source);
            FixedK k{{v.Hex("K")}};
            SM2RandomSource source = k.Source();
            Bytes r(32), s(32);
            // With e, d and k all fixed, r and s are fully determined, so each form must give
            // exactly the recorded bytes.
            ASSERT_EQ(1, SM2_SignBytes(SMNID_CHINA_SM2_256, v.Hex("E").data(), 32,
                                       v.Hex("D").data(), &source, r.data(), s.data()));
            EXPECT_EQ(v.Hex("R"), r);
            EXPECT_EQ(v.Hex("S"), s);
            EXPECT_EQ(1, _SM2_verify_ex(r.data(), s.data(), v.Hex("X").data(), v.Hex("Y").data(),
                                        v.Hex("E").data()));
        }
    }
}

} // namespace

namespace {

// The key pair of a private key on a curve, as bytes.
struct ExamplePair {
    Bytes d, x, y;
    // Derives the public point from the private key, so a test needs to state only d. The hex must
    // give 32 bytes. EXPECT is used because gtest does not allow ASSERT in a constructor.
    ExamplePair(int nid, const char* hex) : d(FromHex(hex)), x(32), y(32)
    {
        EXPECT_EQ(1, SM2_ComputePublicKey(nid, d.data(), x.data(), y.data()));
    }
    // Borrows this object's buffers, so the pair has to outlive the view.
    SM2KeyPairBytes View() const { return {d.data(), x.data(), y.data()}; }
    Bytes Point() const
    {
        Bytes p = x;
        p.insert(p.end(), y.begin(), y.end());
        return p;
    }
};

} // namespace

// GB/T 32918.3-2016 (GM/T 0003.3-2012) Annex A.2: key exchange on the Fp-256 test curve, A the
// initiator, klen 128.
TEST(SM2KeyExchange, StandardExampleOnTheTestCurveForBothRoles)
{
    const int nid = SMNID_CHINA_SM2_TEST_256;
    const ExamplePair a(nid, "6FCBA2EF9AE0AB902BC3BDE3FF915D44BA4CC78F88E2F8E7F8996D3B8CCEEDEE");
    const ExamplePair b(nid, "5E35D7D3F3C54DBAC72E61819E730B019A84208CA3A35E4C2E353DFCCB2A3B53");
    const ExamplePair ra(nid, "83A2C9C8B96E5AF70BD480B472409A9A327257F1EBB73F5B073354B248668563");
    const ExamplePair rb(nid, "33FE21940342161C55619C4A0C060293D543C80AF19748CE176D83477DE71C80");
    // Checking the ephemeral points first separates a fault in the point multiplication from one
    // in the exchange itself.
    EXPECT_EQ("6CB5633816F4DD560B1DEC458310CBCC6856C09505324A6D23150C408F162BF0", ToHex(ra.x));
    EXPECT_EQ("1799B2A2C778295300D9A2325C686129B8F2B5337B3DCF4514E8BBC19D900EE5", ToHex(rb.x));
    const std::string idA = "ALICE123@YAHOO.COM", idB = "BILL456@YAHOO.COM";
    // The ids are passed as bytes with an explicit length, so the terminating zero is not hashed.
    const auto* pbIdA = reinterpret_cast<const unsigned char*>(idA.data());
    const auto* pbIdB = reinterpret_cast<const unsigned char*>(idB.data());
    const char* expected = "55B0AC62A6B927BA23703832C853DED4";

    const SM2KeyPairBytes aEph = ra.View(), aStatic = a.View(), bEph = rb.View(),
                          bStatic = b.View();
    Bytes ka(16), kb(16);
    // After the peer's points comes the peer's id; one's own id follows one's own pairs. The
    // second call swaps everything and passes role 0, and must reach the same key.
    ASSERT_EQ(1, SM2KE_ComputeKeyWithIds(ka.data(), 128, rb.Point().data(), b.Point().data(), pbIdB,
                                         idB.size(), &aEph, &aStatic, pbIdA, idA.size(), 1, nid));
    EXPECT_EQ(expected, ToHex(ka));
    ASSERT_EQ(1, SM2KE_ComputeKeyWithIds(kb.data(), 128, ra.Point().data(), a.Point().data(), pbIdA,
                                         idA.size(), &bEph, &bStatic, pbIdB, idB.size(), 0, nid));
    EXPECT_EQ(expected, ToHex(kb));
}

// Signing draws k again in the three cases the algorithm names. With k fixed, e is chosen so
// that the first k hits the case: the signature is then the second k's.
TEST(SM2, SigningRedrawsForRZeroRPlusKEqualNAndSZero)
{
    for (int nid : {SMNID_CHINA_SM2_256, SMNID_CHINA_SM2_TEST_256}) {
        const SM2Curve* curve = GetSM2Curve(nid);
        ASSERT_NE(nullptr, curve);
        const BIGNUM* n = curve->n;
        BNCtxPtr ctx(BN_CTX_new());
        const Bytes d = FromHex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
        const Bytes k1 =
            FromHex("59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21");
        const Bytes k2 =
            FromHex("6CB28D99385C175C94F94E934817663FC176D925DD72B727260DBAAE1FB2F96F");
        Bytes x(32), y(32), px(32), py(32);
        // The public key of k1 is the point k1 times G, so x is the x1 that signing computes on
        // its first draw.
        ASSERT_EQ(1, SM2_ComputePublicKey(nid, k1.data(), x.data(), y.data()));
        ASSERT_EQ(1, SM2_ComputePublicKey(nid, d.data(), px.data(), py.data()));
        BNPtr x1 = BN(x), bk1 = BN(k1), bd = BN(d);

        // r = 0: e = -x1. r + k = n: e = -k - x1. s = 0 when k = r d: r = k / d, e = r - x1.
        BNPtr rZero(BN_new()), rPlusK(BN_new()), sZero(BN_new()), r(BN_new()), dInv(BN_new());
        // Signing sets r = e + x1 modulo n, so e = -x1 makes r zero.
        ASSERT_TRUE(BN_mod_sub(rZero.get(), n, x1.get(), n, ctx.get()));
        // Taking k away as well gives r = -k. With n = 11, x1 = 4 and k = 3, e is 4, r is 8, and r
        // + k is 11.
        ASSERT_TRUE(BN_mod_sub(rPlusK.get(), rZero.get(), bk1.get(), n, ctx.get()));
        ASSERT_TRUE(BN_mod_inverse(dInv.get(), bd.get(), n, ctx.get()));
        // s is a multiple of k - r d, so it vanishes when r is k divided by d. With n = 11, k = 3
        // and d = 2, the inverse of d is 6 and r is 18 modulo 11 = 7; then r d = 14, which is 3
        // again.
        ASSERT_TRUE(BN_mod_mul(r.get(), bk1.get(), dInv.get(), n, ctx.get()));
        ASSERT_TRUE(BN_mod_sub(sZero.get(), r.get(), x1.get(), n, ctx.get()));
        const struct {
            const char* name;
            const BIGNUM* e;
        } cases[] = {{"r = 0", rZero.get()}, {"r + k = n", rPlusK.get()}, {"s = 0", sZero.get()}};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (nid == SMNID_CHINA_SM2_256 ? " (recommended)" : " (test)"));
            // Each source uses up its queue, so the run with both values and the reference run
            // with k2 alone need their own.
            FixedK both{{k1, k2}}, second{{k2}};
            SM2RandomSource sBoth = both.Source(), sSecond = second.Source();
            ECDSASigPtr sig(SM2_SignWithSource(c.e, bd.get(), nid, &sBoth));
            ASSERT_TRUE(sig);
            EXPECT_TRUE(both.values.empty()); // the first k was thrown away
            // The reference: the same e signed with k2 from the start. Equal r and s show that
            // nothing of the discarded first draw found its way into the result.
            ECDSASigPtr expected(SM2_SignWithSource(c.e, bd.get(), nid, &sSecond));
            ASSERT_TRUE(expected);
            EXPECT_EQ(0, BN_cmp(ECDSA_SIG_get0_r(expected.get()), ECDSA_SIG_get0_r(sig.get())));
            EXPECT_EQ(0, BN_cmp(ECDSA_SIG_get0_s(expected.get()), ECDSA_SIG_get0_s(sig.get())));
            EXPECT_EQ(1, _SM2_verify(sig.get(), BN(px).get(), BN(py).get(), c.e, nid));
            // With only the first k the signature cannot be made.
            FixedK first{{k1}};
            SM2RandomSource sFirst = first.Source();
            EXPECT_EQ(nullptr, SM2_SignWithSource(c.e, bd.get(), nid, &sFirst));
            ERR_clear_error();
        }
    }
}
