// Text buttons, vector-shaped buttons and the scroll bar.
#include "pdf/base/HtmlPullParser.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/mui/Mui.h"

#include <cmath>
#include <cstdlib>

using namespace Gdiplus;

namespace mui {

namespace {

RectF ToRectF(const Rect& r)
{
    return RectF{static_cast<REAL>(r.X), static_cast<REAL>(r.Y), static_cast<REAL>(r.Width),
                 static_cast<REAL>(r.Height)};
}

// Whole pixels around the path's bounds.
Rect PathBoundsI(const GraphicsPath* gp, const Pen* pen)
{
    // A null pen gives the bounds of the bare path; a pen widens them by the stroke, so callers
    // pass one just when they will draw an outline.
    RectF b{};
    gp->GetBounds(&b, nullptr, pen);
    const int x = static_cast<int>(std::floor(b.X));
    const int y = static_cast<int>(std::floor(b.Y));
    // The far edge is rounded up before x is taken off, so a part-covered pixel counts on both
    // sides: X 1.5 and Width 3 give x 1, far edge 5 and a width of 4.
    return Rect{x, y, static_cast<int>(std::ceil(b.X + b.Width)) - x,
                static_cast<int>(std::ceil(b.Y + b.Height)) - y};
}

// The outline pen, black when the style has no stroke colour. The caller deletes it.
Pen* NewStrokePen(CachedStyle* s)
{
    auto* pen =
        new Pen(Color(s->stroke != nullptr ? s->stroke->PenColor() : 0xFF000000), s->strokeWidth);
    // GDI+ lets pointed joins reach out as far as the miter limit allows, and GetBounds with a pen
    // reckons with that limit too. At 1 sharp corners are cut off, which keeps the drawn shape and
    // its measured bounds tight.
    pen->SetMiterLimit(1.f);
    return pen;
}

// A new style for the control: repaint when the resolution is another one or was remade.
bool SwitchStyle(Control* c, Style* style)
{
    bool changed;
    CachedStyle* s = CacheStyle(style, &changed);
    // Comparing pointers is not enough: the same entry may come back with new values after a style
    // was changed. The result tells callers whether sizes taken from the old style must be worked
    // out again.
    if (s == c->cachedStyle && !changed) return false;
    c->cachedStyle = s;
    RequestRepaint(c);
    return true;
}

void FillBackground(Graphics* gfx, CachedStyle* s, const Rect& r)
{
    if (s->bgColor == nullptr) return;
    // The brush is asked for with the rectangle being filled, so that a gradient spans exactly
    // this area.
    RectF rf = ToRectF(r);
    gfx->FillRectangle(s->bgColor->GetBrush(rf), rf);
}

// The desired size grows from padding and borders; a changed size relayouts the window.
void UpdateDesiredSize(Control* c, Size size, bool repaintIfSameSize)
{
    if (size == c->desiredSize) {
        if (repaintIfSameSize) RequestRepaint(c);
        return;
    }
    c->desiredSize = size;
    RequestLayout(c);
}

// Opposite borders are added as floats and cut to whole pixels once: borders of 1.5 left and right
// with padding of 4 on each side give 3 + 4 + 4 = 11.
Size PaddingAndBorders(const CachedStyle* s)
{
    return Size{static_cast<int>(s->borderWidth.left + s->borderWidth.right) + s->padding.left +
                    s->padding.right,
                static_cast<int>(s->borderWidth.top + s->borderWidth.bottom) + s->padding.top +
                    s->padding.bottom};
}

} // namespace

void DrawBorder(Graphics* gfx, const Rect r, CachedStyle* s)
{
    const REAL x = static_cast<REAL>(r.X), y = static_cast<REAL>(r.Y);
    const REAL dx = static_cast<REAL>(r.Width), dy = static_cast<REAL>(r.Height);
    const struct {
        float width;
        ColorData* color;
        REAL x1, y1, x2, y2;
    } sides[] = {
        {s->borderWidth.top, s->borderColors.top, x, y, x + dx, y},
        {s->borderWidth.right, s->borderColors.right, x + dx, y, x + dx, y + dy},
        {s->borderWidth.bottom, s->borderColors.bottom, x + dx, y + dy, x, y + dy},
        {s->borderWidth.left, s->borderColors.left, x, y + dy, x, y},
    };
    for (const auto& side : sides) {
        // A zero width must be skipped here, since GDI+ still draws a pen of width 0 one pixel
        // wide.
        if (side.width == 0 || side.color == nullptr) continue;
        Pen pen(Color(side.color->PenColor()), side.width);
        gfx->DrawLine(&pen, side.x1, side.y1, side.x2, side.y2);
    }
}

// ---- Button ----

Button::Button(const WCHAR* s, Style* def, Style* mouseOver)
{
    wantedInputBits = 0xFFFF;
    styleDefault = def;
    styleMouseOver = mouseOver;
    // The style and the text must both be set before RecalculateSize, which reads cachedStyle and
    // text.
    SwitchStyle(this, styleDefault);
    text = str::Dup(s);
    RecalculateSize(false);
}

Button::~Button()
{
    std::free(text);
}

void Button::SetText(const WCHAR* s)
{
    // The old string is freed before the new one is copied, so s must not point into the button's
    // own text.
    std::free(text);
    text = str::Dup(s);
    RecalculateSize(true);
}

void Button::SetStyles(Style* def, Style* mouseOver)
{
    styleDefault = def;
    styleMouseOver = mouseOver;
    // The style is picked by the present mouse state, so a button under the pointer changes its
    // look at once. An unchanged resolution keeps the size as it is.
    if (SwitchStyle(this, IsMouseOver() ? styleMouseOver : styleDefault)) RecalculateSize(true);
}

void Button::RecalculateSize(bool repaintIfSameSize)
{
    CachedStyle* s = cachedStyle;
    Size size = PaddingAndBorders(s);
    Graphics* gfx = AllocMeasureGraphics();
    CachedFont* font = GetCachedFont(s->fontName, s->fontSize, s->fontWeight);
    // The font's line height is the least height of the content, so a button with null text is
    // still one line high. Without a font the content adds nothing.
    REAL fontDy = font != nullptr ? font->font->GetHeight(gfx) : 0;
    textWidth = 0;
    if (text != nullptr && font != nullptr) {
        RectF bbox = MeasureText(gfx, font->font, text);
        textWidth = static_cast<int>(std::ceil(bbox.Width));
        // The measured height counts only when it exceeds the line height by more than a pixel:
        // with a line of 17.3, a measured 17.9 is ignored and 35 is taken.
        if (bbox.Height > fontDy + 1) fontDy = bbox.Height;
    }
    size.dx += textWidth;
    size.dy += static_cast<int>(std::ceil(fontDy));
    FreeMeasureGraphics(gfx);
    UpdateDesiredSize(this, size, repaintIfSameSize);
}

void Button::NotifyMouseEnter()
{
    Control::NotifyMouseEnter();
    // The two styles may differ in font, padding or borders, so hovering can change the desired
    // size and cause a new layout, not just a repaint.
    if (SwitchStyle(this, styleMouseOver)) RecalculateSize(true);
}

void Button::NotifyMouseLeave()
{
    Control::NotifyMouseLeave();
    if (SwitchStyle(this, styleDefault)) RecalculateSize(true);
}

void Button::Paint(Graphics* gfx, int offX, int offY)
{
    CachedStyle* s = cachedStyle;
    const Rect r{offX, offY, pos.Width, pos.Height};
    FillBackground(gfx, s, r);
    DrawBorder(gfx, r, s);
    if (text == nullptr || *text == 0) return;
    // Shift of the text inside the padding; values other than left and right centre it. A width of
    // 100, padding of 5 on both sides and text 40 wide give 50 for right and 25 for centre.
    // textWidth is the one kept by the last RecalculateSize.
    int alignOff = 0;
    if (s->textAlign == Align_Right)
        alignOff = pos.Width - s->padding.right - s->padding.left - textWidth;
    else if (s->textAlign != Align_Left)
        alignOff = (pos.Width - s->padding.right - s->padding.left - textWidth) / 2;
    const REAL x = static_cast<REAL>(offX + s->padding.left +
                                     static_cast<int>(s->borderWidth.left) + alignOff);
    const REAL y = static_cast<REAL>(offY + s->padding.top + static_cast<int>(s->borderWidth.top));
    CachedFont* font = GetCachedFont(s->fontName, s->fontSize, s->fontWeight);
    if (font == nullptr || s->color == nullptr) return;
    // An empty layout size makes GDI+ use only the origin, without wrapping or clipping the text.
    // The brush is fitted to the whole button, so a gradient runs across the button rather than
    // the text.
    const RectF layout{x, y, 0, 0};
    gfx->DrawString(text, -1, font->font, layout, nullptr, s->color->GetBrush(ToRectF(r)));
}

// ---- ButtonVector ----

ButtonVector::ButtonVector(GraphicsPath* gp)
{
    wantedInputBits = 0xFFFF;
    // Resolves the default style first, because SetGraphicsPath measures with cachedStyle.
    SwitchStyle(this, nullptr);
    if (gp != nullptr) SetGraphicsPath(gp);
}

ButtonVector::~ButtonVector()
{
    delete graphicsPath;
}

// Takes ownership of gp and deletes the path held before; null leaves a button of padding and
// borders only.
void ButtonVector::SetGraphicsPath(GraphicsPath* gp)
{
    delete graphicsPath;
    graphicsPath = gp;
    RecalculateSize(true);
}

void ButtonVector::SetDefaultStyle(Style* style)
{
    styleDefault = style;
    ApplyCurrentStyle();
}

void ButtonVector::SetMouseOverStyle(Style* style)
{
    styleMouseOver = style;
    ApplyCurrentStyle();
}

void ButtonVector::ApplyCurrentStyle()
{
    SwitchStyle(this, IsMouseOver() ? styleMouseOver : styleDefault);
    RecalculateSize(true);
}

void ButtonVector::RecalculateSize(bool repaintIfSameSize)
{
    CachedStyle* s = cachedStyle;
    Size size = PaddingAndBorders(s);
    if (graphicsPath != nullptr) {
        // Paint also leaves the pen out of the bounds at stroke width 0, so the size reserved here
        // matches what is drawn there.
        Pen* pen = s->strokeWidth != 0 ? NewStrokePen(s) : nullptr;
        Rect b = PathBoundsI(graphicsPath, pen);
        delete pen;
        size.dx += b.Width;
        size.dy += b.Height;
    }
    UpdateDesiredSize(this, size, repaintIfSameSize);
}

void ButtonVector::NotifyMouseEnter()
{
    Control::NotifyMouseEnter();
    if (SwitchStyle(this, styleMouseOver)) RecalculateSize(true);
}

void ButtonVector::NotifyMouseLeave()
{
    Control::NotifyMouseLeave();
    if (SwitchStyle(this, styleDefault)) RecalculateSize(true);
}

void ButtonVector::Paint(Graphics* gfx, int offX, int offY)
{
    CachedStyle* s = cachedStyle;
    const Rect r{offX, offY, pos.Width, pos.Height};
    FillBackground(gfx, s, r);
    DrawBorder(gfx, r, s);
    if (graphicsPath == nullptr) return;
    Pen* pen = NewStrokePen(s);
    const bool stroke = s->strokeWidth != 0;
    Rect b = PathBoundsI(graphicsPath, stroke ? pen : nullptr);
    const int bx = static_cast<int>(s->borderWidth.left + s->borderWidth.right);
    const int by = static_cast<int>(s->borderWidth.top + s->borderWidth.bottom);
    const int innerDx = pos.Width - bx - s->padding.left - s->padding.right;
    const int innerDy = pos.Height - by - s->padding.top - s->padding.bottom;
    // Alignment puts a point of the shape on a point of the inner area. With both points at 0.5,
    // an inner width of 60 and a shape 20 wide, it contributes 30 - 10 = 20 pixels. The vertical
    // axis works the same way.
    const int x = offX + static_cast<int>(innerDx * s->horizAlign.containerPoint) +
                  static_cast<int>(s->borderWidth.left) + s->padding.left + b.X -
                  static_cast<int>(b.Width * s->horizAlign.elementPoint);
    const int y = offY + static_cast<int>(innerDy * s->vertAlign.containerPoint) +
                  static_cast<int>(s->borderWidth.top) + s->padding.top + b.Y -
                  static_cast<int>(b.Height * s->vertAlign.elementPoint);
    // Transform changes a path in place, so a copy is moved; moving graphicsPath itself would add
    // up the offsets from one paint to the next.
    GraphicsPath* gp = graphicsPath->Clone();
    Matrix m;
    m.Translate(static_cast<REAL>(x), static_cast<REAL>(y));
    gp->Transform(&m);
    if (s->fill != nullptr) gfx->FillPath(s->fill->GetBrush(ToRectF(r)), gp);
    // Drawn after the fill, which would otherwise cover the inner half of the outline.
    if (stroke) gfx->DrawPath(pen, gp);
    delete gp;
    delete pen;
}

// ---- ScrollBar ----

ScrollBar::ScrollBar(int onOverDy, int inactiveDy) : onOverDy(onOverDy), inactiveDy(inactiveDy)
{
    wantedInputBits = WantsMouseOverBit | WantsMouseClickBit;
}

Size ScrollBar::Measure(const Size& availableSize)
{
    // Room is reserved for the thicker of the two states, so hovering needs only a repaint and no
    // new layout. With the default 12 and 5 the bar asks for 12, or less when less is offered.
    const int dy = onOverDy > inactiveDy ? onOverDy : inactiveDy;
    desiredSize = Size{availableSize.dx, availableSize.dy < dy ? availableSize.dy : dy};
    return desiredSize;
}

void ScrollBar::NotifyMouseEnter()
{
    if (onOverDy != inactiveDy) RequestRepaint(this);
}

void ScrollBar::NotifyMouseLeave()
{
    if (onOverDy != inactiveDy) RequestRepaint(this);
}

void ScrollBar::SetFilled(float perc)
{
    if (perc < 0) perc = 0;
    if (perc > 1) perc = 1;
    // An unchanged value, compared after clamping to 0..1, costs no repaint.
    if (perc != filledPerc) {
        filledPerc = perc;
        RequestRepaint(this);
    }
}

// The fraction of the width at x, counted from the bar's left edge: 50 in a bar 200 wide gives
// 0.25. It is not clamped, so an x outside the bar gives a value below 0 or above 1.
float ScrollBar::GetPercAt(int x) const
{
    if (pos.Width <= 0) return 0;
    return static_cast<float>(x) / static_cast<float>(pos.Width);
}

void ScrollBar::Paint(Graphics* gfx, int offX, int offY)
{
    CachedStyle* s = cachedStyle;
    const int dy = IsMouseOver() ? onOverDy : inactiveDy;
    // The bar sits on the bottom edge and grows upwards under the mouse: in a height of 12, a
    // thickness of 5 starts 7 pixels down.
    const Rect r{offX, offY + pos.Height - dy, pos.Width, dy};
    FillBackground(gfx, s, r);
    // Cut to whole pixels, so a small fraction may show nothing: 0.004 of 200 is 0.8 and becomes
    // 0.
    const int filledDx = static_cast<int>(static_cast<float>(pos.Width) * filledPerc);
    if (filledDx == 0 || s->color == nullptr) return;
    const Rect f{r.X, r.Y, filledDx, dy};
    RectF ff = ToRectF(f);
    gfx->FillRectangle(s->color->GetBrush(ff), ff);
}

} // namespace mui
