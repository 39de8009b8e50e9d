// The update a signature adds to a file, written without MuPDF's save: the objects the document
// changed since it was opened, then a cross-reference section of the same kind as the file's last
// one (a table after a table, a stream after a stream) whose trailer points back at it. The
// original bytes are neither copied through the library nor compared; the caller appends the
// update to a copy of them.
#pragma once

#include "pdf/engine/Fitz.h"

#include <cstdint>

namespace pdfsign {

// Lives across MuPDF's error jumps, which run no destructors: its owner releases it in the
// fz_always of the same fz_try.
class AppendedUpdate {
public:
    AppendedUpdate() = default;
    AppendedUpdate(const AppendedUpdate&) = delete;
    AppendedUpdate& operator=(const AppendedUpdate&) = delete;
    void Release(fz_context* ctx);

    // Whether the document's changes can be written this way: unencrypted, with one section of
    // changes that holds only objects in use (no freed ones), after a file that ends in a
    // cross-reference section at its startxref. False leaves the general save to do it. Raises
    // MuPDF errors.
    bool Plan(fz_context* ctx, pdf_document* doc);
    // The update for a file whose first `start` bytes are the document's (Plan first); the caller
    // drops the buffer. Raises MuPDF errors.
    fz_buffer* Write(fz_context* ctx, pdf_document* doc, int64_t start);
    // Where Write put object num in the file; -1 for an object it did not write.
    int64_t OffsetOf(int num) const;

private:
    int* m_nums = nullptr; // ascending
    int64_t* m_offsets = nullptr;
    int* m_gens = nullptr;
    int m_count = 0;
    bool m_stream = false; // the last section is a cross-reference stream
};

} // namespace pdfsign
