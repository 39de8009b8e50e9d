// The readers' text helpers on arbitrary bytes, the first byte choosing: DecodeTextToUtf8 (with
// and without the XML declaration), NormalizeUrl (the rest cut in two at the first zero byte:
// url and base), DecodeBase64Text.
#include "fuzz/pdf/base/FuzzCheck.h"
#include "pdf/base/StrUtil.h"
#include "pdf/ebook/EbookDoc.h"
#include "pdf/ebook/EbookUtil.h"

using namespace fuzzbase;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    uint8_t which = data[0] % 4;
    std::vector<char> buf = Copy(data + 1, size - 1, true);
    size_t len = size - 1;
    switch (which) {
    case 0:
    case 1: {
        HeapPtr<char> out(DecodeTextToUtf8(buf.data(), len, which == 1));
        break;
    }
    case 2: {
        const char* url = buf.data();
        size_t urlLen = std::strlen(url);
        const char* base = urlLen < len ? url + urlLen + 1 : "";
        HeapPtr<char> out(NormalizeUrl(url, base));
        Check(out != nullptr, "a URL always resolves");
        break;
    }
    default: {
        size_t outLen = 0;
        HeapPtr<char> out(DecodeBase64Text(buf.data(), len, &outLen));
        Check(out == nullptr || outLen <= len / 4 * 3 + len % 4, "output within its bound");
        break;
    }
    }
    return 0;
}
