#include "pdf/viewer/ViewerStartup.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/AppUtil.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/PropertiesWindow.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/base/mui/Mui.h"
#include "pdf/engine/ChmEngine.h"
#include "pdf/engine/RenderCache.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasPaint.h"
#include "pdf/viewer/ChmThumbnail.h"
#include "pdf/viewer/CrashHandler.h"
#include "pdf/viewer/DdeServer.h"
#include "pdf/viewer/EbookWindow.h"
#include "pdf/viewer/Thumbnails.h"
#include "pdf/viewer/Toolbar.h"
#include "pdf/viewer/ViewerHooks.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/resources/Resources.h"

#include <cstdlib>
#include <ctime>
#include <memory>

int gViewerInitCount = 0;
HFONT gDefaultGuiFont = nullptr;
HCURSOR gCursorArrow = nullptr;
HCURSOR gCursorIBeam = nullptr;
HCURSOR gCursorHand = nullptr;
HCURSOR gCursorScroll = nullptr;
HCURSOR gCursorDrag = nullptr;
HCURSOR gCursorSignatureArea = nullptr;
HCURSOR gCursorSizeWE = nullptr;
HCURSOR gCursorSizeNS = nullptr;
HCURSOR gCursorMove = nullptr;
HCURSOR gCursorNo = nullptr;

namespace {

using WStr = std::unique_ptr<WCHAR, decltype(&free)>;

constexpr UINT kWmDdeTerminate = 0x03E1;
constexpr int kCmdReload = 402;
constexpr int kCmdShowSidebar = 413;
constexpr int kCmdBack = 558;
constexpr int kCmdForward = 559;

bool RegisterPlainClass(HINSTANCE instance, const WCHAR* name, WNDPROC proc, UINT style, HICON icon,
                        HCURSOR cursor)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = style;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.hIcon = icon;
    wc.hCursor = cursor;
    wc.lpszClassName = name;
    return RegisterClassExW(&wc) != 0;
}

// The page colours the preferences ask for.
void DocumentColors(COLORREF* text, COLORREF* bg)
{
    if (gGlobalPrefs != nullptr && gGlobalPrefs->UseSysColors) {
        *text = GetSysColor(COLOR_WINDOWTEXT);
        *bg = GetSysColor(COLOR_WINDOW);
        return;
    }
    *text = gGlobalPrefs != nullptr ? gGlobalPrefs->FixedPageUI.TextColor & 0xFFFFFF : RGB(0, 0, 0);
    *bg = gGlobalPrefs != nullptr ? gGlobalPrefs->FixedPageUI.BackgroundColor & 0xFFFFFF
                                  : RGB(0xFF, 0xFF, 0xFF);
}

void LoadSharedResources(HINSTANCE instance)
{
    gCursorArrow = LoadCursorW(nullptr, IDC_ARROW);
    gCursorIBeam = LoadCursorW(nullptr, IDC_IBEAM);
    gCursorHand = LoadCursorW(nullptr, IDC_HAND);
    if (gCursorHand == nullptr)
        gCursorHand = LoadCursorW(instance, MAKEINTRESOURCEW(IDC_CURSOR_DRAG_HAND));
    gCursorScroll = LoadCursorW(nullptr, IDC_SIZEALL);
    gCursorDrag = LoadCursorW(instance, MAKEINTRESOURCEW(IDC_CURSOR_DRAG_HAND));
    gCursorSignatureArea = LoadCursorW(instance, MAKEINTRESOURCEW(IDC_CURSOR_SIGNATURE_AREA));
    gCursorSizeWE = LoadCursorW(nullptr, IDC_SIZEWE);
    gCursorSizeNS = LoadCursorW(nullptr, IDC_SIZENS);
    gCursorMove = LoadCursorW(nullptr, IDC_SIZEALL);
    gCursorNo = LoadCursorW(nullptr, IDC_NO);

    NONCLIENTMETRICSW ncm{};
    ncm.cbSize = sizeof ncm;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0))
        gDefaultGuiFont = CreateFontIndirectW(&ncm.lfMessageFont);
    gBitmapReloadingCue = static_cast<HBITMAP>(
        LoadImageW(instance, MAKEINTRESOURCEW(IDB_RELOAD_CUE), IMAGE_BITMAP, 0, 0, 0));
    gSignatureFieldIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_SIGNATURE_FIELD));
}

void RegisterViewerClasses(HINSTANCE instance)
{
    if (gRegisterViewerWindowClassesHook != nullptr) gRegisterViewerWindowClassesHook(instance);
    HICON appIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    RegisterPlainClass(instance, kPropertiesClassName, PropertiesWndProc, CS_HREDRAW | CS_VREDRAW,
                       appIcon, LoadCursorW(nullptr, IDC_ARROW));
    RegisterNotificationWndClass(instance);
    // The e-book window (RegisterViewerWindowClasses may have registered it already).
    RegisterMobiFrameClass(instance);
}

// Plug-in mode: the host's window holds the frame, and the viewer's own standalone paths close.
void SetupPluginPrefs()
{
    SetupPluginMode();
    GlobalPrefs* p = gGlobalPrefs;
    if (p == nullptr) return;
    gPrefsForcedByHost = true;
    p->ReuseInstance = false;
    p->ShowToolbar = true;
    p->EscToExit = false;
    p->SidebarType = 0;
    if (DisplayModeFromString(p->DefaultDisplayMode, DM_AUTOMATIC) == DM_AUTOMATIC) {
        free(p->DefaultDisplayMode);
        p->DefaultDisplayMode = str::Dup(u"continuous");
        free(p->DefaultZoom);
        p->DefaultZoom = str::Dup("fit width");
    }
    p->ChmUI.UseFixedPageUI = true;
    p->EbookUI.UseFixedPageUI = true;
}

// A settings file the viewer cannot keep whole or may not replace is the person's to look at:
// told on the first window when there is one, else in a box of its own.
void TellSettingsFileProblem(const WCHAR* text)
{
    for (WindowInfo* win : WindowList()) {
        if (win->notifications == nullptr || win->hwndCanvas == nullptr) continue;
        ShowNotification(*win->notifications, win->hwndCanvas, text, false, true,
                         NG_RESPONSE_TO_ACTION);
        return;
    }
    MessageBoxW(nullptr, text, u"PalisorPDF", MB_OK | MB_ICONWARNING);
}

// The crash dump beside the settings, the symbols in the user's folder of the viewer.
void InstallCrashHandler()
{
    WStr dumpPath(GetAppDataPath(u"crash.dmp"), &free);
    if (!dumpPath) return;
    WStr symDir(path::GetDir(dumpPath.get()), &free);
    CrashHandler_Install(dumpPath.get(), symDir.get());
}

void FreeHistoryThumbnails()
{
    if (gGlobalPrefs == nullptr || gGlobalPrefs->FileStates == nullptr) return;
    for (void* ds : *gGlobalPrefs->FileStates)
        DeleteThumbnail(static_cast<DisplayState*>(ds));
}

} // namespace

bool TarvixInitialize(HINSTANCE instance, HWND parentWindow, void (*readyCallback)())
{
    if (gViewerInitCount++ != 0) return true;
    EnableDataExecutionPrevention();
    // The C run-time locale is the host's: the viewer writes and reads its own numbers without
    // it, so it is left alone.
    srand(static_cast<unsigned>(time(nullptr)));
    uia::LoadApi();
    InstallCrashHandler();

    InitializeRenderCache(RGB(0, 0, 0), RGB(0xFF, 0xFF, 0xFF));
    if (gRenderCache == nullptr) return false;

    mui::Initialize();
    uitask::Initialize();
    CreateGlobalPrefs();
    gSettingsFileNotice = TellSettingsFileProblem;
    // Without a host the viewer stands alone and goes on from the settings it saved last; a
    // missing or unreadable file leaves the defaults.
    const bool standalone = parentWindow == nullptr;
    if (standalone) LoadPrefs();

    gViewerInstance = instance;
    RegisterViewerClasses(instance);
    // The history's thumbnails: rendered for a loaded document, handed over by the help files'.
    gRenderThumbnailForWindow = RenderThumbnailForWindow;
    gSetFileThumbnail = SetFileThumbnail;
    LoadSharedResources(instance);

    // The network library initialises itself at the first transfer (the layer loads it then).

    COLORREF text, bg;
    DocumentColors(&text, &bg);
    gRenderCache->colorRange[0] = text;
    gRenderCache->colorRange[1] = bg;

    // The language the user chose, when the settings name one this viewer has.
    const char* language = standalone ? gGlobalPrefs->UiLanguage : nullptr;
    if (language == nullptr || GetLanguageIndex(language) < 0) language = GetLanguageCodeForUser();
    SetCurrentLanguage(language);
    gPolicyRestrictions = GetPolicies(false);

    if (!IsWindow(parentWindow)) return false;
    SetupPluginPrefs();
    if (readyCallback != nullptr) readyCallback();
    return true;
}

void TarvixUninitialize()
{
    // A stop without a start leaves the count alone: below zero, every later start would only
    // count and never start the viewer.
    if (gViewerInitCount <= 0 || --gViewerInitCount != 0) return;
    if (gDefaultGuiFont != nullptr) DeleteObject(gDefaultGuiFont);
    gDefaultGuiFont = nullptr;
    if (gBitmapReloadingCue != nullptr) DeleteObject(gBitmapReloadingCue);
    gBitmapReloadingCue = nullptr;
    gSignatureFieldIcon = nullptr; // shared: it goes with the module

    mui::Destroy();
    uitask::Destroy();
    FreeTranslations();

    FreeHistoryThumbnails();
    DeleteGlobalPrefs();
    UninitializeRenderCache();
    CrashHandler_Uninstall();

    for (const WCHAR* name : {kFrameClassName, kCanvasClassName, kPropertiesClassName,
                              kSplitterClassName, kNotificationClassName, kMobiFrameClassName}) {
        UnregisterClassW(name, gViewerInstance);
    }
    gViewerInstance = nullptr;
    FreePolicyLists();
}

void UpdateDocumentColors()
{
    if (gRenderCache == nullptr) return;
    COLORREF text, bg;
    DocumentColors(&text, &bg);
    if (text == gRenderCache->colorRange[0] && bg == gRenderCache->colorRange[1]) return;
    gRenderCache->colorRange[0] = text;
    gRenderCache->colorRange[1] = bg;
    RerenderAllWindows();
}

void RerenderAllWindows()
{
    for (WindowInfo* win : WindowList()) {
        if (win->dm == nullptr) continue;
        if (gRenderCache != nullptr) {
            gRenderCache->CancelRendering(win->dm);
            gRenderCache->KeepForDisplayModel(win->dm, win->dm);
        }
        win->RepaintCanvas(true);
    }
}

void OnFrameSysColorChange(WindowInfo* /*win*/)
{
    if (gGlobalPrefs != nullptr && gGlobalPrefs->UseSysColors) UpdateDocumentColors();
}

void OnFrameEndSession(WindowInfo* /*win*/)
{
    if (gSavePrefsHook != nullptr) gSavePrefsHook();
}

bool OnFrameContextMenu(WindowInfo* win, WPARAM wp, LPARAM lp)
{
    if (win == nullptr || win->hwndCanvas == nullptr) return false;
    if (win->bookmarksTree != nullptr && GetFocus() == win->bookmarksTree) return false;
    // Another child's request (a box of the toolbar) is not the canvas's.
    const auto from = reinterpret_cast<HWND>(wp);
    if (from != nullptr && from != win->hwndFrame && from != win->hwndCanvas) return false;
    SendMessageW(win->hwndCanvas, WM_CONTEXTMENU, wp, lp);
    return true;
}

LRESULT OnFrameMouseWheel(WindowInfo* win, UINT msg, WPARAM wp, LPARAM lp)
{
    if (win == nullptr) return 0;
    if (win->dm != nullptr && win->dm->engineType == kEngineTypeChm)
        return static_cast<ChmEngine*>(win->dm->Engine())->PassUIMsg(msg, wp, lp);
    return win->hwndCanvas != nullptr ? SendMessageW(win->hwndCanvas, msg, wp, lp) : 0;
}

void OnFrameExitMenuLoop(WindowInfo* win)
{
    if (win != nullptr && win->menuBarHidden && win->hwndFrame != nullptr)
        SetMenu(win->hwndFrame, nullptr);
}

int CommandForAppCommand(int appCommand)
{
    switch (appCommand) {
    case kAppCommandBrowserBackward: return kCmdBack;
    case kAppCommandBrowserForward: return kCmdForward;
    case kAppCommandBrowserRefresh: return kCmdReload;
    case kAppCommandBrowserSearch: return CmdFindBoxRoom;
    case kAppCommandBrowserFavorites: return kCmdShowSidebar;
    default: return 0;
    }
}

LRESULT OnFrameAppCommand(WindowInfo* win, LPARAM lp)
{
    // GET_APPCOMMAND_LPARAM: the high word without the device bits.
    const int appCommand = static_cast<int>((static_cast<DWORD>(lp) >> 16) & ~0xF000u);
    const int cmd = CommandForAppCommand(appCommand);
    if (cmd == 0 || win == nullptr || win->hwndFrame == nullptr) return 0;
    SendMessageW(win->hwndFrame, WM_COMMAND, static_cast<WPARAM>(cmd), 0);
    return 1;
}

LRESULT OnFrameDdeInitiate(WindowInfo* win, WPARAM wp, LPARAM lp)
{
    if (gPluginMode || win->hwndFrame == nullptr) return 0;
    return DdeInitiate(win->hwndFrame, wp, lp);
}

void OnFrameDdeTerminate(HWND frame, WPARAM wp)
{
    PostMessageW(reinterpret_cast<HWND>(wp), kWmDdeTerminate, reinterpret_cast<WPARAM>(frame), 0);
}
