// Signing the document open in a viewer window: seal positions placed on their pages, a new
// field signed invisibly, with a signer text drawn as an image or with a seal image (also cut
// across pages), and an unsigned field found by name and signed with a text or a seal. Each
// gathers the document, its path and the window's view from the window and lets the writer
// add the signature and save the file; failures come back as error codes.
#pragma once

#include "pdf/base/Vec.h"
#include "pdf/signing/PKCS7Signer.h"
#include "pdf/signing/PdfSignatureWriter.h"
#include "pdf/signing/WindowInfo.h"
#include "sdk/codec/ErrorCode.h"

#include <string>

namespace pdfsign {

inline constexpr ErrorCode kTextNotRendered = static_cast<ErrorCode>(0x80280009);
inline constexpr ErrorCode kFieldNotFound = static_cast<ErrorCode>(0x80070490);
// Signer texts are drawn at the screen's 96 pixels per inch.
inline constexpr double kTextPixelsPerInch = 96;

// The positions of one signing; each record is a C heap block that the list frees with its
// identifier. Seal image references stay the caller's.
class SigPosList : public Vec<SigPos*> {
public:
    SigPosList() = default;
    ~SigPosList() override { FreeAll(); }
    SigPosList(const SigPosList&) = delete;
    SigPosList& operator=(const SigPosList&) = delete;
    // A new zeroed record appended; null when out of memory.
    SigPos* AppendNew();
    void FreeAll();
};

// Each position's rectangle for the image and its loaded page (null when it does not load).
ErrorCode CalculateAllSigPosRect(const WindowInfo* win, Vec<SigPos*>* positions,
                                 const fz_image* image);

ErrorCode SignPDF(const WindowInfo* win, Vec<SigPos*>* positions,
                  const SignatureAppearance* appearance, const SignInfoTexts* info,
                  PKCS7Signer* signer);
ErrorCode SignPDF_Invisible(const WindowInfo* win, int pageNo, const SignInfoTexts* info,
                            PKCS7Signer* signer);
// x, y, width, height: the rectangle in the engine's page space.
ErrorCode SignPDF_TextAppearance(const WindowInfo* win, int pageNo, double x, double y,
                                 double width, double height, const WCHAR* text1,
                                 const WCHAR* text2, const SignInfoTexts* info,
                                 PKCS7Signer* signer);
ErrorCode SignPDF_ImageAppearance(const WindowInfo* win, int kind, Vec<SigPos*>* positions,
                                  fz_image* image, int groupFlag, const int* keyLow,
                                  const int* keyHigh, float opacity, const SignInfoTexts* info,
                                  PKCS7Signer* signer);

// The unsigned field whose name is exactly name (case counts); 0x80070490 when none is.
ErrorCode FindWidgetByFieldName(const WindowInfo* win, const WCHAR* name, pdf_annot** widget);
ErrorCode SignWidget(const WindowInfo* win, pdf_annot* widget,
                     const SignatureAppearance* appearance, const SignInfoTexts* info,
                     PKCS7Signer* signer);
ErrorCode SignWidget_TextAppearance(const WindowInfo* win, pdf_annot* widget, const WCHAR* text1,
                                    const WCHAR* text2, const SignInfoTexts* info,
                                    PKCS7Signer* signer);
ErrorCode SignWidget_ImageAppearance(const WindowInfo* win, int kind, pdf_annot* widget,
                                     fz_image* image, int groupFlag, const int* keyLow,
                                     const int* keyHigh, float opacity, const SignInfoTexts* info,
                                     PKCS7Signer* signer);

// What the document side said when this thread's last signing failed there (empty otherwise),
// for a tool to show beside the code.
std::string LastWriterMessage();

// The PNG size of a signer text over a rectangle of width x height points, turned for a view
// rotated by a quarter.
void TextImageSize(double width, double height, int rotation, UINT* pixelsWide, UINT* pixelsHigh);

} // namespace pdfsign
