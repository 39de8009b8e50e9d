/*
 * Wraps Win32 calls for placing and sizing windows, scaling and drawing, copying data into and out
 * of COM streams, and finding system functions at run time. The helpers are largely independent,
 * though CenterDialog takes its bounds from GetWorkAreaRect and DpiScaled its factor from
 * GetDpiScale. OffscreenBuffer sets up a drawing surface when constructed, copies it out in Flush
 * and releases it when destroyed. The shared state is the function pointers in touch and uia: they
 * are null until their load function has run, and stay null where a library or export is absent,
 * so they need a test before use.
 */
#include "pdf/base/WinUtil.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "platform/core/WinError.h"
#include "platform/loader/LibLoader.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

// Picks the monitor that r overlaps most, or the nearest one when r lies off every screen; if that
// fails, the primary monitor's work area is returned.
RectI GetWorkAreaRect(RectI r)
{
    RECT rc = r.ToRECT();
    HMONITOR monitor = MonitorFromRect(&rc, MONITOR_DEFAULTTONEAREST);
    MONITORINFO info{};
    // GetMonitorInfoW fails unless cbSize holds the structure's size.
    info.cbSize = sizeof info;
    if (monitor != nullptr && GetMonitorInfoW(monitor, &info)) return RectI::FromRECT(info.rcWork);
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    return RectI::FromRECT(work);
}

RectI GetMonitorRect(HWND hwnd)
{
    HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (monitor != nullptr && GetMonitorInfoW(monitor, &info))
        return RectI::FromRECT(info.rcMonitor);
    return RectI{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

void CenterDialog(HWND hDlg, HWND hParent)
{
    if (hParent == nullptr) hParent = GetParent(hDlg);
    if (hParent == nullptr) hParent = GetDesktopWindow();
    RECT rcDialog{}, rcParent{};
    GetWindowRect(hDlg, &rcDialog);
    GetWindowRect(hParent, &rcParent);
    RectI dialog = RectI::FromRECT(rcDialog);
    RectI parent = RectI::FromRECT(rcParent);
    int x = parent.x + (parent.dx - dialog.dx) / 2;
    int y = parent.y + (parent.dy - dialog.dy) / 2;
    // The work area is looked up for the centred position, so the clamping uses the monitor the
    // dialog would land on. With a work area from 0 to 1040, y 900 and height 300 become y 740.
    RectI work = GetWorkAreaRect(RectI{x, y, dialog.dx, dialog.dy});
    if (y < work.y || y + dialog.dy < work.y)
        y = work.y;
    else if (y > work.y + work.dy || y + dialog.dy > work.y + work.dy)
        y = work.y + work.dy - dialog.dy;
    if (x < work.x || x + dialog.dx < work.x)
        x = work.x;
    else if (x > work.x + work.dx || x + dialog.dx > work.x + work.dx)
        x = work.x + work.dx - dialog.dx;
    SetWindowPos(hDlg, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

void ResizeClientArea(HWND hwnd, int dx, int dy)
{
    RECT client{};
    GetClientRect(hwnd, &client);
    if (client.right - client.left == dx && client.bottom - client.top == dy) return;
    RECT r{0, 0, dx, dy};
    auto style = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
    auto exStyle = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE));
    // Grows the client rectangle by the frame, for a window without a menu bar. Left and top can
    // turn negative, so the size is taken from the differences.
    AdjustWindowRectEx(&r, style, FALSE, exStyle);
    RECT window{};
    GetWindowRect(hwnd, &window);
    MoveWindow(hwnd, window.left, window.top, r.right - r.left, r.bottom - r.top, TRUE);
}

SIZE GetTextSizeInHwnd(HWND hwnd, const WCHAR* text)
{
    SIZE size{0, 0};
    if (text == nullptr) return size;
    HDC hdc = GetDC(hwnd);
    if (hdc == nullptr) return size;
    // A null font means the control uses the system font, which a fresh device context already has
    // selected.
    auto font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
    HGDIOBJ old = font != nullptr ? SelectObject(hdc, font) : nullptr;
    GetTextExtentPoint32W(hdc, text, static_cast<int>(str::Len(text)), &size);
    if (old != nullptr) SelectObject(hdc, old);
    ReleaseDC(hwnd, hdc);
    return size;
}

// A window's device context reports the system's DPI (LOGPIXELSY) whichever window it belongs
// to, so the system is asked directly: making a device context maps the drawing libraries, which
// a program that only reads or signs documents never needs.
int GetDpiScale(HWND /*hwnd*/, float* scale)
{
    const UINT system = GetDpiForSystem();
    const int dpi = system != 0 ? static_cast<int>(system) : USER_DEFAULT_SCREEN_DPI;
    // Rounds up to the next quarter: 110 DPI gives 4.58, then 5, then 1.25. The DPI returned stays
    // unrounded.
    if (scale != nullptr) *scale = std::ceil(dpi * 4.0f / 96.0f) / 4.0f;
    return dpi;
}

int DpiScaled(HWND hwnd, int px)
{
    float scale = 1;
    GetDpiScale(hwnd, &scale);
    return static_cast<int>(static_cast<float>(px) * scale);
}

HFONT CreateScaledFont(HDC hdc, const WCHAR* face, int size)
{
    LOGFONTW lf{};
    // Size is in pixels at 96 DPI, so 12 on a 144 DPI device gives -18. The minus sign asks for
    // character height rather than cell height.
    lf.lfHeight = -MulDiv(size, GetDeviceCaps(hdc, LOGPIXELSY), USER_DEFAULT_SCREEN_DPI);
    lf.lfWeight = FW_DONTCARE;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfOutPrecision = OUT_TT_PRECIS;
    lf.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    lf.lfQuality = DEFAULT_QUALITY;
    lf.lfPitchAndFamily = DEFAULT_PITCH | FF_DONTCARE;
    // Stops at 31 characters; lf was zeroed, so the name stays terminated.
    for (size_t i = 0; face != nullptr && face[i] != 0 && i < LF_FACESIZE - 1; ++i)
        lf.lfFaceName[i] = face[i];
    // The caller owns the font and frees it with DeleteObject.
    return CreateFontIndirectW(&lf);
}

void DrawRectOutline(HDC hdc, RectI r)
{
    // LineTo leaves out its end point, which the next line then draws, and the last line returns
    // to the start. Subtracting 1 keeps the outline inside r: width 10 at x 0 ends in column 9.
    MoveToEx(hdc, r.x, r.y, nullptr);
    LineTo(hdc, r.x + r.dx - 1, r.y);
    LineTo(hdc, r.x + r.dx - 1, r.y + r.dy - 1);
    LineTo(hdc, r.x, r.y + r.dy - 1);
    LineTo(hdc, r.x, r.y);
}

void DrawCenteredText(HDC hdc, RectI r, const WCHAR* text, bool rtl)
{
    if (text == nullptr) return;
    SetBkMode(hdc, TRANSPARENT);
    RECT rc = r.ToRECT();
    UINT format = DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX;
    if (rtl) format |= DT_RTLREADING;
    DrawTextW(hdc, text, -1, &rc, format);
}

void RecolorBitmap(HBITMAP hbmp, COLORREF textColor, COLORREF bgColor)
{
    // Black on white would map each value to itself.
    if (textColor == RGB(0, 0, 0) && bgColor == RGB(255, 255, 255)) return;
    BITMAP bm{};
    if (GetObjectW(hbmp, sizeof bm, &bm) == 0 || bm.bmWidth <= 0 || bm.bmHeight <= 0) return;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = bm.bmWidth;
    info.bmiHeader.biHeight = bm.bmHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<BYTE> bits(static_cast<size_t>(bm.bmWidth) * static_cast<size_t>(bm.bmHeight) * 4);
    HDC hdc = CreateCompatibleDC(nullptr);
    if (hdc == nullptr) return;
    if (GetDIBits(hdc, hbmp, 0, static_cast<UINT>(bm.bmHeight), bits.data(), &info,
                  DIB_RGB_COLORS) != 0) {
        // Blue, green, red in memory order.
        const int text[3] = {GetBValue(textColor), GetGValue(textColor), GetRValue(textColor)};
        const int bg[3] = {GetBValue(bgColor), GetGValue(bgColor), GetRValue(bgColor)};
        for (size_t i = 0; i < bits.size(); i += 4) {
            for (int c = 0; c < 3; ++c) {
                // Maps 0 to the text colour and 255 to the background, dividing by 255 with
                // rounding through shifts: value 128 between 0 and 100 gives 12928, then 50. The
                // fourth byte is left as it was.
                int d = bits[i + c] * (bg[c] - text[c]) + 128;
                bits[i + c] = static_cast<BYTE>(text[c] + (((d >> 8) + d) >> 8));
            }
        }
        SetDIBits(hdc, hbmp, 0, static_cast<UINT>(bm.bmHeight), bits.data(), &info, DIB_RGB_COLORS);
    }
    DeleteDC(hdc);
}

namespace win {

WCHAR* GetText(HWND hwnd)
{
    auto len = static_cast<size_t>(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0));
    auto* text = static_cast<WCHAR*>(std::calloc(len + 1, sizeof(WCHAR)));
    if (text == nullptr) return nullptr;
    SendMessageW(hwnd, WM_GETTEXT, len + 1, reinterpret_cast<LPARAM>(text));
    // The text may change between the two messages; the size passed and this zero keep the result
    // terminated. The caller releases it with free.
    text[len] = 0;
    return text;
}

} // namespace win

OffscreenBuffer::OffscreenBuffer(HWND hwnd, RectI r) : m_hwnd(hwnd), m_rect(r)
{
    const bool empty = r.dx <= 0 || r.dy <= 0;
    // No window and no size (a window's canvas before it is laid out): nothing is drawn here,
    // and the screen's device context would map the drawing libraries for nothing in a program
    // that only signs or saves a document.
    if (hwnd == nullptr && empty) return;
    m_hdcCanvas = ::GetDC(hwnd);
    // With a window but no area only the window's device context is held, and Flush does nothing.
    if (empty) return;
    m_hdcBuffer = CreateCompatibleDC(m_hdcCanvas);
    // Made from the window's device context: a new memory one holds a monochrome bitmap, and a
    // bitmap compatible with it would be monochrome too.
    m_bmp = CreateCompatibleBitmap(m_hdcCanvas, r.dx, r.dy);
    if (m_hdcBuffer == nullptr || m_bmp == nullptr) return;
    DeleteObject(SelectObject(m_hdcBuffer, m_bmp));
    if (r.x != 0 || r.y != 0) {
        // SetWorldTransform needs GM_ADVANCED first. The shift lets drawing code keep window
        // coordinates: with r.x 40, x 50 lands in column 10.
        SetGraphicsMode(m_hdcBuffer, GM_ADVANCED);
        XFORM ctm{1.0f, 0.0f, 0.0f, 1.0f, static_cast<float>(-r.x), static_cast<float>(-r.y)};
        SetWorldTransform(m_hdcBuffer, &ctm);
    }
}

OffscreenBuffer::~OffscreenBuffer()
{
    // The memory DC first: a bitmap still selected into it cannot be deleted.
    if (m_hdcBuffer != nullptr) DeleteDC(m_hdcBuffer);
    if (m_bmp != nullptr) DeleteObject(m_bmp);
    if (m_hdcCanvas != nullptr) ReleaseDC(m_hwnd, m_hdcCanvas);
}

void OffscreenBuffer::Flush(HDC hdc) const
{
    if (m_hdcBuffer == nullptr || m_bmp == nullptr) return;
    // The buffer's own coordinates are the window's, so its rectangle is the source.
    BitBlt(hdc, m_rect.x, m_rect.y, m_rect.dx, m_rect.dy, m_hdcBuffer, m_rect.x, m_rect.y, SRCCOPY);
}

IStream* CreateStreamFromData(const void* data, size_t n)
{
    if (data == nullptr || n > 0xFFFFFFFF) return nullptr;
    IStream* stream = nullptr;
    // TRUE ties the memory to the stream, so the last Release frees both.
    if (CreateStreamOnHGlobal(nullptr, TRUE, &stream) != S_OK || stream == nullptr) return nullptr;
    ULONG written = 0;
    if (stream->Write(data, static_cast<ULONG>(n), &written) != S_OK || written != n ||
        stream->Seek(0, STREAM_SEEK_SET, nullptr) != S_OK) {
        stream->Release();
        return nullptr;
    }
    return stream;
}

char* ReadAllFromStream(IStream* stream, size_t* sizeOut)
{
    // With the 2 extra bytes the allocation reaches at most 0xFFFFFFFF, which a 32-bit size_t
    // still holds.
    constexpr ULONGLONG kMaxStreamSize = 0xFFFFFFFD;
    ULONGLONG size = 0;
    if (stream == nullptr || stream->GetSize(&size) != S_OK || size > kMaxStreamSize)
        return nullptr;
    if (stream->Seek(0, STREAM_SEEK_SET, nullptr) != S_OK) return nullptr;
    auto* buf = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 2));
    if (buf == nullptr) return nullptr;
    ULONG read = 0;
    if (size > 0 && (stream->Read(buf, static_cast<ULONG>(size), &read) != S_OK || read != size)) {
        std::free(buf);
        return nullptr;
    }
    // Two zero bytes terminate the data both as char and as WCHAR text. sizeOut excludes them and
    // is set only on success; the caller frees the buffer.
    buf[size] = 0;
    buf[size + 1] = 0;
    if (sizeOut != nullptr) *sizeOut = static_cast<size_t>(size);
    return buf;
}

HMODULE LoadSystemLibrary(const WCHAR* name)
{
    WCHAR system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return nullptr;
    // The full path keeps the loader from searching other directories for the name.
    WCHAR* path = path::Join(system, name);
    HMODULE lib = path != nullptr ? LoadLibraryW(path) : nullptr;
    std::free(path);
    return lib;
}

namespace {

void Resolve(HMODULE lib, const char* name, FARPROC& out)
{
    // A missing library or export yields null instead of failing.
    out = lib != nullptr ? GetProcAddress(lib, name) : nullptr;
}

} // namespace

namespace touch {

FARPROC pGetGestureInfo = nullptr;
FARPROC pCloseGestureInfoHandle = nullptr;
FARPROC pSetGestureConfig = nullptr;

void LoadGestureApi()
{
    static std::once_flag once;
    // Concurrent callers wait here until the pointers are set, and later calls do nothing. The
    // library is not released, so the addresses stay valid.
    std::call_once(once, [] {
        HMODULE lib = LoadSystemLibrary(u"user32.dll");
        Resolve(lib, "GetGestureInfo", pGetGestureInfo);
        Resolve(lib, "CloseGestureInfoHandle", pCloseGestureInfoHandle);
        Resolve(lib, "SetGestureConfig", pSetGestureConfig);
    });
}

} // namespace touch

namespace uia {

FARPROC pUiaReturnRawElementProvider = nullptr;
FARPROC pUiaHostProviderFromHwnd = nullptr;
FARPROC pUiaRaiseAutomationEvent = nullptr;
FARPROC pUiaRaiseStructureChangedEvent = nullptr;
FARPROC pUiaGetReservedNotSupportedValue = nullptr;

void LoadApi()
{
    static std::once_flag once;
    // If the library cannot be loaded, all five pointers are null and loading is not tried again.
    std::call_once(once, [] {
        HMODULE lib = LoadSystemLibrary(u"uiautomationcore.dll");
        Resolve(lib, "UiaReturnRawElementProvider", pUiaReturnRawElementProvider);
        Resolve(lib, "UiaHostProviderFromHwnd", pUiaHostProviderFromHwnd);
        Resolve(lib, "UiaRaiseAutomationEvent", pUiaRaiseAutomationEvent);
        Resolve(lib, "UiaRaiseStructureChangedEvent", pUiaRaiseStructureChangedEvent);
        Resolve(lib, "UiaGetReservedNotSupportedValue", pUiaGetReservedNotSupportedValue);
    });
}

} // namespace uia
