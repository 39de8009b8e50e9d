// The signed data the PDF control embeds in a document: one signer, its certificate, a signature
// the caller computed over the document hash (no signed attributes), the content only when
// attached, and optionally unsigned attributes such as the signer's time-stamp token. Built in
// memory; arrays handed out are new[] arrays the caller frees with delete[], and nothing is
// handed out on failure.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ASN1EngineEx.h"
#include "sdk/codec/ErrorCode.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"

#include <cstdio>

// How the signature value is written.
inline constexpr int SIGN_TYPE_RSA_PKCS1 = PKCS7_SIGNATURE_OCTET_STRING;
inline constexpr int SIGN_TYPE_SM2_RS = PKCS7_SIGNATURE_SM2_INTEGERS;
inline constexpr int SIGN_TYPE_SM2_Q1 = PKCS7_SIGNATURE_SM2Q1;
inline constexpr int SIGN_TYPE_SM2_OCTET_Q1 = PKCS7_SIGNATURE_SM2Q1_OCTET_STRING;

// id-aa-timeStampToken, the attribute that carries an RFC 3161 token.
inline constexpr char TIMESTAMP_TOKEN_ATTRIBUTE_OID[] = "1.2.840.113549.1.9.16.2.14";

// ContentInfo { pszContentType, [0] SignedData } for the signature. fpSourceFile and pvReserved
// are not read; with bAttached set the content bytes (which must then be given) are embedded.
// pUnsignedAttributes is the [1] node of ConstructNode_UnsignedAttributes_SingleItem or null: on
// success it belongs to the tree and is freed with it, on failure it stays the caller's. With
// ppbyEncoded null the tree is built and discarded and 0 returned.
// Returns 0; 87 for an unknown signature type or an SM2 signature that is not 64 octets r || s;
// -1 for memory or an attached signature without content; the codes of the lower steps.
ErrorCode Encode_PKCS7Signature(const BYTE* pbyCertData, int nCertDataSize,
                                const BYTE* pbySourceData, int nSourceDataSize, FILE* fpSourceFile,
                                BYTE bAttached, const char* pszContentType,
                                const char* pszEncapsulatedContentType, const char* pszDigestAlgOID,
                                const void* pvReserved, const char* pszDigestEncAlgOID,
                                const BYTE* pbyRawSignature, int nRawSignatureSize,
                                int nSignatureType, NodeEx* pUnsignedAttributes, BYTE** ppbyEncoded,
                                int* pnEncodedSize);

// Attribute { id-aa-timeStampToken, SET { the token's DER as given } }. The type text is not
// consulted: this attribute is the only one the signer adds.
ErrorCode ConstructNode_Attribute(const char* pszAttributeType, const BYTE* pbyValue,
                                  int nValueSize, NodeEx** ppNode);
// [1] IMPLICIT SET OF Attribute holding every non-null node of the list, in order. On success
// the nodes belong to the new node and their list entries are null; on failure the list is as
// it was.
ErrorCode ConstructNode_UnsignedAttributes(NodeEx** ppAttributes, int nAttributes, NodeEx** ppNode);
// The [1] node around one time-stamp token attribute.
ErrorCode ConstructNode_UnsignedAttributes_SingleItem(const char* pszAttributeType,
                                                      const BYTE* pbyToken, int nTokenSize,
                                                      NodeEx** ppNode);
