// Removing signatures from the file of an open document: every signature is an incremental
// update, so the file is replaced by its bytes up to where it ended before the update that added
// it, taking every later update with it. The file is changed only while it still holds the bytes
// the document was read from; the caller reloads the document afterwards.
#pragma once

#include "pdf/engine/CheckedFile.h"
#include "pdf/engine/PdfEngine.h"
#include "sdk/codec/ErrorCode.h"

// Failure codes of the removal.
inline constexpr ErrorCode REMOVAL_E_NO_SIGNATURE = static_cast<ErrorCode>(0x80070490);
inline constexpr ErrorCode REMOVAL_E_BAD_REVISION_SIZE = static_cast<ErrorCode>(0x800701E7);
inline constexpr ErrorCode REMOVAL_E_NO_EOF = static_cast<ErrorCode>(0x800720CE);
inline constexpr ErrorCode REMOVAL_E_OPEN_FAILED = static_cast<ErrorCode>(0x8007006E);
inline constexpr ErrorCode REMOVAL_E_FILE_REPLACED = static_cast<ErrorCode>(0x800703EE);

// Replaces the checked file by a copy of its first bytes up to the length; 0,
// REMOVAL_E_FILE_REPLACED when the path names another file by then, or REMOVAL_E_OPEN_FAILED.
ErrorCode ChangeFileSize(CheckedFile& file, DWORD dwNewLength);
// Cuts the file back to before the revision of that signed field (one of the engine's signed
// signature fields), with every later revision: to the end the next older signature signs,
// only where the file ends a revision ("%%EOF" and an optional line end), else
// REMOVAL_E_BAD_REVISION_SIZE and nothing is cut.
ErrorCode RemoveSignature(PdfEngineImpl* pEngine, PdfSignature* pSignature);
// RemoveSignature of the newest signed field.
ErrorCode RemoveLastSignature(PdfEngineImpl* pEngine);
// Cuts the file back to before the revision that defined the field's widget; null: the oldest
// signed field, which removes every signature.
ErrorCode RemoveAllSignatures(PdfEngineImpl* pEngine, PdfSignature* pSignature);
