// The crash handler. The filter runs inside the fault's signal handler and does only what a
// signal handler may: it fills the crash record (CrashRecord.h) in memory of its own, starts the
// notice (zelvane-crashnotice) and the program that writes the report and the dump
// (zelvane-crashreport) from what installation prepared, names the latter the process's tracer,
// and waits for it within a deadline. Nothing after the crash takes the heap or a lock: the
// crashed thread may hold either, or have broken the heap.
#include "pdf/viewer/CrashHandler.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/HttpUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/TranslationsData.h"
#include "pdf/viewer/CrashNotice.h"
#include "pdf/viewer/CrashRecord.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinFile.h"
#include "platform/diag/Diag.h"
#include "platform/sync/Threads.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// How long after the fault the process ends at the latest, its report and dump written or not:
// the program that writes them has taken what it needs from the process long before.
constexpr long kReportDeadlineMs = 4000;
constexpr long kReportPollMs = 10;
constexpr size_t kInfoCapacity = 1024;
// What the dump is asked to hold (data segments, handle data, scanned and indirectly referenced
// memory, thread data); it holds registers, frame addresses and modules only.
constexpr uint32_t kDumpType = 0x255;

bool gInstalled = false;
// The module list, while installation builds it.
char* gModulesInfo = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER gPrevExceptionFilter = nullptr;
struct sigaction gPrevAbortAction;
std::terminate_handler gPrevTerminate = nullptr;
std::atomic<bool> gHandled{false};
std::atomic<DWORD> gCrashedThreadId{0};
// Read by zelvane-crashreport from outside: never moves, never on the heap after the crash.
CrashRecord gRecord{};

// A program apart, started from a signal handler: its command line, its standard streams and its
// signal state are made at installation, so that starting it takes neither the heap nor a lock.
struct ProgramApart {
    std::vector<std::string> args;
    std::vector<char*> argv;
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
};
// Their environment: the process's at installation, without libraries preloaded into it (a
// program that reports a crash runs none of what was injected into the crashed one).
std::vector<std::string>* gProgramEnv = nullptr;
std::vector<char*>* gProgramEnvp = nullptr;
ProgramApart* gNotice = nullptr;
// The notice's stand-in for an install that lacks the notice program: a message program of the
// desktop's, whose text is composed at the crash into room made for it here.
ProgramApart* gNoticeFallback = nullptr;
ProgramApart* gReporter = nullptr;
// The notice's arguments: the report, the dump, the language.
constexpr size_t kNoticeReportArg = 1, kNoticeDumpArg = 2, kNoticeLanguageArg = 3;
constexpr size_t kLanguageRoom = 15;
// The fallback's caption and text template ("%s" for each file) in each language, in UTF-8.
struct FallbackTexts {
    std::string caption[kLanguageCount];
    std::string body[kLanguageCount];
    size_t captionArg = 0, bodyArg = 0;
    std::string captionPrefix, bodyPrefix; // "--title=", "--text=" for the programs that need it
};
FallbackTexts* gFallbackTexts = nullptr;
// Texts the record points at, made at installation.
std::string* gRecordTexts = nullptr;

// ---- Text ----------------------------------------------------------------------------------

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
        s.AppendFmt("Module: %08llX %06X %-16s %s\r\n",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(mod.modBaseAddr)),
                    mod.modBaseSize, mod.szModule, mod.szExePath);
    }
    CloseHandle(snap);
    if (ok) gModulesInfo = s.TakeData();
    return ok;
}

// ---- Programs apart ----------------------------------------------------------------------------

// The folder of the platform's library, where the programs apart are installed beside it.
std::string ProgramsFolder()
{
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&TerminateProcess), &self) == 0 || self.dli_fname == nullptr)
        return std::string();
    const char* slash = std::strrchr(self.dli_fname, '/');
    return slash != nullptr ? std::string(self.dli_fname, slash + 1) : std::string();
}

// Its own session with default signals: nothing of the crashed process's state, its terminal's
// signals or its standard streams (which a caller may be reading to the end), nor any other
// descriptor of ours (a pipe it held open would keep such a caller waiting).
ProgramApart* PrepareProgramAt(const std::string& path, std::vector<std::string> args)
{
    if (access(path.c_str(), X_OK) != 0) return nullptr;
    auto* p = new ProgramApart();
    p->args = std::move(args);
    p->args.insert(p->args.begin(), path);
    for (std::string& a : p->args)
        p->argv.push_back(a.data());
    p->argv.push_back(nullptr);
    posix_spawn_file_actions_init(&p->actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&p->actions, fd, "/dev/null",
                                         fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&p->actions, 3);
    posix_spawnattr_init(&p->attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&p->attr, &none);
    posix_spawnattr_setsigdefault(&p->attr, &all);
    posix_spawnattr_setflags(&p->attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    return p;
}

// The first of the desktop's message programs on the PATH, at installation.
std::string FindOnPath(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(pos, end - pos);
        pos = end + 1;
        if (dir.empty() || dir[0] != '/') continue;
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
}

// The notice's stand-in: its caption and text in every language, and room in its arguments for
// the longest text with both files named.
ProgramApart* PrepareNoticeFallback(const std::string& report, const std::string& dump)
{
    struct Choice {
        const char* name;
        std::vector<std::string> fixed; // before the caption and the text
        const char* captionPrefix;
        const char* bodyPrefix;
        // Draws with the X server's own Latin-1 fonts, where Chinese comes out as stray signs:
        // a language it cannot draw is told in English.
        bool latinOnly;
    };
    const Choice choices[] = {
        {"zenity", {"--error", "--no-markup"}, "--title=", "--text=", false},
        {"gxmessage", {"-center", "-buttons", "OK:0", "-title"}, "", "", false},
        {"xmessage", {"-center", "-buttons", "OK:0", "-title"}, "", "", true},
    };
    const auto ascii = [](const std::string& text) {
        return std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    for (const Choice& c : choices) {
        const std::string path = FindOnPath(c.name);
        if (path.empty()) continue;
        auto* texts = new FallbackTexts();
        size_t captionRoom = 0, bodyRoom = 0;
        for (size_t i = 0; i < kLanguageCount; ++i) {
            const char* caption = TranslationIn(static_cast<int>(i), "PalisorPDF detected a crash");
            const char* body = TranslationIn(static_cast<int>(i), "The log file path:\n%s\n%s");
            texts->caption[i] = caption != nullptr ? caption : "";
            texts->body[i] = body != nullptr ? body : "";
            if (c.latinOnly && i > 0 && !(ascii(texts->caption[i]) && ascii(texts->body[i]))) {
                texts->caption[i] = texts->caption[0];
                texts->body[i] = texts->body[0];
            }
            captionRoom = std::max(captionRoom, texts->caption[i].size());
            bodyRoom = std::max(bodyRoom, texts->body[i].size());
        }
        texts->captionPrefix = c.captionPrefix;
        texts->bodyPrefix = c.bodyPrefix;
        std::vector<std::string> args = c.fixed;
        texts->captionArg = args.size() + 1;
        args.push_back(std::string(texts->captionPrefix.size() + captionRoom + 1, ' '));
        texts->bodyArg = args.size() + 1;
        args.push_back(std::string(
            texts->bodyPrefix.size() + bodyRoom + report.size() + dump.size() + 1, ' '));
        ProgramApart* p = PrepareProgramAt(path, std::move(args));
        if (p == nullptr) {
            delete texts;
            continue;
        }
        gFallbackTexts = texts;
        return p;
    }
    return nullptr;
}

ProgramApart* PrepareProgram(const char* name, std::vector<std::string> args)
{
    return PrepareProgramAt(ProgramsFolder() + name, std::move(args));
}

void FreeProgram(ProgramApart*& p)
{
    if (p == nullptr) return;
    posix_spawn_file_actions_destroy(&p->actions);
    posix_spawnattr_destroy(&p->attr);
    delete p;
    p = nullptr;
}

// Only calls a signal handler may make, on what installation prepared; 0 when it did not start.
pid_t StartProgram(ProgramApart* p)
{
    pid_t pid = 0;
    if (p == nullptr || gProgramEnvp == nullptr ||
        posix_spawn(&pid, p->argv[0], &p->actions, &p->attr, p->argv.data(),
                    gProgramEnvp->data()) != 0)
        return 0;
    return pid;
}

// Someone can see or answer the notice: a display, or a script that answers it.
bool CanShowCrashNotice()
{
    const char* presenter = std::getenv("ZELVANE_UI_PRESENTER");
    bool display =
        (std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr) &&
        !(presenter != nullptr && std::strcmp(presenter, "off") == 0);
    return display || std::getenv("ZELVANE_UI_SCRIPT") != nullptr;
}

long MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for the reporter to end, until the deadline.
// Whether the reporter ended by the deadline (one still running may still write its files).
bool WaitForReporter(pid_t reporter, long deadline)
{
    for (;;) {
        int status = 0;
        pid_t r = waitpid(reporter, &status, WNOHANG);
        if (r == reporter || (r < 0 && errno != EINTR)) return true;
        if (MonotonicMs() >= deadline) return false;
        timespec pause{0, kReportPollMs * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

// The process's id into the reporter's first argument, room for which installation made: a
// process forked since then is the one to report on. Only what a signal handler may do.
void SetReporterProcessId(ProgramApart* p)
{
    if (p == nullptr || p->args.size() < 2) return;
    char digits[24];
    size_t n = 0;
    for (unsigned long v = static_cast<unsigned long>(getpid()); n == 0 || v != 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    char* out = p->args[1].data();
    if (n >= p->args[1].size()) return;
    for (size_t i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
    out[n] = 0;
}

// Copies text into the argument's room (made at installation), cut to fit; what a signal
// handler may do.
void CopyInto(char* room, size_t roomSize, size_t& at, const char* text, size_t len)
{
    for (size_t i = 0; i < len && at < roomSize; ++i)
        room[at++] = text[i];
}

size_t Length(const char* s)
{
    size_t n = 0;
    while (s != nullptr && s[n] != 0)
        ++n;
    return n;
}

// The notice names only the files the reporter wrote (this crash's, not an earlier one left in
// place), or, while it still runs past the deadline (a slow symbol lookup), those it is writing;
// in the viewer's language at the time of the crash. Only what a signal handler may do.
void PrepareNoticeArguments(const timespec& crashedAt, bool reporterRunning)
{
    const auto written = [&](const CrashText& file) {
        struct stat st {};
        const char* name = reinterpret_cast<const char*>(file.address);
        if (file.length == 0) return false;
        if (reporterRunning) return true;
        if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        return st.st_mtim.tv_sec > crashedAt.tv_sec ||
               (st.st_mtim.tv_sec == crashedAt.tv_sec && st.st_mtim.tv_nsec >= crashedAt.tv_nsec);
    };
    const bool reportWritten = gRecord.writeReport != 0 && written(gRecord.reportPath);
    const bool dumpWritten = written(gRecord.dumpPath);
    const char* code = GetCurrentLanguageCode();
    int language = code != nullptr ? GetLanguageIndex(code) : -1;
    if (gNotice != nullptr && gNotice->args.size() > kNoticeLanguageArg) {
        if (!reportWritten) gNotice->args[kNoticeReportArg][0] = 0;
        if (!dumpWritten) gNotice->args[kNoticeDumpArg][0] = 0;
        std::string& room = gNotice->args[kNoticeLanguageArg];
        size_t at = 0;
        CopyInto(room.data(), kLanguageRoom, at, code, Length(code));
        room[at] = 0;
    }
    if (gNoticeFallback == nullptr || gFallbackTexts == nullptr) return;
    if (language < 0) language = 0;
    const FallbackTexts& t = *gFallbackTexts;
    std::string& captionRoom = gNoticeFallback->args[t.captionArg];
    size_t at = 0;
    CopyInto(captionRoom.data(), captionRoom.size(), at, t.captionPrefix.data(),
             t.captionPrefix.size());
    CopyInto(captionRoom.data(), captionRoom.size(), at, t.caption[language].data(),
             t.caption[language].size());
    captionRoom[std::min(at, captionRoom.size() - 1)] = 0;
    std::string& bodyRoom = gNoticeFallback->args[t.bodyArg];
    at = 0;
    CopyInto(bodyRoom.data(), bodyRoom.size(), at, t.bodyPrefix.data(), t.bodyPrefix.size());
    const std::string& body = t.body[language];
    int file = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '%' && i + 1 < body.size() && body[i + 1] == 's') {
            const CrashText& named = file++ == 0 ? gRecord.reportPath : gRecord.dumpPath;
            const bool shown = &named == &gRecord.reportPath ? reportWritten : dumpWritten;
            if (shown)
                CopyInto(bodyRoom.data(), bodyRoom.size(), at,
                         reinterpret_cast<const char*>(named.address), named.length);
            ++i;
            continue;
        }
        CopyInto(bodyRoom.data(), bodyRoom.size(), at, &body[i], 1);
    }
    bodyRoom[std::min(at, bodyRoom.size() - 1)] = 0;
}

CrashText TextOf(const std::string& s)
{
    return CrashText{reinterpret_cast<uintptr_t>(s.data()), s.size()};
}

void PrepareProgramEnvironment()
{
    gProgramEnv = new std::vector<std::string>();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) gProgramEnv->push_back(*e);
    gProgramEnvp = new std::vector<char*>();
    for (std::string& e : *gProgramEnv)
        gProgramEnvp->push_back(e.data());
    gProgramEnvp->push_back(nullptr);
}

void FreeState()
{
    delete gProgramEnvp;
    delete gProgramEnv;
    gProgramEnvp = nullptr;
    gProgramEnv = nullptr;
    FreeProgram(gNotice);
    FreeProgram(gNoticeFallback);
    delete gFallbackTexts;
    gFallbackTexts = nullptr;
    FreeProgram(gReporter);
    delete[] gRecordTexts;
    gRecordTexts = nullptr;
    gRecord = CrashRecord{};
}

} // namespace

char* BuildSystemInfo()
{
    Vec<char> s(kInfoCapacity);
    s.AppendFmt("Ver: %s\r\n", kViewerVersion);
    s.AppendFmt("Browser plugin: %s\r\n", gPluginMode ? "yes" : "no");

    std::string osRelease = ReadSmallFile("/etc/os-release");
    std::string os = FindValue(osRelease, "PRETTY_NAME", '=');
    if (os.empty()) os = FindValue(osRelease, "NAME", '=');
    if (os.empty()) os = "Linux";
    utsname un{};
    uname(&un);
    s.AppendFmt("OS: %s build %s %s\r\n", os.c_str(), un.release, "64-bit");

    s.AppendFmt("Number Of Processors: %d\r\n", static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    std::string cpu = FindValue(ReadSmallFile("/proc/cpuinfo"), "model name", ':');
    if (!cpu.empty()) s.AppendFmt("Processor: %s\r\n", cpu.c_str());

    std::string meminfo = ReadSmallFile("/proc/meminfo");
    unsigned long long total = MemInfoKb(meminfo, "MemTotal");
    unsigned long long available = MemInfoKb(meminfo, "MemAvailable");
    unsigned long long commit = MemInfoKb(meminfo, "CommitLimit");
    constexpr double kKbPerGb = 1024.0 * 1024.0;
    int load =
        total != 0 ? static_cast<int>((total - std::min(available, total)) * 100 / total) : 0;
    s.AppendFmt("Physical Memory: %.2f GB\r\nCommit Charge Limit: %.2f GB\r\nMemory Used: %d%%\r\n",
                static_cast<double>(total) / kKbPerGb, static_cast<double>(commit) / kKbPerGb,
                load);

    std::string family = ReadSmallFile("/sys/class/dmi/id/product_family");
    std::string version = ReadSmallFile("/sys/class/dmi/id/product_version");
    if (!family.empty() && !version.empty() && !EqualNoCase(family, version))
        s.AppendFmt("Machine: %s %s\r\n", family.c_str(), version.c_str());
    else if (!family.empty() || !version.empty())
        s.AppendFmt("Machine: %s\r\n", !family.empty() ? family.c_str() : version.c_str());

    std::string lang, country;
    GetLanguageAndCountry(lang, country);
    s.AppendFmt("Lang: %s %s\r\n", lang.c_str(), country.c_str());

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
        s.AppendFmt("Graphics driver %d\r\n", n);
        s.AppendFmt("  DriverDesc:         %s\r\n", desc.c_str());
        std::string driverVersion = ReadSmallFile(("/sys/module/" + driver + "/version").c_str());
        if (!driverVersion.empty())
            s.AppendFmt("  DriverVersion:      %s\r\n", driverVersion.c_str());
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
        // One crash is reported. A fault on the crashed thread itself ends the process now; any
        // other thread waits for the end instead of killing the process before the report is
        // made.
        if (self == gCrashedThreadId.load()) TerminateProcess(GetCurrentProcess(), 1);
        for (;;)
            pause();
    }
    timespec crashedAt{};
    clock_gettime(CLOCK_REALTIME_COARSE, &crashedAt);
    const long deadline = MonotonicMs() + kReportDeadlineMs;
    gRecord.deadlineMs = deadline;
    gCrashedThreadId.store(self);
    gRecord.crashedThread = self;
    gRecord.exception = *exceptionInfo->ExceptionRecord;
    if (exceptionInfo->ContextRecord != nullptr) gRecord.context = *exceptionInfo->ContextRecord;
    gRecord.writeReport = HasPermission(Perm_InternetAccess) ? 1 : 0;
    const char* log = nullptr;
    size_t logLength = 0;
    if (DebugLogHoldForCrash(&log, &logLength))
        gRecord.debugLog = CrashText{reinterpret_cast<uintptr_t>(log), logLength};
    std::atomic_signal_fence(std::memory_order_seq_cst);
    SetReporterProcessId(gReporter);
    const pid_t reporter = StartProgram(gReporter);
    bool reporterRunning = false;
    if (reporter > 0) {
        // Where the system lets only named tracers read a process.
        prctl(PR_SET_PTRACER, reporter, 0, 0, 0);
        reporterRunning = !WaitForReporter(reporter, deadline);
    }
    // The notice comes once the files are written (or the deadline passed), naming those that
    // are there; without the notice program, the desktop's message program tells it.
    if (HasPermission(Perm_DiskAccess) && (gNotice != nullptr || gNoticeFallback != nullptr)) {
        PrepareNoticeArguments(crashedAt, reporterRunning);
        if (StartProgram(gNotice) == 0) StartProgram(gNoticeFallback);
    }
    TerminateProcess(GetCurrentProcess(), 1);
    return EXCEPTION_CONTINUE_SEARCH;
}

void CrashHandler_Install(const WCHAR* dumpPath, const WCHAR* symDir)
{
    if (dumpPath == nullptr || symDir == nullptr || gInstalled) return;
    if (!BuildModulesInfo()) return;
    char* systemInfo = BuildSystemInfo();
    WCHAR* reportPath = GetAppDataPath(u"crash.txt");
    gRecordTexts = new std::string[5];
    gRecordTexts[0] = Utf16ToUtf8String(dumpPath);
    gRecordTexts[1] = reportPath != nullptr ? Utf16ToUtf8String(reportPath) : std::string();
    gRecordTexts[2] = Utf16ToUtf8String(symDir);
    gRecordTexts[3] = systemInfo != nullptr ? systemInfo : "";
    gRecordTexts[4] = gModulesInfo != nullptr ? gModulesInfo : "";
    std::free(systemInfo);
    std::free(gModulesInfo);
    gModulesInfo = nullptr;
    gRecord = CrashRecord{};
    gRecord.magic = kCrashRecordMagic;
    gRecord.dumpType = kDumpType;
    gRecord.dumpPath = TextOf(gRecordTexts[0]);
    gRecord.reportPath = TextOf(gRecordTexts[1]);
    gRecord.symbolsDir = TextOf(gRecordTexts[2]);
    gRecord.systemInfo = TextOf(gRecordTexts[3]);
    gRecord.modulesInfo = TextOf(gRecordTexts[4]);
    char record[32];
    std::snprintf(record, sizeof record, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&gRecord)));
    PrepareProgramEnvironment();
    gReporter = PrepareProgram("zelvane-crashreport", {std::string(23, '0'), record});
    // The notice names the report only where the policy lets it be written.
    if (CanShowCrashNotice()) {
        const std::string report =
            HasPermission(Perm_InternetAccess) ? gRecordTexts[1] : std::string();
        gNotice = PrepareProgram("zelvane-crashnotice", {report + std::string(1, '\0'),
                                                         gRecordTexts[0] + std::string(1, '\0'),
                                                         std::string(kLanguageRoom + 1, '\0')});
        gNoticeFallback = PrepareNoticeFallback(report, gRecordTexts[0]);
    }
    std::free(reportPath);
    gHandled.store(false);
    gInstalled = true;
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
    if (!gInstalled) return;
    SetUnhandledExceptionFilter(gPrevExceptionFilter);
    gPrevExceptionFilter = nullptr;
    sigaction(SIGABRT, &gPrevAbortAction, nullptr);
    std::set_terminate(gPrevTerminate);
    gInstalled = false;
    FreeState();
}
