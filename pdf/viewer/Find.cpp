/*
 * Runs each text search on its own thread and shows the outcome on the window thread.
 * StartFindThread cancels and joins the previous search, stores what the new one needs in a
 * FindThreadData and starts SearchThreadProc, which posts progress tasks and at the end one
 * FindEndTask that owns the data and the thread handle. The search thread hands results over by
 * posting, because AbortFinding blocks the window thread until it ends. The find box's modify flag
 * carries state between searches: set, the next one starts afresh at the current page; clear, it
 * may go on from the last hit.
 */
#include "pdf/viewer/Find.h"

#include "pdf/base/AppPrefs.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/engine/ChmEngine.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/TextSearch.h"
#include "pdf/signing/ViewerDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/Toolbar.h"
#include "platform/sync/Threads.h"
#include "platform/ui/CommCtrl.h"

#include <cstdlib>
#include <map>
#include <memory>

namespace {

using HeapText = std::unique_ptr<WCHAR, decltype(&free)>;

constexpr const char* kSearchingText = "Searching %d of %d...";
constexpr std::chrono::milliseconds kProgressInterval{100};

// The number of each window's latest search (window thread only): a progress task of an
// earlier search, whose notification the newer search removed, must not stop the newer one.
std::map<const WindowInfo*, unsigned>& LatestSearches()
{
    static std::map<const WindowInfo*, unsigned> latest;
    return latest;
}
// Raised before use, so the first search is number 1; the 0 that a missing map entry yields
// matches no search until the counter wraps.
unsigned gSearchCount = 0;

// Does nothing without a toolbar. Match case is disabled along with the find buttons, since the
// running search reads that setting.
void EnableFindButtons(WindowInfo* win, bool enable)
{
    if (win->hwndToolbar == nullptr) return;
    for (int cmd : {CmdFindPrev, CmdFindNext, CmdMatchCase})
        SendMessageW(win->hwndToolbar, TB_ENABLEBUTTON, static_cast<WPARAM>(cmd),
                     enable ? TRUE : FALSE);
}

// The selected text, runs joined with a blank and white space normalised; null when none.
WCHAR* SelectedText(WindowInfo* win)
{
    // The string is normalised in place and belongs to the caller, who releases it with free.
    if (win->dm == nullptr || win->dm->textSelection == nullptr) return nullptr;
    WCHAR* text = win->dm->textSelection->ExtractText(u" ");
    if (text != nullptr) str::NormalizeWhitespace(text);
    return text;
}

bool HasShownSelection(const WindowInfo* win)
{
    return win->showSelection && win->dm != nullptr && win->dm->textSelection != nullptr &&
           win->dm->textSelection->result.len > 0;
}

class UpdateFindStatusTask : public UITask {
public:
    UpdateFindStatusTask(WindowInfo* win, NotificationWnd* wnd, unsigned search, int current,
                         int total)
        : m_win(win), m_wnd(wnd), m_search(search), m_current(current), m_total(total)
    {
        name = "UpdateFindStatusTask";
    }
    void Execute() override
    {
        // After a cancel the missing notification means nothing new, so the task ends before
        // looking for it.
        if (!IsWindowInfoValid(m_win) || m_win->findCanceled) return;
        if (LatestSearches()[m_win] != m_search) return;
        // The notification may be gone by now; its pointer is only compared here and used after it
        // was found in the list.
        if (m_win->notifications->Contains(m_wnd)) {
            m_wnd->UpdateProgress(m_current, m_total);
        } else {
            // The user closed the notification: that stops the search.
            m_win->findCanceled = true;
        }
    }

private:
    WindowInfo* m_win;
    NotificationWnd* m_wnd;
    unsigned m_search;
    int m_current;
    int m_total;
};

class FindEndTask : public UITask {
public:
    FindEndTask(WindowInfo* win, FindThreadData* ftd, TextSearch* hit, HANDLE thread, bool flag,
                bool loopedAround)
        : m_win(win), m_ftd(ftd), m_hit(hit), m_thread(thread), m_flag(flag),
          m_loopedAround(loopedAround)
    {
        name = "FindEndTask";
    }
    // The handle stays open for as long as this task exists, so Windows cannot give its value to a
    // newer thread and the comparison in Execute stays reliable.
    ~FindEndTask() override
    {
        delete m_ftd;
        CloseHandle(m_thread);
    }
    FindEndTask(const FindEndTask&) = delete;
    FindEndTask& operator=(const FindEndTask&) = delete;

    void Execute() override
    {
        // A closed window, or a newer search has started since.
        if (!IsWindowInfoValid(m_win)) {
            // The window no longer exists, so its address serves only as the map key.
            LatestSearches().erase(m_win);
            return;
        }
        if (m_win->findThread != m_thread) return;
        // The hit belongs to the document searched; another one shown since ends it quietly.
        if (m_win->dm != nullptr && m_win->dm == m_ftd->dm) {
            if (m_hit != nullptr) {
                ShowFoundText(m_win, m_hit, m_flag);
                m_ftd->EndStatus(true, m_loopedAround);
            } else {
                // Without a hit the old selection goes. m_flag then means canceled:
                // EndStatus(false, false) removes the notification, while a search that ran to its
                // end passes true and reports no matches.
                DeleteSelectionInfo(m_win, true);
                m_win->RepaintCanvas();
                m_ftd->EndStatus(false, !m_flag);
            }
        }
        // Cleared before the destructor closes the handle, so that AbortFinding does not wait on a
        // closed one.
        m_win->findThread = nullptr;
    }

private:
    WindowInfo* m_win;
    FindThreadData* m_ftd;
    TextSearch* m_hit;
    HANDLE m_thread;
    bool m_flag; // with a hit: the text was modified; without: the search was canceled
    bool m_loopedAround;
};

// Makes up to two passes, the second from the document's far end, then hands ftd over to the end
// task. After that post ftd must not be touched here.
DWORD SearchThreadProc(void* data)
{
    auto* ftd = static_cast<FindThreadData*>(data);
    // The window thread joins this thread before it closes the document or the window, so the
    // document and its search stay for as long as the thread runs.
    DisplayModel* dm = ftd->dm;
    TextSearch* search = dm->textSearch;
    const bool forward = ftd->direction == kFindForward;
    search->SetDirection(forward);

    const long passedBefore = search->PagesPassed();
    bool found = false;
    // Changed text, or a last hit scrolled out of view, starts at the page the user is looking at;
    // otherwise the search goes on right after the last hit.
    if (ftd->wasModified || !ftd->lastHitVisible) {
        search->SetText(ftd->text);
        found = search->FindStartingAtPage(ftd->startPage, ftd);
    } else {
        found = search->FindNext(ftd) != nullptr;
    }

    bool loopedAround = false;
    if (!found && !ftd->IsCanceled()) {
        // Going forward in 20 pages from page 5, the second pass starts at page 1; going backward
        // it starts at page 20. Changed text that already started at that page skips the pass,
        // which would repeat the first.
        const int from = forward ? 1 : dm->PageCount();
        if (!ftd->wasModified || from != ftd->startPage) {
            search->SetText(ftd->text);
            found = search->FindStartingAtPage(from, ftd);
            loopedAround = found;
        }
    }

    // A search through many pages parsed their objects: what nothing holds goes back, so that
    // the memory a search leaves does not grow with the document.
    if (search->PagesPassed() - passedBefore > kPagesMeasuredAtOnce)
        if (auto* pdf = dynamic_cast<PdfEngineImpl*>(dm->Engine())) pdf->GiveBackObjectsRead();

    // The end task tells this search from a newer one by the handle the window stored.
    HANDLE self = nullptr;
    // The new thread can get here before CreateThread's result is stored. Waiting also keeps the
    // end task from deleting ftd while StartFindThread still writes to it.
    while ((self = ftd->thread.load()) == nullptr)
        SleepEx(1, FALSE);

    // Read once, so that the choice of task and its flag agree even if a cancel arrives in
    // between. A hit found by a canceled search is dropped.
    const bool canceled = ftd->IsCanceled();
    WindowInfo* win = ftd->win;
    if (canceled || !found)
        uitask::Post(new FindEndTask(win, ftd, nullptr, self, canceled, false));
    else
        uitask::Post(new FindEndTask(win, ftd, search, self, ftd->wasModified, loopedAround));
    return 0;
}

} // namespace

// Takes over text, which the destructor releases with free.
FindThreadData::FindThreadData(WindowInfo* win, int direction, bool wasModified, WCHAR* text)
    : win(win), direction(direction), wasModified(wasModified), text(text)
{
}

FindThreadData::~FindThreadData()
{
    free(text);
}

// Runs before the thread is created, so wnd is set by the time the search reads it. Without
// progress wnd stays null, and ReportProgress and the status text are skipped.
void FindThreadData::BeginStatus(bool showProgress)
{
    if (showProgress && win->hwndCanvas != nullptr) {
        wnd = new NotificationWnd(win->notifications, true, true, false,
                                  TranslateString(kSearchingText));
        wnd->Create(win->hwndCanvas, u"");
        win->notifications->Add(wnd, NG_FIND_PROGRESS);
    }
    EnableFindButtons(win, false);
}

void FindThreadData::ReportProgress(int current, int total)
{
    if (wnd == nullptr || IsCanceled()) return;
    // Each report repaints the notification, and pages go by far faster than anyone reads: the
    // first at once, then ten a second at most.
    const auto now = std::chrono::steady_clock::now();
    if (reported && now - lastReport < kProgressInterval) return;
    reported = true;
    lastReport = now;
    uitask::Post(new UpdateFindStatusTask(win, wnd, search, current, total));
}

bool FindThreadData::IsCanceled()
{
    // Under the lock the window cannot leave the list, and it is freed only after it has left.
    std::lock_guard<std::mutex> guard(WindowListLock());
    // The order matters: findCanceled is a member of the window and may be read only once the
    // window is known to exist.
    return !IsWindowInfoValid(win) || win->findCanceled.load();
}

// The two flags select the outcome: found, found after starting over (highlighted, with a beep),
// not found (false, true), or stopped (false, false), which removes the notification. A hit on a
// page labelled "vii" after starting over reads "Found text at page vii (again)".
void FindThreadData::EndStatus(bool found, bool loopedAround)
{
    // Comes before the early return, so the buttons are enabled again even when no notification
    // was shown or the user closed it.
    EnableFindButtons(win, true);
    if (wnd == nullptr || !win->notifications->Contains(wnd)) return;

    HeapText text(nullptr, &free);
    if (found) {
        const int page = win->dm->textSearch->result.len > 0 ? win->dm->textSearch->result.pages[0]
                                                             : win->dm->CurrentPageNo();
        HeapText label(win->dm->Engine()->GetPageLabel(page), &free);
        const char* fmt = loopedAround ? "Found text at page %s (again)" : "Found text at page %s";
        text.reset(str::Format(TranslateString(fmt), label ? label.get() : u""));
        if (loopedAround) MessageBeep(MB_ICONINFORMATION);
    } else if (loopedAround) {
        text.reset(str::Dup(TranslateString("No matches were found")));
    } else {
        win->notifications->RemoveNotification(wnd);
        wnd = nullptr;
        return;
    }
    wnd->highlight = found && loopedAround;
    wnd->hasProgress = false;
    SetWindowTextW(wnd->hwnd, text.get());
    wnd->ResizeToText(text.get(), false);
    InvalidateRect(wnd->hwnd, nullptr, FALSE);
    // The progress form has no end of its own; the timeout starts only with the final text.
    SetTimer(wnd->hwnd, kNotificationTimeoutTimer, kNotificationTimeoutMs, nullptr);
}

// Callers rely on a true result to use dm, its textSearch and its engine without further null
// tests.
bool IsSearchable(const WindowInfo* win)
{
    if (win->dm == nullptr || win->dm->textSearch == nullptr) return false;
    if (win->dm->engineType == kEngineTypeChm) return false;
    return win->dm->Engine() != nullptr && !win->dm->Engine()->IsImageDocument();
}

// Blocks the window thread, so the search thread must not wait for that thread, for instance by
// sending it a message. findThread keeps its value: the end task already posted still matches it,
// unless StartFindThread replaces it first.
void AbortFinding(WindowInfo* win)
{
    if (win->findThread != nullptr) {
        win->findCanceled = true;
        WaitForSingleObject(win->findThread, INFINITE);
    }
    // Also after a search that the closed notification stopped: the next one starts clean.
    win->findCanceled = false;
}

void StartFindThread(WindowInfo* win, int direction, bool noProgress)
{
    if (!IsSearchable(win) || win->findBox == nullptr) return;
    // Comes first because the code below reads textSearch, which a running search changes.
    AbortFinding(win);
    // Status texts of earlier searches, newest first.
    for (size_t i = win->notifications->wnds.Size(); i > 0; i--) {
        NotificationWnd* wnd = win->notifications->wnds[i - 1];
        if (wnd->groupId == NG_FIND_PROGRESS) win->notifications->RemoveNotification(wnd);
    }

    const bool wasModified = SendMessageW(win->findBox, EM_GETMODIFY, 0, 0) != 0;
    auto ftd =
        std::make_unique<FindThreadData>(win, direction, wasModified, win::GetText(win->findBox));
    SendMessageW(win->findBox, EM_SETMODIFY, FALSE, 0);
    // With an empty box the earlier search is already stopped and its status removed; the
    // unique_ptr frees the new data.
    if (ftd->text == nullptr || ftd->text[0] == 0) return;

    DisplayModel* dm = win->dm;
    ftd->dm = dm;
    // Layout is read here, on the window thread, and stored. A last hit outside 1 to PageCount, or
    // on a page with no visible part, counts as not visible.
    ftd->startPage = dm->CurrentPageNo();
    const int lastHit = dm->textSearch->CurrentPage();
    PageInfo info;
    ftd->lastHitVisible = lastHit >= 1 && lastHit <= dm->PageCount() &&
                          dm->PageInfoSnapshot(lastHit, &info) && info.visibleRatio > 0;

    ftd->search = ++gSearchCount;
    LatestSearches()[win] = ftd->search;
    ftd->BeginStatus(!noProgress);
    // From here on the end task of an earlier search no longer matches and leaves this one's
    // status alone.
    win->findThread = nullptr;
    FindThreadData* data = ftd.release();
    HANDLE thread = CreateThread(nullptr, 0, SearchThreadProc, data, 0, nullptr);
    // No thread took the data over, so it is ended and deleted here.
    if (thread == nullptr) {
        data->EndStatus(false, false);
        delete data;
        return;
    }
    // The window's copy is set before the handle is published, because the end task compares the
    // two. After the store the data belongs to the search thread.
    win->findThread = thread;
    data->thread.store(thread);
}

void ShowFoundText(WindowInfo* win, TextSearch* hit, bool wasModified)
{
    const TextSel& result = hit->result;
    if (result.len <= 0 || result.pages == nullptr || result.rects == nullptr) return;
    DisplayModel* dm = win->dm;
    const int page = result.pages[0];
    const float zoom = dm->GetZoomVirtual();
    // Changed text moves to the hit's page even if that page is partly visible, as do the two fit
    // zooms; otherwise a page already shown is not jumped to, and scrolling to the hit is enough.
    if (wasModified || !dm->PageShown(page) || zoom == ZOOM_FIT_PAGE || zoom == ZOOM_FIT_CONTENT)
        dm->GoToPage(page, 0, wasModified);
    dm->textSelection->CopyFrom(*hit);
    UpdateTextSelection(win, false);
    dm->ShowResultRectToScreen(&hit->result);
    win->RepaintCanvas();
}

void OnFindCommand(WindowInfo* win)
{
    if (win->dm == nullptr) return;
    if (win->dm->engineType == kEngineTypeChm) {
        // A help file is searched by its own engine, so the find box and the search thread stay
        // out of it.
        static_cast<ChmEngine*>(win->dm->Engine())->FindInCurrentPage();
        return;
    }
    if (!IsSearchable(win) || win->findBox == nullptr) return;

    // The selection is offered only when the box is empty, so typed text is not overwritten.
    if (HasShownSelection(win) && GetWindowTextLengthW(win->findBox) == 0) {
        HeapText selection(SelectedText(win), &free);
        if (selection) {
            SetWindowTextW(win->findBox, selection.get());
            // Text set by code does not count as an edit, so the flag is set by hand to make the
            // next search start afresh.
            SendMessageW(win->findBox, EM_SETMODIFY, TRUE, 0);
        }
    }

    if (ToolbarShown() && !win->fullscreen && win->presentation == 0 &&
        IsToolbarBoxShown(win->findBox)) {
        if (GetFocus() == win->findBox)
            SendMessageW(win->findBox, WM_SETFOCUS, 0, 0);
        else
            SetFocus(win->findBox);
        return;
    }

    HeapText previous(win::GetText(win->findBox), &free);
    const bool wasChecked =
        SendMessageW(win->hwndToolbar, TB_ISBUTTONCHECKED, CmdMatchCase, 0) != 0;
    bool matchCase = wasChecked;
    HeapText text(Dialog_Find(win->hwndFrame, previous.get(), &matchCase), &free);
    // Null leaves the box and the case setting as they were.
    if (!text) return;
    SetWindowTextW(win->findBox, text.get());
    SendMessageW(win->findBox, EM_SETMODIFY, TRUE, 0);
    // The new text may have started a search as it was set; the case changes only between them.
    AbortFinding(win);
    if (matchCase != wasChecked) {
        // Checking the button by message does not raise its command, so the search's own setting
        // is changed here as well.
        SendMessageW(win->hwndToolbar, TB_CHECKBUTTON, CmdMatchCase, matchCase ? TRUE : FALSE);
        win->dm->textSearch->SetSensitive(matchCase);
    }
    StartFindThread(win, kFindForward, false);
}

void FindSelectedText(WindowInfo* win, int direction)
{
    if (!IsSearchable(win) || !HasShownSelection(win) || win->findBox == nullptr) return;
    HeapText selection(SelectedText(win), &free);
    if (!selection || selection.get()[0] == 0) return;
    SetWindowTextW(win->findBox, selection.get());
    // Setting the text may have started a search, which must end before SetLastResult changes the
    // shared textSearch.
    AbortFinding(win);
    SendMessageW(win->findBox, EM_SETMODIFY, FALSE, 0);
    // Makes the selection the last hit. With the modify flag cleared and its page visible, the
    // search goes on from there.
    win->dm->textSearch->SetLastResult(win->dm->textSelection);
    StartFindThread(win, direction, false);
}

void OnFindNextCommand(WindowInfo* win, int direction)
{
    if (!IsSearchable(win) || win->hwndToolbar == nullptr) return;
    const int cmd = direction == kFindForward ? CmdFindNext : CmdFindPrev;
    // BeginStatus disables these buttons, so a repeated key press does not restart a search that
    // is still running.
    if (SendMessageW(win->hwndToolbar, TB_ISBUTTONENABLED, static_cast<WPARAM>(cmd), 0) == 0)
        return;
    StartFindThread(win, direction, false);
}

void OnMatchCaseCommand(WindowInfo* win)
{
    if (IsSearchable(win) && win->hwndToolbar != nullptr) {
        const bool checked =
            SendMessageW(win->hwndToolbar, TB_ISBUTTONCHECKED, CmdMatchCase, 0) != 0;
        if (checked != win->dm->textSearch->IsCaseSensitive()) {
            // Not under a running search's feet.
            AbortFinding(win);
            win->dm->textSearch->SetSensitive(checked);
        }
    }
    // Marks the text as changed although it is the same: hits under the old case setting no longer
    // count, and the next search starts at the current page.
    if (win->findBox != nullptr) SendMessageW(win->findBox, EM_SETMODIFY, TRUE, 0);
}
