/*
 * Removes a fixed list of retired CA certificates from the system stores, row by row.
 * DeleteRSADiscardCert and DeleteSM2DiscardCert hand their table to DeleteRows, which picks the
 * intermediate or the root routine by the row's kind. Both routines build a filter and let
 * DeleteCertificateFromStore collect and delete the matches; the root routine then removes the
 * registry key named by the thumbprint. A row's failure is traced and does not stop the later
 * rows, so the two table functions return VELM_OK whatever happened.
 */
#include "sdk/access/CertificateChainDelete.h"

#include "platform/core/LastError.h"
#include "platform/registry/Registry.h"
#include "sdk/codec/TraceHelper.h"

#include <vector>

namespace {

#include "sdk/access/RetiredCATables.inc"

const RetiredCaEntry kRetiredRSA[] = {ZELVANE_RETIRED_RSA_ROWS};
// A build's row limit counts from the front, so a row put in before the end changes which rows a
// shorter build deletes.
const RetiredCaEntry kRetiredSM2[] = {ZELVANE_RETIRED_SM2_ROWS};

ErrorCode RecordFail(LPCWSTR lpwszFunction, LPCWSTR lpwszStep, LPCWSTR lpwszReason, ErrorCode nCode)
{
    TRACE_FAIL_W(lpwszFunction, lpwszStep, lpwszReason, nCode);
    return nCode;
}

void DeleteRows(LPCWSTR fn, const RetiredCaEntry* pRows, size_t cRows)
{
    for (size_t i = 0; i < cRows; ++i) {
        const RetiredCaEntry& row = pRows[i];
        // A root row carries one name, passed as both subject and issuer because a root names
        // itself as its issuer.
        const ErrorCode nResult =
            row.kind == RetiredCaKind::Intermediate
                ? DeleteIntermediateCert(row.pwszFirst, row.pwszSecond, row.pwszThird)
                : DeleteTrustedRootCert(row.pwszFirst, row.pwszSecond, row.pwszThird,
                                        row.pwszThird);
        const LPCWSTR step = row.kind == RetiredCaKind::Intermediate ? u"DeleteIntermediateCert"
                                                                     : u"DeleteTrustedRootCert";
        if (nResult != VELM_OK)
            TRACE_FAIL_W(fn, step, row.pwszFirst, nResult);
        else
            TRACE_OK_W(fn, step);
    }
}

CertFilter RetiredFilter(LPCWSTR lpwszSerial, LPCWSTR lpwszSubjectDN, LPCWSTR lpwszIssuerDN)
{
    CertFilter filter{};
    filter.pwszSubjectDNFilter = lpwszSubjectDN;
    filter.pwszIssuerDNFilter = lpwszIssuerDN;
    filter.pwszSerialNumber = lpwszSerial;
    return filter;
}

} // namespace

const RetiredCaEntry* GetRetiredRSACaTable(size_t* pcRows)
{
    if (pcRows != nullptr) *pcRows = std::size(kRetiredRSA);
    return kRetiredRSA;
}

const RetiredCaEntry* GetRetiredSM2CaTable(size_t* pcRows)
{
    if (pcRows != nullptr) *pcRows = std::size(kRetiredSM2);
    return kRetiredSM2;
}

ErrorCode DeleteRSADiscardCert()
{
    TraceHelper th(u"DeleteRSADiscardCert");
    DeleteRows(u"DeleteRSADiscardCert", kRetiredRSA, std::size(kRetiredRSA));
    return VELM_OK;
}

ErrorCode DeleteSM2DiscardCert(const CertChainBuild& build)
{
    TraceHelper th(u"DeleteSM2DiscardCert");
    // The smaller number keeps the loop inside the array: a limit of 3 on a table of 5 deletes
    // rows 0 to 2, a limit of 9 deletes the 5 there are.
    DeleteRows(u"DeleteSM2DiscardCert", kRetiredSM2,
               std::min(build.cRetiredSM2Rows, std::size(kRetiredSM2)));
    return VELM_OK;
}

ErrorCode DeleteIntermediateCert(LPCWSTR lpwszSerial, LPCWSTR lpwszSubjectDN, LPCWSTR lpwszIssuerDN)
{
    TraceHelper th(u"DeleteIntermediateCert");
    const CertFilter filter = RetiredFilter(lpwszSerial, lpwszSubjectDN, lpwszIssuerDN);
    ErrorCode nResult = DeleteCertificateFromStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, filter);
    // The user's store is tried only after a non-negative code from the machine's. Access denied
    // (0x80070005, negative as an HRESULT) ends the row here.
    if (nResult >= 0) nResult = DeleteCertificateFromStore(CERT_SYSTEM_STORE_CURRENT_USER, filter);
    return nResult;
}

ErrorCode DeleteTrustedRootCert(LPCWSTR lpwszThumbprint, LPCWSTR lpwszSerial,
                                LPCWSTR lpwszSubjectDN, LPCWSTR lpwszIssuerDN)
{
    TraceHelper th(u"DeleteTrustedRootCert");
    const CertFilter filter = RetiredFilter(lpwszSerial, lpwszSubjectDN, lpwszIssuerDN);
    ErrorCode nResult = DeleteCertificateFromStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, filter);
    // Stricter than the intermediate path: only VELM_OK leads on to the registry key.
    if (nResult != VELM_OK) return nResult;
    return DeleteRegistryKey(lpwszThumbprint);
}

// Matches are gathered first and deleted afterwards. The result is the search's code, so a
// deletion that fails shows only in the trace.
ErrorCode DeleteCertificateFromStore(DWORD dwStoreLocation, const CertFilter& filter)
{
    constexpr LPCWSTR fn = u"DeleteCertificateFromStore";
    TraceHelper th(fn);
    if (dwStoreLocation != CERT_SYSTEM_STORE_LOCAL_MACHINE &&
        dwStoreLocation != CERT_SYSTEM_STORE_CURRENT_USER)
        return RecordFail(fn, u"Check parameter", u"unknown location", E_INVALIDARG);
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, dwStoreLocation, u"CA");
    if (hStore == nullptr)
        return RecordFail(fn, u"CertOpenStore(CA)", u"NULL", ConvertLastError(GetLastError()));
    std::vector<PCCERT_CONTEXT> vecCerts;
    const ErrorCode nResult = FilterCertificatesFromStore(hStore, &filter, vecCerts);
    if (nResult == VELM_OK) {
        // Each deletion takes its context; a failed one is traced and the others still go.
        for (PCCERT_CONTEXT pCert : vecCerts)
            if (!CertDeleteCertificateFromStore(pCert))
                TRACE_FAIL_W(fn, u"CertDeleteCertificateFromStore", u"FALSE",
                             ConvertLastError(GetLastError()));
    } else {
        // A failed search may already have collected contexts; no deletion will take them, so they
        // are freed here.
        for (PCCERT_CONTEXT pCert : vecCerts)
            CertFreeCertificateContext(pCert);
        TRACE_FAIL_W(fn, u"FilterCertificatesFromStore", u"FAILED(hResult)", nResult);
    }
    CertCloseStore(hStore, 0);
    return nResult;
}

ErrorCode DeleteRegistryKey(LPCWSTR lpwszThumbprint)
{
    constexpr LPCWSTR fn = u"DeleteRegistryKey";
    TraceHelper th(fn);
    if (lpwszThumbprint == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL", E_INVALIDARG);
    HKEY hKey = nullptr;
    LSTATUS status =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, ROOT_CERTIFICATES_PATH, 0, KEY_ALL_ACCESS, &hKey);
    if (status == ERROR_SUCCESS) {
        // RegDeleteKeyW fails on a key that has subkeys, and on a missing key, which is reported
        // as a failure too.
        status = RegDeleteKeyW(hKey, lpwszThumbprint);
        RegCloseKey(hKey);
    }
    if (status != ERROR_SUCCESS)
        return RecordFail(fn, u"RegDeleteKey", u"ERROR_SUCCESS != lRet",
                          RegistryStatusCode(status));
    return VELM_OK;
}
