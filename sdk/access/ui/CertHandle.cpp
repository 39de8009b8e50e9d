#include "sdk/access/ui/CertHandle.h"

#include "platform/core/LastError.h"
#include "platform/core/WinTime.h"
#include "platform/cryptui/CryptUI.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/ui/SelectCertificateDlg.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <new>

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
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::equal(a->pbCertEncoded, a->pbCertEncoded + a->cbCertEncoded, b->pbCertEncoded);
}

} // namespace

ErrorCode SelectSignCert(CertHandle** ppHandle, LPCWSTR lpwszCSPNameList, HWND hWndParent,
                         LPCWSTR lpwszSubject)
{
    TraceHelper th(u"SelectSignCert");
    if (ppHandle == nullptr) return E_INVALIDARG;
    *ppHandle = nullptr;
    SYSTEMTIME stNow{};
    FILETIME ftNow{};
    GetSystemTime(&stNow);
    SystemTimeToFileTime(&stNow, &ftNow);
    CertFilter filter{
        lpwszSubject, nullptr, nullptr, nullptr, nullptr, CERT_DIGITAL_SIGNATURE_KEY_USAGE, 1,
        nullptr,      &ftNow};

    std::vector<PCCERT_CONTEXT> candidates;
    std::vector<PUNREGISTERED_CERT_CONTEXT> containers;
    struct Release {
        std::vector<PCCERT_CONTEXT>& c;
        std::vector<PUNREGISTERED_CERT_CONTEXT>& u;
        ~Release()
        {
            FreeCertContextVector(c);
            RemoveAllUnregisteredCertificates(u);
        }
    } release{candidates, containers};

    ErrorCode nResult = FilterCertificatesfromLocalStore(&filter, candidates);
    if (nResult != VELM_OK) return nResult;
    CertFilter sm2 = filter;
    sm2.pszSignatureAlgPrefix = "1.2.156.10197";
    nResult = FilterUnregisteredCertificatesfromCSP(lpwszCSPNameList, &sm2, containers);
    if (nResult != VELM_OK) return nResult;
    for (PUNREGISTERED_CERT_CONTEXT p : containers)
        candidates.push_back(CertDuplicateCertificateContext(p->pCertContext));
    if (candidates.empty()) {
        TRACE_FAIL_W(u"SelectSignCert", u"Check Candidates", u"vtrCertContextSet.size() == 0",
                     VELM_E_NO_CERT_IN_STORE);
        return VELM_E_NO_CERT_IN_STORE;
    }

    SelectCertificateDialogParams params{0, nullptr, FALSE, SELECT_CERTIFICATE_PARENT_GIVEN,
                                         hWndParent};
    PCCERT_CONTEXT pChosen = nullptr;
    nResult = CustomCryptUIDlgSelectCertificate(&params, candidates, &pChosen);
    if (nResult != VELM_OK) return nResult;
    auto* pHandle = new (std::nothrow) CertHandle;
    if (pHandle == nullptr) {
        CertFreeCertificateContext(pChosen);
        TRACE_FAIL_W(u"SelectSignCert", u"new CertHandle", u"!phSelectedCert", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    AssignToCertHandle(pHandle, pChosen);
    // A certificate from a key container signs with that container's key.
    for (PUNREGISTERED_CERT_CONTEXT p : containers) {
        if (!SameEncoding(p->pCertContext, GetCertContextFromHandle(pHandle))) continue;
        PUNREGISTERED_CERT_CONTEXT pCopy = nullptr;
        nResult = CertDuplicateUnregisteredCertContext(p, &pCopy);
        if (nResult != VELM_OK) {
            CleanupCertHandle(pHandle);
            delete pHandle;
            return nResult;
        }
        AssignToCertHandle(pHandle, pCopy);
        break;
    }
    *ppHandle = pHandle;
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
