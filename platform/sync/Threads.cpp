/*
 * Provides events, threads, waits and queued calls over one table of shared objects. A change to
 * an object is made under the single lock and announced on the single condition, and
 * WaitForMultipleObjectsEx is the loop that sleeps on that condition and checks again.
 * WaitForSingleObject offers the handle to the mutex code first, since mutexes live in a table of
 * their own. Calls queued to a thread are kept under its thread id and run on that thread, when it
 * next makes an alertable wait. Handles for child processes come from here too and are signalled
 * through a callback.
 */
#include "platform/sync/Threads.h"

#include "platform/core/HandleTable.h"
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/diag/Diag.h"
#include "platform/sync/ApcQueue.h"
#include "platform/sync/NamedMutex.h"
#include "platform/sync/Process.h"
#include "platform/sync/ProcessObjects.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// The state behind a handle, guarded by SyncState::lock once it is shared. Threads and processes
// keep bManualReset true and are never reset, so every later wait on an ended one succeeds at
// once.
struct SyncObject {
    enum class Kind { Event, Thread, Process } kind;
    bool bManualReset = true;
    bool bSignalled = false;
    DWORD exitCode = STILL_ACTIVE;
    DWORD threadId = 0;
};
using SyncObjectPtr = std::shared_ptr<SyncObject>;

// One lock and one condition for every object: a change wakes every waiter, which then looks
// at its own objects. Waits are few here; simplicity wins over wake-up precision.
struct SyncState {
    std::mutex lock;
    std::condition_variable changed;
    HandleTable<SyncObjectPtr> objects{HandleKind::SyncObject};
    // Calls queued to a thread, run by its next alertable wait.
    std::unordered_map<DWORD, std::deque<std::function<void()>>> apcs;
};

SyncState& State()
{
    static SyncState* s = new SyncState; // never destroyed: detached threads may end at exit
    return *s;
}

// The caller holds s.lock. The result is a shared reference, so the object stays alive after the
// lock is released even if its handle is closed meanwhile.
SyncObjectPtr FindLocked(SyncState& s, HANDLE h)
{
    SyncObjectPtr* object = s.objects.Find(h);
    return object != nullptr ? *object : nullptr;
}

HANDLE AddLocked(SyncState& s, SyncObjectPtr object)
{
    HANDLE h = s.objects.Add(std::move(object));
    if (h == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return h;
}

// Only the handle goes away: a wait in progress, a running thread or a child's exit callback holds
// its own reference to the object.
bool CloseSyncHandle(HANDLE hObject)
{
    SyncState& s = State();
    std::lock_guard guard(s.lock);
    return s.objects.Remove(hObject);
}

// Joins CloseHandle when the layer loads.
const bool g_closerRegistered = [] {
    RegisterHandleCloser(CloseSyncHandle);
    return true;
}();

BOOL SetEventState(HANDLE hEvent, bool bSignalled)
{
    SyncState& s = State();
    std::lock_guard guard(s.lock);
    SyncObjectPtr object = FindLocked(s, hEvent);
    // The check of the kind keeps SetEvent and ResetEvent from faking or undoing the end of a
    // thread or process.
    if (!object || object->kind != SyncObject::Kind::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->bSignalled = bSignalled;
    // A reset cannot satisfy any wait, so only setting wakes the waiters.
    if (bSignalled) s.changed.notify_all();
    return TRUE;
}

void Consume(SyncObject& object)
{
    // An auto-reset event lets one wait through for each time it is set; everything else stays
    // signalled.
    if (object.kind == SyncObject::Kind::Event && !object.bManualReset) object.bSignalled = false;
}

// WAIT_OBJECT_0 (+ index) when the wait is satisfied, consuming what satisfied it; else
// WAIT_TIMEOUT.
DWORD SatisfiedLocked(const std::vector<SyncObjectPtr>& objects, bool bWaitAll)
{
    if (bWaitAll) {
        // All objects are checked before any is consumed, so a wait that cannot finish yet leaves
        // the auto-reset events set for others.
        for (const SyncObjectPtr& object : objects)
            if (!object->bSignalled) return WAIT_TIMEOUT;
        for (const SyncObjectPtr& object : objects)
            Consume(*object);
        return WAIT_OBJECT_0;
    }
    // The lowest signalled index wins and only that object is consumed: with the second and third
    // of three set, the result is WAIT_OBJECT_0 + 1 and the third stays set.
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->bSignalled) {
            Consume(*objects[i]);
            return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        }
    }
    return WAIT_TIMEOUT;
}

} // namespace

DWORD GetCurrentThreadId()
{
    // The kernel's id, unique among living threads of all processes. It is the key of the call
    // queues here and the owner mark of the mutexes.
    return static_cast<DWORD>(syscall(SYS_gettid));
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES* /*lpEventAttributes*/, BOOL bManualReset,
                    BOOL bInitialState, LPCWSTR lpName)
{
    if (lpName != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = std::make_shared<SyncObject>();
    object->kind = SyncObject::Kind::Event;
    object->bManualReset = bManualReset != FALSE;
    object->bSignalled = bInitialState != FALSE;
    SyncState& s = State();
    std::lock_guard guard(s.lock);
    return AddLocked(s, std::move(object));
}

BOOL SetEvent(HANDLE hEvent)
{
    return SetEventState(hEvent, true);
}

BOOL ResetEvent(HANDLE hEvent)
{
    return SetEventState(hEvent, false);
}

HANDLE CreateThread(SECURITY_ATTRIBUTES* /*lpThreadAttributes*/, SIZE_T /*dwStackSize*/,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    // Creation flags are refused rather than ignored, so a thread asked to start suspended does
    // not run early.
    if (lpStartAddress == nullptr || dwCreationFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = std::make_shared<SyncObject>();
    object->kind = SyncObject::Kind::Thread;
    // The id is known only once the new thread runs, so it is passed back through a promise.
    std::promise<DWORD> started;
    std::future<DWORD> threadId = started.get_future();
    try {
        // The thread holds its own reference to the object, so it can record its end even when the
        // handle was closed long before.
        std::thread([object, lpStartAddress, lpParameter, started = std::move(started)]() mutable {
            started.set_value(GetCurrentThreadId());
            // An alternate signal stack, so that the crash filter also reports an overflow.
            zelvane::diag::EnterThread();
            DWORD code = lpStartAddress(lpParameter);
            zelvane::diag::LeaveThread();
            SyncState& s = State();
            std::lock_guard guard(s.lock);
            // Code and flag change under one lock, so whoever sees the thread signalled also sees
            // its exit code.
            object->exitCode = code;
            object->bSignalled = true;
            s.changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // std::thread throws this when the system cannot start another thread; no handle exists
        // yet.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Blocks until the new thread has reported in. The id is then stored before the handle exists,
    // so QueueUserAPC never finds this object without it.
    DWORD tid = threadId.get();
    if (lpThreadId != nullptr) *lpThreadId = tid;
    object->threadId = tid;
    SyncState& s = State();
    std::lock_guard guard(s.lock);
    return AddLocked(s, std::move(object));
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    SyncState& s = State();
    std::lock_guard guard(s.lock);
    SyncObjectPtr object = FindLocked(s, hThread);
    if (!object || object->kind != SyncObject::Kind::Thread || lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpExitCode = object->exitCode;
    return TRUE;
}

ChildHandles AddChildHandles()
{
    auto process = std::make_shared<SyncObject>();
    process->kind = SyncObject::Kind::Process;
    auto thread = std::make_shared<SyncObject>();
    thread->kind = SyncObject::Kind::Thread;
    SyncState& s = State();
    std::lock_guard guard(s.lock);
    ChildHandles child;
    child.hProcess = AddLocked(s, process);
    child.hThread = AddLocked(s, thread);
    // The callback owns references to both objects and works after their handles are closed. One
    // call ends both, with the same code.
    child.exited = [process, thread](DWORD dwExitCode) {
        SyncState& state = State();
        std::lock_guard lock(state.lock);
        for (SyncObject* object : {process.get(), thread.get()}) {
            object->exitCode = dwExitCode;
            object->bSignalled = true;
        }
        state.changed.notify_all();
    };
    return child;
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    SyncState& s = State();
    std::lock_guard guard(s.lock);
    SyncObjectPtr object = FindLocked(s, hProcess);
    if (!object || object->kind != SyncObject::Kind::Process || lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpExitCode = object->exitCode;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    // WaitForMutexHandle returns false for a handle that is no mutex, and only then is this table
    // searched.
    if (DWORD result; WaitForMutexHandle(hHandle, dwMilliseconds, result)) return result;
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds)
{
    return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

namespace {

// Runs the calling thread's queued calls, outside the lock; true when there were any.
bool RunApcs(SyncState& s, std::unique_lock<std::mutex>& lock, DWORD tid)
{
    auto it = s.apcs.find(tid);
    if (it == s.apcs.end() || it->second.empty()) return false;
    // The queue is taken out and erased before the lock is released, so the calls may themselves
    // queue more or wait without deadlock, and none runs twice. What they queue to this thread is
    // left for its next alertable wait.
    std::deque<std::function<void()>> calls = std::move(it->second);
    s.apcs.erase(it);
    lock.unlock();
    for (std::function<void()>& call : calls)
        call();
    // The caller's loop expects to hold the lock again.
    lock.lock();
    return true;
}

} // namespace

DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                               DWORD dwMilliseconds, BOOL bAlertable)
{
    // A wait on nothing is accepted only when alertable, which is how SleepEx uses it.
    if (nCount > MAXIMUM_WAIT_OBJECTS || (nCount > 0 && lpHandles == nullptr) ||
        (nCount == 0 && !bAlertable)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    SyncState& s = State();
    const DWORD tid = GetCurrentThreadId();
    std::unique_lock lock(s.lock);
    // Handles are resolved once, before waiting, so closing one later does not disturb this wait.
    // A single bad handle fails the call before anything is consumed.
    std::vector<SyncObjectPtr> objects;
    for (DWORD i = 0; i < nCount; ++i) {
        SyncObjectPtr object = FindLocked(s, lpHandles[i]);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }
    // Fixed once, so wake-ups meant for other waiters do not lengthen the wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
    for (;;) {
        // Queued calls come before the objects: the wait ends without consuming anything, even if
        // an object is already signalled.
        if (bAlertable && RunApcs(s, lock, tid)) return WAIT_IO_COMPLETION;
        if (!objects.empty()) {
            DWORD result = SatisfiedLocked(objects, bWaitAll != FALSE);
            if (result != WAIT_TIMEOUT) return result;
        }
        // Objects are looked at before the clock, so a timeout of 0 is a single check without
        // blocking, and an object signalled just at the deadline still counts.
        if (dwMilliseconds == INFINITE)
            s.changed.wait(lock);
        else if (std::chrono::steady_clock::now() >= deadline)
            return WAIT_TIMEOUT;
        else
            s.changed.wait_until(lock, deadline);
    }
}

DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable)
{
    if (!bAlertable) {
        std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
        return 0;
    }
    // With no objects, only queued calls or the deadline can end this wait; running out of time is
    // reported as 0.
    DWORD result = WaitForMultipleObjectsEx(0, nullptr, FALSE, dwMilliseconds, TRUE);
    return result == WAIT_TIMEOUT ? 0 : result;
}

HANDLE GetCurrentThread()
{
    return kCurrentThreadPseudoHandle;
}

bool QueueCallToThread(DWORD dwThreadId, std::function<void()> call)
{
    SyncState& s = State();
    std::lock_guard guard(s.lock);
    // The id is not checked, and the call stays queued until that thread waits alertably. Every
    // waiter is woken because the condition is shared; the others find nothing and sleep on.
    s.apcs[dwThreadId].push_back(std::move(call));
    s.changed.notify_all();
    return true;
}

DWORD QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData)
{
    if (pfnAPC == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD tid = 0;
    if (hThread == kCurrentThreadPseudoHandle) {
        tid = GetCurrentThreadId();
    } else {
        // This block must end before QueueCallToThread, which takes the same non-recursive lock. A
        // thread that has ended is refused, as it would never run the call.
        SyncState& s = State();
        std::lock_guard guard(s.lock);
        SyncObjectPtr object = FindLocked(s, hThread);
        if (!object || object->kind != SyncObject::Kind::Thread || object->bSignalled) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        tid = object->threadId;
    }
    QueueCallToThread(tid, [pfnAPC, dwData] { pfnAPC(dwData); });
    return 1;
}
