// Unicode normalisation in the terms of Normaliz.dll, over ICU. The layer registers the library
// "Normaliz.dll" for callers that load it from the system directory and look NormalizeString
// up by name; NormalizeString is also callable directly.
#pragma once

#include "platform/core/WinTypes.h"

enum NORM_FORM : int {
    NormalizationOther = 0,
    NormalizationC = 0x1,
    NormalizationD = 0x2,
    NormalizationKC = 0x5,
    NormalizationKD = 0x6,
};

// With cwDstLength 0: the length the result needs. Otherwise the characters written (a source
// length of -1 includes the terminator). 0 with ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED
// (another form), ERROR_NO_UNICODE_TRANSLATION (an unpaired surrogate) or
// ERROR_INSUFFICIENT_BUFFER.
int NormalizeString(NORM_FORM NormForm, LPCWSTR lpSrcString, int cwSrcLength, LPWSTR lpDstString,
                    int cwDstLength);

// The name the library is registered under.
inline constexpr const WCHAR* kNormalizationLibrary = u"Normaliz.dll";
