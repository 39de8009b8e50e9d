// The default window procedure and the non-client area (frames, caption, scroll bars).
#include "platform/ui/DefaultObject.h"
#include "platform/ui/Presenter.h"
#include "platform/ui/UiInternal.h"

#include <algorithm>
#include <atomic>
#include <cstring>

using namespace ui_internal;

namespace {

// Alt was pressed and let go with no key between: the menu bar takes the keyboard.
thread_local bool t_altAlone = false;
// F10 went down with Shift: its release asked for a context menu, not the menu bar.
thread_local bool t_contextKey = false;

} // namespace

// The flag belongs to the calling thread, so this has to run on the thread whose window gets the
// keys. Once it is cleared, the release of Alt in WM_SYSKEYUP no longer opens the menu bar.
void ui_internal::NoteKeyWithAlt()
{
    t_altAlone = false;
}

namespace {

HFONT CaptionFont()
{
    // Nine points become pixels at the system's resolution: at 96 dpi, 9 * 96 / 72 = 12. The minus
    // sign asks for a character height, not a cell height. The font is made on the first call and
    // shared by every caption, so a caller must not delete it.
    static HFONT f = CreateFontW(-MulDiv(9, static_cast<int>(GetDpiForSystem()), 72), 0, 0, 0,
                                 FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"Segoe UI");
    return f;
}

} // namespace

namespace ui_internal {

void NonClientPaint(const WindowPtr& w)
{
    HDC hdc = GetWindowDC(w->hwnd);
    if (hdc == nullptr) return;
    RECT win{0, 0, Width(w->rcWindow), Height(w->rcWindow)};
    RECT client = w->rcClient;
    // The client rectangle is in screen coordinates, while the DC starts at the window's corner: a
    // window at x = 100 with its client area at x = 108 gives client.left = 8.
    OffsetRect(&client, -w->rcWindow.left, -w->rcWindow.top);
    // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME together, so both are compared; a plain
    // nonzero test would take a window with just a border for a captioned one.
    bool caption = (w->style & WS_CAPTION) == WS_CAPTION;
    bool active = GetActiveWindow() == w->hwnd;
    RECT r = win;
    if (caption || (w->style & (WS_DLGFRAME | WS_THICKFRAME)) ||
        (w->exStyle & WS_EX_DLGMODALFRAME)) {
        // A light frame with a one-pixel outline, the caption on white.
        FillColor(hdc, {r.left, r.top, r.right, client.top}, RGB(255, 255, 255));
        // The strips stop at the client rectangle, so painting the frame leaves the window's
        // content alone.
        FillColor(hdc, {r.left, client.top, client.left, r.bottom}, RGB(255, 255, 255));
        FillColor(hdc, {client.right, client.top, r.right, r.bottom}, RGB(255, 255, 255));
        FillColor(hdc, {r.left, client.bottom, r.right, r.bottom}, RGB(255, 255, 255));
        // The outline comes after the fills, which reach the window's edge and would cover it.
        FrameColor(hdc, r, active ? RGB(24, 131, 215) : RGB(170, 170, 170));
        if (caption) {
            int frame = (w->style & WS_THICKFRAME) ? GetSystemMetrics(SM_CXFRAME)
                                                   : GetSystemMetrics(SM_CXDLGFRAME);
            int ch = GetSystemMetrics(SM_CYCAPTION);
            // The 40 pixels kept free on the right make room for the close cross, whose centre is
            // 20 pixels in from the frame.
            RECT text{frame + 6, frame, r.right - frame - 40, frame + ch};
            HGDIOBJ old = SelectObject(hdc, CaptionFont());
            SetBkMode(hdc, TRANSPARENT);
            SetTextColor(hdc, active ? RGB(0, 0, 0) : RGB(128, 128, 128));
            DrawTextW(hdc, w->text.c_str(), static_cast<int>(w->text.size()), &text,
                      DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
            SelectObject(hdc, old);
            if (w->style & WS_SYSMENU) {
                // The cross reaches a fifth of the caption height each way from its centre: a 30
                // pixel caption gives s = 6.
                int cx = r.right - frame - 20, cy = frame + ch / 2, s = ch / 5;
                HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
                HGDIOBJ oldPen = SelectObject(hdc, pen);
                MoveToEx(hdc, cx - s, cy - s, nullptr);
                LineTo(hdc, cx + s, cy + s);
                MoveToEx(hdc, cx + s, cy - s, nullptr);
                LineTo(hdc, cx - s, cy + s);
                // The pen has to leave the DC before it is deleted.
                SelectObject(hdc, oldPen);
                DeleteObject(pen);
            }
        }
    } else {
        // Each edge drawn shrinks the rectangle by one pixel, so the next lies inside it:
        // WS_BORDER with WS_EX_CLIENTEDGE gives the border at pixel 0, grey at 1 and white at 2.
        if (w->style & WS_BORDER) {
            FrameColor(hdc, r, RGB(100, 100, 100));
            InflateRect(&r, -1, -1);
        }
        if (w->exStyle & WS_EX_CLIENTEDGE) {
            FrameColor(hdc, r, RGB(122, 122, 122));
            InflateRect(&r, -1, -1);
            FrameColor(hdc, r, RGB(255, 255, 255));
            InflateRect(&r, -1, -1);
        }
        if (w->exStyle & WS_EX_STATICEDGE) {
            FrameColor(hdc, r, RGB(160, 160, 160));
            InflateRect(&r, -1, -1);
        }
    }
    // The menu bar lies in the strip above the client area that was filled white, so it is painted
    // after the frame.
    PaintMenuBar(w, hdc);
    PaintScrollBars(w, hdc, client);
    ReleaseDC(w->hwnd, hdc);
}

} // namespace ui_internal

namespace {
std::atomic<ui_internal::DefaultObjectHandler> g_defaultObject{nullptr};
std::atomic<ui_internal::EditTextHandler> g_editText{nullptr};
std::atomic<ui_internal::EditCaretHandler> g_editCaret{nullptr};
} // namespace

void ui_internal::SetDefaultObjectHandler(DefaultObjectHandler handler)
{
    g_defaultObject.store(handler);
}

// The two handlers are stored one after the other, not as a pair: an edit on another thread may
// for a moment see the new text handler with the old caret handler.
void ui_internal::SetEditHandlers(EditTextHandler text, EditCaretHandler caret)
{
    g_editText.store(text);
    g_editCaret.store(caret);
}

void ui_internal::TellEditText(HWND hwnd, size_t at, size_t removed, std::u16string_view inserted,
                               size_t length)
{
    // The handler is loaded once and that copy is both tested and called, so a change in between
    // cannot turn the call into one through null.
    if (EditTextHandler handler = g_editText.load()) handler(hwnd, at, removed, inserted, length);
}

void ui_internal::TellEditCaret(HWND hwnd, size_t anchor, size_t caret)
{
    if (EditCaretHandler handler = g_editCaret.load()) handler(hwnd, anchor, caret);
}

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    WindowPtr w = FindWindowQuiet(hWnd);
    if (!w) return 0;
    switch (Msg) {
    case WM_GETOBJECT: {
        DefaultObjectHandler handler = g_defaultObject.load();
        return handler != nullptr ? handler(hWnd, wParam, lParam) : 0;
    }
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // A name can also be an integer resource id in place of a pointer; reading that as a
        // string would follow an invalid address.
        if (cs != nullptr && cs->lpszName != nullptr && !IS_INTRESOURCE(cs->lpszName))
            w->text = cs->lpszName;
        return TRUE;
    }
    case WM_NCPAINT: NonClientPaint(w); return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // The empty pair marks the window as painted; without it the update region would stay and
        // WM_PAINT would keep coming.
        BeginPaint(hWnd, &ps);
        EndPaint(hWnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: {
        HBRUSH br = w->cls->hbrBackground;
        // Zero tells the sender that the background was not erased.
        if (br == nullptr) return 0;
        RECT rc;
        GetClientRect(hWnd, &rc);
        FillRect(reinterpret_cast<HDC>(wParam), &rc, br);
        return 1;
    }
    case WM_SETTEXT: {
        auto* text = reinterpret_cast<LPCWSTR>(lParam);
        // Texts can be passwords: the old one is wiped, not just released.
        std::fill(w->text.begin(), w->text.end(), u'\0');
        w->text.assign(text != nullptr ? text : u"");
        // Only a captioned window draws its text in the frame, so others need no repaint here.
        if ((w->style & WS_CAPTION) == WS_CAPTION) InvalidateTree(w, nullptr, false, true);
        PresentTitle(w);
        return TRUE;
    }
    case WM_GETTEXT: {
        auto* buf = reinterpret_cast<LPWSTR>(lParam);
        auto max = static_cast<size_t>(wParam);
        if (buf == nullptr || max == 0) return 0;
        // The buffer size counts the terminating zero: "Hello" with room for 4 copies "Hel" and
        // returns 3.
        size_t n = std::min(w->text.size(), max - 1);
        std::copy_n(w->text.data(), n, buf);
        buf[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(w->text.size());
    case WM_CLOSE: DestroyWindow(hWnd); return 0;
    case WM_SYSCOMMAND:
        // The low four bits of wParam are the system's own and are masked off before comparing.
        // Closing goes through WM_CLOSE, so the window's procedure can still ask or refuse.
        if ((wParam & 0xFFF0) == SC_CLOSE) SendMessageW(hWnd, WM_CLOSE, 0, 0);
        if ((wParam & 0xFFF0) == SC_VSCROLL || (wParam & 0xFFF0) == SC_HSCROLL)
            TrackScrollBar(hWnd, (wParam & 0xFFF0) == SC_VSCROLL ? SB_VERT : SB_HORZ,
                           POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        // The menu bar is the root window's, whichever descendant got the message. wParam tells
        // mouse from keyboard, and lParam holds the point or the letter, 0 for no letter.
        if ((wParam & 0xFFF0) == SC_MOUSEMENU || (wParam & 0xFFF0) == SC_KEYMENU)
            TrackMenuBar(GetAncestor(hWnd, GA_ROOT), wParam, lParam);
        return 0;
    // wParam is the code WM_NCHITTEST gave. The click is sent on as WM_SYSCOMMAND, so the window's
    // procedure sees the command before the default tracking starts.
    case WM_NCLBUTTONDOWN:
        if (wParam == static_cast<WPARAM>(HTMENU))
            SendMessageW(hWnd, WM_SYSCOMMAND, SC_MOUSEMENU, lParam);
        if (wParam == static_cast<WPARAM>(HTVSCROLL))
            SendMessageW(hWnd, WM_SYSCOMMAND, SC_VSCROLL, lParam);
        if (wParam == static_cast<WPARAM>(HTHSCROLL))
            SendMessageW(hWnd, WM_SYSCOMMAND, SC_HSCROLL, lParam);
        return 0;
    case WM_CANCELMODE: EndMenu(); return 0;
    // Alt with a letter opens the menu bar's item of that mnemonic; Alt or F10 alone, the first.
    case WM_SYSCHAR:
        if (wParam != VK_SPACE)
            SendMessageW(GetAncestor(hWnd, GA_ROOT), WM_SYSCOMMAND, SC_KEYMENU,
                         static_cast<LPARAM>(wParam));
        return 0;
    // Shift+F10 and the menu key ask for the context menu from the keyboard: no point (-1, -1),
    // and the window opens it at its caret, selection or focused item.
    case WM_SYSKEYDOWN:
        // Any other key pressed while Alt is down sets this to false: after Alt, F the release of
        // Alt does nothing more.
        t_altAlone = wParam == VK_MENU;
        t_contextKey = wParam == VK_F10 && GetKeyState(VK_SHIFT) < 0;
        if (t_contextKey) SendMessageW(hWnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hWnd), -1);
        return 0;
    case WM_KEYDOWN: t_altAlone = false; return 0;
    case WM_KEYUP:
        if (wParam == VK_APPS)
            SendMessageW(hWnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hWnd), -1);
        return 0;
    case WM_SYSKEYUP:
        // A plain F10 left t_contextKey false when it went down, so its release opens the menu
        // bar; after Shift+F10 it does not.
        if ((wParam == VK_MENU && t_altAlone) || (wParam == VK_F10 && !t_contextKey))
            SendMessageW(GetAncestor(hWnd, GA_ROOT), WM_SYSCOMMAND, SC_KEYMENU, 0);
        t_altAlone = false;
        t_contextKey = false;
        return 0;
    // A child without a menu of its own leaves it to its parent (wParam still names the child).
    case WM_CONTEXTMENU:
        // The message climbs parent by parent until a procedure handles it or it reaches a window
        // that is no child, which answers 0.
        if ((w->style & WS_CHILD) && w->parent != nullptr)
            return SendMessageW(w->parent, Msg, wParam, lParam);
        return 0;
    // Activation gives the keyboard back to the descendant that had it, as before a dialog or
    // another application took it.
    case WM_ACTIVATE:
        // Only the low word is the activation state; the high word tells whether the window is
        // minimized.
        if (LOWORD(wParam) != WA_INACTIVE && !(w->style & WS_CHILD)) {
            HWND last = RememberedFocus(hWnd);
            SetFocus(last != nullptr ? last : hWnd);
        }
        return 0;
    case WM_NCHITTEST: {
        // The coordinates are signed, since a screen left of or above the main one has negative
        // ones.
        POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        if (PtInRect(&w->rcClient, pt)) return HTCLIENT;
        if (!PtInRect(&w->rcWindow, pt)) return HTNOWHERE;
        // This test comes before the caption's, as both areas lie above the client area. With the
        // client top at 60 and a bar 20 high, y from 40 to 59 is the menu.
        if (MenuBarHeight(*w) > 0 && pt.y < w->rcClient.top &&
            pt.y >= w->rcClient.top - MenuBarHeight(*w) && pt.x >= w->rcClient.left &&
            pt.x < w->rcClient.right)
            return HTMENU;
        if ((w->style & WS_CAPTION) == WS_CAPTION && pt.y < w->rcClient.top) {
            // The close area is the last 46 pixels of the window's width: with the right edge at
            // 800, it starts at x = 754.
            if ((w->style & WS_SYSMENU) && pt.x >= w->rcWindow.right - 46) return HTCLOSE;
            return HTCAPTION;
        }
        return ScrollBarHitTest(*w, pt);
    }
    case WM_MOUSEWHEEL:
        if ((w->style & WS_CHILD) && w->parent != nullptr)
            return SendMessageW(w->parent, Msg, wParam, lParam);
        return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
        SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_BTNFACE));
        // The text background set above matches this brush, so letters do not stand in boxes of
        // another colour. The brush is the system's, and the receiver must not delete it.
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
        SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    case WM_SETCURSOR:
        // The parent may choose for its children; a window's own class cursor is for its own
        // client area.
        if ((w->style & WS_CHILD) && w->parent != nullptr &&
            SendMessageW(w->parent, WM_SETCURSOR, wParam, lParam))
            return TRUE;
        // wParam names the window under the pointer. When a child's message has climbed here it is
        // not this window, so the answer is FALSE and the child sets its own cursor.
        if (reinterpret_cast<HWND>(wParam) == hWnd && LOWORD(lParam) == HTCLIENT) {
            SetCursor(w->cls->hCursor != nullptr ? w->cls->hCursor
                                                 : LoadCursorW(nullptr, IDC_ARROW));
            return TRUE;
        }
        return FALSE;
    case WM_MOUSEACTIVATE:
        // A child's parents answer first: a container decides for the controls inside it, and a
        // control learns of a click anywhere in its own windows.
        if ((w->style & WS_CHILD) && w->parent != nullptr) {
            const LRESULT answer = SendMessageW(w->parent, WM_MOUSEACTIVATE, wParam, lParam);
            // Zero means that the parent gave no answer; any other value, including a refusal to
            // activate, is passed down unchanged.
            if (answer != 0) return answer;
        }
        return MA_ACTIVATE;
    default: return 0;
    }
}
