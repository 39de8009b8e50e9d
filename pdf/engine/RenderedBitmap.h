// A rendered page or tile: a screen-compatible bitmap the object owns, and its size.
#pragma once

#include "pdf/engine/EngineTypes.h"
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

private:
    HBITMAP hbmp;
    SizeI size;
};
