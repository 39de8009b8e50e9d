// Events, threads and waits.
#include "platform/sync/Threads.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace {

// Stores the id the thread sees for itself, to be compared with the one CreateThread reported. The
// variable behind pv must outlive the thread.
DWORD ReturnSeven(LPVOID pv)
{
    static_cast<std::atomic<DWORD>*>(pv)->store(GetCurrentThreadId());
    return 7;
}

// The delay gives the creating thread time to be waiting already when the event is set.
DWORD SignalAfterAWhile(LPVOID pv)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEvent(static_cast<HANDLE>(pv));
    return 0;
}

TEST(Events, ManualAndAutoReset)
{
    // The second argument chooses manual reset and the third the first state: this event starts
    // unset, the next one set.
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT); // the wait reset it
    ASSERT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0); // stays set
    ASSERT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);
    // Events with a name are refused, unlike mutexes.
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(manual));
    EXPECT_TRUE(CloseHandle(automatic));
}

TEST(Waits, AnyGivesTheLowestSignalledIndexAndAllWantsEveryOne)
{
    HANDLE events[3];
    for (HANDLE& h : events)
        h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Set in the order 2, 1, so the answer 1 shows that the position in the array decides and not
    // which was first.
    SetEvent(events[2]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), WAIT_TIMEOUT);
    SetEvent(events[0]);
    // The events reset by hand only, so the earlier waits did not use up their signals. When all
    // are wanted, success is plain WAIT_OBJECT_0.
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), WAIT_OBJECT_0);
    for (HANDLE h : events)
        CloseHandle(h);
}

TEST(Waits, ClosedHandlesFailAndAWaitKeepsItsObjects)
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The old handle value is refused by every call that gets it, a second close included.
    EXPECT_FALSE(SetEvent(event));
    EXPECT_FALSE(CloseHandle(event));

    // Closed while another thread waits on it: the wait goes on to its timeout.
    HANDLE waited = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<DWORD> result{0};
    // Waits 200 ms and loses its handle after about 50. The result must still be a timeout and not
    // a failure, since the wait holds the event itself.
    std::thread waiter([&] { result = WaitForSingleObject(waited, 200); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(CloseHandle(waited));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_TIMEOUT);
    HANDLE none = nullptr;
    // A wait for no objects is an error and not an immediate success.
    EXPECT_EQ(WaitForMultipleObjects(0, &none, FALSE, 0), WAIT_FAILED);
}

TEST(Threads, RunSignalWhenDoneAndNameTheKernelThread)
{
    std::atomic<DWORD> seenId{0};
    DWORD tid = 0;
    HANDLE thread = CreateThread(nullptr, 0, ReturnSeven, &seenId, 0, &tid);
    ASSERT_NE(thread, nullptr);
    // The exit code is read only after this wait, when the thread has surely ended.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(seenId.load(), tid);
    EXPECT_NE(tid, GetCurrentThreadId());
    // On Linux the main thread's id equals the process id, so this holds only while the tests run
    // on the main thread.
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(getpid())); // the main thread
    EXPECT_TRUE(CloseHandle(thread));

    // A thread signalling an event another waits for with a timeout.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE signaller = CreateThread(nullptr, 0, SignalAfterAWhile, event, 0, nullptr);
    HANDLE both[2] = {signaller, event};
    DWORD first = WaitForMultipleObjects(2, both, FALSE, 5000);
    // The event is set just before the thread ends. The wait may wake at the event, giving index
    // 1, or find both signalled and give the lower index 0.
    EXPECT_TRUE(first == WAIT_OBJECT_0 || first == WAIT_OBJECT_0 + 1);
    // The thread must be done with the event before the event is closed.
    EXPECT_EQ(WaitForSingleObject(signaller, 5000), WAIT_OBJECT_0);
    CloseHandle(signaller);
    CloseHandle(event);
}

} // namespace
