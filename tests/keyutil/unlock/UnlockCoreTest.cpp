// The unlock control's challenge and response against an issuing service written here over
// OpenSSL, on stand-in keys.
#include "keyutil/unlock/UnlockCore.h"

#include "keyutil/UKeySettings.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/registry/Registry.h"
#include "platform/ukey/UKeyAdmin.h"
#include "platform/ukey/UKeyFunctionList.h"
#include "skf/base/DeviceLibrary.h"
#include "skf/base/SkfLog.h"
#include "tests/keyutil/unlock/EvpBlock.h"
#include "tests/keyutil/unlock/StandInKeys.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kAdminPin[] = "40917362";
constexpr char kOtherAdminPin[] = "55667788";
constexpr char kUserPin[] = "731946";
constexpr char kWrongPin[] = "118822";
const Bytes kConstant = {0x3C, 0x91, 0x0E, 0x5A, 0xD2, 0x47, 0x88, 0x1F};

// Zeroing the struct first leaves tm_mon and tm_hour at 0, which mean January and midnight, so the
// log clock stands at 2022-01-03, hour 00. That is the stamp in the file name that Log() opens.
void FixedClock(struct tm* pNow)
{
    *pNow = {};
    pNow->tm_year = 2022 - 1900;
    pNow->tm_mday = 3;
}

std::string Base64(const Bytes& data)
{
    return ServiceBase64(data);
}

using Service = ServiceAnswer;
// The check inside is not fatal: after a challenge the service cannot answer, the test goes on
// with whatever the answer struct holds.
Service Answer(const std::string& challenge, const Bytes& constant)
{
    Service s;
    EXPECT_TRUE(AnswerChallenge(challenge, constant, s)) << challenge;
    return s;
}

class Unlock : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log is read back from this folder by Log(), so it has to exist before anything is
        // logged.
        ASSERT_EQ(mkdir((m_dir.Path() + "/morrelsoft").c_str(), 0700), 0);
        SetLogClock(FixedClock);
        InitUnlockCore();
        ASSERT_EQ(g_initTrue, 1);
        // The most verbose log, so that what must never be written would be.
        SetLogConfig(LOG_LEVEL_ALL, UNLOCK_LOG_TAG, UNLOCK_LOG_PREFIX);
        SetConstant(kConstant);
    }
    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the library is unloaded
        // while the settings that pointed to it are still in force. The next test then starts
        // without a library left over from this one.
        UnloadDeviceLibrary();
        SetLogClock(nullptr);
    }

    static void SetConstant(const Bytes& constant) { SetUnlockConstant(constant); }

    // The key starts with its user PIN blocked, so UserTries() gives 0 until an unlock succeeds.
    // Passing another administrator PIN makes a key that the configured PIN does not open.
    static void AddBlockedKey(const std::string& serial, const char* szAdminPin = kAdminPin)
    {
        AddBlockedStandIn(serial, szAdminPin, kUserPin, kWrongPin);
    }
    static UK_HANDLE Open(const std::string& serial) { return OpenStandIn(serial); }
    static ULONG Login(UK_HANDLE h, ULONG type, const std::string& pin)
    {
        return LoginStandIn(h, type, pin);
    }
    static ULONG UserTries(const std::string& serial) { return StandInUserTries(serial); }

    std::string Log() const
    {
        return ReadFile(m_dir.Path() + "/morrelsoft/WEXO_UNLOCK_2022-01-03-00.log");
    }

    // UKeyGetChallenge returns its failure messages in place of a challenge, so tests that expect
    // a failure compare its raw result and do not come through here.
    static std::string Challenge() { return Utf16ToUtf8String(UKeyGetChallenge()); }
    static LONG Verify(const std::string& response)
    {
        return UKeyVerifyUnlock(Utf8ToUtf16String(response).c_str());
    }

    // Declared first because the initializer of m_home reads its path; members are built in the
    // order of declaration and destroyed in reverse.
    TempDir m_dir;
    ScopedSetting m_home{"ZELVANE_HOME", m_dir.Path().c_str()};
    ScopedSetting m_library{"ZELVANE_UKEY_LIBRARY", nullptr};
};

// Two lower-case digits per byte, so 0x3C becomes "3c". It gives the raw key material a text form
// to search the log for.
std::string Hex(const Bytes& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : data)
        text += {digits[b >> 4], digits[b & 15]};
    return text;
}

TEST_F(Unlock, TheServicesResponseUnblocksTheUserPinOnce)
{
    AddBlockedKey("K1");
    EXPECT_EQ(CheckUKeyNum(), 1);
    EXPECT_EQ(CheckUnlock(), UNLOCK_OK);

    std::string challenge = Challenge();
    // 16 bytes are five groups of three and one byte over: 20 characters, then two more and "==",
    // which makes 24.
    ASSERT_EQ(challenge.size(), 24u);
    EXPECT_EQ(challenge.substr(22), "==");
    Service service = Answer(challenge, kConstant);
    std::string response = Base64(service.response);
    // 12 characters with one "=".
    ASSERT_EQ(response.size(), 12u);
    EXPECT_EQ(response.find('='), 11u);

    EXPECT_EQ(Verify(response), UNLOCK_OK);
    // The unlock does two things: it restores the three tries and replaces kUserPin with the
    // default PIN, which the login below proves.
    EXPECT_EQ(UserTries("K1"), 3u);
    UK_HANDLE h = Open("K1");
    EXPECT_EQ(Login(h, UK_PIN_USER, UKEY_USER_PIN_DEFAULT), UK_OK);
    g_FuncList->CloseToken(h);

    // The challenge was spent.
    EXPECT_EQ(Verify(response), UNLOCK_FAILED);

    const std::string log = Log();
    // The first ten characters of the challenge are searched for as well, so that a shortened
    // challenge in the log is also caught.
    for (const std::string& secret : {std::string(kAdminPin), std::string(UKEY_USER_PIN_DEFAULT),
                                      challenge, response, challenge.substr(0, 10), Hex(service.d),
                                      Hex(service.r), Hex(kConstant), Hex(service.response)}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(log.find(secret), std::string::npos);
    }
    // Without this line the search above would also pass on an empty or absent log.
    EXPECT_NE(log.find("[DEBUG] WEXO_UNLOCK "), std::string::npos);
}

TEST_F(Unlock, ResponsesThatAreNoAnswerTouchNoPin)
{
    AddBlockedKey("K1");
    const struct {
        const char* name;
        size_t cut; // bytes kept of the right response, or 0 for the whole with one changed
        bool extra;
    } cases[] = {{"7 bytes", 7, false}, {"9 bytes", 8, true}, {"a wrong 8 bytes", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh challenge for each row, so that the refusal comes from the altered response and
        // not from a challenge an earlier row used up.
        Service service = Answer(Challenge(), kConstant);
        Bytes response = service.response;
        // Cut 7 gives 7 bytes; cut 8 with the extra byte gives 9; cut 0 keeps all 8 bytes and
        // flips one bit of the fourth, so only the value is wrong.
        if (c.cut != 0) response.resize(c.cut);
        if (c.extra) response.push_back(0x5A);
        if (c.cut == 0) response[3] ^= 1;
        EXPECT_EQ(Verify(Base64(response)), UNLOCK_FAILED);
        EXPECT_EQ(UserTries("K1"), 0u);
    }
    // The log gathers all three rows, so these two lines show that both kinds of refusal occurred,
    // not which row caused which.
    EXPECT_NE(Log().find("Base64Decode error"), std::string::npos);
    EXPECT_NE(Log().find("szEncData error"), std::string::npos);
}

TEST_F(Unlock, AVerificationWithoutAChallenge)
{
    AddBlockedKey("K1");
    // This answer is right for the first challenge. It is kept to show that the failed request
    // further down also discards that earlier challenge.
    Service service = Answer(Challenge(), kConstant);
    // A failed challenge leaves none pending.
    ASSERT_EQ(UKeyInsert("K1"), UK_OK);
    ASSERT_EQ(UKeyCreate("K2", kAdminPin, 6, kUserPin, 3, "Test UKey"), UK_OK);
    ASSERT_EQ(UKeyInsert("K2"), UK_OK);
    EXPECT_EQ(UKeyGetChallenge(), UNLOCK_MSG_ONE_KEY);
    // With K2 gone there is one key again, so the refusal below cannot be blamed on the number of
    // keys.
    ASSERT_EQ(UKeyRemove("K2"), UK_OK);
    EXPECT_EQ(Verify(Base64(service.response)), UNLOCK_FAILED);
    EXPECT_EQ(UserTries("K1"), 0u);
}

TEST_F(Unlock, TwoKeys)
{
    AddBlockedKey("K1");
    AddBlockedKey("K2");
    EXPECT_EQ(UKeyGetChallenge(), UNLOCK_MSG_ONE_KEY);
    // The text decodes to the eight bytes 00 to 07, the length of a real response, so it is not
    // refused for its form.
    EXPECT_EQ(Verify("AAECAwQFBgc="), UNLOCK_FAILED);
    EXPECT_EQ(CheckUnlock(), UNLOCK_NOT_ONE_KEY);
    EXPECT_EQ(CheckUKeyNum(), 2);
}

TEST_F(Unlock, AChangedAdministratorPin)
{
    AddBlockedKey("K1", kOtherAdminPin);
    EXPECT_EQ(CheckUnlock(), UNLOCK_FAILED);
    // A challenge is still handed out although the administrator PIN is wrong; the mismatch only
    // shows when the response is verified.
    Service service = Answer(Challenge(), kConstant);
    EXPECT_EQ(Verify(Base64(service.response)), UNLOCK_FAILED);
    EXPECT_EQ(UserTries("K1"), 0u);
    EXPECT_NE(Log().find("g_FuncList->SendAPDUCmd[0x800063c"), std::string::npos);

    // Asked again and again, the question stops while two tries are left.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(CheckUnlock(), UNLOCK_FAILED);
    // A key starts with six administrator tries, as the next test shows by using four and finding
    // two. The eleven calls of CheckUnlock here would have blocked it if each had cost one.
    EXPECT_EQ(StandInAdminTries("K1"), 2u);
}

TEST_F(Unlock, TheLastTwoAdministratorTriesAreNeverSpent)
{
    // The setting is the key's PIN, but someone used up four tries: the question spends none.
    AddBlockedKey("K1");
    UK_HANDLE h = Open("K1");
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(Login(h, UK_PIN_ADMIN, kOtherAdminPin), UK_OK);
    g_FuncList->CloseToken(h);
    // The check fails even though the configured PIN is the right one, because it declines to try
    // with two tries left. The unchanged count confirms that no wrong attempt was made.
    EXPECT_EQ(CheckUnlock(), UNLOCK_FAILED);
    EXPECT_EQ(StandInAdminTries("K1"), 2u);
}

TEST_F(Unlock, WithoutTheConstantNothingIsUnlocked)
{
    AddBlockedKey("K1");
    HKEY hKey = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, UKEY_SETTINGS_KEY, 0, KEY_SET_VALUE, &hKey),
              ERROR_SUCCESS);
    // SetUp writes the constant again for the next test, so deleting the value here does not reach
    // beyond this one.
    ASSERT_EQ(RegDeleteValueW(hKey, UKEY_UNLOCK_CONSTANT_VALUE), ERROR_SUCCESS);
    RegCloseKey(hKey);
    Service service = Answer(Challenge(), kConstant);
    EXPECT_EQ(Verify(Base64(service.response)), UNLOCK_FAILED);
    EXPECT_EQ(UserTries("K1"), 0u);
    // Error 0x2 is ERROR_FILE_NOT_FOUND, the registry's result for a value that does not exist.
    // The challenge was still issued; the constant is missed only on verification.
    EXPECT_NE(Log().find("UnlockConstant setting err[0x2]"), std::string::npos);

    // Another constant than the service's answers wrongly.
    SetConstant({1, 2, 3, 4, 5, 6, 7, 8});
    service = Answer(Challenge(), kConstant);
    EXPECT_EQ(Verify(Base64(service.response)), UNLOCK_FAILED);
    EXPECT_EQ(UserTries("K1"), 0u);
}

TEST_F(Unlock, WithoutTheDeviceLibrary)
{
    AddBlockedKey("K1");
    // The loaded library has to go before the setting is changed, so that the next call has to
    // load one and finds no file at the new path.
    UnloadDeviceLibrary();
    ScopedSetting nowhere("ZELVANE_UKEY_LIBRARY", (m_dir.Path() + "/none.so").c_str());
    EXPECT_EQ(UKeyGetChallenge(), UNLOCK_MSG_NO_DRIVER);
    EXPECT_EQ(Verify("AAECAwQFBgc="), UNLOCK_FAILED);
    EXPECT_EQ(CheckUKeyNum(), 0);
    EXPECT_EQ(CheckUnlock(), 0);
    EXPECT_NE(Log().find("g_FuncList == NULL or g_initTrue == 0"), std::string::npos);
}

} // namespace
