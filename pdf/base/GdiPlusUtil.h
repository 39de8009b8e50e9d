// Text measuring for the viewer's own windows through GDI+, and small drawing helpers: the
// close button of a side panel, the size of an icon, a two-colour gradient.
#pragma once

#include "platform/ui/GdiPlus.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

using TextMeasureAlgorithm = Gdiplus::RectF (*)(Gdiplus::Graphics* g, Gdiplus::Font* f,
                                                const WCHAR* s, int len);

// The box of the text through its one character range, widened by a fifth of a pixel per
// character and one pixel; (0, 0, 0, 0) for no text or when measuring fails.
Gdiplus::RectF MeasureTextAccurate(Gdiplus::Graphics* g, Gdiplus::Font* f, const WCHAR* s, int len);
// GDI+'s own measure of the string, narrowed for the narrow letters of a proportional font and
// 0.95 as high. Safe to call from several threads at once (each with its own Graphics).
Gdiplus::RectF MeasureTextQuick(Gdiplus::Graphics* g, Gdiplus::Font* f, const WCHAR* s, int len);
// A length of -1 measures up to the terminating zero; without an algorithm, the accurate one.
Gdiplus::RectF MeasureText(Gdiplus::Graphics* g, Gdiplus::Font* f, const WCHAR* s, int len = -1,
                           TextMeasureAlgorithm algo = nullptr);

// An owner-drawn close button: hot when its window text is "1".
void PaintCloseButton(DRAWITEMSTRUCT* dis, COLORREF bgColor);
// The icon's size (a mask-only icon holds two masks one above the other); 0 x 0 on failure.
SIZE GetIconSize(HICON icon);
void FillRectGradient(HDC hdc, const RECT& rect, COLORREF colorStart, COLORREF colorEnd);
