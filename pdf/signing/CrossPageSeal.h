// Cross-page seals: one seal cut into strips along the edges of a range of pages, so that the
// whole seal shows only when the pages lie together. The strips are planned on their own (which
// page, which edge, how wide) and then placed on the window's displayed pages, each appended to
// the caller's position list with its page, its rectangle in page space and its rotation.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "pdf/base/Vec.h"
#include "pdf/engine/Fitz.h"
#include "pdf/signing/PdfSignatureWriter.h"
#include "pdf/signing/WindowInfo.h"
#include "sdk/codec/ErrorCode.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace pdfsign {

enum class SealEdge { Left, Right, Top, Bottom };

enum class CrossPageLayout { Right = 1, LeftRight = 2, Left = 3, TopBottom = 4 };

// The bounds of the random split of a pair when the caller's lie outside them.
inline constexpr double kSplitLow = 0.2;
inline constexpr double kSplitHigh = 0.8;

// The pages that carry strips: count pages from first with step (2 on double-sided paper,
// where only odd pages carry them).
struct PageRun {
    int first;
    int last;
    int count;
    int step;
};
PageRun CrossPagePages(int first, int last, bool duplex);

// Where the strip's centre lies along an edge of length edge: 0 is the middle, a value between 0
// and 1 a fraction of the edge, anything else points from the top or left. false when that lies
// outside the edge.
bool ResolveEdgeOffset(float offset, double edge, double* resolved);

// The strip in the displayed page (W x H, zoom 1, y down), flush with the edge and centred on
// the offset along it.
RectD StripOnDisplayedPage(SealEdge edge, double pageWidth, double pageHeight, double offset,
                           double width, double height);

// Uniform 32-bit numbers for the split of each pair; tests give their own.
using SplitRandom = std::function<uint32_t()>;
// A generator seeded from the clock, private to the caller (the process's rand() is left alone).
SplitRandom ClockSeededRandom();

// The share of the seal the first page of a pair takes: lo when both bounds are equal, else the
// smaller bound plus a random number of hundredths below their distance; the smaller bound when
// they lie closer than a hundredth.
double DrawSplit(double lo, double hi, const SplitRandom& random);

struct CrossPageStrip {
    int pageNo;
    SealEdge edge;
    double width; // PDF points
    double height;
};

// The strips of a seal of sealWidth x sealHeight points in the layout, in the order they are
// appended. E_INVALIDARG when firstPiece + lastPiece > 1 in the left or right layout.
ErrorCode PlanCrossPageSeal(CrossPageLayout layout, int first, int last, double sealWidth,
                            double sealHeight, float firstPiece, float lastPiece, bool duplex,
                            const SplitRandom& random, std::vector<CrossPageStrip>* strips);

// One strip on the page's edge appended to the list (a new record, freed by the list's owner
// with free()). E_INVALIDARG when the page does not load or the offset lies outside the edge.
ErrorCode AddOnePieceOnLeft(const WindowInfo* win, Vec<SigPos*>* list, int pageNo, float offset,
                            float width, float height);
ErrorCode AddOnePieceOnRight(const WindowInfo* win, Vec<SigPos*>* list, int pageNo, float offset,
                             float width, float height);
ErrorCode AddOnePieceOnTop(const WindowInfo* win, Vec<SigPos*>* list, int pageNo, float offset,
                           float width, float height);
ErrorCode AddOnePieceOnBottom(const WindowInfo* win, Vec<SigPos*>* list, int pageNo, float offset,
                              float width, float height);

// The strips of the seal over pages first..last appended in order; stops at the first strip
// that fails and returns its code, the strips before it left in the list.
ErrorCode CalculateCrossPageSealPos_Left(const WindowInfo* win, Vec<SigPos*>* list,
                                         const fz_image* image, int first, int last,
                                         float firstPiece, float lastPiece, float offset,
                                         bool duplex);
ErrorCode CalculateCrossPageSealPos_Right(const WindowInfo* win, Vec<SigPos*>* list,
                                          const fz_image* image, int first, int last,
                                          float firstPiece, float lastPiece, float offset,
                                          bool duplex);
ErrorCode CalculateCrossPageSealPos_LeftRight(const WindowInfo* win, Vec<SigPos*>* list,
                                              const fz_image* image, int first, int last,
                                              float firstPiece, float lastPiece, float offset,
                                              bool duplex);
ErrorCode CalculateCrossPageSealPos_TopBottom(const WindowInfo* win, Vec<SigPos*>* list,
                                              const fz_image* image, int first, int last,
                                              float firstPiece, float lastPiece, float offset,
                                              bool duplex);
// The same with the split drawn from the given numbers.
ErrorCode CalculateCrossPageSealPos(const WindowInfo* win, Vec<SigPos*>* list,
                                    CrossPageLayout layout, const fz_image* image, int first,
                                    int last, float firstPiece, float lastPiece, float offset,
                                    bool duplex, const SplitRandom& random);

} // namespace pdfsign
