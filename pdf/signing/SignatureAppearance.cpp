/*
 * Builds the form XObjects that make up a visible signature and hangs them on its widget. The
 * layer functions each return a new form that the caller must drop: a blank one, one showing an
 * image, or one showing one or two texts. pdf_build_signature_appearance then nests the layers in
 * an inner form, puts that inside an outer form and stores the outer one as the widget's normal
 * appearance. The widget's Rect must be set before that call, because the form boxes and the
 * rotation are worked out from it. Errors leave as MuPDF exceptions after the local references are
 * dropped.
 */
#include "pdf/signing/SignatureAppearance.h"

#include <cstdio>

namespace pdfsign {

namespace {

constexpr float kBlankSide = 100;
constexpr float kPointsPerInch = 72;
// The size that fitting starts from; text is only ever made smaller than this.
constexpr float kTextFontSize = 12;
const char kBlankContent[] = "% DSBlank";
// The name FRM must match the resource key under which pdf_build_signature_appearance stores the
// inner form.
const char kOuterContent[] = "q 1 0 0 1 0 0 cm /FRM Do Q";

// A new form whose content is stored deflated, as every reader can inflate it.
pdf_obj* NewDeflatedForm(fz_context* ctx, pdf_document* doc, fz_rect box, const char* content,
                         size_t len)
{
    pdf_obj* form = nullptr;
    pdf_obj* res = nullptr;
    fz_buffer* empty = nullptr;
    fz_buffer* packed = nullptr;
    unsigned char* data = nullptr;
    // fz_try is built on setjmp, so locals assigned inside it need fz_var or their values may be
    // lost when fz_always and fz_catch run after an error.
    fz_var(form);
    fz_var(res);
    fz_var(empty);
    fz_var(packed);
    fz_var(data);
    fz_try(ctx)
    {
        res = pdf_new_dict(ctx, doc, 1);
        empty = fz_new_buffer(ctx, 1);
        // The form starts with an empty stream, which the packed content replaces below.
        form = pdf_new_xobject(ctx, doc, box, fz_identity, res, empty);
        size_t packedLen = 0;
        data = fz_new_deflated_data(
            ctx, &packedLen, reinterpret_cast<const unsigned char*>(content), len, FZ_DEFLATE_BEST);
        packed = fz_new_buffer_from_data(ctx, data, packedLen);
        // The buffer owns the data from here on; clearing the pointer keeps fz_always from freeing
        // it a second time.
        data = nullptr;
        pdf_dict_put(ctx, form, PDF_NAME(Filter), PDF_NAME(FlateDecode));
        // The final 1 says the bytes are already compressed, so they are stored as they are and
        // the Filter entry set above stays in force.
        pdf_update_stream(ctx, doc, form, packed, 1);
    }
    fz_always(ctx)
    {
        fz_free(ctx, data);
        fz_drop_buffer(ctx, packed);
        fz_drop_buffer(ctx, empty);
        pdf_drop_obj(ctx, res);
    }
    fz_catch(ctx)
    {
        pdf_drop_obj(ctx, form);
        fz_rethrow(ctx);
    }
    return form;
}

// The device may wrap the image in a group form: the key goes on the image wherever it sits.
void PutColourKey(fz_context* ctx, pdf_obj* resources, const int* low, const int* high, int depth)
{
    // Forms are entered at depths 0 and 1 only, so an image up to two forms deep is reached, and a
    // form that refers to itself cannot recurse without end.
    constexpr int kMaxNesting = 2;
    pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
    for (int i = 0, n = pdf_dict_len(ctx, xobjects); i < n; ++i) {
        pdf_obj* xobj = pdf_dict_get_val(ctx, xobjects, i);
        pdf_obj* subtype = pdf_dict_get(ctx, xobj, PDF_NAME(Subtype));
        if (pdf_name_eq(ctx, subtype, PDF_NAME(Form)) && depth < kMaxNesting) {
            PutColourKey(ctx, pdf_dict_get(ctx, xobj, PDF_NAME(Resources)), low, high, depth + 1);
        } else if (pdf_name_eq(ctx, subtype, PDF_NAME(Image))) {
            // A colour key mask lists a low and a high bound for each component. Lows of 250 and
            // highs of 255 give 250 255 250 255 250 255, and pixels within all three ranges are
            // not painted. Both arrays must hold three values.
            pdf_obj* mask = pdf_dict_put_array(ctx, xobj, PDF_NAME(Mask), 6);
            for (int c = 0; c < 3; ++c) {
                pdf_array_push_int(ctx, mask, low[c]);
                pdf_array_push_int(ctx, mask, high[c]);
            }
        }
    }
}

// Lines of WinAnsi text no wider than maxWidth, broken where the next glyph would overflow;
// written as string operands when contents is given. The number of lines.
int LayOutText(fz_context* ctx, fz_font* font, const char* text, float fontSize, float maxWidth,
               float lineHeight, fz_buffer* contents)
{
    // Counting starts at 1, so an empty text still takes up one line.
    int lines = 1;
    float width = 0;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        // The byte is turned into Unicode to find its glyph. The advance is for a font size of 1
        // and so is scaled by the size.
        int gid = fz_encode_character(ctx, font, fz_unicode_from_windows_1252[*p]);
        float advance = fz_advance_glyph(ctx, font, gid, 0) * fontSize;
        // With advances of 6 and a maxWidth of 20, three glyphs make 18 and the fourth would make
        // 24, so it starts a new line. The width > 0 test lets a glyph wider than the area stand
        // alone without an empty line before it.
        if (width + advance > maxWidth && width > 0) {
            ++lines;
            width = 0;
            // Ends and shows the current string, moves down one line and opens the next string.
            // The caller writes the first opening bracket and the last Tj.
            if (contents != nullptr) fz_append_printf(ctx, contents, ") Tj 0 %g Td (", -lineHeight);
        }
        width += advance;
        if (contents == nullptr) continue;
        // Brackets and backslashes have a meaning inside a PDF string, so each needs a backslash
        // before it.
        if (*p == '(' || *p == ')' || *p == '\\') fz_append_byte(ctx, contents, '\\');
        fz_append_byte(ctx, contents, *p);
    }
    return lines;
}

} // namespace

fz_rect FormBox(fz_context* ctx, pdf_obj* form)
{
    if (form == nullptr) return fz_empty_rect;
    return pdf_dict_get_rect(ctx, form, PDF_NAME(BBox));
}

pdf_obj* pdf_new_blank_layer(fz_context* ctx, pdf_document* doc)
{
    // The size less 1 leaves the terminating zero out of the stream.
    return NewDeflatedForm(ctx, doc, fz_make_rect(0, 0, kBlankSide, kBlankSide), kBlankContent,
                           sizeof kBlankContent - 1);
}

void pdf_build_signature_appearance(fz_context* ctx, pdf_document* doc, pdf_obj* widget,
                                    int rotation, pdf_obj* blank, float blankScale, float blankX,
                                    float blankY, pdf_obj* content, float contentScale,
                                    float contentX, float contentY)
{
    fz_rect rect = pdf_dict_get_rect(ctx, widget, PDF_NAME(Rect));
    float w = rect.x1 - rect.x0, h = rect.y1 - rect.y0;
    // The box starts at the origin whatever the widget's place on the page, so only its width and
    // height matter below.
    fz_rect box = fz_make_rect(0, 0, w, h);
    char frm[512];
    int n = 0;
    switch (rotation) {
    // Each turn is paired with a shift that brings the content back into the box. With w = 200,
    // the 90 case sends the point (10, 20) to (180, 10). Any rotation other than these three
    // writes no matrix.
    case 90: n = std::snprintf(frm, sizeof frm, "0 1 -1 0 %f 0 cm\n", w); break;
    case 180: n = std::snprintf(frm, sizeof frm, "-1 0 0 -1 %f %f cm\n", w, h); break;
    case 270: n = std::snprintf(frm, sizeof frm, "0 -1 1 0 0 %f cm\n", h); break;
    default: break;
    }
    if (content != nullptr)
        n += std::snprintf(frm + n, sizeof frm - n, "q %f 0 0 %f %f %f cm /n2 Do Q\n", contentScale,
                           contentScale, contentX, contentY);
    // Written after the content, so the blank layer is painted over it.
    if (blank != nullptr)
        n += std::snprintf(frm + n, sizeof frm - n, "q %f 0 0 %f %f %f cm /n3 Do Q", blankScale,
                           blankScale, blankX, blankY);
    // snprintf returns the length it needed, not what it wrote, so n at or above the buffer size
    // means the text was cut. The check comes before any form is created.
    if (n < 0 || static_cast<size_t>(n) >= sizeof frm)
        fz_throw(ctx, FZ_ERROR_GENERIC, "appearance numbers out of range");

    pdf_obj* outer = nullptr;
    pdf_obj* inner = nullptr;
    fz_var(outer);
    fz_var(inner);
    fz_try(ctx)
    {
        outer = NewDeflatedForm(ctx, doc, box, kOuterContent, sizeof kOuterContent - 1);
        inner = NewDeflatedForm(ctx, doc, box, frm, static_cast<size_t>(n));
        // The path form of the call creates the XObject dictionary on the way if the resources do
        // not have one yet.
        pdf_dict_putp(ctx, outer, "Resources/XObject/FRM", inner);
        if (blank != nullptr) pdf_dict_putp(ctx, inner, "Resources/XObject/n1", blank);
        if (content != nullptr) pdf_dict_putp(ctx, inner, "Resources/XObject/n2", content);
        if (blank != nullptr) pdf_dict_putp(ctx, inner, "Resources/XObject/n3", blank);
        pdf_obj* ap = pdf_dict_get(ctx, widget, PDF_NAME(AP));
        // An existing AP dictionary is kept, and only its N entry is replaced.
        if (!pdf_is_dict(ctx, ap)) ap = pdf_dict_put_dict(ctx, widget, PDF_NAME(AP), 1);
        pdf_dict_put(ctx, ap, PDF_NAME(N), outer);
    }
    fz_always(ctx)
    {
        // The dictionaries hold their own references by now, so the local ones are dropped on
        // success as well as on failure.
        pdf_drop_obj(ctx, outer);
        pdf_drop_obj(ctx, inner);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
}

// Neither font data nor widths are written, which works for the standard 14 fonts that readers
// supply themselves; baseFont should name one of them.
pdf_obj* pdf_new_helvetica_font(fz_context* ctx, pdf_document* doc, const char* baseFont)
{
    pdf_obj* font = pdf_new_dict(ctx, doc, 4);
    fz_try(ctx)
    {
        pdf_dict_put(ctx, font, PDF_NAME(Type), PDF_NAME(Font));
        pdf_dict_put(ctx, font, PDF_NAME(Subtype), PDF_NAME(Type1));
        pdf_dict_put_name(ctx, font, PDF_NAME(BaseFont), baseFont);
        pdf_dict_put(ctx, font, PDF_NAME(Encoding), PDF_NAME(WinAnsiEncoding));
    }
    fz_catch(ctx)
    {
        pdf_drop_obj(ctx, font);
        fz_rethrow(ctx);
    }
    return font;
}

pdf_obj* pdf_new_image_layer(fz_context* ctx, pdf_document* doc, fz_image* image, int groupFlag,
                             const int* keyLow, const int* keyHigh, float opacity)
{
    // An image without a resolution counts as 72 per inch, one point per pixel. At 96 per inch,
    // 200 pixels become 150 points.
    float xres = image->xres > 0 ? static_cast<float>(image->xres) : kPointsPerInch;
    float yres = image->yres > 0 ? static_cast<float>(image->yres) : kPointsPerInch;
    float w = static_cast<float>(image->w) * kPointsPerInch / xres;
    float h = static_cast<float>(image->h) * kPointsPerInch / yres;
    fz_rect box = fz_make_rect(0, 0, w, h);
    pdf_obj* res = nullptr;
    pdf_obj* form = nullptr;
    fz_buffer* contents = nullptr;
    fz_device* dev = nullptr;
    fz_var(res);
    fz_var(form);
    fz_var(contents);
    fz_var(dev);
    fz_try(ctx)
    {
        res = pdf_new_dict(ctx, doc, 1);
        contents = fz_new_buffer(ctx, 256);
        // The device draws in y-down space; the form's space is y-up.
        dev = pdf_new_pdf_device(ctx, doc, fz_make_matrix(1, 0, 0, -1, 0, h), res, contents);
        // Under the multiply blend, white parts of the image leave the page beneath unchanged.
        if (groupFlag) fz_begin_group(ctx, dev, box, nullptr, 0, 0, FZ_BLEND_MULTIPLY, opacity);
        fz_fill_image(ctx, dev, image, fz_make_matrix(w, 0, 0, h, 0, 0), opacity,
                      fz_default_color_params);
        if (groupFlag) fz_end_group(ctx, dev);
        // Closing completes the content and resources, so it comes before the colour key is added
        // and the form is made from them.
        fz_close_device(ctx, dev);
        // The key is applied only when both bounds are given.
        if (keyLow != nullptr && keyHigh != nullptr) PutColourKey(ctx, res, keyLow, keyHigh, 0);
        form = pdf_new_xobject(ctx, doc, box, fz_identity, res, contents);
    }
    fz_always(ctx)
    {
        fz_drop_device(ctx, dev);
        fz_drop_buffer(ctx, contents);
        pdf_drop_obj(ctx, res);
    }
    fz_catch(ctx)
    {
        pdf_drop_obj(ctx, form);
        fz_rethrow(ctx);
    }
    return form;
}

pdf_obj* pdf_new_text_layer(fz_context* ctx, pdf_document* doc, fz_rect rect, const char* text1,
                            const char* text2)
{
    fz_rect area1 = rect, area2 = rect;
    if (text1 != nullptr && text2 != nullptr) {
        // Two texts share the rectangle along its longer side: 200 x 50 gives two areas of 100 x
        // 50, with text1 on the left. A taller one is split at half its height, and text1 takes
        // the half next to y0. A single text keeps the whole rectangle.
        if (rect.x1 - rect.x0 >= rect.y1 - rect.y0) {
            area1.x1 = area2.x0 = (rect.x0 + rect.x1) / 2;
        } else {
            area1.y1 = area2.y0 = (rect.y0 + rect.y1) / 2;
        }
    }
    pdf_obj* res = nullptr;
    pdf_obj* fontObj = nullptr;
    pdf_obj* form = nullptr;
    fz_font* font = nullptr;
    fz_buffer* contents = nullptr;
    fz_var(res);
    fz_var(fontObj);
    fz_var(form);
    fz_var(font);
    fz_var(contents);
    fz_try(ctx)
    {
        // The dictionary is what the file refers to; the font loaded below serves only to measure
        // glyphs. Both are Helvetica, so the line breaks fit what a reader draws.
        fontObj = pdf_new_helvetica_font(ctx, doc, "Helvetica");
        int size = 0;
        const unsigned char* data = fz_lookup_base14_font(ctx, "Helvetica", &size);
        font = fz_new_font_from_memory(ctx, "Helvetica", data, size, 0, 0);
        res = pdf_new_dict(ctx, doc, 1);
        pdf_dict_putp(ctx, res, "Font/Helv", fontObj);
        contents = fz_new_buffer(ctx, 256);
        const char* texts[2] = {text1, text2};
        const fz_rect areas[2] = {area1, area2};
        for (int t = 0; t < 2; ++t) {
            const char* text = texts[t];
            if (text == nullptr) continue;
            fz_rect area = areas[t];
            // The size reduced until the lines fit their area.
            const float lineFactor = fz_font_ascender(ctx, font) - fz_font_descender(ctx, font);
            // Falls back to 1 when the metrics give no usable height, so that a line never counts
            // as zero high.
            const float lineScale = lineFactor > 0 ? lineFactor : 1;
            float fontSize = kTextFontSize;
            float maxWidth = area.x1 - area.x0;
            // Lines are counted again at each size, since smaller text may need fewer of them.
            // With a lineScale of 1 and a height of 20, two lines at 12 need 24; if they stay two,
            // the size stops at 10. The loop ends at size 1 even if the text still does not fit.
            while (fontSize > 1 && LayOutText(ctx, font, text, fontSize, maxWidth, 0, nullptr) *
                                           fontSize * lineScale >
                                       area.y1 - area.y0)
                fontSize -= 0.5f;
            // The first baseline lies one ascender below the top of the area, so the tallest
            // letters stay inside it.
            fz_append_printf(ctx, contents, "BT 0 0 0 rg /Helv %g Tf %g %g Td (", fontSize, area.x0,
                             area.y1 - fontSize * fz_font_ascender(ctx, font));
            // The same layout is run again with the chosen size, this time with a buffer, so the
            // breaks written are those that were counted.
            LayOutText(ctx, font, text, fontSize, maxWidth, fontSize * lineScale, contents);
            fz_append_string(ctx, contents, ") Tj ET\n");
        }
        // The box is the rectangle itself, because the text positions were written in its
        // coordinates and not from the origin.
        form = pdf_new_xobject(ctx, doc, rect, fz_identity, res, contents);
    }
    fz_always(ctx)
    {
        fz_drop_buffer(ctx, contents);
        fz_drop_font(ctx, font);
        pdf_drop_obj(ctx, fontObj);
        pdf_drop_obj(ctx, res);
    }
    fz_catch(ctx)
    {
        pdf_drop_obj(ctx, form);
        fz_rethrow(ctx);
    }
    return form;
}

} // namespace pdfsign
