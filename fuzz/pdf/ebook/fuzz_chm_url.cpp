// The CHM engine's URL path on arbitrary URLs, as the browser hands them over (UTF-16, the input's
// bytes taken in pairs): the escapes decoded in place, the page found for a completed document and
// the object read for a request, over a chmcmd book whose names are Japanese. The decoder is
// checked against its definition: it never lengthens the text, reports what it removed, and gives
// back any text whose UTF-8 bytes were all escaped.
#include "fuzz/pdf/base/FuzzCheck.h"
#include "pdf/base/StrUtil.h"
#include "pdf/engine/ChmEngine.h"
#include "platform/core/StringConv.h"

#include <cstdio>
#include <memory>
#include <string>

using namespace fuzzbase;

namespace {

ChmEngine* g_engine = nullptr;

bool IsWellFormed(const std::u16string& s)
{
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] >= 0xDC00 && s[i] <= 0xDFFF) return false;
        if (s[i] >= 0xD800 && s[i] <= 0xDBFF) {
            if (i + 1 == s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_engine = ChmEngine::CreateFromFile(Utf8ToUtf16String(ZELVANE_FUZZ_CHM_BOOK).c_str());
    Check(g_engine != nullptr, "the book opens");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::u16string url;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (c == 0) break;
        url += c;
    }

    std::u16string decoded = url;
    const size_t removed = str::UrlDecodeInPlace(decoded.data());
    // An escaped zero ends the text early: what is left reaches at most the count kept.
    const size_t left = std::char_traits<char16_t>::length(decoded.c_str());
    Check(removed <= url.size() && left <= url.size() - removed,
          "the count removed is the text's loss");

    if (IsWellFormed(url)) {
        std::u16string escaped;
        for (unsigned char b : Utf16ToUtf8String(url)) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", b);
            escaped += Utf8ToUtf16String(hex);
        }
        str::UrlDecodeInPlace(escaped.data());
        Check(std::u16string(escaped.c_str()) == url, "escaped UTF-8 decodes to its text");
    }

    auto* html = dynamic_cast<HtmlWindowCallback*>(g_engine);
    size_t len = 0;
    const unsigned char* object = html->GetDataForUrl(url.c_str(), &len);
    Check(object != nullptr || len == 0, "no object, no length");
    html->OnDocumentComplete(url.c_str());
    const int page = g_engine->CurrentPageNo();
    Check(page >= 1 && page <= g_engine->PageCount(), "the page is one of the book's");
    return 0;
}
