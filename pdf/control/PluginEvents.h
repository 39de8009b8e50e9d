// The control's side of the callback table: the functions that raise _IAxPDFViewerEvents on the
// control that hosts a viewer window, and SetupPluginCallback, which fills the table when the
// viewer's first start completes. The first argument of each event function is the host
// control (the viewer window's host object).
#pragma once

#include "platform/com/ComInterfaces.h"
#include "sdk/codec/ErrorCode.h"

namespace zelvane::com {
class ConnectionPoint;
}

// What the event functions need of the host control: the connection point of its
// _IAxPDFViewerEvents. The viewer window's host object is this interface of the control.
class PluginEventHost {
public:
    virtual zelvane::com::ConnectionPoint* PluginEventSinks() = 0;
    // What the viewer's own removal of a signature (slot 12) reads of the control.
    virtual int RemoveSignaturePolicy() const { return 0; }
    virtual LPCWSTR SM2CSPList() const { return nullptr; }
    // The viewer the running method works on was taken away during an event's handler.
    virtual bool ViewerGone() const { return false; }
    // A handler the viewer's own UI runs (a click, a context-menu command) and that may raise
    // events: for its length the control holds itself and its viewer, so that what a page's
    // handler does to the control (deactivate, close, release) frees nothing the handler still
    // works on; the viewer taken away ends when the handler returns. A handler that goes on
    // with the document after its event takes the control as a method does (bExclusive): the
    // methods that change the document, the signer or the queued positions answer busy
    // meanwhile, at whatever depth the handler runs. False: a method (or another such handler)
    // holds the control, and the handler does not run. Handlers nest: the click on a blank field
    // raises that field's handler, and a page's handler that runs the message loop lets the
    // person's next click raise others. Each end names the hold its beginning took.
    virtual bool BeginViewerEvent(LPCWSTR, bool /*bExclusive*/) { return true; }
    virtual void EndViewerEvent(bool /*bExclusive*/) {}

protected:
    ~PluginEventHost() = default;
};

using PFN_FireEvent_CommonEvent = ErrorCode (*)(void* pHost, DISPID dispid);
using PFN_FireEvent_PreRemoveSignature = ErrorCode (*)(void* pHost, LPCWSTR lpwszSubjectDN,
                                                       LPCWSTR lpwszIssuerDN, LPCWSTR lpwszCertSN,
                                                       LPCWSTR lpwszAlgorithm,
                                                       LPCWSTR lpwszFieldName, BOOL* pbAuthorized);
using PFN_FireEvent_SignatureRemoved = ErrorCode (*)(void* pHost, LPCWSTR lpwszSubjectDN,
                                                     LPCWSTR lpwszIssuerDN, LPCWSTR lpwszCertSN,
                                                     LPCWSTR lpwszAlgorithm,
                                                     LPCWSTR lpwszFieldName);

// The answer a page owes NotifySignHash when it gives none: "Create signature failed.".
inline constexpr ErrorCode CONTROL_E_NO_SIGNATURE = static_cast<ErrorCode>(0xA0071107);
// The answer when the handler took the viewer away (the window-ready guard's code).
inline constexpr ErrorCode CONTROL_E_VIEWER_GONE = static_cast<ErrorCode>(0x80070015);

// Fills the table's slots whose functions exist; the same values every time.
void SetupPluginCallback();

// Fires one event to every connected sink of the host; the last sink's result, 0 without one.
ErrorCode FireEventId(void* pHost, DISPID dispid, DISPPARAMS* pArgs, VARIANT* pResult);

ErrorCode FireEvent_CommonEvent(void* pHost, DISPID dispid);
ErrorCode FireEvent_DragRect(void* pHost, int nPageNo, float x0, float y0, float x1, float y1);
ErrorCode FireEvent_ClickPoint(void* pHost, int nPageNo, float x, float y);
ErrorCode FireEvent_ClickField(void* pHost, LPCWSTR lpwszFieldName);
// The page answers by the event's return value or through its out-string, the return value
// first; the signature is a new string from the C heap.
ErrorCode FireEvent_SignHash(void* pHost, LPCWSTR lpwszSignAlg, LPCWSTR lpwszHashAlg,
                             LPCWSTR lpwszBase64Hash, BOOL bAttached, LPCWSTR lpwszUserParam,
                             LPWSTR* ppwszSignature);
// The page authorises by a boolean return value, else through its out-bool.
ErrorCode FireEvent_PreRemoveSignature(void* pHost, LPCWSTR lpwszSubjectDN, LPCWSTR lpwszIssuerDN,
                                       LPCWSTR lpwszCertSN, LPCWSTR lpwszAlgorithm,
                                       LPCWSTR lpwszFieldName, BOOL* pbAuthorized);
ErrorCode FireEvent_SignatureRemoved(void* pHost, LPCWSTR lpwszSubjectDN, LPCWSTR lpwszIssuerDN,
                                     LPCWSTR lpwszCertSN, LPCWSTR lpwszAlgorithm,
                                     LPCWSTR lpwszFieldName);
ErrorCode FireEvent_ConfirmSigning(void* pHost, int nIndex, LPCWSTR lpwszIdentifier);
