// The SM side of the toolkit's encryption: SM2 envelopes for one recipient (CMS enveloped data
// under the SM2 object identifiers, the recipient named by its subject key identifier, a random
// SM4 key encrypted with SM2 as a DER SM2Cipher, the content in SM4-CBC), SM2 encryption of a
// session key and SM4-CBC in memory. Functions return 0, an own code, -1 or a plain system
// number (CodecResult.h); arrays handed out are new[] arrays the caller frees with delete[].
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"

#include <cstdio>

inline constexpr int SM4_KEY_SIZE = 16;
inline constexpr int SM4_IV_SIZE = 16;
inline constexpr int SM4_BLOCK_SIZE = 16;

// How an envelope carries its SM2-encrypted session key: the raw ciphertext x1 || y1 || C2 || C3
// as SM2_Encrypt gives it, or that ciphertext as a DER SM2Cipher. An envelope opens only with
// the form it was written in.
inline constexpr int SM2_ENC_ENCODED_RAW = 0x10000;
inline constexpr int SM2_ENC_ENCODED_DER = 0x20000;

// SM4-CBC with PKCS#7 padding of n bytes (n > 0) under a 16-byte IV and key: (n div 16 + 1) * 16
// bytes. 87 for missing or empty data.
ErrorCode SM4_Encrypt_CBC(const BYTE* pbyIV, const BYTE* pbySymKey, const BYTE* pbyPlainData,
                          int nPlainDataSize, BYTE** ppbyCipherData, int* pnCipherDataSize);

// The reverse: 87 unless IV and key are 16 bytes each; -1 for any EVP failure, a wrong key or
// damaged padding.
ErrorCode SM4_Decrypt_CBC(const BYTE* pbyIV, int nIVSize, const BYTE* pbySymKey, int nSymKeySize,
                          const BYTE* pbyCipherData, int nCipherDataSize, BYTE** ppbyPlainData,
                          int* pnPlainDataSize);

// SM4-CBC decryption under the key and IV that a PIN protects an SM2 file certificate's private
// key with: SM3 of the PIN's bytes (without the NUL) and the counter 00000001, bytes 0-15 the
// key, 16-31 the IV. A wrong PIN usually shows as -1 (damaged padding). The plaintext is a
// secret: the caller wipes it before freeing it.
ErrorCode SM4DecryptByPin(const BYTE* pbyCipherData, int nCipherDataSize, const char* pszPin,
                          BYTE** ppbyPlainData, int* pnPlainDataSize);

// The raw SM2 ciphertext x1 || y1 || C2 || C3 (112 octets) of a 16-octet session key for the
// public key (X, Y); -1 when the point is not on the SM2 curve or encryption fails.
ErrorCode SM2_Encrypt(const BYTE* pbySessionKey, const BYTE* pbyX, int nXSize, const BYTE* pbyY,
                      int nYSize, BYTE** ppbyRawCipher, int* pnRawCipherSize);

// The 16-octet-or-longer plaintext of a raw SM2 ciphertext x1 || y1 || C2 || C3 (without the
// 04 octet) under a 32-octet private key: ciphertext length - 96 octets. -1 when the ciphertext
// is 96 octets or fewer, is not on the curve or its C3 does not match; the plaintext is a secret
// the caller wipes before freeing it.
ErrorCode SM2_Decrypt(const BYTE* pbyPrivateKey, int nPrivateKeySize, const BYTE* pbyRawCipher,
                      int nRawCipherSize, BYTE** ppbyPlainData, int* pnPlainDataSize);

// An envelope of the data for the certificate's holder, as DER. The certificate (PEM or DER)
// must allow key encipherment (0xA0072021) and carry a subject key identifier and an SM2 key.
// The session key goes in as fSM2EncEncodedType says (SM2_ENC_ENCODED_RAW or _DER; 87 for any
// other value).
ErrorCode EncryptDataToDerCMSEnvelope(const BYTE* pbyData, int nDataSize, const BYTE* pbyCertData,
                                      int nCertDataSize, BYTE** ppbyEnvelope, int* pnEnvelopeSize,
                                      int fSM2EncEncodedType = SM2_ENC_ENCODED_DER);
// The same as one line of Base64 text (zero-terminated; the length does not count the zero).
ErrorCode EncryptDataToBase64CMSEnvelope(const BYTE* pbyData, int nDataSize,
                                         const BYTE* pbyCertData, int nCertDataSize,
                                         char** ppszEnvelope, int* pnEnvelopeLength,
                                         int fSM2EncEncodedType = SM2_ENC_ENCODED_DER);
// Writes the envelope of a whole file (from offset 0) at the envelope stream's position: the
// header, then the SM4-CBC ciphertext streamed in 16 KiB blocks. An empty source gives 87, a
// short read 30, a short write 29; on failure the envelope stream is cut back to where it was.
ErrorCode EncryptFileToDerCMSEnvelope(const BYTE* pbyCertData, int nCertDataSize,
                                      FILE* fpSourceFile, FILE* fpEnvelopeFile,
                                      int fSM2EncEncodedType = SM2_ENC_ENCODED_DER);
