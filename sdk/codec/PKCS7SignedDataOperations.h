// PKCS#7 (RFC 2315) SignedData as the toolkit writes and reads it for attached file signatures,
// in an RSA and an SM2 profile, and the SM2 signature value SM2Q1 ::= SEQUENCE { r INTEGER,
// s INTEGER }. Functions return 0, -1, VELM_E_INVALID_PKCS7_FORMAT for a signature of another
// shape, 87 for a bad signature type or size, or the code of a lower step. Arrays handed out
// are new[] arrays the caller frees with delete[]; nothing is handed out on failure.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ASN1EngineEx.h"
#include "sdk/codec/ErrorCode.h"

#include <cstdio>
#include <memory>

inline constexpr int SM2_RAW_RS_SIZE = 64;

// How a SignerInfo ends: the signature type of the writer.
inline constexpr int PKCS7_SIGNATURE_OCTET_STRING = 0;          // the raw value (RSA PKCS#1)
inline constexpr int PKCS7_SIGNATURE_SM2_INTEGERS = 256;        // r and s as two INTEGERs
inline constexpr int PKCS7_SIGNATURE_SM2Q1 = 512;               // SM2Q1 as one element
inline constexpr int PKCS7_SIGNATURE_SM2Q1_OCTET_STRING = 1024; // OCTET STRING of the SM2Q1 DER

// The object identifiers of the two profiles.
inline constexpr char PKCS7_RSA_SIGNED_DATA_OID[] = "1.2.840.113549.1.7.2";
inline constexpr char PKCS7_RSA_DATA_OID[] = "1.2.840.113549.1.7.1";
inline constexpr char PKCS7_SM2_SIGNED_DATA_OID[] = "1.2.156.10197.6.1.4.2.2";
inline constexpr char PKCS7_SM2_DATA_OID[] = "1.2.156.10197.6.1.4.2.1";
inline constexpr char PKCS7_SM3_OID[] = "1.2.156.10197.1.401";
inline constexpr char PKCS7_SM2_SIGNATURE_OID[] = "1.2.156.10197.1.301.1";

// Writes ContentInfo { content type, [0] SignedData } at the output's position: version 1, one
// digest algorithm, the whole source file (from offset 0, whatever its position) as attached
// content, the signer's certificate, and one SignerInfo (issuer and serial number of that
// certificate, the two algorithms with NULL parameters, the signature in the given form).
// *pnEncodedSize (when given) receives the octets written. On failure the output is cut back
// to where it was. The source is read from the open stream the caller hashed.
ErrorCode Encode_PKCS7Signature(const char* pszContentType, const char* pszEncapsulatedContentType,
                                const BYTE* pbyCertData, int nCertDataSize, FILE* fpSourceFile,
                                const char* pszDigestAlgOID, const char* pszDigestEncAlgOID,
                                const BYTE* pbyRawSignature, int nRawSignatureSize,
                                int nSignatureType, FILE* fpOutFile, DWORD* pnEncodedSize);

// Node builders. A builder owns the nodes it is given once it succeeds; when it fails they
// stay the caller's.
// A SEQUENCE leaf whose value is the issuer Name DER followed by the serial INTEGER DER.
ErrorCode ConstructNode_IssuerAndSerialNumber(const BYTE* pbyIssuer, int nIssuerSize,
                                              const BYTE* pbySerialNumber, int nSerialNumberSize,
                                              NodeEx** ppNode);
// SM2Q1 from 32-octet r and s.
ErrorCode ConstructNode_SM2Q1(const BYTE* pbyR, const BYTE* pbyS, NodeEx** ppNode);
// The SignerInfo without signed attributes; pUnsignedAttributes (the [1] node of unsigned
// attributes, or null) is joined last, and stays the caller's when construction fails.
ErrorCode ConstructNode_SignerInfo(const char* pszDigestAlgOID, const char* pszDigestEncAlgOID,
                                   NodeEx* pIssuerAndSerialNumber, const BYTE* pbyRawSignature,
                                   int nRawSignatureSize, int nSignatureType, NodeEx** ppNode,
                                   NodeEx* pUnsignedAttributes = nullptr);
// SignedData with the whole source file as attached content.
ErrorCode ConstructNode_SignedData(const char* pszEncapsulatedContentType, FILE* fpSourceFile,
                                   const char* pszDigestAlgOID, const BYTE* pbyCertData,
                                   int nCertDataSize, NodeEx* pSignerInfos, NodeEx** ppNode);
// SignedData whose content, when bAttached is set, is copied from memory or else read from the
// whole source file when the tree is written; detached, the contentInfo holds the content type
// only and neither source is looked at. Attached without either source: -1.
ErrorCode ConstructNode_SignedData(const char* pszDigestAlgOID,
                                   const char* pszEncapsulatedContentType,
                                   const BYTE* pbySourceData, int nSourceDataSize,
                                   FILE* fpSourceFile, BOOL bAttached, const BYTE* pbyCertData,
                                   int nCertDataSize, NodeEx* pSignerInfos, NodeEx** ppNode);

// What a whole signature is built from. The content is taken as ConstructNode_SignedData takes
// it; pUnsignedAttributes (or null) ends the SignerInfo.
struct PKCS7SignatureParts {
    const char* pszContentType = nullptr;
    const char* pszEncapsulatedContentType = nullptr;
    const BYTE* pbyCertData = nullptr;
    int nCertDataSize = 0;
    const BYTE* pbySourceData = nullptr;
    int nSourceDataSize = 0;
    FILE* fpSourceFile = nullptr;
    BOOL bAttached = FALSE;
    const char* pszDigestAlgOID = nullptr;
    const char* pszDigestEncAlgOID = nullptr;
    const BYTE* pbyRawSignature = nullptr;
    int nRawSignatureSize = 0;
    int nSignatureType = PKCS7_SIGNATURE_OCTET_STRING;
    NodeEx* pUnsignedAttributes = nullptr;
};
// The ContentInfo tree of a signature with one signer and its certificate. On success the
// unsigned-attribute node belongs to the tree; on failure it is the caller's again.
ErrorCode ConstructNode_PKCS7Signature(const PKCS7SignatureParts& parts, NodeEx** ppRoot);

// SM2Q1 of 32-octet r and s: 70 to 72 octets.
ErrorCode Encode_SM2Q1(const BYTE* pbyR, const BYTE* pbyS, BYTE** ppbySM2Q1, int* pnSM2Q1Size);
// The 64-octet r || s of an SM2Q1 of 66 to 72 octets.
ErrorCode Decode_SM2Q1(const BYTE* pbySM2Q1, int nSM2Q1Size, BYTE** ppbyRawSignature,
                       int* pnRawSignatureSize);

// Takes a SignedData in memory apart. Each out pair is optional. The certificate is the only
// one the signature carries, or the one whose issuer and serial number are the signer's; the
// signature is r || s for SM2 and the PKCS#1 value for RSA; the content (attached only) is
// followed in its array by one zero octet that the length does not count.
ErrorCode ParsePKCS7Signature(const BYTE* pbyDER, int nDERSize, BYTE** ppbyCertData,
                              int* pnCertDataSize, BYTE** ppbySignature, int* pnSignatureSize,
                              BYTE** ppbyContent, int* pnContentSize);
// The same, and also (each pair optional) the SignerInfo's digest and signature algorithms as
// zero-terminated dotted texts (lengths without the zero), and the whole [0] signed-attribute and
// [1] unsigned-attribute elements when the SignerInfo has them.
ErrorCode ParsePKCS7Signature(const BYTE* pbyDER, int nDERSize, BYTE** ppbyCertData,
                              int* pnCertDataSize, BYTE** ppbySignature, int* pnSignatureSize,
                              BYTE** ppbyContent, int* pnContentSize, char** ppszDigestAlgOID,
                              int* pnDigestAlgOIDLength, char** ppszDigestEncAlgOID,
                              int* pnDigestEncAlgOIDLength, BYTE** ppbySignedAttrs,
                              int* pnSignedAttrsSize, BYTE** ppbyUnsignedAttrs,
                              int* pnUnsignedAttrsSize);

// VELM_OK when the certificate ParsePKCS7Signature hands out is the one the SignerInfo's
// issuerAndSerialNumber names (a lone certificate is handed out without that check);
// VELM_E_INVALID_PKCS7_FORMAT otherwise.
ErrorCode CheckPKCS7SignerCertificate(const BYTE* pbyDER, int nDERSize);

// The same over a signature file that may be far larger than memory: the attached content is
// described by its offset and length instead of being read, and the two algorithms come as
// dotted texts. A detached signature is refused. The stream's position is restored.
ErrorCode ParsePKCS7AttachedSignatureFile(FILE* fpSignatureFile, BYTE** ppbyCertData,
                                          int* pnCertDataSize, BYTE** ppbySignature,
                                          int* pnSignatureSize, ULONGLONG* pullContentOffset,
                                          DWORD* pnContentLength, char** ppszDigestAlgOID,
                                          int* pnDigestAlgOIDLength, char** ppszDigestEncAlgOID,
                                          int* pnDigestEncAlgOIDLength);

// What a verifier needs of the first SignerInfo beyond the signature: its digest algorithm,
// how many signers the SignedData has and, when it carries signed attributes, the DER SET of
// them that the signature covers (the [0] re-tagged as SET) and the value of the message-digest
// attribute.
struct PKCS7SignerAttributes {
    std::unique_ptr<char[]> pszDigestAlgOID;
    DWORD nSignerCount = 0;
    std::unique_ptr<BYTE[]> pbySignedSet; // null when there are no signed attributes
    DWORD nSignedSetSize = 0;
    std::unique_ptr<BYTE[]> pbyMessageDigest;
    DWORD nMessageDigestSize = 0;
};

// Reads them from a SignedData in memory or in a file (whose position is restored). A
// certificate that is not the one the SignerInfo names (issuer and serial number, or subject
// key identifier) is refused with CRYPT_E_NOT_FOUND. Signed attributes without exactly one
// message digest (a single OCTET STRING) and one content type are refused with
// CRYPT_E_AUTH_ATTR_MISSING, a content type other than the encapsulated content's with
// CRYPT_E_UNEXPECTED_MSG_TYPE, attributes that are no DER SET with VELM_E_INVALID_PKCS7_FORMAT.
ErrorCode ReadPKCS7SignerAttributes(const BYTE* pbyDER, int nDERSize,
                                    PKCS7SignerAttributes* pAttributes);
ErrorCode ReadPKCS7SignerAttributesFile(FILE* fpSignatureFile, PKCS7SignerAttributes* pAttributes);

// 0 when the signed attributes' message digest is the given digest of the content,
// CRYPT_E_HASH_VALUE when it is not.
ErrorCode CheckMessageDigest(const PKCS7SignerAttributes& attributes, const BYTE* pbyDigest,
                             int nDigestSize);
