// The rebar control: bands of child windows laid out in rows, the rebar as tall as its rows,
// custom draw for the parent and RBN_HEIGHTCHANGE when its height changes.
#include "platform/ui/UiInternal.h"

#include <algorithm>

using namespace ui_internal;

namespace {

constexpr int kGripper = 9;
constexpr int kBandPad = 2;
constexpr int kRowBorder = 2;

struct Band {
    UINT style = 0;
    HWND child = nullptr;
    UINT cxMinChild = 0;
    UINT cyMinChild = 0;
    UINT cx = 0;
    UINT id = 0;
    LPARAM lParam = 0;
    std::u16string text;
    RECT rect{}; // client coordinates, none for a hidden band
};

struct RebarState {
    std::vector<Band> bands;
    int height = 0;
    int rows = 0;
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
    if (info.fMask & RBBIM_ID) b.id = info.wID;
    if (info.fMask & RBBIM_LPARAM) b.lParam = info.lParam;
    if ((info.fMask & RBBIM_TEXT) && info.lpText != nullptr) b.text = info.lpText;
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
    RECT client;
    GetClientRect(hwnd, &client);
    DWORD style = StyleOf(hwnd);
    bool borders = (style & RBS_BANDBORDERS) != 0;
    std::vector<std::vector<size_t>> rows;
    size_t visible = 0;
    for (size_t i = 0; i < s->bands.size(); ++i) {
        Band& b = s->bands[i];
        b.rect = RECT{};
        if (b.style & RBBS_HIDDEN) continue;
        ++visible;
        if (rows.empty() || (b.style & RBBS_BREAK)) rows.emplace_back();
        rows.back().push_back(i);
    }
    int rowHeight = 0;
    for (const auto& row : rows)
        for (size_t i : row)
            rowHeight = std::max(rowHeight, ChildHeight(s->bands[i]) + 2 * kBandPad);
    int y = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        int h = 0;
        for (size_t i : row)
            h = std::max(h, ChildHeight(s->bands[i]) + 2 * kBandPad);
        if (!(style & RBS_VARHEIGHT)) h = rowHeight;
        int x = 0;
        for (size_t k = 0; k < row.size(); ++k) {
            Band& b = s->bands[row[k]];
            int header = HasGripper(b, visible) ? kGripper : 0;
            int want = std::max<int>(static_cast<int>(b.cx),
                                     header + static_cast<int>(b.cxMinChild) + 2 * kBandPad);
            int right = k + 1 == row.size() ? std::max<int>(client.right, x + want) : x + want;
            b.rect = RECT{x, y, right, y + h};
            if (b.child != nullptr && IsWindow(b.child)) {
                int ch = ChildHeight(b);
                int cy = (b.style & RBBS_TOPALIGN) ? y + kBandPad : y + (h - ch) / 2;
                SetWindowPos(b.child, nullptr, x + header + kBandPad, cy,
                             std::max(0, right - x - header - 2 * kBandPad), ch,
                             SWP_NOZORDER | SWP_NOACTIVATE);
            }
            x = right;
        }
        y += h;
        if (borders && r + 1 < rows.size()) y += kRowBorder;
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
            for (int y = b.rect.top + 4; y < b.rect.bottom - 4; y += 3) {
                FillColor(hdc, RECT{b.rect.left + 2, y, b.rect.left + 4, y + 2},
                          GetSysColor(COLOR_BTNSHADOW));
                FillColor(hdc, RECT{b.rect.left + 5, y, b.rect.left + 7, y + 2},
                          GetSysColor(COLOR_BTNSHADOW));
            }
        }
        if ((StyleOf(hwnd) & RBS_BANDBORDERS) && b.rect.bottom < rc.bottom)
            FillColor(hdc, RECT{rc.left, b.rect.bottom, rc.right, b.rect.bottom + 1},
                      GetSysColor(COLOR_BTNSHADOW));
    }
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
        if (info->fMask & RBBIM_ID) info->wID = b.id;
        if (info->fMask & RBBIM_LPARAM) info->lParam = b.lParam;
        return TRUE;
    }
    case RB_DELETEBAND:
        if (wp >= s->bands.size()) return FALSE;
        s->bands.erase(s->bands.begin() + static_cast<std::ptrdiff_t>(wp));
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
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}
