/*
 * Checks path handling, special and known folders, and the requests that ShellExecuteExW turns
 * down, all on a POSIX file system. The path tests run tables of inputs and expected results: full
 * paths are worked out on the text, while links are resolved against a real tree built under /tmp.
 * The folder and launch tests steer the code through environment variables such as HOME and PATH.
 * These belong to the whole process, so a value left behind would reach later tests.
 */
#include "platform/shell/Shell.h"

#include "platform/core/LastError.h"
#include "platform/core/LocalMemory.h"
#include "platform/core/WinError.h"
#include "platform/loader/LibLoader.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns both ways of failing into a text that no expected path equals. GetFullPathNameW gives 0 on
// an error and the size needed, NUL included, when the buffer is too small, so a result of
// MAX_PATH or more means buf was not filled.
std::u16string FullPath(const char16_t* path)
{
    WCHAR buf[MAX_PATH];
    DWORD n = GetFullPathNameW(path, MAX_PATH, buf, nullptr);
    return n == 0 || n >= MAX_PATH ? u"<fail>" : std::u16string(buf, n);
}

// "/a/b/../c" loses "b" to the "..", doubled slashes become one, and ".." at the root stays at the
// root. A slash at the end is kept.
TEST(Shell, FullPathsAreResolvedLexically)
{
    struct Case {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"/a/b/../c", u"/a/c"},
        {u"/a/./b//c", u"/a/b/c"},
        {u"/../..", u"/"},
        {u"/a/b/", u"/a/b/"},
        {u"/", u"/"},
        {u"/a/..", u"/"},
        {u"/x\\y", u"/x\\y"}, // a backslash is an ordinary character here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::u16string(c.in).size());
        EXPECT_EQ(c.out, FullPath(c.in));
    }
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // A relative path starts from the current folder, so the expected text is built from getcwd.
    // Copying bytes to UTF-16 units one by one suits an ASCII path.
    std::string expected = std::string(cwd) + "/rel/f.txt";
    EXPECT_EQ(std::u16string(expected.begin(), expected.end()), FullPath(u"rel/./f.txt"));
    // Too small a buffer gives the size needed, with the NUL.
    WCHAR small[4];
    // The path has 6 characters, and the NUL makes 7.
    EXPECT_EQ(7u, GetFullPathNameW(u"/a/b/c", 4, small, nullptr));
    EXPECT_EQ(0u, GetFullPathNameW(u"", MAX_PATH, small, nullptr));
    EXPECT_EQ(ERROR_INVALID_NAME, GetLastError());
}

// The extension starts at the last dot of the last element: "/a.tar.gz" gives ".gz", "/a/b.d/c"
// gives nothing because its dot is in the folder, and ".bashrc" is an extension as a whole.
TEST(Shell, PathPieces)
{
    struct Case {
        const char16_t* in;
        const char16_t* folder;
        const char16_t* extension;
    } cases[] = {
        {u"/a/b/c.txt", u"/a/b", u".txt"},
        {u"/a/b.d/c", u"/a/b.d", u""},
        {u"/a.tar.gz", u"/", u".gz"},
        {u"/", u"/", u""},
        {u"/home/.bashrc", u"/home", u".bashrc"},
        {u"name", u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::u16string(c.in).size());
        EXPECT_EQ(c.extension, std::u16string(PathFindExtensionW(c.in)));
        // PathRemoveFileSpecW cuts the text in place, so it works on a copy. The string object
        // keeps its old size, and only c_str() stops at the new NUL.
        std::u16string folder(c.in);
        PathRemoveFileSpecW(folder.data());
        EXPECT_EQ(c.folder, std::u16string(folder.c_str()));
    }
    EXPECT_TRUE(PathFileExistsW(u"/"));
    EXPECT_FALSE(PathFileExistsW(u"/no/such/file"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

// Links are followed as the system follows them when it opens a path: ".." after a link leaves
// the folder the link leads to; what does not exist is appended as written.
TEST(Shell, LinksOfTheExistingPartAreResolved)
{
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zelvane-shell-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string base = tmpl;
    ASSERT_EQ(0, mkdir((base + "/real").c_str(), 0700));
    ASSERT_EQ(0, mkdir((base + "/real/sub").c_str(), 0700));
    ASSERT_EQ(0, symlink((base + "/real").c_str(), (base + "/lnk").c_str()));
    ASSERT_EQ(0, symlink((base + "/real/sub").c_str(), (base + "/lnk2").c_str()));
    // The target is relative and names the link itself, so following it never arrives anywhere.
    // Such a path is expected back as written.
    ASSERT_EQ(0, symlink("loop", (base + "/loop").c_str()));
    // In "lnk2/../x.txt" the link leads to real/sub and ".." then leaves sub, which gives
    // real/x.txt. Dropping "lnk2/.." as text would give x.txt directly under base, a different
    // file.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {base + "/lnk/x.txt", base + "/real/x.txt"},
        {base + "/lnk2/../x.txt", base + "/real/x.txt"},
        {base + "/lnk2/../new/./x", base + "/real/new/x"},
        {base + "/missing/../x", base + "/x"}, // past a missing element, lexically
        {base + "/lnk", base + "/real"},
        {base + "/loop/x", base + "/loop/x"},
        {"/", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::u16string resolved;
        ASSERT_EQ(ERROR_SUCCESS,
                  ResolvePathLinksW(std::u16string(c.in.begin(), c.in.end()).c_str(), resolved));
        EXPECT_EQ(std::u16string(c.out.begin(), c.out.end()), resolved);
    }
    std::u16string resolved;
    EXPECT_EQ(ERROR_INVALID_NAME, ResolvePathLinksW(u"", resolved));
    // remove_all deletes the links themselves and does not follow them, so the loop does no harm.
    std::filesystem::remove_all(base);
}

TEST(Shell, SpecialFolders)
{
    setenv("XDG_CONFIG_HOME", "/custom/config", 1);
    EXPECT_EQ(std::vector<std::u16string>{u"/custom/config/autostart"},
              GetSpecialFolderPaths(CSIDL_STARTUP));
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(std::vector<std::u16string>{u"/etc/xdg/autostart"},
              GetSpecialFolderPaths(CSIDL_COMMON_STARTUP));
    const char* home = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string saved = home != nullptr ? home : "";
    // The slash at the end is there to show that the profile folder comes back without it.
    setenv("HOME", "/home/someone/", 1);
    EXPECT_EQ(std::vector<std::u16string>{u"/home/someone"}, GetSpecialFolderPaths(CSIDL_PROFILE));
    // Vectors compare element by element, so the order of the folders is checked too. The last one
    // follows the HOME set above.
    const std::vector<std::u16string> programs = {u"/usr", u"/opt", u"/usr/local",
                                                  u"/home/someone/.local"};
    EXPECT_EQ(programs, GetSpecialFolderPaths(CSIDL_PROGRAM_FILES));
    setenv("HOME", saved.c_str(), 1);
    WCHAR path[MAX_PATH];
    ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_SYSTEM, FALSE));
    EXPECT_EQ(std::u16string(u"/bin"), path);
    EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, 0x1234, FALSE));
}

} // namespace

namespace {

TEST(Shell, KnownFolderUnderTheStateRoot)
{
    TempDir dir;
    // The "root" folder is named but not created, so the first request finds nothing there.
    ScopedSetting home("ZELVANE_HOME", (dir.Path() + "/root").c_str());
    PWSTR path = nullptr;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              SHGetKnownFolderPath(FOLDERID_LocalAppDataLow, 0, nullptr, &path));
    EXPECT_EQ(nullptr, path);
    // The create flag makes the missing folders, here both "root" and "AppDataLow", and the call
    // then succeeds.
    ASSERT_EQ(S_OK, SHGetKnownFolderPath(FOLDERID_LocalAppDataLow, KF_FLAG_CREATE, nullptr, &path));
    std::string expected = dir.Path() + "/root/AppDataLow";
    EXPECT_EQ(std::u16string(expected.begin(), expected.end()), std::u16string(path));
    // The returned string belongs to the caller, who frees it with CoTaskMemFree.
    CoTaskMemFree(path);
    struct stat st {};
    ASSERT_EQ(0, stat(expected.c_str(), &st));
    // The new folder is open to its owner alone; the mask leaves out the file type bits.
    EXPECT_EQ(0700u, st.st_mode & 0777);
    const KNOWNFOLDERID other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(E_INVALIDARG, SHGetKnownFolderPath(other, KF_FLAG_CREATE, nullptr, &path));

    // Found by name, as the viewer looks it up.
    HMODULE shell = LoadLibraryW(u"SHELL32.DLL");
    ASSERT_NE(nullptr, shell);
    // The lookup by name must give the address of the function linked here, so both ways of
    // calling reach the same code.
    EXPECT_EQ(reinterpret_cast<FARPROC>(&SHGetKnownFolderPath),
              GetProcAddress(shell, "SHGetKnownFolderPath"));
}

TEST(Shell, ShellExecuteRefusesWhatItCannotDo)
{
    // One structure serves all cases. Each case spoils one field and the next puts it back, so a
    // refusal can be traced to that field.
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.lpFile = u"doc.pdf";
    info.lpVerb = u"print";
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(ERROR_NO_ASSOCIATION, GetLastError());
    info.lpVerb = nullptr;
    info.lpParameters = u"-x";
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
    info.lpParameters = nullptr;
    info.lpFile = nullptr;
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    info.lpFile = u"doc.pdf";
    // 8 is not the structure's size, and the call is refused although the other fields are fine.
    info.cbSize = 8;
    EXPECT_FALSE(ShellExecuteExW(&info));
    // No handler program at all.
    ScopedSetting path("PATH", "/nonexistent");
    // With the right size again, the request differs from a good one only in that PATH leads to no
    // program.
    info.cbSize = sizeof info;
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(ERROR_NO_ASSOCIATION, GetLastError());
}

} // namespace
