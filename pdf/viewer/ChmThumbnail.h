// The start-page thumbnail of a help file: its first page loaded by a CHM engine in a hidden
// window, photographed once it is shown and handed to the file history.
#pragma once

#include "pdf/base/ThreadUtil.h"
#include "pdf/engine/ChmEngine.h"

#include <functional>

class WindowInfo;

// Where a finished thumbnail goes: the file history's thumbnail of path, which takes the
// bitmap. The start page's thumbnail code sets it; while it is unset the bitmap is deleted.
extern std::function<void(const WCHAR* path, RenderedBitmap* bmp)> gSetFileThumbnail;

// The picture of the window's top-left 424 x 300 pixels, scaled to 212 x 150.
inline constexpr int kChmCaptureDx = 424;
inline constexpr int kChmCaptureDy = 300;
inline constexpr int kThumbnailDx = 212;
inline constexpr int kThumbnailDy = 150;

// Owns the engine and its hidden window. When the engine reports a page it takes the picture
// and posts itself to the window thread, where Execute hands the picture on; the queue then
// deletes it (engine and window with it).
class ChmThumbnailTask : public UITask, public ChmNavigationCallback {
public:
    ChmThumbnailTask(ChmEngine* engine, HWND hwnd);
    ~ChmThumbnailTask() override;

    void Execute() override;
    void PageChanged(int pageNo) override;

private:
    ChmEngine* engine;
    HWND hwnd;
    RenderedBitmap* bmp = nullptr;
    bool posted = false;
};

// Starts the thumbnail of the window's help file (its loadedFilePath).
void CreateChmThumbnail(WindowInfo* win);
// The same for a path; false when the file is no help file or no browser can show it (nothing
// is left behind then).
bool CreateChmThumbnail(const WCHAR* filePath);
