/*
 * Turns one seal and a page range into signature rectangles in two stages. The planning stage
 * needs no window: it picks the pages that take part, then gives each strip a page, an edge and a
 * size in points. The placing stage lays a strip on the page as the view shows it and maps the
 * rectangle back through the view rotation into page space, where the SigPos record stores it.
 * CalculateCrossPageSealPos joins them, finishing the plan before it places the first strip.
 * Random numbers serve the two paired layouts alone.
 */
#include "pdf/signing/CrossPageSeal.h"

#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/signing/SealImage.h"
#include "platform/core/WinError.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <random>

// Reads the local kFunction, so a function that uses it must define that name first.
#define CROSS_FAIL(step, reason, code)                                                             \
    TraceFailure(u"" __FILE_NAME__, __LINE__, kFunction, step, reason, code)

namespace pdfsign {

namespace {

constexpr int kFullTurn = 360;
// Bounds within one float epsilon of the split's limits still count as inside them.
constexpr double kFloatEpsilon = 1.1920929e-7;
// Splits are drawn in whole hundredths of the seal.
constexpr float kHundredths = 100;

// Matches the exact values 90 and 270, at which the displayed page has its width and height
// exchanged.
bool Quarter(int rotation)
{
    return rotation == 90 || rotation == 270;
}

// The displayed page at zoom 1 is page space turned by the view rotation and moved back to the
// origin; its rectangles go back through the inverse. (Mapped here rather than through the
// engine's transform, so that only the page box is asked of the engine.)
fz_rect DisplayedToPageSpace(const RectD& shown, const RectD& page, int viewRotation)
{
    // For a 612 x 792 page at the origin and a view turned by 90, the turn sends (x, y) to (-y,
    // x), so the page covers -792..0 across and 0..612 down.
    fz_matrix turn = fz_rotate(static_cast<float>(viewRotation));
    const fz_rect pageRect{static_cast<float>(page.x), static_cast<float>(page.y),
                           static_cast<float>(page.x + page.dx),
                           static_cast<float>(page.y + page.dy)};
    const fz_rect turned = fz_transform_rect(pageRect, turn);
    // The shift is applied after the turn and brings the turned page's corner to (0, 0); in the 90
    // degree example it adds 792 across. The inverse below undoes both.
    turn = fz_concat(turn, fz_translate(-turned.x0, -turned.y0));
    const fz_rect r{static_cast<float>(shown.x), static_cast<float>(shown.y),
                    static_cast<float>(shown.x + shown.dx), static_cast<float>(shown.y + shown.dy)};
    return fz_transform_rect(r, fz_invert_matrix(turn));
}

// Shared by the four edge functions. The record is allocated after the checks have passed, so a
// failure leaves the list as it was.
ErrorCode AddOnePiece(const WindowInfo* win, Vec<SigPos*>* list, SealEdge edge, int pageNo,
                      float offset, float width, float height)
{
    static constexpr WCHAR kFunction[] = u"AddOnePiece";
    TraceHelper th(kFunction);
    PdfEngineImpl* engine = WindowPdfEngine(win);
    pdf_page* page = engine != nullptr ? engine->GetPdfPage(pageNo, false, false) : nullptr;
    if (page == nullptr || list == nullptr)
        return CROSS_FAIL(u"GetPdfPage", u"!pPage", E_INVALIDARG);
    const int viewRotation = win->dm->Rotation();
    const RectD box = engine->PageMediabox(pageNo);
    // The offset and strip are measured on the displayed page, so a quarter turn swaps the box's
    // sides: 612 x 792 becomes 792 x 612.
    const double w = Quarter(viewRotation) ? box.dy : box.dx;
    const double h = Quarter(viewRotation) ? box.dx : box.dy;
    const double along = edge == SealEdge::Left || edge == SealEdge::Right ? h : w;
    double resolved = 0;
    if (!ResolveEdgeOffset(offset, along, &resolved))
        return CROSS_FAIL(u"Check offset", u"offset out of edge", E_INVALIDARG);
    const RectD strip = StripOnDisplayedPage(edge, w, h, resolved, width, height);
    const fz_rect r = DisplayedToPageSpace(strip, box, viewRotation);
    // Allocated with calloc because the list's owner releases it with free(); members not set
    // below stay zero.
    auto* pos = static_cast<SigPos*>(calloc(1, sizeof(SigPos)));
    if (pos == nullptr) return CROSS_FAIL(u"calloc", u"!pSigPos", E_OUTOFMEMORY);
    pos->page = page;
    pos->x0 = std::min(r.x0, r.x1);
    pos->y0 = std::min(r.y0, r.y1);
    pos->x1 = std::max(r.x0, r.x1);
    pos->y1 = std::max(r.y0, r.y1);
    // The opposite of the view's turn: a view at 90 gives 270, and the modulo brings 360 back to 0
    // for an unturned view.
    pos->rotation = (kFullTurn - viewRotation) % kFullTurn;
    list->Append(&pos, 1);
    return VELM_OK;
}

} // namespace

// In duplex mode the ends move inwards to odd pages: 2..7 becomes 3..7 with count 3 and step 2,
// that is pages 3, 5 and 7. A range of one page is left alone even when its number is even.
PageRun CrossPagePages(int first, int last, bool duplex)
{
    PageRun run{first, last, last - first + 1, 1};
    if (duplex && run.count > 1) {
        if (run.first % 2 == 0) ++run.first;
        if (run.last % 2 == 0) --run.last;
        run.count = (run.last - run.first) / 2 + 1;
        run.step = 2;
    }
    return run;
}

// On an edge of 800 points, 0 gives 400 and 0.25 gives 200, while 1 is already a distance and
// gives 1 point. The result is written even when the function returns false.
bool ResolveEdgeOffset(float offset, double edge, double* resolved)
{
    double v = offset;
    if (offset == 0)
        v = edge * 0.5;
    else if (offset > 0 && offset < 1)
        v = edge * offset;
    *resolved = v;
    return v >= 0 && v <= edge;
}

// A 40 x 120 strip on the right edge of a page 600 wide, with offset 400, gets x = 560 and y =
// 340.
RectD StripOnDisplayedPage(SealEdge edge, double pageWidth, double pageHeight, double offset,
                           double width, double height)
{
    switch (edge) {
    case SealEdge::Left: return RectD{0, offset - height / 2, width, height};
    case SealEdge::Right: return RectD{pageWidth - width, offset - height / 2, width, height};
    case SealEdge::Top: return RectD{offset - width / 2, 0, width, height};
    case SealEdge::Bottom: return RectD{offset - width / 2, pageHeight - height, width, height};
    }
    return RectD{};
}

SplitRandom ClockSeededRandom()
{
    // The engine is shared because std::function copies its target; copies of the returned
    // function then advance one sequence instead of repeating it.
    auto engine = std::make_shared<std::minstd_rand>(static_cast<uint32_t>(std::time(nullptr)));
    return [engine] { return static_cast<uint32_t>((*engine)()); };
}

double DrawSplit(double lo, double hi, const SplitRandom& random)
{
    // Equal bounds return before the generator is touched, so no number is used up.
    if (lo == hi) return lo;
    // The bounds may come in either order. For 0.2 and 0.8 the spread is 60, the remainder runs
    // from 0 to 59, and the share lies between 0.20 and 0.79.
    const auto spread = static_cast<uint32_t>(
        std::fabs(static_cast<float>(hi) * kHundredths - static_cast<float>(lo) * kHundredths));
    const double low = std::min(lo, hi);
    // Also keeps the remainder below from dividing by zero.
    if (spread == 0) return low;
    return low + static_cast<double>(random() % spread) / kHundredths;
}

// Left and right layouts spread one seal over the whole run; the other two cut a complete seal at
// each joint between neighbouring pages of the run. Strips are added to the vector without
// emptying it.
ErrorCode PlanCrossPageSeal(CrossPageLayout layout, int first, int last, double sealWidth,
                            double sealHeight, float firstPiece, float lastPiece, bool duplex,
                            const SplitRandom& random, std::vector<CrossPageStrip>* strips)
{
    const PageRun run = CrossPagePages(first, last, duplex);
    if (layout == CrossPageLayout::Right || layout == CrossPageLayout::Left) {
        if (firstPiece + lastPiece > 1.0f) return E_INVALIDARG;
        const SealEdge edge = layout == CrossPageLayout::Right ? SealEdge::Right : SealEdge::Left;
        // On the left edges the image is filled in from its right end, so the shares swap.
        const double startShare = layout == CrossPageLayout::Right ? firstPiece : lastPiece;
        const double endShare = layout == CrossPageLayout::Right ? lastPiece : firstPiece;
        // A single page takes the whole seal, whatever shares were given.
        if (run.count == 1) {
            strips->push_back({run.first, edge, sealWidth, sealHeight});
            return VELM_OK;
        }
        // Two pages take equal halves; the given shares count only in the sum check above.
        if (run.count == 2) {
            strips->push_back({run.first, edge, sealWidth / 2, sealHeight});
            strips->push_back({run.last, edge, sealWidth / 2, sealHeight});
            return VELM_OK;
        }
        // Pages without a share of their own divide what is left. Five pages with firstPiece 0.4
        // and lastPiece 0.3 leave 0.3 for three pages, so the right layout gets 0.4, 0.1, 0.1,
        // 0.1, 0.3 and the left layout the reverse. A share of 0 joins the even division.
        double share = 1;
        int n = run.count;
        if (firstPiece > 0) {
            share -= firstPiece;
            --n;
        }
        if (lastPiece > 0) {
            share -= lastPiece;
            --n;
        }
        // An empty run, such as first 5 and last 4, skips the division, and the loop adds nothing.
        if (n > 0) share /= n;
        for (int i = 0; i < run.count; ++i) {
            double s = share;
            if (i == 0 && startShare > 0) s = startShare;
            if (i == run.count - 1 && endShare > 0) s = endShare;
            strips->push_back({run.first + i * run.step, edge, s * sealWidth, sealHeight});
        }
        return VELM_OK;
    }
    const bool across = layout == CrossPageLayout::LeftRight;
    // With one page there is no joint to cut at, so the whole seal goes on its right or bottom
    // edge.
    if (run.count == 1) {
        strips->push_back(
            {run.first, across ? SealEdge::Right : SealEdge::Bottom, sealWidth, sealHeight});
        return VELM_OK;
    }
    auto inside = [](double v) {
        // A caller's 0.8f widens to about 0.800000012, which a plain comparison with 0.8 would
        // reject.
        return v >= kSplitLow - kFloatEpsilon && v <= kSplitHigh + kFloatEpsilon;
    };
    // Each bound is replaced on its own: 0.1 and 0.5 become 0.2 and 0.5.
    const double lo = inside(firstPiece) ? firstPiece : kSplitLow;
    const double hi = inside(lastPiece) ? lastPiece : kSplitHigh;
    // Each round handles one joint, so pages 1..3 yield 1 right, 2 left, 2 right, 3 left. In
    // duplex mode both ends are odd, so steps of 2 land exactly on the last page.
    for (int page = run.first; page < run.last;) {
        // Drawn anew for each joint. The two strips add up to the seal: a share of 0.35 of 120
        // points gives 42 and 78.
        const double s = DrawSplit(lo, hi, random);
        if (across) {
            strips->push_back({page, SealEdge::Right, s * sealWidth, sealHeight});
            // Advancing between the two additions puts the second strip on the next page of the
            // run.
            page += run.step;
            strips->push_back({page, SealEdge::Left, (1 - s) * sealWidth, sealHeight});
        } else {
            strips->push_back({page, SealEdge::Bottom, sealWidth, s * sealHeight});
            page += run.step;
            strips->push_back({page, SealEdge::Top, sealWidth, (1 - s) * sealHeight});
        }
    }
    return VELM_OK;
}

// On the left and right edges, width is how far the strip reaches into the page and height its
// length along the edge.
ErrorCode AddOnePieceOnLeft(const WindowInfo* win, Vec<SigPos*>* list, int pageNo, float offset,
                            float width, float height)
{
    return AddOnePiece(win, list, SealEdge::Left, pageNo, offset, width, height);
}

ErrorCode AddOnePieceOnRight(const WindowInfo* win, Vec<SigPos*>* list, int pageNo, float offset,
                             float width, float height)
{
    return AddOnePiece(win, list, SealEdge::Right, pageNo, offset, width, height);
}

// On the top and bottom edges, height reaches into the page and width runs along the edge.
ErrorCode AddOnePieceOnTop(const WindowInfo* win, Vec<SigPos*>* list, int pageNo, float offset,
                           float width, float height)
{
    return AddOnePiece(win, list, SealEdge::Top, pageNo, offset, width, height);
}

ErrorCode AddOnePieceOnBottom(const WindowInfo* win, Vec<SigPos*>* list, int pageNo, float offset,
                              float width, float height)
{
    return AddOnePiece(win, list, SealEdge::Bottom, pageNo, offset, width, height);
}

ErrorCode CalculateCrossPageSealPos(const WindowInfo* win, Vec<SigPos*>* list,
                                    CrossPageLayout layout, const fz_image* image, int first,
                                    int last, float firstPiece, float lastPiece, float offset,
                                    bool duplex, const SplitRandom& random)
{
    static constexpr WCHAR kFunction[] = u"CalculateCrossPageSealPos";
    TraceHelper th(kFunction);
    if (image == nullptr || list == nullptr)
        return CROSS_FAIL(u"Check parameter", u"!pImage", E_INVALIDARG);
    double w = 0, h = 0;
    SealSizeInPoints(image, &w, &h);
    std::vector<CrossPageStrip> strips;
    // The plan is complete before placing starts, so shares that are refused add nothing to the
    // list.
    ErrorCode ec = PlanCrossPageSeal(layout, first, last, w, h, firstPiece, lastPiece, duplex,
                                     random, &strips);
    if (ec != VELM_OK) return CROSS_FAIL(u"Check pieces", u"fFirstPiece + fLastPiece > 1", ec);
    for (const CrossPageStrip& s : strips) {
        ec = AddOnePiece(win, list, s.edge, s.pageNo, offset, static_cast<float>(s.width),
                         static_cast<float>(s.height));
        if (ec != VELM_OK) return ec;
    }
    return VELM_OK;
}

ErrorCode CalculateCrossPageSealPos_Left(const WindowInfo* win, Vec<SigPos*>* list,
                                         const fz_image* image, int first, int last,
                                         float firstPiece, float lastPiece, float offset,
                                         bool duplex)
{
    // No generator is needed: planning calls it for the paired layouts alone.
    return CalculateCrossPageSealPos(win, list, CrossPageLayout::Left, image, first, last,
                                     firstPiece, lastPiece, offset, duplex, nullptr);
}

ErrorCode CalculateCrossPageSealPos_Right(const WindowInfo* win, Vec<SigPos*>* list,
                                          const fz_image* image, int first, int last,
                                          float firstPiece, float lastPiece, float offset,
                                          bool duplex)
{
    return CalculateCrossPageSealPos(win, list, CrossPageLayout::Right, image, first, last,
                                     firstPiece, lastPiece, offset, duplex, nullptr);
}

ErrorCode CalculateCrossPageSealPos_LeftRight(const WindowInfo* win, Vec<SigPos*>* list,
                                              const fz_image* image, int first, int last,
                                              float firstPiece, float lastPiece, float offset,
                                              bool duplex)
{
    // A new generator for this call serves all its joints.
    return CalculateCrossPageSealPos(win, list, CrossPageLayout::LeftRight, image, first, last,
                                     firstPiece, lastPiece, offset, duplex, ClockSeededRandom());
}

ErrorCode CalculateCrossPageSealPos_TopBottom(const WindowInfo* win, Vec<SigPos*>* list,
                                              const fz_image* image, int first, int last,
                                              float firstPiece, float lastPiece, float offset,
                                              bool duplex)
{
    return CalculateCrossPageSealPos(win, list, CrossPageLayout::TopBottom, image, first, last,
                                     firstPiece, lastPiece, offset, duplex, ClockSeededRandom());
}

} // namespace pdfsign
