// The zoom list and the preferences' zoom and display-mode words as the options dialog reads
// and writes them: the display model's side, kept apart from the window helpers.
#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/StrUtil.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/signing/ViewerDialogs.h"

#include <cstdlib>

const float gZoomDialogValues[kZoomDialogValueCount] = {
    ZOOM_FIT_PAGE,
    ZOOM_FIT_WIDTH,
    ZOOM_FIT_CONTENT,
    0,
    6400,
    3200,
    1600,
    800,
    400,
    200,
    150,
    125,
    100,
    50,
    25,
    12.5f,
    10,
};

float GetDefaultZoom(const GlobalPrefs* prefs)
{
    return ZoomFromString(prefs->DefaultZoom, ZOOM_FIT_PAGE);
}

void SetDefaultZoom(GlobalPrefs* prefs, float zoom)
{
    ZoomToString(&prefs->DefaultZoom, zoom, nullptr);
}

void SetDefaultDisplayMode(GlobalPrefs* prefs, int mode)
{
    if (mode < DM_AUTOMATIC || mode > DM_CONTINUOUS_BOOK_VIEW) return;
    free(prefs->DefaultDisplayMode);
    prefs->DefaultDisplayMode = str::Dup(DisplayModeName(static_cast<DisplayMode>(mode)));
}
