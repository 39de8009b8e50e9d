/*
 * Picks the certificates that satisfy a CertFilter, out of a list or a store. The store paths
 * first duplicate the store's certificates into a temporary list; FilterCertificates then splits
 * the filter's texts once, tests each candidate and duplicates the passing ones into the caller's
 * vector, so the temporary list can be released whatever the outcome. An error that a rule reports
 * for a candidate only drops that candidate. A failed duplication or store opening ends the call
 * and empties the caller's vector, entries from before the call included. Callers own what they
 * receive and can release it with FreeCertContextVector.
 */
#include "sdk/access/CertificateFilter.h"

#include "platform/core/LastError.h"
#include "platform/crypt/CryptHandles.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

// "CN=A#CN=B" finds '#' at 4, takes "CN=A", restarts at 5 and takes "CN=B". "A#" also yields a
// trailing empty item, and an empty text yields one empty item. The name checks let an empty item
// match everything, whereas no items at all switch the check off.
void ParseFilters(LPCWSTR lpwszFilter, std::vector<std::u16string>& vecItems)
{
    if (lpwszFilter == nullptr) return;
    std::u16string text(lpwszFilter);
    size_t start = 0;
    while (true) {
        size_t end = text.find(u'#', start);
        std::u16string item = text.substr(start, end == std::u16string::npos ? end : end - start);
        // The cut counts UTF-16 units. A shortened item is still matched as a substring, so it can
        // accept more certificates than the full one.
        if (item.size() > MAX_FILTER_ITEM) item.resize(MAX_FILTER_ITEM);
        vecItems.push_back(std::move(item));
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
}

ErrorCode ExtractCertificatesFromStore(HCERTSTORE hStore, std::vector<PCCERT_CONTEXT>& vecCerts)
{
    TraceHelper th(u"ExtractCertificatesFromStore");
    // This exit leaves vecCerts as it was, unlike the failure inside the loop.
    if (hStore == nullptr) return E_INVALIDARG;
    PCCERT_CONTEXT cert = nullptr;
    // Each call frees the context passed in as the previous one, so the loop's own pointer cannot
    // be kept; the list holds duplicates instead.
    while ((cert = CertEnumCertificatesInStore(hStore, cert)) != nullptr) {
        PCCERT_CONTEXT copy = CertDuplicateCertificateContext(cert);
        if (copy == nullptr) {
            ErrorCode nResult = ConvertLastError(GetLastError());
            TRACE_FAIL_W(u"ExtractCertificatesFromStore", u"CertDuplicateCertificateContext",
                         u"NULL == pCopy", nResult);
            // Leaving the loop early means the enumeration will not free the current context, so
            // it is freed here.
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
    return ExtractCertificatesFromLocalStore(u"MY", vecCerts);
}

ErrorCode ExtractCertificatesFromLocalStore(LPCWSTR lpwszStoreName,
                                            std::vector<PCCERT_CONTEXT>& vecCerts)
{
    TraceHelper th(u"ExtractCertificatesFromLocalStore");
    // CERT_STORE_READONLY_FLAG suffices because the certificates are only enumerated and
    // duplicated.
    const CertStorePtr store(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, lpwszStoreName));
    if (!store) {
        ErrorCode nResult = ConvertLastError(GetLastError());
        TRACE_FAIL_W(u"ExtractCertificatesFromLocalStore", u"CertOpenStore", u"NULL == hStore",
                     nResult);
        FreeCertContextVector(vecCerts);
        return nResult;
    }
    // A failure has already released the list.
    ErrorCode nResult = ExtractCertificatesFromStore(store.get(), vecCerts);
    if (nResult != VELM_OK)
        TRACE_FAIL_W(u"ExtractCertificatesFromLocalStore", u"ExtractCertificatesFromStore FAILED.",
                     u"VELM_OK != nResult", nResult);
    return nResult;
}

// Every rule must give VELM_OK, and the first that does not ends the chain. Error codes count as a
// plain "no": a certificate without a key-usage extension fails once dwKeyUsage is set. The text
// and byte forms of an identifier are separate overloads told apart by argument order, and when
// both are set both must match.
bool PassesCertificateRules(PCCERT_CONTEXT pCertContext, const CertFilter& filter,
                            const std::vector<std::u16string>& vecSubjectItems,
                            const std::vector<std::u16string>& vecIssuerItems)
{
    return CheckCertSubjectName(pCertContext, CERT_X500_NAME_STR, vecSubjectItems) == VELM_OK &&
           CheckCertIssuer(pCertContext, vecIssuerItems) == VELM_OK &&
           CheckCertKeyUsage(filter.dwKeyUsage, pCertContext) == VELM_OK &&
           CheckCertSubjectKeyID(filter.pwszSubjectKeyID, pCertContext) == VELM_OK &&
           CheckCertSerialNumber(filter.pwszSerialNumber, pCertContext) == VELM_OK &&
           CheckCertSubjectKeyID(pCertContext, filter.pbSubjectKeyID, filter.cbSubjectKeyID) ==
               VELM_OK &&
           CheckCertSerialNumber(pCertContext, filter.pbSerialNumber, filter.cbSerialNumber) ==
               VELM_OK &&
           CheckCertTimeValidity(filter.pftValidTime, pCertContext) == VELM_OK &&
           CheckCertSignatureAlg(filter.pszSignatureAlgPrefix, pCertContext) == VELM_OK;
}

namespace {

// Tests for the key by really opening its provider, so the answer depends on the provider being
// reachable now and not just on the certificate's properties.
bool PrivateKeyAcquirable(PCCERT_CONTEXT cert)
{
    HCRYPTPROV hProv = 0;
    DWORD dwKeySpec = 0;
    if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &hProv, &dwKeySpec, nullptr)) {
        TRACE_FAIL_W(u"FilterCertificates", u"CryptAcquireCertificatePrivateKey",
                     u"FALSE == bResult", ConvertLastError(GetLastError()));
        return false;
    }
    // With flags 0 the handle is not cached on the certificate, so it belongs to this function and
    // would leak if it were not released.
    if (hProv != 0) CryptReleaseContext(hProv, 0);
    return true;
}

} // namespace

ErrorCode FilterCertificates(const CertFilter* pFilter,
                             const std::vector<PCCERT_CONTEXT>& vecCandidates,
                             std::vector<PCCERT_CONTEXT>& vecCerts)
{
    TraceHelper th(u"FilterCertificates");
    // Value-initialised, so its pointers are null and its numbers 0; a null pFilter thus runs
    // through the same rules and passes everyone.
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
    // Without a provider list cspItems stays empty, which CheckCSPName takes as no restriction.
    if (filter.pwszCSPNameList != nullptr) SplitStrings(filter.pwszCSPNameList, cspItems);

    for (PCCERT_CONTEXT candidate : vecCandidates) {
        // The private-key test comes last because it opens a provider; candidates that fail a rule
        // never get that far. A bNeedPrivateKey of 2, say, does not ask for it.
        bool passes = PassesCertificateRules(candidate, filter, subjectItems, issuerItems) &&
                      CheckCSPName(candidate, cspItems) == VELM_OK &&
                      (filter.bNeedPrivateKey != 1 || PrivateKeyAcquirable(candidate));
        if (!passes) continue;
        // The candidate stays the caller's; the result gets a reference of its own.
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

namespace {

// Filters what an extraction produced and releases it; a failure releases vecCerts too. A failed
// extraction is traced under the function's name when one is given.
ErrorCode FilterExtracted(LPCWSTR lpwszFunction, ErrorCode nExtracted, const CertFilter* pFilter,
                          std::vector<PCCERT_CONTEXT>& vecExtracted,
                          std::vector<PCCERT_CONTEXT>& vecCerts)
{
    ErrorCode nResult = nExtracted;
    if (nResult != VELM_OK) {
        if (lpwszFunction != nullptr)
            TRACE_FAIL_W(lpwszFunction, u"ExtractCertificatesFromStore FAILED.", u"", nResult);
    } else {
        nResult = FilterCertificates(pFilter, vecExtracted, vecCerts);
    }
    // The passing certificates were duplicated, so this drops only the temporary references.
    FreeCertContextVector(vecExtracted);
    // After a failure inside FilterCertificates the vector is already empty and this does nothing;
    // after a failed extraction it is what releases the caller's entries.
    if (nResult != VELM_OK) FreeCertContextVector(vecCerts);
    return nResult;
}

} // namespace

ErrorCode FilterCertificatesFromStore(HCERTSTORE hStore, const CertFilter* pFilter,
                                      std::vector<PCCERT_CONTEXT>& vecCerts)
{
    TraceHelper th(u"FilterCertificatesFromStore");
    std::vector<PCCERT_CONTEXT> vecStore;
    const ErrorCode nResult = ExtractCertificatesFromStore(hStore, vecStore);
    return FilterExtracted(u"FilterCertificatesFromStore", nResult, pFilter, vecStore, vecCerts);
}

ErrorCode FilterCertificatesfromLocalStore(const CertFilter* pFilter,
                                           std::vector<PCCERT_CONTEXT>& vecCerts)
{
    TraceHelper th(u"FilterCertificatesfromLocalStore");
    std::vector<PCCERT_CONTEXT> vecStore;
    // The overload without a store name reads the current user's "MY" store.
    const ErrorCode nResult = ExtractCertificatesFromLocalStore(vecStore);
    // The extraction from the local store has traced its own failure.
    return FilterExtracted(nullptr, nResult, pFilter, vecStore, vecCerts);
}
