// The unhandled-exception filter over the fault signals, and the alternate signal stacks it
// runs on. Everything the signal handler reaches is async-signal-safe: no allocation, no lock.
#include "platform/diag/Diag.h"
#include "platform/diag/DiagInternal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
constexpr size_t kSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];
// The filter waits on this stack and the thread-parking handler may nest on it; instrumented
// builds take large frames.
constexpr size_t kAltStackSize = 256 * 1024;
// A fault this far below a thread's lowest stack address, or this close above it, is the stack
// running into its guard area.
constexpr uintptr_t kGuardReach = 1024 * 1024;
constexpr uintptr_t kGuardSlack = 64 * 1024;

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::atomic<pid_t> g_faultedThread{0};
struct sigaction g_previous[kSignalCount];
bool g_installed = false;
std::mutex g_installLock;

struct ThreadSignalState {
    void* altMapping;
    size_t altMappingSize;
    stack_t previousAltStack;
    uintptr_t stackLow;
};
[[gnu::tls_model("initial-exec")]] thread_local ThreadSignalState t_signal{};

size_t PageSize()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

int SignalIndex(int sig)
{
    for (size_t i = 0; i < kSignalCount; ++i)
        if (kFaultSignals[i] == sig) return static_cast<int>(i);
    return -1;
}

bool IsStackOverflow(uintptr_t address, uintptr_t rsp)
{
    uintptr_t low = t_signal.stackLow;
    if (low != 0) return address + kGuardReach >= low && address < low + kGuardSlack;
    // A thread whose bounds are unknown: a fault just below the stack pointer.
    return address + kGuardSlack >= rsp && address <= rsp + PageSize();
}

DWORD FloatingPointCode(int code)
{
    switch (code) {
    case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
    case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
    case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
    case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
    case FPE_FLTUND: return EXCEPTION_FLT_UNDERFLOW;
    case FPE_FLTRES: return EXCEPTION_FLT_INEXACT_RESULT;
    case FPE_FLTSUB: return EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
    default: return EXCEPTION_FLT_INVALID_OPERATION;
    }
}

void FillRecord(int sig, const siginfo_t* info, const ucontext_t* uc, const CONTEXT& context,
                EXCEPTION_RECORD& record)
{
    record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
    if (info->si_code <= 0) {
        // Sent, not raised: si_addr shares its place with the sender's pid, and the thread's
        // instruction did nothing wrong.
        record.ExceptionCode = sig == SIGSEGV  ? EXCEPTION_ACCESS_VIOLATION
                               : sig == SIGBUS ? EXCEPTION_IN_PAGE_ERROR
                               : sig == SIGILL ? EXCEPTION_ILLEGAL_INSTRUCTION
                               : sig == SIGFPE ? EXCEPTION_FLT_INVALID_OPERATION
                                               : EXCEPTION_BREAKPOINT;
        record.ExceptionFlags = EXCEPTION_SIGNAL_SENT;
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = static_cast<ULONG_PTR>(sig);
        record.ExceptionInformation[1] = static_cast<ULONG_PTR>(info->si_pid);
        return;
    }
    auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    switch (sig) {
    case SIGSEGV:
        record.ExceptionCode = IsStackOverflow(address, context.Rsp) ? EXCEPTION_STACK_OVERFLOW
                                                                     : EXCEPTION_ACCESS_VIOLATION;
        break;
    case SIGBUS:
        record.ExceptionCode =
            info->si_code == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT : EXCEPTION_IN_PAGE_ERROR;
        break;
    case SIGILL:
        record.ExceptionCode = info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG
                                   ? EXCEPTION_PRIV_INSTRUCTION
                                   : EXCEPTION_ILLEGAL_INSTRUCTION;
        break;
    case SIGFPE: record.ExceptionCode = FloatingPointCode(info->si_code); break;
    default:
        record.ExceptionCode =
            info->si_code == TRAP_TRACE ? EXCEPTION_SINGLE_STEP : EXCEPTION_BREAKPOINT;
        // int3 leaves the instruction pointer after itself; the record names the instruction.
        if (info->si_code == SI_KERNEL && context.Rip != 0)
            record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip - 1);
        break;
    }
    if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
        record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR ||
        record.ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
        // The page-fault error bits: 0x2 a write, 0x10 an instruction fetch.
        auto error = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = (error & 0x10) != 0 ? 8 : (error & 0x2) != 0 ? 1 : 0;
        record.ExceptionInformation[1] = address;
    }
}

void PassOn(int sig, siginfo_t* info, void* uc)
{
    int i = SignalIndex(sig);
    struct sigaction previous = g_previous[i];
    bool chained = (previous.sa_flags & SA_SIGINFO) != 0
                       ? previous.sa_sigaction != nullptr
                       : previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN;
    if (!chained) {
        // An ignored fault would come back for ever: it takes its default course.
        previous.sa_handler = SIG_DFL;
        previous.sa_flags = 0;
    }
    sigaction(sig, &previous, nullptr);
    if (chained) {
        if ((previous.sa_flags & SA_SIGINFO) != 0)
            previous.sa_sigaction(sig, info, uc);
        else
            previous.sa_handler(sig);
        return;
    }
    // A fault comes back when the instruction runs again; a sent signal or a trap, which does
    // not, is raised again (it stays pending until the handler returns).
    if (info->si_code <= 0 || sig == SIGTRAP)
        syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), sig);
}

void OnFaultSignal(int sig, siginfo_t* info, void* ucontext)
{
    int savedErrno = errno;
    auto* uc = static_cast<ucontext_t*>(ucontext);
    CONTEXT context{};
    zelvane::diag::ContextFromSignal(uc, context);
    EXCEPTION_RECORD record{};
    FillRecord(sig, info, uc, context, record);
    EXCEPTION_POINTERS pointers{&record, &context};
    LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
    if (filter != nullptr) {
        pid_t none = 0;
        g_faultedThread.compare_exchange_strong(none, static_cast<pid_t>(syscall(SYS_gettid)));
    }
    LONG answer = filter != nullptr ? filter(&pointers) : EXCEPTION_CONTINUE_SEARCH;
    if (answer == EXCEPTION_CONTINUE_EXECUTION)
        zelvane::diag::ContextToSignal(context, uc);
    else
        PassOn(sig, info, ucontext);
    errno = savedErrno;
}

} // namespace

namespace zelvane::diag {

pid_t FaultedThread()
{
    return g_faultedThread.load();
}

void ContextFromSignal(const ucontext_t* uc, CONTEXT& context)
{
    const greg_t* g = uc->uc_mcontext.gregs;
    auto reg = [g](int i) { return static_cast<DWORD64>(g[i]); };
    context.ContextFlags = CONTEXT_FULL;
    context.Rax = reg(REG_RAX);
    context.Rbx = reg(REG_RBX);
    context.Rcx = reg(REG_RCX);
    context.Rdx = reg(REG_RDX);
    context.Rsi = reg(REG_RSI);
    context.Rdi = reg(REG_RDI);
    context.Rbp = reg(REG_RBP);
    context.Rsp = reg(REG_RSP);
    context.R8 = reg(REG_R8);
    context.R9 = reg(REG_R9);
    context.R10 = reg(REG_R10);
    context.R11 = reg(REG_R11);
    context.R12 = reg(REG_R12);
    context.R13 = reg(REG_R13);
    context.R14 = reg(REG_R14);
    context.R15 = reg(REG_R15);
    context.Rip = reg(REG_RIP);
    context.EFlags = static_cast<DWORD>(reg(REG_EFL));
    DWORD64 segments = reg(REG_CSGSFS);
    context.SegCs = static_cast<WORD>(segments);
    context.SegGs = static_cast<WORD>(segments >> 16);
    context.SegFs = static_cast<WORD>(segments >> 32);
    // The kernel saves SS there when it says so (UC_SIGCONTEXT_SS); DS and ES are the same in
    // every 64-bit thread.
    WORD ss = 0, ds = 0, es = 0;
    if ((uc->uc_flags & 0x2) != 0)
        ss = static_cast<WORD>(segments >> 48);
    else
        __asm__("mov %%ss, %0" : "=r"(ss));
    __asm__("mov %%ds, %0" : "=r"(ds));
    __asm__("mov %%es, %0" : "=r"(es));
    context.SegSs = ss;
    context.SegDs = ds;
    context.SegEs = es;
}

void ContextToSignal(const CONTEXT& context, ucontext_t* uc)
{
    greg_t* g = uc->uc_mcontext.gregs;
    auto set = [g](int i, DWORD64 v) { g[i] = static_cast<greg_t>(v); };
    set(REG_RAX, context.Rax);
    set(REG_RBX, context.Rbx);
    set(REG_RCX, context.Rcx);
    set(REG_RDX, context.Rdx);
    set(REG_RSI, context.Rsi);
    set(REG_RDI, context.Rdi);
    set(REG_RBP, context.Rbp);
    set(REG_RSP, context.Rsp);
    set(REG_R8, context.R8);
    set(REG_R9, context.R9);
    set(REG_R10, context.R10);
    set(REG_R11, context.R11);
    set(REG_R12, context.R12);
    set(REG_R13, context.R13);
    set(REG_R14, context.R14);
    set(REG_R15, context.R15);
    set(REG_RIP, context.Rip);
    set(REG_EFL, context.EFlags);
}

void EnterThread()
{
    if (t_signal.altMapping != nullptr) return;
    size_t page = PageSize();
    size_t size = kAltStackSize + page;
    void* mapping =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return;
    // The lowest page stays inaccessible, so a handler overflowing its stack faults at once.
    mprotect(mapping, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = kAltStackSize;
    stack_t previous{};
    if (sigaltstack(&stack, &previous) != 0) {
        munmap(mapping, size);
        return;
    }
    t_signal.altMapping = mapping;
    t_signal.altMappingSize = size;
    t_signal.previousAltStack = previous;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* low = nullptr;
        size_t stackSize = 0;
        if (pthread_attr_getstack(&attr, &low, &stackSize) == 0)
            t_signal.stackLow = reinterpret_cast<uintptr_t>(low);
        pthread_attr_destroy(&attr);
    }
}

void LeaveThread()
{
    if (t_signal.altMapping == nullptr) return;
    stack_t previous = t_signal.previousAltStack;
    if ((previous.ss_flags & SS_DISABLE) != 0) {
        previous = stack_t{};
        previous.ss_flags = SS_DISABLE;
    }
    sigaltstack(&previous, nullptr);
    munmap(t_signal.altMapping, t_signal.altMappingSize);
    t_signal = ThreadSignalState{};
}

} // namespace zelvane::diag

// Every thread of the process, whoever starts it (the layer, the C++ library, GTK, a plug-in),
// gets the alternate stack: without one, an overflow of its stack kills the process before
// anything can be reported. Also the threads started before a filter is installed (the display's,
// the DDE listener), which live on under it. The library is linked ahead of libc, so its
// pthread_create is the one every module calls.
namespace {

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct ThreadStart {
    void* (*routine)(void*);
    void* arg;
};

struct AltStackForThread {
    AltStackForThread() { zelvane::diag::EnterThread(); }
    // Also on pthread_exit and cancellation, which unwind this frame.
    ~AltStackForThread() { zelvane::diag::LeaveThread(); }
    AltStackForThread(const AltStackForThread&) = delete;
    AltStackForThread& operator=(const AltStackForThread&) = delete;
};

void* StartWithAltStack(void* p)
{
    ThreadStart start = *static_cast<ThreadStart*>(p);
    std::free(p);
    AltStackForThread altStack;
    return start.routine(start.arg);
}

PthreadCreate RealPthreadCreate()
{
    static const auto real = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
    return real;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int
pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    PthreadCreate real = RealPthreadCreate();
    if (real == nullptr) return EAGAIN;
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr) return EAGAIN;
    *start = ThreadStart{routine, arg};
    int rc = real(thread, attr, StartWithAltStack, start);
    if (rc != 0) std::free(start);
    return rc;
}

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER lpFilter)
{
    std::lock_guard<std::mutex> guard(g_installLock);
    LPTOP_LEVEL_EXCEPTION_FILTER previous = g_filter.exchange(lpFilter);
    if (lpFilter != nullptr && !g_installed) {
        zelvane::diag::EnterThread();
        struct sigaction action {};
        action.sa_sigaction = OnFaultSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < kSignalCount; ++i)
            sigaction(kFaultSignals[i], &action, &g_previous[i]);
        g_installed = true;
    } else if (lpFilter == nullptr && g_installed) {
        for (size_t i = 0; i < kSignalCount; ++i)
            sigaction(kFaultSignals[i], &g_previous[i], nullptr);
        g_installed = false;
    }
    return previous;
}

HANDLE GetCurrentProcess()
{
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(getpid());
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode)
{
    if (hProcess != GetCurrentProcess()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // exit_group itself: no exit handler, no sanitizer's exit check, safe in a signal handler.
    syscall(SYS_exit_group, static_cast<int>(uExitCode));
    return FALSE;
}
