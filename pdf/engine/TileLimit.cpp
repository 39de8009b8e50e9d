/*
 * Stands in front of a draw device and passes calls on to it, except for pattern tilings that
 * would stamp more tiles than there are pixels to show them. BeginTile puts the question to
 * TooManyTiles and records a refusal as a bit at the current nesting depth; EndTile steps the
 * depth back and reads that bit, so begins and ends must come in pairs. Other calls, close and
 * drop included, go to the target.
 */
#include "pdf/engine/TileLimit.h"

#include "pdf/engine/ForwardingDevice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

struct LimiterDevice {
    ForwardingDevice base;
    fz_rect clip;
    // Bit n: the tiling open at depth n was refused (deeper ones are never refused).
    uint64_t refused;
    int depth;
};

constexpr int kTrackedDepth = 64;

LimiterDevice* Of(fz_device* dev)
{
    return reinterpret_cast<LimiterDevice*>(dev);
}

fz_device* Target(fz_device* dev)
{
    return ForwardTarget(dev);
}

// A tiling refused answers as one already drawn, so its cell is not run, and its end is kept
// from the target.
int BeginTile(fz_context* ctx, fz_device* dev, fz_rect area, fz_rect view, float xstep, float ystep,
              fz_matrix ctm, int id)
{
    LimiterDevice* d = Of(dev);
    if (TooManyTiles(area, xstep, ystep, ctm, d->clip)) {
        fz_warn(ctx, "pattern of %g x %g cells has more tiles than pixels: skipped", xstep, ystep);
        if (d->depth < kTrackedDepth) {
            d->refused |= uint64_t{1} << d->depth;
            ++d->depth;
            return 1;
        }
    }
    // The depth is used again by later tilings: after a refusal at depth 0, the next tiling there
    // must clear bit 0, or its end would never reach the target.
    if (d->depth < kTrackedDepth) d->refused &= ~(uint64_t{1} << d->depth);
    ++d->depth;
    return fz_begin_tile_id(ctx, Target(dev), area, view, xstep, ystep, ctm, id);
}

void EndTile(fz_context* ctx, fz_device* dev)
{
    LimiterDevice* d = Of(dev);
    if (d->depth > 0) --d->depth;
    const bool refused = d->depth < kTrackedDepth && (d->refused >> d->depth & 1) != 0;
    if (!refused) fz_end_tile(ctx, Target(dev));
}

void Close(fz_context* ctx, fz_device* dev)
{
    fz_close_device(ctx, Target(dev));
}

void Drop(fz_context* ctx, fz_device* dev)
{
    fz_drop_device(ctx, Target(dev));
}

} // namespace

bool TooManyTiles(fz_rect area, float xstep, float ystep, fz_matrix ctm, fz_rect clip)
{
    const double sx = std::fabs(static_cast<double>(xstep));
    const double sy = std::fabs(static_cast<double>(ystep));
    // A zero or non-finite step gives no usable count, so such a tiling is left to the target.
    if (!(sx > 0) || !(sy > 0) || !std::isfinite(sx) || !std::isfinite(sy)) return false;
    const fz_rect covered = fz_intersect_rect(fz_transform_rect(area, ctm), clip);
    if (fz_is_empty_rect(covered)) return false;
    // The tiles are counted over the part of the area that shows.
    fz_rect cells = fz_transform_rect(covered, fz_invert_matrix(ctm));
    cells = fz_intersect_rect(cells, area);
    if (fz_is_empty_rect(cells)) return false;
    // One more per axis, as the grid need not line up with the area. For 100 by 100 units at one
    // pixel each, step 2 gives 51 * 51 = 2601 tiles, which pass against 10000 pixels; step 0.5
    // gives 201 * 201 = 40401, too many.
    const double tiles = (std::ceil((static_cast<double>(cells.x1) - cells.x0) / sx) + 1) *
                         (std::ceil((static_cast<double>(cells.y1) - cells.y0) / sy) + 1);
    const double pixels = std::max(1.0, std::ceil(static_cast<double>(covered.x1) - covered.x0)) *
                          std::max(1.0, std::ceil(static_cast<double>(covered.y1) - covered.y0));
    // Written as a negation so that a NaN count is refused as well.
    return !(tiles <= pixels);
}

fz_device* NewTileLimiter(fz_context* ctx, fz_device* target, fz_rect clip)
{
    auto* dev = fz_new_derived_device(ctx, LimiterDevice);
    dev->base.target = target;
    dev->clip = clip;
    dev->refused = 0;
    dev->depth = 0;
    // Fills in the forwarding handlers first; the four set below must come after it to replace
    // them.
    ForwardEverything(&dev->base);
    dev->base.super.close_device = Close;
    dev->base.super.drop_device = Drop;
    dev->base.super.begin_tile = BeginTile;
    dev->base.super.end_tile = EndTile;
    return &dev->base.super;
}
