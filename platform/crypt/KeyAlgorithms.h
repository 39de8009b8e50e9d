// The RSA and SM2 operations of the software providers, over OpenSSL's default provider, with
// CryptoAPI's byte orders and blob layouts. Results are HRESULTs (S_OK on success).
#pragma once

#include "platform/crypt/CryptInternal.h"

namespace crypt_detail {

enum class KeyFamily { Rsa, Sm2 };

// A new key pair; RSA of the given size, SM2 on its curve.
HRESULT GenerateKeyPair(KeyFamily family, DWORD dwBits, EvpPkeyPtr& key);
// PKCS#8 DER of a private key, and back (SM2 keys come back as SM2 keys).
HRESULT EncodePrivateKey(EVP_PKEY* key, SecretBytes& der);
HRESULT DecodePrivateKey(const SecretBytes& der, KeyFamily family, EvpPkeyPtr& key);
// A key from PKCS#8 DER, read as an RSA key only when `rsa`; null when it is none.
EvpPkeyPtr KeyFromPkcs8Der(const BYTE* pb, size_t cb, bool rsa);
// The family of a key, false for anything else.
bool FamilyOf(EVP_PKEY* key, KeyFamily& family);
// The key as an SM2 key (the same key when it is one already).
HRESULT AsSm2Key(EVP_PKEY* key, EvpPkeyPtr& sm2);

// An SM2 key from its point 04 || x || y, with the private scalar d when given.
inline constexpr size_t SM2_POINT_BYTES = 65;
HRESULT Sm2KeyFromPoint(const BYTE point[SM2_POINT_BYTES], const BIGNUM* d, EvpPkeyPtr& key);

// The OpenSSL name of a CryptoAPI hash, or null.
const char* DigestName(ALG_ID algId);
// Z of GM/T 0003 for the default identity "1234567812345678".
HRESULT Sm2ZValue(EVP_PKEY* key, std::vector<BYTE>& z);

// RSA: PKCS#1 v1.5 over the digest with its DigestInfo (none with bNoHashOid), the signature
// least significant byte first. SM2: the digest is e; r and s each 32 bytes little-endian.
HRESULT SignDigest(KeyFamily family, EVP_PKEY* key, ALG_ID hashAlg, const std::vector<BYTE>& digest,
                   bool bNoHashOid, std::vector<BYTE>& signature);
HRESULT VerifyDigest(KeyFamily family, EVP_PKEY* key, ALG_ID hashAlg,
                     const std::vector<BYTE>& digest, bool bNoHashOid, const BYTE* pbSignature,
                     size_t cbSignature);
// RSA: PKCS#1 v1.5 (OAEP with CRYPT_OAEP), ciphertext little-endian. SM2: x1||y1||C3||C2.
HRESULT DecryptData(KeyFamily family, EVP_PKEY* key, const BYTE* pb, size_t cb, DWORD dwFlags,
                    SecretBytes& plain);
HRESULT EncryptData(KeyFamily family, EVP_PKEY* key, const BYTE* pb, size_t cb, DWORD dwFlags,
                    std::vector<BYTE>& cipher);
// The size CryptEncrypt needs for cb bytes.
size_t EncryptedSize(KeyFamily family, EVP_PKEY* key, size_t cb);

// Key blobs (see WinCrypt.h for the layouts).
HRESULT ExportPublicKeyBlob(KeyFamily family, EVP_PKEY* key, ALG_ID algId, std::vector<BYTE>& blob);
HRESULT ExportRsaPrivateKeyBlob(EVP_PKEY* key, ALG_ID algId, SecretBytes& blob);
HRESULT ImportKeyBlob(const BYTE* pb, size_t cb, EvpPkeyPtr& key, KeyFamily& family, ALG_ID& algId,
                      bool& isPrivate);
// DER SubjectPublicKeyInfo of a key (SM2: id-ecPublicKey with the SM2 curve).
HRESULT PublicKeyInfoDer(KeyFamily family, EVP_PKEY* key, std::vector<BYTE>& der);

} // namespace crypt_detail
