// Window helpers of the certificate dialogs: DPI, DPI-scaled metrics, monitor height, GDI+
// images from memory or "PNG" resources, text in a given font, and the dialogs' geometry.
#pragma once

#include "platform/ui/GdiPlus.h"
#include "platform/ui/WinUser.h"
#include "sdk/codec/ErrorCode.h"

#include <cstddef>

// The DPI of the window (96 for a null window); GetDpiForWindow is looked up at each call and
// the screen's logical pixels per inch stand in where it is missing.
int GetWindowDPI(HWND hWnd);
// A system metric at a DPI; unscaled where GetSystemMetricsForDpi is missing.
int GetSystemMetricsWithDpi(int nIndex, int nDPI);
// The full height of the window's monitor (the primary monitor for a null window).
int GetMonitorHeight(HWND hWnd);

// Moves the dialog to the centre of the parent's client area (the desktop's when there is no
// parent) and shows it, as the PIN and seal dialogs open.
void CenterDialogOverParent(HWND hDlg, HWND hWndParent);

// A GDI+ image over a copy of the bytes, which lives as long as the image. The image is
// returned even when its bytes do not decode (its status then is not Ok). The caller deletes it.
ErrorCode LoadImageFromData(DWORD dwImageDataSize, const BYTE* pImageData,
                            Gdiplus::Image** ppImage);
// The same for "PNG" resource uID.
ErrorCode LoadImageFromResource(HINSTANCE hInstance, UINT uID, Gdiplus::Image** ppImage);

// Draws text at (nLeft, nTop) in a font like the GUI font with the given character width and
// height (and face, when given); cut at nRightLimit when that is positive and reached.
void DrawTextWithFont(LPCWSTR lpwszFaceName, HDC hDC, LPCWSTR lpwszText, int nLeft, int nTop,
                      int nRightLimit, int nCharWidth, int nHeight, COLORREF crColor);

// A length given for 96 DPI at another DPI, with integer division.
constexpr int ScaleForDpi(int nValue, int nDPI)
{
    return nValue * nDPI / 96;
}

// Where one row of the certificate list puts its parts at a DPI.
struct CertificateRowLayout {
    int nRowHeight;
    RECT rcPicture;
    RECT rcFrame;
    int nTextLeft;
    int nRightMargin;
    int nNameTop;
    int nIssuerTop;
    int nSerialTop;
    int nValidityTop;
    int nNameCharWidth;
    int nNameHeight;
    int nDetailCharWidth;
    int nDetailHeight;
};
CertificateRowLayout GetCertificateRowLayout(int nDPI, BOOL bVistaOrLater, int nFrameWidth,
                                             int nFrameHeight);

// How many rows the selection list shows without scrolling on a monitor of that height.
int GetCertificateListRows(int nMonitorHeight, int nDPI, size_t nCertificates);

// Where a seal image of w x h pixels is drawn in an area of W x H: shrunk to fit keeping its
// proportions (never enlarged), centred.
RECT GetSealImageRect(UINT nImageWidth, UINT nImageHeight, int nAreaWidth, int nAreaHeight);
