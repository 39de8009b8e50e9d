// SM2 digital envelopes (CMS enveloped data with one key-transport recipient named by its subject
// key identifier) and the DER SM2Cipher value: taking them apart, and the DER building blocks
// (object identifier, algorithm identifier, ContentInfo) that write them and the signed data.
//
// The decoders check the shape of the tree only; tags, versions and object identifiers are left
// to the caller, who compares the algorithm texts. Arrays handed out are allocated with new[] and
// released by the caller with delete[]; on failure nothing is handed out.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ASN1EngineEx.h"
#include "sdk/codec/ErrorCode.h"

#include <cstdio>

// The raw SM2 ciphertext x1 || y1 || C2 || C3 (96 + len(C2) octets) of a DER SM2Cipher
// SEQUENCE { XCoordinate, YCoordinate, HASH, CipherText }. The four elements are taken in order
// whatever their tags; x1 and y1 are right-aligned into 32 octets (a 33-octet value loses its
// first octet, a shorter one is padded with zeros). -1 for input that is not DER,
// VELM_E_ASN1_DECODE_FAILED for other than four elements, a coordinate over 33 octets or a
// HASH that is not 32 octets.
ErrorCode Decode_SM2Cipher(const BYTE* pbySM2Cipher, int nSM2CipherLength, BYTE** ppbyRawCipher,
                           int* pnRawCipherLength);

// Splits an envelope held in memory into the pieces that open it. Each piece is returned only
// when both its pointer and its length pointer are given:
// - the recipient's key identifier (the value of rid) and the encrypted key (the DER SM2Cipher);
// - the key- and content-encryption algorithms as zero-terminated dotted text, lengths without
//   the terminator;
// - the content-encryption parameters (for SM4, the 16 IV octets); none when that value is empty;
// - the encrypted content, followed in its array by one zero octet the length does not count;
//   a constructed encryptedContent gives the values of its children joined in order.
// -1 for input that is not DER, an object identifier with no text or a failed allocation;
// VELM_E_INVALID_CMS_ENVELOPE for a tree of another shape (an originatorInfo, several
// recipients, a rid that is not a leaf, an algorithm without parameters, ...).
ErrorCode Decode_CMSEnvelopeData(
    const BYTE* pbyEnvelope, int nEnvelopeLength, BYTE** ppbyRecipientKeyID,
    int* pnRecipientKeyIDLength, BYTE** ppbyEncryptedKey, int* pnEncryptedKeyLength,
    char** ppszKeyEncryptionAlgorithm, int* pnKeyEncryptionAlgorithmLength,
    char** ppszContentEncryptionAlgorithm, int* pnContentEncryptionAlgorithmLength,
    BYTE** ppbyContentEncryptionParameters, int* pnContentEncryptionParametersLength,
    BYTE** ppbyEncryptedContent, int* pnEncryptedContentLength);

// The same over an envelope file (opened in binary mode; its position is the same after the call
// as before, on success and on failure). Empty parameters come back as an empty array, and in
// place of the content the caller gets a copy of the encryptedContent node with its children
// (delete), which still refers to its place in the file, for streaming.
ErrorCode Decode_CMSEnvelopeFile(
    FILE* fpEnvelope, BYTE** ppbyRecipientKeyID, int* pnRecipientKeyIDLength,
    BYTE** ppbyEncryptedKey, int* pnEncryptedKeyLength, char** ppszKeyEncryptionAlgorithm,
    int* pnKeyEncryptionAlgorithmLength, char** ppszContentEncryptionAlgorithm,
    int* pnContentEncryptionAlgorithmLength, BYTE** ppbyContentEncryptionParameters,
    int* pnContentEncryptionParametersLength, NodeEx** ppEncryptedContentNode);

// ---- Writing ---------------------------------------------------------------------------------
// Object identifiers are dotted texts. A node constructor joins the nodes it is given under a
// new node and owns them when it succeeds; when it fails it frees only what it made, and the
// nodes passed in stay the caller's.

// The content octets of an object identifier, or with nWithTag non-zero its whole TLV (06).
ErrorCode Encode_ObjectIdentifier(const char* pszOID, int nWithTag, BYTE** ppbyEncoded,
                                  int* pnEncodedSize);
// The content octets of an AlgorithmIdentifier: the OID's TLV followed by the parameters, a
// complete TLV given as it is (05 00 for NULL).
ErrorCode Encode_AlgorithmIdentifier(const char* pszOID, const BYTE* pbyParameters,
                                     int nParametersSize, BYTE** ppbyEncoded, int* pnEncodedSize);
// An OBJECT IDENTIFIER leaf.
ErrorCode ConstructNode_ObjectIdentifier(const char* pszOID, NodeEx** ppNode);
// A SEQUENCE leaf holding the AlgorithmIdentifier content for exactly two parameter octets.
ErrorCode ConstructNode_AlgorithmIdentifier(const char* pszOID, const BYTE* pbyParameters,
                                            NodeEx** ppNode);
// KeyTransRecipientInfo: version 2, rid [0] the key identifier, keyEncryptionAlgorithm SM2
// encryption with the two parameter octets, encryptedKey.
ErrorCode ConstructNode_KeyTransRecipientInfo(const BYTE* pbyKeyAlgorithmParameters,
                                              const BYTE* pbyEncryptedKey, int nEncryptedKeySize,
                                              const BYTE* pbyRecipientKeyID,
                                              int nRecipientKeyIDSize, NodeEx** ppNode);
// EncryptedContentInfo: data, SM4 with the given parameters, and [0] the encrypted content;
// without content bytes the [0] leaf declares nEncryptedContentSize and holds nothing, so that
// the ciphertext can follow the encoding in a file.
ErrorCode ConstructNode_EncryptedContentInfo(const BYTE* pbyContentAlgorithmParameters,
                                             int nContentAlgorithmParametersSize,
                                             const BYTE* pbyEncryptedContent,
                                             int nEncryptedContentSize, NodeEx** ppNode);
// EnvelopedData: version 2, recipientInfos, encryptedContentInfo.
ErrorCode ConstructNode_EnvelopedData(NodeEx* pRecipientInfos, NodeEx* pEncryptedContentInfo,
                                      NodeEx** ppNode);
// ContentInfo: the content type and [0] EXPLICIT the content.
ErrorCode ConstructNode_ContentInfo(NodeEx* pContent, const char* pszContentType, NodeEx** ppNode);
// SM2Cipher from x1, y1 and C3 (32 octets each) and C2.
ErrorCode ConstructNode_SM2Cipher(const BYTE* pbyX1, const BYTE* pbyY1, const BYTE* pbyC3,
                                  const BYTE* pbyC2, int nC2Size, NodeEx** ppNode);
// The DER SM2Cipher of a raw ciphertext x1 || y1 || C2 || C3; 87 for 96 octets or fewer.
ErrorCode Encode_SM2Cipher(const BYTE* pbyRawCipher, int nRawCipherSize, BYTE** ppbySM2Cipher,
                           int* pnSM2CipherSize);
// The DER envelope around one recipient; without content bytes, the header of a file envelope
// whose ciphertext of nEncryptedContentSize octets follows.
ErrorCode Encode_CMSEnvelope(const BYTE* pbyContentAlgorithmParameters,
                             int nContentAlgorithmParametersSize, const BYTE* pbyEncryptedKey,
                             int nEncryptedKeySize, const BYTE* pbyRecipientKeyID,
                             int nRecipientKeyIDSize, const BYTE* pbyEncryptedContent,
                             int nEncryptedContentSize, BYTE** ppbyEnvelope, int* pnEnvelopeSize);
