/*
 * Creates, hosts, lays out, empties and destroys viewer windows, switches them in and out of full
 * screen, and carries their state to the history and the settings file. A new window gets its
 * frame, canvas and bars before it joins the window list. Closing first saves the state, which
 * reads the document model, and then either destroys the window or empties it for reuse. Position
 * and style changes go through PlacedWindow, because a frame may be a child of another window.
 * Replaceable function pointers connect the toolbar, find, reload and e-book code.
 */
#include "pdf/viewer/WindowLife.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/AppUtil.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/FileWatcher.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/PropertiesWindow.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Commands.h"
#include "pdf/viewer/EbookWindow.h"
#include "pdf/viewer/Find.h"
#include "pdf/viewer/Print.h"
#include "pdf/viewer/Sidebar.h"
#include "pdf/viewer/Toolbar.h"
#include "pdf/viewer/ViewerWindows.h"
#include "platform/core/WinFile.h"
#include "platform/sync/Threads.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/DragDrop.h"

#include <cstdlib>
#include <memory>

namespace {

// The settings' text decides; without settings, or if the text names no mode, the mode is
// automatic.
DisplayMode DefaultModeFromPrefs()
{
    return gGlobalPrefs != nullptr
               ? DisplayModeFromString(gGlobalPrefs->DefaultDisplayMode, DM_AUTOMATIC)
               : DM_AUTOMATIC;
}

float DefaultZoomFromPrefs()
{
    return gGlobalPrefs != nullptr ? ZoomFromString(gGlobalPrefs->DefaultZoom, ZOOM_FIT_PAGE)
                                   : ZOOM_FIT_PAGE;
}

void NoWindowHook(WindowInfo* /*win*/) {}
void NoReload(WindowInfo* /*win*/, bool /*autoRefresh*/) {}
void NoThumbnail(WindowInfo* /*win*/, DisplayState* /*ds*/) {}
size_t OpenEbookWindows()
{
    return EbookWindowList().Size();
}
void SaveEbookStates()
{
    for (EbookWindow* w : EbookWindowList())
        UpdateEbookDisplayState(w);
}
bool NoSynchronizer(WindowInfo* /*win*/)
{
    return false;
}

// The same id starts the timer on entering a presentation and stops it on leaving, so the two uses
// have to agree.
constexpr UINT_PTR kPresentationTimerId = 3;
constexpr UINT kPresentationTimerMs = 3000;
// The style bits a full-screen frame loses: WS_CAPTION and WS_THICKFRAME.
constexpr DWORD kFullScreenStyleMask = 0xFF3BFFFF;

// Has the layout of the Windows GESTURECONFIG structure, three DWORDs in this order, because it is
// passed to a function looked up at run time.
struct GestureConfig {
    DWORD id;
    DWORD want;
    DWORD block;
};
using SetGestureConfigFn = BOOL (*)(HWND, DWORD, UINT, GestureConfig*, UINT);
using UiaReturnRawElementProviderFn = LRESULT (*)(HWND, WPARAM, LPARAM, void*);

// Asks the control for its image list and destroys that list. The control has to exist still, so
// this runs before the frame is destroyed.
void DestroyImageList(HWND hwnd, UINT msg, WPARAM wp = 0)
{
    if (hwnd == nullptr) return;
    auto list = reinterpret_cast<HIMAGELIST>(SendMessageW(hwnd, msg, wp, 0));
    if (list != nullptr) ImageList_Destroy(list);
}

void DestroyPropertiesWindowOf(HWND frame)
{
    // Goes from the end, so that an entry taken out while its window is destroyed does not shift
    // those still to be visited.
    for (size_t i = gPropertiesWindows.Size(); i > 0; i--) {
        PropertiesLayout* layout = gPropertiesWindows.At(i - 1);
        if (layout->hwndParent == frame && layout->hwnd != nullptr) DestroyWindow(layout->hwnd);
    }
}

// The handle is cleared after unsubscribing, so closing a document and later destroying its window
// ends the watch once.
void EndFileWatch(WindowInfo* win)
{
    if (win->fileWatch == nullptr) return;
    FileWatcher::Unsubscribe(static_cast<WatchedFile*>(win->fileWatch));
    win->fileWatch = nullptr;
}

// A null, hidden or unmeasurable window counts as 0 high and so takes no room in the layout.
int WindowHeight(HWND hwnd)
{
    RECT r{};
    if (hwnd == nullptr || !IsWindowVisible(hwnd) || !GetWindowRect(hwnd, &r)) return 0;
    return r.bottom - r.top;
}

void ClearLayoutRtl(HWND hwnd)
{
    if (hwnd == nullptr) return;
    auto ex = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
    ex &= ~(WS_EX_LAYOUTRTL | WS_EX_NOINHERITLAYOUT);
    SetWindowLongPtrW(hwnd, GWL_EXSTYLE, static_cast<LONG_PTR>(ex));
}

} // namespace

// These hooks have defaults that work or do nothing. The calls below do not test them for null, so
// a hook that is no longer wanted has to be set back to a default.
void (*gReloadDocument)(WindowInfo* win, bool autoRefresh) = NoReload;
void (*gRenderThumbnailForWindow)(WindowInfo* win, DisplayState* ds) = NoThumbnail;
size_t (*gEbookWindowCount)() = OpenEbookWindows;
void (*gSaveEbookWindowStates)() = SaveEbookStates;
DisplayMode (*gDefaultDisplayMode)() = DefaultModeFromPrefs;
float (*gDefaultZoom)() = DefaultZoomFromPrefs;
void (*gCreateMenuBar)(WindowInfo* win) = CreateMenuBarToolbar;
void (*gCreateInfotips)(WindowInfo* win) = NoWindowHook;
void (*gHideMenuBarBands)() = HideMenuBarBands;
void (*gUpdateFindBoxStyle)(WindowInfo* win) = NoWindowHook;
void (*gSyncMatchCase)(WindowInfo* win) = NoWindowHook;
void (*gUpdateZoomButtons)(WindowInfo* win) = NoWindowHook;
bool (*gCreateSynchronizer)(WindowInfo* win) = NoSynchronizer;
void (*gClearFindStatus)(WindowInfo* win) = NoWindowHook;

// Returns null when the frame or the canvas cannot be made. The window comes back hidden and
// without a final layout; CreateAndShowWindowInfo does both.
WindowInfo* CreateWindowInfo()
{
    RectI r = GetDefaultWindowRect();
    // A saved width or height of 0 means that no position is stored, and the default rectangle is
    // used.
    if (gGlobalPrefs != nullptr && gGlobalPrefs->WindowPos.Dx != 0 &&
        gGlobalPrefs->WindowPos.Dy != 0) {
        const PrefsRect& p = gGlobalPrefs->WindowPos;
        r = RectI{p.X, p.Y, p.Dx, p.Dy};
        // The saved place may be on a monitor that is no longer there.
        EnsureRectVisible(r);
    }
    HWND frame = CreateWindowExW(0, kFrameClassName, kAppName, WS_OVERLAPPEDWINDOW, r.x, r.y, r.dx,
                                 r.dy, nullptr, nullptr, gViewerInstance, nullptr);
    if (frame == nullptr) return nullptr;
    // The record is made from the finished frame, so messages sent while the frame is being
    // created have no record to find.
    auto* win = new WindowInfo(frame);
    // Made with no size; LayoutFrame gives it its place later.
    win->hwndCanvas = CreateWindowExW(WS_EX_STATICEDGE, kCanvasClassName, nullptr,
                                      WS_CHILD | WS_HSCROLL | WS_VSCROLL, 0, 0, 0, 0, frame,
                                      nullptr, gViewerInstance, nullptr);
    // The record is not in the list yet, so deleting it is enough, and the frame's closing
    // messages then find no window.
    if (win->hwndCanvas == nullptr) {
        delete win;
        DestroyWindow(frame);
        return nullptr;
    }
    ShowScrollBar(win->hwndCanvas, SB_BOTH, FALSE);
    ShowWindow(win->hwndCanvas, SW_SHOW);
    UpdateWindow(win->hwndCanvas);

    win->hwndInfotip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                       WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                       CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, win->hwndCanvas,
                                       nullptr, gViewerInstance, nullptr);

    CreateMainToolbar(win);
    gCreateMenuBar(win);
    gCreateInfotips(win);
    CreateSidebar(win);
    CreateSignatureBanner(win);
    gUpdateFindBoxStyle(win);

    // Dropping a file opens it from disk, so it needs that permission, and a control inside a host
    // takes no drops.
    if (!gPluginMode && HasPermission(Perm_DiskAccess)) DragAcceptFiles(win->hwndCanvas, TRUE);

    // Joins the list once its bars exist, so lookups by handle or file do not return a half-built
    // window.
    AddWindowInfo(win);
    ResetWindowRtlLayout(win);
    touch::LoadGestureApi();
    // The gesture function is looked up at run time and may be missing; the window then works
    // without this setting.
    if (touch::pSetGestureConfig != nullptr) {
        GestureConfig all{0, 1, 0};
        reinterpret_cast<SetGestureConfigFn>(touch::pSetGestureConfig)(win->hwndFrame, 0, 1, &all,
                                                                       sizeof(all));
    }
    return win;
}

WindowInfo* CreateAndShowWindowInfo(HWND hwndHost, void* hostValue)
{
    // Read before the window exists, because moving and sizing the new frame may overwrite the
    // remembered state. The values are 1 for normal, 2 for maximized and 3 for full screen, as
    // RememberWindowState writes them.
    const int windowState = gGlobalPrefs != nullptr ? gGlobalPrefs->WindowState : 1;
    WindowInfo* win = CreateWindowInfo();
    if (win == nullptr) return nullptr;
    // Hosting comes before the first show and layout, so the frame is laid out at its host's size.
    if (hwndHost != nullptr) MakeChildWindow(win, hwndHost);
    win->hostObject = hostValue;
    ShowWindow(win->hwndFrame, windowState == 2 || windowState == 3 ? SW_MAXIMIZE : SW_SHOW);
    UpdateWindow(win->hwndFrame);
    LayoutFrame(win);
    // Full screen comes last, since EnterFullScreen does nothing while the frame is not visible.
    // Such a window is first shown maximized.
    if (windowState == 3) EnterFullScreen(win, false);
    return win;
}

void MakeChildWindow(WindowInfo* win, HWND hwndHost)
{
    // Inside the control only the context menus are the person's; outside plug-in mode a
    // hosted frame keeps its menu bar as every other viewer window does.
    if (gPluginMode) gHideMenuBarBands();
    HWND frame = win->hwndFrame;
    auto style = static_cast<DWORD>(GetWindowLongPtrW(frame, GWL_STYLE));
    // Windows wants the child style set and the popup style cleared before SetParent. The caption
    // and sizing border go because the host provides the outer frame. PlacedWindow later tells a
    // hosted frame by this WS_CHILD bit.
    style = (style & ~(WS_POPUP | WS_CAPTION | WS_THICKFRAME)) | WS_CHILD;
    SetWindowLongPtrW(frame, GWL_STYLE, static_cast<LONG_PTR>(style));
    RECT rc{};
    GetClientRect(frame, &rc);
    MoveWindow(frame, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, TRUE);
    SetParent(frame, hwndHost);
    // The position now counts from the host's client area, so the frame is fitted a second time.
    GetClientRect(hwndHost, &rc);
    MoveWindow(frame, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, TRUE);
    ShowWindow(frame, SW_SHOW);
    UpdateWindow(frame);
    SetFocus(frame);
}

void LayoutFrame(WindowInfo* win)
{
    if (win->hwndFrame == nullptr) return;
    RECT rc{};
    GetClientRect(win->hwndFrame, &rc);
    const int dx = rc.right - rc.left;
    const int dy = rc.bottom - rc.top;
    // Full screen and presentation show neither bars nor sidebar, so the canvas takes the whole
    // client area.
    if (win->fullscreen || win->presentation != 0) {
        MoveWindow(win->hwndCanvas, 0, 0, dx, dy, TRUE);
        return;
    }
    int top = 0;
    // The rebar's own style says whether it is shown: inside a host that is still being made
    // (the control's window during its WM_CREATE) no window is visible yet.
    if (win->hwndReBar != nullptr &&
        (GetWindowLongPtrW(win->hwndReBar, GWL_STYLE) & static_cast<LONG_PTR>(WS_VISIBLE)) != 0) {
        // The rebar takes its own height.
        MoveWindow(win->hwndReBar, 0, 0, dx, WindowHeight(win->hwndReBar), TRUE);
        // Measured again after the move, because bands may wrap at the new width and change the
        // rebar's height.
        top = WindowHeight(win->hwndReBar);
    }
    if (win->cueBannerVisible && win->hwndCueBanner != nullptr)
        MoveWindow(win->hwndCueBanner, 0, top, dx, WindowHeight(win->hwndCueBanner), TRUE);
    const bool sidebarShown =
        win->sidebarMode == kSidebarBookmarks || win->sidebarMode == kSidebarSignatures;
    // This path does not move the canvas itself, so the call is made for a hidden sidebar too. A
    // mode other than bookmarks or signatures ends up hidden.
    SetSidebarVisibility(win, sidebarShown ? win->sidebarMode : kSidebarHidden);
}

// Ends the window's background work and frees its record, but not the frame, which the caller
// destroys or is already destroying. The child controls have to be alive still, and "win" must not
// be used afterwards.
void DestroyWindowInfo(WindowInfo* win)
{
    EndFileWatch(win);
    DestroyPropertiesWindowOf(win->hwndFrame);
    // Leaves the list early, so tasks that are still queued for this window find it gone and stop.
    RemoveWindowInfo(win);

    // The controls hand out their image lists here while they still exist; after the frame is
    // destroyed there would be no one to ask.
    DestroyImageList(win->hwndToolbar, TB_GETIMAGELIST);
    DestroyImageList(win->hwndToolbar, TB_GETHOTIMAGELIST);
    DestroyImageList(win->hwndToolbar, TB_GETDISABLEDIMAGELIST);
    DestroyImageList(win->signaturesTree, TVM_GETIMAGELIST, TVSIL_NORMAL);
    DestroyImageList(win->sidebarBox, TCM_GETIMAGELIST);

    if (win->hwndCanvas != nullptr) DragAcceptFiles(win->hwndCanvas, FALSE);
    if (win->hwndInfotip != nullptr) DestroyWindow(win->hwndInfotip);
    win->hwndInfotip = nullptr;

    // The window goes: the search's handle is closed here (its own end task finds the window
    // gone and leaves it alone); the print jobs own theirs, and one the print system holds up
    // ends alone rather than hold the window's close.
    AbortFinding(win);
    CloseHandleAt(&win->findThread);
    EndPrinting(win);

    ClearTocTree(win);
    // The signature nodes are the sidebar's to free: the record does not.
    ClearSignaturesTree(win);
    gClearFindStatus(win);

    if (win->uiaProvider != nullptr) {
        uia::LoadApi();
        // Called with zeros and a null provider, this tells UI Automation to drop what it holds
        // for the canvas window.
        if (uia::pUiaReturnRawElementProvider != nullptr)
            reinterpret_cast<UiaReturnRawElementProviderFn>(uia::pUiaReturnRawElementProvider)(
                win->hwndCanvas, 0, 0, nullptr);
    }
    delete win;
}

// Empties the window but keeps it open. Unlike in DestroyWindowInfo, the pointers are nulled after
// deletion, because the record lives on and other code tests them.
void CloseDocumentInWindow(WindowInfo* win)
{
    EndFileWatch(win);
    win->cueBannerVisible = false;
    if (win->hwndCueBanner != nullptr) ShowWindow(win->hwndCueBanner, SW_HIDE);
    SetSidebarVisibility(win, kSidebarHidden);
    ClearTocTree(win);
    // The signature nodes belong to the document that goes.
    ClearSignaturesTree(win);
    gClearFindStatus(win);
    // The search reads the document, so it is stopped before the model is deleted further down.
    AbortFinding(win);

    win->notifications->RemoveForGroup(NG_FIND_PROGRESS);
    delete win->draggedElement;
    win->draggedElement = nullptr;
    // What stands for the document on the bus goes with it, a load error's message as well.
    if (win->uiaProvider != nullptr) win->uiaProvider->OnDocumentUnload();

    // By now the search is stopped, the trees are cleared and the accessibility provider has been
    // told, so none of them still needs the model.
    delete win->dm;
    win->dm = nullptr;
    free(win->loadedFilePath);
    win->loadedFilePath = nullptr;

    delete win->pdfSync;
    win->pdfSync = nullptr;
    delete win->userAnnotations;
    win->userAnnotations = nullptr;
    win->annotationsModified = false;
    delete win->ebookController;
    win->ebookController = nullptr;
    win->notifications->RemoveForGroup(NG_RESPONSE_TO_ACTION);
    win->notifications->RemoveForGroup(NG_PAGE_INFO_HELPER);
    win->mouseAction = 0;

    DestroyPropertiesWindowOf(win->hwndFrame);

    UpdateToolbarPageText(win, 0);
    // The model is already null, so this drops the window's own selection and tells accessibility;
    // the text selection belonged to the model.
    DeleteSelectionInfo(win, true);
    win->RepaintCanvas();
    gUpdateFindBoxStyle(win);
    SetFocus(win->hwndFrame);
}

// "Printing is still in progress. Abort and quit?" while the window prints; false for "no".
bool MayAbortPrinting(WindowInfo* win)
{
    // A job that is already being cancelled needs no second question.
    if (win->printThread == nullptr || win->printCanceled.load()) return true;
    const int answer = MessageBoxW(
        win->hwndFrame, TranslateString("Printing is still in progress. Abort and quit?"),
        TranslateString("Printing in progress."), MB_YESNO | MB_ICONWARNING);
    // Anything but "no" lets the close go on, including the 0 that MessageBoxW returns when it
    // cannot show the box.
    return answer != IDNO;
}

// Ends in one of three ways. A forced close frees the record and leaves the frame to the caller, a
// normal close also destroys the frame, and the last window without quitIfLast stays open and
// empty. A "no" to the printing question leaves everything unchanged.
void CloseDocumentAndWindow(WindowInfo* win, bool quitIfLast, bool forceClose)
{
    if (win == nullptr) return;
    if (!MayAbortPrinting(win)) return;
    if (win->dm != nullptr) win->dm->dontRender = true;
    // Leaving the presentation first lets the saved state describe the window as it was before.
    if (win->presentation != 0) ExitFullScreen(win);

    // Counts this window and the e-book windows: one viewer and one e-book make 2, so closing the
    // viewer does not end the program.
    const bool last = WindowList().Size() + gEbookWindowCount() == 1;
    if (!last) {
        // Saved before the window goes, because saving reads the model and the sidebar trees. For
        // the last window SavePrefs does this as part of writing the settings.
        SaveWindowDisplayState(win);
    } else {
        if (quitIfLast && !forceClose) ShowWindow(win->hwndFrame, SW_HIDE);
        SavePrefs();
    }

    const bool keepWindow = last && !quitIfLast && !forceClose;
    if (forceClose) {
        DestroyWindowInfo(win);
    } else if (!keepWindow) {
        // The handle is copied because the record that holds it is deleted first.
        HWND frame = win->hwndFrame;
        DestroyWindowInfo(win);
        DestroyWindow(frame);
    } else {
        // The window stays, but the answer to "Abort and quit?" holds for its job all the same.
        AbortPrinting(win);
        CloseDocumentInWindow(win);
    }

    // A forced close of the last window gets past this point too and ends the message loop.
    if (!last) return;
    if (keepWindow)
        UpdateToolbarAndScrollbarState(win);
    else
        PostQuitMessage(0);
}

// Asks about each printing window in turn. A "no" ends the exit before settings are saved or the
// quit message is posted.
void OnMenuExit()
{
    if (gPluginMode) return;
    for (WindowInfo* win : WindowList()) {
        if (!MayAbortPrinting(win)) return;
        AbortFinding(win);
        AbortPrinting(win);
    }
    SavePrefs();
    PostQuitMessage(0);
}

void UpdateToolbarAndScrollbarState(WindowInfo* win)
{
    UpdateToolbarButtonStates(win);
    BaseEngine* engine = win->dm != nullptr ? win->dm->Engine() : nullptr;
    // The find box is laid out when there is no document or one that is neither images nor CHM.
    if (engine == nullptr || (!engine->IsImageDocument() && win->dm->engineType != kEngineTypeChm))
        LayoutFindBox(win);
    if (win->dm == nullptr || win->dm->engineType == kEngineTypeChm) {
        if (win->hwndCanvas != nullptr) ShowScrollBar(win->hwndCanvas, SB_BOTH, FALSE);
        // A window that still has a path keeps its title, even without a model.
        if (win->loadedFilePath == nullptr) SetWindowTextW(win->hwndFrame, kAppName);
    }
}

// Turns a right-to-left window back to left-to-right; a frame without that style is left alone.
void ResetWindowRtlLayout(WindowInfo* win)
{
    const auto ex = static_cast<DWORD>(GetWindowLongPtrW(win->hwndFrame, GWL_EXSTYLE));
    if (!(ex & WS_EX_LAYOUTRTL)) return;
    // Hiding the sidebar changes the stored mode, so it is kept here. Hiding and showing again
    // lays the sidebar out in the new direction.
    const int mode = win->sidebarMode;
    SetSidebarVisibility(win, kSidebarHidden);
    for (HWND hwnd : {win->hwndFrame, win->hwndReBar, win->hwndToolbar, win->findBox,
                      win->findLabel, win->pageLabel})
        ClearLayoutRtl(hwnd);
    win->notifications->Relayout();
    SetSidebarVisibility(win, mode);
    HWND tree = mode == kSidebarBookmarks    ? win->bookmarksTree
                : mode == kSidebarSignatures ? win->signaturesTree
                : mode == kSidebarFavorites  ? win->favoritesTree
                                             : nullptr;
    if (tree != nullptr) SendMessageW(tree, WM_SIZE, 0, 0);
}

// Gives the window whose place, style and zoom state count for this frame: the frame itself when
// it stands alone, or the top-level window around it when hosted. In plug-in mode it is null,
// because that outer window belongs to another program.
HWND PlacedWindow(const WindowInfo* win)
{
    HWND frame = win->hwndFrame;
    if (frame == nullptr) return nullptr;
    if ((GetWindowLongPtrW(frame, GWL_STYLE) & static_cast<LONG_PTR>(WS_CHILD)) == 0) return frame;
    if (gPluginMode) return nullptr;
    return GetAncestor(frame, GA_ROOT);
}

namespace {

// A hosted frame fills its host's client area whatever the host does with its own size.
void FillHost(WindowInfo* win, HWND placed)
{
    if (placed == win->hwndFrame) return;
    RECT rc{};
    GetClientRect(GetParent(win->hwndFrame), &rc);
    MoveWindow(win->hwndFrame, 0, 0, rc.right - rc.left, rc.bottom - rc.top, TRUE);
}

} // namespace

void EnterFullScreen(WindowInfo* win, bool presentation)
{
    if (!HasPermission(Perm_FullscreenAccess) || gPluginMode) return;
    if (presentation ? win->presentation != 0 : win->fullscreen) return;
    if (!IsWindowVisible(win->hwndFrame)) return;
    if (presentation && win->dm == nullptr) return;
    // The first window's frame is a child of the program's window: that window fills the
    // monitor, and the frame fills it.
    HWND placed = PlacedWindow(win);
    if (placed == nullptr) return;

    // A presentation started from full screen keeps the style and rectangle saved earlier. Saving
    // again would store the borderless, monitor-sized window as the one to return to.
    const bool saveFrame = !presentation || !win->fullscreen;
    if (presentation) {
        win->presentation = 1;
        win->sidebarBeforeFullScreen = win->sidebarMode;
        // RememberWindowState writes this value while the presentation runs, so the settings do
        // not record the presentation itself.
        win->stateBeforePresentation = IsZoomed(placed) ? 2 : 1;
        SetTimer(win->hwndCanvas, kPresentationTimerId, kPresentationTimerMs, nullptr);
    } else {
        win->fullscreen = true;
        win->sidebarBeforeFullScreen = win->dm != nullptr ? win->sidebarMode : 0;
    }
    // Hiding the sidebar would also change the stored mode. It is put back so that state saved
    // during full screen still names the sidebar in use.
    const int mode = win->sidebarMode;
    SetSidebarVisibility(win, kSidebarHidden);
    win->sidebarMode = mode;

    const auto style = static_cast<DWORD>(GetWindowLongPtrW(placed, GWL_STYLE));
    if (saveFrame) {
        // A top-level window's rectangle: screen coordinates, as it is put back.
        RECT rc{};
        GetWindowRect(placed, &rc);
        win->styleBeforeFullScreen = style;
        win->frameRectBeforeFullScreen = RectI::FromRECT(rc);
    }
    SetMenu(win->hwndFrame, nullptr);
    if (win->hwndReBar != nullptr) ShowWindow(win->hwndReBar, SW_HIDE);
    SetWindowLongPtrW(placed, GWL_STYLE,
                      static_cast<LONG_PTR>((style & kFullScreenStyleMask) | WS_MAXIMIZE));
    const RectI screen = GetMonitorRect(placed);
    // SWP_FRAMECHANGED makes Windows apply the new style; without it the old caption and border
    // could stay.
    SetWindowPos(placed, nullptr, screen.x, screen.y, screen.dx, screen.dy,
                 SWP_NOZORDER | SWP_FRAMECHANGED);
    FillHost(win, placed);
    LayoutFrame(win);
    // The model switches after the canvas has its full-screen size, so pages are fitted to the
    // right area. The model was checked for null above.
    if (presentation) win->dm->SetPresentationMode(true);
    SetFocus(win->hwndFrame);
}

// Leaves one level at a time. From a presentation started in full screen, the first call returns
// to full screen and a second one restores the window.
void ExitFullScreen(WindowInfo* win)
{
    // A hosted frame never went full screen: its style and place are the host's.
    if (gPluginMode || (!win->fullscreen && win->presentation == 0)) return;
    if (win->presentation != 0) {
        if (win->dm != nullptr) win->dm->SetPresentationMode(false);
        win->presentation = 0;
        KillTimer(win->hwndCanvas, kPresentationTimerId);
        SetCursor(LoadCursorW(nullptr, IDC_ARROW));
        if (win->fullscreen) {
            // Back to the full screen it came from.
            LayoutFrame(win);
            return;
        }
    } else {
        win->fullscreen = false;
    }
    if (win->dm != nullptr) SetSidebarVisibility(win, win->sidebarBeforeFullScreen);
    if (win->hwndReBar != nullptr && gGlobalPrefs != nullptr && gGlobalPrefs->ShowToolbar)
        ShowWindow(win->hwndReBar, SW_SHOW);
    if (!win->menuBarHidden && win->menu != nullptr) SetMenu(win->hwndFrame, win->menu);
    HWND placed = PlacedWindow(win);
    if (placed == nullptr) return;
    // The style goes back before the rectangle, since the saved rectangle is the outer one and
    // includes the caption and border.
    SetWindowLongPtrW(placed, GWL_STYLE, static_cast<LONG_PTR>(win->styleBeforeFullScreen));
    SetWindowPos(placed, nullptr, 0, 0, 0, 0,
                 SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
    const RectI& r = win->frameRectBeforeFullScreen;
    MoveWindow(placed, r.x, r.y, r.dx, r.dy, TRUE);
    FillHost(win, placed);
    LayoutFrame(win);
}

// ---------------------------------------------------------------------------------------------
// History and settings

void RememberWindowState(WindowInfo* win)
{
    // Copies the window's place and state into the settings in memory; nothing is written to disk
    // here.
    if (gGlobalPrefs == nullptr || win->hwndFrame == nullptr) return;
    GlobalPrefs& p = *gGlobalPrefs;
    // A hosted frame's own rectangle is in its host's coordinates: the window a person placed
    // is the one remembered.
    HWND placed = PlacedWindow(win);
    if (placed == nullptr) placed = win->hwndFrame;
    const bool minimized = IsIconic(placed) != FALSE;
    // The order matters: a presentation or full-screen window may also count as zoomed. A
    // minimized window matches no case, so the earlier state stays.
    if (win->presentation != 0)
        p.WindowState = win->stateBeforePresentation;
    else if (win->fullscreen)
        p.WindowState = 3;
    else if (IsZoomed(placed))
        p.WindowState = 2;
    else if (!minimized)
        p.WindowState = 1;
    RECT r{};
    p.SidebarDx =
        win->sidebarBox != nullptr && GetWindowRect(win->sidebarBox, &r) ? r.right - r.left : 0;
    // The position is stored for a normal window only, so the settings keep the last normal
    // rectangle while the window is maximized or in full screen. The presentation test is needed
    // because the state can be 1 while the window covers the monitor.
    if (p.WindowState == 1 && !minimized && win->presentation == 0 && GetWindowRect(placed, &r)) {
        p.WindowPos = PrefsRect{r.left, r.top, r.right - r.left, r.bottom - r.top};
    }
}

namespace {

// Makes the target list on first use and copies the values, so the history entry and the window
// keep separate lists.
void CopyInto(Vec<int>*& to, const Vec<int>& from)
{
    if (to == nullptr) to = new Vec<int>();
    *to = from;
}

HTREEITEM FirstRoot(HWND tree)
{
    return reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
}

} // namespace

void SaveSidebarState(WindowInfo* win, DisplayState* ds)
{
    ds->SidebarType = win->sidebarMode;
    // A tree that was not loaded tells nothing about open branches, so the list the window already
    // has is saved. Otherwise a sidebar that was never opened would erase the stored state.
    if (win->bookmarksLoaded && win->bookmarksTree != nullptr) {
        win->bookmarksExpanded.Clear();
        CollectTocToggles(win, FirstRoot(win->bookmarksTree));
    }
    CopyInto(ds->TocState, win->bookmarksExpanded);
    if (win->signaturesLoaded && win->signaturesTree != nullptr) {
        win->signaturesExpanded.Clear();
        CollectToggledSignatureIds(win, FirstRoot(win->signaturesTree));
    }
    CopyInto(ds->TosState, win->signaturesExpanded);
}

// The window's place is remembered even without a document. A file that is not in the history is
// not added here.
void SaveWindowDisplayState(WindowInfo* win)
{
    RememberWindowState(win);
    if (win->dm == nullptr || win->loadedFilePath == nullptr || gGlobalPrefs == nullptr) return;
    DisplayState* ds = FileHistory::Find(win->loadedFilePath);
    if (ds == nullptr) return;
    win->dm->GetDisplayState(ds);
    // Taken from the settings that RememberWindowState has just updated, so that call has to come
    // first.
    ds->WindowState = gGlobalPrefs->WindowState;
    ds->WindowPos = gGlobalPrefs->WindowPos;
    ds->SidebarDx = gGlobalPrefs->SidebarDx;
    SaveSidebarState(win, ds);
}

void OpenFileFromHistory(WindowInfo* win, const WCHAR* path)
{
    if (path == nullptr) return;
    // The history may change while the file loads: the path is this call's own.
    std::unique_ptr<WCHAR, decltype(&free)> file(str::Dup(path), &free);
    WindowInfo* shown = FindWindowInfoByFile(file.get());
    // A window whose load failed has the path but neither a model nor a load under way. It is not
    // just brought forward; the file is loaded into it again below.
    if (shown != nullptr && (shown->dm != nullptr || shown->ebookLoading)) {
        ActivateFrame(shown->hwndFrame, true);
        return;
    }
    if (EbookWindow* book = FindEbookWindowByFile(file.get())) {
        ActivateFrame(book->hwndFrame, true);
        return;
    }
    LoadArgs args(file.get(), shown != nullptr ? shown : win);
    LoadDocument(args);
}

// Moves the file's entry to the front of the history or makes a new one there, and counts the
// opening. Returns null when there is no history.
DisplayState* MarkFileLoaded(const WCHAR* path)
{
    if (gGlobalPrefs == nullptr || gGlobalPrefs->FileStates == nullptr) return nullptr;
    size_t index = 0;
    DisplayState* ds = FileHistory::Find(path, &index);
    if (ds != nullptr) {
        // Takes the entry out without deleting it, since the same object goes back in at the
        // front. The index is good only until the list changes.
        gGlobalPrefs->FileStates->RemoveAt(index);
        ds->IsMissing = false;
    } else {
        ds = NewDisplayState(path);
        ds->UseDefaultState = true;
    }
    gGlobalPrefs->FileStates->InsertAt(0, ds);
    ds->OpenCount++;
    return ds;
}

// Gives the history entry its new name and merges an entry that already had that name. An old
// entry opened 3 times and a pinned one opened 5 times become one pinned entry with a count of 8.
void RenameFileInHistory(const WCHAR* oldPath, const WCHAR* newPath)
{
    if (gGlobalPrefs == nullptr || gGlobalPrefs->FileStates == nullptr) return;
    DisplayState* ds = FileHistory::Find(oldPath);
    bool pinned = false;
    int openCount = 0;
    size_t index = 0;
    DisplayState* taken = FileHistory::Find(newPath, &index);
    // Both names may find the same entry; deleting it then would destroy the one about to be
    // renamed.
    if (taken != nullptr && taken != ds) {
        pinned = taken->IsPinned;
        openCount = taken->OpenCount;
        gGlobalPrefs->FileStates->RemoveAt(index);
        DisplayState::Delete(taken);
    }
    if (ds == nullptr) return;
    str::ReplacePtr(&ds->FilePath, newPath);
    ds->IsPinned = ds->IsPinned || pinned;
    ds->OpenCount += openCount;
    DeleteThumbnail(ds);
}

// Gathers the state of every open window, then writes the settings file. False means there is no
// permission, no settings, no path, or the write failed.
bool SavePrefs()
{
    if (!HasPermission(Perm_SavePreferences) || gGlobalPrefs == nullptr) return false;
    for (WindowInfo* win : WindowList())
        SaveWindowDisplayState(win);
    gSaveEbookWindowStates();
    // Trimming comes after the windows have stored their state, so it sees up-to-date entries.
    FileHistory::Trim(!gGlobalPrefs->RememberStatePerDocument);

    // Both values are read before the strings are replaced, because the default hooks parse those
    // same strings; reading them after the free would use released memory.
    const DisplayMode mode = gDefaultDisplayMode();
    const float zoom = gDefaultZoom();
    free(gGlobalPrefs->DefaultDisplayMode);
    gGlobalPrefs->DefaultDisplayMode = str::Dup(DisplayModeName(mode));
    ZoomToString(&gGlobalPrefs->DefaultZoom, zoom, nullptr);

    WCHAR* path = GetAppDataPath(kSettingsFileName);
    if (path == nullptr) return false;
    const bool ok = SavePrefsToFile(path);
    free(path);
    return ok;
}

// The old settings are dropped only after the new file has been read, so a failed load leaves the
// current ones in force. After success, pointers into the old settings are no longer valid.
bool LoadPrefs()
{
    WCHAR* path = GetAppDataPath(kSettingsFileName);
    if (path == nullptr) return false;
    GlobalPrefs* prefs = LoadPrefsFromFile(path);
    free(path);
    if (prefs == nullptr) return false;
    DeleteGlobalPrefs();
    gGlobalPrefs = prefs;
    return true;
}
