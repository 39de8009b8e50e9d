// The page text cache over an engine that counts its extractions.
#include "pdf/engine/PageTextCache.h"

#include "tests/pdf/engine/CountingEngine.h"
#include "tests/pdf/engine/DisplayModelFixture.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(PageTextCache, ExtractsEachPageOnceAndKeepsIt)
{
    CountingEngine engine(Pages(3, 100, 100));
    engine.emptyPage = 3;
    PageTextCache cache(&engine);

    EXPECT_FALSE(cache.HasData(1));
    int len = -1;
    RectI* coords = nullptr;
    const WCHAR* text = cache.GetData(1, &len, &coords);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"A1");
    EXPECT_EQ(len, 2);
    ASSERT_NE(coords, nullptr);
    EXPECT_EQ(coords[1].x, 11);
    EXPECT_TRUE(cache.HasData(1));

    // The second read is served from the cache: the same pointers, no new extraction.
    int len2 = -1;
    RectI* coords2 = nullptr;
    EXPECT_EQ(cache.GetData(1, &len2, &coords2), text);
    EXPECT_EQ(coords2, coords);
    EXPECT_EQ(len2, 2);
    EXPECT_EQ(engine.extractions, 1);

    // A page without text reads as empty and is not extracted again.
    const WCHAR* none = cache.GetData(3, &len);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_TRUE(cache.HasData(3));
    cache.GetData(3);
    EXPECT_EQ(engine.extractions, 2);

    // Pages outside the document are refused without asking the engine.
    for (int pageNo : {0, -1, 4}) {
        SCOPED_TRACE(pageNo);
        EXPECT_EQ(cache.GetData(pageNo, &len, &coords), nullptr);
        EXPECT_EQ(len, 0);
        EXPECT_EQ(coords, nullptr);
        EXPECT_FALSE(cache.HasData(pageNo));
    }
    EXPECT_EQ(engine.extractions, 2);
}

TEST(PageTextCache, TwoThreadsAskingForOnePageExtractItOnce)
{
    CountingEngine engine(Pages(1, 100, 100));
    engine.extractDelay = std::chrono::milliseconds(100);
    PageTextCache cache(&engine);

    const WCHAR* seen[2] = {};
    std::thread other([&] { seen[1] = cache.GetData(1); });
    seen[0] = cache.GetData(1);
    other.join();

    EXPECT_EQ(engine.extractions, 1);
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
}

TEST(PageTextCache, ServesTheDisplayModelsTextInRegion)
{
    auto* engine = new CountingEngine(Pages(1, 100, 100));
    DisplayModel dm(engine, kEngineTypePdf, nullptr);
    dm.SetTextCache(new PageTextCache(engine));
    WCHAR* text = dm.GetTextInRegion(1, RectD{0, 0, 11, 10});
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"A");
    free(text);
}

} // namespace
