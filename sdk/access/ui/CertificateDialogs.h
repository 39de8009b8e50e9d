// The seal-choice dialog's pieces that stand on their own: its template and control ids, and
// the painting of a seal image into a window.
#pragma once

#include "platform/ui/WinUser.h"
#include "sdk/codec/ErrorCode.h"

inline constexpr UINT IDD_SELECT_SEAL = 149;
inline constexpr int IDC_SEAL_SIGNER_LABEL = 1200;
inline constexpr int IDC_SEAL_LIST = 1309;
inline constexpr int IDC_SEAL_PIN_LABEL = 1310;
inline constexpr int IDC_SEAL_APPEARANCE_LABEL = 1311;
inline constexpr int IDC_SEAL_PIN = 1313;
inline constexpr int IDC_SEAL_LOGIN = 1314;
inline constexpr int IDC_SEAL_VIEW = 1315;
inline constexpr int IDC_SEAL_SIGNER = 1319;
inline constexpr int IDC_SEAL_PICTURE = 1320;
// "Ukey password is incorrect. Try again?"
inline constexpr UINT IDS_SEAL_PIN_INCORRECT = 0;

// Paints the image, shrunk to fit and centred, on white over the window's client area.
ErrorCode DrawImageOnWindow(const BYTE* pbImage, HWND hWnd, DWORD cbImage);
