// The embedded HTML window over the layer's web view, and the "its" scheme that serves a
// document's pages, style sheets and images to it.
#include "pdf/ebook/HtmlWindow.h"

#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"
#include "platform/ui/GdiPlus.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Every window by its id; a destroyed window's slot stays null so ids are never reused. All
// windows live on the window thread.
std::vector<HtmlWindow*>& WindowList()
{
    static auto* list = new std::vector<HtmlWindow*>;
    return *list;
}

std::atomic<int> g_registrations{0};

constexpr WCHAR kAboutBlank[] = u"about:blank";
constexpr WCHAR kHostClass[] = u"ZelvaneHtmlHost";

// The path of an "its" URL, else the URL whole.
std::u16string ItsPathOrUrl(const WCHAR* url)
{
    int id = 0;
    std::u16string path;
    if (ParseItsUrl(url, &id, &path)) return path;
    return url != nullptr ? std::u16string(url) : std::u16string();
}

// The windows between the parent and the browser, each filling its parent.
LRESULT HostWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_SIZE && wp != SIZE_MINIMIZED) {
        HWND child = GetWindow(hwnd, GW_CHILD);
        if (child != nullptr) MoveWindow(child, 0, 0, LOWORD(lp), HIWORD(lp), TRUE);
        return 0;
    }
    // Files dropped on the page reach the HTML window's parent.
    if (msg == WM_DROPFILES) return SendMessageW(GetParent(hwnd), msg, wp, lp);
    return DefWindowProcW(hwnd, msg, wp, lp);
}

bool RegisterHostClass()
{
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = HostWndProc;
        wc.lpszClassName = kHostClass;
        return RegisterClassExW(&wc) != 0;
    }();
    return registered;
}

HWND CreateHost(HWND parent, int cx, int cy)
{
    return CreateWindowExW(0, kHostClass, u"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, cx,
                           cy, parent, nullptr, nullptr, nullptr);
}

} // namespace

HtmlWindow* FindHtmlWindowById(int64_t id)
{
    std::vector<HtmlWindow*>& list = WindowList();
    if (id < 0 || static_cast<size_t>(id) >= list.size()) return nullptr;
    return list[static_cast<size_t>(id)];
}

int HtmlWindowRegistrations()
{
    return g_registrations.load();
}

HtmlWindow::HtmlWindow(HWND hwndParent, HtmlWindowCallback* cb)
    : hwndParent(hwndParent), htmlWinCb(cb)
{
    windowId = static_cast<int64_t>(WindowList().size());
    WindowList().push_back(this);
    // The scheme stays known to the browser for the process; with no window counted, its
    // requests answer object not found.
    if (g_registrations.fetch_add(1) == 0) WebViewRegisterScheme("its");
}

HtmlWindow::~HtmlWindow()
{
    if (wndProcParent != nullptr && IsWindow(hwndParent)) {
        SetWindowLongPtrW(hwndParent, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(wndProcParent));
        SetWindowLongPtrW(hwndParent, GWLP_USERDATA, 0);
    }
    if (hwndOuter != nullptr && IsWindow(hwndOuter)) DestroyWindow(hwndOuter);
    WindowList()[static_cast<size_t>(windowId)] = nullptr;
    g_registrations.fetch_sub(1);
}

bool HtmlWindow::Create()
{
    if (!IsWindow(hwndParent) || !RegisterHostClass()) return false;
    RECT rc{};
    GetClientRect(hwndParent, &rc);
    int cx = rc.right - rc.left, cy = rc.bottom - rc.top;
    hwndOuter = CreateHost(hwndParent, cx, cy);
    hwndMiddle = hwndOuter != nullptr ? CreateHost(hwndOuter, cx, cy) : nullptr;
    hwndBrowser =
        hwndMiddle != nullptr ? WebViewCreate(hwndMiddle, RECT{0, 0, cx, cy}, this) : nullptr;
    if (hwndBrowser == nullptr) {
        if (hwndOuter != nullptr) DestroyWindow(hwndOuter);
        hwndOuter = hwndMiddle = nullptr;
        return false;
    }
    NavigateToAboutBlank();
    wndProcParent = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwndParent, GWLP_WNDPROC));
    SetWindowLongPtrW(hwndParent, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(hwndParent, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WndProcParent));
    return true;
}

void HtmlWindow::NavigateToUrl(const WCHAR* url)
{
    currentURL.clear();
    if (hwndBrowser != nullptr && url != nullptr) WebViewNavigate(hwndBrowser, url);
}

void HtmlWindow::NavigateToAboutBlank()
{
    if (!aboutBlankShown) NavigateToUrl(kAboutBlank);
}

void HtmlWindow::GoBack()
{
    if (hwndBrowser != nullptr) WebViewGoBack(hwndBrowser);
}

void HtmlWindow::GoForward()
{
    if (hwndBrowser != nullptr) WebViewGoForward(hwndBrowser);
}

void HtmlWindow::GoBackForward(int steps)
{
    if (hwndBrowser != nullptr && steps != 0) WebViewGoBackForward(hwndBrowser, steps);
}

void HtmlWindow::ZoomTo(int percent)
{
    if (hwndBrowser != nullptr) WebViewZoom(hwndBrowser, percent);
}

void HtmlWindow::SelectAll()
{
    if (hwndBrowser != nullptr) WebViewSelectAll(hwndBrowser);
}

void HtmlWindow::Copy()
{
    if (hwndBrowser != nullptr) WebViewCopy(hwndBrowser);
}

int HtmlWindow::FindInPage(const WCHAR* text, bool matchCase)
{
    return hwndBrowser != nullptr ? WebViewFind(hwndBrowser, text, matchCase) : 0;
}

bool HtmlWindow::Print(const WCHAR* printer, const WCHAR* outputFile)
{
    return hwndBrowser != nullptr && WebViewPrint(hwndBrowser, printer, outputFile);
}

HBITMAP HtmlWindow::TakeScreenshot(RectI area, SIZE size)
{
    if (hwndBrowser == nullptr || size.cx <= 0 || size.cy <= 0) return nullptr;
    HBITMAP shot = WebViewSnapshot(hwndBrowser);
    if (shot == nullptr) return nullptr;
    std::unique_ptr<Gdiplus::Bitmap> page(Gdiplus::Bitmap::FromHBITMAP(shot, nullptr));
    DeleteObject(shot);
    if (!page || page->GetLastStatus() != Gdiplus::Ok) return nullptr;
    Gdiplus::Bitmap result(size.cx, size.cy, Gdiplus::PixelFormat32bppARGB);
    {
        // The picture is complete once its graphics are gone.
        Gdiplus::Graphics g(&result);
        g.Clear(Gdiplus::Color(255, 255, 255, 255));
        g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
        if (g.DrawImage(page.get(), Gdiplus::Rect{0, 0, size.cx, size.cy}, area.x, area.y, area.dx,
                        area.dy, Gdiplus::UnitPixel) != Gdiplus::Ok)
            return nullptr;
    }
    HBITMAP hbmp = nullptr;
    if (result.GetHBITMAP(Gdiplus::Color(255, 255, 255, 255), &hbmp) != Gdiplus::Ok) return nullptr;
    return hbmp;
}

LRESULT HtmlWindow::SendMsgToBrowser(UINT msg, WPARAM wp, LPARAM lp)
{
    HWND w = GetWindow(hwndParent, GW_CHILD);
    w = w != nullptr ? GetWindow(w, GW_CHILD) : nullptr;
    w = w != nullptr ? GetWindow(w, GW_CHILD) : nullptr;
    return w != nullptr ? SendMessageW(w, msg, wp, lp) : 0;
}

bool HtmlWindow::OnBeforeNavigate(const WCHAR* url, bool newWindow)
{
    currentURL.clear();
    if (htmlWinCb == nullptr || url == nullptr || str::Eq(url, kAboutBlank)) return true;
    std::u16string path = ItsPathOrUrl(url);
    return htmlWinCb->OnBeforeNavigate(path.c_str(), newWindow);
}

void HtmlWindow::OnDocumentComplete(const WCHAR* url)
{
    if (url == nullptr) return;
    if (str::Eq(url, kAboutBlank)) {
        aboutBlankShown = true;
        return;
    }
    currentURL = ItsPathOrUrl(url);
    if (htmlWinCb != nullptr) htmlWinCb->OnDocumentComplete(currentURL.c_str());
}

void HtmlWindow::OnWebViewNavigate(HWND view, uint64_t request, const WCHAR* url, bool newWindow,
                                   bool byPerson)
{
    // A book is offline: only its own pages load in its view. A link out of it that the person
    // followed goes to the callback as one for a window of its own (the system's browser);
    // a refresh, a form or a frame that leads out goes nowhere.
    int id = 0;
    std::u16string path;
    bool inBook = url != nullptr &&
                  (str::Eq(url, kAboutBlank) || (ParseItsUrl(url, &id, &path) && id == windowId));
    if (!inBook) {
        if (byPerson && htmlWinCb != nullptr && url != nullptr)
            htmlWinCb->OnBeforeNavigate(url, true);
        WebViewDecide(view, request, false);
        return;
    }
    bool allow = OnBeforeNavigate(url, newWindow);
    // A page never opens a window of its own: the callback heard of it, which is all.
    WebViewDecide(view, request, allow && !newWindow);
}

void HtmlWindow::OnWebViewLoadFinished(HWND /*view*/, const WCHAR* url)
{
    OnDocumentComplete(url);
}

void HtmlWindow::OnWebViewHistory(HWND /*view*/, bool back, bool forward)
{
    canGoBack = back;
    canGoForward = forward;
}

void HtmlWindow::OnWebViewDownload(HWND /*view*/, const WCHAR* url)
{
    int id = 0;
    std::u16string path;
    if (!ParseItsUrl(url, &id, &path)) return;
    HtmlWindow* win = g_registrations.load() > 0 ? FindHtmlWindowById(id) : nullptr;
    if (win != this || htmlWinCb == nullptr) return;
    size_t len = 0;
    const unsigned char* data = htmlWinCb->GetDataForUrl(path.c_str(), &len);
    if (data != nullptr) htmlWinCb->DownloadData(path.c_str(), data, len);
}

void HtmlWindow::OnWebViewSchemeRequest(HWND /*view*/, uint64_t request, const WCHAR* url)
{
    int id = 0;
    std::u16string path;
    if (!ParseItsUrl(url, &id, &path)) {
        WebViewFailScheme(request, WebViewSchemeError::InvalidUrl);
        return;
    }
    TraceLogF(u"its: finding resource %s", path.c_str());
    TraceLogF(u"its: connecting %s", path.c_str());
    TraceLogF(u"its: sending request %s", path.c_str());
    // A page is served only from the document of its own window: another window's document is
    // not its to read.
    HtmlWindow* win = g_registrations.load() > 0 ? FindHtmlWindowById(id) : nullptr;
    if (win != this || htmlWinCb == nullptr) {
        WebViewFailScheme(request, WebViewSchemeError::ObjectNotFound);
        return;
    }
    size_t len = 0;
    const unsigned char* data = htmlWinCb->GetDataForUrl(path.c_str(), &len);
    if (data == nullptr) {
        WebViewFailScheme(request, WebViewSchemeError::DataNotAvailable);
        return;
    }
    std::u16string mime = MimeFromData(path.c_str(), data, len);
    TraceLogF(u"its: MIME type %s", mime.c_str());
    WebViewAnswerScheme(request, data, len, Utf16ToUtf8String(mime).c_str());
}

LRESULT HtmlWindow::WndProcParent(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    auto* win = reinterpret_cast<HtmlWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (win == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
    case WM_SIZE:
        if (wp == SIZE_MINIMIZED) break;
        if (win->hwndOuter != nullptr)
            MoveWindow(win->hwndOuter, 0, 0, LOWORD(lp), HIWORD(lp), TRUE);
        return 0;
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL: return 0;
    case WM_VSCROLL: win->SendMsgToBrowser(msg, wp, lp); return 0;
    case WM_PARENTNOTIFY:
        if (LOWORD(wp) == WM_LBUTTONDOWN && win->htmlWinCb != nullptr)
            win->htmlWinCb->OnLButtonDown();
        break;
    case WM_DROPFILES: return CallWindowProcW(win->wndProcParent, hwnd, msg, wp, lp);
    default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}
