// The viewer's system utilities over the real system: zone marks in extended attributes (read
// and written also by getfattr and setfattr), temporary files, folder searches.
#include "pdf/base/SysUtil.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "platform/print/WinSpool.h"
#include "tests/pdf/base/HeapText.h"
#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/PrivateCupsd.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Quoted for the shell: only the test's own folder names go through it.
std::string Q(const std::string& s)
{
    return "'" + s + "'";
}

// Whether the folder's file system keeps user attributes (tmpfs before 6.6 does not).
bool HasUserAttributes(const std::string& folder)
{
    std::string probe = folder + "/probe";
    WriteFile(probe, "x");
    bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return ok;
}

class ZoneTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        if (!HasUserAttributes(m_dir.Path()))
            GTEST_SKIP() << "the temporary folder keeps no user attributes";
        m_file = m_dir.Path() + "/a.pdf";
        WriteFile(m_file, "%PDF-1.7\n");
    }
    std::u16string File() const { return U(m_file); }

    TempDir m_dir;
    std::string m_file;
};

TEST_F(ZoneTest, MarkIsWhatGetfattrShows)
{
    EXPECT_EQ(-1, file::GetZoneId(File().c_str()));
    EXPECT_FALSE(file::IsFromUntrustedZone(File().c_str()));
    ASSERT_TRUE(file::MarkAsFromInternet(File().c_str()));
    EXPECT_EQ(3, file::GetZoneId(File().c_str()));
    EXPECT_TRUE(file::IsFromUntrustedZone(File().c_str()));
    EXPECT_EQ("%PDF-1.7\n", ReadFile(m_file)); // the file itself untouched

    CommandRun shown =
        RunCommandLine("getfattr --only-values -n user.Zone.Identifier " + Q(m_file));
    ASSERT_EQ(0, shown.status);
    EXPECT_EQ("[ZoneTransfer]\nZoneId=3\n", shown.out);

    // A mark another program wrote with more in it keeps its other lines.
    ASSERT_EQ(0, RunCommandLine("setfattr -n user.Zone.Identifier -v '[ZoneTransfer]\nZoneId=4\n"
                                "HostUrl=http://example.test/a.pdf\n' " +
                                Q(m_file))
                     .status);
    EXPECT_EQ(4, file::GetZoneId(File().c_str()));
    ASSERT_TRUE(file::MarkAsFromInternet(File().c_str()));
    shown = RunCommandLine("getfattr --only-values -n user.Zone.Identifier " + Q(m_file));
    EXPECT_EQ("[ZoneTransfer]\nZoneId=3\nHostUrl=http://example.test/a.pdf\n", shown.out);
}

TEST_F(ZoneTest, UntrustedByUrlZoneOrDownloadOrigin)
{
    struct Row {
        const char* name;
        const char* zone;   // the mark's ZoneId, or null for none
        const char* origin; // user.xdg.origin.url, or null
        const WCHAR* url;
        bool untrusted;
    };
    const Row rows[] = {
        {"http URL, no mark", nullptr, nullptr, u"http://example.test/a.pdf", true},
        {"ftp URL, zone 0", "0", nullptr, u"FTP://example.test/a.pdf", true},
        {"file URL, zone 0", "0", nullptr, u"file:///tmp/a.pdf", false},
        {"file URL, zone 3", "3", nullptr, u"file:///tmp/a.pdf", true},
        {"drive letter is no scheme", nullptr, nullptr, u"C:\\a.pdf", false},
        {"zone 2", "2", nullptr, nullptr, false},
        {"zone 4", "4", nullptr, nullptr, true},
        {"downloaded over https", nullptr, "https://example.test/a.pdf", nullptr, true},
        {"copied from a file URL", nullptr, "file:///home/u/a.pdf", nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        removexattr(m_file.c_str(), "user.Zone.Identifier");
        removexattr(m_file.c_str(), "user.xdg.origin.url");
        if (row.zone != nullptr) {
            std::string mark = std::string("[ZoneTransfer]\nZoneId=") + row.zone + "\n";
            ASSERT_EQ(0, RunCommandLine("setfattr -n user.Zone.Identifier -v " + Q(mark) + " " +
                                        Q(m_file))
                             .status);
        }
        if (row.origin != nullptr) {
            ASSERT_EQ(0, RunCommandLine("setfattr -n user.xdg.origin.url -v " + Q(row.origin) +
                                        " " + Q(m_file))
                             .status);
        }
        EXPECT_EQ(row.untrusted, file::IsFromUntrustedZone(File().c_str(), row.url));
    }
}

TEST_F(ZoneTest, StreamPathCutBackToItsFileAndLinksNotWritten)
{
    std::u16string stream = File() + u":x";
    EXPECT_FALSE(file::IsFromUntrustedZone(stream.c_str()));
    ASSERT_TRUE(file::MarkAsFromInternet(File().c_str()));
    EXPECT_TRUE(file::IsFromUntrustedZone(stream.c_str()));
    EXPECT_TRUE(file::IsFromUntrustedZone((File() + u":x:y").c_str()));

    // A file whose own name holds ":" keeps its own marks.
    std::string colon = m_dir.Path() + "/report:2024.pdf";
    WriteFile(colon, "x");
    ASSERT_TRUE(file::MarkAsFromInternet(U(colon).c_str()));
    EXPECT_EQ(3, file::GetZoneId(U(colon).c_str()));

    // Marking through a planted link writes nothing to what it leads to.
    std::string other = m_dir.Path() + "/other.pdf";
    std::string link = m_dir.Path() + "/link.pdf";
    WriteFile(other, "x");
    fs::create_symlink(other, link);
    EXPECT_FALSE(file::MarkAsFromInternet(U(link).c_str()));
    EXPECT_EQ(-1, file::GetZoneId(U(other).c_str()));
}

TEST(TempFileTest, NewFilesNeverThroughALink)
{
    TempDir tmp;
    TempDir elsewhere;
    ScopedSetting dir("TMPDIR", tmp.Path().c_str());
    EXPECT_EQ(U(tmp.Path() + "/"), Take(path::GetTempFilePath()));

    std::u16string first = Take(path::GetTempFilePath(u"~TSx"));
    std::u16string second = Take(path::GetTempFilePath(u"~TSx"));
    ASSERT_NE(first, second);
    for (const std::u16string& p : {first, second}) {
        std::string native = Utf16ToUtf8String(p);
        SCOPED_TRACE(native);
        EXPECT_EQ(tmp.Path() + "/~TS", native.substr(0, tmp.Path().size() + 4));
        EXPECT_EQ(".TMP", native.substr(native.size() - 4));
        struct stat st {};
        ASSERT_EQ(0, lstat(native.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_EQ(0, st.st_size);
    }

    // The names count up: links planted at the next ones are passed over, never followed.
    std::string next = Utf16ToUtf8String(second);
    unsigned number = std::stoul(next.substr(tmp.Path().size() + 4, next.size() - 4), nullptr, 16);
    std::string target = elsewhere.Path() + "/target";
    for (unsigned i = 1; i <= 2; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "/~TS%X.TMP", (number + i) & 0xFFFF);
        fs::create_symlink(target, tmp.Path() + name);
    }
    std::u16string third = Take(path::GetTempFilePath(u"~TS"));
    char expected[16];
    std::snprintf(expected, sizeof expected, "/~TS%X.TMP", (number + 3) & 0xFFFF);
    EXPECT_EQ(tmp.Path() + expected, Utf16ToUtf8String(third));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));

    ScopedSetting missing("TMPDIR", (tmp.Path() + "/missing").c_str());
    EXPECT_EQ(u"<null>", Take(path::GetTempFilePath(u"~TS")));
}

TEST(CollectPathsTest, FilesOrFolders)
{
    TempDir dir;
    fs::create_directory(dir.Path() + "/sub");
    fs::create_directory(dir.Path() + "/Other.pdf");
    WriteFile(dir.Path() + "/a.pdf", "x");
    WriteFile(dir.Path() + "/B.PDF", "x");
    WriteFile(dir.Path() + "/c.txt", "x");
    auto collect = [](const std::string& pattern, bool dirs, bool* found = nullptr) {
        WStrList list;
        bool ok = CollectPathsFromDirectory(U(pattern).c_str(), list, dirs);
        if (found != nullptr) *found = ok;
        std::vector<std::string> out;
        for (WCHAR* p : list)
            out.push_back(Utf16ToUtf8String(p));
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::string d = dir.Path();
    EXPECT_EQ((std::vector<std::string>{d + "/B.PDF", d + "/a.pdf"}), collect(d + "/*.pdf", false));
    EXPECT_EQ((std::vector<std::string>{d + "/Other.pdf", d + "/sub"}), collect(d + "/*", true));
    EXPECT_EQ((std::vector<std::string>{d + "/c.txt"}), collect(d + "/?.txt", false));
    bool found = true;
    EXPECT_TRUE(collect(d + "/*.djvu", false, &found).empty());
    EXPECT_FALSE(found);
    // Entries found, but none of the kind wanted.
    EXPECT_TRUE(collect(d + "/*.txt", true, &found).empty());
    EXPECT_FALSE(found);
    EXPECT_TRUE(collect(d + "/missing/*", false, &found).empty());
    EXPECT_FALSE(found);
}

TEST(PrinterTest, NamesOfTheServersQueues)
{
    PrivateCupsd cupsd;
    if (!cupsd.Ready()) GTEST_SKIP() << "no cupsd to start";
    EXPECT_EQ(u"<null>", Take(GetAllPrinterNames(0)));
    EXPECT_EQ(u"<null>", Take(GetAllPrinterNames(EXCLUDE_VIRTUAL_PRINTER)));

    const std::string ppd =
        std::string(std::getenv("ZELVANE_SOURCE_DIR")) + "/tests/data/pdfbase/media-types.ppd";
    ASSERT_TRUE(cupsd.AddQueue("Front_Desk", "ipp://127.0.0.1:9/printers/UsbDesk"));
    ASSERT_TRUE(cupsd.AddQueue("Pdf_File", "file:///dev/null"));
    ASSERT_TRUE(cupsd.AddQueue("Photo", "ipp://127.0.0.1:9/printers/photo", ppd));
    EXPECT_EQ(u"Front_Desk|Pdf_File|Photo", Take(GetAllPrinterNames(0)));
    EXPECT_EQ(u"Front_Desk|Photo", Take(GetAllPrinterNames(EXCLUDE_VIRTUAL_PRINTER)));

    WCHAR names[4 * DC_MEDIATYPENAME_LENGTH] = {0};
    ASSERT_EQ(2, DeviceCapabilitiesW(u"Photo", nullptr, DC_MEDIATYPENAMES, names, nullptr));
    EXPECT_EQ(u"Plain Paper", W(names));
    EXPECT_EQ(u"Glossy Photo", W(names + DC_MEDIATYPENAME_LENGTH));
    EXPECT_EQ(0, DeviceCapabilitiesW(u"Pdf_File", nullptr, DC_MEDIATYPENAMES, nullptr, nullptr));

    // The last queue left virtual: nothing remains with the flag, and no "|" is left behind.
    ASSERT_EQ(0, RunCommandLine("lpadmin -x Front_Desk && lpadmin -x Photo").status);
    EXPECT_EQ(u"Pdf_File", Take(GetAllPrinterNames(0)));
    EXPECT_EQ(u"<null>", Take(GetAllPrinterNames(EXCLUDE_VIRTUAL_PRINTER)));
}

} // namespace
