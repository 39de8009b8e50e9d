// RFC 3161 messages of the PDF control's time-stamp client: the TimeStampReq it posts, and the
// checks of the authority's TimeStampResp and of the token down to the TSTInfo, whose contents
// (time, imprint, serial) the caller reads. Returns 0; VELM_E_ASN1_DECODE_FAILED for every
// structural fault; VELM_E_TIMESTAMP_REQUEST_FAILED when the authority did not grant the
// request; -1 for memory; the DER engine's codes. Arrays handed out are new[] arrays the caller
// frees with delete[]; nothing is handed out on failure.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ASN1EngineEx.h"
#include "sdk/codec/ErrorCode.h"

// id-ct-TSTInfo, the content type of a time-stamp token's signed content.
inline constexpr char TSTINFO_CONTENT_TYPE_OID[] = "1.2.840.113549.1.9.16.1.4";

// MessageImprint { AlgorithmIdentifier { hash OID, NULL }, OCTET STRING hash }.
ErrorCode ConstructNode_MessageImprint(const char* pszHashAlgOID, const BYTE* pbyHash,
                                       int nHashSize, NodeEx** ppNode);
// TimeStampReq { version 1, messageImprint, [nonce,] certReq TRUE }. The version, policy,
// certReq flag and extensions are not read: the request is always version 1, without policy or
// extensions, and asks for the certificate. A nonce, when given, is written as a positive
// INTEGER in its place before certReq so that the response can be matched with the request.
ErrorCode ConstructNode_TimeStampReq(int nVersion, const char* pszHashAlgOID, const BYTE* pbyHash,
                                     int nHashSize, const char* pszReqPolicy,
                                     const ULONGLONG* pullNonce, BOOL bCertReq,
                                     const void* pvExtensions, NodeEx** ppNode);
// The DER of that request.
ErrorCode Encode_TimeStampReq(int nVersion, const char* pszHashAlgOID, const BYTE* pbyHash,
                              int nHashSize, const char* pszReqPolicy, const ULONGLONG* pullNonce,
                              BOOL bCertReq, const void* pvExtensions, BYTE** ppbyEncoded,
                              int* pnEncodedSize);

// Checks a TimeStampResp { PKIStatusInfo, timeStampToken }: the status must be granted (0) or
// grantedWithMods (1), and the token a two-element SEQUENCE. Hands out the token's whole DER
// when both out pointers are given.
ErrorCode Decode_TimeStampResp(const BYTE* pbyResponse, int nResponseSize, BYTE** ppbyToken,
                               int* pnTokenSize);
// Checks a token down to its encapsulated content, which must be of type id-ct-TSTInfo held in
// one primitive OCTET STRING, and hands out that TSTInfo DER. With an out pointer null only the
// outer ContentInfo and SignedData shape is checked.
ErrorCode Decode_TimeStampToken(const BYTE* pbyToken, int nTokenSize, BYTE** ppbyTSTInfo,
                                int* pnTSTInfoSize);
