// A web page in a child window. The browser underneath is loaded with the first view, so a
// process that never shows a page never maps it; it runs on the presenter's thread, and every
// call here and every event of a view happens on the thread of the view's window.
#pragma once

#include "platform/ui/WinUser.h"

#include <cstddef>
#include <cstdint>

// Heard on the view window's thread. Navigations and scheme requests wait for their answer
// (WebViewDecide, WebViewAnswerScheme or WebViewFailScheme), which may come later.
class WebViewSink {
public:
    // A navigation in the view (newWindow false) or a page's request for a new window; byPerson
    // when the person activated a link, rather than a refresh, a script or a form.
    virtual void OnWebViewNavigate(HWND view, uint64_t request, const WCHAR* url, bool newWindow,
                                   bool byPerson) = 0;
    virtual void OnWebViewLoadFinished(HWND view, const WCHAR* url) = 0;
    virtual void OnWebViewHistory(HWND view, bool canGoBack, bool canGoForward) = 0;
    // A download the view started; it is stopped, only its URL is reported.
    virtual void OnWebViewDownload(HWND view, const WCHAR* url) = 0;
    // A request for a URL of a scheme registered with WebViewRegisterScheme.
    virtual void OnWebViewSchemeRequest(HWND view, uint64_t request, const WCHAR* url) = 0;
    virtual ~WebViewSink() = default;
};

// The class of the view windows. Screen readers find the page there, named by its title (the
// window's text).
inline constexpr WCHAR kWebViewClassName[] = u"ZelvaneWebView";

enum class WebViewSchemeError { InvalidUrl, ObjectNotFound, DataNotAvailable };

// A child window of parent at rc, showing "about:blank"; null when no presenter shows windows
// (no display, the UI script, the presenter off) or the browser cannot be loaded. The sink is
// not owned and must outlive the window. DestroyWindow ends the view.
// Keys (WM_KEYDOWN/UP, WM_CHAR), the mouse (buttons, moves, wheel) and WM_VSCROLL sent to the
// view window reach the page; a left button down is also told to its ancestors
// (WM_PARENTNOTIFY), and WM_DROPFILES goes on to its parent.
HWND WebViewCreate(HWND parent, const RECT& rc, WebViewSink* sink);
// The scheme's requests (from any view of the process) reach the views' sinks; true once
// registered. A scheme is registered once per process.
bool WebViewRegisterScheme(const char* scheme);

void WebViewNavigate(HWND view, const WCHAR* url);
void WebViewGoBack(HWND view);
void WebViewGoForward(HWND view);
void WebViewDecide(HWND view, uint64_t request, bool allow);
// The bytes are copied; an answer for a request whose view is gone is dropped.
void WebViewAnswerScheme(uint64_t request, const void* data, size_t len, const char* mimeType);
void WebViewFailScheme(uint64_t request, WebViewSchemeError error);
// A 32-bit top-down picture of the view at its size; null when it has none.
HBITMAP WebViewSnapshot(HWND view);
// Back (steps < 0) or forward through the view's history in one move, as far as it reaches.
void WebViewGoBackForward(HWND view, int steps);
// The page at percent of its size.
void WebViewZoom(HWND view, int percent);
void WebViewSelectAll(HWND view);
// The selection to the clipboard.
void WebViewCopy(HWND view);
// Highlights every match of text in the page; how many there are (0 none), -1 when the page did
// not answer in time.
int WebViewFind(HWND view, const WCHAR* text, bool matchCase);
// Prints the page on the named printer, or into outputFile (a PDF) when that is given, without
// any dialog of its own: callers ask the user first. True when the job was handed over.
bool WebViewPrint(HWND view, const WCHAR* printer, const WCHAR* outputFile = nullptr);
