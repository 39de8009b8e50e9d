/*
 * Exercises the private heap, the snapshot and suspension of threads, and the filter for unhandled
 * faults. The thread test runs two helper threads that loop until g_stop is set. In the fault
 * tests, Fault sets a jump point and runs an action that faults; the installed filter copies the
 * details into t_seen and jumps back, and Fault returns them. The jump point and the record are
 * thread-local, so a fault is handled entirely on the thread that raised it.
 */
#include "platform/diag/Diag.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"
#include "platform/sync/Threads.h"

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

// Keeps these functions as real calls and stops the address and undefined-behaviour sanitizers
// from instrumenting them, so that the bad operation reaches the processor and raises its signal.
#define FAULTING __attribute__((noinline, no_sanitize("address", "undefined")))

namespace {

TEST(DiagHeap, BlocksKeepTheirBytesThroughGrowthAndAreReused)
{
    HANDLE heap = HeapCreate(0, 0x20000, 0);
    ASSERT_NE(nullptr, heap);
    std::vector<unsigned char*> blocks;
    // Sizes run from 1 to 6112 bytes and add up to 195616, more than the initial 0x20000 (131072),
    // so the heap already has to grow here. Filling each block with its own index makes an overlap
    // show up later.
    for (size_t i = 0; i < 64; ++i) {
        size_t n = 1 + i * 97;
        auto* p = static_cast<unsigned char*>(HeapAlloc(heap, 0, n));
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 16);
        std::memset(p, static_cast<int>(i), n);
        blocks.push_back(p);
    }
    // Growing a block past its room moves it and keeps what it held; beyond the first mapping
    // the heap maps more.
    auto* grown =
        static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, blocks[10], 300000));
    ASSERT_NE(nullptr, grown);
    for (size_t k = 0; k < 1 + 10 * 97; ++k)
        ASSERT_EQ(10, grown[k]);
    EXPECT_EQ(0, grown[299999]);
    blocks[10] = grown;
    for (size_t i = 0; i < blocks.size(); ++i)
        for (size_t k = 0; k < 1 + (i == 10 ? 0 : i * 97); ++k)
            ASSERT_EQ(static_cast<unsigned char>(i), blocks[i][k]) << i;
    // A freed block serves the next request that fits (the first such, in address order: the
    // block the growth left is too small).
    EXPECT_TRUE(HeapFree(heap, 0, blocks[40]));
    EXPECT_EQ(blocks[40], HeapAlloc(heap, 0, 2000));
    int foreign = 0;
    // An address from the stack is not a block of this heap and is refused, while freeing null
    // succeeds.
    EXPECT_FALSE(HeapFree(heap, 0, &foreign));
    EXPECT_TRUE(HeapFree(heap, 0, nullptr));
    EXPECT_TRUE(HeapDestroy(heap));
    // A limited heap refuses what does not fit.
    HANDLE small = HeapCreate(0, 0, 65536);
    ASSERT_NE(nullptr, small);
    EXPECT_EQ(nullptr, HeapAlloc(small, 0, 100000));
    // The refused request must leave the limited heap usable.
    EXPECT_NE(nullptr, HeapAlloc(small, 0, 1000));
    EXPECT_TRUE(HeapDestroy(small));
}

std::atomic<bool> g_stop{false};
// Progress of Spin: a count that stands still shows the thread is stopped.
std::atomic<unsigned long> g_spins{0};

DWORD Spin(LPVOID)
{
    while (!g_stop.load())
        ++g_spins;
    return 0;
}

// Blocks the signals that can be blocked, so a suspension that relies on one cannot reach this
// thread. It polls g_stop, since no signal could wake it early.
DWORD BlockEverySignal(LPVOID)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (!g_stop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
}

TEST(DiagThreads, SnapshotsListModulesAndThreadsAndSuspensionStopsAThread)
{
    g_stop = false;
    DWORD spinner = 0, blocker = 0;
    HANDLE hSpin = CreateThread(nullptr, 0, Spin, nullptr, 0, &spinner);
    HANDLE hBlock = CreateThread(nullptr, 0, BlockEverySignal, nullptr, 0, &blocker);
    ASSERT_NE(nullptr, hSpin);
    ASSERT_NE(nullptr, hBlock);
    // Gives the blocker time to set its signal mask; suspended before that, it might stop like an
    // ordinary thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPTHREAD, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, snap);
    std::vector<DWORD> threads;
    THREADENTRY32 te{};
    for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te))
        threads.push_back(te.th32ThreadID);
    EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
    for (DWORD id : {GetCurrentThreadId(), spinner, blocker})
        EXPECT_NE(threads.end(), std::find(threads.begin(), threads.end(), id)) << id;
    // The module that holds a libc function (one no sanitizer intercepts), by its base and size.
    auto libcAddress = reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "gnu_get_libc_version"));
    bool found = false;
    MODULEENTRY32 me{};
    for (BOOL more = Module32First(snap, &me); more; more = Module32Next(snap, &me)) {
        auto base = reinterpret_cast<uintptr_t>(me.modBaseAddr);
        // Picks the module by address, with the end excluded, and only then checks its name, so
        // the base and size are tested along with the text.
        if (libcAddress >= base && libcAddress < base + me.modBaseSize) {
            found = std::string(me.szModule) == "libc.so.6" &&
                    std::string(me.szExePath).find("/libc.so.6") != std::string::npos;
            char path[MAX_PATH];
            EXPECT_NE(0u, GetModuleFileNameA(me.hModule, path, MAX_PATH));
            EXPECT_STREQ(me.szExePath, path);
            MEMORY_BASIC_INFORMATION mbi{};
            ASSERT_EQ(sizeof mbi,
                      VirtualQuery(reinterpret_cast<LPCVOID>(libcAddress), &mbi, sizeof mbi));
            EXPECT_EQ(me.modBaseAddr, mbi.AllocationBase);
            EXPECT_EQ(MEM_IMAGE, mbi.Type);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(CloseHandle(snap));

    // A suspended thread does not run; its registers are those of its loop.
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, spinner);
    ASSERT_NE(nullptr, thread);
    CONTEXT context{};
    context.ContextFlags = CONTEXT_FULL;
    EXPECT_FALSE(GetThreadContext(thread, &context)) << "only a suspended thread";
    // Returns the suspend count before the call, hence 0 here and 1 from ResumeThread below.
    ASSERT_EQ(0u, SuspendThread(thread));
    // Read after the suspension, so the value can no longer move and must be the same 50 ms later.
    unsigned long before = g_spins.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(before, g_spins.load());
    ASSERT_TRUE(GetThreadContext(thread, &context));
    EXPECT_NE(0u, context.Rip);
    EXPECT_NE(0u, context.Rsp);
    EXPECT_EQ(1u, ResumeThread(thread));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LT(before, g_spins.load());
    EXPECT_TRUE(CloseHandle(thread));

    // A thread that blocks the signal is not suspended, after half a second.
    HANDLE blocked = OpenThread(THREAD_SUSPEND_RESUME, FALSE, blocker);
    ASSERT_NE(nullptr, blocked);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(static_cast<DWORD>(-1), SuspendThread(blocked));
    EXPECT_EQ(ERROR_TIMEOUT, GetLastError());
    // A generous bound: the attempt has to give up by itself instead of waiting for the thread
    // forever.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(CloseHandle(blocked));

    // Both loops end on this flag; the waits make sure the threads are done before their handles
    // are closed.
    g_stop = true;
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hSpin, 5000));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hBlock, 5000));
    CloseHandle(hSpin);
    CloseHandle(hBlock);
    EXPECT_EQ(nullptr, OpenThread(THREAD_SUSPEND_RESUME, FALSE, 0));
}

// What the filter saw; it leaves the fault by a jump back into the test.
struct Seen {
    DWORD code = 0;
    DWORD count = 0;
    // For an access violation the first value is the kind of access, 0 for a read, 1 for a write
    // and 8 for execution, and the second is the address touched.
    ULONG_PTR params[2] = {};
    DWORD64 rip = 0;
    PVOID address = nullptr;
};
thread_local sigjmp_buf t_back;
thread_local Seen t_seen;

// Copies what it needs and then leaves by the jump, so it does not return to the faulting
// instruction.
LONG RecordAndJumpBack(EXCEPTION_POINTERS* p)
{
    t_seen.code = p->ExceptionRecord->ExceptionCode;
    t_seen.count = p->ExceptionRecord->NumberParameters;
    t_seen.params[0] = p->ExceptionRecord->ExceptionInformation[0];
    t_seen.params[1] = p->ExceptionRecord->ExceptionInformation[1];
    t_seen.rip = p->ContextRecord->Rip;
    t_seen.address = p->ExceptionRecord->ExceptionAddress;
    // Also restores the signal mask saved by sigsetjmp. Without that the signal would stay blocked
    // after the first fault, and the next one would end the process.
    siglongjmp(t_back, 1);
}

// Skips the two bytes of ud2 and goes on.
LONG SkipUd2(EXCEPTION_POINTERS* p)
{
    t_seen.code = p->ExceptionRecord->ExceptionCode;
    // Resuming at the unchanged address would run ud2 again and fault without end.
    p->ContextRecord->Rip += 2;
    return EXCEPTION_CONTINUE_EXECUTION;
}

FAULTING void WriteAt10()
{
    *reinterpret_cast<volatile int*>(0x10) = 1;
}

FAULTING int ReadAt20()
{
    return *reinterpret_cast<volatile int*>(0x20);
}

FAULTING void CallNull()
{
    // The pointer itself is volatile, so the compiler cannot see the null and drop the call. The
    // jump is made before the fault, which is why rip is 0 and the access kind is 8.
    void (*volatile fn)() = nullptr;
    fn();
}

FAULTING int Divide(int a, int b)
{
    // Volatile operands force the division to happen at run time.
    volatile int x = a, y = b;
    return x / y;
}

// Uses up stack by at least 512 bytes a level. The read of frame after the inner call, and the
// pointer handed down to it, keep the compiler from turning the recursion into a loop that would
// need no stack.
FAULTING int Recurse(volatile char* previous, int depth, int limit)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (previous != nullptr) frame[1] = previous[0];
    if (depth == limit) return frame[0];
    return Recurse(frame, depth + 1, limit) + frame[2];
}

Seen Fault(void (*action)())
{
    t_seen = Seen{};
    // sigsetjmp gives 0 when the point is set, which runs the action, and 1 after the jump, which
    // skips it. Without a fault the record stays zero.
    if (sigsetjmp(t_back, 1) == 0) action();
    return t_seen;
}

// Loaded at run time so the compiler cannot work out the depth. About 2^31 levels of 512 bytes
// would need 1 TiB, so the stack gives out first.
std::atomic<int> g_limit{INT32_MAX};

// Hands the record over through the pointer, because this thread's t_seen goes away with the
// thread.
DWORD OverflowOnThisThread(LPVOID result)
{
    *static_cast<Seen*>(result) =
        Fault([] { std::printf("%d\n", Recurse(nullptr, 0, g_limit.load())); });
    return 0;
}

TEST(DiagFilter, FaultsReachTheFilterWithTheirCodesAndTheFilterCanResume)
{
    struct sigaction before {};
    sigaction(SIGSEGV, nullptr, &before);
    EXPECT_EQ(nullptr, SetUnhandledExceptionFilter(RecordAndJumpBack));

    Seen write = Fault(WriteAt10);
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, write.code);
    EXPECT_EQ(2u, write.count);
    EXPECT_EQ(1u, write.params[0]);
    EXPECT_EQ(0x10u, write.params[1]);
    EXPECT_EQ(reinterpret_cast<PVOID>(write.rip), write.address);
    Seen read = Fault([] { std::printf("%d\n", ReadAt20()); });
    EXPECT_EQ(0u, read.params[0]);
    EXPECT_EQ(0x20u, read.params[1]);
    Seen call = Fault(CallNull);
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, call.code);
    EXPECT_EQ(8u, call.params[0]);
    EXPECT_EQ(0u, call.rip);
    Seen divide = Fault([] { std::printf("%d\n", Divide(1, 0)); });
    EXPECT_EQ(EXCEPTION_INT_DIVIDE_BY_ZERO, divide.code);
    // An overflowing stack on a thread of CreateThread, reported from its alternate stack.
    Seen overflow;
    HANDLE h = CreateThread(nullptr, 0, OverflowOnThisThread, &overflow, 0, nullptr);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 30000));
    CloseHandle(h);
    EXPECT_EQ(EXCEPTION_STACK_OVERFLOW, overflow.code);

    // The filter may change the context and resume.
    EXPECT_EQ(RecordAndJumpBack, SetUnhandledExceptionFilter(SkipUd2));
    // Cleared by hand, since this fault does not go through Fault: the filter resumes and the test
    // simply carries on after ud2.
    t_seen = Seen{};
    __asm__ volatile("ud2");
    EXPECT_EQ(EXCEPTION_ILLEGAL_INSTRUCTION, t_seen.code);

    // No filter: the earlier handler is back.
    EXPECT_EQ(SkipUd2, SetUnhandledExceptionFilter(nullptr));
    struct sigaction after {};
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(reinterpret_cast<void*>(before.sa_sigaction),
              reinterpret_cast<void*>(after.sa_sigaction));
}

} // namespace
