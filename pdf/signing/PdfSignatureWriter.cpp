/*
 * Creates or fills signature fields through MuPDF and saves them as an increment to the PDF. Both
 * signing entry points validate first, then open the change section, build the appearance, give
 * the field a value with an empty ByteRange and a zero-filled Contents, queue a SignatureFixup on
 * state->pending and call SaveSignedIncrement. That order matters: the section must exist before
 * the first object changes, and the fixup must be queued before the save. Failures travel as MuPDF
 * exceptions, so references held across calls that can throw are dropped in fz_always.
 */
#include "pdf/signing/PdfSignatureWriter.h"

#include "pdf/engine/LargeBlocks.h"
#include "pdf/signing/SignatureAppearance.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace pdfsign {

namespace {

const char kInvalidParameter[] = "Invalid parameter.";
const char kNoWidget[] = "pdf_create_signature_widget() failed!";
const char kFrozen[] = "The PDF is opened in repair mode or incremental update is frozen.";

// The SM2 codes are tested as a range, so they must keep consecutive values, with
// SUBFILTER_SM2_DETACHED lowest and SUBFILTER_SM2_POLICY1_ATTACHED highest. A new code also needs
// its case in SetFilters.
bool IsWrittenSubFilter(int code)
{
    return code == SUBFILTER_PKCS7_DETACHED || code == SUBFILTER_PKCS7_SHA1 ||
           (code >= SUBFILTER_SM2_DETACHED && code <= SUBFILTER_SM2_POLICY1_ATTACHED);
}

// The remainder keeps the sign of its left operand in C++, hence the added 360: -90 becomes 270,
// 450 becomes 90 and 360 becomes 0.
int NormalRotation(int degrees)
{
    return ((degrees % 360) + 360) % 360;
}

// Rotate may be set on a parent node of the page tree, so the lookup follows the parents; a
// missing entry counts as 0.
int PageRotation(fz_context* ctx, pdf_obj* page)
{
    return NormalRotation(pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Rotate))));
}

int PageRotation(fz_context* ctx, pdf_page* page)
{
    return PageRotation(ctx, page->obj);
}

// A widget added to the annotations of a page that is not loaded: loading it would only build
// its annotations and their appearances, for nothing. Borrowed from the page's /Annots.
pdf_obj* AddWidgetToPageObject(fz_context* ctx, pdf_document* doc, pdf_obj* page)
{
    // The new dictionary gets its own object number, and widget is an indirect reference to it.
    // Once the array has taken its own reference, dropping the local one leaves the returned
    // pointer valid for as long as the array keeps the entry.
    pdf_obj* widget = pdf_add_new_dict(ctx, doc, 8);
    fz_try(ctx)
    {
        pdf_dict_put(ctx, widget, PDF_NAME(Type), PDF_NAME(Annot));
        pdf_dict_put(ctx, widget, PDF_NAME(Subtype), PDF_NAME(Widget));
        pdf_obj* annots = pdf_dict_get(ctx, page, PDF_NAME(Annots));
        if (annots == nullptr) annots = pdf_dict_put_array(ctx, page, PDF_NAME(Annots), 1);
        pdf_array_push(ctx, annots, widget);
    }
    fz_always(ctx)
    {
        pdf_drop_obj(ctx, widget);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
    return widget;
}

// Accepts a number stored as a real, so 2.6 becomes 3 and 3.0 stays 3; a missing or non-numeric
// object gives 0.
int RoundedInt(fz_context* ctx, pdf_obj* obj)
{
    if (pdf_is_int(ctx, obj)) return pdf_to_int(ctx, obj);
    if (pdf_is_real(ctx, obj)) return static_cast<int>(pdf_to_real(ctx, obj) + 0.5f);
    return 0;
}

// Throws before anything is changed. An increment is appended to the file's existing bytes and
// cross-reference, and a repaired document has no intact cross-reference to build on.
void CheckSigningAllowed(fz_context* ctx, pdf_document* doc, PdfSigningState* state)
{
    if (state->repaired || state->updatesFrozen || pdf_was_repaired(ctx, doc))
        fz_throw(ctx, FZ_ERROR_GENERIC, kFrozen);
}

// Below this the section's table is cleared at little cost.
constexpr size_t kZeroTableFrom = 256 * 1024;

// The section that collects the signature's changes, made as MuPDF makes it at a document's first
// change (a new first section as long as the cross-reference, with a copy of the trailer, and
// every object's first section to look in moved one on), but over a table of zero pages
// (NewZeroBlock): MuPDF clears a new table of 40 bytes an object, megabytes in a large document,
// of which a signature writes a handful of entries, and which the walks over the changes only
// read. Nothing when MuPDF would make no new section, or when the table is small or the
// context's allocator could not free it: MuPDF then makes the section itself.
void OpenChangeSection(fz_context* ctx, pdf_document* doc)
{
    // The section is laid out as the MuPDF this is built with lays it out; with another, MuPDF
    // makes it itself.
    if (FZ_VERSION_MAJOR != 1 || FZ_VERSION_MINOR != 21) return;
    // An open section without unsaved signatures can still take changes. One that already holds a
    // signature cannot, since later changes have to go into a later increment.
    if ((doc->num_incremental_sections != 0 && doc->xref_sections[0].unsaved_sigs == nullptr) ||
        doc->disallow_new_increments || doc->num_xref_sections < 1 ||
        ctx->alloc.free != kLargeBlockAllocator.free)
        return;
    // With entries of 40 bytes the limit of 262144 bytes is first reached at 6554 objects (262160
    // bytes); a negative count is treated as 0.
    const int count = doc->xref_sections[0].num_objects;
    const size_t size = static_cast<size_t>(count > 0 ? count : 0) * sizeof(pdf_xref_entry);
    if (size < kZeroTableFrom) return;
    auto* table = static_cast<pdf_xref_entry*>(NewZeroBlock(size));
    if (table == nullptr) return;
    pdf_xref_subsec* sub = nullptr;
    pdf_obj* trailer = nullptr;
    // These locals change inside fz_try and are read in fz_catch; without fz_var their values
    // could be lost in the longjmp.
    fz_var(table);
    fz_var(sub);
    fz_var(trailer);
    fz_try(ctx)
    {
        // All the calls that can throw come first. If one does, the section count is still the old
        // one and the document's sections are as they were.
        sub = fz_malloc_struct(ctx, pdf_xref_subsec);
        pdf_obj* last = doc->xref_sections[0].trailer;
        trailer = last != nullptr ? pdf_copy_dict(ctx, last) : nullptr;
        doc->xref_sections =
            fz_realloc_array(ctx, doc->xref_sections, doc->num_xref_sections + 1, pdf_xref);
        // The ranges overlap, so this must be memmove. Sections 0 to n-1 become 1 to n.
        std::memmove(&doc->xref_sections[1], &doc->xref_sections[0],
                     static_cast<size_t>(doc->num_xref_sections) * sizeof(pdf_xref));
        // The rest of the new first section (its length, where its file part ends) is the old
        // one's.
        pdf_xref* first = &doc->xref_sections[0];
        // After the move, entries 0 and 1 hold the same pointers. Those in entry 0 are replaced or
        // cleared so that two sections do not own the same table, trailer or signature list.
        first->subsec = sub;
        first->trailer = trailer;
        first->pre_repair_trailer = nullptr;
        first->unsaved_sigs = nullptr;
        first->unsaved_sigs_end = nullptr;
        sub->next = nullptr;
        sub->start = 0;
        sub->len = count;
        sub->table = table;
        ++doc->num_xref_sections;
        ++doc->num_incremental_sections;
        // The section owns these three now; nulling them records that the catch block must not
        // free them.
        sub = nullptr;
        trailer = nullptr;
        table = nullptr;
    }
    fz_catch(ctx)
    {
        fz_free(ctx, sub);
        pdf_drop_obj(ctx, trailer);
        fz_free(ctx, table);
        fz_rethrow(ctx);
    }
    // Section numbers have grown by one, so an object last found in section 0 is now looked for
    // from section 1, and one from section 2 starts at 3.
    for (int i = 0; i < doc->max_xref_len; ++i)
        ++doc->xref_index[i];
}

// The content layer a kind draws over a box of w x h points: null for the kinds without one.
pdf_obj* NewContentLayer(fz_context* ctx, pdf_document* doc, const SignatureAppearance* look,
                         float w, float h)
{
    // The caller owns the returned layer. Text is laid out in the given box, while an image layer
    // does not use w and h and is scaled by the callers.
    switch (look->kind) {
    case kAppearanceText:
    case kAppearanceText2:
        return pdf_new_text_layer(ctx, doc, fz_make_rect(0, 0, w, h), look->text1, look->text2);
    case kAppearanceImage:
    case kAppearanceCrossLeft:
    case kAppearanceCrossRight:
    case kAppearanceCrossPairs:
    case kAppearanceCrossVertical:
        if (look->image == nullptr) fz_throw(ctx, FZ_ERROR_GENERIC, kInvalidParameter);
        return pdf_new_image_layer(ctx, doc, look->image, look->groupFlag != 0, look->keyLow,
                                   look->keyHigh, look->opacity);
    default: return nullptr;
    }
}

// Strict UTF-8 to UTF-16BE with the FE FF mark; false for malformed input.
bool AppendUtf16Be(fz_context* ctx, fz_buffer* out, const char* text)
{
    fz_append_byte(ctx, out, 0xFE);
    fz_append_byte(ctx, out, 0xFF);
    // Example: E2 82 AC gives c = 2, then 0x82, then 0x20AC, written as 20 AC. On false, out
    // already holds the part converted so far, so the caller must discard it.
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        unsigned int c = *p++;
        int more = 0;
        unsigned int min = 0;
        // The lead byte sets how many continuation bytes follow and the smallest code point that
        // length may encode; plain ASCII needs neither.
        if (c < 0x80) {
        } else if ((c & 0xE0) == 0xC0) {
            c &= 0x1F, more = 1, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            c &= 0x0F, more = 2, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            c &= 0x07, more = 3, min = 0x10000;
        } else {
            return false;
        }
        // The terminating zero is no continuation byte, so a sequence cut off at the end of the
        // text fails here and the loop does not read past it.
        for (; more > 0; --more, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
            c = (c << 6) | (*p & 0x3F);
        }
        // Refuses overlong forms, values beyond Unicode and lone surrogates. C0 AF, for instance,
        // decodes to 0x2F, which is below the minimum of 0x80.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which gives D83D and
            // DE00. The high half is written here and the low half by the common code below.
            c -= 0x10000;
            unsigned int hi = 0xD800 + (c >> 10), lo = 0xDC00 + (c & 0x3FF);
            fz_append_byte(ctx, out, static_cast<int>(hi >> 8));
            fz_append_byte(ctx, out, static_cast<int>(hi & 0xFF));
            c = lo;
        }
        fz_append_byte(ctx, out, static_cast<int>(c >> 8));
        fz_append_byte(ctx, out, static_cast<int>(c & 0xFF));
    }
    return true;
}

// A null text leaves the key out, while an empty one still writes a string of just the two mark
// bytes. Malformed UTF-8 throws, and what names the offending argument in the message.
void PutInfoText(fz_context* ctx, pdf_obj* value, pdf_obj* key, const char* text, const char* what)
{
    if (text == nullptr) return;
    fz_buffer* buf = fz_new_buffer(ctx, 64);
    fz_try(ctx)
    {
        if (!AppendUtf16Be(ctx, buf, text))
            fz_throw(ctx, FZ_ERROR_GENERIC, "fz_wchar_from_utf8(%s) failed.", what);
        unsigned char* data = nullptr;
        size_t len = fz_buffer_storage(ctx, buf, &data);
        // The new string copies the bytes, so the buffer can be dropped afterwards, and the
        // dictionary takes over the reference to the string.
        pdf_dict_put_drop(ctx, value, key,
                          pdf_new_string(ctx, reinterpret_cast<const char*>(data), len));
    }
    fz_always(ctx)
    {
        fz_drop_buffer(ctx, buf);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
}

// Both names are written together or not at all. Other codes fall through to a plain return, but
// the two signing entry points have already refused them through IsWrittenSubFilter.
void SetFilters(fz_context* ctx, pdf_obj* value, int code)
{
    const char* filter = nullptr;
    const char* subFilter = nullptr;
    switch (code) {
    case SUBFILTER_PKCS7_DETACHED:
        filter = "Adobe.PPKLite", subFilter = "adbe.pkcs7.detached";
        break;
    case SUBFILTER_PKCS7_SHA1: filter = "Adobe.PPKLite", subFilter = "adbe.pkcs7.sha1"; break;
    case SUBFILTER_SM2_DETACHED:
        filter = "VELM.PalisorPDF", subFilter = "velm.sm2.pkcs7.detached";
        break;
    case SUBFILTER_SM2_ATTACHED: filter = "VELM.PalisorPDF", subFilter = "velm.pkcs7.sm3"; break;
    case SUBFILTER_SM2_POLICY1_DETACHED:
        filter = "VELM.PalisorPDF", subFilter = "sm2.pkcs7.detached";
        break;
    case SUBFILTER_SM2_POLICY1_ATTACHED:
        filter = "VELM.PalisorPDF", subFilter = "sm2.pkcs7.sm3";
        break;
    default: return;
    }
    pdf_dict_put_name(ctx, value, PDF_NAME(Filter), filter);
    pdf_dict_put_name(ctx, value, PDF_NAME(SubFilter), subFilter);
}

} // namespace

// Returns the length of the text without its terminator, or 0 on failure; the caller uses it as
// the string's size.
size_t pdf_format_signing_time(char out[kSigningTimeSize])
{
    return FormatSigningTimeAt(std::time(nullptr), out);
}

size_t FormatSigningTimeAt(std::time_t when, char out[kSigningTimeSize])
{
    out[0] = 0;
    std::tm local{};
    // "D:" and 14 digits take 16 characters plus the terminator.
    char stamp[20];
    if (localtime_r(&when, &local) == nullptr ||
        std::strftime(stamp, sizeof stamp, "D:%Y%m%d%H%M%S", &local) == 0)
        return 0;
    // The moment's own offset: half-hour zones and daylight saving included.
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    // The sign was split off above, so both parts are computed from a positive offset: 19800
    // seconds give 5 and 330 % 60 = 30, written +05'30', and -12600 seconds give -03'30'.
    int n = std::snprintf(out, kSigningTimeSize, "%s%c%02ld'%02ld'", stamp, sign,
                          (offset / 3600) % 100, (offset / 60) % 60);
    return n > 0 && static_cast<size_t>(n) < kSigningTimeSize ? static_cast<size_t>(n) : 0;
}

int pdf_signature_field_name(fz_context* ctx, pdf_annot* widget, const char** name)
{
    return SignatureFieldName(ctx, pdf_annot_obj(ctx, widget), name);
}

int SignatureFieldName(fz_context* ctx, pdf_obj* widget, const char** name)
{
    *name = nullptr;
    // Reads only the widget's own T entry, not a parent's. The pointer stays inside the string
    // object, so it is valid only while the widget keeps that string.
    pdf_obj* t = pdf_dict_get(ctx, widget, PDF_NAME(T));
    if (!pdf_is_string(ctx, t)) return 0;
    const char* bytes = pdf_to_str_buf(ctx, t);
    int len = static_cast<int>(pdf_to_str_len(ctx, t));
    // An empty name or one that starts with a zero byte counts as no name, with *name left null.
    // The bytes are returned undecoded and may be UTF-16, so callers have to use the returned
    // length.
    if (len <= 0 || bytes[0] == 0) return 0;
    *name = bytes;
    return len;
}

// Prepares all of the value that can be known before the file is written, then queues the field
// for the save. Several widgets may share the value, so one call per value is enough.
void pdf_set_signature_value(fz_context* ctx, pdf_document* doc, PdfSigningState* state,
                             pdf_obj* widget, PdfSignerRecord* record, const SignInfoTexts* info)
{
    pdf_obj* value = pdf_dict_get(ctx, widget, PDF_NAME(V));
    // Only a field without a value gets a new object here; widgets from
    // pdf_create_signature_widget arrive with V already set.
    if (value == nullptr) {
        int num = pdf_create_object(ctx, doc);
        pdf_dict_put_drop(ctx, widget, PDF_NAME(V), pdf_new_indirect(ctx, doc, num, 0));
        pdf_obj* dict = pdf_new_dict(ctx, doc, 8);
        fz_try(ctx)
        {
            // The document keeps its own reference to the dictionary, so the local one is dropped
            // whether or not this throws.
            pdf_update_object(ctx, doc, num, dict);
        }
        fz_always(ctx)
        {
            pdf_drop_obj(ctx, dict);
        }
        fz_catch(ctx)
        {
            fz_rethrow(ctx);
        }
        // Fetched again through the widget so that the entries below are written through the
        // indirect reference to the new object.
        value = pdf_dict_get(ctx, widget, PDF_NAME(V));
    }
    pdf_dict_put(ctx, value, PDF_NAME(Type), PDF_NAME(Sig));
    // Only the array is created; its offsets depend on where Contents ends up in the saved file.
    pdf_dict_put_array(ctx, value, PDF_NAME(ByteRange), 4);
    // The larger of the two sizes wins, so a signer that asks for 0 still gets kPkcs7Room. The
    // same number goes into the fixup, which keeps it equal to the reserved string.
    const int room = state->pkcs7Room > kPkcs7Room ? state->pkcs7Room : kPkcs7Room;
    char* zeros = static_cast<char*>(fz_calloc(ctx, room, 1));
    fz_try(ctx)
    {
        pdf_dict_put_drop(ctx, value, PDF_NAME(Contents),
                          pdf_new_string(ctx, zeros, static_cast<size_t>(room)));
    }
    fz_always(ctx)
    {
        fz_free(ctx, zeros);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
    SetFilters(ctx, value, record->subFilter);
    char when[kSigningTimeSize];
    size_t whenLen = pdf_format_signing_time(when);
    // If the time could not be formatted, whenLen is 0 and M becomes an empty string.
    pdf_dict_put_drop(ctx, value, PDF_NAME(M), pdf_new_string(ctx, when, whenLen));
    if (info != nullptr) {
        PutInfoText(ctx, value, PDF_NAME(Reason), info->reason, "reason");
        PutInfoText(ctx, value, PDF_NAME(Location), info->location, "location");
        PutInfoText(ctx, value, PDF_NAME(ContactInfo), info->contactInfo, "contact_info");
    }
    // Allocated last, so a throw earlier in the function leaves nothing queued. The fixup holds
    // its own references to the field and the record, and goes to the head of the list, so the
    // newest comes first.
    auto* fixup = fz_malloc_struct(ctx, SignatureFixup);
    fixup->field = pdf_keep_obj(ctx, widget);
    fixup->pkcs7Room = room;
    fixup->record = KeepSignerRecord(record);
    fixup->next = state->pending;
    state->pending = fixup;
}

// Bundles what the later signing step needs into a counted record. zValue and callbackParam are
// stored as bare pointers, so what they point to must live until the save has run the callback.
void pdf_add_pending_signature(fz_context* ctx, pdf_document* doc, PdfSigningState* state,
                               pdf_obj* widget, int subFilter, const SignInfoTexts* info,
                               int hashNID, const unsigned char* zValue, PdfSignCallback callback,
                               void* callbackParam)
{
    auto* record = fz_malloc_struct(ctx, PdfSignerRecord);
    record->ctx = ctx;
    // This one reference belongs to this function and is dropped below on success and failure
    // alike; the queued fixup keeps its own.
    record->refs = 1;
    record->subFilter = subFilter;
    record->hashNID = hashNID;
    record->zValue = zValue;
    record->callback = callback;
    record->callbackParam = callbackParam;
    fz_try(ctx)
    {
        pdf_set_signature_value(ctx, doc, state, widget, record, info);
    }
    fz_always(ctx)
    {
        DropSignerRecord(record);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
}

// Makes one widget per position, all sharing a single signature value, and returns the last one; a
// list without positions gives null. The cross kinds spread one content layer over several pages
// by shifting it from widget to widget, so the order of the positions decides which part each page
// shows.
pdf_obj* pdf_create_signature_widget(fz_context* ctx, pdf_document* doc, int kind,
                                     SigPos* const* positions, pdf_obj* blank, pdf_obj* content)
{
    pdf_obj* fields = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/AcroForm/Fields");
    fz_rect blankBox = FormBox(ctx, blank);
    fz_rect contentBox = FormBox(ctx, content);
    float f = 1, e = 0, d = 0;
    // Scales the blank layer to fit the content box and centres it. A 100 x 100 blank in a 200 x
    // 50 content gives f = 0.5, e = 75 and d = 0. An empty blank box skips the division and keeps
    // 1, 0, 0.
    if (blankBox.x0 != blankBox.x1 && blankBox.y0 != blankBox.y1) {
        f = fz_min(contentBox.x1 / blankBox.x1, contentBox.y1 / blankBox.y1);
        e = (contentBox.x1 - blankBox.x1 * f) / 2;
        d = (contentBox.y1 - blankBox.y1 * f) / 2;
    }
    float stripX = kind == kAppearanceCrossLeft ? -(contentBox.x1 - contentBox.x0) : 0;
    float stripY = 0;
    bool alternate = true;
    pdf_obj* last = nullptr;
    pdf_obj* value = nullptr;
    for (SigPos* const* it = positions; *it != nullptr; ++it) {
        const SigPos* pos = *it;
        pdf_obj* page = pos->page != nullptr ? pos->page->obj : pos->pageObject;
        if (page == nullptr) fz_throw(ctx, FZ_ERROR_GENERIC, kInvalidParameter);
        fz_rect rect = fz_make_rect(pos->x0, pos->y0, pos->x1, pos->y1);
        // An empty rectangle marks an invisible signature: it is stored as given and gets no
        // appearance.
        bool visible = rect.x0 != rect.x1 && rect.y0 != rect.y1;
        if (visible) {
            fz_matrix ctm;
            if (pos->page != nullptr)
                pdf_page_transform(ctx, pos->page, nullptr, &ctm);
            else
                pdf_page_obj_transform(ctx, page, nullptr, &ctm);
            // Positions are given in the page's displayed coordinates, so the inverse matrix takes
            // them back to the PDF's own space, which Rect needs.
            rect = fz_transform_rect(rect, fz_invert_matrix(ctm));
        }
        pdf_obj* obj = nullptr;
        if (pos->page != nullptr) {
            // A loaded page lists the new widget among its annotations.
            pdf_annot* annot = pdf_create_annot_raw(ctx, pos->page, PDF_ANNOT_WIDGET);
            obj = pdf_annot_obj(ctx, annot);
            pdf_drop_annot(ctx, annot); // the page keeps its own reference
        } else {
            obj = AddWidgetToPageObject(ctx, doc, page);
        }
        pdf_dict_put_rect(ctx, obj, PDF_NAME(Rect), rect);
        pdf_dict_put_int(ctx, obj, PDF_NAME(F), PDF_ANNOT_IS_PRINT);
        pdf_dict_put(ctx, obj, PDF_NAME(FT), PDF_NAME(Sig));
        if (kind != kAppearanceNone && visible) {
            // The appearance turns by the page's rotation less the position's own: page 0 with
            // position 90 gives 270.
            int r = NormalRotation(PageRotation(ctx, page) - pos->rotation + 360);
            pdf_dict_put_dict(ctx, obj, PDF_NAME(AP), 1);
            bool upright = r == 0 || r == 180;
            // rect is in unrotated page space, so at a quarter turn the visible width is the
            // rectangle's height.
            float across = upright ? rect.x1 - rect.x0 : rect.y1 - rect.y0;
            float along = upright ? rect.y1 - rect.y0 : rect.x1 - rect.x0;
            // Starts one content width to the left and advances before drawing. With a content 300
            // wide and strips of 100, the offsets are -200, -100 and 0, so the first page shows
            // the right-hand third.
            if (kind == kAppearanceCrossLeft) stripX += across;
            // Pages alternate between the upper and lower part. With a content 200 high and boxes
            // of 100, the offset is -100 on the first page, 0 on the second and -100 again on the
            // third.
            if (kind == kAppearanceCrossVertical) {
                if (alternate) {
                    stripY += -(contentBox.y1 - contentBox.y0) + along;
                    alternate = false;
                } else {
                    stripY = 0;
                    alternate = true;
                }
            }
            pdf_build_signature_appearance(ctx, doc, obj, r, blank, f, stripX + e, stripY + d,
                                           content, 1, stripX, stripY);
            // Moves on only after drawing, so the offsets run 0, -100, -200 for strips of 100 and
            // the first page shows the left-hand part.
            if (kind == kAppearanceCrossRight) stripX -= across;
            // Restarts after every second visible widget: 0, then minus the first width, then 0
            // again.
            if (kind == kAppearanceCrossPairs) {
                if (alternate) {
                    stripX -= across;
                    alternate = false;
                } else {
                    stripX = 0;
                    alternate = true;
                }
            }
        }
        pdf_dict_put(ctx, obj, PDF_NAME(P), page);
        char name[64];
        // The object number makes the field name differ between the widgets created here.
        std::snprintf(name, sizeof name, "signature obj %d", pdf_to_num(ctx, obj));
        pdf_dict_put_text_string(ctx, obj, PDF_NAME(T), name);
        if (value == nullptr) {
            value = pdf_add_new_dict(ctx, doc, 8);
            // The first widget takes over the reference; value is only borrowed from it
            // afterwards, and the later widgets add references of their own.
            pdf_dict_put_drop(ctx, obj, PDF_NAME(V), value);
            pdf_obj* flags = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/AcroForm/SigFlags");
            // Sets bits 1 and 2, which say that signatures exist and that the file should only be
            // appended to, and keeps other bits. Writing this path also creates a missing
            // AcroForm, which the Fields step below relies on.
            pdf_dict_putp_drop(ctx, pdf_trailer(ctx, doc), "Root/AcroForm/SigFlags",
                               pdf_new_int(ctx, RoundedInt(ctx, flags) | 3));
        } else {
            pdf_dict_put(ctx, obj, PDF_NAME(V), value);
        }
        // Looked up again because AcroForm may not have existed before the flags were written.
        // Later positions reuse the array.
        if (fields == nullptr) {
            pdf_obj* form = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/AcroForm");
            fields = pdf_dict_put_array(ctx, form, PDF_NAME(Fields), 1);
        }
        pdf_array_push(ctx, fields, obj);
        last = obj;
    }
    return last;
}

// Validates everything before the first change, then does the whole job in one go. The layers are
// shared by all positions, and their references are dropped here once the widgets hold their own.
void pdf_sign_new_field(fz_context* ctx, pdf_document* doc, PdfSigningState* state,
                        const char* path, int subFilter, SigPos* const* positions,
                        const SignatureAppearance* appearance, const SignInfoTexts* info,
                        int hashNID, const unsigned char* zValue, PdfSignCallback callback,
                        void* callbackParam)
{
    if (positions == nullptr || appearance == nullptr || callback == nullptr || path == nullptr ||
        *path == 0 || !IsWrittenSubFilter(subFilter))
        fz_throw(ctx, FZ_ERROR_GENERIC, kInvalidParameter);
    if (positions[0] == nullptr) fz_throw(ctx, FZ_ERROR_GENERIC, kNoWidget);
    CheckSigningAllowed(ctx, doc, state);
    pdf_obj* blank = nullptr;
    pdf_obj* content = nullptr;
    fz_var(blank);
    fz_var(content);
    fz_try(ctx)
    {
        // Must come before the first new object, or MuPDF would already have opened its own
        // section for that change.
        OpenChangeSection(ctx, doc);
        if (appearance->kind != kAppearanceNone) {
            blank = pdf_new_blank_layer(ctx, doc);
            const SigPos* first = positions[0];
            // Only the size of the turned box is used: 100 x 40 at 90 degrees becomes 40 x 100.
            // The first position sets it for all the others.
            fz_rect turned =
                fz_transform_rect(fz_make_rect(first->x0, first->y0, first->x1, first->y1),
                                  fz_rotate(static_cast<float>(first->rotation)));
            content =
                NewContentLayer(ctx, doc, appearance, turned.x1 - turned.x0, turned.y1 - turned.y0);
        }
        pdf_obj* widget =
            pdf_create_signature_widget(ctx, doc, appearance->kind, positions, blank, content);
        if (widget == nullptr) fz_throw(ctx, FZ_ERROR_GENERIC, kNoWidget);
        // Only the last widget is queued; the others refer to the same value object and so need no
        // fixup of their own.
        pdf_add_pending_signature(ctx, doc, state, widget, subFilter, info, hashNID, zValue,
                                  callback, callbackParam);
        SaveSignedIncrement(ctx, doc, state, path);
    }
    fz_always(ctx)
    {
        pdf_drop_obj(ctx, blank);
        pdf_drop_obj(ctx, content);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
}

// Signs a field that is already in the document, leaving its rectangle, name and page as they are.
// The appearance is redrawn only for a visible box; the value is written either way.
void pdf_sign_existing_field(fz_context* ctx, pdf_document* doc, PdfSigningState* state,
                             const char* path, int viewRotation, int subFilter, pdf_annot* widget,
                             const SignatureAppearance* appearance, const SignInfoTexts* info,
                             int hashNID, const unsigned char* zValue, PdfSignCallback callback,
                             void* callbackParam)
{
    if (widget == nullptr || appearance == nullptr || callback == nullptr || path == nullptr ||
        *path == 0 || !IsWrittenSubFilter(subFilter))
        fz_throw(ctx, FZ_ERROR_GENERIC, kInvalidParameter);
    CheckSigningAllowed(ctx, doc, state);
    pdf_obj* obj = pdf_annot_obj(ctx, widget);
    // FT may come from a parent field, so the lookup is the inheriting one.
    if (!pdf_name_eq(ctx, pdf_dict_get_inheritable(ctx, obj, PDF_NAME(FT)), PDF_NAME(Sig)))
        fz_throw(ctx, FZ_ERROR_GENERIC, "The widget type is not signature.");
    // A value would mean an earlier signature, and overwriting it would destroy that one.
    if (pdf_dict_get(ctx, obj, PDF_NAME(V)) != nullptr)
        fz_throw(ctx, FZ_ERROR_GENERIC, "The widget have been signed.");
    pdf_obj* blank = nullptr;
    pdf_obj* content = nullptr;
    fz_var(blank);
    fz_var(content);
    fz_try(ctx)
    {
        OpenChangeSection(ctx, doc);
        fz_rect rect = pdf_dict_get_rect(ctx, obj, PDF_NAME(Rect));
        pdf_page* page = pdf_annot_page(ctx, widget);
        if (appearance->kind != kAppearanceNone && rect.x0 != rect.x1 && rect.y0 != rect.y1) {
            int rotation = NormalRotation(viewRotation + PageRotation(ctx, page));
            fz_matrix ctm;
            pdf_page_transform(ctx, page, nullptr, &ctm);
            // Turns the box by the view rotation and then by the page's matrix, to get its width
            // and height as they appear on screen; the origin is not used.
            fz_rect shown = fz_transform_rect(
                rect, fz_concat(fz_rotate(static_cast<float>(viewRotation)), ctm));
            float w = shown.x1 - shown.x0, h = shown.y1 - shown.y0;
            blank = pdf_new_blank_layer(ctx, doc);
            content = NewContentLayer(ctx, doc, appearance, w, h);
            fz_rect bb = FormBox(ctx, blank), cb = FormBox(ctx, content);
            // Each layer shrinks to fit but is not enlarged, because of the 1.0 limit. A 200 x 200
            // layer in a 100 x 50 box gets 0.25 and is centred with offsets 25 and 0.
            float sb = fz_min(fz_min(h / bb.y1, w / bb.x1), 1.0f);
            // Kinds without a content layer have no box to divide by, so the factor stays 1.
            float sc = content != nullptr ? fz_min(fz_min(h / cb.y1, w / cb.x1), 1.0f) : 1;
            // The whole content goes into this one box: the cross kinds are not cut into strips
            // here.
            pdf_build_signature_appearance(ctx, doc, obj, rotation, blank, sb, (w - bb.x1 * sb) / 2,
                                           (h - bb.y1 * sb) / 2, content, sc, (w - cb.x1 * sc) / 2,
                                           (h - cb.y1 * sc) / 2);
        }
        pdf_add_pending_signature(ctx, doc, state, obj, subFilter, info, hashNID, zValue, callback,
                                  callbackParam);
        SaveSignedIncrement(ctx, doc, state, path);
    }
    fz_always(ctx)
    {
        pdf_drop_obj(ctx, blank);
        pdf_drop_obj(ctx, content);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
}

} // namespace pdfsign
