#include "pdf/signing/SigningPreload.h"

#include "pdf/engine/Fitz.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/SingleObjectLoader.h"

#include <unordered_set>

namespace pdfsign {

namespace {

// How deep a page tree is followed; deeper ones are left to MuPDF.
constexpr int kMaxTreeDepth = 64;

} // namespace

void PreloadSigningObjects(fz_context* ctx, pdf_document* doc, int pageNo)
{
    SingleObjectLoader loader(ctx, doc);
    std::unordered_set<pdf_obj*> path;
    FzGuard(ctx, [&] {
        // Objects of an encrypted file are read with its keys, MuPDF's way.
        if (pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Encrypt)) != nullptr) return;
        pdf_obj* root = loader.Resolve(pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root)));
        pdf_obj* form = loader.Resolve(pdf_dict_get(ctx, root, PDF_NAME(AcroForm)));
        loader.Resolve(pdf_dict_get(ctx, form, PDF_NAME(Fields)));
        // The kids of each node on the way as the engine reads them: every kid of a small node,
        // to check its count; those of a large one up to the page's.
        pdf_obj* node = loader.Resolve(pdf_dict_get(ctx, root, PDF_NAME(Pages)));
        long skip = pageNo - 1;
        for (int depth = 0; node != nullptr && depth < kMaxTreeDepth; ++depth) {
            pdf_obj* kids = loader.Resolve(pdf_dict_get(ctx, node, PDF_NAME(Kids)));
            if (!pdf_is_array(ctx, kids) || !path.insert(kids).second) return;
            pdf_obj* next = nullptr;
            const int len = pdf_array_len(ctx, kids);
            const bool checked = len <= kKidsCheckedOnTheWay;
            for (int i = 0; i < len; ++i) {
                if (!checked && (next != nullptr || skip < 0)) break;
                pdf_obj* kid = loader.Resolve(pdf_array_get(ctx, kids, i));
                if (next != nullptr || skip < 0) continue;
                if (pdf_dict_get(ctx, kid, PDF_NAME(Kids)) != nullptr) {
                    long count =
                        pdf_to_int(ctx, loader.Resolve(pdf_dict_get(ctx, kid, PDF_NAME(Count))));
                    if (skip < count)
                        next = kid;
                    else
                        skip -= count;
                } else if (skip-- == 0) {
                    loader.Resolve(pdf_dict_get(ctx, kid, PDF_NAME(Annots)));
                }
            }
            node = next;
        }
    });
}

} // namespace pdfsign
