// Starting and stopping the viewer inside its host, the resources every window shares, the
// document colours, and the frame's messages that belong to no other part of the frame.
// Everything here runs on the host's window thread.
#pragma once

#include "pdf/viewer/ViewerWindows.h"
#include "platform/core/WinTypes.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

class WindowInfo;

// Window classes and resources of the viewer.
inline constexpr const WCHAR* kPropertiesClassName = u"PALISOR_PDF_PROPERTIES";
inline constexpr const WCHAR* kSplitterClassName = u"SidebarSplitter";
inline constexpr const WCHAR* kNotificationClassName = u"PALISOR_PDF_NOTIFICATION_WINDOW";
inline constexpr const WCHAR* kMobiFrameClassName = u"TARVIX_MOBI_FRAME";
inline constexpr int IDC_CURSOR_DRAG_HAND = 200;
inline constexpr int IDC_CURSOR_SIGNATURE_AREA = 202;

// The count of TarvixInitialize calls not yet matched by TarvixUninitialize.
extern int gViewerInitCount;
// The default GUI font (the system's message font).
extern HFONT gDefaultGuiFont;
// The viewer's cursors.
extern HCURSOR gCursorArrow;
extern HCURSOR gCursorIBeam;
extern HCURSOR gCursorHand;
extern HCURSOR gCursorScroll;
extern HCURSOR gCursorDrag;
extern HCURSOR gCursorSignatureArea;
extern HCURSOR gCursorSizeWE;
extern HCURSOR gCursorSizeNS;
extern HCURSOR gCursorMove;
extern HCURSOR gCursorNo;

// Starts the viewer on the first call (later calls only count): render cache, UI tasks,
// preferences, classes, colours, language, policy word and plug-in mode, then readyCallback.
// Without a parent window (the viewer on its own) the preferences and the language are those of
// the settings file, when there is one.
// False when the render cache cannot be made or parentWindow is not a window; the count stays
// raised either way, and the host calls TarvixUninitialize whatever the result.
bool TarvixInitialize(HINSTANCE instance, HWND parentWindow, void (*readyCallback)());
// Stops the viewer when the last start is matched; tolerates parts never made.
void TarvixUninitialize();

// The page colours from the preferences (or the system's); a change re-renders every window.
void UpdateDocumentColors();
// Every window's cached pages marked out of date and its canvas repainted at once.
void RerenderAllWindows();

// Frame messages (the frame procedure calls these for its rows; WM_MOVE is OnFrameMove of the
// window procedures).
// WM_SYSCOLORCHANGE.
void OnFrameSysColorChange(WindowInfo* win);
// WM_ENDSESSION.
void OnFrameEndSession(WindowInfo* win);
// WM_CONTEXTMENU from the keyboard (lParam -1) asked for on the frame or the canvas: on to the
// canvas unless the outline has the focus. True when it was sent on.
bool OnFrameContextMenu(WindowInfo* win, WPARAM wp, LPARAM lp);
// WM_MOUSEWHEEL and WM_MOUSEHWHEEL: to the canvas, or to a CHM document's own view.
LRESULT OnFrameMouseWheel(WindowInfo* win, UINT msg, WPARAM wp, LPARAM lp);
// WM_EXITMENULOOP: a hidden menu bar goes again.
void OnFrameExitMenuLoop(WindowInfo* win);
// WM_APPCOMMAND: back, forward, refresh, search and favourites as frame commands; the result.
LRESULT OnFrameAppCommand(WindowInfo* win, LPARAM lp);
inline constexpr int kAppCommandBrowserBackward = 1;
inline constexpr int kAppCommandBrowserForward = 2;
inline constexpr int kAppCommandBrowserRefresh = 3;
inline constexpr int kAppCommandBrowserSearch = 5;
inline constexpr int kAppCommandBrowserFavorites = 6;
// The frame command an application command stands for; 0 for none.
int CommandForAppCommand(int appCommand);
// WM_DDE_INITIATE (refused in plug-in mode: 0; outside it the DDE server's) and
// WM_DDE_TERMINATE (posted back to the sender).
LRESULT OnFrameDdeInitiate(WindowInfo* win, WPARAM wp, LPARAM lp);
void OnFrameDdeTerminate(HWND frame, WPARAM wp);
