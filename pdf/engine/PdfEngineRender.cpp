// Drawing pages: their boxes, view space, recorded display lists, the run of a page onto a
// device, and rendering into bitmaps and device contexts through MuPDF's rasteriser or GDI+.
#include "pdf/engine/PdfEngineRender.h"

#include "pdf/engine/ForwardingDevice.h"
#include "pdf/engine/GdiPlusDevice.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PendingSeals.h"
#include "pdf/engine/PixelRows.h"
#include "pdf/engine/RenderedBitmap.h"
#include "pdf/engine/TextRunFonts.h"
#include "pdf/engine/TileLimit.h"
#include "pdf/engine/UserAnnotations.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>

namespace {

// What the cache may hold beyond its two most recent lists, as estimated.
constexpr size_t kDrawListBudget = 40u << 20;
constexpr size_t kMaxDrawLists = 8;
constexpr size_t kAlwaysKeptLists = 2;
// Inspector weights: what a path, a shading and an image cost beside their data.
constexpr size_t kPathOverhead = 56;
constexpr size_t kShadingCost = 9432;
constexpr size_t kImageOverhead = 240;
// Images smaller than this on a side are not page elements.
constexpr int kMinElementImageSide = 16;
// Above this zoom MuPDF's rasteriser costs more than GDI+.
constexpr float kGdiPlusZoom = 40.0f;
constexpr size_t kMaxClipPathForGdiPlus = 50000;
constexpr size_t kMinPathForGdiPlus = 100000;
// GDI bitmaps are limited to this many pixels on a side.
constexpr int kMaxBitmapSide = 32767;
constexpr unsigned char kWhite = 255;
constexpr int kPaletteSize = 256;

// The view matrix without the move to the origin: rasterising needs only the bitmap's corner
// at the turned page's corner, and a pixmap placed there (a whole-pixel origin, as mutool draw
// places its own) keeps every edge exactly where MuPDF's tools put it, where moving the page in
// float arithmetic would shift edges by rounding.
fz_matrix RasterMatrix(float zoom, int rotation)
{
    return MakeViewMatrix(fz_make_rect(0, 0, 0, 0), zoom, rotation);
}

// The fonts a page's content selects (its Tf operators) from the page's own resources, loaded
// ahead of a run onto a device that reads no glyph's bounds, as the text device (which places
// a character by its advance and the font's ascent and descent): MuPDF's interpreter bounds
// every glyph it shows, and a font's first bounds of each glyph read its outline through
// FreeType, most of such a run. Over the run those fonts answer with their font box instead;
// afterwards they bound each glyph again, as a drawing needs. Fonts of forms and annotations
// the run meets, and those beyond the first kMaxFonts, are loaded by it as usual.
class GlyphBoundsUnread {
public:
    // textOnly: the run goes to the text device and nothing ever draws the document (the
    // engine's pages are undrawn), so the fonts it can take are loaded without glyph outlines
    // (TextRunFonts.h) into the document's store, where later pages find them.
    GlyphBoundsUnread(fz_context* ctx, pdf_page* page, bool textOnly) : ctx(ctx)
    {
        pdf_obj* res = nullptr;
        pdf_obj* fonts[kMaxFonts] = {};
        const size_t count = SelectedFonts(page, &res, fonts);
        for (size_t i = 0; i < count; ++i) {
            pdf_font_desc* desc = nullptr;
            // A font that does not load fails the run where the content selects it, as it
            // would have.
            FzGuard(ctx, [&] {
                if (textOnly) {
                    desc = static_cast<pdf_font_desc*>(
                        pdf_find_item(ctx, FontDescDrop(ctx), fonts[i]));
                    if (desc == nullptr) {
                        desc = LoadTextOnlyType1Font(ctx, page->doc, fonts[i]);
                        if (desc != nullptr) pdf_store_item(ctx, fonts[i], desc, desc->size);
                    }
                }
                if (desc == nullptr) desc = pdf_load_font(ctx, page->doc, res, fonts[i]);
            });
            if (desc == nullptr) continue;
            // A Type 3 font bounds its glyphs by running them, as it prepares them for the run.
            if (desc->font == nullptr || desc->font->t3procs != nullptr) {
                pdf_drop_font(ctx, desc);
                continue;
            }
            loaded[held++] = {desc, desc->font->use_glyph_bbox};
            desc->font->use_glyph_bbox = 0;
        }
    }
    ~GlyphBoundsUnread()
    {
        while (held > 0) {
            const Held& h = loaded[--held];
            h.desc->font->use_glyph_bbox = h.used;
            pdf_drop_font(ctx, h.desc);
        }
    }
    GlyphBoundsUnread(const GlyphBoundsUnread&) = delete;
    GlyphBoundsUnread& operator=(const GlyphBoundsUnread&) = delete;

private:
    static constexpr size_t kMaxFonts = 32;

    // The font objects the content's Tf operators name, each once, in order.
    size_t SelectedFonts(pdf_page* page, pdf_obj** res, pdf_obj* (&found)[kMaxFonts])
    {
        size_t count = 0;
        fz_stream* stm = nullptr;
        fz_buffer* buf = nullptr;
        FzGuard(ctx, [&] {
            *res = pdf_page_resources(ctx, page);
            pdf_obj* dict = pdf_dict_get(ctx, *res, PDF_NAME(Font));
            if (pdf_dict_len(ctx, dict) == 0) return;
            stm = pdf_open_contents_stream(ctx, page->doc,
                                           pdf_dict_get(ctx, page->obj, PDF_NAME(Contents)));
            // Grown with the content, so a short one costs a small block.
            buf = fz_new_buffer(ctx, kFirstScan);
            while (buf->len < kMaxScan) {
                if (buf->len == buf->cap) fz_grow_buffer(ctx, buf);
                const size_t read = fz_read(ctx, stm, buf->data + buf->len,
                                            std::min(buf->cap, kMaxScan) - buf->len);
                if (read == 0) break;
                buf->len += read;
            }
            const unsigned char* data = buf->data;
            const size_t len = buf->len;
            char name[kMaxName + 1];
            for (size_t at = 0; count < kMaxFonts && FontOperandAt(data, len, &at, name);) {
                pdf_obj* font = pdf_dict_gets(ctx, dict, name);
                if (font != nullptr && std::find(found, found + count, font) == found + count)
                    found[count++] = font;
            }
        });
        fz_drop_buffer(ctx, buf);
        fz_drop_stream(ctx, stm);
        return count;
    }

    // The start of the content that is looked at: a longer content's later fonts load as the
    // run meets them.
    static constexpr size_t kMaxScan = 4u << 20;
    static constexpr size_t kFirstScan = 64u << 10;
    static constexpr size_t kMaxName = 127;

    static bool InSet(const char* set, unsigned char c) { return c != 0 && std::strchr(set, c); }

    static bool IsSpace(unsigned char c)
    {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0;
    }

    // The font name of the next "/Name size Tf" at or after *at, the bytes as they stand (a
    // name with an escape is passed over); *at moves past it. A match inside a string or an
    // image only loads one font more.
    static bool FontOperandAt(const unsigned char* data, size_t len, size_t* at, char* name)
    {
        for (size_t i = *at; i + 1 < len; ++i) {
            if (data[i] != 'T' || data[i + 1] != 'f') continue;
            if (i == 0 || !IsSpace(data[i - 1])) continue;
            if (i + 2 < len && !IsSpace(data[i + 2]) && !InSet("/[(<%", data[i + 2])) continue;
            size_t p = i;
            while (p > 0 && IsSpace(data[p - 1]))
                --p;
            const size_t numberEnd = p;
            while (p > 0 && InSet("0123456789.+-", data[p - 1]))
                --p;
            if (p == numberEnd || p == 0 || !IsSpace(data[p - 1])) continue;
            while (p > 0 && IsSpace(data[p - 1]))
                --p;
            const size_t nameEnd = p;
            while (p > 0 && data[p - 1] != '/' && !IsSpace(data[p - 1]) &&
                   !InSet("()<>[]{}%#", data[p - 1]))
                --p;
            if (p == 0 || data[p - 1] != '/' || p == nameEnd || nameEnd - p > kMaxName) continue;
            std::memcpy(name, data + p, nameEnd - p);
            name[nameEnd - p] = 0;
            *at = i + 2;
            return true;
        }
        *at = len;
        return false;
    }

    // The function MuPDF's store knows its fonts by.
    static fz_store_drop_fn* FontDescDrop(fz_context* ctx)
    {
        pdf_font_desc* probe = pdf_new_font_desc(ctx);
        fz_store_drop_fn* drop = probe->storable.drop;
        pdf_drop_font(ctx, probe);
        return drop;
    }

    struct Held {
        pdf_font_desc* desc;
        int used;
    };
    fz_context* ctx;
    Held loaded[kMaxFonts] = {};
    size_t held = 0;
};

const char* UsageName(RenderUsage usage)
{
    switch (usage) {
    case RenderUsage::Print: return "Print";
    case RenderUsage::Export: return "Export";
    default: return "View";
    }
}

fz_rect ToFzRect(const RectD& r)
{
    return fz_make_rect(static_cast<float>(r.x), static_cast<float>(r.y),
                        static_cast<float>(r.x + r.dx), static_cast<float>(r.y + r.dy));
}

RectD ToRectD(fz_rect r)
{
    return RectD::FromXY(r.x0, r.y0, r.x1, r.y1);
}

// The page's own box, turned by its /Rotate and moved to the origin.
bool PageBox(fz_context* ctx, pdf_page* page, fz_rect* box)
{
    fz_rect bounds{};
    fz_rect* out = &bounds;
    if (!FzGuard(ctx, [&] { *out = pdf_bound_page(ctx, page); })) return false;
    *box = fz_make_rect(0, 0, bounds.x1 - bounds.x0, bounds.y1 - bounds.y0);
    return true;
}

// The part of the page asked for, or the whole page's box.
bool AreaOf(fz_context* ctx, pdf_page* page, const RectD* pageRect, fz_rect* area)
{
    if (pageRect == nullptr) return PageBox(ctx, page, area);
    *area = ToFzRect(*pageRect);
    return true;
}

// Drop a device (closing is the caller's business) without letting an error escape.
void DropDevice(fz_context* ctx, fz_device* device)
{
    FzGuard(ctx, [&] { fz_drop_device(ctx, device); });
}

struct PathCount {
    size_t commands = 0;
    size_t coordinates = 0;
};

void CountMove(fz_context*, void* arg, float, float)
{
    auto* c = static_cast<PathCount*>(arg);
    c->commands += 1;
    c->coordinates += 2;
}

void CountCurve(fz_context*, void* arg, float, float, float, float, float, float)
{
    auto* c = static_cast<PathCount*>(arg);
    c->commands += 1;
    c->coordinates += 6;
}

void CountClose(fz_context*, void* arg)
{
    static_cast<PathCount*>(arg)->commands += 1;
}

void CountFour(fz_context*, void* arg, float, float, float, float)
{
    auto* c = static_cast<PathCount*>(arg);
    c->commands += 1;
    c->coordinates += 4;
}

// Walked, since a path's storage is not public: each segment as the path stores it.
PathCount CountPath(fz_context* ctx, const fz_path* path)
{
    static const fz_path_walker kWalker = {CountMove, CountMove, CountCurve, CountClose,
                                           CountFour, CountFour, CountFour,  CountFour};
    PathCount count;
    fz_walk_path(ctx, path, &kWalker, &count);
    return count;
}

struct InspectorDevice {
    ForwardingDevice base; // its target is null when the inspector only counts
    DrawListStats* stats;
};

DrawListStats* Stats(fz_device* dev)
{
    return reinterpret_cast<InspectorDevice*>(dev)->stats;
}

fz_device* Target(fz_device* dev)
{
    return ForwardTarget(dev);
}

void AddPath(fz_context* ctx, fz_device* dev, const fz_path* path, bool clip)
{
    DrawListStats* s = Stats(dev);
    const PathCount c = CountPath(ctx, path);
    (clip ? s->clipPathLength : s->pathLength) += c.commands + c.coordinates;
    s->memoryEstimate += c.commands + 4 * c.coordinates + kPathOverhead;
}

void InspectFillPath(fz_context* ctx, fz_device* dev, const fz_path* path, int evenOdd,
                     fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha,
                     fz_color_params params)
{
    AddPath(ctx, dev, path, false);
    if (fz_device* t = Target(dev))
        fz_fill_path(ctx, t, path, evenOdd, ctm, cs, color, alpha, params);
}

void InspectStrokePath(fz_context* ctx, fz_device* dev, const fz_path* path,
                       const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                       const float* color, float alpha, fz_color_params params)
{
    AddPath(ctx, dev, path, false);
    if (fz_device* t = Target(dev))
        fz_stroke_path(ctx, t, path, stroke, ctm, cs, color, alpha, params);
}

void InspectClipPath(fz_context* ctx, fz_device* dev, const fz_path* path, int evenOdd,
                     fz_matrix ctm, fz_rect scissor)
{
    AddPath(ctx, dev, path, true);
    if (fz_device* t = Target(dev)) fz_clip_path(ctx, t, path, evenOdd, ctm, scissor);
}

void InspectClipStrokePath(fz_context* ctx, fz_device* dev, const fz_path* path,
                           const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor)
{
    AddPath(ctx, dev, path, true);
    if (fz_device* t = Target(dev)) fz_clip_stroke_path(ctx, t, path, stroke, ctm, scissor);
}

// The last text drawn decides, as the flag is set anew by each call.
void SetType3(fz_context* ctx, fz_device* dev, const fz_text* text)
{
    bool type3 = false;
    for (const fz_text_span* span = text->head; span != nullptr; span = span->next)
        if (fz_font_t3_procs(ctx, span->font) != nullptr) type3 = true;
    Stats(dev)->usesType3Fonts = type3;
}

void InspectFillText(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                     fz_colorspace* cs, const float* color, float alpha, fz_color_params params)
{
    SetType3(ctx, dev, text);
    if (fz_device* t = Target(dev)) fz_fill_text(ctx, t, text, ctm, cs, color, alpha, params);
}

void InspectStrokeText(fz_context* ctx, fz_device* dev, const fz_text* text,
                       const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                       const float* color, float alpha, fz_color_params params)
{
    SetType3(ctx, dev, text);
    if (fz_device* t = Target(dev))
        fz_stroke_text(ctx, t, text, stroke, ctm, cs, color, alpha, params);
}

void InspectClipText(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                     fz_rect scissor)
{
    SetType3(ctx, dev, text);
    if (fz_device* t = Target(dev)) fz_clip_text(ctx, t, text, ctm, scissor);
}

void InspectClipStrokeText(fz_context* ctx, fz_device* dev, const fz_text* text,
                           const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor)
{
    SetType3(ctx, dev, text);
    if (fz_device* t = Target(dev)) fz_clip_stroke_text(ctx, t, text, stroke, ctm, scissor);
}

void InspectFillShade(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm, float alpha,
                      fz_color_params params)
{
    Stats(dev)->memoryEstimate += kShadingCost;
    if (fz_device* t = Target(dev)) fz_fill_shade(ctx, t, shade, ctm, alpha, params);
}

void AddImage(fz_context* ctx, fz_device* dev, fz_image* image)
{
    const size_t n = image->colorspace != nullptr
                         ? static_cast<size_t>(fz_colorspace_n(ctx, image->colorspace)) + 1
                         : 1;
    Stats(dev)->memoryEstimate +=
        static_cast<size_t>(image->w) * static_cast<size_t>(image->h) * n + kImageOverhead;
}

void InspectFillImage(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, float alpha,
                      fz_color_params params)
{
    AddImage(ctx, dev, image);
    if (image->w >= kMinElementImageSide && image->h >= kMinElementImageSide) {
        const fz_rect rect = fz_transform_rect(fz_unit_rect, ctm);
        if (!fz_is_empty_rect(rect)) Stats(dev)->images.push_back(ImagePlacement{image, rect});
    }
    if (fz_device* t = Target(dev)) fz_fill_image(ctx, t, image, ctm, alpha, params);
}

void InspectFillImageMask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm,
                          fz_colorspace* cs, const float* color, float alpha,
                          fz_color_params params)
{
    AddImage(ctx, dev, image);
    if (fz_device* t = Target(dev))
        fz_fill_image_mask(ctx, t, image, ctm, cs, color, alpha, params);
}

void InspectClipImageMask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm,
                          fz_rect scissor)
{
    AddImage(ctx, dev, image);
    if (fz_device* t = Target(dev)) fz_clip_image_mask(ctx, t, image, ctm, scissor);
}

void InspectDrop(fz_context*, fz_device* dev)
{
    std::vector<ImagePlacement>& images = Stats(dev)->images;
    std::reverse(images.begin(), images.end());
}

// A DC and bitmap pair for rendering off screen, given back on every path.
class OffscreenTarget {
public:
    OffscreenTarget(int w, int h)
    {
        screen = GetDC(nullptr);
        dc = CreateCompatibleDC(screen);
        bitmap = CreateCompatibleBitmap(screen, w, h);
        if (dc != nullptr && bitmap != nullptr) previous = SelectObject(dc, bitmap);
    }
    ~OffscreenTarget()
    {
        if (previous != nullptr) SelectObject(dc, previous);
        if (bitmap != nullptr) DeleteObject(bitmap);
        if (dc != nullptr) DeleteDC(dc);
        if (screen != nullptr) ReleaseDC(nullptr, screen);
    }
    OffscreenTarget(const OffscreenTarget&) = delete;
    OffscreenTarget& operator=(const OffscreenTarget&) = delete;
    bool Ok() const { return previous != nullptr; }
    // The bitmap, no longer selected and no longer owned.
    HBITMAP Take()
    {
        SelectObject(dc, previous);
        previous = nullptr;
        HBITMAP b = bitmap;
        bitmap = nullptr;
        return b;
    }

    HDC screen = nullptr;
    HDC dc = nullptr;

private:
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;
};

// Colour-table entries found so far, with a hash from colour to index that keeps the table's
// order (the order colours first appear). A slot holds a colour with its index, so that a colour
// met before is found with one load.
class PaletteBuilder {
public:
    PaletteBuilder() { slots.fill(kFree); }
    // The colour's index, or -1 when it would be the 256th colour.
    int IndexOf(std::uint32_t bgr)
    {
        const size_t slot = (bgr * 2654435761u) >> (32 - kHashBits);
        const std::uint64_t entry = slots[slot];
        // A free slot's low half is no 24-bit colour.
        if (static_cast<std::uint32_t>(entry) == bgr) [[likely]]
            return static_cast<int>(entry >> 32);
        return Probe(bgr, slot);
    }
    int Count() const { return count; }
    std::uint32_t Color(int i) const { return colors[i]; }

private:
    // With at most a quarter of the slots taken, a colour met before is mostly in its own
    // slot; the rest goes out of line. A larger table would stay sparser but, drawn over
    // between pages, cost more in cache misses than the probes it saves.
    __attribute__((noinline)) int Probe(std::uint32_t bgr, size_t slot)
    {
        for (;;) {
            const std::uint64_t entry = slots[slot];
            // A free slot's low half is no 24-bit colour.
            if (static_cast<std::uint32_t>(entry) == bgr) return static_cast<int>(entry >> 32);
            if (entry == kFree) break;
            slot = (slot + 1) & (kHashSize - 1);
        }
        if (count + 1 >= kPaletteSize) return -1;
        colors[count] = bgr;
        slots[slot] = bgr | (static_cast<std::uint64_t>(count) << 32);
        return count++;
    }

    static constexpr int kHashBits = 10;
    static constexpr size_t kHashSize = size_t{1} << kHashBits;
    static constexpr std::uint64_t kFree = ~std::uint64_t{0};
    std::array<std::uint64_t, kHashSize> slots{};
    std::array<std::uint32_t, kPaletteSize> colors{};
    int count = 0;
};

constexpr int kRgbComponents = 3;

struct SectionDeleter {
    void operator()(HBITMAP section) const { DeleteObject(section); }
};

// Bytes between the rows of a 24-bit DIB: whole 32-bit words.
size_t DibStride24(int width)
{
    return (static_cast<size_t>(width) * kRgbComponents + 3) & ~size_t{3};
}

constexpr int kBgrxBytes = 4;
// The rows apart of the first look for a 256th colour: sparse enough to cost little on pages
// that turn out to have fewer colours, close enough to cross any sizeable photo or shading and
// most lines of coloured text (a line of body text is about a dozen rows at 100 %), whose
// smoothed edges are what gives a page of text its 256th colour.
constexpr int kColourProbeRows = 8;

// A pixel's colour as a colour-table entry (blue, green, red, 0 in memory); Bgr tells the
// samples' order. Word loads read one byte past an opaque pixel.
template <bool Bgr> std::uint32_t ColourAtWord(const unsigned char* in)
{
    if constexpr (!Bgr) return pixelrows::BgrxAtWord(in);
    std::uint32_t word;
    std::memcpy(&word, in, sizeof word);
    return word & 0xFFFFFFu;
}

template <bool Bgr> std::uint32_t ColourAt(const unsigned char* in)
{
    if constexpr (!Bgr) return pixelrows::BgrxAt(in);
    return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
           (static_cast<std::uint32_t>(in[2]) << 16);
}

// Indexes a row of N-component pixels (0: n of them) into palette; false, with the row
// unfinished, once a 256th colour turns up.
template <int N, bool Bgr = false>
bool RowToIndices(const unsigned char* in, int n, int width, PaletteBuilder& palette,
                  unsigned char* out)
{
    if constexpr (N != kRgbComponents) {
        // Pixels with alpha (images): each word load stays inside its pixel.
        const int step = N != 0 ? N : n;
        std::uint32_t last = ~std::uint32_t{0};
        int lastIndex = 0;
        for (int x = 0; x < width; ++x, in += step) {
            const std::uint32_t c = ColourAtWord<Bgr>(in);
            if (c != last) {
                lastIndex = palette.IndexOf(c);
                if (lastIndex < 0) return false;
                last = c;
            }
            out[x] = static_cast<unsigned char>(lastIndex);
        }
        return true;
    }
    // Pages are mostly runs of one colour: a block of pixels that repeats the pixel before it
    // is filled at once, and a run that goes on is measured whole. Pixels in between (edges of
    // glyphs and lines) are each looked up: guessing whether one repeats its neighbour costs
    // more in wrong guesses than the lookup. Word loads read one byte past their pixel, so the
    // last pixel goes by its bytes.
    int lastIndex = palette.IndexOf(ColourAt<Bgr>(in));
    if (lastIndex < 0) return false;
    out[0] = static_cast<unsigned char>(lastIndex);
    constexpr int kBlock = pixelrows::kRepeatBlock;
    int x = 1;
    while (x + kBlock < width) {
        const unsigned char* p = in + static_cast<size_t>(x) * kRgbComponents;
        if (pixelrows::BlockRepeatsPrevious3(p)) {
            int run = kBlock;
            if (x + 2 * kBlock <= width &&
                pixelrows::BlockRepeatsPrevious3(p + kBlock * kRgbComponents))
                run = pixelrows::RepeatsOfPrevious3(p, width - x);
            std::memset(out + x, lastIndex, static_cast<size_t>(run));
            x += run;
            continue;
        }
        for (int k = 0; k < kBlock; ++k) {
            lastIndex = palette.IndexOf(ColourAtWord<Bgr>(p + k * kRgbComponents));
            if (lastIndex < 0) return false;
            out[x + k] = static_cast<unsigned char>(lastIndex);
        }
        x += kBlock;
    }
    for (; x < width; ++x) {
        lastIndex = palette.IndexOf(ColourAt<Bgr>(in + static_cast<size_t>(x) * kRgbComponents));
        if (lastIndex < 0) return false;
        out[x] = static_cast<unsigned char>(lastIndex);
    }
    return true;
}

} // namespace

fz_device* NewDrawListInspector(fz_context* ctx, DrawListStats* stats, fz_device* target)
{
    auto* dev = fz_new_derived_device(ctx, InspectorDevice);
    dev->stats = stats;
    dev->base.target = target;
    // The page is interpreted for the target: it must see what the target asks for; what is
    // not counted only passes on.
    if (target != nullptr) ForwardEverything(&dev->base);
    dev->base.super.fill_path = InspectFillPath;
    dev->base.super.stroke_path = InspectStrokePath;
    dev->base.super.clip_path = InspectClipPath;
    dev->base.super.clip_stroke_path = InspectClipStrokePath;
    dev->base.super.fill_text = InspectFillText;
    dev->base.super.stroke_text = InspectStrokeText;
    dev->base.super.clip_text = InspectClipText;
    dev->base.super.clip_stroke_text = InspectClipStrokeText;
    dev->base.super.fill_shade = InspectFillShade;
    dev->base.super.fill_image = InspectFillImage;
    dev->base.super.fill_image_mask = InspectFillImageMask;
    dev->base.super.clip_image_mask = InspectClipImageMask;
    dev->base.super.drop_device = InspectDrop;
    return &dev->base.super;
}

BITMAPINFO TopDownDib(int width, int height, WORD bitCount)
{
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = bitCount;
    bi.bmiHeader.biCompression = BI_RGB;
    return bi;
}

fz_matrix MakeViewMatrix(fz_rect box, float zoom, int rotation)
{
    fz_matrix m = fz_pre_scale(fz_rotate(static_cast<float>(rotation)), zoom, zoom);
    switch ((rotation % 360 + 360) % 360) {
    case 90: m = fz_pre_translate(m, 0, -box.y1); break;
    case 180: m = fz_pre_translate(m, -box.x1, -box.y1); break;
    case 270: m = fz_pre_translate(m, -box.x1, 0); break;
    default: break;
    }
    if (fz_matrix_expansion(m) == 0) return fz_identity;
    return m;
}

RenderedBitmap* PixmapToRenderedBitmap(fz_context* ctx, fz_pixmap* pixmap, HBITMAP* samplesBitmap)
{
    const int w = fz_pixmap_width(ctx, pixmap), h = fz_pixmap_height(ctx, pixmap);
    const int n = fz_pixmap_components(ctx, pixmap);
    fz_colorspace* cs = fz_pixmap_colorspace(ctx, pixmap);
    // Pages are drawn in the bitmap's own order (blue, green, red) with its row alignment, so
    // that their samples are a 24-bit DIB as they stand; images come in MuPDF's RGB.
    const bool bgr = cs == fz_device_bgr(ctx) && n == kRgbComponents;
    if (w <= 0 || h <= 0 || n < kRgbComponents || (cs != fz_device_rgb(ctx) && !bgr))
        return nullptr;
    const size_t stride = (static_cast<size_t>(w) + 3) & ~size_t{3};
    const unsigned char* samples = fz_pixmap_samples(ctx, pixmap);
    const size_t sampleStride = static_cast<size_t>(fz_pixmap_stride(ctx, pixmap));
    std::vector<unsigned char> info(sizeof(BITMAPINFOHEADER) + kPaletteSize * sizeof(RGBQUAD));
    auto* bmi = reinterpret_cast<BITMAPINFO*>(info.data());
    BITMAPINFOHEADER& hdr = bmi->bmiHeader;
    hdr.biSize = sizeof(BITMAPINFOHEADER);
    hdr.biWidth = w;
    hdr.biHeight = -h;
    hdr.biPlanes = 1;
    hdr.biCompression = BI_RGB;

    auto palette = std::make_unique<PaletteBuilder>();
    // Whatever order finds 256 colours, the bitmap needs 32 bits: a look at every few rows
    // finds them on most pages that have them (photos, shadings, coloured text smoothed on
    // white) for a fraction of the scan, which then runs, in order, only for what the palette's
    // order needs.
    const auto indexRow = [&](const unsigned char* in, unsigned char* out) {
        if (bgr) return RowToIndices<kRgbComponents, true>(in, n, w, *palette, out);
        return n == kRgbComponents ? RowToIndices<kRgbComponents>(in, n, w, *palette, out)
                                   : RowToIndices<0>(in, n, w, *palette, out);
    };
    bool paletted = true;
    {
        // The look keeps none of its indices: one row takes them, and a page that turns out to
        // have too many colours never has an 8-bit section made, cleared and given back.
        std::vector<unsigned char> probed(stride);
        for (int y = 0; y < h && paletted; y += kColourProbeRows)
            paletted = indexRow(samples + static_cast<size_t>(y) * sampleStride, probed.data());
    }
    // The indices are written straight into an 8-bit section, whose colour table follows once
    // the colours are known; a page of too many colours gives its section back.
    std::unique_ptr<std::remove_pointer_t<HBITMAP>, SectionDeleter> indexed;
    unsigned char* indices = nullptr;
    if (paletted) {
        BITMAPINFO indexInfo = TopDownDib(w, h, 8);
        // Made with the one (black) entry the header holds, until the colours are known.
        indexInfo.bmiHeader.biClrUsed = 1;
        void* indexBits = nullptr;
        // Every index is written below before the section is used (it is given back
        // otherwise), so its memory is not cleared first.
        indexed.reset(CreateUnfilledDIBSection(&indexInfo, &indexBits));
        if (!indexed || indexBits == nullptr) return nullptr;
        indices = static_cast<unsigned char*>(indexBits);
        palette = std::make_unique<PaletteBuilder>();
    }
    for (int y = 0; y < h && paletted; ++y)
        paletted = indexRow(samples + static_cast<size_t>(y) * sampleStride,
                            indices + static_cast<size_t>(y) * stride);
    if (paletted) {
        // The rows' padding came zeroed with the section.
        std::array<RGBQUAD, kPaletteSize> colors{};
        for (int i = 0; i < palette->Count(); ++i) {
            const std::uint32_t c = palette->Color(i);
            std::memcpy(&colors[static_cast<size_t>(i)], &c, sizeof c);
        }
        const UINT count = static_cast<UINT>(palette->Count());
        if (SetDIBSectionColorTable(indexed.get(), count, colors.data()) != count) return nullptr;
        return new RenderedBitmap(indexed.release(), SizeI{w, h});
    }
    indexed.reset();

    // Too many colours. Samples laid out as a 24-bit DIB make the bitmap as they are, and when
    // they are a section's bits, that section is the bitmap.
    if (bgr && sampleStride == DibStride24(w) && samplesBitmap != nullptr &&
        *samplesBitmap != nullptr) {
        HBITMAP hbmp = *samplesBitmap;
        *samplesBitmap = nullptr;
        return new RenderedBitmap(hbmp, SizeI{w, h});
    }
    if (bgr && sampleStride == DibStride24(w)) {
        hdr.biBitCount = 24;
        hdr.biClrUsed = 0;
        hdr.biSizeImage = static_cast<DWORD>(sampleStride * static_cast<size_t>(h));
        HBITMAP hbmp = CreateDIBitmap(nullptr, &hdr, CBM_INIT, samples, bmi, DIB_RGB_COLORS);
        if (hbmp == nullptr) return nullptr;
        return new RenderedBitmap(hbmp, SizeI{w, h});
    }
    // Otherwise the rows go straight into the bitmap's own storage. A BI_RGB bitmap is opaque,
    // its fourth byte unused.
    hdr.biBitCount = 32;
    hdr.biClrUsed = 0;
    hdr.biSizeImage =
        static_cast<DWORD>(static_cast<size_t>(w) * kBgrxBytes * static_cast<size_t>(h));
    void* bits = nullptr;
    HBITMAP hbmp = CreateDIBSection(nullptr, bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (hbmp == nullptr || bits == nullptr) {
        if (hbmp != nullptr) DeleteObject(hbmp);
        return nullptr;
    }
    const size_t rowBytes = static_cast<size_t>(w) * kBgrxBytes;
    for (int y = 0; y < h; ++y) {
        const unsigned char* in = samples + static_cast<size_t>(y) * sampleStride;
        unsigned char* out = static_cast<unsigned char*>(bits) + static_cast<size_t>(y) * rowBytes;
        if (!bgr) {
            pixelrows::ToBgrx(in, n, w, out);
            continue;
        }
        // Already in the bitmap's order, only rows apart at another distance.
        for (int x = 0; x < w; ++x, in += n, out += kBgrxBytes) {
            std::memcpy(out, in, kRgbComponents);
            out[kRgbComponents] = 0;
        }
    }
    return new RenderedBitmap(hbmp, SizeI{w, h});
}

RectD PdfEngineImpl::PageMediabox(int pageNo)
{
    if (pageNo < 1 || pageNo > pageCount) return RectD{};
    std::lock_guard<std::recursive_mutex> pageLock(pageTableLock);
    if (!mediaboxes) mediaboxes = std::make_unique<RectD[]>(static_cast<size_t>(pageCount));
    RectD& cached = mediaboxes[pageNo - 1];
    if (cached.dx != 0 && cached.dy != 0) return cached;
    std::lock_guard<LibraryLock> lock(libraryLock);
    pdf_obj* obj = PageObject(pageNo);
    if (obj == nullptr) return RectD{};
    fz_context* ctx = Ctx();
    fz_rect media = fz_empty_rect, crop = fz_empty_rect;
    int rotate = 0;
    float userUnit = 1;
    fz_rect* pMedia = &media;
    fz_rect* pCrop = &crop;
    int* pRotate = &rotate;
    float* pUnit = &userUnit;
    // An error keeps what was read before it.
    FzGuard(ctx, [&] {
        *pMedia = pdf_to_rect(ctx, pdf_dict_get_inheritable(ctx, obj, PDF_NAME(MediaBox)));
        *pCrop = pdf_to_rect(ctx, pdf_dict_get_inheritable(ctx, obj, PDF_NAME(CropBox)));
        *pRotate = pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, obj, PDF_NAME(Rotate)));
        // Only a real UserUnit counts, as the viewer always read it.
        pdf_obj* unit = pdf_dict_get(ctx, obj, PDF_NAME(UserUnit));
        if (pdf_is_real(ctx, unit)) *pUnit = pdf_to_real(ctx, unit);
    });
    if (fz_is_empty_rect(media)) {
        fz_warn(ctx, "cannot find page size for page %d", pageNo);
        media = fz_make_rect(0, 0, 612, 792);
    }
    if (!fz_is_empty_rect(crop)) {
        media = fz_intersect_rect(media, crop);
        if (fz_is_empty_rect(media)) return RectD{};
    }
    if (rotate % 90 != 0) rotate = 0;
    // A size must stay positive whatever the file says.
    if (!(userUnit > 0)) userUnit = 1;
    const fz_rect turned = fz_transform_rect(media, fz_rotate(static_cast<float>(rotate)));
    cached = RectD{0, 0, (turned.x1 - turned.x0) * static_cast<double>(userUnit),
                   (turned.y1 - turned.y0) * static_cast<double>(userUnit)};
    if (cached.dx != 0 && cached.dy != 0 && ++boxesMeasured == pageCount) DropObjectsReadToOpen();
    return cached;
}

fz_matrix PdfEngineImpl::ViewMatrix(int pageNo, float zoom, int rotation)
{
    const RectD box = PageMediabox(pageNo);
    return MakeViewMatrix(ToFzRect(box), zoom, rotation);
}

fz_matrix PdfEngineImpl::ViewMatrixOfPage(pdf_page* page, float zoom, int rotation)
{
    std::lock_guard<LibraryLock> lock(libraryLock);
    fz_rect box = fz_empty_rect;
    if (!PageBox(Ctx(), page, &box)) box = fz_make_rect(0, 0, 0, 0);
    return MakeViewMatrix(box, zoom, rotation);
}

RectD PdfEngineImpl::Transform(RectD rect, int pageNo, float zoom, int rotation, bool inverse)
{
    fz_matrix m = ViewMatrix(pageNo, zoom, rotation);
    if (inverse) m = fz_invert_matrix(m);
    return ToRectD(fz_transform_rect(ToFzRect(rect), m));
}

PointD PdfEngineImpl::TransformPoint(PointD pt, int pageNo, float zoom, int rotation, bool inverse)
{
    fz_matrix m = ViewMatrix(pageNo, zoom, rotation);
    if (inverse) m = fz_invert_matrix(m);
    const fz_point p =
        fz_transform_point(fz_make_point(static_cast<float>(pt.x), static_cast<float>(pt.y)), m);
    return PointD{p.x, p.y};
}

int PdfEngineImpl::PageNumberOf(pdf_page* page)
{
    std::lock_guard<std::recursive_mutex> pageLock(pageTableLock);
    // A page knows its index; the table says whether it is this engine's page.
    const int index = page != nullptr ? page->super.number : -1;
    if (pages && index >= 0 && index < pageCount && pages[index] == page) return index + 1;
    for (int i = 0; pages && i < pageCount; ++i)
        if (pages[i] == page) return i + 1;
    return 0;
}

void PdfEngineImpl::DropDrawList(PageDrawList* list)
{
    {
        std::lock_guard<LibraryLock> lock(libraryLock);
        fz_context* ctx = Ctx();
        fz_display_list* recorded = list->list;
        FzGuard(ctx, [&] { fz_drop_display_list(ctx, recorded); });
    }
    delete list;
}

void PdfEngineImpl::ReleaseDrawList(PageDrawList* list)
{
    if (list == nullptr) return;
    std::lock_guard<std::recursive_mutex> pageLock(pageTableLock);
    if (--list->refs > 0) return;
    drawListCache.erase(std::remove(drawListCache.begin(), drawListCache.end(), list),
                        drawListCache.end());
    DropDrawList(list);
}

PageDrawList* PdfEngineImpl::AcquireDrawList(pdf_page* page, bool cachedOnly)
{
    if (page == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> pageLock(pageTableLock);
    auto found = std::find_if(drawListCache.begin(), drawListCache.end(),
                              [&](PageDrawList* e) { return e->page == page; });
    if (found != drawListCache.end()) {
        PageDrawList* entry = *found;
        std::rotate(drawListCache.begin(), found, found + 1);
        ++entry->refs;
        return entry;
    }
    if (cachedOnly) return nullptr;

    // Make room: the two most recent stay, later ones while their estimates fit the budget.
    std::vector<PageDrawList*> evicted;
    size_t total = 0;
    std::vector<PageDrawList*> kept;
    for (size_t i = 0; i < drawListCache.size(); ++i) {
        PageDrawList* e = drawListCache[i];
        if (i < kAlwaysKeptLists || total + e->memoryEstimate < kDrawListBudget) {
            total += e->memoryEstimate;
            kept.push_back(e);
        } else {
            evicted.push_back(e);
        }
    }
    if (kept.size() >= kMaxDrawLists) {
        evicted.push_back(kept.back());
        kept.pop_back();
    }
    drawListCache = std::move(kept);
    for (PageDrawList* e : evicted)
        if (--e->refs == 0) DropDrawList(e);

    // The page is inspected while it is recorded, through a device that counts each call and
    // passes it on to the list, so that it is interpreted once and the list not run again.
    fz_display_list* recorded = nullptr;
    DrawListStats stats;
    {
        std::lock_guard<LibraryLock> lock(libraryLock);
        fz_context* ctx = Ctx();
        fz_display_list* volatile list = nullptr;
        fz_device* volatile dev = nullptr;
        fz_device* volatile inspector = nullptr;
        DrawListStats* pStats = &stats;
        const bool ok = FzGuard(ctx, [&] {
            list = fz_new_display_list(ctx, pdf_bound_page(ctx, page));
            dev = fz_new_list_device(ctx, list);
            inspector = NewDrawListInspector(ctx, pStats, dev);
            pdf_run_page_with_usage(ctx, page, inspector, fz_identity, UsageName(RenderUsage::View),
                                    nullptr);
            fz_close_device(ctx, inspector);
            fz_close_device(ctx, dev);
        });
        if (inspector != nullptr) DropDevice(ctx, inspector);
        if (dev != nullptr) DropDevice(ctx, dev);
        fz_display_list* made = list;
        if (!ok) {
            if (made != nullptr) FzGuard(ctx, [&] { fz_drop_display_list(ctx, made); });
            return nullptr;
        }
        recorded = made;
    }
    PageDrawList* entry = BuildDrawList(page, recorded, stats);
    drawListCache.insert(drawListCache.begin(), entry);
    ++entry->refs;
    return entry;
}

PageDrawList* PdfEngineImpl::BuildDrawList(pdf_page* page, fz_display_list* list,
                                           const DrawListStats& stats)
{
    const int pageNo = PageNumberOf(page);
    if (pageNo > 0 && !stats.images.empty()) {
        if (!imageRects) imageRects = std::make_unique<fz_rect*[]>(static_cast<size_t>(pageCount));
        fz_rect*& rects = imageRects[pageNo - 1];
        if (rects == nullptr) {
            rects = static_cast<fz_rect*>(calloc(stats.images.size() + 1, sizeof(fz_rect)));
            for (size_t i = 0; rects != nullptr && i < stats.images.size(); ++i)
                rects[i] = stats.images[i].rect;
        }
    }
    auto* entry = new PageDrawList;
    entry->page = page;
    entry->list = list;
    entry->memoryEstimate = stats.memoryEstimate;
    entry->usesType3Fonts = stats.usesType3Fonts;
    entry->pathLength = stats.pathLength;
    entry->clipPathLength = stats.clipPathLength;
    entry->refs = 1;
    return entry;
}

const fz_rect* PdfEngineImpl::PageImageRects(int pageNo)
{
    std::lock_guard<std::recursive_mutex> pageLock(pageTableLock);
    if (!imageRects || pageNo < 1 || pageNo > pageCount) return nullptr;
    return imageRects[pageNo - 1];
}

size_t PdfEngineImpl::CachedDrawListCount()
{
    std::lock_guard<std::recursive_mutex> pageLock(pageTableLock);
    return drawListCache.size();
}

void PdfEngineImpl::FreeRenderState()
{
    std::lock_guard<std::recursive_mutex> pageLock(pageTableLock);
    // Lists still held by a caller are the caller's to give back; the cache drops its hold.
    std::vector<PageDrawList*> cached;
    cached.swap(drawListCache);
    for (PageDrawList* e : cached)
        if (--e->refs == 0) DropDrawList(e);
    for (int i = 0; imageRects && i < pageCount; ++i)
        free(imageRects[i]);
    imageRects.reset();
}

bool PdfEngineImpl::RunPageOnDevice(pdf_page* page, fz_device* device, fz_matrix matrix,
                                    RenderUsage usage, const fz_rect* clip, bool useCache,
                                    FitzAbortCookie* cookie, bool readsGlyphBounds)
{
    PageDrawList* list = usage == RenderUsage::View ? AcquireDrawList(page, !useCache) : nullptr;
    const int pageNo = PageNumberOf(page);
    bool ok = false;
    {
        std::lock_guard<LibraryLock> lock(libraryLock);
        fz_context* ctx = Ctx();
        fz_cookie* fzCookie = cookie != nullptr ? &cookie->cookie : nullptr;
        const fz_rect area = clip != nullptr ? *clip : fz_infinite_rect;
        fz_display_list* recorded = list != nullptr ? list->list : nullptr;
        const char* usageName = UsageName(usage);
        Vec<PageAnnotation> marks;
        CollectPageAnnotations(userAnnots, pageNo, &marks);
        // A Highlight multiplies with what is under it; on a page without transparency of its
        // own, an isolated group gives it the page content to multiply with.
        bool highlighted = false;
        for (size_t i = 0; i < marks.Size(); ++i)
            highlighted = highlighted || marks.At(i).type == PageAnnotationType::Highlight;
        const bool grouped = highlighted && page->transparency == 0;
        const int* abortFlag = fzCookie != nullptr ? &fzCookie->abort : nullptr;
        std::optional<GlyphBoundsUnread> unread;
        if (recorded == nullptr && !readsGlyphBounds) unread.emplace(ctx, page, !pagesDrawn);
        ok = FzGuard(ctx, [&] {
            if (grouped) fz_begin_group(ctx, device, area, nullptr, 1, 0, FZ_BLEND_NORMAL, 1);
            if (recorded != nullptr)
                fz_run_display_list(ctx, recorded, device, matrix, area, fzCookie);
            else
                pdf_run_page_with_usage(ctx, page, device, matrix, usageName, fzCookie);
            if (grouped) fz_end_group(ctx, device);
            PaintPageAnnotations(ctx, marks, device, matrix, clip, abortFlag);
            if (recorded != nullptr)
                DrawPendingSeals(ctx, pendingSignatures, pageNo, device, matrix, clip, abortFlag);
            fz_close_device(ctx, device);
        });
        DropDevice(ctx, device);
    }
    ReleaseDrawList(list);
    return ok && (cookie == nullptr || !cookie->Aborted());
}

RectD PdfEngineImpl::PageContentBox(int pageNo, RenderUsage usage)
{
    pdf_page* page = GetPdfPage(pageNo, false, true);
    if (page == nullptr) return RectD{};
    fz_rect collected = fz_empty_rect;
    fz_rect box{};
    fz_device* dev = nullptr;
    {
        std::lock_guard<LibraryLock> lock(libraryLock);
        fz_context* ctx = Ctx();
        fz_rect* pCollected = &collected;
        fz_device* volatile made = nullptr;
        if (!PageBox(ctx, page, &box) ||
            !FzGuard(ctx, [&] { made = fz_new_bbox_device(ctx, pCollected); }))
            return RectD{};
        dev = made;
    }
    const bool ok = RunPageOnDevice(page, dev, fz_identity, usage, &box, false, nullptr);
    if (!ok || fz_is_infinite_rect(collected)) return PageMediabox(pageNo);
    // Nothing drawn leaves the collector empty.
    if (collected.x0 > collected.x1 || collected.y0 > collected.y1) return RectD{};
    const RectD media = PageMediabox(pageNo);
    const fz_rect inside = fz_intersect_rect(collected, ToFzRect(media));
    if (inside.x1 - inside.x0 <= 0 || inside.y1 - inside.y0 <= 0) return RectD{};
    return ToRectD(inside);
}

bool PdfEngineImpl::PreferGdiPlusDevice(pdf_page* page, float zoom, fz_rect pageRect,
                                        PageDrawList* list)
{
    const size_t clipPathLength = list->clipPathLength;
    const size_t pathLength = list->pathLength;
    const bool type3 = list->usesType3Fonts;
    ReleaseDrawList(list);
    if (clipPathLength > kMaxClipPathForGdiPlus) return false;
    if (zoom > kGdiPlusZoom) return true;
    if (type3) return false;
    if (pathLength <= kMinPathForGdiPlus) return false;
    // Only a part of the page is drawn.
    std::lock_guard<LibraryLock> lock(libraryLock);
    fz_context* ctx = Ctx();
    fz_rect bounds{};
    fz_rect* pBounds = &bounds;
    if (!FzGuard(ctx, [&] { *pBounds = pdf_bound_page(ctx, page); })) return false;
    const fz_irect drawn = fz_round_rect(pageRect), all = fz_round_rect(bounds);
    return drawn.x0 > all.x0 || drawn.y0 > all.y0 || drawn.x1 < all.x1 || drawn.y1 < all.y1;
}

RenderedBitmap* PdfEngineImpl::RenderBitmap(int pageNo, float zoom, int rotation,
                                            const RectD* pageRect, RenderUsage usage,
                                            AbortCookie** cookieOut)
{
    return RenderBitmapWith(Rasterizer::Auto, pageNo, zoom, rotation, pageRect, usage, cookieOut);
}

bool PdfEngineImpl::RasterBox(pdf_page* page, float zoom, int rotation, const RectD* pageRect,
                              fz_rect* area, fz_matrix* matrix, fz_irect* bbox)
{
    {
        std::lock_guard<LibraryLock> lock(libraryLock);
        if (!AreaOf(Ctx(), page, pageRect, area)) return false;
    }
    *matrix = RasterMatrix(zoom, rotation);
    *bbox = fz_round_rect(fz_transform_rect(*area, *matrix));
    const int w = bbox->x1 - bbox->x0, h = bbox->y1 - bbox->y0;
    return w > 0 && h > 0 && w <= kMaxBitmapSide && h <= kMaxBitmapSide;
}

bool PdfEngineImpl::ChoosesGdiPlus(Rasterizer rasterizer, pdf_page* page, float zoom, fz_rect area)
{
    PageDrawList* list = AcquireDrawList(page, false);
    const bool gdiplus = list != nullptr && PreferGdiPlusDevice(page, zoom, area, list);
    if (rasterizer != Rasterizer::Auto) return rasterizer == Rasterizer::GdiPlus;
    return gdiplus;
}

fz_pixmap* PdfEngineImpl::DrawWithMuPdf(pdf_page* page, fz_rect area, fz_matrix matrix,
                                        fz_irect bbox, bool bgr, unsigned char* data, size_t stride,
                                        RenderUsage usage, AbortCookie** cookieOut)
{
    const int w = bbox.x1 - bbox.x0, h = bbox.y1 - bbox.y0;
    fz_pixmap* pixmap = nullptr;
    fz_device* dev = nullptr;
    {
        std::lock_guard<LibraryLock> lock(libraryLock);
        fz_context* ctx = Ctx();
        fz_pixmap* volatile pix = nullptr;
        if (!FzGuard(ctx, [&] {
                pix = fz_new_pixmap_with_data(ctx, bgr ? fz_device_bgr(ctx) : fz_device_rgb(ctx), w,
                                              h, nullptr, 0, static_cast<int>(stride), data);
                pix->x = bbox.x0;
                pix->y = bbox.y0;
            })) {
            fz_pixmap* made = pix;
            if (made != nullptr) fz_drop_pixmap(ctx, made);
            return nullptr;
        }
        pixmap = pix;
        fz_device* volatile draw = nullptr;
        fz_device* volatile made = nullptr;
        const fz_rect drawn = fz_transform_rect(area, matrix);
        if (!FzGuard(ctx, [&] {
                draw = fz_new_draw_device(ctx, fz_identity, pixmap);
                made = NewTileLimiter(ctx, draw, drawn);
            })) {
            if (draw != nullptr) DropDevice(ctx, draw);
            fz_drop_pixmap(ctx, pixmap);
            return nullptr;
        }
        dev = made;
    }
    FitzAbortCookie* cookie = nullptr;
    if (cookieOut != nullptr) {
        cookie = new FitzAbortCookie();
        // The caller's render thread owner reads this slot from its own thread to abort us.
        std::atomic_ref<AbortCookie*>(*cookieOut).store(cookie);
    }
    const fz_rect clip = fz_transform_rect(area, matrix);
    if (RunPageOnDevice(page, dev, matrix, usage, &clip, true, cookie)) return pixmap;
    std::lock_guard<LibraryLock> lock(libraryLock);
    fz_drop_pixmap(Ctx(), pixmap);
    return nullptr;
}

RenderedBitmap* PdfEngineImpl::RenderBitmapWith(Rasterizer rasterizer, int pageNo, float zoom,
                                                int rotation, const RectD* pageRect,
                                                RenderUsage usage, AbortCookie** cookieOut)
{
    pdf_page* page = GetPdfPage(pageNo, false, true);
    if (page == nullptr) return nullptr;
    fz_rect area{};
    fz_matrix matrix{};
    fz_irect bbox{};
    if (!RasterBox(page, zoom, rotation, pageRect, &area, &matrix, &bbox)) return nullptr;
    const int w = bbox.x1 - bbox.x0, h = bbox.y1 - bbox.y0;

    if (ChoosesGdiPlus(rasterizer, page, zoom, area)) {
        matrix = fz_concat(
            matrix, fz_translate(static_cast<float>(-bbox.x0), static_cast<float>(-bbox.y0)));
        OffscreenTarget target(w, h);
        if (!target.Ok()) return nullptr;
        const RectD normalised = ToRectD(area);
        if (!RenderPageToDC(target.dc, page, RectI{0, 0, w, h}, &matrix, 0, 0, &normalised, usage,
                            cookieOut))
            return nullptr;
        return new RenderedBitmap(target.Take(), SizeI{w, h});
    }

    // The page is drawn straight into the bits of a 24-bit DIB section, in the bitmap's order and
    // row alignment: a page of many colours is then that bitmap as it stands, with no pass
    // reordering or copying its pixels. The section comes white, the page's background.
    const size_t sampleStride = DibStride24(w);
    const BITMAPINFO sectionInfo = TopDownDib(w, h, 24);
    void* sectionBits = nullptr;
    std::unique_ptr<std::remove_pointer_t<HBITMAP>, SectionDeleter> section(
        CreateFilledDIBSection(&sectionInfo, kWhite, &sectionBits));
    if (!section || sectionBits == nullptr) return nullptr;
    fz_pixmap* pixmap =
        DrawWithMuPdf(page, area, matrix, bbox, true, static_cast<unsigned char*>(sectionBits),
                      sampleStride, usage, cookieOut);
    if (pixmap == nullptr) return nullptr;
    std::lock_guard<LibraryLock> lock(libraryLock);
    fz_context* ctx = Ctx();
    HBITMAP samplesBitmap = section.get();
    RenderedBitmap* bitmap = PixmapToRenderedBitmap(ctx, pixmap, &samplesBitmap);
    fz_drop_pixmap(ctx, pixmap);
    if (samplesBitmap == nullptr) static_cast<void>(section.release());
    return bitmap;
}

bool PdfEngineImpl::RenderPixelsWith(Rasterizer rasterizer, int pageNo, float zoom, int rotation,
                                     const RectD* pageRect, RenderUsage usage, RgbPixels* out)
{
    pdf_page* page = GetPdfPage(pageNo, false, true);
    if (page == nullptr) return false;
    fz_rect area{};
    fz_matrix matrix{};
    fz_irect bbox{};
    if (!RasterBox(page, zoom, rotation, pageRect, &area, &matrix, &bbox)) return false;
    if (ChoosesGdiPlus(rasterizer, page, zoom, area)) {
        std::unique_ptr<RenderedBitmap> bitmap(RenderBitmapWith(
            Rasterizer::GdiPlus, pageNo, zoom, rotation, pageRect, usage, nullptr));
        return bitmap && RenderedBitmapPixels(*bitmap, out);
    }
    // MuPDF draws the same levels in either colour order, so the rows take the pixels in the
    // order they are written out, and no pass follows the drawing. The white fill is the one
    // pass before it, on memory the last page used (assign keeps the capacity).
    const int w = bbox.x1 - bbox.x0, h = bbox.y1 - bbox.y0;
    const size_t stride = static_cast<size_t>(w) * kRgbComponents;
    out->rgb.assign(stride * static_cast<size_t>(h), kWhite);
    out->width = w;
    out->height = h;
    fz_pixmap* pixmap =
        DrawWithMuPdf(page, area, matrix, bbox, false, out->rgb.data(), stride, usage, nullptr);
    if (pixmap == nullptr) return false;
    std::lock_guard<LibraryLock> lock(libraryLock);
    fz_drop_pixmap(Ctx(), pixmap);
    return true;
}

bool PdfEngineImpl::RenderPageToDC(HDC hdc, pdf_page* page, RectI screenRect,
                                   const fz_matrix* matrix, float zoom, int rotation,
                                   const RectD* pageRect, RenderUsage usage,
                                   AbortCookie** cookieOut)
{
    fz_rect area{};
    {
        std::lock_guard<LibraryLock> lock(libraryLock);
        if (!AreaOf(Ctx(), page, pageRect, &area)) return false;
    }
    fz_matrix m{};
    if (matrix != nullptr) {
        m = *matrix;
    } else {
        m = RasterMatrix(zoom, rotation);
        const fz_irect bbox = fz_round_rect(fz_transform_rect(area, m));
        m = fz_concat(m, fz_translate(static_cast<float>(screenRect.x - bbox.x0),
                                      static_cast<float>(screenRect.y - bbox.y0)));
    }
    const RECT fill{screenRect.x, screenRect.y, screenRect.x + screenRect.dx,
                    screenRect.y + screenRect.dy};
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    FillRect(hdc, &fill, white);
    DeleteObject(white);

    fz_rect clip = fz_make_rect(static_cast<float>(screenRect.x), static_cast<float>(screenRect.y),
                                static_cast<float>(screenRect.x + screenRect.dx),
                                static_cast<float>(screenRect.y + screenRect.dy));
    if (pageRect != nullptr && !fz_is_empty_rect(clip))
        clip = fz_intersect_rect(clip, fz_transform_rect(area, m));
    clip = fz_rect_from_irect(fz_round_rect(clip));
    fz_device* dev = nullptr;
    {
        std::lock_guard<LibraryLock> lock(libraryLock);
        fz_context* ctx = Ctx();
        fz_device* volatile made = nullptr;
        if (!FzGuard(ctx, [&] { made = NewGdiPlusDevice(ctx, hdc, clip); })) return false;
        dev = made;
    }
    FitzAbortCookie* cookie = nullptr;
    if (cookieOut != nullptr) {
        cookie = new FitzAbortCookie();
        // The caller's render thread owner reads this slot from its own thread to abort us.
        std::atomic_ref<AbortCookie*>(*cookieOut).store(cookie);
    }
    return RunPageOnDevice(page, dev, m, usage, &clip, true, cookie);
}

bool PdfEngineImpl::RenderPage(HDC hdc, RectI screenRect, int pageNo, float zoom, int rotation,
                               const RectD* pageRect, RenderUsage usage, AbortCookie** cookieOut)
{
    pdf_page* page = GetPdfPage(pageNo, false, true);
    if (page == nullptr) return false;
    return RenderPageToDC(hdc, page, screenRect, nullptr, zoom, rotation, pageRect, usage,
                          cookieOut);
}

bool RenderedBitmapPixels(const RenderedBitmap& bmp, RgbPixels* out)
{
    const SizeI size = bmp.Size();
    BITMAPINFO info{};
    info.bmiHeader =
        BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), size.dx, -size.dy, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    std::vector<BYTE> bgrx(static_cast<size_t>(size.dx) * static_cast<size_t>(size.dy) * 4);
    HDC dc = CreateCompatibleDC(nullptr);
    const int lines = dc != nullptr ? GetDIBits(dc, bmp.GetBitmap(), 0, static_cast<UINT>(size.dy),
                                                bgrx.data(), &info, DIB_RGB_COLORS)
                                    : 0;
    if (dc != nullptr) DeleteDC(dc);
    if (lines != size.dy) return false;
    out->width = size.dx;
    out->height = size.dy;
    const size_t count = static_cast<size_t>(size.dx) * static_cast<size_t>(size.dy);
    out->rgb.resize(count * 3);
    for (size_t i = 0; i < count; ++i) {
        out->rgb[i * 3] = bgrx[i * 4 + 2];
        out->rgb[i * 3 + 1] = bgrx[i * 4 + 1];
        out->rgb[i * 3 + 2] = bgrx[i * 4];
    }
    return true;
}
