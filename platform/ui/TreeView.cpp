// The tree-view control: items in a hierarchy, drawn with lines and expand buttons, one of
// them selected; the person expands, collapses and selects with the mouse and the arrow keys.
#include "platform/ui/CommCtrl.h"
#include "platform/ui/UiInternal.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

using namespace ui_internal;

// Keeps a hierarchy of text items for a window, draws the rows that are unfolded and turns mouse,
// keyboard and TVM_ messages into changes of it. TreeViewProc is the entry point: it fetches the
// window's TreeState, checks item handles against its live set and calls the helpers above it. The
// scroll position and hit testing count in rows, and rows are not stored: they are recomputed from
// the expanded bits, so a change that removes rows must be followed by ClampTop. Changes end in
// Invalidate, and a later WM_PAINT draws the result. Selection changes go through Select, which
// moves the state bit, scrolls and tells the parent.
struct _TREEITEM {
    std::u16string text;
    LPARAM param = 0;
    // TVIS_* bits. TVIS_EXPANDED here is the sole record of whether the item is unfolded, while
    // TVIS_SELECTED mirrors TreeState::selected and is changed by Select.
    UINT state = 0;
    // As the system keeps them: 16 bits, so I_IMAGENONE reads back as 65534.
    WORD image = 0;
    WORD selectedImage = 0;
    int cChildren = 0; // what the caller said; real children count as well
    // Null for a root; Siblings then takes the root list instead of a parent's children.
    _TREEITEM* parent = nullptr;
    std::vector<_TREEITEM*> children;
    // Where the item last stood among its siblings: walking a long list of siblings one by one
    // then costs no search per step.
    size_t slot = 0;
};

namespace {

// Lengths at 96 DPI: the tree draws them at its monitor's DPI (Sizes).
inline constexpr int kIndent = 19;
inline constexpr int kButtonSize = 9;
inline constexpr int kTextPadding = 3;
inline constexpr int kMinItemHeight = 16;
// Item states the control keeps itself; TVM_SETITEMW may set only the others.
inline constexpr UINT kOwnStates = TVIS_SELECTED;

// One per window, its pointer kept in window word 0 from WM_NCCREATE to WM_NCDESTROY. The item
// pointers in it are plain ones: DeleteTree frees the items and clears whatever here still points
// at them.
struct TreeState {
    std::vector<_TREEITEM*> roots;
    // Every item of the tree, at any depth. It is what tells a real handle from a stale one, and
    // its size answers TVM_GETCOUNT, so Insert and DeleteTree must keep it in step with the lists.
    std::unordered_set<_TREEITEM*> live;
    _TREEITEM* selected = nullptr;
    int top = 0; // first visible row
    // While false, Invalidate does nothing, so a caller can insert many items without asking for a
    // repaint after each.
    bool redraw = true;
    bool unicode = true;
    bool focused = false;
    // The item under the last left press, or null. It outlives the message that set it, which is
    // why DeleteTree resets it when that item goes.
    _TREEITEM* pressed = nullptr;
    bool selectOnRelease = false;     // a press on a row selects it once the click is told
    HIMAGELIST images = nullptr;      // TVSIL_NORMAL
    HIMAGELIST stateImages = nullptr; // TVSIL_STATE: 1-based by the item's state image bits
};

TreeState* StateOf(HWND hwnd)
{
    return reinterpret_cast<TreeState*>(GetWindowLongPtrW(hwnd, 0));
}

DWORD StyleOf(HWND hwnd)
{
    return static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
}

// Looks the handle up by value without reading through it, so a handle to a deleted item gives
// null instead of a read of freed memory. Message handlers pass callers' handles through here
// before using them.
_TREEITEM* Valid(TreeState* s, HTREEITEM h)
{
    return s->live.count(h) != 0 ? h : nullptr;
}

std::vector<_TREEITEM*>& Siblings(TreeState* s, _TREEITEM* item)
{
    return item->parent != nullptr ? item->parent->children : s->roots;
}

// True also for an item that has no child items yet but was declared to have some (cChildren above
// 0), so it gets a button and can be expanded before its children are inserted.
bool HasChildren(const _TREEITEM* item)
{
    return !item->children.empty() || item->cChildren > 0;
}

bool Expanded(const _TREEITEM* item)
{
    return (item->state & TVIS_EXPANDED) != 0;
}

int Depth(const _TREEITEM* item)
{
    int d = 0;
    for (const _TREEITEM* p = item->parent; p != nullptr; p = p->parent)
        ++d;
    return d;
}

// The item's index among its siblings.
size_t SlotOf(std::vector<_TREEITEM*>& list, _TREEITEM* item)
{
    // The stored slot is only a hint: inserting or deleting a sibling shifts the later ones
    // without updating them. It is therefore checked against the list first, and a search runs
    // just when it is wrong. An item that is not in the list gives list.size().
    if (item->slot >= list.size() || list[item->slot] != item)
        item->slot = static_cast<size_t>(std::find(list.begin(), list.end(), item) - list.begin());
    return item->slot;
}

// The row after item in display order, as if item were shown.
_TREEITEM* NextRow(TreeState* s, _TREEITEM* item)
{
    // The first child comes next when the item is unfolded. Otherwise the loop climbs until some
    // ancestor, or the item itself, has a following sibling; running out of ancestors means this
    // was the last row.
    if (Expanded(item) && !item->children.empty()) return item->children.front();
    for (_TREEITEM* p = item; p != nullptr; p = p->parent) {
        std::vector<_TREEITEM*>& list = Siblings(s, p);
        const size_t at = SlotOf(list, p);
        if (at + 1 < list.size()) return list[at + 1];
    }
    return nullptr;
}

_TREEITEM* PreviousRow(TreeState* s, _TREEITEM* item)
{
    std::vector<_TREEITEM*>& list = Siblings(s, item);
    const size_t at = SlotOf(list, item);
    // A first sibling is preceded by its parent, which is null for the first root.
    if (at == 0 || at >= list.size()) return item->parent;
    _TREEITEM* row = list[at - 1];
    // The row just above is the deepest last descendant of the previous sibling, followed down
    // through expanded items only.
    while (Expanded(row) && !row->children.empty())
        row = row->children.back();
    return row;
}

// The rows in display order: every item whose ancestors are all expanded. Trees come from files,
// so however deep one nests the walk takes no stack.
void CollectVisible(const std::vector<_TREEITEM*>& items, std::vector<_TREEITEM*>& out)
{
    // The vector serves as a stack, filled in reverse so that the first item is popped first. With
    // roots A and D and A expanded over B and C, it starts as D, A; popping A pushes C, B; the
    // output is A, B, C, D.
    std::vector<_TREEITEM*> pending(items.rbegin(), items.rend());
    while (!pending.empty()) {
        _TREEITEM* item = pending.back();
        pending.pop_back();
        out.push_back(item);
        if (Expanded(item))
            pending.insert(pending.end(), item->children.rbegin(), item->children.rend());
    }
}

// Walks all unfolded items on each call, so code that needs several rows should fetch the list
// once rather than call RowOf in a loop.
std::vector<_TREEITEM*> VisibleRows(TreeState* s)
{
    std::vector<_TREEITEM*> rows;
    CollectVisible(s->roots, rows);
    return rows;
}

// The item's index among the rows, counted from the top of the tree and not of the window; -1 when
// a collapsed ancestor hides it.
int RowOf(TreeState* s, const _TREEITEM* item)
{
    std::vector<_TREEITEM*> rows = VisibleRows(s);
    auto it = std::find(rows.begin(), rows.end(), item);
    return it == rows.end() ? -1 : static_cast<int>(it - rows.begin());
}

// The tree's lengths at its DPI; unit is the width of a line.
struct Sizes {
    int indent, button, padding, unit;
};

Sizes SizesOf(HWND hwnd)
{
    // The unit is held at 1 or more because it is a loop step in DrawDottedLine and a line
    // thickness in Paint; a zero would make the dotted loop run forever.
    return Sizes{ScaledFor(hwnd, kIndent), ScaledFor(hwnd, kButtonSize),
                 ScaledFor(hwnd, kTextPadding), std::max(1, ScaledFor(hwnd, 1))};
}

int ItemHeight(HWND hwnd)
{
    HDC hdc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(hdc, ControlFont(hwnd));
    TEXTMETRICW tm{};
    GetTextMetricsW(hdc, &tm);
    // The old font goes back before the DC is released, so the DC is not handed back with the
    // control's font selected.
    SelectObject(hdc, old);
    ReleaseDC(hwnd, hdc);
    // The font's height plus two pixels, but at least the scaled minimum: at 96 DPI a 13-pixel
    // font gives 16, a 20-pixel one gives 22. Painting, hit testing and scrolling all use this
    // height, so they agree on where a row lies.
    return std::max(ScaledFor(hwnd, kMinItemHeight), static_cast<int>(tm.tmHeight) + 2);
}

int VisibleCount(HWND hwnd)
{
    RECT rc;
    GetClientRect(hwnd, &rc);
    // Counts whole rows, so one cut off at the bottom edge is left out. The minimum of 1 matters
    // in EnsureVisible, where a count of 0 would scroll to the row after the wanted one.
    return std::max(1, static_cast<int>(rc.bottom) / ItemHeight(hwnd));
}

// Where the item's own column starts: its depth, and one more step with lines at the root.
int LevelX(HWND hwnd, const _TREEITEM* item)
{
    DWORD style = StyleOf(hwnd);
    int level = Depth(item);
    if (style & (TVS_LINESATROOT)) ++level;
    return level * SizesOf(hwnd).indent;
}

int TextWidth(HWND hwnd, const std::u16string& text)
{
    HDC hdc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(hdc, ControlFont(hwnd));
    RECT r{0, 0, 0, 0};
    DrawTextW(hdc, text.c_str(), static_cast<int>(text.size()), &r,
              DT_CALCRECT | DT_NOPREFIX | DT_SINGLELINE);
    SelectObject(hdc, old);
    ReleaseDC(hwnd, hdc);
    return r.right - r.left;
}

// The room before the text for the state image and the image, when the tree has their lists.
int ImagesWidth(HWND hwnd, int* stateWidth = nullptr)
{
    TreeState* s = reinterpret_cast<TreeState*>(GetWindowLongPtrW(hwnd, 0));
    int cx = 0, cy = 0, state = 0, image = 0;
    if (s != nullptr && s->stateImages != nullptr &&
        ImageList_GetIconSize(s->stateImages, &cx, &cy))
        state = cx;
    // One extra pixel separates the image from the text. With 16-pixel images in both lists the
    // result is 16 + 17 = 33, and stateWidth receives 16.
    if (s != nullptr && s->images != nullptr && ImageList_GetIconSize(s->images, &cx, &cy))
        image = cx + 1;
    if (stateWidth != nullptr) *stateWidth = state;
    return state + image;
}

// The label's rectangle in client coordinates, padded on both sides of the text. At depth 1 with
// TVS_LINESATROOT, no images and 96 DPI, x is 2 * 19 = 38; row 3 with top 1 and 18-pixel rows
// starts at y = 36. A row above the top one gets a negative y.
RECT TextRect(HWND hwnd, const _TREEITEM* item, int row, int top)
{
    int h = ItemHeight(hwnd);
    int x = LevelX(hwnd, item) + ImagesWidth(hwnd);
    int y = (row - top) * h;
    return RECT{x, y, x + TextWidth(hwnd, item->text) + 2 * SizesOf(hwnd).padding, y + h};
}

void Invalidate(HWND hwnd, TreeState* s)
{
    if (s->redraw) InvalidateRect(hwnd, nullptr, TRUE);
}

void ClampTop(HWND hwnd, TreeState* s)
{
    int rows = static_cast<int>(VisibleRows(s).size());
    // The largest top leaves the window filled with rows: of 10 rows with 4 fitting it is 6. When
    // everything fits, the inner max makes it 0, which also keeps the range given to clamp valid.
    s->top = std::clamp(s->top, 0, std::max(0, rows - VisibleCount(hwnd)));
}

void FillItem(const _TREEITEM* item, TVITEMW* tv, bool unicodeText)
{
    if (tv->mask & TVIF_TEXT) {
        if (tv->pszText != nullptr && tv->cchTextMax > 0) {
            // Leaves room for the terminator: with cchTextMax 5, an eight-unit text is cut to 4
            // units and a zero. A null buffer or a zero size writes nothing.
            size_t n = std::min(item->text.size(), static_cast<size_t>(tv->cchTextMax - 1));
            std::copy_n(item->text.data(), n, tv->pszText);
            tv->pszText[n] = 0;
        }
        (void)unicodeText;
    }
    if (tv->mask & TVIF_PARAM) tv->lParam = item->param;
    // A zero stateMask returns every state bit rather than none.
    if (tv->mask & TVIF_STATE) tv->state = item->state & (tv->stateMask != 0 ? tv->stateMask : ~0U);
    if (tv->mask & TVIF_CHILDREN) tv->cChildren = HasChildren(item) ? 1 : 0;
    if (tv->mask & TVIF_IMAGE) tv->iImage = item->image;
    if (tv->mask & TVIF_SELECTEDIMAGE) tv->iSelectedImage = item->selectedImage;
}

// Shared by Insert and TVM_SETITEMW: fields whose mask bit is absent keep their value, which for a
// new item is the default.
void ApplyItem(_TREEITEM* item, const TVITEMW& tv)
{
    if ((tv.mask & TVIF_TEXT) && tv.pszText != nullptr) item->text = tv.pszText;
    if (tv.mask & TVIF_PARAM) item->param = tv.lParam;
    if (tv.mask & TVIF_STATE) {
        // Dropping the selected bit from the mask keeps callers from marking an item selected
        // behind TreeState::selected. The other bits named in stateMask are replaced and the rest
        // stay as they were.
        UINT mask = tv.stateMask & ~kOwnStates;
        item->state = (item->state & ~mask) | (tv.state & mask);
    }
    if (tv.mask & TVIF_CHILDREN) item->cChildren = tv.cChildren;
    if (tv.mask & TVIF_IMAGE) item->image = static_cast<WORD>(tv.iImage);
    if (tv.mask & TVIF_SELECTEDIMAGE) item->selectedImage = static_cast<WORD>(tv.iSelectedImage);
}

// Fills both item halves before the parent is told. A null item leaves its handle, param and state
// zero, as for the old item when nothing was selected before.
void NotifyTree(HWND hwnd, UINT code, UINT action, _TREEITEM* oldItem, _TREEITEM* newItem)
{
    NMTREEVIEWW nm{};
    nm.action = action;
    for (auto [tv, item] : {std::pair{&nm.itemOld, oldItem}, std::pair{&nm.itemNew, newItem}}) {
        tv->mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE;
        tv->hItem = item;
        if (item != nullptr) {
            tv->lParam = item->param;
            tv->state = item->state;
        }
    }
    NotifyParent(hwnd, &nm.hdr, code);
}

void EnsureVisible(HWND hwnd, TreeState* s, _TREEITEM* item)
{
    // Unfolds every ancestor first, since the item has no row number while one of them is
    // collapsed. The item's own expanded bit is not touched.
    for (_TREEITEM* p = item->parent; p != nullptr; p = p->parent)
        p->state |= TVIS_EXPANDED;
    int row = RowOf(s, item);
    int count = VisibleCount(hwnd);
    if (row < s->top) s->top = row;
    // Scrolls just far enough to make the item the last whole row: with 4 rows fitting and row 7
    // wanted, top becomes 4 and rows 4 to 7 show.
    if (row >= s->top + count) s->top = row - count + 1;
    ClampTop(hwnd, s);
}

// The one place that moves the selection; null clears it. Choosing the item already selected does
// nothing, so the parent gets no notification without a change. The notification goes last, when
// the state bits, the selected pointer and the scroll position already agree.
void Select(HWND hwnd, TreeState* s, _TREEITEM* item, UINT action)
{
    if (item == s->selected) return;
    _TREEITEM* old = s->selected;
    if (old != nullptr) old->state &= ~TVIS_SELECTED;
    s->selected = item;
    if (item != nullptr) {
        item->state |= TVIS_SELECTED;
        EnsureVisible(hwnd, s, item);
    }
    Invalidate(hwnd, s);
    NotifyTree(hwnd, TVN_SELCHANGEDW, action, old, item);
}

// Returns false, with no repaint or notification, when the item is already in the requested state
// or has nothing to unfold. byPerson separates a click or key, which tells the parent, from
// TVM_EXPAND, which does not.
bool Expand(HWND hwnd, TreeState* s, _TREEITEM* item, UINT code, bool byPerson)
{
    // TVE_COLLAPSE is 1, TVE_EXPAND 2 and TVE_TOGGLE 3, so the mask keeps the action and drops any
    // higher flag bits. A toggle is then resolved to one of the two, and that is also what the
    // notification reports.
    UINT op = code & TVE_TOGGLE;
    if (op == TVE_TOGGLE) op = Expanded(item) ? TVE_COLLAPSE : TVE_EXPAND;
    if (op == TVE_EXPAND && (Expanded(item) || !HasChildren(item))) return false;
    if (op == TVE_COLLAPSE && !Expanded(item)) return false;
    if (op == TVE_EXPAND)
        item->state |= TVIS_EXPANDED;
    else
        item->state &= ~TVIS_EXPANDED;
    // A selection hidden by collapsing moves up to the collapsed item.
    if (op == TVE_COLLAPSE && s->selected != nullptr) {
        for (_TREEITEM* p = s->selected->parent; p != nullptr; p = p->parent)
            if (p == item) {
                // The expanded bit is already cleared here, so the scrolling inside Select counts
                // the rows as they are after the collapse. It unfolds only the item's ancestors,
                // so the item stays collapsed.
                Select(hwnd, s, item, TVC_UNKNOWN);
                break;
            }
    }
    // Expanding only adds rows, so the first row shown stays valid; expanding every row of a
    // large tree must not count the rows again each time.
    if (op == TVE_COLLAPSE) ClampTop(hwnd, s);
    Invalidate(hwnd, s);
    if (byPerson) NotifyTree(hwnd, TVN_ITEMEXPANDEDW, op, nullptr, item);
    return true;
}

// Frees the item and all its descendants but leaves the list that held the item alone; the caller
// has to remove that entry.
void DeleteTree(TreeState* s, _TREEITEM* item)
{
    // Iterative, so a deep hierarchy does not exhaust the stack.
    std::vector<_TREEITEM*> pending{item};
    while (!pending.empty()) {
        _TREEITEM* i = pending.back();
        pending.pop_back();
        // The children are copied to the pending list before the item is deleted, because its
        // vector goes with it.
        pending.insert(pending.end(), i->children.begin(), i->children.end());
        if (s->selected == i) s->selected = nullptr;
        if (s->pressed == i) s->pressed = nullptr;
        s->live.erase(i);
        delete i;
    }
}

bool DeleteItem(HWND hwnd, TreeState* s, HTREEITEM h)
{
    // A null handle or TVI_ROOT empties the whole tree. This is tested before Valid, since neither
    // is an item in the live set.
    if (h == nullptr || h == TVI_ROOT) {
        for (_TREEITEM* r : s->roots)
            DeleteTree(s, r);
        s->roots.clear();
        s->top = 0;
        Invalidate(hwnd, s);
        return true;
    }
    _TREEITEM* item = Valid(s, h);
    if (item == nullptr) return false;
    std::vector<_TREEITEM*>& list = Siblings(s, item);
    // The entry is removed while the item still exists: both Siblings and SlotOf read its fields,
    // and the list would otherwise keep a dangling pointer.
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(SlotOf(list, item)));
    DeleteTree(s, item);
    ClampTop(hwnd, s);
    Invalidate(hwnd, s);
    return true;
}

// Returns the new item, which is also its handle, or null when the parent is not a live item or
// hInsertAfter is not one of that parent's children. Nothing has been allocated or changed by
// then.
_TREEITEM* Insert(HWND hwnd, TreeState* s, const TVINSERTSTRUCTW* is)
{
    if (is == nullptr) return nullptr;
    _TREEITEM* parent = nullptr;
    if (is->hParent != nullptr && is->hParent != TVI_ROOT) {
        parent = Valid(s, is->hParent);
        if (parent == nullptr) return nullptr;
    }
    std::vector<_TREEITEM*>& list = parent != nullptr ? parent->children : s->roots;
    auto where = list.end();
    if (is->hInsertAfter == TVI_FIRST) {
        where = list.begin();
    } else if (is->hInsertAfter != TVI_LAST && is->hInsertAfter != TVI_SORT &&
               is->hInsertAfter != nullptr) {
        auto after = std::find(list.begin(), list.end(), is->hInsertAfter);
        if (after == list.end()) return nullptr;
        where = after + 1;
    }
    auto item = std::make_unique<_TREEITEM>();
    item->parent = parent;
    TVITEMW tv = is->item;
    ApplyItem(item.get(), tv);
    _TREEITEM* raw = item.release();
    // Must be computed before the insertion, which can move the vector's storage and invalidate
    // the iterator. Siblings after the new item now have outdated slots, which SlotOf corrects
    // when they are next asked for.
    raw->slot = static_cast<size_t>(where - list.begin());
    list.insert(where, raw);
    s->live.insert(raw);
    Invalidate(hwnd, s);
    return raw;
}

_TREEITEM* NextItem(HWND hwnd, TreeState* s, UINT code, HTREEITEM h)
{
    // The root, caret and first or last visible codes do not look at h, so they are answered
    // before it is checked; the other codes need a live item.
    if (code == TVGN_ROOT) return s->roots.empty() ? nullptr : s->roots.front();
    if (code == TVGN_CARET) return s->selected;
    std::vector<_TREEITEM*> rows;
    if (code == TVGN_FIRSTVISIBLE || code == TVGN_LASTVISIBLE) {
        rows = VisibleRows(s);
        if (rows.empty()) return nullptr;
        // The index is capped at the last row, so a top beyond the present rows still gives an
        // item.
        if (code == TVGN_FIRSTVISIBLE)
            return rows[static_cast<size_t>(
                std::min<int>(s->top, static_cast<int>(rows.size()) - 1))];
        return rows.back();
    }
    _TREEITEM* item = Valid(s, h);
    if (item == nullptr) return nullptr;
    switch (code) {
    case TVGN_NEXT:
    case TVGN_PREVIOUS: {
        std::vector<_TREEITEM*>& list = Siblings(s, item);
        const size_t at = SlotOf(list, item);
        if (code == TVGN_NEXT) return at + 1 < list.size() ? list[at + 1] : nullptr;
        return at > 0 ? list[at - 1] : nullptr;
    }
    case TVGN_PARENT: return item->parent;
    case TVGN_CHILD: return item->children.empty() ? nullptr : item->children.front();
    // As the system asks, the item is one that is shown; a step costs no walk of all rows.
    case TVGN_NEXTVISIBLE: return NextRow(s, item);
    case TVGN_PREVIOUSVISIBLE: return PreviousRow(s, item);
    default: (void)hwnd; return nullptr;
    }
}

_TREEITEM* HitTest(HWND hwnd, TreeState* s, TVHITTESTINFO* info)
{
    info->flags = TVHT_NOWHERE;
    info->hItem = nullptr;
    int h = ItemHeight(hwnd);
    // Needed before the division, which rounds toward zero: with 18-pixel rows, y = -5 would give
    // 0 and hit the top row.
    if (info->pt.y < 0) return nullptr;
    int row = s->top + info->pt.y / h;
    std::vector<_TREEITEM*> rows = VisibleRows(s);
    if (row >= static_cast<int>(rows.size())) return nullptr;
    _TREEITEM* item = rows[static_cast<size_t>(row)];
    RECT text = TextRect(hwnd, item, row, s->top);
    int stateWidth = 0;
    // Taking the images' width off the text's left edge gives the start of the item's column, from
    // which the state image, the image and the button are all placed. Paint derives it the same
    // way, so what is clicked matches what is drawn.
    int level = text.left - ImagesWidth(hwnd, &stateWidth);
    const Sizes z = SizesOf(hwnd);
    // The button sits in the middle of the step left of the item's column. With level 38 at 96 DPI
    // the centre is 38 - 9 = 29, and the test below accepts x from 24 to 34, one unit beyond the
    // drawn box. A root without TVS_LINESATROOT has level 0 and so no button to hit.
    int buttonCenter = level - z.indent / 2;
    if (info->pt.x >= text.left && info->pt.x < text.right)
        info->flags = TVHT_ONITEMLABEL;
    else if (info->pt.x >= text.right)
        info->flags = TVHT_ONITEMRIGHT;
    else if (info->pt.x >= level + stateWidth && info->pt.x < text.left)
        info->flags = TVHT_ONITEMICON;
    else if (info->pt.x >= level && info->pt.x < level + stateWidth)
        info->flags = TVHT_ONITEMSTATEICON;
    else if ((StyleOf(hwnd) & TVS_HASBUTTONS) && HasChildren(item) &&
             std::abs(info->pt.x - buttonCenter) <= z.button / 2 + z.unit && level >= z.indent)
        info->flags = TVHT_ONITEMBUTTON;
    else
        info->flags = TVHT_ONITEMINDENT;
    info->hItem = item;
    return item;
}

// One dot every other unit, as the system draws tree lines: a dot is a pixel at 96 DPI and a
// unit-wide square at other DPIs, centred on the line.
void DrawDottedLine(HDC hdc, int x0, int y0, int x1, int y1, COLORREF color, int unit)
{
    if (unit == 1) {
        if (x0 == x1) {
            for (int y = std::min(y0, y1); y <= std::max(y0, y1); y += 2)
                SetPixel(hdc, x0, y, color);
        } else {
            for (int x = std::min(x0, x1); x <= std::max(x0, x1); x += 2)
                SetPixel(hdc, x, y0, color);
        }
        return;
    }
    HBRUSH dot = CreateSolidBrush(color);
    const int half = unit / 2;
    if (x0 == x1) {
        // One past the last pixel, so the final square is cut at the line's end. With unit 2, a
        // line from 0 to 9 gives squares at 0-2, 4-6 and 8-10.
        const int end = std::max(y0, y1) + 1;
        for (int y = std::min(y0, y1); y < end; y += 2 * unit) {
            const RECT r{x0 - half, y, x0 - half + unit, std::min(y + unit, end)};
            FillRect(hdc, &r, dot);
        }
    } else {
        const int end = std::max(x0, x1) + 1;
        for (int x = std::min(x0, x1); x < end; x += 2 * unit) {
            const RECT r{x, y0 - half, std::min(x + unit, end), y0 - half + unit};
            FillRect(hdc, &r, dot);
        }
    }
    DeleteObject(dot);
}

void Paint(HWND hwnd, TreeState* s, HDC hdc)
{
    RECT rc;
    GetClientRect(hwnd, &rc);
    FillRect(hdc, &rc, GetSysColorBrush(COLOR_WINDOW));
    DWORD style = StyleOf(hwnd);
    HGDIOBJ oldFont = SelectObject(hdc, ControlFont(hwnd));
    SetBkMode(hdc, TRANSPARENT);
    int h = ItemHeight(hwnd);
    const Sizes z = SizesOf(hwnd);
    std::vector<_TREEITEM*> rows = VisibleRows(s);
    COLORREF lineColor = GetSysColor(COLOR_GRAYTEXT);
    NMTVCUSTOMDRAW cd{};
    cd.nmcd.dwDrawStage = CDDS_PREPAINT;
    cd.nmcd.hdc = hdc;
    cd.nmcd.rc = rc;
    // The parent's answer for the whole control decides what follows: CDRF_SKIPDEFAULT leaves just
    // the filled background and whatever the parent drew, and CDRF_NOTIFYITEMDRAW asks for a call
    // before each row.
    const LRESULT whole = NotifyParent(hwnd, &cd.nmcd.hdr, NM_CUSTOMDRAW);
    if (whole & CDRF_SKIPDEFAULT) {
        SelectObject(hdc, oldFont);
        return;
    }
    for (int row = s->top; row < static_cast<int>(rows.size()); ++row) {
        int y = (row - s->top) * h;
        if (y >= rc.bottom) break;
        _TREEITEM* item = rows[static_cast<size_t>(row)];
        RECT text = TextRect(hwnd, item, row, s->top);
        if (whole & CDRF_NOTIFYITEMDRAW) {
            // The parent may draw beside the row (or all of it) before the row is drawn.
            NMTVCUSTOMDRAW itemCd{};
            itemCd.nmcd.dwDrawStage = CDDS_ITEMPREPAINT;
            itemCd.nmcd.hdc = hdc;
            itemCd.nmcd.rc = RECT{0, y, rc.right, y + h};
            itemCd.nmcd.dwItemSpec = reinterpret_cast<DWORD_PTR>(item);
            // The row's custom-draw data reports the selection even when the control has no focus,
            // unlike the highlight further down.
            itemCd.nmcd.uItemState = item == s->selected ? CDIS_SELECTED : 0;
            itemCd.nmcd.lItemlParam = item->param;
            itemCd.clrText = GetSysColor(COLOR_WINDOWTEXT);
            itemCd.clrTextBk = GetSysColor(COLOR_WINDOW);
            for (_TREEITEM* a = item->parent; a != nullptr; a = a->parent)
                itemCd.iLevel++;
            // Saving the DC around the call undoes any font, colour or clipping the parent's
            // drawing leaves behind, so the default drawing of this row and the next ones is
            // unaffected.
            const int saved = SaveDC(hdc);
            const LRESULT r = NotifyParent(hwnd, &itemCd.nmcd.hdr, NM_CUSTOMDRAW);
            RestoreDC(hdc, saved);
            if (r & CDRF_SKIPDEFAULT) continue;
        }
        int mid = y + h / 2;
        int stateWidth = 0;
        int level = text.left - ImagesWidth(hwnd, &stateWidth);
        bool hasColumn = level >= z.indent;
        int cx = level - z.indent / 2;
        int icx = 0, icy = 0;
        // The state image index lies in bits 12 to 15: a state of 0x2000 gives 2. Zero means the
        // item has no state image, though room for one is still kept.
        int stateImage = static_cast<int>((item->state & TVIS_STATEIMAGEMASK) >> 12);
        if (s->stateImages != nullptr && stateImage > 0 &&
            ImageList_GetIconSize(s->stateImages, &icx, &icy))
            ImageList_Draw(s->stateImages, stateImage, hdc, level, mid - icy / 2, ILD_TRANSPARENT);
        int image = item == s->selected ? item->selectedImage : item->image;
        if (s->images != nullptr && ImageList_GetIconSize(s->images, &icx, &icy))
            ImageList_Draw(s->images, image, hdc, level + stateWidth, mid - icy / 2,
                           ILD_TRANSPARENT);
        if ((style & TVS_HASLINES) && hasColumn) {
            std::vector<_TREEITEM*>& sibs = Siblings(s, item);
            bool last = sibs.back() == item;
            bool first = sibs.front() == item && item->parent == nullptr;
            // The vertical line starts at mid-row for the first root, which has nothing above it,
            // and stops at mid-row for a last sibling. Other rows run the full height, so the
            // pieces join from row to row. A first child starts at the row's top to meet its
            // parent.
            DrawDottedLine(hdc, cx, first ? mid : y, cx, last ? mid : y + h - 1, lineColor, z.unit);
            DrawDottedLine(hdc, cx, mid, level - 1, mid, lineColor, z.unit);
            // The columns of the ancestors that still have siblings below.
            int ax = cx - z.indent;
            // A deep row's outer columns lie far right of the window: only those shown are drawn.
            for (_TREEITEM* a = item->parent; a != nullptr && ax >= 0;
                 a = a->parent, ax -= z.indent) {
                if (ax >= rc.right) continue;
                std::vector<_TREEITEM*>& asibs = Siblings(s, a);
                // An ancestor that is the last of its siblings has no line passing through this
                // row. The loop's ax >= 0 test ends it where there is no column: without
                // TVS_LINESATROOT a depth-1 row has its line at 10 and its root's would be at -9.
                if (asibs.back() != a) DrawDottedLine(hdc, ax, y, ax, y + h - 1, lineColor, z.unit);
            }
        }
        if ((style & TVS_HASBUTTONS) && hasColumn && HasChildren(item)) {
            // The box is centred on the line's column, its edges and sign a unit wide.
            const int half = z.button / 2, u = z.unit;
            RECT box{cx - half, mid - half, cx - half + z.button, mid - half + z.button};
            // Filled after the lines are drawn, so that they do not show through the box.
            FillRect(hdc, &box, GetSysColorBrush(COLOR_WINDOW));
            FrameColor(hdc, box, GetSysColor(COLOR_BTNSHADOW), u);
            HBRUSH sign = GetSysColorBrush(COLOR_WINDOWTEXT);
            const int across = box.top + (z.button - u) / 2, along = box.left + (z.button - u) / 2;
            // At 96 DPI the box is 9 pixels wide and the bar 5 long and 1 thick, in its fifth row.
            // A collapsed item gets the upright bar as well, which turns the minus into a plus.
            RECT minus{box.left + 2 * u, across, box.right - 2 * u, across + u};
            FillRect(hdc, &minus, sign);
            if (!Expanded(item)) {
                RECT plus{along, box.top + 2 * u, along + u, box.bottom - 2 * u};
                FillRect(hdc, &plus, sign);
            }
        }
        bool selected = item == s->selected;
        // Without the focus, the selection is shown only under TVS_SHOWSELALWAYS, and then in the
        // button-face colour instead of the highlight.
        bool showSelection = selected && (s->focused || (style & TVS_SHOWSELALWAYS));
        if (showSelection) {
            FillRect(hdc, &text, GetSysColorBrush(s->focused ? COLOR_HIGHLIGHT : COLOR_BTNFACE));
            SetTextColor(hdc, GetSysColor(s->focused ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
        } else {
            SetTextColor(hdc, GetSysColor(COLOR_WINDOWTEXT));
        }
        RECT tr{text.left + z.padding, text.top, text.right, text.bottom};
        DrawTextW(hdc, item->text.c_str(), static_cast<int>(item->text.size()), &tr,
                  DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    }
    SelectObject(hdc, oldFont);
}

void KeyDown(HWND hwnd, TreeState* s, WPARAM key)
{
    std::vector<_TREEITEM*> rows = VisibleRows(s);
    if (rows.empty()) return;
    _TREEITEM* cur = s->selected;
    // Stays -1 when nothing is selected or the selection has no row. Up and Down then both land on
    // row 0, through max(0, -2) and min(last, 0).
    int row = cur != nullptr ? RowOf(s, cur) : -1;
    int last = static_cast<int>(rows.size()) - 1;
    switch (key) {
    case VK_UP:
        Select(hwnd, s, rows[static_cast<size_t>(std::max(0, row - 1))], TVC_BYKEYBOARD);
        break;
    case VK_DOWN:
        Select(hwnd, s, rows[static_cast<size_t>(std::min(last, row + 1))], TVC_BYKEYBOARD);
        break;
    case VK_HOME: Select(hwnd, s, rows.front(), TVC_BYKEYBOARD); break;
    case VK_END: Select(hwnd, s, rows.back(), TVC_BYKEYBOARD); break;
    case VK_LEFT:
        if (cur == nullptr) break;
        // The first press of Left folds an expanded item and the next moves to its parent. Right
        // mirrors this: it unfolds first and then steps to the first child, if there is one.
        if (Expanded(cur))
            Expand(hwnd, s, cur, TVE_COLLAPSE, true);
        else if (cur->parent != nullptr)
            Select(hwnd, s, cur->parent, TVC_BYKEYBOARD);
        break;
    case VK_RIGHT:
        if (cur == nullptr || !HasChildren(cur)) break;
        if (!Expanded(cur))
            Expand(hwnd, s, cur, TVE_EXPAND, true);
        else if (!cur->children.empty())
            Select(hwnd, s, cur->children.front(), TVC_BYKEYBOARD);
        break;
    case VK_RETURN: {
        NMHDR hdr{};
        NotifyParent(hwnd, &hdr, NM_RETURN);
        break;
    }
    default: break;
    }
}

} // namespace

LRESULT ui_internal::TreeViewProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_NCCREATE) {
        // The state is made at the window's first non-client message; until then, and again after
        // WM_NCDESTROY, the null check below sends messages to the default procedure.
        SetWindowLongPtrW(hwnd, 0, reinterpret_cast<LONG_PTR>(new TreeState));
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    TreeState* s = StateOf(hwnd);
    if (msg == WM_NCDESTROY) {
        if (s != nullptr) {
            for (_TREEITEM* r : s->roots)
                DeleteTree(s, r);
            delete s;
        }
        // Cleared so that a message arriving during or after the default handling does not find
        // the deleted state.
        SetWindowLongPtrW(hwnd, 0, 0);
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    if (s == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
    case TVM_INSERTITEMW:
        return reinterpret_cast<LRESULT>(Insert(hwnd, s, reinterpret_cast<TVINSERTSTRUCTW*>(lp)));
    case TVM_DELETEITEM: return DeleteItem(hwnd, s, reinterpret_cast<HTREEITEM>(lp));
    case TVM_EXPAND: {
        _TREEITEM* item = Valid(s, reinterpret_cast<HTREEITEM>(lp));
        return item != nullptr && Expand(hwnd, s, item, static_cast<UINT>(wp), false);
    }
    case TVM_GETNEXTITEM:
        return reinterpret_cast<LRESULT>(
            NextItem(hwnd, s, static_cast<UINT>(wp), reinterpret_cast<HTREEITEM>(lp)));
    case TVM_SELECTITEM: {
        if (wp != TVGN_CARET) return FALSE;
        _TREEITEM* item = Valid(s, reinterpret_cast<HTREEITEM>(lp));
        // Zero means clear the selection, while a non-zero handle that is not a live item is
        // refused and changes nothing.
        if (item == nullptr && lp != 0) return FALSE;
        Select(hwnd, s, item, TVC_UNKNOWN);
        return TRUE;
    }
    case TVM_GETITEMW:
    case TVM_SETITEMW: {
        auto* tv = reinterpret_cast<TVITEMW*>(lp);
        _TREEITEM* item = tv != nullptr ? Valid(s, tv->hItem) : nullptr;
        if (item == nullptr) return FALSE;
        if (msg == TVM_GETITEMW) {
            FillItem(item, tv, s->unicode);
        } else {
            bool wasExpanded = Expanded(item);
            ApplyItem(item, *tv);
            // Only a change of the expanded bit alters the number of rows, so setting a text or an
            // image avoids the walk in ClampTop.
            if (wasExpanded != Expanded(item)) ClampTop(hwnd, s);
            Invalidate(hwnd, s);
        }
        return TRUE;
    }
    case TVM_GETCOUNT: return static_cast<LRESULT>(s->live.size());
    case TVM_SETIMAGELIST: {
        // Any kind other than TVSIL_STATE means the normal list. The control does not destroy
        // either list; the previous one goes back to the caller.
        HIMAGELIST& list = wp == TVSIL_STATE ? s->stateImages : s->images;
        HIMAGELIST old = list;
        list = reinterpret_cast<HIMAGELIST>(lp);
        Invalidate(hwnd, s);
        return reinterpret_cast<LRESULT>(old);
    }
    case TVM_GETIMAGELIST:
        return reinterpret_cast<LRESULT>(wp == TVSIL_STATE ? s->stateImages : s->images);
    case TVM_GETITEMRECT: {
        auto* r = reinterpret_cast<RECT*>(lp);
        if (r == nullptr) return FALSE;
        // By the message's convention the caller puts the item's handle at the start of the
        // rectangle that receives the answer, so it has to be read before the result is written
        // there.
        _TREEITEM* item = Valid(s, *reinterpret_cast<HTREEITEM*>(r));
        int row = item != nullptr ? RowOf(s, item) : -1;
        if (row < 0) return FALSE;
        RECT text = TextRect(hwnd, item, row, s->top);
        // A zero wp asks for the full width of the row instead of the label alone. Top and bottom
        // are the same in both cases.
        if (!wp) {
            RECT rc;
            GetClientRect(hwnd, &rc);
            text.left = 0;
            text.right = rc.right;
        }
        *r = text;
        return TRUE;
    }
    case TVM_HITTEST: {
        auto* info = reinterpret_cast<TVHITTESTINFO*>(lp);
        return info != nullptr ? reinterpret_cast<LRESULT>(HitTest(hwnd, s, info)) : 0;
    }
    case TVM_ENSUREVISIBLE: {
        _TREEITEM* item = Valid(s, reinterpret_cast<HTREEITEM>(lp));
        if (item == nullptr) return FALSE;
        EnsureVisible(hwnd, s, item);
        Invalidate(hwnd, s);
        return TRUE;
    }
    case CCM_SETUNICODEFORMAT: {
        bool old = s->unicode;
        s->unicode = wp != 0;
        return old;
    }
    case CCM_GETUNICODEFORMAT: return s->unicode;
    case WM_SETREDRAW: s->redraw = wp != 0; return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        Paint(hwnd, s, hdc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    // Says the background is done, because Paint fills the whole client area itself; erasing first
    // would only add flicker.
    case WM_ERASEBKGND: return 1;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        s->focused = msg == WM_SETFOCUS;
        Invalidate(hwnd, s);
        return 0;
    // Makes a dialog leave the arrow keys to the tree instead of using them to move between
    // controls.
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SIZE: ClampTop(hwnd, s); return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        SetFocus(hwnd);
        TVHITTESTINFO info{{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, 0, nullptr};
        _TREEITEM* item = HitTest(hwnd, s, &info);
        // Records the press for WM_LBUTTONUP. A plain press on a row arms the selection, while a
        // press on the button or a double click leaves it unarmed, so their release selects
        // nothing.
        s->pressed = item;
        s->selectOnRelease = false;
        if (item == nullptr) return 0;
        if (info.flags == TVHT_ONITEMBUTTON) {
            Expand(hwnd, s, item, TVE_TOGGLE, true);
        } else if (msg == WM_LBUTTONDBLCLK) {
            NMHDR hdr{};
            // A non-zero answer means the parent handled the double click itself, and the item is
            // then not toggled.
            if (!NotifyParent(hwnd, &hdr, NM_DBLCLK)) Expand(hwnd, s, item, TVE_TOGGLE, true);
        } else {
            s->selectOnRelease = true;
        }
        return 0;
    }
    case WM_LBUTTONUP: {
        // As the system's tree does: the click is told before the row it was on is selected,
        // so the parent still sees the old selection; a non-zero answer keeps it.
        NMHDR hdr{};
        const LRESULT answer = NotifyParent(hwnd, &hdr, NM_CLICK);
        // The parent may destroy the window while handling the click, and s would then already be
        // deleted.
        if (!IsWindow(hwnd)) return 0;
        // Read after the notification on purpose: if the parent deleted the pressed item
        // meanwhile, DeleteTree has set pressed to null and nothing is selected.
        _TREEITEM* item = s->selectOnRelease ? s->pressed : nullptr;
        s->pressed = nullptr;
        s->selectOnRelease = false;
        if (item != nullptr && answer == 0) Select(hwnd, s, item, TVC_BYMOUSE);
        return 0;
    }
    case WM_KEYDOWN: {
        NMTVKEYDOWN kd{};
        kd.wVKey = static_cast<WORD>(wp);
        kd.flags = static_cast<UINT>(lp);
        NotifyParent(hwnd, &kd.hdr, TVN_KEYDOWN);
        // The parent hears of the key before the tree acts on it, and may have destroyed the
        // window by then.
        if (IsWindow(hwnd)) KeyDown(hwnd, s, wp);
        return 0;
    }
    case WM_RBUTTONDOWN: SetFocus(hwnd); return 0;
    case WM_RBUTTONUP: {
        NMHDR hdr{};
        NotifyParent(hwnd, &hdr, NM_RCLICK);
        return 0;
    }
    case WM_MOUSEWHEEL: {
        auto delta = static_cast<SHORT>(HIWORD(wp));
        // Three rows per wheel notch: a delta of 120 lowers top by 3 and -240 raises it by 6. The
        // result may fall outside the rows until ClampTop brings it back.
        s->top -= delta / WHEEL_DELTA * 3;
        ClampTop(hwnd, s);
        Invalidate(hwnd, s);
        return 0;
    }
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}
