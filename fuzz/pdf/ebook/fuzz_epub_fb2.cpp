// EPUB and FictionBook loading from an archive in memory (minizip reading through file
// functions over the input), with the image lookups a formatter makes.
#include "fuzz/pdf/base/FuzzCheck.h"
#include "pdf/ebook/EbookDoc.h"

#include <memory>

using namespace fuzzbase;

// Takes the same bytes three ways: as a plain archive whose entries are listed and read, then as
// an EPUB, then as a FictionBook. Each loader is tried whatever the others made of the input, and
// a null result just skips its block.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> buf = Copy(data, size, false);
    {
        ZipFile zip(buf.data(), buf.size());
        // The cap of 64 keeps an archive with a long listing from making one run slow.
        for (size_t i = 0; i < zip.GetFileCount() && i < 64; ++i) {
            // Any valid index will do, since an archive may list the same name twice and the
            // lookup need not return i.
            Check(zip.GetFileIndex(zip.GetFileName(i)) >= 0, "a listed name is found");
            size_t len = 0;
            char* entry = zip.GetFileData(i, &len);
            // Two zero bytes must follow the data, so an entry also ends properly when read as
            // 16-bit text.
            Check(entry == nullptr || (entry[len] == 0 && entry[len + 1] == 0), "terminated");
            std::free(entry);
        }
    }
    if (std::unique_ptr<EpubDoc> epub(EpubDoc::CreateFromData(buf.data(), buf.size())); epub) {
        size_t len = 0;
        Check(epub->GetHtmlData(&len) != nullptr && len > 0, "a loaded book has text");
        for (size_t i = 0; i < epub->ImageCount() && i < 64; ++i) {
            const char* name = epub->ImageAt(i)->name;
            epub->GetImageData(name, nullptr);
            // Also tries a relative path that climbs a folder, with the image's own name as the
            // second argument.
            epub->GetImageData("../images/a.png", name);
        }
    }
    if (std::unique_ptr<Fb2Doc> fb2(Fb2Doc::CreateFromData(buf.data(), buf.size())); fb2) {
        size_t len = 0;
        Check(fb2->GetHtmlData(&len) != nullptr && len > 0, "a loaded book has text");
        if (fb2->GetCoverImage() != nullptr) fb2->GetImageData(fb2->GetCoverImage());
    }
    return 0;
}
