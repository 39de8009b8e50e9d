#include "sdk/access/ui/CertHandle.h"

#include "platform/core/LastError.h"
#include "platform/core/WinTime.h"
#include "platform/cryptui/CryptUI.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/ui/SelectCertificateDlg.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

void CleanupCertHandle(CertHandle* pHandle)
{
    if (pHandle == nullptr) return;
    if (pHandle->dwKind == CERT_HANDLE_CONTEXT)
        CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(pHandle->pRecord));
    else if (pHandle->dwKind == CERT_HANDLE_UNREGISTERED)
        CertFreeUnregisteredCertContext(static_cast<PUNREGISTERED_CERT_CONTEXT>(pHandle->pRecord));
    pHandle->dwKind = CERT_HANDLE_EMPTY;
    pHandle->pRecord = nullptr;
}

void AssignToCertHandle(CertHandle* pHandle, PCCERT_CONTEXT& pCertContext)
{
    CleanupCertHandle(pHandle);
    pHandle->dwKind = CERT_HANDLE_CONTEXT;
    pHandle->pRecord = const_cast<CERT_CONTEXT*>(pCertContext);
    pCertContext = nullptr;
}

void AssignToCertHandle(CertHandle* pHandle, PUNREGISTERED_CERT_CONTEXT& pUnregistered)
{
    CleanupCertHandle(pHandle);
    pHandle->dwKind = CERT_HANDLE_UNREGISTERED;
    pHandle->pRecord = pUnregistered;
    pUnregistered = nullptr;
}

PCCERT_CONTEXT GetCertContextFromHandle(const CertHandle* pHandle)
{
    if (pHandle == nullptr || pHandle->pRecord == nullptr) return nullptr;
    if (pHandle->dwKind == CERT_HANDLE_CONTEXT)
        return static_cast<PCCERT_CONTEXT>(pHandle->pRecord);
    if (pHandle->dwKind == CERT_HANDLE_UNREGISTERED)
        return static_cast<PUNREGISTERED_CERT_CONTEXT>(pHandle->pRecord)->pCertContext;
    return nullptr;
}

namespace {

bool SameEncoding(PCCERT_CONTEXT a, PCCERT_CONTEXT b)
{
    return a != nullptr && b != nullptr && a->cbCertEncoded == b->cbCertEncoded &&
           std::equal(a->pbCertEncoded, a->pbCertEncoded + a->cbCertEncoded, b->pbCertEncoded);
}

// The candidates of a certificate search, released on every path.
struct Candidates {
    std::vector<PCCERT_CONTEXT> vtrCertContexts;
    std::vector<PUNREGISTERED_CERT_CONTEXT> vtrContainerCerts;
    Candidates() = default;
    Candidates(const Candidates&) = delete;
    Candidates& operator=(const Candidates&) = delete;
    ~Candidates()
    {
        FreeCertContextVector(vtrCertContexts);
        RemoveAllUnregisteredCertificates(vtrContainerCerts);
    }
};

} // namespace

ErrorCode SelectSignCert(CertHandle** ppHandle, LPCWSTR lpwszCSPNameList, HWND hWndParent,
                         LPCWSTR lpwszSubject)
{
    static constexpr WCHAR kFunction[] = u"SelectSignCert";
    TraceHelper th(kFunction);
    if (ppHandle == nullptr) {
        TRACE_FAIL_W(kFunction, u"Check parameter", u"phSelectedCert == NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    *ppHandle = nullptr;
    FILETIME ftNow{};
    GetSystemTimeAsFileTime(&ftNow);
    CertFilter filter{
        lpwszSubject, nullptr, nullptr, nullptr, nullptr, CERT_DIGITAL_SIGNATURE_KEY_USAGE, 1,
        nullptr,      &ftNow};
    Candidates candidates;
    ErrorCode nResult = FilterCertificatesfromLocalStore(&filter, candidates.vtrCertContexts);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(kFunction, u"FilterCertificatesfromLocalStore", u"", nResult);
        return nResult;
    }
    // SM2 certificates that only a key container holds follow the store's.
    filter.pszSignatureAlgPrefix = "1.2.156.10197";
    nResult = FilterUnregisteredCertificatesfromCSP(lpwszCSPNameList, &filter,
                                                    candidates.vtrContainerCerts);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(kFunction, u"FilterUnregisteredCertificatesfromCSP", u"", nResult);
        return nResult;
    }
    for (PUNREGISTERED_CERT_CONTEXT pRecord : candidates.vtrContainerCerts) {
        PCCERT_CONTEXT pCopy = CertDuplicateCertificateContext(pRecord->pCertContext);
        if (pCopy == nullptr) return ConvertLastError(GetLastError());
        candidates.vtrCertContexts.push_back(pCopy);
    }
    if (candidates.vtrCertContexts.empty()) {
        TRACE_FAIL_W(kFunction, u"Filter certificates", u"vtrCertContextSet.size() == 0",
                     VELM_E_NO_CERT_IN_STORE);
        return VELM_E_NO_CERT_IN_STORE;
    }

    SelectCertificateDialogParams params{0, nullptr, FALSE, SELECT_CERTIFICATE_PARENT_GIVEN,
                                         hWndParent};
    PCCERT_CONTEXT pChosen = nullptr;
    nResult = CustomCryptUIDlgSelectCertificate(&params, candidates.vtrCertContexts, &pChosen);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(kFunction, u"CustomCryptUIDlgSelectCertificate", u"", nResult);
        return nResult;
    }
    std::unique_ptr<CertHandle> pHandle(new (std::nothrow) CertHandle);
    if (!pHandle) {
        CertFreeCertificateContext(pChosen);
        TRACE_FAIL_W(kFunction, u"new CertHandle", u"!phSelectedCert", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    AssignToCertHandle(pHandle.get(), pChosen);
    // A certificate a key container holds is signed with that container's key.
    for (PUNREGISTERED_CERT_CONTEXT pRecord : candidates.vtrContainerCerts) {
        if (!SameEncoding(pRecord->pCertContext, GetCertContextFromHandle(pHandle.get()))) continue;
        PUNREGISTERED_CERT_CONTEXT pCopy = nullptr;
        nResult = CertDuplicateUnregisteredCertContext(pRecord, &pCopy);
        if (nResult != VELM_OK) {
            CleanupCertHandle(pHandle.get());
            TRACE_FAIL_W(kFunction, u"CertDuplicateUnregisteredCertContext", u"", nResult);
            return nResult;
        }
        AssignToCertHandle(pHandle.get(), pCopy);
        break;
    }
    *ppHandle = pHandle.release();
    return VELM_OK;
}

ErrorCode ShowCertificateInfo(HWND hWndParent, PCCERT_CONTEXT pCertContext)
{
    CRYPTUI_VIEWCERTIFICATE_STRUCTW view{};
    view.dwSize = sizeof view;
    view.hwndParent = hWndParent;
    view.pCertContext = pCertContext;
    BOOL bChanged = FALSE;
    if (!CryptUIDlgViewCertificateW(&view, &bChanged)) {
        ErrorCode nResult = ConvertLastError(GetLastError());
        TRACE_FAIL_W(u"ShowCertificateInfo", u"CryptUIDlgViewCertificate", u"FALSE == bResult",
                     nResult);
        return nResult;
    }
    return VELM_OK;
}
