#include "sdk/access/PathSecurity.h"

#include "platform/core/StringConv.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::u16string WideUtf8(const std::string& s)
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
    std::u16string In(const std::string& name) const { return WideUtf8(m_dir.Path() + "/" + name); }
    // "../" once for each folder of the temporary folder's path: from there back to the root,
    // however deep TMPDIR lies.
    std::string UpToTheRoot() const
    {
        std::string up;
        for (const auto& part : std::filesystem::path(m_dir.Path()).relative_path())
            if (!part.empty()) up += "../";
        return up;
    }
    void MakeFolders(const std::vector<std::string>& folders) const
    {
        for (const std::string& folder : folders)
            std::filesystem::create_directories(m_dir.Path() + "/" + folder);
    }
    // A symbolic link at name (in the temporary folder) to target.
    void Link(const std::string& target, const std::string& name) const
    {
        ASSERT_EQ(0, symlink(target.c_str(), (m_dir.Path() + "/" + name).c_str())) << name;
    }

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
        {u"/boot/grub.cfg", kMalicious},
        {u"/proc/self/x", kMalicious},
        {u"/sys/x", kMalicious},
        {u"/dev/x", kMalicious},
        {u"/lib/x.so", kMalicious},
        {u"/lib64/x.so", kMalicious},
        {u"/sbin/x", kMalicious},
        {u"/bin/x", kMalicious},
        {In(UpToTheRoot() + "etc/passwd.txt"), kMalicious}, // ".." is resolved first
        // Whole elements are compared, and exactly: names that only begin like a system folder,
        // or spell one in other letters, are other folders.
        {u"/libx/o.txt", VELM_OK},
        {u"/usrdata/o.txt", VELM_OK},
        {u"/binaries/o.txt", VELM_OK},
        {u"/libexec/o.txt", VELM_OK},
        {u"/ETC/x.p7s", VELM_OK},
        {In("library/usr/dev/out.p7s"), VELM_OK}, // system names deeper down are no system folder
        {In("out.p7s"), VELM_OK},
        {u"/out.p7s", VELM_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        EXPECT_EQ(c.expected, IsMaliciousFilePathName(c.path.c_str(), 1));
    }
    EXPECT_EQ(kMalicious, IsMaliciousFileFolder(u"/usr/"));
    EXPECT_EQ(VELM_OK, IsMaliciousFileFolder(u"/usrdata"));
    EXPECT_EQ(VELM_OK, IsMaliciousFileFolder(u"/"));
    EXPECT_EQ(VELM_OK, IsMaliciousFileFolder(WideUtf8(m_dir.Path()).c_str()));
}

// Every kind of place that starts something when the user logs in: refused for files written and
// files read alike.
TEST_F(PathSecurity, StartUpPlaces)
{
    MakeFolders({".ssh", ".config/autostart", "docs"});
    std::ofstream(m_dir.Path() + "/.ssh/id_ed25519") << "key";
    struct Case {
        std::u16string path;
        ErrorCode expected;
    } cases[] = {
        {In(".bash_profile"), kMalicious},
        {In(".profile"), kMalicious},
        {In(".ssh/authorized_keys"), kMalicious},
        {In(".config/autostart/x.desktop"), kMalicious},
        {In(".config/systemd/user/x.service"), kMalicious}, // missing folders change nothing
        {In(".local/share/applications/x.desktop"), kMalicious},
        {u"/etc/xdg/autostart/x.desktop", kMalicious},
        {In("docs/../.bashrc"), kMalicious},
        // Hidden names elsewhere are ordinary files, and so is the home folder's own content.
        {In("docs/.hidden"), VELM_OK},
        {In("docs/x.desktop"), VELM_OK},
        {In("bash_profile"), VELM_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        EXPECT_EQ(c.expected, IsMaliciousFilePathName(c.path.c_str(), 1));
    }
    // Reading is refused too: a page could otherwise have a key or a login script signed or
    // enveloped to it.
    EXPECT_EQ(kMalicious, IsMaliciousFilePathName(In(".ssh/id_ed25519").c_str(), 0));
    EXPECT_EQ(kMalicious, IsMaliciousFileFolder(In(".ssh").c_str()));

    // A start-up folder named by XDG_CONFIG_HOME outside the home folder.
    MakeFolders({"xdg/autostart"});
    setenv("XDG_CONFIG_HOME", (m_dir.Path() + "/xdg").c_str(), 1);
    EXPECT_EQ(kMalicious, IsMaliciousFilePathName(In("xdg/autostart/x.desktop").c_str(), 1));
    unsetenv("XDG_CONFIG_HOME");
}

// The state root (registry, stores, key containers) is refused wherever it is set, also through
// a link to it.
TEST_F(PathSecurity, StateRootIsProtected)
{
    MakeFolders({"state/HKCU", "docs"});
    Link(m_dir.Path() + "/state", "docs/lnk");
    const char* pszOld = std::getenv("ZELVANE_HOME");
    const std::string old = pszOld != nullptr ? pszOld : "";
    setenv("ZELVANE_HOME", (m_dir.Path() + "/state").c_str(), 1);
    EXPECT_EQ(kMalicious, IsMaliciousFilePathName(In("state/x.p7s").c_str(), 1));
    EXPECT_EQ(kMalicious, IsMaliciousFilePathName(In("state/HKCU/value").c_str(), 1));
    EXPECT_EQ(kMalicious, IsMaliciousFilePathName(In("docs/lnk/x.p7s").c_str(), 1));
    EXPECT_EQ(VELM_OK, IsMaliciousFilePathName(In("docs/x.p7s").c_str(), 1));
    EXPECT_EQ(VELM_OK, IsMaliciousFilePathName(In("statement.p7s").c_str(), 1));
    if (pszOld != nullptr)
        setenv("ZELVANE_HOME", old.c_str(), 1);
    else
        unsetenv("ZELVANE_HOME");
}

// Links among the existing elements of a path are followed as the system will follow them, so
// a link cannot lead a file into a protected place, nor "..": after a link.
TEST_F(PathSecurity, LinksAreFollowed)
{
    MakeFolders({".config/autostart/sub", "D", "safe", "realconfig/autostart", "dotfiles"});
    std::ofstream(m_dir.Path() + "/.config/autostart/old.desktop") << "[Desktop Entry]";
    std::ofstream(m_dir.Path() + "/dotfiles/bashrc") << "alias";
    Link(m_dir.Path() + "/.config/autostart", "D/lnk");
    Link(m_dir.Path() + "/.config/autostart/sub", "D/lnk2");
    Link("/etc", "D/etc");
    Link(m_dir.Path() + "/safe", "D/safe");
    Link(m_dir.Path() + "/.config/autostart/old.desktop", "D/entry.desktop");
    // Hidden entries that are links make where they lead a start-up place as well.
    Link(m_dir.Path() + "/realconfig", ".xdgconfig");
    Link(m_dir.Path() + "/dotfiles/bashrc", ".bashrc");
    struct Case {
        const char* what;
        std::u16string path;
        int bTarget;
        ErrorCode expected;
    } cases[] = {
        {"linked folder", In("D/lnk/evil.desktop"), 1, kMalicious},
        {"link then ..", In("D/lnk2/../x.desktop"), 1, kMalicious},
        {"link then .. then a missing folder", In("D/lnk2/../new/x"), 1, kMalicious},
        {"link to a system folder", In("D/etc/x.txt"), 1, kMalicious},
        {"read through a linked folder", In("D/lnk/old.desktop"), 0, kMalicious},
        {"read through a linked file", In("D/entry.desktop"), 0, kMalicious},
        {"where a hidden link leads", In("realconfig/autostart/x.desktop"), 1, kMalicious},
        {"file a hidden link names", In("dotfiles/bashrc"), 0, kMalicious},
        {"link to an ordinary folder", In("D/safe/x.txt"), 1, VELM_OK},
        {"link then .. to an ordinary folder", In("D/safe/../data.txt"), 0, VELM_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, IsMaliciousFilePathName(c.path.c_str(), c.bTarget));
    }
}

// The home folder counts in the form its own links resolve to.
TEST_F(PathSecurity, HomeReachedThroughALink)
{
    MakeFolders({"realhome/.ssh"});
    Link(m_dir.Path() + "/realhome", "home");
    setenv("HOME", (m_dir.Path() + "/home").c_str(), 1);
    EXPECT_EQ(kMalicious, IsMaliciousFilePathName(In("realhome/.ssh/authorized_keys").c_str(), 1));
    EXPECT_EQ(kMalicious, IsMaliciousFilePathName(In("home/.ssh/authorized_keys").c_str(), 1));
    EXPECT_EQ(VELM_OK, IsMaliciousFilePathName(In("realhome/notes.txt").c_str(), 1));
}

// The place is checked once more where the output is really made: a link that appears in the
// path after the path check cannot lead the file elsewhere.
TEST_F(PathSecurity, OutputsAreMadeAtACheckedPlace)
{
    MakeFolders({".config/autostart", "D/sub"});
    const std::u16string target = In("D/sub/evil.desktop");
    ASSERT_EQ(VELM_OK, IsMaliciousFilePathName(target.c_str(), 1));
    // The folder becomes a link after the check.
    ASSERT_EQ(0, rmdir((m_dir.Path() + "/D/sub").c_str()));
    Link(m_dir.Path() + "/.config/autostart", "D/sub");
    CNewOutputFile out;
    EXPECT_EQ(kMalicious, CreateOutput(target.c_str(), out, 0600));
    EXPECT_EQ(nullptr, out.Stream());
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() + "/.config/autostart/evil.desktop"));
    // An ordinary place is made, with the mode asked for.
    const std::u16string ordinary = In("D/out.bin");
    ASSERT_EQ(VELM_OK, CreateOutput(ordinary.c_str(), out, 0600));
    EXPECT_EQ(VELM_OK, out.Commit());
    struct stat st {};
    ASSERT_EQ(0, stat((m_dir.Path() + "/D/out.bin").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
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
    EXPECT_NE(VELM_OK, CheckFileAvailability(WideUtf8(m_dir.Path()).c_str()));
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
