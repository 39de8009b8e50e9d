// The layout of one open document inside one viewer window: which pages are shown, where each
// lies on the canvas at the current zoom and rotation, which part of the canvas the window shows,
// and the way back and forward. The window thread owns the model; the render thread only asks it
// whether a page is still worth rendering, through the model's own lock.
#pragma once

#include "pdf/base/Vec.h"
#include "pdf/engine/EngineTypes.h"

extern "C" {
#include <mupdf/fitz.h>
}

#include <atomic>
#include <memory>
#include <mutex>

class DisplayModel;

// The kinds of document engine a model can hold.
inline constexpr int kEngineTypePdf = 1;
inline constexpr int kEngineTypeChm = 8;

enum DisplayMode : int {
    DM_AUTOMATIC = 0,
    DM_SINGLE_PAGE = 1,
    DM_FACING = 2,
    DM_BOOK_VIEW = 3,
    DM_CONTINUOUS = 4,
    DM_CONTINUOUS_FACING = 5,
    DM_CONTINUOUS_BOOK_VIEW = 6,
};

// Virtual zoom values; a real zoom is a percentage.
inline constexpr float ZOOM_FIT_PAGE = -1.0f;
inline constexpr float ZOOM_FIT_WIDTH = -2.0f;
inline constexpr float ZOOM_FIT_CONTENT = -3.0f;
inline constexpr float INVALID_ZOOM = -99.0f;

// A place in the document: page units of that page's unrotated coordinates; -1 leaves a
// coordinate open (the page's edge is visible on that side).
struct ScrollState {
    int page = 0;
    double x = -1;
    double y = -1;
};

struct PageInfo {
    RectD page;
    RectD contentBox;
    bool shown = false;
    RectI pos;
    float visibleRatio = 0;
    RectI pageOnScreen;
};

// What the window is told by its model. The first four and the destructor are the navigation
// callback of the help-file engine, which the window implements as well.
class DisplayModelCallback {
public:
    virtual void PageChanged(int pageNo) = 0;
    virtual void LaunchBrowser(const WCHAR* /*url*/) {}
    virtual void ReturnFocusToFrame() {}
    virtual void SaveLinkData(const unsigned char* /*data*/, size_t /*len*/) {}
    virtual ~DisplayModelCallback() = default;
    virtual void Repaint() = 0;
    virtual void UpdateScrollBars(SizeI canvas) = 0;
    virtual void RequestRendering(int pageNo) = 0;
    virtual void ReleaseRenderRequests(DisplayModel* dm) = 0;
};

struct WindowMargin {
    int top = 0;
    int right = 0;
    int bottom = 0;
    int left = 0;
};

// r modulo 360 in [0, 360); anything that is not a multiple of 90 becomes 0.
int NormalizeRotation(int rotation);

class DisplayModel {
public:
    // Takes ownership of the engine.
    DisplayModel(BaseEngine* engine, int engineType, DisplayModelCallback* callback);
    ~DisplayModel();
    DisplayModel(const DisplayModel&) = delete;
    DisplayModel& operator=(const DisplayModel&) = delete;

    int Rotation() const { return rotation; }
    BaseEngine* Engine() const { return engine; }

    // rect is in the displayed page at zoom 1; the result is in page space, normalised.
    fz_rect* InverseRotateRect(fz_rect* out, RectD rect, int pageNo) const;
    // Page space to the displayed page at zoom 1 (the way back of InverseRotateRect).
    RectD RotateRect(RectD rect, int pageNo) const;

private:
    std::unique_ptr<BaseEngine> ownedEngine;

public:
    BaseEngine* const engine;
    const int engineType;
    DisplayModelCallback* const callback;

    RectI viewPort;
    SizeI totalViewPortSize;
    DisplayMode displayMode = DM_AUTOMATIC;
    int startPage = 1;
    SizeI canvasSize;
    WindowMargin windowMargin;
    SizeI pageSpacing;
    float zoomReal = INVALID_ZOOM;
    float zoomVirtual = INVALID_ZOOM;
    int rotation = 0;
    float dpiFactor = 1.0f;
    bool displayR2L = false;
    bool presentationMode = false;
    float presZoomVirtual = INVALID_ZOOM;
    DisplayMode presDisplayMode = DM_AUTOMATIC;
    Vec<ScrollState> navHistory;
    size_t navHistoryIx = 0;
    // Read by the render thread without the lock: set first thing in the destructor.
    std::atomic<bool> dontRender{false};

private:
    void SetMarginsFromPrefs();
};
