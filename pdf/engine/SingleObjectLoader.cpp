#include "pdf/engine/SingleObjectLoader.h"

#include "pdf/engine/Fitz.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_set>

namespace {

// Decompressed streams kept while loading: the objects of one signing lie in a few of them.
constexpr size_t kKeptStreams = 8;

// Deeper nesting is left to MuPDF's parser.
constexpr int kMaxPlainDepth = 32;
constexpr size_t kMaxPlainName = 127;
// Integers of up to this many digits are exact whichever way they are read.
constexpr int kMaxPlainDigits = 9;

bool IsWhite(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0;
}

bool IsDelimiter(unsigned char c)
{
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}

// An object of the plainest kinds, read straight from its bytes: dictionaries, arrays, names,
// integers, references, booleans, null and literal strings without escapes or line breaks, which
// is all that page trees and forms hold. A form's list of thousands of fields is read several
// times faster than through MuPDF's lexer. Anything else (reals, hex strings, escapes, comments)
// makes it give up, and MuPDF's parser reads the object; for what it takes, both make the same
// object with the same calls.
class PlainParser {
public:
    PlainParser(fz_context* ctx, pdf_document* doc, const unsigned char* p,
                const unsigned char* end)
        : m_ctx(ctx), m_doc(doc), m_p(p), m_end(end)
    {
    }

    // A dictionary or an array, or null when the object is not plain. Raises MuPDF errors (for
    // lack of memory), dropping what it made.
    pdf_obj* Parse()
    {
        pdf_obj* root = nullptr;
        fz_var(root);
        fz_try(m_ctx)
        {
            SkipWhite();
            if (Starts("<<") || Starts("[")) {
                root =
                    Starts("<<") ? pdf_new_dict(m_ctx, m_doc, 8) : pdf_new_array(m_ctx, m_doc, 8);
                if (!Fill(root, 0)) {
                    pdf_drop_obj(m_ctx, root);
                    root = nullptr;
                }
            }
        }
        fz_catch(m_ctx)
        {
            for (pdf_obj*& key : m_keys) {
                pdf_drop_obj(m_ctx, key);
                key = nullptr;
            }
            pdf_drop_obj(m_ctx, root);
            fz_rethrow(m_ctx);
        }
        return root;
    }

private:
    enum class Kind { None, Int, Other };

    void SkipWhite()
    {
        while (m_p < m_end && IsWhite(*m_p))
            ++m_p;
    }
    bool Starts(const char* text) const
    {
        const size_t n = std::strlen(text);
        return static_cast<size_t>(m_end - m_p) >= n && std::memcmp(m_p, text, n) == 0;
    }
    // A run of regular characters (a name's, a number's or a keyword's).
    size_t Word() const
    {
        const unsigned char* q = m_p;
        while (q < m_end && !IsWhite(*q) && !IsDelimiter(*q))
            ++q;
        return static_cast<size_t>(q - m_p);
    }
    // A non-negative integer of at most kMaxPlainDigits digits, up to a delimiter.
    bool Int(int* value)
    {
        const size_t n = Word();
        if (n == 0 || n > kMaxPlainDigits) return false;
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            if (m_p[i] < '0' || m_p[i] > '9') return false;
            v = v * 10 + (m_p[i] - '0');
        }
        m_p += n;
        *value = v;
        return true;
    }
    // The name after its slash, made into an object (the caller drops it); null if not plain.
    pdf_obj* Name()
    {
        ++m_p;
        const size_t n = Word();
        if (n == 0 || n > kMaxPlainName || std::memchr(m_p, '#', n) != nullptr) return nullptr;
        char text[kMaxPlainName + 1];
        std::memcpy(text, m_p, n);
        text[n] = 0;
        m_p += n;
        return pdf_new_name(m_ctx, text);
    }

    // One value into the container: appended to an array, or put under key in a dictionary.
    void Put(pdf_obj* container, pdf_obj* key, pdf_obj* value)
    {
        if (key != nullptr)
            pdf_dict_put_drop(m_ctx, container, key, value);
        else
            pdf_array_push_drop(m_ctx, container, value);
    }

    // Reads one value and puts it into the container; false when it is not plain.
    bool Value(pdf_obj* container, pdf_obj* key, int depth)
    {
        SkipWhite();
        if (m_p >= m_end) return false;
        const unsigned char c = *m_p;
        if (c == '/') {
            pdf_obj* name = Name();
            if (name == nullptr) return false;
            Put(container, key, name);
            return true;
        }
        if (c == '[' || Starts("<<")) {
            pdf_obj* inner =
                c == '[' ? pdf_new_array(m_ctx, m_doc, 8) : pdf_new_dict(m_ctx, m_doc, 8);
            // In place first, so that a failure below drops it with the rest.
            Put(container, key, inner);
            return Fill(inner, depth + 1);
        }
        if (c == '(') {
            const unsigned char* q = m_p + 1;
            while (q < m_end && *q != ')' && *q != '(' && *q != '\\' && *q != '\r')
                ++q;
            if (q >= m_end || *q != ')') return false;
            Put(container, key,
                pdf_new_string(m_ctx, reinterpret_cast<const char*>(m_p + 1),
                               static_cast<size_t>(q - m_p - 1)));
            m_p = q + 1;
            return true;
        }
        const size_t n = Word();
        const auto keyword = [&](const char* word) {
            return n == std::strlen(word) && std::memcmp(m_p, word, n) == 0;
        };
        if (keyword("true") || keyword("false") || keyword("null")) {
            pdf_obj* value = keyword("true") ? PDF_TRUE : keyword("false") ? PDF_FALSE : PDF_NULL;
            m_p += n;
            Put(container, key, value);
            return true;
        }
        int num = 0;
        if (!Int(&num)) return false;
        // "num gen R" is a reference; a lone integer is one.
        const unsigned char* after = m_p;
        SkipWhite();
        int gen = 0;
        if (m_p < m_end && *m_p >= '0' && *m_p <= '9' && Int(&gen)) {
            SkipWhite();
            if (m_p < m_end && *m_p == 'R' &&
                (m_p + 1 == m_end || IsWhite(m_p[1]) || IsDelimiter(m_p[1]))) {
                ++m_p;
                if (num <= 0 || num > PDF_MAX_OBJECT_NUMBER || gen > PDF_MAX_GEN_NUMBER)
                    return false;
                Put(container, key, pdf_new_indirect(m_ctx, m_doc, num, gen));
                return true;
            }
        }
        m_p = after;
        Put(container, key, pdf_new_int(m_ctx, num));
        return true;
    }

    // The entries of a dictionary or an array whose opening is next, through its closing.
    bool Fill(pdf_obj* container, int depth)
    {
        if (depth > kMaxPlainDepth) return false;
        const bool dict = pdf_is_dict(m_ctx, container);
        m_p += dict ? 2 : 1;
        for (;;) {
            SkipWhite();
            if (m_p >= m_end) return false;
            if (dict ? Starts(">>") : *m_p == ']') {
                m_p += dict ? 2 : 1;
                return true;
            }
            if (!dict) {
                if (!Value(container, nullptr, depth)) return false;
                continue;
            }
            if (*m_p != '/') return false;
            pdf_obj* key = Name();
            if (key == nullptr) return false;
            // Dropped by Parse if making the value fails.
            m_keys[depth] = key;
            const bool ok = Value(container, key, depth);
            m_keys[depth] = nullptr;
            pdf_drop_obj(m_ctx, key);
            if (!ok) return false;
        }
    }

    fz_context* m_ctx;
    pdf_document* m_doc;
    const unsigned char* m_p;
    const unsigned char* m_end;
    pdf_obj* m_keys[kMaxPlainDepth + 1] = {}; // the key whose value is being made, by depth
};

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
        unsigned char* data = nullptr;
        const size_t size = fz_buffer_storage(m_ctx, s->data, &data);
        if (start <= static_cast<int64_t>(size)) {
            const size_t end = std::min<uint64_t>(size, static_cast<uint64_t>(start) +
                                                            std::min<uint64_t>(length, size));
            parsed.Reset(m_ctx, PlainParser(m_ctx, m_doc, data + start, data + end).Parse());
        }
        if (parsed.Get() == nullptr) {
            whole.Reset(m_ctx, fz_open_buffer(m_ctx, s->data));
            fz_seek(m_ctx, whole.Get(), start, SEEK_SET);
            one.Reset(m_ctx, fz_open_null_filter(m_ctx, whole.Get(), length, start));
            parsed.Reset(m_ctx, pdf_parse_stm_obj(m_ctx, m_doc, one.Get(), &buf));
        }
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
