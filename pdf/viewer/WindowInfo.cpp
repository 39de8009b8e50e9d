/*
 * Keeps the list of viewer windows and does the work of one window's record: teardown, page
 * display, scroll bars, repainting, render requests and link opening. Repaints asked for from
 * elsewhere travel as posted tasks, and a task looks its window up in the list again before it
 * touches the record. A window therefore has to leave the list before its record is deleted.
 * Adding, removing and IsWindowInfoLive take the list's lock; the other lookups read the list
 * without it and so belong on the thread that changes it.
 */
#include "pdf/signing/WindowInfo.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/engine/RenderCache.h"
#include "pdf/engine/TextSelection.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/Commands.h"
#include "pdf/viewer/Sidebar.h"
#include "pdf/viewer/StartPage.h"
#include "pdf/viewer/Toolbar.h"
#include "pdf/viewer/UiaProviders.h"

#include <cstdlib>
#include <cstring>
#include <memory>

WindowLinkHandler* (*WindowInfo::linkHandlerFactory)(WindowInfo* win) = nullptr;

Vec<WindowInfo*>& WindowList()
{
    // Built on the first call, so the list is ready for static code elsewhere whatever the
    // initialization order.
    static Vec<WindowInfo*> list;
    return list;
}

std::mutex& WindowListLock()
{
    static std::mutex lock;
    return lock;
}

void AddWindowInfo(WindowInfo* win)
{
    std::lock_guard<std::mutex> guard(WindowListLock());
    WindowList().Append(win);
}

bool RemoveWindowInfo(WindowInfo* win)
{
    std::lock_guard<std::mutex> guard(WindowListLock());
    return WindowList().Remove(win);
}

// Does the lookup of IsWindowInfoValid under the lock. The mutex is not recursive, so a caller
// that already holds WindowListLock would deadlock here. The answer holds only for the moment the
// lock is held.
bool IsWindowInfoLive(const WindowInfo* win)
{
    std::lock_guard<std::mutex> guard(WindowListLock());
    return IsWindowInfoValid(win);
}

WindowInfo::WindowInfo(HWND hwnd) : hwndFrame(hwnd)
{
    dpi = GetDpiScale(hwndFrame, &uiDpiFactor);
    // The factory gets a record that is still being built: notifications is not made yet and the
    // window is not in the list.
    if (linkHandlerFactory != nullptr) linkHandler = linkHandlerFactory(this);
    notifications = new Notifications();
    fwdSearchMark.show = false;
}

WindowInfo::~WindowInfo()
{
    delete stressTest;
    // The provider hears of the unload while the model still exists. It is then released, not
    // deleted, because accessibility clients may hold references of their own.
    if (uiaProvider != nullptr) {
        if (dm != nullptr) uiaProvider->OnDocumentUnload();
        uiaProvider->Release();
    }
    delete pdfSync;
    delete linkHandler;
    delete selectionOnPage;
    delete draggedElement;
    delete bookmarksRoot;
    delete notifications;
    delete userAnnotations;
    delete dm;
    delete ebookController;
    delete downloadProgress;
    delete cursorInfo;
    free(sourceUrl);
    free(loadedFilePath);
    StaticLinks::Clear(staticLinks);
    // The arrays (forward-search rectangles, start-page links, expanded lists) go with the members.
}

void WindowInfo::PageChanged(int pageNo)
{
    if (dm == nullptr || dm->Engine() == nullptr) return;
    BaseEngine* engine = dm->Engine();
    const int pageCount = engine->PageCount();
    if (pageCount <= 0) return;
    // The page box is refreshed even when the page number has not changed, since the check against
    // currPageNo comes later. A page number of -1 leaves the box as it is.
    if (pageNo != -1 && pageBox != nullptr) {
        std::unique_ptr<WCHAR, decltype(&free)> label(engine->GetPageLabel(pageNo), &free);
        SetTextIfChanged(pageBox, label ? label.get() : u"");
        UpdateToolbarButtonStates(this);
        if (engine->HasPageLabels()) UpdateToolbarPageText(this, pageCount, true);
    }
    // From here on the work is for a real change of page, so repeated calls during scrolling stop
    // here.
    if (pageNo == currPageNo) return;
    SelectTocItemForPage(this, pageNo);
    currPageNo = pageNo;
    uia::OnSelectionChanged(this);

    NotificationWnd* wnd = notifications->GetForGroup(NG_PAGE_INFO_HELPER);
    if (wnd == nullptr) return;
    const WCHAR* pageWord = TranslateString("Page:");
    std::unique_ptr<WCHAR, decltype(&free)> text(nullptr, &free);
    // With labels, page 4 of 120 labelled "iv" reads "Page: iv (4 / 120)" in English; without
    // labels it reads "Page: 4 / 120".
    if (engine->HasPageLabels()) {
        std::unique_ptr<WCHAR, decltype(&free)> label(engine->GetPageLabel(pageNo), &free);
        text.reset(str::Format(u"%s %s (%d / %d)", pageWord, label ? label.get() : u"", pageNo,
                               pageCount));
    } else {
        text.reset(str::Format(u"%s %d / %d", pageWord, pageNo, pageCount));
    }
    wnd->hasProgress = false;
    if (wnd->hwnd != nullptr) {
        SetWindowTextW(wnd->hwnd, text.get());
        LONG_PTR exStyle = GetWindowLongPtrW(wnd->hwnd, GWL_EXSTYLE);
        exStyle &= ~static_cast<LONG_PTR>(WS_EX_LAYOUTRTL | WS_EX_NOINHERITLAYOUT);
        SetWindowLongPtrW(wnd->hwnd, GWL_EXSTYLE, exStyle);
    }
    wnd->ResizeToText(text.get(), false);
    if (wnd->hwnd != nullptr) InvalidateRect(wnd->hwnd, nullptr, FALSE);
}

bool WindowInfo::LaunchBrowser(const WCHAR* url)
{
    return ::LaunchBrowser(url);
}

// Without "always", the focus stays where it is if it is already in some listed viewer window, not
// just this one. That keeps typing in a find or page box from being interrupted.
void WindowInfo::FocusFrame(bool always)
{
    if (!always) {
        WindowInfo* owner = FindWindowInfoByHwnd(GetFocus());
        if (owner != nullptr) return;
    }
    if (hwndFrame != nullptr) SetFocus(hwndFrame);
}

void WindowInfo::SaveLinkData(const WCHAR* url, const unsigned char* data, size_t len)
{
    const std::u16string name = FileNameOfUrl(url);
    LinkSaver saver(this, name.c_str());
    saver.SaveBytes(data, len);
}

void WindowInfo::Repaint()
{
    RepaintAsync(this, 0);
}

namespace {

// Carries a bare window pointer through the task queue without owning it, so the window may be
// gone by the time Execute runs.
class RepaintCanvasTask : public UITask {
public:
    // pageNo > 0: a repaint for that page's new picture, which is needless unless the page
    // is on screen when the task runs (a page scrolled into view later is painted then).
    RepaintCanvasTask(WindowInfo* win, UINT delayMs, int pageNo = 0)
        : m_win(win), m_delayMs(delayMs), m_pageNo(pageNo)
    {
        name = "RepaintCanvasTask";
    }
    void Execute() override
    {
        // This check has to come first: the lines below read the record.
        if (!IsWindowInfoValid(m_win)) return;
        if (m_pageNo > 0 && m_win->dm != nullptr && !m_win->dm->PageVisible(m_pageNo)) return;
        // An immediate repaint takes the timer's own path, which also cancels a delayed repaint
        // that is still waiting.
        if (m_delayMs == 0) {
            OnCanvasRepaintTimer(m_win);
            return;
        }
        // One waiting timer serves later requests too. If a 100 ms repaint is pending and another
        // is asked for 40 ms later, the first timer is kept and not started anew.
        if (m_win->delayedRepaintTimer != 0 || m_win->hwndCanvas == nullptr) return;
        m_win->delayedRepaintTimer =
            SetTimer(m_win->hwndCanvas, kRepaintTimerId, m_delayMs, nullptr);
    }

private:
    WindowInfo* m_win;
    UINT m_delayMs;
    int m_pageNo;
};

} // namespace

// The delay counts from when the task runs, not from this call.
void RepaintAsync(WindowInfo* win, UINT delayMs)
{
    uitask::Post(new RepaintCanvasTask(win, delayMs));
}

void WindowInfo::PageRendered(int pageNo)
{
    uitask::Post(new RepaintCanvasTask(this, 0, pageNo));
}

// Clears the timer's id before repainting, because RepaintCanvasTask starts no new timer while the
// id is set. It also serves direct calls when no timer is running.
void OnCanvasRepaintTimer(WindowInfo* win)
{
    if (win->delayedRepaintTimer != 0 && win->hwndCanvas != nullptr) {
        KillTimer(win->hwndCanvas, kRepaintTimerId);
    }
    win->delayedRepaintTimer = 0;
    win->RepaintCanvas(false);
}

namespace {

// A bar the view does not need: range 0 to 99, page 100, at 0.
void HideBar(SCROLLINFO& si)
{
    // Windows hides a scroll bar whose page covers its whole range, as 100 covers 0 to 99.
    si.nPos = 0;
    si.nMin = 0;
    si.nMax = 99;
    si.nPage = 100;
}

} // namespace

// The canvas argument is the size of the whole laid-out document; the view port is the part on
// screen. Each bar is handled alone, so one may be hidden while the other shows.
void WindowInfo::UpdateScrollBars(SizeI canvas)
{
    if (dm == nullptr || hwndCanvas == nullptr) return;
    const RectI view = dm->viewPort;
    SCROLLINFO si{};
    si.cbSize = sizeof(si);
    si.fMask = SIF_ALL;
    if (view.dx < canvas.dx) {
        si.nPos = view.x;
        si.nMin = 0;
        // The range includes its last value, and Windows stops the thumb at nMax - nPage + 1. For
        // a canvas 1000 wide and a view of 400 that is 999 - 400 + 1 = 600, the last position that
        // still fills the view.
        si.nMax = canvas.dx - 1;
        si.nPage = static_cast<UINT>(view.dx);
    } else {
        HideBar(si);
    }
    SetScrollInfo(hwndCanvas, SB_HORZ, &si, TRUE);

    if (view.dy < canvas.dy) {
        si.nPos = view.y;
        si.nMin = 0;
        if (dm->GetZoomVirtual() == ZOOM_FIT_PAGE) {
            si.nPage = static_cast<UINT>(view.dy);
            si.nMax = canvas.dy - 1;
        } else {
            // The page is 95 percent of the view, and nMax shrinks by the same difference so that
            // the end position stays right. With a canvas of 5000 and a view of 800, the page is
            // 760 and nMax is 4959; the thumb stops at 4959 - 760 + 1 = 4200, which is 5000 - 800.
            const int pageStep = static_cast<int>(view.dy * 0.95);
            si.nPage = static_cast<UINT>(pageStep);
            si.nMax = canvas.dy + pageStep - view.dy - 1;
        }
    } else {
        HideBar(si);
    }
    SetScrollInfo(hwndCanvas, SB_VERT, &si, TRUE);
}

void WindowInfo::RequestRendering(int pageNo)
{
    if (dm == nullptr || gRenderCache == nullptr) return;
    // A page may have been scrolled away since it was asked for; rendering it would take time from
    // the pages near the view.
    if (!dm->PageVisible(pageNo) && !dm->NearbyPageVisible(pageNo)) return;
    gRenderCache->RequestRendering(dm, pageNo);
}

void WindowInfo::ReleaseRenderRequests(DisplayModel* model)
{
    if (model == nullptr || gRenderCache == nullptr) return;
    // Requests are cancelled before the pages are freed, as one served afterwards could put a
    // picture of this model back into the cache.
    gRenderCache->CancelRendering(model);
    gRenderCache->FreePage(model);
}

void WindowInfo::RepaintCanvas(bool updateNow) const
{
    if (hwndCanvas == nullptr) return;
    // The background is not erased first, which avoids flicker; the paint code has to cover the
    // whole area.
    InvalidateRect(hwndCanvas, nullptr, FALSE);
    if (updateNow) UpdateWindow(hwndCanvas);
}

// Compares the pointer without following it, so a pointer to a deleted window may be passed. It
// takes no lock, because IsWindowInfoLive calls it with the lock held.
bool IsWindowInfoValid(const WindowInfo* win)
{
    return win != nullptr && WindowList().Find(const_cast<WindowInfo*>(win)) >= 0;
}

// Lets a late result check that the window still shows the load it was made for, and not a
// document opened there since.
bool ShowsLoad(const WindowInfo* win, unsigned long long loadNumber)
{
    return IsWindowInfoValid(win) && win->dm != nullptr && win->dm->loadNumber == loadNumber;
}

WindowInfo* FindWindowInfoByFile(const WCHAR* path)
{
    if (path == nullptr) return nullptr;
    std::unique_ptr<WCHAR, decltype(&free)> normalized(path::Normalize(path), &free);
    if (!normalized) return nullptr;
    for (WindowInfo* win : WindowList()) {
        // Only the path asked for is normalized here; the stored one is compared as it is.
        if (win->loadedFilePath != nullptr &&
            path::IsSameFile(win->loadedFilePath, normalized.get())) {
            return win;
        }
    }
    return nullptr;
}

// Finds a frame by its own handle and other windows by their direct parent. The canvas is found
// through the frame, a toolbar edit box through the toolbar; a window nested deeper gives null.
WindowInfo* FindWindowInfoByHwnd(HWND hwnd)
{
    if (hwnd == nullptr) return nullptr;
    HWND parent = GetParent(hwnd);
    for (WindowInfo* win : WindowList()) {
        if (hwnd == win->hwndFrame) return win;
        if (parent == nullptr) continue;
        if (parent == win->hwndFrame || parent == win->hwndCanvas || parent == win->hwndReBar ||
            parent == win->hwndToolbar || parent == win->sidebarBox) {
            return win;
        }
    }
    return nullptr;
}

void DeleteSelectionInfo(WindowInfo* win, bool reset)
{
    delete win->selectionOnPage;
    win->selectionOnPage = nullptr;
    win->showSelection = false;
    // Without reset, the model keeps its text selection and only the window's picture of it goes.
    // The pointer above is nulled because the window lives on.
    if (reset && win->dm != nullptr && win->dm->textSelection != nullptr) {
        win->dm->textSelection->Reset();
    }
    uia::OnPagesSelected(win, -1, -1);
}

namespace {

// The local path a "file:" link names ("file:///p" or "file://localhost/p"), percent-decoded;
// null for a link to another host.
WCHAR* FileLinkPath(const WCHAR* url)
{
    const WCHAR* rest = url + 5; // past "file:"
    if (str::StartsWith(rest, u"//")) {
        rest += 2;
        if (str::StartsWithI(rest, u"localhost/")) rest += 9;
        if (*rest != u'/') return nullptr;
    }
    return url::StripAndDecode(rest);
}

// Passes the link to the window around the first listed frame. False means there is no such
// window, the text could not be converted or is too long, or the host answered zero.
bool HandLinkToHost(const WCHAR* url)
{
    if (WindowList().IsEmpty()) return false;
    HWND frame = WindowList().At(0)->hwndFrame;
    HWND host = GetAncestor(frame, GA_PARENT);
    std::unique_ptr<char, decltype(&std::free)> utf8(str::ToUtf8(url), &std::free);
    if (host == nullptr || !utf8) return false;
    size_t len = std::strlen(utf8.get());
    if (len > kMaxHostUrlBytes) return false;
    // The length counts the closing zero byte. SendMessageW returns after the host has handled the
    // message, so the UTF-8 buffer outlives its use.
    COPYDATASTRUCT cds{kCopyDataUrl, static_cast<DWORD>(len + 1), utf8.get()};
    return SendMessageW(host, WM_COPYDATA, reinterpret_cast<WPARAM>(frame),
                        reinterpret_cast<LPARAM>(&cds)) != 0;
}

} // namespace

// In plug-in mode the host decides about the link and none of the checks below apply. Otherwise
// disk permission, a readable scheme and a place in the list of allowed schemes are all needed
// before the link is opened.
bool LaunchBrowser(const WCHAR* url)
{
    if (url == nullptr) return false;
    if (gPluginMode) return HandLinkToHost(url);
    if (!HasPermission(Perm_DiskAccess)) return false;
    WCHAR* schemeRaw = nullptr;
    if (str::Parse(url, u"%S:", &schemeRaw) == nullptr) return false;
    std::unique_ptr<WCHAR, decltype(&std::free)> scheme(schemeRaw, &std::free);
    // Schemes ignore case but the comparison below does not: "HTTP:" has to become "http" to match
    // a lower-case entry.
    for (WCHAR* c = scheme.get(); *c != 0; ++c)
        *c = str::ToLower(*c);
    bool allowed = false;
    for (const WCHAR* known : gAllowedLinkProtocols)
        allowed = allowed || str::Eq(known, scheme.get());
    if (!allowed) return false;
    // A file link runs nothing and opens nothing dangerous: it must name a safe local file.
    if (str::Eq(scheme.get(), u"file")) {
        std::unique_ptr<WCHAR, decltype(&std::free)> path(FileLinkPath(url), &std::free);
        if (!path || !IsSafeFileLink(path.get())) return false;
    }
    return LaunchFile(url, nullptr, u"open");
}
