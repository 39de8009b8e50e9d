// The control's script methods for its settings, pages, zoom and rotation: the display and
// policy switches, the signing settings (kept for the signers the control makes and handed to
// the current one), the page queries and moves, and the view's zoom and rotation.
#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/StrUtil.h"
#include "pdf/control/ControlParams.h"
#include "pdf/control/MethodCall.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/signing/PKCS7Signer.h"
#include "pdf/signing/TimeStampClient.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/Commands.h"
#include "pdf/viewer/ExtendWindow.h"
#include "pdf/viewer/Sidebar.h"
#include "pdf/viewer/Toolbar.h"
#include "platform/core/WideString.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The colour key of image appearances drawn over the text: near-white becomes transparent. The
// control points at these and never frees them.
ColorKey g_colorKeyLow = {250, 250, 250};
// Upper end of the key: with the low end, each channel covers 250 to 255.
ColorKey g_colorKeyHigh = {255, 255, 255};
// Used only while images are drawn over the text; SetImageBehindText switches to 1.0 when they go
// behind it.
constexpr float kImageOpacity = 0.8f;

// A null BSTR is a valid empty string in COM, so both forms count as empty. Only the first
// character is read.
bool IsEmpty(BSTR s)
{
    return s == nullptr || *s == 0;
}

// The OpenSSL NID of a digest name in any case; 0 for a name the signers do not take.
int HashNIDByName(LPCWSTR name)
{
    // The numbers go to the signers unchanged, so a new digest needs its exact OpenSSL NID here as
    // well as its name.
    static const struct {
        const WCHAR* name;
        int nid;
    } kHashes[] = {
        {u"MD5", 4}, {u"SHA1", 64}, {u"SHA256", 672}, {u"SHA384", 673}, {u"SHA512", 674}};
    // Only case is ignored: "sha256" gives 672, while "SHA-256" matches no entry and gives 0. The
    // name must not be null, since _wcsicmp does not accept it; SetSignatureHashAlg rejects null
    // beforehand.
    for (const auto& h : kHashes)
        if (_wcsicmp(name, h.name) == 0) return h.nid;
    return 0;
}

} // namespace

// --- Display and policy -----------------------------------------------------------------------

HRESULT CAxPDFViewer::ToggleToolbar(VARIANT_BOOL bShow)
{
    // A guard that refuses is followed by Finish() without a code, while the other exits hand
    // their code to Finish. A new exit has to keep to this pattern.
    MethodCall call(this, u"CAxPDFViewer::ToggleToolbar");
    if (!call.WindowReady()) return call.Finish();
    // VARIANT_TRUE is -1, so a caller that passes 1 switches the toolbar off here.
    m_bShowToolbar = bShow == VARIANT_TRUE;
    // ShowOrHideToolbar takes no argument, so the new state has to be stored before it is called.
    if (gGlobalPrefs != nullptr) gGlobalPrefs->ShowToolbar = m_bShowToolbar != FALSE;
    ShowOrHideToolbar();
    // The extend window shows a copy of the canvas. InvalidateRect only marks the frame for
    // painting, and UpdateWindow paints it at once, so the layout change is drawn before the copy
    // is refreshed.
    if (m_win->hwndExtend != nullptr) {
        InvalidateRect(m_win->hwndFrame, nullptr, TRUE);
        UpdateWindow(m_win->hwndFrame);
        // With no document open there is no view port, and an empty rectangle is passed instead.
        const RectI view = m_win->dm != nullptr ? m_win->dm->viewPort : RectI{};
        const ErrorCode nCode = DuplicateToExtendWindow(m_win->hwndExtend, m_win->hwndCanvas, view);
        // Negative codes are failures, as with an HRESULT. By this point the toolbar has already
        // changed, and it stays changed when the copy fails.
        if (nCode < 0)
            return call.Finish(call.Fail(nCode, u"DuplicateToExtendWindow", u"FAILED(hResult)"));
    }
    return call.Finish(0);
}

// Entry 0 ("Save As") or 1 ("Print") of the toolbar shown or hidden, in every window.
HRESULT CAxPDFViewer::ToggleToolbarButton(LPCWSTR lpwszMethod, size_t nEntry, VARIANT_BOOL bShow)
{
    // nEntry indexes the button table without a check, so callers must pass a valid entry.
    MethodCall call(this, lpwszMethod);
    if (!call.WindowReady()) return call.Finish();
    // The assignment replaces the whole flags value, so the hidden flag is the only one an entry
    // can have afterwards. Here any non-zero bShow means show, unlike in ToggleToolbar.
    gToolbarButtons[nEntry].flags = bShow != 0 ? 0 : kToolbarHidden;
    UpdateToolbarButtonsState(m_win, true);
    UpdateToolbarPageText(m_win, -1, false);
    return call.Finish(0);
}

// The 0 here and the 1 in ToggleButton_Print are positions in gToolbarButtons; reordering that
// table means changing both.
HRESULT CAxPDFViewer::ToggleButton_SaveAs(VARIANT_BOOL bShow)
{
    return ToggleToolbarButton(u"CAxPDFViewer::ToggleButton_SaveAs", 0, bShow);
}

HRESULT CAxPDFViewer::ToggleButton_Print(VARIANT_BOOL bShow)
{
    return ToggleToolbarButton(u"CAxPDFViewer::ToggleButton_Print", 1, bShow);
}

HRESULT CAxPDFViewer::EnableCueBanner(VARIANT_BOOL bEnable)
{
    MethodCall call(this, u"CAxPDFViewer::EnableCueBanner");
    if (!call.WindowReady()) return call.Finish();
    m_bEnableCueBanner = bEnable == VARIANT_TRUE;
    // UpdateCueBanner is given only the window, so the setting is copied there first. The control
    // keeps its own copy as well.
    m_win->cueBannerEnabled = m_bEnableCueBanner != FALSE;
    UpdateCueBanner(m_win);
    return call.Finish(0);
}

HRESULT CAxPDFViewer::EnableSidebar(LONG nPolicy)
{
    MethodCall call(this, u"CAxPDFViewer::EnableSidebar");
    if (!call.WindowReady()) return call.Finish();
    // An unknown policy is refused before anything is stored, so the earlier policy stays in
    // force.
    if (SBP_DISABLE != nPolicy && SBP_ENABLE != nPolicy && SBP_PERSIST != nPolicy)
        return call.Finish(call.Fail(E_INVALIDARG, u"Check parameter(nPolicy).",
                                     u"(SBP_DISABLE != nPolicy && SBP_ENABLE != nPolicy && "
                                     u"SBP_PERSIST != nPolicy)"));
    m_nSidebarPolicy = static_cast<int>(nPolicy);
    // UpdateSidebar gets nothing but the window, so the policy must be on it before the call.
    m_win->sidebarPolicy = m_nSidebarPolicy;
    UpdateSidebar(m_win);
    return call.Finish(0);
}

HRESULT CAxPDFViewer::EnableRemoveSignature(LONG nPolicy)
{
    // There is no window guard here, so the policy can be chosen before a document or window
    // exists.
    MethodCall call(this, u"CAxPDFViewer::EnableRemoveSignature");
    if (DISABLE_REMOVE_MENU != nPolicy && ENABLE_REMOVE_MENU != nPolicy &&
        ENABLE_PRE_REMOVE_EVENT != nPolicy)
        return call.Finish(call.Fail(E_INVALIDARG, u"Check parameter(nPolicy).",
                                     u"(DISABLE_REMOVE_MENU != nPolicy && ENABLE_REMOVE_MENU != "
                                     u"nPolicy && ENABLE_PRE_REMOVE_EVENT != nPolicy)"));
    m_nRemoveSignaturePolicy = static_cast<int>(nPolicy);
    // Two of the three policies allow removal; the switch cannot tell them apart. The stored
    // m_nRemoveSignaturePolicy is what still distinguishes ENABLE_PRE_REMOVE_EVENT from
    // ENABLE_REMOVE_MENU.
    SetRemoveSignatureAllowed(m_nRemoveSignaturePolicy != DISABLE_REMOVE_MENU);
    return call.Finish(0);
}

HRESULT CAxPDFViewer::EnableCopyContent(VARIANT_BOOL bEnable)
{
    // Needs no window either; the setting is stored and passed on at once.
    MethodCall call(this, u"CAxPDFViewer::EnableCopyContent");
    m_bEnableCopyContent = bEnable == VARIANT_TRUE;
    SetCopySelectionAllowed(m_bEnableCopyContent != FALSE);
    return call.Finish(0);
}

// --- Signing settings -------------------------------------------------------------------------

HRESULT CAxPDFViewer::SetSM2CSPList(BSTR strSM2CSPList)
{
    MethodCall call(this, u"CAxPDFViewer::SetSM2CSPList");
    // Settings that signers depend on are changed only while this guard is held. When it cannot be
    // had, the method returns CONTROL_E_BUSY with the old value untouched.
    Exclusive run(this, call.Method());
    if (!run) return call.Finish(CONTROL_E_BUSY);
    if (IsEmpty(strSM2CSPList))
        return call.Finish(call.Fail(E_INVALIDARG, u"Check parameter(strSM2CSPList).",
                                     u"!strSM2CSPList || 0 == wcslen(strSM2CSPList)"));
    // The new list is built before the old one is freed, so running out of memory leaves the
    // previous list in place. The control owns the result and releases it with free.
    WCHAR* list = NormalizeNameList(strSM2CSPList);
    if (list == nullptr)
        return call.Finish(call.Fail(E_OUTOFMEMORY, u"str::Replace()", u"NULL == wszList"));
    free(m_strSM2CSPList);
    m_strSM2CSPList = list;
    return call.Finish(0);
}

// A null or empty name clears the choice, which brings back the configured or built-in module
// list. The current signer is not told, unlike with the hash, sub-filter and key compatibility
// settings.
HRESULT CAxPDFViewer::SetPKCS11Module(BSTR strP11Module)
{
    MethodCall call(this, u"CAxPDFViewer::SetPKCS11Module");
    Exclusive run(this, call.Method());
    if (!run) return call.Finish(CONTROL_E_BUSY);
    free(m_strP11Module);
    m_strP11Module = IsEmpty(strP11Module) ? nullptr : str::Dup(strP11Module);
    return call.Finish(0);
}

// The leading :: in the body is essential: an unqualified name would find this member first, and
// the method would call itself without end. The value is passed on without a range check of its
// own.
HRESULT CAxPDFViewer::SetConnectTimeout(LONG nMilliseconds)
{
    MethodCall call(this, u"CAxPDFViewer::SetConnectTimeout");
    ::SetConnectTimeout(nMilliseconds);
    return call.Finish(0);
}

HRESULT CAxPDFViewer::SetTimestampServer(BSTR strURL)
{
    MethodCall call(this, u"CAxPDFViewer::SetTimestampServer");
    // Any result other than VELM_OK is reported as an invalid argument, whatever the cause. The ::
    // again selects the free function rather than this method.
    if (::SetTimestampServer(strURL) != VELM_OK)
        return call.Finish(call.Fail(E_INVALIDARG, u"InternetCrackUrl", u"FALSE == bResult"));
    return call.Finish(0);
}

HRESULT CAxPDFViewer::SetSignatureHashAlg(BSTR strHashAlg)
{
    MethodCall call(this, u"CAxPDFViewer::SetSignatureHashAlg");
    Exclusive run(this, call.Method());
    if (!run) return call.Finish(CONTROL_E_BUSY);
    // Only null is caught here, because the name lookup cannot take it. An empty string passes on
    // to the lookup, matches nothing and is refused by the next check.
    if (strHashAlg == nullptr)
        return call.Finish(
            call.Fail(E_INVALIDARG, u"Check parameter(strHashAlg).", u"!strHashAlg"));
    const int nHashNID = HashNIDByName(strHashAlg);
    if (nHashNID == 0)
        return call.Finish(call.Fail(E_INVALIDARG, u"Check parameter(strHashAlg).", u"TRUE"));
    // The value is kept for signers made later and also given to the present one, so both use the
    // same digest: "SHA384" stores 673 in the control and in the signer.
    m_nHashNID = nHashNID;
    if (m_pSigner != nullptr) m_pSigner->SetHashNID(nHashNID);
    return call.Finish(0);
}

HRESULT CAxPDFViewer::SetImageBehindText(VARIANT_BOOL bEnable)
{
    MethodCall call(this, u"CAxPDFViewer::SetImageBehindText");
    // Behind the text, an image is drawn with no colour key and at opacity 1.0; over the text, the
    // near-white key and 0.8 apply. The four fields must change together, or an image would get
    // the treatment of the other mode.
    m_bImageBehindText = bEnable != 0;
    m_pColorKeyLow = m_bImageBehindText ? nullptr : &g_colorKeyLow;
    m_pColorKeyHigh = m_bImageBehindText ? nullptr : &g_colorKeyHigh;
    m_fImageOpacity = m_bImageBehindText ? 1.0f : kImageOpacity;
    return call.Finish(0);
}

HRESULT CAxPDFViewer::CompatibleWith2ndGenerationKey(VARIANT_BOOL bEnable)
{
    MethodCall call(this, u"CAxPDFViewer::CompatibleWith2ndGenerationKey");
    Exclusive run(this, call.Method());
    if (!run) return call.Finish(CONTROL_E_BUSY);
    m_bCompatible2GKey = bEnable == VARIANT_TRUE;
    // Without a signer the stored flag is enough, as it is kept for the next one.
    if (m_pSigner != nullptr) m_pSigner->SetCompatible2GKey(m_bCompatible2GKey);
    return call.Finish(0);
}

HRESULT CAxPDFViewer::SetSubFilter(LONG nPolicy)
{
    MethodCall call(this, u"CAxPDFViewer::SetSubFilter");
    Exclusive run(this, call.Method());
    if (!run) return call.Finish(CONTROL_E_BUSY);
    // The busy test comes first, so a bad policy on a busy control is answered with
    // CONTROL_E_BUSY, not E_INVALIDARG.
    if (0 != nPolicy && 1 != nPolicy)
        return call.Finish(call.Fail(E_INVALIDARG, u"Check parameter(nPolicy).",
                                     u"(0 != nPolicy && 1 != nPolicy)"));
    m_nSubFilter = static_cast<int>(nPolicy);
    if (m_pSigner != nullptr) m_pSigner->SetSubFilter(m_nSubFilter);
    return call.Finish(0);
}

// --- Pages ------------------------------------------------------------------------------------

HRESULT CAxPDFViewer::GetPageCount(LONG* pnPageCount)
{
    MethodCall call(this, u"CAxPDFViewer::GetPageCount");
    // The out-parameter is checked and zeroed before the document guard, so a caller that ignores
    // the result code still reads 0 when no document is loaded. The other getters below follow the
    // same order.
    if (pnPageCount == nullptr) return call.Finish(E_POINTER);
    *pnPageCount = 0;
    if (!call.DocumentLoaded()) return call.Finish();
    *pnPageCount = m_win->dm->engine->PageCount();
    return call.Finish(0);
}

HRESULT CAxPDFViewer::GetCurrentPageNo(LONG* pnPageNo)
{
    // Pages count from 1, so the 0 left by a failure cannot be taken for a page.
    MethodCall call(this, u"CAxPDFViewer::GetCurrentPageNo");
    if (pnPageNo == nullptr) return call.Finish(E_POINTER);
    *pnPageNo = 0;
    if (!call.DocumentLoaded()) return call.Finish();
    *pnPageNo = m_win->dm->CurrentPageNo();
    return call.Finish(0);
}

// The width or height in points of the page as its own rotation shows it.
HRESULT CAxPDFViewer::GetPageSize(LPCWSTR lpwszMethod, LONG nPageNo, bool bWidth, float* pfSize)
{
    MethodCall call(this, lpwszMethod);
    if (pfSize == nullptr) return call.Finish(E_POINTER);
    *pfSize = 0;
    if (!call.DocumentLoaded()) return call.Finish();
    // The range is tested on the LONG before it is narrowed to int. A number outside 1 to the page
    // count is an error here, whereas GoToPage pulls it into range.
    if (nPageNo < 1 || nPageNo > m_win->dm->PageCount())
        return call.Finish(call.Fail(E_INVALIDARG, u"Check is valid page number.",
                                     u"!m_win->dm->ValidPageNo(nPageNo)"));
    // The page info serves only as a check that the page can be described; the size itself comes
    // from the measured box below.
    const PageInfo* pPageInfo = m_win->dm->GetPageInfo(static_cast<int>(nPageNo));
    if (pPageInfo == nullptr)
        return call.Finish(
            call.Fail(CONTROL_E_VIEWER_START, u"GetPageInfo()", u"NULL == pPageInfo"));
    // A page the viewer has not measured yet is asked for its own size.
    const RectD box = m_win->dm->MeasuredPageBox(static_cast<int>(nPageNo));
    *pfSize = static_cast<float>(bWidth ? box.dx : box.dy);
    return call.Finish(0);
}

// A page of 595 by 842 points whose own rotation is 90 degrees has a width of 842 and a height of
// 595.
HRESULT CAxPDFViewer::GetPageWidth(LONG nPageNo, float* pfWidth)
{
    return GetPageSize(u"CAxPDFViewer::GetPageWidth", nPageNo, true, pfWidth);
}

HRESULT CAxPDFViewer::GetPageHeight(LONG nPageNo, float* pfHeight)
{
    return GetPageSize(u"CAxPDFViewer::GetPageHeight", nPageNo, false, pfHeight);
}

// Runs a move of the shown document after the two guards.
template <class Move> HRESULT CAxPDFViewer::MoveInDocument(LPCWSTR lpwszMethod, Move move)
{
    // The method name is passed in so that a failure is recorded under the script method called,
    // not under this helper.
    MethodCall call(this, lpwszMethod);
    if (!call.DocumentLoaded()) return call.Finish();
    // The move returns nothing, so a step that cannot go further, such as next on the last page,
    // still ends with code 0.
    move(m_win->dm);
    return call.Finish(0);
}

HRESULT CAxPDFViewer::GoToPage(LONG nPageNo)
{
    return MoveInDocument(u"CAxPDFViewer::GoToPage", [nPageNo](DisplayModel* dm) {
        // In a document of 12 pages, 0 and -5 go to page 1 and 99 goes to page 12. The clamp needs
        // at least one page, as its lower bound must not exceed the upper. The explicit LONG gives
        // the three arguments one type.
        const int pageNo = static_cast<int>(std::clamp<LONG>(nPageNo, 1, dm->PageCount()));
        dm->GoToPage(pageNo, 0, false, -1);
    });
}

HRESULT CAxPDFViewer::GoToPrevPage()
{
    return MoveInDocument(u"CAxPDFViewer::GoToPrevPage",
                          [](DisplayModel* dm) { dm->GoToPrevPage(0); });
}

HRESULT CAxPDFViewer::GoToNextPage()
{
    return MoveInDocument(u"CAxPDFViewer::GoToNextPage",
                          [](DisplayModel* dm) { dm->GoToNextPage(0); });
}

HRESULT CAxPDFViewer::GoToFirstPage()
{
    return MoveInDocument(u"CAxPDFViewer::GoToFirstPage",
                          [](DisplayModel* dm) { dm->GoToFirstPage(); });
}

HRESULT CAxPDFViewer::GoToLastPage()
{
    return MoveInDocument(u"CAxPDFViewer::GoToLastPage",
                          [](DisplayModel* dm) { dm->GoToLastPage(); });
}

HRESULT CAxPDFViewer::GoToBookmark(BSTR strTitle)
{
    MethodCall call(this, u"CAxPDFViewer::GoToBookmark");
    if (!call.DocumentLoaded()) return call.Finish();
    if (IsEmpty(strTitle))
        return call.Finish(call.Fail(E_INVALIDARG, u"Check parameter(strTitle).",
                                     u"!strTitle || 0 == wcslen(strTitle)"));
    // The outcome of the search is not passed back: the method ends with code 0 whether or not a
    // bookmark has that title.
    GoToBookmarkByTitle(m_win, strTitle);
    return call.Finish(0);
}

// --- Zoom and rotation ------------------------------------------------------------------------

namespace {

// Zoom limits in percent. ZoomIn and ZoomOut call the same NextZoomStep, and the limit they hand
// it sets the direction.
constexpr float kZoomInLimit = 6400.0f;
constexpr float kZoomOutLimit = 10.0f;

} // namespace

HRESULT CAxPDFViewer::ZoomOut()
{
    MethodCall call(this, u"CAxPDFViewer::ZoomOut");
    if (!call.DocumentLoaded()) return call.Finish();
    ZoomToSelection(m_win, m_win->dm->NextZoomStep(kZoomOutLimit), false, false);
    return call.Finish(0);
}

HRESULT CAxPDFViewer::ZoomIn()
{
    MethodCall call(this, u"CAxPDFViewer::ZoomIn");
    if (!call.DocumentLoaded()) return call.Finish();
    ZoomToSelection(m_win, m_win->dm->NextZoomStep(kZoomInLimit), false, false);
    return call.Finish(0);
}

HRESULT CAxPDFViewer::ZoomTo(float fFactor)
{
    MethodCall call(this, u"CAxPDFViewer::ZoomTo");
    if (!call.DocumentLoaded()) return call.Finish();
    // The check runs before the fit modes are separated, so it has to accept the ZOOM_FIT values
    // as well as percentages.
    if (!IsValidZoom(fFactor))
        return call.Finish(call.Fail(E_INVALIDARG, u"Check parameter.", u"!IsValidZoom(fFactor)"));
    // Comparing floats exactly works because a fit mode is one of these constants passed through
    // unchanged, never a computed number. Anything else is a plain percentage and takes the last
    // branch.
    if (fFactor == ZOOM_FIT_PAGE || fFactor == ZOOM_FIT_CONTENT)
        ChangeZoomLevel(m_win, fFactor, false);
    else if (fFactor == ZOOM_FIT_WIDTH)
        ChangeZoomLevel(m_win, fFactor, true);
    else
        ZoomToSelection(m_win, fFactor, true, false);
    return call.Finish(0);
}

// Gives the zoom as a percentage with the screen's scaling divided out: a real zoom of 1.5 at a
// dpiFactor of 1.5 gives 1.5 * 100 / 1.5 = 100.
HRESULT CAxPDFViewer::ZoomValue(float* pfFactor)
{
    MethodCall call(this, u"CAxPDFViewer::ZoomValue");
    if (pfFactor == nullptr) return call.Finish(E_POINTER);
    *pfFactor = 0;
    if (!call.DocumentLoaded()) return call.Finish();
    *pfFactor = m_win->dm->GetZoomReal() * 100 / m_win->dm->dpiFactor;
    return call.Finish(0);
}

HRESULT CAxPDFViewer::ViewRotateLeft()
{
    MethodCall call(this, u"CAxPDFViewer::ViewRotateLeft");
    if (!call.DocumentLoaded()) return call.Finish();
    // The angle is relative to the current rotation, so repeated calls add up.
    RotateBy(m_win, -90);
    return call.Finish(0);
}

HRESULT CAxPDFViewer::ViewRotateRigth()
{
    MethodCall call(this, u"CAxPDFViewer::ViewRotateRigth");
    if (!call.DocumentLoaded()) return call.Finish();
    RotateBy(m_win, 90);
    return call.Finish(0);
}

// 0 is both a valid rotation and the value left by a failure; only the result code tells them
// apart.
HRESULT CAxPDFViewer::GetViewRotation(LONG* pnRotation)
{
    MethodCall call(this, u"CAxPDFViewer::GetViewRotation");
    if (pnRotation == nullptr) return call.Finish(E_POINTER);
    *pnRotation = 0;
    if (!call.DocumentLoaded()) return call.Finish();
    *pnRotation = NormalizeRotation(m_win->dm->Rotation());
    return call.Finish(0);
}
