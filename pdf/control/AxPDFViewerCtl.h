// CAxPDFViewer: the control object on the windowed-control base. It starts the viewer when its
// window is created, keeps one viewer window as a child of its own window, and stops the
// viewer when its window is destroyed. Every script method follows MethodCall's conventions.
#pragma once

#include "pdf/base/Vec.h"
#include "pdf/control/AxPDFViewer.h"
#include "pdf/control/ErrorDescription.h"
#include "pdf/control/HandwritingMethods.h"
#include "pdf/control/PlacingMethods.h"
#include "pdf/control/PluginEvents.h"
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/Dispatch.h"
#include "platform/com/InPlaceControl.h"
#include "sdk/codec/ErrorCode.h"

struct curl_slist;
class PKCS7Signer;
class WindowInfo;
struct SignaturePositionRecord;
struct KeywordInfoRecord;
struct ControlSigning;

#pragma GCC visibility push(hidden)

// The param values of "enableSidebar" and "enableRemoveSignature".
enum : int { SBP_DISABLE = 0, SBP_ENABLE = 1, SBP_PERSIST = 2 };
enum : int { DISABLE_REMOVE_MENU = 0, ENABLE_REMOVE_MENU = 1, ENABLE_PRE_REMOVE_EVENT = 2 };

inline constexpr ErrorCode CONTROL_E_VIEWER_START = static_cast<ErrorCode>(0x8007054F);
// A method that changes the document, the signer or the queued positions called while another
// one that runs page script is still at work under it.
inline constexpr ErrorCode CONTROL_E_BUSY = static_cast<ErrorCode>(0x800700AA);

struct ColorKey {
    int r, g, b;
};

class CAxPDFViewer
    : public zelvane::com::ComObjectRoot,
      public zelvane::com::DispatchImpl<CAxPDFViewer, IAxPDFViewer>,
      public zelvane::com::ConnectionPointContainerImpl<CAxPDFViewer>,
      public zelvane::com::WindowedControl<CAxPDFViewer, &CLSID_AxPDFViewer,
                                           &DIID__IAxPDFViewerEvents>,
      public ISupportErrorInfo,
      public ISpecifyPropertyPages,
      public IPersistPropertyBag,
      public PluginEventHost,
      public zelvane::com::ObjectSafetyImpl<CAxPDFViewer, INTERFACESAFE_FOR_UNTRUSTED_CALLER |
                                                              INTERFACESAFE_FOR_UNTRUSTED_DATA> {
public:
    using Base =
        zelvane::com::WindowedControl<CAxPDFViewer, &CLSID_AxPDFViewer, &DIID__IAxPDFViewerEvents>;
    static constexpr bool kAggregatable = false;
    static constexpr const WCHAR* kWindowClass = u"AtlAxPDFViewer";
    static constexpr LONG kExtentX = 5080;
    static constexpr LONG kExtentY = 5080;
    static const zelvane::com::InterfaceEntry* Interfaces();
    static zelvane::com::DispTable Members();

    CAxPDFViewer();
    ~CAxPDFViewer();
    CAxPDFViewer(const CAxPDFViewer&) = delete;
    CAxPDFViewer& operator=(const CAxPDFViewer&) = delete;
    void FinalRelease();

    zelvane::com::ConnectionPoint* ConnectionPointFor(REFIID riid)
    {
        return riid == DIID__IAxPDFViewerEvents ? &m_events : nullptr;
    }
    zelvane::com::ConnectionPoint* PluginEventSinks() override { return &m_events; }
    // The viewer window's host object, which the callback table's functions get.
    void* HostObject() { return static_cast<PluginEventHost*>(this); }
    static CAxPDFViewer* FromHostObject(void* pHost)
    {
        return static_cast<CAxPDFViewer*>(static_cast<PluginEventHost*>(pHost));
    }
    void OnDraw(HDC, const RECT&) {}
    bool ProcessWindowMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result);

    LRESULT OnCreate();
    LRESULT OnDestroy();
    LRESULT OnSetFocus(HWND hWnd, WPARAM wParam, LPARAM lParam);
    HRESULT SetObjectRects(LPCRECT lprcPosRect, LPCRECT lprcClipRect) override;
    // The viewer's keys, for keys pressed inside this control's own window only.
    HRESULT TranslateAccelerator(LPMSG lpmsg) override;

    void SetLastError(ErrorCode code);
    ErrorCode LastError() const { return m_hrLastError; }
    WindowInfo* Viewer() const { return m_win; }
    int RemoveSignaturePolicy() const { return m_nRemoveSignaturePolicy; }
    LPCWSTR SM2CSPList() const { return m_strSM2CSPList; }
    bool ViewerGone() const override { return m_pEndedWin != nullptr; }
    bool BeginViewerEvent(LPCWSTR lpwszHandler, bool bExclusive) override;
    void EndViewerEvent(bool bExclusive) override;
    static ErrorCode InstallHook();
    static ErrorCode UninstallHook();

    // --- ISupportErrorInfo, ISpecifyPropertyPages ---------------------------------------------
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;
    HRESULT GetPages(CAUUID* pPages) override;

    // --- IPersistPropertyBag (and the persistence names it shares) ----------------------------
    using Base::GetClassID;
    using Base::InitNew;
    using Base::Load;
    using Base::Save;
    HRESULT GetClassID(CLSID* pClassID) override { return Base::GetClassID(pClassID); }
    HRESULT InitNew() override { return Base::InitNew(); }
    HRESULT Load(IPropertyBag* pPropBag, IErrorLog* pErrorLog) override;
    HRESULT Save(IPropertyBag*, BOOL, BOOL) override { return S_OK; }

    // --- IAxPDFViewer -------------------------------------------------------------------------
    HRESULT ToggleToolbar(VARIANT_BOOL bShow) override;
    HRESULT ToggleButton_SaveAs(VARIANT_BOOL bShow) override;
    HRESULT ToggleButton_Print(VARIANT_BOOL bShow) override;
    HRESULT EnableCueBanner(VARIANT_BOOL bEnable) override;
    HRESULT EnableSidebar(LONG nPolicy) override;
    HRESULT EnableRemoveSignature(LONG nPolicy) override;
    HRESULT EnableCopyContent(VARIANT_BOOL bEnable) override;
    HRESULT SetSM2CSPList(BSTR strSM2CSPList) override;
    HRESULT SetPKCS11Module(BSTR strP11Module) override;
    HRESULT SetConnectTimeout(LONG nMilliseconds) override;
    HRESULT SetTimestampServer(BSTR strURL) override;
    HRESULT SetSignatureHashAlg(BSTR strHashAlg) override;
    HRESULT SetImageBehindText(VARIANT_BOOL bEnable) override;
    HRESULT CompatibleWith2ndGenerationKey(VARIANT_BOOL bEnable) override;
    HRESULT SetSubFilter(LONG nPolicy) override;
    HRESULT OpenLocalFile(BSTR strPath) override;
    HRESULT OpenWebFile(BSTR strURL, VARIANT strCookie) override;
    HRESULT UploadCurrentFile(BSTR strURL, VARIANT strCookie, BSTR* pstrResponse) override;
    HRESULT GetFilePath(BSTR* pstrPath) override;
    HRESULT CloseFile() override;
    HRESULT AddHttpRequestHeader(BSTR strHeader) override;
    HRESULT SetHttpRequestBody(BSTR strBody) override;
    HRESULT GetPageCount(LONG* pnPageCount) override;
    HRESULT GetCurrentPageNo(LONG* pnPageNo) override;
    HRESULT GetPageWidth(LONG nPageNo, float* pfWidth) override;
    HRESULT GetPageHeight(LONG nPageNo, float* pfHeight) override;
    HRESULT GoToPage(LONG nPageNo) override;
    HRESULT GoToPrevPage() override;
    HRESULT GoToNextPage() override;
    HRESULT GoToFirstPage() override;
    HRESULT GoToLastPage() override;
    HRESULT GoToBookmark(BSTR strTitle) override;
    HRESULT ZoomOut() override;
    HRESULT ZoomIn() override;
    HRESULT ZoomTo(float fFactor) override;
    HRESULT ZoomValue(float* pfFactor) override;
    HRESULT ViewRotateLeft() override;
    HRESULT ViewRotateRigth() override;
    HRESULT GetViewRotation(LONG* pnRotation) override;
    HRESULT DuplicateDocToExtendScreen() override;
    HRESULT RemoveDocOnExtendScreen() override;
    HRESULT GetExtendScreenWidth(LONG* pnWidth) override;
    HRESULT GetExtendScreenHeight(LONG* pnHeight) override;
    HRESULT SetHandwritingDialogPosition(LONG x, LONG y, LONG nWidth, LONG nHeight) override;
    HRESULT SetHandwritingDialogTransparent(LONG nAlpha) override;
    HRESULT OpenHandwritingDialog(LONG nPenWidth, BSTR* pstrWritingImage) override;
    HRESULT GetHandwritingData(BSTR* pstrWritingData) override;
    HRESULT SelectSignCert(BSTR strSubjectFilter, BSTR strIssuerFilter, BSTR strCertSN,
                           BSTR strAlgorithm) override;
    HRESULT SetSignCert(BSTR strBase64PrivCert, BSTR strPassword) override;
    HRESULT GetSignCertInfo(BSTR strType, BSTR* pstrInfo) override;
    HRESULT SetUseExternalSigner(BSTR strSignAlg, VARIANT strBase64SM2PubCert,
                                 VARIANT strUserParam) override;
    HRESULT SignHashPKCS7(BSTR strSignAlg, BSTR strHashAlg, BSTR strBase64Hash,
                          VARIANT_BOOL bAttached, VARIANT strUserParam,
                          BSTR* pstrSignature) override;
    HRESULT DragToPlaceSignature() override;
    HRESULT ClickToPlaceSignature(VARIANT strCursorImage) override;
    HRESULT ResetMouseAction() override;
    HRESULT AddSignaturePosition(LONG nPageNo, float x, float y, VARIANT nRotation, VARIANT nFlags,
                                 VARIANT strIdentifier) override;
    HRESULT GetSignaturePositionCount(LONG* pnCount) override;
    HRESULT GetSignaturePosition(LONG nIndex, IDispatch** objPreviewSignature) override;
    HRESULT RemoveAllSignaturePositions() override;
    HRESULT ReadKeyImage(VARIANT strSealName, BSTR* pstrImage) override;
    HRESULT SignFile_Invisible() override;
    HRESULT SignFile_Text(LONG nPageNo, float x0, float y0, float x1, float y1, BSTR strText1,
                          VARIANT strText2) override;
    HRESULT SignFile_Image(LONG nPageNo, float x, float y, BSTR strImage) override;
    HRESULT SignFile_KeyImage(LONG nPageNo, float x, float y, VARIANT strSealName) override;
    HRESULT SignCrossPageSeal(LONG nType, BSTR strImage, LONG nFirstPage, LONG nLastPage,
                              float fFirstPiece, float fLastPiece, float fOffset,
                              VARIANT_BOOL bDuplex, VARIANT strSealName) override;
    HRESULT GetSigFieldCount(LONG* pnCount) override;
    HRESULT GetSigFieldName(LONG nIndex, BSTR* pstrFieldName) override;
    HRESULT SignField_Text(BSTR strFieldName, BSTR strText1, VARIANT strText2) override;
    HRESULT SignField_Image(BSTR strFieldName, BSTR strImage) override;
    HRESULT SignField_KeyImage(BSTR strFieldName, VARIANT strSealName) override;
    HRESULT GetSignatureCount(LONG* pnCount) override;
    HRESULT VerifySignature(LONG nIndex, IDispatch** objSignature) override;
    HRESULT RemoveLastSignature() override;
    HRESULT RemoveAllSignatures() override;
    HRESULT FindKeyword(BSTR strKeyword, VARIANT_BOOL bSensitive, LONG* pnCount) override;
    HRESULT GetFindResult(LONG nIndex, IDispatch** objResult) override;
    HRESULT GetDefaultPrinter(BSTR* pstrPrinterName) override;
    HRESULT PrintFile(VARIANT strPrinterName, VARIANT strOptions) override;
    HRESULT GetAllPrinters(LONG nFlags, BSTR* pstrPrinterNames) override;
    HRESULT GetVersion(BSTR* pstrVersion) override;
    HRESULT GetLastErrorDesc(BSTR* pstrErrorDesc) override;

    // One method that may run page script (an event handler, or the messages of a dialog or a
    // transfer) and changes what the others read: the document, the signer, the signing
    // settings or the queued positions. While it runs, the control stays alive (a handler may
    // release it) and the viewer too (a handler may deactivate it: the viewer then ends when the
    // method returns), and any other such method is refused with 0x800700AA.
    class Exclusive {
    public:
        Exclusive(CAxPDFViewer* pControl, LPCWSTR lpwszMethod);
        ~Exclusive();
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;
        explicit operator bool() const { return m_pControl != nullptr; }

    private:
        CAxPDFViewer* m_pControl;
    };

private:
    // Exclusive's work: false (traced as busy) while another holds the control; a hold keeps a
    // reference, and the last hold's end lets the viewer taken away under it go.
    bool EnterExclusive(LPCWSTR lpwszMethod);
    void LeaveExclusive();
    void Unhold();
    // The viewer's end with the control's window: the document closed, the window record and
    // the frame destroyed, the viewer stopped.
    void EndViewer(WindowInfo* win);
    // CloseFile's work, for the methods that replace the document.
    void CloseDocument();

    // The fields the signing methods read and change; a result kept as the last error.
    ControlSigning SigningFields();
    HRESULT Kept(ErrorCode nCode);

    // Settings, pages and view.
    HRESULT ToggleToolbarButton(LPCWSTR lpwszMethod, size_t nEntry, VARIANT_BOOL bShow);
    HRESULT GetPageSize(LPCWSTR lpwszMethod, LONG nPageNo, bool bWidth, float* pfSize);
    template <class Move> HRESULT MoveInDocument(LPCWSTR lpwszMethod, Move move);
    // Frees the records of the last FindKeyword.
    void ClearFindResults();

    zelvane::com::ConnectionPoint m_events{this, DIID__IAxPDFViewerEvents};

    WindowInfo* m_win = nullptr;
    // An exclusive method runs; the viewer whose window went under it ends when it returns,
    // kept meanwhile in a hidden window of its own.
    int m_nExclusive = 0;
    // Handlers of the viewer's UI at work (nested ones of one action counted each); those that
    // took the control exclusively count in m_nExclusive as well.
    int m_nViewerEvents = 0;
    // A method or a handler of the viewer's UI keeps the viewer: one taken away meanwhile waits.
    bool Held() const { return m_nExclusive > 0 || m_nViewerEvents > 0; }
    WindowInfo* m_pEndedWin = nullptr;
    HWND m_hwndParking = nullptr;
    BOOL m_bShowToolbar = TRUE;
    BOOL m_bEnableCueBanner = FALSE;
    int m_nSidebarPolicy = SBP_DISABLE;
    int m_nRemoveSignaturePolicy = DISABLE_REMOVE_MENU;
    BOOL m_bEnableCopyContent = FALSE;
    LPWSTR m_strSM2CSPList = nullptr;
    LPWSTR m_strP11Module = nullptr;
    PKCS7Signer* m_pSigner = nullptr;
    int m_nHashNID = 64;
    int m_nSubFilter = 0;
    BOOL m_bCompatible2GKey = FALSE;
    void* m_pClickImage = nullptr;
    Vec<SignaturePositionRecord*> m_vecSigPos;
    Vec<KeywordInfoRecord*> m_vecKeywordInfo;
    curl_slist* m_pHttpHeaders = nullptr;
    LPWSTR m_strHttpBody = nullptr;
    ErrorCode m_hrLastError = 0;
    ULONG_PTR m_gdiplusToken = 0;
    BOOL m_bImageBehindText = FALSE;
    ColorKey* m_pColorKeyLow = nullptr;
    ColorKey* m_pColorKeyHigh = nullptr;
    float m_fImageOpacity = 0.8f;
    ControlHandwriting m_handwriting;

    // The "~TS" file of the last download (empty when none), deleted with its document; the
    // window (when there is one) forgets the document's address too.
    WCHAR m_wszTempFile[MAX_PATH] = {};
    int m_nTempFileHold = -1;
    void ForgetDownload(WindowInfo* win);
};

#pragma GCC visibility pop
