#include "pdf/viewer/ViewerWindows.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/WinUtil.h"
#include "pdf/viewer/Sidebar.h"
#include "pdf/viewer/WindowInfo.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/resources/Resources.h"
#include "platform/ui/DragDrop.h"
#include "platform/ui/WinGdi.h"

HINSTANCE gViewerInstance = nullptr;
WNDPROC gSidebarSplitterProc = DefWindowProcW;

namespace {

constexpr int kFrameIconId = 1;
constexpr COLORREF kSplitterColor = 0x333333;

LRESULT SidebarSplitterWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    return gSidebarSplitterProc(hwnd, msg, wp, lp);
}

bool RegisterOne(HINSTANCE instance, const WCHAR* name, UINT style, WNDPROC proc, HICON icon,
                 HCURSOR cursor, HBRUSH background)
{
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof(existing);
    if (GetClassInfoExW(instance, name, &existing)) return true;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = style;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.hIcon = icon;
    wc.hCursor = cursor;
    wc.hbrBackground = background;
    wc.lpszClassName = name;
    return RegisterClassExW(&wc) != 0;
}

// The canvas keeps its sunken edge only for a top-level frame that is neither maximised nor
// full screen; a frame inside a host shows no edge.
void UpdateCanvasEdge(WindowInfo* win)
{
    if (win->hwndCanvas == nullptr) return;
    const bool wanted =
        !gPluginMode && !IsZoomed(win->hwndFrame) && !win->fullscreen && win->presentation == 0;
    auto ex = static_cast<DWORD>(GetWindowLongPtrW(win->hwndCanvas, GWL_EXSTYLE));
    const bool has = (ex & WS_EX_STATICEDGE) != 0;
    if (has == wanted) return;
    ex = wanted ? (ex | WS_EX_STATICEDGE) : (ex & ~WS_EX_STATICEDGE);
    SetWindowLongPtrW(win->hwndCanvas, GWL_EXSTYLE, static_cast<LONG_PTR>(ex));
    SetWindowPos(win->hwndCanvas, nullptr, 0, 0, 0, 0,
                 SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
}

} // namespace

bool RegisterViewerWindowClasses(HINSTANCE instance)
{
    HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
    HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(kFrameIconId));
    bool ok = RegisterOne(instance, kFrameClassName, CS_HREDRAW | CS_VREDRAW, FrameWndProc, icon,
                          arrow, nullptr);
    ok = RegisterOne(instance, kCanvasClassName, CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS,
                     CanvasWndProc, nullptr, arrow, nullptr) &&
         ok;
    ok = RegisterOne(instance, kSidebarSplitterClass, CS_HREDRAW | CS_VREDRAW,
                     SidebarSplitterWndProc, nullptr, LoadCursorW(nullptr, IDC_SIZEWE),
                     CreateSolidBrush(kSplitterColor)) &&
         ok;
    if (ok) gViewerInstance = instance;
    return ok;
}

void UnregisterViewerWindowClasses(HINSTANCE instance)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    if (GetClassInfoExW(instance, kSidebarSplitterClass, &wc) && wc.hbrBackground != nullptr) {
        UnregisterClassW(kSidebarSplitterClass, instance);
        DeleteObject(wc.hbrBackground);
    }
    UnregisterClassW(kCanvasClassName, instance);
    UnregisterClassW(kFrameClassName, instance);
    if (gViewerInstance == instance) gViewerInstance = nullptr;
}

void OnCanvasSize(WindowInfo* win)
{
    if (win->hwndCanvas == nullptr || IsIconic(win->hwndFrame)) return;
    RECT rc{};
    GetClientRect(win->hwndCanvas, &rc);
    const RectI client = RectI::FromRECT(rc);
    if (client == win->canvasRc && win->buffer != nullptr) return;
    win->canvasRc = client;
    delete win->buffer;
    win->buffer = new OffscreenBuffer(win->hwndCanvas, client);
    if (win->dm == nullptr) return;
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(win->hwndCanvas, GWL_STYLE));
    SizeI size{client.dx, client.dy};
    if (style & WS_VSCROLL) size.dx += GetSystemMetrics(SM_CXVSCROLL);
    if (style & WS_HSCROLL) size.dy += GetSystemMetrics(SM_CYHSCROLL);
    win->dm->ChangeViewPortSize(size);
}

void OnFrameMove(WindowInfo* win)
{
    RememberWindowState(win);
    UpdateCanvasEdge(win);
}

LRESULT FrameWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    WindowInfo* win = FindWindowInfoByHwnd(hwnd);
    switch (msg) {
    case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        info->ptMinTrackSize.x = kMinFrameDx;
        info->ptMinTrackSize.y = kMinFrameDy;
        return 0;
    }
    case WM_MOVE:
        if (win == nullptr) break;
        OnFrameMove(win);
        return 0;
    case WM_SIZE:
        if (win == nullptr || wp == SIZE_MINIMIZED) break;
        OnFrameMove(win);
        if (LOWORD(lp) >= kMinFrameDx && HIWORD(lp) >= kMinFrameDy) LayoutFrame(win);
        return 0;
    case WM_CLOSE:
        if (win == nullptr) break;
        CloseDocumentAndWindow(win, true, false);
        return 0;
    case WM_DESTROY:
        // A window whose record is gone (the host destroys its frame after DestroyWindowInfo)
        // finds none here.
        CloseDocumentAndWindow(win, true, true);
        return 0;
    default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CanvasWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_ERASEBKGND) return 1; // painting covers everything
    WindowInfo* win = FindWindowInfoByHwnd(hwnd);
    if (win == nullptr || win->hwndCanvas != hwnd) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
    case WM_SIZE: OnCanvasSize(win); return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps{};
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_TIMER:
        if (wp == kRepaintTimerId) {
            OnCanvasRepaintTimer(win);
            return 0;
        }
        break;
    case WM_DROPFILES: OnDropFiles(reinterpret_cast<HDROP>(wp), true); return 0;
    default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}
