#include "pdf/engine/UserAnnotations.h"

#include "pdf/engine/PdfEngine.h"

#include <mutex>

namespace {

bool IsKnownMark(PageAnnotationType type)
{
    return type >= PageAnnotationType::Highlight && type <= PageAnnotationType::Squiggly;
}

constexpr float kUnderlineInset = 0.25f;
constexpr float kSquigglyWidth = 0.5f;
constexpr float kSquigglyDash = 1.0f;

// Builds the mark's path in page space and draws it. A MuPDF error loses only this mark.
void PaintOne(fz_context* ctx, const PageAnnotation& mark, fz_device* dev, fz_matrix ctm,
              fz_rect area)
{
    const auto x = static_cast<float>(mark.rect.x);
    const auto y = static_cast<float>(mark.rect.y);
    const auto dx = static_cast<float>(mark.rect.dx);
    const auto dy = static_cast<float>(mark.rect.dy);
    const float color[3] = {mark.color.r / 255.0f, mark.color.g / 255.0f, mark.color.b / 255.0f};
    fz_path* volatile path = nullptr;
    fz_stroke_state* volatile stroke = nullptr;
    fz_try(ctx)
    {
        path = fz_new_path(ctx);
        switch (mark.type) {
        case PageAnnotationType::Highlight:
            fz_rectto(ctx, path, x, y, x + dx, y + dy);
            fz_closepath(ctx, path);
            break;
        case PageAnnotationType::Underline:
            fz_moveto(ctx, path, x, y + dy - kUnderlineInset);
            fz_lineto(ctx, path, x + dx, y + dy - kUnderlineInset);
            break;
        case PageAnnotationType::StrikeOut:
            fz_moveto(ctx, path, x, y + dy / 2);
            fz_lineto(ctx, path, x + dx, y + dy / 2);
            break;
        default:
            fz_moveto(ctx, path, x + 1, y + dy);
            fz_lineto(ctx, path, x + dx, y + dy);
            fz_moveto(ctx, path, x, y + dy - kSquigglyWidth);
            fz_lineto(ctx, path, x + dx, y + dy - kSquigglyWidth);
            break;
        }
        fz_colorspace* rgb = fz_device_rgb(ctx);
        if (mark.type == PageAnnotationType::Highlight) {
            // Multiply lets the text under the mark keep its own colour.
            fz_begin_group(ctx, dev, area, nullptr, 0, 0, FZ_BLEND_MULTIPLY, 1.0f);
            fz_fill_path(ctx, dev, path, 0, ctm, rgb, color, mark.color.a / 255.0f,
                         fz_default_color_params);
            fz_end_group(ctx, dev);
        } else if (mark.type == PageAnnotationType::Squiggly) {
            stroke = fz_new_stroke_state_with_dash_len(ctx, 2);
            stroke->linewidth = kSquigglyWidth;
            stroke->dash_len = 2;
            stroke->dash_list[0] = kSquigglyDash;
            stroke->dash_list[1] = kSquigglyDash;
            fz_stroke_path(ctx, dev, path, stroke, ctm, rgb, color, 1.0f, fz_default_color_params);
        } else {
            fz_stroke_path(ctx, dev, path, &fz_default_stroke_state, ctm, rgb, color, 1.0f,
                           fz_default_color_params);
        }
    }
    fz_always(ctx)
    {
        fz_drop_stroke_state(ctx, stroke);
        fz_drop_path(ctx, path);
    }
    fz_catch(ctx)
    {
        fz_warn(ctx, "a user mark could not be drawn");
    }
}

} // namespace

void CollectPageAnnotations(const Vec<PageAnnotation>& list, int pageNo,
                            Vec<PageAnnotation>* pageAnnots)
{
    for (size_t i = 0; i < list.Size(); ++i) {
        const PageAnnotation& mark = list[i];
        if (mark.pageNo == pageNo && IsKnownMark(mark.type)) pageAnnots->Append(mark);
    }
}

void PaintPageAnnotations(fz_context* ctx, const Vec<PageAnnotation>& pageAnnots, fz_device* dev,
                          fz_matrix ctm, const fz_rect* clip, const int* abortFlag)
{
    for (size_t i = 0; i < pageAnnots.Size(); ++i) {
        if (abortFlag != nullptr && *abortFlag != 0) return;
        const PageAnnotation& mark = pageAnnots[i];
        if (!IsKnownMark(mark.type)) continue;
        fz_rect area = fz_transform_rect(
            fz_make_rect(static_cast<float>(mark.rect.x), static_cast<float>(mark.rect.y),
                         static_cast<float>(mark.rect.x + mark.rect.dx),
                         static_cast<float>(mark.rect.y + mark.rect.dy)),
            ctm);
        if (clip != nullptr) {
            if (!fz_is_empty_rect(area)) area = fz_intersect_rect(area, *clip);
            if (fz_is_empty_rect(area)) continue;
        }
        PaintOne(ctx, mark, dev, ctm, area);
    }
}

void PdfEngineImpl::UpdateUserAnnotations(const Vec<PageAnnotation>* list)
{
    std::scoped_lock lock(libraryLock);
    userAnnots.Clear();
    if (list == nullptr) return;
    for (size_t i = 0; i < list->Size(); ++i)
        userAnnots.Append(list->At(i));
}
