// Unhandled exceptions, private heaps, process snapshots and the contexts of other threads, as
// the Windows kernel offers them to a crash reporter. Underneath: signal handlers on an
// alternate stack, anonymous mappings, dl_iterate_phdr and /proc/self/task, and a real-time
// signal that parks a thread while its registers are read.
#pragma once

#include "platform/core/WinTypes.h"

#include <ucontext.h>

// Exception codes (the Windows numbers).
inline constexpr DWORD EXCEPTION_GUARD_PAGE = 0x80000001;
inline constexpr DWORD EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
inline constexpr DWORD EXCEPTION_BREAKPOINT = 0x80000003;
inline constexpr DWORD EXCEPTION_SINGLE_STEP = 0x80000004;
inline constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
inline constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
inline constexpr DWORD EXCEPTION_INVALID_HANDLE = 0xC0000008;
inline constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
inline constexpr DWORD EXCEPTION_NONCONTINUABLE_EXCEPTION = 0xC0000025;
inline constexpr DWORD EXCEPTION_INVALID_DISPOSITION = 0xC0000026;
inline constexpr DWORD EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008C;
inline constexpr DWORD EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008D;
inline constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
inline constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
inline constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
inline constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091;
inline constexpr DWORD EXCEPTION_FLT_STACK_CHECK = 0xC0000092;
inline constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
inline constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
inline constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095;
inline constexpr DWORD EXCEPTION_PRIV_INSTRUCTION = 0xC0000096;
inline constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FD;

inline constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
inline constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
inline constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;

inline constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;
struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    PVOID ExceptionAddress;
    DWORD NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
// This system's own flag: the fault signal did not come from the thread's instruction but was
// sent by a process (kill, tgkill, sigqueue). The record then carries two parameters: the
// signal number and the sender's process id.
inline constexpr DWORD EXCEPTION_SIGNAL_SENT = 0x10000000;

// The x86-64 register set a report shows (the integer, control and segment groups).
inline constexpr DWORD CONTEXT_AMD64 = 0x00100000;
inline constexpr DWORD CONTEXT_CONTROL = CONTEXT_AMD64 | 0x1;
inline constexpr DWORD CONTEXT_INTEGER = CONTEXT_AMD64 | 0x2;
inline constexpr DWORD CONTEXT_SEGMENTS = CONTEXT_AMD64 | 0x4;
inline constexpr DWORD CONTEXT_FULL = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
struct CONTEXT {
    DWORD ContextFlags;
    WORD SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
    DWORD EFlags;
    DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
    DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
    DWORD64 Rip;
};
using PCONTEXT = CONTEXT*;

struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    CONTEXT* ContextRecord;
};
using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* ExceptionInfo);

// Installs the process's filter for faults nobody handles: SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGTRAP, taken on an alternate signal stack (the calling thread gets one here, every thread of
// CreateThread gets one at its start), so an overflowing stack is reported too. The filter runs
// inside the signal handler: it may use only what a signal handler may. The record carries the
// Windows code (a fault in the guard area below a thread's stack is EXCEPTION_STACK_OVERFLOW);
// an access violation has parameter 0 = 0 read, 1 write, 8 execute and parameter 1 = the
// address. EXCEPTION_CONTINUE_EXECUTION resumes with the (possibly changed) context; any other
// answer puts the earlier disposition back and lets the signal take its course. A null filter
// puts every earlier disposition back. Returns the filter installed before.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER lpFilter);

namespace zelvane::diag {
// The registers of a signal's frame as a CONTEXT: for a handler of a signal the filter does not
// take (SIGABRT) that reports it the same way.
void ContextFromSignal(const ucontext_t* uc, CONTEXT& context);
// Gives the calling thread an alternate signal stack (once) and records its stack's bounds;
// CreateThread calls it at every thread's start. Not for the signal handler.
void EnterThread();
// Releases what EnterThread gave the calling thread.
void LeaveThread();
} // namespace zelvane::diag

HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();
// Only the current process: ends it at once with the code, without running exit handlers
// (callable from a signal handler).
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);

// Private heaps over an anonymous mapping of their own: nothing here touches the C heap, and a
// heap is usable from a thread while another thread crashed inside malloc. Blocks are 16-byte
// aligned; the heap grows by further mappings unless dwMaximumSize limits it.
inline constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;
HANDLE HeapCreate(DWORD flOptions, SIZE_T dwInitialSize, SIZE_T dwMaximumSize);
LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes);
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
BOOL HeapDestroy(HANDLE hHeap);

// Process snapshots: the loaded modules (dl_iterate_phdr) and the threads (/proc/self/task).
// The snapshot lives in a mapping of its own and closes with CloseHandle.
inline constexpr DWORD TH32CS_SNAPTHREAD = 0x00000004;
inline constexpr DWORD TH32CS_SNAPMODULE = 0x00000008;
inline constexpr DWORD MAX_MODULE_NAME32 = 255;
struct MODULEENTRY32 {
    DWORD dwSize;
    DWORD th32ModuleID;
    DWORD th32ProcessID;
    DWORD GlblcntUsage;
    DWORD ProccntUsage;
    BYTE* modBaseAddr; // the lowest address the module maps
    DWORD modBaseSize; // from there to the end of its last segment
    HMODULE hModule;   // the base address, as on Windows
    char szModule[MAX_MODULE_NAME32 + 1];
    char szExePath[MAX_PATH];
};
struct THREADENTRY32 {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ThreadID;
    DWORD th32OwnerProcessID;
    LONG tpBasePri;
    LONG tpDeltaPri;
    DWORD dwFlags;
};
HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID);
BOOL Module32First(HANDLE hSnapshot, MODULEENTRY32* lpme);
BOOL Module32Next(HANDLE hSnapshot, MODULEENTRY32* lpme);
BOOL Thread32First(HANDLE hSnapshot, THREADENTRY32* lpte);
BOOL Thread32Next(HANDLE hSnapshot, THREADENTRY32* lpte);

// Another thread of this process: SuspendThread sends it a real-time signal whose handler
// records its registers and parks it until ResumeThread; a thread that does not answer within
// 500 ms (it blocks the signal) is not suspended ((DWORD)-1, ERROR_TIMEOUT). GetThreadContext
// answers only for a parked thread. The handle closes with CloseHandle.
inline constexpr DWORD THREAD_SUSPEND_RESUME = 0x0002;
inline constexpr DWORD THREAD_GET_CONTEXT = 0x0008;
inline constexpr DWORD THREAD_QUERY_INFORMATION = 0x0040;
HANDLE OpenThread(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwThreadId);
DWORD SuspendThread(HANDLE hThread);
DWORD ResumeThread(HANDLE hThread);
BOOL GetThreadContext(HANDLE hThread, CONTEXT* lpContext);

// What holds an address: AllocationBase is the base of the loaded module that maps it (null
// outside every module), BaseAddress its page.
inline constexpr DWORD MEM_COMMIT = 0x00001000;
inline constexpr DWORD MEM_FREE = 0x00010000;
inline constexpr DWORD MEM_IMAGE = 0x01000000;
struct MEMORY_BASIC_INFORMATION {
    PVOID BaseAddress;
    PVOID AllocationBase;
    DWORD AllocationProtect;
    SIZE_T RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
};
SIZE_T VirtualQuery(LPCVOID lpAddress, MEMORY_BASIC_INFORMATION* lpBuffer, SIZE_T dwLength);
// The path of the module whose base (VirtualQuery's AllocationBase, or a snapshot's hModule) is
// given; null names the program. As GetModuleFileNameW for lengths and errors.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

inline constexpr DWORD ERROR_PARTIAL_COPY = 299;
// Reads this process's memory (the only process here); FALSE with ERROR_PARTIAL_COPY where any
// of it is not mapped readable, without a signal.
BOOL ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer, SIZE_T nSize,
                       SIZE_T* lpNumberOfBytesRead);
