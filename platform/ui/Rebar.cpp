// The rebar control: bands of child windows laid out in rows, the rebar as tall as its rows,
// custom draw for the parent and RBN_HEIGHTCHANGE when its height changes; a band narrower than
// its ideal width shows a chevron that the parent answers with what did not fit. With the
// keyboard focus the rebar stands for its first chevron: framed, pushed by Enter, Space or Down
// (and by BM_CLICK, as a button is), its name the rebar's window text.
#include "platform/ui/UiInternal.h"

#include <algorithm>

using namespace ui_internal;

namespace {

// Lengths at 96 DPI; a rebar scales them to its monitor's DPI (ScaledFor).
constexpr int kGripper = 9;
constexpr int kBandPad = 2;
constexpr int kRowBorder = 2;
constexpr int kChevron = 14;

struct Band {
    UINT style = 0;
    HWND child = nullptr;
    UINT cxMinChild = 0;
    UINT cyMinChild = 0;
    UINT cx = 0;
    UINT cxIdeal = 0;
    UINT id = 0;
    LPARAM lParam = 0;
    std::u16string text;
    RECT rect{};    // client coordinates, none for a hidden band
    RECT chevron{}; // the same; none while the child has room for its ideal width
};

struct RebarState {
    std::vector<Band> bands;
    int height = 0;
    int rows = 0;
    int hotChevron = -1; // band index
    int pushedChevron = -1;
    bool tracking = false;
    bool focused = false;
};

DWORD StyleOf(HWND hwnd)
{
    return static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
}

bool HasGripper(const Band& b, size_t visible)
{
    if (b.style & RBBS_GRIPPERALWAYS) return true;
    return !(b.style & (RBBS_NOGRIPPER | RBBS_FIXEDSIZE)) && visible > 1;
}

bool SizeKnown(UINT cbSize)
{
    return cbSize == sizeof(REBARBANDINFOW) || cbSize == REBARBANDINFOW_V6_SIZE;
}

void Apply(Band& b, const REBARBANDINFOW& info)
{
    if (info.fMask & RBBIM_STYLE) b.style = info.fStyle;
    if (info.fMask & RBBIM_CHILD) b.child = info.hwndChild;
    if (info.fMask & RBBIM_CHILDSIZE) {
        b.cxMinChild = info.cxMinChild;
        b.cyMinChild = info.cyMinChild;
    }
    if (info.fMask & RBBIM_SIZE) b.cx = info.cx;
    if (info.fMask & RBBIM_IDEALSIZE) b.cxIdeal = info.cxIdeal;
    if (info.fMask & RBBIM_ID) b.id = info.wID;
    if (info.fMask & RBBIM_LPARAM) b.lParam = info.lParam;
    if ((info.fMask & RBBIM_TEXT) && info.lpText != nullptr) b.text = info.lpText;
}

// The band whose chevron the keyboard pushes; -1 while no band shows one.
int FirstChevron(const RebarState* s)
{
    for (size_t i = 0; i < s->bands.size(); ++i)
        if (!IsRectEmpty(&s->bands[i].chevron)) return static_cast<int>(i);
    return -1;
}

int ChildHeight(const Band& b)
{
    if (b.cyMinChild > 0) return static_cast<int>(b.cyMinChild);
    RECT r{};
    if (b.child != nullptr) GetWindowRect(b.child, &r);
    return Height(r);
}

// Rows of visible bands, each band's rectangle, and the rebar's height; the children are moved
// into their bands, and the parent hears when the height changed.
void Layout(HWND hwnd, RebarState* s)
{
    const bool hadChevron = FirstChevron(s) >= 0;
    RECT client;
    GetClientRect(hwnd, &client);
    DWORD style = StyleOf(hwnd);
    bool borders = (style & RBS_BANDBORDERS) != 0;
    const int pad = ScaledFor(hwnd, kBandPad), gripper = ScaledFor(hwnd, kGripper);
    std::vector<std::vector<size_t>> rows;
    size_t visible = 0;
    for (size_t i = 0; i < s->bands.size(); ++i) {
        Band& b = s->bands[i];
        b.rect = b.chevron = RECT{};
        if (b.style & RBBS_HIDDEN) continue;
        ++visible;
        if (rows.empty() || (b.style & RBBS_BREAK)) rows.emplace_back();
        rows.back().push_back(i);
    }
    int rowHeight = 0;
    for (const auto& row : rows)
        for (size_t i : row)
            rowHeight = std::max(rowHeight, ChildHeight(s->bands[i]) + 2 * pad);
    int y = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        int h = 0;
        for (size_t i : row)
            h = std::max(h, ChildHeight(s->bands[i]) + 2 * pad);
        if (!(style & RBS_VARHEIGHT)) h = rowHeight;
        int x = 0;
        for (size_t k = 0; k < row.size(); ++k) {
            Band& b = s->bands[row[k]];
            int header = HasGripper(b, visible) ? gripper : 0;
            int want = std::max<int>(static_cast<int>(b.cx),
                                     header + static_cast<int>(b.cxMinChild) + 2 * pad);
            int right = k + 1 == row.size() ? std::max<int>(client.right, x + want) : x + want;
            b.rect = RECT{x, y, right, y + h};
            int childWidth = std::max(0, right - x - header - 2 * pad);
            if ((b.style & RBBS_USECHEVRON) && childWidth < static_cast<int>(b.cxIdeal)) {
                const int chevron = ScaledFor(hwnd, kChevron);
                childWidth = std::max(0, childWidth - chevron);
                b.chevron = RECT{right - pad - chevron, y + pad, right - pad, y + h - pad};
            }
            if (b.child != nullptr && IsWindow(b.child)) {
                int ch = ChildHeight(b);
                int cy = (b.style & RBBS_TOPALIGN) ? y + pad : y + (h - ch) / 2;
                SetWindowPos(b.child, nullptr, x + header + pad, cy, childWidth, ch,
                             SWP_NOZORDER | SWP_NOACTIVATE);
            }
            x = right;
        }
        y += h;
        if (borders && r + 1 < rows.size()) y += ScaledFor(hwnd, kRowBorder);
    }
    s->rows = static_cast<int>(rows.size());
    RECT window;
    GetWindowRect(hwnd, &window);
    int frame = Height(window) - Height(client);
    int total = y + frame;
    bool changed = s->height != total;
    s->height = total;
    InvalidateRect(hwnd, nullptr, TRUE);
    if (!(style & CCS_NORESIZE) && Height(window) != total)
        SetWindowPos(hwnd, nullptr, 0, 0, Width(window), total,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (changed) {
        NMHDR hdr{};
        NotifyParent(hwnd, &hdr, RBN_HEIGHTCHANGE);
    }
    const bool hasChevron = FirstChevron(s) >= 0;
    // What the rebar stands for to readers came or went.
    if (hasChevron != hadChevron)
        NotifyWinEvent(EVENT_OBJECT_STATECHANGE, hwnd, OBJID_CLIENT, CHILDID_SELF);
    // The keyboard's place on the rebar went with its last chevron: to the parent.
    if (s->focused && !hasChevron && GetParent(hwnd) != nullptr) SetFocus(GetParent(hwnd));
}

void PaintChevron(HWND hwnd, const RebarState* s, size_t i, HDC hdc)
{
    RECT r = s->bands[i].chevron;
    if (s->pushedChevron == static_cast<int>(i)) {
        FillColor(hdc, r, GetSysColor(COLOR_BTNSHADOW));
    } else if (s->hotChevron == static_cast<int>(i)) {
        FillColor(hdc, r, GetSysColor(COLOR_BTNHIGHLIGHT));
        FrameColor(hdc, r, GetSysColor(COLOR_BTNSHADOW));
    }
    HGDIOBJ old = SelectObject(hdc, ControlFont(hwnd));
    SetBkMode(hdc, TRANSPARENT);
    SetTextColor(hdc, GetSysColor(COLOR_BTNTEXT));
    DrawTextW(hdc, u"\u00BB", 1, &r, DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX);
    SelectObject(hdc, old);
    if (s->focused && FirstChevron(s) == static_cast<int>(i)) {
        RECT inside = r;
        InflateRect(&inside, -1, -1);
        DrawFocusRect(hdc, &inside);
    }
}

void Paint(HWND hwnd, RebarState* s, HDC hdc)
{
    RECT rc;
    GetClientRect(hwnd, &rc);
    NMCUSTOMDRAW cd{};
    cd.dwDrawStage = CDDS_PREPAINT;
    cd.hdc = hdc;
    cd.rc = rc;
    // The default background first, so that what the parent paints at pre-paint stays.
    FillColor(hdc, rc, GetSysColor(COLOR_BTNFACE));
    LRESULT whole = NotifyParent(hwnd, &cd.hdr, NM_CUSTOMDRAW);
    size_t visible = 0;
    for (const Band& b : s->bands)
        visible += (b.style & RBBS_HIDDEN) ? 0 : 1;
    for (size_t i = 0; i < s->bands.size(); ++i) {
        const Band& b = s->bands[i];
        if (b.style & RBBS_HIDDEN) continue;
        if (whole & CDRF_NOTIFYITEMDRAW) {
            NMCUSTOMDRAW item{};
            item.dwDrawStage = CDDS_ITEMPREPAINT;
            item.hdc = hdc;
            item.rc = b.rect;
            item.dwItemSpec = i;
            item.lItemlParam = b.lParam;
            int saved = SaveDC(hdc);
            LRESULT r = NotifyParent(hwnd, &item.hdr, NM_CUSTOMDRAW);
            RestoreDC(hdc, saved);
            if (r & CDRF_SKIPDEFAULT) continue;
        }
        if (whole & CDRF_SKIPDEFAULT) continue;
        if (HasGripper(b, visible)) {
            // Two columns of dots, as a grip to hold the band by.
            const int u = ScaledFor(hwnd, 1);
            for (int y = b.rect.top + 4 * u; y < b.rect.bottom - 4 * u; y += 3 * u) {
                FillColor(hdc, RECT{b.rect.left + 2 * u, y, b.rect.left + 4 * u, y + 2 * u},
                          GetSysColor(COLOR_BTNSHADOW));
                FillColor(hdc, RECT{b.rect.left + 5 * u, y, b.rect.left + 7 * u, y + 2 * u},
                          GetSysColor(COLOR_BTNSHADOW));
            }
        }
        if ((StyleOf(hwnd) & RBS_BANDBORDERS) && b.rect.bottom < rc.bottom)
            FillColor(hdc, RECT{rc.left, b.rect.bottom, rc.right, b.rect.bottom + 1},
                      GetSysColor(COLOR_BTNSHADOW));
    }
    // The chevrons are the rebar's own, whoever painted the bands.
    for (size_t i = 0; i < s->bands.size(); ++i)
        if (!IsRectEmpty(&s->bands[i].chevron)) PaintChevron(hwnd, s, i, hdc);
}

int ChevronAt(const RebarState* s, POINT pt)
{
    for (size_t i = 0; i < s->bands.size(); ++i)
        if (PtInRect(&s->bands[i].chevron, pt)) return static_cast<int>(i);
    return -1;
}

void Invalidate(HWND hwnd, const RebarState* s, int band)
{
    if (band >= 0 && static_cast<size_t>(band) < s->bands.size())
        InvalidateRect(hwnd, &s->bands[static_cast<size_t>(band)].chevron, TRUE);
}

// The chevron shown pushed while the parent answers (it usually tracks a menu meanwhile).
void PushChevron(HWND hwnd, RebarState* s, size_t i, LPARAM lParamNM)
{
    if (i >= s->bands.size() || IsRectEmpty(&s->bands[i].chevron)) return;
    s->pushedChevron = static_cast<int>(i);
    Invalidate(hwnd, s, s->pushedChevron);
    UpdateWindow(hwnd);
    const Band& b = s->bands[i];
    NMREBARCHEVRON nm{};
    nm.uBand = static_cast<UINT>(i);
    nm.wID = b.id;
    nm.lParam = b.lParam;
    nm.rc = b.chevron;
    nm.lParamNM = lParamNM;
    NotifyParent(hwnd, &nm.hdr, RBN_CHEVRONPUSHED);
    // The parent's menu runs inside the notification: a command chosen there may have taken
    // the rebar away with its state.
    if (!IsWindow(hwnd) || GetWindowLongPtrW(hwnd, 0) != reinterpret_cast<LONG_PTR>(s)) return;
    Invalidate(hwnd, s, s->pushedChevron);
    s->pushedChevron = -1;
}

} // namespace

LRESULT ui_internal::RebarProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    LRESULT answered = 0;
    RebarState* s = WindowState<RebarState>(hwnd, msg, wp, lp, &answered);
    if (s == nullptr) return answered;
    switch (msg) {
    case RB_INSERTBANDW: {
        auto* info = reinterpret_cast<const REBARBANDINFOW*>(lp);
        if (info == nullptr || !SizeKnown(info->cbSize)) return FALSE;
        Band b;
        Apply(b, *info);
        auto at = static_cast<INT_PTR>(wp);
        size_t where = at < 0 || static_cast<size_t>(at) > s->bands.size()
                           ? s->bands.size()
                           : static_cast<size_t>(at);
        // The band's child is the rebar's child.
        if (b.child != nullptr && GetParent(b.child) != hwnd) SetParent(b.child, hwnd);
        s->bands.insert(s->bands.begin() + static_cast<std::ptrdiff_t>(where), b);
        Layout(hwnd, s);
        return TRUE;
    }
    case RB_SETBANDINFOW:
    case RB_GETBANDINFOW: {
        auto* info = reinterpret_cast<REBARBANDINFOW*>(lp);
        if (info == nullptr || !SizeKnown(info->cbSize) || wp >= s->bands.size()) return FALSE;
        Band& b = s->bands[wp];
        if (msg == RB_SETBANDINFOW) {
            Apply(b, *info);
            Layout(hwnd, s);
            return TRUE;
        }
        if (info->fMask & RBBIM_STYLE) info->fStyle = b.style;
        if (info->fMask & RBBIM_CHILD) info->hwndChild = b.child;
        if (info->fMask & RBBIM_CHILDSIZE) {
            info->cxMinChild = b.cxMinChild;
            info->cyMinChild = b.cyMinChild;
        }
        if (info->fMask & RBBIM_SIZE) info->cx = static_cast<UINT>(Width(b.rect));
        if (info->fMask & RBBIM_IDEALSIZE) info->cxIdeal = b.cxIdeal;
        if (info->fMask & RBBIM_ID) info->wID = b.id;
        if (info->fMask & RBBIM_LPARAM) info->lParam = b.lParam;
        if ((info->fMask & RBBIM_CHEVRONLOCATION) && info->cbSize == sizeof(REBARBANDINFOW))
            info->rcChevronLocation = b.chevron;
        return TRUE;
    }
    case RB_DELETEBAND:
        if (wp >= s->bands.size()) return FALSE;
        s->bands.erase(s->bands.begin() + static_cast<std::ptrdiff_t>(wp));
        s->hotChevron = s->pushedChevron = -1;
        Layout(hwnd, s);
        return TRUE;
    case RB_SHOWBAND: {
        if (wp >= s->bands.size()) return FALSE;
        Band& b = s->bands[wp];
        b.style = lp ? (b.style & ~RBBS_HIDDEN) : (b.style | RBBS_HIDDEN);
        if (b.child != nullptr) ShowWindow(b.child, lp ? SW_SHOWNA : SW_HIDE);
        Layout(hwnd, s);
        return TRUE;
    }
    case RB_GETBANDCOUNT: return static_cast<LRESULT>(s->bands.size());
    case RB_GETROWCOUNT: return s->rows;
    case RB_GETBARHEIGHT: return s->height;
    case RB_GETRECT: {
        auto* r = reinterpret_cast<RECT*>(lp);
        if (r == nullptr || wp >= s->bands.size()) return FALSE;
        *r = s->bands[wp].rect;
        return TRUE;
    }
    case WM_SIZE: {
        // A new width lays the bands out again; the height stays the rebar's own.
        static thread_local bool inside = false;
        if (!inside) {
            inside = true;
            Layout(hwnd, s);
            inside = false;
        }
        return 0;
    }
    case WM_NOTIFY:
    case WM_COMMAND: {
        // The bands' children talk to the rebar's parent.
        HWND parent = GetParent(hwnd);
        return parent != nullptr ? SendMessageW(parent, msg, wp, lp) : 0;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        Paint(hwnd, s, hdc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: return 1;
    case RB_PUSHCHEVRON: PushChevron(hwnd, s, wp, lp); return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        s->focused = msg == WM_SETFOCUS;
        Invalidate(hwnd, s, FirstChevron(s));
        return 0;
    case WM_GETDLGCODE: return DLGC_WANTARROWS;
    case WM_KEYDOWN:
        if (wp != VK_RETURN && wp != VK_SPACE && wp != VK_DOWN) break;
        [[fallthrough]];
    case BM_CLICK: {
        const int first = FirstChevron(s);
        if (first >= 0) PushChevron(hwnd, s, static_cast<size_t>(first), 0);
        return 0;
    }
    case WM_MOUSEMOVE: {
        int hot = ChevronAt(s, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
        if (hot != s->hotChevron) {
            Invalidate(hwnd, s, s->hotChevron);
            s->hotChevron = hot;
            Invalidate(hwnd, s, hot);
        }
        TrackMouseLeave(hwnd, &s->tracking);
        return 0;
    }
    case WM_MOUSELEAVE:
        s->tracking = false;
        Invalidate(hwnd, s, s->hotChevron);
        s->hotChevron = -1;
        return 0;
    case WM_LBUTTONDOWN: {
        int i = ChevronAt(s, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
        if (i >= 0) PushChevron(hwnd, s, static_cast<size_t>(i), 0);
        return 0;
    }
    default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}
