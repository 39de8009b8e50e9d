// The e-book window: a top-level window of its own ("TARVIX_MOBI_FRAME") that shows a reflowed
// book through the controls and controller of EbookController.h and handles keys, the wheel,
// gestures, the menu, full screen and closing; putting a loaded book into a window; the start
// page's thumbnail of a book.
#pragma once

#include "pdf/base/RectI.h"
#include "pdf/base/Vec.h"
#include "pdf/viewer/EbookController.h"
#include "pdf/viewer/ThreadLoadEbook.h"
#include "platform/ui/WinUser.h"

#include <functional>
#include <string>

struct DisplayState;
class WindowUiaProvider;

inline constexpr const WCHAR* kEbookFrameClassName = u"TARVIX_MOBI_FRAME";
// The relayout timer: 100 ms while the window is moved or sized, else 600 ms.
inline constexpr UINT_PTR kEbookRelayoutTimer = 1;

struct EbookWindow {
    HWND hwndFrame = nullptr;
    HMENU menu = nullptr;
    bool menuHidden = false;
    EbookControls* ebookControls = nullptr;     // owned
    mui::HwndWrapper* hwndWrapper = nullptr;    // the controls' wrapper
    EbookController* ebookController = nullptr; // owned
    bool isFullScreen = false;
    LONG nonFullScreenWindowStyle = 0;
    RectI nonFullScreenFrameRect;
    bool panStarted = false;
    POINTS panPos{};
    ULONGLONG gestureZoomArg = 0;
    bool hwndDestroyed = false;               // WM_DESTROY came: the handle is not destroyed again
    WindowUiaProvider* uiaProvider = nullptr; // released
};

// The open e-book windows in creation order.
Vec<EbookWindow*>& EbookWindowList();
EbookWindow* FindEbookWindowByHwnd(HWND hwnd);
EbookWindow* FindEbookWindowByController(const EbookController* ctrl);
// The window that shows the book of that file (the same file under any name), or null.
EbookWindow* FindEbookWindowByFile(const WCHAR* path);

bool RegisterMobiFrameClass(HINSTANCE instance);
LRESULT EbookWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// WM_GETOBJECT: the window's UI Automation root with the book's text under it (UiaEbook.cpp).
LRESULT EbookOnGetObject(EbookWindow* win, WPARAM wParam, LPARAM lParam);
// The laid-out pages changed: a root that exists reads the book anew.
void EbookOnPagesChanged(EbookController* controller);
// Another page is shown: reading goes on there, which a root that exists announces.
void EbookOnPageShown(EbookController* controller);
// The key's action; false when the key is none of the e-book window's.
bool EbookOnKeyDown(EbookWindow* win, WPARAM key);
// The command's action; false when the command is none of the e-book window's.
bool EbookOnCommand(EbookWindow* win, int cmd);
// A gesture's record (what GetGestureInfo fills).
void EbookOnGestureInfo(EbookWindow* win, const GESTUREINFO& gi);

void DeleteEbookWindow(EbookWindow* win, bool forceDelete);
void CloseEbookWindow(EbookWindow* win, bool quitIfLast, bool forceClose);
void EnterEbookFullScreen(EbookWindow* win);
void ExitEbookFullScreen(EbookWindow* win);
void EbookGoToPageDialog(EbookWindow* win);

// The window state (2 maximised, 1 normal) and a normal window's rectangle into the settings.
void RememberEbookWindowState(EbookWindow* win);
// The book's history entry with its reading position and view; null without an entry.
DisplayState* UpdateEbookDisplayState(EbookWindow* win);
// Every e-book window gets a new menu bar (after a language change).
void RebuildEbookMenus();

// The start page's picture of a book: its cover, else its first page (212 x 150), handed to
// gSetFileThumbnail (ChmThumbnail.h) for the book's path. A book may take long to lay out, so
// this gives the task that makes the picture, for the book's formatting thread (empty when the
// history needs none); the task lays out one page at most.
std::function<void(const DocRef&)> CreateThumbnailForEbook(DisplayState* ds, const WCHAR* path);
// The picture, made on any thread; null when the book gives none (or memory ran out).
HBITMAP RenderEbookThumbnail(const DocRef& doc);
// Makes the picture on the calling thread and posts it to the window thread for
// gSetFileThumbnail.
void PostEbookThumbnail(const DocRef& doc, const std::u16string& path);
HBITMAP RenderEbookCover(const DocRef& doc, SIZE* sizeOut);
HBITMAP RenderFirstEbookPage(const DocRef& doc, SIZE pageSize, SIZE thumbSize);
// The source rectangle's height a cover of that size is drawn from into 212 x 150.
int EbookCoverSourceHeight(int imageDx, int imageDy);

// The web pages commands 550 (the project) and 555 (its manual) open.
extern const WCHAR* gEbookProjectUrl;
extern const WCHAR* gEbookManualUrl;

// Command 405: the properties window of the window's book.
void EbookShowProperties(EbookWindow* win);

// What the start page's code provides: the About window (551) and the update check started from
// a window (554); tests put recorders in their place.
extern void (*gShowAboutWindow)();
extern void (*gCheckForUpdateAsync)(HWND owner);
// Whether the entry still needs a thumbnail (the default: it has none).
extern bool (*gNeedsThumbnail)(DisplayState* ds);
// The go-to-page dialog (129): the text typed or null; a test puts a stand-in here.
extern WCHAR* (*gEbookAskPage)(HWND owner, const WCHAR* current, int pageCount);
