/*
 * Turns picture bytes into a MuPDF image in the context of a window's open PDF, and gives such an
 * image back. Both directions look the engine up through the window anew, so an image must be
 * dropped while the window still shows the document it was made for. Loading holds the library
 * lock around its MuPDF calls and stores the result only after a trial decode has succeeded.
 */
#include "pdf/signing/SealImage.h"

#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/PdfEngine.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/codec/TraceHelper.h"

#include <mutex>

#define SEAL_FAIL(step, reason, code)                                                              \
    TraceFailure(u"" __FILE_NAME__, __LINE__, kFunction, step, reason, code)

namespace pdfsign {

namespace {

// MuPDF tells no format from fewer bytes than this.
constexpr UINT kImageSignatureSize = 8;

} // namespace

PdfEngineImpl* WindowPdfEngine(const WindowInfo* win)
{
    // The engine type is tested first because the static_cast below is valid for a PDF engine
    // only; a document of another kind ends in null here.
    if (win == nullptr || win->dm == nullptr || win->dm->engineType != kEngineTypePdf)
        return nullptr;
    auto* engine = static_cast<PdfEngineImpl*>(win->dm->Engine());
    return engine != nullptr && engine->GetDocument() != nullptr ? engine : nullptr;
}

ErrorCode LoadImage(const WindowInfo* win, const BYTE* bytes, UINT length, fz_image** image)
{
    static constexpr WCHAR kFunction[] = u"LoadImage";
    TraceHelper th(kFunction);
    PdfEngineImpl* engine = WindowPdfEngine(win);
    if (engine == nullptr) return SEAL_FAIL(u"GetDocument", u"!pDocument", kNoPdfDocument);
    if (image == nullptr) return SEAL_FAIL(u"Check parameter", u"image == NULL", E_INVALIDARG);
    if (bytes == nullptr || length < kImageSignatureSize)
        return SEAL_FAIL(u"Check parameter", u"length < 8", kImageNotMade);
    std::lock_guard<LibraryLock> lock(engine->Lock());
    fz_context* ctx = engine->Ctx();
    // Both pointers live outside the guarded block, so whatever was made before a MuPDF error can
    // still be dropped afterwards; the drop calls ignore null.
    fz_image* made = nullptr;
    fz_buffer* buffer = nullptr;
    const bool ok = FzGuard(ctx, [&] {
        buffer = fz_new_buffer_from_copied_data(ctx, bytes, length);
        made = fz_new_image_from_buffer(ctx, buffer);
        // The header alone makes the image; damaged pixels would only show once the signing
        // draws them, as a failure of the signature instead of the image's.
        fz_drop_pixmap(ctx,
                       fz_get_pixmap_from_image(ctx, made, nullptr, nullptr, nullptr, nullptr));
    });
    fz_drop_buffer(ctx, buffer);
    if (!ok) {
        fz_drop_image(ctx, made);
        return SEAL_FAIL(u"fz_new_image_from_buffer", u"fz_catch", kImageNotMade);
    }
    *image = made;
    return VELM_OK;
}

void FreeImage(const WindowInfo* win, fz_image* image)
{
    TraceHelper th(u"FreeImage");
    PdfEngineImpl* engine = WindowPdfEngine(win);
    if (engine == nullptr || image == nullptr) return;
    fz_drop_image(engine->Ctx(), image);
}

} // namespace pdfsign
