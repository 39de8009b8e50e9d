/*
 * Runs the e-book windows: opens a loaded book in a window, routes that window's messages, keys,
 * commands and gestures to its controller, and takes the window down again. OpenEbookInWindow
 * creates the frame, its controls and its controller, lists the window in g_ebookWindows and hands
 * over the book; from then on EbookWndProc finds the window by its handle and drives it. The list
 * also decides whether a pointer from a timer, a load request or a formatting task still means a
 * live window, so such pointers are looked up before use. The window's state goes to the file
 * history before its controller is deleted. Thumbnails are rendered by a side task on the
 * formatting thread and come back to the window thread as a UITask.
 */
#include "pdf/viewer/EbookWindow.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/AppUtil.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/Menu.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/PropertiesWindow.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/ebook/EbookDoc.h"
#include "pdf/ebook/EbookFormatter.h"
#include "pdf/ebook/MobiDoc.h"
#include "pdf/ebook/PictureCache.h"
#include "pdf/ebook/ShowProperties.h"
#include "pdf/engine/FzImgReader.h"
#include "pdf/engine/RenderedBitmap.h"
#include "pdf/signing/SigningDialogs.h"
#include "pdf/signing/ViewerDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/ChmThumbnail.h"
#include "pdf/viewer/Commands.h"
#include "pdf/viewer/UiaProviders.h"
#include "pdf/viewer/UpdateCheck.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/shell/RecentDocs.h"
#include "platform/ui/DragDrop.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace {

constexpr int kThumbDx = kThumbnailDx;
constexpr int kThumbDy = kThumbnailDy;

// Holds a window from just after its controller is made until DeleteEbookWindow removes it. The
// Find functions search it, so leaving the list is what makes a window dead to the rest of the
// code.
Vec<EbookWindow*> g_ebookWindows;

void CheckForUpdateOver(HWND owner)
{
    CheckForUpdateAsync(owner);
}

bool HasNoThumbnail(DisplayState* ds)
{
    return ds->thumbnail == nullptr;
}

WCHAR* AskPageInDialog(HWND owner, const WCHAR* current, int pageCount)
{
    return Dialog_GoToPage(owner, current, pageCount, true);
}

bool AnyWindowLeft()
{
    return !WindowList().IsEmpty() || !g_ebookWindows.IsEmpty();
}

// Preferences are saved before the quit message is posted, while the message loop still runs. With
// a viewer or e-book window left this does nothing.
void QuitWhenNoneLeft()
{
    if (AnyWindowLeft()) return;
    SavePrefs();
    PostQuitMessage(0);
}

void StartRelayoutTimer(EbookController* ctrl)
{
    EbookWindow* win = FindEbookWindowByController(ctrl);
    if (win == nullptr) return;
    const bool sizing = win->hwndWrapper != nullptr && win->hwndWrapper->evtMgr != nullptr &&
                        win->hwndWrapper->evtMgr->inSizeMove;
    // Setting a timer with the same id restarts it, so a burst of size changes ends in one
    // TriggerLayout. While the frame is being dragged the wait is 100 ms, otherwise 600 ms.
    SetTimer(win->hwndFrame, kEbookRelayoutTimer, sizing ? 100 : 600, nullptr);
}

const WCHAR* BookPath(const EbookWindow* win)
{
    return win->ebookController != nullptr ? win->ebookController->GetDoc().GetFilePath() : nullptr;
}

// Transparent parts are blended onto white. The caller owns the returned bitmap and must release
// it with DeleteObject; null means the conversion failed.
HBITMAP ToGdiBitmap(Gdiplus::Bitmap& bmp)
{
    HBITMAP hbmp = nullptr;
    if (bmp.GetHBITMAP(Gdiplus::Color(0xFF, 0xFF, 0xFF), &hbmp) != Gdiplus::Ok) return nullptr;
    return hbmp;
}

// Turns a page only for the inertia part of a mainly horizontal pan. With inertia, dx = -40 and dy
// = 10 goes one page forward, while dx = 30 and dy = 30 does nothing.
void PanBy(EbookWindow* win, int dx, int dy, bool inertia)
{
    if (!inertia || std::abs(dx) <= std::abs(dy)) return;
    if (dx > 0)
        win->ebookController->GoOnePageBack();
    else if (dx < 0)
        win->ebookController->GoOnePageForward();
    // Ends the pan for EbookOnGestureInfo, so the remaining inertia messages of the same swipe do
    // not turn more pages.
    win->panStarted = false;
}

} // namespace

const WCHAR* gEbookProjectUrl = u"https://zelvane.example/pdfviewer/";
const WCHAR* gEbookManualUrl = u"https://zelvane.example/pdfviewer/manual.html";
// These pointers are the actions and questions the window code calls through, so another function
// can be put in place of the default.
void (*gShowAboutWindow)() = ShowAboutWindow;
void (*gCheckForUpdateAsync)(HWND owner) = CheckForUpdateOver;
bool (*gNeedsThumbnail)(DisplayState* ds) = HasNoThumbnail;
WCHAR* (*gEbookAskPage)(HWND owner, const WCHAR* current, int pageCount) = AskPageInDialog;

Vec<EbookWindow*>& EbookWindowList()
{
    return g_ebookWindows;
}

EbookWindow* FindEbookWindowByHwnd(HWND hwnd)
{
    for (EbookWindow* w : g_ebookWindows)
        if (w->hwndFrame == hwnd) return w;
    return nullptr;
}

EbookWindow* FindEbookWindowByController(const EbookController* ctrl)
{
    if (ctrl == nullptr) return nullptr;
    for (EbookWindow* w : g_ebookWindows)
        if (w->ebookController == ctrl) return w;
    return nullptr;
}

EbookWindow* FindEbookWindowByFile(const WCHAR* path)
{
    if (path == nullptr) return nullptr;
    // Windows whose book has no path are skipped, so a book without a file never matches.
    for (EbookWindow* w : g_ebookWindows)
        if (const WCHAR* book = BookPath(w); book != nullptr && path::IsSameFile(book, path))
            return w;
    return nullptr;
}

// Only compares the pointer with those of the listed windows and does not dereference it, so a
// controller that has already been deleted may be asked about.
bool IsEbookControllerAlive(const EbookController* ctrl)
{
    return FindEbookWindowByController(ctrl) != nullptr;
}

namespace {

// Repaints every e-book window on the window thread once a picture a page asked for is decoded.
class RepaintEbookWindowsTask : public UITask {
public:
    RepaintEbookWindowsTask() { name = "UITask"; }
    void Execute() override
    {
        for (EbookWindow* w : g_ebookWindows)
            if (w->hwndWrapper != nullptr) mui::RequestRepaint(w->hwndWrapper);
    }
};

// Only posts a task, so g_ebookWindows is read on the window thread whichever thread reports the
// picture.
void PictureReady()
{
    uitask::Post(new RepaintEbookWindowsTask);
}

} // namespace

bool RegisterMobiFrameClass(HINSTANCE instance)
{
    // Called on the window thread at start-up: its pages never wait for a picture.
    ebook::SetPictureReadyCallback(PictureReady);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = EbookWndProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = kEbookFrameClassName;
    return RegisterClassExW(&wc) != 0;
}

// ---- window state ----

void RememberEbookWindowState(EbookWindow* win)
{
    if (gGlobalPrefs == nullptr || win == nullptr) return;
    // A maximized window records just its state and leaves WindowPos at the last normal rectangle,
    // so restoring it later has a sensible size. A minimized window changes neither.
    if (IsZoomed(win->hwndFrame)) {
        gGlobalPrefs->WindowState = 2;
    } else if (!IsIconic(win->hwndFrame)) {
        gGlobalPrefs->WindowState = 1;
        RECT rc{};
        // The full-screen rectangle is the whole monitor's and must not become the remembered
        // position. The preferences store width and height: left 100 and right 900 give a width of
        // 800.
        if (!win->isFullScreen && GetWindowRect(win->hwndFrame, &rc))
            gGlobalPrefs->WindowPos =
                PrefsRect{rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top};
    }
}

// Copies the window's state into the book's history entry and returns that entry, or null when the
// book has no path, no entry or there are no preferences. The controller must still exist.
DisplayState* UpdateEbookDisplayState(EbookWindow* win)
{
    RememberEbookWindowState(win);
    const WCHAR* path = BookPath(win);
    if (path == nullptr || gGlobalPrefs == nullptr) return nullptr;
    DisplayState* ds = FileHistory::Find(path);
    if (ds == nullptr) return nullptr;
    // Find may return an entry whose path is spelled differently; the entry then takes the
    // spelling of the open book. The path comes from the controller's book, so freeing the entry's
    // string does not touch it.
    if (ds->FilePath == nullptr || !str::EqI(ds->FilePath, path)) {
        std::free(ds->FilePath);
        ds->FilePath = str::Dup(path);
    }
    // The place in the HTML is kept, not the page number, because page numbers change with the
    // page size.
    ds->ReparseIdx = win->ebookController->CurrentReparseIdx();
    std::free(ds->DisplayMode);
    ds->DisplayMode = str::Dup(win->ebookController->IsDoublePage() ? u"facing" : u"single page");
    ds->UseDefaultState = !gGlobalPrefs->RememberStatePerDocument;
    ds->WindowState = gGlobalPrefs->WindowState;
    ds->WindowPos = gGlobalPrefs->WindowPos;
    ClearSidebarState(ds);
    return ds;
}

void RebuildEbookMenus()
{
    for (EbookWindow* win : g_ebookWindows) {
        HMENU old = win->menu;
        win->menu = BuildEbookMenu(BookPath(win));
        // A full-screen or hidden-menu window only stores the new menu; it is attached when the
        // menu is next shown.
        if (!win->isFullScreen && !win->menuHidden) SetMenu(win->hwndFrame, win->menu);
        // SetMenu does not destroy the menu it replaces, so the old one is freed here, after the
        // new one has taken its place.
        if (old != nullptr) DestroyMenu(old);
    }
}

// ---- life of a window ----

void DeleteEbookWindow(EbookWindow* win, bool forceDelete)
{
    if (win == nullptr) return;
    // In plugin mode a window goes only when the caller forces it.
    if (gPluginMode && !forceDelete) return;
    // Must come first: it reads the path, the place and the display mode from the controller
    // deleted below.
    UpdateEbookDisplayState(win);
    // Goes backwards because destroying a properties window can take its entry out of the list,
    // which would shift the entries still to be visited.
    for (size_t i = gPropertiesWindows.Size(); i > 0; i--) {
        PropertiesLayout* layout = gPropertiesWindows.At(i - 1);
        if (layout->hwndParent == win->hwndFrame && layout->hwnd != nullptr)
            DestroyWindow(layout->hwnd);
    }
    KillTimer(win->hwndFrame, kEbookRelayoutTimer);
    // The accessibility provider is told that the document goes, and is released, while the
    // controller and its controls still exist.
    if (win->uiaProvider != nullptr) {
        win->uiaProvider->OnDocumentUnload();
        win->uiaProvider->Release();
        win->uiaProvider = nullptr;
    }
    // The controller joins its formatting thread before its controls go.
    delete win->ebookController;
    win->ebookController = nullptr;
    DestroyEbookControls(win->ebookControls);
    win->ebookControls = nullptr;
    win->hwndWrapper = nullptr;
    // From here the window is no longer found, so the WM_DESTROY sent by DestroyWindow below goes
    // to the default handling and does not delete the window a second time.
    g_ebookWindows.Remove(win);
    if (g_ebookWindows.IsEmpty()) ebook::ForgetPagePictures();
    // When the deletion started from WM_DESTROY, the frame is already being destroyed and must not
    // be destroyed again. The handles are copied because win is freed before they are used.
    HWND hwnd = win->hwndDestroyed ? nullptr : win->hwndFrame;
    HMENU menu = win->menu;
    delete win;
    if (hwnd != nullptr && IsWindow(hwnd)) DestroyWindow(hwnd);
    // Windows destroys an attached menu together with its window; IsMenu then fails. A menu that
    // was hidden, and so not attached, still has to be destroyed here.
    if (menu != nullptr && IsMenu(menu)) DestroyMenu(menu);
}

void CloseEbookWindow(EbookWindow* win, bool quitIfLast, bool forceClose)
{
    if (win == nullptr) return;
    // Restores the normal style and rectangle first, so the state saved by DeleteEbookWindow is
    // that of the ordinary window.
    if (win->isFullScreen) ExitEbookFullScreen(win);
    // Read now because win is gone after the next call, and the empty window below takes over the
    // choice.
    const bool menuHidden = win->menuHidden;
    DeleteEbookWindow(win, forceClose);
    // Also returns when plugin mode refused the deletion, since the window is then still in the
    // list.
    if (AnyWindowLeft()) return;
    if (quitIfLast) {
        SavePrefs();
        PostQuitMessage(0);
        return;
    }
    // Closing the last window without quitting leaves an empty viewer window in its place. If that
    // cannot be made, the program quits, as nothing would be left to show.
    WindowInfo* empty = CreateAndShowWindowInfo(nullptr, nullptr);
    if (empty == nullptr) {
        PostQuitMessage(0);
        return;
    }
    empty->menuBarHidden = menuHidden;
    SetMenu(empty->hwndFrame, menuHidden ? nullptr : empty->menu);
}

void EnterEbookFullScreen(EbookWindow* win)
{
    if (win->isFullScreen) return;
    win->isFullScreen = true;
    // The style and frame rectangle saved here are what ExitEbookFullScreen puts back, so both
    // must be read before the style is changed.
    win->nonFullScreenWindowStyle = static_cast<LONG>(GetWindowLongPtrW(win->hwndFrame, GWL_STYLE));
    RECT rc{};
    GetWindowRect(win->hwndFrame, &rc);
    win->nonFullScreenFrameRect = RectI{rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top};
    SetMenu(win->hwndFrame, nullptr);
    LONG style = (win->nonFullScreenWindowStyle & ~(WS_CAPTION | WS_THICKFRAME)) | WS_MAXIMIZE;
    SetWindowLongPtrW(win->hwndFrame, GWL_STYLE, style);
    RectI m = GetMonitorRect(win->hwndFrame);
    // A changed frame style takes effect only with SWP_FRAMECHANGED; the same call stretches the
    // window over its whole monitor.
    SetWindowPos(win->hwndFrame, nullptr, m.x, m.y, m.dx, m.dy, SWP_NOZORDER | SWP_FRAMECHANGED);
    SetFocus(win->hwndFrame);
}

void ExitEbookFullScreen(EbookWindow* win)
{
    // Does nothing outside full screen, so closing and key handling call it without asking first.
    if (!win->isFullScreen) return;
    win->isFullScreen = false;
    // A menu the user had hidden stays hidden after full screen.
    if (!win->menuHidden) SetMenu(win->hwndFrame, win->menu);
    SetWindowLongPtrW(win->hwndFrame, GWL_STYLE, win->nonFullScreenWindowStyle);
    SetWindowPos(win->hwndFrame, nullptr, 0, 0, 0, 0,
                 SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
    const RectI& r = win->nonFullScreenFrameRect;
    MoveWindow(win->hwndFrame, r.x, r.y, r.dx, r.dy, TRUE);
}

void EbookShowProperties(EbookWindow* win)
{
    if (win->ebookController == nullptr) return;
    ControllerHolder holder;
    holder.ebook = &win->ebookController->GetDoc();
    DocRef doc;
    GetControllerDocRef(holder, &doc);
    ShowProperties(win->hwndFrame, &doc, nullptr);
}

void EbookGoToPageDialog(EbookWindow* win)
{
    EbookController* ctrl = win->ebookController;
    WCHAR* current = str::Format(u"%d", ctrl->CurrentPageNo());
    WCHAR* answer = gEbookAskPage(win->hwndFrame, current, ctrl->GetMaxPageCount());
    std::free(current);
    if (answer == nullptr) return;
    int n = 0;
    // An answer such as "12" goes to page 12; text without a number, zero and negative numbers
    // leave the page as it is. Both strings are freed here, the answer included.
    if (str::Parse(answer, u"%d", &n) != nullptr && n > 0) ctrl->GoToPage(n);
    std::free(answer);
}

// ---- input ----

bool EbookOnKeyDown(EbookWindow* win, WPARAM key)
{
    EbookController* ctrl = win->ebookController;
    // A letter with Ctrl or Alt is a menu's key (Ctrl+P prints elsewhere), never a page turn.
    if (key >= 'A' && key <= 'Z' && (GetKeyState(VK_CONTROL) < 0 || GetKeyState(VK_MENU) < 0))
        return false;
    // WM_KEYDOWN carries virtual-key codes, in which letters are the capital ASCII codes whether
    // or not Shift is held, so 'P' matches either case.
    switch (key) {
    case VK_BACK:
    case VK_PRIOR:
    case VK_LEFT:
    case VK_UP:
    case 'P': ctrl->GoOnePageBack(); return true;
    case VK_RETURN:
    case VK_SPACE:
        if (GetKeyState(VK_SHIFT) < 0)
            ctrl->GoOnePageBack();
        else
            ctrl->GoOnePageForward();
        return true;
    case VK_NEXT:
    case VK_RIGHT:
    case VK_DOWN:
    case 'N': ctrl->GoOnePageForward(); return true;
    case VK_HOME: ctrl->GoToPage(1); return true;
    case VK_END: ctrl->GoToLastPage(); return true;
    case 'G': EbookGoToPageDialog(win); return true;
    case VK_ESCAPE:
        // Unless the preference makes Escape close the window, the key only leaves full screen.
        // Otherwise it falls through to the same closing as Q.
        if (gGlobalPrefs == nullptr || !gGlobalPrefs->EscToExit) {
            ExitEbookFullScreen(win);
            return true;
        }
        [[fallthrough]];
    case 'Q':
        ExitEbookFullScreen(win);
        // win is freed here, so nothing after this may use it; returning true makes EbookWndProc
        // stop at once.
        DeleteEbookWindow(win, true);
        QuitWhenNoneLeft();
        return true;
    default: return false;
    }
}

bool EbookOnCommand(EbookWindow* win, int cmd)
{
    EbookController* ctrl = win->ebookController;
    // True means the command is dealt with, even when it had nothing to do; false passes it on to
    // the default window procedure.
    switch (cmd) {
    case 397:
    case 3001: OpenFilesFromDialog(win->hwndFrame, nullptr); return true;
    case 405: EbookShowProperties(win); return true;
    case 551: gShowAboutWindow(); return true;
    case 552: EditOptionsOver(win->hwndFrame); return true;
    case 553: ChangeLanguageOver(win->hwndFrame); return true;
    case 554: gCheckForUpdateAsync(win->hwndFrame); return true;
    case 597: OnMenuAdvancedOptions(); return true;
    case 801: Dialog_TimeStampSettings(win->hwndFrame); return true;
    case 802: Dialog_SignatureAppearance(win->hwndFrame); return true;
    case 398:
    // win may be freed by this call and is not used afterwards.
    case 3016: CloseEbookWindow(win, false, false); return true;
    case 401: OnMenuExit(); return true;
    case 406:
        win->hwndWrapper->SetMinSize(mui::Size{320, 320});
        ctrl->SetSinglePage();
        return true;
    case 407:
        // Room for two pages of 320 and the gap between them: with the default gap of 12 the least
        // width is 652.
        win->hwndWrapper->SetMinSize(
            mui::Size{win->ebookControls->pagesLayout->GetSpaceDx() + 640, 320});
        ctrl->SetDoublePage();
        return true;
    case 414:
    case 417:
        if (win->isFullScreen)
            ExitEbookFullScreen(win);
        else
            EnterEbookFullScreen(win);
        return true;
    case 419:
        // In full screen there is no menu to switch, and the stored choice is left alone.
        if (win->isFullScreen) return true;
        win->menuHidden = !win->menuHidden;
        SetMenu(win->hwndFrame, win->menuHidden ? nullptr : win->menu);
        return true;
    case 430: ctrl->GoOnePageForward(); return true;
    case 431: ctrl->GoOnePageBack(); return true;
    case 432: ctrl->GoToPage(1); return true;
    case 433: ctrl->GoToLastPage(); return true;
    case 434: EbookGoToPageDialog(win); return true;
    case 550: LaunchBrowser(gEbookProjectUrl); return true;
    case 555: LaunchBrowser(gEbookManualUrl); return true;
    default: break;
    }
    if (cmd >= 500 && cmd <= 509) {
        // Ten commands stand for the external viewers 0 to 9, so 503 starts viewer 3. A book
        // without a path has nothing to hand over, but the command still counts as handled.
        if (const WCHAR* path = BookPath(win)) ViewWithExternalViewer(cmd - 500, path, 0);
        return true;
    }
    if (cmd >= 510 && cmd <= 519) {
        if (!HasPermission(Perm_DiskAccess) || gGlobalPrefs == nullptr) return true;
        // The history in the File menu's order (its recent-files entries).
        Vec<void*>* states = gGlobalPrefs->FileStates;
        const size_t idx = static_cast<size_t>(cmd - 510);
        // Command 512 means the third entry, index 2. The history can be shorter than the menu's
        // ten places, hence the bounds check.
        auto* ds = states != nullptr && idx < states->Size()
                       ? static_cast<DisplayState*>(states->At(idx))
                       : nullptr;
        if (ds != nullptr) OpenFileFromHistory(nullptr, ds->FilePath);
        return true;
    }
    return false;
}

void EbookOnGestureInfo(EbookWindow* win, const GESTUREINFO& gi)
{
    if (gi.dwID == GID_ZOOM) {
        win->gestureZoomArg = gi.ullArguments;
    } else if (gi.dwID == GID_PAN) {
        if ((gi.dwFlags & GF_BEGIN) != 0) {
            win->panStarted = true;
            win->panPos = gi.ptsLocation;
        } else if (win->panStarted) {
            const int dx = gi.ptsLocation.x - win->panPos.x;
            const int dy = gi.ptsLocation.y - win->panPos.y;
            // The position moves on with each message, so dx and dy are the distance since the
            // last message, not since the pan began.
            win->panPos = gi.ptsLocation;
            PanBy(win, dx, dy, (gi.dwFlags & GF_INERTIA) != 0);
        }
    }
}

LRESULT EbookWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Erasing is skipped, so the background brush is not painted before the page is.
    if (msg == WM_ERASEBKGND) return 0;
    if (msg == WM_DROPFILES) {
        OnDropFiles(reinterpret_cast<HDROP>(wParam), true);
        return 0;
    }
    EbookWindow* win = FindEbookWindowByHwnd(hwnd);
    // Messages that arrive while CreateWindowExW runs, or after the window left the list, find no
    // window here and get the default handling.
    if (win == nullptr || win->hwndWrapper == nullptr)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    bool handled = false;
    // The controls' event manager sees each message before the cases below and can end its
    // handling.
    LRESULT res = win->hwndWrapper->evtMgr->OnMessage(msg, wParam, lParam, handled);
    if (handled) return res;

    switch (msg) {
    case WM_GETOBJECT: return EbookOnGetObject(win, wParam, lParam);
    case WM_DESTROY:
        ExitEbookFullScreen(win);
        // Set before the deletion so DeleteEbookWindow does not call DestroyWindow on a frame
        // already being destroyed. A deletion started by DeleteEbookWindow itself does not get
        // here, as the window is then unlisted.
        win->hwndDestroyed = true;
        DeleteEbookWindow(win, true);
        QuitWhenNoneLeft();
        return 0;
    // The session ends (the display went away): what every window shows is kept, as the
    // viewer's frames keep it.
    case WM_ENDSESSION: SavePrefs(); return 0;
    case WM_KEYDOWN:
        if (EbookOnKeyDown(win, wParam)) return 0;
        break;
    case WM_COMMAND:
        // A key stands for its menu entry: what the entry would not offer, the key does not do.
        if (HIWORD(wParam) == 1 && lParam == 0 && !IsEbookCommandOfferedToKeys(LOWORD(wParam)))
            return 0;
        if (EbookOnCommand(win, LOWORD(wParam))) return 0;
        break;
    case WM_SYSCOMMAND:
        // The low four bits of wParam are used by Windows itself and must be masked off. A hidden
        // menu is attached here so that Alt can open it, and WM_EXITMENULOOP takes it off again.
        if ((wParam & 0xFFF0) == SC_KEYMENU && win->menuHidden && !win->isFullScreen)
            SetMenu(hwnd, win->menu);
        break;
    case WM_TIMER:
        if (wParam == kEbookRelayoutTimer) {
            // A Windows timer repeats until killed; killing it first gives one layout per request.
            KillTimer(hwnd, kEbookRelayoutTimer);
            win->ebookController->TriggerLayout();
            return 0;
        }
        break;
    case WM_INITMENUPOPUP:
        UpdateEbookMenu(reinterpret_cast<HMENU>(wParam), BookPath(win),
                        !win->ebookController->IsDoublePage());
        return 0;
    case WM_GESTURE: {
        touch::LoadGestureApi();
        // The gesture functions are looked up at run time. Without them the message goes to the
        // default procedure, which then also closes the handle.
        if (touch::pGetGestureInfo == nullptr || touch::pCloseGestureInfoHandle == nullptr) break;
        using GetInfo = BOOL (*)(HGESTUREINFO, GESTUREINFO*);
        using CloseInfo = BOOL (*)(HGESTUREINFO);
        auto handle = reinterpret_cast<HGESTUREINFO>(lParam);
        GESTUREINFO gi{};
        gi.cbSize = sizeof gi;
        if (reinterpret_cast<GetInfo>(touch::pGetGestureInfo)(handle, &gi))
            EbookOnGestureInfo(win, gi);
        // A handled WM_GESTURE must close its handle itself, whether or not the information could
        // be read.
        reinterpret_cast<CloseInfo>(touch::pCloseGestureInfoHandle)(handle);
        return 0;
    }
    case WM_MOUSEWHEEL:
        // Each wheel message turns one step whatever its delta: rolling toward the user goes
        // forward, away from the user goes back.
        if (GET_WHEEL_DELTA_WPARAM(wParam) <= 0)
            win->ebookController->GoOnePageForward();
        else
            win->ebookController->GoOnePageBack();
        return 0;
    case WM_EXITMENULOOP:
        // wParam is 0 when the menu bar's loop ends and nonzero for a shortcut menu, which leaves
        // the bar as it is.
        if (wParam == 0 && win->menuHidden) SetMenu(hwnd, nullptr);
        break;
    default: break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// ---- opening ----

namespace {

// The placeholder viewer window of a request, or null.
WindowInfo* PlaceholderOf(const LoadingWindowRef& ref)
{
    if (ref.kind != LoadingWindowRef::Kind_Viewer) return nullptr;
    auto* win = static_cast<WindowInfo*>(ref.win);
    // The window may have been closed while the book was loading, so the stored pointer is checked
    // before use.
    return IsWindowInfoValid(win) ? win : nullptr;
}

void OpenFailed(const DocRef& doc, const LoadingWindowRef& ref)
{
    const WCHAR* path = doc.GetFilePath();
    if (WindowInfo* placeholder = PlaceholderOf(ref)) {
        placeholder->ebookLoading = false;
        // No document model and the same path mean that the window was only standing in for this
        // book. Any other content belongs to another document and must not lose its title.
        if (placeholder->dm == nullptr && placeholder->loadedFilePath != nullptr &&
            path != nullptr && str::EqI(placeholder->loadedFilePath, path)) {
            // The window that stood in for the book stays and says, as for any document that
            // cannot be opened, which one failed: on its canvas and on the bus.
            std::unique_ptr<WCHAR, decltype(&std::free)> title(
                str::Format(u"%s - %s", PathFileNamePart(path), kAppName), std::free);
            SetWindowTextW(placeholder->hwndFrame, title.get());
            uia::OnLoadFailed(placeholder);
        } else if (path != nullptr) {
            // It shows another document, which stays: the failure is told over it.
            std::unique_ptr<WCHAR, decltype(&std::free)> msg(
                str::Format(TranslateString("Error loading %s"), path), std::free);
            ShowNotification(*placeholder->notifications, placeholder->hwndCanvas, msg.get(), true,
                             true, NG_RESPONSE_TO_ACTION);
            uia::OnLoadFailed(placeholder, msg.get());
        }
        placeholder->RepaintCanvas();
        ShowWindow(placeholder->hwndFrame, SW_SHOW);
    } else if (ref.kind == LoadingWindowRef::Kind_Ebook) {
        auto* ew = static_cast<EbookWindow*>(ref.win);
        // The pointer is only compared with the list until it is found, since the window may have
        // gone meanwhile.
        if (g_ebookWindows.Find(ew) >= 0) ShowWindow(ew->hwndFrame, SW_SHOW);
    }
    if (path != nullptr && FileHistory::MarkFileInexistent(path, true)) SavePrefs();
}

} // namespace

void OpenEbookInWindow(const DocRef& given, const LoadingWindowRef& ref)
{
    // The book is this function's from here: whatever path it takes frees or hands it on.
    DocRef doc;
    doc.CopyFrom(given);
    if (doc.doc == nullptr) {
        OpenFailed(doc, ref);
        doc.Free();
        return;
    }
    const WCHAR* path = doc.GetFilePath();
    // A copy of its own keeps the path independent of the book, which is handed on or freed below.
    std::unique_ptr<WCHAR, decltype(&std::free)> pathCopy(str::Dup(path), std::free);
    path = pathCopy.get();

    DisplayState* ds = path != nullptr ? FileHistory::Find(path) : nullptr;
    std::function<void(const DocRef&)> thumbnailTask;
    if (gGlobalPrefs != nullptr && gGlobalPrefs->RememberOpenedFiles && path != nullptr) {
        // From here ds is the entry of the file just marked as loaded, replacing the one found
        // above.
        ds = MarkFileLoaded(path);
        if (gGlobalPrefs->ShowStartPage) thumbnailTask = CreateThumbnailForEbook(ds, path);
        SavePrefs();
    }
    // A negative index starts at the beginning. The saved place is used only if per-document state
    // is on and the entry does not ask for the defaults.
    int reparseIdx = -1;
    if (ds != nullptr && gGlobalPrefs != nullptr && gGlobalPrefs->RememberStatePerDocument &&
        !ds->UseDefaultState)
        reparseIdx = ds->ReparseIdx;
    if (path != nullptr && HasPermission(Perm_DiskAccess) && !gPluginMode)
        SHAddToRecentDocs(SHARD_PATHW, path);
    WCHAR* title =
        str::Format(u"%s - %s", path != nullptr ? PathFileNamePart(path) : u"", kAppName);
    std::unique_ptr<WCHAR, decltype(&std::free)> titleOwner(title, std::free);

    if (ref.kind == LoadingWindowRef::Kind_Ebook) {
        auto* ew = static_cast<EbookWindow*>(ref.win);
        // The window that asked for the book was closed during loading, so the book is freed, as
        // no controller will take it.
        if (g_ebookWindows.Find(ew) < 0) {
            doc.Free();
            return;
        }
        // The task must be set before SetDoc, because it runs on the next formatting thread only.
        ew->ebookController->SetSideTask(std::move(thumbnailTask));
        ew->ebookController->SetDoc(doc, -1);
        // The controller owns the book now; clearing the reference keeps this function from naming
        // it any longer.
        doc.doc = nullptr;
        doc.kind = DocRef::Kind_None;
        SetWindowTextW(ew->hwndFrame, title);
        return;
    }

    RectI r;
    if (gGlobalPrefs != nullptr) {
        const PrefsRect& p = gGlobalPrefs->WindowPos;
        r = RectI{p.X, p.Y, p.Dx, p.Dy};
    }
    // The general position is used if it has a size, moved into view where needed; otherwise the
    // default rectangle. A position stored for this book then overrides either one.
    if (r.dx > 0 && r.dy > 0)
        EnsureRectVisible(r);
    else
        r = GetDefaultWindowRect();
    if (ds != nullptr && ds->WindowPos.Dx > 0 && ds->WindowPos.Dy > 0)
        r = IntoWorkArea(
            RectI{ds->WindowPos.X, ds->WindowPos.Y, ds->WindowPos.Dx, ds->WindowPos.Dy});

    WindowInfo* placeholder = PlaceholderOf(ref);
    bool wasMaximized = false;
    if (placeholder != nullptr) {
        wasMaximized = IsZoomed(placeholder->hwndFrame);
        // Only hidden for now: it gives the new window its maximized state and menu choice and is
        // destroyed at the end.
        ShowWindow(placeholder->hwndFrame, SW_HIDE);
    }
    HWND hwnd = CreateWindowExW(0, kEbookFrameClassName, kAppName, WS_OVERLAPPEDWINDOW, r.x, r.y,
                                r.dx, r.dy, nullptr, nullptr, nullptr, nullptr);
    EbookControls* ctrls = hwnd != nullptr ? CreateEbookControls(hwnd) : nullptr;
    // Reached when either the frame or its controls could not be made. The book, the frame and the
    // hidden placeholder are all released, so no invisible window stays behind.
    if (ctrls == nullptr) {
        if (hwnd != nullptr) DestroyWindow(hwnd);
        doc.Free();
        if (placeholder != nullptr) {
            HWND frame = placeholder->hwndFrame;
            CloseDocumentInWindow(placeholder);
            DestroyWindowInfo(placeholder);
            DestroyWindow(frame);
        }
        return;
    }
    if (HasPermission(Perm_DiskAccess) && !gPluginMode) DragAcceptFiles(hwnd, TRUE);

    auto* win = new EbookWindow();
    win->hwndFrame = hwnd;
    win->ebookControls = ctrls;
    win->hwndWrapper = ctrls->mainWnd;
    int mode = 1;
    if (ds != nullptr && ds->DisplayMode != nullptr)
        mode = static_cast<int>(DisplayModeFromString(ds->DisplayMode, DM_SINGLE_PAGE));
    win->ebookController = new EbookController(ctrls, mode);
    // The callbacks are set before the window is shown and gets its book, so the first size change
    // and the first pages are already reported.
    win->ebookController->onRelayoutNeeded = StartRelayoutTimer;
    win->ebookController->onPagesChanged = EbookOnPagesChanged;
    win->ebookController->onPageShown = EbookOnPageShown;
    // Listing comes before ShowWindow and LayoutToClient: the messages they send reach the
    // controls only if EbookWndProc can find the window.
    g_ebookWindows.Append(win);

    SetWindowTextW(hwnd, title);
    win->menu = BuildEbookMenu(path);
    win->menuHidden = placeholder != nullptr
                          ? placeholder->menuBarHidden
                          : gGlobalPrefs != nullptr && !gGlobalPrefs->ShowMenubar;
    if (!win->menuHidden) SetMenu(hwnd, win->menu);
    ShowWindow(hwnd, wasMaximized ? SW_MAXIMIZE : SW_SHOW);
    // The controls get their real sizes before SetDoc, so the book can be laid out for the page
    // area actually shown.
    win->hwndWrapper->LayoutToClient();

    win->ebookController->SetSideTask(std::move(thumbnailTask));
    win->ebookController->SetDoc(doc, reparseIdx);
    doc.doc = nullptr;
    doc.kind = DocRef::Kind_None;

    if (placeholder != nullptr) {
        // The frame handle is read before DestroyWindowInfo, after which the placeholder must not
        // be used. The new window is already listed, so AnyWindowLeft holds throughout.
        HWND frame = placeholder->hwndFrame;
        CloseDocumentInWindow(placeholder);
        DestroyWindowInfo(placeholder);
        DestroyWindow(frame);
    }
}

// ---- thumbnails ----

int EbookCoverSourceHeight(int imageDx, int imageDy)
{
    if (imageDx > kThumbDx) return imageDy * kThumbDx / imageDx;
    return kThumbDy;
}

// Takes the cover from FB2 and MOBI books. Other kinds, a missing cover or undecodable data give
// null, and RenderEbookThumbnail falls back to the first page.
HBITMAP RenderEbookCover(const DocRef& doc, SIZE* sizeOut)
{
    const char* data = nullptr;
    size_t len = 0;
    if (doc.kind == DocRef::Kind_Fb2 && doc.doc != nullptr) {
        auto* fb2 = static_cast<Fb2Doc*>(doc.doc);
        if (fb2->GetCoverImage() != nullptr)
            if (ImageData* img = fb2->GetImageData(fb2->GetCoverImage())) {
                data = img->data;
                len = img->len;
            }
    } else if (doc.kind == DocRef::Kind_Mobi && doc.doc != nullptr) {
        if (const MobiImage* img = static_cast<MobiDoc*>(doc.doc)->GetCoverImage()) {
            data = img->data;
            len = img->len;
        }
    }
    if (data == nullptr || len == 0) return nullptr;
    std::unique_ptr<Gdiplus::Bitmap> cover(BitmapFromImageData(data, len));
    if (cover == nullptr) return nullptr;
    const int dx = static_cast<int>(cover->GetWidth());
    const int dy = static_cast<int>(cover->GetHeight());
    if (dx <= 0 || dy <= 0) return nullptr;
    Gdiplus::Bitmap thumb(kThumbDx, kThumbDy, Gdiplus::PixelFormat32bppARGB);
    {
        // The inner block ends the drawing object before the bitmap is converted.
        Gdiplus::Graphics g(&thumb);
        g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
        g.DrawImage(cover.get(), Gdiplus::Rect(0, 0, kThumbDx, kThumbDy), 0, 0, dx,
                    EbookCoverSourceHeight(dx, dy), Gdiplus::UnitPixel);
    }
    HBITMAP hbmp = ToGdiBitmap(thumb);
    if (hbmp != nullptr && sizeOut != nullptr) *sizeOut = SIZE{kThumbDx, kThumbDy};
    return hbmp;
}

HBITMAP RenderFirstEbookPage(const DocRef& doc, SIZE pageSize, SIZE thumbSize)
{
    try {
        // Declared first so that it is destroyed last: the formatter and the page are made with
        // this allocator's text and must not outlive it.
        PoolAllocator textAllocator;
        std::unique_ptr<FormatterArgs> args =
            EbookFormatterArgs(doc, pageSize.cx - 20, pageSize.cy - 20, &textAllocator);
        if (args == nullptr) return nullptr;
        std::unique_ptr<HtmlFormatter> formatter(NewFormatterForDoc(doc, *args));
        if (formatter == nullptr) return nullptr;
        std::unique_ptr<LayoutPage> page(formatter->NextPage());
        if (page == nullptr) return nullptr;
        formatter.reset();

        Gdiplus::Bitmap pageBmp(pageSize.cx, pageSize.cy, Gdiplus::PixelFormat32bppARGB);
        {
            Gdiplus::Graphics g(&pageBmp);
            mui::SetQualityModes(&g);
            Gdiplus::SolidBrush white(Gdiplus::Color(0xFF, 0xFF, 0xFF));
            // The white fill reaches one pixel past each edge, so smoothing cannot leave the
            // border pixels partly transparent.
            g.FillRectangle(&white, Gdiplus::RectF(-1.f, -1.f, static_cast<float>(pageSize.cx + 2),
                                                   static_cast<float>(pageSize.cy + 2)));
            std::unique_ptr<mui::ITextRender> render(
                mui::CreateTextRender(args->textRenderMethod, &g));
            if (render != nullptr) {
                render->SetTextBgColor(0xFFFFFFFFu);
                DrawLayoutPage(&g, render.get(), page->instructions, 10.f, 10.f, false,
                               0xFF000000u);
            }
        }
        Gdiplus::Bitmap thumb(thumbSize.cx, thumbSize.cy, Gdiplus::PixelFormat32bppARGB);
        {
            Gdiplus::Graphics g(&thumb);
            g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
            g.DrawImage(&pageBmp, Gdiplus::Rect(0, 0, thumbSize.cx, thumbSize.cy), 0, 0,
                        pageSize.cx, pageSize.cy, Gdiplus::UnitPixel);
        }
        return ToGdiBitmap(thumb);
    } catch (const std::bad_alloc&) {
        return nullptr; // no picture, as for a book that shows nothing
    }
}

namespace {

// Hands a book's picture to the history on the window thread.
class EbookThumbnailTask : public UITask {
public:
    EbookThumbnailTask(std::u16string path, HBITMAP hbmp) : path(std::move(path)), hbmp(hbmp)
    {
        name = "UITask";
    }
    ~EbookThumbnailTask() override
    {
        // Frees the bitmap of a task that was never run; after Execute the handle is null.
        if (hbmp != nullptr) DeleteObject(hbmp);
    }
    void Execute() override
    {
        auto* bmp = new RenderedBitmap(hbmp, SizeI{kThumbDx, kThumbDy});
        // The RenderedBitmap has the handle now, so it is cleared to keep the destructor from
        // deleting it too.
        hbmp = nullptr;
        // The receiver takes over the picture; without one it is deleted here.
        if (gSetFileThumbnail)
            gSetFileThumbnail(path.c_str(), bmp);
        else
            delete bmp;
    }

private:
    std::u16string path;
    HBITMAP hbmp;
};

} // namespace

HBITMAP RenderEbookThumbnail(const DocRef& doc)
{
    HBITMAP hbmp = nullptr;
    try {
        hbmp = RenderEbookCover(doc, nullptr);
    } catch (const std::bad_alloc&) {
        // Running out of memory over a large cover is not final: the first page is still tried.
        hbmp = nullptr;
    }
    if (hbmp == nullptr) hbmp = RenderFirstEbookPage(doc, SIZE{636, 450}, SIZE{kThumbDx, kThumbDy});
    return hbmp;
}

void PostEbookThumbnail(const DocRef& doc, const std::u16string& path)
{
    HBITMAP hbmp = RenderEbookThumbnail(doc);
    // Called from the side task on the formatting thread, so the picture is posted to the window
    // thread, where the history is updated.
    if (hbmp != nullptr) uitask::Post(new EbookThumbnailTask(path, hbmp));
}

std::function<void(const DocRef&)> CreateThumbnailForEbook(DisplayState* ds, const WCHAR* path)
{
    // An empty function means there is no side task to run, as for an entry that already has its
    // picture.
    if (ds == nullptr || !gNeedsThumbnail(ds)) return nullptr;
    // The entry's own spelling of the path is preferred, so the finished picture is filed under
    // the name the history uses.
    if (ds->FilePath != nullptr) path = ds->FilePath;
    if (path == nullptr) return nullptr;
    // The path is copied into the task because it runs later on another thread, when the entry and
    // the caller's string may be gone.
    return [thumbPath = std::u16string(path)](const DocRef& book) {
        PostEbookThumbnail(book, thumbPath);
    };
}
