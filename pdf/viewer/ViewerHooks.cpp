#include "pdf/viewer/ViewerHooks.h"

WindowInfo* (*gLoadDocumentHook)(const ViewerLoadArgs& args) = nullptr;
bool (*gLoadDocIntoWindowHook)(const ViewerLoadArgs& args, PasswordUI* pwdUI,
                               DisplayState* state) = nullptr;
bool (*gSavePrefsHook)() = nullptr;
void (*gRememberWindowStateHook)(WindowInfo* win) = nullptr;
bool (*gRegisterViewerWindowClassesHook)(HINSTANCE instance) = nullptr;
void (*gUpdateTextSelectionHook)(WindowInfo* win) = nullptr;
void (*gPaintDownloadProgressHook)(WindowInfo* win, HDC dc) = nullptr;
void (*gPaintStartPageHook)(WindowInfo* win, HDC dc, PAINTSTRUCT* ps) = nullptr;
void (*gCreateChmThumbnailHook)(WindowInfo* win) = nullptr;
