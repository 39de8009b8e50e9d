// A 32-bit top-down bitmap selected into a memory DC, for tests that read the pixels painting
// leaves.
#pragma once

#include "pdf/base/RectI.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

#include <cstdint>

// A 32-bit bitmap selected into a memory DC.
class Dib {
public:
    Dib(int w, int h)
    {
        dc = CreateCompatibleDC(nullptr);
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = w;
        bi.bmiHeader.biHeight = -h;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        void* pv = nullptr;
        bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &pv, nullptr, 0);
        bits = static_cast<const uint32_t*>(pv);
        old = SelectObject(dc, bmp);
    }
    ~Dib()
    {
        if (old != nullptr) SelectObject(dc, old);
        if (bmp != nullptr) DeleteObject(bmp);
        DeleteDC(dc);
    }
    // Hands the bitmap over (no longer selected, no longer deleted here).
    HBITMAP Detach()
    {
        SelectObject(dc, old);
        old = nullptr;
        HBITMAP b = bmp;
        bmp = nullptr;
        return b;
    }
    Dib(const Dib&) = delete;
    Dib& operator=(const Dib&) = delete;
    COLORREF At(int x, int y) const { return GetPixel(dc, x, y) & 0xFFFFFF; }
    void Fill(RECT r, COLORREF c) const
    {
        HBRUSH b = CreateSolidBrush(c);
        FillRect(dc, &r, b);
        DeleteObject(b);
    }
    // How many pixels of r differ from c.
    int CountOther(RectI r, COLORREF c) const
    {
        int n = 0;
        for (int y = r.y; y < r.y + r.dy; ++y)
            for (int x = r.x; x < r.x + r.dx; ++x)
                n += At(x, y) != c;
        return n;
    }
    HDC dc;
    HBITMAP bmp;
    HGDIOBJ old;
    const uint32_t* bits = nullptr; // B, G, R, x; rows top first
};

// The colour of a bitmap's pixel.
inline COLORREF PixelOf(HBITMAP bmp, int x, int y)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, bmp);
    const COLORREF c = GetPixel(dc, x, y) & 0xFFFFFF;
    SelectObject(dc, old);
    DeleteDC(dc);
    return c;
}
