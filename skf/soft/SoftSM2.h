// SM2 on caller-supplied keys of the recommended curve, over the codec's SM2 (k from OpenSSL's
// private generator). The SM3 digest of this library is the codec's (sdk/codec/sm/SM3.h).
#pragma once

#include "platform/core/WinTypes.h"

inline constexpr ULONG SOFT_SM2_BYTES = 32;
inline constexpr ULONG SOFT_SM2_SIGNATURE_BYTES = 2 * SOFT_SM2_BYTES;
// 0x04, x1, y1 before C2 and C3 after it.
inline constexpr ULONG SOFT_SM2_CIPHER_OVERHEAD = 1 + 3 * SOFT_SM2_BYTES;

// Results besides 0.
inline constexpr int SOFT_SM2_E_RANGE = 1111;   // a value or point that cannot be used
inline constexpr int SOFT_SM2_E_VERIFY = 1005;  // the signature does not match
inline constexpr int SOFT_SM2_E_DECRYPT = 1006; // the ciphertext is not one for this key

struct SoftSm2PublicKey {
    ULONG bits; // the blob's BitLen; not used by the arithmetic
    BYTE X[SOFT_SM2_BYTES];
    BYTE Y[SOFT_SM2_BYTES];
};

struct SoftSm2PrivateKey {
    ULONG bits;
    BYTE d[SOFT_SM2_BYTES];
};

// r || s of the digest e, 32 bytes each; *pcbSignature = 64. 0, or SOFT_SM2_E_RANGE when d is
// not a private key of the curve.
int SM2_Sign(const SoftSm2PrivateKey* pKey, const BYTE* pbE, BYTE* pbSignature,
             ULONG* pcbSignature);
// 0 when r || s is a signature of e under the key; SOFT_SM2_E_RANGE when r or s is 0 or not below
// the order; SOFT_SM2_E_VERIFY otherwise.
int SM2_Verify(const SoftSm2PublicKey* pKey, const BYTE* pbE, const BYTE* pbSignature);
// 0x04 || x1 || y1 || C2 || C3 of cbPlain + 97 bytes into pbCipher, whose length is set first.
// SOFT_SM2_E_RANGE for an empty plaintext or a public key that is not a point of the curve.
int SM2_Enc(const SoftSm2PublicKey* pKey, const BYTE* pbPlain, ULONG cbPlain, BYTE* pbCipher,
            ULONG* pcbCipher);
// cbCipher - 97 bytes of plaintext, whose length is set first. SOFT_SM2_E_RANGE for a ciphertext
// without plaintext or with C1 at infinity; SOFT_SM2_E_DECRYPT, with the plaintext buffer
// zeroed, when C1 is not a point of the curve or C3 does not match.
int SM2_Dec(const SoftSm2PrivateKey* pKey, const BYTE* pbCipher, ULONG cbCipher, BYTE* pbPlain,
            ULONG* pcbPlain);
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) into 32 bytes. 0, or SOFT_SM2_E_RANGE
// for an id too long for its 16-bit bit length.
int soft_SM2_GetZ(const SoftSm2PublicKey* pKey, const BYTE* pbId, ULONG cbId, BYTE* pbZ);
