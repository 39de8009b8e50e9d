/*
 * Turns page boxes, a zoom setting, a rotation and a display mode into pixel positions on one
 * canvas, over which a view port scrolls. SetInitialViewSettings picks the mode and builds the
 * page infos, and Relayout then computes the positions; zooming, turning, mode changes and newly
 * measured sizes go back through it. A background thread can read page boxes ahead, and the shown
 * flags and positions are written under pagesLock because they are shared between threads. CHM
 * documents have no page infos: their zoom goes straight to the engine.
 */
#include "pdf/engine/DisplayModel.h"

#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/engine/ChmEngine.h"
#include "pdf/engine/PageTextCache.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/TextSearch.h"
#include "platform/core/WinNls.h"
#include "platform/ui/WinUser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <locale.h>
#include <vector>

namespace {

// Room kept around the pages beyond what the settings ask for, so that a page's shadow and
// frame are never cut off by the window edge or by the next page.
constexpr int kExtraMarginTopBottom = 6;
constexpr int kExtraMarginLeftRight = 4;
constexpr int kExtraPageSpacing = 7;
constexpr int kNavHistoryInlineRoom = 16;

constexpr float kZoomMinPercent = 10.0f;
constexpr float kZoomMaxPercent = 6400.0f;
// In percent points: the slack for a zoom that float arithmetic has moved just past a limit or a
// level.
constexpr float kZoomTolerance = 0.01f;
// Fit content never magnifies beyond this scale, nor by less than kFitContentMinGain.
constexpr float kFitContentMaxZoom = 8.0f;
constexpr float kFitContentMinGain = 0.95f;

// The paper of a page that reports no box: A4 under a metric locale, else US Letter (inches).
constexpr double kA4WidthInches = 8.26771653543307;
constexpr double kA4HeightInches = 11.69291338582677;
constexpr double kLetterWidthInches = 8.5;
constexpr double kLetterHeightInches = 11.0;

// The engine's preferred layout: low bits single/facing/book, then right-to-left and
// not-continuous flags.
constexpr int kLayoutR2L = 16;
constexpr int kLayoutNonContinuous = 32;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

bool IsVirtualZoom(float zoom)
{
    return zoom == ZOOM_FIT_PAGE || zoom == ZOOM_FIT_WIDTH || zoom == ZOOM_FIT_CONTENT;
}

// Takes both rectangles as they are: an empty one at the origin would stretch the result towards
// it, so the caller starts from its first real box instead of an empty union.
RectD Union(RectD a, RectD b)
{
    double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    double x1 = std::max(a.x + a.dx, b.x + b.dx), y1 = std::max(a.y + a.dy, b.y + b.dy);
    return RectD{x0, y0, x1 - x0, y1 - y0};
}

} // namespace

int NormalizeRotation(int rotation)
{
    // The remainder keeps the sign of a negative angle, so -90 needs the added 360 to become 270.
    // 450 becomes 90, and an angle that is no quarter turn, such as 45, becomes 0.
    int r = rotation % 360;
    if (r < 0) r += 360;
    return r % 90 == 0 ? r : 0;
}

bool IsValidZoom(float zoom)
{
    if (zoom == ZOOM_FIT_PAGE || zoom == ZOOM_FIT_WIDTH || zoom == ZOOM_FIT_CONTENT) return true;
    // The accepted range is thus 9.99 to 6400.01 percent. NaN fails both comparisons and is
    // refused.
    return kZoomMinPercent - kZoomTolerance <= zoom && zoom <= kZoomMaxPercent + kZoomTolerance;
}

int FirstPageOfRow(int pageNo, int columns, bool showCover)
{
    // A cover shifts the count by one, as if an empty page came before page 1. With two columns
    // page 3 counts as 4, its row starts at 3, and shifting back gives page 2; page 1 counts as 2,
    // starts at 1 and stays there. Without a cover page 4 gives 3.
    int first = pageNo + (showCover ? 1 : 0);
    first -= (first - 1) % columns;
    if (showCover && first > 1) first--;
    return first;
}

int LastPageOfRow(int pageNo, int columns, bool showCover, int pageCount)
{
    int last = FirstPageOfRow(pageNo, columns, showCover) + columns - 1;
    // The cover's row holds a single page: for page 1 of two columns the sum gives 2, which this
    // brings back to 1. The final min covers a last row that is not full.
    if (showCover && pageNo < columns) last--;
    return std::min(last, pageCount);
}

namespace {

struct ZoomWord {
    float zoom;
    const char* word;
};
constexpr ZoomWord kZoomWords[] = {
    {ZOOM_FIT_PAGE, "fit page"},
    {ZOOM_FIT_WIDTH, "fit width"},
    {ZOOM_FIT_CONTENT, "fit content"},
};

// Indexed by the DisplayMode value, so the order here has to follow the enum.
constexpr const WCHAR* kDisplayModeNames[] = {
    u"automatic",         u"single page",          u"facing", u"book view", u"continuous",
    u"continuous facing", u"continuous book view",
};

// For strings that were allocated with malloc and must go back through free, not delete.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

// The extension of a path's last part with its dot, or null when it has none.
const WCHAR* ExtensionOf(const WCHAR* path)
{
    const WCHAR* ext = nullptr;
    for (const WCHAR* p = path; p != nullptr && *p != 0; ++p) {
        if (*p == u'.') ext = p;
        // A separator starts a new part, so "docs.v2/readme" has no extension. A name that ends in
        // its dot has none either.
        if (path::IsSep(*p)) ext = nullptr;
    }
    return ext != nullptr && ext[1] != 0 ? ext : nullptr;
}

} // namespace

namespace {

// The viewer's own numbers are written and read with the C locale's decimal point, whatever
// locale the host runs in: for as long as it lives, this thread formats and scans that way.
class CNumbersOnThisThread {
public:
    CNumbersOnThisThread()
    {
        // One locale object is made on first use and kept for the life of the process, because a
        // thread may have it installed at any time. If it cannot be made, m_previous stays null
        // and the thread keeps its own locale.
        static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
        m_previous = cLocale != nullptr ? uselocale(cLocale) : nullptr;
    }
    ~CNumbersOnThisThread()
    {
        // uselocale acts on the calling thread, so the object has to be destroyed on the thread
        // that made it, and nested ones in reverse order.
        if (m_previous != nullptr) uselocale(m_previous);
    }
    CNumbersOnThisThread(const CNumbersOnThisThread&) = delete;
    CNumbersOnThisThread& operator=(const CNumbersOnThisThread&) = delete;

private:
    locale_t m_previous;
};

} // namespace

float ZoomFromString(const char* str, float defVal)
{
    if (str == nullptr) return defVal;
    for (const ZoomWord& w : kZoomWords)
        if (str::EqI(str, w.word)) return w.zoom;
    float zoom = 0;
    CNumbersOnThisThread cNumbers;
    // Text after the number is ignored, so "150%" reads as 150. A number outside the valid range,
    // such as "5", gives defVal just as unreadable text does.
    if (std::sscanf(str, "%f", &zoom) == 1 && IsValidZoom(zoom)) return zoom;
    return defVal;
}

void ZoomToString(char** dst, float zoom, const DisplayState* state)
{
    // Text that already means this zoom is left as written: "150.0" is not replaced by "150".
    // Unreadable text counts as INVALID_ZOOM here, so it also stays when zoom is that value.
    // Otherwise *dst is freed and replaced, so it must be null or come from malloc.
    if (*dst != nullptr && ZoomFromString(*dst, INVALID_ZOOM) == zoom) return;
    if (!IsValidZoom(zoom)) {
        // Written all the same, but a record of which document carried it.
        DebugLogF("Invalid ds->zoom: %g", static_cast<double>(zoom));
        if (state != nullptr) {
            const WCHAR* ext = ExtensionOf(state->FilePath);
            if (ext != nullptr) DebugLogF("File type: %s", CText(str::ToUtf8(ext)).get());
            CText mode(str::ToUtf8(state->DisplayMode != nullptr ? state->DisplayMode : u""));
            DebugLogF("DisplayMode: %s", mode != nullptr ? mode.get() : "");
            DebugLogF("PageNo: %d", state->PageNo);
        }
    }
    const char* word = nullptr;
    for (const ZoomWord& w : kZoomWords)
        if (w.zoom == zoom) word = w.word;
    CNumbersOnThisThread cNumbers;
    char* text = word != nullptr ? str::Dup(word) : str::Format("%g", static_cast<double>(zoom));
    free(*dst);
    *dst = text;
}

const WCHAR* DisplayModeName(DisplayMode mode)
{
    // The result is a static string in either case and must not be freed; GetDisplayState stores a
    // copy.
    int i = static_cast<int>(mode);
    if (i < 0 || i >= static_cast<int>(std::size(kDisplayModeNames)))
        return u"unknown display mode!?";
    return kDisplayModeNames[i];
}

namespace {

unsigned long long NextLoadNumber()
{
    static std::atomic<unsigned long long> made{0};
    // Numbers start at 1 and are handed out atomically, so two models do not share one even when a
    // new model lands at the address of a deleted one.
    return ++made;
}

} // namespace

DisplayModel::DisplayModel(BaseEngine* engine, int engineType, DisplayModelCallback* callback)
    : ownedEngine(engine), engine(engine), engineType(engineType), callback(callback),
      loadNumber(NextLoadNumber()), navHistory(kNavHistoryInlineRoom)
{
    // The model now owns the engine. A null engine is tolerated here and leaves the model without
    // a text cache, but SetInitialViewSettings needs a real one. The page infos do not exist until
    // that call.
    SetMarginsFromPrefs();
    if (engine != nullptr) pageCount = engine->PageCount();
    if (ChmEngine* chm = Chm()) chm->SetNavigationCallback(callback);
    // Text in a region, the pointer over text and the render thread's extraction all read it.
    if (engine != nullptr) SetTextCache(new PageTextCache(engine));
}

ChmEngine* DisplayModel::Chm() const
{
    // Both the type code and the object itself must say CHM, so callers have to test the result
    // for null.
    return engineType == kEngineTypeChm ? dynamic_cast<ChmEngine*>(engine) : nullptr;
}

DisplayModel::~DisplayModel()
{
    // The order matters. The measuring thread uses the engine and this object, so it is told to
    // stop and joined first; then the callback releases the render requests made for this model;
    // the text helpers, which hold the engine pointer, go before the engine does.
    dontRender = true;
    stopMeasuring = true;
    if (measurer.joinable()) measurer.join();
    if (callback != nullptr) callback->ReleaseRenderRequests(this);
    SetTextCache(nullptr);
    ownedEngine.reset();
    std::lock_guard<std::recursive_mutex> lock(pagesLock);
    pagesInfo.reset();
    ForgetVisiblePages();
}

void DisplayModel::SetMarginsFromPrefs()
{
    // The viewer makes its preferences at start; a model made without them (a tool, a test)
    // takes the same defaults.
    if (gGlobalPrefs == nullptr) CreateGlobalPrefs();
    // Called by the constructor, where engine may be null, and again when a presentation ends,
    // since that had cleared the margins. A configured top margin of 2 comes out as 8 pixels.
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
    // Two opposite corners are enough for quarter turns, but a turn can swap which of them is left
    // or top, so the min and max below put them back in order. The result is in page units at zoom
    // 1.
    PointD c0 = engine->TransformPoint(PointD{rect.x, rect.y}, pageNo, 1.0f, rotation, true);
    PointD c1 = engine->TransformPoint(PointD{rect.x + rect.dx, rect.y + rect.dy}, pageNo, 1.0f,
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

// Takes ownership of source and frees the previous one. Null leaves the model with no selection
// and no search, which is how the destructor shuts text handling down while the engine still
// exists.
void DisplayModel::SetTextCache(PageTextSource* source)
{
    // The selection and the search read the source: they go with it.
    delete textSearch;
    delete textSelection;
    textSearch = nullptr;
    textSelection = nullptr;
    textCache.reset(source);
    if (textCache && engine != nullptr) {
        textSelection = new TextSelection(engine, textCache.get());
        textSearch = new TextSearch(engine, textCache.get());
    }
}

bool DisplayModel::IsContinuous() const
{
    return displayMode == DM_CONTINUOUS || displayMode == DM_CONTINUOUS_FACING ||
           displayMode == DM_CONTINUOUS_BOOK_VIEW;
}

bool DisplayModel::IsBookView() const
{
    return displayMode == DM_BOOK_VIEW || displayMode == DM_CONTINUOUS_BOOK_VIEW;
}

int DisplayModel::Columns() const
{
    // Relayout keeps exactly two column widths, so a mode with more columns would need changes
    // there too.
    return displayMode == DM_SINGLE_PAGE || displayMode == DM_CONTINUOUS ? 1 : 2;
}

// pageNo counts from 1. Null comes back for a number out of range, for a CHM document and before
// InitPageInfos has run. The pointer is good until InitPageInfos replaces the array.
PageInfo* DisplayModel::GetPageInfo(int pageNo) const
{
    if (pageNo < 1 || pageNo > pageCount || engineType == kEngineTypeChm || !pagesInfo)
        return nullptr;
    return &pagesInfo[pageNo - 1];
}

bool DisplayModel::PageShown(int pageNo) const
{
    PageInfo* info = GetPageInfo(pageNo);
    return info != nullptr && info->shown;
}

void DisplayModel::SetInitialViewSettings(DisplayMode mode, int newStartPage, SizeI viewPortSize,
                                          int screenDPI)
{
    totalViewPortSize = viewPortSize;
    // Pixels per page unit at 100 percent: a 96 dpi screen and a 72 dpi file give 1.333, which
    // makes a page of 612 units 816 pixels wide.
    dpiFactor = static_cast<float>(screenDPI) / engine->GetFileDPI();
    pageCount = engine->PageCount();
    // A number out of range leaves startPage as it was. This has to be settled before
    // InitPageInfos, which measures the start page and derives the shown pages from it.
    if (newStartPage >= 1 && newStartPage <= pageCount) startPage = newStartPage;
    presDisplayMode = mode;
    int layout = engine->PreferredLayout();
    if (mode == DM_AUTOMATIC) {
        // The right-to-left flag says nothing about the mode and is masked out first: 18 (16 + 2)
        // gives a continuous book view, 34 (32 + 2) a book view of one row at a time.
        switch (layout & ~kLayoutR2L) {
        case 0: mode = DM_CONTINUOUS; break;
        case 1: mode = DM_CONTINUOUS_FACING; break;
        case 2: mode = DM_CONTINUOUS_BOOK_VIEW; break;
        case kLayoutNonContinuous: mode = DM_SINGLE_PAGE; break;
        case kLayoutNonContinuous | 1: mode = DM_FACING; break;
        case kLayoutNonContinuous | 2: mode = DM_BOOK_VIEW; break;
        default: break;
        }
    }
    {
        // The render thread reads the mode to find a page's neighbours.
        std::lock_guard<std::recursive_mutex> lock(pagesLock);
        displayMode = mode;
    }
    displayR2L = (layout & kLayoutR2L) != 0;
    if (engineType != kEngineTypeChm) InitPageInfos();
}

bool DisplayModel::ShownInLayout(int pageNo) const
{
    if (IsContinuous()) return true;
    int columns = Columns();
    // A row that starts at 0 spans 0 and 1, and since page 0 does not exist, page 1 is shown
    // alone. With a start page of 2 the row is 2 and 3.
    int startRow = startPage;
    // In a book view the cover sits alone in the second column.
    if (IsBookView() && startPage == 1 && columns > 1) startRow = 0;
    return startRow <= pageNo && pageNo < startRow + columns;
}

// Gives the same pages as ShownInLayout, but as a range, so that loops need not walk the whole
// document; the two must be changed together. A continuous document without pages gives 1 to 0,
// which the loops treat as empty.
void DisplayModel::LayoutShownRange(int* first, int* last) const
{
    *first = 1;
    *last = pageCount;
    if (IsContinuous()) return;
    int startRow = startPage;
    if (IsBookView() && startPage == 1 && Columns() > 1) startRow = 0;
    *first = std::max(startRow, 1);
    *last = std::min(startRow + Columns() - 1, pageCount);
}

RectD DisplayModel::DefaultPaper() const
{
    const double fileDpi = engine->GetFileDPI();
    WCHAR measure[2] = {};
    // The setting is "0" for metric. A failed query ends in US Letter, which is 612 by 792 units
    // at 72 dpi.
    const bool metric =
        GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IMEASURE, measure, 2) > 0 && measure[0] == u'0';
    return metric ? RectD{0, 0, kA4WidthInches * fileDpi, kA4HeightInches * fileDpi}
                  : RectD{0, 0, kLetterWidthInches * fileDpi, kLetterHeightInches * fileDpi};
}

// Sizes are assumed only for long PDF documents, and not once MeasurePages has started: that
// thread runs a single time with the count and the decision it was given, so a later call here
// must measure each page itself.
void DisplayModel::InitPageInfos()
{
    pageCount = engine->PageCount();
    const RectD paper = DefaultPaper();
    auto measured = [&](int pageNo) {
        RectD box = engine->PageMediabox(pageNo);
        return box.IsEmpty() ? paper : box;
    };
    // The PDF engine reads a page's box without loading the page, and from any thread.
    const bool assume = dynamic_cast<PdfEngineImpl*>(engine) != nullptr && !measuringStarted &&
                        pageCount > kPagesMeasuredAtOnce;
    const RectD first = pageCount > 0 ? measured(1) : paper;
    // Filled outside the lock and swapped in under it, so the engine is not asked for boxes while
    // pagesLock is held and a reader with the lock meets a complete array.
    auto infos = std::make_unique<PageInfo[]>(static_cast<size_t>(std::max(pageCount, 0)));
    for (int p = 1; p <= pageCount; p++) {
        PageInfo& info = infos[p - 1];
        // Page 1 and the start page get their real boxes; the others borrow the box of page 1
        // until ApplyMeasuredPageSizes. Opening a long document this way costs at most two box
        // reads here.
        info.sizeAssumed = assume && p != 1 && p != startPage;
        info.page = p == 1 ? first : info.sizeAssumed ? first : measured(p);
        info.visibleRatio = 0;
        info.shown = ShownInLayout(p);
    }
    pageSizesAssumed = assume;
    std::lock_guard<std::recursive_mutex> lock(pagesLock);
    pagesInfo = std::move(infos);
    ForgetVisiblePages();
    LayoutShownRange(&shownFirst, &shownLast);
}

void DisplayModel::MeasurePages(std::function<void(const std::atomic<bool>& stop)> more,
                                std::function<void()> done)
{
    // Works once per model: a later call returns at once and its callbacks do not run. more and
    // done are called on the measuring thread, not on the caller's, and are skipped once the
    // destructor has raised the stop flag.
    if (measuringStarted) return;
    measuringStarted = true;
    // Copied before the thread starts, so that it does not read these members while they change on
    // this side.
    const bool measure = pageSizesAssumed;
    const int count = pageCount;
    BaseEngine* measured = engine;
    measurer = std::thread(
        [this, measure, count, measured, more = std::move(more), done = std::move(done)] {
            // The box is dropped on purpose, as the read is there to fill the engine's own store.
            // The stop flag is tested between pages, so during this loop the destructor waits for
            // no more than the box in progress.
            for (int p = 1; measure && p <= count && !stopMeasuring; p++)
                measured->PageMediabox(p);
            if (more && !stopMeasuring) more(stopMeasuring);
            if (done && !stopMeasuring) done();
        });
}

bool DisplayModel::ApplyMeasuredPageSizes()
{
    // True means the layout has changed and positions taken earlier are out of date. Without
    // assumed sizes, or on a second call, there is nothing to do.
    if (!pageSizesAssumed || !pagesInfo) return false;
    pageSizesAssumed = false;
    const RectD paper = DefaultPaper();
    // The engine keeps what the thread read: asking again costs a look-up a page.
    std::vector<RectD> boxes(static_cast<size_t>(pageCount));
    // The boxes are collected before the lock is taken, to keep engine calls out of the locked
    // part below.
    for (int p = 1; p <= pageCount; p++) {
        if (!pagesInfo[p - 1].sizeAssumed) continue;
        const RectD box = engine->PageMediabox(p);
        boxes[p - 1] = box.IsEmpty() ? paper : box;
    }
    bool changed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(pagesLock);
        for (int p = 1; p <= pageCount; p++) {
            PageInfo& info = pagesInfo[p - 1];
            if (!info.sizeAssumed) continue;
            info.sizeAssumed = false;
            const RectD& box = boxes[p - 1];
            // A page whose real box equals the borrowed one changes nothing, so a document of
            // uniform pages gets by without a new layout.
            if (box.x == info.page.x && box.y == info.page.y && box.dx == info.page.dx &&
                box.dy == info.page.dy)
                continue;
            info.page = box;
            changed = true;
        }
    }
    if (!changed) return false;
    // Taken while the old positions still stand and put back after the new layout, which keeps the
    // reader at the same place although the pages before it may have changed height.
    const ScrollState state = GetScrollState();
    Relayout(zoomVirtual, rotation);
    SetScrollState(state);
    return true;
}

RectD DisplayModel::MeasuredPageBox(int pageNo)
{
    const PageInfo* info = GetPageInfo(pageNo);
    if (info == nullptr) return RectD{};
    if (!info->sizeAssumed) return info->page;
    // Read but not stored: the page's position was computed from the borrowed size, and the two
    // have to agree until ApplyMeasuredPageSizes replaces both.
    const RectD box = engine->PageMediabox(pageNo);
    return box.IsEmpty() ? DefaultPaper() : box;
}

void DisplayModel::ResetShownPages()
{
    std::lock_guard<std::recursive_mutex> lock(pagesLock);
    if (!pagesInfo) return;
    // Only the pages shown before can be shown or visible now.
    for (int p = shownFirst; p <= shownLast; p++) {
        pagesInfo[p - 1].shown = false;
        pagesInfo[p - 1].visibleRatio = 0;
    }
    ForgetVisiblePages();
    // Overwrites the old range, so the flags of that range had to be cleared before this call.
    LayoutShownRange(&shownFirst, &shownLast);
    for (int p = shownFirst; p <= shownLast; p++)
        pagesInfo[p - 1].shown = ShownInLayout(p);
}

RectD DisplayModel::ContentBoxOf(int pageNo)
{
    PageInfo* info = GetPageInfo(pageNo);
    if (info == nullptr) return RectD{};
    // Asked for on first use and kept. An empty box doubles as "not known yet", so a page without
    // content is asked again each time.
    if (info->contentBox.IsEmpty()) info->contentBox = engine->PageContentBox(pageNo);
    return info->contentBox;
}

SizeD DisplayModel::RotatedPageSize(int pageNo, bool useContentBox)
{
    PageInfo* info = GetPageInfo(pageNo);
    if (info == nullptr) return SizeD{};
    RectD box = info->page;
    if (useContentBox) {
        RectD content = ContentBoxOf(pageNo);
        // A blank page falls back to its whole box, which keeps its size from being zero.
        if (!content.IsEmpty()) box = content;
    }
    // A page not measured yet turns as the first page does, without reading its own box.
    RectD r = engine->Transform(box, info->sizeAssumed ? 1 : pageNo, 1.0f, rotation);
    return SizeD{r.dx, r.dy};
}

float DisplayModel::FitZoomForPage(float zoom, int pageNo)
{
    // The result is a scale in pixels per page unit, not a percentage: 150 percent with a
    // dpiFactor of 1.333 gives 2.0. A fit that cannot be computed gives 0.
    if (!IsVirtualZoom(zoom)) return zoom * 0.01f * dpiFactor;
    int columns = Columns();
    SizeD row;
    if (zoom == ZOOM_FIT_CONTENT && columns > 1) {
        int first = FirstPageOfRow(pageNo, columns, IsBookView());
        int last = LastPageOfRow(pageNo, columns, IsBookView(), pageCount);
        RectD united;
        bool any = false;
        // Shifts each page's content to where its page sits in the row, so the blank margins
        // between two contents count. Pages 600 wide with content from 50 to 550 and a gap of 10
        // put the second content at 660 to 1160; the union is 1110 wide.
        double offset = 0;
        for (int p = first; p <= last; p++) {
            PageInfo* info = GetPageInfo(p);
            if (info == nullptr) continue;
            RectD content = ContentBoxOf(p);
            RectD pageBox = engine->Transform(info->page, p, 1.0f, rotation);
            RectD box = engine->Transform(content, p, 1.0f, rotation);
            if (box.IsEmpty()) box = pageBox;
            box.x += offset;
            united = any ? Union(united, box) : box;
            any = true;
            offset += pageBox.dx + pageSpacing.dx;
        }
        row = SizeD{united.dx, united.dy};
    } else {
        row = RotatedPageSize(pageNo, zoom == ZOOM_FIT_CONTENT);
    }
    // Guards the divisions below; a page number without an info also arrives here as a zero size.
    if (row.dx == 0 || row.dy == 0) return 0;
    int areaDx = viewPort.dx - windowMargin.left - windowMargin.right;
    int areaDy = viewPort.dy - windowMargin.top - windowMargin.bottom;
    if (areaDx <= 0 || areaDy <= 0) return 0;
    float zoomX = static_cast<float>(areaDx) / static_cast<float>(row.dx);
    // A united content row is already one width, gaps included; other rows share the area out by
    // page. An area of 1000 with a gap of 11 gives (1000 - 11) / 2 = 494 for each page, so the row
    // takes 999 pixels.
    if (!(zoom == ZOOM_FIT_CONTENT && columns > 1)) {
        // The gaps between the pages of a row are whole pixels at every zoom, and each page is
        // laid out a whole number of pixels wide: what is left after the gaps, shared out in
        // whole pixels, is each page's width, so the row never overflows the view.
        const int pageDx = (areaDx - pageSpacing.dx * (columns - 1)) / columns;
        if (pageDx <= 0) return 0;
        zoomX = static_cast<float>(pageDx) / static_cast<float>(row.dx);
    }
    float zoomY = static_cast<float>(areaDy) / static_cast<float>(row.dy);
    if (zoom == ZOOM_FIT_WIDTH) return zoomX;
    return std::min(zoomX, zoomY);
}

float DisplayModel::GetZoomReal(int pageNo)
{
    // A continuous layout has a single scale. In the other modes it is worked out for the row of
    // pageNo, shown or not; of two pages side by side the smaller fit is used, so that both fit.
    if (IsContinuous()) return zoomReal;
    if (displayMode == DM_SINGLE_PAGE) return FitZoomForPage(zoomVirtual, pageNo);
    int first = FirstPageOfRow(pageNo, Columns(), IsBookView());
    int last = LastPageOfRow(pageNo, Columns(), IsBookView(), pageCount);
    float zoom = FitZoomForPage(zoomVirtual, first);
    if (last > first) zoom = std::min(zoom, FitZoomForPage(zoomVirtual, last));
    return zoom;
}

void DisplayModel::ApplyVirtualZoom(float zoom)
{
    zoomVirtual = zoom;
    if (engineType == kEngineTypeChm) {
        // The browser is given a plain percentage, so a fit zoom or an invalid value becomes 100.
        if (!IsValidZoom(zoom) || IsVirtualZoom(zoom)) zoomVirtual = 100;
        zoomReal = zoomVirtual * 0.01f * dpiFactor;
        if (ChmEngine* chm = Chm()) chm->ZoomTo(zoomVirtual);
        return;
    }
    if (zoom == ZOOM_FIT_PAGE || zoom == ZOOM_FIT_WIDTH) {
        // One zoom for all shown pages: the one that makes the largest fit.
        float minZoom = kInfinity;
        for (int p = shownFirst; p <= shownLast; p++)
            if (PageShown(p)) minZoom = std::min(minZoom, FitZoomForPage(zoom, p));
        zoomReal = minZoom;
    } else if (zoom == ZOOM_FIT_CONTENT) {
        int current = CurrentPageNo();
        float z = std::min(FitZoomForPage(zoom, current), kFitContentMaxZoom);
        // The scale in force is kept when the new fit would gain little, which avoids a jump
        // between pages of nearly equal content: from 1.90 a fit of 1.96 (ratio 0.97) changes
        // nothing, while 2.10 (0.90) does. A smaller fit applies at once, as content would be cut
        // off otherwise, and so does any fit when the current scale is below fit page.
        if (z < zoomReal || zoomReal / z < kFitContentMinGain ||
            FitZoomForPage(ZOOM_FIT_PAGE, current) > zoomReal)
            zoomReal = z;
    } else {
        zoomReal = zoom * 0.01f * dpiFactor;
    }
}

// Settles zoom, scroll bars and vertical positions first, then the horizontal positions, and
// copies the result into the page infos at the end. viewPort.y is left alone, so a caller that
// must keep its place has to scroll afterwards.
void DisplayModel::Relayout(float zoom, int newRotation)
{
    if (engineType == kEngineTypeChm) {
        ApplyVirtualZoom(zoom);
        return;
    }
    if (!pagesInfo) return;
    rotation = NormalizeRotation(newRotation);

    // The page sizes at zoom 1 do not change between passes: the engine is asked once, and
    // never while the page infos are locked.
    const int first = shownFirst, last = shownLast;
    const size_t shownCount = last >= first ? static_cast<size_t>(last - first + 1) : 0;
    std::vector<SizeD> sizes(shownCount);
    // A page not measured yet turns as the first page does, without reading its own box.
    SizeD assumed;
    bool assumedKnown = false;
    for (int p = first; p <= last; p++) {
        if (!PageShown(p)) continue;
        if (pagesInfo[p - 1].sizeAssumed && !assumedKnown) {
            const RectD r = engine->Transform(pagesInfo[0].page, 1, 1.0f, rotation);
            assumed = SizeD{r.dx, r.dy};
            assumedKnown = true;
        }
        if (pagesInfo[p - 1].sizeAssumed) {
            sizes[p - first] = assumed;
            continue;
        }
        RectD r = engine->Transform(pagesInfo[p - 1].page, p, 1.0f, rotation);
        sizes[p - first] = SizeD{r.dx, r.dy};
    }
    std::vector<RectI> pos(shownCount);

    // Starts from the whole window again, because the last layout may have taken off room for
    // scroll bars that are no longer needed.
    viewPort.dx = totalViewPortSize.dx;
    viewPort.dy = totalViewPortSize.dy;
    bool needHScroll = false;
    bool needVScroll = false;
    const int columns = Columns();
    const bool bookView = IsBookView();
    int columnMaxWidth[2] = {0, 0};
    int canvasDx = 0;
    int canvasDy = 0;
    int newX = 0;
    // A scroll bar found needed shrinks the view port and the pass starts again; each can be
    // added once, so there are at most three passes.
    for (;;) {
        // Each pass scales the horizontal offset from the zoom the last one left: 200 at zoom 1.0
        // becomes 300 at 1.5. A first layout has no zoom to scale from and starts at 0.
        float previous = zoomReal;
        ApplyVirtualZoom(zoom);
        newX = previous != 0 && previous != INVALID_ZOOM
                   ? static_cast<int>(viewPort.x * zoomReal / previous)
                   : 0;
        viewPort.x = newX;
        columnMaxWidth[0] = columnMaxWidth[1] = 0;
        int y = windowMargin.top;
        int column = 0;
        int rowMaxDy = 0;
        bool restart = false;
        for (int p = first; p <= last && !restart; p++) {
            if (!PageShown(p)) continue;
            RectI& r = pos[p - first];
            // Rounds to the nearest pixel, an exact half going down: 100.5 gives 100 and 100.6
            // gives 101. A fitted width that comes out as 493.9999 still fills its 494 pixels.
            r = RectI{0, y, static_cast<int>(zoomReal * sizes[p - first].dx + 0.499),
                      static_cast<int>(zoomReal * sizes[p - first].dy + 0.499)};
            rowMaxDy = std::max(rowMaxDy, r.dy);
            // The width lost to the bar can change a fit zoom and with it the sizes already
            // placed, so the rest of this pass would be wasted.
            if (!needVScroll && viewPort.dy < y + rowMaxDy) {
                needVScroll = true;
                viewPort.dx -= GetSystemMetrics(SM_CXVSCROLL);
                restart = true;
                break;
            }
            // Puts the cover's width into the second column, after which its row counts as full
            // and page 2 starts a new one.
            if (bookView && p == 1 && columns - column > 1) column++;
            columnMaxWidth[column] = std::max(columnMaxWidth[column], r.dx);
            int rowDx = windowMargin.left + windowMargin.right + columnMaxWidth[0] +
                        (columns == 2 ? columnMaxWidth[1] + pageSpacing.dx : 0);
            if (!needHScroll && viewPort.dx < rowDx) {
                needHScroll = true;
                viewPort.dy -= GetSystemMetrics(SM_CYHSCROLL);
                restart = true;
                break;
            }
            if (++column == columns) {
                y += pageSpacing.dy + rowMaxDy;
                rowMaxDy = 0;
                column = 0;
            }
        }
        if (restart) continue;
        // A last row that is not full has not been added to y yet.
        if (column > 0) y += pageSpacing.dy + rowMaxDy;
        canvasDy = y + windowMargin.bottom - pageSpacing.dy;
        // The test inside the loop leaves out the bottom margin, so a canvas that overflows by
        // just that margin is caught here.
        if (!needVScroll && canvasDy > viewPort.dy) {
            needVScroll = true;
            viewPort.dx -= GetSystemMetrics(SM_CXVSCROLL);
            continue;
        }
        // A lone page keeps its column: the empty one is as wide, so it is not centred.
        if (columns == 2 && pageCount == 1) {
            if (bookView)
                columnMaxWidth[0] = columnMaxWidth[1];
            else
                columnMaxWidth[1] = columnMaxWidth[0];
        }
        canvasDx = windowMargin.left + windowMargin.right + columnMaxWidth[0] +
                   (columns == 2 ? columnMaxWidth[1] + pageSpacing.dx : 0);
        if (!needHScroll && canvasDx > viewPort.dx) {
            needHScroll = true;
            viewPort.dy -= GetSystemMetrics(SM_CYHSCROLL);
            continue;
        }
        break;
    }

    int offX = 0;
    // A canvas narrower than the view is centred: a canvas of 800 in a view of 1000 moves right by
    // 100 and is then treated as 1000 wide.
    if (canvasDx < viewPort.dx) {
        viewPort.x = 0;
        offX = (viewPort.dx - canvasDx) / 2;
        canvasDx = viewPort.dx;
    }
    int x = offX + windowMargin.left;
    int column = 0;
    for (int p = first; p <= last; p++) {
        if (!PageShown(p)) continue;
        RectI& r = pos[p - first];
        // Skips the empty first column, matching the column in which the first part counted the
        // cover's width.
        if (bookView && p == 1) {
            x += columnMaxWidth[column] + pageSpacing.dx;
            column++;
        }
        if (columns == 1)
            r.x = x + (columnMaxWidth[0] - r.dx) / 2;
        else if (column == 0)
            r.x = x + columnMaxWidth[0] - r.dx; // towards the gutter
        else
            r.x = x;
        // A book view of one row shows the cover by itself, so it is centred over the width of
        // both columns. In the continuous book view it stays in its column, in line with the pages
        // below.
        if (displayMode == DM_BOOK_VIEW && p == 1)
            r.x = offX + windowMargin.left +
                  (columnMaxWidth[0] + pageSpacing.dx + columnMaxWidth[1] - r.dx) / 2;
        // Mirrors the page within the canvas: at x 50 and 400 wide on a canvas of 1000 it moves to
        // 550. x itself keeps running left to right.
        if (displayR2L && columns > 1) r.x = canvasDx - r.dx - r.x;
        x += columnMaxWidth[column] + pageSpacing.dx;
        if (++column == columns) {
            column = 0;
            x = offX + windowMargin.left;
        }
    }
    // No blank space right of the canvas.
    if (viewPort.dx - canvasDx + newX > 0) viewPort.x = canvasDx - viewPort.dx;
    if (canvasDy < viewPort.dy) {
        int down = windowMargin.top + (viewPort.dy - canvasDy) / 2;
        for (int p = first; p <= last; p++)
            if (PageShown(p)) pos[p - first].y += down;
    }
    // At least as large as the view port, so the furthest scroll position, canvas minus view,
    // cannot be negative; ZoomTo clamps against it.
    canvasSize = SizeI{std::max(canvasDx, viewPort.dx), std::max(canvasDy, viewPort.dy)};

    // The positions go in together under the lock, so a thread that reads them with the lock held
    // does not meet a half-finished layout.
    std::lock_guard<std::recursive_mutex> lock(pagesLock);
    for (int p = first; p <= last; p++)
        if (pagesInfo[p - 1].shown) pagesInfo[p - 1].pos = pos[p - first];
}

void DisplayModel::ZoomTo(float zoom, const PointI* fixPt)
{
    if (!IsValidZoom(zoom)) return;
    bool keepPage = zoom == ZOOM_FIT_PAGE || zoom == ZOOM_FIT_CONTENT;
    // The same zoom again has no effect, except for fit page and fit content without a fixed
    // point: those depend on the current page, which may have changed since.
    if (zoom == zoomVirtual && (fixPt != nullptr || !keepPage)) return;

    ScrollState state = GetScrollState();
    int fixPage = -1;
    PointD fixPagePt;
    // The point is turned into page coordinates before Relayout moves the pages, and back to the
    // screen afterwards. A point that hits no page is dropped, and the zoom goes on without it.
    if (fixPt != nullptr) {
        fixPage = GetPageNoByPoint(*fixPt);
        if (fixPage >= 1 && fixPage <= pageCount)
            fixPagePt = CvtFromScreen(*fixPt, fixPage);
        else
            fixPt = nullptr;
    }
    if (keepPage) state = ScrollState{CurrentPageNo(), -1, -1};
    Relayout(zoom, rotation);
    SetScrollState(state);
    if (fixPt == nullptr) return;

    PointI p = CvtToScreen(fixPage, fixPagePt);
    if (p.x != fixPt->x) {
        // If the point was at 400 and now lies at 520, the view port moves right by 120, which
        // puts it back at 400. The result is held between 0 and the last position that still fills
        // the view.
        int newX = std::max(viewPort.x + p.x - fixPt->x, 0);
        newX = std::min(newX, canvasSize.dx - viewPort.dx);
        if (newX != viewPort.x) ScrollXTo(newX);
    }
    if (p.y != fixPt->y) {
        int newY = std::max(viewPort.y + p.y - fixPt->y, 0);
        newY = std::min(newY, canvasSize.dy - viewPort.dy);
        if (newY != viewPort.y) ScrollYTo(newY);
    }
}

float DisplayModel::NextZoomStep(float towards)
{
    float current = zoomReal * 100 / dpiFactor;
    // The zoom in force is a float product: at a limit it may lie a hair on either side of it,
    // which must not count as a step still to go (towards 10 from 10.0000001 is no step up).
    if (std::fabs(towards - current) <= kZoomTolerance) return towards;
    if (gGlobalPrefs != nullptr && gGlobalPrefs->ZoomIncrement > 0) {
        float factor = 1 + gGlobalPrefs->ZoomIncrement / 100;
        // Going down divides by the factor that going up multiplies by, so a step each way returns
        // to the same zoom, and towards bounds both.
        if (towards > current) return std::min(current * factor, towards);
        if (towards < current) return std::max(current / factor, towards);
        return current;
    }

    // Infinity remains when no page is shown. It cannot lie between the current zoom and the next
    // level, so no fit zoom is offered then.
    float fitPage = kInfinity;
    float fitWidth = kInfinity;
    for (int p = 1; p <= pageCount; p++)
        if (PageShown(p)) {
            fitPage = std::min(fitPage, FitZoomForPage(ZOOM_FIT_PAGE, p));
            fitWidth = std::min(fitWidth, FitZoomForPage(ZOOM_FIT_WIDTH, p));
        }
    if (fitPage != kInfinity) fitPage = fitPage * 100 / dpiFactor;
    if (fitWidth != kInfinity) fitWidth = fitWidth * 100 / dpiFactor;

    const Vec<float>* levels = gGlobalPrefs != nullptr ? gGlobalPrefs->ZoomLevels : nullptr;
    size_t count = levels != nullptr ? levels->Size() : 0;
    if (towards > current) {
        // The first level above the current one is taken, which needs the list to be in ascending
        // order. Without levels the step goes straight to towards.
        float next = towards;
        for (size_t i = 0; i < count; i++)
            if (levels->At(i) > current + kZoomTolerance) {
                next = levels->At(i);
                break;
            }
        // A fit zoom strictly between here and the next level is a step of its own.
        if (fitPage > current + kZoomTolerance && next - kZoomTolerance > fitPage)
            return ZOOM_FIT_PAGE;
        // Fit page is the smaller of the width and height fits and so does not exceed fit width.
        // Going up it is therefore tested first, going down last.
        if (fitWidth > current + kZoomTolerance && next - kZoomTolerance > fitWidth)
            return ZOOM_FIT_WIDTH;
        return next;
    }
    // From 150 with 125 as the next level, a fit width of 140 and a fit page of 130, the steps are
    // fit width, fit page, then 125. When both fits are equal the step is reported as fit page.
    float next = towards;
    for (size_t i = count; i > 0; i--)
        if (levels->At(i - 1) < current - kZoomTolerance) {
            next = levels->At(i - 1);
            break;
        }
    if (fitWidth > next + kZoomTolerance && fitWidth < current - kZoomTolerance &&
        fitWidth != fitPage)
        return ZOOM_FIT_WIDTH;
    if (fitPage > next + kZoomTolerance && fitPage < current - kZoomTolerance) return ZOOM_FIT_PAGE;
    return next;
}

void DisplayModel::RotateBy(int degrees)
{
    // A turn that is not a multiple of 90 becomes 0 and is ignored. Another 180 on top of 270
    // makes 450, which is stored as 90.
    int d = NormalizeRotation(degrees);
    if (d == 0) return;
    int page = CurrentPageNo();
    Relayout(zoomVirtual, NormalizeRotation(d + rotation));
    GoToPage(page, 0);
}

void DisplayModel::ChangeDisplayMode(DisplayMode mode)
{
    if (displayMode == mode || engineType == kEngineTypeChm) return;
    int page = CurrentPageNo();
    // Has to be read before displayMode changes, since IsBookView looks at it.
    bool fromBook = IsBookView();
    bool toFacing = mode == DM_FACING || mode == DM_CONTINUOUS_FACING;
    // Keeps the same pair on screen.
    if (fromBook && toFacing && page < pageCount) page++;
    {
        std::lock_guard<std::recursive_mutex> lock(pagesLock);
        displayMode = mode;
    }
    // Continuous modes show the whole document, so the flags can be set here at once. In the other
    // modes the shown row depends on the start page, which SetStartPage settles.
    if (IsContinuous()) {
        {
            std::lock_guard<std::recursive_mutex> lock(pagesLock);
            for (int p = 1; p <= pageCount && pagesInfo; p++) {
                pagesInfo[p - 1].shown = true;
                pagesInfo[p - 1].visibleRatio = 0;
            }
            ForgetVisiblePages();
            shownFirst = 1;
            shownLast = pageCount;
        }
        Relayout(zoomVirtual, rotation);
    }
    GoToPage(page, 0);
}

void DisplayModel::SetStartPage(int pageNo)
{
    // The order is fixed: ResetShownPages derives the shown range from startPage, and Relayout
    // places just that range. pageNo is not checked here, so the caller must pass an existing
    // page.
    startPage = pageNo;
    ResetShownPages();
    Relayout(zoomVirtual, rotation);
}

void DisplayModel::SetPresentationMode(bool enable)
{
    presentationMode = enable;
    if (enable) {
        // Saved before the two calls below overwrite them. GetDisplayState reports these saved
        // values during a presentation, so the reader's own mode and zoom are what gets
        // remembered.
        presDisplayMode = displayMode;
        presZoomVirtual = zoomVirtual;
        windowMargin = WindowMargin{};
        ChangeDisplayMode(DM_SINGLE_PAGE);
        ZoomTo(ZOOM_FIT_PAGE);
        return;
    }
    // The margins come back first, because the layouts made by the next calls depend on them.
    SetMarginsFromPrefs();
    ChangeDisplayMode(presDisplayMode);
    if (!IsValidZoom(presZoomVirtual)) presZoomVirtual = zoomVirtual;
    ZoomTo(presZoomVirtual);
}

void DisplayModel::GetDisplayState(DisplayState* ds)
{
    // The strings in ds belong to it: each is freed and replaced by a fresh copy, so they must be
    // null or come from malloc. A path that differs in letter case alone is kept as it is.
    const WCHAR* fileName = engine->FileName();
    if (fileName != nullptr && (ds->FilePath == nullptr || !str::EqI(ds->FilePath, fileName))) {
        WCHAR* copy = str::Dup(fileName);
        free(ds->FilePath);
        ds->FilePath = copy;
    }
    ds->UseDefaultState = gGlobalPrefs != nullptr && !gGlobalPrefs->RememberStatePerDocument;
    WCHAR* mode = str::Dup(DisplayModeName(presentationMode ? presDisplayMode : displayMode));
    free(ds->DisplayMode);
    ds->DisplayMode = mode;
    ZoomToString(&ds->Zoom, presentationMode ? presZoomVirtual : zoomVirtual, ds);
    ScrollState s = GetScrollState();
    ds->PageNo = s.page;
    // During a presentation the spot belongs to a temporary layout and is stored as 0, 0.
    // Otherwise floor(v + 0.5) rounds negative values to the nearest number as well: -0.6 becomes
    // -1, where a plain cast would give 0.
    if (presentationMode)
        ds->ScrollPos = PrefsPoint{0, 0};
    else
        ds->ScrollPos = PrefsPoint{static_cast<int>(std::floor(s.x + 0.5)),
                                   static_cast<int>(std::floor(s.y + 0.5))};
    ds->Rotation = rotation;
    ds->DisplayR2L = displayR2L;
    ds->pendingSignatures = engine->GetPendingSignature();
}
