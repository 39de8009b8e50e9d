// Style properties, styles, their cached resolutions, colours and alignment words.
#include "pdf/base/HtmlPullParser.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/mui/MuiBase.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

using namespace Gdiplus;

namespace mui {

namespace {

// Builds shared style properties and resolves a style, its parents and the default style into one
// flat CachedStyle. The Alloc functions fill a temporary property and pass it to UniqifyProp,
// which keeps a single pooled copy per value, so several styles may point at the same Prop and
// none of them owns it. Style::Set raises a generation counter, and CacheStyle compares the sum of
// these counters to see whether an earlier resolution still holds. InitializeStyles has to run
// before properties are allocated or styles resolved; DestroyStyles releases the properties, the
// cache and the styles that were resolved.
struct MuiLockTag;
// The mutex is recursive because a thread that holds it may take it again: CachedFont::GetHFont,
// for one, calls AllocMeasureGraphics while locked.
std::recursive_mutex& MuiLock()
{
    return LastingLock<MuiLockTag>();
}

// Lives in g_cachePool, while g_styleCache holds only pointers to it. The address of cachedStyle
// therefore stays the same when the vector grows, and callers can keep the pointer from CacheStyle
// until DestroyStyles.
struct StyleCacheEntry {
    Style* style;
    size_t styleId; // the sum of the generations along the chain
    CachedStyle cachedStyle;
};

PoolAllocator* g_propsPool = nullptr;
// Bounds each walk over the pool, so it must rise by exactly one for each Prop placed in
// g_propsPool.
size_t g_propsCount = 0;
PoolAllocator* g_cachePool = nullptr;
Vec<StyleCacheEntry*>* g_styleCache = nullptr;
Style* g_styleDefault = nullptr;
Style* g_styleButtonDefault = nullptr;
Style* g_styleButtonMouseOver = nullptr;

// Decides which properties use the color member, and so which ones own brushes that FreeStyleValue
// deletes. The range test needs the four border colours to stay adjacent in PropType, with Top
// first and Left last.
bool IsColorProp(PropType t)
{
    return t == PropType::Color || t == PropType::BgColor || t == PropType::Fill ||
           t == PropType::Stroke ||
           (t >= PropType::BorderColorTop && t <= PropType::BorderColorLeft);
}

bool IsWidthProp(PropType t)
{
    return (t >= PropType::BorderWidthTop && t <= PropType::BorderWidthLeft) ||
           t == PropType::StrokeWidth;
}

// Compares only the values that define the colour. Brushes and the cached gradient rectangle are
// left out, since they are derived objects that differ between two otherwise equal properties.
bool ColorEquals(const ColorData& a, const ColorData& b)
{
    if (a.type != b.type) return false;
    if (a.type == ColorType::Solid) return a.solid.color == b.solid.color;
    return a.gradient.mode == b.gradient.mode && a.gradient.startColor == b.gradient.startColor &&
           a.gradient.endColor == b.gradient.endColor;
}

// The shared property equal to tmp; tmp's owned parts are freed when one exists.
Prop* UniqifyProp(Prop& tmp)
{
    // On a match the temporary's string or brush is released here, because the caller gets the
    // pooled property instead and nothing else would free them.
    if (Prop* found = FindEqualProp(&tmp)) {
        FreeStyleValue(&tmp);
        return found;
    }
    if (g_propsPool == nullptr) StopProcess("mui: styles used before InitializeStyles");
    auto* p = static_cast<Prop*>(g_propsPool->Alloc(sizeof(Prop)));
    if (p == nullptr) StopProcess("mui: out of memory");
    // A bytewise copy moves ownership: the pooled property now holds the pointers of tmp, so tmp
    // must not be freed after this.
    std::memcpy(static_cast<void*>(p), &tmp, sizeof(Prop));
    ++g_propsCount;
    return p;
}

Prop MakeProp(PropType type)
{
    Prop p;
    // Zeroing all bytes leaves the pointers null. A new gradient relies on it: GetBrush and
    // FreeStyleValue both delete gradient.brush and gradient.rect, which is harmless only for null
    // or real objects.
    std::memset(static_cast<void*>(&p), 0, sizeof p);
    p.type = type;
    return p;
}

} // namespace

// Must be paired with LeaveMuiLock on the same thread, once per call, since a recursive mutex is
// released only when the counts match.
void EnterMuiLock()
{
    MuiLock().lock();
}

void LeaveMuiLock()
{
    MuiLock().unlock();
}

// Both points are fractions of a length, 0 for the start and 1 for the end. Center puts the middle
// of the element on the middle of its container; Right and Bottom put end on end. Left and Top
// share the default case, so the same value serves either axis.
AlignPoints GetElAlign(ElAlign align)
{
    switch (align) {
    case ElAlign::Center: return {0.5f, 0.5f};
    case ElAlign::Bottom:
    case ElAlign::Right: return {1.f, 1.f};
    default: return {0.f, 0.f};
    }
}

// Ignores case. Null and unknown words give Left, which GetElAlign turns into the same points as
// Top, so a bad word aligns to the start on either axis.
ElAlign ParseAlignWord(const char* word)
{
    if (word == nullptr) return ElAlign::Left;
    if (str::EqI(word, "center")) return ElAlign::Center;
    if (str::EqI(word, "top")) return ElAlign::Top;
    if (str::EqI(word, "bottom")) return ElAlign::Bottom;
    if (str::EqI(word, "right")) return ElAlign::Right;
    return ElAlign::Left;
}

// Tries the numeric forms from the shortest on, then the names. Text that matches nothing gives 0,
// the same value as "transparent", so a caller cannot tell the two apart from the result.
ARGB ParseColor(const char* text)
{
    if (text == nullptr) return 0;
    if (str::StartsWithI(text, "0x")) text += 2;
    if (*text == '#') ++text;
    // Keeps the low eight bits of each channel, so values out of range wrap instead of being
    // clamped: a red of 300 becomes 44.
    auto argb = [](unsigned a, unsigned r, unsigned g, unsigned b) {
        return static_cast<ARGB>((a & 0xFF) << 24 | (r & 0xFF) << 16 | (g & 0xFF) << 8 |
                                 (b & 0xFF));
    };
    unsigned a, r, g, b;
    // Multiplying by 17 doubles a hex digit: "#888" gives 8 * 17 = 136, or 0x88, in each channel.
    if (str::Parse(text, "%1x%1x%1x%$", &r, &g, &b)) return argb(0xFF, r * 17, g * 17, b * 17);
    if (str::Parse(text, "%2x%2x%2x%$", &r, &g, &b)) return argb(0xFF, r, g, b);
    int ri, gi, bi, ai;
    if (str::Parse(text, "rgb(%d,%d,%d)", &ri, &gi, &bi))
        return argb(0xFF, static_cast<unsigned>(ri), static_cast<unsigned>(gi),
                    static_cast<unsigned>(bi));
    // With eight digits alpha comes first, so "80FF0000" is a red with alpha 0x80.
    if (str::Parse(text, "%2x%2x%2x%2x%$", &a, &r, &g, &b)) return argb(a, r, g, b);
    if (str::Parse(text, "rgba(%d,%d,%d,%d)", &ri, &gi, &bi, &ai))
        return argb(static_cast<unsigned>(ai), static_cast<unsigned>(ri), static_cast<unsigned>(gi),
                    static_cast<unsigned>(bi));
    float rf, gf, bf, af;
    // Maps 0 to 100 percent onto 0 to 255 and cuts off the fraction: 50 gives 127. The step
    // through int matters for negative input, as converting a negative float straight to unsigned
    // is undefined.
    auto pct = [](float f) { return static_cast<unsigned>(static_cast<int>(f * 2.55f)); };
    if (str::Parse(text, "rgb(%f%%,%f%%,%f%%)", &rf, &gf, &bf))
        return argb(0xFF, pct(rf), pct(gf), pct(bf));
    if (str::Parse(text, "rgba(%f%%,%f%%,%f%%,%f%%)", &rf, &gf, &bf, &af))
        return argb(pct(af), pct(rf), pct(gf), pct(bf));
    static const struct {
        const char* name;
        ARGB color;
    } kNames[] = {
        {"black", 0xFF000000},       {"blue", 0xFF0000FF},  {"gray", 0xFF808080},
        {"green", 0xFF008000},       {"red", 0xFFFF0000},   {"white", 0xFFFFFFFF},
        {"transparent", 0x00000000}, {"sepia", 0xFFFBF0D9}, {"light blue", 0xFF64C7EF},
        {"light gray", 0xFFF0F0F0},
    };
    for (const auto& n : kNames)
        if (str::EqI(text, n.name)) return n.color;
    return 0;
}

// The property keeps ownership of the brush, so callers must not delete it. For a gradient the
// pointer lasts only until a call with another rectangle, which replaces the brush; this also
// affects other styles that share the property.
Brush* ColorData::GetBrush(const RectF& r)
{
    if (type == ColorType::Solid) return solid.brush;
    RectF* cached = gradient.rect;
    // A gradient brush is built for one rectangle, so it can be reused only if position and size
    // both match. All four comparisons are exact.
    if (gradient.brush != nullptr && cached != nullptr && cached->X == r.X && cached->Y == r.Y &&
        cached->Width == r.Width && cached->Height == r.Height)
        return gradient.brush;
    delete gradient.brush;
    delete gradient.rect;
    gradient.brush = new LinearGradientBrush(r, Color(gradient.startColor),
                                             Color(gradient.endColor), gradient.mode);
    gradient.brush->SetWrapMode(WrapModeTile);
    gradient.rect = new RectF(r);
    return gradient.brush;
}

// A pen gets one plain colour here, so a gradient is represented by its start colour.
ARGB ColorData::PenColor() const
{
    return type == ColorType::Solid ? solid.color : gradient.startColor;
}

// Equality by type and value is what lets UniqifyProp share properties. A new PropType needs a
// case here or a place in the width or colour ranges; otherwise it reaches the final false and is
// stored again on each allocation.
bool Prop::Equals(const Prop* other) const
{
    if (other == nullptr || type != other->type) return false;
    const int t = static_cast<int>(type);
    if (t < 0 || t >= static_cast<int>(PropType::Count)) return false;
    switch (type) {
    case PropType::StyleName: return str::Eq(styleName, other->styleName);
    case PropType::FontName: return str::Eq(fontName, other->fontName);
    case PropType::FontSize: return fontSize == other->fontSize;
    case PropType::FontWeight: return fontWeight == other->fontWeight;
    case PropType::Padding:
        return padding.top == other->padding.top && padding.right == other->padding.right &&
               padding.bottom == other->padding.bottom && padding.left == other->padding.left;
    case PropType::TextAlign: return textAlign == other->textAlign;
    case PropType::VertAlign:
    case PropType::HorizAlign:
        return align.elementPoint == other->align.elementPoint &&
               align.containerPoint == other->align.containerPoint;
    default: break;
    }
    if (IsWidthProp(type)) return width == other->width;
    if (IsColorProp(type)) return ColorEquals(color, other->color);
    return false;
}

// Frees what the property points to, not the property itself, which may be on the stack or in the
// pool. Pointers are set to null afterwards, so a second call does nothing more.
void FreeStyleValue(Prop* prop)
{
    if (prop == nullptr) return;
    if (prop->type == PropType::StyleName) {
        std::free(prop->styleName);
        prop->styleName = nullptr;
    } else if (prop->type == PropType::FontName) {
        std::free(prop->fontName);
        prop->fontName = nullptr;
    } else if (IsColorProp(prop->type)) {
        ColorData& c = prop->color;
        if (c.type == ColorType::Solid) {
            delete c.solid.brush;
            c.solid.brush = nullptr;
        } else {
            delete c.gradient.brush;
            delete c.gradient.rect;
            c.gradient.brush = nullptr;
            c.gradient.rect = nullptr;
        }
    }
}

// A linear search through the pool, so each allocation of a property costs time in proportion to
// the number already stored. Returns null both when nothing matches and before InitializeStyles.
Prop* FindEqualProp(const Prop* prop)
{
    if (g_propsPool == nullptr) return nullptr;
    // The iteration position is kept in the pool itself, so it must be reset before each walk, and
    // two walks cannot be interleaved.
    g_propsPool->StartIteration();
    for (size_t i = 0; i < g_propsCount; ++i) {
        auto* p = static_cast<Prop*>(g_propsPool->GetNext(sizeof(Prop)));
        if (p == nullptr) break;
        if (p->Equals(prop)) return p;
    }
    return nullptr;
}

// The name is duplicated before the search, so the caller keeps its own string; on a match
// UniqifyProp frees the duplicate.
Prop* Prop::AllocStyleName(const char* name)
{
    Prop p = MakeProp(PropType::StyleName);
    p.styleName = str::Dup(name);
    return UniqifyProp(p);
}

Prop* Prop::AllocFontName(const WCHAR* name)
{
    Prop p = MakeProp(PropType::FontName);
    p.fontName = str::Dup(name);
    return UniqifyProp(p);
}

Prop* Prop::AllocFontSize(float size)
{
    Prop p = MakeProp(PropType::FontSize);
    p.fontSize = size;
    return UniqifyProp(p);
}

Prop* Prop::AllocFontWeight(int style)
{
    Prop p = MakeProp(PropType::FontWeight);
    p.fontWeight = style;
    return UniqifyProp(p);
}

// The type must be one that IsWidthProp accepts, since Equals compares the width member only for
// those.
Prop* Prop::AllocWidth(PropType type, float width)
{
    Prop p = MakeProp(type);
    p.width = width;
    return UniqifyProp(p);
}

Prop* Prop::AllocTextAlign(int align)
{
    Prop p = MakeProp(PropType::TextAlign);
    p.textAlign = align;
    return UniqifyProp(p);
}

Prop* Prop::AllocAlign(PropType type, ElAlign align)
{
    Prop p = MakeProp(type);
    p.align = GetElAlign(align);
    return UniqifyProp(p);
}

Prop* Prop::AllocPadding(int top, int right, int bottom, int left)
{
    Prop p = MakeProp(PropType::Padding);
    p.padding = Padding{top, right, bottom, left};
    return UniqifyProp(p);
}

Prop* Prop::AllocColorSolid(PropType type, ARGB color)
{
    Prop p = MakeProp(type);
    p.color.type = ColorType::Solid;
    p.color.solid.color = color;
    // The brush is made at once because GetBrush returns it for solid colours without a check.
    // When an equal property exists, UniqifyProp deletes this one again.
    p.color.solid.brush = new SolidBrush(Color(color));
    return UniqifyProp(p);
}

// No brush is made here, as it depends on the rectangle to be filled; GetBrush creates it on first
// use.
Prop* Prop::AllocColorLinearGradient(PropType type, LinearGradientMode mode, ARGB startColor,
                                     ARGB endColor)
{
    Prop p = MakeProp(type);
    p.color.type = ColorType::GradientLinear;
    p.color.gradient.mode = mode;
    p.color.gradient.startColor = startColor;
    p.color.gradient.endColor = endColor;
    return UniqifyProp(p);
}

Prop* Style::GetProp(PropType type) const
{
    for (size_t i = 0; i < props.Size(); ++i)
        if (props[i]->type == type) return props[i];
    return nullptr;
}

// Keeps at most one property per type, which is why GetProp can stop at the first match. Null is
// ignored. The style only stores the pointer; the property stays in the pool.
void Style::Set(Prop* prop)
{
    if (prop == nullptr) return;
    for (size_t i = 0; i < props.Size(); ++i) {
        if (props[i]->type != prop->type) continue;
        // Only a real change of value raises the counter, so setting the same value again does not
        // make CacheStyle compute the style anew.
        if (!props[i]->Equals(prop)) ++gen;
        props[i] = prop;
        return;
    }
    props.Append(prop);
    ++gen;
}

// Walks the enum from Top to Left, so the four border widths must stay consecutive in PropType.
// Each side remains a separate property and can be overridden later.
void Style::SetBorderWidth(float width)
{
    for (int t = static_cast<int>(PropType::BorderWidthTop);
         t <= static_cast<int>(PropType::BorderWidthLeft); ++t)
        Set(Prop::AllocWidth(static_cast<PropType>(t), width));
}

void Style::SetBorderColor(ARGB color)
{
    for (int t = static_cast<int>(PropType::BorderColorTop);
         t <= static_cast<int>(PropType::BorderColorLeft); ++t)
        Set(Prop::AllocColorSolid(static_cast<PropType>(t), color));
}

namespace {

// Adds up the counters of the style, its parents and the default style. With counters 2 and 3 in
// the chain and 20 in the default the key is 25, and one change in any of them makes it 26. A
// default that is also a parent counts twice, which does no harm, because a key is only compared
// with an earlier key of the same style.
size_t GenerationKey(const Style* style)
{
    if (style == nullptr) return 0;
    size_t key = 0;
    for (const Style* s = style; s != nullptr; s = s->parent)
        key += s->gen;
    for (const Style* s = g_styleDefault; s != nullptr; s = s->parent)
        key += s->gen;
    return key;
}

// Fills the empty slots from the chain; the name only from the chain's first style.
void FillSlots(const Style* first, Prop* (&slots)[static_cast<int>(PropType::Count)], int& filled)
{
    for (const Style* s = first; s != nullptr && filled < static_cast<int>(PropType::Count);
         s = s->parent) {
        for (size_t i = 0; i < s->props.Size(); ++i) {
            Prop* p = s->props[i];
            int t = static_cast<int>(p->type);
            // A slot that is already filled wins, so the nearest style in the chain overrides its
            // parents.
            if (t < 0 || t >= static_cast<int>(PropType::Count) || slots[t] != nullptr) continue;
            if (p->type == PropType::StyleName && s != first) continue;
            slots[t] = p;
            ++filled;
        }
    }
}

void ComputeCachedStyle(Style* style, CachedStyle* cs)
{
    Prop* slots[static_cast<int>(PropType::Count)] = {};
    int filled = 0;
    FillSlots(style, slots, filled);
    // Runs second, so the default style supplies only what the chain left open. It is the first
    // style of this call, so its name also goes to a style that has none.
    FillSlots(g_styleDefault, slots, filled);
    auto P = [&](PropType t) { return slots[static_cast<int>(t)]; };
    auto color = [&](PropType t) { return P(t) != nullptr ? &P(t)->color : nullptr; };
    auto width = [&](PropType t) { return P(t) != nullptr ? P(t)->width : 0.f; };
    // Values without a property stay zero or null, so colour pointers in a CachedStyle must be
    // checked before use, as FillRoot does.
    std::memset(static_cast<void*>(cs), 0, sizeof *cs);
    if (P(PropType::StyleName)) cs->styleName = P(PropType::StyleName)->styleName;
    if (P(PropType::FontName)) cs->fontName = P(PropType::FontName)->fontName;
    if (P(PropType::FontSize)) cs->fontSize = P(PropType::FontSize)->fontSize;
    if (P(PropType::FontWeight)) cs->fontWeight = P(PropType::FontWeight)->fontWeight;
    if (P(PropType::Padding)) cs->padding = P(PropType::Padding)->padding;
    // Colours are stored as pointers into the pooled properties, not as copies, so they are valid
    // only until DestroyStyles. This also lets GetBrush keep its brush in the shared property.
    cs->color = color(PropType::Color);
    cs->bgColor = color(PropType::BgColor);
    cs->borderWidth.top = width(PropType::BorderWidthTop);
    cs->borderWidth.right = width(PropType::BorderWidthRight);
    cs->borderWidth.bottom = width(PropType::BorderWidthBottom);
    cs->borderWidth.left = width(PropType::BorderWidthLeft);
    cs->borderColors.top = color(PropType::BorderColorTop);
    cs->borderColors.right = color(PropType::BorderColorRight);
    cs->borderColors.bottom = color(PropType::BorderColorBottom);
    cs->borderColors.left = color(PropType::BorderColorLeft);
    if (P(PropType::TextAlign)) cs->textAlign = P(PropType::TextAlign)->textAlign;
    if (P(PropType::VertAlign)) cs->vertAlign = P(PropType::VertAlign)->align;
    if (P(PropType::HorizAlign)) cs->horizAlign = P(PropType::HorizAlign)->align;
    cs->fill = color(PropType::Fill);
    cs->stroke = color(PropType::Stroke);
    cs->strokeWidth = width(PropType::StrokeWidth);
}

} // namespace

// Returns the entry for the style, creating it on first use and recomputing it when the key has
// moved. The recomputation writes into the same entry, so pointers handed out earlier see the new
// values. changed is set to true for a new or recomputed entry and to false otherwise. A null
// style means the default one.
CachedStyle* CacheStyle(Style* style, bool* changed)
{
    if (changed != nullptr) *changed = false;
    ScopedMuiLock lock;
    if (g_styleCache == nullptr) StopProcess("mui: styles used before InitializeStyles");
    if (style == nullptr) style = g_styleDefault;
    const size_t key = GenerationKey(style);
    for (size_t i = 0; i < g_styleCache->Size(); ++i) {
        StyleCacheEntry* e = g_styleCache->At(i);
        if (e->style != style) continue;
        if (e->styleId == key) return &e->cachedStyle;
        ComputeCachedStyle(style, &e->cachedStyle);
        e->styleId = key;
        if (changed != nullptr) *changed = true;
        return &e->cachedStyle;
    }
    auto* e = static_cast<StyleCacheEntry*>(g_cachePool->Alloc(sizeof(StyleCacheEntry)));
    if (e == nullptr) StopProcess("mui: out of memory");
    e->style = style;
    e->styleId = key;
    ComputeCachedStyle(style, &e->cachedStyle);
    g_styleCache->Append(e);
    if (changed != nullptr) *changed = true;
    return &e->cachedStyle;
}

// Finds only styles that have been through CacheStyle, and compares names as they were at the last
// resolution. The earliest cached match wins; case matters here, unlike in the alignment words.
Style* FindStyleByName(const char* name)
{
    if (name == nullptr || g_styleCache == nullptr) return nullptr;
    for (size_t i = 0; i < g_styleCache->Size(); ++i) {
        StyleCacheEntry* e = g_styleCache->At(i);
        if (str::Eq(e->cachedStyle.styleName, name)) return e->style;
    }
    return nullptr;
}

Style* GetStyleDefault()
{
    return g_styleDefault;
}
Style* GetStyleButtonDefault()
{
    return g_styleButtonDefault;
}
Style* GetStyleButtonDefaultMouseOver()
{
    return g_styleButtonMouseOver;
}

// A second call returns at once while the pool exists. The pool has to come first, since
// UniqifyProp stops the process without it, and the cache must exist before the CacheStyle calls
// at the end.
void InitializeStyles()
{
    if (g_propsPool != nullptr) return;
    g_propsPool = new PoolAllocator();
    g_propsCount = 0;

    Style* def = new Style();
    def->Set(Prop::AllocStyleName("default"));
    def->Set(Prop::AllocFontName(u"Times New Roman"));
    def->Set(Prop::AllocFontSize(14));
    def->Set(Prop::AllocFontWeight(FontStyleBold));
    def->Set(Prop::AllocColorSolid(PropType::Color, ParseColor("black")));
    def->Set(Prop::AllocColorLinearGradient(PropType::BgColor, LinearGradientModeVertical,
                                            0xFFF5F6F6, 0xFFE4E4E3));
    def->SetBorderWidth(1);
    def->SetBorderColor(0xFF999999);
    // Must follow SetBorderColor, which sets all four sides; in the other order the darker bottom
    // edge would be overwritten.
    def->Set(Prop::AllocColorSolid(PropType::BorderColorBottom, ParseColor("#888")));
    def->Set(Prop::AllocPadding(0, 0, 0, 0));
    def->Set(Prop::AllocTextAlign(Align_Left));
    def->Set(Prop::AllocAlign(PropType::VertAlign, ElAlign::Center));
    def->Set(Prop::AllocAlign(PropType::HorizAlign, ElAlign::Center));
    def->Set(Prop::AllocColorSolid(PropType::Fill, ParseColor("white")));
    def->Set(Prop::AllocColorSolid(PropType::Stroke, ParseColor("black")));
    def->Set(Prop::AllocWidth(PropType::StrokeWidth, 0.5f));
    g_styleDefault = def;

    Style* button = new Style(def);
    button->SetName("buttonDefault");
    button->Set(Prop::AllocPadding(4, 8, 4, 8));
    button->Set(Prop::AllocFontName(u"Lucida Grande"));
    button->Set(Prop::AllocFontSize(8));
    button->Set(Prop::AllocFontWeight(FontStyleBold));
    g_styleButtonDefault = button;

    // Inherits padding and font from the button and changes three border colours. The left border
    // is set by neither, so it comes from the default style as 0xFF999999.
    Style* over = new Style(button);
    over->SetName("buttonDefaultMouseOver");
    over->Set(Prop::AllocColorSolid(PropType::BorderColorTop, ParseColor("#777")));
    over->Set(Prop::AllocColorSolid(PropType::BorderColorRight, ParseColor("#777")));
    over->Set(Prop::AllocColorSolid(PropType::BorderColorBottom, ParseColor("#666")));
    g_styleButtonMouseOver = over;

    g_cachePool = new PoolAllocator();
    g_styleCache = new Vec<StyleCacheEntry*>();
    // Resolving the styles now makes them known to FindStyleByName and puts them in the list from
    // which DestroyStyles deletes styles.
    CacheStyle(def);
    CacheStyle(button);
    CacheStyle(over);
}

void DestroyStyles()
{
    if (g_propsPool == nullptr) return;
    g_propsPool->StartIteration();
    for (size_t i = 0; i < g_propsCount; ++i) {
        auto* p = static_cast<Prop*>(g_propsPool->GetNext(sizeof(Prop)));
        if (p == nullptr) break;
        // The strings and brushes are separate heap objects that the pool knows nothing about, so
        // they are freed one by one before the pool goes.
        FreeStyleValue(p);
    }
    delete g_propsPool;
    g_propsPool = nullptr;
    g_propsCount = 0;
    ScopedMuiLock lock;
    // Every style that was resolved goes with its entry (the built-in ones included).
    for (size_t i = 0; i < g_styleCache->Size(); ++i)
        delete g_styleCache->At(i)->style;
    delete g_styleCache;
    g_styleCache = nullptr;
    delete g_cachePool;
    g_cachePool = nullptr;
    g_styleDefault = g_styleButtonDefault = g_styleButtonMouseOver = nullptr;
}

} // namespace mui
