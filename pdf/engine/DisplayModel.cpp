#include "pdf/engine/DisplayModel.h"

#include "pdf/base/AppPrefs.h"

#include <algorithm>

namespace {

// Room kept around the pages beyond what the settings ask for, so that a page's shadow and
// frame are never cut off by the window edge or by the next page.
constexpr int kExtraMarginTopBottom = 6;
constexpr int kExtraMarginLeftRight = 4;
constexpr int kExtraPageSpacing = 7;
constexpr int kNavHistoryInlineRoom = 16;

} // namespace

int NormalizeRotation(int rotation)
{
    int r = rotation % 360;
    if (r < 0) r += 360;
    return r % 90 == 0 ? r : 0;
}

DisplayModel::DisplayModel(BaseEngine* engine, int engineType, DisplayModelCallback* callback)
    : ownedEngine(engine), engine(engine), engineType(engineType), callback(callback),
      navHistory(kNavHistoryInlineRoom)
{
    SetMarginsFromPrefs();
}

DisplayModel::~DisplayModel()
{
    dontRender = true;
    if (callback != nullptr) callback->ReleaseRenderRequests(this);
    ownedEngine.reset();
}

void DisplayModel::SetMarginsFromPrefs()
{
    // The viewer makes its preferences at start; a model made without them (a tool, a test)
    // takes the same defaults.
    if (gGlobalPrefs == nullptr) CreateGlobalPrefs();
    bool images = engine != nullptr && engine->IsImageDocument();
    const PrefsMargin& margin =
        images ? gGlobalPrefs->ComicBookUI.WindowMargin : gGlobalPrefs->FixedPageUI.WindowMargin;
    const PrefsSize& spacing =
        images ? gGlobalPrefs->ComicBookUI.PageSpacing : gGlobalPrefs->FixedPageUI.PageSpacing;
    windowMargin.top = margin.Top + kExtraMarginTopBottom;
    windowMargin.right = margin.Right + kExtraMarginLeftRight;
    windowMargin.bottom = margin.Bottom + kExtraMarginTopBottom;
    windowMargin.left = margin.Left + kExtraMarginLeftRight;
    pageSpacing.dx = spacing.Dx + kExtraPageSpacing;
    pageSpacing.dy = spacing.Dy + kExtraPageSpacing;
}

fz_rect* DisplayModel::InverseRotateRect(fz_rect* out, RectD rect, int pageNo) const
{
    RectD c0 = engine->Transform(RectD{rect.x, rect.y, 0, 0}, pageNo, 1.0f, rotation, true);
    RectD c1 = engine->Transform(RectD{rect.x + rect.dx, rect.y + rect.dy, 0, 0}, pageNo, 1.0f,
                                 rotation, true);
    out->x0 = static_cast<float>(std::min(c0.x, c1.x));
    out->y0 = static_cast<float>(std::min(c0.y, c1.y));
    out->x1 = static_cast<float>(std::max(c0.x, c1.x));
    out->y1 = static_cast<float>(std::max(c0.y, c1.y));
    return out;
}

RectD DisplayModel::RotateRect(RectD rect, int pageNo) const
{
    return engine->Transform(rect, pageNo, 1.0f, rotation, false);
}
