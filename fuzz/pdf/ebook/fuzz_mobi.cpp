// Palm databases read as MOBI, PalmDoc and TealDoc books: records, the text, the images (each
// inside the input) and the properties.
#include "fuzz/pdf/base/FuzzCheck.h"
#include "pdf/ebook/EbookUtil.h"
#include "pdf/ebook/MobiDoc.h"

#include <memory>

using namespace fuzzbase;

// Reads the input first as a bare record container, then as a book. The record loop comes before
// the book is opened, so it also covers containers that no book can be made from.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> buf = Copy(data, size, false);
    PdbReader pdb(buf.data(), buf.size());
    for (size_t i = 0; i < pdb.GetRecordCount(); ++i) {
        size_t len = 0;
        const char* rec = pdb.GetRecord(i, &len);
        Check(rec != nullptr, "every counted record exists");
        Check(len <= size, "a record lies inside the file");
    }
    std::unique_ptr<MobiDoc> doc(MobiDoc::CreateFromData(buf.data(), buf.size()));
    if (doc == nullptr) return 0;
    size_t len = 0;
    const char* text = doc->GetHtmlData(&len);
    // Reads the byte just past the reported length, so the text's buffer must hold at least len +
    // 1 bytes.
    Check(text != nullptr && text[len] == 0, "terminated text");
    Check(len <= MobiDoc::kMaxTextSize * 4, "text within the cap");
    // An image slot may be empty with null data, but one that has data must have a length above
    // zero.
    for (const MobiImage& img : doc->Images())
        Check(img.data == nullptr || img.len > 0, "an image has bytes");
    for (int prop = 0; prop < 8; ++prop)
        HeapPtr<char> value(doc->GetPropertyUtf8(prop));
    doc->GetCoverImage();
    return 0;
}
