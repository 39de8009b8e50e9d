/*
 * Links places in a PDF with lines of its source, in both directions. RunInverseSearch turns a
 * point on the canvas into a source position and starts an editor command; ShowForwardSearchResult
 * takes the outcome of a lookup from source to page and marks it or explains the failure. Both
 * share the window's forward search mark and clear it first. The synchroniser hangs on the window
 * as pdfSync, is read through GetSynchronizer, and can be made by the installed hook or by the
 * first inverse search.
 */
#include "pdf/viewer/SourceSync.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/engine/InverseSearch.h"
#include "pdf/engine/Synchronizer.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/core/WinFile.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using HeapWText = std::unique_ptr<WCHAR, FreeDeleter>;

// Notifications of source synchronisation share one group: a new one replaces the last.
constexpr int kSyncNotificationGroup = 1;

// The window's hold on its synchroniser.
class WindowSync : public WindowSynchronizer {
public:
    // Takes ownership: deleting the window's pdfSync also deletes the synchroniser, so pointers
    // from GetSynchronizer end with it.
    explicit WindowSync(Synchronizer* sync) : sync(sync) {}
    std::unique_ptr<Synchronizer> sync;
};

void Notify(WindowInfo* win, const WCHAR* text)
{
    if (win->notifications == nullptr || text == nullptr) return;
    ShowNotification(*win->notifications, win->hwndCanvas, text, true, false,
                     kSyncNotificationGroup);
}

bool IsPdf(WindowInfo* win)
{
    return win->dm != nullptr && win->dm->engineType == kEngineTypePdf;
}

RectI Union(RectI a, RectI b)
{
    // Rectangles hold a corner and a size, so the far edges are compared and turned back into
    // sizes. {10,10,20,5} and {25,12,10,10} have right edges 30 and 35 and bottoms 15 and 22,
    // giving {10,10,25,12}.
    const int x = std::min(a.x, b.x), y = std::min(a.y, b.y);
    return RectI{x, y, std::max(a.x + a.dx, b.x + b.dx) - x, std::max(a.y + a.dy, b.y + b.dy) - y};
}

// Changes only the state; callers request the repaint themselves.
void ClearMark(WindowInfo* win)
{
    win->fwdSearchMark.show = false;
    win->fwdSearchMark.rects.Clear();
    win->fwdSearchMark.page = 0;
    win->fwdSearchMark.hideStep = 0;
}

} // namespace

Synchronizer* GetSynchronizer(WindowInfo* win)
{
    // The cast gives null both when nothing is held and when pdfSync is another kind of
    // WindowSynchronizer. Callers treat the two alike.
    auto* held = win != nullptr ? dynamic_cast<WindowSync*>(win->pdfSync) : nullptr;
    return held != nullptr ? held->sync.get() : nullptr;
}

bool CreateWindowSynchronizer(WindowInfo* win)
{
    if (win == nullptr || !IsPdf(win) || win->loadedFilePath == nullptr) return false;
    // The old synchroniser goes before the new one is tried, so a failed creation leaves the
    // window with none. RunInverseSearch can then try again.
    delete win->pdfSync;
    win->pdfSync = nullptr;
    Synchronizer* sync = nullptr;
    if (Synchronizer::Create(win->loadedFilePath, win->dm->Engine(), &sync) != PDFSYNCERR_SUCCESS)
        return false;
    win->pdfSync = new WindowSync(sync);
    return true;
}

// False means the search did not apply: access denied, plugin mode, not a PDF, no synchronisation
// file, or a point off the pages. True also covers failures met later, such as an unmapped
// position or a command that would not start.
bool RunInverseSearch(WindowInfo* win, int x, int y)
{
    if (!HasPermission(Perm_DiskAccess) || gPluginMode || !IsPdf(win)) return false;
    ClearMark(win);
    win->RepaintCanvas();

    // Creation is retried on each call until it succeeds. A missing file is passed over quietly,
    // as many PDFs have none, while one that exists but cannot be opened is reported.
    if (GetSynchronizer(win) == nullptr) {
        Synchronizer* sync = nullptr;
        const int rc = Synchronizer::Create(win->loadedFilePath, win->dm->Engine(), &sync);
        if (rc == PDFSYNCERR_SYNCFILE_NOTFOUND) return false;
        if (rc != PDFSYNCERR_SUCCESS) {
            Notify(win, TranslateString("Synchronization file cannot be opened"));
            return true;
        }
        delete win->pdfSync;
        win->pdfSync = new WindowSync(sync);
        // Finding a usable synchronisation file switches this preference on for the whole program,
        // which also enables the message below for a missing command.
        if (gGlobalPrefs != nullptr) gGlobalPrefs->EnableTeXEnhancements = true;
    }

    DisplayModel* dm = win->dm;
    const int pageNo = dm->GetPageNoByPoint(PointI{x, y});
    if (pageNo < 1 || pageNo > dm->PageCount()) return false;
    const PointD at = dm->CvtFromScreen(PointI{x, y}, pageNo);
    // Rounds to the nearest unit, where a bare cast would cut toward zero: 71.6 becomes 72, not
    // 71.
    const PointI pt{static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y))};

    WCHAR* rawSource = nullptr;
    UINT line = 0, col = 0;
    const int rc = GetSynchronizer(win)->PageToSource(pageNo, pt, &rawSource, &line, &col);
    // Owned before the result is checked, so the text is freed on the error path too.
    HeapWText source(rawSource);
    if (rc != PDFSYNCERR_SUCCESS) {
        Notify(win, TranslateString("No synchronization info at this position"));
        return true;
    }
    // A source moved together with the document is looked for beside it.
    if (!file::Exists(source.get())) {
        HeapWText dir(path::GetDir(win->loadedFilePath));
        HeapWText beside(dir ? path::Join(dir.get(), PathFileNamePart(source.get())) : nullptr);
        // For C:\old\ch1.tex and a document in D:\new, this tries D:\new\ch1.tex. If that is
        // missing as well, the recorded path stays and the command is still built with it.
        if (beside && !str::EqI(beside.get(), source.get()) && file::Exists(beside.get()))
            source = std::move(beside);
    }

    HeapWText pattern;
    // A command line set by the user wins; detection runs only when the setting is missing or
    // empty.
    if (gGlobalPrefs != nullptr && gGlobalPrefs->InverseSearchCmdLine != nullptr &&
        *gGlobalPrefs->InverseSearchCmdLine != 0)
        pattern.reset(str::Dup(gGlobalPrefs->InverseSearchCmdLine));
    else
        pattern.reset(AutoDetectInverseSearchCommands(nullptr));
    HeapWText cmd(pattern ? BuildInverseSearchCommand(pattern.get(), source.get(), line, col)
                          : nullptr);
    if (pattern && !cmd) {
        // The source's name cannot be given to a program safely.
        Notify(win, TranslateString("No synchronization info at this position"));
        return true;
    }
    if (cmd && *cmd != 0) {
        HeapWText exeDir(path::GetDir(HeapWText(GetExePath()).get()));
        HANDLE process = LaunchProcess(cmd.get(), exeDir.get());
        // Closing the handle does not end the started program; nothing here waits for it.
        if (process == nullptr)
            Notify(win, TranslateString("Cannot start inverse search command. Please check the "
                                        "command line in the settings."));
        else
            CloseHandle(process);
    } else if (gGlobalPrefs != nullptr && gGlobalPrefs->EnableTeXEnhancements) {
        Notify(win, TranslateString("Cannot start inverse search command. Please check the "
                                    "command line in the settings."));
    }
    return true;
}

// The ret code selects the message, but success needs at least one rectangle and a page within the
// document too. Success without these matches no case below and ends with the old mark cleared and
// no message. Both page and line are unsigned, hence %u in the texts.
void ShowForwardSearchResult(WindowInfo* win, const WCHAR* fileName, UINT line, UINT /*col*/,
                             int ret, UINT page, const Vec<RectI>& rects)
{
    ClearMark(win);
    DisplayModel* dm = win->dm;
    if (ret == PDFSYNCERR_SUCCESS && rects.Size() > 0 && dm != nullptr && page >= 1 &&
        static_cast<int>(page) <= dm->PageCount()) {
        ForwardSearchMark& mark = win->fwdSearchMark;
        // Starts from the first rectangle rather than an empty one, since joining with {0,0,0,0}
        // would stretch the result to the page's origin.
        RectI overall = rects.At(0);
        for (size_t i = 0; i < rects.Size(); ++i) {
            mark.rects.Append(rects.At(i));
            overall = Union(overall, rects.At(i));
        }
        mark.page = static_cast<int>(page);
        mark.show = true;
        mark.hideStep = 0;
        // Setting a timer that is already running under this id restarts it, so a new result gets
        // its full delay even when an older mark was about to fade.
        if (gGlobalPrefs == nullptr || !gGlobalPrefs->ForwardSearch.HighlightPermanent)
            SetTimer(win->hwndCanvas, kHideFwdSearchTimerId, kHideFwdSearchDelayMs, nullptr);

        int pages[1] = {static_cast<int>(page)};
        RectI found[1] = {overall};
        // Points into the two local arrays, so it is valid only within this block.
        const TextSel result{1, pages, found};
        // The page is brought into view first, then the rectangle. When the second call returns
        // false, a repaint is requested here so that the new mark is drawn.
        if (!dm->PageVisible(static_cast<int>(page))) dm->GoToPage(static_cast<int>(page), 0, true);
        if (!dm->ShowResultRectToScreen(&result)) win->RepaintCanvas();
        if (IsIconic(win->hwndFrame)) ShowWindow(win->hwndFrame, SW_RESTORE);
        return;
    }

    HeapWText text;
    switch (ret) {
    case PDFSYNCERR_SYNCFILE_NOTFOUND:
        text.reset(str::Dup(TranslateString("No synchronization file found")));
        break;
    case PDFSYNCERR_SYNCFILE_CANNOT_BE_OPENED:
        text.reset(str::Dup(TranslateString("Synchronization file cannot be opened")));
        break;
    case PDFSYNCERR_INVALID_PAGE_NUMBER:
        text.reset(str::Format(TranslateString("Page number %u inexistant"), page));
        break;
    case PDFSYNCERR_NO_SYNC_AT_LOCATION:
        text.reset(str::Dup(TranslateString("No synchronization info at this position")));
        break;
    case PDFSYNCERR_UNKNOWN_SOURCEFILE:
        text.reset(str::Format(TranslateString("Unknown source file (%s)"), fileName));
        break;
    case PDFSYNCERR_NORECORD_IN_SOURCEFILE:
        text.reset(
            str::Format(TranslateString("Source file %s has no synchronization point"), fileName));
        break;
    case PDFSYNCERR_NORECORD_FOR_THATLINE:
    case PDFSYNCERR_NOSYNCPOINT_FOR_LINERECORD:
        text.reset(str::Format(TranslateString("No result found around line %u in file %s"), line,
                               fileName));
        break;
    default: break;
    }
    if (text) Notify(win, text.get());
}

WindowInfo* FindWindowInfoBySyncFile(const WCHAR* file)
{
    if (file == nullptr) return nullptr;
    for (WindowInfo* win : WindowList()) {
        Synchronizer* sync = GetSynchronizer(win);
        if (sync == nullptr) continue;
        UINT page = 0;
        Vec<RectI> rects;
        const int rc = sync->SourceToPage(file, 0, 0, &page, rects);
        // Codes past "unknown source file" are about lines of a file the index knows.
        if (rc == PDFSYNCERR_SUCCESS || rc == PDFSYNCERR_NORECORD_IN_SOURCEFILE ||
            rc == PDFSYNCERR_NORECORD_FOR_THATLINE || rc == PDFSYNCERR_NOSYNCPOINT_FOR_LINERECORD)
            return win;
    }
    return nullptr;
}

// Other code reaches these functions through the hooks, so this must run before a document's
// synchroniser or an inverse search is requested that way.
void InstallSourceSyncHooks()
{
    gCreateSynchronizer = CreateWindowSynchronizer;
    gCanvasInputHooks.inverseSearch = RunInverseSearch;
}
