// The GDI+ session the image fuzz targets run in, started once per process.
#pragma once

#include "platform/ui/GdiPlus.h"

inline void StartGdiPlusForFuzzing()
{
    static ULONG_PTR token = 0;
    Gdiplus::GdiplusStartupInput in;
    Gdiplus::GdiplusStartup(&token, &in, nullptr);
}
