// A window that records what its display model tells it, and models over fake engines laid
// out at one pixel per point (72 dpi on a 72 dpi file).
#pragma once

#include "pdf/engine/DisplayModel.h"
#include "tests/pdf/engine/FakeEngine.h"

#include <memory>
#include <vector>

inline constexpr RectD kLetter{0, 0, 612, 792};
inline constexpr int kDpi = 72;

// Calls pile up in order, repeats included, from the first layout on, so a test clears a list
// before the step it checks.
struct Recorder : DisplayModelCallback {
    void PageChanged(int pageNo) override { changed.push_back(pageNo); }
    void Repaint() override { repaints++; }
    void UpdateScrollBars(SizeI canvas) override { lastCanvas = canvas; }
    void RequestRendering(int pageNo) override { renders.push_back(pageNo); }
    void ReleaseRenderRequests(DisplayModel* dm) override
    {
        released = dm;
        // Copied during the call, because the flag can change later and the model may be gone when
        // a test looks.
        dontRenderWhenReleased = dm->dontRender;
    }
    std::vector<int> changed;
    std::vector<int> renders;
    int repaints = 0;
    SizeI lastCanvas;
    DisplayModel* released = nullptr;
    bool dontRenderWhenReleased = false;
};

// n must not be negative: the cast would turn it into a huge count.
inline std::vector<RectD> Pages(int n, double dx, double dy)
{
    return std::vector<RectD>(static_cast<size_t>(n), RectD{0, 0, dx, dy});
}

// The model takes over the engine, while rec stays the caller's and must outlive the model. The
// layout has to come before GoToPage, which does nothing without one.
inline std::unique_ptr<DisplayModel> Make(FakeEngine* engine, DisplayMode mode, SizeI view,
                                          float zoom, Recorder* rec = nullptr, int startPage = 1)
{
    auto dm = std::make_unique<DisplayModel>(engine, kEngineTypePdf, rec);
    dm->SetInitialViewSettings(mode, startPage, view, kDpi);
    dm->Relayout(zoom, 0);
    dm->GoToPage(startPage, 0);
    return dm;
}

// In canvas pixels, not screen ones: subtract viewPort.y for the height within the view.
inline RectI Pos(const DisplayModel& dm, int pageNo)
{
    return dm.GetPageInfo(pageNo)->pos;
}
