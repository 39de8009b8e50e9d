// The viewer's small HTTP downloads: one synchronous GET, and the request of the update check
// that can run on a thread of its own.
#pragma once

#include "pdf/base/Vec.h"
#include "platform/core/WinTypes.h"

// 0 or the error of the failing step; the body (also of an error status) is appended to out,
// and what arrived before a failed read stays there.
DWORD HttpGet(const WCHAR* url, Vec<char>* out);

class HttpRequest;

class HttpReqCallback {
public:
    virtual void Callback(HttpRequest* request) = 0;
    virtual ~HttpReqCallback();
};

// The address that names the latest release; "v" carries the running version.
inline constexpr const WCHAR* kUpdateInfoUrl =
    u"https://zelvane.example/pdfviewer/latest.txt?v=3.2.1.0";
inline constexpr const char* kViewerVersion = "3.2.1.0";

class HttpRequest {
public:
    // With a callback the download runs on a new thread that then calls it there; without one
    // it runs here, now.
    explicit HttpRequest(HttpReqCallback* callback, const WCHAR* url = kUpdateInfoUrl);
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    HANDLE hThread = nullptr;
    HttpReqCallback* callback;
    WCHAR* url;
    Vec<char>* data;
    DWORD error = 0;

private:
    static DWORD DownloadThread(void* param);
};

// Dotted versions compared component by component with the running one: positive when the
// given one is newer.
int CompareVersionWithCurrent(const char* version);
