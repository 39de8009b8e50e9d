/*
 * Keeps seals that are placed but not yet signed, finds the one under a point and draws them over
 * a rendered page. A seal is stored as a centre and a rotation, and its rectangle is worked out
 * again before each hit test or drawing. The engine only borrows the list that OwnedSealList owns,
 * and the library lock keeps a record from being freed while a render walks that list.
 */
#include "pdf/engine/PendingSeals.h"

#include "pdf/engine/PdfEngine.h"

#include <cstdlib>

namespace {

// The frame sits one unit outside the seal, a thin dashed grey line.
constexpr float kFrameMargin = 1;
constexpr float kFrameWidth = 1;
constexpr float kDashOn = 3;
constexpr float kDashOff = 2;
constexpr float kFrameGrey = 50.0f / 255.0f;

bool IsPreviewOf(const SigPos* pos, int pageNo)
{
    return pos != nullptr && pos->image != nullptr && pos->pageNo == pageNo;
}

void StrokeFrame(fz_context* ctx, fz_device* dev, const SigPos& seal, fz_matrix ctm)
{
    fz_path* path = fz_new_path(ctx);
    // Volatile because MuPDF's fz_try is built on setjmp: after an error jumps out, a plain local
    // changed inside the block could have lost its value, and fz_always drops this one.
    fz_stroke_state* volatile stroke = nullptr;
    fz_try(ctx)
    {
        // The stroke is centred on this path, so a line one unit wide covers 0.5 to 1.5 units
        // outside the seal and leaves its edge free.
        fz_rectto(ctx, path, seal.x0 - kFrameMargin, seal.y0 - kFrameMargin, seal.x1 + kFrameMargin,
                  seal.y1 + kFrameMargin);
        stroke = fz_new_stroke_state_with_dash_len(ctx, 2);
        stroke->linewidth = kFrameWidth;
        stroke->dash_len = 2;
        stroke->dash_list[0] = kDashOn;
        stroke->dash_list[1] = kDashOff;
        const float grey[3] = {kFrameGrey, kFrameGrey, kFrameGrey};
        fz_stroke_path(ctx, dev, path, stroke, ctm, fz_device_rgb(ctx), grey, 1,
                       fz_default_color_params);
    }
    fz_always(ctx)
    {
        fz_drop_stroke_state(ctx, stroke);
        fz_drop_path(ctx, path);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
}

} // namespace

RectD PdfPreviewSig::GetRect()
{
    CalculateSigPosRect(sigPos);
    return RectD::FromXY(sigPos->x0, sigPos->y0, sigPos->x1, sigPos->y1);
}

void PdfPreviewSig::MoveBy(double dx, double dy)
{
    sigPos->x += static_cast<float>(dx);
    sigPos->y += static_cast<float>(dy);
}

PdfPreviewSig* PendingSealAt(const Vec<SigPos*>* list, int pageNo, float x, float y)
{
    for (size_t i = 0; list != nullptr && i < list->Size(); ++i) {
        SigPos* pos = list->At(i);
        if (!IsPreviewOf(pos, pageNo)) continue;
        CalculateSigPosRect(pos);
        if (pos->x0 <= x && x <= pos->x1 && pos->y0 <= y && y <= pos->y1)
            return new PdfPreviewSig(pos);
    }
    return nullptr;
}

void DrawPendingSeals(fz_context* ctx, const Vec<SigPos*>* list, int pageNo, fz_device* dev,
                      fz_matrix ctm, const fz_rect* clip, const int* abortFlag)
{
    if (abortFlag != nullptr && *abortFlag != 0) return;
    for (size_t i = 0; list != nullptr && i < list->Size(); ++i) {
        if (!IsPreviewOf(list->At(i), pageNo)) continue;
        // The window thread owns the record; this thread works on a copy.
        SigPos seal = *list->At(i);
        // The rectangle goes into the copy, so the window thread's record is not written from
        // here.
        CalculateSigPosRect(&seal);
        const fz_rect rect = fz_make_rect(seal.x0, seal.y0, seal.x1, seal.y1);
        const fz_rect shown = fz_transform_rect(rect, ctm);
        if (clip != nullptr && fz_is_empty_rect(fz_intersect_rect(shown, *clip))) continue;
        StrokeFrame(ctx, dev, seal, ctm);
        double w = 0, h = 0;
        SealSizeInPoints(seal.image, &w, &h);
        // The steps apply to the image's unit square in reverse order: centre it on the origin,
        // scale, turn, then move to the seal's centre. Unturned, a 100 by 50 seal centred at (200,
        // 300) sends corner (0, 0) to (-50, -25) and then to (150, 275).
        fz_matrix placed = fz_pre_translate(ctm, (rect.x0 + rect.x1) / 2, (rect.y0 + rect.y1) / 2);
        placed = fz_pre_rotate(placed, static_cast<float>(seal.rotation));
        placed = fz_pre_scale(placed, static_cast<float>(w), static_cast<float>(h));
        placed = fz_pre_translate(placed, -0.5f, -0.5f);
        // Multiplying leaves the page unchanged under white parts of the image, so text below a
        // seal stays readable.
        fz_begin_group(ctx, dev, shown, nullptr, 0, 0, FZ_BLEND_MULTIPLY, 1);
        fz_fill_image(ctx, dev, seal.image, placed, 1, fz_default_color_params);
        fz_end_group(ctx, dev);
    }
}

OwnedSealList::~OwnedSealList()
{
    // Setting null takes the library lock, so a running render finishes with the list before its
    // records are freed. A different list set meanwhile stays in place.
    if (engine->GetPendingSignature() == &list) engine->SetPendingSignature(nullptr);
    std::lock_guard<LibraryLock> lock(engine->Lock());
    for (size_t i = 0; i < list.Size(); ++i)
        FreeSigPos(engine->Ctx(), list.At(i));
}

SigPos* OwnedSealList::Add(fz_image* image, int pageNo, float x, float y, int rotation, int flags)
{
    auto* pos = static_cast<SigPos*>(calloc(1, sizeof(SigPos)));
    if (pos == nullptr) return nullptr;
    if (image != nullptr) {
        std::lock_guard<LibraryLock> lock(engine->Lock());
        pos->image = fz_keep_image(engine->Ctx(), image);
    }
    pos->pageNo = pageNo;
    pos->x = x;
    pos->y = y;
    pos->rotation = rotation;
    pos->flags = flags;
    list.Append(pos);
    return pos;
}

void PdfEngineImpl::SetPendingSignature(Vec<SigPos*>* list)
{
    std::lock_guard<LibraryLock> lock(libraryLock);
    pendingSignatures = list;
}

Vec<SigPos*>* PdfEngineImpl::GetPendingSignature()
{
    return pendingSignatures;
}

void PdfEngineImpl::RemovePendingSignature(SigPos* sigPos)
{
    if (pendingSignatures == nullptr || sigPos == nullptr) return;
    // Renders walk the list under the library lock, so the record leaves it under that lock.
    std::lock_guard<LibraryLock> lock(libraryLock);
    // A record not in the list is left alone, so a second call with the same pointer frees nothing
    // twice.
    const int at = pendingSignatures->Find(sigPos);
    if (at < 0) return;
    pendingSignatures->RemoveAt(static_cast<size_t>(at));
    FreeSigPos(Ctx(), sigPos);
}
