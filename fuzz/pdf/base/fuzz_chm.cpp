// The CHM reader's parsers of archive objects on arbitrary bytes (the archive container itself
// is chmlib's), the first byte choosing: the "/#SYSTEM" records; the "/#WINDOWS" entries over a
// "/#STRINGS" table (the rest cut in two at its middle); the contents and the index file. Every
// text found must be zero-terminated within a copy of its own, and every visit a named entry at
// a level from 1.
#include "fuzz/pdf/base/FuzzCheck.h"
#include "pdf/base/ChmDoc.h"
#include "pdf/base/StrUtil.h"

using namespace fuzzbase;

namespace {

class CheckingVisitor : public EbookTocVisitor {
public:
    void Visit(const WCHAR* name, const WCHAR* url, int level) override
    {
        Check(name != nullptr, "an entry without a name");
        Check(level >= 1, "a level below 1");
        str::Len(name);
        if (url != nullptr) str::Len(url);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    uint8_t which = data[0] % 5;
    const auto* rest = reinterpret_cast<const unsigned char*>(data + 1);
    size_t len = size - 1;
    ChmDoc doc;
    switch (which) {
    case 0: doc.ParseSystemData(rest, len); break;
    case 1: doc.ParseWindowsData(rest, len / 2, rest + len / 2, len - len / 2); break;
    default: {
        static const UINT kCodepages[] = {0, 1252, 1251};
        doc.codepage = kCodepages[which - 2];
        std::vector<char> text = Copy(data + 1, len, true);
        CheckingVisitor visitor;
        doc.ParseTocText(&visitor, text.data(), len, which % 2 == 0);
        break;
    }
    }
    for (const char* s : {doc.title, doc.tocPath, doc.indexPath, doc.homePath, doc.creator})
        if (s != nullptr) Check(str::Len(s) > 0, "an empty text kept");
    return 0;
}
