// A GDI+ session around each test, and the pixels of bitmaps as tests compare them.
#pragma once

#include "platform/ui/GdiPlus.h"
#include "tests/support/CommandRun.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

class GdiPlusFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        Gdiplus::GdiplusStartupInput in;
        ASSERT_EQ(Gdiplus::GdiplusStartup(&m_token, &in, nullptr), Gdiplus::Ok);
    }
    void TearDown() override { Gdiplus::GdiplusShutdown(m_token); }
    ULONG_PTR m_token = 0;
};

// The pixels as 4-byte values in a 32-bit format (BGRA for ARGB), read through LockBits.
inline std::string LockedPixels(Gdiplus::Bitmap& bitmap,
                                Gdiplus::PixelFormat format = Gdiplus::PixelFormat32bppARGB)
{
    Gdiplus::BitmapData data{};
    if (bitmap.LockBits(nullptr, Gdiplus::ImageLockModeRead, format, &data) != Gdiplus::Ok)
        return {};
    std::string out;
    for (UINT y = 0; y < data.Height; ++y)
        out.append(static_cast<const char*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride,
                   data.Width * 4);
    bitmap.UnlockBits(&data);
    return out;
}

// ImageMagick's reading of a file (rows in display order) as BGRA bytes.
inline std::string MagickBgra(const std::string& file)
{
    std::string rgba =
        RunCommandLine("convert '" + file + "' -auto-orient -depth 8 rgba:- 2>/dev/null").out;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
        std::swap(rgba[i], rgba[i + 2]);
    return rgba;
}

// The largest difference of two BGRA pixel strings (256 when they differ in size); the colour
// of a pixel transparent in both does not count.
inline int MaxPixelDifference(const std::string& a, const std::string& b)
{
    if (a.size() != b.size() || a.empty()) return 256;
    int worst = 0;
    for (size_t i = 0; i + 3 < a.size(); i += 4) {
        const bool invisible = a[i + 3] == 0 && b[i + 3] == 0;
        for (size_t k = invisible ? 3 : 0; k < 4; ++k)
            worst = std::max(worst, std::abs(static_cast<unsigned char>(a[i + k]) -
                                             static_cast<unsigned char>(b[i + k])));
    }
    return worst;
}
