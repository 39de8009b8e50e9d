// The browser module: web views over WebKitGTK, each in an off-screen window of its own on the
// presenter's thread. Their pictures go to the layer's view windows as frames, so a view loads
// and paints whether or not its top-level window is shown. Loaded by the layer with the first
// view (see WebViewModule.h); nothing outside this file names the browser.
//
// What pages may do: every page is a page of the document the program shows. Navigations and
// new windows wait for the program's answer; downloads are stopped and only reported; pages of a
// registered scheme are served with a content policy that keeps their resources, scripts'
// requests and frames to that scheme and data: URLs, so a page cannot read local files or reach
// the network on its own.
#include "platform/ui/PresenterAnswer.h"
#include "platform/ui/WebViewModule.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <map>
#include <memory>
#include <utility>
#include <webkit2/webkit2.h>

using namespace ui_internal;

namespace {

// ---------------------------------------------------------------------------------------------
// Requests to the presenter's thread, which runs the default main context.

gboolean RunOnce(gpointer data)
{
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    delete fn;
    return G_SOURCE_REMOVE;
}

void Post(std::function<void()> fn)
{
    g_idle_add_full(G_PRIORITY_DEFAULT, RunOnce, new std::function<void()>(std::move(fn)), nullptr);
}

template <typename T> T Ask(std::function<T()> fn)
{
    return AskPresenterThread<T>(Post, std::move(fn));
}

// ---------------------------------------------------------------------------------------------
// State of the presenter's thread.

struct Native {
    int id = 0;
    GtkWidget* window = nullptr; // off-screen
    WebKitWebView* view = nullptr;
    bool frameQueued = false;
    // The load under way was stopped (another took its place): its end is no page shown.
    bool loadCancelled = false;
    std::map<uint64_t, WebKitPolicyDecision*> decisions;
    // The caller of the search under way waits for its count.
    std::shared_ptr<std::promise<int>> pendingFind;
    // The presenter's window the page is shown in (see ShownIn); null until a reader asks.
    GdkWindow* shownIn = nullptr;
    // The program's focus is on the page (see Focus).
    bool hasKeys = false;
    // Keys pressed on the page, and the press that last moved the focus off it: the browser
    // hands the focus on both as it moves it and as the key comes back unused, once is told.
    unsigned keyPresses = 0;
    unsigned passedAt = 0;
};

// The presenter's thread keeps running through the process's exit: its state is never destroyed.
std::map<int, Native*>& g_views = *new std::map<int, Native*>;
struct SchemeRequest {
    WebKitURISchemeRequest* request;
    int view;
};
std::map<uint64_t, SchemeRequest>& g_schemeRequests = *new std::map<uint64_t, SchemeRequest>;
uint64_t g_nextRequest = 1;
// The schemes a served page may load from, for its content policy.
std::string& g_policyScheme = *new std::string;
// The module's own context, kept for the process: the browser's default one would be released by
// an exit handler on the main thread, which is not the thread the browser runs on.
WebKitWebContext* g_context = nullptr;

Native* FindNative(int id)
{
    auto it = g_views.find(id);
    return it == g_views.end() ? nullptr : it->second;
}

Native* NativeOfView(WebKitWebView* view)
{
    for (auto& [id, n] : g_views)
        if (n->view == view) return n;
    return nullptr;
}

WebViewEvent FrameOf(cairo_surface_t* s)
{
    WebViewEvent f;
    f.kind = WebViewEventKind::Frame;
    if (s == nullptr || cairo_surface_get_type(s) != CAIRO_SURFACE_TYPE_IMAGE) return f;
    int cx = cairo_image_surface_get_width(s);
    int cy = cairo_image_surface_get_height(s);
    if (cx <= 0 || cy <= 0) return f;
    // On white: the page's own transparency shows the paper.
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cx, cy);
    cairo_t* cr = cairo_create(img);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(img);
    f.cx = cx;
    f.cy = cy;
    f.pixels.resize(static_cast<size_t>(cx) * cy * 4);
    const unsigned char* data = cairo_image_surface_get_data(img);
    int stride = cairo_image_surface_get_stride(img);
    for (int y = 0; y < cy; ++y)
        std::memcpy(f.pixels.data() + static_cast<size_t>(y) * cx * 4, data + y * stride,
                    static_cast<size_t>(cx) * 4);
    cairo_surface_destroy(img);
    return f;
}

// The web process draws the visible part of the page; done gets the frame (empty on failure)
// on the presenter's thread.
void Capture(Native* n, std::function<void(WebViewEvent)> done)
{
    auto* cb = new std::function<void(WebViewEvent)>(std::move(done));
    webkit_web_view_get_snapshot(
        n->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(WebViewEvent)>> fn(
                static_cast<std::function<void(WebViewEvent)>*>(data));
            GError* error = nullptr;
            cairo_surface_t* s =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (error != nullptr) g_error_free(error);
            (*fn)(FrameOf(s));
            if (s != nullptr) cairo_surface_destroy(s);
        },
        cb);
}

gboolean SendFrame(gpointer data)
{
    int id = GPOINTER_TO_INT(data);
    Native* n = FindNative(id);
    if (n == nullptr) return G_SOURCE_REMOVE;
    n->frameQueued = false;
    Capture(n, [id](WebViewEvent f) {
        if (f.cx > 0) WebViewDeliver(id, std::move(f));
    });
    return G_SOURCE_REMOVE;
}

gboolean OnDamage(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data)
{
    Native* n = FindNative(GPOINTER_TO_INT(data));
    if (n != nullptr && !n->frameQueued) {
        n->frameQueued = true;
        // At most a few frames a second: each is a picture the web process draws anew.
        g_timeout_add(100, SendFrame, data);
    }
    return FALSE;
}

void SendHistory(Native* n)
{
    WebViewEvent e;
    e.kind = WebViewEventKind::History;
    e.canGoBack = webkit_web_view_can_go_back(n->view) != FALSE;
    e.canGoForward = webkit_web_view_can_go_forward(n->view) != FALSE;
    WebViewDeliver(n->id, std::move(e));
}

// The page's title, as the page has it once loaded, or as it changes later (while a page loads
// its title is the next page's, at first none).
void SendTitle(Native* n)
{
    WebViewEvent e;
    e.kind = WebViewEventKind::Title;
    const char* title = webkit_web_view_get_title(n->view);
    e.url = title != nullptr ? title : "";
    WebViewDeliver(n->id, std::move(e));
}

void OnTitle(WebKitWebView* view, GParamSpec* /*spec*/, gpointer /*data*/)
{
    Native* n = NativeOfView(view);
    if (n != nullptr && !webkit_web_view_is_loading(view)) SendTitle(n);
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer /*data*/)
{
    Native* n = NativeOfView(view);
    if (n == nullptr) return;
    if (event == WEBKIT_LOAD_STARTED) n->loadCancelled = false;
    if (event == WEBKIT_LOAD_COMMITTED) SendHistory(n);
    if (event != WEBKIT_LOAD_FINISHED) return;
    SendHistory(n);
    // The view's address is by now the next load's: a stopped load tells nothing.
    if (std::exchange(n->loadCancelled, false)) return;
    if (!n->frameQueued) {
        n->frameQueued = true;
        g_timeout_add(100, SendFrame, GINT_TO_POINTER(n->id));
    }
    SendTitle(n);
    WebViewEvent e;
    e.kind = WebViewEventKind::LoadFinished;
    const char* uri = webkit_web_view_get_uri(view);
    e.url = uri != nullptr ? uri : "";
    WebViewDeliver(n->id, std::move(e));
}

gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent /*event*/, gchar* /*uri*/, GError* error,
                      gpointer /*data*/)
{
    Native* n = NativeOfView(view);
    if (n != nullptr &&
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        n->loadCancelled = true;
    return FALSE;
}

gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer /*data*/)
{
    Native* n = NativeOfView(view);
    if (n == nullptr) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(r)) return FALSE;
        // Something the view cannot show would be downloaded: stopped and reported.
        WebViewEvent e;
        e.kind = WebViewEventKind::Download;
        const char* uri =
            webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
        e.url = uri != nullptr ? uri : "";
        webkit_policy_decision_ignore(decision);
        WebViewDeliver(n->id, std::move(e));
        return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    WebViewEvent e;
    e.kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? WebViewEventKind::NewWindow
                                                                   : WebViewEventKind::Navigate;
    e.url = uri != nullptr ? uri : "";
    e.byPerson =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    e.request = g_nextRequest++;
    g_object_ref(decision);
    n->decisions[e.request] = decision;
    WebViewDeliver(n->id, std::move(e));
    return TRUE;
}

// A page's new window is never made: the program heard of it as a navigation.
GtkWidget* OnCreate(WebKitWebView* /*view*/, WebKitNavigationAction* /*action*/, gpointer /*data*/)
{
    return nullptr;
}

void OnDownloadStarted(WebKitWebContext* /*context*/, WebKitDownload* download, gpointer)
{
    WebKitWebView* view = webkit_download_get_web_view(download);
    Native* n = view != nullptr ? NativeOfView(view) : nullptr;
    WebViewEvent e;
    e.kind = WebViewEventKind::Download;
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    e.url = uri != nullptr ? uri : "";
    webkit_download_cancel(download);
    if (n != nullptr) WebViewDeliver(n->id, std::move(e));
}

void FailRequest(WebKitURISchemeRequest* request, int error)
{
    static const char* const messages[] = {"invalid URL", "object not found", "data not available"};
    GError* err = g_error_new_literal(g_quark_from_static_string("zelvane-webview"), error,
                                      messages[error >= 0 && error < 3 ? error : 2]);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer /*data*/)
{
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    Native* n = view != nullptr ? NativeOfView(view) : nullptr;
    if (n == nullptr) {
        FailRequest(request, 1);
        return;
    }
    WebViewEvent e;
    e.kind = WebViewEventKind::Scheme;
    e.request = g_nextRequest++;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    e.url = uri != nullptr ? uri : "";
    g_object_ref(request);
    g_schemeRequests[e.request] = {request, n->id};
    WebViewDeliver(n->id, std::move(e));
}

void AnswerFind(Native* n, int count)
{
    if (n->pendingFind) n->pendingFind->set_value(count);
    n->pendingFind.reset();
}

void OnFound(WebKitFindController* /*find*/, guint count, gpointer data)
{
    if (Native* n = FindNative(GPOINTER_TO_INT(data))) AnswerFind(n, static_cast<int>(count));
}

void OnNotFound(WebKitFindController* /*find*/, gpointer data)
{
    if (Native* n = FindNative(GPOINTER_TO_INT(data))) AnswerFind(n, 0);
}

// Tab past the page's last link (Shift+Tab before its first): the browser hands the focus to
// the toolkit's window around the view, as to the next widget of a window; here the next
// control is the program's, which hears of it. The off-screen window keeps no focus of its own
// to move to, and the browser's document is left without a focused part meanwhile.
gboolean OnFocusPassed(GtkWidget* /*window*/, GtkDirectionType direction, gpointer data)
{
    Native* n = FindNative(GPOINTER_TO_INT(data));
    if (n == nullptr || !n->hasKeys ||
        (direction != GTK_DIR_TAB_FORWARD && direction != GTK_DIR_TAB_BACKWARD))
        return FALSE;
    if (std::exchange(n->passedAt, n->keyPresses) == n->keyPresses) return TRUE;
    WebViewEvent e;
    e.kind = WebViewEventKind::FocusLeft;
    e.backward = direction == GTK_DIR_TAB_BACKWARD;
    WebViewDeliver(n->id, std::move(e));
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// The module's operations.

bool Start()
{
    return Ask<bool>([] {
        // Nothing kept on disk: the pages come from the program, every run anew.
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        if (context == nullptr) return false;
        g_context = context;
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        g_signal_connect(context, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
        return true;
    });
}

void Create(int id, int cx, int cy)
{
    Post([id, cx, cy] {
        auto* n = new Native;
        n->id = id;
        n->window = gtk_offscreen_window_new();
        n->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(g_context));
        WebKitSettings* settings = webkit_web_view_get_settings(n->view);
        // Drawn into the off-screen window's picture, never on the GPU.
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // The views show documents, which run no code of their own.
        webkit_settings_set_enable_javascript(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_page_cache(settings, FALSE);
        gtk_widget_set_size_request(GTK_WIDGET(n->view), std::max(cx, 1), std::max(cy, 1));
        gtk_container_add(GTK_CONTAINER(n->window), GTK_WIDGET(n->view));
        g_signal_connect(n->view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
        g_signal_connect(n->view, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
        g_signal_connect(n->view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
        g_signal_connect(n->view, "create", G_CALLBACK(OnCreate), nullptr);
        g_signal_connect(n->view, "notify::title", G_CALLBACK(OnTitle), nullptr);
        g_signal_connect(n->window, "damage-event", G_CALLBACK(OnDamage), GINT_TO_POINTER(id));
        g_signal_connect(n->window, "focus", G_CALLBACK(OnFocusPassed), GINT_TO_POINTER(id));
        WebKitFindController* find = webkit_web_view_get_find_controller(n->view);
        g_signal_connect(find, "found-text", G_CALLBACK(OnFound), GINT_TO_POINTER(id));
        g_signal_connect(find, "failed-to-find-text", G_CALLBACK(OnNotFound), GINT_TO_POINTER(id));
        g_views[id] = n;
        // The page is read where its view window stands in the program's window (the layer
        // hands the view's accessible to the bridge); the off-screen window is no window of the
        // application's for screen readers.
        atk_object_set_role(gtk_widget_get_accessible(n->window), ATK_ROLE_REDUNDANT_OBJECT);
        gtk_widget_show_all(n->window);
    });
}

void Destroy(int id)
{
    Post([id] {
        Native* n = FindNative(id);
        if (n == nullptr) return;
        g_views.erase(id);
        AnswerFind(n, -1);
        for (auto& [req, d] : n->decisions) {
            webkit_policy_decision_ignore(d);
            g_object_unref(d);
        }
        for (auto it = g_schemeRequests.begin(); it != g_schemeRequests.end();) {
            if (it->second.view == id) {
                FailRequest(it->second.request, 1);
                g_object_unref(it->second.request);
                it = g_schemeRequests.erase(it);
            } else {
                ++it;
            }
        }
        webkit_web_view_stop_loading(n->view);
        gtk_widget_destroy(n->window);
        delete n;
    });
}

void Resize(int id, int cx, int cy)
{
    Post([id, cx, cy] {
        if (Native* n = FindNative(id))
            gtk_widget_set_size_request(GTK_WIDGET(n->view), std::max(cx, 1), std::max(cy, 1));
    });
}

void Navigate(int id, std::string url)
{
    Post([id, url = std::move(url)] {
        if (Native* n = FindNative(id)) webkit_web_view_load_uri(n->view, url.c_str());
    });
}

void GoBack(int id)
{
    Post([id] {
        if (Native* n = FindNative(id)) webkit_web_view_go_back(n->view);
    });
}

void GoForward(int id)
{
    Post([id] {
        if (Native* n = FindNative(id)) webkit_web_view_go_forward(n->view);
    });
}

void Decide(int id, uint64_t request, bool allow)
{
    Post([id, request, allow] {
        Native* n = FindNative(id);
        if (n == nullptr) return;
        auto it = n->decisions.find(request);
        if (it == n->decisions.end()) return;
        if (allow)
            webkit_policy_decision_use(it->second);
        else
            webkit_policy_decision_ignore(it->second);
        g_object_unref(it->second);
        n->decisions.erase(it);
    });
}

void RegisterScheme(std::string scheme)
{
    Post([scheme = std::move(scheme)] {
        if (g_policyScheme.find(" " + scheme + ":") != std::string::npos) return;
        webkit_web_context_register_uri_scheme(g_context, scheme.c_str(), OnSchemeRequest, nullptr,
                                               nullptr);
        g_policyScheme += " " + scheme + ":";
    });
}

void AnswerScheme(uint64_t request, std::vector<BYTE> data, std::string mimeType)
{
    Post([request, data = std::move(data), mimeType = std::move(mimeType)] {
        auto it = g_schemeRequests.find(request);
        if (it == g_schemeRequests.end()) return;
        WebKitURISchemeRequest* r = it->second.request;
        g_schemeRequests.erase(it);
        GBytes* bytes = g_bytes_new(data.data(), data.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(data.size()));
        webkit_uri_scheme_response_set_content_type(response, mimeType.c_str());
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        std::string policy = "default-src" + g_policyScheme + " data: 'unsafe-inline' " +
                             "'unsafe-eval'; form-action 'none'";
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(r, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
        g_object_unref(r);
    });
}

void FailScheme(uint64_t request, int error)
{
    Post([request, error] {
        auto it = g_schemeRequests.find(request);
        if (it == g_schemeRequests.end()) return;
        FailRequest(it->second.request, error);
        g_object_unref(it->second.request);
        g_schemeRequests.erase(it);
    });
}

WebViewEvent Snapshot(int id)
{
    auto promise = std::make_shared<std::promise<WebViewEvent>>();
    std::future<WebViewEvent> answer = promise->get_future();
    Post([id, promise] {
        Native* n = FindNative(id);
        if (n == nullptr) {
            promise->set_value(WebViewEvent{});
            return;
        }
        Capture(n, [promise](WebViewEvent f) { promise->set_value(std::move(f)); });
    });
    return answer.get();
}

// An input event of the given type for the view's widget, as if it came from the display:
// fill sets what the type needs (the window, the send flag and the device are set here; time 0
// is the current time). A key or button press gives the view the focus first.
void SendInput(int id, GdkEventType type, bool keyboard,
               const std::function<void(GdkEvent*, GdkWindow*)>& fill)
{
    Native* n = FindNative(id);
    GdkWindow* w = n != nullptr ? gtk_widget_get_window(GTK_WIDGET(n->view)) : nullptr;
    if (w == nullptr) return;
    GdkEvent* e = gdk_event_new(type);
    e->any.window = GDK_WINDOW(g_object_ref(w));
    e->any.send_event = TRUE;
    fill(e, w);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(w));
    gdk_event_set_device(e, keyboard ? gdk_seat_get_keyboard(seat) : gdk_seat_get_pointer(seat));
    if (type == GDK_KEY_PRESS || type == GDK_BUTTON_PRESS)
        gtk_widget_grab_focus(GTK_WIDGET(n->view));
    gtk_widget_event(GTK_WIDGET(n->view), e);
    gdk_event_free(e);
}

void Key(int id, bool down, unsigned keyval, unsigned state)
{
    Post([id, down, keyval, state] {
        if (Native* n = FindNative(id); n != nullptr && down) ++n->keyPresses;
        SendInput(id, down ? GDK_KEY_PRESS : GDK_KEY_RELEASE, true, [&](GdkEvent* e, GdkWindow* w) {
            e->key.keyval = keyval;
            e->key.state = state;
            GdkKeymapKey* keys = nullptr;
            gint count = 0;
            GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(w));
            if (gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count) && count > 0)
                e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
            g_free(keys);
        });
    });
}

void Scroll(int id, double dx, double dy)
{
    Post([id, dx, dy] {
        SendInput(id, GDK_SCROLL, false, [&](GdkEvent* e, GdkWindow*) {
            e->scroll.direction = GDK_SCROLL_SMOOTH;
            e->scroll.delta_x = dx;
            e->scroll.delta_y = dy;
            e->scroll.x = 1;
            e->scroll.y = 1;
        });
    });
}

void GoBackForward(int id, int steps)
{
    Post([id, steps] {
        Native* n = FindNative(id);
        if (n == nullptr || steps == 0) return;
        WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(n->view);
        // As far as the history reaches, at most that many steps.
        WebKitBackForwardListItem* target = nullptr;
        for (int k = steps; k != 0 && target == nullptr; k += steps < 0 ? 1 : -1)
            target = webkit_back_forward_list_get_nth_item(list, k);
        if (target != nullptr) webkit_web_view_go_to_back_forward_list_item(n->view, target);
    });
}

void Zoom(int id, double level)
{
    Post([id, level] {
        if (Native* n = FindNative(id)) webkit_web_view_set_zoom_level(n->view, level);
    });
}

void Command(int id, int command)
{
    Post([id, command] {
        Native* n = FindNative(id);
        if (n == nullptr) return;
        if (command == kWebViewSelectAll)
            webkit_web_view_execute_editing_command(n->view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
        else if (command == kWebViewCopy)
            webkit_web_view_execute_editing_command(n->view, WEBKIT_EDITING_COMMAND_COPY);
    });
}

int Find(int id, std::string text, bool matchCase)
{
    auto promise = std::make_shared<std::promise<int>>();
    std::future<int> answer = promise->get_future();
    Post([id, text = std::move(text), matchCase, promise] {
        Native* n = FindNative(id);
        if (n == nullptr || text.empty()) {
            promise->set_value(0);
            return;
        }
        AnswerFind(n, -1); // a search still waiting is overtaken
        n->pendingFind = promise;
        guint options = WEBKIT_FIND_OPTIONS_WRAP_AROUND;
        if (!matchCase) options |= WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE;
        webkit_find_controller_search(webkit_web_view_get_find_controller(n->view), text.c_str(),
                                      options, G_MAXUINT);
    });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return -1;
    return answer.get();
}

// One print job: its caller waits for the outcome.
struct PrintJob {
    std::promise<bool> done;
    bool answered = false;
    void Answer(bool ok)
    {
        if (answered) return;
        answered = true;
        done.set_value(ok);
    }
};

bool Print(int id, std::string printer, std::string outputUri)
{
    auto job = std::make_shared<PrintJob>();
    std::future<bool> answer = job->done.get_future();
    Post([id, printer = std::move(printer), outputUri = std::move(outputUri), job] {
        Native* n = FindNative(id);
        if (n == nullptr || (printer.empty() && outputUri.empty())) {
            job->Answer(false);
            return;
        }
        // Never the toolkit's dialog: the program asked the user already.
        GtkPrintSettings* settings = gtk_print_settings_new();
        if (!outputUri.empty()) {
            gtk_print_settings_set_printer(settings, "Print to File");
            gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, outputUri.c_str());
            gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
        } else {
            gtk_print_settings_set_printer(settings, printer.c_str());
        }
        WebKitPrintOperation* op = webkit_print_operation_new(n->view);
        webkit_print_operation_set_print_settings(op, settings);
        g_object_unref(settings);
        auto* held = new std::shared_ptr<PrintJob>(job);
        g_signal_connect(op, "failed",
                         G_CALLBACK(+[](WebKitPrintOperation*, GError*, gpointer data) {
                             (*static_cast<std::shared_ptr<PrintJob>*>(data))->Answer(false);
                         }),
                         held);
        g_signal_connect_data(
            op, "finished", G_CALLBACK(+[](WebKitPrintOperation* o, gpointer data) {
                (*static_cast<std::shared_ptr<PrintJob>*>(data))->Answer(true);
                g_object_unref(o);
            }),
            held,
            [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PrintJob>*>(data); },
            static_cast<GConnectFlags>(0));
        webkit_print_operation_print(op);
    });
    if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return false;
    return answer.get();
}

void Mouse(int id, int kind, int x, int y, unsigned button, unsigned state)
{
    GdkEventType type = kind == kWebViewMouseDown     ? GDK_BUTTON_PRESS
                        : kind == kWebViewMouseUp     ? GDK_BUTTON_RELEASE
                        : kind == kWebViewMouseDouble ? GDK_2BUTTON_PRESS
                                                      : GDK_MOTION_NOTIFY;
    Post([id, type, x, y, button, state] {
        SendInput(id, type, false, [&](GdkEvent* e, GdkWindow*) {
            if (type == GDK_MOTION_NOTIFY) {
                e->motion.x = x;
                e->motion.y = y;
                e->motion.state = state;
            } else {
                e->button.x = x;
                e->button.y = y;
                e->button.button = button;
                e->button.state = state;
            }
        });
    });
}

// The off-screen window's points and those of the window the page is shown in: the view
// window's place there, in the toolkit's units (the layer's pixels are device pixels).
bool OffsetInShown(int id, double* dx, double* dy)
{
    Native* n = FindNative(id);
    int x = 0, y = 0;
    if (n == nullptr || n->shownIn == nullptr || !WebViewOrigin(id, &x, &y)) return false;
    const int scale = std::max(1, gdk_window_get_scale_factor(n->shownIn));
    *dx = static_cast<double>(x) / scale;
    *dy = static_cast<double>(y) / scale;
    return true;
}

void ToShown(GdkWindow*, double x, double y, double* sx, double* sy, gpointer data)
{
    double dx = 0, dy = 0;
    OffsetInShown(GPOINTER_TO_INT(data), &dx, &dy);
    *sx = x + dx;
    *sy = y + dy;
}

void FromShown(GdkWindow*, double sx, double sy, double* x, double* y, gpointer data)
{
    double dx = 0, dy = 0;
    OffsetInShown(GPOINTER_TO_INT(data), &dx, &dy);
    *x = sx - dx;
    *y = sy - dy;
}

// The browser asks the toolkit where its view is on the display whenever a reader asks where a
// part of the page is, or what is at a point: the off-screen window answers through the window
// that shows its picture, as an embedded off-screen window does.
void ShownIn(int id, void* window)
{
    Native* n = FindNative(id);
    GdkWindow* offscreen = n != nullptr ? gtk_widget_get_window(n->window) : nullptr;
    auto* shown = static_cast<GdkWindow*>(window);
    if (offscreen == nullptr || shown == nullptr || n->shownIn == shown) return;
    if (n->shownIn == nullptr) {
        g_signal_connect(offscreen, "to-embedder", G_CALLBACK(ToShown), GINT_TO_POINTER(id));
        g_signal_connect(offscreen, "from-embedder", G_CALLBACK(FromShown), GINT_TO_POINTER(id));
    }
    n->shownIn = shown;
    gdk_offscreen_window_set_embedder(offscreen, shown);
}

// The browser counts a page focused while its view is the focus of an active window: the
// off-screen window is told it became active (or no longer), as a shown window is by the display.
void Focus(int id, bool in)
{
    Post([id, in] {
        Native* n = FindNative(id);
        GdkWindow* w = n != nullptr ? gtk_widget_get_window(n->window) : nullptr;
        if (w == nullptr || n->hasKeys == in) return;
        n->hasKeys = in;
        if (in) gtk_widget_grab_focus(GTK_WIDGET(n->view));
        GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
        e->focus_change.window = GDK_WINDOW(g_object_ref(w));
        e->focus_change.send_event = TRUE;
        e->focus_change.in = in ? TRUE : FALSE;
        GdkDisplay* display = gdk_window_get_display(w);
        gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        // The toolkit's window asks the display for the pointer's modifiers as it becomes
        // active, naming its own window, which an off-screen window has none of on the display:
        // that question's error is no error of the program's.
#ifdef GDK_WINDOWING_X11
        const bool x11 = GDK_IS_X11_DISPLAY(display);
        if (x11) gdk_x11_display_error_trap_push(display);
#endif
        gtk_widget_send_focus_change(n->window, e);
#ifdef GDK_WINDOWING_X11
        if (x11) gdk_x11_display_error_trap_pop_ignored(display);
#endif
        gdk_event_free(e);
    });
}

void* Accessible(int id)
{
    Native* n = FindNative(id);
    return n != nullptr ? gtk_widget_get_accessible(GTK_WIDGET(n->view)) : nullptr;
}

const WebViewModule kModule = {sizeof(WebViewModule),
                               Start,
                               Create,
                               Destroy,
                               Resize,
                               Navigate,
                               GoBack,
                               GoForward,
                               Decide,
                               RegisterScheme,
                               AnswerScheme,
                               FailScheme,
                               Snapshot,
                               Key,
                               Scroll,
                               GoBackForward,
                               Zoom,
                               Command,
                               Find,
                               Print,
                               Mouse,
                               Accessible,
                               ShownIn,
                               Focus};

} // namespace

extern "C" [[gnu::visibility("default")]] const WebViewModule* ZelvaneWebViewModule()
{
    return &kModule;
}
