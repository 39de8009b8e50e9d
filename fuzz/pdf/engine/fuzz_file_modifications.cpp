// Reads the input as a marks' side file (they travel with documents), then writes the marks it
// gave back and reads that text again: every mark must come back as it was.
#include "pdf/engine/FileModifications.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Terminated by three zero bytes: two for a UTF-16 text of any length.
    std::vector<char> text(data, data + size);
    text.insert(text.end(), 3, '\0');
    std::unique_ptr<Vec<PageAnnotation>> list(ParseFileModifications(text.data()));
    std::unique_ptr<Vec<PageAnnotation>> sized(ParseFileModifications(text.data(), size));
    if (!list) return 0;
    SYSTEMTIME now{};
    size_t len = 0;
    char* written = FormatFileModifications(u"/docs/fuzz.pdf", *list, now, 1, &len);
    std::unique_ptr<Vec<PageAnnotation>> back(ParseFileModifications(written, len));
    std::free(written);
    if (!back || back->Size() != list->Size()) std::abort();
    for (size_t i = 0; i < list->Size(); i++) {
        const PageAnnotation& a = list->At(i);
        const PageAnnotation& b = back->At(i);
        if (a.type != b.type || a.pageNo != b.pageNo || a.rect.x != b.rect.x ||
            a.rect.y != b.rect.y || a.rect.dx != b.rect.dx || a.rect.dy != b.rect.dy ||
            std::memcmp(&a.color, &b.color, sizeof a.color) != 0)
            std::abort();
    }
    return 0;
}
