/*
 * Runs an upload on a worker thread while a modal dialog paints its progress.
 * UploadFileWithProgress puts an UploadJob on its stack and opens the dialog; OnInitDialog starts
 * the thread, which ends by posting its result to ProgressDlgProc. That handler keeps the result,
 * lets the last state show for the close delay and ends the dialog. The two threads share m_state,
 * and bStop is how the dialog's side asks the worker to give up. The thread must be joined before
 * the job or the dialog object goes away.
 */
#include "pdf/signing/ProgressDialog.h"

#include "pdf/base/WinUtil.h"
#include "pdf/signing/ProgressDisplay.h"
#include "platform/sync/Threads.h"
#include "platform/ui/Automation.h"
#include "platform/ui/WinGdi.h"

namespace {

constexpr DWORD kDefaultCloseDelayMs = 1000;
constexpr UINT_PTR kCloseTimer = 1;
constexpr float kRepaintAlways = 0.0f;

// Lives on UploadFileWithProgress's stack and borrows the caller's strings and headers, so they
// must outlast the worker. The response is the one thing the job has to free or hand over.
struct UploadJob {
    const ProgressUploadTexts& texts;
    const char* url;
    const char* cookie;
    curl_slist* headers;
    const char* path;
    const char* fileName;
    char* response = nullptr;
    bool done = false; // read only after the worker has been joined
    int result = 0;
};

DWORD UploadWorker(ProgressWorkerState* pState)
{
    auto* job = static_cast<UploadJob*>(pState->pParam);
    ProgressData& progress = pState->progress;
    progress.pwszMessage = job->texts.pwszUploading;
    UpdateProgressDisplay(&progress, kRepaintAlways);
    const int result = http_post_file(job->url, job->cookie, job->headers, &progress, 0, job->path,
                                      job->fileName, &job->response);
    // Set before the worker returns, and so before WM_PROGRESS_DONE is posted: this is the text
    // that stays up during the close delay.
    progress.pwszMessage = result == 0 ? job->texts.pwszCompleted : job->texts.pwszFailed;
    UpdateProgressDisplay(&progress, kRepaintAlways);
    job->result = result;
    // Kept apart from the result, whose initial 0 would otherwise pass for success when the worker
    // never ran.
    job->done = true;
    return static_cast<DWORD>(result);
}

} // namespace

CProgressDialog::CProgressDialog(HINSTANCE hInstance, UINT uTemplateId, HWND hParent,
                                 ProgressWorker pfnWorker, void* pParam)
    : m_hInstance(hInstance), m_uTemplateId(uTemplateId), m_hParent(hParent),
      m_dwCloseDelay(kDefaultCloseDelayMs)
{
    m_state.pfnWorker = pfnWorker;
    m_state.pParam = pParam;
    // The transfer polls the same flag that StopWorker sets. The pointer leads into this object,
    // which therefore must not be copied or moved.
    m_state.progress.pStop = &m_state.bStop;
}

CProgressDialog::~CProgressDialog()
{
    StopWorker();
}

INT_PTR CProgressDialog::DoModal()
{
    // Joins the thread of an earlier run and resets both flags, so the dialog can be opened again.
    StopWorker();
    m_nResult = 0;
    return DialogBoxParamW(m_hInstance, MAKEINTRESOURCEW(m_uTemplateId), m_hParent, ProgressDlgProc,
                           reinterpret_cast<LPARAM>(this));
}

void CProgressDialog::StopWorker()
{
    // The flag goes up before the wait and comes down only after the join. Lowered earlier, it
    // could let the worker carry on, or post to a window that no longer exists.
    m_state.bStop = true;
    if (m_hThread != nullptr) {
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    m_state.bRunning = false;
    m_state.bStop = false;
}

DWORD CProgressDialog::ProgressWorkerThread(LPVOID lpParam)
{
    auto* self = static_cast<CProgressDialog*>(lpParam);
    ProgressWorkerState& state = self->m_state;
    state.bRunning = true;
    // A stop can arrive before the new thread gets to run; the worker is then not called at all.
    const DWORD result = state.bStop ? PROGRESS_E_STOPPED : state.pfnWorker(&state);
    state.bRunning = false;
    // Once stopping, nobody waits for the answer, and the dialog may be gone already.
    if (!state.bStop) PostMessageW(self->m_hDlg, WM_PROGRESS_DONE, result, 0);
    return result;
}

BOOL CProgressDialog::OnInitDialog(HWND hDlg)
{
    // Both handles must be in place before CreateThread, because the worker may use them at once.
    m_hDlg = hDlg;
    m_state.progress.hWnd = hDlg;
    // Nothing here asks the person anything: headless runs leave it to end on its own.
    SetPropW(hDlg, AUTOMATION_PASSIVE_PROP, reinterpret_cast<HANDLE>(1));
    // SetLayeredWindowAttributes works only on a window that already has the layered style.
    SetWindowLongPtrW(hDlg, GWL_EXSTYLE, GetWindowLongPtrW(hDlg, GWL_EXSTYLE) | WS_EX_LAYERED);
    SetLayeredWindowAttributes(hDlg, 0, PROGRESS_DIALOG_ALPHA, LWA_ALPHA);
    CenterDialog(hDlg, m_hParent);
    m_hThread = m_state.pfnWorker != nullptr
                    ? CreateThread(nullptr, 0, ProgressWorkerThread, this, 0, nullptr)
                    : nullptr;
    // A null worker ends up here too. Ending the dialog during WM_INITDIALOG means it is never
    // shown.
    if (m_hThread == nullptr) {
        EndDialog(hDlg, PROGRESS_E_NO_THREAD);
        return TRUE;
    }
    return TRUE;
}

INT_PTR CProgressDialog::ProgressDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG) {
        SetWindowLongPtrW(hDlg, DWLP_USER, lParam);
        return reinterpret_cast<CProgressDialog*>(lParam)->OnInitDialog(hDlg);
    }
    auto* self = reinterpret_cast<CProgressDialog*>(GetWindowLongPtrW(hDlg, DWLP_USER));
    // Some messages arrive before WM_INITDIALOG has stored the object; they get the default
    // handling.
    if (self == nullptr) return FALSE;
    switch (uMsg) {
    // Marked as handled, so the default dialog procedure doesn't turn it into a Cancel command.
    case WM_CLOSE: return TRUE;
    case WM_COMMAND:
        // Escape and Enter arrive as Cancel and OK: the work decides when this ends.
        return LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(hDlg, &ps);
        PaintProgress(&self->m_state.progress);
        EndPaint(hDlg, &ps);
        return TRUE;
    }
    case WM_PROGRESS_DONE:
        // Going through DWORD keeps the value unsigned: with a 64-bit INT_PTR, 0x80004005 is
        // stored as 2147500037, not as a negative number.
        self->m_nResult = static_cast<INT_PTR>(static_cast<DWORD>(wParam));
        // The final state stays on screen a moment; the window keeps painting meanwhile.
        if (self->m_dwCloseDelay == 0 ||
            SetTimer(hDlg, kCloseTimer, self->m_dwCloseDelay, nullptr) == 0)
            EndDialog(hDlg, self->m_nResult);
        return TRUE;
    case WM_TIMER:
        if (wParam != kCloseTimer) return FALSE;
        // A window timer repeats until it is killed.
        KillTimer(hDlg, kCloseTimer);
        EndDialog(hDlg, self->m_nResult);
        return TRUE;
    default: return FALSE;
    }
}

int UploadFileWithProgress(HINSTANCE hInstance, HWND hParent, const ProgressUploadTexts& texts,
                           const char* pszUrl, const char* pszCookie, curl_slist* pHeaders,
                           const char* pszPath, const char* pszFileName, char** ppszResponse)
{
    if (ppszResponse == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    *ppszResponse = nullptr;
    if (hParent == nullptr)
        return http_post_file(pszUrl, pszCookie, pHeaders, nullptr, 0, pszPath, pszFileName,
                              ppszResponse);
    UploadJob job{texts, pszUrl, pszCookie, pHeaders, pszPath, pszFileName};
    INT_PTR result;
    {
        // Gone before the job is read: its worker has ended by then.
        CProgressDialog dialog(hInstance, IDD_PROGRESS, hParent, UploadWorker, &job);
        result = dialog.DoModal();
    }
    // The transfer's own word counts; a dialog ended from outside (even with 0) is no success.
    if (job.done && job.result == 0) {
        *ppszResponse = job.response;
        return 0;
    }
    // A failed transfer may still have left a response; the caller gets null with every non-zero
    // result.
    delete[] job.response;
    if (job.done) return job.result;
    // Reached when the upload never ran: 3 without a thread, -1 without the template. A 0 from a
    // dialog ended early becomes an error code.
    return result != 0 ? static_cast<int>(result) : CURLE_ABORTED_BY_CALLBACK;
}
