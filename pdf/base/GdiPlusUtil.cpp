#include "pdf/base/GdiPlusUtil.h"

#include "pdf/base/StrUtil.h"
#include "pdf/base/Vec.h"
#include "pdf/base/WinUtil.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

using namespace Gdiplus;

namespace {

// MeasureTextAccurate's widening: a fifth of a pixel per character, and one more pixel.
constexpr REAL kAccuratePerChar = 0.2f;
constexpr REAL kAccurateExtra = 1.0f;
// MeasureTextQuick's corrections of GDI+'s generous measure.
constexpr double kNarrowLetter = 0.1;     // ! , . I f t
constexpr double kVeryNarrowLetter = 0.2; // i l
constexpr double kQuickWidthFactor = 0.99;
constexpr REAL kQuickHeightFactor = 0.95f;

// What a font is, for the question whether its widths are corrected: its face, style and size
// as its logical font tells them. Not the font object's address: a font created where a freed
// one lived would inherit that font's answer.
struct FontIdentity {
    WCHAR face[LF_FACESIZE] = {};
    LONG height = 0;
    LONG weight = 0;
    BYTE italic = 0;
    BYTE underline = 0;
    BYTE strikeOut = 0;

    bool operator==(const FontIdentity&) const = default;
};

// Whether a font's widths are left as GDI+ gives them, decided the first time a font is
// measured and kept for the process. Both the window thread and the e-book formatting thread
// measure, so the two lists change only under the lock.
std::mutex g_monospaceLock;
Vec<FontIdentity> g_monospaceFonts;
Vec<bool> g_monospaceFlags;

bool DecideUncorrected(const FontIdentity& font)
{
    if (font.italic != 0) return true;
    const std::u16string_view face(font.face,
                                   std::find(font.face, std::end(font.face), 0) - font.face);
    return face == u"Courier New" || face.find(u"Consol") != std::u16string_view::npos ||
           face.ends_with(u"Mono") || face.ends_with(u"Typewriter");
}

int FindLocked(const FontIdentity& font)
{
    for (size_t i = 0; i < g_monospaceFonts.Size(); ++i)
        if (g_monospaceFonts.At(i) == font) return static_cast<int>(i);
    return -1;
}

bool IsUncorrected(Graphics* g, Font* f)
{
    LOGFONTW lf{};
    if (GdipGetLogFontW(f, g, &lf) != Ok) return true;
    FontIdentity font;
    // Only the name counts, not what a caller left after its terminator.
    std::copy(lf.lfFaceName, std::find(lf.lfFaceName, std::end(lf.lfFaceName), 0), font.face);
    font.height = lf.lfHeight;
    font.weight = lf.lfWeight;
    font.italic = lf.lfItalic;
    font.underline = lf.lfUnderline;
    font.strikeOut = lf.lfStrikeOut;
    std::lock_guard<std::mutex> guard(g_monospaceLock);
    const int i = FindLocked(font);
    if (i >= 0) return g_monospaceFlags.At(static_cast<size_t>(i));
    const bool decided = DecideUncorrected(font);
    g_monospaceFonts.Append(font);
    g_monospaceFlags.Append(decided);
    return decided;
}

} // namespace

RectF MeasureTextAccurate(Graphics* g, Font* f, const WCHAR* s, int len)
{
    const RectF none{0, 0, 0, 0};
    if (len <= 0 || g == nullptr || f == nullptr || s == nullptr) return none;
    GpStringFormat* typographic = nullptr;
    if (GdipStringFormatGetGenericTypographic(&typographic) != Ok) return none;
    StringFormat format(typographic);
    format.SetFormatFlags(format.GetFormatFlags() | StringFormatFlagsMeasureTrailingSpaces);
    const CharacterRange range(0, len);
    format.SetMeasurableCharacterRanges(1, &range);
    Region region;
    RectF bbox = none;
    if (g->MeasureCharacterRanges(s, len, f, none, &format, 1, &region) != Ok ||
        region.GetBounds(&bbox, g) != Ok)
        return none;
    if (bbox.Width != 0) bbox.Width += len * kAccuratePerChar + kAccurateExtra;
    return bbox;
}

RectF MeasureTextQuick(Graphics* g, Font* f, const WCHAR* s, int len)
{
    const RectF none{0, 0, 0, 0};
    RectF bbox = none;
    if (g == nullptr || f == nullptr || s == nullptr || len < 0 ||
        g->MeasureString(s, len, f, none, nullptr, &bbox) != Ok)
        return none;
    // No text has no letters to correct for (and nothing to divide by).
    if (len > 0 && !IsUncorrected(g, f)) {
        double narrow = 0;
        for (int i = 0; i < len; ++i) {
            switch (s[i]) {
            case u'!':
            case u',':
            case u'.':
            case u'I':
            case u'f':
            case u't': narrow += kNarrowLetter; break;
            case u'i':
            case u'l': narrow += kVeryNarrowLetter; break;
            default: break;
            }
        }
        bbox.Width = static_cast<REAL>((1 - narrow / len) * kQuickWidthFactor * bbox.Width);
    }
    bbox.Height *= kQuickHeightFactor;
    return bbox;
}

RectF MeasureText(Graphics* g, Font* f, const WCHAR* s, int len, TextMeasureAlgorithm algo)
{
    if (len == -1) len = s != nullptr ? static_cast<int>(str::Len(s)) : 0;
    return algo != nullptr ? algo(g, f, s, len) : MeasureTextAccurate(g, f, s, len);
}

void PaintCloseButton(DRAWITEMSTRUCT* dis, COLORREF bgColor)
{
    if (dis == nullptr) return;
    WCHAR* text = win::GetText(dis->hwndItem);
    const bool hot = text != nullptr && std::u16string_view(text) == u"1";
    std::free(text);

    constexpr ARGB kHotCircle = 0xFFC13535;
    constexpr ARGB kHotCross = 0xFFF9EBEB; // red 249, green 235, blue 235
    constexpr ARGB kCross = 0xFFA0A0A0;
    Graphics g(dis->hDC);
    g.SetCompositingQuality(CompositingQualityHighQuality);
    g.SetSmoothingMode(SmoothingModeAntiAlias);
    g.SetPageUnit(UnitPixel);
    const RECT& r = dis->rcItem;
    const auto x = static_cast<REAL>(std::min(r.left, r.right));
    const auto y = static_cast<REAL>(std::min(r.top, r.bottom));
    const auto w = static_cast<REAL>(std::abs(r.right - r.left));
    const auto h = static_cast<REAL>(std::abs(r.bottom - r.top));

    // Drawn for a 16-pixel box and scaled with it: a larger box (a display at a higher DPI)
    // has its cross, circle and stroke as much larger.
    const REAL k = std::max(1.0f, std::min(w, h) / 16);
    SolidBrush background(Color(GetRValue(bgColor), GetGValue(bgColor), GetBValue(bgColor)));
    g.FillRectangle(&background, x - 1, y - 1, w + 2, h + 2);
    Pen pen(Color(hot ? kHotCross : kCross), 2 * k);
    if (hot) {
        SolidBrush circle{Color(kHotCircle)};
        g.FillEllipse(&circle, x, y, w - 2 * k, h - 2 * k);
        g.DrawLine(&pen, 4 * k, 4 * k, w - 6 * k, h - 6 * k);
        g.DrawLine(&pen, w - 6 * k, 4 * k, 4 * k, h - 6 * k);
    } else {
        g.DrawLine(&pen, 4 * k, 5 * k, w - 6 * k, h - 5 * k);
        g.DrawLine(&pen, w - 6 * k, 5 * k, 4 * k, h - 5 * k);
    }
}

SIZE GetIconSize(HICON icon)
{
    SIZE size{0, 0};
    ICONINFO info{};
    if (icon == nullptr || !GetIconInfo(icon, &info)) return size;
    BITMAP bm{};
    if (info.hbmColor != nullptr && GetObjectW(info.hbmColor, sizeof bm, &bm) == sizeof bm) {
        size = SIZE{bm.bmWidth, bm.bmHeight};
    } else if (info.hbmMask != nullptr && GetObjectW(info.hbmMask, sizeof bm, &bm) == sizeof bm) {
        size = SIZE{bm.bmWidth, bm.bmHeight / 2};
    }
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    return size;
}

void FillRectGradient(HDC hdc, const RECT& rect, COLORREF colorStart, COLORREF colorEnd)
{
    // Each 8-bit channel goes into the high byte of the vertex's 16-bit one.
    const auto channel = [](BYTE v) { return static_cast<COLOR16>(v << 8); };
    TRIVERTEX vertices[2] = {
        {rect.left, rect.top, channel(GetRValue(colorStart)), channel(GetGValue(colorStart)),
         channel(GetBValue(colorStart)), 0},
        {rect.right, rect.bottom, channel(GetRValue(colorEnd)), channel(GetGValue(colorEnd)),
         channel(GetBValue(colorEnd)), 0},
    };
    GRADIENT_RECT mesh{0, 1};
    GradientFill(hdc, vertices, 2, &mesh, 1, GRADIENT_FILL_RECT_V);
}
