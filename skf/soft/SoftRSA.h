// RSA on caller-supplied keys, the PKCS#1 private-key reader and the hex formatter of the log.
// RSA here is the bare primitive (no padding); the callers pad and unpad. Numbers outside the
// arithmetic are big-endian bytes. Nothing here touches the device, the log or global state.
#pragma once

#include "platform/core/WinTypes.h"

inline constexpr ULONG SOFT_RSA_MAX_BITS = 2048;
inline constexpr ULONG SOFT_RSA_MIN_BITS = 1024;
inline constexpr ULONG SOFT_RSA_MAX_MODULUS_BYTES = SOFT_RSA_MAX_BITS / 8;
inline constexpr ULONG SOFT_RSA_MAX_PRIME_BYTES = SOFT_RSA_MAX_MODULUS_BYTES / 2;
inline constexpr ULONG SOFT_RSA_PUBLIC_EXPONENT = 65537;

// Results besides 0.
inline constexpr int SOFT_RSA_E_DATA = 0x0401;        // input not below the modulus
inline constexpr int SOFT_RSA_E_KEY = 0x0406;         // key record inconsistent or unusable
inline constexpr int SOFT_RSA_E_MODULUS_LEN = 0x0407; // key size outside 1024..2048 bits
inline constexpr int SOFT_RSA_E_FAILURE = -1;         // allocation or library failure

// Values right-aligned in their fields.
struct SoftRsaPublicKey {
    ULONG bits;
    BYTE modulus[SOFT_RSA_MAX_MODULUS_BYTES];
    BYTE exponent[SOFT_RSA_MAX_MODULUS_BYTES];
};

struct SoftRsaPrivateKey {
    ULONG bits;
    BYTE modulus[SOFT_RSA_MAX_MODULUS_BYTES];
    BYTE publicExponent[SOFT_RSA_MAX_MODULUS_BYTES];
    BYTE privateExponent[SOFT_RSA_MAX_MODULUS_BYTES];
    BYTE prime[2][SOFT_RSA_MAX_PRIME_BYTES];         // p (the larger), q
    BYTE primeExponent[2][SOFT_RSA_MAX_PRIME_BYTES]; // d mod (p - 1), d mod (q - 1)
    BYTE coefficient[SOFT_RSA_MAX_PRIME_BYTES];      // q^-1 mod p
};

// The order of the values in a parsed key, which is also the order of the DER INTEGERs.
enum SoftRsaKeyValue {
    RSA_VALUE_MODULUS,
    RSA_VALUE_PUBLIC_EXPONENT,
    RSA_VALUE_PRIVATE_EXPONENT,
    RSA_VALUE_PRIME1,
    RSA_VALUE_PRIME2,
    RSA_VALUE_EXPONENT1,
    RSA_VALUE_EXPONENT2,
    RSA_VALUE_COEFFICIENT,
    RSA_VALUE_COUNT
};

// A parsed PKCS#1 private key: the fields of SoftRsaPrivateKey, but each value left-aligned (the
// form the device's import takes), followed by each value's length so that a short value (e,
// or d with a leading zero byte) can be right-aligned again without guessing.
struct SoftRsaParsedKey {
    ULONG bits; // 1024 or 2048
    BYTE modulus[SOFT_RSA_MAX_MODULUS_BYTES];
    BYTE publicExponent[SOFT_RSA_MAX_MODULUS_BYTES];
    BYTE privateExponent[SOFT_RSA_MAX_MODULUS_BYTES];
    BYTE prime[2][SOFT_RSA_MAX_PRIME_BYTES];
    BYTE primeExponent[2][SOFT_RSA_MAX_PRIME_BYTES];
    BYTE coefficient[SOFT_RSA_MAX_PRIME_BYTES];
    ULONG valueLength[RSA_VALUE_COUNT];
};

// input^e mod n into exactly (bits + 7) / 8 bytes of pbOut (at least 256 bytes). 0,
// SOFT_RSA_E_DATA when the input is not below n, SOFT_RSA_E_KEY for a key whose n is zero, even
// or longer than bits, SOFT_RSA_E_MODULUS_LEN for bits above 2048.
int soft_RSA_PublicEncrypt(BYTE* pbOut, ULONG* pcbOut, const BYTE* pbIn, ULONG cbIn,
                           const SoftRsaPublicKey* pKey);
// input^d mod n by the Chinese remainder theorem, in constant time with blinding. The same
// results as the public operation; a key whose parts do not belong together is SOFT_RSA_E_KEY.
int soft_RSA_PrivateDecrypt(BYTE* pbOut, ULONG* pcbOut, const BYTE* pbIn, ULONG cbIn,
                            const SoftRsaPrivateKey* pKey);
// A new key pair with e = 65537, n of exactly bits bits and p > q, into records the caller
// cleared. 0, SOFT_RSA_E_MODULUS_LEN, or SOFT_RSA_E_FAILURE.
int RSA_GenerateKey(ULONG bits, SoftRsaPublicKey* pPublic, SoftRsaPrivateKey* pPrivate);

// Reads an RSAPrivateKey (PKCS#1 DER) into a record the caller cleared. 0, or NTE_BAD_DATA for
// anything that is not such a key of at most 2048 bits; then the record is wiped.
HRESULT DerDecodeRSAKey(const BYTE* pbDer, ULONG cbDer, SoftRsaParsedKey* pKey);
// The parsed key as the RSA operations read it: each value right-aligned by its length.
// 0, or NTE_BAD_DATA when a length does not fit its field.
HRESULT RightAlignRSAKey(const SoftRsaParsedKey* pParsed, SoftRsaPrivateKey* pKey);
// Reads the INTEGER whose length octets start at *pOffset (an offset into pbDer) into a field
// of cbField bytes, left-aligned and without DER's sign byte, and moves *pOffset past it.
// 0, or NTE_BAD_DATA when it runs past cbDer or does not fit the field.
HRESULT DerReadInteger(const BYTE* pbDer, ULONG cbDer, ULONG* pOffset, BYTE* pbField, ULONG cbField,
                       ULONG* pcbValue);

// The hex text buffer of the log.
inline constexpr ULONG HEX_TEXT_BUFFER_SIZE = 40960;
// Upper-case hexadecimal, no separators, into a cleared 40960-byte buffer. 0, or -1 when the
// output is null or the text and its terminating zero do not fit (more than 20479 bytes).
int FormatHexUpper(const BYTE* pbData, ULONG cbData, char* szOut);
