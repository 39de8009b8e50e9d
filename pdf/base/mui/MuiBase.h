// The toolkit's shared drawing resources: style properties (interned values), styles and their
// cached resolutions, the font cache, per-thread Graphics for measuring text, and the text
// renderers (GDI and GDI+) with the helpers that fit text into a width.
#pragma once

#include "pdf/base/BaseUtil.h"
#include "pdf/base/GdiPlusUtil.h"
#include "pdf/base/Vec.h"
#include "platform/ui/GdiPlus.h"
#include "platform/ui/WinGdi.h"

#include <cstddef>
#include <mutex>
#include <new>

namespace mui {

// A re-entrant lock that is never destroyed (static objects and worker threads may still take it
// while the process ends), one per Tag. It is built in the module's own static storage: one on
// the heap would outlive the only pointer to it when the module holding that pointer is
// unloaded, and be lost.
template <typename Tag> std::recursive_mutex& LastingLock()
{
    alignas(std::recursive_mutex) static unsigned char storage[sizeof(std::recursive_mutex)];
    static std::recursive_mutex* lock = new (storage) std::recursive_mutex;
    return *lock;
}

using Gdiplus::ARGB;

// The one lock of the toolkit's caches (styles, fonts, measuring Graphics). Re-entrant.
void EnterMuiLock();
void LeaveMuiLock();
class ScopedMuiLock {
public:
    ScopedMuiLock() { EnterMuiLock(); }
    ~ScopedMuiLock() { LeaveMuiLock(); }
    ScopedMuiLock(const ScopedMuiLock&) = delete;
    ScopedMuiLock& operator=(const ScopedMuiLock&) = delete;
};

enum class PropType : int {
    StyleName = 0,
    FontName = 1,
    FontSize = 2,
    FontWeight = 3,
    Padding = 4,
    Color = 5,
    BgColor = 6,
    BorderWidthTop = 7,
    BorderWidthRight = 8,
    BorderWidthBottom = 9,
    BorderWidthLeft = 10,
    BorderColorTop = 11,
    BorderColorRight = 12,
    BorderColorBottom = 13,
    BorderColorLeft = 14,
    TextAlign = 15,
    VertAlign = 16,
    HorizAlign = 17,
    Fill = 18,
    Stroke = 19,
    StrokeWidth = 20,
    Count = 21,
};

// The point of the element that is put on the same point of the container, each as a fraction
// of the size along one axis.
struct AlignPoints {
    float elementPoint;
    float containerPoint;
};

// Alignment words of the definitions.
enum class ElAlign : int { Center = 0, Top = 1, Bottom = 2, Left = 3, Right = 4 };
AlignPoints GetElAlign(ElAlign align);
// "center", "top", "bottom", "left", "right"; every other word (and null) gives Left.
ElAlign ParseAlignWord(const char* word);

// "#abc", "0xrrggbb", "aarrggbb", "rgb(r,g,b)", "rgba(r,g,b,a)", "rgb(r%,g%,b%)",
// "rgba(r%,g%,b%,a%)" or one of the ten names; anything else is transparent (0).
ARGB ParseColor(const char* text);

struct Padding {
    int top;
    int right;
    int bottom;
    int left;
};

enum class ColorType : int { Solid = 0, GradientLinear = 1 };

struct ColorData {
    ColorType type;
    struct {
        ARGB color;
        Gdiplus::SolidBrush* brush;
    } solid;
    struct {
        Gdiplus::LinearGradientMode mode;
        ARGB startColor;
        ARGB endColor;
        Gdiplus::RectF* rect;                // of the cached brush
        Gdiplus::LinearGradientBrush* brush; // cached for rect
    } gradient;

    // A solid colour's own brush; a gradient's brush fitted to r (cached for the last r).
    Gdiplus::Brush* GetBrush(const Gdiplus::RectF& r);
    // The colour a pen of this colour is drawn with (a gradient's first colour).
    ARGB PenColor() const;
};

// A style property: a kind and its value. Properties are interned in a process-wide pool (equal
// values are one object) and live until the styles are destroyed.
struct Prop {
    PropType type;
    union {
        char* styleName;
        WCHAR* fontName;
        float fontSize;
        int fontWeight; // a GDI+ font style
        Padding padding;
        ColorData color;
        float width;
        int textAlign; // AlignAttr values
        AlignPoints align;
    };

    bool Equals(const Prop* other) const;

    static Prop* AllocStyleName(const char* name);
    static Prop* AllocFontName(const WCHAR* name);
    static Prop* AllocFontSize(float size);
    static Prop* AllocFontWeight(int style);
    // Border widths (kinds 7 to 10) and the stroke width.
    static Prop* AllocWidth(PropType type, float width);
    static Prop* AllocTextAlign(int align);
    static Prop* AllocAlign(PropType type, ElAlign align);
    static Prop* AllocPadding(int top, int right, int bottom, int left);
    static Prop* AllocColorSolid(PropType type, ARGB color);
    static Prop* AllocColorLinearGradient(PropType type, Gdiplus::LinearGradientMode mode,
                                          ARGB startColor, ARGB endColor);
};

// Releases what a property owns (its string, its brushes).
void FreeStyleValue(Prop* prop);
// The first pooled property equal to prop, or null.
Prop* FindEqualProp(const Prop* prop);

class Style {
public:
    explicit Style(Style* parent = nullptr) : parent(parent) {}

    // Replaces the property of the same kind (a change of value counts as a change) or adds it.
    void Set(Prop* prop);
    void SetName(const char* name) { Set(Prop::AllocStyleName(name)); }
    void SetBorderWidth(float width);
    // All four border colours.
    void SetBorderColor(ARGB color);
    // A property of the kind, or null.
    Prop* GetProp(PropType type) const;

    Style* parent;
    size_t gen = 1;
    Vec<Prop*> props;
};

struct CachedStyle {
    const char* styleName;
    const WCHAR* fontName;
    float fontSize;
    int fontWeight;
    Padding padding;
    ColorData* color;
    ColorData* bgColor;
    struct {
        float top, right, bottom, left;
    } borderWidth;
    struct {
        ColorData *top, *right, *bottom, *left;
    } borderColors;
    int textAlign;
    AlignPoints vertAlign;
    AlignPoints horizAlign;
    ColorData* fill;
    ColorData* stroke;
    float strokeWidth;
};

// The resolution of style (null: the default style), recomputed when a style of its chain (or
// the default style) changed; *changed tells that a resolution was made.
CachedStyle* CacheStyle(Style* style, bool* changed = nullptr);
// A style whose resolution has the name (only styles resolved at least once are found).
Style* FindStyleByName(const char* name);
Style* GetStyleDefault();
Style* GetStyleButtonDefault();
Style* GetStyleButtonDefaultMouseOver();

// The property pool, the three built-in styles and the style cache.
void InitializeStyles();
void DestroyStyles();

struct CachedFont {
    WCHAR* name;
    float sizePt;
    int style;
    Gdiplus::Font* font;
    HFONT hFont; // made on first use

    CachedFont* next;

    HFONT GetHFont();
    // Frees this entry and the ones after it.
    void Free();
};

// A shared font; "Times New Roman" when the face cannot be had.
CachedFont* GetCachedFont(const WCHAR* name, float sizePt, int style);
void FreeFontCache();

// A Graphics of the calling thread for measuring text (32 x 4 pixels), reference-counted.
Gdiplus::Graphics* AllocMeasureGraphics();
void FreeMeasureGraphics(Gdiplus::Graphics* g);
void CreateMeasureGraphicsList();
void DestroyMeasureGraphicsList();
// The number of entries in the list (for tests).
size_t MeasureGraphicsCount();

void SetQualityModes(Gdiplus::Graphics* g);
// No bitmap, or one narrower or lower than asked.
bool BitmapTooSmall(Gdiplus::Bitmap* bmp, int width, int height);

enum class TextRenderMethod : int { Gdiplus = 0, GdiplusQuick = 1, Gdi = 2 };

class ITextRender {
public:
    virtual void SetFont(CachedFont* font) = 0;
    virtual void SetTextColor(ARGB color) = 0;
    virtual void SetTextBgColor(ARGB color) = 0;
    virtual float GetCurrFontLineSpacing() = 0;
    virtual Gdiplus::RectF Measure(const WCHAR* s, size_t len) = 0;
    virtual Gdiplus::RectF Measure(const char* s, size_t len) = 0;
    // GDI draws between Lock and Unlock only.
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual void Draw(const WCHAR* s, size_t len, const Gdiplus::RectF& bb, bool isRtl) = 0;
    virtual void Draw(const char* s, size_t len, const Gdiplus::RectF& bb, bool isRtl) = 0;
    virtual ~ITextRender() = default;
};

class TextRenderGdi : public ITextRender {
public:
    static TextRenderGdi* Create(Gdiplus::Graphics* gfx);
    ~TextRenderGdi() override;

    void SetFont(CachedFont* font) override;
    void SetTextColor(ARGB color) override;
    void SetTextBgColor(ARGB color) override;
    float GetCurrFontLineSpacing() override;
    Gdiplus::RectF Measure(const WCHAR* s, size_t len) override;
    Gdiplus::RectF Measure(const char* s, size_t len) override;
    void Lock() override;
    void Unlock() override;
    void Draw(const WCHAR* s, size_t len, const Gdiplus::RectF& bb, bool isRtl) override;
    void Draw(const char* s, size_t len, const Gdiplus::RectF& bb, bool isRtl) override;

    HDC hdcGfxLocked = nullptr;
    HDC hdcForTextMeasure = nullptr;
    CachedFont* currFont = nullptr;
    Gdiplus::Graphics* gfx = nullptr;
    ARGB textColor = 0;
    ARGB textBgColor = 0;
    WCHAR txtConvBuf[512] = {};

private:
    TextRenderGdi() = default;
};

class TextRenderGdiplus : public ITextRender {
public:
    // Without a measuring function, MeasureTextAccurate.
    static TextRenderGdiplus* Create(Gdiplus::Graphics* gfx, TextMeasureAlgorithm measureAlgo);
    ~TextRenderGdiplus() override;

    void SetFont(CachedFont* font) override;
    void SetTextColor(ARGB color) override;
    void SetTextBgColor(ARGB) override {}
    float GetCurrFontLineSpacing() override;
    Gdiplus::RectF Measure(const WCHAR* s, size_t len) override;
    Gdiplus::RectF Measure(const char* s, size_t len) override;
    void Lock() override {}
    void Unlock() override {}
    void Draw(const WCHAR* s, size_t len, const Gdiplus::RectF& bb, bool isRtl) override;
    void Draw(const char* s, size_t len, const Gdiplus::RectF& bb, bool isRtl) override;

    TextMeasureAlgorithm measureAlgo = nullptr;
    Gdiplus::Graphics* gfx = nullptr;
    CachedFont* currFont = nullptr;
    ARGB textColor = 0;
    Gdiplus::SolidBrush* textColorBrush = nullptr;
    WCHAR txtConvBuf[512] = {};

private:
    TextRenderGdiplus() = default;
};

// Null for a method that is none of the three.
ITextRender* CreateTextRender(TextRenderMethod method, Gdiplus::Graphics* gfx);
// How many of the first n characters fit into width.
size_t StringLenForWidth(ITextRender* textRender, const WCHAR* s, size_t len, float width);
// The width of one blank in the renderer's font.
float GetSpaceWidth(ITextRender* textRender);

} // namespace mui
