// The .pdf association read back from the registry layer, the portable-mode answer and the
// data folder, each under a fresh state root.
#include "pdf/base/AppTools.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "platform/registry/Registry.h"
#include "tests/pdf/base/HeapText.h"
#include "tests/support/RegistryText.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

std::u16string Reg(HKEY root, const char16_t* key, const char16_t* name)
{
    return Take(ReadRegStr(root, key, name));
}

constexpr const char16_t* kUninstall =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PalisorPDF.Zozizuvi";
constexpr const char16_t* kChoice =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.pdf\\UserChoice";

class AppToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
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
    EXPECT_FALSE(DetectPortableMode());
    if (IsRunningInPortableMode()) GTEST_SKIP() << "portable mode was decided before";
    const std::u16string settings = Take(GetAppDataPath(kSettingsFileName));
    const std::string dir = Utf16ToUtf8String(Take(path::GetDir(settings.c_str())).c_str());
    EXPECT_EQ(m_home.Path() + "/AppDataLow/PalisorPDF.Zozizuvi", dir);
    struct stat st {};
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    EXPECT_EQ(u"<null>", Take(GetAppDataPath(nullptr)));
}

TEST_F(AppToolsTest, PortableUnlessInstalled)
{
    const std::u16string exe = Take(GetExePath());
    // The build tree is under no program folder.
    EXPECT_TRUE(DetectPortableMode());
    SetRegText(HKEY_LOCAL_MACHINE, kUninstall, u"InstallLocation", exe + u".exe");
    EXPECT_TRUE(DetectPortableMode()); // another file
    SetRegText(HKEY_LOCAL_MACHINE, kUninstall, u"InstallLocation", Take(path::GetDir(exe.c_str())));
    EXPECT_FALSE(DetectPortableMode());
}

TEST_F(AppToolsTest, AssociationWrittenAndReadBack)
{
    const std::u16string exe = Take(GetExePath());
    SetRegText(HKEY_CURRENT_USER, u"Software\\Classes\\.pdf", nullptr, u"Other.Reader");
    EXPECT_FALSE(IsExeAssociatedWithPdfExtension());

    // Plug-in mode (the host is a browser) and a policy without RegistryAccess write nothing.
    gPluginMode = true;
    AssociateWithPdfFiles();
    gPluginMode = false;
    gPolicyRestrictions = Perm_All & ~static_cast<uint32_t>(Perm_RegistryAccess);
    AssociateWithPdfFiles();
    EXPECT_EQ(u"Other.Reader", Reg(HKEY_CURRENT_USER, u"Software\\Classes\\.pdf", nullptr));
    EXPECT_EQ(u"<null>", Reg(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.pdf", nullptr));
    EXPECT_EQ(u"<null>", Take(gGlobalPrefs->AssociatedExtensions));
    gGlobalPrefs->AssociatedExtensions = nullptr;

    gPolicyRestrictions = Perm_All;
    SetRegText(HKEY_CURRENT_USER, kChoice, u"Progid", u"Other.Reader");
    AssociateWithPdfFiles();
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        EXPECT_EQ(u"PalisorPDF.Zozizuvi", Reg(root, u"Software\\Classes\\.pdf", nullptr));
        EXPECT_EQ(
            u"\"" + exe + u"\" \"%1\" %*",
            Reg(root, u"Software\\Classes\\PalisorPDF.Zozizuvi\\shell\\open\\command", nullptr));
        EXPECT_EQ(
            u"\"" + exe + u"\" -print-to \"%2\" \"%1\"",
            Reg(root, u"Software\\Classes\\PalisorPDF.Zozizuvi\\shell\\printto\\command", nullptr));
        EXPECT_EQ(u"open", Reg(root, u"Software\\Classes\\PalisorPDF.Zozizuvi\\shell", nullptr));
        EXPECT_EQ(exe + u",1",
                  Reg(root, u"Software\\Classes\\PalisorPDF.Zozizuvi\\DefaultIcon", nullptr));
        EXPECT_EQ(u"",
                  Reg(root, u"Software\\Classes\\.pdf\\OpenWithProgids", u"PalisorPDF.Zozizuvi"));
    }
    EXPECT_EQ(u"Other.Reader",
              Reg(HKEY_CURRENT_USER, u"Software\\Classes\\PalisorPDF.Zozizuvi", u"previous.pdf"));
    EXPECT_EQ(u"<null>", Reg(HKEY_CURRENT_USER, kChoice, u"Progid")); // the key is gone
    EXPECT_EQ(u".pdf", W(gGlobalPrefs->AssociatedExtensions));
    EXPECT_TRUE(IsExeAssociatedWithPdfExtension());

    // Another program's choice wins whatever the classes say.
    SetRegText(HKEY_CURRENT_USER, kChoice, u"Progid", u"Other.Reader");
    EXPECT_FALSE(IsExeAssociatedWithPdfExtension());
}

} // namespace
