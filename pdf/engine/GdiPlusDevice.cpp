// The GDI+ page device: the draw stack, paths and pens, clips, images, shadings, pattern tiles,
// transparency layers and text outlines.
//
// MuPDF calls each callback from C and may longjmp out of its own calls: every callback catches
// C++ exceptions before returning, and every MuPDF call that may raise runs in an FzGuard body
// holding only raw pointers.
#include "pdf/engine/GdiPlusDevice.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unistd.h>
#include <unordered_map>

using namespace Gdiplus;

namespace gdiplus_device {

namespace {

// Shadings, tiles and layers are limited to this many device pixels from the origin.
constexpr float kRasterLimit = 16777216.0f;
// MuPDF's glyph cache holds glyphs up to this many pixels to the em.
constexpr float kLargestCachedGlyph = 256.0f;
// Zero-length segments stroked with round or square caps are lengthened by this many pixels.
constexpr float kDotLength = 0.01f;
// Images at most this size in both directions are checked for a single colour.
constexpr int kUniformMaxSide = 2;
// Nearest-neighbour enlargement in software only for images smaller than this on both sides.
constexpr int kSoftEnlargeMaxSide = 200;
// Software reduction only for images larger than this on both sides.
constexpr int kSoftReduceMinSide = 100;
// Bitmaps, and the surfaces they are drawn through, are limited to this many pixels on a side.
constexpr int kBitmapMaxSide = 32767;
// Blend word of a layer item: mode in the low bits, then the group's kind.
constexpr int kBlendModeMask = 15;
constexpr int kIsolated = 16;
constexpr int kKnockout = 32;

std::mutex g_gdiplusLock;
int g_gdiplusUsers = 0;
ULONG_PTR g_gdiplusToken = 0;

template <typename F> void Safely(fz_context* ctx, F&& body) noexcept
{
    try {
        body();
    } catch (const std::bad_alloc&) {
        fz_warn(ctx, "out of memory while drawing through GDI+");
    } catch (...) {
        fz_warn(ctx, "unexpected failure while drawing through GDI+");
    }
}

float Expansion(fz_matrix m)
{
    return std::sqrt(std::fabs(m.a * m.d - m.b * m.c));
}

Matrix ToGdi(fz_matrix m)
{
    return Matrix(m.a, m.b, m.c, m.d, m.e, m.f);
}

// ---------------------------------------------------------------------------------------------
// The draw stack

struct DrawStackItem {
    DrawStackItem(float alpha, DrawStackItem* previous) : alpha(alpha), prev(previous) {}
    Region savedClip;
    float alpha;
    float layerAlpha = 1.0f;
    std::unique_ptr<Graphics> savedGraphics;
    std::unique_ptr<Bitmap> layer;
    std::unique_ptr<Bitmap> mask;
    Rect bounds{0, 0, 0, 0};
    bool luminosity = false;
    bool flattened = false; // the page's first group, now white-backed and still open
    int blend = 0;
    float xstep = 0, ystep = 0;
    int tx0 = 0, ty0 = 0, tx1 = 0, ty1 = 0;
    fz_matrix tileMatrix = fz_identity;
    // On a target that keeps vectors the layer is a group of the target's own, masked by the
    // group's soft mask (made at EndMask) or by `mask` on the image's square under `maskPlace`.
    bool vectorGroup = false;
    bool vectorMasked = false;
    fz_matrix maskPlace = fz_identity;
    DrawStackItem* prev;
};

struct GlyphKey {
    const fz_font* font;
    int gid;
    bool operator==(const GlyphKey& o) const { return font == o.font && gid == o.gid; }
};
struct GlyphKeyHash {
    size_t operator()(const GlyphKey& k) const
    {
        return std::hash<const void*>()(k.font) ^ (static_cast<size_t>(k.gid) * 0x9E3779B1u);
    }
};

struct GdiplusDrawState {
    DrawStackItem* top = nullptr;
    fz_context* ctx = nullptr;
    std::unique_ptr<Graphics> graphics;
    // Glyph outlines in glyph space (one em = 1), kept for the device's life.
    std::unordered_map<GlyphKey, fz_path*, GlyphKeyHash> glyphs;
    // GDI+ collections of the fonts met, empty when a font would not load (each key holds a
    // reference on its font), and the files their programs were written to.
    std::unordered_map<fz_font*, std::unique_ptr<PrivateFontCollection>> collections;
    std::vector<std::string> fontFiles;
    bool type3ColorSet = false;
    float type3Color[3] = {0, 0, 0};
    bool flattenFirstGroup = false;
    bool drawn = false;
    // Something of the page could not be drawn (a layer or a picture that could not be made):
    // closing the device fails, so that the page is never taken as whole without it.
    bool failed = false;
    fz_device* dev = nullptr;
};

struct GdiplusDevice {
    fz_device base;
    GdiplusDrawState* state;
};

GdiplusDrawState& StateOf(fz_device* dev)
{
    return *reinterpret_cast<GdiplusDevice*>(dev)->state;
}

// A device call that could not finish (no memory for a path, a brush, a picture) dropped part of
// the page: the device fails as it closes, and the page goes on to its next route, never taken
// as whole without it.
template <typename F> void Safely(fz_context* ctx, fz_device* dev, F&& body) noexcept
{
    bool finished = false;
    Safely(ctx, [&] {
        body();
        finished = true;
    });
    GdiplusDrawState* s = reinterpret_cast<GdiplusDevice*>(dev)->state;
    if (!finished && s != nullptr) s->failed = true;
}

void PrepareGraphics(Graphics& g)
{
    g.SetPageUnit(UnitPoint);
    g.SetPageScale(72.0f / g.GetDpiY());
    g.SetCompositingMode(CompositingModeSourceOver);
    g.SetInterpolationMode(InterpolationModeHighQualityBicubic);
    g.SetSmoothingMode(SmoothingModeHighQuality);
    g.SetPixelOffsetMode(PixelOffsetModeHalf);
    g.SetTextRenderingHint(TextRenderingHintAntiAlias);
}

RectF ClipBounds(const Graphics& g)
{
    RectF r{0, 0, 0, 0};
    g.GetClipBounds(&r);
    return r;
}

fz_irect RoundOut(fz_rect r)
{
    auto lo = [](float v) {
        return static_cast<int>(std::clamp(std::floor(v), -kRasterLimit, kRasterLimit));
    };
    auto hi = [](float v) {
        return static_cast<int>(std::clamp(std::ceil(v), -kRasterLimit, kRasterLimit));
    };
    return fz_irect{lo(r.x0), lo(r.y0), hi(r.x1), hi(r.y1)};
}

// A prepared Graphics drawing in device coordinates into a layer whose top-left pixel is (x, y).
std::unique_ptr<Graphics> LayerGraphics(Bitmap* layer, const Rect& bounds, bool clip = true)
{
    auto g = std::make_unique<Graphics>(static_cast<Image*>(layer));
    PrepareGraphics(*g);
    g->TranslateTransform(static_cast<REAL>(-bounds.X), static_cast<REAL>(-bounds.Y));
    if (clip)
        g->SetClip(RectF{static_cast<REAL>(bounds.X), static_cast<REAL>(bounds.Y),
                         static_cast<REAL>(bounds.Width), static_cast<REAL>(bounds.Height)});
    return g;
}

std::unique_ptr<Bitmap> NewLayerBitmap(int w, int h)
{
    auto b = std::make_unique<Bitmap>(std::max(w, 1), std::max(h, 1), PixelFormat32bppPARGB);
    if (b->GetLastStatus() != Ok) return nullptr;
    return b;
}

ImageAttributes AlphaImageAttributes(float alpha)
{
    ImageAttributes attributes;
    if (alpha != 1.0f) {
        ColorMatrix m{};
        for (int i = 0; i < 5; ++i)
            m.m[i][i] = 1.0f;
        m.m[3][3] = alpha;
        attributes.SetColorMatrix(&m, ColorMatrixFlagsDefault, ColorAdjustTypeBitmap);
    }
    attributes.SetWrapMode(WrapModeClamp);
    return attributes;
}

// ---------------------------------------------------------------------------------------------
// Colours and pens

bool ToRgb(fz_context* ctx, fz_colorspace* cs, const float* color, float rgb[3])
{
    rgb[0] = rgb[1] = rgb[2] = 0;
    if (cs == nullptr || color == nullptr) return false;
    return FzGuard(ctx, [&] {
        fz_convert_color(ctx, cs, color, fz_device_rgb(ctx), rgb, nullptr, fz_default_color_params);
    });
}

BYTE Byte(float v)
{
    return static_cast<BYTE>(std::clamp(v, 0.0f, 1.0f) * 255.0f);
}

Color MakeColor(GdiplusDrawState& s, fz_colorspace* cs, const float* color, float alpha)
{
    float rgb[3] = {0, 0, 0};
    if (s.type3ColorSet)
        std::copy(s.type3Color, s.type3Color + 3, rgb);
    else
        ToRgb(s.ctx, cs, color, rgb);
    return Color(Byte(alpha * s.top->alpha), Byte(rgb[0]), Byte(rgb[1]), Byte(rgb[2]));
}

std::unique_ptr<Pen> MakeStrokePen(const Color& color, fz_matrix ctm, const fz_stroke_state& st)
{
    const float s = Expansion(ctm);
    auto pen = std::make_unique<Pen>(color, s * st.linewidth);
    pen->SetUnit(UnitWorld);
    if (s > 0) {
        Matrix t(ctm.a / s, ctm.b / s, ctm.c / s, ctm.d / s, 0, 0);
        pen->SetTransform(&t);
    }
    pen->SetMiterLimit(st.miterlimit);
    auto cap = [](fz_linecap c) {
        switch (c) {
        case FZ_LINECAP_ROUND: return LineCapRound;
        case FZ_LINECAP_SQUARE: return LineCapSquare;
        case FZ_LINECAP_TRIANGLE: return LineCapTriangle;
        default: return LineCapFlat;
        }
    };
    const int dashCap = st.dash_cap == FZ_LINECAP_ROUND      ? DashCapRound
                        : st.dash_cap == FZ_LINECAP_TRIANGLE ? DashCapTriangle
                                                             : DashCapFlat;
    pen->SetLineCap(cap(st.start_cap), cap(st.end_cap), dashCap);
    switch (st.linejoin) {
    case FZ_LINEJOIN_ROUND: pen->SetLineJoin(LineJoinRound); break;
    case FZ_LINEJOIN_BEVEL: pen->SetLineJoin(LineJoinBevel); break;
    case FZ_LINEJOIN_MITER_XPS: pen->SetLineJoin(LineJoinMiter); break;
    default: pen->SetLineJoin(LineJoinMiterClipped); break;
    }
    bool invisible = false;
    std::vector<float> dashes = DashPattern(st, s, &invisible);
    if (!dashes.empty()) {
        pen->SetDashPattern(dashes.data(), static_cast<INT>(dashes.size()));
        const float width = st.linewidth > 0 ? st.linewidth : (s > 0 ? 1.0f / s : 1.0f);
        pen->SetDashOffset(st.dash_phase / width);
    }
    if (invisible) pen->SetColor(Color(0x00FFFFFF));
    return pen;
}

} // namespace

std::vector<float> DashPattern(const fz_stroke_state& st, float scale, bool* invisible)
{
    *invisible = false;
    std::vector<float> out;
    if (st.dash_len <= 0) return out;
    // A hairline's pen is one device pixel whatever the scale: dashes are measured against it.
    const float width = st.linewidth > 0 ? st.linewidth : (scale > 0 ? 1.0f / scale : 1.0f);
    const bool capped = st.dash_cap != FZ_LINECAP_BUTT;
    float total = 0;
    for (int i = 0; i < st.dash_len; ++i) {
        total += st.dash_list[i];
        float v = st.dash_list[i] / width;
        if (capped) v += (i % 2 == 0) ? 1.0f : -1.0f;
        // GDI+ refuses empty dashes; a capped dash is never empty, so a dot keeps its spacing.
        if (v == 0 && (!capped || i % 2 == 0)) v = 0.1f;
        out.push_back(v);
    }
    if (out.size() % 2 != 0) out.push_back(out.back());
    if (total == 0) *invisible = true;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Paths

namespace {

struct PathCommand {
    char op;
    fz_point p[3];
};

struct PathCollector {
    std::vector<PathCommand> commands;
    bool failed = false;
    void Add(PathCommand c) noexcept
    {
        try {
            commands.push_back(c);
        } catch (...) {
            failed = true;
        }
    }
};

const fz_path_walker kCollectWalker = {
    [](fz_context*, void* arg, float x, float y) {
        static_cast<PathCollector*>(arg)->Add({'M', {{x, y}, {}, {}}});
    },
    [](fz_context*, void* arg, float x, float y) {
        static_cast<PathCollector*>(arg)->Add({'L', {{x, y}, {}, {}}});
    },
    [](fz_context*, void* arg, float x1, float y1, float x2, float y2, float x3, float y3) {
        static_cast<PathCollector*>(arg)->Add({'C', {{x1, y1}, {x2, y2}, {x3, y3}}});
    },
    [](fz_context*, void* arg) {
        static_cast<PathCollector*>(arg)->Add({'Z', {}});
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

std::unique_ptr<GraphicsPath> ConvertPath(fz_context* ctx, const fz_path* path, fz_matrix ctm,
                                          bool lengthen, bool evenOdd)
{
    PathCollector collected;
    if (path != nullptr) {
        PathCollector* c = &collected;
        FzGuard(ctx, [&] { fz_walk_path(ctx, path, &kCollectWalker, c); });
    }
    const std::vector<PathCommand>& cmds = collected.commands;
    std::vector<PointF> points;
    std::vector<BYTE> types;
    points.reserve(cmds.size() * 3);
    types.reserve(cmds.size() * 3);
    const float det = Expansion(ctm);
    const float dot = det > 0 ? kDotLength / det : 0;
    fz_point start{0, 0};
    for (size_t i = 0; i < cmds.size(); ++i) {
        const PathCommand& c = cmds[i];
        const char next = i + 1 < cmds.size() ? cmds[i + 1].op : 0;
        switch (c.op) {
        case 'M':
            start = c.p[0];
            if (next == 'Z') {
                ++i; // a lone point closed on itself adds nothing
            } else if (next != 0 && next != 'M') {
                points.push_back({c.p[0].x, c.p[0].y});
                types.push_back(PathPointTypeStart);
            }
            break;
        case 'L': {
            PointF p{c.p[0].x, c.p[0].y};
            if (lengthen && !points.empty() && points.back().X == p.X && points.back().Y == p.Y)
                p.X += dot;
            points.push_back(p);
            types.push_back(PathPointTypeLine);
            break;
        }
        case 'C':
            for (const fz_point& q : c.p) {
                points.push_back({q.x, q.y});
                types.push_back(PathPointTypeBezier);
            }
            break;
        case 'Z':
            if (!types.empty()) types.back() |= PathPointTypeCloseSubpath;
            if (next != 0 && next != 'M' && next != 'Z') {
                points.push_back({start.x, start.y});
                types.push_back(PathPointTypeStart);
            }
            break;
        default: break;
        }
    }
    // Clamp to what GDI+ can draw, measured in user space.
    const fz_rect limit = fz_transform_rect(
        fz_make_rect(-kCoordinateLimit, -kCoordinateLimit, kCoordinateLimit, kCoordinateLimit),
        fz_invert_matrix(ctm));
    for (PointF& p : points) {
        p.X = std::clamp(p.X, limit.x0, limit.x1);
        p.Y = std::clamp(p.Y, limit.y0, limit.y1);
    }
    auto out =
        std::make_unique<GraphicsPath>(points.data(), types.data(), static_cast<INT>(points.size()),
                                       evenOdd ? FillModeAlternate : FillModeWinding);
    Matrix m = ToGdi(ctm);
    out->Transform(&m);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Clip stack and layers

namespace {

void PushClipRegion(GdiplusDrawState& s, const Region& region, float m)
{
    auto* item = new DrawStackItem(m * s.top->alpha, s.top);
    s.graphics->GetClip(&item->savedClip);
    s.graphics->SetClip(&region, CombineModeIntersect);
    s.top = item;
    s.drawn = true;
}

void PushClipPath(GdiplusDrawState& s, const GraphicsPath& path, float m)
{
    if (path.GetPointCount() > 0) {
        Region region(&path);
        PushClipRegion(s, region, m);
    } else {
        Region region(Rect{0, 0, 0, 0});
        PushClipRegion(s, region, m);
    }
}

// Premultiplied 0xAARRGGBB pixels of a bitmap as its Graphics sees them, live drawing included.
struct SurfacePixels {
    uint32_t* data = nullptr;
    int stride = 0; // in pixels
    int width = 0;
    int height = 0;
    Bitmap* bitmap = nullptr;
    uint32_t& At(int x, int y) { return data[static_cast<ptrdiff_t>(y) * stride + x]; }
    void Changed() { bitmap->NativePixelsChanged(); }
};

bool PixelsOf(Bitmap* bitmap, SurfacePixels* out)
{
    Image::NativePixels pixels;
    if (bitmap == nullptr || !bitmap->GetNativePixels(&pixels)) return false;
    out->bitmap = bitmap;
    out->data = pixels.data;
    out->stride = pixels.stride;
    out->width = pixels.width;
    out->height = pixels.height;
    return true;
}

void Unpremultiply(uint32_t p, unsigned char rgb[3], int* a)
{
    *a = static_cast<int>(p >> 24);
    for (int i = 0; i < 3; ++i) {
        const int c = static_cast<int>((p >> (16 - 8 * i)) & 0xFF);
        rgb[i] = *a == 0 ? 0 : static_cast<unsigned char>(std::min(255, (c * 255 + *a / 2) / *a));
    }
}

uint32_t Premultiply(const unsigned char rgb[3], int a)
{
    uint32_t p = static_cast<uint32_t>(a) << 24;
    for (int i = 0; i < 3; ++i)
        p |= static_cast<uint32_t>((rgb[i] * a + 127) / 255) << (16 - 8 * i);
    return p;
}

void PushLayer(GdiplusDrawState& s, fz_pixmap* maskPixmap, fz_matrix m);
std::unique_ptr<Bitmap> PixmapBitmap(fz_context* ctx, fz_pixmap* pix);
void DrawPixmap(GdiplusDrawState& s, fz_pixmap* pixmap, fz_matrix m, float alpha, Graphics* target);

void ApplySoftMask(Bitmap* layer, Bitmap* mask, bool luminosity)
{
    SurfacePixels l, k;
    if (!PixelsOf(layer, &l) || !PixelsOf(mask, &k)) return;
    const int w = std::min(l.width, k.width), h = std::min(l.height, k.height);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t mp = k.At(x, y);
            int m;
            if (luminosity) {
                unsigned char rgb[3];
                int a;
                Unpremultiply(mp, rgb, &a);
                // MuPDF's own DeviceRGB to DeviceGray weights.
                const float g = (rgb[0] * 0.3f + rgb[1] * 0.59f + rgb[2] * 0.11f) / 255.0f;
                m = static_cast<int>(255 * g * a / 255);
            } else {
                m = static_cast<int>(mp >> 24);
            }
            uint32_t& p = l.At(x, y);
            // Scaling premultiplied pixels scales their alpha and keeps their colour.
            uint32_t out = 0;
            for (int sh = 0; sh < 32; sh += 8)
                out |= ((((p >> sh) & 0xFF) * static_cast<uint32_t>(m)) / 255) << sh;
            p = out;
        }
    }
    l.Changed();
}

// Blends the source rectangle of s onto the backdrop rectangle of b, writing into one of them.
void BlendLayerPixels(Bitmap* src, const Rect& rs, Bitmap* backdrop, const Rect& rb, int mode,
                      bool intoLayer)
{
    SurfacePixels S, B;
    if (!PixelsOf(src, &S) || !PixelsOf(backdrop, &B)) return;
    for (int y = 0; y < rs.Height; ++y) {
        const int sy = rs.Y + y, by = rb.Y + y;
        if (sy < 0 || sy >= S.height || by < 0 || by >= B.height) continue;
        for (int x = 0; x < rs.Width; ++x) {
            const int sx = rs.X + x, bx = rb.X + x;
            if (sx < 0 || sx >= S.width || bx < 0 || bx >= B.width) continue;
            unsigned char cs[3], cb[3], bl[3], res[3];
            int as, ab;
            Unpremultiply(S.At(sx, sy), cs, &as);
            Unpremultiply(B.At(bx, by), cb, &ab);
            if (ab == 0) continue;
            int ar = 255 - ((255 - as) * (255 - ab)) / 255;
            if (intoLayer) ar = std::min(ar, as);
            if (ar != 0) {
                BlendPixel(mode, cb, cs, bl);
                const double v = static_cast<double>(as) / ar;
                for (int i = 0; i < 3; ++i) {
                    const double c =
                        ((ab * bl[i] + (255 - ab) * cs[i]) * v / 255.0) + cb[i] * (1 - v);
                    res[i] = static_cast<unsigned char>(std::clamp(c, 0.0, 255.0));
                }
            } else {
                res[0] = res[1] = res[2] = 0;
            }
            (intoLayer ? S.At(sx, sy) : B.At(bx, by)) = Premultiply(res, ar);
        }
    }
    (intoLayer ? S : B).Changed();
}

DrawStackItem* LayerBelow(DrawStackItem* item)
{
    for (DrawStackItem* p = item->prev; p != nullptr; p = p->prev)
        if (p->layer) return p;
    return nullptr;
}

std::unique_ptr<Bitmap> FlattenBackdrop(DrawStackItem* item, const Rect& r)
{
    DrawStackItem* below = LayerBelow(item);
    const Rect own{r.X - item->bounds.X, r.Y - item->bounds.Y, r.Width, r.Height};
    if (below != nullptr && (item->blend & kIsolated) == 0) {
        std::unique_ptr<Bitmap> b = FlattenBackdrop(below, r);
        if (!b || (item->blend & kKnockout) != 0) return b;
        BlendLayerPixels(item->layer.get(), own, b.get(), Rect{0, 0, r.Width, r.Height},
                         item->blend & kBlendModeMask, false);
        return b;
    }
    std::unique_ptr<Bitmap> b = NewLayerBitmap(r.Width, r.Height);
    if (!b || (item->blend & kKnockout) != 0) return b;
    SurfacePixels from, to;
    if (!PixelsOf(item->layer.get(), &from) || !PixelsOf(b.get(), &to)) return nullptr;
    for (int y = 0; y < r.Height; ++y)
        for (int x = 0; x < r.Width; ++x) {
            const int fx = own.X + x, fy = own.Y + y;
            if (fx >= 0 && fy >= 0 && fx < from.width && fy < from.height)
                to.At(x, y) = from.At(fx, fy);
        }
    to.Changed();
    return b;
}

void BlendWithBackdrop(GdiplusDrawState& s, DrawStackItem* item)
{
    DrawStackItem* backdrop = LayerBelow(item);
    if (backdrop == nullptr) {
        fz_warn(s.ctx, "background stack item required for blending");
        return;
    }
    int left = item->bounds.X, topY = item->bounds.Y;
    int right = item->bounds.X + item->bounds.Width, bottom = item->bounds.Y + item->bounds.Height;
    for (DrawStackItem* p = backdrop; p != nullptr; p = p->prev) {
        if (!p->layer) continue;
        left = std::max(left, p->bounds.X);
        topY = std::max(topY, p->bounds.Y);
        right = std::min(right, p->bounds.X + p->bounds.Width);
        bottom = std::min(bottom, p->bounds.Y + p->bounds.Height);
    }
    if (right <= left || bottom <= topY) return;
    const Rect r{left, topY, right - left, bottom - topY};
    std::unique_ptr<Bitmap> b = FlattenBackdrop(backdrop, r);
    if (!b) {
        fz_warn(s.ctx, "OOM while flatting blend backdrop");
        s.failed = true;
        return;
    }
    BlendLayerPixels(item->layer.get(),
                     Rect{r.X - item->bounds.X, r.Y - item->bounds.Y, r.Width, r.Height}, b.get(),
                     Rect{0, 0, r.Width, r.Height}, item->blend & kBlendModeMask, true);
}

void FlattenFirstGroup(GdiplusDrawState& s, DrawStackItem* item)
{
    const Rect& b = item->bounds;
    std::unique_ptr<Bitmap> white = NewLayerBitmap(b.Width, b.Height);
    if (!white) {
        s.failed = true;
        return;
    }
    s.graphics.reset(); // the layer's pixels are complete
    s.graphics = LayerGraphics(white.get(), b);
    s.graphics->Clear(Color(0xFFFFFFFF));
    s.graphics->DrawImage(item->layer.get(), b, 0, 0, b.Width, b.Height, UnitPixel);
    item->layer = std::move(white);
}

// The three corners of the unit square under m, as DrawImage takes them.
void SquareCorners(fz_matrix m, PointF dest[3])
{
    const fz_point p0 = fz_transform_point_xy(0, 0, m), p1 = fz_transform_point_xy(1, 0, m),
                   p2 = fz_transform_point_xy(0, 1, m);
    dest[0] = {p0.x, p0.y};
    dest[1] = {p1.x, p1.y};
    dest[2] = {p2.x, p2.y};
}

// MuPDF's blend modes are numbered as the Graphics' group blend modes.
static_assert(static_cast<int>(FZ_BLEND_MULTIPLY) == static_cast<int>(GroupBlendMultiply) &&
              static_cast<int>(FZ_BLEND_EXCLUSION) == static_cast<int>(GroupBlendExclusion) &&
              static_cast<int>(FZ_BLEND_HUE) == static_cast<int>(GroupBlendHue) &&
              static_cast<int>(FZ_BLEND_LUMINOSITY) == static_cast<int>(GroupBlendLuminosity));

// Composites a group of the target's own; a group that cannot be ended as asked fails the page.
void EndVectorGroup(GdiplusDrawState& s, DrawStackItem* item)
{
    Status masking = Ok;
    if (item->mask) {
        PointF dest[3];
        SquareCorners(item->maskPlace, dest);
        masking = s.graphics->SetGroupMask(item->mask.get(), dest, 3);
    }
    // Ended even without its mask, so that what follows is not drawn into it.
    const BOOL masked = masking == Ok && (item->mask || item->vectorMasked);
    const auto mode = static_cast<GroupBlendMode>(item->blend & kBlendModeMask);
    if (s.graphics->EndGroup(item->layerAlpha, mode, masked) != Ok || masking != Ok) {
        fz_warn(s.ctx, "a group could not be drawn on the printer's page");
        s.failed = true;
    }
}

void PopStackItem(GdiplusDrawState& s)
{
    DrawStackItem* item = s.top;
    if (item == nullptr || item->prev == nullptr) return;
    if (s.flattenFirstGroup && item->prev->prev == nullptr && item->layer && !item->flattened) {
        FlattenFirstGroup(s, item);
        item->flattened = true;
        return;
    }
    std::unique_ptr<DrawStackItem> owned(item);
    if (item->vectorGroup) {
        EndVectorGroup(s, item);
    } else if (item->layer) {
        s.graphics = std::move(item->savedGraphics); // the layer's own Graphics goes
        if (item->mask) ApplySoftMask(item->layer.get(), item->mask.get(), item->luminosity);
        if ((item->blend & kBlendModeMask) != 0) BlendWithBackdrop(s, item);
        ImageAttributes attributes = AlphaImageAttributes(item->layerAlpha);
        s.graphics->DrawImage(item->layer.get(), item->bounds, 0, 0, item->bounds.Width,
                              item->bounds.Height, UnitPixel, &attributes);
    } else if (item->savedGraphics) {
        s.graphics = std::move(item->savedGraphics);
    }
    s.graphics->SetClip(&item->savedClip, CombineModeReplace);
    s.top = item->prev;
}

// A clip to the unit square under m.
void PushSquareClip(GdiplusDrawState& s, fz_matrix m)
{
    Region region(Rect{0, 0, 1, 1});
    Matrix t = ToGdi(m);
    region.Transform(&t);
    PushClipRegion(s, region, 1.0f);
}

// On a target that keeps vectors a layer is a group of the target's own: what it holds stays
// shapes, text and pictures as they are, and the page description composites them.
void PushVectorGroup(GdiplusDrawState& s, DrawStackItem* item, fz_pixmap* maskPixmap, fz_matrix m)
{
    if (maskPixmap != nullptr) {
        try {
            item->mask = PixmapBitmap(s.ctx, maskPixmap);
        } catch (const std::bad_alloc&) {
            item->mask.reset();
        }
        item->maskPlace = m;
        if (!item->mask) {
            fz_warn(s.ctx, "no memory for a %d x %d mask", maskPixmap->w, maskPixmap->h);
            s.failed = true;
            return;
        }
    }
    if (s.graphics->BeginGroup() != Ok) {
        fz_warn(s.ctx, "no group could be made on the printer's page");
        item->mask.reset();
        s.failed = true;
        return;
    }
    item->vectorGroup = true;
}

void PushLayer(GdiplusDrawState& s, fz_pixmap* maskPixmap, fz_matrix m)
{
    PushSquareClip(s, m);
    DrawStackItem* item = s.top;
    item->layerAlpha = item->alpha;
    item->alpha = 1.0f;
    if (s.graphics->KeepsGlyphs()) {
        PushVectorGroup(s, item, maskPixmap, m);
        return;
    }
    const RectF cb = ClipBounds(*s.graphics);
    const float x = std::clamp(std::floor(cb.X), -kRasterLimit, kRasterLimit);
    const float y = std::clamp(std::floor(cb.Y), -kRasterLimit, kRasterLimit);
    const float w = std::clamp(std::ceil(cb.Width) + 1, 1.0f, kRasterLimit);
    const float h = std::clamp(std::ceil(cb.Height) + 1, 1.0f, kRasterLimit);
    item->bounds =
        Rect{static_cast<INT>(x), static_cast<INT>(y), static_cast<INT>(w), static_cast<INT>(h)};
    item->layer = NewLayerBitmap(item->bounds.Width, item->bounds.Height);
    if (!item->layer) {
        fz_warn(s.ctx, "no memory for a %d x %d layer", item->bounds.Width, item->bounds.Height);
        s.failed = true;
        return; // the content goes straight to the level below, which no longer shows the page
    }
    item->savedGraphics = std::move(s.graphics);
    s.graphics = LayerGraphics(item->layer.get(), item->bounds);
    if (maskPixmap != nullptr) {
        item->mask = NewLayerBitmap(item->bounds.Width, item->bounds.Height);
        if (item->mask) {
            std::unique_ptr<Graphics> g = LayerGraphics(item->mask.get(), item->bounds, false);
            DrawPixmap(s, maskPixmap, m, 1.0f, g.get());
        } else {
            s.failed = true;
        }
    }
}

// The area of a group or mask, the clip's bounds for an infinite one.
fz_rect LayerArea(GdiplusDrawState& s, fz_rect area)
{
    // MuPDF's infinite rectangle: inverted in older releases, huge now.
    if (area.x0 > area.x1 || area.y0 > area.y1 || fz_is_infinite_rect(area)) {
        const RectF cb = ClipBounds(*s.graphics);
        area = fz_make_rect(cb.X, cb.Y, cb.X + cb.Width, cb.Y + cb.Height);
    }
    return area;
}

fz_matrix AreaSquare(fz_rect area)
{
    return fz_make_matrix(area.x1 - area.x0, 0, 0, area.y1 - area.y0, area.x0, area.y0);
}

void BeginMaskLayer(GdiplusDrawState& s, fz_rect area, bool luminosity, const float rgb[3])
{
    area = LayerArea(s, area);
    PushLayer(s, nullptr, AreaSquare(area));
    // A group of the target's own starts empty, whose luminosity is a black backdrop's: only
    // another backdrop is painted, so that the mask is gathered only where it shows anything.
    const bool blackOnVectors = s.top->vectorGroup && rgb[0] == 0 && rgb[1] == 0 && rgb[2] == 0;
    if (luminosity && !blackOnVectors) {
        SolidBrush brush(Color(255, Byte(rgb[0]), Byte(rgb[1]), Byte(rgb[2])));
        s.graphics->FillRectangle(&brush, area.x0, area.y0, area.x1 - area.x0, area.y1 - area.y0);
    }
    s.top->luminosity = luminosity;
    s.top->blend = kIsolated | kKnockout;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Blend functions on 8-bit straight RGB

namespace {

int Lum(const int c[3])
{
    return (c[0] * 77 + c[1] * 151 + c[2] * 28 + 128) >> 8;
}

void ClipColor(int c[3])
{
    const int l = Lum(c);
    const int n = std::min({c[0], c[1], c[2]});
    const int x = std::max({c[0], c[1], c[2]});
    for (int i = 0; i < 3; ++i) {
        if (n < 0 && l != n) c[i] = l + (c[i] - l) * l / (l - n);
        if (x > 255 && x != l) c[i] = l + (c[i] - l) * (255 - l) / (x - l);
    }
}

void SetLum(const int c[3], int l, int out[3])
{
    const int d = l - Lum(c);
    for (int i = 0; i < 3; ++i)
        out[i] = c[i] + d;
    ClipColor(out);
}

void SetSat(const int c[3], int s, int out[3])
{
    const int mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
    for (int i = 0; i < 3; ++i)
        out[i] = mx > mn ? (c[i] - mn) * s / (mx - mn) : 0;
}

int Sat(const int c[3])
{
    return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
}

int Separable(int mode, int b, int s)
{
    switch (mode) {
    case FZ_BLEND_MULTIPLY: return b * s / 255;
    case FZ_BLEND_SCREEN: return b + s - b * s / 255;
    case FZ_BLEND_OVERLAY: return Separable(FZ_BLEND_HARD_LIGHT, s, b);
    case FZ_BLEND_DARKEN: return std::min(b, s);
    case FZ_BLEND_LIGHTEN: return std::max(b, s);
    case FZ_BLEND_COLOR_DODGE:
        if (b == 0) return 0;
        return b >= 255 - s ? 255 : std::min(255, b * 255 / (255 - s));
    case FZ_BLEND_COLOR_BURN:
        if (b == 255) return 255;
        return 255 - b >= s ? 0 : 255 - std::min(255, (255 - b) * 255 / s);
    case FZ_BLEND_HARD_LIGHT:
        return s <= 127 ? b * 2 * s / 255 : 255 - (255 - b) * (255 - (2 * s - 255)) / 255;
    case FZ_BLEND_SOFT_LIGHT: {
        const double cb = b / 255.0, cs = s / 255.0;
        double r;
        if (cs <= 0.5) {
            r = cb - (1 - 2 * cs) * cb * (1 - cb);
        } else {
            const double d = cb <= 0.25 ? ((16 * cb - 12) * cb + 4) * cb : std::sqrt(cb);
            r = cb + (2 * cs - 1) * (d - cb);
        }
        return static_cast<int>(r * 255 + 0.5);
    }
    case FZ_BLEND_DIFFERENCE: return std::abs(b - s);
    case FZ_BLEND_EXCLUSION: return b + s - 2 * b * s / 255;
    default: return s;
    }
}

} // namespace

void BlendPixel(int mode, const unsigned char backdrop[3], const unsigned char source[3],
                unsigned char out[3])
{
    const int b[3] = {backdrop[0], backdrop[1], backdrop[2]};
    const int s[3] = {source[0], source[1], source[2]};
    int r[3];
    int t[3];
    switch (mode) {
    case FZ_BLEND_HUE:
        SetSat(s, Sat(b), t);
        SetLum(t, Lum(b), r);
        break;
    case FZ_BLEND_SATURATION:
        SetSat(b, Sat(s), t);
        SetLum(t, Lum(b), r);
        break;
    case FZ_BLEND_COLOR: SetLum(s, Lum(b), r); break;
    case FZ_BLEND_LUMINOSITY: SetLum(b, Lum(s), r); break;
    default:
        for (int i = 0; i < 3; ++i)
            r[i] = Separable(mode, b[i], s[i]);
        break;
    }
    for (int i = 0; i < 3; ++i)
        out[i] = static_cast<unsigned char>(std::clamp(r[i], 0, 255));
}

// ---------------------------------------------------------------------------------------------
// Images

namespace {

// Only the interpolation flag: the others say who frees the samples.
void CopyInterpolateFlag(const fz_pixmap* from, fz_pixmap* to)
{
    to->flags = static_cast<unsigned char>((to->flags & ~FZ_PIXMAP_FLAG_INTERPOLATE) |
                                           (from->flags & FZ_PIXMAP_FLAG_INTERPOLATE));
}

} // namespace

PixmapRoute ChoosePixmapRoute(const fz_pixmap* pix, fz_matrix m, bool dontInterpolate)
{
    const int w = pix->w, h = pix->h;
    if (w <= kUniformMaxSide && h <= kUniformMaxSide && pix->colorspace != nullptr) {
        const size_t bytes = static_cast<size_t>(pix->n);
        bool same = true;
        for (int y = 0; y < h && same; ++y)
            for (int x = 0; x < w && same; ++x)
                same = std::memcmp(pix->samples, pix->samples + y * pix->stride + x * bytes,
                                   bytes) == 0;
        if (same) return PixmapRoute::Uniform;
    }
    const float dw = std::hypot(m.a, m.b), dh = std::hypot(m.c, m.d);
    const float scale =
        std::hypot(dw, dh) / std::hypot(static_cast<float>(w), static_cast<float>(h));
    const bool reduced = w > dw && h > dh;
    const bool slightlyEnlarged = w < dw && dw < 2 * w && h < dh && dh < 2 * h;
    const bool smooth = reduced || (slightlyEnlarged && !dontInterpolate);
    const bool rectilinear = fz_is_rectilinear(m) != 0;
    const bool interpolate = (pix->flags & FZ_PIXMAP_FLAG_INTERPOLATE) != 0;
    if (!interpolate && !smooth)
        return scale > 1 && std::max(w, h) < kSoftEnlargeMaxSide && rectilinear
                   ? PixmapRoute::NearestEnlarged
                   : PixmapRoute::Nearest;
    return scale < 1 && std::min(w, h) > kSoftReduceMinSide && pix->alpha == 0 && rectilinear
               ? PixmapRoute::SoftwareReduced
               : PixmapRoute::Smooth;
}

fz_pixmap* ScalePixmapAreaAverage(fz_context* ctx, const fz_pixmap* src, int w, int h)
{
    if (src == nullptr || w <= 0 || h <= 0 || src->w <= 0 || src->h <= 0) return nullptr;
    const int n = src->n;
    // Each destination pixel averages the source area it covers, partial pixels by their share.
    const double fx = static_cast<double>(src->w) / w, fy = static_cast<double>(src->h) / h;
    // The sums first: nothing may throw once the pixmap is made.
    std::vector<double> acc(static_cast<size_t>(w) * n);
    fz_pixmap* dst = nullptr;
    fz_pixmap** out = &dst;
    if (!FzGuard(ctx,
                 [&] { *out = fz_new_pixmap(ctx, src->colorspace, w, h, nullptr, src->alpha); }))
        return nullptr;
    for (int dy = 0; dy < h; ++dy) {
        std::fill(acc.begin(), acc.end(), 0.0);
        const double y0 = dy * fy, y1 = (dy + 1) * fy;
        for (int sy = static_cast<int>(y0); sy < src->h && sy < y1; ++sy) {
            const double wy = std::min<double>(y1, sy + 1) - std::max<double>(y0, sy);
            if (wy <= 0) continue;
            const unsigned char* s = src->samples + sy * src->stride;
            for (int dx = 0; dx < w; ++dx) {
                const double x0 = dx * fx, x1 = (dx + 1) * fx;
                for (int sx = static_cast<int>(x0); sx < src->w && sx < x1; ++sx) {
                    const double wx = std::min<double>(x1, sx + 1) - std::max<double>(x0, sx);
                    if (wx <= 0) continue;
                    for (int k = 0; k < n; ++k)
                        acc[static_cast<size_t>(dx) * n + k] += s[sx * n + k] * wx * wy;
                }
            }
        }
        unsigned char* d = dst->samples + dy * dst->stride;
        const double area = fx * fy;
        for (size_t i = 0; i < acc.size(); ++i)
            d[i] = static_cast<unsigned char>(std::clamp(acc[i] / area + 0.5, 0.0, 255.0));
    }
    CopyInterpolateFlag(src, dst);
    return dst;
}

namespace {

fz_pixmap* ScalePixmapNearest(fz_context* ctx, const fz_pixmap* src, int w, int h)
{
    fz_pixmap* dst = nullptr;
    fz_pixmap** out = &dst;
    if (w <= 0 || h <= 0 || !FzGuard(ctx, [&] {
            *out = fz_new_pixmap(ctx, src->colorspace, w, h, nullptr, src->alpha);
        }))
        return nullptr;
    const int64_t sx = (static_cast<int64_t>(src->w) << 16) / w;
    const int64_t sy = (static_cast<int64_t>(src->h) << 16) / h;
    const int n = src->n;
    int64_t py = 1024;
    for (int y = 0; y < h; ++y, py += sy) {
        const unsigned char* s =
            src->samples + std::min<int64_t>(py >> 16, src->h - 1) * src->stride;
        unsigned char* d = dst->samples + y * dst->stride;
        int64_t px = 1024;
        for (int x = 0; x < w; ++x, px += sx)
            std::memcpy(d + x * n, s + std::min<int64_t>(px >> 16, src->w - 1) * n, n);
    }
    CopyInterpolateFlag(src, dst);
    return dst;
}

// A bitmap of a pixmap (MuPDF's premultiplied samples when it has alpha; a mask's samples are
// alpha over black). Null when it cannot be made.
std::unique_ptr<Bitmap> PixmapBitmap(fz_context* ctx, fz_pixmap* pix)
{
    fz_pixmap* bgr = pix;
    fz_pixmap** conv = &bgr;
    // Grey without alpha (a scan) is spread over the three channels as it is written.
    const bool gray = pix->colorspace == fz_device_gray(ctx) && pix->n == 1 && !pix->alpha;
    if (!gray && pix->colorspace != nullptr && pix->colorspace != fz_device_bgr(ctx)) {
        if (!FzGuard(ctx, [&] {
                *conv = fz_convert_pixmap(ctx, pix, fz_device_bgr(ctx), nullptr, nullptr,
                                          fz_default_color_params, 1);
            })) {
            fz_warn(ctx, "OOM in PixmapBitmap constructor: painting blank image");
            bgr = nullptr;
        }
    }
    // A converted copy is dropped on every path, a throw while the bitmap is made among them.
    const FzPixmap converted(ctx, bgr != pix ? bgr : nullptr);
    auto bitmap = std::make_unique<Bitmap>(pix->w, pix->h, PixelFormat32bppPARGB);
    BitmapData data{};
    const bool locked =
        bitmap->GetLastStatus() == Ok &&
        bitmap->LockBits(nullptr, ImageLockModeWrite, PixelFormat32bppPARGB, &data) == Ok;
    if (locked && bgr != nullptr) {
        for (int y = 0; y < pix->h; ++y) {
            const unsigned char* s = bgr->samples + y * bgr->stride;
            auto* d = reinterpret_cast<uint32_t*>(static_cast<BYTE*>(data.Scan0) + y * data.Stride);
            if (gray) {
                for (int x = 0; x < pix->w; ++x)
                    d[x] = 0xFF000000u | (static_cast<uint32_t>(s[x]) * 0x010101u);
                continue;
            }
            for (int x = 0; x < pix->w; ++x) {
                if (bgr->colorspace == nullptr) {
                    d[x] = static_cast<uint32_t>(s[x * bgr->n]) << 24;
                    continue;
                }
                const unsigned char* p = s + x * bgr->n;
                const uint32_t a = bgr->alpha ? p[3] : 255;
                d[x] = (a << 24) | (static_cast<uint32_t>(p[2]) << 16) |
                       (static_cast<uint32_t>(p[1]) << 8) | p[0];
            }
        }
    }
    if (locked) bitmap->UnlockBits(&data);
    if (!locked) return nullptr;
    return bitmap;
}

void DrawPixmap(GdiplusDrawState& s, fz_pixmap* pix, fz_matrix m, float alpha, Graphics* target)
{
    if (pix == nullptr || pix->samples == nullptr || pix->w <= 0 || pix->h <= 0) return;
    // No surface takes a side longer than a bitmap's: a longer picture (a colour bar of 40,000
    // samples) is averaged down to that side, still finer than any page shows it.
    fz_pixmap* fitted = nullptr;
    if (pix->w > kBitmapMaxSide || pix->h > kBitmapMaxSide) {
        fitted = ScalePixmapAreaAverage(s.ctx, pix, std::min(pix->w, kBitmapMaxSide),
                                        std::min(pix->h, kBitmapMaxSide));
        if (fitted == nullptr) {
            s.failed = true;
            return;
        }
        pix = fitted;
    }
    const FzPixmap fittedHeld(s.ctx, fitted); // dropped on every path, a throw among them
    Graphics* g = target;
    if (g == nullptr) {
        g = s.graphics.get();
        alpha *= s.top->alpha;
    }
    m = fz_gridfit_matrix(0, m);
    const PixmapRoute route =
        ChoosePixmapRoute(pix, m, (s.dev->hints & FZ_DONT_INTERPOLATE_IMAGES) != 0);
    if (route == PixmapRoute::Uniform) {
        const unsigned char* p = pix->samples;
        const int a = pix->alpha ? p[pix->n - 1] : 255;
        float comps[FZ_MAX_COLORS] = {};
        const int nc = pix->n - pix->alpha;
        for (int i = 0; i < nc && i < FZ_MAX_COLORS; ++i)
            comps[i] = a == 0 ? 0 : std::min(1.0f, p[i] * (pix->alpha ? 1.0f / a : 1.0f / 255));
        float rgb[3];
        ToRgb(s.ctx, pix->colorspace, comps, rgb);
        SolidBrush brush(
            Color(static_cast<BYTE>(alpha * a), Byte(rgb[0]), Byte(rgb[1]), Byte(rgb[2])));
        const fz_point q[4] = {fz_transform_point_xy(0, 0, m), fz_transform_point_xy(0, 1, m),
                               fz_transform_point_xy(1, 1, m), fz_transform_point_xy(1, 0, m)};
        const PointF poly[4] = {
            {q[0].x, q[0].y}, {q[1].x, q[1].y}, {q[2].x, q[2].y}, {q[3].x, q[3].y}};
        g->FillPolygon(&brush, poly, 4, FillModeAlternate);
        return;
    }
    PointF dest[3];
    SquareCorners(m, dest);
    ImageAttributes attributes = AlphaImageAttributes(alpha);
    const int dw = static_cast<int>(
        std::floor(std::hypot(dest[1].X - dest[0].X, dest[1].Y - dest[0].Y) + 0.5f));
    const int dh = static_cast<int>(
        std::floor(std::hypot(dest[2].X - dest[0].X, dest[2].Y - dest[0].Y) + 0.5f));
    fz_pixmap* scaled = nullptr;
    switch (route) {
    case PixmapRoute::NearestEnlarged: scaled = ScalePixmapNearest(s.ctx, pix, dw, dh); break;
    case PixmapRoute::SoftwareReduced: {
        int w = dw, h = dh;
        for (int attempt = 0; attempt < 4 && scaled == nullptr && w > 0 && h > 0; ++attempt) {
            scaled = ScalePixmapAreaAverage(s.ctx, pix, w, h);
            w /= 2;
            h /= 2;
        }
        break;
    }
    default: break;
    }
    if ((route == PixmapRoute::NearestEnlarged || route == PixmapRoute::SoftwareReduced) &&
        scaled == nullptr)
        return;
    const FzPixmap scaledHeld(s.ctx, scaled); // dropped on every path, a throw among them
    fz_pixmap* drawn = scaled != nullptr ? scaled : pix;
    std::unique_ptr<Bitmap> bitmap = PixmapBitmap(s.ctx, drawn);
    if (bitmap) {
        GraphicsState saved = 0;
        if (route == PixmapRoute::Nearest) {
            saved = g->Save();
            g->SetInterpolationMode(InterpolationModeNearestNeighbor);
        }
        g->DrawImage(bitmap.get(), dest, 3, 0, 0, static_cast<REAL>(drawn->w),
                     static_cast<REAL>(drawn->h), UnitPixel, &attributes);
        if (route == PixmapRoute::Nearest) g->Restore(saved);
    }
}

// The image's pixmap at about the size it covers; null (with a warning) when it has none.
fz_pixmap* GetImagePixmap(fz_context* ctx, fz_image* image, fz_matrix m)
{
    if (image == nullptr) return nullptr;
    int w = std::max(1, static_cast<int>(std::hypot(m.a, m.b)));
    int h = std::max(1, static_cast<int>(std::hypot(m.c, m.d)));
    fz_pixmap* pix = nullptr;
    fz_pixmap** out = &pix;
    int* pw = &w;
    int* ph = &h;
    fz_matrix local = m;
    fz_matrix* pm = &local;
    if (!FzGuard(ctx, [&] { *out = fz_get_pixmap_from_image(ctx, image, nullptr, pm, pw, ph); }) ||
        pix == nullptr)
        fz_warn(ctx, "image->get_pixmap failed - why? (%d x %d)", w, h);
    return pix;
}

// ---------------------------------------------------------------------------------------------
// Callbacks

void FillPath(fz_context* ctx, fz_device* dev, const fz_path* path, int evenOdd, fz_matrix ctm,
              fz_colorspace* cs, const float* color, float alpha, fz_color_params)
{
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        auto p = ConvertPath(ctx, path, ctm, false, evenOdd != 0);
        SolidBrush brush(MakeColor(s, cs, color, alpha));
        s.drawn = true;
        s.graphics->FillPath(&brush, p.get());
    });
}

void StrokePath(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* st,
                fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha, fz_color_params)
{
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        const bool lengthen = st->start_cap != FZ_LINECAP_BUTT || st->end_cap != FZ_LINECAP_BUTT;
        auto p = ConvertPath(ctx, path, ctm, lengthen, true);
        auto pen = MakeStrokePen(MakeColor(s, cs, color, alpha), ctm, *st);
        s.drawn = true;
        s.graphics->DrawPath(pen.get(), p.get());
    });
}

void ClipPath(fz_context* ctx, fz_device* dev, const fz_path* path, int evenOdd, fz_matrix ctm,
              fz_rect)
{
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        auto p = ConvertPath(ctx, path, ctm, false, evenOdd != 0);
        PushClipPath(s, *p, 1.0f);
    });
}

void WidenAndPush(GdiplusDrawState& s, GraphicsPath& path, const fz_stroke_state& st, fz_matrix ctm)
{
    auto pen = MakeStrokePen(Color(0xFF000000), ctm, st);
    if (path.GetPointCount() > 0) path.Widen(pen.get(), nullptr, 0.25f);
    PushClipPath(s, path, 1.0f);
}

void ClipStrokePath(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* st,
                    fz_matrix ctm, fz_rect)
{
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        const bool lengthen = st->start_cap != FZ_LINECAP_BUTT || st->end_cap != FZ_LINECAP_BUTT;
        auto p = ConvertPath(ctx, path, ctm, lengthen, true);
        WidenAndPush(s, *p, *st, ctm);
    });
}

void PopClip(fz_context* ctx, fz_device* dev)
{
    Safely(ctx, dev, [&] { PopStackItem(StateOf(dev)); });
}

// Text: glyph outlines, and Type 3 glyph procedures run back through a device.

bool IsType3(fz_context* ctx, fz_font* font)
{
    return fz_font_t3_procs(ctx, font) != nullptr;
}

// The glyph's outline in glyph space, cached for the device's life; null without one.
const fz_path* GlyphOutline(GdiplusDrawState& s, fz_font* font, int gid)
{
    const GlyphKey key{font, gid};
    auto it = s.glyphs.find(key);
    if (it != s.glyphs.end()) return it->second;
    fz_path* path = nullptr;
    fz_path** out = &path;
    fz_context* ctx = s.ctx;
    FzGuard(ctx, [&] { *out = fz_outline_glyph(ctx, font, gid, fz_identity); });
    try {
        s.glyphs.emplace(key, path);
    } catch (...) {
        if (path != nullptr) fz_drop_path(ctx, path);
        throw;
    }
    return path;
}

// A device that adds every shape it is given to one path, for clipping and stroking by the
// outlines of Type 3 glyphs.
struct OutlineCollector {
    fz_device base;
    fz_context* ctx;
    GraphicsPath* path;
};

void CollectPath(fz_context* ctx, fz_device* dev, const fz_path* path, fz_matrix ctm)
{
    Safely(ctx, dev, [&] {
        auto* c = reinterpret_cast<OutlineCollector*>(dev);
        auto p = ConvertPath(ctx, path, ctm, false, false);
        c->path->AddPath(p.get(), FALSE);
    });
}

void CollectRect(fz_context* ctx, fz_device* dev, fz_matrix ctm)
{
    Safely(ctx, dev, [&] {
        auto* c = reinterpret_cast<OutlineCollector*>(dev);
        const fz_point q[4] = {fz_transform_point_xy(0, 0, ctm), fz_transform_point_xy(1, 0, ctm),
                               fz_transform_point_xy(1, 1, ctm), fz_transform_point_xy(0, 1, ctm)};
        const PointF pts[4] = {
            {q[0].x, q[0].y}, {q[1].x, q[1].y}, {q[2].x, q[2].y}, {q[3].x, q[3].y}};
        const BYTE types[4] = {PathPointTypeStart, PathPointTypeLine, PathPointTypeLine,
                               PathPointTypeLine | PathPointTypeCloseSubpath};
        GraphicsPath quad(pts, types, 4, FillModeWinding);
        c->path->AddPath(&quad, FALSE);
    });
}

void AddTextOutlines(GdiplusDrawState& s, const fz_text* text, fz_matrix ctm, GraphicsPath* into,
                     bool snapped = false);

fz_device* NewOutlineCollector(fz_context* ctx, GraphicsPath* path)
{
    OutlineCollector* c = fz_new_derived_device(ctx, OutlineCollector);
    c->ctx = ctx;
    c->path = path;
    c->base.fill_path = [](fz_context* cx, fz_device* d, const fz_path* p, int, fz_matrix m,
                           fz_colorspace*, const float*, float,
                           fz_color_params) { CollectPath(cx, d, p, m); };
    c->base.stroke_path = [](fz_context* cx, fz_device* d, const fz_path* p, const fz_stroke_state*,
                             fz_matrix m, fz_colorspace*, const float*, float,
                             fz_color_params) { CollectPath(cx, d, p, m); };
    c->base.fill_image_mask = [](fz_context* cx, fz_device* d, fz_image*, fz_matrix m,
                                 fz_colorspace*, const float*, float,
                                 fz_color_params) { CollectRect(cx, d, m); };
    c->base.fill_image = [](fz_context* cx, fz_device* d, fz_image*, fz_matrix m, float,
                            fz_color_params) { CollectRect(cx, d, m); };
    return &c->base;
}

// Each Type 3 glyph's procedure, at its place, through a device.
void RunGlyphProcedures(fz_context* ctx, const fz_text_span* span, fz_matrix ctm, fz_device* dev)
{
    for (int i = 0; i < span->len; ++i) {
        const fz_text_item& it = span->items[i];
        if (it.gid < 0) continue;
        fz_matrix trm = span->trm;
        trm.e = it.x;
        trm.f = it.y;
        const fz_matrix m = fz_concat(trm, ctm);
        fz_font* font = span->font;
        const int gid = it.gid;
        FzGuard(ctx, [&] { fz_run_t3_glyph(ctx, font, gid, m, dev); });
    }
}

void RunType3Glyphs(GdiplusDrawState& s, const fz_text_span* span, fz_matrix ctm, fz_colorspace* cs,
                    const float* color, GraphicsPath* into)
{
    fz_context* ctx = s.ctx;
    if (into != nullptr) {
        // Outlines, not paint: each glyph's shapes are gathered into the clip or stroke path.
        GraphicsPath* target = into;
        fz_device* collector = nullptr;
        fz_device** out = &collector;
        if (!FzGuard(ctx, [&] { *out = NewOutlineCollector(ctx, target); })) return;
        RunGlyphProcedures(ctx, span, ctm, collector);
        // Dropped whether or not it closes.
        FzGuard(ctx, [&] { fz_close_device(ctx, collector); });
        FzGuard(ctx, [&] { fz_drop_device(ctx, collector); });
        return;
    }
    if (s.type3ColorSet) {
        fz_warn(ctx, "drawing Type 3 glyphs recursively is not supported");
        return;
    }
    ToRgb(ctx, cs, color, s.type3Color);
    s.type3ColorSet = true;
    RunGlyphProcedures(ctx, span, ctm, s.dev);
    s.type3ColorSet = false;
}

// Where MuPDF's rasteriser puts a glyph on pixels: along the line its origin goes to the nearest
// quarter pixel below 24 pixels to the em, half pixel below 48 and whole pixel beyond, across an
// upright or turned line to the nearest whole pixel; glyphs larger than its glyph cache keeps are
// filled where they are.
fz_matrix SnapGlyphOrigin(fz_matrix m)
{
    const float size = fz_matrix_expansion(m);
    if (size > kLargestCachedGlyph) return m;
    const float steps = size >= 48 ? 1.0f : size >= 24 ? 2.0f : 4.0f; // per pixel
    const auto snap = [](float v, float per) { return std::floor(v * per + 0.5f) / per; };
    m.e = snap(m.e, m.a == 0 && m.d == 0 ? 1.0f : steps);
    m.f = snap(m.f, m.b == 0 && m.c == 0 ? 1.0f : steps);
    return m;
}

// Adds the outlines of every glyph of the text (in device space) to a path; snapped, each glyph
// lies on the pixels as MuPDF's rasteriser would draw it.
void AddTextOutlines(GdiplusDrawState& s, const fz_text* text, fz_matrix ctm, GraphicsPath* into,
                     bool snapped)
{
    for (const fz_text_span* span = text->head; span != nullptr; span = span->next) {
        if (IsType3(s.ctx, span->font)) {
            RunType3Glyphs(s, span, ctm, nullptr, nullptr, into);
            continue;
        }
        for (int i = 0; i < span->len; ++i) {
            const fz_text_item& it = span->items[i];
            if (it.gid < 0) continue;
            const fz_path* outline = GlyphOutline(s, span->font, it.gid);
            if (outline == nullptr) continue;
            fz_matrix trm = span->trm;
            trm.e = it.x;
            trm.f = it.y;
            trm = fz_concat(trm, ctm);
            if (snapped) trm = SnapGlyphOrigin(trm);
            auto p = ConvertPath(s.ctx, outline, trm, false, false);
            into->AddPath(p.get(), FALSE);
        }
    }
}

void FillSpanOutlines(GdiplusDrawState& s, const fz_text_span* span, fz_matrix ctm,
                      const SolidBrush& brush, int only = -1)
{
    GraphicsPath path(FillModeWinding);
    fz_text one{};
    fz_text_span copy = *span;
    copy.next = nullptr;
    if (only >= 0) {
        copy.items = span->items + only;
        copy.len = 1;
    }
    one.head = one.tail = &copy;
    AddTextOutlines(s, &one, ctm, &path, !s.graphics->KeepsGlyphs());
    if (path.GetPointCount() > 0) s.graphics->FillPath(&brush, &path);
}

// The font program in a new file of the temporary folder, readable by this user alone; its path,
// or empty when it could not be written (then nothing is left behind).
std::string WriteFontFile(GdiplusDrawState& s, const fz_buffer* program)
{
    std::error_code ec;
    std::string path = (std::filesystem::temp_directory_path(ec) / "DG+XXXXXX").string();
    if (ec) return {};
    const int fd = mkstemp(path.data()); // O_CREAT | O_EXCL, mode 0600
    if (fd < 0) return {};
    s.fontFiles.push_back(path);
    size_t done = 0;
    while (done < program->len) {
        const ssize_t n = write(fd, program->data + done, program->len - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool closed = close(fd) == 0;
    if (done != program->len || !closed) return {};
    return path;
}

// The GDI+ font for a MuPDF font at em size (pixels), with the baseline's share of the em
// (cell ascent / em height); null when GDI+ cannot have it, which is remembered.
std::unique_ptr<Font> LoadGdiplusFont(GdiplusDrawState& s, fz_font* font, float emSize,
                                      float* baseline)
{
    const fz_font_flags_t* flags = fz_font_flags(font);
    if (font->buffer == nullptr || flags->fake_bold || flags->fake_italic) return nullptr;
    auto it = s.collections.find(font);
    if (it == s.collections.end()) {
        auto collection = std::make_unique<PrivateFontCollection>();
        const fz_buffer* program = font->buffer;
        // An old Macintosh "true" font is not one GDI+ takes from a file.
        if (program->len > 4 && std::memcmp(program->data, "true", 4) != 0) {
            const std::string file = WriteFontFile(s, program);
            if (!file.empty()) {
                const std::u16string wide(file.begin(), file.end());
                if (collection->AddFontFile(reinterpret_cast<const WCHAR*>(wide.c_str())) != Ok &&
                    collection->GetFamilyCount() > 0)
                    collection = std::make_unique<PrivateFontCollection>();
            }
        }
        it = s.collections.emplace(font, std::move(collection)).first;
        fz_keep_font(s.ctx, font);
    }
    PrivateFontCollection* collection = it->second.get();
    if (collection->GetFamilyCount() <= 0) return nullptr;
    FontFamily family;
    INT found = 0;
    if (collection->GetFamilies(1, &family, &found) != Ok || found < 1) return nullptr;
    for (INT style : {FontStyleRegular, FontStyleBold, FontStyleItalic, FontStyleBoldItalic}) {
        if (!family.IsStyleAvailable(style)) continue;
        const UINT16 em = family.GetEmHeight(style);
        *baseline = em > 0 ? static_cast<float>(family.GetCellAscent(style)) / em : 0.0f;
        // The family itself, not its name: a subset's name table may hold no family name, and
        // an unknown name would fall back to an installed family.
        auto f = std::make_unique<Font>(&family, emSize, style, UnitPixel);
        return f->GetLastStatus() == Ok ? std::move(f) : nullptr;
    }
    return nullptr;
}

// FreeType's face of a font, at MuPDF's outline size, under MuPDF's FreeType lock.
class FaceAccess {
public:
    FaceAccess(fz_context* ctx, fz_font* font) : m_ctx(ctx)
    {
        // fz_lock's inline form wants MuPDF's debug build; the hooks are what it calls.
        ctx->locks.lock(ctx->locks.user, FZ_LOCK_FREETYPE);
        face = static_cast<FT_Face>(fz_font_ft_face(ctx, font));
        if (face == nullptr) return;
        size = std::max<int>(face->units_per_EM, 1000);
        FT_Set_Char_Size(face, size * 64, size * 64, 72, 72);
        FT_Set_Transform(face, nullptr, nullptr);
    }
    ~FaceAccess() { m_ctx->locks.unlock(m_ctx->locks.user, FZ_LOCK_FREETYPE); }
    FaceAccess(const FaceAccess&) = delete;
    FaceAccess& operator=(const FaceAccess&) = delete;
    FT_Face face = nullptr;
    int size = 1000;

private:
    fz_context* m_ctx;
};

// The character code that gives the glyph back through the face's character map: its Unicode
// value, else the first code below 256 that maps to it; 0 when none does.
unsigned GlyphToCharCode(FT_Face face, const fz_text_item& item)
{
    if (item.ucs > 0 &&
        FT_Get_Char_Index(face, static_cast<FT_ULong>(item.ucs)) == static_cast<FT_UInt>(item.gid))
        return static_cast<unsigned>(item.ucs) & 0xFFFF;
    FT_UInt gid = 0;
    FT_ULong previous = ~0ul;
    for (FT_ULong code = FT_Get_First_Char(face, &gid); gid != 0 && code < 256 && code != previous;
         previous = code, code = FT_Get_Next_Char(face, code, &gid)) {
        if (gid < static_cast<FT_UInt>(face->num_glyphs) && gid == static_cast<FT_UInt>(item.gid))
            return static_cast<unsigned>(code);
    }
    return 0;
}

// The horizontal scale a substitute font needs to give a glyph the document's width.
float GlyphWidthScale(const FaceAccess& fa, fz_font* font, int gid)
{
    if (!fz_font_flags(font)->ft_substitute || font->width_table == nullptr || gid < 0 ||
        gid >= font->width_count || fa.face == nullptr)
        return 1.0f;
    FT_Fixed advance = 0;
    if (FT_Get_Advance(fa.face, static_cast<FT_UInt>(gid), FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING,
                       &advance) != 0 ||
        advance == 0)
        return 1.0f;
    return static_cast<float>(font->width_table[gid]) * fa.size / (advance / 65536.0f) / 1000.0f;
}

// A run drawn glyph by glyph with GDI+'s DrawString; false when the font or one of its glyphs
// cannot be (the caller then fills the outlines).
bool DrawWithGdiplusFont(GdiplusDrawState& s, const fz_text_span* span, fz_matrix ctm,
                         const SolidBrush& brush)
{
    if (span->len <= 0) return true;
    const float em = Expansion(span->trm);
    if (!(em > 0)) return false;
    float baseline = 0;
    std::unique_ptr<Font> font = LoadGdiplusFont(s, span->font, em, &baseline);
    if (!font) return false;
    std::vector<unsigned> codes(static_cast<size_t>(span->len));
    std::vector<float> widths(static_cast<size_t>(span->len), 1.0f);
    {
        FaceAccess fa(s.ctx, span->font);
        if (fa.face == nullptr) return false;
        for (int i = 0; i < span->len; ++i) {
            const fz_text_item& it = span->items[i];
            codes[i] = it.gid < 0 ? 0 : GlyphToCharCode(fa.face, it);
            if (codes[i] == 0) return false;
            widths[i] = GlyphWidthScale(fa, span->font, it.gid);
        }
    }
    Matrix world;
    s.graphics->GetTransform(&world);
    const StringFormat* format = StringFormat::GenericTypographic();
    for (int i = 0; i < span->len; ++i) {
        const fz_text_item& it = span->items[i];
        if (codes[i] == ' ') {
            s.graphics->SetTransform(&world);
            FillSpanOutlines(s, span, ctm, brush, i);
            continue;
        }
        // GDI+ text space (pixels of the em, y down, baseline one cell ascent below the origin)
        // to glyph space, to the page, to the device.
        fz_matrix trm = span->trm;
        trm.e = it.x;
        trm.f = it.y;
        fz_matrix m = fz_make_matrix(widths[i] / em, 0, 0, -1 / em, 0, baseline);
        m = fz_concat(fz_concat(m, trm), ctm);
        Matrix placed = ToGdi(m);
        placed.Multiply(&world, MatrixOrderAppend);
        s.graphics->SetTransform(&placed);
        const WCHAR ch = static_cast<WCHAR>(codes[i]);
        s.graphics->DrawString(&ch, 1, font.get(), RectF{0, 0, 0, 0}, format, &brush);
    }
    s.graphics->SetTransform(&world);
    return true;
}

// A run as text in its own font, on a target that keeps text (a printer's page), so the page
// stays small and its words can be found and copied. False when the font cannot go there as it
// is (no program, synthetic styles, a program the target cannot read): the caller then draws the
// run as on any target.
bool DrawAsText(GdiplusDrawState& s, const fz_text_span* span, fz_matrix ctm,
                const SolidBrush& brush)
{
    fz_font* font = span->font;
    const fz_font_flags_t* flags = fz_font_flags(font);
    if (font->buffer == nullptr || flags->fake_bold || flags->fake_italic) return false;
    const auto* face = static_cast<FT_Face>(fz_font_ft_face(s.ctx, font));
    if (face == nullptr) return false;
    const auto n = static_cast<size_t>(std::max(span->len, 0));
    std::vector<int> items; // of each glyph
    std::vector<UINT> glyphs;
    std::vector<PointF> origins;
    std::vector<float> scales;
    std::vector<UINT> chars;
    std::vector<INT> counts;
    const bool substitute = flags->ft_substitute && font->width_table != nullptr;
    {
        std::optional<FaceAccess> fa;
        if (substitute) fa.emplace(s.ctx, font);
        for (size_t i = 0; i < n; ++i) {
            const fz_text_item& it = span->items[i];
            // A character without a glyph of its own (the rest of a ligature) goes with the
            // glyph before it.
            if (it.gid < 0) {
                if (it.ucs > 0 && !counts.empty()) {
                    chars.push_back(static_cast<UINT>(it.ucs));
                    ++counts.back();
                }
                continue;
            }
            const fz_point p = fz_transform_point_xy(it.x, it.y, ctm);
            items.push_back(static_cast<int>(i));
            glyphs.push_back(static_cast<UINT>(it.gid));
            origins.push_back(PointF{p.x, p.y});
            scales.push_back(substitute ? GlyphWidthScale(*fa, font, it.gid) : 1.0f);
            chars.push_back(it.ucs > 0 ? static_cast<UINT>(it.ucs) : 0);
            counts.push_back(1);
        }
    }
    GlyphRun run;
    run.program = font->buffer->data;
    run.programSize = font->buffer->len;
    run.faceIndex = static_cast<INT>(face->face_index);
    // Glyphs of one width scale go together.
    for (size_t first = 0, firstChar = 0; first < glyphs.size();) {
        size_t end = first + 1, endChar = firstChar + static_cast<size_t>(counts[first]);
        while (end < glyphs.size() && scales[end] == scales[first])
            endChar += static_cast<size_t>(counts[end++]);
        fz_matrix m = fz_concat(fz_scale(scales[first], 1), span->trm);
        m = fz_concat(m, ctm);
        run.em = Matrix(m.a, m.b, m.c, m.d, 0, 0);
        run.glyphs = glyphs.data() + first;
        run.origins = origins.data() + first;
        run.count = static_cast<INT>(end - first);
        run.chars = chars.data() + firstChar;
        run.charCounts = counts.data() + first;
        if (s.graphics->DrawGlyphRun(run, &brush) != Ok) {
            // Nothing of the run was drawn: a font the target cannot take fails on the first,
            // and a width it cannot scale to leaves those glyphs to their outlines.
            s.graphics->GetLastStatus();
            if (first == 0 && end == glyphs.size()) return false;
            for (size_t k = first; k < end; ++k)
                FillSpanOutlines(s, span, ctm, brush, items[k]);
        }
        first = end;
        firstChar = endChar;
    }
    return true;
}

void FillText(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
              fz_colorspace* cs, const float* color, float alpha, fz_color_params)
{
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        SolidBrush brush(MakeColor(s, cs, color, alpha));
        s.drawn = true;
        for (const fz_text_span* span = text->head; span != nullptr; span = span->next) {
            if (IsType3(ctx, span->font)) {
                RunType3Glyphs(s, span, ctm, cs, color, nullptr);
                continue;
            }
            if (s.graphics->KeepsGlyphs() && DrawAsText(s, span, ctm, brush)) continue;
            if (!DrawWithGdiplusFont(s, span, ctm, brush)) FillSpanOutlines(s, span, ctm, brush);
        }
    });
}

void StrokeText(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* st,
                fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha, fz_color_params)
{
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        GraphicsPath path(FillModeWinding);
        AddTextOutlines(s, text, ctm, &path);
        auto pen = MakeStrokePen(MakeColor(s, cs, color, alpha), ctm, *st);
        s.drawn = true;
        if (path.GetPointCount() > 0) s.graphics->DrawPath(pen.get(), &path);
    });
}

void ClipText(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect)
{
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        GraphicsPath path(FillModeWinding);
        AddTextOutlines(s, text, ctm, &path);
        PushClipPath(s, path, 1.0f);
    });
}

void ClipStrokeText(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* st,
                    fz_matrix ctm, fz_rect)
{
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        GraphicsPath path(FillModeWinding);
        AddTextOutlines(s, text, ctm, &path);
        WidenAndPush(s, path, *st, ctm);
    });
}

// Pictures a printer's page takes at their own resolution: larger ones go at the size they
// cover, as on any target.
constexpr int kPaperPictureMaxSide = 32767;
constexpr int64_t kPaperPictureMaxPixels = 64LL * 1024 * 1024;

// What the colours of a picture's samples depend on besides the samples, into its name; false
// when that cannot be told in a few bytes (a tint function).
bool HashColorspace(fz_colorspace* cs, fz_sha256& h)
{
    if (cs == nullptr) return false;
    const int type = static_cast<int>(cs->type);
    fz_sha256_update(&h, reinterpret_cast<const unsigned char*>(&type), sizeof type);
    fz_sha256_update(&h, reinterpret_cast<const unsigned char*>(&cs->n), sizeof cs->n);
    if (cs->type == FZ_COLORSPACE_INDEXED) {
        fz_colorspace* base = cs->u.indexed.base;
        if (base == nullptr || !HashColorspace(base, h)) return false;
        const size_t size = static_cast<size_t>(cs->u.indexed.high + 1) * base->n;
        fz_sha256_update(&h, cs->u.indexed.lookup, size);
        return true;
    }
    if ((cs->flags & FZ_COLORSPACE_IS_ICC) != 0) {
        fz_sha256_update(&h, cs->u.icc.md5, sizeof cs->u.icc.md5);
        return true;
    }
    if ((cs->flags & FZ_COLORSPACE_IS_DEVICE) != 0 && cs->name != nullptr) {
        fz_sha256_update(&h, reinterpret_cast<const unsigned char*>(cs->name),
                         std::strlen(cs->name));
        return true;
    }
    return false;
}

// The prefix and the digest in hexadecimal.
std::string DigestName(const char* prefix, fz_sha256& h)
{
    unsigned char digest[32];
    fz_sha256_final(&h, digest);
    std::string name = prefix;
    for (unsigned char c : digest) {
        name += "0123456789abcdef"[c >> 4];
        name += "0123456789abcdef"[c & 15];
    }
    return name;
}

void SetSource(Bitmap& bitmap, const char* mimeType, const std::string& data)
{
    bitmap.SetNativeSourceData(mimeType, reinterpret_cast<const BYTE*>(data.data()),
                               static_cast<UINT>(data.size()));
}

// The picture's encoded data where a page description carries it as it is (JPEG, CCITT fax,
// JBIG2, as the PDF holds them) and its name (a digest of the data and of all that decodes it),
// so that a picture drawn on many pages goes into the job once.
void AttachEncodedSource(fz_context* ctx, fz_image* image, Bitmap& bitmap)
{
    fz_compressed_buffer* encoded = fz_compressed_image_buffer(ctx, image);
    if (encoded == nullptr || encoded->buffer == nullptr) return;
    unsigned char* data = nullptr;
    const size_t length = fz_buffer_storage(ctx, encoded->buffer, &data);
    if (data == nullptr || length == 0 || length > UINT_MAX) return;
    const fz_compression_params& params = encoded->params;
    // A stencil (an image mask) goes as the page description's own stencil, which paints its
    // samples of 1: the fax decoder's black and white change places where the mask paints its
    // samples of 0.
    const bool stencil = image->imagemask != 0;
    const bool plain = !image->use_colorkey && (stencil || !image->use_decode) &&
                       image->orientation <= 1 && (!stencil || params.type == FZ_IMAGE_FAX);
    const bool paintsOnes = image->use_decode && image->decode[0] > image->decode[1];
    fz_colorspace* cs = image->colorspace;
    const bool gray =
        stencil || (cs != nullptr && cs->n == 1 && !fz_colorspace_is_indexed(ctx, cs));
    const std::string bytes(reinterpret_cast<const char*>(data), length);
    std::string jbig2Globals;
    if (plain && params.type == FZ_IMAGE_JPEG && image->bpc == 8 &&
        params.u.jpeg.color_transform == -1 && cs != nullptr &&
        (cs->n == 1 || cs->n == 3 || fz_colorspace_is_cmyk(ctx, cs)) &&
        !fz_colorspace_is_indexed(ctx, cs)) {
        SetSource(bitmap, "image/jpeg", bytes);
    } else if (plain && params.type == FZ_IMAGE_FAX && image->bpc == 1 && gray &&
               params.u.fax.columns == image->w &&
               (params.u.fax.rows == 0 || params.u.fax.rows == image->h)) {
        const auto& f = params.u.fax;
        SetSource(bitmap, "application/x-cairo.ccitt.params",
                  "Columns=" + std::to_string(f.columns) + " Rows=" + std::to_string(image->h) +
                      " K=" + std::to_string(f.k) + " EndOfLine=" + std::to_string(f.end_of_line) +
                      " EncodedByteAlign=" + std::to_string(f.encoded_byte_align) +
                      " EndOfBlock=" + std::to_string(f.end_of_block) + " BlackIs1=" +
                      std::to_string(stencil && !paintsOnes ? !f.black_is_1 : f.black_is_1) +
                      " DamagedRowsBeforeError=" + std::to_string(f.damaged_rows_before_error));
        SetSource(bitmap, "image/g3fax", bytes);
    } else if (plain && params.type == FZ_IMAGE_JBIG2 && image->bpc == 1 && gray &&
               params.u.jbig2.embedded) {
        if (params.u.jbig2.globals != nullptr) {
            fz_buffer* g = fz_jbig2_globals_data(ctx, params.u.jbig2.globals);
            unsigned char* gdata = nullptr;
            const size_t glength = g != nullptr ? fz_buffer_storage(ctx, g, &gdata) : 0;
            if (gdata == nullptr || glength == 0) return;
            jbig2Globals.assign(reinterpret_cast<const char*>(gdata), glength);
            fz_sha256 gh;
            fz_sha256_init(&gh);
            fz_sha256_update(&gh, gdata, glength);
            SetSource(bitmap, "application/x-cairo.jbig2-global-id",
                      DigestName("zelvane-jbig2-globals-", gh));
            SetSource(bitmap, "application/x-cairo.jbig2-global", jbig2Globals);
        }
        SetSource(bitmap, "application/x-cairo.jbig2", bytes);
    }
    // The name: the encoded data, how it is decoded and what its samples mean.
    fz_sha256 h;
    fz_sha256_init(&h);
    const int header[] = {image->w,
                          image->h,
                          image->bpc,
                          image->n,
                          params.type,
                          static_cast<int>(image->use_colorkey),
                          static_cast<int>(image->use_decode),
                          static_cast<int>(image->imagemask),
                          image->orientation,
                          static_cast<int>(image->invert_cmyk_jpeg)};
    fz_sha256_update(&h, reinterpret_cast<const unsigned char*>(header), sizeof header);
    fz_sha256_update(&h, reinterpret_cast<const unsigned char*>(&params), sizeof params);
    if (image->use_colorkey)
        fz_sha256_update(&h, reinterpret_cast<const unsigned char*>(image->colorkey),
                         sizeof image->colorkey);
    if (image->use_decode)
        fz_sha256_update(&h, reinterpret_cast<const unsigned char*>(image->decode),
                         sizeof image->decode);
    // A stencil's colour is the brush's, not the picture's.
    if (!stencil && !HashColorspace(cs, h)) return;
    fz_sha256_update(&h, data, length);
    fz_sha256_update(&h, reinterpret_cast<const unsigned char*>(jbig2Globals.data()),
                     jbig2Globals.size());
    SetSource(bitmap, "application/x-cairo.uuid", DigestName("zelvane-image-", h));
}

// The picture decoded whole at its own resolution; null for one too large for paper or one that
// cannot be decoded.
fz_pixmap* WholePicture(fz_context* ctx, fz_image* image)
{
    if (image->w <= 0 || image->h <= 0 || image->w > kPaperPictureMaxSide ||
        image->h > kPaperPictureMaxSide ||
        static_cast<int64_t>(image->w) * image->h > kPaperPictureMaxPixels)
        return nullptr;
    fz_pixmap* pix = nullptr;
    fz_pixmap** out = &pix;
    if (!FzGuard(ctx, [&] {
            *out = fz_get_pixmap_from_image(ctx, image, nullptr, nullptr, nullptr, nullptr);
        }))
        return nullptr;
    return pix;
}

// On a printer's page a picture goes at its own resolution with its encoded data where the page
// description can carry it; false when it is left to the route of every target (a picture too
// large, or one that cannot be decoded whole).
bool DrawPictureOnPaper(GdiplusDrawState& s, fz_image* image, fz_matrix m, float alpha)
{
    fz_context* ctx = s.ctx;
    // Dropped on every path: making the bitmap or drawing may throw.
    FzPixmap whole(ctx, WholePicture(ctx, image));
    fz_pixmap* pix = whole.Get();
    if (pix == nullptr) return false;
    m = fz_gridfit_matrix(0, m);
    const PixmapRoute route =
        ChoosePixmapRoute(pix, m, (s.dev->hints & FZ_DONT_INTERPOLATE_IMAGES) != 0);
    std::unique_ptr<Bitmap> bitmap;
    if (route != PixmapRoute::Uniform && pix->w == image->w && pix->h == image->h)
        bitmap = PixmapBitmap(ctx, pix);
    if (!bitmap) {
        // One colour (a rule, a flat box) is a filled shape on paper too.
        DrawPixmap(s, pix, m, alpha, nullptr);
        return true;
    }
    whole.Reset();                            // the bitmap has a copy of the samples
    AttachEncodedSource(ctx, image, *bitmap); // accessors and digests only: nothing raises
    PointF dest[3];
    SquareCorners(m, dest);
    ImageAttributes attributes = AlphaImageAttributes(alpha * s.top->alpha);
    Graphics& g = *s.graphics;
    const GraphicsState saved = g.Save();
    g.SetInterpolationMode(route == PixmapRoute::Nearest || route == PixmapRoute::NearestEnlarged
                               ? InterpolationModeNearestNeighbor
                               : InterpolationModeHighQualityBilinear);
    g.DrawImage(bitmap.get(), dest, 3, 0, 0, static_cast<REAL>(image->w),
                static_cast<REAL>(image->h), UnitPixel, &attributes);
    g.Restore(saved);
    return true;
}

void FillImage(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, float alpha,
               fz_color_params)
{
    bool drawn = false;
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        if (image == nullptr || !s.graphics || !s.graphics->KeepsGlyphs()) return;
        s.drawn = true;
        drawn = DrawPictureOnPaper(s, image, ctm, alpha);
    });
    if (drawn) return;
    fz_pixmap* pix = GetImagePixmap(ctx, image, ctm);
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        s.drawn = true;
        DrawPixmap(s, pix, ctm, alpha, nullptr);
    });
    fz_drop_pixmap(ctx, pix);
}

// The mask's coverage painted in one colour, premultiplied as MuPDF's pixmaps are.
fz_pixmap* ColouredMask(fz_context* ctx, fz_pixmap* mask, const float rgb[3])
{
    fz_pixmap* out = nullptr;
    fz_pixmap** result = &out;
    if (!FzGuard(ctx, [&] {
            *result = fz_new_pixmap(ctx, fz_device_rgb(ctx), mask->w, mask->h, nullptr, 1);
        }))
        return nullptr;
    out->x = mask->x;
    out->y = mask->y;
    CopyInterpolateFlag(mask, out);
    for (int y = 0; y < mask->h; ++y) {
        const unsigned char* m = mask->samples + y * mask->stride;
        unsigned char* d = out->samples + y * out->stride;
        for (int x = 0; x < mask->w; ++x) {
            const int a = m[x * mask->n + mask->n - 1];
            for (int i = 0; i < 3; ++i)
                d[x * 4 + i] = static_cast<unsigned char>((Byte(rgb[i]) * a + 127) / 255);
            d[x * 4 + 3] = static_cast<unsigned char>(a);
        }
    }
    return out;
}

// On a printer's page a stencil goes at its own resolution with its encoded data where the page
// description can carry it, as DrawPictureOnPaper does a picture; false when it is left to the
// route of every target.
bool DrawStencilOnPaper(GdiplusDrawState& s, fz_image* image, fz_matrix m, const Color& color)
{
    fz_context* ctx = s.ctx;
    // Both pixmaps are dropped on every path: making the bitmap may throw.
    FzPixmap whole(ctx, WholePicture(ctx, image));
    fz_pixmap* mask = whole.Get();
    if (mask == nullptr) return false;
    std::unique_ptr<Bitmap> bitmap;
    const bool dontInterpolate = (s.dev->hints & FZ_DONT_INTERPOLATE_IMAGES) != 0;
    m = fz_gridfit_matrix(0, m);
    const PixmapRoute route = ChoosePixmapRoute(mask, m, dontInterpolate);
    if (mask->w == image->w && mask->h == image->h) {
        const float black[3] = {0, 0, 0};
        const FzPixmap alpha(ctx, ColouredMask(ctx, mask, black));
        if (alpha) bitmap = PixmapBitmap(ctx, alpha.Get());
    }
    whole.Reset();
    if (!bitmap) return false;
    AttachEncodedSource(ctx, image, *bitmap); // accessors and digests only: nothing raises
    PointF dest[3];
    SquareCorners(m, dest);
    const SolidBrush brush(color);
    Graphics& g = *s.graphics;
    const GraphicsState saved = g.Save();
    g.SetInterpolationMode(route == PixmapRoute::Nearest || route == PixmapRoute::NearestEnlarged
                               ? InterpolationModeNearestNeighbor
                               : InterpolationModeHighQualityBilinear);
    g.FillStencil(bitmap.get(), dest, 3, &brush);
    g.Restore(saved);
    return true;
}

void FillImageMask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm,
                   fz_colorspace* cs, const float* color, float alpha, fz_color_params)
{
    bool drawn = false;
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        if (image == nullptr || !s.graphics || !s.graphics->KeepsGlyphs()) return;
        s.drawn = true;
        drawn = DrawStencilOnPaper(s, image, ctm, MakeColor(s, cs, color, alpha));
    });
    if (drawn) return;
    fz_pixmap* mask = GetImagePixmap(ctx, image, ctm);
    fz_pixmap* painted = nullptr;
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        if (mask == nullptr) return;
        float rgb[3];
        if (s.type3ColorSet)
            std::copy(s.type3Color, s.type3Color + 3, rgb);
        else
            ToRgb(ctx, cs, color, rgb);
        painted = ColouredMask(ctx, mask, rgb);
        s.drawn = true;
        DrawPixmap(s, painted, ctm, alpha, nullptr);
    });
    fz_drop_pixmap(ctx, painted);
    fz_drop_pixmap(ctx, mask);
}

void ClipImageMask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, fz_rect)
{
    // A printer's page takes the mask at its own resolution, as it takes pictures.
    const GdiplusDrawState& s = StateOf(dev);
    fz_pixmap* mask = nullptr;
    if (image != nullptr && s.graphics && s.graphics->KeepsGlyphs())
        mask = WholePicture(ctx, image);
    if (mask == nullptr) mask = GetImagePixmap(ctx, image, ctm);
    Safely(ctx, dev, [&] { PushLayer(StateOf(dev), mask, ctm); });
    fz_drop_pixmap(ctx, mask);
}

void FillShade(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm, float alpha,
               fz_color_params)
{
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        s.drawn = true;
        const RectF cb = ClipBounds(*s.graphics);
        fz_rect r = fz_make_rect(cb.X, cb.Y, cb.X + cb.Width, cb.Y + cb.Height);
        fz_rect bounds = fz_infinite_rect;
        FzGuard(ctx, [&] { bounds = fz_bound_shade(ctx, shade, ctm); });
        r = fz_intersect_rect(r, bounds);
        const fz_irect bbox = RoundOut(r);
        if (bbox.x1 <= bbox.x0 || bbox.y1 <= bbox.y0) return;
        fz_pixmap* pix = nullptr;
        fz_pixmap** out = &pix;
        const bool painted = FzGuard(ctx, [&] {
            *out = fz_new_pixmap_with_bbox(ctx, fz_device_rgb(ctx), bbox, nullptr, 1);
            fz_clear_pixmap(ctx, *out);
            if (shade->use_background) {
                float rgb[3];
                fz_convert_color(ctx, shade->colorspace, shade->background, fz_device_rgb(ctx), rgb,
                                 nullptr, fz_default_color_params);
                fz_fill_pixmap_with_color(ctx, *out, fz_device_rgb(ctx), rgb,
                                          fz_default_color_params);
            }
            fz_paint_shade(ctx, shade, nullptr, ctm, *out, fz_default_color_params, bbox, nullptr,
                           nullptr);
        });
        const FzPixmap held(ctx, pix); // dropped when the drawing throws too
        if (painted)
            DrawPixmap(s, pix,
                       fz_make_matrix(static_cast<float>(pix->w), 0, 0, static_cast<float>(pix->h),
                                      static_cast<float>(pix->x), static_cast<float>(pix->y)),
                       alpha, nullptr);
    });
}

void BeginMask(fz_context* ctx, fz_device* dev, fz_rect area, int luminosity, fz_colorspace* cs,
               const float* bc, fz_color_params)
{
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        float rgb[3] = {0, 0, 0};
        if (luminosity && cs != nullptr && bc != nullptr) ToRgb(ctx, cs, bc, rgb);
        BeginMaskLayer(s, area, luminosity != 0, rgb);
    });
}

void EndMask(fz_context* ctx, fz_device* dev)
{
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        DrawStackItem* item = s.top;
        if (item->vectorGroup) {
            // The mask is complete: what follows is drawn into a group of its own, masked.
            item->vectorGroup = false;
            const bool made = s.graphics->EndGroupAsMask(item->luminosity) == Ok &&
                              s.graphics->BeginGroup() == Ok;
            item->vectorGroup = item->vectorMasked = made;
            if (!made) {
                fz_warn(ctx, "no soft mask could be made on the printer's page");
                s.failed = true;
            }
            return;
        }
        if (!item->layer || item->prev == nullptr) return;
        s.graphics.reset(); // the mask is complete
        item->mask = std::move(item->layer);
        item->layer = NewLayerBitmap(item->bounds.Width, item->bounds.Height);
        if (!item->layer) {
            item->layer = std::move(item->mask);
            s.graphics = LayerGraphics(item->layer.get(), item->bounds);
            return;
        }
        s.graphics = LayerGraphics(item->layer.get(), item->bounds);
    });
}

void BeginGroup(fz_context* ctx, fz_device* dev, fz_rect area, fz_colorspace*, int isolated,
                int knockout, int blendmode, float alpha)
{
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        const bool vector = s.graphics->KeepsGlyphs();
        const bool plain = blendmode == 0 && alpha == 1 && !knockout;
        const bool first = !s.drawn;
        if (first) s.flattenFirstGroup = !vector && plain && isolated;
        // On a target that keeps vectors a group that changes nothing in how its content meets
        // the page needs no group of its own: an opaque normal one that is not isolated, or the
        // page's first drawing, whose backdrop is the white page.
        if (vector && plain && (!isolated || first)) {
            PushSquareClip(s, AreaSquare(LayerArea(s, area)));
            return;
        }
        const float black[3] = {0, 0, 0};
        BeginMaskLayer(s, area, false, black);
        s.top->layerAlpha *= alpha;
        s.top->blend =
            (isolated ? kIsolated : 0) | (knockout ? kKnockout : 0) | (blendmode & kBlendModeMask);
    });
}

void EndGroup(fz_context* ctx, fz_device* dev)
{
    Safely(ctx, dev, [&] { PopStackItem(StateOf(dev)); });
}

int BeginTile(fz_context* ctx, fz_device* dev, fz_rect area, fz_rect view, float xstep, float ystep,
              fz_matrix ctm, int)
{
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        Region infinite;
        PushClipRegion(s, infinite, 1.0f);
        DrawStackItem* item = s.top;
        const fz_irect b = RoundOut(fz_transform_rect(view, ctm));
        item->bounds = Rect{b.x0, b.y0, std::max(1, b.x1 - b.x0), std::max(1, b.y1 - b.y0)};
        item->xstep = xstep;
        item->ystep = ystep;
        item->tileMatrix = ctm;
        item->tileMatrix.e = static_cast<float>(b.x0);
        item->tileMatrix.f = static_cast<float>(b.y0);
        const RectF cb = ClipBounds(*s.graphics);
        fz_rect wide = fz_make_rect(cb.X - item->bounds.Width, cb.Y - item->bounds.Height,
                                    cb.X + cb.Width + item->bounds.Width,
                                    cb.Y + cb.Height + item->bounds.Height);
        fz_rect cells = fz_transform_rect(wide, fz_invert_matrix(item->tileMatrix));
        if (!fz_is_empty_rect(cells)) cells = fz_intersect_rect(cells, area);
        auto range = [](float lo, float hi, float step, int* a, int* z) {
            if (!(std::fabs(step) > 0) || !std::isfinite(lo) || !std::isfinite(hi)) {
                *a = 0;
                *z = 1;
                return;
            }
            *a = static_cast<int>(std::clamp(std::floor(lo / step), -kRasterLimit, kRasterLimit));
            *z = static_cast<int>(
                std::clamp(std::ceil(hi / step + 0.001f), -kRasterLimit, kRasterLimit));
        };
        range(cells.x0, cells.x1, xstep, &item->tx0, &item->tx1);
        range(cells.y0, cells.y1, ystep, &item->ty0, &item->ty1);
        item->layer = NewLayerBitmap(item->bounds.Width, item->bounds.Height);
        if (!item->layer) return;
        item->savedGraphics = std::move(s.graphics);
        s.graphics = LayerGraphics(item->layer.get(), item->bounds);
    });
    return 0;
}

void EndTile(fz_context* ctx, fz_device* dev)
{
    Safely(ctx, dev, [&] {
        GdiplusDrawState& s = StateOf(dev);
        DrawStackItem* item = s.top;
        if (item->prev == nullptr) return;
        if (item->layer && item->savedGraphics) {
            s.graphics = std::move(item->savedGraphics); // the cell is complete
            std::unique_ptr<Bitmap> cell = std::move(item->layer);
            const RectF cb = ClipBounds(*s.graphics);
            const int64_t clipPixels = std::max<int64_t>(
                1, static_cast<int64_t>(std::ceil(std::max(cb.Width, 0.0f))) *
                       static_cast<int64_t>(std::ceil(std::max(cb.Height, 0.0f))));
            const int64_t cells = static_cast<int64_t>(std::max(0, item->tx1 - item->tx0)) *
                                  std::max(0, item->ty1 - item->ty0);
            // More cells than pixels show nothing a pixel could tell apart, and stamping even
            // one per pixel takes minutes on a large clip: the tiling is skipped, as MuPDF's
            // rasteriser skips it.
            if (cells > clipPixels) {
                fz_warn(ctx, "pattern has %lld cells over %lld pixels: skipped",
                        static_cast<long long>(cells), static_cast<long long>(clipPixels));
                PopStackItem(s);
                return;
            }
            // The stamps go onto one unclipped sheet over the clip, drawn through the clip once.
            const fz_irect sheetBox =
                RoundOut(fz_make_rect(cb.X, cb.Y, cb.X + cb.Width, cb.Y + cb.Height));
            const Rect sheetRect{sheetBox.x0, sheetBox.y0, std::max(1, sheetBox.x1 - sheetBox.x0),
                                 std::max(1, sheetBox.y1 - sheetBox.y0)};
            std::unique_ptr<Bitmap> sheet = NewLayerBitmap(sheetRect.Width, sheetRect.Height);
            if (sheet) {
                {
                    std::unique_ptr<Graphics> g = LayerGraphics(sheet.get(), sheetRect, false);
                    const fz_matrix& t = item->tileMatrix;
                    int64_t stamped = 0;
                    for (int y = item->ty0; y < item->ty1 && stamped < clipPixels; ++y) {
                        for (int x = item->tx0; x < item->tx1 && stamped < clipPixels;
                             ++x, ++stamped) {
                            const float u = x * item->xstep, v = y * item->ystep;
                            const int px = static_cast<int>(t.e + t.c * v + t.a * u);
                            const int py = static_cast<int>(t.f + t.b * u + t.d * v);
                            if (px + item->bounds.Width < sheetRect.X ||
                                py + item->bounds.Height < sheetRect.Y ||
                                px > sheetRect.X + sheetRect.Width ||
                                py > sheetRect.Y + sheetRect.Height)
                                continue;
                            g->DrawImage(cell.get(),
                                         Rect{px, py, item->bounds.Width, item->bounds.Height}, 0,
                                         0, item->bounds.Width, item->bounds.Height, UnitPixel);
                        }
                    }
                }
                s.graphics->DrawImage(sheet.get(), sheetRect, 0, 0, sheetRect.Width,
                                      sheetRect.Height, UnitPixel);
            }
        }
        PopStackItem(s);
    });
}

void FreeDrawState(GdiplusDrawState* s)
{
    if (s->flattenFirstGroup && s->top != nullptr && s->top->prev != nullptr &&
        s->top->prev->prev == nullptr) {
        s->flattenFirstGroup = false;
        PopStackItem(*s);
    }
    if (s->top == nullptr)
        fz_warn(s->ctx, "draw stack base item is missing");
    else if (s->top->prev != nullptr)
        fz_warn(s->ctx, "draw stack is not empty");
    // Unclosed layers are dropped, not composited; the base Graphics gets its first clip back.
    while (s->top != nullptr && s->top->prev != nullptr) {
        DrawStackItem* item = s->top;
        s->top = item->prev;
        if (item->savedGraphics) s->graphics = std::move(item->savedGraphics);
        delete item;
    }
    if (s->top != nullptr) {
        if (s->graphics) s->graphics->SetClip(&s->top->savedClip, CombineModeReplace);
        delete s->top;
        s->top = nullptr;
    }
    s->graphics.reset();
    for (auto& [key, path] : s->glyphs)
        if (path != nullptr) fz_drop_path(s->ctx, path);
    for (auto& [font, collection] : s->collections) {
        collection.reset();
        fz_drop_font(s->ctx, font);
    }
    s->collections.clear();
    for (const std::string& file : s->fontFiles)
        unlink(file.c_str());
    delete s;
}

void ReleaseDrawState(GdiplusDrawState* s) noexcept;

// No C++ object lives in this frame: fz_throw jumps out of it.
void CloseDevice(fz_context* ctx, fz_device* dev)
{
    if (StateOf(dev).failed)
        fz_throw(ctx, FZ_ERROR_GENERIC, "part of the page could not be drawn through GDI+");
}

void DropDevice(fz_context*, fz_device* dev)
{
    auto* d = reinterpret_cast<GdiplusDevice*>(dev);
    GdiplusDrawState* s = d->state;
    d->state = nullptr;
    if (s != nullptr) ReleaseDrawState(s);
}

} // namespace

int GdiplusUsers()
{
    std::lock_guard<std::mutex> lock(g_gdiplusLock);
    return g_gdiplusUsers;
}

} // namespace gdiplus_device

namespace gdiplus_device {
namespace {

// The drawing state on a Graphics for hdc (GDI+ started), or null.
GdiplusDrawState* NewDrawState(fz_context* ctx, HDC hdc, fz_rect clip) noexcept
{
    try {
        auto state = std::make_unique<GdiplusDrawState>();
        state->ctx = ctx;
        state->graphics = std::make_unique<Graphics>(hdc);
        if (state->graphics->GetLastStatus() != Ok) return nullptr;
        state->top = new DrawStackItem(1.0f, nullptr);
        {
            std::lock_guard<std::mutex> lock(g_gdiplusLock);
            if (++g_gdiplusUsers == 1) {
                GdiplusStartupInput input;
                GdiplusStartup(&g_gdiplusToken, &input, nullptr);
            }
        }
        PrepareGraphics(*state->graphics);
        state->graphics->GetClip(&state->top->savedClip);
        state->graphics->SetClip(RectF{clip.x0, clip.y0, clip.x1 - clip.x0, clip.y1 - clip.y0},
                                 CombineModeReplace);
        return state.release();
    } catch (...) {
        return nullptr;
    }
}

void ReleaseDrawState(GdiplusDrawState* s) noexcept
{
    Safely(s->ctx, [&] { FreeDrawState(s); });
    std::lock_guard<std::mutex> lock(g_gdiplusLock);
    if (--g_gdiplusUsers == 0) GdiplusShutdown(g_gdiplusToken);
}

} // namespace
} // namespace gdiplus_device

fz_device* NewGdiPlusDevice(fz_context* ctx, HDC hdc, fz_rect clip)
{
    using namespace gdiplus_device;
    // No C++ object lives in this frame: fz_throw jumps out of it.
    GdiplusDrawState* raw = NewDrawState(ctx, hdc, clip);
    if (raw == nullptr)
        fz_throw(ctx, FZ_ERROR_GENERIC, "cannot draw through GDI+ on this device context");
    GdiplusDevice* dev = nullptr;
    GdiplusDevice** out = &dev;
    if (!FzGuard(ctx, [&] { *out = fz_new_derived_device(ctx, GdiplusDevice); })) {
        ReleaseDrawState(raw);
        fz_throw(ctx, FZ_ERROR_MEMORY, "no memory for the GDI+ device");
    }
    dev->state = raw;
    raw->dev = &dev->base;
    fz_device& d = dev->base;
    d.close_device = CloseDevice;
    d.drop_device = DropDevice;
    d.fill_path = FillPath;
    d.stroke_path = StrokePath;
    d.clip_path = ClipPath;
    d.clip_stroke_path = ClipStrokePath;
    d.fill_text = FillText;
    d.stroke_text = StrokeText;
    d.clip_text = ClipText;
    d.clip_stroke_text = ClipStrokeText;
    d.fill_shade = FillShade;
    d.fill_image = FillImage;
    d.fill_image_mask = FillImageMask;
    d.clip_image_mask = ClipImageMask;
    d.pop_clip = PopClip;
    d.begin_mask = BeginMask;
    d.end_mask = EndMask;
    d.begin_group = BeginGroup;
    d.end_group = EndGroup;
    d.begin_tile = BeginTile;
    d.end_tile = EndTile;
    return &d;
}
