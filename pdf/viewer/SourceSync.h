// Source synchronisation in the viewer windows: the window's synchroniser, inverse search from a
// double click on the canvas into the user's editor, and the display of a forward search's
// result as a fading mark on the page.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "pdf/base/Vec.h"
#include "platform/core/WinTypes.h"

class Synchronizer;
class WindowInfo;

// The window's synchroniser, or null.
Synchronizer* GetSynchronizer(WindowInfo* win);
// Makes the synchroniser of the window's PDF document (replacing any); true when one was made.
bool CreateWindowSynchronizer(WindowInfo* win);
// The canvas's double click at (x, y): true when it was taken for an inverse search.
bool RunInverseSearch(WindowInfo* win, int x, int y);
// Marks a forward search's result (page and rectangles in PDF points), or tells why there is none.
void ShowForwardSearchResult(WindowInfo* win, const WCHAR* fileName, UINT line, UINT col, int ret,
                             UINT page, const Vec<RectI>& rects);
// The first window whose synchroniser knows the file as a source; null when none.
WindowInfo* FindWindowInfoBySyncFile(const WCHAR* file);
// Sets the load-time creation and the canvas's inverse-search hook.
void InstallSourceSyncHooks();
