// Signing a document digest with the private key behind a certificate handle, whichever kind of
// key it is. Signatures come out big-endian: an RSA PKCS#1 signature as the standard has it, an
// SM2 signature as 64 bytes r || s. Buffers handed out are new[] arrays the caller frees with
// delete[]; nothing is handed out on failure.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "sdk/access/ui/CertHandle.h"
#include "sdk/codec/ErrorCode.h"
#include "sdk/codec/sm/SMObjects.h"

struct SKFCertEx;

// Digest NIDs a signer takes: OpenSSL's for MD5 and the SHA family, the toolkit's own for SM3.
inline constexpr int HASH_NID_MD5 = 4;
inline constexpr int HASH_NID_SHA1 = 64;
inline constexpr int HASH_NID_SHA256 = 672;
inline constexpr int HASH_NID_SHA384 = 673;
inline constexpr int HASH_NID_SHA512 = 674;
inline constexpr int HASH_NID_SM3 = SMNID_SM3;

// Sub-filter codes of a PDF signature: which /SubFilter is written and how the digest is signed.
enum SignatureSubFilter : int {
    SUBFILTER_PKCS7_DETACHED = 1,
    SUBFILTER_PKCS7_SHA1 = 2,
    SUBFILTER_SM2_DETACHED = 4,
    SUBFILTER_SM2_ATTACHED = 5,
    SUBFILTER_SM2_POLICY1_DETACHED = 6,
    SUBFILTER_SM2_POLICY1_ATTACHED = 7,
};

// Codes whose PKCS#7 carries the digest as its content: the key signs the digest's own hash.
bool IsAttachedSubFilter(int nSubFilter);

// The CryptoAPI hash algorithm of a digest NID; 0 for any other NID.
ALG_ID NidToAlgId(int nHashNID);

// The handler of slot 14: unmasks the handle's PIN for this one call, signs by the handle's
// kind, then masks the PIN again or, when it serves one signature only, wipes it.
ErrorCode ReaderDefaultHandler_SignHashPKCS1(CertHandle* pHandle, int nHashNID, const BYTE* pbyHash,
                                             int nHashSize, int nSubFilter, BYTE** ppbySignature,
                                             int* pnSignatureSize);

// One per kind of key.
ErrorCode SignHashPKCS1_RegCert(PCCERT_CONTEXT pCertContext, const char* pszPin, int nHashNID,
                                const BYTE* pbyHash, int nHashSize, int nSubFilter,
                                BYTE** ppbySignature, int* pnSignatureSize);
ErrorCode SignHashPKCS1_UnRegCert(PUNREGISTERED_CERT_CONTEXT pUnregistered, const char* pszPin,
                                  int nHashNID, const BYTE* pbyHash, int nHashSize, int nSubFilter,
                                  BYTE** ppbySignature, int* pnSignatureSize);
ErrorCode SignHashPKCS1_SM2SoftCert(const SM2SoftCert* pSoftCert, const char* pszPin, int nHashNID,
                                    const BYTE* pbyHash, int nHashSize, int nSubFilter,
                                    BYTE** ppbySignature, int* pnSignatureSize);
ErrorCode SignHashPKCS1_SKF(const SKFCertEx* pSKFCert, const char* pszPin, int nHashNID,
                            const BYTE* pbyHash, int nHashSize, int nSubFilter,
                            BYTE** ppbySignature, int* pnSignatureSize);
