/*
 * Lets a page choose one certificate for signing and one for encryption, keeps both choices and
 * answers questions about them. Both selections run through one function, which gathers RSA
 * certificates from the store and SM2 certificates from the containers, has the user choose and
 * writes the result into the agent's members. A choice is held either as a certificate context or
 * as a container record, and a flag tells which. The info methods read that state, so a selection
 * has to succeed first. Selection and info methods store their code in m_nLastError, which
 * GetLastErrorDesc turns into text.
 */
#include "agent/CryptoAgent.h"

#include "agent/AgentFiles.h"
#include "agent/HeldCertInfo.h"
#include "platform/core/FormatMessage.h"
#include "platform/core/LastError.h"
#include "platform/core/WinTime.h"
#include "platform/crypt/WinCrypt.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/resources/Resources.h"
#include "platform/ui/WinUser.h"
#include "sdk/access/CertificateCandidates.h"
#include "sdk/access/CertificateFilter.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/ui/SelectCertificateDlg.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// CustomCryptUIDlgSelectCertificate's answer when its window cannot be made with the given
// parent (a top-level window cannot have WS_CHILD parent); the active window is tried then.
constexpr ErrorCode kDialogNotCreated = ConvertLastError(ERROR_TLW_WITH_WSCHILD);

// How the signing and the encryption selections differ.
struct SelectionRule {
    LPCWSTR lpwszOperation;
    // The use a candidate has to allow: digital signature for signing, key encipherment for
    // encryption.
    DWORD dwKeyUsage;
    int bNeedPrivateKey;
    // The signing selection parents the dialog on the foreground window and falls back to the
    // active one; the encryption selection takes the active window at once.
    bool bForegroundParent;
};

using Candidates = CertificateCandidates;

ErrorCode Fail(LPCWSTR lpwszOperation, LPCWSTR lpwszStep, LPCWSTR lpwszReason, ErrorCode nCode)
{
    TRACE_FAIL_W(lpwszOperation, lpwszStep, lpwszReason, nCode);
    return nCode;
}

// The store's RSA certificates first, then the SM2 certificates of the listed CSPs' containers;
// the user's choice among them (no dialog for one). On success exactly one of *ppCert and
// *ppUnregistered is set and *pbSM2 says which.
ErrorCode SelectHeldCertificate(const SelectionRule& rule, LPCWSTR lpwszSubject,
                                LPCWSTR lpwszIssuer, LPCWSTR lpwszSerial, LPCWSTR lpwszCSPNameList,
                                int* pbSM2, PCCERT_CONTEXT* ppCert,
                                PUNREGISTERED_CERT_CONTEXT* ppUnregistered)
{
    const LPCWSTR op = rule.lpwszOperation;
    FILETIME ftNow{};
    GetSystemTimeAsFileTime(&ftNow);
    // The filter holds pointers to ftNow and to the caller's texts, so these have to outlive both
    // searches. An empty serial number is passed as null, so that a page's empty text and a
    // missing one mean the same.
    CertFilter filter{lpwszSubject,
                      lpwszIssuer,
                      lpwszCSPNameList,
                      nullptr,
                      IsEmpty(lpwszSerial) ? nullptr : lpwszSerial,
                      rule.dwKeyUsage,
                      rule.bNeedPrivateKey,
                      RSA_SIGNATURE_ALG_PREFIX,
                      &ftNow};
    Candidates found;
    ErrorCode nResult = FilterCertificatesfromLocalStore(&filter, found.vecCerts);
    if (nResult != VELM_OK)
        return Fail(op, u"FilterCertificatesfromLocalStore", u"Failed", nResult);
    // Only the algorithm changes for the second search; subject, issuer, serial number, key usage
    // and time apply to both in the same way.
    filter.pszSignatureAlgPrefix = SM2_SIGNATURE_ALG_PREFIX;
    nResult = FilterUnregisteredCertificatesfromCSP(lpwszCSPNameList, &filter, found.vecContainers);
    if (nResult != VELM_OK)
        return Fail(op, u"FilterUnregisteredCertificatesfromCSP", u"Failed", nResult);
    // The dialog takes a single list, so the container certificates are appended to those of the
    // store: two from the store and three from containers make five. Each is added with a
    // reference of its own, as its container record goes on using the same context.
    for (PUNREGISTERED_CERT_CONTEXT p : found.vecContainers)
        found.vecCerts.push_back(CertDuplicateCertificateContext(p->pCertContext));
    if (found.vecCerts.empty())
        return Fail(op, u"Check Candidates", u"vtrCertContextSet.size() == 0",
                    VELM_E_NO_CERT_IN_STORE);

    SelectCertificateDialogParams params{0, nullptr, FALSE, SELECT_CERTIFICATE_PARENT_GIVEN,
                                         rule.bForegroundParent ? GetForegroundWindow()
                                                                : GetActiveWindow()};
    PCCERT_CONTEXT pChosen = nullptr;
    nResult = CustomCryptUIDlgSelectCertificate(&params, found.vecCerts, &pChosen);
    // Only this code is worth a second try, and only when the foreground window was the parent:
    // the encryption selection has used the active window already. Any other failure ends the
    // selection at once.
    if (nResult == kDialogNotCreated && rule.bForegroundParent) {
        params.hWndParent = GetActiveWindow();
        nResult = CustomCryptUIDlgSelectCertificate(&params, found.vecCerts, &pChosen);
    }
    if (nResult != VELM_OK)
        return Fail(op, u"CustomCryptUIDlgSelectCertificate", u"Failed", nResult);
    if (pChosen == nullptr)
        return Fail(op, u"CustomCryptUIDlgSelectCertificate", u"NULL == pCertContext",
                    E_INVALIDARG);
    // From here on each way out frees the chosen context, except the RSA branch, which hands it to
    // the caller.
    std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> chosen(
        pChosen, &CertFreeCertificateContext);

    if (CheckCertSignatureAlg(SM2_SIGNATURE_ALG_PREFIX, pChosen) == VELM_OK) {
        // The dialog returns a bare certificate, so its container record has to be found again, by
        // comparing the encoded certificates rather than the pointers. If two containers hold the
        // same certificate, the first one listed is taken.
        for (PUNREGISTERED_CERT_CONTEXT p : found.vecContainers) {
            if (!SameCertificateEncoding(p->pCertContext, pChosen)) continue;
            // The caller gets a duplicate that it owns, because the records in found belong to
            // this call.
            nResult = CertDuplicateUnregisteredCertContext(p, ppUnregistered);
            if (nResult != VELM_OK)
                return Fail(op, u"CertDuplicateUnregisteredCertContext", u"Failed", nResult);
            *pbSM2 = 1;
            return VELM_OK;
        }
        // Only container certificates carry the SM2 algorithm past the store pass.
        return Fail(op, u"Find Container", u"No record of the chosen certificate", E_INVALIDARG);
    }
    // Here release() passes the reference on to the caller, and the agent later frees it through
    // ReleaseHeld.
    if (CheckCertSignatureAlg(RSA_SIGNATURE_ALG_PREFIX, pChosen) == VELM_OK) {
        *ppCert = chosen.release();
        *pbSM2 = 0;
        return VELM_OK;
    }
    return Fail(op, u"CheckCertSignatureAlg", u"Unknown signature algorithm",
                VELM_E_INVALID_KEY_ALG);
}

// The out text is always set: the property, or an empty text with the failure.
ErrorCode GetHeldCertInfo(LPCWSTR lpwszOperation, PCCERT_CONTEXT pCert,
                          const UNREGISTERED_CERT_CONTEXT* pUnregistered, BSTR bstrInfoType,
                          BSTR* pbstrInfo)
{
    std::u16string strText;
    ErrorCode nResult = VELM_OK;
    if (IsEmpty(bstrInfoType))
        nResult = Fail(lpwszOperation, u"Check Parameters", u"Empty info type", E_INVALIDARG);
    else if (pCert == nullptr)
        nResult = Fail(lpwszOperation, u"Check Certificate", u"No certificate held",
                       VELM_E_CERT_NOT_READY);
    else if ((nResult = QueryHeldCertInfo(pCert, pUnregistered, bstrInfoType, strText)) != VELM_OK)
        TRACE_FAIL_W(lpwszOperation, u"Query Info", bstrInfoType, nResult);
    // A query that failed midway may have written part of a text; the page is to get none of it.
    if (nResult != VELM_OK) strText.clear();
    *pbstrInfo = SysAllocStringLen(strText.data(), static_cast<UINT>(strText.size()));
    // An empty text still gives a valid BSTR of length 0, so null can only mean that memory ran
    // out. That code then replaces any earlier failure.
    if (*pbstrInfo == nullptr)
        return Fail(lpwszOperation, u"SysAllocStringLen", u"New Memory", E_OUTOFMEMORY);
    return nResult;
}

// Frees whichever form is held and clears both pointers, so a repeated call frees nothing twice.
// The SM2 flag is not reset, which is why its readers test the record pointer too.
void ReleaseHeld(PCCERT_CONTEXT& pCert, PUNREGISTERED_CERT_CONTEXT& pUnregistered)
{
    CertFreeUnregisteredCertContext(pUnregistered);
    pUnregistered = nullptr;
    if (pCert != nullptr) CertFreeCertificateContext(pCert);
    pCert = nullptr;
}

using ByteBuffer = std::unique_ptr<BYTE[]>;

} // namespace

CCryptoAgent::CCryptoAgent()
{
    TraceHelper tracer(u"CCryptoAgent::CCryptoAgent");
    // Fills in the token that the destructor has to give back to GdiplusShutdown, so GDI+ stays
    // started as long as the agent exists.
    Gdiplus::GdiplusStartup(&m_gdiplusToken, &m_gdiplusStartupInput, nullptr);
}

CCryptoAgent::~CCryptoAgent()
{
    TraceHelper tracer(u"CCryptoAgent::~CCryptoAgent");
    Gdiplus::GdiplusShutdown(m_gdiplusToken);
    ReleaseHeld(m_pSignCertContext, m_pUnregisteredSignCertContext);
    ReleaseHeld(m_pEncryptCertContext, m_pUnregisteredEncryptCertContext);
}

ErrorCode CCryptoAgent::SelectCertificate(BSTR SubjectDNFilter, BSTR IssuerDNFilter, BSTR SNFilter,
                                          BSTR bstrCSPNameList, VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::SelectCertificate";
    TraceHelper tracer(op);
    // Without an out-pointer the call ends before the release below, and the certificate held so
    // far stays.
    if (pbResult == nullptr) return m_nLastError = E_POINTER;
    *pbResult = VARIANT_FALSE;
    // Every call drops the earlier choice, a failing one too.
    ReleaseHeld(m_pSignCertContext, m_pUnregisteredSignCertContext);
    if (IsEmpty(bstrCSPNameList))
        return m_nLastError = Fail(op, u"Check Parameters", u"Empty CSP list", E_INVALIDARG);
    // Signing asks for a certificate with its private key and lets the dialog start from the
    // foreground window.
    const SelectionRule rule{op, CERT_DIGITAL_SIGNATURE_KEY_USAGE, 1, true};
    ErrorCode nResult = SelectHeldCertificate(rule, SubjectDNFilter, IssuerDNFilter, SNFilter,
                                              bstrCSPNameList, &m_bSM2SignCert, &m_pSignCertContext,
                                              &m_pUnregisteredSignCertContext);
    if (nResult == VELM_OK) *pbResult = VARIANT_TRUE;
    return m_nLastError = nResult;
}

ErrorCode CCryptoAgent::GetSignCertInfo(BSTR bstrInfoType, BSTR* pbstrInfo)
{
    constexpr LPCWSTR op = u"CCryptoAgent::GetSignCertInfo";
    TraceHelper tracer(op);
    if (pbstrInfo == nullptr) return m_nLastError = E_POINTER;
    // The flag alone is not enough: after a success with SM2 and then a failed selection it is
    // still 1, while both pointers are null. The test then gives false, the null context is passed
    // on, and a query for a named property ends with VELM_E_CERT_NOT_READY.
    const bool bSM2 = m_bSM2SignCert == 1 && m_pUnregisteredSignCertContext != nullptr;
    return m_nLastError = GetHeldCertInfo(
               op, bSM2 ? m_pUnregisteredSignCertContext->pCertContext : m_pSignCertContext,
               bSM2 ? m_pUnregisteredSignCertContext : nullptr, bstrInfoType, pbstrInfo);
}

ErrorCode CCryptoAgent::SelectEncryptCert(BSTR SubjectDNFilter, BSTR IssuerDNFilter, BSTR SNFilter,
                                          BSTR bstrCSPNameList, VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::SelectEncryptCert";
    TraceHelper tracer(op);
    if (pbResult == nullptr) return m_nLastError = E_POINTER;
    *pbResult = VARIANT_FALSE;
    // A call refused for its arguments keeps the earlier choice.
    if (IsEmpty(bstrCSPNameList))
        return m_nLastError = Fail(op, u"Check Parameters", u"Empty CSP list", E_INVALIDARG);
    // Both pointers have to be null before the selection, which sets only one of them. A leftover
    // in the other would be held beside the new choice.
    ReleaseHeld(m_pEncryptCertContext, m_pUnregisteredEncryptCertContext);
    // A recipient's certificate needs no private key here.
    const SelectionRule rule{op, CERT_KEY_ENCIPHERMENT_KEY_USAGE, 0, false};
    ErrorCode nResult = SelectHeldCertificate(
        rule, SubjectDNFilter, IssuerDNFilter, SNFilter, bstrCSPNameList, &m_bSM2EncryptCert,
        &m_pEncryptCertContext, &m_pUnregisteredEncryptCertContext);
    if (nResult == VELM_OK) *pbResult = VARIANT_TRUE;
    return m_nLastError = nResult;
}

ErrorCode CCryptoAgent::GetEncryptCertInfo(BSTR bstrInfoType, BSTR* pbstrInfo)
{
    constexpr LPCWSTR op = u"CCryptoAgent::GetEncryptCertInfo";
    TraceHelper tracer(op);
    if (pbstrInfo == nullptr) return m_nLastError = E_POINTER;
    // The same double test as for signing, on members of their own, so the two choices do not
    // affect each other.
    const bool bSM2 = m_bSM2EncryptCert == 1 && m_pUnregisteredEncryptCertContext != nullptr;
    return m_nLastError = GetHeldCertInfo(
               op, bSM2 ? m_pUnregisteredEncryptCertContext->pCertContext : m_pEncryptCertContext,
               bSM2 ? m_pUnregisteredEncryptCertContext : nullptr, bstrInfoType, pbstrInfo);
}

ErrorCode CCryptoAgent::GetLastErrorDesc(BSTR* pbstrErrorDesc)
{
    TraceHelper tracer(u"CCryptoAgent::GetLastErrorDesc");
    // The result of this call is not stored, so asking twice describes the same code. Any
    // selection or info call in between replaces it, a successful one too, so a page has to ask
    // right after the failure.
    return DescribeErrorCode(u"CCryptoAgent::GetLastErrorDesc", m_nLastError, pbstrErrorDesc);
}
