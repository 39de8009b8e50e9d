// The device watch with stand-in keys plugged in and pulled out while a caller waits.
#include "skf/device/UKeyIOUtils.h"

#include "platform/loader/LibLoader.h"
#include "platform/ukey/UKeyAdmin.h"
#include "platform/ukey/UKeyFunctionList.h"
#include "skf/base/DeviceLibrary.h"
#include "skf/base/SkfLog.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// What one Dev_WaitForEvent() call gave back, carried from the waiting thread to the test. The 99
// in rv is neither the 0 of a delivered event nor the -1 of a stopped watch, so a value that was
// never set shows up.
struct WaitResult {
    int rv = 99;
    ULONG event = 99;
    std::string name;
    ULONG length = 0;
};

void FixedClock(struct tm* pNow)
{
    *pNow = {};
    pNow->tm_year = 2021 - 1900;
    pNow->tm_mday = 1;
}

// The name a wait reports for a key: the serial sits between a fixed prefix and a fixed interface
// id, so only the serial tells two keys apart.
std::string KeyName(const std::string& serial)
{
    return "\\\\?\\zukey#" + serial + "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
}

class DeviceWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir((m_dir.Path() + "/morrelsoft").c_str(), 0700), 0);
        SetLogClock(FixedClock);
        SetLogConfig(LOG_LEVEL_ALL, "WEXO_GM", "C:\\morrelsoft\\WEXO_VORUZ");
        // What loading the library does.
        InitDeviceWatch(ZelvaneThisModule());
        // The watch lists keys through this binding. The test that unloads it again shows what is
        // left without it: a watch that starts but signals no key.
        LoadDeviceLibrary();
        ASSERT_NE(g_FuncList, nullptr);
    }
    void TearDown() override
    {
        // What unloading it does.
        StopDeviceWatch();
        // The watch ends before the library is unloaded, because its thread uses the binding.
        // Tests that stopped the watch themselves pass through StopDeviceWatch() a second time
        // here.
        EndDeviceWatch();
        UnloadDeviceLibrary();
        SetLogClock(nullptr);
    }

    // With insert false the key exists but is not plugged in, so the test can insert it later and
    // have that count as an arrival.
    void AddKey(const std::string& serial, bool insert = true)
    {
        ASSERT_EQ(UKeyCreate(serial, "40917362", 6, "731946", 6, "Test UKey"), UK_OK);
        if (insert) {
            ASSERT_EQ(UKeyInsert(serial), UK_OK);
        }
    }

    std::string Log() const
    {
        return ReadFile(m_dir.Path() + "/morrelsoft/WEXO_VORUZ_2021-01-01-00.log");
    }
    // Callers pass the "] " that ends the header and the closing newline, so a message is matched
    // whole and not as part of a longer one.
    size_t Count(const std::string& text) const
    {
        std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
    // The watch thread has handled this many notifications of the kind.
    bool Handled(const std::string& line, size_t count)
    {
        // The log is the only sign a test has of the watch thread's progress, so it is polled, for
        // at most ten seconds. Reaching the count is enough; tests that need an exact number ask
        // Count() afterwards.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (Count(line) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // cbBuffer 0: the caller states no size (the full DEVICE_PATH_LEN buffer is assumed).
    static std::future<WaitResult> WaitAsync(ULONG cbBuffer = 0)
    {
        // The async policy forces a thread of its own. A deferred call would not run until get(),
        // and wait_for() would never report a timeout or a result.
        return std::async(std::launch::async, [cbBuffer] {
            WaitResult r;
            r.length = cbBuffer;
            char name[DEVICE_PATH_LEN];
            // The filler lets a test tell an untouched buffer from a written one. The terminator
            // at the end keeps the copy into r.name within the buffer.
            std::memset(name, 'x', sizeof name);
            name[sizeof name - 1] = '\0';
            r.rv = Dev_WaitForEvent(name, &r.length, &r.event);
            r.name = name;
            return r;
        });
    }
    // Collects a wait without hanging the test run. After ten seconds it records a failure and
    // cancels the watch, because f.get() would otherwise block for as long as the wait does.
    static WaitResult Get(std::future<WaitResult>& f)
    {
        if (f.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the wait did not return";
            StopDeviceWatch(); // lets it go
        }
        return f.get();
    }
    static void ExpectKey(const WaitResult& r, ULONG event, const std::string& serial)
    {
        EXPECT_EQ(r.rv, 0);
        EXPECT_EQ(r.event, event);
        EXPECT_EQ(r.name, KeyName(serial));
        // A delivered name is counted without its terminator, while a refusal reports the size
        // needed with it.
        EXPECT_EQ(r.length, KeyName(serial).size());
    }

    TempDir m_dir;
    ScopedSetting m_home{"ZELVANE_HOME", m_dir.Path().c_str()};
};

TEST_F(DeviceWatch, ANameLongerThanTheStatedBufferIsRefusedAndTheEventKept)
{
    AddKey("SN-NEW", false);
    StartDeviceWatch();
    // Eight bytes cannot hold any key's name: the fixed parts alone are longer.
    std::future<WaitResult> wait = WaitAsync(8);
    ASSERT_EQ(UKeyInsert("SN-NEW"), UK_OK);
    WaitResult r = Get(wait);
    EXPECT_EQ(r.rv, DEV_WAIT_BUFFER_TOO_SMALL);
    // For SN-NEW the name has 10 characters before the serial, 6 in it and 39 after, 55 in all, so
    // the caller is told 56.
    EXPECT_EQ(r.length, KeyName("SN-NEW").size() + 1);
    EXPECT_EQ(r.name.find_first_not_of('x'), std::string::npos) << "nothing written";

    // No key moves between the two waits. The event can only be the one the refused call left in
    // place, and a buffer of exactly the reported size is enough.
    wait = WaitAsync(r.length);
    ExpectKey(Get(wait), DEV_EVENT_INSERTED, "SN-NEW");
}

TEST_F(DeviceWatch, InsertAndRemoveNameTheKeyAndAKeyPresentAtStartIsNoEvent)
{
    AddKey("SN-PRESENT");
    AddKey("SN-NEW", false);
    StartDeviceWatch();
    std::future<WaitResult> wait = WaitAsync();
    // Still blocked after 200 ms: the key that was already plugged in has raised no event.
    EXPECT_EQ(wait.wait_for(200ms), std::future_status::timeout);

    ASSERT_EQ(UKeyInsert("SN-NEW"), UK_OK);
    ExpectKey(Get(wait), DEV_EVENT_INSERTED, "SN-NEW");
    // No wait is pending at this moment. The removal is held until the next wait collects it.
    ASSERT_EQ(UKeyRemove("SN-NEW"), UK_OK);
    wait = WaitAsync();
    ExpectKey(Get(wait), DEV_EVENT_REMOVED, "SN-NEW");
    // The key that was in from the start was in the table, so its leaving is known.
    ASSERT_EQ(UKeyRemove("SN-PRESENT"), UK_OK);
    wait = WaitAsync();
    ExpectKey(Get(wait), DEV_EVENT_REMOVED, "SN-PRESENT");

    EXPECT_NE(Log().find("[DEBUG] WEXO_GM 2021-01-01 00:00:00 Pid:[0x"), std::string::npos);
    EXPECT_EQ(Count("] VELM UKey insert\n"), 1u);
    // SN-NEW and SN-PRESENT both left, but only SN-NEW arrived; finding a key at the start is not
    // logged as an insertion.
    EXPECT_EQ(Count("] VELM UKey out\n"), 2u);
}

// The first wait starts the watch, which takes a while with a display: a key that comes or
// goes meanwhile is reported all the same, once.
TEST_F(DeviceWatch, KeysThatComeAndGoWhileTheFirstWaitStartsAreReported)
{
    AddKey("SN-SOON", false);
    AddKey("SN-GONE");
    // Once the wait has listed the keys present (the stand-in's journal shows it), the watch is
    // still starting.
    const std::string journal = m_dir.Path() + "/journal";
    // Set after the keys are made, so that the entry looked for below comes from the starting wait
    // and not from the setup.
    ScopedSetting journalSetting("ZELVANE_UKEY_JOURNAL", journal.c_str());
    std::future<WaitResult> wait = WaitAsync();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ReadFile(journal).find("uk_EnumToken") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // One arrival and one removal are pending together. Being of different kinds they do not
    // replace each other, as two arrivals would, and the arrival is delivered first.
    ASSERT_EQ(UKeyInsert("SN-SOON"), UK_OK);
    ASSERT_EQ(UKeyRemove("SN-GONE"), UK_OK);
    ExpectKey(Get(wait), DEV_EVENT_INSERTED, "SN-SOON");
    wait = WaitAsync();
    ExpectKey(Get(wait), DEV_EVENT_REMOVED, "SN-GONE");
    wait = WaitAsync();
    EXPECT_EQ(wait.wait_for(300ms), std::future_status::timeout) << "each event once";
    ASSERT_EQ(UKeyRemove("SN-SOON"), UK_OK);
    ExpectKey(Get(wait), DEV_EVENT_REMOVED, "SN-SOON");
}

TEST_F(DeviceWatch, DrivesTheLibraryRejectsAndUnknownRemovalsSignalNothing)
{
    AddKey("SN-LATER", false);
    StartDeviceWatch();
    // A CD-ROM drive that is no key comes and goes.
    std::string marker = m_dir.Path() + "/ukey/present/cdrom0";
    WriteFile(marker, "a disc\n");
    // Removed at once, so the watch sees an arrival and a departure of something the device
    // library does not list.
    ASSERT_EQ(std::remove(marker.c_str()), 0);
    // The departure is handled after the arrival. Once its line is there, the zero count of
    // insertions below is settled and not just early.
    ASSERT_TRUE(Handled("] VELM UKey out\n", 1));
    EXPECT_EQ(Count("] VELM UKey insert\n"), 0u);

    // Nothing was signalled: the first event the waiter gets is the key's.
    std::future<WaitResult> wait = WaitAsync();
    EXPECT_EQ(wait.wait_for(200ms), std::future_status::timeout);
    ASSERT_EQ(UKeyInsert("SN-LATER"), UK_OK);
    ExpectKey(Get(wait), DEV_EVENT_INSERTED, "SN-LATER");
}

TEST_F(DeviceWatch, TwoArrivalsBetweenWaitsAreOneEventWithTheLaterName)
{
    AddKey("SN-FIRST", false);
    AddKey("SN-SECOND", false);
    StartDeviceWatch();
    ASSERT_EQ(UKeyInsert("SN-FIRST"), UK_OK);
    ASSERT_EQ(UKeyInsert("SN-SECOND"), UK_OK);
    // Both arrivals must be handled before anyone waits; a waiter already blocked could be given
    // SN-FIRST.
    ASSERT_TRUE(Handled("] VELM UKey insert\n", 2));
    std::future<WaitResult> wait = WaitAsync();
    ExpectKey(Get(wait), DEV_EVENT_INSERTED, "SN-SECOND");
    wait = WaitAsync();
    EXPECT_EQ(wait.wait_for(200ms), std::future_status::timeout);
    StopDeviceWatch();
    // The cancel releases a wait that found nothing more to report, which confirms that the first
    // arrival was replaced and not queued.
    EXPECT_EQ(Get(wait).event, DEV_EVENT_CANCELLED);
}

TEST_F(DeviceWatch, ACancelEndsTheWaitAndEveryLaterWaitFailsAtOnce)
{
    std::future<WaitResult> wait = WaitAsync();
    // Started by the first wait, which then blocks.
    EXPECT_EQ(wait.wait_for(300ms), std::future_status::timeout);
    StopDeviceWatch();
    WaitResult r = Get(wait);
    EXPECT_EQ(r.rv, 0);
    EXPECT_EQ(r.event, DEV_EVENT_CANCELLED);
    // Name and length are left as they were.
    EXPECT_EQ(r.name, std::string(DEVICE_PATH_LEN - 1, 'x'));
    // The zero passed in comes back, so a cancel must be told from the event value, not from the
    // length.
    EXPECT_EQ(r.length, 0u);

    // A key plugged in after the stop does not revive the watch: the next wait fails with -1
    // instead of reporting it.
    AddKey("SN-TOO-LATE");
    wait = WaitAsync();
    ASSERT_EQ(wait.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(wait.get().rv, -1);
    // Once stopped, the watch does not start again.
    StartDeviceWatch();
    wait = WaitAsync();
    ASSERT_EQ(wait.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(wait.get().rv, -1);
}

TEST_F(DeviceWatch, ACancelBeforeTheFirstWaitChangesNothing)
{
    AddKey("SN-AFTER", false);
    // Nothing is running yet, so this cancel is not remembered. A stop after the start is final,
    // as the test above shows.
    StopDeviceWatch();
    std::future<WaitResult> wait = WaitAsync();
    // The key goes in only after the start is logged, so it is an arrival and not one of the keys
    // found present.
    ASSERT_TRUE(Handled("] UKeyIOUtils watch started\n", 1));
    ASSERT_EQ(UKeyInsert("SN-AFTER"), UK_OK);
    ExpectKey(Get(wait), DEV_EVENT_INSERTED, "SN-AFTER");
}

TEST_F(DeviceWatch, WithoutTheDeviceLibraryNoKeyIsEverSignalled)
{
    UnloadDeviceLibrary();
    AddKey("SN-UNSEEN", false);
    std::future<WaitResult> wait = WaitAsync();
    ASSERT_TRUE(Handled("] UKeyIOUtils watch started\n", 1));
    // The failed listing is logged but does not keep the watch from starting, so the wait blocks
    // instead of returning an error.
    EXPECT_NE(Log().find("UK_USB_EnumDevice err[0x"), std::string::npos);
    ASSERT_EQ(UKeyInsert("SN-UNSEEN"), UK_OK);
    EXPECT_EQ(wait.wait_for(300ms), std::future_status::timeout);
    StopDeviceWatch();
    EXPECT_EQ(Get(wait).event, DEV_EVENT_CANCELLED);
}

} // namespace
