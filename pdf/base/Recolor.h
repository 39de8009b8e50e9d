// Colour remapping of a bitmap, apart from the window helpers so that code with its own
// rectangle types can use it.
#pragma once

#include "platform/ui/WinGdi.h"

// Maps black to the text colour and white to the background colour, every channel linearly.
void RecolorBitmap(HBITMAP hbmp, COLORREF textColor, COLORREF bgColor);
