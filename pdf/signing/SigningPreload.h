// What signing a page reads, loaded ahead one object at a time.
#pragma once

#include <mupdf/pdf.h>

namespace pdfsign {

// Loads what signing page `pageNo` reads (the page tree down to the page, the page's annotations,
// the form and its fields) one object at a time, before MuPDF reads them by whole streams.
// Nothing changes for MuPDF but the time: a failure leaves the rest to MuPDF.
void PreloadSigningObjects(fz_context* ctx, pdf_document* doc, int pageNo);

} // namespace pdfsign
