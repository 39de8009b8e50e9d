// Taking apart and checking the signed data of a PDF signature or of a time-stamp token:
// finding one attribute in a signed or unsigned attribute block, hashing by OpenSSL digest NID
// (the toolkit's own SM3 number 922 included), and verifying RSA and SM2 signatures, plain or
// over signed attributes. Signatures are checked against the certificate they name only: no
// chain, time or key usage is judged. Returns 0; VELM_E_INVALID_PKCS7_FORMAT,
// VELM_E_ASN1_DECODE_FAILED, NTE_BAD_SIGNATURE, NTE_BAD_DATA, NTE_BAD_ALGID, 87, or -1 for memory
// and OpenSSL failures. Arrays handed out are new[] arrays the caller frees with delete[].
// (The signed data itself is taken apart by sdk/codec's ParsePKCS7Signature.)
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

// The messageDigest attribute of signed attributes.
inline constexpr char MESSAGE_DIGEST_ATTRIBUTE_OID[] = "1.2.840.113549.1.9.4";

// The content of the attrValues SET (the DER of its values) of the first attribute of the given
// type in a [0] or [1] attribute block. Every attribute before it must be well formed.
ErrorCode ParseSignedUnsignedAttributes(const BYTE* pbyAttributes, int nAttributesSize,
                                        const char* pszAttributeType, BYTE** ppbyValue,
                                        int* pnValueSize);

// The digest of the data by OpenSSL digest NID (4, 64, 672 to 674; 922 or NID_sm3 for SM3).
ErrorCode CalculateDataHash(const BYTE* pbyData, int nDataSize, int nHashNID, BYTE** ppbyHash,
                            int* pnHashSize);

// RSA PKCS#1 v1.5 verification of the data's digest with the certificate's key.
ErrorCode RSA_VerifyDataSignature_PKCS1_ByX509(const BYTE* pbyData, int nDataSize, X509* pX509,
                                               int nHashNID, const BYTE* pbySignature,
                                               int nSignatureSize);
ErrorCode RSA_VerifyDataSignature_DERPKCS1_ByDERCert(const BYTE* pbyData, int nDataSize,
                                                     const BYTE* pbyCertData, int nCertDataSize,
                                                     int nHashNID, const BYTE* pbySignature,
                                                     int nSignatureSize);

// The 64-octet r || s of an SM2 PKCS#1 signature given as those 64 octets or as a DER
// SEQUENCE { r, s } of 66 to 72 octets, in a new[] array; NTE_BAD_SIGNATURE for any other size.
ErrorCode GetRawSM2Signature(const BYTE* pbySignature, int nSignatureSize, BYTE** ppbyRawSignature);

// SM2 verification of SM3(Z || data) with the certificate's key; the signature as 64 octets
// r || s or as a DER SEQUENCE { r, s } of 66 to 72 octets.
ErrorCode VerifySignature_DERPKCS1_ByCert(const BYTE* pbyData, int nDataSize,
                                          const BYTE* pbyCertData, int nCertDataSize,
                                          const BYTE* pbySignature, int nSignatureSize);

// A SignerInfo with signed attributes: the messageDigest attribute must be the content's digest,
// and the signature must cover the attribute block as a DER SET OF. SM2 for signature OIDs under
// 1.2.156.10197, RSA otherwise. The OID lengths are not read. A missing certificate (no
// certificate of the signature matched the signer) fails.
ErrorCode VerifySignature_PKCS7WithSignedAttributes(
    const BYTE* pbyCertData, int nCertDataSize, const BYTE* pbySignature, int nSignatureSize,
    const BYTE* pbyContent, int nContentSize, const char* pszDigestAlgOID, int nDigestAlgOIDLength,
    const char* pszDigestEncAlgOID, int nDigestEncAlgOIDLength, const BYTE* pbySignedAttrs,
    int nSignedAttrsSize);

// Every SignerInfo of an OpenSSL PKCS#7 against the certificate it names by issuer and serial
// number. pContent is the detached content (null for an attached signature); it is read to its
// end and stays the caller's. 0 when all verify, -1 otherwise (OpenSSL's error queue says why).
ErrorCode VerifyPKCS7SignerInfos(PKCS7* pPKCS7, BIO* pContent);
