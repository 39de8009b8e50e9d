/*
 * Builds the text for an error code, from the module's string table or the system's messages, and
 * appends the code in hexadecimal.
 */
#include "pdf/control/ErrorDescription.h"

#include "platform/core/FormatMessage.h"
#include "platform/resources/Resources.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdio>

BSTR DescribeControlError(HMODULE hModule, ErrorCode nCode)
{
    constexpr int kMax = 511;
    WCHAR wszDesc[kMax + 1] = {0};
    int cch = 0;
    const char* pszSuffix = "\n(0x%08x)";
    const DWORD code = static_cast<DWORD>(nCode);
    if ((code & CUSTOMER_ERROR_BIT) != 0) {
        // The low 16 bits are the string's id: 0xA0071605 looks up 0x1605.
        cch = LoadStringW(hModule, code & 0xFFFF, wszDesc, kMax + 1);
        pszSuffix = "\n\n(0x%08x)";
    } else {
        cch = static_cast<int>(
            FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, wszDesc, kMax, nullptr));
    }
    if (cch < 0) cch = 0;
    char szSuffix[24];
    std::snprintf(szSuffix, sizeof szSuffix, pszSuffix, static_cast<unsigned>(code));
    // If no text was found, the suffix alone is the description. Copying stops at 511 characters,
    // which keeps the last slot for the terminator.
    for (const char* p = szSuffix; *p != '\0' && cch < kMax; ++p)
        wszDesc[cch++] = static_cast<WCHAR>(*p);
    wszDesc[cch] = 0;
    TraceValueW(u"CAxPDFViewer::GetLastErrorDesc", u"Description", wszDesc);
    return SysAllocStringLen(wszDesc, static_cast<UINT>(cch));
}
