/*
 * Makes one MuPDF device pass its drawing calls on to another. ForwardEverything fills the
 * callback table of the outer device with the small functions here; when MuPDF then draws to that
 * device, each of them looks up the wrapped device through Target and repeats the call there with
 * the same arguments. No state is kept between calls, so nesting of clips, masks, groups, tiles
 * and layers is tracked by MuPDF and the wrapped device alone. A device that wants to change one
 * kind of call replaces that callback after the table is filled.
 */
#include "pdf/engine/ForwardingDevice.h"

namespace {

// MuPDF hands a callback only the outer device, so the destination has to be found from it.
// Passing dev itself on would make MuPDF call the same callback again, without end.
fz_device* Target(fz_device* dev)
{
    return ForwardTarget(dev);
}

// The public fz_ call is used rather than the target's function pointer: it checks for a null
// callback, so a target that does not handle paths is simply passed over. A MuPDF error raised in
// the target jumps straight out through this frame, which therefore must own nothing with a
// destructor.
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

// Pushes a clip that a later PopClip takes off; a replacement that swallows one of the two must
// swallow the other, or the target's clip stack goes out of balance.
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

// Invisible text, such as the recognised text behind a scanned page, comes this way; a target that
// extracts text would lose it without this call.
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

// The image gives only the shape here, and the paint comes from cs and color, unlike in FillImage.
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

// Ending a mask does not remove it: it then acts as a clip on what follows, until a PopClip. The
// order is BeginMask, the mask's drawing, EndMask, the masked content, PopClip.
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

int BeginTile(fz_context* ctx, fz_device* dev, fz_rect area, fz_rect view, float xstep, float ystep,
              fz_matrix ctm, int id)
{
    // The result must travel back: nonzero tells the caller that the target already has this tile
    // cached, so its content need not be drawn again before EndTile.
    return fz_begin_tile_id(ctx, Target(dev), area, view, xstep, ystep, ctm, id);
}

void EndTile(fz_context* ctx, fz_device* dev)
{
    fz_end_tile(ctx, Target(dev));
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

} // namespace

// dev->target must be set before this call, since it is read at once. Callbacks assigned earlier
// to the slots below are overwritten. The close and drop callbacks are not set here, so ending the
// target's life is left to other code.
void ForwardEverything(ForwardingDevice* dev)
{
    // Code that draws reads hints from the device it was given, so the outer one must show the
    // target's. These are copies: a later change on either device does not reach the other.
    dev->super.hints = dev->target->hints;
    dev->super.flags = dev->target->flags;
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
}
