/*
 * Keeps a selection as two positions, each a page and a glyph index, and derives from them the
 * highlight rectangles and the selected text. FindClosestGlyph turns a point into an index,
 * StartAt fixes one end, and SelectUpTo sets the other and rebuilds the rectangles through
 * FillResultRects. ExtractText walks the same range through the same function but collects
 * strings. An index names a gap between glyphs, from 0 to the text length, so a range includes its
 * first index and excludes its last. StartAt has to come before SelectUpTo, which does nothing
 * without a start.
 */
#include "pdf/engine/TextSelection.h"

#include "pdf/base/StrUtil.h"
#include "platform/core/WideString.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// A page point as an int; points come from the mouse and from callers, and a NaN or a value
// beyond an int must not overflow.
int ClampToInt(double v)
{
    // Half the int range, so that adding two clamped values still fits an int.
    constexpr double kLow = std::numeric_limits<int>::min() / 2;
    constexpr double kHigh = std::numeric_limits<int>::max() / 2;
    return std::isnan(v) ? 0 : static_cast<int>(std::clamp(v, kLow, kHigh));
}

int RoundToInt(double v)
{
    // Halves go up: 2.5 becomes 3 and -2.5 becomes -2.
    return ClampToInt(std::floor(v + 0.5));
}

// A glyph whose x and dx are both 0 counts as having no box. FillResultRects ends a line at such
// glyphs and FindClosestGlyph ignores them.
bool HasPlace(const RectI& r)
{
    return r.x != 0 || r.dx != 0;
}

bool Contains(const RectI& r, int x, int y)
{
    // Both edges belong to the box, so a point on the border of two touching glyphs lies in both.
    return r.x <= x && x <= r.x + r.dx && r.y <= y && y <= r.y + r.dy;
}

bool SameRect(const RectI& a, const RectI& b)
{
    return a.x == b.x && a.y == b.y && a.dx == b.dx && a.dy == b.dy;
}

RectI Union(const RectI& a, const RectI& b)
{
    // An empty box adds nothing; otherwise joining a line to an empty box at 0,0 would stretch it
    // to the page corner. A box flat in only one direction still counts.
    if (b.dx <= 0 && b.dy <= 0) return a;
    if (a.dx <= 0 && a.dy <= 0) return b;
    int x0 = std::min(a.x, b.x);
    int y0 = std::min(a.y, b.y);
    int x1 = std::max(a.x + a.dx, b.x + b.dx);
    int y1 = std::max(a.y + a.dy, b.y + b.dy);
    return RectI{x0, y0, x1 - x0, y1 - y0};
}

} // namespace

TextSelection::TextSelection(BaseEngine* engine, PageTextSource* textCache)
    : engine(engine), textCache(textCache)
{
}

TextSelection::~TextSelection()
{
    Reset();
}

void TextSelection::Reset()
{
    // Only the rectangles go; the start and end positions stay. Nulling the pointers makes a
    // second call harmless, as when a derived destructor has already reset.
    result.len = 0;
    std::free(result.pages);
    std::free(result.rects);
    result.pages = nullptr;
    result.rects = nullptr;
    resultCap = 0;
}

void TextSelection::AppendResult(int pageNo, RectI rect)
{
    if (result.len == resultCap) {
        // Room grows 16, 32, 64 and so on. Each array that did grow is stored at once, because
        // realloc has given up the old block, but the capacity rises only when both have grown.
        int cap = std::max(2 * resultCap, 16);
        auto* pages = static_cast<int*>(std::realloc(result.pages, sizeof(int) * cap));
        if (pages != nullptr) result.pages = pages;
        auto* rects = static_cast<RectI*>(std::realloc(result.rects, sizeof(RectI) * cap));
        if (rects != nullptr) result.rects = rects;
        // Out of memory: the highlight stops here rather than writing past its arrays.
        if (pages == nullptr || rects == nullptr) return;
        resultCap = cap;
    }
    result.pages[result.len] = pageNo;
    result.rects[result.len] = rect;
    ++result.len;
}

// Returns the index where a selection from this point would begin: 0 without usable glyphs, and up
// to the text length when the point is right of the last one.
int TextSelection::FindClosestGlyph(int pageNo, double x, double y)
{
    int len = 0;
    RectI* coords = nullptr;
    textCache->GetData(pageNo, &len, &coords);
    if (len <= 0 || coords == nullptr) return 0;

    const int rx = RoundToInt(x);
    const int ry = RoundToInt(y);
    const long long tx = ClampToInt(x);
    const long long ty = ClampToInt(y);
    int best = -1;
    long long bestDist = 0;
    bool inside = false;
    for (int i = 0; i < len; i++) {
        const RectI& r = coords[i];
        if (!HasPlace(r)) continue;
        // Squared distance to the middle of the box, in long long because the square of a page
        // coordinate can exceed an int.
        long long ddy = ty - r.dy / 2 - r.y;
        long long ddx = tx - r.dx / 2 - r.x;
        long long dist = ddy * ddy + ddx * ddx;
        bool isIn = Contains(r, rx, ry);
        if (inside && !isIn) continue;
        if (isIn && !inside) {
            // The first glyph under the point wins outright; from here on only glyphs under
            // the point compete.
            inside = true;
            best = i;
            bestDist = dist;
            continue;
        }
        // Strictly less, so among glyphs with equal boxes the first wins, and the step over a
        // shared box below starts from its first glyph.
        if (best < 0 || dist < bestDist) {
            best = i;
            bestDist = dist;
        }
    }
    if (best < 0) return 0;

    RectI box = coords[best];
    // Left and right are decided in the engine's transformed space, where the box and the
    // unrounded point are compared. If the box runs from 10 to 16 there, its middle is 13: a point
    // at 14 falls after the glyph, one at 12 before it.
    RectD glyph = engine->Transform(RectD{static_cast<double>(box.x), static_cast<double>(box.y),
                                          static_cast<double>(box.dx), static_cast<double>(box.dy)},
                                    pageNo, 1.0f, 0);
    PointD pt = engine->TransformPoint(PointD{x, y}, pageNo, 1.0f, 0);
    if (pt.x > glyph.x + glyph.dx / 2) {
        // A selection starting right of a glyph's middle begins after it (and after the glyphs
        // that share its box: ligatures and the like).
        best++;
        // If glyphs 5, 6 and 7 share one box, the result is 8, so the selection does not begin
        // inside a ligature.
        while (best < len && SameRect(coords[best], coords[best - 1]))
            best++;
    }
    return best;
}

bool TextSelection::IsOverGlyph(int pageNo, double x, double y)
{
    int len = 0;
    RectI* coords = nullptr;
    textCache->GetData(pageNo, &len, &coords);
    int i = FindClosestGlyph(pageNo, x, y);
    const int rx = RoundToInt(x);
    const int ry = RoundToInt(y);
    if (coords == nullptr) return false;
    // FindClosestGlyph gives the index after the glyph when the point is in its right half, so the
    // glyph before is tried as well. Testing against len first keeps the index inside the array.
    if (i >= len || !Contains(coords[i], rx, ry)) i--;
    if (i < 0) return false;
    return Contains(coords[i], rx, ry);
}

// Negative indices count back from the end of the page: with 20 characters, -1 gives 20, the
// position after the last, and -2 gives 19.
int TextSelection::FromEnd(int pageNo, int glyphIx)
{
    if (glyphIx >= 0) return glyphIx;
    int len = 0;
    textCache->GetData(pageNo, &len);
    return glyphIx + len + 1;
}

void TextSelection::StartAt(int pageNo, int glyphIx)
{
    startPage = pageNo;
    startGlyph = FromEnd(pageNo, glyphIx);
}

void TextSelection::GetGlyphRange(int* fromPage, int* fromGlyph, int* toPage, int* toGlyph) const
{
    // The end may lie before the start when selecting backwards. From page 3, glyph 5 to page 2,
    // glyph 9, the range runs from 2/9 to 3/5; glyphs are compared only on the same page.
    bool startFirst = startPage < endPage || (startPage == endPage && startGlyph <= endGlyph);
    *fromPage = startFirst ? startPage : endPage;
    *fromGlyph = startFirst ? startGlyph : endGlyph;
    *toPage = startFirst ? endPage : startPage;
    *toGlyph = startFirst ? endGlyph : startGlyph;
}

void TextSelection::SelectUpTo(int pageNo, int glyphIx)
{
    if (startPage == -1 || startGlyph == -1) return;
    endPage = pageNo;
    endGlyph = FromEnd(pageNo, glyphIx);
    // Only the count is cleared: the arrays are reused when the selection is extended again and
    // again.
    result.len = 0;

    int fromPage, fromGlyph, toPage, toGlyph;
    GetGlyphRange(&fromPage, &fromGlyph, &toPage, &toGlyph);
    for (int page = fromPage; page <= toPage; page++) {
        int textLen = 0;
        textCache->GetData(page, &textLen);
        int glyph = page == fromPage ? fromGlyph : 0;
        // The first page starts at its glyph, pages in between are taken whole, and the last stops
        // before toGlyph. From 4 to 9 on one page gives 5 glyphs.
        int length = (page == toPage ? toGlyph : textLen) - glyph;
        if (length > 0) FillResultRects(page, glyph, length);
    }
}

void TextSelection::SelectWordUnder(int pageNo, double x, double y)
{
    int len = 0;
    const WCHAR* text = textCache->GetData(pageNo, &len);
    int i = FindClosestGlyph(pageNo, x, y);
    if (text == nullptr) return;
    // Looks at the character before the index, as i is a gap. In "say hello" index 6 goes back to
    // 4, and the loop below goes on to 9, selecting "hello". With no letter or digit on either
    // side both ends stay equal and the selection is empty.
    for (; i > 0 && i <= len; i--) {
        if (!IsCharAlphaNumericW(text[i - 1])) break;
    }
    StartAt(pageNo, i);
    for (; i < len; i++) {
        if (!IsCharAlphaNumericW(text[i])) break;
    }
    SelectUpTo(pageNo, i);
}

// Cuts the range into runs of glyphs that have boxes, one run to a line. Each run adds a rectangle
// to the result, or its text to lines when that is given, in which case the result stays
// untouched.
void TextSelection::FillResultRects(int pageNo, int glyph, int length, WStrList* lines)
{
    int len = 0;
    RectI* coords = nullptr;
    const WCHAR* text = textCache->GetData(pageNo, &len, &coords);
    if (text == nullptr || coords == nullptr) return;
    // A range from outside (a stale selection, a caller's numbers) stays within the text.
    int from = std::clamp(glyph, 0, len);
    // With 10 characters, glyph 8 and length 5 give 8 to 10; glyph -3 and length 5 give 0 to 2.
    int end = std::clamp(glyph + std::max(length, 0), from, len);
    RectI mediabox = engine->PageMediabox(pageNo).Round();

    for (int c = from; c < end;) {
        while (c < end && !HasPlace(coords[c]))
            c++;
        if (c >= end) break;
        int lineStart = c;
        RectI line;
        for (; c < end && HasPlace(coords[c]); c++)
            line = Union(line, coords[c]);
        line = Intersect(line, mediabox);
        // A run outside the media box is left out of both the highlight and the text, so what is
        // extracted agrees with what is shown. c already stands behind the run, so the loop still
        // moves on.
        if (line.dx < 1 || line.dy < 1) continue;
        if (lines != nullptr) {
            lines->Append(str::DupN(text + lineStart, static_cast<size_t>(c - lineStart)));
            continue;
        }
        // The line ends where the next glyph starts when the range stops inside a word run.
        if (c < len && HasPlace(coords[c]) && line.x < coords[c].x &&
            coords[c].x < line.x + line.dx)
            line.dx = coords[c].x - line.x;
        AppendResult(pageNo, line);
    }
}

// Rebuilds the rectangles from the positions rather than sharing arrays, since each selection
// frees its own.
void TextSelection::CopyFrom(const TextSelection& orig)
{
    Reset();
    StartAt(orig.startPage, orig.startGlyph);
    SelectUpTo(orig.endPage, orig.endGlyph);
}

WCHAR* TextSelection::ExtractText(const WCHAR* lineSep)
{
    WStrList lines;
    int fromPage, fromGlyph, toPage, toGlyph;
    GetGlyphRange(&fromPage, &fromGlyph, &toPage, &toGlyph);
    // A range that begins on no valid page, such as -1, skips the loop and joins an empty list.
    for (int page = fromPage; page > 0 && page <= toPage; page++) {
        int textLen = 0;
        textCache->GetData(page, &textLen);
        int glyph = page == fromPage ? fromGlyph : 0;
        int length = (page == toPage ? toGlyph : textLen) - glyph;
        if (length > 0) FillResultRects(page, glyph, length, &lines);
    }
    return lines.Join(lineSep);
}
