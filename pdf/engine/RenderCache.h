// The bitmaps of rendered page tiles and the render thread that makes them. The window thread
// asks for tiles and paints what is cached; the thread renders the newest request first.
#pragma once

#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/RenderedBitmap.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// At resolution res the page is cut into 2^res columns and rows, rows counted from the bottom;
// res 0 is the whole page.
struct PageTile {
    uint16_t res = 0;
    uint16_t row = 0;
    uint16_t col = 0;
    bool operator==(const PageTile&) const = default;
};

// A request made with a page rectangle and a callback rather than a tile carries this.
inline constexpr PageTile kNoTile{0xFFFF, 0xFFFF, 0xFFFF};
inline constexpr int kMaxTileRes = 30;

// Receives the bitmap of a request made for it (null when the request was dropped, aborted or
// failed) and owns it from then on. A dropped request's callback runs on the dropping thread
// with the request lock held; a rendered one's on the render thread without locks.
class RenderingCallback {
public:
    virtual void Callback(RenderedBitmap* bmp) = 0;
    virtual ~RenderingCallback() = default;
};

struct BitmapCacheEntry {
    DisplayModel* dm = nullptr;
    int pageNo = 0;
    int rotation = 0;
    float zoom = 0;
    PageTile tile;
    // Null when the render failed.
    std::unique_ptr<RenderedBitmap> bitmap;
    bool outOfDate = false;
    // The cache's reference plus one per painter that found it.
    int refs = 1;
};

struct PageRenderRequest {
    DisplayModel* dm = nullptr;
    int pageNo = 0;
    int rotation = 0;
    float zoom = 0;
    PageTile tile = kNoTile;
    RectD pageRect;
    bool abort = false;
    // The running render's cancel handle, set by the engine into the render thread's copy.
    AbortCookie* abortCookie = nullptr;
    DWORD timestamp = 0;
    RenderingCallback* renderCb = nullptr;
    // Set by the render thread while the engine renders: the engine is all it uses then, and it
    // holds it. A render abandoned by CancelRendering is orphaned: its result is dropped
    // without a look at its model, and the engine goes with the thread's hold.
    bool inEngine = false;
    bool orphaned = false;
    std::shared_ptr<BaseEngine> engineHold;
};

// The tile's rectangle in device pixels at the zoom and rotation, and the same as page units.
RectI TileDeviceRect(BaseEngine* engine, int pageNo, int rotation, float zoom, PageTile tile);
RectD TilePageRect(BaseEngine* engine, int pageNo, int rotation, float zoom, PageTile tile);
// Whether the tile, grown by fuzz times its size, overlaps the model's view port.
bool TileInView(DisplayModel* dm, int pageNo, PageTile tile, float fuzz);
// Orders by res, then row, then col.
bool CompareTiles(const PageTile& a, const PageTile& b);

class RenderCache {
public:
    static constexpr int kMaxCacheEntries = 64;
    static constexpr int kMaxRequests = 8;
    static constexpr DWORD kNotPending = 0xFFFFFFFF;
    static constexpr int kMinTileSide = 200;
    // Pages shown whose text is still to be extracted, and how long the thread must have had
    // nothing to render before it extracts them: pages paged through, even a few a second, never
    // need their text, and one a person stays on has it about when a hand reaches the mouse.
    // Whatever asks for a page's text before then extracts it itself.
    static constexpr int kMaxTextPages = 8;
    static constexpr auto kTextDelay = std::chrono::milliseconds(500);
    // Paint and BlitTile results besides a delay in milliseconds (0: painted).
    static constexpr DWORD kRenderFailed = 0xFFFFFFFE;
    static constexpr DWORD kNothingPainted = 0xFFFFFFFF;

    // maxTile: the largest bitmap a tile may make (the screen's size by default).
    RenderCache();
    explicit RenderCache(SizeI maxTile);
    // Stops the running render through its cancel handle and waits for the thread.
    ~RenderCache();
    // Stops the render thread as the destructor does, waiting at most limit; false when the
    // thread still runs (the cache must then not be deleted).
    bool StopThread(std::chrono::milliseconds limit);
    RenderCache(const RenderCache&) = delete;
    RenderCache& operator=(const RenderCache&) = delete;

    // zoom INVALID_ZOOM matches any zoom; a null tile any tile. The entry found carries one more
    // reference, which DropCacheEntry gives back.
    BitmapCacheEntry* Find(DisplayModel* dm, int pageNo, int rotation, float zoom = INVALID_ZOOM,
                           const PageTile* tile = nullptr);
    void DropCacheEntry(BitmapCacheEntry* entry);
    // Takes the bitmap (null stores a failed tile).
    void StoreBitmap(PageRenderRequest* req, RenderedBitmap* bmp);
    // dm null: entries away from their view; pageNo -1: all of dm's.
    void FreePage(DisplayModel* dm = nullptr, int pageNo = -1, const PageTile* tile = nullptr);

    void RequestRendering(DisplayModel* dm, int pageNo);
    void QueueTile(DisplayModel* dm, int pageNo, PageTile tile, bool clearQueueForPage);
    bool Render(DisplayModel* dm, int pageNo, int rotation, float zoom, const PageTile* tile,
                const RectD* pageRect = nullptr, RenderingCallback* renderCb = nullptr);
    // Returns once the render thread no longer works for dm: when it ends, or after
    // kCancelLimit while the engine renders a page that does not stop (the render is then
    // abandoned, and the engine lives on until it ends).
    static constexpr auto kCancelLimit = std::chrono::milliseconds(1000);
    void CancelRendering(DisplayModel* dm);
    void DropQueuedRequests(DisplayModel* dm, int pageNo = -1, const PageTile* tile = nullptr);
    void AbortCurrentRender();
    DWORD PendingAge(DisplayModel* dm, int pageNo, PageTile tile);
    int TileResolutionFor(DisplayModel* dm, int pageNo);

    // The pages of oldDm on screen go to newDm; every entry of oldDm is marked out of date, so
    // it is painted only until a fresh tile replaces it. oldDm == newDm only marks.
    void KeepForDisplayModel(DisplayModel* oldDm, DisplayModel* newDm);
    // rect in page units: the page's requests go and the cached tiles it touches turn out of
    // date (they stay on screen until replaced).
    void Invalidate(DisplayModel* dm, int pageNo, RectD rect);
    // 0 when nothing of the page is cached.
    int HighestCachedResolution(DisplayModel* dm, int pageNo, int rotation);
    // Halves the longer side of the tile size and starts everything afresh; false once either
    // side is below kMinTileSide.
    bool ShrinkMaxTileSize();

    // Paints one tile into target (the part of tileOnScreen to draw), from an exact tile or,
    // outside a remote session, one of another zoom (then *tileNotRendered is set).
    // renderMissing: ask for the tile when it is neither cached nor asked for. Sets
    // *renderOutOfDateCue when what was painted is out of date.
    DWORD BlitTile(HDC hdc, RectI target, DisplayModel* dm, int pageNo, PageTile tile,
                   RectI tileOnScreen, bool renderMissing, bool* renderOutOfDateCue,
                   bool* tileNotRendered);
    // Paints the page's part inside bounds (screen) from what is cached and asks for what is
    // missing. 0 once anything was painted; else the shortest wait of a missing tile,
    // kRenderFailed when every tile failed, kNothingPainted when no tile met bounds.
    DWORD Paint(HDC hdc, RectI bounds, DisplayModel* dm, int pageNo, const PageInfo& pageInfo,
                bool* renderOutOfDateCue);
    // Whether Paint would draw every pixel of the page's screen rectangle from one whole-page
    // tile of the current zoom: whatever lies beneath the page is then painted over anyway.
    bool CoversPage(DisplayModel* dm, int pageNo, const PageInfo& pageInfo);

    SizeI MaxTileSize();
    int CacheCount();
    int RequestCount();

private:
    void ThreadProc();
    void RenderOne(PageRenderRequest& req);
    void WantText(DisplayModel* dm, int pageNo);
    // Extracts the newest wanted page's text as the thread's current request, so that
    // CancelRendering waits for it.
    void ExtractWantedText();
    void DropRequestAt(int i);
    void DropEntryAt(int i);
    void WakeThread();

    BitmapCacheEntry* cache[kMaxCacheEntries] = {};
    int cacheCount = 0;
    std::recursive_mutex cacheAccess;

    PageRenderRequest requests[kMaxRequests];
    int requestCount = 0;
    // The render thread's own copy while it renders it, else null.
    PageRenderRequest* curReq = nullptr;
    PageRenderRequest current;
    struct TextPage {
        DisplayModel* dm = nullptr;
        int pageNo = 0;
    };
    // Oldest first, under requestAccess.
    TextPage textPages[kMaxTextPages];
    int textPageCount = 0;
    // Taken before cacheAccess where both are held, never inside it.
    std::recursive_mutex requestAccess;

    SizeI maxTileSize;
    bool isRemoteSession = false;

public:
    // Text and background colour the pages are drawn in; black on white leaves them as they are.
    std::atomic<COLORREF> colorRange[2] = {RGB(0, 0, 0), RGB(0xFF, 0xFF, 0xFF)};

private:
    // The two events the thread waits for; both reset once the thread has seen them.
    std::mutex eventLock;
    std::condition_variable eventChanged;
    bool startRendering = false;
    bool quit = false;
    bool threadExited = false;
    std::atomic<bool> quitting{false};

    std::thread renderThread;
};

// The viewer's one cache, alive between InitializeRenderCache and UninitializeRenderCache.
extern RenderCache* gRenderCache;
// Makes gRenderCache with the colours of the viewer's options; false when it exists already
// (its colours are then left alone).
bool InitializeRenderCache(COLORREF textColor, COLORREF bgColor);
// Stops its render thread and deletes it; nothing when there is none.
void UninitializeRenderCache();
