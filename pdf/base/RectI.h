// An integer rectangle as position and size, shared by the windowing helpers and the engine.
#pragma once

#include "platform/ui/WinUser.h"

struct RectI {
    int x = 0;
    int y = 0;
    int dx = 0;
    int dy = 0;

    static RectI FromRECT(const RECT& r)
    {
        return RectI{r.left, r.top, r.right - r.left, r.bottom - r.top};
    }
    RECT ToRECT() const { return RECT{x, y, x + dx, y + dy}; }
    bool IsEmpty() const { return dx == 0 || dy == 0; }
    // The same area with a non-negative width and height.
    RectI Normalized() const
    {
        RectI r = *this;
        if (r.dx < 0) {
            r.x += r.dx;
            r.dx = -r.dx;
        }
        if (r.dy < 0) {
            r.y += r.dy;
            r.dy = -r.dy;
        }
        return r;
    }
    bool operator==(const RectI&) const = default;
};
