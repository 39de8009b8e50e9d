/*
 * Turns a signing request on a viewer window into one call of SignDocument. The functions for a
 * new field fill SigPos records and the functions for an existing field pass its widget; both
 * routes meet in Sign, which fetches the engine, the UTF-8 path and the view's rotation. The text
 * variants render a PNG, load it as a seal image and go on through the image variants.
 * FindWidgetByFieldName supplies the widget that the SignWidget functions expect. The library lock
 * is taken here just around direct work on the document's objects and is not held when
 * SignDocument is called.
 */
#include "pdf/signing/SignPdf.h"

#include "pdf/base/StrUtil.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/signing/SealImage.h"
#include "pdf/signing/SignDocument.h"
#include "pdf/signing/SignerTextPng.h"
#include "pdf/signing/SigningPreload.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

// Needs a kFunction string in the enclosing function; its value is the error code to return, so
// one statement both traces a failure and passes it on.
#define SIGN_FAIL(step, reason, code)                                                              \
    TraceFailure(u"" __FILE_NAME__, __LINE__, kFunction, step, reason, code)

namespace pdfsign {

namespace {

constexpr double kPointsPerInch = 72;
constexpr int kFullTurn = 360;

// A plain buffer: a thread-local with a destructor would keep the module that holds it loaded
// until the thread ends, so a control unloaded after a signing would stay mapped until exit.
constexpr size_t kWriterMessageSize = 512;
// Zeroed at thread start, so a thread that has signed nothing reads an empty string. Each thread
// sees the message of its own signing only.
thread_local char t_writerMessage[kWriterMessageSize];

// The path string from str::ToMultiByte is a C heap block and must go back through free, whereas
// the PNG below is an array that needs delete[].
struct FreeText {
    void operator()(char* s) const { free(s); }
};

struct DeletePng {
    void operator()(BYTE* p) const { delete[] p; }
};

// Expects a rotation already brought into 0 to 359: 450 or -90 would not count as a quarter turn.
bool Quarter(int rotation)
{
    return rotation == 90 || rotation == 270;
}

// The signer text as a PNG of the size, made into a seal image of the window's document.
ErrorCode TextImage(const WindowInfo* win, const WCHAR* text1, const WCHAR* text2, UINT w, UINT h,
                    ScopedSealImage* image)
{
    static constexpr WCHAR kFunction[] = u"TextImage";
    BYTE* png = nullptr;
    UINT length = 0;
    if (TransTextToPngImageData(text1, text2, w, h, &png, &length) != 0)
        return SIGN_FAIL(u"TransTextToPngImageData", u"0 != nResult", kTextNotRendered);
    // Ownership is taken before LoadImage, so the PNG is released whether or not the image loads.
    std::unique_ptr<BYTE, DeletePng> owned(png);
    ErrorCode ec = LoadImage(win, png, length, image->Put());
    if (ec != VELM_OK) return SIGN_FAIL(u"LoadImage", u"0 != nResult", ec);
    return VELM_OK;
}

// The common end of every route. A null widget means a new field at the positions; otherwise
// positions is null and that field is signed.
ErrorCode Sign(const WindowInfo* win, Vec<SigPos*>* positions, pdf_annot* widget,
               const SignatureAppearance* appearance, const SignInfoTexts* info,
               PKCS7Signer* signer)
{
    static constexpr WCHAR kFunction[] = u"SignPDF";
    TraceHelper th(kFunction);
    PdfEngineImpl* engine = WindowPdfEngine(win);
    if (engine == nullptr) return SIGN_FAIL(u"GetDocument", u"!pDocument", kNoPdfDocument);
    if (signer == nullptr) return SIGN_FAIL(u"Check parameter", u"!pSigner", E_INVALIDARG);
    std::unique_ptr<char, FreeText> path(str::ToMultiByte(win->loadedFilePath, CP_UTF8));
    if (!path) return SIGN_FAIL(u"str::ToMultiByte", u"!szPath", E_OUTOFMEMORY);
    std::string message;
    t_writerMessage[0] = 0;
    // The view's rotation goes along only for an existing widget. For a new field each SigPos
    // carries its own rotation, so 0 is passed.
    ErrorCode ec = SignDocument(
        engine, path.get(), signer, positions != nullptr ? positions->LendData() : nullptr, widget,
        widget != nullptr ? win->dm->rotation : 0, appearance, info, &message);
    // std::string::copy writes no terminator, so the next line adds one. A message of 600 bytes
    // keeps its first 511 and the zero lands at index 511; an empty one puts the zero at index 0.
    message.copy(t_writerMessage, kWriterMessageSize - 1);
    t_writerMessage[std::min(message.size(), kWriterMessageSize - 1)] = 0;
    if (ec != VELM_OK) return SIGN_FAIL(u"pdf_sign_field", u"fz_catch", ec);
    return VELM_OK;
}

// A page that is in the document and loads. Signing writes into the page's objects only: its
// links, comments and text, which cost a pass over its whole content, are not built for it.
pdf_page* CheckedPage(const WindowInfo* win, int pageNo)
{
    PdfEngineImpl* engine = WindowPdfEngine(win);
    // Page numbers start at 1. The range is tested before the engine is asked to load anything.
    if (engine == nullptr || pageNo < 1 || pageNo > engine->PageCount()) return nullptr;
    return engine->GetPdfPage(pageNo, false, false);
}

// Only pointers to the image and the two key arrays are kept, so the caller's objects must outlive
// the signing call. Any nonzero groupFlag becomes 1.
SignatureAppearance ImageAppearance(int kind, fz_image* image, int groupFlag, const int* keyLow,
                                    const int* keyHigh, float opacity)
{
    return SignatureAppearance{kind,   image,   nullptr, nullptr, groupFlag != 0 ? 1 : 0,
                               keyLow, keyHigh, opacity};
}

} // namespace

std::string LastWriterMessage()
{
    return t_writerMessage;
}

SigPos* SigPosList::AppendNew()
{
    // calloc leaves every field the caller does not set at zero or null, and matches the C heap
    // block that the list expects to free.
    auto* pos = static_cast<SigPos*>(calloc(1, sizeof(SigPos)));
    if (pos != nullptr) Append(&pos, 1);
    return pos;
}

// The list is emptied after its records are freed, so the destructor's later call finds nothing
// left to free.
void SigPosList::FreeAll()
{
    // The signing code's records hold no image.
    for (size_t i = 0; i < Size(); ++i)
        FreeSigPos(nullptr, At(i));
    Clear();
}

void TextImageSize(double width, double height, int rotation, UINT* pixelsWide, UINT* pixelsHigh)
{
    // Fractions of a pixel are cut off: 100 x 50 points give 133 x 66 pixels (133.33 and 66.67),
    // and a rotation of 90 swaps them to 66 x 133.
    auto w = static_cast<UINT>(width * kTextPixelsPerInch / kPointsPerInch);
    auto h = static_cast<UINT>(height * kTextPixelsPerInch / kPointsPerInch);
    *pixelsWide = Quarter(rotation) ? h : w;
    *pixelsHigh = Quarter(rotation) ? w : h;
}

// Null positions leave nothing to do. The result is VELM_OK even when a page does not load, so
// callers must look at each record's page.
ErrorCode CalculateAllSigPosRect(const WindowInfo* win, Vec<SigPos*>* positions,
                                 const fz_image* image)
{
    TraceHelper th(u"CalculateAllSigPosRect");
    PdfEngineImpl* engine = WindowPdfEngine(win);
    for (size_t i = 0; positions != nullptr && i < positions->Size(); ++i) {
        SigPos* pos = positions->At(i);
        // The image is lent to the record just for the rectangle calculation. The record's own
        // pointer is put back afterwards, so no reference changes hands.
        fz_image* own = pos->image;
        pos->image = const_cast<fz_image*>(image);
        CalculateSigPosRect(pos);
        pos->image = own;
        pos->page = engine != nullptr ? engine->GetPdfPage(pos->pageNo, false, false) : nullptr;
    }
    return VELM_OK;
}

ErrorCode SignPDF(const WindowInfo* win, Vec<SigPos*>* positions,
                  const SignatureAppearance* appearance, const SignInfoTexts* info,
                  PKCS7Signer* signer)
{
    return Sign(win, positions, nullptr, appearance, info, signer);
}

ErrorCode SignPDF_Invisible(const WindowInfo* win, int pageNo, const SignInfoTexts* info,
                            PKCS7Signer* signer)
{
    static constexpr WCHAR kFunction[] = u"SignPDF_Invisible";
    TraceHelper th(kFunction);
    // Nothing is drawn: the page is not loaded for it, only its object written into.
    PdfEngineImpl* engine = WindowPdfEngine(win);
    if (engine != nullptr) {
        // The guard ends with this block, so the lock taken here is released before the engine is
        // asked for the page object.
        std::lock_guard<LibraryLock> lock(engine->Lock());
        PreloadSigningObjects(engine->Ctx(), engine->GetDocument(), pageNo);
    }
    // The page number has no range check of its own here; a null page object is what rejects it.
    pdf_obj* pageObject = engine != nullptr ? engine->GetPdfPageObject(pageNo) : nullptr;
    if (pageObject == nullptr) return SIGN_FAIL(u"Check page", u"!pPage", E_INVALIDARG);
    // The list frees its record on every return below, including the failed ones.
    SigPosList positions;
    SigPos* pos = positions.AppendNew();
    if (pos == nullptr) return SIGN_FAIL(u"calloc", u"!pSigPos", E_OUTOFMEMORY);
    pos->pageNo = pageNo;
    // A page already loaded (shown in a viewer) lists the new widget too.
    pos->page = engine->GetPdfPage(pageNo, true, false);
    pos->pageObject = pageObject;
    // With no image or text in the appearance, and the record's rectangle still all zero from
    // calloc, the signature has no visible area.
    SignatureAppearance none{};
    return SignPDF(win, &positions, &none, info, signer);
}

ErrorCode SignPDF_TextAppearance(const WindowInfo* win, int pageNo, double x, double y,
                                 double width, double height, const WCHAR* text1,
                                 const WCHAR* text2, const SignInfoTexts* info, PKCS7Signer* signer)
{
    static constexpr WCHAR kFunction[] = u"SignPDF_TextAppearance";
    TraceHelper th(kFunction);
    // The page is checked first, so a bad page number costs no text rendering.
    pdf_page* page = CheckedPage(win, pageNo);
    if (page == nullptr) return SIGN_FAIL(u"Check page", u"!pPage", E_INVALIDARG);
    SigPosList positions;
    SigPos* pos = positions.AppendNew();
    if (pos == nullptr) return SIGN_FAIL(u"calloc", u"!pSigPos", E_OUTOFMEMORY);
    pos->page = page;
    pos->pageNo = pageNo;
    pos->x0 = static_cast<float>(x);
    pos->y0 = static_cast<float>(y);
    pos->x1 = static_cast<float>(x + width);
    pos->y1 = static_cast<float>(y + height);
    // Counters the view's turn so the text reads upright on screen: a view at 90 gives 270, and
    // the remainder keeps a view at 0 from giving 360.
    pos->rotation = (kFullTurn - win->dm->rotation) % kFullTurn;
    UINT w = 0, h = 0;
    TextImageSize(width, height, pos->rotation, &w, &h);
    // Declared outside the calls that use it because the appearance holds only a plain pointer to
    // the image, which must last until the signing returns.
    ScopedSealImage image(win);
    ErrorCode ec = TextImage(win, text1, text2, w, h, &image);
    if (ec != VELM_OK) return ec;
    // Drawn as a group at full opacity, with no colour key.
    return SignPDF_ImageAppearance(win, kAppearanceImage, &positions, image.Get(), 1, nullptr,
                                   nullptr, 1.0f, info, signer);
}

ErrorCode SignPDF_ImageAppearance(const WindowInfo* win, int kind, Vec<SigPos*>* positions,
                                  fz_image* image, int groupFlag, const int* keyLow,
                                  const int* keyHigh, float opacity, const SignInfoTexts* info,
                                  PKCS7Signer* signer)
{
    TraceHelper th(u"SignPDF_ImageAppearance");
    SignatureAppearance look = ImageAppearance(kind, image, groupFlag, keyLow, keyHigh, opacity);
    return SignPDF(win, positions, &look, info, signer);
}

ErrorCode FindWidgetByFieldName(const WindowInfo* win, const WCHAR* name, pdf_annot** widget)
{
    static constexpr WCHAR kFunction[] = u"FindWidgetByFieldName";
    TraceHelper th(kFunction);
    PdfEngineImpl* engine = WindowPdfEngine(win);
    // A null engine leaves blank null too, so the test below also covers the engine before it is
    // used.
    Vec<PdfSignature*>* blank = engine != nullptr ? engine->GetBlankSignatures() : nullptr;
    if (blank == nullptr || name == nullptr || widget == nullptr)
        return SIGN_FAIL(u"GetBlankSignatures", u"!pSignatures", kFieldNotFound);
    fz_context* ctx = engine->Ctx();
    for (PdfSignature* sig : *blank) {
        std::string fieldName;
        {
            // The name is copied while the lock is held, since t points to text this function does
            // not own. If the lookup throws, len stays 0 and the field is skipped.
            std::lock_guard<LibraryLock> lock(engine->Lock());
            const char* t = nullptr;
            int len = 0;
            FzGuard(ctx, [&] { len = SignatureFieldName(ctx, sig->widget, &t); });
            if (len <= 0) continue;
            fieldName.assign(t, static_cast<size_t>(len));
        }
        TraceValueA("FindWidgetByFieldName", "FieldName", fieldName.c_str());
        std::unique_ptr<WCHAR, decltype(&free)> wide(
            str::ToWide(fieldName.data(), CP_UTF8, static_cast<int>(fieldName.size())), &free);
        // A name that cannot be converted skips that field alone; the search goes on.
        if (!wide || !str::Eq(wide.get(), name)) continue;
        // Only the page of the field found is loaded, for its annotation.
        pdf_page* page = engine->GetPdfPage(sig->pageNo, false, false);
        // A matching field whose page does not load does not end the search, as a later field may
        // have the same name.
        if (page == nullptr) continue;
        std::lock_guard<LibraryLock> lock(engine->Lock());
        // pdf_to_num gives 0 for an object that is not an indirect reference. Such objects match
        // by pointer alone; without the num > 0 test any two of them would look equal.
        const int num = pdf_to_num(ctx, sig->widget);
        for (pdf_annot* a = pdf_first_widget(ctx, page); a != nullptr;
             a = pdf_next_widget(ctx, a)) {
            pdf_obj* obj = pdf_annot_obj(ctx, a);
            if (obj == sig->widget || (num > 0 && pdf_to_num(ctx, obj) == num)) {
                *widget = a;
                return VELM_OK;
            }
        }
    }
    return SIGN_FAIL(u"Find field", u"no such name", kFieldNotFound);
}

ErrorCode SignWidget(const WindowInfo* win, pdf_annot* widget,
                     const SignatureAppearance* appearance, const SignInfoTexts* info,
                     PKCS7Signer* signer)
{
    static constexpr WCHAR kFunction[] = u"SignWidget";
    // Tested here because Sign takes a null widget as a request for a new field and would go on
    // without positions.
    if (widget == nullptr) return SIGN_FAIL(u"Check parameter", u"!pWidget", E_INVALIDARG);
    return Sign(win, nullptr, widget, appearance, info, signer);
}

ErrorCode SignWidget_TextAppearance(const WindowInfo* win, pdf_annot* widget, const WCHAR* text1,
                                    const WCHAR* text2, const SignInfoTexts* info,
                                    PKCS7Signer* signer)
{
    static constexpr WCHAR kFunction[] = u"SignWidget_TextAppearance";
    TraceHelper th(kFunction);
    PdfEngineImpl* engine = WindowPdfEngine(win);
    if (engine == nullptr) return SIGN_FAIL(u"GetDocument", u"!pDocument", kNoPdfDocument);
    if (widget == nullptr) return SIGN_FAIL(u"Check parameter", u"!pWidget", E_INVALIDARG);
    fz_context* ctx = engine->Ctx();
    fz_rect r{};
    {
        std::lock_guard<LibraryLock> lock(engine->Lock());
        // pdf_bound_annot can throw a MuPDF error; the guard turns that into false, so it becomes
        // an error code here.
        if (!FzGuard(ctx, [&] { r = pdf_bound_annot(ctx, widget); }))
            return SIGN_FAIL(u"pdf_bound_annot", u"fz_catch", E_INVALIDARG);
    }
    UINT w = 0, h = 0;
    // The view's rotation is used directly, where the new-field route uses its complement. The
    // size is the same either way, since 90 and 270 both swap the sides.
    TextImageSize(r.x1 - r.x0, r.y1 - r.y0, win->dm->rotation, &w, &h);
    ScopedSealImage image(win);
    ErrorCode ec = TextImage(win, text1, text2, w, h, &image);
    if (ec != VELM_OK) return ec;
    return SignWidget_ImageAppearance(win, kAppearanceImage, widget, image.Get(), 1, nullptr,
                                      nullptr, 1.0f, info, signer);
}

ErrorCode SignWidget_ImageAppearance(const WindowInfo* win, int kind, pdf_annot* widget,
                                     fz_image* image, int groupFlag, const int* keyLow,
                                     const int* keyHigh, float opacity, const SignInfoTexts* info,
                                     PKCS7Signer* signer)
{
    TraceHelper th(u"SignWidget_ImageAppearance");
    // The appearance lives on this stack frame, which lasts until SignWidget returns.
    SignatureAppearance look = ImageAppearance(kind, image, groupFlag, keyLow, keyHigh, opacity);
    return SignWidget(win, widget, &look, info, signer);
}

} // namespace pdfsign
