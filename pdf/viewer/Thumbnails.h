// Start-page thumbnails of the file history: one PNG per document in the cache folder, named
// by the MD5 of the document's path, the entry's bitmap, the cache cleaner, and the rendering
// of a window's first page into its entry's thumbnail on the render thread.
#pragma once

#include "pdf/base/ThreadUtil.h"
#include "pdf/engine/RenderCache.h"
#include "platform/core/WinTypes.h"

struct DisplayState;
class WindowInfo;

inline constexpr const WCHAR* kThumbnailCacheFolder = u"PalisorPDF_Cache";
inline constexpr int kThumbnailBoxDx = 212;
inline constexpr int kThumbnailBoxDy = 150;
// The history entries (in open-frequency order) that keep a thumbnail.
inline constexpr size_t kMaxThumbnails = 20;

// "<cache folder>/<md5 of the UTF-8 path>.png"; null for a null path or without a folder.
WCHAR* GetThumbnailPath(const WCHAR* filePath);
// The image file decoded over opaque white; null on any failure.
RenderedBitmap* LoadRenderedBitmap(const WCHAR* filePath);
// Drops the entry's thumbnail and loads its file; whether a valid one is held now.
bool LoadThumbnailForEntry(DisplayState* ds);
// Whether the entry has a thumbnail no older than its document (by less than a second).
bool HasThumbnail(DisplayState* ds);
// Writes the held thumbnail as PNG to its file (all or nothing).
void SaveThumbnail(DisplayState* ds);
// Deletes the thumbnail file and drops the held thumbnail.
void RemoveThumbnail(DisplayState* ds);
// Deletes every PNG of the cache folder but those of the first 20 entries in display order.
void CleanThumbnailCache();

// With SavePreferences: the entry is among the 20 most read and has no thumbnail yet.
bool NeedsThumbnail(DisplayState* ds);
// Renders the window's first page (212 wide, at most 150 high) into the entry's thumbnail;
// a protected document without a kept key loses its thumbnail instead.
void RenderThumbnailForWindow(WindowInfo* win, DisplayState* ds);
// The history entry of path takes the bitmap (which this takes over) as its thumbnail and
// saves it; without an entry or with an empty bitmap the bitmap is deleted.
void SetFileThumbnail(const WCHAR* path, RenderedBitmap* bmp);

// Brings a rendered thumbnail from the render thread to the window thread.
class ThumbnailRenderingTask : public UITask, public RenderingCallback {
public:
    explicit ThumbnailRenderingTask(const WCHAR* filePath);
    ~ThumbnailRenderingTask() override;
    // Render thread: keeps the bitmap and posts the task.
    void Callback(RenderedBitmap* bmp) override;
    void Execute() override;

private:
    WCHAR* m_filePath;
    RenderedBitmap* m_bmp = nullptr;
};
