// The standard controls: button, static, edit, list box and drop-down list.
#include "platform/core/WideString.h"
#include "platform/core/WinTime.h"
#include "platform/ui/DefaultObject.h"
#include "platform/ui/UiInternal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unicode/ubrk.h>

using namespace ui_internal;

namespace {

// The id Windows gives the field of an editable combo box.
constexpr int kComboEditId = 1001;

// The control id travels in WM_COMMAND, WM_DRAWITEM and WM_MEASUREITEM. GWLP_ID is pointer-sized,
// so it is narrowed to int here and again to a WORD where a message packs it with a notification
// code.
int CtrlId(HWND hwnd)
{
    return static_cast<int>(GetWindowLongPtrW(hwnd, GWLP_ID));
}

// Sends WM_COMMAND with the id in the low word and the code in the high word, the control's handle
// in lParam. It is a synchronous send: the parent's handler runs before Notify returns, so a
// caller must have its own state in order first. Without a parent nothing is sent.
void Notify(HWND hwnd, WORD code)
{
    HWND parent = GetParent(hwnd);
    if (parent != nullptr)
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(CtrlId(hwnd)), code),
                     reinterpret_cast<LPARAM>(hwnd));
}

// Read afresh at each use and not cached, because styles change during a control's life:
// BM_SETSTYLE, EM_SETREADONLY, the tab stop of a radio button and the scroll bar bit of a list box
// are all written to GWL_STYLE.
DWORD Style(HWND hwnd)
{
    return static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
}

// A control counts as enabled only when it and its ancestors up to the first window without
// WS_CHILD are enabled, so the controls inside a disabled panel are drawn grey too.
bool Enabled(HWND hwnd)
{
    for (HWND h = hwnd; h != nullptr; h = GetParent(h)) {
        if (!IsWindowEnabled(h)) return false;
        // Stops at the top-level window. For a window that is not a child GetParent can give the
        // owner, and a dialog whose owner is disabled while it is open must not draw its own
        // controls as disabled.
        if (!(Style(h) & WS_CHILD)) break;
    }
    return true;
}

// The background the parent chooses for the control (WM_CTLCOLOR*).
HBRUSH ParentBrush(HWND hwnd, HDC hdc, UINT msg)
{
    // The parent may also set the text colour and background mode on hdc while it answers, so
    // painters call this before they draw text. An answer of 0, or no parent at all, falls back to
    // DefWindowProcW for the default brush. The brush stays the answerer's: callers fill with it
    // and never delete it.
    HWND parent = GetParent(hwnd);
    LRESULT r = parent != nullptr ? SendMessageW(parent, msg, reinterpret_cast<WPARAM>(hdc),
                                                 reinterpret_cast<LPARAM>(hwnd))
                                  : 0;
    if (r == 0)
        r = DefWindowProcW(hwnd, msg, reinterpret_cast<WPARAM>(hdc),
                           reinterpret_cast<LPARAM>(hwnd));
    return reinterpret_cast<HBRUSH>(r);
}

// Base of the states whose procedures go through Prologue, which stores and reads this member. The
// handle is the one WM_SETFONT gave; nothing here deletes it.
struct FontHolder {
    HFONT font = nullptr;
};

// The part every control procedure shares: its state object lives from WM_NCCREATE to
// WM_NCDESTROY, and the font it is given is kept. Null means the message was answered.
template <typename T> T* Prologue(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result)
{
    // WindowState finds or makes the object and, when it gives null, has already filled *result. A
    // procedure must therefore return that result at once and touch no state.
    T* state = WindowState<T>(hwnd, msg, wp, lp, result);
    if (state == nullptr) return nullptr;
    // WM_SETFONT is recorded but not ended here: the state is returned so that the procedure can
    // go on, as the list box and the combo box do to measure their rows again with the new font.
    // The low word of lParam asks for a repaint.
    if (msg == WM_SETFONT) {
        state->font = reinterpret_cast<HFONT>(wp);
        if (LOWORD(static_cast<DWORD_PTR>(lp))) InvalidateRect(hwnd, nullptr, TRUE);
    } else if (msg == WM_GETFONT) {
        *result = reinterpret_cast<LRESULT>(state->font);
        // Null with *result set, so the caller returns the font handle and its own switch never
        // sees WM_GETFONT. ControlFont depends on this answer.
        return nullptr;
    }
    return state;
}

// Copies the window text through the messages, so it is also right for a window whose text is kept
// elsewhere. The buffer has one unit more for the terminator GetWindowTextW writes, and the resize
// takes it off again: for "OK" three units are allocated and two are kept.
std::u16string TextOf(HWND hwnd)
{
    int n = GetWindowTextLengthW(hwnd);
    std::u16string s(static_cast<size_t>(n) + 1, u'\0');
    GetWindowTextW(hwnd, s.data(), n + 1);
    s.resize(static_cast<size_t>(n));
    return s;
}

// ---------------------------------------------------------------------------------------------
// Button

struct ButtonState : FontHolder {
    // Down state of the mouse button or the space bar, also set by BM_SETSTATE. A release counts
    // as a click only while this is still true.
    bool pushed = false;
    bool focused = false;
    // Holds the value BM_SETCHECK was given, as it came. The painters draw a mark for BST_CHECKED
    // alone; other values look unchecked.
    WPARAM check = BST_UNCHECKED;
};

// The dotted focus frame around a check box's or radio button's label, as wide as its text.
void DrawLabelFocus(HDC hdc, const std::u16string& text, const RECT& area)
{
    // DT_CALCRECT only measures, shrinking r to the text. The frame is then centred vertically
    // like the DT_VCENTER label: in an area 20 high with text 16 high it runs from 1 to 19, one
    // pixel outside the text on each side. The right edge is cut at the area when the label is
    // longer than the control.
    RECT r = area;
    DrawTextW(hdc, text.c_str(), static_cast<int>(text.size()), &r,
              DT_SINGLELINE | DT_LEFT | DT_CALCRECT);
    const int h = r.bottom - r.top;
    RECT f{area.left - 1, area.top + (Height(area) - h) / 2 - 1, std::min(r.right + 1, area.right),
           area.top + (Height(area) - h) / 2 + h + 1};
    DrawFocusRect(hdc, &f);
}

// Draws by the style's type bits in this order: owner-drawn, check box, radio button, group box,
// and any other type as a push button. The background brush is fetched once at the top because the
// group box needs it a second time behind its title.
void PaintButton(HWND hwnd, ButtonState* s, HDC hdc)
{
    RECT rc;
    GetClientRect(hwnd, &rc);
    DWORD style = Style(hwnd);
    DWORD type = style & BS_TYPEMASK;
    bool enabled = Enabled(hwnd);
    HBRUSH bg = ParentBrush(hwnd, hdc, WM_CTLCOLORBTN);
    // A group box is a frame around its sibling controls: its inside is theirs to paint.
    if (type != BS_GROUPBOX) FillRect(hdc, &rc, bg);
    // The control's font must be selected before any measuring or drawing below; the old object is
    // put back at the end since the DC belongs to the caller.
    HGDIOBJ oldFont = SelectObject(hdc, ControlFont(hwnd));
    SetBkMode(hdc, TRANSPARENT);
    std::u16string text = TextOf(hwnd);
    if (type == BS_OWNERDRAW) {
        // The parent does the drawing: it gets the whole client rectangle and the pushed, focused
        // and disabled state as ODS_ flags. The button has already filled the background and
        // selected its font, so the parent starts from those.
        DRAWITEMSTRUCT dis{ODT_BUTTON,
                           static_cast<UINT>(CtrlId(hwnd)),
                           0,
                           ODA_DRAWENTIRE,
                           (s->pushed ? ODS_SELECTED : 0u) | (s->focused ? ODS_FOCUS : 0u) |
                               (enabled ? 0u : ODS_DISABLED),
                           hwnd,
                           hdc,
                           rc,
                           0};
        SendMessageW(GetParent(hwnd), WM_DRAWITEM, static_cast<WPARAM>(CtrlId(hwnd)),
                     reinterpret_cast<LPARAM>(&dis));
    } else if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX) {
        // A 13-pixel box at 96 DPI, as large as the text beside it at any other.
        const int u = std::max(1, ScaledFor(hwnd, 1));
        // The box never grows past the control's height. In a control 20 high at 96 DPI it is 13
        // pixels, from 3 to 16, since (20 - 13) / 2 is 3; in one 10 high it shrinks to 10.
        int box = std::min(ScaledFor(hwnd, 13), Height(rc));
        RECT b{rc.left, rc.top + (Height(rc) - box) / 2, rc.left + box,
               rc.top + (Height(rc) - box) / 2 + box};
        FillColor(hdc, b, RGB(255, 255, 255));
        FrameColor(hdc, b, enabled ? RGB(51, 51, 51) : RGB(204, 204, 204), u);
        if (s->check == BST_CHECKED) {
            // The tick is two strokes. With a unit of 1 and a 13-pixel box it goes from (2, 6)
            // down to (5, 9) and up to (10, 3), measured from the box's corner. Offsets scale with
            // u, so the shape holds at other resolutions.
            HPEN pen = CreatePen(PS_SOLID, 2 * u, RGB(51, 51, 51));
            HGDIOBJ op = SelectObject(hdc, pen);
            MoveToEx(hdc, b.left + 2 * u, b.top + box / 2, nullptr);
            LineTo(hdc, b.left + box / 2 - u, b.bottom - 4 * u);
            LineTo(hdc, b.right - 3 * u, b.top + 3 * u);
            // The pen has to be out of the DC before it is deleted: GDI does not delete an object
            // that is still selected.
            SelectObject(hdc, op);
            DeleteObject(pen);
        }
        // The label starts four units right of the box and the focus frame is drawn around this
        // same rectangle, so a change to one moves the other with it.
        RECT t{b.right + 4 * u, rc.top, rc.right, rc.bottom};
        SetTextColor(hdc, enabled ? GetSysColor(COLOR_BTNTEXT) : GetSysColor(COLOR_GRAYTEXT));
        DrawTextW(hdc, text.c_str(), static_cast<int>(text.size()), &t,
                  DT_SINGLELINE | DT_VCENTER | DT_LEFT);
        if (s->focused) DrawLabelFocus(hdc, text, t);
    } else if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) {
        const int u = std::max(1, ScaledFor(hwnd, 1));
        int box = std::min(ScaledFor(hwnd, 13), Height(rc));
        RECT b{rc.left, rc.top + (Height(rc) - box) / 2, rc.left + box,
               rc.top + (Height(rc) - box) / 2 + box};
        // Ellipse fills with the selected brush and outlines with the selected pen, so one call
        // gives the white disc and its edge. The original brush and pen are kept in ob and op for
        // the end.
        HBRUSH face = CreateSolidBrush(RGB(255, 255, 255));
        HPEN edge = CreatePen(PS_SOLID, u, enabled ? RGB(51, 51, 51) : RGB(204, 204, 204));
        HGDIOBJ ob = SelectObject(hdc, face);
        HGDIOBJ op = SelectObject(hdc, edge);
        Ellipse(hdc, b.left, b.top, b.right, b.bottom);
        if (s->check == BST_CHECKED) {
            HBRUSH dot = CreateSolidBrush(enabled ? RGB(51, 51, 51) : RGB(204, 204, 204));
            SelectObject(hdc, dot);
            // The dot is the same circle drawn three units further in: 7 pixels across in a
            // 13-pixel circle. The edge pen is still selected and outlines it as well.
            Ellipse(hdc, b.left + 3 * u, b.top + 3 * u, b.right - 3 * u, b.bottom - 3 * u);
            // Selecting the face brush again frees the dot brush from the DC, so that it can be
            // deleted while the circle's own brush stays for the clean-up below.
            SelectObject(hdc, face);
            DeleteObject(dot);
        }
        SelectObject(hdc, op);
        SelectObject(hdc, ob);
        DeleteObject(edge);
        DeleteObject(face);
        RECT t{b.right + 4 * u, rc.top, rc.right, rc.bottom};
        SetTextColor(hdc, enabled ? GetSysColor(COLOR_BTNTEXT) : GetSysColor(COLOR_GRAYTEXT));
        DrawTextW(hdc, text.c_str(), static_cast<int>(text.size()), &t,
                  DT_SINGLELINE | DT_VCENTER | DT_LEFT);
        if (s->focused) DrawLabelFocus(hdc, text, t);
    } else if (type == BS_GROUPBOX) {
        TEXTMETRICW tm;
        GetTextMetricsW(hdc, &tm);
        const int u = std::max(1, ScaledFor(hwnd, 1));
        // The frame's top edge runs through the middle of the title line: with a text height of 16
        // it begins 8 pixels down, and the title sits across it.
        RECT f{rc.left, rc.top + tm.tmHeight / 2, rc.right, rc.bottom};
        FrameColor(hdc, f, RGB(220, 220, 220), u);
        SIZE sz;
        GetTextExtentPoint32W(hdc, text.c_str(), static_cast<int>(text.size()), &sz);
        // The title's gap in the frame: a strip from 8 units to 12 units plus the text width is
        // filled with the background, and the text is drawn from 10 units, which leaves 2 units
        // clear on both sides. The frame must be drawn first, or its line would cross the title.
        RECT t{rc.left + 8 * u, rc.top, rc.left + 12 * u + sz.cx, rc.top + tm.tmHeight};
        FillRect(hdc, &t, bg);
        t.left += 2 * u;
        SetTextColor(hdc, GetSysColor(COLOR_WINDOWTEXT));
        DrawTextW(hdc, text.c_str(), static_cast<int>(text.size()), &t, DT_SINGLELINE | DT_LEFT);
    } else {
        bool isDefault = type == BS_DEFPUSHBUTTON;
        // Disabled wins over pushed, and pushed over the plain face. The border below follows the
        // same order, with the default button sharing the pushed button's blue.
        COLORREF face = !enabled    ? RGB(204, 204, 204)
                        : s->pushed ? RGB(204, 228, 247)
                                    : RGB(225, 225, 225);
        COLORREF border = !enabled                   ? RGB(191, 191, 191)
                          : (isDefault || s->pushed) ? RGB(0, 120, 215)
                                                     : RGB(173, 173, 173);
        // The border a pixel wide at 96 DPI, twice that for the default button.
        const int u = std::max(1, ScaledFor(hwnd, 1));
        FillColor(hdc, rc, face);
        FrameColor(hdc, rc, border, isDefault && enabled ? 2 * u : u);
        SetTextColor(hdc, enabled ? GetSysColor(COLOR_BTNTEXT) : RGB(131, 131, 131));
        RECT t = rc;
        DrawTextW(hdc, text.c_str(), static_cast<int>(text.size()), &t,
                  DT_SINGLELINE | DT_VCENTER | DT_CENTER);
        // The focus frame lies three units inside the edge, clear of the default button's border,
        // which is two units wide.
        if (s->focused) {
            RECT f = rc;
            InflateRect(&f, -3 * u, -3 * u);
            DrawFocusRect(hdc, &f);
        }
    }
    SelectObject(hdc, oldFont);
}

// The automatic radio buttons of hwnd's group among its siblings.
std::vector<HWND> RadioGroup(HWND hwnd)
{
    // DialogGroupOf gives the sibling windows of the group whatever their class; the class name
    // and the type bits keep only automatic radio buttons, since other controls may stand in the
    // same group. hwnd itself is in the result if the group lists it, so callers compare.
    std::vector<HWND> group;
    for (HWND h : DialogGroupOf(hwnd)) {
        WCHAR cls[16] = {};
        GetClassNameW(h, cls, 16);
        if (std::u16string_view(cls) == WC_BUTTONW &&
            (Style(h) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
            group.push_back(h);
    }
    return group;
}

// Of a radio group only the checked button is a tab stop, so that Tab lands on the choice made.
void SetCheck(HWND hwnd, ButtonState* s, WPARAM check)
{
    // Called for BM_SETCHECK and, for radio buttons, by a click. It sends no notification, so a
    // program can set the state without being told of its own change.
    s->check = check;
    const DWORD type = Style(hwnd) & BS_TYPEMASK;
    if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) {
        const DWORD style = Style(hwnd);
        SetWindowLongW(
            hwnd, GWL_STYLE,
            static_cast<LONG>(check == BST_CHECKED ? style | WS_TABSTOP : style & ~WS_TABSTOP));
    }
    InvalidateRect(hwnd, nullptr, TRUE);
}

// What a click does, however it came: mouse, space bar or BM_CLICK. The automatic types change
// their own check; the plain types leave it to the parent, which learns of the click through
// BN_CLICKED.
void ClickButton(HWND hwnd, ButtonState* s)
{
    const DWORD type = Style(hwnd) & BS_TYPEMASK;
    if (type == BS_AUTOCHECKBOX) {
        s->check = s->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        InvalidateRect(hwnd, nullptr, TRUE);
    } else if (type == BS_AUTORADIOBUTTON && GetParent(hwnd) != nullptr) {
        // The others are unchecked by message, because each one's check lives in its own state
        // object. Each then loses its tab stop in SetCheck, and the chosen button gains it
        // afterwards, so one button of the group is left to stop at.
        for (HWND h : RadioGroup(hwnd))
            if (h != hwnd) SendMessageW(h, BM_SETCHECK, BST_UNCHECKED, 0);
        SetCheck(hwnd, s, BST_CHECKED);
    }
    // Last, so that a parent asking BM_GETCHECK in its handler reads the new check. Nothing after
    // it uses the state, and the callers return straight away, which keeps a handler that closes
    // the dialog from pulling the state away under them.
    Notify(hwnd, BN_CLICKED);
}

// ---------------------------------------------------------------------------------------------
// Static

struct StaticState : FontHolder {
    HICON icon = nullptr; // STM_SETICON's, not owned
};

// The plain shapes, the icon and the owner-drawn type return from the switch; only the text types
// go on to the background, the sunken edge and the text. The shapes fill or frame with fixed
// colours and do not ask the parent for a brush.
void PaintStatic(HWND hwnd, StaticState* s, HDC hdc)
{
    RECT rc;
    GetClientRect(hwnd, &rc);
    DWORD style = Style(hwnd);
    DWORD type = style & SS_TYPEMASK;
    switch (type) {
    case SS_BLACKRECT: FillColor(hdc, rc, GetSysColor(COLOR_3DDKSHADOW)); return;
    case SS_GRAYRECT: FillColor(hdc, rc, GetSysColor(COLOR_BTNSHADOW)); return;
    case SS_WHITERECT: FillColor(hdc, rc, RGB(255, 255, 255)); return;
    case SS_BLACKFRAME: FrameColor(hdc, rc, GetSysColor(COLOR_3DDKSHADOW)); return;
    case SS_GRAYFRAME: FrameColor(hdc, rc, GetSysColor(COLOR_BTNSHADOW)); return;
    case SS_WHITEFRAME: FrameColor(hdc, rc, RGB(255, 255, 255)); return;
    case SS_ETCHEDHORZ: {
        // Two lines of one pixel, shadow above and white below, make the groove. The rest of the
        // rectangle is not painted.
        RECT line{rc.left, rc.top, rc.right, rc.top + 1};
        FillColor(hdc, line, GetSysColor(COLOR_BTNSHADOW));
        OffsetRect(&line, 0, 1);
        FillColor(hdc, line, RGB(255, 255, 255));
        return;
    }
    case SS_ETCHEDFRAME: DrawEdge(hdc, &rc, EDGE_ETCHED, BF_RECT); return;
    case SS_ICON: {
        // The text names the icon: "#n" for resource n, as a dialog template writes it.
        FillRect(hdc, &rc, ParentBrush(hwnd, hdc, WM_CTLCOLORSTATIC));
        CursorBits picture;
        // A picture set with STM_SETICON comes first. Only when there is none, or its pixels
        // cannot be had, is the window text taken as the name of a resource.
        if (s->icon != nullptr && CursorPicture(s->icon, &picture)) {
            DrawArgb(hdc, picture.argb, picture.width, picture.height, rc.left, rc.top);
            return;
        }
        const std::u16string name = TextOf(hwnd);
        UINT id = 0;
        // A lone "#" is a name and not a number, hence the size check. "#101" gives id 101 digit
        // by digit: 1, 10, 101. One character that is not a digit turns the whole text back into a
        // name.
        bool numeric = name.size() > 1 && name[0] == u'#';
        for (size_t k = 1; numeric && k < name.size(); ++k) {
            numeric = name[k] >= u'0' && name[k] <= u'9' && id < 0x10000;
            id = id * 10 + (name[k] - u'0');
        }
        // The icon is looked up in the module that made the window, the one whose dialog template
        // would name it.
        const auto hInstance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hwnd, GWLP_HINSTANCE));
        DrawResourceIcon(hdc, hInstance, numeric ? MAKEINTRESOURCEW(id) : name.c_str(), rc.left,
                         rc.top);
        return;
    }
    case SS_OWNERDRAW: {
        DRAWITEMSTRUCT dis{
            ODT_STATIC, static_cast<UINT>(CtrlId(hwnd)), 0, ODA_DRAWENTIRE, 0, hwnd, hdc, rc, 0};
        SendMessageW(GetParent(hwnd), WM_DRAWITEM, static_cast<WPARAM>(CtrlId(hwnd)),
                     reinterpret_cast<LPARAM>(&dis));
        return;
    }
    default: break;
    }
    HBRUSH bg = ParentBrush(hwnd, hdc, WM_CTLCOLORSTATIC);
    FillRect(hdc, &rc, bg);
    if (style & SS_SUNKEN) {
        RECT e = rc;
        DrawEdge(hdc, &e, BDR_SUNKENOUTER, BF_RECT);
    }
    std::u16string text = TextOf(hwnd);
    // With the background and edge drawn, an empty text needs no font or colours, and returning
    // here leaves nothing selected in the DC.
    if (text.empty()) return;
    HGDIOBJ oldFont = SelectObject(hdc, ControlFont(hwnd));
    SetBkMode(hdc, TRANSPARENT);
    // Set after the parent was asked for its brush, and only for a disabled control. An enabled
    // one keeps the text colour the parent may have put in the DC while answering.
    if (!Enabled(hwnd)) SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
    // SS_NOPREFIX shows an ampersand as it is; without it DrawTextW takes "&" as the mark of the
    // access key and underlines the next letter. Left, centred and right text wraps at words, the
    // other types stay on one line.
    UINT fmt = (style & SS_NOPREFIX) ? DT_NOPREFIX : 0;
    if (type == SS_CENTER)
        fmt |= DT_CENTER | DT_WORDBREAK;
    else if (type == SS_RIGHT)
        fmt |= DT_RIGHT | DT_WORDBREAK;
    else if (type == SS_LEFT)
        fmt |= DT_LEFT | DT_WORDBREAK;
    else
        fmt |= DT_SINGLELINE;
    // DrawTextW centres vertically only together with DT_SINGLELINE, so wrapping has to be taken
    // out when SS_CENTERIMAGE asks for the middle.
    if (style & SS_CENTERIMAGE) fmt = (fmt & ~DT_WORDBREAK) | DT_SINGLELINE | DT_VCENTER;
    DrawTextW(hdc, text.c_str(), static_cast<int>(text.size()), &rc, fmt);
    SelectObject(hdc, oldFont);
}

// Where a step of the caret ends: ICU's character (grapheme) and word boundaries.
struct BreakCloser {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

// One iterator of each kind per thread, made once: opening one reads ICU's rules.
UBreakIterator* BreakIterator(UBreakIteratorType type)
{
    // Owned by the thread and closed when it ends: callers must not close what they get. As the
    // iterator is shared by each use in the thread, a caller sets its own text first and finishes
    // with it before another may start.
    thread_local std::unique_ptr<UBreakIterator, BreakCloser> chars, words;
    // Set before the opening is tried, so that a failure is not tried again at each key press.
    // Null then stays the answer for that kind, and TextPieces goes by its own simpler rules.
    thread_local bool tried = false;
    if (!tried) {
        tried = true;
        UErrorCode status = U_ZERO_ERROR;
        chars.reset(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
        if (U_FAILURE(status)) chars.reset();
        status = U_ZERO_ERROR;
        words.reset(ubrk_open(UBRK_WORD, "", nullptr, 0, &status));
        if (U_FAILURE(status)) words.reset();
    }
    return type == UBRK_WORD ? words.get() : chars.get();
}

// A half-open range of UTF-16 units, start included and end not. The word flag has meaning for
// word pieces only; the character functions do not look at it.
struct TextPiece {
    size_t start;
    size_t end;
    bool word; // letters, digits or ideographs, not spaces or punctuation
};

// True when a high surrogate at this index is followed by its low one, so the two units are one
// code point. An index on the last unit or past it gives false without reading beyond the text.
bool IsSurrogatePair(std::u16string_view text, size_t at)
{
    return at + 1 < text.size() && text[at] >= 0xD800 && text[at] <= 0xDBFF &&
           text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF;
}

// The text cut into characters or words, in order, covering it.
std::vector<TextPiece> TextPieces(std::u16string_view text, UBreakIteratorType type)
{
    std::vector<TextPiece> pieces;
    UBreakIterator* it = BreakIterator(type);
    UErrorCode status = U_ZERO_ERROR;
    // ICU counts in int32_t, so a longer text is not handed over and takes the fallback below. The
    // iterator refers to the caller's characters without copying them, which is why they must stay
    // in place until the loop is done.
    if (it != nullptr && text.size() < static_cast<size_t>(INT32_MAX))
        ubrk_setText(it, reinterpret_cast<const UChar*>(text.data()),
                     static_cast<int32_t>(text.size()), &status);
    if (it != nullptr && U_SUCCESS(status)) {
        // The boundary at 0 is not reported by the first ubrk_next, so each boundary closes the
        // piece begun at the one before. "ab cd" by words gives 0-2 (word), 2-3 (the space) and
        // 3-5 (word). An empty text gives no pieces.
        size_t from = 0;
        for (int32_t at = ubrk_next(it); at != UBRK_DONE; at = ubrk_next(it)) {
            pieces.push_back(
                TextPiece{from, static_cast<size_t>(at), ubrk_getRuleStatus(it) != UBRK_WORD_NONE});
            from = static_cast<size_t>(at);
        }
        // The text is the caller's (a password, maybe): the iterator must not keep it.
        ubrk_setText(it, nullptr, 0, &status);
        return pieces;
    }
    // Without ICU's rules: code points, and runs of letters and digits as words.
    for (size_t at = 0; at < text.size();) {
        // Steps over a surrogate pair as a whole, and counts it as part of a word without asking
        // what it is. Neighbouring pieces with the same flag are joined in word mode, so "ab, c"
        // becomes "ab", ", " and "c"; in character mode each code point stays alone.
        size_t next = at + (IsSurrogatePair(text, at) ? 2 : 1);
        bool word = type == UBRK_WORD && (IsCharAlphaNumericW(text[at]) || next - at == 2);
        if (type == UBRK_WORD && !pieces.empty() && pieces.back().word == word)
            pieces.back().end = next;
        else
            pieces.push_back(TextPiece{at, next, word});
        at = next;
    }
    return pieces;
}

// Takes the last piece that starts before the index. A letter with a combining accent is one
// piece, so the left arrow jumps over both at once, and an index inside a piece goes back to that
// piece's start. At 0 it stays at 0.
size_t PrevCharacter(std::u16string_view text, size_t at)
{
    size_t to = 0;
    for (const TextPiece& p : TextPieces(text, UBRK_CHARACTER))
        if (p.start < at) to = p.start;
    return to;
}

// The end of the first piece that reaches beyond the index, or the end of the text when none does,
// so the right arrow at the end stays where it is.
size_t NextCharacter(std::u16string_view text, size_t at)
{
    for (const TextPiece& p : TextPieces(text, UBRK_CHARACTER))
        if (p.end > at) return p.end;
    return text.size();
}

// Backspace takes one code point back: an accent typed after its letter goes alone.
size_t PrevCodePoint(std::u16string_view text, size_t at)
{
    if (at == 0) return 0;
    // Two units back for a surrogate pair, else one; half a pair would leave text that is no
    // longer valid UTF-16. This differs from PrevCharacter on purpose: for "e" and a combining
    // accent it goes back over the accent only.
    return at >= 2 && IsSurrogatePair(text, at - 2) ? at - 2 : at - 1;
}

// A field of secrets is one word: its words would tell where the spaces are.
size_t PrevWordStart(std::u16string_view text, size_t at, bool secret)
{
    // Spaces and punctuation are passed over, for only word pieces count. In "one two" an index of
    // 7 goes to 4, and from 4 it goes to 0. With no word before it, or in a secret field, the
    // answer is the start of the text.
    size_t to = 0;
    if (!secret)
        for (const TextPiece& p : TextPieces(text, UBRK_WORD))
            if (p.word && p.start < at) to = p.start;
    return to;
}

size_t NextWordEnd(std::u16string_view text, size_t at, bool secret)
{
    // In "one two" an index of 0 gives 3 and an index of 3 gives 7: the space is crossed together
    // with the word that follows. A secret field goes straight to the end.
    if (!secret)
        for (const TextPiece& p : TextPieces(text, UBRK_WORD))
            if (p.word && p.end > at) return p.end;
    return text.size();
}

// The word a double click at a character boundary takes: the one it starts, or the one it ends
// when it stands after a word's last letter; else the spaces or mark there.
TextPiece WordAt(std::u16string_view text, size_t at, bool secret)
{
    if (secret || text.empty()) return TextPiece{0, text.size(), true};
    std::vector<TextPiece> pieces = TextPieces(text, UBRK_WORD);
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Passes the pieces that end at or before the index, except the last one when the index is
        // the end of the text, so a double click past the last letter still finds something.
        if (pieces[i].end <= at && !(i + 1 == pieces.size() && pieces[i].end == at)) continue;
        // In "ab cd" an index of 2 falls on the space, but the word before it ends there, so "ab"
        // is taken. An index of 3 is the start of "cd" and gives that word.
        if (!pieces[i].word && i > 0 && pieces[i].start == at && pieces[i - 1].word)
            return pieces[i - 1];
        return pieces[i];
    }
    return TextPiece{at, at, false};
}

// ---------------------------------------------------------------------------------------------
// Edit

// What one undo step gives back; the kind of edit that made it, so that a run of typing (or of
// deleting) is one step.
enum class EditStep { None, Own, Typing, Deleting };

// The offsets count UTF-16 units of the window text. The anchor may lie after the caret, so code
// that needs an ordered range takes the smaller and the larger of the two, and it cuts them to the
// text's length before using them.
struct EditState : FontHolder {
    size_t selStart = 0; // the anchor
    size_t selEnd = 0;   // the caret
    // The largest number of units the user or EM_REPLACESEL can bring the text to. EM_LIMITTEXT
    // with 0 sets this same value again.
    size_t limit = 0x7FFFFFFE;
    char16_t passwordChar = 0;
    bool focused = false;
    // Kept between paints and moved by LayOutEdit only as far as needed to show the caret, so the
    // text does not jump while the caret moves inside the visible part.
    size_t scroll = 0;     // first character shown
    bool modified = false; // changed since WM_SETTEXT or EM_SETMODIFY
    bool hasFormatRect = false;
    RECT formatRect{}; // where the text goes, client coordinates (EM_SETRECT)
    bool dragging = false;
    bool wordDrag = false; // a drag after a double click goes by words
    // The word the double click took. While dragging by words it stays selected whichever way the
    // mouse goes.
    TextPiece dragWord{0, 0, false};
    bool canUndo = false;
    // The whole text as it was before the step, together with the selection in undoStart and
    // undoEnd. After an undo it holds the text that was undone, which is how a second undo brings
    // it back.
    std::u16string undoText; // may be a password: wiped when replaced
    size_t undoStart = 0;
    size_t undoEnd = 0;
    EditStep lastStep = EditStep::None;
    // Compared with the place of the next edit to tell whether it continues the run; moving the
    // caret or setting the selection resets lastStep, which ends the run as well.
    size_t stepAt = 0; // where the caret stood after the last step
};

bool IsSecret(HWND hwnd, const EditState* s)
{
    // Either sign is enough. A field with ES_PASSWORD whose mark was set to 0 shows its
    // characters, yet it still counts as secret for copying, for word steps and for what is told
    // to TellEditText.
    return s->passwordChar != 0 || (Style(hwnd) & ES_PASSWORD);
}

// The text lives in the window's own buffer; growing it must not leave copies behind.
std::u16string& EditText(HWND hwnd)
{
    // Handed out when the window is no longer found, so callers need no null check. Otherwise the
    // result refers to the window's own string, and edits made through it are the window text at
    // once.
    static std::u16string empty;
    WindowPtr w = FindWindowQuiet(hwnd);
    return w ? w->text : empty;
}

// Replaces s's text keeping no copy behind: the buffer grows by moving the text to a new one.
void AssignWiping(std::u16string& to, std::u16string_view from)
{
    // One unit is counted for the terminator. When the buffer is too small, the new one is
    // reserved first and the old one wiped before the swap, because a plain assign would free the
    // old buffer with its characters still in it. Doubling keeps such moves rare.
    if (from.size() + 1 > to.capacity()) {
        std::u16string grown;
        grown.reserve(std::max<size_t>(from.size() + 1, to.capacity() * 2));
        WipeString(to);
        to.swap(grown);
    }
    // Overwritten before the assign: if 3 units replace 10, the last 7 would otherwise stay in the
    // buffer behind the new end. It follows that `from` must not be a view into `to`, which is
    // already blank when it is read.
    std::fill(to.begin(), to.end(), u'\0');
    to.assign(from);
}

// The caret moved or the selection changed: shown, and told to whoever follows the caret.
void EditSelectionChanged(HWND hwnd, const EditState* s)
{
    InvalidateRect(hwnd, nullptr, TRUE);
    TellEditCaret(hwnd, s->selStart, s->selEnd);
}

// The one way text changes in a field: typing, deleting, pasting, undo and WM_SETTEXT come through
// here. It replaces the selection with `with`, saves the undo step, tells the listeners, leaves
// the caret after the inserted text and notifies the parent.
void EditReplace(HWND hwnd, EditState* s, std::u16string_view with, EditStep step = EditStep::Own)
{
    std::u16string& text = EditText(hwnd);
    size_t a = std::min(s->selStart, s->selEnd), b = std::max(s->selStart, s->selEnd);
    a = std::min(a, text.size());
    b = std::min(b, text.size());
    // What the limit leaves once the selection is gone. With a limit of 10, a text of 8 and 3
    // selected, 5 units remain and 5 more fit. If the rest is already at or over the limit the
    // room is 0, and the comparison keeps the unsigned subtraction from wrapping.
    size_t room = s->limit > text.size() - (b - a) ? s->limit - (text.size() - (b - a)) : 0;
    std::u16string_view insert = with.substr(0, std::min(with.size(), room));
    // Nothing selected and nothing to insert is no edit, so there is no undo step and no
    // EN_CHANGE. A replacement with None goes on regardless, so WM_SETTEXT with an empty string on
    // an empty field still notifies.
    if (step != EditStep::None && a == b && insert.empty()) return;
    // A run of typing, or of deleting, where the last one left the caret is one undo step.
    const bool continues =
        step != EditStep::Own && step == s->lastStep &&
        (step == EditStep::Typing ? a == b && a == s->stepAt : a == s->stepAt || b == s->stepAt);
    if (step != EditStep::None && !continues) {
        // Must come before the text is touched, as it keeps the state the undo returns to. Within
        // a run it is skipped, so the older copy stays.
        AssignWiping(s->undoText, text);
        s->undoStart = s->selStart;
        s->undoEnd = s->selEnd;
        s->canUndo = true;
    }
    size_t newSize = text.size() - (b - a) + insert.size();
    // Moves the text to a larger buffer by hand and wipes the old one, as AssignWiping does, so
    // that the replace below fits and does not let the string reallocate by itself.
    if (newSize + 1 > text.capacity()) {
        std::u16string grown;
        grown.reserve(std::max<size_t>(newSize + 1, text.capacity() * 2));
        grown.assign(text);
        WipeString(text);
        text.swap(grown);
    }
    text.replace(a, b - a, insert.data(), insert.size());
    // A password's characters are told as marks, as it shows them.
    if (IsSecret(hwnd, s))
        TellEditText(
            hwnd, a, b - a,
            std::u16string(insert.size(), s->passwordChar != 0 ? s->passwordChar : u'\u25CF'),
            text.size());
    else
        TellEditText(hwnd, a, b - a, insert, text.size());
    // The selection, the step and the modified flag are all settled before the notifications, as a
    // parent's handler may read the text or selection, or send further messages to the field.
    s->selStart = s->selEnd = a + insert.size();
    s->lastStep = step;
    s->stepAt = s->selEnd;
    s->modified = true;
    EditSelectionChanged(hwnd, s);
    // Part of the text was cut off by the limit. The part that fitted has been inserted, so
    // EN_CHANGE still follows.
    if (insert.size() < with.size()) Notify(hwnd, EN_MAXTEXT);
    // Before the new text is shown, then after.
    Notify(hwnd, EN_UPDATE);
    Notify(hwnd, EN_CHANGE);
}

// EM_UNDO: the text and selection from before the last step; undone again, the step comes back.
bool EditUndo(HWND hwnd, EditState* s)
{
    if (!s->canUndo) return false;
    std::u16string& text = EditText(hwnd);
    // Reserved to full size before the assign, so the string gets one buffer and WipeString at the
    // end has a single place to clear.
    std::u16string was;
    was.reserve(text.size() + 1);
    was.assign(text);
    const size_t wasStart = s->selStart, wasEnd = s->selEnd;
    // Selects the whole text, so that EditReplace swaps it for the saved one. None is essential
    // here: with another step it would overwrite undoText while that very string is being
    // inserted.
    s->selStart = 0;
    s->selEnd = text.size();
    EditReplace(hwnd, s, s->undoText, EditStep::None);
    // EditReplace left the caret at the end; the selection from before the step is put back, cut
    // to the length of the text now in the field.
    s->selStart = std::min(s->undoStart, text.size());
    s->selEnd = std::min(s->undoEnd, text.size());
    // The text just replaced becomes the saved one, with its selection. Typing "ab" into an empty
    // field, undo gives "" and keeps "ab"; undo again gives "ab" and keeps "".
    AssignWiping(s->undoText, was);
    WipeString(was);
    s->undoStart = wasStart;
    s->undoEnd = wasEnd;
    s->lastStep = EditStep::None;
    EditSelectionChanged(hwnd, s);
    return true;
}

// Used when the old text must not come back: after WM_SETTEXT and for EM_EMPTYUNDOBUFFER. The
// characters are wiped before the string is cleared, because clear alone only sets the length to
// 0.
void ForgetUndo(EditState* s)
{
    WipeString(s->undoText);
    s->undoText.clear();
    s->canUndo = false;
    s->lastStep = EditStep::None;
}

// A single-line field's layout: where its text starts (client x, after scrolling to keep the
// caret in view) and the width of any stretch of the text as shown.
struct EditLayout {
    HDC hdc;
    std::u16string shown; // marks in a password field
    int x0 = 0;
    int y = 0;
    int lineHeight = 0;
    // Measures `shown`, so a password field is measured by its marks. It needs from <= to <=
    // shown.size(), and the control's font selected in hdc, or the widths will not match what is
    // drawn.
    int Width(size_t from, size_t to) const
    {
        SIZE sz{0, 0};
        GetTextExtentPoint32W(hdc, shown.c_str() + from, static_cast<int>(to - from), &sz);
        return static_cast<int>(sz.cx);
    }
    // `shown` may hold the field's text in clear, so it is overwritten before its memory goes
    // back.
    ~EditLayout() { std::fill(shown.begin(), shown.end(), u'\0'); }
};

// Lays the text out in hdc (its font selected by the caller) and scrolls it so the caret shows.
void LayOutEdit(HWND hwnd, EditState* s, EditLayout* l)
{
    RECT rc;
    GetClientRect(hwnd, &rc);
    DWORD style = Style(hwnd);
    const std::u16string& text = EditText(hwnd);
    // One mark for each UTF-16 unit, so offsets into the text are offsets into `shown` as well,
    // with no conversion between the two.
    l->shown = s->passwordChar != 0 ? std::u16string(text.size(), s->passwordChar) : text;
    TEXTMETRICW tm;
    GetTextMetricsW(l->hdc, &tm);
    l->lineHeight = tm.tmHeight;
    l->y = (style & ES_MULTILINE) ? 1 : (Height(rc) - tm.tmHeight) / 2;
    size_t caret = std::min(s->selEnd, l->shown.size());
    // The formatting rectangle, when one was set, gives the text its margins.
    const int left = s->hasFormatRect ? static_cast<int>(s->formatRect.left) : 2;
    const int right = s->hasFormatRect ? static_cast<int>(s->formatRect.right) : Width(rc) - 2;
    int avail = right - left;
    // A caret left of the first visible character pulls the scroll position back to it. The loop
    // below handles the other side: it goes on one unit at a time until the stretch up to the
    // caret fits. It ends at the latest when scroll reaches the caret, even if nothing fits.
    if (s->scroll > caret) s->scroll = caret;
    while (s->scroll < caret && l->Width(s->scroll, caret) > avail)
        ++s->scroll;
    // Where offset 0 would be drawn, to the left of the field once it is scrolled. With a margin
    // of 2 and 30 pixels scrolled out it is -28, and the first visible character lands at 2.
    l->x0 = left - l->Width(0, s->scroll);
    // A single-line field's text stands at its right edge or in its middle while all of it
    // fits (a page number in a right-aligned box).
    const int room = avail - l->Width(0, l->shown.size());
    // With 96 pixels available and a text 40 wide the room is 56: a right-aligned text moves by
    // 56, a centred one by 28. Once the text is scrolled or too wide, it starts at the left margin
    // whatever its alignment.
    if (!(style & ES_MULTILINE) && s->scroll == 0 && room > 0) {
        if (style & ES_RIGHT)
            l->x0 += room;
        else if (style & ES_CENTER)
            l->x0 += room / 2;
    }
}

// The character boundary nearest to client x, by the widths the text is drawn with.
size_t EditHit(HWND hwnd, EditState* s, int x)
{
    HDC hdc = GetDC(hwnd);
    HGDIOBJ oldFont = SelectObject(hdc, ControlFont(hwnd));
    size_t at = 0;
    {
        EditLayout l{hdc, {}};
        LayOutEdit(hwnd, s, &l);
        const std::u16string& text = EditText(hwnd);
        // The first character whose middle is at or past x; the widths grow with the length.
        std::vector<TextPiece> chars = TextPieces(text, UBRK_CHARACTER);
        // Binary search over whole characters, which works since the middles grow from left to
        // right. A character from 10 to 20 has its middle at 15: x = 14 gives the boundary before
        // it, x = 16 the one after it. Past the last middle the answer is the end of the text.
        size_t lo = 0, hi = chars.size();
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            int middle = l.x0 + (l.Width(0, chars[mid].start) + l.Width(0, chars[mid].end)) / 2;
            if (middle < x)
                lo = mid + 1;
            else
                hi = mid;
        }
        at = lo < chars.size() ? chars[lo].start : text.size();
    }
    SelectObject(hdc, oldFont);
    ReleaseDC(hwnd, hdc);
    return at;
}

// What is selected becomes the display's primary selection, as in other programs' fields; never
// a password.
void OfferSelection(HWND hwnd, EditState* s)
{
    if (IsSecret(hwnd, s) || s->selStart == s->selEnd) return;
    const std::u16string& text = EditText(hwnd);
    size_t a = std::min(s->selStart, s->selEnd),
           b = std::min(std::max(s->selStart, s->selEnd), text.size());
    // A selection is only offered when something is left of it after both ends are ordered and the
    // end is cut to the text.
    if (a < b) SetPrimaryText(std::u16string_view(text).substr(a, b - a));
}

void PaintEdit(HWND hwnd, EditState* s, HDC hdc)
{
    RECT rc;
    GetClientRect(hwnd, &rc);
    DWORD style = Style(hwnd);
    // A read-only or disabled field asks for its background as a static does, so the parent can
    // give it another colour than a field one can type in.
    bool readOnly = (style & ES_READONLY) || !Enabled(hwnd);
    HBRUSH bg = ParentBrush(hwnd, hdc, readOnly ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT);
    FillRect(hdc, &rc, bg);
    HGDIOBJ oldFont = SelectObject(hdc, ControlFont(hwnd));
    {
        EditLayout l{hdc, {}};
        // May change s->scroll, so the position that is painted is the one kept for later mouse
        // hits.
        LayOutEdit(hwnd, s, &l);
        const std::u16string& shown = l.shown;
        const int x0 = l.x0, y = l.y;
        size_t caret = std::min(s->selEnd, shown.size());
        SetBkMode(hdc, TRANSPARENT);
        SetTextColor(hdc,
                     Enabled(hwnd) ? GetSysColor(COLOR_WINDOWTEXT) : GetSysColor(COLOR_GRAYTEXT));
        RECT t{x0, y, rc.right, y + l.lineHeight};
        // The whole text is drawn from x0, which may lie left of the window; the selected part is
        // then painted over it in the highlight colours. DT_NOPREFIX keeps an ampersand typed by
        // the user from being taken as an access key mark.
        DrawTextW(hdc, shown.c_str(), static_cast<int>(shown.size()), &t,
                  DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP);
        size_t a = std::min(s->selStart, s->selEnd),
               b = std::min(std::max(s->selStart, s->selEnd), shown.size());
        if (s->focused && a < b) {
            // Measured from the start of the text for both ends, so that the highlighted letters
            // fall exactly on the plain ones beneath them.
            RECT hl{x0 + l.Width(0, a), y, x0 + l.Width(0, b), y + l.lineHeight};
            FillColor(hdc, hl, GetSysColor(COLOR_HIGHLIGHT));
            SetTextColor(hdc, GetSysColor(COLOR_HIGHLIGHTTEXT));
            RECT ht = hl;
            DrawTextW(hdc, shown.c_str() + a, static_cast<int>(b - a), &ht,
                      DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP);
        } else if (s->focused) {
            // With no selection the caret is drawn as a line one pixel wide and as high as the
            // text. It is part of the painting, which is why a move of the caret has to invalidate
            // the window.
            int cx = x0 + l.Width(0, caret);
            RECT c{cx, y, cx + 1, y + l.lineHeight};
            FillColor(hdc, c, RGB(0, 0, 0));
        }
    }
    SelectObject(hdc, oldFont);
}

// ---------------------------------------------------------------------------------------------
// List box and drop-down list

struct Item {
    std::u16string text;
    ULONG_PTR data = 0;
    int height = 0;
};

// Shared by the list box and the combo box, so both can go through CommonListMessage. `sel` is -1
// or the index of a row and `top` is the first row drawn; code that inserts or removes rows has to
// move `sel` along.
struct ListState : FontHolder {
    std::vector<Item> items;
    int sel = -1;
    int top = 0;
    int itemHeight = 0;
    bool focused = false;
    // Taken from WS_VSCROLL at creation. It has to be remembered apart from the style, as
    // UpdateScroll hides and shows the bar and the style bit follows.
    bool wantsScroll = false;
    int droppedHeight = 0; // drop-down list: the height of the dropped list
    // True while the combo box sets its own height, so that the WM_SIZE this causes is not taken
    // for a new height of the dropped list.
    bool resizing = false;
    HWND edit = nullptr;  // the field of an editable combo box
    bool syncing = false; // the field is being set to the chosen row's text
    std::u16string typed; // a drop-down list's type-ahead, begun at typedAt
    DWORD typedAt = 0;
};

// Type-ahead: the characters typed within a second of each other name the row to choose by its
// beginning; the same letter again goes on to the next row that begins with it.
int RowTypedTo(ListState* s, char16_t ch)
{
    const DWORD now = GetTickCount();
    // Both are unsigned 32-bit counts, so the difference is right even when the tick counter has
    // wrapped to 0 between two keys.
    if (now - s->typedAt > 1000) s->typed.clear();
    s->typedAt = now;
    s->typed += ch;
    const bool sameLetter = std::all_of(s->typed.begin(), s->typed.end(), [&](char16_t c) {
        return SameName({&c, 1}, {&ch, 1});
    });
    // "ss" is searched as "s", so that repeated keys step through the rows; "st" is searched as it
    // stands. With "Sand", "Salt", "Stone" and nothing chosen, s gives Sand; a second s starts
    // after it and gives Salt, while a t instead gives Stone.
    const std::u16string_view prefix =
        sameLetter ? std::u16string_view(s->typed).substr(0, 1) : std::u16string_view(s->typed);
    const size_t n = s->items.size();
    // A longer prefix may still be the chosen row's; a single letter moves on.
    const size_t from = s->sel < 0 ? 0 : static_cast<size_t>(s->sel) + (sameLetter ? 1 : 0);
    for (size_t k = 0; k < n; ++k) {
        // Goes round the list once. `from` may equal n when the last row is chosen, and the
        // remainder brings it back to 0; with no rows the loop does not run, so there is no
        // division by 0.
        const size_t i = (from + k) % n;
        const std::u16string& text = s->items[i].text;
        if (text.size() >= prefix.size() &&
            SameName(std::u16string_view(text).substr(0, prefix.size()), prefix))
            return static_cast<int>(i);
    }
    return -1;
}

bool OwnerDraw(DWORD style)
{
    return (style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) != 0;
}

// False only for an owner-drawn list without LBS_HASSTRINGS. There the lParam of an insertion is
// the caller's own value and must not be read as a string.
bool KeepsStrings(DWORD style)
{
    return !OwnerDraw(style) || (style & LBS_HASSTRINGS);
}

// The font's line height and two pixels more. ControlFont reads the font by message, so after
// WM_SETFONT the new font must already be in the state; Prologue sees to that before the
// procedures call this.
int DefaultItemHeight(HWND hwnd)
{
    HDC hdc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(hdc, ControlFont(hwnd));
    TEXTMETRICW tm;
    GetTextMetricsW(hdc, &tm);
    SelectObject(hdc, old);
    ReleaseDC(hwnd, hdc);
    return tm.tmHeight + 2;
}

// An index outside the list gives the common height, so callers can ask about a row that does not
// exist.
int ItemHeight(const ListState* s, int i, DWORD style)
{
    if ((style & LBS_OWNERDRAWVARIABLE) && i >= 0 && static_cast<size_t>(i) < s->items.size())
        return s->items[static_cast<size_t>(i)].height;
    return s->itemHeight;
}

RECT ItemRect(HWND hwnd, const ListState* s, int i)
{
    RECT rc;
    GetClientRect(hwnd, &rc);
    DWORD style = Style(hwnd);
    // Rows are placed relative to the first visible one, by adding up heights, since they may
    // differ. With rows of 16 and top = 3, row 5 lies at 32 to 48 and row 1 at -32 to -16. Rows
    // above the window get negative positions rather than an error.
    int y = 0;
    if (i >= s->top)
        for (int k = s->top; k < i; ++k)
            y += ItemHeight(s, k, style);
    else
        for (int k = i; k < s->top; ++k)
            y -= ItemHeight(s, k, style);
    return RECT{0, y, rc.right, y + ItemHeight(s, i, style)};
}

// Counts rows from `top` that fit completely; a row cut off by the lower edge is not counted. At
// least 1 is returned, so that a page step moves even in a window lower than one row.
int VisibleCount(HWND hwnd, const ListState* s)
{
    RECT rc;
    GetClientRect(hwnd, &rc);
    DWORD style = Style(hwnd);
    int y = 0, n = 0;
    for (size_t k = static_cast<size_t>(s->top); k < s->items.size(); ++k) {
        y += ItemHeight(s, static_cast<int>(k), style);
        if (y > rc.bottom) break;
        ++n;
    }
    return std::max(n, 1);
}

void UpdateScroll(HWND hwnd, ListState* s)
{
    // A list made without WS_VSCROLL never gets a bar. For the others this must be called after a
    // change of rows, heights, `top` or window size, or the bar shows an old position.
    if (!s->wantsScroll) return;
    RECT rc;
    GetClientRect(hwnd, &rc);
    DWORD style = Style(hwnd);
    int total = 0;
    for (size_t k = 0; k < s->items.size(); ++k)
        total += ItemHeight(s, static_cast<int>(k), style);
    bool need = total > rc.bottom + ((style & WS_VSCROLL) ? 0 : 0);
    if (need != ((style & WS_VSCROLL) != 0)) ShowScrollBar(hwnd, SB_VERT, need);
    // The bar counts rows and not pixels: the range is 0 to the last index, the page is the number
    // of whole rows in view, and the position is `top`. Hence WM_VSCROLL can take the thumb
    // position as a row index.
    SCROLLINFO si{sizeof si,
                  SIF_ALL,
                  0,
                  std::max(0, static_cast<int>(s->items.size()) - 1),
                  static_cast<UINT>(VisibleCount(hwnd, s)),
                  s->top,
                  0};
    SetScrollInfo(hwnd, SB_VERT, &si, TRUE);
}

// The one place that scrolls. It accepts any index and cuts it to the allowed range, which lets
// callers pass top - 1, top + page or the number of rows without checking.
void SetTop(HWND hwnd, ListState* s, int top)
{
    int maxTop = 0;
    RECT rc;
    GetClientRect(hwnd, &rc);
    DWORD style = Style(hwnd);
    // The last top index that still fills the client area.
    int y = 0;
    // Adds heights from the last row upwards until they no longer fit. Ten rows of 16 in a window
    // of 50: rows 9, 8 and 7 take 48, row 6 makes it 64, so the last allowed top is 7. If all rows
    // fit the result stays 0.
    for (int k = static_cast<int>(s->items.size()) - 1; k >= 0; --k) {
        y += ItemHeight(s, k, style);
        if (y > rc.bottom) {
            maxTop = k + 1;
            break;
        }
    }
    top = std::clamp(top, 0, std::max(0, std::min(maxTop, static_cast<int>(s->items.size()) - 1)));
    if (top != s->top) {
        s->top = top;
        InvalidateRect(hwnd, nullptr, TRUE);
    }
    // Also when `top` did not change, because callers use SetTop after removing a row, when the
    // range of the bar has changed.
    UpdateScroll(hwnd, s);
}

void EnsureVisible(HWND hwnd, ListState* s, int i)
{
    if (i < 0) return;
    if (i < s->top) {
        SetTop(hwnd, s, i);
        return;
    }
    RECT rc;
    GetClientRect(hwnd, &rc);
    // Scrolls down one row at a time until the row's lower edge is inside, since heights may
    // differ. A row taller than the window stops the loop by becoming the top row itself.
    while (i > s->top && ItemRect(hwnd, s, i).bottom > rc.bottom)
        SetTop(hwnd, s, s->top + 1);
}

int MeasureItem(HWND hwnd, ListState* s, int index, ULONG_PTR data, bool combo)
{
    // The common height goes in as the starting value, so it stays the answer when the parent does
    // not fill in another. The result is cut to 255, the same upper bound LB_SETITEMHEIGHT uses.
    MEASUREITEMSTRUCT mis{combo ? ODT_COMBOBOX : ODT_LISTBOX, static_cast<UINT>(CtrlId(hwnd)),
                          static_cast<UINT>(index),           0,
                          static_cast<UINT>(s->itemHeight),   data};
    SendMessageW(GetParent(hwnd), WM_MEASUREITEM, static_cast<WPARAM>(CtrlId(hwnd)),
                 reinterpret_cast<LPARAM>(&mis));
    return static_cast<int>(std::min<UINT>(mis.itemHeight, 255));
}

LRESULT InsertItem(HWND hwnd, ListState* s, int at, LPARAM lp, bool combo)
{
    DWORD style = Style(hwnd);
    Item item;
    // A combo box keeps strings here whatever its style bits are, because the LBS_ flags mean
    // nothing for it. A null pointer gives a row with empty text.
    if (combo || KeepsStrings(style)) {
        auto* text = reinterpret_cast<LPCWSTR>(lp);
        if (text != nullptr) item.text = text;
    } else {
        item.data = static_cast<ULONG_PTR>(lp);
    }
    // LB_ADDSTRING passes -1 and so appends; an index past the end appends too.
    if (at < 0 || static_cast<size_t>(at) > s->items.size()) at = static_cast<int>(s->items.size());
    if (!combo && (style & LBS_SORT) && KeepsStrings(style)) {
        at = 0;
        // Goes past the rows that are less than or equal to the new text, so a row equal to others
        // lands after them and equal rows keep the order in which they came.
        while (static_cast<size_t>(at) < s->items.size() &&
               s->items[static_cast<size_t>(at)].text <= item.text)
            ++at;
    }
    item.height = s->itemHeight;
    s->items.insert(s->items.begin() + at, item);
    // Asked after the insertion, with the row's final index, so a parent that looks the row up
    // finds it there. Until the answer the row has the common height set above.
    if (!combo && (style & LBS_OWNERDRAWVARIABLE))
        s->items[static_cast<size_t>(at)].height = MeasureItem(hwnd, s, at, item.data, false);
    // The chosen row stays the same row: with row 2 chosen, an insertion at 2 or before makes it
    // 3. For -1 the test is false, as `at` is never negative here.
    if (s->sel >= at) ++s->sel;
    UpdateScroll(hwnd, s);
    InvalidateRect(hwnd, nullptr, TRUE);
    return at;
}

void PaintList(HWND hwnd, ListState* s, HDC hdc)
{
    RECT rc;
    GetClientRect(hwnd, &rc);
    DWORD style = Style(hwnd);
    HBRUSH bg = ParentBrush(hwnd, hdc, WM_CTLCOLORLISTBOX);
    HGDIOBJ oldFont = SelectObject(hdc, ControlFont(hwnd));
    int y = 0;
    // The last row drawn may be cut off by the lower edge. y follows the bottom of the last row
    // and shows what is left to fill below the rows.
    for (size_t k = static_cast<size_t>(s->top); k < s->items.size() && y < rc.bottom; ++k) {
        int i = static_cast<int>(k);
        RECT ir = ItemRect(hwnd, s, i);
        bool selected = i == s->sel;
        // The parent paints the row and gets its rectangle, its state and the value stored with
        // it. The focus flag is set on the chosen row only, while the list has the focus. The
        // row's background is not filled beforehand.
        if (OwnerDraw(style)) {
            UINT state = (selected ? ODS_SELECTED : 0u) |
                         (selected && s->focused ? ODS_FOCUS : 0u) |
                         (Enabled(hwnd) ? 0u : ODS_DISABLED);
            DRAWITEMSTRUCT dis{ODT_LISTBOX,
                               static_cast<UINT>(CtrlId(hwnd)),
                               static_cast<UINT>(i),
                               ODA_DRAWENTIRE,
                               state,
                               hwnd,
                               hdc,
                               ir,
                               s->items[k].data};
            SendMessageW(GetParent(hwnd), WM_DRAWITEM, static_cast<WPARAM>(CtrlId(hwnd)),
                         reinterpret_cast<LPARAM>(&dis));
        } else {
            FillRect(hdc, &ir, selected ? GetSysColorBrush(COLOR_HIGHLIGHT) : bg);
            SetBkMode(hdc, TRANSPARENT);
            SetTextColor(hdc, selected ? GetSysColor(COLOR_HIGHLIGHTTEXT)
                                       : GetSysColor(COLOR_WINDOWTEXT));
            RECT t = ir;
            t.left += 2;
            DrawTextW(hdc, s->items[k].text.c_str(), static_cast<int>(s->items[k].text.size()), &t,
                      DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        }
        y = ir.bottom;
    }
    // WM_ERASEBKGND is answered without painting, so the part under the last row must be filled
    // here, or old rows would stay visible after a deletion.
    if (y < rc.bottom) {
        RECT rest{0, y, rc.right, rc.bottom};
        FillRect(hdc, &rest, bg);
    }
    SelectObject(hdc, oldFont);
}

// The row under a client point, or -1. Rows are looked at from the top one down, and the search
// ends at the first that begins below the point; a point under the last row finds none.
int ItemAt(HWND hwnd, const ListState* s, POINT pt)
{
    for (size_t k = static_cast<size_t>(s->top); k < s->items.size(); ++k) {
        RECT ir = ItemRect(hwnd, s, static_cast<int>(k));
        if (ir.top > pt.y) break;
        if (PtInRect(&ir, pt)) return static_cast<int>(k);
    }
    return -1;
}

void Select(HWND hwnd, ListState* s, int i, bool notify, bool combo)
{
    if (s->items.empty()) return;
    // Cut to the list, so a key handler may step past either end. When the row is the chosen one
    // already, nothing is redrawn and no notification goes out.
    i = std::clamp(i, 0, static_cast<int>(s->items.size()) - 1);
    if (i == s->sel) return;
    s->sel = i;
    if (!combo) EnsureVisible(hwnd, s, i);
    InvalidateRect(hwnd, nullptr, TRUE);
    // After the state is changed, so that a handler asking for the current selection gets the new
    // row. Setting the selection by message passes notify = false and stays silent.
    if (notify) Notify(hwnd, combo ? CBN_SELCHANGE : LBN_SELCHANGE);
}

// The field of an editable combo box shows the chosen row, selected, or nothing when none is
// chosen.
void SyncComboEdit(ListState* s)
{
    if (s->edit == nullptr) return;
    // Setting the text makes the field send EN_CHANGE, and the combo box takes that for typing and
    // clears `sel`. The flag holds this off while the text is set; the sends are synchronous, so
    // it can be dropped right after.
    s->syncing = true;
    bool chosen = s->sel >= 0 && static_cast<size_t>(s->sel) < s->items.size();
    SetWindowTextW(s->edit, chosen ? s->items[static_cast<size_t>(s->sel)].text.c_str() : u"");
    SendMessageW(s->edit, EM_SETSEL, 0, -1);
    s->syncing = false;
}

// Answers what list box and combo box have in common, under the LB_ and CB_ number of each
// message. Both error values are -1, so LB_ERR serves for either. With *handled false the result
// means nothing and the procedure goes on to its own switch.
LRESULT CommonListMessage(HWND hwnd, ListState* s, UINT msg, WPARAM wp, LPARAM lp, bool combo,
                          bool* handled)
{
    *handled = true;
    const size_t count = s->items.size();
    // wParam is unsigned, so an index of -1 arrives as a huge number and fails the same test as
    // one past the end.
    auto valid = [&](WPARAM i) { return static_cast<size_t>(i) < count; };
    switch (msg) {
    case LB_ADDSTRING:
    case CB_ADDSTRING: return InsertItem(hwnd, s, -1, lp, combo);
    case LB_INSERTSTRING:
    case CB_INSERTSTRING: return InsertItem(hwnd, s, static_cast<int>(wp), lp, combo);
    case LB_DELETESTRING:
    case CB_DELETESTRING:
        if (!valid(wp)) return LB_ERR;
        s->items.erase(s->items.begin() + static_cast<std::ptrdiff_t>(wp));
        // The index of the chosen row moves up when an earlier row goes, and deleting the chosen
        // row itself leaves none chosen: with row 5 chosen, deleting row 2 makes it 4.
        if (s->sel == static_cast<int>(wp))
            s->sel = -1;
        else if (s->sel > static_cast<int>(wp))
            --s->sel;
        // Called with the current value, because with fewer rows the old top may now lie past the
        // last allowed one, and the scroll range needs setting anew.
        SetTop(hwnd, s, s->top);
        InvalidateRect(hwnd, nullptr, TRUE);
        return static_cast<LRESULT>(s->items.size());
    case LB_RESETCONTENT:
    case CB_RESETCONTENT:
        s->items.clear();
        s->sel = -1;
        s->top = 0;
        UpdateScroll(hwnd, s);
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case LB_GETCOUNT:
    case CB_GETCOUNT: return static_cast<LRESULT>(count);
    case LB_GETCURSEL:
    case CB_GETCURSEL: return s->sel;
    case LB_SETCURSEL:
    case CB_SETCURSEL:
        // Index -1 is the way to clear the selection and answers LB_ERR just like a bad index.
        // Both leave no row chosen.
        if (static_cast<int>(wp) == -1 || !valid(wp)) {
            s->sel = -1;
            InvalidateRect(hwnd, nullptr, TRUE);
            return LB_ERR;
        }
        Select(hwnd, s, static_cast<int>(wp), false, combo);
        return s->sel;
    case LB_GETTEXTLEN:
    case CB_GETLBTEXTLEN:
        if (!valid(wp)) return LB_ERR;
        // The length in characters without the terminator. A list without strings gives the size
        // of its stored value, which is what LB_GETTEXT then copies.
        return KeepsStrings(Style(hwnd)) || combo ? static_cast<LRESULT>(s->items[wp].text.size())
                                                  : static_cast<LRESULT>(sizeof(ULONG_PTR));
    case LB_GETTEXT:
    case CB_GETLBTEXT: {
        if (!valid(wp) || lp == 0) return LB_ERR;
        if (!combo && !KeepsStrings(Style(hwnd))) {
            std::memcpy(reinterpret_cast<void*>(lp), &s->items[wp].data, sizeof(ULONG_PTR));
            return sizeof(ULONG_PTR);
        }
        const std::u16string& t = s->items[wp].text;
        // The caller's buffer must have room for the length LB_GETTEXTLEN gives and one unit more
        // for the terminator; no size comes with the message, so none can be checked.
        std::copy(t.begin(), t.end(), reinterpret_cast<LPWSTR>(lp));
        reinterpret_cast<LPWSTR>(lp)[t.size()] = 0;
        return static_cast<LRESULT>(t.size());
    }
    case LB_GETITEMDATA:
        if (!valid(wp)) return LB_ERR;
        return static_cast<LRESULT>(s->items[wp].data);
    case LB_SETITEMDATA:
        if (!valid(wp)) return LB_ERR;
        s->items[wp].data = static_cast<ULONG_PTR>(lp);
        return TRUE;
    // Claims the background as erased, for PaintList and the combo box's painting cover the whole
    // client area; erasing first would make it flicker.
    case WM_ERASEBKGND: return 1;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        s->focused = msg == WM_SETFOCUS;
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_ENABLE: InvalidateRect(hwnd, nullptr, TRUE); return 0;
    default: break;
    }
    *handled = false;
    return 0;
}

struct ToolTipState : FontHolder {
    // A tool is a window or a rectangle in one. With TTF_IDISHWND `id` is the handle of the window
    // itself; otherwise `rect`, in client coordinates of `hwnd`, is the area. The pair of hwnd and
    // id names the tool in the later messages.
    struct Tool {
        UINT flags;
        HWND hwnd;
        UINT_PTR id;
        RECT rect;
        std::u16string text;
    };
    std::vector<Tool> tools;
    bool active = true;
    // Index into `tools` of the tip on show, -1 while it is hidden.
    int shown = -1;
    // Greater than 0 wraps the text at that many pixels; otherwise the tip is a single line.
    int maxWidth = -1;
};

} // namespace

namespace ui_internal {

void FillColor(HDC hdc, const RECT& r, COLORREF c)
{
    // The brush lives for this one call, which spares callers from keeping and deleting one for
    // each colour.
    HBRUSH b = CreateSolidBrush(c);
    FillRect(hdc, &r, b);
    DeleteObject(b);
}

// Draws the border inwards, as `width` frames of one pixel, each a pixel inside the one before.
// The loop ends early once the rectangle is used up, so a border wider than half a small control
// does not turn it inside out.
void FrameColor(HDC hdc, const RECT& r, COLORREF c, int width)
{
    HBRUSH b = CreateSolidBrush(c);
    RECT f = r;
    for (int i = 0; i < width && f.right > f.left && f.bottom > f.top; ++i) {
        FrameRect(hdc, &f, b);
        InflateRect(&f, -1, -1);
    }
    DeleteObject(b);
}

// Fills in the header and sends WM_NOTIFY. hdr is usually the first member of a larger structure,
// and as the send is synchronous the caller can read what the parent wrote into it. Without a
// parent the answer is 0.
LRESULT NotifyParent(HWND hwnd, NMHDR* hdr, UINT code)
{
    hdr->hwndFrom = hwnd;
    hdr->idFrom = static_cast<UINT_PTR>(GetWindowLongPtrW(hwnd, GWLP_ID));
    hdr->code = code;
    HWND parent = GetParent(hwnd);
    if (parent == nullptr) return 0;
    return SendMessageW(parent, WM_NOTIFY, hdr->idFrom, reinterpret_cast<LPARAM>(hdr));
}

HFONT ControlFont(HWND hwnd)
{
    // Asks by message, so it works for a window of any class and with a subclass that answers
    // itself. The default GUI font stands in for a control never given one. The handle is borrowed
    // and must not be deleted.
    auto f = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
    return f != nullptr ? f : reinterpret_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

// Turns mouse, keys and messages into the calls of ClickButton and SetCheck. A press only sets
// `pushed`; the click happens on release, which lets the user change their mind by moving off the
// button.
LRESULT ButtonProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    LRESULT r;
    ButtonState* s = Prologue<ButtonState>(hwnd, msg, wp, lp, &r);
    if (s == nullptr) return r;
    DWORD type = Style(hwnd) & BS_TYPEMASK;
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        PaintButton(hwnd, s, hdc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_GETDLGCODE:
        // The dialog code moves the default button and the arrow keys by these answers: which
        // button is the default now, which may become it, and which belong to a radio group. A
        // group box answers as a static, so it is not treated as a button.
        if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        if (type == BS_PUSHBUTTON) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON)
            return DLGC_BUTTON | DLGC_RADIOBUTTON;
        if (type == BS_GROUPBOX) return DLGC_STATIC;
        return DLGC_BUTTON;
    case BM_SETSTYLE:
        // Replaces the low 16 bits, where the button's own styles are, and keeps the window styles
        // above them such as WS_VISIBLE and WS_CHILD. The dialog uses this to turn the default
        // look on and off.
        SetWindowLongW(hwnd, GWL_STYLE,
                       static_cast<LONG>((Style(hwnd) & ~0xFFFFu) | (wp & 0xFFFF)));
        if (LOWORD(static_cast<DWORD_PTR>(lp))) InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case BM_CLICK:
        // A click by message does what a user could do: a button that is disabled or hidden
        // ignores it.
        if (Enabled(hwnd) && IsWindowVisible(hwnd)) ClickButton(hwnd, s);
        return 0;
    case BM_GETCHECK: return static_cast<LRESULT>(s->check);
    case BM_SETCHECK: SetCheck(hwnd, s, wp); return 0;
    case BM_GETSTATE:
        return static_cast<LRESULT>(s->check) | (s->pushed ? BST_PUSHED : 0) |
               (s->focused ? BST_FOCUS : 0);
    case BM_SETSTATE:
        s->pushed = wp != 0;
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        s->pushed = true;
        // With the capture the release comes here even if the mouse has left the button; without
        // it `pushed` could stay set and the button would look held down.
        SetCapture(hwnd);
        SetFocus(hwnd);
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_LBUTTONUP: {
        // Saved first, because the state is reset before the click is passed on. The coordinates
        // can lie outside the button while it has the capture, hence the test against the client
        // area; GET_X_LPARAM keeps their sign.
        bool was = s->pushed;
        s->pushed = false;
        ReleaseCapture();
        InvalidateRect(hwnd, nullptr, TRUE);
        RECT rc;
        GetClientRect(hwnd, &rc);
        POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
        if (was && PtInRect(&rc, pt)) ClickButton(hwnd, s);
        return 0;
    }
    case WM_KEYDOWN:
        if (wp == VK_SPACE) {
            s->pushed = true;
            InvalidateRect(hwnd, nullptr, TRUE);
        }
        return 0;
    case WM_KEYUP:
        // Only a release that follows a press seen here counts, so a space bar pressed in another
        // control and let go in this one does not click it.
        if (wp == VK_SPACE && s->pushed) {
            s->pushed = false;
            InvalidateRect(hwnd, nullptr, TRUE);
            ClickButton(hwnd, s);
        }
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        s->focused = msg == WM_SETFOCUS;
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_ENABLE: InvalidateRect(hwnd, nullptr, TRUE); return 0;
    case WM_SETTEXT: {
        // The text is stored first and painted after, as PaintButton reads it back from the
        // window.
        LRESULT res = DefWindowProcW(hwnd, msg, wp, lp);
        InvalidateRect(hwnd, nullptr, TRUE);
        return res;
    }
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

LRESULT StaticProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    LRESULT r;
    StaticState* s = Prologue<StaticState>(hwnd, msg, wp, lp, &r);
    if (s == nullptr) return r;
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        PaintStatic(hwnd, s, hdc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    // PaintStatic covers the background itself where it needs one, so nothing is erased before.
    case WM_ERASEBKGND: return 1;
    case WM_GETDLGCODE: return DLGC_STATIC;
    case STM_SETICON: {
        // The old handle goes back to the caller, who still owns it and may destroy it; the new
        // one has to stay alive as long as the control shows it.
        HICON was = s->icon;
        s->icon = reinterpret_cast<HICON>(wp);
        InvalidateRect(hwnd, nullptr, TRUE);
        return reinterpret_cast<LRESULT>(was);
    }
    case STM_GETICON: return reinterpret_cast<LRESULT>(s->icon);
    case WM_ENABLE: InvalidateRect(hwnd, nullptr, TRUE); return 0;
    case WM_LBUTTONDOWN:
        // Code 0 is STN_CLICKED. Only a static with SS_NOTIFY tells its parent of clicks.
        if (Style(hwnd) & SS_NOTIFY) Notify(hwnd, 0);
        return 0;
    case WM_SETTEXT: {
        LRESULT res = DefWindowProcW(hwnd, msg, wp, lp);
        InvalidateRect(hwnd, nullptr, TRUE);
        return res;
    }
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

LRESULT EditProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    // Before Prologue, which ends the state with this message, so the switch below would be too
    // late. The text may be a password and is overwritten while the window can still be found.
    if (msg == WM_NCDESTROY) WipeString(EditText(hwnd));
    LRESULT r;
    EditState* s = Prologue<EditState>(hwnd, msg, wp, lp, &r);
    if (s == nullptr) return r;
    std::u16string& text = EditText(hwnd);
    bool readOnly = (Style(hwnd) & ES_READONLY) != 0;
    // The keyboard state as of the message being handled; a negative value means the key is down.
    // The mouse messages look at shift as well, to extend a selection.
    const bool control = GetKeyState(VK_CONTROL) < 0, shift = GetKeyState(VK_SHIFT) < 0;
    // Puts the caret; with extend the anchor stays, making or changing a selection.
    auto moveCaret = [&](size_t to, bool extend) {
        // Cut to the text, so callers can pass an offset found earlier. Ending the undo run here
        // makes typing after a move a step of its own, even if the caret comes back to the same
        // place.
        to = std::min(to, text.size());
        if (!extend) s->selStart = to;
        s->selEnd = to;
        s->lastStep = EditStep::None;
        EditSelectionChanged(hwnd, s);
    };
    // Deletes the selection, or with none the text between the caret and `to`.
    auto deleteTo = [&](size_t to) {
        if (readOnly) return;
        EditStep step = EditStep::Own;
        // With a selection `to` is not used: the selection goes, as one step. Without one the
        // anchor is put at `to`, so the stretch up to the caret becomes the selection EditReplace
        // removes. If `to` is the caret itself nothing changes.
        if (s->selStart == s->selEnd) {
            s->selStart = std::min(to, text.size());
            step = EditStep::Deleting;
        }
        EditReplace(hwnd, s, u"", step);
    };
    switch (msg) {
    case WM_CREATE:
        if (Style(hwnd) & ES_PASSWORD) s->passwordChar = 0x25CF;
        // Room for a short text from the start, so that ordinary typing does not have to move it
        // to a new buffer.
        text.reserve(64);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        PaintEdit(hwnd, s, hdc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: return 1;
    // Arrow keys and characters go to the field. DLGC_HASSETSEL tells the dialog that its text can
    // be selected when the focus comes by Tab. Enter and Tab are not asked for, so they remain the
    // dialog's.
    case WM_GETDLGCODE: return DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
    case WM_SETTEXT: {
        auto* t = reinterpret_cast<LPCWSTR>(lp);
        // The whole old text is made the selection and replaced, which brings the limit, the
        // listeners and the notifications with it. What EditReplace marks as an edit is taken back
        // afterwards: no undo, not modified, caret and scroll at the start.
        s->selStart = 0;
        s->selEnd = text.size();
        EditReplace(hwnd, s, View(t), EditStep::None);
        ForgetUndo(s);
        s->selStart = s->selEnd = 0;
        s->scroll = 0;
        s->modified = false;
        EditSelectionChanged(hwnd, s);
        return TRUE;
    }
    case WM_CHAR: {
        auto ch = static_cast<char16_t>(wp);
        if (readOnly) return 0;
        // Ctrl+Backspace (DEL from the keyboard) takes the word before the caret.
        if (ch == 0x7F || (ch == 0x08 && control)) {
            deleteTo(PrevWordStart(text, s->selEnd, IsSecret(hwnd, s)));
        } else if (ch == 0x08) {
            deleteTo(PrevCodePoint(text, s->selEnd));
        } else if (ch >= 0x20) {
            // ES_NUMBER lets only the digits 0 to 9 through. Control characters such as Enter, Tab
            // and Escape are below 0x20 and fall through without effect.
            if ((Style(hwnd) & ES_NUMBER) && (ch < u'0' || ch > u'9')) return 0;
            EditReplace(hwnd, s, std::u16string_view(&ch, 1), EditStep::Typing);
        }
        return 0;
    }
    case WM_KEYDOWN: {
        UINT command = 0;
        // The older keys do the same as the letters: Ctrl+Insert copies, Shift+Delete cuts,
        // Shift+Insert pastes. The tests run before the switch below, where VK_DELETE would
        // otherwise delete without copying.
        if ((control && wp == 'C') || (control && wp == VK_INSERT))
            command = WM_COPY;
        else if ((control && wp == 'X') || (shift && wp == VK_DELETE))
            command = WM_CUT;
        else if ((control && wp == 'V') || (shift && wp == VK_INSERT))
            command = WM_PASTE;
        else if (control && wp == 'Z')
            command = EM_UNDO;
        if (command != 0) {
            // Sent to the window and not called directly, so that a subclass procedure sees the
            // keys' commands just as it sees those from a menu.
            SendMessageW(hwnd, command, 0, 0);
            return 0;
        }
        if (control && wp == 'A') {
            // Anchor at the start and caret at the end; with extend = true moveCaret leaves the
            // anchor alone.
            s->selStart = 0;
            moveCaret(text.size(), true);
            OfferSelection(hwnd, s);
            return 0;
        }
        const bool secret = IsSecret(hwnd, s);
        const size_t caret = std::min(s->selEnd, text.size());
        const size_t a = std::min({s->selStart, s->selEnd, text.size()}),
                     b = std::min(std::max(s->selStart, s->selEnd), text.size());
        // Without Shift a selection ends where the arrow points, as the first step.
        const bool collapse = !shift && a != b;
        switch (wp) {
        case VK_LEFT:
            // For a selection from 2 to 5, Left goes to 2 and Right to 5, wherever the caret was.
            // With Shift the caret moves from its own place and the anchor stays.
            moveCaret(collapse  ? a
                      : control ? PrevWordStart(text, caret, secret)
                                : PrevCharacter(text, caret),
                      shift);
            break;
        case VK_RIGHT:
            moveCaret(collapse  ? b
                      : control ? NextWordEnd(text, caret, secret)
                                : NextCharacter(text, caret),
                      shift);
            break;
        case VK_HOME: moveCaret(0, shift); break;
        case VK_END: moveCaret(text.size(), shift); break;
        case VK_DELETE:
            deleteTo(control ? NextWordEnd(text, caret, secret) : NextCharacter(text, caret));
            // Returns before the selection is offered: after a deletion there is nothing selected.
            return 0;
        default: return 0;
        }
        if (shift) OfferSelection(hwnd, s);
        return 0;
    }
    case EM_SETSEL: {
        auto a = static_cast<long long>(static_cast<int>(wp)),
             b = static_cast<long long>(static_cast<int>(lp));
        // A start of -1 drops the selection and leaves the caret where it is. A start of 0 with an
        // end of -1 selects the whole text. Both values are read as signed 32-bit numbers first,
        // so that -1 is seen as such in the wider parameters.
        if (a < 0) {
            s->selStart = s->selEnd;
        } else {
            if (b < 0 || static_cast<size_t>(b) > text.size())
                b = static_cast<long long>(text.size());
            // The first value is the anchor and the second the caret, and they are not put in
            // order: 5 and 2 select the same text as 2 and 5, with the caret at the front.
            s->selStart = std::min(static_cast<size_t>(a), text.size());
            s->selEnd = static_cast<size_t>(b);
        }
        s->lastStep = EditStep::None;
        EditSelectionChanged(hwnd, s);
        return 0;
    }
    case EM_GETSEL: {
        auto a = static_cast<DWORD>(std::min(s->selStart, s->selEnd)),
             b = static_cast<DWORD>(std::max(s->selStart, s->selEnd));
        // The pointers are optional and get the full 32-bit offsets. The return value has only 16
        // bits for each, so longer texts need the pointers.
        if (wp != 0) *reinterpret_cast<DWORD*>(wp) = a;
        if (lp != 0) *reinterpret_cast<DWORD*>(lp) = b;
        return MAKELONG(static_cast<WORD>(a), static_cast<WORD>(b));
    }
    case EM_REPLACESEL:
        // wParam says whether the change can be undone. With 0 no step is saved for it, and the
        // run before it is ended.
        EditReplace(hwnd, s, View(reinterpret_cast<LPCWSTR>(lp)),
                    wp != 0 ? EditStep::Own : EditStep::None);
        return 0;
    case EM_UNDO:
    case WM_UNDO: return !readOnly && EditUndo(hwnd, s) ? TRUE : FALSE;
    case EM_CANUNDO: return s->canUndo ? TRUE : FALSE;
    case EM_EMPTYUNDOBUFFER: ForgetUndo(s); return 0;
    case WM_COPY:
    case WM_CUT: {
        // What is typed into a password field never leaves it, not even for the clipboard.
        if (IsSecret(hwnd, s)) return 0;
        size_t a = std::min(s->selStart, s->selEnd), b = std::max(s->selStart, s->selEnd);
        b = std::min(b, text.size());
        if (a >= b) return 0;
        SetClipboardText(std::u16string_view(text).substr(a, b - a));
        // The text is on the clipboard before it is removed. In a read-only field cutting does the
        // same as copying.
        if (msg == WM_CUT && !readOnly) EditReplace(hwnd, s, u"");
        return 0;
    }
    case WM_CLEAR:
        if (!readOnly && s->selStart != s->selEnd) EditReplace(hwnd, s, u"");
        return 0;
    case WM_PASTE:
    case WM_MBUTTONDOWN: {
        std::u16string clip;
        if (readOnly) return 0;
        if (msg == WM_MBUTTONDOWN) {
            // The primary selection goes where the middle button was let go.
            if (!GetPrimaryText(&clip)) return 0;
            // Where the mouse is decides where the text goes, not the caret: the anchor and the
            // caret both move there, so an older selection is left in place and not replaced.
            size_t at = EditHit(hwnd, s, GET_X_LPARAM(lp));
            SetFocus(hwnd);
            s->selStart = s->selEnd = at;
        } else if (!GetClipboardText(&clip)) {
            return 0;
        }
        // A single line takes the first line of what is pasted.
        if (!(Style(hwnd) & ES_MULTILINE))
            clip.resize(std::min(clip.size(), clip.find_first_of(u"\r\n")));
        // Takes out what is not a digit and keeps the rest, where typing would refuse single
        // characters: "1 234" is pasted as "1234".
        if (Style(hwnd) & ES_NUMBER)
            clip.erase(std::remove_if(clip.begin(), clip.end(),
                                      [](char16_t c) { return c < u'0' || c > u'9'; }),
                       clip.end());
        // The default step, Own, makes a paste one undo step even right after typing. The local
        // copy is wiped after use, since it may have been a password.
        EditReplace(hwnd, s, clip);
        WipeString(clip);
        return 0;
    }
    case EM_GETMODIFY: return s->modified ? TRUE : FALSE;
    case EM_SETMODIFY: s->modified = wp != 0; return 0;
    case EM_GETRECT: {
        auto* out = reinterpret_cast<RECT*>(lp);
        if (out == nullptr) return 0;
        if (s->hasFormatRect)
            *out = s->formatRect;
        else
            GetClientRect(hwnd, out);
        return 0;
    }
    case EM_SETRECT:
    case EM_SETRECTNP: {
        const auto* in = reinterpret_cast<const RECT*>(lp);
        // A null pointer takes the rectangle away again. Only left and right are used for laying
        // out the text. EM_SETRECTNP differs by not repainting.
        s->hasFormatRect = in != nullptr;
        if (in != nullptr) s->formatRect = *in;
        if (msg == EM_SETRECT) InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    }
    case EM_LIMITTEXT: s->limit = wp == 0 ? 0x7FFFFFFE : static_cast<size_t>(wp); return 0;
    case EM_GETLIMITTEXT: return static_cast<LRESULT>(s->limit);
    case EM_SETPASSWORDCHAR:
        // 0 shows the characters as they are; another value becomes the mark. The text itself is
        // untouched, so the offsets stay valid.
        s->passwordChar = static_cast<char16_t>(wp);
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case EM_GETPASSWORDCHAR: return s->passwordChar;
    case EM_SETREADONLY:
        SetWindowLongW(
            hwnd, GWL_STYLE,
            static_cast<LONG>(wp ? (Style(hwnd) | ES_READONLY) : (Style(hwnd) & ~ES_READONLY)));
        InvalidateRect(hwnd, nullptr, TRUE);
        return TRUE;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        s->focused = msg == WM_SETFOCUS;
        InvalidateRect(hwnd, nullptr, TRUE);
        // After the repaint is asked for, so that the field already counts as focused when the
        // parent hears of it. The combo box's own field reports here too.
        Notify(hwnd, msg == WM_SETFOCUS ? EN_SETFOCUS : EN_KILLFOCUS);
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        SetFocus(hwnd);
        // Found before the drag begins. The capture taken below keeps the moves coming when the
        // mouse leaves the field, which is how a selection can reach the ends of the text.
        size_t at = EditHit(hwnd, s, GET_X_LPARAM(lp));
        s->dragging = true;
        s->wordDrag = msg == WM_LBUTTONDBLCLK;
        SetCapture(hwnd);
        if (s->wordDrag) {
            s->dragWord = WordAt(text, at, IsSecret(hwnd, s));
            // The word's start is the anchor and its end the caret, so Shift with an arrow key
            // goes on from the end of the word.
            s->selStart = s->dragWord.start;
            moveCaret(s->dragWord.end, true);
            OfferSelection(hwnd, s);
        } else {
            moveCaret(at, shift || (wp & MK_SHIFT) != 0);
        }
        return 0;
    }
    case WM_MOUSEMOVE: {
        // A move only selects while a drag is under way and the capture is still here; another
        // window may have taken it without a button release reaching the field.
        if (!s->dragging || GetCapture() != hwnd) return 0;
        size_t at = EditHit(hwnd, s, GET_X_LPARAM(lp));
        if (s->wordDrag) {
            // By whole words, the first one always kept.
            TextPiece w = WordAt(text, at, IsSecret(hwnd, s));
            // In "one two three" with "two" (4 to 7) double-clicked: dragging left onto "one" puts
            // the anchor at 7 and the caret at 0, dragging right onto "three" puts them at 4 and
            // 13. The anchor changes sides so that "two" stays inside both times.
            bool back = at < s->dragWord.start;
            s->selStart = back ? s->dragWord.end : s->dragWord.start;
            moveCaret(back ? w.start : std::max(w.end, s->dragWord.end), true);
        } else if (at != s->selEnd) {
            moveCaret(at, true);
        }
        return 0;
    }
    case WM_LBUTTONUP:
        if (s->dragging) {
            s->dragging = false;
            ReleaseCapture();
            // Offered once at the end of the drag and not on each move, so the display's selection
            // changes hands only for the final text.
            OfferSelection(hwnd, s);
        }
        return 0;
    case WM_ENABLE: InvalidateRect(hwnd, nullptr, TRUE); return 0;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// Gives the place of the character at an offset in screen coordinates, for code outside the field.
// False means that the window is not an edit control, has no state yet, or no place to write to.
bool EditCharacterRect(HWND hwnd, size_t at, RECT* screen)
{
    WCHAR cls[16] = {};
    GetClassNameW(hwnd, cls, 16);
    auto* s = reinterpret_cast<EditState*>(GetWindowLongPtrW(hwnd, 0));
    // The first extra bytes hold a state pointer in the other control classes too, of another
    // type, so the class name has to match before s is used as an EditState.
    if (std::u16string_view(cls) != WC_EDITW || s == nullptr || screen == nullptr) return false;
    const std::u16string& text = EditText(hwnd);
    at = std::min(at, text.size());
    HDC hdc = GetDC(hwnd);
    HGDIOBJ oldFont = SelectObject(hdc, ControlFont(hwnd));
    RECT r{};
    {
        EditLayout l{hdc, {}};
        LayOutEdit(hwnd, s, &l);
        // A surrogate pair is measured as a whole. At the end of the text there is no character,
        // and the rectangle is one pixel wide, as the caret is; characters of no width get that
        // pixel too.
        const size_t next = at == text.size() ? at : at + (IsSurrogatePair(text, at) ? 2 : 1);
        const int left = l.x0 + l.Width(0, at);
        r = RECT{left, l.y, std::max(left + 1, l.x0 + l.Width(0, next)), l.y + l.lineHeight};
    }
    SelectObject(hdc, oldFont);
    ReleaseDC(hwnd, hdc);
    // A RECT is two points in memory, so both corners are converted in one call.
    MapWindowPoints(hwnd, nullptr, reinterpret_cast<POINT*>(&r), 2);
    *screen = r;
    return true;
}

LRESULT ListBoxProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    LRESULT r;
    ListState* s = Prologue<ListState>(hwnd, msg, wp, lp, &r);
    if (s == nullptr) return r;
    if (msg == WM_CREATE) {
        // The bar's style is read before UpdateScroll, which hides the bar of a list that is still
        // empty and so takes the style bit away.
        s->wantsScroll = (Style(hwnd) & WS_VSCROLL) != 0;
        s->itemHeight = DefaultItemHeight(hwnd);
        // Asked once for the whole list, with the font's height as the suggestion. Lists with
        // LBS_OWNERDRAWVARIABLE are asked row by row in InsertItem instead.
        if (Style(hwnd) & LBS_OWNERDRAWFIXED) s->itemHeight = MeasureItem(hwnd, s, 0, 0, false);
        UpdateScroll(hwnd, s);
        return 0;
    }
    if (msg == WM_SETFONT) {
        // An owner-drawn list keeps the height its parent gave it, as only the parent knows what
        // it draws.
        if (!OwnerDraw(Style(hwnd))) s->itemHeight = DefaultItemHeight(hwnd);
        return 0;
    }
    bool handled;
    r = CommonListMessage(hwnd, s, msg, wp, lp, false, &handled);
    if (handled) return r;
    DWORD style = Style(hwnd);
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        PaintList(hwnd, s, hdc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_SIZE: UpdateScroll(hwnd, s); return 0;
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case LB_SETITEMHEIGHT: {
        // Never 0, so that rows can always be hit and a finite number fills the window. With
        // variable heights wParam names the row; otherwise it is ignored and the height holds for
        // all rows.
        int h = std::clamp(static_cast<int>(LOWORD(static_cast<DWORD_PTR>(lp))), 1, 255);
        if (style & LBS_OWNERDRAWVARIABLE) {
            if (wp >= s->items.size()) return LB_ERR;
            s->items[wp].height = h;
        } else {
            s->itemHeight = h;
        }
        UpdateScroll(hwnd, s);
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    }
    case LB_GETITEMHEIGHT:
        if ((style & LBS_OWNERDRAWVARIABLE) && wp >= s->items.size()) return LB_ERR;
        return ItemHeight(s, static_cast<int>(wp), style);
    case LB_GETITEMRECT:
        if (wp >= s->items.size() || lp == 0) return LB_ERR;
        *reinterpret_cast<RECT*>(lp) = ItemRect(hwnd, s, static_cast<int>(wp));
        return 1;
    case LB_GETTOPINDEX: return s->top;
    case LB_SETTOPINDEX:
        // On an empty list any index is accepted and SetTop makes it 0; otherwise an index past
        // the end is refused and not cut.
        if (wp >= s->items.size() && !s->items.empty()) return LB_ERR;
        SetTop(hwnd, s, static_cast<int>(wp));
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case LB_ITEMFROMPOINT: {
        POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
        int i = ItemAt(hwnd, s, pt);
        RECT rc;
        GetClientRect(hwnd, &rc);
        if (i >= 0) return MAKELONG(static_cast<WORD>(i), 0);
        // The high word tells whether the point was outside the rows: 1 here, 0 above. Outside,
        // the low word names the last row, or 0 for an empty list.
        return MAKELONG(static_cast<WORD>(s->items.empty() ? 0 : s->items.size() - 1), 1);
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        SetFocus(hwnd);
        int i = ItemAt(hwnd, s, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
        if (i >= 0) Select(hwnd, s, i, (style & LBS_NOTIFY) != 0, false);
        // Sent after the selection, so the parent finds the double-clicked row chosen. A double
        // click below the last row says nothing.
        if (msg == WM_LBUTTONDBLCLK && i >= 0 && (style & LBS_NOTIFY)) Notify(hwnd, LBN_DBLCLK);
        return 0;
    }
    case WM_KEYDOWN: {
        // With nothing chosen i is -1, and both Up and Down then go to row 0. Select cuts the
        // target to the list, brings it into view and stays silent if it is the chosen row
        // already.
        int n = static_cast<int>(s->items.size()), page = VisibleCount(hwnd, s), i = s->sel;
        if (n == 0) return 0;
        if (wp == VK_UP)
            i = std::max(0, i - 1);
        else if (wp == VK_DOWN)
            i = std::min(n - 1, i + 1);
        else if (wp == VK_HOME)
            i = 0;
        else if (wp == VK_END)
            i = n - 1;
        else if (wp == VK_PRIOR)
            i = std::max(0, i - page);
        else if (wp == VK_NEXT)
            i = std::min(n - 1, i + page);
        else
            return 0;
        Select(hwnd, s, i, (style & LBS_NOTIFY) != 0, false);
        return 0;
    }
    case WM_VSCROLL: {
        int page = VisibleCount(hwnd, s);
        switch (LOWORD(wp)) {
        case SB_LINEUP: SetTop(hwnd, s, s->top - 1); break;
        case SB_LINEDOWN: SetTop(hwnd, s, s->top + 1); break;
        case SB_PAGEUP: SetTop(hwnd, s, s->top - page); break;
        case SB_PAGEDOWN: SetTop(hwnd, s, s->top + page); break;
        case SB_THUMBPOSITION:
        // The position comes as the high word of wParam and is a row index, since UpdateScroll set
        // the range in rows.
        case SB_THUMBTRACK: SetTop(hwnd, s, HIWORD(wp)); break;
        case SB_TOP: SetTop(hwnd, s, 0); break;
        case SB_BOTTOM: SetTop(hwnd, s, static_cast<int>(s->items.size())); break;
        default: break;
        }
        return 0;
    }
    case WM_MOUSEWHEEL: {
        auto delta = static_cast<SHORT>(HIWORD(wp));
        // One notch is 120 and moves three rows. Turning away from the user is positive and goes
        // up: 120 lowers `top` by 3, -240 raises it by 6. SetTop keeps the result in range.
        SetTop(hwnd, s, s->top - delta / 120 * 3);
        return 0;
    }
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// The selection field's border around its row and the room of its arrow, at 96 DPI.
inline constexpr int kComboPad = 3;
inline constexpr int kComboArrowRoom = 20;

// The field's height: its row and the border above and below.
int ComboFieldHeight(HWND hwnd, const ListState* s)
{
    // Rows 18 high at 96 DPI give a field of 24. WM_SIZE compares against this to tell a height
    // meant for the dropped list from the field's own.
    return s->itemHeight + 2 * ScaledFor(hwnd, kComboPad);
}

// Handles its messages in three stages: size and font first, then what belongs to the inner edit
// field if there is one, then the list messages and painting. The order matters, for WM_CHAR and
// WM_SETFOCUS go to the field in an editable combo box and to the combo box itself otherwise.
LRESULT ComboBoxProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    LRESULT r;
    ListState* s = Prologue<ListState>(hwnd, msg, wp, lp, &r);
    if (s == nullptr) return r;
    // The window is the selection field; a height given to it is the dropped list's.
    if (msg == WM_CREATE || msg == WM_SETFONT || (msg == WM_SIZE && !s->resizing)) {
        // A scroll bar style belongs to the dropped list, not to the field.
        if (msg == WM_CREATE)
            SetWindowLongW(hwnd, GWL_STYLE, static_cast<LONG>(Style(hwnd) & ~WS_VSCROLL));
        RECT rc;
        GetWindowRect(hwnd, &rc);
        s->itemHeight = DefaultItemHeight(hwnd);
        const int field = ComboFieldHeight(hwnd, s);
        // The height the window was given, say 120, is remembered for the dropped list, and the
        // window is then shrunk to the field. A window already at field height keeps the value it
        // had, as does a change of font, where the size is the field's own.
        if (msg != WM_SETFONT && Height(rc) != field) s->droppedHeight = Height(rc);
        s->resizing = true;
        SetWindowPos(hwnd, nullptr, 0, 0, Width(rc), field,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        s->resizing = false;
        // CBS_DROPDOWNLIST is made of the bits of the two editable styles, so the whole mask must
        // be compared; testing for any of its bits would be true for the editable ones too.
        if (msg == WM_CREATE && (Style(hwnd) & CBS_DROPDOWNLIST) != CBS_DROPDOWNLIST) {
            s->edit = CreateWindowExW(
                0, WC_EDITW, nullptr, WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, 0, 0, 0, hwnd,
                reinterpret_cast<HMENU>(static_cast<INT_PTR>(kComboEditId)),
                reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hwnd, GWLP_HINSTANCE)), nullptr);
        }
        if (s->edit != nullptr) {
            // The field has to get the font as well, or its text would not fit the row height just
            // measured. Its own repaint is not asked for here.
            if (msg == WM_SETFONT) SendMessageW(s->edit, WM_SETFONT, wp, FALSE);
            const int pad = ScaledFor(hwnd, kComboPad);
            // Inside the border and left of the arrow: a combo box 100 wide at 96 DPI gives the
            // field 100 - 3 - 20 = 77 pixels from x = 3. A very narrow box gives it 0 and not a
            // negative width.
            MoveWindow(s->edit, pad, pad,
                       std::max(0, Width(rc) - pad - ScaledFor(hwnd, kComboArrowRoom)),
                       s->itemHeight, FALSE);
        }
        return 0;
    }
    // The value of an editable combo box is the field's text, so text, selection and clipboard
    // messages sent to the combo box are passed on and answered there.
    if (s->edit != nullptr) {
        switch (msg) {
        case WM_SETTEXT:
        case WM_GETTEXT:
        case WM_GETTEXTLENGTH:
        case WM_CHAR:
        case EM_SETSEL:
        case WM_COPY:
        case WM_CUT:
        case WM_PASTE:
        case WM_CLEAR: return SendMessageW(s->edit, msg, wp, lp);
        case CB_GETEDITSEL: return SendMessageW(s->edit, EM_GETSEL, wp, lp);
        case CB_SETEDITSEL:
            // Both ends come packed in lParam as 16-bit numbers. They are widened with their sign,
            // so that -1 in the high word still means the end of the text for EM_SETSEL.
            SendMessageW(s->edit, EM_SETSEL, static_cast<WPARAM>(static_cast<SHORT>(LOWORD(lp))),
                         static_cast<LPARAM>(static_cast<SHORT>(HIWORD(lp))));
            return TRUE;
        case CB_LIMITTEXT: SendMessageW(s->edit, EM_LIMITTEXT, wp, 0); return TRUE;
        case WM_SETFOCUS:
            // As the system's combo box does: the field takes the focus with its text selected.
            SetFocus(s->edit);
            SendMessageW(s->edit, EM_SETSEL, 0, -1);
            return 0;
        case WM_COMMAND:
            // Typing leaves no row chosen: the field's text is the value.
            if (reinterpret_cast<HWND>(lp) == s->edit && HIWORD(wp) == EN_CHANGE && !s->syncing) {
                s->sel = -1;
                Notify(hwnd, CBN_EDITCHANGE);
            }
            return 0;
        default: break;
        }
    }
    bool handled;
    r = CommonListMessage(hwnd, s, msg, wp, lp, true, &handled);
    if (handled) {
        // CB_SETCURSEL changes the row without a notification, so the field has to be brought in
        // line here, also when the selection was cleared.
        if (msg == CB_SETCURSEL) SyncComboEdit(s);
        return r;
    }
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        RECT rc;
        GetClientRect(hwnd, &rc);
        bool enabled = Enabled(hwnd);
        const int u = std::max(1, ScaledFor(hwnd, 1));
        FillColor(hdc, rc, enabled ? RGB(225, 225, 225) : RGB(204, 204, 204));
        FrameColor(hdc, rc, s->focused ? RGB(0, 120, 215) : RGB(173, 173, 173), u);
        HGDIOBJ oldFont = SelectObject(hdc, ControlFont(hwnd));
        SetBkMode(hdc, TRANSPARENT);
        SetTextColor(hdc, enabled ? GetSysColor(COLOR_WINDOWTEXT) : GetSysColor(COLOR_GRAYTEXT));
        if (s->sel >= 0 && static_cast<size_t>(s->sel) < s->items.size()) {
            // The text stops before the arrow's room and ends in dots if it is too long. In an
            // editable combo box the inner field lies over this part.
            RECT t{rc.left + 4 * u, rc.top, rc.right - ScaledFor(hwnd, kComboArrowRoom), rc.bottom};
            const std::u16string& text = s->items[static_cast<size_t>(s->sel)].text;
            DrawTextW(hdc, text.c_str(), static_cast<int>(text.size()), &t,
                      DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
        }
        SelectObject(hdc, oldFont);
        // The arrow: a chevron 8 by 4 pixels at 96 DPI, its stroke a unit wide.
        int cx = rc.right - 10 * u, cy = (rc.top + rc.bottom) / 2;
        HPEN pen = CreatePen(PS_SOLID, u, RGB(96, 96, 96));
        HGDIOBJ op = SelectObject(hdc, pen);
        MoveToEx(hdc, cx - 4 * u, cy - 2 * u, nullptr);
        LineTo(hdc, cx, cy + 2 * u);
        LineTo(hdc, cx + 4 * u, cy - 2 * u);
        SelectObject(hdc, op);
        DeleteObject(pen);
        EndPaint(hwnd, &ps);
        return 0;
    }
    // Letters choose rows (type-ahead), never a button of the dialog by its access key.
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_CHAR: {
        const auto ch = static_cast<char16_t>(wp);
        // Control characters such as Escape or Enter do not go into the type-ahead text.
        if (ch < u' ') return 0;
        const int row = RowTypedTo(s, ch);
        // Chosen as if by the user, with CBN_SELCHANGE. No match leaves the row as it was, but the
        // character stays in the typed text until a second passes without a key.
        if (row >= 0) Select(hwnd, s, row, true, true);
        return 0;
    }
    case CB_GETITEMHEIGHT:
        return static_cast<int>(wp) == -1 ? ComboFieldHeight(hwnd, s) : s->itemHeight;
    case CB_GETDROPPEDCONTROLRECT: {
        if (lp == 0) return CB_ERR;
        RECT rc;
        GetWindowRect(hwnd, &rc);
        // Where the list would reach, counted from the top of the field: the height the window was
        // given when it was made or sized, not that of the field.
        rc.bottom = rc.top + s->droppedHeight;
        *reinterpret_cast<RECT*>(lp) = rc;
        return TRUE;
    }
    case CB_SHOWDROPDOWN: return TRUE;
    case CB_GETDROPPEDSTATE: return FALSE;
    case CB_FINDSTRINGEXACT: {
        // From the row after wp (all rows for -1), wrapping round, ignoring case.
        size_t n = s->items.size();
        // With five rows and wp = 4 the start is 5, and the remainder brings it to row 0. The row
        // wp itself is looked at last, so a single match is found again. An empty list returns
        // CB_ERR without entering the loop.
        size_t start = static_cast<int>(wp) < 0 ? 0 : static_cast<size_t>(wp) + 1;
        auto* text = reinterpret_cast<LPCWSTR>(lp);
        if (text == nullptr) return CB_ERR;
        for (size_t k = 0; k < n; ++k) {
            size_t i = (start + k) % n;
            if (SameName(s->items[i].text, text)) return static_cast<LRESULT>(i);
        }
        return CB_ERR;
    }
    case WM_KEYDOWN: {
        int n = static_cast<int>(s->items.size());
        if (n == 0) return 0;
        if (wp == VK_UP)
            Select(hwnd, s, std::max(0, s->sel - 1), true, true);
        else if (wp == VK_DOWN)
            Select(hwnd, s, std::min(n - 1, s->sel + 1), true, true);
        SyncComboEdit(s);
        return 0;
    }
    case WM_LBUTTONDOWN: SetFocus(hwnd); return 0;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// A tool added with TTF_SUBCLASS: its window's mouse messages reach the tooltip (uIdSubclass)
// as TTM_RELAYEVENT before the window's own procedure sees them.
LRESULT ToolTipRelayProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, UINT_PTR uIdSubclass,
                         DWORD_PTR /*dwRefData*/)
{
    // The tooltip only looks at the message; it goes on to the window's own procedure in any case.
    // The handle is checked first, since the tooltip may be gone while the window is still
    // subclassed.
    if ((uMsg >= WM_MOUSEFIRST && uMsg <= WM_MOUSELAST) || uMsg == WM_MOUSELEAVE) {
        MSG m{hWnd, uMsg, wParam, lParam, 0, {}};
        if (IsWindow(reinterpret_cast<HWND>(uIdSubclass)))
            SendMessageW(reinterpret_cast<HWND>(uIdSubclass), TTM_RELAYEVENT, 0,
                         reinterpret_cast<LPARAM>(&m));
    }
    return DefSubclassProc(hWnd, uMsg, wParam, lParam);
}

// A tool's text as TTM_ADDTOOLW and TTM_UPDATETIPTEXTW take it: a resource id or the callback
// marker (-1) is no text the tooltip could read.
std::u16string ToolText(const WCHAR* text)
{
    // The pointer is compared before anything is read through it: resource ids and the marker are
    // small or special values and not addresses of text. An empty result makes the tool show no
    // tip.
    if (text == nullptr || IS_INTRESOURCE(text) ||
        text == reinterpret_cast<const WCHAR*>(static_cast<LONG_PTR>(-1)))
        return {};
    return text;
}

LRESULT ToolTipProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    LRESULT r;
    ToolTipState* s = Prologue<ToolTipState>(hwnd, msg, wp, lp, &r);
    if (s == nullptr) return r;
    // Looks a tool up by its window and id together; either alone can occur more than once. -1 for
    // a null pointer or an unknown tool.
    auto find = [&](const TOOLINFOW* ti) -> int {
        if (ti == nullptr) return -1;
        for (size_t i = 0; i < s->tools.size(); ++i)
            if (s->tools[i].hwnd == ti->hwnd && s->tools[i].id == ti->uId)
                return static_cast<int>(i);
        return -1;
    };
    // `shown` is reset before the window is hidden, and nothing is done when no tip is up, so it
    // can be called on each mouse message.
    auto hide = [&] {
        if (s->shown >= 0) {
            s->shown = -1;
            ShowWindow(hwnd, SW_HIDE);
        }
    };
    // Measures the text, sizes the window around it and puts it at `at`, in screen coordinates. A
    // tool without text, or an inactive tooltip, hides the tip of the tool before instead of
    // leaving it up.
    auto show = [&](int i, POINT at) {
        const std::u16string& text = s->tools[static_cast<size_t>(i)].text;
        if (!s->active || text.empty()) {
            hide();
            return;
        }
        HDC hdc = GetDC(hwnd);
        HGDIOBJ old = SelectObject(hdc, ControlFont(hwnd));
        // DT_CALCRECT takes the width as the limit for wrapping and gives back the real size. The
        // extra 12 and 6 are the margins WM_PAINT takes off again, 6 at each side and 3 above and
        // below.
        RECT calc{0, 0, s->maxWidth > 0 ? s->maxWidth : 0, 0};
        DrawTextW(hdc, text.c_str(), static_cast<int>(text.size()), &calc,
                  DT_CALCRECT | DT_NOPREFIX | (s->maxWidth > 0 ? DT_WORDBREAK : DT_SINGLELINE));
        SelectObject(hdc, old);
        ReleaseDC(hwnd, hdc);
        s->shown = i;
        // 20 pixels below the point, so the tip does not lie under the pointer. It is shown
        // without being activated, so the focus stays where the user is typing.
        SetWindowPos(hwnd, HWND_TOPMOST, at.x, at.y + 20, Width(calc) + 12, Height(calc) + 6,
                     SWP_NOACTIVATE);
        ShowWindow(hwnd, SW_SHOWNA);
        InvalidateRect(hwnd, nullptr, TRUE);
    };
    switch (msg) {
    case TTM_ADDTOOLW: {
        auto* ti = reinterpret_cast<const TOOLINFOW*>(lp);
        if (ti == nullptr) return FALSE;
        ToolTipState::Tool t{ti->uFlags, ti->hwnd, ti->uId, ti->rect, ToolText(ti->lpszText)};
        s->tools.push_back(t);
        // The tooltip's handle serves as the subclass id: a second tool in the same window sets
        // the same subclass again and not another one, and several tooltips can watch one window.
        if ((ti->uFlags & TTF_SUBCLASS) && ti->hwnd != nullptr)
            SetWindowSubclass(ti->hwnd, ToolTipRelayProc, reinterpret_cast<UINT_PTR>(hwnd), 0);
        return TRUE;
    }
    case TTM_DELTOOLW: {
        int i = find(reinterpret_cast<const TOOLINFOW*>(lp));
        if (i >= 0) {
            if (s->shown == i) hide();
            // Copied, since its window and flags are still needed after the erase has removed it.
            ToolTipState::Tool gone = s->tools[static_cast<size_t>(i)];
            s->tools.erase(s->tools.begin() + i);
            // The window stays subclassed while another of its tools asks for it.
            bool more = std::any_of(s->tools.begin(), s->tools.end(), [&](const auto& t) {
                // Only a tool that asked for the subclass counts; the subclass goes when the last
                // such tool of that window is deleted.
                return t.hwnd == gone.hwnd && (t.flags & TTF_SUBCLASS);
            });
            if ((gone.flags & TTF_SUBCLASS) && !more && IsWindow(gone.hwnd))
                RemoveWindowSubclass(gone.hwnd, ToolTipRelayProc, reinterpret_cast<UINT_PTR>(hwnd));
        }
        return 0;
    }
    case TTM_NEWTOOLRECTW: {
        auto* ti = reinterpret_cast<const TOOLINFOW*>(lp);
        int i = find(ti);
        if (i >= 0) s->tools[static_cast<size_t>(i)].rect = ti->rect;
        return 0;
    }
    case WM_DESTROY:
        // The windows of the tools may outlive the tooltip, and they must not go on relaying to a
        // handle that is gone. Removing the same subclass twice, for two tools in one window, does
        // no harm.
        for (const auto& t : s->tools)
            if ((t.flags & TTF_SUBCLASS) && IsWindow(t.hwnd))
                RemoveWindowSubclass(t.hwnd, ToolTipRelayProc, reinterpret_cast<UINT_PTR>(hwnd));
        return DefWindowProcW(hwnd, msg, wp, lp);
    case TTM_GETTOOLCOUNT: return static_cast<LRESULT>(s->tools.size());
    case TTM_ACTIVATE:
        s->active = wp != 0;
        // Switching off takes the tip away at once; while it is off, show refuses to bring another
        // up.
        if (!s->active) hide();
        return 0;
    case TTM_SETMAXTIPWIDTH: {
        int old = s->maxWidth;
        s->maxWidth = static_cast<int>(lp);
        return old;
    }
    case TTM_POP: hide(); return 0;
    case TTM_GETTEXTW: {
        auto* ti = reinterpret_cast<TOOLINFOW*>(lp);
        int i = find(ti);
        if (i < 0 || ti->lpszText == nullptr) return 0;
        const std::u16string& t = s->tools[static_cast<size_t>(i)].text;
        // wParam is the buffer size in characters, and 80 is assumed when it is 0. One is kept for
        // the terminator: with a size of 10 at most 9 characters are copied.
        size_t cap = wp != 0 ? static_cast<size_t>(wp) : 80;
        size_t n = std::min(t.size(), cap - 1);
        std::copy_n(t.data(), n, ti->lpszText);
        ti->lpszText[n] = 0;
        return 0;
    }
    case TTM_UPDATETIPTEXTW: {
        auto* ti = reinterpret_cast<const TOOLINFOW*>(lp);
        int i = find(ti);
        if (i < 0) return 0;
        s->tools[static_cast<size_t>(i)].text = ToolText(ti->lpszText);
        if (s->shown == i) {
            RECT wr;
            GetWindowRect(hwnd, &wr);
            // The new text may need another size, so the tip is laid out again. show adds 20 to y,
            // so 20 is taken off first and the tip stays where it is. An empty text hides it.
            show(i, POINT{wr.left, wr.top - 20});
        }
        return 0;
    }
    case TTM_RELAYEVENT: {
        auto* m = reinterpret_cast<const MSG*>(lp);
        if (m == nullptr) return 0;
        if (m->message != WM_MOUSEMOVE) {
            // Buttons and the wheel take the tip away; from here on only moves decide what is
            // shown.
            if (m->message >= WM_MOUSEFIRST && m->message <= WM_MOUSELAST) hide();
            return 0;
        }
        POINT screen{GET_X_LPARAM(m->lParam), GET_Y_LPARAM(m->lParam)};
        // The tool's rectangle is tested in client coordinates, while the tip's window is placed
        // in screen coordinates, so both forms of the point are needed.
        ClientToScreen(m->hwnd, &screen);
        for (size_t i = 0; i < s->tools.size(); ++i) {
            const auto& t = s->tools[i];
            bool hit = false;
            // A tool that is a whole window is hit by any message from that window. The others
            // need the right window and a point inside their rectangle. The first match in the
            // order of adding wins.
            if (t.flags & TTF_IDISHWND) {
                hit = reinterpret_cast<HWND>(t.id) == m->hwnd;
            } else if (t.hwnd == m->hwnd) {
                POINT pt{GET_X_LPARAM(m->lParam), GET_Y_LPARAM(m->lParam)};
                hit = PtInRect(&t.rect, pt) != FALSE;
            }
            if (hit) {
                // Nothing is done while the mouse moves inside the same tool, so the tip stays put
                // and does not follow the pointer.
                if (s->shown != static_cast<int>(i)) show(static_cast<int>(i), screen);
                return 0;
            }
        }
        hide();
        return 0;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        RECT rc;
        GetClientRect(hwnd, &rc);
        FillColor(hdc, rc, RGB(255, 255, 255));
        FrameColor(hdc, rc, RGB(118, 118, 118));
        if (s->shown >= 0 && static_cast<size_t>(s->shown) < s->tools.size()) {
            const std::u16string& text = s->tools[static_cast<size_t>(s->shown)].text;
            HGDIOBJ old = SelectObject(hdc, ControlFont(hwnd));
            SetBkMode(hdc, TRANSPARENT);
            SetTextColor(hdc, RGB(87, 87, 87));
            RECT t = rc;
            // The same margins that show added to the measured size, so the text gets the width it
            // was measured with and wraps at the same places.
            InflateRect(&t, -6, -3);
            DrawTextW(hdc, text.c_str(), static_cast<int>(text.size()), &t,
                      DT_NOPREFIX | (s->maxWidth > 0 ? DT_WORDBREAK : DT_SINGLELINE));
            SelectObject(hdc, old);
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: return 1;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

void RegisterSystemClasses()
{
    // Registers the classes once per process, whichever thread comes first; others that call
    // meanwhile wait until the table is done and then find the classes there.
    static std::once_flag once;
    std::call_once(once, [] {
        struct Def {
            LPCWSTR name;
            WNDPROC proc;
            // Extra bytes in each window. The controls need room for one pointer, to their state,
            // which EditCharacterRect reads at offset 0.
            int extra;
            // A system colour index, or -1 for no background brush, as the controls paint their
            // own background.
            int brush;
            LPCWSTR cursor;
        };
        const Def defs[] = {
            {WC_BUTTONW, ButtonProc, sizeof(void*), -1, IDC_ARROW},
            {WC_STATICW, StaticProc, sizeof(void*), -1, IDC_ARROW},
            {WC_EDITW, EditProc, sizeof(void*), -1, IDC_IBEAM},
            {WC_LISTBOXW, ListBoxProc, sizeof(void*), -1, IDC_ARROW},
            {WC_COMBOBOXW, ComboBoxProc, sizeof(void*), -1, IDC_ARROW},
            {TOOLTIPS_CLASSW, ToolTipProc, sizeof(void*), -1, IDC_ARROW},
            {WC_TREEVIEWW, TreeViewProc, sizeof(void*), -1, IDC_ARROW},
            {TOOLBARCLASSNAMEW, ToolbarProc, sizeof(void*), -1, IDC_ARROW},
            {REBARCLASSNAMEW, RebarProc, sizeof(void*), -1, IDC_ARROW},
            {WC_TABCONTROLW, TabControlProc, sizeof(void*), -1, IDC_ARROW},
            // The windows of open pop-up menus.
            {u"#32768", MenuPopupProc, 0, -1, IDC_ARROW},
            // The dialog's own data follows the documented extra bytes.
            {WC_DIALOGW, DialogProc, 40, COLOR_BTNFACE, IDC_ARROW},
        };
        for (const Def& d : defs) {
            WNDCLASSEXW wc{sizeof(WNDCLASSEXW),
                           CS_DBLCLKS,
                           d.proc,
                           0,
                           d.extra,
                           nullptr,
                           nullptr,
                           LoadCursorW(nullptr, d.cursor),
                           d.brush >= 0 ? GetSysColorBrush(d.brush) : nullptr,
                           nullptr,
                           d.name,
                           nullptr};
            RegisterClassInternal(&wc, true);
        }
    });
}

} // namespace ui_internal
