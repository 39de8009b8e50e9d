/*
 * Switches the window into its two seal-placing modes, keeps the list of pending seal positions,
 * and gives scripts objects that describe single entries. Click placing loads an image, which the
 * caller keeps and passes to AddSignaturePosition; there each record takes its own reference to
 * it. The render thread walks the same records, so the list is changed under the document's lock,
 * while cache invalidation and repainting follow once the lock is released. A CPreviewSignature
 * copies the values of its entry and therefore stays valid after the list is cleared.
 */
#include "pdf/control/PlacingMethods.h"

#include "pdf/base/StrUtil.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/FzImgReader.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/RenderCache.h"
#include "pdf/signing/SealCursor.h"
#include "pdf/signing/SealImage.h"
#include "pdf/signing/SignatureHandlers.h"
#include "pdf/signing/SigningDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

using namespace zelvane::com;

namespace {

constexpr int kMouseIdle = 0;
constexpr int kMousePlacingSignature = 7;
constexpr int kAreaDrag = 1;
constexpr int kAreaClick = 3;

ErrorCode Failed(LPCWSTR lpwszFunction, LPCWSTR lpwszStep, LPCWSTR lpwszReason, ErrorCode nCode)
{
    TRACE_FAIL_W(lpwszFunction, lpwszStep, lpwszReason, nCode);
    return nCode;
}

// The rectangle of a position in page space, its corners in any order.
RectD PositionRect(const SigPos* pos)
{
    // Corners (30, 5) and (10, 25) give x 10, y 5, width 20 and height 20.
    return RectD{std::min(pos->x0, pos->x1), std::min(pos->y0, pos->y1),
                 std::fabs(pos->x1 - pos->x0), std::fabs(pos->y1 - pos->y0)};
}

// Holds the window's document library lock when there is a PDF document: the render thread walks
// the pending seals under it.
std::unique_lock<LibraryLock> LockDocument(PdfEngineImpl* engine)
{
    // The lock is returned by value and lasts as long as the caller's variable. Without an engine
    // the result is an empty unique_lock, which holds nothing and releases nothing.
    return engine != nullptr ? std::unique_lock<LibraryLock>(engine->Lock())
                             : std::unique_lock<LibraryLock>();
}

// The decoded bytes of a Base64 text (UTF-16).
ErrorCode DecodeBase64(LPCWSTR lpwszFunction, LPCWSTR lpwszText, std::unique_ptr<BYTE[]>* bytes,
                       DWORD* pcbBytes)
{
    LPSTR pszUtf8 = nullptr;
    DWORD cbUtf8 = 0;
    ErrorCode nCode = UTF16ToUTF8(lpwszText, &pszUtf8, &cbUtf8);
    // Owns the converted text from here on, so the early return below releases it too.
    std::unique_ptr<char[]> utf8(pszUtf8);
    if (nCode != VELM_OK) return Failed(lpwszFunction, u"UTF16ToUTF8", u"FAILED(hResult)", nCode);
    BYTE* pbData = nullptr;
    nCode = Base64DecodeEx(static_cast<int>(cbUtf8), &pbData, utf8.get(), pcbBytes);
    // Handed to the caller's pointer before the check, so whatever the decoder allocated is
    // released even when it fails.
    bytes->reset(pbData);
    if (nCode != VELM_OK)
        return Failed(lpwszFunction, u"Base64DecodeEx", u"FAILED(hResult)", nCode);
    return VELM_OK;
}

} // namespace

ErrorCode StartDragPlacing(WindowInfo* win, HWND hwndOwner)
{
    static constexpr WCHAR kFunction[] = u"StartDragPlacing";
    TraceHelper th(kFunction);
    win->signatureAreaMode = kAreaDrag;
    win->mouseAction = kMousePlacingSignature;
    // The mode is already set when the tips appear, and nothing they return changes the result.
    if (SigningTipsWanted()) Dialog_SigningTips(hwndOwner);
    return VELM_OK;
}

// Gives up the caller's reference and nulls its pointer, so a second call does nothing. Positions
// already added hold references of their own and keep their image.
void DropClickImage(WindowInfo* win, void** ppClickImage)
{
    if (*ppClickImage == nullptr) return;
    pdfsign::FreeImage(win, static_cast<fz_image*>(*ppClickImage));
    *ppClickImage = nullptr;
}

ErrorCode StartClickPlacing(WindowInfo* win, void** ppClickImage, LPCWSTR lpwszCursorImage)
{
    static constexpr WCHAR kFunction[] = u"StartClickPlacing";
    TraceHelper th(kFunction);
    // The previous image and cursor go before the new text is looked at. A failure further down
    // therefore leaves neither, and the mode and mouse action stay as they were before the call.
    DropClickImage(win, ppClickImage);
    delete win->cursorInfo;
    win->cursorInfo = nullptr;
    // Null or empty text is allowed: click placing then starts without an image.
    if (lpwszCursorImage != nullptr && lpwszCursorImage[0] != 0) {
        std::unique_ptr<BYTE[]> bytes;
        DWORD cbBytes = 0;
        ErrorCode nCode = DecodeBase64(kFunction, lpwszCursorImage, &bytes, &cbBytes);
        if (nCode != VELM_OK) return nCode;
        const ImageDataFormat eImageFormat =
            GfxFormatFromData(reinterpret_cast<const char*>(bytes.get()), cbBytes);
        // The format is judged from the decoded bytes, and other formats are turned away before a
        // cursor or image is made.
        if (eImageFormat != Img_PNG && eImageFormat != Img_JPEG)
            return Failed(kFunction, u"GfxFormatFromData",
                          u"Img_PNG != eImageFormet && Img_JPEG != eImageFormet",
                          PLACING_E_NOT_PNG_OR_JPEG);
        CursorInfo* pCursorInfo = nullptr;
        nCode = CreateCursorInfo(bytes.get(), cbBytes, &pCursorInfo);
        if (nCode != VELM_OK)
            return Failed(kFunction, u"CreateCursorInfo", u"FAILED(hResult)", nCode);
        // Holds the cursor until the image has loaded as well. The window's cursor and the
        // caller's image are thus set together or not at all, and a failed LoadImage frees the
        // cursor.
        std::unique_ptr<CursorInfo> cursorInfo(pCursorInfo);
        fz_image* image = nullptr;
        nCode = pdfsign::LoadImage(win, bytes.get(), cbBytes, &image);
        if (nCode != VELM_OK) return Failed(kFunction, u"LoadImage", u"FAILED(hResult)", nCode);
        *ppClickImage = image;
        win->cursorInfo = cursorInfo.release();
    }
    win->signatureAreaMode = kAreaClick;
    win->mouseAction = kMousePlacingSignature;
    // Both calls get only the window, so the mode and cursorInfo have to be stored in it first.
    UpdateSealCursor(win);
    GetSignatureCursor(win);
    return VELM_OK;
}

ErrorCode AddSignaturePosition(WindowInfo* win, Vec<SigPos*>* list, void* pClickImage, LONG nPageNo,
                               float x, float y, LONG nRotation, LONG nFlags,
                               LPCWSTR lpwszIdentifier)
{
    static constexpr WCHAR kFunction[] = u"AddSignaturePosition";
    TraceHelper th(kFunction);
    TraceNumberW(kFunction, u"nPageNo", nPageNo);
    TraceNumberW(kFunction, u"nRotation", nRotation);
    TraceNumberW(kFunction, u"nFlags", nFlags);
    // The window and its display model are used without a test: the caller must have made sure
    // that a document is loaded.
    DisplayModel* dm = win->dm;
    if (nPageNo < 1 || nPageNo > dm->PageCount())
        return Failed(kFunction, u"Check parameter(nPageNo).", u"!m_win->dm->ValidPageNo(nPageNo)",
                      E_INVALIDARG);
    // Page data: a centre that is no number has no place on the page.
    if (!std::isfinite(x) || !std::isfinite(y))
        return Failed(kFunction, u"Check parameter(x, y).", u"!isfinite(x) || !isfinite(y)",
                      E_INVALIDARG);
    // Negative angles and more than a full turn are accepted: -90 and 450 pass, 45 does not.
    // NormalizeRotation brings them to a common form below.
    if (nRotation % 90 != 0)
        return Failed(kFunction, u"Check nRotation", u"rotation % 90 != 0", E_INVALIDARG);
    // The flags are bits: a negative number sets bits beyond them.
    if (nFlags < 0 || nFlags > PEF_ALL)
        return Failed(kFunction, u"Check nFlags", u"flags > PEF_ALL", E_INVALIDARG);
    // Counts the entries already in the list, so a full list is refused before anything is
    // allocated for the new one.
    if (list->Size() >= kMaxSignaturePositions)
        return Failed(kFunction, u"Check SigPos max count.", u"m_vecSigPos.Count() >= 100000",
                      E_OUTOFMEMORY);
    const int rotation = NormalizeRotation(static_cast<int>(nRotation));
    if (dm->GetPdfPage(nPageNo, false) == nullptr)
        return Failed(kFunction, u"GetPdfPage()", u"NULL == page", E_INVALIDARG);
    const RectD bounds = dm->Engine()->PageMediabox(nPageNo);
    const auto* image = static_cast<fz_image*>(pClickImage);
    double cx = x, cy = y;
    // May move the centre, using the image, the rotation and the page size. The record stores the
    // adjusted values, so a script reading x and y back can get other numbers than it passed.
    KeepSealOnPage(image, rotation, bounds.dx, bounds.dy, &cx, &cy);

    // Zeroed memory matters here: identifier and image stay null unless set below, and both are
    // tested for null later.
    auto* pos = static_cast<SignaturePositionRecord*>(calloc(1, sizeof(SignaturePositionRecord)));
    if (pos == nullptr) return Failed(kFunction, u"calloc", u"NULL == pSigPos", E_OUTOFMEMORY);
    if (lpwszIdentifier != nullptr) {
        pos->identifier = str::Dup(lpwszIdentifier);
        if (pos->identifier == nullptr) {
            // Nothing else hangs on the record yet, so a plain free is enough; once it is in the
            // list, ClearSignaturePositions releases it with FreeSigPos.
            free(pos);
            return Failed(kFunction, u"wcsdup", u"NULL == identifier", E_OUTOFMEMORY);
        }
    }
    pos->pageNo = nPageNo;
    pos->x = static_cast<float>(cx);
    pos->y = static_cast<float>(cy);
    pos->rotation = rotation;
    pos->flags = nFlags;
    PdfEngineImpl* engine = pdfsign::WindowPdfEngine(win);
    {
        // The lock covers taking the image reference as well as the append, so the render thread
        // finds only finished records in the list.
        auto lock = LockDocument(engine);
        if (image != nullptr && engine != nullptr)
            pos->image = fz_keep_image(engine->Ctx(), const_cast<fz_image*>(image));
        // Works from the record alone, so centre, rotation and image must be filled in before it.
        // It has to run before the append, and PositionRect below reads the corners it leaves.
        CalculateSigPosRect(pos);
        SigPos* record = pos;
        list->Append(record);
    }
    // The trace drops the fraction: a centre of 120.7 is logged as 120, while the record keeps the
    // float.
    TraceNumberW(kFunction, u"x", static_cast<long long>(cx));
    TraceNumberW(kFunction, u"y", static_cast<long long>(cy));
    // A record without an image adds nothing to draw, so it needs no repaint. With one, the cached
    // area is invalidated before the repaint, which could otherwise show the page without the
    // seal.
    if (pos->image != nullptr) {
        dm->SetPendingSignature(list);
        if (gRenderCache != nullptr) gRenderCache->Invalidate(dm, nPageNo, PositionRect(pos));
        win->RepaintCanvas();
    }
    return VELM_OK;
}

void ClearSignaturePositions(WindowInfo* win, Vec<SigPos*>* list, bool repaint)
{
    TraceHelper th(u"ClearSignaturePositions");
    PdfEngineImpl* engine = pdfsign::WindowPdfEngine(win);
    // Pages and rectangles are copied out because the records are already freed when the cache is
    // invalidated.
    std::vector<std::pair<int, RectD>> areas;
    {
        auto lock = LockDocument(engine);
        fz_context* ctx = engine != nullptr ? engine->Ctx() : nullptr;
        for (size_t i = 0; i < list->Size(); ++i) {
            SigPos* pos = list->At(i);
            if (pos == nullptr) continue;
            if (repaint) areas.emplace_back(pos->pageNo, PositionRect(pos));
            // Runs under the lock, since the render thread could otherwise be reading the record.
            // The context is null when the window has no PDF engine.
            FreeSigPos(ctx, pos);
        }
        list->Clear();
    }
    // With repaint false the call ends here: records freed, list empty, cache and canvas
    // untouched.
    if (win == nullptr || !repaint) return;
    if (win->dm != nullptr && gRenderCache != nullptr)
        for (const auto& [pageNo, rect] : areas)
            gRenderCache->Invalidate(win->dm, pageNo, rect);
    // Comes after the invalidation, so the canvas is not filled again from cached areas that still
    // show the removed seals.
    win->RepaintCanvas();
}

ErrorCode RemoveAllSignaturePositions(WindowInfo* win, Vec<SigPos*>* list)
{
    static constexpr WCHAR kFunction[] = u"RemoveAllSignaturePositions";
    TraceHelper th(kFunction);
    // An empty list is an error for this method, whereas ClearSignaturePositions accepts one and
    // simply finds nothing to free.
    if (list->Size() == 0)
        return Failed(kFunction, u"Check element exist.", u"m_vecSigPos.Count() == 0",
                      PLACING_E_NO_POSITION);
    ClearSignaturePositions(win, list, true);
    return VELM_OK;
}

// --- PDFViewer.PreviewSignature ------------------------------------------------------------------

const InterfaceEntry* CPreviewSignature::Interfaces()
{
    using C = CPreviewSignature;
    // IDispatch is reached by way of IPreviewSignature, which derives from it. The empty entry
    // ends the table.
    static const InterfaceEntry table[] = {Entry<C, IPreviewSignature>(IID_IPreviewSignature),
                                           Entry<C, IDispatch, IPreviewSignature>(IID_IDispatch),
                                           Entry<C, IObjectSafety>(IID_IObjectSafety),
                                           {}};
    return table;
}

DispTable CPreviewSignature::Members()
{
    using C = CPreviewSignature;
    constexpr USHORT ret = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
    // Each VT type has to match the type its getter writes: VT_I4 for LONG, VT_R4 for float,
    // VT_BSTR for BSTR. The numbers are the DISPIDs callers bind to, so they must not be
    // reassigned.
    static const DispMember members[] = {
        {u"pageNo", 1, DISPATCH_PROPERTYGET, Call<C, &C::get_pageNo>, {{VT_I4, ret}}},
        {u"x", 2, DISPATCH_PROPERTYGET, Call<C, &C::get_x>, {{VT_R4, ret}}},
        {u"y", 3, DISPATCH_PROPERTYGET, Call<C, &C::get_y>, {{VT_R4, ret}}},
        {u"rotation", 4, DISPATCH_PROPERTYGET, Call<C, &C::get_rotation>, {{VT_I4, ret}}},
        {u"flags", 5, DISPATCH_PROPERTYGET, Call<C, &C::get_flags>, {{VT_I4, ret}}},
        {u"identifier", 6, DISPATCH_PROPERTYGET, Call<C, &C::get_identifier>, {{VT_BSTR, ret}}},
    };
    return members;
}

CPreviewSignature::CPreviewSignature()
{
    TraceHelper th(u"CPreviewSignature::CPreviewSignature");
}

CPreviewSignature::~CPreviewSignature()
{
    TraceHelper th(u"CPreviewSignature::~CPreviewSignature");
    free(m_pwszIdentifier);
    // Gives back the reference taken in Initialize; until then the object keeps its host alive.
    if (m_HostCtrl != nullptr) m_HostCtrl->Release();
}

ErrorCode CPreviewSignature::Initialize(IUnknown* pHost, PFN_SetHostLastError pfnSetLastError,
                                        const SigPos* pos)
{
    static constexpr WCHAR kFunction[] = u"CPreviewSignature::Initialize";
    TraceHelper th(kFunction);
    if (pHost == nullptr || pos == nullptr)
        return Failed(kFunction, u"Check parameter.", u"NULL == hostCtrl || NULL == pos",
                      E_INVALIDARG);
    // The copy is made before any member changes, so running out of memory leaves the object as it
    // was.
    LPWSTR identifier = nullptr;
    if (pos->identifier != nullptr && (identifier = str::Dup(pos->identifier)) == nullptr)
        return Failed(kFunction, u"wcsdup", u"NULL == identifier", E_OUTOFMEMORY);
    free(m_pwszIdentifier);
    m_pwszIdentifier = identifier;
    m_nPageNo = pos->pageNo;
    m_x = pos->x;
    m_y = pos->y;
    m_nRotation = pos->rotation;
    m_nFlags = pos->flags;
    // AddRef comes before the Release of the old host: if both are the same object, its count
    // cannot drop to zero in between.
    pHost->AddRef();
    if (m_HostCtrl != nullptr) m_HostCtrl->Release();
    m_HostCtrl = pHost;
    m_pfnSetLastError = pfnSetLastError;
    m_bInitialized = TRUE;
    return VELM_OK;
}

// Passes every code on to the host, success included, so a good read replaces an earlier error
// there. Without a host or callback the code is only returned.
HRESULT CPreviewSignature::Result(ErrorCode nCode)
{
    if (m_HostCtrl != nullptr && m_pfnSetLastError != nullptr) m_pfnSetLastError(m_HostCtrl, nCode);
    return nCode;
}

template <class T> HRESULT CPreviewSignature::Get(T* pVal, T value)
{
    // Returned directly, not through Result, so the host's last error stays unchanged. The other
    // failure sets the value to zero first.
    if (pVal == nullptr) return E_POINTER;
    *pVal = T{};
    if (!m_bInitialized)
        return Result(Failed(u"CPreviewSignature", u"Check is object initialized.",
                             u"FALSE == m_bInitialized", PREVIEW_E_NOT_INITIALIZED));
    *pVal = value;
    return Result(VELM_OK);
}

HRESULT CPreviewSignature::get_pageNo(LONG* pVal)
{
    return Get(pVal, m_nPageNo);
}
HRESULT CPreviewSignature::get_x(float* pVal)
{
    return Get(pVal, m_x);
}
HRESULT CPreviewSignature::get_y(float* pVal)
{
    return Get(pVal, m_y);
}
HRESULT CPreviewSignature::get_rotation(LONG* pVal)
{
    return Get(pVal, m_nRotation);
}
HRESULT CPreviewSignature::get_flags(LONG* pVal)
{
    return Get(pVal, m_nFlags);
}

// Does not use Get because the string has to be allocated for each call; the caller owns the copy.
HRESULT CPreviewSignature::get_identifier(BSTR* pVal)
{
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    if (!m_bInitialized)
        return Result(Failed(u"CPreviewSignature", u"Check is object initialized.",
                             u"FALSE == m_bInitialized", PREVIEW_E_NOT_INITIALIZED));
    *pVal = SysAllocString(m_pwszIdentifier != nullptr ? m_pwszIdentifier : u"");
    // A position without an identifier reads as an empty string, so null here can only mean that
    // the allocation failed.
    return Result(*pVal != nullptr ? VELM_OK : E_OUTOFMEMORY);
}

ErrorCode NewPreviewSignature(IUnknown* pHost, PFN_SetHostLastError pfnSetLastError,
                              const Vec<SigPos*>* list, LONG nIndex, IDispatch** ppObject)
{
    static constexpr WCHAR kFunction[] = u"GetSignaturePosition";
    *ppObject = nullptr;
    // The index counts from 0, unlike page numbers: with three positions 0 to 2 are valid and 3 is
    // refused. An empty list refuses every index.
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= list->Size())
        return Failed(kFunction, u"Check parameter(nIndex).",
                      u"nIndex < 0 || nIndex >= (LONG)m_vecSigPos.Count()", E_INVALIDARG);
    ComObject<CPreviewSignature>* pObject = nullptr;
    HRESULT hr = ComObject<CPreviewSignature>::Create(&pObject);
    if (FAILED(hr))
        return Failed(kFunction, u"CComObject::CreateInstance()", u"FAILED(hResult)", hr);
    hr = pObject->Initialize(pHost, pfnSetLastError, list->At(static_cast<size_t>(nIndex)));
    if (FAILED(hr)) {
        // Drops the reference obtained from Create, which destroys the object. On success that
        // same reference passes to the caller through *ppObject, so there is no further AddRef.
        pObject->Release();
        return Failed(kFunction, u"Initialize()", u"FAILED(hResult)", hr);
    }
    *ppObject = static_cast<IPreviewSignature*>(pObject);
    return VELM_OK;
}
