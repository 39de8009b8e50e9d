#include "pdf/viewer/ReaderSigning.h"

#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/SigPos.h"
#include "pdf/signing/CertUtils.h"
#include "pdf/signing/PKCS7Signer.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/SealImage.h"
#include "pdf/signing/SealModule.h"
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
// A seal's picture lets the page show through a little, as the control draws its seals.
constexpr float kSealOpacity = 0.8f;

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

// The seal dialog over the key chooses a seal (and asks the signer's texts); its picture is signed
// where the page was clicked, upright as the page is shown and whole on the page.
ErrorCode SignSealAtClick(WindowInfo* win)
{
    DisplayModel* dm = win->dm;
    const int pageNo = dm->GetPageNoByPoint(win->dragStart);
    if (pageNo < 1 || pageNo > dm->PageCount()) return E_INVALIDARG;
    const PointD pt = dm->CvtFromScreen(win->dragStart, pageNo);
    pdfsign::KeySeal seal;
    ErrorCode nCode = pdfsign::ReadSealFromKey(win->hwndFrame, nullptr, nullptr, nullptr, true,
                                               HASH_NID_SHA256, 0, 0, &seal);
    if (nCode != VELM_OK) return nCode;
    pdfsign::ScopedSealImage image(win);
    nCode = pdfsign::LoadImage(win, seal.image.data(), static_cast<UINT>(seal.image.size()),
                               image.Put());
    if (nCode != VELM_OK) return nCode;
    pdfsign::SigPosList positions;
    SigPos* pos = positions.AppendNew();
    if (pos == nullptr) return E_OUTOFMEMORY;
    const RectD bounds = dm->Engine()->PageMediabox(pageNo);
    pos->pageNo = pageNo;
    pos->rotation = (360 - dm->Rotation()) % 360;
    double cx = pt.x, cy = pt.y;
    KeepSealOnPage(image.Get(), pos->rotation, bounds.dx, bounds.dy, &cx, &cy);
    pos->x = static_cast<float>(cx);
    pos->y = static_cast<float>(cy);
    nCode = pdfsign::CalculateAllSigPosRect(win, &positions, image.Get());
    if (nCode != VELM_OK) return nCode;
    const pdfsign::SignInfoTexts texts = seal.Texts();
    return pdfsign::SignPDF_ImageAppearance(win, pdfsign::kAppearanceImage, &positions, image.Get(),
                                            FALSE, nullptr, nullptr, kSealOpacity, &texts,
                                            seal.signer.get());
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
    if (kind == SIG_APPEARANCE_SEAL_IMAGE) {
        const ErrorCode nCode = SignSealAtClick(win);
        DeleteSelectionInfo(win, true);
        if (nCode != VELM_OK) {
            TRACE_FAIL_W(kFunction, u"SignSealAtClick()", u"FAILED(hResult)", nCode);
            // A closed seal dialog shows nothing (the box knows its cancel codes).
            ShowErrorMessageBox(nCode, win->hwndFrame);
        }
        if (gReloadDocument != nullptr) gReloadDocument(win, false);
        return;
    }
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
