// The layout of one open document inside one viewer window: which pages are shown, where each
// lies on the canvas at the current zoom and rotation, which part of the canvas the window shows,
// and the way back and forward. The window thread owns the model; the render thread only asks it
// whether a page is still worth rendering, through the model's own lock.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/Vec.h"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class ChmEngine;
class DisplayModel;

// The kinds of document engine a model can hold.
inline constexpr int kEngineTypePdf = 1;
inline constexpr int kEngineTypeChm = 8;

// A PDF of at most this many pages has every page measured, and its signature fields found,
// when it is opened; a longer one after its first page is shown.
inline constexpr int kPagesMeasuredAtOnce = 64;

// Virtual zoom values; a real zoom is a percentage.
inline constexpr float ZOOM_FIT_PAGE = -1.0f;
inline constexpr float ZOOM_FIT_WIDTH = -2.0f;
inline constexpr float ZOOM_FIT_CONTENT = -3.0f;
inline constexpr float INVALID_ZOOM = -99.0f;

// A place in the document: page units of that page's unrotated coordinates; -1 leaves a
// coordinate open (the page's edge is visible on that side).
struct ScrollState {
    int page = 0;
    double x = -1;
    double y = -1;
};

struct PageInfo {
    RectD page;
    RectD contentBox;
    bool shown = false;
    RectI pos;
    float visibleRatio = 0;
    RectI pageOnScreen;
    // Laid out like the first page until the page is measured (DisplayModel::MeasurePages).
    bool sizeAssumed = false;
};

// What the help-file engine tells the window that shows it: page changes, external links,
// clicks and downloads.
class ChmNavigationCallback {
public:
    virtual void PageChanged(int pageNo) = 0;
    // Opens an address outside the document; whether it was opened (or taken by the host).
    virtual bool LaunchBrowser(const WCHAR* /*url*/) { return false; }
    // always: even when the focus is elsewhere in the window.
    virtual void ReturnFocusToFrame(bool /*always*/) {}
    // The bytes the page offered for download from url.
    virtual void SaveLinkData(const WCHAR* /*url*/, const unsigned char* /*data*/, size_t /*len*/)
    {
    }
    virtual ~ChmNavigationCallback() = default;
};

// What the window is told by its model, beyond the navigation callback it implements as well.
class DisplayModelCallback : public ChmNavigationCallback {
public:
    virtual void Repaint() = 0;
    // A page's picture arrived from the render thread (called there): the view is painted again.
    virtual void PageRendered(int /*pageNo*/) { Repaint(); }
    virtual void UpdateScrollBars(SizeI canvas) = 0;
    virtual void RequestRendering(int pageNo) = 0;
    virtual void ReleaseRenderRequests(DisplayModel* dm) = 0;
};

struct WindowMargin {
    int top = 0;
    int right = 0;
    int bottom = 0;
    int left = 0;
};

// The page texts with one box per character, extracted once per page; the model reads them
// through this (the text cache implements it).
class PageTextSource {
public:
    virtual ~PageTextSource() = default;
    // The page's text ("\n" between lines), its length and its boxes in page units; null when
    // the page has no text. The source keeps what it returns.
    virtual const WCHAR* GetData(int pageNo, int* lenOut = nullptr,
                                 RectI** coordsOut = nullptr) = 0;
    // Whether the page's text was extracted already (asking never extracts it).
    virtual bool HasData(int pageNo) = 0;
};

class TextSelection;
class TextSearch;

// A search result: len pieces, each a page and a rectangle in page units.
struct TextSel {
    int len = 0;
    int* pages = nullptr;
    RectI* rects = nullptr;
};

struct DisplayState;

// r modulo 360 in [0, 360); anything that is not a multiple of 90 becomes 0.
int NormalizeRotation(int rotation);
// The common part of two rectangles; empty (all zero) when they do not overlap.
RectI Intersect(RectI a, RectI b);
// True for the fit zooms and for 10 to 6400 percent (with 0.01 of tolerance).
bool IsValidZoom(float zoom);
// The rows of a layout of columns pages each; with showCover page 1 is a row of its own.
int FirstPageOfRow(int pageNo, int columns, bool showCover);
int LastPageOfRow(int pageNo, int columns, bool showCover, int pageCount);
// The settings' word for a zoom into *dst (a C-heap text, replaced); state only names the
// document when an invalid zoom is logged.
void ZoomToString(char** dst, float zoom, const DisplayState* state);
float ZoomFromString(const char* str, float defVal);
// The settings' word for a display mode (DisplayModeFromString reads it back).
const WCHAR* DisplayModeName(DisplayMode mode);

class DisplayModel {
public:
    // Takes ownership of the engine.
    DisplayModel(BaseEngine* engine, int engineType, DisplayModelCallback* callback);
    ~DisplayModel();
    DisplayModel(const DisplayModel&) = delete;
    DisplayModel& operator=(const DisplayModel&) = delete;

    int Rotation() const { return rotation; }
    BaseEngine* Engine() const { return engine; }

    // rect is in the displayed page at zoom 1; the result is in page space, normalised.
    fz_rect* InverseRotateRect(fz_rect* out, RectD rect, int pageNo) const;
    // Page space to the displayed page at zoom 1 (the way back of InverseRotateRect).
    RectD RotateRect(RectD rect, int pageNo) const;

    // Initial view and page infos.
    void SetInitialViewSettings(DisplayMode mode, int newStartPage, SizeI viewPortSize,
                                int screenDPI);
    void InitPageInfos();
    // A long document's pages other than the first and the start page are laid out like the
    // first until they are measured: reading every page's box is a pass over the whole file
    // that the first page must not wait for. MeasurePages reads them on a thread of its own
    // (with more, the caller's own passes over the document, which stop early when the flag
    // is set), then calls done there; the window thread then lays them out with
    // ApplyMeasuredPageSizes. Once per model; the model waits for the thread when it goes.
    bool PageSizesAssumed() const { return pageSizesAssumed; }
    void MeasurePages(std::function<void(const std::atomic<bool>& stop)> more,
                      std::function<void()> done);
    // Whether any page's size differed from the one assumed (the layout then changed, the
    // place in the document kept).
    bool ApplyMeasuredPageSizes();
    // The page's own box (as its rotation shows it) even while its size is assumed.
    RectD MeasuredPageBox(int pageNo);
    // The model owns the source from here on; the selection and the search are made anew over it.
    void SetTextCache(PageTextSource* source);
    PageTextSource* TextCache() const { return textCache.get(); }

    // Queries.
    int PageCount() const { return pageCount; }
    PageInfo* GetPageInfo(int pageNo) const;
    bool PageShown(int pageNo) const;
    float GetZoomReal() const { return zoomReal; }
    float GetZoomReal(int pageNo);
    float GetZoomVirtual() const { return zoomVirtual; }
    DisplayMode GetDisplayMode() const { return displayMode; }
    bool IsContinuous() const;
    bool IsBookView() const;
    int Columns() const;
    SizeD RotatedPageSize(int pageNo, bool useContentBox = false);
    float FitZoomForPage(float zoom, int pageNo);
    void GetDisplayState(DisplayState* ds);

    // Layout and zoom.
    void Relayout(float zoom, int rotation);
    void ApplyVirtualZoom(float zoom);
    void ZoomTo(float zoom, const PointI* fixPt = nullptr);
    float NextZoomStep(float towards);
    void RotateBy(int degrees);
    void ChangeDisplayMode(DisplayMode mode);
    void SetStartPage(int pageNo);
    void SetPresentationMode(bool enable);

    // Visibility; NearbyPageVisible and PageInfoSnapshot are safe from the render thread.
    void RecalcVisibleParts();
    bool PageVisible(int pageNo) const;
    bool NearbyPageVisible(int pageNo) const;
    bool PageInfoSnapshot(int pageNo, PageInfo* out) const;
    int FirstVisiblePageNo() const;
    // The first and last page with a visible part (both 0 when none): no page outside them is
    // visible, so a look at what is on screen need not go over every page.
    void VisiblePageRange(int* first, int* last) const;
    int CurrentPageNo() const;
    bool LastBookPageVisible() const;
    void RenderVisibleParts();

    // Coordinates; screen points are relative to the view port's corner.
    int GetPageNoByPoint(PointI pt) const;
    int NearestPageToPoint(PointI pt) const;
    PointI CvtToScreen(int pageNo, PointD pt) const;
    RectI CvtToScreen(int pageNo, RectD r) const;
    PointD CvtFromScreen(PointI pt, int pageNo = -1) const;
    RectD ZoomedContentBox(int pageNo);
    PointI ContentOrigin(int pageNo);

    // Under the mouse.
    // Over a character box of a page whose text was extracted already, or, with extractMissing
    // (a click, not a move), of a page whose text is extracted now.
    bool IsOverText(PointI pt, bool extractMissing = false) const;
    // A new text, or null when the page has no text (or no text source is set).
    WCHAR* GetTextInRegion(int pageNo, RectD region) const;
    // The engine's element under a screen point (a new object), or null off the pages and the
    // view.
    PageElement* GetElementAtPos(PointI pt) const;

    // Moving.
    void GoToPage(int pageNo, int scrollY, bool addNavPt = false, int scrollX = -1);
    bool GoToNextPage(int scrollY);
    bool GoToPrevPage(int scrollY);
    bool GoToFirstPage();
    bool GoToLastPage();
    void ScrollXTo(int xOff);
    void ScrollYBy(int dy, bool changePage);
    void ChangeViewPortSize(SizeI newViewPortSize);
    ScrollState GetScrollState() const;
    void SetScrollState(ScrollState state);
    void RecordNavPoint();
    void Navigate(int dir);
    void CopyNavHistory(const DisplayModel& orig);
    bool ShowResultRectToScreen(const TextSel* res);

    // The PDF engine's document and a loaded page (failIfBusy off), for placing signatures;
    // null with any other engine.
    pdf_document* GetPdfDocument() const;
    pdf_page* GetPdfPage(int pageNo, bool loadElements) const;
    // Hands the control's list of seals placed but not signed to the engine (null clears it).
    void SetPendingSignature(Vec<SigPos*>* list) { engine->SetPendingSignature(list); }

    // A hold on the engine (empty when the model does not own it): the render thread keeps
    // one while it renders, so an abandoned render outlives the model.
    std::shared_ptr<BaseEngine> EngineHold() const { return ownedEngine; }

private:
    std::shared_ptr<BaseEngine> ownedEngine;

public:
    BaseEngine* const engine;
    const int engineType;
    DisplayModelCallback* const callback;
    // Counts the models made in this process: a model made after another one was deleted may
    // take its address, never its number.
    const unsigned long long loadNumber;

    RectI viewPort;
    SizeI totalViewPortSize;
    // Written under pagesLock: the render thread reads it for a page's neighbours.
    DisplayMode displayMode = DM_AUTOMATIC;
    int startPage = 1;
    SizeI canvasSize;
    WindowMargin windowMargin;
    SizeI pageSpacing;
    float zoomReal = INVALID_ZOOM;
    float zoomVirtual = INVALID_ZOOM;
    int rotation = 0;
    float dpiFactor = 1.0f;
    bool displayR2L = false;
    bool presentationMode = false;
    float presZoomVirtual = INVALID_ZOOM;
    DisplayMode presDisplayMode = DM_AUTOMATIC;
    Vec<ScrollState> navHistory;
    size_t navHistoryIx = 0;
    // Read by the render thread without the lock: set first thing in the destructor.
    std::atomic<bool> dontRender{false};
    // Over the model's text source, made and deleted with it (null without one).
    TextSelection* textSelection = nullptr;
    TextSearch* textSearch = nullptr;

private:
    // The help-file engine of a model of its type, else null: it lays out and moves by itself.
    ChmEngine* Chm() const;
    void SetMarginsFromPrefs();
    bool ShownInLayout(int pageNo) const;
    // The pages the layout shows: all of them when continuous, else the start page's row.
    void LayoutShownRange(int* first, int* last) const;
    void ResetShownPages();
    void ViewUpdate(int prevPage);
    void ScrollYTo(int newY);
    void Notify(int prevPage);
    RectD ContentBoxOf(int pageNo);
    int PageHeightOnScreen(int pageNo);
    // The page under a point inside the view, or -1.
    int PageUnderScreenPoint(PointI pt) const;

    RectD DefaultPaper() const;

    std::unique_ptr<PageTextSource> textCache;
    bool pageSizesAssumed = false;
    bool measuringStarted = false;
    std::atomic<bool> stopMeasuring{false};
    std::thread measurer;
    // Guards what the render thread reads: the page infos (shown, pos, visibility). The window
    // thread takes it only while it writes them, never while it calls the engine or the window,
    // so it can be taken under the render cache's locks.
    mutable std::recursive_mutex pagesLock;
    std::unique_ptr<PageInfo[]> pagesInfo;
    int pageCount = 0;
    // No page outside these is shown or visible, so that turning a page of a long document
    // looks at the pages on screen and not at every page. Always within the document (set by
    // LayoutShownRange, or to all pages); empty when last < first.
    int shownFirst = 1;
    int shownLast = 0;
    // What RecalcVisibleParts last found, so that a look at the current page, or at the pages
    // to render, need not go over every page of a long document: the first and last page with a
    // visible part (0 when none) and the page with the largest part (-1 when none). Whatever
    // else changes a page's visible part forgets it (ForgetVisiblePages), and the pages are
    // looked at one by one until the next RecalcVisibleParts. Under pagesLock.
    void ForgetVisiblePages();
    bool visibleKnown = false;
    int visibleFirst = 0;
    int visibleLast = 0;
    int mostVisible = -1;
};
