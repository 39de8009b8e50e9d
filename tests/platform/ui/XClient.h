// What a window manager does to a window, done straight through Xlib (kept apart from the
// layer's headers, whose names Xlib's macros would clash with).
#pragma once

// Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
bool SendCloseRequest(unsigned long xid);

// The topmost shown top-level X window at exactly this place and size (a pop-up has no name to
// be found by); 0 if there is none.
unsigned long FindXWindowAt(int x, int y, int width, int height);
