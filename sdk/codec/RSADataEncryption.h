// Symmetric keys and whole-file encryption through OpenSSL's EVP ciphers. The encrypted file
// is the cipher output and nothing else: no header, no IV, no length; key and IV travel apart.
// Functions return 0, an own code, -1 or a plain system number (87, 29, 30, 6000, 6001;
// CodecResult.h). Arrays handed out are new[] arrays the caller frees with delete[].
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ASN1EngineEx.h"
#include "sdk/codec/ErrorCode.h"
#include "sdk/codec/sm/SMObjects.h"

#include <cstdint>
#include <cstdio>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

// Block size of the file functions.
inline constexpr size_t SYM_FILE_BLOCK_SIZE = 16384;

// A random triple-DES key: three single-DES keys of 8 bytes with odd parity, none of them weak
// or semi-weak. *pnKeyLength is 24. The caller wipes the key before freeing it.
ErrorCode GenerateSymKey(BYTE** ppbyDES3Key, int* pnKeyLength);

// The cipher of an identifier: NID_rc4 (5, through OpenSSL's legacy provider),
// NID_des_ede3_ecb (33), NID_des_ede3_cbc (44), NID_aes_256_ecb (426), NID_aes_256_cbc (427)
// and SMNID_SM4_CBC (923). 87 for any other number, -1 when the cipher is unavailable.
// The cipher is kept for the life of the process; the caller does not free it.
ErrorCode GetEVPCipherbyNID(int nNID, const EVP_CIPHER** ppCipher);

// Encrypts the whole source file (from offset 0, whatever its position) into the target at
// its position. Encryption takes RC4, 3DES-CBC, AES-256-ECB and SM4-CBC only; the key must be
// as long as the cipher's key and, for a cipher with an IV, the IV as long as its IV (87
// otherwise). An empty source gives 30. On failure what was written to the target is taken
// back. The caller opens and closes both streams.
ErrorCode SymFileEncrypt(const BYTE* pbySymKey, int nSymKeySize, const BYTE* pbyIV, int nIVSize,
                         int nNID, FILE* fpSourceFile, FILE* fpTargetFile);

// Decrypts the whole source file into the target; every cipher of the table. Key and IV are
// checked as for encryption (87); an EVP failure, a wrong key or damaged padding gives 6001.
// On failure no plaintext stays in the target.
ErrorCode SymFileDecrypt(const BYTE* pbySymKey, int nSymKeySize, const BYTE* pbyIV, int nIVSize,
                         int nNID, FILE* fpSourceFile, FILE* fpTargetFile);

// Decrypts the SM4-CBC content of an envelope file into the target. The content node is the
// encryptedContent node of Decode_CMSEnvelopeFile; when it has children (a constructed
// encoding) their values are the content, in order. IV and key must be 16 octets each (87).
// 30 when the file ends inside the content or fails; -1 for an EVP failure, a wrong key or
// damaged padding, or a short write. On failure no plaintext stays in the target.
ErrorCode DecryptFileEnvelopeContent(const BYTE* pbyIV, int nIVSize, const BYTE* pbySymKey,
                                     int nSymKeySize, FILE* fpEnvelopeFile,
                                     const NodeEx* pContentNode, FILE* fpTargetFile);
// One node of the content: its value from the envelope file through the cipher context.
ErrorCode DecryptFileEnvelopeContent_ProcessOneNode(FILE* fpTargetFile, FILE* fpEnvelopeFile,
                                                    EVP_CIPHER_CTX* pCtx, const NodeEx* pNode);

// The streaming core shared with the envelope content decryption: passes cbBytes bytes from
// the source's current position through the cipher context into the target. A short read or a
// stream error gives 30, a short write 29 and a failed EVP update nCipherFailed. The octets
// written are added to *pullWritten when it is given.
ErrorCode CipherStreamUpdate(EVP_CIPHER_CTX* pCtx, FILE* fpSourceFile, uint64_t cbBytes,
                             FILE* fpTargetFile, ErrorCode nCipherFailed,
                             uint64_t* pullWritten = nullptr);
// Finishes the cipher (padding) and writes the last block; nCipherFailed or 29 on failure.
ErrorCode CipherStreamFinal(EVP_CIPHER_CTX* pCtx, FILE* fpTargetFile, ErrorCode nCipherFailed,
                            uint64_t* pullWritten = nullptr);
