// A MuPDF device that draws a page through GDI+ onto a device context. Vectors, clips and
// images go to GDI+ directly; what GDI+ cannot express (blend modes, soft masks, knockout and
// non-isolated groups) is computed on offscreen layers.
#pragma once

#include "pdf/engine/Fitz.h"
#include "platform/ui/GdiPlus.h"

#include <memory>
#include <vector>

// The device for a page drawn into hdc, limited to clip (device pixels). The first device of
// the process starts GDI+ and the last one freed shuts it down. MuPDF errors reach the caller's
// guard.
fz_device* NewGdiPlusDevice(fz_context* ctx, HDC hdc, fz_rect clip);

// What tests of the device check on its own.
namespace gdiplus_device {

// Device pixels are clamped to this distance from the origin, in either direction: GDI+
// overflows on coordinates much further out.
inline constexpr float kCoordinateLimit = 1048576.0f;

// The path in GDI+ form, transformed by ctm. lengthen: a zero-length segment gets a hundredth of
// a device pixel, so round and square caps still draw a dot.
std::unique_ptr<Gdiplus::GraphicsPath> ConvertPath(fz_context* ctx, const fz_path* path,
                                                   fz_matrix ctm, bool lengthen, bool evenOdd);

// The pen's dash pattern for a stroke state, in multiples of the line width and of GDI+'s
// caps-inside-the-dash shape; empty for a solid line. *invisible: the dashes add up to nothing.
std::vector<float> DashPattern(const fz_stroke_state& stroke, float scale, bool* invisible);

// How DrawPixmap puts an image on the page.
enum class PixmapRoute { Uniform, NearestEnlarged, Nearest, SoftwareReduced, Smooth };
PixmapRoute ChoosePixmapRoute(const fz_pixmap* pixmap, fz_matrix m, bool dontInterpolate);

// Area-average reduction of a pixmap to w x h (no larger than the source), same colourspace
// and alpha; null when it cannot be made.
fz_pixmap* ScalePixmapAreaAverage(fz_context* ctx, const fz_pixmap* src, int w, int h);

// The blend of one straight 8-bit RGB source colour over a backdrop colour (PDF blend modes in
// MuPDF's numbering, 0 normal).
void BlendPixel(int mode, const unsigned char backdrop[3], const unsigned char source[3],
                unsigned char out[3]);

// GDI+ users started by devices now alive (for tests).
int GdiplusUsers();

} // namespace gdiplus_device

class PdfEngineImpl;

// A memory DC on a top-down 32-bit DIB of w x h pixels, filled white: what a page is drawn on.
class WhiteMemoryDc {
public:
    WhiteMemoryDc(int w, int h);
    ~WhiteMemoryDc();
    WhiteMemoryDc(const WhiteMemoryDc&) = delete;
    WhiteMemoryDc& operator=(const WhiteMemoryDc&) = delete;
    bool Ok() const { return bits != nullptr; }
    // 0xRRGGBB of a pixel inside the DIB.
    unsigned Pixel(int x, int y) const;

    HDC dc = nullptr;
    unsigned char* bits = nullptr; // BGRx rows, width * 4 bytes apart
    int width = 0;
    int height = 0;

private:
    HBITMAP m_bitmap = nullptr;
    HGDIOBJ m_previous = nullptr;
};

// A page drawn through the device: 8-bit RGB rows, no padding.
struct RgbPixels {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
};

// The page at zoom (1: 72 pixels per inch) turned by rotation degrees, as the engine renders it:
// a white memory DC, the device on it, the page and its annotations run through. The size is
// the page's bounds under that transform, rounded as MuPDF rounds them. False on failure.
bool RenderPageThroughGdiPlus(PdfEngineImpl* engine, int pageNo, float zoom, int rotation,
                              RgbPixels* out);

class RenderedBitmap;
// The colours of a rendered bitmap; false when they cannot be read.
bool RenderedBitmapPixels(const RenderedBitmap& bmp, RgbPixels* out);

// The pixels as a PNG file: written under a temporary name beside it and renamed into place, so
// a failure leaves nothing. False on failure.
bool SaveRgbPng(const RgbPixels& pixels, const char* path);
