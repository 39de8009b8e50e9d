/*
 * Tells observers when watched files are modified, using one background thread. Files on ordinary
 * paths share one overlapped directory read per folder, while files on network paths are polled
 * for changes of time and size. Subscribing and unsubscribing edit two global lists under one lock
 * and hand folder work to the thread as queued APCs, which run during its alertable wait.
 * Observers are called on that thread with the lock held, so they should return quickly.
 */
#include "pdf/base/FileWatcher.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"
#include "platform/sync/DirectoryChanges.h"
#include "platform/sync/Threads.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

FileChangeObserver::~FileChangeObserver() = default;

namespace {

constexpr DWORD kChangeBufferSize = 8192;
constexpr DWORD kPollIntervalMs = 1000;

// One record per watched folder, shared by its files. It holds the OVERLAPPED and the buffer the
// system writes to, so it must neither move nor be freed while a read is pending.
struct WatchedDir {
    WatchedDir* next;
    WCHAR* dirPath;
    HANDLE hDir;
    OVERLAPPED overlapped;
    WatchedDir* self;
    // Not in the folder list any more; the record goes with the read's last completion.
    bool stopped;
    bool readPending;
    alignas(DWORD) BYTE buf[kChangeBufferSize];
};

} // namespace

// Serves as the caller's subscription token. It owns filePath and observer, and Unsubscribe
// releases both.
struct WatchedFile {
    WatchedFile* next;
    WatchedDir* watchedDir; // null when polled
    WCHAR* filePath;
    FileChangeObserver* observer;
    bool isManualCheck;
    FILETIME time;
    LONGLONG fileSize;
};

namespace {

// Guards both lists and the records in them. Start initialises it, so nothing may take it earlier;
// holding a token implies that Start has run.
CRITICAL_SECTION g_lock;
HANDLE g_threadControlHandle = nullptr;
HANDLE g_hThread = nullptr;
DWORD g_threadId = 0;
WatchedDir* g_watchedDirs = nullptr;
WatchedFile* g_watchedFiles = nullptr;
std::atomic<unsigned> g_pollCount{0};
std::once_flag g_started;

class ScopedLock {
public:
    ScopedLock() { EnterCriticalSection(&g_lock); }
    ~ScopedLock() { LeaveCriticalSection(&g_lock); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
};

void FreeDir(WatchedDir* wd)
{
    std::free(wd->dirPath);
    std::free(wd);
}

void OnDirChanged(DWORD dwError, DWORD dwBytes, LPOVERLAPPED overlapped);

// Must run on the watcher thread: the completion routine is delivered to the thread that issued
// the read, and CancelIo reaches only the calling thread's requests.
void StartMonitoringDirAPC(ULONG_PTR arg)
{
    auto* wd = reinterpret_cast<WatchedDir*>(arg);
    ScopedLock lock;
    if (wd->stopped || wd->hDir == nullptr) return;
    std::memset(&wd->overlapped, 0, sizeof wd->overlapped);
    wd->self = wd;
    // Covers the folder itself without subfolders, and only last-write changes. One call gives one
    // completion, so OnDirChanged has to queue this routine again.
    wd->readPending = ReadDirectoryChangesW(wd->hDir, wd->buf, kChangeBufferSize, FALSE,
                                            FILE_NOTIFY_CHANGE_LAST_WRITE, nullptr, &wd->overlapped,
                                            OnDirChanged) != FALSE;
    if (!wd->readPending) LogLastError();
}

void StopMonitoringDirAPC(ULONG_PTR arg)
{
    auto* wd = reinterpret_cast<WatchedDir*>(arg);
    ScopedLock lock;
    wd->stopped = true;
    // A cancelled read still completes, with ERROR_OPERATION_ABORTED, at a later alertable wait;
    // OnDirChanged frees the record then.
    if (!CancelIo(wd->hDir)) LogLastError();
    CloseHandle(wd->hDir);
    wd->hDir = nullptr;
    // Without a read in flight no completion will come to free it.
    if (!wd->readPending) FreeDir(wd);
}

// Guards against re-arming a folder that is already unlinked. Its stop routine is queued, so a
// start queued now would run after it, on a record that may be freed.
bool IsDirListed(const WatchedDir* wd)
{
    for (WatchedDir* d = g_watchedDirs; d != nullptr; d = d->next)
        if (d == wd) return true;
    return false;
}

// name null: every file of the folder.
void NotifyAboutFile(WatchedDir* wd, const WCHAR* name)
{
    for (WatchedFile* wf = g_watchedFiles; wf != nullptr; wf = wf->next) {
        if (wf->watchedDir != wd) continue;
        if (name == nullptr || str::EqI(PathFileNamePart(wf->filePath), name))
            wf->observer->OnFileModified();
    }
}

void OnDirChanged(DWORD dwError, DWORD dwBytes, LPOVERLAPPED overlapped)
{
    ScopedLock lock;
    // The system passes back only the OVERLAPPED, so the record's address is found by subtracting
    // that member's offset.
    auto* wd = reinterpret_cast<WatchedDir*>(reinterpret_cast<BYTE*>(overlapped) -
                                             offsetof(WatchedDir, overlapped));
    wd->readPending = false;
    if (dwError == ERROR_OPERATION_ABORTED || wd->stopped) {
        FreeDir(wd);
        return;
    }
    // Unlinked, with the stop routine still queued: it frees the record.
    if (!IsDirListed(wd)) return;
    WStrList names;
    // Goes on only while the fixed part of a record fits in the bytes received; NextEntryOffset
    // leads to the next record and is 0 in the last one.
    for (DWORD at = 0;
         dwError == ERROR_SUCCESS && at + offsetof(FILE_NOTIFY_INFORMATION, FileName) <= dwBytes;) {
        auto* info = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(wd->buf + at);
        if (info->Action == FILE_ACTION_MODIFIED) {
            // The length is in bytes and the name has no terminator: "a.pdf" comes as 10 bytes, so
            // 5 characters are copied.
            WCHAR* name = str::DupN(info->FileName, info->FileNameLength / sizeof(WCHAR));
            bool seen = false;
            // One save often yields several modified records for the same file; keeping each name
            // once gives one notification per batch.
            for (size_t i = 0; name != nullptr && i < names.Size(); ++i)
                seen = seen || str::Eq(names[i], name);
            if (name != nullptr && !seen)
                names.Append(name);
            else
                std::free(name);
        }
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
    }
    // The names were copied out above because the next read reuses buf.
    QueueUserAPC(StartMonitoringDirAPC, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(wd));
    // No records: the changes did not fit, so any file of the folder may have changed.
    if (dwBytes == 0) {
        NotifyAboutFile(wd, nullptr);
        return;
    }
    for (size_t i = 0; i < names.Size(); ++i)
        NotifyAboutFile(wd, names[i]);
}

// A file that cannot be opened gets a zero time and size -1, so its disappearance and its return
// both show up as changes.
void ReadTimeAndSize(WatchedFile* wf, FILETIME* time, LONGLONG* size)
{
    *time = FILETIME{};
    HANDLE h = CreateFileW(wf->filePath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        GetFileTime(h, nullptr, nullptr, time);
        CloseHandle(h);
    }
    *size = file::GetSize(wf->filePath);
}

void RunManualChecks()
{
    ScopedLock lock;
    g_pollCount.fetch_add(1);
    for (WatchedFile* wf = g_watchedFiles; wf != nullptr; wf = wf->next) {
        if (!wf->isManualCheck) continue;
        FILETIME time;
        LONGLONG size;
        ReadTimeAndSize(wf, &time, &size);
        if (CompareFileTime(&time, &wf->time) != 0 || size != wf->fileSize) {
            // The new values are stored before the observer is called, so the next pass reports
            // only what changed after this one.
            wf->time = time;
            wf->fileSize = size;
            wf->observer->OnFileModified();
        }
    }
}

DWORD FileWatcherThread(void*)
{
    for (;;) {
        DWORD timeout = INFINITE;
        {
            // The lock is released before the wait; otherwise Subscribe would block for as long as
            // the thread sleeps.
            ScopedLock lock;
            for (WatchedFile* wf = g_watchedFiles; wf != nullptr; wf = wf->next)
                if (wf->isManualCheck) timeout = kPollIntervalMs;
        }
        // The alertable wait is where the queued APCs and read completions run, giving
        // WAIT_IO_COMPLETION. With no polled file it waits without limit. The event is
        // manual-reset, so it must be reset or the loop would spin.
        DWORD result = WaitForMultipleObjectsEx(1, &g_threadControlHandle, FALSE, timeout, TRUE);
        if (result == WAIT_TIMEOUT)
            RunManualChecks();
        else if (result == WAIT_OBJECT_0)
            ResetEvent(g_threadControlHandle);
        else if (result != WAIT_IO_COMPLETION)
            DebugLogF("FileWatcherThread(): n=%d", static_cast<int>(result));
    }
}

} // namespace

namespace FileWatcher {

void Start()
{
    // The lock and the event come before the thread, which uses both at once. If the thread cannot
    // be created, g_hThread stays null and every Subscribe is refused, as call_once does not try
    // again.
    std::call_once(g_started, [] {
        InitializeCriticalSection(&g_lock);
        g_threadControlHandle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_hThread = CreateThread(nullptr, 0, FileWatcherThread, nullptr, 0, &g_threadId);
        SetThreadName(g_threadId, "FileWatcherThread");
    });
}

// Takes ownership of the observer whatever the outcome: when it returns null, the observer has
// been deleted.
WatchedFile* Subscribe(const WCHAR* path, FileChangeObserver* observer)
{
    WIN32_FILE_ATTRIBUTE_DATA attrs{};
    if (path == nullptr || observer == nullptr ||
        !GetFileAttributesExW(path, GetFileExInfoStandard, &attrs) ||
        (attrs.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        delete observer;
        return nullptr;
    }
    Start();
    if (g_hThread == nullptr) {
        delete observer;
        return nullptr;
    }
    ScopedLock lock;
    bool polled = PathIsNetworkPathW(path) != FALSE;
    WatchedDir* wd = nullptr;
    bool newDir = false;
    if (!polled) {
        WCHAR* dir = path::GetDir(path);
        for (WatchedDir* d = g_watchedDirs; d != nullptr && dir != nullptr; d = d->next)
            if (str::EqI(d->dirPath, dir)) wd = d;
        if (wd == nullptr) {
            HANDLE h =
                dir == nullptr
                    ? INVALID_HANDLE_VALUE
                    : CreateFileW(dir, FILE_LIST_DIRECTORY,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                                  nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                std::free(dir);
                delete observer;
                return nullptr;
            }
            // calloc's zeros are the starting state: not stopped, no read pending.
            wd = static_cast<WatchedDir*>(std::calloc(1, sizeof(WatchedDir)));
            if (wd == nullptr) StopProcess("FileWatcher: out of memory");
            // The record now owns the string; clearing dir makes the free below do nothing.
            wd->dirPath = dir;
            dir = nullptr;
            wd->hDir = h;
            wd->next = g_watchedDirs;
            g_watchedDirs = wd;
            newDir = true;
        }
        std::free(dir);
    }
    auto* wf = static_cast<WatchedFile*>(std::calloc(1, sizeof(WatchedFile)));
    if (wf == nullptr) StopProcess("FileWatcher: out of memory");
    wf->filePath = str::Dup(path);
    wf->observer = observer;
    wf->watchedDir = wd;
    wf->isManualCheck = polled;
    wf->next = g_watchedFiles;
    g_watchedFiles = wf;
    if (polled) {
        // Sets the values the first poll compares with, then wakes the thread, which may be
        // waiting without a time limit.
        ReadTimeAndSize(wf, &wf->time, &wf->fileSize);
        SetEvent(g_threadControlHandle);
    } else if (newDir) {
        // Only a new folder needs a read started. The routine waits for the lock held here, so the
        // file is already listed when it runs.
        QueueUserAPC(StartMonitoringDirAPC, g_hThread, reinterpret_cast<ULONG_PTR>(wd));
    }
    return wf;
}

void Unsubscribe(WatchedFile* token)
{
    if (token == nullptr) return;
    ScopedLock lock;
    WatchedFile** link = &g_watchedFiles;
    // The token is looked up by address and not read until found, so one that is not in the list
    // is ignored.
    while (*link != nullptr && *link != token)
        link = &(*link)->next;
    if (*link == nullptr) return;
    *link = token->next;
    WatchedDir* wd = token->watchedDir;
    bool polled = token->isManualCheck;
    std::free(token->filePath);
    // The lock keeps the watcher thread out of a callback here, so no notification reaches the
    // observer once it is deleted.
    delete token->observer;
    std::free(token);
    if (polled) {
        SetEvent(g_threadControlHandle);
        return;
    }
    // Other files of the folder still need its read, so the folder is stopped only with its last
    // file.
    for (WatchedFile* wf = g_watchedFiles; wf != nullptr; wf = wf->next)
        if (wf->watchedDir == wd) return;
    WatchedDir** dirLink = &g_watchedDirs;
    while (*dirLink != nullptr && *dirLink != wd)
        dirLink = &(*dirLink)->next;
    if (*dirLink != nullptr) *dirLink = wd->next;
    // Unlinked first, so a later Subscribe for this folder opens a fresh record; the handle is
    // closed and the old record freed on the watcher thread.
    QueueUserAPC(StopMonitoringDirAPC, g_hThread, reinterpret_cast<ULONG_PTR>(wd));
}

// Counts polling passes, not changes found; being atomic, it can be read without the lock and
// before Start.
unsigned GetPollCount()
{
    return g_pollCount.load();
}

} // namespace FileWatcher
