/*
 * Downloads a URL through WinInet into a byte vector and compares version strings. HttpRequest
 * wraps HttpGet: its constructor either downloads at once or starts DownloadThread, and in both
 * cases the outcome is left in error and data. With a callback these two belong to the worker
 * thread until the callback is made.
 */
#include "pdf/base/HttpUtil.h"

#include "pdf/base/StrUtil.h"
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/sync/Threads.h"
#include "platform/wininet/WinInet.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD kReadChunk = 1024;

DWORD LastErrorOrGeneric()
{
    // Zero means success to the callers of HttpGet, so a failure that left no error code gets a
    // generic one.
    DWORD error = GetLastError();
    return error != 0 ? error : ERROR_GEN_FAILURE;
}

class InternetHandle {
public:
    explicit InternetHandle(HINTERNET h) : m_h(h) {}
    ~InternetHandle()
    {
        if (m_h != nullptr) InternetCloseHandle(m_h);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    HINTERNET Get() const { return m_h; }

private:
    HINTERNET m_h;
};

} // namespace

DWORD HttpGet(const WCHAR* url, Vec<char>* out)
{
    // Declared before file, so it is destroyed after it: the URL handle closes first, then its
    // session.
    InternetHandle session(
        InternetOpenW(u"BaseHTTP", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (session.Get() == nullptr) return LastErrorOrGeneric();
    InternetHandle file(InternetOpenUrlW(session.Get(), url, nullptr, 0,
                                         INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0));
    if (file.Get() == nullptr) return LastErrorOrGeneric();
    char buf[kReadChunk];
    for (;;) {
        DWORD read = 0;
        if (!InternetReadFile(file.Get(), buf, sizeof buf, &read)) return LastErrorOrGeneric();
        // A successful read of zero bytes marks the end of the body.
        if (read == 0) return 0;
        out->Append(buf, read);
    }
}

HttpReqCallback::~HttpReqCallback() = default;

HttpRequest::HttpRequest(HttpReqCallback* cb, const WCHAR* requestUrl)
    : callback(cb), url(str::Dup(requestUrl)), data(new Vec<char>(256))
{
    if (callback == nullptr) {
        error = HttpGet(url, data);
        return;
    }
    // The thread uses url and data at once, so both are set in the initializer list before it
    // starts.
    hThread = CreateThread(nullptr, 0, DownloadThread, this, 0, nullptr);
}

HttpRequest::~HttpRequest()
{
    // Closing the handle neither stops the thread nor waits for it, so the request must live until
    // the callback has returned.
    if (hThread != nullptr) CloseHandle(hThread);
    std::free(url);
    delete data;
}

DWORD HttpRequest::DownloadThread(void* param)
{
    auto* self = static_cast<HttpRequest*>(param);
    self->error = HttpGet(self->url, self->data);
    self->callback->Callback(self);
    return 0;
}

// Missing parts count as 0, so "3.2.1" equals 3.2.1.0. Parts compare as numbers: "3.10" gives 10 -
// 2 = 8, newer. A null version is read as empty and gives 0 - 3 = -3.
int CompareVersionWithCurrent(const char* version)
{
    const char* given = version != nullptr ? version : "";
    const char* own = kViewerVersion;
    while (*given != 0 || *own != 0) {
        unsigned a = 0, b = 0;
        if (*given != 0) {
            const char* next = str::Parse(given, "%u%?.", &a);
            given = next != nullptr ? next : given + std::strlen(given);
            // A part that is no number counts as 0 and ends its string, which also keeps the loop
            // finite.
            if (next == nullptr) a = 0;
        }
        if (*own != 0) {
            const char* next = str::Parse(own, "%u%?.", &b);
            own = next != nullptr ? next : own + std::strlen(own);
            if (next == nullptr) b = 0;
        }
        if (a != b) return static_cast<int>(a) - static_cast<int>(b);
    }
    return 0;
}
