// The presenter's side in the windowing layer: whether windows go to a display, and the
// requests of the windows' threads handed to the display module (PresenterModule.h), which
// the first top-level window with a display to go to loads.
#include "platform/ui/Presenter.h"

#include "platform/core/CodeLoading.h"
#include "platform/diag/DiagInternal.h"
#include "platform/trace/EventTrace.h"
#include "platform/ui/PresenterAnswer.h"
#include "platform/ui/PresenterModule.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <iterator>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

using namespace ui_internal;

namespace {

enum class Decision { Undecided, Headless, Presenting };

std::mutex g_decisionLock;
Decision g_decision = Decision::Undecided;
std::atomic<bool> g_active{false};
std::atomic<pid_t> g_presenterThread{0};
std::atomic<bool> g_displayLost{false};
// WM_ENDSESSION's lParam for a log-off: the person's session on that display is over.
constexpr LPARAM kEndSessionLogoff = static_cast<LPARAM>(0x80000000u);
// Set once, before g_active, and never unloaded: the module's thread runs for the process.
const PresenterModule* g_module = nullptr;

// ---------------------------------------------------------------------------------------------
// Tracing. A process that meant to show its windows and cannot open the display (or load the
// module that shows them) still runs, headless, and its dialogs end at once with nothing on the
// screen: the trace has to say why.

constexpr GUID kTraceProvider = {
    0x3E0B6F14, 0x8D27, 0x4C51, {0xA4, 0x1E, 0x57, 0x9C, 0x02, 0xB8, 0x6D, 0x93}};
constexpr GUID kTraceMessages = {
    0x9F4A2C70, 0x15D3, 0x4E8B, {0xB6, 0x07, 0xE2, 0x38, 0x5A, 0xC1, 0x94, 0x2F}};
enum : USHORT { MSG_NO_DISPLAY = 1, MSG_NO_MODULE = 2 };
const TRACE_MESSAGE_FORMAT kTraceFormats[] = {
    {MSG_NO_DISPLAY, "presenter: cannot open display \"%s\"; windows stay headless"},
    {MSG_NO_MODULE, "presenter: cannot load %s; windows stay headless"},
};
std::atomic<TRACEHANDLE> g_traceLogger{0};

ULONG TraceControl(WMIDPREQUESTCODE code, PVOID /*context*/, ULONG* /*size*/, PVOID buffer)
{
    if (code == WMI_ENABLE_EVENTS) g_traceLogger = GetTraceLoggerHandle(buffer);
    if (code == WMI_DISABLE_EVENTS) g_traceLogger = 0;
    return ERROR_SUCCESS;
}

// Registered on first use: a process whose display opens never needs the provider.
void TraceHeadless(USHORT message, const char* text)
{
    static const bool registered = [] {
        RegisterTraceMessageFormats(&kTraceMessages, kTraceFormats, std::size(kTraceFormats));
        TRACE_GUID_REGISTRATION reg{&kTraceProvider, nullptr};
        TRACEHANDLE handle = 0;
        return RegisterTraceGuidsW(TraceControl, nullptr, &kTraceProvider, 1, &reg, nullptr,
                                   nullptr, &handle) == ERROR_SUCCESS;
    }();
    if (!registered) return;
    if (text == nullptr) text = "";
    TraceMessage(g_traceLogger, TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID, &kTraceMessages,
                 message, text, std::strlen(text) + 1, nullptr);
}

// The module from the folder of the layer's own library, by its full name: never from a
// search path that the environment could point elsewhere.
const PresenterModule* LoadModule()
{
    Dl_info self{};
    std::string path = kPresenterModuleName;
    if (dladdr(reinterpret_cast<void*>(&PresenterStartIfWanted), &self) != 0 &&
        self.dli_fname != nullptr) {
        const char* slash = std::strrchr(self.dli_fname, '/');
        if (slash != nullptr) path = std::string(self.dli_fname, slash + 1) + kPresenterModuleName;
    }
    void* handle =
        path.find('/') != std::string::npos ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    auto entry = handle != nullptr
                     ? reinterpret_cast<PresenterModuleEntry>(dlsym(handle, kPresenterModuleEntry))
                     : nullptr;
    const PresenterModule* module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr || module->size != sizeof(PresenterModule)) {
        const char* why = handle == nullptr ? dlerror() : nullptr;
        TraceHeadless(MSG_NO_MODULE, why != nullptr ? why : path.c_str());
        return nullptr;
    }
    return module;
}

void WipeUtf8(std::string& s)
{
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
}

bool Wanted()
{
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0';
    };
    const char* mode = std::getenv("ZELVANE_UI_PRESENTER");
    if (mode != nullptr && std::strcmp(mode, "off") == 0) return false;
    if (set("ZELVANE_UI_SCRIPT")) return false;
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

bool TopLevel(const WindowPtr& w)
{
    return w && !(w->style & WS_CHILD);
}

bool Decorated(const WindowPtr& w)
{
    return (w->style & WS_CAPTION) == WS_CAPTION;
}

// A top-level window with no caption that covers a whole monitor is the program's full screen:
// the window manager is asked to show it so (unframed, above its panels), since a window merely
// placed there keeps the manager's title bar and is pushed down by it.
bool FullScreen(const WindowPtr& w)
{
    if ((w->style & WS_CAPTION) == WS_CAPTION || (w->exStyle & WS_EX_TOOLWINDOW)) return false;
    HMONITOR monitor = MonitorFromRect(&w->rcWindow, MONITOR_DEFAULTTONULL);
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    return monitor != nullptr && GetMonitorInfoW(monitor, &mi) &&
           EqualRect(&mi.rcMonitor, &w->rcWindow);
}

// A maximised top-level window is the window manager's to size and to give back, as a person's
// own maximising is: it knows the panels and frames the work area leaves out.
bool Maximized(const WindowPtr& w)
{
    return (w->style & WS_MAXIMIZE) != 0 && !FullScreen(w);
}

// The part of the window the presenter shows: a decorated window's frame is the window
// manager's, so only its client area; any other window whole.
RECT ContentRect(const WindowPtr& w)
{
    return ShownContent(*w);
}

// The focused field of the window, if it takes text.
TextField FocusedField(const WindowPtr& w, const RECT& content)
{
    TextField f;
    HWND focus = w->queue ? w->queue->focus : nullptr;
    if (focus == nullptr || GetAncestor(focus, GA_ROOT) != w->hwnd) return f;
    if (!(SendMessageW(focus, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL)) return f;
    RECT r;
    GetWindowRect(focus, &r);
    OffsetRect(&r, -content.left, -content.top);
    f.rect = r;
    f.secret = SendMessageW(focus, EM_GETPASSWORDCHAR, 0, 0) != 0 ||
               (GetWindowLongW(focus, GWL_STYLE) & ES_PASSWORD);
    return f;
}

// While the toolkit runs, code is loaded on its thread (CodeLoading.h); on the caller's once
// that thread is lost.
void RunOnPresenterThread(void (*fn)(void*), void* arg)
{
    if (PresenterLost()) {
        fn(arg);
        return;
    }
    g_module->runOnThread(fn, arg);
}

// Reading the font configuration and resolving the default face take about as long as the
// toolkit's theme: the first window needs both, so the font is made while the theme is read.
void PrepareDefaultFont()
{
    FontOfHandle(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
}

} // namespace

namespace ui_internal {

bool PresenterActive()
{
    return g_active.load() && !PresenterLost();
}

bool PresenterLost()
{
    if (!g_active.load()) return false;
    if (g_displayLost.load()) return true;
    const pid_t faulted = zelvane::diag::FaultedThread();
    return faulted != 0 && faulted == g_presenterThread.load();
}

void PresenterDisplayLost(unsigned within)
{
    g_displayLost = true;
    AbandonPresenterAnswers();
    SendToWindows(TopLevelWindows(), WM_ENDSESSION, TRUE, kEndSessionLogoff, within);
}

void PresenterThreadStarted()
{
    g_presenterThread = static_cast<pid_t>(syscall(SYS_gettid));
}

void PresenterStartIfWanted()
{
    std::lock_guard<std::mutex> guard(g_decisionLock);
    if (g_decision != Decision::Undecided) return;
    g_decision = Decision::Headless;
    if (!Wanted()) return;
    const PresenterModule* module = LoadModule();
    if (module == nullptr) return;
    if (!module->start(PrepareDefaultFont)) {
        const char* name = std::getenv("DISPLAY");
        if (name == nullptr || *name == '\0') name = std::getenv("WAYLAND_DISPLAY");
        TraceHeadless(MSG_NO_DISPLAY, name);
        return;
    }
    g_module = module;
    g_decision = Decision::Presenting;
    g_active = true;
    SetCodeLoadingThread(RunOnPresenterThread);
    // The display's scale factor is the windows' DPI from now on: their text grows with it.
    RescaleStockFonts();
}

void PresentShow(const WindowPtr& w, bool activate)
{
    if (!PresenterActive() || !TopLevel(w)) return;
    w->presentPending = true;
    w->presentActivate = w->presentActivate || activate;
    w->presentDirty = true;
}

void PresentHide(const WindowPtr& w)
{
    if (!PresenterActive() || !TopLevel(w)) return;
    w->presentPending = false;
    w->presentActivate = false;
    if (!w->presented) return;
    g_module->hide(w->hwnd);
}

void PresentDestroy(const WindowPtr& w)
{
    // Also a window shown as a top-level one that has since become a child.
    if (!PresenterActive() || !w || !w->presented) return;
    w->presented = false;
    g_module->destroy(w->hwnd);
}

void PresentGeometry(const WindowPtr& w)
{
    if (!PresenterActive() || !TopLevel(w) || !w->presented) return;
    g_module->geometry(w->hwnd, w->rcWindow, ContentRect(w), Decorated(w), FullScreen(w),
                       Maximized(w));
}

void PresentTitle(const WindowPtr& w)
{
    if (!PresenterActive() || !TopLevel(w) || !w->presented) return;
    g_module->title(w->hwnd, ToUtf8(w->text));
}

void PresentOpacity(const WindowPtr& w)
{
    if (!PresenterActive() || !TopLevel(w) || !w->presented) return;
    g_module->opacity(w->hwnd, LayeredOpacity(*w));
}

void PresentCursor(HWND root, HCURSOR hCursor)
{
    if (!PresenterActive() || root == nullptr) return;
    CursorBits shape;
    if (hCursor != nullptr && !IsSystemCursor(hCursor)) CursorPicture(hCursor, &shape);
    g_module->cursor(root, hCursor, std::move(shape));
}

void PresentBeginSizing(HWND root, LRESULT hit, POINT ptScreen)
{
    if (!PresenterActive() || root == nullptr) return;
    g_module->beginSizing(root, hit, ptScreen);
}

void ReclaimFrame(ShownFrame& frame, cairo_surface_t* surface)
{
    if (surface == nullptr) return;
    // The copy in memory the display reads itself, like the window's: it goes to the display as
    // cheaply, and through no buffer of the drawing library's that would stay resident.
    frame.Reclaim(
        surface,
        [](int cx, int cy) {
            cairo_surface_t* copy = PresenterSurface(cx, cy);
            return copy != nullptr ? copy : cairo_image_surface_create(CAIRO_FORMAT_RGB24, cx, cy);
        },
        // A presenter whose thread faulted reads nothing any more.
        [] { return PresenterLost(); });
}

void PresentFrames(DWORD threadId)
{
    if (!PresenterActive()) return;
    // From the bottom up: an owner's native window exists before its popups need it.
    std::vector<HWND> tops = TopLevelWindows();
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
        HWND h = *it;
        WindowPtr w = FindWindowQuiet(h);
        if (!w || w->threadId != threadId || w->destroyed || !(w->style & WS_VISIBLE)) continue;
        if (!w->presentDirty && !w->presentPending) continue;
        // Halfway through a paint (a present asked for from inside it): shown once it is over.
        if (w->shownFrame && w->shownFrame->painting.load() > 0) continue;
        cairo_surface_t* source = TopLevelSurface(w);
        if (source == nullptr) continue;
        cairo_surface_flush(source);
        FrameRequest f;
        f.hwnd = h;
        f.content = ContentRect(w);
        int cx = std::max(1, Width(f.content)), cy = std::max(1, Height(f.content));
        // What was drawn, in the content's pixels.
        RECT damage = std::exchange(w->presentDamage, RECT{});
        OffsetRect(&damage, w->rcWindow.left - f.content.left, w->rcWindow.top - f.content.top);
        const RECT whole{0, 0, cx, cy};
        IntersectRect(&damage, &damage, &whole);
        // A progress line or a notification changes a small part of a large window: only that
        // part is copied and shown, not the whole window once per update.
        f.partial = w->presented && !w->presentPending && w->presentedSize.cx == cx &&
                    w->presentedSize.cy == cy && !EqualRect(&damage, &whole);
        const RECT copied = f.partial ? damage : whole;
        if (!w->shownFrame) w->shownFrame = std::make_shared<ShownFrame>();
        // Handed over, not copied (unless the window draws again before the presenter has taken
        // it: ReclaimFrame).
        if (!IsRectEmpty(&copied))
            w->shownFrame->HandOver(
                source, POINT{w->rcWindow.left - f.content.left, w->rcWindow.top - f.content.top},
                copied);
        f.frame = w->shownFrame;
        f.damage = copied;
        if (!f.partial) w->presentedSize = SIZE{cx, cy};
        w->presentDirty = false;
        f.create = !w->presented;
        if (f.create) {
            WindowPtr owner = FindWindowQuiet(w->owner);
            f.request = CreateRequest{h,
                                      w->queue,
                                      Decorated(w),
                                      FullScreen(w),
                                      Maximized(w),
                                      (w->style & WS_THICKFRAME) != 0,
                                      w->isDialog,
                                      (w->exStyle & WS_EX_TOPMOST) != 0 || (w->isDialog && !owner),
                                      (w->exStyle & WS_EX_NOACTIVATE) != 0,
                                      w->owner,
                                      ToUtf8(w->text),
                                      w->rcWindow,
                                      cx,
                                      cy,
                                      LayeredOpacity(*w)};
            w->presented = true;
        }
        f.show = w->presentPending;
        f.activate = w->presentActivate;
        w->presentPending = false;
        w->presentActivate = false;
        f.field = FocusedField(w, f.content);
        g_module->frame(std::move(f));
    }
}

bool PresenterSetClipboardText(std::u16string_view text)
{
    if (!PresenterActive()) return false;
    g_module->setClipboardText(ToUtf8(text));
    return true;
}

bool PresenterSetClipboard(const std::u16string* text, std::vector<BYTE> pixels, int cx, int cy)
{
    if (!PresenterActive()) return false;
    g_module->setClipboard(text != nullptr ? ToUtf8(*text) : std::string(), text != nullptr,
                           std::move(pixels), cx, cy);
    return true;
}

bool PresenterGetClipboardText(std::u16string* text)
{
    if (!PresenterActive()) return false;
    std::string utf8 = g_module->getClipboardText();
    *text = FromUtf8(utf8);
    // What is pasted may be a password: its copy goes like the toolkit's.
    WipeUtf8(utf8);
    return true;
}

bool PresenterSetPrimaryText(std::u16string_view text)
{
    if (!PresenterActive()) return false;
    g_module->setPrimaryText(ToUtf8(text));
    return true;
}

bool PresenterGetPrimaryText(std::u16string* text)
{
    if (!PresenterActive()) return false;
    std::string utf8 = g_module->getPrimaryText();
    *text = FromUtf8(utf8);
    WipeUtf8(utf8);
    return true;
}

bool PresenterTablets(std::vector<TabletDesc>* tablets)
{
    if (!PresenterActive()) return false;
    g_module->tablets(tablets);
    return true;
}

void PresentKeepAbove(const WindowPtr& w)
{
    if (!PresenterActive() || !TopLevel(w) || !w->presented) return;
    g_module->keepAbove(w->hwnd, (w->exStyle & WS_EX_TOPMOST) != 0);
}

cairo_surface_t* PresenterSurface(int cx, int cy)
{
    return PresenterActive() ? g_module->sharedSurface(cx, cy) : nullptr;
}

void PresenterFullTheme()
{
    if (PresenterActive()) g_module->fullTheme();
}

bool PresenterMonitors(std::vector<MonitorDesc>* monitors, POINT* pointer)
{
    if (!PresenterActive()) return false;
    if (monitors != nullptr) g_module->monitors(monitors);
    if (pointer != nullptr) *pointer = g_module->pointer();
    return true;
}

} // namespace ui_internal
