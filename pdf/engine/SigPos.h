// A seal placed on a page and not yet signed. The PDF control owns the records (zeroed C heap
// blocks) and the list of them; the engine draws them over their pages, hit-tests them and frees
// one on request; the signing code turns them into signature widgets.
#pragma once

#include "platform/core/WinTypes.h"

struct fz_context;
struct fz_image;
struct pdf_obj;
struct pdf_page;

struct SigPos {
    fz_image* image = nullptr; // one reference held by the record, or null (then not drawn)
    pdf_page* page = nullptr;  // the loaded page of pageNo, not owned
    // Without a loaded page: the page's object, which signing writes the widget into without
    // loading the page (not owned).
    pdf_obj* pageObject = nullptr;
    int pageNo = 0;                       // 1-based
    float x = 0, y = 0;                   // the seal's centre in page space
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0; // the seal's rectangle in page space
    int rotation = 0;                     // degrees
    int flags = 0;                        // SigPosFlag bits; others kept and ignored
    WCHAR* identifier = nullptr;          // C heap, owned, or null
};

enum SigPosFlag : int {
    kSigPosNoConfirm = 1, // signing may not be confirmed from the page
    kSigPosNoMove = 2,    // the seal may not be dragged or rotated
    kSigPosNoDelete = 4,
};

// The seal image's size in points: its pixels at its horizontal resolution, which sizes both
// sides (an image without a resolution is taken at one pixel per point).
void SealSizeInPoints(const fz_image* image, double* width, double* height);
// Moves a seal's centre (page space) so that the seal, turned by rotation, lies whole inside a
// page of that size, a point from its edges; without an image the centre only stays on the page.
void KeepSealOnPage(const fz_image* image, int rotation, double pageWidth, double pageHeight,
                    double* cx, double* cy);
// Sets the rectangle from the centre, the image's size and the rotation (90 and 270 swap the
// sides); without an image the rectangle shrinks to the centre. Always 0.
int CalculateSigPosRect(SigPos* pos);
// Frees a record with its identifier, and its image reference when ctx is given (under the
// library lock). Null does nothing.
void FreeSigPos(fz_context* ctx, SigPos* pos);
