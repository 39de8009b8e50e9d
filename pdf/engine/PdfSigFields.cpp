// The document's signature fields, found once when it is opened. They are looked up through the
// form's field tree (/AcroForm/Fields), which names every field and its widgets, so that no page
// has to be loaded: loading a page reads all its annotations and has MuPDF make appearance
// streams for its widgets, which on a long document costs far more than signing it. Only a
// document without a usable field tree has its pages loaded, those whose annotations hold a
// widget.
#include "pdf/engine/PdfEngine.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

struct SignatureWidget {
    int pageNo;
    int annotIndex; // its place in the page's /Annots: the order the page lists widgets in
    pdf_obj* widget;
};

// The walk's state, owned outside the MuPDF error guard that the walk runs under.
struct FieldWalk {
    struct Node {
        pdf_obj* obj;
        pdf_obj* type; // /FT, inherited from the parent field
    };
    std::vector<Node> stack;
    std::unordered_set<int> seen;        // every object once: kids that lead back end there
    std::unordered_map<int, int> pageOf; // page object number to page number, made when needed
    std::vector<SignatureWidget> found;
};

// The signature widgets of the field tree, each with its page, into walk->found; false when the
// tree cannot say where every one of them lies (no tree, a widget without a page of the
// document, or one the page does not list), and the pages have to be asked. Raises MuPDF
// errors.
bool FormSignatureWidgets(fz_context* ctx, pdf_document* doc, pdf_obj* const* pageObjects,
                          int pageCount, FieldWalk* walk)
{
    pdf_obj* fields = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/AcroForm/Fields");
    if (!pdf_is_array(ctx, fields)) return false;
    for (int i = pdf_array_len(ctx, fields); i-- > 0;)
        walk->stack.push_back({pdf_array_get(ctx, fields, i), nullptr});
    while (!walk->stack.empty()) {
        FieldWalk::Node node = walk->stack.back();
        walk->stack.pop_back();
        if (pdf_is_indirect(ctx, node.obj) && !walk->seen.insert(pdf_to_num(ctx, node.obj)).second)
            continue;
        if (!pdf_is_dict(ctx, node.obj)) continue;
        pdf_obj* type = pdf_dict_get(ctx, node.obj, PDF_NAME(FT));
        if (type == nullptr) type = node.type;
        pdf_obj* kids = pdf_dict_get(ctx, node.obj, PDF_NAME(Kids));
        for (int i = pdf_array_len(ctx, kids); i-- > 0;)
            walk->stack.push_back({pdf_array_get(ctx, kids, i), type});
        if (!pdf_name_eq(ctx, type, PDF_NAME(Sig)) ||
            !pdf_name_eq(ctx, pdf_dict_get(ctx, node.obj, PDF_NAME(Subtype)), PDF_NAME(Widget)))
            continue;
        // Annotations are indirect objects; /P names the page that shows the widget.
        pdf_obj* page = pdf_dict_get(ctx, node.obj, PDF_NAME(P));
        if (!pdf_is_indirect(ctx, node.obj) || !pdf_is_indirect(ctx, page)) return false;
        if (walk->pageOf.empty())
            for (int p = 0; p < pageCount; ++p)
                if (pdf_is_indirect(ctx, pageObjects[p]))
                    walk->pageOf.emplace(pdf_to_num(ctx, pageObjects[p]), p + 1);
        auto at = walk->pageOf.find(pdf_to_num(ctx, page));
        if (at == walk->pageOf.end()) return false;
        pdf_obj* annots = pdf_dict_get(ctx, pageObjects[at->second - 1], PDF_NAME(Annots));
        const int num = pdf_to_num(ctx, node.obj);
        int index = -1;
        for (int i = 0, n = pdf_array_len(ctx, annots); i < n && index < 0; ++i) {
            pdf_obj* annot = pdf_array_get(ctx, annots, i);
            if (pdf_is_indirect(ctx, annot) && pdf_to_num(ctx, annot) == num) index = i;
        }
        if (index < 0) return false;
        walk->found.push_back({at->second, index, node.obj});
    }
    return true;
}

// The widget's rectangle in the page's space, as MuPDF bounds a loaded annotation: a widget
// that does not turn with the page turns about its top-left corner.
fz_rect WidgetRect(fz_context* ctx, pdf_obj* pageObj, pdf_obj* widget)
{
    fz_rect box;
    fz_matrix ctm;
    pdf_page_obj_transform(ctx, pageObj, &box, &ctm);
    fz_rect rect = pdf_dict_get_rect(ctx, widget, PDF_NAME(Rect));
    if ((pdf_dict_get_int(ctx, widget, PDF_NAME(F)) & PDF_ANNOT_IS_NO_ROTATE) != 0) {
        int rotate = pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, pageObj, PDF_NAME(Rotate)));
        fz_point tp = fz_transform_point_xy(rect.x0, rect.y1, ctm);
        ctm = fz_concat(ctm, fz_translate(-tp.x, -tp.y));
        ctm = fz_concat(ctm, fz_rotate(static_cast<float>(-rotate)));
        ctm = fz_concat(ctm, fz_translate(tp.x, tp.y));
    }
    return fz_transform_rect(rect, ctm);
}

} // namespace

bool PdfEngineImpl::ScanFormSignatureFields()
{
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    FieldWalk walk;
    std::vector<std::vector<PdfSignature*>> made(static_cast<size_t>(pageCount));
    bool usable = false;
    bool ok = FzGuard(ctx, [&] {
        usable = FormSignatureWidgets(ctx, doc, pageObjects.get(), pageCount, &walk);
        if (!usable) return;
        std::stable_sort(walk.found.begin(), walk.found.end(),
                         [](const SignatureWidget& a, const SignatureWidget& b) {
                             return a.pageNo != b.pageNo ? a.pageNo < b.pageNo
                                                         : a.annotIndex < b.annotIndex;
                         });
        for (const SignatureWidget& w : walk.found) {
            fz_rect r = WidgetRect(ctx, pageObjects[w.pageNo - 1], w.widget);
            PdfSignature* sig = new (std::nothrow) PdfSignature();
            if (sig == nullptr) fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory");
            made[static_cast<size_t>(w.pageNo - 1)].push_back(sig);
            sig->engine = this;
            sig->pageNo = w.pageNo;
            sig->rect = RectD::FromXY(r.x0, r.y0, r.x1, r.y1);
            sig->widget = w.widget;
        }
    });
    if (!ok || !usable) {
        for (std::vector<PdfSignature*>& page : made)
            for (PdfSignature* sig : page)
                delete sig;
        return false;
    }
    // Every page's list is complete now, also the empty ones: loading a page later adds none.
    for (int i = 0; i < pageCount; ++i) {
        sigFields[i] = std::move(made[static_cast<size_t>(i)]);
        sigFieldsBuilt[i].store(true, std::memory_order_release);
    }
    return true;
}

void PdfEngineImpl::ScanSignatureFields()
{
    fz_context* ctx = Ctx();
    if (!ScanFormSignatureFields()) {
        for (int pageNo = 1; pageNo <= pageCount; ++pageNo) {
            pdf_obj* pageObj = pageObjects[pageNo - 1];
            bool hasWidget = false;
            FzGuard(ctx, [&] {
                pdf_obj* annots = pdf_dict_get(ctx, pageObj, PDF_NAME(Annots));
                for (int i = 0; i < pdf_array_len(ctx, annots) && !hasWidget; ++i)
                    hasWidget = pdf_name_eq(
                        ctx, pdf_dict_get(ctx, pdf_array_get(ctx, annots, i), PDF_NAME(Subtype)),
                        PDF_NAME(Widget));
            });
            if (!hasWidget) continue;
            std::lock_guard<std::recursive_mutex> pageLock(pageTableLock);
            if (pages[pageNo - 1] == nullptr) {
                pdf_page* page = nullptr;
                pdf_document* doc = document.Get();
                FzGuard(ctx, [&] { page = pdf_load_page(ctx, doc, pageNo - 1); });
                pages[pageNo - 1].store(page, std::memory_order_release);
                if (page != nullptr) BuildSignatureFields(pageNo);
            }
        }
    }
    for (int i = 0; i < pageCount; ++i)
        for (PdfSignature* sig : sigFields[i]) {
            int size = static_cast<int>(sig->GetRevisionSize());
            if (size > 0)
                signedSignatures.Append(sig);
            else
                blankSignatures.Append(sig);
        }
    signedSignatures.Sort([](PdfSignature* const* a, PdfSignature* const* b) {
        if ((*a)->revisionSize != (*b)->revisionSize)
            return (*a)->revisionSize < (*b)->revisionSize ? -1 : 1;
        return (*a)->pageNo - (*b)->pageNo;
    });
    PdfSignature* first = signedSignatures.IsEmpty() ? nullptr : signedSignatures[0];
    for (size_t i = 1; i < signedSignatures.Size(); ++i) {
        PdfSignature* sig = signedSignatures[i];
        sig->previous = first->last != nullptr ? first->last : first;
        sig->previous->next = sig;
        first->last = sig;
    }
}
