/*
 * Supplies the DPI lookups, window placement, image loading, text drawing and geometry that the
 * dialogs share. No function keeps state between calls: the DPI a caller gets from GetWindowDPI is
 * handed back to the metric and layout functions, and the layout functions are plain arithmetic
 * that needs no window. The DPI functions of User32 are looked up by name at run time, with an
 * older call behind each. Images from resources go through LoadImageFromResource to
 * LoadImageFromData, which gives GDI+ its own copy of the bytes.
 */
#include "sdk/access/ui/FoundationLibrary.h"

#include "platform/core/LastError.h"
#include "platform/loader/LibLoader.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Looked up at each call, so a system without the function falls back.
template <typename Fn, typename... Args> bool CallUser32(LPCSTR pszName, int& nResult, Args... args)
{
    // The load only adds a reference to User32, and FreeLibrary drops it again. When the name is
    // missing, nResult stays as the caller set it; true says that the function ran, not that its
    // value is usable.
    HMODULE hUser32 = LoadLibraryW(u"User32.dll");
    if (hUser32 == nullptr) return false;
    auto pfn = reinterpret_cast<Fn>(GetProcAddress(hUser32, pszName));
    if (pfn != nullptr) nResult = static_cast<int>(pfn(args...));
    FreeLibrary(hUser32);
    return pfn != nullptr;
}

} // namespace

int GetWindowDPI(HWND hWnd)
{
    if (hWnd == nullptr) {
        TRACE_FAIL_W(u"GetWindowDPI", u"Check Parameters", u"hWnd == NULL", E_INVALIDARG);
        return USER_DEFAULT_SCREEN_DPI;
    }
    int nDPI = 0;
    if (CallUser32<UINT (*)(HWND)>("GetDpiForWindow", nDPI, hWnd)) return nDPI;
    HDC hDC = GetDC(hWnd);
    if (hDC == nullptr) {
        TRACE_FAIL_W(u"GetWindowDPI", u"GetDC", u"hDC == NULL", ConvertLastError(GetLastError()));
        return USER_DEFAULT_SCREEN_DPI;
    }
    // The fallback reads the horizontal DPI of the window's device context, which has to go back
    // through ReleaseDC with the same window.
    nDPI = GetDeviceCaps(hDC, LOGPIXELSX);
    ReleaseDC(hWnd, hDC);
    return nDPI;
}

int GetSystemMetricsWithDpi(int nIndex, int nDPI)
{
    int nValue = 0;
    // A zero from the DPI-aware call counts as a failure, so the unscaled metric is tried before a
    // zero is returned.
    if (CallUser32<int (*)(int, UINT)>("GetSystemMetricsForDpi", nValue, nIndex,
                                       static_cast<UINT>(nDPI)) &&
        nValue != 0)
        return nValue;
    nValue = GetSystemMetrics(nIndex);
    if (nValue == 0)
        TRACE_FAIL_W(u"GetSystemMetricsWithDpi", u"GetSystemMetrics", u"0 == nValue", E_FAIL);
    return nValue;
}

int GetMonitorHeight(HWND hWnd)
{
    HMONITOR hMonitor = hWnd != nullptr ? MonitorFromWindow(hWnd, MONITOR_DEFAULTTONEAREST)
                                        : MonitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY);
    // GetMonitorInfoW needs cbSize filled in first. A failure gives height 0, for which
    // GetCertificateListRows still allows one row.
    MONITORINFO mi{sizeof mi, {}, {}, 0};
    if (!GetMonitorInfoW(hMonitor, &mi)) return 0;
    return mi.rcMonitor.bottom - mi.rcMonitor.top;
}

void CenterDialogOverParent(HWND hDlg, HWND hWndParent)
{
    HWND hParent = hWndParent != nullptr ? hWndParent : GetDesktopWindow();
    RECT rcDlg, rcParent;
    GetWindowRect(hDlg, &rcDlg);
    GetClientRect(hParent, &rcParent);
    // A client rectangle starts at 0,0 in its own coordinates, so its corner is converted to
    // screen coordinates first. With a client area 800 wide that starts at x = 100 and a dialog
    // 400 wide, x becomes 100 + (800 - 400) / 2 = 300.
    POINT origin{rcParent.left, rcParent.top};
    ClientToScreen(hParent, &origin);
    int x = origin.x + ((rcParent.right - rcParent.left) - (rcDlg.right - rcDlg.left)) / 2;
    int y = origin.y + ((rcParent.bottom - rcParent.top) - (rcDlg.bottom - rcDlg.top)) / 2;
    SetWindowPos(hDlg, nullptr, x, y, 0, 0,
                 SWP_ASYNCWINDOWPOS | SWP_SHOWWINDOW | SWP_NOZORDER | SWP_NOSIZE);
}

ErrorCode LoadImageFromData(DWORD dwImageDataSize, const BYTE* pImageData, Gdiplus::Image** ppImage)
{
    TraceHelper th(u"_LoadImageFromData");
    if (ppImage == nullptr || pImageData == nullptr || dwImageDataSize == 0) {
        TRACE_FAIL_W(u"_LoadImageFromData", u"Check Parameters",
                     u"pImageData == NULL || dwImageDataSize == 0", E_INVALIDARG);
        return E_INVALIDARG;
    }
    *ppImage = nullptr;
    HGLOBAL hMemoryObject = GlobalAlloc(GMEM_FIXED, dwImageDataSize);
    if (hMemoryObject == nullptr) {
        ErrorCode nResult = ConvertLastError(GetLastError());
        TRACE_FAIL_W(u"_LoadImageFromData", u"GlobalAlloc", u"hMemoryObject == NULL", nResult);
        return nResult;
    }
    std::memcpy(GlobalLock(hMemoryObject), pImageData, dwImageDataSize);
    GlobalUnlock(hMemoryObject);
    // The image keeps the stream, and the stream the block, until the image is deleted.
    IStream* pStream = nullptr;
    // TRUE hands the block to the stream, which frees it at its last release; only when this call
    // fails does the block still have to be freed here.
    HRESULT hr = CreateStreamOnHGlobal(hMemoryObject, TRUE, &pStream);
    if (FAILED(hr)) {
        GlobalFree(hMemoryObject);
        TRACE_FAIL_W(u"_LoadImageFromData", u"CreateStreamOnHGlobal", u"FAILED(hr)", hr);
        return hr;
    }
    *ppImage = Gdiplus::Image::FromStream(pStream);
    // Drops this function's own reference; from here on the image alone decides how long the
    // stream lives.
    pStream->Release();
    if (*ppImage == nullptr) {
        TRACE_FAIL_W(u"_LoadImageFromData", u"Image::FromStream", u"*ppImage == NULL", E_POINTER);
        return E_POINTER;
    }
    return VELM_OK;
}

ErrorCode LoadImageFromResource(HINSTANCE hInstance, UINT uID, Gdiplus::Image** ppImage)
{
    // The failures ahead of LoadImageFromData leave *ppImage as it was, so a caller has to look at
    // the result before the pointer.
    HRSRC hResource = FindResourceW(hInstance, MAKEINTRESOURCEW(uID), u"PNG");
    if (hResource == nullptr) {
        ErrorCode nResult = ConvertLastError(GetLastError());
        TRACE_FAIL_W(u"LoadImageFromResource", u"FindResourceW", u"hResource == NULL", nResult);
        return nResult;
    }
    DWORD dwResSize = SizeofResource(hInstance, hResource);
    if (dwResSize == 0) {
        ErrorCode nResult = ConvertLastError(GetLastError());
        TRACE_FAIL_W(u"LoadImageFromResource", u"SizeofResource", u"dwResSize == 0", nResult);
        return nResult;
    }
    // The resource memory belongs to the module and is not freed here.
    auto* lpResData = static_cast<const BYTE*>(LockResource(LoadResource(hInstance, hResource)));
    if (lpResData == nullptr) {
        ErrorCode nResult = ConvertLastError(GetLastError());
        TRACE_FAIL_W(u"LoadImageFromResource", u"LoadResource", u"lpResData == NULL", nResult);
        return nResult;
    }
    ErrorCode nResult = LoadImageFromData(dwResSize, lpResData, ppImage);
    if (nResult != VELM_OK)
        TRACE_FAIL_W(u"LoadImageFromResource", u"_LoadImageFromData", u"", nResult);
    return nResult;
}

void DrawTextWithFont(LPCWSTR lpwszFaceName, HDC hDC, LPCWSTR lpwszText, int nLeft, int nTop,
                      int nRightLimit, int nCharWidth, int nHeight, COLORREF crColor)
{
    LOGFONTW lf{};
    GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof lf, &lf);
    lf.lfWidth = nCharWidth;
    lf.lfHeight = nHeight;
    lf.lfWeight = FW_NORMAL;
    if (lpwszFaceName != nullptr) {
        // Cuts the face name to 31 characters, which leaves room for the terminator in the 32 of
        // LF_FACESIZE.
        size_t n = 0;
        while (n < LF_FACESIZE - 1 && lpwszFaceName[n] != 0)
            ++n;
        std::copy_n(lpwszFaceName, n, lf.lfFaceName);
        lf.lfFaceName[n] = 0;
    }
    HFONT hFont = CreateFontIndirectW(&lf);
    HGDIOBJ hOldFont = SelectObject(hDC, hFont);
    SetTextColor(hDC, crColor);
    SetBkMode(hDC, TRANSPARENT);
    // DT_CALCRECT only measures, growing rc from 0,0 to the size of the text; then rc is moved
    // into place. Text 300 wide at nLeft 80 with a limit of 265 gets 80 to 265, and the second
    // call clips what lies beyond.
    RECT rc{0, 0, 0, 0};
    DrawTextW(hDC, lpwszText, -1, &rc, DT_CALCRECT);
    OffsetRect(&rc, nLeft, nTop);
    if (nRightLimit > 0 && rc.right >= nRightLimit) rc.right = nRightLimit;
    DrawTextW(hDC, lpwszText, -1, &rc, 0);
    // The old font goes back first, because a font still selected into a device context cannot be
    // deleted.
    SelectObject(hDC, hOldFont);
    DeleteObject(hFont);
}

CertificateRowLayout GetCertificateRowLayout(int nDPI, BOOL bVistaOrLater, int nFrameWidth,
                                             int nFrameHeight)
{
    CertificateRowLayout l{};
    l.nRowHeight = ScaleForDpi(80, nDPI);
    // The picture's 2-pixel offset is not scaled.
    int nPicture = ScaleForDpi(16, nDPI) - 2, nSide = ScaleForDpi(48, nDPI);
    l.rcPicture = RECT{nPicture, nPicture, nPicture + nSide, nPicture + nSide};
    // Both frame coordinates come from the frame's height.
    int nFrame = (80 - nFrameHeight) / 2 * nDPI / 96;
    // The margin is halved in whole pixels before scaling: a frame 51 high at 144 DPI gives (80 -
    // 51) / 2 = 14, then 14 * 144 / 96 = 21.
    l.rcFrame =
        RECT{nFrame, nFrame, nFrame + nFrameWidth * nDPI / 96, nFrame + nFrameHeight * nDPI / 96};
    l.nTextLeft = ScaleForDpi(80, nDPI);
    l.nRightMargin = ScaleForDpi(15, nDPI);
    l.nNameTop = ScaleForDpi(5, nDPI);
    l.nIssuerTop = ScaleForDpi(25, nDPI);
    l.nSerialTop = ScaleForDpi(40, nDPI);
    l.nValidityTop = ScaleForDpi(55, nDPI);
    l.nNameCharWidth = ScaleForDpi(8, nDPI);
    l.nNameHeight = ScaleForDpi(bVistaOrLater ? 20 : 16, nDPI);
    l.nDetailCharWidth = ScaleForDpi(6, nDPI);
    l.nDetailHeight = ScaleForDpi(bVistaOrLater ? 18 : 14, nDPI);
    // Above 96 DPI the glyphs grow a little less than the row. At 144 DPI a name height of 20
    // becomes 30, then 27, and its character width of 8 becomes 12, then 11.
    if (nDPI > 96) {
        l.nNameCharWidth = l.nNameCharWidth * 95 / 100;
        l.nDetailCharWidth = l.nDetailCharWidth * 95 / 100;
        l.nNameHeight = l.nNameHeight * 90 / 100;
        l.nDetailHeight = l.nDetailHeight * 90 / 100;
    }
    return l;
}

int GetCertificateListRows(int nMonitorHeight, int nDPI, size_t nCertificates)
{
    int nRowHeight = ScaleForDpi(80, nDPI), nReserve = ScaleForDpi(500, nDPI);
    // Keeps the division below from a zero divisor: at a DPI of 1 the row height is already 80 /
    // 96 = 0.
    if (nRowHeight <= 0) return 0;
    // A monitor lower than the reserve still shows one row.
    int nRows = std::max((nMonitorHeight - nReserve) / nRowHeight, 1);
    // At 96 DPI a monitor 1080 high has room for (1080 - 500) / 80 = 7 rows, so ten certificates
    // show 7 and three show 3. Without certificates the result is 0.
    return static_cast<int>(std::min(static_cast<size_t>(nRows), nCertificates));
}

RECT GetSealImageRect(UINT nImageWidth, UINT nImageHeight, int nAreaWidth, int nAreaHeight)
{
    if (nAreaWidth <= 0 || nAreaHeight <= 0) return RECT{0, 0, 0, 0};
    // The ratios in single precision, the division wider: 100 / (400 / 300) stays below 75.
    float rw = static_cast<float>(nImageWidth) / static_cast<float>(nAreaWidth);
    float rh = static_cast<float>(nImageHeight) / static_cast<float>(nAreaHeight);
    int w = static_cast<int>(nImageWidth), h = static_cast<int>(nImageHeight);
    // The larger ratio decides, so the other side fits as well. An image of 100 x 400 in an area
    // of 300 x 200 has ratios 0.33 and 2: the height becomes 200, the width 50, and left is 125.
    if (rw > 1 || rh > 1) {
        if (rw >= rh) {
            w = nAreaWidth;
            h = static_cast<int>(static_cast<double>(nImageHeight) / rw);
        } else {
            h = nAreaHeight;
            w = static_cast<int>(static_cast<double>(nImageWidth) / rh);
        }
    }
    int left = (nAreaWidth - w) / 2, top = (nAreaHeight - h) / 2;
    return RECT{left, top, left + w, top + h};
}
