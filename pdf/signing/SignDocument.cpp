#include "pdf/signing/SignDocument.h"

#include "platform/core/WinError.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "sdk/codec/sm/SM2.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <openssl/crypto.h>

ErrorCode SignDocument(PdfEngineImpl* engine, const char* path, PKCS7Signer* signer,
                       SigPos* const* positions, pdf_annot* widget, int viewRotation,
                       const pdfsign::SignatureAppearance* appearance,
                       const pdfsign::SignInfoTexts* info, std::string* message)
{
    if (engine == nullptr || signer == nullptr || engine->GetDocument() == nullptr)
        return E_INVALIDARG;
    // An external signer raises the page's event while the document is held, and a page may
    // run the window's messages there: a paint then reads page sizes, which takes the page table
    // and the library lock in that order, as the render thread does. Taken in the same order
    // here, the render thread waits for the signing instead of holding the page table against
    // the paint (both locks are recursive for this thread).
    std::lock_guard<std::recursive_mutex> pages(engine->PageTableLock());
    std::lock_guard<LibraryLock> lock(engine->Lock());
    fz_context* ctx = engine->Ctx();
    pdf_document* doc = engine->GetDocument();
    PdfSigningState* state = engine->SigningState();
    state->pkcs7Room = signer->Pkcs7Room();
    int code = signer->GetSubFilter();
    int nid = signer->GetHashNID();
    unsigned char z[pdfsign::kZValueSize] = {};
    const unsigned char* zValue = nullptr;
    if (code == SUBFILTER_SM2_DETACHED || code == SUBFILTER_SM2_POLICY1_DETACHED) {
        PCCERT_CONTEXT cert = signer->GetSignerCert();
        if (cert == nullptr) return kSignNoCertificate;
        SM2PublicKeyXY xy;
        if (xy.Read(cert->pbCertEncoded, static_cast<int>(cert->cbCertEncoded)) != VELM_OK)
            return kSignerKeyUnreadable;
        if (_SM2_CalculateDefaultZValue(xy.x.get(), xy.y.get(), z) != 1) return kSignerZValueFailed;
        zValue = z;
    }
    PdfSignCallback callback = signer->GetSignCallback();
    void* param = signer->GetCallbackParam();
    char failure[512] = {};
    bool ok = FzGuard(ctx, [&] {
        if (widget != nullptr)
            pdfsign::pdf_sign_existing_field(ctx, doc, state, path, viewRotation, code, widget,
                                             appearance, info, nid, zValue, callback, param);
        else
            pdfsign::pdf_sign_new_field(ctx, doc, state, path, code, positions, appearance, info,
                                        nid, zValue, callback, param);
    });
    if (!ok) std::snprintf(failure, sizeof failure, "%s", fz_caught_message(ctx));
    OPENSSL_cleanse(z, sizeof z);
    if (ok) return VELM_OK;
    if (message != nullptr) *message = failure;
    int signerCode = 0, room = 0;
    char tail = 0;
    if (std::sscanf(failure, pdfsign::kSignatureTooLargeFormat, &signerCode, &room) == 2)
        return kSignatureTooLarge;
    if (std::sscanf(failure, "Signer callback returned error:%d%c", &signerCode, &tail) == 1)
        return static_cast<ErrorCode>(signerCode);
    if (std::strcmp(failure, "fopen() failed with EACCES") == 0) return E_ACCESSDENIED;
    if (std::strstr(failure, "changed on disk") != nullptr) return kSignFileReplaced;
    return kCreateSignatureFailed;
}
