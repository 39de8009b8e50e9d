/*
 * Wraps the codec's SM2 functions for keys and signatures held as 32-byte big-endian fields,
 * checking arguments and translating outcomes into this module's result codes. Verification and
 * the Z value share one set of curve constants, built at first use; signing, encryption and
 * decryption do without it. Encryption and decryption store the output length before they examine
 * their buffers, so a length may be set although the call fails.
 */
#include "skf/soft/SoftSM2.h"

#include "sdk/codec/sm/SM2.h"
#include "sdk/codec/sm/SMHandles.h"
#include "sdk/codec/sm/SMObjects.h"

#include <cstring>
#include <openssl/obj_mac.h>

namespace {

// The recommended curve's constants as OpenSSL holds them: Z takes them as numbers, and the
// range checks of a signature need the order.
struct CurveConstants {
    BNPtr a, b, xG, yG, n;
    bool bReady = false;
};

// Built once, in a function-local static that C++ initialises under a lock, so threads may race to
// the first call. If building fails, bReady stays false for the life of the process and both users
// answer SOFT_SM2_E_RANGE.
const CurveConstants& Curve()
{
    static const CurveConstants constants = [] {
        CurveConstants c;
        ECGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
        BNPtr p(BN_new());
        c.a.reset(BN_new());
        c.b.reset(BN_new());
        c.xG.reset(BN_new());
        c.yG.reset(BN_new());
        c.n.reset(BN_new());
        if (!group || !p || !c.a || !c.b || !c.xG || !c.yG || !c.n) return c;
        const EC_POINT* g = EC_GROUP_get0_generator(group.get());
        // The order is copied because EC_GROUP_get0_order only lends a number owned by the group,
        // which is freed when this lambda ends.
        c.bReady =
            EC_GROUP_get_curve(group.get(), p.get(), c.a.get(), c.b.get(), nullptr) == 1 &&
            g != nullptr &&
            EC_POINT_get_affine_coordinates(group.get(), g, c.xG.get(), c.yG.get(), nullptr) == 1 &&
            BN_copy(c.n.get(), EC_GROUP_get0_order(group.get())) != nullptr;
        return c;
    }();
    return constants;
}

bool IsAllZero(const BYTE* pb, size_t cb)
{
    return _SM2_is_all_zero(pb, cb) == 1;
}

// Zero, or not below the order.
bool IsOutOfRange(const BYTE* pbValue, const BIGNUM* n)
{
    // A failed allocation counts as out of range, so the value is refused instead of being used
    // unchecked.
    BNPtr v(BN_bin2bn(pbValue, SOFT_SM2_BYTES, nullptr));
    return !v || BN_is_zero(v.get()) || BN_cmp(v.get(), n) >= 0;
}

// A point stored with an all-zero coordinate is the point at infinity.
bool IsInfinity(const BYTE* pbX, const BYTE* pbY)
{
    return IsAllZero(pbX, SOFT_SM2_BYTES) || IsAllZero(pbY, SOFT_SM2_BYTES);
}

} // namespace

int SM2_Sign(const SoftSm2PrivateKey* pKey, const BYTE* pbE, BYTE* pbSignature, ULONG* pcbSignature)
{
    if (pKey == nullptr || pbE == nullptr || pbSignature == nullptr || pcbSignature == nullptr)
        return SOFT_SM2_E_RANGE;
    // r goes into the first 32 bytes and s into the next 32. On failure both halves are zeroed, so
    // no partial signature is left, and *pcbSignature keeps its old value.
    if (_SM2_sign_ex(pbE, pKey->d, pbSignature, pbSignature + SOFT_SM2_BYTES) != 1) {
        std::memset(pbSignature, 0, SOFT_SM2_SIGNATURE_BYTES);
        return SOFT_SM2_E_RANGE;
    }
    *pcbSignature = SOFT_SM2_SIGNATURE_BYTES;
    return 0;
}

int SM2_Verify(const SoftSm2PublicKey* pKey, const BYTE* pbE, const BYTE* pbSignature)
{
    const CurveConstants& curve = Curve();
    if (pKey == nullptr || pbE == nullptr || pbSignature == nullptr || !curve.bReady)
        return SOFT_SM2_E_RANGE;
    const BYTE* pbR = pbSignature;
    const BYTE* pbS = pbSignature + SOFT_SM2_BYTES;
    // Tested ahead of the codec so that an impossible r or s is told apart from a signature that
    // merely does not match.
    if (IsOutOfRange(pbR, curve.n.get()) || IsOutOfRange(pbS, curve.n.get()))
        return SOFT_SM2_E_RANGE;
    return _SM2_verify_ex(pbR, pbS, pKey->X, pKey->Y, pbE) == 1 ? 0 : SOFT_SM2_E_VERIFY;
}

int SM2_Enc(const SoftSm2PublicKey* pKey, const BYTE* pbPlain, ULONG cbPlain, BYTE* pbCipher,
            ULONG* pcbCipher)
{
    // Without pcbCipher there is nowhere to put the length. With it, a call whose pbCipher is null
    // still learns the size, 113 for 16 bytes of plaintext, though it returns SOFT_SM2_E_RANGE.
    if (pcbCipher == nullptr) return SOFT_SM2_E_RANGE;
    *pcbCipher = cbPlain + SOFT_SM2_CIPHER_OVERHEAD;
    // An empty plaintext has no key stream that could ever be accepted.
    if (pKey == nullptr || pbPlain == nullptr || pbCipher == nullptr || cbPlain == 0 ||
        cbPlain > UINT32_MAX - SOFT_SM2_CIPHER_OVERHEAD || IsInfinity(pKey->X, pKey->Y))
        return SOFT_SM2_E_RANGE;
    BNPtr x(BN_bin2bn(pKey->X, SOFT_SM2_BYTES, nullptr));
    BNPtr y(BN_bin2bn(pKey->Y, SOFT_SM2_BYTES, nullptr));
    if (!x || !y ||
        _SM2_encrypt(SMNID_CHINA_SM2_256, pbPlain, cbPlain, x.get(), y.get(), pbCipher) != 1)
        return SOFT_SM2_E_RANGE;
    return 0;
}

int SM2_Dec(const SoftSm2PrivateKey* pKey, const BYTE* pbCipher, ULONG cbCipher, BYTE* pbPlain,
            ULONG* pcbPlain)
{
    // The overhead is 97 bytes, so 98 is the shortest ciphertext accepted and holds one byte of
    // plaintext. The test also keeps the subtraction below from wrapping.
    if (pcbPlain == nullptr || cbCipher <= SOFT_SM2_CIPHER_OVERHEAD) return SOFT_SM2_E_RANGE;
    ULONG cbPlain = cbCipher - SOFT_SM2_CIPHER_OVERHEAD;
    *pcbPlain = cbPlain;
    if (pKey == nullptr || pbCipher == nullptr || pbPlain == nullptr) return SOFT_SM2_E_RANGE;
    const BYTE* pbX1 = pbCipher + 1;
    const BYTE* pbY1 = pbX1 + SOFT_SM2_BYTES;
    if (IsInfinity(pbX1, pbY1)) return SOFT_SM2_E_RANGE;
    BNPtr x(BN_bin2bn(pbX1, SOFT_SM2_BYTES, nullptr));
    BNPtr y(BN_bin2bn(pbY1, SOFT_SM2_BYTES, nullptr));
    BNPtr d(BN_secure_new());
    // The order in this chain matters: C1 is proved to lie on the curve before the private key is
    // used with it.
    if (!x || !y || !d || BN_bin2bn(pKey->d, SOFT_SM2_BYTES, d.get()) == nullptr ||
        _SM2_point_is_on_curve(x.get(), y.get(), SMNID_CHINA_SM2_256) != 1 ||
        _SM2_decrypt(SMNID_CHINA_SM2_256, pbCipher, cbCipher, d.get(), pbPlain) != 1) {
        OPENSSL_cleanse(pbPlain, cbPlain);
        return SOFT_SM2_E_DECRYPT;
    }
    return 0;
}

int soft_SM2_GetZ(const SoftSm2PublicKey* pKey, const BYTE* pbId, ULONG cbId, BYTE* pbZ)
{
    const CurveConstants& curve = Curve();
    if (pKey == nullptr || pbZ == nullptr || !curve.bReady) return SOFT_SM2_E_RANGE;
    BNPtr x(BN_bin2bn(pKey->X, SOFT_SM2_BYTES, nullptr));
    BNPtr y(BN_bin2bn(pKey->Y, SOFT_SM2_BYTES, nullptr));
    // The curve numbers go in the order in which they are hashed, with the public key's
    // coordinates last.
    if (!x || !y ||
        _SM2_CalculateZValue(pbId, cbId, curve.a.get(), curve.b.get(), curve.xG.get(),
                             curve.yG.get(), x.get(), y.get(), pbZ) != 1)
        return SOFT_SM2_E_RANGE;
    return 0;
}
