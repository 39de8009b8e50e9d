/*
 * Asks a web address for the latest version number and offers the download page when that number
 * is higher than the running one. CheckForUpdateAsync starts an HttpRequest with an
 * UpdateDownloadTask as its callback. Callback stores the finished request and posts the task, and
 * Execute then parses the reply, compares it and shows the dialog on the window thread. The
 * version to skip and the time of the last check are kept in gGlobalPrefs.
 */
#include "pdf/viewer/UpdateCheck.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/signing/ViewerDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/ViewerHooks.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinTime.h"
#include "platform/registry/Registry.h"

#include <cstdlib>
#include <cstring>
#include <memory>

bool (*gOpenDownloadPage)(const WCHAR* url) = LaunchBrowser;

namespace {

constexpr size_t kMaxVersionLen = 32;

bool IsWebAddress(const WCHAR* url)
{
    return str::StartsWithI(url, u"http://") || str::StartsWithI(url, u"https://");
}

} // namespace

std::u16string GetUpdateCheckUrl()
{
    std::unique_ptr<WCHAR, decltype(&free)> configured(
        ReadRegStr(HKEY_CURRENT_USER, kUpdateCheckRegKey, kUpdateCheckUrlValue), &free);
    // A missing value or another scheme falls back to the built-in address, which is returned as
    // it stands.
    if (!configured || !IsWebAddress(configured.get())) return std::u16string(kUpdateInfoUrl);
    std::u16string url(configured.get());
    const size_t hash = url.find(u'#');
    if (hash != std::u16string::npos) url.erase(hash);
    url += url.find(u'?') == std::u16string::npos ? u"?" : u"&";
    url += u"v=3.2.1.0";
    return url;
}

std::string ParseLatestVersion(const char* text, size_t len)
{
    if (text == nullptr) return std::string();
    // The text may lack a terminating null, so len bounds the scan; an earlier null ends it.
    std::string line(text, strnlen(text, len));
    const size_t eol = line.find_first_of("\r\n");
    if (eol != std::string::npos) line.erase(eol);
    const size_t first = line.find_first_not_of(" \t");
    const size_t last = line.find_last_not_of(" \t");
    // A blank line must leave here, because front() and back() below need at least one character.
    // " 3.3 \r\nnotes" gives "3.3", while "3.3b" and "3.3." give an empty string.
    if (first == std::string::npos) return std::string();
    line = line.substr(first, last - first + 1);
    if (line.size() > kMaxVersionLen || line.front() == '.' || line.back() == '.')
        return std::string();
    for (char c : line)
        if ((c < '0' || c > '9') && c != '.') return std::string();
    return line;
}

bool CheckForUpdateAsync(HWND owner)
{
    if (gPluginMode || !HasPermission(Perm_InternetAccess)) return false;
    auto* task = new UpdateDownloadTask(owner);
    const std::u16string url = GetUpdateCheckUrl();
    // The request runs on its thread and hands itself to the task, which deletes it; the task
    // cannot run before this returns to the window thread's loop.
    auto* request = new HttpRequest(task, url.c_str());
    if (request->hThread == nullptr) {
        // Without a thread no callback will come to post the task, so both objects are freed here.
        delete request;
        delete task;
        return false;
    }
    if (gGlobalPrefs != nullptr) GetSystemTimeAsFileTime(&gGlobalPrefs->TimeOfLastUpdateCheck);
    return true;
}

bool CheckForUpdateAsync(WindowInfo* win)
{
    return CheckForUpdateAsync(win != nullptr ? win->hwndFrame : nullptr);
}

UpdateDownloadTask::UpdateDownloadTask(HWND owner) : m_owner(owner)
{
    name = "UpdateDownloadTask";
}

UpdateDownloadTask::~UpdateDownloadTask()
{
    // Still null if no callback came, which delete accepts.
    delete m_request;
}

void UpdateDownloadTask::Callback(HttpRequest* request)
{
    // Stored before posting, as Execute may run on the window thread as soon as the task is
    // queued.
    m_request = request;
    uitask::Post(this);
}

void UpdateDownloadTask::Execute()
{
    // A window closed meanwhile is not asked about.
    if (m_request == nullptr || m_request->error != 0 || m_request->data == nullptr) return;
    if (m_owner != nullptr && !IsWindow(m_owner)) return;
    const std::string latest =
        ParseLatestVersion(m_request->data->LendData(), m_request->data->Size());
    if (latest.empty() || CompareVersionWithCurrent(latest.c_str()) <= 0) return;
    std::unique_ptr<WCHAR, decltype(&free)> version(str::ToWide(latest.c_str(), CP_UTF8), &free);
    if (!version || gGlobalPrefs == nullptr) return;
    // The skip is matched as text, so a skipped "3.3" does not silence "3.3.0".
    if (gGlobalPrefs->VersionToSkip != nullptr &&
        str::Eq(gGlobalPrefs->VersionToSkip, version.get()))
        return;
    bool skip = false;
    const INT_PTR answer = Dialog_NewVersionAvailable(m_owner, u"3.2.1.0", version.get(), &skip);
    // Saved whatever the answer was, and before the browser is opened.
    if (skip) {
        str::ReplacePtr(&gGlobalPrefs->VersionToSkip, version.get());
        gSavePrefsHook();
    }
    if (answer == IDYES) gOpenDownloadPage(kDownloadPageUrl);
}
