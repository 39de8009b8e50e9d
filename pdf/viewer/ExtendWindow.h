// The extend window: a borderless window covering the last monitor (a screen turned towards the
// customer) that shows a scaled copy of the viewer's canvas. Dragging the picture there scrolls
// the document; the wheel goes to the canvas.
#pragma once

#include "pdf/base/RectI.h"
#include "pdf/signing/MonitorEnum.h"
#include "platform/ui/WinUser.h"
#include "sdk/codec/ErrorCode.h"

#include <functional>

class WindowInfo;

inline constexpr WCHAR EXTEND_WINDOW_CLASS[] = u"ExtendWindow";
// The viewer window's mouse action while the extend window drags the view.
inline constexpr int EXTEND_MOUSE_DRAGGING = 1;
inline constexpr int EXTEND_MOUSE_NONE = 0;

// Creates the extend window over the last monitor (owned by the viewer's frame) and fills it;
// EXTEND_E_NO_MONITOR with only one monitor.
ErrorCode DisplayInExtendWindow(WindowInfo* win);
// The visible pop-up over rc, its handle stored in the viewer window's record.
ErrorCode CreateExtendWindow(HWND hwndOwner, const RECT& rc, WindowInfo* win);
void DestroyExtendWindow(WindowInfo* win);

// Paints the canvas (inside a 4-pixel border, viewPort's size) into the extend window, scaled
// down to fit with its proportions kept and centred on the window colour.
ErrorCode DuplicateToExtendWindow(HWND hwndExtend, HWND hwndCanvas, RectI viewPort);

// Scrolls the viewer's view by a pixel offset, clamped to the document; the frame may put its
// own scrolling here. The default moves the display model's view port.
extern std::function<void(WindowInfo* win, int dx, int dy)> g_extendWindowScrollBy;
