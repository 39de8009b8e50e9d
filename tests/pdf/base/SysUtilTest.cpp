// The viewer's system utilities over the real system: zone marks in extended attributes (read
// and written also by getfattr and setfattr), temporary files, folder searches.
#include "pdf/base/SysUtil.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/WinUtil.h"
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/print/WinSpool.h"
#include "platform/registry/Registry.h"
#include "platform/sync/Process.h"
#include "platform/ui/Automation.h"
#include "platform/ui/ObjStream.h"
#include "tests/pdf/base/HeapText.h"
#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/PrivateCupsd.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
    // Inside single quotes the shell takes everything literally, newlines included, which the
    // two-line zone marks rely on. A single quote in s would end the quoting early, so s must hold
    // none.
    return "'" + s + "'";
}

// Whether the folder's file system keeps user attributes (tmpfs before 6.6 does not).
bool HasUserAttributes(const std::string& folder)
{
    // Only a real attempt tells, so an attribute is set on a throwaway file, which is removed
    // whatever the outcome.
    std::string probe = folder + "/probe";
    WriteFile(probe, "x");
    bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return ok;
}

// Every test gets a fresh folder with its own unmarked a.pdf. A skip or a fatal failure in SetUp
// keeps the test body from running, so the bodies can count on working attributes.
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
    // -1 means no mark at all, which differs from a mark with zone 0.
    EXPECT_EQ(-1, file::GetZoneId(File().c_str()));
    EXPECT_FALSE(file::IsFromUntrustedZone(File().c_str()));
    ASSERT_TRUE(file::MarkAsFromInternet(File().c_str()));
    EXPECT_EQ(3, file::GetZoneId(File().c_str()));
    EXPECT_TRUE(file::IsFromUntrustedZone(File().c_str()));
    EXPECT_EQ("%PDF-1.7\n", ReadFile(m_file)); // the file itself untouched

    // --only-values prints the bare attribute value without its name, so the output can be
    // compared byte for byte.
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
    // Zone 4 goes down to 3 here: marking replaces the number and does not keep the higher one.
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
    // Any one sign is enough. A network URL counts even with zone 0, its scheme matched without
    // regard to case, and zone 3 counts even with a file URL. Zones 0 and 2 do not count, 3 and 4
    // do. A null url leaves the decision to the attributes alone.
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
        // All rows share one file, so marks left by the row before must go first. The results are
        // ignored because the attribute is often not there.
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
    // No file named "a.pdf:x" exists, so the answer can only come from the mark on a.pdf.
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
    // Read from the target itself, as a false return alone would not show that nothing was
    // written.
    EXPECT_EQ(-1, file::GetZoneId(U(other).c_str()));
}

TEST(TempFileTest, NewFilesNeverThroughALink)
{
    TempDir tmp;
    TempDir elsewhere;
    // With TMPDIR on an empty folder, the files found there come from this test alone. Without a
    // prefix the call gives just the folder, ending in a slash.
    ScopedSetting dir("TMPDIR", tmp.Path().c_str());
    EXPECT_EQ(U(tmp.Path() + "/"), Take(path::GetTempFilePath()));

    // Three characters of the prefix are used: "~TSx" gives names starting with "~TS", so the
    // check below compares the folder plus 4 characters, slash included.
    std::u16string first = Take(path::GetTempFilePath(u"~TSx"));
    std::u16string second = Take(path::GetTempFilePath(u"~TSx"));
    ASSERT_NE(first, second);
    for (const std::u16string& p : {first, second}) {
        std::string native = Utf16ToUtf8String(p);
        SCOPED_TRACE(native);
        EXPECT_EQ(tmp.Path() + "/~TS", native.substr(0, tmp.Path().size() + 4));
        EXPECT_EQ(".TMP", native.substr(native.size() - 4));
        struct stat st {};
        // lstat does not follow links, so a link in place of the file would fail the regular-file
        // check.
        ASSERT_EQ(0, lstat(native.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_EQ(0, st.st_size);
    }

    // The names count up: links planted at the next ones are passed over, never followed.
    std::string next = Utf16ToUtf8String(second);
    // The digits follow "/~TS", and stoul stops at the dot: "~TS1A.TMP" gives 0x1A, which is 26.
    unsigned number = std::stoul(next.substr(tmp.Path().size() + 4, next.size() - 4), nullptr, 16);
    std::string target = elsewhere.Path() + "/target";
    // Both links dangle. Opening one with plain O_CREAT would create the target in the other
    // folder, which is why the target's absence is checked afterwards. The mask keeps the number
    // to 16 bits, so a name takes at most 4 + 4 + 4 characters and a NUL, 13 of the 16 in the
    // buffer.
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

    // A folder that does not exist gives null, not a file in some other place.
    ScopedSetting missing("TMPDIR", (tmp.Path() + "/missing").c_str());
    EXPECT_EQ(u"<null>", Take(path::GetTempFilePath(u"~TS")));
}

TEST(CollectPathsTest, FilesOrFolders)
{
    TempDir dir;
    fs::create_directory(dir.Path() + "/sub");
    // A folder named like a document: the pattern "*.pdf" matches it, so only the check of the
    // kind keeps it out of the file list.
    fs::create_directory(dir.Path() + "/Other.pdf");
    WriteFile(dir.Path() + "/a.pdf", "x");
    WriteFile(dir.Path() + "/B.PDF", "x");
    WriteFile(dir.Path() + "/c.txt", "x");
    // Runs one search and returns the paths as sorted UTF-8, since folder order is not fixed. The
    // sort goes by bytes, which puts "B.PDF" before "a.pdf". The strings are converted while list
    // is still alive, and found receives the call's own result when it is given.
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
    // "B.PDF" is found too, so the pattern ignores case.
    EXPECT_EQ((std::vector<std::string>{d + "/B.PDF", d + "/a.pdf"}), collect(d + "/*.pdf", false));
    // The entries "." and ".." are not reported as folders.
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
    // A server of the test's own keeps the queues of the machine out of the expected lists. With
    // no queue the result is null, not an empty string.
    PrivateCupsd cupsd;
    if (!cupsd.Ready()) GTEST_SKIP() << "no cupsd to start";
    EXPECT_EQ(u"<null>", Take(GetAllPrinterNames(0)));
    EXPECT_EQ(u"<null>", Take(GetAllPrinterNames(EXCLUDE_VIRTUAL_PRINTER)));

    // ZELVANE_SOURCE_DIR must be set in the environment, as std::string cannot be built from a
    // null pointer.
    const std::string ppd =
        std::string(std::getenv("ZELVANE_SOURCE_DIR")) + "/tests/data/pdfbase/media-types.ppd";
    ASSERT_TRUE(cupsd.AddQueue("Front_Desk", "ipp://127.0.0.1:9/printers/UsbDesk"));
    ASSERT_TRUE(cupsd.AddQueue("Pdf_File", "file:///dev/null"));
    ASSERT_TRUE(cupsd.AddQueue("Photo", "ipp://127.0.0.1:9/printers/photo", ppd));
    EXPECT_EQ(u"Front_Desk|Pdf_File|Photo", Take(GetAllPrinterNames(0)));
    // Pdf_File, whose device is a file: URI, is the one the flag leaves out.
    EXPECT_EQ(u"Front_Desk|Photo", Take(GetAllPrinterNames(EXCLUDE_VIRTUAL_PRINTER)));

    // Each name fills a slot of DC_MEDIATYPENAME_LENGTH characters, so the second starts at that
    // fixed offset and not right after the first one's NUL. There is room for four, and the
    // queue's PPD yields two. The null buffer used further down asks for the count alone.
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

// The child writes its argv and the targets of its open descriptors, one to a line, into the
// file named by its first argument.
constexpr char16_t kReportProgram[] =
    u"python3 -c \"import os,sys; f=open(sys.argv[1],'w'); "
    u"f.write('\\n'.join(['cwd='+os.getcwd()]+sys.argv[2:]+"
    u"[os.readlink('/proc/self/fd/'+d) for d in os.listdir('/proc/self/fd') "
    u"if os.path.lexists('/proc/self/fd/'+d)])); sys.exit(7)\"";

TEST(LaunchProcessTest, ArgumentsArriveWholeAndNothingLeaks)
{
    TempDir dir;
    const std::string report = dir.Path() + "/report.txt";
    // A descriptor of ours that a careless start would hand on.
    const std::string marker = dir.Path() + "/marker";
    // Opened without O_CLOEXEC, so a plain fork and exec would pass it on. It has to stay open
    // until LaunchProcess returns, or the check for "marker" would prove nothing.
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Each argument tests one quoting rule. \" outside quotes gives a bare quote. In
    // "back\slash\\" the backslash before s stays, and the pair before the closing quote becomes
    // one. $(id) and ;x arrive as written, since no shell reads the line. Doubled quotes inside a
    // quoted argument give one quote each.
    std::u16string cmd = std::u16string(kReportProgram) + u" \"" + U(report) +
                         u"\" \"two words\" say\\\"hi\\\" \"back\\slash\\\\\" $(id) ;x "
                         u"\"a \"\"quoted\"\" word\"";
    HANDLE h = LaunchProcess(cmd.c_str(), U(dir.Path()).c_str());
    close(fd);
    ASSERT_NE(nullptr, h);
    // The wait comes before the exit code and the report are read, as both are complete only once
    // the child has ended. The limit of 30 seconds turns a hung child into a failure.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 30000));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(h, &code));
    // 7 comes from the script's own sys.exit, so the program ran to its last statement.
    EXPECT_EQ(7u, code);
    EXPECT_TRUE(CloseHandle(h));

    std::string text = ReadFile(report);
    std::vector<std::string> lines;
    // Splits at newlines. Where find gives npos, min cuts it to the text's size, and the start
    // after that lies past the end and stops the loop. "a\nb" gives "a" at 0 and "b" at 2, then
    // start is 4 and the size 3.
    for (size_t start = 0; start <= text.size();) {
        size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // One line for the folder and six for the arguments. The lines after them are descriptor
    // targets.
    ASSERT_GE(lines.size(), 7u) << text;
    // The child reports its folder with links resolved, so the expected path is made canonical
    // too.
    EXPECT_EQ("cwd=" + fs::canonical(dir.Path()).string(), lines[0]);
    EXPECT_EQ("two words", lines[1]);
    EXPECT_EQ("say\"hi\"", lines[2]);
    EXPECT_EQ("back\\slash\\", lines[3]);
    EXPECT_EQ("$(id)", lines[4]);
    EXPECT_EQ(";x", lines[5]);
    EXPECT_EQ("a \"quoted\" word", lines[6]);
    // Standard input, output and error lead nowhere; nothing else is open but the report
    // and the folder listing itself.
    for (size_t i = 7; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(std::string::npos, lines[i].find("marker"));
        EXPECT_TRUE(lines[i] == "/dev/null" || lines[i] == report ||
                    lines[i].rfind("/proc/", 0) == 0);
    }
}

TEST(LaunchProcessTest, FailuresAreReported)
{
    TempDir dir;
    EXPECT_EQ(nullptr, LaunchProcess(u"zelvane-no-such-program --x"));
    // Read straight after the call it belongs to, because later calls may set another error.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    const std::string text = dir.Path() + "/text.txt";
    WriteFile(text, "not a program");
    // The file may be executed but is neither an ELF program nor a "#!" script, so quoting it
    // properly gets as far as the format error.
    chmod(text.c_str(), 0700);
    // Single quotes group nothing: the program's name would hold them.
    EXPECT_EQ(nullptr, LaunchProcess(U("'" + text + "'").c_str()));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_EQ(nullptr, LaunchProcess(U("\"" + text + "\"").c_str()));
    EXPECT_EQ(ERROR_BAD_EXE_FORMAT, GetLastError());
    // The program's name is a good one, so the error is about the working folder.
    EXPECT_EQ(nullptr, LaunchProcess(u"true", U(dir.Path() + "/missing").c_str()));
    EXPECT_EQ(ERROR_DIRECTORY, GetLastError());
    // A PATH element that is not absolute is never searched.
    ScopedSetting path("PATH", ".:");
    WriteFile(dir.Path() + "/planted", "#!/bin/sh\nexit 0\n");
    chmod((dir.Path() + "/planted").c_str(), 0700);
    // The current folder belongs to the whole process, so it is put back before the temporary one
    // goes away.
    const fs::path old = fs::current_path();
    fs::current_path(dir.Path());
    EXPECT_EQ(nullptr, LaunchProcess(u"planted"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    fs::current_path(old);
}

TEST(WinSysTest, MonitorUnionAndCursorEdges)
{
    struct Row {
        RECT monitor;
        RectI expected; // the union after this monitor
    };
    // Two monitors side by side (the second left of the first), an empty one, one upside down.
    const Row rows[] = {
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
        {{-1280, 100, 0, 1124}, {-1280, 0, 3200, 1124}},
        {{50, 50, 50, 900}, {-1280, 0, 3200, 1124}},
        {{0, 1400, 800, 1080}, {-1280, 0, 3200, 1400}},
    };
    RectI acc;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "row " << &row - rows);
        RECT m = row.monitor;
        EXPECT_EQ(TRUE, MonitorEnumUnionProc(nullptr, nullptr, &m, reinterpret_cast<LPARAM>(&acc)));
        EXPECT_EQ(row.expected, acc);
    }
    // The same union over the monitors the windowing layer lists.
    const RECT two[] = {{0, 0, 1920, 1080}, {-1280, 100, 0, 1124}};
    SetVirtualMonitors(two, 2);
    RectI all;
    EXPECT_TRUE(EnumDisplayMonitors(nullptr, nullptr, MonitorEnumUnionProc,
                                    reinterpret_cast<LPARAM>(&all)));
    SetVirtualMonitors(nullptr, 0);
    EXPECT_EQ((RectI{-1280, 0, 3200, 1124}), all);

    // A popup without a border covers exactly its given rectangle, x 100 to 150 and y 200 to 240.
    HWND hwnd = CreateWindowExW(0, u"STATIC", u"", WS_POPUP | WS_VISIBLE, 100, 200, 50, 40, nullptr,
                                nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, hwnd);
    struct Point {
        int x, y;
        bool over;
    };
    // The right and bottom edges count as inside, unlike in PtInRect: (150, 240) is over the
    // window, while 151 and 241 are past it.
    const Point points[] = {{100, 200, true},  {150, 240, true},  {125, 220, true},
                            {99, 220, false},  {151, 220, false}, {125, 199, false},
                            {125, 241, false}, {150, 200, true}};
    for (const Point& p : points) {
        SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
        SetCursorPos(p.x, p.y);
        EXPECT_EQ(p.over, IsCursorOverWindow(hwnd));
    }
    DestroyWindow(hwnd);
}

TEST(WinSysTest, SystemLibrariesByName)
{
    TempDir home;
    ScopedSetting root("ZELVANE_HOME", home.Path().c_str());
    // Headless, nothing is drawn with the desktop's styles.
    EXPECT_FALSE(win::IsAppThemed());
    EnableDataExecutionPrevention(); // kernel32's SetProcessDEPPolicy, which is always on here
    EXPECT_EQ(TRUE, SetProcessDEPPolicy(PROCESS_DEP_ENABLE));
    // A request to turn it off is refused, not quietly accepted.
    EXPECT_EQ(FALSE, SetProcessDEPPolicy(0));

    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Zelvane\\Test", 0,
                                             nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    DWORD seven = 7;
    RegSetValueExW(key, u"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4);
    // Sizes are in bytes: nine characters and the NUL, two bytes each, make 20.
    RegSetValueExW(key, u"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"long text"), 20);
    RegCloseKey(key);
    DWORD value = 0;
    EXPECT_TRUE(ReadRegDword(HKEY_CURRENT_USER, u"Software\\Zelvane\\Test", u"Count", &value));
    EXPECT_EQ(7u, value);
    // The value exists but is a string, so reading it as a number fails just as a missing value or
    // key does.
    EXPECT_FALSE(ReadRegDword(HKEY_CURRENT_USER, u"Software\\Zelvane\\Test", u"Text", &value));
    EXPECT_FALSE(ReadRegDword(HKEY_CURRENT_USER, u"Software\\Zelvane\\Test", u"None", &value));
    EXPECT_FALSE(ReadRegDword(HKEY_CURRENT_USER, u"Software\\Zelvane\\None", u"Count", &value));
}

// The process's own clipboard (no display here): what the viewer's copy commands put there.
TEST(ClipboardTest, TextAndImageHeadless)
{
    // Opens the clipboard itself, so it must be closed when this is called. The text is copied
    // while the handle is locked, because the data belongs to the clipboard and must not be used
    // after closing, nor freed here. The two marker strings tell a failed open from a missing
    // text.
    auto readText = [] {
        std::u16string text = u"<none>";
        if (!OpenClipboard(nullptr)) return std::u16string(u"<closed>");
        if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
            text = static_cast<const WCHAR*>(GlobalLock(h));
            GlobalUnlock(h);
        }
        CloseClipboard();
        return text;
    };
    EXPECT_FALSE(CopyTextToClipboard(nullptr));
    ASSERT_TRUE(CopyTextToClipboard(u"\u4e2d\u6587 first"));
    EXPECT_EQ(u"\u4e2d\u6587 first", readText());

    // A DIB section of 3 x 2 pixels: the clipboard keeps a copy of its own.
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = 3;
    // A negative height puts the top row first in memory. Three pixels of 4 bytes make 12 bytes a
    // row, with no padding, so the two rows take the 24 bytes of pixels.
    bi.bmiHeader.biHeight = -2;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(nullptr, dib);
    const std::vector<BYTE> pixels = {1,  2,  3,  0, 4,  5,  6,  0, 7,  8,  9,  0,
                                      10, 11, 12, 0, 13, 14, 15, 0, 16, 17, 18, 0};
    std::memcpy(bits, pixels.data(), pixels.size());
    ASSERT_TRUE(CopyImageToClipboard(dib));
    // Deleted before the image is read back, so the pixels compared below cannot come from it.
    DeleteObject(dib);
    EXPECT_EQ(u"<none>", readText()); // emptied before the image went in

    // Text appended to the open clipboard joins the image.
    ASSERT_TRUE(OpenClipboard(nullptr));
    // With true the text goes into the clipboard the caller has open and the image stays. The call
    // leaves it open as well: CloseClipboard succeeds further down.
    EXPECT_TRUE(CopyTextToClipboard(u"beside", true));
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_BITMAP));
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    // The handle still belongs to the clipboard, so it is read but not deleted.
    HBITMAP held = static_cast<HBITMAP>(GetClipboardData(CF_BITMAP));
    ASSERT_NE(nullptr, held);
    BITMAP bm{};
    ASSERT_NE(0, GetObjectW(held, sizeof bm, &bm));
    EXPECT_EQ(nullptr, bm.bmBits); // a device-dependent copy
    std::vector<BYTE> got(pixels.size());
    HDC hdc = CreateCompatibleDC(nullptr);
    // bi still has the height of -2, so the rows come back in the order of pixels. The return
    // value counts the rows copied.
    EXPECT_EQ(2, GetDIBits(hdc, held, 0, 2, got.data(), &bi, DIB_RGB_COLORS));
    DeleteDC(hdc);
    // The fourth byte of a 32-bit BI_RGB pixel carries no colour and may come back as anything, so
    // it is cleared before comparing.
    for (size_t i = 0; i < got.size(); i += 4)
        got[i + 3] = 0;
    EXPECT_EQ(pixels, got);
    EXPECT_TRUE(CloseClipboard());
    EXPECT_EQ(u"beside", readText());

    // Calls that need it open fail while it is closed.
    EXPECT_EQ(nullptr, SetClipboardData(CF_UNICODETEXT, nullptr));
    EXPECT_EQ(ERROR_CLIPBOARD_NOT_OPEN, GetLastError());
}

// The version texts of a module as the build writes them (see zelvane_version_block), added to
// a copy of a system program by objcopy.
TEST(FileVersionTest, FromTheVersionSection)
{
    TempDir dir;
    const std::string plain = dir.Path() + "/plain";
    const std::string versioned = dir.Path() + "/versioned";
    const std::string texts = dir.Path() + "/texts";
    fs::copy_file("/bin/true", plain);
    // The explicit length keeps the NULs inside the text, where a plain C string would stop at the
    // first. The two entries take 20 and 23 bytes with their NULs, and the literal's own NUL makes
    // 44.
    WriteFile(texts, std::string("FileVersion=6.2.0.5\0ProductVersion=6.2.0.5\0", 44));
    ASSERT_EQ(0, RunCommandLine("objcopy --add-section .zelvane.version='" + texts + "' '" + plain +
                                "' '" + versioned + "'")
                     .status);
    // The first two parts make the result, 6 in the high word and 2 in the low one. The 0 and 5
    // are not in it.
    EXPECT_EQ(0x00060002u, GetFileVersion(U(versioned).c_str()));
    EXPECT_EQ(0u, GetFileVersion(U(plain).c_str()));
    EXPECT_EQ(0u, GetFileVersion(U(texts).c_str())); // no ELF file at all
    EXPECT_EQ(0u, GetFileVersion(U(dir.Path() + "/missing").c_str()));
    // A version beyond 16 bits a part is none.
    WriteFile(texts, std::string("FileVersion=70000.1.0.0\0", 24));
    // The section is there already, so it is updated and not added. Without an output name objcopy
    // rewrites the file in place.
    ASSERT_EQ(0, RunCommandLine("objcopy --update-section .zelvane.version='" + texts + "' '" +
                                versioned + "'")
                     .status);
    EXPECT_EQ(0u, GetFileVersion(U(versioned).c_str()));
}

} // namespace
