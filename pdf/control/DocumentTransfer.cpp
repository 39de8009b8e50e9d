/*
 * Moves documents between the web, the disk and the viewer window, and answers the header and
 * printer requests. A web open creates and locks a temporary file, downloads into it while window
 * messages are handled between steps, then goes through the same local open as an ordinary file.
 * The file and its lock pass to the caller only once the transfer has succeeded; until then they
 * are cleaned up here. A progress record owned by the window ties together the transfer, the
 * message loop and the canvas painting. An upload takes its file name from the address the
 * download stored in the window.
 */
#include "pdf/control/DocumentTransfer.h"

#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/control/PluginEvents.h"
#include "pdf/signing/HttpTransfer.h"
#include "pdf/signing/ProgressDialog.h"
#include "pdf/signing/ProgressDisplay.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/ViewerHooks.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinFile.h"
#include "platform/loader/LibLoader.h"
#include "platform/shell/Shell.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The strings held this way come from malloc-style helpers, so they must go through free and not
// the default delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using WStr = std::unique_ptr<WCHAR, FreeDeleter>;

// A page's text as UTF-8; none stays none.
std::optional<std::string> Utf8(const WCHAR* text)
{
    if (text == nullptr) return std::nullopt;
    return Utf16ToUtf8String(text);
}

// The pointer is good only while the optional lives, so callers keep the converted text in named
// locals across the whole transfer. Null means not given, which stays distinct from an empty
// string.
const char* Chars(const std::optional<std::string>& text)
{
    return text ? text->c_str() : nullptr;
}

// The download's progress, kept by the window while the canvas shows no document.
class DownloadProgress : public WindowDownloadProgress, public ProgressData {
public:
    // The step callback receives a plain ProgressData, and this is its way back to the window.
    WindowInfo* win = nullptr;
};

bool InViewer(const WindowInfo* win, HWND hwnd)
{
    // IsChild is false for the frame itself, so that is compared separately. Messages posted to
    // the thread have no window and never count as the viewer's.
    return hwnd != nullptr && (hwnd == win->hwndFrame || IsChild(win->hwndFrame, hwnd));
}

// Between the download's steps the window thread handles its messages: the progress is drawn,
// the page and the desktop stay alive. Escape in the viewer stops the download, and so does the
// viewer taken away by the page meanwhile.
bool HandleMessagesDuringDownload(ProgressData* progress)
{
    // The downcast holds because this callback is installed only on a DownloadProgress, in
    // OpenWebFileInTemp.
    const WindowInfo* win = static_cast<DownloadProgress*>(progress)->win;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // PeekMessageW has taken WM_QUIT off the queue; posting it again lets the outer
            // message loop end too once the download has stopped.
            PostQuitMessage(static_cast<int>(msg.wParam));
            return false;
        }
        // Escape pressed in a window outside the viewer's frame is dispatched as usual and the
        // download goes on.
        if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE && InViewer(win, msg.hwnd)) {
            TraceValueW(u"OpenWebFileInTemp", u"download", u"stopped with Escape");
            return false;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // Asked after the queue is drained, since a handler that just ran may have removed the viewer.
    // A window with no host object carries on.
    const auto* host = static_cast<const PluginEventHost*>(win->hostObject);
    return host == nullptr || !host->ViewerGone();
}

void PaintDownloadProgress(WindowInfo* win, HDC /*dc*/)
{
    PaintProgress(dynamic_cast<DownloadProgress*>(win->downloadProgress));
}

bool IsTokenChar(unsigned char c)
{
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower: 'A' 0x41 becomes 0x61. The neighbours stay
    // outside the range: '@' becomes 0x60 and '[' becomes 0x7B.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return c != 0 &&
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The download files of controls that ended without removing them (a killed program): "~TS"
// files of this user in the temporary folder that no control holds (one holds its file locked
// from its creation until its document goes) and nobody wrote for a minute.
void RemoveAbandonedDownloads()
{
    WStr folder(path::GetTempFilePath(nullptr));
    if (!folder) return;
    DIR* dir = opendir(Utf16ToUtf8String(folder.get()).c_str());
    if (dir == nullptr) return;
    const int fd = dirfd(dir);
    const time_t old = time(nullptr) - 60;
    while (const dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "~TS", 3) != 0) continue;
        // O_NOFOLLOW refuses a symbolic link of that name, and O_NONBLOCK keeps a FIFO from
        // hanging the open.
        const int file = openat(fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file < 0) continue;
        struct stat st {};
        // The age test protects a file just created and not yet locked, as those are separate
        // steps: at time 1000 a file written at 950 stays and one written at 930 may go. The
        // exclusive lock fails at once while a control holds its shared one.
        if (fstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            st.st_mtime < old && flock(file, LOCK_EX | LOCK_NB) == 0)
            unlinkat(fd, entry->d_name, 0);
        close(file);
    }
    closedir(dir);
}

} // namespace

ErrorCode OpenLocalFile(WindowInfo* win, const WCHAR* path)
{
    TraceHelper th(u"OpenLocalFile");
    TraceValueW(u"OpenLocalFile", u"path", path);
    // Tested up front so that a missing path returns its own system error; any failure of the load
    // below is reported as the single open code.
    if (!PathFileExistsW(path)) {
        const ErrorCode nResult = ConvertFailureLastError(GetLastError());
        TRACE_FAIL_W(u"OpenLocalFile", u"PathFileExistsW", u"!bResult", nResult);
        return nResult;
    }
    // The preferences may not exist yet, in which case no default passwords are offered. The
    // object must outlive the load, which uses its address.
    HwndPasswordUI pwdUI(win->hwndFrame,
                         gGlobalPrefs != nullptr ? gGlobalPrefs->DefaultPasswords : nullptr);
    LoadArgs args(path, win);
    args.showWin = true;
    args.forceReuse = false;
    args.isNewWindow = true;
    args.allowFailure = true;
    args.placeWindow = true;
    if (!LoadDocIntoWindow(args, &pwdUI, nullptr)) {
        TRACE_FAIL_W(u"OpenLocalFile", u"LoadDocIntoWindow", u"!loaded", CONTROL_E_OPEN_FAILED);
        return CONTROL_E_OPEN_FAILED;
    }
    TRACE_OK_W(u"OpenLocalFile", u"LoadDocIntoWindow");
    return VELM_OK;
}

HANDLE CreateTempFile(WCHAR* buffer, DWORD size)
{
    RemoveAbandonedDownloads();
    WStr path(path::GetTempFilePath(u"~TS"));
    if (!path) {
        TraceValueW(u"CreateTempFile", u"sp", u"CreateTempFile(): GetTempPath() failed");
        return nullptr;
    }
    str::CopyToBuf(buffer, size, path.get());
    // The path helper has already made the file, so CREATE_ALWAYS reopens it empty for writing.
    HANDLE file = CreateFileW(buffer, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Saved before the deletion, which may overwrite it; OpenWebFileInTemp turns this value
        // into its return code.
        const DWORD dwError = GetLastError();
        TraceValueW(u"CreateTempFile", u"sp", u"CreateTempFile(): CreateFile() failed");
        // A path cut by the buffer names another file: the one made is not left behind.
        DeleteFileW(path.get());
        SetLastError(dwError);
        return nullptr;
    }
    return file;
}

ErrorCode OpenWebFileInTemp(WindowInfo* win, const WCHAR* url, const WCHAR* cookie,
                            curl_slist* headers, const WCHAR* body, WCHAR* tempFile, int* hold)
{
    TraceHelper th(u"OpenWebFileInTemp");
    // Both outputs are set to none first, so every early return leaves the caller nothing to
    // delete or close.
    tempFile[0] = 0;
    *hold = -1;
    const std::optional<std::string> utf8Url = Utf8(url), utf8Cookie = Utf8(cookie),
                                     utf8Body = Utf8(body);
    WCHAR path[MAX_PATH] = {};
    HANDLE file = CreateTempFile(path, MAX_PATH);
    if (file == nullptr) {
        const ErrorCode nResult = ConvertFailureLastError(GetLastError());
        TRACE_FAIL_W(u"OpenWebFileInTemp", u"CreateTempFile", u"NULL == hTempFile", nResult);
        return nResult;
    }
    TraceValueW(u"OpenWebFileInTemp", u"The created cache file name is", path);
    // Held while the download runs and, after it, while the document is shown.
    int held = open(Utf16ToUtf8String(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // The lock belongs to this descriptor, so it outlasts the closing of the write handle. It is
    // shared, which is enough to defeat the exclusive lock RemoveAbandonedDownloads asks for. If
    // the open fails, the download continues without a lock.
    if (held >= 0) (void)flock(held, LOCK_SH | LOCK_NB);

    // A record left by an earlier download goes: the window owns one at a time.
    delete win->downloadProgress;
    auto* progress = new (std::nothrow) DownloadProgress();
    win->downloadProgress = progress;
    ErrorCode nResult = VELM_OK;
    if (progress == nullptr) {
        nResult = E_OUTOFMEMORY;
        TRACE_FAIL_W(u"OpenWebFileInTemp", u"new ProgressData", u"NULL == win->progressData",
                     nResult);
    } else {
        gPaintDownloadProgressHook = PaintDownloadProgress;
        progress->fDone = 0;
        progress->fPainted = -0.1f;
        progress->hWnd = win->hwndCanvas;
        progress->pwszMessage = TranslateString("Opening document in PalisorPDF...");
        progress->win = win;
        progress->pfnBetweenSteps = HandleMessagesDuringDownload;
        const int nCurlRet = http_get_file(Chars(utf8Url), Chars(utf8Cookie), headers,
                                           Chars(utf8Body), progress, 0, file);
        if (nCurlRet != 0) {
            // A stop by Escape and a network failure end in the same code. The file handle stays
            // set, which makes the end of the function delete the partial file.
            nResult = CONTROL_E_DOWNLOAD;
            TRACE_FAIL_W(u"OpenWebFileInTemp", u"http_get_file", u"0 != nCurlRet", nResult);
            progress->fDone = 0;
            progress->fPainted = -0.1f;
            progress->pwszMessage = TranslateString("Document downloading failed!");
            UpdateProgressDisplay(progress, 0.01f);
        } else {
            // The write handle is closed before the viewer opens the file, and the null tells the
            // clean-up at the end to leave the file alone.
            CloseHandle(file);
            file = nullptr;
            // Path and descriptor are handed over before the open, so the caller can remove the
            // file even if the open fails. The exchange leaves -1 in held, so the close at the end
            // does not drop the caller's lock.
            str::CopyToBuf(tempFile, MAX_PATH, path);
            *hold = std::exchange(held, -1);
            progress->fDone = 1.0f;
            progress->fPainted = 0;
            UpdateProgressDisplay(progress, 0.01f);
            str::ReplacePtr(&win->sourceUrl, url);
            nResult = OpenLocalFile(win, path);
            if (nResult != VELM_OK)
                TRACE_FAIL_W(u"OpenWebFileInTemp", u"OpenLocalFile", u"S_OK != hResult", nResult);
        }
    }
    // The handle is still set only when the progress record could not be allocated or the transfer
    // failed; a completed download skips this.
    if (file != nullptr) {
        CloseHandle(file);
        DeleteFileW(path);
    }
    if (held >= 0) close(held);
    return nResult;
}

ErrorCode UploadFile(WindowInfo* win, const WCHAR* url, const WCHAR* cookie, curl_slist* headers,
                     BSTR* response)
{
    TraceHelper th(u"UploadFile");
    *response = nullptr;
    WStr fileName(win->sourceUrl != nullptr ? url::GetFileName(win->sourceUrl) : nullptr);
    // With no source address, or no name obtained from it, the document's local file name is used.
    if (!fileName) fileName.reset(str::Dup(PathFileNamePart(win->loadedFilePath)));
    if (!fileName) {
        TRACE_FAIL_W(u"UploadFile", u"GetFileName", u"NULL == pszFileName", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    TraceValueW(u"UploadFile", u"file name", fileName.get());
    const ProgressUploadTexts texts{TranslateString("Document uploading..."),
                                    TranslateString("Document uploading failed!"),
                                    TranslateString("Document uploading completed!")};
    // Kept as named strings because the upload is given raw pointers into them, which must stay
    // good until it returns.
    const std::string utf8Url = Utf16ToUtf8String(url),
                      utf8Name = Utf16ToUtf8String(fileName.get()),
                      localPath = Utf16ToUtf8String(win->loadedFilePath);
    const std::optional<std::string> utf8Cookie = Utf8(cookie);
    char* answer = nullptr;
    const int nResult = UploadFileWithProgress(ZelvaneThisModule(), win->hwndCanvas, texts,
                                               utf8Url.c_str(), Chars(utf8Cookie), headers,
                                               localPath.c_str(), utf8Name.c_str(), &answer);
    // Owned before the result is looked at, so an answer that came with a failed upload is freed
    // as well.
    std::unique_ptr<char[]> owned(answer);
    if (nResult != 0) {
        TRACE_FAIL_W(u"UploadFile", u"http_post_file", u"0 != nCurlRet", CONTROL_E_UPLOAD);
        return CONTROL_E_UPLOAD;
    }
    // An empty answer is a success with *response left null, so callers must not take null for an
    // error.
    if (answer == nullptr || *answer == 0) return VELM_OK;
    const std::u16string text = Utf8ToUtf16String(answer);
    *response = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (*response == nullptr) {
        TRACE_FAIL_W(u"UploadFile", u"UTF8ToUTF16", u"FAILED(hResult)", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    return VELM_OK;
}

bool IsHttpHeaderLine(const char* line)
{
    if (line == nullptr) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(line);
    const unsigned char* name = p;
    // Stops at the terminating NUL too, since IsTokenChar refuses it, so the scan cannot run past
    // the text.
    while (IsTokenChar(*p))
        ++p;
    if (p == name || *p != ':') return false;
    bool value = false;
    // "X-Id: 7" passes: the blank is skipped and '7' counts as the value. "X-Id: " fails because
    // blanks alone are no value. Bytes from 0x80 up are accepted, so UTF-8 text may appear in a
    // value but not in a name.
    for (++p; *p != 0; ++p) {
        if (*p == '\t' || *p == ' ') continue;
        if (*p < 0x20 || *p == 0x7F) return false;
        value = true;
    }
    return value;
}

ErrorCode AddHttpRequestHeader(curl_slist** list, const WCHAR* header, size_t length)
{
    if (header == nullptr) return VELM_OK;
    const std::string line = Utf16ToUtf8String(std::u16string(header, length));
    // A NUL inside the page's text would hide the rest of it from the check.
    if (line.find('\0') != std::string::npos || !IsHttpHeaderLine(line.c_str())) {
        TRACE_FAIL_W(u"AddHttpRequestHeader", u"Check parameter(strHeader).",
                     u"!IsHttpHeaderLine(strHeader)", E_INVALIDARG);
        return E_INVALIDARG;
    }
    curl_slist* grown = curl_slist_append(*list, line.c_str());
    // On failure curl_slist_append returns null and leaves the old list intact, so *list is
    // replaced only after this check; otherwise the earlier headers would be lost and leaked.
    if (grown == nullptr) return E_OUTOFMEMORY;
    *list = grown;
    return VELM_OK;
}

ErrorCode GetDefaultPrinter(BSTR* name)
{
    *name = nullptr;
    WStr printer(GetDefaultPrinterName());
    if (!printer) {
        TRACE_FAIL_W(u"GetDefaultPrinter", u"Check default printer name.",
                     u"NULL == defaultPrinter", CONTROL_E_NO_PRINTER);
        return CONTROL_E_NO_PRINTER;
    }
    TraceValueW(u"GetDefaultPrinter", u"default printer", printer.get());
    *name = SysAllocString(printer.get());
    return *name != nullptr ? VELM_OK : E_OUTOFMEMORY;
}

ErrorCode GetAllPrinters(LONG nFlags, BSTR* names)
{
    *names = nullptr;
    // Any bit besides EXCLUDE_VIRTUAL_PRINTER is refused before the printers are listed.
    if ((nFlags & ~EXCLUDE_VIRTUAL_PRINTER) != 0) {
        TRACE_FAIL_W(u"GetAllPrinters", u"Check parameter(nFlags).",
                     u"(nFlags & ~EXCLUDE_VIRTUAL_PRINTER)", E_INVALIDARG);
        return E_INVALIDARG;
    }
    WStr printers(GetAllPrinterNames(static_cast<int>(nFlags)));
    if (!printers) {
        TRACE_FAIL_W(u"GetAllPrinters", u"Check printers name.", u"NULL == printerNames",
                     CONTROL_E_NO_PRINTER);
        return CONTROL_E_NO_PRINTER;
    }
    TraceValueW(u"GetAllPrinters", u"printers", printers.get());
    *names = SysAllocString(printers.get());
    // The caller owns this copy; the helper's buffer is freed on return.
    return *names != nullptr ? VELM_OK : E_OUTOFMEMORY;
}
