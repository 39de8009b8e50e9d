#include "sdk/access/PathSecurity.h"

#include "platform/core/StringConv.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

std::u16string Wide(const std::string& s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

const ErrorCode kMalicious = ZELVANE_HR(0xA0071006);

class PathSecurity : public testing::Test {
protected:
    void SetUp() override
    {
        m_oldHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
        setenv("HOME", m_dir.Path().c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        std::ofstream(m_dir.Path() + "/data.txt") << "content";
        std::ofstream(m_dir.Path() + "/empty.txt");
    }
    void TearDown() override { setenv("HOME", m_oldHome.c_str(), 1); }
    std::u16string In(const std::string& name) const { return Wide(m_dir.Path() + "/" + name); }

    TempDir m_dir;
    std::string m_oldHome;
};

TEST_F(PathSecurity, ProtectedFolders)
{
    struct Case {
        std::u16string path;
        ErrorCode expected;
    } cases[] = {
        {u"/usr/bin/x.txt", kMalicious},
        {u"/etc/x.p7s", kMalicious},
        {u"/ETC/x.p7s", kMalicious}, // compared ignoring case
        {u"/boot/grub.cfg", kMalicious},
        {u"/proc/self/x", kMalicious},
        {u"/sys/x", kMalicious},
        {u"/dev/x", kMalicious},
        {u"/lib64/x.so", kMalicious},
        {u"/libexec/x", kMalicious}, // a prefix, with no regard to element boundaries
        {u"/sbin/x", kMalicious},
        {u"/etc/xdg/autostart/run.desktop", kMalicious},
        {In(".config/autostart/run.desktop"), kMalicious},
        {In("../../etc/passwd.txt"), kMalicious}, // ".." is resolved first
        {In("library/usr/dev/out.p7s"), VELM_OK}, // system names deeper down are no system folder
        {In("out.p7s"), VELM_OK},
        {u"/out.p7s", VELM_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        EXPECT_EQ(c.expected, IsMaliciousFilePathName(c.path.c_str(), 1));
    }
}

TEST_F(PathSecurity, Extensions)
{
    struct Case {
        const char* name;
        ErrorCode expected;
    } cases[] = {
        {"report.EXE", kMalicious}, {"a.Dll", kMalicious}, {"x.js", kMalicious},
        {"x.wsf", kMalicious},      {"x.com", kMalicious}, {"report.exe.txt", VELM_OK},
        {"a.json", VELM_OK},        {"a.js1", VELM_OK},    {"noextension", VELM_OK},
        {"dir.exe/file", VELM_OK},  {".exe", kMalicious},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, IsMaliciousFilePathName(In(c.name).c_str(), 1));
    }
    EXPECT_EQ(VELM_OK, IsMaliciousFileExtention(u""));
    EXPECT_EQ(kMalicious, IsMaliciousFileExtention(u".BaT"));
}

TEST_F(PathSecurity, TargetsAndSources)
{
    // An existing target is refused before the folder and extension rules.
    EXPECT_EQ(ZELVANE_HR(0x800700B7), IsMaliciousFilePathName(In("data.txt").c_str(), 1));
    EXPECT_EQ(ZELVANE_HR(0x800700B7), IsMaliciousFilePathName(u"/etc/passwd", 1));
    EXPECT_EQ(VELM_OK, IsMaliciousFilePathName(In("data.txt").c_str(), 0));
    EXPECT_EQ(ZELVANE_HR(0x80070002), IsMaliciousFilePathName(In("missing.txt").c_str(), 0));
    EXPECT_EQ(ZELVANE_HR(0xA0071007), IsMaliciousFilePathName(In("empty.txt").c_str(), 0));
    EXPECT_EQ(kMalicious, IsMaliciousFilePathName(u"/etc/hostname", 0)); // reading refused too
    // A folder is no file to read.
    EXPECT_NE(VELM_OK, CheckFileAvailability(Wide(m_dir.Path()).c_str()));
    // A symbolic link to an existing file counts as existing for a target.
    ASSERT_EQ(0, symlink("/nonexistent", (m_dir.Path() + "/dangling").c_str()));
    EXPECT_EQ(ZELVANE_HR(0x800700B7), IsMaliciousFilePathName(In("dangling").c_str(), 1));

    // The full path must stay under 260 characters.
    std::string deep(250 - m_dir.Path().size(), 'd');
    EXPECT_EQ(VELM_OK, IsMaliciousFilePathName(In(deep).c_str(), 1));
    EXPECT_EQ(kMalicious, IsMaliciousFilePathName(In(deep + std::string(20, 'e')).c_str(), 1));
    EXPECT_NE(VELM_OK, IsMaliciousFilePathName(u"", 1));

    // Relative paths resolve against the current directory.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(m_dir.Path().c_str()));
    EXPECT_EQ(VELM_OK, IsMaliciousFilePathName(u"data.txt", 0));
    EXPECT_EQ(ZELVANE_HR(0x800700B7), IsMaliciousFilePathName(u"./sub/../data.txt", 1));
    ASSERT_EQ(0, chdir(cwd));
}

} // namespace
