// The canvas in a person's hands: mouse actions (dragging the document, moving a seal preview,
// selecting text or a rectangle, middle-button scrolling, placing a signature for the control),
// the selection kept in page units and its copying, info tips, the frame's keys, the scroll bars,
// the wheels, touch gestures, the zoom operations and the canvas timers.
//
// The frame's and the canvas's window procedures call these handlers; what the handlers need of
// code elsewhere in the viewer (closing a window, reloading, following a link, menus, find) goes
// through gCanvasInputHooks, whose defaults are safe without that code.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "pdf/base/FileHistory.h"
#include "platform/core/WinTypes.h"
#include "platform/ui/WinUser.h"

class DisplayModel;
class PageDestination;
class PageElement;
class WindowInfo;
struct TextSel;

// Mouse actions (WindowInfo::mouseAction).
inline constexpr int MA_IDLE = 0;
inline constexpr int MA_DRAGGING = 1;
inline constexpr int MA_DRAGGING_RIGHT = 2;
inline constexpr int MA_DRAGGING_ELEMENT = 3;
inline constexpr int MA_SELECTING = 4;
inline constexpr int MA_SCROLLING = 5;
inline constexpr int MA_SELECTING_TEXT = 6;
inline constexpr int MA_PLACING_SIGNATURE = 7;

// Canvas timers: 1 the delayed repaint (WindowInfo.h), 2 edge and middle-button scrolling,
// 4 the blink of the forward-search mark.
inline constexpr UINT_PTR kSmoothScrollTimerId = 2;
inline constexpr UINT kSmoothScrollDelayMs = 20;
inline constexpr UINT_PTR kHideFwdSearchTimerId = 4;
inline constexpr UINT kHideFwdSearchDelayMs = 400;
inline constexpr UINT kHideFwdSearchBlinkMs = 100;

// Half a page up or down, beside the SB_ codes of WM_VSCROLL.
inline constexpr int kScrollHalfPageUp = 1025;
inline constexpr int kScrollHalfPageDown = 1026;
// The pseudo key the frame's WM_SYSCOMMAND SC_KEYMENU sends as WM_KEYDOWN (menu-bar focus).
inline constexpr WPARAM kMenuBarKey = 300;
// The first menu-bar strip command ("&File"); F, V, G, Z, S and H post 390 to 395.
inline constexpr int CmdMenuBarFirst = 390;

// Zoom limits in percent.
inline constexpr float kZoomMin = 10.0f;
inline constexpr float kZoomMax = 6400.0f;

// The zoom commands and their zooms, in table order.
struct ZoomCommand {
    int cmdId;
    float zoom;
};
inline constexpr int CmdZoomCustom = 457;
inline constexpr int CmdZoomFitPage = 440;
inline constexpr int CmdZoomActualSize = 441;
inline constexpr int CmdZoomFitWidth = 442;
inline constexpr int CmdZoomFitContent = 456;
inline constexpr ZoomCommand kZoomCommands[18] = {
    {443, 6400}, {444, 3200}, {445, 1600}, {446, 800}, {447, 400}, {448, 200},
    {449, 150},  {450, 125},  {451, 100},  {452, 50},  {453, 25},  {454, 12.5f},
    {455, 10},   {457, 0},    {440, -1},   {442, -2},  {456, -3},  {441, 100},
};
// The command of the first table entry with this zoom; CmdZoomCustom when there is none.
int ZoomCommandFor(float zoom);
// The zoom of a zoom command; 0 (custom) for any other command.
float ZoomForCommand(int cmdId);

// What the handlers ask of code outside this file. Every member is set to a safe default; the
// viewer replaces those it implements. The canvas procedure owner sets them once at start-up.
struct CanvasInputHooks {
    // "q" and the frame's WM_CLOSE outside plug-in mode: close the document and the window,
    // quitting when it was the last one. Default: nothing.
    void (*closeWindow)(WindowInfo* win);
    // "r": reload the document. Default: nothing.
    void (*reloadDocument)(WindowInfo* win, bool autoRefresh);
    // Follow a link's destination. Default: web addresses go to LaunchBrowser, page
    // destinations to their page; anything else does nothing.
    void (*gotoLink)(WindowInfo* win, PageDestination* dest);
    // The document's and the start page's context menus at a canvas point. Default: nothing.
    void (*documentContextMenu)(WindowInfo* win, int x, int y);
    void (*startPageContextMenu)(WindowInfo* win, int x, int y);
    // A start-page link was clicked (its target). Default: nothing.
    void (*startPageLinkClicked)(WindowInfo* win, const WCHAR* target);
    // Inverse search at a canvas point; true when it went somewhere. Default: false.
    bool (*inverseSearch)(WindowInfo* win, int x, int y);
    // Hides the forward-search mark. Default: clears WindowInfo::fwdSearchMark and repaints.
    void (*hideForwardSearchMark)(WindowInfo* win);
    // Sets the seal cursor for signature placement at the current zoom. Default: a cross.
    void (*setSignatureCursor)(WindowInfo* win);
    // Frames a signature field under the mouse on the canvas's own DC. Default: nothing.
    void (*frameElement)(DisplayModel* dm, HWND hwnd, PageElement* element);
    // "/": start a find from the find box. Default: focuses the find box.
    void (*startFind)(WindowInfo* win);
    // A key the CHM engine takes (WM_KEYDOWN to its window). Default: nothing.
    void (*chmKey)(WindowInfo* win, WPARAM key);
    // CHM "select all". Default: nothing.
    void (*chmSelectAll)(WindowInfo* win);
    // A key (a WM_KEYDOWN code, or with isChar a WM_CHAR) on a window without a document: true
    // when the start page took it. Default: false.
    bool (*startPageKey)(WindowInfo* win, WPARAM key, bool isChar);
};
extern CanvasInputHooks gCanvasInputHooks;
// Every hook back to its default.
void ResetCanvasInputHooks();

// "q" and the frame's WM_CLOSE: close the window outside plug-in mode; nothing inside it.
void CloseWindowFromUser(WindowInfo* win);

// --- Mouse (canvas messages; x and y in client pixels, flags the MK_ key state) ---
void OnMouseMove(WindowInfo* win, int x, int y, WPARAM flags);
void OnLeftButtonDown(WindowInfo* win, int x, int y, WPARAM flags);
void OnLeftButtonUp(WindowInfo* win, int x, int y, WPARAM flags);
void OnLeftButtonDblClk(WindowInfo* win, int x, int y, WPARAM flags);
void OnRightButtonDown(WindowInfo* win, int x, int y, WPARAM flags);
void OnRightButtonUp(WindowInfo* win, int x, int y, WPARAM flags);
// WM_SETCURSOR of the canvas (for HTCLIENT): true when a cursor was set.
bool OnSetCursor(WindowInfo* win, HWND hwnd);

void OnSelectionStart(WindowInfo* win, int x, int y, WPARAM flags);
void OnSelectionStop(WindowInfo* win, int x, int y, bool click);
void OnDraggingStop(WindowInfo* win, int x, int y, bool click);
void OnDraggingElementStop(WindowInfo* win, int x, int y, bool click);
// Scrolls the document while a selection is drawn near the canvas's edges (also timer 2).
void OnSelectionEdgeAutoscroll(WindowInfo* win, int x, int y);

// The info tip of the canvas: an empty text hides it.
void ShowInfotip(WindowInfo* win, const WCHAR* text, RectI rc, bool multiline = false);
void HideInfotip(WindowInfo* win);
// The tip of a signature field by its verification state; null for no tip.
const WCHAR* SignatureInfotipText(bool verified, int status);
// The tip of a seal preview by its flags (bit 1: no completing, bit 2: no moving).
const WCHAR* SealPreviewInfotipText(int flags);

// --- Selection ---
// Replaces the window's selection with the text selection's highlight (null when it is empty).
void UpdateTextSelection(WindowInfo* win, bool select = true);
void SelectAll(WindowInfo* win);
void CopySelection(WindowInfo* win);
// The union of the selection's rectangles on the screen.
RectI SelectionUnion(WindowInfo* win);

// --- Keys, scroll bars, wheels, gestures, zoom, timers ---
bool FrameOnKeydown(WindowInfo* win, WPARAM key, LPARAM keyData, bool inTextField = false);
void FrameOnChar(WindowInfo* win, WPARAM character, LPARAM keyData = 0);
// The frame's own WM_KEYDOWN (menu-bar strip first, then FrameOnKeydown): true when it was
// used; false means the frame passes the message on to the default procedure.
bool FrameOnKeydownMessage(WindowInfo* win, WPARAM key, LPARAM keyData);
// The frame's WM_KEYUP and WM_SYSKEYUP: true when an Alt key-up after Alt-wheel scrolling
// was swallowed (the frame returns 0 then), false to pass the message on.
bool FrameOnKeyup(WindowInfo* win, WPARAM key);
// The frame's WM_SYSCHAR, and WM_CHAR while a strip item is hot: true when used.
bool FrameOnSysChar(WindowInfo* win, WPARAM character);
// The frame's WM_CHAR: the strip's rule while one of its items is hot, else FrameOnChar.
void FrameOnCharMessage(WindowInfo* win, WPARAM character, LPARAM keyData);

void OnVScroll(WindowInfo* win, WPARAM wp);
void OnHScroll(WindowInfo* win, WPARAM wp);
void MoveDocBy(WindowInfo* win, int dx, int dy);
LRESULT OnMouseWheel(WindowInfo* win, UINT msg, WPARAM wp, LPARAM lp);
LRESULT OnMouseHWheel(WindowInfo* win, UINT msg, WPARAM wp, LPARAM lp);
// WM_GESTURE: reads the record through the touch functions (nothing when they are missing),
// hands it to OnGestureInfo and closes the handle.
LRESULT OnGesture(WindowInfo* win, UINT msg, WPARAM wp, LPARAM lp);
void OnGestureInfo(WindowInfo* win, const GESTUREINFO& gi);
void OnTimer(WindowInfo* win, HWND hwnd, WPARAM timerId);

void ZoomToSelection(WindowInfo* win, float factor, bool scrollToFit = false,
                     bool relative = false);
void ChangeZoomLevel(WindowInfo* win, float newZoom, bool pagesContinuously);
void ToggleZoom(WindowInfo* win);
void ToggleContinuous(WindowInfo* win);
void SwitchToDisplayMode(WindowInfo* win, DisplayMode mode);
void AdvanceFocus(WindowInfo* win);
void AdvanceFocus(WindowInfo* win, bool backward);
void GoToPageUI(WindowInfo* win);
void RotateBy(WindowInfo* win, int degrees);

// The wheel step: from the system's lines per notch (-1 a page, 0 none, else 120 / lines).
// The frame reads it on WM_CREATE and WM_SETTINGCHANGE.
void UpdateDeltaPerLine();
int WheelDeltaPerLine();

// Whether the vertical and the horizontal scroll bars are shown (view narrower than canvas).
bool NeedsVScroll(WindowInfo* win);
bool NeedsHScroll(WindowInfo* win);
