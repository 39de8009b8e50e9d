#include "pdf/viewer/ViewerWindows.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/WinUtil.h"
#include "pdf/engine/ChmEngine.h"
#include "pdf/engine/SigPos.h"
#include "pdf/signing/SealCursor.h"
#include "pdf/signing/SigningDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/CanvasPaint.h"
#include "pdf/viewer/Commands.h"
#include "pdf/viewer/DdeServer.h"
#include "pdf/viewer/EbookWindow.h"
#include "pdf/viewer/ExternalViewers.h"
#include "pdf/viewer/Favorites.h"
#include "pdf/viewer/Find.h"
#include "pdf/viewer/Print.h"
#include "pdf/viewer/Reload.h"
#include "pdf/viewer/Sidebar.h"
#include "pdf/viewer/SourceSync.h"
#include "pdf/viewer/StartPage.h"
#include "pdf/viewer/Toolbar.h"
#include "pdf/viewer/UiaProviders.h"
#include "pdf/viewer/ViewerStartup.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/resources/Resources.h"
#include "platform/ui/DragDrop.h"
#include "platform/ui/WinGdi.h"

#include <algorithm>

HINSTANCE gViewerInstance = nullptr;

HINSTANCE ViewerResourceModule()
{
    return gViewerInstance != nullptr ? gViewerInstance : GetModuleHandleW(nullptr);
}
WNDPROC gSidebarSplitterProc = SplitterWndProc;

namespace {

constexpr int kFrameIconId = 1;
constexpr COLORREF kSplitterColor = 0x333333;

LRESULT SidebarSplitterWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    return gSidebarSplitterProc(hwnd, msg, wp, lp);
}

POINT Middle(RectI r)
{
    return POINT{r.x + r.dx / 2, r.y + r.dy / 2};
}

// The part of r inside the canvas's client area, empty when none is.
RectI InCanvas(RectI r, const RECT& client)
{
    const int left = std::max(r.x, static_cast<int>(client.left));
    const int top = std::max(r.y, static_cast<int>(client.top));
    const int right = std::min(r.x + r.dx, static_cast<int>(client.right));
    const int bottom = std::min(r.y + r.dy, static_cast<int>(client.bottom));
    return right > left && bottom > top ? RectI{left, top, right - left, bottom - top} : RectI{};
}

// Where a context menu asked for from the keyboard opens, in canvas coordinates: on the
// selection, else on a pending seal in view, else under the pointer when it is over the canvas
// (over a document of the start page), else on the start page's first document, else in the
// canvas's middle. The menu offered is that of what lies there.
POINT KeyboardMenuPoint(WindowInfo* win, HWND canvas)
{
    RECT client{};
    GetClientRect(canvas, &client);
    if (DisplayModel* dm = win->dm) {
        if (win->showSelection && win->selectionOnPage != nullptr)
            for (size_t i = 0; i < win->selectionOnPage->Size(); ++i) {
                RectI shown = InCanvas(win->selectionOnPage->At(i).GetRect(dm), client);
                if (!shown.IsEmpty()) return Middle(shown);
            }
        if (Vec<SigPos*>* seals = dm->Engine()->GetPendingSignature())
            for (size_t i = 0; i < seals->Size(); ++i) {
                const SigPos* seal = seals->At(i);
                if (seal == nullptr || seal->image == nullptr || !dm->PageVisible(seal->pageNo))
                    continue;
                PointI at = dm->CvtToScreen(seal->pageNo, PointD{seal->x, seal->y});
                POINT pt{at.x, at.y};
                if (PtInRect(&client, pt)) return pt;
            }
    }
    POINT pointer{};
    GetCursorPos(&pointer);
    ScreenToClient(canvas, &pointer);
    const bool overCanvas = PtInRect(&client, pointer) != FALSE;
    if (win->dm != nullptr) return overCanvas ? pointer : Middle(RectI::FromRECT(client));
    auto isDocument = [](const WCHAR* target) { return target != nullptr && target[0] != u'<'; };
    if (overCanvas && isDocument(StaticLinks::FindAt(win->staticLinks, pointer.x, pointer.y)))
        return pointer;
    // The document the keys are on, else the first.
    const int keys = win->startPageFocus;
    if (keys >= 0 && static_cast<size_t>(keys) < win->staticLinks.Size() &&
        isDocument(win->staticLinks.At(static_cast<size_t>(keys)).target))
        return Middle(win->staticLinks.At(static_cast<size_t>(keys)).rect);
    for (size_t i = 0; i < win->staticLinks.Size(); ++i)
        if (isDocument(win->staticLinks.At(i).target)) return Middle(win->staticLinks.At(i).rect);
    return Middle(RectI::FromRECT(client));
}

bool RegisterOne(HINSTANCE instance, const WCHAR* name, UINT style, WNDPROC proc, HICON icon,
                 HCURSOR cursor, HBRUSH background)
{
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof(existing);
    if (GetClassInfoExW(instance, name, &existing)) return true;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = style;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.hIcon = icon;
    wc.hCursor = cursor;
    wc.hbrBackground = background;
    wc.lpszClassName = name;
    return RegisterClassExW(&wc) != 0;
}

// The canvas keeps its sunken edge only for a top-level frame that is neither maximised nor
// full screen; a frame inside a host shows no edge.
void UpdateCanvasEdge(WindowInfo* win)
{
    if (win->hwndCanvas == nullptr) return;
    const bool wanted =
        !gPluginMode && !IsZoomed(win->hwndFrame) && !win->fullscreen && win->presentation == 0;
    auto ex = static_cast<DWORD>(GetWindowLongPtrW(win->hwndCanvas, GWL_EXSTYLE));
    const bool has = (ex & WS_EX_STATICEDGE) != 0;
    if (has == wanted) return;
    ex = wanted ? (ex | WS_EX_STATICEDGE) : (ex & ~WS_EX_STATICEDGE);
    SetWindowLongPtrW(win->hwndCanvas, GWL_EXSTYLE, static_cast<LONG_PTR>(ex));
    SetWindowPos(win->hwndCanvas, nullptr, 0, 0, 0, 0,
                 SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
}

} // namespace

bool RegisterViewerWindowClasses(HINSTANCE instance)
{
    // The frame's commands follow links, and open the menus, of every window made from here.
    InstallCommandHandlers();
    gCommandHooks.print = OnMenuPrint;
    gCommandHooks.goToFavorite = GoToFavoriteByMenuId;
    gCommandHooks.addFavorite = AddFavoriteForCurrentPage;
    gCommandHooks.removeFavorite = RemoveFavoriteForCurrentPage;
    gCommandHooks.timeStampDialog = [](WindowInfo* win) {
        return Dialog_TimeStampSettings(win->hwndFrame);
    };
    gCommandHooks.signatureAppearanceDialog = [](WindowInfo* win) {
        return Dialog_SignatureAppearance(win->hwndFrame);
    };
    // Each mode's command leaves it; full screen asked for in a presentation ends the
    // presentation and stays full screen.
    gCommandHooks.togglePresentation = [](WindowInfo* win) {
        if (win->presentation != 0)
            ExitFullScreen(win);
        else
            EnterFullScreen(win, true);
    };
    gCommandHooks.toggleFullscreen = [](WindowInfo* win) {
        const bool onlyFullScreen = win->fullscreen && win->presentation == 0;
        if (win->fullscreen || win->presentation != 0) ExitFullScreen(win);
        if (!onlyFullScreen) EnterFullScreen(win, false);
    };
    HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
    HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(kFrameIconId));
    bool ok = RegisterOne(instance, kFrameClassName, CS_HREDRAW | CS_VREDRAW, FrameWndProc, icon,
                          arrow, nullptr);
    ok = RegisterOne(instance, kCanvasClassName, CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS,
                     CanvasWndProc, nullptr, arrow, nullptr) &&
         ok;
    ok = RegisterOne(instance, kSidebarSplitterClass, CS_HREDRAW | CS_VREDRAW,
                     SidebarSplitterWndProc, nullptr, LoadCursorW(nullptr, IDC_SIZEWE),
                     CreateSolidBrush(kSplitterColor)) &&
         ok;
    // The e-book window's class; start-up may have registered it already.
    RegisterMobiFrameClass(instance);
    if (ok) gViewerInstance = instance;
    // The source synchronisation that the DDE server drives, and the other installed viewers.
    InstallSourceSyncHooks();
    InstallExternalViewers();
    gCanvasInputHooks.startFind = OnFindCommand;
    gCanvasInputHooks.reloadDocument = ReloadDocument;
    gCanvasInputHooks.frameElement = FrameElement;
    gCanvasInputHooks.setSignatureCursor = GetSignatureCursor;
    gReloadDocument = ReloadDocument;
    gPrintWindowStillExists = IsWindowInfoLive;
    gPrintChmCurrentPage = [](WindowInfo* win, bool showUI) {
        if (win->dm != nullptr && win->dm->engineType == kEngineTypeChm)
            static_cast<ChmEngine*>(win->dm->Engine())->PrintCurrentPage(showUI);
    };
    gChmAskForPrinter = AskForPrinter;
    gCanvasInputHooks.closeWindow = [](WindowInfo* win) {
        CloseDocumentAndWindow(win, true, false);
    };
    // The start page, its links and menu, and the About window.
    InstallStartPage();
    return ok;
}

void UnregisterViewerWindowClasses(HINSTANCE instance)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    if (GetClassInfoExW(instance, kSidebarSplitterClass, &wc) && wc.hbrBackground != nullptr) {
        UnregisterClassW(kSidebarSplitterClass, instance);
        DeleteObject(wc.hbrBackground);
    }
    UnregisterClassW(kCanvasClassName, instance);
    UnregisterClassW(kFrameClassName, instance);
    UnregisterClassW(kEbookFrameClassName, instance);
    if (gViewerInstance == instance) gViewerInstance = nullptr;
}

void OnCanvasSize(WindowInfo* win)
{
    if (win->hwndCanvas == nullptr || IsIconic(win->hwndFrame)) return;
    RECT rc{};
    GetClientRect(win->hwndCanvas, &rc);
    const RectI client = RectI::FromRECT(rc);
    if (client == win->canvasRc) return;
    win->canvasRc = client;
    if (win->dm == nullptr) return;
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(win->hwndCanvas, GWL_STYLE));
    SizeI size{client.dx, client.dy};
    if (style & WS_VSCROLL) size.dx += GetSystemMetrics(SM_CXVSCROLL);
    if (style & WS_HSCROLL) size.dy += GetSystemMetrics(SM_CYHSCROLL);
    win->dm->ChangeViewPortSize(size);
    // A fitting zoom changes with the size: the seal cursor follows it.
    if (win->mouseAction == MA_PLACING_SIGNATURE && win->signatureAreaMode == 3)
        UpdateSealCursor(win);
}

void OnFrameMove(WindowInfo* win)
{
    RememberWindowState(win);
    UpdateCanvasEdge(win);
}

LRESULT FrameWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    WindowInfo* win = FindWindowInfoByHwnd(hwnd);
    switch (msg) {
    case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        info->ptMinTrackSize.x = kMinFrameDx;
        info->ptMinTrackSize.y = kMinFrameDy;
        return 0;
    }
    case WM_MOVE:
        if (win == nullptr) break;
        OnFrameMove(win);
        return 0;
    case WM_SIZE:
        if (win == nullptr || wp == SIZE_MINIMIZED) break;
        OnFrameMove(win);
        if (LOWORD(lp) >= kMinFrameDx && HIWORD(lp) >= kMinFrameDy) LayoutFrame(win);
        return 0;
    case WM_CLOSE:
        if (win == nullptr) break;
        CloseWindowFromUser(win);
        return 0;
    case WM_CREATE:
    case WM_SETTINGCHANGE: UpdateDeltaPerLine(); break;
    case WM_KEYDOWN:
        if (win == nullptr) break;
        FrameOnKeydownMessage(win, wp, lp);
        break;
    case WM_SYSCOMMAND:
        if (win == nullptr || (wp & 0xFFF0) != SC_KEYMENU) break;
        // Alt and a letter typed in a child (the sidebar's tree) come as the letter: its menu.
        if (lp != 0) {
            FrameOnSysChar(win, static_cast<WPARAM>(lp));
            return 0;
        }
        FrameOnKeydownMessage(win, kMenuBarKey, 0);
        return 0;
    case WM_KEYUP:
    case WM_SYSKEYUP:
        if (win != nullptr && FrameOnKeyup(win, wp)) return 0;
        break;
    case WM_CHAR:
        if (win == nullptr) break;
        FrameOnCharMessage(win, wp, lp);
        return 0;
    case WM_SYSCHAR:
        if (win != nullptr && FrameOnSysChar(win, wp)) return 0;
        break;
    case WM_TIMER:
        if (win == nullptr) break;
        OnTimer(win, hwnd, wp);
        return 0;
    case WM_MOUSEACTIVATE: {
        // Inside the control its window answers first: a click on the page makes the control the
        // page's active object, which is what brings the menu keys to it.
        const LRESULT answer = DefWindowProcW(hwnd, msg, wp, lp);
        return answer != 0 ? answer : MA_ACTIVATE;
    }
    case WM_COMMAND: return OnFrameCommand(win, hwnd, wp, lp);
    case WM_NOTIFY: {
        LRESULT res = OnFrameNotify(win, hwnd, static_cast<int>(wp), reinterpret_cast<NMHDR*>(lp));
        if (res != -1) return res;
        break;
    }
    case WM_INITMENUPOPUP: OnFrameInitMenuPopup(win, reinterpret_cast<HMENU>(wp)); return 0;
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
        if (win == nullptr) break;
        return OnFrameMouseWheel(win, msg, wp, lp);
    case WM_SYSCOLORCHANGE:
        if (win != nullptr) OnFrameSysColorChange(win);
        break;
    case WM_ENDSESSION:
        if (win != nullptr) OnFrameEndSession(win);
        return 0;
    case WM_CONTEXTMENU:
        if (win != nullptr && OnFrameContextMenu(win, wp, lp)) return 0;
        break;
    case WM_EXITMENULOOP:
        if (win != nullptr) OnFrameExitMenuLoop(win);
        break;
    case WM_NEXTDLGCTL:
        // A help page that Tab left: the focus goes on round the window's controls.
        if (win != nullptr && lp == FALSE) AdvanceFocus(win, wp != 0);
        return 0;
    case WM_APPCOMMAND:
        if (win != nullptr && OnFrameAppCommand(win, lp) != 0) return TRUE;
        break;
    case WM_DDE_INITIATE: return win != nullptr ? OnFrameDdeInitiate(win, wp, lp) : 0;
    case WM_DDE_TERMINATE: OnFrameDdeTerminate(hwnd, wp); return 0;
    case WM_DDE_EXECUTE: return DdeExecute(hwnd, wp, lp);
    case WM_DDE_REQUEST: return DdeRequest(hwnd, wp, lp);
    case WM_DESTROY:
        // A window whose record is gone (the host destroys its frame after DestroyWindowInfo)
        // finds none here.
        CloseDocumentAndWindow(win, true, true);
        return 0;
    default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CanvasWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_ERASEBKGND) return 1; // painting covers everything
    WindowInfo* win = FindWindowInfoByHwnd(hwnd);
    if (win == nullptr || win->hwndCanvas != hwnd) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
    case WM_SIZE: OnCanvasSize(win); return 0;
    case WM_PAINT: OnPaint(win); return 0;
    case WM_TIMER: OnTimer(win, hwnd, wp); return 0;
    case WM_DROPFILES: OnDropFiles(reinterpret_cast<HDROP>(wp), true); return 0;
    case WM_SETCURSOR:
        if (LOWORD(lp) == HTCLIENT && OnSetCursor(win, hwnd)) return TRUE;
        break;
    case WM_VSCROLL: OnVScroll(win, wp); return 0;
    case WM_HSCROLL: OnHScroll(win, wp); return 0;
    case WM_GESTURE: return OnGesture(win, msg, wp, lp);
    case WM_MOUSEWHEEL: return OnMouseWheel(win, msg, wp, lp);
    case WM_MOUSEHWHEEL: return OnMouseHWheel(win, msg, wp, lp);
    case WM_MOUSEMOVE: OnMouseMove(win, GET_X_LPARAM(lp), GET_Y_LPARAM(lp), wp); return 0;
    case WM_MOUSELEAVE: HideInfotip(win); return 0;
    case WM_LBUTTONDOWN: OnLeftButtonDown(win, GET_X_LPARAM(lp), GET_Y_LPARAM(lp), wp); return 0;
    case WM_LBUTTONUP: OnLeftButtonUp(win, GET_X_LPARAM(lp), GET_Y_LPARAM(lp), wp); return 0;
    case WM_LBUTTONDBLCLK:
        OnLeftButtonDblClk(win, GET_X_LPARAM(lp), GET_Y_LPARAM(lp), wp);
        return 0;
    case WM_RBUTTONDOWN: OnRightButtonDown(win, GET_X_LPARAM(lp), GET_Y_LPARAM(lp), wp); return 0;
    case WM_RBUTTONUP: OnRightButtonUp(win, GET_X_LPARAM(lp), GET_Y_LPARAM(lp), wp); return 0;
    case WM_RBUTTONDBLCLK: return 0;
    case WM_MBUTTONDOWN:
        // Middle-button scrolling: starts when nothing else runs, a second press stops it.
        if (win->dm == nullptr) return 0;
        SetTimer(hwnd, kSmoothScrollTimerId, kSmoothScrollDelayMs, nullptr);
        if (win->mouseAction == MA_IDLE) {
            win->mouseAction = MA_SCROLLING;
            win->dragStart = PointI{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
            SetCursor(LoadCursorW(nullptr, IDC_SIZEALL));
        } else if (win->mouseAction == MA_SCROLLING) {
            win->mouseAction = MA_IDLE;
        }
        return 0;
    case WM_GETOBJECT: return uia::OnGetObject(win, hwnd, wp, lp);
    case WM_CONTEXTMENU: {
        // From the keyboard (no point). A right click opens its menu on the button's release.
        if (lp != -1) return 0;
        const POINT pt = KeyboardMenuPoint(win, hwnd);
        if (win->dm == nullptr)
            gCanvasInputHooks.startPageContextMenu(win, pt.x, pt.y);
        else
            gCanvasInputHooks.documentContextMenu(win, pt.x, pt.y);
        return 0;
    }
    default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}
