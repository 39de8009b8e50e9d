// Windowed in-process controls: the container activates the control in place, and the control
// draws into a child window of the container's window at the position rectangle it is given.
// Part of the class library compiled into each server (see ComObject.h).
//
// A control class derives from WindowedControl<T, &CLSID_T, &DIID_TEvents> (and its own dual
// interface), lists the interfaces below in its table, and provides:
//   static constexpr const WCHAR* kWindowClass;      // the control window's class name
//   void OnDraw(HDC hdc, const RECT& rc);            // the control's picture
//   ConnectionPoint* ConnectionPointFor(REFIID);     // its events (quick activation advises)
// and may provide
//   bool ProcessWindowMessage(HWND, UINT, WPARAM, LPARAM, LRESULT&);  // its message map,
//       asked before the framework's; true when it handled the message
//   static constexpr LONG kExtentX, kExtentY;        // HIMETRIC, 2 by 2 inches unless given
// and may override SetObjectRects (calling the base's) to place what it keeps in its window.
#pragma once

#include "platform/com/ComApi.h"
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/ControlInterfaces.h"
#include "platform/core/LastError.h"

#include <atomic>

#pragma GCC visibility push(hidden)

namespace zelvane::com {

// Takes a control through its states: given a site by SetClientSite, in-place active with a
// window, then UI active as the frame's active object. DoVerb leads upward through InPlaceActivate
// and UIActivate; UIDeactivate, InPlaceDeactivate and FinalRelease lead back down. T is the
// deriving class, reached by static_cast, so it must really derive from this instantiation.
// QueryInterface, AddRef and Release are not defined here and have to come from the deriving side.
template <class T, const CLSID* kClsid, const IID* kEvents>
class WindowedControl : public IOleObject,
                        public IOleInPlaceObject,
                        public IOleInPlaceActiveObject,
                        public IOleControl,
                        public IViewObjectEx,
                        public IPersistStreamInit,
                        public IPersistStorage,
                        public IQuickActivate,
                        public IDataObject,
                        public IProvideClassInfo2 {
public:
    // The control window's style: always a visible child that clips what lies over it.
    static constexpr DWORD kWindowStyle = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;

    // Null until the window procedure sees WM_NCCREATE, and null again after WM_NCDESTROY.
    HWND Window() const { return m_hWnd; }
    bool InPlaceActive() const { return m_inPlaceActive; }
    bool UIActive() const { return m_uiActive; }
    SIZEL Extent() const { return m_extent; }
    IOleClientSite* ClientSite() const { return m_clientSite.Get(); }

    // --- IOleObject ---------------------------------------------------------------------------
    HRESULT SetClientSite(IOleClientSite* pClientSite) override
    {
        // ComPtr takes over a raw pointer without counting it, so the reference is added by hand.
        // Doing so before the assignment keeps a site alive that is being set a second time.
        if (pClientSite != nullptr) pClientSite->AddRef();
        m_clientSite = ComPtr<IOleClientSite>(pClientSite);
        // Emptied before the new site is asked, so no interface of the former site survives when
        // the new site is null. Users of m_controlSite test it first, since a site need not offer
        // IOleControlSite.
        m_controlSite = ComPtr<IOleControlSite>();
        if (pClientSite != nullptr)
            pClientSite->QueryInterface(IID_IOleControlSite, m_controlSite.PutVoid());
        return S_OK;
    }
    HRESULT GetClientSite(IOleClientSite** ppClientSite) override
    {
        if (ppClientSite == nullptr) return E_POINTER;
        *ppClientSite = m_clientSite.Get();
        if (*ppClientSite != nullptr) (*ppClientSite)->AddRef();
        return S_OK;
    }
    HRESULT SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
    HRESULT Close(DWORD /*dwSaveOption*/) override
    {
        // The save option is ignored and nothing is saved. The client site is kept, so the control
        // can be activated again until SetClientSite or FinalRelease drops it.
        InPlaceDeactivate();
        m_viewSink = ComPtr<IAdviseSink>();
        return S_OK;
    }
    HRESULT SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
    HRESULT GetMoniker(DWORD, DWORD, IMoniker** ppmk) override
    {
        if (ppmk != nullptr) *ppmk = nullptr;
        return E_NOTIMPL;
    }
    HRESULT InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
    HRESULT GetClipboardData(DWORD, IDataObject** ppDataObject) override
    {
        if (ppDataObject != nullptr) *ppDataObject = nullptr;
        return E_NOTIMPL;
    }
    // The site and parent window passed in are not used: activation works with the site from
    // SetClientSite and asks it for the parent. Only the position rectangle is handed on.
    HRESULT DoVerb(LONG iVerb, LPMSG /*lpmsg*/, IOleClientSite* /*pActiveSite*/, LONG /*lindex*/,
                   HWND /*hwndParent*/, LPCRECT lprcPosRect) override
    {
        switch (iVerb) {
        case OLEIVERB_INPLACEACTIVATE: return InPlaceActivate(lprcPosRect, false);
        case OLEIVERB_PRIMARY:
        case OLEIVERB_SHOW:
        case OLEIVERB_UIACTIVATE: return InPlaceActivate(lprcPosRect, true);
        case OLEIVERB_HIDE:
            // Hiding gives up UI activation but keeps the window and the in-place state, so a
            // later OLEIVERB_SHOW finds the window and only moves and shows it.
            UIDeactivate();
            if (m_hWnd != nullptr) ShowWindow(m_hWnd, SW_HIDE);
            return S_OK;
        case OLEIVERB_DISCARDUNDOSTATE: return S_OK;
        // Positive numbers are verbs an object defines for itself, and an unknown one gets a
        // success code. Negative ones are standard verbs: OLEIVERB_OPEN (-2), for instance, ends
        // here with E_NOTIMPL.
        default: return iVerb > 0 ? OLEOBJ_S_INVALIDVERB : E_NOTIMPL;
        }
    }
    HRESULT EnumVerbs(IEnumOLEVERB** ppEnumOleVerb) override
    {
        if (ppEnumOleVerb != nullptr) *ppEnumOleVerb = nullptr;
        // Tells the caller to take the verbs from the registry instead of from an enumerator.
        return OLE_S_USEREG;
    }
    HRESULT Update() override { return S_OK; }
    HRESULT IsUpToDate() override { return S_OK; }
    HRESULT GetUserClassID(CLSID* pClsid) override
    {
        if (pClsid == nullptr) return E_POINTER;
        *pClsid = *kClsid;
        return S_OK;
    }
    HRESULT GetUserType(DWORD, LPOLESTR* pszUserType) override
    {
        if (pszUserType != nullptr) *pszUserType = nullptr;
        return OLE_S_USEREG;
    }
    HRESULT SetExtent(DWORD dwDrawAspect, SIZEL* psizel) override
    {
        if (dwDrawAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
        if (psizel == nullptr) return E_POINTER;
        // Only the HIMETRIC size is recorded. The window is not resized here; its pixels follow
        // the rectangle given to SetObjectRects.
        m_extent = *psizel;
        return S_OK;
    }
    HRESULT GetExtent(DWORD dwDrawAspect, SIZEL* psizel) override
    {
        if (dwDrawAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
        if (psizel == nullptr) return E_POINTER;
        *psizel = m_extent;
        return S_OK;
    }
    HRESULT Advise(IAdviseSink*, DWORD* pdwConnection) override
    {
        if (pdwConnection != nullptr) *pdwConnection = 0;
        return OLE_E_ADVISENOTSUPPORTED;
    }
    HRESULT Unadvise(DWORD) override { return OLE_E_NOCONNECTION; }
    HRESULT EnumAdvise(IEnumSTATDATA** ppenumAdvise) override
    {
        if (ppenumAdvise != nullptr) *ppenumAdvise = nullptr;
        return OLE_E_ADVISENOTSUPPORTED;
    }
    HRESULT GetMiscStatus(DWORD dwAspect, DWORD* pdwStatus) override
    {
        return OleRegGetMiscStatus(*kClsid, dwAspect, pdwStatus);
    }
    HRESULT SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }

    // --- IOleWindow, IOleInPlaceObject, IOleInPlaceActiveObject -------------------------------
    HRESULT GetWindow(HWND* phwnd) override
    {
        if (phwnd == nullptr) return E_POINTER;
        *phwnd = m_hWnd;
        // Without a window the caller gets E_FAIL and a null handle.
        return m_hWnd != nullptr ? S_OK : E_FAIL;
    }
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    // Destroys the window (the control sees WM_DESTROY once) and tells the site.
    HRESULT InPlaceDeactivate() override
    {
        if (!m_inPlaceActive) return S_OK;
        // Comes first because UIDeactivate still needs m_inPlaceSite to report the change.
        UIDeactivate();
        // Cleared before the window is destroyed: UIActivate tests this flag, so a focus message
        // arriving during destruction cannot make the control UI active again.
        m_inPlaceActive = false;
        DestroyControlWindow();
        // The site moves to a local and the member is emptied before the site is told, so whatever
        // the site calls from its handler finds the control already inactive, and a nested
        // InPlaceDeactivate returns at once.
        ComPtr<IOleInPlaceSite> site = m_inPlaceSite;
        m_inPlaceSite = ComPtr<IOleInPlaceSite>();
        if (site) site->OnInPlaceDeactivate();
        return S_OK;
    }
    HRESULT UIDeactivate() override
    {
        if (!m_uiActive) return S_OK;
        // Cleared before any call goes out, so a container that calls back into UIDeactivate gets
        // S_OK without a second round of notifications. The frame and document pointers move to
        // locals for the same reason.
        m_uiActive = false;
        ComPtr<IOleInPlaceFrame> frame = m_frame;
        ComPtr<IOleInPlaceUIWindow> doc = m_doc;
        m_frame = ComPtr<IOleInPlaceFrame>();
        m_doc = ComPtr<IOleInPlaceUIWindow>();
        if (doc) doc->SetActiveObject(nullptr, nullptr);
        if (frame) frame->SetActiveObject(nullptr, nullptr);
        if (m_inPlaceSite) m_inPlaceSite->OnUIDeactivate(FALSE);
        return S_OK;
    }
    // Moves the window to the position rectangle (the container's client coordinates).
    HRESULT SetObjectRects(LPCRECT lprcPosRect, LPCRECT /*lprcClipRect*/) override
    {
        if (lprcPosRect == nullptr) return E_POINTER;
        // Stored even when there is no window, because Draw falls back on it when it gets no
        // bounds. The window takes position and size from it: left 10 and right 110 give a width
        // of 100.
        m_rcPos = *lprcPosRect;
        if (m_hWnd != nullptr)
            SetWindowPos(m_hWnd, nullptr, m_rcPos.left, m_rcPos.top, m_rcPos.right - m_rcPos.left,
                         m_rcPos.bottom - m_rcPos.top, SWP_NOZORDER | SWP_NOACTIVATE);
        return S_OK;
    }
    HRESULT ReactivateAndUndo() override { return E_NOTIMPL; }
    // S_FALSE says the key was not used, so the container goes on processing it.
    HRESULT TranslateAccelerator(LPMSG) override { return S_FALSE; }
    HRESULT OnFrameWindowActivate(BOOL) override { return S_OK; }
    HRESULT OnDocWindowActivate(BOOL) override { return S_OK; }
    HRESULT ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
    HRESULT EnableModeless(BOOL) override { return S_OK; }

    // --- IOleControl --------------------------------------------------------------------------
    HRESULT GetControlInfo(CONTROLINFO*) override { return E_NOTIMPL; }
    HRESULT OnMnemonic(MSG*) override { return E_NOTIMPL; }
    HRESULT OnAmbientPropertyChange(DISPID) override { return S_OK; }
    HRESULT FreezeEvents(BOOL bFreeze) override
    {
        // A nesting count that stops at zero: two freezes and one unfreeze leave 1, and an
        // unfreeze at 0 adds nothing.
        m_freeze += bFreeze ? 1 : (m_freeze > 0 ? -1 : 0);
        return S_OK;
    }

    // --- IViewObjectEx ------------------------------------------------------------------------
    HRESULT Draw(DWORD dwDrawAspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC hdcDraw,
                 LPCRECTL lprcBounds, LPCRECTL, BOOL (*)(ULONG_PTR), ULONG_PTR) override
    {
        if (dwDrawAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
        if (hdcDraw == nullptr) return E_INVALIDARG;
        // Without bounds from the caller, the last position rectangle is used.
        RECT rc = m_rcPos;
        if (lprcBounds != nullptr)
            rc = RECT{lprcBounds->left, lprcBounds->top, lprcBounds->right, lprcBounds->bottom};
        // Draws into the caller's device context and needs no window. The rectangle may start
        // anywhere, whereas WM_PAINT passes one starting at 0,0, so OnDraw has to honour its left
        // and top.
        static_cast<T*>(this)->OnDraw(hdcDraw, rc);
        return S_OK;
    }
    HRESULT GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** ppColorSet) override
    {
        if (ppColorSet != nullptr) *ppColorSet = nullptr;
        return S_FALSE;
    }
    HRESULT Freeze(DWORD, LONG, void*, DWORD* pdwFreeze) override
    {
        if (pdwFreeze != nullptr) *pdwFreeze = 0;
        return E_NOTIMPL;
    }
    HRESULT Unfreeze(DWORD) override { return E_NOTIMPL; }
    HRESULT SetAdvise(DWORD aspects, DWORD, IAdviseSink* pAdvSink) override
    {
        // The aspects must be exactly DVASPECT_CONTENT; a mask that adds another aspect is refused
        // as a whole.
        if (aspects != DVASPECT_CONTENT) return DV_E_DVASPECT;
        if (pAdvSink != nullptr) pAdvSink->AddRef();
        // There is room for one sink: a new one replaces the last, and null removes it.
        m_viewSink = ComPtr<IAdviseSink>(pAdvSink);
        return S_OK;
    }
    HRESULT GetAdvise(DWORD* pAspects, DWORD* pAdvf, IAdviseSink** ppAdvSink) override
    {
        if (pAspects != nullptr) *pAspects = DVASPECT_CONTENT;
        if (pAdvf != nullptr) *pAdvf = 0;
        // Each output is optional. A sink handed out carries a reference that the caller must
        // release.
        if (ppAdvSink != nullptr) {
            *ppAdvSink = m_viewSink.Get();
            if (*ppAdvSink != nullptr) (*ppAdvSink)->AddRef();
        }
        return S_OK;
    }
    HRESULT GetExtent(DWORD dwDrawAspect, LONG, DVTARGETDEVICE*, LPSIZEL lpsizel) override
    {
        // Forwards to the two-argument IOleObject version, so both interfaces report the same
        // m_extent.
        return GetExtent(dwDrawAspect, lpsizel);
    }
    HRESULT GetRect(DWORD, LPRECTL) override { return E_NOTIMPL; }
    // Opaque with a solid background is a promise to the container that nothing behind the control
    // shows through. It holds only while OnDraw covers its whole rectangle.
    HRESULT GetViewStatus(DWORD* pdwStatus) override
    {
        if (pdwStatus == nullptr) return E_POINTER;
        *pdwStatus = VIEWSTATUS_OPAQUE | VIEWSTATUS_SOLIDBKGND;
        return S_OK;
    }
    // PtInRect counts the left and top edges as inside and the right and bottom ones as outside:
    // with bounds from 0 to 100, x = 99 can hit and x = 100 cannot.
    HRESULT QueryHitPoint(DWORD dwAspect, LPCRECT pRectBounds, POINT ptlLoc, LONG,
                          DWORD* pHitResult) override
    {
        if (dwAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
        if (pRectBounds == nullptr || pHitResult == nullptr) return E_POINTER;
        *pHitResult = PtInRect(pRectBounds, ptlLoc) ? HITRESULT_HIT : HITRESULT_OUTSIDE;
        return S_OK;
    }
    HRESULT QueryHitRect(DWORD dwAspect, LPCRECT pRectBounds, LPCRECT pRectLoc, LONG,
                         DWORD* pHitResult) override
    {
        if (dwAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
        if (pRectBounds == nullptr || pRectLoc == nullptr || pHitResult == nullptr)
            return E_POINTER;
        // IntersectRect needs a place for the overlap, though only its result matters. Rectangles
        // that merely share an edge have no overlap and report HITRESULT_OUTSIDE.
        RECT both{};
        *pHitResult =
            IntersectRect(&both, pRectBounds, pRectLoc) ? HITRESULT_HIT : HITRESULT_OUTSIDE;
        return S_OK;
    }
    HRESULT GetNaturalExtent(DWORD, LONG, DVTARGETDEVICE*, HDC, DVEXTENTINFO*, LPSIZEL) override
    {
        return E_NOTIMPL;
    }

    // --- IPersistStreamInit (the extent), IPersistStorage (not offered) ----------------------
    HRESULT GetClassID(CLSID* pClassID) override
    {
        if (pClassID == nullptr) return E_POINTER;
        *pClassID = *kClsid;
        return S_OK;
    }
    HRESULT IsDirty() override { return m_dirty ? S_OK : S_FALSE; }
    HRESULT Load(IStream* pStm) override
    {
        if (pStm == nullptr) return E_POINTER;
        // The stored form is two LONGs, width then height, 8 bytes in the machine's own byte
        // order. Save writes the same layout and GetSizeMax reports its size, so the three have to
        // change together.
        LONG extent[2] = {};
        ULONG read = 0;
        const HRESULT hr = pStm->Read(extent, sizeof extent, &read);
        if (FAILED(hr)) return hr;
        // Read may succeed with fewer bytes than asked, so the count is checked too: 4 bytes of 8
        // fail. m_extent is assigned only after this test, and a failed load leaves the old size.
        if (read != sizeof extent || extent[0] < 0 || extent[1] < 0) return E_FAIL;
        m_extent = SIZEL{extent[0], extent[1]};
        m_dirty = false;
        return S_OK;
    }
    HRESULT Save(IStream* pStm, BOOL fClearDirty) override
    {
        if (pStm == nullptr) return E_POINTER;
        const LONG extent[2] = {m_extent.cx, m_extent.cy};
        ULONG written = 0;
        const HRESULT hr = pStm->Write(extent, sizeof extent, &written);
        if (FAILED(hr)) return hr;
        if (written != sizeof extent) return E_FAIL;
        // Reached only after all bytes are written, so a failed save keeps the dirty state.
        if (fClearDirty) m_dirty = false;
        return S_OK;
    }
    HRESULT GetSizeMax(ULONGLONG* pCbSize) override
    {
        if (pCbSize == nullptr) return E_POINTER;
        *pCbSize = 2 * sizeof(LONG);
        return S_OK;
    }
    HRESULT InitNew() override
    {
        // The counterpart of Load for a control with no saved state: it starts from the default
        // size.
        m_extent = DefaultExtent();
        m_dirty = false;
        return S_OK;
    }
    HRESULT InitNew(IStorage*) override { return E_NOTIMPL; }
    HRESULT Load(IStorage*) override { return E_NOTIMPL; }
    HRESULT Save(IStorage*, BOOL) override { return E_NOTIMPL; }
    HRESULT SaveCompleted(IStorage*) override { return E_NOTIMPL; }
    HRESULT HandsOffStorage() override { return E_NOTIMPL; }

    // --- IQuickActivate: the site, the view sink and the events in one call -------------------
    HRESULT QuickActivate(QACONTAINER* pQaContainer, QACONTROL* pQaControl) override
    {
        if (pQaContainer == nullptr || pQaControl == nullptr) return E_POINTER;
        // Structures larger than the known ones are accepted; only shorter ones, which could not
        // hold every field used here, are refused.
        if (pQaContainer->cbSize < sizeof(QACONTAINER) || pQaControl->cbSize < sizeof(QACONTROL))
            return E_INVALIDARG;
        SetClientSite(pQaContainer->pClientSite);
        if (pQaContainer->pAdviseSink != nullptr)
            SetAdvise(DVASPECT_CONTENT, 0, pQaContainer->pAdviseSink);
        // The caller's size is saved across the reset. All other outputs become zero or null, and
        // those not filled in below stay that way.
        const ULONG cb = pQaControl->cbSize;
        *pQaControl = QACONTROL{};
        pQaControl->cbSize = cb;
        if (pQaContainer->pUnkEventSink != nullptr) {
            // A control without a connection point for kEvents returns null here and its event
            // cookie stays 0.
            if (ConnectionPoint* point = static_cast<T*>(this)->ConnectionPointFor(*kEvents))
                point->Advise(pQaContainer->pUnkEventSink, &pQaControl->dwEventCookie);
        }
        // Both status values come from the same methods a container would otherwise call one by
        // one, so the quick path and the long one give the same answers.
        GetMiscStatus(DVASPECT_CONTENT, &pQaControl->dwMiscStatus);
        GetViewStatus(&pQaControl->dwViewStatus);
        return S_OK;
    }
    HRESULT SetContentExtent(LPSIZEL pSizel) override
    {
        return SetExtent(DVASPECT_CONTENT, pSizel);
    }
    HRESULT GetContentExtent(LPSIZEL pSizel) override
    {
        return GetExtent(DVASPECT_CONTENT, pSizel);
    }

    // --- IDataObject: not offered -------------------------------------------------------------
    HRESULT GetData(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC** ppenumFormatEtc) override
    {
        if (ppenumFormatEtc != nullptr) *ppenumFormatEtc = nullptr;
        return E_NOTIMPL;
    }
    HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD* pdwConnection) override
    {
        if (pdwConnection != nullptr) *pdwConnection = 0;
        return E_NOTIMPL;
    }
    HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT EnumDAdvise(IEnumSTATDATA** ppenumAdvise) override
    {
        if (ppenumAdvise != nullptr) *ppenumAdvise = nullptr;
        return E_NOTIMPL;
    }

    // --- IProvideClassInfo2 -------------------------------------------------------------------
    HRESULT GetClassInfo(ITypeInfo** ppTI) override
    {
        if (ppTI != nullptr) *ppTI = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetGUID(DWORD dwGuidKind, GUID* pGUID) override
    {
        if (pGUID == nullptr) return E_POINTER;
        *pGUID = GUID_NULL;
        // The single kind supported is the default source dispinterface, answered with kEvents.
        // Other kinds fail, with GUID_NULL already in the output.
        if (dwGuidKind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
        *pGUID = *kEvents;
        return S_OK;
    }

    // The object is going: its window goes first, without the object being held again.
    void FinalRelease()
    {
        // Must precede the window's destruction: the window procedure then stops taking
        // references. An AddRef and Release around WM_DESTROY would otherwise bring the count to
        // zero again and start the destruction a second time.
        m_final = true;
        DestroyControlWindow();
        // The site pointers go after the window, because messages sent during its destruction may
        // still use them; WM_KILLFOCUS, for one, reports to m_controlSite.
        m_inPlaceSite = ComPtr<IOleInPlaceSite>();
        m_frame = ComPtr<IOleInPlaceFrame>();
        m_doc = ComPtr<IOleInPlaceUIWindow>();
        m_viewSink = ComPtr<IAdviseSink>();
        m_controlSite = ComPtr<IOleControlSite>();
        m_clientSite = ComPtr<IOleClientSite>();
    }

protected:
    WindowedControl() : m_extent(DefaultExtent()) {}

    // UI activation from the control's own focus: the site is told once.
    void UIActivate()
    {
        // Does nothing when already UI active, when not in-place active or without an in-place
        // site, so callers need no test of their own.
        if (m_uiActive || !m_inPlaceActive || !m_inPlaceSite) return;
        // Set before the site is told. If the site moves the focus in response, WM_SETFOCUS leads
        // back here and returns at the test above.
        m_uiActive = true;
        m_inPlaceSite->OnUIActivate();
        OLEINPLACEFRAMEINFO info{sizeof info, FALSE, nullptr, nullptr, 0};
        RECT pos{}, clip{};
        m_frame = ComPtr<IOleInPlaceFrame>();
        m_doc = ComPtr<IOleInPlaceUIWindow>();
        IOleInPlaceFrame* frame = nullptr;
        IOleInPlaceUIWindow* doc = nullptr;
        // The pointers come back with a reference already added, so ComPtr takes them over without
        // AddRef. If the call fails, both members stay empty and the calls below are skipped. The
        // rectangles and frame info are required outputs, not used here.
        if (SUCCEEDED(m_inPlaceSite->GetWindowContext(&frame, &doc, &pos, &clip, &info))) {
            m_frame = ComPtr<IOleInPlaceFrame>(frame);
            m_doc = ComPtr<IOleInPlaceUIWindow>(doc);
        }
        auto* active = static_cast<IOleInPlaceActiveObject*>(this);
        if (m_frame) m_frame->SetActiveObject(active, nullptr);
        if (m_doc) m_doc->SetActiveObject(active, nullptr);
    }

private:
    static SIZEL DefaultExtent()
    {
        // Only kExtentX is tested for, so a class that defines it must define kExtentY as well.
        // The default is 2 x 2540 = 5080 HIMETRIC units each way.
        if constexpr (requires { T::kExtentX; }) return SIZEL{T::kExtentX, T::kExtentY};
        return SIZEL{2 * HIMETRIC_PER_INCH, 2 * HIMETRIC_PER_INCH};
    }

    HRESULT InPlaceActivate(LPCRECT lprcPosRect, bool uiActivate)
    {
        // Activation needs the site from SetClientSite; without one nothing is changed.
        if (!m_clientSite) return E_UNEXPECTED;
        // The negotiation with the site happens once per activation. A control already in-place
        // active skips it and goes on to place and show its window.
        if (!m_inPlaceActive) {
            ComPtr<IOleInPlaceSite> site;
            HRESULT hr = m_clientSite->QueryInterface(IID_IOleInPlaceSite, site.PutVoid());
            if (FAILED(hr)) return hr;
            // A site refuses with S_FALSE, which is a success code, so the result is compared with
            // S_OK rather than tested by FAILED.
            if (site->CanInPlaceActivate() != S_OK) return E_FAIL;
            m_inPlaceActive = true;
            m_inPlaceSite = site;
            site->OnInPlaceActivate();
        }
        // The object stays while it calls out: a site may let it go meanwhile.
        ComPtr<IUnknown> hold(Self());
        // Supplies the reference that hold gives back at the end of the scope, since ComPtr's
        // constructor does not add one.
        hold->AddRef();
        ComPtr<IOleInPlaceSite> site = m_inPlaceSite;
        HWND hwndParent = nullptr;
        if (FAILED(site->GetWindow(&hwndParent)) || hwndParent == nullptr) return E_FAIL;
        OLEINPLACEFRAMEINFO info{sizeof info, FALSE, nullptr, nullptr, 0};
        RECT pos{}, clip{};
        IOleInPlaceFrame* frame = nullptr;
        IOleInPlaceUIWindow* doc = nullptr;
        HRESULT hr = site->GetWindowContext(&frame, &doc, &pos, &clip, &info);
        // Only the position and clip rectangles are wanted here; UIActivate asks for the frame and
        // document again when it needs them. Both are released before hr is tested, so the failure
        // path leaks neither.
        if (frame != nullptr) frame->Release();
        if (doc != nullptr) doc->Release();
        if (FAILED(hr)) return hr;
        // A rectangle passed with the verb takes precedence over the one the site reported.
        if (lprcPosRect != nullptr) pos = *lprcPosRect;
        if (m_hWnd == nullptr) {
            m_rcPos = pos;
            if (!CreateControlWindow(hwndParent)) return HRESULT_FROM_WIN32(GetLastError());
        } else {
            // The site may name another parent than at the last activation; the existing window
            // then moves there instead of being made anew.
            if (GetParent(m_hWnd) != hwndParent) SetParent(m_hWnd, hwndParent);
            // A virtual call, so an override in the control class also places what it keeps in the
            // window.
            static_cast<IOleInPlaceObject*>(this)->SetObjectRects(&pos, &clip);
            ShowWindow(m_hWnd, SW_SHOW);
        }
        // Checked again because the calls above run handlers of the site and of the window, any of
        // which may have deactivated the control.
        if (uiActivate && m_inPlaceActive) {
            UIActivate();
            // Focus already on the window or one of its children is left alone, so an inner edit
            // field does not lose it. The handle is tested again because UIActivate calls out to
            // the container.
            if (m_hWnd != nullptr && GetFocus() != m_hWnd && !IsChild(m_hWnd, GetFocus()))
                SetFocus(m_hWnd);
        }
        return S_OK;
    }

    // Many bases bring their own IUnknown, which makes a direct conversion ambiguous; going
    // through IOleObject selects one.
    IUnknown* Self() { return static_cast<IOleObject*>(this); }

    bool CreateControlWindow(HWND hwndParent)
    {
        // The count is raised before the window exists, so each way out has to balance it: failed
        // registration, failed creation, or WM_NCDESTROY. With two controls, the first takes it
        // from 0 to 1 and registers the class; the second takes it to 2 and reuses the class.
        if (WindowClassUsers()++ == 0) {
            // A class left by an earlier load of the module names a procedure gone with it.
            UnregisterClassW(T::kWindowClass, ZelvaneThisModule());
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.style = CS_DBLCLKS;
            wc.lpfnWndProc = &WindowedControl::ControlWindowProc;
            wc.hInstance = ZelvaneThisModule();
            wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
            wc.lpszClassName = T::kWindowClass;
            if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
                --WindowClassUsers();
                return false;
            }
        }
        const RECT& r = m_rcPos;
        // Cleared for each attempt, so that after a failure it tells whether this window reached
        // WM_NCCREATE and therefore lowers the count itself.
        m_windowMade = false;
        // The last argument, this, reaches the window procedure as lpCreateParams. The procedure
        // has set m_hWnd before this call returns, so handlers of WM_CREATE can already use it.
        m_hWnd =
            CreateWindowExW(0, T::kWindowClass, u"", kWindowStyle, r.left, r.top, r.right - r.left,
                            r.bottom - r.top, hwndParent, nullptr, ZelvaneThisModule(), this);
        if (m_hWnd == nullptr) {
            // A window destroyed again during its creation (a handler of its WM_CREATE let the
            // control go) counted itself out at WM_NCDESTROY.
            if (!m_windowMade) --WindowClassUsers();
            // Runs after the count is settled; the class stays while another window still uses it.
            UnregisterUnusedClass();
            return false;
        }
        return true;
    }

    // A static inside a template member exists once per instantiation, so each control class
    // counts the windows of its own window class.
    static std::atomic<int>& WindowClassUsers()
    {
        static std::atomic<int> users{0};
        return users;
    }
    // The class goes once its last window is gone, so an unloaded module leaves no procedure
    // behind.
    static void UnregisterUnusedClass()
    {
        if (WindowClassUsers() == 0) UnregisterClassW(T::kWindowClass, ZelvaneThisModule());
    }
    void DestroyControlWindow()
    {
        // DestroyWindow sends WM_NCDESTROY before it returns. By the next line the procedure has
        // cleared m_hWnd and lowered the count, which lets the last window's class be
        // unregistered.
        if (m_hWnd != nullptr) DestroyWindow(m_hWnd);
        UnregisterUnusedClass();
    }

    // The control's message map first, then the framework's.
    static LRESULT ControlWindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
    {
        if (msg == WM_NCCREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
            // Ties the window to its object for the messages that follow. The pointer was passed
            // as a WindowedControl*, so it must be read back as that type and not as T*, whose
            // address may differ.
            SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowedControl*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
        // Messages that arrive before WM_NCCREATE or after WM_NCDESTROY have no object and get the
        // default handling.
        if (self == nullptr) return DefWindowProcW(hWnd, msg, wParam, lParam);
        if (msg == WM_NCCREATE) {
            // CreateWindowExW has not returned yet, so the handle is stored here for the handlers
            // that run during creation.
            self->m_hWnd = hWnd;
            self->m_windowMade = true;
        }
        // Held for the message, so a handler that lets the control go finishes first; not while
        // the object is being destroyed.
        const bool hold = !self->m_final;
        if (hold) self->Self()->AddRef();
        LRESULT result = 0;
        if (!self->CallMessageMap(hWnd, msg, wParam, lParam, result))
            result = self->FrameworkMessage(hWnd, msg, wParam, lParam);
        if (msg == WM_NCDESTROY) {
            // Done after the message map has seen WM_NCDESTROY, the window's last message.
            // Clearing the user data stops any later call from reaching an object that may be
            // gone.
            SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
            if (self->m_hWnd == hWnd) self->m_hWnd = nullptr;
            --WindowClassUsers();
        }
        // This may destroy the object, so self is not touched afterwards; the result is already in
        // a local.
        if (hold) self->Self()->Release();
        return result;
    }

    bool CallMessageMap(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result)
    {
        // Decided at compile time: a class without ProcessWindowMessage still compiles, returns
        // false here, and leaves each message to FrameworkMessage.
        if constexpr (requires(T & t) {
                          t.ProcessWindowMessage(hWnd, msg, wParam, lParam, result);
                      })
            return static_cast<T*>(this)->ProcessWindowMessage(hWnd, msg, wParam, lParam, result);
        return false;
    }

protected:
    // The framework's own handling of a message, for a control whose message map takes the
    // message and still wants it.
    LRESULT FrameworkMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
    {
        switch (msg) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC hdc = BeginPaint(hWnd, &ps);
            RECT rc{};
            // The whole client area is passed, not just the damaged part; BeginPaint's device
            // context clips the drawing to the update region.
            GetClientRect(hWnd, &rc);
            if (hdc != nullptr) static_cast<T*>(this)->OnDraw(hdc, rc);
            // Called even when no device context was obtained, to match BeginPaint.
            EndPaint(hWnd, &ps);
            return 0;
        }
        case WM_ERASEBKGND: return 1; // OnDraw paints every pixel
        case WM_SETFOCUS:
            // Focus gained by keyboard or from code ends here too, so the control is UI active
            // before its site hears of the focus.
            UIActivate();
            if (m_controlSite) m_controlSite->OnFocus(TRUE);
            return 0;
        // wParam names the window receiving the focus. It is null when no window does; IsChild is
        // then false and the loss is reported.
        case WM_KILLFOCUS:
            // The focus passed on to one of the control's own windows stays the control's.
            if (m_controlSite && !IsChild(hWnd, reinterpret_cast<HWND>(wParam)))
                m_controlSite->OnFocus(FALSE);
            return 0;
        case WM_MOUSEACTIVATE:
            // A click anywhere in the control's windows makes it the page's active object, so
            // that the container hands it its keys; the container still answers for the click.
            UIActivate();
            // Needed apart from UIActivate, which does nothing for a control already UI active,
            // while the focus may have gone elsewhere in the meantime.
            if (GetFocus() != hWnd && !IsChild(hWnd, GetFocus())) SetFocus(hWnd);
            return DefWindowProcW(hWnd, msg, wParam, lParam);
        default: return DefWindowProcW(hWnd, msg, wParam, lParam);
        }
    }

private:
    HWND m_hWnd = nullptr;
    // The position in the parent window's client coordinates, as last given by activation or
    // SetObjectRects.
    RECT m_rcPos{};
    SIZEL m_extent;
    bool m_inPlaceActive = false;
    bool m_uiActive = false;
    bool m_dirty = false;
    // Set by FinalRelease and not cleared again.
    bool m_final = false;
    bool m_windowMade = false; // the window being created got as far as WM_NCCREATE
    int m_freeze = 0;
    ComPtr<IOleClientSite> m_clientSite;
    ComPtr<IOleControlSite> m_controlSite;
    // Held from in-place activation until InPlaceDeactivate or FinalRelease.
    ComPtr<IOleInPlaceSite> m_inPlaceSite;
    // The frame and document are held only while the control is UI active; either may be empty.
    ComPtr<IOleInPlaceFrame> m_frame;
    ComPtr<IOleInPlaceUIWindow> m_doc;
    ComPtr<IAdviseSink> m_viewSink;
};

} // namespace zelvane::com

#pragma GCC visibility pop
