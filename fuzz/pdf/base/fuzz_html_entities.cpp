// Both entity resolvers on arbitrary text: the resolved text is never longer than its input.
#include "fuzz/pdf/base/FuzzCheck.h"
#include "pdf/base/HtmlPullParser.h"
#include "pdf/base/StrUtil.h"

#include <cstdlib>
#include <cstring>

using namespace fuzzbase;

// Runs one zero-terminated copy of the input through both forms of the narrow resolver, then
// through the wide one under two code pages, measuring each result against its input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput) return 0;
    std::vector<char> buf = Copy(data, size, true);
    const char* s = buf.data();

    char* inPlace = ResolveHtmlEntities(s, s + size, nullptr);
    Check(inPlace != nullptr, "a result");
    // The resolver may hand back its own input pointer. Only a different pointer is a heap block
    // to free, as s belongs to buf.
    if (inPlace != s) {
        Check(std::strlen(inPlace) <= size, "UTF-8 result no longer than the input");
        std::free(inPlace);
    }
    char* copy = ResolveHtmlEntities(s, size);
    Check(copy != nullptr && std::strlen(copy) <= size, "copy no longer than the input");
    std::free(copy);

    for (UINT cp : {65001u, 1252u}) {
        WCHAR* wide = DecodeHtmlEntitiesToWide(s, cp);
        if (wide == nullptr) continue;
        WCHAR* plain = str::ToWide(s, cp);
        // For "&amp;" the plain conversion has 5 units and the decoded "&" has 1.
        Check(str::Len(wide) <= str::Len(plain), "wide result no longer than the converted input");
        std::free(plain);
        std::free(wide);
    }
    return 0;
}
