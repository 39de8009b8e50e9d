/*
 * Checks the file, path, command-line and system helpers against a real file system. Path and
 * command-line rules are tables of plain strings; the other tests build files, links and folders
 * in a temporary directory and compare the helpers with what the standard library, stat, Python or
 * iconv report. Environment settings are replaced for the length of a test, which lets it redirect
 * media roots, the data folder, the printer and the program search path.
 */
#include "pdf/base/FileUtil.h"

#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/core/WinTime.h"
#include "platform/registry/Registry.h"
#include "tests/pdf/base/HeapText.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(PathTest, PartsWithBothSeparators)
{
    struct Row {
        const WCHAR* path;
        const WCHAR* fileName;
        const WCHAR* extension;
        const WCHAR* dir;
    };
    // The last separator of either kind splits the path. The folder loses that separator unless it
    // is a root, as in "C:\\" and "/", and a bare name lies in ".". The extension starts at the
    // last dot of the file name, so a dot in a folder name or at the start of ".bashrc" doesn't
    // count.
    const Row rows[] = {
        {u"C:\\dir\\file.pdf", u"file.pdf", u".pdf", u"C:\\dir"},
        {u"/home/u/file.pdf", u"file.pdf", u".pdf", u"/home/u"},
        {u"dir/sub\\archive.tar.gz", u"archive.tar.gz", u".gz", u"dir/sub"},
        {u"file.pdf", u"file.pdf", u".pdf", u"."},
        {u"C:\\file.pdf", u"file.pdf", u".pdf", u"C:\\"},
        {u"C:/file.pdf", u"file.pdf", u".pdf", u"C:/"},
        {u"\\file", u"file", u"", u"\\"},
        {u"/file", u"file", u"", u"/"},
        {u"\\\\server", u"server", u"", u"\\\\server"},
        {u"my.folder/README", u"README", u"", u"my.folder"},
        {u"dir/.bashrc", u".bashrc", u"", u"dir"},
        {u"dir/", u"", u"", u"dir"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "row " << &row - rows);
        EXPECT_EQ(W(row.fileName), W(PathFileNamePart(row.path)));
        const WCHAR* ext = PathExtensionPart(row.path);
        EXPECT_EQ(W(row.extension), W(ext));
        // Without an extension the result points at the path's own terminator rather than at some
        // other empty string, so it can still be used to measure or cut the path.
        if (*row.extension == 0) {
            EXPECT_EQ(row.path + str::Len(row.path), ext);
        }
        EXPECT_EQ(W(row.dir), Take(path::GetDir(row.path)));
    }
}

TEST(PathTest, JoinPutsOneSeparator)
{
    struct Row {
        const WCHAR* dir;
        const WCHAR* name;
        const WCHAR* joined;
    };
    // An existing separator is kept, whichever kind it is, and a slash is added only if there is
    // none. At most one is taken off the name: "dir" and "//name" give "dir//name". An empty
    // folder still gets the slash.
    const Row rows[] = {
        {u"dir/", u"/name", u"dir/name"}, {u"dir\\", u"\\name", u"dir\\name"},
        {u"dir", u"name", u"dir/name"},   {u"", u"name", u"/name"},
        {u"/", u"name", u"/name"},        {u"dir", u"//name", u"dir//name"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "row " << &row - rows);
        EXPECT_EQ(W(row.joined), Take(path::Join(row.dir, row.name)));
    }
}

TEST(PathTest, Wildcards)
{
    struct Row {
        const WCHAR* path;
        const WCHAR* patterns;
        bool match;
    };
    // Patterns are separated by semicolons, one match is enough, and case is ignored. A ? stands
    // for exactly one character, so "ac" fails a?c, while * may stand for none. In the "xaYb" row
    // the first * takes x, A matches a, and the second * takes Y.
    const Row rows[] = {
        {u"C:\\docs\\Report.PDF", u"*.txt;*.pdf", true},
        {u"/docs/Report.PDF", u"*.txt", false},
        {u"", u"*", true},
        {u"ac", u"a?c", false},
        {u"abc", u"a?c", true},
        {u"ab", u"ab?", false},
        {u"a", u"a*", true},
        {u"", u"*b", false},
        {u"xaYb", u"*A*b", true},
        {u"book.fb2.zip", u"*.epub;*.fb2*;*.mobi", true},
        {u"x.pdf", u";*.pdf", true}, // an empty pattern first matches nothing
        {u"汉字.PDF", u"汉?.pdf", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "row " << &row - rows);
        EXPECT_EQ(row.match, path::MatchFilter(row.path, row.patterns));
    }
    EXPECT_TRUE(path::MatchWildcard(u"Report.PDF", u"*.pdf"));
    // A null path matches nothing, not even "*", which does match the empty path above.
    EXPECT_FALSE(path::MatchWildcard(nullptr, u"*"));
}

TEST(CommandLineTest, SplitsLikeTheCRunTime)
{
    struct Row {
        const WCHAR* text;
        int max;
        std::vector<std::u16string> args;
    };
    // A max of 0 sets no limit. Otherwise the last argument permitted takes the rest of the line
    // as it stands, quotes included, after leading blanks are skipped; trailing blanks don't make
    // an extra argument, so "one  " with 2 gives one. Backslashes are special only in front of a
    // quote.
    const Row rows[] = {
        {u"prog \"a b\" c", 0, {u"prog", u"a b", u"c"}},
        {u"  prog   a\t b  ", 0, {u"prog", u"a", u"b"}},
        {u"a\\\\\"b c\"", 0, {u"a\\b c"}},       // 2 backslashes: 1, and the quote toggles
        {u"a\\\\\\\"b c", 0, {u"a\\\"b", u"c"}}, // 3: 1 and a literal quote
        {u"a\\\"b", 0, {u"a\"b"}},               // 1: a literal quote
        {u"a\\\\\\\\\"b\"", 0, {u"a\\\\b"}},     // 4: 2
        {u"C:\\dir\\x.exe", 0, {u"C:\\dir\\x.exe"}},
        {u"\"\" x", 0, {u"", u"x"}},
        {u"  one \"two three\" four", 1, {u"one \"two three\" four"}},
        {u"one \"two three\" four", 2, {u"one", u"\"two three\" four"}},
        {u"one  ", 2, {u"one"}},
        {u"", 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "row " << &row - rows);
        WStrList list;
        SplitCommandLine(row.text, list, row.max);
        // Must stop the test on a mismatch, because the loop below indexes the list by the
        // expected count.
        ASSERT_EQ(row.args.size(), list.count);
        for (size_t i = 0; i < row.args.size(); ++i)
            EXPECT_EQ(row.args[i], W(list[i]));
    }
}

// Path and Native name the same file in the two forms needed: UTF-16 for the helpers under test,
// and bytes for the standard library and system calls.
class FileUtilTest : public testing::Test {
protected:
    std::u16string Path(const std::string& name) const { return U(m_dir.Path() + "/" + name); }
    std::string Native(const std::string& name) const { return m_dir.Path() + "/" + name; }
    TempDir m_dir;
};

TEST_F(FileUtilTest, ReadWriteAndSize)
{
    std::u16string doc = Path("doc.bin");
    // The length is given because the data contains a NUL, at which a plain literal would end.
    std::string data("a\0b\xFFz", 5);
    ASSERT_TRUE(file::WriteAll(doc.c_str(), data.data(), data.size()));
    EXPECT_EQ(data, ReadFile(Native("doc.bin")));
    EXPECT_EQ(5, file::GetSize(doc.c_str()));
    size_t size = 0;
    char* all = file::ReadAll(doc.c_str(), &size);
    ASSERT_NE(nullptr, all);
    EXPECT_EQ(5u, size);
    EXPECT_EQ(data, std::string(all, 5));
    // Two zero bytes follow the data and aren't counted in size, so the buffer ends properly
    // whether it is read as char or as WCHAR text.
    EXPECT_EQ(0, all[5]);
    EXPECT_EQ(0, all[6]);
    std::free(all);
    char first[3];
    EXPECT_TRUE(file::ReadN(doc.c_str(), first, 3));
    EXPECT_EQ(std::string("a\0b", 3), std::string(first, 3));
    char more[6];
    EXPECT_FALSE(file::ReadN(doc.c_str(), more, 6)); // only five bytes there

    std::u16string empty = Path("empty");
    WriteFile(Native("empty"), "");
    char* none = file::ReadAll(empty.c_str(), &size);
    // An empty file gives a real buffer holding just the two zeros; null is kept for failure, as
    // with the missing file and the folder below.
    ASSERT_NE(nullptr, none);
    EXPECT_EQ(0u, size);
    EXPECT_EQ(0, none[0]);
    EXPECT_EQ(0, none[1]);
    std::free(none);

    // A shorter write truncates.
    ASSERT_TRUE(file::WriteAll(doc.c_str(), "xy", 2));
    EXPECT_EQ("xy", ReadFile(Native("doc.bin")));

    EXPECT_EQ(-1, file::GetSize(Path("missing").c_str()));
    EXPECT_EQ(-1, file::GetSize(nullptr));
    EXPECT_EQ(nullptr, file::ReadAll(Path("missing").c_str(), nullptr));
    EXPECT_EQ(nullptr, file::ReadAll(U(m_dir.Path()).c_str(), nullptr)); // a folder
}

TEST_F(FileUtilTest, ExistsAndTimes)
{
    WriteFile(Native("f.txt"), "x");
    fs::create_directory(Native("sub"));
    EXPECT_TRUE(file::Exists(Path("f.txt").c_str()));
    EXPECT_FALSE(file::Exists(Path("sub").c_str()));
    EXPECT_FALSE(file::Exists(Path("missing").c_str()));
    EXPECT_FALSE(file::Exists(nullptr));

    struct stat st {};
    ASSERT_EQ(0, stat(Native("f.txt").c_str(), &st));
    // The expected value takes the file's own stat time through the same tick conversion, so the
    // test doesn't depend on when it runs.
    EXPECT_EQ(FileTimeToTicks(TimespecToFileTime(st.st_mtim)),
              file::GetModificationTime(Path("f.txt").c_str()));
    EXPECT_EQ(0u, file::GetModificationTime(Path("missing").c_str()));
}

TEST_F(FileUtilTest, SameFileByIdentityThenByName)
{
    WriteFile(Native("f"), "x");
    WriteFile(Native("g"), "x");
    fs::create_directory(Native("a"));
    WriteFile(Native("a/f"), "y");
    ASSERT_EQ(0, link(Native("f").c_str(), Native("hard").c_str()));
    ASSERT_EQ(0, symlink(Native("f").c_str(), Native("soft").c_str()));
    // A relative link target is resolved from the folder that holds the link, so "a" means the
    // folder created above.
    ASSERT_EQ(0, symlink("a", Native("to-a").c_str()));
    struct Row {
        std::string a, b;
        bool same;
    };
    // Existing files are compared by what they resolve to, so links and odd spellings agree while
    // equal contents don't matter. Names are compared only when the files can't be found.
    const Row rows[] = {
        {"f", "hard", true},                                 // a hard link is the same file
        {"soft", "f", true},                                 // so is what a symbolic link leads to
        {"to-a/f", "a/f", true},                             // through a linked folder
        {"to-a/../f", "f", true},                            // and out of it again
        {"soft", "g", false},     {"a/../a/f", "a/f", true}, // another spelling of the name
        {"f", "g", false},                                   // equal contents are not the same file
        {"a", "a/.", true},                                  // folders open for their identity too
        {"gone/../x", "x", true}, // neither exists: the normalised names decide
        {"gone", "GONE", true},   // ignoring case
        {"gone", "other", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.a + " ~ " + row.b);
        EXPECT_EQ(row.same, path::IsSameFile(Path(row.a).c_str(), Path(row.b).c_str()));
    }
    EXPECT_FALSE(path::IsSameFile(nullptr, Path("f").c_str()));
}

TEST_F(FileUtilTest, MediaOnAnotherVolume)
{
    // The layout is root/user/volume/path. All three volumes have a docs folder, but only THIRD
    // holds a.pdf, so finding the folder alone is not enough.
    std::string root = Native("media");
    fs::create_directories(root + "/user/STICK/docs");
    fs::create_directories(root + "/user/OTHER/docs");
    fs::create_directories(root + "/user/THIRD/docs");
    WriteFile(root + "/user/THIRD/docs/a.pdf", "pdf");
    std::string other = Native("run-media");
    // Roots are separated by colons. The first and the last don't exist, which must not keep the
    // middle one from being searched.
    ScopedSetting roots(kMediaRootsSetting, (Native("none") + ":" + root + ":" + other).c_str());

    // The path is passed by address and may be replaced, so it has to be a heap string that the
    // caller frees afterwards.
    WCHAR* moved = str::Dup(U(root + "/user/STICK/docs/a.pdf").c_str());
    EXPECT_TRUE(path::FindOnOtherRemovableDrive(&moved));
    EXPECT_EQ(U(root + "/user/THIRD/docs/a.pdf"), W(moved));
    // Found where it is: nothing to do.
    EXPECT_FALSE(path::FindOnOtherRemovableDrive(&moved));
    std::free(moved);

    // In turn: a file that no volume has, a path outside the media roots, and two paths too short
    // to hold both a volume and a file below it. The call must return false and leave the text as
    // it was.
    for (const std::string& p : {root + "/user/STICK/docs/b.pdf", Native("docs/a.pdf"),
                                 root + "/user/docs", root + "/a.pdf"}) {
        SCOPED_TRACE(p);
        WCHAR* path = str::Dup(U(p).c_str());
        EXPECT_FALSE(path::FindOnOtherRemovableDrive(&path));
        EXPECT_EQ(U(p), W(path));
        std::free(path);
    }
}

TEST_F(FileUtilTest, ProgramAndDataFolders)
{
    std::error_code ec;
    EXPECT_EQ(U(fs::canonical("/proc/self/exe", ec).string()), Take(GetExePath()));

    ScopedSetting home("ZELVANE_HOME", m_dir.Path().c_str());
    EXPECT_EQ(Path("AppDataLow"), Take(GetLocalAppDataLowPath()));
    struct stat st {};
    // The helper creates the folder as well as naming it, and gives access to its owner alone.
    ASSERT_EQ(0, stat(Native("AppDataLow").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(FileUtilTest, ShellLinksResolveToTheirFinalTarget)
{
    WriteFile(Native("target.pdf"), "x");
    // The first link is absolute and the second leads to the first by a relative name, so "two"
    // needs both steps followed.
    ASSERT_EQ(0, symlink(Native("target.pdf").c_str(), Native("one").c_str()));
    ASSERT_EQ(0, symlink("one", Native("two").c_str()));
    ASSERT_EQ(0, symlink(Native("nowhere").c_str(), Native("dangling").c_str()));
    // The expected path is made canonical because the temporary directory may itself be reached
    // through a link.
    std::u16string target = U(fs::canonical(Native("target.pdf")).string());
    EXPECT_EQ(target, Take(ResolveShellLink(Path("one").c_str())));
    EXPECT_EQ(target, Take(ResolveShellLink(Path("two").c_str())));
    EXPECT_EQ(nullptr, ResolveShellLink(Path("dangling").c_str()));
    // A file that isn't a link gives null, not its own path.
    EXPECT_EQ(nullptr, ResolveShellLink(Path("target.pdf").c_str()));
    EXPECT_EQ(nullptr, ResolveShellLink(nullptr));
}

TEST_F(FileUtilTest, RegistryStringsAndKeys)
{
    ScopedSetting home("ZELVANE_HOME", m_dir.Path().c_str());
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Viewer\\Sub", 0,
                                             nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    // Stored without its terminator: the read still ends in one.
    const std::u16string value = u"C:\\Program Files\\x";
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(key, u"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data()),
                             static_cast<DWORD>(value.size() * 2)));
    RegCloseKey(key);
    EXPECT_EQ(value, Take(ReadRegStr(HKEY_CURRENT_USER, u"Software\\Viewer\\Sub", u"Path")));
    EXPECT_EQ(nullptr, ReadRegStr(HKEY_CURRENT_USER, u"Software\\Viewer\\Sub", u"None"));
    EXPECT_EQ(nullptr, ReadRegStr(HKEY_LOCAL_MACHINE, u"Software\\Viewer", u"Path"));
    // Deleting the parent takes the subkey with it, as the failed read below shows.
    EXPECT_TRUE(DeleteRegKey(HKEY_CURRENT_USER, u"Software\\Viewer", true));
    EXPECT_EQ(nullptr, ReadRegStr(HKEY_CURRENT_USER, u"Software\\Viewer\\Sub", u"Path"));
    // A key that doesn't exist counts as deleted.
    EXPECT_TRUE(DeleteRegKey(HKEY_CURRENT_USER, u"Software\\Viewer")); // already gone
}

TEST(SysUtilTest, DefaultPrinterFromTheSettings)
{
    // With LPDEST given no value, the name has to come from PRINTER.
    ScopedSetting lpdest("LPDEST", nullptr);
    ScopedSetting printer("PRINTER", "Office_Laser");
    EXPECT_EQ(u"Office_Laser", Take(GetDefaultPrinterName()));
}

// NFKC against Python's unicodedata, on compatibility forms of several kinds.
TEST(SysUtilTest, NfkcMatchesPython)
{
    const std::string text = "ｆｕｌｌ ①② ﬁ Å ㎏ ｶﾀｶﾅ ﹙x﹚ ⁵ ℌ 𝐀";
    TempDir dir;
    // The text reaches Python through a file, so the shell's quoting never touches it; only the
    // file's path is on the command line.
    WriteFile(dir.Path() + "/in.txt", text);
    std::string expected =
        Capture("python3 -c \"import sys, unicodedata; sys.stdout.write(unicodedata.normalize("
                "'NFKC', open(sys.argv[1], encoding='utf-8').read()))\" '" +
                dir.Path() + "/in.txt'");
    // Capture gives nothing to compare with if python3 can't be run, so the test stops here with a
    // clear failure.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(U(expected), Take(str::NormalizeNfkc(U(text).c_str())));
    EXPECT_EQ(u"", Take(str::NormalizeNfkc(u"")));
    EXPECT_EQ(nullptr, str::NormalizeNfkc(nullptr));
    // An unpaired surrogate is not valid UTF-16, and the result is null rather than a partly
    // converted text.
    const WCHAR lone[] = {u'a', 0xD800, 0};
    EXPECT_EQ(nullptr, str::NormalizeNfkc(lone));
}

// Texts encoded by iconv are recognised as the Windows code pages of their encodings.
TEST(SysUtilTest, GuessesTheCodePagesOfIconvTexts)
{
    const std::string simplified =
        "中华人民共和国是工人阶级领导的、以工农联盟为基础的人民民主专政的社会主义国家。"
        "社会主义制度是中华人民共和国的根本制度。中国共产党领导是中国特色社会主义最本质的特征。"
        "禁止任何组织或者个人破坏社会主义制度。国家的一切权力属于人民。";
    const std::string traditional =
        "中華民國基於三民主義，為民有民治民享之民主共和國。中華民國之主權屬於國民全體。"
        "具有中華民國國籍者為中華民國國民。中華民國領土，依其固有之疆域，非經國民大會之決議，"
        "不得變更之。中華民國各民族一律平等。";
    TempDir dir;
    struct Row {
        const std::string* text;
        const char* encoding;
        UINT codePage;
    };
    // The simplified text appears in two encodings, which shows that the answer follows the bytes
    // and not the content. 936, 950 and 65001 are the Windows code pages for GBK, Big5 and UTF-8.
    for (const Row& row : {Row{&simplified, "GBK", 936}, Row{&traditional, "BIG5", 950},
                           Row{&simplified, "UTF-8", 65001}}) {
        SCOPED_TRACE(row.encoding);
        WriteFile(dir.Path() + "/in.txt", *row.text);
        std::string bytes = Capture(std::string("iconv -f UTF-8 -t ") + row.encoding + " '" +
                                    dir.Path() + "/in.txt'");
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(row.codePage, GuessTextCodepage(bytes.data(), bytes.size()));
        // And the conversion of that code page reads the text back.
        WCHAR* wide = str::ToWide(bytes.c_str(), row.codePage, static_cast<int>(bytes.size()));
        EXPECT_EQ(U(*row.text), Take(wide));
    }
    // A null pointer or a length of zero gives 0, meaning no guess.
    EXPECT_EQ(0u, GuessTextCodepage(nullptr, 5));
    EXPECT_EQ(0u, GuessTextCodepage("", 0));
}

// The handler gets the file as one argument, whatever the name holds; no shell sees it.
TEST_F(FileUtilTest, LaunchFileHandsTheNameToXdgOpenWhole)
{
    std::string bin = Native("bin");
    fs::create_directory(bin);
    std::string record = Native("record.txt");
    WriteFile(bin + "/xdg-open", "#!/bin/sh\n"
                                 "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' "
                                 "\"$a\"; done; } > \"$XDG_OPEN_RECORD.tmp\"\n"
                                 "mv \"$XDG_OPEN_RECORD.tmp\" \"$XDG_OPEN_RECORD\"\n");
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    const char* oldPath = std::getenv("PATH");
    ScopedSetting pathSetting("PATH", (bin + ":" + (oldPath ? oldPath : "/usr/bin:/bin")).c_str());
    ScopedSetting recordSetting("XDG_OPEN_RECORD", record.c_str());

    auto launchAndRead = [&](const std::u16string& file, const WCHAR* params = nullptr,
                             const WCHAR* verb = nullptr) {
        // The old record must go before the launch, or the wait below would end at once with the
        // previous answer.
        fs::remove(record);
        EXPECT_TRUE(LaunchFile(file.c_str(), params, verb));
        // The handler may still be running when LaunchFile returns, so the record is polled for up
        // to 500 * 10 ms = 5 seconds.
        for (int i = 0; i < 500 && !fs::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ReadFile(record);
    };
    for (const std::string& name :
         {Native("a $(touch x) b.pdf"), Native("a $(touch x) b`touch y`;touch z.pdf")}) {
        EXPECT_EQ("1\n[" + name + "]\n", launchAndRead(U(name)));
    }
    EXPECT_EQ("1\n[https://example.org/a?b=1&c=2]\n",
              launchAndRead(u"https://example.org/a?b=1&c=2"));
    // A leading dash would look like an option to xdg-open, so the name is passed with "./" in
    // front.
    EXPECT_EQ("1\n[./-rf.pdf]\n", launchAndRead(u"-rf.pdf"));
    // These are the files the names above would create if a shell interpreted them. Both the
    // working directory and the temporary one are searched, as either could be where they land.
    for (const char* made : {"x", "y", "z.pdf"}) {
        EXPECT_FALSE(fs::exists(made)) << made;
        EXPECT_FALSE(fs::exists(Native(made))) << made;
    }

    EXPECT_FALSE(LaunchFile(nullptr));
    // Verbs other than "open" and parameters with content are refused, since xdg-open gets just
    // the file; empty parameters and "open" pass, as the last check shows.
    EXPECT_FALSE(LaunchFile(u"doc.pdf", nullptr, u"print"));
    EXPECT_FALSE(LaunchFile(u"doc.pdf", u"--page 2"));
    EXPECT_EQ("1\n[doc.pdf]\n", launchAndRead(u"doc.pdf", u"", u"open"));
}

} // namespace
