/*
 * Builds an incremental update by hand: changed objects, a cross-reference section and a startxref
 * line, gathered in one memory buffer. Plan must come first, since it picks the table or stream
 * form and fills parallel arrays of numbers, offsets and generations in ascending object order.
 * Write walks those arrays, records where each object lands and puts the offsets into the section;
 * OffsetOf looks them up afterwards. MuPDF errors jump out of these functions, so what Write
 * allocates is held in variables that its cleanup blocks release.
 */
#include "pdf/signing/AppendedUpdate.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace pdfsign {

namespace {

// Enough of the file at its startxref to tell "xref" from "12 0 obj".
constexpr size_t kSectionHead = 32;

// Keys of a trailer that describe its own section, not the document: each section has its own.
bool SectionKey(fz_context* ctx, pdf_obj* key)
{
    // NewTrailer leaves these out when it copies the old trailer. A Filter or W kept from the
    // previous cross-reference stream, for example, would misdescribe the rows Write lays out,
    // which are not compressed.
    static pdf_obj* const kKeys[] = {PDF_NAME(Type),    PDF_NAME(Size),   PDF_NAME(Prev),
                                     PDF_NAME(XRefStm), PDF_NAME(W),      PDF_NAME(Index),
                                     PDF_NAME(Length),  PDF_NAME(Filter), PDF_NAME(DecodeParms),
                                     PDF_NAME(DL),      PDF_NAME(ID)};
    for (pdf_obj* k : kKeys)
        if (pdf_name_eq(ctx, key, k)) return true;
    return false;
}

__attribute__((format(printf, 3, 4))) void WriteText(fz_context* ctx, fz_output* out,
                                                     const char* format, ...)
{
    char text[64];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // vsnprintf returns the length it would have needed, so 64 or more means the text was cut.
    // That raises an error instead of writing a damaged line.
    if (n < 0 || static_cast<size_t>(n) >= sizeof text)
        fz_throw(ctx, FZ_ERROR_GENERIC, "cannot format the update");
    fz_write_data(ctx, out, text, static_cast<size_t>(n));
}

// The file identifier's second half changes with every update: a digest of what this one adds
// and of when and where it was made.
pdf_obj* NewIdentifier(fz_context* ctx, pdf_document* doc, pdf_obj* previous, fz_buffer* added,
                       int64_t start)
{
    fz_md5 md5;
    fz_md5_init(&md5);
    const std::time_t now = std::time(nullptr);
    fz_md5_update(&md5, reinterpret_cast<const unsigned char*>(&now), sizeof now);
    fz_md5_update(&md5, reinterpret_cast<const unsigned char*>(&start), sizeof start);
    unsigned char* bytes = nullptr;
    // Covers what the buffer holds at this point: objects and table rows for a table, but just the
    // objects for a stream, whose own object is written after the trailer is built.
    const size_t len = fz_buffer_storage(ctx, added, &bytes);
    fz_md5_update(&md5, bytes, len);
    unsigned char digest[16];
    fz_md5_final(&md5, digest);
    pdf_obj* id = pdf_new_array(ctx, doc, 2);
    fz_try(ctx)
    {
        // The first half stays the same from update to update, so an existing one is carried over.
        // Without a usable one both halves become the same new digest.
        pdf_obj* first = pdf_array_get(ctx, previous, 0);
        if (pdf_is_string(ctx, first))
            pdf_array_push(ctx, id, first);
        else
            pdf_array_push_drop(
                ctx, id, pdf_new_string(ctx, reinterpret_cast<char*>(digest), sizeof digest));
        pdf_array_push_drop(ctx, id,
                            pdf_new_string(ctx, reinterpret_cast<char*>(digest), sizeof digest));
    }
    fz_catch(ctx)
    {
        pdf_drop_obj(ctx, id);
        fz_rethrow(ctx);
    }
    return id;
}

// The trailer of the new section: the document's keys, its size, the section before and the
// identifier.
pdf_obj* NewTrailer(fz_context* ctx, pdf_document* doc, int size, fz_buffer* added, int64_t start)
{
    pdf_obj* old = pdf_trailer(ctx, doc);
    pdf_obj* trailer = pdf_new_dict(ctx, doc, 8);
    fz_try(ctx)
    {
        const int n = pdf_dict_len(ctx, old);
        for (int i = 0; i < n; ++i) {
            pdf_obj* key = pdf_dict_get_key(ctx, old, i);
            if (!SectionKey(ctx, key))
                pdf_dict_put(ctx, trailer, key, pdf_dict_get_val(ctx, old, i));
        }
        pdf_dict_put_int(ctx, trailer, PDF_NAME(Size), size);
        pdf_dict_put_int(ctx, trailer, PDF_NAME(Prev), doc->startxref);
        pdf_dict_put_drop(
            ctx, trailer, PDF_NAME(ID),
            NewIdentifier(ctx, doc, pdf_dict_get(ctx, old, PDF_NAME(ID)), added, start));
    }
    fz_catch(ctx)
    {
        pdf_drop_obj(ctx, trailer);
        fz_rethrow(ctx);
    }
    return trailer;
}

// The fewest bytes that hold the value, at least 1: 0 and 255 take 1, 256 takes 2 and 70000 takes
// 3. Stopping at 8 keeps the shift below the 64 bits of the type.
int BytesFor(int64_t value)
{
    int n = 1;
    while (n < 8 && (value >> (8 * n)) != 0)
        ++n;
    return n;
}

// Fills from the last byte back, so 70000 (0x011170) in a width of 3 becomes 01 11 70. A value too
// big for width would lose its high bytes.
void PutBigEndian(unsigned char* at, int64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        at[i] = static_cast<unsigned char>(value & 0xFF);
}

} // namespace

void AppendedUpdate::Release(fz_context* ctx)
{
    fz_free(ctx, m_nums);
    fz_free(ctx, m_offsets);
    fz_free(ctx, m_gens);
    m_gens = nullptr;
    m_nums = nullptr;
    m_offsets = nullptr;
    m_count = 0;
}

bool AppendedUpdate::Plan(fz_context* ctx, pdf_document* doc)
{
    // Write lists a single section of changes, links back to startxref and has no step that
    // encrypts strings or streams, so other documents are turned down before the file is read.
    if (doc->crypt != nullptr || doc->num_incremental_sections != 1 || doc->xref_base != 0 ||
        doc->startxref <= 0 || doc->file == nullptr)
        return false;
    char head[kSectionHead + 1] = {};
    fz_seek(ctx, doc->file, doc->startxref, SEEK_SET);
    const size_t got =
        fz_read(ctx, doc->file, reinterpret_cast<unsigned char*>(head), kSectionHead);
    size_t at = std::strspn(head, " \t\r\n\f");
    if (at >= got) return false;
    if (std::strncmp(head + at, "xref", 4) == 0) {
        m_stream = false;
    } else {
        int num = 0, gen = 0;
        char word[4] = {};
        // The width 3 fits word with its terminator and also stops after obj when the dictionary
        // follows without a space, as in 12 0 obj<<.
        if (std::sscanf(head + at, "%d %d %3s", &num, &gen, word) != 3 ||
            std::strcmp(word, "obj") != 0)
            return false;
        m_stream = true;
    }
    const int len = pdf_xref_len(ctx, doc);
    Release(ctx);
    // A handful of objects changed among thousands: counted first, so that nothing is sized to
    // the whole document.
    int changed = 0;
    for (int num = 1; num < len; ++num) {
        if (!pdf_xref_is_incremental(ctx, doc, num)) continue;
        const pdf_xref_entry* entry = pdf_get_xref_entry(ctx, doc, num);
        // An object changed out of an object stream is written whole like any other.
        if (entry == nullptr || (entry->type != 'n' && entry->type != 'o') || entry->obj == nullptr)
            return false;
        ++changed;
    }
    if (changed == 0) return false;
    // Each result goes straight into its member, so if a later allocation raises an error, Release
    // still finds the earlier ones.
    m_nums = static_cast<int*>(fz_malloc_array(ctx, changed, int));
    m_offsets = static_cast<int64_t*>(fz_malloc_array(ctx, changed, int64_t));
    m_gens = static_cast<int*>(fz_malloc_array(ctx, changed, int));
    // The same test in the same ascending order as the count. That order is what lets Write join
    // neighbours into runs and OffsetOf search by halves.
    for (int num = 1; num < len && m_count < changed; ++num) {
        if (!pdf_xref_is_incremental(ctx, doc, num)) continue;
        const pdf_xref_entry* entry = pdf_get_xref_entry(ctx, doc, num);
        m_nums[m_count] = num;
        // Objects in a stream have generation 0; the entry holds their place in it.
        m_gens[m_count] = entry->type == 'o' ? 0 : entry->gen;
        m_offsets[m_count++] = -1;
    }
    return m_count > 0;
}

fz_buffer* AppendedUpdate::Write(fz_context* ctx, pdf_document* doc, int64_t start)
{
    fz_buffer* buf = fz_new_buffer(ctx, 16 * 1024);
    fz_output* out = nullptr;
    fz_buffer* data = nullptr;
    pdf_obj* dict = nullptr;
    pdf_obj* trailer = nullptr;
    unsigned char* entries = nullptr;
    // These change inside fz_try and are read after a jump; without fz_var the cleanup could see
    // stale values.
    fz_var(out);
    fz_var(data);
    fz_var(dict);
    fz_var(trailer);
    fz_var(entries);
    fz_try(ctx)
    {
        out = fz_new_output_with_buffer(ctx, buf);
        // The last section may end without a line end.
        fz_write_byte(ctx, out, '\n');
        int maxGen = 0;
        for (int i = 0; i < m_count; ++i) {
            const int num = m_nums[i];
            const pdf_xref_entry* entry = pdf_get_xref_entry(ctx, doc, num);
            // Taken just before the object's header, where the cross-reference must point: with
            // start 1000 the first object is at 1001, after the line feed.
            m_offsets[i] = start + fz_tell_output(ctx, out);
            maxGen = m_gens[i] > maxGen ? m_gens[i] : maxGen;
            WriteText(ctx, out, "%d %d obj\n", num, m_gens[i]);
            if (pdf_obj_num_is_stream(ctx, doc, num)) {
                // Kept as it is: encoded as before, its length the bytes written.
                data = pdf_load_raw_stream_number(ctx, doc, num);
                unsigned char* bytes = nullptr;
                const size_t n = fz_buffer_storage(ctx, data, &bytes);
                // A copy, so that setting Length does not alter the document's own object.
                dict = pdf_copy_dict(ctx, entry->obj);
                pdf_dict_put_int(ctx, dict, PDF_NAME(Length), static_cast<int64_t>(n));
                pdf_print_obj(ctx, out, dict, 1, 0);
                fz_write_string(ctx, out, "\nstream\n");
                fz_write_data(ctx, out, bytes, n);
                fz_write_string(ctx, out, "\nendstream");
                pdf_drop_obj(ctx, dict);
                // Set to null at once, or an error in a later object would make fz_always drop it
                // a second time.
                dict = nullptr;
                fz_drop_buffer(ctx, data);
                data = nullptr;
            } else {
                pdf_print_obj(ctx, out, entry->obj, 1, 0);
            }
            fz_write_string(ctx, out, "\nendobj\n\n");
        }
        const int64_t section = start + fz_tell_output(ctx, out);
        const int len = pdf_xref_len(ctx, doc);
        if (!m_stream) {
            fz_write_string(ctx, out, "xref\n");
            for (int i = 0; i < m_count;) {
                int run = 1;
                // Consecutive numbers share one subsection: 4, 5 and 9 give the headers 4 2 and 9
                // 1.
                while (i + run < m_count && m_nums[i + run] == m_nums[i] + run)
                    ++run;
                WriteText(ctx, out, "%d %d\n", m_nums[i], run);
                // A table row has a fixed 20 bytes, since readers reach rows by position: 10
                // digits, space, 5 digits, space, n, space and line feed.
                for (int k = i; k < i + run; ++k)
                    WriteText(ctx, out, "%010lld %05d n \n", static_cast<long long>(m_offsets[k]),
                              m_gens[k]);
                i += run;
            }
            trailer = NewTrailer(ctx, doc, len, buf, start);
            fz_write_string(ctx, out, "\ntrailer\n");
            pdf_print_obj(ctx, out, trailer, 1, 0);
            fz_write_byte(ctx, out, '\n');
        } else {
            // The stream lists itself as the last object, one past the document's.
            const int self = len;
            // The section comes after the objects, so its offset is the largest and its width fits
            // every row. With section 70000 and generations of 0, w2 is 3, w3 is 1 and a row takes
            // 5 bytes.
            const int w2 = BytesFor(section);
            const int w3 = BytesFor(maxGen);
            const int width = 1 + w2 + w3;
            const int rows = m_count + 1;
            entries =
                static_cast<unsigned char*>(fz_malloc(ctx, static_cast<size_t>(rows) * width));
            trailer = NewTrailer(ctx, doc, len + 1, buf, start);
            pdf_dict_put(ctx, trailer, PDF_NAME(Type), PDF_NAME(XRef));
            pdf_obj* w = pdf_dict_put_array(ctx, trailer, PDF_NAME(W), 3);
            pdf_array_push_int(ctx, w, 1);
            pdf_array_push_int(ctx, w, w2);
            pdf_array_push_int(ctx, w, w3);
            pdf_obj* index = pdf_dict_put_array(ctx, trailer, PDF_NAME(Index), 2);
            for (int i = 0; i < rows;) {
                const int first = i < m_count ? m_nums[i] : self;
                int run = 1;
                // The stream's own row counts as one more number. With objects 4, 5 and 9 and self
                // 10 the Index becomes 4 2 9 2.
                while (i + run < rows &&
                       (i + run < m_count ? m_nums[i + run] : self) == first + run)
                    ++run;
                pdf_array_push_int(ctx, index, first);
                pdf_array_push_int(ctx, index, run);
                i += run;
            }
            for (int i = 0; i < rows; ++i) {
                unsigned char* row = entries + static_cast<size_t>(i) * width;
                row[0] = 1;
                PutBigEndian(row + 1, i < m_count ? m_offsets[i] : section, w2);
                PutBigEndian(row + 1 + w2, i < m_count ? m_gens[i] : 0, w3);
            }
            pdf_dict_put_int(ctx, trailer, PDF_NAME(Length), static_cast<int64_t>(rows) * width);
            WriteText(ctx, out, "%d 0 obj\n", self);
            // The trailer doubles as the stream's dictionary. It names no Filter, so the rows
            // follow as they are.
            pdf_print_obj(ctx, out, trailer, 1, 0);
            fz_write_string(ctx, out, "\nstream\n");
            fz_write_data(ctx, out, entries, static_cast<size_t>(rows) * width);
            fz_write_string(ctx, out, "\nendstream\nendobj\n\n");
        }
        WriteText(ctx, out, "startxref\n%lld\n%%%%EOF\n", static_cast<long long>(section));
        fz_close_output(ctx, out);
    }
    fz_always(ctx)
    {
        fz_free(ctx, entries);
        pdf_drop_obj(ctx, trailer);
        pdf_drop_obj(ctx, dict);
        fz_drop_buffer(ctx, data);
        fz_drop_output(ctx, out);
    }
    fz_catch(ctx)
    {
        fz_drop_buffer(ctx, buf);
        fz_rethrow(ctx);
    }
    return buf;
}

int64_t AppendedUpdate::OffsetOf(int num) const
{
    // Finds the first entry not below num. Among 4, 5 and 9, asking for 7 ends at 9, which
    // differs, so the answer is -1. A planned object also gives -1 until Write has placed it.
    int lo = 0, hi = m_count;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (m_nums[mid] < num)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < m_count && m_nums[lo] == num ? m_offsets[lo] : -1;
}

} // namespace pdfsign
