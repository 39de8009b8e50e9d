/*
 * Downloads over http and https through libcurl's multi interface, offered as blocking calls. A
 * session holds only the agent text; a request owns one easy handle, the multi handle that drives
 * it and the bytes received but not yet read. No thread runs in the background: a transfer moves
 * only while a caller is inside InternetOpenUrlW or InternetReadFile, both of which loop over Pump
 * until OnData has stored bytes or the transfer has ended. Handles are plain pointers, so two sets
 * under one lock record which are live and of which kind before one is cast.
 */
#include "platform/wininet/WinInet.h"

#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"

#include <algorithm>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace {

// Data held back before the transfer is paused, so a slow reader does not buffer a whole body.
constexpr size_t kMaxBuffered = 256 * 1024;
constexpr long kConnectTimeoutMs = 60000;
// A long, as is kConnectTimeoutMs, because curl_easy_setopt is variadic and reads numeric options
// as long; an int here would be read with the wrong size.
constexpr long kMaxRedirects = 10;
constexpr int kPollMs = 1000;

struct Session {
    std::string agent;
};

// One download. libcurl holds this object's address as the write callback's user pointer, so it
// must stay where it was allocated for as long as the easy handle lives.
struct Request {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::string buffered;
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    // The easy handle leaves the multi handle before either is cleaned up, the order libcurl asks
    // for. The null checks let a half-built request be destroyed too.
    ~Request()
    {
        if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }
};

// Guards the two sets only, not the fields of a Request: reading and closing the same request must
// not overlap.
std::mutex g_lock;
std::unordered_set<void*>& Sessions()
{
    // Allocated and never deleted, so the set still exists for handles closed by static
    // destructors at exit.
    static auto* s = new std::unordered_set<void*>;
    return *s;
}
std::unordered_set<void*>& Requests()
{
    static auto* s = new std::unordered_set<void*>;
    return *s;
}

bool IsSession(HINTERNET h)
{
    std::lock_guard guard(g_lock);
    return Sessions().count(h) != 0;
}

bool IsRequest(HINTERNET h)
{
    std::lock_guard guard(g_lock);
    return Requests().count(h) != 0;
}

DWORD WinInetError(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_INTERNET_TIMEOUT;
    case CURLE_URL_MALFORMAT: return ERROR_INTERNET_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    case CURLE_TOO_MANY_REDIRECTS: return ERROR_HTTP_REDIRECT_FAILED;
    case CURLE_PEER_FAILED_VERIFICATION: return ERROR_INTERNET_INVALID_CA;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

// The limit is tested before the append, so the buffer may pass it by one chunk: at 262143 bytes a
// chunk of 16384 is still taken, giving 278527, and the next is refused. libcurl keeps a refused
// chunk and delivers it again after the transfer is resumed.
size_t OnData(char* data, size_t size, size_t count, void* user)
{
    auto* r = static_cast<Request*>(user);
    if (r->buffered.size() >= kMaxBuffered) {
        r->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    r->buffered.append(data, size * count);
    return size * count;
}

// One round of the transfer: runs what is ready, waits up to kPollMs for more.
void Pump(Request& r)
{
    // The flag is cleared before the call because curl_easy_pause may run OnData at once, and
    // OnData may set it again.
    if (r.paused && r.buffered.size() < kMaxBuffered) {
        r.paused = false;
        curl_easy_pause(r.easy, CURLPAUSE_CONT);
    }
    int running = 0;
    curl_multi_perform(r.multi, &running);
    int left = 0;
    // The multi handle carries a single easy handle, so a DONE message can only be about this
    // request.
    while (CURLMsg* msg = curl_multi_info_read(r.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
            r.done = true;
            r.result = msg->data.result;
        }
    }
    // Waiting is skipped when there are bytes to hand out or the transfer has ended, so the caller
    // is not delayed.
    if (!r.done && r.buffered.empty()) curl_multi_poll(r.multi, nullptr, 0, kPollMs, nullptr);
}

bool IsHttpUrl(const std::string& url)
{
    auto startsWithI = [&](const char* prefix) {
        size_t n = std::strlen(prefix);
        if (url.size() < n) return false;
        for (size_t i = 0; i < n; ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
        return true;
    };
    return startsWithI("http://") || startsWithI("https://");
}

void InitCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

HINTERNET InternetOpenW(LPCWSTR lpszAgent, DWORD /*dwAccessType*/, LPCWSTR /*lpszProxy*/,
                        LPCWSTR /*lpszProxyBypass*/, DWORD /*dwFlags*/)
{
    InitCurlOnce();
    auto* s = new Session;
    if (lpszAgent != nullptr) s->agent = Utf16ToUtf8String(lpszAgent);
    std::lock_guard guard(g_lock);
    Sessions().insert(s);
    return s;
}

HINTERNET InternetOpenUrlW(HINTERNET hInternet, LPCWSTR lpszUrl, LPCWSTR /*lpszHeaders*/,
                           DWORD /*dwHeadersLength*/, DWORD /*dwFlags*/, DWORD_PTR /*dwContext*/)
{
    if (!IsSession(hInternet)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (lpszUrl == nullptr) {
        SetLastError(ERROR_INTERNET_INVALID_URL);
        return nullptr;
    }
    std::string url = Utf16ToUtf8String(lpszUrl);
    if (!IsHttpUrl(url)) {
        SetLastError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
        return nullptr;
    }
    auto r = std::make_unique<Request>();
    r->easy = curl_easy_init();
    r->multi = curl_multi_init();
    // Also the outcome when libcurl could not be loaded, as its init functions then return null as
    // well.
    if (r->easy == nullptr || r->multi == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const auto* session = static_cast<Session*>(hInternet);
    // libcurl copies string options, so the local url, and later the session's agent, need not
    // outlive the call.
    curl_easy_setopt(r->easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(r->easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(r->easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(r->easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(r->easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(r->easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(r->easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(r->easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(r->easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    if (!session->agent.empty())
        curl_easy_setopt(r->easy, CURLOPT_USERAGENT, session->agent.c_str());
    curl_easy_setopt(r->easy, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(r->easy, CURLOPT_WRITEDATA, r.get());
    if (curl_multi_add_handle(r->multi, r->easy) != CURLM_OK) {
        SetLastError(ERROR_INTERNET_INTERNAL_ERROR);
        return nullptr;
    }
    // The response has begun when its first bytes (or its end) arrived.
    while (!r->done && r->buffered.empty())
        Pump(*r);
    // A failure that comes after the first bytes were returned to the caller is reported by
    // InternetReadFile instead.
    if (r->done && r->result != CURLE_OK) {
        SetLastError(WinInetError(r->result));
        return nullptr;
    }
    Request* h = r.release();
    std::lock_guard guard(g_lock);
    Requests().insert(h);
    return h;
}

BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                      LPDWORD lpdwNumberOfBytesRead)
{
    if (lpdwNumberOfBytesRead != nullptr) *lpdwNumberOfBytesRead = 0;
    if (!IsRequest(hFile) || lpdwNumberOfBytesRead == nullptr ||
        (lpBuffer == nullptr && dwNumberOfBytesToRead > 0)) {
        SetLastError(lpdwNumberOfBytesRead == nullptr ? ERROR_INVALID_PARAMETER
                                                      : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto* r = static_cast<Request*>(hFile);
    while (r->buffered.empty() && !r->done)
        Pump(*r);
    // Held bytes go out before any transfer error is reported. A read may return less than asked:
    // with 3000 bytes held, a request for 8192 gets 3000, and this is not the end of the body.
    if (!r->buffered.empty()) {
        size_t n = std::min<size_t>(dwNumberOfBytesToRead, r->buffered.size());
        std::memcpy(lpBuffer, r->buffered.data(), n);
        r->buffered.erase(0, n);
        *lpdwNumberOfBytesRead = static_cast<DWORD>(n);
        return TRUE;
    }
    if (r->result != CURLE_OK) {
        SetLastError(WinInetError(r->result));
        return FALSE;
    }
    return TRUE;
}

BOOL InternetCloseHandle(HINTERNET hInternet)
{
    // The handle leaves its set under the lock, so a second close finds nothing and fails. The
    // deletion runs unlocked, so libcurl's cleanup does not hold up other handles. Closing a
    // session leaves its requests open.
    std::unique_lock guard(g_lock);
    if (Requests().erase(hInternet) != 0) {
        guard.unlock();
        delete static_cast<Request*>(hInternet);
        return TRUE;
    }
    if (Sessions().erase(hInternet) != 0) {
        guard.unlock();
        delete static_cast<Session*>(hInternet);
        return TRUE;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
