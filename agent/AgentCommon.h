// What every edition's agent shares: the description of an error code, the hash names a page
// passes, and the kinds of the certificates and PKCS#7 messages it passes in Base64.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/codec/ErrorCode.h"

// The description of nCode as a new BSTR of at most 511 characters: for a code with the
// customer bit, the module's string-table text in the user-interface language (else English),
// otherwise the system's message; either may be empty. Then "\n(0x%08x)" with the code.
// E_POINTER without an out-pointer, E_OUTOFMEMORY; lpwszOperation names the caller in the trace.
ErrorCode DescribeErrorCode(LPCWSTR lpwszOperation, ErrorCode nCode, BSTR* pbstrErrorDesc);

// Whether the text equals the ASCII name, ignoring the case of ASCII letters.
bool EqualsIgnoreCaseAscii(LPCWSTR lpwszText, const char* pszName);
// "SHA-1", "SHA-256" and "SHA-512" in any letter case give CALG_SHA1, CALG_SHA_256 and
// CALG_SHA_512, and "SHA-384" CALG_SHA_384 for an edition that knows it (bWithSHA384); any other
// name (or none) gives 0.
ALG_ID GetHashAlgorithmIDByName(LPCWSTR lpwszHashName, bool bWithSHA384 = false);

inline constexpr int CERT_TYPE_RSA = 1;
inline constexpr int CERT_TYPE_SM2 = 2;
// The kind of a certificate that a page passes in Base64 (X.509 DER, or PKCS#7 holding it):
// CERT_TYPE_RSA or CERT_TYPE_SM2 by its signature algorithm, 0 with a failure.
ErrorCode GetCertificateType(LPCSTR pszBase64Cert, int* pnType);

inline constexpr int RSA_SIGNED_DATA = 1;
inline constexpr int SM2_SIGNED_DATA = 2;
inline constexpr int RSA_ENVELOPED_DATA = 3;
inline constexpr int SM2_ENVELOPED_DATA = 4;
// Classifies a Base64 PKCS#7 by the content type of its outer ContentInfo: *pnType becomes one
// of the four kinds, or 0 with a failure: E_INVALIDARG for no text, the Base64 decoder's code,
// 0x8007000D for anything but a two-element ContentInfo of those kinds.
ErrorCode GetPKCS7Type(LPCSTR pszBase64, int nLength, int* pnType);

// The text of a decrypted message for the page: its UTF-8 bytes up to the first zero byte, as
// UTF-16 in a new[] array (the caller frees it, also on failure). Bytes that are no UTF-8 are
// refused with 0x80070459 (ERROR_NO_UNICODE_TRANSLATION): replacing them would hand the page
// another message than the one enveloped.
ErrorCode PlaintextToText(LPCSTR pszPlain, LPWSTR* ppwszText, DWORD* pcchText);
