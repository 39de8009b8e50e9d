// HTTP and HTTPS transfers of the control over libcurl: documents downloaded into an open file,
// the current document uploaded as a form, and time-stamp queries. Every HTTPS connection has the
// server's chain checked against the user's certificate stores (cert_verify_callback) in place
// of OpenSSL's own store; host-name verification stays libcurl's.
#pragma once

#include "platform/core/WinTypes.h"

#include <atomic>
#include <curl/curl.h>
#include <openssl/x509.h>

// The progress of one transfer, shown in a window.
class ProgressData {
public:
    virtual ~ProgressData() = default;

    HWND hWnd = nullptr;                // repainted on progress; nothing painted while null
    const WCHAR* pwszMessage = nullptr; // the line above the bar, not owned
    float fDone = 0;                    // done / total; 0 while the total is below 1
    float fPainted = 0;                 // fDone at the last repaint
    DWORD dwTotal = 0;                  // bytes, low 32 bits
    DWORD dwDone = 0;
    // When set, the transfer ends at its next progress report, so that whoever runs it on
    // another thread can stop it without killing the thread.
    const std::atomic<bool>* pStop = nullptr;
    // When set, the transfer waits for the network in short steps on the calling thread and
    // calls this between them (a window thread handles its messages there); false ends the
    // transfer as stopped.
    bool (*pfnBetweenSteps)(ProgressData* pProgress) = nullptr;
};

// The connect timeout of every transfer, in milliseconds: 5000 until set; negative sets 5000.
void SetHttpConnectTimeout(LONG nMilliseconds);
LONG GetHttpConnectTimeout();

// How long a transfer may go with less than a kilobyte a second moving (nothing, or a byte now
// and then) before it is given up, in seconds: the setting ZELVANE_HTTP_STALL_SECONDS, else 30;
// a positive value set here wins (0 drops it).
void SetHttpStallSeconds(LONG nSeconds);
LONG GetHttpStallSeconds();
// The largest time-stamp response taken.
inline constexpr DWORD MAX_TIMESTAMP_RESPONSE = 1024 * 1024;
// The largest document downloaded (the setting ZELVANE_HTTP_DOWNLOAD_LIMIT, in bytes, may
// lower it) and the largest answer to an upload (ZELVANE_HTTP_RESPONSE_LIMIT likewise): a
// server that sends without end fills neither the disk nor the memory.
inline constexpr curl_off_t MAX_DOWNLOAD_SIZE = curl_off_t{512} * 1024 * 1024;
inline constexpr curl_off_t MAX_UPLOAD_RESPONSE = curl_off_t{4} * 1024 * 1024;
curl_off_t HttpSizeLimit(const char* pszSetting, curl_off_t nDefault);

// Statuses of the transfers besides libcurl's own codes.
inline constexpr int HTTP_E_INIT = 2;
inline constexpr int HTTP_E_UPLOAD_STATUS = 55;
inline constexpr int HTTP_E_DOWNLOAD_STATUS = 56;

// Downloads into hFile at its current end: a GET, or a POST of pszBody (strlen bytes) when
// given; up to 10 redirects. 0, HTTP_E_INIT, libcurl's code, or HTTP_E_DOWNLOAD_STATUS for a
// status outside 200-299 (CURLE_OPERATION_TIMEDOUT after the stall time without a byte,
// CURLE_FILESIZE_EXCEEDED or CURLE_WRITE_ERROR for a body above the download limit). On any
// failure the file is cut back to the length it had, so neither an error page nor half a
// document is left in it. dwCertData is unused.
int http_get_file(const char* pszUrl, const char* pszCookie, curl_slist* pHeaders,
                  const char* pszBody, ProgressData* pProgress, DWORD_PTR dwCertData, HANDLE hFile);
// Uploads the file at pszPath as the form part "fileupload" named pszFileName, of type
// "application/pdf"; redirects are not followed. 0 with the response body (NUL-terminated,
// delete[]), HTTP_E_INIT, libcurl's code (also for a form that cannot be built; the stall time
// and the answer's limit as for downloads), or HTTP_E_UPLOAD_STATUS for a status outside
// 200-299; no body on failure.
int http_post_file(const char* pszUrl, const char* pszCookie, curl_slist* pHeaders,
                   ProgressData* pProgress, DWORD_PTR dwCertData, const char* pszPath,
                   const char* pszFileName, char** ppszResponse);
// Posts a time-stamp query with the one header line. 0 with the body (delete[]),
// HTTP_E_INIT, libcurl's code (CURLE_OPERATION_TIMEDOUT after the stall time without
// progress, CURLE_WRITE_ERROR for a body above MAX_TIMESTAMP_RESPONSE) or HTTP_E_UPLOAD_STATUS.
int RequestTimeStampHttpPost(const char* pszUrl, DWORD_PTR dwUnused1, DWORD_PTR dwUnused2,
                             const char* pszHeader, const BYTE* pbRequest, DWORD cbRequest,
                             BYTE** ppbResponse, DWORD* pcbResponse);

// "Invalid CA" in the verify-code numbering the check reports; OpenSSL 3 has moved its own
// constant of that name elsewhere.
inline constexpr int VERIFY_E_INVALID_CA = 24;

// The server-certificate check of every HTTPS transfer: 1 accepts, 0 rejects with the X.509
// error set in the context (50 application failure, 10 expired, 23 revoked, 7 signature, 24
// untrusted root, 27 incomplete chain).
int cert_verify_callback(X509_STORE_CTX* pContext, void* pArg);
// The X.509 code the last check on this thread ended with (0: accepted or none ran).
int LastServerCertificateCheck();

// Repaints the progress window when the done fraction went back or advanced by at least fStep.
void UpdateProgressDisplay(ProgressData* pProgress, float fStep);
