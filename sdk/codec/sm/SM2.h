// SM2, the Chinese commercial elliptic-curve algorithm (GM/T 0003, GB/T 32918): signature,
// public-key encryption with its key derivation function, and key agreement, on the recommended
// 256-bit curve and on the test curve of the standard's worked examples. Curves are named by
// the toolkit's own numbers (SMObjects.h, either numbering); nothing else is accepted.
//
// Byte conventions: coordinates, private keys, digests e, r and s are 32-byte big-endian
// strings, left-padded with zeros. The raw ciphertext is 04 || x1 || y1 || C2 || C3 (97 bytes
// longer than the message). Results are 1 for success and 0 for failure unless noted; failures
// of bad arguments and library steps put an entry on OpenSSL's error queue.
#pragma once

#include <cstddef>
#include <openssl/bn.h>
#include <openssl/ec.h>

inline constexpr size_t SM2_FIELD_BYTES = 32;
inline constexpr size_t SM2_CIPHER_OVERHEAD = 97;
// The default user identity of GM/T 0009, used whenever signer and verifier agreed on none.
inline constexpr unsigned char SM2_DEFAULT_USER_ID[] = "1234567812345678";
inline constexpr size_t SM2_DEFAULT_USER_ID_LENGTH = 16;

// Where the per-operation random k comes from. The default (a null source) is OpenSSL's private
// random generator; a test hands the worked examples' k. The source writes 32 bytes; a value of
// 0 or not below the order is discarded and the source asked again. Returns 1, or 0 to fail.
struct SM2RandomSource {
    int (*pfnGetK)(void* pvContext, unsigned char* pbK);
    void* pvContext;
};

// Whether (x, y) is a point of the curve.
int _SM2_point_is_on_curve(const BIGNUM* x, const BIGNUM* y, int nid);

// Signature generation on a computed e with private key d in [1, n - 2]; a new (r, s) or null.
// Draws k again when r = 0, r + k = n or s = 0.
ECDSA_SIG* _SM2_sign(const BIGNUM* e, const BIGNUM* d, int nid);
ECDSA_SIG* SM2_SignWithSource(const BIGNUM* e, const BIGNUM* d, int nid,
                              const SM2RandomSource* pSource);
// The same on byte strings: e of any length read as a big-endian number, d of 32 bytes; r and s
// written as 32 bytes each. 1 or 0.
int SM2_SignBytes(int nid, const unsigned char* pbE, size_t cbE, const unsigned char* pbD,
                  const SM2RandomSource* pSource, unsigned char* pbR, unsigned char* pbS);
// 1 when (r, s) is a valid signature of e under (xA, yA), else 0.
int _SM2_verify(const ECDSA_SIG* sig, const BIGNUM* xA, const BIGNUM* yA, const BIGNUM* e, int nid);

// The number as 32 big-endian bytes; 0 (and 32 zero bytes) when it needs more.
int _SM2_GetBNBytes(const BIGNUM* bn, unsigned char* pbOut);
// Big-endian bytes into bn, reading at most the 32 leading bytes (the order's length).
int _SM2_Bytes2BN(const unsigned char* pbData, size_t cbData, BIGNUM* bn);

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) into 32 bytes.
int _SM2_CalculateZValue(const unsigned char* pbId, size_t cbId, const BIGNUM* a, const BIGNUM* b,
                         const BIGNUM* xG, const BIGNUM* yG, const BIGNUM* xA, const BIGNUM* yA,
                         unsigned char* pbZ);
// Z with the default identity on the recommended curve; X and Y are 32-byte strings.
int _SM2_CalculateDefaultZValue(const unsigned char* pbX, const unsigned char* pbY,
                                unsigned char* pbZ);
// e = SM3(Z || message) with Z of the default identity: what a signer signs.
int SM2_DigestWithDefaultZ(const unsigned char* pbX, const unsigned char* pbY,
                           const unsigned char* pbMessage, size_t cbMessage, unsigned char* pbE);

// Signature and verification on the recommended curve with 32-byte strings.
int _SM2_sign_ex(const unsigned char* pbE, const unsigned char* pbD, unsigned char* pbR,
                 unsigned char* pbS);
int _SM2_verify_ex(const unsigned char* pbR, const unsigned char* pbS, const unsigned char* pbX,
                   const unsigned char* pbY, const unsigned char* pbE);

// The key derivation function with SM3: klen bits (a multiple of 8) of SM3(Z || ct) blocks.
// 0 for klen 0.
int _SM2_KDF(const unsigned char* pbZ, size_t cbZ, size_t cbitsKey, unsigned char* pbOut);
// 1 when every byte is zero (also for length 0).
int _SM2_is_all_zero(const unsigned char* pbData, size_t cbData);

// Encrypts a non-empty message to (xP, yP) into cbMessage + 97 bytes of raw ciphertext.
int _SM2_encrypt(int nid, const unsigned char* pbMessage, size_t cbMessage, const BIGNUM* xP,
                 const BIGNUM* yP, unsigned char* pbOut);
int SM2_EncryptWithSource(int nid, const unsigned char* pbMessage, size_t cbMessage,
                          const BIGNUM* xP, const BIGNUM* yP, const SM2RandomSource* pSource,
                          unsigned char* pbOut);
// Decrypts raw ciphertext into cbCipher - 97 bytes. 1 only when it is well formed and C3
// matches (compared in constant time); otherwise the output is wiped.
int _SM2_decrypt(int nid, const unsigned char* pbCipher, size_t cbCipher, const BIGNUM* d,
                 unsigned char* pbOut);

// SM2 key agreement without confirmation on the recommended curve. The own keys are the
// ephemeral (r, R) and static (d, P) pairs; the peer's points are 64 bytes x || y each.
// nRole 1 puts the own Z first in the derivation. Writes klen / 8 bytes.
struct SM2KeyPairBytes {
    const unsigned char* pbPrivate; // 32 bytes
    const unsigned char* pbX;       // 32 bytes
    const unsigned char* pbY;       // 32 bytes
};
int SM2KE_compute_key(unsigned char* pbOut, size_t cbitsKey, const unsigned char* pbPeerR,
                      const unsigned char* pbPeerP, const SM2KeyPairBytes* pOwnEphemeral,
                      const SM2KeyPairBytes* pOwnStatic, int nRole);
// The same with explicit identities (the standard's worked example uses its own).
int SM2KE_ComputeKeyWithIds(unsigned char* pbOut, size_t cbitsKey, const unsigned char* pbPeerR,
                            const unsigned char* pbPeerP, const unsigned char* pbPeerId,
                            size_t cbPeerId, const SM2KeyPairBytes* pOwnEphemeral,
                            const SM2KeyPairBytes* pOwnStatic, const unsigned char* pbOwnId,
                            size_t cbOwnId, int nRole, int nid);

// The public key [d]G of a private key, as 32-byte strings.
int SM2_ComputePublicKey(int nid, const unsigned char* pbD, unsigned char* pbX, unsigned char* pbY);
