#include "sdk/access/ui/InputPinDlg.h"

#include "platform/core/LastError.h"
#include "platform/ui/DialogTemplate.h"
#include "sdk/access/ui/FoundationLibrary.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>
#include <openssl/crypto.h>

InputPinDlg::InputPinDlg() : m_szPin{}, m_hDlg(nullptr), m_bConfirmed(FALSE)
{
    TraceHelper th(u"InputPinDlg::InputPinDlg");
}

InputPinDlg::~InputPinDlg()
{
    TraceHelper th(u"InputPinDlg::~InputPinDlg");
    WipePin();
}

void InputPinDlg::WipePin()
{
    OPENSSL_cleanse(m_szPin, sizeof m_szPin);
}

int InputPinDlg::InitInputPinDlg()
{
    TraceHelper th(u"InputPinDlg::InitInputPinDlg");
    SetFocus(GetDlgItem(m_hDlg, IDC_PIN_EDIT));
    return 0;
}

BOOL InputPinDlg::CreatInputPinDlg(HWND hWndParent)
{
    TraceHelper th(u"InputPinDlg::CreatInputPinDlg");
    WipePin();
    m_bConfirmed = FALSE;
    // The template is a resource of the module this code is built into: a control's own, not
    // the program's that loaded it.
    m_hDlg = CreateDialogParamW(ZelvaneThisModule(), MAKEINTRESOURCEW(IDD_INPUT_PIN), hWndParent,
                                InputPinDlgProc, reinterpret_cast<LPARAM>(this));
    if (m_hDlg == nullptr) {
        TRACE_FAIL_W(u"InputPinDlg::CreatInputPinDlg", u"CreateDialogParamW", u"m_hDlg == NULL",
                     ConvertLastError(GetLastError()));
        return FALSE;
    }
    // Over the parent's client area; a program without a window has the desktop as parent.
    CenterDialogOverParent(m_hDlg, hWndParent);
    InitInputPinDlg();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (IsWindow(m_hDlg) && IsDialogMessageW(m_hDlg, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    m_hDlg = nullptr;
    return m_bConfirmed;
}

INT_PTR InputPinDlg::InputPinDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // The object travels with its own window, so a second dialog cannot reach the first's PIN.
    auto* self = reinterpret_cast<InputPinDlg*>(GetWindowLongPtrW(hDlg, DWLP_USER));
    switch (uMsg) {
    case WM_INITDIALOG: SetWindowLongPtrW(hDlg, DWLP_USER, lParam); return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK && self != nullptr) {
            // The field's text in the ANSI code page, cut to the buffer; never traced.
            GetWindowTextA(GetDlgItem(hDlg, IDC_PIN_EDIT), self->m_szPin, sizeof self->m_szPin);
            TraceLengthW(u"InputPinDlg::InputPinDlgProc", u"PIN", std::strlen(self->m_szPin));
            self->m_bConfirmed = TRUE;
            DestroyWindow(hDlg);
        } else if (LOWORD(wParam) == IDCANCEL) {
            DestroyWindow(hDlg);
        }
        return TRUE;
    case WM_CLOSE: DestroyWindow(hDlg); return TRUE;
    case WM_DESTROY: PostQuitMessage(0); return TRUE;
    default: return FALSE;
    }
}
