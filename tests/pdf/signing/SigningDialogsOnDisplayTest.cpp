// The seal dialog on a real X display (Xvfb): a child process of this program shows it as the
// control would, while xdotool plays the person: the PIN typed, Login clicked, the second seal
// picked in the list, a reason typed, OK. The picture of the shown dialog is the headless
// rendering of the same dialog, made here. The child traces everything (ZELVANE_TRACE=0xF) and
// no PIN may be in its trace.
#include "pdf/base/Translations.h"
#include "pdf/engine/PdfSigInfo.h"
#include "pdf/signing/SigningDialogs.h"
#include "platform/core/StringConv.h"
#include "platform/crypt/WinCrypt.h"
#include "platform/registry/Registry.h"
#include "platform/ui/Automation.h"
#include "platform/ui/GdiPlus.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/PKCS11Kernel.h"
#include "sdk/access/ui/CertHandle.h"
#include "sdk/codec/TraceHelper.h"
#include "tests/pdf/signing/SigningDialogTestSupport.h"
#include "tests/support/DialogOnDisplay.h"
#include "tests/support/FakeSealCertificates.h"
#include "tests/support/FileContents.h"
#include "tests/support/SampleSeals.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/TempDir.h"
#include "tests/support/XDesktop.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr char kChildOut[] = "ZELVANE_SEAL_DIALOG_OUT";
constexpr char kSealTitle[] = "^Sign Document$";
constexpr char kReason[] = "I have reviewed this";
constexpr char kStatusChild[] = "ZELVANE_STATUS_DIALOG_CHILD";

// The two seals' signers, as the stores would offer them.
StoreCertificates SealSigners()
{
    StoreCertificates store;
    store.certs = {MakeCertificate({{"O", "示例贸易公司"}, {"CN", "李四"}}),
                   MakeCertificate({{"CN", "Wang Wu"}, {"O", "Example"}})};
    return store;
}

struct Gdiplus_ {
    Gdiplus_()
    {
        Gdiplus::GdiplusStartupInput in;
        Gdiplus::GdiplusStartup(&token, &in, nullptr);
    }
    ~Gdiplus_() { Gdiplus::GdiplusShutdown(token); }
    ULONG_PTR token = 0;
};

// The token's seals in the order this process's module lists them. A token need not keep one
// order for every process (a software token lists its objects as they lie in its memory), so the
// dialog's list is known only to the process that showed it.
std::vector<std::u16string> SealOrder(DWORD hModule)
{
    SealInfo seals[MAX_SEAL_INFO_COUNT];
    UINT n = 0;
    std::vector<std::u16string> order;
    if (GetAllSealInfo(seals, kUserPin, hModule, nullptr, &n) != VELM_OK) return order;
    for (UINT i = 0; i < n; ++i)
        order.push_back(Utf8ToUtf16String(seals[i].lpDescription.get()));
    return order;
}

// Runs the seal dialog with signer information over the token's module; what it hands out, and
// the seals in the order its list offered them, are written beside `out`.
void RunSealDialog(const std::string& out)
{
    Gdiplus_ gdiplus;
    SetTranslationsLanguage("en");
    StoreCertificates store = SealSigners();
    SetSealCertificateSource(&store);
    DWORD hModule = 0;
    KeyContext context;
    ASSERT_EQ(VELM_OK, CkInitialize(&hModule, kSoftHsmModuleW, &context));
    CertHandle* cert = nullptr;
    SignInfoTexts texts;
    BYTE* image = nullptr;
    DWORD length = 0;
    char* pin = nullptr;
    const bool ok = Dialog_SignDocument_Seal(nullptr, hModule, u"ZELVANE SM2 CSP v1.0", nullptr,
                                             &cert, &texts, &image, &length, &pin);
    if (!out.empty()) {
        std::ofstream(out + ".image", std::ios::binary)
            .write(reinterpret_cast<const char*>(image), image != nullptr ? length : 0);
        std::ofstream(out + ".result")
            << (ok ? "ok" : "cancelled") << "\n"
            << (cert != nullptr ? Encode(CP_UTF8, SubjectOfHandle(cert)) : "") << "\n"
            << (texts.reason != nullptr ? texts.reason : "") << "\n";
        std::ofstream order(out + ".order");
        for (const std::u16string& description : SealOrder(hModule))
            order << Encode(CP_UTF8, description) << "\n";
    }
    delete[] image;
    free(pin);
    FreeSignInfoTexts(&texts);
    if (cert != nullptr) store.ReleaseCertHandle(cert);
    SetSealCertificateSource(nullptr);
    CkUninitialize(hModule);
    FreeTranslations();
}

// A signed field's record: signed by "Alice Example", valid, not time-stamped.
struct SignedField {
    std::vector<BYTE> cert = MakeCertificate({{"O", "Example Org"}, {"CN", "Alice Example"}});
    std::string date = "D:20240131120000+08'00'";
    std::string reason = "Approved";
    zelvane::PdfSigInfo info{};
    SignedField()
    {
        info.cert = cert.data();
        info.certLength = static_cast<unsigned>(cert.size());
        info.signDate = date.data();
        info.reason = reason.data();
        info.reasonLength = static_cast<int>(reason.size());
    }
};

// What the click on a signed field opens: the status, then on request its properties.
INT_PTR RunStatusDialogs()
{
    Gdiplus_ gdiplus;
    SetTranslationsLanguage("en");
    SignedField field;
    const LPARAM param = reinterpret_cast<LPARAM>(&field.info);
    INT_PTR result = DialogBoxParamW(nullptr, MAKEINTRESOURCEW(IDD_SIGNATURE_STATUS), nullptr,
                                     SignatureStatusDlgProc, param);
    if (result == IDOK)
        result = DialogBoxParamW(nullptr, MAKEINTRESOURCEW(IDD_SIGNATURE_PROPERTIES), nullptr,
                                 SignaturePropertiesDlgProc, param);
    FreeTranslations();
    return result;
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    std::vector<char*> argv, envp;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid
                                                                                               : -1;
}

// The child's exit status, or -1 after the deadline (the child is then killed).
int WaitFor(pid_t pid, std::chrono::seconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(kLookInterval);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// The picture of the shown dialog equals the headless one; retried while the presenter paints.
void ExpectShownAsRendered(const ShownDialog& shown, const std::string& headless,
                           const std::string& name)
{
    const std::string path = PictureDir() + "/shown-" + name + ".png";
    const std::string diff = PictureDir() + "/difference-" + name + ".png";
    Comparison c;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        ASSERT_TRUE(XDesktop::Capture(shown.xid, path)) << "import could not take " << path;
        c = ComparePictures(path, headless, shown.Origin(), diff);
        if (c.problem.empty() && c.differing == 0) return;
        std::this_thread::sleep_for(kLookInterval);
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_EQ("", c.problem);
    EXPECT_EQ(0, c.differing) << "pixels differ between " << path << " and " << headless << " (see "
                              << diff << ")";
}

} // namespace

// The child's part: the dialog shown on the display. Run by the tests below only.
TEST(SealDialogOnDisplay, DISABLED_ChildShowsTheDialog)
{
    if (std::getenv(kStatusChild) != nullptr) {
        unsetenv("ZELVANE_UI_PRESENTER");
        EXPECT_EQ(IDCANCEL, RunStatusDialogs());
        return;
    }
    const char* out = std::getenv(kChildOut);
    ASSERT_NE(out, nullptr);
    unsetenv("ZELVANE_UI_PRESENTER");
    // As the control does when it is loaded: the trace follows ZELVANE_TRACE.
    InitializeTracing();
    RunSealDialog(out);
    UninitializeTracing();
}

TEST(SealDialogOnDisplay, APersonSignsWithTheSecondSeal)
{
    const std::string missing = XDesktop::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    // This process lays the dialog out and renders it headless; the child shows it.
    setenv("ZELVANE_UI_PRESENTER", "off", 1);
    TempDir home;
    setenv("ZELVANE_HOME", home.Path().c_str(), 1);
    SoftHsmToken token;
    ASSERT_TRUE(token.Ready());
    for (size_t i : {1, 2})
        ASSERT_TRUE(token.PlantDataObject(EncodeSealRecord(Seals()[i].record)));
    SetVirtualMonitor(1280, 1024, 96);
    SetThreadUILanguage(LANG_ENGLISH_US);

    // The headless rendering of the dialog as it opens.
    const std::string headless = PictureDir() + "/headless-149.png";
    QueueAutomationAnswer(
        IDD_SIGN_DOCUMENT_SEAL,
        {InspectDialog([&](HWND h) { EXPECT_TRUE(RenderWindowToPng(h, headless.c_str())); }),
         CloseDialog()});
    RunSealDialog("");
    const DialogLayout layout = TemplateLayout(IDD_SIGN_DOCUMENT_SEAL);

    const std::string out = home.Path() + "/child";
    const std::string trace = home.Path() + "/trace.txt";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
    WriteDisplayLeakSuppressions(home.Path() + "/lsan.supp");
    env.push_back("LSAN_OPTIONS=suppressions=" + home.Path() + "/lsan.supp");
    env.push_back(std::string(kChildOut) + "=" + out);
    env.push_back("ZELVANE_TRACE=0xF");
    env.push_back("ZELVANE_TRACE_FILE=" + trace);
    const pid_t child = Spawn({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                               "--gtest_filter=SealDialogOnDisplay.DISABLED_ChildShowsTheDialog"},
                              env);
    ASSERT_GT(child, 0);
    std::optional<XWindowId> xid = XDesktop::WaitForWindow(child, kSealTitle);
    if (!xid) {
        WaitFor(child, std::chrono::seconds(1));
        FAIL() << "no seal dialog on the display";
    }
    ShownDialog shown{*xid, layout};
    std::string why;
    ASSERT_TRUE(shown.Fits(&why)) << why;
    ExpectShownAsRendered(shown, headless, "149");

    ASSERT_TRUE(shown.ClickControl(IDC_PIN));
    ASSERT_TRUE(XDesktop::Type(kUserPin));
    ASSERT_TRUE(shown.ClickControl(IDC_LOGIN));
    // The login shows the first seal in the preview; the list then offers both.
    const std::string afterLogin = PictureDir() + "/shown-149-after-login.png";
    const RECT preview = shown.OnScreen(layout.controls.at(IDC_SEAL_PREVIEW));
    long red = 0;
    for (const auto end = std::chrono::steady_clock::now() + kWindowDeadline;
         red == 0 && std::chrono::steady_clock::now() < end;) {
        ASSERT_TRUE(XDesktop::Capture(shown.xid, afterLogin));
        red = SealRedPixels(afterLogin, preview);
    }
    EXPECT_GT(red, 0) << "no seal in the preview of " << afterLogin;
    ASSERT_TRUE(shown.ClickControl(IDC_SEAL_CHOICE));
    ASSERT_TRUE(XDesktop::Key("Down"));
    ASSERT_TRUE(shown.ClickControl(IDC_SIGN_REASON));
    ASSERT_TRUE(XDesktop::Key("ctrl+a"));
    ASSERT_TRUE(XDesktop::Type(kReason));
    ASSERT_TRUE(shown.ClickControl(IDOK));
    EXPECT_EQ(0, WaitFor(child, kWindowDeadline));

    std::istringstream result(ReadFile(out + ".result"));
    std::string ok, subject, reason;
    std::getline(result, ok);
    std::getline(result, subject);
    std::getline(result, reason);
    EXPECT_EQ("ok", ok);
    std::istringstream listed(ReadFile(out + ".order"));
    std::vector<std::u16string> order;
    for (std::string line; std::getline(listed, line);)
        order.push_back(Utf8ToUtf16String(line));
    ASSERT_EQ(2u, order.size());
    const Seal& second = order[1] == Seals()[1].description ? Seals()[1] : Seals()[2];
    const std::string image = ReadFile(out + ".image");
    EXPECT_EQ(second.image, std::vector<std::uint8_t>(image.begin(), image.end()));
    EXPECT_EQ(Encode(CP_UTF8, second.subject), subject);
    EXPECT_EQ(kReason, reason);
    const std::string traced = ReadFile(trace);
    EXPECT_FALSE(traced.empty()) << "the child traced nothing";
    EXPECT_EQ(std::string::npos, traced.find(kUserPin));
    unsetenv("ZELVANE_HOME");
}

// The status dialog over a signed field, then its properties, as shown and as rendered headless.
TEST(SealDialogOnDisplay, TheStatusAndPropertiesOfASignedField)
{
    const std::string missing = XDesktop::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    setenv("ZELVANE_UI_PRESENTER", "off", 1);
    TempDir home;
    SetVirtualMonitor(1280, 1024, 96);
    SetThreadUILanguage(LANG_ENGLISH_US);
    const std::string headless142 = PictureDir() + "/headless-142.png";
    const std::string headless143 = PictureDir() + "/headless-143.png";
    QueueAutomationAnswer(IDD_SIGNATURE_STATUS, {InspectDialog([&](HWND h) {
                                                     RenderWindowToPng(h, headless142.c_str());
                                                 }),
                                                 PressButton(IDOK)});
    QueueAutomationAnswer(IDD_SIGNATURE_PROPERTIES, {InspectDialog([&](HWND h) {
                                                         RenderWindowToPng(h, headless143.c_str());
                                                     }),
                                                     PressButton(IDCANCEL)});
    EXPECT_EQ(IDCANCEL, RunStatusDialogs());

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
    WriteDisplayLeakSuppressions(home.Path() + "/lsan.supp");
    env.push_back("LSAN_OPTIONS=suppressions=" + home.Path() + "/lsan.supp");
    env.push_back(std::string(kStatusChild) + "=1");
    const pid_t child = Spawn({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                               "--gtest_filter=SealDialogOnDisplay.DISABLED_ChildShowsTheDialog"},
                              env);
    ASSERT_GT(child, 0);
    struct Step {
        const char* title;
        UINT id;
        const std::string& headless;
        int press;
    };
    for (const Step& step :
         {Step{"^Signature Validation Status$", IDD_SIGNATURE_STATUS, headless142, IDOK},
          Step{"^Signature Properties$", IDD_SIGNATURE_PROPERTIES, headless143, IDCANCEL}}) {
        std::optional<XWindowId> xid = XDesktop::WaitForWindow(child, step.title);
        if (!xid) {
            WaitFor(child, std::chrono::seconds(1));
            FAIL() << "no window titled " << step.title;
        }
        ShownDialog shown{*xid, TemplateLayout(step.id)};
        std::string why;
        ASSERT_TRUE(shown.Fits(&why)) << why;
        XDesktop::MovePointerToScreen(0, 0);
        ExpectShownAsRendered(shown, step.headless, std::to_string(step.id));
        ASSERT_TRUE(shown.ClickControl(step.press));
        EXPECT_TRUE(XDesktop::WaitUntilGone(shown.xid));
    }
    EXPECT_EQ(0, WaitFor(child, kWindowDeadline));
}
