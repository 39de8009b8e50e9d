// ZelvaneHost.BRAMEL.x86 on a real X display (Xvfb), driven over pipes as a browser drives it
// while xdotool plays the person in front of the screen: it finds each dialog by its title and
// clicks, types and presses keys through the XTEST extension, so the dialogs get the events of a
// real mouse and keyboard. The host runs without ZELVANE_UI_SCRIPT, so its dialogs show on the
// display. Pictures of the shown dialogs land in the build tree, beside the headless renderings
// of the same dialogs, and must be the same pictures.
#include "platform/crypt/CryptHandles.h"
#include "platform/crypt/WinCrypt.h"
#include "platform/resources/Resources.h"
#include "platform/ui/Automation.h"
#include "platform/ui/WinUser.h"
#include "sdk/access/ui/CertificateDialogs.h"
#include "sdk/access/ui/InputPinDlg.h"
#include "sdk/access/ui/SelectCertificateDlg.h"
#include "tests/support/DialogOnDisplay.h"
#include "tests/support/HostAnswer.h"
#include "tests/support/PipeProcess.h"
#include "tests/support/RunQuietly.h"
#include "tests/support/SampleSeals.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/TempDir.h"
#include "tests/support/XDesktop.h"

#include <algorithm>
#include <cairo.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kRSACSP[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr char kSM2CSP[] = "ZELVANE SM2 CSP v1.0";
const std::string kBothCSPs = std::string(kRSACSP) + "||" + kSM2CSP;

constexpr long kUserCanceled = -1610149886;    // 0xA0071002
constexpr long kCancelledByUser = -2147023673; // 0x800704C7

// The titles the dialogs carry in English.
constexpr char kSelectionTitle[] = "^Windows Security$";
constexpr char kPinTitle[] = "^Please input the password$";
constexpr char kSealTitle[] = "^Select Seal$";

// The signing certificate added to the demo profile, so that three certificates match.
constexpr char kImportedSigner[] = "Zelvane Demo Imported Signing";

// The X server the ctest entry starts: its screen, which the headless runs take as their monitor
// so that both lay the dialogs out alike.
constexpr char kScreen[] = "1280x1024";

// A request the page sends while the person still has to act: how long the answer may take.
constexpr std::chrono::seconds kAnswerDeadline{60};
// How long a host may take to end once its input has ended.
constexpr std::chrono::seconds kHostEndDeadline{60};

// The layout of a message box with this text and style.
DialogLayout MessageBoxLayout(const std::u16string& text, UINT uType)
{
    DialogLayout layout;
    QueueAutomationAnswer(
        AUTOMATION_MESSAGE_BOX,
        {InspectDialog([&](HWND h) { layout = ReadLayout(h); }), PressButton(IDCANCEL)});
    MessageBoxW(nullptr, text.c_str(), u"", uType);
    return layout;
}

// The layout of the selection dialog offering this many certificates (the rows differ only in
// their texts): the real dialog over certificates of the profile's stores.
DialogLayout SelectionLayout(size_t nRows)
{
    DialogLayout layout;
    std::vector<PCCERT_CONTEXT> candidates;
    for (const char16_t* name : {u"MY", u"ROOT"}) {
        CertStorePtr store(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name));
        PCCERT_CONTEXT c = nullptr;
        while (store && candidates.size() < nRows &&
               (c = CertEnumCertificatesInStore(store.get(), c)) != nullptr)
            candidates.push_back(CertDuplicateCertificateContext(c));
        // The enumeration's own context, when it stopped before the end.
        if (c != nullptr) CertFreeCertificateContext(c);
    }
    if (candidates.size() == nRows) {
        QueueAutomationAnswer(
            IDD_SELECT_CERTIFICATE,
            {InspectDialog([&](HWND h) { layout = ReadLayout(h); }), PressButton(IDCANCEL)});
        SelectCertificateDialogParams params{0, nullptr, FALSE, SELECT_CERTIFICATE_PARENT_GIVEN,
                                             nullptr};
        PCCERT_CONTEXT chosen = nullptr;
        CustomCryptUIDlgSelectCertificate(&params, candidates, &chosen);
        if (chosen != nullptr) CertFreeCertificateContext(chosen);
    }
    for (PCCERT_CONTEXT c : candidates)
        CertFreeCertificateContext(c);
    return layout;
}

class HostOnDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_missing = new std::string(XDesktop::Missing());
        if (!s_missing->empty()) return;
        // This process lays dialogs out to know where to click; its own windows stay headless.
        setenv("ZELVANE_UI_PRESENTER", "off", 1);
        s_home = new TempDir;
        const std::string& d = s_home->Path();
        setenv("ZELVANE_HOME", d.c_str(), 1);
        // The demo profile's two signing certificates and one more from a PKCS#12 file.
        ASSERT_TRUE(RunQuietly({ZELVANE_STORE_TOOL, "demo"}));
        ASSERT_TRUE(RunQuietly({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                "-keyout", d + "/k.pem", "-days", "30", "-subj",
                                std::string("/CN=") + kImportedSigner + "/O=Zelvane Demo/C=CN",
                                "-addext", "keyUsage=digitalSignature", "-out", d + "/c.pem"}));
        ASSERT_TRUE(RunQuietly({"openssl", "pkcs12", "-export", "-inkey", d + "/k.pem", "-in",
                                d + "/c.pem", "-passout", "pass:e2e", "-out", d + "/signer.p12"}));
        setenv("ZELVANE_PFX_PASSWORD", "e2e", 1);
        ASSERT_TRUE(RunQuietly({ZELVANE_STORE_TOOL, "import-pfx", d + "/signer.p12"}));
        unsetenv("ZELVANE_PFX_PASSWORD");
        WriteDisplayLeakSuppressions(d + "/lsan.supp");
        SetThreadUILanguage(LANG_ENGLISH_US);
        SetVirtualMonitor(1280, 1024, USER_DEFAULT_SCREEN_DPI);
    }
    static void TearDownTestSuite()
    {
        unsetenv("ZELVANE_HOME");
        delete s_home;
        s_home = nullptr;
        delete s_missing;
        s_missing = nullptr;
    }
    void SetUp() override
    {
        if (!s_missing->empty()) {
            // CI installs the tools; there a missing one is a fault, not a reason to skip.
            const char* ci = std::getenv("CI");
            if (ci != nullptr && *ci != '\0') FAIL() << *s_missing;
            GTEST_SKIP() << *s_missing;
        }
        ClearAutomationAnswers();
        // Out of the way of the dialogs, so no row shows the pointer's hover.
        XDesktop::MovePointerToScreen(0, 0);
    }

    // The host's settings; more (or bare names, to take them away) follow.
    static std::vector<std::string> HostEnvironment(std::vector<std::string> more)
    {
        std::vector<std::string> env = {"LC_ALL=C", "ZELVANE_HOME=" + s_home->Path(),
                                        "TZ=Asia/Shanghai", "ZELVANE_PKCS11_DIR=/usr/lib/softhsm",
                                        "LSAN_OPTIONS=suppressions=" + s_home->Path() +
                                            "/lsan.supp"};
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }

    // One host on the display; requests are sent and answered one at a time, while the test acts.
    class DisplayHost {
    public:
        // A person is here: no script, and the presenter as it chooses itself.
        DisplayHost()
            : m_host(ZELVANE_HOST_PROGRAM,
                     HostEnvironment({"ZELVANE_UI_SCRIPT", "ZELVANE_UI_PRESENTER",
                                      "ZELVANE_UI_SNAPSHOTS", "ZELVANE_UI_MONITOR"}))
        {
            EXPECT_TRUE(m_host.Started());
        }
        // The end of the input ends the host; one that still shows a dialog (a test that
        // stopped half-way) waits for a person and is ended instead.
        ~DisplayHost()
        {
            m_host.CloseInput();
            if (!m_stuck && !m_host.WaitReadable(kHostEndDeadline)) {
                m_stuck = true;
                ADD_FAILURE() << "the host did not end within " << kHostEndDeadline.count()
                              << " s of the end of its input";
            }
            if (m_stuck) m_host.Kill();
            const int status = m_host.Wait();
            if (!m_stuck) {
                EXPECT_EQ(0, status);
                EXPECT_EQ("", m_host.ReadToEnd());
            }
        }
        DisplayHost(const DisplayHost&) = delete;
        DisplayHost& operator=(const DisplayHost&) = delete;

        pid_t Pid() const { return m_host.Pid(); }
        void Send(const std::string& request) { EXPECT_TRUE(m_host.WriteFrame(request)); }
        // The answer to the request sent last; the host is ended when it does not come.
        Answer Receive()
        {
            if (!m_host.WaitReadable(kAnswerDeadline)) {
                m_stuck = true;
                ADD_FAILURE() << "no answer within " << kAnswerDeadline.count() << " s";
                return Answer{1, "<no answer>"};
            }
            return ParseAnswer(m_host.ReadFrame().value_or("<no response>"));
        }
        Answer Ask(const std::string& request)
        {
            Send(request);
            return Receive();
        }

    private:
        PipeProcess m_host;
        bool m_stuck = false;
    };

    // The same requests to a host that a UI script answers, which renders each dialog as the
    // automation meets it; the path of the rendering named, or empty. The display is there and
    // the presenter not switched off: the script alone must keep the dialogs off the screen.
    static std::string RenderHeadless(const std::vector<std::string>& requests,
                                      const std::string& uiScript, const std::string& picture)
    {
        TempDir snapshots;
        {
            PipeProcess host(ZELVANE_HOST_PROGRAM,
                             HostEnvironment({"ZELVANE_UI_SCRIPT=" + uiScript,
                                              "ZELVANE_UI_SNAPSHOTS=" + snapshots.Path(),
                                              std::string("ZELVANE_UI_MONITOR=") + kScreen,
                                              "ZELVANE_UI_PRESENTER"}));
            for (const std::string& request : requests) {
                EXPECT_TRUE(host.WriteFrame(request));
                if (!host.WaitReadable(kAnswerDeadline)) {
                    host.Kill();
                    ADD_FAILURE() << "a host with a UI script did not answer within "
                                  << kAnswerDeadline.count() << " s: " << request;
                    return "";
                }
                EXPECT_TRUE(host.ReadFrame().has_value());
            }
            EXPECT_TRUE(XDesktop::WindowsOf(host.Pid()).empty())
                << "a host with a UI script showed windows on the display";
            host.CloseInput();
            EXPECT_EQ(0, host.Wait());
        }
        const std::string from = snapshots.Path() + "/" + picture;
        const std::string to = PictureDir() + "/headless-" + picture;
        std::error_code ec;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
        return ec ? std::string() : to;
    }

    // A picture of the shown dialog, the same as the headless rendering of that dialog. The
    // presenter paints a little after mapping the window, so the picture is taken again until
    // it matches or the deadline passes; the last one and the difference stay for a person.
    static void ExpectShownAsRendered(const ShownDialog& shown, const std::string& headless,
                                      const std::string& name)
    {
        ASSERT_FALSE(headless.empty()) << "no headless rendering for " << name;
        const std::string path = PictureDir() + "/shown-" + name + ".png";
        const std::string diff = PictureDir() + "/difference-" + name + ".png";
        const POINT offset = shown.Origin();
        Comparison c;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            ASSERT_TRUE(XDesktop::Capture(shown.xid, path)) << "import could not take " << path;
            c = ComparePictures(path, headless, offset, diff);
            if (c.problem.empty() && c.differing == 0) return;
            std::this_thread::sleep_for(kLookInterval);
        } while (std::chrono::steady_clock::now() < end);
        EXPECT_EQ("", c.problem);
        EXPECT_EQ(0, c.differing) << "pixels differ between " << path << " and " << headless
                                  << " (see " << diff << ")";
    }

    // Waits for the host's dialog with this title and places its layout on it.
    static std::optional<ShownDialog> WaitForDialog(pid_t pid, const char* title,
                                                    DialogLayout layout)
    {
        std::optional<XWindowId> xid = XDesktop::WaitForWindow(pid, title);
        if (!xid) {
            ADD_FAILURE() << "no window titled " << title << " within " << kWindowDeadline.count()
                          << " s";
            return std::nullopt;
        }
        ShownDialog shown{*xid, std::move(layout)};
        std::string why;
        if (!shown.Fits(&why)) {
            ADD_FAILURE() << title << ": " << why;
            return std::nullopt;
        }
        return shown;
    }

    static inline std::string* s_missing = nullptr;
    static inline TempDir* s_home = nullptr;
};

std::string SelectRequest()
{
    // Empty filters, as the example page sends them: every signing certificate qualifies.
    return Request("SelectCertificate", {"", "", "", kBothCSPs});
}

// The selection dialog shows the three certificates; the person points at the second row,
// clicks it and clicks OK; the host answers with that certificate.
TEST_F(HostOnDisplay, TheSecondCertificateIsChosenWithTheMouse)
{
    const DialogLayout layout = SelectionLayout(3);
    ASSERT_EQ(3u, layout.rows.size());
    const std::string headless =
        RenderHeadless({SelectRequest()}, "101:press=cancel", "dialog-101-1.png");

    DisplayHost host;
    host.Send(SelectRequest());
    std::optional<ShownDialog> shown = WaitForDialog(host.Pid(), kSelectionTitle, layout);
    ASSERT_TRUE(shown);
    ExpectShownAsRendered(*shown, headless, "select-certificate");
    ASSERT_TRUE(shown->PointAt(Centre(layout.rows[1])));
    ASSERT_TRUE(shown->ClickAt(Centre(layout.rows[1])));
    ASSERT_TRUE(shown->ClickControl(IDOK));
    const Answer chosen = host.Receive();
    EXPECT_EQ(0, chosen.errorcode);
    EXPECT_EQ("true", chosen.result);
    EXPECT_TRUE(XDesktop::WaitUntilGone(shown->xid));
    const Answer name = host.Ask(Request("GetSignCertInfo", {"SubjectCN"}));
    EXPECT_EQ("Zelvane Demo RSA Signing", name.result);
}

// A double click on a row shows that certificate over the selection dialog instead of choosing
// it; once the view is closed, the choice goes on with that row selected.
TEST_F(HostOnDisplay, ADoubleClickShowsTheCertificate)
{
    const DialogLayout layout = SelectionLayout(3);
    ASSERT_EQ(3u, layout.rows.size());
    DisplayHost host;
    host.Send(SelectRequest());
    std::optional<ShownDialog> shown = WaitForDialog(host.Pid(), kSelectionTitle, layout);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(shown->PointAt(Centre(layout.rows[1])));
    ASSERT_TRUE(XDesktop::DoubleClickHere());
    std::optional<XWindowId> view = XDesktop::WaitForWindow(host.Pid(), "^Certificate$");
    ASSERT_TRUE(view) << "no certificate view within " << kWindowDeadline.count() << " s";
    ASSERT_TRUE(XDesktop::Capture(*view, PictureDir() + "/shown-certificate-view.png"));
    ASSERT_TRUE(XDesktop::RequestClose(*view));
    EXPECT_TRUE(XDesktop::WaitUntilGone(*view));
    EXPECT_TRUE(XDesktop::IsMapped(shown->xid));
    ASSERT_TRUE(shown->ClickControl(IDOK));
    const Answer chosen = host.Receive();
    EXPECT_EQ(0, chosen.errorcode);
    EXPECT_EQ("Zelvane Demo RSA Signing",
              host.Ask(Request("GetSignCertInfo", {"SubjectCN"})).result);
}

// Every way a person closes a dialog without answering it: the host answers cancelled and the
// window goes away.
TEST_F(HostOnDisplay, ClosingADialogCancelsIt)
{
    SoftHsmToken token;
    ASSERT_TRUE(token.Ready());
    ASSERT_TRUE(token.PlantDataObject(EncodeSealRecord(Seals()[0].record)));
    const std::string getSeal = Request("GetSealImage", {"libsofthsm2.so"});
    enum class How { Escape, CloseButton, CancelButton };
    const struct {
        const char* what;
        std::string request;
        const char* title;
        UINT uTemplate;
        How how;
        long code;
    } rows[] = {
        {"selection, Escape", SelectRequest(), kSelectionTitle, IDD_SELECT_CERTIFICATE, How::Escape,
         kUserCanceled},
        {"selection, close button", SelectRequest(), kSelectionTitle, IDD_SELECT_CERTIFICATE,
         How::CloseButton, kUserCanceled},
        {"selection, Cancel", SelectRequest(), kSelectionTitle, IDD_SELECT_CERTIFICATE,
         How::CancelButton, kUserCanceled},
        {"PIN, Escape", getSeal, kPinTitle, IDD_INPUT_PIN, How::Escape, kCancelledByUser},
        {"PIN, close button", getSeal, kPinTitle, IDD_INPUT_PIN, How::CloseButton,
         kCancelledByUser},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const DialogLayout layout = row.uTemplate == IDD_SELECT_CERTIFICATE
                                        ? SelectionLayout(3)
                                        : TemplateLayout(row.uTemplate);
        DisplayHost host;
        host.Send(row.request);
        std::optional<ShownDialog> shown = WaitForDialog(host.Pid(), row.title, layout);
        ASSERT_TRUE(shown);
        switch (row.how) {
        case How::Escape:
            // The keyboard belongs to the dialog that came up, without a click.
            EXPECT_TRUE(XDesktop::WaitForFocus(shown->xid)) << "the dialog did not take the focus";
            ASSERT_TRUE(XDesktop::Key("Escape"));
            break;
        case How::CloseButton: ASSERT_TRUE(XDesktop::RequestClose(shown->xid)); break;
        case How::CancelButton: ASSERT_TRUE(shown->ClickControl(IDCANCEL)); break;
        }
        const Answer a = host.Receive();
        EXPECT_EQ(row.code, a.errorcode);
        EXPECT_EQ("false", a.result);
        EXPECT_TRUE(XDesktop::WaitUntilGone(shown->xid));
    }
}

// GetSealImage on a SoftHSM2 token: the PIN is typed on the keyboard into the PIN dialog and
// confirmed with Return; the host answers the seal's image.
TEST_F(HostOnDisplay, ThePinIsTypedIntoThePinDialog)
{
    SoftHsmToken token;
    ASSERT_TRUE(token.Ready());
    const Seal& seal = Seals()[0];
    ASSERT_TRUE(token.PlantDataObject(EncodeSealRecord(seal.record)));
    const std::string request = Request("GetSealImage", {"libsofthsm2.so"});
    const std::string headless = RenderHeadless({request}, "210:key=escape", "dialog-210-1.png");

    DisplayHost host;
    host.Send(request);
    std::optional<ShownDialog> shown =
        WaitForDialog(host.Pid(), kPinTitle, TemplateLayout(IDD_INPUT_PIN));
    ASSERT_TRUE(shown);
    ExpectShownAsRendered(*shown, headless, "input-pin");
    EXPECT_TRUE(XDesktop::WaitForFocus(shown->xid)) << "the PIN dialog did not take the focus";
    ASSERT_TRUE(XDesktop::Type(kUserPin));
    ASSERT_TRUE(XDesktop::Key("Return"));
    const Answer a = host.Receive();
    EXPECT_EQ(0, a.errorcode);
    EXPECT_EQ(Base64(seal.image), a.result);
    EXPECT_TRUE(XDesktop::WaitUntilGone(shown->xid));
}

// SelectSealImage: a wrong PIN brings up the question box, which the person answers by clicking
// Retry; then the right PIN, Login, and OK on the seal whose certificate the profile holds.
TEST_F(HostOnDisplay, TheWrongPinQuestionIsAnsweredByAClick)
{
    SoftHsmToken token;
    ASSERT_TRUE(token.Ready());
    const Seal seal = DemoRsaSeal();
    ASSERT_TRUE(token.PlantDataObject(EncodeSealRecord(seal.record)));
    const std::string request = Request("SelectSealImage", {"libsofthsm2.so", kSM2CSP});
    const std::string headlessSeal =
        RenderHeadless({request}, "149:press=cancel", "dialog-149-1.png");
    const std::string headlessQuestion =
        RenderHeadless({request}, "149:type=1313/pin-Wrong5518,press=1314;msgbox:press=cancel",
                       "dialog-msgbox-2.png");
    WCHAR text[256] = {};
    LoadStringW(nullptr, IDS_SEAL_PIN_INCORRECT, text, 256);
    const DialogLayout questionLayout = MessageBoxLayout(text, MB_RETRYCANCEL | MB_ICONQUESTION);

    DisplayHost host;
    host.Send(request);
    std::optional<ShownDialog> dialog =
        WaitForDialog(host.Pid(), kSealTitle, TemplateLayout(IDD_SELECT_SEAL));
    ASSERT_TRUE(dialog);
    ExpectShownAsRendered(*dialog, headlessSeal, "select-seal");
    ASSERT_TRUE(dialog->ClickControl(IDC_SEAL_PIN));
    ASSERT_TRUE(XDesktop::Type("pin-Wrong5518"));
    ASSERT_TRUE(dialog->ClickControl(IDC_SEAL_LOGIN));

    std::optional<XWindowId> question = XDesktop::WaitForNewWindowOf(host.Pid(), {dialog->xid});
    ASSERT_TRUE(question) << "no question box within " << kWindowDeadline.count() << " s";
    ShownDialog box{*question, questionLayout};
    std::string why;
    ASSERT_TRUE(box.Fits(&why)) << why;
    ExpectShownAsRendered(box, headlessQuestion, "wrong-pin-question");
    ASSERT_TRUE(box.ClickControl(IDRETRY));
    EXPECT_TRUE(XDesktop::WaitUntilGone(box.xid));

    // Retry emptied the field and put the focus there.
    ASSERT_TRUE(XDesktop::Type(kUserPin));
    ASSERT_TRUE(dialog->ClickControl(IDC_SEAL_LOGIN));
    // The login shows the seal's picture in the appearance area.
    const std::string afterLogin = PictureDir() + "/shown-select-seal-after-login.png";
    const RECT area = dialog->OnScreen(dialog->layout.controls.at(IDC_SEAL_PICTURE));
    long red = 0;
    for (const auto end = std::chrono::steady_clock::now() + kWindowDeadline;
         red == 0 && std::chrono::steady_clock::now() < end;) {
        ASSERT_TRUE(XDesktop::Capture(dialog->xid, afterLogin));
        red = SealRedPixels(afterLogin, area);
    }
    EXPECT_GT(red, 0) << "no seal in the appearance area of " << afterLogin;
    ASSERT_TRUE(dialog->ClickControl(IDOK));
    const Answer a = host.Receive();
    EXPECT_EQ(0, a.errorcode);
    EXPECT_EQ(Base64(seal.image), a.result);
    EXPECT_TRUE(XDesktop::WaitUntilGone(dialog->xid));
}

} // namespace
