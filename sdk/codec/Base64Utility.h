// Base64 (RFC 4648 alphabet, "=" padding). The core routines behave as the classic ATL ones
// the callers were written against: encoding optionally without padding or line breaks,
// decoding that skips every character outside the alphabet and never fails on content.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"

inline constexpr DWORD ATL_BASE64_FLAG_NONE = 0;
inline constexpr DWORD ATL_BASE64_FLAG_NOPAD = 1;
inline constexpr DWORD ATL_BASE64_FLAG_NOCRLF = 2;

// Characters Base64Encode writes for cbSrc bytes (no NUL).
size_t Base64EncodeGetRequiredLength(size_t cbSrc, DWORD dwFlags);
// Writes at most *pcchDest characters; false (with *pcchDest the need) when they do not fit.
bool Base64Encode(const BYTE* pbSrc, size_t cbSrc, LPSTR szDest, size_t* pcchDest, DWORD dwFlags);
// Bytes Base64Decode can write for cchSrc characters: never more than cchSrc.
size_t Base64DecodeGetRequiredLength(size_t cchSrc);
// Decodes up to cchSrc characters or a NUL met at the start of a group of four.
bool Base64Decode(LPCSTR szSrc, size_t cchSrc, BYTE* pbDest, size_t* pcbDest);

// The SDK modules' pair: one line with padding. Codes: 0; 87 for a null text pointer;
// 0xA0071004 / 0xA0071005 for empty input; -1 when memory runs out. Nothing is handed over on
// failure; buffers are released with delete[].
namespace Base64Utility {
ErrorCode Base64EncodeEx(int* pnTextLength, const unsigned char* pbData, int cbData,
                         char** ppszText);
ErrorCode Base64DecodeEx(unsigned char** ppbData, int* pcbData, const char* pszText,
                         int nTextLength);
} // namespace Base64Utility
