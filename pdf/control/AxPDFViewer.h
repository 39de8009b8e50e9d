// The PDF control: the windowed ActiveX control CAxPDFViewer, which runs one viewer window inside
// its own window and drives it through the dual interface IAxPDFViewer, and the identities of
// the module's four classes, its type library and its event interface.
#pragma once

#include "platform/com/ComInterfaces.h"
#include "platform/oleaut/TypeLibRegistration.h"

// {3A85969E-7C6E-41CB-B7DC-812A0A0C5FD8}
inline constexpr GUID LIBID_PDFViewerLib = {
    0x3A85969E, 0x7C6E, 0x41CB, {0xB7, 0xDC, 0x81, 0x2A, 0x0A, 0x0C, 0x5F, 0xD8}};
// {6F60FE31-F827-4295-8AC4-775EF7478A6A}
inline constexpr CLSID CLSID_AxPDFViewer = {
    0x6F60FE31, 0xF827, 0x4295, {0x8A, 0xC4, 0x77, 0x5E, 0xF7, 0x47, 0x8A, 0x6A}};
// {3C707B4C-B27A-4B9C-A18F-EC621CD20B95}
inline constexpr IID IID_IAxPDFViewer = {
    0x3C707B4C, 0xB27A, 0x4B9C, {0xA1, 0x8F, 0xEC, 0x62, 0x1C, 0xD2, 0x0B, 0x95}};
// {34F31DCD-108F-4A6B-BC30-BA6253075940}
inline constexpr IID DIID__IAxPDFViewerEvents = {
    0x34F31DCD, 0x108F, 0x4A6B, {0xBC, 0x30, 0xBA, 0x62, 0x53, 0x07, 0x59, 0x40}};
// {0E8972BB-044F-403F-A524-F7546A1E03E8}
inline constexpr CLSID CLSID_PDFSignature = {
    0x0E8972BB, 0x044F, 0x403F, {0xA5, 0x24, 0xF7, 0x54, 0x6A, 0x1E, 0x03, 0xE8}};
// {0ED56A84-2844-4E3C-A073-EC782F9BA058}
inline constexpr IID IID_IPDFSignature = {
    0x0ED56A84, 0x2844, 0x4E3C, {0xA0, 0x73, 0xEC, 0x78, 0x2F, 0x9B, 0xA0, 0x58}};
// {76A0E0B1-83D0-46E5-9C67-643001984E21}
inline constexpr CLSID CLSID_FindResult = {
    0x76A0E0B1, 0x83D0, 0x46E5, {0x9C, 0x67, 0x64, 0x30, 0x01, 0x98, 0x4E, 0x21}};
// {813061DB-79FE-4822-8E77-FA033B37C223}
inline constexpr IID IID_IFindResult = {
    0x813061DB, 0x79FE, 0x4822, {0x8E, 0x77, 0xFA, 0x03, 0x3B, 0x37, 0xC2, 0x23}};
// {86F4DA8E-462A-4B90-9740-E5445BE36E98}
inline constexpr CLSID CLSID_PreviewSignature = {
    0x86F4DA8E, 0x462A, 0x4B90, {0x97, 0x40, 0xE5, 0x44, 0x5B, 0xE3, 0x6E, 0x98}};
// {642E2185-77A4-41E7-9958-B30F7978BACE}
inline constexpr IID IID_IPreviewSignature = {
    0x642E2185, 0x77A4, 0x41E7, {0x99, 0x58, 0xB3, 0x0F, 0x79, 0x78, 0xBA, 0xCE}};

// The events of _IAxPDFViewerEvents.
enum : DISPID {
    // These ids are the contract with event sinks: a dispinterface adds no vtable methods of its
    // own, so a sink's Invoke tells the events apart by this number alone. Give a new event a new
    // number; renumbering an old one makes existing handlers answer to the wrong event.
    DISPID_NotifyCtrlReady = 1,
    DISPID_NotifyDragRect = 2,
    DISPID_NotifyClickPoint = 3,
    DISPID_NotifyClickField = 4,
    DISPID_NotifySignHash = 5,
    DISPID_NotifyPreRemoveSignature = 6,
    DISPID_NotifySignatureRemoved = 7,
    DISPID_NotifyConfirmSigning = 8,
};

// The module's version as GetVersion reports it and the version block carries it.
inline constexpr const WCHAR* kAxPDFViewerVersion = u"3.2.2.7";

// A verified signature of the shown document (dispids 1 to 6).
struct IPDFSignature : public IDispatch {
    // Slot order matters to callers bound to the vtable: IDispatch fills the first seven slots, so
    // this method is the eighth, and a member inserted above the others shifts them. The HRESULT
    // tells how the call went; the status itself comes back through pnStatus.
    virtual HRESULT GetSignatureStatus(LONG* pnStatus) = 0;
    virtual HRESULT GetSignCertStatus(LONG* pnStatus) = 0;
    virtual HRESULT GetTimestampStatus(LONG* pnStatus) = 0;
    // By the COM rule for out parameters, the returned BSTR belongs to the caller, who frees it
    // with SysFreeString.
    virtual HRESULT GetSignCertInfo(BSTR strType, BSTR* pstrInfo) = 0;
    virtual HRESULT GetTSACertInfo(BSTR strType, BSTR* pstrInfo) = 0;
    // Here strType is a VARIANT, where the two certificate getters take a BSTR, so an
    // implementation has to look at vt before it reads a string.
    virtual HRESULT GetSignTime(VARIANT strType, BSTR* pstrTime) = 0;
};
// One match of a keyword search: read-only properties (dispids 1 to 5).
struct IFindResult : public IDispatch {
    // Script reads this as a property, through Invoke with DISPATCH_PROPERTYGET; the interface has
    // no put_ members, so a match cannot be changed from the page.
    virtual HRESULT get_pageNo(LONG* pVal) = 0;
    virtual HRESULT get_x0(float* pVal) = 0;
    virtual HRESULT get_y0(float* pVal) = 0;
    virtual HRESULT get_x1(float* pVal) = 0;
    virtual HRESULT get_y1(float* pVal) = 0;
};
// The other result object's members come with its methods.
struct IPreviewSignature : public IDispatch {};

// The control's script interface, in dispatch-id order. Optional parameters are VARIANTs.
struct IAxPDFViewer : public IDispatch {
    // Settings (0x1 - 0x17).
    virtual HRESULT ToggleToolbar(VARIANT_BOOL bShow) = 0;
    // VARIANT_TRUE is -1, not 1, so an implementation has to test bShow against VARIANT_FALSE
    // rather than compare it with TRUE.
    virtual HRESULT ToggleButton_SaveAs(VARIANT_BOOL bShow) = 0;
    virtual HRESULT ToggleButton_Print(VARIANT_BOOL bShow) = 0;
    virtual HRESULT EnableCueBanner(VARIANT_BOOL bEnable) = 0;
    // A three-way choice, not a flag: 0, 1 and 2 are SBP_DISABLE, SBP_ENABLE and SBP_PERSIST. A
    // script's True converted to LONG is -1, which is none of them.
    virtual HRESULT EnableSidebar(LONG nPolicy) = 0;
    // Uses its own three constants, from DISABLE_REMOVE_MENU (0) to ENABLE_PRE_REMOVE_EVENT (2);
    // the control starts with 0.
    virtual HRESULT EnableRemoveSignature(LONG nPolicy) = 0;
    virtual HRESULT EnableCopyContent(VARIANT_BOOL bEnable) = 0;
    // The control's field for this list starts as null, so code that reads it through SM2CSPList()
    // has to allow for a list that was never set.
    virtual HRESULT SetSM2CSPList(BSTR strSM2CSPList) = 0;
    virtual HRESULT SetPKCS11Module(BSTR strP11Module) = 0;
    virtual HRESULT SetConnectTimeout(LONG nMilliseconds) = 0;
    virtual HRESULT SetTimestampServer(BSTR strURL) = 0;
    virtual HRESULT SetSignatureHashAlg(BSTR strHashAlg) = 0;
    virtual HRESULT SetImageBehindText(VARIANT_BOOL bEnable) = 0;
    virtual HRESULT CompatibleWith2ndGenerationKey(VARIANT_BOOL bEnable) = 0;
    // This is the fifteenth settings method, yet the group's ids run from 0x1 to 0x17, which is 23
    // numbers. An id therefore cannot be worked out from a method's position in the interface.
    virtual HRESULT SetSubFilter(LONG nPolicy) = 0;
    // Documents (0x20 - 0x26).
    virtual HRESULT OpenLocalFile(BSTR strPath) = 0;
    // An optional argument that script leaves out arrives as VT_ERROR with DISP_E_PARAMNOTFOUND,
    // so strCookie must not be read as a BSTR unchecked.
    virtual HRESULT OpenWebFile(BSTR strURL, VARIANT strCookie) = 0;
    virtual HRESULT UploadCurrentFile(BSTR strURL, VARIANT strCookie, BSTR* pstrResponse) = 0;
    virtual HRESULT GetFilePath(BSTR* pstrPath) = 0;
    virtual HRESULT CloseFile() = 0;
    // The control holds request headers as a curl_slist but the request body as a single string,
    // so there is room for several headers and for one body.
    virtual HRESULT AddHttpRequestHeader(BSTR strHeader) = 0;
    virtual HRESULT SetHttpRequestBody(BSTR strBody) = 0;
    // Pages (0x30 - 0x39).
    virtual HRESULT GetPageCount(LONG* pnPageCount) = 0;
    virtual HRESULT GetCurrentPageNo(LONG* pnPageNo) = 0;
    virtual HRESULT GetPageWidth(LONG nPageNo, float* pfWidth) = 0;
    virtual HRESULT GetPageHeight(LONG nPageNo, float* pfHeight) = 0;
    virtual HRESULT GoToPage(LONG nPageNo) = 0;
    virtual HRESULT GoToPrevPage() = 0;
    virtual HRESULT GoToNextPage() = 0;
    virtual HRESULT GoToFirstPage() = 0;
    virtual HRESULT GoToLastPage() = 0;
    virtual HRESULT GoToBookmark(BSTR strTitle) = 0;
    // View (0x40 - 0x46).
    virtual HRESULT ZoomOut() = 0;
    virtual HRESULT ZoomIn() = 0;
    virtual HRESULT ZoomTo(float fFactor) = 0;
    virtual HRESULT ZoomValue(float* pfFactor) = 0;
    virtual HRESULT ViewRotateLeft() = 0;
    // CAxPDFViewer overrides this under the same spelling. Renaming it on one side only breaks the
    // build, because the override then matches nothing.
    virtual HRESULT ViewRotateRigth() = 0;
    virtual HRESULT GetViewRotation(LONG* pnRotation) = 0;
    // Extend screen and handwriting (0x50 - 0x57).
    virtual HRESULT DuplicateDocToExtendScreen() = 0;
    virtual HRESULT RemoveDocOnExtendScreen() = 0;
    virtual HRESULT GetExtendScreenWidth(LONG* pnWidth) = 0;
    virtual HRESULT GetExtendScreenHeight(LONG* pnHeight) = 0;
    virtual HRESULT SetHandwritingDialogPosition(LONG x, LONG y, LONG nWidth, LONG nHeight) = 0;
    virtual HRESULT SetHandwritingDialogTransparent(LONG nAlpha) = 0;
    virtual HRESULT OpenHandwritingDialog(LONG nPenWidth, BSTR* pstrWritingImage) = 0;
    virtual HRESULT GetHandwritingData(BSTR* pstrWritingData) = 0;
    // Signer (0x60 - 0x64).
    virtual HRESULT SelectSignCert(BSTR strSubjectFilter, BSTR strIssuerFilter, BSTR strCertSN,
                                   BSTR strAlgorithm) = 0;
    // The control has one signer field, m_pSigner, so its signing state describes a single signer
    // at a time, not a set to choose from.
    virtual HRESULT SetSignCert(BSTR strBase64PrivCert, BSTR strPassword) = 0;
    // IPDFSignature has a member with the same name and parameters, but that one is asked of a
    // signature object and this one of the control.
    virtual HRESULT GetSignCertInfo(BSTR strType, BSTR* pstrInfo) = 0;
    virtual HRESULT SetUseExternalSigner(BSTR strSignAlg, VARIANT strBase64SM2PubCert,
                                         VARIANT strUserParam) = 0;
    virtual HRESULT SignHashPKCS7(BSTR strSignAlg, BSTR strHashAlg, BSTR strBase64Hash,
                                  VARIANT_BOOL bAttached, VARIANT strUserParam,
                                  BSTR* pstrSignature) = 0;
    // Placing signatures (0x70 - 0x78).
    virtual HRESULT DragToPlaceSignature() = 0;
    // The image is kept in the control beyond this call, and AddSignaturePosition later receives
    // it along with the queue.
    virtual HRESULT ClickToPlaceSignature(VARIANT strCursorImage) = 0;
    virtual HRESULT ResetMouseAction() = 0;
    // The rotation and flags count only as 32-bit integers: a rotation passed as the double 90.0
    // is taken as 0, the same as one left out.
    virtual HRESULT AddSignaturePosition(LONG nPageNo, float x, float y, VARIANT nRotation,
                                         VARIANT nFlags, VARIANT strIdentifier) = 0;
    virtual HRESULT GetSignaturePositionCount(LONG* pnCount) = 0;
    // The object comes back as a plain IDispatch, which script can use directly; a C++ caller
    // queries it for a more specific interface and releases it when done.
    virtual HRESULT GetSignaturePosition(LONG nIndex, IDispatch** objPreviewSignature) = 0;
    virtual HRESULT RemoveAllSignaturePositions() = 0;
    // Signing (0x80 - 0x86).
    virtual HRESULT ReadKeyImage(VARIANT strSealName, BSTR* pstrImage) = 0;
    virtual HRESULT SignFile_Invisible() = 0;
    // Text is given a rectangle by two corners, whereas the image variants below take a single
    // point and no size.
    virtual HRESULT SignFile_Text(LONG nPageNo, float x0, float y0, float x1, float y1,
                                  BSTR strText1, VARIANT strText2) = 0;
    virtual HRESULT SignFile_Image(LONG nPageNo, float x, float y, BSTR strImage) = 0;
    virtual HRESULT SignFile_KeyImage(LONG nPageNo, float x, float y, VARIANT strSealName) = 0;
    virtual HRESULT SignCrossPageSeal(LONG nType, BSTR strImage, LONG nFirstPage, LONG nLastPage,
                                      float fFirstPiece, float fLastPiece, float fOffset,
                                      VARIANT_BOOL bDuplex, VARIANT strSealName) = 0;
    // Signature fields (0x90 - 0x94).
    virtual HRESULT GetSigFieldCount(LONG* pnCount) = 0;
    // Fields are listed by index here but signed by name in the SignField_ methods, so this is the
    // step from one to the other.
    virtual HRESULT GetSigFieldName(LONG nIndex, BSTR* pstrFieldName) = 0;
    virtual HRESULT SignField_Text(BSTR strFieldName, BSTR strText1, VARIANT strText2) = 0;
    virtual HRESULT SignField_Image(BSTR strFieldName, BSTR strImage) = 0;
    virtual HRESULT SignField_KeyImage(BSTR strFieldName, VARIANT strSealName) = 0;
    // Signatures (0xa0 - 0xa3).
    virtual HRESULT GetSignatureCount(LONG* pnCount) = 0;
    virtual HRESULT VerifySignature(LONG nIndex, IDispatch** objSignature) = 0;
    virtual HRESULT RemoveLastSignature() = 0;
    virtual HRESULT RemoveAllSignatures() = 0;
    // Find (0xb0 - 0xb1).
    virtual HRESULT FindKeyword(BSTR strKeyword, VARIANT_BOOL bSensitive, LONG* pnCount) = 0;
    // The matches are kept in the control and belong to the last FindKeyword; a new search
    // replaces them, so an index from an earlier search no longer applies.
    virtual HRESULT GetFindResult(LONG nIndex, IDispatch** objResult) = 0;
    // Printers (0xc0 - 0xc2).
    virtual HRESULT GetDefaultPrinter(BSTR* pstrPrinterName) = 0;
    virtual HRESULT PrintFile(VARIANT strPrinterName, VARIANT strOptions) = 0;
    virtual HRESULT GetAllPrinters(LONG nFlags, BSTR* pstrPrinterNames) = 0;
    // The module (0xf01 - 0xf02).
    virtual HRESULT GetVersion(BSTR* pstrVersion) = 0;
    // The control stores one error code, not a history, so read the description straight after the
    // call that failed, before another result takes its place.
    virtual HRESULT GetLastErrorDesc(BSTR* pstrErrorDesc) = 0;
};

// The module's type library, registered with the server.
extern const TYPELIB_DESCRIPTION kPDFViewerTypeLib;
