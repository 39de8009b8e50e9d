/*
 * Answers a question about a certificate by comparing the property name with a fixed list and
 * reading the value from the certificate, its key provider or the container record.
 * QueryHeldCertInfo makes the choice; the two helpers above it format times and ask a provider for
 * its name. Buffers from the lower layers go into smart pointers before the result is checked, so
 * they are released on failure too. The output text is written only on success and otherwise keeps
 * its old value.
 */
#include "agent/HeldCertInfo.h"

#include "agent/AgentCommon.h"
#include "platform/core/LastError.h"
#include "platform/core/WinTime.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/Misc.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using WideText = std::unique_ptr<WCHAR[]>;
using ByteBuffer = std::unique_ptr<BYTE[]>;

ErrorCode FormatLocalTime(const SYSTEMTIME& stUTC, std::u16string& strText)
{
    // The null zone means the current time zone of the machine, so the same certificate can give
    // different texts on two machines.
    SYSTEMTIME stLocal{};
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &stUTC, &stLocal))
        return ConvertLastError(GetLastError());
    char szTime[64];
    // Fields are padded with zeros, as in "2024-03-05 09:07:02". The text is pure ASCII, so
    // copying it char by char into UTF-16 is exact.
    std::snprintf(szTime, sizeof szTime, "%04u-%02u-%02u %02u:%02u:%02u", stLocal.wYear,
                  stLocal.wMonth, stLocal.wDay, stLocal.wHour, stLocal.wMinute, stLocal.wSecond);
    strText.assign(szTime, szTime + std::strlen(szTime));
    return VELM_OK;
}

// Opens the certificate's private key just to reach its provider, so it fails when the key cannot
// be acquired.
ErrorCode QueryProviderName(PCCERT_CONTEXT pCert, std::u16string& strText)
{
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hProv = 0;
    DWORD dwKeySpec = 0;
    BOOL bFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(pCert, 0, nullptr, &hProv, &dwKeySpec, &bFree))
        return ConvertLastError(GetLastError());
    BYTE* pbName = nullptr;
    DWORD cbName = 0;
    ErrorCode nResult = GetProviderInfo(&cbName, hProv, PP_NAME, &pbName);
    ByteBuffer name(pbName);
    // The name is already in its own buffer, so the provider can be released before the result is
    // examined, which covers both outcomes.
    if (bFree) CryptReleaseContext(hProv, 0);
    if (nResult != VELM_OK) return nResult;
    LPWSTR pwszName = nullptr;
    DWORD cchName = 0;
    nResult = UTF8ToUTF16(reinterpret_cast<LPCSTR>(pbName), &pwszName, &cchName);
    WideText wide(pwszName);
    if (nResult == VELM_OK) strText = pwszName;
    return nResult;
}

} // namespace

ErrorCode QueryHeldCertInfo(PCCERT_CONTEXT pCert, const UNREGISTERED_CERT_CONTEXT* pUnregistered,
                            LPCWSTR lpwszInfoType, std::u16string& strText)
{
    auto is = [lpwszInfoType](const char* pszName) {
        return EqualsIgnoreCaseAscii(lpwszInfoType, pszName);
    };
    if (is("SubjectDN") || is("IssuerDN")) {
        LPWSTR pwszName = nullptr;
        DWORD cchName = 0;
        ErrorCode nResult = QueryCertContextInfo(
            pCert, is("SubjectDN") ? QUERYID_SUBJECT_FULL : QUERYID_ISSUER, &pwszName, &cchName);
        WideText name(pwszName);
        if (nResult == VELM_OK) strText = pwszName;
        return nResult;
    }
    if (is("SubjectCN")) {
        DWORD cch =
            CertGetNameStringW(pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
        // The returned length counts the terminating null, so 1 means an empty name. "Bob" gives
        // 4: three letters and the null.
        if (cch <= 1) return VELM_E_QUERY_TYPE_NOT_SUPPORTED;
        std::u16string strName(cch, u'\0');
        cch = CertGetNameStringW(pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, strName.data(),
                                 cch);
        if (cch <= 1) return VELM_E_QUERY_TYPE_NOT_SUPPORTED;
        // Assigning from c_str() drops the terminating null that the sized buffer includes.
        strText.assign(strName.c_str());
        return VELM_OK;
    }
    if (is("SerialNumber")) {
        BYTE* pbSerial = nullptr;
        DWORD cbSerial = 0;
        ErrorCode nResult = GetCertSerialNumber(pCert, &pbSerial, &cbSerial);
        ByteBuffer serial(pbSerial);
        if (nResult != VELM_OK) return nResult;
        LPWSTR pwszHex = nullptr;
        nResult = ConvertBinaryDataToString(&pwszHex, cbSerial, pbSerial, 1);
        WideText hex(pwszHex);
        if (nResult == VELM_OK) strText = pwszHex;
        return nResult;
    }
    if (is("CertType")) {
        // The type follows from the OID prefix of the signature algorithm; a certificate that
        // matches neither prefix is an error, not an empty answer.
        if (CheckCertSignatureAlg(SM2_SIGNATURE_ALG_PREFIX, pCert) == VELM_OK)
            strText = u"SM2";
        else if (CheckCertSignatureAlg(RSA_SIGNATURE_ALG_PREFIX, pCert) == VELM_OK)
            strText = u"RSA";
        else
            return VELM_E_INVALID_KEY_ALG;
        return VELM_OK;
    }
    if (is("CSPName")) {
        // A container certificate names its provider itself; nothing is opened for it.
        if (pUnregistered != nullptr) {
            strText = pUnregistered->wszProviderName;
            return VELM_OK;
        }
        return QueryProviderName(pCert, strText);
    }
    if (is("CertTimeFrom") || is("CertTimeTo")) {
        SYSTEMTIME stUTC{};
        DWORD cbTime = sizeof stUTC;
        // The certificate stores its validity in UTC, so both dates go through FormatLocalTime.
        ErrorCode nResult = is("CertTimeFrom") ? GetCertFromDate(pCert, &stUTC, &cbTime)
                                               : GetCertToDate(pCert, &stUTC, &cbTime);
        if (nResult != VELM_OK) return nResult;
        return FormatLocalTime(stUTC, strText);
    }
    if (is("CertContent")) {
        LPSTR pszBase64 = nullptr;
        DWORD cchBase64 = 0;
        // Encodes the complete certificate without line breaks, so the text is a single line.
        ErrorCode nResult = Base64EncodeEx(ATL_BASE64_FLAG_NOCRLF, &pszBase64, pCert->pbCertEncoded,
                                           pCert->cbCertEncoded, &cchBase64);
        std::unique_ptr<char[]> base64(pszBase64);
        if (nResult != VELM_OK) return nResult;
        strText.assign(pszBase64, pszBase64 + cchBase64);
        return VELM_OK;
    }
    return E_INVALIDARG;
}
