#include "sdk/access/CertificateChainOperate.h"

#include "platform/core/LastError.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

ErrorCode GetAllCSPName(LPWSTR* ppwszAllCSPName)
{
    TraceHelper th(u"GetAllCSPName");
    if (ppwszAllCSPName == nullptr) return E_INVALIDARG;
    std::u16string names;
    for (DWORD dwIndex = 0;; ++dwIndex) {
        DWORD dwType = 0, cbName = 0;
        if (!CryptEnumProvidersW(dwIndex, nullptr, 0, &dwType, nullptr, &cbName)) {
            DWORD dwError = GetLastError();
            if (dwError == ERROR_NO_MORE_ITEMS) break;
            // That provider is passed over; the list goes on with the next one.
            TRACE_FAIL_W(u"GetAllCSPName", u"CryptEnumProvidersW", u"!bResult",
                         ConvertLastError(dwError));
            continue;
        }
        std::unique_ptr<WCHAR[]> name(new (std::nothrow) WCHAR[cbName / sizeof(WCHAR) + 1]);
        if (!name) {
            TRACE_FAIL_W(u"GetAllCSPName", u"new", u"!pwstrProvName", E_OUTOFMEMORY);
            return E_OUTOFMEMORY;
        }
        std::memset(name.get(), 0, (cbName / sizeof(WCHAR) + 1) * sizeof(WCHAR));
        if (!CryptEnumProvidersW(dwIndex, nullptr, 0, &dwType, name.get(), &cbName)) {
            ErrorCode nResult = ConvertLastError(GetLastError());
            TRACE_FAIL_W(u"GetAllCSPName", u"CryptEnumProvidersW", u"!bResult", nResult);
            return nResult;
        }
        if (!names.empty()) names += u"||";
        names += name.get();
    }
    auto* result = new (std::nothrow) WCHAR[names.size() + 1];
    if (result == nullptr) {
        TRACE_FAIL_W(u"GetAllCSPName", u"new", u"!*pbstrAllCSPName", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    std::memcpy(result, names.c_str(), (names.size() + 1) * sizeof(WCHAR));
    *ppwszAllCSPName = result;
    return VELM_OK;
}

namespace {

ErrorCode RecordFail(LPCWSTR lpwszFunction, LPCWSTR lpwszStep, LPCWSTR lpwszReason, ErrorCode nCode)
{
    TRACE_FAIL_W(lpwszFunction, lpwszStep, lpwszReason, nCode);
    return nCode;
}

struct WideText {
    LPWSTR p = nullptr;
    ~WideText() { delete[] p; }
};
struct Bytes {
    BYTE* p = nullptr;
    ~Bytes() { delete[] p; }
};

// Appends the four fields that every record has, each followed by ";".
ErrorCode AppendCommonFields(LPCWSTR fn, std::u16string& wstrInfo, PCCERT_CONTEXT pCertContext)
{
    WideText subject;
    DWORD cch = 0;
    ErrorCode nResult = QueryCertContextInfo(pCertContext, QUERYID_SUBJECT_FULL, &subject.p, &cch);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"QueryCertContextInfo(QUERYID_SUBJECT_FULL)", u"FAILED(hResult)",
                          nResult);
    if (subject.p != nullptr) wstrInfo += subject.p;
    wstrInfo += u";";

    Bytes serial;
    DWORD cbSerial = 0;
    nResult = QueryCertContextInfo(pCertContext, QUERYID_SERIALNUMBER, &serial.p, &cbSerial);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"QueryCertContextInfo(QUERYID_SERIALNUMBER)", u"FAILED(hResult)",
                          nResult);
    WideText hex;
    nResult = ConvertBinaryDataToString(&hex.p, cbSerial, serial.p, 1);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"FormatStringFromData", u"FAILED(hResult)", nResult);
    wstrInfo += hex.p;
    wstrInfo += u";";

    const struct {
        DWORD dwQueryID;
        LPCWSTR lpwszStep;
    } dates[] = {{QUERYID_FROMDATE, u"QueryCertContextInfo(QUERYID_FROMDATE)"},
                 {QUERYID_TODATE, u"QueryCertContextInfo(QUERYID_TODATE)"}};
    for (const auto& date : dates) {
        SYSTEMTIME st{};
        DWORD cb = sizeof st;
        nResult = QueryCertContextInfo(pCertContext, date.dwQueryID, &st, &cb);
        if (nResult != VELM_OK) return RecordFail(fn, date.lpwszStep, u"FAILED(hResult)", nResult);
        // A time that cannot be converted is shown in UTC.
        ConvertUTCtimetoLocalTime(&st);
        std::u16string wstrTime;
        nResult = GetTimeString(&st, wstrTime);
        if (nResult != VELM_OK)
            return RecordFail(fn, u"GetTimeString", u"FAILED(hResult)", nResult);
        wstrInfo += wstrTime;
        wstrInfo += u";";
    }
    return VELM_OK;
}

} // namespace

ErrorCode GetCertificateContextProperty(DWORD* pcbData, PCCERT_CONTEXT pCertContext, BYTE** ppbData)
{
    constexpr LPCWSTR fn = u"GetCertificateContextProperty";
    TraceHelper th(fn);
    if (pcbData == nullptr || pCertContext == nullptr || ppbData == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL parameter", E_INVALIDARG);
    DWORD cb = 0;
    if (!CertGetCertificateContextProperty(pCertContext, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb))
        return RecordFail(fn, u"CertGetCertificateContextProperty(Get Size)", u"bRetCode == FALSE",
                          ConvertLastError(GetLastError()));
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[cb]());
    if (!buffer) return RecordFail(fn, u"New memory", u"NULL == pbData", E_OUTOFMEMORY);
    if (!CertGetCertificateContextProperty(pCertContext, CERT_KEY_PROV_INFO_PROP_ID, buffer.get(),
                                           &cb))
        return RecordFail(fn, u"CertGetCertificateContextProperty(Get Value)", u"bRetCode == FALSE",
                          ConvertLastError(GetLastError()));
    *ppbData = buffer.release();
    *pcbData = cb;
    return VELM_OK;
}

ErrorCode GetCertificateInfo(std::u16string& wstrInfo, PCCERT_CONTEXT pCertContext)
{
    constexpr LPCWSTR fn = u"GetCertificateInfo";
    TraceHelper th(fn);
    wstrInfo.clear();
    if (pCertContext == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL == pCertContext", E_INVALIDARG);
    ErrorCode nResult = AppendCommonFields(fn, wstrInfo, pCertContext);
    if (nResult != VELM_OK) return nResult;
    Bytes property;
    DWORD cbProperty = 0;
    nResult = GetCertificateContextProperty(&cbProperty, pCertContext, &property.p);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"GetCertificateContextProperty(CERT_KEY_PROV_INFO_PROP_ID)",
                          u"FAILED(hResult)", nResult);
    const auto* pInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(property.p);
    if (pInfo->pwszProvName == nullptr || *pInfo->pwszProvName == 0)
        return RecordFail(fn, u"Check ProvName", u"NULL == pwszProvName", CRYPT_E_NOT_FOUND);
    wstrInfo += pInfo->pwszProvName;
    return VELM_OK;
}

ErrorCode GetCertificateInfoUnregisteredCert(std::u16string& wstrInfo,
                                             const UNREGISTERED_CERT_CONTEXT* pUnregCert)
{
    constexpr LPCWSTR fn = u"GetCertificateInfoUnregisteredCert";
    TraceHelper th(fn);
    wstrInfo.clear();
    if (pUnregCert == nullptr || pUnregCert->pCertContext == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL == pUnregCert", E_INVALIDARG);
    ErrorCode nResult = AppendCommonFields(fn, wstrInfo, pUnregCert->pCertContext);
    if (nResult != VELM_OK) return nResult;
    wstrInfo += pUnregCert->wszProviderName;
    return VELM_OK;
}

ErrorCode GetAllCertificatesInfoinStore(std::u16string& wstrInfo, HCERTSTORE hCertStore)
{
    constexpr LPCWSTR fn = u"GetAllCertificatesInfoinStore";
    TraceHelper th(fn);
    wstrInfo.clear();
    if (hCertStore == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL == hCertStore", E_INVALIDARG);
    PCCERT_CONTEXT pCertContext = nullptr;
    while ((pCertContext = CertEnumCertificatesInStore(hCertStore, pCertContext)) != nullptr) {
        std::u16string wstrRecord;
        ErrorCode nResult = GetCertificateInfo(wstrRecord, pCertContext);
        if (nResult == CRYPT_E_NOT_FOUND) continue; // no key of its own here
        if (nResult != VELM_OK) {
            CertFreeCertificateContext(pCertContext);
            return RecordFail(fn, u"GetCertificateInfo", u"FAILED(hResult)", nResult);
        }
        if (!wstrInfo.empty()) wstrInfo += u"||";
        wstrInfo += wstrRecord;
    }
    return VELM_OK;
}

ErrorCode GetTimeString(const SYSTEMTIME* pstTime, std::u16string& wstrTime)
{
    if (pstTime == nullptr)
        return RecordFail(u"GetTimeString", u"Check parameter", u"NULL == pstTime", E_INVALIDARG);
    char szTime[128];
    std::snprintf(szTime, sizeof szTime, "%04d-%02d-%02d %02d:%02d:%02d", pstTime->wYear,
                  pstTime->wMonth, pstTime->wDay, pstTime->wHour, pstTime->wMinute,
                  pstTime->wSecond);
    wstrTime.assign(szTime, szTime + std::strlen(szTime));
    return VELM_OK;
}

ErrorCode ConvertUTCtimetoLocalTime(SYSTEMTIME* pstTime)
{
    constexpr LPCWSTR fn = u"ConvertUTCtimetoLocalTime";
    if (pstTime == nullptr) return RecordFail(fn, u"Check parameter", u"NULL", E_INVALIDARG);
    FILETIME ftUTC{}, ftLocal{};
    SYSTEMTIME stLocal{};
    if (!SystemTimeToFileTime(pstTime, &ftUTC))
        return RecordFail(fn, u"SystemTimeToFileTime.", u"bRetCode == FALSE",
                          ConvertLastError(GetLastError()));
    if (!FileTimeToLocalFileTime(&ftUTC, &ftLocal))
        return RecordFail(fn, u"FileTimeToLocalFileTime.", u"bRetCode == FALSE",
                          ConvertLastError(GetLastError()));
    if (!FileTimeToSystemTime(&ftLocal, &stLocal))
        return RecordFail(fn, u"FileTimeToSystemTime.", u"bRetCode == FALSE",
                          ConvertLastError(GetLastError()));
    *pstTime = stLocal;
    return VELM_OK;
}
