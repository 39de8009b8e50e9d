#include "platform/sync/NamedMutex.h"

#include "platform/core/HandleTable.h"
#include "platform/core/LastError.h"
#include "platform/core/StateRoot.h"
#include "platform/core/WinError.h"
#include "platform/sync/Threads.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

// How often a thread that waits for another process's mutex looks again.
constexpr auto kPollFirst = std::chrono::milliseconds(1);
constexpr auto kPollMost = std::chrono::milliseconds(20);

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0) close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    void Swap(Fd& other) noexcept { std::swap(m_fd, other.m_fd); }

private:
    int m_fd = -1;
};

struct MutexObject {
    std::u16string name; // empty: this process only
    Fd presence;         // held shared while the object exists in this process
    Fd ownership;        // held exclusively while a thread of this process owns the mutex
    std::mutex lock;
    std::condition_variable released;
    DWORD owner = 0; // thread id; 0 = free in this process
    ULONG count = 0;
};
using MutexPtr = std::shared_ptr<MutexObject>;

struct MutexTable {
    std::mutex lock;
    // Each handle names the shared object.
    HandleTable<MutexPtr> handles{HandleKind::Mutex};
    std::map<std::u16string, std::weak_ptr<MutexObject>> named;
};

MutexTable& Table()
{
    static MutexTable* t = new MutexTable; // never destroyed: handles may outlive statics
    return *t;
}

MutexPtr FindMutex(HANDLE h)
{
    MutexTable& t = Table();
    std::lock_guard guard(t.lock);
    MutexPtr* object = t.handles.Find(h);
    return object != nullptr ? *object : nullptr;
}

bool CloseMutexHandle(HANDLE h)
{
    MutexPtr object;
    {
        MutexTable& t = Table();
        std::lock_guard guard(t.lock);
        if (!t.handles.Remove(h, &object)) return false;
    }
    return true; // the last handle's object closes its files, which lets go of both locks
}

const bool g_closerRegistered = [] {
    RegisterHandleCloser(CloseMutexHandle);
    return true;
}();

HANDLE AddHandleLocked(MutexTable& t, MutexPtr object)
{
    HANDLE h = t.handles.Add(std::move(object));
    if (h == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return h;
}

// The file name of a mutex name. The state root folds case, so upper-case letters are marked
// first ("^" + the letter, "^" itself doubled) to keep two names that differ in case apart.
std::string LockFilePath(const std::u16string& name, const char* suffix)
{
    std::u16string marked;
    for (char16_t c : name) {
        if (c == u'^') {
            marked += u"^^";
        } else if (c >= u'A' && c <= u'Z') {
            marked += u'^';
            marked += c;
        } else {
            marked += c;
        }
    }
    return GetZelvaneHome() + "/locks/" + EscapeStateName('m', marked) + suffix;
}

int OpenLockFile(const std::string& path, bool create)
{
    return open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
}

bool Flock(int fd, int operation)
{
    int rv;
    do {
        rv = flock(fd, operation);
    } while (rv != 0 && errno == EINTR);
    return rv == 0;
}

// Opens the files of a name that no object of this process has yet. Sets existed when some
// other process had the name; fails with the Win32 error.
DWORD OpenNamed(const std::u16string& name, bool create, MutexObject& object, bool& existed)
{
    const std::string presencePath = LockFilePath(name, ".name");
    if (create) {
        if (DWORD err = CreateDirectoryTree(GetZelvaneHome() + "/locks")) return err;
    }
    Fd presence(OpenLockFile(presencePath, create));
    if (presence.Get() < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    // Nobody holds the name shared when an exclusive try succeeds.
    existed = !Flock(presence.Get(), LOCK_EX | LOCK_NB);
    if (!existed && !create) return ERROR_FILE_NOT_FOUND;
    if (!Flock(presence.Get(), LOCK_SH)) return ERROR_ACCESS_DENIED;
    Fd ownership(OpenLockFile(LockFilePath(name, ".owner"), true));
    if (ownership.Get() < 0) return ERROR_ACCESS_DENIED;
    object.name = name;
    object.presence.Swap(presence);
    object.ownership.Swap(ownership);
    return ERROR_SUCCESS;
}

// A handle to the object of the name in this process, made when needed.
HANDLE OpenOrCreate(LPCWSTR lpName, bool create, bool& existed)
{
    MutexTable& t = Table();
    std::lock_guard guard(t.lock);
    existed = false;
    if (lpName == nullptr) return AddHandleLocked(t, std::make_shared<MutexObject>());
    std::u16string name(lpName);
    if (name.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    auto it = t.named.find(name);
    if (it != t.named.end()) {
        if (MutexPtr object = it->second.lock()) {
            existed = true;
            return AddHandleLocked(t, std::move(object));
        }
    }
    auto object = std::make_shared<MutexObject>();
    if (DWORD err = OpenNamed(name, create, *object, existed)) {
        SetLastError(err);
        return nullptr;
    }
    t.named[name] = object;
    return AddHandleLocked(t, std::move(object));
}

// Takes the mutex for the calling thread by the deadline: first within this process, then
// from the other processes.
DWORD Acquire(MutexObject& object, DWORD dwMilliseconds)
{
    const DWORD self = GetCurrentThreadId();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
    std::unique_lock lock(object.lock);
    auto timedOut = [&] {
        return dwMilliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline;
    };
    while (object.owner != 0 && object.owner != self) {
        if (dwMilliseconds == INFINITE)
            object.released.wait(lock);
        else if (object.released.wait_until(lock, deadline) == std::cv_status::timeout &&
                 object.owner != 0 && object.owner != self)
            return WAIT_TIMEOUT;
    }
    if (object.owner == self) {
        ++object.count;
        return WAIT_OBJECT_0;
    }
    object.owner = self;
    object.count = 1;
    if (object.ownership.Get() < 0) return WAIT_OBJECT_0;
    lock.unlock();
    auto pause = kPollFirst;
    for (;;) {
        if (Flock(object.ownership.Get(), LOCK_EX | LOCK_NB)) return WAIT_OBJECT_0;
        if (errno != EWOULDBLOCK || timedOut()) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kPollMost);
    }
    const bool failed = errno != EWOULDBLOCK;
    lock.lock();
    object.owner = 0;
    object.count = 0;
    object.released.notify_all();
    if (!failed) return WAIT_TIMEOUT;
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

} // namespace

HANDLE CreateMutexW(SECURITY_ATTRIBUTES* /*lpMutexAttributes*/, BOOL bInitialOwner, LPCWSTR lpName)
{
    bool existed = false;
    HANDLE h = OpenOrCreate(lpName, true, existed);
    if (h == nullptr) return nullptr;
    if (bInitialOwner && !existed) {
        if (Acquire(*FindMutex(h), 0) != WAIT_OBJECT_0) {
            // Another process took it between our creation and now: it is theirs.
            existed = true;
        }
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenMutexW(DWORD /*dwDesiredAccess*/, BOOL /*bInheritHandle*/, LPCWSTR lpName)
{
    if (lpName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool existed = false;
    return OpenOrCreate(lpName, false, existed);
}

BOOL ReleaseMutex(HANDLE hMutex)
{
    MutexPtr object = FindMutex(hMutex);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard guard(object->lock);
    if (object->owner != GetCurrentThreadId()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--object->count == 0) {
        if (object->ownership.Get() >= 0) Flock(object->ownership.Get(), LOCK_UN);
        object->owner = 0;
        object->released.notify_all();
    }
    return TRUE;
}

bool WaitForMutexHandle(HANDLE hMutex, DWORD dwMilliseconds, DWORD& dwResult)
{
    MutexPtr object = FindMutex(hMutex);
    if (!object) return false;
    dwResult = Acquire(*object, dwMilliseconds);
    return true;
}
