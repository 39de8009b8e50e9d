// The crash handler. The filter runs inside the fault's signal handler, so it only records the
// fault, wakes the dump thread through a descriptor and waits on another one; the report and the
// dump are made on the dump thread, the report on a private heap. On a display the notice is a
// program apart, started before the report from what installation prepared: the crashed thread
// may hold the heap's lock, which the report (symbols) and the display thread both need.
#include "pdf/viewer/CrashHandler.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/HttpUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/viewer/CrashNotice.h"
#include "platform/core/FormatMessage.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"
#include "platform/diag/Diag.h"
#include "platform/loader/LibLoader.h"
#include "platform/sync/Threads.h"
#include "platform/trace/DebugOutput.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

extern char** environ;

namespace {

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
template <typename T> using HeapPtr = std::unique_ptr<T, FreeDeleter>;

constexpr int kMaxStackFrames = 32;
// What an abort is on the platform the report's format comes from: the code of a SIGABRT that
// another process sent.
constexpr DWORD kFatalAppExit = 0x40000015;
// How long the crashed thread waits for the report and the dump at most.
constexpr int kCrashWaitMs = 60 * 1000;
// How long the crashed thread leaves the notice to the dump thread before it starts it itself.
constexpr int kNoticeDeadlineMs = 3500;
// How long the report and the dump may go without a step forward before the process ends
// without them: a thread waiting on a lock the crashed thread held never moves again.
constexpr int kDumpStallMs = 5000;
constexpr int kDumpPollMs = 250;
constexpr DWORD kUninstallWaitMs = 1000;
constexpr size_t kReportCapacity = 16384;
constexpr size_t kInfoCapacity = 1024;
// The options a report's symbols are loaded with: undecorated names, deferred loads, source
// lines, no error boxes.
constexpr DWORD kSymOptions = 0x216;

WCHAR* gDumpPath = nullptr;
WCHAR* gReportPath = nullptr;
// What the notice may name: only a file this crash wrote.
bool gReportWritten = false;
bool gDumpWritten = false;
WCHAR* gSymbolsDir = nullptr;
WCHAR* gSymbolsSearchPath = nullptr;
char* gSystemInfo = nullptr;
char* gModulesInfo = nullptr;
CrashHandlerAllocator* gCrashHandlerAllocator = nullptr;
// The crash event (the dump thread waits on it) and the dump thread's end, which the crashed
// thread waits on: event descriptors, which a signal handler may write and poll.
int gCrashEvent = -1;
int gDumpDoneEvent = -1;
HANDLE gDumpThread = nullptr;
std::atomic<DWORD> gDumpThreadId{0};
LPTOP_LEVEL_EXCEPTION_FILTER gPrevExceptionFilter = nullptr;
struct sigaction gPrevAbortAction;
std::terminate_handler gPrevTerminate = nullptr;
std::atomic<bool> gHandled{false};
std::atomic<bool> gCrashed{false};
std::atomic<DWORD> gCrashedThreadId{0};
MINIDUMP_EXCEPTION_INFORMATION gMei{};
// Copies of the fault's record and context: the originals live on the crashed thread's signal
// stack, which stays put while it waits.
EXCEPTION_RECORD gExceptionRecord{};
CONTEXT gExceptionContext{};
EXCEPTION_POINTERS gExceptionPointers{};

struct DbgHelpFunctions {
    PFN_MiniDumpWriteDump MiniDumpWriteDump;
    PFN_SymInitializeW SymInitializeW;
    PFN_SymInitialize SymInitialize;
    PFN_SymCleanup SymCleanup;
    PFN_SymGetOptions SymGetOptions;
    PFN_SymSetOptions SymSetOptions;
    PFN_SymSetSearchPathW SymSetSearchPathW;
    PFN_SymSetSearchPath SymSetSearchPath;
    PFN_StackWalk64 StackWalk64;
    PFN_SymFunctionTableAccess64 SymFunctionTableAccess64;
    PFN_SymGetModuleBase64 SymGetModuleBase64;
    PFN_SymFromAddr SymFromAddr;
    PFN_SymRefreshModuleList SymRefreshModuleList;
    PFN_SymGetLineFromAddr64 SymGetLineFromAddr64;
};
DbgHelpFunctions gDbg{};
// Each step the report and the dump take: the crashed thread tells a slow dump from a stuck one.
std::atomic<unsigned> gDumpProgress{0};

// The notice shown by a program apart (an X client of its own, as every box of a process whose
// display is gone): its command line, its standard streams and its signal state are made at
// installation, so that starting it after a crash takes neither the heap nor a lock the crashed
// thread may hold. Null where no display is there to show it.
struct NoticeApart {
    CrashNoticeTexts texts;
    std::string shell = "/bin/sh", option = "-c", name = "zelvane-crash-notice";
    // The box's OK (exit status 1) opens the dump's folder with the desktop's handler.
    std::string script = "xmessage -title \"$1\" -center -buttons OK:1 -default OK \"$2\"; "
                         "[ $? -eq 1 ] && [ -n \"$3\" ] && exec xdg-open \"$3\"";
    char* argv[8] = {};
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
};
NoticeApart* gNoticeApart = nullptr;
std::atomic<bool> gNoticeStarted{false};
bool gSymInitializeOk = false;
int gWalkedFrames = 0;

// ---- Text ----------------------------------------------------------------------------------

// Formats into a buffer on the stack: the report's text never passes through the C heap.
void AppendF(Vec<char>& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void AppendF(Vec<char>& s, const char* fmt, ...)
{
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n > 0) s.Append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

void AppendS(Vec<char>& s, const char* text)
{
    s.Append(text, std::strlen(text));
}

std::string ReadSmallFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// "key: value" or "key=value" lines: the value of the first line with the key.
std::string FindValue(const std::string& text, const char* key, char separator)
{
    size_t keyLen = std::strlen(key);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.compare(0, keyLen, key) != 0) continue;
        size_t sep = line.find(separator, keyLen);
        if (sep == std::string::npos) continue;
        if (line.find_first_not_of(" \t", keyLen) != sep) continue;
        std::string value = line.substr(sep + 1);
        size_t first = value.find_first_not_of(" \t\"");
        size_t last = value.find_last_not_of(" \t\"\r");
        return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    }
    return std::string();
}

unsigned long long MemInfoKb(const std::string& meminfo, const char* key)
{
    return std::strtoull(FindValue(meminfo, key, ':').c_str(), nullptr, 10);
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The user's default locale as the ISO 639 language and ISO 3166 country ("zh", "CN").
void GetLanguageAndCountry(std::string& lang, std::string& country)
{
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::string locale;
    for (const char* name : names) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != 0) {
            locale = v;
            break;
        }
    }
    size_t cut = locale.find_first_of(".@");
    if (cut != std::string::npos) locale.resize(cut);
    size_t underscore = locale.find('_');
    lang = locale.substr(0, underscore);
    country = underscore != std::string::npos ? locale.substr(underscore + 1) : std::string();
    if (lang.empty() || lang == "C" || lang == "POSIX") {
        lang = "en";
        country = "US";
    }
    lang.resize(std::min<size_t>(lang.size(), 31));
    country.resize(std::min<size_t>(country.size(), 31));
}

// ---- Crash event descriptors -----------------------------------------------------------------

void SignalEvent(int fd)
{
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Waits for the event; false after timeoutMs (-1: no limit).
bool WaitEvent(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, timeoutMs);
        if (r > 0) {
            uint64_t value = 0;
            ssize_t n = read(fd, &value, sizeof value);
            (void)n;
            return true;
        }
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

[[noreturn]] void ParkForever()
{
    for (;;)
        pause();
}

// The crash files are the user's alone and never written through a link: an old file is
// taken over (made 0600, emptied), anything but a regular file of ours is left as it is.
int OpenPrivateCrashFile(const WCHAR* path)
{
    if (path == nullptr) return -1;
    std::string narrow = Utf16ToUtf8String(path);
    int fd = open(narrow.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool WritePrivateCrashFile(const WCHAR* path, const char* data, size_t len)
{
    int fd = OpenPrivateCrashFile(path);
    if (fd < 0) return false;
    bool ok = true;
    while (len > 0 && ok) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) {
            data += n;
            len -= static_cast<size_t>(n);
        }
    }
    return close(fd) == 0 && ok;
}

bool CanShowCrashNotice()
{
    const char* presenter = std::getenv("ZELVANE_UI_PRESENTER");
    bool display =
        (std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr) &&
        !(presenter != nullptr && std::strcmp(presenter, "off") == 0);
    return display || std::getenv("ZELVANE_UI_SCRIPT") != nullptr || CrashNoticeIsAnswered();
}

// The notice apart, once, from whichever thread comes first: only calls a signal handler may
// make, on what installation prepared.
void StartNoticeApart()
{
    if (gNoticeApart == nullptr || !HasPermission(Perm_DiskAccess) || gNoticeStarted.exchange(true))
        return;
    pid_t pid = 0;
    posix_spawn(&pid, gNoticeApart->argv[0], &gNoticeApart->actions, &gNoticeApart->attr,
                gNoticeApart->argv, environ);
}

void FreeNoticeApart()
{
    if (gNoticeApart == nullptr) return;
    posix_spawn_file_actions_destroy(&gNoticeApart->actions);
    posix_spawnattr_destroy(&gNoticeApart->attr);
    delete gNoticeApart;
    gNoticeApart = nullptr;
}

// A display a program apart can show the notice on, and no script that answers it here.
void PrepareNoticeApart(const WCHAR* reportPath, const WCHAR* dumpPath)
{
    const char* display = std::getenv("DISPLAY");
    const char* presenter = std::getenv("ZELVANE_UI_PRESENTER");
    if (display == nullptr || *display == 0 || std::getenv("ZELVANE_UI_SCRIPT") != nullptr ||
        (presenter != nullptr && std::strcmp(presenter, "off") == 0))
        return;
    auto* n = new NoticeApart();
    n->texts = CrashNoticeTextsFor(reportPath, dumpPath);
    if (access(n->shell.c_str(), X_OK) != 0) {
        delete n;
        return;
    }
    std::string* args[] = {&n->shell,         &n->option,     &n->script,      &n->name,
                           &n->texts.caption, &n->texts.text, &n->texts.folder};
    for (size_t i = 0; i < sizeof args / sizeof args[0]; ++i)
        n->argv[i] = args[i]->data();
    // Its own session with default signals: nothing of the crashed process's state, its
    // terminal's signals or its standard streams (which a caller may be reading to the end).
    posix_spawn_file_actions_init(&n->actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&n->actions, fd, "/dev/null",
                                         fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // Nothing else of ours either: a pipe the box held open would keep a caller reading the
    // viewer's output waiting for as long as the box stays up.
    posix_spawn_file_actions_addclosefrom_np(&n->actions, 3);
    posix_spawnattr_init(&n->attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&n->attr, &none);
    posix_spawnattr_setsigdefault(&n->attr, &all);
    posix_spawnattr_setflags(&n->attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    gNoticeApart = n;
}

DWORD CrashHandler_DumpThread(LPVOID)
{
    gDumpThreadId.store(GetCurrentThreadId());
    WaitEvent(gCrashEvent, -1);
    if (!gCrashed.load()) return 0;
    // First, before anything that may wait on the heap or a lock the crashed thread held; the
    // symbols the report needs take their time after it.
    StartNoticeApart();
    if (dbghelp::LoadFunctions()) {
        SubmitCrashInfo();
        gDumpWritten = dbghelp::WriteDump(gDumpPath);
    }
    // Without a display only a script answers the notice: it runs here, after the files, and
    // never on the crashed thread's signal stack.
    if (gNoticeApart == nullptr && CanShowCrashNotice())
        ShowCrashNotice(gReportWritten ? gReportPath : nullptr, gDumpWritten ? gDumpPath : nullptr);
    SignalEvent(gDumpDoneEvent);
    return 0;
}

void FreeState()
{
    std::free(gDumpPath);
    std::free(gReportPath);
    std::free(gSymbolsDir);
    std::free(gSymbolsSearchPath);
    std::free(gSystemInfo);
    std::free(gModulesInfo);
    gDumpPath = gReportPath = gSymbolsDir = gSymbolsSearchPath = nullptr;
    gSystemInfo = gModulesInfo = nullptr;
    delete gCrashHandlerAllocator;
    gCrashHandlerAllocator = nullptr;
    FreeNoticeApart();
    if (gCrashEvent >= 0) close(gCrashEvent);
    if (gDumpDoneEvent >= 0) close(gDumpDoneEvent);
    gCrashEvent = gDumpDoneEvent = -1;
}

// The module list; false when a module that breaks the handler is loaded, or without a
// snapshot.
bool BuildModulesInfo()
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
    if (snap == INVALID_HANDLE_VALUE) return false;
    Vec<char> s(kInfoCapacity);
    MODULEENTRY32 mod{};
    mod.dwSize = sizeof mod;
    bool ok = true;
    for (BOOL more = Module32First(snap, &mod); more; more = Module32Next(snap, &mod)) {
        if (EqualNoCase(mod.szModule, "winex11.drv")) {
            ok = false;
            break;
        }
        AppendF(s, "Module: %08llX %06X %-16s %s\r\n",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(mod.modBaseAddr)),
                mod.modBaseSize, mod.szModule, mod.szExePath);
    }
    CloseHandle(snap);
    if (ok) gModulesInfo = s.TakeData();
    return ok;
}

const char* CrashedThreadAccessText(DWORD flag)
{
    switch (flag) {
    case 0: return "Fault reading address ";
    case 1: return "Fault writing address ";
    case 8: return "DEP violation at address ";
    default: return nullptr;
    }
}

void AppendExceptionReport(Vec<char>& s)
{
    const EXCEPTION_RECORD* rec = gMei.ExceptionPointers->ExceptionRecord;
    CONTEXT ctx = *gMei.ExceptionPointers->ContextRecord;
    DWORD code = rec->ExceptionCode;
    AppendF(s, "Exception: %08X %s\r\n", code, dbghelp::ExceptionCodeName(code));
    AppendS(s, "Faulting IP: ");
    dbghelp::AppendAddressLine(s, reinterpret_cast<uintptr_t>(rec->ExceptionAddress));
    if ((rec->ExceptionFlags & EXCEPTION_SIGNAL_SENT) != 0) {
        AppendF(s, "Signal %d sent by process %llu\r\n",
                static_cast<int>(rec->ExceptionInformation[0]),
                static_cast<unsigned long long>(rec->ExceptionInformation[1]));
    } else if (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR) {
        auto flag = static_cast<DWORD>(rec->ExceptionInformation[0]);
        const char* text = CrashedThreadAccessText(flag);
        if (text != nullptr)
            AppendF(s, "%s%016llX", text,
                    static_cast<unsigned long long>(rec->ExceptionInformation[1]));
        else
            AppendF(s, "unknown readWriteFlag: %d", static_cast<int>(flag));
        AppendS(s, "\r\n");
    }
    auto u = [](DWORD64 v) { return static_cast<unsigned long long>(v); };
    AppendS(s, "\r\nRegisters:\r\n");
    AppendF(s,
            "RAX:%016llX  RBX:%016llX  RCX:%016llX\r\nRDX:%016llX  RSI:%016llX  RDI:%016llX\r\n"
            "R8: %016llX\r\nR9: %016llX\r\nR10:%016llX\r\nR11:%016llX\r\nR12:%016llX\r\n"
            "R13:%016llX\r\nR14:%016llX\r\nR15:%016llX\r\n",
            u(ctx.Rax), u(ctx.Rbx), u(ctx.Rcx), u(ctx.Rdx), u(ctx.Rsi), u(ctx.Rdi), u(ctx.R8),
            u(ctx.R9), u(ctx.R10), u(ctx.R11), u(ctx.R12), u(ctx.R13), u(ctx.R14), u(ctx.R15));
    AppendF(s, "CS:RIP:%04X:%016llX\r\n", ctx.SegCs, u(ctx.Rip));
    AppendF(s, "SS:RSP:%04X:%016llX  RBP:%08llX\r\n", ctx.SegSs, u(ctx.Rsp), u(ctx.Rbp));
    AppendF(s, "DS:%04X  ES:%04X  FS:%04X  GS:%04X\r\n", ctx.SegDs, ctx.SegEs, ctx.SegFs,
            ctx.SegGs);
    AppendF(s, "Flags:%08X\r\n", ctx.EFlags);
    AppendS(s, "\r\nCrashed thread:\r\n");
    GetCallstack(s, ctx, nullptr);
}

} // namespace

// ---- Allocator -------------------------------------------------------------------------------

CrashHandlerAllocator::CrashHandlerAllocator() : m_heap(HeapCreate(0, 0x20000, 0)) {}

CrashHandlerAllocator::~CrashHandlerAllocator()
{
    if (m_heap != nullptr) HeapDestroy(m_heap);
}

void* CrashHandlerAllocator::Alloc(size_t size)
{
    return HeapAlloc(m_heap, 0, size);
}

void* CrashHandlerAllocator::Realloc(void* mem, size_t size)
{
    return mem == nullptr ? HeapAlloc(m_heap, 0, size) : HeapReAlloc(m_heap, 0, mem, size);
}

void CrashHandlerAllocator::Free(void* mem)
{
    HeapFree(m_heap, 0, mem);
}

// ---- dbghelp ---------------------------------------------------------------------------------

namespace dbghelp {

template <typename F> void Resolve(HMODULE lib, const char* name, F& fn)
{
    fn = reinterpret_cast<F>(GetProcAddress(lib, name));
}

bool LoadFunctions()
{
    if (gDbg.MiniDumpWriteDump != nullptr) return true;
    WCHAR dir[MAX_PATH] = {};
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    HeapPtr<WCHAR> path(n > 0 && n < MAX_PATH ? path::Join(dir, u"dbghelp.dll")
                                              : str::Dup(u"dbghelp.dll"));
    HMODULE lib = LoadLibraryW(path.get());
    if (lib == nullptr) return false;
    Resolve(lib, "MiniDumpWriteDump", gDbg.MiniDumpWriteDump);
    Resolve(lib, "SymInitializeW", gDbg.SymInitializeW);
    Resolve(lib, "SymInitialize", gDbg.SymInitialize);
    Resolve(lib, "SymCleanup", gDbg.SymCleanup);
    Resolve(lib, "SymGetOptions", gDbg.SymGetOptions);
    Resolve(lib, "SymSetOptions", gDbg.SymSetOptions);
    Resolve(lib, "SymSetSearchPathW", gDbg.SymSetSearchPathW);
    Resolve(lib, "SymSetSearchPath", gDbg.SymSetSearchPath);
    Resolve(lib, "StackWalk64", gDbg.StackWalk64);
    Resolve(lib, "SymFunctionTableAccess64", gDbg.SymFunctionTableAccess64);
    Resolve(lib, "SymGetModuleBase64", gDbg.SymGetModuleBase64);
    Resolve(lib, "SymFromAddr", gDbg.SymFromAddr);
    Resolve(lib, "SymRefreshModuleList", gDbg.SymRefreshModuleList);
    Resolve(lib, "SymGetLineFromAddr64", gDbg.SymGetLineFromAddr64);
    return gDbg.StackWalk64 != nullptr;
}

bool Initialize(const WCHAR* symPath, bool force)
{
    if (gSymInitializeOk && !force) return true;
    if (!LoadFunctions()) return false;
    HANDLE proc = GetCurrentProcess();
    if (gDbg.SymInitializeW != nullptr) {
        gSymInitializeOk = gDbg.SymInitializeW(proc, symPath, TRUE) != FALSE;
    } else if (gDbg.SymInitialize != nullptr) {
        std::string narrow = symPath != nullptr ? Utf16ToUtf8String(symPath) : std::string();
        gSymInitializeOk =
            gDbg.SymInitialize(proc, symPath != nullptr ? narrow.c_str() : nullptr, TRUE) != FALSE;
    }
    if (!gSymInitializeOk || gDbg.SymGetOptions == nullptr || gDbg.SymSetOptions == nullptr)
        return gSymInitializeOk = false;
    gDbg.SymSetOptions(gDbg.SymGetOptions() | kSymOptions);
    return true;
}

bool CanStackWalk()
{
    return gSymInitializeOk && gDbg.SymCleanup != nullptr && gDbg.SymGetOptions != nullptr &&
           gDbg.SymSetOptions != nullptr && gDbg.StackWalk64 != nullptr &&
           gDbg.SymFunctionTableAccess64 != nullptr && gDbg.SymGetModuleBase64 != nullptr &&
           gDbg.SymFromAddr != nullptr;
}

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
    default: break;
    }
    // Any other code: the system's message text for it.
    static char buf[512];
    WCHAR wide[512] = {};
    buf[0] = 0;
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                           FORMAT_MESSAGE_MAX_WIDTH_MASK,
                       nullptr, code, 0, wide, 512, nullptr) != 0)
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, buf, sizeof buf, nullptr, nullptr);
    return buf;
}

// The section of the module's image that holds the address: its loadable segments, in the
// order of the program header table, counted from 1, each from its address over the larger of
// its file and memory sizes. False when the image or no segment holds it.
static bool FindSection(uintptr_t base, uintptr_t addr, int* section, DWORD64* offset)
{
    Elf64_Ehdr eh;
    SIZE_T got = 0;
    if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(base), &eh, sizeof eh,
                           &got) ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_phentsize != sizeof(Elf64_Phdr))
        return false;
    Elf64_Phdr ph[64];
    unsigned count = std::min<unsigned>(eh.e_phnum, 64);
    if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(base + eh.e_phoff), ph,
                           count * sizeof(Elf64_Phdr), &got))
        return false;
    uintptr_t firstVaddr = UINTPTR_MAX;
    for (unsigned i = 0; i < count; ++i)
        if (ph[i].p_type == PT_LOAD) firstVaddr = std::min<uintptr_t>(firstVaddr, ph[i].p_vaddr);
    if (firstVaddr == UINTPTR_MAX) return false;
    // The base is the first segment's page: what the image's addresses are relative to.
    uintptr_t bias = base - (firstVaddr & ~uintptr_t{4095});
    uintptr_t rva = addr - bias;
    int n = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (ph[i].p_type != PT_LOAD) continue;
        ++n;
        uint64_t size = std::max(ph[i].p_filesz, ph[i].p_memsz);
        if (rva >= ph[i].p_vaddr && rva < ph[i].p_vaddr + size) {
            *section = n;
            *offset = rva - ph[i].p_vaddr;
            return true;
        }
    }
    return false;
}

void AppendAddressLine(Vec<char>& s, DWORD64 addr)
{
    ++gDumpProgress;
    HANDLE proc = GetCurrentProcess();
    alignas(SYMBOL_INFO) char symBuf[sizeof(SYMBOL_INFO) + 512];
    auto* info = reinterpret_cast<SYMBOL_INFO*>(symBuf);
    std::memset(symBuf, 0, sizeof symBuf);
    info->SizeOfStruct = sizeof(SYMBOL_INFO);
    info->MaxNameLen = 512;
    DWORD64 symDisp = 0;
    bool haveSymbol = gDbg.SymFromAddr != nullptr && gDbg.SymFromAddr(proc, addr, &symDisp, info);
    MEMORY_BASIC_INFORMATION mbi{};
    char module[MAX_PATH] = {};
    int section = 0;
    DWORD64 offset = 0;
    bool inModule =
        VirtualQuery(reinterpret_cast<LPCVOID>(addr), &mbi, sizeof mbi) != 0 &&
        mbi.AllocationBase != nullptr &&
        GetModuleFileNameA(static_cast<HMODULE>(mbi.AllocationBase), module, MAX_PATH) != 0 &&
        FindSection(reinterpret_cast<uintptr_t>(mbi.AllocationBase), addr, &section, &offset);
    AppendF(s, "%016llX", static_cast<unsigned long long>(addr));
    if (inModule) {
        const char* name = std::strrchr(module, '/');
        name = name != nullptr ? name + 1 : module;
        char lower[MAX_PATH];
        size_t i = 0;
        for (; name[i] != 0 && i + 1 < sizeof lower; ++i)
            lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
        lower[i] = 0;
        AppendF(s, " %02X:%016llX %s", section, static_cast<unsigned long long>(offset), lower);
        if (haveSymbol)
            AppendF(s, "!%s+0x%x", info->Name, static_cast<unsigned>(symDisp));
        else if (symDisp != 0)
            AppendF(s, "+0x%x", static_cast<unsigned>(symDisp));
        IMAGEHLP_LINE64 line{};
        line.SizeOfStruct = sizeof line;
        DWORD lineDisp = 0;
        if (gDbg.SymGetLineFromAddr64 != nullptr &&
            gDbg.SymGetLineFromAddr64(proc, addr, &lineDisp, &line) && line.FileName != nullptr)
            AppendF(s, " %s+%d", line.FileName, static_cast<int>(line.LineNumber));
    }
    AppendS(s, "\r\n");
}

void AppendOtherThreads(Vec<char>& s)
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    DWORD pid = GetCurrentProcessId();
    DWORD self = GetCurrentThreadId();
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID != pid || te.th32ThreadID == self) continue;
        ++gDumpProgress;
        AppendF(s, "\r\nThread: %x\r\n", te.th32ThreadID);
        HANDLE thread =
            OpenThread(THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME | THREAD_QUERY_INFORMATION, FALSE,
                       te.th32ThreadID);
        if (thread == nullptr) {
            AppendS(s, "Failed to OpenThread()\r\n");
            continue;
        }
        if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
            AppendS(s, "Failed to SuspendThread()\r\n");
            CloseHandle(thread);
            continue;
        }
        CONTEXT ctx{};
        ctx.ContextFlags = CONTEXT_FULL;
        if (GetThreadContext(thread, &ctx))
            GetCallstack(s, ctx, thread);
        else
            AppendS(s, "Failed to GetThreadContext()\r\n");
        ResumeThread(thread);
        CloseHandle(thread);
    }
    CloseHandle(snap);
}

BOOL DumpCallback(PVOID, MINIDUMP_CALLBACK_INPUT* input, MINIDUMP_CALLBACK_OUTPUT* output)
{
    if (input == nullptr || output == nullptr) return FALSE;
    ++gDumpProgress;
    switch (input->CallbackType) {
    case ModuleCallback:
        if ((output->ModuleWriteFlags & ModuleReferencedByMemory) == 0)
            output->ModuleWriteFlags &= ~ModuleWriteModule;
        return TRUE;
    case ThreadCallback:
    case ThreadExCallback:
    case IncludeThreadCallback:
    case IncludeModuleCallback: return TRUE;
    case ReadMemoryFailureCallback: output->Status = S_OK; return TRUE;
    default: return FALSE;
    }
}

bool WriteDump(const WCHAR* dumpPath)
{
    if (!gSymInitializeOk && !Initialize(nullptr, false)) return false;
    if (gDbg.MiniDumpWriteDump == nullptr || dumpPath == nullptr) return false;
    // Made private first; the handle then opens that file again (never through a link).
    int fd = OpenPrivateCrashFile(dumpPath);
    if (fd < 0) return false;
    close(fd);
    HANDLE file = CreateFileW(dumpPath, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    MINIDUMP_CALLBACK_INFORMATION callback{DumpCallback, nullptr};
    // The type asks for data segments and referenced memory; the dump writer leaves every
    // memory content out regardless.
    constexpr MINIDUMP_TYPE kType = MiniDumpWithDataSegs | MiniDumpWithHandleData |
                                    MiniDumpScanMemory | MiniDumpWithIndirectlyReferencedMemory |
                                    MiniDumpWithProcessThreadData;
    BOOL written = gDbg.MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, kType,
                                          gMei.ExceptionPointers != nullptr ? &gMei : nullptr,
                                          nullptr, &callback);
    return CloseHandle(file) && written;
}

} // namespace dbghelp

// ---- Report ----------------------------------------------------------------------------------

// The stack pointer of the frame before the one being walked: a frame whose return address is
// its own is an unwinding gone round in a circle only while the stack does not move on (a
// recursion repeats its return address with every frame).
DWORD64 gPreviousFrameSp = 0;

bool GetStackFrameInfo(Vec<char>& s, STACKFRAME64* stackFrame, CONTEXT* ctx, HANDLE hThread)
{
    BOOL ok =
        gDbg.StackWalk64(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), hThread, stackFrame, ctx,
                         nullptr, gDbg.SymFunctionTableAccess64, gDbg.SymGetModuleBase64, nullptr);
    if (!ok) return false;
    ++gWalkedFrames;
    ++gDumpProgress;
    DWORD64 addr = stackFrame->AddrPC.Offset;
    const DWORD64 sp = stackFrame->AddrStack.Offset;
    const bool moved = sp > gPreviousFrameSp;
    gPreviousFrameSp = sp;
    if (addr == 0) return true;
    if (addr == stackFrame->AddrReturn.Offset && !moved) {
        AppendS(s, "GetStackFrameInfo(): addr == stackFrame->AddrReturn.Offset");
        return false;
    }
    dbghelp::AppendAddressLine(s, addr);
    return true;
}

void GetCallstack(Vec<char>& s, CONTEXT& ctx, HANDLE hThread)
{
    if (!dbghelp::CanStackWalk()) {
        AppendS(s, "GetCallstack(): CanStackWalk() returned false");
        return;
    }
    STACKFRAME64 stackFrame{};
    stackFrame.AddrPC = ADDRESS64{ctx.Rip, 0, AddrModeFlat};
    stackFrame.AddrFrame = ADDRESS64{ctx.Rbp, 0, AddrModeFlat};
    stackFrame.AddrStack = ADDRESS64{ctx.Rsp, 0, AddrModeFlat};
    gWalkedFrames = 0;
    gPreviousFrameSp = 0;
    for (int i = 0; i < kMaxStackFrames / 2; ++i)
        if (!GetStackFrameInfo(s, &stackFrame, &ctx, hThread)) {
            if (gWalkedFrames == 0)
                AppendS(s, "StackWalk64() couldn't get even the first stack frame info");
            return;
        }
    // A deeper stack (a runaway recursion) shows where it began too: its last frames, after a
    // line that counts the ones left out.
    DWORD64 tail[kMaxStackFrames / 2] = {};
    size_t more = 0;
    Vec<char> ignored(256, gCrashHandlerAllocator);
    for (;;) {
        ignored.Clear();
        if (!GetStackFrameInfo(ignored, &stackFrame, &ctx, hThread)) break;
        if (stackFrame.AddrPC.Offset == 0) continue;
        tail[more++ % (kMaxStackFrames / 2)] = stackFrame.AddrPC.Offset;
    }
    const size_t kept = more < kMaxStackFrames / 2 ? more : kMaxStackFrames / 2;
    const DWORD64 total = stackFrame.Reserved[1];
    if (more > kept || total > static_cast<DWORD64>(gWalkedFrames)) {
        const DWORD64 shown = kMaxStackFrames / 2 + kept;
        AppendF(s, "... %llu frames ...\r\n",
                static_cast<unsigned long long>(
                    (total > static_cast<DWORD64>(gWalkedFrames) ? total : gWalkedFrames) - shown));
    }
    for (size_t i = more - kept; i < more; ++i)
        dbghelp::AppendAddressLine(s, tail[i % (kMaxStackFrames / 2)]);
}

char* CrashReport_BuildText()
{
    if (gCrashHandlerAllocator == nullptr) return nullptr;
    Vec<char> s(kReportCapacity, gCrashHandlerAllocator);
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    AppendF(s, "%4d/%02d/%02d %02d:%02d:%02d\r\n", local.tm_year + 1900, local.tm_mon + 1,
            local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (gSystemInfo != nullptr) AppendS(s, gSystemInfo);
    AppendS(s, "\r\n");
    if (gMei.ExceptionPointers != nullptr) AppendExceptionReport(s);
    dbghelp::AppendOtherThreads(s);
    AppendS(s, "\r\n");
    if (gModulesInfo != nullptr) AppendS(s, gModulesInfo);
    AppendS(s, "\r\n");
    DebugLogAppendTo(s);
    return s.TakeData();
}

void SendCrashInfo(const char* s)
{
    if (s == nullptr || *s == 0) {
        OutputDebugStringA("SendCrashInfo(): s is empty");
        return;
    }
    // Named at installation already, for the notice.
    if (gReportPath == nullptr) gReportPath = GetAppDataPath(u"crash.txt");
    gReportWritten = WritePrivateCrashFile(gReportPath, s, std::strlen(s));
    TraceLogF("SendCrashInfo() finished");
}

void SubmitCrashInfo()
{
    if (!CreateDirectoryW(gSymbolsDir, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        OutputDebugStringA("SubmitCrashInfo(): couldn't create symbols dir");
        return;
    }
    if (!HasPermission(Perm_InternetAccess)) {
        OutputDebugStringA("SubmitCrashInfo(): internet access not allowed");
        return;
    }
    if (!dbghelp::Initialize(gSymbolsSearchPath, false)) {
        OutputDebugStringA("SubmitCrashInfo(): dbghelp::Initialize() failed");
        return;
    }
    char* s = CrashReport_BuildText();
    SendCrashInfo(s);
    gCrashHandlerAllocator->Free(s);
}

char* BuildSystemInfo()
{
    Vec<char> s(kInfoCapacity);
    AppendF(s, "Ver: %s", kViewerVersion);
    AppendS(s, "\r\n");
    AppendF(s, "Browser plugin: %s\r\n", gPluginMode ? "yes" : "no");

    std::string osRelease = ReadSmallFile("/etc/os-release");
    std::string os = FindValue(osRelease, "PRETTY_NAME", '=');
    if (os.empty()) os = FindValue(osRelease, "NAME", '=');
    if (os.empty()) os = "Linux";
    utsname un{};
    uname(&un);
    AppendF(s, "OS: %s build %s %s\r\n", os.c_str(), un.release, "64-bit");

    AppendF(s, "Number Of Processors: %d\r\n", static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    std::string cpu = FindValue(ReadSmallFile("/proc/cpuinfo"), "model name", ':');
    if (!cpu.empty()) AppendF(s, "Processor: %s\r\n", cpu.c_str());

    std::string meminfo = ReadSmallFile("/proc/meminfo");
    unsigned long long total = MemInfoKb(meminfo, "MemTotal");
    unsigned long long available = MemInfoKb(meminfo, "MemAvailable");
    unsigned long long commit = MemInfoKb(meminfo, "CommitLimit");
    constexpr double kKbPerGb = 1024.0 * 1024.0;
    int load =
        total != 0 ? static_cast<int>((total - std::min(available, total)) * 100 / total) : 0;
    AppendF(s, "Physical Memory: %.2f GB\r\nCommit Charge Limit: %.2f GB\r\nMemory Used: %d%%\r\n",
            static_cast<double>(total) / kKbPerGb, static_cast<double>(commit) / kKbPerGb, load);

    std::string family = ReadSmallFile("/sys/class/dmi/id/product_family");
    std::string version = ReadSmallFile("/sys/class/dmi/id/product_version");
    if (!family.empty() && !version.empty() && !EqualNoCase(family, version))
        AppendF(s, "Machine: %s %s\r\n", family.c_str(), version.c_str());
    else if (!family.empty() || !version.empty())
        AppendF(s, "Machine: %s\r\n", !family.empty() ? family.c_str() : version.c_str());

    std::string lang, country;
    GetLanguageAndCountry(lang, country);
    AppendF(s, "Lang: %s %s\r\n", lang.c_str(), country.c_str());

    // Graphics: each DRM card with a driver, until the first without.
    for (int n = 0;; ++n) {
        std::string device = "/sys/class/drm/card" + std::to_string(n) + "/device";
        char target[4096];
        ssize_t len = readlink((device + "/driver").c_str(), target, sizeof target - 1);
        if (len <= 0) break;
        target[len] = 0;
        const char* slash = std::strrchr(target, '/');
        std::string driver = slash != nullptr ? slash + 1 : target;
        std::string vendor = ReadSmallFile((device + "/vendor").c_str());
        std::string id = ReadSmallFile((device + "/device").c_str());
        std::string desc = driver;
        if (!vendor.empty() && !id.empty()) desc += " (" + vendor + ":" + id + ")";
        AppendF(s, "Graphics driver %d\r\n", n);
        AppendF(s, "  DriverDesc:         %s\r\n", desc.c_str());
        std::string driverVersion = ReadSmallFile(("/sys/module/" + driver + "/version").c_str());
        if (!driverVersion.empty())
            AppendF(s, "  DriverVersion:      %s\r\n", driverVersion.c_str());
    }
    return s.TakeData();
}

// ---- Filter ----------------------------------------------------------------------------------

// The null write is the point: no sanitizer may turn it into a report of its own.
__attribute__((no_sanitize("address", "undefined"))) void ForceCrash()
{
    *static_cast<volatile int*>(nullptr) = 0;
    __builtin_unreachable();
}

void CrashHandler_OnAbort(int sig, siginfo_t* info, void* ucontext)
{
    struct sigaction action {};
    action.sa_sigaction = CrashHandler_OnAbort;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, nullptr);
    // Sent by another process (kill): nothing went wrong here, and the report says who sent it
    // rather than showing the handler's own forced fault. The process's own abort takes the
    // forced fault, whose stack shows where it was called.
    if (info != nullptr && info->si_code <= 0 && info->si_pid != getpid() && ucontext != nullptr) {
        CONTEXT context{};
        zelvane::diag::ContextFromSignal(static_cast<const ucontext_t*>(ucontext), context);
        EXCEPTION_RECORD record{};
        record.ExceptionCode = kFatalAppExit;
        record.ExceptionFlags = EXCEPTION_SIGNAL_SENT;
        record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = static_cast<ULONG_PTR>(sig);
        record.ExceptionInformation[1] = static_cast<ULONG_PTR>(info->si_pid);
        EXCEPTION_POINTERS pointers{&record, &context};
        CrashHandler_Filter(&pointers);
    }
    ForceCrash();
}

LONG CrashHandler_Filter(EXCEPTION_POINTERS* exceptionInfo)
{
    if (exceptionInfo == nullptr || exceptionInfo->ExceptionRecord == nullptr ||
        exceptionInfo->ExceptionRecord->ExceptionCode == EXCEPTION_BREAKPOINT)
        return EXCEPTION_CONTINUE_SEARCH;
    DWORD self = GetCurrentThreadId();
    if (gHandled.exchange(true)) {
        // One crash is reported. A fault on the crashed thread itself ends the process now; the
        // dump thread's own fault ends the report (the crashed thread then ends the process);
        // any other thread waits for the end instead of killing the process before the report
        // is written.
        if (self == gCrashedThreadId.load()) TerminateProcess(GetCurrentProcess(), 1);
        if (self == gDumpThreadId.load()) SignalEvent(gDumpDoneEvent);
        ParkForever();
    }
    gCrashedThreadId.store(self);
    gExceptionRecord = *exceptionInfo->ExceptionRecord;
    gExceptionContext = *exceptionInfo->ContextRecord;
    gExceptionPointers = EXCEPTION_POINTERS{&gExceptionRecord, &gExceptionContext};
    gMei.ThreadId = self;
    gMei.ExceptionPointers = &gExceptionPointers;
    gMei.ClientPointers = FALSE;
    gCrashed.store(true);
    SignalEvent(gCrashEvent);
    // The dump thread starts the notice first of all; when it has not finished by now, it may
    // be waiting on something this thread held, and the notice is started from here. The
    // report and the dump then have as long as they move on.
    if (!WaitEvent(gDumpDoneEvent, kNoticeDeadlineMs)) {
        StartNoticeApart();
        unsigned seen = gDumpProgress.load();
        int still = 0;
        for (int waited = kNoticeDeadlineMs; waited < kCrashWaitMs && still < kDumpStallMs;
             waited += kDumpPollMs) {
            if (WaitEvent(gDumpDoneEvent, kDumpPollMs)) break;
            const unsigned now = gDumpProgress.load();
            still = now == seen ? still + kDumpPollMs : 0;
            seen = now;
        }
    }
    TerminateProcess(GetCurrentProcess(), 1);
    return EXCEPTION_CONTINUE_SEARCH;
}

void CrashHandler_Install(const WCHAR* dumpPath, const WCHAR* symDir)
{
    if (dumpPath == nullptr || symDir == nullptr || gDumpThread != nullptr) return;
    gSymbolsDir = str::Dup(symDir);
    gSymbolsSearchPath = str::Dup(symDir);
    // dbghelp and what it loads are loaded now, in ordinary context: after a crash the dump
    // thread must not load a library while the crashed thread may hold the loader's lock. The
    // module list then names them too.
    dbghelp::LoadFunctions();
    if (!BuildModulesInfo()) {
        FreeState();
        return;
    }
    gSystemInfo = BuildSystemInfo();
    gCrashHandlerAllocator = new CrashHandlerAllocator();
    gDumpPath = str::Dup(dumpPath);
    gReportPath = GetAppDataPath(u"crash.txt");
    PrepareNoticeApart(HasPermission(Perm_InternetAccess) ? gReportPath : nullptr, gDumpPath);
    gNoticeStarted.store(false);
    gCrashEvent = eventfd(0, EFD_CLOEXEC);
    gDumpDoneEvent = eventfd(0, EFD_CLOEXEC);
    if (gCrashEvent < 0 || gDumpDoneEvent < 0) {
        FreeState();
        return;
    }
    gHandled.store(false);
    gCrashed.store(false);
    gMei = MINIDUMP_EXCEPTION_INFORMATION{};
    gDumpThread = CreateThread(nullptr, 0, CrashHandler_DumpThread, nullptr, 0, nullptr);
    if (gDumpThread == nullptr) {
        FreeState();
        return;
    }
    gPrevExceptionFilter = SetUnhandledExceptionFilter(CrashHandler_Filter);
    struct sigaction action {};
    action.sa_sigaction = CrashHandler_OnAbort;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, &gPrevAbortAction);
    gPrevTerminate = std::set_terminate(ForceCrash);
}

void CrashHandler_Uninstall()
{
    if (gDumpThread == nullptr || gCrashEvent < 0) return;
    SetUnhandledExceptionFilter(gPrevExceptionFilter);
    gPrevExceptionFilter = nullptr;
    sigaction(SIGABRT, &gPrevAbortAction, nullptr);
    std::set_terminate(gPrevTerminate);
    SignalEvent(gCrashEvent);
    WaitForSingleObject(gDumpThread, kUninstallWaitMs);
    CloseHandle(gDumpThread);
    gDumpThread = nullptr;
    gDumpThreadId.store(0);
    FreeState();
}
