// A library preloaded into the viewer that overflows a stack once the file named by
// ZELVANE_FAULT_TRIGGER exists, on the thread ZELVANE_FAULT_THREAD names:
//   early-thread a thread this library started when it was loaded, before the viewer ran
//   std-thread   a thread of the C++ library's, started by this library
//   pthread      a thread this library starts with pthread_create
//   glib-thread  a thread GLib starts for this library (g_thread_new)
//   toolkit      the display toolkit's thread: its main loop runs the recursion
//   render       the viewer's render thread, once idle: a signal makes it recurse on its own stack
// Without both settings it does nothing.
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <glib.h>
#include <iterator>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>

#define FAULT_CODE __attribute__((noinline, no_sanitize("address", "undefined")))

namespace {

// Volatile, so the compiler cannot tell the recursion never ends.
volatile int g_depthLimit = INT_MAX;

FAULT_CODE int Recurse(volatile char* previous, int depth)
{
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    if (previous != nullptr) frame[1] = previous[0];
    if (depth >= g_depthLimit) return frame[0];
    return Recurse(frame, depth + 1) + frame[2];
}

void* Overflow(void*)
{
    g_depthLimit = Recurse(nullptr, 0);
    return nullptr;
}

gboolean OverflowFromMainLoop(gpointer)
{
    Overflow(nullptr);
    return G_SOURCE_REMOVE;
}

void OnOverflowSignal(int)
{
    Overflow(nullptr);
}

// The thread of this process with that name; 0 when none has it.
pid_t ThreadNamed(const std::string& name)
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    pid_t found = 0;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::string comm;
        std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), comm);
        if (comm == name) {
            found = static_cast<pid_t>(std::atoi(e->d_name));
            break;
        }
    }
    closedir(tasks);
    return found;
}

// The thread's CPU time so far, in clock ticks; -1 when it cannot be read.
long ThreadTicks(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the name, which may hold spaces and ends at the last ')': state is the
    // first of them, utime and stime the 12th and 13th.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    long ticks = 0;
    size_t at = end + 1;
    for (int field = 1; field <= 13; ++field) {
        at = stat.find_first_not_of(' ', at);
        if (at == std::string::npos) return -1;
        const size_t next = stat.find(' ', at);
        if (field >= 12) ticks += std::atol(stat.substr(at, next - at).c_str());
        at = next;
    }
    return ticks;
}

// Waits until the thread has used no CPU for a while: a thread that has finished its work and
// waits for more holds none of the locks (the allocator's, say) the crash report needs.
void WaitUntilIdle(pid_t tid)
{
    long last = ThreadTicks(tid);
    for (int quiet = 0, tries = 0; quiet < 3 && tries < 300; ++tries) {
        usleep(100000);
        const long now = ThreadTicks(tid);
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
}

void Fault(const std::string& kind)
{
    if (kind == "early-thread") {
        Overflow(nullptr);
    } else if (kind == "std-thread") {
        std::thread([] { Overflow(nullptr); }).detach();
    } else if (kind == "pthread") {
        pthread_t thread{};
        pthread_create(&thread, nullptr, Overflow, nullptr);
    } else if (kind == "glib-thread") {
        g_thread_unref(g_thread_new("fault", Overflow, nullptr));
    } else if (kind == "toolkit") {
        g_idle_add(OverflowFromMainLoop, nullptr);
    } else if (kind == "render") {
        // Not on the signal stack: the handler recurses on the stack of the thread it runs on.
        struct sigaction action {};
        action.sa_handler = OnOverflowSignal;
        sigaction(SIGUSR2, &action, nullptr);
        pid_t render = 0;
        while ((render = ThreadNamed("render")) == 0)
            usleep(20000);
        WaitUntilIdle(render);
        syscall(SYS_tgkill, getpid(), render, SIGUSR2);
    }
}

// Runs on the thread started when the library was loaded.
void* WaitForTrigger(void* p)
{
    const std::unique_ptr<std::pair<std::string, std::string>> settings(
        static_cast<std::pair<std::string, std::string>*>(p));
    struct stat st {};
    while (stat(settings->second.c_str(), &st) != 0)
        usleep(20000);
    Fault(settings->first);
    return nullptr;
}

__attribute__((constructor)) void Start()
{
    const char* kind = std::getenv("ZELVANE_FAULT_THREAD");
    const char* trigger = std::getenv("ZELVANE_FAULT_TRIGGER");
    if (kind == nullptr || trigger == nullptr) return;
    auto* settings = new std::pair<std::string, std::string>(kind, trigger);
    // The programs this one starts (the desktop's opener) are left alone.
    for (const char* name : {"ZELVANE_FAULT_THREAD", "ZELVANE_FAULT_TRIGGER", "LD_PRELOAD"})
        unsetenv(name);
    pthread_t waiter{};
    if (pthread_create(&waiter, nullptr, WaitForTrigger, settings) == 0)
        pthread_detach(waiter);
    else
        delete settings;
}

} // namespace
