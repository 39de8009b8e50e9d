#include "pdf/signing/ProgressDialog.h"

#include "pdf/base/WinUtil.h"
#include "pdf/signing/ProgressDisplay.h"
#include "platform/sync/Threads.h"
#include "platform/ui/Automation.h"
#include "platform/ui/WinGdi.h"

namespace {

constexpr DWORD kDefaultCloseDelayMs = 1000;
constexpr UINT_PTR kCloseTimer = 1;

} // namespace

CProgressDialog::CProgressDialog(HINSTANCE hInstance, UINT uTemplateId, HWND hParent,
                                 ProgressWorker pfnWorker, void* pParam)
    : m_hInstance(hInstance), m_uTemplateId(uTemplateId), m_hParent(hParent),
      m_dwCloseDelay(kDefaultCloseDelayMs)
{
    m_state.pfnWorker = pfnWorker;
    m_state.pParam = pParam;
    m_state.progress.pStop = &m_state.bStop;
}

CProgressDialog::~CProgressDialog()
{
    StopWorker();
}

INT_PTR CProgressDialog::DoModal()
{
    StopWorker();
    m_nResult = 0;
    return DialogBoxParamW(m_hInstance, MAKEINTRESOURCEW(m_uTemplateId), m_hParent, ProgressDlgProc,
                           reinterpret_cast<LPARAM>(this));
}

void CProgressDialog::StopWorker()
{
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
    const DWORD result = state.bStop ? PROGRESS_E_STOPPED : state.pfnWorker(&state);
    state.bRunning = false;
    // Once stopping, nobody waits for the answer, and the dialog may be gone already.
    if (!state.bStop) PostMessageW(self->m_hDlg, WM_PROGRESS_DONE, result, 0);
    return result;
}

BOOL CProgressDialog::OnInitDialog(HWND hDlg)
{
    m_hDlg = hDlg;
    m_state.progress.hWnd = hDlg;
    // Nothing here asks the person anything: headless runs leave it to end on its own.
    SetPropW(hDlg, AUTOMATION_PASSIVE_PROP, reinterpret_cast<HANDLE>(1));
    SetWindowLongPtrW(hDlg, GWL_EXSTYLE, GetWindowLongPtrW(hDlg, GWL_EXSTYLE) | WS_EX_LAYERED);
    SetLayeredWindowAttributes(hDlg, 0, PROGRESS_DIALOG_ALPHA, LWA_ALPHA);
    CenterDialog(hDlg, m_hParent);
    m_hThread = m_state.pfnWorker != nullptr
                    ? CreateThread(nullptr, 0, ProgressWorkerThread, this, 0, nullptr)
                    : nullptr;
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
    if (self == nullptr) return FALSE;
    switch (uMsg) {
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
        self->m_nResult = static_cast<INT_PTR>(static_cast<DWORD>(wParam));
        // The final state stays on screen a moment; the window keeps painting meanwhile.
        if (self->m_dwCloseDelay == 0 ||
            SetTimer(hDlg, kCloseTimer, self->m_dwCloseDelay, nullptr) == 0)
            EndDialog(hDlg, self->m_nResult);
        return TRUE;
    case WM_TIMER:
        if (wParam != kCloseTimer) return FALSE;
        KillTimer(hDlg, kCloseTimer);
        EndDialog(hDlg, self->m_nResult);
        return TRUE;
    default: return FALSE;
    }
}
