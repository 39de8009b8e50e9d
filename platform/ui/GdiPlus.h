// GDI+: bitmaps in the GDI+ pixel formats, images decoded from memory streams (BMP, GIF, JPEG,
// PNG, TIFF) and drawn onto GDI device contexts through cairo.
#pragma once

#include "platform/ui/ObjStream.h"
#include "platform/ui/WinGdi.h"

#include <memory>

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

enum Unit { UnitWorld = 0, UnitDisplay = 1, UnitPixel = 2, UnitPoint = 3 };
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

    // The image's state, shared with the drawing and decoding code.
    ImageData& Data() { return *m_data; }

protected:
    Image(INT width, INT height, PixelFormat format = PixelFormat32bppARGB);
    std::unique_ptr<ImageData> m_data;
    Status m_lastStatus;
};

class Bitmap : public Image {
public:
    explicit Bitmap(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
    // Fails (InvalidParameter) when width x height x bytes per pixel exceeds 2^31 - 1.
    Bitmap(INT width, INT height, PixelFormat format = PixelFormat32bppARGB);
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

class Graphics {
public:
    explicit Graphics(HDC hdc);
    explicit Graphics(Image* image); // draws into a Bitmap
    ~Graphics();
    Graphics(const Graphics&) = delete;
    Graphics& operator=(const Graphics&) = delete;

    static Graphics* FromHDC(HDC hdc);

    Status DrawImage(Image* image, INT x, INT y);
    Status DrawImage(Image* image, INT x, INT y, INT width, INT height);
    Status DrawImage(Image* image, const Rect& destRect, INT srcx, INT srcy, INT srcwidth,
                     INT srcheight, Unit srcUnit, const void* imageAttributes = nullptr,
                     void* callback = nullptr, void* callbackData = nullptr);
    Status SetInterpolationMode(InterpolationMode mode);
    Status GetLastStatus();

private:
    void* m_cr;                // cairo_t
    Image* m_target = nullptr; // the bitmap drawn into, written back at the end
    InterpolationMode m_mode;
    Status m_lastStatus;
};

} // namespace Gdiplus
