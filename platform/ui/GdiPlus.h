// GDI+: bitmaps in the GDI+ pixel formats, images decoded from memory streams (BMP, GIF, JPEG,
// PNG, TIFF) and drawn onto GDI device contexts through cairo.
#pragma once

#include "platform/ui/ObjStream.h"
#include "platform/ui/WinGdi.h"

#include <memory>
#include <vector>

namespace Gdiplus {

enum Status {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    ObjectBusy = 4,
    InsufficientBuffer = 5,
    NotImplemented = 6,
    Win32Error = 7,
    WrongState = 8,
    Aborted = 9,
    FileNotFound = 10,
    ValueOverflow = 11,
    AccessDenied = 12,
    UnknownImageFormat = 13,
    FontFamilyNotFound = 14,
    FontStyleNotFound = 15,
    NotTrueTypeFont = 16,
    UnsupportedGdiplusVersion = 17,
    GdiplusNotInitialized = 18,
};

enum Unit {
    UnitWorld = 0,
    UnitDisplay = 1,
    UnitPixel = 2,
    UnitPoint = 3,
    UnitInch = 4,
    UnitDocument = 5,
    UnitMillimeter = 6,
};
enum InterpolationMode {
    InterpolationModeDefault = 0,
    InterpolationModeLowQuality = 1,
    InterpolationModeHighQuality = 2,
    InterpolationModeBilinear = 3,
    InterpolationModeBicubic = 4,
    InterpolationModeNearestNeighbor = 5,
    InterpolationModeHighQualityBilinear = 6,
    InterpolationModeHighQualityBicubic = 7,
};
using PixelFormat = INT;
using ARGB = DWORD;
using REAL = float;
using PROPID = ULONG;
using UINT16 = WORD;
// A format word holds its bits per pixel in bits 8-15 and its kind in the flag bits above.
inline constexpr PixelFormat PixelFormatIndexed = 0x00010000;
inline constexpr PixelFormat PixelFormatGDI = 0x00020000;
inline constexpr PixelFormat PixelFormatAlpha = 0x00040000;
inline constexpr PixelFormat PixelFormatPAlpha = 0x00080000;
inline constexpr PixelFormat PixelFormatExtended = 0x00100000;
inline constexpr PixelFormat PixelFormatCanonical = 0x00200000;
inline constexpr PixelFormat PixelFormatUndefined = 0;
inline constexpr PixelFormat PixelFormat1bppIndexed = 0x00030101;
inline constexpr PixelFormat PixelFormat4bppIndexed = 0x00030402;
inline constexpr PixelFormat PixelFormat8bppIndexed = 0x00030803;
inline constexpr PixelFormat PixelFormat16bppRGB555 = 0x00021005;
inline constexpr PixelFormat PixelFormat16bppRGB565 = 0x00021006;
inline constexpr PixelFormat PixelFormat16bppARGB1555 = 0x00061007;
inline constexpr PixelFormat PixelFormat24bppRGB = 0x00021808;
inline constexpr PixelFormat PixelFormat32bppRGB = 0x00022009;
inline constexpr PixelFormat PixelFormat32bppARGB = 0x0026200A;
inline constexpr PixelFormat PixelFormat32bppPARGB = 0x000E200B;
inline constexpr PixelFormat PixelFormat32bppCMYK = 0x0000200F;

inline UINT GetPixelFormatSize(PixelFormat format)
{
    return (static_cast<UINT>(format) >> 8) & 0xFF;
}
inline bool IsIndexedPixelFormat(PixelFormat format)
{
    return (format & PixelFormatIndexed) != 0;
}
inline bool IsAlphaPixelFormat(PixelFormat format)
{
    return (format & PixelFormatAlpha) != 0;
}

enum ImageLockMode {
    ImageLockModeRead = 1,
    ImageLockModeWrite = 2,
    ImageLockModeUserInputBuf = 4,
};

struct BitmapData {
    UINT Width;
    UINT Height;
    INT Stride;
    Gdiplus::PixelFormat PixelFormat;
    void* Scan0;
    UINT_PTR Reserved;
};

enum PaletteFlags { PaletteFlagsHasAlpha = 1, PaletteFlagsGrayScale = 2, PaletteFlagsHalftone = 4 };
struct ColorPalette {
    UINT Flags;
    UINT Count;
    ARGB Entries[1]; // Count entries follow in the caller's buffer
};

inline constexpr WORD PropertyTagTypeByte = 1;
inline constexpr WORD PropertyTagTypeASCII = 2;
inline constexpr PROPID PropertyTagSoftwareUsed = 0x0131;
inline constexpr PROPID PropertyTagDateTime = 0x0132;
inline constexpr PROPID PropertyTagArtist = 0x013B;
struct PropertyItem {
    PROPID id;
    ULONG length;
    WORD type;
    void* value;
};

struct ImageCodecInfo {
    CLSID Clsid;
    GUID FormatID;
    const WCHAR* CodecName;
    const WCHAR* DllName;
    const WCHAR* FormatDescription;
    const WCHAR* FilenameExtension;
    const WCHAR* MimeType;
    DWORD Flags;
    DWORD Version;
    DWORD SigCount;
    DWORD SigSize;
    const BYTE* SigPattern;
    const BYTE* SigMask;
};
struct EncoderParameters;

class Color {
public:
    Color() = default;
    explicit Color(ARGB argb) : m_argb(argb) {}
    Color(BYTE r, BYTE g, BYTE b) : m_argb(MakeARGB(255, r, g, b)) {}
    Color(BYTE a, BYTE r, BYTE g, BYTE b) : m_argb(MakeARGB(a, r, g, b)) {}
    static ARGB MakeARGB(BYTE a, BYTE r, BYTE g, BYTE b)
    {
        return (static_cast<ARGB>(a) << 24) | (static_cast<ARGB>(r) << 16) |
               (static_cast<ARGB>(g) << 8) | b;
    }
    ARGB GetValue() const { return m_argb; }
    void SetValue(ARGB argb) { m_argb = argb; }
    BYTE GetA() const { return static_cast<BYTE>(m_argb >> 24); }
    BYTE GetR() const { return static_cast<BYTE>(m_argb >> 16); }
    BYTE GetG() const { return static_cast<BYTE>(m_argb >> 8); }
    BYTE GetB() const { return static_cast<BYTE>(m_argb); }

private:
    ARGB m_argb = 0xFF000000;
};

struct Rect {
    INT X;
    INT Y;
    INT Width;
    INT Height;
};

struct GdiplusStartupInput {
    UINT GdiplusVersion = 1;
    void* DebugEventCallback = nullptr;
    BOOL SuppressBackgroundThread = FALSE;
    BOOL SuppressExternalCodecs = FALSE;
};
struct GdiplusStartupOutput {
    void* NotificationHook;
    void* NotificationUnhook;
};
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input,
                      GdiplusStartupOutput* output);
void GdiplusShutdown(ULONG_PTR token);

struct ImageData;

class Image {
public:
    // Reads the stream's header; the pixels are decoded at their first use, so an image can open
    // and still fail to give its pixels. An unrecognised stream gives an object whose status is
    // UnknownImageFormat.
    explicit Image(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
    virtual ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    static Image* FromStream(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);

    UINT GetWidth();
    UINT GetHeight();
    Status GetLastStatus();
    PixelFormat GetPixelFormat();
    REAL GetHorizontalResolution();
    REAL GetVerticalResolution();
    INT GetPaletteSize();
    Status GetPalette(ColorPalette* palette, INT size);
    Status SetPalette(const ColorPalette* palette);
    UINT GetPropertyCount();
    UINT GetPropertyItemSize(PROPID propId);
    Status GetPropertyItem(PROPID propId, UINT size, PropertyItem* buffer);
    Status SetPropertyItem(const PropertyItem* item);
    // Only the PNG encoder exists.
    Status Save(IStream* stream, const CLSID* clsidEncoder,
                const EncoderParameters* params = nullptr);

    // The pixels as a premultiplied cairo ARGB32 surface, decoded and converted on demand (the
    // surface belongs to the image); null when there are none.
    void* GetNativeSurface() const;
    // The same surface's pixels (premultiplied 0xAARRGGBB words, rows stride words apart),
    // holding every drawing so far; false when there are none. Whoever writes them calls
    // NativePixelsChanged before drawing on the image again.
    struct NativePixels {
        std::uint32_t* data = nullptr;
        int stride = 0;
        int width = 0;
        int height = 0;
    };
    bool GetNativePixels(NativePixels* pixels) const;
    void NativePixelsChanged() const;
    // The encoded form the pixels were decoded from, under a MIME type of the drawing library
    // ("image/jpeg"; "image/g3fax" with "application/x-cairo.ccitt.params";
    // "application/x-cairo.jbig2" with its globals; "application/x-cairo.uuid" naming the picture):
    // a page description that knows the form embeds it instead of the pixels, and a picture of the
    // same name once. The caller vouches that the data decodes to these pixels; it goes when the
    // pixels change.
    Status SetNativeSourceData(const char* mimeType, const BYTE* data, UINT length);

    // The image's state, shared with the drawing and decoding code.
    ImageData& Data() { return *m_data; }

protected:
    Image(INT width, INT height, PixelFormat format = PixelFormat32bppARGB);
    std::unique_ptr<ImageData> m_data;
    Status m_lastStatus;
};

class Graphics;
class Bitmap : public Image {
public:
    explicit Bitmap(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
    // Fails (InvalidParameter) when width x height x bytes per pixel exceeds 2^31 - 1.
    Bitmap(INT width, INT height, PixelFormat format = PixelFormat32bppARGB);
    // 32-bit premultiplied ARGB at the resolution of the Graphics.
    Bitmap(INT width, INT height, Graphics* target);
    static Bitmap* FromStream(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
    static Bitmap* FromHBITMAP(HBITMAP hbm, HGDIOBJ hpal);

    // Pixels of rect (null: all) in the asked format: the bitmap's own rows when the format is its
    // own, else a converted copy that UnlockBits writes back when locked for writing.
    Status LockBits(const Rect* rect, UINT flags, PixelFormat format, BitmapData* lockedData);
    Status UnlockBits(BitmapData* lockedData);
    Status GetPixel(INT x, INT y, Color* color);
    Status SetPixel(INT x, INT y, const Color& color);
    Status SetResolution(REAL xdpi, REAL ydpi);
    Bitmap* Clone(INT x, INT y, INT width, INT height, PixelFormat format);
    Bitmap* Clone(const Rect& rect, PixelFormat format);
    // A top-down 32-bit DIB section of the pixels over the background colour.
    Status GetHBITMAP(const Color& background, HBITMAP* hbmReturn);
};

// The flat calls the engine makes directly.
using GpBitmap = Bitmap;
using GpImage = Image;
using GpStatus = Status;
Status GdipBitmapGetPixel(GpBitmap* bitmap, INT x, INT y, ARGB* color);
Status GdipCloneBitmapAreaI(INT x, INT y, INT width, INT height, PixelFormat format,
                            GpBitmap* srcBitmap, GpBitmap** dstBitmap);
Status GdipGetImageEncodersSize(UINT* numEncoders, UINT* size);
Status GdipGetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders);

struct PointF {
    REAL X;
    REAL Y;
};
struct RectF {
    REAL X;
    REAL Y;
    REAL Width;
    REAL Height;
};

enum FillMode { FillModeAlternate = 0, FillModeWinding = 1 };
enum MatrixOrder { MatrixOrderPrepend = 0, MatrixOrderAppend = 1 };
enum CombineMode {
    CombineModeReplace = 0,
    CombineModeIntersect = 1,
    CombineModeUnion = 2,
    CombineModeXor = 3,
    CombineModeExclude = 4,
    CombineModeComplement = 5,
};
enum SmoothingMode {
    SmoothingModeDefault = 0,
    SmoothingModeHighSpeed = 1,
    SmoothingModeHighQuality = 2,
    SmoothingModeNone = 3,
    SmoothingModeAntiAlias = 4,
};
enum CompositingMode { CompositingModeSourceOver = 0, CompositingModeSourceCopy = 1 };
enum CompositingQuality {
    CompositingQualityDefault = 0,
    CompositingQualityHighSpeed = 1,
    CompositingQualityHighQuality = 2,
    CompositingQualityGammaCorrected = 3,
    CompositingQualityAssumeLinear = 4,
};
enum PixelOffsetMode {
    PixelOffsetModeDefault = 0,
    PixelOffsetModeHighSpeed = 1,
    PixelOffsetModeHighQuality = 2,
    PixelOffsetModeNone = 3,
    PixelOffsetModeHalf = 4,
};
enum PathPointType {
    PathPointTypeStart = 0,
    PathPointTypeLine = 1,
    PathPointTypeBezier = 3,
    PathPointTypePathTypeMask = 0x07,
    PathPointTypeCloseSubpath = 0x80,
};
enum LineCap {
    LineCapFlat = 0,
    LineCapSquare = 1,
    LineCapRound = 2,
    LineCapTriangle = 3,
};
// Dash caps are drawn inside each dash's length.
enum DashCap { DashCapFlat = 0, DashCapRound = 2, DashCapTriangle = 3 };
enum LineJoin { LineJoinMiter = 0, LineJoinBevel = 1, LineJoinRound = 2, LineJoinMiterClipped = 3 };
enum DashStyle {
    DashStyleSolid = 0,
    DashStyleDash = 1,
    DashStyleDot = 2,
    DashStyleDashDot = 3,
    DashStyleDashDotDot = 4,
    DashStyleCustom = 5,
};
enum WrapMode { WrapModeTile = 0, WrapModeClamp = 4 };
enum ColorMatrixFlags { ColorMatrixFlagsDefault = 0 };
enum ColorAdjustType { ColorAdjustTypeDefault = 0, ColorAdjustTypeBitmap = 1 };
using GraphicsState = UINT;

class Matrix {
public:
    Matrix() = default;
    Matrix(REAL m11, REAL m12, REAL m21, REAL m22, REAL dx, REAL dy);
    Matrix* Clone() const;
    Status GetElements(REAL* m) const;
    Status SetElements(REAL m11, REAL m12, REAL m21, REAL m22, REAL dx, REAL dy);
    Status Multiply(const Matrix* matrix, MatrixOrder order = MatrixOrderPrepend);
    Status Translate(REAL offsetX, REAL offsetY, MatrixOrder order = MatrixOrderPrepend);
    Status Scale(REAL scaleX, REAL scaleY, MatrixOrder order = MatrixOrderPrepend);
    Status Rotate(REAL angle, MatrixOrder order = MatrixOrderPrepend);
    Status Invert();
    Status TransformPoints(PointF* pts, INT count = 1) const;
    BOOL IsIdentity() const;
    // m11 m12 m21 m22 dx dy: x' = m11 x + m21 y + dx, y' = m12 x + m22 y + dy.
    REAL m[6] = {1, 0, 0, 1, 0, 0};
};

class Brush {
public:
    virtual ~Brush() = default;
    Status GetLastStatus() { return Ok; }
};
class SolidBrush : public Brush {
public:
    explicit SolidBrush(const Color& color) : m_color(color) {}
    Status GetColor(Color* color) const;
    Status SetColor(const Color& color);

private:
    Color m_color;
};

enum LinearGradientMode {
    LinearGradientModeHorizontal = 0,
    LinearGradientModeVertical = 1,
};

// From the first colour at the rectangle's left (horizontal) or top (vertical) edge to the second
// at the opposite edge, repeated beyond it (WrapModeTile) or held (WrapModeClamp).
class LinearGradientBrush : public Brush {
public:
    LinearGradientBrush(const RectF& rect, const Color& color1, const Color& color2,
                        LinearGradientMode mode);
    Status SetWrapMode(WrapMode wrapMode);
    WrapMode GetWrapMode() const { return m_wrap; }
    Status GetRectangle(RectF* rect) const;
    Status GetLinearColors(Color* colors) const;
    LinearGradientMode GetMode() const { return m_mode; }

private:
    RectF m_rect;
    Color m_colors[2];
    LinearGradientMode m_mode;
    WrapMode m_wrap = WrapModeTile;
};

class Pen {
public:
    // A width of 0 draws one device pixel wide whatever the transform.
    explicit Pen(const Color& color, REAL width = 1.0f);
    Pen* Clone() const { return new Pen(*this); }
    Status SetColor(const Color& color);
    Status GetColor(Color* color) const;
    Status SetWidth(REAL width);
    REAL GetWidth() const { return m_width; }
    Status SetUnit(Unit unit);
    Status SetTransform(const Matrix* matrix);
    Status SetLineCap(LineCap startCap, LineCap endCap, int dashCap);
    Status SetStartCap(LineCap cap);
    Status SetEndCap(LineCap cap);
    Status SetLineJoin(LineJoin join);
    Status SetMiterLimit(REAL limit);
    Status SetDashStyle(DashStyle style);
    // Dash lengths in multiples of the pen width; with a dash cap other than flat, a gap may be
    // 0 or less (the caps fill it).
    Status SetDashPattern(const REAL* dashArray, INT count);
    Status SetDashOffset(REAL offset);

    Color color;
    REAL m_width;
    Unit unit = UnitWorld;
    Matrix transform;
    LineCap startCap = LineCapFlat;
    LineCap endCap = LineCapFlat;
    int dashCap = DashCapFlat;
    LineJoin join = LineJoinMiter;
    REAL miterLimit = 10.0f;
    DashStyle dashStyle = DashStyleSolid;
    std::vector<REAL> dashes;
    REAL dashOffset = 0;
};

class GraphicsPath {
public:
    explicit GraphicsPath(FillMode fillMode = FillModeAlternate);
    GraphicsPath(const PointF* points, const BYTE* types, INT count,
                 FillMode fillMode = FillModeAlternate);
    GraphicsPath(const GraphicsPath& other);
    GraphicsPath& operator=(const GraphicsPath& other);
    ~GraphicsPath();
    GraphicsPath* Clone() const { return new GraphicsPath(*this); }
    Status GetLastStatus() { return m_status; }
    FillMode GetFillMode() const { return m_fillMode; }
    Status SetFillMode(FillMode mode);
    INT GetPointCount() const;
    Status GetPathPoints(PointF* points, INT count) const;
    Status GetPathTypes(BYTE* types, INT count) const;
    Status AddLine(REAL x1, REAL y1, REAL x2, REAL y2);
    Status AddBezier(PointF p1, PointF p2, PointF p3, PointF p4);
    Status AddRectangle(const RectF& rect);
    Status AddPath(const GraphicsPath* addingPath, BOOL connect);
    Status StartFigure();
    Status CloseFigure();
    Status Transform(const Matrix* matrix);
    // The outline of this path stroked with the pen. The result stays "this path stroked with
    // this pen": filling it strokes, and a region of it is the stroke's coverage.
    Status Widen(const Pen* pen, const Matrix* matrix = nullptr, REAL flatness = 0.25f);
    Status GetBounds(RectF* bounds, const Matrix* matrix = nullptr, const Pen* pen = nullptr) const;
    BOOL IsWidened() const { return m_widen != nullptr; }

    std::vector<PointF> points;
    std::vector<BYTE> types;
    // Of a widened path: the pen, and the transform from the points' space to the path's.
    std::unique_ptr<Pen> m_widen;
    Matrix m_widenTransform;

private:
    FillMode m_fillMode;
    Status m_status = Ok;
    bool m_startFigure = true;
};

struct RegionData;
class Graphics;
class Region {
public:
    Region(); // infinite
    explicit Region(const RectF& rect);
    explicit Region(const Rect& rect);
    explicit Region(const GraphicsPath* path);
    Region(const Region& other);
    Region& operator=(const Region& other);
    ~Region();
    Region* Clone() const { return new Region(*this); }
    Status MakeInfinite();
    Status MakeEmpty();
    Status Intersect(const RectF& rect);
    Status Intersect(const GraphicsPath* path);
    Status Intersect(const Region* region);
    Status Union(const RectF& rect);
    Status Union(const GraphicsPath* path);
    Status Union(const Region* region);
    Status Exclude(const RectF& rect);
    Status Xor(const Region* region);
    Status Transform(const Matrix* matrix);
    Status Translate(REAL dx, REAL dy);
    Status GetBounds(RectF* rect, const Graphics* g) const;
    BOOL IsInfinite(const Graphics* g) const;
    BOOL IsEmpty(const Graphics* g) const;
    BOOL IsVisible(REAL x, REAL y, const Graphics* g = nullptr) const;
    Status Combine(const Region* region, CombineMode mode);
    // A GDI region of the bounds in the device pixels of g (null: as the region stands), which
    // the caller deletes; null for an infinite region.
    HRGN GetHRGN(const Graphics* g) const;

    std::unique_ptr<RegionData> m_data;
};

class ColorMatrix {
public:
    REAL m[5][5];
};

class ImageAttributes {
public:
    ImageAttributes() = default;
    // Only the alpha scale (m[3][3]) of the matrix is applied.
    Status SetColorMatrix(const ColorMatrix* matrix,
                          ColorMatrixFlags flags = ColorMatrixFlagsDefault,
                          ColorAdjustType type = ColorAdjustTypeDefault);
    Status SetWrapMode(WrapMode wrap, const Color& color = Color(), BOOL clamp = FALSE);
    REAL alpha = 1.0f;
    WrapMode wrap = WrapModeClamp;
};

// Text: fonts from files (private collections) or installed families found through fontconfig,
// string formats and the layout of a string.
enum FontStyle {
    FontStyleRegular = 0,
    FontStyleBold = 1,
    FontStyleItalic = 2,
    FontStyleBoldItalic = 3,
    FontStyleUnderline = 4,
    FontStyleStrikeout = 8,
};
enum StringFormatFlags {
    StringFormatFlagsDirectionRightToLeft = 0x00000001,
    StringFormatFlagsDirectionVertical = 0x00000002,
    StringFormatFlagsNoFitBlackBox = 0x00000004,
    StringFormatFlagsDisplayFormatControl = 0x00000020,
    StringFormatFlagsNoFontFallback = 0x00000400,
    StringFormatFlagsMeasureTrailingSpaces = 0x00000800,
    StringFormatFlagsNoWrap = 0x00001000,
    StringFormatFlagsLineLimit = 0x00002000,
    StringFormatFlagsNoClip = 0x00004000,
};
enum StringAlignment { StringAlignmentNear = 0, StringAlignmentCenter = 1, StringAlignmentFar = 2 };
enum StringTrimming { StringTrimmingNone = 0, StringTrimmingCharacter = 1, StringTrimmingWord = 2 };
enum TextRenderingHint {
    TextRenderingHintSystemDefault = 0,
    TextRenderingHintSingleBitPerPixelGridFit = 1,
    TextRenderingHintSingleBitPerPixel = 2,
    TextRenderingHintAntiAliasGridFit = 3,
    TextRenderingHintAntiAlias = 4,
    TextRenderingHintClearTypeGridFit = 5,
};
inline constexpr INT kMaxMeasurableCharacterRanges = 32;

struct CharacterRange {
    CharacterRange() = default;
    CharacterRange(INT first, INT length) : First(first), Length(length) {}
    INT First = 0;
    INT Length = 0;
};

struct FontCollectionData;
struct FontFamilyData;
struct FontData;
class FontFamily;

class FontCollection {
public:
    FontCollection();
    virtual ~FontCollection();
    FontCollection(const FontCollection&) = delete;
    FontCollection& operator=(const FontCollection&) = delete;
    INT GetFamilyCount() const;
    // The families in the order their first face was added.
    Status GetFamilies(INT numSought, FontFamily* gpfamilies, INT* numFound) const;
    Status GetLastStatus() const { return m_lastStatus; }

    std::unique_ptr<FontCollectionData> m_data;

protected:
    mutable Status m_lastStatus = Ok;
};

class PrivateFontCollection : public FontCollection {
public:
    PrivateFontCollection() = default;
    // Every face of a TrueType, OpenType or collection file. FileNotFound when the file cannot
    // be read, InvalidParameter when it holds no usable face; the collection is then unchanged.
    Status AddFontFile(const WCHAR* filename);
    // The same from a copy of the bytes.
    Status AddMemoryFont(const void* memory, INT length);
};

class FontFamily {
public:
    FontFamily();
    // A family of the collection, or with no collection an installed family that fontconfig
    // names or aliases (FontFamilyNotFound otherwise).
    explicit FontFamily(const WCHAR* name, const FontCollection* fontCollection = nullptr);
    FontFamily(const FontFamily& other);
    FontFamily& operator=(const FontFamily& other);
    ~FontFamily();
    FontFamily* Clone() const { return new FontFamily(*this); }
    static const FontFamily* GenericSansSerif();
    static const FontFamily* GenericSerif();
    static const FontFamily* GenericMonospace();

    Status GetFamilyName(WCHAR name[LF_FACESIZE], LANGID language = 0) const;
    BOOL IsAvailable() const;
    BOOL IsStyleAvailable(INT style) const;
    // Design units of the style's face (0 when the style is not available).
    UINT16 GetEmHeight(INT style) const;
    UINT16 GetCellAscent(INT style) const;
    UINT16 GetCellDescent(INT style) const;
    UINT16 GetLineSpacing(INT style) const;
    Status GetLastStatus() const { return m_lastStatus; }

    std::shared_ptr<FontFamilyData> m_data;
    // Set on the families a collection hands out through the flat calls.
    bool m_heldByCollection = false;

private:
    mutable Status m_lastStatus = Ok;
};

class Graphics;
class Font {
public:
    Font(const FontFamily* family, REAL emSize, INT style = FontStyleRegular,
         Unit unit = UnitPoint);
    // A family name the collection (or, without one, fontconfig) does not know gives the
    // generic sans-serif family; the font still reports the name it was asked for.
    Font(const WCHAR* familyName, REAL emSize, INT style = FontStyleRegular, Unit unit = UnitPoint,
         const FontCollection* fontCollection = nullptr);
    Font(HDC hdc, const LOGFONTW* logfont);
    Font(HDC hdc, HFONT hfont);
    Font(const Font& other);
    Font& operator=(const Font&) = delete;
    ~Font();
    Font* Clone() const { return new Font(*this); }

    Status GetLogFontW(const Graphics* g, LOGFONTW* logfontW) const;
    Status GetFamily(FontFamily* family) const;
    REAL GetSize() const;
    Unit GetUnit() const;
    INT GetStyle() const;
    // The line spacing in the Graphics' units (pixels at the dpi).
    REAL GetHeight(const Graphics* g) const;
    REAL GetHeight(REAL dpi) const;
    BOOL IsAvailable() const;
    Status GetLastStatus() const { return m_lastStatus; }

    std::unique_ptr<FontData> m_data;

private:
    mutable Status m_lastStatus = Ok;
};

class StringFormat {
public:
    explicit StringFormat(INT formatFlags = 0, LANGID language = 0);
    explicit StringFormat(const StringFormat* format);
    // Shared objects: never deleted by the caller.
    static const StringFormat* GenericDefault();
    // No padding around the text, no clipping, no line limit: what a glyph-by-glyph renderer
    // places exactly.
    static const StringFormat* GenericTypographic();
    StringFormat* Clone() const { return new StringFormat(this); }

    Status SetFormatFlags(INT flags);
    INT GetFormatFlags() const { return m_flags; }
    Status SetAlignment(StringAlignment align);
    StringAlignment GetAlignment() const { return m_alignment; }
    Status SetLineAlignment(StringAlignment align);
    StringAlignment GetLineAlignment() const { return m_lineAlignment; }
    Status SetTrimming(StringTrimming trimming);
    StringTrimming GetTrimming() const { return m_trimming; }
    // At most kMaxMeasurableCharacterRanges ranges (ValueOverflow beyond).
    Status SetMeasurableCharacterRanges(INT rangeCount, const CharacterRange* ranges);
    INT GetMeasurableCharacterRangeCount() const;
    Status GetLastStatus() const { return Ok; }

    // The typographic formats lay text out without the sixth of an em the default ones keep on
    // either side.
    bool IsTypographic() const { return m_typographic; }
    const std::vector<CharacterRange>& Ranges() const { return m_ranges; }

private:
    INT m_flags = 0;
    StringAlignment m_alignment = StringAlignmentNear;
    StringAlignment m_lineAlignment = StringAlignmentNear;
    StringTrimming m_trimming = StringTrimmingCharacter;
    bool m_typographic = false;
    std::vector<CharacterRange> m_ranges;
};

// Glyphs of one font program for a target that keeps text as text (a printer's page): glyph
// indices of the program's face, their origins in world units, the matrix from glyph space (one
// em, y up) to world units, and the characters each glyph stands for (`chars` in order, the
// first `charCounts[0]` of them for the first glyph, and so on; none may be given).
struct GlyphRun {
    const BYTE* program = nullptr; // TrueType, OpenType, CFF or Type 1
    size_t programSize = 0;
    INT faceIndex = 0;
    const UINT* glyphs = nullptr;
    const PointF* origins = nullptr;
    INT count = 0;
    Matrix em;
    const UINT* chars = nullptr;
    const INT* charCounts = nullptr;
};

// How a group's colours meet what lies below it when the group is composited; the separable
// modes first, then the non-separable ones. Not of GDI+.
enum GroupBlendMode {
    GroupBlendNormal = 0,
    GroupBlendMultiply,
    GroupBlendScreen,
    GroupBlendOverlay,
    GroupBlendDarken,
    GroupBlendLighten,
    GroupBlendColorDodge,
    GroupBlendColorBurn,
    GroupBlendHardLight,
    GroupBlendSoftLight,
    GroupBlendDifference,
    GroupBlendExclusion,
    GroupBlendHue,
    GroupBlendSaturation,
    GroupBlendColor,
    GroupBlendLuminosity,
};

struct GraphicsData;
class Graphics {
public:
    explicit Graphics(HDC hdc);
    explicit Graphics(Image* image); // draws into a Bitmap
    ~Graphics();
    Graphics(const Graphics&) = delete;
    Graphics& operator=(const Graphics&) = delete;

    static Graphics* FromHDC(HDC hdc);
    static Graphics* FromImage(Image* image);

    Status SetPageUnit(Unit unit);
    Status SetPageScale(REAL scale);
    Unit GetPageUnit() const;
    REAL GetPageScale() const;
    REAL GetDpiX() const;
    REAL GetDpiY() const;
    Status SetCompositingMode(CompositingMode mode);
    // Accepted for every quality: cairo composites one way.
    Status SetCompositingQuality(CompositingQuality quality);
    Status SetInterpolationMode(InterpolationMode mode);
    Status SetSmoothingMode(SmoothingMode mode);
    Status SetPixelOffsetMode(PixelOffsetMode mode);
    Status SetTransform(const Matrix* matrix);
    Status GetTransform(Matrix* matrix) const;
    Status ResetTransform();
    Status MultiplyTransform(const Matrix* matrix, MatrixOrder order = MatrixOrderPrepend);
    Status TranslateTransform(REAL dx, REAL dy, MatrixOrder order = MatrixOrderPrepend);
    Status ScaleTransform(REAL sx, REAL sy, MatrixOrder order = MatrixOrderPrepend);
    Status RotateTransform(REAL angle, MatrixOrder order = MatrixOrderPrepend);
    // Clips are kept in device space: the world transform at the time of the call applies.
    Status SetClip(const RectF& rect, CombineMode mode = CombineModeReplace);
    Status SetClip(const GraphicsPath* path, CombineMode mode = CombineModeReplace);
    Status SetClip(const Region* region, CombineMode mode = CombineModeReplace);
    Status IntersectClip(const RectF& rect);
    Status ResetClip();
    Status GetClip(Region* region) const;
    Status GetClipBounds(RectF* rect) const;
    BOOL IsClipEmpty() const;
    GraphicsState Save();
    Status Restore(GraphicsState state);
    Status Clear(const Color& color);
    Status FillPath(const Brush* brush, const GraphicsPath* path);
    Status DrawPath(const Pen* pen, const GraphicsPath* path);
    Status FillPolygon(const Brush* brush, const PointF* points, INT count,
                       FillMode fillMode = FillModeAlternate);
    Status FillRectangle(const Brush* brush, REAL x, REAL y, REAL width, REAL height);
    Status FillRectangle(const Brush* brush, const RectF& rect);
    Status FillEllipse(const Brush* brush, REAL x, REAL y, REAL width, REAL height);
    Status DrawLine(const Pen* pen, REAL x1, REAL y1, REAL x2, REAL y2);

    Status SetTextRenderingHint(TextRenderingHint mode);
    TextRenderingHint GetTextRenderingHint() const;
    // A string of length -1 runs to its terminating zero. Lines break at line feeds and, in a
    // layout rectangle of non-zero width, between words; the first baseline lies the font's
    // cell ascent below the rectangle's top.
    Status DrawString(const WCHAR* string, INT length, const Font* font, const RectF& layoutRect,
                      const StringFormat* stringFormat, const Brush* brush);
    Status DrawString(const WCHAR* string, INT length, const Font* font, const PointF& origin,
                      const Brush* brush);
    Status DrawString(const WCHAR* string, INT length, const Font* font, const PointF& origin,
                      const StringFormat* stringFormat, const Brush* brush);
    Status MeasureString(const WCHAR* string, INT length, const Font* font, const RectF& layoutRect,
                         const StringFormat* stringFormat, RectF* boundingBox,
                         INT* codepointsFitted = nullptr, INT* linesFilled = nullptr);
    Status MeasureString(const WCHAR* string, INT length, const Font* font, const PointF& origin,
                         const StringFormat* stringFormat, RectF* boundingBox);
    // One region per measurable character range of the format.
    Status MeasureCharacterRanges(const WCHAR* string, INT length, const Font* font,
                                  const RectF& layoutRect, const StringFormat* stringFormat,
                                  INT regionCount, Region* regions);

    Status DrawImage(Image* image, INT x, INT y);
    Status DrawImage(Image* image, INT x, INT y, INT width, INT height);
    Status DrawImage(Image* image, const Rect& destRect, INT srcx, INT srcy, INT srcwidth,
                     INT srcheight, Unit srcUnit, const ImageAttributes* imageAttributes = nullptr,
                     void* callback = nullptr, void* callbackData = nullptr);
    // The source rectangle onto the parallelogram of three points: upper-left, upper-right and
    // lower-left.
    Status DrawImage(Image* image, const PointF* destPoints, INT count, REAL srcx, REAL srcy,
                     REAL srcwidth, REAL srcheight, Unit srcUnit,
                     const ImageAttributes* imageAttributes = nullptr, void* callback = nullptr,
                     void* callbackData = nullptr);
    Status GetLastStatus();

    // A device context drawing into the same target, clipped to the Graphics' clip (its bounds)
    // and with the Graphics' device origin; give it back with ReleaseHDC before drawing through
    // the Graphics again.
    HDC GetHDC();
    void ReleaseHDC(HDC hdc);

    // For the text layout: device pixels in one world unit before the world transform, and a
    // fill of glyph outlines (world units) under the text rendering hint.
    REAL WorldUnitPixels() const;
    Status FillText(const Brush* brush, const GraphicsPath* glyphs);
    // True when the target keeps text and shapes as they are drawn (a printer's page).
    BOOL KeepsGlyphs() const;
    // The brush through the stencil's alpha, the whole stencil onto the parallelogram of three
    // points as DrawImage places it: on a page description, a stencil carrying its encoded
    // form (SetNativeSourceData) goes as that. Not of GDI+.
    Status FillStencil(Image* stencil, const PointF* destPoints, INT count, const Brush* brush);
    // The run as text with its font embedded, on a target that keeps glyphs. NotImplemented on
    // other targets and for a program the font machinery cannot read: the caller then fills
    // the outlines.
    Status DrawGlyphRun(const GlyphRun& run, const Brush* brush);

    // Groups on a target that keeps vectors (a printer's page), so that its page description
    // carries them as transparency; not of GDI+. What is drawn from BeginGroup on is gathered,
    // and EndGroup composites it at once through the clip of that time, with an opacity, a blend
    // mode and, when asked, the mask made last. NotImplemented on other targets (the caller
    // then gathers into a bitmap); OutOfMemory when the group cannot be made. Groups left open
    // go with the Graphics, undrawn.
    Status BeginGroup();
    // The group begun last becomes a mask, of its alpha or of its luminosity, for the next
    // EndGroup that asks for one.
    Status EndGroupAsMask(BOOL luminosity);
    // A picture's alpha as that mask, on the parallelogram of three points as DrawImage places
    // the whole picture; nothing outside it.
    Status SetGroupMask(Image* mask, const PointF* destPoints, INT count);
    Status EndGroup(REAL alpha, GroupBlendMode mode, BOOL masked);

    std::unique_ptr<GraphicsData> m_data;

private:
    Status m_lastStatus = Ok;
};

using GpGraphics = Graphics;
Status GdipDrawImagePointsRect(GpGraphics* graphics, GpImage* image, const PointF* points,
                               INT count, REAL srcx, REAL srcy, REAL srcwidth, REAL srcheight,
                               Unit srcUnit, const ImageAttributes* imageAttributes, void* callback,
                               void* callbackData);
Status GdipDrawImageRectRectI(GpGraphics* graphics, GpImage* image, INT dstx, INT dsty,
                              INT dstwidth, INT dstheight, INT srcx, INT srcy, INT srcwidth,
                              INT srcheight, Unit srcUnit, const ImageAttributes* imageAttributes,
                              void* callback, void* callbackData);

// The flat text calls.
using GpFontCollection = FontCollection;
using GpFontFamily = FontFamily;
using GpFont = Font;
using GpStringFormat = StringFormat;
using GpBrush = Brush;
using GpRegion = Region;
Status GdipNewPrivateFontCollection(GpFontCollection** fontCollection);
Status GdipDeletePrivateFontCollection(GpFontCollection** fontCollection);
Status GdipPrivateAddFontFile(GpFontCollection* fontCollection, const WCHAR* filename);
Status GdipPrivateAddMemoryFont(GpFontCollection* fontCollection, const void* memory, INT length);
Status GdipGetFontCollectionFamilyCount(GpFontCollection* fontCollection, INT* numFound);
// The families handed out stay the collection's: GdipDeleteFontFamily leaves them alone.
Status GdipGetFontCollectionFamilyList(GpFontCollection* fontCollection, INT numSought,
                                       GpFontFamily* gpfamilies[], INT* numFound);
Status GdipCreateFontFamilyFromName(const WCHAR* name, GpFontCollection* fontCollection,
                                    GpFontFamily** fontFamily);
Status GdipCloneFontFamily(GpFontFamily* fontFamily, GpFontFamily** clonedFontFamily);
Status GdipDeleteFontFamily(GpFontFamily* fontFamily);
Status GdipGetFamilyName(const GpFontFamily* family, WCHAR name[LF_FACESIZE], LANGID language);
Status GdipIsStyleAvailable(const GpFontFamily* family, INT style, BOOL* isStyleAvailable);
Status GdipGetEmHeight(const GpFontFamily* family, INT style, UINT16* emHeight);
Status GdipGetCellAscent(const GpFontFamily* family, INT style, UINT16* cellAscent);
Status GdipGetCellDescent(const GpFontFamily* family, INT style, UINT16* cellDescent);
Status GdipGetLineSpacing(const GpFontFamily* family, INT style, UINT16* lineSpacing);
Status GdipCreateFont(const GpFontFamily* fontFamily, REAL emSize, INT style, INT unit,
                      GpFont** font);
Status GdipCloneFont(GpFont* font, GpFont** cloneFont);
Status GdipDeleteFont(GpFont* font);
Status GdipGetLogFontW(GpFont* font, GpGraphics* graphics, LOGFONTW* logfontW);
Status GdipGetFontSize(GpFont* font, REAL* size);
Status GdipGetFontStyle(GpFont* font, INT* style);
Status GdipCreateStringFormat(INT formatAttributes, LANGID language, GpStringFormat** format);
// The shared format: never deleted.
Status GdipStringFormatGetGenericTypographic(GpStringFormat** format);
Status GdipStringFormatGetGenericDefault(GpStringFormat** format);
Status GdipCloneStringFormat(const GpStringFormat* format, GpStringFormat** newFormat);
Status GdipDeleteStringFormat(GpStringFormat* format);
Status GdipSetStringFormatFlags(GpStringFormat* format, INT flags);
Status GdipGetStringFormatFlags(const GpStringFormat* format, INT* flags);
Status GdipSetStringFormatMeasurableCharacterRanges(GpStringFormat* format, INT rangeCount,
                                                    const CharacterRange* ranges);
Status GdipSetTextRenderingHint(GpGraphics* graphics, TextRenderingHint mode);
Status GdipDrawString(GpGraphics* graphics, const WCHAR* string, INT length, const GpFont* font,
                      const RectF* layoutRect, const GpStringFormat* stringFormat,
                      const GpBrush* brush);
Status GdipMeasureString(GpGraphics* graphics, const WCHAR* string, INT length, const GpFont* font,
                         const RectF* layoutRect, const GpStringFormat* stringFormat,
                         RectF* boundingBox, INT* codepointsFitted, INT* linesFilled);
Status GdipMeasureCharacterRanges(GpGraphics* graphics, const WCHAR* string, INT length,
                                  const GpFont* font, const RectF& layoutRect,
                                  const GpStringFormat* stringFormat, INT regionCount,
                                  GpRegion** regions);
Status GdipCreateRegion(GpRegion** region);
Status GdipDeleteRegion(GpRegion* region);
Status GdipGetRegionBounds(GpRegion* region, GpGraphics* graphics, RectF* rect);

} // namespace Gdiplus
