// Linked into every program as an object of its own rather than from the engine's archive: the
// linker resolves the wrapped call only to a definition it has loaded before it reads MuPDF.
#include "pdf/engine/PageLoadLinks.h"

extern "C" {
#include <mupdf/pdf.h>
}

thread_local bool gPageLoadsSkipLinks = false;

extern "C" fz_link* __real_pdf_load_link_annots(fz_context* ctx, pdf_document* doc, pdf_page* page,
                                                pdf_obj* annots, int pagenum, fz_matrix page_ctm);

extern "C" fz_link* __wrap_pdf_load_link_annots(fz_context* ctx, pdf_document* doc, pdf_page* page,
                                                pdf_obj* annots, int pagenum, fz_matrix page_ctm)
{
    if (gPageLoadsSkipLinks) return nullptr;
    return __real_pdf_load_link_annots(ctx, doc, page, annots, pagenum, page_ctm);
}
