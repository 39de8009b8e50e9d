/*
 * Implements SM2 signatures, public-key encryption, key agreement and the identity hash Z over
 * OpenSSL big numbers and SM3. Exported functions check their arguments, look up the curve by nid
 * and pass fixed 32-byte big-endian coordinates to the helpers in the unnamed namespace. Signing
 * and verification branch on the curve's bFast flag: the fast branch works on bytes through the
 * SM2P256 routines, the other on big numbers. Signing and verification take a finished digest e,
 * so a caller first hashes Z and the message, as SM2_DigestWithDefaultZ does. The state kept
 * between calls is one prepared signing key per thread.
 */
#include "sdk/codec/sm/SM2.h"

#include "sdk/codec/sm/SM2Curve.h"
#include "sdk/codec/sm/SM3.h"
#include "sdk/codec/sm/SMObjects.h"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace {

// A working random generator needs one draw; the bound only stops a broken or hostile source.
constexpr int kMaxAttempts = 64;

// Secrets on the stack are wiped on every path.
template <size_t N> struct SecretBytes {
    // Not initialised by the default constructor, so it has to be filled before it is read.
    unsigned char b[N];
    SecretBytes() = default;
    // Copying is forbidden because a copy would spread the secret to another place on the stack.
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    // OPENSSL_cleanse instead of memset, which a compiler may drop for an object that is about to
    // die.
    ~SecretBytes() { OPENSSL_cleanse(b, N); }
};

// Queues the reason on OpenSSL's per-thread error queue and returns normally, so the caller still
// has to leave by itself. The macro expands here, so queue entries carry this function's location
// and not the caller's.
void RaiseError(int nReason)
{
    ERR_raise(ERR_LIB_EC, nReason);
}

// When this returns null the error is already queued; callers just return their failure value.
const SM2Curve* CurveOrRaise(int nid)
{
    const SM2Curve* curve = GetSM2Curve(nid);
    if (curve == nullptr) RaiseError(EC_R_UNKNOWN_GROUP);
    return curve;
}

// A private key is in [1, n - 2]: n - 1 would make 1 + d vanish mod n.
bool IsValidPrivateKey(const SM2Curve& curve, const BIGNUM* d)
{
    if (d == nullptr || BN_is_zero(d) || BN_is_negative(d)) return false;
    // The limit is n - 1 and the comparison is strict. With n = 23 the limit is 22: d = 21 passes,
    // d = 22 is refused because 1 + 22 = 23 is 0 mod n. A failed allocation also yields false, so
    // it looks like a bad key to the caller.
    BNPtr limit(BN_dup(curve.n));
    return limit && BN_sub_word(limit.get(), 1) && BN_cmp(d, limit.get()) < 0;
}

// k uniform in [1, n - 1], constant-time flagged.
bool DrawK(const SM2Curve& curve, const SM2RandomSource* pSource, BIGNUM* k)
{
    for (int i = 0; i < kMaxAttempts; ++i) {
        if (pSource == nullptr) {
            // The range function returns values from 0 to n - 1, so on this branch zero is the
            // only value the check below can reject.
            if (!BN_priv_rand_range(k, curve.n)) return false;
        } else {
            SecretBytes<32> kb;
            // The source must fill 32 bytes and return 1. Any other result ends the draw at once;
            // only an out-of-range value leads to another try.
            if (pSource->pfnGetK(pSource->pvContext, kb.b) != 1) return false;
            if (BN_bin2bn(kb.b, 32, k) == nullptr) return false;
        }
        // An unsuitable value is thrown away, not reduced modulo n, since reduction would make
        // small values of k more likely and a biased k leaks the private key over many signatures.
        if (!BN_is_zero(k) && BN_cmp(k, curve.n) < 0) {
            BN_set_flags(k, BN_FLG_CONSTTIME);
            return true;
        }
    }
    return false;
}

// A secret k of the recommended curve as 32 bytes, uniform in [1, n - 1] by rejection.
bool DrawKBytes(const SM2RandomSource* pSource, unsigned char* pbK)
{
    for (int i = 0; i < kMaxAttempts; ++i) {
        if (pSource == nullptr) {
            if (RAND_priv_bytes(pbK, 32) != 1) return false;
        } else if (pSource->pfnGetK(pSource->pvContext, pbK) != 1) {
            return false;
        }
        // A rejected candidate stays in the caller's buffer until the next draw overwrites it, so
        // the caller must hold it in memory that is wiped.
        if (SM2P256_IsScalarInRange(pbK)) return true;
    }
    return false;
}

// e as 32 bytes: as it is when it fits, else reduced modulo n first.
bool DigestToBytes(const SM2Curve& curve, const BIGNUM* e, unsigned char* pbE)
{
    // The padded form is right-aligned: a 20-byte number gets 12 leading zero bytes. A value that
    // fits in 32 bytes may still be n or larger at this point.
    if (BN_num_bytes(e) <= 32) return BN_bn2binpad(e, pbE, 32) == 32;
    BNCtxPtr ctx(BN_CTX_new());
    BNPtr t(BN_new());
    return ctx && t && BN_nnmod(t.get(), e, curve.n, ctx.get()) &&
           BN_bn2binpad(t.get(), pbE, 32) == 32;
}

// Signing on the recommended curve's own arithmetic: no number objects, no allocation.
bool SignPrepared(const SM2P256SignKey& key, const unsigned char* pbE,
                  const SM2RandomSource* pSource, unsigned char* pbR, unsigned char* pbS)
{
    // Declared outside the loop so that each attempt overwrites the same buffer and the destructor
    // wipes it on whichever return is taken.
    SecretBytes<32> k;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        if (!DrawKBytes(pSource, k.b)) {
            RaiseError(EC_R_RANDOM_NUMBER_GENERATION_FAILED);
            return false;
        }
        // Three outcomes are told apart: 1 means r and s are written, a negative value is a hard
        // failure, and 0 means this k was unusable and a fresh one is drawn.
        const int result = SM2P256_SignWithK(key, pbE, k.b, pbR, pbS);
        if (result == 1) return true;
        if (result < 0) {
            RaiseError(EC_R_POINT_ARITHMETIC_FAILURE);
            return false;
        }
    }
    RaiseError(EC_R_TOO_MANY_RETRIES);
    return false;
}

// Callers that hand over the private key as bytes sign with the same key again and again, and
// preparing it costs about a third of a signature. Each thread keeps the last key it prepared,
// beside the bytes it came from; both are wiped when another key replaces them and when the
// thread ends.
class LastSignKey {
public:
    LastSignKey() = default;
    LastSignKey(const LastSignKey&) = delete;
    LastSignKey& operator=(const LastSignKey&) = delete;
    ~LastSignKey() { Forget(); }

    // The prepared form of d, or null when d is no private key.
    const SM2P256SignKey* Prepare(const unsigned char* pbD)
    {
        // Whether the key is the last one may show in the timing; its bytes must not.
        if (m_bReady && CRYPTO_memcmp(m_d, pbD, sizeof(m_d)) == 0) return &m_key;
        // The old key goes before the new one is examined, so a failure below cannot leave old
        // bytes paired with a new prepared key.
        Forget();
        if (!SM2P256_IsScalarInRange(pbD) || !SM2P256_PrepareSignKey(pbD, &m_key)) {
            // Preparation may have stopped halfway, so whatever it wrote to m_key is wiped too.
            Forget();
            return nullptr;
        }
        std::memcpy(m_d, pbD, sizeof(m_d));
        // Set last, once m_key and m_d belong together. The returned pointer refers to the member
        // and holds only until the next Prepare with another key on this thread.
        m_bReady = true;
        return &m_key;
    }

private:
    void Forget()
    {
        OPENSSL_cleanse(&m_key, sizeof(m_key));
        OPENSSL_cleanse(m_d, sizeof(m_d));
        // The flag has to fall together with the bytes; otherwise Prepare would compare against
        // wiped bytes and could hand out a wiped key.
        m_bReady = false;
    }

    // Meaningful only while m_bReady is true, and then it is the prepared form of the bytes in
    // m_d.
    SM2P256SignKey m_key{};
    unsigned char m_d[32]{};
    bool m_bReady = false;
};

bool SignFast(const unsigned char* pbE, const unsigned char* pbD, const SM2RandomSource* pSource,
              unsigned char* pbR, unsigned char* pbS)
{
    // One instance per thread needs no lock, and no other thread can replace the key while it is
    // in use. A pSource callback must not sign through this function with another key, because
    // that would overwrite the key this call is using.
    thread_local LastSignKey t_lastKey;
    const SM2P256SignKey* key = t_lastKey.Prepare(pbD);
    if (key == nullptr) {
        RaiseError(EC_R_INVALID_PRIVATE_KEY);
        return false;
    }
    return SignPrepared(*key, pbE, pSource, pbR, pbS);
}

// out = in XOR KDF(Z, len * 8); in null means zeros. Returns whether the key stream was all
// zero. Z is hashed once; each further 32 bytes cost one more block.
bool KdfXor(const unsigned char* pbZ, size_t cbZ, const unsigned char* pbIn, unsigned char* pbOut,
            size_t cbLength)
{
    // base keeps the hash state after Z and is not changed again; ctx is the working copy for one
    // block.
    SM3_CTX base, ctx;
    SM3_Init(&base);
    SM3_Update(&base, pbZ, cbZ);
    unsigned char accumulated = 0;
    SecretBytes<32> t;
    // The counter starts at 1 and enters the hash as four big-endian bytes. For cbLength = 70 the
    // loop runs with ct = 1, 2, 3 and n = 32, 32, 6.
    for (uint32_t ct = 1; cbLength != 0; ++ct) {
        unsigned char counter[4] = {
            static_cast<unsigned char>(ct >> 24), static_cast<unsigned char>(ct >> 16),
            static_cast<unsigned char>(ct >> 8), static_cast<unsigned char>(ct)};
        // Copying the state resumes just after Z, which saves hashing Z again for every block.
        ctx = base;
        SM3_Update(&ctx, counter, 4);
        SM3_Final(t.b, &ctx);
        size_t n = cbLength < 32 ? cbLength : 32;
        for (size_t i = 0; i < n; ++i) {
            // Only key stream bytes that are really used count, so the unused tail of the last
            // block does not affect the result.
            accumulated |= t.b[i];
            pbOut[i] = static_cast<unsigned char>((pbIn != nullptr ? pbIn[i] : 0) ^ t.b[i]);
        }
        pbOut += n;
        if (pbIn != nullptr) pbIn += n;
        cbLength -= n;
    }
    OPENSSL_cleanse(&base, sizeof(base));
    OPENSSL_cleanse(&ctx, sizeof(ctx));
    // An empty length also returns true, as nothing was accumulated. Encryption and decryption
    // therefore turn away empty messages before they get here.
    return accumulated == 0;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), where ENTL is the length of the ID in
// bits. It binds a signature to the signer's identity, curve and public key, so both sides must
// use the same values in the same order.
bool ComputeZ(const unsigned char* pbId, size_t cbId, const unsigned char* a,
              const unsigned char* b, const unsigned char* xG, const unsigned char* yG,
              const unsigned char* xA, const unsigned char* yA, unsigned char* pbZ)
{
    // 0x1FFF is 8191 bytes or 65528 bits, the last whole byte count that fits; 8192 bytes would be
    // 65536 bits and wrap to 0.
    if (cbId > 0x1FFF || (cbId != 0 && pbId == nullptr)) return false; // ENTL has 16 bits
    // Big-endian bit count: a 16-byte ID has 128 bits and gives the bytes 00 80.
    const unsigned char entl[2] = {static_cast<unsigned char>((cbId * 8) >> 8),
                                   static_cast<unsigned char>(cbId * 8)};
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, entl, 2);
    SM3_Update(&ctx, pbId, cbId);
    for (const unsigned char* part : {a, b, xG, yG, xA, yA})
        SM3_Update(&ctx, part, 32);
    SM3_Final(pbZ, &ctx);
    return true;
}

bool CurveZ(const SM2Curve& curve, const unsigned char* pbId, size_t cbId, const unsigned char* pbX,
            const unsigned char* pbY, unsigned char* pbZ)
{
    return ComputeZ(pbId, cbId, curve.a, curve.b, curve.xG, curve.yG, pbX, pbY, pbZ);
}

// Expects a d that passed IsValidPrivateKey and an e that is not negative; SM2_SignWithSource
// checks both. r and s are allocated by the caller and have meaning only when this returns true.
bool SignOnCurve(const SM2Curve& curve, const BIGNUM* e, const BIGNUM* d,
                 const SM2RandomSource* pSource, BIGNUM* r, BIGNUM* s)
{
    if (curve.bFast) {
        unsigned char eb[32], rb[32], sb[32];
        SecretBytes<32> db;
        if (!DigestToBytes(curve, e, eb) || BN_bn2binpad(d, db.b, 32) != 32) {
            RaiseError(ERR_R_BN_LIB);
            return false;
        }
        return SignFast(eb, db.b, pSource, rb, sb) && BN_bin2bn(rb, 32, r) != nullptr &&
               BN_bin2bn(sb, 32, s) != nullptr;
    }
    // Products with secrets go through Montgomery multiplication (fixed work for the size),
    // not through division; the factors are kept in Montgomery form for that.
    BNCtxPtr ctx(BN_CTX_secure_new());
    // dc is a private copy of d, because setting the constant-time flag on d itself would change
    // the caller's object.
    BNPtr k(BN_secure_new()), inverse(BN_secure_new()), inverseM(BN_secure_new()),
        dM(BN_secure_new()), t(BN_secure_new()), x1(BN_new()), sum(BN_new()), dc(BN_secure_new());
    if (!ctx || !k || !inverse || !inverseM || !dM || !t || !x1 || !sum || !dc ||
        !BN_copy(dc.get(), d)) {
        RaiseError(ERR_R_MALLOC_FAILURE);
        return false;
    }
    for (BIGNUM* secret : {dc.get(), inverse.get(), inverseM.get(), dM.get(), t.get()})
        BN_set_flags(secret, BN_FLG_CONSTTIME);
    // (1 + d)^-1 by Fermat (n is prime), in constant time.
    BNPtr exponent(BN_dup(curve.n));
    // The exponent is n - 2. With n = 23 and d = 4 this computes 5^21 mod 23 = 14, and indeed 5 *
    // 14 = 70 = 3 * 23 + 1.
    if (!exponent || !BN_sub_word(exponent.get(), 2) || !BN_copy(t.get(), dc.get()) ||
        !BN_add_word(t.get(), 1) ||
        !BN_mod_exp_mont_consttime(inverse.get(), t.get(), exponent.get(), curve.n, ctx.get(),
                                   curve.montN) ||
        !BN_to_montgomery(inverseM.get(), inverse.get(), curve.montN, ctx.get()) ||
        !BN_to_montgomery(dM.get(), dc.get(), curve.montN, ctx.get())) {
        RaiseError(ERR_R_BN_LIB);
        return false;
    }
    // The inverse does not depend on k, so it is computed once ahead of the retries. In the
    // products below one factor is in Montgomery form and the other is plain, which cancels the
    // Montgomery factor and leaves an ordinary residue.
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        if (!DrawK(curve, pSource, k.get())) {
            RaiseError(EC_R_RANDOM_NUMBER_GENERATION_FAILED);
            return false;
        }
        unsigned char x[32], y[32];
        // r = (e + x1) mod n, where x1 is the x coordinate of [k]G. The modular addition also
        // reduces an e that is longer than n.
        if (!SM2MulBase(curve, k.get(), x, y, ctx.get()) || !BN_bin2bn(x, 32, x1.get()) ||
            !BN_mod_add(r, e, x1.get(), curve.n, ctx.get())) {
            RaiseError(EC_R_POINT_ARITHMETIC_FAILURE);
            return false;
        }
        // Verification refuses r = 0, and such an s would not involve the product r d at all.
        if (BN_is_zero(r)) continue;
        if (!BN_add(sum.get(), r, k.get())) return false;
        // Both terms lie in [1, n - 1], so n is the only multiple of n the sum can reach. In that
        // case k is -r, s comes out as -r, and r + s = 0 is a signature that VerifyOnCurve
        // refuses.
        if (BN_cmp(sum.get(), curve.n) == 0) continue;
        // s = (1 + d)^-1 (k - r d) mod n
        if (!BN_mod_mul_montgomery(t.get(), r, dM.get(), curve.montN, ctx.get()) ||
            !BN_mod_sub(t.get(), k.get(), t.get(), curve.n, ctx.get()) ||
            !BN_mod_mul_montgomery(s, t.get(), inverseM.get(), curve.montN, ctx.get())) {
            RaiseError(ERR_R_BN_LIB);
            return false;
        }
        // With n = 23, d = 4, k = 7 and r = 9 the inverse is 14 and s = 14 * (7 - 36) mod 23 = 8.
        // s is 0 when k equals r d mod n, and then another k is needed.
        if (!BN_is_zero(s)) return true;
    }
    RaiseError(EC_R_TOO_MANY_RETRIES);
    return false;
}

bool VerifyOnCurve(const SM2Curve& curve, const BIGNUM* r, const BIGNUM* s,
                   const unsigned char* pbX, const unsigned char* pbY, const BIGNUM* e)
{
    BNCtxPtr ctx(BN_CTX_new());
    BNPtr t(BN_new()), x1(BN_new()), R(BN_new());
    if (!ctx || !t || !x1 || !R) {
        RaiseError(ERR_R_MALLOC_FAILURE);
        return false;
    }
    // Both values must lie in [1, n - 1]. Without the upper bound s + n would act as the same
    // scalar as s, giving a second valid form of one signature. The check also guarantees that the
    // conversions of the fast branch get non-negative numbers.
    if (BN_is_zero(r) || BN_is_negative(r) || BN_cmp(r, curve.n) >= 0 || BN_is_zero(s) ||
        BN_is_negative(s) || BN_cmp(s, curve.n) >= 0) {
        RaiseError(EC_R_BAD_SIGNATURE);
        return false;
    }
    if (curve.bFast) {
        unsigned char rb[32], sb[32], eb[32];
        if (BN_bn2binpad(r, rb, 32) != 32 || BN_bn2binpad(s, sb, 32) != 32 ||
            !DigestToBytes(curve, e, eb))
            return false;
        return SM2P256_Verify(eb, rb, sb, pbX, pbY);
    }
    // With t = 0 the public key would drop out of the equation below, and the result would say
    // nothing about the signer.
    if (!BN_mod_add(t.get(), r, s, curve.n, ctx.get()) || BN_is_zero(t.get())) {
        RaiseError(EC_R_BAD_SIGNATURE);
        return false;
    }
    if (!SM2IsOnCurve(curve, pbX, pbY, ctx.get())) {
        RaiseError(EC_R_POINT_IS_NOT_ON_CURVE);
        return false;
    }
    unsigned char x[32], y[32];
    // Computes [s]G + [t]P, which is [k]G for a genuine signature because s + t d = k mod n. With
    // the numbers n = 23, d = 4, r = 9, s = 8: t = 17 and 8 + 17 * 4 = 76, which is 7 mod 23, the
    // k used for signing.
    if (!SM2MulBaseAddPoint(curve, s, t.get(), pbX, pbY, x, y, ctx.get())) return false;
    // A plain mismatch returns false without queuing an error.
    return BN_bin2bn(x, 32, x1.get()) && BN_mod_add(R.get(), e, x1.get(), curve.n, ctx.get()) &&
           BN_cmp(R.get(), r) == 0;
}

// Writes 0x04 || x1 || y1 || C2 || C3, that is 65 bytes of point, the masked message and a 32-byte
// hash; a 10-byte message fills 107 bytes. pbOut must not overlap pbMessage, which is read again
// for the hash, and on a retry, after C2 has been written.
bool EncryptOnCurve(const SM2Curve& curve, const unsigned char* pbMessage, size_t cbMessage,
                    const unsigned char* pbX, const unsigned char* pbY,
                    const SM2RandomSource* pSource, unsigned char* pbOut)
{
    BNCtxPtr ctx(BN_CTX_secure_new());
    BNPtr k(BN_secure_new());
    if (!ctx || !k) {
        RaiseError(ERR_R_MALLOC_FAILURE);
        return false;
    }
    // With cofactor 1, [h]P is infinity only for a point that is not on the curve.
    if (!SM2IsOnCurve(curve, pbX, pbY, ctx.get())) {
        RaiseError(EC_R_POINT_IS_NOT_ON_CURVE);
        return false;
    }
    // The shared point [k]P as x2 || y2. It feeds both the key stream and the hash, and whoever
    // knows it can decrypt.
    SecretBytes<64> xy2;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        if (!DrawK(curve, pSource, k.get())) {
            RaiseError(EC_R_RANDOM_NUMBER_GENERATION_FAILED);
            return false;
        }
        pbOut[0] = 0x04;
        if (!SM2MulBase(curve, k.get(), pbOut + 1, pbOut + 33, ctx.get()) ||
            !SM2MulPoint(curve, k.get(), pbX, pbY, xy2.b, xy2.b + 32, ctx.get())) {
            RaiseError(EC_R_POINT_ARITHMETIC_FAILURE);
            return false;
        }
        unsigned char* c2 = pbOut + 65;
        // An all-zero key stream would leave the message readable in C2, so a new k is drawn and
        // the output overwritten. This does happen for short messages: for a single byte the
        // chance is about 1 in 256 for each attempt.
        if (KdfXor(xy2.b, 64, pbMessage, c2, cbMessage)) continue;
        SM3_CTX h;
        // C3 = SM3(x2 || M || y2), which lets the receiver detect a changed message or a wrong
        // key.
        SM3_Init(&h);
        SM3_Update(&h, xy2.b, 32);
        SM3_Update(&h, pbMessage, cbMessage);
        SM3_Update(&h, xy2.b + 32, 32);
        SM3_Final(c2 + cbMessage, &h);
        OPENSSL_cleanse(&h, sizeof(h));
        return true;
    }
    // The last attempt ended with an all-zero key stream, so the buffer holds the message in the
    // clear and must be wiped.
    OPENSSL_cleanse(pbOut, cbMessage + SM2_CIPHER_OVERHEAD);
    RaiseError(EC_R_TOO_MANY_RETRIES);
    return false;
}

bool DecryptOnCurve(const SM2Curve& curve, const unsigned char* pbCipher, size_t cbCipher,
                    const BIGNUM* d, unsigned char* pbOut)
{
    // The strict bound refuses an empty message and keeps the subtraction for cbMessage from
    // wrapping below zero.
    if (cbCipher <= SM2_CIPHER_OVERHEAD || pbCipher[0] != 0x04) {
        RaiseError(EC_R_INVALID_ENCODING);
        return false;
    }
    if (!IsValidPrivateKey(curve, d)) {
        RaiseError(EC_R_INVALID_PRIVATE_KEY);
        return false;
    }
    BNCtxPtr ctx(BN_CTX_secure_new());
    BNPtr dc(BN_secure_new());
    if (!ctx || !dc || !BN_copy(dc.get(), d)) {
        RaiseError(ERR_R_MALLOC_FAILURE);
        return false;
    }
    BN_set_flags(dc.get(), BN_FLG_CONSTTIME);
    const unsigned char* c1x = pbCipher + 1;
    const unsigned char* c1y = pbCipher + 33;
    // Must come before the multiplication: a point off the curve can have a small order, and a
    // product with it would reveal d modulo that order.
    if (!SM2IsOnCurve(curve, c1x, c1y, ctx.get())) {
        RaiseError(EC_R_POINT_IS_NOT_ON_CURVE);
        return false;
    }
    SecretBytes<64> xy2;
    if (!SM2MulPoint(curve, dc.get(), c1x, c1y, xy2.b, xy2.b + 32, ctx.get())) {
        RaiseError(EC_R_POINT_ARITHMETIC_FAILURE);
        return false;
    }
    // The offsets rely on the overhead being 65 + 32 = 97 bytes. A 107-byte input then has a
    // 10-byte message, C2 at offset 65 and C3 at offset 75.
    const size_t cbMessage = cbCipher - SM2_CIPHER_OVERHEAD;
    const unsigned char* c2 = pbCipher + 65;
    const unsigned char* c3 = c2 + cbMessage;
    // The hash covers the plaintext, so it has to be recovered into pbOut before it can be
    // checked.
    bool zeroKey = KdfXor(xy2.b, 64, c2, pbOut, cbMessage);
    unsigned char u[32];
    SM3_CTX h;
    SM3_Init(&h);
    SM3_Update(&h, xy2.b, 32);
    SM3_Update(&h, pbOut, cbMessage);
    SM3_Update(&h, xy2.b + 32, 32);
    SM3_Final(u, &h);
    OPENSSL_cleanse(&h, sizeof(h));
    // The comparison takes the same time wherever the bytes differ, and both causes end in the
    // same error, so the caller cannot tell them apart.
    if (zeroKey || CRYPTO_memcmp(u, c3, 32) != 0) {
        // Unverified plaintext never leaves this function.
        OPENSSL_cleanse(pbOut, cbMessage);
        RaiseError(EC_R_INVALID_ENCODING);
        return false;
    }
    return true;
}

// x̄ = 2^127 + (x mod 2^127), as a number.
bool XBar(const unsigned char* pbX, BIGNUM* out)
{
    // The low 128 bits are the last 16 of the 32 big-endian bytes.
    unsigned char low[16];
    std::memcpy(low, pbX + 16, 16);
    // Bit 127 is dropped by the modulus and added back by 2^127, so setting it is right whatever
    // it was: a first byte of 0x12 becomes 0x92, and 0x92 stays as it is.
    low[0] |= 0x80;
    return BN_bin2bn(low, 16, out) != nullptr;
}

} // namespace

int _SM2_point_is_on_curve(const BIGNUM* x, const BIGNUM* y, int nid)
{
    const SM2Curve* curve = CurveOrRaise(nid);
    if (curve == nullptr || x == nullptr || y == nullptr) return 0;
    unsigned char xb[32], yb[32];
    // The conversion writes only the magnitude, so negative numbers need their own test. A
    // coordinate over 32 bytes makes it fail and counts as not on the curve.
    if (BN_is_negative(x) || BN_is_negative(y) || BN_bn2binpad(x, xb, 32) != 32 ||
        BN_bn2binpad(y, yb, 32) != 32)
        return 0;
    BNCtxPtr ctx(BN_CTX_new());
    return ctx && SM2IsOnCurve(*curve, xb, yb, ctx.get()) ? 1 : 0;
}

// The caller owns the returned signature and frees it with ECDSA_SIG_free. A null pSource means
// OpenSSL's private random generator. A supplied source must not repeat k for different digests,
// as two such signatures under one key reveal the key.
ECDSA_SIG* SM2_SignWithSource(const BIGNUM* e, const BIGNUM* d, int nid,
                              const SM2RandomSource* pSource)
{
    if (e == nullptr || d == nullptr) {
        RaiseError(ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    const SM2Curve* curve = CurveOrRaise(nid);
    if (curve == nullptr) return nullptr;
    // A negative e is reported with the same reason as an unusable key.
    if (!IsValidPrivateKey(*curve, d) || BN_is_negative(e)) {
        RaiseError(EC_R_INVALID_PRIVATE_KEY);
        return nullptr;
    }
    BNPtr r(BN_new()), s(BN_new());
    ECDSASigPtr sig(ECDSA_SIG_new());
    if (!r || !s || !sig) {
        RaiseError(ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    if (!SignOnCurve(*curve, e, d, pSource, r.get(), s.get())) return nullptr;
    // set0 takes ownership of both numbers, hence release(); keeping them in the smart pointers
    // would free them twice. It fails only for null arguments, which were ruled out above.
    ECDSA_SIG_set0(sig.get(), r.release(), s.release());
    return sig.release();
}

ECDSA_SIG* _SM2_sign(const BIGNUM* e, const BIGNUM* d, int nid)
{
    return SM2_SignWithSource(e, d, nid, nullptr);
}

// Returns 0 for a wrong signature as well as for bad arguments or an internal failure.
int _SM2_verify(const ECDSA_SIG* sig, const BIGNUM* xA, const BIGNUM* yA, const BIGNUM* e, int nid)
{
    if (sig == nullptr || xA == nullptr || yA == nullptr || e == nullptr) {
        RaiseError(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const SM2Curve* curve = CurveOrRaise(nid);
    if (curve == nullptr) return 0;
    unsigned char x[32], y[32];
    if (BN_is_negative(xA) || BN_is_negative(yA) || BN_is_negative(e) ||
        BN_bn2binpad(xA, x, 32) != 32 || BN_bn2binpad(yA, y, 32) != 32) {
        RaiseError(EC_R_INVALID_KEY);
        return 0;
    }
    return VerifyOnCurve(*curve, ECDSA_SIG_get0_r(sig), ECDSA_SIG_get0_s(sig), x, y, e) ? 1 : 0;
}

// Writes exactly 32 bytes with leading zeros, so 0x0102 becomes 30 zero bytes followed by 01 02.
// If the number is null or too large, the output is zeroed and 0 is returned, so stale bytes
// cannot pass for a result.
int _SM2_GetBNBytes(const BIGNUM* bn, unsigned char* pbOut)
{
    if (pbOut == nullptr) return 0;
    if (bn == nullptr || BN_bn2binpad(bn, pbOut, 32) != 32) {
        std::memset(pbOut, 0, 32);
        return 0;
    }
    return 1;
}

int _SM2_Bytes2BN(const unsigned char* pbData, size_t cbData, BIGNUM* bn)
{
    if (bn == nullptr || (pbData == nullptr && cbData != 0)) return 0;
    // Only the leading SM2_FIELD_BYTES bytes are used; anything after them does not reach the
    // number.
    if (cbData > SM2_FIELD_BYTES) cbData = SM2_FIELD_BYTES;
    return BN_bin2bn(pbData, static_cast<int>(cbData), bn) != nullptr ? 1 : 0;
}

int _SM2_CalculateZValue(const unsigned char* pbId, size_t cbId, const BIGNUM* a, const BIGNUM* b,
                         const BIGNUM* xG, const BIGNUM* yG, const BIGNUM* xA, const BIGNUM* yA,
                         unsigned char* pbZ)
{
    unsigned char v[6][32];
    // The order must match the parameters of ComputeZ, as the converted values are passed on by
    // index.
    const BIGNUM* in[6] = {a, b, xG, yG, xA, yA};
    for (int i = 0; i < 6; ++i)
        if (!_SM2_GetBNBytes(in[i], v[i])) return 0;
    if (pbZ == nullptr) return 0;
    return ComputeZ(pbId, cbId, v[0], v[1], v[2], v[3], v[4], v[5], pbZ) ? 1 : 0;
}

int _SM2_CalculateDefaultZValue(const unsigned char* pbX, const unsigned char* pbY,
                                unsigned char* pbZ)
{
    const SM2Curve* curve = GetSM2Curve(SMNID_CHINA_SM2_256);
    if (curve == nullptr || pbX == nullptr || pbY == nullptr || pbZ == nullptr) return 0;
    return CurveZ(*curve, SM2_DEFAULT_USER_ID, SM2_DEFAULT_USER_ID_LENGTH, pbX, pbY, pbZ) ? 1 : 0;
}

// Computes e = SM3(Z || message), the value the signing and verifying functions expect as their
// digest. The public key given here must be the signer's, on both sides.
int SM2_DigestWithDefaultZ(const unsigned char* pbX, const unsigned char* pbY,
                           const unsigned char* pbMessage, size_t cbMessage, unsigned char* pbE)
{
    unsigned char z[32];
    if (!_SM2_CalculateDefaultZValue(pbX, pbY, z)) return 0;
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, z, 32);
    SM3_Update(&ctx, pbMessage, cbMessage);
    SM3_Final(pbE, &ctx);
    return 1;
}

int _SM2_sign_ex(const unsigned char* pbE, const unsigned char* pbD, unsigned char* pbR,
                 unsigned char* pbS)
{
    if (pbE == nullptr || pbD == nullptr || pbR == nullptr || pbS == nullptr) return 0;
    return SM2_SignBytes(SMNID_CHINA_SM2_256, pbE, 32, pbD, nullptr, pbR, pbS);
}

int SM2_SignBytes(int nid, const unsigned char* pbE, size_t cbE, const unsigned char* pbD,
                  const SM2RandomSource* pSource, unsigned char* pbR, unsigned char* pbS)
{
    const SM2Curve* curve = CurveOrRaise(nid);
    if (curve == nullptr) return 0;
    // The upper limit on cbE is there because BN_bin2bn takes its length as an int.
    if ((pbE == nullptr && cbE != 0) || pbD == nullptr || pbR == nullptr || pbS == nullptr ||
        cbE > 0x7FFFFFFF) {
        RaiseError(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // A short digest is right-aligned, so it stands for the same number as in the other branch: 20
    // bytes go to offset 12. A longer one takes the number path, where it is reduced modulo n.
    if (curve->bFast && cbE <= 32) {
        unsigned char eb[32] = {};
        if (cbE != 0) std::memcpy(eb + 32 - cbE, pbE, cbE);
        return SignFast(eb, pbD, pSource, pbR, pbS) ? 1 : 0;
    }
    BNPtr e(BN_bin2bn(pbE, static_cast<int>(cbE), nullptr)), d(BN_secure_new());
    if (!e || !d || !BN_bin2bn(pbD, 32, d.get())) {
        RaiseError(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // Validates the key and then reaches SignOnCurve, so on the fast curve a long digest still
    // ends in SignFast.
    ECDSASigPtr sig(SM2_SignWithSource(e.get(), d.get(), nid, pSource));
    return sig && _SM2_GetBNBytes(ECDSA_SIG_get0_r(sig.get()), pbR) &&
                   _SM2_GetBNBytes(ECDSA_SIG_get0_s(sig.get()), pbS)
               ? 1
               : 0;
}

// For callers that keep their own prepared key; the per-thread key is not touched. The key is used
// as given, without a check here. A digest over 32 bytes is refused, not reduced.
int SM2_SignPrepared(const SM2P256SignKey& key, const unsigned char* pbE, size_t cbE,
                     unsigned char* pbR, unsigned char* pbS)
{
    if ((pbE == nullptr && cbE != 0) || cbE > 32 || pbR == nullptr || pbS == nullptr) {
        RaiseError(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    unsigned char eb[32] = {};
    if (cbE != 0) std::memcpy(eb + 32 - cbE, pbE, cbE);
    return SignPrepared(key, eb, nullptr, pbR, pbS) ? 1 : 0;
}

int _SM2_verify_ex(const unsigned char* pbR, const unsigned char* pbS, const unsigned char* pbX,
                   const unsigned char* pbY, const unsigned char* pbE)
{
    if (pbR == nullptr || pbS == nullptr || pbX == nullptr || pbY == nullptr || pbE == nullptr)
        return 0;
    const SM2Curve* curve = GetSM2Curve(SMNID_CHINA_SM2_256);
    if (curve == nullptr) return 0;
    // The bytes go straight to the curve routine with no number objects; the other branch builds
    // numbers and shares VerifyOnCurve with _SM2_verify.
    if (curve->bFast) return SM2P256_Verify(pbE, pbR, pbS, pbX, pbY) ? 1 : 0;
    BNPtr r(BN_bin2bn(pbR, 32, nullptr)), s(BN_bin2bn(pbS, 32, nullptr)),
        e(BN_bin2bn(pbE, 32, nullptr));
    if (!r || !s || !e) return 0;
    return VerifyOnCurve(*curve, r.get(), s.get(), pbX, pbY, e.get()) ? 1 : 0;
}

int _SM2_KDF(const unsigned char* pbZ, size_t cbZ, size_t cbitsKey, unsigned char* pbOut)
{
    if (cbitsKey == 0 || pbOut == nullptr || (pbZ == nullptr && cbZ != 0)) return 0;
    // A null input makes KdfXor write the bare key stream. The bit count is rounded down to whole
    // bytes, so 100 bits give 12 bytes. The all-zero result is not passed on; a caller who cares
    // can test the output with _SM2_is_all_zero.
    KdfXor(pbZ, cbZ, nullptr, pbOut, cbitsKey / 8);
    return 1;
}

// Reads every byte without stopping early, so the time does not show where the first non-zero byte
// is. An empty range counts as all zero.
int _SM2_is_all_zero(const unsigned char* pbData, size_t cbData)
{
    unsigned char acc = 0;
    for (size_t i = 0; i < cbData; ++i)
        acc |= pbData[i];
    return acc == 0 ? 1 : 0;
}

int SM2_EncryptWithSource(int nid, const unsigned char* pbMessage, size_t cbMessage,
                          const BIGNUM* xP, const BIGNUM* yP, const SM2RandomSource* pSource,
                          unsigned char* pbOut)
{
    // An empty message has to be refused here, since its key stream would count as all zero on
    // every attempt.
    if (pbMessage == nullptr || cbMessage == 0 || xP == nullptr || yP == nullptr ||
        pbOut == nullptr) {
        RaiseError(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const SM2Curve* curve = CurveOrRaise(nid);
    if (curve == nullptr) return 0;
    unsigned char x[32], y[32];
    if (BN_is_negative(xP) || BN_is_negative(yP) || BN_bn2binpad(xP, x, 32) != 32 ||
        BN_bn2binpad(yP, y, 32) != 32) {
        RaiseError(EC_R_INVALID_KEY);
        return 0;
    }
    return EncryptOnCurve(*curve, pbMessage, cbMessage, x, y, pSource, pbOut) ? 1 : 0;
}

int _SM2_encrypt(int nid, const unsigned char* pbMessage, size_t cbMessage, const BIGNUM* xP,
                 const BIGNUM* yP, unsigned char* pbOut)
{
    return SM2_EncryptWithSource(nid, pbMessage, cbMessage, xP, yP, nullptr, pbOut);
}

// pbOut must have room for cbCipher - SM2_CIPHER_OVERHEAD bytes. The length and the leading byte
// are checked in DecryptOnCurve.
int _SM2_decrypt(int nid, const unsigned char* pbCipher, size_t cbCipher, const BIGNUM* d,
                 unsigned char* pbOut)
{
    if (pbCipher == nullptr || d == nullptr || pbOut == nullptr) {
        RaiseError(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const SM2Curve* curve = CurveOrRaise(nid);
    if (curve == nullptr) return 0;
    return DecryptOnCurve(*curve, pbCipher, cbCipher, d, pbOut) ? 1 : 0;
}

int SM2_ComputePublicKey(int nid, const unsigned char* pbD, unsigned char* pbX, unsigned char* pbY)
{
    const SM2Curve* curve = CurveOrRaise(nid);
    if (curve == nullptr || pbD == nullptr || pbX == nullptr || pbY == nullptr) return 0;
    BNCtxPtr ctx(BN_CTX_secure_new());
    BNPtr d(BN_secure_new());
    if (!ctx || !d || !BN_bin2bn(pbD, 32, d.get())) return 0;
    // The same range as for signing, so a key that gets a public key here is also accepted there.
    if (!IsValidPrivateKey(*curve, d.get())) {
        RaiseError(EC_R_INVALID_PRIVATE_KEY);
        return 0;
    }
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    return SM2MulBase(*curve, d.get(), pbX, pbY, ctx.get()) ? 1 : 0;
}

// Each side combines its static and ephemeral private keys into t and multiplies the peer's
// combined point by it. Both arrive at the same point, because [tA]([tB]G) = [tB]([tA]G), and
// derive the key from it and both identity hashes. The peer's R and P are 64 bytes each, x
// followed by y.
int SM2KE_ComputeKeyWithIds(unsigned char* pbOut, size_t cbitsKey, const unsigned char* pbPeerR,
                            const unsigned char* pbPeerP, const unsigned char* pbPeerId,
                            size_t cbPeerId, const SM2KeyPairBytes* pOwnEphemeral,
                            const SM2KeyPairBytes* pOwnStatic, const unsigned char* pbOwnId,
                            size_t cbOwnId, int nRole, int nid)
{
    // The own ephemeral y is not required, since only its x coordinate enters the calculation.
    if (pbOut == nullptr || cbitsKey == 0 || cbitsKey % 8 != 0 || pbPeerR == nullptr ||
        pbPeerP == nullptr || pOwnEphemeral == nullptr || pOwnStatic == nullptr ||
        pOwnEphemeral->pbPrivate == nullptr || pOwnEphemeral->pbX == nullptr ||
        pOwnStatic->pbPrivate == nullptr || pOwnStatic->pbX == nullptr ||
        pOwnStatic->pbY == nullptr) {
        ERR_raise(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const SM2Curve* curve = CurveOrRaise(nid);
    if (curve == nullptr) return 0;
    BNCtxPtr ctx(BN_CTX_secure_new());
    BNPtr r(BN_secure_new()), d(BN_secure_new()), t(BN_secure_new()), x1(BN_new()), x2(BN_new());
    if (!ctx || !r || !d || !t || !x1 || !x2 || !BN_bin2bn(pOwnEphemeral->pbPrivate, 32, r.get()) ||
        !BN_bin2bn(pOwnStatic->pbPrivate, 32, d.get())) {
        ERR_raise(ERR_LIB_EC, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // r may be as large as n - 1, one more than d, because 1 + r is never inverted.
    if (!IsValidPrivateKey(*curve, d.get()) || BN_is_zero(r.get()) ||
        BN_cmp(r.get(), curve->n) >= 0) {
        ERR_raise(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY);
        return 0;
    }
    BN_set_flags(r.get(), BN_FLG_CONSTTIME);
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    // t = (d + x̄1 r) mod n, the product with the secret r by Montgomery multiplication.
    BNPtr rM(BN_secure_new());
    // With n = 23, d = 4, r = 7 and a reduced x̄1 of 9, t = (4 + 63) mod 23 = 21. rM is in
    // Montgomery form and x1 is plain, so the product is an ordinary residue.
    if (!rM || !BN_to_montgomery(rM.get(), r.get(), curve->montN, ctx.get()) ||
        !XBar(pOwnEphemeral->pbX, x1.get()) ||
        !BN_mod_mul_montgomery(t.get(), x1.get(), rM.get(), curve->montN, ctx.get()) ||
        !BN_mod_add(t.get(), t.get(), d.get(), curve->n, ctx.get())) {
        ERR_raise(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    BN_set_flags(t.get(), BN_FLG_CONSTTIME);
    ECPointPtr peerR = SM2PointFromBytes(*curve, pbPeerR, pbPeerR + 32, ctx.get());
    ECPointPtr peerP = SM2PointFromBytes(*curve, pbPeerP, pbPeerP + 32, ctx.get());
    ECPointPtr q(EC_POINT_new(curve->group));
    if (!peerR || !peerP || !q) {
        ERR_raise(ERR_LIB_EC, EC_R_INVALID_PEER_KEY);
        return 0;
    }
    // Q = P_peer + [x̄2]R_peer from public values; U = [t]Q with the secret t.
    SecretBytes<128> kdfInput; // xU || yU || Z1 || Z2
    unsigned char qx[32], qy[32];
    if (!XBar(pbPeerR, x2.get()) ||
        !EC_POINT_mul(curve->group, q.get(), nullptr, peerR.get(), x2.get(), ctx.get()) ||
        !EC_POINT_add(curve->group, q.get(), q.get(), peerP.get(), ctx.get()) ||
        !SM2PointToBytes(*curve, q.get(), qx, qy, ctx.get()) ||
        !SM2MulPoint(*curve, t.get(), qx, qy, kdfInput.b, kdfInput.b + 32, ctx.get())) {
        ERR_raise(ERR_LIB_EC, EC_R_POINT_ARITHMETIC_FAILURE);
        return 0;
    }
    // Both sides must hash the two Z values in the same order. The side with nRole 1 puts its own
    // at offset 64 and the peer's at 96, any other value does the reverse, so exactly one side has
    // to pass 1.
    unsigned char* zOwn = kdfInput.b + (nRole == 1 ? 64 : 96);
    unsigned char* zPeer = kdfInput.b + (nRole == 1 ? 96 : 64);
    // Fails when an ID is longer than 8191 bytes, or is null with a non-zero length.
    if (!CurveZ(*curve, pbOwnId, cbOwnId, pOwnStatic->pbX, pOwnStatic->pbY, zOwn) ||
        !CurveZ(*curve, pbPeerId, cbPeerId, pbPeerP, pbPeerP + 32, zPeer)) {
        ERR_raise(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // Hashes all 128 bytes, xU through the second Z. pbOut receives cbitsKey / 8 bytes, so 128
    // bits give 16.
    KdfXor(kdfInput.b, sizeof(kdfInput.b), nullptr, pbOut, cbitsKey / 8);
    return 1;
}

// Uses the default user ID for both parties and the recommended curve; the peer must do the same,
// or the Z values and therefore the keys differ.
int SM2KE_compute_key(unsigned char* pbOut, size_t cbitsKey, const unsigned char* pbPeerR,
                      const unsigned char* pbPeerP, const SM2KeyPairBytes* pOwnEphemeral,
                      const SM2KeyPairBytes* pOwnStatic, int nRole)
{
    return SM2KE_ComputeKeyWithIds(pbOut, cbitsKey, pbPeerR, pbPeerP, SM2_DEFAULT_USER_ID,
                                   SM2_DEFAULT_USER_ID_LENGTH, pOwnEphemeral, pOwnStatic,
                                   SM2_DEFAULT_USER_ID, SM2_DEFAULT_USER_ID_LENGTH, nRole,
                                   SMNID_CHINA_SM2_256);
}
