// The document side of signing: signature widgets and their value dictionary with a fixed-size
// placeholder, the incremental save over the checked file, and the steps inside that save that
// turn the placeholder into the PKCS#7 over the final byte ranges. Everything runs inside MuPDF's
// error handling and raises library errors with message texts; the caller holds the library
// lock for the whole signing, the signer callback included.
#pragma once

#include "pdf/engine/CheckedFile.h"
#include "pdf/engine/Fitz.h"
#include "pdf/engine/PdfSigningState.h"
#include "pdf/engine/SigPos.h"
#include "pdf/signing/HashSigning.h"

#include <cstddef>
#include <ctime>

namespace pdfsign {

inline constexpr int kPkcs7Room = 5120; // bytes of PKCS#7 the placeholder holds
// With a time-stamp token: authorities commonly send their chain along, three certificates
// and more, which takes a PKCS#7 well past the usual room.
inline constexpr int kPkcs7RoomTimeStamped = 16384;
// Bytes searched after the save for the value dictionary's keys, and the most the byte range's
// text is padded to: the dictionary's start, its /Contents of the usual room and its keys.
inline constexpr int kFixupWindow = 10500;
// The window for a placeholder of room bytes: as much more as its hex digits are longer.
constexpr int FixupWindow(int room)
{
    return kFixupWindow + 2 * (room - kPkcs7Room);
}
inline constexpr int kByteRangePlaceholder = 2147483647;
inline constexpr size_t kSigningTimeSize = 26;
inline constexpr size_t kZValueSize = 32;

enum SignatureAppearanceKind {
    kAppearanceNone = 0,
    kAppearanceText = 1,
    kAppearanceText2 = 2,
    kAppearanceImage = 3,
    kAppearanceCrossLeft = 4,
    kAppearanceCrossRight = 5,
    kAppearanceCrossPairs = 6,
    kAppearanceCrossVertical = 7,
};

struct SignatureAppearance {
    int kind;
    fz_image* image;   // kinds 3-7
    const char* text1; // kinds 1 and 2: WinAnsi bytes
    const char* text2;
    int groupFlag;
    const int* keyLow; // colour key (red, green, blue), both or neither
    const int* keyHigh;
    float opacity;
};

// UTF-8 texts, each may be null.
struct SignInfoTexts {
    const char* reason;
    const char* location;
    const char* contactInfo;
};

// positions: null-terminated; the writer reads each one's page (its loaded page, else its page
// object), rectangle (all zero for an invisible signature) and rotation. path: the document's
// file (UTF-8).
void pdf_sign_new_field(fz_context* ctx, pdf_document* doc, PdfSigningState* state,
                        const char* path, int subFilter, SigPos* const* positions,
                        const SignatureAppearance* appearance, const SignInfoTexts* info,
                        int hashNID, const unsigned char* zValue, PdfSignCallback callback,
                        void* callbackParam);
void pdf_sign_existing_field(fz_context* ctx, pdf_document* doc, PdfSigningState* state,
                             const char* path, int viewRotation, int subFilter, pdf_annot* widget,
                             const SignatureAppearance* appearance, const SignInfoTexts* info,
                             int hashNID, const unsigned char* zValue, PdfSignCallback callback,
                             void* callbackParam);
// The dictionary of the last widget made (borrowed from the document), or null for an empty
// list.
pdf_obj* pdf_create_signature_widget(fz_context* ctx, pdf_document* doc, int kind,
                                     SigPos* const* positions, pdf_obj* blank, pdf_obj* content);
void pdf_add_pending_signature(fz_context* ctx, pdf_document* doc, PdfSigningState* state,
                               pdf_obj* widget, int subFilter, const SignInfoTexts* info,
                               int hashNID, const unsigned char* zValue, PdfSignCallback callback,
                               void* callbackParam);
void pdf_set_signature_value(fz_context* ctx, pdf_document* doc, PdfSigningState* state,
                             pdf_obj* widget, PdfSignerRecord* record, const SignInfoTexts* info);
// "D:YYYYMMDDHHMMSS+HH'MM'" with the moment's own offset; 23, or 0 without a local time.
size_t pdf_format_signing_time(char out[kSigningTimeSize]);
size_t FormatSigningTimeAt(std::time_t when, char out[kSigningTimeSize]);
// Length of the widget's /T (0 without a usable one); *name points at its bytes.
int pdf_signature_field_name(fz_context* ctx, pdf_annot* widget, const char** name);
// The same of the widget's dictionary.
int SignatureFieldName(fz_context* ctx, pdf_obj* widget, const char** name);

// The incremental save over the checked file: freezes the document, reserves the byte-range
// room, appends the update, completes the pending signatures; after a failure the file is cut
// back to its opening length and the error raised again.
void SaveSignedIncrement(fz_context* ctx, pdf_document* doc, PdfSigningState* state,
                         const char* path);

void pdf_reserve_byte_ranges(fz_context* ctx, PdfSigningState* state);
class PrefixDigest;
// objectOffset(num) gives where the save wrote object num. prefix, when given, holds the
// signatures' digests of the file's first bytes, which are then not read again.
void pdf_complete_pending_signatures(fz_context* ctx, pdf_document* doc, PdfSigningState* state,
                                     CheckedFile* file, int64_t (*objectOffset)(void*, int),
                                     void* offsets, const PrefixDigest* prefix = nullptr);
void pdf_write_signature_digest(fz_context* ctx, CheckedFile* file, pdf_obj* byteRange,
                                int contentsStart, int contentsLength, PdfSignerRecord* record,
                                const PrefixDigest* prefix = nullptr);
// The failure of a PKCS#7 larger than its placeholder: its size and the room, in bytes.
inline constexpr char kSignatureTooLargeFormat[] =
    "The signature of %d bytes does not fit the %d bytes reserved for it.";

// A revision's "%%EOF" is looked for in the bytes just before where the next one starts.
inline constexpr int kEofSearch = 10;
// Offset just after a "%%EOF" ending within the 10 bytes before end, or 0.
int64_t pdf_find_eof_end(fz_context* ctx, pdf_document* doc, int64_t end);
// The same over bytes at hand: tail holds the size bytes that start at offset tailStart.
int64_t EofMarkEnd(const void* tail, size_t size, int64_t tailStart);

} // namespace pdfsign
