// The viewer's window classes and the window procedures of frame and canvas. Each procedure is
// one switch over the messages it handles; the frame's other pieces (keys, commands, mouse,
// painting, find, accessibility) add their rows to the same switches.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/ui/WinUser.h"

class WindowInfo;

inline constexpr const WCHAR* kFrameClassName = u"PALISOR_PDF_FRAME";
inline constexpr const WCHAR* kCanvasClassName = u"PALISOR_PDF_CANVAS";
// The frame is laid out only from this client size up, and not made smaller by the person.
inline constexpr int kMinFrameDx = 480;
inline constexpr int kMinFrameDy = 320;

// The module instance the classes were registered with (null before).
extern HINSTANCE gViewerInstance;
// The module the viewer's resources (images, icons, cursors, dialogs) are in: the one it was
// started with (the control's own module inside the control), else the program.
HINSTANCE ViewerResourceModule();

// Registers "PALISOR_PDF_FRAME", "PALISOR_PDF_CANVAS" and "SidebarSplitter" once; true when all
// three exist afterwards.
bool RegisterViewerWindowClasses(HINSTANCE instance);
void UnregisterViewerWindowClasses(HINSTANCE instance);

LRESULT FrameWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CanvasWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// The splitter's messages go to this procedure (the sidebar's code sets it); by default the
// default procedure.
extern WNDPROC gSidebarSplitterProc;

// The canvas took a new client size: the buffer and the display model's view port follow.
void OnCanvasSize(WindowInfo* win);
// The frame moved or changed size: its state is remembered and the canvas edge updated.
void OnFrameMove(WindowInfo* win);
