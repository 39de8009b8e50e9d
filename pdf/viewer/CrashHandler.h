// The viewer's crash handler: a process-wide filter for faults nobody handles. A crash writes
// "crash.dmp" (registers, frame addresses and modules; never memory) and, when the policy grants
// internet access, the text report "crash.txt" into the application data folder, shows the
// frame's crash notice when someone can see it, and ends the process with exit code 1.
#pragma once

#include "pdf/base/BaseUtil.h"
#include "pdf/base/Vec.h"
#include "platform/diag/DbgHelp.h"

#include <csignal>

// Installs the handler: nothing without both paths, or when it is installed already. The module
// list and the system information are gathered here; a dump thread waits for a crash.
void CrashHandler_Install(const WCHAR* dumpPath, const WCHAR* symDir);
// Removes the handler and frees its state; nothing when it is not installed.
void CrashHandler_Uninstall();

// On the dump thread after a crash: writes crash.txt when the policy allows.
void SubmitCrashInfo();
// Writes the text to crash.txt in the application data folder.
void SendCrashInfo(const char* s);
// Appends the call stack of a context: at most 32 address lines; of a deeper stack the first 16
// and the last 16 around a line that counts the frames between.
void GetCallstack(Vec<char>& s, CONTEXT& ctx, HANDLE hThread);
// Walks one frame and appends its address line; false ends the walk.
bool GetStackFrameInfo(Vec<char>& s, STACKFRAME64* stackFrame, CONTEXT* ctx, HANDLE hThread);
// Writes to address 0, so that the filter receives an access violation.
[[noreturn]] void ForceCrash();
// The SIGABRT handler: puts itself back; one sent by another process is reported as sent, by
// whom; the process's own abort forces the crash.
void CrashHandler_OnAbort(int sig, siginfo_t* info, void* ucontext);
// The whole report, from the private heap (release it there), or null.
char* CrashReport_BuildText();
// The filter itself (runs inside the fault's signal handler).
LONG CrashHandler_Filter(EXCEPTION_POINTERS* exceptionInfo);

// The report's allocator: a private heap that never touches the C heap.
class CrashHandlerAllocator : public Allocator {
public:
    CrashHandlerAllocator();
    ~CrashHandlerAllocator() override;
    void* Alloc(size_t size) override;
    void* Realloc(void* mem, size_t size) override;
    void Free(void* mem) override;

private:
    HANDLE m_heap;
};

namespace dbghelp {
bool LoadFunctions();
bool Initialize(const WCHAR* symPath, bool force);
bool CanStackWalk();
// The name of an exception code.
const char* ExceptionCodeName(DWORD code);
void AppendAddressLine(Vec<char>& s, DWORD64 addr);
void AppendOtherThreads(Vec<char>& s);
// True when the whole dump reached the file; it is private (0600) and never a link.
bool WriteDump(const WCHAR* dumpPath);
BOOL DumpCallback(PVOID param, MINIDUMP_CALLBACK_INPUT* input, MINIDUMP_CALLBACK_OUTPUT* output);
} // namespace dbghelp

// The system-information text of the report (UTF-8, "\r\n" line ends), as installation builds
// it.
char* BuildSystemInfo();
