/*
 * Floods the UI task queue from several real threads and checks that tasks run in posting order on
 * the draining thread and are then deleted. It also covers thread numbering, naming, cancelling
 * and joining. RecordTask reports through the globals below, so the queue test resets them and
 * sets g_windowThread before it posts.
 */
#include "pdf/base/ThreadUtil.h"

#include "platform/sync/Threads.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Ran {
    int thread;
    int seq;
};

// Has no lock: Execute appends while the test thread drains, so it depends on tasks staying off
// the posting threads.
std::vector<Ran> g_ran;
std::atomic<int> g_deleted{0};
DWORD g_windowThread = 0;
std::atomic<int> g_wrongThread{0};

class RecordTask : public UITask {
public:
    RecordTask(int thread, int seq) : m_thread(thread), m_seq(seq) { name = "RecordTask"; }
    ~RecordTask() override { g_deleted.fetch_add(1); }
    void Execute() override
    {
        if (GetCurrentThreadId() != g_windowThread) g_wrongThread.fetch_add(1);
        g_ran.push_back({m_thread, m_seq});
    }

private:
    int m_thread;
    int m_seq;
};

TEST(UITaskTest, TasksFromManyThreadsRunOnceInOrderOnTheWindowThread)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 1000;
    g_ran.clear();
    g_deleted = 0;
    g_windowThread = GetCurrentThreadId();
    uitask::Initialize();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i)
                uitask::Post(new RecordTask(t, i));
        });
    // Tasks run as they come while the posters are still busy.
    while (g_ran.size() < kThreads * kPerThread / 2)
        uitask::DrainQueue();
    // The loop above may stop at 4000 of the 8000 tasks. Joining before the last drain matters, as
    // a task posted after that drain would be missing from the counts.
    for (std::thread& t : posters)
        t.join();
    uitask::DrainQueue();
    ASSERT_EQ(static_cast<size_t>(kThreads * kPerThread), g_ran.size());
    EXPECT_EQ(kThreads * kPerThread, g_deleted.load());
    EXPECT_EQ(0, g_wrongThread.load());
    std::vector<int> next(kThreads, 0);
    for (const Ran& r : g_ran) {
        // Order holds per thread, while the eight streams may interleave. If a thread's task 2 ran
        // before its task 1, next would still be 1 and this would fail.
        ASSERT_EQ(next[r.thread], r.seq) << "thread " << r.thread;
        ++next[r.thread];
    }

    // Whatever is still queued runs when the dispatch window goes.
    g_ran.clear();
    for (int i = 0; i < 5; ++i)
        uitask::Post(new RecordTask(0, i));
    EXPECT_TRUE(g_ran.empty());
    uitask::Destroy();
    EXPECT_EQ(5u, g_ran.size());
    // Afterwards a task is dropped, not run.
    g_deleted = 0;
    uitask::Post(new RecordTask(0, 99));
    EXPECT_EQ(1, g_deleted.load());
    EXPECT_EQ(5u, g_ran.size());
}

class CountingThread : public ThreadBase {
public:
    void Run() override
    {
        char name[32] = {};
        // thread-self names the calling thread, so this must be read inside Run. It comes before
        // the cancel loop, so an early cancel still leaves seenName filled.
        std::ifstream("/proc/thread-self/comm").getline(name, sizeof name);
        seenName = name;
        while (!WasCancelRequested())
            std::this_thread::yield();
    }
    std::string seenName;
};

TEST(ThreadBaseTest, NumbersNamesCancelAndJoin)
{
    CountingThread a, b;
    EXPECT_EQ(a.threadNo + 1, b.threadNo);
    a.threadName = strdup("EbookLoader");
    a.Start();
    ASSERT_NE(nullptr, a.hThread);
    a.RequestCancel();
    a.Join();
    EXPECT_EQ(nullptr, a.hThread);
    EXPECT_EQ("EbookLoader", a.seenName);
}

TEST(ThreadBaseTest, LongNamesAreCut)
{
    SetThreadName(GetCurrentThreadId(), "AVeryLongThreadNameIndeed");
    char name[32] = {};
    std::ifstream("/proc/thread-self/comm").getline(name, sizeof name);
    // Linux keeps 15 characters and a terminating null, which cuts the name right after "Thread".
    EXPECT_STREQ("AVeryLongThread", name);
}

} // namespace
