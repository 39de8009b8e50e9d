/*
 * Draws the user's marks over a rendered page and saves them as PDF annotations in a copy of the
 * document. For drawing, marks are picked by page and painted one by one, straight from their
 * page-space rectangles. For saving, SaveFileAs puts the document's bytes in a file beside the
 * target, WriteUserAnnotations brings the annotations in the open document in line with userAnnots
 * and appends the change to that file, and the file then takes the target's place. writtenMarks
 * carries over from one save to the next which mark has become which annotation object, so a
 * repeated save adds no duplicates.
 */
#include "pdf/engine/UserAnnotations.h"

#include "pdf/base/FileBeside.h"
#include "pdf/base/StrUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "platform/core/StringConv.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A range test, so it depends on the order of the enumerators. The default cases below draw and
// name whatever is left as Squiggly; marks must pass this test before they get there.
bool IsKnownMark(PageAnnotationType type)
{
    return type >= PageAnnotationType::Highlight && type <= PageAnnotationType::Squiggly;
}

// Lengths in page units, scaled with the page by ctm.
constexpr float kUnderlineInset = 0.25f;
constexpr float kSquigglyWidth = 0.5f;
constexpr float kSquigglyDash = 1.0f;

// Builds the mark's path in page space and draws it. A MuPDF error loses only this mark.
void PaintOne(fz_context* ctx, const PageAnnotation& mark, fz_device* dev, fz_matrix ctm,
              fz_rect area)
{
    const auto x = static_cast<float>(mark.rect.x);
    const auto y = static_cast<float>(mark.rect.y);
    const auto dx = static_cast<float>(mark.rect.dx);
    const auto dy = static_cast<float>(mark.rect.dy);
    const float color[3] = {mark.color.r / 255.0f, mark.color.g / 255.0f, mark.color.b / 255.0f};
    // Volatile because both are set inside fz_try and read after a possible longjmp; without it
    // the cleanup could see stale values and leak.
    fz_path* volatile path = nullptr;
    fz_stroke_state* volatile stroke = nullptr;
    fz_try(ctx)
    {
        path = fz_new_path(ctx);
        switch (mark.type) {
        case PageAnnotationType::Highlight:
            fz_rectto(ctx, path, x, y, x + dx, y + dy);
            fz_closepath(ctx, path);
            break;
        case PageAnnotationType::Underline:
            // Page space has y growing downwards, so y + dy is the bottom edge: a mark at y = 100,
            // 20 high, gets its line at 119.75.
            fz_moveto(ctx, path, x, y + dy - kUnderlineInset);
            fz_lineto(ctx, path, x + dx, y + dy - kUnderlineInset);
            break;
        case PageAnnotationType::StrikeOut:
            fz_moveto(ctx, path, x, y + dy / 2);
            fz_lineto(ctx, path, x + dx, y + dy / 2);
            break;
        default:
            // Two dashed rows half a unit apart make the squiggle. The lower one starts one unit
            // further right, which is one dash, so its dashes lie under the gaps of the upper row.
            fz_moveto(ctx, path, x + 1, y + dy);
            fz_lineto(ctx, path, x + dx, y + dy);
            fz_moveto(ctx, path, x, y + dy - kSquigglyWidth);
            fz_lineto(ctx, path, x + dx, y + dy - kSquigglyWidth);
            break;
        }
        fz_colorspace* rgb = fz_device_rgb(ctx);
        if (mark.type == PageAnnotationType::Highlight) {
            // Multiply lets the text under the mark keep its own colour.
            fz_begin_group(ctx, dev, area, nullptr, 0, 0, FZ_BLEND_MULTIPLY, 1.0f);
            // The mark's alpha counts for highlights alone; the line marks below are stroked
            // opaque.
            fz_fill_path(ctx, dev, path, 0, ctm, rgb, color, mark.color.a / 255.0f,
                         fz_default_color_params);
            fz_end_group(ctx, dev);
        } else if (mark.type == PageAnnotationType::Squiggly) {
            stroke = fz_new_stroke_state_with_dash_len(ctx, 2);
            stroke->linewidth = kSquigglyWidth;
            stroke->dash_len = 2;
            stroke->dash_list[0] = kSquigglyDash;
            stroke->dash_list[1] = kSquigglyDash;
            fz_stroke_path(ctx, dev, path, stroke, ctm, rgb, color, 1.0f, fz_default_color_params);
        } else {
            fz_stroke_path(ctx, dev, path, &fz_default_stroke_state, ctm, rgb, color, 1.0f,
                           fz_default_color_params);
        }
    }
    fz_always(ctx)
    {
        // Either may still be null here: stroke is made for squiggly marks alone, and making the
        // path can fail. MuPDF's drop functions accept null.
        fz_drop_stroke_state(ctx, stroke);
        fz_drop_path(ctx, path);
    }
    fz_catch(ctx)
    {
        fz_warn(ctx, "a user mark could not be drawn");
    }
}

} // namespace

void CollectPageAnnotations(const Vec<PageAnnotation>& list, int pageNo,
                            Vec<PageAnnotation>* pageAnnots)
{
    for (size_t i = 0; i < list.Size(); ++i) {
        const PageAnnotation& mark = list[i];
        if (mark.pageNo == pageNo && IsKnownMark(mark.type)) pageAnnots->Append(mark);
    }
}

void PaintPageAnnotations(fz_context* ctx, const Vec<PageAnnotation>& pageAnnots, fz_device* dev,
                          fz_matrix ctm, const fz_rect* clip, const int* abortFlag)
{
    for (size_t i = 0; i < pageAnnots.Size(); ++i) {
        // Polled before each mark, so an abort leaves the marks already painted on the device.
        if (abortFlag != nullptr && *abortFlag != 0) return;
        const PageAnnotation& mark = pageAnnots[i];
        // Tested again since the list may not come from CollectPageAnnotations, and PaintOne would
        // draw an unknown type as a squiggle.
        if (!IsKnownMark(mark.type)) continue;
        fz_rect area = fz_transform_rect(
            fz_make_rect(static_cast<float>(mark.rect.x), static_cast<float>(mark.rect.y),
                         static_cast<float>(mark.rect.x + mark.rect.dx),
                         static_cast<float>(mark.rect.y + mark.rect.dy)),
            ctm);
        if (clip != nullptr) {
            // The narrowed area is also the bounds of a highlight's blend group, so the group
            // covers no more than the part that shows: 90 to 210 across with a clip of 0 to 200
            // becomes 90 to 200.
            if (!fz_is_empty_rect(area)) area = fz_intersect_rect(area, *clip);
            if (fz_is_empty_rect(area)) continue;
        }
        PaintOne(ctx, mark, dev, ctm, area);
    }
}

void PdfEngineImpl::UpdateUserAnnotations(const Vec<PageAnnotation>* list)
{
    // Held for the whole exchange, so code holding the same lock never sees a half-filled list. A
    // null list leaves no marks.
    std::scoped_lock lock(libraryLock);
    userAnnots.Clear();
    if (list == nullptr) return;
    for (size_t i = 0; i < list->Size(); ++i)
        userAnnots.Append(list->At(i));
}

namespace {

// Printable, so other readers print the marks too.
constexpr int kAnnotPrintFlag = 4;

const char* SubtypeName(PageAnnotationType type)
{
    switch (type) {
    case PageAnnotationType::Highlight: return "Highlight";
    case PageAnnotationType::Underline: return "Underline";
    case PageAnnotationType::StrikeOut: return "StrikeOut";
    default: return "Squiggly";
    }
}

// Compares exactly: a mark moved or recoloured in the least is a different mark, so its old
// annotation is deleted and a new one written.
bool SameMark(const PageAnnotation& a, const PageAnnotation& b)
{
    return a.type == b.type && a.pageNo == b.pageNo && a.rect.x == b.rect.x &&
           a.rect.y == b.rect.y && a.rect.dx == b.rect.dx && a.rect.dy == b.rect.dy &&
           a.color.r == b.color.r && a.color.g == b.color.g && a.color.b == b.color.b &&
           a.color.a == b.color.a;
}

// Takes the annotation out of the page's list and the document. Raises MuPDF errors.
void DeleteAnnotation(fz_context* ctx, pdf_document* doc, pdf_obj* annots, int num)
{
    // Runs from the end because a deletion moves the later entries down, and a forward loop would
    // skip the one after it.
    for (int i = pdf_array_len(ctx, annots) - 1; i >= 0; --i)
        if (pdf_to_num(ctx, pdf_array_get(ctx, annots, i)) == num) pdf_array_delete(ctx, annots, i);
    pdf_delete_object(ctx, doc, num);
}

std::string Printf(const char* fmt, ...) ZELVANE_PRINTF(1, 2);
std::string Printf(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // FormatV's result is a C-heap string, copied and freed here; a null result gives an empty
    // string.
    char* text = str::FormatV(fmt, args);
    va_end(args);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

// Parses one object from text. Raises MuPDF errors.
pdf_obj* ParseObject(fz_context* ctx, pdf_document* doc, const char* text)
{
    // Volatile for the same reason as in PaintOne: the stream is assigned inside fz_try and
    // dropped in fz_always.
    fz_stream* volatile stm = nullptr;
    pdf_obj* volatile obj = nullptr;
    pdf_lexbuf lexbuf;
    pdf_lexbuf_init(ctx, &lexbuf, PDF_LEXBUF_SMALL);
    fz_try(ctx)
    {
        // The stream reads text in place without copying it; text has to last until the stream is
        // dropped below.
        stm = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(text), strlen(text));
        obj = pdf_parse_stm_obj(ctx, doc, stm, &lexbuf);
    }
    fz_always(ctx)
    {
        fz_drop_stream(ctx, stm);
        pdf_lexbuf_fin(ctx, &lexbuf);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
    // The caller owns the reference and must drop it.
    return obj;
}

// The texts of one mark's annotation, made before MuPDF is entered.
struct MarkTexts {
    // The annotation dictionary, with an /AP left empty until the appearance stream exists.
    std::string annot;
    // The dictionary of the appearance stream, a form with its origin at the lower left corner of
    // the mark.
    std::string form;
    // The drawing operators of that form, in its own coordinates with y growing upwards.
    std::string content;
    int rotation = 0;
};

// Takes r in PDF user space (y upwards) and rot as the page's clockwise rotation in degrees, from
// 0 to 359.
MarkTexts MakeMarkTexts(const PageAnnotation& mark, fz_rect r, int rot, int pageNum, int pageGen)
{
    float w = r.x1 - r.x0;
    float h = r.y1 - r.y0;
    // The form is drawn upright as the reader sees it. On a page turned by 90, an r 20 wide and
    // 100 high shows as a mark 100 wide and 20 high, so the form is 100 by 20.
    if (rot % 180 == 90) std::swap(w, h);
    const double R = mark.color.r / 255.0, G = mark.color.g / 255.0, B = mark.color.b / 255.0;
    const double A = mark.color.a / 255.0;
    const double x0 = r.x0, y0 = r.y0, x1 = r.x1, y1 = r.y1;
    const char* quadFmt = "[%f %f %f %f %f %f %f %f]";
    std::string quads;
    // The corners go upper left, upper right, lower left, lower right as seen on the turned page.
    // For r from (10, 20) to (110, 40), rotation 0 starts with 10 40 110 40, while rotation 90
    // starts with 10 20 10 40, since the page's left edge is then on top. The default case serves
    // 270.
    switch (rot) {
    case 0: quads = Printf(quadFmt, x0, y1, x1, y1, x0, y0, x1, y0); break;
    case 90: quads = Printf(quadFmt, x0, y0, x0, y1, x1, y0, x1, y1); break;
    case 180: quads = Printf(quadFmt, x1, y0, x0, y0, x1, y1, x0, y1); break;
    default: quads = Printf(quadFmt, x1, y1, x1, y0, x0, y1, x0, y0); break;
    }
    MarkTexts t;
    t.rotation = rot;
    t.annot = Printf("<<    /Type /Annot /Subtype /%s    /Rect [%f %f %f %f]    /C [%f %f %f]    "
                     "/F %d    /P %d %d R    /QuadPoints %s    /AP << >>>>",
                     SubtypeName(mark.type), x0, y0, x1, y1, R, G, B, kAnnotPrintFlag, pageNum,
                     pageGen, quads.c_str());
    // Three decimals: a whole number would make every highlight under half opacity invisible.
    t.form = Printf("<< /Type /XObject /Subtype /Form /BBox [0 0 %f %f] /Resources << /ExtGState "
                    "<< /GS << /Type /ExtGState /ca %.3f /AIS false /BM /Multiply >> >> /ProcSet "
                    "[/PDF] >> >>",
                    static_cast<double>(w), static_cast<double>(h), A);
    const double wd = w, hd = h;
    switch (mark.type) {
    case PageAnnotationType::Highlight:
        t.content =
            Printf("q /DeviceRGB cs /GS gs %f %f %f rg 0 0 %f %f re f Q\n", R, G, B, wd, hd);
        break;
    case PageAnnotationType::Underline:
        // A line one unit wide centred at 0.5 covers 0 to 1, so the /BBox cuts nothing off its
        // lower side.
        t.content =
            Printf("q /DeviceRGB CS %f %f %f RG 1 w [] 0 d 0 0.5 m %f 0.5 l S Q\n", R, G, B, wd);
        break;
    case PageAnnotationType::StrikeOut:
        t.content = Printf("q /DeviceRGB CS %f %f %f RG 1 w [] 0 d 0 %f m %f %f l S Q\n", R, G, B,
                           hd / 2, wd, hd / 2);
        break;
    default:
        // Dashes and gaps are one unit long, and the phases 1.5 and 0.5 lie half a period apart.
        // The lower row is drawn from 0.5 to 1.5 where the upper one has its gap, and the other
        // way round after that, giving the same squiggle as on screen.
        t.content = Printf("q /DeviceRGB CS %f %f %f RG 0.5 w [1] 1.5 d 0 0.25 m %f 0.25 l S [1] "
                           "0.5 d 0 0.75 m %f 0.75 l S Q\n",
                           R, G, B, wd, wd);
        break;
    }
    return t;
}

} // namespace

// Works in three guarded steps: place the mark in user space, add the annotation to the page's
// list, then give it an appearance. annotNum is set as soon as the object is in the document, even
// if a later step fails, so that the caller can take it out again.
bool PdfEngineImpl::WriteAnnotationWithAppearance(pdf_page* page, const PageAnnotation& mark,
                                                  pdf_obj* annots, int* annotNum)
{
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    fz_rect r;
    int rot = 0;
    int pageNum = 0, pageGen = 0;
    bool ok = FzGuard(ctx, [&] {
        // A page without its own /Rotate takes it from its parents. Adding 360 makes a negative
        // turn positive: -90 becomes 270.
        rot = (pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, page->obj, PDF_NAME(Rotate))) + 360) %
              360;
        fz_rect box;
        fz_matrix ctm;
        pdf_page_transform(ctx, page, &box, &ctm);
        // The page transform maps user space to the page space of the marks, so its inverse leads
        // back. On an unrotated page 792 high with its box at the origin, a mark at y = 100, 20
        // high, ends up between 672 and 692.
        r = fz_transform_rect(fz_make_rect(static_cast<float>(mark.rect.x),
                                           static_cast<float>(mark.rect.y),
                                           static_cast<float>(mark.rect.x + mark.rect.dx),
                                           static_cast<float>(mark.rect.y + mark.rect.dy)),
                              fz_invert_matrix(ctm));
        pageNum = pdf_to_num(ctx, page->obj);
        pageGen = pdf_to_gen(ctx, page->obj);
    });
    if (!ok) return false;
    // The strings are built outside the guard, because a MuPDF error leaves by longjmp, which
    // would skip their destructors.
    const MarkTexts texts = MakeMarkTexts(mark, r, rot, pageNum, pageGen);
    const char* annotText = texts.annot.c_str();
    const char* formText = texts.form.c_str();
    const std::string& content = texts.content;
    pdf_obj* annot = nullptr;
    ok = FzGuard(ctx, [&] {
        // This reference is kept beside the document's own, as the appearance is put into the same
        // dictionary further down; both ways out drop it.
        annot = ParseObject(ctx, doc, annotText);
        pdf_obj* ref = pdf_add_object(ctx, doc, annot);
        *annotNum = pdf_to_num(ctx, ref);
        pdf_array_push_drop(ctx, annots, ref);
    });
    if (!ok || doc->crypt != nullptr) {
        // An encrypted document keeps the empty appearance: its streams would need the key.
        pdf_drop_obj(ctx, annot);
        return ok;
    }
    pdf_obj* form = nullptr;
    fz_buffer* buf = nullptr;
    ok = FzGuard(ctx, [&] {
        form = ParseObject(ctx, doc, formText);
        buf = fz_new_buffer_from_copied_data(
            ctx, reinterpret_cast<const unsigned char*>(content.data()), content.size());
        // The graphics state with opacity and Multiply is used by the highlight's content alone,
        // so the other forms go without it.
        if (mark.type != PageAnnotationType::Highlight)
            pdf_dict_del(ctx, pdf_dict_get(ctx, form, PDF_NAME(Resources)), PDF_NAME(ExtGState));
        // Turns the form against the page's rotation so that it reads upright. Viewers fit the
        // turned /BBox to /Rect, so no offset is needed: 100 by 20 turned by 90 fills a /Rect of
        // 20 by 100.
        if (rot != 0) pdf_dict_put_matrix(ctx, form, PDF_NAME(Matrix), fz_rotate(rot));
        pdf_obj* ref = pdf_add_stream(ctx, doc, buf, form, 0);
        pdf_dict_put_drop(ctx, pdf_dict_get(ctx, annot, PDF_NAME(AP)), PDF_NAME(N), ref);
    });
    // Whatever the step above did not get to make is still null, which the drop functions accept.
    pdf_drop_obj(ctx, form);
    fz_drop_buffer(ctx, buf);
    pdf_drop_obj(ctx, annot);
    return ok;
}

// The file at path must already hold the document's bytes, since the save appends an update to
// them. On false the file may be unchanged or partly written, so the caller should not put it to
// use.
bool PdfEngineImpl::WriteUserAnnotations(const WCHAR* path)
{
    // Without marks there is nothing to append, and the file at path is left as it is.
    if (userAnnots.IsEmpty()) return true;
    // Page table first, then library: code taking the two in the opposite order could deadlock
    // with this.
    std::lock_guard<std::recursive_mutex> pageLock(pageTableLock);
    std::lock_guard<LibraryLock> lock(libraryLock);
    std::unique_ptr<char, decltype(&free)> utf8(str::ToUtf8(path), free);
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    if (!utf8 || ctx == nullptr || doc == nullptr) return false;
    bool result = true;
    for (int pageNo = 1; pageNo <= pageCount; ++pageNo) {
        pdf_page* page = GetPdfPage(pageNo, false, true);
        // The annotation's /P names the page by object number, so a page without one cannot be
        // marked.
        if (page == nullptr || !pdf_is_indirect(ctx, page->obj) || pdf_to_num(ctx, page->obj) == 0)
            return false;
        Vec<PageAnnotation> marks;
        CollectPageAnnotations(userAnnots, pageNo, &marks);
        // Marks already in the document from an earlier save stay; removed ones go. Each
        // annotation stands for one mark: two equal marks are two annotations.
        std::vector<bool> inDocument(marks.Size(), false);
        std::vector<int> stale;
        for (const WrittenMark& w : writtenMarks) {
            if (w.mark.pageNo != pageNo) continue;
            size_t i = 0;
            // Passes over marks already paired. With two equal marks and one annotation from
            // before, the first is paired and the second stays pending; with three annotations for
            // two equal marks, the third becomes stale.
            while (i < marks.Size() && (inDocument[i] || !SameMark(w.mark, marks[i])))
                ++i;
            if (i < marks.Size())
                inDocument[i] = true;
            else
                stale.push_back(w.num);
        }
        bool pending = std::find(inDocument.begin(), inDocument.end(), false) != inDocument.end();
        if (!pending && stale.empty()) continue;
        pdf_obj* annots = nullptr;
        bool ok = FzGuard(ctx, [&] {
            pdf_obj* stored = pdf_dict_get(ctx, page->obj, PDF_NAME(Annots));
            annots = pdf_resolve_indirect(ctx, stored);
            // A missing or unusable /Annots becomes a new array in the page. It is direct at this
            // point, so the next step gives it an object of its own, as it does for a direct array
            // found in the file.
            if (!pdf_is_array(ctx, annots)) {
                annots = pdf_new_array(ctx, doc, static_cast<int>(marks.Size()));
                pdf_dict_put_drop(ctx, page->obj, PDF_NAME(Annots), annots);
                stored = annots;
            }
            if (!pdf_is_indirect(ctx, stored)) {
                // Adding the array to the document comes before the page's entry is replaced: the
                // document then holds a reference, and the array outlives the entry that held it.
                // annots itself is borrowed and is not dropped here.
                pdf_obj* ref = pdf_add_object(ctx, doc, annots);
                pdf_dict_put_drop(ctx, page->obj, PDF_NAME(Annots), ref);
                annots = pdf_resolve_indirect(ctx, ref);
            }
            for (int num : stale)
                DeleteAnnotation(ctx, doc, annots, num);
        });
        if (!ok) return false;
        // Forgotten only after the deletion went through. On failure the entries stay, and the
        // next save tries again.
        std::erase_if(writtenMarks, [&](const WrittenMark& w) {
            return w.mark.pageNo == pageNo &&
                   std::find(stale.begin(), stale.end(), w.num) != stale.end();
        });
        for (size_t i = 0; i < marks.Size(); ++i) {
            if (inDocument[i]) continue;
            // Stays 0 if the annotation never got into the document; then there is nothing to
            // undo.
            int num = 0;
            bool markOk = WriteAnnotationWithAppearance(page, marks[i], annots, &num);
            if (markOk) {
                writtenMarks.push_back(WrittenMark{marks[i], num});
            } else if (num != 0) {
                // Half made, without its appearance: taken out again, so the next save makes
                // it anew rather than carrying an empty one.
                FzGuard(ctx, [&] { DeleteAnnotation(ctx, doc, annots, num); });
            }
            // One failed mark makes the call fail, but the remaining marks are still tried.
            result = result && markOk;
        }
    }
    // No file is written after a failure. The marks that did succeed are recorded in writtenMarks,
    // so the next save does not make them twice.
    if (!result) return false;
    const char* target = utf8.get();
    // The writer takes the new file for the one the document was read from; the next copy
    // starts from the old bytes again, so its update must point back at their last section.
    const int64_t startxref = doc->startxref;
    const int64_t fileSize = doc->file_size;
    bool ok = FzGuard(ctx, [&] {
        pdf_write_options options = pdf_default_write_options;
        // Appends the changed objects after the existing bytes instead of writing the document
        // anew.
        options.do_incremental = 1;
        pdf_save_document(ctx, doc, target, &options);
    });
    // Put back whether or not the save succeeded, as a failed one may have changed them too.
    doc->startxref = startxref;
    doc->file_size = fileSize;
    return ok;
}

// The order matters: the document's bytes go into the temporary file first, then the marks are
// appended, and only a complete file is committed to newPath. Any failure before that returns
// false.
bool PdfEngineImpl::SaveFileAs(const WCHAR* newPath)
{
    std::unique_ptr<char, decltype(&free)> target(str::ToUtf8(newPath), free);
    if (!target) return false;
    size_t len = 0;
    std::unique_ptr<unsigned char, decltype(&free)> data(GetFileData(&len), free);
    if (!data) return false;
    // A failed save leaves the file that was there: the copy is made and marked beside it.
    FileBeside temp(target.get(), S_IRUSR | S_IWUSR);
    if (!temp.Write(data.get(), len)) return false;
    // Converted back to wide characters, the form in which WriteUserAnnotations takes its path.
    std::unique_ptr<WCHAR, decltype(&free)> tempPath(str::ToWide(temp.Path().c_str(), CP_UTF8),
                                                     free);
    if (!tempPath || !WriteUserAnnotations(tempPath.get())) return false;
    return temp.Commit() == 0;
}
