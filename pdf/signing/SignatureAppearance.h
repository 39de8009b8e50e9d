// The form XObjects behind a visible signature: a blank layer, an image or text layer, and the
// widget's normal appearance that draws them turned, scaled and placed. Every function raises
// MuPDF errors after dropping what it made.
#pragma once

#include "pdf/engine/Fitz.h"

namespace pdfsign {

// Sets the widget's /AP /N to an outer form drawing /FRM, which draws /n2 (content) and /n3
// (blank) after turning by rotation (0, 90, 180 or 270).
void pdf_build_signature_appearance(fz_context* ctx, pdf_document* doc, pdf_obj* widget,
                                    int rotation, pdf_obj* blank, float blankScale, float blankX,
                                    float blankY, pdf_obj* content, float contentScale,
                                    float contentX, float contentY);
pdf_obj* pdf_new_blank_layer(fz_context* ctx, pdf_document* doc);
pdf_obj* pdf_new_helvetica_font(fz_context* ctx, pdf_document* doc, const char* baseFont);
// Texts are WinAnsi bytes; either may be null.
pdf_obj* pdf_new_text_layer(fz_context* ctx, pdf_document* doc, fz_rect rect, const char* text1,
                            const char* text2);
// Colour key triples (red, green, blue) apply when both are given.
pdf_obj* pdf_new_image_layer(fz_context* ctx, pdf_document* doc, fz_image* image, int groupFlag,
                             const int* keyLow, const int* keyHigh, float opacity);

// A form's /BBox; the empty rectangle for none.
fz_rect FormBox(fz_context* ctx, pdf_obj* form);

} // namespace pdfsign
