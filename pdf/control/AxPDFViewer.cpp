// The control core: the object's interfaces, its window's life with the viewer inside, the
// page's params, the Backspace hook, the method conventions, GetVersion and GetLastErrorDesc.
#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/control/AxPDFViewerCtl.h"
#include "pdf/control/ControlHook.h"
#include "pdf/control/ControlParams.h"
#include "pdf/control/MethodCall.h"
#include "pdf/control/PlacingMethods.h"
#include "pdf/control/PluginEvents.h"
#include "pdf/signing/PKCS7Signer.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Commands.h"
#include "pdf/viewer/Toolbar.h"
#include "pdf/viewer/ViewerStartup.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/resources/Resources.h"
#include "platform/ui/GdiPlus.h"
#include "platform/ui/WinUser.h"

#include <cstdlib>
#include <curl/curl.h>
#include <utility>

using namespace zelvane::com;

namespace {

// The hook and the two boxes it watches: those of the most recently created viewer window.
HHOOK g_hHook = nullptr;
HWND g_hwndFindBox = nullptr;
HWND g_hwndPageBox = nullptr;

// A WH_GETMESSAGE hook sees a message after it is taken from the queue and before it is
// dispatched, and lParam points to the live MSG, so the repair can still act on what the box will
// receive.
LRESULT BackspaceHookProc(int nCode, WPARAM wParam, LPARAM lParam)
{
    // Windows requires a negative code to go on to the next hook unprocessed.
    if (nCode >= 0)
        RepairBackspace(wParam, reinterpret_cast<MSG*>(lParam), g_hwndFindBox, g_hwndPageBox);
    return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

// Takes the pointer by reference so that the member itself becomes null. The buffer must come from
// the malloc family, never from new; a null pointer is fine.
template <class T> void FreeAndNull(T*& p)
{
    free(p);
    p = nullptr;
}

} // namespace

// --- The method conventions ------------------------------------------------------------------

ErrorCode MethodCall::Fail(ErrorCode nCode, LPCWSTR lpwszStep, LPCWSTR lpwszReason,
                           const char* pszFile, int nLine)
{
    // Zero-filled, and the copy below stops after 63 characters, so the name stays terminated
    // however long it is.
    WCHAR wszFile[64] = {0};
    const char* base = pszFile;
    // Keeps what follows the last slash: "pdf/control/AxPDFViewer.cpp" is traced as
    // "AxPDFViewer.cpp". A path without a slash is kept whole.
    for (const char* p = pszFile; *p != '\0'; ++p)
        if (*p == '/') base = p + 1;
    // The step through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9 and not
    // 0xFFE9.
    for (size_t i = 0; base[i] != '\0' && i + 1 < sizeof wszFile / sizeof wszFile[0]; ++i)
        wszFile[i] = static_cast<WCHAR>(static_cast<unsigned char>(base[i]));
    TraceStepFailW(wszFile, nLine, m_lpwszMethod, lpwszStep, lpwszReason, nCode);
    // Only the call remembers the code here; the control's last error changes in Finish.
    m_nCode = nCode;
    return nCode;
}

void MethodCall::Ok(LPCWSTR lpwszStep) const
{
    TraceStepOkW(m_lpwszMethod, lpwszStep);
}

// Zero and negative values, which include failed HRESULTs, pass through unchanged; a positive
// value is taken as a Win32 error. So 0 stays 0, while 5 goes through ConvertLastError.
ErrorCode MethodCall::Converted(long lCode)
{
    if (lCode <= 0) return static_cast<ErrorCode>(lCode);
    return ConvertLastError(static_cast<DWORD>(lCode));
}

// A false result has already been traced and recorded in the call, so a method can finish at once
// without choosing a code, as CloseFile does.
bool MethodCall::WindowReady()
{
    if (m_pControl->Viewer() != nullptr) return true;
    Fail(CONTROL_E_WINDOW_NOT_READY, u"Check is window ready.", u"!m_win");
    return false;
}

// The window check must come first, since the document is reached through the viewer. The recorded
// code tells which of the two was missing.
bool MethodCall::DocumentLoaded()
{
    if (!WindowReady()) return false;
    if (m_pControl->Viewer()->dm != nullptr) return true;
    Fail(CONTROL_E_NO_DOCUMENT, u"Check is file loaded.", u"!m_win->IsDocLoaded()");
    return false;
}

// The way out of a method: the code becomes both the HRESULT the page receives and the text
// GetLastErrorDesc will describe. A success is stored too, so 0 wipes out the error of an earlier
// call.
HRESULT MethodCall::Finish(ErrorCode nCode)
{
    m_nCode = nCode;
    if (m_pControl != nullptr) m_pControl->SetLastError(nCode);
    return nCode;
}

// Returns a borrowed string that still belongs to the variant: the caller must not free it or keep
// it longer than the variant. One level of reference to another variant is followed, as scripts
// may pass their variables that way. Any other type, such as a number or an omitted argument,
// gives null, which COM also treats as an empty string.
BSTR OptionalString(const VARIANT& v)
{
    const VARIANT* p = &v;
    if (p->vt == (VT_VARIANT | VT_BYREF) && p->pvarVal != nullptr) p = p->pvarVal;
    if (p->vt == VT_BSTR) return p->bstrVal;
    if (p->vt == (VT_BSTR | VT_BYREF) && p->pbstrVal != nullptr) return *p->pbstrVal;
    return nullptr;
}

// --- The object ------------------------------------------------------------------------------

const InterfaceEntry* CAxPDFViewer::Interfaces()
{
    using C = CAxPDFViewer;
    // The third argument names the interface through which a base interface is reached. IPersist,
    // for instance, is a base of several interfaces listed here, so a direct cast would be
    // ambiguous. The empty entry closes the table and must stay last.
    static const InterfaceEntry table[] = {
        Entry<C, IAxPDFViewer>(IID_IAxPDFViewer),
        Entry<C, IDispatch, IAxPDFViewer>(IID_IDispatch),
        Entry<C, IPersistStreamInit>(IID_IPersistStreamInit),
        Entry<C, IPersist, IPersistStreamInit>(IID_IPersist),
        Entry<C, IOleControl>(IID_IOleControl),
        Entry<C, IOleObject>(IID_IOleObject),
        Entry<C, IOleInPlaceActiveObject>(IID_IOleInPlaceActiveObject),
        Entry<C, IViewObjectEx>(IID_IViewObjectEx),
        Entry<C, IViewObject2, IViewObjectEx>(IID_IViewObject2),
        Entry<C, IViewObject, IViewObjectEx>(IID_IViewObject),
        Entry<C, IOleInPlaceObject>(IID_IOleInPlaceObject),
        Entry<C, IOleWindow, IOleInPlaceObject>(IID_IOleWindow),
        Entry<C, ISupportErrorInfo>(IID_ISupportErrorInfo),
        Entry<C, IConnectionPointContainer>(IID_IConnectionPointContainer),
        Entry<C, IPersistStorage>(IID_IPersistStorage),
        Entry<C, ISpecifyPropertyPages>(IID_ISpecifyPropertyPages),
        Entry<C, IQuickActivate>(IID_IQuickActivate),
        Entry<C, IObjectSafety>(IID_IObjectSafety),
        Entry<C, IDataObject>(IID_IDataObject),
        Entry<C, IPersistPropertyBag>(IID_IPersistPropertyBag),
        Entry<C, IProvideClassInfo2>(IID_IProvideClassInfo2),
        Entry<C, IProvideClassInfo, IProvideClassInfo2>(IID_IProvideClassInfo),
        {}};
    return table;
}

// Each object starts GDI+ with a token of its own, which its destructor hands back, so several
// controls can live side by side.
CAxPDFViewer::CAxPDFViewer()
{
    Gdiplus::GdiplusStartupInput input;
    (void)Gdiplus::GdiplusStartup(&m_gdiplusToken, &input, nullptr);
}

CAxPDFViewer::~CAxPDFViewer()
{
    if (m_pHttpHeaders != nullptr) curl_slist_free_all(m_pHttpHeaders);
    m_pHttpHeaders = nullptr;
    FreeAndNull(m_strHttpBody);
    ForgetDownload(nullptr);
    FreeAndNull(m_strSM2CSPList);
    FreeAndNull(m_strP11Module);
    delete m_pSigner;
    m_pSigner = nullptr;
    ClearFindResults();
    m_pColorKeyLow = nullptr;
    m_pColorKeyHigh = nullptr;
    // Comes last in the body, because no GDI+ object may be used or deleted after the shutdown.
    Gdiplus::GdiplusShutdown(m_gdiplusToken);
}

void CAxPDFViewer::FinalRelease()
{
    Base::FinalRelease();
}

// Inside the class this name hides the Win32 SetLastError; the value kept here is the one
// GetLastErrorDesc turns into text.
void CAxPDFViewer::SetLastError(ErrorCode code)
{
    TraceNumberW(u"CAxPDFViewer::SetLastError", u"m_hrLastError", static_cast<DWORD>(code));
    m_hrLastError = code;
}

// True ends the message with the given result; false leaves it to the caller. Since WM_SETFOCUS is
// reported as handled, OnSetFocus has to run the framework's part itself.
bool CAxPDFViewer::ProcessWindowMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                        LRESULT& result)
{
    switch (msg) {
    case WM_CREATE: result = OnCreate(); return true;
    case WM_DESTROY: result = OnDestroy(); return true;
    case WM_SETFOCUS: result = OnSetFocus(hWnd, wParam, lParam); return true;
    default: return false;
    }
}

LRESULT CAxPDFViewer::OnSetFocus(HWND hWnd, WPARAM wParam, LPARAM lParam)
{
    // The framework UI-activates the control and tells the site; the keys are the viewer's, so
    // the focus goes on to its frame (a page that tabs into the control clicks nothing).
    (void)FrameworkMessage(hWnd, WM_SETFOCUS, wParam, lParam);
    // The viewer is looked up only after the framework's call, as the site may have run code of
    // its own in between. With no visible frame the focus stays where it is.
    if (m_win != nullptr && m_win->hwndFrame != nullptr && IsWindowVisible(m_win->hwndFrame))
        SetFocus(m_win->hwndFrame);
    return 0;
}

// Failures also return 0, since -1 would make Windows destroy the window being created. The
// control then lives on without a viewer, and methods that check WindowReady report
// CONTROL_E_WINDOW_NOT_READY.
LRESULT CAxPDFViewer::OnCreate()
{
    TraceHelper th(u"CAxPDFViewer::OnCreate");
    const HWND hwnd = Window();
    if (!TarvixInitialize(ZelvaneThisModule(), hwnd, SetupPluginCallback)) {
        TRACE_FAIL_W(u"CAxPDFViewer::OnCreate", u"TarvixInitialize", u"!bResult",
                     CONTROL_E_VIEWER_START);
        return 0;
    }
    m_win = CreateAndShowWindowInfo(hwnd, HostObject());
    if (m_win == nullptr) {
        TRACE_FAIL_W(u"CAxPDFViewer::OnCreate", u"CreateAndShowWindowInfo", u"!m_win",
                     CONTROL_E_VIEWER_START);
        return 0;
    }
    // Load only stored these params in members; from here on they are applied to the viewer, which
    // did not exist until now.
    m_win->sidebarPolicy = m_nSidebarPolicy;
    m_win->cueBannerEnabled = m_bEnableCueBanner != FALSE;
    if (gGlobalPrefs != nullptr) gGlobalPrefs->ShowToolbar = m_bShowToolbar != FALSE;
    ShowOrHideToolbar();
    UpdateToolbarButtonsState(m_win, true);
    UpdateToolbarPageText(m_win, -1, false);
    SetRemoveSignatureAllowed(m_nRemoveSignaturePolicy != DISABLE_REMOVE_MENU);
    SetCopySelectionAllowed(m_bEnableCopyContent != FALSE);
    // The ready event is fired only after the params are applied, so a handler that calls straight
    // back into the control finds a finished viewer.
    if (g_PluginCallbackTable.pfnSlot0 != nullptr)
        reinterpret_cast<PFN_FireEvent_CommonEvent>(g_PluginCallbackTable.pfnSlot0)(
            HostObject(), DISPID_NotifyCtrlReady);
    // The page's handler may have deactivated the control (the window message holds it, should
    // the page release it too): the viewer is gone then, and the hook has no boxes to watch.
    if (m_win == nullptr) return 0;
    g_hwndFindBox = m_win->findBox;
    g_hwndPageBox = m_win->pageBox;
    (void)InstallHook();
    return 0;
}

// The hook goes first, before the boxes it watches are destroyed with the window. Then the viewer
// is either parked, when a method or handler still works on it, or ended at once.
LRESULT CAxPDFViewer::OnDestroy()
{
    TraceHelper th(u"CAxPDFViewer::OnDestroy");
    (void)UninstallHook();
    // Only one viewer can be parked. If a second window is made and destroyed under the same
    // running method, m_pEndedWin is already taken and that second viewer is ended right here.
    if (m_win != nullptr && Held() && m_pEndedWin == nullptr) {
        // A page's handler took the control's window away while a method works on the viewer:
        // the frame moves to a hidden window of its own, so it outlives this window's children,
        // and the viewer ends when the method returns. Methods called meanwhile find no window.
        m_hwndParking = CreateWindowExW(0, u"Static", nullptr, WS_POPUP, 0, 0, 0, 0, nullptr,
                                        nullptr, ZelvaneThisModule(), nullptr);
        if (m_hwndParking != nullptr && m_win->hwndFrame != nullptr) {
            ShowWindow(m_win->hwndFrame, SW_HIDE);
            SetParent(m_win->hwndFrame, m_hwndParking);
        }
        m_pEndedWin = std::exchange(m_win, nullptr);
        return 0;
    }
    // m_win is emptied before the teardown starts, so code that runs during it cannot pick up a
    // half-destroyed viewer.
    EndViewer(std::exchange(m_win, nullptr));
    return 0;
}

// Ends a viewer that m_win no longer points to, either from OnDestroy or, for a parked one, from
// Unhold. What depends on the document is dropped before the document is closed.
void CAxPDFViewer::EndViewer(WindowInfo* win)
{
    if (win != nullptr) {
        // A window made and taken away again under a running method shows nothing; what the
        // control holds belongs to the method's viewer then, which ends after it.
        const bool shown = !Held();
        // Called from Unhold for the parked viewer, Held() is already false, so that call does
        // clear the control's find results, seal positions and download.
        if (shown) {
            ClearFindResults();
            ClearSignaturePositions(win, &m_vecSigPos, false);
            DropClickImage(win, &m_pClickImage);
        }
        (void)::RemoveDocOnExtendScreen(win);
        CloseDocumentInWindow(win);
        if (shown) ForgetDownload(win);
        // Copied out first, because win must not be read after DestroyWindowInfo.
        const HWND hwndFrame = win->hwndFrame;
        DestroyWindowInfo(win);
        if (hwndFrame != nullptr) DestroyWindow(hwndFrame);
    }
    // Runs for a null win as well: OnCreate may have initialised the library and then failed to
    // make the viewer.
    TarvixUninitialize();
}

// A second claim is refused, not queued: it comes from code running inside the first one, so
// waiting would never end. The reference taken here keeps the object alive until Unhold releases
// it. Call LeaveExclusive only after a true result.
bool CAxPDFViewer::EnterExclusive(LPCWSTR lpwszMethod)
{
    if (m_nExclusive > 0) {
        TRACE_FAIL_W(lpwszMethod, u"Check is control busy.", u"m_nExclusive > 0", CONTROL_E_BUSY);
        return false;
    }
    ++m_nExclusive;
    static_cast<IAxPDFViewer*>(this)->AddRef();
    return true;
}

// The count must drop before Unhold, which asks Held() whether the parked viewer can go now.
void CAxPDFViewer::LeaveExclusive()
{
    --m_nExclusive;
    Unhold();
}

// Gives back one hold, exclusive or not. The final Release may delete the object, so neither this
// method nor its callers may touch a member afterwards.
void CAxPDFViewer::Unhold()
{
    if (!Held() && m_pEndedWin != nullptr) {
        // The pointer is cleared before the call, so a nested Unhold cannot end the same viewer
        // twice. The parking window goes after it, being the parent of the viewer's frame.
        EndViewer(std::exchange(m_pEndedWin, nullptr));
        DestroyWindow(std::exchange(m_hwndParking, nullptr));
    }
    // The page may have let the control go meanwhile: this may be its end.
    static_cast<IAxPDFViewer*>(this)->Release();
}

// A refused claim leaves m_pControl null, and the destructor then gives nothing back. In the
// methods below, the return expression with call.Finish is evaluated before this guard is
// destroyed, so the error is stored while the object is surely still held.
CAxPDFViewer::Exclusive::Exclusive(CAxPDFViewer* pControl, LPCWSTR lpwszMethod)
    : m_pControl(pControl->EnterExclusive(lpwszMethod) ? pControl : nullptr)
{
}

CAxPDFViewer::Exclusive::~Exclusive()
{
    if (m_pControl != nullptr) m_pControl->LeaveExclusive();
}

// After false nothing is held and EndViewerEvent must not be called. After true it must be called
// once, with the same bExclusive, or the counts and references no longer match.
bool CAxPDFViewer::BeginViewerEvent(LPCWSTR lpwszHandler, bool bExclusive)
{
    // A removal chosen inside another handler's message loop goes on with the document as much
    // as an outermost one does: it takes the control for itself at any depth, so that what the
    // page does meanwhile cannot close or replace the document it cuts.
    if (bExclusive) {
        if (!EnterExclusive(lpwszHandler)) return false;
    } else {
        // Balanced by the Release in Unhold; an exclusive event gets its reference from
        // EnterExclusive instead.
        static_cast<IAxPDFViewer*>(this)->AddRef();
    }
    ++m_nViewerEvents;
    return true;
}

void CAxPDFViewer::EndViewerEvent(bool bExclusive)
{
    // Lowered before the hold is given back, so that the outermost event no longer counts as
    // running when Unhold checks for a parked viewer.
    --m_nViewerEvents;
    if (bExclusive)
        LeaveExclusive();
    else
        Unhold();
}

// S_OK tells the host that the key is used up; S_FALSE lets it process the message itself.
HRESULT CAxPDFViewer::TranslateAccelerator(LPMSG lpmsg)
{
    if (lpmsg == nullptr || m_win == nullptr) return S_FALSE;
    return TranslateFrameAccelerator(lpmsg, m_win) ? S_OK : S_FALSE;
}

HRESULT CAxPDFViewer::SetObjectRects(LPCRECT lprcPosRect, LPCRECT lprcClipRect)
{
    (void)Base::SetObjectRects(lprcPosRect, lprcClipRect);
    const HWND hwnd = Window();
    // GW_CHILD gives the topmost child, which is taken to be the viewer's frame. It is stretched
    // over the whole client area: for a client area of 800 by 600 it is moved to 0, 0 with that
    // size.
    const HWND child = hwnd != nullptr ? ::GetWindow(hwnd, GW_CHILD) : nullptr;
    RECT rc{};
    if (child != nullptr && GetClientRect(hwnd, &rc))
        MoveWindow(child, 0, 0, rc.right - rc.left, rc.bottom - rc.top, TRUE);
    return S_OK;
}

// One hook serves the process: when it is already there, this returns 0 and OnCreate has merely
// pointed it at the new boxes. It covers only the current UI thread.
ErrorCode CAxPDFViewer::InstallHook()
{
    if (g_hHook != nullptr) return 0;
    g_hHook = SetWindowsHookExW(WH_GETMESSAGE, BackspaceHookProc, ZelvaneThisModule(),
                                GetCurrentUiThreadId());
    if (g_hHook == nullptr) {
        // The error is read before tracing, which could overwrite the thread's last error.
        const ErrorCode nCode = ConvertFailureLastError(GetLastError());
        TRACE_FAIL_W(u"CAxPDFViewer::InstallHook", u"SetWindowsHookEx", u"m_hHook == NULL", nCode);
        return nCode;
    }
    TRACE_OK_W(u"CAxPDFViewer::InstallHook", u"SetWindowsHookEx");
    return 0;
}

ErrorCode CAxPDFViewer::UninstallHook()
{
    if (g_hHook == nullptr) return 0;
    if (UnhookWindowsHookEx(g_hHook) != TRUE) {
        const ErrorCode nCode = ConvertFailureLastError(GetLastError());
        TRACE_FAIL_W(u"CAxPDFViewer::UninstallHook", u"UnhookWindowsHookEx", u"bResult != TRUE",
                     nCode);
        // The handle is kept on failure, so a later call tries again and InstallHook does not add
        // a second hook.
        return nCode;
    }
    TRACE_OK_W(u"CAxPDFViewer::UninstallHook", u"UnhookWindowsHookEx");
    g_hHook = nullptr;
    return 0;
}

HRESULT CAxPDFViewer::InterfaceSupportsErrorInfo(REFIID riid)
{
    return riid == IID_IAxPDFViewer ? S_OK : S_FALSE;
}

// An empty list is a valid answer: the control offers no property pages, and with a null pElems
// the caller has no memory to free.
HRESULT CAxPDFViewer::GetPages(CAUUID* pPages)
{
    if (pPages == nullptr) return E_POINTER;
    pPages->cElems = 0;
    pPages->pElems = nullptr;
    return S_OK;
}

// The page's params; each read's result is only traced, a missing one leaves the default.
HRESULT CAxPDFViewer::Load(IPropertyBag* pPropBag, IErrorLog* pErrorLog)
{
    TraceHelper th(u"CAxPDFViewer::Load");
    if (pPropBag == nullptr) return E_POINTER;
    const ControlParams params = ReadControlParams(pPropBag, pErrorLog);
    m_bShowToolbar = params.bShowToolbar;
    // The positions matter: entry 0 takes the save-as flags and entry 1 the print flags, so
    // reordering the table would swap or misplace them. The table is global, not a part of this
    // control.
    gToolbarButtons[0].flags = params.uSaveAsFlags;
    gToolbarButtons[1].flags = params.uPrintFlags;
    m_bEnableCueBanner = params.bEnableCueBanner;
    m_nSidebarPolicy = params.nSidebarPolicy;
    m_nRemoveSignaturePolicy = params.nRemoveSignaturePolicy;
    m_bEnableCopyContent = params.bEnableCopyContent;
    return S_OK;
}

// --- Methods of the module --------------------------------------------------------------------

HRESULT CAxPDFViewer::GetVersion(BSTR* pstrVersion)
{
    // The caller owns the returned string and frees it with SysFreeString. No MethodCall is used,
    // so asking for the version leaves the last error alone.
    TraceHelper th(u"CAxPDFViewer::GetVersion");
    if (pstrVersion == nullptr) return E_POINTER;
    *pstrVersion = SysAllocString(kAxPDFViewerVersion);
    return S_OK;
}

HRESULT CAxPDFViewer::GetLastErrorDesc(BSTR* pstrErrorDesc)
{
    // Works without a MethodCall on purpose of the result: Finish(0) would replace the very error
    // being asked for. The caller frees the string.
    TraceHelper th(u"CAxPDFViewer::GetLastErrorDesc");
    if (pstrErrorDesc == nullptr) return E_POINTER;
    *pstrErrorDesc = DescribeControlError(ZelvaneThisModule(), m_hrLastError);
    return S_OK;
}

// --- Documents --------------------------------------------------------------------------------

HRESULT CAxPDFViewer::CloseFile()
{
    // No document is required: with a window but nothing open, the call still returns 0.
    MethodCall call(this, u"CAxPDFViewer::CloseFile");
    if (!call.WindowReady()) return call.Finish();
    Exclusive run(this, call.Method());
    if (!run) return call.Finish(CONTROL_E_BUSY);
    CloseDocument();
    call.Ok(u"CloseDocumentInWindow");
    return call.Finish(0);
}

// Needs a viewer in m_win, and CloseFile claims the control before calling it. The toolbar is
// refreshed last, so that it shows the state after the close.
void CAxPDFViewer::CloseDocument()
{
    ClearFindResults();
    (void)::RemoveDocOnExtendScreen(m_win);
    // The queued seal positions and the click seal image belong to the document's library.
    ClearSignaturePositions(m_win, &m_vecSigPos, false);
    DropClickImage(m_win, &m_pClickImage);
    CloseDocumentInWindow(m_win);
    ForgetDownload(m_win);
    UpdateToolbarPageText(m_win, 0);
    UpdateToolbarButtonsState(m_win, true);
}

// --- Extend screen and handwriting --------------------------------------------------------------

HRESULT CAxPDFViewer::DuplicateDocToExtendScreen()
{
    MethodCall call(this, u"CAxPDFViewer::DuplicateDocToExtendScreen");
    Exclusive run(this, call.Method());
    if (!run) return call.Finish(CONTROL_E_BUSY);
    // The leading :: picks the free function; inside the class the bare name would find this
    // method.
    return call.Finish(::DuplicateDocToExtendScreen(m_win));
}
HRESULT CAxPDFViewer::RemoveDocOnExtendScreen()
{
    MethodCall call(this, u"CAxPDFViewer::RemoveDocOnExtendScreen");
    Exclusive run(this, call.Method());
    if (!run) return call.Finish(CONTROL_E_BUSY);
    return call.Finish(::RemoveDocOnExtendScreen(m_win));
}
// Takes no exclusive claim, so it also answers while another method is running. Its result still
// replaces the last error.
HRESULT CAxPDFViewer::GetExtendScreenWidth(LONG* pnWidth)
{
    MethodCall call(this, u"CAxPDFViewer::GetExtendScreenWidth");
    return call.Finish(::GetExtendScreenWidth(pnWidth));
}
HRESULT CAxPDFViewer::GetExtendScreenHeight(LONG* pnHeight)
{
    MethodCall call(this, u"CAxPDFViewer::GetExtendScreenHeight");
    return call.Finish(::GetExtendScreenHeight(pnHeight));
}
// The handwriting methods share m_handwriting, through which the settings made here and in
// SetHandwritingDialogTransparent are handed to OpenHandwritingDialog.
HRESULT CAxPDFViewer::SetHandwritingDialogPosition(LONG x, LONG y, LONG nWidth, LONG nHeight)
{
    MethodCall call(this, u"CAxPDFViewer::SetHandwritingDialogPosition");
    return call.Finish(::SetHandwritingDialogPosition(&m_handwriting, x, y, nWidth, nHeight));
}
HRESULT CAxPDFViewer::SetHandwritingDialogTransparent(LONG nAlpha)
{
    MethodCall call(this, u"CAxPDFViewer::SetHandwritingDialogTransparent");
    return call.Finish(::SetHandwritingDialogTransparent(&m_handwriting, nAlpha));
}
HRESULT CAxPDFViewer::OpenHandwritingDialog(LONG nPenWidth, BSTR* pstrWritingImage)
{
    MethodCall call(this, u"CAxPDFViewer::OpenHandwritingDialog");
    return call.Finish(
        ::OpenHandwritingDialog(&m_handwriting, Window(), nPenWidth, pstrWritingImage));
}
HRESULT CAxPDFViewer::GetHandwritingData(BSTR* pstrWritingData)
{
    MethodCall call(this, u"CAxPDFViewer::GetHandwritingData");
    return call.Finish(::GetHandwritingData(&m_handwriting, m_win, pstrWritingData));
}
