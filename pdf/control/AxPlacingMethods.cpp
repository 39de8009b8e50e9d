// The control's placing methods: drag and click placing, the queued seal positions and the
// preview-signature objects that hand them to the page.
#include "pdf/control/AxPDFViewerCtl.h"
#include "pdf/control/MethodCall.h"
#include "pdf/control/PlacingMethods.h"
#include "pdf/signing/WindowInfo.h"
#include "platform/oleaut/Variant.h"

namespace {

// An optional integer: a VT_VARIANT | VT_BYREF followed once, then a 32-bit integer (VT_I4,
// VT_UI4, VT_INT, VT_UINT) taken as it is; anything else (missing, a fraction, a text) counts
// as 0.
LONG OptionalInt(const VARIANT& v)
{
    // Walking a pointer avoids copying the VARIANT, so nothing here needs VariantClear.
    const VARIANT* p = &v;
    // Script engines may pass a variable by reference. A null pvarVal, or a second reference
    // inside the first, is not followed and ends in the default case as 0.
    if (p->vt == (VT_VARIANT | VT_BYREF) && p->pvarVal != nullptr) p = p->pvarVal;
    switch (p->vt) {
    case VT_I4: return p->lVal;
    // The bits are kept, not range-checked: 0xFFFFFFFF becomes -1.
    case VT_UI4: return static_cast<LONG>(p->ulVal);
    case VT_INT: return p->intVal;
    case VT_UINT: return static_cast<LONG>(p->uintVal);
    default: return 0;
    }
}

void SetHostLastError(IUnknown* pHost, ErrorCode nCode)
{
    // The way down must mirror the way up: GetSignaturePosition passes this as IAxPDFViewer. The
    // control inherits IUnknown through several bases, so a pointer taken from another base would
    // give a wrong address here.
    static_cast<CAxPDFViewer*>(static_cast<IAxPDFViewer*>(pHost))->SetLastError(nCode);
}

} // namespace

HRESULT CAxPDFViewer::DragToPlaceSignature()
{
    MethodCall call(this, u"CAxPDFViewer::DragToPlaceSignature");
    // No Exclusive is taken here, unlike in the click variant: the call gets the viewer and the
    // control's window, not the click image or the queue.
    if (!call.DocumentLoaded()) return call.Finish();
    return call.Finish(StartDragPlacing(m_win, Window()));
}

HRESULT CAxPDFViewer::ClickToPlaceSignature(VARIANT strCursorImage)
{
    MethodCall call(this, u"CAxPDFViewer::ClickToPlaceSignature");
    if (!call.DocumentLoaded()) return call.Finish();
    // Taken before m_pClickImage is handed out for change, and held until the return value has
    // been computed.
    Exclusive run(this, call.Method());
    if (!run) return call.Finish(CONTROL_E_BUSY);
    return call.Finish(StartClickPlacing(m_win, &m_pClickImage, OptionalString(strCursorImage)));
}

HRESULT CAxPDFViewer::ResetMouseAction()
{
    MethodCall call(this, u"CAxPDFViewer::ResetMouseAction");
    // A window is enough here, with no document needed; the check must precede the use of m_win.
    if (!call.WindowReady()) return call.Finish();
    // Only the mouse mode is reset; the click image and the queued positions stay.
    m_win->mouseAction = 0;
    return call.Finish(0);
}

HRESULT CAxPDFViewer::AddSignaturePosition(LONG nPageNo, float x, float y, VARIANT nRotation,
                                           VARIANT nFlags, VARIANT strIdentifier)
{
    MethodCall call(this, u"CAxPDFViewer::AddSignaturePosition");
    if (!call.DocumentLoaded()) return call.Finish();
    Exclusive run(this, call.Method());
    if (!run) return call.Finish(CONTROL_E_BUSY);
    // The leading :: is needed, since the member of the same name would otherwise hide the free
    // function.
    return call.Finish(::AddSignaturePosition(m_win, &m_vecSigPos, m_pClickImage, nPageNo, x, y,
                                              OptionalInt(nRotation), OptionalInt(nFlags),
                                              OptionalString(strIdentifier)));
}

HRESULT CAxPDFViewer::GetSignaturePositionCount(LONG* pnCount)
{
    MethodCall call(this, u"CAxPDFViewer::GetSignaturePositionCount");
    // Zeroed before the check, so a caller that ignores the failure still reads 0. A null pnCount
    // is tolerated.
    if (pnCount != nullptr) *pnCount = 0;
    if (!call.WindowReady()) return call.Finish();
    if (pnCount != nullptr) *pnCount = static_cast<LONG>(m_vecSigPos.Size());
    return call.Finish(0);
}

HRESULT CAxPDFViewer::GetSignaturePosition(LONG nIndex, IDispatch** objPreviewSignature)
{
    MethodCall call(this, u"CAxPDFViewer::GetSignaturePosition");
    // Checked first because the next line writes through the pointer; from there on, a failed
    // check leaves the caller with null.
    if (objPreviewSignature == nullptr) return call.Finish(E_POINTER);
    *objPreviewSignature = nullptr;
    if (!call.DocumentLoaded()) return call.Finish();
    return call.Finish(NewPreviewSignature(static_cast<IAxPDFViewer*>(this), SetHostLastError,
                                           &m_vecSigPos, nIndex, objPreviewSignature));
}

HRESULT CAxPDFViewer::RemoveAllSignaturePositions()
{
    MethodCall call(this, u"CAxPDFViewer::RemoveAllSignaturePositions");
    if (!call.DocumentLoaded()) return call.Finish();
    // Keeps the queue from being emptied while another exclusive method is still working with it.
    Exclusive run(this, call.Method());
    if (!run) return call.Finish(CONTROL_E_BUSY);
    return call.Finish(::RemoveAllSignaturePositions(m_win, &m_vecSigPos));
}
