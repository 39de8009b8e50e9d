// A rendered page or tile: a screen-compatible bitmap the object owns, and its size.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

class RenderedBitmap {
public:
    RenderedBitmap(HBITMAP hbmp, SizeI size) : hbmp(hbmp), size(size) {}
    ~RenderedBitmap()
    {
        if (hbmp != nullptr) DeleteObject(hbmp);
    }
    RenderedBitmap(const RenderedBitmap&) = delete;
    RenderedBitmap& operator=(const RenderedBitmap&) = delete;

    HBITMAP GetBitmap() const { return hbmp; }
    // Hands the bitmap over: the object no longer deletes it.
    HBITMAP Detach()
    {
        HBITMAP h = hbmp;
        hbmp = nullptr;
        return h;
    }
    SizeI Size() const { return size; }

    // Stretches the whole bitmap into target on hdc (HALFTONE) through hdcMem, a memory DC the
    // caller made and this call deletes. The stretch's result; false when the bitmap cannot be
    // selected.
    bool StretchBlit(HDC hdc, RectI target, HDC hdcMem) const
    {
        HGDIOBJ old = SelectObject(hdcMem, hbmp);
        if (old == nullptr) {
            DeleteDC(hdcMem);
            return false;
        }
        SetStretchBltMode(hdc, HALFTONE);
        const BOOL ok = ::StretchBlt(hdc, target.x, target.y, target.dx, target.dy, hdcMem, 0, 0,
                                     size.dx, size.dy, SRCCOPY);
        SelectObject(hdcMem, old);
        DeleteDC(hdcMem);
        return ok != FALSE;
    }

private:
    HBITMAP hbmp;
    SizeI size;
};
