/*
 * Reports changes in a folder to asynchronous reads by means of inotify, and tells whether a path
 * lies on a network file system. A read is stored as pending for its handle; a detached thread,
 * started by the first read, turns inotify events into changes kept per handle, writes them into
 * the pending buffer and queues the completion routine to the thread that asked. The watch
 * outlives a completed read, so changes that arrive between two reads are kept for the next one.
 * One mutex guards all the watch state.
 */
#include "platform/sync/DirectoryChanges.h"

#include "platform/core/FileCloseHook.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"
#include "platform/sync/ApcQueue.h"
#include "platform/sync/Threads.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

struct Change {
    DWORD action;
    std::u16string name;
};

// The reader thread may fill the buffer and the OVERLAPPED at a later time, so the caller must
// keep both alive until the routine has run.
struct PendingRead {
    BYTE* buffer;
    DWORD length;
    LPOVERLAPPED overlapped;
    LPOVERLAPPED_COMPLETION_ROUTINE routine;
    DWORD threadId;
};

// What one handle watches. inotify returns the same wd for the same folder, so several entries can
// share a wd while each keeps its own filter, backlog and pending read.
struct DirWatch {
    int wd = -1;
    DWORD filter = 0;
    std::unique_ptr<PendingRead> pending;
    std::vector<Change> backlog;
    size_t backlogBytes = 0;
    bool overflow = false;
};

// Changes kept between two reads, in FILE_NOTIFY_INFORMATION bytes, before they count as lost.
constexpr size_t kMaxBacklogBytes = 64 * 1024;
// The mask is the same for all watches because adding a folder again replaces its mask; each
// handle's own filter is applied later, in TranslateLocked.
constexpr uint32_t kWatchMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE;

struct WatchState {
    std::mutex lock;
    int inotifyFd = -1;
    std::unordered_map<HANDLE, std::unique_ptr<DirWatch>> byHandle;
};

WatchState& State()
{
    static auto* s = new WatchState; // the reader thread lives as long as the process
    return *s;
}

size_t RecordSize(const Change& c)
{
    // The name has no terminating NUL, and the size is rounded up to four bytes to keep the next
    // record aligned. With the name at offset 12 and two-byte characters, "a.txt" takes 12 + 10 =
    // 22, rounded to 24.
    size_t n = offsetof(FILE_NOTIFY_INFORMATION, FileName) + c.name.size() * sizeof(WCHAR);
    return (n + 3) & ~size_t{3};
}

// Under the lock: hands the kept changes to the pending read, as a call to its thread.
void CompleteLocked(DirWatch& w)
{
    // Copied out and cleared first, as the queued call needs the values later and a new read is
    // refused while one is pending.
    PendingRead read = *w.pending;
    w.pending.reset();
    DWORD bytes = 0;
    size_t needed = 0;
    for (const Change& c : w.backlog)
        needed += RecordSize(c);
    // After an overflow, or when the records don't all fit, nothing is written and the read still
    // succeeds with 0 bytes: the caller's sign that changes were lost and the folder must be
    // listed again.
    if (!w.overflow && needed <= read.length) {
        FILE_NOTIFY_INFORMATION* previous = nullptr;
        for (const Change& c : w.backlog) {
            auto* info = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(read.buffer + bytes);
            info->NextEntryOffset = 0;
            info->Action = c.action;
            info->FileNameLength = static_cast<DWORD>(c.name.size() * sizeof(WCHAR));
            std::memcpy(info->FileName, c.name.data(), info->FileNameLength);
            // The link is set once the next record's place is known, so the last record keeps 0,
            // which ends the chain.
            if (previous != nullptr)
                previous->NextEntryOffset = static_cast<DWORD>(reinterpret_cast<BYTE*>(info) -
                                                               reinterpret_cast<BYTE*>(previous));
            previous = info;
            bytes += static_cast<DWORD>(RecordSize(c));
        }
    }
    w.backlog.clear();
    w.backlogBytes = 0;
    w.overflow = false;
    read.overlapped->Internal = ERROR_SUCCESS;
    read.overlapped->InternalHigh = bytes;
    QueueCallToThread(read.threadId,
                      [read, bytes] { read.routine(ERROR_SUCCESS, bytes, read.overlapped); });
}

void AddChangeLocked(DirWatch& w, DWORD action, const std::u16string& name)
{
    // Once changes are lost, further ones are dropped too, until CompleteLocked reports the loss
    // and clears the flag.
    if (w.overflow) return;
    Change c{action, name};
    w.backlogBytes += RecordSize(c);
    if (w.backlogBytes > kMaxBacklogBytes) {
        w.overflow = true;
        w.backlog.clear();
        return;
    }
    w.backlog.push_back(std::move(c));
}

void TranslateLocked(WatchState& s, const inotify_event& e)
{
    // The kernel's queue overflowed and the event names no folder, so each watch has to count as
    // incomplete.
    if ((e.mask & IN_Q_OVERFLOW) != 0) {
        for (auto& [h, w] : s.byHandle)
            w->overflow = true;
        return;
    }
    // Events without a name concern the watched folder itself or the watch, not an entry in it.
    if (e.len == 0) return;
    // The kernel pads the name with NULs and counts them in len, so the text ends at the first
    // NUL.
    std::u16string name = Utf8ToUtf16String(std::string(e.name, strnlen(e.name, e.len)));
    for (auto& [h, w] : s.byHandle) {
        if (w->wd != e.wd) continue;
        // One event can yield two changes: with both filters set, a file moved in is reported as
        // modified and then as the new name of a rename.
        if ((w->filter & FILE_NOTIFY_CHANGE_LAST_WRITE) != 0 &&
            (e.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO)) != 0)
            AddChangeLocked(*w, FILE_ACTION_MODIFIED, name);
        if ((w->filter & FILE_NOTIFY_CHANGE_FILE_NAME) != 0) {
            if ((e.mask & IN_CREATE) != 0) AddChangeLocked(*w, FILE_ACTION_ADDED, name);
            if ((e.mask & IN_DELETE) != 0) AddChangeLocked(*w, FILE_ACTION_REMOVED, name);
            if ((e.mask & IN_MOVED_FROM) != 0)
                AddChangeLocked(*w, FILE_ACTION_RENAMED_OLD_NAME, name);
            if ((e.mask & IN_MOVED_TO) != 0)
                AddChangeLocked(*w, FILE_ACTION_RENAMED_NEW_NAME, name);
        }
    }
}

void ReaderThread(int fd)
{
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
        ssize_t n = read(fd, buf, sizeof buf);
        // The descriptor does not block, so a poll interrupted by a signal leads to a failed read
        // here and back to waiting.
        if (n <= 0) continue;
        WatchState& s = State();
        std::lock_guard guard(s.lock);
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            TranslateLocked(s, *e);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
        // Completing after the whole batch puts changes that were read together into one buffer
        // instead of ending the read at the first of them.
        for (auto& [h, w] : s.byHandle)
            if (w->pending && (!w->backlog.empty() || w->overflow)) CompleteLocked(*w);
    }
}

// Under the lock.
bool StartLocked(WatchState& s)
{
    if (s.inotifyFd >= 0) return true;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    try {
        std::thread(ReaderThread, fd).detach();
    } catch (const std::system_error&) {
        close(fd);
        return false;
    }
    // Stored only once the thread runs, so after a failure the next read tries again from the
    // start.
    s.inotifyFd = fd;
    return true;
}

// Under the lock: a pending read ends as aborted, without a byte written into its buffer, and
// the handle's watch goes.
void EndWatchLocked(WatchState& s, HANDLE h)
{
    auto it = s.byHandle.find(h);
    if (it == s.byHandle.end()) return;
    if (it->second->pending) {
        PendingRead read = *it->second->pending;
        read.overlapped->Internal = ERROR_OPERATION_ABORTED;
        QueueCallToThread(read.threadId,
                          [read] { read.routine(ERROR_OPERATION_ABORTED, 0, read.overlapped); });
    }
    // Taken before the entry is erased, since the kernel watch may be removed only when no other
    // handle still uses the same wd.
    int wd = it->second->wd;
    s.byHandle.erase(it);
    for (auto& [other, w] : s.byHandle)
        if (w->wd == wd) return; // the same folder through another handle
    inotify_rm_watch(s.inotifyFd, wd);
}

// Closing a folder's handle ends its watch as CancelIo does: the reader must never write into a
// buffer its owner has let go with the handle.
void EndWatchOfClosedHandle(HANDLE hFile)
{
    WatchState& s = State();
    std::lock_guard guard(s.lock);
    EndWatchLocked(s, hFile);
}

// The variable exists so that its initializer registers the hook during static initialization.
const bool g_closeHookRegistered = [] {
    RegisterFileCloseHook(EndWatchOfClosedHandle);
    return true;
}();

std::atomic<NetworkPathHook> g_networkPathHook{nullptr};

} // namespace

BOOL ReadDirectoryChangesW(HANDLE hDirectory, LPVOID lpBuffer, DWORD nBufferLength,
                           BOOL bWatchSubtree, DWORD dwNotifyFilter, LPDWORD lpBytesReturned,
                           LPOVERLAPPED lpOverlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine)
{
    if (lpBytesReturned != nullptr) *lpBytesReturned = 0;
    // Only asynchronous reads with a completion routine are supported, and only for the folder
    // itself, not its subtree.
    if (lpBuffer == nullptr || lpOverlapped == nullptr || lpCompletionRoutine == nullptr ||
        bWatchSubtree || dwNotifyFilter == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fd = FileDescriptorOfHandle(hDirectory);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    WatchState& s = State();
    std::lock_guard guard(s.lock);
    if (!StartLocked(s)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    auto& w = s.byHandle[hDirectory];
    if (!w) {
        // The path through /proc leads to the folder that is open, even if it has been renamed
        // since.
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        int wd = inotify_add_watch(s.inotifyFd, self.c_str(), kWatchMask);
        if (wd < 0) {
            // The lookup above has already inserted an empty entry; left behind, it would be
            // dereferenced as null by the loops over byHandle.
            s.byHandle.erase(hDirectory);
            SetLastError(Win32ErrorFromErrno(errno));
            return FALSE;
        }
        w = std::make_unique<DirWatch>();
        w->wd = wd;
    }
    if (w->pending) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The new filter applies to events translated from now on; changes already kept were chosen by
    // the previous one.
    w->filter = dwNotifyFilter;
    w->pending.reset(new PendingRead{static_cast<BYTE*>(lpBuffer), nBufferLength, lpOverlapped,
                                     lpCompletionRoutine, GetCurrentThreadId()});
    lpOverlapped->Internal = ERROR_IO_PENDING;
    lpOverlapped->InternalHigh = 0;
    // Changes kept since the last read complete this one at once, so the pending status must be
    // set before this line, not after it.
    if (!w->backlog.empty() || w->overflow) CompleteLocked(*w);
    return TRUE;
}

BOOL CancelIo(HANDLE hFile)
{
    if (FileDescriptorOfHandle(hFile) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    WatchState& s = State();
    std::lock_guard guard(s.lock);
    // Ends the handle's read whichever thread issued it, and drops its kept changes; a handle
    // without a watch still gives TRUE.
    EndWatchLocked(s, hFile);
    return TRUE;
}

void SetNetworkPathHook(NetworkPathHook pfnHook)
{
    g_networkPathHook.store(pfnHook);
}

BOOL PathIsNetworkPathW(LPCWSTR pszPath)
{
    if (pszPath == nullptr) return FALSE;
    if (NetworkPathHook hook = g_networkPathHook.load()) {
        int answer = hook(pszPath);
        // A negative answer leaves the decision to the tests below.
        if (answer >= 0) return answer != 0 ? TRUE : FALSE;
    }
    if ((pszPath[0] == u'\\' && pszPath[1] == u'\\') || (pszPath[0] == u'/' && pszPath[1] == u'/'))
        return TRUE;
    std::string path;
    if (!PathToUtf8(pszPath, path)) return FALSE;
    struct statfs fs {};
    // A path that cannot be examined, such as a missing one, counts as not being on a network.
    if (statfs(path.c_str(), &fs) != 0) return FALSE;
    constexpr long kNfs = 0x6969, kSmb = 0x517B, kCifs = 0xFF534D42, kSmb2 = 0xFE534D42,
                   kFuse = 0x65735546, kV9fs = 0x01021997;
    // Cut to 32 bits because f_type may be signed: a sign-extended 0xFF534D42 would otherwise not
    // equal kCifs. FUSE mounts all count as network paths, local ones included.
    switch (static_cast<long>(static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFF)) {
    case kNfs:
    case kSmb:
    case kCifs:
    case kSmb2:
    case kFuse:
    case kV9fs: return TRUE;
    default: return FALSE;
    }
}
