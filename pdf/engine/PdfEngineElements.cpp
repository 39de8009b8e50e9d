/*
 * Gathers a page's links and comments and finds the element at a point. Links share one list per
 * page: attachment links lead it, addresses found in the text follow, then link annotations, and
 * the count of attachment links marks where the addresses go in. Attachments and comments come
 * from one pass over the page's annotations, while addresses are added only when elements are
 * first asked for. A comment stays a MuPDF annotation in the page's list until a hit test or an
 * element list builds an object from it.
 */
#include "pdf/base/StrUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PdfEngineText.h"
#include "pdf/engine/PendingSeals.h"
#include "platform/core/StringConv.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace {

// An address found in the text is left out when a link already covers this much of it.
constexpr float kCoveredShare = 0.25f;

// Rectangles that do not meet intersect in an inverted one, whose two negative sides would
// multiply to a positive area; the empty test makes that 0.
float Area(fz_rect r)
{
    return fz_is_empty_rect(r) ? 0.0f : (r.x1 - r.x0) * (r.y1 - r.y0);
}

fz_rect ToFzRect(const RectD& r)
{
    return fz_make_rect(static_cast<float>(r.x), static_cast<float>(r.y),
                        static_cast<float>(r.x + r.dx), static_cast<float>(r.y + r.dy));
}

// All four edges count as inside, so a point on a shared border lies in both rectangles and the
// order of the search decides.
bool Contains(const RectD& r, float x, float y)
{
    return r.x <= x && x <= r.x + r.dx && r.y <= y && y <= r.y + r.dy;
}

// Accepts null, which lets CollectPageComments call it whether or not an error left a record
// behind.
void DropLinkDest(LinkDest* dest)
{
    if (dest == nullptr) return;
    FreeLinkDest(dest);
    free(dest);
}

} // namespace

PdfComment::~PdfComment()
{
    free(contents);
}

// Returns a copy for the caller to free, since the destructor frees the comment's own text.
WCHAR* PdfComment::GetValue() const
{
    return contents != nullptr ? str::Dup(contents) : nullptr;
}

// The hit test takes the first match, so reversing lets the later of two overlapping annotations
// win. It has to run before CollectPageComments, which puts attachment links at the front and
// counts them there.
void PdfEngineImpl::FixPageLinks(int pageNo)
{
    std::vector<PageLink>& links = pageLinks[pageNo - 1];
    std::reverse(links.begin(), links.end());
}

void PdfEngineImpl::AddTextLinks(int pageNo)
{
    std::lock_guard<std::recursive_mutex> pageLock(pageTableLock);
    if (textLinksAdded[pageNo - 1]) return;
    // A page whose text cannot be read is not read again.
    textLinksAdded[pageNo - 1] = true;
    std::vector<PageLink>& links = pageLinks[pageNo - 1];
    // The annotation links follow the attachment links; the addresses go between the two and
    // are weighed against the annotation links and each other only.
    const size_t first = std::min(attachmentLinks[pageNo - 1], links.size());
    RectI* coords = nullptr;
    WCHAR* text = ExtractTextFromPage(pages[pageNo - 1], u"\n", &coords, RenderUsage{}, pagesDrawn);
    if (text == nullptr) return;
    TextLinkList found = DetectTextLinks(text, coords);
    free(text);
    free(coords);
    for (size_t i = 0; i < found.urls.size(); ++i) {
        const fz_rect r = found.rects[i];
        const float area = Area(r);
        bool covered = false;
        // An address 100 by 10 has area 1000; a link overlapping 25 by 10 of it gives 250 / 1000 =
        // 0.25, which is enough to leave it out. An address with no area is never covered, which
        // also avoids dividing by zero.
        for (size_t k = first; k < links.size() && !covered; ++k)
            covered = area > 0 &&
                      Area(fz_intersect_rect(r, ToFzRect(links[k].rect))) / area >= kCoveredShare;
        if (covered) continue;
        auto* dest = static_cast<LinkDest*>(calloc(1, sizeof(LinkDest)));
        if (dest == nullptr) return;
        dest->kind = LinkKind::Uri;
        dest->page = -1;
        dest->uri = str::ToUtf8(found.urls[i].c_str());
        if (dest->uri == nullptr) {
            DropLinkDest(dest);
            return;
        }
        // Each address goes in at the same index: with 2 attachment links the first lands at 2,
        // and the next pushes it to 3. The destination is complete, so the holder stays null.
        links.insert(links.begin() + static_cast<std::ptrdiff_t>(first),
                     PageLink{RectD::FromXY(r.x0, r.y0, r.x1, r.y1), dest});
    }
}

void PdfEngineImpl::CollectPageComments(int pageNo)
{
    fz_context* ctx = Ctx();
    pdf_page* page = pages[pageNo - 1];
    std::vector<PageLink>& links = pageLinks[pageNo - 1];
    std::vector<pdf_annot*>& comments = pageComments[pageNo - 1];
    comments.clear();
    // Declared outside the guard so that a record allocated before a MuPDF error can still be
    // freed after it.
    LinkDest* dest = nullptr;
    FzGuard(ctx, [&] {
        fz_rect box;
        fz_matrix ctm;
        pdf_page_obj_transform(ctx, page->obj, &box, &ctm);
        for (pdf_annot* a = pdf_first_annot(ctx, page); a != nullptr; a = pdf_next_annot(ctx, a)) {
            pdf_obj* obj = pdf_annot_obj(ctx, a);
            pdf_obj* subtype = pdf_dict_get(ctx, obj, PDF_NAME(Subtype));
            if (pdf_name_eq(ctx, subtype, PDF_NAME(FileAttachment))) {
                pdf_obj* fs = pdf_dict_get(ctx, obj, PDF_NAME(FS));
                pdf_obj* ef = pdf_dict_get(ctx, fs, PDF_NAME(EF));
                pdf_obj* file = pdf_dict_get(ctx, ef, PDF_NAME(DOS));
                if (file == nullptr) file = pdf_dict_get(ctx, ef, PDF_NAME(F));
                fz_rect rect = pdf_dict_get_rect(ctx, obj, PDF_NAME(Rect));
                // An attachment without an embedded file or with an empty rectangle falls through
                // and may still become a comment by its /Contents.
                if (fs != nullptr && file != nullptr && !fz_is_empty_rect(rect)) {
                    dest = static_cast<LinkDest*>(calloc(1, sizeof(LinkDest)));
                    if (dest == nullptr) fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory");
                    dest->kind = LinkKind::Launch;
                    dest->page = -1;
                    dest->fileSpec = FileSpecText(ctx, fs);
                    dest->newWindow = true;
                    // Only an indirect reference has an object number; otherwise both numbers stay
                    // 0 from calloc.
                    if (pdf_is_indirect(ctx, file)) {
                        dest->embeddedNum = pdf_to_num(ctx, file);
                        dest->embeddedGen = pdf_to_gen(ctx, file);
                    }
                    fz_rect r = fz_transform_rect(rect, ctm);
                    links.insert(links.begin(),
                                 PageLink{RectD::FromXY(r.x0, r.y0, r.x1, r.y1), dest});
                    ++attachmentLinks[pageNo - 1];
                    // The list owns the record now; clearing the pointer keeps the cleanup after
                    // the loop from freeing it.
                    dest = nullptr;
                    continue;
                }
            } else if (pdf_name_eq(ctx, subtype, PDF_NAME(FreeText))) {
                // Its text is drawn on the page already.
                continue;
            }
            pdf_obj* text = pdf_dict_get(ctx, obj, PDF_NAME(Contents));
            if (pdf_is_string(ctx, text) && pdf_to_str_len(ctx, text) > 0) comments.push_back(a);
        }
    });
    DropLinkDest(dest);
    // Also runs after an error, on the comments gathered up to then.
    std::reverse(comments.begin(), comments.end());
}

// Both callers hold the library lock around this call. Each call builds a new object, or returns
// null when MuPDF raises an error.
PdfComment* PdfEngineImpl::MakeComment(int pageNo, pdf_annot* annot)
{
    fz_context* ctx = Ctx();
    fz_rect r = fz_empty_rect;
    char* text = nullptr;
    bool ok = FzGuard(ctx, [&] {
        fz_rect box;
        fz_matrix ctm;
        pdf_page_obj_transform(ctx, pages[pageNo - 1].load()->obj, &box, &ctm);
        pdf_obj* obj = pdf_annot_obj(ctx, annot);
        r = fz_transform_rect(pdf_dict_get_rect(ctx, obj, PDF_NAME(Rect)), ctm);
        // Copying the text is the last step in the guard, so a failure leaves nothing to free.
        text = str::Dup(pdf_to_text_string(ctx, pdf_dict_get(ctx, obj, PDF_NAME(Contents))));
    });
    if (!ok) return nullptr;
    PageAnnotation where;
    where.pageNo = pageNo;
    where.rect = RectD::FromXY(r.x0, r.y0, r.x1, r.y1);
    WCHAR* contents = str::ToWide(text != nullptr ? text : "", CP_UTF8);
    free(text);
    return new PdfComment(where, contents);
}

void PdfEngineImpl::AppendComments(int pageNo, Vec<PageElement*>* elements)
{
    if (!pageComments) return;
    std::lock_guard<LibraryLock> lock(libraryLock);
    for (pdf_annot* annot : pageComments[pageNo - 1]) {
        PdfComment* comment = MakeComment(pageNo, annot);
        if (comment != nullptr) elements->Append(comment);
    }
}

PageElement* PdfEngineImpl::GetElementAtPos(int pageNo, PointD pt)
{
    // Takes the table entry as it is, so pointing at a page that is not loaded finds nothing
    // rather than loading it.
    if (GetPdfPage(pageNo, true, false) == nullptr) return nullptr;
    const bool loaded = PageElementsPublished(pageNo); // once, as in GetElements
    // Called before the library lock is taken, because it takes the page-table lock, which comes
    // first.
    if (loaded) AddTextLinks(pageNo);
    const auto x = static_cast<float>(pt.x);
    const auto y = static_cast<float>(pt.y);
    if (PdfPreviewSig* seal = PendingSealAt(pendingSignatures, pageNo, x, y)) return seal;
    if (const std::vector<PdfSignature*>* fields = PageSigFields(pageNo)) {
        for (PdfSignature* sig : *fields) {
            if (!Contains(sig->rect, x, y)) continue;
            std::lock_guard<LibraryLock> lock(libraryLock);
            return new PdfSignature(*sig);
        }
    }
    // Must precede the loop: a link whose destination is unread has a null dest and would be
    // passed over.
    if (loaded) ReadLinkDests(pageNo, &pt);
    for (size_t i = 0; loaded && i < pageLinks[pageNo - 1].size(); ++i) {
        const PageLink& link = pageLinks[pageNo - 1][i];
        if (Contains(link.rect, x, y) && link.dest != nullptr && link.dest->kind != LinkKind::None)
            return new PdfLink(this, link.dest, link.rect, pageNo, pt);
    }
    if (loaded) {
        std::lock_guard<LibraryLock> lock(libraryLock);
        for (pdf_annot* annot : pageComments[pageNo - 1]) {
            // Built just to learn its rectangle; the unique_ptr frees it on a miss.
            std::unique_ptr<PdfComment> comment(MakeComment(pageNo, annot));
            if (comment && Contains(comment->GetRect(), x, y)) return comment.release();
        }
    }
    return ImageAtPos(pageNo, x, y);
}
