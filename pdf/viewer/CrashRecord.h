// What a crashed process leaves for zelvane-crashreport, the program apart that writes its report
// and its dump: one record at a fixed address, filled by the fault's signal handler, which the
// program reads from the stopped process. The texts are the process's own memory, named by
// address and length; they were made before the crash, so the handler needs no heap.
#pragma once

#include "platform/diag/Diag.h"

#include <cstdint>

inline constexpr uint64_t kCrashRecordMagic = 0x315243484c45575aULL; // "ZWELHCR1"
// What an abort is on the platform the report's format comes from: the code of a SIGABRT that
// another process sent.
inline constexpr DWORD kFatalAppExit = 0x40000015;

// Text in the crashed process: address and length in bytes (0, 0 for none).
struct CrashText {
    uint64_t address;
    uint64_t length;
};

struct CrashRecord {
    uint64_t magic;
    uint32_t crashedThread; // kernel thread id
    uint32_t writeReport;   // the policy grants crash.txt
    uint32_t dumpType;      // what the dump was asked to hold (it never holds memory)
    uint32_t reserved;
    // When the process ends at the latest, report written or not (CLOCK_MONOTONIC, ms): what
    // the report needs from the process is taken before.
    int64_t deadlineMs;
    EXCEPTION_RECORD exception;
    CONTEXT context;
    CrashText dumpPath, reportPath, symbolsDir; // UTF-8
    CrashText systemInfo, modulesInfo, debugLog;
};
