/*
 * Mirrors the viewer's canvas onto a second monitor. DisplayInExtendWindow picks the monitor, has
 * CreateExtendWindow open the pop-up there and DuplicateToExtendWindow copy the canvas into it
 * once; nothing here repeats that copy when the canvas changes later. Input runs the other way:
 * ExtendWndProc turns drags into calls of g_extendWindowScrollBy and passes the wheel on to the
 * canvas. The viewer and the drag state are globals, so the code serves one extend window at a
 * time.
 */
#include "pdf/viewer/ExtendWindow.h"

#include "pdf/base/WinUtil.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/signing/WindowInfo.h"
#include "platform/core/LastError.h"
#include "platform/loader/LibLoader.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int kCanvasBorder = 4;

// The viewer window of the extend window; its procedure reaches it here.
WindowInfo* g_pExtendViewer = nullptr;
// Where the drag was last seen, and whether the button went down in the extend window.
POINT g_ptDrag{};
bool g_bDragging = false;

// Has to run straight after the failed call: another system call, even one made while tracing, may
// overwrite the thread's last error.
ErrorCode LastFailure()
{
    return ConvertFailureLastError(GetLastError());
}

// One axis is enough, and the distance must be exceeded: with a system drag width of 4, a move of
// 4 pixels does not count and one of 5 does.
bool BeyondDragDistance(POINT from, POINT to)
{
    return std::abs(to.x - from.x) > GetSystemMetrics(SM_CXDRAG) ||
           std::abs(to.y - from.y) > GetSystemMetrics(SM_CYDRAG);
}

// Drops the scroll when no viewer is attached or the replaceable function is empty, since calling
// an empty std::function throws. DefaultScrollBy relies on this null test.
void ScrollBy(WindowInfo* win, int dx, int dy)
{
    if (win == nullptr || !g_extendWindowScrollBy) return;
    g_extendWindowScrollBy(win, dx, dy);
}

void DefaultScrollBy(WindowInfo* win, int dx, int dy)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr) return;
    if (dx != 0) {
        // The inner min stops at the right edge, the outer max at the left. With a canvas of 1000,
        // a view of 600 and x at 350, a dx of 100 asks for 450 and gets 400. A canvas narrower
        // than the view makes the limit negative, and x becomes 0.
        int x = std::max(std::min(dm->viewPort.x + dx, dm->canvasSize.dx - dm->viewPort.dx), 0);
        if (x != dm->viewPort.x) dm->ScrollXTo(x);
    }
    if (dy != 0) dm->ScrollYBy(dy, false);
}

LRESULT ExtendWndProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    WindowInfo* win = g_pExtendViewer;
    switch (uMsg) {
    case WM_CREATE:
        // The viewer is the last argument CreateExtendWindow gives to CreateWindowExW. It is taken
        // here because messages arrive before that call returns and the handle reaches the record.
        g_pExtendViewer =
            static_cast<WindowInfo*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        g_bDragging = false;
        break;
    case WM_LBUTTONDOWN:
        if (win == nullptr) break;
        win->mouseAction = EXTEND_MOUSE_DRAGGING;
        g_ptDrag = pt;
        g_bDragging = true;
        break;
    case WM_MOUSEMOVE:
        // A move counts only after a press in this window, and while the viewer's mouse action is
        // still the one set there.
        if (win == nullptr || !g_bDragging || win->mouseAction != EXTEND_MOUSE_DRAGGING) break;
        if (BeyondDragDistance(g_ptDrag, pt)) {
            // The document follows the pointer.
            ScrollBy(win, g_ptDrag.x - pt.x, g_ptDrag.y - pt.y);
            // The reference point moves only together with a scroll, so small steps add up instead
            // of being lost: with a limit of 4, three moves of 2 pixels give 2, 4 and then 6, and
            // the third scrolls by 6.
            g_ptDrag = pt;
        }
        break;
    case WM_LBUTTONUP:
        if (win == nullptr || !g_bDragging) break;
        // Scrolls by what is left since the last step; a remainder within the drag distance is
        // dropped.
        if (BeyondDragDistance(g_ptDrag, pt)) ScrollBy(win, g_ptDrag.x - pt.x, g_ptDrag.y - pt.y);
        win->mouseAction = EXTEND_MOUSE_NONE;
        g_bDragging = false;
        break;
    case WM_MOUSEWHEEL:
        if (win != nullptr && win->hwndCanvas != nullptr)
            SendMessageW(win->hwndCanvas, uMsg, wParam, lParam);
        break;
    case WM_DESTROY:
        // DestroyExtendWindow has cleared the handle by now. The test serves the other ways to go,
        // such as the owner frame being destroyed, which takes its owned windows along, and keeps
        // the record from holding a dead handle.
        if (win != nullptr && win->hwndExtend == hwnd) win->hwndExtend = nullptr;
        g_pExtendViewer = nullptr;
        g_bDragging = false;
        break;
    default: break;
    }
    return DefWindowProcW(hwnd, uMsg, wParam, lParam);
}

} // namespace

std::function<void(WindowInfo* win, int dx, int dy)> g_extendWindowScrollBy = DefaultScrollBy;

ErrorCode DisplayInExtendWindow(WindowInfo* win)
{
    TraceHelper th(u"DisplayInExtendWindow");
    std::vector<MONITORINFO> monitors;
    // MonitorEnumProc fills the vector through the LPARAM, so the vector has to outlive this call.
    if (!EnumDisplayMonitors(nullptr, nullptr, MonitorEnumProc,
                             reinterpret_cast<LPARAM>(&monitors))) {
        TRACE_FAIL_W(u"DisplayInExtendWindow", u"EnumDisplayMonitors", u"FALSE == bResult",
                     MONITOR_E_ENUM);
        return MONITOR_E_ENUM;
    }
    if (monitors.size() <= 1) {
        TRACE_FAIL_W(u"DisplayInExtendWindow", u"Check extend monitor",
                     u"vecMonitorsInfo.size() <= 1", MONITOR_E_NONE);
        return MONITOR_E_NONE;
    }
    // The last monitor in enumeration order is used. If a later step fails, the window stays open
    // with its handle in the record, and DestroyExtendWindow takes it down.
    ErrorCode nCode = CreateExtendWindow(win->hwndFrame, monitors.back().rcMonitor, win);
    if (nCode != VELM_OK) return nCode;
    // The new window's first paint erases it: it goes before the copy, not over it.
    UpdateWindow(win->hwndExtend);
    // Without a display model the view is empty, which makes the copy below paint the background
    // alone.
    RectI view = win->dm != nullptr ? win->dm->viewPort : RectI{};
    nCode = DuplicateToExtendWindow(win->hwndExtend, win->hwndCanvas, view);
    if (nCode != VELM_OK) return nCode;
    TRACE_OK_W(u"DisplayInExtendWindow", u"DuplicateToExtendWindow");
    return VELM_OK;
}

ErrorCode CreateExtendWindow(HWND hwndOwner, const RECT& rc, WindowInfo* win)
{
    TraceHelper th(u"CreateExtendWindow");
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ExtendWndProc;
    wc.hInstance = ZelvaneThisModule();
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = EXTEND_WINDOW_CLASS;
    RegisterClassExW(&wc); // registered already after the first window
    // A monitor's right and bottom edges are exclusive, so the differences are its full size; left
    // and top may be negative for a monitor placed left of or above the primary one.
    HWND hwnd = CreateWindowExW(0, EXTEND_WINDOW_CLASS, nullptr, WS_POPUP | WS_VISIBLE, rc.left,
                                rc.top, rc.right - rc.left, rc.bottom - rc.top, hwndOwner, nullptr,
                                ZelvaneThisModule(), win);
    if (hwnd == nullptr) {
        ErrorCode nCode = LastFailure();
        TRACE_FAIL_W(u"CreateExtendWindow", u"CreateWindowExW", u"NULL == hwndExtend", nCode);
        return nCode;
    }
    win->hwndExtend = hwnd;
    return VELM_OK;
}

void DestroyExtendWindow(WindowInfo* win)
{
    TraceHelper th(u"DestroyExtendWindow");
    if (win == nullptr || win->hwndExtend == nullptr) return;
    HWND hwnd = win->hwndExtend;
    // Cleared first because DestroyWindow sends WM_DESTROY before it returns, so nothing run from
    // there finds a handle to a window that is going away.
    win->hwndExtend = nullptr;
    DestroyWindow(hwnd);
}

ErrorCode DuplicateToExtendWindow(HWND hwndExtend, HWND hwndCanvas, RectI viewPort)
{
    TraceHelper th(u"DuplicateToExtendWindow");
    RECT client{};
    if (!GetClientRect(hwndExtend, &client)) return LastFailure();
    int W = client.right, H = client.bottom;
    HDC canvas = GetDC(hwndCanvas);
    // Background and picture are put together off screen and reach the window in one Flush, so the
    // bare background does not flash between them.
    OffscreenBuffer buffer(hwndExtend, RectI{0, 0, W, H});
    HDC target = buffer.GetDC();
    int w = viewPort.dx - 2 * kCanvasBorder, h = viewPort.dy - 2 * kCanvasBorder;
    int cw = w, ch = h;
    if (w > 0 && h > 0 && W > 0 && H > 0) {
        float e = static_cast<float>(w) / static_cast<float>(W);
        float f = static_cast<float>(h) / static_cast<float>(H);
        // The larger ratio decides, so both sides fit. A view of 1608 x 1208 leaves 1600 x 1200
        // inside the border; on a 1280 x 1024 window e is 1.25 and f about 1.17, which gives 1280
        // x 960, drawn 32 pixels from the top. When neither ratio exceeds 1 the size stays as it
        // is: the picture is never enlarged.
        if (e > 1 || f > 1) {
            if (f > e) {
                cw = static_cast<int>(static_cast<float>(w) / f);
                ch = H;
            } else {
                cw = W;
                ch = static_cast<int>(static_cast<float>(h) / e);
            }
        }
    }
    ErrorCode nCode = VELM_OK;
    if (FillRect(target, &client, GetSysColorBrush(COLOR_WINDOW)) == 0) {
        nCode = LastFailure();
        TRACE_FAIL_W(u"DuplicateToExtendWindow", u"FillRect", u"FALSE == bResult", nCode);
    } else {
        TRACE_OK_W(u"DuplicateToExtendWindow", u"FillRect");
        // A view of 8 pixels or less leaves nothing to copy: the background alone.
        if (w > 0 && h > 0 && canvas != nullptr &&
            !StretchBlt(target, (W - cw) / 2, (H - ch) / 2, cw, ch, canvas, kCanvasBorder,
                        kCanvasBorder, w, h, SRCCOPY)) {
            nCode = LastFailure();
            TRACE_FAIL_W(u"DuplicateToExtendWindow", u"StretchBlt", u"FALSE == bResult", nCode);
        } else {
            TRACE_OK_W(u"DuplicateToExtendWindow", u"StretchBlt");
        }
    }
    // After a failed fill or copy the window keeps what it showed before.
    if (nCode == VELM_OK && target != nullptr) {
        HDC window = GetDC(hwndExtend);
        buffer.Flush(window);
        ReleaseDC(hwndExtend, window);
    }
    if (canvas != nullptr) ReleaseDC(hwndCanvas, canvas);
    return nCode;
}
