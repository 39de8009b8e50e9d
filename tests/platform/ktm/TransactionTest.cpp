/*
 * Checks that file changes made under a transaction take effect together at commit and vanish
 * otherwise. A transacted create writes to a private file in the target's folder, and the commit
 * puts it in the target's place; a transacted delete waits for the commit too. Closing the
 * transaction without a commit, or rolling it back, leaves the folder as it was. The tests compare
 * file contents and the folder's listing before and after these steps.
 */
#include "platform/ktm/Transaction.h"

#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/loader/LibLoader.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Gives the tests a fresh folder and short forms of the transacted calls. Create leaves the last
// error for the caller to examine.
class TransactionTest : public ::testing::Test {
protected:
    std::string At(const std::string& name) const { return dir.Path() + "/" + name; }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so sorting makes the list comparable. Comparing the
        // whole list also exposes private files left behind.
        std::sort(names.begin(), names.end());
        return names;
    }
    HANDLE Create(HANDLE tx, const std::string& name, DWORD disposition = CREATE_ALWAYS)
    {
        std::u16string path = Utf8ToUtf16String(At(name));
        return CreateFileTransactedW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                                     FILE_ATTRIBUTE_NORMAL, nullptr, tx, nullptr, nullptr);
    }
    static bool Write(HANDLE h, const std::string& data)
    {
        DWORD written = 0;
        // A short write counts as a failure too.
        return WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
               written == data.size();
    }
    TempDir dir;
};

TEST_F(TransactionTest, LibrariesOfferTheFunctions)
{
    struct Row {
        const WCHAR* library;
        const char* function;
    };
    // The upper-case row shows that library names are matched without regard to case.
    const Row rows[] = {
        {u"ktmw32.dll", "CreateTransaction"},       {u"KTMW32.DLL", "CommitTransaction"},
        {u"ktmw32.dll", "RollbackTransaction"},     {u"kernel32.dll", "CreateFileTransactedW"},
        {u"kernel32.dll", "DeleteFileTransactedW"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.function);
        HMODULE h = LoadLibraryW(row.library);
        ASSERT_NE(nullptr, h);
        EXPECT_NE(nullptr, GetProcAddress(h, row.function));
    }
    // Lookups are per library: this function is offered by kernel32.dll and must not be found
    // through ktmw32.dll.
    EXPECT_EQ(nullptr, GetProcAddress(LoadLibraryW(u"ktmw32.dll"), "CreateFileTransactedW"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
}

TEST_F(TransactionTest, CommitReplacesTheTarget)
{
    WriteFile(At("target"), "old");
    HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, tx);
    HANDLE h = Create(tx, "target");
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    ASSERT_TRUE(Write(h, "new"));
    ASSERT_TRUE(CloseHandle(h));
    // Nothing is visible before the commit, and the new file is private.
    EXPECT_EQ("old", ReadFile(At("target")));
    ASSERT_EQ(2u, Names().size());
    struct stat st {};
    // The folder holds the target and the private file, and the latter is expected to sort first.
    // Mode 0600 keeps the pending contents from other users.
    ASSERT_EQ(0, stat(At(Names()[0]).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_TRUE(CommitTransaction(tx));
    EXPECT_EQ("new", ReadFile(At("target")));
    EXPECT_EQ(std::vector<std::string>{"target"}, Names());
    // Closing discards pending work, so this makes sure that it does not undo what was committed.
    ASSERT_TRUE(CloseHandle(tx));
    EXPECT_EQ("new", ReadFile(At("target")));
}

// Covers both ways to abandon work: closing the handle, and an explicit rollback first. Each round
// has a rewrite and a deletion of the same file pending, and neither may touch it.
TEST_F(TransactionTest, UncommittedWorkIsDiscarded)
{
    WriteFile(At("target"), "old");
    for (bool rollback : {false, true}) {
        SCOPED_TRACE(rollback);
        HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
        HANDLE h = Create(tx, "target");
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        ASSERT_TRUE(Write(h, "new"));
        CloseHandle(h);
        std::u16string path = Utf8ToUtf16String(At("target"));
        ASSERT_TRUE(DeleteFileTransactedW(path.c_str(), tx));
        if (rollback) {
            ASSERT_TRUE(RollbackTransaction(tx));
            // Committing after the rollback succeeds but must not bring the dropped changes back.
            ASSERT_TRUE(CommitTransaction(tx)); // nothing left to do
        }
        ASSERT_TRUE(CloseHandle(tx));
        EXPECT_EQ("old", ReadFile(At("target")));
        EXPECT_EQ(std::vector<std::string>{"target"}, Names());
    }
}

TEST_F(TransactionTest, DeletionHappensAtCommit)
{
    WriteFile(At("gone"), "x");
    HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    std::u16string path = Utf8ToUtf16String(At("gone"));
    // Just records the deletion, so the file is still there on the next line.
    ASSERT_TRUE(DeleteFileTransactedW(path.c_str(), tx));
    EXPECT_TRUE(Exists(At("gone")));
    ASSERT_TRUE(CommitTransaction(tx));
    EXPECT_FALSE(Exists(At("gone")));
    CloseHandle(tx);
    std::u16string missing = Utf8ToUtf16String(At("missing"));
    EXPECT_FALSE(DeleteFileTransactedW(missing.c_str(), tx));
}

TEST_F(TransactionTest, LinksAreReplacedAndRefusals)
{
    WriteFile(At("victim"), "untouched");
    fs::create_symlink(At("victim"), At("link"));
    HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    // The commit replaces the link itself with a regular file and does not write through it, so
    // the file it pointed to keeps its contents.
    HANDLE h = Create(tx, "link");
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    ASSERT_TRUE(Write(h, "data"));
    CloseHandle(h);
    ASSERT_TRUE(CommitTransaction(tx));
    EXPECT_FALSE(fs::is_symlink(At("link")));
    EXPECT_EQ("data", ReadFile(At("link")));
    EXPECT_EQ("untouched", ReadFile(At("victim")));

    struct Row {
        const char* name;
        DWORD disposition;
        DWORD error;
    };
    fs::create_directory(At("folder"));
    // These are refused when the file is created, not at commit: an existing name under
    // CREATE_NEW, a folder as the target, a missing parent folder, and a disposition that
    // transactions do not support.
    const Row rows[] = {
        {"victim", CREATE_NEW, ERROR_FILE_EXISTS},
        {"folder", CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {"no/such/place", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {"victim", OPEN_ALWAYS, ERROR_NOT_SUPPORTED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(INVALID_HANDLE_VALUE, Create(tx, row.name, row.disposition));
        EXPECT_EQ(row.error, GetLastError());
    }
    CloseHandle(tx);
    // Once closed, the transaction handle is refused for new files and for a commit alike.
    EXPECT_EQ(INVALID_HANDLE_VALUE, Create(tx, "late"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(CommitTransaction(tx));
}

} // namespace
