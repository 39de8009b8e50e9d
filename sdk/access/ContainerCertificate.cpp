/*
 * Builds and collects records that pair a certificate read from a key container with its provider
 * name, container name and key spec. A search runs from the provider list to one provider, then to
 * each of its containers and both key specs, where the certificate is read, turned into a record
 * and tested against the filter. Each record owns its own certificate reference and passes to the
 * caller, who must release it with the free functions here. While a record is still being built or
 * tested, a smart pointer holds it, so early returns release it.
 */
#include "sdk/access/ContainerCertificate.h"

#include "platform/core/WideString.h"
#include "platform/crypt/CryptHandles.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/access/CertificateChainOperate.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// Goes through CertFreeUnregisteredCertContext because a plain delete would drop the struct but
// leak the certificate reference it holds.
struct RecordDeleter {
    void operator()(UNREGISTERED_CERT_CONTEXT* p) const { CertFreeUnregisteredCertContext(p); }
};
using RecordPtr = std::unique_ptr<UNREGISTERED_CERT_CONTEXT, RecordDeleter>;

bool Empty(LPCWSTR s)
{
    return s == nullptr || *s == 0;
}

// The comparison is strict to leave room for the NUL: a name of exactly UNREGISTERED_NAME_SIZE
// characters is refused, one shorter just fits. The argument must not be null, so callers test
// Empty first.
bool Fits(LPCWSTR s)
{
    return static_cast<size_t>(lstrlenW(s)) < UNREGISTERED_NAME_SIZE;
}

} // namespace

// Takes the container name before the provider name, the reverse of
// GetUnregisteredCertfromContainer. *ppContext is written only on success; the caller keeps its
// own reference to pCertContext.
ErrorCode CertCreateUnregisteredCertContext(LPCWSTR lpwszContainerName, LPCWSTR lpwszProviderName,
                                            PCCERT_CONTEXT pCertContext, DWORD dwKeySpec,
                                            PUNREGISTERED_CERT_CONTEXT* ppContext)
{
    TraceHelper th(u"CertCreateUnregisteredCertContext");
    if (pCertContext == nullptr || Empty(lpwszProviderName) || Empty(lpwszContainerName) ||
        ppContext == nullptr) {
        return E_INVALIDARG;
    }
    if (!Fits(lpwszProviderName) || !Fits(lpwszContainerName)) {
        TRACE_FAIL_W(u"CertCreateUnregisteredCertContext", u"Check name length", u"length >= 260",
                     E_INVALIDARG);
        return E_INVALIDARG;
    }
    auto* record = new (std::nothrow) UNREGISTERED_CERT_CONTEXT;
    if (record == nullptr) {
        TRACE_FAIL_W(u"CertCreateUnregisteredCertContext", u"new UNREGISTERED_CERT_CONTEXT",
                     u"NULL == pContext", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    std::memset(record, 0, sizeof *record);
    // If duplicating the certificate fails below, this frees the record, and the free function
    // skips the null pCertContext. Ownership leaves only through release() at the end.
    RecordPtr owned(record);
    // Counts bytes including the NUL: a 10-character name copies 11 WCHARs, 22 bytes. The Fits
    // checks above are what keep both copies inside their arrays.
    std::memcpy(record->wszProviderName, lpwszProviderName,
                (lstrlenW(lpwszProviderName) + 1) * sizeof(WCHAR));
    std::memcpy(record->wszContainerName, lpwszContainerName,
                (lstrlenW(lpwszContainerName) + 1) * sizeof(WCHAR));
    record->dwKeySpec = dwKeySpec;
    record->pCertContext = CertDuplicateCertificateContext(pCertContext);
    if (record->pCertContext == nullptr) {
        ErrorCode nResult = LastErrorCode();
        TRACE_FAIL_W(u"CertCreateUnregisteredCertContext", u"CertDuplicateCertificateContext",
                     u"NULL == pCertContext", nResult);
        return nResult;
    }
    *ppContext = owned.release();
    return VELM_OK;
}

// Rebuilds the record through the create function, so the copy has its own certificate reference
// and either record can be freed first. An incomplete source is refused here; a null ppCopy is
// refused by the create function.
ErrorCode CertDuplicateUnregisteredCertContext(const UNREGISTERED_CERT_CONTEXT* pContext,
                                               PUNREGISTERED_CERT_CONTEXT* ppCopy)
{
    TraceHelper th(u"CertDuplicateUnregisteredCertContext");
    if (pContext == nullptr || pContext->pCertContext == nullptr ||
        pContext->wszProviderName[0] == 0 || pContext->wszContainerName[0] == 0) {
        return E_INVALIDARG;
    }
    return CertCreateUnregisteredCertContext(pContext->wszContainerName, pContext->wszProviderName,
                                             pContext->pCertContext, pContext->dwKeySpec, ppCopy);
}

// Accepts null. The caller's pointer is left dangling, so it must be cleared or dropped, as
// RemoveAllUnregisteredCertificates does.
void CertFreeUnregisteredCertContext(PUNREGISTERED_CERT_CONTEXT pContext)
{
    if (pContext == nullptr) return;
    if (pContext->pCertContext != nullptr) CertFreeCertificateContext(pContext->pCertContext);
    delete pContext;
}

void RemoveAllUnregisteredCertificates(std::vector<PUNREGISTERED_CERT_CONTEXT>& vecContexts)
{
    for (PUNREGISTERED_CERT_CONTEXT& record : vecContexts) {
        CertFreeUnregisteredCertContext(record);
        record = nullptr;
    }
    vecContexts.clear();
}

// Opens the named container, reads the certificate stored with the key of the given spec, and
// makes a record of it unless CryptoAPI can already reach its private key.
ErrorCode GetUnregisteredCertfromContainer(LPCWSTR lpwszProviderName, LPCWSTR lpwszContainerName,
                                           DWORD dwKeySpec, PUNREGISTERED_CERT_CONTEXT* ppContext)
{
    TraceHelper th(u"GetUnregisteredCertfromContainer");
    if (Empty(lpwszProviderName) || Empty(lpwszContainerName) || ppContext == nullptr) {
        return E_INVALIDARG;
    }
    // Declared before the key handle so that it is destructed after it; CryptoAPI wants keys
    // destroyed before their provider context is released.
    CryptProvHandle provider;
    if (!CryptAcquireContextW(&provider.h, lpwszContainerName, lpwszProviderName, PROV_RSA_FULL,
                              0)) {
        ErrorCode nResult = LastErrorCode();
        TRACE_FAIL_W(u"GetUnregisteredCertfromContainer", u"CryptAcquireContext",
                     u"FALSE == bResult", nResult);
        return nResult;
    }
    CryptKeyHandle key;
    if (!CryptGetUserKey(provider.h, dwKeySpec, &key.h) || key.h == 0) {
        return LastErrorCode();
    }
    DWORD cbCert = 0;
    BOOL bResult = CryptGetKeyParam(key.h, KP_CERTIFICATE, nullptr, &cbCert, 0);
    if (!bResult || cbCert == 0) {
        // A successful call that reports zero bytes sets no error to pass on, so E_FAIL stands in
        // for it.
        ErrorCode nResult = bResult ? E_FAIL : LastErrorCode();
        TRACE_FAIL_W(u"GetUnregisteredCertfromContainer", u"CryptGetKeyParam(KP_CERTIFICATE)1",
                     u"FALSE == bResult", nResult);
        return nResult;
    }
    std::unique_ptr<BYTE[]> der(new (std::nothrow) BYTE[cbCert + 1]);
    if (!der) return E_OUTOFMEMORY;
    std::memset(der.get(), 0, cbCert + 1);
    // The first call only asked for the size. This one sets cbCert to the bytes actually written,
    // and that count, not the buffer size, goes to the decoder.
    if (!CryptGetKeyParam(key.h, KP_CERTIFICATE, der.get(), &cbCert, 0)) {
        ErrorCode nResult = LastErrorCode();
        TRACE_FAIL_W(u"GetUnregisteredCertfromContainer", u"CryptGetKeyParam(KP_CERTIFICATE)2",
                     u"FALSE == bResult", nResult);
        return nResult;
    }
    CertContextPtr cert(
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.get(), cbCert));
    if (!cert) {
        ErrorCode nResult = LastErrorCode();
        TRACE_FAIL_W(u"GetUnregisteredCertfromContainer", u"CertCreateCertificateContext",
                     u"NULL == pCertContext", nResult);
        return nResult;
    }
    // A certificate whose key CryptoAPI already reaches is a store certificate.
    CryptProvHandle registered;
    DWORD dwRegisteredSpec = 0;
    // Success is the rejecting outcome here: the acquired handle and key spec are not used
    // further, and a failure lets the certificate go on to become a record.
    if (CryptAcquireCertificatePrivateKey(cert.get(), 0, nullptr, &registered.h, &dwRegisteredSpec,
                                          nullptr)) {
        ErrorCode nResult = OwnErrorCode(IDS_SM2_CERT_NOT_UNREGISTERED);
        TRACE_FAIL_W(u"GetUnregisteredCertfromContainer", u"CryptAcquireCertificatePrivateKey",
                     u"registered certificate", nResult);
        return nResult;
    }
    return CertCreateUnregisteredCertContext(lpwszContainerName, lpwszProviderName, cert.get(),
                                             dwKeySpec, ppContext);
}

// A null filter accepts every certificate. Otherwise the subject and issuer filters are split into
// items and tested with the remaining rules; a mismatch comes back as plain E_FAIL, without
// telling which rule refused.
ErrorCode CheckUnregisteredCertficate(PCCERT_CONTEXT pCertContext, const CertFilter* pFilter)
{
    TraceHelper th(u"CheckUnregisteredCertficate");
    if (pFilter == nullptr) return VELM_OK;
    std::vector<std::u16string> subjectItems, issuerItems;
    ParseFilters(pFilter->pwszSubjectDNFilter, subjectItems);
    ParseFilters(pFilter->pwszIssuerDNFilter, issuerItems);
    return PassesCertificateRules(pCertContext, *pFilter, subjectItems, issuerItems) ? VELM_OK
                                                                                     : E_FAIL;
}

// Appends matching records to vecContexts and leaves those already there alone, so results of
// several providers can gather in one vector.
ErrorCode
FilterUnregisteredCertificatesfromSpecifiedCSP(LPCWSTR lpwszProviderName, const CertFilter* pFilter,
                                               std::vector<PUNREGISTERED_CERT_CONTEXT>& vecContexts)
{
    TraceHelper th(u"FilterUnregisteredCertificatesfromSpecifiedCSP");
    if (Empty(lpwszProviderName)) return E_INVALIDARG;
    CryptProvHandle provider;
    // A null container with CRYPT_VERIFYCONTEXT opens the provider without any key container,
    // which is enough to enumerate container names.
    if (!CryptAcquireContextW(&provider.h, nullptr, lpwszProviderName, PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT)) {
        return LastErrorCode();
    }
    DWORD cbLongest = 0;
    // With a null buffer this yields the size needed for the longest container name, so one buffer
    // serves the whole loop.
    if (!CryptGetProvParam(provider.h, PP_ENUMCONTAINERS, nullptr, &cbLongest, CRYPT_FIRST)) {
        ErrorCode nResult = LastErrorCode();
        TRACE_FAIL_W(u"FilterUnregisteredCertificatesfromSpecifiedCSP", u"CryptGetProvParam",
                     u"PP_ENUMCONTAINERS", nResult);
        return nResult;
    }
    std::unique_ptr<BYTE[]> name(new (std::nothrow) BYTE[cbLongest + 1]);
    if (!name) {
        TRACE_FAIL_W(u"FilterUnregisteredCertificatesfromSpecifiedCSP", u"new ContainerName",
                     u"NULL == pbContainerName", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    for (DWORD dwFlags = CRYPT_FIRST;; dwFlags = CRYPT_NEXT) {
        std::memset(name.get(), 0, cbLongest + 1);
        // Each call overwrites cbName with a length, so the full buffer size must be restored
        // before the next one.
        DWORD cbName = cbLongest + 1;
        if (!CryptGetProvParam(provider.h, PP_ENUMCONTAINERS, name.get(), &cbName, dwFlags)) {
            break; // the end of the containers
        }
        LPWSTR pwszContainer = nullptr;
        DWORD cchContainer = 0;
        ErrorCode nResult =
            UTF8ToUTF16(reinterpret_cast<LPCSTR>(name.get()), &pwszContainer, &cchContainer);
        // Takes ownership before the result is checked, so the text is released on both paths.
        std::unique_ptr<WCHAR[]> container(pwszContainer);
        if (nResult != VELM_OK) return nResult;
        // A container can hold one key pair of each spec, each with its own certificate, so it
        // adds zero, one or two records. A spec that yields no record is skipped without ending
        // the search.
        for (DWORD dwKeySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
            PUNREGISTERED_CERT_CONTEXT record = nullptr;
            if (GetUnregisteredCertfromContainer(lpwszProviderName, container.get(), dwKeySpec,
                                                 &record) != VELM_OK) {
                continue;
            }
            // A record the filter refuses is freed at the end of this pass; an accepted one is
            // released into the vector.
            RecordPtr owned(record);
            if (CheckUnregisteredCertficate(record->pCertContext, pFilter) == VELM_OK) {
                vecContexts.push_back(owned.release());
            }
        }
    }
    return VELM_OK;
}

// A null list means every provider that GetAllCSPName returns. A provider that fails is traced and
// passed over, so VELM_OK does not mean that each one could be searched.
ErrorCode
FilterUnregisteredCertificatesfromCSP(LPCWSTR lpwszCSPNameList, const CertFilter* pFilter,
                                      std::vector<PUNREGISTERED_CERT_CONTEXT>& vecContexts)
{
    TraceHelper th(u"FilterUnregisteredCertificatesfromCSP");
    // Lives outside the if block because lpwszCSPNameList may point into it until SplitStrings has
    // read the list.
    std::unique_ptr<WCHAR[]> all;
    if (lpwszCSPNameList == nullptr) {
        LPWSTR pwszAll = nullptr;
        ErrorCode nResult = GetAllCSPName(&pwszAll);
        all.reset(pwszAll);
        if (nResult != VELM_OK) {
            // Empties the whole vector, including records the caller had in it before the call.
            RemoveAllUnregisteredCertificates(vecContexts);
            return nResult;
        }
        lpwszCSPNameList = all.get();
    }
    std::vector<std::u16string> names;
    SplitStrings(lpwszCSPNameList, names);
    for (const std::u16string& name : names) {
        // Microsoft's providers never hold container-only certificates.
        if (name.find(u"Microsoft") != std::u16string::npos) continue;
        ErrorCode nResult =
            FilterUnregisteredCertificatesfromSpecifiedCSP(name.c_str(), pFilter, vecContexts);
        if (nResult != VELM_OK) {
            TRACE_FAIL_W(u"FilterUnregisteredCertificatesfromCSP",
                         u"FilterUnregisteredCertificatesfromSpecifiedCSP", name.c_str(), nResult);
        }
    }
    return VELM_OK;
}
