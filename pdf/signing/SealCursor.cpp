/*
 * Turns a seal image into a mouse pointer that matches the page's zoom. CreateCursorInfo decodes
 * the image, lays it over white and derives an AND and an XOR mask, keeping all three bitmaps in a
 * CursorInfo. UpdateSealCursor scales them for the window's zoom and builds the cursor, or loads
 * the resource cursor when that fails. The result sits in one process-wide handle, which is
 * destroyed before the next one is made, so a handle from CurrentSealCursor is good only until the
 * next update.
 */
#include "pdf/signing/SealCursor.h"

#include "pdf/engine/DisplayModel.h"
#include "platform/core/LastError.h"
#include "platform/resources/Resources.h"
#include "platform/ui/GdiPlus.h"
#include "platform/ui/ObjStream.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// The process-wide current seal cursor.
HCURSOR g_hSealCursor = nullptr;

// A channel's share of see-through: all three at least this value.
constexpr int kSeeThroughMin = 255 - 49;
// The resource cursor's side in pixels at zoom 1.
constexpr int kResourceCursorSide = 100;
constexpr double kPointsPerInch = 72;
// Used when the image states no resolution, as a factor can't be worked out by dividing by zero.
constexpr float kDefaultResolution = 96;
// The longest side of a seal cursor: beyond it the bitmaps would take hundreds of megabytes
// for a pointer that no screen shows whole.
constexpr double kMaxCursorSide = 4096;

ErrorCode FailedCall(LPCWSTR lpwszFunction, LPCWSTR lpwszStep, LPCWSTR lpwszReason)
{
    // The error is read before tracing, which could overwrite it. Call this right after the
    // failing function, for the same reason.
    const ErrorCode nCode = ConvertFailureLastError(GetLastError());
    TRACE_FAIL_W(lpwszFunction, lpwszStep, lpwszReason, nCode);
    return nCode;
}

// A bitmap deleted when the scope ends unless it was handed out.
class OwnedBitmap {
public:
    OwnedBitmap() = default;
    explicit OwnedBitmap(HBITMAP hbm) : m_hbm(hbm) {}
    ~OwnedBitmap()
    {
        if (m_hbm != nullptr) DeleteObject(m_hbm);
    }
    OwnedBitmap(const OwnedBitmap&) = delete;
    OwnedBitmap& operator=(const OwnedBitmap&) = delete;
    // For functions that return a bitmap through a pointer. Use it on an empty object only: a
    // bitmap already held would be overwritten without being deleted.
    HBITMAP* Put() { return &m_hbm; }
    HBITMAP Get() const { return m_hbm; }
    HBITMAP Release()
    {
        HBITMAP hbm = m_hbm;
        m_hbm = nullptr;
        return hbm;
    }

private:
    HBITMAP m_hbm = nullptr;
};

// The screen's device context for one scope.
class ScreenDC {
public:
    ScreenDC() : m_hdc(GetDC(nullptr)) {}
    ~ScreenDC()
    {
        if (m_hdc != nullptr) ReleaseDC(nullptr, m_hdc);
    }
    ScreenDC(const ScreenDC&) = delete;
    ScreenDC& operator=(const ScreenDC&) = delete;
    HDC Get() const { return m_hdc; }

private:
    HDC m_hdc;
};

bool BitmapSize(HBITMAP hbm, LONG* pnWidth, LONG* pnHeight)
{
    BITMAP bm{};
    if (hbm == nullptr || GetObjectW(hbm, sizeof bm, &bm) == 0) return false;
    *pnWidth = bm.bmWidth;
    *pnHeight = bm.bmHeight;
    return true;
}

BITMAPINFO TopDown32(LONG nWidth, LONG nHeight)
{
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = nWidth;
    // A negative height puts the top row first. With 32 bits a pixel the rows have no padding
    // either, so a plain array of width times height values fits exactly.
    bi.bmiHeader.biHeight = -nHeight;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    return bi;
}

// floor(c * a / 255) + 255 - a: the channel over white.
BYTE OverWhite(BYTE c, BYTE a)
{
    // The first term never exceeds a, so the sum stays within 255. For c 100 and a 128 it is 50 +
    // 127 = 177; a of 0 gives white, and a of 255 gives c unchanged.
    return static_cast<BYTE>(c * a / 255 + 255 - a);
}

// Every pixel over white with full alpha. The pixels are taken in one piece when the bitmap
// gives them, else one by one, columns outside and rows inside, an unreadable pixel taking the
// one before (opaque black for the first).
void FlattenOntoWhite(Gdiplus::Bitmap& image, INT nWidth, INT nHeight)
{
    const Gdiplus::Rect all{0, 0, nWidth, nHeight};
    Gdiplus::BitmapData data{};
    if (image.LockBits(&all, Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeWrite,
                       Gdiplus::PixelFormat32bppARGB, &data) == Gdiplus::Ok) {
        for (INT y = 0; y < nHeight; ++y) {
            // The stride is negative for a bitmap stored bottom-up, so the offset has to be
            // signed.
            auto* row = reinterpret_cast<Gdiplus::ARGB*>(static_cast<BYTE*>(data.Scan0) +
                                                         static_cast<ptrdiff_t>(y) * data.Stride);
            for (INT x = 0; x < nWidth; ++x) {
                const Gdiplus::Color c(row[x]);
                const BYTE a = c.GetA();
                row[x] = Gdiplus::Color::MakeARGB(255, OverWhite(c.GetR(), a),
                                                  OverWhite(c.GetG(), a), OverWhite(c.GetB(), a));
            }
        }
        // Writes the changed pixels back into the image; without it the lock would also stay in
        // place.
        image.UnlockBits(&data);
        return;
    }
    Gdiplus::Color previous(255, 0, 0, 0);
    for (INT x = 0; x < nWidth; ++x)
        for (INT y = 0; y < nHeight; ++y) {
            Gdiplus::Color pixel;
            if (image.GetPixel(x, y, &pixel) == Gdiplus::Ok) {
                const BYTE a = pixel.GetA();
                previous = Gdiplus::Color(255, OverWhite(pixel.GetR(), a),
                                          OverWhite(pixel.GetG(), a), OverWhite(pixel.GetB(), a));
            }
            image.SetPixel(x, y, previous);
        }
}

// Clears the handle as well, so nobody is given a destroyed cursor and GetSignatureCursor knows to
// build a new one.
void DestroyCurrentSealCursor()
{
    if (g_hSealCursor != nullptr) DestroyCursor(g_hSealCursor);
    g_hSealCursor = nullptr;
}

} // namespace

// The object owns its three bitmaps; whoever takes one out must not delete it.
CursorInfo::~CursorInfo()
{
    for (HBITMAP hbm : {hbmColor, hbmAnd, hbmXor})
        if (hbm != nullptr) DeleteObject(hbm);
}

// Copies the bytes into a memory block, decodes them through a stream over it and returns a bitmap
// without transparency. The outputs are written only on success, and the caller then owns the
// bitmap.
ErrorCode LoadBitmapFromData(const BYTE* pbData, UINT cbData, HBITMAP* phBitmap,
                             float* pfResolution)
{
    static constexpr WCHAR kFunction[] = u"LoadBitmapFromData";
    TraceHelper th(kFunction);
    if (pbData == nullptr || cbData == 0) {
        TRACE_FAIL_W(kFunction, u"Check parameter.", u"!pbData || 0 == cbData",
                     SEAL_CURSOR_E_IMAGE);
        return SEAL_CURSOR_E_IMAGE;
    }
    HGLOBAL hGlobal = GlobalAlloc(GMEM_FIXED, cbData);
    if (hGlobal == nullptr) return FailedCall(kFunction, u"GlobalAlloc", u"NULL == hGlobal");
    std::unique_ptr<const void, HGLOBAL (*)(HGLOBAL)> block(hGlobal, GlobalFree);
    void* pBlock = GlobalLock(hGlobal);
    if (pBlock == nullptr) return FailedCall(kFunction, u"GlobalLock", u"NULL == pBlock");
    std::memcpy(pBlock, pbData, cbData);
    GlobalUnlock(hGlobal);

    IStream* pRawStream = nullptr;
    // FALSE leaves the memory with the block variable; with TRUE it would be freed twice.
    const HRESULT hr = CreateStreamOnHGlobal(hGlobal, FALSE, &pRawStream);
    if (FAILED(hr) || pRawStream == nullptr) {
        const ErrorCode nCode = FAILED(hr) ? hr : E_FAIL;
        TRACE_FAIL_W(kFunction, u"CreateStreamOnHGlobal", u"FAILED(hr)", nCode);
        return nCode;
    }
    std::unique_ptr<IStream, void (*)(IStream*)> stream(pRawStream,
                                                        [](IStream* s) { s->Release(); });
    // GDI+ may go on reading from the stream for as long as the bitmap lives. The declaration
    // order sees to that: the image is destroyed first, then the stream, then the memory.
    std::unique_ptr<Gdiplus::Bitmap> image(Gdiplus::Bitmap::FromStream(stream.get()));
    if (!image || image->GetLastStatus() != Gdiplus::Ok || image->GetWidth() == 0) {
        TRACE_FAIL_W(kFunction, u"Bitmap::FromStream", u"Ok != GetLastStatus()",
                     SEAL_CURSOR_E_IMAGE);
        return SEAL_CURSOR_E_IMAGE;
    }
    const INT nWidth = static_cast<INT>(image->GetWidth());
    const INT nHeight = static_cast<INT>(image->GetHeight());
    // Page data: a seal wider or taller than the longest cursor is refused before its pixels
    // are decoded.
    if (nWidth > kMaxCursorSide || nHeight > kMaxCursorSide) {
        TRACE_FAIL_W(kFunction, u"Check image size.", u"nWidth or nHeight > 4096",
                     SEAL_CURSOR_E_IMAGE);
        return SEAL_CURSOR_E_IMAGE;
    }
    // Transparent areas have to become white here, because GetMaskBitmaps knows see-through pixels
    // by their near-white colour, not by alpha.
    FlattenOntoWhite(*image, nWidth, nHeight);
    HBITMAP hbm = nullptr;
    if (image->GetHBITMAP(Gdiplus::Color(255, 255, 255), &hbm) != Gdiplus::Ok || hbm == nullptr) {
        TRACE_FAIL_W(kFunction, u"GetHBITMAP", u"Ok != status", SEAL_CURSOR_E_IMAGE);
        return SEAL_CURSOR_E_IMAGE;
    }
    *pfResolution = image->GetVerticalResolution();
    *phBitmap = hbm;
    TraceNumberW(kFunction, u"nWidth", nWidth);
    TraceNumberW(kFunction, u"nHeight", nHeight);
    return VELM_OK;
}

// Splits the picture into the two masks a colour cursor needs. Windows ANDs the screen with the
// first and XORs the result with the second: white and black leave the screen as it is, while
// black and a colour show that colour. The caller owns both masks, which are handed out only once
// both are filled.
ErrorCode GetMaskBitmaps(HBITMAP hbmColor, HBITMAP* phbmAnd, HBITMAP* phbmXor)
{
    static constexpr WCHAR kFunction[] = u"GetMaskBitmaps";
    TraceHelper th(kFunction);
    LONG nWidth = 0, nHeight = 0;
    if (!BitmapSize(hbmColor, &nWidth, &nHeight))
        return FailedCall(kFunction, u"GetObject", u"0 == GetObject()");
    ScreenDC screen;
    if (screen.Get() == nullptr) {
        TRACE_FAIL_W(kFunction, u"GetDC", u"NULL == hDC", SEAL_CURSOR_E_MASKS);
        return SEAL_CURSOR_E_MASKS;
    }
    OwnedBitmap andMask(CreateCompatibleBitmap(screen.Get(), nWidth, nHeight));
    OwnedBitmap xorMask(CreateCompatibleBitmap(screen.Get(), nWidth, nHeight));
    if (andMask.Get() == nullptr || xorMask.Get() == nullptr) {
        TRACE_FAIL_W(kFunction, u"CreateCompatibleBitmap", u"NULL == hbmMask", SEAL_CURSOR_E_MASKS);
        return SEAL_CURSOR_E_MASKS;
    }
    BITMAPINFO bi = TopDown32(nWidth, nHeight);
    std::vector<DWORD> pixels(static_cast<size_t>(nWidth) * static_cast<size_t>(nHeight));
    std::vector<DWORD> ands(pixels.size());
    if (GetDIBits(screen.Get(), hbmColor, 0, static_cast<UINT>(nHeight), pixels.data(), &bi,
                  DIB_RGB_COLORS) != nHeight)
        return FailedCall(kFunction, u"GetDIBits", u"nLines != nHeight");
    for (size_t i = 0; i < pixels.size(); ++i) {
        // The fourth byte carries no colour and is dropped, so that shifting by 16 leaves red
        // alone.
        const DWORD p = pixels[i] & 0xFFFFFF;
        // The limit is 206 for each channel: 0xCECECE is see-through, while 0xFFFFCD stays visible
        // because its blue is 205. Light colours within a seal vanish by the same rule.
        const bool seeThrough = (p & 0xFF) >= kSeeThroughMin &&
                                ((p >> 8) & 0xFF) >= kSeeThroughMin && (p >> 16) >= kSeeThroughMin;
        ands[i] = seeThrough ? 0xFFFFFF : 0;
        pixels[i] = seeThrough ? 0 : p;
    }
    if (SetDIBits(screen.Get(), andMask.Get(), 0, static_cast<UINT>(nHeight), ands.data(), &bi,
                  DIB_RGB_COLORS) != nHeight ||
        SetDIBits(screen.Get(), xorMask.Get(), 0, static_cast<UINT>(nHeight), pixels.data(), &bi,
                  DIB_RGB_COLORS) != nHeight) {
        TRACE_FAIL_W(kFunction, u"SetDIBits", u"nLines != nHeight", SEAL_CURSOR_E_MASKS);
        return SEAL_CURSOR_E_MASKS;
    }
    *phbmAnd = andMask.Release();
    *phbmXor = xorMask.Release();
    return VELM_OK;
}

ErrorCode CreateCursorInfo(const BYTE* pbData, UINT cbData, CursorInfo** ppInfo)
{
    static constexpr WCHAR kFunction[] = u"CreateCursorInfo";
    TraceHelper th(kFunction);
    *ppInfo = nullptr;
    // These hold the bitmaps until the CursorInfo exists, so each early return frees whatever was
    // made so far.
    OwnedBitmap color, andMask, xorMask;
    float resolution = 0;
    ErrorCode nCode = LoadBitmapFromData(pbData, cbData, color.Put(), &resolution);
    if (nCode != VELM_OK) return nCode;
    nCode = GetMaskBitmaps(color.Get(), andMask.Put(), xorMask.Put());
    if (nCode != VELM_OK) return nCode;
    auto* pInfo =
        new (std::nothrow) CursorInfo(color.Get(), andMask.Get(), xorMask.Get(), resolution);
    if (pInfo == nullptr) {
        TRACE_FAIL_W(kFunction, u"new CursorInfo", u"NULL == pCursorInfo", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // The new object owns the same handles now. Without these releases they would be deleted at
    // the end of the function and again by the CursorInfo.
    color.Release();
    andMask.Release();
    xorMask.Release();
    *ppInfo = pInfo;
    return VELM_OK;
}

// Takes the address of the pointer so that it can be cleared, which makes a second call do
// nothing.
void FreeCursorInfo(CursorInfo** ppInfo)
{
    if (ppInfo == nullptr || *ppInfo == nullptr) return;
    delete *ppInfo;
    *ppInfo = nullptr;
}

CursorInfo* WindowCursorInfo(const WindowInfo* win)
{
    // Null as well when the window holds a cursor info of some other type.
    return win != nullptr ? dynamic_cast<CursorInfo*>(win->cursorInfo) : nullptr;
}

ErrorCode ZoomBitmap(HBITMAP hbm, double dFactor, HBITMAP* phbmZoomed)
{
    static constexpr WCHAR kFunction[] = u"ZoomBitmap";
    TraceHelper th(kFunction);
    LONG nWidth = 0, nHeight = 0;
    if (!BitmapSize(hbm, &nWidth, &nHeight))
        return FailedCall(kFunction, u"GetObject", u"0 == GetObject()");
    // The size is checked as double, before a conversion to int could overflow, and the negated
    // test also refuses a factor that is not a number. A 100 by 50 bitmap at 0.01 would be half a
    // pixel high and is refused.
    const double dWidth = nWidth * dFactor;
    const double dHeight = nHeight * dFactor;
    // An empty side, or one past the longest cursor, fails as a bitmap that cannot be made.
    if (!(dWidth >= 1 && dHeight >= 1 && dWidth <= kMaxCursorSide && dHeight <= kMaxCursorSide)) {
        // No system call has failed at this point, so the error code is chosen here instead of
        // being read from the system.
        const ErrorCode nCode = ConvertLastError(ERROR_NOT_ENOUGH_MEMORY);
        TRACE_FAIL_W(kFunction, u"Check zoomed size.", u"nWidth or nHeight out of range", nCode);
        return nCode;
    }
    // Fractions are cut off: 33 pixels at 1.5 become 49.
    const int nNewWidth = static_cast<int>(dWidth);
    const int nNewHeight = static_cast<int>(dHeight);
    ScreenDC screen;
    HDC hdcSrc = CreateCompatibleDC(screen.Get());
    HDC hdcDst = CreateCompatibleDC(screen.Get());
    std::unique_ptr<HDC__, BOOL (*)(HDC)> src(hdcSrc, DeleteDC), dst(hdcDst, DeleteDC);
    if (hdcSrc == nullptr || hdcDst == nullptr)
        return FailedCall(kFunction, u"CreateCompatibleDC", u"NULL == hDC");
    // Made to match the screen. A fresh memory context holds a one-bit bitmap, and matching that
    // would lose the colours.
    OwnedBitmap zoomed(CreateCompatibleBitmap(screen.Get(), nNewWidth, nNewHeight));
    if (zoomed.Get() == nullptr)
        return FailedCall(kFunction, u"CreateCompatibleBitmap", u"NULL == hbmZoomed");
    HGDIOBJ oldSrc = SelectObject(hdcSrc, hbm);
    HGDIOBJ oldDst = SelectObject(hdcDst, zoomed.Get());
    const BOOL ok =
        StretchBlt(hdcDst, 0, 0, nNewWidth, nNewHeight, hdcSrc, 0, 0, nWidth, nHeight, SRCCOPY);
    // Both bitmaps must leave the contexts before these are deleted: the source still belongs to
    // the caller, and the copy is about to be handed out or deleted.
    SelectObject(hdcSrc, oldSrc);
    SelectObject(hdcDst, oldDst);
    if (!ok) return FailedCall(kFunction, u"StretchBlt", u"FALSE == bResult");
    *phbmZoomed = zoomed.Release();
    return VELM_OK;
}

ErrorCode CreateCursorFromBitmap(HBITMAP hbmAnd, HBITMAP hbmXor, HCURSOR* phCursor)
{
    static constexpr WCHAR kFunction[] = u"CreateCursorFromBitmap";
    TraceHelper th(kFunction);
    LONG nWidth = 0, nHeight = 0;
    if (!BitmapSize(hbmAnd, &nWidth, &nHeight))
        return FailedCall(kFunction, u"GetObject", u"0 == GetObject()");
    // FALSE asks for a cursor instead of an icon, with the hot spot in the middle: 150 by 75
    // pixels give 75, 37. CreateIconIndirect copies the masks, so the caller still has to delete
    // its own.
    ICONINFO info{FALSE, static_cast<DWORD>(nWidth / 2), static_cast<DWORD>(nHeight / 2), hbmAnd,
                  hbmXor};
    HCURSOR hCursor = CreateIconIndirect(&info);
    if (hCursor == nullptr) return FailedCall(kFunction, u"CreateIconIndirect", u"NULL == hCursor");
    *phCursor = hCursor;
    return VELM_OK;
}

// Builds the cursor and also makes it the current one. The handle in phCursor is the same as the
// shared one, so the caller must not destroy it. The previous handle is overwritten, not
// destroyed, which is why UpdateSealCursor gets rid of it first.
ErrorCode CreateCursorByZoom(const CursorInfo* pInfo, double dFactor, HCURSOR* phCursor)
{
    static constexpr WCHAR kFunction[] = u"CreateCursorByZoom";
    TraceHelper th(kFunction);
    *phCursor = nullptr;
    if (pInfo == nullptr) {
        TRACE_FAIL_W(kFunction, u"Check parameter.", u"NULL == pCursorInfo", E_INVALIDARG);
        return E_INVALIDARG;
    }
    OwnedBitmap andMask, xorMask;
    ErrorCode nCode = VELM_OK;
    // Enlarging repeats pixels, so the two masks still match each other afterwards.
    if (dFactor >= 1) {
        nCode = ZoomBitmap(pInfo->hbmAnd, dFactor, andMask.Put());
        if (nCode == VELM_OK) nCode = ZoomBitmap(pInfo->hbmXor, dFactor, xorMask.Put());
    } else {
        // Shrinking merges pixels, so the masks are derived again from the shrunken colours. In
        // GDI's default stretch mode merged pixels are ANDed; done on each mask alone, a
        // see-through pixel beside a coloured one would give 0 in both and show up black.
        OwnedBitmap shrunk;
        nCode = ZoomBitmap(pInfo->hbmColor, dFactor, shrunk.Put());
        if (nCode == VELM_OK) nCode = GetMaskBitmaps(shrunk.Get(), andMask.Put(), xorMask.Put());
    }
    if (nCode == VELM_OK) nCode = CreateCursorFromBitmap(andMask.Get(), xorMask.Get(), phCursor);
    if (nCode == VELM_OK) g_hSealCursor = *phCursor;
    return nCode;
}

void UpdateSealCursor(WindowInfo* win)
{
    static constexpr WCHAR kFunction[] = u"UpdateSealCursor";
    TraceHelper th(kFunction);
    // Comes first because both ways below overwrite the handle.
    DestroyCurrentSealCursor();
    const float zoom = win != nullptr && win->dm != nullptr ? win->dm->GetZoomReal() : 1.0f;
    if (const CursorInfo* pInfo = WindowCursorInfo(win)) {
        const float dpi = pInfo->resolution > 0 ? pInfo->resolution : kDefaultResolution;
        HCURSOR hCursor = nullptr;
        // Gives the seal 72 screen pixels per inch at zoom 1. An image 200 pixels wide at 144 dpi
        // has a factor of 0.5 and becomes 100 pixels; at zoom 2 the factor is 1 and it keeps its
        // 200.
        const ErrorCode nCode = CreateCursorByZoom(pInfo, zoom * kPointsPerInch / dpi, &hCursor);
        TraceNumberW(kFunction, u"CreateCursorByZoom hResult", static_cast<DWORD>(nCode));
        // Any failure, including a seal that would get too small or too large, goes on to the
        // resource cursor.
        if (nCode == VELM_OK && hCursor != nullptr) return;
    }
    // Zoom 1.5 asks for 150 pixels; the limit is applied before the conversion to int.
    const int side = static_cast<int>(std::min<double>(zoom * kResourceCursorSide, kMaxCursorSide));
    // Loaded without LR_SHARED, so this cursor is ours to destroy, just like one built from a
    // seal.
    g_hSealCursor = static_cast<HCURSOR>(LoadImageW(
        ZelvaneThisModule(), MAKEINTRESOURCEW(IDC_SEAL_CURSOR), IMAGE_CURSOR, side, side, 0));
    if (g_hSealCursor == nullptr)
        TraceNumberW(kFunction, u"LoadImage error code", static_cast<long long>(GetLastError()));
}

HCURSOR CurrentSealCursor()
{
    return g_hSealCursor;
}

void GetSignatureCursor(WindowInfo* win)
{
    // Builds the cursor on first use only. A later change of zoom or seal shows once
    // UpdateSealCursor is called. If even the resource fails to load, the pointer stays as it is
    // and the next call tries again.
    if (g_hSealCursor == nullptr) UpdateSealCursor(win);
    if (g_hSealCursor != nullptr) SetCursor(g_hSealCursor);
}
