/*
 * Extracts a page's text and character boxes on first request and keeps them until the cache goes,
 * so the pointers handed out stay valid that long. One mutex guards the pages and is held during
 * extraction, so a second thread asking for the same page waits and then finds it ready.
 */
#include "pdf/engine/PageTextCache.h"

// Without an engine there are no pages, and GetData returns before it would use the pointer.
PageTextCache::PageTextCache(BaseEngine* engine)
    : engine(engine), pages(static_cast<size_t>(engine != nullptr ? engine->PageCount() : 0))
{
}

const WCHAR* PageTextCache::GetData(int pageNo, int* lenOut, RectI** coordsOut)
{
    std::lock_guard<std::mutex> guard(lock);
    if (pageNo < 1 || static_cast<size_t>(pageNo) > pages.size()) {
        if (lenOut != nullptr) *lenOut = 0;
        if (coordsOut != nullptr) *coordsOut = nullptr;
        return nullptr;
    }
    PageText& page = pages[static_cast<size_t>(pageNo - 1)];
    if (!page.text) {
        RectI* coords = nullptr;
        WCHAR* text = engine->ExtractPageText(pageNo, u"\n", &coords, RenderUsage::View);
        page.coords.reset(coords);
        if (text == nullptr) {
            // Remembered as empty, so a page without text is not extracted again.
            text = static_cast<WCHAR*>(std::calloc(1, sizeof(WCHAR)));
        }
        page.text.reset(text);
        page.len = 0;
        // Null here means that even the empty text could not be allocated; the next call extracts
        // again.
        if (page.text) {
            while (page.text[static_cast<size_t>(page.len)] != 0)
                ++page.len;
        }
    }
    if (lenOut != nullptr) *lenOut = page.len;
    if (coordsOut != nullptr) *coordsOut = page.coords.get();
    return page.text.get();
}

bool PageTextCache::HasData(int pageNo)
{
    std::lock_guard<std::mutex> guard(lock);
    return pageNo >= 1 && static_cast<size_t>(pageNo) <= pages.size() &&
           pages[static_cast<size_t>(pageNo - 1)].text != nullptr;
}
