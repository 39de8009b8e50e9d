// Painting the canvas of a viewer window: the pages on their background with a shadowed frame,
// the selection, the signature fields, the frame of a dragged seal, the cue on pages whose
// picture is out of date, and the texts while pages render or fail. Without a document the
// canvas shows the load error or the download's progress. All painting goes through the
// window's double buffer.
#pragma once

#include "pdf/base/RectI.h"
#include "pdf/base/Vec.h"
#include "platform/core/WinTypes.h"
#include "platform/ui/WinGdi.h"

class DisplayModel;
class PageElement;
class WindowInfo;

// Colours of the canvas (COLORREF).
inline constexpr COLORREF kCanvasNoDocBg = 0xA0A0A0;
inline constexpr COLORREF kImageCollectionBg = 0x000000;
inline constexpr COLORREF kShadowColors[4] = {0x656565, 0x808080, 0x909090, 0x979797};
inline constexpr COLORREF kSignatureAreaDrawing = 0xCDAC76;
inline constexpr COLORREF kSignatureFieldColor = 0xFFD3C8;
inline constexpr BYTE kSelectionAlpha = 95;
inline constexpr BYTE kSignatureFieldAlpha = 159;
// Resources: the signature field's icon and the reload cue (16 by 16).
inline constexpr int IDI_SIGNATURE_FIELD = 108;
inline constexpr int IDB_RELOAD_CUE = 2003;
// Mouse actions the painting tells apart.
inline constexpr int kMouseActionSelecting = 4;
inline constexpr int kMouseActionSelectingText = 6;
inline constexpr int kMouseActionSignatureArea = 7;
// The element kind of a seal preview being dragged.
inline constexpr int kPreviewSignatureKind = 4;

// The background without a document (and between pages without a gradient): 0xA0A0A0, or the
// button face when UseSysColors asks for system colours that are not black on white.
COLORREF GetNoDocBgColor();

// WM_PAINT of the canvas.
void OnPaint(WindowInfo* win);
// Paints the document into dc (the double buffer) over clipRect.
void DrawDocument(WindowInfo* win, HDC dc, const RECT* clipRect);
// Fills the union of the rectangles, each cut to clipRect, with colour at alpha (0..255).
void FillRectsAlpha(HDC dc, RectI clipRect, const Vec<RectI>& rects, COLORREF colour, BYTE alpha);
void PaintSelection(WindowInfo* win, HDC dc);
void PaintSignatureFields(DisplayModel* dm, HDC dc);
// The page filled with the render background (unless something paints all of it anyway), then
// its frame and shadow.
void PaintPageFrameAndShadow(HDC dc, RectI pageRect, bool fillPage = true);
// The visible part of the element, grown by a pixel, framed in black on the window's own DC.
void FrameElement(DisplayModel* dm, HWND hwnd, PageElement* element);
// The same on dc, moved by the current drag offset.
void FrameDraggedElement(WindowInfo* win, HDC dc, PageElement* element);
// The forward-search highlight, faded by its hide step.
void PaintForwardSearchMark(WindowInfo* win, HDC dc);
// The 16-pixel cue (scaled by the window's DPI factor) at the top right of a page's visible
// part, on a page painted from an out-of-date picture.
void DrawReloadCue(WindowInfo* win, HDC dc, RectI visible);
// "Error loading %s" (translated) with the path, or in plug-in mode the source address; for an
// AZW3 book, that the viewer does not read that kind of book.
WCHAR* GetLoadErrorText(const WindowInfo* win);

// Vertical gradient colours of a view's top and bottom, as fractions of the document.
struct GradientStops {
    COLORREF a, b, c;
};
// The colours a, b and c of one, two or three (or more) configured colours.
GradientStops GradientStopsOf(const COLORREF* colours, size_t count);
// The colour at fraction f (0 top .. 1 bottom) of the document.
COLORREF GradientColorAt(const GradientStops& stops, double f);

// The reload cue bitmap and the signature-field icon of the viewer (loaded at start-up; null
// before, and in tests that do not load them).
extern HBITMAP gBitmapReloadingCue;
extern HICON gSignatureFieldIcon;
