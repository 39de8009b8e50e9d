// Reading a signature field's value dictionary and checking its PKCS#7 over the signed bytes.
//
// MuPDF raises errors with longjmp, which skips C++ destructors: the functions that own OpenSSL
// objects return what went wrong, and only their thin wrappers raise, after everything is freed.
#include "pdf/engine/PdfSigInfo.h"
#include "pdf/engine/PdfSigningState.h"
#include "pdf/engine/SegmentReader.h"
#include "pdf/sdk/PKCS7Verify.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "sdk/codec/TraceHelper.h"
#include "sdk/codec/sm/SM2.h"

#include <cstring>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <strings.h>

namespace zelvane {

namespace {

// Decides whether a signature field's /Contents verifies over the bytes its /ByteRange names.
// pdf_check_signature copies the value dictionary into a PdfSigInfo, finds where the /Contents
// string ends in the file, has LayoutHolds compare the pairs with that place, and only then lets
// VerifyContents run the check its subfilter asks for. There a segment BIO on top of a stream BIO
// supplies the signed ranges, and digesting reads it to its end, so each case passes over it once.
// The lexer and the stream BIOs share the document's one file stream, so each seeks before it
// reads.
constexpr int kDigestBlock = 4096;
// The toolkit's OpenSSL build numbers SM3 922; the stock library knows it by another NID.
constexpr int kToolkitSm3Nid = 922;
// Length of the Z value hashed ahead of the message. pdf_digest_bio reads exactly this many bytes
// from a prefix that is not null, so a shorter one must not be passed.
constexpr size_t kSm2PrefixSize = 32;
// r and s as raw 32-byte halves, one after the other; pdf_verify_sm2_sig refuses any other length
// before it splits them.
constexpr int kSm2SignatureSize = 64;
constexpr char kSm2SignedDataOid[] = "1.2.156.10197.6.1.4.2.2";
// Compared without its terminating zero, so longer OIDs that begin with this text match too.
constexpr char kSm2SignatureOidPrefix[] = "1.2.156.10197.1.301";

// VerifyContents passes the pairs to NewSegmentReader through a cast to const int*; padding in the
// struct would shift the values after it.
static_assert(sizeof(ByteRangePair) == 2 * sizeof(int), "pairs are read as an int array");

struct SubFilterName {
    const char* name;
    int code;
};
constexpr SubFilterName kSubFilters[] = {
    {"adbe.pkcs7.detached", SUBFILTER_PKCS7_DETACHED},
    {"adbe.pkcs7.sha1", SUBFILTER_PKCS7_SHA1},
    {"velm.sm2.pkcs7.detached", SUBFILTER_VELM_SM2_DETACHED},
    {"velm.pkcs7.sm3", SUBFILTER_VELM_SM3},
    {"sm2.pkcs7.detached", SUBFILTER_SM2_DETACHED},
    {"sm2.pkcs7.sm3", SUBFILTER_SM2_SM3},
    {"sha1.base64.rsa.signature", SUBFILTER_SHA1_BASE64_RSA},
};

// BIO_free releases one BIO and not what is chained below it, so two chained BIOs can each have
// their own owner.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct Pkcs7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
template <typename T> using ArrayPtr = std::unique_ptr<T[]>;

// Letter case is ignored. A name outside the table is no error here: the reader turns it into an
// unsupported status.
int SubFilterCode(const char* name)
{
    for (const SubFilterName& entry : kSubFilters)
        if (strcasecmp(name, entry.name) == 0) return entry.code;
    return SUBFILTER_UNSUPPORTED;
}

// A copy with two zero bytes after it, so that a UTF-16BE text ends properly too.
char* CopyText(fz_context* ctx, pdf_obj* value, int* length)
{
    // A value that is not a string gives an empty text, not null, so a key that is present still
    // leaves a non-null field.
    const char* bytes = pdf_is_string(ctx, value) ? pdf_to_str_buf(ctx, value) : "";
    size_t n = pdf_is_string(ctx, value) ? pdf_to_str_len(ctx, value) : 0;
    // The length is reported as an int, so a text too long for one is taken as empty.
    if (n > 0x7fffffff) n = 0;
    // fz_calloc zeroes the block, which supplies the terminator, and throws when memory runs out,
    // so there is no null to test for.
    char* copy = static_cast<char*>(fz_calloc(ctx, n + 2, 1));
    std::memcpy(copy, bytes, n);
    if (length != nullptr) *length = static_cast<int>(n);
    return copy;
}

// A signature placed in the open document that its save has not completed yet: its bytes are
// placeholders.
bool IsPendingSignature(fz_context* ctx, const PdfSigningState* signing, pdf_obj* field)
{
    // A direct object has no number and can match by pointer only. An indirect one also matches by
    // number, since two references to the same field may be different pdf_obj pointers.
    const int num = pdf_is_indirect(ctx, field) ? pdf_to_num(ctx, field) : 0;
    for (const SignatureFixup* f = signing != nullptr ? signing->pending : nullptr; f != nullptr;
         f = f->next)
        if (f->field == field ||
            (num > 0 && pdf_is_indirect(ctx, f->field) && pdf_to_num(ctx, f->field) == num))
            return true;
    return false;
}

// A /ByteRange element; a value that does not fit an int reads as -1, which no layout accepts.
int RangeValue(fz_context* ctx, pdf_obj* obj)
{
    // Without the range test 4294967296 would be cut down to 0 and look like a plausible offset.
    int64_t v = pdf_to_int64(ctx, obj);
    return v < INT32_MIN || v > INT32_MAX ? -1 : static_cast<int>(v);
}

// Returns 1 with *out owned by the caller, to be freed with pdf_drop_sig_info; an unsigned field
// or an unsupported subfilter also counts as success and is told by the status. Returns 0 after a
// warning, with *out untouched, when the dictionary cannot be used. A pending signature is thrown
// to the caller instead, because that test stands before fz_try.
int pdf_read_signature_info(fz_context* ctx, pdf_obj* field, PdfSigInfo** out,
                            const PdfSigningState* signing)
{
    if (IsPendingSignature(ctx, signing, field))
        fz_throw(ctx, FZ_ERROR_GENERIC, "Signed but document yet to be saved");
    PdfSigInfo* info = nullptr;
    // Keeps the pointer in memory across the longjmp, so that fz_catch frees what was allocated
    // inside the try.
    fz_var(info);
    fz_try(ctx)
    {
        info = static_cast<PdfSigInfo*>(fz_calloc(ctx, 1, sizeof(PdfSigInfo)));
        info->ctx = ctx;
        pdf_obj* v = pdf_dict_get(ctx, field, PDF_NAME(V));
        if (!pdf_is_dict(ctx, v)) {
            info->status = SIG_STATUS_UNSIGNED;
            // Leaves the fz_try block, not the function: a return here would skip MuPDF's
            // unwinding of its exception stack. Control goes on to the hand-over through *out.
            break;
        }
        if (pdf_obj* m = pdf_dict_get(ctx, v, PDF_NAME(M)); m != nullptr)
            info->signDate = CopyText(ctx, m, nullptr);
        if (pdf_obj* r = pdf_dict_get(ctx, v, PDF_NAME(Reason)); r != nullptr)
            info->reason = CopyText(ctx, r, &info->reasonLength);
        if (pdf_obj* l = pdf_dict_get(ctx, v, PDF_NAME(Location)); l != nullptr)
            info->location = CopyText(ctx, l, &info->locationLength);
        if (pdf_obj* c = pdf_dict_get(ctx, v, PDF_NAME(ContactInfo)); c != nullptr)
            info->contact = CopyText(ctx, c, &info->contactLength);
        pdf_obj* subFilter = pdf_dict_get(ctx, v, PDF_NAME(SubFilter));
        // MuPDF gives an empty string for an object that is not a name, so name[0] can be read in
        // either case.
        const char* name = pdf_to_name(ctx, subFilter);
        if (!pdf_is_name(ctx, subFilter) || name[0] == '\0')
            fz_throw(ctx, FZ_ERROR_GENERIC, "No SubFilter");
        info->subFilter = SubFilterCode(name);
        if (info->subFilter == SUBFILTER_UNSUPPORTED) {
            info->status = SIG_STATUS_UNSUPPORTED;
            break;
        }
        pdf_obj* range = pdf_dict_get(ctx, v, PDF_NAME(ByteRange));
        // An odd last element is dropped, so five elements give two pairs. A missing array has
        // length 0 and ends in the "Bad signature" throw below.
        int pairs = pdf_array_len(ctx, range) / 2;
        if (pairs > 0) {
            info->byteRange =
                static_cast<ByteRangePair*>(fz_calloc(ctx, pairs, sizeof(ByteRangePair)));
            info->byteRangeCount = pairs;
            for (int i = 0; i < pairs; ++i) {
                // [0 840 960 240] becomes {0, 840} and {960, 240}: offset and length, not start
                // and end.
                info->byteRange[i].offset = RangeValue(ctx, pdf_array_get(ctx, range, 2 * i));
                info->byteRange[i].length = RangeValue(ctx, pdf_array_get(ctx, range, 2 * i + 1));
            }
        }
        pdf_obj* contents = pdf_dict_get(ctx, v, PDF_NAME(Contents));
        size_t n = pdf_is_string(ctx, contents) ? pdf_to_str_len(ctx, contents) : 0;
        // DER of a PKCS#7 starts with a SEQUENCE tag, so a leading zero byte means there is no
        // signature in the string; contents then stays null and is refused below.
        if (n > 0 && n <= 0x7fffffff && pdf_to_str_buf(ctx, contents)[0] != '\0') {
            info->contents = static_cast<BYTE*>(fz_calloc(ctx, n + 1, 1));
            std::memcpy(info->contents, pdf_to_str_buf(ctx, contents), n);
            info->contentsLength = static_cast<unsigned int>(n);
        }
        if (info->byteRangeCount == 0 || info->contents == nullptr)
            fz_throw(ctx, FZ_ERROR_GENERIC, "Bad signature");
    }
    fz_catch(ctx)
    {
        // The error stops here as a warning. The half-filled info can be dropped because its unset
        // pointers are still null from fz_calloc.
        fz_warn(ctx, "%s", fz_caught_message(ctx));
        pdf_drop_sig_info(info);
        return 0;
    }
    *out = info;
    return 1;
}

// Reads exactly n bytes at the offset through a stream BIO; false when the file is shorter.
bool ReadAt(BIO* stream, int64_t offset, unsigned char* buf, int n)
{
    // StreamCtrl answers a seek with 0 for success and -1 for failure, unlike its reply of 1 to
    // other commands.
    if (BIO_ctrl(stream, BIO_C_FILE_SEEK, static_cast<long>(offset), nullptr) != 0) return false;
    int done = 0;
    while (done < n) {
        // A read may return fewer bytes than asked for, so it goes on until n are there; 0 or less
        // means they will not come.
        int got = BIO_read(stream, buf + done, n - done);
        if (got <= 0) return false;
        done += got;
    }
    return true;
}

int HexValue(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes an int so that EOF, which is negative, is not white space and ends the skipping loop.
bool IsPdfWhitespace(int c)
{
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Where the hex string of the last top-level /Contents key of the field's value dictionary
// ends, as its object is written in the file, when it holds contentsLength bytes written as
// two digits each (the caller compares the digits); -1 when it cannot be told. The string
// itself is stepped over, not lexed again: it may be very long.
int64_t ContentsStringEnd(fz_context* ctx, pdf_document* doc, pdf_obj* field,
                          unsigned int contentsLength)
{
    volatile int64_t end = -1;
    pdf_lexbuf_large large;
    pdf_lexbuf& buf = large.base;
    // Done before fz_try so that fz_always has an initialised buffer to release whichever way the
    // block is left.
    pdf_lexbuf_init(ctx, &buf, PDF_LEXBUF_LARGE);
    fz_try(ctx)
    {
        pdf_obj* v = pdf_dict_get(ctx, field, PDF_NAME(V));
        // Only an indirect value has an xref entry that tells where it is written. With a direct
        // one the result stays -1, which LayoutHolds cannot match.
        if (!pdf_is_indirect(ctx, v)) break;
        pdf_xref_entry* entry = pdf_get_xref_entry(ctx, doc, pdf_to_num(ctx, v));
        // Type 'n' is an object at a byte offset of the file; one inside an object stream has no
        // such place.
        if (entry == nullptr || entry->type != 'n') break;
        fz_stream* stm = doc->file;
        fz_seek(ctx, stm, entry->ofs, SEEK_SET);
        // The object must open like "12 0 obj <<": two integers, the keyword and the dictionary.
        if (pdf_lex(ctx, stm, &buf) != PDF_TOK_INT || pdf_lex(ctx, stm, &buf) != PDF_TOK_INT ||
            pdf_lex(ctx, stm, &buf) != PDF_TOK_OBJ || pdf_lex(ctx, stm, &buf) != PDF_TOK_OPEN_DICT)
            break;
        // Depth 1 is the value dictionary itself. Keys are looked at only there, so a /Contents
        // inside a nested dictionary or array is passed over.
        int depth = 1;
        bool expectKey = true, contentsKey = false;
        pdf_token pending = PDF_TOK_ERROR;
        for (;;) {
            // A token that was read ahead after a number is used before the lexer is asked for
            // another.
            pdf_token tok = pending != PDF_TOK_ERROR ? pending : pdf_lex(ctx, stm, &buf);
            pending = PDF_TOK_ERROR;
            if (tok == PDF_TOK_EOF || tok == PDF_TOK_ERROR) break;
            if (depth > 1) {
                if (tok == PDF_TOK_OPEN_DICT || tok == PDF_TOK_OPEN_ARRAY) ++depth;
                if (tok == PDF_TOK_CLOSE_DICT || tok == PDF_TOK_CLOSE_ARRAY) --depth;
                if (depth == 1) expectKey = true;
                continue;
            }
            // The normal end. The scan does not stop at the first /Contents, so with duplicate
            // keys the last one decides.
            if (tok == PDF_TOK_CLOSE_DICT) break;
            if (expectKey) {
                if (tok != PDF_TOK_NAME) break;
                contentsKey = std::strcmp(buf.scratch, "Contents") == 0;
                expectKey = false;
                if (contentsKey) {
                    int c = fz_read_byte(ctx, stm);
                    while (IsPdfWhitespace(c))
                        c = fz_read_byte(ctx, stm);
                    // "<<" would open a dictionary, so the second character is only peeked at. In
                    // that case, or with any other value, the byte is put back and the lexer reads
                    // the value in the next round.
                    if (c == '<' && fz_peek_byte(ctx, stm) != '<') {
                        // With '<' at offset 840 and 59 bytes of contents, fz_tell gives 841, and
                        // 841 - 1 + 118 + 2 = 960, the offset just after '>'. This is computed,
                        // not read; LayoutHolds checks the digits and both brackets.
                        end = fz_tell(ctx, stm) - 1 + 2 * static_cast<int64_t>(contentsLength) + 2;
                        fz_seek(ctx, stm, end, SEEK_SET);
                        expectKey = true;
                        contentsKey = false;
                    } else if (c != EOF) {
                        fz_unread_byte(ctx, stm);
                    }
                }
                continue;
            }
            expectKey = true;
            if (tok == PDF_TOK_OPEN_DICT || tok == PDF_TOK_OPEN_ARRAY) {
                ++depth;
                // The value goes on until its closing token brings depth back to 1, and only then
                // is a key expected again.
                expectKey = false;
            } else if (tok == PDF_TOK_INT) {
                // An indirect reference is three tokens; anything else after a number is the
                // next key.
                pdf_token next = pdf_lex(ctx, stm, &buf);
                if (next == PDF_TOK_INT) {
                    if (pdf_lex(ctx, stm, &buf) != PDF_TOK_R) break;
                } else {
                    pending = next;
                }
            }
            // Reached when the value was not stepped over as a hex string. A string the lexer read
            // ends at the current position; any other type cancels the end found for an earlier
            // /Contents.
            if (contentsKey) end = tok == PDF_TOK_STRING ? fz_tell(ctx, stm) : -1;
            contentsKey = false;
        }
    }
    fz_always(ctx)
    {
        pdf_lexbuf_fin(ctx, &buf);
    }
    fz_catch(ctx)
    {
        // A parse error is not passed on: it counts as an end that cannot be told, which makes the
        // signature invalid.
        return -1;
    }
    return end;
}

// The pairs must leave out exactly this field's /Contents, as a hex string in angle brackets,
// and nothing else: a byte range that points its gap at a copy elsewhere, or that overlaps,
// runs backwards or reaches past the end, would let unsigned bytes pass as signed.
bool LayoutHolds(fz_context* ctx, pdf_document* doc, const PdfSigInfo* info, int64_t contentsEnd)
{
    if (info->byteRangeCount < 2) return false;
    const ByteRangePair& a = info->byteRange[0];
    const ByteRangePair& b = info->byteRange[1];
    // Two digits for each byte and the two brackets: 59 bytes take 120 characters, so a first
    // range of length 840 needs the second to start at 960.
    const int64_t gap = 2 * static_cast<int64_t>(info->contentsLength) + 2;
    // Since a.length is above 0 and b.offset above that, a contentsEnd of -1 never equals
    // b.offset, so an end that could not be told fails here.
    if (a.offset != 0 || a.length <= 0 || b.offset <= a.length || b.length <= 0 ||
        static_cast<int64_t>(b.offset) != a.length + gap || b.offset != contentsEnd)
        return false;
    const int64_t fileSize = doc->file_size;
    // End of the pair before. Each pair must start at or after it, which refuses overlaps,
    // backward order and the -1 that RangeValue gives.
    int64_t end = 0;
    for (int i = 0; i < info->byteRangeCount; ++i) {
        const ByteRangePair& p = info->byteRange[i];
        // The sum is made in 64 bits, as two ints that are each in range can add up to more than
        // an int holds.
        if (p.offset < end || p.length < 0 || p.offset + static_cast<int64_t>(p.length) > fileSize)
            return false;
        end = p.offset + static_cast<int64_t>(p.length);
    }
    BioPtr stream(BIO_new_stream(ctx, doc->file));
    if (!stream) return false;
    unsigned char bracket = 0;
    // a.offset is 0, so a.length is also the offset of the first byte left out, and b.offset - 1
    // that of the last.
    if (!ReadAt(stream.get(), a.length, &bracket, 1) || bracket != '<') return false;
    if (!ReadAt(stream.get(), b.offset - 1, &bracket, 1) || bracket != '>') return false;
    unsigned char hex[kDigestBlock];
    int64_t pos = a.length + 1;
    for (unsigned int done = 0; done < info->contentsLength;) {
        // Half the buffer, because each byte takes two digits: at most 2048 bytes, or 4096 digits,
        // in one round.
        int bytes =
            static_cast<int>(std::min<unsigned int>(info->contentsLength - done, sizeof(hex) / 2));
        if (!ReadAt(stream.get(), pos, hex, 2 * bytes)) return false;
        for (int i = 0; i < bytes; ++i) {
            int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
            // The digits in the gap must spell the very bytes that are verified later. White space
            // within the string fails too, as HexValue returns -1 for it.
            if (hi < 0 || lo < 0 || ((hi << 4) | lo) != info->contents[done + i]) return false;
        }
        done += static_cast<unsigned int>(bytes);
        pos += 2 * bytes;
    }
    return true;
}

// Both SM3 numbers are settled before the lookup by name. The result is null for a digest OpenSSL
// does not know, and pdf_digest_bio tests for that.
const EVP_MD* DigestOf(int nid)
{
    if (nid == kToolkitSm3Nid || nid == NID_sm3) return EVP_sm3();
    return EVP_get_digestbyname(OBJ_nid2sn(nid));
}

bool IsSignedDataType(PKCS7* p7)
{
    if (PKCS7_type_is_signed(p7)) return true;
    char oid[64] = {};
    // The last argument asks for dotted digits even where OpenSSL has a name for the OID, so that
    // the text can be compared with the constant.
    OBJ_obj2txt(oid, sizeof oid, p7->type, 1);
    return std::strcmp(oid, kSm2SignedDataOid) == 0;
}

// The PKCS#7's embedded data as an octet string, or null.
const ASN1_OCTET_STRING* EmbeddedData(PKCS7* p7)
{
    // d is a union, so the type has to be tested before a member is read, here and for the inner
    // content.
    if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) return nullptr;
    PKCS7* inner = p7->d.sign->contents;
    if (inner == nullptr || !PKCS7_type_is_data(inner)) return nullptr;
    return inner->d.data;
}

// Owns the arrays that ParsePKCS7Signature hands out and frees them with delete[]; each size
// belongs to the array of the same name.
struct ParsedSm2 {
    ArrayPtr<BYTE> cert, signature, content, signedAttrs, unsignedAttrs;
    ArrayPtr<char> digestOid, encOid;
    int certSize = 0, signatureSize = 0, contentSize = 0, signedAttrsSize = 0,
        unsignedAttrsSize = 0, digestOidSize = 0, encOidSize = 0;

    bool Parse(const BYTE* der, int size)
    {
        BYTE *c = nullptr, *s = nullptr, *t = nullptr, *sa = nullptr, *ua = nullptr;
        char *d = nullptr, *e = nullptr;
        ErrorCode rc = ParsePKCS7Signature(der, size, &c, &certSize, &s, &signatureSize, &t,
                                           &contentSize, &d, &digestOidSize, &e, &encOidSize, &sa,
                                           &signedAttrsSize, &ua, &unsignedAttrsSize);
        // Ownership is taken before rc is looked at, so arrays handed out by a parse that then
        // failed are freed as well.
        cert.reset(c);
        signature.reset(s);
        content.reset(t);
        digestOid.reset(d);
        encOid.reset(e);
        signedAttrs.reset(sa);
        unsignedAttrs.reset(ua);
        return rc == VELM_OK;
    }
};

// Reasons that pdf_verify_sig_contents raises as exceptions. A signature that merely does not
// verify leaves None and returns 0.
enum class VerifyError { None, Decode, StreamBio, SegmentBio, ContentType };

// 1 when the signature verifies; on an error that must be raised, 0 with *error set.
int VerifyContents(fz_context* ctx, fz_stream* stm, const PdfSigInfo* info, VerifyError* error)
{
    const unsigned char* p = info->contents;
    // d2i_PKCS7 moves p to just past the DER it read, which is where the check of the filling
    // starts; info->contents itself does not move.
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(info->contentsLength)));
    if (!p7) {
        *error = VerifyError::Decode;
        return 0;
    }
    // What follows the DER is the placeholder's filling, zeros: other bytes there are data the
    // signature does not cover.
    for (const unsigned char* end = info->contents + info->contentsLength; p < end; ++p)
        if (*p != 0) return 0;
    BioPtr stream(BIO_new_stream(ctx, stm));
    if (!stream) {
        *error = VerifyError::StreamBio;
        return 0;
    }
    // The count is in pairs, not in ints.
    BioPtr segments(
        NewSegmentReader(reinterpret_cast<const int*>(info->byteRange), info->byteRangeCount));
    if (!segments) {
        *error = VerifyError::SegmentBio;
        return 0;
    }
    // segments is the head of the chain: the checks read from it, and it draws on the file stream
    // below.
    BIO_push(segments.get(), stream.get());
    // The chain is taken apart before either owner frees its BIO.
    struct Unchain {
        BIO* head;
        ~Unchain() { BIO_pop(head); }
    } unchain{segments.get()};

    switch (info->subFilter) {
    case SUBFILTER_PKCS7_DETACHED:
        if (!IsSignedDataType(p7.get())) {
            *error = VerifyError::ContentType;
            return 0;
        }
        return VerifyPKCS7SignerInfos(p7.get(), segments.get()) == VELM_OK ? 1 : 0;
    // Two links have to hold: the ranges hash to the SHA-1 digest embedded in the PKCS#7, and the
    // signature covers that embedded digest. Either alone would leave the document's bytes
    // unproven.
    case SUBFILTER_PKCS7_SHA1: {
        if (!IsSignedDataType(p7.get())) {
            *error = VerifyError::ContentType;
            return 0;
        }
        const ASN1_OCTET_STRING* embedded = EmbeddedData(p7.get());
        if (embedded == nullptr || PKCS7_get_detached(p7.get())) return 0;
        if (!pdf_check_content_digest(segments.get(), NID_sha1, embedded)) return 0;
        return VerifyPKCS7SignerInfos(p7.get(), nullptr) == VELM_OK ? 1 : 0;
    }
    // The SM2 checks parse the raw contents themselves; p7 has served only to prove that they
    // decode and that nothing but zeros follows.
    case SUBFILTER_VELM_SM2_DETACHED:
    case SUBFILTER_SM2_DETACHED:
        return pdf_verify_sm2_sig(info->contents, static_cast<int>(info->contentsLength),
                                  segments.get());
    case SUBFILTER_VELM_SM3:
    case SUBFILTER_SM2_SM3: {
        ParsedSm2 parsed;
        if (!parsed.Parse(info->contents, static_cast<int>(info->contentsLength)) ||
            parsed.content == nullptr || parsed.contentSize <= 0)
            return 0;
        BYTE digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // The embedded content must be the SM3 digest of the ranges. The lengths are compared
        // first so that memcmp stays inside both buffers; the call after it, given no data,
        // verifies the signature over that embedded content.
        if (!pdf_digest_bio(segments.get(), kToolkitSm3Nid, nullptr, digest, &length) ||
            length != static_cast<unsigned int>(parsed.contentSize) ||
            std::memcmp(digest, parsed.content.get(), length) != 0)
            return 0;
        return pdf_verify_sm2_sig(info->contents, static_cast<int>(info->contentsLength), nullptr);
    }
    case SUBFILTER_SHA1_BASE64_RSA: {
        BYTE digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // What was signed here is the Base64 text of the ranges' SHA-1 digest, so that text, not
        // the ranges, goes to the verifier as content.
        if (!pdf_digest_bio(segments.get(), NID_sha1, nullptr, digest, &length)) return 0;
        char* text = nullptr;
        int textLength = 0;
        if (Base64Utility::Base64EncodeEx(&textLength, digest, static_cast<int>(length), &text) !=
            VELM_OK)
            return 0;
        // A memory BIO reads this buffer in place, so the owner is declared before the BIO and
        // outlives it.
        ArrayPtr<char> owned(text);
        BioPtr content(BIO_new_mem_buf(text, textLength));
        if (!content) return 0;
        return VerifyPKCS7SignerInfos(p7.get(), content.get()) == VELM_OK ? 1 : 0;
    }
    default: return 0;
    }
}

// Both pointers are borrowed: freeing the BIO deletes this struct but leaves the context and the
// stream alone, so they must outlive the BIO.
struct StreamBioState {
    fz_context* ctx;
    fz_stream* stm;
};

int StreamRead(BIO* bio, char* out, int size)
{
    auto* state = static_cast<StreamBioState*>(BIO_get_data(bio));
    if (state == nullptr || size <= 0) return 0;
    volatile size_t got = 0;
    fz_try(state->ctx)
    {
        got = fz_read(state->ctx, state->stm, reinterpret_cast<unsigned char*>(out),
                      static_cast<size_t>(size));
    }
    // A MuPDF error must not longjmp through OpenSSL's frames, so it is caught here and reported
    // as a failed read.
    fz_catch(state->ctx)
    {
        return -1;
    }
    return static_cast<int>(got);
}

long StreamCtrl(BIO* bio, int cmd, long num, void* /*ptr*/)
{
    // Commands other than a seek are answered with 1 and do nothing.
    if (cmd != BIO_C_FILE_SEEK) return 1;
    auto* state = static_cast<StreamBioState*>(BIO_get_data(bio));
    if (state == nullptr || num < 0) return -1;
    volatile long rc = 0;
    fz_try(state->ctx)
    {
        fz_seek(state->ctx, state->stm, num, SEEK_SET);
    }
    fz_catch(state->ctx)
    {
        rc = -1;
    }
    return rc;
}

int StreamCreate(BIO* bio)
{
    // OpenSSL refuses to read from a BIO not marked as initialised. The state is attached
    // afterwards, by BIO_new_stream.
    BIO_set_init(bio, 1);
    return 1;
}

int StreamDestroy(BIO* bio)
{
    // The state is null when BIO_new_stream could not allocate it and frees the BIO; delete
    // accepts that.
    delete static_cast<StreamBioState*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

// Made once and kept while the code lives (a check on another thread may be using it): freed
// with the program, or with the module that holds this code when that is unloaded.
const BIO_METHOD* StreamReaderMethod()
{
    static const std::unique_ptr<BIO_METHOD, decltype(&BIO_meth_free)> method(
        [] {
            BIO_METHOD* m =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "stream reader");
            if (m != nullptr) {
                BIO_meth_set_read(m, StreamRead);
                BIO_meth_set_ctrl(m, StreamCtrl);
                BIO_meth_set_create(m, StreamCreate);
                BIO_meth_set_destroy(m, StreamDestroy);
            }
            return m;
        }(),
        BIO_meth_free);
    return method.get();
}

} // namespace

// The caller frees the BIO. Reading starts wherever stm stands at the time, as no seek is made
// here.
BIO* BIO_new_stream(fz_context* ctx, fz_stream* stm)
{
    const BIO_METHOD* method = StreamReaderMethod();
    if (method == nullptr || stm == nullptr) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return nullptr;
    auto* state = new (std::nothrow) StreamBioState{ctx, stm};
    if (state == nullptr) {
        BIO_free(bio);
        return nullptr;
    }
    BIO_set_data(bio, state);
    return bio;
}

// Hashes the prefix, if there is one, and then what bio still holds from its current position. The
// digest buffer needs room for the algorithm's output; callers here give EVP_MAX_MD_SIZE bytes.
int pdf_digest_bio(BIO* bio, int nid, const BYTE* prefix, BYTE* digest, unsigned int* length)
{
    const EVP_MD* md = DigestOf(nid);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> mdCtx(EVP_MD_CTX_new());
    if (md == nullptr || !mdCtx || EVP_DigestInit_ex(mdCtx.get(), md, nullptr) != 1) return 0;
    if (prefix != nullptr && EVP_DigestUpdate(mdCtx.get(), prefix, kSm2PrefixSize) != 1) return 0;
    unsigned char block[kDigestBlock];
    for (;;) {
        int n = BIO_read(bio, block, sizeof block);
        if (n < 1) break;
        if (EVP_DigestUpdate(mdCtx.get(), block, static_cast<size_t>(n)) != 1) return 0;
    }
    return EVP_DigestFinal_ex(mdCtx.get(), digest, length) == 1 ? 1 : 0;
}

int pdf_check_content_digest(BIO* bio, int nid, const ASN1_OCTET_STRING* expected)
{
    BYTE digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (expected == nullptr || !pdf_digest_bio(bio, nid, nullptr, digest, &length)) return 0;
    return ASN1_STRING_length(expected) == static_cast<int>(length) &&
                   std::memcmp(ASN1_STRING_get0_data(expected), digest, length) == 0
               ? 1
               : 0;
}

// Hashes Z followed by the message with SM3 and verifies r and s against the result, with the key
// from the embedded certificate. Z ties the digest to the signer's key, so a plain SM3 of the
// message would not match. A null data means the message is the content inside the PKCS#7.
int pdf_verify_sm2_sig(const BYTE* pkcs7, int length, BIO* data)
{
    TraceHelper th(u"pdf_verify_sm2_sig");
    ParsedSm2 parsed;
    if (!parsed.Parse(pkcs7, length) || parsed.encOid == nullptr ||
        std::strncmp(parsed.encOid.get(), kSm2SignatureOidPrefix,
                     sizeof kSm2SignatureOidPrefix - 1) != 0 ||
        parsed.signatureSize != kSm2SignatureSize)
        return 0;
    // The signer info must say what is verified here: an SM3 digest, by this certificate.
    if (parsed.digestOid == nullptr || std::strcmp(parsed.digestOid.get(), PKCS7_SM3_OID) != 0 ||
        CheckPKCS7SignerCertificate(pkcs7, length) != VELM_OK)
        return 0;
    BYTE *x = nullptr, *y = nullptr;
    int xSize = 0, ySize = 0;
    ErrorCode rc =
        GetPublicKeyXYFromSM2Cert(parsed.cert.get(), parsed.certSize, &x, &xSize, &y, &ySize);
    // Owned before rc is tested, so the early return below frees whatever was handed out.
    ArrayPtr<BYTE> ownedX(x), ownedY(y);
    BYTE z[kSm2PrefixSize];
    if (rc != VELM_OK || _SM2_CalculateDefaultZValue(x, y, z) != 1) return 0;
    // Holds only a BIO made here; one passed in stays the caller's to free.
    BioPtr own;
    if (data == nullptr) {
        if (parsed.content == nullptr || parsed.contentSize < 0) return 0;
        own.reset(BIO_new_mem_buf(parsed.content.get(), parsed.contentSize));
        data = own.get();
        if (data == nullptr) return 0;
    }
    BYTE e[EVP_MAX_MD_SIZE];
    unsigned int eSize = 0;
    if (!pdf_digest_bio(data, kToolkitSm3Nid, z, e, &eSize)) return 0;
    const BYTE* rs = parsed.signature.get();
    return _SM2_verify_ex(rs, rs + kSm2SignatureSize / 2, x, y, e) == 1 ? 1 : 0;
}

int pdf_verify_sig_contents(fz_context* ctx, fz_stream* stm, PdfSigInfo* info)
{
    VerifyError error = VerifyError::None;
    // By the time this returns, the OpenSSL objects inside are destroyed, so the throws below
    // leave nothing behind.
    int ok = VerifyContents(ctx, stm, info, &error);
    switch (error) {
    case VerifyError::None: return ok;
    // fz_throw does not return, so the cases do not run into one another.
    case VerifyError::Decode: fz_throw(ctx, FZ_ERROR_GENERIC, "d2i_PKCS7() failed");
    case VerifyError::StreamBio: fz_throw(ctx, FZ_ERROR_GENERIC, "BIO_new_stream() failed");
    case VerifyError::SegmentBio: fz_throw(ctx, FZ_ERROR_GENERIC, "BIO_new_segments() failed");
    case VerifyError::ContentType: fz_throw(ctx, FZ_ERROR_GENERIC, "PKCS7 wrong content type");
    }
    return 0;
}

// Returns 0 with *out untouched when the dictionary cannot be read, otherwise 1 with the verdict
// in the status. A failed check is a result, not an error; an exception means that the check could
// not be carried out.
int pdf_check_signature(fz_context* ctx, pdf_document* doc, pdf_obj* field, PdfSigInfo** out,
                        const PdfSigningState* signing)
{
    // The digests have to be registered for the lookup by name in DigestOf. Repeated calls do no
    // harm.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                            OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                        nullptr);
    ERR_clear_error();
    PdfSigInfo* info = nullptr;
    if (!pdf_read_signature_info(ctx, field, &info, signing)) return 0;
    if (info->status == SIG_STATUS_UNSIGNED || info->subFilter == SUBFILTER_UNSUPPORTED) {
        *out = info;
        return 1;
    }
    fz_try(ctx)
    {
        int64_t contentsEnd = ContentsStringEnd(ctx, doc, field, info->contentsLength);
        // The order matters: a signature that verifies proves nothing about the file until the
        // pairs are known to leave out its own /Contents, so a bad layout ends the check first.
        info->status = LayoutHolds(ctx, doc, info, contentsEnd) &&
                               pdf_verify_sig_contents(ctx, doc->file, info)
                           ? SIG_STATUS_VALID
                           : SIG_STATUS_INVALID;
    }
    fz_catch(ctx)
    {
        // *out has not been set yet, so the info would leak if it were not dropped before the
        // error goes on.
        pdf_drop_sig_info(info);
        fz_rethrow(ctx);
    }
    // MuPDF rebuilt the xref of this file, so a valid result gets a status of its own.
    if (info->status == SIG_STATUS_VALID && doc->repair_attempted)
        info->status = SIG_STATUS_VALID_REPAIRED;
    *out = info;
    return 1;
}

// Where the second range ends: [0 840 960 240] gives 960 + 240 = 1200. It is 0 when either number
// is missing, not an integer or not positive, or when the sum exceeds an int.
unsigned int pdf_signature_signed_length(fz_context* ctx, pdf_obj* field)
{
    pdf_obj* range = pdf_dict_getp(ctx, field, "V/ByteRange");
    pdf_obj* start = pdf_array_get(ctx, range, 2);
    pdf_obj* length = pdf_array_get(ctx, range, 3);
    if (!pdf_is_int(ctx, start) || !pdf_is_int(ctx, length)) return 0;
    int64_t a = pdf_to_int64(ctx, start), b = pdf_to_int64(ctx, length);
    return a > 0 && b > 0 && a + b <= INT32_MAX ? static_cast<unsigned int>(a + b) : 0;
}

// This struct and its buffers come from the C heap, so they go back with free and not with
// fz_free.
void DropTimeStampInfo(TimeStampInfo* info)
{
    if (info == nullptr) return;
    free(info->tsaName);
    free(info->tsaCert);
    free(info);
}

void pdf_drop_sig_info(PdfSigInfo* info)
{
    if (info == nullptr) return;
    // Read first, because the context is needed for the last fz_free, which releases info itself.
    // Members that were never filled are null, which fz_free accepts.
    fz_context* ctx = info->ctx;
    fz_free(ctx, info->signDate);
    fz_free(ctx, info->reason);
    fz_free(ctx, info->location);
    fz_free(ctx, info->contact);
    fz_free(ctx, info->byteRange);
    fz_free(ctx, info->contents);
    fz_free(ctx, info->cert);
    DropTimeStampInfo(info->timeStamp);
    fz_free(ctx, info);
}

// Index of the first section, counted from 0, with an entry in use for the object, or -1. A
// subsection with start 10 and len 5 covers the numbers 10 to 14.
int XrefSectionOfObject(fz_context* /*ctx*/, pdf_document* doc, int num)
{
    if (num <= 0) return -1;
    for (int i = 0; i < doc->num_xref_sections; ++i)
        for (pdf_xref_subsec* sub = doc->xref_sections[i].subsec; sub != nullptr; sub = sub->next)
            if (num >= sub->start && num < sub->start + sub->len &&
                sub->table[num - sub->start].type != 0)
                return i;
    return -1;
}

} // namespace zelvane
