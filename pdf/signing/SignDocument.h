// Signing the document an engine holds open: the signer's sub-filter, digest and SM2 identity,
// the library lock over the whole signing, and the writer's failure turned into an error code.
#pragma once

#include "pdf/engine/PdfEngine.h"
#include "pdf/signing/PKCS7Signer.h"
#include "pdf/signing/PdfSignatureWriter.h"

#include <string>

inline constexpr ErrorCode kSignNoCertificate = static_cast<ErrorCode>(0xA0071001);
inline constexpr ErrorCode kCreateSignatureFailed = static_cast<ErrorCode>(0xA0071107);
inline constexpr ErrorCode kSignerKeyUnreadable = static_cast<ErrorCode>(0x80090327);
inline constexpr ErrorCode kSignerZValueFailed = static_cast<ErrorCode>(0x8007054F);
// The file at the document's path is no longer the one that was opened.
inline constexpr ErrorCode kSignFileReplaced = static_cast<ErrorCode>(0x800703EE);
// The PKCS#7 is larger than the room its placeholder reserved (ERROR_INSUFFICIENT_BUFFER); the
// writer's message names both sizes.
inline constexpr ErrorCode kSignatureTooLarge = static_cast<ErrorCode>(0x8007007A);

// A new field over the null-terminated positions, or, with a widget, that unsigned field
// (viewRotation: the view's rotation in degrees). path: the engine's file in UTF-8. The writer's
// message, when it failed, goes to *message.
ErrorCode SignDocument(PdfEngineImpl* engine, const char* path, PKCS7Signer* signer,
                       SigPos* const* positions, pdf_annot* widget, int viewRotation,
                       const pdfsign::SignatureAppearance* appearance,
                       const pdfsign::SignInfoTexts* info, std::string* message = nullptr);
