// The interfaces through which a container activates an in-place control in its window, sizes,
// focuses and draws it, persists it and finds its property pages; each keeps the Windows method
// order. Streams are the layer's own (platform/ui/ObjStream.h).
#pragma once

#include "platform/com/ComInterfaces.h"
#include "platform/ui/ObjStream.h"
#include "platform/ui/WinUser.h"

// Declares the calls that pass both ways between a container and the control it hosts, with the
// constants and structures they carry. The container drives IOleObject: it gives the site, loads
// state through a persistence interface, sets the extent and asks for a verb. The control answers
// through the site interfaces, announcing each activation stage and asking for its window and
// rectangles. Extents travel in HIMETRIC and window rectangles in pixels, so the two conversion
// functions sit between them. The interfaces are pure virtual, and callers reach methods by
// position, so reordering or inserting one breaks callers built against the old order.
inline constexpr IID IID_IViewObject = {
    0x0000010D, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ISpecifyPropertyPages = {
    0xB196B28B, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// The view interfaces extend one another, but QueryInterface compares IIDs exactly: an object
// implementing IViewObjectEx has to answer this IID and IID_IViewObject as well as its own.
inline constexpr IID IID_IViewObject2 = {
    0x00000127, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IViewObjectEx = {
    0x3AF24292, 0x0C96, 0x11CE, {0xA0, 0xCF, 0x00, 0xAA, 0x00, 0x60, 0x0A, 0xB8}};
inline constexpr IID IID_IOleObject = {
    0x00000112, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleInPlaceObject = {
    0x00000113, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// IOleWindow is the base of several interfaces below. A class that inherits both IOleInPlaceObject
// and IOleInPlaceActiveObject holds two IOleWindow bases, so its QueryInterface must name the
// branch it casts through; a direct cast is ambiguous.
inline constexpr IID IID_IOleWindow = {
    0x00000114, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleInPlaceUIWindow = {
    0x00000115, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleInPlaceFrame = {
    0x00000116, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleInPlaceActiveObject = {
    0x00000117, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleClientSite = {
    0x00000118, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleInPlaceSite = {
    0x00000119, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleControl = {
    0xB196B288, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IOleControlSite = {
    0xB196B289, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IPersistStreamInit = {
    0x7FD52380, 0x4E07, 0x101B, {0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13}};
inline constexpr IID IID_IPersistStorage = {
    0x0000010A, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDataObject = {
    0x0000010E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IAdviseSink = {
    0x0000010F, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IQuickActivate = {
    0xCF51ED10, 0x62FE, 0x11CF, {0xBF, 0x86, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0x36}};
inline constexpr IID IID_IProvideClassInfo = {
    0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IProvideClassInfo2 = {
    0xA6BC3AC0, 0xDBAA, 0x11CE, {0x9D, 0xE3, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};

inline constexpr DWORD DVASPECT_CONTENT = 1;

// Verbs of IOleObject::DoVerb.
inline constexpr LONG OLEIVERB_PRIMARY = 0;
// Negative numbers are the predefined verbs; an object's own verbs are numbered from zero up, so
// the sign tells the two ranges apart.
inline constexpr LONG OLEIVERB_SHOW = -1;
inline constexpr LONG OLEIVERB_OPEN = -2;
inline constexpr LONG OLEIVERB_HIDE = -3;
inline constexpr LONG OLEIVERB_UIACTIVATE = -4;
inline constexpr LONG OLEIVERB_INPLACEACTIVATE = -5;
inline constexpr LONG OLEIVERB_DISCARDUNDOSTATE = -6;
inline constexpr LONG OLEIVERB_PROPERTIES = -7;

// IOleObject::GetMiscStatus bits (the class's MiscStatus key).
inline constexpr DWORD OLEMISC_RECOMPOSEONRESIZE = 0x00000001;
// Each flag in this group is a separate bit, combined with OR. A status of 131473, for example, is
// 0x20191: SETCLIENTSITEFIRST, ACTIVATEWHENVISIBLE, INSIDEOUT, CANTLINKINSIDE and
// RECOMPOSEONRESIZE.
inline constexpr DWORD OLEMISC_ONLYICONIC = 0x00000002;
inline constexpr DWORD OLEMISC_INSERTNOTREPLACE = 0x00000004;
inline constexpr DWORD OLEMISC_STATIC = 0x00000008;
inline constexpr DWORD OLEMISC_CANTLINKINSIDE = 0x00000010;
inline constexpr DWORD OLEMISC_CANLINKBYOLE1 = 0x00000020;
inline constexpr DWORD OLEMISC_ISLINKOBJECT = 0x00000040;
inline constexpr DWORD OLEMISC_INSIDEOUT = 0x00000080;
inline constexpr DWORD OLEMISC_ACTIVATEWHENVISIBLE = 0x00000100;
inline constexpr DWORD OLEMISC_RENDERINGISDEVICEINDEPENDENT = 0x00000200;
inline constexpr DWORD OLEMISC_INVISIBLEATRUNTIME = 0x00000400;
inline constexpr DWORD OLEMISC_ALWAYSRUN = 0x00000800;
inline constexpr DWORD OLEMISC_ACTSLIKEBUTTON = 0x00001000;
inline constexpr DWORD OLEMISC_ACTSLIKELABEL = 0x00002000;
inline constexpr DWORD OLEMISC_NOUIACTIVATE = 0x00004000;
inline constexpr DWORD OLEMISC_ALIGNABLE = 0x00008000;
inline constexpr DWORD OLEMISC_SIMPLEFRAME = 0x00010000;
// Changes the start-up order: the container must call SetClientSite before it loads or initialises
// the object, because the object reads from its site, such as ambient properties, while loading.
// The container therefore needs the status before the load.
inline constexpr DWORD OLEMISC_SETCLIENTSITEFIRST = 0x00020000;
inline constexpr DWORD OLEMISC_IMEMODE = 0x00040000;
inline constexpr DWORD OLEMISC_IGNOREACTIVATEWHENVISIBLE = 0x00080000;
inline constexpr DWORD OLEMISC_WANTSTOMENUMERGE = 0x00100000;
inline constexpr DWORD OLEMISC_SUPPORTSMULTILEVELUNDO = 0x00200000;

// These are alternatives for IOleObject::Close, not bits. Zero is a real choice, save when dirty,
// so a zeroed argument does not mean "discard".
inline constexpr DWORD OLECLOSE_SAVEIFDIRTY = 0;
inline constexpr DWORD OLECLOSE_NOSAVE = 1;
inline constexpr DWORD OLECLOSE_PROMPTSAVE = 2;
inline constexpr DWORD USERCLASSTYPE_FULL = 1;
// Selects what IProvideClassInfo2::GetGUID returns: the IID of the class's default event
// interface, which a container needs to connect its event sink.
inline constexpr DWORD GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;
// Bits for IViewObjectEx::GetViewStatus; an object that is both opaque and solid reports 1 | 2 =
// 3.
inline constexpr DWORD VIEWSTATUS_OPAQUE = 1;
inline constexpr DWORD VIEWSTATUS_SOLIDBKGND = 2;
// A graded result rather than a boolean: the standard values 1 and 2 between these mean
// transparent and close. Compare with HITRESULT_HIT instead of testing for non-zero.
inline constexpr DWORD HITRESULT_OUTSIDE = 0;
inline constexpr DWORD HITRESULT_HIT = 3;

inline constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = ZELVANE_HR(0x80040003);
inline constexpr HRESULT OLE_E_NOCONNECTION = ZELVANE_HR(0x80040004);
inline constexpr HRESULT OLE_E_BLANK = ZELVANE_HR(0x80040007);
inline constexpr HRESULT OLE_E_INVALIDRECT = ZELVANE_HR(0x8004000D);
inline constexpr HRESULT OLE_E_NOT_INPLACEACTIVE = ZELVANE_HR(0x80040010);
inline constexpr HRESULT DV_E_FORMATETC = ZELVANE_HR(0x80040064);
inline constexpr HRESULT DV_E_LINDEX = ZELVANE_HR(0x80040068);
inline constexpr HRESULT DV_E_DVASPECT = ZELVANE_HR(0x8004006B);
inline constexpr HRESULT OLEOBJ_E_NOVERBS = ZELVANE_HR(0x80040180);
// This code and OLEOBJ_S_INVALIDVERB have the severity bit clear, so SUCCEEDED accepts them. A
// caller that must tell them from S_OK has to compare the value itself.
inline constexpr HRESULT OLE_S_USEREG = ZELVANE_HR(0x00040000);
inline constexpr HRESULT OLEOBJ_S_INVALIDVERB = ZELVANE_HR(0x00040180);

// HIMETRIC: hundredths of a millimetre, 2540 to the inch; control extents are kept in them.
inline constexpr LONG HIMETRIC_PER_INCH = 2540;
// MulDiv multiplies in 64 bits before dividing and rounds to nearest, so small extents are not
// lost. 2540 at 96 dpi gives 96; 100 gives 9600 / 2540 = 3.78, hence 4.
inline LONG HiMetricToPixel(LONG himetric, UINT dpi)
{
    return MulDiv(himetric, static_cast<int>(dpi), HIMETRIC_PER_INCH);
}
// Rounding makes the round trip inexact: 4 pixels at 96 dpi give 10160 / 96 = 105.8, hence 106,
// though 100 also maps to 4 pixels. Keep the HIMETRIC extent as the master value instead of
// converting back and forth. The dpi must not be zero, since it is the divisor here; MulDiv then
// returns -1.
inline LONG PixelToHiMetric(LONG pixels, UINT dpi)
{
    return MulDiv(pixels, HIMETRIC_PER_INCH, static_cast<int>(dpi));
}

using SIZEL = SIZE;
using LPSIZEL = SIZE*;
struct POINTL {
    LONG x;
    LONG y;
};
// Floating point because the container's own units, as used by IOleControlSite::TransformCoords,
// need not be whole pixels.
struct POINTF {
    FLOAT x;
    FLOAT y;
};
using BORDERWIDTHS = RECT;
using LPCBORDERWIDTHS = const RECT*;
using OLE_COLOR = DWORD;
// The tag types are left incomplete so that each handle is a distinct pointer type; passing an
// HACCEL where an HOLEMENU is wanted then fails to compile.
struct HACCEL__;
using HACCEL = HACCEL__*;
struct HOLEMENU__;
using HOLEMENU = HOLEMENU__*;
struct HPALETTE__;
using HPALETTE = HPALETTE__*;

struct OLEINPLACEFRAMEINFO {
    // The size of the structure in bytes, set by the caller before GetWindowContext fills the
    // rest.
    UINT cb;
    BOOL fMDIApp;
    HWND hwndFrame;
    HACCEL haccel;
    UINT cAccelEntries;
};
struct OLEMENUGROUPWIDTHS {
    // The widths count the menus in each of six groups, alternating between the two sides: the
    // container fills entries 0, 2 and 4, the object 1, 3 and 5.
    LONG width[6];
};
struct CONTROLINFO {
    ULONG cb;
    HACCEL hAccel;
    USHORT cAccel;
    DWORD dwFlags;
};
// Forward declarations are enough here because the methods below take these types by pointer.
// IDataObject must be named this early since IOleObject uses it before its definition.
struct FORMATETC;
struct STGMEDIUM;
struct DVEXTENTINFO;
struct IMoniker;
struct IDataObject;
struct IOleContainer;
struct IEnumOLEVERB;
struct IEnumSTATDATA;
struct IEnumFORMATETC;
struct IStorage;
struct IPropertyNotifySink;
struct IFont;
struct IOleUndoManager;
struct IBindHost;
struct IServiceProvider;

// A type of its own, unlike SIZEL, which is an alias of SIZE. A RECT therefore does not convert to
// the LPCRECTL that Draw takes; its four fields have to be copied.
struct RECTL {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECTL = RECTL*;
using LPCRECTL = const RECTL*;

struct DVTARGETDEVICE;
struct LOGPALETTE;

// The notifications of a view or data object; the container's sink takes them.
struct IAdviseSink : IUnknown {
    // The sink's methods return void, so the sender learns nothing of a failure and must not
    // depend on the sink having acted.
    virtual void OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) = 0;
    virtual void OnViewChange(DWORD dwAspect, LONG lindex) = 0;
    virtual void OnRename(IMoniker* pmk) = 0;
    virtual void OnSave() = 0;
    virtual void OnClose() = 0;
};

struct IViewObject : IUnknown {
    // Draws the aspect into hdcDraw within lprcBounds (device units of hdcDraw).
    virtual HRESULT Draw(DWORD dwDrawAspect, LONG lindex, void* pvAspect, DVTARGETDEVICE* ptd,
                         HDC hdcTargetDev, HDC hdcDraw, LPCRECTL lprcBounds, LPCRECTL lprcWBounds,
                         BOOL (*pfnContinue)(ULONG_PTR), ULONG_PTR dwContinue) = 0;
    virtual HRESULT GetColorSet(DWORD dwDrawAspect, LONG lindex, void* pvAspect,
                                DVTARGETDEVICE* ptd, HDC hicTargetDev, LOGPALETTE** ppColorSet) = 0;
    // Yields a token through pdwFreeze; Unfreeze takes that token, so the caller has to keep it
    // until the view may change again.
    virtual HRESULT Freeze(DWORD dwDrawAspect, LONG lindex, void* pvAspect, DWORD* pdwFreeze) = 0;
    virtual HRESULT Unfreeze(DWORD dwFreeze) = 0;
    // A view holds a single sink, so a second call replaces the first and a null sink ends the
    // connection. This differs from IOleObject::Advise, which hands out a cookie for each
    // connection.
    virtual HRESULT SetAdvise(DWORD aspects, DWORD advf, IAdviseSink* pAdvSink) = 0;
    virtual HRESULT GetAdvise(DWORD* pAspects, DWORD* pAdvf, IAdviseSink** ppAdvSink) = 0;
};

struct IViewObject2 : IViewObject {
    // Reports the size of the view in HIMETRIC without requiring the object to be running.
    virtual HRESULT GetExtent(DWORD dwDrawAspect, LONG lindex, DVTARGETDEVICE* ptd,
                              LPSIZEL lpsizel) = 0;
};

struct IViewObjectEx : IViewObject2 {
    virtual HRESULT GetRect(DWORD dwAspect, LPRECTL pRect) = 0;
    virtual HRESULT GetViewStatus(DWORD* pdwStatus) = 0;
    virtual HRESULT QueryHitPoint(DWORD dwAspect, LPCRECT pRectBounds, POINT ptlLoc,
                                  LONG lCloseHint, DWORD* pHitResult) = 0;
    virtual HRESULT QueryHitRect(DWORD dwAspect, LPCRECT pRectBounds, LPCRECT pRectLoc,
                                 LONG lCloseHint, DWORD* pHitResult) = 0;
    virtual HRESULT GetNaturalExtent(DWORD dwAspect, LONG lindex, DVTARGETDEVICE* ptd,
                                     HDC hicTargetDev, DVEXTENTINFO* pExtentInfo,
                                     LPSIZEL pSizel) = 0;
};

struct IOleClientSite : IUnknown {
    virtual HRESULT SaveObject() = 0;
    virtual HRESULT GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker, IMoniker** ppmk) = 0;
    virtual HRESULT GetContainer(IOleContainer** ppContainer) = 0;
    virtual HRESULT ShowObject() = 0;
    virtual HRESULT OnShowWindow(BOOL fShow) = 0;
    virtual HRESULT RequestNewObjectLayout() = 0;
};

struct IOleObject : IUnknown {
    // The object keeps a reference to its site while the container keeps one to the object.
    // Passing null at teardown breaks that cycle; without it neither side is released.
    virtual HRESULT SetClientSite(IOleClientSite* pClientSite) = 0;
    virtual HRESULT GetClientSite(IOleClientSite** ppClientSite) = 0;
    virtual HRESULT SetHostNames(LPCOLESTR szContainerApp, LPCOLESTR szContainerObj) = 0;
    virtual HRESULT Close(DWORD dwSaveOption) = 0;
    virtual HRESULT SetMoniker(DWORD dwWhichMoniker, IMoniker* pmk) = 0;
    virtual HRESULT GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker, IMoniker** ppmk) = 0;
    virtual HRESULT InitFromData(IDataObject* pDataObject, BOOL fCreation, DWORD dwReserved) = 0;
    virtual HRESULT GetClipboardData(DWORD dwReserved, IDataObject** ppDataObject) = 0;
    // The position rectangle is in client pixels of hwndParent, not HIMETRIC. In-place activation
    // runs inside this call, so the site's methods are called back before it returns.
    virtual HRESULT DoVerb(LONG iVerb, LPMSG lpmsg, IOleClientSite* pActiveSite, LONG lindex,
                           HWND hwndParent, LPCRECT lprcPosRect) = 0;
    virtual HRESULT EnumVerbs(IEnumOLEVERB** ppEnumOleVerb) = 0;
    virtual HRESULT Update() = 0;
    // Answers by success code: S_OK for up to date, S_FALSE for not. SUCCEEDED cannot tell them
    // apart.
    virtual HRESULT IsUpToDate() = 0;
    virtual HRESULT GetUserClassID(CLSID* pClsid) = 0;
    // The string comes back in task memory, and the caller frees it.
    virtual HRESULT GetUserType(DWORD dwFormOfType, LPOLESTR* pszUserType) = 0;
    virtual HRESULT SetExtent(DWORD dwDrawAspect, SIZEL* psizel) = 0;
    virtual HRESULT GetExtent(DWORD dwDrawAspect, SIZEL* psizel) = 0;
    virtual HRESULT Advise(IAdviseSink* pAdvSink, DWORD* pdwConnection) = 0;
    virtual HRESULT Unadvise(DWORD dwConnection) = 0;
    virtual HRESULT EnumAdvise(IEnumSTATDATA** ppenumAdvise) = 0;
    // An object may return OLE_S_USEREG to send the caller to the registered value, which
    // OleRegGetMiscStatus reads.
    virtual HRESULT GetMiscStatus(DWORD dwAspect, DWORD* pdwStatus) = 0;
    virtual HRESULT SetColorScheme(LOGPALETTE* pLogpal) = 0;
};

struct IOleWindow : IUnknown {
    virtual HRESULT GetWindow(HWND* phwnd) = 0;
    virtual HRESULT ContextSensitiveHelp(BOOL fEnterMode) = 0;
};

struct IOleInPlaceObject : IOleWindow {
    // Ends the whole in-place state, so an object that is still UI active has to leave that stage
    // first, as UIDeactivate does, and then tell its site.
    virtual HRESULT InPlaceDeactivate() = 0;
    virtual HRESULT UIDeactivate() = 0;
    // The visible part is the intersection of both rectangles. Position (10,10,110,60) with clip
    // (0,0,80,50) shows (10,10,80,50), while the control keeps its full size of 100 by 50.
    virtual HRESULT SetObjectRects(LPCRECT lprcPosRect, LPCRECT lprcClipRect) = 0;
    virtual HRESULT ReactivateAndUndo() = 0;
};

// Declared ahead because the next two interfaces refer to each other: ResizeBorder takes the
// window, and SetActiveObject takes the active object.
struct IOleInPlaceUIWindow;

struct IOleInPlaceActiveObject : IOleWindow {
    // S_OK means the key was consumed, S_FALSE that the caller should go on handling it. Both are
    // successes, so test the exact value.
    virtual HRESULT TranslateAccelerator(LPMSG lpmsg) = 0;
    virtual HRESULT OnFrameWindowActivate(BOOL fActivate) = 0;
    virtual HRESULT OnDocWindowActivate(BOOL fActivate) = 0;
    virtual HRESULT ResizeBorder(LPCRECT prcBorder, IOleInPlaceUIWindow* pUIWindow,
                                 BOOL fFrameWindow) = 0;
    virtual HRESULT EnableModeless(BOOL fEnable) = 0;
};

struct IOleInPlaceUIWindow : IOleWindow {
    virtual HRESULT GetBorder(LPRECT lprectBorder) = 0;
    // BORDERWIDTHS is a RECT by layout, but its fields are thicknesses, not coordinates: {0, 30,
    // 0, 0} asks for a 30 pixel strip along the top.
    virtual HRESULT RequestBorderSpace(LPCBORDERWIDTHS pborderwidths) = 0;
    virtual HRESULT SetBorderSpace(LPCBORDERWIDTHS pborderwidths) = 0;
    virtual HRESULT SetActiveObject(IOleInPlaceActiveObject* pActiveObject,
                                    LPCOLESTR pszObjName) = 0;
};

struct IOleInPlaceFrame : IOleInPlaceUIWindow {
    virtual HRESULT InsertMenus(HMENU hmenuShared, OLEMENUGROUPWIDTHS* lpMenuWidths) = 0;
    virtual HRESULT SetMenu(HMENU hmenuShared, HOLEMENU holemenu, HWND hwndActiveObject) = 0;
    virtual HRESULT RemoveMenus(HMENU hmenuShared) = 0;
    virtual HRESULT SetStatusText(LPCOLESTR pszStatusText) = 0;
    virtual HRESULT EnableModeless(BOOL fEnable) = 0;
    virtual HRESULT TranslateAccelerator(LPMSG lpmsg, WORD wID) = 0;
};

struct IOleInPlaceSite : IOleWindow {
    // The control asks here first and S_FALSE is a refusal. It then reports OnInPlaceActivate,
    // fetches its window context, and reports OnUIActivate if it takes the user interface; leaving
    // runs the reports in reverse.
    virtual HRESULT CanInPlaceActivate() = 0;
    virtual HRESULT OnInPlaceActivate() = 0;
    virtual HRESULT OnUIActivate() = 0;
    // The frame and document pointers come back with a reference that the control releases. The
    // document pointer may be null when the frame is also the document window.
    virtual HRESULT GetWindowContext(IOleInPlaceFrame** ppFrame, IOleInPlaceUIWindow** ppDoc,
                                     LPRECT lprcPosRect, LPRECT lprcClipRect,
                                     OLEINPLACEFRAMEINFO* lpFrameInfo) = 0;
    virtual HRESULT Scroll(SIZE scrollExtant) = 0;
    virtual HRESULT OnUIDeactivate(BOOL fUndoable) = 0;
    virtual HRESULT OnInPlaceDeactivate() = 0;
    virtual HRESULT DiscardUndoState() = 0;
    virtual HRESULT DeactivateAndUndo() = 0;
    // Asks for a new position rather than setting it: the site replies by calling SetObjectRects,
    // and the control moves its window there.
    virtual HRESULT OnPosRectChange(LPCRECT lprcPosRect) = 0;
};

struct IOleControl : IUnknown {
    virtual HRESULT GetControlInfo(CONTROLINFO* pCI) = 0;
    virtual HRESULT OnMnemonic(MSG* pMsg) = 0;
    // DISPID_UNKNOWN stands for more than one changed property, so the control then rereads all
    // the ambients it uses.
    virtual HRESULT OnAmbientPropertyChange(DISPID dispID) = 0;
    // Calls nest: a control frozen twice stays silent until it has been thawed twice, so an
    // implementation counts instead of keeping a flag.
    virtual HRESULT FreezeEvents(BOOL bFreeze) = 0;
};

struct IOleControlSite : IUnknown {
    virtual HRESULT OnControlInfoChanged() = 0;
    // Locks are paired; each TRUE needs its FALSE, or the container cannot take the control out of
    // the active state.
    virtual HRESULT LockInPlaceActive(BOOL fLock) = 0;
    virtual HRESULT GetExtendedControl(IDispatch** ppDisp) = 0;
    // Both points are in and out parameters: dwFlags chooses the direction, and thereby which is
    // read and which is written.
    virtual HRESULT TransformCoords(POINTL* pPtlHimetric, POINTF* pPtfContainer, DWORD dwFlags) = 0;
    virtual HRESULT TranslateAccelerator(MSG* pMsg, DWORD grfModifiers) = 0;
    virtual HRESULT OnFocus(BOOL fGotFocus) = 0;
    virtual HRESULT ShowPropertyFrame() = 0;
};

// The stream is the layer's own byte stream.
struct IPersistStreamInit : IPersist {
    // S_OK means there are changes to save and S_FALSE none, so a SUCCEEDED test would report
    // every object as dirty.
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(IStream* pStm) = 0;
    // fClearDirty is FALSE when a copy is written elsewhere; the object then has to stay dirty,
    // since its own stored state is still the old one.
    virtual HRESULT Save(IStream* pStm, BOOL fClearDirty) = 0;
    virtual HRESULT GetSizeMax(ULONGLONG* pCbSize) = 0;
    // Takes the place of Load for a fresh object: the container calls one or the other, once,
    // before using the control.
    virtual HRESULT InitNew() = 0;
};

struct IPersistStorage : IPersist {
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT InitNew(IStorage* pStg) = 0;
    virtual HRESULT Load(IStorage* pStg) = 0;
    // After Save the object may not write to its storage until SaveCompleted arrives, which may
    // also hand it a new storage to hold from then on.
    virtual HRESULT Save(IStorage* pStgSave, BOOL fSameAsLoad) = 0;
    virtual HRESULT SaveCompleted(IStorage* pStgNew) = 0;
    // The object must release its storage and everything it opened inside it; SaveCompleted later
    // supplies a storage again.
    virtual HRESULT HandsOffStorage() = 0;
};

struct IDataObject : IUnknown {
    // The object allocates the medium and the receiver releases it. With GetDataHere the caller
    // supplies the medium and keeps it.
    virtual HRESULT GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) = 0;
    virtual HRESULT GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) = 0;
    virtual HRESULT QueryGetData(FORMATETC* pformatetc) = 0;
    virtual HRESULT GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) = 0;
    // fRelease settles ownership: TRUE hands the medium to the object on success, FALSE leaves it
    // with the caller.
    virtual HRESULT SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) = 0;
    virtual HRESULT EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) = 0;
    virtual HRESULT DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink,
                            DWORD* pdwConnection) = 0;
    virtual HRESULT DUnadvise(DWORD dwConnection) = 0;
    virtual HRESULT EnumDAdvise(IEnumSTATDATA** ppenumAdvise) = 0;
};

// What a container hands a control in one call instead of many, and what it gets back.
struct QACONTAINER {
    ULONG cbSize;
    IOleClientSite* pClientSite;
    IAdviseSink* pAdviseSink;
    IPropertyNotifySink* pPropertyNotifySink;
    IUnknown* pUnkEventSink;
    DWORD dwAmbientFlags;
    // An OLE_COLOR is not necessarily an RGB value: with a high byte of 0x80 the low byte is a
    // system colour index, so 0x80000005 is the window background. Translate it before drawing.
    OLE_COLOR colorFore;
    OLE_COLOR colorBack;
    IFont* pFont;
    IOleUndoManager* pUndoMgr;
    DWORD dwAppearance;
    LONG lcid;
    HPALETTE hpal;
    IBindHost* pBindHost;
    IOleControlSite* pOleControlSite;
    IServiceProvider* pServiceProvider;
};
struct QACONTROL {
    ULONG cbSize;
    DWORD dwMiscStatus;
    DWORD dwViewStatus;
    // The cookies for the event and property sinks passed in QACONTAINER; the container needs them
    // to disconnect those sinks later.
    DWORD dwEventCookie;
    DWORD dwPropNotifyCookie;
    DWORD dwPointerActivationPolicy;
};

struct IQuickActivate : IUnknown {
    // Both structures belong to the container, which sets cbSize in each before the call. Loading
    // the control's state remains a separate step afterwards.
    virtual HRESULT QuickActivate(QACONTAINER* pQaContainer, QACONTROL* pQaControl) = 0;
    virtual HRESULT SetContentExtent(LPSIZEL pSizel) = 0;
    virtual HRESULT GetContentExtent(LPSIZEL pSizel) = 0;
};

struct IProvideClassInfo : IUnknown {
    virtual HRESULT GetClassInfo(ITypeInfo** ppTI) = 0;
};
struct IProvideClassInfo2 : IProvideClassInfo {
    virtual HRESULT GetGUID(DWORD dwGuidKind, GUID* pGUID) = 0;
};

// The class's MiscStatus key: the value of its aspect's subkey, else its own default value.
// OLE_S_USEREG (status 0) when the class has neither; REGDB_E_CLASSNOTREG without the class.
HRESULT OleRegGetMiscStatus(REFCLSID clsid, DWORD dwAspect, DWORD* pdwStatus);

// Counted GUIDs in task memory, which the receiver frees.
struct CAUUID {
    // The number of elements, not bytes: three pages occupy 3 * 16 = 48 bytes at pElems.
    ULONG cElems;
    GUID* pElems;
};

struct ISpecifyPropertyPages : IUnknown {
    // The caller provides the CAUUID itself; the control allocates just the array it points to.
    virtual HRESULT GetPages(CAUUID* pPages) = 0;
};
