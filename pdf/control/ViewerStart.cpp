/*
 * Brings the viewer up for the first control in the process and takes it down after the last, by
 * way of two replaceable function pointers. Later starts only add to the count and return the
 * first one's outcome, so a failed start is not retried until the count is back at 0.
 */
#include "pdf/control/ViewerStart.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppUtil.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/RenderCache.h"
#include "pdf/viewer/ViewerWindows.h"

#include <cstdlib>

PFN_TarvixInitialize gTarvixInitialize = DefaultTarvixInitialize;
PFN_TarvixUninitialize gTarvixUninitialize = DefaultTarvixUninitialize;

namespace {

int g_nStarts = 0; // window thread only
HINSTANCE g_hInstance = nullptr;
bool g_bStarted = false;

} // namespace

// Every call counts, whatever it returns, so the stop that balances it always comes.
bool DefaultTarvixInitialize(HINSTANCE hInstance, HWND /*hwndHost*/, PFN_ViewerReady ready)
{
    if (g_nStarts++ > 0) return g_bStarted;
    g_hInstance = hInstance;
    uitask::Initialize();
    // The preferences must exist before the lines below that write to them.
    CreateGlobalPrefs();
    SetCurrentLanguage(GetLanguageCodeForUser());
    if (!InitializeRenderCache(0x000000, 0xFFFFFF)) return false;
    gPolicyRestrictions = GetPolicies(false);
    SetupPluginMode();
    gGlobalPrefs->ReuseInstance = false;
    gGlobalPrefs->EscToExit = false;
    gGlobalPrefs->SidebarType = 0;
    // Only an automatic display mode is replaced; a mode the user chose keeps its own zoom.
    if (DisplayModeFromString(gGlobalPrefs->DefaultDisplayMode, DM_AUTOMATIC) == DM_AUTOMATIC) {
        free(gGlobalPrefs->DefaultDisplayMode);
        gGlobalPrefs->DefaultDisplayMode = str::Dup(DisplayModeName(DM_CONTINUOUS));
        free(gGlobalPrefs->DefaultZoom);
        gGlobalPrefs->DefaultZoom = str::Dup("fit width");
    }
    gGlobalPrefs->ChmUI.UseFixedPageUI = true;
    gGlobalPrefs->EbookUI.UseFixedPageUI = true;
    RegisterNotificationWndClass(hInstance);
    g_bStarted = RegisterViewerWindowClasses(hInstance);
    if (g_bStarted && ready != nullptr) ready();
    return g_bStarted;
}

void DefaultTarvixUninitialize()
{
    // After two starts, the first stop only lowers the count to 1 and the second tears down. A
    // stop without a start does nothing.
    if (g_nStarts == 0 || --g_nStarts > 0) return;
    uitask::Destroy();
    UninitializeRenderCache();
    UnregisterViewerWindowClasses(g_hInstance);
    DeleteGlobalPrefs();
    FreePolicyLists();
    FreeTranslations();
    g_bStarted = false;
}
