// The smart-key controls' bitmap 1 and icon 1 as a container finds them in the loaded library,
// laid out as a resource compiler lays out the .bmp and .ico files they were made from.
#include "platform/core/StringConv.h"
#include "platform/loader/LibLoader.h"
#include "platform/resources/Resources.h"
#include "tests/support/FileContents.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

struct ControlImages {
    // The library is loaded by this path as it stands, while the two image paths are relative to
    // ZELVANE_SOURCE_DIR.
    const char* library;
    const char* bitmap;
    const char* icon;
};

const ControlImages kControls[] = {
    {ZELVANE_UNLOCK_CONTROL, "keyutil/unlock/res/VELM_Dravon_Unlock.bmp",
     "keyutil/unlock/res/VELM_Dravon_Unlock.ico"},
    {ZELVANE_NUMIS_CONTROL, "keyutil/numis/res/Numis.bmp", "keyutil/numis/res/Numis.ico"},
};

// A bitmap resource omits this file header and starts at the info header.
constexpr size_t kBitmapFileHeader = 14;
constexpr size_t kIconDirectory = 6;
// File and resource entries share these 12 bytes. After them the file has a 4-byte offset, making
// 16, and the resource a 2-byte icon id, making 14.
constexpr size_t kIconEntryFormats = 12; // sizes, colours, planes, bits, bytes
constexpr size_t kIconEntry = 16;

std::string Source(const char* relative)
{
    return ReadFile(std::string(std::getenv("ZELVANE_SOURCE_DIR")) + "/" + relative);
}

// Returns a copy that outlives FreeLibrary, or "" when the resource does not exist.
std::string Resource(HMODULE module, LPCWSTR type, UINT id)
{
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), type);
    if (found == nullptr) return {};
    const void* data = LockResource(LoadResource(module, found));
    return std::string(static_cast<const char*>(data), SizeofResource(module, found));
}

// Copies bytes as they lie, so it needs a little-endian machine, and at + 4 must not pass the end
// of the string.
uint32_t Le32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, s.data() + at, sizeof v);
    return v;
}

TEST(KeyControlImages, BitmapAndIconOneAreTheirFiles)
{
    for (const ControlImages& c : kControls) {
        SCOPED_TRACE(c.library);
        const std::u16string path = Utf8ToUtf16String(c.library);
        HMODULE module = LoadLibraryW(path.c_str());
        ASSERT_NE(module, nullptr);

        const std::string bmp = Source(c.bitmap);
        ASSERT_GT(bmp.size(), kBitmapFileHeader + 40);
        const std::string bitmap = Resource(module, RT_BITMAP, 1);
        EXPECT_EQ(bitmap, bmp.substr(kBitmapFileHeader));
        EXPECT_EQ(Le32(bitmap, 0), 40u); // a BITMAPINFOHEADER
        EXPECT_EQ(Le32(bitmap, 4), 16u); // a toolbox picture: 16 by 15
        EXPECT_EQ(Le32(bitmap, 8), 15u);

        const std::string ico = Source(c.icon);
        ASSERT_GT(ico.size(), kIconDirectory + kIconEntry);
        const std::string group = Resource(module, RT_GROUP_ICON, 1);
        // 6 + 12 + 2 = 20 bytes, a group with exactly one image.
        ASSERT_EQ(group.size(), kIconDirectory + kIconEntryFormats + 2);
        EXPECT_EQ(group.substr(0, kIconDirectory + kIconEntryFormats),
                  ico.substr(0, kIconDirectory + kIconEntryFormats));
        // The id 1, low byte first, names the RT_ICON resource fetched below.
        EXPECT_EQ(group.substr(kIconDirectory + kIconEntryFormats), std::string("\1\0", 2));
        // The image's byte count is at 6 + 8 = 14 in the file and its offset at 6 + 12 = 18.
        const uint32_t bytes = Le32(ico, kIconDirectory + 8);
        const uint32_t offset = Le32(ico, kIconDirectory + kIconEntryFormats);
        EXPECT_EQ(Resource(module, RT_ICON, 1), ico.substr(offset, bytes));

        // No second bitmap may exist.
        EXPECT_EQ(Resource(module, RT_BITMAP, 2), "");
        FreeLibrary(module);
    }
}

} // namespace
