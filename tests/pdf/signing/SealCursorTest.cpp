// The seal cursor headless: the flattening onto white and the see-through masks read back from
// the bitmaps, the size and hot spot at a zoom, the copied masks at a factor of exactly 1, the
// resource cursor of a window without a seal, and the destruction of the cursor before.
#include "pdf/signing/SealCursor.h"

#include "platform/ui/Automation.h"
#include "tests/pdf/control/RgbaPng.h"
#include "tests/support/GdiPlusFixture.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// The pixels of a bitmap as 0x00RRGGBB, rows top first.
std::vector<DWORD> Pixels(HBITMAP hbm, LONG* pnWidth = nullptr, LONG* pnHeight = nullptr)
{
    BITMAP bm{};
    if (GetObjectW(hbm, sizeof bm, &bm) == 0) return {};
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = bm.bmWidth;
    bi.bmiHeader.biHeight = -bm.bmHeight;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    std::vector<DWORD> px(static_cast<size_t>(bm.bmWidth) * bm.bmHeight);
    HDC hdc = GetDC(nullptr);
    GetDIBits(hdc, hbm, 0, static_cast<UINT>(bm.bmHeight), px.data(), &bi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, hdc);
    for (DWORD& p : px)
        p &= 0xFFFFFF;
    if (pnWidth != nullptr) *pnWidth = bm.bmWidth;
    if (pnHeight != nullptr) *pnHeight = bm.bmHeight;
    return px;
}

struct Shape {
    LONG width = 0, height = 0;
    DWORD hotX = 0, hotY = 0;
    std::vector<DWORD> andMask, xorMask;
};

Shape ShapeOf(HCURSOR hCursor)
{
    Shape s;
    ICONINFO info{};
    if (!GetIconInfo(hCursor, &info)) return s;
    s.hotX = info.xHotspot;
    s.hotY = info.yHotspot;
    s.andMask = Pixels(info.hbmMask, &s.width, &s.height);
    s.xorMask = Pixels(info.hbmColor);
    DeleteObject(info.hbmMask);
    DeleteObject(info.hbmColor);
    return s;
}

std::unique_ptr<CursorInfo> Record(const std::vector<unsigned char>& png)
{
    CursorInfo* p = nullptr;
    EXPECT_EQ(VELM_OK, CreateCursorInfo(png.data(), static_cast<UINT>(png.size()), &p));
    return std::unique_ptr<CursorInfo>(p);
}

// The control runs with GDI+ started; so do these tests.
class SealCursor : public GdiPlusFixture {};

} // namespace

TEST_F(SealCursor, FlattenedOntoWhiteWithPaleColoursSeeThrough)
{
    // Half-transparent red, transparent, pale grey, and cyan-ish with one channel below 206.
    const auto png = RgbaPng(4, 1, {0x80FF0000, 0x00000000, 0xFFE6E6E6, 0xFFC8FFFF});
    auto info = Record(png);
    ASSERT_NE(nullptr, info);
    EXPECT_FLOAT_EQ(96.0f, info->resolution);
    EXPECT_EQ((std::vector<DWORD>{0xFF7F7F, 0xFFFFFF, 0xE6E6E6, 0xC8FFFF}), Pixels(info->hbmColor));
    EXPECT_EQ((std::vector<DWORD>{0, 0xFFFFFF, 0xFFFFFF, 0}), Pixels(info->hbmAnd));
    EXPECT_EQ((std::vector<DWORD>{0xFF7F7F, 0, 0, 0xC8FFFF}), Pixels(info->hbmXor));

    // The cursor made of them shows the visible pixels and nothing of the others.
    HCURSOR hCursor = nullptr;
    ASSERT_EQ(VELM_OK, CreateCursorByZoom(info.get(), 1.0, &hCursor));
    std::vector<uint32_t> argb;
    SIZE size{};
    POINT hot{};
    ASSERT_TRUE(GetCursorPicture(hCursor, &argb, &size, &hot));
    ASSERT_EQ(4u, argb.size());
    EXPECT_EQ(0xFFFF7F7Fu, argb[0]);
    EXPECT_EQ(0u, argb[1] >> 24);
    EXPECT_EQ(0u, argb[2] >> 24);
    EXPECT_EQ(0xFFC8FFFFu, argb[3]);
    EXPECT_EQ(hCursor, CurrentSealCursor());
    WindowInfo none(nullptr);
    UpdateSealCursor(&none); // back to the resource cursor; the one above is destroyed
}

TEST_F(SealCursor, ShrunkAtTheZoomWithMasksOfTheShrunkImage)
{
    // 300 x 300 at 96 dpi and real zoom 1.0: factor 0.75. Fine stripes, so that masks made of
    // the shrunk picture differ from shrunk masks.
    std::vector<uint32_t> px(300 * 300);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 300; ++x)
            px[y * 300 + x] = x < 150 ? 0xFFE6E6E6 : (x % 2 == 0 ? 0xFF000000 : 0xFFFFFFFF);
    WindowInfo win(nullptr);
    win.cursorInfo = Record(RgbaPng(300, 300, px)).release();
    const auto* info = static_cast<CursorInfo*>(win.cursorInfo);
    UpdateSealCursor(&win);
    const Shape s = ShapeOf(CurrentSealCursor());
    EXPECT_EQ(225, s.width);
    EXPECT_EQ(225, s.height);
    EXPECT_EQ(112u, s.hotX);
    EXPECT_EQ(112u, s.hotY);

    HBITMAP shrunk = nullptr, andMask = nullptr, xorMask = nullptr;
    ASSERT_EQ(VELM_OK, ZoomBitmap(info->hbmColor, 0.75, &shrunk));
    ASSERT_EQ(VELM_OK, GetMaskBitmaps(shrunk, &andMask, &xorMask));
    EXPECT_EQ(Pixels(andMask), s.andMask);
    EXPECT_EQ(Pixels(xorMask), s.xorMask);
    // The pale half is see-through in the cursor.
    EXPECT_EQ(0xFFFFFFu, s.andMask[10 * 225 + 10]);
    for (HBITMAP h : {shrunk, andMask, xorMask})
        DeleteObject(h);
}

TEST_F(SealCursor, AFactorOfOneCopiesTheMasks)
{
    std::vector<uint32_t> px(30 * 20);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = i % 3 == 0 ? 0xFF102030 : (i % 3 == 1 ? 0xFFF0F0F0 : 0x40FF0000);
    auto info = Record(RgbaPng(30, 20, px));
    ASSERT_NE(nullptr, info);
    HCURSOR hCursor = nullptr;
    ASSERT_EQ(VELM_OK, CreateCursorByZoom(info.get(), 1.0, &hCursor));
    const Shape s = ShapeOf(hCursor);
    EXPECT_EQ(30, s.width);
    EXPECT_EQ(20, s.height);
    EXPECT_EQ(15u, s.hotX);
    EXPECT_EQ(10u, s.hotY);
    EXPECT_EQ(Pixels(info->hbmAnd), s.andMask);
    EXPECT_EQ(Pixels(info->hbmXor), s.xorMask);
    // Twice the size: the masks stretched, not made anew.
    ASSERT_EQ(VELM_OK, CreateCursorByZoom(info.get(), 2.0, &hCursor));
    EXPECT_EQ(60, ShapeOf(hCursor).width);
    WindowInfo none(nullptr);
    UpdateSealCursor(&none);
}

TEST_F(SealCursor, WithoutASealTheResourceCursorAndEveryRebuildDestroysTheOneBefore)
{
    WindowInfo win(nullptr);
    UpdateSealCursor(&win);
    HCURSOR resource = CurrentSealCursor();
    ASSERT_NE(nullptr, resource);
    Shape s = ShapeOf(resource);
    EXPECT_EQ(100, s.width);
    EXPECT_EQ(50u, s.hotX);
    EXPECT_EQ(50u, s.hotY);

    win.cursorInfo = Record(PlainPng(40, 40, 0xFF0000FF)).release();
    UpdateSealCursor(&win);
    HCURSOR seal = CurrentSealCursor();
    ASSERT_NE(nullptr, seal);
    EXPECT_EQ(30, ShapeOf(seal).width); // 40 px at 96 dpi and zoom 1
    ICONINFO gone{};
    EXPECT_FALSE(GetIconInfo(resource, &gone));

    // A seal too large for a cursor: the build fails, the resource cursor stands in, and the
    // seal cursor before is gone all the same.
    static_cast<CursorInfo*>(win.cursorInfo)->resolution = 0.01f;
    UpdateSealCursor(&win);
    EXPECT_FALSE(GetIconInfo(seal, &gone));
    ASSERT_NE(nullptr, CurrentSealCursor());
    EXPECT_EQ(100, ShapeOf(CurrentSealCursor()).width);

    // GetSignatureCursor shows the current one.
    GetSignatureCursor(&win);
    EXPECT_EQ(CurrentSealCursor(), GetCursor());
}

TEST_F(SealCursor, BytesThatAreNoImageMakeNoRecord)
{
    const BYTE junk[] = "certainly not an image";
    CursorInfo* info = reinterpret_cast<CursorInfo*>(1);
    EXPECT_EQ(static_cast<ErrorCode>(0x8007054F), CreateCursorInfo(junk, sizeof junk, &info));
    EXPECT_EQ(nullptr, info);
    EXPECT_EQ(static_cast<ErrorCode>(0x8007054F), CreateCursorInfo(junk, 0, &info));
    FreeCursorInfo(&info); // nothing for none
    // Wider than any cursor: refused before its pixels are read.
    const auto wide = PlainPng(4097, 1, 0xFF000000);
    EXPECT_EQ(static_cast<ErrorCode>(0x8007054F),
              CreateCursorInfo(wide.data(), static_cast<UINT>(wide.size()), &info));
    EXPECT_EQ(nullptr, info);
    auto png = PlainPng(8, 8, 0xFF00FF00);
    ASSERT_EQ(VELM_OK, CreateCursorInfo(png.data(), static_cast<UINT>(png.size()), &info));
    FreeCursorInfo(&info);
    EXPECT_EQ(nullptr, info);
}
