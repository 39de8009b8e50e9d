// The crash handler, through a probe program that crashes on purpose: each case runs it as a
// child with the sanitizers' own fault handling off and reads what it left behind.
#include "pdf/viewer/CrashHandler.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/Translations.h"
#include "pdf/viewer/CrashNotice.h"
#include "platform/ui/Automation.h"
#include "tests/support/CommandRun.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/StubOpener.h"
#include "tests/support/TempDir.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kPinSecret = "PIN-4711-0815-SECRET";
constexpr const char* kEnvSecret = "ENV-SECRET-93A1F7";

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ProbeRun {
    int status = -1;
    std::string out;
    std::string marker;
    double seconds = 0;
    long long endedAt = 0; // CLOCK_REALTIME nanoseconds when the probe was reaped
};

long long RealtimeNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The report and the dump are written by a program apart, which may still be at it when the
// process has ended: the dump comes last, each file into its place whole.
bool WaitForFile(const fs::path& path, double seconds = 60)
{
    for (int i = 0; i < seconds * 20 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(path);
}

// Runs the probe with the case's argument, a fresh state root and a command line that carries
// a PIN; the probe's environment carries a secret too.
ProbeRun RunProbe(const std::string& program, const std::string& home, const std::string& what,
                  const std::vector<std::string>& extraEnv = {})
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string v = *e;
        for (const char* drop : {"ZELVANE_HOME=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "DISPLAY=",
                                 "WAYLAND_DISPLAY=", "ZELVANE_UI_SCRIPT="})
            if (v.rfind(drop, 0) == 0) v.clear();
        for (const std::string& e : extraEnv)
            if (v.rfind(e.substr(0, e.find('=') + 1), 0) == 0) v.clear();
        if (!v.empty()) env.push_back(v);
    }
    env.push_back("ZELVANE_HOME=" + home);
    // The handler's own signal handling is what is tested: the sanitizers keep out of it, and
    // give no thread a signal stack of theirs.
    env.push_back("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:"
                  "handle_abort=0:allow_user_segv_handler=1:use_sigaltstack=0:detect_leaks=0");
    env.push_back("UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0");
    env.push_back(std::string("ZELVANE_PROBE_SECRET=") + kEnvSecret);
    for (const std::string& e : extraEnv)
        env.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string pin = std::string("--pin=") + kPinSecret;
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(what.c_str()),
                               pin.data(), nullptr};

    int fds[2];
    ProbeRun run;
    if (pipe2(fds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return run;
    }
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        run.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.endedAt = RealtimeNs();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.status = status;
    std::smatch m;
    if (std::regex_search(run.out, m, std::regex("marker=([0-9a-f]{32})"))) run.marker = m[1];
    return run;
}

// The probe's settings for a notice that a script answers with OK, without a display. Made
// before any probe of a parallel run starts: a probe started while the opener is being written
// inherits it open for writing, and it then cannot run (ETXTBSY).
std::vector<std::string> NoticeAnswer(const std::string& home)
{
    const char* path = std::getenv("PATH");
    return {"PATH=" + MakeOpener(home) + ":" + (path != nullptr ? path : ""),
            "ZELVANE_UI_SCRIPT=msgbox:press=ok"};
}

std::vector<std::string> SplitCrLf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

const std::regex kAddressLine(
    R"([0-9A-F]{16}( [0-9A-F]{2}:[0-9A-F]{16} \S+?(!.+\+0x[0-9a-f]+|\+0x[0-9a-f]+)?( \S+\+\d+)?)?)");
bool IsStackLine(const std::string& line)
{
    return std::regex_match(line, kAddressLine) ||
           line == "GetCallstack(): CanStackWalk() returned false" ||
           line == "StackWalk64() couldn't get even the first stack frame info" ||
           line == "GetStackFrameInfo(): addr == stackFrame->AddrReturn.Offset" ||
           line == "Failed to OpenThread()" || line == "Failed to SuspendThread()" ||
           line == "Failed to GetThreadContext()" ||
           std::regex_match(line, std::regex(R"(\.\.\. \d+ frames \.\.\.)"));
}

// The report, line by line against the layout; answers what the checks below need.
struct Report {
    std::string exceptionLine, faultingIp, accessLine, rip;
    std::vector<std::string> crashedStack;
    std::vector<std::vector<std::string>> threads;
    std::vector<std::string> modules;
    std::vector<std::string> log;
};

void ParseReport(const std::string& text, Report& r)
{
    ASSERT_FALSE(text.empty());
    ASSERT_EQ("\r\n", text.substr(text.size() - 2));
    ASSERT_EQ(std::string::npos, text.find_first_of('\0'));
    std::vector<std::string> lines = SplitCrLf(text);
    for (const std::string& l : lines)
        ASSERT_EQ(std::string::npos, l.find('\n')) << "a bare line feed in: " << l;
    size_t i = 0;
    auto next = [&]() -> const std::string& {
        static const std::string kEnd = "<end>";
        return i < lines.size() ? lines[i++] : kEnd;
    };
    auto expect = [&](const char* pattern) {
        const std::string& l = next();
        EXPECT_TRUE(std::regex_match(l, std::regex(pattern)))
            << "line " << i << ": " << l << "\nexpected: " << pattern;
    };
    auto optional = [&](const char* pattern) {
        if (i < lines.size() && std::regex_match(lines[i], std::regex(pattern))) ++i;
    };
    expect(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)");
    expect(R"(Ver: 3\.2\.1\.0)");
    expect(R"(Browser plugin: (yes|no))");
    expect(R"(OS: .+ build \S+ 64-bit)");
    expect(R"(Number Of Processors: [1-9]\d*)");
    optional(R"(Processor: .+)");
    expect(R"(Physical Memory: \d+\.\d\d GB)");
    expect(R"(Commit Charge Limit: \d+\.\d\d GB)");
    expect(R"(Memory Used: \d{1,3}%)");
    optional(R"(Machine: .+)");
    expect(R"(Lang: [A-Za-z]{1,31} [A-Za-z]{0,31})");
    while (i < lines.size() && lines[i].rfind("Graphics driver ", 0) == 0) {
        expect(R"(Graphics driver \d+)");
        expect(R"(  DriverDesc:         .+)");
        optional(R"(  DriverVersion:      .+)");
        optional(R"(  UserModeDriverName: .+)");
    }
    expect("");
    r.exceptionLine = next();
    EXPECT_TRUE(std::regex_match(r.exceptionLine, std::regex(R"(Exception: [0-9A-F]{8} \S+)")))
        << r.exceptionLine;
    r.faultingIp = next();
    ASSERT_EQ(0u, r.faultingIp.rfind("Faulting IP: ", 0)) << r.faultingIp;
    EXPECT_TRUE(std::regex_match(r.faultingIp.substr(13), kAddressLine)) << r.faultingIp;
    if (r.exceptionLine.find("ACCESS_VIOLATION") != std::string::npos ||
        r.exceptionLine.find("IN_PAGE_ERROR") != std::string::npos ||
        r.exceptionLine.find("FATAL_APP_EXIT") != std::string::npos) {
        r.accessLine = next();
        EXPECT_TRUE(std::regex_match(
            r.accessLine, std::regex("Fault (reading|writing) address [0-9A-F]{16}|DEP violation "
                                     "at address [0-9A-F]{16}|Signal \\d+ sent by process \\d+")))
            << r.accessLine;
    }
    expect("");
    expect("Registers:");
    expect(R"(RAX:[0-9A-F]{16}  RBX:[0-9A-F]{16}  RCX:[0-9A-F]{16})");
    expect(R"(RDX:[0-9A-F]{16}  RSI:[0-9A-F]{16}  RDI:[0-9A-F]{16})");
    for (const char* reg : {"R8: ", "R9: ", "R10:", "R11:", "R12:", "R13:", "R14:", "R15:"})
        expect((std::string(reg) + "[0-9A-F]{16}").c_str());
    const std::string& cs = next();
    std::smatch m;
    EXPECT_TRUE(std::regex_match(cs, m, std::regex(R"(CS:RIP:[0-9A-F]{4}:([0-9A-F]{16}))"))) << cs;
    if (m.size() > 1) r.rip = m[1];
    expect(R"(SS:RSP:[0-9A-F]{4}:[0-9A-F]{16}  RBP:[0-9A-F]{8,16})");
    expect(R"(DS:[0-9A-F]{4}  ES:[0-9A-F]{4}  FS:[0-9A-F]{4}  GS:[0-9A-F]{4})");
    expect(R"(Flags:[0-9A-F]{8})");
    expect("");
    expect("Crashed thread:");
    while (i < lines.size() && IsStackLine(lines[i]))
        r.crashedStack.push_back(lines[i++]);
    EXPECT_LE(r.crashedStack.size(), 33u);
    // Other threads, each after an empty line (or right after a stack's own closing text).
    for (;;) {
        if (i < lines.size() && lines[i].empty() && i + 1 < lines.size() &&
            lines[i + 1].rfind("Thread: ", 0) == 0)
            ++i;
        if (i >= lines.size() || lines[i].rfind("Thread: ", 0) != 0) break;
        EXPECT_TRUE(std::regex_match(lines[i], std::regex("Thread: [0-9a-f]+"))) << lines[i];
        ++i;
        r.threads.emplace_back();
        while (i < lines.size() && IsStackLine(lines[i]))
            r.threads.back().push_back(lines[i++]);
        EXPECT_LE(r.threads.back().size(), 33u);
    }
    optional("");
    while (i < lines.size() && lines[i].rfind("Module: ", 0) == 0) {
        EXPECT_TRUE(std::regex_match(
            lines[i], std::regex(R"(Module: [0-9A-F]{8,16} [0-9A-F]{6,} .{16,} .*)")))
            << lines[i];
        r.modules.push_back(lines[i++]);
    }
    expect("");
    while (i < lines.size())
        r.log.push_back(lines[i++]);
}

// Whether a program carries line tables (a build with debugging information): without them a
// report names functions but no source lines.
bool HasLineTables(const char* program)
{
    const std::string image = ReadText(program);
    Elf64_Ehdr eh{};
    if (image.size() < sizeof eh) return false;
    std::memcpy(&eh, image.data(), sizeof eh);
    const auto header = [&](size_t i, Elf64_Shdr& sh) {
        const size_t at = eh.e_shoff + i * sizeof sh;
        if (eh.e_shentsize != sizeof sh || at + sizeof sh > image.size()) return false;
        std::memcpy(&sh, image.data() + at, sizeof sh);
        return true;
    };
    Elf64_Shdr names{};
    if (!header(eh.e_shstrndx, names)) return false;
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh{};
        const size_t name = names.sh_offset + (header(i, sh) ? sh.sh_name : 0);
        if (sh.sh_type != SHT_NULL && name < image.size() &&
            std::strcmp(image.c_str() + name, ".debug_line") == 0)
            return true;
    }
    return false;
}

// The file address of a report's "SS:OFFSET" (the loadable segment counted from 1, the offset in
// it), from the program's headers; 0 when it names no segment of the program.
uint64_t FileAddress(const char* program, int segment, uint64_t offset)
{
    const std::string image = ReadText(program);
    Elf64_Ehdr eh{};
    if (image.size() < sizeof eh) return 0;
    std::memcpy(&eh, image.data(), sizeof eh);
    int n = 0;
    for (size_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        const size_t at = eh.e_phoff + i * sizeof ph;
        if (eh.e_phentsize != sizeof ph || at + sizeof ph > image.size()) return 0;
        std::memcpy(&ph, image.data() + at, sizeof ph);
        if (ph.p_type == PT_LOAD && ++n == segment) return ph.p_vaddr + offset;
    }
    return 0;
}

bool AnyContains(const std::vector<std::string>& lines, const std::string& what)
{
    for (const std::string& l : lines)
        if (l.find(what) != std::string::npos) return true;
    return false;
}

class CrashHandlerTest : public ::testing::Test {
protected:
    // No core file whatever the system's settings, for every probe this program starts: a
    // signal that passes the handler must not leave the process's memory behind either.
    static void SetUpTestSuite()
    {
        getrlimit(RLIMIT_CORE, &s_core);
        rlimit none{0, s_core.rlim_max};
        setrlimit(RLIMIT_CORE, &none);
    }
    static void TearDownTestSuite() { setrlimit(RLIMIT_CORE, &s_core); }
    static inline rlimit s_core{};

    fs::path DataDir() const { return fs::path(m_home.Path()) / "AppDataLow/PalisorPDF.Zozizuvi"; }
    std::vector<std::string> FilesIn(const fs::path& dir) const
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    TempDir m_home;
};

struct CrashCase {
    const char* arg;
    const char* exception;               // code and name
    const char* function;                // named by the faulting IP and the first stack line
    const char* accessLine;              // the access violation's line, or null
    const char* source = "crash_probe!"; // the module and the source file of the function
    const char* file = "CrashProbe\\.cpp";
    // A script answers the notice with OK, which opens the data folder with a stand-in for the
    // desktop's handler.
    bool notice = false;
};

TEST_F(CrashHandlerTest, EachCrashWritesTheReportAndTheDumpAndEndsWithExitCode1)
{
    const CrashCase cases[] = {
        {"write10", "C0000005 ACCESS_VIOLATION", "CrashWriteAt10",
         "Fault writing address 0000000000000010"},
        {"readnull", "C0000005 ACCESS_VIOLATION", "CrashReadNull",
         "Fault reading address 0000000000000000"},
        {"callnull", "C0000005 ACCESS_VIOLATION", nullptr,
         "DEP violation at address 0000000000000000"},
        {"divzero", "C0000094 INT_DIVIDE_BY_ZERO", "CrashDivideByZero", nullptr},
        {"trap", "C000001D ILLEGAL_INSTRUCTION", "CrashTrap", nullptr},
        // Both end in the handler's own forced access violation.
        {"abort", "C0000005 ACCESS_VIOLATION", "ForceCrash",
         "Fault writing address 0000000000000000", "crash_probe!", "CrashHandler\\.cpp"},
        {"terminate", "C0000005 ACCESS_VIOLATION", "ForceCrash",
         "Fault writing address 0000000000000000", "crash_probe!", "CrashHandler\\.cpp"},
        {"overflow", "C00000FD STACK_OVERFLOW", "CrashRecurse", nullptr},
        {"overflow-std-thread", "C00000FD STACK_OVERFLOW", "CrashRecurse", nullptr},
        {"overflow-pthread", "C00000FD STACK_OVERFLOW", "CrashRecurse", nullptr},
        {"worker", "C0000005 ACCESS_VIOLATION", "CrashWriteAt10",
         "Fault writing address 0000000000000010"},
        {"two", "C0000005 ACCESS_VIOLATION", "CrashWriteAt10",
         "Fault writing address 0000000000000010"},
        {"reinstall", "C0000005 ACCESS_VIOLATION", "CrashWriteAt10",
         "Fault writing address 0000000000000010", "crash_probe!", "CrashProbe\\.cpp", true},
        // Heap corruption: the C library aborts from inside free() with its arena's lock held.
        {"double-free", "C0000005 ACCESS_VIOLATION", "ForceCrash",
         "Fault writing address 0000000000000000", "crash_probe!", "CrashHandler\\.cpp"},
    };
    // The probes run four at a time: each spends most of its time loading debug information.
    constexpr size_t kCount = sizeof cases / sizeof cases[0];
    TempDir homes[kCount];
    ProbeRun runs[kCount];
    // The opener is written before any probe starts (see NoticeAnswer).
    std::vector<std::string> settings[kCount];
    for (size_t k = 0; k < kCount; ++k)
        if (cases[k].notice) settings[k] = NoticeAnswer(homes[k].Path());
    std::atomic<size_t> nextCase{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (size_t k; (k = nextCase++) < kCount;)
                runs[k] = RunProbe(ZELVANE_CRASH_PROBE, homes[k].Path(), cases[k].arg, settings[k]);
        });
    for (std::thread& t : workers)
        t.join();
    // The faulting function's source line, as addr2line names it, where the probe has line
    // tables; its name alone where it has none.
    const bool lineTables = HasLineTables(ZELVANE_CRASH_PROBE);
    for (size_t k = 0; k < kCount; ++k) {
        const CrashCase& c = cases[k];
        const TempDir& home = homes[k];
        const ProbeRun& run = runs[k];
        SCOPED_TRACE(c.arg);
        ASSERT_EQ(32u, run.marker.size()) << run.out;
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1)
            << "status " << run.status << "\n"
            << run.out;
        EXPECT_LT(run.seconds, 60.0);
        fs::path data = fs::path(home.Path()) / "AppDataLow/PalisorPDF.Zozizuvi";
        ASSERT_TRUE(WaitForFile(data / "crash.dmp"));
        EXPECT_EQ((std::vector<std::string>{"crash.dmp", "crash.txt"}), FilesIn(data));
        // Nothing else anywhere under the state root or the working folder: no core file.
        for (const auto& e : fs::recursive_directory_iterator(home.Path()))
            EXPECT_EQ(std::string::npos, e.path().filename().string().find("core")) << e.path();
        const std::string text = ReadText(data / "crash.txt");
        const std::string dump = ReadText(data / "crash.dmp");
        for (const std::string& secret :
             {run.marker, std::string(kPinSecret), std::string(kEnvSecret)}) {
            EXPECT_EQ(std::string::npos, text.find(secret)) << "crash.txt holds " << secret;
            EXPECT_EQ(std::string::npos, dump.find(secret)) << "crash.dmp holds " << secret;
        }
        Report r;
        ParseReport(text, r);
        EXPECT_EQ(std::string("Exception: ") + c.exception, r.exceptionLine);
        if (c.accessLine != nullptr) {
            EXPECT_EQ(c.accessLine, r.accessLine);
        }
        EXPECT_EQ(r.rip, r.faultingIp.substr(13, 16)) << "RIP is the faulting IP";
        ASSERT_FALSE(r.crashedStack.empty());
        // The faulting function with its file and line, in the faulting IP and the first frame;
        // a call through null faults at address 0, a frame the stack leaves out, so the first
        // line is the caller.
        const char* function = c.function != nullptr ? c.function : "CrashCallNull";
        const std::string line = lineTables ? std::string(R"( \S*)") + c.file + R"(\+\d+)" : "";
        const std::regex named(std::string(".*") + c.source + function + R"(\+0x[0-9a-f]+)" + line);
        if (c.function != nullptr)
            EXPECT_TRUE(std::regex_match(r.faultingIp, named)) << r.faultingIp;
        else
            EXPECT_EQ("Faulting IP: 0000000000000000", r.faultingIp);
        // The faulting line is the one binutils' addr2line names for the faulting address.
        std::smatch at;
        if (lineTables && c.function != nullptr &&
            std::regex_search(r.faultingIp, at,
                              std::regex(R"(([0-9A-F]{2}):([0-9A-F]{16}) \S+ (\S+)\+(\d+)$)"))) {
            const uint64_t address = FileAddress(ZELVANE_CRASH_PROBE, std::stoi(at[1], nullptr, 16),
                                                 std::stoull(at[2], nullptr, 16));
            char hex[32];
            std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
            const CommandRun told =
                RunCommandLine(std::string("addr2line -e '") + ZELVANE_CRASH_PROBE + "' " + hex);
            const std::string file = fs::path(at[3].str()).filename().string();
            EXPECT_TRUE(std::regex_search(
                told.out,
                std::regex("(^|/)" + std::regex_replace(file, std::regex(R"(\.)"), R"(\.)") + ":" +
                           at[4].str() + R"(\b)")))
                << r.faultingIp << " against addr2line " << hex << ": " << told.out;
        }
        EXPECT_TRUE(std::regex_match(r.crashedStack[0], named)) << r.crashedStack[0];
        if (std::string(c.arg) == "abort") {
            EXPECT_TRUE(AnyContains(r.crashedStack, "!CrashHandler_OnAbort+")) << text;
        }
        // A runaway recursion shows where it began as well as where it ended: the first frames,
        // a line counting those between, and the last ones.
        if (std::string(c.arg).rfind("overflow", 0) == 0) {
            EXPECT_EQ(33u, r.crashedStack.size()) << text;
            EXPECT_TRUE(
                r.crashedStack.size() > 16 &&
                std::regex_match(r.crashedStack[16], std::regex(R"(\.\.\. \d+ frames \.\.\.)")))
                << text;
            EXPECT_TRUE(AnyContains(r.crashedStack, "!CrashRecurse+")) << text;
            if (std::string(c.arg) == "overflow") {
                EXPECT_TRUE(AnyContains(r.crashedStack, "!main+")) << text;
            }
        }
        // Both parked threads, each stack naming its function.
        int parked = 0;
        for (const auto& thread : r.threads)
            parked += AnyContains(thread, "!ParkedThreadAlpha+") +
                      AnyContains(thread, "!ParkedThreadBeta+");
        EXPECT_EQ(2, parked) << text;
        EXPECT_TRUE(AnyContains(r.modules, " crash_probe ")) << text;
        EXPECT_TRUE(AnyContains(r.modules, "libc.so.6")) << text;
        ASSERT_FALSE(r.log.empty());
        EXPECT_EQ("probe: the last line of the debug log", r.log.back());
        if (c.notice) {
            // The notice, a program apart, is answered by the script: OK opens the data folder.
            const fs::path opened = fs::path(home.Path()) / "tools/opened";
            for (int i = 0; i < 1200 && !fs::exists(opened); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(data.string(), ReadText(opened));
        }
        // The dump: the exception, registers and frames of each thread, modules with build ids.
        EXPECT_EQ(0u, dump.rfind("ZELVANE CRASH DUMP 1\n", 0));
        EXPECT_NE(std::string::npos,
                  dump.find(std::string("Exception: ") + std::string(c.exception).substr(0, 8)));
        EXPECT_TRUE(std::regex_search(
            dump, std::regex(R"(Module: [0-9A-F]{16} [0-9A-F]{8} [0-9a-f]{40} \S*libc\.so\.6)")))
            << dump;
        EXPECT_TRUE(std::regex_search(dump, std::regex(R"(\n  Frames:( [0-9A-F]{16})+\n)")))
            << dump;
    }
}

// A signal sent, not raised, is reported as sent and by whom: a SIGSEGV the thread sent itself,
// a SIGABRT another process sent (not the handler's own forced fault at address 0).
TEST_F(CrashHandlerTest, ASentSignalIsReportedAsSentWithTheSendersPid)
{
    const struct {
        const char* arg;
        const char* exception; // the line's start
        int signal;
        const char* senderKey; // the probe's line naming the sender
    } rows[] = {
        {"sent", "Exception: C0000005 ACCESS_VIOLATION", 11, "pid"},
        {"sent-abort", "Exception: 40000015 FATAL_APP_EXIT", 6, "sender"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arg);
        TempDir home;
        ProbeRun run = RunProbe(ZELVANE_CRASH_PROBE, home.Path(), row.arg);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status << run.out;
        std::smatch pid;
        ASSERT_TRUE(
            std::regex_search(run.out, pid, std::regex(std::string(row.senderKey) + R"(=(\d+))")))
            << run.out;
        const fs::path data = fs::path(home.Path()) / "AppDataLow/PalisorPDF.Zozizuvi";
        ASSERT_TRUE(WaitForFile(data / "crash.dmp"));
        Report r;
        ParseReport(ReadText(data / "crash.txt"), r);
        EXPECT_EQ(0u, r.exceptionLine.rfind(row.exception, 0)) << r.exceptionLine;
        EXPECT_EQ("Signal " + std::to_string(row.signal) + " sent by process " + pid[1].str(),
                  r.accessLine);
    }
}

TEST_F(CrashHandlerTest, TheFilesAreTheUsersAloneAndNeverWrittenThroughALink)
{
    // An old report readable by all is taken over; a link in the dump's place is left alone,
    // and so is what it points at.
    const fs::path data = DataDir();
    fs::create_directories(data);
    std::ofstream(data / "crash.txt") << "an old report";
    ASSERT_EQ(0, chmod((data / "crash.txt").c_str(), 0644));
    const fs::path target = fs::path(m_home.Path()) / "elsewhere";
    std::ofstream(target) << "untouched";
    fs::create_symlink(target, data / "crash.dmp");
    ProbeRun run = RunProbe(ZELVANE_CRASH_PROBE, m_home.Path(), "write10");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status << run.out;
    // The report comes before the dump, which is refused here: the report's taking its place
    // is the end.
    for (int i = 0; i < 1200 && ReadText(data / "crash.txt") == "an old report"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    struct stat st {};
    ASSERT_EQ(0, lstat((data / "crash.txt").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_NE(std::string::npos, ReadText(data / "crash.txt").find("ACCESS_VIOLATION"));
    EXPECT_TRUE(fs::is_symlink(data / "crash.dmp"));
    EXPECT_EQ("untouched", ReadText(target));
    // Without the link the dump is written, 0600 too.
    fs::remove(data / "crash.dmp");
    run = RunProbe(ZELVANE_CRASH_PROBE, m_home.Path(), "write10");
    ASSERT_TRUE(WaitForFile(data / "crash.dmp"));
    ASSERT_EQ(0, lstat((data / "crash.dmp").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(CrashHandlerTest, WithoutInternetAccessOnlyTheDumpIsWritten)
{
    // The restrictions file beside a copy of the probe grants disk access only.
    TempDir bin;
    const fs::path probe = fs::path(bin.Path()) / "crash_probe";
    fs::copy_file(ZELVANE_CRASH_PROBE, probe);
    std::ofstream(fs::path(bin.Path()) / "PalisorPDF_Restrict.ini") << "[Policies]\nDiskAccess=1\n";
    ProbeRun run = RunProbe(probe.string(), m_home.Path(), "write10");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status << run.out;
    ASSERT_TRUE(WaitForFile(DataDir() / "crash.dmp"));
    EXPECT_EQ(std::vector<std::string>{"crash.dmp"}, FilesIn(DataDir()));
}

// Threads that cannot stop while the report is taken (each waits in vfork for a child that ends
// with the process) are waited for together, within the time the crashed process gives the
// report, however many there are: the report is written, with the crashed stack, the parked
// threads, and each of those named as not suspended.
TEST_F(CrashHandlerTest, ThreadsThatCannotStopLeaveTheReportWhole)
{
    constexpr int kStuck = 12;
    ProbeRun run = RunProbe(ZELVANE_CRASH_PROBE, m_home.Path(), "stuck=" + std::to_string(kStuck));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status << run.out;
    EXPECT_LT(run.seconds, 30.0);
    ASSERT_TRUE(WaitForFile(DataDir() / "crash.dmp"));
    const std::string text = ReadText(DataDir() / "crash.txt");
    Report r;
    ParseReport(text, r);
    ASSERT_FALSE(r.crashedStack.empty()) << text;
    EXPECT_NE(std::string::npos, r.crashedStack[0].find("!CrashWriteAt10+")) << text;
    int parked = 0, notSuspended = 0;
    for (const auto& thread : r.threads) {
        parked +=
            AnyContains(thread, "!ParkedThreadAlpha+") + AnyContains(thread, "!ParkedThreadBeta+");
        notSuspended += thread == std::vector<std::string>{"Failed to SuspendThread()"};
    }
    EXPECT_EQ(2, parked) << text;
    EXPECT_EQ(kStuck, notSuspended) << text;
}

TEST_F(CrashHandlerTest, ABreakpointPassesAndLeavesNothing)
{
    ProbeRun run = RunProbe(ZELVANE_CRASH_PROBE, m_home.Path(), "breakpoint");
    EXPECT_NE(std::string::npos, run.out.find("ready")) << run.out;
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTRAP) << run.status;
    EXPECT_TRUE(FilesIn(DataDir()).empty());
    EXPECT_TRUE(FilesIn(m_home.Path()) == std::vector<std::string>{"AppDataLow"} ||
                FilesIn(m_home.Path()).size() <= 2)
        << "no core file";
    for (const auto& e : fs::recursive_directory_iterator(m_home.Path()))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find("core")) << e.path();
}

TEST_F(CrashHandlerTest, UninstallingIsQuickAndWritesNothing)
{
    ProbeRun run = RunProbe(ZELVANE_CRASH_PROBE, m_home.Path(), "uninstall");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << run.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.out, m, std::regex("uninstall-ms=(\\d+)"))) << run.out;
    EXPECT_LT(std::stoi(m[1]), 1000);
    EXPECT_TRUE(FilesIn(DataDir()).empty());
}

// The notice, the report and the dump come from programs apart, started from what installation
// prepared: after a fault on a worker or on the window thread, after heap corruption (the C
// library aborting from inside free() with its arena's lock held, also with every thread on that
// one arena), after a fault while holding the dynamic loader's lock and after SIGBUS from a
// mapped file cut short, the notice is up within 5 s, the
// process is gone within 5 s, and the report and the dump hold the real frames. A script
// answers the notice with OK, which opens the data folder with a stand-in for the desktop's
// handler that records when.
TEST_F(CrashHandlerTest, AfterAnyFaultTheNoticeComesApartWithinFiveSecondsAndTheProcessEnds)
{
    const struct {
        const char* arg;
        const char* exception; // the report's exception line's start
        const char* frame;     // in the crashed thread's stack
        const char* env;       // more of the probe's environment, or null
    } rows[] = {
        {"worker", "Exception: C0000005 ACCESS_VIOLATION", "!CrashWriteAt10+", nullptr},
        {"window", "Exception: C0000005 ACCESS_VIOLATION", "!CrashWriteAt10+", nullptr},
        // The abort's forced fault.
        {"window-double-free", "Exception: C0000005 ACCESS_VIOLATION", "!CrashHandler_OnAbort+",
         nullptr},
        {"window-double-free", "Exception: C0000005 ACCESS_VIOLATION", "!CrashHandler_OnAbort+",
         "MALLOC_ARENA_MAX=1"},
        {"window-sigbus", "Exception: C0000006 IN_PAGE_ERROR", "!CrashTruncatedMapping+", nullptr},
        // The dynamic loader's lock held by the crashed thread.
        {"window-loader-lock", "Exception: C0000005 ACCESS_VIOLATION", "!CrashInModuleWalk",
         nullptr},
    };
    constexpr size_t kCount = sizeof rows / sizeof rows[0];
    TempDir homes[kCount];
    ProbeRun runs[kCount];
    // The stand-ins are all written before any probe starts: a probe started meanwhile would
    // inherit a script open for writing, which then cannot run (ETXTBSY).
    std::vector<std::string> tools;
    for (size_t k = 0; k < kCount; ++k) {
        tools.push_back((fs::path(homes[k].Path()) / "tools").string());
        fs::create_directories(tools.back());
        const fs::path opener = fs::path(tools.back()) / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\n{ date +%s%N; printf '%s\\n' \"$1\"; } > '"
                              << tools.back() << "/opened.tmp'\n/bin/mv '" << tools.back()
                              << "/opened.tmp' '" << tools.back() << "/opened'\n";
        fs::permissions(opener, fs::perms::owner_all);
    }
    std::vector<std::thread> workers;
    for (size_t k = 0; k < kCount; ++k)
        workers.emplace_back([&, k] {
            const char* path = std::getenv("PATH");
            std::vector<std::string> env = {"PATH=" + tools[k] + ":" +
                                                (path != nullptr ? path : ""),
                                            "ZELVANE_UI_SCRIPT=msgbox:press=ok"};
            if (rows[k].env != nullptr) env.push_back(rows[k].env);
            runs[k] = RunProbe(ZELVANE_CRASH_PROBE, homes[k].Path(), rows[k].arg, env);
        });
    for (std::thread& t : workers)
        t.join();
    for (size_t k = 0; k < kCount; ++k) {
        SCOPED_TRACE(std::string(rows[k].arg) + " " + (rows[k].env != nullptr ? rows[k].env : ""));
        const ProbeRun& run = runs[k];
        const fs::path home = homes[k].Path();
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1)
            << "status " << run.status << "\n"
            << run.out;
        std::smatch crashAt;
        ASSERT_TRUE(std::regex_search(run.out, crashAt, std::regex(R"(crash-at=(\d+))")))
            << run.out;
        const long long fault = std::stoll(crashAt[1]);
        const fs::path opened = home / "tools/opened";
        ASSERT_TRUE(WaitForFile(opened, 10));
        std::istringstream notice(ReadText(opened));
        std::string when, folder;
        std::getline(notice, when);
        std::getline(notice, folder);
        const double noticeSeconds = static_cast<double>(std::stoll(when) - fault) / 1e9;
        const double endSeconds = static_cast<double>(run.endedAt - fault) / 1e9;
        const fs::path data = home / "AppDataLow/PalisorPDF.Zozizuvi";
        ASSERT_TRUE(WaitForFile(data / "crash.dmp"));
        const double filesSeconds =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    fs::last_write_time(data / "crash.dmp").time_since_epoch())
                                    .count() -
                                (std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     fs::file_time_type::clock::now().time_since_epoch())
                                     .count() -
                                 (RealtimeNs() - fault))) /
            1e9;
        std::printf("[ notice ] %s%s%s: notice %.3f s, process gone %.3f s, dump written %.3f s "
                    "after the fault\n",
                    rows[k].arg, rows[k].env != nullptr ? " " : "",
                    rows[k].env != nullptr ? rows[k].env : "", noticeSeconds, endSeconds,
                    filesSeconds);
        EXPECT_LT(noticeSeconds, 5.0);
        EXPECT_LT(endSeconds, 5.0);
        EXPECT_EQ(data.string(), folder);
        Report r;
        ParseReport(ReadText(data / "crash.txt"), r);
        EXPECT_EQ(0u, r.exceptionLine.rfind(rows[k].exception, 0)) << r.exceptionLine;
        EXPECT_TRUE(AnyContains(r.crashedStack, rows[k].frame)) << ReadText(data / "crash.txt");
        EXPECT_TRUE(std::regex_search(ReadText(data / "crash.dmp"),
                                      std::regex(R"(\n  Frames:( [0-9A-F]{16}){3,})")));
    }
}

// Which program tells of the crash, and what it names: the notice program is given the files
// that were written and the viewer's language; an install without it falls back on the
// desktop's message program, with the text in that language (in English where the program draws
// with the X server's Latin-1 fonts). Without the program that writes the files, none is named. The
// platform's library is taken from a folder of the case's own, beside the programs apart the case
// gives it; each program records its arguments.
TEST_F(CrashHandlerTest, TheNoticeNamesTheWrittenFilesInTheViewersLanguage)
{
    const struct {
        const char* name;
        bool noticeProgram, reporter;
        bool xmessageOnly = false; // the only message program on the PATH
    } rows[] = {
        {"the notice program", true, true},
        {"the desktop's, for a missing notice program", false, true},
        {"the desktop's, with no files written", false, false},
        {"the X server's own, in English", false, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir home;
        const fs::path lib = fs::path(home.Path()) / "lib";
        const fs::path tools = fs::path(home.Path()) / "tools";
        fs::create_directories(lib);
        fs::create_directories(tools);
        for (const auto& e : fs::directory_iterator(ZELVANE_PLATFORM_DIR))
            if (e.path().extension() == ".so")
                fs::create_symlink(e.path(), lib / e.path().filename());
        if (row.reporter)
            fs::create_symlink(fs::path(ZELVANE_PLATFORM_DIR) / "zelvane-crashreport",
                               lib / "zelvane-crashreport");
        // Each stand-in writes its name and its arguments, one bracketed per line.
        const auto standIn = [&](const fs::path& program) {
            const std::string told = (tools / "told").string();
            std::ofstream(program)
                << "#!/bin/sh\n{ basename \"$0\"; for a in \"$@\"; do "
                   "printf '[%s]\\n' \"$a\"; done; } > '"
                << told << ".tmp'\n/bin/mv '" << told << ".tmp' '" << told << "'\n";
            fs::permissions(program, fs::perms::owner_all);
        };
        if (row.noticeProgram) standIn(lib / "zelvane-crashnotice");
        if (!row.xmessageOnly) standIn(tools / "zenity");
        standIn(tools / "xmessage");
        // Only the stand-ins' folder, with what they run, where no other message program may be
        // found.
        const char* path = std::getenv("PATH");
        std::string searched = tools.string() + ":" + (path != nullptr ? path : "");
        if (row.xmessageOnly) {
            fs::create_symlink("/usr/bin/basename", tools / "basename");
            searched = tools.string();
        }
        ProbeRun run = RunProbe(ZELVANE_CRASH_PROBE, home.Path(), "write10",
                                {"PATH=" + searched, "LD_LIBRARY_PATH=" + lib.string(),
                                 "ZELVANE_UI_SCRIPT=msgbox:press=ok", "ZELVANE_PROBE_LANGUAGE=cn"});
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status << run.out;
        ASSERT_TRUE(WaitForFile(tools / "told", 10));
        const fs::path data = fs::path(home.Path()) / "AppDataLow/PalisorPDF.Zozizuvi";
        const std::string report = row.reporter ? (data / "crash.txt").string() : "";
        const std::string dump = row.reporter ? (data / "crash.dmp").string() : "";
        std::string expected;
        if (row.noticeProgram) {
            expected = "zelvane-crashnotice\n[" + report + "]\n[" + dump + "]\n[cn]\n";
        } else {
            const int language = row.xmessageOnly ? 0 : 1;
            std::string body = TranslationIn(language, "The log file path:\n%s\n%s");
            body.replace(body.find("%s"), 2, report);
            body.replace(body.find("%s"), 2, dump);
            const std::string caption = TranslationIn(language, "PalisorPDF detected a crash");
            expected = row.xmessageOnly ? "xmessage\n[-center]\n[-buttons]\n[OK:0]\n[-title]\n[" +
                                              caption + "]\n[" + body + "]\n"
                                        : "zenity\n[--error]\n[--no-markup]\n[--title=" + caption +
                                              "]\n[--text=" + body + "]\n";
        }
        EXPECT_EQ(expected, ReadText(tools / "told"));
        const std::vector<std::string> files =
            row.reporter ? std::vector<std::string>{"crash.dmp", "crash.txt"}
                         : std::vector<std::string>{};
        EXPECT_EQ(files, FilesIn(data));
    }
}

// The notice itself: with DiskAccess a box with the error caption, whose OK opens the dump's
// folder with the desktop's handler (a stand-in here); without DiskAccess nothing at all.
TEST_F(CrashHandlerTest, TheNoticeShowsOnlyWithDiskAccessAndOkOpensTheFolder)
{
    const std::string tools = MakeOpener(m_home.Path());
    const fs::path opened = fs::path(tools) / "opened";
    ScopedSetting path("PATH", tools.c_str());
    std::u16string caption;
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {InspectDialog([&](HWND box) {
                                                       WCHAR buf[256] = {};
                                                       GetWindowTextW(box, buf, 256);
                                                       caption = buf;
                                                   }),
                                                   PressButton(IDOK)});
    uint32_t saved = gPolicyRestrictions;
    gPolicyRestrictions = Perm_DiskAccess;
    EXPECT_TRUE(CrashNoticeIsAnswered());
    ShowCrashNotice(u"/data/app/crash.txt", u"/data/app/crash.dmp");
    EXPECT_EQ(u"PalisorPDF detected a crash", caption);
    for (int i = 0; i < 1200 && !fs::exists(opened); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ("/data/app", ReadText(opened));
    // Without disk access nothing is shown: the queued answer stays unused.
    gPolicyRestrictions = Perm_All & ~static_cast<uint32_t>(Perm_DiskAccess);
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {CloseDialog()});
    ShowCrashNotice(u"/data/app/crash.txt", u"/data/app/crash.dmp");
    EXPECT_EQ(1u, GetQueuedAutomationAnswerCount());
    ClearAutomationAnswers();
    gPolicyRestrictions = saved;
}

} // namespace
