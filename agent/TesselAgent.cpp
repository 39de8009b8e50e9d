/*
 * Counts the seal records on the one inserted token and rewrites the certificate subject in the
 * first of them to that of a certificate the user picks. Both operations begin with PrepareToken,
 * which loads the module, logs in and reads the token's objects into m_vtrModuleInfo[0]; the later
 * steps work from that snapshot and its session. SetP11Name has to come first, while the CSP name
 * is optional and affects only the choice of certificate. A PIN that worked is kept for later
 * calls. The setters and both operations leave their result in m_hrLastError, which
 * GetLastErrorDesc turns into text.
 */
#include "agent/TesselAgent.h"

#include "agent/AgentCommon.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinTime.h"
#include "platform/crypt/WinCrypt.h"
#include "platform/ui/WinUser.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/access/CertificateFilter.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/ContainerCertificate.h"
#include "sdk/access/SealDataOperation.h"
#include "sdk/access/ui/InputPinDlg.h"
#include "sdk/access/ui/SelectCertificateDlg.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

// Needs a kFunction in scope and yields an ErrorCode for a return or an assignment.
#define TESSEL_FAIL(step, reason, code)                                                            \
    TraceFailure(u"TesselAgent", __LINE__, kFunction, step, reason, code)

namespace {

// Algorithm identifiers are matched by prefix: the local store is searched with the RSA one, the
// provider's containers with the SM2 one.
constexpr char kRSAPrefix[] = "1.2.840.113549";
constexpr char kSM2Prefix[] = "1.2.156.10197";
constexpr DWORD kDigitalSignature = CERT_DIGITAL_SIGNATURE_KEY_USAGE;
constexpr ErrorCode kCancelled = ConvertLastError(ERROR_CANCELLED);
// UpdateSeal answers with this when the token has no seal record; GetSealCount treats the same
// token as a success with count 0.
constexpr ErrorCode kNoSeal = ConvertLastError(ERROR_FILE_NOT_FOUND);
// CustomCryptUIDlgSelectCertificate's answer when its window cannot be made with the given
// parent; the active window is tried then.
constexpr ErrorCode kDialogNotCreated = ConvertLastError(ERROR_TLW_WITH_WSCHILD);

// The seal objects' attributes: the current seal is a private token data object of application
// "ZODA" labelled "Label0000"; older seals were labelled "8001" in a 32-byte field.
constexpr char kSealApplication[] = "ZODA";
// Written on new seals but not searched for: an earlier seal of this kind is found again by its
// application.
constexpr char kSealLabel[] = "Label0000";
constexpr size_t kOldSealLabelSize = 32;

// Writing through a volatile pointer keeps the compiler from dropping the stores as useless just
// before the memory is freed.
void WipeBytes(void* p, size_t cb)
{
    volatile unsigned char* q = static_cast<volatile unsigned char*>(p);
    while (cb-- != 0)
        *q++ = 0;
}

// A copy of a name for the agent to keep; null for a null or empty name.
ErrorCode CopyName(LPCWSTR kFunction, BSTR bstrName, BSTR* pbstrKept)
{
    // A null or empty name is refused before the kept one is touched, so the earlier name stays in
    // use.
    if (bstrName == nullptr || *bstrName == 0)
        return TESSEL_FAIL(u"Check parameter", u"bstrName == NULL", E_INVALIDARG);
    // The old copy goes first, so bstrName must not be the kept string itself.
    SysFreeString(*pbstrKept);
    *pbstrKept = SysAllocString(bstrName);
    if (*pbstrKept == nullptr) return TESSEL_FAIL(u"SysAllocString", u"New Memory", E_OUTOFMEMORY);
    return VELM_OK;
}

// Owns the contexts in its vector and frees them on scope exit, which lets the functions below
// return from anywhere. Copying is deleted because two lists would free the same contexts twice.
struct CertContextList {
    std::vector<PCCERT_CONTEXT> vecCerts;
    CertContextList() = default;
    CertContextList(const CertContextList&) = delete;
    CertContextList& operator=(const CertContextList&) = delete;
    ~CertContextList() { FreeCertContextVector(vecCerts); }
};

// The same ownership for container records, which need their own release function.
struct ContainerList {
    std::vector<PUNREGISTERED_CERT_CONTEXT> vecContexts;
    ContainerList() = default;
    ContainerList(const ContainerList&) = delete;
    ContainerList& operator=(const ContainerList&) = delete;
    ~ContainerList() { RemoveAllUnregisteredCertificates(vecContexts); }
};

// A certificate's subject as the seal records carry it (X.500, reversed, unquoted).
ErrorCode ReadSubject(PCCERT_CONTEXT pCert, std::u16string* pstrSubject)
{
    static constexpr WCHAR kFunction[] = u"ReadSubject";
    LPWSTR pwszSubject = nullptr;
    DWORD cchSubject = 0;
    ErrorCode ec = QueryCertContextInfo(pCert, QUERYID_SUBJECT_FULL, &pwszSubject, &cchSubject);
    // Owns the text before the result is checked, so it is freed on both paths.
    std::unique_ptr<WCHAR[]> subject(pwszSubject);
    if (ec != VELM_OK) return TESSEL_FAIL(u"QueryCertContextInfo", u"QUERYID_SUBJECT_FULL", ec);
    try {
        // A query that succeeds without a text gives an empty subject.
        pstrSubject->assign(subject ? subject.get() : u"");
    } catch (const std::exception&) {
        return TESSEL_FAIL(u"New buffer", u"!lpwszSubject", E_OUTOFMEMORY);
    }
    return VELM_OK;
}

// The subjects of the token's certificates, in token order.
ErrorCode TokenSubjects(const ModuleInfo& module, std::vector<std::u16string>* pSubjects)
{
    // Carries the name of the method this helper works for, so its failures are traced there.
    static constexpr WCHAR kFunction[] = u"CTesselAgent::SelectCertificateFromUSBKey";
    for (const CkObject& object : module.vtrObjects) {
        // The size test comes before the value is indexed, so an object read with fewer attributes
        // is passed over.
        if (object.ObjectClass != CKO_CERTIFICATE ||
            object.Attributes.size() <= CK_CERTIFICATE_VALUE_INDEX)
            continue;
        const CkAttribute& value = object.Attributes[CK_CERTIFICATE_VALUE_INDEX];
        PCCERT_CONTEXT pCert =
            value.pValue ? CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                        value.pValue.get(),
                                                        static_cast<DWORD>(value.ulValueLen))
                         : nullptr;
        // A certificate object without a value, or with one that does not parse, ends the whole
        // listing; it is not passed over like the objects above.
        if (pCert == nullptr)
            return TESSEL_FAIL(u"CertCreateCertificateContext", u"NULL == pCertContext",
                               ConvertLastError(GetLastError()));
        std::u16string strSubject;
        ErrorCode ec = ReadSubject(pCert, &strSubject);
        // Released before the result is checked, so a failed read does not leak the context.
        CertFreeCertificateContext(pCert);
        if (ec != VELM_OK) return ec;
        try {
            pSubjects->push_back(std::move(strSubject));
        } catch (const std::exception&) {
            return TESSEL_FAIL(u"New buffer", u"!lpwszSubjectList", E_OUTOFMEMORY);
        }
    }
    return VELM_OK;
}

// A subject in code page 936, as the older records keep their texts; 0x80070459 when a
// character has no code page 936 form.
ErrorCode EncodeSubjectInCodePage936(const std::u16string& strSubject, std::string* pEncoded)
{
    static constexpr WCHAR kFunction[] = u"EncodeSubjectInCodePage936";
    pEncoded->clear();
    // An empty text is answered here because WideCharToMultiByte treats a length of 0 as an error.
    if (strSubject.empty()) return VELM_OK;
    BOOL bDefaultUsed = FALSE;
    int cch = static_cast<int>(strSubject.size());
    // The first call only measures. The length is passed explicitly, so no terminator is counted:
    // three ASCII letters and one Chinese character are 4 units in and 5 bytes out. Without best
    // fit, a character that has no exact form sets bDefaultUsed and is refused; otherwise a
    // lookalike could change the subject unnoticed.
    int cb = WideCharToMultiByte(CP_GBK, WC_NO_BEST_FIT_CHARS, strSubject.data(), cch, nullptr, 0,
                                 nullptr, &bDefaultUsed);
    if (cb <= 0 || bDefaultUsed)
        return TESSEL_FAIL(u"WideCharToMultiByte", u"nLength == 0",
                           ConvertLastError(ERROR_NO_UNICODE_TRANSLATION));
    try {
        pEncoded->assign(static_cast<size_t>(cb), '\0');
    } catch (const std::exception&) {
        return TESSEL_FAIL(u"New buffer", u"!lpSubject", E_OUTOFMEMORY);
    }
    // The second call has to fill exactly the measured size; any other count is treated as a
    // failed conversion.
    if (WideCharToMultiByte(CP_GBK, WC_NO_BEST_FIT_CHARS, strSubject.data(), cch, pEncoded->data(),
                            cb, nullptr, &bDefaultUsed) != cb ||
        bDefaultUsed)
        return TESSEL_FAIL(u"WideCharToMultiByte", u"nLength == 0",
                           ConvertLastError(ERROR_NO_UNICODE_TRANSLATION));
    return VELM_OK;
}

// The first data object whose value is a seal record, and the record read as stored.
const CkAttribute* FindFirstSeal(const ModuleInfo& module, SealInfo* pSeal)
{
    for (const CkObject& object : module.vtrObjects) {
        if (object.ObjectClass != CKO_DATA || object.Attributes.size() <= CK_DATA_VALUE_INDEX)
            continue;
        const CkAttribute& value = object.Attributes[CK_DATA_VALUE_INDEX];
        if (!value.pValue) continue;
        SealInfo decoded;
        DWORD cb = static_cast<DWORD>(value.ulValueLen);
        // This parse into a scratch record only decides whether the value is a seal. The second
        // one fills pSeal, with the texts left in the record's own encoding. The pointer returned
        // is into the module's object list and lasts only as long as that list is unchanged.
        if (ParseSealData(&decoded, value.pValue.get(), cb) != VELM_OK) continue;
        if (ParseSealDataAsStored(pSeal, value.pValue.get(), cb) == VELM_OK) return &value;
    }
    return nullptr;
}

// Collects the handles of the objects the new seal replaces: the old seals' label and every
// object of the seal application.
ErrorCode CollectSealObjects(CK_SESSION_HANDLE hSession, std::vector<CK_OBJECT_HANDLE>* pHandles)
{
    CK_OBJECT_CLASS ulClass = CKO_DATA;
    // The array is zero-filled after the text, so the search value is "8001" followed by 28 zero
    // bytes. The full 32 bytes are compared, and a label of just four bytes would not match.
    char oldLabel[kOldSealLabelSize] = "8001";
    CK_ATTRIBUTE byOldLabel[] = {
        {CKA_CLASS, &ulClass, sizeof ulClass},
        {CKA_LABEL, oldLabel, sizeof oldLabel},
    };
    CK_ATTRIBUTE byApplication[] = {
        {CKA_CLASS, &ulClass, sizeof ulClass},
        {CKA_APPLICATION, const_cast<char*>(kSealApplication), std::strlen(kSealApplication)},
    };
    std::vector<CK_OBJECT_HANDLE> handles;
    if (ErrorCode ec = CkFindObjectHandles(hSession, byOldLabel, 2, pHandles); ec != VELM_OK)
        return ec;
    if (ErrorCode ec = CkFindObjectHandles(hSession, byApplication, 2, &handles); ec != VELM_OK)
        return ec;
    try {
        // An object can match both searches. Handles 5 and 7 from the label and 7 and 9 from the
        // application give 5, 7, 9, so none is destroyed twice.
        for (CK_OBJECT_HANDLE h : handles)
            if (std::find(pHandles->begin(), pHandles->end(), h) == pHandles->end())
                pHandles->push_back(h);
    } catch (const std::exception&) {
        return E_OUTOFMEMORY;
    }
    return VELM_OK;
}

} // namespace

// SysFreeString accepts null, so names that were not set need no test.
CTesselAgent::~CTesselAgent()
{
    SysFreeString(m_bstrP11Name);
    SysFreeString(m_bstrCSPName);
    CleanupModuleInfoSet(m_vtrModuleInfo);
    ForgetPin();
}

// Wipes the PIN with its terminator before freeing it. Calling it with no PIN kept does nothing
// harmful, so failure paths and the destructor can call it freely.
void CTesselAgent::ForgetPin()
{
    if (m_pszPIN) WipeBytes(m_pszPIN.get(), m_cbPIN + 1);
    m_pszPIN.reset();
    m_cbPIN = 0;
}

ErrorCode CTesselAgent::SetP11Name(BSTR bstrP11Name)
{
    static constexpr WCHAR kFunction[] = u"CTesselAgent::SetP11Name";
    TraceHelper th(kFunction);
    // The name is only stored here; whether it is a plain file name and can be loaded comes out
    // when PrepareToken runs.
    return m_hrLastError = CopyName(kFunction, bstrP11Name, &m_bstrP11Name);
}

ErrorCode CTesselAgent::SetCSPName(BSTR bstrCSPName)
{
    static constexpr WCHAR kFunction[] = u"CTesselAgent::SetCSPName";
    TraceHelper th(kFunction);
    return m_hrLastError = CopyName(kFunction, bstrCSPName, &m_bstrCSPName);
}

ErrorCode CTesselAgent::GetLastErrorDesc(BSTR* pbstrErrorDesc)
{
    static constexpr WCHAR kFunction[] = u"CTesselAgent::GetLastErrorDesc";
    TraceHelper th(kFunction);
    // The result of this call is not stored, so asking twice describes the same error.
    return DescribeErrorCode(kFunction, m_hrLastError, pbstrErrorDesc);
}

// Opens a session on the loaded module, first with the kept PIN, then with one typed by the user.
// LoadModules must have succeeded, because entry 0 is used without a check.
ErrorCode CTesselAgent::LoginToToken()
{
    static constexpr WCHAR kFunction[] = u"CTesselAgent::LoginToToken";
    ModuleInfo& module = m_vtrModuleInfo[0];
    if (m_pszPIN) {
        if (CkConnect(&module.hSessionHandle, module.hModuleHandle, m_pszPIN.get()) == VELM_OK)
            return VELM_OK;
        // A PIN changed elsewhere since: ask the user again, within this call.
        ForgetPin();
    }
    InputPinDlg dlgPin;
    // A false answer from the dialog is reported as a cancellation, and no login is tried.
    if (!dlgPin.CreatInputPinDlg(GetForegroundWindow()))
        return TESSEL_FAIL(u"CreatInputPinDlg", u"FALSE == bResult", kCancelled);
    // The length is bounded by the dialog's buffer. The new array is one byte longer and zeroed,
    // so a PIN of 6 characters takes 7 bytes and ends in a zero.
    size_t cbPin = ::strnlen(dlgPin.GetPin(), sizeof dlgPin.m_szPin - 1);
    m_pszPIN.reset(new (std::nothrow) char[cbPin + 1]());
    if (!m_pszPIN) return TESSEL_FAIL(u"New buffer", u"!m_pszPIN", E_OUTOFMEMORY);
    std::memcpy(m_pszPIN.get(), dlgPin.GetPin(), cbPin);
    m_cbPIN = cbPin;
    // The dialog's copy is no longer needed once the agent has its own.
    dlgPin.WipePin();
    ErrorCode ec = CkConnect(&module.hSessionHandle, module.hModuleHandle, m_pszPIN.get());
    // A typed PIN gets one attempt and is kept only if it worked. Keeping a wrong one would spend
    // another of the token's limited tries on the next call.
    if (ec != VELM_OK) {
        ForgetPin();
        return TESSEL_FAIL(u"CkConnect (Kernel)", u"ulRetCode != VELM_OK", ec);
    }
    return VELM_OK;
}

// The order matters: the key count is checked before the login, so the user is not asked for a PIN
// when no key or several are inserted. On success entry 0 holds an open session and a fresh list
// of objects.
ErrorCode CTesselAgent::PrepareToken()
{
    static constexpr WCHAR kFunction[] = u"CTesselAgent::PrepareToken";
    if (ErrorCode ec = LoadModules(m_bstrP11Name, m_vtrModuleInfo, m_hBesideModule); ec != VELM_OK)
        return TESSEL_FAIL(u"LoadModules", u"VELM_OK != hResult", ec);
    if (ErrorCode ec = CheckSingleKey(m_vtrModuleInfo[0].stKeyContext); ec != VELM_OK) return ec;
    if (ErrorCode ec = LoginToToken(); ec != VELM_OK) return ec;
    ModuleInfo& module = m_vtrModuleInfo[0];
    // Read after the login because private objects are hidden from a session that is not logged
    // in, and the seals UpdateFirstSeal creates are private.
    if (ErrorCode ec = CkEnumerateAllObjects(module.hSessionHandle, &module.vtrObjects);
        ec != VELM_OK)
        return TESSEL_FAIL(u"CkEnumerateAllObjects (Kernel)", u"ulRetCode != VELM_OK", ec);
    return VELM_OK;
}

ErrorCode CTesselAgent::GetSealCount(LONG* plCount)
{
    static constexpr WCHAR kFunction[] = u"CTesselAgent::GetSealCount";
    TraceHelper th(kFunction);
    if (plCount == nullptr)
        return m_hrLastError = TESSEL_FAIL(u"Check parameter", u"plCount == NULL", E_POINTER);
    *plCount = 0;
    ErrorCode ec = PrepareToken();
    if (ec != VELM_OK) return m_hrLastError = ec;
    // Counted in a local, so *plCount stays 0 unless the whole call succeeds.
    LONG lCount = 0;
    for (const CkObject& object : m_vtrModuleInfo[0].vtrObjects) {
        if (object.ObjectClass != CKO_DATA || object.Attributes.size() <= CK_DATA_VALUE_INDEX)
            continue;
        const CkAttribute& value = object.Attributes[CK_DATA_VALUE_INDEX];
        SealInfo info;
        // Data objects that belong to something else fail to parse and are simply not counted.
        if (value.pValue && ParseSealData(&info, value.pValue.get(),
                                          static_cast<DWORD>(value.ulValueLen)) == VELM_OK)
            ++lCount;
    }
    *plCount = lCount;
    return m_hrLastError = VELM_OK;
}

ErrorCode CTesselAgent::UpdateSeal(VARIANT_BOOL* pbResult)
{
    static constexpr WCHAR kFunction[] = u"CTesselAgent::UpdateSeal";
    TraceHelper th(kFunction);
    if (pbResult == nullptr)
        return m_hrLastError = TESSEL_FAIL(u"Check parameter", u"pbResult == NULL", E_POINTER);
    *pbResult = VARIANT_FALSE;
    ErrorCode ec = PrepareToken();
    // Runs only on a prepared token. *pbResult was set to VARIANT_FALSE beforehand and changes
    // only if the update gets through.
    if (ec == VELM_OK) ec = UpdateFirstSeal(pbResult);
    return m_hrLastError = ec;
}

ErrorCode CTesselAgent::UpdateFirstSeal(VARIANT_BOOL* pbResult)
{
    static constexpr WCHAR kFunction[] = u"CTesselAgent::UpdateSeal";
    const ModuleInfo& module = m_vtrModuleInfo[0];
    SealInfo seal;
    // Only the presence of a record matters here; the changes are made to the copy in seal.
    if (FindFirstSeal(module, &seal) == nullptr)
        return TESSEL_FAIL(u"Find seal", u"No seal record", kNoSeal);
    bool bGif = seal.dwVersion == SEAL_VERSION_GIF;

    std::unique_ptr<char[]> subject;
    DWORD cbSubject = 0;
    if (ErrorCode ec =
            SelectCertificateFromUSBKey(m_bstrCSPName, m_vtrModuleInfo, &subject, &cbSubject);
        ec != VELM_OK)
        return ec;
    // The older records keep their texts in code page 936; the subject joins them there.
    std::string encoded(subject.get(), cbSubject);
    // The chosen subject arrives as UTF-8. For a GIF record it goes through UTF-16 to code page
    // 936; for other versions the UTF-8 bytes are used as they are.
    if (bGif) {
        LPWSTR pwszSubject = nullptr;
        DWORD cchSubject = 0;
        ErrorCode ec = UTF8ToUTF16(subject.get(), &pwszSubject, &cchSubject);
        std::unique_ptr<WCHAR[]> wide(pwszSubject);
        if (ec != VELM_OK) return TESSEL_FAIL(u"UTF8ToUTF16", u"VELM_OK != hResult", ec);
        ec = EncodeSubjectInCodePage936(std::u16string(wide.get(), cchSubject), &encoded);
        if (ec != VELM_OK) return ec;
    }
    // When the record already names this certificate the call succeeds without writing to the
    // token. The bytes are compared in the record's encoding, and the lengths first, so memcmp
    // stays inside both texts.
    if (encoded.size() == seal.dwCertSubjectDNLength &&
        std::memcmp(encoded.data(), seal.lpCertSubjectDN.get(), encoded.size()) == 0) {
        *pbResult = VARIANT_TRUE;
        return VELM_OK;
    }

    // The extra zeroed byte terminates the text but is not part of the stored length: a subject of
    // 20 bytes takes 21 and is recorded as 20.
    seal.lpCertSubjectDN.reset(new (std::nothrow) char[encoded.size() + 1]());
    if (!seal.lpCertSubjectDN) return TESSEL_FAIL(u"New buffer", u"!lpSubject", E_OUTOFMEMORY);
    std::memcpy(seal.lpCertSubjectDN.get(), encoded.data(), encoded.size());
    seal.dwCertSubjectDNLength = static_cast<DWORD>(encoded.size());
    DWORD cbRecord = 0;
    std::unique_ptr<BYTE[]> record;
    if (ErrorCode ec = CreateSealData(&cbRecord, &seal, &record); ec != VELM_OK)
        return TESSEL_FAIL(u"CreateSealData", u"VELM_OK != hResult", ec);

    // The objects to replace are found first and destroyed only once the new seal exists, so a
    // refused creation leaves every seal where it was.
    std::vector<CK_OBJECT_HANDLE> replaced;
    // The search has to precede the creation: the new seal carries the same application, so a
    // later search would find it and it would be destroyed with the old ones.
    if (ErrorCode ec = CollectSealObjects(module.hSessionHandle, &replaced); ec != VELM_OK)
        return TESSEL_FAIL(u"CollectSealObjects", u"VELM_OK != hResult", ec);
    CK_OBJECT_CLASS ulClass = CKO_DATA;
    CK_BBOOL bTrue = CK_TRUE;
    // CKA_TOKEN makes the object outlast the session. The template only points at the record and
    // the locals above, which must stay alive until the creation returns.
    CK_ATTRIBUTE current[] = {
        {CKA_CLASS, &ulClass, sizeof ulClass},
        {CKA_APPLICATION, const_cast<char*>(kSealApplication), std::strlen(kSealApplication)},
        {CKA_LABEL, const_cast<char*>(kSealLabel), std::strlen(kSealLabel)},
        {CKA_PRIVATE, &bTrue, sizeof bTrue},
        {CKA_TOKEN, &bTrue, sizeof bTrue},
        {CKA_VALUE, record.get(), cbRecord},
    };
    if (ErrorCode ec = CkCreateObjectUnchecked(current, std::size(current), module.hSessionHandle);
        ec != VELM_OK)
        return TESSEL_FAIL(u"CkCreateObject (Kernel)", u"ulRetCode != VELM_OK", ec);
    // If this fails the new seal already exists beside the old ones that remain; the caller gets
    // the error and *pbResult is still VARIANT_FALSE.
    if (ErrorCode ec = CkDestroyObjects(module.hSessionHandle, replaced); ec != VELM_OK)
        return TESSEL_FAIL(u"CkDeleteObject (Kernel)", u"ulRetCode != VELM_OK", ec);
    *pbResult = VARIANT_TRUE;
    return VELM_OK;
}

// Gathers usable signing certificates from the local store and, when a CSP is named, from its
// containers, keeps those whose subject is on the token and lets the user choose. Only the subject
// of the choice is returned, as UTF-8. The login and the object list of PrepareToken are needed
// first.
ErrorCode CTesselAgent::SelectCertificateFromUSBKey(LPCWSTR lpwszCSPName,
                                                    const ModuleInfoSet& vtrModuleInfo,
                                                    std::unique_ptr<char[]>* ppSubject,
                                                    DWORD* pdwSubjectLength)
{
    static constexpr WCHAR kFunction[] = u"CTesselAgent::SelectCertificateFromUSBKey";
    TraceHelper th(kFunction);
    std::vector<std::u16string> tokenSubjects;
    if (ErrorCode ec = TokenSubjects(vtrModuleInfo[0], &tokenSubjects); ec != VELM_OK) return ec;
    if (tokenSubjects.empty())
        return TESSEL_FAIL(u"Check token certificates", u"lpwszSubjectList is empty",
                           VELM_E_NO_CERT_IN_STORE);

    bool bCSP = lpwszCSPName != nullptr && *lpwszCSPName != 0;
    FILETIME ftNow{};
    GetSystemTimeAsFileTime(&ftNow);
    // The values are positional, so they must follow CertFilter's field order. The filter points
    // at ftNow and the CSP name, and both searches use it.
    CertFilter filter{nullptr, nullptr,    bCSP ? lpwszCSPName : nullptr,
                      nullptr, nullptr,    kDigitalSignature,
                      1,       kRSAPrefix, &ftNow};
    CertContextList candidates;
    if (ErrorCode ec = FilterCertificatesfromLocalStore(&filter, candidates.vecCerts);
        ec != VELM_OK)
        return TESSEL_FAIL(u"FilterCertificatesfromLocalStore", u"Failed", ec);
    if (bCSP) {
        // The second search reuses the filter, and only the algorithm changes.
        filter.pszSignatureAlgPrefix = kSM2Prefix;
        ContainerList containers;
        if (ErrorCode ec = FilterUnregisteredCertificatesfromCSP(lpwszCSPName, &filter,
                                                                 containers.vecContexts);
            ec != VELM_OK)
            return TESSEL_FAIL(u"FilterUnregisteredCertificatesfromCSP", u"Failed", ec);
        try {
            for (PUNREGISTERED_CERT_CONTEXT p : containers.vecContexts) {
                // The empty slot is added first because push_back can throw; a context duplicated
                // before that would then have no owner. It is a duplicate since containers frees
                // its own records at the end of this block.
                candidates.vecCerts.push_back(nullptr);
                candidates.vecCerts.back() = CertDuplicateCertificateContext(p->pCertContext);
            }
        } catch (const std::exception&) {
            return TESSEL_FAIL(u"New buffer", u"!vtrCertContextSet", E_OUTOFMEMORY);
        }
    }
    if (candidates.vecCerts.empty())
        return TESSEL_FAIL(u"Check candidates", u"vtrCertContextSet.size() == 0",
                           VELM_E_NO_CERT_IN_STORE);

    // A candidate must be one of the token's certificates by its whole subject: a subject that
    // is only part of another's would let the seal name a certificate the token does not hold.
    CertContextList remaining;
    for (PCCERT_CONTEXT pCert : candidates.vecCerts) {
        std::u16string strSubject;
        if (ErrorCode ec = ReadSubject(pCert, &strSubject); ec != VELM_OK) return ec;
        // Equality is required, so a token certificate "CN=Unit 1" does not admit a candidate
        // "CN=Unit 12".
        if (std::find(tokenSubjects.begin(), tokenSubjects.end(), strSubject) ==
            tokenSubjects.end())
            continue;
        try {
            remaining.vecCerts.push_back(nullptr);
        } catch (const std::exception&) {
            return TESSEL_FAIL(u"New buffer", u"!vtrCertContextSet", E_OUTOFMEMORY);
        }
        // The context stays in candidates too, so this list takes a reference of its own and both
        // can free theirs.
        remaining.vecCerts.back() = CertDuplicateCertificateContext(pCert);
    }
    if (remaining.vecCerts.empty())
        return TESSEL_FAIL(u"Check candidates", u"No candidate is on the token",
                           VELM_E_NO_CERT_IN_STORE);

    SelectCertificateDialogParams params{0, nullptr, FALSE, SELECT_CERTIFICATE_PARENT_GIVEN,
                                         GetForegroundWindow()};
    PCCERT_CONTEXT pChosen = nullptr;
    ErrorCode ec = CustomCryptUIDlgSelectCertificate(&params, remaining.vecCerts, &pChosen);
    // Only this one code leads to a second attempt, made once with another parent; any other
    // failure is final.
    if (ec == kDialogNotCreated) {
        params.hWndParent = GetActiveWindow();
        ec = CustomCryptUIDlgSelectCertificate(&params, remaining.vecCerts, &pChosen);
    }
    if (ec != VELM_OK) return TESSEL_FAIL(u"CustomCryptUIDlgSelectCertificate", u"Failed", ec);
    // A success without a certificate would leave no subject to read, so it counts as a failure.
    if (pChosen == nullptr)
        return TESSEL_FAIL(u"CustomCryptUIDlgSelectCertificate", u"NULL == pCertContext",
                           E_INVALIDARG);
    std::u16string strChosen;
    ec = ReadSubject(pChosen, &strChosen);
    // The chosen context is released here, before the result is checked, as only its subject is
    // needed from now on.
    CertFreeCertificateContext(pChosen);
    if (ec != VELM_OK) return ec;

    LPSTR pszUTF8 = nullptr;
    DWORD cbUTF8 = 0;
    ec = UTF16ToUTF8(strChosen.c_str(), &pszUTF8, &cbUTF8);
    std::unique_ptr<char[]> utf8(pszUTF8);
    if (ec != VELM_OK) return TESSEL_FAIL(u"UTF16ToUTF8", u"VELM_OK != hResult", ec);
    *pdwSubjectLength = static_cast<DWORD>(std::strlen(utf8.get()));
    *ppSubject = std::move(utf8);
    // The outputs are set only when everything has succeeded. The length is taken with strlen and
    // so leaves out the terminator, as UpdateFirstSeal expects when it builds its string.
    return VELM_OK;
}
