// GDI objects and device contexts over cairo image surfaces, and what is drawn with them.
#include "platform/core/HandleTable.h"
#include "platform/core/LastError.h"
#include "platform/ui/PresenterModule.h"
#include "platform/ui/UiInternal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

using namespace ui_internal;

namespace {

// GDI bitmaps are limited to this many pixels on a side.
constexpr int kMaxBitmapSide = 32767;
// Entries of an 8-bit colour table.
constexpr DWORD kPaletteSize = 256;

struct GdiObj {
    DWORD type = 0;
    bool stock = false;
    virtual ~GdiObj() = default;
};

struct PenObj : GdiObj {
    int style = PS_SOLID;
    int width = 1;
    COLORREF color = 0;
    bool dcPen = false;
};

struct BrushObj : GdiObj {
    UINT style = BS_SOLID;
    COLORREF color = 0;
    bool dcBrush = false;
};

// The stock fonts are shared by every thread that draws text, and a change of DPI rescales them:
// a font's description is read and changed under FontLock(), and its resolved face is replaced
// whole, so that a thread that took the face keeps it for as long as it draws with it.
struct FontObj : GdiObj {
    LOGFONTW lf{};
    std::atomic<std::shared_ptr<FontInstance>> instance;
};

// Guards the fonts' descriptions and the cache of resolved faces.
std::mutex& FontLock()
{
    static std::mutex lock;
    return lock;
}

struct RgnObj : GdiObj {
    RECT rect{};
};

// Rows of page-sized bitmaps. A program that renders page after page frees such blocks and asks
// for others of the same sizes at once; memory given back to the heap is mostly taken by the
// smaller allocations in between, so each new block would be memory fresh from the system, a
// page fault for every 4 KiB of it. A few freed blocks are kept for the next requests they fit:
// a page drawn in 24 bits and kept as an 8-bit bitmap needs one of each size.
constexpr size_t kMinKeptRows = size_t{256} << 10;
constexpr size_t kMaxKeptRows = size_t{16} << 20;
constexpr size_t kKeptBlocks = 2;
struct KeptRows {
    BYTE* rows = nullptr;
    size_t size = 0;
};
std::mutex g_keptRowsLock;
std::array<KeptRows, kKeptBlocks> g_keptRows;

// The block takes a free place, or the smallest kept one's when it is larger; what is left out
// is freed.
void KeepRows(BYTE* rows, size_t size)
{
    if (rows == nullptr) return;
    if (size >= kMinKeptRows && size <= kMaxKeptRows) {
        std::lock_guard<std::mutex> guard(g_keptRowsLock);
        KeptRows* smallest = &g_keptRows[0];
        for (KeptRows& kept : g_keptRows)
            if (kept.size < smallest->size) smallest = &kept;
        if (size > smallest->size) {
            std::swap(rows, smallest->rows);
            smallest->size = size;
        }
    }
    std::free(rows);
}

struct RowsDeleter {
    size_t size = 0;
    void operator()(BYTE* rows) const { KeepRows(rows, size); }
};

// A block of at least size bytes (capacity tells how many), zeroed when asked; null when there
// is no memory.
std::unique_ptr<BYTE, RowsDeleter> TakeRows(size_t size, bool zeroed)
{
    BYTE* rows = nullptr;
    size_t capacity = size;
    if (size >= kMinKeptRows) {
        // The smallest kept block that fits.
        std::lock_guard<std::mutex> guard(g_keptRowsLock);
        KeptRows* fit = nullptr;
        for (KeptRows& kept : g_keptRows)
            if (kept.rows != nullptr && kept.size >= size &&
                (fit == nullptr || kept.size < fit->size))
                fit = &kept;
        if (fit != nullptr) {
            rows = std::exchange(fit->rows, nullptr);
            capacity = std::exchange(fit->size, 0);
        }
    }
    if (rows != nullptr) {
        if (zeroed) std::memset(rows, 0, size);
    } else {
        rows = static_cast<BYTE*>(zeroed ? std::calloc(size, 1) : std::malloc(size));
    }
    return std::unique_ptr<BYTE, RowsDeleter>(rows, RowsDeleter{capacity});
}

struct BitmapObj : GdiObj {
    cairo_surface_t* surface = nullptr;
    HDC selectedIn = nullptr;
    // A bitmap made from 8-bit or 24-bit rows keeps them as they came (packed, packedStride
    // bytes apart), a palette bitmap its colour table too, until something draws on it or from
    // it; then surface takes over and these empty. Nobody sees the difference: only a DIB
    // section shows its bits, and those are always the surface's.
    int packedWidth = 0;
    int packedHeight = 0;
    int packedBitCount = 0; // 8 or 24
    size_t packedStride = 0;
    std::unique_ptr<BYTE, RowsDeleter> packed;
    std::vector<RGBQUAD> palette; // 8 bits: 256 entries, the unused ones black
    DWORD paletteUsed = 0;
    // Made by CreateDIBSection: its bits are the caller's to write, and GetObject says where.
    bool dibSection = false;
    ~BitmapObj() override
    {
        if (surface != nullptr) cairo_surface_destroy(surface);
    }
};

struct SavedState {
    HGDIOBJ pen, brush, font;
    COLORREF text, bk;
    int bkMode;
    int vx, vy;
    int wx, wy;
};

struct DcObj : GdiObj {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    int ox = 0, oy = 0; // logical (0,0) in surface pixels
    int vx = 0, vy = 0; // viewport origin
    int wx = 0, wy = 0; // world transform (a translation; only in the advanced mode)
    int graphicsMode = GM_COMPATIBLE;
    RECT clip{}; // surface pixels
    // Surface pixels the DC leaves alone inside clip: the children of a WS_CLIPCHILDREN window.
    std::vector<RECT> excluded;
    HWND hwnd = nullptr;
    bool memory = false;
    // The selected bitmap is a DIB section, whose bits the caller may have written since cairo
    // last drew on them.
    bool dibSection = false;
    // The selected bitmap still holds packed rows, and surface and cr are still the previous
    // target's: a bitmap only copied from is never turned into a 32-bit surface. The first
    // drawing on it (or any use of the DC but a plain copy from it) turns it.
    bool unbound = false;
    HGDIOBJ bitmap = nullptr;
    HGDIOBJ defaultBitmap = nullptr;
    HGDIOBJ pen = nullptr;
    HGDIOBJ brush = nullptr;
    HGDIOBJ font = nullptr;
    COLORREF text = 0;
    COLORREF bk = RGB(255, 255, 255);
    int bkMode = OPAQUE;
    POINT pos{0, 0};
    COLORREF dcBrush = RGB(255, 255, 255);
    COLORREF dcPen = 0;
    std::vector<SavedState> saves;
    // A top-level window's DC: the frame its surface is handed to the display in, the hand-overs
    // seen, what it may draw (surface pixels), and whether it is a paint's.
    std::shared_ptr<ShownFrame> frame;
    unsigned long long seenHandOvers = 0;
    RECT drawn{};
    bool paint = false;
    ~DcObj() override
    {
        if (paint) frame->painting.fetch_sub(1);
        if (cr != nullptr) cairo_destroy(cr);
        if (surface != nullptr) cairo_surface_destroy(surface);
    }
};

std::mutex g_objLock;
// Under g_objLock.
HandleTable<GdiObj*>& Live()
{
    static auto* s = new HandleTable<GdiObj*>(HandleKind::GdiObject);
    return *s;
}

// The object's handle; null (and the object gone) when the table is full.
template <typename T> HGDIOBJ Register(T* o)
{
    std::lock_guard<std::mutex> guard(g_objLock);
    auto h = static_cast<HGDIOBJ>(Live().Add(o));
    if (h == nullptr) {
        delete o;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return h;
}

// Ends a handle; its object is the caller's to delete.
void Unregister(const void* h)
{
    std::lock_guard<std::mutex> guard(g_objLock);
    Live().Remove(h);
}

GdiObj* Lookup(const void* h)
{
    if (h == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(g_objLock);
    GdiObj** o = Live().Find(h);
    return o != nullptr ? *o : nullptr;
}

template <typename T> T* As(const void* h, DWORD type)
{
    GdiObj* o = Lookup(h);
    return o != nullptr && o->type == type ? static_cast<T*>(o) : nullptr;
}

bool IsPacked(const BitmapObj* b)
{
    return b->surface == nullptr;
}

bool IsPaletted(const BitmapObj* b)
{
    return IsPacked(b) && b->packedBitCount == 8;
}

int BitmapWidth(const BitmapObj* b)
{
    return IsPacked(b) ? b->packedWidth : cairo_image_surface_get_width(b->surface);
}

int BitmapHeight(const BitmapObj* b)
{
    return IsPacked(b) ? b->packedHeight : cairo_image_surface_get_height(b->surface);
}

// The 0x00RRGGBB value of a palette pixel, as cairo's RGB24 format stores it.
std::uint32_t PaletteColor(const BitmapObj* b, BYTE index)
{
    const RGBQUAD& q = b->palette[index];
    return (static_cast<std::uint32_t>(q.rgbRed) << 16) |
           (static_cast<std::uint32_t>(q.rgbGreen) << 8) | q.rgbBlue;
}

cairo_surface_t* NewUnclearedSurface(int w, int h);
void ExpandBgrRow(const BYTE* in, int width, BYTE* out);
size_t DibStride(LONG width, WORD bitCount);

// Turns a packed bitmap into the 32-bit surface every drawing operation works on.
bool ExpandPacked(BitmapObj* b)
{
    if (!IsPacked(b)) return true;
    const int w = b->packedWidth, h = b->packedHeight;
    // Every pixel is written below.
    cairo_surface_t* s = NewUnclearedSurface(w, h);
    if (s == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    unsigned char* data = cairo_image_surface_get_data(s);
    const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(s));
    for (int y = 0; y < h; ++y) {
        unsigned char* out = data + static_cast<size_t>(y) * stride;
        const BYTE* in = b->packed.get() + static_cast<size_t>(y) * b->packedStride;
        if (b->packedBitCount == 24) {
            ExpandBgrRow(in, w, out);
            continue;
        }
        auto* row = reinterpret_cast<std::uint32_t*>(out);
        for (int x = 0; x < w; ++x)
            row[x] = PaletteColor(b, in[x]);
    }
    cairo_surface_mark_dirty(s);
    b->surface = s;
    b->packed.reset();
    std::vector<RGBQUAD>().swap(b->palette);
    return true;
}

// A DIB section's bits may have been written by its caller since cairo last looked: cairo must
// neither keep the surface for clear (and draw OVER as SOURCE) nor read it as nothing. The flush
// first lets go of any snapshot cairo took of the bits (a print job's, say), as cairo requires
// before bits change behind its back. Cheap for an image surface: a few checks.
void TakeBitsAsWritten(cairo_surface_t* surface)
{
    cairo_surface_flush(surface);
    cairo_surface_mark_dirty(surface);
}

void Retarget(DcObj* dc, cairo_surface_t* surface, int ox, int oy, const RECT& clip);

// The DC as it stands, its selected bitmap perhaps not bound yet: for selecting, deleting and
// copying from it.
DcObj* UnboundDc(HDC hdc)
{
    GdiObj* o = Lookup(hdc);
    if (o == nullptr || (o->type != OBJ_DC && o->type != OBJ_MEMDC)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<DcObj*>(o);
}

// Makes the selected bitmap's surface the DC's target; false when there is no memory for it.
bool Bind(DcObj* dc)
{
    if (!dc->unbound) return true;
    auto* b = As<BitmapObj>(dc->bitmap, OBJ_BITMAP);
    if (b == nullptr || !ExpandPacked(b)) return false;
    dc->unbound = false;
    Retarget(dc, b->surface, 0, 0,
             RECT{0, 0, cairo_image_surface_get_width(b->surface),
                  cairo_image_surface_get_height(b->surface)});
    return true;
}

// Every drawing call finds its DC here. A window's DC held while its window was presented
// draws into a surface the display may still read: it takes it back first.
DcObj* Dc(HDC hdc)
{
    DcObj* dc = UnboundDc(hdc);
    if (dc == nullptr || !Bind(dc)) return nullptr;
    if (dc->dibSection) TakeBitsAsWritten(dc->surface);
    if (dc->frame) {
        const unsigned long long now = dc->frame->handOvers.load(std::memory_order_acquire);
        if (now != dc->seenHandOvers) {
            dc->seenHandOvers = now;
            WindowDCDrawsAgain(dc->hwnd, *dc->frame, dc->surface, dc->drawn);
        }
    }
    return dc;
}

// The system colours of a light theme.
COLORREF SysColor(int i)
{
    switch (i) {
    case COLOR_WINDOW:
    case COLOR_MENUBAR:
    case COLOR_MENU: return RGB(255, 255, 255);
    case COLOR_MENUTEXT: return RGB(0, 0, 0);
    case COLOR_MENUHILIGHT: return RGB(0, 120, 215);
    case COLOR_WINDOWTEXT:
    case COLOR_BTNTEXT:
    case COLOR_CAPTIONTEXT:
    case COLOR_INFOTEXT: return RGB(0, 0, 0);
    case COLOR_HIGHLIGHT: return RGB(0, 120, 215);
    case COLOR_HIGHLIGHTTEXT: return RGB(255, 255, 255);
    case COLOR_BTNFACE: return RGB(240, 240, 240);
    case COLOR_BTNSHADOW: return RGB(160, 160, 160);
    case COLOR_GRAYTEXT: return RGB(109, 109, 109);
    case COLOR_BTNHIGHLIGHT: return RGB(255, 255, 255);
    case COLOR_3DDKSHADOW: return RGB(105, 105, 105);
    case COLOR_3DLIGHT: return RGB(227, 227, 227);
    case COLOR_INFOBK: return RGB(255, 255, 225);
    case COLOR_SCROLLBAR: return RGB(200, 200, 200);
    case COLOR_ACTIVECAPTION: return RGB(153, 180, 209);
    case COLOR_WINDOWFRAME: return RGB(100, 100, 100);
    case COLOR_HOTLIGHT: return RGB(0, 102, 204);
    default: return RGB(0, 0, 0);
    }
}

struct Stock {
    HGDIOBJ objects[20] = {};
    HGDIOBJ sysBrushes[31] = {};
    HGDIOBJ defaultBitmap = nullptr;
};

HGDIOBJ MakeBrush(COLORREF c, UINT style, bool stock, bool dc = false)
{
    auto* b = new BrushObj;
    b->type = OBJ_BRUSH;
    b->color = c;
    b->style = style;
    b->stock = stock;
    b->dcBrush = dc;
    return Register(b);
}

HGDIOBJ MakePen(COLORREF c, int style, int width, bool stock, bool dc = false)
{
    auto* p = new PenObj;
    p->type = OBJ_PEN;
    p->color = c;
    p->style = style;
    p->width = std::max(1, width);
    p->stock = stock;
    p->dcPen = dc;
    return Register(p);
}

HGDIOBJ MakeFont(const LOGFONTW& lf, bool stock)
{
    auto* f = new FontObj;
    f->type = OBJ_FONT;
    f->lf = lf;
    f->stock = stock;
    return Register(f);
}

LOGFONTW GuiFontDesc(LONG height)
{
    LOGFONTW lf{};
    lf.lfHeight = height;
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    const char16_t face[] = u"MS Shell Dlg";
    std::copy(std::begin(face), std::end(face), lf.lfFaceName);
    return lf;
}

Stock& Stocks()
{
    static Stock* s = [] {
        auto* st = new Stock;
        st->objects[WHITE_BRUSH] = MakeBrush(RGB(255, 255, 255), BS_SOLID, true);
        st->objects[LTGRAY_BRUSH] = MakeBrush(RGB(192, 192, 192), BS_SOLID, true);
        st->objects[GRAY_BRUSH] = MakeBrush(RGB(128, 128, 128), BS_SOLID, true);
        st->objects[DKGRAY_BRUSH] = MakeBrush(RGB(64, 64, 64), BS_SOLID, true);
        st->objects[BLACK_BRUSH] = MakeBrush(RGB(0, 0, 0), BS_SOLID, true);
        st->objects[NULL_BRUSH] = MakeBrush(0, BS_NULL, true);
        st->objects[WHITE_PEN] = MakePen(RGB(255, 255, 255), PS_SOLID, 1, true);
        st->objects[BLACK_PEN] = MakePen(RGB(0, 0, 0), PS_SOLID, 1, true);
        st->objects[NULL_PEN] = MakePen(0, PS_NULL, 1, true);
        st->objects[SYSTEM_FONT] = MakeFont(GuiFontDesc(-13), true);
        st->objects[DEFAULT_GUI_FONT] = MakeFont(GuiFontDesc(-11), true);
        st->objects[DC_BRUSH] = MakeBrush(RGB(255, 255, 255), BS_SOLID, true, true);
        st->objects[DC_PEN] = MakePen(0, PS_SOLID, 1, true, true);
        for (int i = 0; i < 31; ++i)
            st->sysBrushes[i] = MakeBrush(SysColor(i), BS_SOLID, true);
        auto* bmp = new BitmapObj;
        bmp->type = OBJ_BITMAP;
        bmp->stock = true;
        bmp->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
        st->defaultBitmap = Register(bmp);
        return st;
    }();
    return *s;
}

// Where logical (0, 0) lands on the surface.
int OffsetX(const DcObj* dc)
{
    return dc->ox + dc->vx + dc->wx;
}
int OffsetY(const DcObj* dc)
{
    return dc->oy + dc->vy + dc->wy;
}

void ApplyTransform(DcObj* dc)
{
    cairo_identity_matrix(dc->cr);
    cairo_translate(dc->cr, OffsetX(dc), OffsetY(dc));
}

// The DC's own area, in surface pixels with no transform: clip less what it leaves alone.
void ClipToOwnArea(DcObj* dc)
{
    const RECT& c = dc->clip;
    cairo_rectangle(dc->cr, c.left, c.top, Width(c), Height(c));
    cairo_clip(dc->cr);
    if (dc->excluded.empty()) return;
    // Each hole on its own, so that overlapping ones stay holes.
    cairo_set_fill_rule(dc->cr, CAIRO_FILL_RULE_EVEN_ODD);
    for (const RECT& r : dc->excluded) {
        RECT hole;
        if (!IntersectRect(&hole, &r, &c)) continue;
        cairo_rectangle(dc->cr, c.left, c.top, Width(c), Height(c));
        cairo_rectangle(dc->cr, hole.left, hole.top, Width(hole), Height(hole));
        cairo_clip(dc->cr);
    }
    cairo_set_fill_rule(dc->cr, CAIRO_FILL_RULE_WINDING);
}

void Retarget(DcObj* dc, cairo_surface_t* surface, int ox, int oy, const RECT& clip)
{
    if (dc->cr != nullptr) cairo_destroy(dc->cr);
    if (dc->surface != nullptr) cairo_surface_destroy(dc->surface);
    dc->surface = cairo_surface_reference(surface);
    dc->cr = cairo_create(surface);
    dc->ox = ox;
    dc->oy = oy;
    dc->clip = clip;
    dc->excluded.clear();
    ClipToOwnArea(dc);
    ApplyTransform(dc);
}

// The colour of a brush handle, which may also be a system colour index + 1.
bool BrushColor(DcObj* dc, HBRUSH hbr, COLORREF* color)
{
    auto v = reinterpret_cast<UINT_PTR>(hbr);
    if (v > 0 && v <= 31) {
        *color = SysColor(static_cast<int>(v) - 1);
        return true;
    }
    BrushObj* b = As<BrushObj>(hbr, OBJ_BRUSH);
    if (b == nullptr || b->style == BS_NULL) return false;
    *color = b->dcBrush && dc != nullptr ? dc->dcBrush : b->color;
    return true;
}

bool PenOf(DcObj* dc, COLORREF* color, int* width)
{
    PenObj* p = As<PenObj>(dc->pen, OBJ_PEN);
    if (p == nullptr || p->style == PS_NULL) return false;
    *color = p->dcPen ? dc->dcPen : p->color;
    *width = p->width;
    return true;
}

void RoundedPath(cairo_t* cr, double x, double y, double w, double h, double rx, double ry)
{
    if (rx <= 0 || ry <= 0) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    rx = std::min(rx, w / 2);
    ry = std::min(ry, h / 2);
    cairo_new_sub_path(cr);
    cairo_save(cr);
    cairo_translate(cr, x + w - rx, y + ry);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, -M_PI / 2, 0);
    cairo_restore(cr);
    cairo_save(cr);
    cairo_translate(cr, x + w - rx, y + h - ry);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, 0, M_PI / 2);
    cairo_restore(cr);
    cairo_save(cr);
    cairo_translate(cr, x + rx, y + h - ry);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, M_PI / 2, M_PI);
    cairo_restore(cr);
    cairo_save(cr);
    cairo_translate(cr, x + rx, y + ry);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, M_PI, 3 * M_PI / 2);
    cairo_restore(cr);
    cairo_close_path(cr);
}

// Fills the current path with the brush and strokes it with the pen, inset to the pixel grid.
void FillAndStroke(DcObj* dc, bool fill)
{
    COLORREF c;
    cairo_path_t* path = cairo_copy_path(dc->cr);
    if (fill && BrushColor(dc, dc->brush, &c)) {
        SetSourceColor(dc->cr, c);
        cairo_fill_preserve(dc->cr);
    }
    int width;
    if (PenOf(dc, &c, &width)) {
        SetSourceColor(dc->cr, c);
        cairo_set_line_width(dc->cr, width);
        cairo_stroke(dc->cr);
    }
    cairo_new_path(dc->cr);
    cairo_path_destroy(path);
}

// Where a DC's drawing lands as whole pixels of a 32-bit image surface: the shift from the
// context's user space to the surface (its matrix is nothing but that) and its clip as
// rectangles of the surface. False where drawing has to go through cairo: another kind of
// target, a group, a scale, a clip edge inside a pixel.
struct PixelTarget {
    unsigned char* data = nullptr;
    size_t stride = 0;
    POINT shift{};
    std::vector<RECT> clips; // surface pixels, within the surface
};

bool PixelTargetOf(cairo_t* cr, PixelTarget* out)
{
    cairo_surface_t* target = cairo_get_target(cr);
    if (cairo_get_group_target(cr) != target ||
        cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE)
        return false;
    const cairo_format_t format = cairo_image_surface_get_format(target);
    if (format != CAIRO_FORMAT_RGB24 && format != CAIRO_FORMAT_ARGB32) return false;
    double offX = 0, offY = 0, scaleX = 1, scaleY = 1;
    cairo_surface_get_device_offset(target, &offX, &offY);
    cairo_surface_get_device_scale(target, &scaleX, &scaleY);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    if (offX != 0 || offY != 0 || scaleX != 1 || scaleY != 1 || m.xx != 1 || m.yy != 1 ||
        m.xy != 0 || m.yx != 0 || m.x0 != std::floor(m.x0) || m.y0 != std::floor(m.y0) ||
        std::fabs(m.x0) > 1e6 || std::fabs(m.y0) > 1e6)
        return false;
    out->shift = POINT{static_cast<LONG>(m.x0), static_cast<LONG>(m.y0)};
    const RECT bounds{0, 0, cairo_image_surface_get_width(target),
                      cairo_image_surface_get_height(target)};
    cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
    bool whole = list->status == CAIRO_STATUS_SUCCESS;
    out->clips.clear();
    for (int i = 0; whole && i < list->num_rectangles; ++i) {
        const cairo_rectangle_t& k = list->rectangles[i];
        whole = k.x == std::floor(k.x) && k.y == std::floor(k.y) &&
                k.width == std::floor(k.width) && k.height == std::floor(k.height) &&
                std::fabs(k.x) + k.width < 1e8 && std::fabs(k.y) + k.height < 1e8;
        RECT clip{static_cast<LONG>(k.x), static_cast<LONG>(k.y), static_cast<LONG>(k.x + k.width),
                  static_cast<LONG>(k.y + k.height)};
        OffsetRect(&clip, out->shift.x, out->shift.y);
        if (whole && IntersectRect(&clip, &clip, &bounds)) out->clips.push_back(clip);
    }
    cairo_rectangle_list_destroy(list);
    if (!whole) return false;
    cairo_surface_flush(target);
    out->data = cairo_image_surface_get_data(target);
    out->stride = static_cast<size_t>(cairo_image_surface_get_stride(target));
    return out->data != nullptr;
}

// An opaque fill of whole pixels written straight into an image target, as cairo's own fill
// would write them: a paint makes many small fills (frames of one pixel, bands between pages),
// each of which would otherwise go through cairo's whole compositing path. False when the DC
// is not that simple case.
bool FillPixels(DcObj* dc, int l, int t, int r, int b, COLORREF c)
{
    const cairo_operator_t op = cairo_get_operator(dc->cr);
    PixelTarget target;
    if ((op != CAIRO_OPERATOR_OVER && op != CAIRO_OPERATOR_SOURCE) ||
        !PixelTargetOf(dc->cr, &target))
        return false;
    RECT fill{l, t, r, b};
    OffsetRect(&fill, target.shift.x, target.shift.y);
    const uint32_t pixel = 0xFF000000u | (static_cast<uint32_t>(GetRValue(c)) << 16) |
                           (static_cast<uint32_t>(GetGValue(c)) << 8) | GetBValue(c);
    cairo_surface_t* surface = cairo_get_target(dc->cr);
    for (const RECT& clip : target.clips) {
        RECT area;
        if (!IntersectRect(&area, &fill, &clip)) continue;
        for (LONG y = area.top; y < area.bottom; ++y)
            std::fill_n(
                reinterpret_cast<uint32_t*>(target.data + static_cast<size_t>(y) * target.stride) +
                    area.left,
                area.right - area.left, pixel);
        cairo_surface_mark_dirty_rectangle(surface, area.left, area.top, Width(area), Height(area));
    }
    return true;
}

void FillSolid(DcObj* dc, int l, int t, int r, int b, COLORREF c)
{
    if (r <= l || b <= t) return;
    if (FillPixels(dc, l, t, r, b, c)) return;
    cairo_save(dc->cr);
    cairo_set_antialias(dc->cr, CAIRO_ANTIALIAS_NONE);
    cairo_rectangle(dc->cr, l, t, r - l, b - t);
    SetSourceColor(dc->cr, c);
    cairo_fill(dc->cr);
    cairo_restore(dc->cr);
}

} // namespace

namespace ui_internal {

void SetSourceColor(cairo_t* cr, COLORREF c)
{
    cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
}

cairo_extend_t PictureEdges(cairo_t* cr)
{
    return cairo_surface_get_type(cairo_get_target(cr)) == CAIRO_SURFACE_TYPE_IMAGE
               ? CAIRO_EXTEND_PAD
               : CAIRO_EXTEND_NONE;
}

HDC CreateDCOnSurface(cairo_surface_t* surface, int originX, int originY, const RECT& clip,
                      HWND hwnd, const std::vector<RECT>& excluded)
{
    Stock& st = Stocks();
    auto* dc = new DcObj;
    dc->type = OBJ_DC;
    dc->hwnd = hwnd;
    dc->pen = st.objects[BLACK_PEN];
    dc->brush = st.objects[WHITE_BRUSH];
    dc->font = st.objects[SYSTEM_FONT];
    Retarget(dc, surface, originX, originY, clip);
    if (!excluded.empty()) {
        dc->excluded = excluded;
        cairo_identity_matrix(dc->cr);
        ClipToOwnArea(dc);
        ApplyTransform(dc);
    }
    return reinterpret_cast<HDC>(Register(dc));
}

void WatchHandOvers(HDC hdc, std::shared_ptr<ShownFrame> frame, unsigned long long seen,
                    const RECT& drawn, bool paint)
{
    DcObj* dc = UnboundDc(hdc);
    if (dc == nullptr || !frame) return;
    dc->frame = std::move(frame);
    dc->seenHandOvers = seen;
    dc->drawn = drawn;
    dc->paint = paint;
    if (paint) dc->frame->painting.fetch_add(1);
}

void ReleaseWindowDC(HDC hdc)
{
    // Not Dc(): a DC let go draws nothing more, so it takes back no surface handed over since.
    DcObj* dc = UnboundDc(hdc);
    if (dc == nullptr || dc->memory) return;
    const bool handedOver =
        dc->frame && dc->frame->handOvers.load(std::memory_order_acquire) != dc->seenHandOvers;
    if (dc->surface != nullptr && !handedOver) cairo_surface_flush(dc->surface);
    Unregister(hdc);
    delete dc;
}

void RetargetDC(HDC hdc, cairo_surface_t* surface, int originX, int originY, const RECT& clip)
{
    if (DcObj* dc = Dc(hdc)) Retarget(dc, surface, originX, originY, clip);
}

cairo_t* ContextOfDC(HDC hdc)
{
    DcObj* dc = Dc(hdc);
    return dc != nullptr ? dc->cr : nullptr;
}

cairo_surface_t* SurfaceOfDC(HDC hdc)
{
    DcObj* dc = Dc(hdc);
    return dc != nullptr ? dc->surface : nullptr;
}

std::shared_ptr<FontInstance> FontOfHandle(HFONT hFont)
{
    FontObj* f = As<FontObj>(hFont, OBJ_FONT);
    if (f == nullptr) f = As<FontObj>(Stocks().objects[DEFAULT_GUI_FONT], OBJ_FONT);
    if (std::shared_ptr<FontInstance> known = f->instance.load()) return known;
    // Resolving a face is slow and callers create equal fonts again and again.
    // Kept for the life of the process, like the stock objects that share its fonts.
    static auto& cache = *new std::map<std::string, std::shared_ptr<FontInstance>>;
    std::lock_guard<std::mutex> guard(FontLock());
    std::string key(reinterpret_cast<const char*>(&f->lf), sizeof f->lf);
    auto it = cache.find(key);
    if (it == cache.end()) {
        if (cache.size() >= 64) cache.clear();
        it = cache.emplace(key, std::make_shared<FontInstance>(f->lf)).first;
    }
    f->instance.store(it->second);
    return it->second;
}

void RescaleStockFonts()
{
    const int dpi = static_cast<int>(GetDpiForSystem());
    Stock& st = Stocks();
    std::lock_guard<std::mutex> guard(FontLock());
    for (const auto& [index, height] :
         {std::pair{SYSTEM_FONT, 13}, std::pair{DEFAULT_GUI_FONT, 11}}) {
        FontObj* f = As<FontObj>(st.objects[index], OBJ_FONT);
        const LONG scaled = -MulDiv(height, dpi, USER_DEFAULT_SCREEN_DPI);
        if (f == nullptr || f->lf.lfHeight == scaled) continue;
        f->lf.lfHeight = scaled;
        // Threads drawing with the old face keep it until they are done.
        f->instance.store(nullptr);
    }
}

} // namespace ui_internal

namespace {
std::shared_ptr<FontInstance> DcFont(DcObj* dc)
{
    return FontOfHandle(dc->font);
}
} // namespace

COLORREF GetSysColor(int nIndex)
{
    return SysColor(nIndex);
}

HBRUSH GetSysColorBrush(int nIndex)
{
    if (nIndex < 0 || nIndex >= 31) return nullptr;
    return Stocks().sysBrushes[nIndex];
}

HGDIOBJ GetStockObject(int i)
{
    if (i < 0 || i >= 20) return nullptr;
    return Stocks().objects[i];
}

HDC CreateCompatibleDC(HDC /*hdc*/)
{
    Stock& st = Stocks();
    auto* dc = new DcObj;
    dc->type = OBJ_MEMDC;
    dc->memory = true;
    dc->pen = st.objects[BLACK_PEN];
    dc->brush = st.objects[WHITE_BRUSH];
    dc->font = st.objects[SYSTEM_FONT];
    dc->bitmap = dc->defaultBitmap = st.defaultBitmap;
    Retarget(dc, As<BitmapObj>(st.defaultBitmap, OBJ_BITMAP)->surface, 0, 0, RECT{0, 0, 1, 1});
    return reinterpret_cast<HDC>(Register(dc));
}

BOOL DeleteDC(HDC hdc)
{
    DcObj* dc = UnboundDc(hdc);
    if (dc == nullptr) return FALSE;
    ForgetPrinterDC(hdc);
    if (BitmapObj* b = As<BitmapObj>(dc->bitmap, OBJ_BITMAP)) b->selectedIn = nullptr;
    cairo_surface_flush(dc->surface);
    Unregister(hdc);
    delete dc;
    return TRUE;
}

HBITMAP CreateCompatibleBitmap(HDC /*hdc*/, int cx, int cy)
{
    if (cx <= 0 || cy <= 0 || cx > 32767 || cy > 32767) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* b = new BitmapObj;
    b->type = OBJ_BITMAP;
    b->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cx, cy);
    if (cairo_surface_status(b->surface) != CAIRO_STATUS_SUCCESS) {
        delete b;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Fresh bitmaps are black, as a screen-compatible bitmap is: a new image surface already
    // has every colour channel at zero, so painting it again would only touch every page twice.
    return Register(b);
}

namespace {

// What NewPackedSection leaves in a pixel's bytes for a caller that writes all of them itself.
constexpr int kPixelsUnset = -1;

// A 24-bit or 8-bit section, kept as the packed rows of CreateDIBitmap, whose bits the caller
// writes in place: a picture drawn into them becomes a bitmap without a copy. Every pixel's bytes
// are fill (0 to 255, or left as the memory held them for kPixelsUnset), the rows' padding zero;
// an 8-bit one's colour table is black.
HBITMAP NewPackedSection(int w, int h, WORD bitCount, int fill, void** ppvBits)
{
    if (w > kMaxBitmapSide || h > kMaxBitmapSide) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto b = std::make_unique<BitmapObj>();
    b->type = OBJ_BITMAP;
    b->packedWidth = w;
    b->packedHeight = h;
    b->packedBitCount = bitCount;
    b->packedStride = DibStride(w, bitCount);
    b->packed = TakeRows(b->packedStride * static_cast<size_t>(h), fill == 0);
    if (!b->packed) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const size_t pixels = static_cast<size_t>(w) * (bitCount / 8);
    if (fill > 0 && pixels == b->packedStride) {
        // Rows without padding: one fill for the whole block.
        std::memset(b->packed.get(), fill, pixels * static_cast<size_t>(h));
    } else if (fill > 0 || (fill == kPixelsUnset && pixels != b->packedStride)) {
        // One pass over the rows; the padding is at most three bytes a row.
        for (int y = 0; y < h; ++y) {
            BYTE* row = b->packed.get() + static_cast<size_t>(y) * b->packedStride;
            if (fill > 0) std::memset(row, fill, pixels);
            std::memset(row + pixels, 0, b->packedStride - pixels);
        }
    }
    if (bitCount == 8) {
        b->palette.assign(kPaletteSize, RGBQUAD{0, 0, 0, 0});
        b->paletteUsed = kPaletteSize;
    }
    b->dibSection = true;
    if (ppvBits != nullptr) *ppvBits = b->packed.get();
    return Register(b.release());
}

// A packed section of pbmi's size and depth (8 or 24 bits, rows top-down), an 8-bit one with
// pbmi's colour table (biClrUsed entries, all 256 when 0).
HBITMAP NewPackedSectionFor(const BITMAPINFO* pbmi, int fill, void** ppvBits)
{
    const int w = pbmi->bmiHeader.biWidth, h = -pbmi->bmiHeader.biHeight;
    if (pbmi->bmiHeader.biBitCount == 24) return NewPackedSection(w, h, 24, fill, ppvBits);
    const DWORD used = pbmi->bmiHeader.biClrUsed != 0 ? pbmi->bmiHeader.biClrUsed : kPaletteSize;
    if (used > kPaletteSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HBITMAP hbm = NewPackedSection(w, h, 8, fill, ppvBits);
    if (hbm != nullptr) SetDIBSectionColorTable(hbm, used, pbmi->bmiColors);
    return hbm;
}

// A header of top-down BI_RGB rows of the given depth that a packed section can hold.
bool IsTopDownPacked(const BITMAPINFO* pbmi, WORD bitCount)
{
    return pbmi != nullptr && pbmi->bmiHeader.biBitCount == bitCount &&
           pbmi->bmiHeader.biWidth > 0 && pbmi->bmiHeader.biHeight < 0 &&
           pbmi->bmiHeader.biHeight >= -kMaxBitmapSide && pbmi->bmiHeader.biCompression == BI_RGB;
}

} // namespace

HBITMAP CreateFilledDIBSection(const BITMAPINFO* pbmi, BYTE fill, void** ppvBits)
{
    if (!IsTopDownPacked(pbmi, 24)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return NewPackedSection(pbmi->bmiHeader.biWidth, -pbmi->bmiHeader.biHeight, 24, fill, ppvBits);
}

HBITMAP CreateUnfilledDIBSection(const BITMAPINFO* pbmi, void** ppvBits)
{
    if (!IsTopDownPacked(pbmi, 24) && !IsTopDownPacked(pbmi, 8)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return NewPackedSectionFor(pbmi, kPixelsUnset, ppvBits);
}

HBITMAP CreateDIBSection(HDC /*hdc*/, const BITMAPINFO* pbmi, UINT /*usage*/, void** ppvBits,
                         HANDLE /*hSection*/, DWORD /*offset*/)
{
    if (pbmi == nullptr ||
        (pbmi->bmiHeader.biBitCount != 32 && pbmi->bmiHeader.biBitCount != 24 &&
         pbmi->bmiHeader.biBitCount != 8) ||
        pbmi->bmiHeader.biWidth <= 0 || pbmi->bmiHeader.biHeight == 0 ||
        pbmi->bmiHeader.biHeight < -kMaxBitmapSide || pbmi->bmiHeader.biCompression != BI_RGB) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Top-down rows (a negative height) match cairo's layout; only those are offered.
    if (pbmi->bmiHeader.biHeight > 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // Zeroed, as a new bitmap's bits are.
    if (pbmi->bmiHeader.biBitCount != 32) return NewPackedSectionFor(pbmi, 0, ppvBits);
    HBITMAP hbm =
        CreateCompatibleBitmap(nullptr, pbmi->bmiHeader.biWidth, -pbmi->bmiHeader.biHeight);
    if (hbm == nullptr) return nullptr;
    BitmapObj* b = As<BitmapObj>(hbm, OBJ_BITMAP);
    // A new bitmap's bits are zero already (see CreateCompatibleBitmap): clearing them again
    // would touch every page of a page-sized bitmap once more before the caller fills it.
    if (ppvBits != nullptr) *ppvBits = cairo_image_surface_get_data(b->surface);
    b->dibSection = true;
    return hbm;
}

UINT SetDIBSectionColorTable(HBITMAP hbm, UINT cEntries, const RGBQUAD* prgbq)
{
    BitmapObj* b = As<BitmapObj>(hbm, OBJ_BITMAP);
    if (b == nullptr || !b->dibSection || !IsPaletted(b) || cEntries > kPaletteSize ||
        (cEntries != 0 && prgbq == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::fill(std::copy(prgbq, prgbq + cEntries, b->palette.begin()), b->palette.end(),
              RGBQUAD{0, 0, 0, 0});
    b->paletteUsed = cEntries;
    return cEntries;
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h)
{
    DcObj* dc = UnboundDc(hdc);
    GdiObj* o = Lookup(h);
    if (dc == nullptr || o == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HGDIOBJ old = nullptr;
    switch (o->type) {
    case OBJ_PEN:
        old = dc->pen;
        dc->pen = h;
        break;
    case OBJ_BRUSH:
        old = dc->brush;
        dc->brush = h;
        break;
    case OBJ_FONT:
        old = dc->font;
        dc->font = h;
        break;
    case OBJ_BITMAP: {
        auto* b = static_cast<BitmapObj*>(o);
        if (!dc->memory || (b->selectedIn != nullptr && b->selectedIn != hdc)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (BitmapObj* prev = As<BitmapObj>(dc->bitmap, OBJ_BITMAP)) prev->selectedIn = nullptr;
        old = dc->bitmap;
        dc->bitmap = h;
        dc->dibSection = b->dibSection;
        if (!b->stock) b->selectedIn = hdc;
        dc->unbound = IsPacked(b);
        if (dc->unbound) break;
        int w = cairo_image_surface_get_width(b->surface),
            hh = cairo_image_surface_get_height(b->surface);
        if (b->dibSection) TakeBitsAsWritten(b->surface);
        Retarget(dc, b->surface, 0, 0, RECT{0, 0, w, hh});
        break;
    }
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
    }
    return old;
}

BOOL DeleteObject(HGDIOBJ ho)
{
    GdiObj* o = Lookup(ho);
    if (o == nullptr || o->type == OBJ_DC || o->type == OBJ_MEMDC) return FALSE;
    if (o->stock) return TRUE;
    if (o->type == OBJ_BITMAP && static_cast<BitmapObj*>(o)->selectedIn != nullptr) return FALSE;
    Unregister(ho);
    delete o;
    return TRUE;
}

HGDIOBJ GetCurrentObject(HDC hdc, UINT type)
{
    DcObj* dc = UnboundDc(hdc);
    if (dc == nullptr) return nullptr;
    switch (type) {
    case OBJ_PEN: return dc->pen;
    case OBJ_BRUSH: return dc->brush;
    case OBJ_FONT: return dc->font;
    case OBJ_BITMAP: return dc->bitmap;
    default: return nullptr;
    }
}

DWORD GetObjectType(HGDIOBJ h)
{
    GdiObj* o = Lookup(h);
    return o != nullptr ? o->type : 0;
}

int GetObjectW(HGDIOBJ h, int c, LPVOID pv)
{
    GdiObj* o = Lookup(h);
    if (o == nullptr) return 0;
    auto copy = [&](const void* src, int size) {
        if (pv == nullptr) return size;
        if (c < size) return 0;
        std::memcpy(pv, src, static_cast<size_t>(size));
        return size;
    };
    switch (o->type) {
    case OBJ_FONT: {
        std::lock_guard<std::mutex> guard(FontLock());
        return copy(&static_cast<FontObj*>(o)->lf, sizeof(LOGFONTW));
    }
    case OBJ_BITMAP: {
        auto* b = static_cast<BitmapObj*>(o);
        // 24-bit rows are the 32-bit words they will be made into, unless they are a section's
        // bits the caller writes.
        const bool paletted = IsPaletted(b);
        const int width = BitmapWidth(b);
        if (b->dibSection && IsPacked(b)) {
            BITMAP bm{0,
                      width,
                      BitmapHeight(b),
                      static_cast<LONG>(b->packedStride),
                      1,
                      static_cast<WORD>(b->packedBitCount),
                      b->packed.get()};
            return copy(&bm, sizeof bm);
        }
        BITMAP bm{0,
                  width,
                  BitmapHeight(b),
                  paletted      ? (width + 3) & ~3
                  : IsPacked(b) ? cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width)
                                : cairo_image_surface_get_stride(b->surface),
                  1,
                  static_cast<WORD>(paletted ? 8 : 32),
                  b->dibSection ? cairo_image_surface_get_data(b->surface) : nullptr};
        return copy(&bm, sizeof bm);
    }
    case OBJ_BRUSH: {
        auto* b = static_cast<BrushObj*>(o);
        LOGBRUSH lb{b->style, b->color, 0};
        return copy(&lb, sizeof lb);
    }
    case OBJ_PEN: {
        auto* p = static_cast<PenObj*>(o);
        LOGPEN lp{static_cast<UINT>(p->style), POINT{p->width, 0}, p->color};
        return copy(&lp, sizeof lp);
    }
    default: return 0;
    }
}

int GetDeviceCaps(HDC hdc, int index)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return 0;
    if (int value = 0; PrinterDeviceCaps(hdc, index, &value)) return value;
    switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY: return static_cast<int>(GetDpiForSystem());
    case HORZRES: return GetSystemMetrics(SM_CXSCREEN);
    case VERTRES: return GetSystemMetrics(SM_CYSCREEN);
    case BITSPIXEL: return 32;
    default: return 0;
    }
}

int SaveDC(HDC hdc)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return 0;
    cairo_save(dc->cr);
    dc->saves.push_back(SavedState{dc->pen, dc->brush, dc->font, dc->text, dc->bk, dc->bkMode,
                                   dc->vx, dc->vy, dc->wx, dc->wy});
    return static_cast<int>(dc->saves.size());
}

BOOL RestoreDC(HDC hdc, int nSavedDC)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr || dc->saves.empty()) return FALSE;
    size_t target = nSavedDC < 0
                        ? dc->saves.size() -
                              std::min<size_t>(dc->saves.size(), static_cast<size_t>(-nSavedDC)) + 1
                        : static_cast<size_t>(nSavedDC);
    if (target == 0 || target > dc->saves.size()) return FALSE;
    while (dc->saves.size() >= target) {
        SavedState s = dc->saves.back();
        dc->saves.pop_back();
        cairo_restore(dc->cr);
        dc->pen = s.pen;
        dc->brush = s.brush;
        dc->font = s.font;
        dc->text = s.text;
        dc->bk = s.bk;
        dc->bkMode = s.bkMode;
        dc->vx = s.vx;
        dc->vy = s.vy;
        dc->wx = s.wx;
        dc->wy = s.wy;
    }
    ApplyTransform(dc);
    return TRUE;
}

int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return 0;
    cairo_rectangle(dc->cr, left, top, std::max(0, right - left), std::max(0, bottom - top));
    cairo_clip(dc->cr);
    return 2; // SIMPLEREGION
}

HRGN CreateRectRgn(int left, int top, int right, int bottom)
{
    auto* r = new RgnObj;
    r->type = OBJ_REGION;
    r->rect = RECT{std::min(left, right), std::min(top, bottom), std::max(left, right),
                   std::max(top, bottom)};
    return Register(r);
}

int SelectClipRgn(HDC hdc, HRGN hrgn)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return 0;
    RgnObj* r = nullptr;
    if (hrgn != nullptr && (r = As<RgnObj>(hrgn, OBJ_REGION)) == nullptr) return 0;
    cairo_reset_clip(dc->cr);
    cairo_identity_matrix(dc->cr);
    ClipToOwnArea(dc);
    if (r != nullptr) {
        cairo_rectangle(dc->cr, dc->ox + r->rect.left, dc->oy + r->rect.top, Width(r->rect),
                        Height(r->rect));
        cairo_clip(dc->cr);
    }
    ApplyTransform(dc);
    return r != nullptr && IsRectEmpty(&r->rect) ? NULLREGION : SIMPLEREGION;
}

BOOL SetViewportOrgEx(HDC hdc, int x, int y, LPPOINT lppt)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return FALSE;
    if (lppt != nullptr) *lppt = POINT{dc->vx, dc->vy};
    dc->vx = x;
    dc->vy = y;
    ApplyTransform(dc);
    return TRUE;
}

int SetGraphicsMode(HDC hdc, int iMode)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return 0;
    if (iMode != GM_COMPATIBLE && iMode != GM_ADVANCED) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Leaving the advanced mode needs the identity transform, as on Windows.
    if (iMode == GM_COMPATIBLE && (dc->wx != 0 || dc->wy != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int old = dc->graphicsMode;
    dc->graphicsMode = iMode;
    return old;
}

BOOL SetWorldTransform(HDC hdc, const XFORM* lpxf)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return FALSE;
    if (lpxf == nullptr || dc->graphicsMode != GM_ADVANCED) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Moves by whole pixels are what the callers use; scaling and rotation are not offered.
    if (lpxf->eM11 != 1.0f || lpxf->eM22 != 1.0f || lpxf->eM12 != 0.0f || lpxf->eM21 != 0.0f ||
        lpxf->eDx != std::floor(lpxf->eDx) || lpxf->eDy != std::floor(lpxf->eDy)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    dc->wx = static_cast<int>(lpxf->eDx);
    dc->wy = static_cast<int>(lpxf->eDy);
    ApplyTransform(dc);
    return TRUE;
}

namespace {

// The bitmap's surface and the DIB geometry both sides agree on: 32 bits, BI_RGB, rows
// bottom-up for a positive height and top-down for a negative one.
// A bitmap whose every pixel its maker writes at once: its memory is not cleared first, which
// for a page-sized bitmap would touch every byte once more for nothing.
cairo_surface_t* NewUnclearedSurface(int w, int h)
{
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, w);
    if (stride <= 0) return nullptr;
    auto* data = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(stride) * h));
    if (data == nullptr) return nullptr;
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(data, CAIRO_FORMAT_RGB24, w, h, stride);
    static cairo_user_data_key_t ownedData;
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_set_user_data(surface, &ownedData, data, std::free) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        std::free(data);
        return nullptr;
    }
    return surface;
}

BitmapObj* NewUnclearedBitmap(int w, int h)
{
    cairo_surface_t* surface = NewUnclearedSurface(w, h);
    if (surface == nullptr) return nullptr;
    auto* b = new BitmapObj;
    b->type = OBJ_BITMAP;
    b->surface = surface;
    return b;
}

#if defined(__x86_64__)
// Four BGR pixels a step into the surface's 32-bit words; each 16-byte load reads four bytes
// past its pixels, so the last pixels of the row (at least six) are left to the caller.
__attribute__((target("ssse3"))) int ExpandBgrShuffled(const BYTE* in, int width, BYTE* out)
{
    constexpr int kStep = 4;
    constexpr int kTail = 6;
    const __m128i order = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    int x = 0;
    for (; x + kTail <= width; x += kStep, in += kStep * 3, out += kStep * 4) {
        const __m128i bgr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(bgr, order));
    }
    return x;
}

// The same eight pixels a step; the second load of each step reads four bytes past its pixels,
// so the last pixels of the row (at least ten) are left to the caller.
__attribute__((target("avx2"))) int ExpandBgrShuffled8(const BYTE* in, int width, BYTE* out)
{
    constexpr int kStep = 8;
    constexpr int kTail = 10;
    const __m256i order = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0,
                                           1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    int x = 0;
    for (; x + kTail <= width; x += kStep, in += kStep * 3, out += kStep * 4) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
        const __m256i bgr = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_shuffle_epi8(bgr, order));
    }
    return x;
}
#endif

// A row of a 24-bit DIB (blue, green, red) into the surface's words, the unused byte zero.
void ExpandBgrRow(const BYTE* in, int width, BYTE* out)
{
    int x = 0;
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx2");
    static const bool shuffle = __builtin_cpu_supports("ssse3");
    if (wide)
        x = ExpandBgrShuffled8(in, width, out);
    else if (shuffle)
        x = ExpandBgrShuffled(in, width, out);
#endif
    for (in += static_cast<size_t>(x) * 3, out += static_cast<size_t>(x) * 4; x < width;
         ++x, in += 3, out += 4) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = 0;
    }
}

bool DibTarget(HBITMAP hbm, const BITMAPINFO* lpbmi, BitmapObj*& b, int& w, int& h, bool& bottomUp)
{
    b = As<BitmapObj>(hbm, OBJ_BITMAP);
    if (b == nullptr || lpbmi == nullptr || lpbmi->bmiHeader.biBitCount != 32 ||
        lpbmi->bmiHeader.biCompression != BI_RGB || lpbmi->bmiHeader.biHeight == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    w = BitmapWidth(b);
    h = BitmapHeight(b);
    bottomUp = lpbmi->bmiHeader.biHeight > 0;
    if (lpbmi->bmiHeader.biWidth != w ||
        std::abs(static_cast<long>(lpbmi->bmiHeader.biHeight)) != h) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

// Bytes between the rows of a DIB: whole 32-bit words.
size_t DibStride(LONG width, WORD bitCount)
{
    return ((static_cast<size_t>(width) * bitCount + 31) / 32) * 4;
}

// The indices and colour table of a palette bitmap, rows as the header orders them; the
// caller's table has room for 256 entries.
int GetPaletteBits(BitmapObj* b, UINT start, UINT cLines, LPVOID lpvBits, LPBITMAPINFO lpbmi)
{
    const int w = BitmapWidth(b), h = BitmapHeight(b);
    if (!IsPaletted(b)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    if (lpbmi->bmiHeader.biCompression != BI_RGB || lpbmi->bmiHeader.biWidth != w ||
        std::abs(static_cast<long>(lpbmi->bmiHeader.biHeight)) != h) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const bool bottomUp = lpbmi->bmiHeader.biHeight > 0;
    const size_t stride = DibStride(w, 8);
    UINT copied = 0;
    for (UINT line = start; line < start + cLines && line < static_cast<UINT>(h); ++line) {
        const int row = bottomUp ? h - 1 - static_cast<int>(line) : static_cast<int>(line);
        auto* out = static_cast<BYTE*>(lpvBits) + static_cast<size_t>(line - start) * stride;
        std::memcpy(out, b->packed.get() + static_cast<size_t>(row) * b->packedStride,
                    static_cast<size_t>(w));
        std::memset(out + w, 0, stride - static_cast<size_t>(w));
        ++copied;
    }
    std::copy(b->palette.begin(), b->palette.begin() + b->paletteUsed, lpbmi->bmiColors);
    lpbmi->bmiHeader.biClrUsed = b->paletteUsed;
    return static_cast<int>(copied);
}

} // namespace

int GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, LPBITMAPINFO lpbmi,
              UINT usage)
{
    if (Dc(hdc) == nullptr || usage != DIB_RGB_COLORS || lpbmi == nullptr) return 0;
    BitmapObj* b = As<BitmapObj>(hbm, OBJ_BITMAP);
    if (b == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (lpvBits == nullptr) {
        // The bitmap's own description.
        BITMAPINFOHEADER& hdr = lpbmi->bmiHeader;
        const bool paletted = IsPaletted(b);
        hdr.biWidth = BitmapWidth(b);
        hdr.biHeight = BitmapHeight(b);
        hdr.biPlanes = 1;
        hdr.biBitCount = paletted ? 8 : 32;
        hdr.biCompression = BI_RGB;
        hdr.biClrUsed = paletted ? b->paletteUsed : 0;
        hdr.biSizeImage = static_cast<DWORD>(DibStride(hdr.biWidth, hdr.biBitCount)) *
                          static_cast<DWORD>(hdr.biHeight);
        return hdr.biHeight;
    }
    if (lpbmi->bmiHeader.biBitCount == 8) return GetPaletteBits(b, start, cLines, lpvBits, lpbmi);
    int w = 0, h = 0;
    bool bottomUp = true;
    if (!DibTarget(hbm, lpbmi, b, w, h, bottomUp)) return 0;
    const bool packed = IsPacked(b);
    const unsigned char* data = b->packed.get();
    size_t stride = b->packedStride;
    if (!packed) {
        cairo_surface_flush(b->surface);
        data = cairo_image_surface_get_data(b->surface);
        stride = static_cast<size_t>(cairo_image_surface_get_stride(b->surface));
    }
    UINT copied = 0;
    for (UINT line = start; line < start + cLines && line < static_cast<UINT>(h); ++line) {
        // DIB line numbers count from the first row in memory.
        int row = bottomUp ? h - 1 - static_cast<int>(line) : static_cast<int>(line);
        auto* out = static_cast<BYTE*>(lpvBits) + static_cast<size_t>(line - start) * w * 4;
        const unsigned char* in = data + static_cast<size_t>(row) * stride;
        if (packed && b->packedBitCount == 24) {
            ExpandBgrRow(in, w, out);
        } else if (packed) {
            for (int x = 0; x < w; ++x) {
                const RGBQUAD& q = b->palette[in[x]];
                out[x * 4] = q.rgbBlue;
                out[x * 4 + 1] = q.rgbGreen;
                out[x * 4 + 2] = q.rgbRed;
                out[x * 4 + 3] = 0;
            }
        } else {
            for (int x = 0; x < w; ++x) {
                std::memcpy(out + x * 4, in + x * 4, 3);
                out[x * 4 + 3] = 0;
            }
        }
        ++copied;
    }
    return static_cast<int>(copied);
}

HBITMAP CreateDIBitmap(HDC /*hdc*/, const BITMAPINFOHEADER* pbmih, DWORD flInit, const void* pjBits,
                       const BITMAPINFO* pbmi, UINT iUsage)
{
    if (pbmih == nullptr || pbmih->biWidth <= 0 || pbmih->biHeight == 0 ||
        pbmih->biWidth > kMaxBitmapSide || std::abs(pbmih->biHeight) > kMaxBitmapSide) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const int w = pbmih->biWidth, h = std::abs(pbmih->biHeight);
    if ((flInit & CBM_INIT) == 0) return CreateCompatibleBitmap(nullptr, w, h);
    if (pjBits == nullptr || pbmi == nullptr || iUsage != DIB_RGB_COLORS ||
        pbmi->bmiHeader.biCompression != BI_RGB ||
        (pbmi->bmiHeader.biBitCount != 8 && pbmi->bmiHeader.biBitCount != 24 &&
         pbmi->bmiHeader.biBitCount != 32) ||
        pbmi->bmiHeader.biWidth != pbmih->biWidth || pbmi->bmiHeader.biHeight != pbmih->biHeight ||
        pbmi->bmiHeader.biClrUsed > kPaletteSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (pbmi->bmiHeader.biBitCount == 32) {
        BitmapObj* made = NewUnclearedBitmap(w, h);
        HBITMAP hbm = made != nullptr ? static_cast<HBITMAP>(Register(made)) : nullptr;
        if (hbm == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        if (hbm != nullptr &&
            SetDIBits(nullptr, hbm, 0, static_cast<UINT>(h), pjBits, pbmi, DIB_RGB_COLORS) != h) {
            DeleteObject(hbm);
            return nullptr;
        }
        return hbm;
    }
    // 8-bit and 24-bit rows are kept as they are, and made into the surface only if something
    // draws on the bitmap or from it: a bitmap that is never shown costs one copy of its rows.
    const WORD bits = pbmi->bmiHeader.biBitCount;
    auto b = std::make_unique<BitmapObj>();
    b->type = OBJ_BITMAP;
    b->packedWidth = w;
    b->packedHeight = h;
    b->packedBitCount = bits;
    b->packedStride = static_cast<size_t>(w) * (bits / 8);
    if (bits == 8) {
        const DWORD colors =
            pbmi->bmiHeader.biClrUsed != 0 ? pbmi->bmiHeader.biClrUsed : kPaletteSize;
        // Indices past the table's end show black, as entries left at zero.
        b->palette.assign(kPaletteSize, RGBQUAD{0, 0, 0, 0});
        std::copy(pbmi->bmiColors, pbmi->bmiColors + colors, b->palette.begin());
        b->paletteUsed = colors;
    }
    // Left uninitialised: every row is copied in below.
    b->packed = TakeRows(b->packedStride * static_cast<size_t>(h), false);
    if (!b->packed) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const size_t stride = DibStride(w, bits);
    const bool bottomUp = pbmi->bmiHeader.biHeight > 0;
    for (int y = 0; y < h; ++y) {
        const int line = bottomUp ? h - 1 - y : y;
        std::memcpy(b->packed.get() + static_cast<size_t>(y) * b->packedStride,
                    static_cast<const BYTE*>(pjBits) + static_cast<size_t>(line) * stride,
                    b->packedStride);
    }
    return Register(b.release());
}

int SetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, const void* lpBits,
              const BITMAPINFO* lpbmi, UINT usage)
{
    if (usage != DIB_RGB_COLORS || lpBits == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    (void)hdc; // may be null: the bitmap is described by lpbmi alone
    BitmapObj* b = nullptr;
    int w = 0, h = 0;
    bool bottomUp = true;
    if (!DibTarget(hbm, lpbmi, b, w, h, bottomUp) || !ExpandPacked(b)) return 0;
    cairo_surface_flush(b->surface);
    unsigned char* data = cairo_image_surface_get_data(b->surface);
    size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(b->surface));
    UINT copied = 0;
    for (UINT line = start; line < start + cLines && line < static_cast<UINT>(h); ++line) {
        int row = bottomUp ? h - 1 - static_cast<int>(line) : static_cast<int>(line);
        const auto* in =
            static_cast<const BYTE*>(lpBits) + static_cast<size_t>(line - start) * w * 4;
        std::memcpy(data + static_cast<size_t>(row) * stride, in, static_cast<size_t>(w) * 4);
        ++copied;
    }
    cairo_surface_mark_dirty(b->surface);
    return static_cast<int>(copied);
}

// Whatever cairo still holds goes into the DIB sections' bits for the caller to read, and what
// the caller writes next counts for the drawing after.
BOOL GdiFlush()
{
    std::lock_guard<std::mutex> guard(g_objLock);
    Live().ForEach([](const void*, GdiObj* o) {
        if (o->type != OBJ_BITMAP) return;
        auto* b = static_cast<BitmapObj*>(o);
        if (!b->dibSection || IsPacked(b)) return;
        TakeBitsAsWritten(b->surface);
    });
    return TRUE;
}

HPEN CreatePen(int iStyle, int cWidth, COLORREF color)
{
    return MakePen(color, iStyle, cWidth, false);
}

HBRUSH CreateSolidBrush(COLORREF color)
{
    return MakeBrush(color, BS_SOLID, false);
}

HFONT CreateFontIndirectW(const LOGFONTW* lplf)
{
    if (lplf == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LOGFONTW lf = *lplf;
    lf.lfFaceName[LF_FACESIZE - 1] = 0;
    return MakeFont(lf, false);
}

HFONT CreateFontW(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight,
                  DWORD bItalic, DWORD bUnderline, DWORD bStrikeOut, DWORD iCharSet,
                  DWORD iOutPrecision, DWORD iClipPrecision, DWORD iQuality, DWORD iPitchAndFamily,
                  LPCWSTR pszFaceName)
{
    LOGFONTW lf{};
    lf.lfHeight = cHeight;
    lf.lfWidth = cWidth;
    lf.lfEscapement = cEscapement;
    lf.lfOrientation = cOrientation;
    lf.lfWeight = cWeight;
    lf.lfItalic = static_cast<BYTE>(bItalic);
    lf.lfUnderline = static_cast<BYTE>(bUnderline);
    lf.lfStrikeOut = static_cast<BYTE>(bStrikeOut);
    lf.lfCharSet = static_cast<BYTE>(iCharSet);
    lf.lfOutPrecision = static_cast<BYTE>(iOutPrecision);
    lf.lfClipPrecision = static_cast<BYTE>(iClipPrecision);
    lf.lfQuality = static_cast<BYTE>(iQuality);
    lf.lfPitchAndFamily = static_cast<BYTE>(iPitchAndFamily);
    if (pszFaceName != nullptr)
        for (int i = 0; i < LF_FACESIZE - 1 && pszFaceName[i] != 0; ++i)
            lf.lfFaceName[i] = pszFaceName[i];
    return CreateFontIndirectW(&lf);
}

COLORREF SetTextColor(HDC hdc, COLORREF color)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return CLR_INVALID;
    COLORREF old = dc->text;
    dc->text = color;
    return old;
}

COLORREF GetTextColor(HDC hdc)
{
    DcObj* dc = Dc(hdc);
    return dc != nullptr ? dc->text : CLR_INVALID;
}

COLORREF SetBkColor(HDC hdc, COLORREF color)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return CLR_INVALID;
    COLORREF old = dc->bk;
    dc->bk = color;
    return old;
}

COLORREF GetBkColor(HDC hdc)
{
    DcObj* dc = Dc(hdc);
    return dc != nullptr ? dc->bk : CLR_INVALID;
}

int SetBkMode(HDC hdc, int mode)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
    int old = dc->bkMode;
    dc->bkMode = mode;
    return old;
}

int GetBkMode(HDC hdc)
{
    DcObj* dc = Dc(hdc);
    return dc != nullptr ? dc->bkMode : 0;
}

COLORREF SetDCBrushColor(HDC hdc, COLORREF color)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return CLR_INVALID;
    COLORREF old = dc->dcBrush;
    dc->dcBrush = color;
    return old;
}

COLORREF SetDCPenColor(HDC hdc, COLORREF color)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return CLR_INVALID;
    COLORREF old = dc->dcPen;
    dc->dcPen = color;
    return old;
}

// ---------------------------------------------------------------------------------------------
// Drawing

int FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr)
{
    DcObj* dc = Dc(hDC);
    COLORREF c;
    if (dc == nullptr || lprc == nullptr) return 0;
    if (!BrushColor(dc, hbr, &c)) return 1;
    FillSolid(dc, lprc->left, lprc->top, lprc->right, lprc->bottom, c);
    return 1;
}

int FrameRect(HDC hDC, const RECT* lprc, HBRUSH hbr)
{
    DcObj* dc = Dc(hDC);
    COLORREF c;
    if (dc == nullptr || lprc == nullptr) return 0;
    if (!BrushColor(dc, hbr, &c)) return 1;
    const RECT& r = *lprc;
    FillSolid(dc, r.left, r.top, r.right, r.top + 1, c);
    FillSolid(dc, r.left, r.bottom - 1, r.right, r.bottom, c);
    FillSolid(dc, r.left, r.top, r.left + 1, r.bottom, c);
    FillSolid(dc, r.right - 1, r.top, r.right, r.bottom, c);
    return 1;
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return FALSE;
    COLORREF c;
    if (BrushColor(dc, dc->brush, &c)) FillSolid(dc, left, top, right, bottom, c);
    int width;
    if (PenOf(dc, &c, &width)) {
        for (int i = 0; i < width; ++i) {
            FillSolid(dc, left + i, top + i, right - i, top + i + 1, c);
            FillSolid(dc, left + i, bottom - i - 1, right - i, bottom - i, c);
            FillSolid(dc, left + i, top + i, left + i + 1, bottom - i, c);
            FillSolid(dc, right - i - 1, top + i, right - i, bottom - i, c);
        }
    }
    return TRUE;
}

BOOL RoundRect(HDC hdc, int left, int top, int right, int bottom, int width, int height)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return FALSE;
    RoundedPath(dc->cr, left + 0.5, top + 0.5, right - left - 1, bottom - top - 1, width / 2.0,
                height / 2.0);
    FillAndStroke(dc, true);
    return TRUE;
}

BOOL Ellipse(HDC hdc, int left, int top, int right, int bottom)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return FALSE;
    double w = right - left - 1, h = bottom - top - 1;
    RoundedPath(dc->cr, left + 0.5, top + 0.5, w, h, w / 2, h / 2);
    FillAndStroke(dc, true);
    return TRUE;
}

BOOL MoveToEx(HDC hdc, int x, int y, LPPOINT lppt)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return FALSE;
    if (lppt != nullptr) *lppt = dc->pos;
    dc->pos = POINT{x, y};
    return TRUE;
}

BOOL LineTo(HDC hdc, int x, int y)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return FALSE;
    cairo_move_to(dc->cr, dc->pos.x + 0.5, dc->pos.y + 0.5);
    cairo_line_to(dc->cr, x + 0.5, y + 0.5);
    FillAndStroke(dc, false);
    dc->pos = POINT{x, y};
    return TRUE;
}

BOOL Polygon(HDC hdc, const POINT* apt, int cpt)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr || apt == nullptr || cpt < 2) return FALSE;
    cairo_move_to(dc->cr, apt[0].x + 0.5, apt[0].y + 0.5);
    for (int i = 1; i < cpt; ++i)
        cairo_line_to(dc->cr, apt[i].x + 0.5, apt[i].y + 0.5);
    cairo_close_path(dc->cr);
    FillAndStroke(dc, true);
    return TRUE;
}

BOOL DrawEdge(HDC hdc, LPRECT qrc, UINT edge, UINT grfFlags)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr || qrc == nullptr) return FALSE;
    RECT r = *qrc;
    auto ring = [&](COLORREF tl, COLORREF br) {
        if (grfFlags & BF_TOP) FillSolid(dc, r.left, r.top, r.right, r.top + 1, tl);
        if (grfFlags & BF_LEFT) FillSolid(dc, r.left, r.top, r.left + 1, r.bottom, tl);
        if (grfFlags & BF_BOTTOM) FillSolid(dc, r.left, r.bottom - 1, r.right, r.bottom, br);
        if (grfFlags & BF_RIGHT) FillSolid(dc, r.right - 1, r.top, r.right, r.bottom, br);
        InflateRect(&r, -1, -1);
    };
    if (edge & BDR_SUNKENOUTER)
        ring(SysColor(COLOR_BTNSHADOW), SysColor(COLOR_BTNHIGHLIGHT));
    else if (edge & BDR_RAISEDOUTER)
        ring(SysColor(COLOR_3DLIGHT), SysColor(COLOR_3DDKSHADOW));
    if (edge & BDR_SUNKENINNER)
        ring(SysColor(COLOR_3DDKSHADOW), SysColor(COLOR_3DLIGHT));
    else if (edge & BDR_RAISEDINNER)
        ring(SysColor(COLOR_BTNHIGHLIGHT), SysColor(COLOR_BTNSHADOW));
    *qrc = r;
    return TRUE;
}

BOOL DrawFocusRect(HDC hDC, const RECT* lprc)
{
    DcObj* dc = Dc(hDC);
    if (dc == nullptr || lprc == nullptr) return FALSE;
    cairo_save(dc->cr);
    double dash[] = {1.0, 1.0};
    cairo_set_dash(dc->cr, dash, 2, 0);
    cairo_set_line_width(dc->cr, 1);
    cairo_rectangle(dc->cr, lprc->left + 0.5, lprc->top + 0.5, Width(*lprc) - 1, Height(*lprc) - 1);
    SetSourceColor(dc->cr, RGB(0, 0, 0));
    cairo_stroke(dc->cr);
    cairo_restore(dc->cr);
    return TRUE;
}

namespace {

// A row of colour-table indices into the colours' words. A page is mostly runs of one colour
// (its background, the inside of rules and glyphs): eight indices that are all the same are
// written as one colour at once.
void IndicesToColors(const BYTE* in, int width,
                     const std::array<std::uint32_t, kPaletteSize>& colors, std::uint32_t* out)
{
    constexpr int kRun = 8;
    constexpr std::uint64_t kEachByte = 0x0101010101010101u;
    int x = 0;
    for (; x + kRun <= width; x += kRun) {
        std::uint64_t eight;
        std::memcpy(&eight, in + x, sizeof eight);
        if (eight == (eight & 0xFF) * kEachByte) {
            std::fill_n(out + x, kRun, colors[in[x]]);
            continue;
        }
        for (int i = 0; i < kRun; ++i)
            out[x + i] = colors[in[x + i]];
    }
    for (; x < width; ++x)
        out[x] = colors[in[x]];
}

// Copies a rectangle of a DC's packed bitmap (8-bit with its colours, or 24-bit) onto an opaque
// destination straight from the rows, which spares the bitmap a 32-bit surface of its own and the
// page a second pass: what painting a rendered page does. False, with nothing drawn, where the
// destination is not a plain 32-bit image under a translation, where its clip is not a set of
// rectangles, or where the rectangle leaves the bitmap; the caller then draws through cairo.
bool CopyPackedRows(DcObj* dst, int xDest, int yDest, int w, int h, DcObj* src, int xSrc, int ySrc)
{
    auto* b = As<BitmapObj>(src->bitmap, OBJ_BITMAP);
    if (b == nullptr || !IsPacked(b)) return false;
    cairo_surface_t* target = dst->surface;
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(target) != CAIRO_FORMAT_RGB24)
        return false;
    // The source's own origin: a bound bitmap's surface starts at the DC's (0, 0).
    const int sx = xSrc + src->vx + src->wx, sy = ySrc + src->vy + src->wy;
    if (sx < 0 || sy < 0 || sx + w > b->packedWidth || sy + h > b->packedHeight) return false;
    // Only whole pixels are copied: a clip edge inside a pixel is left to cairo's blending.
    PixelTarget pixels;
    if (cairo_get_target(dst->cr) != target || !PixelTargetOf(dst->cr, &pixels)) return false;
    const int tx = pixels.shift.x, ty = pixels.shift.y;
    std::array<std::uint32_t, kPaletteSize> colors{};
    if (b->packedBitCount == 8)
        for (size_t i = 0; i < kPaletteSize; ++i)
            colors[i] = PaletteColor(b, static_cast<BYTE>(i));
    for (const RECT& clip : pixels.clips) {
        // In surface pixels: the clip's rectangle (within the surface) and the destination's.
        const int x0 = std::max<int>(clip.left, xDest + tx);
        const int y0 = std::max<int>(clip.top, yDest + ty);
        const int x1 = std::min<int>(clip.right, xDest + tx + w);
        const int y1 = std::min<int>(clip.bottom, yDest + ty + h);
        if (x0 >= x1 || y0 >= y1) continue;
        for (int y = y0; y < y1; ++y) {
            const size_t row = static_cast<size_t>(sy + y - (yDest + ty));
            const size_t col = static_cast<size_t>(sx + x0 - (xDest + tx));
            const BYTE* in = b->packed.get() + row * b->packedStride;
            BYTE* out =
                pixels.data + static_cast<size_t>(y) * pixels.stride + static_cast<size_t>(x0) * 4;
            if (b->packedBitCount == 24) {
                ExpandBgrRow(in + col * 3, x1 - x0, out);
                continue;
            }
            IndicesToColors(in + col, x1 - x0, colors, reinterpret_cast<std::uint32_t*>(out));
        }
        cairo_surface_mark_dirty_rectangle(target, x0, y0, x1 - x0, y1 - y0);
    }
    return true;
}

} // namespace

BOOL StretchBlt(HDC hdcDest, int xDest, int yDest, int wDest, int hDest, HDC hdcSrc, int xSrc,
                int ySrc, int wSrc, int hSrc, DWORD rop)
{
    DcObj* dst = Dc(hdcDest);
    if (dst == nullptr || wDest <= 0 || hDest <= 0) return dst != nullptr;
    if (rop == BLACKNESS || rop == WHITENESS) {
        FillSolid(dst, xDest, yDest, xDest + wDest, yDest + hDest,
                  rop == BLACKNESS ? 0 : RGB(255, 255, 255));
        return TRUE;
    }
    if (rop == PATCOPY) {
        COLORREF c;
        if (BrushColor(dst, dst->brush, &c))
            FillSolid(dst, xDest, yDest, xDest + wDest, yDest + hDest, c);
        return TRUE;
    }
    DcObj* src = UnboundDc(hdcSrc);
    if (src == nullptr || rop != SRCCOPY || wSrc <= 0 || hSrc <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (src->unbound && wDest == wSrc && hDest == hSrc &&
        CopyPackedRows(dst, xDest, yDest, wDest, hDest, src, xSrc, ySrc))
        return TRUE;
    if (!Bind(src)) return FALSE;
    if (src->dibSection) TakeBitsAsWritten(src->surface);
    cairo_surface_flush(src->surface);
    cairo_t* cr = dst->cr;
    cairo_save(cr);
    cairo_rectangle(cr, xDest, yDest, wDest, hDest);
    cairo_clip(cr);
    cairo_translate(cr, xDest, yDest);
    cairo_scale(cr, static_cast<double>(wDest) / wSrc, static_cast<double>(hDest) / hSrc);
    cairo_set_source_surface(cr, src->surface, -(xSrc + OffsetX(src)), -(ySrc + OffsetY(src)));
    cairo_pattern_set_filter(cairo_get_source(cr), wDest == wSrc && hDest == hSrc
                                                       ? CAIRO_FILTER_NEAREST
                                                       : CAIRO_FILTER_GOOD);
    if (wDest != wSrc || hDest != hSrc)
        cairo_pattern_set_extend(cairo_get_source(cr), PictureEdges(cr));
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return TRUE;
}

BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop)
{
    return StretchBlt(hdc, x, y, cx, cy, hdcSrc, x1, y1, cx, cy, rop);
}

BOOL GradientFill(HDC hdc, TRIVERTEX* pVertex, ULONG nVertex, PVOID pMesh, ULONG nMesh,
                  ULONG ulMode)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr || pVertex == nullptr || pMesh == nullptr ||
        (ulMode != GRADIENT_FILL_RECT_H && ulMode != GRADIENT_FILL_RECT_V)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* rects = static_cast<GRADIENT_RECT*>(pMesh);
    for (ULONG i = 0; i < nMesh; ++i) {
        if (rects[i].UpperLeft >= nVertex || rects[i].LowerRight >= nVertex) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const TRIVERTEX& a = pVertex[rects[i].UpperLeft];
        const TRIVERTEX& b = pVertex[rects[i].LowerRight];
        int l = std::min(a.x, b.x), r = std::max(a.x, b.x), t = std::min(a.y, b.y),
            bt = std::max(a.y, b.y);
        if (r <= l || bt <= t) continue;
        // Each row (or column) takes the colour at its own position, the last one the end colour.
        bool vertical = ulMode == GRADIENT_FILL_RECT_V;
        int n = vertical ? bt - t : r - l;
        for (int k = 0; k < n; ++k) {
            double f = n > 1 ? static_cast<double>(k) / (n - 1) : 0;
            auto mix = [&](COLOR16 p, COLOR16 q) {
                long v = std::lround((p + (static_cast<double>(q) - p) * f) / 256.0);
                return static_cast<BYTE>(std::clamp(v, 0L, 255L));
            };
            COLORREF c = RGB(mix(a.Red, b.Red), mix(a.Green, b.Green), mix(a.Blue, b.Blue));
            if (vertical)
                FillSolid(dc, l, t + k, r, t + k + 1, c);
            else
                FillSolid(dc, l + k, t, l + k + 1, bt, c);
        }
    }
    return TRUE;
}

COLORREF GetPixel(HDC hdc, int x, int y)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return CLR_INVALID;
    int px = x + OffsetX(dc), py = y + OffsetY(dc);
    cairo_surface_t* s = dc->surface;
    if (px < dc->clip.left || py < dc->clip.top || px >= dc->clip.right || py >= dc->clip.bottom)
        return CLR_INVALID;
    cairo_surface_flush(s);
    const unsigned char* row =
        cairo_image_surface_get_data(s) +
        static_cast<size_t>(py) * static_cast<size_t>(cairo_image_surface_get_stride(s));
    std::uint32_t v;
    std::memcpy(&v, row + static_cast<size_t>(px) * 4, 4);
    return RGB(static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v));
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return CLR_INVALID;
    FillSolid(dc, x, y, x + 1, y + 1, color);
    return color;
}

// ---------------------------------------------------------------------------------------------
// Text

namespace {

struct Line {
    std::u16string text;
    int underline = -1; // index of the character a '&' marked
};

bool IsCjk(char16_t c)
{
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x3000 && c <= 0x303F);
}

Line StripPrefix(std::u16string_view s, bool noPrefix)
{
    Line l;
    if (noPrefix) {
        l.text.assign(s);
        return l;
    }
    l.text.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == u'&') {
            if (i + 1 < s.size() && s[i + 1] == u'&') {
                l.text.push_back(u'&');
                ++i;
            } else if (i + 1 < s.size()) {
                l.underline = static_cast<int>(l.text.size());
            }
            continue;
        }
        l.text.push_back(s[i]);
    }
    return l;
}

// The longest k in 0..n for which fits(k) holds, fits being true up to some k and false after.
// Found from the short end (doubling, then halving), so the cost follows what fits, not n: a
// title of a hundred thousand characters in a field of forty measures a few hundred.
template <typename Fits> size_t LongestFit(size_t n, Fits fits)
{
    size_t good = 0, bad = n + 1;
    for (size_t k = 16; k <= n; k *= 2) {
        if (!fits(k)) {
            bad = k;
            break;
        }
        good = k;
    }
    if (bad == n + 1) {
        if (fits(n)) return n;
        bad = n;
    }
    while (bad - good > 1) {
        const size_t mid = good + (bad - good) / 2;
        (fits(mid) ? good : bad) = mid;
    }
    return good;
}

// The longest prefix of s that fits in width: all of s when it fits, told by its prefixes, never
// by measuring all of a long one.
size_t FittingPrefix(const FontInstance& font, std::u16string_view s, int width)
{
    return LongestFit(s.size(), [&](size_t k) { return font.Measure(s.substr(0, k)) <= width; });
}

// Breaks text into lines at line ends and, with a width, between words (or CJK characters).
std::vector<Line> Layout(const FontInstance& font, std::u16string_view text, UINT format, int width)
{
    std::vector<Line> lines;
    bool noPrefix = (format & DT_NOPREFIX) != 0;
    if (format & DT_SINGLELINE) {
        Line l = StripPrefix(text, noPrefix);
        for (char16_t *p = l.text.data(), *end = p + l.text.size(); p != end; ++p)
            if (*p == u'\r' || *p == u'\n') *p = u' ';
        lines.push_back(std::move(l));
        return lines;
    }
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(u'\n', start);
        std::u16string_view para = text.substr(
            start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
        if (!para.empty() && para.back() == u'\r') para.remove_suffix(1);
        Line whole = StripPrefix(para, noPrefix);
        if (!(format & DT_WORDBREAK) || width <= 0 || font.Measure(whole.text) <= width) {
            lines.push_back(whole);
        } else {
            std::u16string_view rest = whole.text;
            while (!rest.empty()) {
                const size_t fit = FittingPrefix(font, rest, width);
                size_t lastBreak = 0;
                for (size_t i = fit; i >= 1 && lastBreak == 0; --i)
                    if (i == rest.size() || rest[i] == u' ' || IsCjk(rest[i - 1]) || IsCjk(rest[i]))
                        lastBreak = i;
                size_t take = lastBreak > 0 ? lastBreak : std::max<size_t>(fit, 1);
                Line l;
                l.text = std::u16string(rest.substr(0, take));
                while (!l.text.empty() && l.text.back() == u' ')
                    l.text.pop_back();
                lines.push_back(l);
                rest.remove_prefix(take);
                while (!rest.empty() && rest.front() == u' ')
                    rest.remove_prefix(1);
            }
        }
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// A cut that does not split a surrogate pair.
size_t CutBefore(std::u16string_view s, size_t k)
{
    if (k > 0 && k < s.size() && s[k] >= 0xDC00 && s[k] <= 0xDFFF) --k;
    return k;
}

// s cut short with an ellipsis; `whole` is FittingPrefix(font, s, width), already less than s.
std::u16string EllipsizeFrom(const FontInstance& font, std::u16string_view v, size_t whole,
                             int width)
{
    const size_t keep = LongestFit(whole, [&](size_t k) {
        return font.Measure(std::u16string(v.substr(0, CutBefore(v, k))) + u"...") <= width;
    });
    return std::u16string(v.substr(0, CutBefore(v, keep))) + u"...";
}

std::u16string Ellipsize(const FontInstance& font, const std::u16string& s, int width)
{
    const size_t whole = FittingPrefix(font, s, width);
    return whole == s.size() ? s : EllipsizeFrom(font, s, whole, width);
}

// Shortens a path in the middle: the last component stays, what comes before it gives way.
std::u16string PathEllipsize(const FontInstance& font, const std::u16string& s, int width)
{
    const std::u16string_view v = s;
    const size_t whole = FittingPrefix(font, v, width);
    if (whole == v.size()) return s;
    size_t sep = s.find_last_of(u"\\/");
    if (sep == std::u16string::npos) return EllipsizeFrom(font, v, whole, width);
    const std::u16string_view head = v.substr(0, sep);
    const std::u16string tail = u"..." + s.substr(sep);
    const double tailWidth = font.Measure(tail);
    const size_t keep = LongestFit(head.size(), [&](size_t k) {
        return font.Measure(head.substr(0, CutBefore(head, k))) + tailWidth <= width;
    });
    std::u16string out = std::u16string(head.substr(0, CutBefore(head, keep))) + tail;
    // A kept head fitted beside the tail, so the tail fits on its own.
    return tailWidth <= width ? out : Ellipsize(font, out, width);
}

void DrawLine(DcObj* dc, const FontInstance& font, double x, double y, const Line& line)
{
    double w = font.Measure(line.text);
    if (dc->bkMode == OPAQUE)
        FillSolid(dc, static_cast<int>(x), static_cast<int>(y), static_cast<int>(std::ceil(x + w)),
                  static_cast<int>(y) + font.Height(), dc->bk);
    SetSourceColor(dc->cr, dc->text);
    font.Draw(dc->cr, x, y + font.Ascent(), line.text);
    if (line.underline >= 0 && static_cast<size_t>(line.underline) < line.text.size()) {
        double ux = x + font.Measure(std::u16string_view(line.text).substr(
                            0, static_cast<size_t>(line.underline)));
        double uw = font.Measure(
            std::u16string_view(line.text).substr(static_cast<size_t>(line.underline), 1));
        FillSolid(dc, static_cast<int>(ux), static_cast<int>(y + font.Ascent() + 1),
                  static_cast<int>(ux + uw), static_cast<int>(y + font.Ascent() + 2), dc->text);
    }
}

} // namespace

int DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, LPRECT lprc, UINT format)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr || lprc == nullptr || lpchText == nullptr) return 0;
    std::shared_ptr<FontInstance> font = DcFont(dc);
    std::u16string_view text = View(lpchText, cchText);
    int width = Width(*lprc);
    std::vector<Line> lines = Layout(*font, text, format, (format & DT_WORDBREAK) ? width : 0);
    int lineHeight = font->Height();
    int total = lineHeight * static_cast<int>(lines.size());
    if (format & DT_CALCRECT) {
        double widest = 0;
        for (const Line& l : lines)
            widest = std::max(widest, font->Measure(l.text));
        int w = static_cast<int>(std::ceil(widest));
        if (format & DT_WORDBREAK && width > 0 && w < width) w = std::max(w, 0);
        lprc->right = lprc->left + w;
        lprc->bottom = lprc->top + total;
        return total;
    }
    double y = lprc->top;
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER)
            y = lprc->top + (Height(*lprc) - lineHeight) / 2;
        else if (format & DT_BOTTOM)
            y = lprc->bottom - lineHeight;
    }
    cairo_save(dc->cr);
    if (!(format & DT_NOCLIP)) {
        cairo_rectangle(dc->cr, lprc->left, lprc->top, width, Height(*lprc));
        cairo_clip(dc->cr);
    }
    for (Line& l : lines) {
        if (format & DT_PATH_ELLIPSIS)
            l.text = PathEllipsize(*font, l.text, width);
        else if (format & DT_END_ELLIPSIS)
            l.text = Ellipsize(*font, l.text, width);
        double w = font->Measure(l.text);
        double x = lprc->left;
        if (format & DT_CENTER)
            x = lprc->left + (width - w) / 2;
        else if (format & DT_RIGHT)
            x = lprc->right - w;
        DrawLine(dc, *font, std::floor(x), y, l);
        y += lineHeight;
    }
    cairo_restore(dc->cr);
    return total;
}

BOOL TextOutW(HDC hdc, int x, int y, LPCWSTR lpString, int c)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr || lpString == nullptr || c < 0) return FALSE;
    Line l;
    l.text = std::u16string(lpString, static_cast<size_t>(c));
    DrawLine(dc, *DcFont(dc), x, y, l);
    return TRUE;
}

BOOL ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* lprc, LPCWSTR lpString, UINT c,
                 const INT* lpDx)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr || (lpString == nullptr && c > 0) || lpDx != nullptr) return FALSE;
    cairo_save(dc->cr);
    if (lprc != nullptr && (options & ETO_OPAQUE))
        FillSolid(dc, lprc->left, lprc->top, lprc->right, lprc->bottom, dc->bk);
    if (lprc != nullptr && (options & ETO_CLIPPED)) {
        cairo_rectangle(dc->cr, lprc->left, lprc->top, Width(*lprc), Height(*lprc));
        cairo_clip(dc->cr);
    }
    if (c > 0) {
        Line l;
        l.text = std::u16string(lpString, c);
        DrawLine(dc, *DcFont(dc), x, y, l);
    }
    cairo_restore(dc->cr);
    return TRUE;
}

BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, LPSIZE psizl)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr || psizl == nullptr || c < 0 || (lpString == nullptr && c > 0)) return FALSE;
    std::shared_ptr<FontInstance> font = DcFont(dc);
    psizl->cx = static_cast<LONG>(std::ceil(font->Measure(View(lpString, c))));
    psizl->cy = font->Height();
    return TRUE;
}

BOOL GetTextMetricsW(HDC hdc, TEXTMETRICW* lptm)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr || lptm == nullptr) return FALSE;
    std::shared_ptr<FontInstance> font = DcFont(dc);
    *lptm = TEXTMETRICW{};
    lptm->tmAscent = static_cast<LONG>(std::ceil(font->Ascent()));
    lptm->tmDescent = font->Height() - lptm->tmAscent;
    lptm->tmHeight = font->Height();
    lptm->tmAveCharWidth = font->AveCharWidth();
    lptm->tmMaxCharWidth = font->MaxCharWidth();
    lptm->tmWeight = FW_NORMAL;
    lptm->tmDigitizedAspectX = lptm->tmDigitizedAspectY = static_cast<LONG>(GetDpiForSystem());
    lptm->tmFirstChar = 0x20;
    lptm->tmLastChar = 0xFFFC;
    lptm->tmDefaultChar = u'?';
    lptm->tmBreakChar = u' ';
    lptm->tmCharSet = DEFAULT_CHARSET;
    return TRUE;
}

int GetTextFaceW(HDC hdc, int c, LPWSTR lpName)
{
    DcObj* dc = Dc(hdc);
    if (dc == nullptr) return 0;
    // The face is held while its name is read: a rescale may replace the DC's font meanwhile.
    const std::shared_ptr<FontInstance> font = DcFont(dc);
    const std::u16string& face = font->FaceName();
    if (lpName == nullptr) return static_cast<int>(face.size()) + 1;
    if (c <= 0) return 0;
    int n = std::min(static_cast<int>(face.size()), c - 1);
    std::copy_n(face.data(), n, lpName);
    lpName[n] = 0;
    return n;
}
