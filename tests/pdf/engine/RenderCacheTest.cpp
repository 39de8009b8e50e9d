// The render cache and its thread over an engine whose renders are counted and can be held.
// Twenty 100 x 100 pages in one column at one pixel per point, with a 800 x 600 view: the first
// pages are on screen, page 15 is far from it.
#include "pdf/engine/RenderCache.h"

#include "pdf/engine/GdiPlusDevice.h"
#include "platform/ui/Automation.h"
#include "tests/pdf/engine/CountingEngine.h"
#include "tests/pdf/engine/DisplayModelFixture.h"

#include <algorithm>
#include <atomic>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>

namespace {

// Page p starts at y = 8 + (p - 1) x 111, so page 15 starts at 8 + 14 x 111 = 1562, well below the
// 600 pixel high view. Raising the view height or shrinking the pages could bring it on screen and
// break the tests that rely on its distance.
constexpr int kFarPage = 15;

// Counts how a request with a callback ended: a bitmap means it was rendered, a null that it was
// dropped or aborted. Tests check both counts, because a request must be answered exactly once.
struct Received : RenderingCallback {
    void Callback(RenderedBitmap* bmp) override
    {
        // The answer may come from the render thread while the test thread reads the counts, so
        // every access takes the lock.
        std::lock_guard<std::mutex> guard(lock);
        if (bmp != nullptr) {
            bitmaps++;
            // The bitmap belongs to the callback once it is handed over. Without this delete each
            // rendered picture would leak.
            delete bmp;
        } else {
            nulls++;
        }
    }
    int Bitmaps()
    {
        std::lock_guard<std::mutex> guard(lock);
        return bitmaps;
    }
    int Nulls()
    {
        std::lock_guard<std::mutex> guard(lock);
        return nulls;
    }
    std::mutex lock;
    int bitmaps = 0;
    int nulls = 0;
};

class RenderCacheTest : public testing::Test {
protected:
    // Members are initialised in the order they are declared, which must stay engine, dm, cache:
    // Make needs the engine, and dm owns it from then on.
    RenderCacheTest()
        : engine(new CountingEngine(Pages(20, 100, 100))),
          dm(Make(engine, DM_CONTINUOUS, SizeI{800, 600}, 100.0f)),
          cache(std::make_unique<RenderCache>(SizeI{800, 600}))
    {
    }
    ~RenderCacheTest() override
    {
        // The cache may still point at the model: it goes first.
        engine->Hold(false);
        cache.reset();
    }

    // Asks for the whole page as a rectangle with a callback and no tile. Such a request goes
    // through the same queue as the tiles, but its picture goes to cb instead of the cache, and
    // PendingAge knows it under kNoTile.
    bool RenderAt(int pageNo, Received* cb)
    {
        RectD whole{0, 0, 100, 100};
        return cache->Render(dm.get(), pageNo, 0, 1.0f, nullptr, &whole, cb);
    }
    // Puts an entry straight into the cache, past the queue and the thread, so a test decides
    // exactly what is stored and in which order. The 1 x 1 bitmap has no GDI handle: these entries
    // are for looking up, not for painting.
    void Store(int pageNo, PageTile tile, float zoom = 1.0f, int rotation = 0,
               DisplayModel* model = nullptr)
    {
        PageRenderRequest req;
        req.dm = model != nullptr ? model : dm.get();
        req.pageNo = pageNo;
        req.zoom = zoom;
        req.rotation = rotation;
        req.tile = tile;
        cache->StoreBitmap(&req, new RenderedBitmap(nullptr, SizeI{1, 1}));
    }
    // Whether the tile is cached for model and marked out of date.
    bool Stale(DisplayModel* model, int pageNo, PageTile tile)
    {
        // An entry that is out of date has lost its zoom, so only a lookup with INVALID_ZOOM,
        // which matches any zoom, can find it. A tile that is not cached at all also counts as not
        // stale.
        BitmapCacheEntry* e = cache->Find(model, pageNo, 0, INVALID_ZOOM, &tile);
        if (e == nullptr) return false;
        bool stale = e->outOfDate && e->zoom == INVALID_ZOOM;
        // Find took a reference for the caller. The flags are read before it is given back,
        // because the entry may be freed after that.
        cache->DropCacheEntry(e);
        return stale;
    }
    // Page 1 held in the engine, page 2 waiting in the queue.
    bool HoldPageOneAndQueuePageTwo(Received* cb)
    {
        engine->Hold(true);
        cache->QueueTile(dm.get(), 1, PageTile{0, 0, 0}, true);
        // The wait must come before page 2 is asked for. The newest request is rendered first, so
        // if the thread had not yet taken page 1, it could start with page 2 and the tests would
        // hold the wrong page.
        return engine->WaitForRender() && RenderAt(2, cb);
    }
    // With the default INVALID_ZOOM the tile is found at any zoom, also when it is out of date.
    // Passing a real zoom asks for a picture that is exact and up to date.
    bool Cached(int pageNo, PageTile tile, float zoom = INVALID_ZOOM, int rotation = 0,
                DisplayModel* model = nullptr)
    {
        BitmapCacheEntry* e =
            cache->Find(model != nullptr ? model : dm.get(), pageNo, rotation, zoom, &tile);
        // Gives back the reference taken by Find. The return below only compares the pointer and
        // never reads the entry, which may be gone by then.
        if (e != nullptr) cache->DropCacheEntry(e);
        return e != nullptr;
    }

    CountingEngine* engine; // owned by dm
    std::unique_ptr<DisplayModel> dm;
    std::unique_ptr<RenderCache> cache;
};

// Page 1 is held in the engine and so takes no place in the queue. Pages 2 to 10 are then nine
// requests for eight places, and page 2, the oldest, is answered with null at once.
TEST_F(RenderCacheTest, ANinthRequestPushesOutTheOldestAndTheNewestIsRenderedFirst)
{
    engine->Hold(true);
    Received first;
    ASSERT_TRUE(RenderAt(1, &first));
    ASSERT_TRUE(engine->WaitForRender());

    Received queued[9];
    for (int i = 0; i < 9; i++)
        ASSERT_TRUE(RenderAt(i + 2, &queued[i]));
    EXPECT_EQ(cache->RequestCount(), RenderCache::kMaxRequests);
    EXPECT_EQ(queued[0].Nulls(), 1);
    EXPECT_EQ(queued[0].Bitmaps(), 0);

    engine->Hold(false);
    // queued[1] is page 3, the oldest request left and therefore the last to be rendered. Once it
    // has its bitmap, the answers to all the others can be checked without waiting.
    ASSERT_TRUE(Eventually([&] { return queued[1].Bitmaps() == 1; }));
    EXPECT_EQ(first.Bitmaps(), 1);
    for (int i = 1; i < 9; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(queued[i].Bitmaps(), 1);
        EXPECT_EQ(queued[i].Nulls(), 0);
    }
    // The render thread is still alive and the gate guards the engine's record of renders, so it
    // is held while the list is read.
    std::lock_guard<std::mutex> guard(engine->gate);
    std::vector<int> order;
    for (const auto& r : engine->renders)
        order.push_back(r.first);
    // Page 1 was already running, then the queue is emptied from the newest, 10, down to 3. Page 2
    // is missing because it was pushed out.
    EXPECT_EQ(order, (std::vector<int>{1, 10, 9, 8, 7, 6, 5, 4, 3}));
    // A callback's bitmap never lands in the cache.
    EXPECT_EQ(cache->CacheCount(), 0);
}

// Refused in turn: no model, a rectangle without a callback to take the picture, a callback with
// neither tile nor rectangle, and a model that must not be rendered. A refused request never calls
// its callback, so the caller has only the return value to go by.
TEST_F(RenderCacheTest, RequestsThatCannotBeServedAreRefused)
{
    Received cb;
    RectD whole{0, 0, 100, 100};
    PageTile tile{};
    EXPECT_FALSE(cache->Render(nullptr, 1, 0, 1.0f, &tile));
    EXPECT_FALSE(cache->Render(dm.get(), 1, 0, 1.0f, nullptr, &whole, nullptr));
    EXPECT_FALSE(cache->Render(dm.get(), 1, 0, 1.0f, nullptr, nullptr, &cb));
    dm->dontRender = true;
    EXPECT_FALSE(cache->Render(dm.get(), 1, 0, 1.0f, &tile));
    // QueueTile gives no result here, so the refusal shows only in the request count staying at
    // zero.
    cache->QueueTile(dm.get(), 1, tile, true);
    EXPECT_EQ(cache->RequestCount(), 0);
    EXPECT_EQ(cb.Nulls() + cb.Bitmaps(), 0);
}

TEST_F(RenderCacheTest, TheSameTileAskedForTwiceIsRenderedOnce)
{
    const PageTile tile{0, 0, 0};
    engine->Hold(true);
    cache->QueueTile(dm.get(), 1, tile, true);
    ASSERT_TRUE(engine->WaitForRender());
    // Being rendered now: not queued again.
    cache->QueueTile(dm.get(), 1, tile, true);
    EXPECT_EQ(cache->RequestCount(), 0);
    // PendingAge also covers the render that is running, while RequestCount counts just the queue.
    // That is why the tile is pending here although the queue is empty.
    EXPECT_NE(cache->PendingAge(dm.get(), 1, tile), RenderCache::kNotPending);

    engine->Hold(false);
    ASSERT_TRUE(Eventually([&] { return cache->CacheCount() == 1; }));
    // Cached: not queued again either.
    cache->QueueTile(dm.get(), 1, tile, true);
    EXPECT_EQ(cache->RequestCount(), 0);
    EXPECT_EQ(engine->RenderCount(), 1u);
    EXPECT_EQ(cache->PendingAge(dm.get(), 1, tile), RenderCache::kNotPending);

    const float zoom = dm->GetZoomReal(1);
    // A lookup must match page, tile, rotation and zoom. Only the zoom has a wildcard, and
    // rotations are compared after full turns are taken off, so 360 and -360 both find the tile
    // stored at 0.
    struct Case {
        float zoom;
        int rotation;
        PageTile tile;
        bool found;
    } cases[] = {
        {zoom, 0, tile, true},
        {INVALID_ZOOM, 0, tile, true}, // any zoom
        {zoom * 2, 0, tile, false},
        {zoom, 360, tile, true}, // rotations are normalised
        {zoom, -360, tile, true},
        {zoom, 90, tile, false},
        {zoom, 0, PageTile{1, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.zoom << " " << c.rotation << " " << c.tile.res);
        EXPECT_EQ(Cached(1, c.tile, c.zoom, c.rotation), c.found);
    }
    EXPECT_EQ(Cached(2, tile), false);
}

// A page rendered ahead of the view is cached without a repaint; one on screen is painted.
TEST(RenderCacheRepaintTest, OnlyAPageOnScreenAsksForARepaintWhenRendered)
{
    // Told from the render thread.
    struct Window : Recorder {
        void Repaint() override { painted++; }
        std::atomic<int> painted{0};
    } window;
    auto* engine = new CountingEngine(Pages(20, 100, 100));
    // Pages 1 to 6 in view (page p at y = 8 + (p - 1) x 111), page 7 just below it.
    auto dm = Make(engine, DM_CONTINUOUS, SizeI{800, 600}, 100.0f, &window);
    // Page 6 starts at y = 8 + 5 x 111 = 563, inside the 600 pixel view, and page 7 at 674, below
    // it. The two checks guard the layout the rest of the test depends on.
    ASSERT_TRUE(dm->PageVisible(6));
    ASSERT_FALSE(dm->PageVisible(7));
    auto cache = std::make_unique<RenderCache>(SizeI{800, 600});
    // Laying out the model may already have asked for repaints, so only the difference from this
    // count matters.
    const int before = window.painted;
    cache->QueueTile(dm.get(), 7, PageTile{0, 0, 0}, true);
    ASSERT_TRUE(Eventually([&] { return cache->CacheCount() == 1; }));
    EXPECT_EQ(before, window.painted);
    cache->QueueTile(dm.get(), 2, PageTile{0, 0, 0}, true);
    ASSERT_TRUE(Eventually([&] { return window.painted == before + 1; }));
    EXPECT_EQ(2, cache->CacheCount());
    EXPECT_EQ(2u, engine->RenderCount());
    // The render thread reports to the window through the model, so the cache goes before both of
    // them.
    cache.reset();
}

// Both requests are for the same tile of the same page and differ only in zoom. The second must
// not be taken for a duplicate of the running one: it cancels that render and gets one of its own.
TEST_F(RenderCacheTest, ANewZoomAbortsTheRunningRender)
{
    const PageTile tile{0, 0, 0};
    engine->Hold(true);
    cache->QueueTile(dm.get(), 1, tile, true);
    ASSERT_TRUE(engine->WaitForRender());

    // Asked for while the old render is still held: only its cancel handle can end it.
    dm->ZoomTo(200.0f);
    cache->QueueTile(dm.get(), 1, tile, true);
    engine->Hold(false);
    // Both conditions are needed: an empty queue alone could mean that the second render has been
    // taken but not yet stored.
    ASSERT_TRUE(Eventually([&] { return cache->CacheCount() == 1 && cache->RequestCount() == 0; }));
    EXPECT_TRUE(engine->WaitForRenders(2));
    EXPECT_EQ(engine->abortedRenders, 1);
    // Only the new zoom's picture is kept.
    EXPECT_TRUE(Cached(1, tile, dm->GetZoomReal(1)));
    // The lookup at any zoom finds an entry, and together with the count of one this shows that it
    // is the new picture and that nothing of the aborted render was stored.
    EXPECT_TRUE(Cached(1, tile, INVALID_ZOOM));
    EXPECT_EQ(cache->CacheCount(), 1);
}

// When the cache is full, an entry of a page away from the view goes first, whatever its age. Only
// when there is none does the oldest entry go.
TEST_F(RenderCacheTest, AFullCacheDropsAPageAwayFromTheViewBeforeTheOldestEntry)
{
    // 64 entries: 63 tiles of page 1 and, sixth oldest, one of a far page.
    int stored = 0;
    for (uint16_t row = 0; row < 8; row++) {
        for (uint16_t col = 0; col < 8 && stored < RenderCache::kMaxCacheEntries; col++) {
            // The far page goes in after five tiles of page 1, so it is neither the oldest nor the
            // newest and its removal cannot be explained by age. It takes one of the 64 places, so
            // the loop ends with tile row 7, column 6, and the last tile of the grid is never
            // stored.
            if (stored == 5) {
                Store(kFarPage, PageTile{0, 0, 0});
                stored++;
            }
            Store(1, PageTile{3, row, col});
            stored++;
        }
    }
    ASSERT_EQ(cache->CacheCount(), RenderCache::kMaxCacheEntries);
    ASSERT_TRUE(Cached(kFarPage, PageTile{0, 0, 0}));

    Store(2, PageTile{0, 0, 0});
    EXPECT_EQ(cache->CacheCount(), RenderCache::kMaxCacheEntries);
    EXPECT_FALSE(Cached(kFarPage, PageTile{0, 0, 0}));
    EXPECT_TRUE(Cached(1, PageTile{3, 0, 0})); // the oldest stayed

    // No far page left: the oldest goes.
    Store(3, PageTile{0, 0, 0});
    EXPECT_EQ(cache->CacheCount(), RenderCache::kMaxCacheEntries);
    // The tile was looked up a few lines above and still goes as the oldest: age counts from
    // storing, and a lookup does not renew it.
    EXPECT_FALSE(Cached(1, PageTile{3, 0, 0}));
    EXPECT_TRUE(Cached(1, PageTile{3, 0, 1}));
    EXPECT_TRUE(Cached(2, PageTile{0, 0, 0}));

    // Storing a tile again replaces the older picture.
    Store(3, PageTile{0, 0, 0}, 2.0f);
    EXPECT_EQ(cache->CacheCount(), RenderCache::kMaxCacheEntries);
    EXPECT_FALSE(Cached(3, PageTile{0, 0, 0}, 1.0f));
    EXPECT_TRUE(Cached(3, PageTile{0, 0, 0}, 2.0f));
}

TEST_F(RenderCacheTest, AnEntryFoundByAPainterOutlivesItsRemoval)
{
    Store(1, PageTile{0, 0, 0});
    BitmapCacheEntry* held = cache->Find(dm.get(), 1, 0);
    ASSERT_NE(held, nullptr);
    // One reference belongs to the cache and one to the caller of Find. Freeing the pages gives up
    // only the first.
    EXPECT_EQ(held->refs, 2);
    cache->FreePage(dm.get(), -1);
    EXPECT_EQ(cache->CacheCount(), 0);
    // Still readable until the painter lets go (the sanitizers catch a use after free).
    EXPECT_EQ(held->pageNo, 1);
    EXPECT_NE(held->bitmap, nullptr);
    // This is the last reference, so the entry and its bitmap are freed here. The pointer must not
    // be used afterwards.
    cache->DropCacheEntry(held);
}

TEST_F(RenderCacheTest, CancelRenderingReturnsOnlyOnceTheThreadLeftTheModel)
{
    Received queued;
    ASSERT_TRUE(HoldPageOneAndQueuePageTwo(&queued));

    // The engine is still held, so the render can end only by being cancelled. The checks that
    // follow do not wait, because the caller may delete the model as soon as this call returns.
    cache->CancelRendering(dm.get());
    {
        std::lock_guard<std::mutex> guard(engine->gate);
        EXPECT_FALSE(engine->inRender);
        EXPECT_EQ(engine->abortedRenders, 1);
    }
    EXPECT_EQ(cache->RequestCount(), 0);
    EXPECT_EQ(queued.Nulls(), 1);
    // The aborted picture is thrown away.
    EXPECT_EQ(cache->CacheCount(), 0);
    // Only page 1 ever reached the engine. Page 2 was answered with null straight from the queue.
    EXPECT_EQ(engine->RenderCount(), 1u);
}

TEST_F(RenderCacheTest, ClosingWhileAPageRendersAbortsItAndJoinsTheThread)
{
    Received queued;
    ASSERT_TRUE(HoldPageOneAndQueuePageTwo(&queued));

    // The engine stays held: only the cancel handle can end the render.
    const auto start = std::chrono::steady_clock::now();
    cache.reset();
    // A held render would never finish by itself, so a destructor that merely waited for it would
    // hang. The two seconds are a generous bound for cancelling and joining.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    std::lock_guard<std::mutex> guard(engine->gate);
    EXPECT_FALSE(engine->inRender);
    EXPECT_EQ(engine->abortedRenders, 1);
    EXPECT_EQ(engine->renders.size(), 1u);
    EXPECT_EQ(queued.Nulls(), 1);
}

TEST_F(RenderCacheTest, InvalidatingMarksOnlyTheTilesTheRectangleTouches)
{
    // Page units: y downwards, the 4 x 4 tiles of res 2 are 25 wide, row 0 at the bottom.
    struct Case {
        const char* name;
        RectD rect;
        std::vector<PageTile> stale; // of res 2; the res 0 tile covers all and goes stale too
    } cases[] = {
        {"inside one tile", {10, 80, 5, 5}, {{2, 0, 0}}},
        {"across a corner", {20, 20, 10, 10}, {{2, 3, 0}, {2, 3, 1}, {2, 2, 0}, {2, 2, 1}}},
        {"touching an edge only", {25, 0, 0, 100}, {}},
        {"beside the page", {100, 0, 10, 10}, {}},
    };
    // Rows count from the bottom while y runs down: y 80 to 85 lies in the lowest quarter, 75 to
    // 100, hence row 0. The rectangle from 20 to 30 crosses 25 both ways, so it touches columns 0
    // and 1 and rows 3 and 2. An empty rectangle on the line x = 25, or one starting at the page's
    // edge x = 100, touches nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Entries marked stale by the previous case would otherwise still be there, so each case
        // starts from an empty cache.
        cache->FreePage(dm.get(), -1);
        Store(1, PageTile{0, 0, 0});
        for (uint16_t row = 0; row < 4; row++)
            for (uint16_t col = 0; col < 4; col++)
                Store(1, PageTile{2, row, col});
        Store(2, PageTile{0, 0, 0});

        cache->Invalidate(dm.get(), 1, c.rect);
        // One whole-page tile and 16 small ones for page 1, plus one tile for page 2. Stale tiles
        // are kept so that there is something to show until new ones arrive.
        EXPECT_EQ(cache->CacheCount(), 18); // nothing freed
        for (uint16_t row = 0; row < 4; row++) {
            for (uint16_t col = 0; col < 4; col++) {
                const PageTile tile{2, row, col};
                SCOPED_TRACE(testing::Message() << row << "," << col);
                bool expected = std::find(c.stale.begin(), c.stale.end(), tile) != c.stale.end();
                EXPECT_EQ(Stale(dm.get(), 1, tile), expected);
                // Marking a tile stale also takes away its zoom, so a lookup at the exact zoom
                // misses it and the tile gets rendered again.
                EXPECT_EQ(Cached(1, tile, 1.0f), !expected);
            }
        }
        EXPECT_EQ(Stale(dm.get(), 1, PageTile{0, 0, 0}), !c.stale.empty());
        EXPECT_FALSE(Stale(dm.get(), 2, PageTile{0, 0, 0}));
    }
}

TEST_F(RenderCacheTest, InvalidatingAPageDropsItsRequestsAndAbortsItsRender)
{
    Received pageTwo, pageOne;
    ASSERT_TRUE(HoldPageOneAndQueuePageTwo(&pageTwo));
    // The running render of page 1 is for a tile and this request is for a rectangle with a
    // callback, so it is queued beside it. Invalidating then has both a queued request and a
    // running render of the page to deal with.
    ASSERT_TRUE(RenderAt(1, &pageOne));
    cache->Invalidate(dm.get(), 1, RectD{0, 0, 10, 10});
    // The dropped request is answered before Invalidate returns, so no wait is needed.
    EXPECT_EQ(pageOne.Nulls(), 1);
    EXPECT_EQ(pageTwo.Nulls(), 0);
    // Page 2's request stays, queued or already taken by the thread.
    EXPECT_NE(cache->PendingAge(dm.get(), 2, kNoTile), RenderCache::kNotPending);
    // The held render of page 1 ended through its cancel handle; page 2 follows.
    engine->Hold(false);
    ASSERT_TRUE(Eventually([&] { return pageTwo.Bitmaps() == 1; }));
    std::lock_guard<std::mutex> guard(engine->gate);
    EXPECT_EQ(engine->abortedRenders, 1);
}

// A hand-over moves the tiles of pages on screen from the old model to the new one, where they
// stand in until fresh ones are rendered. Everything from the old model is marked stale, moved or
// not.
TEST_F(RenderCacheTest, AHandOverMovesThePagesOnScreenAndMarksEverythingStale)
{
    auto* otherEngine = new CountingEngine(Pages(20, 100, 100));
    auto other = Make(otherEngine, DM_CONTINUOUS, SizeI{800, 600}, 100.0f);
    const PageTile whole{0, 0, 0};
    Store(1, whole);
    Store(kFarPage, whole);
    Store(1, whole, 1.0f, 0, other.get());

    // With the same model on both sides nothing moves and all its tiles just go stale. The other
    // model's tile of the same page must not be affected.
    cache->KeepForDisplayModel(dm.get(), dm.get());
    EXPECT_TRUE(Stale(dm.get(), 1, whole));
    EXPECT_TRUE(Stale(dm.get(), kFarPage, whole));
    EXPECT_FALSE(Stale(other.get(), 1, whole));

    // Page 1 is already stale from the first call, so a fresh tile of page 2 shows what the second
    // call does.
    Store(2, whole);
    cache->KeepForDisplayModel(dm.get(), other.get());
    // On screen in the old model: moved, out of date.
    EXPECT_TRUE(Stale(other.get(), 2, whole));
    EXPECT_FALSE(Cached(2, whole, INVALID_ZOOM, 0, dm.get()));
    // Away from the view: stays with the old model, out of date.
    EXPECT_TRUE(Stale(dm.get(), kFarPage, whole));
    EXPECT_FALSE(Cached(kFarPage, whole, INVALID_ZOOM, 0, other.get()));
    // The new model's own tile is untouched.
    EXPECT_TRUE(Cached(1, whole, 1.0f, 0, other.get()));
    // The other model is a local and dies before the fixture's cache, so its entries must be gone
    // by then.
    cache->FreePage(other.get(), -1);
}

TEST_F(RenderCacheTest, TheHighestCachedResolutionIsPerPageAndRotation)
{
    Store(1, PageTile{0, 0, 0});
    Store(1, PageTile{3, 1, 2});
    Store(1, PageTile{1, 0, 0});
    Store(1, PageTile{5, 0, 0}, 1.0f, 90);
    Store(2, PageTile{4, 0, 0});
    EXPECT_EQ(cache->HighestCachedResolution(dm.get(), 1, 0), 3);
    EXPECT_EQ(cache->HighestCachedResolution(dm.get(), 1, 360), 3);
    // -270 is the same turn as 90, where the res 5 tile was stored. That tile did not count for
    // rotation 0 above, and neither did the res 4 tile of page 2.
    EXPECT_EQ(cache->HighestCachedResolution(dm.get(), 1, -270), 5);
    // Nothing is cached for page 3. The answer 0 is therefore the same as for a page with only its
    // whole-page tile.
    EXPECT_EQ(cache->HighestCachedResolution(dm.get(), 3, 0), 0);
}

TEST(RenderCacheSizeTest, ShrinkingHalvesTheLongerSideAndEmptiesTheCacheUntilTooSmall)
{
    auto* engine = new CountingEngine(Pages(2, 100, 100));
    auto dm = Make(engine, DM_CONTINUOUS, SizeI{800, 600}, 100.0f);
    RenderCache cache(SizeI{300, 250});
    PageRenderRequest req;
    req.dm = dm.get();
    req.pageNo = 1;
    req.zoom = 1.0f;
    req.tile = PageTile{};
    // A null bitmap is stored too, as the record of a render that failed, which gives the
    // shrinking an entry to remove.
    cache.StoreBitmap(&req, nullptr);
    engine->Hold(true);
    // Both receivers are declared after the cache and so are destroyed before it. Their requests
    // must have been answered by the end of the test, or the cache would call a dead object.
    Received queued;
    RectD whole{0, 0, 100, 100};
    ASSERT_TRUE(cache.Render(dm.get(), 2, 0, 1.0f, nullptr, &whole, &queued));
    ASSERT_TRUE(engine->WaitForRender());
    Received waiting;
    ASSERT_TRUE(cache.Render(dm.get(), 1, 0, 1.0f, nullptr, &whole, &waiting));

    EXPECT_TRUE(cache.ShrinkMaxTileSize());
    // Of 300 x 250 only the longer side is halved, giving 150 x 250. The next call would have to
    // halve 250, which is refused, and a refusal leaves the size as it is.
    EXPECT_EQ(cache.MaxTileSize().dx, 150);
    EXPECT_EQ(cache.MaxTileSize().dy, 250);
    EXPECT_EQ(cache.CacheCount(), 0);
    EXPECT_EQ(cache.RequestCount(), 0);
    EXPECT_EQ(waiting.Nulls(), 1);
    // The running render was aborted: its callback gets nothing.
    ASSERT_TRUE(Eventually([&] { return queued.Nulls() == 1; }));

    EXPECT_FALSE(cache.ShrinkMaxTileSize());
    EXPECT_EQ(cache.MaxTileSize().dx, 150);
    EXPECT_EQ(cache.MaxTileSize().dy, 250);
    engine->Hold(false);
}

TEST_F(RenderCacheTest, PagesOfOnePictureTakeLargerTiles)
{
    // 6400 %: the page is 6400 pixels a side, eight 800 x 600 screens across.
    dm->ZoomTo(6400.0f);
    EXPECT_EQ(cache->TileResolutionFor(dm.get(), 1), 4);
    engine->imagePages = true;
    // Res 4 cuts each side into 16 tiles of 6400 / 16 = 400 pixels. A page that is one picture
    // gets one step less: 8 tiles of 800 pixels.
    EXPECT_EQ(cache->TileResolutionFor(dm.get(), 1), 3);
}

TEST_F(RenderCacheTest, RenderedPagesTakeTheColourRangeUnlessTheDocumentIsImages)
{
    // Black is the end of the scale that maps to colorRange[0], so the expected pixel is exactly
    // that colour. In an image document the same black must come through unchanged.
    engine->fill = RGB(0, 0, 0);
    cache->colorRange[0] = RGB(0x20, 0x40, 0x80);
    cache->colorRange[1] = RGB(0xFF, 0xFF, 0xE0);
    for (bool images : {false, true}) {
        SCOPED_TRACE(images);
        // Without this the second pass would find the tile cached, queue nothing and check the
        // first pass's picture again.
        cache->FreePage(dm.get(), -1);
        engine->imageDocument = images;
        cache->QueueTile(dm.get(), 1, PageTile{0, 0, 0}, true);
        ASSERT_TRUE(Eventually([&] { return cache->CacheCount() == 1; }));
        BitmapCacheEntry* e = cache->Find(dm.get(), 1, 0);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(e->bitmap, nullptr);
        EXPECT_EQ(PixelOf(e->bitmap->GetBitmap(), 5, 5),
                  images ? RGB(0, 0, 0) : RGB(0x20, 0x40, 0x80));
        cache->DropCacheEntry(e);
    }
}

TEST_F(RenderCacheTest, TheTileResolutionFollowsTheZoom)
{
    // 100-point pages, 800 x 600 tiles: about one tile's worth of pixels per resolution step.
    struct Case {
        float zoom;
        // Each step halves the tile's share of the page. At 1200 % the page is 1200 pixels a side,
        // and res 1 makes tiles of 600. At 2000 % res 2 makes 500, and at 6400 % res 4 makes 400.
        // At 100 % the whole page is 100 pixels and fits one tile.
        int res;
    } cases[] = {{100, 0}, {1200, 1}, {2000, 2}, {6400, 4}, {ZOOM_FIT_WIDTH, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zoom);
        dm->ZoomTo(c.zoom);
        EXPECT_EQ(cache->TileResolutionFor(dm.get(), 1), c.res);
    }
}

TEST_F(RenderCacheTest, AWholePageIsAskedForOnlyAtTheLowResolutions)
{
    struct Case {
        float zoom;
        std::vector<PageTile> asked;
    } cases[] = {
        {100, {{0, 0, 0}}},
        {1200, {{1, 0, 0}, {1, 0, 1}}},
        {2000, {}}, // the canvas asks for the tiles it paints
    };
    // Holds the tiles that may be asked for and some that must not be: the res 1 tile of row 1 and
    // one of res 2. A request for too much is noticed as well as one for too little.
    const std::vector<PageTile> all = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {2, 0, 0}};
    // While the engine is held no request can finish, so everything asked for is still pending
    // when it is checked.
    engine->Hold(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zoom);
        dm->ZoomTo(c.zoom);
        cache->RequestRendering(dm.get(), 1);
        for (const PageTile& tile : all) {
            bool asked = std::find(c.asked.begin(), c.asked.end(), tile) != c.asked.end();
            EXPECT_EQ(cache->PendingAge(dm.get(), 1, tile) != RenderCache::kNotPending, asked)
                << tile.res << "," << tile.row << "," << tile.col;
        }
        // Ends the held render and empties the queue, so no request of this zoom is counted in the
        // next case.
        cache->CancelRendering(dm.get());
    }
}

TEST_F(RenderCacheTest, DroppingForATileKeepsTheRequestsOfItsResolutionWhileItIsInView)
{
    dm->ZoomTo(2000.0f);
    ASSERT_EQ(cache->TileResolutionFor(dm.get(), 1), 2);
    std::vector<PageTile> inView, outOfView;
    // At 2000 % the page is 2000 pixels a side and the view shows only part of it. The 16 tiles
    // are sorted by the cache's own notion of being in view, so the test does not depend on where
    // the zoom left the page.
    for (uint16_t row = 0; row < 4; row++)
        for (uint16_t col = 0; col < 4; col++)
            (TileInView(dm.get(), 1, PageTile{2, row, col}, 0.5f) ? inView : outOfView)
                .push_back(PageTile{2, row, col});
    ASSERT_FALSE(inView.empty());
    ASSERT_FALSE(outOfView.empty());

    Received held;
    engine->Hold(true);
    // Keeps the thread busy, so that the four tile requests stay in the queue and can be counted.
    ASSERT_TRUE(RenderAt(1, &held));
    ASSERT_TRUE(engine->WaitForRender());
    const float zoom = dm->GetZoomReal(1);
    const PageTile coarse{1, 0, 0};
    for (PageTile tile : {inView[0], outOfView[0], coarse})
        ASSERT_TRUE(cache->Render(dm.get(), 1, 0, zoom, &tile));
    ASSERT_TRUE(cache->Render(dm.get(), 2, 0, zoom, &coarse));

    // A tile on screen: only the page's requests of other resolutions go.
    cache->DropQueuedRequests(dm.get(), 1, &inView[0]);
    // Of the four queued requests only page 1's res 1 tile goes. The res 2 tile away from the view
    // stays, because the resolution decides here and not its position.
    EXPECT_EQ(cache->RequestCount(), 3);
    EXPECT_EQ(cache->PendingAge(dm.get(), 1, coarse), RenderCache::kNotPending);
    EXPECT_NE(cache->PendingAge(dm.get(), 1, outOfView[0]), RenderCache::kNotPending);
    // A tile away from the view: all of the page's go; the other page's stay.
    cache->DropQueuedRequests(dm.get(), 1, &outOfView[0]);
    EXPECT_EQ(cache->RequestCount(), 1);
    EXPECT_NE(cache->PendingAge(dm.get(), 2, coarse), RenderCache::kNotPending);
    // Dropping works on the queue, so the running render has not been answered. CancelRendering
    // below ends it, which gives the null.
    EXPECT_EQ(held.Nulls(), 0);
    cache->CancelRendering(dm.get());
    EXPECT_EQ(held.Nulls(), 1);
}

// Requests, layout changes and freeing on the window thread while the thread renders and stores:
// for the thread-checking build, which reports what either side touches unguarded.
TEST_F(RenderCacheTest, RequestsAndLayoutChangesInterleaveWithTheThread)
{
    for (int i = 0; i < 40; i++) {
        cache->QueueTile(dm.get(), 1 + i % 3, PageTile{}, true);
        dm->ChangeDisplayMode(i % 2 == 0 ? DM_CONTINUOUS_FACING : DM_CONTINUOUS);
        // Happens after every eighth round, five times in all, so entries are also freed while the
        // thread may be storing new ones.
        if (i % 8 == 7) cache->FreePage(dm.get(), -1);
    }
    // What is cached by now depends on timing, so the only fixed result is that nothing is queued
    // after cancelling.
    cache->CancelRendering(dm.get());
    EXPECT_EQ(cache->RequestCount(), 0);
}

// Painting from the cache into a white memory canvas of the view's size; renders are of one
// colour.
class RenderCachePaintTest : public RenderCacheTest {
protected:
    // The three colours tell where a pixel came from: untouched canvas, a picture rendered by the
    // engine, or one stored by the test for another zoom or resolution.
    static constexpr COLORREF kWhite = RGB(0xFF, 0xFF, 0xFF);
    static constexpr COLORREF kRendered = RGB(0x10, 0x80, 0x30);
    static constexpr COLORREF kOtherZoom = RGB(0xC0, 0x20, 0x20);

    RenderCachePaintTest() : canvas(800, 600) { engine->fill = kRendered; }
    // The remote session flag outlives the fixture. Left on, it would change how later tests
    // paint.
    ~RenderCachePaintTest() override { SetVirtualRemoteSession(false); }

    void Clear()
    {
        RECT all{0, 0, 800, 600};
        HBRUSH white = CreateSolidBrush(kWhite);
        FillRect(canvas.dc, &all, white);
        DeleteObject(white);
    }
    // Paints page 1 and passes on the result of Paint: 0 when there was a picture to show, a small
    // positive wait while one is being rendered, or kRenderFailed. Paint also asks for the missing
    // tile itself.
    DWORD PaintPage(DisplayModel* model, bool* cue = nullptr)
    {
        PageInfo info;
        EXPECT_TRUE(model->PageInfoSnapshot(1, &info));
        return cache->Paint(canvas.dc, RectI{0, 0, 800, 600}, model, 1, info, cue);
    }
    // A point of page 1 on the canvas, at the given share of its width and height.
    COLORREF PageColour(double fx = 0.5, double fy = 0.5)
    {
        const RectI r = dm->GetPageInfo(1)->pageOnScreen;
        return GetPixel(canvas.dc, r.x + static_cast<int>(r.dx * fx),
                        r.y + static_cast<int>(r.dy * fy));
    }
    // The bitmap gets the size a real render of this tile at this zoom would have. At twice the
    // zoom the whole page is therefore stored twice as wide and high, and painting it really has
    // to scale.
    void StoreColoured(PageTile tile, float zoom, COLORREF colour)
    {
        PageRenderRequest req;
        req.dm = dm.get();
        req.pageNo = 1;
        req.zoom = zoom;
        req.tile = tile;
        const RectI px = TileDeviceRect(engine, 1, 0, zoom, tile);
        cache->StoreBitmap(&req, FilledBitmap(px.dx, px.dy, colour));
    }

    WhiteMemoryDc canvas;
};

TEST_F(RenderCachePaintTest, AMissingPageIsAskedForOnceAndPaintedWhenRendered)
{
    engine->Hold(true);
    bool cue = false;
    // The wait has only just begun, but 0 would mean that the page was painted, so the least value
    // is 1.
    EXPECT_EQ(PaintPage(dm.get(), &cue), 1u); // asked for just now
    ASSERT_TRUE(engine->WaitForRender());
    EXPECT_EQ(PageColour(), kWhite);
    // Being rendered: a wait shorter than the notice's threshold, not asked for again.
    const DWORD waiting = PaintPage(dm.get());
    EXPECT_GT(waiting, 0u);
    EXPECT_LT(waiting, 1000u);

    engine->Hold(false);
    ASSERT_TRUE(Eventually([&] { return cache->CacheCount() == 1; }));
    EXPECT_EQ(PaintPage(dm.get(), &cue), 0u);
    EXPECT_EQ(PageColour(), kRendered);
    EXPECT_FALSE(cue);
    EXPECT_EQ(engine->RenderCount(), 1u);
    // Outside the page the canvas stays as it was.
    const RectI page = dm->GetPageInfo(1)->pageOnScreen;
    EXPECT_EQ(GetPixel(canvas.dc, page.x - 2, page.y + 10), kWhite);
}

TEST_F(RenderCachePaintTest, TilesOfOtherZoomsAndResolutionsStandInWhileTheExactOnesRender)
{
    const float zoom = dm->GetZoomReal(1);
    struct Case {
        const char* name;
        std::function<void()> setUp;
        bool remote;
        DWORD result; // kNotPending: a short wait
        COLORREF centre, topLeft;
        bool asked;  // for the exact whole page
        bool covers; // every pixel of the page is painted, so the canvas need not fill it
    } cases[] = {
        {"exact tile", [&] { StoreColoured(PageTile{}, zoom, kRendered); }, false, 0, kRendered,
         kRendered, false, true},
        {"another zoom", [&] { StoreColoured(PageTile{}, zoom * 2, kOtherZoom); }, false, 0,
         kOtherZoom, kOtherZoom, true, false},
        {"another zoom in a remote session",
         [&] { StoreColoured(PageTile{}, zoom * 2, kOtherZoom); }, true, RenderCache::kNotPending,
         kWhite, kWhite, true, false},
        {"a finer tile",
         [&] {
             // Rows count from the bottom, so row 1, column 0 of the 2 x 2 grid is the top left
             // quarter. The point at 0.25, 0.25 falls inside it, while the centre lies just past
             // its edge and stays white.
             StoreColoured(PageTile{1, 1, 0}, zoom, kOtherZoom);
         },
         false, 0, kWhite, kOtherZoom, true, false},
        {"a failed render",
         [&] {
             PageRenderRequest req;
             req.dm = dm.get();
             req.pageNo = 1;
             req.zoom = zoom;
             req.tile = PageTile{};
             // A failed render is remembered as an entry without a bitmap. Paint then reports the
             // failure and does not ask again, so a broken page is not rendered over and over.
             cache->StoreBitmap(&req, nullptr);
         },
         false, RenderCache::kRenderFailed, kWhite, kWhite, false, false},
    };
    engine->Hold(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetVirtualRemoteSession(c.remote);
        // A new cache for each case leaves no tile, failure or request of the previous one behind.
        cache = std::make_unique<RenderCache>(SizeI{800, 600});
        Clear();
        c.setUp();
        PageInfo info;
        ASSERT_TRUE(dm->PageInfoSnapshot(1, &info));
        // Covering the page is promised only for the exact tile. The scaled picture of another
        // zoom does colour both tested points, yet the canvas must still fill the page beneath it.
        EXPECT_EQ(cache->CoversPage(dm.get(), 1, info), c.covers);
        const DWORD r = PaintPage(dm.get());
        // The length of a real wait depends on timing, so kNotPending in the table marks a range
        // to check instead of a value.
        if (c.result == RenderCache::kNotPending) {
            EXPECT_GT(r, 0u);
            EXPECT_LT(r, 1000u);
        } else {
            EXPECT_EQ(r, c.result);
        }
        EXPECT_EQ(PageColour(), c.centre);
        EXPECT_EQ(PageColour(0.25, 0.25), c.topLeft);
        EXPECT_EQ(cache->PendingAge(dm.get(), 1, PageTile{}) != RenderCache::kNotPending, c.asked);
        cache->CancelRendering(dm.get());
    }
}

TEST_F(RenderCachePaintTest, AfterAHandOverTheOldPicturesShowWithTheCueUntilFreshOnesArrive)
{
    cache->QueueTile(dm.get(), 1, PageTile{}, true);
    ASSERT_TRUE(Eventually([&] { return cache->CacheCount() == 1; }));

    // The document reloaded into a new view of the same layout.
    auto* newEngine = new CountingEngine(Pages(20, 100, 100));
    newEngine->fill = kOtherZoom;
    newEngine->Hold(true);
    auto reloaded = Make(newEngine, DM_CONTINUOUS, SizeI{800, 600}, 100.0f);
    cache->KeepForDisplayModel(dm.get(), reloaded.get());

    bool cue = false;
    // The old picture counts as painted, hence 0, and only the cue tells the caller that it is out
    // of date. The same call asks the new engine for a fresh one.
    EXPECT_EQ(PaintPage(reloaded.get(), &cue), 0u);
    EXPECT_TRUE(cue);
    // The position is taken from the old model, which works because both models have the same
    // layout.
    EXPECT_EQ(PageColour(), kRendered);

    newEngine->Hold(false);
    const float zoom = reloaded->GetZoomReal(1);
    const PageTile whole{};
    ASSERT_TRUE(Eventually([&] {
        // The lookup has to name the zoom. At any zoom it would find the old picture that was
        // moved over, and the wait would end before the fresh one is there.
        BitmapCacheEntry* e = cache->Find(reloaded.get(), 1, 0, zoom, &whole);
        if (e != nullptr) cache->DropCacheEntry(e);
        return e != nullptr;
    }));
    EXPECT_EQ(PaintPage(reloaded.get(), &cue), 0u);
    EXPECT_FALSE(cue);
    EXPECT_EQ(PageColour(), kOtherZoom);
    cache->CancelRendering(reloaded.get());
    // The reloaded model dies before the fixture's cache. First its renders are cancelled, so that
    // nothing more is stored for it, and then its entries are freed.
    cache->FreePage(reloaded.get(), -1);
}

TEST(RenderCacheGlobalTest, TheViewersCacheIsMadeOnceWithItsColoursAndDeleted)
{
    // The pointer is shared by the whole process, so a cache left behind by another test would
    // make the first call below fail.
    ASSERT_EQ(gRenderCache, nullptr);
    EXPECT_TRUE(InitializeRenderCache(RGB(1, 2, 3), RGB(4, 5, 6)));
    RenderCache* made = gRenderCache;
    ASSERT_NE(made, nullptr);
    // A second call makes nothing and reports false. The colours checked below are still those of
    // the first call, so its black arguments were ignored.
    EXPECT_FALSE(InitializeRenderCache(RGB(0, 0, 0), RGB(0, 0, 0)));
    EXPECT_EQ(gRenderCache, made);
    EXPECT_EQ(made->colorRange[0].load(), RGB(1, 2, 3));
    EXPECT_EQ(made->colorRange[1].load(), RGB(4, 5, 6));
    UninitializeRenderCache();
    EXPECT_EQ(gRenderCache, nullptr);
    // Deleting twice is allowed: the first call cleared the pointer, and the second finds nothing
    // to do.
    UninitializeRenderCache();
    EXPECT_EQ(gRenderCache, nullptr);
}

} // namespace
