// What the diagnostics files share: register sets between the kernel's signal frame and CONTEXT,
// the handles they give out, memory reads that survive a bad address, and the loaded modules.
#pragma once

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/diag/Diag.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <ucontext.h>

namespace zelvane::diag {

// The thread (its kernel id) that took the first fault signal while a filter was installed; 0
// before any. That thread stays in the filter for good: what it ran serves nobody from then on.
pid_t FaultedThread();

void ContextToSignal(const CONTEXT& context, ucontext_t* uc);

// Handles of this module (snapshots, threads) carry a kind; CloseHandle reaches them through the
// closer registered with the first one.
enum class HandleKind : uint32_t { Snapshot = 0x534e4150, Thread = 0x54485244 };
void TrackHandle(void* handle, HandleKind kind);
// True when the handle is a live one of this kind.
bool IsHandle(const void* handle, HandleKind kind);
void UntrackHandle(void* handle);

// Reads n bytes of this process's memory; false (nothing read) where any of it is not mapped
// readable. No signal can come of it.
bool ReadMemory(uintptr_t address, void* buffer, size_t n);

// The modules the dynamic loader has mapped, in its order.
struct ModuleInfo {
    uintptr_t base;   // lowest mapped address
    uintptr_t end;    // end of the last segment
    const char* path; // the loader's name; empty for the program, which gets /proc/self/exe
    uintptr_t loadBias;
    const void* phdrs;
    unsigned phnum;
};
// Calls visit for each module until it answers false.
void ForEachModule(bool (*visit)(const ModuleInfo& module, void* arg), void* arg);
// The program's own path (readlink of /proc/self/exe), or "".
const char* ProgramPath();
// Fills the module holding address; false when none does.
bool FindModule(uintptr_t address, ModuleInfo& module);
// The GNU build id of a module as lower-case hex into out (at most 2 * 64 + 1 bytes); "" without
// one.
void BuildIdOf(const ModuleInfo& module, char* out, size_t size);

// Opens libdw, once, in ordinary context (never from a signal handler); false when it cannot be
// opened. Until it is open every dwfl_ function fails.
bool LoadLibdw();
// Whether libdw is open, without opening it.
bool LibdwLoaded();

} // namespace zelvane::diag
