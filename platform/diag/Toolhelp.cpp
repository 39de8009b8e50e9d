// Process snapshots, the loaded modules, memory queries, and the suspension of other threads by
// a real-time signal. Nothing here allocates from the C heap: a crash reporter calls it while
// the crashed thread may hold malloc's lock.
#include "platform/core/WinFile.h"
#include "platform/diag/Diag.h"
#include "platform/diag/DiagInternal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/futex.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

// ---- Handles ----------------------------------------------------------------------------------

constexpr size_t kMaxHandles = 256;
// A slot is empty while handle is null. kind says what a taken slot holds, so one table serves
// snapshots and threads, and a lookup must match both fields.
struct TrackedHandle {
    std::atomic<void*> handle;
    std::atomic<uint32_t> kind;
};
TrackedHandle g_handles[kMaxHandles];

bool CloseDiagHandle(HANDLE hObject);

// TrackHandle calls this before it records anything, so the closer is registered before the first
// handle reaches a caller.
void RegisterCloserOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { RegisterHandleCloser(CloseDiagHandle); });
}

// ---- Memory ------------------------------------------------------------------------------------

std::atomic<int> g_probeWrite{-1};
// The read end, published after g_probeWrite. Both ends stay open for later probes once they are
// made.
std::atomic<int> g_probeRead{-1};

// The fallback where process_vm_readv is refused: the kernel copies through a pipe and answers
// EFAULT for a bad address instead of a signal.
bool ReadThroughPipe(uintptr_t address, void* buffer, size_t n)
{
    // The pipe is made on first use. Of two threads racing here, the one whose exchange fails
    // closes its own pair and uses the winner's. O_NONBLOCK makes a full or empty pipe an error
    // instead of a hang.
    if (g_probeWrite.load() < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        int expected = -1;
        if (!g_probeWrite.compare_exchange_strong(expected, fds[1])) {
            close(fds[0]);
            close(fds[1]);
        } else {
            g_probeRead.store(fds[0]);
        }
    }
    // One reader at a time: all share the pipe, and interleaved writes and reads would hand one
    // thread the bytes of another.
    static std::atomic_flag busy = ATOMIC_FLAG_INIT;
    while (busy.test_and_set(std::memory_order_acquire)) {
    }
    bool ok = true;
    auto* out = static_cast<char*>(buffer);
    // Each piece is drained before the next is written, so the pipe never has to hold more than
    // 4096 bytes. A request for 10000 bytes goes as 4096, 4096 and 1808. When a later piece fails,
    // the buffer already holds the earlier ones.
    for (size_t done = 0; ok && done < n;) {
        size_t part = std::min<size_t>(n - done, 4096);
        ssize_t w = write(g_probeWrite.load(), reinterpret_cast<const void*>(address + done), part);
        if (w <= 0) {
            ok = false;
            break;
        }
        // Reads back exactly what the write accepted, which may be less than part; the loop then
        // goes on from there.
        ssize_t r = read(g_probeRead.load(), out + done, static_cast<size_t>(w));
        ok = r == w;
        done += static_cast<size_t>(w);
    }
    busy.clear(std::memory_order_release);
    return ok;
}

// ---- Snapshots ---------------------------------------------------------------------------------

constexpr size_t kMaxModules = 1024;
constexpr size_t kMaxThreads = 4096;
// Lives in its own anonymous mapping, so counts, cursors and strings start as zero. The lists are
// filled once, at creation; afterwards only the cursors move, one for each list, so a walk of the
// modules doesn't disturb a walk of the threads.
struct Snapshot {
    DWORD flags;
    size_t moduleCount;
    size_t moduleCursor;
    size_t threadCount;
    size_t threadCursor;
    MODULEENTRY32 modules[kMaxModules];
    DWORD threads[kMaxThreads];
};

// ForEachModule's visitor: returning false when the table is full ends the iteration, and the
// snapshot keeps the first kMaxModules.
bool AddModule(const zelvane::diag::ModuleInfo& module, void* arg)
{
    auto* snap = static_cast<Snapshot*>(arg);
    if (snap->moduleCount == kMaxModules) return false;
    MODULEENTRY32& e = snap->modules[snap->moduleCount++];
    e.dwSize = sizeof e;
    e.th32ModuleID = 1;
    e.th32ProcessID = static_cast<DWORD>(getpid());
    e.GlblcntUsage = e.ProccntUsage = 0xFFFF;
    e.modBaseAddr = reinterpret_cast<BYTE*>(module.base);
    e.modBaseSize = static_cast<DWORD>(module.end - module.base);
    e.hModule = reinterpret_cast<HMODULE>(module.base);
    // The loader reports the main program with an empty name, so its path comes from ProgramPath
    // instead.
    const char* path = *module.path != 0 ? module.path : zelvane::diag::ProgramPath();
    const char* slash = std::strrchr(path, '/');
    // Copying at most size - 1 characters leaves the last byte as the mapping's zero, which
    // terminates a name that had to be cut.
    std::strncpy(e.szModule, slash != nullptr ? slash + 1 : path, sizeof e.szModule - 1);
    std::strncpy(e.szExePath, path, sizeof e.szExePath - 1);
    return true;
}

// The record getdents64 fills.
struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    // The name runs on past the declared array, up to its terminating zero within d_reclen bytes.
    char d_name[1];
};

// Reads the directory with raw system calls into a stack buffer, since opendir would allocate. If
// the directory can't be opened, the list stays empty.
void ListThreads(Snapshot* snap)
{
    int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char buffer[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            auto* entry = reinterpret_cast<LinuxDirent64*>(buffer + off);
            // Advanced before any continue below, so a skipped entry can't be visited again.
            off += entry->d_reclen;
            char* end = nullptr;
            unsigned long tid = std::strtoul(entry->d_name, &end, 10);
            // Skips "." and "..", which aren't numbers. With the table full, the remaining entries
            // are read but dropped.
            if (end == entry->d_name || *end != 0 || snap->threadCount == kMaxThreads) continue;
            snap->threads[snap->threadCount++] = static_cast<DWORD>(tid);
        }
    }
    close(fd);
}

// The pointer is compared with the tracked handles before it is cast, so a foreign or closed
// handle gives null without being dereferenced.
Snapshot* ToSnapshot(HANDLE h)
{
    return zelvane::diag::IsHandle(h, zelvane::diag::HandleKind::Snapshot)
               ? static_cast<Snapshot*>(h)
               : nullptr;
}

// ---- Thread suspension -------------------------------------------------------------------------

// A request's life: Free -> Requested (the suspender sent the signal) -> Parked (the thread
// stored its registers and waits) -> Resumed -> Free (the thread left its handler). A suspender
// that waits in vain cancels (Requested -> Free); a late handler then finds nothing to answer.
enum ParkState : int { kFree = 0, kRequested, kParked, kResumed };
constexpr size_t kMaxParked = 32;
// The slots are static because the signal handler must find its request without a lock or an
// allocation. A slot can be claimed only when state is kFree and tid is 0; context is meaningful
// once state is kParked.
struct ParkSlot {
    std::atomic<pid_t> tid;
    std::atomic<int> state;
    CONTEXT context;
};
ParkSlot g_park[kMaxParked];
// Added to SIGRTMIN where it is used, because the C library determines SIGRTMIN at run time.
constexpr int kParkSignalOffset = 7;
constexpr long kSuspendWaitNs = 500L * 1000 * 1000;

// One per OpenThread call. slot is null unless this handle suspended the thread, so the suspension
// belongs to the handle: another handle to the same thread doesn't see it.
struct ThreadHandle {
    pid_t tid;
    ParkSlot* slot;
};

// A direct system call, usable in the signal handler as well. FUTEX_WAIT sleeps only if the word
// still equals value, which closes the gap between a caller's check of the state and its sleep.
long Futex(std::atomic<int>* word, int op, int value, const timespec* timeout)
{
    return syscall(SYS_futex, reinterpret_cast<int*>(word), op, value, timeout, nullptr, 0);
}

// The kernel's thread number, as tgkill and /proc/self/task use it, not a pthread_t.
pid_t CurrentTid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Runs on the thread being suspended and keeps it here until ResumeSlot changes the state. The
// interrupted code may be anywhere, so this uses only atomics, system calls and the static slots.
void OnParkSignal(int, siginfo_t*, void* ucontext)
{
    // The futex calls may change errno, and the interrupted code could be about to read its own.
    int savedErrno = errno;
    pid_t self = CurrentTid();
    for (ParkSlot& slot : g_park) {
        if (slot.tid.load() != self) continue;
        int expected = kRequested;
        // Stored before the exchange to kParked, so whoever sees kParked finds the registers
        // complete.
        zelvane::diag::ContextFromSignal(static_cast<ucontext_t*>(ucontext), slot.context);
        if (!slot.state.compare_exchange_strong(expected, kParked)) continue;
        Futex(&slot.state, FUTEX_WAKE, INT_MAX, nullptr);
        // The loop covers wake-ups without a resume. If the resume comes between the load and the
        // wait, the kernel sees another value and returns at once.
        while (slot.state.load() == kParked)
            Futex(&slot.state, FUTEX_WAIT, kParked, nullptr);
        // The slot becomes claimable only with the second store: a suspender that sees tid 0 while
        // state is still kResumed passes it over.
        slot.tid.store(0);
        slot.state.store(kFree);
        break;
    }
    errno = savedErrno;
}

// Must run before the first signal is sent, since the default action of a real-time signal ends
// the process. SA_RESTART lets interruptible system calls resume where the kernel allows it, and
// SA_ONSTACK uses the thread's alternate stack if it has one.
void InstallParkHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = OnParkSignal;
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGRTMIN + kParkSignalOffset, &action, nullptr);
    });
}

ThreadHandle* ToThread(HANDLE h)
{
    return zelvane::diag::IsHandle(h, zelvane::diag::HandleKind::Thread)
               ? static_cast<ThreadHandle*>(h)
               : nullptr;
}

// The state changes before the wake, otherwise the thread could wake, still read kParked and sleep
// again. The slot isn't free on return; the thread frees it on its way out of the handler.
void ResumeSlot(ParkSlot* slot)
{
    slot->state.store(kResumed);
    Futex(&slot->state, FUTEX_WAKE, INT_MAX, nullptr);
}

// Returns false for a handle of neither kind. Each branch untracks before unmapping, so IsHandle
// can't accept an address whose memory is gone or reused.
bool CloseDiagHandle(HANDLE hObject)
{
    if (Snapshot* snap = ToSnapshot(hObject)) {
        zelvane::diag::UntrackHandle(snap);
        munmap(snap, sizeof(Snapshot));
        return true;
    }
    if (ThreadHandle* thread = ToThread(hObject)) {
        zelvane::diag::UntrackHandle(thread);
        // Closing the handle of a suspended thread resumes it; with the handle gone, nothing else
        // would lead back to its slot.
        if (thread->slot != nullptr) ResumeSlot(thread->slot);
        munmap(thread, sizeof(ThreadHandle));
        return true;
    }
    return false;
}

// Zero-filled memory straight from the kernel, or null. The callers rely on the zeros: a new
// Snapshot is empty and a new ThreadHandle has no slot.
void* MapObject(size_t size)
{
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// ---- Modules -----------------------------------------------------------------------------------

struct IterateArg {
    bool (*visit)(const zelvane::diag::ModuleInfo&, void*);
    void* arg;
    bool stopped;
};

// Turns one loader entry into a ModuleInfo spanning from its lowest loadable segment to the end of
// its highest, gaps included. path and phdrs point into the loader's own data and aren't copied.
int OnPhdr(dl_phdr_info* info, size_t, void* data)
{
    auto* it = static_cast<IterateArg*>(data);
    uintptr_t low = UINTPTR_MAX, high = 0;
    for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        low = std::min<uintptr_t>(low, info->dlpi_addr + ph.p_vaddr);
        high = std::max<uintptr_t>(high, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    // No loadable segment was found, so there is no range to report; 0 continues with the next
    // module.
    if (high == 0) return 0;
    zelvane::diag::ModuleInfo module{};
    // Segments may start inside a page, but the mapping starts at the page: 0x401234 gives the
    // base 0x401000. The end isn't rounded.
    module.base = low & ~uintptr_t{4095};
    module.end = high;
    module.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
    module.loadBias = info->dlpi_addr;
    module.phdrs = info->dlpi_phdr;
    module.phnum = info->dlpi_phnum;
    // A nonzero return makes dl_iterate_phdr stop, which is how a visitor's false ends the whole
    // iteration.
    if (!it->visit(module, it->arg)) {
        it->stopped = true;
        return 1;
    }
    return 0;
}

} // namespace

namespace zelvane::diag {

// The exchange from null claims a slot without a lock. Until kind is stored too, IsHandle doesn't
// match the new entry with its kind.
void TrackHandle(void* handle, HandleKind kind)
{
    RegisterCloserOnce();
    for (TrackedHandle& t : g_handles) {
        void* expected = nullptr;
        if (t.handle.compare_exchange_strong(expected, handle)) {
            t.kind.store(static_cast<uint32_t>(kind));
            return;
        }
    }
}

// Only compares pointer values, so it can be asked about any value, including a handle closed long
// ago.
bool IsHandle(const void* handle, HandleKind kind)
{
    if (handle == nullptr) return false;
    for (TrackedHandle& t : g_handles)
        if (t.handle.load() == handle && t.kind.load() == static_cast<uint32_t>(kind)) return true;
    return false;
}

void UntrackHandle(void* handle)
{
    for (TrackedHandle& t : g_handles) {
        if (t.handle.load() == handle) {
            // kind is cleared while the slot is still taken. In the opposite order, a new owner
            // could claim the slot and then have its kind wiped.
            t.kind.store(0);
            t.handle.store(nullptr);
        }
    }
}

// Copies n bytes of this process without risking a fault: the kernel does the reading and reports
// a bad address as an error. True means that all n bytes were read; after false the buffer may be
// partly written. Zero bytes succeed at any address.
bool ReadMemory(uintptr_t address, void* buffer, size_t n)
{
    if (n == 0) return true;
    // The sum wraps when the range runs past the top of the address space: 0xFFFFFFFFFFFFFFF0 +
    // 0x20 is 0x10, below the start.
    if (address == 0 || address + n < address) return false;
    iovec local{buffer, n};
    iovec remote{reinterpret_cast<void*>(address), n};
    ssize_t r = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (r == static_cast<ssize_t>(n)) return true;
    // Only a refused or absent system call goes to the pipe; a bad address would fail there as
    // well.
    if (r < 0 && (errno == EPERM || errno == ENOSYS)) return ReadThroughPipe(address, buffer, n);
    return false;
}

void ForEachModule(bool (*visit)(const ModuleInfo& module, void* arg), void* arg)
{
    IterateArg it{visit, arg, false};
    dl_iterate_phdr(OnPhdr, &it);
}

// The result is kept after the first call. If the link can't be read it is an empty string, never
// null.
const char* ProgramPath()
{
    static char path[PATH_MAX];
    static std::atomic<bool> known{false};
    if (!known.load()) {
        ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        // readlink doesn't terminate what it writes, so the buffer keeps one byte back for this
        // zero.
        path[n > 0 ? n : 0] = 0;
        known.store(true);
    }
    return path;
}

bool FindModule(uintptr_t address, ModuleInfo& module)
{
    // The visitor is a plain function pointer and can't capture, so the address and the result
    // travel through arg in this struct.
    struct Find {
        uintptr_t address;
        ModuleInfo* out;
        bool found;
    } find{address, &module, false};
    ForEachModule(
        [](const ModuleInfo& m, void* arg) {
            auto* f = static_cast<Find*>(arg);
            // The end is exclusive: an address equal to m.end belongs to no part of this module.
            if (f->address < m.base || f->address >= m.end) return true;
            *f->out = m;
            f->found = true;
            return false;
        },
        &find);
    return find.found;
}

// Writes the module's GNU build id as lowercase hex, or an empty string if there is none or its
// notes can't be read. A buffer too small cuts the id at a whole byte; a 20-byte id needs 41
// characters.
void BuildIdOf(const ModuleInfo& module, char* out, size_t size)
{
    if (size == 0) return;
    *out = 0;
    const auto* phdrs = static_cast<const ElfW(Phdr)*>(module.phdrs);
    for (unsigned i = 0; i < module.phnum; ++i) {
        if (phdrs[i].p_type != PT_NOTE) continue;
        uintptr_t p = module.loadBias + phdrs[i].p_vaddr;
        uintptr_t end = p + phdrs[i].p_memsz;
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) note;
            if (!ReadMemory(p, &note, sizeof note)) return;
            uintptr_t name = p + sizeof note;
            // Name and descriptor are each padded to 4 bytes. With a 12-byte header, a name of 4
            // and a descriptor of 20, desc is p + 16 and next is p + 36. next is at least a header
            // past p, so the loop moves on even for empty notes.
            uintptr_t desc = name + ((note.n_namesz + 3) & ~3u);
            uintptr_t next = desc + ((note.n_descsz + 3) & ~3u);
            char owner[4];
            // The type number is only meaningful together with the owner, so the name must be
            // "GNU" with its zero. The limit of 64 protects id, and next <= end rejects a note
            // that overruns its segment.
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                ReadMemory(name, owner, 4) && std::memcmp(owner, "GNU", 4) == 0 &&
                note.n_descsz <= 64 && next <= end) {
                unsigned char id[64];
                if (!ReadMemory(desc, id, note.n_descsz)) return;
                static const char kHex[] = "0123456789abcdef";
                size_t k = 0;
                // k + 2 < size keeps room for two digits and the final zero.
                for (size_t j = 0; j < note.n_descsz && k + 2 < size; ++j) {
                    out[k++] = kHex[id[j] >> 4];
                    out[k++] = kHex[id[j] & 15];
                }
                out[k] = 0;
                return;
            }
            p = next;
        }
    }
}

} // namespace zelvane::diag

// Serves only this process, named by 0 or by its own id. Failure is INVALID_HANDLE_VALUE, not null
// as in OpenThread.
HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID)
{
    if (th32ProcessID != 0 && th32ProcessID != static_cast<DWORD>(getpid())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto* snap = static_cast<Snapshot*>(MapObject(sizeof(Snapshot)));
    if (snap == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    snap->flags = dwFlags;
    if ((dwFlags & TH32CS_SNAPMODULE) != 0) zelvane::diag::ForEachModule(AddModule, snap);
    if ((dwFlags & TH32CS_SNAPTHREAD) != 0) ListThreads(snap);
    // Tracked once the lists are filled, so the handle isn't recognised before its contents are
    // complete.
    zelvane::diag::TrackHandle(snap, zelvane::diag::HandleKind::Snapshot);
    return snap;
}

namespace {

// The next entry of one of a snapshot's lists; first starts the list again.
template <typename Entry, typename Fill>
BOOL NextEntry(HANDLE hSnapshot, Entry* out, bool first, size_t Snapshot::*cursor,
               size_t Snapshot::*count, Fill fill)
{
    Snapshot* snap = ToSnapshot(hSnapshot);
    if (snap == nullptr || out == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (first) snap->*cursor = 0;
    // A list that wasn't requested has count 0, so its First call already ends here.
    if (snap->*cursor >= snap->*count) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    fill(*snap, (snap->*cursor)++, *out);
    return TRUE;
}

// Replaces the caller's whole entry, dwSize included.
void FillModule(const Snapshot& snap, size_t i, MODULEENTRY32& out)
{
    out = snap.modules[i];
}

void FillThread(const Snapshot& snap, size_t i, THREADENTRY32& out)
{
    out = THREADENTRY32{};
    out.dwSize = sizeof out;
    out.th32ThreadID = snap.threads[i];
    out.th32OwnerProcessID = static_cast<DWORD>(getpid());
}

} // namespace

BOOL Module32First(HANDLE hSnapshot, MODULEENTRY32* lpme)
{
    return NextEntry(hSnapshot, lpme, true, &Snapshot::moduleCursor, &Snapshot::moduleCount,
                     FillModule);
}

BOOL Module32Next(HANDLE hSnapshot, MODULEENTRY32* lpme)
{
    return NextEntry(hSnapshot, lpme, false, &Snapshot::moduleCursor, &Snapshot::moduleCount,
                     FillModule);
}

BOOL Thread32First(HANDLE hSnapshot, THREADENTRY32* lpte)
{
    return NextEntry(hSnapshot, lpte, true, &Snapshot::threadCursor, &Snapshot::threadCount,
                     FillThread);
}

BOOL Thread32Next(HANDLE hSnapshot, THREADENTRY32* lpte)
{
    return NextEntry(hSnapshot, lpte, false, &Snapshot::threadCursor, &Snapshot::threadCount,
                     FillThread);
}

HANDLE OpenThread(DWORD /*dwDesiredAccess*/, BOOL /*bInheritHandle*/, DWORD dwThreadId)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u", dwThreadId);
    // The path lies under this process's own task folder, so a thread of another process is
    // refused like one that doesn't exist.
    if (dwThreadId == 0 || access(path, F_OK) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* thread = static_cast<ThreadHandle*>(MapObject(sizeof(ThreadHandle)));
    if (thread == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    thread->tid = static_cast<pid_t>(dwThreadId);
    zelvane::diag::TrackHandle(thread, zelvane::diag::HandleKind::Thread);
    return thread;
}

// Returns the previous suspend count, 0 or 1, or -1 on failure. Suspensions don't nest: a second
// call on the same handle returns 1 and changes nothing, and one ResumeThread undoes both. On
// success the thread is parked in OnParkSignal with its registers stored.
DWORD SuspendThread(HANDLE hThread)
{
    ThreadHandle* thread = ToThread(hThread);
    // The calling thread is refused because it would park in its own handler with nobody left to
    // resume it.
    if (thread == nullptr || thread->tid == CurrentTid()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    if (thread->slot != nullptr) return 1;
    InstallParkHandler();
    ParkSlot* slot = nullptr;
    for (ParkSlot& s : g_park) {
        pid_t expected = 0;
        // The exchange on tid decides between suspenders that saw the same free slot. Once tid is
        // set, others pass the slot by, even though state is still kFree.
        if (s.state.load() == kFree && s.tid.compare_exchange_strong(expected, thread->tid)) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return static_cast<DWORD>(-1);
    }
    // Must precede the signal: a handler that ran first would find no request and return, and the
    // wait below would be in vain.
    slot->state.store(kRequested);
    if (syscall(SYS_tgkill, getpid(), thread->tid, SIGRTMIN + kParkSignalOffset) != 0) {
        // The signal wasn't sent, for example because the thread ended after OpenThread, so the
        // slot is given back here.
        slot->state.store(kFree);
        slot->tid.store(0);
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int state = slot->state.load();
        if (state == kParked) break;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond difference may be negative, and the seconds make up for it: from 10 s +
        // 900 ms to 11 s + 100 ms is 1000 - 800 = 200 ms.
        long elapsed = (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
        if (elapsed >= kSuspendWaitNs) {
            int expected = kRequested;
            // The exchange settles the race between giving up and parking. If it fails, the thread
            // is parked and must not be abandoned, so the loop goes round and sees kParked.
            if (slot->state.compare_exchange_strong(expected, kFree)) {
                slot->tid.store(0);
                SetLastError(ERROR_TIMEOUT);
                return static_cast<DWORD>(-1);
            }
            continue; // it parked just now
        }
        // Sleeps for at most 10 ms at a time, and less near the limit: after 495 ms the wait is 5
        // ms. The handler's wake normally ends it sooner.
        timespec wait{0, std::min(kSuspendWaitNs - elapsed, 10L * 1000 * 1000)};
        Futex(&slot->state, FUTEX_WAIT, kRequested, &wait);
    }
    thread->slot = slot;
    return 0;
}

DWORD ResumeThread(HANDLE hThread)
{
    ThreadHandle* thread = ToThread(hThread);
    if (thread == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    if (thread->slot == nullptr) return 0;
    ResumeSlot(thread->slot);
    // Forgotten at once, because the slot may soon serve another suspension, which this handle
    // must not touch.
    thread->slot = nullptr;
    return 1;
}

// Works only on a thread suspended through this same handle; it copies the registers its handler
// stored.
BOOL GetThreadContext(HANDLE hThread, CONTEXT* lpContext)
{
    ThreadHandle* thread = ToThread(hThread);
    if (thread == nullptr || lpContext == nullptr || thread->slot == nullptr ||
        thread->slot->state.load() != kParked) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Saved before the copy overwrites it. The flags limit only what ContextFlags reports, with 0
    // meaning CONTEXT_FULL; the stored context is copied whole in either case.
    DWORD flags = lpContext->ContextFlags;
    *lpContext = thread->slot->context;
    lpContext->ContextFlags = flags != 0 ? flags & CONTEXT_FULL : CONTEXT_FULL;
    return TRUE;
}

// Answers for a single page, not for the whole region around it: 0x12345 gives BaseAddress 0x12000
// and a RegionSize of 4096. A caller scanning memory therefore advances page by page.
SIZE_T VirtualQuery(LPCVOID lpAddress, MEMORY_BASIC_INFORMATION* lpBuffer, SIZE_T dwLength)
{
    if (lpBuffer == nullptr || dwLength < sizeof *lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto address = reinterpret_cast<uintptr_t>(lpAddress);
    *lpBuffer = MEMORY_BASIC_INFORMATION{};
    lpBuffer->BaseAddress = reinterpret_cast<PVOID>(address & ~uintptr_t{4095});
    lpBuffer->RegionSize = 4096;
    zelvane::diag::ModuleInfo module{};
    char probe;
    if (zelvane::diag::FindModule(address, module)) {
        lpBuffer->AllocationBase = reinterpret_cast<PVOID>(module.base);
        lpBuffer->State = MEM_COMMIT;
        lpBuffer->Type = MEM_IMAGE;
    } else {
        // Outside the modules the state is found by reading one byte at the address, so a page
        // that can't be read is reported as MEM_FREE. AllocationBase stays null here.
        lpBuffer->State = zelvane::diag::ReadMemory(address, &probe, 1) ? MEM_COMMIT : MEM_FREE;
    }
    return sizeof *lpBuffer;
}

// A null module means the program itself. Any other handle must equal a module's base exactly; an
// address merely inside a module isn't accepted.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    const char* path = nullptr;
    zelvane::diag::ModuleInfo module{};
    if (hModule == nullptr)
        path = zelvane::diag::ProgramPath();
    else if (zelvane::diag::FindModule(reinterpret_cast<uintptr_t>(hModule), module) &&
             module.base == reinterpret_cast<uintptr_t>(hModule))
        path = *module.path != 0 ? module.path : zelvane::diag::ProgramPath();
    if (path == nullptr || *path == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    size_t len = std::strlen(path);
    // A path that doesn't fit is cut and terminated, and nSize is returned: "/a/prog" with nSize 5
    // gives "/a/p" and 5. A path that fits returns its length without the zero, here 7.
    if (len + 1 > nSize) {
        std::memcpy(lpFilename, path, nSize - 1);
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, path, len + 1);
    return static_cast<DWORD>(len);
}

// Reads only the current process, and all or nothing: the byte count is either nSize or 0, never a
// partial amount.
BOOL ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer, SIZE_T nSize,
                       SIZE_T* lpNumberOfBytesRead)
{
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    if (hProcess != GetCurrentProcess() || lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!zelvane::diag::ReadMemory(reinterpret_cast<uintptr_t>(lpBaseAddress), lpBuffer, nSize)) {
        SetLastError(ERROR_PARTIAL_COPY);
        return FALSE;
    }
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = nSize;
    return TRUE;
}
