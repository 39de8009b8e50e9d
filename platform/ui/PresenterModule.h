// What the windowing layer and its display module say to each other. The module (the toolkit
// and everything it maps) is loaded only when a process makes its first top-level window with
// a display to show it on, so programs that never show a window (the hosts a browser starts,
// the command-line tools) never map the toolkit.
//
// The module lies beside the layer's own library and links it; it exports one C function,
// kPresenterModuleEntry, that gives its table of operations. Every operation but Start runs
// only after Start said yes.
#pragma once

#include "platform/ui/Presenter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ui_internal {

// The file name of the module, looked for in the folder of the layer's library.
inline constexpr char kPresenterModuleName[] = "libzelvane-presenter.so";
inline constexpr char kPresenterModuleEntry[] = "ZelvanePresenterModule";

// Where the keyboard's text goes in a window, for the input method: its candidate window opens
// beside the field, and a password field gets no suggestions, learning or history.
struct TextField {
    RECT rect{}; // in the content, layer pixels; empty when no field has the focus
    bool secret = false;
};

// A top-level window's first frame makes its native window.
struct CreateRequest {
    HWND hwnd = nullptr;
    std::weak_ptr<MessageQueue> queue;
    bool decorated = false;
    bool fullScreen = false; // shown by the window manager over the whole monitor, unframed
    bool maximized = false;  // sized by the window manager to the monitor's work area, framed
    bool resizable = false;
    bool dialog = false;
    bool keepAbove = false;
    bool noActivate = false;
    HWND owner = nullptr;
    std::string title;
    RECT place{};       // layer pixels: the whole window for the window manager to place
    int cx = 0, cy = 0; // content, layer pixels
    double opacity = 1;
};

// A top-level window's picture on its way to the display. The window's thread draws into its
// own surface; when it presents, it hands that surface over (a reference, and where the
// content's corner lies in it), and the presenter's thread takes what changed into the frame it
// keeps for the native window, which the display shows from then on; the presenter keeps that
// frame where the display's own drawing is cheapest (on X11, in the server). No copy of the
// window is made on the window's thread, unless it is about to draw again before the presenter
// has taken the last change (Reclaim): then that change is copied for the presenter first, so
// the display never shows half a paint.
//
// The lock covers the hand-over only: the presenter takes the surface out under it and reads it
// (the display's round trip included) without it. Until that read is over the surface is the
// presenter's to read, so a window's thread that would draw into it meanwhile waits for the read
// in Reclaim; it never waits while the presenter reads another surface, nor for the display
// when nothing it draws into is being read. Neither thread waits for the other's work otherwise
// (the presenter's thread asks the windows' threads things, for screen readers).
//
// A device context of the window counts the hand-overs it has seen: one used again after a
// hand-over (held across a present) reclaims first, as a new one does. While a paint is open
// (painting > 0) the window is not handed over at all: the display shows whole paints only.
struct ShownFrame {
    std::mutex lock;
    std::condition_variable readDone;
    cairo_surface_t* source = nullptr;  // while handed over
    POINT origin{};                     // the content's corner in source pixels
    RECT changed{};                     // what the presenter has yet to take, content pixels
    cairo_surface_t* reading = nullptr; // taken out, and read by the presenter now
    std::atomic<unsigned long long> handOvers{0};
    std::atomic<int> painting{0};
    ShownFrame() = default;
    ShownFrame(const ShownFrame&) = delete;
    ShownFrame& operator=(const ShownFrame&) = delete;
    ~ShownFrame()
    {
        if (source != nullptr) cairo_surface_destroy(source);
    }
    // Window's thread: the surface, up to date where it changed, goes to the presenter.
    void HandOver(cairo_surface_t* surface, POINT contentOrigin, const RECT& change)
    {
        std::lock_guard<std::mutex> hold(lock);
        if (source != surface) {
            if (source != nullptr) cairo_surface_destroy(source);
            source = cairo_surface_reference(surface);
        }
        origin = contentOrigin;
        UnionRect(&changed, &changed, &change);
        handOvers.fetch_add(1, std::memory_order_release);
    }
    // Presenter's thread: take(source, origin, changed) with what was handed over (source null:
    // nothing new), outside the lock; the source is not drawn into before take returns.
    template <typename F> void Take(F&& take)
    {
        cairo_surface_t* taken = nullptr;
        POINT at{};
        RECT area{};
        {
            std::lock_guard<std::mutex> hold(lock);
            if (source == nullptr) return;
            taken = std::exchange(source, nullptr);
            at = origin;
            area = std::exchange(changed, RECT{});
            reading = taken;
        }
        // Ended whichever way take leaves, so that a window's thread never waits on it forever.
        struct ReadEnds {
            ShownFrame* frame;
            cairo_surface_t* taken;
            ~ReadEnds()
            {
                {
                    std::lock_guard<std::mutex> hold(frame->lock);
                    frame->reading = nullptr;
                }
                frame->readDone.notify_all();
                cairo_surface_destroy(taken);
            }
        } ends{this, taken};
        take(taken, at, area);
    }
    // Window's thread, before it draws into surface again: what the presenter has yet to take
    // from it is copied out for the presenter, into make(cx, cy) (a surface like the window's),
    // and a read of it under way is waited for (unless gone() says the presenter is no more).
    template <typename F, typename G> void Reclaim(cairo_surface_t* surface, F&& make, G&& gone)
    {
        std::unique_lock<std::mutex> hold(lock);
        if (source == surface) {
            cairo_surface_t* copy =
                IsRectEmpty(&changed) ? nullptr : make(Width(changed), Height(changed));
            if (copy != nullptr && cairo_surface_status(copy) == CAIRO_STATUS_SUCCESS) {
                cairo_t* cr = cairo_create(copy);
                cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                cairo_set_source_surface(cr, source, origin.x - changed.left,
                                         origin.y - changed.top);
                cairo_paint(cr);
                cairo_destroy(cr);
                cairo_surface_flush(copy);
                origin = POINT{changed.left, changed.top};
            } else {
                // Nothing to take, or no memory for the copy: the change is drawn over unseen.
                if (copy != nullptr) cairo_surface_destroy(copy);
                copy = nullptr;
                changed = RECT{};
            }
            cairo_surface_destroy(source);
            source = copy;
        }
        while (reading == surface && !gone())
            readDone.wait_for(hold, std::chrono::milliseconds(50));
    }
};

// One finished frame of a window, handed over in its shown frame. A partial frame changed only
// the damage rectangle of the content (empty when nothing changed), to be drawn again there.
struct FrameRequest {
    HWND hwnd = nullptr;
    bool create = false; // with request
    CreateRequest request;
    std::shared_ptr<ShownFrame> frame;
    bool partial = false;
    RECT damage{}; // content pixels, with partial
    bool show = false;
    bool activate = false;
    RECT content{};
    TextField field;
};

struct PresenterModule {
    // Checked by the layer: a module of another build is not used.
    size_t size;
    // Opens the display on the module's own thread, which runs its loop from then on; false
    // when the display cannot be opened. Once the display is open, and while the toolkit still
    // reads its settings, the caller's thread runs meanwhile (may be null): work of the caller's
    // own that the first window needs too, done beside the toolkit's start instead of after it.
    bool (*start)(void (*meanwhile)());
    void (*frame)(FrameRequest request);
    void (*hide)(HWND hwnd);
    void (*destroy)(HWND hwnd);
    // The window was moved, sized or given another frame by the program: place is the whole
    // window, content the part shown (both layer pixels, screen); decorated, fullScreen and
    // maximized as in CreateRequest.
    void (*geometry)(HWND hwnd, RECT place, RECT content, bool decorated, bool fullScreen,
                     bool maximized);
    void (*title)(HWND hwnd, std::string title);
    void (*opacity)(HWND hwnd, double opacity);
    // A system cursor by its handle (shape empty), any other by its picture.
    void (*cursor)(HWND root, HCURSOR hCursor, CursorBits shape);
    void (*beginSizing)(HWND root, LRESULT hit, POINT ptScreen);
    void (*setClipboardText)(std::string utf8);
    // The clipboard's text as UTF-8, wiped by the caller after use.
    std::string (*getClipboardText)();
    // Offers text (when hasText) and an image (when pixels is not empty: rows of B, G, R, x
    // bytes, top-down) together, as one owner of the clipboard.
    void (*setClipboard)(std::string utf8, bool hasText, std::vector<BYTE> pixels, int cx, int cy);
    void (*monitors)(std::vector<MonitorDesc>* monitors);
    POINT (*pointer)();
    // The display's pens and erasers that report pressure.
    void (*tablets)(std::vector<TabletDesc>* tablets);
    void (*keepAbove)(HWND hwnd, bool above);
    // The toolkit's theme, when it was put off until the first window was painted, is loaded
    // now: before a widget the toolkit styles itself (the web view) is made.
    void (*fullTheme)();
    // A surface (RGB24, cx by cy) for a top-level window to draw into, in memory the display
    // reads itself, so that taking a frame from it copies nothing on this side; null where the
    // display cannot (the layer then makes a plain image surface).
    cairo_surface_t* (*sharedSurface)(int cx, int cy);
    // The primary selection's text, as the clipboard's above; set without waiting for the
    // display.
    void (*setPrimaryText)(std::string utf8);
    std::string (*getPrimaryText)();
    // Runs fn(arg) on the module's thread and returns once it has run (at once on that thread).
    void (*runOnThread)(void (*fn)(void*), void* arg);
};

using PresenterModuleEntry = const PresenterModule* (*)();

} // namespace ui_internal
