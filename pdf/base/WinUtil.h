// Window and drawing helpers of the viewer over the windowing layer, and memory streams.
// Rectangles are position and size.
#pragma once

#include "pdf/base/Recolor.h"
#include "pdf/base/RectI.h"
#include "platform/ui/ObjStream.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

// The work area of the monitor nearest to the rectangle; the primary work area when the monitor
// cannot be asked.
RectI GetWorkAreaRect(RectI r);
// The whole rectangle of the window's monitor; the screen when it cannot be asked.
RectI GetMonitorRect(HWND hwnd);
// Centres the window over its parent (the desktop without one), kept inside the work area.
void CenterDialog(HWND hDlg, HWND hParent = nullptr);
// Sizes the window so that its client area is dx by dy, keeping its top-left corner.
void ResizeClientArea(HWND hwnd, int dx, int dy);
// The width and height of text in the window's font.
SIZE GetTextSizeInHwnd(HWND hwnd, const WCHAR* text);
// The window's vertical DPI; *scale (when asked) rounds dpi / 96 up to a quarter.
int GetDpiScale(HWND hwnd, float* scale = nullptr);
// A length in pixels at 96 DPI at the window's DPI, scaled as GetDpiScale rounds it.
int DpiScaled(HWND hwnd, int px);
// A font of the face at size points for the device (the face cut to 31 characters).
HFONT CreateScaledFont(HDC hdc, const WCHAR* face, int size);
void DrawRectOutline(HDC hdc, RectI r);
void DrawCenteredText(HDC hdc, RectI r, const WCHAR* text, bool rtl = false);

namespace win {
// The window's text as a new string.
WCHAR* GetText(HWND hwnd);
} // namespace win

// Drawing into memory first: callers paint the buffer's DC in window coordinates and Flush
// copies the result to the rectangle's place.
class OffscreenBuffer {
public:
    OffscreenBuffer(HWND hwnd, RectI r);
    ~OffscreenBuffer();
    OffscreenBuffer(const OffscreenBuffer&) = delete;
    OffscreenBuffer& operator=(const OffscreenBuffer&) = delete;

    HDC GetDC() const { return m_hdcBuffer != nullptr ? m_hdcBuffer : m_hdcCanvas; }
    void Flush(HDC hdc) const;

private:
    HWND m_hwnd;
    RectI m_rect;
    HDC m_hdcCanvas = nullptr;
    HDC m_hdcBuffer = nullptr;
    HBITMAP m_bmp = nullptr;
};

// A stream holding a copy of the bytes, at its start; the caller owns one reference.
IStream* CreateStreamFromData(const void* data, size_t n);
// The whole stream (rewound first) and two zero bytes, in a new buffer; null on failure.
char* ReadAllFromStream(IStream* stream, size_t* sizeOut = nullptr);

// A system library by full path from the system directory; null when missing.
HMODULE LoadSystemLibrary(const WCHAR* name);

// Gesture and UI Automation functions, looked up once from the system's libraries; each stays
// null where the system lacks it, and users test before calling.
namespace touch {
extern FARPROC pGetGestureInfo;
extern FARPROC pCloseGestureInfoHandle;
extern FARPROC pSetGestureConfig;
void LoadGestureApi();
} // namespace touch
namespace uia {
extern FARPROC pUiaReturnRawElementProvider;
extern FARPROC pUiaHostProviderFromHwnd;
extern FARPROC pUiaRaiseAutomationEvent;
extern FARPROC pUiaRaiseStructureChangedEvent;
extern FARPROC pUiaGetReservedNotSupportedValue;
void LoadApi();
} // namespace uia
