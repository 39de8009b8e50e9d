#include "pdf/engine/TileLimit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

struct LimiterDevice {
    fz_device super;
    fz_device* target;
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
    return Of(dev)->target;
}

void FillPath(fz_context* ctx, fz_device* dev, const fz_path* path, int evenOdd, fz_matrix ctm,
              fz_colorspace* cs, const float* color, float alpha, fz_color_params params)
{
    fz_fill_path(ctx, Target(dev), path, evenOdd, ctm, cs, color, alpha, params);
}

void StrokePath(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* st,
                fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha,
                fz_color_params params)
{
    fz_stroke_path(ctx, Target(dev), path, st, ctm, cs, color, alpha, params);
}

void ClipPath(fz_context* ctx, fz_device* dev, const fz_path* path, int evenOdd, fz_matrix ctm,
              fz_rect scissor)
{
    fz_clip_path(ctx, Target(dev), path, evenOdd, ctm, scissor);
}

void ClipStrokePath(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* st,
                    fz_matrix ctm, fz_rect scissor)
{
    fz_clip_stroke_path(ctx, Target(dev), path, st, ctm, scissor);
}

void FillText(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
              fz_colorspace* cs, const float* color, float alpha, fz_color_params params)
{
    fz_fill_text(ctx, Target(dev), text, ctm, cs, color, alpha, params);
}

void StrokeText(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* st,
                fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha,
                fz_color_params params)
{
    fz_stroke_text(ctx, Target(dev), text, st, ctm, cs, color, alpha, params);
}

void ClipText(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect scissor)
{
    fz_clip_text(ctx, Target(dev), text, ctm, scissor);
}

void ClipStrokeText(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* st,
                    fz_matrix ctm, fz_rect scissor)
{
    fz_clip_stroke_text(ctx, Target(dev), text, st, ctm, scissor);
}

void IgnoreText(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm)
{
    fz_ignore_text(ctx, Target(dev), text, ctm);
}

void FillShade(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm, float alpha,
               fz_color_params params)
{
    fz_fill_shade(ctx, Target(dev), shade, ctm, alpha, params);
}

void FillImage(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, float alpha,
               fz_color_params params)
{
    fz_fill_image(ctx, Target(dev), image, ctm, alpha, params);
}

void FillImageMask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm,
                   fz_colorspace* cs, const float* color, float alpha, fz_color_params params)
{
    fz_fill_image_mask(ctx, Target(dev), image, ctm, cs, color, alpha, params);
}

void ClipImageMask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, fz_rect scissor)
{
    fz_clip_image_mask(ctx, Target(dev), image, ctm, scissor);
}

void PopClip(fz_context* ctx, fz_device* dev)
{
    fz_pop_clip(ctx, Target(dev));
}

void BeginMask(fz_context* ctx, fz_device* dev, fz_rect area, int luminosity, fz_colorspace* cs,
               const float* bc, fz_color_params params)
{
    fz_begin_mask(ctx, Target(dev), area, luminosity, cs, bc, params);
}

void EndMask(fz_context* ctx, fz_device* dev)
{
    fz_end_mask(ctx, Target(dev));
}

void BeginGroup(fz_context* ctx, fz_device* dev, fz_rect area, fz_colorspace* cs, int isolated,
                int knockout, int blendmode, float alpha)
{
    fz_begin_group(ctx, Target(dev), area, cs, isolated, knockout, blendmode, alpha);
}

void EndGroup(fz_context* ctx, fz_device* dev)
{
    fz_end_group(ctx, Target(dev));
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
    if (d->depth < kTrackedDepth) d->refused &= ~(uint64_t{1} << d->depth);
    ++d->depth;
    return fz_begin_tile_id(ctx, d->target, area, view, xstep, ystep, ctm, id);
}

void EndTile(fz_context* ctx, fz_device* dev)
{
    LimiterDevice* d = Of(dev);
    if (d->depth > 0) --d->depth;
    const bool refused = d->depth < kTrackedDepth && (d->refused >> d->depth & 1) != 0;
    if (!refused) fz_end_tile(ctx, d->target);
}

void RenderFlags(fz_context* ctx, fz_device* dev, int set, int clear)
{
    fz_render_flags(ctx, Target(dev), set, clear);
}

void DefaultColorspaces(fz_context* ctx, fz_device* dev, fz_default_colorspaces* cs)
{
    fz_set_default_colorspaces(ctx, Target(dev), cs);
}

void BeginLayer(fz_context* ctx, fz_device* dev, const char* name)
{
    fz_begin_layer(ctx, Target(dev), name);
}

void EndLayer(fz_context* ctx, fz_device* dev)
{
    fz_end_layer(ctx, Target(dev));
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
    if (!(sx > 0) || !(sy > 0) || !std::isfinite(sx) || !std::isfinite(sy)) return false;
    const fz_rect covered = fz_intersect_rect(fz_transform_rect(area, ctm), clip);
    if (fz_is_empty_rect(covered)) return false;
    // The tiles are counted over the part of the area that shows.
    fz_rect cells = fz_transform_rect(covered, fz_invert_matrix(ctm));
    cells = fz_intersect_rect(cells, area);
    if (fz_is_empty_rect(cells)) return false;
    const double tiles = (std::ceil((static_cast<double>(cells.x1) - cells.x0) / sx) + 1) *
                         (std::ceil((static_cast<double>(cells.y1) - cells.y0) / sy) + 1);
    const double pixels = std::max(1.0, std::ceil(static_cast<double>(covered.x1) - covered.x0)) *
                          std::max(1.0, std::ceil(static_cast<double>(covered.y1) - covered.y0));
    return !(tiles <= pixels);
}

fz_device* NewTileLimiter(fz_context* ctx, fz_device* target, fz_rect clip)
{
    auto* dev = fz_new_derived_device(ctx, LimiterDevice);
    dev->target = target;
    dev->clip = clip;
    dev->refused = 0;
    dev->depth = 0;
    dev->super.hints = target->hints;
    dev->super.flags = target->flags;
    dev->super.close_device = Close;
    dev->super.drop_device = Drop;
    dev->super.fill_path = FillPath;
    dev->super.stroke_path = StrokePath;
    dev->super.clip_path = ClipPath;
    dev->super.clip_stroke_path = ClipStrokePath;
    dev->super.fill_text = FillText;
    dev->super.stroke_text = StrokeText;
    dev->super.clip_text = ClipText;
    dev->super.clip_stroke_text = ClipStrokeText;
    dev->super.ignore_text = IgnoreText;
    dev->super.fill_shade = FillShade;
    dev->super.fill_image = FillImage;
    dev->super.fill_image_mask = FillImageMask;
    dev->super.clip_image_mask = ClipImageMask;
    dev->super.pop_clip = PopClip;
    dev->super.begin_mask = BeginMask;
    dev->super.end_mask = EndMask;
    dev->super.begin_group = BeginGroup;
    dev->super.end_group = EndGroup;
    dev->super.begin_tile = BeginTile;
    dev->super.end_tile = EndTile;
    dev->super.render_flags = RenderFlags;
    dev->super.set_default_colorspaces = DefaultColorspaces;
    dev->super.begin_layer = BeginLayer;
    dev->super.end_layer = EndLayer;
    return &dev->super;
}
