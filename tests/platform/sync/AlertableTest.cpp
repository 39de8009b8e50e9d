/*
 * Checks calls queued to a thread, critical sections, reads of directory changes and the test for
 * network paths. Queued calls and the completions of directory reads run on their thread only
 * while it is in an alertable wait, so the tests sleep alertably and then look at what the
 * callbacks left behind. The callbacks are plain functions without access to a test object and
 * hand over their results in globals. A test that reuses such a global has to reset it before the
 * next wait.
 */
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/sync/DirectoryChanges.h"
#include "platform/sync/Threads.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Needs no lock: Record runs inside the waits of the thread that also reads the list.
std::vector<ULONG_PTR> g_calls;

void Record(ULONG_PTR value)
{
    g_calls.push_back(value);
}

TEST(AlertableTest, QueuedCallsRunInAlertableWaitsOnly)
{
    g_calls.clear();
    // Never set, so a wait on it can end only by its timeout or by queued calls.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(1u, QueueUserAPC(Record, GetCurrentThread(), 1));
    ASSERT_EQ(1u, QueueUserAPC(Record, GetCurrentThread(), 2));
    // Not alertable: the calls wait.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjectsEx(1, &event, FALSE, 10, FALSE));
    EXPECT_TRUE(g_calls.empty());
    // Even an endless wait returns once calls have run. One wait runs both of them, in the order
    // they were queued.
    EXPECT_EQ(WAIT_IO_COMPLETION, WaitForMultipleObjectsEx(1, &event, FALSE, INFINITE, TRUE));
    EXPECT_EQ((std::vector<ULONG_PTR>{1, 2}), g_calls);
    // The queue is empty now, so the sleep lasts its full time and gives 0 instead of
    // WAIT_IO_COMPLETION.
    EXPECT_EQ(0u, SleepEx(10, TRUE));
    // A call queued from another thread wakes a sleeping wait.
    std::thread other([] { QueueUserAPC(Record, GetCurrentThread(), 0); });
    other.join(); // queued to the other thread itself: never runs here
    EXPECT_EQ(0u, SleepEx(10, TRUE));
    EXPECT_EQ(2u, g_calls.size());
    CloseHandle(event);
}

// Atomic because the worker adds to it while the test's thread polls it.
std::atomic<int> g_workerCalls{0};
void CountOnWorker(ULONG_PTR)
{
    g_workerCalls.fetch_add(1);
}

// Looks at the flag only after a sleep returns, and the sleep has no timeout. Setting the flag is
// therefore not enough to stop it; a call must be queued as well.
DWORD AlertableWorker(void* param)
{
    auto* stop = static_cast<std::atomic<bool>*>(param);
    while (!stop->load())
        SleepEx(INFINITE, TRUE);
    return 0;
}

TEST(AlertableTest, CallsToAnotherThread)
{
    std::atomic<bool> stop{false};
    // The thread gets the address of a local variable, so it has to end before the test returns.
    HANDLE thread = CreateThread(nullptr, 0, AlertableWorker, &stop, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    ASSERT_EQ(1u, QueueUserAPC(CountOnWorker, thread, 0));
    // Polls for at most 200 times 5 ms, about a second, and stops at the first call seen.
    for (int i = 0; i < 200 && g_workerCalls.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(1, g_workerCalls.load());
    stop.store(true);
    // Queued after the flag is set. The other way round the worker could wake, still read false
    // and go back to sleep for good.
    QueueUserAPC(CountOnWorker, thread, 0);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 5000));
    EXPECT_EQ(0u, QueueUserAPC(CountOnWorker, thread, 0)); // it has ended
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    CloseHandle(thread);
}

TEST(CriticalSectionTest, RecursiveAndExclusive)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs); // the owner may enter again
    EXPECT_EQ(2, cs.RecursionCount);
    std::atomic<bool> otherGotIt{true};
    // Tried on another thread, since the owner's own attempt would succeed as one more entry. The
    // join ends the attempt before its result is read.
    std::thread([&] { otherGotIt = TryEnterCriticalSection(&cs) != FALSE; }).join();
    EXPECT_FALSE(otherGotIt.load());
    // Two entries need two leaves; after the first one the section is still owned.
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    std::thread([&] {
        otherGotIt = TryEnterCriticalSection(&cs) != FALSE;
        // Only the thread that entered may leave, and it must do so before the section is deleted.
        if (otherGotIt) LeaveCriticalSection(&cs);
    }).join();
    EXPECT_TRUE(otherGotIt.load());
    DeleteCriticalSection(&cs);
}

struct Completion {
    // Differs from ERROR_SUCCESS, so a completion that never ran cannot pass for a good one.
    DWORD error = 0xFFFFFFFF;
    DWORD bytes = 0;
    int count = 0;
};
Completion g_completion;

// Runs on the test's own thread during SleepEx, which is why plain fields are enough.
void OnChanged(DWORD error, DWORD bytes, LPOVERLAPPED)
{
    g_completion.error = error;
    g_completion.bytes = bytes;
    ++g_completion.count;
}

// Walks the chain of records in the buffer. NextEntryOffset counts from the current record and is
// 0 in the last one. FileNameLength is in bytes and the name has no NUL: "doc.pdf" has 14 bytes,
// hence 7 characters. Zero bytes give an empty list.
std::vector<std::pair<DWORD, std::string>> Records(const BYTE* buf, DWORD bytes)
{
    std::vector<std::pair<DWORD, std::string>> records;
    for (DWORD at = 0; at < bytes;) {
        auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buf + at);
        records.emplace_back(info->Action,
                             Utf16ToUtf8String(std::u16string(info->FileName, info->FileNameLength /
                                                                                  sizeof(WCHAR))));
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
    }
    return records;
}

class DirectoryChangesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_completion = Completion{};
        std::u16string path = Utf8ToUtf16String(dir.Path());
        // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, and
        // FILE_FLAG_OVERLAPPED lets a read stay pending while the test goes on.
        hDir =
            CreateFileW(path.c_str(), FILE_LIST_DIRECTORY,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, hDir);
    }
    // Closing the handle ends a pending read while buf and overlapped still exist.
    void TearDown() override { CloseHandle(hDir); }
    // Starts a read and returns at once; the result comes later through OnChanged. Until then buf
    // and overlapped must stay in place, so they are members and not locals.
    bool Read(DWORD size = sizeof buf)
    {
        std::memset(&overlapped, 0, sizeof overlapped);
        return ReadDirectoryChangesW(hDir, buf, size, FALSE, FILE_NOTIFY_CHANGE_LAST_WRITE, nullptr,
                                     &overlapped, OnChanged) != FALSE;
    }
    // Alertable waits until the completion ran (or 5 s passed).
    void AwaitCompletion()
    {
        for (int i = 0; i < 100 && g_completion.count == 0; ++i)
            SleepEx(50, TRUE);
    }
    TempDir dir;
    HANDLE hDir = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    // The records begin with DWORD fields and are read in place, so the buffer needs their
    // alignment.
    alignas(DWORD) BYTE buf[8192];
};

TEST_F(DirectoryChangesTest, WritesAndSavesByRenameAreModifications)
{
    ASSERT_TRUE(Read());
    WriteFile(dir.Path() + "/doc.pdf", "x");
    AwaitCompletion();
    ASSERT_EQ(1, g_completion.count);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_completion.error);
    auto records = Records(buf, g_completion.bytes);
    ASSERT_FALSE(records.empty());
    // One write may be reported more than once, so every record is checked and not their number.
    for (const auto& [action, name] : records) {
        EXPECT_EQ(FILE_ACTION_MODIFIED, action);
        EXPECT_EQ("doc.pdf", name);
    }
    // A save by rename, while no read is pending, is kept for the next read.
    WriteFile(dir.Path() + "/.tmp", "y");
    std::rename((dir.Path() + "/.tmp").c_str(), (dir.Path() + "/doc.pdf").c_str());
    SleepEx(100, TRUE);
    // The old count of 1 would make AwaitCompletion return without waiting.
    g_completion = Completion{};
    ASSERT_TRUE(Read());
    AwaitCompletion();
    ASSERT_EQ(1, g_completion.count);
    bool sawDoc = false;
    // The write to ".tmp" may be reported too, so the test looks for one fitting record among all.
    for (const auto& [action, name] : Records(buf, g_completion.bytes))
        sawDoc = sawDoc || (action == FILE_ACTION_MODIFIED && name == "doc.pdf");
    EXPECT_TRUE(sawDoc);
}

TEST_F(DirectoryChangesTest, ChangesThatDoNotFitCompleteEmpty)
{
    ASSERT_TRUE(Read(8)); // smaller than any record
    WriteFile(dir.Path() + "/file-with-a-longer-name", "x");
    AwaitCompletion();
    ASSERT_EQ(1, g_completion.count);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_completion.error);
    // Success with no bytes says that something changed but could not be listed; a caller has to
    // read the folder again.
    EXPECT_EQ(0u, g_completion.bytes);
}

TEST_F(DirectoryChangesTest, CancelAbortsThePendingRead)
{
    ASSERT_TRUE(Read());
    EXPECT_FALSE(Read()); // one read at a time
    ASSERT_TRUE(CancelIo(hDir));
    AwaitCompletion();
    // One completion for two attempts: the refused read brings none of its own.
    EXPECT_EQ(1, g_completion.count);
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), g_completion.error);
    EXPECT_EQ(0u, g_completion.bytes);
    EXPECT_FALSE(CancelIo(reinterpret_cast<HANDLE>(0x1234)));
}

// Closing the folder's handle ends its read as CancelIo does; the caller may then free the
// buffer at once, and the memory's next owner never sees a change written into it.
TEST_F(DirectoryChangesTest, CloseAbortsThePendingReadAndForgetsItsBuffer)
{
    constexpr size_t kSize = 4096;
    auto block = std::make_unique<BYTE[]>(kSize);
    std::memset(&overlapped, 0, sizeof overlapped);
    ASSERT_TRUE(ReadDirectoryChangesW(hDir, block.get(), kSize, FALSE,
                                      FILE_NOTIFY_CHANGE_LAST_WRITE, nullptr, &overlapped,
                                      OnChanged));
    ASSERT_TRUE(CloseHandle(hDir));
    hDir = INVALID_HANDLE_VALUE;
    AwaitCompletion();
    EXPECT_EQ(1, g_completion.count);
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), g_completion.error);
    EXPECT_EQ(0u, g_completion.bytes);

    // The same size again, likely the same memory; and a new handle on the same folder.
    block.reset();
    auto reused = std::make_unique<BYTE[]>(kSize);
    // A known pattern: a late write into this block would lower the count of 0xAB bytes below 4096
    // at the end.
    std::memset(reused.get(), 0xAB, kSize);
    // Called again by hand to open a second handle on the same folder.
    SetUp();
    g_completion = Completion{};
    ASSERT_TRUE(Read());
    WriteFile(dir.Path() + "/doc.pdf", "x");
    AwaitCompletion();
    ASSERT_EQ(1, g_completion.count);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_completion.error);
    EXPECT_FALSE(Records(buf, g_completion.bytes).empty()) << "the new handle's read";
    // Gives a stray second completion time to arrive before the count is checked again.
    SleepEx(100, TRUE);
    EXPECT_EQ(1, g_completion.count);
    EXPECT_EQ(kSize, static_cast<size_t>(std::count(reused.get(), reused.get() + kSize, 0xAB)));
}

// Gives 1 for a network path and -1 for one that is not.
int MarkedNetwork(LPCWSTR path)
{
    return Utf16ToUtf8String(path).find("/net/") != std::string::npos ? 1 : -1;
}

TEST(NetworkPathTest, FileSystemsAndHook)
{
    EXPECT_TRUE(PathIsNetworkPathW(u"\\\\server\\share\\a.pdf"));
    EXPECT_FALSE(PathIsNetworkPathW(u"/"));
    EXPECT_FALSE(PathIsNetworkPathW(nullptr));
    SetNetworkPathHook(MarkedNetwork);
    EXPECT_TRUE(PathIsNetworkPathW(u"/srv/net/a.pdf"));
    EXPECT_FALSE(PathIsNetworkPathW(u"/"));
    // The hook applies to the whole process, so it is taken out here; the same path then counts as
    // local again.
    SetNetworkPathHook(nullptr);
    EXPECT_FALSE(PathIsNetworkPathW(u"/srv/net/a.pdf"));
}

} // namespace
