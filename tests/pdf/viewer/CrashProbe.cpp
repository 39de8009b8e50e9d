// The crash handler's probe: installs the handler as the viewer does, plants a random marker on
// its heap and on its stack, parks two threads, then crashes as its first argument asks.
// Prints "marker=<hex>" and "ready" on standard output before it crashes.
#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/viewer/CrashHandler.h"
#include "platform/core/StringConv.h"
#include "platform/registry/Registry.h"
#include "platform/sync/Threads.h"
#include "platform/ui/WinUser.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <exception>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#define PROBE_CRASH __attribute__((noinline, no_sanitize("address", "undefined")))

namespace {

std::atomic<int> g_parked{0};
std::atomic<bool> g_go{false};
HANDLE g_never = nullptr;

void SetInstallLocation()
{
    char exe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    std::string dir(exe, static_cast<size_t>(n));
    dir.resize(dir.rfind('/'));
    std::u16string value = Utf8ToUtf16String(dir);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER,
                        u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                        u"PalisorPDF.Zozizuvi",
                        0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExW(key, u"InstallLocation", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

} // namespace

DWORD ParkedThreadAlpha(LPVOID)
{
    pthread_setname_np(pthread_self(), "probe-alpha");
    ++g_parked;
    WaitForSingleObject(g_never, INFINITE);
    return 0;
}

DWORD ParkedThreadBeta(LPVOID)
{
    pthread_setname_np(pthread_self(), "probe-beta");
    ++g_parked;
    WaitForSingleObject(g_never, INFINITE);
    return 0;
}

// A thread that cannot stop for a tracer: it waits in vfork, uninterruptibly, for a child that
// waits in turn for the end of the lifeline (the process's end) and then ends.
std::atomic<int> g_stuck{0};
std::atomic<pid_t> g_stuckIds[64];
void StuckInVfork(int lifelineRead, int lifelineWrite)
{
    g_stuckIds[g_stuck++].store(static_cast<pid_t>(syscall(SYS_gettid)));
    if (vfork() == 0) {
        close(lifelineWrite);
        char c = 0;
        (void)!read(lifelineRead, &c, 1);
        _exit(0);
    }
}

// Whether the thread waits in the kernel without being woken by signals (state D).
bool WaitsUninterruptibly(pid_t tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* state = read ? std::strrchr(line, ')') : nullptr;
    return state != nullptr && state[1] == ' ' && state[2] == 'D';
}

PROBE_CRASH void CrashWriteAt10()
{
    *reinterpret_cast<volatile int*>(0x10) = 1;
}

PROBE_CRASH int CrashReadNull()
{
    return *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(0));
}

PROBE_CRASH void CrashCallNull()
{
    void (*volatile fn)() = nullptr;
    fn();
    // Not a tail call: an optimised build would jump instead, and this frame would be gone.
    asm volatile("" ::: "memory");
}

PROBE_CRASH int CrashDivideByZero()
{
    volatile int a = 7, b = 0;
    return a / b;
}

PROBE_CRASH void CrashTrap()
{
    __builtin_trap();
}

PROBE_CRASH void CrashBreakpoint()
{
    __asm__ volatile("int3");
}

// Volatile, so the compiler cannot tell the recursion never ends. A plain read: an atomic's load
// is library code inlined into the frame, and the overflow then faults now and then on one of its
// lines (where the stack's random start puts the guard page), not on this file's.
volatile int g_depthLimit = INT32_MAX;

// Recursion without end (the limit is never reached).
PROBE_CRASH int CrashRecurse(volatile char* previous, int depth)
{
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    if (previous != nullptr) frame[1] = previous[0];
    if (depth >= g_depthLimit) return frame[0];
    return CrashRecurse(frame, depth + 1) + frame[2];
}

// When the fault comes (CLOCK_REALTIME, nanoseconds), for the time the notice takes.
void AnnounceCrash()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::printf("crash-at=%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
}

// A block freed twice, of a size the C library's allocator checks while it holds its arena's
// lock: it aborts from inside free() with the lock held. Through the C library's own functions,
// so that a sanitizer's allocator does not take the double free for one of its reports.
PROBE_CRASH void CrashDoubleFree()
{
    void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    auto* cMalloc = reinterpret_cast<void* (*)(size_t)>(dlsym(libc, "malloc"));
    auto* cFree = reinterpret_cast<void (*)(void*)>(dlsym(libc, "free"));
    void* volatile keep = cMalloc(64);
    void* volatile block = cMalloc(4096);
    void* volatile after = cMalloc(64);
    cFree(block);
    cFree(block);
    (void)keep;
    (void)after;
}

// A fault inside the dynamic loader's walk of the modules, whose lock the crashed thread then
// holds: anything of the crashed process that lists its modules would wait for it for good.
PROBE_CRASH void CrashInModuleWalk()
{
    dl_iterate_phdr(
        [](dl_phdr_info*, size_t, void*) -> int {
            CrashWriteAt10();
            return 1;
        },
        nullptr);
}

// A read from a mapped file that was cut short beneath the mapping (a font file replaced while
// it is drawn from): SIGBUS.
PROBE_CRASH int CrashTruncatedMapping()
{
    const std::string path = std::string(std::getenv("ZELVANE_HOME")) + "/truncated.ttf";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 65536) != 0) return -1;
    auto* mapped = static_cast<volatile char*>(mmap(nullptr, 65536, PROT_READ, MAP_SHARED, fd, 0));
    if (ftruncate(fd, 0) != 0) return -1;
    close(fd);
    return mapped[32768];
}

// The window thread: a window of its own and its message loop; a message asks for the crash.
constexpr UINT kCrashMessage = WM_APP + 1;
std::atomic<HWND> g_window{nullptr};
std::string g_windowCrash;

LRESULT ProbeWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == kCrashMessage) {
        AnnounceCrash();
        if (g_windowCrash == "window") CrashWriteAt10();
        if (g_windowCrash == "window-double-free") CrashDoubleFree();
        if (g_windowCrash == "window-loader-lock") CrashInModuleWalk();
        if (g_windowCrash == "window-sigbus") std::printf("%d\n", CrashTruncatedMapping());
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

DWORD WindowThread(LPVOID)
{
    pthread_setname_np(pthread_self(), "probe-window");
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ProbeWindowProc;
    wc.lpszClassName = u"CrashProbeWindow";
    RegisterClassExW(&wc);
    g_window = CreateWindowExW(0, u"CrashProbeWindow", u"crash probe", WS_OVERLAPPEDWINDOW, 0, 0,
                               200, 100, nullptr, nullptr, nullptr, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    return 0;
}

// A fault signal sent to the thread, not raised by its instruction.
PROBE_CRASH void CrashSentSignal()
{
    std::printf("pid=%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), SIGSEGV);
}

PROBE_CRASH DWORD CrashingWorker(LPVOID)
{
    while (!g_go.load()) {
    }
    AnnounceCrash();
    CrashWriteAt10();
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    const std::string what = argv[1];
    SetInstallLocation();
    gPolicyRestrictions = GetPolicies(false);
    g_never = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    // The marker, on the heap and on the stack; neither may reach a file.
    char stackMarker[64] = {};
    FILE* random = std::fopen("/dev/urandom", "rb");
    unsigned char bytes[16] = {};
    if (random == nullptr || std::fread(bytes, 1, sizeof bytes, random) != sizeof bytes) return 2;
    std::fclose(random);
    for (size_t i = 0; i < sizeof bytes; ++i)
        std::snprintf(stackMarker + 2 * i, 3, "%02x", bytes[i]);
    char* volatile heapMarker = strdup(stackMarker);
    std::printf("marker=%s\n", heapMarker);

    // The viewer's chosen language, which its crash notice speaks.
    if (const char* language = std::getenv("ZELVANE_PROBE_LANGUAGE"))
        SetTranslationsLanguage(language);
    DebugLogF("probe: %s", "the last line of the debug log");
    WCHAR* dump = GetAppDataPath(u"crash.dmp");
    std::string symbols = std::string(std::getenv("ZELVANE_HOME")) + "/symbols";
    std::u16string symDir = Utf8ToUtf16String(symbols);
    CrashHandler_Install(dump, symDir.c_str());

    if (what == "uninstall" || what == "reinstall") {
        auto start = std::chrono::steady_clock::now();
        CrashHandler_Uninstall();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        std::printf("uninstall-ms=%lld\n", static_cast<long long>(ms));
        if (what == "uninstall") {
            std::fflush(stdout);
            std::free(dump);
            std::free(heapMarker);
            CloseHandle(g_never);
            return 0;
        }
        CrashHandler_Install(dump, symDir.c_str());
    }

    CreateThread(nullptr, 0, ParkedThreadAlpha, nullptr, 0, nullptr);
    CreateThread(nullptr, 0, ParkedThreadBeta, nullptr, 0, nullptr);
    while (g_parked.load() < 2)
        usleep(1000);
    std::printf("ready %s\n", stackMarker);
    std::fflush(stdout);

    if (what == "write10" || what == "reinstall") CrashWriteAt10();
    if (what.rfind("stuck=", 0) == 0) {
        int lifeline[2];
        if (pipe(lifeline) != 0) return 2;
        const int count = std::min(std::atoi(what.c_str() + 6), 64);
        for (int i = 0; i < count; ++i)
            std::thread(StuckInVfork, lifeline[0], lifeline[1]).detach();
        while (g_stuck.load() < count)
            usleep(1000);
        // Each into its vfork.
        for (int i = 0; i < count; ++i)
            for (int tries = 0; tries < 10000 && !WaitsUninterruptibly(g_stuckIds[i].load());
                 ++tries)
                usleep(1000);
        CrashWriteAt10();
    }
    if (what == "readnull") std::printf("%d\n", CrashReadNull());
    if (what == "callnull") CrashCallNull();
    if (what == "divzero") std::printf("%d\n", CrashDivideByZero());
    if (what == "trap") CrashTrap();
    if (what == "double-free") CrashDoubleFree();
    if (what == "sent") CrashSentSignal();
    if (what == "breakpoint") CrashBreakpoint();
    if (what == "abort") std::abort();
    if (what == "terminate") std::terminate();
    if (what == "overflow") std::printf("%d\n", CrashRecurse(nullptr, 0));
    // The same on threads the layer did not start: one of the C++ library's, and one a
    // library makes for itself.
    if (what == "overflow-std-thread")
        std::thread([] { std::printf("%d\n", CrashRecurse(nullptr, 0)); }).join();
    if (what == "overflow-pthread") {
        pthread_t thread{};
        pthread_create(
            &thread, nullptr,
            [](void*) -> void* {
                std::printf("%d\n", CrashRecurse(nullptr, 0));
                return nullptr;
            },
            nullptr);
        pthread_join(thread, nullptr);
    }
    // SIGABRT sent by another process, as kill sends it.
    if (what == "sent-abort") {
        int go[2];
        if (pipe(go) != 0) return 2;
        const pid_t sender = fork();
        if (sender == 0) {
            char c = 0;
            if (read(go[0], &c, 1) == 1) kill(getppid(), SIGABRT);
            _exit(0);
        }
        std::printf("sender=%d\n", static_cast<int>(sender));
        std::fflush(stdout);
        (void)!write(go[1], "x", 1);
        for (;;)
            pause();
    }
    if (what.rfind("window", 0) == 0) {
        g_windowCrash = what;
        CreateThread(nullptr, 0, WindowThread, nullptr, 0, nullptr);
        while (g_window.load() == nullptr)
            usleep(1000);
        PostMessageW(g_window.load(), kCrashMessage, 0, 0);
        for (;;)
            pause();
    }
    if (what == "worker" || what == "two") {
        CreateThread(nullptr, 0, CrashingWorker, nullptr, 0, nullptr);
        if (what == "two") CreateThread(nullptr, 0, CrashingWorker, nullptr, 0, nullptr);
        usleep(20000);
        g_go.store(true);
        for (;;)
            pause();
    }
    return 3;
}
