#include "agent/CryptoAgent.h"

#include "platform/core/FormatMessage.h"
#include "platform/crypt/WinCrypt.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/resources/Resources.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdio>

namespace {

// The description is built in a buffer of 512 characters, as the page has always received it.
constexpr size_t kMaxDescChars = 511;

bool EqualsIgnoreCaseAscii(LPCWSTR lpwszText, const char* pszName)
{
    auto lower = [](unsigned c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    for (; *pszName != '\0'; ++lpwszText, ++pszName)
        if (*lpwszText == 0 || lower(*lpwszText) != lower(static_cast<unsigned char>(*pszName)))
            return false;
    return *lpwszText == 0;
}

} // namespace

CCryptoAgent::CCryptoAgent()
{
    TraceHelper tracer(u"CCryptoAgent::CCryptoAgent");
    Gdiplus::GdiplusStartup(&m_gdiplusToken, &m_gdiplusStartupInput, nullptr);
}

CCryptoAgent::~CCryptoAgent()
{
    TraceHelper tracer(u"CCryptoAgent::~CCryptoAgent");
    Gdiplus::GdiplusShutdown(m_gdiplusToken);
}

ErrorCode CCryptoAgent::GetLastErrorDesc(BSTR* pbstrErrorDesc)
{
    TraceHelper tracer(u"CCryptoAgent::GetLastErrorDesc");
    if (pbstrErrorDesc == nullptr) return E_POINTER;
    *pbstrErrorDesc = nullptr;

    WCHAR wszDesc[kMaxDescChars + 1] = {0};
    size_t cch = 0;
    const ErrorCode nCode = m_nLastError;
    if ((static_cast<DWORD>(nCode) & CUSTOMER_ERROR_BIT) != 0) {
        LPCWSTR lpwszText = GetOwnErrorText(nCode, GetThreadUILanguage());
        if (lpwszText == nullptr) lpwszText = GetOwnErrorText(nCode, LANG_ENGLISH_US);
        for (; lpwszText != nullptr && lpwszText[cch] != 0 && cch < kMaxDescChars; ++cch)
            wszDesc[cch] = lpwszText[cch];
    } else {
        // A code the system has no text for leaves the buffer empty.
        cch = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(nCode), 0, wszDesc, kMaxDescChars, nullptr);
        if (cch == 0)
            TRACE_FAIL_W(u"CCryptoAgent::GetLastErrorDesc", u"FormatMessageW", u"0 == nLength",
                         nCode);
    }
    char szCode[16];
    std::snprintf(szCode, sizeof szCode, "\n(0x%08x)", static_cast<unsigned>(nCode));
    for (const char* p = szCode; *p != '\0' && cch < kMaxDescChars; ++p)
        wszDesc[cch++] = static_cast<WCHAR>(*p);

    *pbstrErrorDesc = SysAllocStringLen(wszDesc, static_cast<UINT>(cch));
    if (*pbstrErrorDesc == nullptr) {
        TRACE_FAIL_W(u"CCryptoAgent::GetLastErrorDesc", u"SysAllocStringLen", u"New Memory",
                     E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    return VELM_OK;
}

ALG_ID GetHashAlgorithmIDByName(LPCWSTR lpwszHashName)
{
    TraceHelper tracer(u"GetHashAlgorithmIDByName");
    if (lpwszHashName != nullptr) {
        if (EqualsIgnoreCaseAscii(lpwszHashName, "SHA-1")) return CALG_SHA1;
        if (EqualsIgnoreCaseAscii(lpwszHashName, "SHA-256")) return CALG_SHA_256;
        if (EqualsIgnoreCaseAscii(lpwszHashName, "SHA-512")) return CALG_SHA_512;
    }
    TRACE_FAIL_W(u"GetHashAlgorithmIDByName", u"Compare names", u"Unknown hash algorithm",
                 VELM_E_INVALID_HASH_ALG);
    return 0;
}

ErrorCode CCryptoAgent::NotImplemented(LPCWSTR lpwszOperation, BSTR* pbstrResult)
{
    TraceHelper tracer(lpwszOperation);
    if (pbstrResult != nullptr) *pbstrResult = nullptr;
    TRACE_FAIL_W(lpwszOperation, u"Operation", u"Not implemented", E_NOTIMPL);
    return m_nLastError = E_NOTIMPL;
}

ErrorCode CCryptoAgent::NotImplemented(LPCWSTR lpwszOperation, VARIANT_BOOL* pbResult)
{
    TraceHelper tracer(lpwszOperation);
    if (pbResult != nullptr) *pbResult = VARIANT_FALSE;
    TRACE_FAIL_W(lpwszOperation, u"Operation", u"Not implemented", E_NOTIMPL);
    return m_nLastError = E_NOTIMPL;
}

// The operations below arrive with the certificate, signing, envelope and symmetric-key work;
// until then each answers E_NOTIMPL. The seal operations are in CryptoAgentSeal.cpp.

ErrorCode CCryptoAgent::SelectCertificate(BSTR, BSTR, BSTR, BSTR, VARIANT_BOOL* pbResult)
{
    return NotImplemented(u"CCryptoAgent::SelectCertificate", pbResult);
}

ErrorCode CCryptoAgent::GetSignCertInfo(BSTR, BSTR* pbstrInfo)
{
    return NotImplemented(u"CCryptoAgent::GetSignCertInfo", pbstrInfo);
}

ErrorCode CCryptoAgent::SignMsgPKCS7(BSTR, BSTR, VARIANT_BOOL, BSTR* pbstrSignature)
{
    return NotImplemented(u"CCryptoAgent::SignMsgPKCS7", pbstrSignature);
}

ErrorCode CCryptoAgent::VerifyMsgSignaturePKCS7Attached(BSTR, BSTR, VARIANT_BOOL* pbResult)
{
    return NotImplemented(u"CCryptoAgent::VerifyMsgSignaturePKCS7Attached", pbResult);
}

ErrorCode CCryptoAgent::SignHashMsgPKCS7Detached(BSTR, BSTR, BSTR* pbstrSignature)
{
    return NotImplemented(u"CCryptoAgent::SignHashMsgPKCS7Detached", pbstrSignature);
}

ErrorCode CCryptoAgent::SignFilePKCS7Attached(BSTR, BSTR, BSTR, VARIANT_BOOL* pbResult)
{
    return NotImplemented(u"CCryptoAgent::SignFilePKCS7Attached", pbResult);
}

ErrorCode CCryptoAgent::VerifyFileSignaturePKCS7Attached(BSTR, BSTR, VARIANT_BOOL* pbResult)
{
    return NotImplemented(u"CCryptoAgent::VerifyFileSignaturePKCS7Attached", pbResult);
}

ErrorCode CCryptoAgent::ParseFileSignaturePKCS7Attached(BSTR, BSTR, VARIANT_BOOL* pbResult)
{
    return NotImplemented(u"CCryptoAgent::ParseFileSignaturePKCS7Attached", pbResult);
}

ErrorCode CCryptoAgent::SelectEncryptCert(BSTR, BSTR, BSTR, BSTR, VARIANT_BOOL* pbResult)
{
    return NotImplemented(u"CCryptoAgent::SelectEncryptCert", pbResult);
}

ErrorCode CCryptoAgent::GetEncryptCertInfo(BSTR, BSTR* pbstrInfo)
{
    return NotImplemented(u"CCryptoAgent::GetEncryptCertInfo", pbstrInfo);
}

ErrorCode CCryptoAgent::EncryptMsgCMSEnvelope(BSTR, BSTR, BSTR* pbstrEnvelope)
{
    return NotImplemented(u"CCryptoAgent::EncryptMsgCMSEnvelope", pbstrEnvelope);
}

ErrorCode CCryptoAgent::EncryptMsgCMSEnvelope_ByCert(BSTR, BSTR, BSTR, BSTR, BSTR* pbstrEnvelope)
{
    return NotImplemented(u"CCryptoAgent::EncryptMsgCMSEnvelope_ByCert", pbstrEnvelope);
}

ErrorCode CCryptoAgent::DecryptMsgCMSEnvelope(BSTR, BSTR, BSTR* pbstrMessage)
{
    return NotImplemented(u"CCryptoAgent::DecryptMsgCMSEnvelope", pbstrMessage);
}

ErrorCode CCryptoAgent::EncryptFileCMSEnvelope_ByCert(BSTR, BSTR, BSTR, BSTR, BSTR,
                                                      VARIANT_BOOL* pbResult)
{
    return NotImplemented(u"CCryptoAgent::EncryptFileCMSEnvelope_ByCert", pbResult);
}

ErrorCode CCryptoAgent::DecryptFileCMSEnvelope(BSTR, BSTR, BSTR, BSTR, VARIANT_BOOL* pbResult)
{
    return NotImplemented(u"CCryptoAgent::DecryptFileCMSEnvelope", pbResult);
}

ErrorCode CCryptoAgent::GenSymKey(BSTR, BSTR* pbstrHexSymKey)
{
    return NotImplemented(u"CCryptoAgent::GenSymKey", pbstrHexSymKey);
}

ErrorCode CCryptoAgent::SymEncryptFile(BSTR, BSTR, BSTR, BSTR, VARIANT_BOOL* pbResult)
{
    return NotImplemented(u"CCryptoAgent::SymEncryptFile", pbResult);
}

ErrorCode CCryptoAgent::SymDecryptFile(BSTR, BSTR, BSTR, BSTR, VARIANT_BOOL* pbResult)
{
    return NotImplemented(u"CCryptoAgent::SymDecryptFile", pbResult);
}
