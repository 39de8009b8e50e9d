// Classifying a Base64 PKCS#7 by the content type of its outer ContentInfo.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"

inline constexpr int RSA_SIGNED_DATA = 1;
inline constexpr int SM2_SIGNED_DATA = 2;
inline constexpr int RSA_ENVELOPED_DATA = 3;
inline constexpr int SM2_ENVELOPED_DATA = 4;

// *pnType becomes one of the four kinds, or 0 with a failure: E_INVALIDARG for no text, the
// Base64 decoder's code, 0x8007000D for anything but a two-element ContentInfo of those kinds.
ErrorCode GetPKCS7Type(LPCSTR pszBase64, int nLength, int* pnType);
