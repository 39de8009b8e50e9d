// zelvane-pdfview [--no-plugin] [--data-dir DIR] [--commands] [FILE]
// Hosts the document viewer the way the PDF control does: a top-level window whose client area
// the viewer's frame fills and whose title follows the document's, the viewer started in plug-in
// mode (unless --no-plugin: then on its own, going on from its settings file, FILE opened as
// File > Open opens it, remembered in the history with its last page and reloaded when it
// changes), one viewer window, and documents opened with the control's load arguments and a
// password prompt over the frame. It runs until its windows are closed.
// --data-dir keeps the viewer's own files (settings, thumbnails) in DIR rather than in its usual
// folder, so that viewers run side by side from one program do not share them.
// In plug-in mode a web link clicked in the document is handed to the host, which writes
// {"launch": URL} on standard output (where the control's page would open it).
// With --commands, tests drive it: commands come on standard input, one a line; each is
// answered by one JSON line on standard output (the commands are the rows of kCommands):
//   load PATH   open a document           {"ok":..., "title":...}
//   close       close the document        {"ok":true, "title":...}
//   goto N      show page N               {"ok":..., "currentPage":...}
//   state       what the window shows     {"title", "path", "pageCount", "currentPage",
//               "sidebarMode", "banner", "worstSignatureStatus", "toolbar" (the buttons and
//               the rooms of the boxes, 434 and 435): [{"command",
//               "visible" (for the document), "enabled", "checked", "whole" (shown whole on
//               the toolbar), "overflow" (put behind the band's chevron), "rect" (while
//               shown)}...], "pageLabel", "pageBox", "pageTotal",
//               "frame" (the viewer's frame on the screen), "canvas", "vscrollBar", "viewPort",
//               "page" ([x, y, width, height] in the host window's client area; viewPort on the
//               canvas), "boxes": {"pageLabel",
//               "pageBox", "findLabel", "findBox"} (the same, a box with its frame),
//               "chevron" (the toolbar band's, only while entries are past the toolbar's end),
//               "vscroll": {"min", "max", "page", "pos"}, "zoom" (the factor pages are drawn
//               at), "zoomVirtual" (the zoom chosen: a percentage, -1 fit page, -2 fit
//               width...), "rotation",
//               "displayMode" (1 single page, 2 facing, 3 book view; 4 to 6 continuously),
//               "windowCount" (the viewer windows open), "focus" (where the keyboard is:
//               "frame", "canvas", "pageBox", "findBox", "rebar", "bookmarks", "signatures"
//               or "" for none of them)}
//   open PATH   open as the viewer's own open command does (outside plug-in mode an e-book
//               gets a window of its own; an empty viewer window may stand in for it while it
//               loads and then go, or stay to say it failed); ok once it opened, false when it
//               could not be       {"ok":...}
//   wait-ebook N [S]  runs the viewer until N e-book windows are open and laid out (at most S
//               seconds, 30 by default)  {"ok":...}
//   ebook       the e-book windows       {"windows": [{"title", "currentPage", "pageCount",
//               "status", "pagesShown", "fullScreen", "className", "menuShown",
//               "clientWidth", "clientHeight", "reparseIdx", "laidOut", "pagesHeld" (the
//               laid-out pages kept), "pageText" (the words of the first page shown)}...]}
//   ebook-command ID  the command to the first e-book window  {"ok":...}
//   ebook-goto N  N typed into the first e-book window's Go to page dialog  {"ok":...}
//   reload      read the open file again, the view kept  {"ok":..., "title":...}
//   snapshot PNG  the host window's client area as drawn, its pages rendered, written as PNG
//                                        {"ok":...}
//   settings PATH  the settings of a settings file (the viewer's own format) in place of the
//               present ones, the file history kept  {"ok":...}
//   menu        the menu open on the screen  {"items": [{"text", "id", "enabled", "checked",
//               "hot"}...]}
//   quit        close the viewer and end (outside plug-in mode saving its settings first)
//                                        {"ok":true}
// Commands that need the viewer window answer {"ok":false} once it has gone; the tool runs while
// any viewer or e-book window is left.
// End of input counts as quit. Exit status 0 after quit or once the windows are closed, 2 on a
// usage error, 1 when the viewer could not start.
#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/AppUtil.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/PropertiesWindow.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/WinUtil.h"
#include "pdf/engine/RenderCache.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Commands.h"
#include "pdf/viewer/EbookWindow.h"
#include "pdf/viewer/ReaderSigning.h"
#include "pdf/viewer/Reload.h"
#include "pdf/viewer/Sidebar.h"
#include "pdf/viewer/Toolbar.h"
#include "pdf/viewer/ViewerStartup.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/core/StringConv.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/GdiPlus.h"
#include "platform/ui/WinUser.h"
#include "tools/common/Version.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

constexpr const WCHAR* kHostClass = u"ZelvanePdfViewHost";
constexpr const WCHAR* kHostTitle = u"zelvane-pdfview";
constexpr UINT WM_COMMAND_LINE = WM_APP + 0x51;

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

std::string Utf8(const WCHAR* s)
{
    return s != nullptr ? Utf16ToUtf8String(s) : std::string();
}

std::string WindowText(HWND hwnd)
{
    if (hwnd == nullptr) return std::string();
    WCHAR* text = win::GetText(hwnd);
    std::string out = Utf8(text);
    free(text);
    return out;
}

void Answer(cJSON* json)
{
    char* line = cJSON_PrintUnformatted(json);
    if (line != nullptr) std::cout << line << std::endl;
    cJSON_free(line);
}

// The program's state: the host window, the viewer window in it, and the commands read so far.
struct Viewer {
    HWND host = nullptr;
    WindowInfo* win = nullptr;
    std::mutex lock;
    std::deque<std::string> lines;
    bool inputEnded = false;
    bool busy = false;
    bool quitting = false;
    ULONG_PTR gdiplusToken = 0;
    std::u16string title = kHostTitle;
};
Viewer gViewer;

// The viewer starts as the control starts it: GDI+ first, then TarvixInitialize with the host
// as the parent (plug-in mode). Without plug-in mode the host is not handed over: the start-up
// then runs every step but the switch to plug-in mode and answers false, which is no failure as
// long as the render cache exists.
bool StartViewer(HINSTANCE instance, HWND host, bool pluginMode)
{
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&gViewer.gdiplusToken, &input, nullptr);
    // No control answers the signature slots here: the reader's own handlers sign and show.
    SetupReaderSigning(&g_PluginCallbackTable);
    const bool started = TarvixInitialize(instance, pluginMode ? host : nullptr, nullptr);
    return started || (!pluginMode && gRenderCache != nullptr);
}

// Balances StartViewer whatever it answered.
void StopViewer()
{
    while (!EbookWindowList().IsEmpty())
        DeleteEbookWindow(EbookWindowList().Last(), true);
    TarvixUninitialize();
    if (gViewer.gdiplusToken != 0) Gdiplus::GdiplusShutdown(gViewer.gdiplusToken);
    gViewer.gdiplusToken = 0;
}

bool Load(const std::string& file, std::string* title)
{
    WindowInfo* win = gViewer.win;
    std::u16string wide = Utf8ToUtf16String(file);
    std::unique_ptr<WCHAR, decltype(&free)> path(path::Normalize(wide.c_str()), &free);
    if (!path) return false;
    LoadArgs args(path.get(), win);
    args.showWin = true;
    args.forceReuse = false;
    args.isNewWindow = true;
    args.allowFailure = true;
    args.placeWindow = true;
    HwndPasswordUI pwdUI(win->hwndFrame, gGlobalPrefs->DefaultPasswords);
    bool ok = LoadDocIntoWindow(args, &pwdUI, nullptr);
    if (title != nullptr) *title = WindowText(win->hwndFrame);
    return ok;
}

void AddRect(cJSON* out, const char* name, RECT r)
{
    const int v[4] = {static_cast<int>(r.left), static_cast<int>(r.top),
                      static_cast<int>(r.right - r.left), static_cast<int>(r.bottom - r.top)};
    cJSON_AddItemToObject(out, name, cJSON_CreateIntArray(v, 4));
}

cJSON* ToolbarState(WindowInfo* win)
{
    cJSON* list = cJSON_CreateArray();
    for (size_t i = 0; i < kToolbarButtonCount; i++) {
        const ToolbarButtonInfo& e = gToolbarButtons[i];
        // The buttons, and the rooms of the page box (434) and the find box (435).
        if (e.cmdId == 0) continue;
        const auto state = static_cast<BYTE>(
            SendMessageW(win->hwndToolbar, TB_GETSTATE, static_cast<WPARAM>(e.cmdId), 0));
        cJSON* entry = cJSON_CreateObject();
        cJSON_AddNumberToObject(entry, "command", e.cmdId);
        // Visible for the document, shown on the toolbar or behind the band's chevron.
        cJSON_AddBoolToObject(entry, "visible", IsToolbarButtonVisible(win, i));
        cJSON_AddBoolToObject(entry, "enabled", (state & TBSTATE_ENABLED) != 0);
        cJSON_AddBoolToObject(entry, "checked", (state & TBSTATE_CHECKED) != 0);
        // Shown whole on the toolbar, not past its end (behind the band's chevron).
        RECT r{}, client{};
        GetClientRect(win->hwndToolbar, &client);
        const bool shown = SendMessageW(win->hwndToolbar, TB_GETRECT, static_cast<WPARAM>(e.cmdId),
                                        reinterpret_cast<LPARAM>(&r)) != FALSE;
        cJSON_AddBoolToObject(entry, "whole", shown && r.right <= client.right);
        cJSON_AddBoolToObject(entry, "overflow", (win->toolbarOverflow & (1u << i)) != 0);
        if (shown) {
            MapWindowPoints(win->hwndToolbar, gViewer.host, reinterpret_cast<POINT*>(&r), 2);
            AddRect(entry, "rect", r);
        }
        cJSON_AddItemToArray(list, entry);
    }
    return list;
}

void State(cJSON* out)
{
    WindowInfo* win = gViewer.win;
    cJSON_AddStringToObject(out, "title", WindowText(win->hwndFrame).c_str());
    cJSON_AddStringToObject(out, "path", Utf8(win->loadedFilePath).c_str());
    cJSON_AddNumberToObject(out, "pageCount", win->dm != nullptr ? win->dm->PageCount() : 0);
    cJSON_AddNumberToObject(out, "currentPage", win->dm != nullptr ? win->dm->CurrentPageNo() : 0);
    cJSON_AddNumberToObject(out, "sidebarMode", win->sidebarMode);
    cJSON_AddBoolToObject(out, "banner",
                          win->cueBannerVisible && IsWindowVisible(win->hwndCueBanner));
    cJSON_AddNumberToObject(out, "worstSignatureStatus", win->worstSignatureStatus);
    cJSON_AddItemToObject(out, "toolbar", ToolbarState(win));
    cJSON_AddStringToObject(out, "pageLabel", WindowText(win->pageLabel).c_str());
    cJSON_AddStringToObject(out, "pageBox", WindowText(win->pageBox).c_str());
    cJSON_AddStringToObject(out, "pageTotal", WindowText(win->pageTotalLabel).c_str());
    cJSON_AddNumberToObject(out, "windowCount", static_cast<double>(WindowList().Size()));
    // Which of the window's keyboard places has the focus.
    const HWND focus = GetFocus();
    const char* where = "";
    for (const auto& [name, hwnd] :
         {std::pair{"frame", win->hwndFrame}, std::pair{"canvas", win->hwndCanvas},
          std::pair{"pageBox", win->pageBox}, std::pair{"findBox", win->findBox},
          std::pair{"rebar", win->hwndReBar}, std::pair{"bookmarks", win->bookmarksTree},
          std::pair{"signatures", win->signaturesTree}})
        if (hwnd != nullptr && hwnd == focus) where = name;
    cJSON_AddStringToObject(out, "focus", where);
}

// ---- e-book window details and commands
// What a display test compares: the window class, whether the menu bar is attached, the client
// size, the book position of the first page shown and whether the pages fit the present size.
void AddEbookDetails(cJSON* entry, EbookWindow* w)
{
    WCHAR cls[64] = {};
    GetClassNameW(w->hwndFrame, cls, 64);
    cJSON_AddStringToObject(entry, "className", Utf8(cls).c_str());
    cJSON_AddBoolToObject(entry, "menuShown", GetMenu(w->hwndFrame) != nullptr);
    RECT rc{};
    GetClientRect(w->hwndFrame, &rc);
    cJSON_AddNumberToObject(entry, "clientWidth", rc.right - rc.left);
    cJSON_AddNumberToObject(entry, "clientHeight", rc.bottom - rc.top);
    cJSON_AddNumberToObject(entry, "reparseIdx", w->ebookController->CurrentReparseIdx());
    cJSON_AddBoolToObject(entry, "laidOut", w->ebookController->IsLaidOut());
    cJSON_AddNumberToObject(entry, "pagesHeld", w->ebookController->PagesHeld());
    std::string text;
    const LayoutPage* page = w->ebookControls->pagesLayout->GetPage1()->GetPage();
    for (size_t i = 0; page != nullptr && i < page->instructions.size(); ++i) {
        const LayoutInstruction& in = page->instructions[i];
        if (in.type != InstrType::String && in.type != InstrType::RtlString) continue;
        if (!text.empty()) text += ' ';
        text.append(in.str, in.len);
    }
    cJSON_AddStringToObject(entry, "pageText", text.c_str());
}

// A menu command sent to the first e-book window, as its menu or keyboard would send it.
bool EbookCommand(int cmd)
{
    if (EbookWindowList().IsEmpty() || cmd <= 0 || cmd > 0xFFFF) return false;
    SendMessageW(EbookWindowList().At(0)->hwndFrame, WM_COMMAND, static_cast<WPARAM>(cmd), 0);
    return true;
}
// ---- end of the e-book window details and commands

cJSON* EbookState()
{
    cJSON* list = cJSON_CreateArray();
    for (EbookWindow* w : EbookWindowList()) {
        cJSON* entry = cJSON_CreateObject();
        EbookController* c = w->ebookController;
        cJSON_AddStringToObject(entry, "title", WindowText(w->hwndFrame).c_str());
        cJSON_AddNumberToObject(entry, "currentPage", c->CurrentPageNo());
        cJSON_AddNumberToObject(entry, "pageCount", c->GetMaxPageCount());
        cJSON_AddStringToObject(entry, "status", Utf8(c->StatusText()).c_str());
        cJSON_AddNumberToObject(entry, "pagesShown", c->IsDoublePage() ? 2 : 1);
        cJSON_AddBoolToObject(entry, "fullScreen", w->isFullScreen);
        AddEbookDetails(entry, w);
        cJSON_AddItemToArray(list, entry);
    }
    return list;
}

// Runs the window thread (its messages and UI tasks) until done() holds, looking every 10 ms, at
// most for limit. A quit that comes meanwhile is kept for the main loop.
template <typename Done> bool RunUntil(Done done, std::chrono::milliseconds limit)
{
    bool quit = false;
    bool ok = false;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true;
                continue;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        uitask::DrainQueue();
        ok = done();
        if (ok || std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (quit) PostQuitMessage(0);
    return ok;
}

bool WaitForEbooks(size_t count, int seconds)
{
    return RunUntil(
        [count] {
            bool done = EbookWindowList().Size() >= count;
            for (EbookWindow* w : EbookWindowList())
                done = done && !w->ebookController->IsFormatting();
            return done;
        },
        std::chrono::seconds(seconds));
}

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The host window's client area as it is drawn once the pages have come from the render thread:
// the viewer's frame fills it (the host itself when the frame has gone). Drawn again until two
// pictures in a row are the same, at most for five seconds.
bool Snapshot(const std::string& png)
{
    HWND shown = gViewer.win != nullptr ? gViewer.win->hwndFrame : gViewer.host;
    std::string last;
    return RunUntil(
        [&] {
            if (gRenderCache != nullptr && gRenderCache->RequestCount() > 0) return false;
            if (!RenderWindowToPng(shown, png.c_str())) return false;
            std::string now = ReadBytes(png);
            const bool same = !now.empty() && now == last;
            last = std::move(now);
            return same;
        },
        std::chrono::seconds(5));
}

// As the viewer's own open command: into win when given, else where the viewer puts it. True
// when the document opened: an e-book is read on a thread of its own, and the window that stands
// in for it meanwhile either gives way to the book's window or stays to say it failed.
bool Open(const std::string& file, WindowInfo* win = nullptr)
{
    std::u16string wide = Utf8ToUtf16String(file);
    LoadArgs args(wide.c_str(), win);
    WindowInfo* shown = LoadDocument(args);
    if (shown == nullptr) return false;
    if (shown->ebookLoading)
        RunUntil([shown] { return !IsWindowInfoValid(shown) || !shown->ebookLoading; },
                 std::chrono::seconds(30));
    return !IsWindowInfoValid(shown) || shown->dm != nullptr;
}

// Start page, About and properties windows.
//   links       the start page's links     {"links": [{"target", "x", "y", "dx", "dy"}...]}
//               (screen coordinates, for a hand on the display)
//   command N [about|properties]  WM_COMMAND N to the frame, or to the About window or the
//               newest properties window   {"ok":...}
cJSON* StartPageLinks(WindowInfo* win)
{
    cJSON* list = cJSON_CreateArray();
    for (size_t i = 0; i < win->staticLinks.Size(); i++) {
        const StaticLinkInfo& link = win->staticLinks.At(i);
        POINT at{link.rect.x, link.rect.y};
        ClientToScreen(win->hwndCanvas, &at);
        cJSON* entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "target", Utf8(link.target).c_str());
        cJSON_AddNumberToObject(entry, "x", at.x);
        cJSON_AddNumberToObject(entry, "y", at.y);
        cJSON_AddNumberToObject(entry, "dx", link.rect.dx);
        cJSON_AddNumberToObject(entry, "dy", link.rect.dy);
        cJSON_AddItemToArray(list, entry);
    }
    return list;
}

bool StartPageCommand(const std::string& verb, const std::string& arg, WindowInfo* win, cJSON* out)
{
    if (verb == "links") {
        cJSON_AddItemToObject(out, "links", StartPageLinks(win));
        return true;
    }
    if (verb != "command" || arg.empty()) return false;
    const size_t space = arg.find(' ');
    const int id = std::atoi(arg.substr(0, space).c_str());
    const std::string to = space == std::string::npos ? std::string() : arg.substr(space + 1);
    HWND target = win->hwndFrame;
    if (to == "about") target = gHwndAbout;
    if (to == "properties")
        target = gPropertiesWindows.IsEmpty() ? nullptr : gPropertiesWindows.Last()->hwnd;
    if (target != nullptr) SendMessageW(target, WM_COMMAND, static_cast<WPARAM>(id), 0);
    cJSON_AddBoolToObject(out, "ok", target != nullptr);
    return true;
}

// The entries of the menu open on the screen (a drop-down or a context menu; the first shown),
// separators left out: [{"text", "id", "enabled", "checked", "hot" (selected)}...], empty while
// none is open.
cJSON* OpenMenuItems()
{
    constexpr UINT kGetMenu = 0x01E1; // MN_GETHMENU
    cJSON* list = cJSON_CreateArray();
    HWND popup = nullptr;
    for (HWND h = FindWindowExW(nullptr, nullptr, u"#32768", nullptr); h != nullptr && !popup;
         h = FindWindowExW(nullptr, h, u"#32768", nullptr))
        if (IsWindowVisible(h)) popup = h;
    auto menu =
        popup != nullptr ? reinterpret_cast<HMENU>(SendMessageW(popup, kGetMenu, 0, 0)) : nullptr;
    const int count = menu != nullptr ? GetMenuItemCount(menu) : 0;
    for (int i = 0; i < count; ++i) {
        const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        if (state & MF_SEPARATOR) continue;
        WCHAR text[256] = {};
        GetMenuStringW(menu, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
        cJSON* entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "text", Utf8(text).c_str());
        cJSON_AddNumberToObject(entry, "id", GetMenuItemID(menu, i));
        cJSON_AddBoolToObject(entry, "enabled", !(state & (MF_GRAYED | MF_DISABLED)));
        cJSON_AddBoolToObject(entry, "checked", (state & MF_CHECKED) != 0);
        cJSON_AddBoolToObject(entry, "hot", (state & MF_HILITE) != 0);
        cJSON_AddItemToArray(list, entry);
    }
    return list;
}

// Where the document shows in the host window: the canvas's client area, the vertical scroll
// bar beside it with its range, the current page's rectangle and the zoom it is drawn at.
void Geometry(WindowInfo* win, cJSON* out)
{
    RECT frame{};
    GetWindowRect(win->hwndFrame, &frame);
    AddRect(out, "frame", frame);
    RECT canvas{};
    GetClientRect(win->hwndCanvas, &canvas);
    MapWindowPoints(win->hwndCanvas, gViewer.host, reinterpret_cast<POINT*>(&canvas), 2);
    AddRect(out, "canvas", canvas);
    RECT bar{canvas.right, canvas.top, canvas.right + GetSystemMetrics(SM_CXVSCROLL),
             canvas.bottom};
    AddRect(out, "vscrollBar", bar);
    // The labels and boxes on the toolbar (a box: its sunken frame with the edit box inside).
    cJSON* boxes = cJSON_AddObjectToObject(out, "boxes");
    for (const auto& [name, hwnd] :
         {std::pair{"pageLabel", win->pageLabel}, std::pair{"pageBox", win->pageBackground},
          std::pair{"findLabel", win->findLabel}, std::pair{"findBox", win->findBackground}}) {
        RECT r{};
        if (hwnd == nullptr || !GetWindowRect(hwnd, &r)) continue;
        MapWindowPoints(nullptr, gViewer.host, reinterpret_cast<POINT*>(&r), 2);
        AddRect(boxes, name, r);
    }
    // The sidebar, its bookmark tree and its close box, while shown.
    for (const auto& [name, hwnd] :
         {std::pair{"sidebar", win->sidebarBox}, std::pair{"bookmarksTree", win->bookmarksTree},
          std::pair{"sidebarClose", win->sidebarBox != nullptr
                                        ? GetDlgItem(win->sidebarBox, IdSidebarClose)
                                        : nullptr}}) {
        RECT r{};
        if (hwnd == nullptr || !IsWindowVisible(hwnd) || !GetWindowRect(hwnd, &r)) continue;
        MapWindowPoints(nullptr, gViewer.host, reinterpret_cast<POINT*>(&r), 2);
        AddRect(out, name, r);
    }
    // The toolbar band's chevron, while the toolbar has no room for all its entries.
    const LRESULT bands = SendMessageW(win->hwndReBar, RB_GETBANDCOUNT, 0, 0);
    for (LRESULT i = 0; i < bands; i++) {
        REBARBANDINFOW band{};
        band.cbSize = sizeof band;
        band.fMask = RBBIM_CHILD | RBBIM_CHEVRONLOCATION;
        SendMessageW(win->hwndReBar, RB_GETBANDINFOW, static_cast<WPARAM>(i),
                     reinterpret_cast<LPARAM>(&band));
        RECT r = band.rcChevronLocation;
        if (band.hwndChild != win->hwndToolbar || IsRectEmpty(&r)) continue;
        MapWindowPoints(win->hwndReBar, gViewer.host, reinterpret_cast<POINT*>(&r), 2);
        AddRect(out, "chevron", r);
    }
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_ALL;
    if (GetScrollInfo(win->hwndCanvas, SB_VERT, &si)) {
        cJSON* v = cJSON_AddObjectToObject(out, "vscroll");
        cJSON_AddNumberToObject(v, "min", si.nMin);
        cJSON_AddNumberToObject(v, "max", si.nMax);
        cJSON_AddNumberToObject(v, "page", si.nPage);
        cJSON_AddNumberToObject(v, "pos", si.nPos);
    }
    DisplayModel* dm = win->dm;
    if (dm == nullptr) return;
    const RectI& vp = dm->viewPort;
    AddRect(out, "viewPort", RECT{vp.x, vp.y, vp.x + vp.dx, vp.y + vp.dy});
    const int pageNo = dm->CurrentPageNo();
    cJSON_AddNumberToObject(out, "zoom", dm->GetZoomReal(pageNo));
    cJSON_AddNumberToObject(out, "zoomVirtual", dm->GetZoomVirtual());
    cJSON_AddNumberToObject(out, "rotation", dm->Rotation());
    cJSON_AddNumberToObject(out, "displayMode", dm->GetDisplayMode());
    if (const PageInfo* page = dm->GetPageInfo(pageNo)) {
        const RectI& r = page->pageOnScreen;
        AddRect(out, "page",
                RECT{canvas.left + r.x, canvas.top + r.y, canvas.left + r.x + r.dx,
                     canvas.top + r.y + r.dy});
    }
}

// The settings read from a settings file replace the present ones; the history of opened files
// stays, as the windows may hold its entries.
bool ReadSettings(const std::string& file)
{
    GlobalPrefs* prefs = LoadPrefsFromFile(Utf8ToUtf16String(file).c_str());
    if (prefs == nullptr) return false;
    if (gGlobalPrefs != nullptr) std::swap(prefs->FileStates, gGlobalPrefs->FileStates);
    DeleteGlobalPrefs();
    gGlobalPrefs = prefs;
    return true;
}

// The commands, by their first word; arg is the rest of the line. Each adds its answer's members
// to out. A command that needs the viewer window gets it in win (never null).
struct Command {
    const char* verb;
    bool needsArg;
    bool needsWindow;
    void (*run)(WindowInfo* win, const std::string& arg, cJSON* out);
};

const Command kCommands[] = {
    {"open", true, false,
     [](WindowInfo*, const std::string& arg, cJSON* out) {
         cJSON_AddBoolToObject(out, "ok", Open(arg));
     }},
    {"wait-ebook", false, false,
     [](WindowInfo*, const std::string& arg, cJSON* out) {
         int n = 1, seconds = 30;
         std::sscanf(arg.c_str(), "%d %d", &n, &seconds);
         cJSON_AddBoolToObject(
             out, "ok",
             WaitForEbooks(n < 1 ? 1 : static_cast<size_t>(n), seconds < 1 ? 30 : seconds));
     }},
    {"ebook", false, false,
     [](WindowInfo*, const std::string&, cJSON* out) {
         cJSON_AddItemToObject(out, "windows", EbookState());
     }},
    {"quit", false, false,
     [](WindowInfo*, const std::string&, cJSON* out) {
         gViewer.quitting = true;
         cJSON_AddBoolToObject(out, "ok", true);
     }},
    {"snapshot", true, false,
     [](WindowInfo*, const std::string& arg, cJSON* out) {
         cJSON_AddBoolToObject(out, "ok", Snapshot(arg));
     }},
    {"settings", true, false,
     [](WindowInfo*, const std::string& arg, cJSON* out) {
         cJSON_AddBoolToObject(out, "ok", ReadSettings(arg));
     }},
    {"load", true, true,
     [](WindowInfo*, const std::string& arg, cJSON* out) {
         std::string title;
         cJSON_AddBoolToObject(out, "ok", Load(arg, &title));
         cJSON_AddStringToObject(out, "title", title.c_str());
     }},
    {"close", false, true,
     [](WindowInfo* win, const std::string&, cJSON* out) {
         CloseDocumentInWindow(win);
         UpdateToolbarAndScrollbarState(win);
         cJSON_AddBoolToObject(out, "ok", true);
         cJSON_AddStringToObject(out, "title", WindowText(win->hwndFrame).c_str());
     }},
    {"goto", true, true,
     [](WindowInfo* win, const std::string& arg, cJSON* out) {
         const int page = std::atoi(arg.c_str());
         const bool ok = win->dm != nullptr && page >= 1 && page <= win->dm->PageCount();
         if (ok) win->dm->GoToPage(page, 0, true);
         cJSON_AddBoolToObject(out, "ok", ok);
         cJSON_AddNumberToObject(out, "currentPage",
                                 win->dm != nullptr ? win->dm->CurrentPageNo() : 0);
     }},
    {"reload", false, true,
     [](WindowInfo* win, const std::string&, cJSON* out) {
         // As the person's "r": the document read again from its file, the view kept.
         const bool had = win->dm != nullptr;
         ReloadDocument(win, false);
         cJSON_AddBoolToObject(out, "ok", had && win->dm != nullptr);
         cJSON_AddStringToObject(out, "title", WindowText(win->hwndFrame).c_str());
     }},
    {"state", false, true,
     [](WindowInfo* win, const std::string&, cJSON* out) {
         State(out);
         Geometry(win, out);
     }},
    {"ebook-command", true, false,
     [](WindowInfo*, const std::string& arg, cJSON* out) {
         cJSON_AddBoolToObject(out, "ok", EbookCommand(std::atoi(arg.c_str())));
     }},
    {"ebook-goto", true, false,
     [](WindowInfo*, const std::string& arg, cJSON* out) {
         static std::u16string answer;
         answer = Utf8ToUtf16String(arg);
         auto* ask = gEbookAskPage;
         gEbookAskPage = [](HWND, const WCHAR*, int) -> WCHAR* { return str::Dup(answer.c_str()); };
         const bool ok = !EbookWindowList().IsEmpty();
         if (ok) SendMessageW(EbookWindowList().At(0)->hwndFrame, WM_KEYDOWN, 'G', 0);
         gEbookAskPage = ask;
         cJSON_AddBoolToObject(out, "ok", ok);
     }},
    {"menu", false, false,
     [](WindowInfo*, const std::string&, cJSON* out) {
         cJSON_AddItemToObject(out, "items", OpenMenuItems());
     }},
    {"links", false, true,
     [](WindowInfo* win, const std::string&, cJSON* out) {
         cJSON_AddItemToObject(out, "links", StartPageLinks(win));
     }},
    {"command", true, true,
     [](WindowInfo* win, const std::string& arg, cJSON* out) {
         StartPageCommand("command", arg, win, out);
     }},
};

void RunCommand(const std::string& line)
{
    JsonPtr out(cJSON_CreateObject());
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
    // The viewer window may have stood in for an e-book and gone.
    if (gViewer.win != nullptr && !IsWindowInfoValid(gViewer.win)) gViewer.win = nullptr;
    const Command* command = nullptr;
    for (const Command& c : kCommands) {
        if (verb == c.verb && (!c.needsArg || !arg.empty())) command = &c;
    }
    if (command == nullptr) {
        cJSON_AddBoolToObject(out.get(), "ok", false);
        cJSON_AddStringToObject(out.get(), "error", ("unknown command: " + line).c_str());
    } else if (command->needsWindow && gViewer.win == nullptr) {
        cJSON_AddBoolToObject(out.get(), "ok", false);
        cJSON_AddStringToObject(out.get(), "error", "no viewer window");
    } else {
        command->run(gViewer.win, arg, out.get());
    }
    Answer(out.get());
}

// Runs the commands read so far, one after the other: a command that shows a dialog runs the
// dialog's own loop, and lines arriving meanwhile wait for it.
void RunPendingCommands()
{
    if (gViewer.busy) return;
    gViewer.busy = true;
    for (;;) {
        std::string line;
        bool ended = false;
        {
            std::lock_guard<std::mutex> guard(gViewer.lock);
            if (gViewer.lines.empty()) {
                ended = gViewer.inputEnded;
            } else {
                line = std::move(gViewer.lines.front());
                gViewer.lines.pop_front();
            }
        }
        if (line.empty() && !ended) break;
        if (ended) gViewer.quitting = true;
        if (!line.empty()) RunCommand(line);
        if (gViewer.quitting) {
            PostQuitMessage(0);
            break;
        }
    }
    gViewer.busy = false;
}

void AddLine(HWND host, std::string line)
{
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;
    {
        std::lock_guard<std::mutex> guard(gViewer.lock);
        gViewer.lines.push_back(std::move(line));
    }
    PostMessageW(host, WM_COMMAND_LINE, 0, 0);
}

// Reads standard input until it ends or the stop pipe is written to.
void ReadInput(HWND host, int stopFd)
{
    std::string pending;
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) return;
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            AddLine(host, pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    AddLine(host, pending);
    {
        std::lock_guard<std::mutex> guard(gViewer.lock);
        gViewer.inputEnded = true;
    }
    PostMessageW(host, WM_COMMAND_LINE, 0, 0);
}

// The viewer window in the host may stand in for an e-book while it loads and go once the book
// has its own window: the host then goes from the screen too, rather than showing what is left.
void FollowFrameLife()
{
    if (gViewer.win != nullptr && !IsWindowInfoValid(gViewer.win)) gViewer.win = nullptr;
    if (gViewer.win == nullptr && IsWindowVisible(gViewer.host)) ShowWindow(gViewer.host, SW_HIDE);
}

LRESULT HostWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_SIZE:
        // The viewer's frame follows the host's size.
        if (gViewer.win != nullptr && IsWindowInfoValid(gViewer.win))
            MoveWindow(gViewer.win->hwndFrame, 0, 0, LOWORD(lp), HIWORD(lp), TRUE);
        return 0;
    case WM_COMMAND_LINE: RunPendingCommands(); return 0;
    // DDE: the host stands in for the desktop, whose top-level windows an editor's offer
    // reaches; outside plug-in mode it hands the offer to the viewer's frame, which answers it
    // and takes the conversation from there.
    case WM_DDE_INITIATE:
        if (!gPluginMode && gViewer.win != nullptr && IsWindowInfoValid(gViewer.win))
            return SendMessageW(gViewer.win->hwndFrame, msg, wp, lp);
        return 0;
    // The session ends (the display went away): the frame inside keeps what it shows, as the
    // viewer's top-level frames do themselves.
    case WM_ENDSESSION:
        if (wp != FALSE && gViewer.win != nullptr && IsWindowInfoValid(gViewer.win))
            SendMessageW(gViewer.win->hwndFrame, msg, wp, lp);
        return 0;
    case WM_COPYDATA: {
        // A web link of the document, handed over in plug-in mode as the control's window gets
        // it; its page would open it, this program names it.
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        if (cds == nullptr || cds->dwData != kCopyDataUrl || cds->lpData == nullptr ||
            cds->cbData == 0)
            return 0;
        const auto* url = static_cast<const char*>(cds->lpData);
        JsonPtr line(cJSON_CreateObject());
        cJSON_AddStringToObject(line.get(), "launch",
                                std::string(url, strnlen(url, cds->cbData)).c_str());
        Answer(line.get());
        return 0;
    }
    case WM_CLOSE: {
        // Outside plug-in mode the host's viewer window is one of the viewer's windows: closing
        // it closes that one, and the program ends with the last.
        WindowInfo* win = gViewer.win;
        const bool others = WindowList().Size() + EbookWindowList().Size() > 1;
        if (!gPluginMode && others && win != nullptr && IsWindowInfoValid(win)) {
            CloseDocumentAndWindow(win, true, false);
            FollowFrameLife();
            return 0;
        }
        // As closing the viewer's last window: a print still running is asked about first.
        for (WindowInfo* w : WindowList())
            if (!MayAbortPrinting(w)) return 0;
        gViewer.quitting = true;
        PostQuitMessage(0);
        return 0;
    }
    case WM_SYSCOMMAND:
        // Outside plug-in mode Alt and F10 are the viewer's menu bar's, as in its other windows.
        if ((wp & 0xFFF0) == SC_KEYMENU && !gPluginMode && gViewer.win != nullptr &&
            IsWindowInfoValid(gViewer.win))
            return SendMessageW(gViewer.win->hwndFrame, msg, wp, lp);
        return DefWindowProcW(hwnd, msg, wp, lp);
    case WM_GETMINMAXINFO:
        // No smaller than the viewer's frame can be laid out, with the host's own frame around.
        if (gViewer.win != nullptr && IsWindowInfoValid(gViewer.win)) {
            MINMAXINFO frame{};
            SendMessageW(gViewer.win->hwndFrame, WM_GETMINMAXINFO, 0,
                         reinterpret_cast<LPARAM>(&frame));
            RECT r{0, 0, frame.ptMinTrackSize.x, frame.ptMinTrackSize.y};
            AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                               static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)));
            auto* info = reinterpret_cast<MINMAXINFO*>(lp);
            info->ptMinTrackSize.x = std::max(info->ptMinTrackSize.x, r.right - r.left);
            info->ptMinTrackSize.y = std::max(info->ptMinTrackSize.y, r.bottom - r.top);
        }
        return 0;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

HWND CreateHost(HINSTANCE instance)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = HostWndProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kHostClass;
    if (RegisterClassExW(&wc) == 0) return nullptr;
    HWND host = CreateWindowExW(0, kHostClass, kHostTitle, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                                40, 40, 1000, 760, nullptr, nullptr, instance, nullptr);
    // The size is for 96 DPI; a display that scales its windows is known once the first window
    // is made, and the host grows with it before it is shown.
    // It stays within the work area.
    const int dpi = static_cast<int>(GetDpiForSystem());
    RECT work{};
    if (host != nullptr && dpi != USER_DEFAULT_SCREEN_DPI &&
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) {
        const int at = MulDiv(40, dpi, USER_DEFAULT_SCREEN_DPI);
        const int dx = std::min(MulDiv(1000, dpi, USER_DEFAULT_SCREEN_DPI), work.right - at);
        const int dy = std::min(MulDiv(760, dpi, USER_DEFAULT_SCREEN_DPI), work.bottom - at);
        SetWindowPos(host, nullptr, at, at, dx, dy, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    return host;
}

// The host's title follows the document's as the frame's does; without a document it is the
// program's name.
void FollowFrameTitle()
{
    WindowInfo* win = gViewer.win;
    WCHAR text[512] = {};
    if (win != nullptr && IsWindowInfoValid(win) && win->loadedFilePath != nullptr)
        GetWindowTextW(win->hwndFrame, text, 512);
    const std::u16string title = text[0] != 0 ? std::u16string(text) : kHostTitle;
    if (title == gViewer.title) return;
    gViewer.title = title;
    SetWindowTextW(gViewer.host, title.c_str());
}

int Usage()
{
    std::cerr << "usage: zelvane-pdfview [--no-plugin] [--data-dir DIR] [--commands] [FILE]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (AnswerVersion(argc, argv, "zelvane-pdfview")) return 0;
    // glibc gives each thread that finds the heap busy an arena of its own, with its own free
    // blocks and scraps, kept while the program runs: the toolkit's threads, the render thread
    // and the find thread made three or four of some megabytes each. The window thread's heap
    // and one arena the workers share hold the same in 6 MB less, and turn pages no slower.
    mallopt(M_ARENA_MAX, 2);

    bool pluginMode = true;
    bool commands = false;
    std::string file;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--no-plugin")
            pluginMode = false;
        else if (a == "--commands")
            commands = true;
        else if (a == "--data-dir" && i + 1 < argc)
            SetAppDataFolder(Utf8ToUtf16String(argv[++i]).c_str());
        else if (a == "--help" || a == "-h")
            return Usage();
        else if (file.empty() && (a.empty() || a[0] != '-'))
            file = a;
        else
            return Usage();
    }

    HINSTANCE instance = GetModuleHandleW(nullptr);
    HWND host = CreateHost(instance);
    gViewer.host = host;
    if (host == nullptr || !StartViewer(instance, host, pluginMode)) {
        std::cerr << "zelvane-pdfview: the viewer could not start\n";
        if (host != nullptr) DestroyWindow(host);
        StopViewer();
        return 1;
    }
    ShowWindow(host, SW_SHOW);
    UpdateWindow(host);
    gViewer.win = CreateAndShowWindowInfo(host, nullptr);
    if (gViewer.win == nullptr) {
        std::cerr << "zelvane-pdfview: the viewer window could not be made\n";
        DestroyWindow(host);
        StopViewer();
        return 1;
    }
    // On its own the viewer opens the named file as File > Open does, so that it is remembered
    // with its last page and reloaded when it changes; hosted, as the control loads it.
    if (!file.empty() && !(pluginMode ? Load(file, nullptr) : Open(file, gViewer.win)))
        std::cerr << "zelvane-pdfview: " << file << " could not be opened\n";
    FollowFrameTitle();

    int stop[2] = {-1, -1};
    std::thread reader;
    if (commands) {
        if (pipe2(stop, O_CLOEXEC) != 0) return 1;
        reader = std::thread(ReadInput, host, stop[0]);
    }
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (TranslateFrameAccelerator(&msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        FollowFrameLife();
        FollowFrameTitle();
    }

    if (reader.joinable()) {
        const char wake = 1;
        if (write(stop[1], &wake, 1) < 0) std::cerr << "zelvane-pdfview: input reader not woken\n";
        reader.join();
        close(stop[0]);
        close(stop[1]);
    }
    // On its own the viewer keeps what it shows for its next run, as its own quit does.
    if (!gPluginMode) SavePrefs();
    // Every viewer window goes before the viewer stops, those opened beside the host's too.
    while (!WindowList().IsEmpty()) {
        WindowInfo* win = WindowList().Last();
        HWND frame = win->hwndFrame;
        DestroyWindowInfo(win);
        if (frame != nullptr && GetParent(frame) != host) DestroyWindow(frame);
    }
    gViewer.win = nullptr;
    DestroyWindow(host);
    UnregisterClassW(kHostClass, instance);
    StopViewer();
    return 0;
}
