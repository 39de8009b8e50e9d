#include "sdk/access/CertificateFilter.h"

#include "platform/core/LastError.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

void ParseFilters(LPCWSTR lpwszFilter, std::vector<std::u16string>& vecItems)
{
    if (lpwszFilter == nullptr) return;
    std::u16string text(lpwszFilter);
    size_t start = 0;
    while (true) {
        size_t end = text.find(u'#', start);
        std::u16string item = text.substr(start, end == std::u16string::npos ? end : end - start);
        if (item.size() > MAX_FILTER_ITEM) item.resize(MAX_FILTER_ITEM);
        vecItems.push_back(std::move(item));
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
}

ErrorCode ExtractCertificatesFromStore(HCERTSTORE hStore, std::vector<PCCERT_CONTEXT>& vecCerts)
{
    TraceHelper th(u"ExtractCertificatesFromStore");
    if (hStore == nullptr) return E_INVALIDARG;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(hStore, cert)) != nullptr) {
        PCCERT_CONTEXT copy = CertDuplicateCertificateContext(cert);
        if (copy == nullptr) {
            ErrorCode nResult = ConvertLastError(GetLastError());
            TRACE_FAIL_W(u"ExtractCertificatesFromStore", u"CertDuplicateCertificateContext",
                         u"NULL == pCopy", nResult);
            CertFreeCertificateContext(cert);
            FreeCertContextVector(vecCerts);
            return nResult;
        }
        vecCerts.push_back(copy);
    }
    return VELM_OK;
}

ErrorCode ExtractCertificatesFromLocalStore(std::vector<PCCERT_CONTEXT>& vecCerts)
{
    TraceHelper th(u"ExtractCertificatesFromLocalStore");
    HCERTSTORE hStore =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY");
    if (hStore == nullptr) {
        ErrorCode nResult = ConvertLastError(GetLastError());
        TRACE_FAIL_W(u"ExtractCertificatesFromLocalStore", u"CertOpenStore", u"NULL == hStore",
                     nResult);
        FreeCertContextVector(vecCerts);
        return nResult;
    }
    ErrorCode nResult = ExtractCertificatesFromStore(hStore, vecCerts);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"ExtractCertificatesFromLocalStore", u"ExtractCertificatesFromStore FAILED.",
                     u"VELM_OK != nResult", nResult);
        FreeCertContextVector(vecCerts);
    }
    CertCloseStore(hStore, 0);
    return nResult;
}

namespace {

bool PrivateKeyAcquirable(PCCERT_CONTEXT cert)
{
    HCRYPTPROV hProv = 0;
    DWORD dwKeySpec = 0;
    if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &hProv, &dwKeySpec, nullptr)) {
        TRACE_FAIL_W(u"FilterCertificates", u"CryptAcquireCertificatePrivateKey",
                     u"FALSE == bResult", ConvertLastError(GetLastError()));
        return false;
    }
    if (hProv != 0) CryptReleaseContext(hProv, 0);
    return true;
}

} // namespace

ErrorCode FilterCertificates(const CertFilter* pFilter,
                             const std::vector<PCCERT_CONTEXT>& vecCandidates,
                             std::vector<PCCERT_CONTEXT>& vecCerts)
{
    TraceHelper th(u"FilterCertificates");
    const CertFilter none{};
    const CertFilter& filter = pFilter != nullptr ? *pFilter : none;
    TraceNumberW(u"FilterCertificates", u"dwKeyUsage", filter.dwKeyUsage);
    TraceValueW(u"FilterCertificates", u"bNeedPrivateKey",
                filter.bNeedPrivateKey == 1 ? u"TRUE" : u"FALSE");
    TraceValueW(u"FilterCertificates", u"pwszSerialNumber", filter.pwszSerialNumber);
    TraceValueW(u"FilterCertificates", u"pwszSubjectKeyID", filter.pwszSubjectKeyID);
    TraceValueW(u"FilterCertificates", u"pwszSubjectDNFilter", filter.pwszSubjectDNFilter);

    std::vector<std::u16string> subjectItems, issuerItems, cspItems;
    ParseFilters(filter.pwszSubjectDNFilter, subjectItems);
    ParseFilters(filter.pwszIssuerDNFilter, issuerItems);
    if (filter.pwszCSPNameList != nullptr) SplitStrings(filter.pwszCSPNameList, cspItems);

    for (PCCERT_CONTEXT candidate : vecCandidates) {
        bool passes =
            CheckCertSubjectName(candidate, CERT_X500_NAME_STR, subjectItems) == VELM_OK &&
            CheckCertIssuer(candidate, issuerItems) == VELM_OK &&
            CheckCertKeyUsage(filter.dwKeyUsage, candidate) == VELM_OK &&
            CheckCertSubjectKeyID(filter.pwszSubjectKeyID, candidate) == VELM_OK &&
            CheckCertSerialNumber(filter.pwszSerialNumber, candidate) == VELM_OK &&
            CheckCertTimeValidity(filter.pftValidTime, candidate) == VELM_OK &&
            CheckCertSignatureAlg(filter.pszSignatureAlgPrefix, candidate) == VELM_OK &&
            CheckCSPName(candidate, cspItems) == VELM_OK &&
            (filter.bNeedPrivateKey != 1 || PrivateKeyAcquirable(candidate));
        if (!passes) continue;
        PCCERT_CONTEXT copy = CertDuplicateCertificateContext(candidate);
        if (copy == nullptr) {
            ErrorCode nResult = ConvertLastError(GetLastError());
            TRACE_FAIL_W(u"FilterCertificates", u"CertDuplicateCertificateContext",
                         u"NULL == pCopy", nResult);
            FreeCertContextVector(vecCerts);
            return nResult;
        }
        vecCerts.push_back(copy);
    }
    return VELM_OK;
}

ErrorCode FilterCertificatesfromLocalStore(const CertFilter* pFilter,
                                           std::vector<PCCERT_CONTEXT>& vecCerts)
{
    TraceHelper th(u"FilterCertificatesfromLocalStore");
    std::vector<PCCERT_CONTEXT> vecStore;
    ErrorCode nResult = ExtractCertificatesFromLocalStore(vecStore);
    if (nResult == VELM_OK) nResult = FilterCertificates(pFilter, vecStore, vecCerts);
    FreeCertContextVector(vecStore);
    if (nResult != VELM_OK) FreeCertContextVector(vecCerts);
    return nResult;
}
