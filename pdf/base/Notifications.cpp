/*
 * Draws child windows on a parent window and keeps them in a stack. A NotificationWnd wraps one
 * window: Create makes, sizes and shows it, and stores the object's pointer in the window's user
 * data, which is how NotificationWndProc gets back to the object. Notifications owns the objects
 * it holds; Add places a new one under the last, and Remove moves the later ones up. A timer
 * message or a click on the close box goes through Dismiss to the owner, which drops the object
 * from its list and deletes it.
 */
#include "pdf/base/Notifications.h"

#include "pdf/base/StrUtil.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int kProgressWidthAt96Dpi = 188;
constexpr int kTextInset = 6;

void ClearRtlLayout(HWND hwnd)
{
    LONG ex = GetWindowLongW(hwnd, GWL_EXSTYLE);
    SetWindowLongW(hwnd, GWL_EXSTYLE,
                   ex & ~static_cast<LONG>(WS_EX_LAYOUTRTL | WS_EX_NOINHERITLAYOUT));
}

NotificationWnd* FromWindow(HWND hwnd)
{
    return reinterpret_cast<NotificationWnd*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

// The timer and the close box both end the notification through its owner.
void Dismiss(NotificationWnd* wnd)
{
    // Either branch may delete wnd, so callers return at once without touching it again.
    if (wnd->callback != nullptr)
        wnd->callback->RemoveNotification(wnd);
    else
        delete wnd;
}

// One line while the text fits the width, otherwise broken between words: a long message (a
// file's path) stays inside the canvas.
UINT LineBreaks(HDC hdc, const WCHAR* text, int width)
{
    RECT line{};
    DrawTextW(hdc, text, -1, &line, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
    return DT_NOPREFIX | (line.right - line.left > width ? DT_WORDBREAK : DT_SINGLELINE);
}

// The widest a notification may be: its parent's width less the margins on both sides.
int WidestNotification(HWND hwnd)
{
    RECT parent{};
    if (!GetClientRect(GetParent(hwnd), &parent)) return 0;
    return parent.right - parent.left - 2 * kNotificationMargin;
}

void Paint(NotificationWnd* wnd, HWND hwnd)
{
    PAINTSTRUCT ps{};
    HDC hdc = BeginPaint(hwnd, &ps);
    RECT client{};
    GetClientRect(hwnd, &client);
    HGDIOBJ oldFont = SelectObject(hdc, wnd->font);
    DrawFrameControl(hdc, &client, DFC_BUTTON, DFCS_BUTTONPUSH);
    if (wnd->highlight) {
        SetBkMode(hdc, OPAQUE);
        SetTextColor(hdc, GetSysColor(COLOR_HIGHLIGHTTEXT));
        SetBkColor(hdc, GetSysColor(COLOR_HIGHLIGHT));
    } else {
        SetBkMode(hdc, TRANSPARENT);
        SetTextColor(hdc, GetSysColor(COLOR_WINDOWTEXT));
    }
    RECT text = client;
    InflateRect(&text, -kTextInset, -kTextInset);
    // The 8 pixels make room for the bar: its outline starts 11 above the client's bottom edge and
    // ends 6 above it, on the inset.
    if (wnd->hasProgress) text.bottom -= 8;
    if (wnd->hasCloseButton) text.right -= 20;
    WCHAR* title = win::GetText(hwnd);
    const WCHAR* shown = title != nullptr ? title : u"";
    DrawTextW(hdc, shown, -1, &text, LineBreaks(hdc, shown, text.right - text.left));
    free(title);
    if (wnd->hasCloseButton) {
        RECT close{client.right - kCloseBoxRightInset, kCloseBoxTop,
                   client.right - kCloseBoxRightInset + kCloseBoxSize,
                   kCloseBoxTop + kCloseBoxSize};
        DrawFrameControl(hdc, &close, DFC_CAPTION, DFCS_CAPTIONCLOSE | DFCS_FLAT);
    }
    if (wnd->hasProgress) {
        const int x = text.left, y = text.bottom + 3;
        HGDIOBJ oldBrush = SelectObject(hdc, GetStockObject(NULL_BRUSH));
        Rectangle(hdc, x, y, x + wnd->progressWidth, y + 5);
        SelectObject(hdc, oldBrush);
        // Integer percent of the inner width: with progressWidth 188 and progress 50, 185 * 50 /
        // 100 gives 92, so the fill runs from x + 2 to x + 94.
        RECT bar{x + 2, y + 2, x + 2 + (wnd->progressWidth - 3) * wnd->progress / 100, y + 4};
        FillRect(hdc, &bar, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    }
    SelectObject(hdc, oldFont);
    EndPaint(hwnd, &ps);
}

} // namespace

NotificationWnd::NotificationWnd(NotificationWndCallback* cb, bool hasProgress, bool hasCloseButton,
                                 bool highlight, const WCHAR* progressMessage)
    : hasProgress(hasProgress), hasCloseButton(hasCloseButton), highlight(highlight), callback(cb),
      progressMessage(str::Dup(progressMessage))
{
}

NotificationWnd::~NotificationWnd()
{
    if (hwnd != nullptr) {
        // DestroyWindow sends messages to the window procedure; with the pointer cleared first
        // they get default handling instead of reaching a half-destroyed object.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        DestroyWindow(hwnd);
    }
    if (font != nullptr) DeleteObject(font);
    free(progressMessage);
}

bool NotificationWnd::Create(HWND parent, const WCHAR* text)
{
    NONCLIENTMETRICSW ncm{};
    ncm.cbSize = sizeof ncm;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0);
    font = CreateFontIndirectW(&ncm.lfMessageFont);
    HDC hdc = GetDC(parent);
    progressWidth = MulDiv(kProgressWidthAt96Dpi, GetDeviceCaps(hdc, LOGPIXELSX), 96);
    ReleaseDC(parent, hdc);
    // Created hidden and with no size; it is shown only once ResizeToText has measured the text,
    // which needs the font and progressWidth set above.
    hwnd = CreateWindowExW(WS_EX_TOPMOST, kNotificationWndClass, text, WS_CHILD,
                           kNotificationMargin, kNotificationMargin, 0, 0, parent, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
    if (hwnd == nullptr) return false;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ClearRtlLayout(hwnd);
    ResizeToText(text, true);
    ShowWindow(hwnd, SW_SHOW);
    return true;
}

void NotificationWnd::ResizeToText(const WCHAR* text, bool firstSizing)
{
    RECT r{};
    GetClientRect(hwnd, &r);
    HDC hdc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(hdc, font);
    const WCHAR* shown = text != nullptr ? text : u"";
    DrawTextW(hdc, shown, -1, &r, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
    // Space beside the text: 6 pixels of inset on both sides, plus 20 for the close box if there
    // is one.
    const int chrome = hasCloseButton ? 32 : 12;
    const int widest = WidestNotification(hwnd);
    // Too wide for the parent, so wrap: with a close box and a parent 400 wide, widest is 384, and
    // a text of 500 is measured again within 352.
    if (widest > chrome && r.right - r.left + chrome > widest) {
        r = RECT{0, 0, widest - chrome, 0};
        DrawTextW(hdc, shown, -1, &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
        r.right = std::min<LONG>(r.right, widest - chrome);
    }
    SelectObject(hdc, old);
    ReleaseDC(hwnd, hdc);
    int dx = r.right - r.left + 32;
    int dy = r.bottom - r.top;
    if (!hasCloseButton)
        dx -= 20;
    else
        dy = std::max(dy, kCloseBoxSize);
    if (!hasProgress) {
        dy += 12;
    } else if (firstSizing) {
        // The bar sets the least width, 200 for a 188-pixel bar; the height adds 12 for the insets
        // and 8 for the bar.
        dx = std::max(dx, progressWidth + 12);
        dy += 20;
    } else {
        // Later updates resize only when the text needs more than the bar does: for a 188-pixel
        // bar, 190 changes nothing and 230 sets that width. The height stays, so notifications
        // below need not move.
        if (progressWidth + 12 >= dx) return;
        RECT wr{};
        GetWindowRect(hwnd, &wr);
        dy = wr.bottom - wr.top;
    }
    SetWindowPos(hwnd, nullptr, 0, 0, dx, dy, SWP_NOMOVE | SWP_NOZORDER);
}

void NotificationWnd::UpdateProgress(int current, int total)
{
    if (total < 1) total = 1;
    progressCurrent = current;
    progressTotal = total;
    // Multiplied as long long so that a large current does not overflow: 30 of 40 gives 75, and 50
    // of 40 is held at 100.
    progress = std::clamp(static_cast<int>(static_cast<long long>(current) * 100 / total), 0, 100);
    if (!hasProgress || progressMessage == nullptr || hwnd == nullptr) return;
    WCHAR* text = str::Format(progressMessage, current, total);
    SetWindowTextW(hwnd, text);
    highlight = false;
    ClearRtlLayout(hwnd);
    ResizeToText(text, false);
    free(text);
    InvalidateRect(hwnd, nullptr, FALSE);
    // Paints now rather than when the message loop next runs, so a busy task on this thread still
    // shows its progress.
    UpdateWindow(hwnd);
}

bool NotificationWnd::IsOverCloseBox(POINT pt) const
{
    RECT client{};
    GetClientRect(hwnd, &client);
    const int left = client.right - kCloseBoxRightInset;
    return hasCloseButton && pt.x >= left && pt.x <= left + kCloseBoxSize && pt.y >= kCloseBoxTop &&
           pt.y <= kCloseBoxTop + kCloseBoxSize;
}

Notifications::~Notifications()
{
    // Deleted directly rather than through RemoveNotification, which would shrink the list during
    // the walk.
    for (size_t i = 0; i < wnds.Size(); i++)
        delete wnds.At(i);
}

void Notifications::Add(NotificationWnd* wnd, int groupId)
{
    // Group 0 means no group, so such notifications pile up together. For other groups the old
    // ones go first, so that Last() below is one that stays.
    if (groupId != 0) RemoveForGroup(groupId);
    wnd->groupId = groupId;
    if (!wnds.IsEmpty()) MoveBelow(wnds.Last(), wnd);
    wnds.Append(wnd);
}

void Notifications::Remove(NotificationWnd* wnd)
{
    const int index = wnds.Find(wnd);
    if (index < 0) return;
    wnds.RemoveAt(static_cast<size_t>(index));
    if (wnds.IsEmpty()) return;
    // The new first one takes the top place; it must move before the loop, as MoveBelow reads
    // where the previous one stands now.
    if (index == 0) {
        NotificationWnd* first = wnds.At(0);
        SetWindowPos(first->hwnd, nullptr, GetWindowPosition(first), kNotificationMargin, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER);
    }
    for (size_t i = static_cast<size_t>(std::max(index, 1)); i < wnds.Size(); i++)
        MoveBelow(wnds.At(i - 1), wnds.At(i));
}

void Notifications::RemoveNotification(NotificationWnd* wnd)
{
    // Compares pointers only, so a wnd that already left the stack is ignored and not deleted
    // twice.
    if (!Contains(wnd)) return;
    Remove(wnd);
    delete wnd;
}

void Notifications::RemoveForGroup(int groupId)
{
    // Backwards, because a removal shifts only the entries after it, which have been checked.
    for (size_t i = wnds.Size(); i > 0; i--)
        if (wnds.At(i - 1)->groupId == groupId) RemoveNotification(wnds.At(i - 1));
}

NotificationWnd* Notifications::GetForGroup(int groupId) const
{
    for (size_t i = 0; i < wnds.Size(); i++)
        if (wnds.At(i)->groupId == groupId) return wnds.At(i);
    return nullptr;
}

void Notifications::MoveBelow(NotificationWnd* prev, NotificationWnd* wnd)
{
    RECT wr{};
    GetWindowRect(prev->hwnd, &wr);
    // A previous one at y 8 and 28 high puts wnd at 8 + 28 + 8 = 44 in the parent's client area; x
    // is kept.
    const RectI r = MapRectToWindow(RectI::FromRECT(wr), nullptr, GetParent(prev->hwnd));
    SetWindowPos(wnd->hwnd, nullptr, GetWindowPosition(wnd), r.y + r.dy + kNotificationMargin, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER);
}

int Notifications::GetWindowPosition(NotificationWnd* wnd) const
{
    RECT wr{};
    GetWindowRect(wnd->hwnd, &wr);
    return MapRectToWindow(RectI::FromRECT(wr), nullptr, GetParent(wnd->hwnd)).x;
}

void Notifications::Relayout()
{
    for (size_t i = 0; i < wnds.Size(); i++) {
        NotificationWnd* wnd = wnds.At(i);
        RECT wr{};
        GetWindowRect(wnd->hwnd, &wr);
        const RectI r = MapRectToWindow(RectI::FromRECT(wr), nullptr, GetParent(wnd->hwnd));
        SetWindowPos(wnd->hwnd, nullptr, kNotificationMargin, r.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    }
}

NotificationWnd* ShowNotification(Notifications& stack, HWND canvas, const WCHAR* text,
                                  bool autoDismiss, bool highlight, int groupId)
{
    auto* wnd = new NotificationWnd(&stack, false, !autoDismiss, highlight);
    wnd->Create(canvas, text);
    if (autoDismiss)
        SetTimer(wnd->hwnd, kNotificationTimeoutTimer, kNotificationTimeoutMs, nullptr);
    stack.Add(wnd, groupId);
    return wnd;
}

LRESULT NotificationWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    NotificationWnd* wnd = FromWindow(hwnd);
    // Messages that arrive during creation come here before the pointer is stored.
    if (wnd == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
    case WM_PAINT: Paint(wnd, hwnd); return 0;
    case WM_ERASEBKGND: return 1;
    case WM_SETCURSOR: {
        POINT pt{};
        GetCursorPos(&pt);
        ScreenToClient(hwnd, &pt);
        if (!wnd->IsOverCloseBox(pt)) break;
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
    }
    case WM_TIMER:
        if (wp != kNotificationTimeoutTimer) break;
        Dismiss(wnd);
        return 0;
    case WM_LBUTTONUP: {
        // Signed, since a position left of or above the window is negative: 0xFFFF means -1, not
        // 65535.
        POINT pt{static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))};
        if (!wnd->IsOverCloseBox(pt)) break;
        Dismiss(wnd);
        return 0;
    }
    default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

ATOM RegisterNotificationWndClass(HINSTANCE hinst)
{
    WNDCLASSEXW wcex{};
    wcex.cbSize = sizeof wcex;
    wcex.style = CS_HREDRAW | CS_VREDRAW;
    wcex.lpfnWndProc = NotificationWndProc;
    wcex.hInstance = hinst;
    wcex.hCursor = LoadCursorW(nullptr, IDC_APPSTARTING);
    wcex.lpszClassName = kNotificationWndClass;
    return RegisterClassExW(&wcex);
}

RectI MapRectToWindow(RectI r, HWND from, HWND to)
{
    POINT pts[2] = {{r.x, r.y}, {r.x + r.dx, r.y + r.dy}};
    MapWindowPoints(from, to, pts, 2);
    // A mirrored window can swap the left and right corners: x values of 390 and 290 become x 290
    // with width 100.
    const int x0 = std::min(pts[0].x, pts[1].x), x1 = std::max(pts[0].x, pts[1].x);
    const int y0 = std::min(pts[0].y, pts[1].y), y1 = std::max(pts[0].y, pts[1].y);
    return RectI{x0, y0, x1 - x0, y1 - y0};
}
