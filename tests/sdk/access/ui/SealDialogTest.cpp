// The seal-choice dialog over real seal records on a SoftHSM2 token (and a scripted module for
// what a token will not do on demand), answered by the automation as a person would; PNG
// renderings in both languages go to build/.../dialogs.
#include "platform/core/StringConv.h"
#include "platform/loader/LibLoader.h"
#include "platform/resources/Resources.h"
#include "platform/ui/Automation.h"
#include "platform/ui/GdiPlus.h"
#include "sdk/access/PKCS11Kernel.h"
#include "sdk/access/ui/CertificateDialogs.h"
#include "tests/sdk/access/HeldFakeCryptoki.h"
#include "tests/sdk/access/ui/DialogTestSupport.h"
#include "tests/support/FakeSealCertificates.h"
#include "tests/support/SampleSeals.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/TraceCapture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

// Plays scripted answers against the seal dialog and checks the code it returns, the image it
// hands over and the certificates it asked for. A test plants seal records on the token, loads the
// module, queues actions under a dialog id and calls Run, which opens the dialog and lets the
// queued actions play. Inspection lambdas therefore execute inside Run, and whatever they capture
// by reference has to live until it returns. Message boxes have a queue of their own.
// SealDialogOnFakeModule swaps the token's module for a scripted one to produce login results on
// request.
constexpr ErrorCode kCancelled = ZELVANE_HR(0x800704C7);
constexpr ErrorCode kPinIncorrect = ZELVANE_HR(0xA00718A0);
constexpr ErrorCode kPinLocked = ZELVANE_HR(0xA00718A4);
constexpr ErrorCode kAlreadyLoggedIn = ZELVANE_HR(0xA0071900);
constexpr ErrorCode kSealNotExist = ZELVANE_HR(0xA0071607);
// Two provider names joined by a double bar. The dialog passes the string on whole, as the
// cspLists check in the first test shows.
constexpr char16_t kCspList[] = u"ZELVANE SM2 CSP v1.0||ZELVANE RSA CSP v1.0";

std::u16string ItemText(HWND hDlg, int id)
{
    WCHAR buf[512] = {};
    GetDlgItemTextW(hDlg, id, buf, 512);
    return buf;
}

std::vector<std::u16string> ListItems(HWND hDlg)
{
    std::vector<std::u16string> items;
    HWND list = GetDlgItem(hDlg, IDC_SEAL_LIST);
    LRESULT n = SendMessageW(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
        // CB_GETLBTEXT is given no buffer size, so an entry has to stay below 256 characters
        // including its terminator.
        WCHAR buf[256] = {};
        SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf));
        items.emplace_back(buf);
    }
    return items;
}

bool Enabled(HWND hDlg, int id)
{
    return IsWindowEnabled(GetDlgItem(hDlg, id)) != FALSE;
}

// The centre of the picture area: red where a seal is drawn.
bool PictureShowsASeal(HWND hDlg)
{
    HWND picture = GetDlgItem(hDlg, IDC_SEAL_PICTURE);
    // Paints anything still pending first, otherwise the pixel could come from before the seal was
    // drawn.
    UpdateWindow(picture);
    RECT rc;
    GetClientRect(picture, &rc);
    HDC dc = GetDC(picture);
    COLORREF c = GetPixel(dc, rc.right / 2, rc.bottom / 2);
    ReleaseDC(picture, dc);
    // Green and blue have to be low as well, because a white background also has a high red value:
    // RGB(200, 20, 20) passes and RGB(255, 255, 255) does not.
    return GetRValue(c) > 150 && GetGValue(c) < 100 && GetBValue(c) < 100;
}

AutomationAction Render(const std::string& name, LANGID language)
{
    std::string path = DialogOutputDir() + "/" + name +
                       (language == LANG_CHINESE_SIMPLIFIED ? "-zh.png" : "-en.png");
    // The path is captured by value because the action runs later, when this function's locals are
    // gone.
    return InspectDialog(
        [path](HWND h) { EXPECT_TRUE(RenderWindowToPng(h, path.c_str())) << path; });
}

AutomationAction Login(const char16_t* pin = u""
                                             "pin-Zv7q9341")
{
    // Only fills the field; pressing the login button is a separate action, so tests can put other
    // steps between the two.
    return TypeText(IDC_SEAL_PIN, pin);
}

class SealDialog : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        // The source is a plain pointer to a member of this fixture, so TearDown has to clear it
        // before the fixture is destroyed.
        SetSealCertificateSource(&m_certs);
        ASSERT_TRUE(m_token.Ready());
    }
    void TearDown() override
    {
        // Zero means the test never loaded a module. Unloading comes before the base TearDown,
        // which removes the ZELVANE_HOME setting the module was started under.
        if (m_hModule != 0) CkUninitialize(m_hModule);
        // Every certificate the dialogs obtained must have been given back by now, whichever way
        // they ended.
        EXPECT_EQ(0, m_certs.live);
        SetSealCertificateSource(nullptr);
        DialogTest::TearDown();
    }

    void PlantSeals(size_t n)
    {
        // Takes the first n sample seals, so n must not exceed their number. A failed assertion
        // leaves only this helper, and the calling test goes on.
        for (size_t i = 0; i < n; ++i)
            ASSERT_TRUE(m_token.PlantDataObject(EncodeSealRecord(Seals()[i].record)));
    }
    void LoadModule()
    {
        KeyContext context;
        ASSERT_EQ(VELM_OK, CkInitialize(&m_hModule, kSoftHsmModuleW, &context));
    }
    // Runs the dialog; the image handed over, if any, lands in m_image.
    ErrorCode Run()
    {
        BYTE* pbImage = nullptr;
        DWORD cbImage = 0;
        ErrorCode ec = Dialog_SignDocument_Seal(nullptr, kCspList, m_hModule, &pbImage, &cbImage);
        // Copied before the buffer is freed, which is the caller's job. Without an image the range
        // is empty, so m_image also loses what an earlier Run left in it.
        m_image.assign(pbImage, pbImage + (pbImage != nullptr ? cbImage : 0));
        delete[] pbImage;
        if (ec != VELM_OK) {
            EXPECT_EQ(nullptr, pbImage);
        }
        return ec;
    }
    // The descriptions of the token's seals in the order the token gives them.
    std::vector<std::u16string> SealOrder()
    {
        SealInfo seals[MAX_SEAL_INFO_COUNT];
        UINT n = 0;
        std::vector<std::u16string> order;
        EXPECT_EQ(VELM_OK, GetAllSealInfo(seals, kUserPin, m_hModule, nullptr, &n));
        // The token need not return the seals in planting order, so each one is matched to its
        // sample by description, compared as UTF-8. A seal that matches no sample is dropped,
        // which is why callers check the size of the result first.
        for (UINT i = 0; i < n; ++i)
            for (const Seal& seal : Seals())
                if (Encode(CP_UTF8, seal.description) == seals[i].lpDescription.get())
                    order.push_back(seal.description);
        return order;
    }
    bool LogHas(const std::string& what)
    {
        // Searches everything logged since the last clear, so a test that runs several dialogs
        // clears the log between them to judge one alone.
        for (const std::string& line : GetAutomationLog())
            if (line.find(what) != std::string::npos) return true;
        return false;
    }

    SoftHsmToken m_token;
    FakeCertificates m_certs;
    DWORD m_hModule = 0;
    std::vector<std::uint8_t> m_image;
};

TEST_F(SealDialog, OneSealShowsItsSignerAndPictureAndIsHandedOver)
{
    PlantSeals(1);
    LoadModule();
    // Set inside the second inspection and checked after Run, because expectations in an action
    // that never ran could not fail.
    bool checked = false;
    QueueAutomationAnswer(IDD_SELECT_SEAL,
                          {InspectDialog([](HWND h) {
                               EXPECT_TRUE(Enabled(h, IDC_SEAL_PIN));
                               EXPECT_TRUE(Enabled(h, IDC_SEAL_LOGIN));
                               EXPECT_FALSE(Enabled(h, IDOK));
                               EXPECT_FALSE(Enabled(h, IDC_SEAL_VIEW));
                               // The list stays hidden for a single seal, both here and after the
                               // login, since there is nothing to choose.
                               EXPECT_FALSE(IsWindowVisible(GetDlgItem(h, IDC_SEAL_LIST)));
                               EXPECT_EQ(GetFocus(), GetDlgItem(h, IDC_SEAL_PIN));
                           }),
                           Login(), PressButton(IDC_SEAL_LOGIN), InspectDialog([&](HWND h) {
                               checked = true;
                               EXPECT_FALSE(IsWindowVisible(GetDlgItem(h, IDC_SEAL_LIST)));
                               EXPECT_EQ(u"张三", ItemText(h, IDC_SEAL_SIGNER));
                               EXPECT_FALSE(Enabled(h, IDC_SEAL_PIN));
                               EXPECT_FALSE(Enabled(h, IDC_SEAL_LOGIN));
                               EXPECT_TRUE(Enabled(h, IDOK));
                               EXPECT_TRUE(Enabled(h, IDC_SEAL_VIEW));
                               // The low word is the default button's id and the high word says
                               // that there is one. This is what lets the Return key at the end of
                               // the script confirm the dialog.
                               EXPECT_EQ(MAKELONG(IDOK, DC_HASDEFID),
                                         SendMessageW(h, DM_GETDEFID, 0, 0));
                               EXPECT_TRUE(PictureShowsASeal(h));
                           }),
                           Render("seal-choice-one", LANG_ENGLISH_US), PressButton(IDC_SEAL_VIEW),
                           PressKey(VK_RETURN)});
    ASSERT_EQ(VELM_OK, Run());
    EXPECT_TRUE(checked);
    EXPECT_EQ(Seals()[0].image, m_image);
    // One search for the whole run: opening the certificate view must not search again.
    EXPECT_EQ(std::vector<std::u16string>{Seals()[0].subject}, m_certs.asked);
    EXPECT_EQ(std::vector<std::u16string>{kCspList}, m_certs.cspLists);
    EXPECT_EQ(std::vector<std::u16string>{Seals()[0].subject}, m_certs.viewed);
}

// In both languages: the list offers every seal, the chosen one is shown and its certificate
// searched, and its image is what comes back. Renders the dialog before and after the login.
TEST_F(SealDialog, TheChosenOfThreeSealsIsShownAndHandedOver)
{
    PlantSeals(3);
    LoadModule();
    const std::vector<std::u16string> order = SealOrder();
    ASSERT_EQ(3u, order.size());
    // The row depends on the token's order, so it is looked up by description. The sample behind
    // it is Seals()[1], whose signer, image and subject are expected below.
    const int gifRow =
        static_cast<int>(std::find(order.begin(), order.end(), u"财务专用章") - order.begin());
    for (LANGID language : {LANG_ENGLISH_US, LANG_CHINESE_SIMPLIFIED}) {
        SCOPED_TRACE(language);
        SetThreadUILanguage(language);
        // Both languages share one fixture, so the searches of the first pass would otherwise be
        // counted in the second.
        m_certs.asked.clear();
        QueueAutomationAnswer(IDD_SELECT_SEAL,
                              {Render("seal-choice-login", language), Login(),
                               PressButton(IDC_SEAL_LOGIN), InspectDialog([&](HWND h) {
                                   HWND list = GetDlgItem(h, IDC_SEAL_LIST);
                                   EXPECT_TRUE(IsWindowVisible(list));
                                   EXPECT_EQ(GetFocus(), list);
                                   EXPECT_EQ(order, ListItems(h));
                                   // The first row is selected without any action, which is why
                                   // its certificate is searched before the chosen one's.
                                   EXPECT_EQ(0, SendMessageW(list, CB_GETCURSEL, 0, 0));
                                   EXPECT_EQ(FindSeal(order[0])->signer,
                                             ItemText(h, IDC_SEAL_SIGNER));
                                   // Tall enough to drop all three.
                                   RECT dropped;
                                   SendMessageW(list, CB_GETDROPPEDCONTROLRECT, 0,
                                                reinterpret_cast<LPARAM>(&dropped));
                                   // Three rows plus 30 pixels for the rest of the control: an
                                   // item height of 16 would give 78.
                                   EXPECT_EQ(3 * SendMessageW(list, CB_GETITEMHEIGHT, 0, 0) + 30,
                                             dropped.bottom - dropped.top);
                               }),
                               ChooseRow(gifRow, IDC_SEAL_LIST), InspectDialog([&](HWND h) {
                                   EXPECT_EQ(u"李四", ItemText(h, IDC_SEAL_SIGNER));
                                   EXPECT_TRUE(Enabled(h, IDOK));
                                   EXPECT_TRUE(PictureShowsASeal(h));
                               }),
                               Render("seal-choice-chosen", language), PressButton(IDOK)});
        ASSERT_EQ(VELM_OK, Run());
        EXPECT_EQ(Seals()[1].image, m_image);
        // One search when the login shows the first row and another when a row is chosen, in that
        // order.
        std::vector<std::u16string> expected = {FindSeal(order[0])->subject, Seals()[1].subject};
        EXPECT_EQ(expected, m_certs.asked);
    }
}

// A wrong PIN is offered for retry: the field is emptied for the next try. Neither PIN reaches
// the trace or the automation's log.
TEST_F(SealDialog, AWrongPinMayBeRetried)
{
    PlantSeals(1);
    LoadModule();
    for (LANGID language : {LANG_ENGLISH_US, LANG_CHINESE_SIMPLIFIED}) {
        SCOPED_TRACE(language);
        SetThreadUILanguage(language);
        ClearAutomationLog();
        TraceCapture trace(TRACE_FLAG_FAIL_A | TRACE_FLAG_FAIL_W | TRACE_FLAG_INFO |
                           TRACE_FLAG_FUNCTION);
        std::u16string question, caption;
        // The question opens while the seal dialog is waiting on its login press. Its answers sit
        // in a separate queue, so the order of these two calls does not matter.
        QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX,
                              {InspectDialog([&](HWND h) {
                                   WCHAR buf[256] = {};
                                   GetWindowTextW(h, buf, 256);
                                   caption = buf;
                               }),
                               Render("seal-pin-incorrect", language), PressButton(IDRETRY)});
        QueueAutomationAnswer(IDD_SELECT_SEAL,
                              {Login(u"pin-Wrong5518"), PressButton(IDC_SEAL_LOGIN),
                               InspectDialog([](HWND h) {
                                   EXPECT_EQ(u"", ItemText(h, IDC_SEAL_PIN));
                                   EXPECT_EQ(GetFocus(), GetDlgItem(h, IDC_SEAL_PIN));
                                   EXPECT_TRUE(Enabled(h, IDC_SEAL_LOGIN));
                                   EXPECT_FALSE(Enabled(h, IDOK));
                               }),
                               Login(), PressButton(IDC_SEAL_LOGIN), PressButton(IDOK)});
        ASSERT_EQ(VELM_OK, Run());
        EXPECT_EQ(Seals()[0].image, m_image);
        // Nothing left over means that both the question and the seal dialog were really opened.
        EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
        // The variable starts out empty too, so it is the count above that shows the box was there
        // to be read.
        EXPECT_EQ(u"", caption);
        std::string text = trace.Text();
        // Finding no PIN proves something only if the trace recorded the dialog at all, so a known
        // entry is looked for first.
        EXPECT_NE(std::string::npos, text.find("SelectSealDlgProc")) << "tracing was off";
        for (const char* pin : {"pin-Wrong5518", kUserPin}) {
            EXPECT_EQ(std::string::npos, text.find(pin));
            for (const std::string& line : GetAutomationLog())
                EXPECT_EQ(std::string::npos, line.find(pin)) << line;
        }
    }
}

// How a dialog ends without a seal: the code, and nothing handed over.
TEST_F(SealDialog, EndsWithoutASeal)
{
    PlantSeals(1);
    LoadModule();
    struct Row {
        const char* what;
        std::vector<AutomationAction> answer;
        std::vector<AutomationAction> messageBox;
        ErrorCode code;
    };
    // A wrong or empty PIN keeps its own code when the question is cancelled, while the other ways
    // out give kCancelled. OK is disabled before the login, so pressing it closes nothing; the
    // script then runs out and the dialog ends as cancelled, just as it does when nothing was
    // queued.
    const Row rows[] = {
        {"wrong PIN, then Cancel in the question",
         {Login(u"pin-Wrong5518"), PressButton(IDC_SEAL_LOGIN)},
         {PressButton(IDCANCEL)},
         kPinIncorrect},
        {"an empty PIN, then Cancel",
         {PressButton(IDC_SEAL_LOGIN)},
         {PressKey(VK_ESCAPE)},
         kPinIncorrect},
        {"Cancel after a seal was shown",
         {Login(), PressButton(IDC_SEAL_LOGIN), PressButton(IDCANCEL)},
         {},
         kCancelled},
        {"the close box after a seal was shown",
         {Login(), PressButton(IDC_SEAL_LOGIN), CloseDialog()},
         {},
         kCancelled},
        {"Escape", {Login(), PressKey(VK_ESCAPE)}, {}, kCancelled},
        {"OK before the login", {PressButton(IDOK)}, {}, kCancelled},
        {"nobody answers", {}, {}, kCancelled},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Answers a previous row did not use would otherwise be played to this row's dialog.
        ClearAutomationAnswers();
        // An empty list stands for no answer at all and is not queued.
        if (!row.messageBox.empty()) QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, row.messageBox);
        if (!row.answer.empty()) QueueAutomationAnswer(IDD_SELECT_SEAL, row.answer);
        EXPECT_EQ(row.code, Run());
        EXPECT_TRUE(m_image.empty());
        // Checked for each row because in some of them a seal, and with it a certificate, was
        // already on display when the dialog was cancelled.
        EXPECT_EQ(0, m_certs.live);
    }
}

TEST_F(SealDialog, ATokenWithoutSealsEndsTheDialog)
{
    // Two data objects that are not seal records. The dialog has to pass over both and report that
    // no seal exists, instead of failing on their content.
    ASSERT_TRUE(m_token.PlantDataObject({0, 0, 0, 0}));
    ASSERT_TRUE(m_token.PlantDataObject({'n', 'o', 't', ' ', 'a', ' ', 's', 'e', 'a', 'l'}));
    LoadModule();
    QueueAutomationAnswer(IDD_SELECT_SEAL, {Login(), PressButton(IDC_SEAL_LOGIN)});
    EXPECT_EQ(kSealNotExist, Run());
    // With no seal to show there is no subject to search a certificate for.
    EXPECT_TRUE(m_certs.asked.empty());
}

// Without its certificate a seal cannot be confirmed; Login reads the seals afresh, and choosing
// a seal whose certificate exists opens OK.
TEST_F(SealDialog, OkNeedsTheSealsCertificate)
{
    PlantSeals(3);
    LoadModule();
    const std::vector<std::u16string> order = SealOrder();
    ASSERT_EQ(3u, order.size());
    // Only the seal on the second row has a certificate.
    m_certs.holders = {FindSeal(order[1])->subject};
    // After a login without a certificate, the PIN field and login button stay usable, in contrast
    // to a seal that can be confirmed. The action is reused at several points of the script.
    auto expectOkDisabled = InspectDialog([](HWND h) {
        EXPECT_FALSE(Enabled(h, IDOK));
        EXPECT_FALSE(Enabled(h, IDC_SEAL_VIEW));
        EXPECT_TRUE(Enabled(h, IDC_SEAL_PIN));
        EXPECT_TRUE(Enabled(h, IDC_SEAL_LOGIN));
    });
    // The PIN is typed once and serves all three login presses. The list is compared after the
    // second press to show that reading again replaces the rows: three are expected, not six.
    QueueAutomationAnswer(
        IDD_SELECT_SEAL,
        {Login(), PressButton(IDC_SEAL_LOGIN), expectOkDisabled, PressButton(IDC_SEAL_LOGIN),
         expectOkDisabled, InspectDialog([&](HWND h) { EXPECT_EQ(order, ListItems(h)); }),
         ChooseRow(1, IDC_SEAL_LIST), InspectDialog([](HWND h) {
             EXPECT_TRUE(Enabled(h, IDOK));
             EXPECT_TRUE(Enabled(h, IDC_SEAL_VIEW));
         }),
         // A Login now reads the seals afresh: the first on display has no certificate.
         PressButton(IDC_SEAL_LOGIN), expectOkDisabled, ChooseRow(2, IDC_SEAL_LIST),
         expectOkDisabled, PressButton(IDOK)});
    EXPECT_EQ(kCancelled, Run());
    // IDOK is 1, so this is the final OK press being refused. It shows that the dialog ended
    // because the script ran out, not because OK was accepted.
    EXPECT_TRUE(LogHas("149: press 1 failed: disabled"));

    // With no certificate source at all, no seal has a certificate.
    SetSealCertificateSource(nullptr);
    m_certs.asked.clear();
    QueueAutomationAnswer(IDD_SELECT_SEAL, {Login(), PressButton(IDC_SEAL_LOGIN), expectOkDisabled,
                                            PressButton(IDCANCEL)});
    EXPECT_EQ(kCancelled, Run());
    EXPECT_TRUE(m_certs.asked.empty());
    // Calls the search directly as well: without a source it reports kNoCertificate and leaves the
    // handle null.
    CertHandle* hCert = nullptr;
    EXPECT_EQ(kNoCertificate, SelectSignCert(&hCert, kCspList, nullptr, u"CN=张三"));
    EXPECT_EQ(nullptr, hCert);
}

TEST(SealSigner, IsTheCommonNameAtTheStartOfTheSubject)
{
    const std::u16string longName(255, u'n');
    // The rows fix the parsing rules. CN= counts at the start of any attribute, with leading
    // spaces skipped, but not inside another value, so O=CN=x gives nothing; it is case-sensitive.
    // The name ends at the next comma. A name of 255 characters is returned whole, while one of
    // 256 gives an empty result and not a shortened one.
    const struct {
        std::u16string subject, signer;
    } rows[] = {
        {u"CN=张三, O=示例", u"张三"},
        {u"CN=Wang Wu", u"Wang Wu"},
        {u"CN=a b,c", u"a b"},
        {u"CN=" + longName + u",O=x", longName},
        {u"CN=" + longName + u"n,O=x", u""},
        {u"O=Example, CN=Wang Wu", u"Wang Wu"},
        {u"C=CN,O=Example,CN=Li Si,OU=x", u"Li Si"},
        {u"O=CN=x", u""},
        {u" CN=x", u"x"},
        {u"cn=x", u""},
        {u"CN=,O=x", u""},
        {u"CN=", u""},
        {u"", u""},
    };
    for (const auto& row : rows) {
        // A label for failures only: at most 20 characters, each narrowed to one byte, so Chinese
        // text is not readable in it.
        SCOPED_TRACE(std::string(row.subject.begin(),
                                 row.subject.begin() + std::min<size_t>(20, row.subject.size())));
        EXPECT_EQ(row.signer, GetSealSignerName(row.subject));
    }
}

// What a token will not do on demand, from the scripted module: a login the token reports as
// already made (retried once), and a locked PIN (no question, the dialog ends).
class SealDialogOnFakeModule : public SealDialog {
protected:
    void SetUp() override
    {
        SealDialog::SetUp();
        ASSERT_TRUE(m_fake.Loaded());
        m_pScript = &m_fake.Script();
        *m_pScript = FakeScript{};
        m_pScript->objects.push_back(
            {CKO_DATA, "Label0000", EncodeSealRecord(Seals()[0].record), FakeObject::NONE});
        KeyContext context;
        ASSERT_EQ(VELM_OK, CkInitialize(&m_hModule, u"" FAKE_CRYPTOKI_PATH, &context));
    }
    void TearDown() override
    {
        SealDialog::TearDown();
        // The base TearDown has already uninitialised this handle; zero marks it as no longer
        // loaded.
        m_hModule = 0;
    }
    HeldFakeCryptoki m_fake{u"" FAKE_CRYPTOKI_PATH};
    FakeScript* m_pScript = nullptr;
};

TEST_F(SealDialogOnFakeModule, AlreadyLoggedInIsRetriedOnceAndALockedPinEndsTheDialog)
{
    const struct {
        const char* what;
        std::vector<CK_RV> loginResults;
        CK_RV wrongPinResult;
        const char16_t* pin;
        ErrorCode code;
        int logins;
    } rows[] = {
        {"already logged in, then in",
         {CKR_USER_ALREADY_LOGGED_IN},
         CKR_PIN_INCORRECT,
         u"1234",
         VELM_OK,
         2},
        {"already logged in twice",
         {CKR_USER_ALREADY_LOGGED_IN, CKR_USER_ALREADY_LOGGED_IN},
         CKR_PIN_INCORRECT,
         u"1234",
         kAlreadyLoggedIn,
         2},
        {"locked", {}, CKR_PIN_LOCKED, u"0000", kPinLocked, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ClearAutomationLog();
        // The script object is shared by all rows, so the counter has to restart for the expected
        // number to apply to this row alone.
        m_pScript->nLogins = 0;
        m_pScript->loginResults = row.loginResults;
        m_pScript->wrongPinResult = row.wrongPinResult;
        QueueAutomationAnswer(IDD_SELECT_SEAL,
                              {Login(row.pin), PressButton(IDC_SEAL_LOGIN), PressButton(IDOK)});
        EXPECT_EQ(row.code, Run());
        EXPECT_EQ(row.logins, m_pScript->nLogins);
        // Sessions have to be closed on the failing paths too, not only after a successful choice.
        EXPECT_EQ(0, m_pScript->nOpenSessions);
        // None of these results may lead to the retry question that a wrong PIN brings up.
        EXPECT_FALSE(LogHas("msgbox"));
        // A dialog that ended at the login never reached the OK press, so anything left over is
        // dropped before the next row.
        ClearAutomationAnswers();
    }
}

} // namespace
