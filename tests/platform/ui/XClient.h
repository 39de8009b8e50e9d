// What a window manager does to a window, done straight through Xlib (kept apart from the
// layer's headers, whose names Xlib's macros would clash with).
#pragma once

#include <functional>
#include <vector>

// Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
bool SendCloseRequest(unsigned long xid);

// Asks the window manager to maximise the window or to restore it, as a double click on its
// title bar does (_NET_WM_STATE, sent to the root window).
bool SendMaximizeRequest(unsigned long xid, bool maximize);

// The window's size as the X server has it; false when there is no such window.
bool XWindowSize(unsigned long xid, int* width, int* height);

// The topmost shown top-level X window at exactly this place and size (a pop-up has no name to
// be found by); 0 if there is none.
unsigned long FindXWindowAt(int x, int y, int width, int height);

// A rectangle of a window's pixels.
struct XArea {
    int x = 0, y = 0, width = 0, height = 0;
};
// The areas of the window the X server saw drawn while action ran and for settleMs after it, as
// its DAMAGE extension reports them; false when the extension is missing.
bool DrawnDuring(unsigned long xid, const std::function<void()>& action, int settleMs,
                 std::vector<XArea>* drawn);
