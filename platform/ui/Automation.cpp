// Answers for dialogs when no person is at a display, and rendering windows to PNG files.
#include "platform/ui/Automation.h"

#include "platform/core/LastError.h"
#include "platform/ui/DialogTemplate.h"
#include "platform/ui/Presenter.h"
#include "platform/ui/UiInternal.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

using namespace ui_internal;

namespace {

// One answer serves one dialog: it is taken from the queue when the dialog is first seen. The id
// is a template id or one of the AUTOMATION_ selectors.
struct Answer {
    UINT dialogId;
    std::vector<AutomationAction> actions;
};

// Guards the answers, the log and the snapshot count. It is not recursive, so Log must not be
// called while it is held.
std::mutex g_lock;
std::deque<Answer> g_answers;
std::vector<std::string> g_log;
unsigned g_snapshotCount = 0;

// How far the automation has got with one open dialog. After a failed action the remaining ones
// are skipped; answered only decides the wording of the cancel line in the log.
struct Session {
    bool answered = false;
    std::vector<AutomationAction> actions;
    size_t next = 0;
    bool failed = false;
    int cancelAttempts = 0;
};
// Each thread handles only its own dialogs, so this map needs no lock. RunAutomationStep drops
// entries whose window is gone, so a new dialog that gets an old handle value starts afresh.
thread_local std::map<HWND, Session> t_sessions;

void Log(std::string line)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_log.push_back(std::move(line));
}

std::string Name(UINT id)
{
    if (id == AUTOMATION_MENU) return "menu";
    return id == AUTOMATION_MESSAGE_BOX ? std::string("msgbox") : std::to_string(id);
}

bool ClassIs(HWND h, const char16_t* name)
{
    WCHAR buf[64];
    int n = GetClassNameW(h, buf, 64);
    return SameName(std::u16string_view(buf, static_cast<size_t>(n)), name);
}

// With id 0 the first visible direct child of one of the classes is taken, in window order,
// whatever the order of the classes. A given id is used as it is, without a check of class or
// visibility.
HWND FindControl(HWND hDlg, int id, std::initializer_list<const char16_t*> classes)
{
    if (id != 0) return GetDlgItem(hDlg, id);
    for (HWND h = GetWindow(hDlg, GW_CHILD); h != nullptr; h = GetWindow(h, GW_HWNDNEXT))
        for (const char16_t* c : classes)
            if (ClassIs(h, c) && IsWindowVisible(h)) return h;
    return nullptr;
}

// The first obstacle found is the one reported: a control both hidden and disabled gives "hidden".
bool Usable(HWND h, std::string* why)
{
    if (h == nullptr) {
        *why = "no such control";
        return false;
    }
    if (!IsWindowVisible(h)) {
        *why = "hidden";
        return false;
    }
    if (!IsWindowEnabled(h)) {
        *why = "disabled";
        return false;
    }
    return true;
}

// Carries out one action as a person would; false with the reason when a person could not.
bool Perform(HWND hDlg, const AutomationAction& a, std::string* what, std::string* why)
{
    // Each case fills what before it can fail, so the log names the action in both outcomes. Most
    // input is sent, not posted, so the dialog has handled it by the time the case returns.
    switch (a.step) {
    case AutomationStep::ChooseRow: {
        HWND list = FindControl(hDlg, a.nControlId, {u"ListBox", u"ComboBox"});
        *what = "row " + std::to_string(a.nValue);
        if (!Usable(list, why)) return false;
        bool combo = ClassIs(list, u"ComboBox");
        LRESULT count = SendMessageW(list, combo ? CB_GETCOUNT : LB_GETCOUNT, 0, 0);
        // Rows count from 0: a list of 3 rows takes 0 to 2. An error answer of -1 to the count
        // message refuses every row too.
        if (a.nValue < 0 || a.nValue >= count) {
            *why = "the list has " + std::to_string(count) + " rows";
            return false;
        }
        SetFocus(list);
        SendMessageW(list, combo ? CB_SETCURSEL : LB_SETCURSEL, static_cast<WPARAM>(a.nValue), 0);
        // Setting a selection by message does not notify the parent, so the notification a click
        // would cause is sent by hand. A list box without LBS_NOTIFY would not send one for a
        // click either. The id is asked of the control because the action's own id may be 0.
        if (combo || (GetWindowLongW(list, GWL_STYLE) & LBS_NOTIFY))
            SendMessageW(hDlg, WM_COMMAND,
                         MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(list)),
                                    combo ? CBN_SELCHANGE : LBN_SELCHANGE),
                         reinterpret_cast<LPARAM>(list));
        return true;
    }
    case AutomationStep::TypeText: {
        HWND edit = FindControl(hDlg, a.nControlId, {u"Edit"});
        // Never the text itself: it may be a PIN.
        *what = "type " + std::to_string(a.nControlId) + " (" + std::to_string(a.text.size()) +
                " characters)";
        if (!Usable(edit, why)) return false;
        if (GetWindowLongW(edit, GWL_STYLE) & ES_READONLY) {
            *why = "read-only";
            return false;
        }
        SetFocus(edit);
        // Selecting everything and sending a backspace clears the old content, so the new text
        // replaces it and is not added to it.
        SendMessageW(edit, EM_SETSEL, 0, -1);
        SendMessageW(edit, WM_CHAR, 0x08, 0);
        // One message goes out for each UTF-16 unit, so a character outside the basic plane
        // arrives as two.
        for (char16_t c : a.text)
            SendMessageW(edit, WM_CHAR, c, 1);
        return true;
    }
    case AutomationStep::PressButton: {
        HWND button = GetDlgItem(hDlg, a.nControlId);
        *what = "press " + std::to_string(a.nControlId);
        if (!Usable(button, why)) return false;
        // The click goes to the button and not to the dialog, so a check box or radio button
        // changes its state as well as notifying its parent.
        SendMessageW(button, BM_CLICK, 0, 0);
        return true;
    }
    case AutomationStep::PressKey:
        *what = "key " + std::to_string(a.nValue);
        // The key goes to the focus and not to a control of hDlg, so an earlier action that moves
        // the focus decides who gets it.
        if (!DeliverKeyInput(static_cast<UINT>(a.nValue))) {
            *why = "no window has the focus";
            return false;
        }
        return true;
    case AutomationStep::Close:
        *what = "close";
        // Posted, unlike the other actions, so it takes effect when the thread next handles its
        // messages, after this step has returned.
        PostMessageW(hDlg, WM_SYSCOMMAND, SC_CLOSE, 0);
        return true;
    case AutomationStep::Inspect:
        *what = "inspect";
        if (a.inspect) a.inspect(hDlg);
        return true;
    }
    return false;
}

// The way out a person takes who does not answer: Cancel, then the close box, then the end.
void Cancel(HWND hDlg, UINT id, Session& s)
{
    // Each call tries a stronger way than the last, because a dialog may ignore the earlier ones.
    int attempt = s.cancelAttempts++;
    if (attempt == 0) {
        // A message box may have no Cancel button. A Yes/No box is then answered No, and a box
        // with only OK is answered OK.
        int button = IDCANCEL;
        if (id == AUTOMATION_MESSAGE_BOX && GetDlgItem(hDlg, IDCANCEL) == nullptr)
            button = GetDlgItem(hDlg, IDNO) != nullptr ? IDNO : IDOK;
        HWND b = GetDlgItem(hDlg, button);
        // Sent to the dialog directly, so it also arrives when the template has no Cancel button;
        // b is then null.
        SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(button), BN_CLICKED),
                     reinterpret_cast<LPARAM>(b));
    } else if (attempt == 1) {
        SendMessageW(hDlg, WM_CLOSE, 0, 0);
    } else {
        EndDialog(hDlg, IDCANCEL);
        // EndDialog only asks a modal loop to finish. With no such loop on this thread the window
        // has to be destroyed here.
        if (CurrentQueue()->modalDepth == 0) DestroyWindow(hDlg);
    }
}

// Finds a visible, enabled dialog of this thread, the active one first and then in the order of
// the top-level windows. The check for WS_DISABLED passes over an owner that a modal dialog has
// disabled, so the inner dialog is answered first. Dialogs marked with the passive property are
// left alone.
HWND DialogNeedingAnswer()
{
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    auto candidate = [&](HWND h) {
        WindowPtr w = FindWindowQuiet(h);
        return w && w->isDialog && w->threadId == q->threadId && (w->style & WS_VISIBLE) &&
               !(w->style & WS_DISABLED) && GetPropW(h, AUTOMATION_PASSIVE_PROP) == nullptr;
    };
    if (q->active != nullptr && candidate(q->active)) return q->active;
    for (HWND h : TopLevelWindows())
        if (candidate(h)) return h;
    return nullptr;
}

void Snapshot(HWND hDlg, UINT id)
{
    // Read once for the process; later changes to the variable have no effect.
    static const char* dir = std::getenv("ZELVANE_UI_SNAPSHOTS");
    if (dir == nullptr || *dir == '\0') return;
    unsigned n;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The count runs across all dialogs and threads, so a dialog shown twice gets two files,
        // such as dialog-101-1.png and dialog-101-2.png. The lock is released before rendering
        // because a failure is logged, and Log takes it again.
        n = ++g_snapshotCount;
    }
    std::string path = std::string(dir) + "/dialog-" + Name(id) + "-" + std::to_string(n) + ".png";
    if (!RenderWindowToPng(hDlg, path.c_str())) Log(Name(id) + ": snapshot failed: " + path);
}

// Runs at the first automation step, so answers queued by code before that step stand ahead of
// those from the script.
void LoadScriptOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const char* script = std::getenv("ZELVANE_UI_SCRIPT");
        if (script != nullptr && *script != '\0' && !QueueAutomationScript(script))
            Log("ZELVANE_UI_SCRIPT: syntax error, ignored");
    });
}

} // namespace

AutomationAction ChooseRow(int nRow, int nControlId)
{
    // The row comes first in the call, but the control id comes first in the action. Control 0
    // stands for the first visible list or combo box.
    return AutomationAction{AutomationStep::ChooseRow, nControlId, nRow, {}, {}};
}

AutomationAction TypeText(int nControlId, std::u16string text)
{
    return AutomationAction{AutomationStep::TypeText, nControlId, 0, std::move(text), {}};
}

AutomationAction PressButton(int nButtonId)
{
    return AutomationAction{AutomationStep::PressButton, nButtonId, 0, {}, {}};
}

AutomationAction PressKey(UINT vk)
{
    return AutomationAction{AutomationStep::PressKey, 0, static_cast<int>(vk), {}, {}};
}

AutomationAction CloseDialog()
{
    return AutomationAction{AutomationStep::Close, 0, 0, {}, {}};
}

// The function runs on the dialog's thread with g_lock free, so it may read the log or queue
// further answers. The script syntax has no form for this action.
AutomationAction InspectDialog(std::function<void(HWND)> fn)
{
    return AutomationAction{AutomationStep::Inspect, 0, 0, {}, std::move(fn)};
}

// Answers that fit the same dialog are used in the order they were queued.
void QueueAutomationAnswer(UINT uDialogId, std::vector<AutomationAction> actions)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_answers.push_back(Answer{uDialogId, std::move(actions)});
}

// A dialog that has already taken its answer keeps it and carries on.
void ClearAutomationAnswers()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_answers.clear();
}

size_t GetQueuedAutomationAnswerCount()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_answers.size();
}

std::vector<std::string> GetAutomationLog()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_log;
}

void ClearAutomationLog()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_log.clear();
}

bool IsHeadless()
{
    return !PresenterActive();
}

bool DisplayLost()
{
    return PresenterLost();
}

// Entries are separated by ';' and actions by ','. "101:row=2,press=ok;msgbox:press=yes" queues
// two answers: dialog 101 gets row 2 and then OK, and the next message box gets Yes. One error
// anywhere returns false with nothing queued.
bool QueueAutomationScript(const std::string& script)
{
    // Splits at an unescaped separator, resolving the escapes.
    auto split = [](const std::string& s, char sep) {
        // Starts with one empty part, so empty input gives one part and not none. That is why
        // "101:" with no action is refused: its single empty action matches no key.
        std::vector<std::string> parts(1);
        for (size_t i = 0; i < s.size(); ++i) {
            // The backslash is kept with its character, because the script is split first at ';'
            // and then at ','. Only unescape, used on typed text, removes it. A lone backslash at
            // the end is an ordinary character.
            if (s[i] == '\\' && i + 1 < s.size()) {
                parts.back() += s.substr(i, 2);
                ++i;
            } else if (s[i] == sep) {
                parts.emplace_back();
            } else {
                parts.back() += s[i];
            }
        }
        return parts;
    };
    auto unescape = [](const std::string& s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i)
            out += (s[i] == '\\' && i + 1 < s.size()) ? s[++i] : s[i];
        return out;
    };
    auto number = [](const std::string& s, int* v) {
        // Nine digits at most keep the value within an int, as 999999999 is below 2147483647.
        // Signs, spaces and hex are refused.
        if (s.empty() || s.size() > 9) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        *v = std::atoi(s.c_str());
        return true;
    };
    std::vector<Answer> parsed;
    for (const std::string& entry : split(script, ';')) {
        // Allows a ';' at the end of the script or two in a row.
        if (entry.empty()) continue;
        // Only the first colon separates, so typed text may contain more of them.
        size_t colon = entry.find(':');
        if (colon == std::string::npos) return false;
        std::string sel = entry.substr(0, colon);
        Answer answer{0, {}};
        int id;
        if (sel == "*")
            answer.dialogId = AUTOMATION_ANY_DIALOG;
        else if (sel == "msgbox")
            answer.dialogId = AUTOMATION_MESSAGE_BOX;
        else if (sel == "menu")
            answer.dialogId = AUTOMATION_MENU;
        else if (number(sel, &id) && id > 0 && id <= 0xFFFF)
            answer.dialogId = static_cast<UINT>(id);
        else
            return false;
        for (const std::string& raw : split(entry.substr(colon + 1), ',')) {
            std::string key = raw, value;
            // Only the first '=' separates as well; later ones stay in the value.
            size_t eq = raw.find('=');
            if (eq != std::string::npos) {
                key = raw.substr(0, eq);
                value = raw.substr(eq + 1);
            }
            int a = 0, b = 0;
            if (key == "row") {
                size_t slash = value.find('/');
                // "row=2" picks row 2 of the first list, with b left at 0, and "row=1003/2" picks
                // row 2 of control 1003.
                if (slash == std::string::npos ? !number(value, &a)
                                               : !number(value.substr(0, slash), &b) ||
                                                     !number(value.substr(slash + 1), &a))
                    return false;
                answer.actions.push_back(ChooseRow(a, b));
            } else if (key == "type") {
                size_t slash = value.find('/');
                // The control id is required here, though it may be 0 for the first visible edit
                // field. Only the first slash separates, so "type=5/a/b" types "a/b" into control
                // 5.
                if (slash == std::string::npos || !number(value.substr(0, slash), &b)) return false;
                answer.actions.push_back(TypeText(b, FromUtf8(unescape(value.substr(slash + 1)))));
            } else if (key == "press") {
                static const std::pair<const char*, int> names[] = {
                    {"ok", IDOK},       {"cancel", IDCANCEL}, {"abort", IDABORT},
                    {"retry", IDRETRY}, {"ignore", IDIGNORE}, {"yes", IDYES},
                    {"no", IDNO}};
                // Takes a button id or one of the names; "press=ok" and "press=1" mean the same
                // button.
                bool found = number(value, &b);
                for (const auto& [n, v] : names)
                    if (value == n) {
                        b = v;
                        found = true;
                    }
                if (!found) return false;
                answer.actions.push_back(PressButton(b));
            } else if (key == "key") {
                // Other keys are given as decimal virtual-key codes up to 255, so "key=27" equals
                // "key=escape".
                if (value == "enter")
                    a = VK_RETURN;
                else if (value == "escape")
                    a = VK_ESCAPE;
                else if (value == "tab")
                    a = VK_TAB;
                else if (!number(value, &a) || a > 0xFF)
                    return false;
                answer.actions.push_back(PressKey(static_cast<UINT>(a)));
            } else if (key == "close" && value.empty()) {
                answer.actions.push_back(CloseDialog());
            } else {
                return false;
            }
        }
        parsed.push_back(std::move(answer));
    }
    // Locked only now that the whole script has parsed, so its answers enter the queue together
    // and in order.
    std::lock_guard<std::mutex> guard(g_lock);
    for (Answer& a : parsed)
        g_answers.push_back(std::move(a));
    return true;
}

namespace ui_internal {

// The first fitting answer in the queue wins, not the most exact one: with "*" queued ahead of
// "101", dialog 101 takes the "*" answer. The answer is removed, so each is used once.
bool TakeAutomationAnswer(UINT uId, std::vector<AutomationAction>* actions)
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto it = g_answers.begin(); it != g_answers.end(); ++it)
        // A menu is not a dialog: "any dialog" answers do not reach it.
        if (it->dialogId == uId ||
            (it->dialogId == AUTOMATION_ANY_DIALOG && uId != AUTOMATION_MENU)) {
            *actions = std::move(it->actions);
            g_answers.erase(it);
            return true;
        }
    return false;
}

void LogAutomation(std::string line)
{
    Log(std::move(line));
}

// Does at most one thing for one dialog and returns true if it did, so the caller can handle
// messages between steps. False means that no dialog is waiting, that a person at the display is
// to go on, or that every way to cancel has been tried.
bool RunAutomationStep()
{
    LoadScriptOnce();
    for (auto it = t_sessions.begin(); it != t_sessions.end();)
        it = IsWindow(it->first) ? std::next(it) : t_sessions.erase(it);
    HWND hDlg = DialogNeedingAnswer();
    if (hDlg == nullptr) return false;
    UINT id = GetDialogTemplateId(hDlg);
    auto found = t_sessions.find(hDlg);
    if (found == t_sessions.end()) {
        Session s;
        s.answered = TakeAutomationAnswer(id, &s.actions);
        found = t_sessions.emplace(hDlg, std::move(s)).first;
        // Taken once, before the first action, so the picture shows the dialog as it opened.
        Snapshot(hDlg, id);
    }
    Session& s = found->second;
    if (!s.failed && s.next < s.actions.size()) {
        // The index moves on before the action runs. If the action opens another dialog and leads
        // back into this function, the same action is not repeated.
        const AutomationAction& a = s.actions[s.next++];
        std::string what, why;
        if (Perform(hDlg, a, &what, &why)) {
            Log(Name(id) + ": " + what);
        } else {
            Log(Name(id) + ": " + what + " failed: " + why);
            s.failed = true;
        }
        return true;
    }
    // On a display the person answers what no script does (or finishes what one began).
    if (PresenterActive()) return false;
    // After Cancel, close and EndDialog there is nothing stronger left. Returning false keeps a
    // dialog that still stands from occupying the caller forever.
    if (s.cancelAttempts >= 3) return false;
    // Logged with the first attempt only. A dialog still open after its last action ends up here
    // too, so an answer has to finish with an action that closes the dialog.
    if (s.cancelAttempts == 0)
        Log(Name(id) + (s.failed     ? ": cancelled (answer failed)"
                        : s.answered ? ": cancelled (answer ended)"
                                     : ": cancelled (no answer)"));
    Cancel(hDlg, id, s);
    return true;
}

} // namespace ui_internal

// Paints the whole top-level window and then copies out the part that hWnd covers, so a single
// control can be rendered too. Only the thread that owns the window may call it, since painting
// runs its window procedures.
BOOL RenderWindowToPng(HWND hWnd, const char* pszPath)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return FALSE;
    if (pszPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (w->threadId != CurrentThreadId()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return FALSE;
    }
    HWND root = GetAncestor(hWnd, GA_ROOT);
    WindowPtr r = FindWindowObject(root);
    if (!r) return FALSE;
    // Painted even when hidden: a person may want to see a dialog that is not on screen.
    DWORD visible = r->style & WS_VISIBLE;
    // The bit is set directly and not through ShowWindow, so the window does not really appear and
    // gets no show messages.
    r->style |= WS_VISIBLE;
    RedrawWindow(root, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    // Puts back only the visible bit, so other style changes made while painting are kept.
    r->style = (r->style & ~WS_VISIBLE) | visible;
    cairo_surface_t* surface = TopLevelSurface(r);
    if (surface == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    cairo_surface_flush(surface);
    RECT area = w->rcWindow;
    // Turns screen coordinates into positions on the root's surface: with the root at (100, 50)
    // and the control at (120, 80), the area starts at (20, 30).
    OffsetRect(&area, -r->rcWindow.left, -r->rcWindow.top);
    // A window without width or height gives an image one pixel wide or high, since an empty image
    // cannot be written as PNG.
    cairo_surface_t* part = cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(1, Width(area)),
                                                       std::max(1, Height(area)));
    cairo_t* cr = cairo_create(part);
    // The negative offset brings the top left corner of the area to (0, 0) of the new image.
    cairo_set_source_surface(cr, surface, -area.left, -area.top);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Cairo keeps an error in the surface, so this status also reports a failure to create the
    // image.
    cairo_status_t st = cairo_surface_write_to_png(part, pszPath);
    cairo_surface_destroy(part);
    if (st != CAIRO_STATUS_SUCCESS) {
        SetLastError(ERROR_CANTWRITE);
        return FALSE;
    }
    return TRUE;
}

// Makes no sound but leaves a line in the automation log, such as "beep 0x40" for type 0x40.
BOOL MessageBeep(UINT uType)
{
    char line[32];
    std::snprintf(line, sizeof(line), "beep 0x%X", uType);
    Log(line);
    return TRUE;
}
