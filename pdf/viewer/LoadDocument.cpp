#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppUtil.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/FileWatcher.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/engine/ChmEngine.h"
#include "pdf/engine/FileModifications.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/RenderCache.h"
#include "pdf/signing/ViewerDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/DdeServer.h"
#include "pdf/viewer/Find.h"
#include "pdf/viewer/Sidebar.h"
#include "pdf/viewer/StartPage.h"
#include "pdf/viewer/ThreadLoadEbook.h"
#include "pdf/viewer/Toolbar.h"
#include "pdf/viewer/UiaProviders.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/shell/RecentDocs.h"
#include "platform/ui/CommDlg.h"
#include "platform/ui/DragDrop.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using HeapWText = std::unique_ptr<WCHAR, FreeDeleter>;

// Frees a string that may hold a password, wiping it first.
void WipeFree(WCHAR* s)
{
    if (s == nullptr) return;
    explicit_bzero(s, str::Len(s) * sizeof(WCHAR));
    free(s);
}

int ShowCommandFor(int windowState)
{
    switch (windowState) {
    case 2:
    case 3: return SW_MAXIMIZE;
    case 4: return SW_MINIMIZE;
    default: return SW_SHOWNORMAL;
    }
}

// The frame title of a document: "file.pdf - [Title] - PalisorPDF", the bracket only when the
// document names a title.
WCHAR* DocumentTitle(BaseEngine* engine)
{
    HeapWText docTitle(engine->GetProperty(DocProperty::Title));
    HeapWText titlePart(nullptr);
    if (docTitle) {
        str::NormalizeWhitespace(docTitle.get());
        if (*docTitle.get() != 0) titlePart.reset(str::Format(u"- [%s] ", docTitle.get()));
    }
    return str::Format(u"%s %s- %s", PathFileNamePart(engine->FileName()),
                       titlePart ? titlePart.get() : u"", kAppName);
}

void SetPageBoxNumeric(WindowInfo* win, bool numeric)
{
    if (win->pageBox == nullptr) return;
    auto style = static_cast<DWORD>(GetWindowLongPtrW(win->pageBox, GWL_STYLE));
    style = numeric ? (style | ES_NUMBER) : (style & ~ES_NUMBER);
    SetWindowLongPtrW(win->pageBox, GWL_STYLE, static_cast<LONG_PTR>(style));
}

// The history entry to apply, or null for the defaults.
DisplayState* StateToApply(const LoadArgs& args, DisplayState* given)
{
    if (gGlobalPrefs == nullptr) return nullptr;
    if (args.placeWindow && !gGlobalPrefs->RememberStatePerDocument) return nullptr;
    if (given != nullptr) return args.placeWindow && given->UseDefaultState ? nullptr : given;
    DisplayState* ds = FileHistory::Find(args.fileName);
    // An entry marked to use the defaults has nothing of its own to restore.
    if (ds == nullptr || (args.placeWindow && ds->UseDefaultState)) return nullptr;
    if (ds->WindowPos.Dx == 0 || ds->WindowPos.Dy == 0) ds->WindowPos = gGlobalPrefs->WindowPos;
    RectI r{ds->WindowPos.X, ds->WindowPos.Y, ds->WindowPos.Dx, ds->WindowPos.Dy};
    EnsureRectVisible(r);
    ds->WindowPos = PrefsRect{r.x, r.y, r.dx, r.dy};
    return ds;
}

// After a change on disk the document is reloaded on the window thread.
class ReloadTask : public UITask {
public:
    explicit ReloadTask(WindowInfo* win) : m_win(win) { name = "ReloadOnChangeTask"; }
    void Execute() override
    {
        if (IsWindowInfoValid(m_win)) gReloadDocument(m_win, true);
    }

private:
    WindowInfo* m_win;
};

class ReloadOnChange : public FileChangeObserver {
public:
    explicit ReloadOnChange(WindowInfo* win) : m_win(win) {}
    void OnFileModified() override { uitask::Post(new ReloadTask(m_win)); }

private:
    WindowInfo* m_win;
};

WindowInfo* OnlyEmptyWindow()
{
    if (WindowList().Size() != 1) return nullptr;
    WindowInfo* win = WindowList().At(0);
    return win->loadedFilePath == nullptr ? win : nullptr;
}

bool LoadWithPrompt(LoadArgs& args)
{
    HwndPasswordUI pwdUI(args.win->hwndFrame,
                         gGlobalPrefs != nullptr ? gGlobalPrefs->DefaultPasswords : nullptr);
    return LoadDocIntoWindow(args, &pwdUI, nullptr);
}

// A CHM is shown by its own engine in a browser view of its window, outside plug-in mode and
// unless the person asked for CHM documents in the fixed-page view (ChmUI.UseFixedPageUI), which
// has no engine for them: there the file does not open.
bool OpensInChmView(const WCHAR* path)
{
    return !gPluginMode && gGlobalPrefs != nullptr && !gGlobalPrefs->ChmUI.UseFixedPageUI &&
           str::EndsWithI(path, u".chm");
}

bool IsEbookFileName(const WCHAR* path)
{
    return IsEpubFileName(path) || IsFb2FileName(path) || IsMobiFileName(path);
}

// An e-book is read on a thread of its own; the window that asked stands in for it until the
// book's own window opens.
WindowInfo* StartLoadingEbook(const LoadArgs& args, const WCHAR* path)
{
    WindowInfo* target = args.win;
    if (target != nullptr && target->dm != nullptr && !args.forceReuse) target = nullptr;
    if (args.win == nullptr) target = OnlyEmptyWindow();
    if (target == nullptr) target = CreateWindowInfo();
    if (target == nullptr) return nullptr;
    if (target->loadedFilePath == nullptr) target->loadedFilePath = str::Dup(path);
    if (target->dm == nullptr) target->ebookLoading = true;
    auto* loader =
        new ThreadLoadEbook(path, LoadingWindowRef{LoadingWindowRef::Kind_Viewer, target});
    loader->Start();
    return target;
}

} // namespace

RectI IntoWorkArea(RectI r)
{
    const RectI work = GetWorkAreaRect(r);
    if (r.y + r.dy <= work.y) r.y = work.y;
    if (r.x + r.dx <= work.x) r.x = work.x;
    if (r.y >= work.y + work.dy) r.y = work.y + work.dy - r.dy;
    if (r.x >= work.x + work.dx) r.x = work.x + work.dx - r.dx;
    return r;
}

WCHAR* AskPasswordInDialog(HWND owner, const WCHAR* /*fileName*/, bool* remember)
{
    return Dialog_GetPassword(owner, remember);
}

WCHAR* (*gAskPassword)(HWND owner, const WCHAR* fileName, bool* remember) = AskPasswordInDialog;

HwndPasswordUI::HwndPasswordUI(HWND hwnd, const WCHAR* defaultPasswords) : hwnd(hwnd)
{
    if (defaultPasswords != nullptr) ParseCmdLine(defaultPasswords, defaults);
}

HwndPasswordUI::~HwndPasswordUI()
{
    for (WCHAR* pwd : defaults)
        WipeFree(pwd);
    defaults.Clear();
}

WCHAR* HwndPasswordUI::GetPassword(const WCHAR* fileName, unsigned char* /*fingerprint*/,
                                   unsigned char* /*decryptionKeyOut*/, bool* saveKey)
{
    *saveKey = false;
    if (!defaults.IsEmpty()) {
        WCHAR* pwd = defaults.Last();
        defaults.RemoveAt(defaults.Size() - 1);
        return pwd;
    }
    AcknowledgeDdeCommandBeforeAsking();
    HWND owner = IsWindow(hwnd) ? hwnd : GetForegroundWindow();
    const bool offerRemember = gGlobalPrefs != nullptr && gGlobalPrefs->RememberOpenedFiles;
    return gAskPassword(owner, PathFileNamePart(fileName), offerRemember ? saveKey : nullptr);
}

bool LoadDocIntoWindow(LoadArgs& args, PasswordUI* pwdUI, DisplayState* givenState)
{
    WindowInfo* win = args.win;
    const WCHAR* path = args.fileName;
    DisplayState* state = StateToApply(args, givenState);

    DisplayMode mode = gDefaultDisplayMode();
    float zoom = gDefaultZoom();
    int rotation = 0;
    ScrollState ss;
    ss.page = 1;
    const int prefsState = gGlobalPrefs != nullptr ? gGlobalPrefs->WindowState : 1;
    bool fullScreen = prefsState == 3;
    int showCmd = prefsState == 2 || prefsState == 3 ? SW_MAXIMIZE : SW_SHOWNORMAL;
    if (!gPluginMode && gGlobalPrefs != nullptr) win->sidebarPolicy = gGlobalPrefs->EnableSidebar;
    if (state != nullptr) {
        ss.page = state->PageNo;
        mode = DisplayModeFromString(state->DisplayMode, mode);
        fullScreen = state->WindowState == 3;
        showCmd = ShowCommandFor(state->WindowState);
        win->sidebarMode = state->SidebarType;
    }

    DisplayModel* prev = win->dm;
    AbortFinding(win);
    delete win->pdfSync;
    win->pdfSync = nullptr;

    BaseEngine* engine = nullptr;
    int engineType = 0;
    if (PdfEngine::IsSupportedFile(path, false) || PdfEngine::IsSupportedFile(path, true)) {
        engine = PdfEngine::CreateFromFile(path, pwdUI);
        if (engine != nullptr) engineType = kEngineTypePdf;
    } else if (OpensInChmView(path)) {
        engine = ChmEngine::CreateFromFile(path);
        if (engine != nullptr) engineType = kEngineTypeChm;
    }
    DisplayModel* model = nullptr;
    if (engine != nullptr) {
        str::ReplacePtr(&win->loadedFilePath, path);
        model = new DisplayModel(engine, engineType, win);
    }
    // Accessibility clients let go of the document that goes before it is freed.
    if (prev != nullptr && win->uiaProvider != nullptr && (model != nullptr || args.allowFailure))
        win->uiaProvider->OnDocumentUnload();
    win->dm = model;

    if (model != nullptr || args.allowFailure) {
        ClearTocTree(win);
        ClearSignaturesTree(win);
    }

    bool reloadFailed = false;
    if (model != nullptr) {
        const int dpi = gGlobalPrefs != nullptr && gGlobalPrefs->CustomScreenDPI > 0
                            ? gGlobalPrefs->CustomScreenDPI
                            : win->dpi;
        SizeI viewPort{win->canvasRc.dx, win->canvasRc.dy};
        const auto style = static_cast<DWORD>(GetWindowLongPtrW(win->hwndCanvas, GWL_STYLE));
        if (style & WS_VSCROLL) viewPort.dx += GetSystemMetrics(SM_CXVSCROLL);
        if (style & WS_HSCROLL) viewPort.dy += GetSystemMetrics(SM_CYHSCROLL);
        model->SetInitialViewSettings(mode, ss.page, viewPort, dpi);
        // The pages show in the browser view over the canvas; without one (no browser) the
        // document stays open, and what needs the browser does nothing.
        if (engineType == kEngineTypeChm)
            static_cast<ChmEngine*>(engine)->CreateHtmlWindow(win->hwndCanvas);
        if (prev != nullptr) {
            if (str::Eq(prev->Engine()->FileName(), engine->FileName())) {
                if (gRenderCache != nullptr) gRenderCache->KeepForDisplayModel(prev, model);
                model->CopyNavHistory(*prev);
            }
            delete prev;
            prev = nullptr;
        }
        uia::OnDocumentLoaded(win);
    } else if (args.allowFailure) {
        delete prev;
        prev = nullptr;
        // Marks kept in the window are those of the file it shows; another file that failed to
        // open takes its place without them.
        if (!str::Eq(win->loadedFilePath, path)) {
            delete win->userAnnotations;
            win->userAnnotations = nullptr;
            win->annotationsModified = false;
        }
        str::ReplacePtr(&win->loadedFilePath, path);
        HeapWText title(str::Format(u"%s - %s", PathFileNamePart(path), kAppName));
        SetWindowTextW(win->hwndFrame, title.get());
        // Nothing of the document that went stays on show.
        win->cueBannerVisible = false;
        if (win->hwndCueBanner != nullptr) ShowWindow(win->hwndCueBanner, SW_HIDE);
        SetSidebarVisibility(win, kSidebarHidden);
        UpdateToolbarPageText(win, 0);
        win->ebookLoading = false;
        // Told on the bus as on the canvas, at once.
        uia::OnLoadFailed(win);
    } else if (prev != nullptr) {
        // An automatic reload of a file being written: the old view stays.
        win->dm = prev;
        model = prev;
        reloadFailed = true;
        ss.page = prev->CurrentPageNo();
    }

    if (model != nullptr) {
        BaseEngine* shown = model->Engine();
        // User marks and pending signatures belong to PDF documents; a CHM keeps none.
        if (!reloadFailed && model->engineType == kEngineTypePdf) {
            delete win->userAnnotations;
            win->userAnnotations = LoadFileModifications(path);
            win->annotationsModified = false;
            shown->UpdateUserAnnotations(win->userAnnotations);
            shown->SetPendingSignature(state != nullptr ? state->pendingSignatures : nullptr);
        } else if (!reloadFailed) {
            // Nor does it take over those of a PDF the window showed before.
            delete win->userAnnotations;
            win->userAnnotations = nullptr;
            win->annotationsModified = false;
        }
        const int pageCount = shown->PageCount();
        if (state != nullptr) {
            zoom = ZoomFromString(state->Zoom, ZOOM_FIT_PAGE);
            if (state->PageNo >= 1) {
                ss.page = std::min(state->PageNo, pageCount);
                if (zoom != ZOOM_FIT_CONTENT) {
                    ss.x = state->ScrollPos.X;
                    ss.y = state->ScrollPos.Y;
                }
            }
            rotation = state->Rotation;
            win->bookmarksExpanded.Clear();
            if (state->TocState != nullptr) win->bookmarksExpanded = *state->TocState;
            win->signaturesExpanded.Clear();
            if (state->TosState != nullptr) win->signaturesExpanded = *state->TosState;
        }
        model->Relayout(zoom, rotation);

        if (!args.isNewWindow) {
            win->RepaintCanvas();
            gSyncMatchCase(win);
        }
        gUpdateFindBoxStyle(win);
        if (pageCount > 0) UpdateToolbarPageText(win, pageCount);
        HeapWText title(DocumentTitle(shown));
        if (reloadFailed)
            title.reset(
                str::Format(TranslateString("[Changes detected; refreshing] %s"), title.get()));
        SetWindowTextW(win->hwndFrame, title.get());
        if (HasPermission(Perm_DiskAccess) && model->engineType == kEngineTypePdf &&
            gCreateSynchronizer(win) && gGlobalPrefs != nullptr)
            gGlobalPrefs->EnableTeXEnhancements = true;
    }

    // The sidebar takes its place before the window is shown and the page drawn: shown after,
    // it would narrow the canvas under a page already drawn at the wider view's zoom.
    UpdateSidebar(win);

    if (args.isNewWindow || (args.placeWindow && state != nullptr)) {
        // The remembered place is a top-level window's, in screen coordinates: a hosted frame's
        // is its host's (none in plug-in mode).
        HWND placed = PlacedWindow(win);
        if (args.isNewWindow && state != nullptr && state->WindowPos.Dx != 0 &&
            state->WindowPos.Dy != 0 && placed != nullptr) {
            const RectI r = IntoWorkArea(RectI{state->WindowPos.X, state->WindowPos.Y,
                                               state->WindowPos.Dx, state->WindowPos.Dy});
            MoveWindow(placed, r.x, r.y, r.dx, r.dy, TRUE);
        }
        if (args.showWin) ShowWindow(placed != nullptr ? placed : win->hwndFrame, showCmd);
        UpdateWindow(win->hwndFrame);
    }

    if (win->dm != nullptr) {
        SetPageBoxNumeric(win, !win->dm->Engine()->HasPageLabels());
        if (args.showWin || ss.page != 1) win->dm->SetScrollState(ss);
        gUpdateZoomButtons(win);
    }

    UpdateCueBanner(win);
    win->RepaintCanvas(true);
    UpdateToolbarAndScrollbarState(win);
    // A window shown before its document came lays its bars out for what they hold now (the
    // bands take the height of the page box and labels).
    if (!args.isNewWindow && args.placeWindow && win->hwndReBar != nullptr) {
        RECT was{}, now{};
        GetWindowRect(win->hwndReBar, &was);
        SendMessageW(win->hwndReBar, WM_SIZE, 0, 0);
        GetWindowRect(win->hwndReBar, &now);
        if (now.bottom - now.top != was.bottom - was.top) LayoutFrame(win);
    }

    if (win->dm == nullptr) {
        win->RepaintCanvas();
        return false;
    }
    if ((args.isNewWindow || args.placeWindow) && args.showWin && fullScreen) EnterFullScreen(win);
    if (!args.isNewWindow && win->presentation != 0) win->dm->SetPresentationMode(true);
    return true;
}

void WatchLoadedFile(WindowInfo* win, const WCHAR* path)
{
    if (win->fileWatch != nullptr) {
        FileWatcher::Unsubscribe(static_cast<WatchedFile*>(win->fileWatch));
        win->fileWatch = nullptr;
    }
    if (gPluginMode || gGlobalPrefs == nullptr || !gGlobalPrefs->ReloadModifiedDocuments ||
        path == nullptr)
        return;
    win->fileWatch = FileWatcher::Subscribe(path, new ReloadOnChange(win));
}

WindowInfo* LoadDocument(LoadArgs& args)
{
    HeapWText path(path::Normalize(args.fileName));
    if (!path) return nullptr;
    WindowInfo* given = args.win;

    if (given != nullptr && !args.forceReuse && !FileOrStreamExists(path.get())) {
        WCHAR* found = str::Dup(path.get());
        if (FileHistory::Find(path.get()) != nullptr && path::FindOnOtherRemovableDrive(&found)) {
            RenameFileInHistory(path.get(), found);
            path.reset(found);
        } else {
            free(found);
            HeapWText msg(str::Format(TranslateString("File %s not found"), path.get()));
            ShowNotification(*given->notifications, given->hwndCanvas, msg.get(), true, true,
                             NG_RESPONSE_TO_ACTION);
            uia::OnLoadFailed(given, msg.get());
            given->RepaintCanvas(true);
            if (FileHistory::MarkFileInexistent(path.get(), true)) {
                SavePrefs();
                if (WindowInfo* lone = OnlyEmptyWindow(); lone != nullptr && lone->dm == nullptr)
                    lone->RepaintCanvas();
            }
            return nullptr;
        }
    }

    if ((gGlobalPrefs == nullptr || !gGlobalPrefs->EbookUI.UseFixedPageUI) &&
        IsEbookFileName(path.get()))
        return StartLoadingEbook(args, path.get());

    WindowInfo* target = nullptr;
    if (given != nullptr) {
        if (given->loadedFilePath != nullptr && given->dm == nullptr) args.forceReuse = true;
        if (given->dm == nullptr || args.forceReuse) target = given;
    } else if (WindowInfo* lone = OnlyEmptyWindow(); lone != nullptr) {
        target = lone;
        args.isNewWindow = false;
    }
    if (target == nullptr) {
        target = CreateWindowInfo();
        if (target == nullptr) return nullptr;
        args.isNewWindow = true;
        if (given != nullptr) target->favoritesExpanded = given->favoritesExpanded;
    }
    args.win = target;

    if (target->dm != nullptr) CloseDocumentInWindow(target);
    StaticLinks::Clear(target->staticLinks);

    args.fileName = path.get();
    args.allowFailure = true;
    args.placeWindow = true;
    bool ok = LoadWithPrompt(args);
    if (!ok && IsModificationsFile(path.get())) {
        // The side file of a document opens the document.
        path.reset(str::DupN(path.get(), str::Len(path.get()) - str::Len(u".smx")));
        args.fileName = path.get();
        ok = LoadWithPrompt(args);
    }
    args.fileName = nullptr;

    if (gPluginMode || gGlobalPrefs == nullptr) return target;
    if (ok) {
        WatchLoadedFile(target, path.get());
        if (gGlobalPrefs->RememberOpenedFiles) {
            DisplayState* ds = MarkFileLoaded(path.get());
            if (gGlobalPrefs->ShowStartPage && ds != nullptr) gRenderThumbnailForWindow(target, ds);
            SavePrefs();
        }
        if (HasPermission(Perm_DiskAccess)) SHAddToRecentDocs(SHARD_PATHW, path.get());
    } else if (FileHistory::MarkFileInexistent(path.get(), true)) {
        SavePrefs();
    }
    return target;
}

void OnDropFiles(HDROP hDrop, bool finish)
{
    const UINT count = DragQueryFileW(hDrop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; i++) {
        // A path that does not fit is skipped: cut short it could name another file.
        const UINT len = DragQueryFileW(hDrop, i, nullptr, 0);
        if (len == 0 || len >= MAX_PATH) continue;
        WCHAR file[MAX_PATH] = {};
        DragQueryFileW(hDrop, i, file, MAX_PATH);
        HeapWText target(nullptr);
        if (str::EndsWithI(file, u".lnk")) {
            target.reset(ResolveShellLink(file));
            if (target && str::Len(target.get()) >= MAX_PATH) continue;
        }
        LoadArgs args(target ? target.get() : file);
        LoadDocument(args);
    }
    if (finish) DragFinish(hDrop);
}

void OnMenuOpen(WindowInfo* win)
{
    if (win != nullptr) OpenFilesFromDialog(win->hwndFrame, win);
}

void OpenFilesFromDialog(HWND owner, WindowInfo* win)
{
    if (gPluginMode || !HasPermission(Perm_DiskAccess)) return;
    constexpr DWORD kFlags = 0x81A04; // explorer, multiple selection, must exist, hide read-only
    constexpr size_t kFileBufSize = 26000;
    HeapWText filter(str::Format(u"%s\1*.pdf\1%s\1*.*\1", TranslateString("PDF documents"),
                                 TranslateString("All files")));
    for (WCHAR* c = filter.get(); *c != 0; c++)
        if (*c == u'\1') *c = 0;
    auto buf = std::make_unique<WCHAR[]>(kFileBufSize);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = filter.get();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = buf.get();
    ofn.nMaxFile = static_cast<DWORD>(kFileBufSize);
    ofn.Flags = kFlags;
    if (!GetOpenFileNameW(&ofn)) return;

    const WCHAR* first = buf.get();
    const WCHAR* next = first + str::Len(first) + 1;
    if (*next == 0) {
        LoadArgs args(first, win);
        LoadDocument(args);
        return;
    }
    // A folder followed by the names chosen in it.
    for (; *next != 0; next += str::Len(next) + 1) {
        HeapWText file(path::Join(first, next));
        LoadArgs args(file.get(), win);
        LoadDocument(args);
    }
}
