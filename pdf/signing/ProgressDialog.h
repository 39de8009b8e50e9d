// A small modal window that shows a transfer's progress while a worker thread runs it, and
// closes with the worker's result. The person cannot close it: it goes when the work is done.
#pragma once

#include "pdf/signing/HttpTransfer.h"
#include "platform/core/WinTypes.h"
#include "platform/ui/WinUser.h"

#include <atomic>

// The dialog template: a borderless pop-up over the parent that holds nothing but the painting.
inline constexpr UINT IDD_PROGRESS = 152;
// Posted by the worker thread to the dialog, with the worker's result in wParam.
inline constexpr UINT WM_PROGRESS_DONE = WM_USER + 1000;
// DoModal's result when the worker thread cannot be started.
inline constexpr INT_PTR PROGRESS_E_NO_THREAD = 3;
// The worker's result when it was stopped before it began.
inline constexpr DWORD PROGRESS_E_STOPPED = 0x80004005;
// The dialog is made see-through to this constant alpha.
inline constexpr BYTE PROGRESS_DIALOG_ALPHA = 240;

struct ProgressWorkerState;
// Runs on the worker thread; the result ends the dialog. A transfer given state->progress stops
// at its next progress report once the dialog is being torn down.
using ProgressWorker = DWORD (*)(ProgressWorkerState* pState);

// What the dialog's thread and the worker thread share.
struct ProgressWorkerState {
    std::atomic<bool> bRunning{false};
    std::atomic<bool> bStop{false};
    ProgressData progress; // its window is the dialog
    ProgressWorker pfnWorker = nullptr;
    void* pParam = nullptr;
};

class CProgressDialog {
public:
    CProgressDialog(HINSTANCE hInstance, UINT uTemplateId, HWND hParent, ProgressWorker pfnWorker,
                    void* pParam);
    // Stops a worker that is still running and waits for its thread to end.
    virtual ~CProgressDialog();
    CProgressDialog(const CProgressDialog&) = delete;
    CProgressDialog& operator=(const CProgressDialog&) = delete;

    // The worker's result; PROGRESS_E_NO_THREAD when its thread cannot be started, -1 when the
    // template cannot be loaded, or whatever ended the dialog from outside.
    INT_PTR DoModal();
    // Asks the worker to stop (a transfer gives up at its next progress report) and joins its
    // thread. A thread is never killed: it may hold the heap's, OpenSSL's or libcurl's locks.
    void StopWorker();

    // How long the final state stays on screen before the dialog closes (1000 ms by default).
    void SetCloseDelay(DWORD dwMilliseconds) { m_dwCloseDelay = dwMilliseconds; }

private:
    static INT_PTR ProgressDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    static DWORD ProgressWorkerThread(LPVOID lpParam);
    BOOL OnInitDialog(HWND hDlg);

    HINSTANCE m_hInstance;
    UINT m_uTemplateId;
    HWND m_hParent;
    HANDLE m_hThread = nullptr;
    DWORD m_dwCloseDelay;
    HWND m_hDlg = nullptr; // set before the worker starts, read by it
    INT_PTR m_nResult = 0;
    ProgressWorkerState m_state;
};

// What the progress dialog says during an upload, after a failure and after success.
struct ProgressUploadTexts {
    const WCHAR* pwszUploading;
    const WCHAR* pwszFailed;
    const WCHAR* pwszCompleted;
};

// Uploads as http_post_file does. With a parent window the transfer runs on a worker thread
// under the progress dialog (template IDD_PROGRESS of hInstance), which shows the texts and
// closes a moment after the transfer ends; without one it runs here and shows nothing. The
// transfer's result, or the dialog's (PROGRESS_E_NO_THREAD, -1 without the template); the
// response (delete[]) only with 0.
int UploadFileWithProgress(HINSTANCE hInstance, HWND hParent, const ProgressUploadTexts& texts,
                           const char* pszUrl, const char* pszCookie, curl_slist* pHeaders,
                           const char* pszPath, const char* pszFileName, char** ppszResponse);
