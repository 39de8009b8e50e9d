#include "agent/AgentCommon.h"

#include "platform/core/FormatMessage.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/resources/Resources.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdio>

namespace {

// The description is built in a buffer of 512 characters, as the page has always received it.
constexpr size_t kMaxDescChars = 511;

} // namespace

ErrorCode DescribeErrorCode(LPCWSTR lpwszOperation, ErrorCode nCode, BSTR* pbstrErrorDesc)
{
    if (pbstrErrorDesc == nullptr) return E_POINTER;
    *pbstrErrorDesc = nullptr;

    WCHAR wszDesc[kMaxDescChars + 1] = {0};
    size_t cch = 0;
    if ((static_cast<DWORD>(nCode) & CUSTOMER_ERROR_BIT) != 0) {
        LPCWSTR lpwszText = GetOwnErrorText(nCode, GetThreadUILanguage());
        if (lpwszText == nullptr) lpwszText = GetOwnErrorText(nCode, LANG_ENGLISH_US);
        for (; lpwszText != nullptr && lpwszText[cch] != 0 && cch < kMaxDescChars; ++cch)
            wszDesc[cch] = lpwszText[cch];
    } else {
        // A code the system has no text for leaves the buffer empty. Without the line break the
        // system's text ends with, the code follows on the next line as after an own text.
        cch =
            FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                               FORMAT_MESSAGE_MAX_WIDTH_MASK,
                           nullptr, static_cast<DWORD>(nCode), 0, wszDesc, kMaxDescChars, nullptr);
        if (cch == 0) TRACE_FAIL_W(lpwszOperation, u"FormatMessageW", u"0 == nLength", nCode);
    }
    char szCode[16];
    std::snprintf(szCode, sizeof szCode, "\n(0x%08x)", static_cast<unsigned>(nCode));
    for (const char* p = szCode; *p != '\0' && cch < kMaxDescChars; ++p)
        wszDesc[cch++] = static_cast<WCHAR>(*p);

    *pbstrErrorDesc = SysAllocStringLen(wszDesc, static_cast<UINT>(cch));
    if (*pbstrErrorDesc == nullptr) {
        TRACE_FAIL_W(lpwszOperation, u"SysAllocStringLen", u"New Memory", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    return VELM_OK;
}

bool EqualsIgnoreCaseAscii(LPCWSTR lpwszText, const char* pszName)
{
    auto lower = [](unsigned c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    for (; *pszName != '\0'; ++lpwszText, ++pszName)
        if (*lpwszText == 0 || lower(*lpwszText) != lower(static_cast<unsigned char>(*pszName)))
            return false;
    return *lpwszText == 0;
}

ALG_ID GetHashAlgorithmIDByName(LPCWSTR lpwszHashName, bool bWithSHA384)
{
    TraceHelper tracer(u"GetHashAlgorithmIDByName");
    if (lpwszHashName != nullptr) {
        if (EqualsIgnoreCaseAscii(lpwszHashName, "SHA-1")) return CALG_SHA1;
        if (EqualsIgnoreCaseAscii(lpwszHashName, "SHA-256")) return CALG_SHA_256;
        if (bWithSHA384 && EqualsIgnoreCaseAscii(lpwszHashName, "SHA-384")) return CALG_SHA_384;
        if (EqualsIgnoreCaseAscii(lpwszHashName, "SHA-512")) return CALG_SHA_512;
    }
    TRACE_FAIL_W(u"GetHashAlgorithmIDByName", u"Compare names", u"Unknown hash algorithm",
                 VELM_E_INVALID_HASH_ALG);
    return 0;
}
