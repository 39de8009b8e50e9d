// A device in front of MuPDF's draw device that refuses pattern tilings of more tiles than the
// area they cover has pixels: the draw device stamps every tile without looking at the abort
// flag, so a step of a ten-thousandth of a point would keep a render busy for hours.
#pragma once

#include <mupdf/fitz.h>

// Takes over target (closed and dropped with the new device). clip: the device-space area the
// render fills. Raises MuPDF errors.
fz_device* NewTileLimiter(fz_context* ctx, fz_device* target, fz_rect clip);

// Whether a tiling of cells xstep by ystep (pattern space) over area (pattern space), placed by
// ctm, has more tiles within clip (device space) than the part of clip it covers has pixels.
bool TooManyTiles(fz_rect area, float xstep, float ystep, fz_matrix ctm, fz_rect clip);
