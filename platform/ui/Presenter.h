// The presenter: shows top-level windows on the user's display and turns the person's input
// into window messages. Internal to the windowing layer; nothing here names the toolkit
// underneath, so the layer's other sources and everything above stay free of it.
//
// One presenter thread owns the display. The windows' threads hand it finished frames and
// requests (show, move, title, cursor); it hands each thread its input as records in the
// thread's queue, which the thread turns into messages with its own focus and capture.
#pragma once

#include "platform/ui/UiInternal.h"

#include <string>
#include <vector>

namespace ui_internal {

// True when top-level windows are shown on a display. Decided at the first top-level window:
// a display (DISPLAY or WAYLAND_DISPLAY), no ZELVANE_UI_SCRIPT, ZELVANE_UI_PRESENTER not "off",
// and the display opens. Before that first window, and for good when any condition fails,
// false.
bool PresenterActive();
// Called by the display module on its thread as it starts. A fault on that thread ends the
// presenting: nothing is shown from then on (the crash handler's notice comes back at once
// rather than waiting for ever on a display nobody serves).
void PresenterThreadStarted();
// True when presenting ended because the display module's own thread faulted (a display is
// there, but this process can show nothing on it any more) or the display itself went away.
bool PresenterLost();
// Called by the display module when the connection to the display is gone (the server ended or
// dropped this client): the session is over for the process, which the module ends once this
// returns. Every top-level window hears WM_ENDSESSION, as at a log-off, on its own thread, so
// that programs keep what they show; the windows' threads are waited for at most `within`
// milliseconds in all (one that is busy must not keep the process from ending). From the
// start of the call nothing waits for the display module any more.
void PresenterDisplayLost(unsigned within);
// Sends the message to each window on its own thread, all at once, and waits until every one
// has answered or `within` milliseconds have passed (the unanswered stay queued).
void SendToWindows(const std::vector<HWND>& windows, UINT msg, WPARAM wParam, LPARAM lParam,
                   unsigned within);
// Makes the decision above (starting the presenter when it says so); the callers are the
// places that make top-level windows.
void PresenterStartIfWanted();

// Requests from a window's thread. Each is a no-op when the presenter is not active or the
// window is not top-level.
void PresentShow(const WindowPtr& w, bool activate); // shown with its next frame
void PresentHide(const WindowPtr& w);
void PresentDestroy(const WindowPtr& w);
void PresentGeometry(const WindowPtr& w); // moved or sized by the program
void PresentTitle(const WindowPtr& w);
void PresentOpacity(const WindowPtr& w); // after the layered attributes changed
void PresentCursor(HWND root, HCURSOR hCursor);
// The person sizes the window from an edge (HTRIGHT, HTBOTTOM, HTBOTTOMRIGHT) pressed at the
// point; the window manager then reports the new size as for any sizing.
void PresentBeginSizing(HWND root, LRESULT hit, POINT ptScreen);
// Before a thread draws into a top-level window's surface again: what the presenter has yet to
// take from it is copied out for it, and a read of it under way is waited for (the display shows
// whole paints only, and never one being drawn over).
void ReclaimFrame(ShownFrame& frame, cairo_surface_t* surface);
// Hands the presenter every finished frame of the thread's windows; called when the thread has
// painted all it had to paint and is about to wait.
void PresentFrames(DWORD threadId);

// The clipboard's text; false when there is none (or no clipboard).
bool PresenterSetClipboardText(std::u16string_view text);
bool PresenterGetClipboardText(std::u16string* text);
// The display's primary selection, the same way.
bool PresenterSetPrimaryText(std::u16string_view text);
bool PresenterGetPrimaryText(std::u16string* text);
// Text and an image (32-bit B, G, R, x rows, top-down; none when empty) offered together; false
// while no presenter runs.
bool PresenterSetClipboard(const std::u16string* text, std::vector<BYTE> pixels, int cx, int cy);

struct MonitorDesc {
    RECT rcMonitor;
    RECT rcWork;
    UINT dpi;
    bool primary;
};
// The display's monitors in the layer's pixels; false while no presenter runs.
bool PresenterMonitors(std::vector<MonitorDesc>* monitors, POINT* pointer);

// A pen or eraser of the display that reports pressure: the tablet's name and axis maxima.
struct TabletDesc {
    std::string name;
    LONG maxX = 0;
    LONG maxY = 0;
    LONG maxPressure = 0;
};
// The display's pens; false while no presenter runs.
bool PresenterTablets(std::vector<TabletDesc>* tablets);
// Keeps a shown window above the others, or no longer (SetWindowPos with HWND_TOPMOST or
// HWND_NOTOPMOST).
void PresentKeepAbove(const WindowPtr& w);

// A top-level window's surface in memory the display reads itself; null without a presenter or
// where the display cannot share memory.
cairo_surface_t* PresenterSurface(int cx, int cy);

// Before a widget the toolkit draws itself is made (a web view): its theme, if still put off.
void PresenterFullTheme();

// Input records turned into messages on the queue's own thread; true when there were any.
bool ProcessPresenterInput(const std::shared_ptr<MessageQueue>& q);

} // namespace ui_internal
