// What the stack walks over libdw share: this process's own (the builtin "dbghelp.dll") and
// those of the program apart that writes a crashed process's report from outside it.
#pragma once

#include "platform/diag/Diag.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace zelvane::diag {

// A stack walk: the first frames and, past them, the last ones, where a runaway recursion
// began; it gives up after a million.
inline constexpr size_t kMaxWalkFrames = 256;
inline constexpr size_t kTailFrames = 32;
inline constexpr size_t kHeadFrames = kMaxWalkFrames - kTailFrames;
inline constexpr size_t kMaxWalkDepth = 1u << 20;

struct WalkFrame {
    DWORD64 pc;
    DWORD64 sp;
    DWORD64 fp;
    bool activation; // pc is the instruction itself, not a return address
};
struct Walk {
    size_t count; // frames kept: the first kHeadFrames, then the last kTailFrames in order
    size_t total; // frames found, those between the kept ones included
    WalkFrame frames[kMaxWalkFrames];
};

// The registers of a context in the DWARF numbering of x86-64 (16 is the instruction pointer).
inline void DwarfRegistersOf(const CONTEXT& c, DWORD64 regs[17])
{
    const DWORD64 values[17] = {c.Rax, c.Rdx, c.Rcx, c.Rbx, c.Rsi, c.Rdi, c.Rbp, c.Rsp, c.R8,
                                c.R9,  c.R10, c.R11, c.R12, c.R13, c.R14, c.R15, c.Rip};
    std::memcpy(regs, values, sizeof values);
}

// A demangled name without its parameter list ("ns::Class::Method"), cut in place.
inline void CutParameters(char* name)
{
    size_t n = std::strlen(name);
    while (n > 0 && name[n - 1] != ')') {
        // Qualifiers after the list: " const", " &", " &&", " volatile".
        if (name[n - 1] == ' ' || std::strchr("constvlaie&", name[n - 1]) != nullptr)
            --n;
        else
            return;
    }
    if (n == 0) return;
    int depth = 0;
    for (size_t i = n; i-- > 0;) {
        if (name[i] == ')') ++depth;
        if (name[i] == '(' && --depth == 0) {
            name[i] = 0;
            return;
        }
    }
}

inline int CollectWalkFrame(Dwfl_Frame* frame, void* arg)
{
    auto* walk = static_cast<Walk*>(arg);
    Dwarf_Addr pc = 0;
    bool activation = false;
    if (!dwfl_frame_pc(frame, &pc, &activation)) return DWARF_CB_ABORT;
    Dwarf_Word sp = 0, fp = 0;
    dwfl_frame_reg(frame, 7, &sp);
    dwfl_frame_reg(frame, 6, &fp);
    const WalkFrame found{pc, sp, fp, activation};
    if (walk->count < kMaxWalkFrames)
        walk->frames[walk->count++] = found;
    else
        walk->frames[kHeadFrames + (walk->total - kHeadFrames) % kTailFrames] = found;
    walk->total++;
    return walk->total < kMaxWalkDepth ? DWARF_CB_OK : DWARF_CB_ABORT;
}

// Walks thread tid of the process the Dwfl is attached to from the context into walk; the
// thread callbacks' set_initial_registers hand libdw what is left in startRegs. readWord reads
// 8 bytes of the process. A first instruction pointer outside every module (a call through a bad
// pointer) is a leaf without frame information: its caller's return address is on the top of
// the stack.
inline void WalkStack(Dwfl* dwfl, pid_t tid, const CONTEXT& context, DWORD64 startRegs[17],
                      bool (*readWord)(uint64_t address, DWORD64* word), Walk& walk)
{
    walk.count = 0;
    walk.total = 0;
    CONTEXT start = context;
    if (dwfl_addrmodule(dwfl, context.Rip) == nullptr) {
        walk.frames[walk.count++] = WalkFrame{context.Rip, context.Rsp, context.Rbp, true};
        walk.total = 1;
        DWORD64 ret = 0;
        if (!readWord(context.Rsp, &ret) || ret == 0) return;
        start.Rip = ret;
        start.Rsp = context.Rsp + 8;
    }
    const size_t first = walk.count;
    DwarfRegistersOf(start, startRegs);
    dwfl_getthread_frames(dwfl, tid, CollectWalkFrame, &walk);
    if (first == 1 && walk.count > 1) walk.frames[1].activation = false;
    // The kept tail in its order: its oldest frame first.
    if (walk.total > kMaxWalkFrames) {
        WalkFrame* tail = walk.frames + kHeadFrames;
        std::rotate(tail, tail + (walk.total - kHeadFrames) % kTailFrames, tail + kTailFrames);
    }
}

inline int OpenDebuginfoCandidate(const char* path, char** found)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && found != nullptr) *found = strdup(path);
    return fd;
}

// Where a module's separate debug information is found, for libdw's debug-information finder: by
// build id under each folder's ".build-id" and under /usr/lib/debug, then by its debug link or
// its own name plus ".debug" in each folder of the search path (separated by ';' or ':') and
// beside the module. Never asks a server. An open descriptor of the debug file (its path into
// *found, malloc'ed), or -1.
inline int FindModuleDebuginfo(Dwfl_Module* mod, const char* searchPath, const char* fileName,
                               const char* debuglink, char** found)
{
    const unsigned char* id = nullptr;
    GElf_Addr idAddr = 0;
    int idLen = dwfl_module_build_id(mod, &id, &idAddr);
    char hex[2 * 64 + 1] = {};
    for (int i = 0; i < idLen && i < 64; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", id[i]);
    std::string folders = searchPath != nullptr ? searchPath : "";
    folders += folders.empty() ? "/usr/lib/debug" : ";/usr/lib/debug";
    const char* base = fileName != nullptr ? std::strrchr(fileName, '/') : nullptr;
    base = base != nullptr ? base + 1 : fileName;
    char path[PATH_MAX];
    for (char *save = nullptr, *dir = strtok_r(folders.data(), ";:", &save); dir != nullptr;
         dir = strtok_r(nullptr, ";:", &save)) {
        if (idLen > 1) {
            std::snprintf(path, sizeof path, "%s/.build-id/%.2s/%s.debug", dir, hex, hex + 2);
            int fd = OpenDebuginfoCandidate(path, found);
            if (fd >= 0) return fd;
        }
        const char* names[] = {debuglink, base};
        for (const char* name : names) {
            if (name == nullptr || *name == 0) continue;
            std::snprintf(path, sizeof path, "%s/%s%s", dir, name, name == base ? ".debug" : "");
            int fd = OpenDebuginfoCandidate(path, found);
            if (fd >= 0) return fd;
        }
    }
    if (debuglink != nullptr && fileName != nullptr && base != nullptr) {
        std::snprintf(path, sizeof path, "%.*s%s", static_cast<int>(base - fileName), fileName,
                      debuglink);
        if (std::strcmp(path, fileName) != 0) {
            int fd = OpenDebuginfoCandidate(path, found);
            if (fd >= 0) return fd;
        }
    }
    return -1;
}

} // namespace zelvane::diag
