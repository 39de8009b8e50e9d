// Device notifications for the stand-in keys: what a registered window hears when keys are
// plugged in and pulled out, and the registrations that are refused.
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/device/Dbt.h"
#include "platform/ukey/UKeyAdmin.h"
#include "platform/ukey/UKeyFunctionList.h"
#include "platform/ukey/UKeyStore.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

struct Heard {
    WPARAM event;
    std::string name;
    bool operator==(const Heard&) const = default;
};
// Global because a window procedure has no other route to the fixture. SetUp empties it, so events
// from one test do not count in the next.
std::vector<Heard> g_heard;

LRESULT ListenerProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_DEVICECHANGE) {
        // The record belongs to the sender and is read only during this call, which is why the
        // name is copied into a string.
        const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
        EXPECT_EQ(record->dbcc_devicetype, DBT_DEVTYP_DEVICEINTERFACE);
        EXPECT_TRUE(record->dbcc_classguid == GUID_DEVINTERFACE_CDROM);
        // The window is not recorded. A test with two listeners can tell only from the number of
        // entries that one of them stayed silent.
        g_heard.push_back({wParam, Utf16ToUtf8String(record->dbcc_name)});
        return TRUE;
    }
    return DefWindowProcW(hWnd, msg, wParam, lParam);
}

// Builds the expected interface name: for SN-0042 it is \\?\zukey#SN-0042# followed by the CD-ROM
// class GUID in braces.
std::string KeyName(const std::string& serial)
{
    return "\\\\?\\zukey#" + serial + "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
}

// A filter that registration accepts; RefusedRegistrations starts from it and spoils one field at
// a time.
DEV_BROADCAST_DEVICEINTERFACE_W Filter(const GUID& classGuid = GUID_DEVINTERFACE_CDROM)
{
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = classGuid;
    return filter;
}

class DeviceNotify : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_heard.clear();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = ListenerProc;
        wc.lpszClassName = u"DeviceNotifyListener";
        // The result is not checked, since the class is never unregistered and a later test in the
        // same process registers it again. A class that is really missing shows up as a null
        // window below.
        RegisterClassExW(&wc);
        m_hWnd = NewListener();
        ASSERT_NE(m_hWnd, nullptr);
    }
    void TearDown() override
    {
        // The window may be null if SetUp stopped early, or already destroyed.
        if (IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
    }

    static HWND NewListener()
    {
        return CreateWindowExW(0, u"DeviceNotifyListener", u"", WS_POPUP, 0, 0, 10, 10, nullptr,
                               nullptr, nullptr, nullptr);
    }

    // With insert false the key exists in the store but is not plugged in, so a test can cause the
    // arrival after it has registered. A failed ASSERT here leaves only this helper, not the
    // calling test.
    void AddKey(const std::string& serial, bool insert = true)
    {
        ASSERT_EQ(UKeyCreate(serial, "40917362", 6, "731946", 6, "Test UKey"), UK_OK);
        if (insert) {
            ASSERT_EQ(UKeyInsert(serial), UK_OK);
        }
    }

    // Answers what is sent to this thread's windows until the condition holds or time is up.
    static bool PumpUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition is checked before any pumping, so one that already holds returns at once.
        while (!done()) {
            MSG msg;
            // PeekMessageW also runs the window procedure for messages sent from other threads, so
            // g_heard can grow even when it returns nothing to dispatch.
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&msg);
            // Checked again before the deadline, so a condition met in the last pass still counts
            // as success.
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Waits for at least count events. Surplus ones do not hold it up, so tests compare the whole
    // list afterwards.
    static bool PumpUntilHeard(size_t count)
    {
        return PumpUntil([count] { return g_heard.size() >= count; });
    }

    // Must be declared before m_home, which takes its path from it. Destruction runs in reverse,
    // so the setting is undone before the folder object goes away.
    TempDir m_dir;
    ScopedSetting m_home{"ZELVANE_HOME", m_dir.Path().c_str()};
    HWND m_hWnd = nullptr;
};

TEST_F(DeviceNotify, InsertAndRemoveNameTheKeyAndKeysPresentBeforeAreNotAnnounced)
{
    // Plugged in before anyone is registered, so no arrival may be reported for it.
    AddKey("SN-EARLY");
    AddKey("SN-0042", false);
    auto filter = Filter();
    HDEVNOTIFY h = RegisterDeviceNotificationW(m_hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(h, nullptr);
    // The folder of the markers is private to the user.
    struct stat st {};
    ASSERT_EQ(stat((m_dir.Path() + "/ukey/present").c_str(), &st), 0);
    // st_mode also holds the file type; the mask leaves only the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_EQ(UKeyInsert("SN-0042"), UK_OK);
    // Waiting for each event before making the next change fixes the order of the list.
    ASSERT_TRUE(PumpUntilHeard(1));
    ASSERT_EQ(UKeyRemove("SN-0042"), UK_OK);
    ASSERT_TRUE(PumpUntilHeard(2));
    // The key that was in before registering leaves under the name it has.
    ASSERT_EQ(UKeyRemove("SN-EARLY"), UK_OK);
    ASSERT_TRUE(PumpUntilHeard(3));
    // Equality of the whole list also proves that no arrival was sent for SN-EARLY.
    EXPECT_EQ(g_heard, (std::vector<Heard>{{DBT_DEVICEARRIVAL, KeyName("SN-0042")},
                                           {DBT_DEVICEREMOVECOMPLETE, KeyName("SN-0042")},
                                           {DBT_DEVICEREMOVECOMPLETE, KeyName("SN-EARLY")}}));
    EXPECT_TRUE(UnregisterDeviceNotification(h));
}

TEST_F(DeviceNotify, AnotherDriveArrivesUnderANameNoKeyHas)
{
    auto filter = Filter();
    HDEVNOTIFY h = RegisterDeviceNotificationW(m_hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(h, nullptr);
    std::string marker = m_dir.Path() + "/ukey/present/cdrom0";
    // No key is created in this test, so the folder for the marker must already exist once
    // registration has returned.
    FILE* f = std::fopen(marker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a key\n", f);
    std::fclose(f);
    ASSERT_TRUE(PumpUntilHeard(1));
    ASSERT_EQ(std::remove(marker.c_str()), 0);
    ASSERT_TRUE(PumpUntilHeard(2));
    // The marker's file name, cdrom0, ends up in the product part of the device name.
    std::string name = "\\\\?\\scsi#cdrom&ven_zelvane&prod_cdrom0#{53f56308-b6bf-11d0-94f2-"
                       "00a0c91efb8b}";
    EXPECT_EQ(g_heard,
              (std::vector<Heard>{{DBT_DEVICEARRIVAL, name}, {DBT_DEVICEREMOVECOMPLETE, name}}));
    // The name has the same class GUID as a key's, yet no serial may be read from it.
    EXPECT_FALSE(ukey::SerialFromDeviceName(name));
    EXPECT_TRUE(UnregisterDeviceNotification(h));
}

TEST_F(DeviceNotify, OnlyTheCdRomClassOrEveryClassIsTold)
{
    AddKey("SN-1", false);
    const GUID hid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
    auto hidFilter = Filter(hid);
    HDEVNOTIFY hHid = RegisterDeviceNotificationW(m_hWnd, &hidFilter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(hHid, nullptr);
    HWND other = NewListener();
    // Uses the same HID filter as the first window. The flag makes the class in the filter
    // irrelevant, so this window hears about a CD-ROM device and the other does not.
    HDEVNOTIFY hAll =
        RegisterDeviceNotificationW(other, &hidFilter, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    ASSERT_NE(hAll, nullptr);
    ASSERT_EQ(UKeyInsert("SN-1"), UK_OK);
    ASSERT_TRUE(PumpUntilHeard(1));
    // Only the window that asked for every class heard it; give the other time to hear wrong.
    PumpUntil([] { return g_heard.size() > 1; }, std::chrono::milliseconds(200));
    // One entry means one window was told; had both heard it, there would be two.
    EXPECT_EQ(g_heard, (std::vector<Heard>{{DBT_DEVICEARRIVAL, KeyName("SN-1")}}));
    EXPECT_TRUE(UnregisterDeviceNotification(hHid));
    EXPECT_TRUE(UnregisterDeviceNotification(hAll));
    // TearDown destroys only m_hWnd, so this window has to be destroyed here.
    DestroyWindow(other);
}

TEST_F(DeviceNotify, NothingIsSentAfterUnregisteringOrToADestroyedWindow)
{
    AddKey("SN-A", false);
    AddKey("SN-B", false);
    auto filter = Filter();
    HDEVNOTIFY h = RegisterDeviceNotificationW(m_hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(h, nullptr);
    HWND doomed = NewListener();
    // The handle is not kept, because destroying the window alone must be enough to end the
    // delivery.
    ASSERT_NE(RegisterDeviceNotificationW(doomed, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    ASSERT_TRUE(DestroyWindow(doomed));
    ASSERT_EQ(UKeyInsert("SN-A"), UK_OK);
    ASSERT_TRUE(PumpUntilHeard(1));
    EXPECT_EQ(g_heard.size(), 1u);

    EXPECT_TRUE(UnregisterDeviceNotification(h));
    // A handle is good for one call; the second fails and sets ERROR_INVALID_HANDLE.
    EXPECT_FALSE(UnregisterDeviceNotification(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    ASSERT_EQ(UKeyInsert("SN-B"), UK_OK);
    // SN-A's arrival is still in the list, so a second entry would be the unwanted one. When all
    // is well the wait runs its full 300 ms.
    PumpUntil([] { return g_heard.size() > 1; }, std::chrono::milliseconds(300));
    EXPECT_EQ(g_heard.size(), 1u);

    // A new registration watches again, from the keys present now.
    h = RegisterDeviceNotificationW(m_hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(h, nullptr);
    // SN-B was plugged in while nobody was registered. Its removal is reported, but its arrival is
    // not made up for: the two entries awaited below are SN-A's arrival and this removal.
    ASSERT_EQ(UKeyRemove("SN-B"), UK_OK);
    ASSERT_TRUE(PumpUntilHeard(2));
    EXPECT_EQ(g_heard.back(), (Heard{DBT_DEVICEREMOVECOMPLETE, KeyName("SN-B")}));
    EXPECT_TRUE(UnregisterDeviceNotification(h));
}

TEST_F(DeviceNotify, RefusedRegistrations)
{
    auto good = Filter();
    auto wrongType = Filter();
    wrongType.dbcc_devicetype = 6; // a handle filter
    auto tooSmall = Filter();
    // 8 bytes cover only the size and device type fields, so the class GUID would lie outside the
    // stated size.
    tooSmall.dbcc_size = 8;
    const HWND notAWindow = reinterpret_cast<HWND>(0x1234);
    // A case departs from a valid registration in one argument, which ties the error code to that
    // argument.
    struct Case {
        const char* what;
        HANDLE recipient;
        void* filter;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {"no filter", m_hWnd, nullptr, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
        {"handle filter", m_hWnd, &wrongType, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
        {"short filter", m_hWnd, &tooSmall, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
        {"service", m_hWnd, &good, DEVICE_NOTIFY_SERVICE_HANDLE, ERROR_INVALID_PARAMETER},
        {"unknown flag", m_hWnd, &good, 0x10, ERROR_INVALID_PARAMETER},
        {"not a window", notAWindow, &good, DEVICE_NOTIFY_WINDOW_HANDLE,
         ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the error left by the case before, which could otherwise satisfy the check below.
        SetLastError(0);
        EXPECT_EQ(RegisterDeviceNotificationW(c.recipient, c.filter, c.flags), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_FALSE(UnregisterDeviceNotification(nullptr));
}

} // namespace
