// Compiled HTML help files as a document engine: the pages are the topics the table of contents
// names, in its order, shown one at a time by an embedded browser that fetches every file of
// the archive from this engine.
#pragma once

#include "pdf/base/EbookCallbacks.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/EngineTypes.h"

class ChmEngine : public BaseEngine {
public:
    // False, and no window, when the browser cannot be created in parent.
    virtual bool CreateHtmlWindow(HWND parent) = 0;
    virtual void DisplayPage(int pageNo) = 0;
    virtual void SetNavigationCallback(ChmNavigationCallback* cb) = 0;
    virtual void GoToDestination(PageDestination* link) = 0;
    virtual RenderedBitmap* TakeScreenshot(RectI area, SizeI targetSize) = 0;
    virtual void PrintCurrentPage(bool showUI) = 0;
    virtual void FindInCurrentPage() = 0;
    // dir < 0: back, else forward.
    virtual bool CanNavigate(int dir) = 0;
    // Back (negative) or forward that many steps, while the browser allows each.
    virtual void Navigate(int dir) = 0;
    virtual void ZoomTo(float zoomLevel) = 0;
    virtual void SelectAll() = 0;
    virtual void CopySelection() = 0;
    virtual int CurrentPageNo() = 0;
    virtual LRESULT PassUIMsg(UINT msg, WPARAM wParam, LPARAM lParam) = 0;

    // A new engine for the file, or null when it is no CHM file or has no pages.
    static ChmEngine* CreateFromFile(const WCHAR* fileName);
};
