// Reading and checking the signature fields of an open PDF document: the value dictionary read
// into a PdfSigInfo record, the byte-range layout, the PKCS#7 (RSA or SM2) over the signed bytes,
// time-stamp tokens, the signer's certificate at the signing time and the sign-time display.
// MuPDF has a pdf_check_signature of its own, so these live in their own namespace.
#pragma once

#include "pdf/engine/Fitz.h"
#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"

#include <cstdint>
#include <ctime>
#include <openssl/asn1.h>
#include <openssl/bio.h>

class PdfSignature;
struct PdfSigningState;

namespace zelvane {

enum SignatureSubFilter : int {
    SUBFILTER_PKCS7_DETACHED = 1,
    SUBFILTER_PKCS7_SHA1 = 2,
    SUBFILTER_VELM_SM2_DETACHED = 4,
    SUBFILTER_VELM_SM3 = 5,
    SUBFILTER_SM2_DETACHED = 6,
    SUBFILTER_SM2_SM3 = 7,
    SUBFILTER_SHA1_BASE64_RSA = 8,
    SUBFILTER_UNSUPPORTED = 9,
};

enum SignatureStatus : int {
    SIG_STATUS_UNSIGNED = -2,
    SIG_STATUS_UNSUPPORTED = -1,
    SIG_STATUS_VALID = 0,
    SIG_STATUS_VALID_REPAIRED = 1,
    SIG_STATUS_INVALID = 2,
};

// TimeStampInfo flags.
inline constexpr DWORD TIMESTAMP_TSA_UNTRUSTED = 2;
inline constexpr DWORD TIMESTAMP_IMPRINT_MISMATCH = 4;

// One time-stamp token's check; malloc'ed, owned by the PdfSigInfo that holds it.
struct TimeStampInfo {
    DWORD flags;
    int64_t genTime;
    char* tsaName; // UTF-8, zero-terminated
    DWORD tsaNameLength;
    BYTE* tsaCert;
    DWORD tsaCertLength;
};

struct ByteRangePair {
    int offset;
    int length;
};

// One signature field's data and verification result. Texts and buffers come from the
// context's allocator; texts end in two zero bytes (PDF text strings may be UTF-16BE), the
// contents in one.
struct PdfSigInfo {
    fz_context* ctx;
    char* signDate;
    char* reason;
    int reasonLength;
    char* location;
    int locationLength;
    char* contact;
    int contactLength;
    ByteRangePair* byteRange;
    int byteRangeCount;
    BYTE* contents;
    unsigned int contentsLength;
    BYTE* cert;
    unsigned int certLength;
    int subFilter;
    int hashNid;
    int status;
    ErrorCode certStatus;
    TimeStampInfo* timeStamp;
};

// 1 with *out set and its status decided; 0 when the field cannot be read. Verification
// errors and a field whose signature is placed but not saved yet (on the pending list of the
// document's signing state, when given) are raised as MuPDF errors.
int pdf_check_signature(fz_context* ctx, pdf_document* doc, pdf_obj* field, PdfSigInfo** out,
                        const PdfSigningState* signing = nullptr);
// 1 when the signature in /Contents verifies over the signed bytes of the stream.
int pdf_verify_sig_contents(fz_context* ctx, fz_stream* stm, PdfSigInfo* info);
// 1 when the SM2 PKCS#7 verifies over the BIO's bytes (or, without one, its own content).
int pdf_verify_sm2_sig(const BYTE* pkcs7, int length, BIO* data);
// Digest of (prefix of 32 bytes, when given) and the BIO's bytes by OpenSSL NID; 1 on success.
int pdf_digest_bio(BIO* bio, int nid, const BYTE* prefix, BYTE* digest, unsigned int* length);
// 1 when the digest of the BIO's bytes is the octet string.
int pdf_check_content_digest(BIO* bio, int nid, const ASN1_OCTET_STRING* expected);
// ByteRange[2] + ByteRange[3] of the field's /V when both are positive, else 0.
unsigned int pdf_signature_signed_length(fz_context* ctx, pdf_obj* field);
void pdf_drop_sig_info(PdfSigInfo* info);
void DropTimeStampInfo(TimeStampInfo* info);

// A BIO over the document's file stream: reads from the current position; BIO_seek moves it.
// The signed bytes are read through it behind a segment reader (SegmentReader.h).
BIO* BIO_new_stream(fz_context* ctx, fz_stream* stm);

// Index of the newest cross-reference section that defines the object (0 is the section at
// startxref), or -1.
int XrefSectionOfObject(fz_context* ctx, pdf_document* doc, int num);

// The token time-stamps the signature value; 0 with a new record (flags say what failed).
ErrorCode VerifyTimeStampP7(const BYTE* signature, int signatureLength, const BYTE* token,
                            int tokenLength, TimeStampInfo** out);
// 0, 0xA0071031, 0xA0071033 or another failure code; tCheck 0 means now.
ErrorCode VerifyCertificate(const BYTE* cert, DWORD certLength, time_t tCheck);
// Has the system fetch what it can of the certificate's chain before the stores are read.
ErrorCode AutoUpdateCertChain(const BYTE* cert, DWORD certLength);
// 0 with status 0, 1 with any other status, a failure code (and no record) otherwise.
ErrorCode VerifyPdfSignature(PdfSignature* sig, PdfSigInfo** out);
void CheckModifiedAfterSigning(fz_context* ctx, pdf_document* doc, PdfSignature* sig,
                               PdfSigInfo* info);

// "D:YYYYMMDDHHmmSS+HH'mm'" as "YYYY/MM/DD HH:mm:SS +HH'mm'" (a static buffer), else null.
const char* FormatPdfDateForDisplay(const char* date);
// Offset in seconds west of UTC as "+08'00'" and the like; null outside the known zones.
const char* ConvertTimeZoneToString(long secondsWest);
// Local time of the moment with its own UTC offset (a static buffer).
const char* FormatTimeWithTimeZone(time_t t);

} // namespace zelvane
