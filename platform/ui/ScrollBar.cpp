// A window's own scroll bars: their state, their picture in the non-client area, and the
// tracking of a press on them, reported to the window as WM_VSCROLL and WM_HSCROLL.
#include "platform/ui/Presenter.h"
#include "platform/ui/UiInternal.h"

#include <algorithm>
#include <cstdint>

using namespace ui_internal;

namespace {

// Timer of a held arrow or track press, on the tracked window; out of the range callers use.
constexpr UINT_PTR kScrollRepeatTimer = 0xFFFE0001u;
constexpr UINT kFirstRepeatMs = 200;
constexpr UINT kRepeatMs = 50;
constexpr int kMinThumb = 8;

enum class Part { None, LineUp, PageUp, Thumb, PageDown, LineDown };

// The press being tracked on this thread (one at a time: tracking holds the capture).
struct Tracking {
    HWND hwnd = nullptr;
    int bar = SB_VERT;
    int trackPos = 0;
    Part pressed = Part::None;
};
thread_local Tracking t_tracking;

SCROLLINFO& InfoOf(Window& w, int bar)
{
    return bar == SB_VERT ? w.vscroll : w.hscroll;
}
const SCROLLINFO& InfoOf(const Window& w, int bar)
{
    return bar == SB_VERT ? w.vscroll : w.hscroll;
}

// The bar's place and parts, lengths along the bar; offsets from its start.
struct Geometry {
    RECT rect{}; // screen
    bool vert = true;
    int length = 0;
    int arrow = 0;
    int track = 0;
    bool thumbShown = false;
    int thumbAt = 0;
    int thumbLength = 0;
    int minPos = 0;
    int maxPos = 0;
};

// The largest position the page leaves room for.
int MaxPos(const SCROLLINFO& si)
{
    return std::max(si.nMin, si.nMax - std::max(static_cast<int>(si.nPage) - 1, 0));
}

Geometry GeometryOf(const Window& w, int bar, const RECT& client, int pos)
{
    Geometry g;
    g.vert = bar == SB_VERT;
    if (g.vert)
        g.rect = {client.right, client.top, client.right + GetSystemMetrics(SM_CXVSCROLL),
                  client.bottom};
    else
        g.rect = {client.left, client.bottom, client.right,
                  client.bottom + GetSystemMetrics(SM_CYHSCROLL)};
    const int thickness = g.vert ? Width(g.rect) : Height(g.rect);
    g.length = g.vert ? Height(g.rect) : Width(g.rect);
    g.arrow = std::min(thickness, g.length / 2);
    g.track = g.length - 2 * g.arrow;
    const SCROLLINFO& si = InfoOf(w, bar);
    g.minPos = si.nMin;
    g.maxPos = MaxPos(si);
    const int64_t range = static_cast<int64_t>(si.nMax) - si.nMin + 1;
    if ((w.style & WS_DISABLED) || range <= 1 || g.maxPos <= g.minPos || g.track <= kMinThumb)
        return g;
    if (si.nPage == 0)
        g.thumbLength = GetSystemMetrics(SM_CYVTHUMB);
    else
        g.thumbLength = static_cast<int>(g.track * static_cast<int64_t>(si.nPage) / range);
    g.thumbLength = std::max(g.thumbLength, kMinThumb);
    if (g.thumbLength >= g.track) return g;
    g.thumbShown = true;
    const int at = std::clamp(pos, g.minPos, g.maxPos) - g.minPos;
    g.thumbAt = g.arrow + static_cast<int>(static_cast<int64_t>(g.track - g.thumbLength) * at /
                                           (g.maxPos - g.minPos));
    return g;
}

// The position shown: the dragged one while the thumb is tracked.
int ShownPos(const Window& w, int bar)
{
    if (t_tracking.hwnd == w.hwnd && t_tracking.bar == bar && t_tracking.pressed == Part::Thumb)
        return t_tracking.trackPos;
    return InfoOf(w, bar).nPos;
}

// The offset of a screen point along the bar.
int Along(const Geometry& g, POINT pt)
{
    return g.vert ? pt.y - g.rect.top : pt.x - g.rect.left;
}

Part PartAt(const Geometry& g, POINT pt)
{
    if (!PtInRect(&g.rect, pt)) return Part::None;
    const int a = Along(g, pt);
    if (a < g.arrow) return Part::LineUp;
    if (a >= g.length - g.arrow) return Part::LineDown;
    if (!g.thumbShown) return Part::None;
    if (a < g.thumbAt) return Part::PageUp;
    if (a < g.thumbAt + g.thumbLength) return Part::Thumb;
    return Part::PageDown;
}

int CodeOf(Part p)
{
    switch (p) {
    case Part::LineUp: return SB_LINEUP;
    case Part::LineDown: return SB_LINEDOWN;
    case Part::PageUp: return SB_PAGEUP;
    case Part::PageDown: return SB_PAGEDOWN;
    default: return SB_ENDSCROLL;
    }
}

// A triangle pointing up, down, left or right, centred in r.
void DrawArrow(HDC hdc, const RECT& r, bool vert, bool first, COLORREF color)
{
    const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    const int s = std::max(2, std::min(Width(r), Height(r)) / 4);
    POINT pts[3];
    if (vert) {
        const int tip = first ? cy - s / 2 : cy + s / 2, base = first ? cy + s / 2 : cy - s / 2;
        pts[0] = {cx - s, base};
        pts[1] = {cx + s, base};
        pts[2] = {cx, tip};
    } else {
        const int tip = first ? cx - s / 2 : cx + s / 2, base = first ? cx + s / 2 : cx - s / 2;
        pts[0] = {base, cy - s};
        pts[1] = {base, cy + s};
        pts[2] = {tip, cy};
    }
    HBRUSH br = CreateSolidBrush(color);
    HGDIOBJ oldBrush = SelectObject(hdc, br);
    HGDIOBJ oldPen = SelectObject(hdc, GetStockObject(NULL_PEN));
    Polygon(hdc, pts, 3);
    SelectObject(hdc, oldBrush);
    SelectObject(hdc, oldPen);
    DeleteObject(br);
}

// The track (and the corner between two bars), and the thumb at rest.
constexpr COLORREF kTrackColor = RGB(240, 240, 240);
constexpr COLORREF kThumbColor = RGB(205, 205, 205);

// The thumb's place in the bar's rectangle r.
RECT ThumbRect(const Geometry& g, const RECT& r)
{
    if (g.vert)
        return {r.left + 2, r.top + g.thumbAt, r.right - 2, r.top + g.thumbAt + g.thumbLength};
    return {r.left + g.thumbAt, r.top + 2, r.left + g.thumbAt + g.thumbLength, r.bottom - 2};
}

// Draws one bar; origin: the window's top-left corner on the screen.
void PaintBar(const Window& w, HDC hdc, int bar, const RECT& clientScreen, POINT origin)
{
    const Geometry g = GeometryOf(w, bar, clientScreen, ShownPos(w, bar));
    RECT r = g.rect;
    OffsetRect(&r, -origin.x, -origin.y);
    FillColor(hdc, r, kTrackColor);
    const bool enabled = !(w.style & WS_DISABLED) && g.maxPos > g.minPos;
    const bool tracked = t_tracking.hwnd == w.hwnd && t_tracking.bar == bar;
    RECT first = r, last = r;
    if (g.vert) {
        first.bottom = r.top + g.arrow;
        last.top = r.bottom - g.arrow;
    } else {
        first.right = r.left + g.arrow;
        last.left = r.right - g.arrow;
    }
    auto arrowColor = [&](Part p) {
        if (!enabled) return RGB(191, 191, 191);
        return tracked && t_tracking.pressed == p ? RGB(0, 0, 0) : RGB(96, 96, 96);
    };
    if (tracked && t_tracking.pressed == Part::LineUp) FillColor(hdc, first, RGB(218, 218, 218));
    if (tracked && t_tracking.pressed == Part::LineDown) FillColor(hdc, last, RGB(218, 218, 218));
    DrawArrow(hdc, first, g.vert, true, arrowColor(Part::LineUp));
    DrawArrow(hdc, last, g.vert, false, arrowColor(Part::LineDown));
    if (!g.thumbShown) return;
    const RECT thumb = ThumbRect(g, r);
    const bool dragged = tracked && t_tracking.pressed == Part::Thumb;
    FillColor(hdc, thumb, dragged ? RGB(166, 166, 166) : kThumbColor);
}

// Draws one bar again at once, as it now stands. Nothing else of the window changes with a bar:
// its client area and its border are left alone, and a window whose whole frame is to be drawn
// again anyway (or that is not seen) is left to that.
void RedrawBar(HWND hwnd, int bar)
{
    WindowPtr w = FindWindowQuiet(hwnd);
    if (!w || !(w->style & (bar == SB_VERT ? WS_VSCROLL : WS_HSCROLL)) || w->frameDirty ||
        !IsWindowVisible(hwnd))
        return;
    HDC hdc = GetWindowDC(hwnd);
    if (hdc == nullptr) return;
    PaintBar(*w, hdc, bar, w->rcClient, POINT{w->rcWindow.left, w->rcWindow.top});
    ReleaseDC(hwnd, hdc);
}

// A bar drawn as `was` whose thumb alone moved (the same place, length and track): the old
// thumb's place goes back to the track and the thumb is drawn where it is now, the rest of the
// bar being what it was. False where more changed; the whole bar is drawn again then.
bool MoveThumb(HWND hwnd, int bar, const Geometry& was)
{
    WindowPtr w = FindWindowQuiet(hwnd);
    if (!w || t_tracking.hwnd == hwnd || w->frameDirty ||
        !(w->style & (bar == SB_VERT ? WS_VSCROLL : WS_HSCROLL)))
        return false;
    const Geometry now = GeometryOf(*w, bar, w->rcClient, ShownPos(*w, bar));
    if (!was.thumbShown || !now.thumbShown || !EqualRect(&was.rect, &now.rect) ||
        was.thumbLength != now.thumbLength || was.minPos != now.minPos || was.maxPos != now.maxPos)
        return false;
    if (was.thumbAt == now.thumbAt || !IsWindowVisible(hwnd)) return true;
    HDC hdc = GetWindowDC(hwnd);
    if (hdc == nullptr) return true;
    RECT r = now.rect;
    OffsetRect(&r, -w->rcWindow.left, -w->rcWindow.top);
    FillColor(hdc, ThumbRect(was, r), kTrackColor);
    FillColor(hdc, ThumbRect(now, r), kThumbColor);
    ReleaseDC(hwnd, hdc);
    return true;
}

} // namespace

namespace ui_internal {

void PaintScrollBars(const WindowPtr& w, HDC hdcWindow, const RECT& client)
{
    const POINT origin{w->rcWindow.left, w->rcWindow.top};
    const bool vert = (w->style & WS_VSCROLL) != 0, horz = (w->style & WS_HSCROLL) != 0;
    if (vert) PaintBar(*w, hdcWindow, SB_VERT, w->rcClient, origin);
    if (horz) PaintBar(*w, hdcWindow, SB_HORZ, w->rcClient, origin);
    if (vert && horz) {
        RECT corner{client.right, client.bottom, client.right + GetSystemMetrics(SM_CXVSCROLL),
                    client.bottom + GetSystemMetrics(SM_CYHSCROLL)};
        FillColor(hdcWindow, corner, kTrackColor);
    }
}

LRESULT ScrollBarHitTest(const Window& w, POINT pt)
{
    if (w.style & WS_VSCROLL) {
        const Geometry g = GeometryOf(w, SB_VERT, w.rcClient, w.vscroll.nPos);
        if (PtInRect(&g.rect, pt)) return HTVSCROLL;
    }
    if (w.style & WS_HSCROLL) {
        const Geometry g = GeometryOf(w, SB_HORZ, w.rcClient, w.hscroll.nPos);
        if (PtInRect(&g.rect, pt)) return HTHSCROLL;
    }
    return HTNOWHERE;
}

void TrackScrollBar(HWND hwnd, int bar, POINT ptScreen)
{
    WindowPtr w = FindWindowObject(hwnd);
    if (!w || t_tracking.hwnd != nullptr) return;
    if (!(w->style & (bar == SB_VERT ? WS_VSCROLL : WS_HSCROLL))) return;
    Geometry g = GeometryOf(*w, bar, w->rcClient, InfoOf(*w, bar).nPos);
    const Part part = PartAt(g, ptScreen);
    if (part == Part::None) return;
    const UINT msg = bar == SB_VERT ? WM_VSCROLL : WM_HSCROLL;
    auto send = [&](int code, int pos) {
        SendMessageW(hwnd, msg, MAKEWPARAM(static_cast<WORD>(code), static_cast<WORD>(pos)), 0);
    };
    t_tracking = Tracking{hwnd, bar, InfoOf(*w, bar).nPos, part};
    const int grab = Along(g, ptScreen) - g.thumbAt;
    SetCapture(hwnd);
    RedrawBar(hwnd, bar);
    POINT last = ptScreen;
    if (part != Part::Thumb) {
        send(CodeOf(part), 0);
        SetTimer(hwnd, kScrollRepeatTimer, kFirstRepeatMs, nullptr);
    }
    for (;;) {
        if (!IsWindow(hwnd) || GetCapture() != hwnd) break;
        MSG m;
        if (!PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            // Without a display no button can come up: the press ends here.
            if (!PresenterActive()) break;
            WaitMessage();
            continue;
        }
        if (m.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(m.wParam));
            break;
        }
        if (m.hwnd == hwnd && m.message == WM_TIMER && m.wParam == kScrollRepeatTimer) {
            // A held press repeats while the pointer stays on the part it pressed; on the track
            // that ends once the thumb has come under the pointer.
            WindowPtr now = FindWindowQuiet(hwnd);
            if (now &&
                PartAt(GeometryOf(*now, bar, now->rcClient, InfoOf(*now, bar).nPos), last) == part)
                send(CodeOf(part), 0);
            SetTimer(hwnd, kScrollRepeatTimer, kRepeatMs, nullptr);
            continue;
        }
        if (m.hwnd == hwnd && m.message >= WM_MOUSEFIRST && m.message <= WM_MOUSELAST) {
            POINT p{GET_X_LPARAM(m.lParam), GET_Y_LPARAM(m.lParam)};
            ClientToScreen(hwnd, &p);
            last = p;
            WindowPtr now = FindWindowQuiet(hwnd);
            if (part == Part::Thumb && m.message == WM_MOUSEMOVE && now) {
                g = GeometryOf(*now, bar, now->rcClient, InfoOf(*now, bar).nPos);
                const int room = g.track - g.thumbLength;
                const int offset = std::clamp(Along(g, p) - grab - g.arrow, 0, std::max(room, 0));
                const int pos =
                    room > 0
                        ? g.minPos +
                              static_cast<int>(
                                  (static_cast<int64_t>(g.maxPos - g.minPos) * offset + room / 2) /
                                  room)
                        : g.minPos;
                if (pos != t_tracking.trackPos) {
                    t_tracking.trackPos = pos;
                    send(SB_THUMBTRACK, pos);
                    RedrawBar(hwnd, bar);
                }
            }
            if (m.message == WM_LBUTTONUP) {
                if (part == Part::Thumb) send(SB_THUMBPOSITION, t_tracking.trackPos);
                break;
            }
            continue;
        }
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    if (IsWindow(hwnd)) {
        KillTimer(hwnd, kScrollRepeatTimer);
        if (GetCapture() == hwnd) ReleaseCapture();
    }
    t_tracking = Tracking{};
    if (IsWindow(hwnd)) {
        send(SB_ENDSCROLL, 0);
        RedrawBar(hwnd, bar);
    }
}

} // namespace ui_internal

int SetScrollInfo(HWND hWnd, int nBar, const SCROLLINFO* lpsi, BOOL redraw)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w || lpsi == nullptr || (nBar != SB_VERT && nBar != SB_HORZ)) return 0;
    SCROLLINFO& si = InfoOf(*w, nBar);
    const SCROLLINFO before = si;
    const Geometry was = GeometryOf(*w, nBar, w->rcClient, ShownPos(*w, nBar));
    if (lpsi->fMask & SIF_RANGE) {
        si.nMin = lpsi->nMin;
        si.nMax = lpsi->nMax;
    }
    if (lpsi->fMask & SIF_PAGE) si.nPage = lpsi->nPage;
    if (lpsi->fMask & SIF_POS) si.nPos = lpsi->nPos;
    // The page is at most the range's size; the position stays where a whole page fits.
    const int64_t count = static_cast<int64_t>(si.nMax) - si.nMin + 1;
    if (count > 0 && static_cast<int64_t>(si.nPage) > count) si.nPage = static_cast<UINT>(count);
    si.nPos = std::clamp(si.nPos, si.nMin, MaxPos(si));
    const int pos = si.nPos;
    if ((lpsi->fMask & (SIF_RANGE | SIF_PAGE)) && !(lpsi->fMask & SIF_DISABLENOSCROLL)) {
        const bool needed =
            si.nMax > si.nMin && (si.nPage == 0 || static_cast<int64_t>(si.nPage) < count);
        // Showing or hiding resizes the client area (WM_SIZE may set the bar again).
        ShowScrollBar(hWnd, nBar, needed);
    }
    // The same range, page and position draw the same bar.
    const bool changed = si.nMin != before.nMin || si.nMax != before.nMax ||
                         si.nPage != before.nPage || si.nPos != before.nPos;
    if (redraw && changed && !MoveThumb(hWnd, nBar, was)) RedrawBar(hWnd, nBar);
    return pos;
}

BOOL GetScrollInfo(HWND hWnd, int nBar, SCROLLINFO* lpsi)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w || lpsi == nullptr || (nBar != SB_VERT && nBar != SB_HORZ)) return FALSE;
    const SCROLLINFO& si = InfoOf(*w, nBar);
    UINT mask = lpsi->fMask;
    if (mask & SIF_RANGE) {
        lpsi->nMin = si.nMin;
        lpsi->nMax = si.nMax;
    }
    if (mask & SIF_PAGE) lpsi->nPage = si.nPage;
    if (mask & SIF_POS) lpsi->nPos = si.nPos;
    if (mask & SIF_TRACKPOS) lpsi->nTrackPos = ShownPos(*w, nBar);
    return TRUE;
}

int SetScrollPos(HWND hWnd, int nBar, int nPos, BOOL bRedraw)
{
    SCROLLINFO si{sizeof si, SIF_POS, 0, 0, 0, 0, 0};
    if (!GetScrollInfo(hWnd, nBar, &si)) return 0;
    int old = si.nPos;
    si.nPos = nPos;
    SetScrollInfo(hWnd, nBar, &si, bRedraw);
    return old;
}

int GetScrollPos(HWND hWnd, int nBar)
{
    SCROLLINFO si{sizeof si, SIF_POS, 0, 0, 0, 0, 0};
    GetScrollInfo(hWnd, nBar, &si);
    return si.nPos;
}

BOOL ShowScrollBar(HWND hWnd, int wBar, BOOL bShow)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return FALSE;
    DWORD bits = wBar == SB_VERT   ? WS_VSCROLL
                 : wBar == SB_HORZ ? WS_HSCROLL
                 : wBar == SB_BOTH ? (WS_VSCROLL | WS_HSCROLL)
                                   : 0;
    if (bits == 0) return FALSE;
    const DWORD wanted = bShow ? (w->style | bits) : (w->style & ~bits);
    if (wanted == w->style) return TRUE;
    w->style = wanted;
    return SetWindowPos(hWnd, nullptr, 0, 0, 0, 0,
                        SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}
