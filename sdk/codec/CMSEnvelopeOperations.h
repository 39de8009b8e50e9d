// SM2 digital envelopes (CMS enveloped data with one key-transport recipient named by its subject
// key identifier) and the DER SM2Cipher value: taking them apart.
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
