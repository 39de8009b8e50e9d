/*
 * Runs blocking HTTP and HTTPS transfers over libcurl: a download, a form upload and a time-stamp
 * query. Each of the three takes a handle from NewTransfer, adds its own options and a callback
 * for the body, and passes it to Perform, which turns a status outside the 200s into the fault
 * code it was given. During a TLS handshake libcurl calls InstallCertificateCheck, which has
 * OpenSSL ask cert_verify_callback; the verdict stays in a thread-local that
 * LastServerCertificateCheck reads on the same thread afterwards. Buffers and objects given to
 * libcurl by pointer have to live until Perform returns.
 */
#include "pdf/signing/HttpTransfer.h"

#include "pdf/signing/CertConvert.h"
#include "platform/core/LastError.h"
#include "platform/core/WinFile.h"
#include "platform/crypt/CertChain.h"
#include "platform/crypt/CryptHandles.h"
#include "platform/trace/DebugOutput.h"
#include "platform/ui/WinUser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <new>
#include <openssl/ssl.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr LONG kDefaultConnectTimeoutMs = 5000;
constexpr LONG kDefaultStallSeconds = 30;
constexpr long kMaxRedirects = 10;
constexpr float kProgressStep = 0.01f;
// The rate below which a transfer counts as stalled.
constexpr long kStallBytesPerSecond = 1024;
// How long a transfer run in steps waits for the network before the caller's turn.
constexpr int kStepMs = 50;

// Atomic because a setter may run on one thread while another sets up a transfer. NewTransfer
// copies the values into its handle, so a later change does not alter the libcurl limits of a
// transfer already set up.
std::atomic<LONG> g_connectTimeoutMs{kDefaultConnectTimeoutMs};
// 0 means that no value was set, which sends GetHttpStallSeconds on to the environment and then to
// the default.
std::atomic<LONG> g_stallSeconds{0};

// A positive number the setting holds, else 0.
long long PositiveSetting(const char* pszSetting)
{
    const char* text = std::getenv(pszSetting);
    if (text == nullptr) return 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // The whole text has to be a number: "30" gives 30, while "30s", an empty string and "-5" give
    // 0. A number too large comes back from strtoll as the largest long long, so callers have to
    // apply an upper bound of their own.
    return end != text && *end == 0 && value > 0 ? value : 0;
}
// Per thread, so that transfers running side by side do not overwrite each other's verdict.
// Perform resets it before a transfer starts, so a plain http transfer leaves X509_V_OK here.
thread_local int t_lastCheck = X509_V_OK;

// Usages a server certificate may carry: server authentication and the two gated-crypto ones.
char kServerAuthUsage[] = "1.3.6.1.5.5.7.3.1";
char kServerGatedCryptoUsage[] = "1.3.6.1.4.1.311.10.3.3";
char kNetscapeGatedCryptoUsage[] = "2.16.840.1.113730.4.1";

// The format has to take a long first and may then take a string; a format without the second
// simply leaves the text unused. Lines beyond 511 characters are cut.
void Trace(const char* format, long value, const char* text = "")
{
    char line[512];
    std::snprintf(line, sizeof line, format, value, text);
    OutputDebugStringA(line);
}

struct EasyCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;

struct ChainFree {
    void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// libssl is mapped by libcurl, which alone needs it, once a transfer starts; the function is
// looked up there rather than linked, so that programs which never talk to the network do not
// map and relocate libssl at start. Only a library already loaded is asked, never one found
// along a search path.
using SetVerifyCallback = decltype(&SSL_CTX_set_cert_verify_callback);

// The result of the first call is kept for the life of the process, a null one included. That
// first call therefore has to come once libcurl has loaded libssl, as it does from the SSL context
// callback; an earlier call would make each later HTTPS transfer fail.
SetVerifyCallback FindSetVerifyCallback()
{
    static const SetVerifyCallback found = []() -> SetVerifyCallback {
        // The handle is never closed, so the reference it holds keeps libssl mapped for as long as
        // the cached pointer may be used.
        void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD);
        if (ssl == nullptr) return nullptr;
        return reinterpret_cast<SetVerifyCallback>(dlsym(ssl, "SSL_CTX_set_cert_verify_callback"));
    }();
    return found;
}

// Without the check no connection is made: a server left unchecked is worse than no answer.
CURLcode InstallCertificateCheck(CURL* /*curl*/, void* sslContext, void* /*data*/)
{
    const SetVerifyCallback setCallback = FindSetVerifyCallback();
    if (setCallback == nullptr) return CURLE_SSL_CERTPROBLEM;
    // This replaces OpenSSL's chain verification as a whole, so the return value of
    // cert_verify_callback alone decides whether the chain is accepted.
    setCallback(static_cast<SSL_CTX*>(sslContext), cert_verify_callback, nullptr);
    return CURLE_OK;
}

// The settings every transfer shares. Only http and https are spoken, also after a redirect:
// the URL comes from a web page and must not reach local files or other protocols.
EasyPtr NewTransfer(const char* pszUrl)
{
    static std::once_flag once;
    // Global initialisation has to happen once, before the first easy handle, even when two
    // threads start their first transfers together.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
    EasyPtr curl(curl_easy_init());
    if (!curl) return curl;
    curl_easy_setopt(curl.get(), CURLOPT_URL, pszUrl);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which would disturb a program that
    // transfers on several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(GetHttpConnectTimeout()));
    curl_easy_setopt(curl.get(), CURLOPT_SSL_CTX_FUNCTION, InstallCertificateCheck);
    // A server that stops sending, or sends a byte now and then, must not hold the caller (or
    // the document it signs) for ever: below this rate for the stall time, the transfer ends.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(GetHttpStallSeconds()));
    return curl;
}

// The transfer in steps of the network's waits, the caller's function between them.
CURLcode PerformInSteps(CURL* curl, ProgressData* progress)
{
    using MultiPtr = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
    // The multi handle is released on return, after the easy handle has been taken out of it
    // below; the easy handle itself still belongs to the caller.
    MultiPtr multi(curl_multi_init(), curl_multi_cleanup);
    if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode code = CURLE_OK;
    // Starting at 1 enters the loop once; curl_multi_perform then sets the number of transfers
    // still going. The poll returns early on network activity, so kStepMs is the longest wait
    // between two calls of pfnBetweenSteps, not a fixed interval. The function is not called any
    // more once the transfer has ended.
    for (int running = 1; running != 0;) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK ||
            (running != 0 &&
             curl_multi_poll(multi.get(), nullptr, 0, kStepMs, nullptr) != CURLM_OK)) {
            code = CURLE_RECV_ERROR;
            break;
        }
        if (running != 0 && !progress->pfnBetweenSteps(progress)) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
    }
    if (code == CURLE_OK) {
        int left = 0;
        // The end of the loop only says that the transfer is over; whether it succeeded is in this
        // message. Its result has to be copied out before curl_multi_remove_handle, which
        // invalidates the message.
        const CURLMsg* done = curl_multi_info_read(multi.get(), &left);
        code = done != nullptr && done->msg == CURLMSG_DONE ? done->data.result : CURLE_RECV_ERROR;
    }
    curl_multi_remove_handle(multi.get(), curl);
    return code;
}

// Runs the transfer; 0, libcurl's code, or statusFault for a status outside 200-299.
int Perform(CURL* curl, int statusFault, ProgressData* progress = nullptr)
{
    // Clears the verdict of an earlier transfer on this thread, which would otherwise be taken for
    // this one's.
    t_lastCheck = X509_V_OK;
    const CURLcode code = progress != nullptr && progress->pfnBetweenSteps != nullptr
                              ? PerformInSteps(curl, progress)
                              : curl_easy_perform(curl);
    if (code != CURLE_OK) {
        Trace("curl_easy_perform() failed[%ld]:%s.", code, curl_easy_strerror(code));
        return code;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    Trace("response code:%ld", status);
    // libcurl counts an answer such as 404 as a completed transfer, so the status has to be looked
    // at separately. With the upload's statusFault a 404 gives 55, while a 204 gives 0.
    return status >= 200 && status <= 299 ? 0 : statusFault;
}

// Shared between http_get_file and its write callback; it lives on the caller's stack for the
// length of the transfer.
struct Download {
    HANDLE file;
    curl_off_t left; // bytes the limit still allows
};

// A return value other than the block's length makes libcurl end the transfer with
// CURLE_WRITE_ERROR, so 0 serves as the failure result.
size_t WriteToFileCallback(char* data, size_t size, size_t count, void* user)
{
    auto* download = static_cast<Download*>(user);
    DWORD written = 0;
    const size_t length = size * count;
    // Counting here keeps the limit even when the server announces no length. With 1000 bytes
    // left, a block of 1200 is refused whole and none of it is written.
    if (static_cast<curl_off_t>(length) > download->left) {
        Trace("The document is larger than %ld bytes", static_cast<long>(download->left));
        return 0;
    }
    download->left -= static_cast<curl_off_t>(length);
    if (!WriteFile(download->file, data, static_cast<DWORD>(length), &written, nullptr) ||
        written != length) {
        Trace("WriteFile Failed! ErrorCode = %ld", static_cast<long>(GetLastError()));
        return 0;
    }
    return written;
}

struct Response {
    std::vector<char> body;
    size_t limit = SIZE_MAX;
};

size_t ResponseWriteCallback(char* data, size_t size, size_t count, void* user)
{
    auto* response = static_cast<Response*>(user);
    const size_t length = size * count;
    // The subtraction cannot wrap, since the body never grows past the limit. Adding the length to
    // the size instead could overflow when the limit is SIZE_MAX.
    if (length > response->limit - response->body.size()) return 0;
    try {
        response->body.insert(response->body.end(), data, data + length);
    } catch (const std::bad_alloc&) {
        // The exception must not travel through libcurl's C code, so running out of memory becomes
        // a refused block.
        return 0;
    }
    return length;
}

// Called by libcurl during the transfer; 1 ends it with CURLE_ABORTED_BY_CALLBACK. The fraction is
// taken from the full 64-bit counts, so it stays right above 4 GB, where dwTotal and dwDone wrap.
// 256 of 1024 bytes gives 0.25; an unknown total arrives as 0 and gives 0.
int ReportProgress(ProgressData* progress, curl_off_t total, curl_off_t done)
{
    // Without a record there is nothing to show, and no reason to give the transfer up.
    if (progress == nullptr) return 0;
    if (progress->pStop != nullptr && progress->pStop->load()) return 1;
    progress->dwTotal = static_cast<DWORD>(total);
    progress->dwDone = static_cast<DWORD>(done);
    progress->fDone = total >= 1 ? static_cast<float>(done) / static_cast<float>(total) : 0.0f;
    UpdateProgressDisplay(progress, kProgressStep);
    return 0;
}

int DownloadProgressCallback(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t,
                             curl_off_t)
{
    return ReportProgress(static_cast<ProgressData*>(user), dltotal, dlnow);
}

// An upload also receives an answer, so this takes the sending pair of counts and leaves the
// receiving pair aside.
int UploadProgressCallback(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow)
{
    return ReportProgress(static_cast<ProgressData*>(user), ultotal, ulnow);
}

void WatchProgress(CURL* curl, curl_xferinfo_callback callback, ProgressData* progress)
{
    // libcurl calls the progress function only when NOPROGRESS is switched off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, callback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, progress);
}

// Several status bits may be set at once, and the first match decides what is reported: a chain
// that is both expired and ends in an untrusted root gives the expired code, not
// VERIFY_E_INVALID_CA. Bits without a case of their own still reject, as an application failure.
int StatusOfChain(DWORD status)
{
    if (status == CERT_TRUST_NO_ERROR) return X509_V_OK;
    if ((status & (CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED)) != 0)
        return X509_V_ERR_CERT_HAS_EXPIRED;
    if ((status & (CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_OFFLINE_REVOCATION)) != 0)
        return X509_V_ERR_CERT_REVOKED;
    if ((status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    if ((status & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0) return VERIFY_E_INVALID_CA;
    if ((status & CERT_TRUST_IS_PARTIAL_CHAIN) != 0) return X509_V_ERR_CERT_UNTRUSTED;
    return X509_V_ERR_APPLICATION_VERIFICATION;
}

// Rebuilds the server's chain with CryptoAPI instead of OpenSSL. The certificates the server sent
// go in as an additional store, from which missing intermediates can be taken; being sent does not
// make them trusted. A certificate that cannot be converted, or a chain that cannot be built,
// counts as an application failure and so rejects.
int CheckServerChain(X509_STORE_CTX* context)
{
    X509* server = X509_STORE_CTX_get0_cert(context);
    PCCERT_CONTEXT cert = nullptr;
    if (X509ToCertContext(server, &cert) != 0) return X509_V_ERR_APPLICATION_VERIFICATION;
    CertContextPtr ownedCert(cert);
    HCERTSTORE sent = nullptr;
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(context); chain != nullptr)
        X509StackToCertStore(chain, &sent);
    CertStorePtr ownedSent(sent);

    LPSTR usages[] = {kServerAuthUsage, kServerGatedCryptoUsage, kNetscapeGatedCryptoUsage};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    // With OR, one of the three usages is enough; AND would demand all of them from each server.
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    para.RequestedUsage.Usage.cUsageIdentifier = sizeof usages / sizeof usages[0];
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    para.dwUrlRetrievalTimeout = static_cast<DWORD>(GetHttpConnectTimeout());
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(HCCE_CURRENT_USER, cert, nullptr, sent, &para, 0, nullptr, &chain))
        return X509_V_ERR_APPLICATION_VERIFICATION;
    ChainPtr ownedChain(chain);
    // CertGetCertificateChain also succeeds for a chain that is not trusted, so the verdict has to
    // come from the trust status.
    return StatusOfChain(chain->TrustStatus.dwErrorStatus);
}

} // namespace

void SetHttpConnectTimeout(LONG nMilliseconds)
{
    // 0 is kept as given, and libcurl takes a connect timeout of 0 as its own built-in default,
    // not as no wait at all.
    g_connectTimeoutMs = nMilliseconds < 0 ? kDefaultConnectTimeoutMs : nMilliseconds;
}

LONG GetHttpConnectTimeout()
{
    return g_connectTimeoutMs;
}

void SetHttpStallSeconds(LONG nSeconds)
{
    g_stallSeconds = nSeconds > 0 ? nSeconds : 0;
}

LONG GetHttpStallSeconds()
{
    if (const LONG set = g_stallSeconds; set > 0) return set;
    const long long setting = PositiveSetting("ZELVANE_HTTP_STALL_SECONDS");
    // Accepts 1 to 86399, just under a day. "120" gives 120, while "86400" or "abc" falls back to
    // 30.
    return setting > 0 && setting < 86400 ? static_cast<LONG>(setting) : kDefaultStallSeconds;
}

curl_off_t HttpSizeLimit(const char* pszSetting, curl_off_t nDefault)
{
    const long long setting = PositiveSetting(pszSetting);
    // The setting can only lower the limit: with a default of 1000, "400" gives 400, while "5000"
    // and unreadable text both give 1000.
    return setting > 0 && setting < nDefault ? static_cast<curl_off_t>(setting) : nDefault;
}

int LastServerCertificateCheck()
{
    return t_lastCheck;
}

int cert_verify_callback(X509_STORE_CTX* pContext, void* /*pArg*/)
{
    if (pContext == nullptr || X509_STORE_CTX_get0_cert(pContext) == nullptr) {
        OutputDebugStringA("cert_verify_callback() invalid parameter!");
        t_lastCheck = X509_V_ERR_APPLICATION_VERIFICATION;
        if (pContext != nullptr) X509_STORE_CTX_set_error(pContext, t_lastCheck);
        return 0;
    }
    char subject[512] = {};
    X509_NAME_oneline(X509_get_subject_name(X509_STORE_CTX_get0_cert(pContext)), subject,
                      sizeof subject);
    OutputDebugStringA(("Server cert subject=[" + std::string(subject) + "]").c_str());
    t_lastCheck = CheckServerChain(pContext);
    // The code is also put into the context, so that libcurl can report why the handshake was
    // refused.
    X509_STORE_CTX_set_error(pContext, t_lastCheck);
    return t_lastCheck == X509_V_OK ? 1 : 0;
}

void UpdateProgressDisplay(ProgressData* pProgress, float fStep)
{
    if (pProgress == nullptr || pProgress->hWnd == nullptr) return;
    // The first test covers a fraction that falls, as when a record is used again for a new
    // transfer. Otherwise, with a step of 0.01 and a last repaint at 0.50, nothing is painted
    // until about 0.51, which spares a repaint for each block received.
    if (pProgress->fDone < pProgress->fPainted || pProgress->fDone - pProgress->fPainted >= fStep) {
        InvalidateRect(pProgress->hWnd, nullptr, FALSE);
        // Paints at once instead of waiting for the message loop, which may be held up by the
        // transfer on this very thread.
        UpdateWindow(pProgress->hWnd);
        pProgress->fPainted = pProgress->fDone;
    }
}

int http_get_file(const char* pszUrl, const char* pszCookie, curl_slist* pHeaders,
                  const char* pszBody, ProgressData* pProgress, DWORD_PTR /*dwCertData*/,
                  HANDLE hFile)
{
    const int fd = FileDescriptorOfHandle(hFile);
    // Remembers the length to return to on failure. A handle without a descriptor, or one that
    // cannot seek, is turned away before any connection is made.
    const off_t start = fd >= 0 ? lseek(fd, 0, SEEK_END) : -1;
    if (start < 0) return CURLE_WRITE_ERROR;
    EasyPtr curl = NewTransfer(pszUrl);
    if (!curl) return HTTP_E_INIT;
    curl_easy_setopt(curl.get(), CURLOPT_COOKIE, pszCookie);
    if (pHeaders != nullptr) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, pHeaders);
    if (pszBody != nullptr) {
        curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
        // libcurl keeps only the pointer, so pszBody has to stay valid until Perform returns.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, pszBody);
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(strlen(pszBody)));
    }
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, kMaxRedirects);
    Download download{hFile, HttpSizeLimit("ZELVANE_HTTP_DOWNLOAD_LIMIT", MAX_DOWNLOAD_SIZE)};
    // A length announced above the limit fails before anything is written.
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, download.left);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, WriteToFileCallback);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &download);
    WatchProgress(curl.get(), DownloadProgressCallback, pProgress);
    const int result = Perform(curl.get(), HTTP_E_DOWNLOAD_STATUS, pProgress);
    // The body of an error answer has gone into the file by the time the status is known, so the
    // file is cut back here. ftruncate does not move the file position, hence the seek: if a file
    // of 100 bytes received 40 more, the next write would otherwise start at 140 and leave a gap.
    if (result != 0 && (ftruncate(fd, start) != 0 || lseek(fd, start, SEEK_SET) != start))
        Trace("Cutting the download back failed! ErrorCode = %ld", errno);
    return result;
}

int http_post_file(const char* pszUrl, const char* pszCookie, curl_slist* pHeaders,
                   ProgressData* pProgress, DWORD_PTR /*dwCertData*/, const char* pszPath,
                   const char* pszFileName, char** ppszResponse)
{
    if (ppszResponse == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    *ppszResponse = nullptr;
    EasyPtr curl = NewTransfer(pszUrl);
    if (!curl) return HTTP_E_INIT;
    if (pszCookie != nullptr) curl_easy_setopt(curl.get(), CURLOPT_COOKIE, pszCookie);
    if (pHeaders != nullptr) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, pHeaders);

    // The handle refers to the form without owning it, so the form has to outlive Perform.
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(curl_mime_init(curl.get()),
                                                               curl_mime_free);
    curl_mimepart* part = form ? curl_mime_addpart(form.get()) : nullptr;
    if (part == nullptr) return CURLE_OUT_OF_MEMORY;
    CURLcode code = curl_mime_name(part, "fileupload");
    if (code == CURLE_OK) code = curl_mime_filedata(part, pszPath);
    // Has to follow curl_mime_filedata, which sets the part's file name to the last component of
    // pszPath; in the other order pszFileName would be overwritten.
    if (code == CURLE_OK) code = curl_mime_filename(part, pszFileName);
    if (code == CURLE_OK) code = curl_mime_type(part, "application/pdf");
    if (code != CURLE_OK) return code;
    curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, form.get());

    Response response;
    response.limit =
        static_cast<size_t>(HttpSizeLimit("ZELVANE_HTTP_RESPONSE_LIMIT", MAX_UPLOAD_RESPONSE));
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(response.limit));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, ResponseWriteCallback);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
    WatchProgress(curl.get(), UploadProgressCallback, pProgress);
    const int result = Perform(curl.get(), HTTP_E_UPLOAD_STATUS, pProgress);
    if (result != 0) return result;
    // One byte more for the terminator, so an empty answer becomes an empty string and not a null
    // pointer. The body is copied into a new[] array because the caller frees it with delete[].
    auto* body = new (std::nothrow) char[response.body.size() + 1];
    if (body == nullptr) return CURLE_OUT_OF_MEMORY;
    if (!response.body.empty()) std::memcpy(body, response.body.data(), response.body.size());
    body[response.body.size()] = '\0';
    *ppszResponse = body;
    return 0;
}

int RequestTimeStampHttpPost(const char* pszUrl, DWORD_PTR /*dwUnused1*/, DWORD_PTR /*dwUnused2*/,
                             const char* pszHeader, const BYTE* pbRequest, DWORD cbRequest,
                             BYTE** ppbResponse, DWORD* pcbResponse)
{
    // Both outputs are cleared before anything can fail, so a caller sees null and 0 after each
    // later error.
    if (ppbResponse == nullptr || pcbResponse == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    *ppbResponse = nullptr;
    *pcbResponse = 0;
    EasyPtr curl = NewTransfer(pszUrl);
    if (!curl) return HTTP_E_INIT;
    // The list is kept by pointer like the request bytes, and both have to last until Perform
    // returns.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, pszHeader), curl_slist_free_all);
    if (!headers) return CURLE_OUT_OF_MEMORY;
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, pbRequest);
    // The query is binary and may contain zero bytes; without an explicit size libcurl would
    // measure it with strlen and send it short.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(cbRequest));
    Response response;
    response.limit = MAX_TIMESTAMP_RESPONSE;
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, ResponseWriteCallback);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
    // Without a progress record this runs through curl_easy_perform in one blocking call.
    // Redirects are not followed here, so a 302 comes back as HTTP_E_UPLOAD_STATUS.
    const int result = Perform(curl.get(), HTTP_E_UPLOAD_STATUS);
    if (result != 0) return result;
    auto* body = new (std::nothrow) BYTE[response.body.size() + 1];
    if (body == nullptr) return CURLE_OUT_OF_MEMORY;
    if (!response.body.empty()) std::memcpy(body, response.body.data(), response.body.size());
    // The closing zero is not counted in *pcbResponse. The size fits a DWORD because the callback
    // holds the body to MAX_TIMESTAMP_RESPONSE.
    body[response.body.size()] = 0;
    *ppbResponse = body;
    *pcbResponse = static_cast<DWORD>(response.body.size());
    return 0;
}
