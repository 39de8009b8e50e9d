/*
 * Paints the canvas and its optional mirror. OnPaint picks what to show: the document, a load
 * error, download progress, the start page or a bare background. For a document, DrawDocument lays
 * down the background, then each visible page from the render cache or straight from the engine,
 * and over them the selection, the search mark and the signature fields; this order keeps the
 * translucent marks on top. Mouse state such as mouseAction, dragStart and dragPrevPos is read
 * from the window to draw drags still in progress.
 */
#include "pdf/viewer/CanvasPaint.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/RenderCache.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/ExtendWindow.h"
#include "pdf/viewer/Sidebar.h"
#include "pdf/viewer/Toolbar.h"
#include "pdf/viewer/ViewerHooks.h"
#include "platform/ui/GdiPlus.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

HBITMAP gBitmapReloadingCue = nullptr;
HICON gSignatureFieldIcon = nullptr;

namespace {

using WStr = std::unique_ptr<WCHAR, decltype(&free)>;

// The canvas text font, selected for the text colour; restored when the guard goes.
class CanvasText {
public:
    // Creates the font and leaves it selected while the guard lives, so the DC must outlive the
    // guard. Only the font is put back at the end; the text colour and transparent background mode
    // stay set.
    CanvasText(HDC dc, COLORREF color) : m_dc(dc)
    {
        m_font = CreateScaledFont(dc, u"MS Shell Dlg", 14);
        m_old = SelectObject(dc, m_font);
        SetTextColor(dc, color);
        SetBkMode(dc, TRANSPARENT);
    }
    ~CanvasText()
    {
        // The old font goes back first, because a GDI font must not be deleted while it is
        // selected into a DC.
        SelectObject(m_dc, m_old);
        DeleteObject(m_font);
    }
    // A copy would select the old font back and delete the same font a second time.
    CanvasText(const CanvasText&) = delete;
    CanvasText& operator=(const CanvasText&) = delete;

private:
    HDC m_dc;
    HFONT m_font;
    HGDIOBJ m_old;
};

// Text and background colours come from the render cache so that messages and page fills match the
// rendered pages; without a cache they are black on white.
COLORREF RenderTextColor()
{
    return gRenderCache != nullptr ? gRenderCache->colorRange[0].load() : RGB(0, 0, 0);
}

COLORREF RenderBgColor()
{
    return gRenderCache != nullptr ? gRenderCache->colorRange[1].load() : RGB(0xFF, 0xFF, 0xFF);
}

bool IsImageCollection(const DisplayModel* dm)
{
    return dm->engine != nullptr && dm->engine->IsImageDocument();
}

// Whether the page is painted from the render cache (else the engine draws it straight away).
bool NeedsCachedRendering(DisplayModel* dm, int pageNo)
{
    if (!IsImageCollection(dm)) return true;
    const RectD box = dm->engine->PageMediabox(pageNo);
    // Small images are cheap enough to draw on each paint. The limit is 1,048,576 square units: a
    // page of 1000 by 1000 is drawn directly, one of 1200 by 1000 goes through the cache.
    return box.dx * box.dy > 1024.0 * 1024.0;
}

RectI ViewRect(const DisplayModel* dm)
{
    return RectI{0, 0, dm->viewPort.dx, dm->viewPort.dy};
}

// GradientFill wants 16 bits a channel, so each 8-bit value moves to the high byte: 0xFF becomes
// 0xFF00.
TRIVERTEX Vertex(LONG x, LONG y, COLORREF c)
{
    TRIVERTEX v{};
    v.x = x;
    v.y = y;
    v.Red = static_cast<COLOR16>(GetRValue(c) << 8);
    v.Green = static_cast<COLOR16>(GetGValue(c) << 8);
    v.Blue = static_cast<COLOR16>(GetBValue(c) << 8);
    v.Alpha = 0;
    return v;
}

// The configured gradient over the view: the view's top and bottom as fractions of the
// document (of the current page's place in the non-continuous modes).
void PaintGradient(WindowInfo* win, HDC dc, const Vec<SettingColor>& list)
{
    DisplayModel* dm = win->dm;
    COLORREF colours[3] = {};
    // More than three configured colours are ignored, and the mask drops the byte above the RGB
    // value. With none, GradientStopsOf supplies the plain background.
    const size_t count = std::min<size_t>(list.Size(), 3);
    for (size_t i = 0; i < count; ++i)
        colours[i] = list.At(i) & 0xFFFFFF;
    const GradientStops stops = GradientStopsOf(colours, count);
    const RectI view = dm->viewPort;
    // At least 1, so an empty canvas does not divide by zero.
    const double height = std::max(dm->canvasSize.dy, 1);
    double top = view.y / height;
    double bottom = (view.y + view.dy) / height;
    // Here the canvas covers one page only, so its fractions are squeezed into that page's share
    // of the document: halfway down page 3 of 10 is (0.5 + 2) / 10 = 0.25.
    if (!dm->IsContinuous() && dm->PageCount() > 0) {
        const int page = dm->CurrentPageNo();
        top = (top + page - 1) / dm->PageCount();
        bottom = (bottom + page - 1) / dm->PageCount();
    }
    const COLORREF topColor = GradientColorAt(stops, top);
    const COLORREF bottomColor = GradientColorAt(stops, bottom);
    // A single band blends straight from top to bottom and would miss the middle colour. With a
    // canvas height of 4000 and a view 1000 high from 1500, top is 0.375 and bottom 0.625, so the
    // bands meet at 0.125 / 0.25 * 1000 = 500.
    if (top < 0.5 && bottom > 0.5) {
        // Two bands meeting at the middle colour.
        const LONG mid = static_cast<LONG>((0.5 - top) / (bottom - top) * view.dy);
        TRIVERTEX v[4] = {Vertex(0, 0, topColor), Vertex(view.dx, mid, stops.b),
                          Vertex(0, mid, stops.b), Vertex(view.dx, view.dy, bottomColor)};
        GRADIENT_RECT bands[2] = {{0, 1}, {2, 3}};
        GradientFill(dc, v, 4, bands, 2, GRADIENT_FILL_RECT_V);
        return;
    }
    TRIVERTEX v[2] = {Vertex(0, 0, topColor), Vertex(view.dx, view.dy, bottomColor)};
    GRADIENT_RECT band{0, 1};
    GradientFill(dc, v, 2, &band, 1, GRADIENT_FILL_RECT_V);
}

// The on-screen rectangle of a page-space rectangle on a visible page; empty otherwise.
RectI ScreenRectOnPage(DisplayModel* dm, int pageNo, RectD rect)
{
    // FillRectsAlpha skips empty rectangles, so callers can append this result without testing it.
    if (!dm->PageVisible(pageNo)) return RectI{};
    return dm->CvtToScreen(pageNo, rect);
}

// The rectangle a drag offset moves an element's frame to.
RectI ElementFrame(DisplayModel* dm, PageElement* element, PointI offset)
{
    RectI r = dm->CvtToScreen(element->GetPageNo(), element->GetRect());
    r.x += offset.x;
    r.y += offset.y;
    // Cut to the view first and widened by a pixel after, so the frame runs around the element
    // rather than over its edge. A wholly hidden element gives an empty rectangle, which callers
    // test through dx.
    r = Intersect(r, ViewRect(dm));
    if (r.dx <= 0 || r.dy <= 0) return RectI{};
    return RectI{r.x - 1, r.y - 1, r.dx + 2, r.dy + 2};
}

} // namespace

// Puts the cue near the top right corner of the visible part of the page. The bitmap is read as 16
// by 16 pixels and stretched to the display scale.
void DrawReloadCue(WindowInfo* win, HDC dc, RectI visible)
{
    if (gBitmapReloadingCue == nullptr) return;
    const int size = static_cast<int>(16 * win->uiDpiFactor);
    // At scale 1 a wide page gives cx 32, so the cue starts 24 pixels from the right edge and ends
    // 8 before it, and sits 8 below the top. On a page 10 wide, cx is 10 and the cue shrinks to
    // start at the left edge.
    const int cx = std::min(visible.dx, 2 * size);
    const int cy = std::min(visible.dy, 2 * size);
    const int x = visible.x + visible.dx - std::min((cx + size) / 2, cx);
    const int y = visible.y + std::max((cy - size) / 2, 0);
    HDC bmpDC = CreateCompatibleDC(dc);
    if (bmpDC == nullptr) return;
    HGDIOBJ old = SelectObject(bmpDC, gBitmapReloadingCue);
    StretchBlt(dc, x, y, std::min(size, cx), std::min(size, cy), bmpDC, 0, 0, 16, 16, SRCCOPY);
    SelectObject(bmpDC, old);
    DeleteDC(bmpDC);
}

// The caller owns the result and releases it with free, as OnPaint does. Inside the control the
// source address is named if there is one, else the loaded path.
WCHAR* GetLoadErrorText(const WindowInfo* win)
{
    const WCHAR* what =
        gPluginMode && win->sourceUrl != nullptr ? win->sourceUrl : win->loadedFilePath;
    if (what != nullptr && IsKf8FileName(what)) {
        // Not a damaged file: a kind of book the viewer does not read, which a person should
        // be told rather than left to suspect the file.
        return str::Format(
            TranslateString("%s is an AZW3 (KF8) book, a kind of e-book this viewer does not read"),
            what);
    }
    return str::Format(TranslateString("Error loading %s"), what != nullptr ? what : u"");
}

// The system's button colour is used only if the setting asks for it and the system's window
// colours differ from black on white; otherwise the canvas keeps its own background.
COLORREF GetNoDocBgColor()
{
    if (gGlobalPrefs != nullptr && gGlobalPrefs->UseSysColors &&
        (GetSysColor(COLOR_WINDOWTEXT) != RGB(0, 0, 0) ||
         GetSysColor(COLOR_WINDOW) != RGB(0xFF, 0xFF, 0xFF))) {
        return GetSysColor(COLOR_BTNFACE);
    }
    return kCanvasNoDocBg;
}

// Fills three stops from any number of colours, so GradientColorAt needs no special cases. One
// colour is repeated, and two get their channel average in the middle: 0 and 255 give 127.
GradientStops GradientStopsOf(const COLORREF* colours, size_t count)
{
    if (count == 0) return {kCanvasNoDocBg, kCanvasNoDocBg, kCanvasNoDocBg};
    if (count == 1) return {colours[0], colours[0], colours[0]};
    if (count == 2) {
        const COLORREF a = colours[0], c = colours[1];
        const COLORREF b = RGB((GetRValue(a) + GetRValue(c)) / 2, (GetGValue(a) + GetGValue(c)) / 2,
                               (GetBValue(a) + GetBValue(c)) / 2);
        return {a, b, c};
    }
    return {colours[0], colours[1], colours[2]};
}

// The fraction f runs from 0 at the first stop through 0.5 at the middle to 1 at the last. Each
// half is stretched to its own 0 to 1: f 0.25 is halfway from a to b, f 0.75 halfway from b to c.
COLORREF GradientColorAt(const GradientStops& stops, double f)
{
    COLORREF from = stops.a, to = stops.b;
    double t = 2 * f;
    if (f >= 0.5) {
        from = stops.b;
        to = stops.c;
        t = 2 * (f - 0.5);
    }
    // A view that reaches beyond the canvas gives fractions outside 0 to 1; they take the end
    // colours, where the mix would otherwise leave the range of a byte.
    t = std::clamp(t, 0.0, 1.0);
    auto mix = [t](int x, int y) { return static_cast<BYTE>(x + (y - x) * t); };
    return RGB(mix(GetRValue(from), GetRValue(to)), mix(GetGValue(from), GetGValue(to)),
               mix(GetBValue(from), GetBValue(to)));
}

// Gathers the visible rectangles into one path and fills it with a single brush. Alpha runs from
// 0, invisible, to 255, opaque.
void FillRectsAlpha(HDC dc, RectI clipRect, const Vec<RectI>& rects, COLORREF colour, BYTE alpha)
{
    Gdiplus::GraphicsPath path;
    bool any = false;
    for (size_t i = 0; i < rects.Size(); ++i) {
        // Cutting to the clip rectangle also removes the empty rectangles given for hidden pages.
        const RectI r = Intersect(rects.At(i), clipRect);
        if (r.dx <= 0 || r.dy <= 0) continue;
        path.AddRectangle(
            Gdiplus::RectF(static_cast<Gdiplus::REAL>(r.x), static_cast<Gdiplus::REAL>(r.y),
                           static_cast<Gdiplus::REAL>(r.dx), static_cast<Gdiplus::REAL>(r.dy)));
        any = true;
    }
    // Nothing visible means no GDI+ object is created for the DC.
    if (!any) return;
    std::unique_ptr<Gdiplus::Graphics> g(Gdiplus::Graphics::FromHDC(dc));
    if (!g) return;
    Gdiplus::SolidBrush brush(
        Gdiplus::Color(alpha, GetRValue(colour), GetGValue(colour), GetBValue(colour)));
    g->FillPath(&brush, &path);
}

void PaintPageFrameAndShadow(HDC dc, RectI pageRect, bool fillPage)
{
    const RECT page = pageRect.ToRECT();
    if (fillPage) FillRectColor(dc, page, RenderBgColor());
    // Each ring is one pixel larger on every side than the one before and begins just outside the
    // page, so the page's own pixels stay untouched. The table needs a colour for each of the four
    // rings.
    for (int ring = 1; ring <= 4; ++ring) {
        RECT r = page;
        InflateRect(&r, ring, ring);
        FrameRectColor(dc, r, kShadowColors[ring - 1]);
    }
}

// The background where no page lies: every page shown is filled with its own colour when it is
// painted, so the canvas under it is not filled twice.
void FillAroundPages(HDC dc, const RECT& clip, DisplayModel* dm, COLORREF colour)
{
    // Starts with the whole clip area and takes each visible page out of it in turn; what is left
    // is filled. A page covering everything leaves no parts and nothing is filled.
    std::vector<RECT> parts{clip};
    std::vector<RECT> next;
    int first = 0, last = 0;
    dm->VisiblePageRange(&first, &last);
    for (int pageNo = first; pageNo != 0 && pageNo <= last; ++pageNo) {
        const PageInfo* info = dm->GetPageInfo(pageNo);
        // The same test as in DrawDocument's page loop, and the two must agree: a page taken out
        // here but not painted there would leave its area without any background.
        if (info == nullptr || !info->shown || info->visibleRatio == 0.0f) continue;
        const RECT page = info->pageOnScreen.ToRECT();
        next.clear();
        for (const RECT& r : parts) {
            RECT cut;
            if (!IntersectRect(&cut, &r, &page)) {
                next.push_back(r);
                continue;
            }
            // Top and bottom strips keep the full width, left and right ones only the height of
            // the cut, so no parts overlap. A page from 20 to 80 in a clip from 0 to 100 leaves
            // strips at 0 to 20 and 80 to 100, and two side pieces between them.
            if (r.top < cut.top) next.push_back(RECT{r.left, r.top, r.right, cut.top});
            if (cut.bottom < r.bottom) next.push_back(RECT{r.left, cut.bottom, r.right, r.bottom});
            if (r.left < cut.left) next.push_back(RECT{r.left, cut.top, cut.left, cut.bottom});
            if (cut.right < r.right) next.push_back(RECT{cut.right, cut.top, r.right, cut.bottom});
        }
        parts.swap(next);
    }
    for (const RECT& r : parts)
        FillRectColor(dc, r, colour);
}

// While a rectangle is being drawn it comes straight from the mouse state in canvas coordinates.
// Otherwise it comes from the page rectangles in selectionOnPage, converted on each paint so that
// they follow scrolling and zooming.
void PaintSelection(WindowInfo* win, HDC dc)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr) return;
    Vec<RectI> rects;
    if (win->mouseAction == kMouseActionSelecting ||
        win->mouseAction == kMouseActionSignatureArea) {
        // A drag to the left or upwards leaves a negative width or height, which the fill would
        // skip as empty.
        const RectI r = win->selectionRect.Normalized();
        rects.Append(r);
    } else {
        if (win->mouseAction == kMouseActionSelectingText) {
            UpdateTextSelection(win);
            // A text drag may not have caught a glyph yet. The empty list draws nothing but keeps
            // the selection switched on during the drag; the window owns it.
            if (win->selectionOnPage == nullptr) {
                win->selectionOnPage = new Vec<SelectionOnPage>();
                win->showSelection = true;
            }
        }
        if (win->selectionOnPage != nullptr) {
            for (const SelectionOnPage& sel : *win->selectionOnPage)
                rects.Append(ScreenRectOnPage(dm, sel.pageNo, sel.rect));
        }
    }
    COLORREF colour = gGlobalPrefs != nullptr ? gGlobalPrefs->FixedPageUI.SelectionColor & 0xFFFFFF
                                              : RGB(0x9D, 0x58, 0x00);
    BYTE alpha = kSelectionAlpha;
    if (win->mouseAction == kMouseActionSignatureArea) {
        // OnSelectionStart sets selectingSignatureArea and OnSelectionStop clears it, so the area
        // changes from the drawing colour to that of a signature field when the button is
        // released.
        colour = win->selectingSignatureArea ? kSignatureAreaDrawing : kSignatureFieldColor;
        alpha = win->selectingSignatureArea ? kSelectionAlpha : kSignatureFieldAlpha;
    }
    FillRectsAlpha(dc, ViewRect(dm), rects, colour, alpha);
}

// Marks signature fields on the pages in view, with the icon, if one is loaded, 12 pixels above
// the field's top. The fields come from the PDF engine's own lists, or from the page elements for
// other engines.
void PaintSignatureFields(DisplayModel* dm, HDC dc)
{
    if (dm == nullptr || dm->engine == nullptr) return;
    const RectI view = ViewRect(dm);
    auto paint = [&](int pageNo, RectD rect) {
        // The complete lists cover the whole document, so fields on pages out of view are dropped
        // here, before any conversion to screen coordinates.
        if (pageNo < 1 || pageNo > dm->PageCount() || !dm->PageShown(pageNo) ||
            !dm->PageVisible(pageNo)) {
            return;
        }
        const RectI r = dm->CvtToScreen(pageNo, rect);
        Vec<RectI> one;
        one.Append(r);
        FillRectsAlpha(dc, view, one, kSignatureFieldColor, kSignatureFieldAlpha);
        if (gSignatureFieldIcon != nullptr) DrawIcon(dc, r.x, r.y - 12, gSignatureFieldIcon);
    };
    int first = 0, last = 0;
    dm->VisiblePageRange(&first, &last);
    // The PDF engine keeps its fields in two lists once it found them all; before, the pages
    // in view tell their own.
    if (auto* pdf = dynamic_cast<PdfEngineImpl*>(dm->engine)) {
        if (!pdf->SignatureFieldsFound()) {
            for (int pageNo = first; pageNo != 0 && pageNo <= last; ++pageNo) {
                if (!dm->PageVisible(pageNo)) continue;
                if (const std::vector<PdfSignature*>* fields = pdf->PageSigFields(pageNo))
                    for (PdfSignature* sig : *fields)
                        paint(sig->GetPageNo(), sig->GetRect());
            }
            return;
        }
        for (Vec<PdfSignature*>* list : {pdf->GetBlankSignatures(), pdf->GetSignedSignatures()}) {
            for (size_t i = 0; i < list->Size(); ++i)
                paint(list->At(i)->GetPageNo(), list->At(i)->GetRect());
        }
        return;
    }
    for (int pageNo = first; pageNo != 0 && pageNo <= last; ++pageNo) {
        if (!dm->PageShown(pageNo) || !dm->PageVisible(pageNo)) continue;
        // Both the list and its elements belong to the caller: the pointer frees the list, and the
        // loop deletes each element whether or not it was a signature.
        std::unique_ptr<Vec<PageElement*>> elements(dm->engine->GetElements(pageNo));
        if (!elements) continue;
        for (PageElement* el : *elements) {
            if (el->GetType() == PageElementType::Signature) paint(pageNo, el->GetRect());
            delete el;
        }
    }
}

// Draws at once on the window, outside any paint, so the next repaint of that area wipes the
// frame. The DC from GetDC is handed back on the path that drew with it.
void FrameElement(DisplayModel* dm, HWND hwnd, PageElement* element)
{
    if (dm == nullptr || element == nullptr || hwnd == nullptr) return;
    const RectI r = ElementFrame(dm, element, PointI{0, 0});
    if (r.dx <= 0) return;
    HDC dc = GetDC(hwnd);
    if (dc == nullptr) return;
    FrameRectColor(dc, r.ToRECT(), RGB(0, 0, 0));
    ReleaseDC(hwnd, dc);
}

void FrameDraggedElement(WindowInfo* win, HDC dc, PageElement* element)
{
    if (win->dm == nullptr || element == nullptr) return;
    // OnMouseMove has already limited dragPrevPos to keep the element on its page. The element's
    // own rectangle does not change until the button is released, so the frame is its old place
    // plus this offset.
    const PointI offset{win->dragPrevPos.x - win->dragStart.x,
                        win->dragPrevPos.y - win->dragStart.y};
    const RectI r = ElementFrame(win->dm, element, offset);
    if (r.dx > 0) FrameRectColor(dc, r.ToRECT(), RGB(0, 0, 0));
}

// The mark's rectangles are in page units and are converted on each paint. A page number outside
// the document or a page out of view draws nothing.
void PaintForwardSearchMark(WindowInfo* win, HDC dc)
{
    DisplayModel* dm = win->dm;
    const ForwardSearchMark& mark = win->fwdSearchMark;
    if (dm == nullptr || mark.page < 1 || mark.page > dm->PageCount() ||
        !dm->PageVisible(mark.page)) {
        return;
    }
    const PageInfo* info = dm->GetPageInfo(mark.page);
    const ForwardSearchPrefs* prefs =
        gGlobalPrefs != nullptr ? &gGlobalPrefs->ForwardSearch : nullptr;
    const float zoom = dm->GetZoomReal();
    Vec<RectI> rects;
    for (size_t i = 0; i < mark.rects.Size(); ++i) {
        const RectI& rect = mark.rects.At(i);
        RectI r = dm->CvtToScreen(
            mark.page, RectD{static_cast<double>(rect.x), static_cast<double>(rect.y),
                             static_cast<double>(rect.dx), static_cast<double>(rect.dy)});
        // With an offset set, the mark becomes a bar beside the text instead of lying over it: its
        // x is measured from the page's left edge, or from the view's if the page begins further
        // left, and it reaches 4 pixels above and below the line. A width of zero or less falls
        // back to 15.
        if (prefs != nullptr && prefs->HighlightOffset > 0 && info != nullptr) {
            const int width = prefs->HighlightWidth > 0 ? prefs->HighlightWidth : 15;
            r.x =
                static_cast<int>(std::max(info->pageOnScreen.x, 0) + prefs->HighlightOffset * zoom);
            r.dx = static_cast<int>(width * zoom);
            r.y -= 4;
            r.dy += 8;
        }
        rects.Append(r);
    }
    const COLORREF colour =
        prefs != nullptr ? prefs->HighlightColor & 0xFFFFFF : RGB(0x65, 0x81, 0xFF);
    // Fades in steps: hideStep 0 gives alpha 95, step 1 gives 76, step 4 gives 19, and from step 5
    // on nothing is drawn.
    const int alpha = (5 - mark.hideStep) * 95 / 5;
    if (alpha <= 0) return;
    FillRectsAlpha(dc, ViewRect(dm), rects, colour, static_cast<BYTE>(alpha));
}

void DrawDocument(WindowInfo* win, HDC dc, const RECT* clipRect)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr) return;
    const bool images = IsImageCollection(dm);
    const Vec<SettingColor>* gradient =
        gGlobalPrefs != nullptr ? gGlobalPrefs->FixedPageUI.GradientColors : nullptr;
    // Image documents get one plain fill and no page frames. The gradient covers the whole view,
    // pages included, while the plain background leaves the pages out, as they fill themselves.
    if (images) {
        FillRectColor(dc, *clipRect, kImageCollectionBg);
    } else if (gradient == nullptr || gradient->IsEmpty()) {
        FillAroundPages(dc, *clipRect, dm, GetNoDocBgColor());
    } else {
        PaintGradient(win, dc, *gradient);
    }

    const RectI view = ViewRect(dm);
    bool allPainted = true;
    int first = 0, last = 0;
    dm->VisiblePageRange(&first, &last);
    for (int pageNo = first; pageNo != 0 && pageNo <= last; ++pageNo) {
        const PageInfo* info = dm->GetPageInfo(pageNo);
        if (info == nullptr || !info->shown || info->visibleRatio == 0.0f) continue;
        const RectI bounds = Intersect(info->pageOnScreen, view);
        const bool cached = NeedsCachedRendering(dm, pageNo);
        // A page painted whole from its rendered bitmap is not filled first: every pixel of it
        // would be written twice.
        const bool covered =
            cached && gRenderCache != nullptr && gRenderCache->CoversPage(dm, pageNo, *info);
        if (!images) PaintPageFrameAndShadow(dc, info->pageOnScreen, !covered);

        bool outOfDate = false;
        if (cached) {
            DWORD result = RenderCache::kNothingPainted;
            if (gRenderCache != nullptr)
                result = gRenderCache->Paint(dc, bounds, dm, pageNo, *info, &outOfDate);
            // Anything but 0 means the page was not painted. It gets a message, or for a short
            // wait a new paint in 250 ms, and the rest of the loop is skipped for it.
            if (result != 0) {
                allPainted = false;
                // The bitmap went between the look and the painting.
                if (covered && !images)
                    FillRectColor(dc, info->pageOnScreen.ToRECT(), RenderBgColor());
                CanvasText text(dc, RenderTextColor());
                if (result == RenderCache::kRenderFailed) {
                    DrawCenteredText(dc, bounds, TranslateString("Couldn't render the page"));
                } else if (result >= 1000) {
                    DrawCenteredText(dc, bounds, TranslateString("Please wait - rendering..."));
                } else {
                    RepaintAsync(win, 250);
                }
                continue;
            }
        } else {
            dm->engine->RenderPage(dc, info->pageOnScreen, pageNo, dm->GetZoomReal(pageNo),
                                   dm->Rotation());
        }
        // Drawn again after each painted page, because a page painted later could cover a frame
        // drawn before it.
        if (win->draggedElement != nullptr &&
            static_cast<int>(win->draggedElement->GetType()) == kPreviewSignatureKind) {
            FrameDraggedElement(win, dc, win->draggedElement);
        }
        if (outOfDate) DrawReloadCue(win, dc, bounds);
    }

    if (win->showSelection) PaintSelection(win, dc);
    if (win->fwdSearchMark.show) PaintForwardSearchMark(win, dc);
    PaintSignatureFields(dm, dc);
    // Called only when no visible page failed or is still waiting, so these passes do not begin
    // until the view is complete. A page shown from an outdated bitmap counts as painted.
    if (allPainted) StartDocumentPasses(win);
}

// A loaded path decides first: with it comes the document, or an error if there is no model.
// Without it the control shows its download or a blank canvas, and the program its start page.
void OnPaint(WindowInfo* win)
{
    HWND hwnd = win->hwndCanvas;
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    if (dc == nullptr) return;
    RECT client;
    GetClientRect(hwnd, &client);
    bool downloading = false;
    if (win->loadedFilePath != nullptr) {
        if (win->dm != nullptr) {
            // The paint's device context draws into the window's own surface, which the display
            // shows only whole, once the paint is over (the presenter copies what changed into
            // the frame it shows): that surface is the off-screen half of the canvas's double
            // buffer already. Drawing into a bitmap of its own first would copy every pixel of
            // every paint once more for nothing to see.
            DrawDocument(win, dc, &ps.rcPaint);
        } else {
            FillRectColor(dc, ps.rcPaint, GetNoDocBgColor());
            // A book still loading has a path but no model yet, so it shows the bare background
            // rather than an error.
            if (!win->ebookLoading) {
                WStr msg(GetLoadErrorText(win), &free);
                CanvasText text(dc, GetSysColor(COLOR_WINDOWTEXT));
                DrawCenteredText(dc, RectI::FromRECT(client), msg.get());
            }
        }
    } else if (gPluginMode) {
        downloading = win->downloadProgress != nullptr && gPaintDownloadProgressHook != nullptr;
        if (downloading) {
            gPaintDownloadProgressHook(win, dc);
        } else {
            OffscreenBuffer buffer(hwnd, RectI::FromRECT(client));
            FillRectColor(buffer.GetDC(), client, GetNoDocBgColor());
            buffer.Flush(dc);
        }
    } else if (gPaintStartPageHook != nullptr) {
        gPaintStartPageHook(win, dc, &ps);
    } else {
        FillRectColor(dc, ps.rcPaint, GetNoDocBgColor());
    }
    // Has to come before the calls below: the mirror copies from the canvas window, so the paint
    // must be finished by then.
    EndPaint(hwnd, &ps);
    // A download paints its progress from a thread that waits for no messages meanwhile: the
    // rest of the frame still to be drawn (the toolbar strip of a window just shown) is drawn
    // with it, or it would stay blank until the download is over.
    if (downloading) UpdateWindow(win->hwndFrame);
    // The mirror on the extend monitor follows every repaint (and so every scroll) of the canvas.
    if (win->hwndExtend != nullptr && win->dm != nullptr)
        DuplicateToExtendWindow(win->hwndExtend, hwnd, win->dm->viewPort);
}
