// What the extended edition's operations share: failures traced with the operation's step, the
// held certificates released, and the result texts a page always receives.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "platform/oleaut/OleAuto.h"
#include "sdk/codec/ErrorCode.h"
#include "sdk/codec/TraceHelper.h"

#include <memory>
#include <string>

namespace quessa {

using ByteBuffer = std::unique_ptr<BYTE[]>;
using WideText = std::unique_ptr<WCHAR[]>;
using NarrowText = std::unique_ptr<char[]>;

inline ErrorCode Fail(LPCWSTR lpwszOperation, LPCWSTR lpwszStep, LPCWSTR lpwszReason,
                      ErrorCode nCode)
{
    TRACE_FAIL_W(lpwszOperation, lpwszStep, lpwszReason, nCode);
    return nCode;
}

inline void Release(PCCERT_CONTEXT& pCert)
{
    if (pCert != nullptr) CertFreeCertificateContext(pCert);
    pCert = nullptr;
}

// A new BSTR of the text (the empty text for none); E_OUTOFMEMORY when it cannot be made.
inline ErrorCode MakeResult(LPCWSTR lpwszOperation, const std::u16string& strText, BSTR* pbstr)
{
    *pbstr = SysAllocStringLen(strText.data(), static_cast<UINT>(strText.size()));
    if (*pbstr == nullptr)
        return Fail(lpwszOperation, u"SysAllocStringLen", u"New Memory", E_OUTOFMEMORY);
    return VELM_OK;
}

// The page's result string is always made: the answer, or the empty text with a failure (whose
// code is kept over a failure to make the string).
inline ErrorCode FinishText(LPCWSTR lpwszOperation, ErrorCode nResult,
                            const std::u16string& strText, BSTR* pbstr)
{
    const ErrorCode nMade = MakeResult(lpwszOperation, nResult == VELM_OK ? strText : u"", pbstr);
    return nResult != VELM_OK ? nResult : nMade;
}

} // namespace quessa
