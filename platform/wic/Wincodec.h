// The imaging component: a factory that makes decoders from streams, their frames and a format
// converter, as images from memory are decoded. The only codec is JPEG XR; the converter makes
// 32bpp BGRA (straight alpha) from the layouts that codec hands out.
#pragma once

#include "platform/com/ComApi.h"
#include "platform/ui/ObjStream.h"

using WICPixelFormatGUID = GUID;
using REFWICPixelFormatGUID = const WICPixelFormatGUID&;

struct WICRect {
    INT X;
    INT Y;
    INT Width;
    INT Height;
};

enum WICDecodeOptions : INT {
    WICDecodeMetadataCacheOnDemand = 0,
    WICDecodeMetadataCacheOnLoad = 1,
};

enum WICBitmapDitherType : INT {
    WICBitmapDitherTypeNone = 0,
    WICBitmapDitherTypeSolid = 0,
    WICBitmapDitherTypeOrdered4x4 = 1,
    WICBitmapDitherTypeOrdered8x8 = 2,
    WICBitmapDitherTypeOrdered16x16 = 3,
    WICBitmapDitherTypeSpiral4x4 = 4,
    WICBitmapDitherTypeSpiral8x8 = 5,
    WICBitmapDitherTypeDualSpiral4x4 = 6,
    WICBitmapDitherTypeDualSpiral8x8 = 7,
    WICBitmapDitherTypeErrorDiffusion = 8,
};

enum WICBitmapPaletteType : INT {
    WICBitmapPaletteTypeCustom = 0,
    WICBitmapPaletteTypeMedianCut = 1,
};

inline constexpr CLSID CLSID_WICImagingFactory = {
    0xcacaf262, 0x9370, 0x4615, {0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda, 0x4c, 0x0a}};
inline constexpr IID IID_IWICImagingFactory = {
    0xec5ec8a9, 0xc395, 0x4314, {0x9c, 0x77, 0x54, 0xd7, 0xa9, 0x35, 0xff, 0x70}};
inline constexpr IID IID_IWICBitmapDecoder = {
    0x9edde9e7, 0x8dee, 0x47ea, {0x99, 0xdf, 0xe6, 0xfa, 0xf2, 0xed, 0x44, 0xbf}};
inline constexpr IID IID_IWICBitmapSource = {
    0x00000120, 0xa8f2, 0x4877, {0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94}};
inline constexpr IID IID_IWICBitmapFrameDecode = {
    0x3b16811b, 0x6a43, 0x4ec9, {0xa8, 0x13, 0x3d, 0x93, 0x0c, 0x13, 0xb9, 0x40}};
inline constexpr IID IID_IWICFormatConverter = {
    0x00000301, 0xa8f2, 0x4877, {0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94}};

// Pixel formats: one family whose last byte tells them apart.
inline constexpr WICPixelFormatGUID WicPixelFormat(BYTE id)
{
    return {0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, id}};
}
inline constexpr WICPixelFormatGUID GUID_WICPixelFormatDontCare = WicPixelFormat(0x00);
inline constexpr WICPixelFormatGUID GUID_WICPixelFormat8bppGray = WicPixelFormat(0x08);
inline constexpr WICPixelFormatGUID GUID_WICPixelFormat24bppBGR = WicPixelFormat(0x0c);
inline constexpr WICPixelFormatGUID GUID_WICPixelFormat24bppRGB = WicPixelFormat(0x0d);
inline constexpr WICPixelFormatGUID GUID_WICPixelFormat32bppBGR = WicPixelFormat(0x0e);
inline constexpr WICPixelFormatGUID GUID_WICPixelFormat32bppBGRA = WicPixelFormat(0x0f);
inline constexpr WICPixelFormatGUID GUID_WICPixelFormat32bppPBGRA = WicPixelFormat(0x10);
inline constexpr WICPixelFormatGUID GUID_WICPixelFormat32bppRGBA = {
    0xf5c7ad2d, 0x6a8d, 0x43dd, {0xa7, 0xa8, 0xa2, 0x99, 0x35, 0x26, 0x1a, 0xe9}};

inline constexpr HRESULT WINCODEC_ERR_WRONGSTATE = ZELVANE_HR(0x88982F04);
inline constexpr HRESULT WINCODEC_ERR_VALUEOUTOFRANGE = ZELVANE_HR(0x88982F05);
inline constexpr HRESULT WINCODEC_ERR_NOTINITIALIZED = ZELVANE_HR(0x88982F0C);
inline constexpr HRESULT WINCODEC_ERR_COMPONENTNOTFOUND = ZELVANE_HR(0x88982F50);
inline constexpr HRESULT WINCODEC_ERR_BADIMAGE = ZELVANE_HR(0x88982F60);
inline constexpr HRESULT WINCODEC_ERR_BADHEADER = ZELVANE_HR(0x88982F61);
inline constexpr HRESULT WINCODEC_ERR_FRAMEMISSING = ZELVANE_HR(0x88982F62);
inline constexpr HRESULT WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT = ZELVANE_HR(0x88982F80);
inline constexpr HRESULT WINCODEC_ERR_STREAMREAD = ZELVANE_HR(0x88982F72);
inline constexpr HRESULT WINCODEC_ERR_IMAGESIZEOUTOFRANGE = ZELVANE_HR(0x88982F8A);

// Palettes are not made here; the type is named so the calls keep their shape.
struct IWICPalette : IUnknown {};

struct IWICBitmapSource : IUnknown {
    virtual HRESULT GetSize(UINT* puiWidth, UINT* puiHeight) = 0;
    virtual HRESULT GetPixelFormat(WICPixelFormatGUID* pPixelFormat) = 0;
    virtual HRESULT GetResolution(double* pDpiX, double* pDpiY) = 0;
    virtual HRESULT CopyPalette(IWICPalette* pIPalette) = 0;
    // A null rectangle is the whole image. The buffer must hold cbStride × (rows − 1) plus one
    // row of the rectangle; an image above 2^31 − 1 bytes is refused.
    virtual HRESULT CopyPixels(const WICRect* prc, UINT cbStride, UINT cbBufferSize,
                               BYTE* pbBuffer) = 0;
};

struct IWICBitmapFrameDecode : IWICBitmapSource {};

struct IWICFormatConverter : IWICBitmapSource {
    virtual HRESULT Initialize(IWICBitmapSource* pISource, REFWICPixelFormatGUID dstFormat,
                               WICBitmapDitherType dither, IWICPalette* pIPalette,
                               double alphaThresholdPercent,
                               WICBitmapPaletteType paletteTranslate) = 0;
    virtual HRESULT CanConvert(REFWICPixelFormatGUID srcPixelFormat,
                               REFWICPixelFormatGUID dstPixelFormat, BOOL* pfCanConvert) = 0;
};

struct IWICBitmapDecoder : IUnknown {
    virtual HRESULT GetFrameCount(UINT* pCount) = 0;
    virtual HRESULT GetFrame(UINT index, IWICBitmapFrameDecode** ppIBitmapFrame) = 0;
};

struct IWICImagingFactory : IUnknown {
    // The stream is read whole at once (at most 2^31 − 1 bytes); the decoder keeps no reference
    // to it.
    virtual HRESULT CreateDecoderFromStream(IStream* pIStream, const GUID* pguidVendor,
                                            WICDecodeOptions metadataOptions,
                                            IWICBitmapDecoder** ppIDecoder) = 0;
    virtual HRESULT CreateFormatConverter(IWICFormatConverter** ppIFormatConverter) = 0;
};
