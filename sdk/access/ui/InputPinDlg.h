// The PIN dialog (template 210): one password field and OK, run by its own message loop so a
// program without a window of its own can wait for it.
#pragma once

#include "platform/ui/WinUser.h"

inline constexpr UINT IDD_INPUT_PIN = 210;
inline constexpr int IDC_PIN_EDIT = 211;

class InputPinDlg {
public:
    InputPinDlg();
    ~InputPinDlg();
    InputPinDlg(const InputPinDlg&) = delete;
    InputPinDlg& operator=(const InputPinDlg&) = delete;

    // Shows the dialog centred over the parent's client area and returns when it has closed:
    // TRUE when confirmed with OK (the PIN then holds the field's text, at most 31 bytes).
    BOOL CreatInputPinDlg(HWND hWndParent);
    int InitInputPinDlg();
    static INT_PTR InputPinDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

    const char* GetPin() const { return m_szPin; }
    // Overwrites the PIN; also done when the object goes.
    void WipePin();

    char m_szPin[32];
    HWND m_hDlg;

private:
    BOOL m_bConfirmed;
};
