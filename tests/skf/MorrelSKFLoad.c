/* The smart-key library as a C program meets it: loaded with dlopen, every export of its list
 * found by name, and a caller blocked in SKF_WaitForDevEvent told of a key that another
 * process (zelvane-ukey) plugs in and pulls out, then released by a cancel.
 *
 * Then the program runs itself ten times as a caller that connects the plugged-in key and returns
 * from main without disconnecting it or unloading the library: each run must exit with 0.
 *
 * usage: MorrelSKFLoad LIBRARY EXPORT-LIST ZELVANE-UKEY
 *        MorrelSKFLoad --connect-and-return LIBRARY (the run above)
 * Exit status 0 when every check holds; each failed check is printed. */
#define _GNU_SOURCE
#include "../support/CProgramChecks.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <ftw.h>
#include <pthread.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

/* Fontconfig keeps a live pattern's arrays as offsets, which the leak checker cannot follow;
 * the library's hidden dialog sets up its font. */
const char* __lsan_default_suppressions(void)
{
    return "leak:libfontconfig.so\n";
}

typedef uint32_t ULONG; /* 32 bits, as in the interface */
typedef ULONG (*WaitForDevEventFn)(char* szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
typedef ULONG (*CancelWaitForDevEventFn)(void);
typedef ULONG (*EnumDevFn)(int bPresent, char* szNameList, ULONG* pulSize);
typedef ULONG (*ConnectDevFn)(char* szName, void** phDev);

enum {
    SAR_OK = 0,
    SAR_FAIL = 0x0A000001,
    SAR_INVALIDPARAMERR = 0x0A000006,
    NAME_BUFFER = 260,
    TIMEOUT_MS = 15000
};
static const char kSerial[] = "SN-C-0001";
static const char kKeyName[] = "\\\\?\\zukey#SN-C-0001#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";

static WaitForDevEventFn g_wait;
static void* g_device; /* the connected caller's device, kept to the end as a caller keeps it */

struct Waiter {
    pthread_t thread;
    pid_t tid;
    int done;
    ULONG rv;
    ULONG event;
    ULONG length;
    char name[NAME_BUFFER];
};

static void* WaitThread(void* arg)
{
    struct Waiter* w = arg;
    __atomic_store_n(&w->tid, gettid(), __ATOMIC_SEQ_CST);
    w->rv = g_wait(w->name, &w->length, &w->event);
    __atomic_store_n(&w->done, 1, __ATOMIC_SEQ_CST);
    return NULL;
}

static void StartWaiter(struct Waiter* w)
{
    memset(w, 0, sizeof *w);
    w->event = 99;
    w->length = sizeof w->name;
    pthread_create(&w->thread, NULL, WaitThread, w);
}

static void SleepMs(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Joins the waiter when it returns within the time-out; 0 when it did not. */
static int JoinWaiter(struct Waiter* w)
{
    for (long waited = 0; !__atomic_load_n(&w->done, __ATOMIC_SEQ_CST); waited += 10) {
        if (waited > TIMEOUT_MS) return 0;
        SleepMs(10);
    }
    pthread_join(w->thread, NULL);
    return 1;
}

/* The waiter sleeps (in its wait, this test's only blocking point after the watch started). */
static int WaiterBlocked(struct Waiter* w)
{
    for (long waited = 0; waited <= TIMEOUT_MS; waited += 10) {
        pid_t tid = __atomic_load_n(&w->tid, __ATOMIC_SEQ_CST);
        if (tid != 0) {
            char path[64], stat[512] = "";
            snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
            FILE* f = fopen(path, "r");
            if (f != NULL) {
                size_t n = fread(stat, 1, sizeof stat - 1, f);
                stat[n] = '\0';
                fclose(f);
            }
            const char* state = strrchr(stat, ')');
            if (state != NULL && state[1] == ' ' && state[2] == 'S') {
                SleepMs(50);
                return 1;
            }
        }
        SleepMs(10);
    }
    return 0;
}

/* The exit status of a program run to its end; -1 when it did not start or was killed. */
static int RunProgram(const char* program, char** argv)
{
    pid_t pid;
    if (posix_spawn(&pid, program, NULL, NULL, argv, environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static int RunTool(const char* tool, const char* command)
{
    char* argv[] = {(char*)tool, (char*)command, (char*)kSerial, NULL};
    return RunProgram(tool, argv);
}

/* A caller that connects the key and leaves: the library is still loaded and the device still
 * connected when the process ends, so the library's unload closes the device at exit. */
static int ConnectAndReturn(const char* library)
{
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) return 2;
    EnumDevFn enumDev = (EnumDevFn)dlsym(handle, "SKF_EnumDev");
    ConnectDevFn connect = (ConnectDevFn)dlsym(handle, "SKF_ConnectDev");
    if (enumDev == NULL || connect == NULL) return 3;
    char names[1024] = "";
    ULONG size = sizeof names;
    if (enumDev(1, names, &size) != SAR_OK || names[0] == '\0') return 4;
    if (connect(names, &g_device) != SAR_OK || g_device == NULL) return 5;
    return 0;
}

/* Some hourly log file holds the text. */
static int LogHas(const char* folder, const char* text)
{
    int found = 0;
    DIR* dir = opendir(folder);
    if (dir == NULL) return 0;
    struct dirent* entry;
    while (!found && (entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] == '.') continue;
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
        FILE* f = fopen(path, "r");
        if (f == NULL) continue;
        char line[4096];
        while (!found && fgets(line, sizeof line, f) != NULL)
            found = strstr(line, text) != NULL;
        fclose(f);
    }
    closedir(dir);
    return found;
}

static int CopyFile(const char* from, const char* to)
{
    FILE* in = fopen(from, "rb");
    FILE* out = fopen(to, "wb");
    int ok = in != NULL && out != NULL;
    char buffer[65536];
    size_t n;
    while (ok && (n = fread(buffer, 1, sizeof buffer, in)) > 0)
        ok = fwrite(buffer, 1, n, out) == n;
    if (in != NULL) fclose(in);
    if (out != NULL && fclose(out) != 0) ok = 0;
    return ok;
}

/* A copy of the library with the device library beside it and a config.ini that sets the log
 * to errors only: a refused wait logs its error line but not its debug lines. */
static void CheckConfiguredLevel(const char* library, const char* home, const char* logs)
{
    char folder[4096], path[4096], device[4096];
    snprintf(folder, sizeof folder, "%s/lib", home);
    mkdir(folder, 0700);
    snprintf(path, sizeof path, "%s/MorrelSKF.so", folder);
    CHECK(CopyFile(library, path));
    snprintf(device, sizeof device, "%s", library);
    char* slash = strrchr(device, '/');
    if (slash != NULL)
        snprintf(slash + 1, sizeof device - (size_t)(slash + 1 - device), "%s", "VELM_WEXO_LIB.so");
    char copy[4096];
    snprintf(copy, sizeof copy, "%s/VELM_WEXO_LIB.so", folder);
    CHECK(CopyFile(device, copy));
    snprintf(copy, sizeof copy, "%s/config.ini", folder);
    FILE* ini = fopen(copy, "w");
    CHECK(ini != NULL);
    if (ini != NULL) {
        fputs("; written by the load test\n[EXE_CONFIG]\nLogLevel=1\n", ini);
        fclose(ini);
    }
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    CHECK(handle != NULL);
    if (handle == NULL) return;
    WaitForDevEventFn wait = (WaitForDevEventFn)dlsym(handle, "SKF_WaitForDevEvent");
    CHECK(wait != NULL);
    ULONG length = 0, event = 0;
    if (wait != NULL) CHECK(wait(NULL, &length, &event) == SAR_INVALIDPARAMERR);
    CHECK(dlclose(handle) == 0);
    CHECK(LogHas(logs, "[ERROR] WEXO_GM "));
    CHECK(LogHas(logs, "Null Pointer: szDevName"));
    CHECK(!LogHas(logs, "SKF_WaitForDevEvent start..."));
}

/* The copy loaded again where the device library cannot be found: the line the load logs names
 * it, although the library logs before its own static objects were made. */
static void CheckMissingDeviceLibrary(const char* home, const char* logs)
{
    char path[4096], missing[4096];
    snprintf(path, sizeof path, "%s/lib/MorrelSKF.so", home);
    snprintf(missing, sizeof missing, "%s/lib/missing.so", home);
    setenv("ZELVANE_UKEY_LIBRARY", missing, 1);
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    CHECK(handle != NULL);
    if (handle != NULL) CHECK(dlclose(handle) == 0);
    unsetenv("ZELVANE_UKEY_LIBRARY");
    CHECK(LogHas(logs, "[VELM_WEXO_LIB.so]"));
    CHECK(!LogHas(logs, "(null)"));
}

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--connect-and-return") == 0) return ConnectAndReturn(argv[2]);
    if (argc != 4) {
        fprintf(stderr, "usage: %s LIBRARY EXPORT-LIST ZELVANE-UKEY\n", argv[0]);
        return 2;
    }
    char home[] = "/tmp/zelvane-skf-load-XXXXXX";
    if (mkdtemp(home) == NULL) return 2;
    char logs[sizeof home + 16];
    snprintf(logs, sizeof logs, "%s/morrelsoft", home);
    mkdir(logs, 0700);
    setenv("ZELVANE_HOME", home, 1);
    setenv("ZELVANE_UKEY_ADMIN_PIN", "40917362", 1);
    setenv("ZELVANE_UKEY_USER_PIN", "731946", 1);
    CHECK(RunTool(argv[3], "create") == 0);

    CheckConfiguredLevel(argv[1], home, logs);
    CheckMissingDeviceLibrary(home, logs);

    /* The library as built, without a config.ini: every line is written. */
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    FILE* list = fopen(argv[2], "r");
    CHECK(list != NULL);
    char line[256];
    int exports = 0;
    while (list != NULL && fgets(line, sizeof line, list) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0' || line[0] == '#') continue;
        ++exports;
        if (dlsym(library, line) == NULL) {
            fprintf(stderr, "missing export %s\n", line);
            ++g_failures;
        }
    }
    if (list != NULL) fclose(list);
    CHECK(exports >= 2);
    /* The library's own code stays inside it (WriteLog(int, const char*, ...)). */
    CHECK(dlsym(library, "_Z8WriteLogiPKcz") == NULL);

    g_wait = (WaitForDevEventFn)dlsym(library, "SKF_WaitForDevEvent");
    CancelWaitForDevEventFn cancel =
        (CancelWaitForDevEventFn)dlsym(library, "SKF_CancelWaitForDevEvent");
    if (g_wait == NULL || cancel == NULL) return 1;

    /* A wait without somewhere to put its answer is refused before it starts anything. */
    ULONG length = 0, event = 0;
    char name[NAME_BUFFER];
    CHECK(g_wait(NULL, &length, &event) == SAR_INVALIDPARAMERR);
    CHECK(g_wait(name, NULL, &event) == SAR_INVALIDPARAMERR);
    CHECK(g_wait(name, &length, NULL) == SAR_INVALIDPARAMERR);

    /* Plugged in by another process while the caller waits. */
    struct Waiter w;
    StartWaiter(&w);
    int started = 0;
    for (long waited = 0; !started && waited <= TIMEOUT_MS; waited += 10) {
        started = LogHas(logs, "UKeyIOUtils watch started");
        if (!started) SleepMs(10);
    }
    CHECK(started);
    CHECK(RunTool(argv[3], "insert") == 0);
    CHECK(JoinWaiter(&w));
    CHECK(w.rv == SAR_OK);
    CHECK(w.event == 1);
    CHECK(strcmp(w.name, kKeyName) == 0);
    CHECK(w.length == strlen(kKeyName));

    /* Pulled out. */
    StartWaiter(&w);
    CHECK(RunTool(argv[3], "remove") == 0);
    CHECK(JoinWaiter(&w));
    CHECK(w.rv == SAR_OK);
    CHECK(w.event == 2);
    CHECK(strcmp(w.name, kKeyName) == 0);

    /* Cancelled while it waits; later waits fail at once. */
    StartWaiter(&w);
    CHECK(WaiterBlocked(&w));
    CHECK(cancel() == SAR_OK);
    CHECK(JoinWaiter(&w));
    CHECK(w.rv == SAR_OK);
    CHECK(w.event == 0);
    StartWaiter(&w);
    CHECK(JoinWaiter(&w));
    CHECK(w.rv == SAR_FAIL);
    CHECK(cancel() == SAR_OK);

    /* Unloading ends the watch thread before the code goes. */
    CHECK(dlclose(library) == 0);
    CHECK(LogHas(logs, "[DEBUG] WEXO_GM "));
    CHECK(LogHas(logs, "SKF_WaitForDevEvent start..."));
    CHECK(LogHas(logs, "Dev_WaitForEvent err[0xffffffff]"));
    CHECK(LogHas(logs, "Null Pointer: pulEvent"));

    /* Ten callers that end with the key still connected. */
    CHECK(RunTool(argv[3], "insert") == 0);
    for (int run = 0; run < 10; ++run) {
        char* self[] = {(char*)"/proc/self/exe", (char*)"--connect-and-return", argv[1], NULL};
        int status = RunProgram("/proc/self/exe", self);
        if (status != 0)
            fprintf(stderr, "run %d of the connected caller: status %d\n", run, status);
        CHECK(status == 0);
    }
    CHECK(RunTool(argv[3], "remove") == 0);
    RemoveTree(home);
    if (g_failures == 0) printf("all checks passed\n");
    return g_failures == 0 ? 0 : 1;
}
