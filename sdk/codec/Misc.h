// Text, hex and Base64 conversions between the page, the agent and CryptoAPI.
// Buffers handed to the caller are allocated with new[] and released with delete[];
// lengths never count the terminating NUL.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/codec/ErrorCode.h"

#include <cstdio>
#include <string>
#include <vector>

// Appends the names of a "||"-separated list; stops at the first empty piece.
void SplitStrings(LPCWSTR lpwszList, std::vector<std::u16string>& vecNames);

// Lower-case hex text of the bytes, last byte first when nReverse is 1.
ErrorCode ConvertBinaryDataToString(LPWSTR* ppwszHex, DWORD cbData, const BYTE* pbData,
                                    int nReverse);
// Bytes of a hex text (either case, even length, nothing else), last pair first when nReverse is 1.
ErrorCode ConvertStringToBinaryData(DWORD* pcbData, LPCWSTR lpwszHex, BYTE** ppbData, int nReverse);

// A provider parameter (PP_NAME, PP_CONTAINER, ...) in a new buffer. The buffer is handed over
// before the second query, so the caller frees it even when that query fails.
ErrorCode GetProviderInfo(DWORD* pcbData, HCRYPTPROV hProv, DWORD dwParam, BYTE** ppbData);

// The signature and digest algorithm identifiers (dotted text) of a CryptoAPI hash algorithm.
bool GetAlgorithmIdentifiers(LPCSTR* ppszSignatureAlgorithm, LPCSTR* ppszDigestAlgorithm,
                             ALG_ID algHash);

// Reverses the bytes in place (little-endian CryptoAPI values to big-endian DER and back).
void SwapByteOrder(BYTE* pbData, DWORD cbData);

// UTF-16 <-> UTF-8. Invalid input becomes U+FFFD, never a failure. The buffer is handed over
// before the conversion proper, so the caller frees it even when that fails.
ErrorCode UTF16ToUTF8(LPCWSTR lpwszText, LPSTR* ppszUTF8, DWORD* pcbUTF8);
ErrorCode UTF8ToUTF16(LPCSTR pszUTF8, LPWSTR* ppwszText, DWORD* pcchText);

// The agent's Base64 pair. Encoding 0 bytes gives an empty text; decoding a length <= 0 fails
// with E_FAIL. Flags as Base64Encode (every caller passes ATL_BASE64_FLAG_NOCRLF).
ErrorCode Base64EncodeEx(DWORD dwFlags, LPSTR* ppszText, const BYTE* pbData, DWORD cbData,
                         DWORD* pcchText);
ErrorCode Base64DecodeEx(int nTextLength, BYTE** ppbData, LPCSTR pszText, DWORD* pcbData);

// The size of an open file in octets, leaving the stream at offset 0. Returns 0, 87 (invalid
// parameter, as a plain number) or -1; a size beyond 32 bits is a failure, not a truncation.
ErrorCode GetFileSize_Ex(FILE* fpFile, DWORD* pnFileSize);
