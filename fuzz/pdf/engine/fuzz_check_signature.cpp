// The signature check over arbitrary bytes opened as a PDF: every signature field is read and
// checked without a crash, a hang or a sanitizer report, and every record it hands out has a
// status of the table and is freed. Then the whole verification of the field, whose result
// tells a record from none: 0 or 1 with a record whose status agrees, else a negative code and
// no record.
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PdfSigInfo.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

void CheckField(PdfEngineImpl* engine, PdfSignature* sig)
{
    fz_context* ctx = engine->Ctx();
    pdf_document* doc = engine->GetDocument();
    zelvane::PdfSigInfo* info = nullptr;
    std::lock_guard<LibraryLock> lock(engine->Lock());
    FzGuard(ctx, [&] { zelvane::pdf_check_signature(ctx, doc, sig->widget, &info); });
    if (info == nullptr) return;
    Check(info->status >= zelvane::SIG_STATUS_UNSIGNED &&
          info->status <= zelvane::SIG_STATUS_INVALID);
    if (info->status >= zelvane::SIG_STATUS_VALID) Check(info->byteRangeCount >= 1);
    zelvane::pdf_drop_sig_info(info);
}

void VerifyField(PdfSignature* sig)
{
    zelvane::PdfSigInfo* info = nullptr;
    const ErrorCode rc = zelvane::VerifyPdfSignature(sig, &info);
    Check(rc <= 1);
    Check((rc >= 0) == (info != nullptr));
    if (info != nullptr) Check((rc == 0) == (info->status == zelvane::SIG_STATUS_VALID));
    zelvane::pdf_drop_sig_info(info);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<PdfEngine> engine(PdfEngine::CreateFromBuffer(data, size));
    if (!engine) return 0;
    auto* impl = static_cast<PdfEngineImpl*>(engine.get());
    for (Vec<PdfSignature*>* list : {impl->GetBlankSignatures(), impl->GetSignedSignatures()})
        for (PdfSignature* sig : *list) {
            CheckField(impl, sig);
            VerifyField(sig);
        }
    return 0;
}
