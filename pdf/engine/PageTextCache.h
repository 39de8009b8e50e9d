// The page texts and character boxes a display model reads, each page extracted once: the window
// thread and the find thread may ask for the same page at the same time.
#pragma once

#include "pdf/engine/DisplayModel.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

class PageTextCache : public PageTextSource {
public:
    // The engine is not owned and must outlive the cache.
    explicit PageTextCache(BaseEngine* engine);
    PageTextCache(const PageTextCache&) = delete;
    PageTextCache& operator=(const PageTextCache&) = delete;

    // An empty text (not null) for a page without text, null only for a page out of range.
    const WCHAR* GetData(int pageNo, int* lenOut = nullptr, RectI** coordsOut = nullptr) override;
    bool HasData(int pageNo) override;

private:
    struct FreeC {
        void operator()(void* p) const { std::free(p); }
    };
    struct PageText {
        std::unique_ptr<WCHAR[], FreeC> text;
        std::unique_ptr<RectI[], FreeC> coords;
        int len = 0;
    };

    BaseEngine* const engine;
    std::mutex lock;
    std::vector<PageText> pages;
};
