#include "skf/device/UKeyIOUtils.h"

#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/device/Dbt.h"
#include "platform/sync/Threads.h"
#include "platform/trace/DebugOutput.h"
#include "platform/ui/WinUser.h"
#include "skf/base/DeviceLibrary.h"
#include "skf/base/SkfLog.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

namespace {

struct DeviceSlot {
    uint32_t inUse;
    char path[DEVICE_PATH_LEN];
    // Entered when the watch began to listen, its arrival already signalled: a notification of
    // that same arrival still to come signals nothing.
    bool arrivalSignalled;
};

struct DeviceSlotTable {
    DeviceSlot slots[DEVICE_SLOT_COUNT];
    char lastInserted[DEVICE_PATH_LEN];
    char lastRemoved[DEVICE_PATH_LEN];
};

enum WatchEvent { INSERT_EVENT, REMOVE_EVENT, CANCEL_EVENT, WATCH_EVENT_COUNT };

// The interface classes the dialog listens to.
const GUID* const WATCHED_CLASSES[] = {&GUID_DEVINTERFACE_CDROM};

// Guards the table, the path buffers and the watch's handles. The waiter copies a path out
// under it, so a path is never read half-written.
std::mutex g_lock;
DeviceSlotTable g_table;
std::array<HANDLE, WATCH_EVENT_COUNT> g_events{};
HWND g_hDialog = nullptr;
HANDLE g_hThread = nullptr;
HDEVNOTIFY g_hNotify = nullptr;
// Started until the library unloads; stopped for good by a cancel.
bool g_started = false;
bool g_stopped = false;
HINSTANCE g_hInstance = nullptr;
std::atomic<bool> g_firstWait{false};
// The table holds the keys present when the first wait began (their listing did not fail).
bool g_filled = false;

void CopyPath(char* pDst, const char* pSrc)
{
    // As strncpy would, without its warning: the rest of the field zero, a NUL at its end.
    const size_t n = strnlen(pSrc, DEVICE_PATH_LEN - 1);
    std::memset(pDst, 0, DEVICE_PATH_LEN);
    std::memcpy(pDst, pSrc, n);
}

// The names of the keys present now; false when the device library cannot list them.
bool PresentKeys(std::vector<std::string>& keys)
{
    std::vector<char> names(DEVICE_SLOT_COUNT * DEVICE_PATH_LEN, '\0');
    ULONG count = DEVICE_SLOT_COUNT;
    ULONG rv = g_FuncList != nullptr && g_FuncList->uk_EnumToken != nullptr
                   ? g_FuncList->uk_EnumToken(names.data(), &count)
                   : UK_ERR_NOT_SUPPORTED;
    if (rv != UK_OK) {
        WriteLog(LOG_LEVEL_ERROR, "UK_USB_EnumDevice err[%#x]", static_cast<unsigned>(rv));
        return false;
    }
    keys.clear();
    for (ULONG i = 0; i < count && i < DEVICE_SLOT_COUNT; ++i)
        keys.emplace_back(&names[i * DEVICE_PATH_LEN],
                          strnlen(&names[i * DEVICE_PATH_LEN], DEVICE_PATH_LEN - 1));
    return true;
}

DeviceSlot* FindInUse(const char* szPath)
{
    for (DeviceSlot& slot : g_table.slots)
        if (slot.inUse != 0 && strcasecmp(slot.path, szPath) == 0) return &slot;
    return nullptr;
}

// The first free slot whose stored path differs, null when there is none.
DeviceSlot* FreeSlotFor(const char* szPath)
{
    for (DeviceSlot& slot : g_table.slots)
        if (slot.inUse == 0 && strcasecmp(slot.path, szPath) != 0) return &slot;
    return nullptr;
}

void FillDeviceTable()
{
    std::vector<std::string> keys;
    if (!PresentKeys(keys)) return;
    std::lock_guard guard(g_lock);
    g_filled = true;
    for (const std::string& key : keys) {
        for (DeviceSlot& slot : g_table.slots) {
            if (slot.inUse != 0) continue;
            CopyPath(slot.path, key.c_str());
            slot.inUse = 1;
            break;
        }
    }
}

// Once the dialog listens: the keys that came or went between the table's filling (when the
// first wait began) and the registration, which no notification tells, are signalled now.
void SignalChangesSinceFill()
{
    std::vector<std::string> keys;
    if (!PresentKeys(keys)) return;
    bool inserted = false, removed = false;
    {
        std::lock_guard guard(g_lock);
        if (!g_filled) return;
        for (DeviceSlot& slot : g_table.slots) {
            if (slot.inUse == 0) continue;
            bool present = false;
            for (const std::string& key : keys)
                present = present || strcasecmp(slot.path, key.c_str()) == 0;
            if (present) continue;
            slot.inUse = 0;
            slot.arrivalSignalled = false;
            CopyPath(g_table.lastRemoved, slot.path);
            removed = true;
        }
        for (const std::string& key : keys) {
            if (FindInUse(key.c_str()) != nullptr) continue;
            if (DeviceSlot* slot = FreeSlotFor(key.c_str())) {
                CopyPath(slot->path, key.c_str());
                slot->inUse = 1;
                slot->arrivalSignalled = true;
            }
            CopyPath(g_table.lastInserted, key.c_str());
            inserted = true;
        }
    }
    if (inserted) SetEvent(g_events[INSERT_EVENT]);
    if (removed) SetEvent(g_events[REMOVE_EVENT]);
}

void RegisterDeviceWatch(HWND hDlg)
{
    for (const GUID* classGuid : WATCHED_CLASSES) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = *classGuid;
        g_hNotify = RegisterDeviceNotificationW(hDlg, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (g_hNotify == nullptr) return;
    }
}

void OnArrival(const char* szPath)
{
    ULONG vendorId = 0, productId = 0;
    if (g_FuncList == nullptr || g_FuncList->CheckDevicePath == nullptr ||
        g_FuncList->CheckDevicePath(szPath, &vendorId, &productId) != UK_OK) {
        return;
    }
    WriteLog(LOG_LEVEL_DEBUG, "VELM UKey insert");
    {
        std::lock_guard guard(g_lock);
        if (DeviceSlot* known = FindInUse(szPath); known != nullptr && known->arrivalSignalled) {
            known->arrivalSignalled = false;
            return;
        }
        if (DeviceSlot* slot = FreeSlotFor(szPath)) {
            CopyPath(slot->path, szPath);
            slot->inUse = 1;
        }
        CopyPath(g_table.lastInserted, szPath);
    }
    SetEvent(g_events[INSERT_EVENT]);
}

void OnRemoval(const char* szPath)
{
    WriteLog(LOG_LEVEL_DEBUG, "VELM UKey out");
    {
        std::lock_guard guard(g_lock);
        DeviceSlot* found = FindInUse(szPath);
        if (found == nullptr) return;
        found->inUse = 0;
        found->arrivalSignalled = false;
        CopyPath(g_table.lastRemoved, szPath);
    }
    SetEvent(g_events[REMOVE_EVENT]);
}

void OnDeviceChange(WPARAM event, LPARAM lParam)
{
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return;
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
    char path[DEVICE_PATH_LEN] = {};
    // A name that does not fit is no key's.
    if (WideCharToMultiByte(CP_ACP, 0, record->dbcc_name, -1, path, sizeof path, nullptr,
                            nullptr) == 0) {
        return;
    }
    if (event == DBT_DEVICEARRIVAL)
        OnArrival(path);
    else if (event == DBT_DEVICEREMOVECOMPLETE)
        OnRemoval(path);
}

INT_PTR DeviceWatchDialogProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_CLOSE: DestroyWindow(hDlg); break;
    case WM_DESTROY:
        if (g_hNotify != nullptr) UnregisterDeviceNotification(g_hNotify);
        g_hNotify = nullptr;
        PostQuitMessage(0);
        break;
    case WM_DEVICECHANGE: OnDeviceChange(wParam, lParam); break;
    default: break;
    }
    return 0;
}

DWORD DeviceWatchThread(LPVOID pReady)
{
    HANDLE hReady = static_cast<HANDLE>(pReady);
    HWND hDlg = CreateDialogParamW(g_hInstance, MAKEINTRESOURCEW(IDD_DEVICE_WATCH), nullptr,
                                   DeviceWatchDialogProc, 0);
    if (hDlg == nullptr) {
        WriteLog(LOG_LEVEL_ERROR, "UKeyIOUtils CreateDialog err[%#x]",
                 static_cast<unsigned>(GetLastError()));
        SetEvent(hReady);
        return 1;
    }
    ShowWindow(hDlg, SW_HIDE);
    bool stopped = false;
    {
        std::lock_guard guard(g_lock);
        stopped = g_stopped;
        if (!stopped) g_hDialog = hDlg;
    }
    // Cancelled while the dialog was being made: nobody else will close it.
    if (stopped) {
        DestroyWindow(hDlg);
    } else {
        RegisterDeviceWatch(hDlg);
        SignalChangesSinceFill();
    }
    SetEvent(hReady);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

} // namespace

void InitDeviceWatch(HINSTANCE hInstance)
{
    g_hInstance = hInstance;
    g_firstWait = true;
    std::lock_guard guard(g_lock);
    g_started = false;
    g_stopped = false;
}

void StartDeviceWatch()
{
    {
        std::lock_guard guard(g_lock);
        if (g_started) return;
        for (HANDLE& h : g_events)
            h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        g_table = {};
        g_filled = false;
        g_started = true;
    }
    FillDeviceTable();
    // The thread is waited for until it listens: a key that arrives after this returns is
    // seen, and a cancel after it finds the dialog to close.
    HANDLE hReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE hThread = CreateThread(nullptr, 0, DeviceWatchThread, hReady, 0, nullptr);
    if (hThread != nullptr) WaitForSingleObject(hReady, INFINITE);
    CloseHandle(hReady);
    {
        std::lock_guard guard(g_lock);
        g_hThread = hThread;
    }
    WriteLog(LOG_LEVEL_DEBUG, "UKeyIOUtils watch started");
}

void StopDeviceWatch()
{
    HWND hDlg = nullptr;
    {
        std::lock_guard guard(g_lock);
        if (!g_started || g_stopped) return;
        g_stopped = true;
        SetEvent(g_events[CANCEL_EVENT]);
        hDlg = g_hDialog;
        g_hDialog = nullptr;
    }
    if (hDlg != nullptr) SendMessageW(hDlg, WM_CLOSE, 0, 0);
}

void EndDeviceWatch()
{
    HANDLE hThread = nullptr;
    std::array<HANDLE, WATCH_EVENT_COUNT> events{};
    {
        std::lock_guard guard(g_lock);
        hThread = g_hThread;
        g_hThread = nullptr;
        events = g_events;
        g_events = {};
        g_started = false;
    }
    if (hThread != nullptr) {
        WaitForSingleObject(hThread, INFINITE);
        CloseHandle(hThread);
    }
    for (HANDLE h : events)
        if (h != nullptr) CloseHandle(h);
}

int Dev_WaitForEvent(char* szDevName, ULONG* pulDevNameLen, ULONG* pulEvent)
{
    // A wait that begins after a cancel fails; one under way when it comes (also while it
    // starts the watch) finds the cancel event set.
    {
        std::lock_guard guard(g_lock);
        if (g_stopped) return -1;
    }
    if (g_firstWait.exchange(false)) StartDeviceWatch();
    std::array<HANDLE, WATCH_EVENT_COUNT> events{};
    {
        std::lock_guard guard(g_lock);
        if (!g_started) return -1;
        events = g_events;
    }
    DWORD rv = WaitForMultipleObjects(WATCH_EVENT_COUNT, events.data(), FALSE, INFINITE);
    switch (rv) {
    case WAIT_OBJECT_0 + INSERT_EVENT:
    case WAIT_OBJECT_0 + REMOVE_EVENT: {
        bool inserted = rv == WAIT_OBJECT_0 + INSERT_EVENT;
        {
            std::lock_guard guard(g_lock);
            const char* path = inserted ? g_table.lastInserted : g_table.lastRemoved;
            size_t cch = std::strlen(path);
            const size_t cbBuffer = *pulDevNameLen == 0 ? DEVICE_PATH_LEN : *pulDevNameLen;
            if (cch + 1 > cbBuffer) {
                // Hand the event to the caller's next wait with a buffer large enough.
                SetEvent(events[inserted ? INSERT_EVENT : REMOVE_EVENT]);
                *pulDevNameLen = static_cast<ULONG>(cch + 1);
                return DEV_WAIT_BUFFER_TOO_SMALL;
            }
            std::memcpy(szDevName, path, cch + 1);
            *pulDevNameLen = static_cast<ULONG>(cch);
        }
        *pulEvent = inserted ? DEV_EVENT_INSERTED : DEV_EVENT_REMOVED;
        OutputDebugStringA(inserted ? "Dev_WaitForEvent Insert" : "Dev_WaitForEvent Remove");
        return 0;
    }
    case WAIT_OBJECT_0 + CANCEL_EVENT:
        *pulEvent = DEV_EVENT_CANCELLED;
        OutputDebugStringA("Dev_WaitForEvent cancel");
        return 0;
    default: return -1;
    }
}
