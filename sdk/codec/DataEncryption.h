// SM4-CBC in memory and, with the SM2 envelope, the SM side of the toolkit's encryption.
// Functions return 0, -1 or 87 (CodecResult.h); arrays handed out are new[] arrays the caller
// frees with delete[].
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"

inline constexpr int SM4_KEY_SIZE = 16;
inline constexpr int SM4_IV_SIZE = 16;
inline constexpr int SM4_BLOCK_SIZE = 16;

// SM4-CBC with PKCS#7 padding of n bytes (n > 0) under a 16-byte IV and key: (n div 16 + 1) * 16
// bytes. 87 for missing or empty data.
ErrorCode SM4_Encrypt_CBC(const BYTE* pbyIV, const BYTE* pbySymKey, const BYTE* pbyPlainData,
                          int nPlainDataSize, BYTE** ppbyCipherData, int* pnCipherDataSize);

// The reverse: 87 unless IV and key are 16 bytes each; -1 for any EVP failure, a wrong key or
// damaged padding.
ErrorCode SM4_Decrypt_CBC(const BYTE* pbyIV, int nIVSize, const BYTE* pbySymKey, int nSymKeySize,
                          const BYTE* pbyCipherData, int nCipherDataSize, BYTE** ppbyPlainData,
                          int* pnPlainDataSize);
