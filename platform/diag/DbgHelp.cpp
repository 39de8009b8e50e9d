// The builtin "dbghelp.dll" over libdw: the process's modules as /proc/self/maps lists them,
// stack walks by libdw's unwinder from a given register set (reading memory without a signal),
// ELF symbols and DWARF source lines, and a crash dump that holds no memory contents.
// libdw is opened when a caller first asks for one of the functions (LibdwLibrary.cpp); without
// it, symbols and walks fail with ERROR_MOD_NOT_FOUND and a dump holds no frames.
#include "platform/diag/DbgHelp.h"

#include "platform/core/StringConv.h"
#include "platform/core/WinFile.h"
#include "platform/diag/DiagInternal.h"
#include "platform/diag/LibdwCommon.h"
#include "platform/loader/LibLoader.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Answers lookups of dbghelp function names with local functions that share one SymState: the
// libdw session, the search path, the last stack walk and the last source file name. SymInitialize
// opens the session, and symbol, line and walk calls fail until it has. A walk is unwound whole on
// the first StackWalk64 call and then handed out frame by frame; symbol and line lookups consult
// those same frames to recognise return addresses. The dump writer uses the same walker, asks the
// caller's callback what to include, and writes plain text lines.
constexpr size_t kSearchPathSize = 4096;

using zelvane::diag::Walk;
using zelvane::diag::WalkFrame;

// One instance serves the whole process, whatever process handle a caller passes. The entry points
// that use the session, the walk or the search path take the lock first. It is recursive, so a
// thread that faults inside one of them can enter again from its own crash handler without
// blocking itself.
struct SymState {
    std::recursive_mutex lock;
    Dwfl* dwfl = nullptr;
    DWORD options = SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS;
    char searchPath[kSearchPathSize] = {};
    char* debugPath = nullptr; // what libdw hands to the debug-information finder
    // Indexed by DWARF register number for x86-64: 0 to 15 are the general registers and 16 is the
    // instruction pointer. WalkFrom passes the array to the walker, and SetInitialRegisters gives
    // it to libdw.
    DWORD64 initialRegs[17] = {};
    Walk walk{};
    // Backs the FileName that DoSymGetLineFromAddr64 returns, so each successful line lookup
    // overwrites the previous name.
    char lineFile[PATH_MAX] = {};
};

SymState& State()
{
    // Allocated once and not deleted, so no destructor runs at exit and calls made during static
    // destruction still find the state.
    static SymState* state = new SymState;
    return *state;
}

// ---- Finding debug information -----------------------------------------------------------------

int FindDebuginfo(Dwfl_Module* mod, void**, const char*, Dwarf_Addr, const char* file_name,
                  const char* debuglink_file, GElf_Word, char** debuginfo_file_name)
{
    // Reads searchPath at the time of the search, so a path set after initialisation applies to
    // modules whose debug information has not been looked for yet.
    return zelvane::diag::FindModuleDebuginfo(mod, State().searchPath, file_name, debuglink_file,
                                              debuginfo_file_name);
}

// The table must outlive the session because libdw keeps the pointer, hence the static.
// DoSymInitialize calls this only after checking that libdw is loaded.
const Dwfl_Callbacks* Callbacks()
{
    static Dwfl_Callbacks callbacks{};
    callbacks.find_elf = dwfl_linux_proc_find_elf;
    callbacks.find_debuginfo = FindDebuginfo;
    callbacks.section_address = dwfl_offline_section_address;
    callbacks.debuginfo_path = &State().debugPath;
    return &callbacks;
}

// ---- The unwinder's view of a thread: the registers given, memory read safely ------------------

pid_t NextThread(Dwfl*, void*, void** threadArg)
{
    // libdw passes a null argument on the first call and the previous one afterwards, so exactly
    // one thread is listed. Its id is the process id whichever thread is being walked; WalkFrom
    // names the same id, and the registers alone decide whose stack it is.
    if (*threadArg != nullptr) return 0;
    *threadArg = &State();
    return getpid();
}

// Accepts every thread id, since the one pseudo-thread always takes its registers from the shared
// state.
bool GetThread(Dwfl*, pid_t, void*, void** threadArg)
{
    *threadArg = &State();
    return true;
}

bool MemoryRead(Dwfl*, Dwarf_Addr addr, Dwarf_Word* result, void*)
{
    // Reads one word of this process's own memory. A false result tells libdw the word is
    // unreadable, which ends the unwind there.
    return zelvane::diag::ReadMemory(addr, result, sizeof *result);
}

// Called by libdw when it starts unwinding, so initialRegs must already hold the registers of the
// wanted context by then.
bool SetInitialRegisters(Dwfl_Thread* thread, void* threadArg)
{
    auto* s = static_cast<SymState*>(threadArg);
    // Hands over 17 registers starting at number 0; slot 16 is then also given explicitly as the
    // program counter.
    if (!dwfl_thread_state_registers(thread, 0, 17, s->initialRegs)) return false;
    dwfl_thread_state_register_pc(thread, s->initialRegs[16]);
    return true;
}

// The last two entries are the detach hooks. They are null because the thread arguments point at
// the shared state and leave nothing to release.
const Dwfl_Thread_Callbacks kThreadCallbacks = {NextThread,          GetThread, MemoryRead,
                                                SetInitialRegisters, nullptr,   nullptr};

// Brings libdw's module list in line with the process. Beginning a report marks the known modules
// for removal, the process report names those mapped now, and ending it drops any not named again,
// so the three calls must stay in this order.
void ReportModules(Dwfl* dwfl)
{
    dwfl_report_begin(dwfl);
    dwfl_linux_proc_report(dwfl, getpid());
    dwfl_report_end(dwfl, nullptr, nullptr);
}

// ---- Walking -----------------------------------------------------------------------------------

bool ReadWord(uint64_t address, DWORD64* word)
{
    return zelvane::diag::ReadMemory(address, word, sizeof *word);
}

// Walks from the context into s.walk.
void WalkFrom(SymState& s, const CONTEXT& context)
{
    zelvane::diag::WalkStack(s.dwfl, getpid(), context, s.initialRegs, ReadWord, s.walk);
}

// The address to look an address of the walk up at: a return address belongs to the call
// before it.
DWORD64 LookupAddress(const SymState& s, DWORD64 address)
{
    // With a five-byte call at 0x401000, the return address is 0x401005 and the lookup uses
    // 0x401004, inside the call. Without this, a call that ends its function would be credited to
    // the function after it. Activation frames hold the exact instruction and stay as they are, as
    // do addresses that are not in the last walk.
    for (size_t i = 0; i < s.walk.count; ++i)
        if (s.walk.frames[i].pc == address && !s.walk.frames[i].activation) return address - 1;
    return address;
}

// Sets the error and gives FALSE in one expression, so a failing entry point can leave with a
// single return.
BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// ---- Entry points ------------------------------------------------------------------------------

BOOL DoSymInitialize(HANDLE, LPCSTR UserSearchPath, BOOL fInvadeProcess)
{
    SymState& s = State();
    std::lock_guard guard(s.lock);
    // A repeated call succeeds without doing anything: the first session and its search path stay
    // in force.
    if (s.dwfl != nullptr) return TRUE;
    if (!zelvane::diag::LibdwLoaded()) return Fail(ERROR_MOD_NOT_FOUND);
    // Copies the path, so the caller's string may go away afterwards; anything beyond 4095 bytes
    // is cut.
    std::snprintf(s.searchPath, sizeof s.searchPath, "%s",
                  UserSearchPath != nullptr ? UserSearchPath : "");
    // Points at the buffer itself, so later changes made by DoSymSetSearchPath show through
    // without setting this again.
    s.debugPath = s.searchPath;
    s.dwfl = dwfl_begin(Callbacks());
    if (s.dwfl == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    // Must come before attaching: with no ELF file given, libdw takes the architecture from the
    // reported modules.
    if (fInvadeProcess) ReportModules(s.dwfl);
    // A failed attach is an error only when modules were reported. Without fInvadeProcess the list
    // is still empty, so the session is kept and DoSymRefreshModuleList can fill it later.
    if (!dwfl_attach_state(s.dwfl, nullptr, getpid(), &kThreadCallbacks, nullptr) &&
        fInvadeProcess) {
        dwfl_end(s.dwfl);
        s.dwfl = nullptr;
        return Fail(ERROR_NOT_SUPPORTED);
    }
    return TRUE;
}

BOOL DoSymInitializeW(HANDLE hProcess, LPCWSTR UserSearchPath, BOOL fInvadeProcess)
{
    // The converted string lives until the call returns, which is enough because DoSymInitialize
    // copies it. A null path is passed on as null.
    std::string path = UserSearchPath != nullptr ? Utf16ToUtf8String(UserSearchPath) : "";
    return DoSymInitialize(hProcess, UserSearchPath != nullptr ? path.c_str() : nullptr,
                           fInvadeProcess);
}

// Closes the session and all module data libdw holds for it. A second call fails with
// ERROR_INVALID_HANDLE; options and search path are kept, though the next DoSymInitialize replaces
// the path.
BOOL DoSymCleanup(HANDLE)
{
    SymState& s = State();
    std::lock_guard guard(s.lock);
    if (s.dwfl == nullptr) return Fail(ERROR_INVALID_HANDLE);
    dwfl_end(s.dwfl);
    s.dwfl = nullptr;
    // Forgets the old frames, so LookupAddress in a later session does not shift an address that
    // merely matches a stale one.
    s.walk.count = 0;
    return TRUE;
}

DWORD DoSymGetOptions()
{
    return State().options;
}

// Returns the new options, not the previous ones. Only SYMOPT_UNDNAME is tested here, by
// DoSymFromAddr; the other bits are stored and reported back.
DWORD DoSymSetOptions(DWORD SymOptions)
{
    State().options = SymOptions;
    return SymOptions;
}

// Works with or without an open session, but a path set before DoSymInitialize is overwritten by
// the one given there. Null clears the path.
BOOL DoSymSetSearchPath(HANDLE, LPCSTR SearchPath)
{
    SymState& s = State();
    std::lock_guard guard(s.lock);
    std::snprintf(s.searchPath, sizeof s.searchPath, "%s", SearchPath != nullptr ? SearchPath : "");
    return TRUE;
}

BOOL DoSymSetSearchPathW(HANDLE hProcess, LPCWSTR SearchPath)
{
    std::string path = SearchPath != nullptr ? Utf16ToUtf8String(SearchPath) : "";
    return DoSymSetSearchPath(hProcess, path.c_str());
}

// Needed after libraries are loaded or unloaded, because lookups see only the modules of the last
// report.
BOOL DoSymRefreshModuleList(HANDLE)
{
    SymState& s = State();
    std::lock_guard guard(s.lock);
    if (s.dwfl == nullptr) return Fail(ERROR_INVALID_HANDLE);
    ReportModules(s.dwfl);
    return TRUE;
}

// Gives one frame per call and ignores the handles and the four routines passed in. The caller
// must zero the STACKFRAME64 before the first call and leave Reserved alone between calls. The
// frames sit in the shared state, so one walk has to be finished before another starts.
BOOL DoStackWalk64(DWORD MachineType, HANDLE, HANDLE, STACKFRAME64* StackFrame, PVOID ContextRecord,
                   PREAD_PROCESS_MEMORY_ROUTINE64, PFUNCTION_TABLE_ACCESS_ROUTINE64,
                   PGET_MODULE_BASE_ROUTINE64, PTRANSLATE_ADDRESS_ROUTINE64)
{
    SymState& s = State();
    std::lock_guard guard(s.lock);
    if (MachineType != IMAGE_FILE_MACHINE_AMD64 || StackFrame == nullptr ||
        ContextRecord == nullptr || s.dwfl == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    auto* context = static_cast<CONTEXT*>(ContextRecord);
    // Reserved[0] is the index of the next frame plus one; zero starts a walk at the context.
    if (StackFrame->Reserved[0] == 0) {
        // Unwinds the whole stack now; later calls only read the stored frames, so changes the
        // caller makes to the context no longer steer the walk.
        WalkFrom(s, *context);
        StackFrame->Reserved[0] = 1;
    }
    // For a stack of three frames, Reserved[0] is 1, 2 and 3 when frames 0, 1 and 2 are read. The
    // fourth call finds 4, so i is 3 and the walk ends with ERROR_NO_MORE_FILES.
    size_t i = static_cast<size_t>(StackFrame->Reserved[0] - 1);
    if (i >= s.walk.count) return Fail(ERROR_NO_MORE_FILES);
    const WalkFrame& f = s.walk.frames[i];
    StackFrame->AddrPC = ADDRESS64{f.pc, 0, AddrModeFlat};
    // The return address is the next stored frame's pc, and 0 for the last frame.
    StackFrame->AddrReturn =
        ADDRESS64{i + 1 < s.walk.count ? s.walk.frames[i + 1].pc : 0, 0, AddrModeFlat};
    StackFrame->AddrFrame = ADDRESS64{f.fp, 0, AddrModeFlat};
    StackFrame->AddrStack = ADDRESS64{f.sp, 0, AddrModeFlat};
    StackFrame->Reserved[0] = i + 2;
    StackFrame->Reserved[1] = s.walk.total;
    // Moves the caller's context to this frame, as users of StackWalk64 expect. A zero sp or fp
    // counts as unknown and leaves the previous value. Whoever needs the starting registers again
    // must keep a copy.
    context->Rip = f.pc;
    if (f.sp != 0) context->Rsp = f.sp;
    if (f.fp != 0) context->Rbp = f.fp;
    return TRUE;
}

// The result is libdw's own module handle, useful only as a non-null sign that the address lies in
// a known module. It belongs to the session and must not be freed.
PVOID DoSymFunctionTableAccess64(HANDLE, DWORD64 AddrBase)
{
    SymState& s = State();
    std::lock_guard guard(s.lock);
    return s.dwfl != nullptr ? dwfl_addrmodule(s.dwfl, AddrBase) : nullptr;
}

// The lowest address of the module (0 for none).
Dwarf_Addr ModuleBase(Dwfl_Module* mod)
{
    Dwarf_Addr low = 0;
    if (mod == nullptr || dwfl_module_info(mod, nullptr, &low, nullptr, nullptr, nullptr, nullptr,
                                           nullptr) == nullptr)
        return 0;
    return low;
}

DWORD64 DoSymGetModuleBase64(HANDLE, DWORD64 qwAddr)
{
    SymState& s = State();
    std::lock_guard guard(s.lock);
    return s.dwfl != nullptr ? ModuleBase(dwfl_addrmodule(s.dwfl, qwAddr)) : 0;
}

// Finds the symbol covering the address and fills the caller's SYMBOL_INFO, whose MaxNameLen must
// be set beforehand. An address outside every module and one without a symbol both give
// ERROR_MOD_NOT_FOUND.
BOOL DoSymFromAddr(HANDLE, DWORD64 Address, DWORD64* Displacement, SYMBOL_INFO* Symbol)
{
    SymState& s = State();
    std::lock_guard guard(s.lock);
    if (Symbol == nullptr || s.dwfl == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    DWORD64 lookup = LookupAddress(s, Address);
    Dwfl_Module* mod = dwfl_addrmodule(s.dwfl, lookup);
    if (mod == nullptr) return Fail(ERROR_MOD_NOT_FOUND);
    GElf_Off offset = 0;
    GElf_Sym sym{};
    const char* name = dwfl_module_addrinfo(mod, lookup, &offset, &sym, nullptr, nullptr, nullptr);
    if (name == nullptr) return Fail(ERROR_MOD_NOT_FOUND);
    char* demangled = nullptr;
    if ((s.options & SYMOPT_UNDNAME) != 0) {
        int status = 0;
        // Gives null for names that are not mangled C++, such as C functions; the raw name is
        // shown then. Otherwise the result is a malloc'ed string that has to live until the name
        // is copied below.
        demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
        if (demangled != nullptr) zelvane::diag::CutParameters(demangled);
    }
    const char* shown = demangled != nullptr ? demangled : name;
    // The offset is relative to the lookup address, so the start must be computed from that too.
    // For a function at 0x401000 and return address 0x401025, the lookup is 0x401024, the offset
    // 0x24 and the start 0x401000; the displacement below uses the original address and is 0x25.
    DWORD64 start = lookup - offset;
    Symbol->ModBase = ModuleBase(mod);
    Symbol->Address = start;
    Symbol->Value = start;
    Symbol->Size = static_cast<ULONG>(sym.st_size);
    Symbol->Flags = 0;
    Symbol->Tag = 5; // a function
    size_t len = std::strlen(shown);
    // Holds the full length even when the copy is cut, so a caller can detect truncation. With
    // MaxNameLen 8, "WriteFrames" is stored as "WriteFr" plus its NUL while NameLen is 11. A
    // MaxNameLen of 0 leaves Name untouched.
    Symbol->NameLen = static_cast<ULONG>(len);
    if (Symbol->MaxNameLen > 0) {
        size_t n = std::min<size_t>(len, Symbol->MaxNameLen - 1);
        std::memcpy(Symbol->Name, shown, n);
        Symbol->Name[n] = 0;
    }
    std::free(demangled);
    if (Displacement != nullptr) *Displacement = Address - start;
    return TRUE;
}

// Uses the same return-address adjustment as DoSymFromAddr, so the line reported is that of the
// call and not of the statement after it.
BOOL DoSymGetLineFromAddr64(HANDLE, DWORD64 qwAddr, DWORD* pdwDisplacement, IMAGEHLP_LINE64* Line64)
{
    SymState& s = State();
    std::lock_guard guard(s.lock);
    if (Line64 == nullptr || s.dwfl == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    DWORD64 lookup = LookupAddress(s, qwAddr);
    Dwfl_Module* mod = dwfl_addrmodule(s.dwfl, lookup);
    Dwfl_Line* line = mod != nullptr ? dwfl_module_getsrc(mod, lookup) : nullptr;
    if (line == nullptr) return Fail(ERROR_MOD_NOT_FOUND);
    Dwarf_Addr lineAddr = 0;
    int lineNo = 0;
    const char* file = dwfl_lineinfo(line, &lineAddr, &lineNo, nullptr, nullptr, nullptr);
    if (file == nullptr || lineNo <= 0) return Fail(ERROR_MOD_NOT_FOUND);
    // Copied because libdw's string goes away with its module data. The caller must copy the name
    // in turn before the next line lookup.
    std::snprintf(s.lineFile, sizeof s.lineFile, "%s", file);
    Line64->FileName = s.lineFile;
    Line64->LineNumber = static_cast<DWORD>(lineNo);
    Line64->Address = lineAddr;
    // Measured from the address the caller gave, not the adjusted one, and held at 0 rather than
    // wrapping if the line starts later.
    if (pdwDisplacement != nullptr)
        *pdwDisplacement = static_cast<DWORD>(qwAddr >= lineAddr ? qwAddr - lineAddr : 0);
    return TRUE;
}

// ---- The dump ----------------------------------------------------------------------------------

class DumpWriter {
public:
    explicit DumpWriter(HANDLE file) : m_file(file) {}
    void Line(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char buf[1024];
        va_list args;
        va_start(args, fmt);
        int n = std::vsnprintf(buf, sizeof buf, fmt, args);
        va_end(args);
        if (n < 0) return;
        // vsnprintf returns the length it wanted, which may exceed the buffer. Capping at 1022
        // leaves room for the newline, so an overlong line is cut but still ends properly.
        size_t len = std::min<size_t>(static_cast<size_t>(n), sizeof buf - 2);
        buf[len++] = '\n';
        DWORD written = 0;
        // A short write counts as a failure too, and later successes do not clear the flag.
        if (!WriteFile(m_file, buf, static_cast<DWORD>(len), &written, nullptr) || written != len)
            m_ok = false;
    }
    bool Ok() const { return m_ok; }

private:
    HANDLE m_file;
    bool m_ok = true;
};

void WriteRegisters(DumpWriter& out, const CONTEXT& c)
{
    // The casts match %llX whatever integer type lies behind the register fields.
    out.Line("  RAX=%016llX RBX=%016llX RCX=%016llX RDX=%016llX", (unsigned long long)c.Rax,
             (unsigned long long)c.Rbx, (unsigned long long)c.Rcx, (unsigned long long)c.Rdx);
    out.Line("  RSI=%016llX RDI=%016llX RBP=%016llX RSP=%016llX", (unsigned long long)c.Rsi,
             (unsigned long long)c.Rdi, (unsigned long long)c.Rbp, (unsigned long long)c.Rsp);
    out.Line("  R8=%016llX R9=%016llX R10=%016llX R11=%016llX", (unsigned long long)c.R8,
             (unsigned long long)c.R9, (unsigned long long)c.R10, (unsigned long long)c.R11);
    out.Line("  R12=%016llX R13=%016llX R14=%016llX R15=%016llX", (unsigned long long)c.R12,
             (unsigned long long)c.R13, (unsigned long long)c.R14, (unsigned long long)c.R15);
    out.Line("  RIP=%016llX EFLAGS=%08X CS=%04X SS=%04X", (unsigned long long)c.Rip, c.EFlags,
             c.SegCs, c.SegSs);
}

// Writes raw addresses without names; they can be resolved later against the module lines. With no
// open session there is no frame line, though the registers are already written by then. It fills
// the shared walk, replacing any stored there.
void WriteFrames(DumpWriter& out, const CONTEXT& context)
{
    SymState& s = State();
    std::lock_guard guard(s.lock);
    if (s.dwfl == nullptr) return;
    WalkFrom(s, context);
    char line[1024];
    size_t len = 0;
    for (size_t i = 0; i < s.walk.count && i < 64; ++i) {
        len += static_cast<size_t>(std::snprintf(line + len, sizeof line - len, " %016llX",
                                                 (unsigned long long)s.walk.frames[i].pc));
        if (len > sizeof line - 20 || i + 1 == s.walk.count) {
            out.Line("  Frames:%s", line);
            len = 0;
        }
    }
}

// Puts one question to the caller's callback and fills in the process fields, so callers set only
// the type and its data. With no callback the answer is yes, and the preset output flags stand.
bool Ask(MINIDUMP_CALLBACK_INFORMATION* callback, MINIDUMP_CALLBACK_INPUT& in,
         MINIDUMP_CALLBACK_OUTPUT& out)
{
    if (callback == nullptr || callback->CallbackRoutine == nullptr) return true;
    in.ProcessId = static_cast<ULONG>(getpid());
    in.ProcessHandle = GetCurrentProcess();
    return callback->CallbackRoutine(callback->CallbackParam, &in, &out) != FALSE;
}

// Asks twice: first whether to include the thread at all, then which parts to write. A refusal at
// either step leaves the thread out entirely.
void WriteThread(DumpWriter& out, DWORD tid, const CONTEXT& context,
                 MINIDUMP_CALLBACK_INFORMATION* callback, HANDLE hThread)
{
    MINIDUMP_CALLBACK_INPUT in{};
    MINIDUMP_CALLBACK_OUTPUT answer{};
    in.CallbackType = IncludeThreadCallback;
    in.IncludeThread.ThreadId = tid;
    if (!Ask(callback, in, answer)) return;
    in = MINIDUMP_CALLBACK_INPUT{};
    in.CallbackType = ThreadCallback;
    in.Thread.ThreadId = tid;
    in.Thread.ThreadHandle = hThread;
    // The callback gets a copy, so its changes to the context do not reach the dump.
    in.Thread.Context = context;
    // Preset to everything, so the callback only has to clear bits. Clearing ThreadWriteContext
    // keeps the thread's line but drops registers and frames.
    answer.ThreadWriteFlags = ThreadWriteThread | ThreadWriteContext;
    if (!Ask(callback, in, answer) || (answer.ThreadWriteFlags & ThreadWriteThread) == 0) return;
    out.Line("Thread: %u", tid);
    if ((answer.ThreadWriteFlags & ThreadWriteContext) == 0) return;
    WriteRegisters(out, context);
    WriteFrames(out, context);
}

// Writes the exception and its thread first, then the other threads, then the modules. Only the
// calling process can be dumped; another id gives ERROR_ACCESS_DENIED before anything is written.
BOOL DoMiniDumpWriteDump(HANDLE, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
                         MINIDUMP_EXCEPTION_INFORMATION* ExceptionParam,
                         MINIDUMP_USER_STREAM_INFORMATION*,
                         MINIDUMP_CALLBACK_INFORMATION* CallbackParam)
{
    if (ProcessId != static_cast<DWORD>(getpid())) return Fail(ERROR_ACCESS_DENIED);
    DumpWriter out(hFile);
    // Memory is never written, whatever the type asks: a process's data holds PINs and
    // decrypted documents. The dump is registers, frame addresses and modules.
    out.Line("ZELVANE CRASH DUMP 1");
    out.Line("Process: %u", ProcessId);
    out.Line("Requested type: 0x%X (no memory is written)", DumpType);
    // Stays 0 without an exception record.
    DWORD crashedThread = 0;
    const EXCEPTION_POINTERS* pointers =
        ExceptionParam != nullptr ? ExceptionParam->ExceptionPointers : nullptr;
    if (pointers != nullptr && pointers->ExceptionRecord != nullptr) {
        const EXCEPTION_RECORD& r = *pointers->ExceptionRecord;
        crashedThread = ExceptionParam->ThreadId;
        out.Line("Exception: %08X at %016llX thread %u", r.ExceptionCode,
                 (unsigned long long)(uintptr_t)r.ExceptionAddress, crashedThread);
        // Bounded by the array size as well, so a damaged count cannot read past the parameters.
        for (DWORD i = 0; i < r.NumberParameters && i < EXCEPTION_MAXIMUM_PARAMETERS; ++i)
            out.Line("  Parameter %u: %016llX", i, (unsigned long long)r.ExceptionInformation[i]);
        if (pointers->ContextRecord != nullptr)
            WriteThread(out, crashedThread, *pointers->ContextRecord, CallbackParam, nullptr);
    }
    DWORD self = static_cast<DWORD>(gettid());
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD | TH32CS_SNAPMODULE, 0);
    if (snap == INVALID_HANDLE_VALUE) return FALSE;
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
        // The calling thread cannot suspend itself and carry on. The crashed thread is dealt with
        // above from its saved context, because its live registers would show the handler instead
        // of the fault.
        if (te.th32ThreadID == self || te.th32ThreadID == crashedThread) continue;
        HANDLE thread =
            OpenThread(THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME, FALSE, te.th32ThreadID);
        // A thread may have ended since the snapshot; it is passed over so the rest still gets
        // written.
        if (thread == nullptr) continue;
        CONTEXT context{};
        context.ContextFlags = CONTEXT_FULL;
        if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
            // Must happen between suspend and resume: the stack has to hold still while it is
            // unwound. The callback also runs while the thread is stopped.
            if (GetThreadContext(thread, &context))
                WriteThread(out, te.th32ThreadID, context, CallbackParam, thread);
            ResumeThread(thread);
        }
        CloseHandle(thread);
    }
    MODULEENTRY32 me{};
    me.dwSize = sizeof me;
    for (BOOL more = Module32First(snap, &me); more; more = Module32Next(snap, &me)) {
        auto base = reinterpret_cast<uintptr_t>(me.modBaseAddr);
        MINIDUMP_CALLBACK_INPUT in{};
        MINIDUMP_CALLBACK_OUTPUT answer{};
        in.CallbackType = IncludeModuleCallback;
        in.IncludeModule.BaseOfImage = base;
        if (!Ask(CallbackParam, in, answer)) continue;
        in = MINIDUMP_CALLBACK_INPUT{};
        in.CallbackType = ModuleCallback;
        in.Module.FullPath = me.szExePath;
        in.Module.BaseOfImage = base;
        in.Module.SizeOfImage = me.modBaseSize;
        // Nothing scans memory here, so every module counts as referenced.
        answer.ModuleWriteFlags = ModuleWriteModule | ModuleReferencedByMemory;
        if (!Ask(CallbackParam, in, answer) || (answer.ModuleWriteFlags & ModuleWriteModule) == 0)
            continue;
        // Room for 64 bytes as two hex digits each, plus the NUL.
        char buildId[2 * 64 + 1] = {};
        zelvane::diag::ModuleInfo module{};
        if (zelvane::diag::FindModule(base, module))
            zelvane::diag::BuildIdOf(module, buildId, sizeof buildId);
        // The base turns frame addresses into offsets within the module, and the build id
        // identifies the matching debug file. A dash keeps the field count fixed when there is no
        // id, and the path comes last so spaces in it do not shift the other fields.
        out.Line("Module: %016llX %08X %s %s", (unsigned long long)base, me.modBaseSize,
                 *buildId != 0 ? buildId : "-", me.szExePath);
    }
    CloseHandle(snap);
    return out.Ok() ? TRUE : Fail(ERROR_WRITE_FAULT);
}

// Asking for a function opens libdw, here in the caller's ordinary context: a crash handler
// asks when it installs itself, long before its functions run after a crash.
FARPROC DbgHelpProcAddress(LPCSTR name)
{
    // The result is not checked: the functions can be looked up without libdw, and DoSymInitialize
    // reports its absence.
    zelvane::diag::LoadLibdw();
    struct Entry {
        const char* name;
        FARPROC proc;
    };
    // Each function's signature must agree with its PFN_ type in the header, since the cast to
    // FARPROC hides any mismatch from the compiler.
    static const Entry kEntries[] = {
        {"MiniDumpWriteDump", reinterpret_cast<FARPROC>(DoMiniDumpWriteDump)},
        {"SymInitializeW", reinterpret_cast<FARPROC>(DoSymInitializeW)},
        {"SymInitialize", reinterpret_cast<FARPROC>(DoSymInitialize)},
        {"SymCleanup", reinterpret_cast<FARPROC>(DoSymCleanup)},
        {"SymGetOptions", reinterpret_cast<FARPROC>(DoSymGetOptions)},
        {"SymSetOptions", reinterpret_cast<FARPROC>(DoSymSetOptions)},
        {"SymSetSearchPathW", reinterpret_cast<FARPROC>(DoSymSetSearchPathW)},
        {"SymSetSearchPath", reinterpret_cast<FARPROC>(DoSymSetSearchPath)},
        {"StackWalk64", reinterpret_cast<FARPROC>(DoStackWalk64)},
        {"SymFunctionTableAccess64", reinterpret_cast<FARPROC>(DoSymFunctionTableAccess64)},
        {"SymGetModuleBase64", reinterpret_cast<FARPROC>(DoSymGetModuleBase64)},
        {"SymFromAddr", reinterpret_cast<FARPROC>(DoSymFromAddr)},
        {"SymRefreshModuleList", reinterpret_cast<FARPROC>(DoSymRefreshModuleList)},
        {"SymGetLineFromAddr64", reinterpret_cast<FARPROC>(DoSymGetLineFromAddr64)},
    };
    // Names match exactly, including case; a null or unknown name gives null.
    for (const Entry& e : kEntries)
        if (name != nullptr && std::strcmp(e.name, name) == 0) return e.proc;
    return nullptr;
}

// Exists for its initialiser, which registers the library during static initialisation, before any
// LoadLibraryW call made from main.
const BOOL g_bDbgHelpRegistered = RegisterBuiltinLibrary(u"dbghelp.dll", DbgHelpProcAddress);

} // namespace
