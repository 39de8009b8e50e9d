// The toolbar control: image and text buttons and separators in a row, three image lists
// (normal, hot, disabled), check and drop-down buttons, hot tracking, tooltips from the button
// strings, and custom draw for the parent.
#include "platform/ui/UiInternal.h"

#include <algorithm>
#include <memory>

using namespace ui_internal;

namespace {

// Lengths at 96 DPI; a toolbar scales them to its monitor's DPI (Px).
constexpr int kDefaultSeparator = 8;
// Needed adds this strip, DrawButton draws the arrow in it and the WM_LBUTTONDOWN test compares
// against it, so all three must use the same width.
constexpr int kDropArrow = 15;
constexpr int kPadding = 7; // around a button's image

// One button or separator. state holds TBSTATE_ bits, style holds BTNS_ bits, and rect is worked
// out by Layout rather than given by the program.
struct Button {
    int image = 0;
    int command = 0;
    BYTE state = 0;
    BYTE style = 0;
    DWORD_PTR data = 0;
    INT_PTR string = -1; // index of the toolbar's strings, when the text is not its own
    std::u16string text; // its own text (given as a pointer, or with TBIF_TEXT)
    // A separate flag, so that an own text that is empty still takes the place of the shared
    // string: TextOf tests this and not whether text is empty.
    bool ownText = false;
    // Zero means no width was set, and Layout then chooses one.
    int cx = 0; // a width set with TBIF_SIZE, or a separator's
    // In client coordinates. It is current only after Layout has run, so any change to the
    // buttons, sizes or texts must end in a Layout.
    RECT rect{};
};

// The state of one toolbar window. hot and pressed are indexes into buttons, so deleting a button
// must reset them, and pointers to a Button last only until the vector changes.
struct ToolbarState {
    std::vector<Button> buttons;
    std::vector<std::u16string> strings;
    // The toolbar only borrows these lists: it destroys none of them and hands the old one back
    // when another is set.
    HIMAGELIST lists[3] = {}; // normal, hot, disabled
    // Used by ImageSize when there is no normal image list to ask for a size.
    SIZE bitmap{16, 15};
    // A lower limit rather than a fixed size: Layout starts from it and grows to fit the largest
    // button.
    SIZE buttonSize{}; // set by TB_SETBUTTONSIZE; else from the bitmaps and texts
    DWORD exStyle = 0;
    HFONT font = nullptr;
    int hot = -1;
    // The button the mouse went down on, or -1. It stays set while the pointer slides off the
    // button, though TBSTATE_PRESSED is then cleared.
    int pressed = -1;
    bool tracking = false;
    HWND tooltip = nullptr;
};

DWORD StyleOf(HWND hwnd)
{
    return static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
}

int Px(HWND hwnd, int px)
{
    return ScaledFor(hwnd, px);
}

// Returns a reference into the button or the shared strings, good only until either changes. An
// index outside the strings gives an empty text, for which the static string provides a lasting
// object.
const std::u16string& TextOf(const ToolbarState* s, const Button& b)
{
    static const std::u16string none;
    if (b.ownText) return b.text;
    if (b.string >= 0 && static_cast<size_t>(b.string) < s->strings.size())
        return s->strings[static_cast<size_t>(b.string)];
    return none;
}

bool IsSeparator(const Button& b)
{
    return (b.style & BTNS_SEP) != 0;
}

// A negative image index, such as I_IMAGENONE (-2), makes a text-only button.
bool HasImage(const Button& b)
{
    return b.image >= 0 && !IsSeparator(b);
}

// Whether a button shows its text (else the text is only its tooltip).
bool ShowsText(HWND hwnd, const ToolbarState* s, const Button& b)
{
    if (TextOf(s, b).empty() || IsSeparator(b)) return false;
    if (!HasImage(b)) return true;
    // With both styles set, a button that has an image shows its text only if it asks to with
    // BTNS_SHOWTEXT. A button without an image has already returned true above, as it would
    // otherwise be blank.
    if ((s->exStyle & TBSTYLE_EX_MIXEDBUTTONS) && (StyleOf(hwnd) & TBSTYLE_LIST))
        return (b.style & BTNS_SHOWTEXT) != 0;
    return true;
}

SIZE TextSize(HWND hwnd, const std::u16string& text, bool prefix)
{
    HDC hdc = GetDC(hwnd);
    // The DC from GetDC does not carry the control's font, so it is selected first; otherwise the
    // measured size would not match what DrawButton draws.
    HGDIOBJ old = SelectObject(hdc, ControlFont(hwnd));
    RECT r{0, 0, 0, 0};
    // DT_CALCRECT only measures. With prefixes on, the mark in "&Open" takes no width, as when it
    // is drawn.
    DrawTextW(hdc, text.c_str(), static_cast<int>(text.size()), &r,
              DT_CALCRECT | DT_SINGLELINE | (prefix ? 0 : DT_NOPREFIX));
    SelectObject(hdc, old);
    ReleaseDC(hwnd, hdc);
    return SIZE{Width(r), Height(r)};
}

SIZE ImageSize(const ToolbarState* s)
{
    int cx = 0, cy = 0;
    if (s->lists[0] != nullptr && ImageList_GetIconSize(s->lists[0], &cx, &cy)) return SIZE{cx, cy};
    return s->bitmap;
}

// The width a button needs by itself, and the height of the row.
SIZE Needed(HWND hwnd, const ToolbarState* s, const Button& b)
{
    SIZE image = ImageSize(s);
    bool list = (StyleOf(hwnd) & TBSTYLE_LIST) != 0;
    SIZE text{0, 0};
    if (ShowsText(hwnd, s, b)) text = TextSize(hwnd, TextOf(s, b), !(b.style & BTNS_NOPREFIX));
    int cx = 0, cy = 0;
    // At 96 DPI a 16x15 image alone needs 23x22. With a 40x15 text below it the button needs
    // 47x38, and with the text beside it (TBSTYLE_LIST) 67x22.
    const int pad = Px(hwnd, kPadding);
    if (!HasImage(b)) {
        cx = text.cx + 2 * Px(hwnd, 6);
        cy = text.cy + Px(hwnd, 6);
    } else if (list) {
        cx = image.cx + pad + (text.cx > 0 ? text.cx + Px(hwnd, 4) : 0);
        cy = std::max(image.cy, text.cy) + pad;
    } else {
        cx = std::max(image.cx, text.cx) + pad;
        cy = image.cy + pad + (text.cy > 0 ? text.cy + Px(hwnd, 1) : 0);
    }
    // Room for the arrow is added only when arrows are drawn apart: the 23 pixel button above
    // becomes 38 wide.
    if ((b.style & BTNS_DROPDOWN) && (s->exStyle & TBSTYLE_EX_DRAWDDARROWS))
        cx += Px(hwnd, kDropArrow);
    return SIZE{cx, cy};
}

// Rebuilds all the tools from scratch, using the button's index as the tool's id. It needs the
// rectangles Layout has just set, so Layout calls it last.
void UpdateTooltips(HWND hwnd, ToolbarState* s)
{
    if (s->tooltip == nullptr) return;
    // Goes one id past the current count because TB_DELETEBUTTON takes away one button at a time:
    // going from five buttons to four, the tool with id 4 must go too. Code that removes several
    // buttons before one Layout would need a wider range.
    for (size_t i = 0; i < s->buttons.size() + 1; ++i) {
        TOOLINFOW ti{sizeof ti, 0, hwnd, i, {}, nullptr, nullptr, 0, nullptr};
        SendMessageW(s->tooltip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    }
    for (size_t i = 0; i < s->buttons.size(); ++i) {
        const Button& b = s->buttons[i];
        if (IsSeparator(b) || (b.state & TBSTATE_HIDDEN) || TextOf(s, b).empty()) continue;
        // The text without its mnemonic marks.
        std::u16string tip;
        const std::u16string& t = TextOf(s, b);
        for (size_t k = 0; k < t.size(); ++k) {
            // Drops the mark and keeps the character after it: "&Save" gives "Save" and "A && B"
            // gives "A & B". A lone mark at the end of the text stays.
            if (t[k] == u'&' && k + 1 < t.size()) ++k;
            tip.push_back(t[k]);
        }
        TOOLINFOW ti{sizeof ti, 0, hwnd, i, b.rect, nullptr, tip.data(), 0, nullptr};
        SendMessageW(s->tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    }
}

// Works in two passes: the first finds the height and the common width, the second places the
// buttons from left to right. Everything that reads rect (painting, hit tests, tooltips, size
// queries) depends on it.
void Layout(HWND hwnd, ToolbarState* s)
{
    int height = s->buttonSize.cy, width = s->buttonSize.cx;
    for (const Button& b : s->buttons) {
        if (IsSeparator(b)) continue;
        SIZE n = Needed(hwnd, s, b);
        // An autosize button counts for the height of the row but not for the common width, so one
        // long label does not widen the others. Hidden buttons count for both, so showing one
        // again does not resize the rest.
        height = std::max<int>(height, n.cy);
        if (!(b.style & BTNS_AUTOSIZE)) width = std::max<int>(width, n.cx);
    }
    // Without CCS_NODIVIDER the buttons start two scaled pixels down, and this gap is part of the
    // heights that TB_AUTOSIZE and TB_GETMAXSIZE report.
    int x = 0, y = (StyleOf(hwnd) & CCS_NODIVIDER) ? 0 : Px(hwnd, 2);
    for (Button& b : s->buttons) {
        if (b.state & TBSTATE_HIDDEN) {
            // A hidden button gets an empty rectangle where it would stand and does not advance x.
            b.rect = RECT{x, y, x, y + height};
            continue;
        }
        // A separator takes its own width, then its image number as a width, then the default of
        // 8. A button takes the width set with TBIF_SIZE, then its own need if it is autosize,
        // then the common width.
        int cx = width;
        if (IsSeparator(b))
            cx = b.cx > 0 ? b.cx : (b.image > 0 ? b.image : Px(hwnd, kDefaultSeparator));
        else if (b.cx > 0)
            cx = b.cx;
        else if (b.style & BTNS_AUTOSIZE)
            cx = Needed(hwnd, s, b).cx;
        b.rect = RECT{x, y, x + cx, y + height};
        x += cx;
    }
    UpdateTooltips(hwnd, s);
    InvalidateRect(hwnd, nullptr, TRUE);
}

// If several buttons share a command the first one wins. Separators are searched too, so one whose
// command matches can be found.
int IndexOfCommand(const ToolbarState* s, WPARAM command)
{
    for (size_t i = 0; i < s->buttons.size(); ++i)
        if (s->buttons[i].command == static_cast<int>(command)) return static_cast<int>(i);
    return -1;
}

Button* ByCommand(ToolbarState* s, WPARAM command)
{
    int i = IndexOfCommand(s, command);
    return i >= 0 ? &s->buttons[static_cast<size_t>(i)] : nullptr;
}

// PtInRect leaves out the right and bottom edges, so two neighbours that share an edge never both
// match. Disabled buttons are returned as well: callers test TBSTATE_ENABLED themselves.
int ButtonAt(const ToolbarState* s, POINT pt)
{
    for (size_t i = 0; i < s->buttons.size(); ++i) {
        const Button& b = s->buttons[i];
        if (!(b.state & TBSTATE_HIDDEN) && !IsSeparator(b) && PtInRect(&b.rect, pt))
            return static_cast<int>(i);
    }
    return -1;
}

void SetStateBits(HWND hwnd, ToolbarState* s, Button* b, BYTE bits, bool on)
{
    BYTE old = b->state;
    b->state = static_cast<BYTE>(on ? (b->state | bits) : (b->state & ~bits));
    // WM_MOUSEMOVE calls this on every move while a button is held, so an unchanged state must not
    // cause a repaint.
    if (old == b->state) return;
    // Hiding or showing moves the buttons after this one, which takes a full Layout. The other
    // bits change only how this button looks.
    if ((old ^ b->state) & TBSTATE_HIDDEN)
        Layout(hwnd, s);
    else
        InvalidateRect(hwnd, &b->rect, TRUE);
}

// The reverse of AddButton: a separator reports its width in iBitmap. For an own text, iString
// points into the Button itself, so the receiver may use it only until that text or the button
// list changes.
TBBUTTON Describe(const ToolbarState* s, const Button& b)
{
    TBBUTTON tb{};
    tb.iBitmap = IsSeparator(b) ? b.cx : b.image;
    tb.idCommand = b.command;
    tb.fsState = b.state;
    tb.fsStyle = b.style;
    tb.dwData = b.data;
    tb.iString = b.ownText ? reinterpret_cast<INT_PTR>(b.text.c_str()) : b.string;
    (void)s;
    return tb;
}

bool AddButton(ToolbarState* s, size_t at, const TBBUTTON& tb)
{
    Button b;
    b.image = tb.iBitmap;
    b.command = tb.idCommand;
    b.state = tb.fsState;
    b.style = tb.fsStyle;
    b.data = tb.dwData;
    if (IsSeparator(b)) {
        // For a separator iBitmap is a width and not an image. Zero or less leaves cx at 0, which
        // Layout takes as the default width.
        b.cx = tb.iBitmap > 0 ? tb.iBitmap : 0;
    } else if (tb.iString != -1 && (static_cast<UINT_PTR>(tb.iString) >> 16) != 0) {
        b.text = reinterpret_cast<LPCWSTR>(tb.iString);
        b.ownText = true;
    } else {
        b.string = tb.iString;
    }
    // A position past the end is clamped, so the button is appended.
    s->buttons.insert(s->buttons.begin() +
                          static_cast<std::ptrdiff_t>(std::min(at, s->buttons.size())),
                      std::move(b));
    return true;
}

// Gives the state in custom draw terms, used both for the parent's item notification and by
// DrawButton, so the two agree on how a button looks.
UINT ItemState(const ToolbarState* s, size_t i)
{
    const Button& b = s->buttons[i];
    UINT st = 0;
    if (b.state & TBSTATE_PRESSED) st |= CDIS_SELECTED;
    if (b.state & TBSTATE_CHECKED) st |= CDIS_CHECKED;
    if (!(b.state & TBSTATE_ENABLED)) st |= CDIS_DISABLED;
    // The enabled test matters because TB_SETHOTITEM can make a disabled button hot, and a hot
    // button can be disabled later.
    if (static_cast<int>(i) == s->hot && (b.state & TBSTATE_ENABLED)) st |= CDIS_HOT;
    return st;
}

// Draws the background, the arrow, the image and the text in that order. Each part takes its share
// off content, and the text gets what is left.
void DrawButton(HWND hwnd, ToolbarState* s, size_t i, HDC hdc)
{
    const Button& b = s->buttons[i];
    RECT r = b.rect;
    if (IsSeparator(b)) {
        // A separator given a width of its own is room for the windows the program places on
        // it (an edit box and its label): a line there would run across them.
        if (b.cx > 0) return;
        int x = (r.left + r.right) / 2, edge = Px(hwnd, 2);
        FillColor(hdc, RECT{x, r.top + edge, x + Px(hwnd, 1), r.bottom - edge},
                  GetSysColor(COLOR_BTNSHADOW));
        return;
    }
    UINT st = ItemState(s, i);
    // Pressed or checked goes before hot, so a held button does not turn to the lighter hover
    // colours while the pointer is on it.
    if (st & (CDIS_SELECTED | CDIS_CHECKED)) {
        FillColor(hdc, r, RGB(204, 228, 247));
        FrameColor(hdc, r, RGB(0, 84, 153));
    } else if (st & CDIS_HOT) {
        FillColor(hdc, r, RGB(229, 243, 255));
        FrameColor(hdc, r, RGB(204, 232, 255));
    }
    bool list = (StyleOf(hwnd) & TBSTYLE_LIST) != 0;
    RECT content = r;
    if ((b.style & BTNS_DROPDOWN) && (s->exStyle & TBSTYLE_EX_DRAWDDARROWS)) {
        const int arrow = Px(hwnd, kDropArrow), u = Px(hwnd, 1);
        content.right -= arrow;
        // At 96 DPI a button from 0 to 38 has content up to 23, so the arrow is centred on 30 and
        // its top edge runs from 27 to 34.
        int cx = content.right + arrow / 2, cy = (r.top + r.bottom) / 2;
        POINT tri[3] = {{cx - 3 * u, cy - u}, {cx + 4 * u, cy - u}, {cx, cy + 3 * u}};
        HBRUSH br = CreateSolidBrush(GetSysColor(COLOR_BTNTEXT));
        HGDIOBJ ob = SelectObject(hdc, br), op = SelectObject(hdc, GetStockObject(NULL_PEN));
        Polygon(hdc, tri, 3);
        // The brush must be out of the DC before it is deleted.
        SelectObject(hdc, ob);
        SelectObject(hdc, op);
        DeleteObject(br);
    }
    bool showsText = ShowsText(hwnd, s, b);
    SIZE image = ImageSize(s);
    if (HasImage(b)) {
        HIMAGELIST l = s->lists[0];
        // An enabled button that is hot, pressed or checked uses the hot list, a disabled one the
        // disabled list. Where that list is not set the normal one stays. Positions come from the
        // normal list's size, so the lists should hold images of one size.
        if (!(st & CDIS_DISABLED) && (st & (CDIS_HOT | CDIS_SELECTED | CDIS_CHECKED)) &&
            s->lists[1] != nullptr)
            l = s->lists[1];
        if ((st & CDIS_DISABLED) && s->lists[2] != nullptr) l = s->lists[2];
        const int inset = Px(hwnd, 3);
        // Without text the image is centred: 16x15 in a 23x22 button at (0, 2) goes to (3, 5).
        // With text it sits a small inset from the left (list) or from the top, leaving the rest
        // for the text.
        int x = list && showsText ? content.left + inset
                                  : (content.left + content.right - image.cx) / 2;
        int y = !list && showsText ? content.top + inset
                                   : (content.top + content.bottom - image.cy) / 2;
        if (l != nullptr) ImageList_Draw(l, b.image, hdc, x, y, ILD_TRANSPARENT);
        if (list)
            content.left = x + image.cx + Px(hwnd, 2);
        else
            content.top = y + image.cy;
    }
    if (showsText) {
        const std::u16string& t = TextOf(s, b);
        HGDIOBJ old = SelectObject(hdc, ControlFont(hwnd));
        SetBkMode(hdc, TRANSPARENT);
        SetTextColor(hdc, GetSysColor((st & CDIS_DISABLED) ? COLOR_GRAYTEXT : COLOR_BTNTEXT));
        // Text is left aligned only when it follows an image on the same line. Below an image, or
        // alone, it is centred.
        UINT fmt = DT_SINGLELINE | DT_VCENTER | ((b.style & BTNS_NOPREFIX) ? DT_NOPREFIX : 0) |
                   (HasImage(b) && list ? DT_LEFT : DT_CENTER);
        DrawTextW(hdc, t.c_str(), static_cast<int>(t.size()), &content, fmt);
        SelectObject(hdc, old);
    }
}

// Paints what lies in `update`: a button outside it is not drawn (nor offered to the parent's
// custom drawing), as nothing it would draw could be seen. Custom drawing may move a button a
// pixel down: a button a pixel above or below the update is still drawn.
void Paint(HWND hwnd, ToolbarState* s, HDC hdc, const RECT& update)
{
    RECT rc;
    GetClientRect(hwnd, &rc);
    NMTBCUSTOMDRAW cd{};
    cd.nmcd.dwDrawStage = CDDS_PREPAINT;
    cd.nmcd.hdc = hdc;
    cd.nmcd.rc = rc;
    // The default background first, so that what the parent paints at pre-paint stays.
    FillColor(hdc, rc, GetSysColor(COLOR_BTNFACE));
    // The answer decides the rest of the painting: whether to stop here, whether to ask about each
    // button and whether to notify once more at the end.
    LRESULT whole = NotifyParent(hwnd, &cd.nmcd.hdr, NM_CUSTOMDRAW);
    if (whole & CDRF_SKIPDEFAULT) return;
    for (size_t i = 0; i < s->buttons.size(); ++i) {
        const Button& b = s->buttons[i];
        RECT reach = b.rect, seen;
        InflateRect(&reach, 0, 1);
        if ((b.state & TBSTATE_HIDDEN) || IsRectEmpty(&b.rect) ||
            !IntersectRect(&seen, &reach, &update))
            continue;
        if ((whole & CDRF_NOTIFYITEMDRAW) && !IsSeparator(b)) {
            NMTBCUSTOMDRAW item{};
            item.nmcd.dwDrawStage = CDDS_ITEMPREPAINT;
            item.nmcd.hdc = hdc;
            item.nmcd.rc = b.rect;
            item.nmcd.dwItemSpec = static_cast<DWORD_PTR>(b.command);
            item.nmcd.uItemState = ItemState(s, i);
            item.nmcd.lItemlParam = static_cast<LPARAM>(b.data);
            // Fonts, colours or clipping the parent sets while it handles the item are undone
            // here, so they do not carry over into this button's default drawing or the next
            // buttons.
            int saved = SaveDC(hdc);
            LRESULT r = NotifyParent(hwnd, &item.nmcd.hdr, NM_CUSTOMDRAW);
            RestoreDC(hdc, saved);
            if (r & CDRF_SKIPDEFAULT) continue;
        }
        DrawButton(hwnd, s, i, hdc);
    }
    if (whole & CDRF_NOTIFYPOSTPAINT) {
        cd.nmcd.dwDrawStage = CDDS_POSTPAINT;
        NotifyParent(hwnd, &cd.nmcd.hdr, NM_CUSTOMDRAW);
    }
}

// hot must be -1 or a valid index, which both callers make sure of. Both the old and the new
// button are repainted, as each changes its look.
void SetHot(HWND hwnd, ToolbarState* s, int hot)
{
    if (hot == s->hot) return;
    if (s->hot >= 0 && static_cast<size_t>(s->hot) < s->buttons.size())
        InvalidateRect(hwnd, &s->buttons[static_cast<size_t>(s->hot)].rect, TRUE);
    s->hot = hot;
    if (hot >= 0) InvalidateRect(hwnd, &s->buttons[static_cast<size_t>(hot)].rect, TRUE);
}

void DropDown(HWND hwnd, ToolbarState* s, size_t i)
{
    NMTOOLBARW nm{};
    nm.iItem = s->buttons[i].command;
    nm.tbButton = Describe(s, s->buttons[i]);
    nm.rcButton = s->buttons[i].rect;
    NotifyParent(hwnd, &nm.hdr, TBN_DROPDOWN);
}

// Serves both reading and writing. On failure a read gives -1 and a write 0; on success a read
// gives the button's index, which may itself be 0, and a write gives TRUE.
LRESULT ButtonInfo(HWND hwnd, ToolbarState* s, UINT msg, WPARAM wp, TBBUTTONINFOW* info)
{
    if (info == nullptr || info->cbSize < sizeof(TBBUTTONINFOW))
        return msg == TB_GETBUTTONINFOW ? -1 : 0;
    int index = (info->dwMask & TBIF_BYINDEX) ? static_cast<int>(wp) : IndexOfCommand(s, wp);
    if (index < 0 || static_cast<size_t>(index) >= s->buttons.size())
        return msg == TB_GETBUTTONINFOW ? -1 : 0;
    Button& b = s->buttons[static_cast<size_t>(index)];
    DWORD m = info->dwMask;
    if (msg == TB_GETBUTTONINFOW) {
        if (m & TBIF_COMMAND) info->idCommand = b.command;
        if (m & TBIF_IMAGE) info->iImage = b.image;
        if (m & TBIF_STATE) info->fsState = b.state;
        if (m & TBIF_STYLE) info->fsStyle = b.style;
        if (m & TBIF_LPARAM) info->lParam = b.data;
        // Reads the width as laid out and not the one that was set, so a hidden button reports 0.
        if (m & TBIF_SIZE) info->cx = static_cast<WORD>(Width(b.rect));
        if ((m & TBIF_TEXT) && info->pszText != nullptr && info->cchText > 0) {
            const std::u16string& t = TextOf(s, b);
            // cchText counts the closing zero: with room for 5, "Delete" is cut to "Dele" and the
            // zero.
            size_t n = std::min(t.size(), static_cast<size_t>(info->cchText - 1));
            std::copy_n(t.data(), n, info->pszText);
            info->pszText[n] = 0;
        }
        return index;
    }
    bool relayout = false;
    if (m & TBIF_COMMAND) b.command = info->idCommand;
    if (m & TBIF_IMAGE) b.image = info->iImage;
    if (m & TBIF_STATE) {
        // Must be worked out before the state is overwritten, as it compares the old hidden bit
        // with the new one.
        relayout = ((b.state ^ info->fsState) & TBSTATE_HIDDEN) != 0;
        b.state = info->fsState;
    }
    if (m & TBIF_STYLE) {
        b.style = info->fsStyle;
        relayout = true;
    }
    if (m & TBIF_LPARAM) b.data = info->lParam;
    if (m & TBIF_SIZE) {
        // A width of 0 takes the set width away, and Layout chooses again.
        b.cx = info->cx;
        relayout = true;
    }
    if (m & TBIF_TEXT) {
        // A null text empties the button's text, and as ownText is set the shared string does not
        // come back.
        b.text = info->pszText != nullptr ? info->pszText : u"";
        b.ownText = true;
        relayout = true;
    }
    if (relayout)
        Layout(hwnd, s);
    else
        InvalidateRect(hwnd, &b.rect, TRUE);
    return TRUE;
}

} // namespace

LRESULT ui_internal::ToolbarProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    LRESULT answered = 0;
    // A null result means the message has already been dealt with, and answered holds what to
    // return.
    ToolbarState* s = WindowState<ToolbarState>(hwnd, msg, wp, lp, &answered);
    if (s == nullptr) return answered;
    switch (msg) {
    case WM_CREATE:
        // Without TBSTYLE_TOOLTIPS the handle stays null, so every use of it below is behind a
        // test.
        if (StyleOf(hwnd) & TBSTYLE_TOOLTIPS)
            s->tooltip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP, 0, 0, 0,
                                         0, hwnd, nullptr, nullptr, nullptr);
        return 0;
    case WM_DESTROY:
        if (s->tooltip != nullptr) DestroyWindow(s->tooltip);
        s->tooltip = nullptr;
        return 0;
    case TB_BUTTONSTRUCTSIZE: return 0;
    case TB_SETBITMAPSIZE: {
        // LOWORD is unsigned and gives 65534 for -2. The cast to SHORT brings the sign back so
        // that the clamp below can turn it into 0.
        auto cx = static_cast<SHORT>(LOWORD(static_cast<DWORD_PTR>(lp)));
        auto cy = static_cast<SHORT>(HIWORD(static_cast<DWORD_PTR>(lp)));
        // Negative sizes (a text-only toolbar passes -2) mean no image.
        s->bitmap = SIZE{std::max<LONG>(0, cx), std::max<LONG>(0, cy)};
        Layout(hwnd, s);
        return TRUE;
    }
    case TB_SETBUTTONSIZE:
        s->buttonSize =
            SIZE{LOWORD(static_cast<DWORD_PTR>(lp)), HIWORD(static_cast<DWORD_PTR>(lp))};
        Layout(hwnd, s);
        return TRUE;
    case TB_GETBUTTONSIZE: {
        for (const Button& b : s->buttons)
            if (!IsSeparator(b) && !(b.state & TBSTATE_HIDDEN))
                return MAKELONG(static_cast<WORD>(Width(b.rect)),
                                static_cast<WORD>(Height(b.rect)));
        // With no visible button to measure, the answer is the image plus padding: 23x22 at 96 DPI
        // for the default 16x15.
        SIZE image = ImageSize(s);
        const int pad = Px(hwnd, kPadding);
        return MAKELONG(static_cast<WORD>(image.cx + pad), static_cast<WORD>(image.cy + pad));
    }
    case TB_GETMAXSIZE: {
        // The width and height the shown buttons take together.
        auto* size = reinterpret_cast<SIZE*>(lp);
        if (size == nullptr) return FALSE;
        *size = SIZE{0, 0};
        for (const Button& b : s->buttons) {
            if (b.state & TBSTATE_HIDDEN) continue;
            // Buttons are laid out from x = 0, so the largest right edge is the total width. The
            // height includes the gap above the buttons.
            size->cx = std::max<LONG>(size->cx, b.rect.right);
            size->cy = std::max<LONG>(size->cy, b.rect.bottom);
        }
        return TRUE;
    }
    case TB_ADDSTRINGW: {
        if (wp != 0 || lp == 0) return -1; // strings of a module's resources are not offered
        int first = static_cast<int>(s->strings.size());
        // The strings follow one another, each with its closing zero, and an empty one ends the
        // list. With two strings already held, "Cut" and "Copy" become numbers 2 and 3 and the
        // answer is 2, which a button may then give as iString.
        for (auto* p = reinterpret_cast<LPCWSTR>(lp); *p != 0;
             p += std::char_traits<char16_t>::length(p) + 1)
            s->strings.emplace_back(p);
        return first;
    }
    case TB_ADDBUTTONSW:
    case TB_INSERTBUTTONW: {
        auto* tb = reinterpret_cast<const TBBUTTON*>(lp);
        if (tb == nullptr) return FALSE;
        // For an insert wp is the position; for an add it is the number of buttons in the array.
        // Layout runs once, after all of them are in.
        if (msg == TB_INSERTBUTTONW) {
            AddButton(s, wp, *tb);
        } else {
            for (WPARAM i = 0; i < wp; ++i)
                AddButton(s, s->buttons.size(), tb[i]);
        }
        Layout(hwnd, s);
        return TRUE;
    }
    case TB_DELETEBUTTON:
        if (wp >= s->buttons.size()) return FALSE;
        s->buttons.erase(s->buttons.begin() + static_cast<std::ptrdiff_t>(wp));
        // The buttons after the deleted one move down an index, so both saved indexes could now
        // mean another button.
        s->hot = s->pressed = -1;
        Layout(hwnd, s);
        return TRUE;
    case TB_BUTTONCOUNT: return static_cast<LRESULT>(s->buttons.size());
    case TB_COMMANDTOINDEX: return IndexOfCommand(s, wp);
    case TB_GETBUTTON: {
        auto* tb = reinterpret_cast<TBBUTTON*>(lp);
        if (tb == nullptr || wp >= s->buttons.size()) return FALSE;
        *tb = Describe(s, s->buttons[wp]);
        return TRUE;
    }
    case TB_GETITEMRECT:
    case TB_GETRECT: {
        auto* r = reinterpret_cast<RECT*>(lp);
        // TB_GETRECT names the button by command, TB_GETITEMRECT by index. A hidden button still
        // fills in the rectangle, but the answer is FALSE.
        int i = msg == TB_GETRECT ? IndexOfCommand(s, wp) : static_cast<int>(wp);
        if (r == nullptr || i < 0 || static_cast<size_t>(i) >= s->buttons.size()) return FALSE;
        const Button& b = s->buttons[static_cast<size_t>(i)];
        *r = b.rect;
        return (b.state & TBSTATE_HIDDEN) ? FALSE : TRUE;
    }
    case TB_ENABLEBUTTON:
    case TB_CHECKBUTTON:
    case TB_PRESSBUTTON:
    case TB_HIDEBUTTON: {
        Button* b = ByCommand(s, wp);
        if (b == nullptr) return FALSE;
        BYTE bit = msg == TB_ENABLEBUTTON  ? TBSTATE_ENABLED
                   : msg == TB_CHECKBUTTON ? TBSTATE_CHECKED
                   : msg == TB_PRESSBUTTON ? TBSTATE_PRESSED
                                           : TBSTATE_HIDDEN;
        SetStateBits(hwnd, s, b, bit, LOWORD(static_cast<DWORD_PTR>(lp)) != 0);
        return TRUE;
    }
    case TB_ISBUTTONENABLED:
    case TB_ISBUTTONCHECKED:
    case TB_ISBUTTONHIDDEN: {
        Button* b = ByCommand(s, wp);
        if (b == nullptr) return 0;
        BYTE bit = msg == TB_ISBUTTONENABLED   ? TBSTATE_ENABLED
                   : msg == TB_ISBUTTONCHECKED ? TBSTATE_CHECKED
                                               : TBSTATE_HIDDEN;
        return (b->state & bit) != 0 ? TRUE : FALSE;
    }
    case TB_GETSTATE: {
        Button* b = ByCommand(s, wp);
        return b != nullptr ? b->state : -1;
    }
    case TB_SETSTATE: {
        Button* b = ByCommand(s, wp);
        if (b == nullptr) return FALSE;
        BYTE old = b->state;
        // Replaces the whole state, unlike the messages above that change a single bit. Bits the
        // caller leaves out are cleared, including TBSTATE_ENABLED.
        b->state = static_cast<BYTE>(LOWORD(static_cast<DWORD_PTR>(lp)));
        if ((old ^ b->state) & TBSTATE_HIDDEN)
            Layout(hwnd, s);
        else
            InvalidateRect(hwnd, &b->rect, TRUE);
        return TRUE;
    }
    case TB_GETBUTTONINFOW:
    case TB_SETBUTTONINFOW:
        return ButtonInfo(hwnd, s, msg, wp, reinterpret_cast<TBBUTTONINFOW*>(lp));
    case TB_GETBUTTONTEXTW: {
        Button* b = ByCommand(s, wp);
        if (b == nullptr) return -1;
        const std::u16string& t = TextOf(s, *b);
        // Nothing here limits the length, so the buffer must have room for the text and its zero.
        // A caller can pass a zero lp first to learn the length.
        if (lp != 0) {
            auto* out = reinterpret_cast<LPWSTR>(lp);
            std::copy(t.begin(), t.end(), out);
            out[t.size()] = 0;
        }
        return static_cast<LRESULT>(t.size());
    }
    case TB_SETIMAGELIST:
    case TB_SETHOTIMAGELIST:
    case TB_SETDISABLEDIMAGELIST: {
        size_t k = msg == TB_SETIMAGELIST ? 0 : msg == TB_SETHOTIMAGELIST ? 1 : 2;
        HIMAGELIST old = s->lists[k];
        s->lists[k] = reinterpret_cast<HIMAGELIST>(lp);
        // Only the normal list gives the image size, so only it can change the layout; the other
        // two need just a repaint.
        if (k == 0) Layout(hwnd, s);
        InvalidateRect(hwnd, nullptr, TRUE);
        return reinterpret_cast<LRESULT>(old);
    }
    case TB_GETIMAGELIST: return reinterpret_cast<LRESULT>(s->lists[0]);
    case TB_GETHOTIMAGELIST: return reinterpret_cast<LRESULT>(s->lists[1]);
    case TB_GETDISABLEDIMAGELIST: return reinterpret_cast<LRESULT>(s->lists[2]);
    case TB_SETEXTENDEDSTYLE: {
        DWORD old = s->exStyle;
        // wp is a mask: bits in it are taken from lp and the rest stay. With 0x9 set, wp 0x8 and
        // lp 0 leave 0x1. A zero mask replaces the whole style.
        s->exStyle = wp != 0 ? (old & ~static_cast<DWORD>(wp)) | (static_cast<DWORD>(lp) & wp)
                             : static_cast<DWORD>(lp);
        Layout(hwnd, s);
        return old;
    }
    case TB_GETEXTENDEDSTYLE: return s->exStyle;
    case TB_GETTOOLTIPS: return reinterpret_cast<LRESULT>(s->tooltip);
    case TB_GETHOTITEM: return s->hot;
    case TB_SETHOTITEM: {
        int old = s->hot;
        int i = static_cast<int>(static_cast<INT_PTR>(wp));
        // An index out of range clears the hot button.
        SetHot(hwnd, s, i >= 0 && static_cast<size_t>(i) < s->buttons.size() ? i : -1);
        return old;
    }
    case TB_AUTOSIZE: {
        DWORD style = StyleOf(hwnd);
        int height = 0;
        // Height plus top is the bottom edge, so the gap above is counted: a 22 pixel button at 2
        // gives 24.
        for (const Button& b : s->buttons)
            height = std::max<int>(height, Height(b.rect) + b.rect.top);
        RECT pr{};
        GetClientRect(GetParent(hwnd), &pr);
        RECT mine;
        GetWindowRect(hwnd, &mine);
        if (style & CCS_NORESIZE) return 0;
        // With CCS_NOPARENTALIGN only the height changes. Otherwise the toolbar moves to the
        // parent's top left corner and takes the full width of its client area.
        if (style & CCS_NOPARENTALIGN)
            SetWindowPos(hwnd, nullptr, 0, 0, Width(mine), height,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        else
            SetWindowPos(hwnd, nullptr, 0, 0, Width(pr), height, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SETFONT:
        s->font = reinterpret_cast<HFONT>(wp);
        // The sizes of the texts depend on the font, so the buttons must be measured again.
        Layout(hwnd, s);
        return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(s->font);
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        Paint(hwnd, s, hdc, ps.rcPaint);
        EndPaint(hwnd, &ps);
        return 0;
    }
    // Nothing needs erasing, as Paint fills the whole background itself.
    case WM_ERASEBKGND: return 1;
    case WM_MOUSEMOVE: {
        POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
        if (s->tooltip != nullptr) {
            // The tools are added without TTF_SUBCLASS, so the tooltip learns of mouse moves only
            // when they are passed on here.
            MSG m{hwnd, msg, wp, lp, 0, {}};
            SendMessageW(s->tooltip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
        }
        int i = ButtonAt(s, pt);
        if (i >= 0 && !(s->buttons[static_cast<size_t>(i)].state & TBSTATE_ENABLED)) i = -1;
        if (s->pressed >= 0) {
            Button& p = s->buttons[static_cast<size_t>(s->pressed)];
            // While the mouse button is held, the pressed look follows the pointer: it goes when
            // the pointer leaves the button and returns when it comes back.
            SetStateBits(hwnd, s, &p, TBSTATE_PRESSED, i == s->pressed);
        }
        SetHot(hwnd, s, i);
        TrackMouseLeave(hwnd, &s->tracking);
        return 0;
    }
    case WM_MOUSELEAVE:
        s->tracking = false;
        if (s->pressed < 0) SetHot(hwnd, s, -1);
        if (s->tooltip != nullptr) SendMessageW(s->tooltip, TTM_POP, 0, 0);
        return 0;
    case WM_LBUTTONDOWN:
    // The second press of a fast pair arrives as a double click. Handling it as a press keeps
    // quick repeated clicks from being lost.
    case WM_LBUTTONDBLCLK: {
        POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
        if (s->tooltip != nullptr) SendMessageW(s->tooltip, TTM_POP, 0, 0);
        int i = ButtonAt(s, pt);
        if (i < 0) return 0;
        Button& b = s->buttons[static_cast<size_t>(i)];
        if (!(b.state & TBSTATE_ENABLED)) return 0;
        bool arrow =
            (s->exStyle & TBSTYLE_EX_DRAWDDARROWS) && pt.x >= b.rect.right - Px(hwnd, kDropArrow);
        // The drop-down opens at once, without waiting for the release, if no separate arrow is
        // drawn, if the arrow was hit or if the whole button drops down. With a right edge at 38
        // the arrow begins at x = 23; left of it the button works as a plain one.
        if ((b.style & BTNS_DROPDOWN) &&
            (!(s->exStyle & TBSTYLE_EX_DRAWDDARROWS) || arrow || (b.style & BTNS_WHOLEDROPDOWN))) {
            SetStateBits(hwnd, s, &b, TBSTATE_PRESSED, true);
            // Paints the pressed look now, before the parent handles the notification, which may
            // take as long as a menu is open.
            UpdateWindow(hwnd);
            DropDown(hwnd, s, static_cast<size_t>(i));
            // The parent may have removed buttons meanwhile, so the index is checked again and the
            // button looked up afresh instead of through b.
            if (static_cast<size_t>(i) < s->buttons.size())
                SetStateBits(hwnd, s, &s->buttons[static_cast<size_t>(i)], TBSTATE_PRESSED, false);
            return 0;
        }
        s->pressed = i;
        SetStateBits(hwnd, s, &b, TBSTATE_PRESSED, true);
        // With the capture the release arrives here even when the pointer has left the toolbar.
        SetCapture(hwnd);
        return 0;
    }
    case WM_LBUTTONUP: {
        // No press is pending after a drop-down, or when the buttons were deleted during the
        // press, so the release does nothing.
        if (s->pressed < 0) return 0;
        ReleaseCapture();
        POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
        int i = s->pressed;
        // Cleared before anything else happens, so that later messages see the press as over.
        s->pressed = -1;
        Button& b = s->buttons[static_cast<size_t>(i)];
        SetStateBits(hwnd, s, &b, TBSTATE_PRESSED, false);
        // Letting go outside the button, or after it was disabled, cancels the click.
        if (ButtonAt(s, pt) != i || !(b.state & TBSTATE_ENABLED)) return 0;
        // The check mark changes before the command is sent, so a parent that asks
        // TB_ISBUTTONCHECKED in its handler gets the new state.
        if (b.style & BTNS_CHECK)
            SetStateBits(hwnd, s, &b, TBSTATE_CHECKED, !(b.state & TBSTATE_CHECKED));
        HWND parent = GetParent(hwnd);
        // Comes last, and b is not used after it, since the parent's handler may change or delete
        // the buttons.
        if (parent != nullptr)
            SendMessageW(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(b.command), BN_CLICKED),
                         reinterpret_cast<LPARAM>(hwnd));
        return 0;
    }
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}
