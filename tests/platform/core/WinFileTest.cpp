/*
 * Runs the Win32 style file calls against real files in a temporary folder and checks both their
 * results and the error left in GetLastError. The fixture turns short names into wide paths, and
 * the POSIX calls beside it prepare files and links or confirm what reached the disk. Since a
 * later call may replace the last error, it is read right after the call under test. A second
 * fixture reuses the first for folder identity, attributes, times and long names.
 */
#include "platform/core/WinFile.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "tests/support/TempDir.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// gtest builds a new fixture object for each test, so files made by one test are not in the folder
// object of the next.
class WinFile : public testing::Test {
protected:
    // Each byte is widened to one UTF-16 unit, which is right only while the name and the
    // temporary path are ASCII. An empty name gives the folder itself with a slash at the end.
    std::u16string In(const std::string& name) const
    {
        std::string path = m_dir.Path() + "/" + name;
        return std::u16string(path.begin(), path.end());
    }
    HANDLE Open(const std::string& name, DWORD access, DWORD disposition)
    {
        return CreateFileW(In(name).c_str(), access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }
    TempDir m_dir;
};

TEST_F(WinFile, WriteReadAndSize)
{
    HANDLE h = Open("f.bin", GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &written, nullptr));
    EXPECT_EQ(10u, written);
    ASSERT_TRUE(CloseHandle(h));
    // The handle was closed just above, so a second close has to be noticed and reported.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());

    h = Open("f.bin", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(10, size.QuadPart);
    char buf[16] = {};
    DWORD read = 0;
    // Reads move the file position on: of 10 bytes the first call takes 4, the next asks for 16
    // and gets the remaining 6, and the last succeeds with 0.
    ASSERT_TRUE(ReadFile(h, buf, 4, &read, nullptr));
    EXPECT_EQ(std::string("0123"), std::string(buf, read));
    ASSERT_TRUE(ReadFile(h, buf, 16, &read, nullptr));
    EXPECT_EQ(6u, read);
    ASSERT_TRUE(ReadFile(h, buf, 16, &read, nullptr));
    EXPECT_EQ(0u, read); // the end
    CloseHandle(h);
    EXPECT_TRUE(DeleteFileW(In("f.bin").c_str()));
    EXPECT_FALSE(DeleteFileW(In("f.bin").c_str()));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

// Past the process's file size limit a write fails as a write: the process lives on (the
// signal's default action would end it), the bytes up to the limit are there, and the reason is
// the one Windows gives.
TEST_F(WinFile, WritePastTheFileSizeLimitFails)
{
    // The size limit and the signal setting belong to the whole process, and an unprivileged
    // process cannot raise a lowered hard limit again, so a child takes them on.
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // An ignored signal is inherited across fork; the default action makes sure that surviving
        // the write is the doing of WriteFile.
        signal(SIGXFSZ, SIG_DFL);
        const struct rlimit limit = {1024, 1024};
        // The child leaves through _exit so that neither gtest nor the fixture's destructor runs
        // twice. Codes 10 to 14 tell the parent which step failed.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        HANDLE h = Open("big.bin", GENERIC_WRITE, CREATE_NEW);
        if (h == INVALID_HANDLE_VALUE) _exit(11);
        const std::string data(4096, 'x');
        DWORD written = 0;
        const BOOL ok = WriteFile(h, data.data(), 4096, &written, nullptr);
        // Taken before CloseHandle, which could change the last error.
        const DWORD error = GetLastError();
        CloseHandle(h);
        if (ok) _exit(12);
        // Of the 4096 bytes asked for, 1024 fit under the limit, and the count has to say so
        // although the call fails.
        if (written != 1024) _exit(13);
        // Once more, with nothing written at all.
        h = Open("big.bin", GENERIC_WRITE, OPEN_EXISTING);
        // A newly opened file starts at offset 0, where one byte would still fit; at offset 1024
        // even a single byte is over the limit.
        lseek(FileDescriptorOfHandle(h), 0, SEEK_END);
        const BOOL again = WriteFile(h, "y", 1, &written, nullptr);
        CloseHandle(h);
        // The second error is read after the handle was closed, so a successful close has to leave
        // the last error alone.
        _exit(!again && error == ERROR_FILE_TOO_LARGE && GetLastError() == ERROR_FILE_TOO_LARGE
                  ? 0
                  : 14);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // A child ended by SIGXFSZ would not count as exited, and the message then names the signal.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
    struct stat st {};
    ASSERT_EQ(0, stat((m_dir.Path() + "/big.bin").c_str(), &st));
    EXPECT_EQ(1024, st.st_size);
}

TEST_F(WinFile, NothingIsWrittenThroughOrOver)
{
    // The temporary stream is destroyed at the end of the statement, so "keep" is on disk before
    // the cases run.
    std::ofstream(m_dir.Path() + "/exists") << "keep";
    ASSERT_EQ(0, symlink((m_dir.Path() + "/exists").c_str(), (m_dir.Path() + "/link").c_str()));
    // The link's target does not exist; an open that followed the link could create it.
    ASSERT_EQ(0, symlink((m_dir.Path() + "/target").c_str(), (m_dir.Path() + "/dangling").c_str()));
    // CREATE_NEW sees a link as an existing name even if it leads nowhere. The dispositions that
    // may open an existing file refuse the link itself, so CREATE_ALWAYS cannot empty "exists"
    // through it.
    struct Case {
        const char* name;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {"exists", CREATE_NEW, ERROR_FILE_EXISTS},
        {"link", CREATE_NEW, ERROR_FILE_EXISTS},
        {"dangling", CREATE_NEW, ERROR_FILE_EXISTS},
        {"link", CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {"dangling", OPEN_ALWAYS, ERROR_ACCESS_DENIED},
        {"missing", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"", OPEN_EXISTING, ERROR_ACCESS_DENIED}, // the folder itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(INVALID_HANDLE_VALUE, Open(c.name, GENERIC_WRITE, c.disposition));
        EXPECT_EQ(c.error, GetLastError());
    }
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileW(u"", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    std::ifstream in(m_dir.Path() + "/exists");
    std::string content;
    in >> content;
    // The error codes alone would not show a file emptied or created on the way to the failure, so
    // the disk is checked too.
    EXPECT_EQ("keep", content);
    EXPECT_NE(0, access((m_dir.Path() + "/target").c_str(), F_OK));
}

} // namespace

namespace {

// Adds nothing to the base; it only gives the tests below their own suite name.
class FileIdentity : public WinFile {};

TEST_F(FileIdentity, FoldersOpenForTheirIdentityOnly)
{
    mkdir((m_dir.Path() + "/sub").c_str(), 0700);
    // Unlike Open in the base fixture, this lets the caller choose the flags, which decide whether
    // a folder can be opened.
    auto open = [&](const std::string& name, DWORD access, DWORD flags) {
        return CreateFileW(In(name).c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    };
    EXPECT_EQ(INVALID_HANDLE_VALUE, open("sub", 0, FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, open("sub", GENERIC_WRITE, FILE_FLAG_BACKUP_SEMANTICS));
    HANDLE a = open("sub", 0, FILE_FLAG_BACKUP_SEMANTICS);
    // Another spelling of the same folder: the volume serial number and both index halves must
    // agree although the paths differ.
    HANDLE b = open("sub/.", GENERIC_READ, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(INVALID_HANDLE_VALUE, a);
    ASSERT_NE(INVALID_HANDLE_VALUE, b);
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    ASSERT_TRUE(GetFileInformationByHandle(a, &ia));
    ASSERT_TRUE(GetFileInformationByHandle(b, &ib));
    EXPECT_EQ(ia.dwVolumeSerialNumber, ib.dwVolumeSerialNumber);
    EXPECT_EQ(ia.nFileIndexLow, ib.nFileIndexLow);
    EXPECT_EQ(ia.nFileIndexHigh, ib.nFileIndexHigh);
    EXPECT_NE(0u, ia.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(FileIdentity, AttributesTimesAndLongNames)
{
    std::ofstream(m_dir.Path() + "/f.txt") << "12345";
    struct stat st {};
    ASSERT_EQ(0, stat((m_dir.Path() + "/f.txt").c_str(), &st));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(In("f.txt").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, data.dwFileAttributes);
    EXPECT_EQ(5u, data.nFileSizeLow);
    // Both sides go through 100 ns ticks, so the finer nanoseconds from stat do not disturb the
    // comparison.
    EXPECT_EQ(FileTimeToTicks(TimespecToFileTime(st.st_mtim)),
              FileTimeToTicks(data.ftLastWriteTime));
    ASSERT_TRUE(GetFileAttributesExW(In("").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(GetFileAttributesExW(In("missing").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    // Here a plain file stands where a folder is needed, which is a different error from a missing
    // last name.
    EXPECT_FALSE(GetFileAttributesExW(In("f.txt/x").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());

    HANDLE h = CreateFileW(In("f.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    FILETIME write{};
    ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &write));
    EXPECT_EQ(FileTimeToTicks(TimespecToFileTime(st.st_mtim)), FileTimeToTicks(write));
    CloseHandle(h);

    std::u16string path = In("f.txt");
    WCHAR buf[512];
    // Asking with no buffer returns the size including the terminator, while a filled buffer
    // returns the length without it: 21 and then 20 for a path of 20 units.
    EXPECT_EQ(path.size() + 1, GetLongPathNameW(path.c_str(), nullptr, 0));
    EXPECT_EQ(path.size(), GetLongPathNameW(path.c_str(), buf, 512));
    EXPECT_EQ(path, std::u16string(buf));
    EXPECT_EQ(0u, GetLongPathNameW(In("missing").c_str(), buf, 512));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

} // namespace
