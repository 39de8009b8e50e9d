// Moving the view over the laid-out canvas, relating screen points to page points, and the way
// back and forward.
#include "pdf/base/StrUtil.h"
#include "pdf/engine/ChmEngine.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/TextSelection.h"

#include <algorithm>
#include <cmath>
#include <string>

// Rectangles that only touch give the empty result, as do those that miss: {0,0,10,10} and
// {10,0,5,5} give x0 = x1 = 10, and the test below is <=, so no rectangle of zero width or height
// with a position comes back.
RectI Intersect(RectI a, RectI b)
{
    int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    int x1 = std::min(a.x + a.dx, b.x + b.dx), y1 = std::min(a.y + a.dy, b.y + b.dy);
    if (x1 <= x0 || y1 <= y0) return RectI{};
    return RectI{x0, y0, x1 - x0, y1 - y0};
}

namespace {

constexpr size_t kMaxNavHistory = 50;
// A character counts as inside a region when this much of its box is.
constexpr double kMinCharOverlap = 0.3;

// An empty rectangle counts as nothing rather than as a point at its corner, so a union can be
// built up from RectI{} without pulling in the origin. ShowResultRectToScreen depends on this.
RectI UnionI(RectI a, RectI b)
{
    if (a.IsEmpty()) return b;
    if (b.IsEmpty()) return a;
    int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    int x1 = std::max(a.x + a.dx, b.x + b.dx), y1 = std::max(a.y + a.dy, b.y + b.dy);
    return RectI{x0, y0, x1 - x0, y1 - y0};
}

// All four edges count as inside, so a point on an edge shared by two rectangles is in both.
// GetPageNoByPoint settles that by taking the lower page number.
bool Contains(RectI r, PointI pt)
{
    return r.x <= pt.x && pt.x <= r.x + r.dx && r.y <= pt.y && pt.y <= r.y + r.dy;
}

// Halves go up for negative values too: 2.5 becomes 3 and -2.5 becomes -2, where a plain cast
// would cut towards zero.
int RoundHalfUp(double v)
{
    return static_cast<int>(std::floor(v + 0.5));
}

} // namespace

// Compares every shown page's place on the canvas with viewPort and stores the visible share, the
// place on screen and the summary of visible pages. It must run after each change of viewPort or
// of the layout, before anything that reads pageOnScreen or visibleRatio. A page of 100 by 200
// with a strip of 100 by 50 in view gets 0.25.
void DisplayModel::RecalcVisibleParts()
{
    std::lock_guard<std::recursive_mutex> lock(pagesLock);
    if (!pagesInfo) return;
    // No page outside the shown range has a visible part.
    int first = 0, last = 0, best = -1;
    float bestRatio = 0;
    for (int p = shownFirst; p <= shownLast; p++) {
        PageInfo& info = pagesInfo[p - 1];
        if (info.shown) {
            const RectI& pos = info.pos;
            int w =
                std::min(pos.x + pos.dx, viewPort.x + viewPort.dx) - std::max(pos.x, viewPort.x);
            int h =
                std::min(pos.y + pos.dy, viewPort.y + viewPort.dy) - std::max(pos.y, viewPort.y);
            // Both are cleared together because a page off the view on both axes has two negative
            // overlaps, whose product would look like a visible area.
            if (w < 1 || h < 1) w = h = 0;
            // In doubles: a page at a high zoom has more pixels than an int counts.
            double area = static_cast<double>(pos.dx) * pos.dy;
            info.visibleRatio = w != 0 && h != 0 && area > 0
                                    ? static_cast<float>(static_cast<double>(w) * h / area)
                                    : 0.0f;
            // This is the whole page, not the part in view: x and y turn negative once the view
            // has moved past the page's left or top edge, and the scrolling code below reads that
            // as the distance moved.
            info.pageOnScreen = RectI{pos.x - viewPort.x, pos.y - viewPort.y, pos.dx, pos.dy};
        }
        if (info.visibleRatio > 0) {
            if (first == 0) first = p;
            last = p;
        }
        // A later page has to show strictly more: the first of equal pages is current.
        if (info.visibleRatio > bestRatio) {
            best = p;
            bestRatio = info.visibleRatio;
        }
    }
    // With an empty shown range the loop does not run, and 0, 0 and -1 are stored as a known
    // answer: nothing is visible.
    visibleFirst = first;
    visibleLast = last;
    mostVisible = best;
    visibleKnown = true;
}

// Only the flag is cleared. The stored page numbers stay but are not read while it is off.
void DisplayModel::ForgetVisiblePages()
{
    std::lock_guard<std::recursive_mutex> lock(pagesLock);
    visibleKnown = false;
}

// Takes no lock in its own body, so NearbyPageVisible holds pagesLock around its calls.
bool DisplayModel::PageVisible(int pageNo) const
{
    PageInfo* info = GetPageInfo(pageNo);
    return info != nullptr && info->visibleRatio > 0;
}

// Looks at three rows: the one before the page's row, the row itself and the one after. With two
// columns and a row starting at page 5 these are pages 3 to 8. Numbers beyond the document do no
// harm, as a page without infos counts as not visible.
bool DisplayModel::NearbyPageVisible(int pageNo) const
{
    std::lock_guard<std::recursive_mutex> lock(pagesLock);
    int columns = Columns();
    int first = FirstPageOfRow(pageNo, columns, IsBookView());
    for (int p = first - columns; p <= first + 2 * columns - 1; p++)
        if (PageVisible(p)) return true;
    return false;
}

// Copies the infos while the lock is held, so the caller can go on reading them after the window
// thread has changed the layout. When it returns false, *out is left as it was.
bool DisplayModel::PageInfoSnapshot(int pageNo, PageInfo* out) const
{
    std::lock_guard<std::recursive_mutex> lock(pagesLock);
    PageInfo* info = GetPageInfo(pageNo);
    if (info == nullptr) return false;
    *out = *info;
    return true;
}

// Gives -1 when no page is visible, whereas the stored summary uses 0 for that, hence the
// translation below.
int DisplayModel::FirstVisiblePageNo() const
{
    if (ChmEngine* chm = Chm()) return chm->CurrentPageNo();
    std::lock_guard<std::recursive_mutex> lock(pagesLock);
    if (!pagesInfo) return -1;
    if (visibleKnown) return visibleFirst != 0 ? visibleFirst : -1;
    for (int p = 1; p <= pageCount; p++)
        if (pagesInfo[p - 1].visibleRatio > 0) return p;
    return -1;
}

// The two numbers are only the outer bounds: a page between them need not be visible itself.
void DisplayModel::VisiblePageRange(int* first, int* last) const
{
    std::lock_guard<std::recursive_mutex> lock(pagesLock);
    *first = *last = 0;
    if (visibleKnown) {
        *first = visibleFirst;
        *last = visibleLast;
        return;
    }
    // Reached after ForgetVisiblePages, when the ratios may have been changed by hand and the
    // summary no longer matches them.
    for (int p = shownFirst; p <= shownLast; p++)
        if (PageVisible(p)) {
            if (*first == 0) *first = p;
            *last = p;
        }
}

// Without continuous scrolling the start page is the answer, however little of it shows. Otherwise
// the page with the largest visible share of itself wins, not the one covering most of the window:
// a small page shown whole (1.0) beats a large one shown by half (0.5).
int DisplayModel::CurrentPageNo() const
{
    if (ChmEngine* chm = Chm()) return chm->CurrentPageNo();
    if (!IsContinuous()) return startPage;
    std::lock_guard<std::recursive_mutex> lock(pagesLock);
    if (!pagesInfo) return -1;
    int best = -1;
    if (visibleKnown) {
        best = mostVisible;
    } else {
        // The same strict comparison as in RecalcVisibleParts, so equal pages give the same answer
        // by either way.
        float bestRatio = 0;
        for (int p = 1; p <= pageCount; p++)
            if (pagesInfo[p - 1].visibleRatio > bestRatio) {
                best = p;
                bestRatio = pagesInfo[p - 1].visibleRatio;
            }
    }
    if (best != -1) return best;
    // Keeps the access to the first page's infos below within the array.
    if (pageCount < 1) return 1;
    // Nothing visible: past the end when the first page lies above the view.
    const RectI& first = pagesInfo[0].pos;
    return first.y + first.dy < viewPort.y ? pageCount : 1;
}

// True when the last page is current, or when it is wholly in view and starts a row of its own. In
// a row of two the first page is the one reported as current, so the last page alone would not be
// enough to compare.
bool DisplayModel::LastBookPageVisible() const
{
    if (displayMode == DM_SINGLE_PAGE || displayMode == DM_CONTINUOUS) return false;
    if (CurrentPageNo() == pageCount) return true;
    PageInfo* last = GetPageInfo(pageCount);
    if (last == nullptr || last->visibleRatio < 1) return false;
    return FirstPageOfRow(pageCount, 2, IsBookView()) == pageCount;
}

// Relies on the visible range, so RecalcVisibleParts has to come first. With one column, pages 3
// and 4 visible and ten pages in all, the requests go out as 3, 4, 2, 5, 4, 3, which leaves page 3
// as the newest.
void DisplayModel::RenderVisibleParts()
{
    if (callback == nullptr) return;
    int first = 0;
    int last = 0;
    VisiblePageRange(&first, &last);
    if (first == 0) return;
    // The cache serves its newest request first: the neighbours go in before the visible
    // pages are asked for again, from the bottom up.
    for (int p = first; p <= last; p++)
        callback->RequestRendering(p);
    // With several columns the neighbouring row can reach two pages away. These further pages are
    // requested before the nearer ones and so rank below them. The test last + 1 < pageCount keeps
    // last + 2 within the document.
    if (Columns() > 1) {
        if (first > 2) callback->RequestRendering(first - 2);
        if (last + 1 < pageCount) callback->RequestRendering(last + 2);
    }
    if (first > 1) callback->RequestRendering(first - 1);
    if (last < pageCount) callback->RequestRendering(last + 1);
    for (int p = last; p >= first; p--)
        callback->RequestRendering(p);
}

// Works on whole pages, including parts outside the window, so a point beyond the view can still
// hit a page. PageUnderScreenPoint adds the check against the view. A zoom that is not positive
// means there is no usable layout yet.
int DisplayModel::GetPageNoByPoint(PointI pt) const
{
    if (zoomReal <= 0) return -1;
    for (int p = 1; p <= pageCount; p++) {
        PageInfo* info = GetPageInfo(p);
        if (info != nullptr && info->shown && Contains(info->pageOnScreen, pt)) return p;
    }
    return -1;
}

// Off the pages, the distance is measured to each shown page's centre, not to its edge, and is
// left squared because only the order matters. On a tie the lower page number stays.
int DisplayModel::NearestPageToPoint(PointI pt) const
{
    if (zoomReal <= 0) return startPage;
    int byPoint = GetPageNoByPoint(pt);
    if (byPoint != -1) return byPoint;
    int best = startPage;
    double bestDist = -1;
    for (int p = 1; p <= pageCount; p++) {
        PageInfo* info = GetPageInfo(p);
        if (info == nullptr || !info->shown) continue;
        double cx = info->pageOnScreen.x + info->pageOnScreen.dx / 2.0 - pt.x;
        double cy = info->pageOnScreen.y + info->pageOnScreen.dy / 2.0 - pt.y;
        double dist = cx * cx + cy * cy;
        if (bestDist < 0 || dist < bestDist) {
            best = p;
            bestDist = dist;
        }
    }
    return best;
}

// The sum is floor(v + 0.999), which undoes the 0.499 taken off in CvtFromScreen: for a page at
// screen position 0, pixel 10 goes in as 9.501 and comes back as floor(10.5) = 10. Changing one
// offset without the other makes points drift by a pixel.
PointI DisplayModel::CvtToScreen(int pageNo, PointD pt) const
{
    PageInfo* info = GetPageInfo(pageNo);
    if (info == nullptr) return PointI{};
    PointD p = engine->TransformPoint(pt, pageNo, zoomReal, rotation);
    return PointI{static_cast<int>(std::floor(p.x + info->pageOnScreen.x + 0.499 + 0.5)),
                  static_cast<int>(std::floor(p.y + info->pageOnScreen.y + 0.499 + 0.5))};
}

// Converts two opposite corners. Rotation can swap which of them is left or upper, so the result
// is put in order again and its size is never negative.
RectI DisplayModel::CvtToScreen(int pageNo, RectD r) const
{
    PointI a = CvtToScreen(pageNo, PointD{r.x, r.y});
    PointI b = CvtToScreen(pageNo, PointD{r.x + r.dx, r.y + r.dy});
    return RectI{std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y)};
}

// With no valid page number the nearest page is used, so a point between pages still gets
// coordinates, which may lie outside that page. To learn which page was used, the caller has to
// ask NearestPageToPoint itself.
PointD DisplayModel::CvtFromScreen(PointI pt, int pageNo) const
{
    if (pageNo < 1 || pageNo > pageCount) pageNo = NearestPageToPoint(pt);
    PageInfo* info = GetPageInfo(pageNo);
    if (info == nullptr) return PointD{};
    PointD p{pt.x - 0.499 - info->pageOnScreen.x, pt.y - 0.499 - info->pageOnScreen.y};
    return engine->TransformPoint(p, pageNo, zoomReal, rotation, true);
}

// An empty content box is returned without being transformed, so callers can still recognise it
// with IsEmpty.
RectD DisplayModel::ZoomedContentBox(int pageNo)
{
    RectD content = ContentBoxOf(pageNo);
    if (content.IsEmpty()) return content;
    return engine->Transform(content, pageNo, zoomReal, rotation);
}

// The content's upper left corner in pixels from the page's corner at the current zoom and
// rotation, or 0, 0 for a page without a content box, which then scrolls to its own corner.
PointI DisplayModel::ContentOrigin(int pageNo)
{
    RectD box = ZoomedContentBox(pageNo);
    if (box.IsEmpty()) return PointI{};
    return PointI{RoundHalfUp(box.x), RoundHalfUp(box.y)};
}

// Needs both tests: GetPageNoByPoint also finds pages at points outside the window.
int DisplayModel::PageUnderScreenPoint(PointI pt) const
{
    int pageNo = GetPageNoByPoint(pt);
    if (pageNo < 1 || pageNo > pageCount) return -1;
    if (pt.x < 0 || pt.y < 0 || pt.x > viewPort.dx || pt.y > viewPort.dy) return -1;
    return pageNo;
}

bool DisplayModel::IsOverText(PointI pt, bool extractMissing) const
{
    int pageNo = PageUnderScreenPoint(pt);
    if (pageNo < 1) return false;
    // Moving the mouse never starts an extraction; a click on a page shown a moment ago, before
    // the render thread took its text, does.
    if (!textCache || textSelection == nullptr) return false;
    // GetData is called here only for its effect of extracting the text; HasData is then asked
    // again before the boxes are used.
    if (extractMissing && !textCache->HasData(pageNo)) textCache->GetData(pageNo);
    if (!textCache->HasData(pageNo)) return false;
    PointD at = CvtFromScreen(pt, pageNo);
    return textSelection->IsOverGlyph(pageNo, at.x, at.y);
}

// Keeps the characters whose boxes lie far enough inside the region, in the order of the page's
// text. A box of 10 by 20 has an area of 200 and needs about 60 of it covered: 10 by 5 is dropped,
// 10 by 7 is kept.
WCHAR* DisplayModel::GetTextInRegion(int pageNo, RectD region) const
{
    if (!textCache) return nullptr;
    int len = 0;
    RectI* coords = nullptr;
    const WCHAR* text = textCache->GetData(pageNo, &len, &coords);
    if (text == nullptr || coords == nullptr) return nullptr;
    RectI r = region.Round();
    std::u16string out;
    for (int i = 0; i < len; i++) {
        if (text[i] == u'\n') {
            // A line break is added only after kept text and never twice in a row, so lines wholly
            // outside the region leave no blank lines behind.
            if (!out.empty() && out.back() != u'\n') out += u"\r\n";
            continue;
        }
        RectI box = coords[i];
        RectI isect = Intersect(r, box);
        double boxArea = static_cast<double>(box.dx) * box.dy;
        // The test for emptiness is not redundant: a box without area would pass the comparison as
        // 0 >= 0.
        if (!isect.IsEmpty() &&
            static_cast<double>(isect.dx) * isect.dy >= kMinCharOverlap * boxArea)
            out += text[i];
    }
    return str::Dup(out.c_str());
}

PageElement* DisplayModel::GetElementAtPos(PointI pt) const
{
    int pageNo = PageUnderScreenPoint(pt);
    if (pageNo < 1) return nullptr;
    return engine->GetElementAtPos(pageNo, CvtFromScreen(pt, pageNo));
}

// Lets the page-turning code work out where to land on a page that is not laid out yet.
int DisplayModel::PageHeightOnScreen(int pageNo)
{
    PageInfo* info = GetPageInfo(pageNo);
    if (info == nullptr) return 0;
    if (info->shown) return info->pageOnScreen.dy;
    // A page outside the shown row has no place yet: its height at the zoom in force, as the
    // layout will make it.
    return static_cast<int>(zoomReal * RotatedPageSize(pageNo).dy + 0.499);
}

// prevPage must be read before the view moves, otherwise the comparison finds no change and the
// window is not told of the new page.
void DisplayModel::Notify(int prevPage)
{
    if (callback == nullptr) return;
    callback->UpdateScrollBars(canvasSize);
    int now = CurrentPageNo();
    if (now != prevPage) callback->PageChanged(now);
    callback->Repaint();
}

// The order matters: the requests and the current page are both taken from what RecalcVisibleParts
// has just found.
void DisplayModel::ViewUpdate(int prevPage)
{
    RecalcVisibleParts();
    RenderVisibleParts();
    Notify(prevPage);
}

// Moves to the row holding pageNo. scrollY counts from the page's top in a continuous layout and
// from the canvas top otherwise; scrollX is a canvas position, with -1 leaving the horizontal
// place mostly alone. Unlike Notify, this reports the page even when it has not changed.
void DisplayModel::GoToPage(int pageNo, int scrollY, bool addNavPt, int scrollX)
{
    if (pageNo < 1 || pageNo > pageCount) return;
    if (ChmEngine* chm = Chm()) {
        chm->DisplayPage(pageNo);
        return;
    }
    // Also nothing before the page infos exist: there is no layout to move in yet.
    if (GetPageInfo(pageNo) == nullptr) return;
    // Has to come before any change to the view, since the point recorded is the place being left.
    if (addNavPt) RecordNavPoint();
    int columns = Columns();
    if (columns > 1) pageNo = FirstPageOfRow(pageNo, columns, IsBookView());
    if (!IsContinuous()) {
        SetStartPage(pageNo);
    } else if (zoomVirtual == ZOOM_FIT_CONTENT) {
        // The fit is computed for the page that becomes current.
        {
            // The lock covers only the writing of the infos and is released before Relayout, in
            // keeping with the rule that it is not held during calls to the engine or the window.
            std::lock_guard<std::recursive_mutex> lock(pagesLock);
            for (int p = 1; p <= pageCount; p++)
                pagesInfo[p - 1].visibleRatio = p == pageNo ? 1.0f : 0.0f;
            // CurrentPageNo prefers the stored summary, which still names the old page; without
            // this the ratios just set would be ignored.
            ForgetVisiblePages();
        }
        Relayout(zoomVirtual, rotation);
    }
    PageInfo* info = GetPageInfo(pageNo);
    if (zoomVirtual == ZOOM_FIT_CONTENT) {
        // In this zoom the content's top replaces the caller's scrollY. With several columns the
        // higher of the first and last page's content tops is used, so that neither is cut off.
        PointI origin = ContentOrigin(pageNo);
        scrollY = origin.y;
        if (columns > 1) {
            int last = LastPageOfRow(pageNo, columns, IsBookView(), pageCount);
            scrollY = std::min(scrollY, ContentOrigin(last).y);
        }
        viewPort.x = info->pos.x - windowMargin.left + origin.x;
    } else if (scrollX != -1) {
        viewPort.x = scrollX;
    } else if (IsBookView() && pageNo == 1) {
        viewPort.x = info->pos.x - windowMargin.left;
    } else if (viewPort.x >= info->pos.x + info->pos.dx) {
        // The view lies wholly to the right of the page, for instance after a wider one, so it is
        // brought back to the page's left edge.
        viewPort.x = info->pos.x;
    }
    viewPort.y = scrollY;
    // A page at 1000 with a top margin of 4 and a scrollY of 50 puts the view at 1046; with a
    // scrollY of 0 the margin above the page stays in view.
    if (IsContinuous()) viewPort.y = info->pos.y - windowMargin.top + scrollY;
    viewPort.x = viewPort.x < 0 ? 0 : std::min(viewPort.x, canvasSize.dx - viewPort.dx);
    viewPort.y = viewPort.y < 0 ? 0 : std::min(viewPort.y, canvasSize.dy - viewPort.dy);

    RecalcVisibleParts();
    RenderVisibleParts();
    if (callback == nullptr) return;
    callback->UpdateScrollBars(canvasSize);
    callback->PageChanged(pageNo);
    callback->Repaint();
}

// Returns false only when there is no further row. If page 3 still shows above a partly visible
// page 4, the first call goes to the top of page 4 and the next one to page 5.
bool DisplayModel::GoToNextPage(int scrollY)
{
    int columns = Columns();
    int current = CurrentPageNo();
    PageInfo* before = GetPageInfo(current - columns);
    PageInfo* now = GetPageInfo(current);
    // Shows the current page fully first when the row above still shows.
    if (before != nullptr && before->visibleRatio > 0 && now != nullptr && now->visibleRatio < 1) {
        GoToPage(current, scrollY);
        return true;
    }
    int next = FirstPageOfRow(current + columns, columns, IsBookView());
    if (next > pageCount) return false;
    GoToPage(next, scrollY);
    return true;
}

// A scrollY of -1 asks for the bottom of the previous page. Its full height is then passed on and
// GoToPage limits it: without continuous scrolling, a canvas 1200 high in a view of 800 ends up at
// 400.
bool DisplayModel::GoToPrevPage(int scrollY)
{
    if (ChmEngine* chm = Chm()) {
        int cur = chm->CurrentPageNo();
        if (cur > 1) GoToPage(cur - 1, 0);
        return cur > 1;
    }
    int columns = Columns();
    int current = CurrentPageNo();
    int top = 0;
    bool fitContent = zoomVirtual == ZOOM_FIT_CONTENT;
    // Fitted to the content, a page starts where its content does, so that offset, not the page's
    // edge, decides below whether the view is already at the top.
    if (fitContent && (scrollY == 0 || scrollY == -1)) {
        current = FirstVisiblePageNo();
        RectD box = ZoomedContentBox(current);
        top = box.IsEmpty() ? 0 : RoundHalfUp(box.y);
    }
    PageInfo* info = GetPageInfo(current);
    if (info == nullptr) return false;
    if (fitContent && -info->pageOnScreen.y <= top) {
        scrollY = 0;
    } else if (std::max(-info->pageOnScreen.y, 0) > scrollY && IsContinuous()) {
        // The top of the current page comes first.
        GoToPage(current, scrollY);
        return true;
    }
    int prev = FirstPageOfRow(current - columns, columns, IsBookView());
    // Page 1 is tested on its own so that the result does not depend on what FirstPageOfRow makes
    // of a number below 1.
    if (prev < 1 || current == 1) return false;
    if (scrollY == -1) scrollY = PageHeightOnScreen(prev);
    GoToPage(prev, scrollY);
    return true;
}

bool DisplayModel::GoToFirstPage()
{
    if (Chm() != nullptr) {
        GoToPage(1, 0, true);
        return true;
    }
    // In a continuous layout page 1 may be current while scrolled down, so only the very top of
    // the canvas counts as being there already.
    if (IsContinuous() ? viewPort.y == 0 : startPage == 1) return false;
    GoToPage(1, 0, true);
    return true;
}

// Goes to the first page of the last row, which is the page CurrentPageNo reports there, and
// records the place left for the way back.
bool DisplayModel::GoToLastPage()
{
    int last = FirstPageOfRow(pageCount, Columns(), IsBookView());
    if (CurrentPageNo() == last) return false;
    GoToPage(last, 0, true);
    return true;
}

// Takes xOff as it is; the caller keeps it within the canvas, as ShowResultRectToScreen does.
void DisplayModel::ScrollXTo(int xOff)
{
    int prevPage = CurrentPageNo();
    viewPort.x = xOff;
    RecalcVisibleParts();
    Notify(prevPage);
}

// newY is a canvas position that the caller has already limited. The current page is read first
// because ViewUpdate compares against it.
void DisplayModel::ScrollYTo(int newY)
{
    int prevPage = CurrentPageNo();
    viewPort.y = newY;
    ViewUpdate(prevPage);
}

// With changePage, and one row shown at a time, a scroll at the top or bottom edge turns the page
// instead. A scroll that starts short of the edge stops there first.
void DisplayModel::ScrollYBy(int dy, bool changePage)
{
    if (dy == 0) return;
    if (!IsContinuous() && changePage) {
        if (dy < 0 && viewPort.y == 0 && startPage > 1) {
            // Lands on the bottom of the page before: a height of 1200 in a view of 800 gives 400,
            // and a page that fits gives 0.
            GoToPrevPage(std::max(PageHeightOnScreen(startPage - 1) - viewPort.dy, 0));
            return;
        }
        if (dy > 0 && startPage < pageCount && viewPort.y + viewPort.dy >= canvasSize.dy) {
            GoToNextPage(0);
            return;
        }
    }
    int newY = std::max(viewPort.y + dy, 0);
    // The outer limit of 0 is for a canvas shorter than the view: 500 - 800 would otherwise give
    // -300.
    newY = std::max(std::min(newY, canvasSize.dy - viewPort.dy), 0);
    if (newY == viewPort.y) return;
    ScrollYTo(newY);
}

// Keeps the place in the document across the new layout. The state is taken before Relayout
// because it is worked out from the old zoom and page positions. Fitted to the content, only the
// page is kept, as GoToPage sets the offsets itself.
void DisplayModel::ChangeViewPortSize(SizeI newViewPortSize)
{
    bool haveState = GetPageInfo(startPage) != nullptr && zoomReal != 0;
    ScrollState state;
    if (haveState) state = GetScrollState();
    totalViewPortSize = newViewPortSize;
    Relayout(zoomVirtual, rotation);
    if (haveState) {
        if (zoomVirtual == ZOOM_FIT_CONTENT)
            GoToPage(state.page, 0);
        else
            SetScrollState(state);
        return;
    }
    // Without an earlier place there is nothing to restore, but the visible parts still have to be
    // found before pages can be requested.
    RecalcVisibleParts();
    RenderVisibleParts();
    if (callback != nullptr) callback->UpdateScrollBars(canvasSize);
}

// Describes the upper left corner of the visible part in page units, so it survives a change of
// zoom. A page at (-20, 30) on screen gets a real x, as its left edge is cut off, and a y of -1,
// as its top is in view.
ScrollState DisplayModel::GetScrollState() const
{
    ScrollState state{FirstVisiblePageNo(), -1, -1};
    // With nothing visible, CurrentPageNo still names an end of the document when scrolling is
    // continuous.
    if (state.page < 1 || state.page > pageCount) state.page = CurrentPageNo();
    PageInfo* info = GetPageInfo(state.page);
    if (info == nullptr) return state;
    if (info->pageOnScreen.x > 0 && info->pageOnScreen.y > 0) return state;
    RectI inView = Intersect(info->pageOnScreen, RectI{0, 0, viewPort.dx, viewPort.dy});
    PointI corner{inView.x, inView.y};
    state.page = NearestPageToPoint(corner);
    PointD pt = CvtFromScreen(corner, state.page);
    state.x = info->pageOnScreen.x <= 0 ? pt.x : -1;
    state.y = info->pageOnScreen.y <= 0 ? pt.y : -1;
    return state;
}

// Goes to the page twice: the first move gives it a place on screen, from which the exact point
// can be worked out for the second.
void DisplayModel::SetScrollState(ScrollState state)
{
    GoToPage(state.page, 0);
    if ((state.x < 0 && state.y < 0) || engineType == kEngineTypeChm) return;
    PointI p = CvtToScreen(state.page, PointD{std::max(state.x, 0.0), std::max(state.y, 0.0)});
    // p.y still contains the margin above the page, which GoToPage takes off in a continuous
    // layout: with a margin of 4, a point 100 below the page's top is at 104 and ends up at the
    // top of the view. p.x is relative to the window, so viewPort.x is added to make a canvas
    // position.
    GoToPage(state.page, state.y < 0 ? 0 : p.y, false, state.x < 0 ? -1 : p.x + viewPort.x);
    // The window was told the page gone to, which may now show only a sliver at the top: it
    // shows the page that shows most, as after a scroll (and the page total beside it does).
    if (callback == nullptr || GetPageInfo(state.page) == nullptr) return;
    // GoToPage reports the first page of the row, so that is the number to compare with.
    const int told = FirstPageOfRow(state.page, Columns(), IsBookView());
    const int now = CurrentPageNo();
    if (now != told) callback->PageChanged(now);
}

// navHistoryIx is where the next place goes: entries before it lead back, those from it on lead
// forward. A new place drops the forward ones, and the place recorded last is not entered twice in
// a row.
void DisplayModel::RecordNavPoint()
{
    ScrollState s = GetScrollState();
    if (navHistoryIx < navHistory.Size())
        navHistory.RemoveAt(navHistoryIx, navHistory.Size() - navHistoryIx);
    if (navHistoryIx > 0) {
        const ScrollState& last = navHistory.At(navHistoryIx - 1);
        if (last.page == s.page && last.x == s.x && last.y == s.y) return;
    }
    if (navHistoryIx >= kMaxNavHistory) {
        // Drops the oldest entries to make room for one: at an index of 50 one is removed, the
        // index becomes 49, and the append below brings the list back to 50.
        navHistory.RemoveAt(0, navHistoryIx - (kMaxNavHistory - 1));
        navHistoryIx = kMaxNavHistory - 1;
    }
    navHistory.Append(s);
    navHistoryIx++;
}

// Stores the present place before leaving it, so the opposite move returns to it. With three
// entries and the index at 3, -1 appends the present place as a fourth and shows entry 2; +1 then
// finds entry 3. A move beyond either end does nothing.
void DisplayModel::Navigate(int dir)
{
    if (engineType == kEngineTypeChm) {
        ChmEngine* chm = Chm();
        if (chm != nullptr && chm->CanNavigate(dir)) chm->Navigate(dir);
        return;
    }
    size_t count = navHistory.Size();
    // Widened before the sign is turned, since the smallest int has no positive counterpart.
    if (dir < 0 && navHistoryIx < static_cast<size_t>(-static_cast<long long>(dir))) return;
    if (dir >= 0 && navHistoryIx + static_cast<size_t>(dir) >= count) return;
    ScrollState here = GetScrollState();
    if (navHistoryIx == count)
        navHistory.Append(here);
    else
        navHistory.At(navHistoryIx) = here;
    navHistoryIx = static_cast<size_t>(static_cast<long long>(navHistoryIx) + dir);
    // SetScrollState moves without recording a point, which would cut off the way forward.
    SetScrollState(navHistory.At(navHistoryIx));
}

// Takes over the other model's history, leaving out pages this document does not have. Going from
// the end keeps the remaining positions valid, and each removal before the index moves it down by
// one, so it still points to the same entry.
void DisplayModel::CopyNavHistory(const DisplayModel& orig)
{
    if (&orig == this) return;
    navHistory = orig.navHistory;
    navHistoryIx = orig.navHistoryIx;
    for (size_t i = navHistory.Size(); i > 0; i--) {
        int page = navHistory.At(i - 1).page;
        if (page >= 1 && page <= pageCount) continue;
        navHistory.RemoveAt(i - 1);
        if (i - 1 < navHistoryIx) navHistoryIx--;
    }
}

// Joins the pieces of the result into one rectangle on screen and scrolls only if that is not
// wholly in view. True means a scroll was called for, even if the limits of the canvas left the
// view in place.
bool DisplayModel::ShowResultRectToScreen(const TextSel* res)
{
    if (res == nullptr || res->len <= 0) return false;
    RectI extent;
    for (int i = 0; i < res->len; i++) {
        const RectI& r = res->rects[i];
        if (r.IsEmpty()) continue;
        RectD rd{static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.dx),
                 static_cast<double>(r.dy)};
        extent = UnionI(extent, CvtToScreen(res->pages[i], rd));
    }
    if (extent.x >= 0 && extent.y >= 0 && extent.x + extent.dx <= viewPort.dx &&
        extent.y + extent.dy <= viewPort.dy)
        return false;

    // The result is aimed at the band between two and three fifths of the height. In a view of
    // 1000 that is 400 to 600: one at 900 with a height of 20 gives 320 and ends at 600.
    int twoFifths = 2 * viewPort.dy / 5;
    int threeFifths = 3 * viewPort.dy / 5;
    int sy = 0;
    if (extent.y < twoFifths)
        sy = extent.y - twoFifths;
    else if (extent.y + extent.dy > threeFifths)
        sy = std::min(extent.y + extent.dy - threeFifths, extent.y + extent.dy / 2 - twoFifths);

    int sx = 0;
    PageInfo* info = GetPageInfo(res->pages[0]);
    RectI onScreen = info != nullptr ? info->pageOnScreen : RectI{};
    // Centres the result but stops at the page's edge. In a view 1000 wide, a result at -100 with
    // a width of 50 asks for -575; if the page starts at -200, the move is only -200.
    if (extent.x < 0)
        sx = std::max(extent.x + extent.dx / 2 - viewPort.dx / 2, onScreen.x);
    else if (extent.x + extent.dx >= viewPort.dx)
        sx = std::min(extent.x + extent.dx / 2 - viewPort.dx / 2,
                      onScreen.x + onScreen.dx - viewPort.dx);

    if (sx != 0) {
        int x = std::max(std::min(viewPort.x + sx, canvasSize.dx - viewPort.dx), 0);
        if (x != viewPort.x) ScrollXTo(x);
    }
    if (sy != 0) {
        int y = std::max(std::min(viewPort.y + sy, canvasSize.dy - viewPort.dy), 0);
        if (y != viewPort.y) ScrollYTo(y);
    }
    return sx != 0 || sy != 0;
}

pdf_document* DisplayModel::GetPdfDocument() const
{
    auto* pdf = dynamic_cast<PdfEngineImpl*>(engine);
    return pdf != nullptr ? pdf->GetDocument() : nullptr;
}

// The number is checked against the engine's own page count, not the model's.
pdf_page* DisplayModel::GetPdfPage(int pageNo, bool loadElements) const
{
    auto* pdf = dynamic_cast<PdfEngineImpl*>(engine);
    if (pdf == nullptr || pageNo < 1 || pageNo > pdf->PageCount()) return nullptr;
    return pdf->GetPdfPage(pageNo, false, loadElements);
}
