#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

#include <algorithm>

namespace {

// Three pairs of diagonal ridges in the bottom-right corner, shadow below highlight, as a size
// grip is drawn on a 3-D face.
void DrawSizeGrip(HDC hdc, const RECT& r)
{
    constexpr int kRidges = 3;
    constexpr int kRidgeStep = 4;
    int size = std::min(r.right - r.left, r.bottom - r.top);
    HBRUSH face = GetSysColorBrush(COLOR_BTNFACE);
    FillRect(hdc, &r, face);
    HPEN shadow = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
    HPEN light = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNHIGHLIGHT));
    HGDIOBJ old = SelectObject(hdc, shadow);
    for (int k = 0; k < kRidges; ++k) {
        int d = size - 1 - k * kRidgeStep;
        if (d < 2) break;
        for (int line = 0; line < 2; ++line) {
            SelectObject(hdc, shadow);
            MoveToEx(hdc, r.right - d + line, r.bottom - 1, nullptr);
            LineTo(hdc, r.right, r.bottom - d - 1 + line);
        }
        SelectObject(hdc, light);
        MoveToEx(hdc, r.right - d - 1, r.bottom - 1, nullptr);
        LineTo(hdc, r.right, r.bottom - d - 2);
    }
    SelectObject(hdc, old);
    DeleteObject(shadow);
    DeleteObject(light);
}

} // namespace

BOOL DrawFrameControl(HDC hdc, LPRECT lprc, UINT uType, UINT uState)
{
    if (hdc == nullptr || lprc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (uType != DFC_SCROLL || uState != DFCS_SCROLLSIZEGRIP) {
        SetLastError(ERROR_INVALID_FLAGS);
        return FALSE;
    }
    DrawSizeGrip(hdc, *lprc);
    return TRUE;
}
