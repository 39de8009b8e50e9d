// The layer's side of the web views: the view windows, their events queued from the presenter's
// thread to the windows' threads, and the browser module loaded with the first view.
#include "platform/ui/WebView.h"

#include "platform/core/CodeLoading.h"
#include "platform/ui/DragDrop.h"
#include "platform/ui/Presenter.h"
#include "platform/ui/WebViewModule.h"
#include "platform/ui/WinGdi.h"

#include <cctype>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

using namespace ui_internal;

namespace {

// Posted to a view window when events wait in its queue.
constexpr UINT kMsgEvents = WM_USER + 0x3A1;

struct ViewState {
    HWND hwnd = nullptr;
    WebViewSink* sink = nullptr;
    std::deque<WebViewEvent> events; // under g_lock
    bool posted = false;             // under g_lock
    bool hasKeys = false;            // under g_lock; the page holds the keyboard
    WebViewEvent frame;              // the last frame; the window's thread only
};

std::mutex g_lock;
std::map<int, std::shared_ptr<ViewState>>& Views()
{
    static auto* views = new std::map<int, std::shared_ptr<ViewState>>;
    return *views;
}
int g_nextView = 1;

const WebViewModule* g_module = nullptr; // set once, never unloaded

// A page holds the keyboard while its view window has the focus or is inside the window that has
// it (a frame that hands its keys to the page it shows); the browser hears of each change.
void FollowFocus(HWND focus, int onlyView = 0)
{
    std::vector<std::pair<int, std::shared_ptr<ViewState>>> views;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (auto& [id, v] : Views())
            if (onlyView == 0 || id == onlyView) views.emplace_back(id, v);
    }
    for (auto& [id, v] : views) {
        const bool holds = focus != nullptr && (focus == v->hwnd || IsChild(focus, v->hwnd));
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (v->hasKeys == holds) continue;
            v->hasKeys = holds;
        }
        if (g_module != nullptr) g_module->focus(id, holds);
    }
}

const WebViewModule* LoadModule()
{
    static const WebViewModule* module = []() -> const WebViewModule* {
        if (!PresenterActive()) return nullptr;
        PresenterFullTheme();
        Dl_info self{};
        if (dladdr(reinterpret_cast<void*>(&WebViewCreate), &self) == 0 ||
            self.dli_fname == nullptr)
            return nullptr;
        const char* slash = std::strrchr(self.dli_fname, '/');
        if (slash == nullptr) return nullptr;
        std::string path = std::string(self.dli_fname, slash + 1) + kWebViewModuleName;
        // On the presenter's thread: the browser's libraries take the toolkit's module lock as
        // they start (CodeLoading.h).
        void* handle = LoadCodeLibrary(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto entry = handle != nullptr
                         ? reinterpret_cast<WebViewModuleEntry>(dlsym(handle, kWebViewModuleEntry))
                         : nullptr;
        const WebViewModule* m = entry != nullptr ? entry() : nullptr;
        if (m == nullptr || m->size != sizeof(WebViewModule) || !m->start()) return nullptr;
        static const HWINEVENTHOOK focusHook = SetWinEventHook(
            EVENT_OBJECT_FOCUS, EVENT_OBJECT_FOCUS, nullptr,
            [](HWINEVENTHOOK, DWORD, HWND hwnd, LONG idObject, LONG idChild, DWORD, DWORD) {
                // An item of a window (a menu's) takes the keyboard from every page.
                if (idObject == OBJID_CLIENT) FollowFocus(idChild == CHILDID_SELF ? hwnd : nullptr);
            },
            0, 0, WINEVENT_OUTOFCONTEXT);
        (void)focusHook;
        return m;
    }();
    g_module = module;
    return module;
}

int ViewOf(HWND hwnd)
{
    return static_cast<int>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

std::shared_ptr<ViewState> FindView(int id)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = Views().find(id);
    return it == Views().end() ? nullptr : it->second;
}

// A 32-bit top-down DIB section holding the frame; null for an empty frame.
HBITMAP DibOf(const WebViewEvent& f)
{
    if (f.cx <= 0 || f.cy <= 0) return nullptr;
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = f.cx;
    bmi.bmiHeader.biHeight = -f.cy;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bmp != nullptr) std::memcpy(bits, f.pixels.data(), f.pixels.size());
    return bmp;
}

void PaintFrame(HWND hwnd, const WebViewEvent& f)
{
    PAINTSTRUCT ps{};
    HDC hdc = BeginPaint(hwnd, &ps);
    if (HBITMAP bmp = DibOf(f)) {
        HDC mem = CreateCompatibleDC(hdc);
        HGDIOBJ old = SelectObject(mem, bmp);
        BitBlt(hdc, 0, 0, f.cx, f.cy, mem, 0, 0, SRCCOPY);
        SelectObject(mem, old);
        DeleteDC(mem);
        DeleteObject(bmp);
    }
    EndPaint(hwnd, &ps);
}

void Dispatch(HWND hwnd, ViewState& v, WebViewEvent& e)
{
    std::u16string url = FromUtf8(e.url);
    switch (e.kind) {
    case WebViewEventKind::Navigate:
    case WebViewEventKind::NewWindow:
        v.sink->OnWebViewNavigate(hwnd, e.request, url.c_str(),
                                  e.kind == WebViewEventKind::NewWindow, e.byPerson);
        break;
    case WebViewEventKind::LoadFinished:
        // A page shown inside the window that has the focus holds the keyboard from then on (a
        // page still loading is not told: its title and its focus come together once it shows).
        FollowFocus(GetFocus(), ViewOf(hwnd));
        v.sink->OnWebViewLoadFinished(hwnd, url.c_str());
        break;
    case WebViewEventKind::History:
        v.sink->OnWebViewHistory(hwnd, e.canGoBack, e.canGoForward);
        break;
    case WebViewEventKind::Download: v.sink->OnWebViewDownload(hwnd, url.c_str()); break;
    case WebViewEventKind::Scheme:
        v.sink->OnWebViewSchemeRequest(hwnd, e.request, url.c_str());
        break;
    case WebViewEventKind::Frame:
        v.frame = std::move(e);
        InvalidateRect(hwnd, nullptr, FALSE);
        break;
    case WebViewEventKind::Title:
        // The view window's text names the page for screen readers.
        SetWindowTextW(hwnd, url.c_str());
        break;
    case WebViewEventKind::FocusLeft: {
        // As a control that Tab leaves: the window that handed the page its keys (or, when the
        // view itself had the focus, its top-level window) moves the focus to its next control.
        HWND focus = GetFocus();
        if (focus == hwnd)
            focus = GetAncestor(hwnd, GA_ROOT);
        else if (focus == nullptr || !IsChild(focus, hwnd))
            break; // the focus went elsewhere
        PostMessageW(focus, WM_NEXTDLGCTL, e.backward ? 1 : 0, FALSE);
        break;
    }
    }
}

// Tells the ancestors of a clicked view, as a child control would.
void NotifyParents(HWND hwnd, UINT msg, LPARAM lp)
{
    POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
    for (HWND child = hwnd, parent = GetParent(hwnd); parent != nullptr;
         child = parent, parent = GetParent(parent)) {
        POINT p = pt;
        MapWindowPoints(hwnd, parent, &p, 1);
        SendMessageW(parent, WM_PARENTNOTIFY, MAKEWPARAM(msg, 0), MAKELPARAM(p.x, p.y));
        if (GetWindowLongPtrW(child, GWL_EXSTYLE) & WS_EX_NOPARENTNOTIFY) break;
    }
}

// The browser toolkit's symbol of a key that makes no character (0 for others: those come as
// WM_CHAR).
unsigned KeySymbolOf(WPARAM vk)
{
    switch (vk) {
    case VK_BACK: return 0xff08;
    case VK_TAB: return 0xff09;
    case VK_RETURN: return 0xff0d;
    case VK_ESCAPE: return 0xff1b;
    case VK_PRIOR: return 0xff55;
    case VK_NEXT: return 0xff56;
    case VK_END: return 0xff57;
    case VK_HOME: return 0xff50;
    case VK_LEFT: return 0xff51;
    case VK_UP: return 0xff52;
    case VK_RIGHT: return 0xff53;
    case VK_DOWN: return 0xff54;
    case VK_DELETE: return 0xffff;
    default: return 0;
    }
}

// Shift and Control as the toolkit's modifier state.
unsigned ModifierState()
{
    return ((GetKeyState(VK_SHIFT) & 0x8000) != 0 ? 1u : 0u) |
           ((GetKeyState(VK_CONTROL) & 0x8000) != 0 ? 4u : 0u);
}

void SendKey(int id, WPARAM vk, bool down)
{
    unsigned sym = KeySymbolOf(vk);
    if (g_module != nullptr && sym != 0) g_module->key(id, down, sym, ModifierState());
}

// The toolkit's button number and modifier state of a mouse message.
void SendMouse(int id, int kind, UINT msg, WPARAM wp, LPARAM lp)
{
    if (g_module == nullptr) return;
    unsigned button = 1;
    if (msg == WM_MBUTTONDOWN || msg == WM_MBUTTONUP) button = 2;
    if (msg == WM_RBUTTONDOWN || msg == WM_RBUTTONUP) button = 3;
    unsigned state = ((wp & MK_SHIFT) != 0 ? 1u : 0u) | ((wp & MK_CONTROL) != 0 ? 4u : 0u) |
                     ((wp & MK_LBUTTON) != 0 ? 0x100u : 0u) |
                     ((wp & MK_MBUTTON) != 0 ? 0x200u : 0u) |
                     ((wp & MK_RBUTTON) != 0 ? 0x400u : 0u);
    // A button's own release carries it in the state, as the toolkit reports it.
    if (kind == kWebViewMouseUp) state |= 0x100u << (button - 1);
    g_module->mouse(id, kind, GET_X_LPARAM(lp), GET_Y_LPARAM(lp), button, state);
}

LRESULT ViewWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    int id = ViewOf(hwnd);
    switch (msg) {
    case kMsgEvents: {
        std::shared_ptr<ViewState> v = FindView(id);
        while (v) {
            WebViewEvent e;
            {
                std::lock_guard<std::mutex> guard(g_lock);
                if (v->events.empty()) {
                    v->posted = false;
                    break;
                }
                e = std::move(v->events.front());
                v->events.pop_front();
            }
            Dispatch(hwnd, *v, e);
            v = FindView(id); // the sink may have destroyed the view
        }
        return 0;
    }
    case WM_PAINT: {
        std::shared_ptr<ViewState> v = FindView(id);
        static const WebViewEvent none;
        PaintFrame(hwnd, v ? v->frame : none);
        return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_SIZE:
        if (g_module != nullptr && wp != SIZE_MINIMIZED)
            g_module->resize(id, LOWORD(lp), HIWORD(lp));
        return 0;
    case WM_LBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_RBUTTONDOWN:
        if (msg == WM_LBUTTONDOWN) NotifyParents(hwnd, msg, lp);
        SendMouse(id, kWebViewMouseDown, msg, wp, lp);
        return 0;
    case WM_LBUTTONUP:
    case WM_MBUTTONUP:
    case WM_RBUTTONUP: SendMouse(id, kWebViewMouseUp, msg, wp, lp); return 0;
    case WM_LBUTTONDBLCLK:
        // The toolkit reports the second press, then the double click.
        SendMouse(id, kWebViewMouseDown, msg, wp, lp);
        SendMouse(id, kWebViewMouseDouble, msg, wp, lp);
        return 0;
    case WM_MOUSEMOVE: SendMouse(id, kWebViewMouseMove, msg, wp, lp); return 0;
    case WM_DROPFILES:
        // Files dropped on the page open as if dropped on the window that holds it.
        return SendMessageW(GetParent(hwnd), msg, wp, lp);
    case WM_GETDLGCODE:
        // Tab moves through the page's links; the page hands the focus on after the last.
        return g_module != nullptr ? DLGC_WANTTAB | DLGC_WANTARROWS : 0;
    case WM_KEYDOWN:
    case WM_KEYUP: SendKey(id, wp, msg == WM_KEYDOWN); return 0;
    case WM_CHAR:
        // A character's symbol: Latin-1 as itself, any other code unit with the Unicode flag.
        if (g_module != nullptr && wp >= 0x20) {
            unsigned sym =
                wp < 0x100 ? static_cast<unsigned>(wp) : 0x01000000u | static_cast<unsigned>(wp);
            g_module->key(id, true, sym, ModifierState());
            g_module->key(id, false, sym, ModifierState());
        }
        return 0;
    case WM_MOUSEWHEEL:
        if (g_module != nullptr)
            g_module->scroll(id, 0,
                             -static_cast<double>(static_cast<short>(HIWORD(wp))) / WHEEL_DELTA);
        return 0;
    case WM_VSCROLL:
        if (LOWORD(wp) == SB_LINEUP || LOWORD(wp) == SB_LINEDOWN) {
            if (g_module != nullptr) g_module->scroll(id, 0, LOWORD(wp) == SB_LINEUP ? -1 : 1);
        } else if (LOWORD(wp) == SB_PAGEUP || LOWORD(wp) == SB_PAGEDOWN) {
            WPARAM vk = LOWORD(wp) == SB_PAGEUP ? VK_PRIOR : VK_NEXT;
            SendKey(id, vk, true);
            SendKey(id, vk, false);
        }
        return 0;
    case WM_NCDESTROY: {
        std::lock_guard<std::mutex> guard(g_lock);
        Views().erase(id);
        if (g_module != nullptr) g_module->destroy(id);
        break;
    }
    default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

bool RegisterViewClass()
{
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = ViewWndProc;
        wc.lpszClassName = kWebViewClassName;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        return RegisterClassExW(&wc) != 0;
    }();
    return registered;
}

} // namespace

namespace ui_internal {

void WebViewDeliver(int view, WebViewEvent event)
{
    HWND post = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = Views().find(view);
        if (it == Views().end()) return;
        ViewState& v = *it->second;
        if (event.kind == WebViewEventKind::Frame) {
            // Only the newest frame matters.
            for (auto e = v.events.begin(); e != v.events.end();)
                e = e->kind == WebViewEventKind::Frame ? v.events.erase(e) : e + 1;
        }
        v.events.push_back(std::move(event));
        if (!v.posted) {
            v.posted = true;
            post = v.hwnd;
        }
    }
    if (post != nullptr) PostMessageW(post, kMsgEvents, 0, 0);
}

void* WebViewAccessible(HWND view)
{
    if (g_module == nullptr || view == nullptr || !IsWindow(view)) return nullptr;
    const int id = ViewOf(view);
    return FindView(id) ? g_module->accessible(id) : nullptr;
}

void WebViewShownIn(HWND view, void* window)
{
    if (g_module == nullptr || view == nullptr || window == nullptr || !IsWindow(view)) return;
    const int id = ViewOf(view);
    if (FindView(id)) g_module->shownIn(id, window);
}

bool WebViewOrigin(int view, int* x, int* y)
{
    std::shared_ptr<ViewState> v = FindView(view);
    HWND root = v ? GetAncestor(v->hwnd, GA_ROOT) : nullptr;
    POINT at{0, 0}, top{0, 0};
    if (root == nullptr || !ClientToScreen(v->hwnd, &at) || !ClientToScreen(root, &top))
        return false;
    *x = at.x - top.x;
    *y = at.y - top.y;
    return true;
}

} // namespace ui_internal

HWND WebViewCreate(HWND parent, const RECT& rc, WebViewSink* sink)
{
    if (parent == nullptr || sink == nullptr || !IsWindow(parent)) return nullptr;
    const WebViewModule* m = LoadModule();
    if (m == nullptr || !RegisterViewClass()) return nullptr;
    HWND hwnd = CreateWindowExW(0, kWebViewClassName, u"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS,
                                rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, parent,
                                nullptr, nullptr, nullptr);
    if (hwnd == nullptr) return nullptr;
    auto v = std::make_shared<ViewState>();
    v->hwnd = hwnd;
    v->sink = sink;
    int id;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        id = g_nextView++;
        Views()[id] = v;
    }
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, id);
    // Files dropped on the page reach the view's parent as WM_DROPFILES.
    DragAcceptFiles(hwnd, TRUE);
    m->create(id, rc.right - rc.left, rc.bottom - rc.top);
    // Screen readers already reading the window hear of the page.
    NotifyWinEvent(EVENT_OBJECT_SHOW, hwnd, OBJID_WINDOW, CHILDID_SELF);
    return hwnd;
}

bool WebViewRegisterScheme(const char* scheme)
{
    const WebViewModule* m = LoadModule();
    if (m == nullptr || scheme == nullptr || *scheme == '\0') return false;
    m->registerScheme(scheme);
    return true;
}

void WebViewNavigate(HWND view, const WCHAR* url)
{
    if (g_module != nullptr && url != nullptr) g_module->navigate(ViewOf(view), ToUtf8(View(url)));
}

void WebViewGoBack(HWND view)
{
    if (g_module != nullptr) g_module->goBack(ViewOf(view));
}

void WebViewGoForward(HWND view)
{
    if (g_module != nullptr) g_module->goForward(ViewOf(view));
}

void WebViewDecide(HWND view, uint64_t request, bool allow)
{
    if (g_module != nullptr) g_module->decide(ViewOf(view), request, allow);
}

void WebViewAnswerScheme(uint64_t request, const void* data, size_t len, const char* mimeType)
{
    if (g_module == nullptr) return;
    const auto* p = static_cast<const BYTE*>(data);
    g_module->answerScheme(request, std::vector<BYTE>(p, p + (p != nullptr ? len : 0)),
                           mimeType != nullptr ? mimeType : "application/octet-stream");
}

void WebViewFailScheme(uint64_t request, WebViewSchemeError error)
{
    if (g_module != nullptr) g_module->failScheme(request, static_cast<int>(error));
}

HBITMAP WebViewSnapshot(HWND view)
{
    return g_module != nullptr ? DibOf(g_module->snapshot(ViewOf(view))) : nullptr;
}

void WebViewGoBackForward(HWND view, int steps)
{
    if (g_module != nullptr) g_module->goBackForward(ViewOf(view), steps);
}

void WebViewZoom(HWND view, int percent)
{
    if (g_module != nullptr && percent > 0) g_module->zoom(ViewOf(view), percent / 100.0);
}

void WebViewSelectAll(HWND view)
{
    if (g_module != nullptr) g_module->command(ViewOf(view), kWebViewSelectAll);
}

void WebViewCopy(HWND view)
{
    if (g_module != nullptr) g_module->command(ViewOf(view), kWebViewCopy);
}

int WebViewFind(HWND view, const WCHAR* text, bool matchCase)
{
    if (g_module == nullptr || text == nullptr || *text == 0) return 0;
    return g_module->find(ViewOf(view), ToUtf8(View(text)), matchCase);
}

bool WebViewPrint(HWND view, const WCHAR* printer, const WCHAR* outputFile)
{
    if (g_module == nullptr) return false;
    std::string uri;
    if (outputFile != nullptr && *outputFile != 0) {
        // A file: URI of the absolute path, its bytes escaped where a URI needs it.
        std::string path = ToUtf8(View(outputFile));
        if (path.empty() || path[0] != '/') return false;
        static const char kHex[] = "0123456789ABCDEF";
        uri = "file://";
        for (unsigned char c : path) {
            if (std::isalnum(c) || std::strchr("/-._~", c) != nullptr) {
                uri += static_cast<char>(c);
            } else {
                uri += '%';
                uri += kHex[c >> 4];
                uri += kHex[c & 15];
            }
        }
    } else if (printer == nullptr || *printer == 0) {
        return false;
    }
    return g_module->print(ViewOf(view), printer != nullptr ? ToUtf8(View(printer)) : "", uri);
}
