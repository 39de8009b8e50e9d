// A PDF engine that never draws (as the command-line info does) over arbitrary bytes: the text
// and the elements of its first pages come without a crash, a hang or a sanitizer report, with
// its Type 1 fonts read for their metrics alone.
#include "pdf/engine/PdfEngine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

constexpr int kPagesRead = 3;

void Check(bool condition)
{
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 18)) return 0;
    std::unique_ptr<PdfEngineImpl> engine(
        static_cast<PdfEngineImpl*>(PdfEngine::CreateFromBuffer(data, size, nullptr)));
    if (!engine) return 0;
    engine->SetPagesUndrawn();
    for (int pageNo = 1; pageNo <= std::min(engine->PageCount(), kPagesRead); ++pageNo) {
        RectI* coords = nullptr;
        WCHAR* text = engine->ExtractPageText(pageNo, u"\n", &coords);
        Check((text == nullptr) == (coords == nullptr));
        free(text);
        free(coords);
        std::unique_ptr<Vec<PageElement*>> elements(engine->GetElements(pageNo));
        for (size_t i = 0; elements && i < elements->Size(); ++i) {
            std::unique_ptr<PageElement> el(elements->At(i));
            free(el->GetValue());
        }
    }
    return 0;
}
