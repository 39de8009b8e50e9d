/*
 * Binds the viewer's function-pointer hooks to their default implementations, so callers can load
 * documents, save preferences or create thumbnails through a pointer that can be reassigned. The
 * two loading hooks go through small adapters that turn ViewerLoadArgs into LoadArgs.
 */
#include "pdf/viewer/ViewerHooks.h"

#include "pdf/viewer/ChmThumbnail.h"
#include "pdf/viewer/ViewerWindows.h"
#include "pdf/viewer/WindowLife.h"

namespace {

LoadArgs ToLoadArgs(const ViewerLoadArgs& a)
{
    // File and window go through the constructor and the rest is copied by hand, so an option
    // added to ViewerLoadArgs is lost unless it is copied here too.
    LoadArgs args(a.fileName, a.window);
    args.showWin = a.showWin;
    args.forceReuse = a.forceReuse;
    args.isNewWindow = a.isNewWindow;
    args.allowFailure = a.allowFailure;
    args.placeWindow = a.placeWindow;
    return args;
}

WindowInfo* LoadDocumentWith(const ViewerLoadArgs& a)
{
    LoadArgs args = ToLoadArgs(a);
    return LoadDocument(args);
}

bool LoadDocIntoWindowWith(const ViewerLoadArgs& a, PasswordUI* pwdUI, DisplayState* state)
{
    LoadArgs args = ToLoadArgs(a);
    return LoadDocIntoWindow(args, pwdUI, state);
}

} // namespace

WindowInfo* (*gLoadDocumentHook)(const ViewerLoadArgs& args) = LoadDocumentWith;
bool (*gLoadDocIntoWindowHook)(const ViewerLoadArgs& args, PasswordUI* pwdUI,
                               DisplayState* state) = LoadDocIntoWindowWith;
bool (*gSavePrefsHook)() = SavePrefs;
void (*gRememberWindowStateHook)(WindowInfo* win) = RememberWindowState;
bool (*gRegisterViewerWindowClassesHook)(HINSTANCE instance) = RegisterViewerWindowClasses;
// Both paint hooks start out null, so they must be set or tested before a call.
void (*gPaintDownloadProgressHook)(WindowInfo* win, HDC dc) = nullptr;
void (*gPaintStartPageHook)(WindowInfo* win, HDC dc, PAINTSTRUCT* ps) = nullptr;
void (*gCreateChmThumbnailHook)(WindowInfo* win) = CreateChmThumbnail;
