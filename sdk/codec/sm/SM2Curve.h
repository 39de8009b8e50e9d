// The two SM2 curves and the point operations the scheme code needs. Internal to the SM code.
#pragma once

#include "sdk/codec/sm/SMHandles.h"

#include <cstdint>
#include <openssl/bn.h>
#include <openssl/ec.h>

struct SM2Curve {
    int nid;            // SMNID_CHINA_SM2_256 or SMNID_CHINA_SM2_TEST_256
    EC_GROUP* group;    // shared, read-only after set-up
    const BIGNUM* n;    // order
    BN_MONT_CTX* montN; // Montgomery arithmetic modulo n; read-only after set-up too
    const BIGNUM* p;
    unsigned char a[32], b[32], xG[32], yG[32];
    // Fast constant-time arithmetic of the recommended curve; the test curve runs on
    // OpenSSL's generic prime-curve arithmetic.
    bool bFast;
};

// The curve of a number in either numbering; null for any other number.
const SM2Curve* GetSM2Curve(int nid);

// [k]G with a secret k in [1, n - 1]; coordinates as 32-byte strings.
bool SM2MulBase(const SM2Curve& curve, const BIGNUM* k, unsigned char* pbX, unsigned char* pbY,
                BN_CTX* ctx);
// [k]P with a secret k; P must be a valid point (checked by the caller).
bool SM2MulPoint(const SM2Curve& curve, const BIGNUM* k, const unsigned char* pbPX,
                 const unsigned char* pbPY, unsigned char* pbX, unsigned char* pbY, BN_CTX* ctx);
// [s]G + [t]P with public scalars; false also when the sum is the point at infinity.
bool SM2MulBaseAddPoint(const SM2Curve& curve, const BIGNUM* s, const BIGNUM* t,
                        const unsigned char* pbPX, const unsigned char* pbPY, unsigned char* pbX,
                        unsigned char* pbY, BN_CTX* ctx);
// Whether (x, y) is a point of the curve (coordinates below p).
bool SM2IsOnCurve(const SM2Curve& curve, const unsigned char* pbX, const unsigned char* pbY,
                  BN_CTX* ctx);
// An EC_POINT of the curve from 32-byte coordinates; null when it is not a point of the curve.
ECPointPtr SM2PointFromBytes(const SM2Curve& curve, const unsigned char* pbX,
                             const unsigned char* pbY, BN_CTX* ctx);
bool SM2PointToBytes(const SM2Curve& curve, const EC_POINT* point, unsigned char* pbX,
                     unsigned char* pbY, BN_CTX* ctx);

// Fast arithmetic of the recommended curve (SM2P256.cpp). Scalars and coordinates are 32-byte
// big-endian strings; the base and single-point multiplications run in constant time.
bool SM2P256_Available();
// Tests run both forms of the arithmetic: false forces the portable code, true the forms the
// processor has (MULX/ADX field multiplication, AVX2 table scans). Returns whether any of those
// is now in use. Not for use while other threads compute.
bool SM2P256_UseProcessorExtensions(bool bUse);
bool SM2P256_IsOnCurve(const unsigned char* pbX, const unsigned char* pbY);
bool SM2P256_MulBase(const unsigned char* pbK, unsigned char* pbX, unsigned char* pbY);
bool SM2P256_MulPoint(const unsigned char* pbK, const unsigned char* pbPX,
                      const unsigned char* pbPY, unsigned char* pbX, unsigned char* pbY);
// Signing: the private key's factors in Montgomery form modulo n, made once per key.
struct SM2P256SignKey {
    uint64_t dM[4];       // d
    uint64_t inverseM[4]; // (1 + d)^-1
};
// Whether 32 bytes are a scalar in [1, n - 1], in constant time.
bool SM2P256_IsScalarInRange(const unsigned char* pbK);
// For d in [1, n - 2]; false otherwise. The caller wipes the key.
bool SM2P256_PrepareSignKey(const unsigned char* pbD, SM2P256SignKey* pKey);
// (r, s) for the digest e (any 32-byte value) with k in [1, n - 1]: 1, 0 when k gives r = 0,
// r + k = n or s = 0 (draw again), -1 on failure.
int SM2P256_SignWithK(const SM2P256SignKey& key, const unsigned char* pbE, const unsigned char* pbK,
                      unsigned char* pbR, unsigned char* pbS);
// An SM2 signature with a prepared key of the recommended curve, e of at most 32 bytes read as a
// big-endian number, k from OpenSSL's private generator. 1 or 0, as SM2_SignBytes.
int SM2_SignPrepared(const SM2P256SignKey& key, const unsigned char* pbE, size_t cbE,
                     unsigned char* pbR, unsigned char* pbS);
// Whether (r, s) is a valid signature of e (any 32-byte value) under the public key P.
bool SM2P256_Verify(const unsigned char* pbE, const unsigned char* pbR, const unsigned char* pbS,
                    const unsigned char* pbPX, const unsigned char* pbPY);
bool SM2P256_MulBaseAddPoint(const unsigned char* pbS, const unsigned char* pbT,
                             const unsigned char* pbPX, const unsigned char* pbPY,
                             unsigned char* pbX, unsigned char* pbY);
