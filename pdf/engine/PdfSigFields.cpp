// The document's signature fields, found once when they are first asked for (not when the
// document is opened: signing a new field on one page needs no other page), without loading a
// page: loading a page reads all its annotations and has MuPDF make appearance streams for its
// widgets, which on a long document costs far more than signing it. Each page's /Annots is read
// for widgets of signature fields; the form's field tree alone would not do, as signers exist
// that add their field to a page and leave /AcroForm/Fields as it was. A page whose elements
// are asked for before has its own /Annots read alone.
#include "pdf/engine/PdfEngine.h"

#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace {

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

void PdfEngineImpl::EnsureSignatureFields()
{
    if (signatureFieldsScanned.load(std::memory_order_acquire)) return;
    std::lock_guard<LibraryLock> lock(libraryLock);
    if (signatureFieldsScanned.load(std::memory_order_relaxed) || !sigFields) return;
    ScanSignatureFields();
    signatureFieldsScanned.store(true, std::memory_order_release);
    // The fields hold what they point to.
    DropObjectsReadToOpen();
}

void PdfEngineImpl::FindSignatureFields(const std::atomic<bool>& stop)
{
    for (int pageNo = 1; pageNo <= pageCount; ++pageNo) {
        if (SignatureFieldsFound() || stop.load(std::memory_order_relaxed)) return;
        PageSigFields(pageNo);
    }
    EnsureSignatureFields();
}

bool PdfEngineImpl::ScanPageSignatureFields(int pageNo)
{
    if (sigFieldsBuilt[pageNo - 1].load(std::memory_order_relaxed)) return true;
    fz_context* ctx = Ctx();
    pdf_obj* pageObj = PageObject(pageNo);
    std::vector<PdfSignature*> made;
    bool ok = FzGuard(ctx, [&] {
        pdf_obj* annots = pdf_dict_get(ctx, pageObj, PDF_NAME(Annots));
        for (int i = 0, n = pdf_array_len(ctx, annots); i < n; ++i) {
            pdf_obj* annot = pdf_array_get(ctx, annots, i);
            // A widget of a signature field: the field's type may come from a parent.
            if (!pdf_name_eq(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)), PDF_NAME(Widget)) ||
                !pdf_name_eq(ctx, pdf_dict_get_inheritable(ctx, annot, PDF_NAME(FT)),
                             PDF_NAME(Sig)))
                continue;
            fz_rect r = WidgetRect(ctx, pageObj, annot);
            PdfSignature* sig = new (std::nothrow) PdfSignature();
            if (sig == nullptr) fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory");
            made.push_back(sig);
            sig->engine = this;
            sig->pageNo = pageNo;
            sig->rect = RectD::FromXY(r.x0, r.y0, r.x1, r.y1);
            // The same object a loaded page's annotation holds.
            sig->widget = annot;
            HoldObject(annot);
        }
    });
    if (!ok) {
        // The page tells its fields when it is loaded.
        for (PdfSignature* sig : made)
            delete sig;
        return false;
    }
    sigFields[pageNo - 1] = std::move(made);
    sigFieldsBuilt[pageNo - 1].store(true, std::memory_order_release);
    return true;
}

const std::vector<PdfSignature*>* PdfEngineImpl::PageSigFields(int pageNo)
{
    if (const std::vector<PdfSignature*>* fields = PublishedSigFields(pageNo)) return fields;
    std::lock_guard<LibraryLock> lock(libraryLock);
    return ScanPageSignatureFields(pageNo) ? &sigFields[pageNo - 1] : nullptr;
}

void PdfEngineImpl::ScanSignatureFields()
{
    // Every page's /Annots: the whole tree is walked once rather than descended page by page.
    EnsurePageTreeWalked();
    for (int pageNo = 1; pageNo <= pageCount; ++pageNo)
        ScanPageSignatureFields(pageNo);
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
