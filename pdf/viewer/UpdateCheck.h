// The check for a newer release: the site's latest-version text fetched on a thread of its own,
// compared on the window thread with the running version, and dialog 135 when it is newer and
// not the one the user chose to skip.
#pragma once

#include "pdf/base/HttpUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "platform/core/WinTypes.h"

#include <string>

class WindowInfo;

// Where the check asks when the setting below does not say otherwise; "v" carries the running
// version.
inline constexpr const WCHAR* kUpdateCheckRegKey =
    u"Software\\AppDataLow\\Software\\PalisorPDF.Zozizuvi";
inline constexpr const WCHAR* kUpdateCheckUrlValue = u"UpdateCheckUrl";
inline constexpr const WCHAR* kDownloadPageUrl = u"https://zelvane.example/pdfviewer/download.html";

// The address of the latest-version text: the REG_SZ value "UpdateCheckUrl" under
// HKEY_CURRENT_USER kUpdateCheckRegKey when it is an http or https address, else the site's;
// "v=3.2.1.0" is added to its query.
std::u16string GetUpdateCheckUrl();
// The version a latest-version text names: its first line without surrounding blanks, when it
// is made of digits and dots only (at most 32 of them); else empty.
std::string ParseLatestVersion(const char* text, size_t len);

// With InternetAccess and outside plug-in mode: starts the download for the window (its frame
// owns the dialog) and notes the time in TimeOfLastUpdateCheck; else nothing. Whether a request
// was started.
bool CheckForUpdateAsync(WindowInfo* win);
// The same for a window that is no viewer window (the e-book window's frame).
bool CheckForUpdateAsync(HWND owner);

// Brings the finished download to the window thread and tells the user of a newer version.
class UpdateDownloadTask : public UITask, public HttpReqCallback {
public:
    explicit UpdateDownloadTask(HWND owner);
    ~UpdateDownloadTask() override;
    void Execute() override;
    // Download thread: keeps the request and posts the task.
    void Callback(HttpRequest* request) override;

private:
    HWND m_owner;
    HttpRequest* m_request = nullptr;
};

// Opens the download page ("Download" in dialog 135); a test may replace it.
extern bool (*gOpenDownloadPage)(const WCHAR* url);
