// RSA PKCS#1 v1.5 on the OpenSSL side: the algorithm identifiers of the signed-data writer and
// the verification of an attached signature file whose content is hashed straight from the
// file. Verification checks the signature against the embedded certificate only: no chain,
// validity time or key usage is judged.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"
#include "sdk/codec/OpenSSLPtr.h"

#include <cstdint>
#include <cstdio>
#include <openssl/x509.h>

struct PKCS7SignerAttributes;

// Size of the arrays GetAlgOIDbyHashNID hands out.
inline constexpr size_t ALG_OID_BUFFER_SIZE = 512;

// The digest algorithm and digest encryption algorithm (rsaEncryption) OIDs of a hash NID
// (MD5 4, SHA-1 64, SHA-256 672, SHA-384 673, SHA-512 674) as NUL-terminated dotted texts in
// two new zeroed 512-byte arrays. -1 for any other NID.
ErrorCode GetAlgOIDbyHashNID(int nHashNID, char** ppszDigestAlgOID, char** ppszDigestEncAlgOID);

// The digest of an OpenSSL NID, owned by the caller; SM3 (OpenSSL's NID_sm3, or the toolkit's
// own number SMNID_SM3 that its callers pass) is always the system's own. Null for none.
EvpMdPtr FetchDigestByNID(int nNID);

// PKCS#1 v1.5 verification of a ready digest with the certificate's RSA key: 0, NTE_BAD_SIGNATURE
// when it does not match, -1 for a key that is not RSA or an OpenSSL failure.
ErrorCode RSA_VerifyDigest_PKCS1_ByX509(X509* pX509, int nHashNID, const BYTE* pbyDigest,
                                        int nDigestSize, const BYTE* pbySignature,
                                        int nSignatureSize);

// The digest of the next cbBytes bytes of the stream, read in 16 KiB blocks, in a new array.
// NTE_BAD_ALGID for a NID without a digest; 30 when the stream ends early or fails (a read
// that yields nothing ends the loop); -1 for an OpenSSL failure.
ErrorCode CalculateFileDataHash(BYTE** ppbyDigest, int* pnDigestSize, FILE* fpFile,
                                uint64_t cbBytes, int nHashNID);

// PKCS#1 v1.5 verification of the next cbContent bytes of the stream with the certificate's
// RSA key: 0 when the signature matches, NTE_BAD_SIGNATURE when it does not, -1 for a key that
// is not RSA or an OpenSSL failure; the hashing codes as CalculateFileDataHash. With signed
// attributes, their message digest must be the content's (else CRYPT_E_HASH_VALUE) and the
// signature is checked over the digest of their DER SET.
ErrorCode RSA_VerifyFileData_PKCS1_ByX509(FILE* fpFile, const BYTE* pbySignature,
                                          uint64_t cbContent, X509* pX509, int nHashNID,
                                          int nSignatureSize,
                                          const PKCS7SignerAttributes* pAttributes = nullptr);

// The same with the certificate as DER (-1 when it does not parse).
ErrorCode
RSA_VerifyFileData_PKCS1_ByDERCertContent(const BYTE* pbyCertData, FILE* fpFile, uint64_t cbContent,
                                          int nCertDataSize, int nHashNID, const BYTE* pbySignature,
                                          int nSignatureSize,
                                          const PKCS7SignerAttributes* pAttributes = nullptr);

// Verifies an attached RSA signature file: the file is taken apart without loading the content,
// which is then hashed straight from the file with the digest the SignerInfo names; signed
// attributes are checked as above. 0 when the signature matches; E_INVALIDARG without a stream;
// VELM_E_INVALID_PKCS7_FORMAT for a file of another shape; CRYPT_E_AUTH_ATTR_MISSING or
// CRYPT_E_HASH_VALUE for signed attributes without the content's message digest; E_FAIL for a
// digest OID OpenSSL cannot map; NTE_BAD_ALGID, NTE_BAD_SIGNATURE, 0x8007001E for content cut
// short, -1 for an OpenSSL failure or a key that is not RSA. The stream's position is changed.
ErrorCode VerifyFileRSASignature_PKCS7Attached(FILE* fpSignatureFile);
