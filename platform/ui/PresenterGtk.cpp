// The display module over GTK 3: one thread owns the display and a native window for each shown
// top-level window. It paints the frames the windows' threads hand it and queues the person's
// input to those threads. The windowing layer loads it with its first top-level window that has
// a display to go to (see PresenterModule.h).
//
// GTK 3 rather than GTK 4 or bare xcb: it runs on X11 and Wayland alike, brings the input
// methods (GtkIMContext) Chinese text needs, the clipboard, named cursors and scale factors,
// and still lets a program place its own windows and present them with a time stamp, which
// GTK 4 no longer does.
#include "platform/ui/PresenterAnswer.h"
#include "platform/ui/PresenterModule.h"
#include "platform/uia/PresenterAtk.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

using namespace ui_internal;

namespace {

// ---------------------------------------------------------------------------------------------
// Requests to the presenter thread.

// The presenter's state lives for the process (never destroyed): its thread may still run while
// the process exits.
struct Commands {
    std::mutex lock;
    std::deque<std::function<void()>> queue;
};
Commands& TheCommands()
{
    static auto* c = new Commands;
    return *c;
}

gboolean RunCommands(gpointer /*unused*/)
{
    for (;;) {
        std::function<void()> fn;
        {
            Commands& c = TheCommands();
            std::lock_guard<std::mutex> guard(c.lock);
            if (c.queue.empty()) return G_SOURCE_REMOVE;
            fn = std::move(c.queue.front());
            c.queue.pop_front();
        }
        fn();
    }
}

void Post(std::function<void()> fn)
{
    bool first;
    {
        Commands& c = TheCommands();
        std::lock_guard<std::mutex> guard(c.lock);
        first = c.queue.empty();
        c.queue.push_back(std::move(fn));
    }
    if (first) g_idle_add(RunCommands, nullptr);
}

// The presenter thread's id, once it runs (not a thread_local: the leak checker's tracer faults
// on the thread-local block of a module loaded at run time).
std::atomic<std::thread::id> g_presenterThreadId{};

// Set once the connection to the display is gone: the presenter thread serves no request
// after that, and the process is about to end.
std::atomic<bool> g_displayGone{false};

// Runs a request on the presenter thread and waits for its answer; T's default once the display
// is gone (the request may then never run).
template <typename T> T Ask(std::function<T()> fn)
{
    return AskPresenterThread<T>(Post, std::move(fn));
}

// ---------------------------------------------------------------------------------------------
// State of the presenter thread.

struct Native {
    HWND hwnd = nullptr;
    std::weak_ptr<MessageQueue> queue;
    GtkWidget* window = nullptr;
    GtkWidget* area = nullptr;
    GtkIMContext* im = nullptr;
    // The frame the display shows, device pixels: where the toolkit draws cheapest from (on
    // X11 a pixmap in the server, so a repaint of the window copies nothing here).
    cairo_surface_t* kept = nullptr;
    SIZE keptSize{};
#ifdef GDK_WINDOWING_X11
    GC keptGc = nullptr;  // for putting shared images into kept
    GC shownGc = nullptr; // for copying from kept to the window, without exposure events
#endif
    RECT content{}; // layer pixels, screen
    bool inKeyFilter = false;
    std::u16string committed;
    HCURSOR cursor = nullptr;
    bool resizable = false;
    bool decorated = false;
    bool fullScreen = false;
    bool maximized = false; // as the window's thread has it (told, or asked for)
    // Where the window manager's frame puts the content, widget units: kept while the frame is
    // known, for placing the window again once it comes back from full screen (the manager
    // frames it anew only after it has been told to).
    POINT frameOffset{};
    bool frameOffsetKnown = false;
    bool secret = false;
    GdkRectangle fieldPlace{-1, -1, -1, -1}; // told to the input method last, widget units
    HWND owner = nullptr;
};

int ScaleOf(const Native* n)
{
    return std::max(1, gtk_widget_get_scale_factor(n->window));
}

void ApplyTextField(Native* n, const TextField& f)
{
    int s = ScaleOf(n);
    GdkRectangle r{f.rect.left / s, f.rect.top / s, Width(f.rect) / s, Height(f.rect) / s};
    // Told again only when it moved: every frame brings it.
    if (r.x != n->fieldPlace.x || r.y != n->fieldPlace.y || r.width != n->fieldPlace.width ||
        r.height != n->fieldPlace.height) {
        n->fieldPlace = r;
        gtk_im_context_set_cursor_location(n->im, &r);
    }
    if (f.secret == n->secret) return;
    n->secret = f.secret;
    g_object_set(n->im, "input-purpose",
                 f.secret ? GTK_INPUT_PURPOSE_PASSWORD : GTK_INPUT_PURPOSE_FREE_FORM, "input-hints",
                 f.secret ? (GTK_INPUT_HINT_NO_SPELLCHECK | GTK_INPUT_HINT_NO_EMOJI)
                          : GTK_INPUT_HINT_NONE,
                 nullptr);
    // A composition half typed into the secret must not follow it out (nor into it).
    gtk_im_context_reset(n->im);
}

// Presenter thread only.
std::unordered_map<HWND, Native*>& Natives()
{
    static auto* m = new std::unordered_map<HWND, Native*>;
    return *m;
}

struct MonitorList {
    std::mutex lock;
    std::vector<MonitorDesc> list;
};
MonitorList& TheMonitors()
{
    static auto* m = new MonitorList;
    return *m;
}

void Push(const Native* n, InputRecord record)
{
    std::shared_ptr<MessageQueue> q = n->queue.lock();
    if (!q) return;
    record.hwnd = n->hwnd;
    record.time = static_cast<DWORD>(NowMs());
    std::lock_guard<std::mutex> guard(q->lock);
    // A run of moves is one move: a busy thread should not have to catch up with the pointer.
    if (record.kind == InputRecord::Kind::Mouse && record.message == WM_MOUSEMOVE &&
        !q->input.empty() && q->input.back().kind == InputRecord::Kind::Mouse &&
        q->input.back().message == WM_MOUSEMOVE && q->input.back().hwnd == record.hwnd)
        q->input.back() = std::move(record);
    else
        q->input.push_back(std::move(record));
    q->wake.notify_all();
}

void UpdateMonitors()
{
    GdkDisplay* display = gdk_display_get_default();
    std::vector<MonitorDesc> list;
    GtkSettings* settings = gtk_settings_get_default();
    gint xftDpi = -1;
    if (settings != nullptr) g_object_get(settings, "gtk-xft-dpi", &xftDpi, nullptr);
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        int scale = std::max(1, gdk_monitor_get_scale_factor(m));
        GdkRectangle g, wa;
        gdk_monitor_get_geometry(m, &g);
        gdk_monitor_get_workarea(m, &wa);
        UINT dpi =
            xftDpi > 0 ? static_cast<UINT>(std::lround(xftDpi / 1024.0)) : USER_DEFAULT_SCREEN_DPI;
        list.push_back(MonitorDesc{
            RECT{g.x * scale, g.y * scale, (g.x + g.width) * scale, (g.y + g.height) * scale},
            RECT{wa.x * scale, wa.y * scale, (wa.x + wa.width) * scale, (wa.y + wa.height) * scale},
            dpi * static_cast<UINT>(scale), gdk_monitor_is_primary(m) != FALSE});
    }
    if (list.empty()) return;
    // The primary monitor comes first (a display that names none: the first one).
    auto primary = std::find_if(list.begin(), list.end(), [](auto& m) { return m.primary; });
    if (primary == list.end()) primary = list.begin();
    std::rotate(list.begin(), primary, primary + 1);
    list.front().primary = true;
    for (size_t i = 1; i < list.size(); ++i)
        list[i].primary = false;
    MonitorList& m = TheMonitors();
    std::lock_guard<std::mutex> guard(m.lock);
    m.list = std::move(list);
}

void OnMonitorsChanged(GdkDisplay* /*display*/, GdkMonitor* /*monitor*/, gpointer /*data*/)
{
    UpdateMonitors();
}

// ---------------------------------------------------------------------------------------------
// Keys

UINT VirtualKeyOf(guint keyval)
{
    if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return 'A' + (keyval - GDK_KEY_a);
    if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return 'A' + (keyval - GDK_KEY_A);
    if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return '0' + (keyval - GDK_KEY_0);
    if (keyval >= GDK_KEY_KP_0 && keyval <= GDK_KEY_KP_9)
        return VK_NUMPAD0 + (keyval - GDK_KEY_KP_0);
    if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24) return VK_F1 + (keyval - GDK_KEY_F1);
    switch (keyval) {
    case GDK_KEY_BackSpace: return VK_BACK;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab: return VK_TAB;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter: return VK_RETURN;
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R: return VK_SHIFT;
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R: return VK_CONTROL;
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R: return VK_MENU;
    case GDK_KEY_Escape: return VK_ESCAPE;
    case GDK_KEY_space:
    case GDK_KEY_KP_Space: return VK_SPACE;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up: return VK_PRIOR;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down: return VK_NEXT;
    case GDK_KEY_End:
    case GDK_KEY_KP_End: return VK_END;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home: return VK_HOME;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left: return VK_LEFT;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up: return VK_UP;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right: return VK_RIGHT;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down: return VK_DOWN;
    case GDK_KEY_Insert:
    case GDK_KEY_KP_Insert: return VK_INSERT;
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete: return VK_DELETE;
    case GDK_KEY_equal:
    case GDK_KEY_plus: return VK_OEM_PLUS;
    case GDK_KEY_minus:
    case GDK_KEY_underscore: return VK_OEM_MINUS;
    case GDK_KEY_KP_Multiply: return VK_MULTIPLY;
    case GDK_KEY_KP_Add: return VK_ADD;
    case GDK_KEY_KP_Subtract: return VK_SUBTRACT;
    case GDK_KEY_KP_Decimal: return VK_DECIMAL;
    case GDK_KEY_KP_Divide: return VK_DIVIDE;
    case GDK_KEY_Menu: return VK_APPS;
    default: return 0;
    }
}

WPARAM KeysOf(guint state)
{
    WPARAM keys = 0;
    if (state & GDK_BUTTON1_MASK) keys |= MK_LBUTTON;
    if (state & GDK_BUTTON2_MASK) keys |= MK_MBUTTON;
    if (state & GDK_BUTTON3_MASK) keys |= MK_RBUTTON;
    if (state & GDK_SHIFT_MASK) keys |= MK_SHIFT;
    if (state & GDK_CONTROL_MASK) keys |= MK_CONTROL;
    return keys;
}

void WipeUtf8(gchar* s)
{
    if (s == nullptr) return;
    volatile gchar* p = s;
    for (size_t i = 0, n = std::strlen(s); i < n; ++i)
        p[i] = 0;
}

// Appends typed text without leaving a copy in a buffer the growth frees unwiped.
void AppendTyped(std::u16string& to, const std::u16string& text)
{
    if (to.size() + text.size() > to.capacity()) {
        std::u16string grown;
        grown.reserve(2 * (to.size() + text.size()));
        grown = to;
        WipeString(to);
        to.swap(grown);
    }
    to += text;
}

void OnCommit(GtkIMContext* /*im*/, const gchar* str, gpointer data)
{
    auto* n = static_cast<Native*>(data);
    std::u16string text = FromUtf8(str);
    if (n->inKeyFilter) {
        // The key's own characters: they go with its WM_KEYDOWN.
        AppendTyped(n->committed, text);
    } else {
        InputRecord r;
        r.kind = InputRecord::Kind::Text;
        r.text = std::move(text);
        Push(n, std::move(r));
    }
    WipeString(text);
}

gboolean OnKey(GtkWidget* /*widget*/, GdkEventKey* event, gpointer data)
{
    auto* n = static_cast<Native*>(data);
    bool press = event->type == GDK_KEY_PRESS;
    n->inKeyFilter = true;
    WipeString(n->committed);
    gboolean composing = gtk_im_context_filter_keypress(n->im, event);
    n->inKeyFilter = false;
    UINT vk = VirtualKeyOf(event->keyval);
    InputRecord r;
    r.kind = InputRecord::Kind::Key;
    r.message = press ? WM_KEYDOWN : WM_KEYUP;
    r.vk = vk;
    r.keys = KeysOf(event->state);
    r.alt = (event->state & GDK_MOD1_MASK) != 0;
    r.text = std::move(n->committed);
    n->committed.clear();
    if (vk == 0 || (composing && r.text.empty() && press)) {
        // A key the layer has no name for, or one the input method keeps for a composition:
        // only the characters, when there are any, reach the window.
        if (!r.text.empty()) {
            r.kind = InputRecord::Kind::Text;
            Push(n, std::move(r));
        }
        return TRUE;
    }
    Push(n, std::move(r));
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Mouse, focus and placement

POINT ScreenPoint(const Native* n, double xRoot, double yRoot)
{
    int s = ScaleOf(n);
    return POINT{static_cast<int>(std::floor(xRoot * s)), static_cast<int>(std::floor(yRoot * s))};
}

// ---------------------------------------------------------------------------------------------
// Pens: a pen or eraser with a pressure axis is a tablet. Its events move the pointer as a
// mouse's do and, besides, give a packet with the pressure; its axes are the screen's, scaled.

constexpr LONG kPenAxisMax = 32767;
constexpr LONG kPenPressureMax = 1023;

bool IsPressurePen(GdkDevice* device)
{
    if (device == nullptr) return false;
    GdkInputSource source = gdk_device_get_source(device);
    if (source != GDK_SOURCE_PEN && source != GDK_SOURCE_ERASER) return false;
    for (int i = 0, n = gdk_device_get_n_axes(device); i < n; ++i)
        if (gdk_device_get_axis_use(device, static_cast<guint>(i)) == GDK_AXIS_PRESSURE)
            return true;
    return false;
}

void PushPenPacket(Native* n, GdkEvent* event, double xRoot, double yRoot, bool tipDown)
{
    if (!IsPressurePen(gdk_event_get_source_device(event))) return;
    gdouble pressure = 0;
    if (!gdk_event_get_axis(event, GDK_AXIS_PRESSURE, &pressure)) return;
    InputRecord r;
    r.kind = InputRecord::Kind::Tablet;
    r.pt = ScreenPoint(n, xRoot, yRoot);
    r.keys = tipDown ? 1 : 0;
    r.pressure = static_cast<UINT>(std::lround(std::clamp(pressure, 0.0, 1.0) * kPenPressureMax));
    Push(n, std::move(r));
}

gboolean OnButton(GtkWidget* /*widget*/, GdkEventButton* event, gpointer data)
{
    auto* n = static_cast<Native*>(data);
    // Double clicks are told apart by the window's thread, which knows the class styles.
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
    bool down = event->type == GDK_BUTTON_PRESS;
    UINT msg;
    switch (event->button) {
    case 1: msg = down ? WM_LBUTTONDOWN : WM_LBUTTONUP; break;
    case 2: msg = down ? WM_MBUTTONDOWN : WM_MBUTTONUP; break;
    case 3: msg = down ? WM_RBUTTONDOWN : WM_RBUTTONUP; break;
    default: return TRUE;
    }
    if (down && !gtk_widget_has_focus(n->area)) gtk_widget_grab_focus(n->area);
    InputRecord r;
    r.kind = InputRecord::Kind::Mouse;
    r.message = msg;
    r.pt = ScreenPoint(n, event->x_root, event->y_root);
    // The state is from before the event: the button that changes is set or cleared here.
    WPARAM bit = event->button == 1 ? MK_LBUTTON : event->button == 2 ? MK_MBUTTON : MK_RBUTTON;
    r.keys = down ? (KeysOf(event->state) | bit) : (KeysOf(event->state) & ~bit);
    Push(n, std::move(r));
    if (event->button == 1)
        PushPenPacket(n, reinterpret_cast<GdkEvent*>(event), event->x_root, event->y_root, down);
    return TRUE;
}

gboolean OnMotion(GtkWidget* /*widget*/, GdkEventMotion* event, gpointer data)
{
    auto* n = static_cast<Native*>(data);
    InputRecord r;
    r.kind = InputRecord::Kind::Mouse;
    r.message = WM_MOUSEMOVE;
    r.pt = ScreenPoint(n, event->x_root, event->y_root);
    r.keys = KeysOf(event->state);
    Push(n, std::move(r));
    PushPenPacket(n, reinterpret_cast<GdkEvent*>(event), event->x_root, event->y_root,
                  (event->state & GDK_BUTTON1_MASK) != 0);
    return TRUE;
}

// Files dragged from the desktop (a file manager's file URIs); other URIs are not files here.
void OnDragData(GtkWidget* widget, GdkDragContext* /*context*/, gint x, gint y,
                GtkSelectionData* selection, guint /*info*/, guint /*time*/, gpointer data)
{
    auto* n = static_cast<Native*>(data);
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (uris == nullptr) return;
    InputRecord r;
    r.kind = InputRecord::Kind::Drop;
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
        if (!g_str_has_prefix(*uri, "file:")) continue;
        gchar* file = g_filename_from_uri(*uri, nullptr, nullptr);
        if (file == nullptr) continue;
        r.files.push_back(FromUtf8(file));
        g_free(file);
    }
    g_strfreev(uris);
    if (r.files.empty()) return;
    gint rx = x, ry = y;
    if (GdkWindow* window = gtk_widget_get_window(widget))
        gdk_window_get_root_coords(window, x, y, &rx, &ry);
    r.pt = ScreenPoint(n, rx, ry);
    Push(n, std::move(r));
}

gboolean OnScroll(GtkWidget* /*widget*/, GdkEventScroll* event, gpointer data)
{
    auto* n = static_cast<Native*>(data);
    // Up and away from the person is a positive WM_MOUSEWHEEL; the tilt wheel (and a sideways
    // swipe) to the right is a positive WM_MOUSEHWHEEL.
    int delta = 0;
    int hdelta = 0;
    if (event->direction == GDK_SCROLL_UP)
        delta = WHEEL_DELTA;
    else if (event->direction == GDK_SCROLL_DOWN)
        delta = -WHEEL_DELTA;
    else if (event->direction == GDK_SCROLL_RIGHT)
        hdelta = WHEEL_DELTA;
    else if (event->direction == GDK_SCROLL_LEFT)
        hdelta = -WHEEL_DELTA;
    else if (event->direction == GDK_SCROLL_SMOOTH) {
        delta = static_cast<int>(std::lround(-event->delta_y * WHEEL_DELTA));
        hdelta = static_cast<int>(std::lround(event->delta_x * WHEEL_DELTA));
    }
    const std::pair<UINT, int> wheels[] = {{WM_MOUSEWHEEL, delta}, {WM_MOUSEHWHEEL, hdelta}};
    for (const auto& [message, d] : wheels) {
        if (d == 0) continue;
        InputRecord r;
        r.kind = InputRecord::Kind::Wheel;
        r.message = message;
        r.pt = ScreenPoint(n, event->x_root, event->y_root);
        r.keys = KeysOf(event->state);
        r.delta = d;
        Push(n, std::move(r));
    }
    return TRUE;
}

gboolean OnLeave(GtkWidget* /*widget*/, GdkEventCrossing* event, gpointer data)
{
    if (event->mode != GDK_CROSSING_NORMAL) return FALSE;
    InputRecord r;
    r.kind = InputRecord::Kind::Leave;
    Push(static_cast<Native*>(data), std::move(r));
    return FALSE;
}

gboolean OnFocus(GtkWidget* /*widget*/, GdkEventFocus* event, gpointer data)
{
    auto* n = static_cast<Native*>(data);
    if (event->in)
        gtk_im_context_focus_in(n->im);
    else
        gtk_im_context_focus_out(n->im);
    InputRecord r;
    r.kind = event->in ? InputRecord::Kind::Activate : InputRecord::Kind::Deactivate;
    Push(n, std::move(r));
    return FALSE;
}

gboolean OnDelete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data)
{
    // The window's thread decides: a dialog may refuse, or ask first.
    InputRecord r;
    r.kind = InputRecord::Kind::Close;
    Push(static_cast<Native*>(data), std::move(r));
    return TRUE;
}

// Where the content is now; the window's thread hears of every change the person or the
// window manager makes.
void ReportPlace(Native* n)
{
    GdkWindow* gw = gtk_widget_get_window(n->area);
    if (gw == nullptr) return;
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    int s = ScaleOf(n);
    RECT now{x * s, y * s, (x + gtk_widget_get_allocated_width(n->area)) * s,
             (y + gtk_widget_get_allocated_height(n->area)) * s};
    if (EqualRect(&now, &n->content)) return;
    n->content = now;
    InputRecord r;
    r.kind = InputRecord::Kind::Configure;
    r.rect = now;
    Push(n, std::move(r));
}

// Maximised or restored by the window manager (a person's double click on the title bar, its
// keys): the window's thread hears of it, and of the size the manager gives, as it does of its
// own ShowWindow.
gboolean OnWindowState(GtkWidget* /*widget*/, GdkEventWindowState* event, gpointer data)
{
    auto* n = static_cast<Native*>(data);
    if (!(event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)) return FALSE;
    const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (maximized == n->maximized) return FALSE;
    n->maximized = maximized;
    InputRecord r;
    r.kind = InputRecord::Kind::Maximize;
    r.maximized = maximized;
    Push(n, std::move(r));
    return FALSE;
}

gboolean OnConfigure(GtkWidget* /*widget*/, GdkEventConfigure* /*event*/, gpointer data)
{
    ReportPlace(static_cast<Native*>(data));
    return FALSE;
}

void OnAllocate(GtkWidget* /*widget*/, GdkRectangle* /*alloc*/, gpointer data)
{
    ReportPlace(static_cast<Native*>(data));
}

// ---------------------------------------------------------------------------------------------
// The toolkit's theme

// Made at build time from ThemeStandIn.gresource.xml.
extern "C" void zelvane_theme_stand_in_register_resource(void);
extern "C" void zelvane_theme_stand_in_unregister_resource(void);

constexpr char kStandInColour[] = "zelvane_theme_stand_in";

// Presenter thread only.
struct ThemeState {
    bool standIn = false; // the stand-in is registered
    bool queued = false;  // the theme's load waits for the loop
};
ThemeState& TheTheme()
{
    static ThemeState t;
    return t;
}

// On X11 the window manager draws the windows' frames and title bars, unless the toolkit is
// asked to (GTK_CSD); elsewhere the toolkit does.
bool ManagerDrawsFrames()
{
#ifdef GDK_WINDOWING_X11
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return false;
    const char* csd = g_getenv("GTK_CSD");
    return csd == nullptr || std::strcmp(csd, "0") == 0;
#else
    return false;
#endif
}

// The windows draw all they show themselves: on X11 nothing the toolkit styles is on the screen
// until a widget of the toolkit's own is made, yet the toolkit parses its whole default theme,
// about a third of its start, as it makes its settings. A stand-in of a few bytes is registered
// under the name the toolkit looks its built-in default theme up by first, and the theme itself
// is loaded once the first window has been painted. A person's own theme, or the default's dark
// variant, goes by other names and is parsed at start as before. On Wayland the toolkit draws
// the windows' title bars from the theme, and on X11 when asked to (GTK_CSD): not deferred there.
void DeferTheme()
{
#ifdef GDK_WINDOWING_X11
    if (!ManagerDrawsFrames()) return;
    // The last resources registered are searched first. Resources of libraries are registered
    // with the next lookup: the toolkit's go in before the stand-in, the stand-in after them.
    g_resources_get_info("/", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr);
    zelvane_theme_stand_in_register_resource();
    g_resources_get_info("/", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr);
    TheTheme().standIn = true;
#endif
}

// Once the settings are made: the stand-in stays only when it was what the toolkit loaded.
void KeepStandInIfUsed()
{
    ThemeState& t = TheTheme();
    if (!t.standIn) return;
    GtkStyleContext* context = gtk_style_context_new();
    gtk_style_context_set_screen(context, gdk_screen_get_default());
    GdkRGBA colour;
    const bool used = gtk_style_context_lookup_color(context, kStandInColour, &colour) != FALSE;
    g_object_unref(context);
    if (used) return;
    zelvane_theme_stand_in_unregister_resource();
    t.standIn = false;
}

void LoadTheme()
{
    ThemeState& t = TheTheme();
    if (!t.standIn) return;
    t.standIn = false;
    zelvane_theme_stand_in_unregister_resource();
    // What was painted goes to the display before the theme is read.
    gdk_display_flush(gdk_display_get_default());
    // The settings load their theme again whenever its name is said to have changed.
    g_object_notify(G_OBJECT(gtk_settings_get_default()), "gtk-theme-name");
}

gboolean LoadThemeWhenIdle(gpointer /*unused*/)
{
    LoadTheme();
    return G_SOURCE_REMOVE;
}

// ---------------------------------------------------------------------------------------------
// Windows' surfaces in memory shared with the X server: what a window drew goes into the kept
// frame by the server's own copy (XShmPutImage), with no copy in this process.

#ifdef GDK_WINDOWING_X11
// Set on the presenter's thread once the display is open: an X server that offers MIT-SHM.
std::atomic<bool> g_sharedMemory{false};

struct SharedImage {
    XShmSegmentInfo info{};
    int width = 0, height = 0, stride = 0;
    bool attached = false; // by the server (presenter's thread)
    bool unusable = false; // the server could not attach it, or its layout is not cairo's
    XImage* image = nullptr;
};
const cairo_user_data_key_t kSharedImageKey{};

void FreeSharedImage(void* data)
{
    auto* shared = static_cast<SharedImage*>(data);
    // The server lets go of the segment on the presenter's thread, before this side's mapping
    // goes (the segment itself was marked for removal when it was made).
    Post([shared] {
        Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        if (shared->image != nullptr) {
            // The segment and its record are not Xlib's to free.
            shared->image->data = nullptr;
            shared->image->obdata = nullptr;
            XDestroyImage(shared->image);
        }
        if (shared->attached) XShmDetach(dpy, &shared->info);
        shmdt(shared->info.shmaddr);
        delete shared;
    });
}

// A window's thread makes the segment itself: no round trip to the presenter's thread. It is
// marked for removal at once, so that it never outlives the process; the server attaches it
// (Linux lets a marked segment be attached) when the first frame is taken from it.
cairo_surface_t* SharedSurface(int cx, int cy)
{
    if (!g_sharedMemory.load() || cx <= 0 || cy <= 0) return nullptr;
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, cx);
    if (stride <= 0) return nullptr;
    const int id = shmget(IPC_PRIVATE, static_cast<size_t>(stride) * static_cast<size_t>(cy),
                          IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* address = shmat(id, nullptr, 0);
    shmctl(id, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) return nullptr;
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        static_cast<unsigned char*>(address), CAIRO_FORMAT_RGB24, cx, cy, stride);
    auto* shared = new SharedImage;
    shared->info.shmid = id;
    shared->info.shmaddr = static_cast<char*>(address);
    shared->info.readOnly = True;
    shared->width = cx;
    shared->height = cy;
    shared->stride = stride;
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_set_user_data(surface, &kSharedImageKey, shared, FreeSharedImage) !=
            CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        shmdt(address);
        delete shared;
        return nullptr;
    }
    return surface;
}

// The image of a shared surface as the server can take it into kept; null when it cannot (the
// frame is then copied through cairo).
XImage* SharedImageFor(Native* n, cairo_surface_t* source)
{
    auto* shared = static_cast<SharedImage*>(cairo_surface_get_user_data(source, &kSharedImageKey));
    if (shared == nullptr || shared->unusable ||
        cairo_surface_get_type(n->kept) != CAIRO_SURFACE_TYPE_XLIB ||
        cairo_xlib_surface_get_depth(n->kept) != 24)
        return nullptr;
    if (shared->image != nullptr) return shared->image;
    GdkDisplay* display = gdk_display_get_default();
    Display* dpy = cairo_xlib_surface_get_display(n->kept);
    GdkWindow* gw = gtk_widget_get_window(n->area);
    Visual* visual =
        gw != nullptr ? gdk_x11_visual_get_xvisual(gdk_window_get_visual(gw)) : nullptr;
    // The pixels as cairo lays them out: x, red, green, blue in a little-endian word.
    shared->unusable = visual == nullptr || visual->red_mask != 0xFF0000 ||
                       visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF ||
                       std::endian::native != std::endian::little;
    if (shared->unusable) return nullptr;
    if (!shared->attached) {
        // A server on another machine cannot attach it: then only this image goes the long way.
        gdk_x11_display_error_trap_push(display);
        XShmAttach(dpy, &shared->info);
        XSync(dpy, False);
        shared->attached = gdk_x11_display_error_trap_pop(display) == 0;
        shared->unusable = !shared->attached;
        if (shared->unusable) return nullptr;
    }
    shared->image = XShmCreateImage(dpy, visual, 24, ZPixmap, shared->info.shmaddr, &shared->info,
                                    static_cast<unsigned>(shared->width),
                                    static_cast<unsigned>(shared->height));
    if (shared->image != nullptr &&
        (shared->image->bits_per_pixel != 32 || shared->image->byte_order != LSBFirst ||
         shared->image->bytes_per_line != shared->stride)) {
        shared->image->data = nullptr;
        shared->image->obdata = nullptr;
        XDestroyImage(shared->image);
        shared->image = nullptr;
    }
    shared->unusable = shared->image == nullptr;
    return shared->image;
}

// Puts the changed part of a shared surface into kept; false when the surface is not one the
// server can take (nothing done).
bool PutShared(Native* n, cairo_surface_t* source, POINT origin, const RECT& changed)
{
    XImage* image = SharedImageFor(n, source);
    if (image == nullptr) return false;
    Display* dpy = cairo_xlib_surface_get_display(n->kept);
    const Drawable target = cairo_xlib_surface_get_drawable(n->kept);
    if (n->keptGc == nullptr) n->keptGc = XCreateGC(dpy, target, 0, nullptr);
    // The content's changed rectangle, cut to what the source holds.
    RECT area = changed;
    const RECT held{origin.x, origin.y, origin.x + image->width, origin.y + image->height};
    if (!IntersectRect(&area, &area, &held)) return true;
    cairo_surface_flush(n->kept);
    XShmPutImage(dpy, target, n->keptGc, image, area.left - origin.x, area.top - origin.y,
                 area.left, area.top, static_cast<unsigned>(Width(area)),
                 static_cast<unsigned>(Height(area)), False);
    // The window's thread draws into the segment again as soon as the frame is taken: the server
    // has to have read it by then.
    XSync(dpy, False);
    cairo_surface_mark_dirty_rectangle(n->kept, area.left, area.top, Width(area), Height(area));
    return true;
}
#else
cairo_surface_t* SharedSurface(int /*cx*/, int /*cy*/)
{
    return nullptr;
}
bool PutShared(Native*, cairo_surface_t*, POINT, const RECT&)
{
    return false;
}
#endif

gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer data)
{
    auto* n = static_cast<Native*>(data);
    if (n->kept == nullptr) {
        cairo_set_source_rgb(cr, 240 / 255.0, 240 / 255.0, 240 / 255.0);
        cairo_paint(cr);
        return TRUE;
    }
    if (TheTheme().standIn && !TheTheme().queued) {
        TheTheme().queued = true;
        g_idle_add(LoadThemeWhenIdle, nullptr);
    }
    // The frame is in device pixels; the widget's units are the scale factor larger.
    double s = gtk_widget_get_scale_factor(widget);
    cairo_save(cr);
    cairo_scale(cr, 1.0 / s, 1.0 / s);
    cairo_set_source_surface(cr, n->kept, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
    return TRUE;
}

// The kept frame at the content's size; false when it is new (and so holds nothing yet).
bool KeepFrameOfSize(Native* n, int cx, int cy)
{
    if (n->kept != nullptr && n->keptSize.cx == cx && n->keptSize.cy == cy) return true;
    if (n->kept != nullptr) cairo_surface_destroy(n->kept);
    n->kept = nullptr;
    gtk_widget_realize(n->area);
    if (GdkWindow* gw = gtk_widget_get_window(n->area)) {
        const int s = ScaleOf(n);
        n->kept = gdk_window_create_similar_surface(gw, CAIRO_CONTENT_COLOR, (cx + s - 1) / s,
                                                    (cy + s - 1) / s);
        if (n->kept != nullptr) cairo_surface_set_device_scale(n->kept, 1, 1);
    }
    if (n->kept == nullptr || cairo_surface_status(n->kept) != CAIRO_STATUS_SUCCESS) {
        if (n->kept != nullptr) cairo_surface_destroy(n->kept);
        n->kept = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cx, cy);
    }
    n->keptSize = SIZE{cx, cy};
    return false;
}

// Takes what the window's thread handed over into the kept frame (n null: the native window is
// gone, and the window's thread is only let go on).
void TakeFrame(Native* n, ShownFrame& frame, const RECT& content)
{
    frame.Take([&](cairo_surface_t* source, POINT origin, RECT changed) {
        if (n == nullptr) return;
        const int cx = std::max(1, Width(content)), cy = std::max(1, Height(content));
        if (!KeepFrameOfSize(n, cx, cy)) changed = RECT{0, 0, cx, cy};
        if (PutShared(n, source, origin, changed)) return;
        cairo_t* cr = cairo_create(n->kept);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, source, origin.x, origin.y);
        cairo_rectangle(cr, changed.left, changed.top, Width(changed), Height(changed));
        cairo_fill(cr);
        cairo_destroy(cr);
        cairo_surface_flush(n->kept);
    });
}

// Copies the damage's rectangle of the kept frame onto the window in the server, without a
// paint of the toolkit's; false when that cannot be done (nothing done): the toolkit paints it.
bool CopyDamage(Native* n, const RECT& damage)
{
#ifdef GDK_WINDOWING_X11
    if (n->kept == nullptr || cairo_surface_get_type(n->kept) != CAIRO_SURFACE_TYPE_XLIB ||
        !ManagerDrawsFrames() || !gtk_widget_get_mapped(n->area))
        return false;
    GdkWindow* top = gtk_widget_get_window(n->window);
    if (top == nullptr || !GDK_IS_X11_WINDOW(top)) return false;
    int x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(n->area, n->window, 0, 0, &x, &y)) return false;
    const int s = ScaleOf(n);
    Display* dpy = cairo_xlib_surface_get_display(n->kept);
    const ::Window shown = gdk_x11_window_get_xid(top);
    if (n->shownGc == nullptr) {
        XGCValues values{};
        values.graphics_exposures = False;
        n->shownGc = XCreateGC(dpy, shown, GCGraphicsExposures, &values);
    }
    cairo_surface_flush(n->kept);
    XCopyArea(dpy, cairo_xlib_surface_get_drawable(n->kept), shown, n->shownGc, damage.left,
              damage.top, static_cast<unsigned>(Width(damage)),
              static_cast<unsigned>(Height(damage)), damage.left + x * s, damage.top + y * s);
    XFlush(dpy);
    return true;
#else
    return false;
#endif
}

// Has only the damage's rectangle of the shown frame drawn again.
void DrawDamage(Native* n, const RECT& damage)
{
    // A change of part of the window (a page turned, a progress line) goes from the frame kept
    // in the server straight to the window: the toolkit's paint of it would allocate a buffer in
    // the server, paint the window's widgets into it and copy that on, for the same pixels.
    if (CopyDamage(n, damage)) return;
    // The frame is in device pixels; the widget's units are the scale factor larger.
    const int s = ScaleOf(n);
    const int left = damage.left / s, top = damage.top / s;
    gtk_widget_queue_draw_area(n->area, left, top, (damage.right + s - 1) / s - left,
                               (damage.bottom + s - 1) / s - top);
}

void OnRealize(GtkWidget* widget, gpointer data)
{
    auto* n = static_cast<Native*>(data);
    gtk_im_context_set_client_window(n->im, gtk_widget_get_window(widget));
}

const char* CursorName(HCURSOR h)
{
    auto id = reinterpret_cast<UINT_PTR>(h) & 0xFFFF;
    auto is = [id](LPCWSTR c) { return id == reinterpret_cast<UINT_PTR>(c); };
    if (is(IDC_IBEAM)) return "text";
    if (is(IDC_WAIT)) return "wait";
    if (is(IDC_CROSS)) return "crosshair";
    if (is(IDC_SIZENWSE)) return "nwse-resize";
    if (is(IDC_SIZENESW)) return "nesw-resize";
    if (is(IDC_SIZEWE)) return "ew-resize";
    if (is(IDC_SIZENS)) return "ns-resize";
    if (is(IDC_SIZEALL)) return "move";
    if (is(IDC_NO)) return "not-allowed";
    if (is(IDC_HAND)) return "pointer";
    if (is(IDC_APPSTARTING)) return "progress";
    return "default";
}

Native* CreateNative(const CreateRequest& req)
{
    auto* n = new Native;
    n->hwnd = req.hwnd;
    n->queue = req.queue;
    // A window shown full screen from the start is the manager's to place, as any framed one.
    n->window =
        gtk_window_new(req.decorated || req.fullScreen ? GTK_WINDOW_TOPLEVEL : GTK_WINDOW_POPUP);
    n->decorated = req.decorated;
    if (req.fullScreen) {
        n->fullScreen = true;
        gtk_window_set_decorated(GTK_WINDOW(n->window), FALSE);
        gtk_window_fullscreen(GTK_WINDOW(n->window));
    } else if (req.maximized && req.decorated) {
        n->maximized = true;
        gtk_window_maximize(GTK_WINDOW(n->window));
    }
    n->area = AccessibleAreaNew(req.hwnd);
    gtk_container_add(GTK_CONTAINER(n->window), n->area);
    // The area covers the whole window and paints every pixel of it: the window's own styled
    // background beneath, drawn and painted over with each frame, is never seen. Where the
    // toolkit draws the frame itself (its shadow and title bar are the window's), it stays.
    if (ManagerDrawsFrames()) gtk_widget_set_app_paintable(n->window, TRUE);
    gtk_window_set_title(GTK_WINDOW(n->window), req.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(n->window), req.resizable ? TRUE : FALSE);
    if (req.dialog) gtk_window_set_type_hint(GTK_WINDOW(n->window), GDK_WINDOW_TYPE_HINT_DIALOG);
    if (req.keepAbove) gtk_window_set_keep_above(GTK_WINDOW(n->window), TRUE);
    if (req.opacity < 1.0) gtk_widget_set_opacity(n->window, req.opacity);
    if (req.noActivate) {
        gtk_window_set_accept_focus(GTK_WINDOW(n->window), FALSE);
        gtk_window_set_focus_on_map(GTK_WINDOW(n->window), FALSE);
    }
    n->owner = req.owner;
    auto owner = Natives().find(req.owner);
    if (owner != Natives().end())
        gtk_window_set_transient_for(GTK_WINDOW(n->window), GTK_WINDOW(owner->second->window));
    // Popups of another thread may have come first.
    for (auto& [h, other] : Natives())
        if (other->owner == req.hwnd)
            gtk_window_set_transient_for(GTK_WINDOW(other->window), GTK_WINDOW(n->window));
    int s = std::max(1, gtk_widget_get_scale_factor(n->window));
    n->resizable = req.resizable;
    // A window the person may size starts at its size but may shrink; any other keeps it.
    if (req.resizable)
        gtk_window_set_default_size(GTK_WINDOW(n->window), (req.cx + s - 1) / s,
                                    (req.cy + s - 1) / s);
    else
        gtk_widget_set_size_request(n->area, (req.cx + s - 1) / s, (req.cy + s - 1) / s);
    gtk_window_move(GTK_WINDOW(n->window), req.place.left / s, req.place.top / s);
    gtk_widget_set_can_focus(n->area, TRUE);
    gtk_widget_add_events(n->area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                       GDK_POINTER_MOTION_MASK | GDK_SCROLL_MASK |
                                       GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK |
                                       GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
    n->im = gtk_im_multicontext_new();
    // The fields draw no text that is still being composed: the input method shows it in its
    // own window, next to the field (see ApplyTextField).
    gtk_im_context_set_use_preedit(n->im, FALSE);
    g_signal_connect(n->im, "commit", G_CALLBACK(OnCommit), n);
    g_signal_connect(n->area, "realize", G_CALLBACK(OnRealize), n);
    g_signal_connect(n->area, "draw", G_CALLBACK(OnDraw), n);
    g_signal_connect(n->area, "button-press-event", G_CALLBACK(OnButton), n);
    g_signal_connect(n->area, "button-release-event", G_CALLBACK(OnButton), n);
    g_signal_connect(n->area, "motion-notify-event", G_CALLBACK(OnMotion), n);
    g_signal_connect(n->area, "scroll-event", G_CALLBACK(OnScroll), n);
    g_signal_connect(n->area, "leave-notify-event", G_CALLBACK(OnLeave), n);
    g_signal_connect(n->area, "size-allocate", G_CALLBACK(OnAllocate), n);
    static const GtkTargetEntry kUriList = {const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_dest_set(n->area, GTK_DEST_DEFAULT_ALL, &kUriList, 1, GDK_ACTION_COPY);
    g_signal_connect(n->area, "drag-data-received", G_CALLBACK(OnDragData), n);
    g_signal_connect(n->window, "key-press-event", G_CALLBACK(OnKey), n);
    g_signal_connect(n->window, "key-release-event", G_CALLBACK(OnKey), n);
    g_signal_connect(n->window, "focus-in-event", G_CALLBACK(OnFocus), n);
    g_signal_connect(n->window, "focus-out-event", G_CALLBACK(OnFocus), n);
    g_signal_connect(n->window, "delete-event", G_CALLBACK(OnDelete), n);
    g_signal_connect(n->window, "configure-event", G_CALLBACK(OnConfigure), n);
    g_signal_connect(n->window, "window-state-event", G_CALLBACK(OnWindowState), n);
    Natives()[req.hwnd] = n;
    return n;
}

void DestroyNative(HWND hwnd)
{
    auto it = Natives().find(hwnd);
    if (it == Natives().end()) return;
    Native* n = it->second;
    Natives().erase(it);
    for (auto& [h, other] : Natives())
        if (gtk_window_get_transient_for(GTK_WINDOW(other->window)) == GTK_WINDOW(n->window))
            gtk_window_set_transient_for(GTK_WINDOW(other->window), nullptr);
    gtk_im_context_set_client_window(n->im, nullptr);
    g_object_unref(n->im);
#ifdef GDK_WINDOWING_X11
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    if (n->keptGc != nullptr) XFreeGC(dpy, n->keptGc);
    if (n->shownGc != nullptr) XFreeGC(dpy, n->shownGc);
#endif
    if (n->kept != nullptr) cairo_surface_destroy(n->kept);
    gtk_widget_destroy(n->window);
    WipeString(n->committed);
    delete n;
}

// A window that appears because a program far from the person (a host a browser started)
// asked for it still has to come to the front: the time stamp tells the window manager it
// answers the person's latest input.
void PresentNative(Native* n)
{
    guint32 stamp = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    GdkWindow* gw = gtk_widget_get_window(n->window);
    if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) stamp = gdk_x11_get_server_time(gw);
#endif
    gtk_window_present_with_time(GTK_WINDOW(n->window), stamp);
}

#ifdef GDK_WINDOWING_X11
// How long the windows' threads get, in all, to keep what they show once the display is gone.
constexpr unsigned kSessionEndWait = 5000;

// Xlib's answer to a connection that broke (the server ended, or dropped this client); it must
// not return. The toolkit's own ends the process there and then, losing what the windows show:
// here they are told the session ends first, and the process ends when they have answered (or
// the wait is over). Whichever thread's call found the connection broken comes here; a second
// one waits for the first to end the process.
int OnDisplayLost(Display* /*display*/)
{
    if (g_displayGone.exchange(true)) {
        for (;;)
            pause();
    }
    static constexpr char kSaid[] = "the connection to the display is gone; the session ends\n";
    if (write(STDERR_FILENO, kSaid, sizeof(kSaid) - 1) < 0) {
        // Nothing more to be done about a closed standard error.
    }
    PresenterDisplayLost(kSessionEndWait);
    // The process ends here, as the kernel ends it: no library's exit work runs (the windows'
    // threads may still be at work, and a leak checker's look at the heap would take long).
    syscall(SYS_exit_group, 1);
    return 1;
}
#endif

// opened: whether the display opened, told as soon as the toolkit's start no longer touches the
// environment; ready: whether the loop is about to run.
void PresenterMain(std::promise<bool>* opened, std::promise<bool>* ready)
{
    PresenterThreadStarted();
    g_presenterThreadId = std::this_thread::get_id();
    // The process's locale is not the toolkit's to change, least of all from a second thread
    // while others format numbers.
    gtk_disable_setlocale();
    // Every picture this module shows is drawn with cairo. The toolkit would otherwise set up GL
    // as it opens a display that has not yet cached its GL visuals: the GL library and its
    // driver, tens of megabytes mapped and a good part of the start. The toolkit's own setting
    // asks it not to, unless the person chose otherwise; it is taken back once read, so the
    // programs this process starts keep the environment they would have had. Other threads may
    // be reading the environment meanwhile: the entry is added at the end and taken off the end
    // (nothing before it moves), as the toolkit's own start takes out DESKTOP_STARTUP_ID.
    const bool glOff = g_getenv("GDK_GL") == nullptr;
    if (glOff) g_setenv("GDK_GL", "disable", FALSE);
    const bool displayOpen = gtk_init_check(nullptr, nullptr);
    if (glOff) g_unsetenv("GDK_GL");
    opened->set_value(displayOpen);
    if (!displayOpen) return;
    DeferTheme();
    // The toolkit's settings are made here (with its theme, unless deferred).
    UpdateMonitors();
    KeepStandInIfUsed();
    AccessibilityBridgeStart();
    GdkDisplay* display = gdk_display_get_default();
    g_signal_connect(display, "monitor-added", G_CALLBACK(OnMonitorsChanged), nullptr);
    g_signal_connect(display, "monitor-removed", G_CALLBACK(OnMonitorsChanged), nullptr);
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) {
        g_sharedMemory = XShmQueryExtension(gdk_x11_display_get_xdisplay(display)) != False;
        // In place of the toolkit's, which it set as it opened the display.
        XSetIOErrorHandler(OnDisplayLost);
    }
#endif
    ready->set_value(true);
    // GIO's modules are looked for (and those its cache does not list loaded) here, on the
    // thread that loads code, rather than by whichever thread first asks GIO for a service.
    g_vfs_get_default();
    gtk_main();
}

// ---------------------------------------------------------------------------------------------
// The module's operations, each called on a window's thread.

bool Start(void (*meanwhile)())
{
    std::promise<bool> opened, ready;
    std::future<bool> displayOpen = opened.get_future();
    std::future<bool> started = ready.get_future();
    std::thread presenter(
        [o = std::move(opened), r = std::move(ready)]() mutable { PresenterMain(&o, &r); });
    const bool open = displayOpen.get();
    if (open && meanwhile != nullptr) meanwhile();
    if (!open || !started.get()) {
        // Without a display the thread ends at once: waited for here, it is not still ending
        // (its thread's state going away) while the process goes on to exit.
        presenter.join();
        return false;
    }
    // It runs the display's loop for the rest of the process.
    presenter.detach();
    return true;
}

void Frame(FrameRequest f)
{
    Post([f = std::move(f)] {
        Native* n = nullptr;
        if (f.create) {
            n = CreateNative(f.request);
            n->content = f.content;
        } else {
            auto it = Natives().find(f.hwnd);
            if (it != Natives().end()) n = it->second;
        }
        if (n == nullptr) {
            if (f.frame) TakeFrame(nullptr, *f.frame, f.content);
            return;
        }
        ApplyTextField(n, f.field);
        if (f.show) {
            gtk_widget_show_all(n->window);
            // An alpha set before the window existed reaches the window manager only now.
            GdkWindow* gw = gtk_widget_get_window(n->window);
            if (f.create && f.request.opacity < 1.0 && gw != nullptr)
                gdk_window_set_opacity(gw, f.request.opacity);
            if (f.activate) PresentNative(n);
        }
        if (f.frame) TakeFrame(n, *f.frame, f.content);
        if (!f.partial)
            gtk_widget_queue_draw(n->area);
        else if (!IsRectEmpty(&f.damage))
            DrawDamage(n, f.damage);
    });
}

void Hide(HWND h)
{
    Post([h] {
        auto it = Natives().find(h);
        if (it != Natives().end()) gtk_widget_hide(it->second->window);
    });
}

void Destroy(HWND h)
{
    Post([h] { DestroyNative(h); });
}

// The window manager's frame left and above the window, widget units, as the manager states it
// (_NET_FRAME_EXTENTS); false where it states nothing. Read from the property, it never mixes
// the frame of one moment with the window's place of another, as measuring both would while
// the manager is still framing the window anew.
bool StatedFrame(Native* n, POINT* offset)
{
#ifdef GDK_WINDOWING_X11
    GdkWindow* top = gtk_widget_get_window(n->window);
    if (top == nullptr || !GDK_IS_X11_WINDOW(top)) return false;
    GdkDisplay* display = gdk_window_get_display(top);
    Display* dpy = GDK_WINDOW_XDISPLAY(top);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(display);
    const int status =
        XGetWindowProperty(dpy, GDK_WINDOW_XID(top),
                           gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS"), 0,
                           4, False, XA_CARDINAL, &type, &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    const bool stated = status == Success && type == XA_CARDINAL && format == 32 && count == 4;
    if (stated) {
        // Left, right, top, bottom; format 32 comes as longs.
        const auto* extents = reinterpret_cast<const long*>(data);
        const int s = ScaleOf(n);
        *offset = POINT{static_cast<LONG>(extents[0] / s), static_cast<LONG>(extents[2] / s)};
    }
    if (data != nullptr) XFree(data);
    return stated;
#else
    (void)n;
    (void)offset;
    return false;
#endif
}

// Where the window manager's frame puts the content now, when the window is mapped. While a
// framed window has no frame yet (on its way back from full screen) the offset from before
// stands.
void RememberFrameOffset(Native* n, bool framed)
{
    GdkWindow* top = gtk_widget_get_window(n->window);
    GdkWindow* inner = gtk_widget_get_window(n->area);
    if (!gtk_widget_get_mapped(n->window) || top == nullptr || inner == nullptr) return;
    POINT offset{};
    if (!StatedFrame(n, &offset)) {
        GdkRectangle frame;
        int ox = 0, oy = 0;
        gdk_window_get_frame_extents(top, &frame);
        gdk_window_get_origin(inner, &ox, &oy);
        offset = POINT{ox - frame.x, oy - frame.y};
    }
    if (framed && offset.x == 0 && offset.y == 0 && n->frameOffsetKnown) return;
    n->frameOffset = offset;
    n->frameOffsetKnown = true;
}

// True when the window manager puts windows in full screen itself.
// Whether the window manager grants a state of the window's (full screen, maximised): then it
// places and sizes the window itself.
bool ManagerGrants(const char* state)
{
#ifdef GDK_WINDOWING_X11
    GdkScreen* screen = gdk_screen_get_default();
    if (screen != nullptr && GDK_IS_X11_SCREEN(screen))
        return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern(state, FALSE)) != FALSE;
#endif
    (void)state;
    return true;
}

void Geometry(HWND h, RECT place, RECT content, bool decorated, bool fullScreen, bool maximized)
{
    Post([h, place, content, decorated, fullScreen, maximized] {
        auto it = Natives().find(h);
        if (it == Natives().end()) return;
        Native* n = it->second;
        int s = ScaleOf(n);
        GtkWindow* window = GTK_WINDOW(n->window);
        const bool framed = n->decorated;
        bool leaving = false;
        // Only a window the manager handles has a frame to give up, or full screen to go to.
        if (decorated != n->decorated &&
            gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL) {
            n->decorated = decorated;
            gtk_window_set_decorated(window, decorated ? TRUE : FALSE);
        }
        if (fullScreen != n->fullScreen &&
            gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL) {
            if (fullScreen) {
                // The frame is still the manager's: where it put the content, for the way back.
                RememberFrameOffset(n, framed);
                gtk_window_fullscreen(window);
            } else {
                gtk_window_unfullscreen(window);
                leaving = true;
            }
            n->fullScreen = fullScreen;
        }
        if (maximized != n->maximized &&
            gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL) {
            if (maximized) {
                gtk_window_maximize(window);
            } else {
                // The manager puts the window back where it was before; where that differs from
                // the place the window's thread kept, its configure tells the thread.
                gtk_window_unmaximize(window);
                leaving = true;
            }
            n->maximized = maximized;
        }
        // Full screen or maximised, the manager places and sizes the window over the monitor
        // or its work area; without one that does, it is put there as asked.
        const bool byManager =
            (n->fullScreen && ManagerGrants("_NET_WM_STATE_FULLSCREEN")) ||
            (n->maximized && !n->fullScreen && ManagerGrants("_NET_WM_STATE_MAXIMIZED_VERT"));
        // Known already: what the window's thread was told is not said back to it. The frame
        // that comes back with the way out of full screen is sized over the monitor only until
        // the program puts the window back where it was: the manager is not told that size,
        // whose answer could come after the window's own place and stand.
        if (byManager || leaving || EqualRect(&content, &n->content)) {
            n->content = content;
            return;
        }
        n->content = content;
        if (!n->resizable)
            gtk_widget_set_size_request(n->area, (Width(content) + s - 1) / s,
                                        (Height(content) + s - 1) / s);
        gtk_window_resize(GTK_WINDOW(n->window), std::max(1, Width(content) / s),
                          std::max(1, Height(content) / s));
        // The window manager puts its frame's corner where it is told. Once the frame is known
        // the content goes exactly where the layer has it; before, the layer's own frame stands
        // in for the manager's.
        int x = place.left / s, y = place.top / s;
        if (n->fullScreen) {
            x = content.left / s;
            y = content.top / s;
        } else {
            RememberFrameOffset(n, n->decorated);
            if (n->frameOffsetKnown) {
                x = content.left / s - n->frameOffset.x;
                y = content.top / s - n->frameOffset.y;
            }
        }
        gtk_window_move(GTK_WINDOW(n->window), x, y);
    });
}

void Title(HWND h, std::string title)
{
    Post([h, title = std::move(title)] {
        auto it = Natives().find(h);
        if (it != Natives().end())
            gtk_window_set_title(GTK_WINDOW(it->second->window), title.c_str());
    });
}

void Opacity(HWND h, double opacity)
{
    Post([h, opacity] {
        auto it = Natives().find(h);
        if (it != Natives().end()) gtk_widget_set_opacity(it->second->window, opacity);
    });
}

// An image cursor from its premultiplied ARGB picture; null when GDK cannot make one.
GdkCursor* ImageCursor(GdkDisplay* display, CursorBits& shape)
{
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(shape.argb.data()), CAIRO_FORMAT_ARGB32, shape.width,
        shape.height, shape.width * 4);
    GdkCursor* c = gdk_cursor_new_from_surface(display, surface, shape.hot.x, shape.hot.y);
    cairo_surface_destroy(surface);
    return c;
}

void Cursor(HWND root, HCURSOR hCursor, CursorBits shape)
{
    Post([root, hCursor, shape = std::move(shape)]() mutable {
        auto it = Natives().find(root);
        if (it == Natives().end()) return;
        // A handle may be made again for another picture: only a system cursor is known by it.
        if (shape.argb.empty() && it->second->cursor == hCursor) return;
        GdkWindow* gw = gtk_widget_get_window(it->second->area);
        if (gw == nullptr) return;
        it->second->cursor = hCursor;
        GdkDisplay* display = gdk_window_get_display(gw);
        GdkCursor* c = shape.argb.empty() ? gdk_cursor_new_from_name(display, CursorName(hCursor))
                                          : ImageCursor(display, shape);
        gdk_window_set_cursor(gw, c);
        if (c != nullptr) g_object_unref(c);
    });
}

void BeginSizing(HWND root, LRESULT hit, POINT ptScreen)
{
    GdkWindowEdge edge = hit == HTRIGHT    ? GDK_WINDOW_EDGE_EAST
                         : hit == HTBOTTOM ? GDK_WINDOW_EDGE_SOUTH
                                           : GDK_WINDOW_EDGE_SOUTH_EAST;
    Post([root, edge, ptScreen] {
        auto it = Natives().find(root);
        if (it == Natives().end()) return;
        Native* n = it->second;
        int s = ScaleOf(n);
        // The window asked to be sized, so the manager must let it shrink below the size its
        // content was fixed at; the window's own limits are applied to what comes back.
        if (!n->resizable) {
            n->resizable = true;
            gtk_widget_set_size_request(n->area, -1, -1);
            gtk_window_set_resizable(GTK_WINDOW(n->window), TRUE);
        }
        constexpr int kPrimaryButton = 1;
        gtk_window_begin_resize_drag(GTK_WINDOW(n->window), edge, kPrimaryButton, ptScreen.x / s,
                                     ptScreen.y / s, GDK_CURRENT_TIME);
    });
}

// The clipboard calls return once the display has the new owner, as other programs may paste
// right after the copy returns.
void SetSelectionText(GdkAtom selection, std::string utf8)
{
    Ask<bool>([selection, utf8 = std::move(utf8)]() mutable {
        gtk_clipboard_set_text(gtk_clipboard_get(selection), utf8.c_str(),
                               static_cast<gint>(utf8.size()));
        return true;
    });
}

std::string GetSelectionText(GdkAtom selection)
{
    return Ask<std::string>([selection] {
        gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(selection));
        std::string s = t != nullptr ? t : "";
        WipeUtf8(t);
        g_free(t);
        return s;
    });
}

void SetClipboardText(std::string utf8)
{
    SetSelectionText(GDK_SELECTION_CLIPBOARD, std::move(utf8));
}

std::string GetClipboardText()
{
    return GetSelectionText(GDK_SELECTION_CLIPBOARD);
}

// Not waited for: a field offers its selection as the person selects, and its thread must not
// wait on a presenter that may itself be asking that thread (a reader reading the field).
void SetPrimaryText(std::string utf8)
{
    Post([utf8 = std::move(utf8)] {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), utf8.c_str(),
                               static_cast<gint>(utf8.size()));
    });
}

std::string GetPrimaryText()
{
    return GetSelectionText(GDK_SELECTION_PRIMARY);
}

// What this process offers on the clipboard until another owner takes it.
struct ClipboardOffer {
    std::string text;
    bool hasText = false;
    GdkPixbuf* image = nullptr;
};

void ClipboardGet(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner)
{
    auto* offer = static_cast<ClipboardOffer*>(owner);
    if (info == 1 && offer->image != nullptr)
        gtk_selection_data_set_pixbuf(data, offer->image);
    else if (info == 0 && offer->hasText)
        gtk_selection_data_set_text(data, offer->text.c_str(),
                                    static_cast<gint>(offer->text.size()));
}

void ClipboardClear(GtkClipboard*, gpointer owner)
{
    auto* offer = static_cast<ClipboardOffer*>(owner);
    if (offer->image != nullptr) g_object_unref(offer->image);
    delete offer;
}

void SetClipboard(std::string utf8, bool hasText, std::vector<BYTE> pixels, int cx, int cy)
{
    Ask<bool>([utf8 = std::move(utf8), hasText, pixels = std::move(pixels), cx, cy]() mutable {
        auto* offer = new ClipboardOffer{std::move(utf8), hasText, nullptr};
        if (!pixels.empty() && cx > 0 && cy > 0) {
            offer->image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, cx, cy);
            if (offer->image != nullptr) {
                guchar* dst = gdk_pixbuf_get_pixels(offer->image);
                int stride = gdk_pixbuf_get_rowstride(offer->image);
                for (int y = 0; y < cy; ++y)
                    for (int x = 0; x < cx; ++x) {
                        const BYTE* src = &pixels[(static_cast<size_t>(y) * cx + x) * 4];
                        guchar* d = dst + y * stride + x * 3;
                        d[0] = src[2];
                        d[1] = src[1];
                        d[2] = src[0];
                    }
            }
        }
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        if (offer->hasText) gtk_target_list_add_text_targets(list, 0);
        if (offer->image != nullptr) gtk_target_list_add_image_targets(list, 1, TRUE);
        gint count = 0;
        GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (count == 0 ||
            !gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count),
                                         ClipboardGet, ClipboardClear, offer))
            ClipboardClear(clipboard, offer);
        if (count == 0) gtk_clipboard_clear(clipboard);
        gtk_target_table_free(targets, count);
        gtk_target_list_unref(list);
        return true;
    });
}

void Monitors(std::vector<MonitorDesc>* monitors)
{
    MonitorList& m = TheMonitors();
    std::lock_guard<std::mutex> guard(m.lock);
    *monitors = m.list;
}

POINT Pointer()
{
    return Ask<POINT>([] {
        GdkDisplay* d = gdk_display_get_default();
        GdkDevice* dev = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
        int x = 0, y = 0;
        GdkScreen* screen = nullptr;
        if (dev != nullptr) gdk_device_get_position(dev, &screen, &x, &y);
        int s = 1;
        if (GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y))
            s = std::max(1, gdk_monitor_get_scale_factor(m));
        return POINT{x * s, y * s};
    });
}

void Tablets(std::vector<TabletDesc>* tablets)
{
    *tablets = Ask<std::vector<TabletDesc>>([] {
        std::vector<TabletDesc> list;
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        GList* devices = seat != nullptr
                             ? gdk_seat_get_slaves(seat, GDK_SEAT_CAPABILITY_TABLET_STYLUS)
                             : nullptr;
        for (GList* d = devices; d != nullptr; d = d->next) {
            auto* device = static_cast<GdkDevice*>(d->data);
            if (!IsPressurePen(device)) continue;
            const char* name = gdk_device_get_name(device);
            list.push_back(
                TabletDesc{name != nullptr ? name : "", kPenAxisMax, kPenAxisMax, kPenPressureMax});
        }
        g_list_free(devices);
        return list;
    });
}

void FullTheme()
{
    Ask<bool>([] {
        LoadTheme();
        return true;
    });
}

void KeepAbove(HWND h, bool above)
{
    Post([h, above] {
        auto it = Natives().find(h);
        if (it != Natives().end())
            gtk_window_set_keep_above(GTK_WINDOW(it->second->window), above ? TRUE : FALSE);
    });
}

void RunOnThread(void (*fn)(void*), void* arg)
{
    if (g_presenterThreadId.load() == std::this_thread::get_id()) {
        fn(arg);
        return;
    }
    // Run once, here if the display went away before the presenter thread took it.
    auto taken = std::make_shared<std::atomic<bool>>(false);
    Ask<bool>([fn, arg, taken] {
        if (!taken->exchange(true)) fn(arg);
        return true;
    });
    if (!taken->exchange(true)) fn(arg);
}

const PresenterModule kModule = {sizeof(PresenterModule),
                                 Start,
                                 Frame,
                                 Hide,
                                 Destroy,
                                 Geometry,
                                 Title,
                                 Opacity,
                                 Cursor,
                                 BeginSizing,
                                 SetClipboardText,
                                 GetClipboardText,
                                 SetClipboard,
                                 Monitors,
                                 Pointer,
                                 Tablets,
                                 KeepAbove,
                                 FullTheme,
                                 SharedSurface,
                                 SetPrimaryText,
                                 GetPrimaryText,
                                 RunOnThread};

} // namespace

extern "C" [[gnu::visibility("default")]] const PresenterModule* ZelvanePresenterModule()
{
    return &kModule;
}
