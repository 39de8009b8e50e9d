// The .pdf association read back from the registry layer, the portable-mode answer and the
// data folder, each under a fresh state root.
#include "pdf/base/AppTools.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "platform/registry/Registry.h"
#include "platform/ui/Automation.h"
#include "platform/ui/WinGdi.h"
#include "tests/pdf/base/HeapText.h"
#include "tests/support/RegistryText.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

// Turns a registry value into a string the checks can compare. A value that isn't there reads as
// "<null>", while one that exists but is empty reads as "", and the tests below rely on that
// difference.
std::u16string Reg(HKEY root, const char16_t* key, const char16_t* name)
{
    return Take(ReadRegStr(root, key, name));
}

constexpr const char16_t* kUninstall =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PalisorPDF.Zozizuvi";
// A Progid here that names another program outranks the classes: the association test expects the
// answer "not associated" even when each class entry is the program's own.
constexpr const char16_t* kChoice =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.pdf\\UserChoice";

// Gives each test its own state root and fresh preferences. m_home has to stay declared before
// m_root, because members are initialised in that order and m_root takes its path from m_home.
// Destruction runs backwards, so the setting goes before the folder does.
class AppToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drops whatever an earlier test left, so that CreateGlobalPrefs starts from nothing. The
        // policy is put back here and not in TearDown, so a test may leave it narrowed.
        DeleteGlobalPrefs();
        CreateGlobalPrefs();
        gPolicyRestrictions = Perm_All;
        gPluginMode = false;
    }
    void TearDown() override
    {
        DeleteGlobalPrefs();
        gPluginMode = false;
    }
    TempDir m_home;
    ScopedSetting m_root{"ZELVANE_HOME", m_home.Path().c_str()};
};

TEST_F(AppToolsTest, DataFolderOfAnInstalledCopyIsTheUsersAlone)
{
    const std::u16string exe = Take(GetExePath());
    // Installed where the Uninstall key says.
    SetRegText(HKEY_CURRENT_USER, kUninstall, u"InstallLocation", Take(path::GetDir(exe.c_str())));
    // DetectPortableMode looks afresh on each call, as the next test shows by getting both answers
    // in one run. IsRunningInPortableMode can hold an answer settled earlier in the process, and
    // then the path expected below would not apply, hence the skip.
    EXPECT_FALSE(DetectPortableMode());
    if (IsRunningInPortableMode()) GTEST_SKIP() << "portable mode was decided before";
    const std::u16string settings = Take(GetAppDataPath(kSettingsFileName));
    const std::string dir = Utf16ToUtf8String(Take(path::GetDir(settings.c_str())).c_str());
    EXPECT_EQ(m_home.Path() + "/AppDataLow/PalisorPDF.Zozizuvi", dir);
    struct stat st {};
    // The test never makes this folder, so it must exist by the time the path has been handed out.
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    // The mask drops the file type bits and leaves the permissions: 0700 means the owner may do
    // everything, group and others nothing.
    EXPECT_EQ(0700u, st.st_mode & 0777);
    EXPECT_EQ(u"<null>", Take(GetAppDataPath(nullptr)));
}

TEST_F(AppToolsTest, PortableUnlessInstalled)
{
    const std::u16string exe = Take(GetExePath());
    // The build tree is under no program folder.
    EXPECT_TRUE(DetectPortableMode());
    // This value starts with the program's full path and then goes on, so a comparison of the
    // leading characters alone would wrongly take it for an installed copy.
    SetRegText(HKEY_LOCAL_MACHINE, kUninstall, u"InstallLocation", exe + u".exe");
    EXPECT_TRUE(DetectPortableMode()); // another file
    // The folder is now right, this time in HKEY_LOCAL_MACHINE. The test before wrote it to
    // HKEY_CURRENT_USER, so between them both roots are shown to count.
    SetRegText(HKEY_LOCAL_MACHINE, kUninstall, u"InstallLocation", Take(path::GetDir(exe.c_str())));
    EXPECT_FALSE(DetectPortableMode());
}

TEST_F(AppToolsTest, AssociationWrittenAndReadBack)
{
    const std::u16string exe = Take(GetExePath());
    // A null name means the key's default value, which for an extension key names the class that
    // opens it.
    SetRegText(HKEY_CURRENT_USER, u"Software\\Classes\\.pdf", nullptr, u"Other.Reader");
    EXPECT_FALSE(IsExeAssociatedWithPdfExtension());

    // Plug-in mode (the host is a browser) and a policy without RegistryAccess write nothing.
    gPluginMode = true;
    AssociateWithPdfFiles();
    gPluginMode = false;
    // Clears a single bit and keeps the other permissions, so a refusal can only come from the
    // missing RegistryAccess.
    gPolicyRestrictions = Perm_All & ~static_cast<uint32_t>(Perm_RegistryAccess);
    AssociateWithPdfFiles();
    EXPECT_EQ(u"Other.Reader", Reg(HKEY_CURRENT_USER, u"Software\\Classes\\.pdf", nullptr));
    EXPECT_EQ(u"<null>", Reg(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.pdf", nullptr));
    EXPECT_EQ(u"<null>", Take(gGlobalPrefs->AssociatedExtensions));
    // Take was handed the field's own pointer, so the field is emptied and keeps no pointer that
    // Take has had. The later check reads through W, as that text has to stay in the preferences.
    gGlobalPrefs->AssociatedExtensions = nullptr;

    gPolicyRestrictions = Perm_All;
    // Puts a foreign choice in the way, so the call has to remove it as well as write the classes.
    SetRegText(HKEY_CURRENT_USER, kChoice, u"Progid", u"Other.Reader");
    AssociateWithPdfFiles();
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        EXPECT_EQ(u"PalisorPDF.Zozizuvi", Reg(root, u"Software\\Classes\\.pdf", nullptr));
        // The quotes keep a path with blanks in one piece. The shell puts the document in place of
        // %1 and further arguments in place of %*.
        EXPECT_EQ(
            u"\"" + exe + u"\" \"%1\" %*",
            Reg(root, u"Software\\Classes\\PalisorPDF.Zozizuvi\\shell\\open\\command", nullptr));
        // For the printto verb the shell passes the document as %1 and the printer as %2, so the
        // order is turned round here to put the printer straight after -print-to.
        EXPECT_EQ(
            u"\"" + exe + u"\" -print-to \"%2\" \"%1\"",
            Reg(root, u"Software\\Classes\\PalisorPDF.Zozizuvi\\shell\\printto\\command", nullptr));
        // The default value of the shell key names the verb a double click runs.
        EXPECT_EQ(u"open", Reg(root, u"Software\\Classes\\PalisorPDF.Zozizuvi\\shell", nullptr));
        EXPECT_EQ(exe + u",1",
                  Reg(root, u"Software\\Classes\\PalisorPDF.Zozizuvi\\DefaultIcon", nullptr));
        // Under OpenWithProgids the value's name carries the information. The empty text proves
        // that the value exists, since a missing one would read "<null>".
        EXPECT_EQ(u"",
                  Reg(root, u"Software\\Classes\\.pdf\\OpenWithProgids", u"PalisorPDF.Zozizuvi"));
    }
    // The owner displaced from the .pdf class is kept under the program's own class. It is still
    // the text set at the start, because the two refused calls changed nothing.
    EXPECT_EQ(u"Other.Reader",
              Reg(HKEY_CURRENT_USER, u"Software\\Classes\\PalisorPDF.Zozizuvi", u"previous.pdf"));
    EXPECT_EQ(u"<null>", Reg(HKEY_CURRENT_USER, kChoice, u"Progid")); // the key is gone
    EXPECT_EQ(u".pdf", W(gGlobalPrefs->AssociatedExtensions));
    EXPECT_TRUE(IsExeAssociatedWithPdfExtension());

    // Another program's choice wins whatever the classes say.
    SetRegText(HKEY_CURRENT_USER, kChoice, u"Progid", u"Other.Reader");
    EXPECT_FALSE(IsExeAssociatedWithPdfExtension());
}

// The About rows: right texts in one column, left texts right-aligned against it, rows one
// line height and 6 pixels apart below the title block, the whole centred in the client area
// and as large wherever it is centred.
TEST(AboutLayout, RowsAreAlignedAndCentred)
{
    HDC hdc = CreateCompatibleDC(nullptr);
    const SIZE logo = MeasureLogo(hdc);
    EXPECT_GT(logo.cx, logo.cy);
    // The second area is larger and doesn't start at 0,0, so a layout that forgot to add the
    // client's origin would pass the first round and fail here.
    const RECT clients[] = {{0, 0, 800, 600}, {100, 50, 1300, 950}};
    SIZE first{};
    for (const RECT& client : clients) {
        SCOPED_TRACE(client.left);
        const RECT c = LayoutAboutRows(hdc, client);
        const SIZE size{c.right - c.left, c.bottom - c.top};
        if (first.cx == 0) first = size;
        EXPECT_EQ(size.cx, first.cx);
        EXPECT_EQ(size.cy, first.cy);
        // A spare odd pixel can't be halved: content 301 wide in 800 leaves 249 on one side and
        // 250 on the other, which the tolerance of 1 allows.
        EXPECT_LE(std::abs((c.left - client.left) - (client.right - c.right)), 1);
        EXPECT_LE(std::abs((c.top - client.top) - (client.bottom - c.bottom)), 1);
        EXPECT_GE(size.cx, logo.cx + 24);
        // LayoutAboutRows fills this shared table, so it holds the positions for the current
        // client only after the call above.
        const AboutLayoutInfo* rows = gAboutLayoutInfo;
        // The line height is worked out from the first two rows: tops 22 apart give 22 - 6 = 16.
        const int lineHeight = rows[1].rightPos.top - rows[0].rightPos.top - 6;
        EXPECT_EQ(rows[0].rightPos.top, c.top + logo.cy + 4);
        EXPECT_EQ(size.cy, logo.cy + kAboutRowCount * (lineHeight + 6) + 8);
        int widestLeft = 0, widestRight = 0;
        for (int i = 0; i < kAboutRowCount; i++) {
            SCOPED_TRACE(i);
            const RECT& l = rows[i].leftPos;
            const RECT& r = rows[i].rightPos;
            widestLeft = std::max(widestLeft, static_cast<int>(l.right - l.left));
            widestRight = std::max(widestRight, static_cast<int>(r.right - r.left));
            EXPECT_EQ(r.left, rows[0].rightPos.left);
            EXPECT_EQ(l.right, r.left - 16);
            EXPECT_EQ(r.top, rows[0].rightPos.top + i * (lineHeight + 6));
            // The left text is centred on its row.
            EXPECT_LE(std::abs((l.top - r.top) - (r.top + lineHeight - l.bottom)), 1);
            EXPECT_GT(l.right - l.left, 0);
        }
        // The 28 is a 12-pixel margin plus the 16-pixel gap between the columns, so the widest
        // left text starts 12 pixels inside the content.
        EXPECT_EQ(rows[0].rightPos.left, c.left + widestLeft + 28);
        // The wider of logo and rows decides. With columns of 80 and 200 and a narrower logo, 80 +
        // 200 + 17 = 297, and 12 pixels on either side make 321.
        EXPECT_EQ(size.cx, std::max(static_cast<int>(logo.cx), widestLeft + widestRight + 17) + 24);
    }
    DeleteDC(hdc);
}

// One About window: made once, sized to its content plus 16, painted in the background colour,
// closed by Escape, which forgets it.
TEST_F(AppToolsTest, AboutWindowIsOneAndFitsItsContent)
{
    ASSERT_EQ(nullptr, gHwndAbout);
    ShowAboutWindow();
    HWND about = gHwndAbout;
    ASSERT_NE(nullptr, about);
    ShowAboutWindow();
    EXPECT_EQ(about, gHwndAbout);
    EXPECT_EQ(about, FindWindowExW(nullptr, nullptr, kAboutClassName, nullptr));
    // Searching on from the window just found shows that the second call made no twin.
    EXPECT_EQ(nullptr, FindWindowExW(nullptr, about, kAboutClassName, nullptr));
    WCHAR title[64] = {};
    GetWindowTextW(about, title, 64);
    EXPECT_EQ(u"About PalisorPDF", std::u16string(title));
    const LONG style = GetWindowLongW(about, GWL_STYLE);
    EXPECT_EQ(static_cast<LONG>(WS_CAPTION | WS_SYSMENU), style & (WS_CAPTION | WS_SYSMENU));
    EXPECT_FALSE(style & WS_THICKFRAME);
    EXPECT_TRUE(IsWindowVisible(about));
    RECT client;
    GetClientRect(about, &client);
    HDC hdc = GetDC(about);
    // Laying out again inside the finished window is a fair measure, since the content's size
    // doesn't depend on the area it is centred in.
    const RECT content = LayoutAboutRows(hdc, client);
    ReleaseDC(about, hdc);
    EXPECT_EQ(client.right, content.right - content.left + 16);
    EXPECT_EQ(client.bottom, content.bottom - content.top + 16);

    const std::string png = ::testing::TempDir() + "about.png";
    // Has the pending paint carried out now, before the picture is taken.
    UpdateWindow(about);
    ASSERT_TRUE(RenderWindowToPng(about, png.c_str()));
    cairo_surface_t* shown = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(CAIRO_STATUS_SUCCESS, cairo_surface_status(shown));
    cairo_surface_flush(shown);
    const int stride = cairo_image_surface_get_stride(shown);
    // The background round the content, and the logo and rows drawn on it. The picture holds
    // the frame too: as wide on the left, right and bottom.
    const int border = (cairo_image_surface_get_width(shown) - client.right) / 2;
    // What is left of the height above the client area, caption included. A picture of 408 by 330
    // round a client of 400 by 300 gives a border of 4 and a top of 330 - 300 - 4 = 26.
    const int top = cairo_image_surface_get_height(shown) - client.bottom - border;
    // Takes client coordinates. The stride counts bytes, so the row is found before the cast and
    // the column after it, in whole 32-bit pixels. The mask drops the top byte, leaving the
    // colour.
    auto pixel = [&](int x, int y) {
        return reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(shown) +
                                                 (top + y) * stride)[border + x] &
               0xFFFFFF;
    };
    // The 16 spare pixels leave 8 on each side of the centred content, so both of these points lie
    // in bare background.
    EXPECT_EQ(0xB0B0B0u, pixel(2, 2));
    EXPECT_EQ(0xB0B0B0u, pixel(client.right / 2, client.bottom - 3));
    int drawn = 0;
    for (int y = 0; y < client.bottom; y++)
        for (int x = 0; x < client.right; x++)
            drawn += pixel(x, y) != 0xB0B0B0u;
    EXPECT_GT(drawn, 500);
    cairo_surface_destroy(shown);
    std::remove(png.c_str());

    // SendMessageW returns only when the window has handled the key, so the result can be checked
    // at once without pumping messages.
    SendMessageW(about, WM_CHAR, VK_ESCAPE, 0);
    EXPECT_FALSE(IsWindow(about));
    EXPECT_EQ(nullptr, gHwndAbout);
    // Made again when asked again.
    ShowAboutWindow();
    EXPECT_NE(nullptr, gHwndAbout);
    // Destroying the window directly must clear the handle too, not just closing it by Escape.
    DestroyWindow(gHwndAbout);
    EXPECT_EQ(nullptr, gHwndAbout);
}

} // namespace
