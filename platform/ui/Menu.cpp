// Menus: building and querying menu handles, menu bars in the non-client area of top-level
// windows, and the modal loop that shows pop-ups (TrackPopupMenuEx, a menu bar's drop-downs) and
// follows the mouse and the keys until a command is chosen or the menu is cancelled.
#include "platform/core/LastError.h"
#include "platform/ui/Presenter.h"
#include "platform/ui/UiInternal.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

using namespace ui_internal;

// Holds menus as item lists behind counted handles and runs the modal loop that shows them. The
// building calls find items through Locate. TrackPopupMenuEx and TrackMenuBar put a Session on the
// stack, publish it in t_session and let RunLoop feed it keys, mouse and automation until done is
// set. An open pop-up is a Level, and its window finds its menu by searching the session's levels.
// A chosen command is returned or posted after the loop has ended. Accelerator tables, at the end,
// are separate and have their own lock.
struct HMENU__ {};

namespace {

struct MenuItem {
    UINT type = MF_STRING; // MF_SEPARATOR, MF_POPUP, MFT_RADIOCHECK
    UINT state = 0;        // MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_DEFAULT
    // Left at 0 for an item with a sub-menu, which is named by sub instead.
    UINT id = 0;
    // A handle, not an owner: the sub-menu may be destroyed on its own, so it is looked up again
    // when used.
    HMENU sub = nullptr;
    std::u16string text;
};

struct MenuObj {
    bool popup = false;
    std::vector<MenuItem> items;
};

// Guards the map and g_nextMenu, not the items inside a MenuObj.
std::mutex g_menuLock;
// Needs g_menuLock. The map holds shared pointers, so a menu destroyed during its own loop stays
// valid for code that still holds one.
std::unordered_map<HMENU, std::shared_ptr<MenuObj>>& Menus()
{
    static auto* m = new std::unordered_map<HMENU, std::shared_ptr<MenuObj>>;
    return *m;
}
// Counted up by 4 and not reused, so a destroyed menu's handle does not come to name a new one.
UINT_PTR g_nextMenu = 0x20000;

// Sets the last error on a miss, so callers can simply return. The shared pointer keeps the menu
// alive after the lock is released.
std::shared_ptr<MenuObj> Find(HMENU h)
{
    std::lock_guard<std::mutex> guard(g_menuLock);
    auto it = Menus().find(h);
    if (it != Menus().end()) return it->second;
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return nullptr;
}

HMENU NewMenu(bool popup)
{
    auto m = std::make_shared<MenuObj>();
    m->popup = popup;
    std::lock_guard<std::mutex> guard(g_menuLock);
    auto h = reinterpret_cast<HMENU>(g_nextMenu);
    g_nextMenu += 4;
    Menus()[h] = std::move(m);
    return h;
}

// An item by position, or by command in the menu or any of its sub-menus (depth first).
struct Place {
    std::shared_ptr<MenuObj> menu;
    // The menu that directly holds the item, which may be a sub-menu of the one searched.
    HMENU handle = nullptr;
    size_t index = 0;
    // Points into the vector, so it goes bad when items are added or erased.
    MenuItem* item() const { return &menu->items[index]; }
};

// Fills out only on success. By position it looks at this menu alone. By command it goes through
// the items in order and enters each sub-menu as it meets it, so a match in an earlier sub-menu
// wins over a later item of the parent. Items that open sub-menus are not matched by id.
bool Locate(HMENU h, UINT uItem, UINT flags, Place* out, int depth = 0)
{
    std::shared_ptr<MenuObj> m = Find(h);
    // Menus that hold themselves would never end.
    if (!m || depth > 32) return false;
    if (flags & MF_BYPOSITION) {
        if (uItem >= m->items.size()) return false;
        *out = Place{m, h, uItem};
        return true;
    }
    for (size_t i = 0; i < m->items.size(); ++i) {
        const MenuItem& it = m->items[i];
        if (!(it.type & MF_POPUP) && it.id == uItem) {
            *out = Place{m, h, i};
            return true;
        }
        if ((it.type & MF_POPUP) && Locate(it.sub, uItem, flags, out, depth + 1)) return true;
    }
    return false;
}

// Splits one flag word into type and state bits. id is a menu handle with MF_POPUP and a command
// id without; false when that handle names no menu.
bool MakeItem(UINT flags, UINT_PTR id, LPCWSTR text, MenuItem* item)
{
    item->type = flags & (MF_SEPARATOR | MF_POPUP | MFT_RADIOCHECK);
    item->state = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_DEFAULT);
    if (flags & MF_POPUP) {
        item->sub = reinterpret_cast<HMENU>(id);
        if (!Find(item->sub)) return false;
        std::lock_guard<std::mutex> guard(g_menuLock);
        Menus()[item->sub]->popup = true;
    } else {
        item->id = static_cast<UINT>(id);
    }
    // Bitmaps and owner-drawn items carry data, not text.
    if (!(flags & (MF_SEPARATOR | MF_BITMAP | MF_OWNERDRAW)) && text != nullptr) item->text = text;
    return true;
}

// Takes a menu out of the map before visiting its items, so a menu that contains itself is not
// found a second time.
void Destroy(HMENU h, int depth = 0)
{
    std::shared_ptr<MenuObj> m;
    {
        std::lock_guard<std::mutex> guard(g_menuLock);
        auto it = Menus().find(h);
        if (it == Menus().end()) return;
        m = it->second;
        Menus().erase(it);
    }
    if (depth > 32) return;
    for (const MenuItem& item : m->items)
        if (item.type & MF_POPUP) Destroy(item.sub, depth + 1);
}

// Disabled items are selectable too: they can be hot, but Activate refuses them.
bool Selectable(const MenuItem& item)
{
    return !(item.type & MF_SEPARATOR);
}

bool Enabled(const MenuItem& item)
{
    return !(item.state & (MF_GRAYED | MF_DISABLED));
}

// The mnemonic of a text: the character after a single '&', lower-cased.
char16_t Mnemonic(const std::u16string& text)
{
    // Stopping one short of the end ignores a trailing '&'. In "A && &B" the doubled sign is
    // skipped and the result is 'b'.
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == u'&') {
            if (text[i + 1] == u'&') {
                ++i;
                continue;
            }
            char16_t c = text[i + 1];
            return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
        }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Look

HFONT MenuFont()
{
    // Created once and shared, so callers must not delete it. 9 points at 96 dpi are 9 * 96 / 72 =
    // 12 pixels; the minus sign asks for that character height rather than cell height.
    static HFONT f = CreateFontW(-MulDiv(9, static_cast<int>(GetDpiForSystem()), 72), 0, 0, 0,
                                 FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"Segoe UI");
    return f;
}

// Sizes are written for 96 dpi: Scaled(22) is 33 at 144 dpi.
int Scaled(int px)
{
    return MulDiv(px, static_cast<int>(GetDpiForSystem()), 96);
}

struct Metrics {
    int itemHeight;
    int separatorHeight;
    int checkColumn;
    int arrowColumn;
    int gap;
    int border;
};

// The row height follows the font but does not fall below Scaled(22). PopupLayout and PaintPopup
// both take their numbers from here, which keeps the drawing in step with the rectangles the mouse
// is tested against.
Metrics MenuMetrics()
{
    HDC hdc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(hdc, MenuFont());
    TEXTMETRICW tm{};
    GetTextMetricsW(hdc, &tm);
    SelectObject(hdc, old);
    DeleteDC(hdc);
    return Metrics{std::max(static_cast<int>(tm.tmHeight) + Scaled(8), Scaled(22)),
                   Scaled(9),
                   Scaled(28),
                   Scaled(22),
                   Scaled(24),
                   Scaled(2)};
}

// The text before and after the tab: the label and the shortcut.
std::pair<std::u16string, std::u16string> SplitText(const std::u16string& text)
{
    // "Open", a tab and "Ctrl+O" give "Open" and "Ctrl+O"; without a tab the second part is empty.
    size_t tab = text.find(u'\t');
    if (tab == std::u16string::npos) return {text, {}};
    return {text.substr(0, tab), text.substr(tab + 1)};
}

// DT_CALCRECT measures without drawing. With prefix set, the '&' marks add no width, as DrawTextW
// does not show them either.
int TextWidth(HDC hdc, const std::u16string& s, bool prefix)
{
    RECT r{0, 0, 0, 0};
    DrawTextW(hdc, s.c_str(), static_cast<int>(s.size()), &r,
              DT_CALCRECT | DT_SINGLELINE | (prefix ? 0 : DT_NOPREFIX));
    return Width(r);
}

// Item rectangles of a pop-up in its client coordinates, and the client size.
std::vector<RECT> PopupLayout(const MenuObj& m, SIZE* size)
{
    Metrics mt = MenuMetrics();
    HDC hdc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(hdc, MenuFont());
    int label = 0, shortcut = 0;
    // Labels and shortcuts are each measured for their widest entry, so the rows share one width.
    for (const MenuItem& item : m.items) {
        auto [l, s] = SplitText(item.text);
        label = std::max(label, TextWidth(hdc, l, true));
        shortcut = std::max(shortcut, TextWidth(hdc, s, false));
    }
    SelectObject(hdc, old);
    DeleteDC(hdc);
    // At 96 dpi a label of 100 and a shortcut of 40 give 28 + 100 + 24 + 40 + 22 = 214. Without
    // shortcuts the gap goes as well.
    int width = mt.checkColumn + label + (shortcut > 0 ? mt.gap + shortcut : 0) + mt.arrowColumn;
    std::vector<RECT> rects;
    int y = mt.border;
    // One rectangle per item, separators included, so an index means the same item in both lists.
    for (const MenuItem& item : m.items) {
        int h = (item.type & MF_SEPARATOR) ? mt.separatorHeight : mt.itemHeight;
        rects.push_back(RECT{mt.border, y, mt.border + width, y + h});
        y += h;
    }
    *size = SIZE{width + 2 * mt.border, y + mt.border};
    return rects;
}

void DrawCheck(HDC hdc, const RECT& column, bool radio, COLORREF color)
{
    int cx = (column.left + column.right) / 2, cy = (column.top + column.bottom) / 2;
    HBRUSH brush = CreateSolidBrush(color);
    HPEN pen = CreatePen(PS_SOLID, radio ? 1 : Scaled(2), color);
    HGDIOBJ oldBrush = SelectObject(hdc, brush), oldPen = SelectObject(hdc, pen);
    if (radio) {
        int r = Scaled(3);
        // Ellipse leaves out the right and bottom edges; the extra 1 keeps the dot even about its
        // centre.
        Ellipse(hdc, cx - r, cy - r, cx + r + 1, cy + r + 1);
    } else {
        int s = Scaled(4);
        MoveToEx(hdc, cx - s, cy, nullptr);
        LineTo(hdc, cx - s / 3, cy + s * 2 / 3);
        LineTo(hdc, cx + s, cy - s * 2 / 3);
    }
    // The old objects go back before the new ones are deleted, since an object must not be deleted
    // while selected.
    SelectObject(hdc, oldBrush);
    SelectObject(hdc, oldPen);
    DeleteObject(brush);
    DeleteObject(pen);
}

void DrawArrow(HDC hdc, const RECT& column, COLORREF color)
{
    int cx = (column.left + column.right) / 2, cy = (column.top + column.bottom) / 2;
    int s = Scaled(4);
    POINT tri[3] = {{cx - s / 2, cy - s}, {cx - s / 2, cy + s}, {cx + s / 2, cy}};
    HBRUSH brush = CreateSolidBrush(color);
    HGDIOBJ oldBrush = SelectObject(hdc, brush);
    // The null pen leaves the triangle without an outline. It is a stock object, so it is not
    // deleted below.
    HGDIOBJ oldPen = SelectObject(hdc, GetStockObject(NULL_PEN));
    Polygon(hdc, tri, 3);
    SelectObject(hdc, oldBrush);
    SelectObject(hdc, oldPen);
    DeleteObject(brush);
}

// Paints the whole client area, background included, which is why the window can ignore
// WM_ERASEBKGND. hot is an item index, or -1 for none.
void PaintPopup(HWND hwnd, const MenuObj& m, int hot, HDC hdc)
{
    Metrics mt = MenuMetrics();
    RECT rc;
    GetClientRect(hwnd, &rc);
    FillColor(hdc, rc, GetSysColor(COLOR_MENU));
    FrameColor(hdc, rc, GetSysColor(COLOR_BTNSHADOW));
    SIZE size;
    std::vector<RECT> rects = PopupLayout(m, &size);
    HGDIOBJ oldFont = SelectObject(hdc, MenuFont());
    SetBkMode(hdc, TRANSPARENT);
    for (size_t i = 0; i < m.items.size(); ++i) {
        const MenuItem& item = m.items[i];
        RECT r = rects[i];
        if (item.type & MF_SEPARATOR) {
            int y = (r.top + r.bottom) / 2;
            // The line starts level with the labels, past the check column.
            FillColor(hdc, RECT{r.left + mt.checkColumn, y, r.right - Scaled(2), y + 1},
                      GetSysColor(COLOR_3DLIGHT));
            continue;
        }
        bool isHot = static_cast<int>(i) == hot;
        if (isHot) FillColor(hdc, r, GetSysColor(COLOR_MENUHILIGHT));
        // Disabled wins over hot: a grey item keeps its grey text on the highlight.
        COLORREF text = !Enabled(item) ? GetSysColor(COLOR_GRAYTEXT)
                        : isHot        ? GetSysColor(COLOR_HIGHLIGHTTEXT)
                                       : GetSysColor(COLOR_MENUTEXT);
        SetTextColor(hdc, text);
        if (item.state & MF_CHECKED)
            DrawCheck(hdc, RECT{r.left, r.top, r.left + mt.checkColumn, r.bottom},
                      (item.type & MFT_RADIOCHECK) != 0, text);
        auto [label, shortcut] = SplitText(item.text);
        // Label and shortcut share this rectangle, one aligned left and the other right; the gap
        // in PopupLayout's width keeps them apart.
        RECT lr{r.left + mt.checkColumn, r.top, r.right - mt.arrowColumn, r.bottom};
        DrawTextW(hdc, label.c_str(), static_cast<int>(label.size()), &lr,
                  DT_SINGLELINE | DT_VCENTER | DT_LEFT);
        if (!shortcut.empty())
            DrawTextW(hdc, shortcut.c_str(), static_cast<int>(shortcut.size()), &lr,
                      DT_SINGLELINE | DT_VCENTER | DT_RIGHT | DT_NOPREFIX);
        if (item.type & MF_POPUP)
            DrawArrow(hdc, RECT{r.right - mt.arrowColumn, r.top, r.right, r.bottom}, text);
    }
    SelectObject(hdc, oldFont);
}

// ---------------------------------------------------------------------------------------------
// The menu loop

struct Level {
    HMENU menu = nullptr;
    HWND wnd = nullptr;
    // Item index, or -1 while nothing is selected.
    int hot = -1;
    std::vector<RECT> rects; // screen
};

// Lives on the stack of the function that runs the menu. levels[0] is the outermost pop-up and the
// last entry the deepest; a menu bar with just a selected item has no levels.
struct Session {
    HWND owner = nullptr;
    // TPM_ flags of the call; 0 for a menu bar, so its owner gets the notifications.
    UINT flags = 0;
    std::vector<Level> levels;
    bool done = false;
    // The chosen command id; 0 also stands for a cancelled menu.
    UINT result = 0;
    // A menu bar's drop-down: the bar's menu and the index of the open item.
    HMENU bar = nullptr;
    int barIndex = -1;
    // Automation.
    bool answerTaken = false;
    // Whether automation supplied an answer; it decides only the wording of the log.
    bool answered = false;
    // A failed action drops the remaining ones and cancels the menu, even with a presenter active.
    bool failed = false;
    std::vector<AutomationAction> actions;
    size_t next = 0;
};

// Null while this thread has no menu open. Both entry points refuse to start while it is set, so
// menus do not nest on a thread.
thread_local Session* t_session = nullptr;

// The owner is tested again for each message, because an earlier handler may have destroyed it.
void Notify(Session& s, UINT msg, WPARAM wp, LPARAM lp)
{
    if (!(s.flags & TPM_NONOTIFY) && IsWindow(s.owner)) SendMessageW(s.owner, msg, wp, lp);
}

RECT WorkAreaAt(POINT pt)
{
    MONITORINFO mi{sizeof mi, {}, {}, 0};
    GetMonitorInfoW(MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST), &mi);
    return mi.rcWork;
}

// Where a pop-up of this size goes: at the point as the flags align it, kept on the monitor and
// off the excluded rectangle.
POINT PlacePopup(POINT pt, SIZE size, UINT flags, const RECT* exclude)
{
    POINT p = pt;
    if (flags & TPM_CENTERALIGN)
        p.x -= size.cx / 2;
    else if (flags & TPM_RIGHTALIGN)
        p.x -= size.cx;
    if (flags & TPM_VCENTERALIGN)
        p.y -= size.cy / 2;
    else if (flags & TPM_BOTTOMALIGN)
        p.y -= size.cy;
    // The monitor is the one nearest the requested point, not the aligned corner.
    RECT work = WorkAreaAt(pt);
    // max is applied last, so a pop-up larger than the work area keeps its left or top edge in
    // view and runs over the far one.
    auto clampX = [&] { p.x = std::max(work.left, std::min(p.x, work.right - size.cx)); };
    auto clampY = [&] { p.y = std::max(work.top, std::min(p.y, work.bottom - size.cy)); };
    RECT menu{p.x, p.y, p.x + size.cx, p.y + size.cy};
    RECT overlap;
    // Moves up or down to clear the rectangle: below it if there is room, else above it. With a
    // work area ending at 1000, a 300-high menu for a row from 900 to 920 goes to 900 - 300 = 600.
    if (exclude != nullptr && (flags & TPM_VERTICAL)) {
        clampX();
        menu = RECT{p.x, p.y, p.x + size.cx, p.y + size.cy};
        if (p.y + size.cy > work.bottom || IntersectRect(&overlap, &menu, exclude)) {
            if (exclude->bottom + size.cy <= work.bottom)
                p.y = exclude->bottom;
            else if (exclude->top - size.cy >= work.top)
                p.y = exclude->top - size.cy;
        }
        // Comes last, so the pop-up stays on the monitor even when neither side had room, though
        // it may then cover the rectangle.
        clampY();
    } else if (exclude != nullptr) {
        // The same with the axes swapped: right of the rectangle, or left of it when the right has
        // no room. Sub-menus come this way.
        clampY();
        menu = RECT{p.x, p.y, p.x + size.cx, p.y + size.cy};
        if (p.x + size.cx > work.right || IntersectRect(&overlap, &menu, exclude)) {
            if (exclude->right + size.cx <= work.right)
                p.x = exclude->right;
            else if (exclude->left - size.cx >= work.left)
                p.x = exclude->left - size.cx;
        }
        clampX();
    } else {
        // Flipped to the other side of the point rather than pushed over it.
        if (p.x + size.cx > work.right && p.x - size.cx >= work.left) p.x -= size.cx;
        if (p.y + size.cy > work.bottom && p.y - size.cy >= work.top) p.y -= size.cy;
        clampX();
        clampY();
    }
    return p;
}

// Closes the deepest first. A level leaves the list before its window is destroyed, so a handler
// run by DestroyWindow does not find it in the session.
void CloseLevelsFrom(Session& s, size_t from)
{
    while (s.levels.size() > from) {
        HWND w = s.levels.back().wnd;
        s.levels.pop_back();
        if (IsWindow(w)) DestroyWindow(w);
    }
}

// The owner is told first because its WM_INITMENUPOPUP handler may fill or change the menu; then
// the menu is looked up and measured. An empty or destroyed menu opens nothing and gives false.
bool OpenLevel(Session& s, HMENU menu, POINT pt, UINT flags, const RECT* exclude, int indexInParent)
{
    Notify(s, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu),
           MAKELPARAM(static_cast<WORD>(std::max(indexInParent, 0)), 0));
    std::shared_ptr<MenuObj> m = Find(menu);
    if (!m || m->items.empty()) return false;
    SIZE size;
    std::vector<RECT> rects = PopupLayout(*m, &size);
    POINT at = PlacePopup(pt, size, flags, exclude);
    HWND wnd =
        CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, u"#32768", u"",
                        WS_POPUP, at.x, at.y, size.cx, size.cy, s.owner, nullptr, nullptr, nullptr);
    if (wnd == nullptr) return false;
    // The pop-up has no frame, so adding its position turns client rectangles into the screen
    // rectangles that ItemAt compares.
    for (RECT& r : rects)
        OffsetRect(&r, at.x, at.y);
    // Added before the window is shown, since painting looks for the window among the session's
    // levels.
    s.levels.push_back(Level{menu, wnd, -1, std::move(rects)});
    // Shown without being activated: the owner stays active, and the keys reach the menu through
    // RunLoop instead.
    ShowWindow(wnd, SW_SHOWNA);
    return true;
}

std::shared_ptr<MenuObj> MenuOf(const Level& l)
{
    return Find(l.menu);
}

void SetHot(Session& s, size_t level, int index)
{
    Level& l = s.levels[level];
    // Spares a repaint and a focus event for each mouse move within one item.
    if (l.hot == index) return;
    l.hot = index;
    InvalidateRect(l.wnd, nullptr, FALSE);
    // A screen reader follows the hot item as the focus.
    if (index >= 0) NotifyWinEvent(EVENT_OBJECT_FOCUS, l.wnd, OBJID_CLIENT, index + 1);
}

// Opens the hot item's sub-menu beside it.
bool OpenSub(Session& s, size_t level, bool selectFirst)
{
    std::shared_ptr<MenuObj> m = MenuOf(s.levels[level]);
    int hot = s.levels[level].hot;
    if (!m || hot < 0 || static_cast<size_t>(hot) >= m->items.size()) return false;
    const MenuItem& item = m->items[static_cast<size_t>(hot)];
    if (!(item.type & MF_POPUP) || !Enabled(item)) return false;
    // Already open, so it is left alone instead of being closed and opened again as the mouse
    // moves over the item.
    if (s.levels.size() > level + 1 && s.levels[level + 1].menu == item.sub) return true;
    // Another sub-menu opened from this level must go first, so that the levels stay one chain
    // from parent to child.
    CloseLevelsFrom(s, level + 1);
    RECT r = s.levels[level].rects[static_cast<size_t>(hot)];
    RECT parent;
    GetWindowRect(s.levels[level].wnd, &parent);
    // As wide as the parent but only as high as this row, so the sub-menu goes beside the parent,
    // to the left when the right has no room.
    RECT exclude{parent.left, r.top, parent.right, r.bottom};
    // Raised by the border, so the sub-menu's first row lines up with the parent's item.
    if (!OpenLevel(s, item.sub, POINT{parent.right, r.top - MenuMetrics().border}, 0, &exclude,
                   hot))
        return false;
    if (selectFirst) {
        std::shared_ptr<MenuObj> sub = MenuOf(s.levels.back());
        for (size_t i = 0; sub && i < sub->items.size(); ++i)
            if (Selectable(sub->items[i])) {
                SetHot(s, s.levels.size() - 1, static_cast<int>(i));
                break;
            }
    }
    return true;
}

// Records the answer and nothing more; the loop ends when it next tests done, and the windows are
// closed after that.
void Choose(Session& s, UINT id)
{
    s.result = id;
    s.done = true;
}

// The person activates an item: a sub-menu opens, a command ends the menu.
void Activate(Session& s, size_t level, int index)
{
    std::shared_ptr<MenuObj> m = MenuOf(s.levels[level]);
    if (!m || index < 0 || static_cast<size_t>(index) >= m->items.size()) return;
    const MenuItem& item = m->items[static_cast<size_t>(index)];
    if (!Selectable(item) || !Enabled(item)) return;
    // A click or a mnemonic may name an item that was not hot, and OpenSub works on the hot one.
    SetHot(s, level, index);
    if (item.type & MF_POPUP)
        OpenSub(s, level, true);
    else
        Choose(s, item.id);
}

void OpenBarItem(Session& s, int index, bool selectFirst);
void SelectBarItem(Session& s, int index);
void TellBarFocus(const Session& s);

// Moves the selection in the deepest level, wrapping round and passing over separators. From -1 a
// step forward lands on the first item and a step back on the last. With 3 items, hot 2 and step 1
// give (2 + 1 + 3) % 3 = 0.
void MoveHot(Session& s, int step)
{
    size_t level = s.levels.size() - 1;
    std::shared_ptr<MenuObj> m = MenuOf(s.levels[level]);
    if (!m || m->items.empty()) return;
    int n = static_cast<int>(m->items.size());
    int i = s.levels[level].hot;
    // Bounded by n, so a menu of nothing but separators cannot keep the loop going.
    for (int k = 0; k < n; ++k) {
        i = i < 0 ? (step > 0 ? 0 : n - 1) : (i + step + n) % n;
        if (Selectable(m->items[static_cast<size_t>(i)])) break;
    }
    CloseLevelsFrom(s, level + 1);
    SetHot(s, level, i);
}

// The items whose mnemonic is the key's letter or digit, in order.
std::vector<int> ItemsOfMnemonic(const MenuObj& m, UINT vk)
{
    std::vector<int> matches;
    // The virtual key codes of letters and digits equal their upper-case ASCII values, so adding
    // 32 to a letter gives the lower case that Mnemonic returns.
    bool letter = (vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9');
    if (!letter) return matches;
    auto c = static_cast<char16_t>(vk >= 'A' && vk <= 'Z' ? vk + 32 : vk);
    for (size_t i = 0; i < m.items.size(); ++i)
        if (Selectable(m.items[i]) && Mnemonic(m.items[i].text) == c)
            matches.push_back(static_cast<int>(i));
    return matches;
}

// A key while the menu bar has an item selected and no drop-down open: the arrows move along
// the bar, Enter and Down open the selected item (or choose it, when it is a command), a letter
// opens the item it names; Escape, Alt and F10 leave.
void BarKey(Session& s, UINT vk)
{
    std::shared_ptr<MenuObj> bar = Find(s.bar);
    if (!bar || bar->items.empty()) {
        s.done = true;
        return;
    }
    int index = s.barIndex;
    switch (vk) {
    case VK_ESCAPE:
    case VK_MENU:
    case VK_F10: s.done = true; return;
    // The index may leave the range here; SelectBarItem wraps it.
    case VK_LEFT: SelectBarItem(s, index - 1); return;
    case VK_RIGHT: SelectBarItem(s, index + 1); return;
    case VK_RETURN:
    case VK_DOWN:
    case VK_UP: break;
    default: {
        std::vector<int> matches = ItemsOfMnemonic(*bar, vk);
        // A key that names no item is swallowed, and the bar stays selected.
        if (matches.empty()) return;
        index = matches.front();
    }
    }
    const MenuItem& item = bar->items[static_cast<size_t>(index)];
    if (!Enabled(item)) return;
    if (item.type & MF_POPUP)
        OpenBarItem(s, index, true);
    else if (Selectable(item))
        Choose(s, item.id);
}

// With no pop-up open the key goes to the bar; otherwise it acts on the deepest level.
void Key(Session& s, UINT vk)
{
    if (s.levels.empty()) {
        if (s.bar != nullptr)
            BarKey(s, vk);
        else
            s.done = true;
        return;
    }
    size_t level = s.levels.size() - 1;
    switch (vk) {
    case VK_ESCAPE:
        // A menu bar's drop-down closes back to its selected item, which a reader hears again.
        if (level > 0 || s.bar != nullptr)
            CloseLevelsFrom(s, level);
        else
            s.done = true;
        if (s.levels.empty() && s.bar != nullptr) TellBarFocus(s);
        return;
    case VK_MENU:
    case VK_F10: s.done = true; return;
    case VK_UP: MoveHot(s, -1); return;
    case VK_DOWN: MoveHot(s, 1); return;
    case VK_RIGHT:
        // Right tries the hot item's sub-menu first and goes on to the next bar item when none
        // opens.
        if (OpenSub(s, level, true)) return;
        if (s.bar != nullptr) OpenBarItem(s, s.barIndex + 1, true);
        return;
    case VK_LEFT:
        // Left closes a sub-menu and leaves the parent's item hot. From the first level it goes to
        // the previous bar item, and without a bar it does nothing.
        if (level > 0)
            CloseLevelsFrom(s, level);
        else if (s.bar != nullptr)
            OpenBarItem(s, s.barIndex - 1, true);
        return;
    case VK_RETURN:
    case VK_SPACE: Activate(s, level, s.levels[level].hot); return;
    default: break;
    }
    std::shared_ptr<MenuObj> m = MenuOf(s.levels[level]);
    if (!m) return;
    // One item with the mnemonic is activated; several take turns at being hot.
    std::vector<int> matches = ItemsOfMnemonic(*m, vk);
    if (matches.size() == 1) {
        Activate(s, level, matches.front());
    } else if (!matches.empty()) {
        // upper_bound finds the next match after the hot item: with matches 1 and 4, hot 1 gives
        // 4, and hot 4 wraps to 1.
        auto after = std::upper_bound(matches.begin(), matches.end(), s.levels[level].hot);
        SetHot(s, level, after == matches.end() ? matches.front() : *after);
    }
}

// The level and item under a screen point; false when the point is on no open pop-up.
bool ItemAt(const Session& s, POINT pt, size_t* level, int* index)
{
    // Deepest first, because a sub-menu may lie over its parent.
    for (size_t l = s.levels.size(); l-- > 0;) {
        RECT wr;
        GetWindowRect(s.levels[l].wnd, &wr);
        if (!PtInRect(&wr, pt)) continue;
        *level = l;
        *index = -1;
        // A point on the border or between rows leaves index at -1 and still counts as on the
        // menu, so a press there does not end it.
        for (size_t i = 0; i < s.levels[l].rects.size(); ++i)
            if (PtInRect(&s.levels[l].rects[i], pt)) *index = static_cast<int>(i);
        return true;
    }
    return false;
}

// Moving selects items and opens sub-menus, a press switches or ends menus, and a command is taken
// on release. So pressing on the bar, dragging down and releasing over an item works as well as
// two clicks.
void Mouse(Session& s, const MSG& m)
{
    POINT pt{GET_X_LPARAM(m.lParam), GET_Y_LPARAM(m.lParam)};
    // The menu bar's messages carry screen coordinates.
    bool nonClient = m.message == WM_NCMOUSEMOVE || m.message == WM_NCLBUTTONDOWN;
    if (!nonClient) ClientToScreen(m.hwnd, &pt);
    size_t level = 0;
    int index = -1;
    bool onMenu = ItemAt(s, pt, &level, &index);
    int barItem = s.bar != nullptr ? MenuBarItemAt(s.owner, pt) : -1;
    bool down = m.message == WM_LBUTTONDOWN || m.message == WM_RBUTTONDOWN ||
                m.message == WM_MBUTTONDOWN || m.message == WM_LBUTTONDBLCLK ||
                m.message == WM_RBUTTONDBLCLK;
    bool up = m.message == WM_LBUTTONUP || m.message == WM_RBUTTONUP;
    down = down || m.message == WM_NCLBUTTONDOWN;
    if (m.message == WM_MOUSEMOVE || m.message == WM_NCMOUSEMOVE) {
        if (barItem >= 0 && barItem != s.barIndex) {
            // Over the bar the open drop-down follows the pointer; a bar selected from the
            // keyboard moves its selection only.
            if (s.levels.empty())
                SelectBarItem(s, barItem);
            else
                OpenBarItem(s, barItem, false);
            return;
        }
        if (!onMenu || index < 0) return;
        std::shared_ptr<MenuObj> menu = MenuOf(s.levels[level]);
        if (!menu || !Selectable(menu->items[static_cast<size_t>(index)])) return;
        SetHot(s, level, index);
        // An item with no sub-menu to open closes the one opened from a neighbour.
        if (!OpenSub(s, level, false)) CloseLevelsFrom(s, level + 1);
        return;
    }
    if (down) {
        if (barItem >= 0) {
            // A second press on the open bar item closes its menu.
            if (barItem == s.barIndex && !s.levels.empty())
                s.done = true;
            else
                OpenBarItem(s, barItem, false);
        } else if (!onMenu) {
            // A press anywhere else ends the menu; the press itself is spent on that.
            s.done = true;
        }
        return;
    }
    if (up && onMenu && index >= 0) {
        // The right button chooses an item only when the caller passed TPM_RIGHTBUTTON.
        if (m.message == WM_RBUTTONUP && !(s.flags & TPM_RIGHTBUTTON)) return;
        std::shared_ptr<MenuObj> menu = MenuOf(s.levels[level]);
        if (menu && !(menu->items[static_cast<size_t>(index)].type & MF_POPUP))
            Activate(s, level, index);
    }
}

// The answer the automation holds for the menu, one action per idle turn; headless without one
// the menu is cancelled. False when the person is to answer.
bool AutomationTurn(Session& s)
{
    // The answer is fetched once in a session, at the first idle turn.
    if (!s.answerTaken) {
        s.answerTaken = true;
        s.answered = TakeAutomationAnswer(AUTOMATION_MENU, &s.actions);
    }
    // One action per call, so the messages it caused are handled before the next action runs.
    if (!s.failed && s.next < s.actions.size()) {
        const AutomationAction& a = s.actions[s.next++];
        std::string what, why;
        switch (a.step) {
        case AutomationStep::PressButton: {
            what = "press " + std::to_string(a.nControlId);
            Place p;
            HMENU menu = s.levels.empty() ? s.bar : s.levels.front().menu;
            // Searches from the outermost menu through its sub-menus, open or not, so the item
            // need not be on screen.
            if (menu == nullptr || !Locate(menu, static_cast<UINT>(a.nControlId), MF_BYCOMMAND, &p))
                why = "no such item";
            else if (!Enabled(*p.item()))
                why = "disabled";
            else
                Choose(s, p.item()->id);
            break;
        }
        case AutomationStep::PressKey:
            what = "key " + std::to_string(a.nValue);
            Key(s, static_cast<UINT>(a.nValue));
            break;
        case AutomationStep::Inspect:
            what = "inspect";
            // The open pop-up; the window of a menu bar with no drop-down open.
            if (a.inspect) a.inspect(s.levels.empty() ? s.owner : s.levels.back().wnd);
            break;
        case AutomationStep::Close:
            what = "close";
            s.done = true;
            break;
        default: what = "action"; why = "not one for a menu";
        }
        if (why.empty()) {
            LogAutomation("menu: " + what);
        } else {
            LogAutomation("menu: " + what + " failed: " + why);
            s.failed = true;
        }
        return true;
    }
    // Reached when no action is left to run. With a presenter the person carries on, unless an
    // action failed; otherwise the menu is cancelled, or the loop would wait for an answer that
    // does not come.
    if (PresenterActive() && !s.failed) return false;
    LogAutomation(s.failed     ? "menu: cancelled (answer failed)"
                  : s.answered ? "menu: cancelled (answer ended)"
                               : "menu: cancelled (no answer)");
    s.done = true;
    return true;
}

bool IsKey(UINT msg)
{
    return msg >= WM_KEYFIRST && msg <= WM_KEYLAST;
}

bool IsMouse(UINT msg)
{
    return (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) || msg == WM_NCMOUSEMOVE ||
           msg == WM_NCLBUTTONDOWN;
}

// Runs the loop until the session ends; the levels are closed on the way out.
void RunLoop(Session& s)
{
    while (!s.done) {
        // A handler may have destroyed the owner. done can then still be false, and Track returns
        // 0.
        if (!IsWindow(s.owner)) break;
        MSG m;
        // Automation and waiting get their turn when the queue is empty, after pending input and
        // painting.
        if (!PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (AutomationTurn(s)) continue;
            WaitMessage();
            continue;
        }
        if (m.message == WM_QUIT) {
            // The loop that asked for the end sees it after the menu.
            PostQuitMessage(static_cast<int>(m.wParam));
            break;
        }
        // A message filter hook that returns non-zero has dealt with the message.
        if (CallMsgFilterW(&m, MSGF_MENU)) continue;
        if (m.message == WM_KEYDOWN || m.message == WM_SYSKEYDOWN) {
            Key(s, static_cast<UINT>(m.wParam));
            continue;
        }
        // Key releases and characters are swallowed, so the focused window does not act on typing
        // meant for the menu.
        if (IsKey(m.message)) continue;
        // The wheel is left out here and goes on to normal dispatch.
        if (IsMouse(m.message) && m.message != WM_MOUSEWHEEL) {
            Mouse(s, m);
            continue;
        }
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    CloseLevelsFrom(s, 0);
}

// t_session is set before the first pop-up opens, because the owner's WM_INITMENUPOPUP handler and
// the painting may already need it. It must be cleared before returning, since the session is on
// the caller's stack.
UINT Track(Session& s, HMENU menu, POINT pt, UINT flags, const RECT* exclude, int index)
{
    t_session = &s;
    if (OpenLevel(s, menu, pt, flags, exclude, index)) RunLoop(s);
    CloseLevelsFrom(s, 0);
    t_session = nullptr;
    return s.done ? s.result : 0;
}

// ---------------------------------------------------------------------------------------------
// Menu bars

std::vector<RECT> BarLayout(const WindowPtr& w, const MenuObj& m)
{
    std::vector<RECT> rects;
    int h = MenuBarHeight(*w);
    HDC hdc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(hdc, MenuFont());
    int x = w->rcClient.left;
    // The bar is the row directly above the client area, in screen coordinates.
    int top = w->rcClient.top - h;
    for (const MenuItem& item : m.items) {
        // 8 scaled pixels on each side: a text 30 wide takes 46 at 96 dpi. The items run on in one
        // row and are not wrapped.
        int cx = TextWidth(hdc, item.text, true) + 2 * Scaled(8);
        rects.push_back(RECT{x, top, x + cx, top + h});
        x += cx;
    }
    SelectObject(hdc, old);
    DeleteDC(hdc);
    return rects;
}

void InvalidateBar(HWND hwnd)
{
    if (WindowPtr w = FindWindowQuiet(hwnd)) InvalidateTree(w, nullptr, false, true);
}

// Selects a bar item (cyclically), closing any open drop-down.
void SelectBarItem(Session& s, int index)
{
    std::shared_ptr<MenuObj> bar = Find(s.bar);
    if (!bar || bar->items.empty()) return;
    int n = static_cast<int>(bar->items.size());
    CloseLevelsFrom(s, 0);
    // The remainder of a negative number is negative in C++, so n is added: with 4 items, -1
    // becomes 3 and 4 becomes 0.
    s.barIndex = (index % n + n) % n;
    InvalidateBar(s.owner);
    TellBarFocus(s);
}

// A screen reader follows the selected bar item as the focus, as it follows a drop-down's.
void TellBarFocus(const Session& s)
{
    // Child ids count from 1, because 0 is CHILDID_SELF, the window itself.
    if (s.barIndex >= 0) NotifyWinEvent(EVENT_OBJECT_FOCUS, s.owner, OBJID_CLIENT, s.barIndex + 1);
}

// The menus closed: the focus is where it was before they opened, and a reader hears it there;
// with no window of the owner's thread focused, on the owner's top-level window, where the keys
// go.
void TellFocusBack(HWND owner)
{
    HWND focus = GetFocus();
    if (focus == nullptr && IsWindow(owner)) focus = GetAncestor(owner, GA_ROOT);
    if (focus != nullptr) NotifyWinEvent(EVENT_OBJECT_FOCUS, focus, OBJID_CLIENT, CHILDID_SELF);
}

// Selects the item before testing it, so a plain command or a disabled item ends up selected with
// no drop-down.
void OpenBarItem(Session& s, int index, bool selectFirst)
{
    WindowPtr w = FindWindowQuiet(s.owner);
    std::shared_ptr<MenuObj> bar = Find(s.bar);
    if (!w || !bar || bar->items.empty()) return;
    SelectBarItem(s, index);
    // Taken back from the session, since SelectBarItem has wrapped it into range.
    index = s.barIndex;
    const MenuItem& item = bar->items[static_cast<size_t>(index)];
    if (!(item.type & MF_POPUP) || !Enabled(item)) return;
    RECT r = BarLayout(w, *bar)[static_cast<size_t>(index)];
    // With TPM_VERTICAL and the item's rectangle excluded, the menu drops under the item, or goes
    // above it when there is no room below. MoveHot then steps from -1 to the first selectable
    // item.
    if (OpenLevel(s, item.sub, POINT{r.left, r.bottom}, TPM_VERTICAL, &r, index) && selectFirst)
        MoveHot(s, 1);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Building and querying

HMENU CreateMenu()
{
    return NewMenu(false);
}

HMENU CreatePopupMenu()
{
    return NewMenu(true);
}

BOOL DestroyMenu(HMENU hMenu)
{
    if (!Find(hMenu)) return FALSE;
    Destroy(hMenu);
    return TRUE;
}

BOOL IsMenu(HMENU hMenu)
{
    std::lock_guard<std::mutex> guard(g_menuLock);
    return Menus().count(hMenu) != 0 ? TRUE : FALSE;
}

BOOL AppendMenuW(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem)
{
    std::shared_ptr<MenuObj> m = Find(hMenu);
    MenuItem item;
    if (!m || !MakeItem(uFlags, uIDNewItem, lpNewItem, &item)) return FALSE;
    m->items.push_back(std::move(item));
    return TRUE;
}

// uFlags describes the new item and also how uPosition is read. By position, a value at or past
// the end appends. By command, the item goes before the one found, in whichever sub-menu holds
// that.
BOOL InsertMenuW(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem)
{
    std::shared_ptr<MenuObj> m = Find(hMenu);
    if (!m) return FALSE;
    MenuItem item;
    if (!MakeItem(uFlags, uIDNewItem, lpNewItem, &item)) return FALSE;
    if ((uFlags & MF_BYPOSITION) && uPosition >= m->items.size()) {
        m->items.push_back(std::move(item));
        return TRUE;
    }
    Place p;
    if (!Locate(hMenu, uPosition, uFlags, &p)) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    p.menu->items.insert(p.menu->items.begin() + static_cast<std::ptrdiff_t>(p.index),
                         std::move(item));
    return TRUE;
}

// The item is replaced as a whole, so a state not named again in uFlags, such as a check mark, is
// lost.
BOOL ModifyMenuW(HMENU hMnu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem)
{
    Place p;
    MenuItem item;
    if (!Locate(hMnu, uPosition, uFlags, &p)) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    if (!MakeItem(uFlags, uIDNewItem, lpNewItem, &item)) return FALSE;
    *p.item() = std::move(item);
    return TRUE;
}

namespace {
BOOL Remove(HMENU hMenu, UINT uPosition, UINT uFlags, bool destroy)
{
    Place p;
    if (!Locate(hMenu, uPosition, uFlags, &p)) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    // Read before the erase, after which p.item() no longer names this item.
    HMENU sub = (p.item()->type & MF_POPUP) ? p.item()->sub : nullptr;
    p.menu->items.erase(p.menu->items.begin() + static_cast<std::ptrdiff_t>(p.index));
    // DeleteMenu takes the sub-menu along; RemoveMenu leaves its handle usable, for instance to
    // append it elsewhere.
    if (destroy && sub != nullptr) Destroy(sub);
    return TRUE;
}
} // namespace

BOOL RemoveMenu(HMENU hMenu, UINT uPosition, UINT uFlags)
{
    return Remove(hMenu, uPosition, uFlags, false);
}

BOOL DeleteMenu(HMENU hMenu, UINT uPosition, UINT uFlags)
{
    return Remove(hMenu, uPosition, uFlags, true);
}

int GetMenuItemCount(HMENU hMenu)
{
    std::shared_ptr<MenuObj> m = Find(hMenu);
    return m ? static_cast<int>(m->items.size()) : -1;
}

// -1 for a bad position and also for an item that opens a sub-menu, which has no command id.
UINT GetMenuItemID(HMENU hMenu, int nPos)
{
    Place p;
    if (nPos < 0 || !Locate(hMenu, static_cast<UINT>(nPos), MF_BYPOSITION, &p) ||
        (p.item()->type & MF_POPUP))
        return static_cast<UINT>(-1);
    return p.item()->id;
}

HMENU GetSubMenu(HMENU hMenu, int nPos)
{
    Place p;
    if (nPos < 0 || !Locate(hMenu, static_cast<UINT>(nPos), MF_BYPOSITION, &p) ||
        !(p.item()->type & MF_POPUP))
        return nullptr;
    return p.item()->sub;
}

// A null buffer asks for the length without the terminator. Otherwise cchMax includes the
// terminator: a text of 10 with cchMax 5 copies 4 characters and a zero.
int GetMenuStringW(HMENU hMenu, UINT uIDItem, LPWSTR lpString, int cchMax, UINT flags)
{
    Place p;
    if (!Locate(hMenu, uIDItem, flags, &p)) return 0;
    const std::u16string& t = p.item()->text;
    if (lpString == nullptr) return static_cast<int>(t.size());
    if (cchMax <= 0) return 0;
    int n = std::min(static_cast<int>(t.size()), cchMax - 1);
    std::copy_n(t.data(), n, lpString);
    lpString[n] = 0;
    return n;
}

// uCheck carries the look-up mode and the new state together. Returns the earlier check bit, or
// all bits set when the item is not found.
DWORD CheckMenuItem(HMENU hMenu, UINT uIDCheckItem, UINT uCheck)
{
    Place p;
    if (!Locate(hMenu, uIDCheckItem, uCheck, &p)) return static_cast<DWORD>(-1);
    UINT old = p.item()->state & MF_CHECKED;
    p.item()->state = (p.item()->state & ~MF_CHECKED) | (uCheck & MF_CHECKED);
    return old;
}

// Both bits are replaced together, so MF_ENABLED, which is 0, clears grey and disabled alike.
// Nothing is repainted here; a visible bar needs DrawMenuBar.
UINT EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable)
{
    Place p;
    if (!Locate(hMenu, uIDEnableItem, uEnable, &p)) return static_cast<UINT>(-1);
    UINT old = p.item()->state & (MF_GRAYED | MF_DISABLED);
    p.item()->state =
        (p.item()->state & ~(MF_GRAYED | MF_DISABLED)) | (uEnable & (MF_GRAYED | MF_DISABLED));
    return old;
}

BOOL CheckMenuRadioItem(HMENU hmenu, UINT first, UINT last, UINT check, UINT flags)
{
    Place p;
    if (!Locate(hmenu, check, flags, &p)) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    // By command the range is of the menu that holds the checked item.
    for (size_t i = 0; i < p.menu->items.size(); ++i) {
        MenuItem& item = p.menu->items[i];
        UINT key = (flags & MF_BYPOSITION) ? static_cast<UINT>(i) : item.id;
        // Sub-menu items, separators and items outside the range keep their state. By position
        // with a range of 2 to 4, for example, items 0 and 1 are left alone.
        if ((item.type & (MF_POPUP | MF_SEPARATOR)) || key < first || key > last) continue;
        if (i == p.index) {
            item.state |= MF_CHECKED;
            item.type |= MFT_RADIOCHECK;
        } else {
            // The check goes, but a radio type set earlier stays.
            item.state &= ~MF_CHECKED;
        }
    }
    return TRUE;
}

UINT GetMenuState(HMENU hMenu, UINT uId, UINT uFlags)
{
    Place p;
    if (!Locate(hMenu, uId, uFlags, &p)) return static_cast<UINT>(-1);
    const MenuItem& item = *p.item();
    UINT state = item.state | item.type;
    // The item the open menu of this thread has selected is highlighted.
    if (t_session != nullptr)
        for (const Level& l : t_session->levels)
            if (l.menu == p.handle && l.hot == static_cast<int>(p.index)) state |= MF_HILITE;
    if (item.type & MF_POPUP) {
        std::shared_ptr<MenuObj> sub = Find(item.sub);
        // For an item with a sub-menu the second byte holds the entry count: five entries give
        // 0x0500 plus the low flags. A destroyed sub-menu counts as 0.
        state = (state & 0xFF) | (static_cast<UINT>(sub ? sub->items.size() : 0) << 8);
    }
    return state;
}

// ---------------------------------------------------------------------------------------------
// Menu bars

BOOL SetMenu(HWND hWnd, HMENU hMenu)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return FALSE;
    // Child windows have no bar; GetMenu and MenuBarHeight follow the same rule.
    if (w->style & WS_CHILD) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Null is accepted and takes the bar away. The menu set before is not destroyed.
    if (hMenu != nullptr && !Find(hMenu)) return FALSE;
    w->menu = hMenu;
    // The bar takes its row from the client area.
    return SetWindowPos(hWnd, nullptr, 0, 0, 0, 0,
                        SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

HMENU GetMenu(HWND hWnd)
{
    WindowPtr w = FindWindowObject(hWnd);
    return w && !(w->style & WS_CHILD) ? w->menu : nullptr;
}

BOOL DrawMenuBar(HWND hWnd)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return FALSE;
    InvalidateTree(w, nullptr, false, true);
    return TRUE;
}

namespace ui_internal {

// One row whatever the number of items, and 0 without a bar. The layout and the painting both
// place the bar by this height.
int MenuBarHeight(const Window& w)
{
    if (w.menu == nullptr || (w.style & WS_CHILD)) return 0;
    return GetSystemMetrics(SM_CYMENU);
}

void PaintMenuBar(const WindowPtr& w, HDC hdc)
{
    std::shared_ptr<MenuObj> bar = w->menu != nullptr ? Find(w->menu) : nullptr;
    if (!bar) return;
    int h = MenuBarHeight(*w);
    RECT row{w->rcClient.left, w->rcClient.top - h, w->rcClient.right, w->rcClient.top};
    // The layout is in screen coordinates, while this context starts at the window's corner.
    auto local = [&](RECT r) {
        OffsetRect(&r, -w->rcWindow.left, -w->rcWindow.top);
        return r;
    };
    FillColor(hdc, local(row), GetSysColor(COLOR_MENUBAR));
    // The session is matched by owner and menu, since this thread's open menu may belong to
    // another window; -1 matches no item.
    int open = t_session != nullptr && t_session->owner == w->hwnd && t_session->bar == w->menu
                   ? t_session->barIndex
                   : -1;
    std::vector<RECT> rects = BarLayout(w, *bar);
    HGDIOBJ old = SelectObject(hdc, MenuFont());
    SetBkMode(hdc, TRANSPARENT);
    for (size_t i = 0; i < bar->items.size(); ++i) {
        RECT r = local(rects[i]);
        const MenuItem& item = bar->items[i];
        bool hot = static_cast<int>(i) == open;
        if (hot) FillColor(hdc, r, GetSysColor(COLOR_MENUHILIGHT));
        SetTextColor(hdc, !Enabled(item) ? GetSysColor(COLOR_GRAYTEXT)
                          : hot          ? GetSysColor(COLOR_HIGHLIGHTTEXT)
                                         : GetSysColor(COLOR_MENUTEXT));
        DrawTextW(hdc, item.text.c_str(), static_cast<int>(item.text.size()), &r,
                  DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    }
    SelectObject(hdc, old);
}

int MenuBarItemAt(HWND hwnd, POINT ptScreen)
{
    WindowPtr w = FindWindowQuiet(hwnd);
    std::shared_ptr<MenuObj> bar = w && w->menu != nullptr ? Find(w->menu) : nullptr;
    if (!bar) return -1;
    std::vector<RECT> rects = BarLayout(w, *bar);
    for (size_t i = 0; i < rects.size(); ++i)
        if (PtInRect(&rects[i], ptScreen)) return static_cast<int>(i);
    return -1;
}

void TrackMenuBar(HWND hwnd, WPARAM command, LPARAM lParam)
{
    WindowPtr w = FindWindowQuiet(hwnd);
    std::shared_ptr<MenuObj> bar = w && w->menu != nullptr ? Find(w->menu) : nullptr;
    if (!bar || bar->items.empty() || t_session != nullptr) return;
    int index = 0;
    // The low four bits of a system command are used by the system itself, so they are masked off
    // before comparing.
    if ((command & 0xFFF0) == SC_MOUSEMENU) {
        index = MenuBarItemAt(hwnd, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        if (index < 0) return;
    } else if (lParam != 0) {
        // Alt and a letter: the item with that mnemonic.
        auto c = static_cast<UINT>(lParam);
        // ItemsOfMnemonic expects a virtual key code, so a lower-case letter is raised first: 'f'
        // (102) becomes 70.
        std::vector<int> matches = ItemsOfMnemonic(*bar, c >= 'a' && c <= 'z' ? c - 32 : c);
        if (matches.empty()) return;
        index = matches.front();
    }
    Session s;
    s.owner = hwnd;
    s.bar = w->menu;
    // Set before the messages are sent, so their handlers can already query the open menu or call
    // EndMenu.
    t_session = &s;
    SendMessageW(hwnd, WM_ENTERMENULOOP, FALSE, 0);
    SendMessageW(hwnd, WM_INITMENU, reinterpret_cast<WPARAM>(w->menu), 0);
    // Alt or F10 alone selects the first item and waits for the keys; a click or Alt and a
    // letter opens the item's drop-down at once.
    bool selectOnly = (command & 0xFFF0) == SC_KEYMENU && lParam == 0;
    if (selectOnly)
        SelectBarItem(s, index);
    else
        OpenBarItem(s, index, (command & 0xFFF0) == SC_KEYMENU);
    // With neither a keyboard selection nor an open drop-down there is nothing to wait for, and
    // the session ends at once.
    if (selectOnly || !s.levels.empty()) RunLoop(s);
    CloseLevelsFrom(s, 0);
    // Cleared before the bar is invalidated, so that the repaint finds no open item to highlight.
    t_session = nullptr;
    InvalidateBar(hwnd);
    if (IsWindow(hwnd)) SendMessageW(hwnd, WM_EXITMENULOOP, FALSE, 0);
    TellFocusBack(hwnd);
    // Posted as the last step, so the command is handled after the menus are closed and
    // WM_EXITMENULOOP has been dealt with. The low 16 bits of the id are what travels.
    if (s.done && s.result != 0 && IsWindow(hwnd))
        PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(s.result), 0), 0);
}

// The window keeps no data of its own: it finds its level by comparing handles in t_session.
// Outside a session it paints nothing and answers 0 for its menu.
LRESULT MenuPopupProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    // To a menu's pop-up window: the menu it shows.
    constexpr UINT MN_GETHMENU = 0x01E1;
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        if (t_session != nullptr)
            for (const Level& l : t_session->levels)
                if (l.wnd == hwnd)
                    if (std::shared_ptr<MenuObj> m = Find(l.menu)) PaintPopup(hwnd, *m, l.hot, hdc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case MN_GETHMENU:
        if (t_session != nullptr)
            for (const Level& l : t_session->levels)
                if (l.wnd == hwnd) return reinterpret_cast<LRESULT>(l.menu);
        return 0;
    case WM_ERASEBKGND: return 1;
    // A click on a pop-up must not take the activation from the owner.
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

} // namespace ui_internal

// ---------------------------------------------------------------------------------------------
// Pop-ups

BOOL TrackPopupMenuEx(HMENU hMenu, UINT uFlags, int x, int y, HWND hwnd, LPTPMPARAMS lptpm)
{
    if (!Find(hMenu)) return FALSE;
    if (!IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // A handler run by the open menu's loop may call in here again; the second menu is refused
    // rather than nested.
    if (t_session != nullptr) {
        SetLastError(ERROR_POPUP_ALREADY_ACTIVE);
        return FALSE;
    }
    if (lptpm != nullptr && lptpm->cbSize != sizeof(TPMPARAMS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Session s;
    s.owner = hwnd;
    s.flags = uFlags;
    Notify(s, WM_ENTERMENULOOP, TRUE, 0);
    UINT id =
        Track(s, hMenu, POINT{x, y}, uFlags, lptpm != nullptr ? &lptpm->rcExclude : nullptr, -1);
    Notify(s, WM_EXITMENULOOP, TRUE, 0);
    TellFocusBack(hwnd);
    // With TPM_RETURNCMD the id is the return value and no WM_COMMAND is posted. 0 means
    // cancelled, so an item whose id is 0 cannot be told apart from that.
    if (uFlags & TPM_RETURNCMD) return static_cast<BOOL>(id);
    if (id == 0) return FALSE;
    PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), 0);
    return TRUE;
}

// The reserved value and the rectangle are ignored.
BOOL TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int /*nReserved*/, HWND hWnd,
                    const RECT* /*prcRect*/)
{
    return TrackPopupMenuEx(hMenu, uFlags, x, y, hWnd, nullptr);
}

// Gives screen coordinates, from the window's own bar or else from a pop-up open on this thread. A
// menu that is not shown has no rectangle, and the result is FALSE.
BOOL GetMenuItemRect(HWND hWnd, HMENU hMenu, UINT uItem, LPRECT lprcItem)
{
    if (lprcItem == nullptr) return FALSE;
    WindowPtr w = FindWindowQuiet(hWnd);
    if (w && w->menu == hMenu) {
        std::shared_ptr<MenuObj> bar = Find(hMenu);
        if (!bar || uItem >= bar->items.size()) return FALSE;
        *lprcItem = BarLayout(w, *bar)[uItem];
        return TRUE;
    }
    if (t_session != nullptr)
        for (const Level& l : t_session->levels)
            if (l.menu == hMenu && uItem < l.rects.size()) {
                *lprcItem = l.rects[uItem];
                return TRUE;
            }
    return FALSE;
}

// Just marks the session as cancelled; RunLoop tests the flag before it takes the next message,
// and the pop-ups are closed then. It reaches no menu of another thread.
BOOL EndMenu()
{
    if (t_session == nullptr) return FALSE;
    t_session->done = true;
    t_session->result = 0;
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Accelerator tables

struct HACCEL__ {};

namespace {

std::mutex g_accelLock;
// Needs g_accelLock.
std::unordered_map<HACCEL, std::vector<ACCEL>>& Accelerators()
{
    static auto* m = new std::unordered_map<HACCEL, std::vector<ACCEL>>;
    return *m;
}
// Handles are counted, never addresses, so a destroyed table's handle never names a new one.
UINT_PTR g_nextAccel = 0x30000;

// Gives out a copy, so the lock is not held while TranslateAcceleratorW sends WM_COMMAND, whose
// handler may itself create or destroy a table.
bool Copy(HACCEL h, std::vector<ACCEL>* entries)
{
    std::lock_guard<std::mutex> guard(g_accelLock);
    auto it = Accelerators().find(h);
    if (it == Accelerators().end()) return false;
    *entries = it->second;
    return true;
}

} // namespace

HACCEL CreateAcceleratorTableW(LPACCEL paccel, int cAccel)
{
    if (paccel == nullptr || cAccel <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_accelLock);
    auto h = reinterpret_cast<HACCEL>(g_nextAccel++);
    // The entries are copied, so the caller's array is not needed afterwards.
    Accelerators()[h].assign(paccel, paccel + cAccel);
    return h;
}

BOOL DestroyAcceleratorTable(HACCEL hAccel)
{
    std::lock_guard<std::mutex> guard(g_accelLock);
    return Accelerators().erase(hAccel) != 0 ? TRUE : FALSE;
}

// A null destination asks for the number of entries, so a caller can size its buffer. A negative
// count copies nothing and gives 0.
int CopyAcceleratorTableW(HACCEL hAccelSrc, LPACCEL lpAccelDst, int cAccelEntries)
{
    std::vector<ACCEL> entries;
    if (!Copy(hAccelSrc, &entries)) {
        SetLastError(ERROR_INVALID_ACCEL_HANDLE);
        return 0;
    }
    if (lpAccelDst == nullptr) return static_cast<int>(entries.size());
    const int n = std::min(cAccelEntries, static_cast<int>(entries.size()));
    std::copy_n(entries.begin(), std::max(n, 0), lpAccelDst);
    return std::max(n, 0);
}

// Sends WM_COMMAND for the first entry that matches and returns 1 whatever the handler answered. 0
// tells the caller to translate and dispatch the message as usual.
int TranslateAcceleratorW(HWND hWnd, HACCEL hAccTable, LPMSG lpMsg)
{
    std::vector<ACCEL> entries;
    if (lpMsg == nullptr || !Copy(hAccTable, &entries)) {
        SetLastError(ERROR_INVALID_ACCEL_HANDLE);
        return 0;
    }
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    const UINT msg = lpMsg->message;
    const bool keyDown = msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN;
    if (!keyDown && msg != WM_CHAR && msg != WM_SYSCHAR) return 0;
    BYTE mods = 0;
    if (GetKeyState(VK_SHIFT) < 0) mods |= FSHIFT;
    if (GetKeyState(VK_CONTROL) < 0) mods |= FCONTROL;
    // Bit 29 of lParam is the Alt bit of the message itself, which counts even when the key state
    // does not show Alt.
    if (GetKeyState(VK_MENU) < 0 || (lpMsg->lParam & (static_cast<LPARAM>(1) << 29)) != 0)
        mods |= FALT;
    for (const ACCEL& a : entries) {
        bool match;
        // The modifiers must match exactly, so Ctrl+Shift+S does not set off an entry for Ctrl+S.
        if (a.fVirt & FVIRTKEY)
            match =
                keyDown && a.key == lpMsg->wParam && (a.fVirt & (FSHIFT | FCONTROL | FALT)) == mods;
        else // a character: its case and Ctrl are in the character itself
            match = !keyDown && a.key == lpMsg->wParam &&
                    ((a.fVirt & FALT) != 0) == ((mods & FALT) != 0);
        if (!match) continue;
        if (mods & FALT) NoteKeyWithAlt();
        // The 1 in the high word marks a command from an accelerator; the menu functions above
        // post 0 there.
        SendMessageW(hWnd, WM_COMMAND, MAKEWPARAM(a.cmd, 1), 0);
        return 1;
    }
    return 0;
}
