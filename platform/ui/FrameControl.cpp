/*
 * Draws three standard window parts (the size grip, the push button and the caption's close box)
 * with ordinary GDI calls and the system colours. DrawFrameControl picks the part from the type
 * and state and hands the rectangle to one helper, which fills it with the button face first and
 * then lays lines over it. The close box reuses the push button's raised edge unless it is flat.
 * Nothing is kept between calls, and each helper selects the DC's earlier pen back before it
 * returns.
 */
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
        // Distance of the ridge from the corner. A 13-pixel square gives 12, 8 and 4; an 8-pixel
        // one gives 7 and 3, and the third, -1, ends the loop.
        int d = size - 1 - k * kRidgeStep;
        if (d < 2) break;
        // Two shadow diagonals, d and d - 1 from the corner, with the highlight at d + 1 outside
        // them. At a step of 4 this leaves one diagonal of plain face between ridges.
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

// A raised (or, pushed, sunken) two-pixel edge around the button face.
void DrawPushButton(HDC hdc, const RECT& r, bool pushed)
{
    FillRect(hdc, &r, GetSysColorBrush(COLOR_BTNFACE));
    const int outerTopLeft = pushed ? COLOR_3DDKSHADOW : COLOR_BTNHIGHLIGHT;
    const int outerBottomRight = pushed ? COLOR_BTNHIGHLIGHT : COLOR_3DDKSHADOW;
    // Pushed, the inner line takes the face colour and so disappears into the fill.
    const int innerBottomRight = pushed ? COLOR_BTNFACE : COLOR_BTNSHADOW;
    auto line = [hdc](int colour, int x0, int y0, int x1, int y1) {
        HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(colour));
        HGDIOBJ old = SelectObject(hdc, pen);
        MoveToEx(hdc, x0, y0, nullptr);
        LineTo(hdc, x1, y1);
        // Must come before DeleteObject, which would otherwise leave the DC holding a dead pen
        // handle.
        SelectObject(hdc, old);
        DeleteObject(pen);
    };
    line(outerTopLeft, r.left, r.bottom - 1, r.left, r.top);
    line(outerTopLeft, r.left, r.top, r.right - 1, r.top);
    line(outerBottomRight, r.right - 1, r.top, r.right - 1, r.bottom - 1);
    line(outerBottomRight, r.right - 1, r.bottom - 1, r.left - 1, r.bottom - 1);
    line(innerBottomRight, r.right - 2, r.top + 1, r.right - 2, r.bottom - 2);
    line(innerBottomRight, r.right - 2, r.bottom - 2, r.left, r.bottom - 2);
}

// The close box: the face (with a raised edge unless flat) and a cross in the button text colour.
void DrawCaptionClose(HDC hdc, const RECT& r, bool flat)
{
    if (flat)
        FillRect(hdc, &r, GetSysColorBrush(COLOR_BTNFACE));
    else
        DrawPushButton(hdc, r, false);
    const int size = std::min(r.right - r.left, r.bottom - r.top);
    // A 16-pixel box gets an inset of 4 and a pen 2 wide; a 10-pixel one gets the minimum inset of
    // 3 and a pen 1 wide.
    const int inset = std::max(3, size / 4);
    const int x0 = r.left + inset, y0 = r.top + inset;
    const int x1 = r.left + size - inset, y1 = r.top + size - inset;
    HPEN pen = CreatePen(PS_SOLID, std::max(1, size / 8), GetSysColor(COLOR_BTNTEXT));
    HGDIOBJ old = SelectObject(hdc, pen);
    MoveToEx(hdc, x0, y0, nullptr);
    LineTo(hdc, x1, y1);
    // Shifted one pixel left because a GDI line by convention omits its end point: both strokes
    // then span columns x0 to x1 - 1.
    MoveToEx(hdc, x1 - 1, y0, nullptr);
    LineTo(hdc, x0 - 1, y1);
    SelectObject(hdc, old);
    DeleteObject(pen);
}

} // namespace

BOOL DrawFrameControl(HDC hdc, LPRECT lprc, UINT uType, UINT uState)
{
    if (hdc == nullptr || lprc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (uType == DFC_SCROLL && uState == DFCS_SCROLLSIZEGRIP) {
        DrawSizeGrip(hdc, *lprc);
        return TRUE;
    }
    // The low byte names the kind of button; flags such as DFCS_PUSHED lie above it and may be
    // combined with it.
    if (uType == DFC_BUTTON && (uState & 0xFF) == DFCS_BUTTONPUSH) {
        DrawPushButton(hdc, *lprc, (uState & DFCS_PUSHED) != 0);
        return TRUE;
    }
    if (uType == DFC_CAPTION && (uState & 0xFF) == DFCS_CAPTIONCLOSE) {
        DrawCaptionClose(hdc, *lprc, (uState & DFCS_FLAT) != 0);
        return TRUE;
    }
    SetLastError(ERROR_INVALID_FLAGS);
    return FALSE;
}
