/*
 * Normalises UTF-16 text with ICU in two passes: the first measures the result, the second writes
 * it once the buffer is known to be large enough. Checks of arguments, form and surrogates come
 * before either pass, and each failure leaves through Fail. Callers that look the function up by
 * name reach it through a resolver registered during static initialisation.
 */
#include "platform/nls/Normalization.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/loader/LibLoader.h"

#include <cstring>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

namespace {

int Fail(DWORD dwError)
{
    SetLastError(dwError);
    return 0;
}

bool HasUnpairedSurrogate(LPCWSTR s, int n)
{
    for (int i = 0; i < n; ++i) {
        WCHAR c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // The bound is tested before s[i + 1] is read, so a high surrogate in the last
            // position counts as unpaired and nothing past n is touched.
            if (i + 1 >= n || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return true;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

FARPROC NormalizProcAddress(LPCSTR lpProcName)
{
    if (std::strcmp(lpProcName, "NormalizeString") == 0)
        return reinterpret_cast<FARPROC>(&NormalizeString);
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

const BOOL g_bNormalizRegistered =
    RegisterBuiltinLibrary(kNormalizationLibrary, NormalizProcAddress);

} // namespace

int NormalizeString(NORM_FORM NormForm, LPCWSTR lpSrcString, int cwSrcLength, LPWSTR lpDstString,
                    int cwDstLength)
{
    if (lpSrcString == nullptr || cwSrcLength < -1 || cwDstLength < 0 ||
        (cwDstLength > 0 && lpDstString == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = nullptr;
    switch (NormForm) {
    case NormalizationC: normalizer = unorm2_getNFCInstance(&status); break;
    case NormalizationD: normalizer = unorm2_getNFDInstance(&status); break;
    case NormalizationKC: normalizer = unorm2_getNFKCInstance(&status); break;
    case NormalizationKD: normalizer = unorm2_getNFKDInstance(&status); break;
    default: return Fail(ERROR_NOT_SUPPORTED);
    }
    if (U_FAILURE(status) || normalizer == nullptr) return Fail(ERROR_NOT_SUPPORTED);
    // With -1 the terminator is part of the text: "abc" gives 4, and the returned lengths count it
    // too.
    int n = cwSrcLength == -1 ? u_strlen(lpSrcString) + 1 : cwSrcLength;
    if (HasUnpairedSurrogate(lpSrcString, n)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    int needed = unorm2_normalize(normalizer, lpSrcString, n, nullptr, 0, &status);
    // Measuring with no buffer normally ends in U_BUFFER_OVERFLOW_ERROR, so that status is
    // expected and only other failures count.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return Fail(ERROR_INVALID_PARAMETER);
    if (cwDstLength == 0) return needed;
    if (needed > cwDstLength) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // ICU functions return at once when status already holds a failure, so the overflow left by
    // the first pass must be cleared.
    status = U_ZERO_ERROR;
    int written = unorm2_normalize(normalizer, lpSrcString, n, lpDstString, cwDstLength, &status);
    if (U_FAILURE(status)) return Fail(ERROR_INVALID_PARAMETER);
    // An empty source writes 0 characters; the cleared last error tells that 0 from a failure.
    SetLastError(ERROR_SUCCESS);
    return written;
}
