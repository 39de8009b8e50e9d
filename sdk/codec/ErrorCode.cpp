/*
 * Finds the text of a toolkit code by its low 16 bits, with a general PKCS#11 or internal-error
 * entry when that is missing or empty.
 */
#include "sdk/codec/ErrorCode.h"

#include "platform/resources/Resources.h"

LPCWSTR GetOwnErrorText(ErrorCode code, LANGID wLanguage)
{
    DWORD dwCode = static_cast<DWORD>(code);
    if ((dwCode & CUSTOMER_ERROR_BIT) == 0) return nullptr;
    LPCWSTR text = FindResourceString(dwCode & 0xFFFF, wLanguage);
    if (text != nullptr && *text != 0) return text;
    WORD fallback =
        (dwCode >= 0xA0071800u && dwCode <= 0xA00719FFu) ? IDS_P11_ERROR : IDS_INTERNAL_ERROR;
    return FindResourceString(fallback, wLanguage);
}
