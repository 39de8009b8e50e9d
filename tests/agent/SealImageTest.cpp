// The agent's seal operations over SoftHSM2 tokens holding seal records, with the PIN and seal
// dialogs answered by the automation; a scripted module (a trusted copy) for the token's
// already-logged-in answer.
#include "agent/CryptoAgent.h"
#include "platform/loader/LibLoader.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/resources/Resources.h"
#include "platform/ui/Automation.h"
#include "sdk/access/ui/CertificateDialogs.h"
#include "sdk/access/ui/InputPinDlg.h"
#include "tests/sdk/access/HeldFakeCryptoki.h"
#include "tests/support/FakeSealCertificates.h"
#include "tests/support/SampleSeals.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceCapture.h"
#include "tests/support/TrustedFolder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr ErrorCode kCancelled = ZELVANE_HR(0x800704C7);
// The codes for a token's answer are 0xA0071800 plus the PKCS#11 value: CKR_PIN_INCORRECT is 0xA0
// and gives 0xA00718A0, CKR_USER_ALREADY_LOGGED_IN is 0x100 and gives 0xA0071900.
constexpr ErrorCode kPinIncorrect = ZELVANE_HR(0xA00718A0);
constexpr ErrorCode kAlreadyLoggedIn = ZELVANE_HR(0xA0071900);
constexpr ErrorCode kSealNotExist = ZELVANE_HR(0xA0071607);
constexpr ErrorCode kTooManySlots = ZELVANE_HR(0xA0071601);
constexpr ErrorCode kLibNotExist = ZELVANE_HR(0xA0071604);
constexpr char16_t kModuleName[] = u"libsofthsm2.so";
constexpr char16_t kCspList[] = u"ZELVANE SM2 CSP v1.0";

// The bytes of a Base64 text, decoded by OpenSSL; nothing for a text that is not one line of
// padded Base64.
std::optional<Bytes> DecodeBase64(const std::u16string& text)
{
    std::string narrow(text.begin(), text.end());
    if (narrow.empty() || narrow.size() % 4 != 0 || narrow.find_first_of("\r\n") != narrow.npos)
        return std::nullopt;
    // Four characters hold three bytes, so the buffer is sized for the case without padding.
    Bytes out(narrow.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(narrow.data()),
                            static_cast<int>(narrow.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here. For "TQ==" it
    // returns 3; the last character that is not '=' has index 1, so pad is 4 - 1 - 1 = 2 and one
    // byte remains.
    size_t pad = narrow.size() - narrow.find_last_not_of('=') - 1;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::u16string Describe(CCryptoAgent& agent)
{
    // The description is handed over as a BSTR that the caller frees; when none is given the text
    // is empty, and SysFreeString accepts null.
    BSTR desc = nullptr;
    agent.GetLastErrorDesc(&desc);
    std::u16string text(desc != nullptr ? desc : u"");
    SysFreeString(desc);
    return text;
}

AutomationAction TypePin(const char16_t* pin = u""
                                               "pin-Zv7q9341")
{
    return TypeText(IDC_PIN_EDIT, pin);
}

bool SoftHsmLoaded()
{
    return GetModuleHandleW(kSoftHsmModuleW) != nullptr;
}

// Each test gets its own agent and home folder. GetSealImage and SelectSealImage both end in
// Collect, which turns the agent's answer into m_image and checks what must hold after any call,
// so the tests compare just codes and images.
class SealImages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The queued answers and the log outlive a test, so both are emptied before the first
        // dialog can read them.
        ClearAutomationAnswers();
        ClearAutomationLog();
        SetThreadUILanguage(LANG_ENGLISH_US);
        SetSealCertificateSource(&m_certs);
    }
    void TearDown() override
    {
        // The source is a plain pointer to m_certs and has to be withdrawn while that member still
        // exists; TearDown runs before the fixture's members are destroyed.
        SetSealCertificateSource(nullptr);
        ClearAutomationAnswers();
        SetThreadUILanguage(0);
        // The fake's live count must be back at zero, so a certificate the agent failed to release
        // fails the test here.
        EXPECT_EQ(0, m_certs.live);
    }
    // The operation's code; its image, decoded, in m_image.
    ErrorCode GetSealImage(LPCWSTR lpwszName = kModuleName)
    {
        // The name is a plain literal cast to BSTR, with no length stored in front of it: it must
        // not be freed or measured with SysStringLen. The agent fills m_bstr before Collect
        // starts, since the argument is evaluated first.
        return Collect(m_agent.GetSealImage(const_cast<BSTR>(lpwszName), &m_bstr));
    }
    ErrorCode SelectSealImage(LPCWSTR lpwszName = kModuleName, LPCWSTR lpwszCSP = kCspList)
    {
        return Collect(m_agent.SelectSealImage(const_cast<BSTR>(lpwszName),
                                               const_cast<BSTR>(lpwszCSP), &m_bstr));
    }
    ErrorCode Collect(ErrorCode ec)
    {
        // Emptied first, so after a refusal m_image is empty and cannot show the image of an
        // earlier call.
        m_image.clear();
        if (ec == VELM_OK) {
            EXPECT_NE(nullptr, m_bstr);
            std::optional<Bytes> image = DecodeBase64(m_bstr != nullptr ? m_bstr : u"");
            EXPECT_TRUE(image.has_value()) << "not one line of Base64";
            if (image) m_image = *image;
        } else {
            // On failure the out pointer must be null. This relies on m_bstr being reset below, or
            // the value of the call before would be seen.
            EXPECT_EQ(nullptr, m_bstr);
        }
        SysFreeString(m_bstr);
        m_bstr = nullptr;
        // Nothing of the key outlives the call.
        EXPECT_FALSE(SoftHsmLoaded());
        return ec;
    }

    ScopedSetting m_folder{"ZELVANE_PKCS11_DIR", kSoftHsmFolder};
    // Empty certificate stores of the test's own.
    TempDir m_home;
    // Declared after m_home because it takes that folder's path, and destroyed before it for the
    // same reason.
    ScopedSetting m_homeSetting{"ZELVANE_HOME", m_home.Path().c_str()};
    FakeCertificates m_certs;
    CCryptoAgent m_agent;
    BSTR m_bstr = nullptr;
    Bytes m_image;
};

// Either version of the record: the image comes back as it is stored, as one line of Base64.
// Each call loads the module afresh and asks for the PIN again.
TEST_F(SealImages, GetSealImageGivesTheSealsImage)
{
    for (size_t i : {0, 1}) {
        const Seal& seal = Seals()[i];
        SCOPED_TRACE(std::string(seal.record.description));
        // A new token for each record, so it holds one seal, while the agent stays the same across
        // both.
        SoftHsmToken token;
        ASSERT_TRUE(token.Ready());
        ASSERT_TRUE(token.PlantDataObject(EncodeSealRecord(seal.record)));
        TraceCapture trace(TRACE_FLAG_FAIL_A | TRACE_FLAG_FAIL_W | TRACE_FLAG_INFO |
                           TRACE_FLAG_FUNCTION);
        for (int call = 0; call < 2; ++call) {
            // One answer is queued for each call and none may be left after it. A PIN kept from
            // the first call would leave the second answer in the queue.
            QueueAutomationAnswer(IDD_INPUT_PIN, {TypePin(), PressButton(IDOK)});
            ASSERT_EQ(VELM_OK, GetSealImage());
            EXPECT_EQ(seal.image, m_image);
            EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
        }
        std::string text = trace.Text();
        // Finding the function's name proves that the capture works; without it, the PIN's absence
        // in the next check would prove nothing.
        EXPECT_NE(std::string::npos, text.find("CCryptoAgent::GetSealImage"));
        EXPECT_EQ(std::string::npos, text.find(kUserPin));
        EXPECT_EQ(u"The operation completed successfully.\n(0x00000000)", Describe(m_agent));
    }
}

// Every refusal gives its code, kept as the last error, and no image.
TEST_F(SealImages, GetSealImageRefusals)
{
    const Bytes seal = EncodeSealRecord(Seals()[0].record);
    const struct {
        const char* what;
        // Number of tokens the module shows: exactly one is accepted, none and two each have their
        // own code.
        int tokens;
        // Data object planted on the token; empty plants nothing, which the row without a token
        // needs.
        Bytes object;
        const char16_t* name;
        // Actions for the first PIN dialog. Left empty, no answer is queued, and a dialog that
        // finds none counts as cancelled.
        std::vector<AutomationAction> answer;
        ErrorCode code;
        // Expected description; an empty one means the text is not compared in that row.
        std::u16string desc;
        bool pinDialogShown;
    } rows[] = {
        {"no name", 1, seal, nullptr, {}, E_INVALIDARG, u"", false},
        {"empty name", 1, seal, u"", {}, E_INVALIDARG, u"", false},
        {"a path", 1, seal, u"../softhsm/libsofthsm2.so", {}, E_INVALIDARG, u"", false},
        {"no such module",
         1,
         seal,
         u"libzelvane-none.so",
         {},
         kLibNotExist,
         u"P11 lib not exist.\n(0xa0071604)",
         false},
        {"no key",
         0,
         {},
         kModuleName,
         {},
         SCARD_E_NO_SMARTCARD,
         u"The operation requires a Smart Card, but no Smart Card is currently in the "
         u"device.\n(0x8010000c)",
         false},
        {"two keys",
         2,
         seal,
         kModuleName,
         {},
         kTooManySlots,
         u"Too many slots.\n(0xa0071601)",
         false},
        {"PIN dialog cancelled",
         1,
         seal,
         kModuleName,
         {TypePin(), PressKey(VK_ESCAPE)},
         kCancelled,
         u"The operation was canceled by the user.\n(0x800704c7)",
         true},
        {"PIN dialog closed",
         1,
         seal,
         kModuleName,
         {TypePin(), CloseDialog()},
         kCancelled,
         u"",
         true},
        {"nobody answers", 1, seal, kModuleName, {}, kCancelled, u"", true},
        {"wrong PIN",
         1,
         seal,
         kModuleName,
         {TypePin(u"pin-Wrong5518"), PressButton(IDOK)},
         kPinIncorrect,
         u"PIN incorrect.\n(0xa00718a0)",
         true},
        {"no seal on the key",
         1,
         {'n', 'o', 'n', 'e'},
         kModuleName,
         {TypePin(), PressButton(IDOK)},
         kSealNotExist,
         u"Seal not exist\n(0xa0071607)",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SoftHsmToken token(row.tokens);
        ASSERT_TRUE(token.Ready());
        ASSERT_TRUE(row.object.empty() || token.PlantDataObject(row.object));
        // Cleared after the token is set up, so the log read below holds just the dialogs of this
        // row's call.
        ClearAutomationLog();
        ClearAutomationAnswers();
        // A second answer stays queued: the PIN is asked for once at most.
        if (!row.answer.empty()) {
            QueueAutomationAnswer(IDD_INPUT_PIN, row.answer);
            QueueAutomationAnswer(IDD_INPUT_PIN, {TypePin(), PressButton(IDOK)});
        }
        EXPECT_EQ(row.code, GetSealImage(row.name));
        EXPECT_EQ(row.pinDialogShown, !GetAutomationLog().empty());
        // The spare answer is what shows a retry. After a wrong PIN one answer must be left; had
        // the agent asked again, the spare with the right PIN would be used up and the call would
        // succeed.
        EXPECT_EQ(row.answer.empty() ? 0u : 1u, GetQueuedAutomationAnswerCount());
        if (!row.desc.empty()) {
            EXPECT_EQ(row.desc, Describe(m_agent));
        }
    }
}

// Chooses the row of the seal list that shows the text, as a person would (the token decides
// the order of the seals).
AutomationAction ChooseSeal(std::u16string description)
{
    // The description is captured by value: the action runs later, inside the dialog, when the
    // caller's argument is gone.
    return InspectDialog([description](HWND hDlg) {
        HWND list = GetDlgItem(hDlg, IDC_SEAL_LIST);
        LRESULT row = 0, count = SendMessageW(list, CB_GETCOUNT, 0, 0);
        // CB_GETLBTEXT returns the length of the text or a negative error, so the test for more
        // than zero skips failed and empty rows before the buffer is compared. Without a match the
        // loop ends with row equal to count.
        for (WCHAR text[256]; row < count; ++row)
            if (SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(row),
                             reinterpret_cast<LPARAM>(text)) > 0 &&
                description == text)
                break;
        // A failed assertion leaves just this lambda; it keeps a row past the end from being
        // selected.
        ASSERT_LT(row, count);
        SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(row), 0);
        // CB_SETCURSEL does not notify the parent, so the CBN_SELCHANGE a user's click would cause
        // is sent by hand. Without it the dialog would not learn of the choice.
        SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDC_SEAL_LIST, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(list));
    });
}

TEST_F(SealImages, SelectSealImageGivesTheChosenSealsImage)
{
    SoftHsmToken token;
    ASSERT_TRUE(token.Ready());
    for (const Seal& seal : Seals())
        ASSERT_TRUE(token.PlantDataObject(EncodeSealRecord(seal.record)));
    // The order matters: PIN, login, choice, OK. ChooseSeal reads the list at the moment it runs
    // and fails the test if the wanted row is not there yet.
    QueueAutomationAnswer(IDD_SELECT_SEAL, {TypeText(IDC_SEAL_PIN, u""
                                                                   "pin-Zv7q9341"),
                                            PressButton(IDC_SEAL_LOGIN), ChooseSeal(u"财务专用章"),
                                            PressButton(IDOK)});
    ASSERT_EQ(VELM_OK, SelectSealImage());
    EXPECT_EQ(Seals()[1].image, m_image);
    // The caller's CSP list must reach the certificate source unchanged, and the last subject
    // asked for must be that of the chosen seal, not of another one in the list.
    EXPECT_EQ(kCspList, m_certs.cspLists.back());
    EXPECT_EQ(Seals()[1].subject, m_certs.asked.back());
}

TEST_F(SealImages, SelectSealImageRefusals)
{
    const Bytes seal = EncodeSealRecord(Seals()[0].record);
    // The two login steps, shared by the rows; the wrong PIN row replaces the first and keeps the
    // button.
    const AutomationAction login[] = {TypeText(IDC_SEAL_PIN, u""
                                                             "pin-Zv7q9341"),
                                      PressButton(IDC_SEAL_LOGIN)};
    const struct {
        const char* what;
        int tokens;
        const char16_t* name;
        const char16_t* csp;
        std::vector<AutomationAction> answer;
        // Actions for a message box that the dialog raises, queued apart from the dialog's own.
        std::vector<AutomationAction> question;
        ErrorCode code;
        bool dialogShown;
    } rows[] = {
        // The arguments are checked before any module is looked for.
        {"no name", 1, nullptr, kCspList, {}, {}, E_INVALIDARG, false},
        {"no CSP list", 1, u"libzelvane-none.so", nullptr, {}, {}, E_INVALIDARG, false},
        {"empty CSP list", 1, u"libzelvane-none.so", u"", {}, {}, E_INVALIDARG, false},
        {"no such module", 1, u"libzelvane-none.so", kCspList, {}, {}, kLibNotExist, false},
        {"no key", 0, kModuleName, kCspList, {}, {}, SCARD_E_NO_SMARTCARD, false},
        {"two keys", 2, kModuleName, kCspList, {}, {}, kTooManySlots, false},
        {"cancelled after the login",
         1,
         kModuleName,
         kCspList,
         {login[0], login[1], PressButton(IDCANCEL)},
         {},
         kCancelled,
         true},
        {"wrong PIN, not retried",
         1,
         kModuleName,
         kCspList,
         {TypeText(IDC_SEAL_PIN, u"pin-Wrong5518"), login[1]},
         {PressButton(IDCANCEL)},
         kPinIncorrect,
         true},
        {"nobody answers", 1, kModuleName, kCspList, {}, {}, kCancelled, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SoftHsmToken token(row.tokens);
        ASSERT_TRUE(token.Ready());
        ASSERT_TRUE(row.tokens == 0 || token.PlantDataObject(seal));
        ClearAutomationLog();
        if (!row.answer.empty()) QueueAutomationAnswer(IDD_SELECT_SEAL, row.answer);
        // In the wrong PIN row the box is answered with Cancel. The call must then report the
        // wrong PIN, not the cancellation, which is why that row expects kPinIncorrect.
        if (!row.question.empty()) QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, row.question);
        EXPECT_EQ(row.code, SelectSealImage(row.name, row.csp));
        EXPECT_EQ(row.dialogShown, !GetAutomationLog().empty());
        // Also proves that the message box came up: had the dialog closed without asking, its
        // answer would still be queued.
        EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    }
}

// A trusted copy of the scripted module, held loaded by the test so that its script survives
// the agent's loading and unloading.
class SealImagesOnFakeModule : public SealImages {
protected:
    void SetUp() override
    {
        SealImages::SetUp();
        // A skip returns from this SetUp alone. TearDown still runs, with m_setting and m_fake
        // null, which reset() accepts.
        if (!m_base.Valid()) GTEST_SKIP() << "needs root and a folder only root can write";
        m_dir = m_base.Path() + "/modules";
        ASSERT_EQ(0, mkdir(m_dir.c_str(), 0755));
        std::string file = m_dir + "/libzelvane-fake.so";
        std::filesystem::copy_file(FAKE_CRYPTOKI_PATH, file);
        // The copy takes over the mode of the built file, which may be writable by the group; such
        // a module would be refused as not trusted.
        ASSERT_EQ(0, chmod(file.c_str(), 0644));
        std::u16string path(file.begin(), file.end());
        m_fake = std::make_unique<HeldFakeCryptoki>(path.c_str());
        ASSERT_TRUE(m_fake->Loaded());
        m_pScript = &m_fake->Script();
        m_pScript->objects.push_back(
            {CKO_DATA, "Label0000", EncodeSealRecord(Seals()[0].record), FakeObject::NONE});
        // Laid over the base fixture's m_folder, which names the same setting. It is a pointer
        // because the folder is not known until now.
        m_setting = std::make_unique<ScopedSetting>("ZELVANE_PKCS11_DIR", m_dir.c_str());
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp: the setting, then the hold on the module, then the
        // base, which still needs its certificates.
        m_setting.reset();
        m_fake.reset();
        SealImages::TearDown();
    }

    TrustedFolder m_base;
    std::string m_dir;
    std::unique_ptr<ScopedSetting> m_setting;
    std::unique_ptr<HeldFakeCryptoki> m_fake;
    // Points into what m_fake holds, so it is valid from SetUp until m_fake is reset.
    FakeScript* m_pScript = nullptr;
};

TEST_F(SealImagesOnFakeModule, AlreadyLoggedInIsRetriedOnceAndACancelLogsNothingIn)
{
    const struct {
        const char* what;
        // Answers the module gives to successive logins. Past the end of the list a login
        // succeeds: in the first row the first login gets the one error, and the second works.
        std::vector<CK_RV> loginResults;
        std::vector<AutomationAction> answer;
        ErrorCode code;
        // Logins the module must have seen. Two in both retry rows means there is no third
        // attempt; zero means a cancelled dialog never reached the token.
        int logins;
    } rows[] = {
        {"already logged in, then in",
         {CKR_USER_ALREADY_LOGGED_IN},
         {TypePin(u"1234"), PressButton(IDOK)},
         VELM_OK,
         2},
        {"already logged in twice: the second answer counts",
         {CKR_USER_ALREADY_LOGGED_IN, CKR_USER_ALREADY_LOGGED_IN},
         {TypePin(u"1234"), PressButton(IDOK)},
         kAlreadyLoggedIn,
         2},
        {"cancelled", {}, {TypePin(u"1234"), PressKey(VK_ESCAPE)}, kCancelled, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The module stays loaded between rows, so the counter would otherwise carry over from the
        // row before.
        m_pScript->nLogins = 0;
        m_pScript->loginResults = row.loginResults;
        QueueAutomationAnswer(IDD_INPUT_PIN, row.answer);
        EXPECT_EQ(row.code, GetSealImage(u"libzelvane-fake.so"));
        EXPECT_EQ(row.logins, m_pScript->nLogins);
        // Sessions must be closed on the failing paths as well as after success.
        EXPECT_EQ(0, m_pScript->nOpenSessions);
        EXPECT_EQ(row.code == VELM_OK ? Seals()[0].image : Bytes{}, m_image);
    }
}

// A module that lists a free slot with a blank token before the one key: the key is the one
// used, not "Too many slots.".
TEST_F(SealImagesOnFakeModule, TheOneKeyNeedNotStandInTheFirstSlot)
{
    m_pScript->bBlankSlotFirst = true;
    QueueAutomationAnswer(IDD_INPUT_PIN, {TypePin(u"1234"), PressButton(IDOK)});
    EXPECT_EQ(VELM_OK, GetSealImage(u"libzelvane-fake.so"));
    // One login in all, so the blank token was passed over without trying the PIN on it.
    EXPECT_EQ(1, m_pScript->nLogins);
    EXPECT_EQ(0, m_pScript->nOpenSessions);
    EXPECT_EQ(Seals()[0].image, m_image);
}

} // namespace
