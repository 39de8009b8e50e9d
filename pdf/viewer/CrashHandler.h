// The viewer's crash handler: a process-wide filter for faults nobody handles. A crash writes
// "crash.dmp" (registers, frame addresses and modules; never memory) and, when the policy grants
// internet access, the text report "crash.txt" into the application data folder, shows the
// frame's crash notice when someone can see it, and ends the process with exit code 1. The
// report and the dump are written from outside the crashed process by zelvane-crashreport
// (CrashReporterMain.cpp), and the notice is shown by zelvane-crashnotice, programs installed
// beside the platform's library.
#pragma once

#include "pdf/base/BaseUtil.h"
#include "pdf/base/Vec.h"
#include "platform/diag/Diag.h"

#include <csignal>

// Installs the handler: nothing without both paths, or when it is installed already. The module
// list, the system information and the programs' command lines are made here.
void CrashHandler_Install(const WCHAR* dumpPath, const WCHAR* symDir);
// Removes the handler and frees its state; nothing when it is not installed.
void CrashHandler_Uninstall();

// Writes to address 0, so that the filter receives an access violation.
[[noreturn]] void ForceCrash();
// The SIGABRT handler: puts itself back; one sent by another process is reported as sent, by
// whom; the process's own abort forces the crash.
void CrashHandler_OnAbort(int sig, siginfo_t* info, void* ucontext);
// The filter itself (runs inside the fault's signal handler).
LONG CrashHandler_Filter(EXCEPTION_POINTERS* exceptionInfo);

// The system-information text of the report (UTF-8, "\r\n" line ends), as installation builds
// it.
char* BuildSystemInfo();
