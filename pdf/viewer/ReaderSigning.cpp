#include "pdf/viewer/ReaderSigning.h"

#include "pdf/engine/DisplayModel.h"
#include "pdf/signing/CertUtils.h"
#include "pdf/signing/PKCS7Signer.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/SignPdf.h"
#include "pdf/signing/SignatureHandlers.h"
#include "pdf/signing/SigningDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Toolbar.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/ui/WinUser.h"
#include "sdk/access/ui/CertHandle.h"
#include "sdk/codec/TraceHelper.h"

#include <memory>
#include <string>

namespace {

constexpr int kMouseIdle = 0;

struct HandleDeleter {
    void operator()(CertHandle* h) const
    {
        CleanupCertHandle(h);
        delete h;
    }
};

// The text the appearance kind draws: the signer's name (the subject's common name) for a
// custom name, the whole subject for the certificate's subject.
std::u16string AppearanceText(PKCS7Signer* signer, int kind)
{
    LPWSTR info = nullptr;
    if (GetCertInfo(signer->GetSignerCert(),
                    kind == SIG_APPEARANCE_CERT_SUBJECT ? u"SubjectDN" : u"SubjectCN",
                    &info) != VELM_OK ||
        info == nullptr)
        return u"";
    std::u16string text(info);
    delete[] info;
    return text;
}

ErrorCode SignPlaced(WindowInfo* win, PKCS7Signer* signer)
{
    const int kind = win->signatureAreaMode;
    if (kind == SIG_APPEARANCE_INVISIBLE)
        return pdfsign::SignPDF_Invisible(win, 1, nullptr, signer);
    if (win->selectionOnPage == nullptr || win->selectionOnPage->Size() == 0) return E_INVALIDARG;
    const SelectionOnPage& sel = win->selectionOnPage->At(0);
    const std::u16string text = AppearanceText(signer, kind);
    return pdfsign::SignPDF_TextAppearance(win, sel.pageNo, sel.rect.x, sel.rect.y, sel.rect.dx,
                                           sel.rect.dy, text.c_str(), u"", nullptr, signer);
}

} // namespace

void ReaderHandler_OnPlaceSignature(WindowInfo* win)
{
    static constexpr WCHAR kFunction[] = u"ReaderHandler_OnPlaceSignature";
    TraceHelper th(kFunction);
    win->mouseAction = kMouseIdle;
    ResetSignFileButton(win);
    if (win->dm == nullptr) return;
    const int kind = win->signatureAreaMode;
    // A seal is the seal control's: the viewer on its own holds no seal to place.
    if (kind != SIG_APPEARANCE_INVISIBLE && kind != SIG_APPEARANCE_CUSTOM_NAME &&
        kind != SIG_APPEARANCE_CERT_SUBJECT)
        return;
    CertHandle* chosen = nullptr;
    ErrorCode nCode =
        SelectSignCert(win->hwndFrame, nullptr, nullptr, nullptr, nullptr, nullptr, &chosen);
    if (nCode != VELM_OK) {
        TRACE_FAIL_W(kFunction, u"SelectSignCert()", u"FAILED(hResult)", nCode);
        // A closed selection dialog shows nothing (the box knows its cancel codes).
        ShowErrorMessageBox(nCode, win->hwndFrame);
        return;
    }
    LocalPKCS7Signer signer(&chosen, HASH_NID_SHA256, 0, 0);
    HandleDeleter()(chosen);
    nCode = SignPlaced(win, &signer);
    DeleteSelectionInfo(win, true);
    if (nCode != VELM_OK) {
        TRACE_FAIL_W(kFunction, u"SignPlaced()", u"FAILED(hResult)", nCode);
        ShowErrorMessageBox(nCode, win->hwndFrame);
    }
    // The window shows the file as it is now on disk, with the new signature (or without one).
    if (gReloadDocument != nullptr) gReloadDocument(win, false);
}

void SetupReaderSigning(PluginCallbackTable* pTable)
{
    SetupSignatureHandlers(pTable);
    SetupSigningCallbacks(pTable);
    pTable->pfnOnPlaceSignature = ReaderHandler_OnPlaceSignature;
}
