// Linked into every program as an object of its own rather than from the engine's archive, as
// PageLoadLinks.cpp is: the linker resolves the wrapped call only to a definition it has loaded
// before it reads MuPDF.
//
// MuPDF reads a cross-reference stream one byte at a time through its inflating filter, whose
// small blocks keep zlib off its fast path: a document of tens of thousands of objects spends
// most of its opening there. A cross-reference stream compressed with Flate alone (and perhaps
// a predictor) is inflated here in one call into a buffer of the size its /W and /Index give,
// and MuPDF reads the entries from that buffer (through its own predictor). Anything else, or
// any stream that does not inflate whole (to exactly that size, without a predictor), is opened
// by MuPDF as before, so what MuPDF makes of a damaged stream does not change.
#include <algorithm>
#include <cstdint>
#include <libdeflate.h>

extern "C" {
#include <mupdf/pdf.h>
}

extern "C" fz_stream* __real_pdf_open_stream_with_offset(fz_context* ctx, pdf_document* doc,
                                                         int num, pdf_obj* dict, int64_t stm_ofs);

namespace {

// Beyond this a stream is left to MuPDF: far more than any real table takes.
constexpr int64_t kMaxWhole = int64_t{256} << 20;
// Room beyond twice the entries for a predicted stream: a last row's tag and padding.
constexpr int64_t kPredictorSlack = 4096;
// The most a deflate stream inflates to, per byte of it.
constexpr int64_t kMaxInflation = 1032;

// A direct non-negative integer, or -1.
int64_t DirectCount(fz_context* ctx, pdf_obj* obj)
{
    // Checked first: the other tests would load an indirect object, and the table that finds
    // objects is what is being read.
    if (pdf_is_indirect(ctx, obj) || !pdf_is_int(ctx, obj)) return -1;
    const int64_t v = pdf_to_int64(ctx, obj);
    return v >= 0 ? v : -1;
}

// The bytes the stream's entries take, by its /W and /Index (or /Size); -1 when they are not all
// plain direct numbers.
int64_t EntryBytes(fz_context* ctx, pdf_obj* dict)
{
    pdf_obj* w = pdf_dict_get(ctx, dict, PDF_NAME(W));
    if (pdf_is_indirect(ctx, w) || !pdf_is_array(ctx, w) || pdf_array_len(ctx, w) != 3) return -1;
    int64_t width = 0;
    for (int i = 0; i < 3; ++i) {
        const int64_t wi = DirectCount(ctx, pdf_array_get(ctx, w, i));
        if (wi < 0 || wi > 8) return -1;
        width += wi;
    }
    int64_t entries = 0;
    pdf_obj* index = pdf_dict_get(ctx, dict, PDF_NAME(Index));
    if (index == nullptr) {
        entries = DirectCount(ctx, pdf_dict_get(ctx, dict, PDF_NAME(Size)));
    } else {
        if (pdf_is_indirect(ctx, index) || !pdf_is_array(ctx, index)) return -1;
        const int n = pdf_array_len(ctx, index);
        if (n % 2 != 0) return -1;
        for (int i = 1; i < n && entries >= 0; i += 2) {
            const int64_t count = DirectCount(ctx, pdf_array_get(ctx, index, i));
            entries = count < 0 || count > PDF_MAX_OBJECT_NUMBER ? -1 : entries + count;
        }
    }
    if (entries < 0 || entries > PDF_MAX_OBJECT_NUMBER) return -1;
    return entries * width;
}

// A predictor's parameters as MuPDF takes them, 0 for those not given.
struct Predictor {
    int predictor = 0;
    int columns = 0;
    int colors = 0;
    int bpc = 0;
};

// Whether the stream is compressed with Flate and nothing else, with no parameters but a
// predictor's given as plain direct numbers.
bool PlainFlate(fz_context* ctx, pdf_obj* dict, Predictor* predictor)
{
    pdf_obj* filter = pdf_dict_get(ctx, dict, PDF_NAME(Filter));
    if (!pdf_is_indirect(ctx, filter) && pdf_is_array(ctx, filter) &&
        pdf_array_len(ctx, filter) == 1)
        filter = pdf_array_get(ctx, filter, 0);
    if (pdf_is_indirect(ctx, filter) || !pdf_name_eq(ctx, filter, PDF_NAME(FlateDecode)))
        return false;
    pdf_obj* params = pdf_dict_get(ctx, dict, PDF_NAME(DecodeParms));
    if (params == nullptr) params = pdf_dict_get(ctx, dict, PDF_NAME(DP));
    if (params == nullptr) return true;
    if (pdf_is_indirect(ctx, params) || !pdf_is_dict(ctx, params)) return false;
    struct {
        pdf_obj* key;
        int* value;
    } const known[] = {{PDF_NAME(Predictor), &predictor->predictor},
                       {PDF_NAME(Columns), &predictor->columns},
                       {PDF_NAME(Colors), &predictor->colors},
                       {PDF_NAME(BitsPerComponent), &predictor->bpc}};
    for (int i = 0, n = pdf_dict_len(ctx, params); i < n; ++i) {
        pdf_obj* key = pdf_dict_get_key(ctx, params, i);
        bool read = false;
        for (const auto& k : known) {
            if (!pdf_name_eq(ctx, key, k.key)) continue;
            const int64_t v = DirectCount(ctx, pdf_dict_get_val(ctx, params, i));
            if (v < 0 || v > INT32_MAX) return false;
            *k.value = static_cast<int>(v);
            read = true;
        }
        if (!read) return false;
    }
    return true;
}

// The whole inflated stream in a buffer to read, or null to leave it to MuPDF.
fz_stream* OpenWhole(fz_context* ctx, pdf_document* doc, pdf_obj* dict, int64_t stm_ofs)
{
    if (doc == nullptr || doc->file == nullptr || stm_ofs <= 0 || pdf_is_indirect(ctx, dict) ||
        !pdf_is_dict(ctx, dict))
        return nullptr;
    pdf_obj* type = pdf_dict_get(ctx, dict, PDF_NAME(Type));
    Predictor predictor;
    if (pdf_is_indirect(ctx, type) || !pdf_name_eq(ctx, type, PDF_NAME(XRef)) ||
        !PlainFlate(ctx, dict, &predictor))
        return nullptr;
    const int64_t length = DirectCount(ctx, pdf_dict_get(ctx, dict, PDF_NAME(Length)));
    const int64_t expected = EntryBytes(ctx, dict);
    if (length <= 0 || length > kMaxWhole || expected <= 0 || expected > kMaxWhole) return nullptr;
    // Without a predictor the entries are the inflated bytes themselves, so many and no more.
    // A predictor's rows add at most a byte to each byte of entries; it reads from the buffer
    // what it would have read from the inflating filter.
    const bool predicted = predictor.predictor > 1;
    // Deflate makes at most 1,032 bytes of a byte: a table larger than its stream could hold is
    // not inflated here, nor is room taken for it.
    const int64_t most = length * kMaxInflation;
    if (!predicted && expected > most) return nullptr;
    const int64_t room = predicted ? std::min(2 * expected + kPredictorSlack, most) : expected;

    fz_buffer* packed = nullptr;
    fz_buffer* entries = nullptr;
    fz_stream* whole = nullptr;
    fz_stream* stm = nullptr;
    libdeflate_decompressor* inflater = nullptr;
    fz_var(packed);
    fz_var(entries);
    fz_var(whole);
    fz_var(stm);
    fz_var(inflater);
    fz_try(ctx)
    {
        packed = fz_new_buffer(ctx, static_cast<size_t>(length));
        fz_seek(ctx, doc->file, stm_ofs, SEEK_SET);
        packed->len = fz_read(ctx, doc->file, packed->data, static_cast<size_t>(length));
        entries = fz_new_buffer(ctx, static_cast<size_t>(room));
        inflater = libdeflate_alloc_decompressor();
        size_t in = 0, out = 0;
        if (packed->len == static_cast<size_t>(length) && inflater != nullptr &&
            libdeflate_zlib_decompress_ex(inflater, packed->data, packed->len, entries->data,
                                          static_cast<size_t>(room), &in,
                                          &out) == LIBDEFLATE_SUCCESS &&
            (predicted || out == static_cast<size_t>(expected))) {
            entries->len = out;
            whole = fz_open_buffer(ctx, entries);
            // A filter keeps the stream it reads: the buffer's stream goes with it.
            stm = predicted ? fz_open_predict(ctx, whole, predictor.predictor, predictor.columns,
                                              predictor.colors, predictor.bpc)
                            : fz_keep_stream(ctx, whole);
        }
    }
    fz_always(ctx)
    {
        libdeflate_free_decompressor(inflater);
        fz_drop_stream(ctx, whole);
        fz_drop_buffer(ctx, entries);
        fz_drop_buffer(ctx, packed);
    }
    fz_catch(ctx)
    {
        // Whatever failed here, MuPDF opens the stream its own way.
        stm = nullptr;
    }
    return stm;
}

} // namespace

extern "C" fz_stream* __wrap_pdf_open_stream_with_offset(fz_context* ctx, pdf_document* doc,
                                                         int num, pdf_obj* dict, int64_t stm_ofs)
{
    if (fz_stream* whole = OpenWhole(ctx, doc, dict, stm_ofs)) return whole;
    return __real_pdf_open_stream_with_offset(ctx, doc, num, dict, stm_ofs);
}
