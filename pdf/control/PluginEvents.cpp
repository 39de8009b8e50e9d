/*
 * Turns the viewer's callbacks into COM events on the host control. An event function packs its
 * parameters into a VARIANT array, and Fire hands that array to FireEventId, which raises the
 * event on the host's connection point. Hash signing and removal approval also read an answer
 * back, from the event's return value or from a by-reference last argument. SetupPluginCallback
 * puts the event functions into the shared callback table, along with default handlers that
 * FromViewer brackets with the host's begin and end calls. A missing host or connection point
 * counts as success, so callers that need an answer must check the answer as well as the result
 * code.
 */
#include "pdf/control/PluginEvents.h"

#include "pdf/control/AxPDFViewer.h"
#include "pdf/control/SigningMethods.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/SignatureHandlers.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/oleaut/OleAuto.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <new>
#include <string>

namespace {

// The arguments of one event, last parameter first, cleared when it goes.
class EventArgs {
public:
    // The nothrow allocation leaves a null array on failure. The indexing operator does not test
    // for that, so callers ask Allocated() before they set a parameter.
    explicit EventArgs(UINT n) : m_args(n != 0 ? new (std::nothrow) VARIANT[n] : nullptr), m_n(n)
    {
        // new leaves the VARIANTs uninitialised. They must be VT_EMPTY before the destructor runs,
        // or VariantClear could free a garbage pointer.
        for (UINT i = 0; m_args && i < n; ++i)
            VariantInit(&m_args[i]);
    }
    // Frees the strings made by String(), whether or not the event was delivered.
    ~EventArgs()
    {
        for (UINT i = 0; m_args && i < m_n; ++i)
            VariantClear(&m_args[i]);
    }
    EventArgs(const EventArgs&) = delete;
    EventArgs& operator=(const EventArgs&) = delete;

    // An event without parameters has no array and still counts as allocated, so a null m_args is
    // a failure only when m_n is above 0.
    bool Allocated() const { return m_n == 0 || m_args != nullptr; }
    // Parameter k (from 0, in the event's order).
    VARIANT& operator[](UINT k) { return m_args[m_n - 1 - k]; }
    // The setters overwrite a slot without clearing it, so a slot is set once; a second String()
    // on the same slot would leak the first BSTR.
    void Int(UINT k, int v)
    {
        (*this)[k].vt = VT_I4;
        (*this)[k].lVal = v;
    }
    void Float(UINT k, float v)
    {
        (*this)[k].vt = VT_R4;
        (*this)[k].fltVal = v;
    }
    // A null string stays a null BSTR.
    void String(UINT k, LPCWSTR s)
    {
        (*this)[k].vt = VT_BSTR;
        (*this)[k].bstrVal = s != nullptr ? SysAllocString(s) : nullptr;
    }
    // VARIANT_TRUE is -1, not 1, so the flag is mapped rather than cast.
    void Bool(UINT k, bool b)
    {
        (*this)[k].vt = VT_BOOL;
        (*this)[k].boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    }
    DISPPARAMS* Params()
    {
        // Automation expects the arguments in reverse. With five of them, parameter 0 lies in
        // m_args[4] and parameter 4 in m_args[0]. There are no named arguments.
        m_params = {m_args.get(), nullptr, m_n, 0};
        // The pointer refers to this object's own member and array, so it is good only while the
        // EventArgs lives.
        return &m_params;
    }

private:
    std::unique_ptr<VARIANT[]> m_args;
    UINT m_n;
    DISPPARAMS m_params{};
};

// The shared exit when the argument array could not be allocated: the event is not raised.
ErrorCode NoBuffer(LPCWSTR lpwszFunction)
{
    TRACE_FAIL_W(lpwszFunction, u"New buffer", u"!vArgsArr", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
}

// Fires the prepared arguments; a failure is traced under the step when one is named.
ErrorCode Fire(LPCWSTR lpwszFunction, void* pHost, DISPID dispid, EventArgs& args,
               LPCWSTR lpwszStep = nullptr, VARIANT* pResult = nullptr)
{
    TRACE_OK_W(lpwszFunction, u"New buffer");
    const ErrorCode nCode = FireEventId(pHost, dispid, args.Params(), pResult);
    // Without a step name the failure goes untraced here, but the caller still receives the code.
    if (FAILED(nCode) && lpwszStep != nullptr)
        TRACE_FAIL_W(lpwszFunction, lpwszStep, u"FAILED(hResult)", nCode);
    return nCode;
}

// A number formatted into a short ASCII text, widened.
template <typename T> std::u16string Ascii16(const char* format, T value)
{
    char text[64];
    const int n = std::snprintf(text, sizeof text, format, value);
    // snprintf returns the length the full text would have had, so a 100-character result is cut
    // to the 63 characters that fit; a negative return gives an empty string. Widening char by
    // char is right for ASCII only.
    return std::u16string(text, text + (n > 0 ? std::min<size_t>(n, sizeof text - 1) : 0));
}

// Copies the terminator too and returns null when malloc fails. The caller releases the copy with
// free(); s must not be null.
LPWSTR DupWide(const WCHAR* s)
{
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    auto* copy = static_cast<LPWSTR>(malloc((n + 1) * sizeof(WCHAR)));
    if (copy == nullptr) return nullptr;
    for (size_t i = 0; i <= n; ++i)
        copy[i] = s[i];
    return copy;
}

// A handler the viewer's own UI runs, under its host control's hold (PluginEventHost): what the
// page's handlers do to the control meanwhile cannot free the window the handler works on, nor,
// exclusively, its document. The placing, clicking and confirming handlers touch nothing of the
// document after their events, whose handlers are there to sign it; the removal goes on with it.
template <auto Handler, const WCHAR* kName, bool kExclusive, class... Args>
void FromViewer(WindowInfo* win, Args... args)
{
    // A cast from void* adjusts nothing, so hostObject has to have been stored as a
    // PluginEventHost pointer, not as a pointer to some other base of the control.
    auto* host = win != nullptr ? static_cast<PluginEventHost*>(win->hostObject) : nullptr;
    // Without a host there is nothing to hold, so the handler runs directly, even with a null win.
    if (host == nullptr) {
        Handler(win, args...);
        return;
    }
    // A refused hold skips the handler and also the end call, since no hold was taken.
    if (!host->BeginViewerEvent(kName, kExclusive)) return;
    Handler(win, args...);
    // Uses the host pointer saved before the handler, so win is not read again after the handler
    // has run.
    host->EndViewerEvent(kExclusive);
}

// These are named arrays because a string literal cannot be a template argument; FromViewer needs
// an object with static storage.
constexpr WCHAR kSignButton[] = u"ReaderDefaultHandler_OnButtonSignDocument";
constexpr WCHAR kPlace[] = u"PluginDefaultHandler_OnPlaceSignature";
constexpr WCHAR kClick[] = u"ReaderDefaultHandler_OnClickSignature";
constexpr WCHAR kClickBlank[] = u"PluginDefaultHandler_OnClickBlankSignature";
constexpr WCHAR kRemove[] = u"PluginDefaultHandler_OnRemoveSignature";
constexpr WCHAR kConfirm[] = u"PluginDefaultHandler_OnConfirmSigning";

} // namespace

void SetupPluginCallback()
{
    TraceHelper th(u"SetupPluginCallback");
    PluginCallbackTable& t = g_PluginCallbackTable;
    // Casting to void* drops the signature, so the compiler will not notice if one of these
    // functions changes its parameters. Whoever calls through the slot must change with it.
    t.pfnSlot0 = reinterpret_cast<void*>(&FireEvent_CommonEvent);
    t.pfnFireEventDragRect = reinterpret_cast<void*>(&FireEvent_DragRect);
    t.pfnFireEventClickPoint = reinterpret_cast<void*>(&FireEvent_ClickPoint);
    t.pfnFireEventClickField = reinterpret_cast<void*>(&FireEvent_ClickField);
    t.pfnFireEventSignHash = &FireEvent_SignHash;
    t.pfnSlot5 = reinterpret_cast<void*>(&FireEvent_PreRemoveSignature);
    t.pfnSlot6 = reinterpret_cast<void*>(&FireEvent_SignatureRemoved);
    t.pfnFireEventConfirmSigning = reinterpret_cast<void*>(&FireEvent_ConfirmSigning);
    // Slot 14 signs. Slots 8 to 13: the default placing, clicking, removing and confirming
    // handlers, each under the control's hold.
    SetupSigningCallbacks(&t);
    // These assignments follow SetupSigningCallbacks, so they win over whatever it may have put in
    // the same slots.
    t.pfnOnButtonSignDocument = reinterpret_cast<void*>(
        &FromViewer<&ReaderDefaultHandler_OnButtonSignDocument, kSignButton, false>);
    t.pfnOnPlaceSignature = &FromViewer<&PluginDefaultHandler_OnPlaceSignature, kPlace, false>;
    t.pfnOnClickSignature =
        &FromViewer<&ReaderDefaultHandler_OnClickSignature, kClick, false, PageElement*>;
    t.pfnOnClickBlankSignature = reinterpret_cast<void*>(
        &FromViewer<&PluginDefaultHandler_OnClickBlankSignature, kClickBlank, false, pdf_obj*>);
    t.pfnSlot12 = reinterpret_cast<void*>(
        &FromViewer<&PluginDefaultHandler_OnRemoveSignature, kRemove, true, PageElement*>);
    t.pfnSignatureHandler13 = reinterpret_cast<void*>(
        &FromViewer<&PluginDefaultHandler_OnConfirmSigning, kConfirm, false, PageElement*>);
}

ErrorCode FireEventId(void* pHost, DISPID dispid, DISPPARAMS* pArgs, VARIANT* pResult)
{
    TraceNumberW(u"FireEventId", u"FireEventId", dispid);
    // Returning 0 here means FireEvent_SignHash goes on to report CONTROL_E_NO_SIGNATURE, and
    // FireEvent_PreRemoveSignature answers FALSE.
    if (pHost == nullptr) return 0;
    zelvane::com::ConnectionPoint* sinks = static_cast<PluginEventHost*>(pHost)->PluginEventSinks();
    if (sinks == nullptr) return 0;
    // One line a sink: "FireEvent Invoke(dispid) HRESULT = 0x%08x".
    const std::u16string name = Ascii16("FireEvent Invoke(%d) HRESULT", static_cast<int>(dispid));
    // The lambda borrows name by reference, so it must not be kept beyond this call.
    return sinks->FireEventId(dispid, pArgs, pResult, [&name](HRESULT hr) {
        TraceValueW(u"FireEventId", name.c_str(),
                    Ascii16("0x%08x", static_cast<unsigned>(hr)).c_str());
    });
}

ErrorCode FireEvent_CommonEvent(void* pHost, DISPID dispid)
{
    TraceHelper th(u"FireEvent_CommonEvent");
    EventArgs args(0);
    return Fire(u"FireEvent_CommonEvent", pHost, dispid, args);
}

// The corners go out as received, neither sorted nor clipped to the page.
ErrorCode FireEvent_DragRect(void* pHost, int nPageNo, float x0, float y0, float x1, float y1)
{
    TraceHelper th(u"FireEvent_DragRect");
    EventArgs args(5);
    if (!args.Allocated()) return NoBuffer(u"FireEvent_DragRect");
    args.Int(0, nPageNo);
    args.Float(1, x0);
    args.Float(2, y0);
    args.Float(3, x1);
    args.Float(4, y1);
    return Fire(u"FireEvent_DragRect", pHost, DISPID_NotifyDragRect, args);
}

ErrorCode FireEvent_ClickPoint(void* pHost, int nPageNo, float x, float y)
{
    TraceHelper th(u"FireEvent_ClickPoint");
    EventArgs args(3);
    if (!args.Allocated()) return NoBuffer(u"FireEvent_ClickPoint");
    args.Int(0, nPageNo);
    args.Float(1, x);
    args.Float(2, y);
    return Fire(u"FireEvent_ClickPoint", pHost, DISPID_NotifyClickPoint, args);
}

// A null name reaches the handler as a null BSTR, which Automation treats as an empty string.
ErrorCode FireEvent_ClickField(void* pHost, LPCWSTR lpwszFieldName)
{
    TraceHelper th(u"FireEvent_ClickField");
    EventArgs args(1);
    if (!args.Allocated()) return NoBuffer(u"FireEvent_ClickField");
    args.String(0, lpwszFieldName);
    return Fire(u"FireEvent_ClickField", pHost, DISPID_NotifyClickField, args);
}

// Raises the event, then settles the outcome in order: delivery failure, viewer gone, no answer,
// copy failed. The signature is written only when the first three are ruled out.
ErrorCode FireEvent_SignHash(void* pHost, LPCWSTR lpwszSignAlg, LPCWSTR lpwszHashAlg,
                             LPCWSTR lpwszBase64Hash, BOOL bAttached, LPCWSTR lpwszUserParam,
                             LPWSTR* ppwszSignature)
{
    TraceHelper th(u"FireEvent_SignHash");
    LPCWSTR fn = u"FireEvent_SignHash";
    EventArgs args(6);
    if (!args.Allocated()) return NoBuffer(fn);
    BSTR strResult = nullptr;
    args.String(0, lpwszSignAlg);
    args.String(1, lpwszHashAlg);
    args.String(2, lpwszBase64Hash);
    args.Bool(3, bAttached != FALSE);
    args.String(4, lpwszUserParam);
    // The last parameter points at the local strResult, which a handler can fill instead of
    // returning a value.
    args[5].vt = VT_BSTR | VT_BYREF;
    args[5].pbstrVal = &strResult;
    VARIANT varResult;
    VariantInit(&varResult);
    ErrorCode nCode =
        Fire(fn, pHost, DISPID_NotifySignHash, args, u"FireEvent(Notify_SignHash)", &varResult);
    // A handler that took the viewer away ends the signing: nothing is written for a document
    // the page no longer shows.
    if (SUCCEEDED(nCode) && pHost != nullptr &&
        static_cast<PluginEventHost*>(pHost)->ViewerGone()) {
        nCode = CONTROL_E_VIEWER_GONE;
        TRACE_FAIL_W(fn, u"Check is window ready.", u"!m_win", nCode);
    }
    if (SUCCEEDED(nCode)) {
        const WCHAR* answer =
            varResult.vt == VT_BSTR && varResult.bstrVal != nullptr ? varResult.bstrVal : strResult;
        // Reached when the event succeeded but gave neither string, which includes the case of no
        // connected sink.
        if (answer == nullptr) {
            nCode = CONTROL_E_NO_SIGNATURE;
            TRACE_FAIL_W(fn, u"Check sign result.",
                         u"(varResult.vt != VT_BSTR || NULL == varResult.bstrVal) && NULL == "
                         u"strResult",
                         nCode);
        } else if (ppwszSignature != nullptr) {
            *ppwszSignature = DupWide(answer);
            // The answer belongs to varResult or strResult, both released below, so the caller
            // gets a separate copy.
            if (*ppwszSignature == nullptr) nCode = E_OUTOFMEMORY;
            TraceLengthW(fn, u"Signature", std::char_traits<WCHAR>::length(answer));
        }
    }
    // Clearing a by-reference VARIANT does not free its target, so strResult is freed by hand. The
    // slot is then emptied because args, declared earlier, is destroyed after strResult.
    SysFreeString(strResult);
    args[5].vt = VT_EMPTY;
    VariantClear(&varResult);
    return nCode;
}

ErrorCode FireEvent_PreRemoveSignature(void* pHost, LPCWSTR lpwszSubjectDN, LPCWSTR lpwszIssuerDN,
                                       LPCWSTR lpwszCertSN, LPCWSTR lpwszAlgorithm,
                                       LPCWSTR lpwszFieldName, BOOL* pbAuthorized)
{
    TraceHelper th(u"FireEvent_PreRemoveSignature");
    LPCWSTR fn = u"FireEvent_PreRemoveSignature";
    EventArgs args(6);
    if (!args.Allocated()) return NoBuffer(fn);
    // Starts as refusal, so a page that does not answer leaves the removal unauthorised.
    VARIANT_BOOL bAuthorized = VARIANT_FALSE;
    args.String(0, lpwszSubjectDN);
    args.String(1, lpwszIssuerDN);
    args.String(2, lpwszCertSN);
    args.String(3, lpwszAlgorithm);
    args.String(4, lpwszFieldName);
    args[5].vt = VT_BOOL | VT_BYREF;
    args[5].pboolVal = &bAuthorized;
    VARIANT varResult;
    VariantInit(&varResult);
    const ErrorCode nCode = Fire(fn, pHost, DISPID_NotifyPreRemoveSignature, args,
                                 u"FireEvent(Notify_PreRemoveSignature)", &varResult);
    // On failure *pbAuthorized is left untouched, so the caller must initialise it. A VT_BOOL
    // return value of false overrides an out flag of true; a return value of another type, such as
    // VT_I4, is ignored and the out flag decides.
    if (SUCCEEDED(nCode) && pbAuthorized != nullptr) {
        *pbAuthorized =
            varResult.vt == VT_BOOL ? varResult.boolVal != 0 : bAuthorized != VARIANT_FALSE;
        TraceValueW(fn, u"bAuthorized", *pbAuthorized ? u"TRUE" : u"FALSE");
    }
    // Detaches the slot from the local bAuthorized before args is destroyed.
    args[5].vt = VT_EMPTY;
    VariantClear(&varResult);
    return nCode;
}

// Sends the same five strings as the event before removal, but expects no answer.
ErrorCode FireEvent_SignatureRemoved(void* pHost, LPCWSTR lpwszSubjectDN, LPCWSTR lpwszIssuerDN,
                                     LPCWSTR lpwszCertSN, LPCWSTR lpwszAlgorithm,
                                     LPCWSTR lpwszFieldName)
{
    TraceHelper th(u"FireEvent_SignatureRemoved");
    EventArgs args(5);
    if (!args.Allocated()) return NoBuffer(u"FireEvent_SignatureRemoved");
    args.String(0, lpwszSubjectDN);
    args.String(1, lpwszIssuerDN);
    args.String(2, lpwszCertSN);
    args.String(3, lpwszAlgorithm);
    args.String(4, lpwszFieldName);
    return Fire(u"FireEvent_SignatureRemoved", pHost, DISPID_NotifySignatureRemoved, args,
                u"FireEvent(Notify_SignatureRemoved)");
}

// Reads no answer back: the result tells only how delivery went.
ErrorCode FireEvent_ConfirmSigning(void* pHost, int nIndex, LPCWSTR lpwszIdentifier)
{
    TraceHelper th(u"FireEvent_ConfirmSigning");
    EventArgs args(2);
    if (!args.Allocated()) return NoBuffer(u"FireEvent_ConfirmSigning");
    args.Int(0, nIndex);
    args.String(1, lpwszIdentifier);
    return Fire(u"FireEvent_ConfirmSigning", pHost, DISPID_NotifyConfirmSigning, args,
                u"FireEvent(Notify_ConfirmSigning)");
}
