// What the windowing layer and its browser module say to each other. The module links the
// browser and the toolkit; the layer loads it from its own folder with the first web view, once
// the presenter runs. Its operations are called on any window's thread and run on the
// presenter's; its events come back through WebViewDeliver.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ui_internal {

inline constexpr char kWebViewModuleName[] = "libzelvane-webview.so";
inline constexpr char kWebViewModuleEntry[] = "ZelvaneWebViewModule";

enum class WebViewEventKind {
    Navigate,
    NewWindow,
    LoadFinished,
    History,
    Download,
    Scheme,
    Frame,
    // The page's title (url), empty for a page without one.
    Title,
    // Tab moved the focus on past the page's last focusable part (before its first with
    // backward): the page holds the keyboard no longer.
    FocusLeft
};

struct WebViewEvent {
    WebViewEventKind kind = WebViewEventKind::Navigate;
    uint64_t request = 0;
    std::string url; // UTF-8
    // Navigations: the person activated a link (not a refresh, a script or a form).
    bool byPerson = false;
    bool canGoBack = false, canGoForward = false;
    bool backward = false; // FocusLeft
    // Frame: B, G, R, A rows, top-down.
    int cx = 0, cy = 0;
    std::vector<BYTE> pixels;
};

struct WebViewModule {
    size_t size;
    // On the presenter's thread, which must run; false when the browser cannot start.
    bool (*start)();
    void (*create)(int view, int cx, int cy);
    void (*destroy)(int view);
    void (*resize)(int view, int cx, int cy);
    void (*navigate)(int view, std::string url);
    void (*goBack)(int view);
    void (*goForward)(int view);
    void (*decide)(int view, uint64_t request, bool allow);
    void (*registerScheme)(std::string scheme);
    void (*answerScheme)(uint64_t request, std::vector<BYTE> data, std::string mimeType);
    void (*failScheme)(uint64_t request, int error);
    // The view's last frame, waited for.
    WebViewEvent (*snapshot)(int view);
    // A key (down or up, the key's symbol and the modifier state) or a scroll of the page
    // (lines, positive down) for the view.
    void (*key)(int view, bool down, unsigned keyval, unsigned state);
    void (*scroll)(int view, double dx, double dy);
    // Back (negative) or forward at most that many steps of the view's history, in one move.
    void (*goBackForward)(int view, int steps);
    // The page's zoom (1.0 is 100 per cent).
    void (*zoom)(int view, double level);
    // An editing command of WebViewCommand.
    void (*command)(int view, int command);
    // Highlights the matches of text; their count once known, -1 when the page did not answer.
    int (*find)(int view, std::string text, bool matchCase);
    // Prints the page on the named printer (or into outputUri, a file: URI, when not empty);
    // true once the job was handed to the printing system.
    bool (*print)(int view, std::string printer, std::string outputUri);
    // A mouse event at (x, y) of the view: WebViewMouseKind, button 1 left, 2 middle, 3 right.
    void (*mouse)(int view, int kind, int x, int y, unsigned button, unsigned state);
    // On the presenter's thread: the view's own accessible (the browser's, which holds the page's
    // tree from the web process), owned by the view; null for a view that is gone.
    void* (*accessible)(int view);
    // On the presenter's thread: the page is shown in window (the presenter's GdkWindow of the
    // view window's top-level window), where WebViewOrigin says. Places the page reports (its
    // accessibles' extents, the point a reader asks about) are then places on the display.
    void (*shownIn)(int view, void* window);
    // The page holds the keyboard (its view window has the focus, or a window around it that
    // hands it its keys) or no longer: the browser then treats the page as focused, and tells
    // screen readers where its own focus is.
    void (*focus)(int view, bool in);
};

enum WebViewCommand { kWebViewSelectAll = 0, kWebViewCopy = 1 };
enum WebViewMouseKind {
    kWebViewMouseDown = 0,
    kWebViewMouseUp = 1,
    kWebViewMouseMove = 2,
    kWebViewMouseDouble = 3
};

using WebViewModuleEntry = const WebViewModule* (*)();

// From the module, on the presenter's thread: queued for the view's window. Unknown views
// (destroyed meanwhile) drop the event.
void WebViewDeliver(int view, WebViewEvent event);

// For the accessibility bridge, on the presenter's thread: the browser's accessible of a view
// window (an AtkObject, owned by the view); null for any other window or before the browser runs.
void* WebViewAccessible(HWND view);
// For the bridge, on the presenter's thread: the page of a view window is shown in window (as
// for WebViewModule::shownIn).
void WebViewShownIn(HWND view, void* window);
// For the module, on the presenter's thread: where the view window stands in the client area of
// its top-level window, layer pixels; false for a view that is gone.
bool WebViewOrigin(int view, int* x, int* y);

} // namespace ui_internal
