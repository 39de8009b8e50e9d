/*
 * Shows a document's properties as two columns of text, names and values, in a window that both
 * paints the rows and holds a focusable label over each cell. CreatePropertiesWindow puts the
 * caller's layout into gPropertiesWindows, which the window procedure and painting code search by
 * window handle to find their rows. UpdateLayout has to run before anything reads the row
 * rectangles; AddCells, DrawProperties and CellRect depend on it. Destroying the window takes the
 * layout off the list and deletes it, so the caller must not use the pointer beyond that.
 */
#include "pdf/base/PropertiesWindow.h"

#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "platform/loader/LibLoader.h"
#include "platform/ui/CommCtrl.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

Vec<PropertiesLayout*> gPropertiesWindows;

namespace {

inline constexpr int kFontSize = 12;
inline constexpr int kMargin = 8;
// UpdateLayout counts this gap as one of the three kMargin in the window's width, so the two
// values have to stay equal.
inline constexpr int kColumnGap = 8;
inline constexpr int kRowGap = 2;
// Above the first row and below the last, together.
inline constexpr int kVerticalPadding = 14;
// The value column never reaches closer to the right edge than the margin.
inline constexpr int kRightMargin = 8;
inline constexpr COLORREF kTextColor = RGB(0, 0, 0);
inline constexpr WCHAR kEscape = 0x1B;
// The cells' control ids: a row's name, then its value, from here on.
inline constexpr int kFirstCellId = 1000;

const WCHAR* const kNameFont = u"Arial";
const WCHAR* const kValueFont = u"Arial Black";

void EnsureWindowClass()
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    if (GetClassInfoExW(instance, PROPERTIES_CLASS_NAME, &wc)) return;
    wc = WNDCLASSEXW{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = PropertiesWndProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = PROPERTIES_CLASS_NAME;
    RegisterClassExW(&wc);
}

int Width(const RECT& r)
{
    return r.right - r.left;
}
int Height(const RECT& r)
{
    return r.bottom - r.top;
}

// Measures one line of text in the device context's current font.
RECT MeasureText(HDC hdc, const WCHAR* text)
{
    // The result depends on the font selected by the caller, which is why UpdateLayout measures
    // names and values in separate passes.
    RECT r{0, 0, 0, 0};
    DrawTextW(hdc, text, -1, &r, DT_CALCRECT | DT_NOPREFIX);
    return r;
}

// One cell's text as the window shows it: a name right-aligned in its column, a value (a path
// shortened in its middle) within its rectangle.
void DrawCell(HDC hdc, const PropertyEl* el, bool value, RECT r)
{
    if (value) {
        DrawTextW(hdc, el->rightTxt, -1, &r, DT_PATH_ELLIPSIS | DT_NOPREFIX);
        return;
    }
    DrawTextW(hdc, el->leftTxt, -1, &r, DT_RIGHT | DT_NOPREFIX);
}

// A value ends no closer than the margin to the window's right edge.
RECT CellRect(HWND hwnd, const PropertyEl* el, bool value)
{
    if (!value) return el->leftPos;
    RECT rc;
    GetClientRect(hwnd, &rc);
    RECT r = el->rightPos;
    // Matters when the window was cut to the work area: with a client 400 wide, a value reaching
    // 500 ends at 392 and is shortened as it is drawn.
    r.right = std::min<LONG>(r.right, rc.right - kRightMargin);
    return r;
}

// The cells take the keys as a toolkit's selectable labels do: Tab, Shift+Tab and the arrows go
// from cell to cell, the one the keys are on is framed, and the window's own keys (Escape) go on
// to it.
LRESULT CellKeysProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR /*id*/, DWORD_PTR /*data*/)
{
    switch (msg) {
    case WM_GETDLGCODE: return DLGC_WANTALLKEYS;
    // The focus frame is drawn by DrawCellItem, so gaining or losing the keys has to repaint the
    // cell.
    case WM_SETFOCUS:
    case WM_KILLFOCUS: InvalidateRect(hwnd, nullptr, FALSE); break;
    case WM_KEYDOWN: {
        if (wp != VK_TAB && wp != VK_UP && wp != VK_DOWN && wp != VK_LEFT && wp != VK_RIGHT) break;
        const bool back =
            wp == VK_UP || wp == VK_LEFT || (wp == VK_TAB && GetKeyState(VK_SHIFT) < 0);
        HWND parent = GetParent(hwnd);
        // Ids follow reading order, so a step of one goes from 1001, the first value, to 1002, the
        // second name. Past either end there is no such control and the focus stays.
        HWND to = GetDlgItem(parent, GetDlgCtrlID(hwnd) + (back ? -1 : 1));
        if (to != nullptr) SetFocus(to);
        return 0;
    }
    case WM_CHAR:
        // The window may close: after this message is done.
        PostMessageW(GetParent(hwnd), msg, wp, lp);
        return 0;
    // The subclass has to come off before the window is gone; procedure and id 1 must match the
    // SetWindowSubclass call in AddCells.
    case WM_NCDESTROY: RemoveWindowSubclass(hwnd, CellKeysProc, 1); break;
    default: break;
    }
    return DefSubclassProc(hwnd, msg, wp, lp);
}

// The window paints its texts, but screen readers read windows: each cell also stands in a
// label of its own, in reading order, drawn by the window just as it paints the cell.
void AddCells(HWND hwnd, const PropertiesLayout* layout)
{
    for (size_t i = 0; i < layout->Size(); ++i) {
        const PropertyEl* el = layout->At(i);
        for (bool value : {false, true}) {
            RECT r = CellRect(hwnd, el, value);
            // Counting rows from 0, row 2 gets 1004 for its name and 1005 for its value;
            // DrawCellItem and CellKeysProc rely on this numbering.
            const int id = kFirstCellId + static_cast<int>(2 * i) + (value ? 1 : 0);
            // The text is set although the label is owner-drawn, because that is what a screen
            // reader gets; SS_NOPREFIX keeps an ampersand as it is.
            HWND cell = CreateWindowExW(0, u"Static", value ? el->rightTxt : el->leftTxt,
                                        WS_CHILD | WS_VISIBLE | SS_OWNERDRAW | SS_NOPREFIX, r.left,
                                        r.top, Width(r), Height(r), hwnd,
                                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr,
                                        nullptr);
            if (cell != nullptr) SetWindowSubclass(cell, CellKeysProc, 1, 0);
        }
    }
}

void DrawCellItem(HWND hwnd, const DRAWITEMSTRUCT* dis)
{
    PropertiesLayout* layout = FindPropertiesLayout(hwnd);
    if (layout == nullptr || dis == nullptr || dis->CtlType != ODT_STATIC) return;
    // Undoes the numbering of AddCells: id 1005 gives cell 5, so row 5 / 2 = 2 and, being odd, the
    // value.
    const int cell = static_cast<int>(dis->CtlID) - kFirstCellId;
    if (cell < 0 || static_cast<size_t>(cell / 2) >= layout->Size()) return;
    const bool value = cell % 2 == 1;
    HDC hdc = dis->hDC;
    HBRUSH brush = CreateSolidBrush(MainWindowBackgroundColor());
    FillRect(hdc, &dis->rcItem, brush);
    DeleteObject(brush);
    HFONT font = CreateScaledFont(hdc, value ? kValueFont : kNameFont, kFontSize);
    HGDIOBJ origFont = SelectObject(hdc, font);
    SetBkMode(hdc, TRANSPARENT);
    SetTextColor(hdc, kTextColor);
    DrawCell(hdc, layout->At(static_cast<size_t>(cell / 2)), value, dis->rcItem);
    if (GetFocus() == dis->hwndItem) DrawFocusRect(hdc, &dis->rcItem);
    SelectObject(hdc, origFont);
    DeleteObject(font);
}

} // namespace

PropertiesLayout::~PropertiesLayout()
{
    for (PropertyEl* el : *this) {
        // Only the value is freed here, so it must come from malloc's family; leftTxt is left
        // alone.
        free(el->rightTxt);
        delete el;
    }
    Clear();
}

void PropertiesLayout::Delete()
{
    // The layout must have been made with new, and nothing may touch it after this call.
    delete this;
}

void PropertiesLayout::AddProperty(const WCHAR* key, WCHAR* value)
{
    if (value == nullptr || *value == 0) {
        free(value);
        return;
    }
    // The key is kept as a pointer, not copied, so its text has to outlive the layout.
    Append(new PropertyEl{key, value, {}, {}});
}

void PropertiesLayout::UpdateLayout(HDC hdc, SIZE* size)
{
    HFONT fontLeft = CreateScaledFont(hdc, kNameFont, kFontSize);
    HFONT fontRight = CreateScaledFont(hdc, kValueFont, kFontSize);
    HGDIOBJ origFont = SelectObject(hdc, fontLeft);

    int leftMaxDx = 0;
    for (PropertyEl* el : *this) {
        RECT r = MeasureText(hdc, el->leftTxt);
        el->leftPos = {0, 0, Width(r), Height(r)};
        leftMaxDx = std::max(leftMaxDx, Width(r));
    }
    SelectObject(hdc, fontRight);
    int rightMaxDx = 0, totalDy = 0;
    for (PropertyEl* el : *this) {
        RECT r = MeasureText(hdc, el->rightTxt);
        // Only sizes so far; the last loop reads this width and height back before it writes the
        // final place.
        el->rightPos = {0, 0, Width(r), Height(r)};
        rightMaxDx = std::max(rightMaxDx, Width(r));
        totalDy += Height(r);
    }
    int rows = static_cast<int>(Size());
    // Columns 80 and 200 wide need 80 + 200 + 24 = 304; two rows 15 high need 30 + 4 + 14 = 48.
    size->cx = leftMaxDx + rightMaxDx + 3 * kMargin;
    size->cy = totalDy + kRowGap * rows + kVerticalPadding;

    int y = kMargin;
    for (PropertyEl* el : *this) {
        int dy = Height(el->rightPos);
        // The name's rectangle spans the whole column, so that DrawCell can align it right, and
        // takes the value's height. With names up to 80 wide it runs from 8 to 88 and the value
        // starts at 96.
        el->leftPos = {kMargin, y, kMargin + leftMaxDx, y + dy};
        int x = kMargin + leftMaxDx + kColumnGap;
        el->rightPos = {x, y, x + Width(el->rightPos), y + dy};
        y += dy + kRowGap;
    }
    SelectObject(hdc, origFont);
    DeleteObject(fontLeft);
    DeleteObject(fontRight);
}

bool CreatePropertiesWindow(HWND hwndFrame, PropertiesLayout* layout)
{
    EnsureWindowClass();
    HWND hwnd =
        CreateWindowExW(0, PROPERTIES_CLASS_NAME, TranslateString("Document Properties"),
                        WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (hwnd == nullptr) return false;
    layout->hwnd = hwnd;
    layout->hwndParent = hwndFrame;
    // Once listed, the layout belongs to the window: WM_DESTROY deletes it. Messages sent during
    // CreateWindowExW came before this and found no layout.
    gPropertiesWindows.Append(layout);
    // The rows are laid out left to right whatever the frame's reading order.
    SetWindowLongW(hwnd, GWL_EXSTYLE,
                   GetWindowLongW(hwnd, GWL_EXSTYLE) &
                       ~static_cast<LONG>(WS_EX_LAYOUTRTL | WS_EX_NOINHERITLAYOUT));

    SIZE needed{};
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    layout->UpdateLayout(hdc, &needed);
    EndPaint(hwnd, &ps);

    RECT rc, rw;
    GetClientRect(hwnd, &rc);
    GetWindowRect(hwnd, &rw);
    // Adds the caption and borders: a window 416 wide with a client of 400 has 16 of frame, so 304
    // needed becomes 320.
    int dx = Width(rw) + needed.cx - Width(rc);
    int dy = Height(rw) + needed.cy - Height(rc);
    RECT frame{};
    GetWindowRect(hwndFrame, &frame);
    RectI work = GetWorkAreaRect(RectI::FromRECT(frame));
    dx = std::min(dx, work.dx);
    dy = std::min(dy, work.dy);
    MoveWindow(hwnd, rw.left, rw.top, dx, dy, FALSE);

    // After the resize, because CellRect cuts values to the client width of that moment.
    AddCells(hwnd, layout);
    CenterDialog(hwnd, hwndFrame);
    ShowWindow(hwnd, SW_SHOW);
    if (HWND first = GetDlgItem(hwnd, kFirstCellId + 1)) SetFocus(first);
    return true;
}

PropertiesLayout* FindPropertiesLayout(HWND hwnd)
{
    for (PropertiesLayout* layout : gPropertiesWindows)
        if (layout->hwnd == hwnd) return layout;
    return nullptr;
}

bool RemovePropertiesLayout(Vec<PropertiesLayout*>& list, PropertiesLayout* layout)
{
    return list.Remove(layout);
}

void DrawProperties(HWND hwnd, HDC hdc)
{
    PropertiesLayout* layout = FindPropertiesLayout(hwnd);
    if (layout == nullptr) return;
    RECT rc;
    GetClientRect(hwnd, &rc);
    HBRUSH brush = CreateSolidBrush(MainWindowBackgroundColor());
    FillRect(hdc, &rc, brush);
    DeleteObject(brush);

    HFONT fontLeft = CreateScaledFont(hdc, kNameFont, kFontSize);
    HFONT fontRight = CreateScaledFont(hdc, kValueFont, kFontSize);
    HGDIOBJ origFont = SelectObject(hdc, fontLeft);
    SetBkMode(hdc, TRANSPARENT);
    SetTextColor(hdc, kTextColor);
    for (PropertyEl* el : *layout)
        DrawCell(hdc, el, false, CellRect(hwnd, el, false));
    SelectObject(hdc, fontRight);
    for (PropertyEl* el : *layout)
        DrawCell(hdc, el, true, CellRect(hwnd, el, true));
    SelectObject(hdc, origFont);
    DeleteObject(fontLeft);
    DeleteObject(fontRight);
}

void PaintPropertiesWindow(HWND hwnd)
{
    PropertiesLayout* layout = FindPropertiesLayout(hwnd);
    PAINTSTRUCT ps;
    // Done even without a layout: BeginPaint clears the update region, and without it WM_PAINT
    // would keep coming.
    HDC hdc = BeginPaint(hwnd, &ps);
    if (layout != nullptr) {
        SIZE size;
        layout->UpdateLayout(hdc, &size);
        DrawProperties(hwnd, hdc);
    }
    EndPaint(hwnd, &ps);
}

WCHAR* GetPropertiesText(const PropertiesLayout* layout)
{
    if (layout == nullptr) return nullptr;
    Vec<WCHAR> text;
    for (size_t i = 0; i < layout->Size(); ++i) {
        const PropertyEl* el = layout->At(i);
        text.AppendFmt(u"%s %s\r\n", el->leftTxt, el->rightTxt);
    }
    // The caller owns the buffer and releases it with free, as CopyPropertiesText does.
    return text.TakeData();
}

bool CopyPropertiesText(HWND hwnd)
{
    std::unique_ptr<WCHAR, decltype(&free)> text(GetPropertiesText(FindPropertiesLayout(hwnd)),
                                                 &free);
    // No layout gives a null text, and the clipboard is then left alone.
    return text && CopyTextToClipboard(text.get());
}

LRESULT PropertiesWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_CREATE: return 0;
    case WM_SETFOCUS:
        // The keys, and a reader, start on the first value: the document's file.
        if (HWND first = GetDlgItem(hwnd, kFirstCellId + 1)) SetFocus(first);
        return 0;
    case WM_PAINT: PaintPropertiesWindow(hwnd); return 0;
    case WM_ERASEBKGND: return 1; // painting fills everything
    case WM_DRAWITEM:
        DrawCellItem(hwnd, reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        return TRUE;
    case WM_CHAR:
        if (wParam == kEscape) DestroyWindow(hwnd);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wParam) == kCopyCommand) CopyPropertiesText(hwnd);
        return 0;
    case WM_DESTROY: {
        PropertiesLayout* layout = FindPropertiesLayout(hwnd);
        if (layout != nullptr) {
            // Off the list before it is deleted, since the labels still exist at this point and
            // their messages look the layout up.
            RemovePropertiesLayout(gPropertiesWindows, layout);
            layout->Delete();
        }
        return 0;
    }
    default: return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}
