// Opening SM2 envelopes with an SM2 file certificate, in software: the password opens the
// certificate's private key, which decrypts the session key (stored raw or as DER SM2Cipher, as
// fSM2EncEncodedType says; an envelope opens only with the form it was written in), and the
// SM4-CBC content comes out with it.
//
// The file certificate is an open stream holding its Base64 text, read whole; envelope files
// are open streams read from their current position, their content streamed into the output
// stream. Streams are neither opened nor closed here. Passwords are NUL-terminated UTF-8 and
// never traced; plaintexts are handed out in new[] arrays followed by one zero octet the length
// does not count, which the caller wipes before freeing.
//
// Results: 0; -1 for a failed step (a session key or content that does not decrypt included);
// 87 for a missing argument or an unknown fSM2EncEncodedType; 30 for a read error; 0xA0071103
// when the file certificate cannot be decoded; 0xA0071105 for an envelope of another shape or
// other algorithms, or an IV or session key that is not 16 octets; 0xA0071106 when the envelope
// is addressed to another certificate; 0xA0071108 when the password does not open the key.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ASN1EngineEx.h"
#include "sdk/codec/ErrorCode.h"

#include <cstdio>
#include <memory>

// The pieces of an SM2 envelope as the envelope decoders hand them out, freed with the record:
// the content itself from an envelope in memory, its node (still pointing into the file) from
// an envelope file.
struct SM2EnvelopeParts {
    std::unique_ptr<BYTE[]> keyID, encryptedKey, iv, content;
    std::unique_ptr<char[]> keyAlgorithm, contentAlgorithm;
    int nKeyID = 0, nEncryptedKey = 0, nIV = 0, nContent = 0;
    std::unique_ptr<NodeEx> contentNode;
};
// Decode_CMSEnvelopeData and Decode_CMSEnvelopeFile into the record, with their results.
ErrorCode DecodeSM2EnvelopeParts(const BYTE* pbyEnvelope, int nEnvelopeSize,
                                 SM2EnvelopeParts* pParts);
ErrorCode DecodeSM2EnvelopeFileParts(FILE* fpEnvelopeFile, SM2EnvelopeParts* pParts);

ErrorCode DecryptDerCMSEnvelopeData(FILE* fpSM2PFX, const char* pszPassword,
                                    const BYTE* pbyEnvelope, int nEnvelopeSize,
                                    int fSM2EncEncodedType, BYTE** ppbyPlainData,
                                    int* pnPlainDataSize);
// The same for the envelope's Base64 text.
ErrorCode DecryptBase64CMSEnvelopeData(FILE* fpSM2PFX, const char* pszPassword,
                                       const char* pszEnvelope, int nEnvelopeLength,
                                       int fSM2EncEncodedType, BYTE** ppbyPlainData,
                                       int* pnPlainDataSize);
// An envelope file into the output stream; on failure the output is cut back to where it was.
ErrorCode DecryptDerCMSEnvelopeFile(const char* pszPassword, FILE* fpPlainFile,
                                    FILE* fpEnvelopeFile, FILE* fpSM2PFX, int fSM2EncEncodedType);
