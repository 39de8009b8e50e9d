// A PDF engine over arbitrary bytes: it opens or refuses them without a crash, a hang or a
// sanitizer report, and everything it reads of an opened document stays inside it.
#include "pdf/base/StrUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/RenderedBitmap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

constexpr float kThumbnailZoom = 0.25f;

// An empty password once, then nothing: encrypted seeds with an empty user password open.
class EmptyPasswordUI : public PasswordUI {
public:
    WCHAR* GetPassword(const WCHAR*, unsigned char*, unsigned char*, bool*) override
    {
        if (m_asked++ > 0) return nullptr;
        WCHAR* empty = static_cast<WCHAR*>(calloc(1, sizeof(WCHAR)));
        return empty;
    }

private:
    int m_asked = 0;
};

void Check(bool condition)
{
    if (!condition) std::abort();
}

void WalkDest(PageDestination* dest, int pageCount)
{
    if (dest == nullptr) return;
    int pageNo = dest->GetDestPageNo();
    Check(pageNo >= 0);
    if (dest->GetDestType() == DestKind::GoToPosition) Check(pageNo <= pageCount);
    dest->GetDestRect();
    free(dest->GetDestValue());
    free(dest->GetDestName());
}

void Walk(PdfEngineImpl* engine)
{
    int pageCount = engine->PageCount();
    Check(pageCount > 0);
    for (int pageNo = 1; pageNo <= pageCount; ++pageNo) {
        engine->PageMediabox(pageNo);
        free(engine->GetPageLabel(pageNo));
        engine->LoadPage(pageNo);
        std::unique_ptr<Vec<PageElement*>> elements(engine->GetElements(pageNo));
        for (size_t i = 0; elements && i < elements->Size(); ++i) {
            std::unique_ptr<PageElement> el(elements->At(i));
            Check(el->GetPageNo() == pageNo);
            free(el->GetValue());
            WalkDest(el->AsDestination(), pageCount);
        }
    }
    Check(engine->GetPdfPage(0, false, true) == nullptr);
    Check(engine->GetPdfPage(pageCount + 1, false, true) == nullptr);
    std::unique_ptr<DocTocItem> toc(engine->GetTocTree());
    Check(static_cast<bool>(toc) == engine->HasTocTree());
    std::unique_ptr<PageDestination> named(engine->GetNamedDest(u"a"));
    if (named) Check(named->GetDestPageNo() >= 1 && named->GetDestPageNo() <= pageCount);
    for (int id = 0; id <= static_cast<int>(DocProperty::PdfFileStructure); ++id)
        free(engine->GetProperty(static_cast<DocProperty>(id)));
    engine->PreferredLayout();
    engine->CheckPageRefs(true);
    for (PdfSignature* sig : *engine->GetBlankSignatures())
        Check(static_cast<int>(sig->GetRevisionSize()) <= 0);
    for (PdfSignature* sig : *engine->GetSignedSignatures())
        Check(static_cast<int>(sig->GetRevisionSize()) > 0);
    size_t len = 0;
    free(engine->GetFileData(&len));
    // The first page drawn small: what a thumbnail asks of the renderer.
    std::unique_ptr<RenderedBitmap> bmp(engine->RenderBitmap(1, kThumbnailZoom, 0));
    if (bmp) Check(bmp->Size().dx > 0 && bmp->Size().dy > 0);
}

// Page 1's text has a rectangle for each character, and the element under the centre of each
// listed element is asked for.
void WalkPageText(PdfEngineImpl* engine)
{
    RectI* coords = nullptr;
    WCHAR* text = engine->ExtractPageText(1, u"\n", &coords);
    Check((text == nullptr) == (coords == nullptr));
    for (size_t i = 0; text != nullptr && text[i] != 0; ++i)
        Check(coords[i].dx >= 0 && coords[i].dy >= 0);
    free(text);
    free(coords);
    std::unique_ptr<Vec<PageElement*>> elements(engine->GetElements(1));
    for (size_t i = 0; elements && i < elements->Size(); ++i) {
        std::unique_ptr<PageElement> el(elements->At(i));
        RectD r = el->GetRect();
        std::unique_ptr<PageElement> hit(
            engine->GetElementAtPos(1, PointD{r.x + r.dx / 2, r.y + r.dy / 2}));
        if (hit) free(hit->GetValue());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 18)) return 0;
    EmptyPasswordUI ui;
    std::unique_ptr<PdfEngineImpl> engine(
        static_cast<PdfEngineImpl*>(PdfEngine::CreateFromBuffer(data, size, &ui)));
    if (!engine) return 0;
    Walk(engine.get());
    WalkPageText(engine.get());
    std::unique_ptr<BaseEngine> clone(engine->Clone());
    Check(clone && clone->PageCount() == engine->PageCount());
    return 0;
}
