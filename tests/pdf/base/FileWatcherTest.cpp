#include "pdf/base/FileWatcher.h"

#include "platform/core/StringConv.h"
#include "platform/sync/DirectoryChanges.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

struct Counts {
    std::atomic<int> modified{0};
    std::atomic<bool> deleted{false};
    // While set, a notification keeps the watcher thread (which delivers it) waiting.
    std::atomic<bool> hold{false};
};

class CountingObserver : public FileChangeObserver {
public:
    explicit CountingObserver(Counts& counts) : m_counts(counts) {}
    ~CountingObserver() override { m_counts.deleted = true; }
    void OnFileModified() override
    {
        m_counts.modified.fetch_add(1);
        while (m_counts.hold.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    Counts& m_counts;
};

bool WaitFor(const std::atomic<int>& value, int atLeast, int ms)
{
    for (int waited = 0; waited < ms && value.load() < atLeast; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return value.load() >= atLeast;
}

void Pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Writes the file until its observer is told, for ten seconds at most. A folder's first read is
// issued on the watcher thread, which a loaded machine may run late, and a write before that
// read is never reported.
bool WriteUntilSeen(const std::string& path, const std::atomic<int>& modified)
{
    const int before = modified.load();
    for (int tries = 0; tries < 100; ++tries) {
        WriteFile(path, "changed " + std::to_string(tries));
        if (WaitFor(modified, before + 1, 100)) return true;
    }
    return false;
}

class FileWatcherTest : public ::testing::Test {
protected:
    std::string At(const std::string& name) const { return dir.Path() + "/" + name; }
    WatchedFile* Subscribe(const std::string& path, Counts& counts)
    {
        return FileWatcher::Subscribe(Utf8ToUtf16String(path).c_str(),
                                      new CountingObserver(counts));
    }
    TempDir dir;
};

TEST_F(FileWatcherTest, MissingFilesAndFoldersAreRefused)
{
    for (const std::string& path : {At("missing"), dir.Path()}) {
        SCOPED_TRACE(path);
        Counts counts;
        EXPECT_EQ(nullptr, Subscribe(path, counts));
        EXPECT_TRUE(counts.deleted);
    }
    FileWatcher::Unsubscribe(nullptr);
}

TEST_F(FileWatcherTest, FilesOfOneFolderAreToldApart)
{
    WriteFile(At("a.pdf"), "a");
    WriteFile(At("B.pdf"), "b");
    Counts a, b;
    WatchedFile* ta = Subscribe(At("a.pdf"), a);
    WatchedFile* tb = Subscribe(At("B.pdf"), b);
    ASSERT_NE(nullptr, ta);
    ASSERT_NE(nullptr, tb);
    EXPECT_TRUE(WriteUntilSeen(At("a.pdf"), a.modified));
    Pause(200);
    EXPECT_EQ(0, b.modified.load());
    FileWatcher::Unsubscribe(ta);
    EXPECT_TRUE(a.deleted);
    WriteFile(At("B.pdf"), "changed");
    EXPECT_TRUE(WaitFor(b.modified, 1, 2000));
    FileWatcher::Unsubscribe(tb);
    EXPECT_TRUE(b.deleted);
    // A new subscription on the folder watches it anew.
    Counts again;
    WatchedFile* t = Subscribe(At("a.pdf"), again);
    EXPECT_TRUE(WriteUntilSeen(At("a.pdf"), again.modified));
    FileWatcher::Unsubscribe(t);
}

TEST_F(FileWatcherTest, OverflowNotifiesEverySubscriptionOfTheFolder)
{
    WriteFile(At("a.pdf"), "a");
    WriteFile(At("b.pdf"), "b");
    Counts a, b;
    WatchedFile* ta = Subscribe(At("a.pdf"), a);
    WatchedFile* tb = Subscribe(At("b.pdf"), b);
    // The watcher thread is kept in a's notification, so nothing reads the folder's changes
    // while far more pile up than one change buffer holds, none of them to a.pdf or b.pdf.
    a.hold = true;
    ASSERT_TRUE(WriteUntilSeen(At("a.pdf"), a.modified));
    ASSERT_EQ(1, a.modified.load());
    for (int i = 0; i < 3000; ++i)
        WriteFile(At("some-other-file-with-a-long-name-" + std::to_string(i)), "x");
    a.hold = false;
    EXPECT_TRUE(WaitFor(a.modified, 2, 5000));
    EXPECT_TRUE(WaitFor(b.modified, 1, 5000));
    // The folder is still watched afterwards.
    Pause(500);
    int before = a.modified.load();
    WriteFile(At("a.pdf"), "changed");
    EXPECT_TRUE(WaitFor(a.modified, before + 1, 2000));
    FileWatcher::Unsubscribe(ta);
    FileWatcher::Unsubscribe(tb);
}

int PolledFolders(LPCWSTR path)
{
    return Utf16ToUtf8String(path).find("polled") != std::string::npos ? 1 : -1;
}

TEST_F(FileWatcherTest, NetworkFilesArePolledWhileSubscribed)
{
    SetNetworkPathHook(PolledFolders);
    WriteFile(At("polled.pdf"), "a");
    Counts counts;
    WatchedFile* t = Subscribe(At("polled.pdf"), counts);
    ASSERT_NE(nullptr, t);
    Pause(100);
    WriteFile(At("polled.pdf"), "longer");
    EXPECT_TRUE(WaitFor(counts.modified, 1, 5000)); // polled once a second
    Pause(1500);
    EXPECT_EQ(1, counts.modified.load()); // once per change
    FileWatcher::Unsubscribe(t);
    SetNetworkPathHook(nullptr);
    Pause(1200); // a round that had begun may still finish
    unsigned polls = FileWatcher::GetPollCount();
    Pause(2500);
    EXPECT_EQ(polls, FileWatcher::GetPollCount());
}

} // namespace
