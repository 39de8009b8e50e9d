// An embedded browser inside a parent window that serves every "its://<window id>/<path>" URL
// from its callback (the document it shows), and reports navigations, finished pages, clicks
// and downloads to it.
#pragma once

#include "pdf/base/AppUtil.h"
#include "pdf/ebook/ItsUrl.h"
#include "platform/ui/WebView.h"

#include <cstdint>
#include <string>

class HtmlWindow : public WebViewSink {
public:
    // Takes the next window id (never reused) and counts a registration of the "its" scheme.
    HtmlWindow(HWND hwndParent, HtmlWindowCallback* cb);
    ~HtmlWindow() override;
    HtmlWindow(const HtmlWindow&) = delete;
    HtmlWindow& operator=(const HtmlWindow&) = delete;

    // The browser in the parent's client area; false without a display to show it or when the
    // browser cannot be loaded (the caller then deletes the object).
    bool Create();
    void NavigateToUrl(const WCHAR* url);
    void NavigateToAboutBlank();
    void GoBack();
    void GoForward();
    // Back (negative) or forward that many steps at most, as far as the history reaches.
    void GoBackForward(int steps);
    void ZoomTo(int percent);
    void SelectAll();
    void Copy();
    // Highlights the matches; their count, -1 when the page did not answer.
    int FindInPage(const WCHAR* text, bool matchCase);
    // On the named printer, or into the PDF file outputFile; true when the job was handed over.
    bool Print(const WCHAR* printer, const WCHAR* outputFile = nullptr);
    // The area of the parent-sized picture scaled into size, on white; null on failure.
    HBITMAP TakeScreenshot(RectI area, SIZE size);
    LRESULT SendMsgToBrowser(UINT msg, WPARAM wp, LPARAM lp);

    int64_t windowId = 0;
    HWND hwndParent = nullptr;
    WNDPROC wndProcParent = nullptr;
    HWND hwndBrowser = nullptr; // the innermost of three windows
    bool aboutBlankShown = false;
    std::u16string currentURL;
    bool canGoBack = false;
    bool canGoForward = false;
    HtmlWindowCallback* htmlWinCb = nullptr;

    // WebViewSink
    void OnWebViewNavigate(HWND view, uint64_t request, const WCHAR* url, bool newWindow,
                           bool byPerson) override;
    void OnWebViewLoadFinished(HWND view, const WCHAR* url) override;
    void OnWebViewHistory(HWND view, bool back, bool forward) override;
    void OnWebViewDownload(HWND view, const WCHAR* url) override;
    void OnWebViewSchemeRequest(HWND view, uint64_t request, const WCHAR* url) override;

    bool OnBeforeNavigate(const WCHAR* url, bool newWindow);
    void OnDocumentComplete(const WCHAR* url);
    static LRESULT WndProcParent(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

private:
    HWND hwndOuter = nullptr;
    HWND hwndMiddle = nullptr;
};

// The window of an id while it lives, else null.
HtmlWindow* FindHtmlWindowById(int64_t id);
// How many HTML windows hold the "its" scheme; at 0 its requests answer object not found.
int HtmlWindowRegistrations();
