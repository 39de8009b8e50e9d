/*
 * Turns the user's signing gestures in a window into dialogs or events for the plug-in host.
 * SetupSignatureHandlers puts the handlers into a callback table, and where one handler leads to
 * another the call goes through that table, so a replaced slot takes effect. The sign button
 * starts placement by setting the window's mouse action and signature area mode; the placement
 * handler later reads that mode to choose between reporting a dragged rectangle and a clicked
 * point, so the button has to come first. Clicking a signature verifies it, then shows its status
 * or, for an unsigned field, hands its widget to the blank-field handler.
 */
#include "pdf/signing/SignatureHandlers.h"

#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PdfSigInfo.h"
#include "pdf/engine/PendingSeals.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/SealCursor.h"
#include "pdf/signing/SealImage.h"
#include "pdf/signing/SigningDialogCommon.h"
#include "pdf/signing/SigningDialogs.h"
#include "platform/core/StringConv.h"
#include "platform/resources/Resources.h"
#include "platform/ui/CommCtrl.h"
#include "sdk/codec/TraceHelper.h"

#include <mutex>
#include <string>

namespace {

constexpr int kCmdSignFile = 439;
constexpr int kMouseIdle = 0;
constexpr int kMousePlacingSignature = 7;
constexpr int kLastPageFromPoint = -1;

// Gives an untyped table slot its function type at the call. The compiler can't check the match,
// so F has to agree with the signature of the function stored there.
template <class F> F Slot(void* p)
{
    return reinterpret_cast<F>(p);
}

// The field name of /T as wide text; empty when it is not a string starting with a non-zero byte.
// Under the document's library lock.
std::u16string FieldName(fz_context* ctx, pdf_obj* widget)
{
    // These start as null and zero so that a /T that is not a string leads to the empty name
    // below. The bytes belong to the PDF object, which is why the caller's lock has to last until
    // they are converted.
    const char* bytes = nullptr;
    int length = 0;
    const char** pBytes = &bytes;
    int* pLength = &length;
    FzGuard(ctx, [&] {
        pdf_obj* t = pdf_resolve_indirect(ctx, pdf_dict_get(ctx, widget, PDF_NAME(T)));
        if (!pdf_is_string(ctx, t)) return;
        *pBytes = pdf_to_str_buf(ctx, t);
        *pLength = static_cast<int>(pdf_to_str_len(ctx, t));
    });
    std::u16string name;
    if (bytes == nullptr || length < 1 || bytes[0] == 0) return name;
    // A PDF text string may also be UTF-16BE behind its byte-order mark.
    if (length >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
        static_cast<unsigned char>(bytes[1]) == 0xFF) {
        // Each pair is high byte first: FE FF 4E 2D yields the one unit 0x4E2D. An odd byte at the
        // end is dropped.
        for (int i = 2; i + 1 < length; i += 2)
            name += static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                          static_cast<unsigned char>(bytes[i + 1]));
        return name;
    }
    // The first call only measures. As the length is passed explicitly, no terminator is counted
    // and the string is resized to exactly the converted text.
    const int cch = MultiByteToWideChar(CP_UTF8, 0, bytes, length, nullptr, 0);
    if (cch <= 0) return name;
    name.resize(static_cast<size_t>(cch));
    MultiByteToWideChar(CP_UTF8, 0, bytes, length, name.data(), cch);
    return name;
}

} // namespace

DWORD ReadSignatureAppearance()
{
    DWORD kind = SIG_APPEARANCE_SEAL_IMAGE;
    // The default is set again on failure, so the result does not depend on what a failed read
    // left in kind.
    if (!sigdlg::ReadSettingDword(kSigAPKey, u"Appearance", &kind))
        kind = SIG_APPEARANCE_SEAL_IMAGE;
    return kind;
}

bool SigningTipsWanted()
{
    DWORD show = 1;
    if (!sigdlg::ReadSettingDword(kSigAPKey, u"ShowTips", &show)) show = 1;
    return show != 0;
}

void ReaderDefaultHandler_OnButtonSignDocument(WindowInfo* win)
{
    static constexpr WCHAR kFunction[] = u"ReaderDefaultHandler_OnButtonSignDocument";
    TraceHelper th(kFunction);
    // TB_GETSTATE answers -1 for a button that does not exist. That value has every bit set and
    // would pass for checked, hence its own test.
    const LRESULT state = SendMessageW(win->hwndToolbar, TB_GETSTATE, kCmdSignFile, 0);
    if (state == -1 || (state & TBSTATE_CHECKED) == 0) {
        win->mouseAction = kMouseIdle;
        TRACE_OK_W(kFunction, u"Sign button unchecked");
        return;
    }
    win->mouseAction = kMousePlacingSignature;
    const DWORD kind = ReadSignatureAppearance();
    TraceNumberW(kFunction, u"Appearance", kind);
    // An invisible signature needs no spot on the page, so placement is called at once instead of
    // waiting for the mouse.
    if (kind == SIG_APPEARANCE_INVISIBLE) {
        win->signatureAreaMode = 0;
        if (g_PluginCallbackTable.pfnOnPlaceSignature != nullptr)
            g_PluginCallbackTable.pfnOnPlaceSignature(win);
    } else if (kind == SIG_APPEARANCE_CUSTOM_NAME || kind == SIG_APPEARANCE_CERT_SUBJECT) {
        win->signatureAreaMode = static_cast<int>(kind);
        if (SigningTipsWanted()) Dialog_SigningTips(win->hwndFrame);
    } else {
        // A setting that matches none of the kinds above also ends here, so the constant is stored
        // rather than the value read.
        win->signatureAreaMode = SIG_APPEARANCE_SEAL_IMAGE;
        UpdateSealCursor(win);
    }
}

void PluginDefaultHandler_OnPlaceSignature(WindowInfo* win)
{
    static constexpr WCHAR kFunction[] = u"PluginDefaultHandler_OnPlaceSignature";
    TraceHelper th(kFunction);
    // The action goes idle before the cursor message, which is handled before SendMessageW returns
    // and so finds placement already over.
    win->mouseAction = kMouseIdle;
    if (win->hwndCanvas != nullptr)
        SendMessageW(win->hwndCanvas, WM_SETCURSOR, reinterpret_cast<WPARAM>(win->hwndCanvas),
                     MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    const int kind = win->signatureAreaMode;
    if (kind == SIG_APPEARANCE_CUSTOM_NAME || kind == SIG_APPEARANCE_CERT_SUBJECT) {
        // Without a selection no event is raised. Only the first entry is used, sent as two
        // corners: x 100, y 200, dx 150, dy 50 becomes 100, 200, 250, 250.
        if (win->selectionOnPage == nullptr || win->selectionOnPage->Size() == 0) return;
        const SelectionOnPage& sel = win->selectionOnPage->At(0);
        TraceNumberW(kFunction, u"nPageNo", sel.pageNo);
        if (g_PluginCallbackTable.pfnFireEventDragRect != nullptr)
            Slot<PFN_FireEvent_DragRect>(g_PluginCallbackTable.pfnFireEventDragRect)(
                win->hostObject, sel.pageNo, static_cast<float>(sel.rect.x),
                static_cast<float>(sel.rect.y), static_cast<float>(sel.rect.x + sel.rect.dx),
                static_cast<float>(sel.rect.y + sel.rect.dy));
    } else if (kind == SIG_APPEARANCE_SEAL_IMAGE) {
        if (win->dm == nullptr) return;
        // Page and position both come from the point where the press began, so they describe the
        // same spot.
        const int pageNo = win->dm->GetPageNoByPoint(win->dragStart);
        const PointD pt = win->dm->CvtFromScreen(win->dragStart, kLastPageFromPoint);
        TraceNumberW(kFunction, u"nPageNo", pageNo);
        if (g_PluginCallbackTable.pfnFireEventClickPoint != nullptr)
            Slot<PFN_FireEvent_ClickPoint>(g_PluginCallbackTable.pfnFireEventClickPoint)(
                win->hostObject, pageNo, static_cast<float>(pt.x), static_cast<float>(pt.y));
    }
}

void ReaderDefaultHandler_OnClickSignature(WindowInfo* win, PageElement* signature)
{
    static constexpr WCHAR kFunction[] = u"ReaderDefaultHandler_OnClickSignature";
    TraceHelper th(kFunction);
    auto* sig = dynamic_cast<PdfSignature*>(signature);
    if (sig == nullptr) return;
    zelvane::PdfSigInfo* info = nullptr;
    const ErrorCode nCode = zelvane::VerifyPdfSignature(sig, &info);
    if (FAILED(nCode) || info == nullptr) {
        TRACE_FAIL_W(kFunction, u"VerifyPdfSignature()", u"FAILED(hResult)", nCode);
        return;
    }
    if (info->status == zelvane::SIG_STATUS_UNSIGNED) {
        // The blank-field handler gets only the widget, so the verification result can be released
        // before the call.
        zelvane::pdf_drop_sig_info(info);
        if (g_PluginCallbackTable.pfnOnClickBlankSignature != nullptr)
            Slot<PFN_OnClickBlankSignature>(g_PluginCallbackTable.pfnOnClickBlankSignature)(
                win, sig->widget);
        return;
    }
    // Both modal dialogs borrow the same result, the second opening only after OK in the first. It
    // is dropped once they have closed.
    const LPARAM param = reinterpret_cast<LPARAM>(info);
    if (DialogBoxParamW(ZelvaneThisModule(), MAKEINTRESOURCEW(IDD_SIGNATURE_STATUS), win->hwndFrame,
                        SignatureStatusDlgProc, param) == IDOK)
        DialogBoxParamW(ZelvaneThisModule(), MAKEINTRESOURCEW(IDD_SIGNATURE_PROPERTIES),
                        win->hwndFrame, SignaturePropertiesDlgProc, param);
    zelvane::pdf_drop_sig_info(info);
}

void PluginDefaultHandler_OnClickBlankSignature(WindowInfo* win, pdf_obj* widget)
{
    static constexpr WCHAR kFunction[] = u"PluginDefaultHandler_OnClickBlankSignature";
    TraceHelper th(kFunction);
    PdfEngineImpl* engine = pdfsign::WindowPdfEngine(win);
    if (engine != nullptr && widget != nullptr) {
        std::u16string name;
        {
            // The lock covers only the reading of the name. The event runs host code, which then
            // gets an own copy of the text and is not called with the library lock held.
            std::lock_guard<LibraryLock> lock(engine->Lock());
            name = FieldName(engine->Ctx(), widget);
        }
        if (!name.empty() && g_PluginCallbackTable.pfnFireEventClickField != nullptr) {
            TraceValueW(kFunction, u"FieldName", name.c_str());
            Slot<PFN_FireEvent_ClickField>(g_PluginCallbackTable.pfnFireEventClickField)(
                win->hostObject, name.c_str());
        }
    }
    win->mouseAction = kMouseIdle;
}

void PluginDefaultHandler_OnConfirmSigning(WindowInfo* win, PageElement* preview)
{
    static constexpr WCHAR kFunction[] = u"PluginDefaultHandler_OnConfirmSigning";
    TraceHelper th(kFunction);
    auto* seal = dynamic_cast<PdfPreviewSig*>(preview);
    Vec<SigPos*>* list = win->dm != nullptr ? win->dm->Engine()->GetPendingSignature() : nullptr;
    if (list == nullptr || seal == nullptr) return;
    // The host receives the seal's position in the pending list as well as its identifier; the
    // position holds only as long as the list is unchanged.
    const int index = list->Find(seal->Record());
    TraceNumberW(kFunction, u"nIndex", index);
    if (g_PluginCallbackTable.pfnFireEventConfirmSigning != nullptr)
        Slot<PFN_FireEvent_ConfirmSigning>(g_PluginCallbackTable.pfnFireEventConfirmSigning)(
            win->hostObject, index, seal->Record()->identifier);
}

// Sets only the slots for these handlers. The host event slots they fire stay as they were, and
// each handler tests its slot for null before calling. Slots cast here are untyped, so changing
// such a handler's signature also means changing the type used where it is called.
void SetupSignatureHandlers(PluginCallbackTable* pTable)
{
    pTable->pfnOnButtonSignDocument =
        reinterpret_cast<void*>(&ReaderDefaultHandler_OnButtonSignDocument);
    pTable->pfnOnPlaceSignature = PluginDefaultHandler_OnPlaceSignature;
    pTable->pfnOnClickSignature = ReaderDefaultHandler_OnClickSignature;
    pTable->pfnOnClickBlankSignature =
        reinterpret_cast<void*>(&PluginDefaultHandler_OnClickBlankSignature);
    pTable->pfnSignatureHandler13 = reinterpret_cast<void*>(&PluginDefaultHandler_OnConfirmSigning);
}
