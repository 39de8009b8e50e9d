#include "sdk/access/ui/CertificateDialogs.h"

#include "sdk/access/ui/FoundationLibrary.h"
#include "sdk/codec/TraceHelper.h"

#include <memory>

ErrorCode DrawImageOnWindow(const BYTE* pbImage, HWND hWnd, DWORD cbImage)
{
    TraceHelper th(u"DrawImageOnWindow");
    Gdiplus::Image* pLoaded = nullptr;
    ErrorCode nResult = LoadImageFromData(cbImage, pbImage, &pLoaded);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"DrawImageOnWindow", u"LoadImageFromData", u"", nResult);
        return nResult;
    }
    std::unique_ptr<Gdiplus::Image> image(pLoaded);
    RECT rcClient;
    GetClientRect(hWnd, &rcClient);
    int W = rcClient.right - rcClient.left, H = rcClient.bottom - rcClient.top;
    if (W <= 0 || H <= 0) return VELM_OK;
    RECT rcImage = GetSealImageRect(image->GetWidth(), image->GetHeight(), W, H);

    HDC hDC = GetDC(hWnd);
    HDC hMemDC = CreateCompatibleDC(hDC);
    HBITMAP hBitmap = CreateCompatibleBitmap(hDC, W, H);
    HGDIOBJ hOld = SelectObject(hMemDC, hBitmap);
    HBRUSH hWhite = CreateSolidBrush(RGB(255, 255, 255));
    FillRect(hMemDC, &rcClient, hWhite);
    DeleteObject(hWhite);
    {
        Gdiplus::Graphics graphics(hMemDC);
        graphics.DrawImage(image.get(),
                           Gdiplus::Rect{rcImage.left, rcImage.top, rcImage.right - rcImage.left,
                                         rcImage.bottom - rcImage.top},
                           0, 0, static_cast<INT>(image->GetWidth()),
                           static_cast<INT>(image->GetHeight()), Gdiplus::UnitPixel);
    }
    BitBlt(hDC, 0, 0, W, H, hMemDC, 0, 0, SRCCOPY);
    SelectObject(hMemDC, hOld);
    DeleteObject(hBitmap);
    DeleteDC(hMemDC);
    ReleaseDC(hWnd, hDC);
    return VELM_OK;
}
