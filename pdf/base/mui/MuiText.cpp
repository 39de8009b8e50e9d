// The font cache, the per-thread measuring Graphics and the two text renderers.
#include "pdf/base/StrUtil.h"
#include "pdf/base/mui/MuiBase.h"
#include "platform/core/WinTypes.h"
#include "platform/sync/Threads.h"

#include <cmath>
#include <cstdlib>
#include <new>

using namespace Gdiplus;

namespace mui {

namespace {

// Caches GDI+ fonts, lends each thread a small Graphics for measuring, and draws or measures text
// through GDI or GDI+ behind ITextRender. GetCachedFont returns shared CachedFont objects that
// stay owned by the cache and are handed to a renderer with SetFont. The GDI renderer uses the
// font's HFONT, made on first request with the help of a measuring Graphics, and draws only
// between Lock and Unlock; the GDI+ renderer uses the Font directly. The font list and the
// measuring list are both guarded by the mui lock.
CachedFont* g_fontCache = nullptr;

// One entry per thread. refCount counts the loans not yet returned; at zero the entry stays for
// the thread's next request, and only then may it be evicted.
struct MeasureGraphicsEntry {
    DWORD threadId;
    int refCount;
    Graphics* gfx;
    // A heap object: its pixel store stays where it is while the list moves its entries.
    Bitmap* bmp;
};

Vec<MeasureGraphicsEntry>* g_measureGraphics = nullptr;

constexpr int kMeasureBitmapDx = 32;
constexpr int kMeasureBitmapDy = 4;
constexpr size_t kMaxMeasureGraphics = 63;

void FreeMeasureEntry(MeasureGraphicsEntry& e)
{
    // The Graphics draws into the bitmap, so it has to be deleted before it.
    delete e.gfx;
    delete e.bmp;
    e.gfx = nullptr;
    e.bmp = nullptr;
}

// Returns null when GDI+ cannot build the font. The constructor reports failure only through
// GetLastStatus, so a non-null pointer alone proves nothing.
Font* NewFont(const WCHAR* name, float sizePt, int style)
{
    auto* font = new (std::nothrow) Font(name, sizePt, style, UnitPoint);
    if (font != nullptr && font->GetLastStatus() != Ok) {
        delete font;
        font = nullptr;
    }
    return font;
}

} // namespace

// Creates the GDI font on first use and keeps it; Free deletes it with the rest, so callers must
// not. Returns null if the conversion failed, and then the next call tries again.
HFONT CachedFont::GetHFont()
{
    ScopedMuiLock lock;
    if (hFont == nullptr && font != nullptr) {
        LOGFONTW lf{};
        Graphics* g = AllocMeasureGraphics();
        if (font->GetLogFontW(g, &lf) == Ok) hFont = CreateFontIndirectW(&lf);
        FreeMeasureGraphics(g);
    }
    return hFont;
}

// Frees this font and all that follow it in the list, this object included. It should be called on
// the head, after which the caller has to drop its pointer, as FreeFontCache does.
void CachedFont::Free()
{
    CachedFont* f = this;
    while (f != nullptr) {
        CachedFont* next = f->next;
        std::free(f->name);
        delete f->font;
        if (f->hFont != nullptr) DeleteObject(f->hFont);
        delete f;
        f = next;
    }
}

// Looks for an exact match of size, style and name, and adds a new font at the head of the list if
// there is none. The cache owns the result.
CachedFont* GetCachedFont(const WCHAR* name, float sizePt, int style)
{
    ScopedMuiLock lock;
    for (CachedFont* f = g_fontCache; f != nullptr; f = f->next) {
        if (f->sizePt == sizePt && f->style == style && f->font != nullptr &&
            str::Eq(f->name, name))
            return f;
    }
    Font* font = NewFont(name, sizePt, style);
    // The substitute is stored under the name that was asked for, so the next request for that
    // name finds it at once instead of failing again.
    if (font == nullptr) font = NewFont(u"Times New Roman", sizePt, style);
    // If even the substitute fails, the newest cached font is returned whatever its size or style,
    // or null when the cache is empty.
    if (font == nullptr) return g_fontCache;
    auto* f = new CachedFont{str::Dup(name), sizePt, style, font, nullptr, g_fontCache};
    g_fontCache = f;
    return f;
}

void FreeFontCache()
{
    ScopedMuiLock lock;
    if (g_fontCache != nullptr) g_fontCache->Free();
    g_fontCache = nullptr;
}

void SetQualityModes(Graphics* g)
{
    g->SetCompositingQuality(CompositingQualityHighQuality);
    g->SetSmoothingMode(SmoothingModeAntiAlias);
    g->SetTextRenderingHint(TextRenderingHintClearTypeGridFit);
    g->SetPageUnit(UnitPixel);
}

// True for a missing bitmap or one smaller in either direction. A larger one counts as fitting,
// which lets Painter keep its bitmap when the window shrinks.
bool BitmapTooSmall(Bitmap* bmp, int width, int height)
{
    if (bmp == nullptr) return true;
    return static_cast<int>(bmp->GetWidth()) < width || static_cast<int>(bmp->GetHeight()) < height;
}

void CreateMeasureGraphicsList()
{
    ScopedMuiLock lock;
    if (g_measureGraphics == nullptr) g_measureGraphics = new Vec<MeasureGraphicsEntry>();
}

// Returns the calling thread's Graphics, made on first request. Nested requests on one thread
// share the object and only raise the count, so each call needs its own FreeMeasureGraphics.
Graphics* AllocMeasureGraphics()
{
    ScopedMuiLock lock;
    if (g_measureGraphics == nullptr) g_measureGraphics = new Vec<MeasureGraphicsEntry>();
    Vec<MeasureGraphicsEntry>& list = *g_measureGraphics;
    const DWORD threadId = GetCurrentThreadId();
    for (size_t i = 0; i < list.Size(); ++i) {
        if (list[i].threadId == threadId) {
            ++list[i].refCount;
            return list[i].gfx;
        }
    }
    MeasureGraphicsEntry e{threadId, 1, nullptr, nullptr};
    e.bmp = new Bitmap(kMeasureBitmapDx, kMeasureBitmapDy, PixelFormat32bppARGB);
    e.gfx = new Graphics(e.bmp);
    SetQualityModes(e.gfx);
    list.Append(e);
    // Saved before the eviction below, since RemoveAt shifts entries; the Graphics is a heap
    // object and keeps its address.
    Graphics* result = e.gfx;
    // Threads come and go (formatting threads): an idle entry of an earlier one goes, but
    // never the first (the window thread's) nor the one just made.
    if (list.Size() > kMaxMeasureGraphics) {
        // Starts at 1 and stops before the last index to spare the first and the newest entry. At
        // most one entry goes per call, and if all others are in use the list simply grows past
        // the limit.
        for (size_t i = 1; i + 1 < list.Size(); ++i) {
            if (list[i].refCount != 0) continue;
            FreeMeasureEntry(list[i]);
            list.RemoveAt(i);
            break;
        }
    }
    return result;
}

// Gives back one loan but deletes nothing. An unknown pointer is ignored, and the count does not
// drop below zero.
void FreeMeasureGraphics(Graphics* g)
{
    ScopedMuiLock lock;
    if (g_measureGraphics == nullptr) return;
    for (size_t i = 0; i < g_measureGraphics->Size(); ++i) {
        MeasureGraphicsEntry& e = g_measureGraphics->At(i);
        if (e.gfx == g) {
            if (e.refCount > 0) --e.refCount;
            return;
        }
    }
}

size_t MeasureGraphicsCount()
{
    ScopedMuiLock lock;
    return g_measureGraphics != nullptr ? g_measureGraphics->Size() : 0;
}

// Deletes entries whatever their count, so no thread may still be using a borrowed Graphics.
void DestroyMeasureGraphicsList()
{
    ScopedMuiLock lock;
    if (g_measureGraphics == nullptr) return;
    for (size_t i = 0; i < g_measureGraphics->Size(); ++i)
        FreeMeasureEntry(g_measureGraphics->At(i));
    delete g_measureGraphics;
    g_measureGraphics = nullptr;
}

// ---- GDI renderer ----

namespace {

// ARGB holds red in the higher bits while COLORREF holds it in the lowest byte, so the channels
// are reordered; alpha is dropped.
COLORREF ToColorRef(ARGB c)
{
    return RGB(static_cast<BYTE>(c >> 16), static_cast<BYTE>(c >> 8), static_cast<BYTE>(c));
}

} // namespace

TextRenderGdi* TextRenderGdi::Create(Graphics* gfx)
{
    auto* r = new TextRenderGdi();
    r->textColor = 0xFF000000;
    r->textBgColor = 0xFF000000;
    r->gfx = gfx;
    // Differs from the value assigned above, so the early return in SetTextColor is not taken and
    // red becomes the starting text colour.
    r->SetTextColor(0xFFFF0000);
    if (r->hdcGfxLocked != nullptr) {
        r->hdcForTextMeasure = CreateCompatibleDC(r->hdcGfxLocked);
    } else {
        // The device context is borrowed just long enough to create a compatible one. Measuring
        // then works on that private copy without locking the Graphics.
        HDC hdc = gfx->GetHDC();
        r->hdcForTextMeasure = CreateCompatibleDC(hdc);
        gfx->ReleaseHDC(hdc);
    }
    return r;
}

TextRenderGdi::~TextRenderGdi()
{
    if (hdcForTextMeasure != nullptr) DeleteDC(hdcForTextMeasure);
}

void TextRenderGdi::SetFont(CachedFont* font)
{
    // Repeated calls with the same font cost nothing, and null keeps the current one. Without a
    // locked context the font goes only into the measuring context; Lock selects it for drawing
    // later.
    if (font == nullptr || currFont == font) return;
    currFont = font;
    HFONT hf = font->GetHFont();
    if (hdcGfxLocked != nullptr) SelectObject(hdcGfxLocked, hf);
    if (hdcForTextMeasure != nullptr) SelectObject(hdcForTextMeasure, hf);
}

void TextRenderGdi::SetTextColor(ARGB color)
{
    if (textColor == color) return;
    textColor = color;
    // Outside Lock only the value is remembered, and Lock applies it to the new context.
    if (hdcGfxLocked != nullptr) ::SetTextColor(hdcGfxLocked, ToColorRef(color));
}

void TextRenderGdi::SetTextBgColor(ARGB color)
{
    if (textBgColor == color) return;
    textBgColor = color;
    if (hdcGfxLocked != nullptr) SetBkColor(hdcGfxLocked, ToColorRef(color));
}

float TextRenderGdi::GetCurrFontLineSpacing()
{
    return currFont != nullptr ? currFont->font->GetHeight(gfx) : 0.f;
}

RectF TextRenderGdi::Measure(const WCHAR* s, size_t len)
{
    SIZE sz{};
    GetTextExtentPoint32W(hdcForTextMeasure, s, static_cast<int>(len), &sz);
    return RectF{0, 0, static_cast<REAL>(sz.cx), static_cast<REAL>(sz.cy)};
}

RectF TextRenderGdi::Measure(const char* s, size_t len)
{
    size_t n = str::Utf8ToWideBuf(s, len, txtConvBuf);
    return Measure(txtConvBuf, n);
}

// Opens the period in which Draw works. GDI+ refuses most calls on a Graphics whose context is
// out, so Unlock must come before the Graphics is used again. A second Lock does nothing, so locks
// do not nest.
void TextRenderGdi::Lock()
{
    if (hdcGfxLocked != nullptr) return;
    Region clip;
    // The clip must be read before GetHDC, while the Graphics still answers, and set by hand
    // because the context does not take over the GDI+ clip.
    gfx->GetClip(&clip);
    HRGN rgn = clip.GetHRGN(gfx);
    hdcGfxLocked = gfx->GetHDC();
    SelectClipRgn(hdcGfxLocked, rgn);
    // SelectClipRgn works with a copy, so the region can be deleted right away.
    if (rgn != nullptr) DeleteObject(rgn);
    // Each GetHDC yields a context without our settings, so font and colours are applied anew on
    // each Lock.
    if (currFont != nullptr) SelectObject(hdcGfxLocked, currFont->GetHFont());
    ::SetTextColor(hdcGfxLocked, ToColorRef(textColor));
    SetBkColor(hdcGfxLocked, ToColorRef(textBgColor));
}

void TextRenderGdi::Unlock()
{
    if (hdcGfxLocked == nullptr) return;
    gfx->ReleaseHDC(hdcGfxLocked);
    hdcGfxLocked = nullptr;
}

void TextRenderGdi::Draw(const WCHAR* s, size_t len, const RectF& bb, bool isRtl)
{
    if (hdcGfxLocked == nullptr) return;
    UINT opts = ETO_OPAQUE;
    if (isRtl) opts |= ETO_RTLREADING;
    ExtTextOutW(hdcGfxLocked, static_cast<int>(bb.X), static_cast<int>(bb.Y), opts, nullptr, s,
                static_cast<UINT>(len), nullptr);
}

void TextRenderGdi::Draw(const char* s, size_t len, const RectF& bb, bool isRtl)
{
    size_t n = str::Utf8ToWideBuf(s, len, txtConvBuf);
    Draw(txtConvBuf, n, bb, isRtl);
}

// ---- GDI+ renderer ----

TextRenderGdiplus* TextRenderGdiplus::Create(Graphics* gfx, TextMeasureAlgorithm measureAlgo)
{
    auto* r = new TextRenderGdiplus();
    // A null algorithm selects the accurate one, so measureAlgo is set for later Measure calls.
    r->measureAlgo = measureAlgo != nullptr ? measureAlgo : MeasureTextAccurate;
    r->gfx = gfx;
    r->SetTextColor(0xFFFF0000);
    return r;
}

TextRenderGdiplus::~TextRenderGdiplus()
{
    delete textColorBrush;
}

void TextRenderGdiplus::SetFont(CachedFont* font)
{
    currFont = font;
}

void TextRenderGdiplus::SetTextColor(ARGB color)
{
    // The null test forces the first call through, whatever textColor holds, so that a brush
    // exists before Draw needs it.
    if (textColorBrush != nullptr && textColor == color) return;
    textColor = color;
    delete textColorBrush;
    textColorBrush = new SolidBrush(Color(color));
}

float TextRenderGdiplus::GetCurrFontLineSpacing()
{
    return currFont != nullptr ? currFont->font->GetHeight(gfx) : 0.f;
}

RectF TextRenderGdiplus::Measure(const WCHAR* s, size_t len)
{
    if (currFont == nullptr) return RectF{};
    return MeasureText(gfx, currFont->font, s, static_cast<int>(len), measureAlgo);
}

RectF TextRenderGdiplus::Measure(const char* s, size_t len)
{
    size_t n = str::Utf8ToWideBuf(s, len, txtConvBuf);
    return Measure(txtConvBuf, n);
}

void TextRenderGdiplus::Draw(const WCHAR* s, size_t len, const RectF& bb, bool isRtl)
{
    if (currFont == nullptr) return;
    // A layout rectangle of zero size means no wrapping or cutting to GDI+; only its corner is
    // used.
    const RectF layout{bb.X, bb.Y, 0, 0};
    if (!isRtl) {
        gfx->DrawString(s, static_cast<INT>(len), currFont->font, layout, nullptr, textColorBrush);
        return;
    }
    StringFormat rtl(StringFormatFlagsDirectionRightToLeft);
    // With the right-to-left flag text runs leftwards from its origin, so the right edge of the
    // box is passed. For X 10 and Width 50 that is 60.
    const RectF at{bb.X + bb.Width, bb.Y, 0, 0};
    gfx->DrawString(s, static_cast<INT>(len), currFont->font, at, &rtl, textColorBrush);
}

void TextRenderGdiplus::Draw(const char* s, size_t len, const RectF& bb, bool isRtl)
{
    size_t n = str::Utf8ToWideBuf(s, len, txtConvBuf);
    Draw(txtConvBuf, n, bb, isRtl);
}

// The caller receives a new renderer and has to delete it. A method without a case gives null.
ITextRender* CreateTextRender(TextRenderMethod method, Graphics* gfx)
{
    switch (method) {
    case TextRenderMethod::Gdiplus: return TextRenderGdiplus::Create(gfx, MeasureTextAccurate);
    case TextRenderMethod::GdiplusQuick: return TextRenderGdiplus::Create(gfx, MeasureTextQuick);
    case TextRenderMethod::Gdi: return TextRenderGdi::Create(gfx);
    default: return nullptr;
    }
}

// Finds how many leading characters fit into width by measuring. The whole text is tried first,
// which also settles empty text before the division below.
size_t StringLenForWidth(ITextRender* textRender, const WCHAR* s, size_t len, float width)
{
    RectF r = textRender->Measure(s, len);
    if (width >= r.Width) return len;
    // An estimate proportional to the widths, then one character at a time.
    size_t n = static_cast<size_t>(width / r.Width * static_cast<float>(len));
    r = textRender->Measure(s, n);
    if (width < r.Width) {
        while (n > 0) {
            --n;
            r = textRender->Measure(s, n);
            if (r.Width < width) return n;
        }
        return 0;
    }
    for (;;) {
        if (++n > len) return len;
        r = textRender->Measure(s, n);
        // The last character added went over the limit, so the count before it is the answer.
        if (r.Width > width) return n - 1;
    }
}

// Measures the space between two letters and subtracts the letters alone, since GDI+ may leave a
// trailing or lone space out of the measured width.
float GetSpaceWidth(ITextRender* textRender)
{
    RectF bbox = textRender->Measure(u"w a", 3);
    float spaceDx1 = bbox.Width;
    bbox = textRender->Measure(u"wa", 2);
    return spaceDx1 - bbox.Width;
}

} // namespace mui
