// Mutexes: ownership by thread, recursion, time-outs, and names shared with another process.
#include "platform/sync/NamedMutex.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/sync/Threads.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/SelfChildRun.h"
#include "tests/support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// The child process runs the same program, so this one constant gives both sides the same name.
constexpr char16_t kName[] = u"Global\\ukey#SN-1#{53f56308}";
// An environment variable whose mere presence tells the child test to do its work; its value is
// not looked at.
constexpr char kChildSetting[] = "ZELVANE_MUTEX_CHILD_WAIT";

class NamedMutexTest : public ::testing::Test {
protected:
    // Declared before m_home, which takes its path. Members are destroyed in reverse order, so the
    // setting is undone before the folder goes.
    TempDir m_dir;
    ScopedSetting m_home{"ZELVANE_HOME", m_dir.Path().c_str()};

    // What another process's 200 ms wait for the name gives: "open-failed", "timeout" or "owned".
    static std::string ChildWait() { return RunSelfAsChild(kChildSetting, "NamedMutexChild.Wait"); }
};

// A wait by the owning thread would simply take the mutex once more, so whether it is held can be
// seen only from another thread. The async policy forces a new thread, and get() blocks until its
// wait is over.
DWORD WaitOnOtherThread(HANDLE h, DWORD dwMilliseconds)
{
    return std::async(std::launch::async, [=] { return WaitForSingleObject(h, dwMilliseconds); })
        .get();
}

TEST_F(NamedMutexTest, OpenNeedsAnExistingName)
{
    // Cleared so that the error read below can only come from the failed open.
    SetLastError(0);
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HANDLE created = CreateMutexW(nullptr, FALSE, kName);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Gives a valid handle to the existing mutex, and the last error is the only sign that it was
    // not new.
    HANDLE again = CreateMutexW(nullptr, TRUE, kName);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ReleaseMutex(again)) << "bInitialOwner is ignored for an existing name";
    HANDLE opened = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName);
    ASSERT_NE(opened, nullptr);
    // Names are case-sensitive.
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"global\\UKEY#sn-1#{53f56308}"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // Three handles refer to one mutex, and its name lasts until the third is closed.
    EXPECT_TRUE(CloseHandle(created));
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_TRUE(CloseHandle(opened));
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName), nullptr) << "gone with its last handle";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedMutexTest, OwnedByOneThreadRecursively)
{
    HANDLE a = CreateMutexW(nullptr, FALSE, kName);
    HANDLE b = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The two waits go through different handles but count on one mutex, so it takes two releases
    // to free it. It does not matter which handle each release uses.
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0) << "one object, taken again";
    EXPECT_EQ(WaitOnOtherThread(a, 50), WAIT_TIMEOUT);
    // Another thread cannot release it.
    BOOL released = std::async(std::launch::async, [=] {
                        // The last error is kept for each thread, so it is cleared and read on the
                        // thread whose release fails.
                        SetLastError(0);
                        BOOL ok = ReleaseMutex(a);
                        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
                        return ok;
                    }).get();
    EXPECT_FALSE(released);
    EXPECT_TRUE(ReleaseMutex(b));
    EXPECT_EQ(WaitOnOtherThread(a, 50), WAIT_TIMEOUT) << "still held once";
    EXPECT_TRUE(ReleaseMutex(a));
    // Two waits were matched by two releases, so a third finds no owner.
    EXPECT_FALSE(ReleaseMutex(a));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    // Freed while another thread waits: that thread gets it.
    ASSERT_EQ(WaitForSingleObject(a, INFINITE), WAIT_OBJECT_0);
    auto waiter = std::async(std::launch::async, [=] {
        DWORD rv = WaitForSingleObject(b, 5000);
        // Released by the thread that got it, as no other thread could do so.
        if (rv == WAIT_OBJECT_0) ReleaseMutex(b);
        return rv;
    });
    // 30 ms let the other thread reach its wait first. If it starts later it finds the mutex free,
    // and the result is the same.
    usleep(30000);
    EXPECT_TRUE(ReleaseMutex(a));
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(NamedMutexTest, UnnamedAndInitialOwner)
{
    // Without a name each call makes a new mutex, so here TRUE does make this thread the owner.
    HANDLE h = CreateMutexW(nullptr, TRUE, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitOnOtherThread(h, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(h));
    EXPECT_EQ(WaitOnOtherThread(h, 20), WAIT_OBJECT_0);
    CloseHandle(h);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED) << "a closed handle";
}

TEST_F(NamedMutexTest, SharedWithAnotherProcess)
{
    // Nobody has created the name yet, so the child fails at the open and never waits.
    EXPECT_EQ(ChildWait(), "child:open-failed\n");
    HANDLE h = CreateMutexW(nullptr, TRUE, kName);
    ASSERT_NE(h, nullptr);
    // This thread owns the mutex for longer than the child's 200 ms.
    EXPECT_EQ(ChildWait(), "child:timeout\n");
    ASSERT_TRUE(ReleaseMutex(h));
    // The child prints this and ends without a release, which sets up the wait below.
    EXPECT_EQ(ChildWait(), "child:owned\n");
    // The child ended while it owned the mutex: the system let go of it.
    EXPECT_EQ(WaitForSingleObject(h, 1000), WAIT_OBJECT_0);
    ReleaseMutex(h);
    CloseHandle(h);
}

// The other process of SharedWithAnotherProcess; does nothing when run on its own.
TEST(NamedMutexChild, Wait)
{
    // A normal run of all tests reaches this one too, and without the setting it must neither wait
    // nor print.
    if (std::getenv(kChildSetting) == nullptr) GTEST_SKIP() << "run by SharedWithAnotherProcess";
    HANDLE h = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName);
    if (h == nullptr) {
        std::printf("child:open-failed\n");
        return;
    }
    DWORD rv = WaitForSingleObject(h, 200);
    // The parent compares the whole output, so the prefix and the line end are part of the
    // agreement.
    std::printf("child:%s\n", rv == WAIT_OBJECT_0 ? "owned" : rv == WAIT_TIMEOUT ? "timeout" : "?");
}

} // namespace
