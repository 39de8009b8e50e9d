// The result objects and the control's methods that make them or count what they index: the
// keyword search with its matches, and the document's signature fields with the verification
// of a signed one through the engine's cache.
#include "pdf/control/ResultObjects.h"

#include "pdf/base/StrUtil.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PdfSigInfo.h"
#include "pdf/engine/TextSearch.h"
#include "pdf/signing/CertUtils.h"
#include "pdf/signing/PdfSignatureWriter.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Find.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WideString.h"

#include <cmath>
#include <memory>

using namespace zelvane::com;
using zelvane::PdfSigInfo;

namespace {

// Returned for a document without a signature engine, for a signature index out of range and for a
// timestamp that is not there.
constexpr ErrorCode RESULT_E_NOT_FOUND = static_cast<ErrorCode>(0x80070490);

// Automation treats a null BSTR and a zero-length one as the same empty string, so both are caught
// here.
bool IsEmpty(LPCWSTR s)
{
    return s == nullptr || *s == 0;
}

// The signature engine of the shown document; null for a document without signature fields.
PdfEngineImpl* SignatureEngine(const WindowInfo* win)
{
    // Neither win nor dm is checked, so callers come here after DocumentLoaded() has succeeded.
    // The cast yields null for an engine of another kind.
    return dynamic_cast<PdfEngineImpl*>(win->dm->engine);
}

// Returns a new BSTR that passes to the caller, or null when the allocation fails. The length is
// given explicitly, so no terminator is searched for.
BSTR AllocUtf8(const char* text)
{
    const std::u16string wide = Utf8ToUtf16String(text);
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

} // namespace

// --- Host of a result object --------------------------------------------------------------------

ResultObjectHost::~ResultObjectHost()
{
    // The host is null in an object that was created but never initialised.
    if (m_HostCtrl != nullptr) static_cast<IAxPDFViewer*>(m_HostCtrl)->Release();
}

// Takes the new reference before dropping the old one: if both are the same control and this
// object held its last reference, the opposite order would destroy it. The Initialize methods call
// this last, so an object whose initialisation failed stays marked as uninitialised.
void ResultObjectHost::Attach(CAxPDFViewer* host)
{
    static_cast<IAxPDFViewer*>(host)->AddRef();
    if (m_HostCtrl != nullptr) static_cast<IAxPDFViewer*>(m_HostCtrl)->Release();
    m_HostCtrl = host;
    m_bInitialized = TRUE;
}

// --- CFindResult --------------------------------------------------------------------------------

DispTable CFindResult::Members()
{
    using C = CFindResult;
    constexpr USHORT ret = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
    // The members offer a property read and no write, so script cannot change a result.
    constexpr WORD get = DISPATCH_PROPERTYGET;
    static const DispMember members[] = {
        {u"pageNo", 1, get, Call<C, &C::get_pageNo>, {{VT_I4, ret}}},
        {u"x0", 2, get, Call<C, &C::get_x0>, {{VT_R4, ret}}},
        {u"y0", 3, get, Call<C, &C::get_y0>, {{VT_R4, ret}}},
        {u"x1", 4, get, Call<C, &C::get_x1>, {{VT_R4, ret}}},
        {u"y1", 5, get, Call<C, &C::get_y1>, {{VT_R4, ret}}},
    };
    return members;
}

CFindResult::CFindResult()
{
    TraceHelper th(u"CFindResult::CFindResult");
}

CFindResult::~CFindResult()
{
    TraceHelper th(u"CFindResult::~CFindResult");
}

HRESULT CFindResult::Initialize(CAxPDFViewer* hostCtrl, const KeywordInfoRecord* keywordInfo)
{
    TraceHelper th(u"CFindResult::Initialize");
    if (hostCtrl == nullptr || keywordInfo == nullptr) {
        TRACE_FAIL_W(u"CFindResult::Initialize", u"Check parameter.",
                     u"NULL == hostCtrl || NULL == keywordInfo", E_INVALIDARG);
        return E_INVALIDARG;
    }
    // Copies the record by value. ClearFindResults deletes the control's records on the next
    // search, and an object the page still holds must go on answering.
    m_record = *keywordInfo;
    Attach(hostCtrl);
    return S_OK;
}

// The common body of the property getters. The order matters: the pointer is checked, then zeroed,
// then the object's state is tested, so a caller that ignores the error code still reads 0.
template <class T> HRESULT CFindResult::Get(LPCWSTR lpwszMethod, T* pVal, T value)
{
    MethodCall call(m_HostCtrl, lpwszMethod);
    if (pVal == nullptr) return call.Finish(E_POINTER);
    *pVal = 0;
    if (!m_bInitialized)
        return call.Finish(call.Fail(RESULT_E_NOT_INITIALIZED, u"Check is object initialized.",
                                     u"FALSE == m_bInitialized"));
    *pVal = value;
    return call.Finish(0);
}

HRESULT CFindResult::get_pageNo(LONG* pVal)
{
    return Get<LONG>(u"CFindResult::get_pageNo", pVal, m_record.page);
}
HRESULT CFindResult::get_x0(float* pVal)
{
    return Get<float>(u"CFindResult::get_x0", pVal, static_cast<float>(m_record.x));
}
HRESULT CFindResult::get_y0(float* pVal)
{
    return Get<float>(u"CFindResult::get_y0", pVal, static_cast<float>(m_record.y));
}
HRESULT CFindResult::get_x1(float* pVal)
{
    // The record keeps a corner and a size, so the opposite edge is computed. With x = 100 and dx
    // = 40, x0 is 100 and x1 is 140; get_y1 does the same with y and dy.
    return Get<float>(u"CFindResult::get_x1", pVal,
                      static_cast<float>(m_record.x) + static_cast<float>(m_record.dx));
}
HRESULT CFindResult::get_y1(float* pVal)
{
    return Get<float>(u"CFindResult::get_y1", pVal,
                      static_cast<float>(m_record.y) + static_cast<float>(m_record.dy));
}

// --- CPDFSignature ------------------------------------------------------------------------------

DispTable CPDFSignature::Members()
{
    using C = CPDFSignature;
    constexpr USHORT in = PARAMFLAG_FIN;
    // The optional parameter is a VARIANT because Automation passes an omitted argument as a
    // VT_ERROR variant, which a plain BSTR could not carry.
    constexpr USHORT opt = PARAMFLAG_FIN | PARAMFLAG_FOPT;
    constexpr USHORT ret = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
    // clang-format off
    static const DispMember members[] = {
        {u"GetSignatureStatus", 1, DISPATCH_METHOD, Call<C, &C::GetSignatureStatus>, {{VT_I4, ret}}},
        {u"GetSignCertStatus", 2, DISPATCH_METHOD, Call<C, &C::GetSignCertStatus>, {{VT_I4, ret}}},
        {u"GetTimestampStatus", 3, DISPATCH_METHOD, Call<C, &C::GetTimestampStatus>, {{VT_I4, ret}}},
        {u"GetSignCertInfo", 4, DISPATCH_METHOD, Call<C, &C::GetSignCertInfo>, {{VT_BSTR, in}, {VT_BSTR, ret}}},
        {u"GetTSACertInfo", 5, DISPATCH_METHOD, Call<C, &C::GetTSACertInfo>, {{VT_BSTR, in}, {VT_BSTR, ret}}},
        {u"GetSignTime", 6, DISPATCH_METHOD, Call<C, &C::GetSignTime>, {{VT_VARIANT, opt}, {VT_BSTR, ret}}},
    };
    // clang-format on
    return members;
}

CPDFSignature::CPDFSignature()
{
    TraceHelper th(u"CPDFSignature::CPDFSignature");
}

CPDFSignature::~CPDFSignature()
{
    TraceHelper th(u"CPDFSignature::~CPDFSignature");
    // The contexts are created on demand by GetCertInfo and owned by this object, so either may
    // still be null. The signature record is not freed here because it belongs to the engine's
    // side.
    if (m_pstSignCert != nullptr) CertFreeCertificateContext(m_pstSignCert);
    if (m_pstTSACert != nullptr) CertFreeCertificateContext(m_pstTSACert);
}

HRESULT CPDFSignature::Initialize(CAxPDFViewer* hostCtrl, PdfSigInfo* pSigInfo)
{
    TraceHelper th(u"CPDFSignature::Initialize");
    // The host must be showing a document at this moment, since the engine is taken from its
    // window below.
    if (hostCtrl == nullptr || pSigInfo == nullptr || hostCtrl->Viewer() == nullptr ||
        hostCtrl->Viewer()->dm == nullptr) {
        TRACE_FAIL_W(u"CPDFSignature::Initialize", u"Check parameter.",
                     u"(NULL == hostCtrl || NULL == pSigInfo)", E_INVALIDARG);
        return E_INVALIDARG;
    }
    // Unlike CFindResult, this keeps a pointer to the record and no copy, which is why the methods
    // that read it go through Usable() first.
    m_pstSigInfo = pSigInfo;
    // m_engine is a weak reference: holding a signature object does not keep a closed document's
    // engine alive.
    m_engine = hostCtrl->Viewer()->dm->EngineHold();
    Attach(hostCtrl);
    return S_OK;
}

// The record lives as long as the engine that verified it: the object answers while that
// engine is the one the host's window shows, which a closed or replaced document is not.
bool CPDFSignature::Usable(MethodCall& call)
{
    // Tested first because m_HostCtrl is null until Attach has run, and the next step dereferences
    // it.
    if (!m_bInitialized) {
        call.Fail(RESULT_E_NOT_INITIALIZED, u"Check is object initialized.",
                  u"FALSE == m_bInitialized");
        return false;
    }
    const WindowInfo* win = m_HostCtrl->Viewer();
    // Comparing addresses alone would not do, as a new engine could be allocated where a freed one
    // stood. lock() fails once the original is gone, so a match means the very same engine.
    const std::shared_ptr<BaseEngine> engine = m_engine.lock();
    if (win == nullptr || win->dm == nullptr || !engine || engine.get() != win->dm->engine) {
        call.Fail(CONTROL_E_NO_DOCUMENT, u"Check is file loaded.",
                  u"!m_HostCtrl->m_win->IsDocLoaded()");
        return false;
    }
    return true;
}

// Shared by the three status methods. map is a plain function pointer, so the lambdas passed in
// cannot capture anything; they work from the record alone.
HRESULT CPDFSignature::GetStatus(LPCWSTR lpwszMethod, LONG* pnStatus,
                                 LONG (*map)(const PdfSigInfo&))
{
    MethodCall call(m_HostCtrl, lpwszMethod);
    if (pnStatus == nullptr) return call.Finish(E_POINTER);
    *pnStatus = -1;
    // The status is already -1 here, so a failed check leaves that value. A mapping may also give
    // -1 with a result of 0, and the result code tells the two apart.
    if (!Usable(call)) return call.Finish();
    *pnStatus = map(*m_pstSigInfo);
    TraceNumberW(lpwszMethod, u"nStatus", *pnStatus);
    return call.Finish(0);
}

HRESULT CPDFSignature::GetSignatureStatus(LONG* pnStatus)
{
    return GetStatus(u"CPDFSignature::GetSignatureStatus", pnStatus,
                     [](const PdfSigInfo& info) -> LONG {
                         switch (info.status) {
                         case zelvane::SIG_STATUS_VALID: return 0;
                         case zelvane::SIG_STATUS_INVALID: return 1;
                         // A valid signature on a repaired file gets its own number, so a caller
                         // that tests for 0 alone does not accept it.
                         case zelvane::SIG_STATUS_VALID_REPAIRED: return 2;
                         default: return -1;
                         }
                     });
}

HRESULT CPDFSignature::GetSignCertStatus(LONG* pnStatus)
{
    return GetStatus(u"CPDFSignature::GetSignCertStatus", pnStatus,
                     [](const PdfSigInfo& info) -> LONG {
                         // The cast to unsigned is needed because the case labels exceed
                         // 0x7FFFFFFF and would not fit a signed 32-bit code.
                         switch (static_cast<DWORD>(info.certStatus)) {
                         case 0: return 0;
                         case 0xA0071031: return 1;
                         case 0xA0071033: return 2;
                         default: return -1;
                         }
                     });
}

HRESULT CPDFSignature::GetTimestampStatus(LONG* pnStatus)
{
    return GetStatus(u"CPDFSignature::GetTimestampStatus", pnStatus,
                     [](const PdfSigInfo& info) -> LONG {
                         if (info.timeStamp == nullptr) return -1;
                         const DWORD flags = info.timeStamp->flags;
                         if (flags == 0) return 0;
                         // Several flags may be set at once and the first match wins, so this
                         // order is the priority. Bit 1 together with TIMESTAMP_TSA_UNTRUSTED
                         // gives 1, not 2. Flags that match none of the three tests give -1.
                         if ((flags & 1) != 0) return 1;
                         if ((flags & zelvane::TIMESTAMP_TSA_UNTRUSTED) != 0) return 2;
                         if ((flags & zelvane::TIMESTAMP_IMPRINT_MISMATCH) != 0) return 3;
                         return -1;
                     });
}

// Serves both the signer's and the timestamp's certificate, chosen by bTSA. The type is checked
// before the document, so an empty type gives E_INVALIDARG even after the document was closed.
HRESULT CPDFSignature::GetCertInfo(LPCWSTR lpwszMethod, bool bTSA, BSTR strType, BSTR* pstrInfo)
{
    MethodCall call(m_HostCtrl, lpwszMethod);
    if (pstrInfo == nullptr) return call.Finish(E_POINTER);
    *pstrInfo = nullptr;
    if (!m_bInitialized)
        return call.Finish(call.Fail(RESULT_E_NOT_INITIALIZED, u"Check is object initialized.",
                                     u"FALSE == m_bInitialized"));
    if (IsEmpty(strType))
        return call.Finish(call.Fail(E_INVALIDARG, u"Check parameter(strType).",
                                     u"NULL == strType || 0 == wcslen(strType)"));
    // The signer's key container is the signer's business, not the page's.
    if (_wcsicmp(strType, u"CSPName") == 0)
        return call.Finish(call.Fail(E_INVALIDARG, u"Check parameter(strType).",
                                     u"0 == _wcsicmp(strType, L\"CSPName\")"));
    if (!Usable(call)) return call.Finish();
    const BYTE* pbCert = m_pstSigInfo->cert;
    DWORD cbCert = m_pstSigInfo->certLength;
    // ppCert points at the member that caches the chosen certificate's context, so the code below
    // fills the right one without a second branch.
    PCCERT_CONTEXT* ppCert = &m_pstSignCert;
    if (bTSA) {
        if (m_pstSigInfo->timeStamp == nullptr)
            return call.Finish(call.Fail(RESULT_E_NOT_FOUND, u"Check timestamp present.",
                                         u"NULL == m_pstSigInfo->ts_info"));
        pbCert = m_pstSigInfo->timeStamp->tsaCert;
        cbCert = m_pstSigInfo->timeStamp->tsaCertLength;
        ppCert = &m_pstTSACert;
    }
    // The context is decoded on the first request and reused by later ones. After a failure the
    // member stays null, so the next call tries again.
    if (*ppCert == nullptr) {
        *ppCert =
            CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, pbCert, cbCert);
        if (*ppCert == nullptr)
            return call.Finish(
                call.Fail(ConvertFailureLastError(GetLastError()), u"CertCreateCertificateContext",
                          bTSA ? u"NULL == m_pstTSACert" : u"NULL == m_pstSignCert"));
    }
    LPWSTR wszInfo = nullptr;
    // The leading :: selects the free function; without it the name would resolve to this class's
    // own GetCertInfo.
    const ErrorCode nCode = ::GetCertInfo(*ppCert, strType, &wszInfo);
    if (nCode != VELM_OK) return call.Finish(call.Fail(nCode, u"GetCertInfo", u"FAILED(hResult)"));
    // Takes ownership of the text and releases it with delete[] on the return paths below. The
    // page receives a BSTR copy.
    std::unique_ptr<WCHAR[]> info(wszInfo);
    TraceValueW(lpwszMethod, u"wszInfo", info.get());
    *pstrInfo = SysAllocString(info.get());
    if (*pstrInfo == nullptr)
        return call.Finish(call.Fail(E_OUTOFMEMORY, u"SysAllocString", u"NULL == *pstrInfo"));
    return call.Finish(0);
}

HRESULT CPDFSignature::GetSignCertInfo(BSTR strType, BSTR* pstrInfo)
{
    return GetCertInfo(u"CPDFSignature::GetSignCertInfo", false, strType, pstrInfo);
}

HRESULT CPDFSignature::GetTSACertInfo(BSTR strType, BSTR* pstrInfo)
{
    return GetCertInfo(u"CPDFSignature::GetTSACertInfo", true, strType, pstrInfo);
}

// Returns the timestamp's time, the signer's stated date, or whichever is present when no type is
// given. A result of 0 with a null string means that the requested time is not available.
HRESULT CPDFSignature::GetSignTime(VARIANT strType, BSTR* pstrTime)
{
    MethodCall call(m_HostCtrl, u"CPDFSignature::GetSignTime");
    if (pstrTime == nullptr) return call.Finish(E_POINTER);
    *pstrTime = nullptr;
    if (!m_bInitialized)
        return call.Finish(call.Fail(RESULT_E_NOT_INITIALIZED, u"Check is object initialized.",
                                     u"FALSE == m_bInitialized"));
    const BSTR type = OptionalString(strType);
    // An omitted or empty type accepts either source, with the timestamp preferred.
    const bool bAny = IsEmpty(type);
    const bool bTimestamp = !bAny && _wcsicmp(type, u"Timestamp") == 0;
    const bool bLocalTime = !bAny && _wcsicmp(type, u"LocalTime") == 0;
    // The names match without regard to case, so "localtime" is accepted, while a name such as
    // "UTC" ends here.
    if (!bAny && !bTimestamp && !bLocalTime)
        return call.Finish(call.Fail(E_INVALIDARG, u"Check parameter(strType).", u"TRUE"));
    if (!Usable(call)) return call.Finish();
    // Asking for "Timestamp" on a signature without one fails this test and the next, so the
    // string stays null; it does not fall back to the local time.
    if (m_pstSigInfo->timeStamp != nullptr && (bAny || bTimestamp)) {
        *pstrTime = AllocUtf8(
            zelvane::FormatTimeWithTimeZone(static_cast<time_t>(m_pstSigInfo->timeStamp->genTime)));
        TraceValueW(u"CPDFSignature::GetSignTime", u"Timestamp", *pstrTime);
    } else if (m_pstSigInfo->signDate != nullptr && (bAny || bLocalTime)) {
        // A date that cannot be formatted gives null, and the string is then left null as well.
        if (const char* date = zelvane::FormatPdfDateForDisplay(m_pstSigInfo->signDate)) {
            *pstrTime = AllocUtf8(date);
            TraceValueW(u"CPDFSignature::GetSignTime", u"LocalTime", *pstrTime);
        }
    }
    return call.Finish(0);
}

// --- The control's methods ----------------------------------------------------------------------

void CAxPDFViewer::ClearFindResults()
{
    // The list holds plain pointers to records made in FindKeyword, so they are deleted before the
    // list is emptied.
    for (KeywordInfoRecord* record : m_vecKeywordInfo)
        delete record;
    m_vecKeywordInfo.Clear();
}

// Runs the whole search at once and stores one record a match; GetFindResult then hands them out
// by index. A new search therefore changes what an index means.
HRESULT CAxPDFViewer::FindKeyword(BSTR strKeyword, VARIANT_BOOL bSensitive, LONG* pnCount)
{
    MethodCall call(this, u"CAxPDFViewer::FindKeyword");
    if (pnCount == nullptr) return call.Finish(E_POINTER);
    *pnCount = 0;
    if (!call.DocumentLoaded()) return call.Finish();
    if (IsEmpty(strKeyword))
        return call.Finish(call.Fail(E_INVALIDARG, u"Check parameter(strKeyword).",
                                     u"!strKeyword || 0 == wcslen(strKeyword)"));
    // Comes after the checks, so a call with an empty keyword or without a document keeps the
    // previous results.
    ClearFindResults();
    // The viewer's own search shares the text search: it stops before this one runs.
    AbortFinding(m_win);
    TextSearch* search = m_win->dm->textSearch;
    // Without a text search the count is 0 and the call still succeeds.
    if (search != nullptr) {
        search->SetSensitive(bSensitive != 0);
        for (TextSearch* hit = search->FindFirst(1, strKeyword, nullptr); hit != nullptr;
             hit = search->FindNext(nullptr)) {
            const TextSel& result = hit->result;
            // A match without a rectangle is left out, since the first element is read next.
            if (result.len < 1) continue;
            // Only the first rectangle and its page are kept. A match that spans two lines has two
            // rectangles but adds one record, so nCount counts matches, not rectangles.
            const RectI& rc = result.rects[0];
            auto* record = new KeywordInfoRecord{result.pages[0], rc.x, rc.y, rc.dx, rc.dy};
            m_vecKeywordInfo.Append(record);
        }
    }
    *pnCount = static_cast<LONG>(m_vecKeywordInfo.Size());
    TraceNumberW(u"CAxPDFViewer::FindKeyword", u"nCount", *pnCount);
    return call.Finish(0);
}

HRESULT CAxPDFViewer::GetFindResult(LONG nIndex, IDispatch** objResult)
{
    MethodCall call(this, u"CAxPDFViewer::GetFindResult");
    if (objResult == nullptr) return call.Finish(E_POINTER);
    *objResult = nullptr;
    if (!call.DocumentLoaded()) return call.Finish();
    // Indexes start at 0: after a search with 3 matches, 0 to 2 are valid. Negative values are
    // refused before the cast to size_t would turn them into huge ones.
    if (nIndex < 0 || nIndex >= static_cast<LONG>(m_vecKeywordInfo.Size()))
        return call.Finish(call.Fail(E_INVALIDARG, u"Check parameter(nIndex).",
                                     u"nIndex < 0 || nIndex >= (LONG)m_vecKeywordInfo.Count()"));
    const KeywordInfoRecord* record = m_vecKeywordInfo[static_cast<size_t>(nIndex)];
    return call.Finish(CreateResultObject<CFindResult>(call, this, record, objResult));
}

// Counts the blank fields only; the signed ones are counted by GetSignatureCount.
HRESULT CAxPDFViewer::GetSigFieldCount(LONG* pnCount)
{
    MethodCall call(this, u"CAxPDFViewer::GetSigFieldCount");
    if (pnCount == nullptr) return call.Finish(E_POINTER);
    *pnCount = 0;
    if (!call.DocumentLoaded()) return call.Finish();
    // A document without a signature engine reports 0 and succeeds, whereas GetSigFieldName
    // answers the same document with RESULT_E_NOT_FOUND.
    if (PdfEngineImpl* engine = SignatureEngine(m_win))
        *pnCount = static_cast<LONG>(engine->GetBlankSignatures()->Size());
    return call.Finish(0);
}

HRESULT CAxPDFViewer::GetSigFieldName(LONG nIndex, BSTR* pstrFieldName)
{
    MethodCall call(this, u"CAxPDFViewer::GetSigFieldName");
    if (pstrFieldName == nullptr) return call.Finish(E_POINTER);
    *pstrFieldName = nullptr;
    if (!call.DocumentLoaded()) return call.Finish();
    PdfEngineImpl* engine = SignatureEngine(m_win);
    if (engine == nullptr)
        return call.Finish(call.Fail(RESULT_E_NOT_FOUND, u"GetBlankSignatures()", u"!sigFields"));
    Vec<PdfSignature*>* sigFields = engine->GetBlankSignatures();
    // An index out of range gives RESULT_E_NOT_FOUND here, not the E_INVALIDARG of GetFindResult.
    if (nIndex < 0 || nIndex >= static_cast<LONG>(sigFields->Size()))
        return call.Finish(call.Fail(RESULT_E_NOT_FOUND, u"Check parameter(nIndex).",
                                     u"nIndex >= (LONG)sigFields->Count()"));
    const PdfSignature* field = (*sigFields)[static_cast<size_t>(nIndex)];
    std::string name;
    {
        // The library is used under the engine's lock, and the text it returns is only borrowed,
        // so it is copied into name before the lock is released. The conversion to a BSTR needs no
        // lock.
        std::lock_guard<LibraryLock> lock(engine->Lock());
        const char* text = nullptr;
        const int length = pdfsign::SignatureFieldName(engine->Ctx(), field->widget, &text);
        if (length > 0 && text != nullptr) name.assign(text, static_cast<size_t>(length));
    }
    // A field without a name leaves the string null and the call still succeeds.
    if (!name.empty()) *pstrFieldName = AllocUtf8(name.c_str());
    return call.Finish(0);
}

// Its count bounds the indexes that VerifySignature accepts, as both use the list of signed
// fields.
HRESULT CAxPDFViewer::GetSignatureCount(LONG* pnCount)
{
    MethodCall call(this, u"CAxPDFViewer::GetSignatureCount");
    if (pnCount == nullptr) return call.Finish(E_POINTER);
    *pnCount = 0;
    if (!call.DocumentLoaded()) return call.Finish();
    if (PdfEngineImpl* engine = SignatureEngine(m_win))
        *pnCount = static_cast<LONG>(engine->GetSignedSignatures()->Size());
    return call.Finish(0);
}

// Verifies a signed field, or reuses the engine's earlier record of it, and wraps that record in a
// CPDFSignature. Repeated calls for one field can thus share a record, while each successful call
// makes its own object.
HRESULT CAxPDFViewer::VerifySignature(LONG nIndex, IDispatch** objSignature)
{
    MethodCall call(this, u"CAxPDFViewer::VerifySignature");
    if (objSignature == nullptr) return call.Finish(E_POINTER);
    *objSignature = nullptr;
    if (!call.DocumentLoaded()) return call.Finish();
    PdfEngineImpl* engine = SignatureEngine(m_win);
    if (engine == nullptr)
        return call.Finish(call.Fail(RESULT_E_NOT_FOUND, u"GetSignedSignatures()",
                                     u"NULL == signedFields || NULL == cachedSigInfo"));
    Vec<PdfSignature*>* signedFields = engine->GetSignedSignatures();
    if (nIndex < 0 || nIndex >= static_cast<LONG>(signedFields->Size()))
        return call.Finish(call.Fail(RESULT_E_NOT_FOUND, u"Check parameter(nIndex).",
                                     u"nIndex >= (LONG)signedFields->Count()"));
    PdfSignature* field = (*signedFields)[static_cast<size_t>(nIndex)];
    const SigInfoCacheEntry* cached = engine->ReusableSigInfo(field);
    PdfSigInfo* info = cached != nullptr ? cached->info : nullptr;
    if (info == nullptr) {
        const ErrorCode nCode = zelvane::VerifyPdfSignature(field, &info);
        // A success code without a record is treated as a failure too and reported as E_FAIL, so
        // the object is never built on a null record.
        if (nCode < 0 || info == nullptr)
            return call.Finish(
                call.Fail(nCode < 0 ? nCode : E_FAIL, u"VerifyPdfSignature()", u"FAILED(hResult)"));
        // The record goes to the engine's cache before the object is made. It then has an owner
        // even if creating the object fails, and the object can keep a bare pointer to it.
        engine->CacheSigInfo(field->value, info);
    } else {
        call.Ok(u"GetCachedSigInfo()");
    }
    return call.Finish(CreateResultObject<CPDFSignature>(call, this, info, objSignature));
}
