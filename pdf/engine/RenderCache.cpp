#include "pdf/engine/RenderCache.h"

#include "pdf/base/Recolor.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Vec.h"
#include "platform/core/WinTime.h"
#include "platform/ui/WinUser.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <pthread.h>
#include <utility>

namespace {

// How long CancelRendering sleeps between looks at the running request.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

// The engine publishes the cancel handle while the render runs, so both sides go through an
// atomic view of the pointer.
AbortCookie* LoadCookie(AbortCookie*& slot)
{
    return std::atomic_ref<AbortCookie*>(slot).load();
}

RectD TileArea(RectD box, PageTile tile)
{
    const double parts = std::ldexp(1.0, tile.res);
    const double w = box.dx / parts, h = box.dy / parts;
    return RectD{box.x + tile.col * w, box.y + (parts - tile.row - 1) * h, w, h};
}

RectD ToRectD(RectI r)
{
    return RectD{static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.dx),
                 static_cast<double>(r.dy)};
}

} // namespace

RectI TileDeviceRect(BaseEngine* engine, int pageNo, int rotation, float zoom, PageTile tile)
{
    RectD box = engine->PageMediabox(pageNo);
    if (tile.res != 0 && tile.res != kNoTile.res) box = TileArea(box, tile);
    return engine->Transform(box, pageNo, zoom, rotation).Round();
}

RectD TilePageRect(BaseEngine* engine, int pageNo, int rotation, float zoom, PageTile tile)
{
    RectD device = ToRectD(TileDeviceRect(engine, pageNo, rotation, zoom, tile));
    return engine->Transform(device, pageNo, zoom, rotation, true);
}

bool TileInView(DisplayModel* dm, int pageNo, PageTile tile, float fuzz)
{
    PageInfo info;
    if (dm == nullptr || dm->engine == nullptr || !dm->PageInfoSnapshot(pageNo, &info))
        return false;
    RectI r = TileDeviceRect(dm->engine, pageNo, dm->rotation, dm->GetZoomReal(), tile);
    r.x += info.pageOnScreen.x;
    r.y += info.pageOnScreen.y;
    r.x -= static_cast<int>(r.dx * fuzz * 0.5);
    r.dx = static_cast<int>(r.dx * (fuzz + 1));
    r.y -= static_cast<int>(r.dy * fuzz * 0.5);
    r.dy = static_cast<int>(r.dy * (fuzz + 1));
    return !Intersect(r, RectI{0, 0, dm->viewPort.dx, dm->viewPort.dy}).IsEmpty();
}

bool CompareTiles(const PageTile& a, const PageTile& b)
{
    if (a.res != b.res) return a.res < b.res;
    if (a.row != b.row) return a.row < b.row;
    return a.col < b.col;
}

RenderCache::RenderCache()
    : RenderCache(SizeI{GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)})
{
}

RenderCache::RenderCache(SizeI maxTile)
    : maxTileSize(maxTile), isRemoteSession(GetSystemMetrics(SM_REMOTESESSION) != 0),
      renderThread([this] {
          // Named, so that a crash report, a debugger and the system's tools tell it apart.
          pthread_setname_np(pthread_self(), "render");
          ThreadProc();
          {
              std::lock_guard<std::mutex> guard(eventLock);
              threadExited = true;
          }
          eventChanged.notify_all();
      })
{
}

RenderCache::~RenderCache()
{
    StopThread(std::chrono::milliseconds::max());
    if (renderThread.joinable()) renderThread.join();
    std::lock_guard<std::recursive_mutex> guard(cacheAccess);
    while (cacheCount > 0)
        DropEntryAt(cacheCount - 1);
}

bool RenderCache::StopThread(std::chrono::milliseconds limit)
{
    {
        // The thread must not start another request once the running one ends.
        std::lock_guard<std::recursive_mutex> reqGuard(requestAccess);
        quitting = true;
        while (requestCount > 0)
            DropRequestAt(0);
        textPageCount = 0;
        AbortCurrentRender();
    }
    {
        std::lock_guard<std::mutex> guard(eventLock);
        quit = true;
    }
    eventChanged.notify_all();
    // The render polls its cancel handle, so it ends soon and leaves the engine's locks
    // behind; a thread stopped from outside could leave them held. The abort is repeated
    // because the engine hands its cancel handle over only once the render is under way.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> events(eventLock);
            if (eventChanged.wait_for(events, kCancelPoll, [&] { return threadExited; }))
                return true;
        }
        if (limit != std::chrono::milliseconds::max() &&
            std::chrono::steady_clock::now() - start >= limit)
            return false;
        AbortCurrentRender();
    }
}

BitmapCacheEntry* RenderCache::Find(DisplayModel* dm, int pageNo, int rotation, float zoom,
                                    const PageTile* tile)
{
    rotation = NormalizeRotation(rotation);
    std::lock_guard<std::recursive_mutex> guard(cacheAccess);
    for (int i = 0; i < cacheCount; i++) {
        BitmapCacheEntry* e = cache[i];
        if (e->dm == dm && e->pageNo == pageNo && e->rotation == rotation &&
            (zoom == INVALID_ZOOM || e->zoom == zoom) && (tile == nullptr || e->tile == *tile)) {
            e->refs++;
            return e;
        }
    }
    return nullptr;
}

void RenderCache::DropCacheEntry(BitmapCacheEntry* entry)
{
    std::lock_guard<std::recursive_mutex> guard(cacheAccess);
    if (--entry->refs == 0) delete entry;
}

void RenderCache::DropEntryAt(int i)
{
    BitmapCacheEntry* e = cache[i];
    std::copy(cache + i + 1, cache + cacheCount, cache + i);
    cache[--cacheCount] = nullptr;
    DropCacheEntry(e);
}

void RenderCache::StoreBitmap(PageRenderRequest* req, RenderedBitmap* bmp)
{
    std::unique_ptr<RenderedBitmap> owned(bmp);
    std::lock_guard<std::recursive_mutex> guard(cacheAccess);
    req->rotation = NormalizeRotation(req->rotation);
    FreePage(req->dm, req->pageNo, &req->tile);

    if (cacheCount == kMaxCacheEntries) {
        for (int i = 0; i < cacheCount; i++) {
            if (cache[i]->dm == req->dm && !req->dm->NearbyPageVisible(cache[i]->pageNo)) {
                DropEntryAt(i);
                break;
            }
        }
    }
    if (cacheCount == kMaxCacheEntries) DropEntryAt(0);

    auto* entry = new (std::nothrow) BitmapCacheEntry;
    if (entry == nullptr) return; // the tile stays uncached; the bitmap goes with owned
    entry->dm = req->dm;
    entry->pageNo = req->pageNo;
    entry->rotation = req->rotation;
    entry->zoom = req->zoom;
    entry->tile = req->tile;
    entry->bitmap = std::move(owned);
    cache[cacheCount++] = entry;
}

void RenderCache::FreePage(DisplayModel* dm, int pageNo, const PageTile* tile)
{
    std::lock_guard<std::recursive_mutex> guard(cacheAccess);
    for (int i = 0; i < cacheCount;) {
        const BitmapCacheEntry* e = cache[i];
        bool drop;
        if (dm == nullptr) {
            // A tile of a nearby page stays while it is close to the view.
            drop = !e->dm->NearbyPageVisible(e->pageNo) ||
                   (e->tile.res > 1 && !TileInView(e->dm, e->pageNo, e->tile, 2.0f));
        } else if (pageNo == -1) {
            drop = e->dm == dm;
        } else {
            drop = e->dm == dm && e->pageNo == pageNo;
            if (drop && tile != nullptr) {
                if (tile->row == kNoTile.row) {
                    drop = (e->tile.res != 0 && e->tile.res != tile->res) ||
                           (e->tile.res == 0 && e->outOfDate);
                } else {
                    drop = e->tile == *tile;
                }
            }
        }
        if (drop)
            DropEntryAt(i);
        else
            i++;
    }
}

int RenderCache::TileResolutionFor(DisplayModel* dm, int pageNo)
{
    BaseEngine* engine = dm->engine;
    const SizeI maxTile = MaxTileSize();
    RectD pixelbox =
        engine->Transform(engine->PageMediabox(pageNo), pageNo, dm->GetZoomReal(), dm->rotation);
    float factor = std::sqrt(static_cast<float>(pixelbox.dx / (maxTile.dx + 1)) *
                             static_cast<float>(pixelbox.dy / (maxTile.dy + 1)));
    const float zoomVirtual = dm->GetZoomVirtual();
    // Fitted or small pages, and pages that are mostly one picture, take larger tiles.
    if (zoomVirtual == ZOOM_FIT_PAGE || zoomVirtual == ZOOM_FIT_WIDTH ||
        pixelbox.dx <= dm->viewPort.dx || pixelbox.dy < dm->viewPort.dy ||
        !engine->CheckPageContent(pageNo))
        factor /= 2.0f;
    if (factor <= 1.5f) return 0;
    int res = static_cast<int>(std::ceil(std::log(factor) / std::log(2.0f)));
    return std::min(res, kMaxTileRes);
}

void RenderCache::RequestRendering(DisplayModel* dm, int pageNo)
{
    const int res = TileResolutionFor(dm, pageNo);
    if (res > 1) return; // the canvas asks for the tiles while it paints
    QueueTile(dm, pageNo, PageTile{static_cast<uint16_t>(res), 0, 0}, true);
    std::lock_guard<std::recursive_mutex> guard(requestAccess);
    if (res == 1 && requestCount < kMaxRequests) QueueTile(dm, pageNo, PageTile{1, 0, 1}, false);
}

void RenderCache::QueueTile(DisplayModel* dm, int pageNo, PageTile tile, bool clearQueueForPage)
{
    if (dm == nullptr || dm->dontRender) return;
    std::lock_guard<std::recursive_mutex> guard(requestAccess);
    const int rotation = NormalizeRotation(dm->rotation);
    const float zoom = dm->GetZoomReal(pageNo);

    if (curReq != nullptr && curReq->dm == dm && curReq->pageNo == pageNo && curReq->tile == tile) {
        if (curReq->zoom == zoom && curReq->rotation == rotation) return;
        AbortCurrentRender();
    }
    if (clearQueueForPage) DropQueuedRequests(dm, pageNo, &tile);

    for (int i = 0; i < requestCount; i++) {
        PageRenderRequest& req = requests[i];
        if (req.dm != dm || req.pageNo != pageNo || !(req.tile == tile)) continue;
        if (req.zoom == zoom && req.rotation == rotation) {
            // The newest request is rendered next.
            std::swap(req, requests[requestCount - 1]);
        } else {
            req.zoom = zoom;
            req.rotation = rotation;
        }
        return;
    }

    if (BitmapCacheEntry* found = Find(dm, pageNo, rotation, zoom, &tile)) {
        DropCacheEntry(found);
        return;
    }
    Render(dm, pageNo, rotation, zoom, &tile);
}

bool RenderCache::Render(DisplayModel* dm, int pageNo, int rotation, float zoom,
                         const PageTile* tile, const RectD* pageRect, RenderingCallback* renderCb)
{
    if (dm == nullptr || dm->dontRender) return false;
    if (tile == nullptr && (pageRect == nullptr || renderCb == nullptr)) return false;

    std::lock_guard<std::recursive_mutex> guard(requestAccess);
    if (quitting) return false;
    if (requestCount == kMaxRequests) DropRequestAt(0);
    PageRenderRequest& req = requests[requestCount++];
    req = PageRenderRequest{};
    req.dm = dm;
    req.pageNo = pageNo;
    req.rotation = rotation;
    req.zoom = zoom;
    if (tile != nullptr) {
        req.pageRect = TilePageRect(dm->engine, pageNo, rotation, zoom, *tile);
        req.tile = *tile;
    } else {
        req.pageRect = *pageRect;
    }
    req.timestamp = GetTickCount();
    req.renderCb = renderCb;
    WakeThread();
    return true;
}

void RenderCache::WakeThread()
{
    {
        std::lock_guard<std::mutex> guard(eventLock);
        startRendering = true;
    }
    eventChanged.notify_all();
}

void RenderCache::DropRequestAt(int i)
{
    RenderingCallback* cb = requests[i].renderCb;
    std::move(requests + i + 1, requests + requestCount, requests + i);
    requests[--requestCount] = PageRenderRequest{};
    if (cb != nullptr) cb->Callback(nullptr);
}

void RenderCache::DropQueuedRequests(DisplayModel* dm, int pageNo, const PageTile* tile)
{
    std::lock_guard<std::recursive_mutex> guard(requestAccess);
    for (int i = 0; i < requestCount;) {
        const PageRenderRequest& req = requests[i];
        bool drop = req.dm == dm && (pageNo == -1 || req.pageNo == pageNo) &&
                    (tile == nullptr || req.tile.res != tile->res ||
                     !TileInView(dm, req.pageNo, *tile, 0.5f));
        if (drop)
            DropRequestAt(i);
        else
            i++;
    }
    // The model's wanted texts go only with all of its requests: a text outlives its tiles.
    if (pageNo != -1) return;
    int kept = 0;
    for (int i = 0; i < textPageCount; i++)
        if (textPages[i].dm != dm) textPages[kept++] = textPages[i];
    textPageCount = kept;
}

void RenderCache::AbortCurrentRender()
{
    std::lock_guard<std::recursive_mutex> guard(requestAccess);
    if (curReq == nullptr) return;
    if (AbortCookie* cookie = LoadCookie(curReq->abortCookie)) cookie->Abort();
    curReq->abort = true;
}

void RenderCache::CancelRendering(DisplayModel* dm)
{
    DropQueuedRequests(dm);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> guard(requestAccess);
            if (curReq == nullptr || curReq->dm != dm || curReq->orphaned) break;
            AbortCurrentRender();
            // A page whose drawing does not look at the abort keeps the engine busy: the
            // render is left to end on its own, with the engine held for it, and its result is
            // dropped. Before and after the engine's part the thread reads the model, so it is
            // only left while inside.
            if (curReq->inEngine && curReq->engineHold &&
                std::chrono::steady_clock::now() - start >= kCancelLimit) {
                curReq->orphaned = true;
                curReq->dm = nullptr; // a new model at the same address is another one
                if (RenderingCallback* cb = std::exchange(curReq->renderCb, nullptr))
                    cb->Callback(nullptr);
                TraceLogF("render of page %d does not stop: left to end on its own",
                          curReq->pageNo);
                break;
            }
        }
        std::this_thread::sleep_for(kCancelPoll);
    }
    DropQueuedRequests(dm);
}

DWORD RenderCache::PendingAge(DisplayModel* dm, int pageNo, PageTile tile)
{
    std::lock_guard<std::recursive_mutex> guard(requestAccess);
    auto matches = [&](const PageRenderRequest& r) {
        return r.dm == dm && r.pageNo == pageNo && r.tile == tile;
    };
    const PageRenderRequest* found = nullptr;
    if (curReq != nullptr && matches(*curReq)) found = curReq;
    for (int i = 0; found == nullptr && i < requestCount; i++)
        if (matches(requests[i])) found = &requests[i];
    return found != nullptr ? GetTickCount() - found->timestamp : kNotPending;
}

void RenderCache::KeepForDisplayModel(DisplayModel* oldDm, DisplayModel* newDm)
{
    std::lock_guard<std::recursive_mutex> guard(cacheAccess);
    for (int i = 0; i < cacheCount; i++) {
        BitmapCacheEntry* e = cache[i];
        if (e->dm != oldDm) continue;
        PageInfo info;
        if (e->pageNo <= oldDm->engine->PageCount() && oldDm->PageInfoSnapshot(e->pageNo, &info) &&
            info.visibleRatio > 0)
            e->dm = newDm;
        e->zoom = INVALID_ZOOM;
        e->outOfDate = true;
    }
}

void RenderCache::Invalidate(DisplayModel* dm, int pageNo, RectD rect)
{
    std::lock_guard<std::recursive_mutex> reqGuard(requestAccess);
    DropQueuedRequests(dm, pageNo);
    if (curReq != nullptr && curReq->dm == dm && curReq->pageNo == pageNo) AbortCurrentRender();

    std::lock_guard<std::recursive_mutex> guard(cacheAccess);
    const RectD box = dm->engine->PageMediabox(pageNo);
    for (int i = 0; i < cacheCount; i++) {
        BitmapCacheEntry* e = cache[i];
        if (e->dm != dm || e->pageNo != pageNo) continue;
        const RectD area = TileArea(box, e->tile);
        const double w = std::min(area.x + area.dx, rect.x + rect.dx) - std::max(area.x, rect.x);
        const double h = std::min(area.y + area.dy, rect.y + rect.dy) - std::max(area.y, rect.y);
        if (w > 0 && h > 0) {
            e->zoom = INVALID_ZOOM;
            e->outOfDate = true;
        }
    }
}

int RenderCache::HighestCachedResolution(DisplayModel* dm, int pageNo, int rotation)
{
    rotation = NormalizeRotation(rotation);
    std::lock_guard<std::recursive_mutex> guard(cacheAccess);
    int highest = 0;
    for (int i = 0; i < cacheCount; i++) {
        const BitmapCacheEntry* e = cache[i];
        if (e->dm == dm && e->pageNo == pageNo && e->rotation == rotation)
            highest = std::max(highest, static_cast<int>(e->tile.res));
    }
    return highest;
}

bool RenderCache::ShrinkMaxTileSize()
{
    std::lock_guard<std::recursive_mutex> reqGuard(requestAccess);
    if (maxTileSize.dx < kMinTileSide || maxTileSize.dy < kMinTileSide) return false;
    std::lock_guard<std::recursive_mutex> guard(cacheAccess);
    if (maxTileSize.dx > maxTileSize.dy)
        maxTileSize.dx /= 2;
    else
        maxTileSize.dy /= 2;
    // Every tile was cut for the old size.
    while (cacheCount > 0)
        FreePage(cache[0]->dm, -1);
    while (requestCount > 0)
        DropRequestAt(0);
    AbortCurrentRender();
    return true;
}

DWORD RenderCache::BlitTile(HDC hdc, RectI target, DisplayModel* dm, int pageNo, PageTile tile,
                            RectI tileOnScreen, bool renderMissing, bool* renderOutOfDateCue,
                            bool* tileNotRendered)
{
    const float zoom = dm->GetZoomReal(pageNo);
    BitmapCacheEntry* entry = Find(dm, pageNo, dm->rotation, zoom, &tile);
    DWORD delay = 0;
    if (entry == nullptr) {
        // A remote display pays for every repaint: no interim pictures there.
        if (!isRemoteSession) {
            if (tileNotRendered != nullptr) *tileNotRendered = true;
            entry = Find(dm, pageNo, dm->rotation, INVALID_ZOOM, &tile);
        }
        delay = PendingAge(dm, pageNo, tile);
        if (renderMissing && delay == kNotPending && RequestCount() < kMaxRequests) {
            QueueTile(dm, pageNo, tile, true);
            // Asked for just now: the canvas looks again shortly instead of announcing a wait.
            delay = 0;
        }
    }

    HBITMAP hbmp = nullptr;
    SizeI bmpSize;
    bool hasBitmapObject = false, outOfDate = false;
    if (entry != nullptr) {
        std::lock_guard<std::recursive_mutex> guard(cacheAccess);
        hasBitmapObject = entry->bitmap != nullptr;
        if (hasBitmapObject) {
            hbmp = entry->bitmap->GetBitmap();
            bmpSize = entry->bitmap->Size();
        }
        outOfDate = entry->outOfDate;
    }
    if (hbmp == nullptr) {
        DWORD result = delay != 0 ? delay : 1;
        // A bitmap that could not be made asks for smaller tiles first.
        if (entry != nullptr && !(hasBitmapObject && ShrinkMaxTileSize())) result = kRenderFailed;
        if (entry != nullptr) DropCacheEntry(entry);
        return result;
    }

    HDC bmpDc = CreateCompatibleDC(hdc);
    if (bmpDc != nullptr) {
        HGDIOBJ prev = SelectObject(bmpDc, hbmp);
        // Where the target starts inside the tile.
        const int xSrc = target.x - tileOnScreen.x;
        const int ySrc = target.y - tileOnScreen.y;
        const float factor =
            std::min(static_cast<float>(bmpSize.dx) / static_cast<float>(tileOnScreen.dx),
                     static_cast<float>(bmpSize.dy) / static_cast<float>(tileOnScreen.dy));
        if (factor == 1.0f) {
            BitBlt(hdc, target.x, target.y, target.dx, target.dy, bmpDc, xSrc, ySrc, SRCCOPY);
        } else {
            StretchBlt(hdc, target.x, target.y, target.dx, target.dy, bmpDc,
                       static_cast<int>(xSrc * factor), static_cast<int>(ySrc * factor),
                       static_cast<int>(target.dx * factor), static_cast<int>(target.dy * factor),
                       SRCCOPY);
        }
        SelectObject(bmpDc, prev);
        DeleteDC(bmpDc);
    }
    if (outOfDate && renderOutOfDateCue != nullptr) *renderOutOfDateCue = true;
    DropCacheEntry(entry);
    return 0;
}

bool RenderCache::CoversPage(DisplayModel* dm, int pageNo, const PageInfo& pageInfo)
{
    if (dm == nullptr || dm->engine == nullptr || TileResolutionFor(dm, pageNo) != 0) return false;
    const PageTile whole{0, 0, 0};
    const float zoom = dm->GetZoomReal(pageNo);
    const RectI onPage = TileDeviceRect(dm->engine, pageNo, dm->rotation, zoom, whole);
    // The tile lands on the page exactly, and its bitmap is copied at its own size.
    if (onPage.x != 0 || onPage.y != 0 || onPage.dx != pageInfo.pageOnScreen.dx ||
        onPage.dy != pageInfo.pageOnScreen.dy)
        return false;
    BitmapCacheEntry* entry = Find(dm, pageNo, dm->rotation, zoom, &whole);
    if (entry == nullptr) return false;
    bool covers = false;
    {
        std::lock_guard<std::recursive_mutex> guard(cacheAccess);
        covers = entry->bitmap != nullptr && entry->bitmap->GetBitmap() != nullptr &&
                 entry->bitmap->Size().dx == onPage.dx && entry->bitmap->Size().dy == onPage.dy;
    }
    DropCacheEntry(entry);
    return covers;
}

DWORD RenderCache::Paint(HDC hdc, RectI bounds, DisplayModel* dm, int pageNo,
                         const PageInfo& pageInfo, bool* renderOutOfDateCue)
{
    const int targetRes = TileResolutionFor(dm, pageNo);
    const int maxRes = std::max(targetRes, HighestCachedResolution(dm, pageNo, dm->rotation));
    const float zoom = dm->GetZoomReal(pageNo);

    // Coarse tiles first, each followed by its quarters down to the finest resolution cached
    // or wanted: what is sharp is painted over what is blurred.
    Vec<PageTile> queue;
    queue.Append(PageTile{0, 0, 0});
    DWORD result = kNothingPainted;
    bool neededScaling = false;
    while (!queue.IsEmpty()) {
        const PageTile tile = queue.At(0);
        queue.RemoveAt(0);
        RectI tileOnScreen = TileDeviceRect(dm->engine, pageNo, dm->rotation, zoom, tile);
        if (tileOnScreen.IsEmpty()) {
            result = std::min(result, kRenderFailed);
            continue;
        }
        tileOnScreen.x += pageInfo.pageOnScreen.x;
        tileOnScreen.y += pageInfo.pageOnScreen.y;
        tileOnScreen = Intersect(tileOnScreen, pageInfo.pageOnScreen);
        const RectI isect = Intersect(bounds, tileOnScreen);
        if (isect.IsEmpty()) continue;

        const bool isTargetRes = tile.res == targetRes;
        const DWORD r = BlitTile(hdc, isect, dm, pageNo, tile, tileOnScreen, isTargetRes,
                                 renderOutOfDateCue, isTargetRes ? &neededScaling : nullptr);
        if (!(isTargetRes && r == 0) && tile.res < maxRes) {
            const auto res = static_cast<uint16_t>(tile.res + 1);
            const auto row = static_cast<uint16_t>(tile.row * 2);
            const auto col = static_cast<uint16_t>(tile.col * 2);
            queue.Append(PageTile{res, row, col});
            queue.Append(PageTile{res, row, static_cast<uint16_t>(col + 1)});
            queue.Append(PageTile{res, static_cast<uint16_t>(row + 1), col});
            queue.Append(
                PageTile{res, static_cast<uint16_t>(row + 1), static_cast<uint16_t>(col + 1)});
        }
        if (isTargetRes && r != 0) neededScaling = true;
        result = std::min(result, r);
        if (tile.res > 0 && !queue.IsEmpty() && queue.At(0).res > tile.res)
            std::sort(queue.LendData(), queue.LendData() + queue.Size(), CompareTiles);
    }

    if (!neededScaling) {
        // Everything came from exact tiles: the stand-ins of other resolutions can go.
        if (renderOutOfDateCue != nullptr) *renderOutOfDateCue = false;
        const PageTile otherResolutions{static_cast<uint16_t>(targetRes), kNoTile.row, 0};
        FreePage(dm, pageNo, &otherResolutions);
    }
    FreePage();
    return result;
}

SizeI RenderCache::MaxTileSize()
{
    std::lock_guard<std::recursive_mutex> guard(requestAccess);
    return maxTileSize;
}

int RenderCache::CacheCount()
{
    std::lock_guard<std::recursive_mutex> guard(cacheAccess);
    return cacheCount;
}

int RenderCache::RequestCount()
{
    std::lock_guard<std::recursive_mutex> guard(requestAccess);
    return requestCount;
}

void RenderCache::ThreadProc()
{
    // Set once the thread has been idle for kTextDelay, until the next render.
    bool textDue = false;
    for (;;) {
        bool haveWork;
        bool textWanted;
        {
            std::lock_guard<std::recursive_mutex> guard(requestAccess);
            delete LoadCookie(current.abortCookie);
            current = PageRenderRequest{};
            curReq = nullptr;
            if (quitting) return;
            // Read under the lock: a request queued after this signals the event, which stays
            // set until the wait below sees it.
            haveWork = requestCount > 0;
            if (haveWork) {
                // The newest request is what the user looks at now.
                current = requests[requestCount - 1];
                requests[--requestCount] = PageRenderRequest{};
                curReq = &current;
            }
            textWanted = textPageCount > 0;
        }
        if (haveWork) {
            textDue = false;
            RenderOne(current);
            continue;
        }
        if (textWanted && textDue) {
            ExtractWantedText();
            continue;
        }
        std::unique_lock<std::mutex> events(eventLock);
        const auto woken = [&] { return startRendering || quit; };
        if (textWanted) {
            textDue = !eventChanged.wait_for(events, kTextDelay, woken);
        } else {
            eventChanged.wait(events, woken);
        }
        if (quit) return;
        startRendering = false;
    }
}

void RenderCache::WantText(DisplayModel* dm, int pageNo)
{
    std::lock_guard<std::recursive_mutex> guard(requestAccess);
    if (quitting) return;
    for (int i = 0; i < textPageCount; i++)
        if (textPages[i].dm == dm && textPages[i].pageNo == pageNo) return;
    if (textPageCount == kMaxTextPages) {
        std::move(textPages + 1, textPages + textPageCount, textPages);
        --textPageCount;
    }
    textPages[textPageCount++] = TextPage{dm, pageNo};
}

void RenderCache::ExtractWantedText()
{
    DisplayModel* dm = nullptr;
    int pageNo = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(requestAccess);
        if (textPageCount == 0 || quitting) return;
        const TextPage page = textPages[--textPageCount];
        dm = page.dm;
        pageNo = page.pageNo;
        current = PageRenderRequest{};
        current.dm = dm;
        current.pageNo = pageNo;
        curReq = &current;
    }
    // A page scrolled away meanwhile is extracted when something asks for its text.
    PageTextSource* text = dm->TextCache();
    if (text != nullptr && !dm->dontRender && dm->NearbyPageVisible(pageNo) &&
        !text->HasData(pageNo))
        text->GetData(pageNo);
}

void RenderCache::RenderOne(PageRenderRequest& req)
{
    DisplayModel* dm = req.dm;
    if (req.renderCb == nullptr && !dm->NearbyPageVisible(req.pageNo)) return;
    if (dm->dontRender) {
        if (req.renderCb != nullptr) req.renderCb->Callback(nullptr);
        return;
    }
    BaseEngine* engine = dm->engine;
    {
        std::lock_guard<std::recursive_mutex> guard(requestAccess);
        req.engineHold = dm->EngineHold();
        req.inEngine = true;
    }
    std::unique_ptr<RenderedBitmap> bmp(engine->RenderBitmap(
        req.pageNo, req.zoom, req.rotation, &req.pageRect, RenderUsage::View, &req.abortCookie));
    // What is stored: a copy, since the window thread reads the current request under the
    // request lock while storing writes the normalised rotation back under the cache lock.
    PageRenderRequest stored;
    // Let go of outside the lock: the last hold of an abandoned render deletes the engine.
    std::shared_ptr<BaseEngine> hold;
    {
        std::lock_guard<std::recursive_mutex> guard(requestAccess);
        req.inEngine = false;
        hold = std::move(req.engineHold);
        stored = req;
    }
    stored.engineHold.reset();
    if (stored.orphaned) {
        // The model may be gone: nothing of it is touched.
        bmp.reset();
        return;
    }
    if (stored.abort) {
        if (stored.renderCb != nullptr) stored.renderCb->Callback(nullptr);
        return;
    }
    if (stored.renderCb != nullptr) {
        stored.renderCb->Callback(bmp.release());
        return;
    }
    if (bmp != nullptr && !dm->engine->UsesImageLayout())
        RecolorBitmap(bmp->GetBitmap(), colorRange[0], colorRange[1]);
    StoreBitmap(&stored, bmp.release());
    // Only a page on screen is painted again now. A page rendered ahead of the view is painted
    // when it is scrolled to, from the picture just stored: the window looks at what is on
    // screen only after the view moved, so a page that comes into view after this look is
    // painted with it. A repaint for it now would wake the window for nothing at every turn.
    PageInfo info;
    if (dm->callback != nullptr && dm->PageInfoSnapshot(stored.pageNo, &info) &&
        info.visibleRatio > 0)
        dm->callback->PageRendered(stored.pageNo);
    // The page's text, for selecting, follows once the pages asked for are shown.
    if (PageTextSource* text = dm->TextCache(); text != nullptr && !text->HasData(stored.pageNo))
        WantText(dm, stored.pageNo);
}

RenderCache* gRenderCache = nullptr;

bool InitializeRenderCache(COLORREF textColor, COLORREF bgColor)
{
    if (gRenderCache != nullptr) return false;
    gRenderCache = new RenderCache();
    gRenderCache->colorRange[0] = textColor;
    gRenderCache->colorRange[1] = bgColor;
    TraceLogF("gRenderCache = 0x%08x",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(gRenderCache)));
    return true;
}

void UninitializeRenderCache()
{
    RenderCache* cache = std::exchange(gRenderCache, nullptr);
    if (cache == nullptr) return;
    // A render that does not stop is not waited for: the process is ending, and the thread
    // ends on its own with the cache it uses.
    if (cache->StopThread(RenderCache::kCancelLimit))
        delete cache;
    else
        TraceLogF("render thread does not stop: left to end on its own");
}
