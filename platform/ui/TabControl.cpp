// The tab control: tabs in a row along the top (or a column down the left with TCS_VERTICAL)
// over a display area; fixed-width, owner-drawn and hot-tracked tabs; a click selects a tab with
// TCN_SELCHANGING and TCN_SELCHANGE.
#include "platform/ui/UiInternal.h"

#include <algorithm>

using namespace ui_internal;

namespace {

// Lengths at 96 DPI, drawn at the control's (ScaledFor).
constexpr int kMargin = 2;
// Left free at both ends of a tab's text, so a measured tab is the text plus twice this; Thickness
// adds it once with 2 more.
constexpr int kTextPad = 6;

// One tab. An image of -1 draws no picture, and param is the caller's own value, handed to the
// owner as itemData when the tabs are owner-drawn.
struct Tab {
    std::u16string text;
    int image = -1;
    LPARAM param = 0;
    DWORD state = 0;
};

// The state of one control. current and hot are indices into tabs, or -1 for none, so inserting or
// deleting tabs must adjust them. A zero in itemSize means that length is measured from the font.
// The image list stays the caller's: it is replaced here but not destroyed.
struct TabState {
    std::vector<Tab> tabs;
    int current = -1;
    int hot = -1;
    SIZE itemSize{};
    HIMAGELIST images = nullptr;
    HFONT font = nullptr;
    bool tracking = false;
};

DWORD StyleOf(HWND hwnd)
{
    return static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
}

// The text is measured in the font that Paint draws with. The old font is selected back before the
// device context is released.
int TextWidth(HWND hwnd, const std::u16string& t)
{
    HDC hdc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(hdc, ControlFont(hwnd));
    SIZE sz{};
    GetTextExtentPoint32W(hdc, t.c_str(), static_cast<int>(t.size()), &sz);
    SelectObject(hdc, old);
    ReleaseDC(hwnd, hdc);
    return static_cast<int>(sz.cx);
}

// The size of a tab across the row: its height, or its width in a vertical control. A set item
// height is taken in pixels as it stands, without scaling, and applies without TCS_FIXEDWIDTH too.
// Otherwise a font 13 pixels high gives 21 at 96 DPI.
int Thickness(HWND hwnd, const TabState* s)
{
    if (s->itemSize.cy > 0) return s->itemSize.cy;
    HDC hdc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(hdc, ControlFont(hwnd));
    TEXTMETRICW tm{};
    GetTextMetricsW(hdc, &tm);
    SelectObject(hdc, old);
    ReleaseDC(hwnd, hdc);
    return static_cast<int>(tm.tmHeight) + ScaledFor(hwnd, kTextPad + 2);
}

// A tab's rectangle in client coordinates.
RECT ItemRect(HWND hwnd, const TabState* s, size_t index)
{
    bool vertical = (StyleOf(hwnd) & TCS_VERTICAL) != 0;
    // Fixed width needs both the style and a set width; with the style alone the tabs are still
    // measured by their text.
    bool fixed = (StyleOf(hwnd) & TCS_FIXEDWIDTH) != 0 && s->itemSize.cx > 0;
    int thick = Thickness(hwnd, s);
    const int margin = ScaledFor(hwnd, kMargin);
    int along = margin;
    // Positions are not stored but added up from the first tab each time, so a change of text,
    // font or style needs no update. With fixed tabs of 80 and a margin of 2, the third starts at
    // 162. In a vertical control the same lengths run downwards.
    for (size_t i = 0; i <= index && i < s->tabs.size(); ++i) {
        int len = fixed ? s->itemSize.cx
                        : TextWidth(hwnd, s->tabs[i].text) + 2 * ScaledFor(hwnd, kTextPad);
        if (i == index)
            return vertical ? RECT{margin, along, margin + thick, along + len}
                            : RECT{along, margin, along + len, margin + thick};
        along += len;
    }
    // An index past the last tab gives an empty rectangle.
    return RECT{};
}

// The display area within a window rectangle, or (larger) the window rectangle for a display
// area.
void Adjust(HWND hwnd, const TabState* s, BOOL larger, RECT* r)
{
    bool vertical = (StyleOf(hwnd) & TCS_VERTICAL) != 0;
    const int margin = ScaledFor(hwnd, kMargin);
    int strip = margin + Thickness(hwnd, s);
    // The sign turns the same steps round, so the two directions undo each other. With a margin of
    // 2 and tabs 21 thick, the window rectangle 0, 0, 200, 100 gives the display area 2, 25, 198,
    // 98.
    int d = larger ? -1 : 1;
    if (vertical)
        r->left += d * strip;
    else
        r->top += d * strip;
    r->left += d * margin;
    r->top += d * margin;
    r->right -= d * margin;
    r->bottom -= d * margin;
}

int HitTest(HWND hwnd, const TabState* s, POINT pt, UINT* flags)
{
    for (size_t i = 0; i < s->tabs.size(); ++i) {
        RECT r = ItemRect(hwnd, s, i);
        // PtInRect leaves out the right and bottom edges, so a point on the border of two
        // neighbours belongs to the later one only.
        if (PtInRect(&r, pt)) {
            if (flags != nullptr) *flags = TCHT_ONITEMLABEL;
            return static_cast<int>(i);
        }
    }
    if (flags != nullptr) *flags = TCHT_NOWHERE;
    return -1;
}

void Invalidate(HWND hwnd, const TabState* s, int index)
{
    // Callers pass the current or hot index without checking it; -1 for none simply does nothing.
    if (index < 0 || static_cast<size_t>(index) >= s->tabs.size()) return;
    RECT r = ItemRect(hwnd, s, static_cast<size_t>(index));
    InvalidateRect(hwnd, &r, TRUE);
}

void Paint(HWND hwnd, TabState* s, HDC hdc)
{
    RECT rc;
    GetClientRect(hwnd, &rc);
    FillColor(hdc, rc, GetSysColor(COLOR_BTNFACE));
    RECT display = rc;
    Adjust(hwnd, s, FALSE, &display);
    // Adding the margin back gives the pane around the display area, whose edge meets the tabs:
    // with a margin of 2 and tabs 21 thick both lie at 23.
    InflateRect(&display, ScaledFor(hwnd, kMargin), ScaledFor(hwnd, kMargin));
    // Kept to at least one pixel so that the frames do not vanish at a small scale.
    const int u = std::max(1, ScaledFor(hwnd, 1));
    FillColor(hdc, display, GetSysColor(COLOR_WINDOW));
    FrameColor(hdc, display, GetSysColor(COLOR_BTNSHADOW), u);
    bool owner = (StyleOf(hwnd) & TCS_OWNERDRAWFIXED) != 0;
    HGDIOBJ old = SelectObject(hdc, ControlFont(hwnd));
    SetBkMode(hdc, TRANSPARENT);
    for (size_t i = 0; i < s->tabs.size(); ++i) {
        RECT r = ItemRect(hwnd, s, i);
        bool selected = static_cast<int>(i) == s->current;
        if (owner) {
            DRAWITEMSTRUCT dis{ODT_TAB,
                               static_cast<UINT>(GetWindowLongPtrW(hwnd, GWLP_ID)),
                               static_cast<UINT>(i),
                               ODA_DRAWENTIRE,
                               selected ? ODS_SELECTED : 0u,
                               hwnd,
                               hdc,
                               r,
                               static_cast<ULONG_PTR>(s->tabs[i].param)};
            // The parent draws in this same device context. Restoring it keeps the owner's fonts,
            // colours and clipping from reaching the tabs drawn after.
            int saved = SaveDC(hdc);
            // The structure lives on the stack, which suffices because SendMessageW returns only
            // after the parent has handled it.
            SendMessageW(GetParent(hwnd), WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
            RestoreDC(hdc, saved);
            continue;
        }
        bool hot = static_cast<int>(i) == s->hot && (StyleOf(hwnd) & TCS_HOTTRACK);
        // Selection takes precedence over the hot colour when the pointer is on the selected tab.
        FillColor(hdc, r,
                  selected ? GetSysColor(COLOR_WINDOW)
                  : hot    ? RGB(229, 243, 255)
                           : GetSysColor(COLOR_BTNFACE));
        FrameColor(hdc, r, GetSysColor(COLOR_BTNSHADOW), u);
        RECT t = r;
        int cx = 0, cy = 0;
        if (s->images != nullptr && s->tabs[i].image >= 0 &&
            ImageList_GetIconSize(s->images, &cx, &cy)) {
            ImageList_Draw(s->images, s->tabs[i].image, hdc, t.left + 4 * u,
                           (t.top + t.bottom - cy) / 2, ILD_TRANSPARENT);
            // The text is then centred in what remains to the right of the picture, not in the
            // whole tab.
            t.left += cx + 4 * u;
        }
        SetTextColor(hdc, GetSysColor(COLOR_BTNTEXT));
        DrawTextW(hdc, s->tabs[i].text.c_str(), static_cast<int>(s->tabs[i].text.size()), &t,
                  DT_SINGLELINE | DT_VCENTER | DT_CENTER);
        // The keyboard's place: the selected tab of a focused control.
        if (selected && GetFocus() == hwnd) {
            RECT f = r;
            InflateRect(&f, -3 * u, -3 * u);
            DrawFocusRect(hdc, &f);
        }
    }
    SelectObject(hdc, old);
}

// Changes the selection on the user's behalf, by key or click, and tells the parent. Returns false
// when the tab is already selected or when the parent answers TCN_SELCHANGING with a nonzero
// value, which keeps the old tab.
bool Select(HWND hwnd, TabState* s, int index)
{
    if (index == s->current) return false;
    NMHDR hdr{};
    if (NotifyParent(hwnd, &hdr, TCN_SELCHANGING)) return false;
    Invalidate(hwnd, s, s->current);
    // The new index is stored before TCN_SELCHANGE is sent, so a parent that asks for
    // TCM_GETCURSEL in its handler gets the new tab.
    s->current = index;
    Invalidate(hwnd, s, index);
    NotifyParent(hwnd, &hdr, TCN_SELCHANGE);
    return true;
}

} // namespace

LRESULT ui_internal::TabControlProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    LRESULT answered = 0;
    TabState* s = WindowState<TabState>(hwnd, msg, wp, lp, &answered);
    // Without a state the message ends here, with the answer that WindowState left.
    if (s == nullptr) return answered;
    switch (msg) {
    case TCM_INSERTITEMW: {
        auto* item = reinterpret_cast<const TCITEMW*>(lp);
        if (item == nullptr) return -1;
        Tab t;
        if ((item->mask & TCIF_TEXT) && item->pszText != nullptr) t.text = item->pszText;
        if (item->mask & TCIF_IMAGE) t.image = item->iImage;
        if (item->mask & TCIF_PARAM) t.param = item->lParam;
        // A position past the end appends: 10 with three tabs becomes 3, which is also the index
        // returned.
        size_t at = std::min<size_t>(wp, s->tabs.size());
        s->tabs.insert(s->tabs.begin() + static_cast<std::ptrdiff_t>(at), std::move(t));
        // The first tab is selected; a tab inserted before the selected one moves it along.
        if (s->current < 0)
            s->current = 0;
        else if (static_cast<int>(at) <= s->current)
            ++s->current;
        // The whole control is redrawn because the tabs after the new one move.
        InvalidateRect(hwnd, nullptr, TRUE);
        return static_cast<LRESULT>(at);
    }
    case TCM_SETITEMW:
    case TCM_GETITEMW: {
        auto* item = reinterpret_cast<TCITEMW*>(lp);
        if (item == nullptr || wp >= s->tabs.size()) return FALSE;
        Tab& t = s->tabs[wp];
        // Setting and getting share the lookup, and both touch only the fields named in the mask.
        if (msg == TCM_SETITEMW) {
            if ((item->mask & TCIF_TEXT) && item->pszText != nullptr) t.text = item->pszText;
            if (item->mask & TCIF_IMAGE) t.image = item->iImage;
            if (item->mask & TCIF_PARAM) t.param = item->lParam;
            InvalidateRect(hwnd, nullptr, TRUE);
            return TRUE;
        }
        if ((item->mask & TCIF_TEXT) && item->pszText != nullptr && item->cchTextMax > 0) {
            // cchTextMax counts the terminator: with 8, at most 7 characters are copied and the
            // text is cut short there.
            size_t n = std::min(t.text.size(), static_cast<size_t>(item->cchTextMax - 1));
            std::copy_n(t.text.data(), n, item->pszText);
            item->pszText[n] = 0;
        }
        if (item->mask & TCIF_IMAGE) item->iImage = t.image;
        if (item->mask & TCIF_PARAM) item->lParam = t.param;
        return TRUE;
    }
    case TCM_DELETEITEM:
        if (wp >= s->tabs.size()) return FALSE;
        s->tabs.erase(s->tabs.begin() + static_cast<std::ptrdiff_t>(wp));
        // Deleting the selected tab leaves none selected, and no notification is sent. Deleting an
        // earlier one keeps the same tab selected under its new index: with 3 selected, deleting 1
        // makes it 2.
        if (s->current == static_cast<int>(wp))
            s->current = -1;
        else if (s->current > static_cast<int>(wp))
            --s->current;
        // The old hot index could now mean another tab; the next mouse move finds it afresh.
        s->hot = -1;
        InvalidateRect(hwnd, nullptr, TRUE);
        return TRUE;
    case TCM_DELETEALLITEMS:
        s->tabs.clear();
        s->current = s->hot = -1;
        InvalidateRect(hwnd, nullptr, TRUE);
        return TRUE;
    case TCM_GETITEMCOUNT: return static_cast<LRESULT>(s->tabs.size());
    case TCM_GETCURSEL: return s->current;
    case TCM_SETCURSEL: {
        int old = s->current;
        // Read as signed, so that -1 is refused. Unlike Select, this sends the parent no
        // notification, and it returns the previous index.
        auto i = static_cast<INT_PTR>(wp);
        if (i < 0 || static_cast<size_t>(i) >= s->tabs.size()) return -1;
        Invalidate(hwnd, s, old);
        s->current = static_cast<int>(i);
        Invalidate(hwnd, s, s->current);
        return old;
    }
    case TCM_SETIMAGELIST: {
        // The previous list goes back to the caller, who remains responsible for it.
        HIMAGELIST old = s->images;
        s->images = reinterpret_cast<HIMAGELIST>(lp);
        InvalidateRect(hwnd, nullptr, TRUE);
        return reinterpret_cast<LRESULT>(old);
    }
    case TCM_GETIMAGELIST: return reinterpret_cast<LRESULT>(s->images);
    case TCM_SETITEMSIZE: {
        LRESULT old =
            MAKELONG(static_cast<WORD>(s->itemSize.cx), static_cast<WORD>(s->itemSize.cy));
        // Width and height arrive packed as 16 bits each, and the previous size is returned in the
        // same form. A zero brings back measuring for that length.
        s->itemSize = SIZE{LOWORD(static_cast<DWORD_PTR>(lp)), HIWORD(static_cast<DWORD_PTR>(lp))};
        InvalidateRect(hwnd, nullptr, TRUE);
        return old;
    }
    case TCM_GETITEMRECT: {
        auto* r = reinterpret_cast<RECT*>(lp);
        if (r == nullptr || wp >= s->tabs.size()) return FALSE;
        *r = ItemRect(hwnd, s, wp);
        return TRUE;
    }
    case TCM_HITTEST: {
        auto* info = reinterpret_cast<TCHITTESTINFO*>(lp);
        return info != nullptr ? HitTest(hwnd, s, info->pt, &info->flags) : -1;
    }
    case TCM_ADJUSTRECT: {
        auto* r = reinterpret_cast<RECT*>(lp);
        if (r != nullptr) Adjust(hwnd, s, static_cast<BOOL>(wp), r);
        return 0;
    }
    case WM_SETFONT: s->font = reinterpret_cast<HFONT>(wp); return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(s->font);
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        Paint(hwnd, s, hdc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    // Paint fills the whole client area itself, so erasing first would only add flicker.
    case WM_ERASEBKGND: return 1;
    case WM_SETFOCUS:
    // The focus rectangle is drawn only on the selected tab, so redrawing that one is enough.
    case WM_KILLFOCUS: Invalidate(hwnd, s, s->current); return 0;
    // Without this a dialog would use the arrow keys to move between its controls and they would
    // not reach WM_KEYDOWN.
    case WM_GETDLGCODE: return DLGC_WANTARROWS;
    case WM_KEYDOWN: {
        // The arrows along the row (or column) choose the neighbouring tab.
        const int n = static_cast<int>(s->tabs.size());
        // At either end the clamped index equals the current one, and Select ignores it. With
        // nothing selected, any arrow leads to the first tab; with no tabs, the range check below
        // stops it.
        int to = s->current;
        if (wp == VK_LEFT || wp == VK_UP) to = std::max(0, s->current - 1);
        if (wp == VK_RIGHT || wp == VK_DOWN) to = std::min(n - 1, s->current + 1);
        if (to >= 0 && to < n) Select(hwnd, s, to);
        return 0;
    }
    case WM_MOUSEMOVE: {
        int i = HitTest(hwnd, s, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, nullptr);
        // Redrawing only when the pointer passes to another tab avoids repainting at each move.
        // Both the tab left and the tab entered are invalidated.
        if (i != s->hot && (StyleOf(hwnd) & TCS_HOTTRACK)) {
            Invalidate(hwnd, s, s->hot);
            s->hot = i;
            Invalidate(hwnd, s, i);
        }
        TrackMouseLeave(hwnd, &s->tracking);
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    case WM_MOUSELEAVE:
        // Windows reports a leave once per request, so the flag is cleared for the next mouse move
        // to ask again.
        s->tracking = false;
        // The tab must be invalidated while hot still holds its index.
        Invalidate(hwnd, s, s->hot);
        s->hot = -1;
        return 0;
    case WM_LBUTTONDOWN: {
        int i = HitTest(hwnd, s, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, nullptr);
        if (i >= 0) Select(hwnd, s, i);
        return 0;
    }
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}
