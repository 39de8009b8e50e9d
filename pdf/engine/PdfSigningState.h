// What an open document carries for signing beside MuPDF's own state: the signatures placed but
// not yet saved, and whether the document may still take one.
#pragma once

#include "pdf/engine/CheckedFile.h"
#include "pdf/engine/Fitz.h"
#include "platform/core/WinTypes.h"

#include <cstdint>
#include <string>

// Turns a digest into a DER PKCS#7 (new[], freed by the caller with delete[]); 0 on success.
using PdfSignCallback = HRESULT (*)(int nHashNID, const BYTE* pbyHashValue, int nHashSize,
                                    int nSubFilter, void* pvParam, BYTE** ppbyPKCS7,
                                    int* pnPKCS7Size);

// One pending signature's signer data, reference counted in the document's library context.
struct PdfSignerRecord {
    fz_context* ctx;
    int refs;
    int subFilter;
    int hashNID;
    const unsigned char* zValue; // 32 bytes or null; kept alive by the caller until the save ends
    PdfSignCallback callback;
    void* callbackParam;
};

struct SignatureFixup {
    pdf_obj* field; // held: the widget whose /V is the signature value
    int byteRangeStart;
    int byteRangeEnd;
    int contentsStart;
    int contentsEnd;
    PdfSignerRecord* record; // held
    SignatureFixup* next;
    int pkcs7Room; // bytes of PKCS#7 its /Contents holds
};

struct PdfSigningState {
    SignatureFixup* pending = nullptr; // newest first
    bool repaired = false;
    bool updatesFrozen = false;
    int64_t openingLength = 0;
    FileStamp openingStamp; // of the file the document was read from whole, if it was
    int pkcs7Room = 0;      // bytes of PKCS#7 a new signature's /Contents holds; 0: the usual room
    // The file the signed document replaces, a new one its caller made, when not the document's
    // own file: that then stays as it is, only read.
    std::string signedCopyTarget;
};

PdfSignerRecord* KeepSignerRecord(PdfSignerRecord* record);
void DropSignerRecord(PdfSignerRecord* record);
// Empties the pending list, dropping each entry's field and record.
void DropPendingSignatures(fz_context* ctx, PdfSigningState* state);
