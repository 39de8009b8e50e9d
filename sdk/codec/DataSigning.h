// SM2 signatures on the OpenSSL side, without any provider: the SM2 message digest
// e = SM3(Z || M), Z being the user hash of the signer's public key with the default identity,
// over data or a stretch of an open file; verification of a raw r || s signature, of an
// attached PKCS#7 SignedData in memory (DER or Base64) and of an attached signature file; and
// signing a file into an attached SignedData through one stream. Verification is the signature
// arithmetic against the embedded certificate only (its validity, chain and key usage are not
// judged), which must be the one the signer names (else CRYPT_E_NOT_FOUND); the signer's digest
// must be SM3 (else NTE_BAD_ALGID), and signed attributes, when present, must carry SM3 of the
// content as their message digest (else CRYPT_E_HASH_VALUE, or CRYPT_E_AUTH_ATTR_MISSING without
// one) and the encapsulated content's type as their content type (see ReadPKCS7SignerAttributes)
// and are what the signature covers.
//
// Results: 0; -1 for a failed SM2 or SM3 step and for a signature that does not verify; 87 for
// bad arguments; 30 for a failed file read; the codes of the lower steps unchanged.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"

#include <cstdint>
#include <cstdio>

inline constexpr int SM2_DIGEST_SIZE = 32;

// e = SM3(Z || data) into 32 octets; X and Y are the public key's 32-octet coordinates.
ErrorCode CalculateSM3Hash(const BYTE* pbyX, const BYTE* pbyY, const BYTE* pbyData, int nDataSize,
                           BYTE* pbyDigest);
// e = SM3(Z || the next nBytes octets of the file from its position), read in 16 KiB blocks.
ErrorCode CalculateSM3FileHash(const BYTE* pbyX, const BYTE* pbyY, FILE* fpSourceFile,
                               uint64_t nBytes, BYTE* pbyDigest);
// 0 when the 64-octet r || s signs the data under (X, Y).
ErrorCode VerifySignature_Raw(const BYTE* pbyX, const BYTE* pbyY, const BYTE* pbyData,
                              int nDataSize, const BYTE* pbySignature, int nSignatureSize);
struct PKCS7SignerAttributes;
// The first signer of an SM2 SignedData, as ReadPKCS7SignerAttributes read it, with its raw
// signature and the signer's key (X, Y), against the content: in memory, or the next nBytes of
// a stream from its position. Its digest must be SM3; with signed attributes the message digest
// must be SM3(content) and the signature covers their DER SET, otherwise the content itself.
ErrorCode VerifySM2Signer(const PKCS7SignerAttributes& attributes, const BYTE* pbyX,
                          const BYTE* pbyY, const BYTE* pbySignature, int nSignatureSize,
                          const BYTE* pbyContent, int nContentSize);
ErrorCode VerifySM2SignerOverStream(const PKCS7SignerAttributes& attributes, const BYTE* pbyX,
                                    const BYTE* pbyY, const BYTE* pbySignature, int nSignatureSize,
                                    FILE* fpContent, uint64_t nBytes);

// Verifies an attached SM2 SignedData; on success hands out the content and the signer's
// certificate where the pointers are given.
ErrorCode VerifySignature_DERPKCS7Attached(const BYTE* pbyDER, int nDERSize, BYTE** ppbyContent,
                                           int* pnContentSize, BYTE** ppbyCertData,
                                           int* pnCertDataSize);
// The same for its Base64 text; the verdict only.
ErrorCode VerifySignature_PKCS7Attached(const char* pszBase64, int nBase64Length);
// Verifies an attached SM2 signature file, hashing the content straight from the file.
ErrorCode VerifyFileSignature_PKCS7Attached(FILE* fpSignatureFile);

// The private-key operation of a signer: signs the digest (e for SM2, the hash for RSA) and
// hands back the raw signature (r || s for SM2, PKCS#1 for RSA) in a new[] array.
using PFN_SIGN_DIGEST = ErrorCode (*)(void* pvContext, const BYTE* pbyDigest, int nDigestSize,
                                      BYTE** ppbySignature, int* pnSignatureSize);

// Signs a whole file and writes its attached SignedData. The digest that is signed and the
// content copied into the signature are read from the same open stream. nHashNID selects the
// RSA profile with that digest (MD5, SHA-1, SHA-256, SHA-384, SHA-512); SIGN_PROFILE_SM2 (0)
// selects the SM2 profile (SM3 with Z of the certificate's key, signature type 1024).
inline constexpr int SIGN_PROFILE_SM2 = 0;
ErrorCode SignFileToPKCS7Attached(int nHashNID, const BYTE* pbyCertData, int nCertDataSize,
                                  FILE* fpSourceFile, PFN_SIGN_DIGEST pfnSign, void* pvContext,
                                  FILE* fpSignedFile, DWORD* pnEncodedSize);
