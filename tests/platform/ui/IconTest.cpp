// Icons and cursors from a mask and a colour bitmap (what GetIconInfo hands back and who owns
// it, what a cursor shows), and cursors from a module's resources; handles of every kind that
// name nothing once their object is gone.
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"
#include "platform/sync/Threads.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/IconErrors.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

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

// Cursors of the program's own resources: group 201 holds a 32 x 32 image (red, its four left
// columns see-through, hot spot 4,28) and a 48 x 48 one (blue, hot spot 24,24).
namespace cursors {

std::vector<BYTE> CursorImage(int side, uint32_t bgra, int clearColumns, WORD hotX, WORD hotY)
{
    std::vector<BYTE> out;
    auto put = [&out](uint32_t v, int n) {
        for (int k = 0; k < n; ++k)
            out.push_back(static_cast<BYTE>(v >> (8 * k)));
    };
    put(hotX, 2);
    put(hotY, 2);
    put(40, 4);
    put(static_cast<uint32_t>(side), 4);
    put(static_cast<uint32_t>(2 * side), 4);
    put(1, 2);
    put(32, 2);
    for (int k = 0; k < 6; ++k)
        put(0, 4);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            put(x < clearColumns ? 0 : bgra, 4);
    out.insert(out.end(), static_cast<size_t>(side) * ((side + 31) / 32) * 4, 0); // AND mask
    return out;
}

// Pixels as the DIB stores them: blue, green, red, alpha.
const std::vector<BYTE> kSmall = CursorImage(32, 0xFFFF0000u, 4, 4, 28);  // red
const std::vector<BYTE> kLarge = CursorImage(48, 0xFF0000FFu, 0, 24, 24); // blue

std::vector<BYTE> Group()
{
    std::vector<BYTE> g = {0, 0, 2, 0, 2, 0};
    const struct {
        int side;
        size_t bytes;
        BYTE id;
    } entries[] = {{32, kSmall.size(), 1}, {48, kLarge.size(), 2}};
    for (const auto& e : entries) {
        const BYTE entry[14] = {static_cast<BYTE>(e.side),
                                0,
                                static_cast<BYTE>(2 * e.side),
                                0,
                                1,
                                0,
                                32,
                                0,
                                static_cast<BYTE>(e.bytes),
                                static_cast<BYTE>(e.bytes >> 8),
                                static_cast<BYTE>(e.bytes >> 16),
                                0,
                                e.id,
                                0};
        g.insert(g.end(), entry, entry + 14);
    }
    return g;
}
const std::vector<BYTE> kGroup = Group();

const RESOURCE_DATA_ENTRY kCursorResources[] = {
    {RT_CURSOR, 1, 0, kSmall.data(), static_cast<DWORD>(kSmall.size())},
    {RT_CURSOR, 2, 0, kLarge.data(), static_cast<DWORD>(kLarge.size())},
    {RT_GROUP_CURSOR, 201, 0, kGroup.data(), static_cast<DWORD>(kGroup.size())},
};
const ResourceRegistration kRegistration(nullptr, 0, kCursorResources, 3);

struct Picture {
    std::vector<uint32_t> argb;
    SIZE size{};
    POINT hot{};
    uint32_t At(int x, int y) const { return argb[static_cast<size_t>(y) * size.cx + x]; }
};

Picture PictureOf(HCURSOR h)
{
    Picture p;
    EXPECT_TRUE(GetCursorPicture(h, &p.argb, &p.size, &p.hot));
    return p;
}

// A square picture: its side, hot spot, colour in the middle and whether its left edge is
// see-through.
void ExpectPicture(HCURSOR cursor, LONG side, LONG hotX, LONG hotY, uint32_t middle, bool clearLeft)
{
    const Picture p = PictureOf(cursor);
    EXPECT_EQ(p.size.cx, side);
    EXPECT_EQ(p.size.cy, side);
    EXPECT_EQ(p.hot.x, hotX);
    EXPECT_EQ(p.hot.y, hotY);
    EXPECT_EQ(p.At(side / 2, side / 2), middle);
    EXPECT_EQ(p.At(0, side / 2) == 0, clearLeft);
}

TEST(CursorTest, ResourceCursorsTheNearestImageScaledWithItsHotSpot)
{
    HINSTANCE self = ZelvaneThisModule();
    HCURSOR shared = LoadCursorW(self, MAKEINTRESOURCEW(201));
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(LoadCursorW(self, MAKEINTRESOURCEW(201)), shared);
    const struct {
        const char* name;
        int cx;
        HCURSOR cursor;
        LONG side, hotX, hotY;
        uint32_t middle; // premultiplied ARGB at the centre
        bool clearLeft;  // the small image's see-through columns
    } cases[] = {
        {"LoadCursorW: the system's size", 0, shared, 32, 4, 28, 0xFFFF0000u, true},
        {"32 asked: the small image as it is", 32,
         static_cast<HCURSOR>(LoadImageW(self, MAKEINTRESOURCEW(201), IMAGE_CURSOR, 32, 32, 0)), 32,
         4, 28, 0xFFFF0000u, true},
        {"30 asked: the small image shrunk", 30,
         static_cast<HCURSOR>(LoadImageW(self, MAKEINTRESOURCEW(201), IMAGE_CURSOR, 30, 30, 0)), 30,
         3, 26, 0xFFFF0000u, true},
        {"100 asked: the large image grown", 100,
         static_cast<HCURSOR>(LoadImageW(self, MAKEINTRESOURCEW(201), IMAGE_CURSOR, 100, 100, 0)),
         100, 50, 50, 0xFF0000FFu, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.cursor, nullptr);
        ExpectPicture(c.cursor, c.side, c.hotX, c.hotY, c.middle, c.clearLeft);
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(c.cursor, &info));
        EXPECT_FALSE(info.fIcon);
        DeleteObject(info.hbmMask);
        DeleteObject(info.hbmColor);
        if (c.cursor != shared) {
            EXPECT_TRUE(DestroyCursor(c.cursor));
            std::vector<uint32_t> argb;
            SIZE size;
            POINT hot;
            EXPECT_FALSE(GetCursorPicture(c.cursor, &argb, &size, &hot));
        }
    }
    // A shared cursor outlives DestroyCursor; a missing one is not made.
    EXPECT_TRUE(DestroyCursor(shared));
    EXPECT_EQ(PictureOf(shared).size.cx, 32);
    SetLastError(0);
    EXPECT_EQ(LoadCursorW(self, MAKEINTRESOURCEW(202)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(LoadCursorW(nullptr, IDC_HAND),
              reinterpret_cast<HCURSOR>(const_cast<WCHAR*>(IDC_HAND)));
}

// A cursor file compiled into the program's resources by the build (group 210): a 32 x 32 image
// (green, its four left columns see-through, hot spot 5,27) and a 48 x 48 one (magenta, hot spot
// 40,10), as icotool wrote them.
TEST(CursorTest, ACompiledCursorFileLoadsWithItsHotSpots)
{
    HINSTANCE self = ZelvaneThisModule();
    const struct {
        const char* name;
        HCURSOR cursor;
        LONG side, hotX, hotY;
        uint32_t middle;
        bool clearLeft;
    } cases[] = {
        {"LoadCursorW", LoadCursorW(self, MAKEINTRESOURCEW(210)), 32, 5, 27, 0xFF00A000u, true},
        {"48 asked",
         static_cast<HCURSOR>(LoadImageW(self, MAKEINTRESOURCEW(210), IMAGE_CURSOR, 48, 48, 0)), 48,
         40, 10, 0xFFC800C8u, false},
        {"96 asked",
         static_cast<HCURSOR>(LoadImageW(self, MAKEINTRESOURCEW(210), IMAGE_CURSOR, 96, 96, 0)), 96,
         80, 20, 0xFFC800C8u, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.cursor, nullptr);
        ExpectPicture(c.cursor, c.side, c.hotX, c.hotY, c.middle, c.clearLeft);
        if (c.cursor != LoadCursorW(self, MAKEINTRESOURCEW(210))) DestroyCursor(c.cursor);
    }
}

// Cursors made from masks: the colour where the AND mask is black, nothing where it is white
// over black, black where it is white over a colour (which would invert the screen).
TEST(CursorTest, MadeCursorsShowTheirMasks)
{
    auto bitmap = [](int w, int h, std::initializer_list<COLORREF> pixels) {
        HBITMAP b = CreateCompatibleBitmap(nullptr, w, h);
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, b);
        int k = 0;
        for (COLORREF c : pixels) {
            SetPixel(dc, k % w, k / w, c);
            ++k;
        }
        SelectObject(dc, old);
        DeleteDC(dc);
        return b;
    };
    const COLORREF white = 0xFFFFFF, black = 0, red = 0x0000FF, green = 0x00FF00, blue = 0xFF0000;
    HBITMAP mask = bitmap(4, 1, {black, black, white, white});
    HBITMAP color = bitmap(4, 1, {red, green, black, blue});
    ICONINFO coloured{FALSE, 1, 0, mask, color};
    HCURSOR made = CreateIconIndirect(&coloured);
    ASSERT_NE(made, nullptr);
    Picture p = PictureOf(made);
    EXPECT_EQ(p.argb, (std::vector<uint32_t>{0xFFFF0000u, 0xFF00FF00u, 0, 0xFF000000u}));
    EXPECT_EQ(p.hot.x, 1);
    // Without a colour bitmap the mask is twice the height: AND above, XOR below.
    HBITMAP mono = bitmap(2, 2, {white, black, black, white});
    ICONINFO monochrome{FALSE, 0, 0, mono, nullptr};
    HCURSOR plain = CreateIconIndirect(&monochrome);
    ASSERT_NE(plain, nullptr);
    p = PictureOf(plain);
    EXPECT_EQ(p.size.cy, 1);
    EXPECT_EQ(p.argb, (std::vector<uint32_t>{0, 0xFFFFFFFFu}));
    DeleteObject(mask);
    DeleteObject(color);
    DeleteObject(mono);

    // Headless, the cursor set is the one answered.
    HCURSOR before = SetCursor(made);
    EXPECT_EQ(GetCursor(), made);
    SetCursor(before);
    EXPECT_TRUE(DestroyCursor(made));
    EXPECT_TRUE(DestroyCursor(plain));
}

} // namespace cursors

namespace stale {

// A handle kept past its object's end fails every call, and destroying it again destroys
// nothing, even when a new object of its kind was made since (where the memory of the old one
// is likely to be used again).
TEST(StaleHandles, NameNothingOnceTheirObjectIsGone)
{
    const std::string folder = testing::TempDir();
    const std::u16string file = std::u16string(folder.begin(), folder.end()) + u"stale-handle";
    const std::u16string pattern = std::u16string(folder.begin(), folder.end()) + u"*";
    auto icon = [](BOOL fIcon) {
        HBITMAP mask = CreateCompatibleBitmap(nullptr, 16, 32);
        ICONINFO info{fIcon, 0, 0, mask, nullptr};
        HICON made = CreateIconIndirect(&info);
        DeleteObject(mask);
        return static_cast<void*>(made);
    };
    auto iconInfo = [](void* h) {
        ICONINFO info{};
        if (!GetIconInfo(static_cast<HICON>(h), &info)) return false;
        DeleteObject(info.hbmMask);
        return true;
    };
    struct Kind {
        const char* name;
        std::function<void*()> make;
        std::function<bool(void*)> use;
        std::function<BOOL(void*)> destroy;
        DWORD staleError; // of the second destroy; 0: not checked
    } kinds[] = {
        {"icon", [&] { return icon(TRUE); }, iconInfo,
         [](void* h) { return DestroyIcon(static_cast<HICON>(h)); }, ERROR_INVALID_CURSOR_HANDLE},
        {"cursor", [&] { return icon(FALSE); }, iconInfo,
         [](void* h) { return DestroyCursor(static_cast<HCURSOR>(h)); },
         ERROR_INVALID_CURSOR_HANDLE},
        {"bitmap", [] { return static_cast<void*>(CreateCompatibleBitmap(nullptr, 4, 4)); },
         [](void* h) { return GetObjectType(static_cast<HGDIOBJ>(h)) == OBJ_BITMAP; },
         [](void* h) { return DeleteObject(static_cast<HGDIOBJ>(h)); }, 0},
        {"memory DC", [] { return static_cast<void*>(CreateCompatibleDC(nullptr)); },
         [](void* h) { return GetObjectType(static_cast<HGDIOBJ>(h)) == OBJ_MEMDC; },
         [](void* h) { return DeleteDC(static_cast<HDC>(h)); }, 0},
        {"image list",
         [] { return static_cast<void*>(ImageList_Create(16, 16, ILC_COLOR32, 1, 1)); },
         [](void* h) {
             int cx = 0, cy = 0;
             return ImageList_GetIconSize(static_cast<HIMAGELIST>(h), &cx, &cy) != FALSE;
         },
         [](void* h) { return ImageList_Destroy(static_cast<HIMAGELIST>(h)); }, 0},
        {"event", [] { return CreateEventW(nullptr, TRUE, FALSE, nullptr); },
         [](void* h) { return SetEvent(h) != FALSE; }, CloseHandle, ERROR_INVALID_HANDLE},
        {"file",
         [&] {
             return CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
         },
         [](void* h) {
             LARGE_INTEGER size{};
             return GetFileSizeEx(h, &size) != FALSE;
         },
         CloseHandle, ERROR_INVALID_HANDLE},
        {"search",
         [&] {
             WIN32_FIND_DATAW data{};
             return FindFirstFileW(pattern.c_str(), &data);
         },
         [](void* h) {
             WIN32_FIND_DATAW data{};
             return FindNextFileW(h, &data) != FALSE || GetLastError() == ERROR_NO_MORE_FILES;
         },
         FindClose, ERROR_INVALID_HANDLE},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        void* old = k.make();
        ASSERT_NE(nullptr, old);
        ASSERT_NE(INVALID_HANDLE_VALUE, old);
        ASSERT_TRUE(k.use(old));
        ASSERT_TRUE(k.destroy(old));
        void* made = k.make();
        ASSERT_NE(nullptr, made);
        EXPECT_NE(old, made);
        EXPECT_FALSE(k.use(old));
        SetLastError(0);
        EXPECT_FALSE(k.destroy(old));
        if (k.staleError != 0) {
            EXPECT_EQ(k.staleError, GetLastError());
        }
        EXPECT_TRUE(k.use(made)) << "the stale handle's destruction reached the new object";
        EXPECT_TRUE(k.destroy(made));
    }
    unlink((folder + "stale-handle").c_str());
}

} // namespace stale
