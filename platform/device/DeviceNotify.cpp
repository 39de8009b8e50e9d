#include "platform/core/LastError.h"
#include "platform/core/StateRoot.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/device/Dbt.h"
#include "platform/ukey/UKeyStore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A marker that names no key stands for a CD-ROM drive of some other kind: it is announced
// under a name the key vendor's library does not recognise.
constexpr char kOtherDrivePrefix[] = "\\\\?\\scsi#cdrom&ven_zelvane&prod_";
constexpr char kCdRomInterfaceSuffix[] = "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr uint32_t kWatchMask = IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// How long the layer's unloading waits for a watch thread before leaving it running.
constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr auto kStopPoll = std::chrono::milliseconds(10);
constexpr size_t kEventBufferSize = 16 * (sizeof(inotify_event) + NAME_MAX + 1);

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0) close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

struct Registration {
    HDEVNOTIFY id;
    HWND hWnd;
    bool bAllClasses;
    GUID classGuid;
};

class Watcher;

struct NotifyState {
    std::mutex lock;
    std::vector<Registration> registrations;
    std::shared_ptr<Watcher> current;
    std::vector<std::shared_ptr<Watcher>> retired;
    uintptr_t nextId = 1;
    ~NotifyState();
};

// Asks the current watch to stop and keeps it for joining once its thread ended.
void RetireCurrentLocked(NotifyState& s);

NotifyState& State()
{
    static NotifyState s;
    return s;
}

// The interface name a marker stands for.
std::u16string InterfaceName(const std::string& entry)
{
    if (std::optional<ukey::PresentKey> key = ukey::ReadPresentEntry(entry))
        return Utf8ToUtf16String(ukey::DeviceName(key->serial));
    return Utf8ToUtf16String(kOtherDrivePrefix + entry + kCdRomInterfaceSuffix);
}

bool IsMarkerName(const char* name)
{
    return name[0] != '\0' && name[0] != '.';
}

// One inotify watch on the markers' folder and its thread, which sends the arrivals and
// removals it sees to the registered windows. It knows each interface by the marker's entry
// name, so that a removal (whose marker is gone) is announced under the name of its arrival.
class Watcher {
public:
    static std::shared_ptr<Watcher> Start(DWORD& dwError)
    {
        auto w = std::shared_ptr<Watcher>(new Watcher());
        w->m_folder = ukey::PresentFolderPath();
        dwError = CreateDirectoryTree(w->m_folder, 0700);
        if (dwError != ERROR_SUCCESS) return nullptr;
        w->m_inotify = std::make_unique<Fd>(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        w->m_wake = std::make_unique<Fd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (w->m_inotify->Get() < 0 || w->m_wake->Get() < 0 ||
            inotify_add_watch(w->m_inotify->Get(), w->m_folder.c_str(), kWatchMask) < 0) {
            dwError = Win32ErrorFromErrno(errno);
            return nullptr;
        }
        // Watched first, listed second: a marker that comes in between is seen twice, not
        // missed.
        w->m_names = w->Scan();
        w->m_thread = std::thread([raw = w.get()] { raw->Run(); });
        return w;
    }

    void RequestStop()
    {
        m_stop = true;
        uint64_t one = 1;
        (void)!write(m_wake->Get(), &one, sizeof one);
    }
    bool Done() const { return m_done; }
    void Join()
    {
        if (m_thread.joinable()) m_thread.join();
    }
    void Detach()
    {
        if (m_thread.joinable()) m_thread.detach();
    }

private:
    Watcher() = default;

    std::map<std::string, std::u16string> Scan() const
    {
        std::map<std::string, std::u16string> names;
        DIR* dir = opendir(m_folder.c_str());
        if (dir == nullptr) return names;
        while (dirent* entry = readdir(dir)) {
            if (IsMarkerName(entry->d_name)) names[entry->d_name] = InterfaceName(entry->d_name);
        }
        closedir(dir);
        return names;
    }

    void Run()
    {
        while (!m_stop) {
            pollfd fds[2] = {{m_inotify->Get(), POLLIN, 0}, {m_wake->Get(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (m_stop) break;
            if (fds[0].revents & POLLIN) ReadEvents();
            RetireWhenUnused();
        }
        m_done = true;
    }

    void ReadEvents()
    {
        alignas(inotify_event) char buffer[kEventBufferSize];
        for (;;) {
            ssize_t n = read(m_inotify->Get(), buffer, sizeof buffer);
            if (n <= 0) return;
            for (ssize_t at = 0; at < n && !m_stop;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                Handle(*e);
            }
        }
    }

    void Handle(const inotify_event& e)
    {
        if (e.mask & IN_Q_OVERFLOW) {
            Resync(Scan());
        } else if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            // The folder went, and the markers with it.
            Resync({});
        } else if (e.len > 0 && IsMarkerName(e.name)) {
            std::string entry = e.name;
            if (e.mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) {
                if (m_names.count(entry) != 0) return;
                std::u16string name = InterfaceName(entry);
                m_names[entry] = name;
                Announce(DBT_DEVICEARRIVAL, name);
            } else if (e.mask & (IN_DELETE | IN_MOVED_FROM)) {
                auto it = m_names.find(entry);
                if (it == m_names.end()) return;
                std::u16string name = it->second;
                m_names.erase(it);
                Announce(DBT_DEVICEREMOVECOMPLETE, name);
            }
        }
    }

    // After lost events: what went is removed, what came arrives.
    void Resync(std::map<std::string, std::u16string> now)
    {
        std::map<std::string, std::u16string> before;
        before.swap(m_names);
        m_names = now;
        for (const auto& [entry, name] : before)
            if (now.count(entry) == 0) Announce(DBT_DEVICEREMOVECOMPLETE, name);
        for (const auto& [entry, name] : now)
            if (before.count(entry) == 0) Announce(DBT_DEVICEARRIVAL, name);
    }

    void Announce(WPARAM event, const std::u16string& name)
    {
        std::vector<HWND> targets;
        {
            NotifyState& s = State();
            std::lock_guard guard(s.lock);
            for (const Registration& r : s.registrations)
                if (r.bAllClasses || r.classGuid == GUID_DEVINTERFACE_CDROM)
                    targets.push_back(r.hWnd);
        }
        if (targets.empty()) return;
        // The record with its name, in storage aligned for it.
        size_t cb = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                    (name.size() + 1) * sizeof(WCHAR);
        std::vector<DEV_BROADCAST_DEVICEINTERFACE_W> storage(
            (cb + sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) - 1) /
            sizeof(DEV_BROADCAST_DEVICEINTERFACE_W));
        DEV_BROADCAST_DEVICEINTERFACE_W* record = storage.data();
        record->dbcc_size = static_cast<DWORD>(cb);
        record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        record->dbcc_reserved = 0;
        record->dbcc_classguid = GUID_DEVINTERFACE_CDROM;
        std::memcpy(record->dbcc_name, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        // Sent without the lock: a window's thread may register or unregister meanwhile.
        for (HWND h : targets) {
            if (m_stop) return;
            if (IsWindow(h))
                SendMessageW(h, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(record));
        }
    }

    // Registrations end with their windows; the watch ends with the last registration.
    void RetireWhenUnused()
    {
        NotifyState& s = State();
        std::lock_guard guard(s.lock);
        std::erase_if(s.registrations, [](const Registration& r) { return !IsWindow(r.hWnd); });
        if (s.registrations.empty() && s.current.get() == this) RetireCurrentLocked(s);
    }

    std::string m_folder;
    std::unique_ptr<Fd> m_inotify;
    std::unique_ptr<Fd> m_wake;
    std::map<std::string, std::u16string> m_names; // the thread's own once it runs
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
};

void RetireCurrentLocked(NotifyState& s)
{
    s.current->RequestStop();
    s.retired.push_back(std::move(s.current));
}

void JoinFinishedLocked(NotifyState& s)
{
    std::erase_if(s.retired, [](const std::shared_ptr<Watcher>& w) {
        if (!w->Done()) return false;
        w->Join();
        return true;
    });
}

NotifyState::~NotifyState()
{
    std::vector<std::shared_ptr<Watcher>> all;
    {
        std::lock_guard guard(lock);
        all = retired;
        if (current) all.push_back(current);
    }
    for (const auto& w : all)
        w->RequestStop();
    // A thread stuck sending to a window whose thread no longer answers is left running, with
    // its state, rather than hanging the unloading.
    auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    for (const auto& w : all) {
        while (!w->Done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kStopPoll);
        if (w->Done()) {
            w->Join();
        } else {
            w->Detach();
            new std::shared_ptr<Watcher>(w);
        }
    }
}

} // namespace

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags)
{
    if ((Flags & ~DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != DEVICE_NOTIFY_WINDOW_HANDLE ||
        NotificationFilter == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HWND hWnd = static_cast<HWND>(hRecipient);
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const auto* filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(NotificationFilter);
    if (filter->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        filter->dbcc_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    NotifyState& s = State();
    std::lock_guard guard(s.lock);
    JoinFinishedLocked(s);
    // A watch whose windows all went is not reused: it may watch another home's keys.
    std::erase_if(s.registrations, [](const Registration& r) { return !IsWindow(r.hWnd); });
    if (s.registrations.empty() && s.current) RetireCurrentLocked(s);
    if (!s.current) {
        DWORD dwError = ERROR_SUCCESS;
        s.current = Watcher::Start(dwError);
        if (!s.current) {
            SetLastError(dwError != ERROR_SUCCESS ? dwError : ERROR_NOT_SUPPORTED);
            return nullptr;
        }
    }
    auto id = reinterpret_cast<HDEVNOTIFY>(s.nextId++);
    s.registrations.push_back(
        {id, hWnd, (Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0, filter->dbcc_classguid});
    return id;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle)
{
    NotifyState& s = State();
    std::lock_guard guard(s.lock);
    auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                           [&](const Registration& r) { return r.id == Handle; });
    if (Handle == nullptr || it == s.registrations.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    s.registrations.erase(it);
    if (s.registrations.empty() && s.current) RetireCurrentLocked(s);
    return TRUE;
}
