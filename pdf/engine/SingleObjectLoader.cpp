#include "pdf/engine/SingleObjectLoader.h"

#include "pdf/engine/Fitz.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace {

// Decompressed streams kept while loading: the objects of one signing lie in a few of them.
constexpr size_t kKeptStreams = 8;

} // namespace

SingleObjectLoader::~SingleObjectLoader()
{
    for (Stream& s : m_streams)
        fz_drop_buffer(m_ctx, s.data);
}

// Neither this nor LoadAlone raises MuPDF errors: each owns what it made through its end.
const SingleObjectLoader::Stream* SingleObjectLoader::StreamNumbered(int num)
{
    for (const Stream& s : m_streams)
        if (s.num == num) return &s;
    if (std::find(m_refused.begin(), m_refused.end(), num) != m_refused.end()) return nullptr;
    Stream s;
    s.num = num;
    std::unordered_set<int> listed;
    PdfObj dict;
    FzStream decoded, header;
    FzBuffer data;
    pdf_lexbuf buf;
    pdf_lexbuf_init(m_ctx, &buf, PDF_LEXBUF_SMALL);
    // Only a stream MuPDF loads as a plain object (not itself out of a stream), of sane
    // dimensions: anything else goes MuPDF's way with its errors and repairs.
    bool usable = false;
    bool ok = FzGuard(m_ctx, [&] {
        const pdf_xref_entry* entry = pdf_get_xref_entry(m_ctx, m_doc, num);
        if (entry == nullptr || entry->type != 'n') return;
        dict.Reset(m_ctx, pdf_load_object(m_ctx, m_doc, num));
        const int count = pdf_dict_get_int(m_ctx, dict.Get(), PDF_NAME(N));
        const int first = pdf_dict_get_int(m_ctx, dict.Get(), PDF_NAME(First));
        if (count < 0 || count > PDF_MAX_OBJECT_NUMBER || first < 0 ||
            first > PDF_MAX_OBJECT_NUMBER) {
            return;
        }
        s.first = first;
        decoded.Reset(m_ctx, pdf_open_stream_number(m_ctx, m_doc, num));
        data.Reset(m_ctx, fz_read_all(m_ctx, decoded.Get(), 0));
        header.Reset(m_ctx, fz_open_buffer(m_ctx, data.Get()));
        // A listing with anything MuPDF would warn about or refuse (numbers outside the file or
        // listed twice, offsets that do not go forward) leaves the whole stream to MuPDF.
        const int xrefLength = pdf_xref_len(m_ctx, m_doc);
        for (int i = 0; i < count; ++i) {
            if (pdf_lex(m_ctx, header.Get(), &buf) != PDF_TOK_INT) return;
            const int64_t number = buf.i;
            if (pdf_lex(m_ctx, header.Get(), &buf) != PDF_TOK_INT) return;
            if (number <= 0 || number >= xrefLength || buf.i < 0 ||
                (!s.offsets.empty() && buf.i <= s.offsets.back()) ||
                !listed.insert(static_cast<int>(number)).second) {
                return;
            }
            s.numbers.push_back(static_cast<int>(number));
            s.offsets.push_back(buf.i);
        }
        usable = true;
    });
    pdf_lexbuf_fin(m_ctx, &buf);
    if (!ok || !usable) {
        m_refused.push_back(num);
        return nullptr;
    }
    if (m_streams.size() >= kKeptStreams) {
        fz_drop_buffer(m_ctx, m_streams.front().data);
        m_streams.erase(m_streams.begin());
    }
    s.data = data.Release();
    m_streams.push_back(std::move(s));
    return &m_streams.back();
}

void SingleObjectLoader::LoadAlone(int num)
{
    int streamNum = 0;
    bool ok = FzGuard(m_ctx, [&] {
        const pdf_xref_entry* entry = pdf_get_xref_entry(m_ctx, m_doc, num);
        if (entry != nullptr && entry->type == 'o' && entry->obj == nullptr)
            streamNum = static_cast<int>(entry->ofs);
    });
    if (!ok || streamNum <= 0) return;
    const Stream* s = StreamNumbered(streamNum);
    if (s == nullptr) return;
    // The object ends where the next listed one starts.
    const size_t i = static_cast<size_t>(std::find(s->numbers.begin(), s->numbers.end(), num) -
                                         s->numbers.begin());
    if (i == s->numbers.size()) return;
    const int64_t start = s->first + s->offsets[i];
    const uint64_t length = i + 1 < s->numbers.size()
                                ? static_cast<uint64_t>(s->offsets[i + 1] - s->offsets[i])
                                : UINT64_MAX;
    FzStream whole, one;
    PdfObj parsed;
    pdf_lexbuf buf;
    pdf_lexbuf_init(m_ctx, &buf, PDF_LEXBUF_SMALL);
    FzGuard(m_ctx, [&] {
        whole.Reset(m_ctx, fz_open_buffer(m_ctx, s->data));
        fz_seek(m_ctx, whole.Get(), start, SEEK_SET);
        one.Reset(m_ctx, fz_open_null_filter(m_ctx, whole.Get(), length, start));
        parsed.Reset(m_ctx, pdf_parse_stm_obj(m_ctx, m_doc, one.Get(), &buf));
        pdf_set_obj_parent(m_ctx, parsed.Get(), num);
        pdf_xref_entry* entry = pdf_get_xref_entry(m_ctx, m_doc, num);
        if (entry != nullptr && entry->type == 'o' && entry->ofs == streamNum &&
            entry->obj == nullptr) {
            entry->obj = parsed.Release();
        }
    });
    pdf_lexbuf_fin(m_ctx, &buf);
}

pdf_obj* SingleObjectLoader::Resolve(pdf_obj* obj)
{
    if (pdf_is_indirect(m_ctx, obj)) {
        const int num = pdf_to_num(m_ctx, obj);
        // What cannot be read this way is read MuPDF's way below.
        if (num > 0 && num < pdf_xref_len(m_ctx, m_doc)) LoadAlone(num);
    }
    return pdf_resolve_indirect_chain(m_ctx, obj);
}

void PreloadOpeningObjects(fz_context* ctx, pdf_document* doc)
{
    SingleObjectLoader loader(ctx, doc);
    FzGuard(ctx, [&] {
        if (pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Encrypt)) != nullptr) return;
        pdf_obj* root = loader.Resolve(pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root)));
        loader.Resolve(pdf_dict_get(ctx, root, PDF_NAME(Pages)));
        // Where opening looks for attachments.
        loader.Resolve(pdf_dict_get(ctx, root, PDF_NAME(Names)));
    });
}
