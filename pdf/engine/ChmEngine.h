// Compiled HTML help files as a document engine: the pages are the topics the table of contents
// names, in its order, shown one at a time by an embedded browser that fetches every file of
// the archive from this engine. The display model drives it through this interface.
#pragma once

#include "pdf/base/EbookCallbacks.h"
#include "pdf/base/EngineTypes.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/RenderedBitmap.h"

#include <functional>
#include <string>

class ChmEngine : public BaseEngine {
public:
    // False, and no window, when the browser cannot be created in parent.
    virtual bool CreateHtmlWindow(HWND parent) = 0;
    virtual void DisplayPage(int pageNo) = 0;
    virtual void SetNavigationCallback(ChmNavigationCallback* cb) = 0;
    virtual void GoToDestination(PageDestination* link) = 0;
    // The area of the window's picture scaled to targetSize; null without a window.
    virtual RenderedBitmap* TakeScreenshot(RectI area, SizeI targetSize) = 0;
    // Asks for the printer first when showUI is set, else prints on the default printer.
    virtual void PrintCurrentPage(bool showUI) = 0;
    // Asks for the text (the find dialog), then highlights it in the page.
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

// The printer the user picks in the print dialog owned by owner; false when the user cancels.
// The viewer's printing code sets it; while it is unset a print that must ask prints nothing.
extern std::function<bool(HWND owner, std::u16string* printer)> gChmAskForPrinter;
// The text to find and its case flag (in and out), asked in the find dialog owned by owner;
// false on cancel. Defaults to the viewer's find dialog.
extern std::function<bool(HWND owner, std::u16string* text, bool* matchCase)> gChmAskFindText;
