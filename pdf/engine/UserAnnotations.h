// The viewer's user marks (highlight, underline, strike-out, squiggly) on the engine's side:
// picking a page's marks and drawing them over the rendered page.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "pdf/engine/Fitz.h"

// Appends to pageAnnots the marks of list on pageNo whose type is a known one, in list order.
void CollectPageAnnotations(const Vec<PageAnnotation>& list, int pageNo,
                            Vec<PageAnnotation>* pageAnnots);

// Draws a page's marks onto dev under ctm (page space to device space). clip, in device space,
// skips marks outside it; abortFlag (a render cookie's abort field) stops between marks. Never
// fails: a mark MuPDF cannot draw is left out.
void PaintPageAnnotations(fz_context* ctx, const Vec<PageAnnotation>& pageAnnots, fz_device* dev,
                          fz_matrix ctm, const fz_rect* clip, const int* abortFlag);
