// The dialog manager: dialogs from templates, the default dialog procedure, keyboard navigation,
// modal loops, and message boxes.
#include "platform/core/LastError.h"
#include "platform/ui/Automation.h"
#include "platform/ui/DialogTemplate.h"
#include "platform/ui/Presenter.h"
#include "platform/ui/UiInternal.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace ui_internal;

namespace {

// What the dialog manager keeps for one dialog beside its window. It is held by shared_ptr because
// RunModal reads the result after the window, and with it the map entry, is gone.
struct DialogState {
    // Set by EndDialog. The window may live on for a while: RunModal's loop tests this flag and
    // destroys the window afterwards.
    bool ended = false;
    INT_PTR result = 0;
    HFONT font = nullptr;
    // True when CreateDialogFromTemplate made the font from the template's face, false when it
    // took the stock font.
    bool ownsFont = false;
    // The button Enter presses when the focus is on no push button. It stays IDOK unless a
    // template item or DM_SETDEFID names another.
    int defId = IDOK;
};

// Held for each lookup, insertion and removal in the map below.
std::mutex g_dialogsLock;
std::map<HWND, std::shared_ptr<DialogState>>& Dialogs()
{
    // Allocated once and never freed, so no destructor runs at exit while a window could still be
    // looked up.
    static auto* m = new std::map<HWND, std::shared_ptr<DialogState>>;
    return *m;
}

// Null for a window that was not made from a template, and for a dialog once WM_NCDESTROY has
// removed its entry.
std::shared_ptr<DialogState> StateOf(HWND hDlg)
{
    std::lock_guard<std::mutex> guard(g_dialogsLock);
    auto it = Dialogs().find(hDlg);
    return it == Dialogs().end() ? nullptr : it->second;
}

DWORD StyleOf(HWND h)
{
    return static_cast<DWORD>(GetWindowLongW(h, GWL_STYLE));
}

// Looks at the window's own style bits and not at its ancestors. FirstTabStop depends on this: it
// runs while the dialog is still hidden, when a test that included the parents would reject every
// control.
bool IsUsable(HWND h)
{
    const DWORD style = StyleOf(h);
    return (style & WS_VISIBLE) && !(style & WS_DISABLED);
}

bool IsTabStop(HWND h)
{
    return (StyleOf(h) & WS_TABSTOP) && IsUsable(h);
}

// Returns a copy of the child list, so callers can send messages while they walk it even if a
// handler adds or destroys children. An unknown window gives an empty list.
std::vector<HWND> Controls(HWND hDlg)
{
    WindowPtr w = FindWindowQuiet(hDlg);
    return w ? w->children : std::vector<HWND>{};
}

// A child window whose controls belong to the dialog's keyboard order, as a property page's do.
bool IsControlParent(HWND h)
{
    return (GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_CONTROLPARENT) && (StyleOf(h) & WS_CHILD) &&
           IsUsable(h);
}

// The dialog's controls in keyboard order: its own, with those of shown control-parent children
// in their place.
void AppendKeyboardOrder(HWND parent, std::vector<HWND>* out)
{
    for (HWND h : Controls(parent)) {
        // The container itself is left out and its children take its place: A, a page holding B
        // and C, then D gives A, B, C, D. A hidden or disabled page fails IsControlParent and is
        // listed as a plain control, which IsTabStop then rejects.
        if (IsControlParent(h))
            AppendKeyboardOrder(h, out);
        else
            out->push_back(h);
    }
}

std::vector<HWND> KeyboardOrder(HWND hDlg)
{
    std::vector<HWND> all;
    AppendKeyboardOrder(hDlg, &all);
    return all;
}

HWND FirstTabStop(HWND hDlg)
{
    for (HWND h : KeyboardOrder(hDlg))
        if (IsTabStop(h)) return h;
    return nullptr;
}

LRESULT DialogCode(HWND h, const MSG* msg = nullptr)
{
    // Passing the message lets a control answer for that particular key. Without one, both
    // parameters are 0 and the control gives its general answer. A null window counts as wanting
    // nothing.
    return h != nullptr ? SendMessageW(h, WM_GETDLGCODE, msg != nullptr ? msg->wParam : 0,
                                       reinterpret_cast<LPARAM>(msg))
                        : 0;
}

// The letter a control's text marks with "&" ("&&" is an ampersand), lower case; 0 for none.
char16_t MnemonicOf(HWND h)
{
    WCHAR text[256] = {};
    const int n = GetWindowTextW(h, text, 256);
    // Stopping one short of the end keeps text[i + 1] inside the text, so a trailing "&" marks
    // nothing. "Save &As" gives "a".
    for (int i = 0; i + 1 < n; ++i) {
        if (text[i] != u'&') continue;
        if (text[i + 1] != u'&')
            return text[i + 1] >= u'A' && text[i + 1] <= u'Z'
                       ? static_cast<char16_t>(text[i + 1] + 32)
                       : text[i + 1];
        // Steps over the second half of "&&" so that it is not taken for a marker itself: in
        // "&&&X" the scan goes from index 0 to index 2 and finds "x".
        ++i;
    }
    return 0;
}

void FocusControl(HWND h);

// An access key: the next control after the focus (cyclically) whose text marks the letter. A
// label or group box hands the focus to the control after it; a push button is pressed; a check
// box or radio button gets the focus and is clicked. False when no control has the letter.
bool PressMnemonic(HWND hDlg, char16_t letter)
{
    // Folds the letter in the same way as MnemonicOf, so the two compare equal with or without
    // Shift. Letters outside A to Z are compared as they are.
    if (letter >= u'A' && letter <= u'Z') letter = static_cast<char16_t>(letter + 32);
    const std::vector<HWND> all = KeyboardOrder(hDlg);
    if (all.empty()) return false;
    // The control a letter leads to: a label's is the next control that is not a label.
    auto target = [&](size_t i) -> HWND {
        // A control that is not static is its own target. Labels and group boxes report
        // DLGC_STATIC, and the search then runs forward without wrapping; null means nothing
        // usable follows.
        if (!(DialogCode(all[i]) & DLGC_STATIC)) return all[i];
        for (size_t j = i + 1; j < all.size(); ++j)
            if (IsUsable(all[j]) && !(DialogCode(all[j]) & DLGC_STATIC)) return all[j];
        return nullptr;
    };
    // Positions in keyboard order, ascending, which the search for the next one after the focus
    // relies on.
    std::vector<size_t> bearers;
    for (size_t i = 0; i < all.size(); ++i)
        if (IsUsable(all[i]) && MnemonicOf(all[i]) == letter) bearers.push_back(i);
    if (bearers.empty()) return false;
    // A letter several controls bear only moves the focus along them: pressing one of them
    // would act on a guess (the print button for the printer's label).
    const bool shared = bearers.size() > 1;
    const auto focus = std::find(all.begin(), all.end(), GetFocus());
    // Starts just past the focus, or at 0 when the focus is not among the controls. With bearers
    // at 2 and 5, focus on 2 gives start 3 and picks 5; focus on 5 gives start 6, finds none and
    // falls back to the first, 2.
    const size_t start = focus == all.end() ? 0 : static_cast<size_t>(focus - all.begin()) + 1;
    size_t chosen = bearers.front();
    for (size_t i : bearers)
        if (i >= start) {
            chosen = i;
            break;
        }
    HWND h = target(chosen);
    // The letter did belong to a label, so it counts as handled even though there is nothing to
    // focus.
    if (h == nullptr) return true;
    const LRESULT code = DialogCode(h);
    if (shared || (DialogCode(all[chosen]) & DLGC_STATIC)) {
        FocusControl(h);
    } else if (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) {
        // A push button is clicked without FocusControl being called for it here.
        SendMessageW(h, BM_CLICK, 0, 0);
    } else if (code & DLGC_BUTTON) {
        // The focus goes first, so the click's handler already finds it on this button.
        FocusControl(h);
        SendMessageW(h, BM_CLICK, 0, 0);
    } else {
        FocusControl(h);
    }
    return true;
}

// The control that had the focus in the dialog last, else its first tab stop.
HWND FocusToRestore(HWND hDlg)
{
    HWND last = RememberedFocus(GetAncestor(hDlg, GA_ROOT));
    // The remembered focus is kept for the whole top-level window, so it can lie outside a dialog
    // nested in it. IsChild rejects such a window, and the first tab stop is used instead.
    return last != nullptr && IsChild(hDlg, last) ? last : FirstTabStop(hDlg);
}

void SelectAllIfEdit(HWND h)
{
    // DLGC_HASSETSEL marks controls that understand EM_SETSEL; others are left alone. The range 0
    // to -1 selects the whole text.
    if (h != nullptr && (SendMessageW(h, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL))
        SendMessageW(h, EM_SETSEL, 0, -1);
}

// The focus moved by the keyboard: an edit's text is selected so that typing replaces it.
void FocusControl(HWND h)
{
    SetFocus(h);
    SelectAllIfEdit(h);
}

// The pixel size of dialog units, from the dialog font as the system computes it.
void BaseUnits(HFONT font, int* cx, int* cy)
{
    HDC hdc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(hdc, font);
    SIZE sz{};
    const char16_t letters[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // The average width of the 52 letters, rounded: dividing by 26 gives twice the average, and
    // adding 1 before halving rounds it. A width of 338 gives 13, then 14 / 2 = 7. Both results
    // are at least 1, so a layout cannot collapse to nothing.
    GetTextExtentPoint32W(hdc, letters, 52, &sz);
    TEXTMETRICW tm;
    GetTextMetricsW(hdc, &tm);
    // The font has to leave the DC before the DC is released, since its owner may delete it later.
    SelectObject(hdc, old);
    ReleaseDC(nullptr, hdc);
    *cx = std::max(1, static_cast<int>((sz.cx / 26 + 1) / 2));
    *cy = std::max(1, static_cast<int>(tm.tmHeight));
}

// Passed to RunModal as the template id, so GetDialogTemplateId can tell a message box from other
// dialogs.
const UINT kMessageBoxId = AUTOMATION_MESSAGE_BOX;

} // namespace

namespace ui_internal {

LRESULT DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    return DefDlgProcW(hwnd, msg, wp, lp);
}

} // namespace ui_internal

// The resource holds a DIALOG_TEMPLATE_DESC structure itself, not a packed byte stream, so nothing
// is parsed. The result points into the resource data and is not for the caller to free.
const DIALOG_TEMPLATE_DESC* LoadDialogTemplate(HINSTANCE hInstance, LPCWSTR lpTemplateName)
{
    HRSRC res = FindResourceW(hInstance, lpTemplateName, RT_DIALOG);
    if (res == nullptr) return nullptr;
    auto* tpl =
        static_cast<const DIALOG_TEMPLATE_DESC*>(LockResource(LoadResource(hInstance, res)));
    // The size must match exactly and the signature must be right before any other field is
    // believed. An item count without an item array is refused too, because creation indexes that
    // array.
    if (tpl == nullptr || SizeofResource(hInstance, res) != sizeof(DIALOG_TEMPLATE_DESC) ||
        tpl->dwSignature != DIALOG_TEMPLATE_SIGNATURE ||
        (tpl->cItems != 0 && tpl->pItems == nullptr)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    return tpl;
}

// 0 also stands for a dialog whose template was passed directly or found by name, as those have no
// number.
UINT GetDialogTemplateId(HWND hDlg)
{
    WindowPtr w = FindWindowQuiet(hDlg);
    return w && w->isDialog ? w->dialogTemplateId : 0;
}

namespace {

// Makes the window hidden, attaches state and procedure, adds the controls, sends WM_INITDIALOG,
// and shows the result last if the template asks for it. Returns null on failure, and also when
// the procedure destroys the dialog during WM_INITDIALOG.
HWND CreateDialogFromTemplate(HINSTANCE hInstance, const DIALOG_TEMPLATE_DESC* tpl, UINT templateId,
                              HWND hWndParent, DLGPROC proc, LPARAM param)
{
    if (tpl == nullptr || tpl->dwSignature != DIALOG_TEMPLATE_SIGNATURE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (hWndParent != nullptr && !IsWindow(hWndParent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (!(tpl->dwStyle & WS_CHILD)) PresenterStartIfWanted();
    auto state = std::make_shared<DialogState>();
    if ((tpl->dwStyle & DS_SETFONT) && tpl->lpszFontFace != nullptr) {
        // The negative height asks for the character height without internal leading. 9 points at
        // 96 DPI give 9 * 96 / 72 = 12, so -12.
        state->font =
            CreateFontW(-MulDiv(tpl->wPointSize, static_cast<int>(GetDpiForSystem()), 72), 0, 0, 0,
                        FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, tpl->lpszFontFace);
        state->ownsFont = true;
    } else {
        state->font = reinterpret_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    }
    int bx, by;
    BaseUnits(state->font, &bx, &by);
    // A horizontal dialog unit is a quarter of the base width and a vertical one an eighth of the
    // base height. With a base of 7 by 15, 100 units across are 175 pixels and 50 down are 94, as
    // MulDiv rounds.
    auto px = [&](int v) { return MulDiv(v, bx, 4); };
    auto py = [&](int v) { return MulDiv(v, by, 8); };

    // Visibility is held back until the controls exist and WM_INITDIALOG has run; the test near
    // the end reads it from the template again.
    DWORD style = tpl->dwStyle & ~WS_VISIBLE;
    RECT rc{0, 0, px(tpl->cx), py(tpl->cy)};
    // The template gives the client size. This widens it by border and caption, after which rc
    // serves for its width and height alone, as its corner may be negative.
    AdjustWindowRectEx(&rc, style, FALSE, tpl->dwExStyle);
    HWND owner = hWndParent;
    // A popup must be owned by a top-level window, so a control passed as parent is traded for its
    // root. A child dialog keeps the parent it was given.
    if (owner != nullptr && !(style & WS_CHILD)) owner = GetAncestor(owner, GA_ROOT);
    int x, y;
    if (style & WS_CHILD) {
        // A child's position is in its parent's client coordinates, so no conversion to the screen
        // is needed.
        x = px(tpl->x);
        y = py(tpl->y);
    } else if ((tpl->dwStyle & DS_CENTER) || owner == nullptr) {
        // A dialog of its own (from a program with no window here) appears where the person
        // looks: on the monitor of the pointer.
        MONITORINFO mi{sizeof mi, {}, {}, 0};
        POINT pointer{};
        // The pointer counts only when there is no owner and the presenter can report it.
        // Otherwise the owner's monitor is taken, or the primary one.
        HMONITOR monitor = owner == nullptr && PresenterMonitors(nullptr, &pointer)
                               ? MonitorFromPoint(pointer, MONITOR_DEFAULTTOPRIMARY)
                               : MonitorFromWindow(owner, MONITOR_DEFAULTTOPRIMARY);
        GetMonitorInfoW(monitor, &mi);
        // Centred in the work area, which leaves out task bars: a box 400 wide on a work area from
        // 0 to 1920 starts at 760.
        x = mi.rcWork.left + (Width(mi.rcWork) - Width(rc)) / 2;
        y = mi.rcWork.top + (Height(mi.rcWork) - Height(rc)) / 2;
    } else {
        // Without DS_CENTER, an owned dialog's template position counts from the owner's client
        // corner.
        POINT o{px(tpl->x), py(tpl->y)};
        ClientToScreen(owner, &o);
        x = o.x;
        y = o.y;
    }
    // A child dialog joins its parent's keyboard order only when it asks to (DS_CONTROL).
    const DWORD controlParent =
        !(style & WS_CHILD) || (tpl->dwStyle & DS_CONTROL) ? WS_EX_CONTROLPARENT : 0;
    // Messages sent during this call arrive before the procedure and the state are attached, so
    // DefDlgProcW answers them with its defaults.
    HWND hDlg = CreateWindowExW(tpl->dwExStyle | controlParent, WC_DIALOGW, tpl->lpszCaption, style,
                                x, y, Width(rc), Height(rc), owner, nullptr, hInstance, nullptr);
    if (hDlg == nullptr) {
        // The state is not in the map yet, so WM_NCDESTROY could not find this font; it has to be
        // freed here.
        if (state->ownsFont) DeleteObject(state->font);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(g_dialogsLock);
        Dialogs()[hDlg] = state;
    }
    WindowPtr w = FindWindowQuiet(hDlg);
    w->isDialog = true;
    w->dialogTemplateId = templateId;
    // Set before the controls are made, so the procedure can receive messages ahead of
    // WM_INITDIALOG. It must cope with data it has not set up yet, as MessageBoxProc does.
    SetWindowLongPtrW(hDlg, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
    for (UINT i = 0; i < tpl->cItems; ++i) {
        const DIALOG_ITEM_DESC& item = tpl->pItems[i];
        HWND ctl = CreateWindowExW(
            item.dwExStyle, item.lpszClass, item.lpszText, WS_CHILD | item.dwStyle, px(item.x),
            py(item.y), px(item.cx), py(item.cy), hDlg,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(item.nId)), hInstance, nullptr);
        if (ctl == nullptr) {
            // The error is saved because DestroyWindow may overwrite it. Destroying the dialog
            // also takes along the controls made so far and, through WM_NCDESTROY, the state.
            DWORD err = GetLastError();
            DestroyWindow(hDlg);
            SetLastError(err);
            return nullptr;
        }
        SendMessageW(ctl, WM_SETFONT, reinterpret_cast<WPARAM>(state->font), FALSE);
        // The type bits have this meaning for buttons alone; another class may use the same bits
        // for something else, so the class name is compared as well. If several buttons claim to
        // be the default, the last one wins.
        if ((item.dwStyle & BS_TYPEMASK) == BS_DEFPUSHBUTTON && item.lpszClass != nullptr &&
            std::u16string_view(item.lpszClass) == WC_BUTTONW)
            state->defId = item.nId;
    }
    HWND first = FirstTabStop(hDlg);
    // The procedure gets the first tab stop in wParam. A nonzero answer asks for the focus to be
    // put there, and zero leaves it where the procedure put it.
    LRESULT focus = SendMessageW(hDlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
    // The procedure may have destroyed the dialog, after which no handle here can be used.
    if (!IsWindow(hDlg)) return nullptr;
    if (focus && first != nullptr) {
        SetFocus(first);
        SelectAllIfEdit(first);
    }
    // A dialog that called EndDialog during WM_INITDIALOG is not shown, which avoids a flash on
    // the screen.
    if ((tpl->dwStyle & WS_VISIBLE) && !state->ended) ShowWindow(hDlg, SW_SHOW);
    return hDlg;
}

// Returns the value given to EndDialog, -1 when the dialog could not be created, and 0 when it
// went without EndDialog, through WM_QUIT or direct destruction.
INT_PTR RunModal(HINSTANCE hInstance, const DIALOG_TEMPLATE_DESC* tpl, UINT templateId,
                 HWND hWndParent, DLGPROC proc, LPARAM param)
{
    HWND owner =
        hWndParent != nullptr && IsWindow(hWndParent) ? GetAncestor(hWndParent, GA_ROOT) : nullptr;
    // Remembers whether this call is the one that disables the owner. If an outer modal dialog
    // already did, the owner stays disabled when this one closes.
    bool reenable = owner != nullptr && IsWindowEnabled(owner);
    // Done before creation, so the owner takes no input while WM_INITDIALOG runs. A failed
    // creation has to undo it.
    if (reenable) EnableWindow(owner, FALSE);
    HWND hDlg = CreateDialogFromTemplate(hInstance, tpl, templateId, hWndParent, proc, param);
    if (hDlg == nullptr) {
        if (reenable) EnableWindow(owner, TRUE);
        return -1;
    }
    // Taken now because StateOf finds nothing once the window is destroyed, while the result is
    // still needed at the end.
    std::shared_ptr<DialogState> state = StateOf(hDlg);
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    // Tells EndDialog that a modal loop is running on this thread, so it may enable the owner
    // itself. Each way out of the loop below reaches the matching decrement.
    ++q->modalDepth;
    // A modal dialog is shown even when its template lacks WS_VISIBLE, as the message box's does;
    // otherwise the loop would wait on something nobody can see.
    if (!state->ended && IsWindow(hDlg)) ShowWindow(hDlg, SW_SHOW);
    MSG msg;
    while (!state->ended && IsWindow(hDlg)) {
        // No window filter is given, so the thread's other windows keep receiving their messages
        // while the dialog is up.
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            // WM_QUIT ends the dialog and goes on to the caller's loop.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (got == -1) break;
        // A TRUE result means the message has been dealt with, dispatch included. The two calls
        // below are for messages to windows outside the dialog.
        if (!IsDialogMessageW(hDlg, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    --q->modalDepth;
    // Must come before DestroyWindow: a disabled owner cannot be activated, so the system would
    // pass activation to some other window as the dialog goes.
    if (reenable && IsWindow(owner)) EnableWindow(owner, TRUE);
    if (IsWindow(hDlg)) DestroyWindow(hDlg);
    // The person goes on where they were: the owner active, its last focused child keyed.
    if (owner != nullptr && IsWindowVisible(owner) && IsWindowEnabled(owner)) {
        HWND active = GetActiveWindow();
        // If another window has become active meanwhile, activation and focus are left with it.
        if (active == nullptr || active == owner) {
            if (active == nullptr) SetActiveWindow(owner);
            // Also on the display, which may have handed the keyboard elsewhere as the dialog
            // went (after a menu had the keys, to no window at all).
            if (WindowPtr o = FindWindowQuiet(owner)) PresentShow(o, true);
            if (GetFocus() == nullptr) {
                HWND last = RememberedFocus(owner);
                SetFocus(last != nullptr ? last : owner);
            }
        }
    }
    return state->ended ? state->result : 0;
}

} // namespace

namespace ui_internal {

// For templates built in memory by other parts of the user interface; with no module, the instance
// passed on is null.
INT_PTR RunModalTemplate(const DIALOG_TEMPLATE_DESC* tpl, UINT templateId, HWND hWndParent,
                         DLGPROC proc, LPARAM param)
{
    return RunModal(nullptr, tpl, templateId, hWndParent, proc, param);
}

void CentreOnOwner(HWND hDlg)
{
    HWND owner = GetWindow(hDlg, GW_OWNER);
    RECT box{}, under{};
    // Without an owner, or when either rectangle cannot be read, the dialog stays where it is.
    if (owner == nullptr || !GetWindowRect(hDlg, &box) || !GetWindowRect(owner, &under)) return;
    MONITORINFO mi{sizeof mi, {}, {}, 0};
    GetMonitorInfoW(MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST), &mi);
    const RECT& work = mi.rcWork;
    // An owner from 100 to 900 and a box 300 wide give 100 + (800 - 300) / 2 = 350.
    int x = under.left + (Width(under) - Width(box)) / 2;
    int y = under.top + (Height(under) - Height(box)) / 2;
    // Wholly on the monitor, its caption first where the dialog is taller than the monitor.
    x = std::max(work.left, std::min(x, static_cast<int>(work.right) - Width(box)));
    // The maximum is applied last so that the top edge wins. On a work area from 0 to 1080 a box
    // 1200 high gives at most -120 from the minimum, and the maximum brings that back to 0.
    y = std::max(work.top, std::min(y, static_cast<int>(work.bottom) - Height(box)));
    SetWindowPos(hDlg, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

} // namespace ui_internal

// A template passed directly has no resource number, so the id recorded is 0.
HWND CreateDialogIndirectParamW(HINSTANCE hInstance, const DIALOG_TEMPLATE_DESC* lpTemplate,
                                HWND hWndParent, DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    return CreateDialogFromTemplate(hInstance, lpTemplate, 0, hWndParent, lpDialogFunc,
                                    dwInitParam);
}

INT_PTR DialogBoxIndirectParamW(HINSTANCE hInstance, const DIALOG_TEMPLATE_DESC* hDialogTemplate,
                                HWND hWndParent, DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    return RunModal(hInstance, hDialogTemplate, 0, hWndParent, lpDialogFunc, dwInitParam);
}

HWND CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                        DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    const DIALOG_TEMPLATE_DESC* tpl = LoadDialogTemplate(hInstance, lpTemplateName);
    if (tpl == nullptr) return nullptr;
    // An integer resource name carries its number in the pointer value itself; a real string has
    // none and is recorded as 0.
    UINT id = IS_INTRESOURCE(lpTemplateName)
                  ? static_cast<UINT>(reinterpret_cast<UINT_PTR>(lpTemplateName))
                  : 0;
    return CreateDialogFromTemplate(hInstance, tpl, id, hWndParent, lpDialogFunc, dwInitParam);
}

INT_PTR DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                        DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    const DIALOG_TEMPLATE_DESC* tpl = LoadDialogTemplate(hInstance, lpTemplateName);
    // The same value RunModal gives for a failed creation, so callers have one failure to test
    // for.
    if (tpl == nullptr) return -1;
    UINT id = IS_INTRESOURCE(lpTemplateName)
                  ? static_cast<UINT>(reinterpret_cast<UINT_PTR>(lpTemplateName))
                  : 0;
    return RunModal(hInstance, tpl, id, hWndParent, lpDialogFunc, dwInitParam);
}

// Ends a dialog without destroying it, so a procedure can go on using its window after the call.
// For a modeless dialog no loop watches the flag, and the window stays hidden until the program
// destroys it.
BOOL EndDialog(HWND hDlg, INT_PTR nResult)
{
    std::shared_ptr<DialogState> state = StateOf(hDlg);
    if (!state) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    state->ended = true;
    state->result = nResult;
    // The owner is usable again at once; the dialog goes when its loop sees the flag.
    HWND owner = GetWindow(hDlg, GW_OWNER);
    // Limited to modal loops on this thread, so a modeless dialog does not enable an owner that
    // something else has disabled.
    if (owner != nullptr && !IsWindowEnabled(owner) && CurrentQueue()->modalDepth > 0)
        EnableWindow(owner, TRUE);
    ShowWindow(hDlg, SW_HIDE);
    // The loop may be asleep in GetMessageW. An empty message wakes it, so that it tests the flag
    // again.
    PostMessageW(hDlg, WM_NULL, 0, 0);
    return TRUE;
}

// The program's procedure sees each message first, and a nonzero answer ends the handling. What it
// declines goes to the dialog defaults below, and the rest to DefWindowProcW.
LRESULT DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(hDlg, DWLP_DLGPROC));
    if (proc != nullptr) {
        // Cleared before the call so that an answer left from an earlier message is not returned
        // for this one.
        SetWindowLongPtrW(hDlg, DWLP_MSGRESULT, 0);
        INT_PTR r = proc(hDlg, Msg, wParam, lParam);
        if (r != 0) {
            // For these messages the procedure's return value is itself the answer, a brush or the
            // focus choice. For others it just says "handled", and the answer is what the
            // procedure stored in DWLP_MSGRESULT.
            switch (Msg) {
            case WM_INITDIALOG:
            case WM_CTLCOLOREDIT:
            case WM_CTLCOLORLISTBOX:
            case WM_CTLCOLORBTN:
            case WM_CTLCOLORDLG:
            case WM_CTLCOLORSTATIC: return r;
            default: return IsWindow(hDlg) ? GetWindowLongPtrW(hDlg, DWLP_MSGRESULT) : r;
            }
        }
        // The procedure may have destroyed the dialog and still returned 0; no default handling
        // applies to a dead window.
        if (!IsWindow(hDlg)) return 0;
        // FALSE from WM_INITDIALOG: the procedure set the focus itself.
        if (Msg == WM_INITDIALOG) return 0;
    }
    std::shared_ptr<DialogState> state = StateOf(hDlg);
    switch (Msg) {
    // Reached when there is no procedure: the dialog manager is asked to set the first focus.
    case WM_INITDIALOG: return 1;
    // Closing is turned into a press of Cancel, so the procedure has one path for both. A missing
    // Cancel button still sends the command, with a null handle, but a disabled one blocks
    // closing.
    case WM_CLOSE: {
        HWND cancel = GetDlgItem(hDlg, IDCANCEL);
        if (cancel == nullptr || IsWindowEnabled(cancel))
            SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                         reinterpret_cast<LPARAM>(cancel));
        return 0;
    }
    case WM_SETFONT:
        if (state) state->font = reinterpret_cast<HFONT>(wParam);
        return 0;
    case WM_GETFONT: return state ? reinterpret_cast<LRESULT>(state->font) : 0;
    case WM_ACTIVATE:
        // If the focus is already inside the dialog it is left alone; otherwise reactivation would
        // move it.
        if (LOWORD(wParam) != WA_INACTIVE && !IsChild(hDlg, GetFocus()))
            if (HWND f = FocusToRestore(hDlg)) SetFocus(f);
        return 0;
    case WM_SETFOCUS:
        // The dialog window passes the focus on to a control whenever it has one to take it.
        if (HWND f = FocusToRestore(hDlg)) SetFocus(f);
        return 0;
    // The id is in the low word and DC_HASDEFID in the high word, which is how IsDialogMessageW
    // takes it apart.
    case DM_GETDEFID: return state ? MAKELONG(static_cast<WORD>(state->defId), DC_HASDEFID) : 0;
    case DM_SETDEFID: {
        if (!state) return FALSE;
        HWND old = GetDlgItem(hDlg, state->defId);
        // The old button is redrawn as plain if it now looks like the default, and the new one as
        // default if it is a plain push button. Other kinds of control keep their style, yet the
        // id is recorded even when no control has it.
        if (old != nullptr && (SendMessageW(old, WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON))
            SendMessageW(old, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
        state->defId = static_cast<int>(wParam);
        HWND now = GetDlgItem(hDlg, state->defId);
        if (now != nullptr && (SendMessageW(now, WM_GETDLGCODE, 0, 0) & DLGC_UNDEFPUSHBUTTON))
            SendMessageW(now, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
        return TRUE;
    }
    case WM_NCDESTROY: {
        // Default handling comes first, while the state can still be found. The local pointer
        // keeps the state alive after the map entry is erased.
        LRESULT r = DefWindowProcW(hDlg, Msg, wParam, lParam);
        if (state) {
            if (state->ownsFont) DeleteObject(state->font);
            state->ownsFont = false;
            std::lock_guard<std::mutex> guard(g_dialogsLock);
            Dialogs().erase(hDlg);
        }
        return r;
    }
    default: return DefWindowProcW(hDlg, Msg, wParam, lParam);
    }
}

HWND GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious)
{
    std::vector<HWND> stops;
    for (HWND h : KeyboardOrder(hDlg))
        if (IsTabStop(h)) stops.push_back(h);
    if (stops.empty()) return nullptr;
    // A control's own child (an editable combo box's edit field) stands at its control's place.
    auto it = std::find_if(stops.begin(), stops.end(),
                           [hCtl](HWND h) { return h == hCtl || IsChild(h, hCtl); });
    // Covers a null hCtl as well: with no current position, Tab begins at the first stop and
    // Shift+Tab at the last.
    if (it == stops.end()) return bPrevious ? stops.back() : stops.front();
    size_t i = static_cast<size_t>(it - stops.begin());
    // Both directions wrap. Adding the size before subtracting 1 keeps the unsigned value from
    // going below zero: with three stops, back from 0 gives (0 + 3 - 1) % 3 = 2. A single stop
    // leads to itself.
    return bPrevious ? stops[(i + stops.size() - 1) % stops.size()] : stops[(i + 1) % stops.size()];
}

// A group runs from a sibling with WS_GROUP up to the next one that has it. For A (group), B, C
// (group), D, asking for B collects A and B and stops at C; asking for D drops A and B at C and
// returns C and D.
std::vector<HWND> ui_internal::DialogGroupOf(HWND hCtl)
{
    std::vector<HWND> group;
    bool found = false;
    for (HWND h : Controls(GetParent(hCtl))) {
        // Tested before the control is marked as found, so that a control opening its own group
        // does not end the walk at itself.
        if (StyleOf(h) & WS_GROUP) {
            if (found) break;
            group.clear();
        }
        if (h == hCtl) found = true;
        group.push_back(h);
    }
    return found ? group : std::vector<HWND>{};
}

HWND GetNextDlgGroupItem(HWND hDlg, HWND hCtl, BOOL bPrevious)
{
    if (hCtl == nullptr || !IsChild(hDlg, hCtl)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::vector<HWND> group = DialogGroupOf(hCtl);
    const auto at = std::find(group.begin(), group.end(), hCtl);
    if (at == group.end()) return hCtl;
    const size_t n = group.size(), i = static_cast<size_t>(at - group.begin());
    // Starting at 1 and stopping before n visits each other member once, wrapping at the ends.
    // With four members, back from 0 tries 3, 2, 1.
    for (size_t k = 1; k < n; ++k) {
        HWND h = group[bPrevious ? (i + n - k) % n : (i + k) % n];
        if (IsUsable(h)) return h;
    }
    // No other member can take the focus, so the control itself is returned; IsDialogMessageW
    // reads that as staying put.
    return hCtl;
}

// TRUE means the message is finished, whether used for navigation or dispatched here, and the
// caller must not dispatch it again. FALSE means it belongs to a window outside this dialog and
// nothing was done with it.
BOOL IsDialogMessageW(HWND hDlg, LPMSG lpMsg)
{
    if (lpMsg == nullptr || !IsWindow(hDlg)) return FALSE;
    if (lpMsg->hwnd != hDlg && !IsChild(hDlg, lpMsg->hwnd)) return FALSE;
    if (lpMsg->message == WM_KEYDOWN) {
        // The control that receives the key is asked about this very message, so it can claim some
        // keys and leave others to the dialog.
        LRESULT code = DialogCode(lpMsg->hwnd, lpMsg);
        switch (lpMsg->wParam) {
        case VK_TAB:
            // Here and in the cases below, break hands the key to the control through the normal
            // dispatch at the end.
            if (code & (DLGC_WANTTAB | DLGC_WANTALLKEYS)) break;
            if (HWND next = GetNextDlgTabItem(hDlg, GetFocus(), GetKeyState(VK_SHIFT) < 0))
                FocusControl(next);
            return TRUE;
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN: {
            if (code & (DLGC_WANTARROWS | DLGC_WANTALLKEYS)) break;
            HWND focus = GetFocus();
            if (focus == nullptr || !IsChild(hDlg, focus)) break;
            const bool back = lpMsg->wParam == VK_LEFT || lpMsg->wParam == VK_UP;
            HWND next = GetNextDlgGroupItem(hDlg, focus, back);
            // The arrow key is used up even when there is nowhere to go, so the control does not
            // see it.
            if (next == nullptr || next == focus) return TRUE;
            FocusControl(next);
            // Moving within a radio group chooses the button moved to.
            if ((DialogCode(next) & DLGC_RADIOBUTTON) &&
                (StyleOf(next) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
                SendMessageW(next, BM_CLICK, 0, 0);
            return TRUE;
        }
        case VK_RETURN: {
            if (code & DLGC_WANTALLKEYS) break;
            int id = IDOK;
            HWND focus = GetFocus();
            // A focused push button takes Enter for itself. From any other control Enter goes to
            // the default button, and to IDOK if the dialog names none.
            if (DialogCode(focus) & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) {
                id = GetDlgCtrlID(focus);
            } else {
                LRESULT def = SendMessageW(hDlg, DM_GETDEFID, 0, 0);
                if (HIWORD(static_cast<DWORD_PTR>(def)) == DC_HASDEFID)
                    id = LOWORD(static_cast<DWORD_PTR>(def));
            }
            HWND button = GetDlgItem(hDlg, id);
            // A disabled or hidden button swallows Enter. With no such button the command is sent
            // all the same, so a dialog without an OK button can still react to IDOK.
            if (button == nullptr || (IsWindowEnabled(button) && IsWindowVisible(button)))
                SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                             reinterpret_cast<LPARAM>(button));
            return TRUE;
        }
        case VK_ESCAPE: {
            if (code & DLGC_WANTALLKEYS) break;
            HWND cancel = GetDlgItem(hDlg, IDCANCEL);
            // The same rule as for WM_CLOSE: a disabled Cancel button makes Escape do nothing.
            if (cancel == nullptr || IsWindowEnabled(cancel))
                SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                             reinterpret_cast<LPARAM>(cancel));
            return TRUE;
        }
        default: break;
        }
    } else if (lpMsg->message == WM_SYSCHAR) {
        // Alt with a letter. When no control bears the letter, the message falls through to
        // dispatch, where a menu may still use it.
        if (PressMnemonic(hDlg, static_cast<char16_t>(lpMsg->wParam))) return TRUE;
    } else if (lpMsg->message == WM_CHAR) {
        auto ch = static_cast<char16_t>(lpMsg->wParam);
        // Asked again for this message, because a control may want characters and yet leave
        // navigation keys to the dialog, or the reverse. Space and control characters are not
        // tried as access keys.
        const LRESULT code = DialogCode(lpMsg->hwnd, lpMsg);
        if (ch == u'\r' || ch == u'\t' || ch == 0x1B) {
            if (!(code & DLGC_WANTALLKEYS)) return TRUE;
        } else if (ch > u' ' && !(code & (DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTALLKEYS)) &&
                   PressMnemonic(hDlg, ch)) {
            // A letter where the focused control takes no text is an access key.
            return TRUE;
        }
    }
    // Reached by whatever navigation did not use. Translation belongs here, since otherwise typed
    // keys would not produce WM_CHAR for the controls.
    TranslateMessage(lpMsg);
    DispatchMessageW(lpMsg);
    return TRUE;
}

HWND GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    // Searches direct children, not those inside nested pages. Where two share an id, the first in
    // child order is returned.
    for (HWND h : Controls(hDlg))
        if (GetDlgCtrlID(h) == nIDDlgItem) return h;
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int GetDlgCtrlID(HWND hWnd)
{
    return static_cast<int>(GetWindowLongPtrW(hWnd, GWLP_ID));
}

LRESULT SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    HWND h = GetDlgItem(hDlg, nIDDlgItem);
    // A missing control gives 0, which cannot be told from a control that answers 0.
    return h != nullptr ? SendMessageW(h, Msg, wParam, lParam) : 0;
}

BOOL CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck)
{
    HWND h = GetDlgItem(hDlg, nIDButton);
    if (h == nullptr) return FALSE;
    SendMessageW(h, BM_SETCHECK, uCheck, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND hDlg, int nIDButton)
{
    // A missing button reads as 0, the same as BST_UNCHECKED.
    return static_cast<UINT>(SendDlgItemMessageW(hDlg, nIDButton, BM_GETCHECK, 0, 0));
}

BOOL CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton, int nIDCheckButton)
{
    for (HWND h : Controls(hDlg)) {
        const int id = GetDlgCtrlID(h);
        // One pass checks the chosen button and clears the rest of the range. A chosen id outside
        // the range leaves all of them cleared.
        if (id >= nIDFirstButton && id <= nIDLastButton)
            SendMessageW(h, BM_SETCHECK, id == nIDCheckButton ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    return TRUE;
}

BOOL SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString)
{
    HWND h = GetDlgItem(hDlg, nIDDlgItem);
    return h != nullptr ? SetWindowTextW(h, lpString) : FALSE;
}

UINT GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax)
{
    HWND h = GetDlgItem(hDlg, nIDDlgItem);
    if (h == nullptr) {
        // Leaves the caller an empty string rather than old buffer contents when the control does
        // not exist.
        if (lpString != nullptr && cchMax > 0) lpString[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(h, lpString, cchMax));
}

BOOL MapDialogRect(HWND hDlg, LPRECT lpRect)
{
    std::shared_ptr<DialogState> state = StateOf(hDlg);
    if (!state || lpRect == nullptr) return FALSE;
    int bx, by;
    // The same units CreateDialogFromTemplate lays out with, measured from the font the dialog has
    // now. Each edge is scaled, so positions convert as well as sizes.
    BaseUnits(state->font, &bx, &by);
    lpRect->left = MulDiv(lpRect->left, bx, 4);
    lpRect->right = MulDiv(lpRect->right, bx, 4);
    lpRect->top = MulDiv(lpRect->top, by, 8);
    lpRect->bottom = MulDiv(lpRect->bottom, by, 8);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Message boxes: a dialog laid out from its text, painted like the system's.

namespace {

// Lives on MessageBoxW's stack. RunModal does not return before the box is done, so the procedure
// can keep a plain pointer to it in DWLP_USER.
struct MessageBoxData {
    // Borrowed from the caller, not copied.
    LPCWSTR text;
    UINT type;
    // Button ids from left to right, as shown; the default button is an index into this list.
    std::vector<int> buttons;
    // Worked out in WM_INITDIALOG, in client coordinates, like the two sizes below.
    RECT textRect{};
    // 0 when the box has no picture, which the painting code tests.
    int iconSize = 0;
    // Height of the strip behind the buttons.
    int footer = 0;
};

// The "&" marks give the buttons their access keys; OK and Cancel have none, as Enter and Escape
// serve them. The strings are literals and need no freeing.
LPCWSTR ButtonText(int id)
{
    bool zh = PRIMARYLANGID(GetThreadUILanguage()) == LANG_CHINESE;
    switch (id) {
    case IDOK: return zh ? u"确定" : u"OK";
    case IDCANCEL: return zh ? u"取消" : u"Cancel";
    case IDABORT: return zh ? u"中止(&A)" : u"&Abort";
    case IDRETRY: return zh ? u"重试(&R)" : u"&Retry";
    case IDIGNORE: return zh ? u"忽略(&I)" : u"&Ignore";
    case IDYES: return zh ? u"是(&Y)" : u"&Yes";
    case IDNO: return zh ? u"否(&N)" : u"&No";
    default: return u"";
    }
}

void DrawIcon(HDC hdc, UINT icon, int x, int y, int size)
{
    COLORREF fill = icon == MB_ICONHAND          ? RGB(232, 17, 35)
                    : icon == MB_ICONEXCLAMATION ? RGB(252, 225, 0)
                                                 : RGB(0, 99, 177);
    HBRUSH br = CreateSolidBrush(fill);
    HGDIOBJ ob = SelectObject(hdc, br);
    // Without a pen the shape has no outline, just its fill.
    HGDIOBJ op = SelectObject(hdc, GetStockObject(NULL_PEN));
    if (icon == MB_ICONEXCLAMATION) {
        POINT tri[3] = {{x + size / 2, y}, {x + size, y + size - 1}, {x, y + size - 1}};
        Polygon(hdc, tri, 3);
    } else {
        Ellipse(hdc, x, y, x + size, y + size);
    }
    // The brush must be out of the DC before it can be deleted.
    SelectObject(hdc, ob);
    SelectObject(hdc, op);
    DeleteObject(br);
    const char16_t* glyph = icon == MB_ICONHAND          ? u"\u00D7"
                            : icon == MB_ICONQUESTION    ? u"?"
                            : icon == MB_ICONEXCLAMATION ? u"!"
                                                         : u"i";
    // The sign's character height is three quarters of the picture: size 32 gives -24.
    HFONT f = CreateFontW(-size * 3 / 4, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0,
                          u"Segoe UI");
    HGDIOBJ of = SelectObject(hdc, f);
    SetBkMode(hdc, TRANSPARENT);
    SetTextColor(hdc, icon == MB_ICONEXCLAMATION ? RGB(0, 0, 0) : RGB(255, 255, 255));
    // A triangle is widest at the bottom, so its sign sits lower. At size 32 the top moves down by
    // 4, which shifts the centre by 2 pixels.
    RECT r{x, y + (icon == MB_ICONEXCLAMATION ? size / 8 : 0), x + size, y + size};
    DrawTextW(hdc, glyph, -1, &r, DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX);
    SelectObject(hdc, of);
    DeleteObject(f);
}

// The message-box picture as an icon: drawn over black and over white, whose difference gives
// each pixel's coverage.
HICON MessageBoxIcon(UINT type, int size)
{
    std::vector<uint32_t> over[2];
    for (int k = 0; k < 2; ++k) {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = size;
        // The negative height makes the first row in memory the top one, so the pixels can be
        // copied straight through.
        bi.bmiHeader.biHeight = -size;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        HDC dc = CreateCompatibleDC(nullptr);
        HBITMAP dib = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (dc == nullptr || dib == nullptr || bits == nullptr) {
            if (dib != nullptr) DeleteObject(dib);
            if (dc != nullptr) DeleteDC(dc);
            return nullptr;
        }
        HGDIOBJ old = SelectObject(dc, dib);
        RECT rc{0, 0, size, size};
        FillRect(dc, &rc, static_cast<HBRUSH>(GetStockObject(k == 0 ? BLACK_BRUSH : WHITE_BRUSH)));
        DrawIcon(dc, type, 0, 0, size);
        // GDI may still hold drawing back; flushing makes sure it is in the bitmap before its
        // memory is read directly.
        GdiFlush();
        const auto* px = static_cast<const uint32_t*>(bits);
        // Copied out because deleting the bitmap frees this memory.
        over[k].assign(px, px + static_cast<size_t>(size) * size);
        SelectObject(dc, old);
        DeleteObject(dib);
        DeleteDC(dc);
    }
    std::vector<uint32_t> argb(over[0].size());
    for (size_t k = 0; k < argb.size(); ++k) {
        const uint32_t b = over[0][k] & 0xFFFFFF, w = over[1][k] & 0xFFFFFF;
        // The largest gap between white and black over the three channels. An untouched pixel
        // differs by 255 and gets alpha 0; a solid one differs by 0 and gets 255. The inner
        // minimum keeps the unsigned subtraction from wrapping when the white value is the lower
        // one.
        uint32_t spread = 0;
        for (int shift = 0; shift < 24; shift += 8)
            spread = std::max(spread, ((w >> shift) & 0xFF) -
                                          std::min((w >> shift) & 0xFF, (b >> shift) & 0xFF));
        // The colour drawn over black is already scaled by its coverage, so it is combined with
        // the alpha as it stands.
        argb[k] = ((255 - spread) << 24) | b;
    }
    return CreateIconFromPixels(std::move(argb), size, size, POINT{size / 2, size / 2}, TRUE);
}

INT_PTR MessageBoxProc(HWND hDlg, UINT msg, WPARAM wp, LPARAM lp)
{
    auto* data = reinterpret_cast<MessageBoxData*>(GetWindowLongPtrW(hDlg, DWLP_USER));
    // Messages that come before WM_INITDIALOG find no data and get the default handling.
    if (data == nullptr && msg != WM_INITDIALOG) return FALSE;
    switch (msg) {
    case WM_INITDIALOG: {
        data = reinterpret_cast<MessageBoxData*>(lp);
        // Stored before the layout begins, because resizing and adding children send messages back
        // to this procedure.
        SetWindowLongPtrW(hDlg, DWLP_USER, lp);
        HFONT font = reinterpret_cast<HFONT>(SendMessageW(hDlg, WM_GETFONT, 0, 0));
        HDC hdc = GetDC(hDlg);
        HGDIOBJ old = SelectObject(hdc, font);
        MONITORINFO mi{sizeof mi, {}, {}, 0};
        GetMonitorInfoW(MonitorFromWindow(hDlg, MONITOR_DEFAULTTONEAREST), &mi);
        // Text may be three eighths of the work area wide, 720 pixels of 1920, before it wraps.
        // DT_CALCRECT then sets the rectangle to the size the text really needs.
        RECT calc{0, 0, Width(mi.rcWork) * 3 / 8, 0};
        DrawTextW(hdc, data->text, -1, &calc, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
        SelectObject(hdc, old);
        ReleaseDC(hDlg, hdc);
        // Lengths at 96 DPI, laid out at the box's own.
        auto px = [hDlg](int n) { return ScaledFor(hDlg, n); };
        int margin = px(24), bw = px(88), bh = px(26), gap = px(10);
        data->iconSize = (data->type & MB_ICONMASK) ? px(32) : 0;
        // At 96 DPI text starts at 24, or at 24 + 32 + 12 = 68 beside a picture.
        int textLeft = margin + (data->iconSize ? data->iconSize + px(12) : 0);
        int bodyHeight = std::max(Height(calc), data->iconSize);
        // Text shorter than the picture is centred against it: 16 high beside 32 gives a top of 24
        // + 8 = 32. Longer text makes the body grow while the picture stays at the top margin.
        data->textRect =
            RECT{textLeft, margin + (bodyHeight - Height(calc)) / 2, textLeft + Width(calc),
                 margin + (bodyHeight - Height(calc)) / 2 + Height(calc)};
        // The last button has no gap after it: two at 96 DPI take 2 * 98 - 10 = 186.
        int buttonsWidth = static_cast<int>(data->buttons.size()) * (bw + gap) - gap;
        // Wide enough for the text or the buttons, whichever needs more: two buttons need 186 + 24
        // = 210.
        int cw = std::max(textLeft + Width(calc) + margin, buttonsWidth + 2 * px(12));
        cw = std::max(cw, px(180));
        data->footer = bh + 2 * px(11);
        int ch = margin * 2 + bodyHeight + data->footer - px(8);
        RECT wr{0, 0, cw, ch};
        AdjustWindowRectEx(&wr, static_cast<DWORD>(GetWindowLongW(hDlg, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongW(hDlg, GWL_EXSTYLE)));
        HWND owner = GetWindow(hDlg, GW_OWNER);
        RECT area = mi.rcWork;
        // The creation code placed a box of another size, so it is centred afresh, over the owner
        // or else on the work area.
        if (owner != nullptr) GetWindowRect(owner, &area);
        SetWindowPos(hDlg, nullptr, area.left + (Width(area) - Width(wr)) / 2,
                     area.top + (Height(area) - Height(wr)) / 2, Width(wr), Height(wr),
                     SWP_NOZORDER | SWP_NOACTIVATE);
        // The text stands in a label of its own, which readers read.
        HWND text =
            CreateWindowExW(0, u"Static", data->text, WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX,
                            data->textRect.left, data->textRect.top, Width(calc), Height(calc),
                            hDlg, nullptr, nullptr, nullptr);
        SendMessageW(text, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        // The buttons stand as a row against the right edge, 12 units in at 96 DPI.
        int x = cw - px(12) - buttonsWidth;
        // The default-button flags count in steps of 0x100, so the shift gives an index starting
        // at 0.
        UINT def = (data->type & MB_DEFMASK) >> 8;
        for (size_t i = 0; i < data->buttons.size(); ++i) {
            int id = data->buttons[i];
            HWND b = CreateWindowExW(
                0, WC_BUTTONW, ButtonText(id),
                WS_CHILD | WS_VISIBLE | WS_TABSTOP | (i == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON),
                x, ch - data->footer + px(11), bw, bh, hDlg,
                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
            SendMessageW(b, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
            if (i == def) {
                // Needed because the template has no items, so the creation code found no default
                // button in it. The button exists by now, as DM_SETDEFID looks it up.
                SendMessageW(hDlg, DM_SETDEFID, static_cast<WPARAM>(id), 0);
                // The focus is set here, which is why the message is answered with FALSE.
                SetFocus(b);
            }
            x += bw + gap;
        }
        // The close box exists only when there is a way to cancel.
        return FALSE;
    }
    case WM_ERASEBKGND: {
        HDC hdc = reinterpret_cast<HDC>(wp);
        RECT rc;
        GetClientRect(hDlg, &rc);
        RECT body{0, 0, rc.right, rc.bottom - data->footer};
        RECT foot{0, rc.bottom - data->footer, rc.right, rc.bottom};
        FillRect(hdc, &body, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        FillRect(hdc, &foot, GetSysColorBrush(COLOR_BTNFACE));
        // The 1 says the background is erased. TRUE on its own would not: DefDlgProcW returns this
        // stored value, which it cleared before the call.
        SetWindowLongPtrW(hDlg, DWLP_MSGRESULT, 1);
        return TRUE;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hDlg, &ps);
        const int at = ScaledFor(hDlg, 24);
        if (data->iconSize) DrawIcon(hdc, data->type & MB_ICONMASK, at, at, data->iconSize);
        EndPaint(hDlg, &ps);
        return TRUE;
    }
    case WM_CTLCOLORSTATIC:
        // The label stands on the white body.
        SetTextColor(reinterpret_cast<HDC>(wp), RGB(0, 0, 0));
        // Returned directly, since DefDlgProcW passes on the colour messages' return value as the
        // brush.
        return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
    case WM_COMMAND: {
        int id = LOWORD(wp);
        bool present =
            std::find(data->buttons.begin(), data->buttons.end(), id) != data->buttons.end();
        // Both Escape and the close box arrive here as IDCANCEL, even with no Cancel button. A
        // Yes/No box ignores them, so one of its buttons has to be chosen.
        if (id == IDCANCEL && !present) {
            // Escape means Cancel, or OK when OK is the only answer.
            if (data->buttons.size() == 1 && data->buttons[0] == IDOK) EndDialog(hDlg, IDOK);
            return TRUE;
        }
        if (present) EndDialog(hDlg, id);
        return TRUE;
    }
    default: return FALSE;
    }
}

// The box shown by a separate X client on the same display, for a process whose own display
// thread is gone (its fault being what the box tells): its answer is the button's id, 0 when
// no answer came (no such program, or it was closed another way).
int MessageBoxApart(const std::u16string& caption, const MessageBoxData& data)
{
    auto label = [](int id) {
        std::u16string text;
        // The "&" marks are dropped, as they would show as plain characters there.
        for (const WCHAR* p = ButtonText(id); *p != 0; ++p)
            if (*p != u'&') text += *p;
        return ToUtf8(text);
    };
    std::string buttons;
    // Builds pairs of label and exit code such as "OK:1,Cancel:2"; the program exits with the code
    // of the button pressed.
    for (int id : data.buttons)
        buttons += (buttons.empty() ? "" : ",") + label(id) + ":" + std::to_string(id);
    const UINT def = (data.type & MB_DEFMASK) >> 8;
    // The default is named by its label, so it comes from the same function as the list and
    // matches it. An index past the last button falls back to the first.
    std::string defLabel = label(data.buttons[def < data.buttons.size() ? def : 0]);
    std::string title = ToUtf8(caption), text = ToUtf8(data.text);
    // Named strings because argv needs writable pointers; they must stay alive until the process
    // has been started.
    std::string argv0 = "xmessage", t = "-title", c = "-center", b = "-buttons", d = "-default";
    char* argv[] = {argv0.data(),   t.data(), title.data(),    c.data(),    b.data(),
                    buttons.data(), d.data(), defLabel.data(), text.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xmessage", nullptr, nullptr, argv, environ) != 0) return 0;
    int status = 0;
    // A signal may interrupt the wait, which is then taken up again; any other failure counts as
    // no answer.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 0;
    if (!WIFEXITED(status)) return 0;
    const int answer = WEXITSTATUS(status);
    // An exit code that is not one of the offered ids is treated as no answer.
    return std::find(data.buttons.begin(), data.buttons.end(), answer) != data.buttons.end()
               ? answer
               : 0;
}

} // namespace

// Returns the id of the button chosen, or 0 for an unknown type, a failed creation or a box that
// ended without an answer. The call blocks, so the text and caption need to live no longer than
// the call.
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType)
{
    MessageBoxData data{lpText != nullptr ? lpText : u"", uType, {}};
    switch (uType & MB_TYPEMASK) {
    case MB_OK: data.buttons = {IDOK}; break;
    case MB_OKCANCEL: data.buttons = {IDOK, IDCANCEL}; break;
    case MB_ABORTRETRYIGNORE: data.buttons = {IDABORT, IDRETRY, IDIGNORE}; break;
    case MB_YESNOCANCEL: data.buttons = {IDYES, IDNO, IDCANCEL}; break;
    case MB_YESNO: data.buttons = {IDYES, IDNO}; break;
    case MB_RETRYCANCEL: data.buttons = {IDRETRY, IDCANCEL}; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
    }
    bool zh = PRIMARYLANGID(GetThreadUILanguage()) == LANG_CHINESE;
    // A null caption means "Error" in the thread's language; the string is kept here because the
    // template just points at it.
    const std::u16string caption = lpCaption != nullptr ? lpCaption : (zh ? u"错误" : u"Error");
    // Nothing of this process shows any more: a box there would end unseen.
    if (PresenterLost()) return MessageBoxApart(caption, data);
    // The size is provisional and there are no items: MessageBoxProc measures the text, resizes
    // the window and adds label and buttons. What matters here are the styles and the font.
    DIALOG_TEMPLATE_DESC tpl{DIALOG_TEMPLATE_SIGNATURE,
                             WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
                             WS_EX_DLGMODALFRAME,
                             0,
                             0,
                             100,
                             50,
                             caption.c_str(),
                             u"Segoe UI",
                             9,
                             nullptr,
                             0};
    INT_PTR r = RunModal(nullptr, &tpl, kMessageBoxId, hWnd, MessageBoxProc,
                         reinterpret_cast<LPARAM>(&data));
    // RunModal's -1 for a failed creation becomes 0, which is not the id of any button.
    return r <= 0 ? 0 : static_cast<int>(r);
}

HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName)
{
    static std::mutex lock;
    // Handles already given out, by module and number, so asking again returns the same icon.
    static auto* loaded = new std::map<std::pair<HINSTANCE, ULONG_PTR>, HICON>;
    if (!IS_INTRESOURCE(lpIconName)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    const auto id = reinterpret_cast<ULONG_PTR>(lpIconName);
    // Held through loading as well, so two threads asking for the same icon do not each make one.
    std::lock_guard<std::mutex> guard(lock);
    auto it = loaded->find({hInstance, id});
    if (it != loaded->end()) return it->second;
    HICON icon = nullptr;
    const int size = GetSystemMetrics(SM_CXICON);
    if (hInstance != nullptr) {
        icon = LoadIconImage(hInstance, lpIconName, size, size);
    } else {
        // Without a module the number names a system icon. Those four are drawn by the same code
        // as the message-box pictures, so they look alike.
        const UINT type = lpIconName == IDI_HAND          ? MB_ICONHAND
                          : lpIconName == IDI_QUESTION    ? MB_ICONQUESTION
                          : lpIconName == IDI_EXCLAMATION ? MB_ICONEXCLAMATION
                          : lpIconName == IDI_ASTERISK    ? MB_ICONASTERISK
                                                          : 0;
        if (type == 0) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        icon = MessageBoxIcon(type, size);
    }
    // A failure is not remembered, so a later call tries again.
    if (icon == nullptr) return nullptr;
    // Marked before it goes into the map, as several callers will hold this one handle.
    MarkIconShared(icon);
    loaded->emplace(std::make_pair(hInstance, id), icon);
    return icon;
}
