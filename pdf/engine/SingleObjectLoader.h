// Objects read one by one out of object streams. MuPDF parses every object of an object stream
// to reach one of them; opening a large document and signing a page of it need a dozen objects
// scattered over as many streams of a hundred objects each.
#pragma once

#include <mupdf/pdf.h>
#include <vector>

class SingleObjectLoader {
public:
    SingleObjectLoader(fz_context* ctx, pdf_document* doc) : m_ctx(ctx), m_doc(doc) {}
    ~SingleObjectLoader();
    SingleObjectLoader(const SingleObjectLoader&) = delete;
    SingleObjectLoader& operator=(const SingleObjectLoader&) = delete;

    // `obj` resolved, the object it refers to loaded alone when it lies in an object stream that
    // MuPDF has not read yet (and as MuPDF would load it otherwise). Throws as MuPDF does.
    pdf_obj* Resolve(pdf_obj* obj);

private:
    struct Stream {
        int num = 0;
        fz_buffer* data = nullptr;
        int64_t first = 0;
        std::vector<int> numbers;     // as listed
        std::vector<int64_t> offsets; // from `first`, increasing
    };

    void LoadAlone(int num);
    const Stream* StreamNumbered(int num);

    fz_context* m_ctx;
    pdf_document* m_doc;
    std::vector<Stream> m_streams;
    std::vector<int> m_refused; // streams left to MuPDF
};

// Loads what opening a document reads first (the catalogue, the page tree's root and the name
// dictionary) one object at a time, before MuPDF reads them by whole streams to count the pages.
// Nothing changes for MuPDF but the time: a failure leaves the rest to MuPDF, and the objects of
// an encrypted file are left to it.
void PreloadOpeningObjects(fz_context* ctx, pdf_document* doc);
