/*
 * Works out where a seal image lies on a page, in points: its size from pixels and resolution,
 * then its rectangle around a centre. KeepSealOnPage corrects the centre and leaves the rectangle
 * alone, so CalculateSigPosRect has to run after a move or a turn.
 */
#include "pdf/engine/SigPos.h"

#include "pdf/engine/Fitz.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace {

constexpr double kPointsPerInch = 72;
constexpr int kQuarterTurn = 90;
constexpr int kThreeQuarterTurn = 270;

bool QuarterTurned(int rotation)
{
    return rotation == kQuarterTurn || rotation == kThreeQuarterTurn;
}

} // namespace

void SealSizeInPoints(const fz_image* image, double* width, double* height)
{
    // 300 pixels at a resolution of 150 make 144 points.
    const double res = image->xres > 0 ? image->xres : kPointsPerInch;
    *width = image->w * kPointsPerInch / res;
    *height = image->h * kPointsPerInch / res;
}

void KeepSealOnPage(const fz_image* image, int rotation, double pageWidth, double pageHeight,
                    double* cx, double* cy)
{
    if (image == nullptr) {
        *cx = std::clamp(*cx, 0.0, pageWidth);
        *cy = std::clamp(*cy, 0.0, pageHeight);
        return;
    }
    double w = 0, h = 0;
    SealSizeInPoints(image, &w, &h);
    if (QuarterTurned(rotation)) std::swap(w, h);
    const double hw = w / 2, hh = h / 2;
    // A seal 100 points wide centred at 30 would start at -20, so its centre moves to 51. The far
    // edges are checked last and win when the seal is larger than the page.
    if (*cx - hw < 0) *cx = hw + 1;
    if (*cy - hh < 0) *cy = hh + 1;
    if (*cx + hw > pageWidth) *cx = pageWidth - hw - 1;
    if (*cy + hh > pageHeight) *cy = pageHeight - hh - 1;
}

int CalculateSigPosRect(SigPos* pos)
{
    double w = 0, h = 0;
    if (pos->image != nullptr) SealSizeInPoints(pos->image, &w, &h);
    if (QuarterTurned(pos->rotation)) std::swap(w, h);
    pos->x0 = static_cast<float>(pos->x - w / 2);
    pos->x1 = static_cast<float>(pos->x + w / 2);
    pos->y0 = static_cast<float>(pos->y - h / 2);
    pos->y1 = static_cast<float>(pos->y + h / 2);
    return 0;
}

void FreeSigPos(fz_context* ctx, SigPos* pos)
{
    if (pos == nullptr) return;
    if (ctx != nullptr) fz_drop_image(ctx, pos->image);
    free(pos->identifier);
    free(pos);
}
