// zelvane-crashreport PID RECORD: writes the report "crash.txt" and the dump "crash.dmp" of a
// crashed viewer from outside it. The crashed process's signal handler starts this program and
// waits; it has touched neither its heap nor a lock, so whatever the crash left broken there
// (a corrupted heap, an allocator's lock held by the crashed thread) cannot stop the report.
//
// The program reads the crash record at the address RECORD of process PID (CrashRecord.h),
// stops the process's other threads with ptrace and reads their registers, walks every stack
// with libdw's unwinder over the process's memory, and lets the threads go again: from then on
// the process may end, and the frames are named (ELF symbols, DWARF lines) from the modules'
// files alone. The dump holds registers, frame addresses and modules, never memory contents.
#include "pdf/viewer/CrashRecord.h"
#include "platform/diag/LibdwCommon.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <dirent.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A call stack is at most 32 address lines: of a deeper stack (a runaway recursion) the first 16
// and the last 16 around a line that counts the frames between.
constexpr size_t kMaxStackFrames = 32;
// Texts read from the crashed process are at most this long.
constexpr uint64_t kMaxText = 64u << 20;
// How long the process may take to let this program read it (it names it its tracer right
// after starting it).
constexpr int kAccessWaitMs = 2000;
// How long the threads may take to stop, all together; never past the time the crashed process
// gives this program (its record's deadline) less what is kept for walking the stacks.
constexpr int64_t kStopWaitMs = 500;
constexpr int64_t kWalkReserveMs = 1000;

pid_t g_pid = 0;

// The record's texts, read while the process still waits for this program.
struct RecordTexts {
    std::string dumpPath, reportPath, symbolsDir, systemInfo, modulesInfo, debugLog;
};
RecordTexts g_texts;

bool ReadRemote(uint64_t address, void* buffer, size_t n)
{
    iovec local{buffer, n};
    iovec remote{reinterpret_cast<void*>(address), n};
    return process_vm_readv(g_pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

std::string ReadText(const CrashText& text)
{
    if (text.address == 0 || text.length == 0 || text.length > kMaxText) return std::string();
    std::string s(text.length, '\0');
    if (!ReadRemote(text.address, s.data(), s.size())) return std::string();
    return s;
}

void SleepMs(int ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// The clock of the record's deadline.
int64_t MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void AppendF(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void AppendF(std::string& s, const char* fmt, ...)
{
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n > 0) s.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

unsigned long long U(DWORD64 v)
{
    return static_cast<unsigned long long>(v);
}

// ---- Threads -----------------------------------------------------------------------------------

using zelvane::diag::Walk;
using zelvane::diag::WalkFrame;

enum class ThreadFailure { None, Open, Suspend, Context };

struct Thread {
    pid_t tid = 0;
    bool attached = false;
    ThreadFailure failure = ThreadFailure::None;
    CONTEXT context{};
    DWORD64 start[17] = {}; // the registers the walk starts from, in DWARF order
    Walk walk{};
};
std::vector<Thread> g_threads;

std::vector<pid_t> ThreadIds()
{
    std::vector<pid_t> ids;
    std::string dir = "/proc/" + std::to_string(g_pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return ids;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(d);
    std::sort(ids.begin(), ids.end());
    return ids;
}

void ContextFromRegs(const user_regs_struct& r, CONTEXT& c)
{
    c.ContextFlags = CONTEXT_FULL;
    c.Rax = r.rax, c.Rbx = r.rbx, c.Rcx = r.rcx, c.Rdx = r.rdx;
    c.Rsi = r.rsi, c.Rdi = r.rdi, c.Rbp = r.rbp, c.Rsp = r.rsp;
    c.R8 = r.r8, c.R9 = r.r9, c.R10 = r.r10, c.R11 = r.r11;
    c.R12 = r.r12, c.R13 = r.r13, c.R14 = r.r14, c.R15 = r.r15;
    c.Rip = r.rip;
    c.EFlags = static_cast<DWORD>(r.eflags);
    c.SegCs = static_cast<WORD>(r.cs), c.SegSs = static_cast<WORD>(r.ss);
    c.SegDs = static_cast<WORD>(r.ds), c.SegEs = static_cast<WORD>(r.es);
    c.SegFs = static_cast<WORD>(r.fs), c.SegGs = static_cast<WORD>(r.gs);
}

// Stops every thread but the crashed one (each keeps its state, as a suspended thread does) and
// reads their registers. All are asked at once and their stops awaited together until stopBy,
// so that however many threads the process has, and however many of them cannot stop now (one
// in an uninterruptible wait), the time taken stays within what the crashed process gives this
// program; a thread not stopped by then is reported as not suspended.
void SuspendAll(pid_t crashed, int64_t stopBy)
{
    std::vector<Thread*> waiting;
    for (Thread& t : g_threads) {
        if (t.tid == crashed) continue;
        if (ptrace(PTRACE_SEIZE, t.tid, nullptr, nullptr) != 0) {
            t.failure = errno == ESRCH ? ThreadFailure::Open : ThreadFailure::Suspend;
            continue;
        }
        t.attached = true;
        if (ptrace(PTRACE_INTERRUPT, t.tid, nullptr, nullptr) != 0) {
            t.failure = ThreadFailure::Suspend;
            continue;
        }
        waiting.push_back(&t);
    }
    while (!waiting.empty()) {
        for (auto it = waiting.begin(); it != waiting.end();) {
            Thread& t = **it;
            int status = 0;
            const pid_t r = waitpid(t.tid, &status, __WALL | WNOHANG);
            if (r == 0 || (r < 0 && errno == EINTR)) {
                ++it;
                continue;
            }
            if (r != t.tid) {
                t.failure = ThreadFailure::Suspend;
            } else if (!WIFSTOPPED(status)) {
                t.attached = false; // gone
                t.failure = ThreadFailure::Open;
            } else {
                user_regs_struct regs{};
                if (ptrace(PTRACE_GETREGS, t.tid, nullptr, &regs) != 0)
                    t.failure = ThreadFailure::Context;
                else
                    ContextFromRegs(regs, t.context);
            }
            it = waiting.erase(it);
        }
        if (waiting.empty()) break;
        if (MonotonicMs() >= stopBy) {
            for (Thread* t : waiting)
                t->failure = ThreadFailure::Suspend;
            break;
        }
        SleepMs(1);
    }
}

void ResumeAll()
{
    for (Thread& t : g_threads)
        if (t.attached) {
            ptrace(PTRACE_DETACH, t.tid, nullptr, nullptr);
            t.attached = false;
        }
}

// ---- The unwinder's view of the process --------------------------------------------------------

char* g_debugPath = nullptr;
Dwfl* g_dwfl = nullptr;

int FindDebuginfo(Dwfl_Module* mod, void**, const char*, Dwarf_Addr, const char* fileName,
                  const char* debuglink, GElf_Word, char** debuginfoFileName)
{
    return zelvane::diag::FindModuleDebuginfo(mod, g_texts.symbolsDir.c_str(), fileName, debuglink,
                                              debuginfoFileName);
}

Thread* FindThread(pid_t tid)
{
    for (Thread& t : g_threads)
        if (t.tid == tid) return &t;
    return nullptr;
}

pid_t NextThread(Dwfl*, void*, void** threadArg)
{
    auto* current = static_cast<Thread*>(*threadArg);
    size_t next = current == nullptr ? 0 : static_cast<size_t>(current - g_threads.data()) + 1;
    if (next >= g_threads.size()) return 0;
    *threadArg = &g_threads[next];
    return g_threads[next].tid;
}

bool GetThread(Dwfl*, pid_t tid, void*, void** threadArg)
{
    Thread* t = FindThread(tid);
    *threadArg = t;
    return t != nullptr;
}

bool MemoryRead(Dwfl*, Dwarf_Addr addr, Dwarf_Word* result, void*)
{
    return ReadRemote(addr, result, sizeof *result);
}

bool SetInitialRegisters(Dwfl_Thread* thread, void* threadArg)
{
    auto* t = static_cast<Thread*>(threadArg);
    if (!dwfl_thread_state_registers(thread, 0, 17, t->start)) return false;
    dwfl_thread_state_register_pc(thread, t->start[16]);
    return true;
}

const Dwfl_Thread_Callbacks kThreadCallbacks = {NextThread,          GetThread, MemoryRead,
                                                SetInitialRegisters, nullptr,   nullptr};

bool OpenProcess()
{
    static Dwfl_Callbacks callbacks{};
    callbacks.find_elf = dwfl_linux_proc_find_elf;
    callbacks.find_debuginfo = FindDebuginfo;
    callbacks.section_address = dwfl_offline_section_address;
    callbacks.debuginfo_path = &g_debugPath;
    g_dwfl = dwfl_begin(&callbacks);
    if (g_dwfl == nullptr) return false;
    dwfl_report_begin(g_dwfl);
    int reported = dwfl_linux_proc_report(g_dwfl, g_pid);
    dwfl_report_end(g_dwfl, nullptr, nullptr);
    return reported == 0 && dwfl_attach_state(g_dwfl, nullptr, g_pid, &kThreadCallbacks, nullptr);
}

bool ReadWord(uint64_t address, DWORD64* word)
{
    return ReadRemote(address, word, sizeof *word);
}

// ---- Naming addresses --------------------------------------------------------------------------

// The loadable segment of the module's image that holds the address, counted from 1 in the
// order of the program header table, each from its address over the larger of its file and
// memory sizes, and the offset within it.
bool FindSection(Dwfl_Module* mod, DWORD64 addr, int* section, DWORD64* offset)
{
    GElf_Addr bias = 0;
    Elf* elf = dwfl_module_getelf(mod, &bias);
    size_t count = 0;
    if (elf == nullptr || elf_getphdrnum(elf, &count) != 0) return false;
    const DWORD64 rva = addr - bias;
    int n = 0;
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr ph{};
        if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_LOAD)
            continue;
        ++n;
        const DWORD64 size = std::max(ph.p_filesz, ph.p_memsz);
        if (rva >= ph.p_vaddr && rva < ph.p_vaddr + size) {
            *section = n;
            *offset = rva - ph.p_vaddr;
            return true;
        }
    }
    return false;
}

// ---- Source lines ------------------------------------------------------------------------------

// The source line of an address is the row of the line table that covers it: the last row at or
// before the address in the one sequence that holds it, up to the sequence's next row. libdw's
// own lookup merges every sequence of a unit into one list sorted by address, where the last row
// of a sequence that ends exactly where the address's function begins (a function's cold part
// laid out just before the next function) can sort after the function's own first row; that row
// covers no byte at all, yet the merged list gives it. So the unit's line program is read here
// sequence by sequence, and only its rows' file and line numbers are named through libdw.

// A byte reader over a section's data that fails, rather than reads past, at its end.
struct ByteReader {
    const unsigned char* p;
    const unsigned char* end;
    bool ok = true;

    bool Has(size_t n)
    {
        ok = ok && static_cast<size_t>(end - p) >= n;
        return ok;
    }
    uint64_t Fixed(size_t n)
    {
        if (!Has(n)) return 0;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v |= static_cast<uint64_t>(p[i]) << (8 * i);
        p += n;
        return v;
    }
    uint64_t Uleb()
    {
        uint64_t v = 0;
        for (unsigned shift = 0; Has(1); shift += 7) {
            const unsigned char b = *p++;
            if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return v;
        }
        return 0;
    }
    int64_t Sleb()
    {
        int64_t v = 0;
        unsigned shift = 0;
        for (; Has(1); shift += 7) {
            const unsigned char b = *p++;
            if (shift < 64) v |= static_cast<int64_t>(static_cast<uint64_t>(b & 0x7f) << shift);
            if ((b & 0x80) == 0) {
                if (shift + 7 < 64 && (b & 0x40) != 0)
                    v |= -(static_cast<int64_t>(1) << (shift + 7));
                return v;
            }
        }
        return 0;
    }
};

// The data of the named section of the file that holds the unit's debugging information.
bool SectionData(Dwarf* dw, const char* wanted, const unsigned char** data, size_t* size)
{
    Elf* elf = dwarf_getelf(dw);
    size_t names = 0;
    if (elf == nullptr || elf_getshdrstrndx(elf, &names) != 0) return false;
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh{};
        if (gelf_getshdr(scn, &sh) == nullptr) continue;
        const char* name = elf_strptr(elf, names, sh.sh_name);
        if (name == nullptr || std::strcmp(name, wanted) != 0) continue;
        if ((sh.sh_flags & SHF_COMPRESSED) != 0 && elf_compress(scn, 0, 0) < 0) return false;
        Elf_Data* d = elf_getdata(scn, nullptr);
        if (d == nullptr || d->d_buf == nullptr) return false;
        *data = static_cast<const unsigned char*>(d->d_buf);
        *size = d->d_size;
        return true;
    }
    return false;
}

// The row of the unit's line program that covers the module-relative address: its file number
// and line; false when no sequence of the unit holds the address.
bool CoveringRow(Dwarf_Die* cu, Dwarf_Addr address, Dwarf_Word* file, int* line)
{
    Dwarf_Attribute attr{};
    Dwarf_Word offset = 0;
    const unsigned char* data = nullptr;
    size_t size = 0;
    if (dwarf_attr(cu, DW_AT_stmt_list, &attr) == nullptr || dwarf_formudata(&attr, &offset) != 0 ||
        !SectionData(dwarf_cu_getdwarf(cu->cu), ".debug_line", &data, &size) || offset >= size)
        return false;
    ByteReader r{data + offset, data + size};
    uint64_t length = r.Fixed(4);
    size_t offsetSize = 4;
    if (length == 0xffffffffu) {
        length = r.Fixed(8);
        offsetSize = 8;
    }
    if (!r.Has(static_cast<size_t>(std::min<uint64_t>(length, SIZE_MAX)))) return false;
    const unsigned char* unitEnd = r.p + length;
    r.end = unitEnd;
    const uint64_t version = r.Fixed(2);
    if (version < 2 || version > 5) return false;
    size_t addressSize = 8;
    if (version >= 5) {
        addressSize = static_cast<size_t>(r.Fixed(1));
        r.Fixed(1); // segment selector size
    }
    const uint64_t headerLength = r.Fixed(offsetSize);
    if (!r.Has(static_cast<size_t>(std::min<uint64_t>(headerLength, SIZE_MAX)))) return false;
    const unsigned char* program = r.p + headerLength;
    const uint64_t minInstruction = r.Fixed(1);
    if (version >= 4) r.Fixed(1); // operations per instruction: 1 on this architecture
    r.Fixed(1); // whether rows are statements by default: not needed to name a line
    const int lineBase = static_cast<signed char>(r.Fixed(1));
    const uint64_t lineRange = r.Fixed(1);
    const uint64_t opcodeBase = r.Fixed(1);
    if (!r.ok || lineRange == 0 || opcodeBase == 0 || addressSize == 0 || addressSize > 8)
        return false;
    uint8_t argumentCounts[256] = {};
    for (uint64_t i = 1; i < opcodeBase; ++i)
        argumentCounts[i] = static_cast<uint8_t>(r.Fixed(1));
    if (!r.ok) return false;
    r.p = program;

    // The state machine's registers, and the row before the one being made in this sequence.
    struct Row {
        Dwarf_Addr address = 0;
        Dwarf_Word file = 1;
        int64_t line = 1;
    };
    Row state, previous;
    bool hasPrevious = false;
    // Each new row (or the sequence's end) closes the previous row's span.
    const auto covers = [&](Dwarf_Addr next) {
        return hasPrevious && previous.address <= address && address < next;
    };
    const auto answer = [&] {
        *file = previous.file;
        *line = static_cast<int>(std::clamp<int64_t>(previous.line, 0, INT_MAX));
        return true;
    };
    while (r.ok && r.p < unitEnd) {
        const uint64_t op = r.Fixed(1);
        bool emit = false, endSequence = false;
        if (op >= opcodeBase) {
            const uint64_t adjusted = op - opcodeBase;
            state.address += (adjusted / lineRange) * minInstruction;
            state.line += lineBase + static_cast<int64_t>(adjusted % lineRange);
            emit = true;
        } else if (op == 0) {
            const uint64_t n = r.Uleb();
            if (n == 0 || !r.Has(static_cast<size_t>(std::min<uint64_t>(n, SIZE_MAX)))) break;
            const unsigned char* next = r.p + n;
            const uint64_t sub = r.Fixed(1);
            if (sub == DW_LNE_end_sequence) {
                emit = endSequence = true;
            } else if (sub == DW_LNE_set_address) {
                state.address = r.Fixed(std::min<size_t>(addressSize, n - 1));
            }
            r.p = next;
        } else {
            switch (op) {
            case DW_LNS_copy: emit = true; break;
            case DW_LNS_advance_pc: state.address += r.Uleb() * minInstruction; break;
            case DW_LNS_advance_line: state.line += r.Sleb(); break;
            case DW_LNS_set_file: state.file = r.Uleb(); break;
            case DW_LNS_const_add_pc:
                state.address += ((255 - opcodeBase) / lineRange) * minInstruction;
                break;
            case DW_LNS_fixed_advance_pc: state.address += r.Fixed(2); break;
            default:
                for (uint8_t i = 0; i < argumentCounts[op]; ++i)
                    r.Uleb();
            }
        }
        if (!emit || !r.ok) continue;
        if (covers(state.address)) return answer();
        if (endSequence) {
            hasPrevious = false;
            state = Row{};
        } else {
            previous = state;
            hasPrevious = true;
        }
    }
    return false;
}

// The file and line of the covering row, looked for first in the unit libdw gives for the
// address, then in every other unit whose ranges hold it.
const char* SourceLine(Dwfl_Module* mod, DWORD64 lookup, int* lineNo)
{
    Dwarf_Addr bias = 0;
    Dwarf_Die* first = dwfl_module_addrdie(mod, lookup, &bias);
    const auto named = [&](Dwarf_Die* cu, Dwarf_Addr cuBias) -> const char* {
        Dwarf_Word file = 0;
        Dwarf_Files* files = nullptr;
        size_t count = 0;
        if (!CoveringRow(cu, lookup - cuBias, &file, lineNo) ||
            dwarf_getsrcfiles(cu, &files, &count) != 0 || file >= count)
            return nullptr;
        return dwarf_filesrc(files, file, nullptr, nullptr);
    };
    if (first != nullptr)
        if (const char* file = named(first, bias)) return file;
    Dwarf_Die* cu = nullptr;
    while ((cu = dwfl_module_nextcu(mod, cu, &bias)) != nullptr)
        if (cu != first && dwarf_haspc(cu, lookup - bias) > 0)
            if (const char* file = named(cu, bias)) return file;
    // A line program this reader cannot follow: libdw's own answer.
    Dwfl_Line* line = dwfl_module_getsrc(mod, lookup);
    return line != nullptr ? dwfl_lineinfo(line, nullptr, lineNo, nullptr, nullptr, nullptr)
                           : nullptr;
}

// The address line: the address; within a module's section, the section and the offset in it,
// the module's file name in lower case, the symbol and displacement, and the source line. A
// return address is looked up at the call before it.
void AppendAddressLine(std::string& s, DWORD64 addr, bool activation)
{
    AppendF(s, "%016llX", U(addr));
    Dwfl_Module* mod = dwfl_addrmodule(g_dwfl, addr);
    int section = 0;
    DWORD64 offset = 0;
    if (mod != nullptr && FindSection(mod, addr, &section, &offset)) {
        const char* path =
            dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        std::string name = path != nullptr ? path : "";
        name = name.substr(name.rfind('/') + 1);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        AppendF(s, " %02X:%016llX %s", section, U(offset), name.c_str());
        const DWORD64 lookup = activation ? addr : addr - 1;
        Dwfl_Module* at = dwfl_addrmodule(g_dwfl, lookup);
        GElf_Off symOffset = 0;
        GElf_Sym sym{};
        const char* symbol = at != nullptr ? dwfl_module_addrinfo(at, lookup, &symOffset, &sym,
                                                                  nullptr, nullptr, nullptr)
                                           : nullptr;
        if (symbol != nullptr) {
            int status = 0;
            char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
            if (demangled != nullptr) zelvane::diag::CutParameters(demangled);
            AppendF(s, "!%s+0x%x", demangled != nullptr ? demangled : symbol,
                    static_cast<unsigned>(addr - (lookup - symOffset)));
            std::free(demangled);
        }
        int lineNo = 0;
        const char* file = at != nullptr ? SourceLine(at, lookup, &lineNo) : nullptr;
        if (file != nullptr && lineNo > 0) AppendF(s, " %s+%d", file, lineNo);
    }
    s += "\r\n";
}

// A call stack: at most 32 address lines; of a deeper stack the first 16 and the last 16 around a
// line that counts the frames between. A frame whose return address is its own while the stack
// does not move on is an unwinding gone round in a circle and ends it.
void GetCallstack(std::string& s, const Walk& w)
{
    if (w.count == 0) {
        s += "StackWalk64() couldn't get even the first stack frame info";
        return;
    }
    constexpr size_t kHalf = kMaxStackFrames / 2;
    const size_t count = w.count;
    const bool cut = w.total > kMaxStackFrames;
    DWORD64 previousSp = 0;
    for (size_t i = 0; i < count; ++i) {
        if (cut && i == kHalf) {
            AppendF(s, "... %llu frames ...\r\n", U(w.total - kMaxStackFrames));
            i = count - kHalf;
        }
        const WalkFrame& f = w.frames[i];
        const bool moved = f.sp > previousSp;
        previousSp = f.sp;
        if (f.pc == 0) continue;
        if (i + 1 < count && f.pc == w.frames[i + 1].pc && !moved) {
            s += "GetStackFrameInfo(): addr == stackFrame->AddrReturn.Offset";
            return;
        }
        AppendAddressLine(s, f.pc, f.activation);
    }
}

// ---- The report --------------------------------------------------------------------------------

const char* ExceptionCodeName(DWORD code)
{
    switch (code) {
    case EXCEPTION_GUARD_PAGE: return "GUARD_PAGE";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "DATATYPE_MISALIGNMENT";
    case EXCEPTION_BREAKPOINT: return "BREAKPOINT";
    case EXCEPTION_SINGLE_STEP: return "SINGLE_STEP";
    case EXCEPTION_ACCESS_VIOLATION: return "ACCESS_VIOLATION";
    case EXCEPTION_IN_PAGE_ERROR: return "IN_PAGE_ERROR";
    case EXCEPTION_INVALID_HANDLE: return "INVALID_HANDLE";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "ILLEGAL_INSTRUCTION";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "NONCONTINUABLE_EXCEPTION";
    case EXCEPTION_INVALID_DISPOSITION: return "INVALID_DISPOSITION";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "ARRAY_BOUNDS_EXCEEDED";
    case EXCEPTION_FLT_DENORMAL_OPERAND: return "FLT_DENORMAL_OPERAND";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "FLT_DIVIDE_BY_ZERO";
    case EXCEPTION_FLT_INEXACT_RESULT: return "FLT_INEXACT_RESULT";
    case EXCEPTION_FLT_INVALID_OPERATION: return "FLT_INVALID_OPERATION";
    case EXCEPTION_FLT_OVERFLOW: return "FLT_OVERFLOW";
    case EXCEPTION_FLT_STACK_CHECK: return "FLT_STACK_CHECK";
    case EXCEPTION_FLT_UNDERFLOW: return "FLT_UNDERFLOW";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "INT_DIVIDE_BY_ZERO";
    case EXCEPTION_INT_OVERFLOW: return "INT_OVERFLOW";
    case EXCEPTION_PRIV_INSTRUCTION: return "PRIV_INSTRUCTION";
    case EXCEPTION_STACK_OVERFLOW: return "STACK_OVERFLOW";
    case kFatalAppExit: return "FATAL_APP_EXIT";
    default: return "UNKNOWN_EXCEPTION";
    }
}

const char* AccessText(ULONG_PTR flag)
{
    switch (flag) {
    case 0: return "Fault reading address ";
    case 1: return "Fault writing address ";
    case 8: return "DEP violation at address ";
    default: return nullptr;
    }
}

void AppendExceptionReport(std::string& s, const CrashRecord& rec, const Thread& crashed)
{
    const EXCEPTION_RECORD& r = rec.exception;
    const CONTEXT& c = rec.context;
    AppendF(s, "Exception: %08X %s\r\n", r.ExceptionCode, ExceptionCodeName(r.ExceptionCode));
    s += "Faulting IP: ";
    AppendAddressLine(s, reinterpret_cast<uintptr_t>(r.ExceptionAddress), true);
    if ((r.ExceptionFlags & EXCEPTION_SIGNAL_SENT) != 0) {
        AppendF(s, "Signal %d sent by process %llu\r\n",
                static_cast<int>(r.ExceptionInformation[0]), U(r.ExceptionInformation[1]));
    } else if (r.ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
               r.ExceptionCode == EXCEPTION_IN_PAGE_ERROR) {
        const char* text = AccessText(r.ExceptionInformation[0]);
        if (text != nullptr)
            AppendF(s, "%s%016llX", text, U(r.ExceptionInformation[1]));
        else
            AppendF(s, "unknown readWriteFlag: %d", static_cast<int>(r.ExceptionInformation[0]));
        s += "\r\n";
    }
    s += "\r\nRegisters:\r\n";
    AppendF(s,
            "RAX:%016llX  RBX:%016llX  RCX:%016llX\r\nRDX:%016llX  RSI:%016llX  RDI:%016llX\r\n"
            "R8: %016llX\r\nR9: %016llX\r\nR10:%016llX\r\nR11:%016llX\r\nR12:%016llX\r\n"
            "R13:%016llX\r\nR14:%016llX\r\nR15:%016llX\r\n",
            U(c.Rax), U(c.Rbx), U(c.Rcx), U(c.Rdx), U(c.Rsi), U(c.Rdi), U(c.R8), U(c.R9), U(c.R10),
            U(c.R11), U(c.R12), U(c.R13), U(c.R14), U(c.R15));
    AppendF(s, "CS:RIP:%04X:%016llX\r\n", c.SegCs, U(c.Rip));
    AppendF(s, "SS:RSP:%04X:%016llX  RBP:%08llX\r\n", c.SegSs, U(c.Rsp), U(c.Rbp));
    AppendF(s, "DS:%04X  ES:%04X  FS:%04X  GS:%04X\r\n", c.SegDs, c.SegEs, c.SegFs, c.SegGs);
    AppendF(s, "Flags:%08X\r\n", c.EFlags);
    s += "\r\nCrashed thread:\r\n";
    GetCallstack(s, crashed.walk);
}

void AppendOtherThreads(std::string& s, pid_t crashedTid)
{
    for (const Thread& t : g_threads) {
        if (t.tid == crashedTid) continue;
        AppendF(s, "\r\nThread: %x\r\n", static_cast<unsigned>(t.tid));
        switch (t.failure) {
        case ThreadFailure::Open: s += "Failed to OpenThread()\r\n"; break;
        case ThreadFailure::Suspend: s += "Failed to SuspendThread()\r\n"; break;
        case ThreadFailure::Context: s += "Failed to GetThreadContext()\r\n"; break;
        case ThreadFailure::None: GetCallstack(s, t.walk); break;
        }
    }
}

std::string CrashReport_BuildText(const CrashRecord& rec, const Thread& crashed)
{
    std::string s;
    s.reserve(16384);
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    AppendF(s, "%4d/%02d/%02d %02d:%02d:%02d\r\n", local.tm_year + 1900, local.tm_mon + 1,
            local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    s += g_texts.systemInfo;
    s += "\r\n";
    AppendExceptionReport(s, rec, crashed);
    AppendOtherThreads(s, crashed.tid);
    s += "\r\n";
    s += g_texts.modulesInfo;
    s += "\r\n";
    s += g_texts.debugLog;
    return s;
}

// ---- The files ---------------------------------------------------------------------------------

// The crash files are the user's alone and never written through a link: the text goes into a
// new private file beside the target, which then takes the target's place; anything there but a
// regular file of ours is left as it is.
bool WritePrivateFile(const std::string& path, const std::string& data)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != geteuid()))
        return false;
    const size_t slash = path.rfind('/');
    std::string temp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < data.size();) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// crash.txt, when the policy grants it and the symbol folder exists or can be made.
void SubmitCrashInfo(const CrashRecord& rec, const Thread& crashed)
{
    const std::string& symbols = g_texts.symbolsDir;
    if (symbols.empty() || (mkdir(symbols.c_str(), 0700) != 0 && errno != EEXIST)) return;
    if (rec.writeReport == 0) return;
    const std::string& report = g_texts.reportPath;
    if (!report.empty()) WritePrivateFile(report, CrashReport_BuildText(rec, crashed));
}

// ---- The dump ----------------------------------------------------------------------------------

void WriteRegisters(std::string& out, const CONTEXT& c)
{
    AppendF(out, "  RAX=%016llX RBX=%016llX RCX=%016llX RDX=%016llX\n", U(c.Rax), U(c.Rbx),
            U(c.Rcx), U(c.Rdx));
    AppendF(out, "  RSI=%016llX RDI=%016llX RBP=%016llX RSP=%016llX\n", U(c.Rsi), U(c.Rdi),
            U(c.Rbp), U(c.Rsp));
    AppendF(out, "  R8=%016llX R9=%016llX R10=%016llX R11=%016llX\n", U(c.R8), U(c.R9), U(c.R10),
            U(c.R11));
    AppendF(out, "  R12=%016llX R13=%016llX R14=%016llX R15=%016llX\n", U(c.R12), U(c.R13),
            U(c.R14), U(c.R15));
    AppendF(out, "  RIP=%016llX EFLAGS=%08X CS=%04X SS=%04X\n", U(c.Rip), c.EFlags, c.SegCs,
            c.SegSs);
}

void WriteThread(std::string& out, const Thread& t)
{
    AppendF(out, "Thread: %u\n", static_cast<unsigned>(t.tid));
    if (t.failure != ThreadFailure::None) return;
    WriteRegisters(out, t.context);
    std::string line;
    for (size_t i = 0; i < t.walk.count && i < 64; ++i) {
        AppendF(line, " %016llX", U(t.walk.frames[i].pc));
        if (line.size() > 1000 || i + 1 == t.walk.count || i + 1 == 64) {
            out += "  Frames:" + line + "\n";
            line.clear();
        }
    }
}

struct ModuleLine {
    DWORD64 base, end;
    std::string buildId, path;
};

int CollectModule(Dwfl_Module* mod, void**, const char* name, Dwarf_Addr low, void* arg)
{
    Dwarf_Addr high = 0;
    dwfl_module_info(mod, nullptr, nullptr, &high, nullptr, nullptr, nullptr, nullptr);
    // The build id is read from the module's file, opened here when no walk needed it yet.
    GElf_Addr bias = 0;
    dwfl_module_getelf(mod, &bias);
    const unsigned char* id = nullptr;
    GElf_Addr idAddr = 0;
    int idLen = dwfl_module_build_id(mod, &id, &idAddr);
    std::string hex;
    for (int i = 0; i < idLen && i < 64; ++i)
        AppendF(hex, "%02x", id[i]);
    static_cast<std::vector<ModuleLine>*>(arg)->push_back(
        ModuleLine{low, high, hex.empty() ? "-" : hex, name != nullptr ? name : ""});
    return DWARF_CB_OK;
}

// The dump: the exception, each thread's registers and frame addresses, the modules with their
// build ids. Memory is never written, whatever the type asks: a process's data holds PINs and
// decrypted documents.
void WriteDump(const CrashRecord& rec, const Thread& crashed)
{
    const std::string& path = g_texts.dumpPath;
    if (path.empty()) return;
    std::string out = "ZELVANE CRASH DUMP 1\n";
    AppendF(out, "Process: %u\n", static_cast<unsigned>(g_pid));
    AppendF(out, "Requested type: 0x%X (no memory is written)\n", rec.dumpType);
    const EXCEPTION_RECORD& r = rec.exception;
    AppendF(out, "Exception: %08X at %016llX thread %u\n", r.ExceptionCode,
            U(reinterpret_cast<uintptr_t>(r.ExceptionAddress)), rec.crashedThread);
    for (DWORD i = 0; i < r.NumberParameters && i < EXCEPTION_MAXIMUM_PARAMETERS; ++i)
        AppendF(out, "  Parameter %u: %016llX\n", i, U(r.ExceptionInformation[i]));
    WriteThread(out, crashed);
    for (const Thread& t : g_threads)
        if (t.tid != crashed.tid && t.failure == ThreadFailure::None) WriteThread(out, t);
    std::vector<ModuleLine> modules;
    dwfl_getmodules(g_dwfl, CollectModule, &modules, 0);
    std::sort(modules.begin(), modules.end(),
              [](const ModuleLine& a, const ModuleLine& b) { return a.base < b.base; });
    for (const ModuleLine& m : modules)
        AppendF(out, "Module: %016llX %08X %s %s\n", U(m.base),
                static_cast<unsigned>(m.end - m.base), m.buildId.c_str(), m.path.c_str());
    WritePrivateFile(path, out);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: zelvane-crashreport PID RECORD-ADDRESS\n");
        return 2;
    }
    g_pid = static_cast<pid_t>(std::strtol(argv[1], nullptr, 10));
    const uint64_t recordAddress = std::strtoull(argv[2], nullptr, 16);
    if (g_pid <= 0 || recordAddress == 0) return 2;
    // The process names this program its tracer right after it started it.
    CrashRecord rec{};
    bool read = false;
    for (int waited = 0; waited < kAccessWaitMs && !read; waited += 10) {
        read = ReadRemote(recordAddress, &rec, sizeof rec) && rec.magic == kCrashRecordMagic;
        if (!read) SleepMs(10);
    }
    if (!read) return 1;
    // Everything the record names is read now: once its threads go again, the process may end.
    g_texts =
        RecordTexts{ReadText(rec.dumpPath),   ReadText(rec.reportPath),  ReadText(rec.symbolsDir),
                    ReadText(rec.systemInfo), ReadText(rec.modulesInfo), ReadText(rec.debugLog)};
    g_debugPath = g_texts.symbolsDir.data();

    // Every thread stopped but the crashed one, which waits for this program in its handler.
    for (pid_t tid : ThreadIds()) {
        g_threads.emplace_back();
        g_threads.back().tid = tid;
    }
    if (FindThread(static_cast<pid_t>(rec.crashedThread)) == nullptr) {
        g_threads.emplace_back();
        g_threads.back().tid = static_cast<pid_t>(rec.crashedThread);
    }
    // The process ends at its deadline whatever this program does: the stops end before the
    // walks' reserve, and a stack not walked by the deadline is left unwalked.
    const int64_t now = MonotonicMs();
    const int64_t deadline =
        rec.deadlineMs > 0 ? rec.deadlineMs : now + kStopWaitMs + kWalkReserveMs;
    if (Thread* crashed = FindThread(static_cast<pid_t>(rec.crashedThread)))
        crashed->context = rec.context;
    SuspendAll(static_cast<pid_t>(rec.crashedThread),
               std::min(now + kStopWaitMs, deadline - kWalkReserveMs));
    const bool opened = OpenProcess();
    for (Thread& t : g_threads)
        if (opened && t.failure == ThreadFailure::None && MonotonicMs() < deadline)
            zelvane::diag::WalkStack(g_dwfl, t.tid, t.context, t.start, ReadWord, t.walk);
    // What the process had to give is taken: it may end now.
    ResumeAll();
    if (opened) {
        const Thread& crashed = *FindThread(static_cast<pid_t>(rec.crashedThread));
        SubmitCrashInfo(rec, crashed);
        WriteDump(rec, crashed);
    }
    dwfl_end(g_dwfl);
    return opened ? 0 : 1;
}
