// GetUNumis over stand-in keys, its message boxes answered by the UI automation.
#include "keyutil/numis/NumisCore.h"

#include "platform/core/StringConv.h"
#include "platform/ui/Automation.h"
#include "platform/ukey/UKeyAdmin.h"
#include "skf/base/DeviceLibrary.h"
#include "skf/base/SkfLog.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

void FixedClock(struct tm* pNow)
{
    *pNow = {};
    // The field counts years from 1900, so it holds 122; the month left at 0 is January, which
    // gives the 2022-01-03-00 in the log's name.
    pNow->tm_year = 2022 - 1900;
    pNow->tm_mday = 3;
}

class Numis : public testing::Test {
protected:
    void SetUp() override
    {
        // Made before InitNumisCore, so the folder Log reads from is there from the first line.
        ASSERT_EQ(mkdir((m_dir.Path() + "/morrelsoft").c_str(), 0700), 0);
        SetLogClock(FixedClock);
        InitNumisCore();
        // Without the library GetUNumis also answers with an empty string, which some rows expect,
        // so a failed binding must stop the test here.
        ASSERT_EQ(g_initTrue, 1);
        ClearAutomationAnswers();
        ClearAutomationLog();
    }
    void TearDown() override
    {
        UnloadDeviceLibrary();
        SetLogClock(nullptr);
        ClearAutomationAnswers();
    }
    std::string Log() const
    {
        return ReadFile(m_dir.Path() + "/morrelsoft/MORREL_InitUsbKey_2022-01-03-00.log");
    }

    TempDir m_dir;
    ScopedSetting m_home{"ZELVANE_HOME", m_dir.Path().c_str()};
    // Set before SetUp runs, because InitNumisCore is called there.
    ScopedSetting m_library{"ZELVANE_UKEY_LIBRARY", nullptr};
};

TEST_F(Numis, TheSerialOfTheOneKeyOrAMessage)
{
    const std::string kLongest = "ABCDEFGHIJKLMNOPQRSTUVWXYZ-01234"; // 32 bytes
    // The rows share one log and one set of keys: each unplugs its own at the end, and the logged
    // texts differ, so an earlier row cannot satisfy a later one.
    const struct {
        const char* name;
        std::vector<std::string> keys;
        std::u16string serial;
        const char16_t* message; // null: no message box
        const char* logged;
    } rows[] = {
        {"one key", {"K1"}, u"K1", nullptr, nullptr},
        {"32 bytes", {kLongest}, Utf8ToUtf16String(kLongest), nullptr, nullptr},
        {"none", {}, u"", NUMIS_MSG_NO_KEY, "[ERROR] VELM_IINT "},
        {"two keys", {"K2", "K3"}, u"", NUMIS_MSG_ONE_KEY, "There is more than one key！"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const std::string& serial : row.keys) {
            ASSERT_EQ(UKeyCreate(serial, "40917362", 6, "582904", 6, "Test UKey"), UK_OK);
            ASSERT_EQ(UKeyInsert(serial), UK_OK);
        }
        std::u16string caption;
        // The caption is read first, since pressing the button closes the dialog.
        QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {InspectDialog([&](HWND h) {
                                                           char16_t text[64] = {};
                                                           GetWindowTextW(h, text, 64);
                                                           caption = text;
                                                       }),
                                                       PressButton(IDOK)});
        EXPECT_EQ(GetUNumis(), row.serial);
        // A message box used the one answer; otherwise it waits.
        EXPECT_EQ(GetQueuedAutomationAnswerCount(), row.message != nullptr ? 0u : 1u);
        if (row.message != nullptr) {
            EXPECT_EQ(caption, NUMIS_MSG_CAPTION);
        }
        if (row.logged != nullptr) {
            EXPECT_NE(Log().find(row.logged), std::string::npos);
        }
        // An unused answer still refers to this round's caption, so it must not outlive the round.
        ClearAutomationAnswers();
        for (const std::string& serial : row.keys)
            ASSERT_EQ(UKeyRemove(serial), UK_OK);
    }
    EXPECT_NE(Log().find("There is NO key！"), std::string::npos);
    // Level 2: the entry and exit lines are dropped.
    EXPECT_EQ(Log().find("start..."), std::string::npos);
}

TEST_F(Numis, WithoutTheDeviceLibraryNothingAndNoMessage)
{
    ASSERT_EQ(UKeyCreate("K1", "40917362", 6, "582904", 6, "Test UKey"), UK_OK);
    ASSERT_EQ(UKeyInsert("K1"), UK_OK);
    // SetUp has already bound the library. Unloading it and then naming a file that does not exist
    // leaves nothing to bind, even if the call tries again.
    UnloadDeviceLibrary();
    ScopedSetting nowhere("ZELVANE_UKEY_LIBRARY", (m_dir.Path() + "/none.so").c_str());
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDOK)});
    // The second call shows that a failed first one does not change the answer.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(GetUNumis(), u"");
    EXPECT_EQ(GetQueuedAutomationAnswerCount(), 1u);
    EXPECT_NE(Log().find("CNumisCtrl::GetUNumis InitTrue err"), std::string::npos);
}

TEST_F(Numis, AFailedReadAnswersNothingAndTheNextReads)
{
    ASSERT_EQ(UKeyCreate("K1", "40917362", 6, "582904", 6, "Test UKey"), UK_OK);
    ASSERT_EQ(UKeyInsert("K1"), UK_OK);
    UKEY_FAULT fault;
    fault.operation = "GetDevInfo";
    fault.serial = "K1";
    // The log line below must show this same code, in lower-case hex.
    fault.ulCode = 0x80006A82;
    ASSERT_EQ(UKeyAddFault(fault), UK_OK);
    EXPECT_EQ(GetUNumis(), u"");
    EXPECT_NE(Log().find("获取设备序列号失败[0x80006a82]"), std::string::npos);
    // The fault is used up by the first read, so the same key answers without being plugged in
    // again.
    EXPECT_EQ(GetUNumis(), u"K1");
}

} // namespace
