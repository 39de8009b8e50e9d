/*
 * Makes a dialog resizable by subclassing its window procedure and moving or stretching its
 * controls as the client area changes. Install creates one heap object per window and stores it as
 * a window property, through which WndProc finds it again. Each WM_SIZE leads to OnSize, which
 * applies the change since the last size and then updates the grip rectangle used for drawing and
 * hit testing. The object frees itself in Detach, on WM_DESTROY or when Install is called again
 * for the window.
 */
#include "pdf/base/DialogSizer.h"

#include "platform/ui/WinGdi.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const WCHAR* const kSizerProperty = u"BrindlackDialogSizerData";

DialogSizer* SizerOf(HWND hwnd)
{
    return static_cast<DialogSizer*>(GetPropW(hwnd, kSizerProperty));
}

} // namespace

bool DialogSizer::Install(HWND hwnd, const DialogSizerItem* items, bool showGrip)
{
    if (!IsWindow(hwnd) || items == nullptr) return false;
    // Detaching first restores the earlier procedure, so the new sizer does not save WndProc as
    // its own predecessor.
    if (DialogSizer* old = SizerOf(hwnd)) old->Detach();

    int count = 0;
    // The array must end with a DS_EndList entry; the items before it are copied, so the caller
    // need not keep them.
    while (items[count].flags != DS_EndList)
        ++count;
    auto* sizer = new (std::nothrow) DialogSizer;
    if (sizer == nullptr) return false;
    if (count > 0) {
        sizer->items =
            static_cast<DialogSizerItem*>(malloc(static_cast<size_t>(count) * sizeof(*items)));
        if (sizer->items == nullptr) {
            delete sizer;
            return false;
        }
        std::memcpy(sizer->items, items, static_cast<size_t>(count) * sizeof(*items));
    }
    sizer->itemCount = count;
    RECT rw, rc;
    GetWindowRect(hwnd, &rw);
    GetClientRect(hwnd, &rc);
    // windowSize stays fixed as the smallest size the user can drag to, while clientSize is the
    // base of the next size change.
    sizer->windowSize = {rw.right - rw.left, rw.bottom - rw.top};
    sizer->clientSize = {rc.right, rc.bottom};
    sizer->hwnd = hwnd;
    sizer->showGrip = showGrip;
    sizer->maximised = false;
    // Needs hwnd, clientSize and showGrip, so it comes after they are set.
    sizer->UpdateGripper();
    SetPropW(hwnd, kSizerProperty, sizer);
    sizer->prevWndProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WndProc)));
    return true;
}

void DialogSizer::Detach()
{
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(prevWndProc));
    RemovePropW(hwnd, kSizerProperty);
    free(items);
    // No member may be touched after this call.
    delete this;
}

void DialogSizer::OnSize(int width, int height, HWND hwndDlg)
{
    // With the client width going from 300 to 340, dx is 40: a DS_MoveX control at 10 goes to 50,
    // and a DS_SizeX control 100 wide becomes 140.
    int dx = width - clientSize.cx;
    int dy = height - clientSize.cy;
    HDWP batch = BeginDeferWindowPos(itemCount);
    for (int i = 0; i < itemCount && batch != nullptr; ++i) {
        HWND ctrl = GetDlgItem(hwndDlg, items[i].id);
        if (ctrl == nullptr) continue;
        RECT r;
        GetWindowRect(ctrl, &r);
        // GetWindowRect gives screen coordinates, but child windows are placed in the parent's
        // client coordinates.
        MapWindowPoints(nullptr, hwndDlg, reinterpret_cast<POINT*>(&r), 2);
        DWORD f = items[i].flags;
        int x = r.left + ((f & DS_MoveX) ? dx : 0);
        int y = r.top + ((f & DS_MoveY) ? dy : 0);
        int cx = r.right - r.left + ((f & DS_SizeX) ? dx : 0);
        int cy = r.bottom - r.top + ((f & DS_SizeY) ? dy : 0);
        // The batch handle may change with each call, and null means that it failed and must not
        // be used further.
        batch = DeferWindowPos(batch, ctrl, nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (batch != nullptr) EndDeferWindowPos(batch);
    clientSize = {width, height};
    UpdateGripper();
}

void DialogSizer::UpdateGripper()
{
    RECT old = grip;
    int cx = GetSystemMetrics(SM_CXVSCROLL);
    int cy = GetSystemMetrics(SM_CYHSCROLL);
    grip = {clientSize.cx - cx, clientSize.cy - cy, clientSize.cx, clientSize.cy};
    if (!showGrip) return;
    RECT dirty = grip;
    // The old corner is included so that the grip drawn there is erased; the erase request also
    // brings the WM_ERASEBKGND that draws the new one.
    if (!IsRectEmpty(&old)) UnionRect(&dirty, &old, &grip);
    InvalidateRect(hwnd, &dirty, TRUE);
}

void DialogSizer::DrawGripper(HDC hdc)
{
    if (!showGrip || maximised) return;
    RECT r = grip;
    DrawFrameControl(hdc, &r, DFC_SCROLL, DFCS_SCROLLSIZEGRIP);
}

LRESULT DialogSizer::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    DialogSizer* sizer = SizerOf(hwnd);
    if (sizer == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
    // Copied now because Detach deletes the sizer before the message is passed on.
    WNDPROC prev = sizer->prevWndProc;
    switch (msg) {
    case WM_DESTROY: sizer->Detach(); return CallWindowProcW(prev, hwnd, msg, wParam, lParam);
    case WM_SIZE:
        // Minimising is ignored, as its tiny client size would push the controls together;
        // clientSize keeps the last real size.
        if (wParam != SIZE_MINIMIZED) {
            sizer->maximised = wParam == SIZE_MAXIMIZED;
            sizer->OnSize(LOWORD(lParam), HIWORD(lParam), hwnd);
        }
        break;
    case WM_ERASEBKGND: {
        // The background is painted first, or it would cover the grip.
        LRESULT result = CallWindowProcW(prev, hwnd, msg, wParam, lParam);
        sizer->DrawGripper(reinterpret_cast<HDC>(wParam));
        return result;
    }
    case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        info->ptMinTrackSize = {sizer->windowSize.cx, sizer->windowSize.cy};
        return 0;
    }
    case WM_NCHITTEST:
        if (sizer->showGrip) {
            // The coordinates are signed: on a monitor left of or above the primary one they can
            // be negative.
            POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            ScreenToClient(hwnd, &pt);
            const RECT& g = sizer->grip;
            if (pt.x >= g.left && pt.x <= g.right && pt.y >= g.top && pt.y <= g.bottom)
                return HTBOTTOMRIGHT;
        }
        break;
    default: break;
    }
    return CallWindowProcW(prev, hwnd, msg, wParam, lParam);
}
