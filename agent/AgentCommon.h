// What every edition's agent shares: the description of an error code and the hash names a
// page passes.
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
