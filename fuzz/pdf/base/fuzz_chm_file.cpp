// Whole CHM archives through the reader: the container check, chmlib's open, the system and
// window records, the contents and index files, and reads of the objects a book names (the
// seeds' pages are in the LZX section, so reads go through chmlib's decoder). The bytes are
// handed over as a file in memory, as chmlib opens files by path.
#include "fuzz/pdf/base/FuzzCheck.h"
#include "pdf/base/ChmDoc.h"
#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"

#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace fuzzbase;

namespace {

class CountingVisitor : public EbookTocVisitor {
public:
    void Visit(const WCHAR* name, const WCHAR* url, int level) override
    {
        Check(name != nullptr && level >= 1, "a contents entry without a name or level");
        if (url != nullptr && urls.size() < kMaxPages) {
            char* utf8 = str::ToUtf8(url);
            if (utf8 != nullptr) urls.emplace_back(std::string("/") + utf8);
            std::free(utf8);
        }
    }
    // The pages the contents name, read too: in a section of several LZX frames they lie in
    // different frames.
    static constexpr size_t kMaxPages = 8;
    std::vector<std::string> urls;
};

void ReadWhole(ChmDoc& doc, const char* path)
{
    if (path == nullptr) return;
    size_t len = 0;
    unsigned char* data = doc.GetData(path, &len);
    if (data != nullptr) {
        Check(len <= ChmDoc::kMaxObjectSize && data[len] == 0, "an object past its bounds");
        std::free(data);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput) return 0;
    int fd = memfd_create("chm", 0);
    if (fd < 0) return 0;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        WCHAR* wide = str::ToWide(path, CP_UTF8);
        ChmDoc* doc = ChmDoc::CreateFromFile(wide);
        if (doc != nullptr) {
            CountingVisitor visitor;
            doc->ParseToc(&visitor, doc->tocPath, false);
            doc->ParseToc(&visitor, doc->indexPath, true);
            for (const char* p : {static_cast<const char*>(doc->homePath), "/#STRINGS", "/#TOPICS",
                                  "/#URLSTR", "/a.htm", "/b.htm", "/$WWKeywordLinks/BTree"})
                ReadWhole(*doc, p);
            for (const std::string& url : visitor.urls)
                ReadWhole(*doc, url.c_str());
            delete doc;
        }
        std::free(wide);
    }
    close(fd);
    return 0;
}
