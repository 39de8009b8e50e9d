// Where this part of the viewer calls code that lives with the window procedures, the loading
// of documents and the start page: function pointers a test may replace. Loading, saving the
// preferences, the window state and the classes point to the window code; the others are null
// until their code sets them, and a null hook is skipped.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/ui/WinUser.h"

class PasswordUI;
class WindowInfo;
struct DisplayState;

// The arguments of a document load, in the order the loader takes them.
struct ViewerLoadArgs {
    const WCHAR* fileName = nullptr;
    WindowInfo* window = nullptr;
    bool showWin = false;
    bool forceReuse = false;
    bool isNewWindow = false;
    bool allowFailure = false;
    bool placeWindow = false;
};

// LoadDocument: the window that received the document, or null.
extern WindowInfo* (*gLoadDocumentHook)(const ViewerLoadArgs& args);
// LoadDocIntoWindow: whether the window shows a document now.
extern bool (*gLoadDocIntoWindowHook)(const ViewerLoadArgs& args, PasswordUI* pwdUI,
                                      DisplayState* state);
// SavePrefs.
extern bool (*gSavePrefsHook)();
// RememberWindowState: the frame's placement into the global preferences.
extern void (*gRememberWindowStateHook)(WindowInfo* win);
// Registers the frame, canvas and splitter classes with their window procedures.
extern bool (*gRegisterViewerWindowClassesHook)(HINSTANCE instance);
// Painting helpers of other parts of the frame.
extern void (*gPaintDownloadProgressHook)(WindowInfo* win, HDC dc);
extern void (*gPaintStartPageHook)(WindowInfo* win, HDC dc, PAINTSTRUCT* ps);
// CreateChmThumbnail: the start-page thumbnail of a CHM document.
extern void (*gCreateChmThumbnailHook)(WindowInfo* win);
