// Icons from a mask and a colour bitmap: what GetIconInfo hands back and who owns it.
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

#include <gtest/gtest.h>

namespace {

SIZE SizeOf(HBITMAP bitmap)
{
    BITMAP bm{};
    if (GetObjectW(bitmap, sizeof bm, &bm) != sizeof bm) return SIZE{-1, -1};
    return SIZE{bm.bmWidth, bm.bmHeight};
}

TEST(IconTest, GetIconInfoHandsOutCopiesOfTheBitmaps)
{
    HBITMAP mask = CreateCompatibleBitmap(nullptr, 32, 64);
    HBITMAP color = CreateCompatibleBitmap(nullptr, 16, 16);
    HBITMAP smallMask = CreateCompatibleBitmap(nullptr, 16, 16);
    ICONINFO maskOnly{TRUE, 0, 0, mask, nullptr};
    ICONINFO coloured{FALSE, 3, 4, smallMask, color};
    HICON a = CreateIconIndirect(&maskOnly);
    HICON b = CreateIconIndirect(&coloured);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The icons keep their own copies.
    DeleteObject(mask);
    DeleteObject(color);
    DeleteObject(smallMask);

    struct Case {
        HICON icon;
        SIZE mask;
        bool hasColor;
        BOOL fIcon;
        DWORD hotX;
    } cases[] = {{a, {32, 64}, false, TRUE, 0}, {b, {16, 16}, true, FALSE, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask.cy);
        for (int round = 0; round < 2; ++round) { // the copies handed out are the caller's
            ICONINFO info{};
            ASSERT_TRUE(GetIconInfo(c.icon, &info));
            EXPECT_EQ(info.fIcon, c.fIcon);
            EXPECT_EQ(info.xHotspot, c.hotX);
            const SIZE got = SizeOf(info.hbmMask);
            EXPECT_EQ(got.cx, c.mask.cx);
            EXPECT_EQ(got.cy, c.mask.cy);
            EXPECT_EQ(info.hbmColor != nullptr, c.hasColor);
            EXPECT_TRUE(DeleteObject(info.hbmMask));
            if (info.hbmColor != nullptr) {
                EXPECT_TRUE(DeleteObject(info.hbmColor));
            }
        }
    }
    EXPECT_TRUE(DestroyIcon(a));
    EXPECT_TRUE(DestroyIcon(b));
    ICONINFO info{};
    EXPECT_FALSE(GetIconInfo(a, &info));
    ICONINFO noMask{TRUE, 0, 0, nullptr, nullptr};
    EXPECT_EQ(CreateIconIndirect(&noMask), nullptr);
    EXPECT_FALSE(GetIconInfo(nullptr, &info));
}

} // namespace
