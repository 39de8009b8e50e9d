/*
 * Manages a handle that owns one certificate in one of four forms, together with a masked PIN, and
 * fills such a handle from a selection dialog. The Type field decides how pvCert is cast, read and
 * released, so the assign functions set both together after cleaning up the old content. That
 * cleanup drops the PIN as well, so a PIN has to be cached after the certificate is assigned.
 * SelectSignCert gathers candidates from the local store and from key containers, lets the user
 * choose, and prefers the container's record when it holds the chosen certificate.
 */
#include "sdk/access/ui/CertHandle.h"

#include "platform/core/LastError.h"
#include "platform/core/WideString.h"
#include "platform/core/WinTime.h"
#include "platform/cryptui/CryptUI.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/ui/SelectCertificateDlg.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <vector>

namespace {

// Subject and serial filters of the selection, and the algorithm prefixes it knows by name.
constexpr char kRsaAlgPrefix[] = "1.2.840.113549";
// Serves both the selection filter and IsSM2Cert.
constexpr char kSm2AlgPrefix[] = "1.2.156.10197";

// For memory from malloc or calloc only, as it ends in free. The wipe uses OPENSSL_cleanse because
// a plain memset before free may be optimised away.
void WipeAndFree(void* pv, size_t cb)
{
    if (pv == nullptr) return;
    OPENSSL_cleanse(pv, cb);
    free(pv);
}

} // namespace

// PIN and mask have the same length, so nPinLen sizes both wipes and is reset only after them.
void ClearPin(CertHandle* pHandle)
{
    if (pHandle == nullptr) return;
    WipeAndFree(pHandle->pszPin, pHandle->nPinLen);
    WipeAndFree(pHandle->pbyPinMask, pHandle->nPinLen);
    pHandle->pszPin = nullptr;
    pHandle->pbyPinMask = nullptr;
    pHandle->nPinLen = 0;
    pHandle->bClearPinAfterUse = FALSE;
}

// Stores the PIN XORed with a random mask of the same length. On success the handle takes over the
// caller's buffer, which must come from malloc, and the caller's pointer becomes null. If the PIN
// is empty or the mask cannot be made, the buffer stays with the caller and the handle is left
// without a PIN.
void CachePin(CertHandle* pHandle, char** ppszPin, BOOL bClearPinAfterUse)
{
    // The previous PIN goes first, so each early return below leaves the handle with none. The
    // caller's buffer must therefore not be the one the handle already holds.
    ClearPin(pHandle);
    if (pHandle == nullptr || ppszPin == nullptr || *ppszPin == nullptr) return;
    size_t cbPin = strlen(*ppszPin);
    if (cbPin == 0) return;
    auto* pbyMask = static_cast<BYTE*>(calloc(cbPin, 1));
    // Without a mask or random bytes for it the PIN is not kept in the clear: it is dropped.
    if (pbyMask == nullptr || RAND_bytes(pbyMask, static_cast<int>(cbPin)) != 1) {
        WipeAndFree(pbyMask, cbPin);
        return;
    }
    char* pszPin = *ppszPin;
    // Masks in place: '1' (0x31) with mask byte 0x5A is stored as 0x6B. The terminating zero lies
    // outside the loop and stays, so the restored PIN is a valid C string again.
    for (size_t i = 0; i < cbPin; ++i)
        pszPin[i] = static_cast<char>(static_cast<BYTE>(pszPin[i]) ^ pbyMask[i]);
    pHandle->pszPin = pszPin;
    pHandle->pbyPinMask = pbyMask;
    pHandle->nPinLen = static_cast<DWORD>(cbPin);
    pHandle->bClearPinAfterUse = bClearPinAfterUse;
    *ppszPin = nullptr;
}

// Applies the mask again in place: 0x6B with mask 0x5A gives back 0x31. Each call flips the buffer
// between masked and clear. The result belongs to the handle and ends with ClearPin; null means no
// PIN is cached.
const char* RestorePin(CertHandle* pHandle)
{
    if (pHandle == nullptr || pHandle->pszPin == nullptr || pHandle->pbyPinMask == nullptr ||
        pHandle->nPinLen == 0) {
        return nullptr;
    }
    for (DWORD i = 0; i < pHandle->nPinLen; ++i) {
        pHandle->pszPin[i] =
            static_cast<char>(static_cast<BYTE>(pHandle->pszPin[i]) ^ pHandle->pbyPinMask[i]);
    }
    return pHandle->pszPin;
}

// Wipes the private key before its array is deleted, frees the certificate context and the record,
// and nulls the caller's pointer. A null pointer at either level is ignored.
void DeleteSM2SoftCert(SM2SoftCert** ppSoftCert)
{
    if (ppSoftCert == nullptr || *ppSoftCert == nullptr) return;
    SM2SoftCert* pSoftCert = *ppSoftCert;
    if (pSoftCert->pbyPrivateKey != nullptr) {
        OPENSSL_cleanse(pSoftCert->pbyPrivateKey, SM2_PRIVATE_KEY_SIZE);
        delete[] pSoftCert->pbyPrivateKey;
    }
    // A null context is allowed here.
    CertFreeCertificateContext(pSoftCert->pCertContext);
    delete pSoftCert;
    *ppSoftCert = nullptr;
}

// Releases pvCert in the way its Type requires, then returns the handle to the empty state, so a
// second call finds nothing to free. The CertHandle structure itself is not deleted.
void CleanupCertHandle(CertHandle* pHandle)
{
    if (pHandle == nullptr) return;
    switch (pHandle->Type) {
    case CERT_HANDLE_CONTEXT:
        CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(pHandle->pvCert));
        break;
    case CERT_HANDLE_UNREGISTERED:
        CertFreeUnregisteredCertContext(static_cast<PUNREGISTERED_CERT_CONTEXT>(pHandle->pvCert));
        break;
    case CERT_HANDLE_SM2_SOFT: {
        auto* pSoftCert = static_cast<SM2SoftCert*>(pHandle->pvCert);
        // Nulls only the local copy of the pointer; pvCert is reset after the switch.
        DeleteSM2SoftCert(&pSoftCert);
        break;
    }
    case CERT_HANDLE_SKF:
        // The record is freed by the function that was handed over with it, so pfnReleaseCert may
        // be cleared only after this call.
        if (pHandle->pfnReleaseCert != nullptr) pHandle->pfnReleaseCert(&pHandle->pvCert);
        break;
    default: break;
    }
    pHandle->Type = CERT_HANDLE_EMPTY;
    pHandle->pvCert = nullptr;
    pHandle->pfnReleaseCert = nullptr;
    ClearPin(pHandle);
}

// Moves the context into the handle without adding a reference and nulls the caller's variable, so
// there is one owner. The handle must not be null, and the context must not be the one it already
// owns, because cleanup would free it first.
void AssignToCertHandle(CertHandle* pHandle, PCCERT_CONTEXT& pCertContext)
{
    CleanupCertHandle(pHandle);
    pHandle->Type = CERT_HANDLE_CONTEXT;
    pHandle->pvCert = const_cast<CERT_CONTEXT*>(pCertContext);
    pCertContext = nullptr;
}

// The same transfer for a container certificate; the record's own context is released along with
// it.
void AssignToCertHandle(CertHandle* pHandle, PUNREGISTERED_CERT_CONTEXT& pUnregistered)
{
    CleanupCertHandle(pHandle);
    pHandle->Type = CERT_HANDLE_UNREGISTERED;
    pHandle->pvCert = pUnregistered;
    pUnregistered = nullptr;
}

// The same transfer for a soft certificate, whose private key the handle then wipes on cleanup.
void AssignToCertHandle(CertHandle* pHandle, SM2SoftCert*& pSoftCert)
{
    CleanupCertHandle(pHandle);
    pHandle->Type = CERT_HANDLE_SM2_SOFT;
    pHandle->pvCert = pSoftCert;
    pSoftCert = nullptr;
}

// Takes the release function along with the record, since the handle knows no other way to free
// this type.
void AssignSKFCertToCertHandle(CertHandle* pHandle, void*& pvSKFCert, CertRecordRelease pfnRelease)
{
    CleanupCertHandle(pHandle);
    pHandle->Type = CERT_HANDLE_SKF;
    pHandle->pvCert = pvSKFCert;
    pHandle->pfnReleaseCert = pfnRelease;
    pvSKFCert = nullptr;
}

// Returns a borrowed pointer that is valid while the handle keeps its certificate. A caller that
// needs it longer must duplicate it.
PCCERT_CONTEXT GetCertContextFromHandle(const CertHandle* pHandle)
{
    if (pHandle == nullptr || pHandle->pvCert == nullptr) return nullptr;
    switch (pHandle->Type) {
    case CERT_HANDLE_CONTEXT: return static_cast<PCCERT_CONTEXT>(pHandle->pvCert);
    case CERT_HANDLE_UNREGISTERED:
        return static_cast<PUNREGISTERED_CERT_CONTEXT>(pHandle->pvCert)->pCertContext;
    case CERT_HANDLE_SM2_SOFT: return static_cast<SM2SoftCert*>(pHandle->pvCert)->pCertContext;
    // Relies on the record starting with a CertRecordHeader, whatever follows it.
    case CERT_HANDLE_SKF: return static_cast<CertRecordHeader*>(pHandle->pvCert)->pCertContext;
    default: return nullptr;
    }
}

// An empty handle and a failed algorithm check both give 0, so 0 does not prove another algorithm.
int IsSM2Cert(const CertHandle* pHandle)
{
    PCCERT_CONTEXT pCertContext = GetCertContextFromHandle(pHandle);
    return pCertContext != nullptr && CheckCertSignatureAlg(kSm2AlgPrefix, pCertContext) == VELM_OK
               ? 1
               : 0;
}

namespace {

// Compares the encoded bytes, not the pointers, because the same certificate can be held by
// different contexts. The length test comes first and keeps std::equal inside both arrays.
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

// Writes *ppHandle only on success; the caller then owns the new handle. Failures return early and
// leave the candidates to their destructor.
ErrorCode SelectSignCert(HWND hWndParent, LPCWSTR lpwszSubject, LPCWSTR lpwszIssuer,
                         LPCWSTR lpwszSerialNumber, LPCWSTR lpwszAlgorithm,
                         LPCWSTR lpwszCSPNameList, CertHandle** ppHandle)
{
    static constexpr WCHAR kFunction[] = u"SelectSignCert";
    TraceHelper th(kFunction);
    if (ppHandle == nullptr) {
        TRACE_FAIL_W(kFunction, u"Check parameter", u"phSelectedCert == NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    FILETIME ftNow{};
    GetSystemTimeAsFileTime(&ftNow);
    // The filter only points at its values, so ftNow and the serial bytes must outlive both
    // searches.
    CertFilter filter{
        lpwszSubject, lpwszIssuer, nullptr, nullptr, nullptr, CERT_DIGITAL_SIGNATURE_KEY_USAGE, 1,
        nullptr,      &ftNow};
    // The store keeps serial numbers least significant byte first.
    std::unique_ptr<BYTE[]> pbySerial;
    if (lpwszSerialNumber != nullptr && *lpwszSerialNumber != 0) {
        BYTE* pbData = nullptr;
        DWORD cbData = 0;
        ErrorCode nResult = ConvertStringToBinaryData(&cbData, lpwszSerialNumber, &pbData, 1);
        // Owned before the result is checked, so the buffer is freed on the error path too.
        pbySerial.reset(pbData);
        if (nResult != VELM_OK) {
            TRACE_FAIL_W(kFunction, u"ConvertStringToBinaryData", u"", nResult);
            return nResult;
        }
        filter.pbSerialNumber = pbySerial.get();
        filter.cbSerialNumber = cbData;
    }
    // Case does not matter, so "rsa" works as well. Another name or null sets no prefix here, and
    // no error is raised.
    if (lpwszAlgorithm != nullptr && _wcsicmp(lpwszAlgorithm, u"RSA") == 0)
        filter.pszSignatureAlgPrefix = kRsaAlgPrefix;
    else if (lpwszAlgorithm != nullptr && _wcsicmp(lpwszAlgorithm, u"SM2") == 0)
        filter.pszSignatureAlgPrefix = kSm2AlgPrefix;
    Candidates candidates;
    ErrorCode nResult = FilterCertificatesfromLocalStore(&filter, candidates.vtrCertContexts);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(kFunction, u"FilterCertificatesfromLocalStore", u"", nResult);
        return nResult;
    }
    // SM2 certificates that only a key container holds follow the store's.
    if (filter.pszSignatureAlgPrefix != kRsaAlgPrefix) {
        // Set only after the store search, so a call without an algorithm still gets the store's
        // certificates unrestricted while the containers are searched for SM2 alone. The test
        // above compares addresses, which works because the prefix was assigned from that same
        // array.
        filter.pszSignatureAlgPrefix = kSm2AlgPrefix;
        nResult = FilterUnregisteredCertificatesfromCSP(lpwszCSPNameList, &filter,
                                                        candidates.vtrContainerCerts);
        if (nResult != VELM_OK) {
            TRACE_FAIL_W(kFunction, u"FilterUnregisteredCertificatesfromCSP", u"", nResult);
            return nResult;
        }
    }
    for (PUNREGISTERED_CERT_CONTEXT pRecord : candidates.vtrContainerCerts) {
        // Both vectors release what they hold, so the list for the dialog needs a reference of its
        // own.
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
        // The chosen context belongs to this function until a handle takes it over.
        CertFreeCertificateContext(pChosen);
        TRACE_FAIL_W(kFunction, u"new CertHandle", u"!phSelectedCert", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    AssignToCertHandle(pHandle.get(), pChosen);
    // A certificate a key container holds is signed with that container's key.
    for (PUNREGISTERED_CERT_CONTEXT pRecord : candidates.vtrContainerCerts) {
        // If the certificate is in both the store and a container, its bytes match whichever entry
        // the user picked, and the container's record is used.
        if (!SameEncoding(pRecord->pCertContext, GetCertContextFromHandle(pHandle.get()))) continue;
        PUNREGISTERED_CERT_CONTEXT pCopy = nullptr;
        // The original record is freed with the candidates, so the handle needs its own copy.
        nResult = CertDuplicateUnregisteredCertContext(pRecord, &pCopy);
        if (nResult != VELM_OK) {
            CleanupCertHandle(pHandle.get());
            TRACE_FAIL_W(kFunction, u"CertDuplicateUnregisteredCertContext", u"", nResult);
            return nResult;
        }
        // Replaces the context assigned above, which is freed here. The loop has to stop now, as
        // one record is enough.
        AssignToCertHandle(pHandle.get(), pCopy);
        break;
    }
    *ppHandle = pHandle.release();
    return VELM_OK;
}

// Filters by subject only and nulls the output first, so it is null after any failure. A null
// ppHandle is left for the full version to reject.
ErrorCode SelectSignCert(CertHandle** ppHandle, LPCWSTR lpwszCSPNameList, HWND hWndParent,
                         LPCWSTR lpwszSubject)
{
    if (ppHandle != nullptr) *ppHandle = nullptr;
    return SelectSignCert(hWndParent, lpwszSubject, nullptr, nullptr, nullptr, lpwszCSPNameList,
                          ppHandle);
}

ErrorCode ShowCertificateInfo(HWND hWndParent, PCCERT_CONTEXT pCertContext)
{
    CRYPTUI_VIEWCERTIFICATE_STRUCTW view{};
    view.dwSize = sizeof view;
    view.hwndParent = hWndParent;
    view.pCertContext = pCertContext;
    BOOL bChanged = FALSE;
    if (!CryptUIDlgViewCertificateW(&view, &bChanged)) {
        // Converted before tracing, which could change the last error.
        ErrorCode nResult = ConvertLastError(GetLastError());
        TRACE_FAIL_W(u"ShowCertificateInfo", u"CryptUIDlgViewCertificate", u"FALSE == bResult",
                     nResult);
        return nResult;
    }
    return VELM_OK;
}
