// The incremental save of a signed document and the steps that finish its signatures: the
// update is written by our own code after a copy of the file (MuPDF's save, through an output
// of our own over the checked descriptor, takes what that cannot write), the written value
// objects are found where they were written, and the byte ranges, digest and PKCS#7 go into the
// placeholders through the same descriptor.
#include "pdf/engine/DescriptorStream.h"
#include "pdf/engine/SegmentReader.h"
#include "pdf/signing/AppendedUpdate.h"
#include "pdf/signing/PdfSignatureWriter.h"
#include "pdf/signing/PrefixDigest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <unistd.h>

namespace pdfsign {

namespace {

constexpr size_t kOutputBlock = 64 * 1024;

// Room for the places the save asks for: each object it writes starts at one of them.
constexpr int kToldRoom = 4096;

struct CheckedOutput {
    CheckedFile* file;
    int64_t pos;
    fz_stream* written; // borrowed: what the save reads back of its output
    fz_output* self;    // to count the bytes still in its buffer
    int64_t* told;      // the places the save asked for, in order, or null
    int toldCount;
    bool toldLost; // more places than room
};

void DropOutput(fz_context* ctx, void* state)
{
    fz_free(ctx, static_cast<CheckedOutput*>(state)->told);
    fz_free(ctx, state);
}

void WriteOutput(fz_context* ctx, void* opaque, const void* data, size_t n)
{
    auto* out = static_cast<CheckedOutput*>(opaque);
    if (!out->file->WriteAt(out->pos, data, n))
        fz_throw(ctx, FZ_ERROR_GENERIC, "cannot write the signed file: %s", std::strerror(errno));
    out->pos += static_cast<int64_t>(n);
}

void SeekOutput(fz_context* ctx, void* opaque, int64_t offset, int whence)
{
    auto* out = static_cast<CheckedOutput*>(opaque);
    if (whence == SEEK_CUR) offset += out->pos;
    if (whence == SEEK_END) offset += out->file->Size();
    if (offset < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek before the file's start");
    out->pos = offset;
}

// The save records where each object starts by asking here (adding what its buffer holds).
int64_t TellOutput(fz_context*, void* opaque)
{
    auto* out = static_cast<CheckedOutput*>(opaque);
    int64_t at = out->pos;
    if (out->self != nullptr && out->self->bp != nullptr) at += out->self->wp - out->self->bp;
    if (out->told != nullptr && out->toldCount < kToldRoom)
        out->told[out->toldCount++] = at;
    else
        out->toldLost = true;
    return out->pos;
}

fz_stream* OutputAsStream(fz_context* ctx, void* opaque)
{
    return fz_keep_stream(ctx, static_cast<CheckedOutput*>(opaque)->written);
}

void TruncateOutput(fz_context* ctx, void* opaque)
{
    auto* out = static_cast<CheckedOutput*>(opaque);
    if (!out->file->Truncate(out->pos))
        fz_throw(ctx, FZ_ERROR_GENERIC, "cannot truncate the signed file");
}

// Appends after the bytes that were opened (at start): the save adds an update there. Read back,
// the output is `written`, a stream over the same bytes that outlives the output.
fz_output* OpenCheckedOutput(fz_context* ctx, CheckedFile* file, fz_stream* written, int64_t start)
{
    auto* state = fz_malloc_struct(ctx, CheckedOutput);
    state->file = file;
    state->pos = start;
    state->written = written;
    // Without room for the places, the written objects are found by reading the file back.
    state->told = static_cast<int64_t*>(fz_malloc_no_throw(ctx, kToldRoom * sizeof(int64_t)));
    // On failure the new output drops its state itself.
    fz_output* out = fz_new_output(ctx, kOutputBlock, state, WriteOutput, nullptr, DropOutput);
    state->self = out;
    out->seek = SeekOutput;
    out->tell = TellOutput;
    out->as_stream = OutputAsStream;
    out->truncate = TruncateOutput;
    return out;
}

// Where the save wrote each signature's value, among the places it asked for: the one place
// whose bytes begin that object ("num gen obj"). False when a value has no such place or more
// than one; offsets[i] belongs to the i-th pending signature.
bool FindToldObjects(const CheckedOutput* out, const PdfSigningState* state, fz_context* ctx,
                     int64_t* offsets, int count)
{
    if (out->told == nullptr || out->toldLost) return false;
    int i = 0;
    for (const SignatureFixup* f = state->pending; f != nullptr && i < count; f = f->next, ++i) {
        pdf_obj* value = pdf_dict_get(ctx, f->field, PDF_NAME(V));
        char header[48];
        const int len = std::snprintf(header, sizeof header, "%d %d obj", pdf_to_num(ctx, value),
                                      pdf_to_gen(ctx, value));
        offsets[i] = -1;
        for (int k = 0; k < out->toldCount; ++k) {
            char head[48];
            size_t got = 0;
            if (!out->file->ReadAt(out->told[k], head, static_cast<size_t>(len) + 1, &got) ||
                got != static_cast<size_t>(len) + 1 || std::memcmp(head, header, len) != 0 ||
                std::strchr(" \t\r\n\f", head[len]) == nullptr || head[len] == 0)
                continue;
            // The same place asked for twice is one place.
            if (offsets[i] >= 0 && offsets[i] != out->told[k]) return false;
            offsets[i] = out->told[k];
        }
        if (offsets[i] < 0) return false;
    }
    return i == count;
}

struct ToldOffsets {
    fz_context* ctx;
    const PdfSigningState* state;
    const int64_t* offsets;
};

int64_t ToldObjectOffset(void* opaque, int num)
{
    auto* told = static_cast<ToldOffsets*>(opaque);
    int i = 0;
    for (const SignatureFixup* f = told->state->pending; f != nullptr; f = f->next, ++i)
        if (pdf_to_num(told->ctx, pdf_dict_get(told->ctx, f->field, PDF_NAME(V))) == num)
            return told->offsets[i];
    return -1;
}

int64_t WrittenObjectOffset(void* opaque, int num)
{
    auto* written = static_cast<std::pair<fz_context*, pdf_document*>*>(opaque);
    fz_context* ctx = written->first;
    pdf_document* doc = written->second;
    if (num <= 0 || num >= pdf_xref_len(ctx, doc)) return -1;
    pdf_xref_entry* entry = pdf_get_xref_entry(ctx, doc, num);
    return entry != nullptr && entry->type == 'n' ? entry->ofs : -1;
}

const char* LastCryptoError(char* buf, size_t len)
{
    ERR_error_string_n(ERR_peek_last_error(), buf, len);
    return buf;
}

const unsigned char* FindText(const unsigned char* data, size_t len, const char* text)
{
    return static_cast<const unsigned char*>(memmem(data, len, text, std::strlen(text)));
}

} // namespace

void pdf_reserve_byte_ranges(fz_context* ctx, PdfSigningState* state)
{
    int n = 0;
    for (SignatureFixup* f = state->pending; f != nullptr; f = f->next)
        ++n;
    for (SignatureFixup* f = state->pending; f != nullptr; f = f->next) {
        pdf_obj* range = pdf_dict_getp(ctx, f->field, "V/ByteRange");
        for (int i = 0; i < 2 * (n + 1); ++i)
            pdf_array_push_int(ctx, range, kByteRangePlaceholder);
    }
}

namespace {

// Raises the checked file's failure to open or copy, after dropping it.
[[noreturn]] void FailOpening(fz_context* ctx, CheckedFile* file, PrefixDigest** prefix)
{
    char message[512];
    std::snprintf(message, sizeof message, "%s",
                  file->Error().empty() ? "The file changed on disk since the document was "
                                          "opened."
                                        : file->Error().c_str());
    delete *prefix;
    *prefix = nullptr;
    delete file;
    fz_throw(ctx, FZ_ERROR_GENERIC, "%s", message);
}

// The checked file for a save over the document's own file (or the copy its caller made), the
// signatures' digests of its first bytes made ready beside it. Raises the failure's message.
CheckedFile* OpenCheckedFile(fz_context* ctx, pdf_document* doc, PdfSigningState* state,
                             const char* path, PrefixDigest** prefix)
{
    auto* file = new (std::nothrow) CheckedFile;
    // Without it (no memory, no digest) signatures are completed by reading the file whole.
    *prefix = new (std::nothrow) PrefixDigest(state->pending, state->openingLength);
    if (file == nullptr) {
        delete *prefix;
        *prefix = nullptr;
        fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory");
    }
    const BlockWatcher* watcher = *prefix != nullptr ? (*prefix)->Watcher() : nullptr;
    if (!state->signedCopyTarget.empty()) file->ReplaceInto(state->signedCopyTarget);
    if (!file->Open(path, ctx, doc->file, watcher, &state->openingStamp) ||
        file->Size() != state->openingLength)
        FailOpening(ctx, file, prefix);
    return file;
}

int64_t UpdateObjectOffset(void* update, int num)
{
    return static_cast<const AppendedUpdate*>(update)->OffsetOf(num);
}

// The update written by hand after a whole copy of the file: the copy is made in one pass that
// also digests it (from the document's bytes when it was read whole, else by the kernel after
// the check above digested the file), the update goes after it in one write, and the
// signatures are completed over the few bytes that follow the copy.
void AppendSignedUpdate(fz_context* ctx, pdf_document* doc, PdfSigningState* state,
                        const char* path, AppendedUpdate* update)
{
    PrefixDigest* prefix = nullptr;
    CheckedFile* file = OpenCheckedFile(ctx, doc, state, path, &prefix);
    const BlockWatcher* watcher = prefix != nullptr ? prefix->Watcher() : nullptr;
    if (!(file->TakenOnStamp() ? file->Replace(ctx, doc->file, state->openingLength, watcher)
                               : file->Replace(watcher)))
        FailOpening(ctx, file, &prefix);
    fz_buffer* bytes = nullptr;
    fz_var(bytes);
    fz_try(ctx)
    {
        pdf_reserve_byte_ranges(ctx, state);
        bytes = update->Write(ctx, doc, state->openingLength);
        unsigned char* data = nullptr;
        const size_t n = fz_buffer_storage(ctx, bytes, &data);
        if (!file->WriteAt(state->openingLength, data, n))
            fz_throw(ctx, FZ_ERROR_GENERIC, "cannot write the signed file: %s",
                     std::strerror(errno));
        pdf_complete_pending_signatures(ctx, doc, state, file, UpdateObjectOffset, update, prefix);
        if (!file->Commit()) fz_throw(ctx, FZ_ERROR_GENERIC, "%s", file->Error().c_str());
    }
    fz_always(ctx)
    {
        fz_drop_buffer(ctx, bytes);
        delete prefix;
    }
    fz_catch(ctx)
    {
        delete file;
        fz_rethrow(ctx);
    }
    delete file;
}

// What the update cannot write (a freed object, an encrypted file) goes through the library's
// own incremental save.
void SaveThroughLibrary(fz_context* ctx, pdf_document* doc, PdfSigningState* state,
                        const char* path)
{
    PrefixDigest* prefix = nullptr;
    CheckedFile* file = OpenCheckedFile(ctx, doc, state, path, &prefix);
    const BlockWatcher* watcher = prefix != nullptr ? prefix->Watcher() : nullptr;
    // The file is replaced by a signed copy, never changed in place: a failure at any step
    // leaves it byte for byte as it was.
    // A file taken on the stamp of the document read whole holds the document's bytes: the copy
    // is written from those in memory as the save's own check reads them, each block digested
    // and written while it is in the cache (the check reads every byte, 256 at a time).
    fz_stream* along = nullptr;
    if (file->TakenOnStamp()) {
        along = file->ReplaceAlong(ctx, doc->file, state->openingLength, watcher);
        if (along == nullptr) FailOpening(ctx, file, &prefix);
    } else if (!file->Replace()) {
        FailOpening(ctx, file, &prefix);
    }
    fz_output* out = nullptr;
    fz_stream* source = nullptr;
    fz_stream* reread = nullptr;
    fz_stream* original = nullptr;
    pdf_document* written = nullptr;
    int64_t* told = nullptr;
    fz_var(told);
    fz_var(source);
    fz_var(original);
    fz_var(out);
    fz_var(reread);
    fz_var(written);
    fz_var(along);
    fz_try(ctx)
    {
        pdf_reserve_byte_ranges(ctx, state);
        // The save checks that its output starts with the document's bytes by reading both,
        // and the file now holds exactly those bytes. When the check above went through all of
        // them, they are read from the document's own stream; otherwise from the file in large
        // blocks, feeding the signatures' digests on the way. Either way the document reads
        // the same stream meanwhile, so one pass serves both sides of the save's check.
        if (along != nullptr) {
            source = along;
            along = nullptr;
        } else if (prefix != nullptr && prefix->Complete()) {
            source = fz_keep_stream(ctx, doc->file);
        } else {
            source = OpenDescriptorStream(ctx, file->Fd(), false, kSequentialBlock, true, watcher);
        }
        out = OpenCheckedOutput(ctx, file, source, state->openingLength);
        pdf_write_options opts = pdf_default_write_options;
        opts.do_incremental = 1;
        original = doc->file;
        doc->file = fz_keep_stream(ctx, source);
        pdf_write_document(ctx, doc, out, &opts);
        fz_drop_stream(ctx, doc->file);
        doc->file = original;
        original = nullptr;
        fz_close_output(ctx, out);
        // What the save's check did not reach of the copy; the copy is whole from here on.
        if (!file->FinishReplace(ctx)) fz_throw(ctx, FZ_ERROR_GENERIC, "%s", file->Error().c_str());
        int count = 0;
        for (SignatureFixup* f = state->pending; f != nullptr; f = f->next)
            ++count;
        told = static_cast<int64_t*>(fz_calloc(ctx, std::max(count, 1), sizeof(int64_t)));
        ToldOffsets toldOffsets{ctx, state, told};
        if (FindToldObjects(static_cast<CheckedOutput*>(out->state), state, ctx, told, count)) {
            pdf_complete_pending_signatures(ctx, doc, state, file, ToldObjectOffset, &toldOffsets,
                                            prefix);
        } else {
            // The offsets of what was just written, as the new cross-reference section gives
            // them.
            reread = OpenDescriptorStream(ctx, file->Fd(), false, kRandomAccessBlock, false);
            written = pdf_open_document_with_stream(ctx, reread);
            std::pair<fz_context*, pdf_document*> offsets{ctx, written};
            pdf_complete_pending_signatures(ctx, doc, state, file, WrittenObjectOffset, &offsets,
                                            prefix);
        }
        if (!file->Commit()) fz_throw(ctx, FZ_ERROR_GENERIC, "%s", file->Error().c_str());
    }
    fz_always(ctx)
    {
        if (original != nullptr) {
            fz_drop_stream(ctx, doc->file);
            doc->file = original;
        }
        fz_free(ctx, told);
        pdf_drop_document(ctx, written);
        fz_drop_stream(ctx, reread);
        fz_drop_output(ctx, out);
        fz_drop_stream(ctx, source);
        fz_drop_stream(ctx, along);
        delete prefix;
    }
    fz_catch(ctx)
    {
        delete file;
        fz_rethrow(ctx);
    }
    delete file;
}

} // namespace

void SaveSignedIncrement(fz_context* ctx, pdf_document* doc, PdfSigningState* state,
                         const char* path)
{
    state->updatesFrozen = true;
    AppendedUpdate update;
    int appended = 0;
    fz_var(appended);
    fz_try(ctx)
    {
        if (update.Plan(ctx, doc)) {
            AppendSignedUpdate(ctx, doc, state, path, &update);
            appended = 1;
        }
    }
    fz_always(ctx)
    {
        update.Release(ctx);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
    if (appended == 0) SaveThroughLibrary(ctx, doc, state, path);
}

void pdf_complete_pending_signatures(fz_context* ctx, pdf_document* doc, PdfSigningState* state,
                                     CheckedFile* file, int64_t (*objectOffset)(void*, int),
                                     void* offsets, const PrefixDigest* prefix)
{
    (void)doc;
    if (state->pending == nullptr) return;
    int64_t length = file->Size();
    if (length < 0 || length > INT32_MAX)
        fz_throw(ctx, FZ_ERROR_GENERIC, "Failed to open file to complete signatures");
    int count = 0;
    for (SignatureFixup* f = state->pending; f != nullptr; f = f->next)
        ++count;
    auto** order = static_cast<SignatureFixup**>(fz_calloc(ctx, count, sizeof(SignatureFixup*)));
    unsigned char* window = nullptr;
    char* text = nullptr;
    pdf_obj* ranges = nullptr;
    fz_var(window);
    fz_var(text);
    fz_var(ranges);
    fz_try(ctx)
    {
        int windowSize = kFixupWindow;
        for (SignatureFixup* f = state->pending; f != nullptr; f = f->next)
            windowSize = std::max(windowSize, FixupWindow(f->pkcs7Room));
        window = static_cast<unsigned char*>(fz_malloc(ctx, static_cast<size_t>(windowSize)));
        int i = 0;
        for (SignatureFixup* f = state->pending; f != nullptr; f = f->next, ++i) {
            order[i] = f;
            int num = pdf_to_num(ctx, pdf_dict_get(ctx, f->field, PDF_NAME(V)));
            int64_t at = objectOffset(offsets, num);
            size_t got = 0;
            const auto size =
                static_cast<size_t>(std::max(kFixupWindow, FixupWindow(f->pkcs7Room)));
            if (at < 0 || !file->ReadAt(at, window, size, &got)) continue;
            size_t searched = std::min(got, size - 1);
            const unsigned char* br = FindText(window, searched, "/ByteRange");
            const unsigned char* ct = FindText(window, searched, "/Contents");
            const unsigned char* fl = FindText(window, searched, "/Filter");
            if (br == nullptr || ct == nullptr || fl == nullptr || !(br < ct && ct < fl)) continue;
            f->byteRangeStart = static_cast<int>(at + (br - window) + 10);
            f->byteRangeEnd = static_cast<int>(at + (ct - window));
            f->contentsStart = static_cast<int>(at + (ct - window) + 9);
            f->contentsEnd = static_cast<int>(at + (fl - window));
        }
        std::sort(order, order + count, [](const SignatureFixup* a, const SignatureFixup* b) {
            return a->contentsStart < b->contentsStart;
        });
        ranges = pdf_new_array(ctx, doc, 2 * (count + 1));
        int last = 0;
        for (i = 0; i < count; ++i) {
            pdf_array_push_int(ctx, ranges, last);
            pdf_array_push_int(ctx, ranges, order[i]->contentsStart - last);
            last = order[i]->contentsEnd;
        }
        pdf_array_push_int(ctx, ranges, last);
        pdf_array_push_int(ctx, ranges, length - last);
        for (i = 0; i < count; ++i) {
            pdf_obj* value = pdf_dict_get(ctx, order[i]->field, PDF_NAME(V));
            pdf_dict_put_drop(ctx, value, PDF_NAME(ByteRange),
                              i == 0 ? pdf_keep_obj(ctx, ranges) : pdf_copy_array(ctx, ranges));
        }
        text = static_cast<char*>(fz_malloc(ctx, kFixupWindow));
        int n = std::snprintf(text, kFixupWindow, "[");
        for (i = 0; i < pdf_array_len(ctx, ranges); ++i)
            n += std::snprintf(text + n, kFixupWindow - n, i == 0 ? "%d" : " %d",
                               pdf_array_get_int(ctx, ranges, i));
        n += std::snprintf(text + n, kFixupWindow - n, "]");
        std::memset(text + n, ' ', kFixupWindow - n);
        for (i = 0; i < count; ++i) {
            int room = order[i]->byteRangeEnd - order[i]->byteRangeStart;
            if (room <= 0) continue;
            if (room < n || room > kFixupWindow)
                fz_throw(ctx, FZ_ERROR_GENERIC, "No room for the byte range (%d)", room);
            if (!file->WriteAt(order[i]->byteRangeStart, text, static_cast<size_t>(room)))
                fz_throw(ctx, FZ_ERROR_GENERIC, "Failed to complete signatures");
        }
        for (i = 0; i < count; ++i)
            pdf_write_signature_digest(ctx, file, ranges, order[i]->contentsStart,
                                       order[i]->contentsEnd - order[i]->contentsStart,
                                       order[i]->record, prefix);
        DropPendingSignatures(ctx, state);
    }
    fz_always(ctx)
    {
        pdf_drop_obj(ctx, ranges);
        fz_free(ctx, text);
        fz_free(ctx, window);
        fz_free(ctx, order);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
}

void pdf_write_signature_digest(fz_context* ctx, CheckedFile* file, pdf_obj* byteRange,
                                int contentsStart, int contentsLength, PdfSignerRecord* record,
                                const PrefixDigest* prefix)
{
    int pairs = pdf_array_len(ctx, byteRange) / 2;
    int* ranges = static_cast<int*>(fz_calloc(ctx, 2 * pairs + 1, sizeof(int)));
    BIO* chain = nullptr;
    EVP_MD_CTX* md = nullptr;
    BYTE* pkcs7 = nullptr;
    char* hex = nullptr;
    unsigned char* block = nullptr;
    fz_var(chain);
    fz_var(md);
    fz_var(pkcs7);
    fz_var(hex);
    fz_var(block);
    fz_try(ctx)
    {
        for (int i = 0; i < 2 * pairs; ++i) {
            pdf_obj* item = pdf_array_get(ctx, byteRange, i);
            ranges[i] = pdf_is_int(ctx, item)    ? pdf_to_int(ctx, item)
                        : pdf_is_real(ctx, item) ? static_cast<int>(pdf_to_real(ctx, item) + 0.5f)
                                                 : 0;
        }
        ERR_clear_error();
        char err[256];
        // The first range covers the bytes the save kept: when they were digested on their
        // way past, only the rest is read.
        const EVP_MD_CTX* kept = prefix != nullptr ? prefix->DigestOf(record) : nullptr;
        int64_t keptLength = kept != nullptr ? prefix->Hashed() : 0;
        if (kept != nullptr && pairs > 0 && ranges[0] == 0 && ranges[1] >= keptLength) {
            md = EVP_MD_CTX_new();
            if (md != nullptr && EVP_MD_CTX_copy_ex(md, kept) == 1) {
                ranges[0] = static_cast<int>(keptLength);
                ranges[1] -= static_cast<int>(keptLength);
            } else {
                EVP_MD_CTX_free(md);
                md = nullptr;
            }
        }
        if (md == nullptr) {
            const char* failedStep = nullptr;
            md = NewSignatureDigest(record, &failedStep);
            if (md == nullptr && failedStep == nullptr)
                fz_throw(ctx, FZ_ERROR_MEMORY, "fz_malloc_struct(EVP_MD_CTX) failed.");
            if (md == nullptr)
                fz_throw(ctx, FZ_ERROR_GENERIC, "%s failed:%s", failedStep,
                         LastCryptoError(err, sizeof err));
        }
        BIO* fileBio = BIO_new_fd(file->Fd(), BIO_NOCLOSE);
        if (fileBio == nullptr) fz_throw(ctx, FZ_ERROR_GENERIC, "Failed to create file BIO");
        BIO* reader = NewSegmentReader(ranges, pairs);
        if (reader == nullptr) {
            BIO_free(fileBio);
            fz_throw(ctx, FZ_ERROR_GENERIC, "Failed to create segment filter");
        }
        chain = BIO_push(reader, fileBio);
        block = static_cast<unsigned char*>(fz_malloc(ctx, kSequentialBlock));
        for (int n; (n = BIO_read(chain, block, static_cast<int>(kSequentialBlock))) > 0;)
            if (EVP_DigestUpdate(md, block, static_cast<size_t>(n)) != 1)
                fz_throw(ctx, FZ_ERROR_GENERIC, "EVP_DigestUpdate failed:%s",
                         LastCryptoError(err, sizeof err));
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLen = 0;
        if (EVP_DigestFinal_ex(md, digest, &digestLen) != 1)
            fz_throw(ctx, FZ_ERROR_GENERIC, "EVP_DigestFinal_ex failed:%s",
                     LastCryptoError(err, sizeof err));
        int pkcs7Len = 0;
        HRESULT result =
            record->callback(record->hashNID, digest, static_cast<int>(digestLen),
                             record->subFilter, record->callbackParam, &pkcs7, &pkcs7Len);
        if (result != 0)
            fz_throw(ctx, FZ_ERROR_GENERIC, "Signer callback returned error:%d",
                     static_cast<int>(result));
        if (pkcs7 == nullptr || pkcs7Len < 0)
            fz_throw(ctx, FZ_ERROR_GENERIC, "Signer callback returned no PKCS#7");
        if (2 * static_cast<int64_t>(pkcs7Len) + 2 > contentsLength)
            fz_throw(ctx, FZ_ERROR_GENERIC, kSignatureTooLargeFormat, pkcs7Len,
                     (contentsLength - 2) / 2);
        hex = static_cast<char*>(fz_malloc(ctx, 2 * static_cast<size_t>(pkcs7Len) + 1));
        for (int i = 0; i < pkcs7Len; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", pkcs7[i]);
        if (!file->WriteAt(contentsStart + 1, hex, 2 * static_cast<size_t>(pkcs7Len)))
            fz_throw(ctx, FZ_ERROR_GENERIC, "Failed to open file(signature)");
    }
    fz_always(ctx)
    {
        BIO_free_all(chain);
        EVP_MD_CTX_free(md);
        delete[] pkcs7;
        fz_free(ctx, hex);
        fz_free(ctx, block);
        fz_free(ctx, ranges);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
}

int64_t pdf_find_eof_end(fz_context* ctx, pdf_document* doc, int64_t end)
{
    if (end < kEofSearch) return 0;
    unsigned char tail[kEofSearch];
    fz_seek(ctx, doc->file, end - kEofSearch, SEEK_SET);
    const size_t got = fz_read(ctx, doc->file, tail, sizeof tail);
    return EofMarkEnd(tail, got, end - kEofSearch);
}

int64_t EofMarkEnd(const void* tail, size_t size, int64_t tailStart)
{
    static constexpr char kEofMarker[] = "%%EOF";
    constexpr size_t markLen = sizeof kEofMarker - 1;
    const auto* bytes = static_cast<const unsigned char*>(tail);
    if (size < markLen) return 0;
    for (size_t i = size - markLen + 1; i-- > 0;)
        if (std::memcmp(bytes + i, kEofMarker, markLen) == 0)
            return tailStart + static_cast<int64_t>(i + markLen);
    return 0;
}

} // namespace pdfsign
