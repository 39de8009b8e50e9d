// GDI+: images decoded from memory streams (PNG through cairo, GIF through libgif) and drawn
// onto GDI device contexts.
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
inline constexpr PixelFormat PixelFormat32bppARGB = 0x0026200A;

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
    // Decodes the stream's image; the stream is kept (referenced) for the life of the image.
    // An undecodable stream still gives an object, whose status is UnknownImageFormat.
    explicit Image(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
    virtual ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    static Image* FromStream(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);

    UINT GetWidth();
    UINT GetHeight();
    Status GetLastStatus();

    // The decoded pixels: a cairo ARGB32 surface (premultiplied), null when not decoded.
    void* GetNativeSurface() const;

protected:
    Image(INT width, INT height);
    std::unique_ptr<ImageData> m_data;
    Status m_lastStatus;
};

class Bitmap : public Image {
public:
    explicit Bitmap(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
    Bitmap(INT width, INT height, PixelFormat format = PixelFormat32bppARGB);
    static Bitmap* FromStream(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
};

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
    void* m_cr; // cairo_t
    InterpolationMode m_mode;
    Status m_lastStatus;
};

} // namespace Gdiplus
